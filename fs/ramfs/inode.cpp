// ramfs. Directories are the library's in-memory ones; every name is
// pinned by one dentry reference from creation to removal, so inodes are
// dropped at their last reference (generic_delete_inode) without losing
// anything. File contents and link bodies are page-cache pages (file.cpp).
#include <veska/dcache.h>
#include <veska/err.h>
#include <veska/init.h>
#include <veska/libfs.h>
#include <veska/mount.h>
#include <veska/namei.h>
#include <veska/pagemap.h>
#include <veska/parser.h>
#include <veska/ramfs.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <mips/page.h>

namespace {

// Builds ramfs inodes, links them to dentries and registers two file system types on top of them.
// ramfs_inode_get makes each inode and picks its operation tables by file type; mknod, mkdir,
// create and symlink call it and then instantiate the dentry through ramfs_instantiate_pinned.
// Both mount paths fill the super block with ramfs_sb_fill, which parses the options before it
// makes the root directory, since the root's mode comes from them. Registration of ramfs can be
// reached from the initcall and from rootfs_register, so a one-shot flag guards it.
void ramfs_evict_inode(inode *ino) {
  truncate_inode_pages_final(&ino->i_data);
  // Must follow the truncation: clear_inode expects a mapping that holds no pages.
  clear_inode(ino);
}

constinit const super_operations ramfs_super_ops = {
    .drop_inode = generic_delete_inode,
    .evict_inode = ramfs_evict_inode,
    .statfs = simple_statfs,
    .show_options = generic_show_options,
};

constinit const inode_operations ramfs_dir_inode_ops = {
    .lookup = simple_lookup,
    .create = ramfs_create,
    .link = simple_link,
    .unlink = simple_unlink,
    .symlink = ramfs_symlink,
    .mkdir = ramfs_mkdir,
    .rmdir = simple_rmdir,
    .mknod = ramfs_mknod,
    .rename = simple_rename,
};

constinit const inode_operations ramfs_file_inode_ops = {.setattr = simple_setattr, .getattr = simple_getattr};

// A link's body is page 0 of its own page cache, like a file's data.
constinit const inode_operations ramfs_symlink_inode_ops = {
    .follow_link = page_follow_link_light,
    .readlink = generic_readlink,
    .put_link = page_put_link,
};

void ramfs_dir_touch(inode *dir) { dir->i_mtime = dir->i_ctime = current_fs_time(dir->i_sb); }

}  // namespace

// Returns a new inode with no name yet, or null when allocation fails. dir is null for the root,
// which has no parent to inherit from; dev matters only for the special types of the default case.
inode *ramfs_inode_get(super_block *sb, const inode *dir, umode_t mode, dev_t dev) {
  inode *ino = new_inode(sb);
  if (!ino) return nullptr;
  ino->i_ino = get_next_ino();
  // Sets i_mode, which the switch below reads, so it has to come first.
  inode_init_owner(ino, dir, mode);
  ino->i_mapping->a_ops = &ramfs_aops;
  mapping_set_gfp_mask(ino->i_mapping, GFP_HIGHUSER_MOVABLE);
  mapping_set_unevictable(ino->i_mapping);
  ino->i_atime = ino->i_mtime = ino->i_ctime = current_fs_time(sb);
  switch (ino->i_mode & S_IFMT) {
  case S_IFREG:
    ino->i_op = &ramfs_file_inode_ops;
    ino->i_fop = &ramfs_file_ops;
    break;
  case S_IFDIR:
    ino->i_op = &ramfs_dir_inode_ops;
    ino->i_fop = &simple_dir_operations;
    // A new inode starts with one link, so an empty directory ends up with two.
    inc_nlink(ino);  // "." as well as the name
    break;
  case S_IFLNK:
    ino->i_op = &ramfs_symlink_inode_ops;
    break;
  default:
    init_special_inode(ino, ino->i_mode, dev);
    break;
  }
  return ino;
}

namespace {

void ramfs_instantiate_pinned(inode *dir, dentry *d, inode *ino) {
  d_instantiate(d, ino);
  dget(d);  // the pin, dropped by simple_unlink
  ramfs_dir_touch(dir);
}

}  // namespace

int ramfs_mknod(inode *dir, dentry *d, umode_t mode, dev_t dev) {
  inode *ino = ramfs_inode_get(dir->i_sb, dir, mode, dev);
  // Failure to allocate is reported as a full file system, not as -ENOMEM.
  if (!ino) return -ENOSPC;
  ramfs_instantiate_pinned(dir, d, ino);
  return 0;
}

int ramfs_mkdir(inode *dir, dentry *d, umode_t mode) {
  int ret = ramfs_mknod(dir, d, mode | S_IFDIR, 0);
  // The child's \"..\" is a link to the parent. It is counted only on success, so a failed mkdir
  // leaves dir's count unchanged.
  if (!ret) inc_nlink(dir);
  return ret;
}

int ramfs_create(inode *dir, dentry *d, umode_t mode, bool) { return ramfs_mknod(dir, d, mode | S_IFREG, 0); }

int ramfs_symlink(inode *dir, dentry *d, const char *symname) {
  inode *ino = ramfs_inode_get(dir->i_sb, dir, S_IFLNK | S_IRWXUGO, 0);
  if (!ino) return -ENOSPC;
  // The length includes the terminating NUL: a target of \"abc\" stores 4 bytes.
  int err = page_symlink(ino, symname, (int)strlen(symname) + 1);
  if (err) {
    // No dentry refers to the inode yet, so this drops its only reference and eviction frees any
    // page already made. Instantiating only after the body is written also means that no name
    // leads to a link without one.
    iput(ino);
    return err;
  }
  ramfs_instantiate_pinned(dir, d, ino);
  return 0;
}

namespace {

enum { Opt_mode, Opt_err };
constinit const match_pattern ramfs_tokens[] = {{Opt_mode, "mode=%o"}, {Opt_err, nullptr}};

// Cuts data up in place, so the caller passes a private copy. A null data ends the loop at once
// and leaves the default mode 0755. When mode is given more than once, the last one wins.
int ramfs_parse_options(char *data, ramfs_sb_info *opts) {
  opts->root_mode = 0755;
  char *p;
  while ((p = strsep(&data, ",")) != nullptr) {
    // Empty pieces come from doubled or trailing commas, as in \"mode=700,,\".
    if (!*p) continue;
    match_substring args[MAX_OPT_ARGS];
    int token = match_token(p, ramfs_tokens, args);
    if (token == Opt_mode) {
      int option;
      if (match_octal(&args[0], &option)) return -EINVAL;
      // The mask keeps permission, set-id and sticky bits only, so an option cannot disturb the
      // S_IFDIR that is or'ed in for the root: mode=100755 gives 0755.
      opts->root_mode = (umode_t)(option & 07777);
    }
    // Everything else is ignored without a message.
  }
  return 0;
}

}  // namespace

int ramfs_sb_fill(super_block *sb, void *data, int) {
  if (data) save_mount_options(sb, (const char *)data);
  ramfs_sb_info *fsi = (ramfs_sb_info *)kzalloc(sizeof(*fsi), GFP_KERNEL);
  // Stored before the null check and before any later failure, so that ramfs_sb_kill finds either
  // the allocation or null, and kfree accepts both.
  sb->s_fs_info = fsi;
  if (!fsi) return -ENOMEM;
  char *copy = nullptr;
  if (data) {
    copy = kstrdup((const char *)data, GFP_KERNEL);
    if (!copy) return -ENOMEM;
  }
  int err = ramfs_parse_options(copy, fsi);
  kfree(copy);
  if (err) return err;
  sb->s_maxbytes = 0x7ffffffffffLL;
  sb->s_blocksize = PAGE_SIZE;
  sb->s_blocksize_bits = PAGE_SHIFT;
  sb->s_magic = RAMFS_MAGIC;
  sb->s_op = &ramfs_super_ops;
  sb->s_time_gran = 1;
  inode *ino = ramfs_inode_get(sb, nullptr, S_IFDIR | fsi->root_mode, 0);
  // d_make_root accepts a null inode and returns null for it, so the one test below covers both
  // allocations. It also consumes the inode reference on failure, hence no iput here.
  sb->s_root = d_make_root(ino);
  if (!sb->s_root) return -ENOMEM;
  return 0;
}

dentry *ramfs_mount_op(file_system_type *type, int flags, const char *, void *data) {
  return mount_nodev(type, flags, data, ramfs_sb_fill);
}

void ramfs_sb_kill(super_block *sb) {
  kfree(sb->s_fs_info);
  kill_litter_super(sb);
}

file_system_type ramfs_fs_type = {
    .name = "ramfs",
    .fs_flags = FS_USERNS_MOUNT,
    .mount = ramfs_mount_op,
    .kill_sb = ramfs_sb_kill,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {nullptr},
};

// The atomic or returns the old value: the first caller sees 0 and registers, later ones see 1 and
// return 0. Without this the second registration would fail because the name is taken.
int ramfs_register_once() {
  static unsigned long once;
  if (__atomic_fetch_or(&once, 1ul, __ATOMIC_ACQ_REL) & 1) return 0;
  return register_filesystem(&ramfs_fs_type);
}

namespace {

int __init ramfs_initcall() { return ramfs_register_once(); }

}  // namespace
fs_initcall(ramfs_initcall);

// ---------------------------------------------------------------------------
// The initial root: an anonymous ramfs instance, mounted once.

namespace {

dentry *rootfs_mount(file_system_type *type, int flags, const char *, void *data) {
  static unsigned long once;
  if (__atomic_fetch_or(&once, 1ul, __ATOMIC_ACQ_REL) & 1) return (dentry *)ERR_PTR(-ENODEV);
  // With no test function sget never matches an existing super block, so a new one comes back,
  // locked. The error path needs deactivate_locked_super for that reason, which both unlocks and
  // drops it.
  super_block *s = sget(type, nullptr, set_anon_super, flags, nullptr);
  if (IS_ERR(s)) return (dentry *)s;
  int err = ramfs_sb_fill(s, data, (flags & MS_SILENT) ? 1 : 0);
  if (err) {
    deactivate_locked_super(s);
    return (dentry *)ERR_PTR(err);
  }
  s->s_flags |= SBF_ACTIVE;
  // The caller gets a reference of its own; the one in s_root stays with the super block.
  return dget(s->s_root);
}

file_system_type rootfs_fs_type = {
    .name = "rootfs",
    .fs_flags = 0,
    .mount = rootfs_mount,
    .kill_sb = kill_litter_super,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {nullptr},
};

}  // namespace

int rootfs_register() {
  int err = register_filesystem(&rootfs_fs_type);
  if (err) return err;
  err = ramfs_register_once();
  // Undoes the first step, so that a failure leaves neither registration made here behind.
  if (err) (void)unregister_filesystem(&rootfs_fs_type);
  return err;
}
