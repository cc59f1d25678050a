// File handles: how a file system turns an inode into a handle of 32-bit
// words that outlives the open file, and a handle back into a dentry.
#pragma once
#include <veska/types.h>

struct dentry;
struct inode;
struct super_block;

// Handle types: 1 is a 32-bit inode number and its generation; 255 means
// the buffer was too short (its length then says how many words it needs).
enum : int { FILEID_INO32_GEN = 1, FILEID_INVALID = 255 };

struct export_operations {
  // Fills `fh` (room for *max_len words) and sets *max_len to the words
  // used; returns the handle type.
  int (*encode_fh)(inode *ino, u32 *fh, int *max_len, inode *parent);
  // The dentry a handle names, none, or an error pointer.
  dentry *(*fh_to_dentry)(super_block *sb, const u32 *fh, int fh_len, int fh_type);
  // The parent directory a handle names, for handle types that carry it.
  dentry *(*fh_to_parent)(super_block *sb, const u32 *fh, int fh_len, int fh_type);
  dentry *(*get_parent)(dentry *child);
};
