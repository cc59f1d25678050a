// /sys (and /proc) for the self-tests: the file system type mounted there
// once, the directory made when the root has none.
#pragma once
#include <veska/dcache.h>
#include <veska/err.h>
#include <veska/fs.h>
#include <veska/mount.h>
#include <veska/namei.h>
#include <veska/namei_ops.h>
#include <veska/sysfs.h>

// Compares the superblock magic found at the directory with the expected one, so a repeat call
// returns 0 before mounting anything; otherwise it returns 0 or a negative error.
inline int pseudo_fs_mount_once(const char *dir, const char *type_name, unsigned long magic) {
  path p;
  int err = kern_path(dir, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &p);
  if (!err) {
    bool mounted = p.dentry->d_sb->s_magic == magic;
    // The magic is read before this put, while the path reference still holds the dentry.
    path_put(&p);
    if (mounted) return 0;
  } else {
    path parent;
    dentry *d = kern_path_create(AT_FDCWD, dir, &parent, LOOKUP_DIRECTORY);
    if (IS_ERR(d)) return (int)PTR_ERR(d);
    err = vfs_mkdir(d_inode(parent.dentry), d, 0755);
    done_path_create(&parent, d);
    if (err) return err;
  }
  file_system_type *type = get_fs_type(type_name);
  if (!type) return -ENODEV;
  mnt *m = vfs_kern_mount(type, 0, type_name, nullptr);
  // Dropped before the mount result is checked, so success and failure both release the type.
  fs_type_put(type);
  if (IS_ERR(m)) return (int)PTR_ERR(m);
  // Looked up afresh: the first lookup's path was already put, or the directory did not exist yet.
  err = kern_path(dir, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &p);
  if (!err) {
    err = mount_add(m, &p, 0);
    path_put(&p);
  }
  if (err) mntput(m);
  return err;
}

inline int sysfs_mount_once() { return pseudo_fs_mount_once("/sys", "sysfs", SYSFS_MAGIC); }
inline int procfs_mount_once() { return pseudo_fs_mount_once("/proc", "proc", 0x9fa0); }
