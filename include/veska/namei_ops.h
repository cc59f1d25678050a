// Creating, linking, removing and renaming directory entries: the common
// layer between the system calls (and kernel callers such as the initial
// file-system unpacker) and each file system's inode operations.
#pragma once
#include <veska/dcache.h>
#include <veska/fs.h>

#define RENAME_NOREPLACE 0x1
#define RENAME_EXCHANGE 0x2
#define RENAME_WHITEOUT 0x4

extern int sysctl_protected_hardlinks;

[[nodiscard]] int vfs_create(inode *dir, dentry *d, umode_t mode, bool want_excl);
[[nodiscard]] int vfs_mkdir(inode *dir, dentry *d, umode_t mode);
[[nodiscard]] int vfs_mknod(inode *dir, dentry *d, umode_t mode, dev_t dev);
[[nodiscard]] int vfs_symlink(inode *dir, dentry *d, const char *oldname);
[[nodiscard]] int vfs_whiteout(inode *dir, dentry *d);
[[nodiscard]] int vfs_link(dentry *old, inode *dir, dentry *new_dentry, inode **delegated);
[[nodiscard]] int vfs_unlink(inode *dir, dentry *d, inode **delegated);
[[nodiscard]] int vfs_rmdir(inode *dir, dentry *d);
[[nodiscard]] int vfs_rename(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry,
                             inode **delegated, unsigned flags);
dentry *lock_rename(dentry *p1, dentry *p2);
void unlock_rename(dentry *p1, dentry *p2);
void dentry_unhash(dentry *d);

extern "C" {
long sys_mknod(u32 filename, int mode, unsigned dev);
long sys_mknodat(int dfd, u32 filename, int mode, unsigned dev);
long sys_mkdir(u32 pathname, int mode);
long sys_mkdirat(int dfd, u32 pathname, int mode);
long sys_rmdir(u32 pathname);
long sys_unlink(u32 pathname);
long sys_unlinkat(int dfd, u32 pathname, int flag);
long sys_symlink(u32 oldname, u32 newname);
long sys_symlinkat(u32 oldname, int newdfd, u32 newname);
long sys_link(u32 oldname, u32 newname);
long sys_linkat(int olddfd, u32 oldname, int newdfd, u32 newname, int flags);
long sys_rename(u32 oldname, u32 newname);
long sys_renameat(int olddfd, u32 oldname, int newdfd, u32 newname);
long sys_renameat2(int olddfd, u32 oldname, int newdfd, u32 newname, unsigned flags);
}
