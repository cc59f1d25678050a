// The debugfs entry points that the clock and GPIO views call. debugfs is
// not part of this image yet: until it is these stay weak, and the views
// create nothing while debugfs_create_dir is absent.
#pragma once
#include <veska/compiler.h>
#include <veska/types.h>

struct dentry;
struct file_operations;

__weak dentry *debugfs_create_dir(const char *name, dentry *parent);
__weak dentry *debugfs_create_file(const char *name, u16 mode, dentry *parent, void *data,
                                   const file_operations *fops);
__weak dentry *debugfs_create_u32(const char *name, u16 mode, dentry *parent, u32 *value);
__weak dentry *debugfs_create_x32(const char *name, u16 mode, dentry *parent, u32 *value);
__weak dentry *debugfs_create_ulong(const char *name, u16 mode, dentry *parent, unsigned long *value);
__weak void debugfs_remove_recursive(dentry *d);

static inline bool debugfs_available() {
  return debugfs_create_dir && debugfs_create_file && debugfs_create_u32 && debugfs_create_x32 &&
         debugfs_create_ulong && debugfs_remove_recursive;
}
