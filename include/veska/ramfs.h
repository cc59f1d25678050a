// ramfs: every file, directory, link and node lives only in memory, with
// no backing store and no size limit. Each mount is a new, empty instance.
#pragma once
#include <veska/fs.h>

#define RAMFS_MAGIC 0x858458f6

// The private data of each ramfs super block: the one mount option.
struct ramfs_sb_info {
  umode_t root_mode;  // "mode=%o", default 0755
};

[[nodiscard]] inode *ramfs_inode_get(super_block *sb, const inode *dir, umode_t mode, dev_t dev);
int ramfs_mknod(inode *dir, dentry *d, umode_t mode, dev_t dev);
int ramfs_create(inode *dir, dentry *d, umode_t mode, bool excl);
int ramfs_mkdir(inode *dir, dentry *d, umode_t mode);
int ramfs_symlink(inode *dir, dentry *d, const char *symname);
[[nodiscard]] int ramfs_sb_fill(super_block *sb, void *data, int silent);
dentry *ramfs_mount_op(file_system_type *type, int flags, const char *dev_name, void *data);
void ramfs_sb_kill(super_block *sb);
[[nodiscard]] int ramfs_register_once();

extern file_system_type ramfs_fs_type;
extern const file_operations ramfs_file_ops;
extern const address_space_operations ramfs_aops;
