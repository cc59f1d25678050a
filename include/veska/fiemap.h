// Extent maps: the request user space passes with FS_IOC_FIEMAP and the
// helpers through which a file system's fiemap operation reports extents.
#pragma once
#include <veska/fs.h>

#define FIEMAP_FLAG_SYNC 0x1u
#define FIEMAP_FLAG_XATTR 0x2u
#define FIEMAP_FLAGS_COMPAT (FIEMAP_FLAG_SYNC | FIEMAP_FLAG_XATTR)

#define FIEMAP_EXTENT_LAST 0x1u
#define FIEMAP_EXTENT_UNKNOWN 0x2u
#define FIEMAP_EXTENT_DELALLOC 0x4u
#define FIEMAP_EXTENT_ENCODED 0x8u
#define FIEMAP_EXTENT_DATA_ENCRYPTED 0x80u
#define FIEMAP_EXTENT_NOT_ALIGNED 0x100u
#define FIEMAP_EXTENT_DATA_INLINE 0x200u
#define FIEMAP_EXTENT_DATA_TAIL 0x400u
#define FIEMAP_EXTENT_UNWRITTEN 0x800u
#define FIEMAP_EXTENT_MERGED 0x1000u
#define FIEMAP_EXTENT_SHARED 0x2000u

// The user's header, followed by fm_extent_count extents.
struct fiemap {
  u64 fm_start;
  u64 fm_length;
  u32 fm_flags;
  u32 fm_mapped_extents;
  u32 fm_extent_count;
  u32 fm_reserved;
};
static_assert(sizeof(fiemap) == 32);
static_assert(__builtin_offsetof(fiemap, fm_flags) == 16 && __builtin_offsetof(fiemap, fm_extent_count) == 24);

struct fiemap_extent {
  u64 fe_logical;
  u64 fe_physical;
  u64 fe_length;
  u64 fe_reserved64[2];
  u32 fe_flags;
  u32 fe_reserved[3];
};
static_assert(sizeof(fiemap_extent) == 56);
static_assert(__builtin_offsetof(fiemap_extent, fe_flags) == 40);

// What the file system's fiemap operation fills: the request flags in (the
// ones it cannot honour out), the extents so far, the slots, the user array.
struct fiemap_extent_info {
  unsigned int fi_flags;
  unsigned int fi_extents_mapped;
  unsigned int fi_extents_max;
  u32 fi_extents_start;  // user address
};

// One block run as the block-mapping function of a block-mapped file system
// reports it: asked for up to b_size bytes at a block, it sets mapped, the
// device block and the bytes the run covers.
struct fiemap_block_run {
  bool mapped;
  u64 b_blocknr;
  size_t b_size;
};
typedef int (*fiemap_get_block_t)(inode *ino, u64 block, fiemap_block_run *run, int create);

[[nodiscard]] int fiemap_check_flags(fiemap_extent_info *info, u32 fs_flags);
[[nodiscard]] int fiemap_fill_next_extent(fiemap_extent_info *info, u64 logical, u64 phys, u64 len, u32 flags);
[[nodiscard]] int __generic_block_fiemap(inode *ino, fiemap_extent_info *info, loff_t start, loff_t len,
                                         fiemap_get_block_t get_block);
[[nodiscard]] int generic_block_fiemap(inode *ino, fiemap_extent_info *info, u64 start, u64 len,
                                       fiemap_get_block_t get_block);
[[nodiscard]] int ioctl_space_reserve(file *f, unsigned long arg);
[[nodiscard]] long vfs_ioctl_dispatch(file *f, unsigned int fd, unsigned int cmd, unsigned long arg);

extern "C" long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);
