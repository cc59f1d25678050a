// File handles: an inode number is turned into its inode reference through
// the lookup table, so handles survive the inode leaving the cache. Only
// images with a lookup table offer them.
#include <veska/dcache.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/exportfs.h>

#include "squashfs.h"

namespace {

dentry *squashfs_export_iget(super_block *sb, unsigned int ino_num) {
  const long long ino = squashfs_inode_lookup(sb, ino_num);
  if (ino < 0) return (dentry *)ERR_PTR(-ENOENT);
  return d_obtain_alias(squashfs_iget(sb, (u64)ino, ino_num));
}

// Type 1: inode number and generation (2 words); type 2 adds the parent's
// (4 words).
dentry *squashfs_fh_to_dentry(super_block *sb, const u32 *fh, int fh_len, int fh_type) {
  if ((fh_type != 1 && fh_type != 2) || fh_len < 2) return nullptr;
  return squashfs_export_iget(sb, fh[0]);
}

dentry *squashfs_fh_to_parent(super_block *sb, const u32 *fh, int fh_len, int fh_type) {
  if (fh_type != 2 || fh_len < 4) return nullptr;
  return squashfs_export_iget(sb, fh[2]);
}

dentry *squashfs_get_parent(dentry *child) {
  inode *ino = child->d_inode;
  const unsigned int parent_ino = (unsigned int)squashfs_i(ino)->parent;
  return squashfs_export_iget(ino->i_sb, parent_ino);
}

}  // namespace

constinit const export_operations squashfs_export_ops = {
    .fh_to_dentry = squashfs_fh_to_dentry,
    .fh_to_parent = squashfs_fh_to_parent,
    .get_parent = squashfs_get_parent,
};
