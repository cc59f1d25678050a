// The tmpfs file system: mounts with block and inode limits, inodes and
// their budget, directory operations, unnamed files of the internal mount
// (memfd, shared anonymous mappings, System V segments), memfd_create and
// file sealing.
#include <veska/shmem_fs.h>
#include <veska/capability.h>
#include <veska/cmdline.h>
#include <veska/cred.h>
#include <veska/dcache.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/exportfs.h>
#include <veska/file.h>
#include <veska/init.h>
#include <veska/kstrtox.h>
#include <veska/libfs.h>
#include <veska/mm.h>
#include <veska/mmap.h>
#include <veska/mount.h>
#include <veska/namei.h>
#include <veska/namei_ops.h>
#include <veska/pagemap.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/seq_file.h>
#include <veska/slab.h>
#include <veska/splice.h>
#include <veska/stat.h>
#include <veska/string.h>
#include <veska/swap.h>
#include <veska/timer.h>
#include <veska/writeback.h>
#include <veska/xattr.h>
#include <mips/uaccess.h>
#include "shmem_internal.h"

// Builds the tmpfs instances and the objects in them. shmem_fs_init registers the type and mounts
// an internal instance in shm_mnt, which must exist before __shmem_file_setup can make unnamed
// files. Limits and counters sit in shmem_sb_info: options fill them at mount or remount, a new
// inode or an extra name takes from the inode budget, and eviction or unlinking gives back. Named
// files stay alive through an extra dentry reference that unlinking drops. Sealing sets bits on
// the inode which the write, resize and fallocate paths test.
mnt *shm_mnt;

namespace {

kmem_cache *shmem_inode_cachep;
constexpr umode_t SHMEM_ROOT_MODE = 01777;
constexpr unsigned BOGO_DIRENT_SIZE = 20;
// Shifted right by 12 for 4 KiB pages this gives index 0x7fffffff, the largest one shmem_getpage
// accepts, so an offset within s_maxbytes does not fail with -EFBIG there.
constexpr loff_t SHMEM_MAX_BYTES = 0x7ffffffffffLL;

unsigned long shmem_default_max_blocks() { return totalram_pages / 2; }
unsigned long shmem_default_max_inodes() { return totalram_pages / 2; }

// The inode budget: one per inode and per extra name.
bool shmem_reserve_inode(super_block *sb) {
  // A max_inodes of 0 means no limit, and free_inodes is then left alone both here and in
  // shmem_free_inode.
  shmem_sb_info *sbi = SHMEM_SB(sb);
  if (!sbi->max_inodes) return true;
  if (!sbi->free_inodes) return false;
  sbi->free_inodes--;
  return true;
}

void shmem_free_inode(super_block *sb) {
  shmem_sb_info *sbi = SHMEM_SB(sb);
  if (sbi->max_inodes) sbi->free_inodes++;
}

extern const super_operations shmem_ops;
extern const inode_operations shmem_inode_operations, shmem_dir_inode_operations, shmem_special_inode_operations;
extern const file_operations shmem_file_operations;

inode *shmem_get_inode(super_block *sb, const inode *dir, umode_t mode, dev_t dev, unsigned long flags) {
  // The budget unit is taken before the inode exists and is returned by hand if new_inode fails.
  // From then on the inode owns it, and shmem_evict_inode gives it back.
  if (!shmem_reserve_inode(sb)) return nullptr;
  inode *ino = new_inode(sb);
  if (!ino) {
    shmem_free_inode(sb);
    return nullptr;
  }
  ino->i_ino = get_next_ino();
  inode_init_owner(ino, dir, mode);
  ino->i_blocks = 0;
  ino->i_atime = ino->i_mtime = ino->i_ctime = current_fs_time(sb);
  ino->i_generation = (u32)ino->i_ctime.tv_sec;
  shmem_inode_info *info = SHMEM_I(ino);
  // F_SEAL_SEAL forbids adding seals, so a file cannot be sealed by default; sys_memfd_create
  // clears the bit when asked to.
  info->seals = F_SEAL_SEAL;
  info->flags = (u32)(flags & SHMEM_NORESERVE);
  info->alloced = info->swapped = 0;
  INIT_LIST_HEAD(&info->swaplist);
  xattr_list_init(&info->xattrs);
  ino->i_mapping->a_ops = &shmem_aops;
  mapping_set_gfp_mask(ino->i_mapping, GFP_HIGHUSER_MOVABLE);
  switch (mode & S_IFMT) {
    case S_IFREG:
      ino->i_op = &shmem_inode_operations;
      ino->i_fop = &shmem_file_operations;
      break;
    case S_IFDIR:
      inc_nlink(ino);
      ino->i_size = 2 * BOGO_DIRENT_SIZE;
      ino->i_op = &shmem_dir_inode_operations;
      ino->i_fop = &simple_dir_operations;
      break;
    // shmem_symlink picks the operations, since they depend on the length of the target.
    case S_IFLNK:
      break;
    default:
      ino->i_op = &shmem_special_inode_operations;
      init_special_inode(ino, mode, dev);
      break;
  }
  return ino;
}

// ---------------------------------------------------------------------------
// Inodes.

inode *shmem_alloc_inode(super_block *) {
  shmem_inode_info *info = (shmem_inode_info *)kmem_cache_alloc(shmem_inode_cachep, GFP_KERNEL);
  return info ? &info->vfs_inode : nullptr;
}

// Runs after an RCU grace period, because a path lookup may still be reading the inode or the
// target in i_link without holding a reference.
void shmem_free_rcu(deferred_callback *head) {
  inode *ino = container_of(head, inode, i_rcu);
  if (S_ISLNK(ino->i_mode)) kfree(ino->i_link);
  kmem_cache_free(shmem_inode_cachep, SHMEM_I(ino));
}

void shmem_destroy_inode(inode *ino) { call_rcu_sched(&ino->i_rcu, shmem_free_rcu); }

void shmem_evict_inode(inode *ino) {
  shmem_inode_info *info = SHMEM_I(ino);
  if (S_ISREG(ino->i_mode) && ino->i_mapping->a_ops == &shmem_aops) {
    // A reserved file was charged by its size, so the amount must be computed before i_size is set
    // to 0. The truncation after that removes the pages and swap entries, and the inode leaves the
    // swap list last.
    if (!(info->flags & SHMEM_NORESERVE)) vm_unacct_memory((long)((i_size_read(ino) + PAGE_SIZE - 1) >> PAGE_SHIFT));
    ino->i_size = 0;
    shmem_truncate_range(ino, 0, (loff_t)-1);
    shmem_swaplist_del(info);
  } else {
    truncate_inode_pages_final(ino->i_mapping);
    shmem_recalc_inode(ino);
  }
  if (ino->i_blocks) {
    static bool warned;
    if (!warned) {
      warned = true;
      printk(KERN_WARNING "WARNING: at %s:%d\n", "mm/shmem", 2);
    }
  }
  xattr_list_free(&info->xattrs);
  shmem_free_inode(ino->i_sb);
  clear_inode(ino);
}

int shmem_statfs(dentry *d, fs_stats *buf) {
  shmem_sb_info *sbi = SHMEM_SB(d->d_sb);
  buf->f_type = TMPFS_MAGIC;
  buf->f_bsize = PAGE_SIZE;
  buf->f_namelen = 255;
  if (sbi->max_blocks) {
    buf->f_blocks = sbi->max_blocks;
    buf->f_bavail = buf->f_bfree = sbi->max_blocks - sbi->used_blocks;
  }
  if (sbi->max_inodes) {
    buf->f_files = sbi->max_inodes;
    buf->f_ffree = sbi->free_inodes;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Mount options.

// Options are separated by commas, but a comma followed by a digit belongs
// to the option before it (node lists).
char *next_option(char **rest) {
  // Ends the option in place with a null byte and moves *rest behind it. "a=1,2,b=3" gives "a=1,2"
  // and then "b=3"; *rest is null after the last option, so the next call returns null.
  char *this_char = *rest;
  if (!this_char) return nullptr;
  char *p = this_char;
  for (;;) {
    p = strchr(p, ',');
    if (!p) {
      *rest = nullptr;
      break;
    }
    if (p[1] >= '0' && p[1] <= '9') {
      p++;
      continue;
    }
    *p = 0;
    *rest = p + 1;
    break;
  }
  return this_char;
}

int shmem_parse_options(char *options, shmem_sb_info *sbi, bool remount) {
  char *rest = options;
  char *this_char;
  while ((this_char = next_option(&rest)) != nullptr) {
    if (!*this_char) continue;
    char *value = strchr(this_char, '=');
    if (!value) {
      printk(KERN_ERR "tmpfs: No value for mount option '%s'\n", this_char);
      return -EINVAL;
    }
    *value++ = 0;
    char *end = value;
    if (!strcmp(this_char, "size")) {
      unsigned long long size = memparse(value, &end);
      // A percentage is taken of RAM: with 10000 pages, 50% becomes 50 * 4096 * 10000 / 100 bytes,
      // which is 5000 pages. Dividing last keeps the rounding loss small.
      if (*end == '%') {
        size <<= PAGE_SHIFT;
        size *= totalram_pages;
        size /= 100;
        end++;
      }
      if (*end) goto bad_val;
      sbi->max_blocks = (u32)((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
    } else if (!strcmp(this_char, "nr_blocks")) {
      sbi->max_blocks = (u32)memparse(value, &end);
      if (*end) goto bad_val;
    } else if (!strcmp(this_char, "nr_inodes")) {
      sbi->max_inodes = (u32)memparse(value, &end);
      if (*end) goto bad_val;
    } else if (!strcmp(this_char, "mode")) {
      if (remount) continue;
      unsigned long mode = simple_strtoul(value, &end, 8);
      if (*end || end == value) goto bad_val;
      sbi->mode = (umode_t)(mode & 07777);
    } else if (!strcmp(this_char, "uid") || !strcmp(this_char, "gid")) {
      if (remount) continue;
      unsigned long id = simple_strtoul(value, &end, 0);
      if (*end || end == value || (u32)id == (u32)-1) goto bad_val;
      if (this_char[0] == 'u') sbi->uid = (u32)id;
      else sbi->gid = (u32)id;
    } else if (!strcmp(this_char, "mpol")) {
      goto bad_val;
    } else {
      printk(KERN_ERR "tmpfs: Bad mount option %s\n", this_char);
      return -EINVAL;
    }
    continue;
  bad_val:
    printk(KERN_ERR "tmpfs: Bad value '%s' for mount option '%s'\n", value, this_char);
    return -EINVAL;
  }
  return 0;
}

int shmem_parse_copy(const char *data, shmem_sb_info *sbi, bool remount) {
  if (!data) return 0;
  // The parser writes null bytes into its input, so it works on a copy and the caller's string
  // stays whole.
  char *copy = kstrdup(data, GFP_KERNEL);
  if (!copy) return -ENOMEM;
  int err = shmem_parse_options(copy, sbi, remount);
  kfree(copy);
  return err;
}

int shmem_remount_fs(super_block *sb, int *, char *data) {
  shmem_sb_info *sbi = SHMEM_SB(sb);
  // Options are parsed into a copy that starts from the current values: those not given keep their
  // setting, and a refused remount changes nothing.
  shmem_sb_info config = *sbi;
  int err = shmem_parse_copy(data, &config, true);
  if (err) return err;
  // With a limit of 100 and 60 free, 40 inodes are in use: a new limit of 50 leaves 10 free, and
  // one of 30 is refused. A limit of 0, meaning none, is refused as well while the count in use is
  // above 0.
  u32 inodes = sbi->max_inodes - sbi->free_inodes;
  if (config.max_blocks < sbi->used_blocks) return -EINVAL;
  if (config.max_inodes < inodes) return -EINVAL;
  // Usage is only counted while limited: a limit cannot be put back.
  if (config.max_blocks && !sbi->max_blocks) return -EINVAL;
  if (config.max_inodes && !sbi->max_inodes) return -EINVAL;
  sbi->max_blocks = config.max_blocks;
  sbi->max_inodes = config.max_inodes;
  sbi->free_inodes = config.max_inodes - inodes;
  return 0;
}

int shmem_show_options(seq_file *seq, dentry *root) {
  shmem_sb_info *sbi = SHMEM_SB(root->d_sb);
  if (sbi->max_blocks != shmem_default_max_blocks()) seq_printf(seq, ",size=%luk", (unsigned long)sbi->max_blocks * 4);
  if (sbi->max_inodes != shmem_default_max_inodes()) seq_printf(seq, ",nr_inodes=%lu", (unsigned long)sbi->max_inodes);
  if (sbi->mode != SHMEM_ROOT_MODE) seq_printf(seq, ",mode=%03ho", sbi->mode);
  if (sbi->uid) seq_printf(seq, ",uid=%u", sbi->uid);
  if (sbi->gid) seq_printf(seq, ",gid=%u", sbi->gid);
  return 0;
}

void shmem_put_super(super_block *sb) {
  kfree(sb->s_fs_info);
  sb->s_fs_info = nullptr;
}

// generic_delete_inode has an inode evicted when its last reference goes, as there is no disk to
// read it back from. Named files survive closing because their dentries are pinned.
constinit const super_operations shmem_ops = {
    .alloc_inode = shmem_alloc_inode,
    .destroy_inode = shmem_destroy_inode,
    .drop_inode = generic_delete_inode,
    .evict_inode = shmem_evict_inode,
    .put_super = shmem_put_super,
    .statfs = shmem_statfs,
    .remount_fs = shmem_remount_fs,
    .show_options = shmem_show_options,
};

// ---------------------------------------------------------------------------
// Directories.

void dir_touch(inode *dir) { dir->i_ctime = dir->i_mtime = current_fs_time(dir->i_sb); }

// Makes the inode, binds it to the dentry and pins the dentry, since the dentry cache holds the
// only record of the name. A null inode is reported as -ENOSPC, whether the budget or memory ran
// out.
int shmem_mknod(inode *dir, dentry *d, umode_t mode, dev_t dev) {
  inode *ino = shmem_get_inode(dir->i_sb, dir, mode, dev, SHMEM_NORESERVE);
  if (!ino) return -ENOSPC;
  dir->i_size += BOGO_DIRENT_SIZE;
  dir_touch(dir);
  d_instantiate(d, ino);
  dget(d);  // pinned until unlinked
  return 0;
}

int shmem_create(inode *dir, dentry *d, umode_t mode, bool) { return shmem_mknod(dir, d, mode | S_IFREG, 0); }

int shmem_mkdir(inode *dir, dentry *d, umode_t mode) {
  int err = shmem_mknod(dir, d, mode | S_IFDIR, 0);
  if (err) return err;
  inc_nlink(dir);
  return 0;
}

int shmem_tmpfile(inode *dir, dentry *d, umode_t mode) {
  inode *ino = shmem_get_inode(dir->i_sb, dir, mode, 0, SHMEM_NORESERVE);
  if (!ino) return -ENOSPC;
  d_tmpfile(d, ino);
  return 0;
}

int shmem_link(dentry *old, inode *dir, dentry *d) {
  inode *ino = old->d_inode;
  // An extra name costs one unit of the inode budget although no inode is made. The new dentry
  // also needs its own reference to the inode and its own pin.
  if (!shmem_reserve_inode(ino->i_sb)) return -ENOSPC;
  dir->i_size += BOGO_DIRENT_SIZE;
  ino->i_ctime = current_fs_time(dir->i_sb);
  dir_touch(dir);
  inc_nlink(ino);
  ihold(ino);
  dget(d);
  d_instantiate(d, ino);
  return 0;
}

int shmem_unlink(inode *dir, dentry *d) {
  inode *ino = d->d_inode;
  // Only an extra name gives its unit back here. The unit of the last name belongs to the inode
  // and returns at eviction, which comes later if the file is still open.
  if (ino->i_nlink > 1 && !S_ISDIR(ino->i_mode)) shmem_free_inode(ino->i_sb);
  dir->i_size -= BOGO_DIRENT_SIZE;
  ino->i_ctime = current_fs_time(dir->i_sb);
  dir_touch(dir);
  drop_nlink(ino);
  dput(d);  // the pin
  return 0;
}

int shmem_rmdir(inode *dir, dentry *d) {
  if (!simple_empty(d)) return -ENOTEMPTY;
  // An empty directory has two links, its name and its own ".". One is dropped here and the other
  // by shmem_unlink, while the parent loses the link of the child's "..".
  drop_nlink(d->d_inode);
  drop_nlink(dir);
  return shmem_unlink(dir, d);
}

void rename_touch(inode *old_dir, inode *new_dir, inode *a, inode *b) {
  auto now = current_fs_time(old_dir->i_sb);
  old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime = a->i_ctime = now;
  if (b) b->i_ctime = now;
}

// The two names swap inodes; a directory that changes parent takes its
// ".." link with it.
int shmem_exchange(inode *old_dir, dentry *old, inode *new_dir, dentry *nd) {
  bool old_is_dir = d_is_dir(old), new_is_dir = d_is_dir(nd);
  // When both names are directories, or neither is, each parent loses and gains the same number of
  // links. The directory sizes stay as well, since the number of names does not change.
  if (old_dir != new_dir && old_is_dir != new_is_dir) {
    if (old_is_dir) {
      drop_nlink(old_dir);
      inc_nlink(new_dir);
    } else {
      drop_nlink(new_dir);
      inc_nlink(old_dir);
    }
  }
  rename_touch(old_dir, new_dir, old->d_inode, nd->d_inode);
  return 0;
}

// A character device with device number 0 takes the old name's place.
// It is hashed while the old dentry still is: a lookup finds one of the
// two until the rename moves the old one away.
int shmem_whiteout(inode *old_dir, dentry *old) {
  dentry *w = d_alloc(old->d_parent, &old->d_name);
  if (!w) return -ENOMEM;
  int err = shmem_mknod(old_dir, w, S_IFCHR, 0);
  // Drops the reference from d_alloc. After a success the pin taken by shmem_mknod still holds the
  // dentry, so w stays valid for d_rehash; after a failure nothing else holds it.
  dput(w);
  if (err) return err;
  d_rehash(w);
  return 0;
}

int shmem_rename2(inode *old_dir, dentry *old, inode *new_dir, dentry *nd, unsigned flags) {
  if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT)) return -EINVAL;
  if (flags & RENAME_EXCHANGE) return shmem_exchange(old_dir, old, new_dir, nd);
  if (!simple_empty(nd)) return -ENOTEMPTY;
  // Done before the target is unlinked and the link counts change, so that a failure here leaves
  // both names in place.
  if (flags & RENAME_WHITEOUT) {
    int err = shmem_whiteout(old_dir, old);
    if (err) return err;
  }
  inode *ino = old->d_inode;
  bool is_dir = S_ISDIR(ino->i_mode);
  if (nd->d_inode) {
    (void)shmem_unlink(new_dir, nd);
    // When a directory replaces an empty one, shmem_unlink dropped one link of the target and this
    // drops the second. new_dir loses the ".." of the replaced directory and gains that of the
    // moved one, so of the two parents only old_dir changes its count.
    if (is_dir) {
      drop_nlink(nd->d_inode);
      drop_nlink(old_dir);
    }
  } else if (is_dir) {
    drop_nlink(old_dir);
    inc_nlink(new_dir);
  }
  old_dir->i_size -= BOGO_DIRENT_SIZE;
  new_dir->i_size += BOGO_DIRENT_SIZE;
  rename_touch(old_dir, new_dir, ino, nullptr);
  return 0;
}

// Long link targets live in page 0 of the link's own page cache.
const char *shmem_follow_link(dentry *d, void **cookie) {
  page *p = nullptr;
  // SGP_READ brings the page back from swap if needed. It is then unlocked but its reference is
  // kept in the cookie, so that the text stays in memory until shmem_put_link drops it.
  int err = shmem_getpage(d->d_inode, 0, &p, SGP_READ, mapping_gfp_mask(d->d_inode->i_mapping), nullptr);
  if (err) return (const char *)ERR_PTR(err);
  if (!p) return (const char *)ERR_PTR(-EIO);
  unlock_page(p);
  *cookie = p;
  return (const char *)page_address(p);
}

void shmem_put_link(inode *, void *cookie) {
  page *p = (page *)cookie;
  mark_page_accessed(p);
  put_page(p);
}

int shmem_setxattr(dentry *d, const char *name, const void *value, size_t size, int flags);
ssize_t shmem_getxattr(dentry *d, const char *name, void *buffer, size_t size);
ssize_t shmem_listxattr(dentry *d, char *buffer, size_t size);
int shmem_removexattr(dentry *d, const char *name);

constinit const inode_operations shmem_short_symlink_operations = {
    .follow_link = simple_follow_link,
    .readlink = generic_readlink,
    .setxattr = shmem_setxattr,
    .getxattr = shmem_getxattr,
    .listxattr = shmem_listxattr,
    .removexattr = shmem_removexattr,
};

constinit const inode_operations shmem_symlink_inode_operations = {
    .follow_link = shmem_follow_link,
    .readlink = generic_readlink,
    .put_link = shmem_put_link,
    .setxattr = shmem_setxattr,
    .getxattr = shmem_getxattr,
    .listxattr = shmem_listxattr,
    .removexattr = shmem_removexattr,
};

constexpr size_t SHORT_SYMLINK_LEN = 128;

// The length counts the null byte: targets of up to 127 characters go into a kmalloc buffer in
// i_link, longer ones into page 0, and 4096 characters or more are refused.
int shmem_symlink(inode *dir, dentry *d, const char *symname) {
  size_t len = strlen(symname) + 1;
  if (len > PAGE_SIZE) return -ENAMETOOLONG;
  inode *ino = shmem_get_inode(dir->i_sb, dir, S_IFLNK | S_IRWXUGO, 0, SHMEM_NORESERVE);
  if (!ino) return -ENOSPC;
  // Must be null before any iput on the failure paths below, because shmem_free_rcu passes the
  // i_link of a symlink to kfree.
  ino->i_link = nullptr;
  i_size_write(ino, (loff_t)(len - 1));
  if (len <= SHORT_SYMLINK_LEN) {
    char *body = (char *)kmalloc(len, GFP_KERNEL);
    if (!body) {
      iput(ino);
      return -ENOMEM;
    }
    memcpy(body, symname, len);
    ino->i_link = body;
    ino->i_op = &shmem_short_symlink_operations;
  } else {
    page *p;
    int err = shmem_getpage(ino, 0, &p, SGP_WRITE, mapping_gfp_mask(ino->i_mapping), nullptr);
    if (err) {
      iput(ino);
      return err;
    }
    ino->i_mapping->a_ops = &shmem_aops;
    ino->i_op = &shmem_symlink_inode_operations;
    memcpy(page_address(p), symname, len);
    SetPageUptodate(p);
    set_page_dirty(p);
    unlock_page(p);
    put_page(p);
  }
  dir->i_size += BOGO_DIRENT_SIZE;
  dir_touch(dir);
  d_instantiate(d, ino);
  dget(d);
  return 0;
}

int shmem_getattr(mnt *m, dentry *d, inode_stat *stat) {
  inode *ino = d->d_inode;
  // Reclaim can drop clean pages without lowering alloced; the recount corrects i_blocks before it
  // is reported.
  if (S_ISREG(ino->i_mode) && SHMEM_I(ino)->alloced - SHMEM_I(ino)->swapped != ino->i_mapping->nrpages)
    shmem_recalc_inode(ino);
  return simple_getattr(m, d, stat);
}

// ---------------------------------------------------------------------------
// Extended attributes: "system." names go to the handler table (which has
// no entries), "security." and "trusted." ones live in the inode's list.
// The capability rules of "trusted." are the VFS's.

constinit const xattr_prefix_handler *const shmem_xattr_handlers[] = {nullptr};

bool has_prefix(const char *name, const char *prefix) { return !strncmp(name, prefix, strlen(prefix)); }

// 0 for a name the list keeps, 1 for a "system." one, else the error.
int shmem_xattr_name(const char *name) {
  if (has_prefix(name, XATTR_SYSTEM_PREFIX)) return 1;
  size_t n;
  if (has_prefix(name, XATTR_SECURITY_PREFIX))
    n = sizeof XATTR_SECURITY_PREFIX - 1;
  else if (has_prefix(name, XATTR_TRUSTED_PREFIX))
    n = sizeof XATTR_TRUSTED_PREFIX - 1;
  else
    return -EOPNOTSUPP;
  // A bare prefix such as "security." names no attribute and gives -EINVAL.
  return name[n] ? 0 : -EINVAL;
}

int shmem_setxattr(dentry *d, const char *name, const void *value, size_t size, int flags) {
  int kind = shmem_xattr_name(name);
  if (kind == 1) return generic_setxattr(d, name, value, size, flags);
  if (kind) return kind;
  return xattr_list_set(&SHMEM_I(d->d_inode)->xattrs, name, value, size, flags);
}

ssize_t shmem_getxattr(dentry *d, const char *name, void *buffer, size_t size) {
  int kind = shmem_xattr_name(name);
  if (kind == 1) return generic_getxattr(d, name, buffer, size);
  if (kind) return kind;
  return xattr_list_get(&SHMEM_I(d->d_inode)->xattrs, name, buffer, size);
}

ssize_t shmem_listxattr(dentry *d, char *buffer, size_t size) {
  return xattr_list_names(&SHMEM_I(d->d_inode)->xattrs, buffer, size);
}

int shmem_removexattr(dentry *d, const char *name) {
  int kind = shmem_xattr_name(name);
  if (kind == 1) return -EOPNOTSUPP;  // no handler takes "system." names
  if (kind) return kind;
  return xattr_list_remove(&SHMEM_I(d->d_inode)->xattrs, name);
}

constinit const inode_operations shmem_inode_operations = {
    .setattr = shmem_setattr,
    .getattr = shmem_getattr,
    .setxattr = shmem_setxattr,
    .getxattr = shmem_getxattr,
    .listxattr = shmem_listxattr,
    .removexattr = shmem_removexattr,
};

constinit const inode_operations shmem_dir_inode_operations = {
    .lookup = simple_lookup,
    .create = shmem_create,
    .link = shmem_link,
    .unlink = shmem_unlink,
    .symlink = shmem_symlink,
    .mkdir = shmem_mkdir,
    .rmdir = shmem_rmdir,
    .mknod = shmem_mknod,
    .rename2 = shmem_rename2,
    .setattr = shmem_setattr,
    .setxattr = shmem_setxattr,
    .getxattr = shmem_getxattr,
    .listxattr = shmem_listxattr,
    .removexattr = shmem_removexattr,
    .tmpfile = shmem_tmpfile,
};

constinit const inode_operations shmem_special_inode_operations = {
    .setattr = shmem_setattr,
    .setxattr = shmem_setxattr,
    .getxattr = shmem_getxattr,
    .listxattr = shmem_listxattr,
    .removexattr = shmem_removexattr,
};

// Writes reach shmem_write_begin and shmem_write_end by way of generic_file_write_iter. fsync has
// nothing to do, as there is no disk behind the file.
constinit const file_operations shmem_file_operations = {
    .llseek = shmem_file_llseek,
    .read_iter = shmem_file_read_iter,
    .write_iter = generic_file_write_iter,
    .mmap = shmem_mmap,
    .fsync = noop_fsync,
    .splice_write = iter_file_splice_write,
    .splice_read = shmem_file_splice_read,
    .fallocate = shmem_fallocate,
};

// ---------------------------------------------------------------------------
// File handles.
//
// A handle is the inode's generation, its number and the number's high
// word (always 0 here). tmpfs inodes live in no hash until a handle is made
// for one; then they are hashed by number + generation so that decoding can
// find them while they exist.

namespace {

spinlock_t shmem_export_lock;

int shmem_match(inode *ino, void *data) {
  const u32 *fh = (const u32 *)data;
  return ino->i_ino == fh[1] && ino->i_generation == fh[0];
}

int shmem_encode_fh(inode *ino, u32 *fh, int *max_len, inode *) {
  // A buffer that is too small gets the needed size back, 3 words, so that the caller can try
  // again.
  if (*max_len < 3) {
    *max_len = 3;
    return FILEID_INVALID;
  }
  // The test is repeated under the lock: two callers may both have seen the inode unhashed, and
  // inserting it twice would corrupt the hash chain.
  if (hlist_unhashed(&ino->i_hash)) {
    spin_lock_guard g(&shmem_export_lock);
    if (hlist_unhashed(&ino->i_hash)) __insert_inode_hash(ino, ino->i_ino + ino->i_generation);
  }
  fh[0] = ino->i_generation;
  fh[1] = (u32)ino->i_ino;
  fh[2] = 0;
  *max_len = 3;
  return FILEID_INO32_GEN;
}

dentry *shmem_fh_to_dentry(super_block *sb, const u32 *fh, int fh_len, int) {
  if (fh_len < 3) return nullptr;
  // The hash value must be formed as in shmem_encode_fh. Different inodes can share a sum, such as
  // number 5 with generation 7 and number 7 with generation 5, so shmem_match compares both parts.
  inode *ino = ilookup5(sb, fh[1] + fh[0], shmem_match, (void *)fh);
  if (!ino) return nullptr;
  dentry *d = d_find_alias(ino);
  iput(ino);
  return d;
}

dentry *shmem_get_parent(dentry *) { return (dentry *)ERR_PTR(-ESTALE); }

constinit const export_operations shmem_export_ops = {
    .encode_fh = shmem_encode_fh,
    .fh_to_dentry = shmem_fh_to_dentry,
    .get_parent = shmem_get_parent,
};

}  // namespace

// ---------------------------------------------------------------------------
// Instances.

}  // namespace

int shmem_fill_super(super_block *sb, void *data, int) {
  shmem_sb_info *sbi = (shmem_sb_info *)kzalloc(sizeof(*sbi), GFP_KERNEL);
  if (!sbi) return -ENOMEM;
  sbi->mode = SHMEM_ROOT_MODE;
  sbi->uid = current_fsuid_val();
  sbi->gid = current_cred()->fsgid;
  sb->s_fs_info = sbi;
  // The internal mount keeps the zeros from kzalloc, which mean no limits, and its options are not
  // read.
  if (sb->s_flags & SBF_KERNEL_MOUNT) {
    sb->s_flags |= SBF_NOUSER;
  } else {
    sbi->max_blocks = (u32)shmem_default_max_blocks();
    sbi->max_inodes = (u32)shmem_default_max_inodes();
    if (data) save_mount_options(sb, (const char *)data);
    int err = shmem_parse_copy((const char *)data, sbi, false);
    if (err) return err;
  }
  sb->s_flags |= SBF_NOSEC;
  sbi->used_blocks = 0;
  // Has to follow the parsing, which may have changed max_inodes, and precede the root inode,
  // which takes the first unit.
  sbi->free_inodes = sbi->max_inodes;
  sb->s_maxbytes = SHMEM_MAX_BYTES;
  sb->s_blocksize = PAGE_SIZE;
  sb->s_blocksize_bits = PAGE_SHIFT;
  sb->s_magic = TMPFS_MAGIC;
  sb->s_iflags |= SB_I_PINNED_DENTRIES;
  sb->s_op = &shmem_ops;
  sb->s_xattr = (const void *const *)shmem_xattr_handlers;
  sb->s_export_op = &shmem_export_ops;
  sb->s_time_gran = 1;
  inode *ino = shmem_get_inode(sb, nullptr, S_IFDIR | sbi->mode, 0, SHMEM_NORESERVE);
  if (!ino) return -ENOMEM;
  ino->i_uid = sbi->uid;
  ino->i_gid = sbi->gid;
  sb->s_root = d_make_root(ino);
  if (!sb->s_root) return -ENOMEM;
  return 0;
}

namespace {

dentry *shmem_mount(file_system_type *type, int flags, const char *, void *data) {
  return mount_nodev(type, flags, data, shmem_fill_super);
}

// Slab constructor: it runs when an object is first set up, not on each allocation, so the fields
// that differ per file are set in shmem_get_inode.
void shmem_init_inode(void *obj) {
  shmem_inode_info *info = (shmem_inode_info *)obj;
  inode_init_once(&info->vfs_inode);
}

// ---------------------------------------------------------------------------
// Unnamed files.

// Unnamed files have no directory entry: they name themselves "/NAME
// (deleted)" in /proc/PID/fd and /proc/PID/maps.
constinit const dentry_operations shmem_unnamed_dentry_ops = {
    .d_dname = simple_dname,
};

// Makes a file on shm_mnt that has no name in any directory. A reserved size is charged first.
// Until the inode is bound to the dentry, a failure must return that charge through fail;
// afterwards eviction returns it from i_size, and doing both would release it twice.
file *__shmem_file_setup(const char *name, loff_t size, unsigned long flags, bool kernel) {
  if (IS_ERR(shm_mnt)) return (file *)shm_mnt;
  if (!shm_mnt) return (file *)ERR_PTR(-ENODEV);
  if (size < 0 || size > SHMEM_MAX_BYTES) return (file *)ERR_PTR(-EINVAL);
  long pages = (long)((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
  bool reserve = !(flags & SHMEM_NORESERVE);
  if (reserve && vm_commit_check(current->mm, pages, cap_vm_admin(pages))) return (file *)ERR_PTR(-ENOMEM);
  file *res;
  hashed_name this_name = {(u32)strlen(name), 0, (const unsigned char *)name};
  path p;
  p.dentry = d_alloc_pseudo(shm_mnt->mnt_sb, &this_name);
  if (!p.dentry) {
    res = (file *)ERR_PTR(-ENOMEM);
    goto fail;
  }
  d_set_d_op(p.dentry, &shmem_unnamed_dentry_ops);
  p.mnt = mntget(shm_mnt);
  {
    inode *ino = shmem_get_inode(shm_mnt->mnt_sb, nullptr, S_IFREG | S_IRWXUGO, 0, flags);
    if (!ino) {
      path_put(&p);
      res = (file *)ERR_PTR(-ENOSPC);
      goto fail;
    }
    if (kernel) ino->i_flags |= S_PRIVATE;
    d_instantiate(p.dentry, ino);
    ino->i_size = size;
    // No directory entry counts as a link here, so the count starts at 0 and the inode goes with
    // its last reference.
    clear_nlink(ino);
    res = alloc_file(&p, FMODE_READ | FMODE_WRITE, &shmem_file_operations);
    if (IS_ERR(res)) {
      // The inode is the dentry's now: dropping the path evicts it and
      // gives the commitment back.
      path_put(&p);
      return res;
    }
    res->f_mapping = ino->i_mapping;
  }
  return res;
fail:
  if (reserve) vm_unacct_memory(pages);
  return res;
}

}  // namespace

// Compares the superblock operations, so inodes of user mounts and of the internal mount match
// alike, whatever their type.
bool shmem_mapping(const address_space *m) {
  return m && m->host && m->host->i_sb->s_op == &shmem_ops;
}

file *shmem_file_setup(const char *name, loff_t size, unsigned long flags) {
  return __shmem_file_setup(name, size, flags, false);
}

file *shmem_create_kernel_file(const char *name, loff_t size, unsigned long flags) {
  return __shmem_file_setup(name, size, flags, true);
}

int shmem_zero_map_setup(vm_area_struct *vma) {
  loff_t size = (loff_t)(vma->vm_end - vma->vm_start);
  file *f = shmem_create_kernel_file("dev/zero", size, vma->vm_flags & VM_NORESERVE);
  if (IS_ERR(f)) return (int)PTR_ERR(f);
  // A file the mapping already had is released, and the reference to the new one passes to the
  // mapping.
  if (vma->vm_file) fput(vma->vm_file);
  vma->vm_file = f;
  vma->vm_ops = &shmem_vm_ops;
  return 0;
}

// kill_litter_super drops the extra dentry references taken when names were created, which would
// otherwise keep the tree from being freed at unmount.
file_system_type shmem_fs_type = {
    .name = "tmpfs",
    .fs_flags = FS_USERNS_MOUNT,
    .mount = shmem_mount,
    .kill_sb = kill_litter_super,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {nullptr},
};

// On failure the finished steps are undone in reverse order, and shm_mnt ends up as either a mount
// or an error pointer, which __shmem_file_setup tests. The done flag lets an earlier caller and
// the initcall both run this, with only the first having an effect.
int shmem_fs_init() {
  static bool done;
  if (done) return 0;
  done = true;
  shmem_inode_cachep = kmem_cache_create("shmem_inode_cache", sizeof(shmem_inode_info), 0, 0, shmem_init_inode);
  // On the smallest boards the boot goes on without tmpfs; file set-up
  // then answers with this error.
  int error = -ENOMEM;
  if (!shmem_inode_cachep) goto out3;
  error = register_filesystem(&shmem_fs_type);
  if (error) {
    printk(KERN_ERR "Could not register tmpfs\n");
    goto out2;
  }
  shm_mnt = kern_mount(&shmem_fs_type);
  if (IS_ERR(shm_mnt)) {
    error = (int)PTR_ERR(shm_mnt);
    printk(KERN_ERR "Could not kern_mount tmpfs\n");
    (void)unregister_filesystem(&shmem_fs_type);
    goto out2;
  }
  return 0;
out2:
  kmem_cache_destroy(shmem_inode_cachep);
  shmem_inode_cachep = nullptr;
out3:
  shm_mnt = (mnt *)ERR_PTR(error);
  return error;
}

namespace {

// Before the drivers' initcalls: some of them may set up files.
int __init shmem_initcall() { return shmem_fs_init(); }

}  // namespace
fs_initcall(shmem_initcall);

// ---------------------------------------------------------------------------
// Seals.

namespace {

constexpr u32 F_ALL_SEALS = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
constexpr unsigned SHMEM_TAG_PINNED = PAGECACHE_TAG_TOWRITE;

bool shmem_regular_file(file *f) {
  return f->f_op == &shmem_file_operations && S_ISREG(file_inode(f)->i_mode);
}

// A page with more references than the cache and its mappings account for
// is pinned (direct I/O, get_user_pages).
bool page_pinned(page *p, int extra) { return page_count(p) - (p->_mapcount + 1) > 1 + extra; }

// Marks the pinned pages; returns whether any is pinned.
bool shmem_tag_pins(address_space *m) {
  bool any = false;
  page *pages[14];
  unsigned long index = 0;
  for (;;) {
    unsigned n = find_get_pages(m, index, 14, pages);
    if (!n) break;
    index = pages[n - 1]->index + 1;
    for (unsigned i = 0; i < n; i++) {
      // The extra of 1 is the reference find_get_pages just took. A cached page mapped twice has
      // _mapcount 1 and a count of 4: 4 - 2 is 2, not above 1 + 1, so it is not pinned. One more
      // reference gives 3, and it is.
      if (page_pinned(pages[i], 1)) {
        radix_tree_tag_set(&m->page_tree, pages[i]->index, SHMEM_TAG_PINNED);
        any = true;
      }
      put_page(pages[i]);
    }
  }
  return any;
}

// Waits for pinned pages to be released: a writer holding a pin could
// otherwise change the file after the write seal.
int shmem_wait_for_pins(address_space *m) {
  if (!shmem_tag_pins(m)) return 0;
  int error = 0;
  // Scan 0 drains the per-CPU lists, whose references look like pins. The later scans first sleep
  // 1, 2, 4 and 8 ticks, 15 in all. A fatal signal jumps straight to the last scan.
  for (int scan = 0; scan <= 4; scan++) {
    if (!radix_tree_tagged(&m->page_tree, SHMEM_TAG_PINNED)) break;
    if (!scan) {
      lru_add_drain_all_cpus();
    } else if (schedule_timeout_killable(1l << (scan - 1)) && fatal_signal_pending(current)) {
      scan = 4;
    }
    page *pages[14];
    unsigned long index = 0;
    for (;;) {
      unsigned n = find_get_pages_tag(m, &index, SHMEM_TAG_PINNED, 14, pages);
      if (!n) break;
      for (unsigned i = 0; i < n; i++) {
        bool clear = true;
        // Earlier scans keep the tag on a page that is still pinned, so the next one visits only
        // those. The last scan clears the tag in any case, so that none stays on the tree, and
        // reports -EBUSY.
        if (page_pinned(pages[i], 1)) {
          if (scan == 4) error = -EBUSY;
          else clear = false;
        }
        if (clear) radix_tree_tag_clear(&m->page_tree, pages[i]->index, SHMEM_TAG_PINNED);
        put_page(pages[i]);
      }
    }
  }
  return error;
}

}  // namespace

long shmem_add_seals(file *f, u32 seals) {
  if (!shmem_regular_file(f)) return -EINVAL;
  if (!(f->f_mode & FMODE_WRITE)) return -EPERM;
  if (seals & ~F_ALL_SEALS) return -EINVAL;
  inode *ino = file_inode(f);
  shmem_inode_info *info = SHMEM_I(ino);
  mutex_lock(&ino->i_mutex);
  long error = 0;
  if (info->seals & F_SEAL_SEAL) {
    error = -EPERM;
  } else if ((seals & F_SEAL_WRITE) && !(info->seals & F_SEAL_WRITE)) {
    address_space *m = f->f_mapping;
    // No writable mapping now, and none allowed from here on.
    int zero = 0;
    // i_mmap_writable counts the writable shared mappings, and a negative value forbids new ones,
    // so only a count of exactly 0 is exchanged. On failure the exchange leaves the real count in
    // zero: above 0 a writable mapping exists, and the seal is refused with -EBUSY.
    if (!__atomic_compare_exchange_n(&m->i_mmap_writable, &zero, -1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
      error = zero > 0 ? -EBUSY : 0;
    }
    if (!error) {
      error = shmem_wait_for_pins(m);
      // The seal will not be set, so writable mappings are allowed again.
      if (error) __atomic_store_n(&m->i_mmap_writable, 0, __ATOMIC_RELEASE);
    }
  }
  // Bits are added and not removed, and a request that failed sets none of them.
  if (!error) info->seals |= seals;
  mutex_unlock(&ino->i_mutex);
  return error;
}

long shmem_get_seals(file *f) {
  if (!shmem_regular_file(f)) return -EINVAL;
  return SHMEM_I(file_inode(f))->seals;
}

long shmem_seal_fcntl(file *f, unsigned cmd, unsigned long arg) {
  switch (cmd) {
    case F_ADD_SEALS:
      return shmem_add_seals(f, (u32)arg);
    case F_GET_SEALS:
      return shmem_get_seals(f);
  }
  return -EINVAL;
}

// ---------------------------------------------------------------------------
// memfd_create.

namespace {

constexpr char MFD_NAME_PREFIX[] = "memfd:";
constexpr long MFD_NAME_PREFIX_LEN = sizeof(MFD_NAME_PREFIX) - 1;
// 255 - 6 leaves 249 characters for the user's part of the name, so that the name with its prefix
// fits in 255.
constexpr long MFD_NAME_MAX_LEN = 255 - MFD_NAME_PREFIX_LEN;

}  // namespace

long sys_memfd_create(u32 uname, unsigned flags) {
  if (flags & ~(MFD_CLOEXEC | MFD_ALLOW_SEALING)) return -EINVAL;
  // The length includes the null byte, and 0 means an unreadable address. "abc" gives 4 and a
  // buffer of 10 bytes. The longest name allowed, 249 characters, gives 250 and still passes the
  // test below.
  long len = strnlen_user(uname, MFD_NAME_MAX_LEN + 1);
  if (len <= 0) return -EFAULT;
  if (len > MFD_NAME_MAX_LEN + 1) return -EINVAL;
  char *name = (char *)kmalloc((size_t)(MFD_NAME_PREFIX_LEN + len), GFP_KERNEL);
  if (!name) return -ENOMEM;
  memcpy(name, MFD_NAME_PREFIX, MFD_NAME_PREFIX_LEN);
  long error;
  if (copy_from_user(name + MFD_NAME_PREFIX_LEN, uname, (u32)len)) {
    error = -EFAULT;
    goto err_name;
  }
  // The name must not have changed length between the two looks.
  if (name[MFD_NAME_PREFIX_LEN + len - 1]) {
    error = -EFAULT;
    goto err_name;
  }
  {
    // The descriptor is reserved before the file is made, so that nothing can fail once the file
    // exists. fd_install comes last, because from then on other threads can use the file.
    int fd = get_unused_fd_flags((flags & MFD_CLOEXEC) ? O_CLOEXEC : 0);
    if (fd < 0) {
      error = fd;
      goto err_name;
    }
    // The file starts empty and with SHMEM_NORESERVE, so commitment is charged page by page as it
    // is filled.
    file *f = shmem_file_setup(name, 0, SHMEM_NORESERVE);
    if (IS_ERR(f)) {
      error = PTR_ERR(f);
      put_unused_fd((unsigned)fd);
      goto err_name;
    }
    f->f_mode |= FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
    f->f_flags |= O_RDWR | O_LARGEFILE;
    if (flags & MFD_ALLOW_SEALING) SHMEM_I(file_inode(f))->seals &= ~F_SEAL_SEAL;
    fd_install((unsigned)fd, f);
    kfree(name);
    return fd;
  }
err_name:
  kfree(name);
  return error;
}
