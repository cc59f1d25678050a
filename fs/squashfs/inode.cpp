// Inodes: read by reference from the inode table into a VFS inode, the
// file-system fields in front of it.
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/kdev_t.h>
#include <veska/pagemap.h>
#include <veska/printk.h>
#include <veska/readdir.h>

#include "squashfs.h"

namespace {

// The header every inode starts with: owner, times, number and mode.
int squashfs_new_inode(super_block *sb, inode *ino, const squashfs_base_inode *sqsh_ino) {
  // Both ids are looked up before any field is set, so a bad id index leaves the owner, times and
  // mode of the VFS inode as they were. The record holds table indexes, not the ids themselves.
  unsigned int i_uid, i_gid;
  int err = squashfs_get_id(sb, le16_to_cpu(sqsh_ino->uid), &i_uid);
  if (err) return err;
  err = squashfs_get_id(sb, le16_to_cpu(sqsh_ino->guid), &i_gid);
  if (err) return err;
  ino->i_uid = i_uid;
  ino->i_gid = i_gid;
  ino->i_ino = le32_to_cpu(sqsh_ino->inode_number);
  // The record carries one timestamp in whole seconds, and it serves as all three times.
  ino->i_mtime.tv_sec = ino->i_atime.tv_sec = ino->i_ctime.tv_sec = le32_to_cpu(sqsh_ino->mtime);
  ino->i_mtime.tv_nsec = ino->i_atime.tv_nsec = ino->i_ctime.tv_nsec = 0;
  ino->i_mode = le16_to_cpu(sqsh_ino->mode);
  // Device, fifo and socket inodes keep this zero; the other types overwrite it from their own
  // record in squashfs_read_inode.
  ino->i_size = 0;
  return err;
}

// A file's tail lies in its fragment block at the offset the inode gives:
// the tail must end inside the block, whatever a damaged inode says.
bool squashfs_fragment_fits(const squashfs_sb_info *msblk, u32 frag, u32 offset, u64 size) {
  // Without a fragment there is no tail to place, so offset and size are not looked at.
  if (frag == SQUASHFS_INVALID_FRAG) return true;
  // The mask works because the block size is a power of two. With 131072-byte blocks, a size of
  // 300000 leaves a tail of 37856 bytes, so the largest offset accepted is 93216.
  const u64 tail = size & (msblk->block_size - 1);
  // The offset is compared first so that the unsigned subtraction cannot wrap.
  return offset <= msblk->block_size && tail <= msblk->block_size - offset;
}

// Device numbers: major in bits 8-19, minor in bits 0-7 and 20-31.
dev_t squashfs_decode_dev(u32 rdev) { return new_decode_dev(rdev); }

}  // namespace

// Returns the inode for a number, reading it from the image only when the cache does not hold it.
// Failures come back as error pointers, never null. Lookup and the file-handle code both pass the
// result on without checking it.
inode *squashfs_iget(super_block *sb, u64 ino_ref, unsigned int ino_number) {
  inode *ino = iget_locked(sb, ino_number);
  if (!ino) return (inode *)ERR_PTR(-ENOMEM);
  // An inode already in the cache is complete, so ino_ref is not used for it.
  if (!(ino->i_state & ISTATE_NEW)) return ino;
  const int err = squashfs_read_inode(ino, ino_ref);
  if (err) {
    // A new inode is still locked here, and others may be waiting on it; this marks it bad, wakes
    // them and drops the reference.
    iget_failed(ino);
    return (inode *)ERR_PTR(err);
  }
  // Must come after the fields are filled, since waiters use the inode as soon as it is unlocked.
  unlock_new_inode(ino);
  return ino;
}

// Fills a new inode from its on-disk record; returns 0 or a negative error and leaves disposing of
// the inode to squashfs_iget. Each type sets its own half of the union in squashfs_inode_info:
// files the fragment and block-list fields, directories the index and parent fields.
int squashfs_read_inode(inode *ino, u64 ino_ref) {
  super_block *sb = ino->i_sb;
  squashfs_sb_info *msblk = squashfs_sb(sb);
  // The reference holds a block position relative to the inode table and an offset inside the
  // uncompressed metadata block.
  u64 block = squashfs_inode_blk(ino_ref) + msblk->inode_table;
  int offset = (int)squashfs_inode_offset(ino_ref);
  int err, type;
  union {
    squashfs_base_inode base;
    squashfs_dev_inode dev;
    squashfs_ldev_inode ldev;
    squashfs_symlink_inode symlink;
    squashfs_reg_inode reg;
    squashfs_lreg_inode lreg;
    squashfs_dir_inode dir;
    squashfs_ldir_inode ldir;
    squashfs_ipc_inode ipc;
    squashfs_lipc_inode lipc;
  } id;
  squashfs_inode_info *ext = squashfs_i(ino);

  // The header first, for the owner and the type; then the whole body.
  err = squashfs_read_meta(sb, &id.base, &block, &offset, sizeof(id.base));
  if (err < 0) goto failed_read;
  err = squashfs_new_inode(sb, ino, &id.base);
  if (err) goto failed_read;

  // Reading the header moved the position forward. It is set back because each body record begins
  // with the header again; after the body read, block and offset point just past the record, where
  // block lists, directory indexes and symlink targets start.
  block = squashfs_inode_blk(ino_ref) + msblk->inode_table;
  offset = (int)squashfs_inode_offset(ino_ref);
  type = le16_to_cpu(id.base.inode_type);
  ext->xattr_count = 0;
  switch (type) {
  case SQUASHFS_REG_TYPE: {
    unsigned int frag_offset, frag;
    int frag_size = 0;
    // Stays invalid for a file without a fragment, which tells squashfs_readpage to take the last
    // partial block from the block list.
    u64 frag_blk = SQUASHFS_INVALID_BLK;
    squashfs_reg_inode *sqsh_ino = &id.reg;
    err = squashfs_read_meta(sb, sqsh_ino, &block, &offset, sizeof(*sqsh_ino));
    if (err < 0) goto failed_read;
    frag = le32_to_cpu(sqsh_ino->fragment);
    if (frag != SQUASHFS_INVALID_FRAG) {
      frag_offset = le32_to_cpu(sqsh_ino->offset);
      frag_size = squashfs_frag_lookup(sb, frag, &frag_blk);
      if (frag_size < 0) {
        err = frag_size;
        goto failed_read;
      }
    } else {
      frag_offset = 0;
    }
    set_nlink(ino, 1);
    ino->i_size = le32_to_cpu(sqsh_ino->file_size);
    if (!squashfs_fragment_fits(msblk, frag, frag_offset, (u64)ino->i_size)) {
      err = -EIO;
      goto failed_read;
    }
    ino->i_fop = &squashfs_file_ops;
    ino->i_mode |= S_IFREG;
    // Rounds up to 512-byte units: 512 bytes give 1 and 513 give 2. Zero is handled apart because
    // subtracting 1 would wrap.
    ino->i_blocks = ino->i_size ? (((u64)ino->i_size - 1) >> 9) + 1 : 0;
    ext->fragment_block = frag_blk;
    ext->fragment_size = frag_size;
    ext->fragment_offset = (int)frag_offset;
    ext->start = le32_to_cpu(sqsh_ino->start_block);
    // The length words of the data blocks follow the record; fill_meta_index starts its walk from
    // this position and from ext->start.
    ext->block_list_start = block;
    ext->offset = offset;
    ino->i_data.a_ops = &squashfs_aops;
    break;
  }
  case SQUASHFS_LREG_TYPE: {
    unsigned int frag_offset, frag;
    int frag_size = 0;
    u64 frag_blk = SQUASHFS_INVALID_BLK;
    squashfs_lreg_inode *sqsh_ino = &id.lreg;
    err = squashfs_read_meta(sb, sqsh_ino, &block, &offset, sizeof(*sqsh_ino));
    if (err < 0) goto failed_read;
    frag = le32_to_cpu(sqsh_ino->fragment);
    if (frag != SQUASHFS_INVALID_FRAG) {
      frag_offset = le32_to_cpu(sqsh_ino->offset);
      frag_size = squashfs_frag_lookup(sb, frag, &frag_blk);
      if (frag_size < 0) {
        err = frag_size;
        goto failed_read;
      }
    } else {
      frag_offset = 0;
    }
    set_nlink(ino, le32_to_cpu(sqsh_ino->nlink));
    ino->i_size = (loff_t)le64_to_cpu(sqsh_ino->file_size);
    // The size is 64 bits on disk, so one with the top bit set turns negative here and is refused.
    if (ino->i_size < 0 || !squashfs_fragment_fits(msblk, frag, frag_offset, (u64)ino->i_size)) {
      err = -EIO;
      goto failed_read;
    }
    ino->i_op = &empty_iops;
    ino->i_fop = &squashfs_file_ops;
    ino->i_mode |= S_IFREG;
    // Holes do not count as used space: a size of 10000 with 4096 sparse bytes gives 12 units.
    ino->i_blocks = ((u64)ino->i_size - le64_to_cpu(sqsh_ino->sparse) + 511) >> 9;
    ext->fragment_block = frag_blk;
    ext->fragment_size = frag_size;
    ext->fragment_offset = (int)frag_offset;
    ext->start = le64_to_cpu(sqsh_ino->start_block);
    ext->block_list_start = block;
    ext->offset = offset;
    ino->i_data.a_ops = &squashfs_aops;
    break;
  }
  case SQUASHFS_DIR_TYPE: {
    squashfs_dir_inode *sqsh_ino = &id.dir;
    err = squashfs_read_meta(sb, sqsh_ino, &block, &offset, sizeof(*sqsh_ino));
    if (err < 0) goto failed_read;
    set_nlink(ino, le32_to_cpu(sqsh_ino->nlink));
    ino->i_size = le16_to_cpu(sqsh_ino->file_size);
    ino->i_op = &squashfs_dir_inode_ops;
    ino->i_fop = &squashfs_dir_ops;
    ino->i_mode |= S_IFDIR;
    // Relative to the directory table, whose start squashfs_lookup adds.
    ext->start = le32_to_cpu(sqsh_ino->start_block);
    ext->offset = le16_to_cpu(sqsh_ino->offset);
    // With a count of zero the index search reads nothing, so dir_idx_start and dir_idx_offset can
    // stay unset and lookups scan from the start of the listing.
    ext->dir_idx_cnt = 0;
    ext->parent = (int)le32_to_cpu(sqsh_ino->parent_inode);
    break;
  }
  case SQUASHFS_LDIR_TYPE: {
    squashfs_ldir_inode *sqsh_ino = &id.ldir;
    err = squashfs_read_meta(sb, sqsh_ino, &block, &offset, sizeof(*sqsh_ino));
    if (err < 0) goto failed_read;
    set_nlink(ino, le32_to_cpu(sqsh_ino->nlink));
    ino->i_size = le32_to_cpu(sqsh_ino->file_size);
    ino->i_op = &squashfs_dir_inode_ops;
    ino->i_fop = &squashfs_dir_ops;
    ino->i_mode |= S_IFDIR;
    ext->start = le32_to_cpu(sqsh_ino->start_block);
    ext->offset = le16_to_cpu(sqsh_ino->offset);
    // The index entries follow the record directly, so this position must be taken after the body
    // read.
    ext->dir_idx_start = block;
    ext->dir_idx_offset = offset;
    ext->dir_idx_cnt = le16_to_cpu(sqsh_ino->i_count);
    ext->parent = (int)le32_to_cpu(sqsh_ino->parent_inode);
    break;
  }
  case SQUASHFS_SYMLINK_TYPE:
  case SQUASHFS_LSYMLINK_TYPE: {
    squashfs_symlink_inode *sqsh_ino = &id.symlink;
    err = squashfs_read_meta(sb, sqsh_ino, &block, &offset, sizeof(*sqsh_ino));
    if (err < 0) goto failed_read;
    set_nlink(ino, le32_to_cpu(sqsh_ino->nlink));
    ino->i_size = le32_to_cpu(sqsh_ino->symlink_size);
    // The target is read into one page-cache page: a longer one is damage.
    if (ino->i_size > (loff_t)PAGE_SIZE) {
      err = -EIO;
      goto failed_read;
    }
    ino->i_op = &squashfs_symlink_inode_ops;
    ino->i_data.a_ops = &squashfs_symlink_aops;
    ino->i_mode |= S_IFLNK;
    // The target text follows the record. Unlike a directory's start, this position already
    // includes the inode table's.
    ext->start = block;
    ext->offset = offset;
    if (type == SQUASHFS_LSYMLINK_TYPE) {
      le32 xattr;
      err = squashfs_read_meta(sb, nullptr, &block, &offset, (int)ino->i_size);
      if (err < 0) goto failed_read;
      err = squashfs_read_meta(sb, &xattr, &block, &offset, sizeof(xattr));
      if (err < 0) goto failed_read;
    }
    break;
  }
  case SQUASHFS_BLKDEV_TYPE:
  case SQUASHFS_CHRDEV_TYPE: {
    squashfs_dev_inode *sqsh_ino = &id.dev;
    err = squashfs_read_meta(sb, sqsh_ino, &block, &offset, sizeof(*sqsh_ino));
    if (err < 0) goto failed_read;
    // The file type comes from the record type and must be in i_mode before init_special_inode,
    // which picks the file operations by it.
    ino->i_mode |= type == SQUASHFS_CHRDEV_TYPE ? S_IFCHR : S_IFBLK;
    set_nlink(ino, le32_to_cpu(sqsh_ino->nlink));
    init_special_inode(ino, ino->i_mode, squashfs_decode_dev(le32_to_cpu(sqsh_ino->rdev)));
    break;
  }
  case SQUASHFS_LBLKDEV_TYPE:
  case SQUASHFS_LCHRDEV_TYPE: {
    squashfs_ldev_inode *sqsh_ino = &id.ldev;
    err = squashfs_read_meta(sb, sqsh_ino, &block, &offset, sizeof(*sqsh_ino));
    if (err < 0) goto failed_read;
    ino->i_mode |= type == SQUASHFS_LCHRDEV_TYPE ? S_IFCHR : S_IFBLK;
    set_nlink(ino, le32_to_cpu(sqsh_ino->nlink));
    init_special_inode(ino, ino->i_mode, squashfs_decode_dev(le32_to_cpu(sqsh_ino->rdev)));
    break;
  }
  case SQUASHFS_FIFO_TYPE:
  case SQUASHFS_SOCKET_TYPE: {
    squashfs_ipc_inode *sqsh_ino = &id.ipc;
    err = squashfs_read_meta(sb, sqsh_ino, &block, &offset, sizeof(*sqsh_ino));
    if (err < 0) goto failed_read;
    ino->i_mode |= type == SQUASHFS_FIFO_TYPE ? S_IFIFO : S_IFSOCK;
    set_nlink(ino, le32_to_cpu(sqsh_ino->nlink));
    init_special_inode(ino, ino->i_mode, 0);
    break;
  }
  case SQUASHFS_LFIFO_TYPE:
  case SQUASHFS_LSOCKET_TYPE: {
    squashfs_lipc_inode *sqsh_ino = &id.lipc;
    err = squashfs_read_meta(sb, sqsh_ino, &block, &offset, sizeof(*sqsh_ino));
    if (err < 0) goto failed_read;
    ino->i_mode |= type == SQUASHFS_LFIFO_TYPE ? S_IFIFO : S_IFSOCK;
    set_nlink(ino, le32_to_cpu(sqsh_ino->nlink));
    init_special_inode(ino, ino->i_mode, 0);
    break;
  }
  default:
    SQUASHFS_ERROR("Unknown inode type %d in squashfs_iget!\n", type);
    return -EINVAL;
  }
  // A plain 0 rather than err, which may hold a positive value after a good read.
  return 0;

failed_read:
  SQUASHFS_ERROR("Unable to read inode 0x%llx\n", (unsigned long long)ino_ref);
  return err;
}
