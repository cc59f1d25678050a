// Mounting an image: the super block's checks in their fixed order, the
// caches and codec, the three index arrays and the root inode; statfs,
// remount, unmount and the type's registration.
#include <veska/bdev.h>
#include <veska/buffer_head.h>
#include <veska/dcache.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/exportfs.h>
#include <veska/init.h>
#include <veska/kdev_t.h>
#include <veska/mm.h>
#include <veska/printk.h>
#include <veska/rcupdate.h>
#include <veska/slab.h>
#include <veska/stat.h>
#include <veska/string.h>
#include <veska/sync.h>

#include "squashfs.h"

#define MOUNT_ERROR(fmt, ...) printk(KERN_ERR "squashfs: SQUASHFS error: " fmt, ##__VA_ARGS__)

namespace {

kmem_cache *squashfs_inode_cachep;
extern const super_operations squashfs_super_ops_table;

}  // namespace

le64 *squashfs_read_index_array(super_block *sb, u64 start, u64 next_table, u64 count, u32 entry_size,
                                bool count_may_be_zero) {
  if (count == 0 && !count_may_be_zero) return (le64 *)ERR_PTR(-EINVAL);
  const u64 length = squashfs_index_bytes(count, entry_size);
  if (length == 0 || start + length > next_table || start + length < start) return (le64 *)ERR_PTR(-EINVAL);
  auto *table = (le64 *)squashfs_read_raw(sb, start, (int)length);
  if (IS_ERR(table)) return table;
  // The blocks of a table lie before its index array.
  if (le64_to_cpu(table[0]) >= start) {
    kfree(table);
    return (le64 *)ERR_PTR(-EINVAL);
  }
  return table;
}

namespace {

// Entry `index` of a table of `entry_size`-byte entries.
int read_table_entry(super_block *sb, const le64 *table, unsigned int index, u32 entry_size, void *out) {
  const u64 byte = (u64)index * entry_size;
  u64 start = le64_to_cpu(table[byte / SQUASHFS_METADATA_SIZE]);
  int offset = (int)(byte % SQUASHFS_METADATA_SIZE);
  const int err = squashfs_read_meta(sb, out, &start, &offset, (int)entry_size);
  return err < 0 ? err : 0;
}

}  // namespace

int squashfs_get_id(super_block *sb, unsigned int index, unsigned int *id) {
  squashfs_sb_info *msblk = squashfs_sb(sb);
  if (index >= msblk->ids) return -EINVAL;
  le32 disk_id;
  const int err = read_table_entry(sb, msblk->id_table, index, sizeof(disk_id), &disk_id);
  if (err) return err;
  *id = le32_to_cpu(disk_id);
  return 0;
}

int squashfs_frag_lookup(super_block *sb, unsigned int fragment, u64 *fragment_block) {
  squashfs_sb_info *msblk = squashfs_sb(sb);
  if (fragment >= msblk->fragments) return -EINVAL;
  squashfs_fragment_entry entry;
  const int err = read_table_entry(sb, msblk->fragment_index, fragment, sizeof(entry), &entry);
  if (err) return err;
  // Above the stored length only the uncompressed bit may be set, and a
  // fragment block holds at most a block: any other size word is damage,
  // refused before it sizes a read (or passes for an error number).
  const u32 size = le32_to_cpu(entry.size);
  const u32 stored = squashfs_block_stored(size);
  if (stored == 0 || stored > msblk->block_size) return -EIO;
  *fragment_block = le64_to_cpu(entry.start_block);
  return (int)size;
}

long long squashfs_inode_lookup(super_block *sb, unsigned int ino_num) {
  squashfs_sb_info *msblk = squashfs_sb(sb);
  if (ino_num == 0 || ino_num > msblk->inodes || !msblk->inode_lookup_table) return -ENOENT;
  le64 ino;
  const int err = read_table_entry(sb, msblk->inode_lookup_table, ino_num - 1, sizeof(ino), &ino);
  if (err) return err;
  return (long long)le64_to_cpu(ino);
}

namespace {

void squashfs_free_sb_info(squashfs_sb_info *msblk) {
  squashfs_cache_delete(msblk->block_cache);
  squashfs_cache_delete(msblk->fragment_cache);
  squashfs_cache_delete(msblk->read_page);
  squashfs_decompressor_destroy(msblk);
  kfree(msblk->inode_lookup_table);
  kfree(msblk->fragment_index);
  kfree(msblk->id_table);
  kfree(msblk->xattr_id_table);
  kfree(msblk->meta_index);
  kfree(msblk);
}

int squashfs_fill_super(super_block *sb, void *data, int silent) {
  squashfs_sb_info *msblk;
  squashfs_super_block *sblk = nullptr;
  inode *root;
  u64 root_inode, next_table;
  long long lookup_table_start, xattr_id_table_start;
  unsigned int fragments;
  unsigned short flags;
  int err;

  sb->s_fs_info = msblk = (squashfs_sb_info *)kzalloc(sizeof(*msblk), GFP_KERNEL);
  if (!msblk) {
    MOUNT_ERROR("Failed to allocate squashfs_sb_info\n");
    return -ENOMEM;
  }
  msblk->devblksize = sb_min_blocksize(sb, 1024);
  if (!msblk->devblksize) {
    err = -EINVAL;
    goto failed_mount;
  }
  msblk->devblksize_log2 = __builtin_ctz((unsigned)msblk->devblksize);
  mutex_init(&msblk->meta_index_mutex);

  // Read the super block with a provisional length: until its own field is
  // known, only its 96 bytes may be read.
  msblk->bytes_used = sizeof(*sblk);
  sblk = (squashfs_super_block *)squashfs_read_raw(sb, 0, sizeof(*sblk));
  if (IS_ERR(sblk)) {
    MOUNT_ERROR("unable to read squashfs_super_block\n");
    err = (int)PTR_ERR(sblk);
    sblk = nullptr;
    goto failed_mount;
  }
  err = -EINVAL;

  sb->s_magic = le32_to_cpu(sblk->s_magic);
  if (sb->s_magic != SQUASHFS_MAGIC) {
    if (!silent) MOUNT_ERROR("Can't find a SQUASHFS superblock on %s\n", sb->s_id);
    goto failed_mount;
  }
  {
    const short major = (short)le16_to_cpu(sblk->s_major), minor = (short)le16_to_cpu(sblk->s_minor);
    if (major < SQUASHFS_MAJOR) {
      MOUNT_ERROR("Major/Minor mismatch, older Squashfs %d.%d filesystems are unsupported\n", major, minor);
      goto failed_mount;
    }
    if (major > SQUASHFS_MAJOR || minor > SQUASHFS_MINOR) {
      MOUNT_ERROR("Major/Minor mismatch, trying to mount newer %d.%d filesystem\n", major, minor);
      MOUNT_ERROR("Please update your kernel\n");
      goto failed_mount;
    }
  }
  msblk->decompressor = squashfs_lookup_decompressor(le16_to_cpu(sblk->compression));
  if (!msblk->decompressor->supported) {
    MOUNT_ERROR("Filesystem uses \"%s\" compression. This is not supported\n", msblk->decompressor->name);
    goto failed_mount;
  }

  msblk->bytes_used = (long long)le64_to_cpu(sblk->bytes_used);
  if (msblk->bytes_used < 0 || msblk->bytes_used > (long long)bdev_size_bytes((block_device *)sb->s_bdev)) goto failed_mount;

  msblk->block_size = le32_to_cpu(sblk->block_size);
  if (msblk->block_size > SQUASHFS_FILE_MAX_SIZE) goto failed_mount;
  if (PAGE_SIZE > msblk->block_size) {
    MOUNT_ERROR("Page size > filesystem block size (%d).  This is currently not supported!\n",
                (int)msblk->block_size);
    goto failed_mount;
  }
  msblk->block_log = le16_to_cpu(sblk->block_log);
  if (msblk->block_log > SQUASHFS_FILE_MAX_LOG) goto failed_mount;
  if (msblk->block_size != (1u << msblk->block_log)) goto failed_mount;

  root_inode = le64_to_cpu(sblk->root_inode);
  if (squashfs_inode_offset(root_inode) > SQUASHFS_METADATA_SIZE) goto failed_mount;

  msblk->inode_table = le64_to_cpu(sblk->inode_table_start);
  msblk->directory_table = le64_to_cpu(sblk->directory_table_start);
  msblk->inodes = le32_to_cpu(sblk->inodes);
  msblk->ids = le16_to_cpu(sblk->no_ids);
  flags = le16_to_cpu(sblk->flags);

  sb->s_maxbytes = (loff_t)((1ull << 43) - 1);
  sb->s_flags |= MS_RDONLY;
  sb->s_op = &squashfs_super_ops_table;

  err = -ENOMEM;
  msblk->block_cache = squashfs_cache_init("metadata", 8, (int)SQUASHFS_METADATA_SIZE);
  if (!msblk->block_cache) goto failed_mount;
  msblk->read_page = squashfs_cache_init("data", 1, (int)msblk->block_size);
  if (!msblk->read_page) {
    MOUNT_ERROR("Failed to allocate read_page block\n");
    goto failed_mount;
  }

  err = squashfs_decompressor_setup(sb, flags);
  if (err) goto failed_mount;

  xattr_id_table_start = (long long)le64_to_cpu(sblk->xattr_id_table_start);
  if (xattr_id_table_start == -1) {
    next_table = (u64)msblk->bytes_used;
  } else {
    // Extended attributes are not kept: the files mount without them.
    MOUNT_ERROR("Xattrs in filesystem, these will be ignored\n");
    MOUNT_ERROR("unable to read xattr id index table\n");
    next_table = (u64)xattr_id_table_start;
  }

  msblk->id_table = squashfs_read_index_array(sb, le64_to_cpu(sblk->id_table_start), next_table, msblk->ids,
                                              sizeof(le32), false);
  if (IS_ERR(msblk->id_table)) {
    MOUNT_ERROR("unable to read id index table\n");
    err = (int)PTR_ERR(msblk->id_table);
    msblk->id_table = nullptr;
    goto failed_mount;
  }
  next_table = le64_to_cpu(msblk->id_table[0]);

  lookup_table_start = (long long)le64_to_cpu(sblk->lookup_table_start);
  if (lookup_table_start != -1) {
    msblk->inode_lookup_table = squashfs_read_index_array(sb, (u64)lookup_table_start, next_table, msblk->inodes,
                                                          sizeof(le64), false);
    if (IS_ERR(msblk->inode_lookup_table)) {
      MOUNT_ERROR("unable to read inode lookup table\n");
      err = (int)PTR_ERR(msblk->inode_lookup_table);
      msblk->inode_lookup_table = nullptr;
      goto failed_mount;
    }
    next_table = le64_to_cpu(msblk->inode_lookup_table[0]);
    sb->s_export_op = &squashfs_export_ops;
  }

  fragments = le32_to_cpu(sblk->fragments);
  if (fragments) {
    msblk->fragment_cache = squashfs_cache_init("fragment", 3, (int)msblk->block_size);
    if (!msblk->fragment_cache) {
      err = -ENOMEM;
      goto failed_mount;
    }
    msblk->fragment_index = squashfs_read_index_array(sb, le64_to_cpu(sblk->fragment_table_start), next_table,
                                                      fragments, sizeof(squashfs_fragment_entry), true);
    if (IS_ERR(msblk->fragment_index)) {
      MOUNT_ERROR("unable to read fragment index table\n");
      err = (int)PTR_ERR(msblk->fragment_index);
      msblk->fragment_index = nullptr;
      goto failed_mount;
    }
    next_table = le64_to_cpu(msblk->fragment_index[0]);
    msblk->fragments = fragments;
  }

  // The tables must lie in their fixed order.
  if (msblk->directory_table > next_table || msblk->inode_table >= msblk->directory_table) {
    err = -EINVAL;
    goto failed_mount;
  }

  root = new_inode(sb);
  if (!root) {
    err = -ENOMEM;
    goto failed_mount;
  }
  err = squashfs_read_inode(root, root_inode);
  if (err) {
    make_bad_inode(root);
    iput(root);
    goto failed_mount;
  }
  insert_inode_hash(root);
  sb->s_root = d_make_root(root);
  if (!sb->s_root) {
    MOUNT_ERROR("Root inode create failed\n");
    err = -ENOMEM;
    goto failed_mount;
  }
  kfree(sblk);
  return 0;

failed_mount:
  squashfs_free_sb_info(msblk);
  sb->s_fs_info = nullptr;
  kfree(sblk);
  return err;
}

int squashfs_statfs(dentry *d, fs_stats *buf) {
  squashfs_sb_info *msblk = squashfs_sb(d->d_sb);
  const u32 id = new_encode_dev(d->d_sb->s_dev);
  buf->f_type = SQUASHFS_MAGIC;
  buf->f_bsize = msblk->block_size;
  buf->f_blocks = (((u64)msblk->bytes_used - 1) >> msblk->block_log) + 1;
  buf->f_bfree = buf->f_bavail = 0;
  buf->f_files = msblk->inodes;
  buf->f_ffree = 0;
  buf->f_namelen = SQUASHFS_NAME_LEN;
  buf->f_fsid[0] = id;
  buf->f_fsid[1] = 0;
  return 0;
}

int squashfs_remount(super_block *sb, int *flags, char *) {
  sync_filesystem(sb);
  *flags |= (int)MS_RDONLY;
  return 0;
}

void squashfs_put_super(super_block *sb) {
  if (sb->s_fs_info) {
    squashfs_free_sb_info(squashfs_sb(sb));
    sb->s_fs_info = nullptr;
  }
}

dentry *squashfs_mount(file_system_type *fs_type, int flags, const char *dev_name, void *data) {
  return mount_bdev(fs_type, flags, dev_name, data, squashfs_fill_super);
}

file_system_type squashfs_fs_type = {
    .name = "squashfs",
    .fs_flags = FS_REQUIRES_DEV,
    .mount = squashfs_mount,
    .kill_sb = kill_block_super,
};

void init_once(void *foo) {
  auto *ei = (squashfs_inode_info *)foo;
  inode_init_once(&ei->vfs_inode);
}

inode *squashfs_alloc_inode(super_block *) {
  auto *ei = (squashfs_inode_info *)kmem_cache_alloc(squashfs_inode_cachep, GFP_KERNEL);
  return ei ? &ei->vfs_inode : nullptr;
}

void squashfs_i_callback(deferred_callback *head) {
  inode *ino = container_of(head, inode, i_rcu);
  kmem_cache_free(squashfs_inode_cachep, squashfs_i(ino));
}

void squashfs_destroy_inode(inode *ino) { call_rcu(&ino->i_rcu, squashfs_i_callback); }

int __init init_squashfs_fs() {
  squashfs_inode_cachep = kmem_cache_create("squashfs_inode_cache", sizeof(squashfs_inode_info), 0,
                                            SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT, init_once);
  if (!squashfs_inode_cachep) return -ENOMEM;
  const int err = register_filesystem(&squashfs_fs_type);
  if (err) {
    rcu_barrier();
    kmem_cache_destroy(squashfs_inode_cachep);
    return err;
  }
  pr_info("squashfs: version 4.0 (2009/01/31)\n");
  return 0;
}

constinit const super_operations squashfs_super_ops_table = {
    .alloc_inode = squashfs_alloc_inode,
    .destroy_inode = squashfs_destroy_inode,
    .put_super = squashfs_put_super,
    .statfs = squashfs_statfs,
    .remount_fs = squashfs_remount,
};

}  // namespace

device_initcall(init_squashfs_fs);
