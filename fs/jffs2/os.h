// What the VFS side of the flash journalling file system shares between
// its files: the operation tables and the inode helpers behind them.
#pragma once
#include <veska/fs.h>

#include "nodelist.h"

struct inode_attr_change;

extern const inode_operations jffs2_dir_inode_operations;
extern const file_operations jffs2_dir_operations;
extern const inode_operations jffs2_file_inode_operations;
extern const file_operations jffs2_file_operations;
extern const address_space_operations jffs2_file_address_operations;
extern const inode_operations jffs2_symlink_inode_operations;

// The inode of a number, read from its nodes if not cached; an error pointer.
inode *jffs2_iget(super_block *sb, unsigned long ino);
// A fresh inode for create, mkdir, symlink and mknod, with its header filled.
inode *jffs2_new_inode(inode *dir_i, umode_t mode, jffs2_raw_inode *ri);
[[nodiscard]] int jffs2_do_setattr(inode *ino, inode_attr_change *iattr);
[[nodiscard]] int jffs2_setattr(dentry *d, inode_attr_change *iattr);
void jffs2_evict_inode(inode *ino);
void jffs2_dirty_inode(inode *ino, int flags);
[[nodiscard]] int jffs2_fsync(file *f, loff_t start, loff_t end, int datasync);
u32 jffs2_now();
inline timespec jffs2_ts(u32 sec) { return {(s32)sec, 0}; }

// The file-system type "jffs2" and its record, for the start-up.
extern file_system_type jffs2_fs_type;
