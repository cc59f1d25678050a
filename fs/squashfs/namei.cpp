// Name lookup: the directory index narrows the search to one group, then
// the sorted entries are scanned until the name is found or passed.
#include <veska/dcache.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/string.h>

#include "squashfs.h"

namespace {

// Listing position of the last index entry whose first name is not greater
// than `name`; sets *next_block/*next_offset to where its group lies.
int get_dir_index_using_name(super_block *sb, u64 *next_block, int *next_offset, u64 index_start, int index_offset,
                             int i_count, const char *name, int len) {
  // Entries are read in order until one names something greater than `name`; the last one accepted
  // decides where the scan starts. With first names d, m and t, a search for p starts at the group
  // of m.
  squashfs_sb_info *msblk = squashfs_sb(sb);
  int i, length = 0, err;
  unsigned int size;
  char str[SQUASHFS_NAME_LEN + 1];
  squashfs_dir_index *index = (squashfs_dir_index *)kmalloc(sizeof(*index) + SQUASHFS_NAME_LEN + 1, GFP_KERNEL);
  if (!index) {
    SQUASHFS_ERROR("Failed to allocate squashfs_dir_index\n");
    // Without the buffer the position stays untouched and the caller scans the whole listing.
    goto out;
  }
  {
    char *iname = (char *)(index + 1);
    // The caller has already refused names longer than SQUASHFS_NAME_LEN, so name and terminator
    // fit in str.
    memcpy(str, name, (size_t)len);
    str[len] = '\0';
    for (i = 0; i < i_count; i++) {
      err = squashfs_read_meta(sb, index, &index_start, &index_offset, sizeof(*index));
      // A failed read only ends the narrowing: the last accepted entry still gives a valid
      // starting point.
      if (err < 0) break;
      size = le32_to_cpu(index->size) + 1;
      if (size > SQUASHFS_NAME_LEN) break;
      err = squashfs_read_meta(sb, iname, &index_start, &index_offset, (int)size);
      if (err < 0) break;
      iname[size] = '\0';
      if (strcmp(iname, str) > 0) break;
      // The distance in uncompressed bytes from the start of the listing. Added to the directory's
      // own offset, modulo the metadata block size, it gives the offset inside the block: 5000 +
      // 10000 gives 6808 with 8192-byte blocks.
      length = (int)le32_to_cpu(index->index);
      *next_block = le32_to_cpu(index->start_block) + msblk->directory_table;
    }
    *next_offset = (length + *next_offset) % (int)SQUASHFS_METADATA_SIZE;
    kfree(index);
  }
out:
  // A directory's recorded size is 3 more than its listing bytes, so counting starts at 3; an
  // empty directory of size 3 ends the caller's loop at once.
  return length + 3;
}

dentry *squashfs_lookup(inode *dir, dentry *d, unsigned int) {
  const unsigned char *name = d->d_name.name;
  const int len = (int)d->d_name.len;
  inode *ino = nullptr;
  super_block *sb = dir->i_sb;
  squashfs_sb_info *msblk = squashfs_sb(sb);
  squashfs_inode_info *ext = squashfs_i(dir);
  squashfs_dir_header dirh;
  u64 block = ext->start + msblk->directory_table;
  int offset = ext->offset, err, length;
  unsigned int dir_count, size;
  squashfs_dir_entry *dire = (squashfs_dir_entry *)kmalloc(sizeof(*dire) + SQUASHFS_NAME_LEN + 1, GFP_KERNEL);
  if (!dire) {
    SQUASHFS_ERROR("Failed to allocate squashfs_dir_entry\n");
    return (dentry *)ERR_PTR(-ENOMEM);
  }
  char *dname = (char *)(dire + 1);
  if (len > (int)SQUASHFS_NAME_LEN) {
    err = -ENAMETOOLONG;
    goto failed;
  }
  length = get_dir_index_using_name(sb, &block, &offset, ext->dir_idx_start, ext->dir_idx_offset, ext->dir_idx_cnt,
                                    (const char *)name, len);
  while (length < i_size_read(dir)) {
    err = squashfs_read_meta(sb, &dirh, &block, &offset, sizeof(dirh));
    if (err < 0) goto read_failure;
    length += (int)sizeof(dirh);
    // Counts and name sizes are stored less one, so a stored 0 means one entry.
    dir_count = le32_to_cpu(dirh.count) + 1;
    if (dir_count > SQUASHFS_DIR_COUNT) goto data_error;
    while (dir_count--) {
      err = squashfs_read_meta(sb, dire, &block, &offset, sizeof(*dire));
      if (err < 0) goto read_failure;
      size = le16_to_cpu(dire->size) + 1;
      if (size > SQUASHFS_NAME_LEN) goto data_error;
      err = squashfs_read_meta(sb, dname, &block, &offset, (int)size);
      if (err < 0) goto read_failure;
      length += (int)(sizeof(*dire) + size);
      // Entries are sorted: once past the name, it is not here.
      if ((int)name[0] < (int)(signed char)dname[0]) goto exit_lookup;
      // dname has no terminator, so the lengths must agree before the bytes are compared.
      if ((int)size == len && !memcmp(name, dname, (size_t)len)) {
        const unsigned int blk = le32_to_cpu(dirh.start_block);
        const unsigned int off = le16_to_cpu(dire->offset);
        // The entry holds a signed 16-bit difference from the header's number: 500 with a stored
        // 0xFFFE gives 498.
        const unsigned int ino_number =
            le32_to_cpu(dirh.inode_number) + (unsigned int)(short)le16_to_cpu(dire->inode_number);
        const u64 ino_ref = squashfs_mkinode(blk, off);
        ino = squashfs_iget(sb, ino_ref, ino_number);
        goto exit_lookup;
      }
    }
  }
exit_lookup:
  kfree(dire);
  // Here ino is null when the name was not found, which makes a negative dentry; an error pointer
  // from squashfs_iget is returned to the caller through the same call.
  return d_splice_alias(ino, d);

data_error:
  err = -EIO;
read_failure:
  SQUASHFS_ERROR("Unable to read directory block [%llx:%x]\n", (unsigned long long)(ext->start + msblk->directory_table),
                 ext->offset);
failed:
  kfree(dire);
  return (dentry *)ERR_PTR(err);
}

}  // namespace

constinit const inode_operations squashfs_dir_inode_ops = {
    .lookup = squashfs_lookup,
};
