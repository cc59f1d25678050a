// Open files without a file-system object of their own, all on one shared
// inode of an internal file system.
#pragma once
#include <veska/fs.h>

[[nodiscard]] file *anon_inode_getfile(const char *name, const file_operations *fops, void *priv, int flags);
[[nodiscard]] int anon_inode_getfd(const char *name, const file_operations *fops, void *priv, int flags);
