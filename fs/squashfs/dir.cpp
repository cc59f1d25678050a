// Directory listings: ".", "..", then the groups of entries of the
// directory table, resuming through the directory index when the reader's
// position lies past the start.
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/libfs.h>
#include <veska/read_write.h>
#include <veska/printk.h>
#include <veska/readdir.h>
#include <veska/slab.h>

#include "squashfs.h"

namespace {

// Indexed by the type stored in a directory entry, so the order of the rows matters; row 1 also
// serves "." and "..".
constexpr unsigned char squashfs_filetype_table[] = {DT_UNKNOWN, DT_DIR, DT_REG, DT_LNK,
                                                     DT_BLK,     DT_CHR, DT_FIFO, DT_SOCK};

// Finds the last index entry at or before listing position f_pos (which
// counts the three bytes of "." and ".."); returns the listing position
// reached, with *next_block and *next_offset where it lies.
int get_dir_index_using_offset(super_block *sb, u64 *next_block, int *next_offset, u64 index_start,
                               int index_offset, int i_count, u64 f_pos) {
  squashfs_sb_info *msblk = squashfs_sb(sb);
  int err, i, index, length = 0;
  unsigned int size;
  squashfs_dir_index dir_index;
  // The caller emits the dots first, so f_pos is at least 3 here; a smaller value would wrap,
  // being unsigned.
  f_pos -= 3;
  if (f_pos == 0) goto finish;
  for (i = 0; i < i_count; i++) {
    err = squashfs_read_meta(sb, &dir_index, &index_start, &index_offset, sizeof(dir_index));
    if (err < 0) break;
    index = (int)le32_to_cpu(dir_index.index);
    // Stopping at the first entry past the target leaves length and *next_block at the previous
    // one, or at the directory's start if none qualified.
    if ((u64)index > f_pos) break;
    size = le32_to_cpu(dir_index.size) + 1;
    if (size > SQUASHFS_NAME_LEN) break;
    // A null buffer skips the name, moving the cursor on to the next index entry.
    err = squashfs_read_meta(sb, nullptr, &index_start, &index_offset, (int)size);
    if (err < 0) break;
    // Length counts uncompressed listing bytes, so the start offset plus length, modulo the
    // metadata block size, gives the place inside *next_block: with 8192-byte blocks, offset 8000
    // and index 300 give 108.
    length = index;
    *next_block = le32_to_cpu(dir_index.start_block) + msblk->directory_table;
  }
  *next_offset = (length + *next_offset) % (int)SQUASHFS_METADATA_SIZE;
finish:
  return length + 3;
}

// Emits entries until the listing ends or dir_emit declines one. ctx->pos holds the end of the
// last entry delivered, which lets a later call resume there.
int squashfs_readdir(file *f, dir_iter_ctx *ctx) {
  inode *ino = file_inode(f);
  super_block *sb = ino->i_sb;
  squashfs_sb_info *msblk = squashfs_sb(sb);
  squashfs_inode_info *ext = squashfs_i(ino);
  u64 block = ext->start + msblk->directory_table;
  int offset = ext->offset, length, err;
  unsigned int inode_number, dir_count, size, type;
  squashfs_dir_header dirh;
  // One allocation holds the fixed entry, the longest name and its terminator.
  squashfs_dir_entry *dire = (squashfs_dir_entry *)kmalloc(sizeof(squashfs_dir_entry) + SQUASHFS_NAME_LEN + 1, GFP_KERNEL);
  if (!dire) {
    SQUASHFS_ERROR("Failed to allocate squashfs_dir_entry\n");
    return 0;
  }
  char *name = (char *)(dire + 1);

  // "." at 0 and ".." at 1 and 2: both advance the position by their
  // length, so the table's entries start at 3.
  while (ctx->pos < 3) {
    const char *dname;
    int i_ino;
    if (ctx->pos == 0) {
      dname = ".";
      size = 1;
      i_ino = (int)ino->i_ino;
    } else {
      dname = "..";
      size = 2;
      i_ino = ext->parent;
    }
    if (!dir_emit(ctx, dname, (int)size, (u64)i_ino, squashfs_filetype_table[1])) goto finish;
    ctx->pos += size;
  }

  length = get_dir_index_using_offset(sb, &block, &offset, ext->dir_idx_start, ext->dir_idx_offset,
                                      ext->dir_idx_cnt, (u64)ctx->pos);
  // length starts at 3 for the dots, and i_size is compared on that same scale.
  while (length < i_size_read(ino)) {
    // Each read advances block and offset together, so records may cross metadata blocks.
    err = squashfs_read_meta(sb, &dirh, &block, &offset, sizeof(dirh));
    if (err < 0) goto failed_read;
    length += (int)sizeof(dirh);
    dir_count = le32_to_cpu(dirh.count) + 1;
    if (dir_count > SQUASHFS_DIR_COUNT) goto failed_read;
    while (dir_count--) {
      err = squashfs_read_meta(sb, dire, &block, &offset, sizeof(*dire));
      if (err < 0) goto failed_read;
      size = le16_to_cpu(dire->size) + 1;
      // Sizes are stored less one; this bound keeps the name and its terminator inside the
      // allocation.
      if (size > SQUASHFS_NAME_LEN) goto failed_read;
      err = squashfs_read_meta(sb, name, &block, &offset, (int)size);
      if (err < 0) goto failed_read;
      length += (int)(sizeof(*dire) + size);
      // Entries vary in length, so those already delivered must still be read to be passed over.
      if (ctx->pos >= length) continue;
      name[size] = '\0';
      // The entry holds a signed 16-bit difference from the header's number: 100 with 0xFFFE gives
      // 98.
      inode_number = le32_to_cpu(dirh.inode_number) + (unsigned int)(short)le16_to_cpu(dire->inode_number);
      type = le16_to_cpu(dire->type);
      if (type >= sizeof(squashfs_filetype_table)) goto failed_read;
      // When the entry is declined, pos stays put and the next call offers it again.
      if (!dir_emit(ctx, name, (int)size, inode_number, squashfs_filetype_table[type])) goto finish;
      ctx->pos = length;
    }
  }
finish:
  kfree(dire);
  return 0;

failed_read:
  SQUASHFS_ERROR("Unable to read directory block [%llx:%x]\n", (unsigned long long)block, offset);
  kfree(dire);
  return 0;
}

}  // namespace

constinit const file_operations squashfs_dir_ops = {
    .llseek = default_llseek,
    .read = generic_read_dir,
    .iterate = squashfs_readdir,
};
