// What the kernfs files share among themselves.
#pragma once
#include <veska/dcache.h>
#include <veska/kernfs.h>

extern const file_operations kernfs_file_fops;
extern const inode_operations kernfs_link_iops;
inode *kernfs_inode_get(super_block *sb, kernfs_node *kn);
// The directory node a dentry names; the root dentry's is the tree's root.
static inline kernfs_node *kernfs_dentry_node(dentry *d) { return (kernfs_node *)d->d_fsdata; }
int kernfs_inode_permission(inode *ino, int mask);
int kernfs_inode_getattr(mnt *m, dentry *d, inode_stat *stat);
int kernfs_inode_setattr(dentry *d, inode_attr_change *ia);
kernfs_node_attrs *kernfs_node_attrs_get(kernfs_node *kn);
int kernfs_iop_setxattr(dentry *d, const char *name, const void *value, size_t size, int flags);
ssize_t kernfs_iop_getxattr(dentry *d, const char *name, void *value, size_t size);
ssize_t kernfs_iop_listxattr(dentry *d, char *list, size_t size);
int kernfs_iop_removexattr(dentry *d, const char *name);
