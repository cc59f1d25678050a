// debugfs: the single super block, its mount options, and the creation and
// removal of entries. Each entry made here pins the internal mount once, so
// the tree outlives every user mount; removal that succeeds gives the pin
// back. Directory changes take the directory inode's mutex, as the VFS does.
#include <veska/dcache.h>
#include <veska/debugfs.h>
#include <veska/err.h>
#include <veska/init.h>
#include <veska/kobject.h>
#include <veska/libfs.h>
#include <veska/mount.h>
#include <veska/mutex.h>
#include <veska/namei.h>
#include <veska/namei_ops.h>
#include <veska/parser.h>
#include <veska/seq_file.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/sys.h>
#include <veska/sysfs.h>

extern const file_operations debugfs_default_file_ops;

namespace {

constexpr unsigned long DEBUGFS_MAGIC = 0x64626720;
constexpr umode_t DEBUGFS_DEFAULT_MODE = 0700;
constexpr unsigned S_AUTOMOUNT_FLAG = 0x800;

mnt *debugfs_mnt;
int debugfs_mnt_count;
bool debugfs_registered;

struct debugfs_mount_opts {
  u32 uid;
  u32 gid;
  umode_t mode;
};

enum { Opt_uid, Opt_gid, Opt_mode, Opt_err };
constinit const match_pattern debugfs_tokens[] = {
    {Opt_uid, "uid=%u"}, {Opt_gid, "gid=%u"}, {Opt_mode, "mode=%o"}, {Opt_err, nullptr}};

int debugfs_options_parse(char *data, debugfs_mount_opts *opts) {
  opts->mode = DEBUGFS_DEFAULT_MODE;
  char *p;
  while (data && (p = strsep(&data, ",")) != nullptr) {
    if (!*p) continue;
    match_substring args[MAX_OPT_ARGS];
    int option;
    switch (match_token(p, debugfs_tokens, args)) {
    case Opt_uid:
      if (match_int(&args[0], &option) || (u32)option == 0xffffffffu) return -EINVAL;
      opts->uid = (u32)option;
      break;
    case Opt_gid:
      if (match_int(&args[0], &option) || (u32)option == 0xffffffffu) return -EINVAL;
      opts->gid = (u32)option;
      break;
    case Opt_mode:
      if (match_octal(&args[0], &option)) return -EINVAL;
      opts->mode = (umode_t)(option & 07777);
      break;
    default:
      // Unknown options are for other tools; they are ignored.
      break;
    }
  }
  return 0;
}

void debugfs_options_apply(super_block *sb) {
  auto *opts = (debugfs_mount_opts *)sb->s_fs_info;
  inode *ino = d_inode(sb->s_root);
  ino->i_mode = (umode_t)((ino->i_mode & S_IFMT) | opts->mode);
  ino->i_uid = opts->uid;
  ino->i_gid = opts->gid;
}

int debugfs_sb_remount(super_block *sb, int *, char *data) {
  int err = debugfs_options_parse(data, (debugfs_mount_opts *)sb->s_fs_info);
  if (!err) debugfs_options_apply(sb);
  return err;
}

int debugfs_show_options(seq_file *m, dentry *root) {
  auto *opts = (debugfs_mount_opts *)root->d_sb->s_fs_info;
  if (opts->uid) seq_printf(m, ",uid=%u", opts->uid == 0xffffffffu ? (u32)overflowuid : opts->uid);
  if (opts->gid) seq_printf(m, ",gid=%u", opts->gid == 0xffffffffu ? (u32)overflowgid : opts->gid);
  if (opts->mode != DEBUGFS_DEFAULT_MODE) seq_printf(m, ",mode=%o", opts->mode);
  return 0;
}

void debugfs_inode_evict(inode *ino) {
  clear_inode(ino);
  if (S_ISLNK(ino->i_mode)) {
    kfree(ino->i_link);
    ino->i_link = nullptr;
  }
}

constinit const super_operations debugfs_super_ops = {
    .evict_inode = debugfs_inode_evict,
    .statfs = simple_statfs,
    .remount_fs = debugfs_sb_remount,
    .show_options = debugfs_show_options,
};

mnt *debugfs_automount_op(path *p) {
  auto f = (mnt * (*)(void *)) p->dentry->d_fsdata;
  return f(d_inode(p->dentry)->i_private);
}

constinit const dentry_operations debugfs_dentry_ops = {
    .d_delete = always_delete_dentry,
    .d_automount = debugfs_automount_op,
};

int debugfs_sb_fill(super_block *sb, void *data, int) {
  save_mount_options(sb, (const char *)data);
  auto *opts = (debugfs_mount_opts *)kzalloc(sizeof(debugfs_mount_opts), GFP_KERNEL);
  if (!opts) return -ENOMEM;
  sb->s_fs_info = opts;
  int err = debugfs_options_parse((char *)data, opts);
  static constinit const simple_tree_entry no_files[] = {{"", nullptr, 0}};
  if (!err) err = simple_fill_super(sb, DEBUGFS_MAGIC, no_files);
  if (err) {
    kfree(opts);
    sb->s_fs_info = nullptr;
    return err;
  }
  sb->s_op = &debugfs_super_ops;
  sb->s_d_op = &debugfs_dentry_ops;
  debugfs_options_apply(sb);
  return 0;
}

dentry *debugfs_mount_op(file_system_type *type, int flags, const char *, void *data) {
  return mount_single(type, flags, data, debugfs_sb_fill);
}

file_system_type debugfs_fs_type = {
    .name = "debugfs",
    .fs_flags = 0,
    .mount = debugfs_mount_op,
    .kill_sb = kill_litter_super,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {nullptr},
};

// Pins the mount, locks the parent and looks the name up: the new negative
// dentry, or an error with nothing held.
dentry *debugfs_creating_start(const char *name, dentry *parent) {
  if (IS_ERR(parent)) return parent;
  int err = simple_pin_fs(&debugfs_fs_type, &debugfs_mnt, &debugfs_mnt_count);
  if (err) return ERR_PTR(err);
  if (!parent) parent = debugfs_mnt->mnt_root;
  mutex_lock(&d_inode(parent)->i_mutex);
  dentry *d = lookup_one_len(name, parent, (int)strlen(name));
  if (!IS_ERR(d) && d_inode(d)) {
    dput(d);
    d = ERR_PTR(-EEXIST);
  }
  if (IS_ERR(d)) {
    mutex_unlock(&d_inode(parent)->i_mutex);
    simple_release_fs(&debugfs_mnt, &debugfs_mnt_count);
  }
  return d;
}

dentry *debugfs_creating_failed(dentry *d) {
  mutex_unlock(&d_inode(d->d_parent)->i_mutex);
  dput(d);
  simple_release_fs(&debugfs_mnt, &debugfs_mnt_count);
  return nullptr;
}

dentry *debugfs_creating_end(dentry *d) {
  mutex_unlock(&d_inode(d->d_parent)->i_mutex);
  return d;
}

inode *debugfs_inode_get(super_block *sb) {
  inode *ino = new_inode(sb);
  if (ino) {
    ino->i_ino = get_next_ino();
    ino->i_atime = ino->i_mtime = ino->i_ctime = current_fs_time(sb);
  }
  return ino;
}

}  // namespace

dentry *debugfs_create_file(const char *name, umode_t mode, dentry *parent, void *data,
                            const file_operations *fops) {
  if (!(mode & S_IFMT)) mode |= S_IFREG;
  BUG_ON(!S_ISREG(mode));
  dentry *d = debugfs_creating_start(name, parent);
  if (IS_ERR(d)) return nullptr;
  inode *ino = debugfs_inode_get(d->d_sb);
  if (!ino) return debugfs_creating_failed(d);
  ino->i_mode = mode;
  ino->i_private = data;
  ino->i_fop = fops ? fops : &debugfs_default_file_ops;
  d_instantiate(d, ino);
  return debugfs_creating_end(d);
}

dentry *debugfs_create_file_size(const char *name, umode_t mode, dentry *parent, void *data,
                                 const file_operations *fops, loff_t file_size) {
  dentry *d = debugfs_create_file(name, mode, parent, data, fops);
  if (d) d_inode(d)->i_size = file_size;
  return d;
}

dentry *debugfs_create_dir(const char *name, dentry *parent) {
  dentry *d = debugfs_creating_start(name, parent);
  if (IS_ERR(d)) return nullptr;
  inode *ino = debugfs_inode_get(d->d_sb);
  if (!ino) return debugfs_creating_failed(d);
  ino->i_mode = S_IFDIR | 0755;
  ino->i_op = &simple_dir_inode_operations;
  ino->i_fop = &simple_dir_operations;
  inc_nlink(ino);
  d_instantiate(d, ino);
  inc_nlink(d_inode(d->d_parent));
  return debugfs_creating_end(d);
}

dentry *debugfs_create_automount(const char *name, dentry *parent, mnt *(*f)(void *), void *data) {
  dentry *d = debugfs_creating_start(name, parent);
  if (IS_ERR(d)) return nullptr;
  inode *ino = debugfs_inode_get(d->d_sb);
  if (!ino) return debugfs_creating_failed(d);
  inode_make_empty_dir(ino);
  ino->i_mode = S_IFDIR | 0555;
  ino->i_flags |= S_AUTOMOUNT_FLAG;
  ino->i_private = data;
  d->d_fsdata = (void *)f;
  d->d_flags |= DCACHE_NEED_AUTOMOUNT;
  d_instantiate(d, ino);
  return debugfs_creating_end(d);
}

dentry *debugfs_create_symlink(const char *name, dentry *parent, const char *target) {
  char *link = kstrdup(target, GFP_KERNEL);
  if (!link) return nullptr;
  dentry *d = debugfs_creating_start(name, parent);
  if (IS_ERR(d)) {
    kfree(link);
    return nullptr;
  }
  inode *ino = debugfs_inode_get(d->d_sb);
  if (!ino) {
    kfree(link);
    return debugfs_creating_failed(d);
  }
  ino->i_mode = S_IFLNK | S_IRWXUGO;
  ino->i_op = &simple_symlink_inode_operations;
  ino->i_link = link;
  d_instantiate(d, ino);
  return debugfs_creating_end(d);
}

namespace {

bool debugfs_positive(dentry *d) { return d_inode(d) && !d_unhashed(d); }

int debugfs_entry_remove(dentry *d, dentry *parent) {
  if (!debugfs_positive(d)) return 0;
  dget(d);
  int ret;
  if (d_is_dir(d)) ret = simple_rmdir(d_inode(parent), d);
  else ret = simple_unlink(d_inode(parent), d);
  if (!ret) d_delete(d);
  dput(d);
  return ret;
}

}  // namespace

void debugfs_remove(dentry *d) {
  if (IS_ERR_OR_NULL(d)) return;
  dentry *parent = d->d_parent;
  if (!parent || !d_inode(parent)) return;
  int ret;
  {
    mutex_guard g(&d_inode(parent)->i_mutex);
    ret = debugfs_entry_remove(d, parent);
  }
  if (!ret) simple_release_fs(&debugfs_mnt, &debugfs_mnt_count);
}

void debugfs_remove_recursive(dentry *d) {
  if (IS_ERR_OR_NULL(d)) return;
  dentry *parent = d->d_parent;
  if (!parent || !d_inode(parent)) return;
  parent = d;
  mutex_lock(&d_inode(parent)->i_mutex);
  for (;;) {
    dentry *child = nullptr;
    bool descended = false;
    list_for_each_entry(child, &parent->d_subdirs, d_child) {
      if (!debugfs_positive(child)) continue;
      if (!list_empty(&child->d_subdirs)) {
        mutex_unlock(&d_inode(parent)->i_mutex);
        parent = child;
        mutex_lock(&d_inode(parent)->i_mutex);
        descended = true;
        break;
      }
      if (!debugfs_entry_remove(child, parent)) simple_release_fs(&debugfs_mnt, &debugfs_mnt_count);
      descended = true;  // the list changed: scan again from its head
      break;
    }
    if (descended) continue;
    mutex_unlock(&d_inode(parent)->i_mutex);
    dentry *up = parent->d_parent;
    mutex_lock(&d_inode(up)->i_mutex);
    if (parent != d) {
      parent = up;
      continue;
    }
    if (!debugfs_entry_remove(d, up)) simple_release_fs(&debugfs_mnt, &debugfs_mnt_count);
    mutex_unlock(&d_inode(up)->i_mutex);
    return;
  }
}

dentry *debugfs_rename(dentry *old_dir, dentry *old_dentry, dentry *new_dir, const char *new_name) {
  dentry *trap = lock_rename(new_dir, old_dir);
  dentry *d = nullptr;
  dentry *result = nullptr;
  if (d_inode(old_dir) && d_inode(new_dir) && d_inode(old_dentry) && old_dentry != trap &&
      !d_mountpoint(old_dentry)) {
    d = lookup_one_len(new_name, new_dir, (int)strlen(new_name));
    if (IS_ERR(d)) {
      d = nullptr;
    } else if (d != trap && !d_inode(d)) {
      if (!simple_rename(d_inode(old_dir), old_dentry, d_inode(new_dir), d)) {
        d_move(old_dentry, d);
        result = old_dentry;
      }
    }
  }
  unlock_rename(new_dir, old_dir);
  if (d) dput(d);
  return result;
}

bool debugfs_initialized() { return debugfs_registered; }

int __init debugfs_fs_init() {
  int err = sysfs_create_mount_point(kernel_kobj, "debug");
  if (err) return err;
  err = register_filesystem(&debugfs_fs_type);
  if (err) {
    sysfs_remove_mount_point(kernel_kobj, "debug");
    return err;
  }
  debugfs_registered = true;
  return 0;
}
core_initcall(debugfs_fs_init);
