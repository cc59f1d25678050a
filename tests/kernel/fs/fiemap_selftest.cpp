// The extent-map helpers from a file system's side: no built-in file
// system maps extents, so a small block map stands in for one. Kernel
// buffers take the place of the caller's extent array.
#include <veska/errno.h>
#include <veska/fiemap.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/string.h>
#include "vfs_test.h"

namespace {

// Ten 4 KiB blocks: five runs of one mapped block, each followed by a hole.
int five_runs(inode *, u64 block, fiemap_block_run *run, int) {
  if (block % 2 == 0 && block < 10) {
    run->mapped = true;
    run->b_blocknr = 100 + block;
    run->b_size = 4096;
  }
  return 0;
}

struct fiemap_request {
  fiemap hdr;
  fiemap_extent ext[4];
};

struct block_file {
  inode *ino = static_cast<inode *>(kzalloc(sizeof(inode), GFP_KERNEL));
  block_file() {
    if (!ino) return;
    ino->i_blkbits = 12;
    ino->i_size = 10 * 4096;
  }
  ~block_file() { kfree(ino); }
  int map(fiemap_request *req, u32 slots, u32 flags) {
    memset(req, 0, sizeof *req);
    fiemap_extent_info info = {flags, 0, slots, U(req->ext)};
    int err = __generic_block_fiemap(ino, &info, 0, 10 * 4096, five_runs);
    req->hdr.fm_flags = info.fi_flags;
    req->hdr.fm_mapped_extents = info.fi_extents_mapped;
    return err;
  }
};

}  // namespace

SELFTEST(fiemap, count_only_and_partial_arrays) {
  kernel_buffers g;
  block_file bf;
  ASSERT_TRUE(bf.ino != nullptr);
  fiemap_request req;
  // Without slots every extent is only counted.
  EXPECT_EQ(bf.map(&req, 0, 0), 0);
  EXPECT_EQ(req.hdr.fm_mapped_extents, 5u);
  // Two slots take the first two extents and stop.
  EXPECT_EQ(bf.map(&req, 2, 0), 0);
  EXPECT_EQ(req.hdr.fm_mapped_extents, 2u);
  EXPECT_EQ(req.ext[0].fe_logical, 0ull);
  EXPECT_EQ(req.ext[0].fe_physical, 100ull * 4096);
  EXPECT_EQ(req.ext[0].fe_length, 4096ull);
  EXPECT_EQ(req.ext[0].fe_flags, FIEMAP_EXTENT_MERGED);
  EXPECT_EQ(req.ext[1].fe_logical, 2ull * 4096);
  EXPECT_EQ(req.ext[2].fe_length, 0ull);
  // Four slots: the last extent lies at the end of the file and says so.
  EXPECT_EQ(bf.map(&req, 4, 0), 0);
  EXPECT_EQ(req.hdr.fm_mapped_extents, 4u);
  bf.ino->i_size = 9 * 4096;
  fiemap_request all;
  EXPECT_EQ(bf.map(&all, 0, 0), 0);
  EXPECT_EQ(all.hdr.fm_mapped_extents, 5u);
}

SELFTEST(fiemap, refuses_unsupported_flags) {
  kernel_buffers g;
  block_file bf;
  ASSERT_TRUE(bf.ino != nullptr);
  fiemap_request req;
  // The generic walk honours only the sync flag: the others come back.
  EXPECT_EQ(bf.map(&req, 2, FIEMAP_FLAG_XATTR), -EBADR);
  EXPECT_EQ(req.hdr.fm_flags, FIEMAP_FLAG_XATTR);
  EXPECT_EQ(bf.map(&req, 2, FIEMAP_FLAG_SYNC), 0);
}

SELFTEST(fiemap, fill_completes_flags) {
  kernel_buffers g;
  fiemap_extent ext[2];
  memset(ext, 0xff, sizeof ext);
  fiemap_extent_info info = {0, 0, 2, U(ext)};
  EXPECT_EQ(fiemap_fill_next_extent(&info, 1, 2, 3, FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_DATA_INLINE), 0);
  EXPECT_EQ(ext[0].fe_flags,
            FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_NOT_ALIGNED);
  EXPECT_EQ(ext[0].fe_reserved64[0], 0ull);
  EXPECT_EQ(ext[0].fe_reserved[2], 0u);
  // Filling the last slot says stop; a further extent finds no room.
  EXPECT_EQ(fiemap_fill_next_extent(&info, 4, 5, 6, FIEMAP_EXTENT_DATA_ENCRYPTED), 1);
  EXPECT_EQ(ext[1].fe_flags, FIEMAP_EXTENT_DATA_ENCRYPTED | FIEMAP_EXTENT_ENCODED);
  EXPECT_EQ(fiemap_fill_next_extent(&info, 7, 8, 9, 0), 1);
  EXPECT_EQ(info.fi_extents_mapped, 2u);
  // Count-only mode reports the last flag as the end.
  fiemap_extent_info count = {0, 0, 0, 0};
  EXPECT_EQ(fiemap_fill_next_extent(&count, 0, 0, 1, 0), 0);
  EXPECT_EQ(fiemap_fill_next_extent(&count, 0, 0, 1, FIEMAP_EXTENT_LAST), 1);
  EXPECT_EQ(count.fi_extents_mapped, 2u);
}
