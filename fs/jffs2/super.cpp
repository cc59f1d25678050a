// The file-system type "jffs2": start-up of its caches and compressors,
// mounting on an MTD device (options, flash set-up, the build, the root and
// the collector thread), and the super-block operations.
#include <veska/dcache.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/exportfs.h>
#include <veska/init.h>
#include <veska/kstrtox.h>
#include <veska/mtd.h>
#include <veska/printk.h>
#include <veska/rcupdate.h>
#include <veska/reboot.h>
#include <veska/sched.h>
#include <veska/seq_file.h>
#include <veska/slab.h>
#include <veska/stat.h>
#include <veska/string.h>
#include <veska/sync.h>
#include <veska/util.h>
#include <veska/vmalloc.h>

#include "build.h"
#include "os.h"
#include "summary.h"
#include "xattr.h"

namespace {

// Backs each in-memory inode of this file system. init_jffs2_fs creates it before the type is
// registered, so jffs2_alloc_inode can count on it.
kmem_cache *jffs2_inode_cachep;

// Hands the VFS the inode embedded in a jffs2_i; jffs2_inode_of finds the way back. Slab objects
// return with their old contents, so the fields below are reset by hand, and a new field needs a
// reset here or a set-up in jffs2_i_init_once that stays valid across reuse.
inode *jffs2_alloc_inode(super_block *) {
  auto *f = static_cast<jffs2_i *>(kmem_cache_alloc(jffs2_inode_cachep, GFP_KERNEL));
  if (!f) return nullptr;
  // Only the lock and the VFS inode survive from the object's last use.
  f->highest_version = 0;
  f->fragtree = rb_root{};
  f->metadata = nullptr;
  f->dents = nullptr;
  f->target = nullptr;
  f->inocache = nullptr;
  f->flags = 0;
  f->usercompr = 0;
  return &f->vfs_inode;
}

// Runs after the grace period and steps from the embedded i_rcu to the inode, then to the jffs2_i
// around it. An inode without a target passes too, as kfree ignores null.
void jffs2_i_callback(deferred_callback *head) {
  inode *ino = container_of(head, inode, i_rcu);
  jffs2_i *f = jffs2_inode_of(ino);
  kfree(f->target);
  kmem_cache_free(jffs2_inode_cachep, f);
}

// Readers walking names may still see the inode: freed after a grace period.
void jffs2_destroy_inode(inode *ino) {
  jffs2_i *f = jffs2_inode_of(ino);
  // The target belongs to the record, which goes with the grace period.
  ino->i_link = nullptr;
  (void)f;
  call_rcu(&ino->i_rcu, jffs2_i_callback);
}

// The slab calls this when it creates an object, not on each allocation. An object must therefore
// go back to the cache with its mutex unlocked and its VFS inode in the initialised state.
void jffs2_i_init_once(void *obj) {
  auto *f = static_cast<jffs2_i *>(obj);
  mutex_init(&f->sem);
  inode_init_once(&f->vfs_inode);
}

// Nodes reach the flash as they are written, but for what the write
// buffer of page-written flash holds.
int jffs2_sync_fs(super_block *sb, int) {
  jffs2_fs_info *c = jffs2_sb(sb);
  if (!jffs2_is_writebuffered(c)) return 0;
  // This waits for a flush already running, so it comes before alloc_sem is taken: waiting with
  // the lock held would deadlock if that work wanted the same lock.
  cancel_delayed_work_sync(&c->wbuf_dwork);
  mutex_guard lock(&c->alloc_sem);
  (void)jffs2_flush_wbuf_pad(c);
  return 0;
}

int jffs2_statfs(dentry *d, fs_stats *buf) {
  jffs2_fs_info *c = jffs2_sb(d->d_sb);
  buf->f_type = JFFS2_SUPER_MAGIC;
  buf->f_bsize = 1 << 12;
  buf->f_blocks = c->flash_size >> 12;
  buf->f_files = 0;
  buf->f_ffree = 0;
  buf->f_namelen = 254;
  buf->f_fsid[0] = JFFS2_SUPER_MAGIC;
  buf->f_fsid[1] = (u32)c->mtd->index;
  // Dirty space counts as available along with free space, less the blocks held back for writes.
  // With 3 MiB dirty, 1 MiB free and 5 reserved blocks of 128 KiB, 4096 - 640 = 3456 KiB are left,
  // reported as 864 units of 4 KiB. The sums are 64-bit so that they can't wrap, and a reserve
  // above the total gives 0 instead of a huge unsigned number.
  u64 avail = (u64)c->dirty_size + c->free_size;
  u64 resv = (u64)c->resv_blocks_write * c->sector_size;
  avail = avail > resv ? avail - resv : 0;
  buf->f_bavail = buf->f_bfree = avail >> 12;
  return 0;
}

int jffs2_show_options(seq_file *s, dentry *root) {
  jffs2_fs_info *c = jffs2_sb(root->d_sb);
  if (c->mount_opts.compr.override) seq_printf(s, ",compr=%s", "none");
  // Stored in bytes but shown in KiB, the unit the parser takes: rp_size=512 is kept as 524288 and
  // printed as 512.
  if (c->mount_opts.rp_size) seq_printf(s, ",rp_size=%u", c->mount_opts.rp_size / 1024);
  return 0;
}

// Applies each option to c->mount_opts as it is met, so an error can leave the earlier ones set;
// jffs2_remount_fs restores its saved copy for that reason. The text is duplicated because strsep
// writes terminators into it. Empty items, as in "compr=none,,rp_size=64", are skipped.
int jffs2_parse_options(jffs2_fs_info *c, const char *data) {
  if (!data) return 0;
  char *copy = kstrdup(data, GFP_KERNEL);
  if (!copy) return -ENOMEM;
  int ret = 0;
  char *rest = copy, *p;
  while ((p = strsep(&rest, ",")) != nullptr) {
    if (!*p) continue;
    if (!strncmp(p, "compr=", 6)) {
      if (strcmp(p + 6, "none")) {
        pr_err("jffs2: Error: unknown compressor \"%s\"\n", p + 6);
        ret = -EINVAL;
        break;
      }
      c->mount_opts.compr.override = true;
      c->mount_opts.compr.mode = JFFS2_COMPR_MODE_NONE;
    } else if (!strncmp(p, "rp_size=", 8)) {
      unsigned int kib;
      if (kstrtouint(p + 8, 0, &kib)) {
        ret = -EINVAL;
        break;
      }
      // Widened before multiplying: 4194304 KiB is 2^32 bytes, which would wrap to 0 in 32 bits
      // and slip past the size check.
      u64 bytes = (u64)kib * 1024;
      if (bytes > c->mtd->size) {
        pr_warn("jffs2: Too large reserve pool specified, max is %llu KB\n",
                (unsigned long long)(c->mtd->size / 1024));
        ret = -EINVAL;
        break;
      }
      c->mount_opts.rp_size = (u32)bytes;
    } else {
      pr_err("jffs2: Error: unrecognized mount option '%s' or missing value\n", p);
      ret = -EINVAL;
      break;
    }
  }
  kfree(copy);
  return ret;
}

int jffs2_remount_fs(super_block *sb, int *flags, char *data) {
  jffs2_fs_info *c = jffs2_sb(sb);
  (void)sync_filesystem(sb);
  jffs2_mount_opts saved = c->mount_opts;
  int ret = jffs2_parse_options(c, data);
  if (ret) {
    c->mount_opts = saved;
    return ret;
  }
  if ((c->flags & JFFS2_SB_FLAG_RO) && !(sb->s_flags & MS_RDONLY)) return -EROFS;
  // sb->s_flags still holds the old state here, while *flags holds the requested one. Going from
  // writable to writable stops the collector, flushes and starts it again; writable to read-only
  // ends after the flush; read-only to writable only starts it.
  if (!(sb->s_flags & MS_RDONLY)) {
    jffs2_stop_garbage_collect_thread(c);
    mutex_guard lock(&c->alloc_sem);
    (void)jffs2_flush_wbuf_pad(c);
  }
  if (!(*flags & MS_RDONLY)) (void)jffs2_start_garbage_collect_thread(c);
  c->sb_rdonly = *flags & MS_RDONLY;
  *flags |= MS_NOATIME;
  return 0;
}

// Everything the build made, for unmount and for a mount that fails late.
void jffs2_put_super(super_block *sb) {
  jffs2_fs_info *c = jffs2_sb(sb);
  if (!c || !c->blocks) return;  // a mount that failed has released it all
  {
    mutex_guard lock(&c->alloc_sem);
    (void)jffs2_flush_wbuf_pad(c);
  }
  jffs2_sum_exit(c);
  jffs2_clear_xattr_subsystem(c);
  jffs2_free_ino_caches(c);
  jffs2_free_raw_node_refs(c);
  kvfree(c->blocks);
  // A null blocks pointer marks the mount as released, which the check at the top of this function
  // relies on.
  c->blocks = nullptr;
  jffs2_flash_cleanup(c);
  kfree(c->inocache_list);
  c->inocache_list = nullptr;
  mtd_sync(c->mtd);
}

// --- export operations -------------------------------------------------------

dentry *jffs2_nfs_get(super_block *sb, u32 ino, u32 generation) {
  inode *i = jffs2_iget(sb, ino);
  if (IS_ERR(i)) return static_cast<dentry *>(static_cast<void *>(i));
  // A generation of 0 in the handle matches any inode. Otherwise a mismatch means the number now
  // belongs to another inode, and the handle is stale.
  if (generation && i->i_generation != generation) {
    iput(i);
    return static_cast<dentry *>(ERR_PTR(-ESTALE));
  }
  return d_obtain_alias(i);
}

// Type 1: inode number and generation; type 2 adds the parent's.
dentry *jffs2_fh_to_dentry(super_block *sb, const u32 *fh, int fh_len, int fh_type) {
  // Lengths count 32-bit words: type 1 needs two, fh[0] and fh[1]. A type 2 handle cut to two
  // words still resolves here, but jffs2_fh_to_parent refuses it because it needs fh[2] and fh[3].
  if ((fh_type != 1 && fh_type != 2) || fh_len < 2) return nullptr;
  return jffs2_nfs_get(sb, fh[0], fh[1]);
}

dentry *jffs2_fh_to_parent(super_block *sb, const u32 *fh, int fh_len, int fh_type) {
  if (fh_type != 2 || fh_len < 4) return nullptr;
  return jffs2_nfs_get(sb, fh[2], fh[3]);
}

dentry *jffs2_get_parent(dentry *child) {
  jffs2_i *f = jffs2_inode_of(d_inode(child));
  u32 pino = f->inocache->pino_nlink;
  pr_debug("[JFFS2 DBG] (%d) %s: Parent of directory ino #%u is #%u\n", task_pid_nr(current), "jffs2_get_parent",
           f->inocache->ino, pino);
  return d_obtain_alias(jffs2_iget(child->d_sb, pino));
}

constinit const export_operations jffs2_export_ops = {
    .fh_to_dentry = jffs2_fh_to_dentry,
    .fh_to_parent = jffs2_fh_to_parent,
    .get_parent = jffs2_get_parent,
};

constinit const super_operations jffs2_super_operations = {
    .alloc_inode = jffs2_alloc_inode,
    .destroy_inode = jffs2_destroy_inode,
    .dirty_inode = jffs2_dirty_inode,
    .evict_inode = jffs2_evict_inode,
    .put_super = jffs2_put_super,
    .sync_fs = jffs2_sync_fs,
    .statfs = jffs2_statfs,
    .remount_fs = jffs2_remount_fs,
    .show_options = jffs2_show_options,
};

int jffs2_do_fill_super(super_block *sb, jffs2_fs_info *c, int silent) {
  (void)silent;
  mtd_device *mtd = c->mtd;
  if (mtd->type == MTD_MLCNANDFLASH) return -EINVAL;
  c->sector_size = mtd->erasesize;
  c->flash_size = (u32)mtd->size;
  // Only whole erase blocks are used: 1000 KiB with 128 KiB blocks leaves a remainder of 104, so
  // the size becomes 896 KiB and nr_blocks 7.
  if (c->flash_size % c->sector_size) {
    c->flash_size -= c->flash_size % c->sector_size;
    pr_info("jffs2: Flash size not aligned to erasesize, reducing to %dKiB\n", (int)(c->flash_size / 1024));
  }
  c->nr_blocks = c->flash_size / c->sector_size;
  if (c->nr_blocks < 5) {
    pr_err("jffs2: Too few erase blocks (%d)\n", (int)c->nr_blocks);
    return -EINVAL;
  }
  c->cleanmarker_size = sizeof(jffs2_unknown_node);
  // Page-written flash: the write buffer, and the erase unit for DataFlash.
  int ret = jffs2_flash_setup(c);
  if (ret) return ret;
  // Counted again because the flash set-up can change the erase unit. The block array and
  // everything sized by it must come after this.
  c->nr_blocks = c->flash_size / c->sector_size;
  if (c->nr_blocks < 5) {
    // DataFlash's larger blocks may leave too few of them.
    pr_err("jffs2: Too few erase blocks (%d)\n", (int)c->nr_blocks);
    jffs2_flash_cleanup(c);
    return -EINVAL;
  }
  ret = jffs2_init_inocache(c);
  if (ret) {
    jffs2_flash_cleanup(c);
    return ret;
  }
  jffs2_init_xattr_subsystem(c);
  size_t bsize = sizeof(jffs2_block) * c->nr_blocks;
  // A large array comes from vzalloc, as it needs no physically contiguous memory. Both calls zero
  // the array, and kvfree releases either kind.
  c->blocks = static_cast<jffs2_block *>(bsize > 128 * 1024 ? vzalloc(bsize) : kzalloc(bsize, GFP_KERNEL));
  if (!c->blocks) {
    ret = -ENOMEM;
    goto out_inohash;
  }
  jffs2_init_blocks(c);
  ret = jffs2_sum_init(c);
  if (ret) goto out_blocks;
  ret = jffs2_build_filesystem(c);
  if (ret) goto out_sum;
  {
    inode *root_i = jffs2_iget(sb, 1);
    if (IS_ERR(root_i)) {
      ret = (int)PTR_ERR(root_i);
      goto out_root;
    }
    // d_make_root takes over the inode reference even when it fails, so the error path has no
    // iput.
    sb->s_root = d_make_root(root_i);
    if (!sb->s_root) {
      ret = -ENOMEM;
      goto out_root;
    }
  }
  sb->s_maxbytes = 0xFFFFFFFF;
  sb->s_blocksize = 4096;
  sb->s_blocksize_bits = 12;
  sb->s_magic = JFFS2_SUPER_MAGIC;
  // In nanoseconds: timestamps have a granularity of one second.
  sb->s_time_gran = 1000000000;
  if (!(sb->s_flags & MS_RDONLY)) (void)jffs2_start_garbage_collect_thread(c);
  return 0;
// The labels undo the set-up in reverse, each falling into the next. A failed build enters at
// out_sum, so the releases right below are reached only once the build has succeeded.
out_root:
  jffs2_clear_xattr_subsystem(c);
  jffs2_free_ino_caches(c);
  jffs2_free_raw_node_refs(c);
out_sum:
  jffs2_sum_exit(c);
out_blocks:
  kvfree(c->blocks);
  c->blocks = nullptr;
out_inohash:
  kfree(c->inocache_list);
  c->inocache_list = nullptr;
  jffs2_flash_cleanup(c);
  return ret;
}

// Devices shut down after the reboot chain has run, and the flash chips'
// own entries reset them: the collector stops first (a pass under way
// finishes while the flash still takes it), the write buffer goes out, and
// nothing the file system starts by itself writes after this.
int jffs2_reboot_notify(notifier_block *nb, unsigned long, void *) {
  jffs2_fs_info *c = container_of(nb, jffs2_fs_info, reboot_nb);
  jffs2_stop_garbage_collect_thread(c);
  if (jffs2_is_writebuffered(c)) {
    cancel_delayed_work_sync(&c->wbuf_dwork);
    mutex_guard lock(&c->alloc_sem);
    (void)jffs2_flush_wbuf_pad(c);
  }
  c->sb_rdonly = true;  // no delayed flush is queued any more
  return NOTIFY_DONE;
}

// Above the flash chips' entries, which run at the default priority.
constexpr int JFFS2_REBOOT_PRIORITY = 1;

int jffs2_fill_super(super_block *sb, void *data, int silent) {
  auto *c = static_cast<jffs2_fs_info *>(kzalloc(sizeof(jffs2_fs_info), GFP_KERNEL));
  if (!c) return -ENOMEM;
  c->xattr = static_cast<jffs2_xattr_state *>(kzalloc(sizeof(jffs2_xattr_state), GFP_KERNEL));
  if (!c->xattr) {
    kfree(c);
    return -ENOMEM;
  }
  c->mtd = static_cast<mtd_device *>(sb->s_mtd);
  c->os_priv = sb;
  // From here the super block owns c: later failures just return, and jffs2_kill_sb frees c and
  // c->xattr. The failures above free by hand, since s_fs_info is not yet set.
  sb->s_fs_info = c;
  jffs2_init_fs_info(c);
  int ret = jffs2_parse_options(c, static_cast<const char *>(data));
  if (ret) return ret;
  sb->s_op = &jffs2_super_operations;
  sb->s_export_op = &jffs2_export_ops;
  sb->s_xattr = reinterpret_cast<const void *const *>(jffs2_xattr_handlers);
  sb->s_flags |= MS_NOATIME;
  c->sb_rdonly = sb->s_flags & MS_RDONLY;
  ret = jffs2_do_fill_super(sb, c, silent);
  if (ret) return ret;
  // Set only after the mount has succeeded, since jffs2_kill_sb takes a non-null notifier_call to
  // mean that the entry was registered.
  c->reboot_nb.notifier_call = jffs2_reboot_notify;
  c->reboot_nb.priority = JFFS2_REBOOT_PRIORITY;
  (void)register_reboot_notifier(&c->reboot_nb);
  return 0;
}

dentry *jffs2_mount(file_system_type *type, int flags, const char *dev_name, void *data) {
  return mount_mtd(type, flags, dev_name, data, jffs2_fill_super);
}

// The order matters. c is read first, as sb may be gone after kill_mtd_super. The notifier and the
// collector stop before the teardown so that neither runs into it. c and its xattr state are freed
// last, because kill_mtd_super can call jffs2_put_super, which still uses both.
void jffs2_kill_sb(super_block *sb) {
  jffs2_fs_info *c = jffs2_sb(sb);
  // A mount that failed is not on the reboot chain; one that was never
  // writable, or failed early, has no thread to stop.
  if (c && c->reboot_nb.notifier_call) (void)unregister_reboot_notifier(&c->reboot_nb);
  if (c) jffs2_stop_garbage_collect_thread(c);
  kill_mtd_super(sb);
  if (c) kfree(c->xattr);
  kfree(c);
}

}  // namespace

file_system_type jffs2_fs_type = {
    .name = "jffs2",
    .fs_flags = FS_REQUIRES_DEV,
    .mount = jffs2_mount,
    .kill_sb = jffs2_kill_sb,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {nullptr},
};

namespace {

int __init init_jffs2_fs() {
  pr_info("jffs2: version 2.2 (NAND) (SUMMARY) (LZMA) (RTIME) (CMODE_PRIORITY)\n");
  jffs2_inode_cachep = kmem_cache_create("jffs2_i", sizeof(jffs2_i), 0, SLAB_RECLAIM_ACCOUNT, jffs2_i_init_once);
  if (!jffs2_inode_cachep) {
    pr_err("jffs2: error: Failed to initialise inode cache\n");
    return -ENOMEM;
  }
  (void)jffs2_compressors_init();
  int ret = jffs2_create_slab_caches();
  if (ret) {
    pr_err("jffs2: error: Failed to initialise slab caches\n");
    goto out_compressors;
  }
  ret = jffs2_create_xattr_slabs();
  if (ret) {
    pr_err("jffs2: error: Failed to initialise slab caches\n");
    // Undone here rather than at out_slab, which would also destroy the xattr slabs that were not
    // created.
    jffs2_destroy_slab_caches();
    goto out_compressors;
  }
  // Registration comes last: a mount can arrive as soon as it succeeds, and needs the caches and
  // compressors ready.
  ret = register_filesystem(&jffs2_fs_type);
  if (ret) {
    pr_err("jffs2: error: Failed to register filesystem\n");
    goto out_slab;
  }
  return 0;
out_slab:
  jffs2_destroy_xattr_slabs();
  jffs2_destroy_slab_caches();
out_compressors:
  jffs2_compressors_exit();
  kmem_cache_destroy(jffs2_inode_cachep);
  return ret;
}

}  // namespace
fs_initcall(init_jffs2_fs);
