// Block-device objects and buffer heads on the RAM test disk: exclusive
// claiming, block sizes, freezing, the lookup cache, lookup-or-create of
// device blocks, buffer I/O and its errors, and the page operations of the
// device cache.
#include <veska/bdev.h>
#include <veska/bio.h>
#include <veska/blkdev.h>
#include <veska/buffer_head.h>
#include <veska/genhd.h>
#include <veska/mm.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/sprintf.h>
#include <veska/stat.h>
#include <veska/mpage.h>
#include <veska/writeback.h>
#include <veska/pagemap.h>
#include <veska/selftest.h>
#include <veska/string.h>

#include "blk_test_disk.h"
#include "log_search.h"
#include "sysfs_mount.h"
#include "vfs_test.h"

namespace {

constexpr fmode_t RW = FMODE_READ | FMODE_WRITE;

test_disk *disk_with_lbs(unsigned short lbs, unsigned sectors = 2048) {
  test_disk_config cfg;
  cfg.logical_block_size = lbs;
  cfg.sectors = sectors;
  return test_disk_create(cfg);
}

}  // namespace

SELFTEST(bdev, exclusive_holders) {
  test_disk *td = test_disk_create({});
  if (!td) SELFTEST_SKIP("no memory for a test disk");
  dev_t devt = disk_devt(td->disk);
  int holder_a, holder_b;
  block_device *a = blkdev_get_by_dev(devt, RW | FMODE_EXCL, &holder_a);
  ASSERT_TRUE(!IS_ERR(a));
  EXPECT_EQ(PTR_ERR(blkdev_get_by_dev(devt, RW | FMODE_EXCL, &holder_b)), -EBUSY);
  block_device *a2 = blkdev_get_by_dev(devt, RW | FMODE_EXCL, &holder_a);
  ASSERT_TRUE(!IS_ERR(a2));
  // A whole disk counts two holds per exclusive open.
  EXPECT_EQ(a->bd_holders, 4);
  EXPECT_EQ(a->bd_holder, &holder_a);
  blkdev_put(a2, RW | FMODE_EXCL);
  blkdev_put(a, RW | FMODE_EXCL);
  block_device *b = blkdev_get_by_dev(devt, RW | FMODE_EXCL, &holder_b);
  EXPECT_TRUE(!IS_ERR(b));
  if (!IS_ERR(b)) blkdev_put(b, RW | FMODE_EXCL);
  test_disk_destroy(td);
}

SELFTEST(bdev, block_sizes_and_freezing) {
  test_disk *td = disk_with_lbs(4096);
  if (!td) SELFTEST_SKIP("no memory for a test disk");
  block_device *bdev = test_disk_open(td);
  ASSERT_TRUE(bdev);
  EXPECT_EQ(set_blocksize(bdev, 2048), -EINVAL);
  EXPECT_EQ(set_blocksize(bdev, 4096), 0);
  EXPECT_EQ(set_blocksize(bdev, 3000), -EINVAL);
  blkdev_put(bdev, RW);
  test_disk_destroy(td);

  td = test_disk_create({});
  if (!td) SELFTEST_SKIP("no memory for a test disk");
  bdev = test_disk_open(td);
  ASSERT_TRUE(bdev);
  static const struct {
    loff_t size;
    unsigned block;
  } sizes[] = {{1536000, 4096}, {1536, 512}, {3072, 1024}};
  for (const auto &s : sizes) {
    bd_set_size(bdev, s.size);
    EXPECT_EQ(bdev->bd_block_size, s.block);
    EXPECT_EQ(1u << bdev->bd_inode->i_blkbits, s.block);
  }
  bd_set_size(bdev, 2048 * 512);
  EXPECT_EQ(thaw_bdev(bdev, nullptr), -EINVAL);
  EXPECT_TRUE(freeze_bdev(bdev) == nullptr);
  EXPECT_EQ(thaw_bdev(bdev, nullptr), 0);
  EXPECT_EQ(thaw_bdev(bdev, nullptr), -EINVAL);
  blkdev_put(bdev, RW);
  test_disk_destroy(td);
}

SELFTEST(bdev, lookup_cache_slots) {
  test_disk *td = test_disk_create({});
  if (!td) SELFTEST_SKIP("no memory for a test disk");
  block_device *bdev = test_disk_open(td);
  ASSERT_TRUE(bdev);
  ASSERT_TRUE(set_blocksize(bdev, 1024) == 0);
  invalidate_bh_lrus();
  static buffer_head *bh[17];
  for (int i = 0; i < 17; i++) {
    bh[i] = __getblk_gfp(bdev, (sector_t)(i * 7), 1024, 0);
    ASSERT_TRUE(bh[i]);
    EXPECT_EQ(bh_lru_slot_of(bh[i]), 0);
  }
  // The 17th distinct block pushed the first out.
  EXPECT_EQ(bh_lru_slot_of(bh[0]), -1);
  EXPECT_EQ(bh_lru_slot_of(bh[1]), 15);
  // A second lookup of one block moves it to the front.
  buffer_head *again = __find_get_block(bdev, 7 * 5, 1024);
  EXPECT_EQ(again, bh[5]);
  EXPECT_EQ(bh_lru_slot_of(bh[5]), 0);
  brelse(again);
  for (auto *b : bh) brelse(b);
  invalidate_bh_lrus();
  blkdev_put(bdev, RW);
  test_disk_destroy(td);
}

SELFTEST(bdev, getblk_refusals) {
  test_disk *td = disk_with_lbs(2048);
  if (!td) SELFTEST_SKIP("no memory for a test disk");
  block_device *bdev = test_disk_open(td);
  ASSERT_TRUE(bdev);
  static const unsigned sizes[] = {1024, 8192};
  for (unsigned size : sizes) {
    u64 seq = log_seq_now();
    EXPECT_TRUE(__getblk_gfp(bdev, 0, size, 0) == nullptr);
    EXPECT_EQ(logged_since(seq, "getblk(): invalid block size"), 1);
    EXPECT_EQ(logged_since(seq, "logical block size: 2048"), 1);
  }
  // Lookups by page follow the device's block size.
  ASSERT_TRUE(set_blocksize(bdev, 2048) == 0);
  u64 seq = log_seq_now();
  EXPECT_TRUE(__getblk_gfp(bdev, 1ull << 40, 2048, 0) == nullptr);
  EXPECT_EQ(logged_since(seq, "grow_buffers: requested out-of-range block 1099511627776 for device blktest"), 1);
  // The disk is 1 MiB: block 512 of 2048 bytes lies past its end.
  EXPECT_TRUE(__getblk_gfp(bdev, 512, 2048, 0) == nullptr);
  buffer_head *last = __getblk_gfp(bdev, 511, 2048, 0);
  EXPECT_TRUE(last != nullptr);
  brelse(last);
  invalidate_bh_lrus();
  blkdev_put(bdev, RW);
  test_disk_destroy(td);
}

SELFTEST(bdev, buffer_io_and_errors) {
  test_disk *td = test_disk_create({});
  if (!td) SELFTEST_SKIP("no memory for a test disk");
  block_device *bdev = test_disk_open(td);
  ASSERT_TRUE(bdev);
  ASSERT_TRUE(set_blocksize(bdev, 512) == 0);
  memset(td->data + 3 * 512, 0xab, 512);
  buffer_head *bh = __bread_gfp(bdev, 3, 512, 0);
  ASSERT_TRUE(bh);
  EXPECT_EQ((u8)bh->b_data[10], 0xab);
  // 512-byte buffers are rebuilt as 1024-byte ones once none is busy.
  brelse(bh);
  invalidate_bh_lrus();
  ASSERT_TRUE(set_blocksize(bdev, 1024) == 0);
  bh = __bread_gfp(bdev, 1, 1024, 0);
  ASSERT_TRUE(bh);
  EXPECT_EQ(bh->b_size, 1024u);
  EXPECT_EQ((u8)bh->b_data[512 + 10], 0xab);
  // A rewrite clears an earlier write error; a read does not.
  set_buffer_write_io_error(bh);
  lock_buffer(bh);
  get_bh(bh);
  bh->b_end_io = end_buffer_read_sync;
  clear_buffer_uptodate(bh);
  submit_bh(READ, bh);
  wait_on_buffer(bh);
  EXPECT_TRUE(buffer_write_io_error(bh));
  mark_buffer_dirty(bh);
  EXPECT_EQ(sync_dirty_buffer(bh), 0);
  EXPECT_FALSE(buffer_write_io_error(bh));
  brelse(bh);
  invalidate_bh_lrus();
  EXPECT_EQ(bh->b_count, 0);
  // Releasing a free buffer warns and keeps the count at 0.
  u64 seq = log_seq_now();
  __brelse(bh);
  EXPECT_EQ(logged_since(seq, "VFS: brelse: Trying to free free buffer"), 1);
  EXPECT_EQ(bh->b_count, 0);
  invalidate_bh_lrus();
  blkdev_put(bdev, RW);
  test_disk_destroy(td);
}

SELFTEST(bdev, device_cache_page_read_error) {
  test_disk *td = test_disk_create({});
  if (!td) SELFTEST_SKIP("no memory for a test disk");
  block_device *bdev = test_disk_open(td);
  ASSERT_TRUE(bdev);
  ASSERT_TRUE(set_blocksize(bdev, 1024) == 0);
  td->fail_sector = 8 + 2;
  td->fail_error = -EIO;
  u64 seq = log_seq_now();
  page *p = read_cache_page_gfp(bdev->bd_inode->i_mapping, 1, GFP_KERNEL);
  EXPECT_TRUE(IS_ERR(p));
  EXPECT_EQ(logged_since(seq, "Buffer I/O error on dev blktest"), 1);
  EXPECT_EQ(logged_since(seq, "logical block 5, async page read"), 1);
  td->fail_error = 0;
  // The page operations: partial up-to-dateness and an aligned truncate.
  memset(td->data, 0x3c, 4096);
  p = read_cache_page_gfp(bdev->bd_inode->i_mapping, 0, GFP_KERNEL);
  ASSERT_TRUE(!IS_ERR(p));
  EXPECT_EQ(((u8 *)page_address(p))[4095], 0x3c);
  lock_page(p);
  EXPECT_EQ(block_is_partially_uptodate(p, 100, 4000), 0);
  EXPECT_EQ(block_is_partially_uptodate(p, 1024, 1024), 1);
  clear_buffer_uptodate(page_buffers(p)->b_this_page);
  EXPECT_EQ(block_is_partially_uptodate(p, 1024, 1024), 0);
  set_buffer_uptodate(page_buffers(p)->b_this_page);
  unlock_page(p);
  page_cache_release(p);
  invalidate_bh_lrus();
  blkdev_put(bdev, RW);
  test_disk_destroy(td);
}

SELFTEST(bdev, sysrq_thaw_of_unfrozen_file_systems) {
  u64 seq = log_seq_now();
  emergency_thaw_all_schedule();
  flush_workqueue(system_wq);
  EXPECT_EQ(logged_since(seq, "Emergency Thaw complete"), 1);
  EXPECT_EQ(logged_since(seq, "Emergency Thaw on"), 0);
}

namespace {
int map_same(inode *ino, sector_t iblock, buffer_head *bh, int) {
  bh->b_bdev = I_BDEV(ino);
  bh->b_blocknr = iblock;
  set_buffer_mapped(bh);
  return 0;
}
}  // namespace

SELFTEST(bdev, multi_page_bios) {
  test_disk *td = test_disk_create({});
  if (!td) SELFTEST_SKIP("no memory for a test disk");
  blk_queue_max_hw_sectors(td->q, 4096);
  td->q->backing_dev_info.ra_pages = 64;
  block_device *bdev = test_disk_open(td);
  ASSERT_TRUE(bdev);
  address_space *m = bdev->bd_inode->i_mapping;
  // Contiguous pages are read ahead in one bio.
  td->nr_events = 0;
  EXPECT_EQ(ra_force_read(m, nullptr, 0, 64), 0);
  page *p = read_cache_page_gfp(m, 63, GFP_KERNEL);
  ASSERT_TRUE(!IS_ERR(p));
  EXPECT_EQ(td->nr_events, 1);
  EXPECT_EQ(td->events[0].bytes, 64u * 4096);
  page_cache_release(p);
  // A page whose buffer is dirty but unmapped makes the multi-page writer
  // answer EAGAIN; nobh_writepage then writes it through its buffers.
  ASSERT_TRUE(set_blocksize(bdev, 1024) == 0);
  p = find_or_create_page(m, 100, GFP_KERNEL);
  ASSERT_TRUE(p);
  memset(page_address(p), 0x6b, PAGE_SIZE);
  SetPageUptodate(p);
  create_empty_buffers(p, 1024, (1ul << BH_Uptodate) | (1ul << BH_Dirty));
  writeback_request wbc = {};
  wbc.sync_mode = WB_SYNC_ALL;
  EXPECT_EQ(mpage_writepage(p, map_same, &wbc), -EAGAIN);
  td->nr_events = 0;
  EXPECT_EQ(nobh_writepage(p, map_same, &wbc), 0);
  wait_on_page_writeback(p);
  EXPECT_EQ(td->nr_events, 4);
  EXPECT_EQ(td->data[100 * 4096 + 4095], 0x6b);
  page_cache_release(p);
  invalidate_bh_lrus();
  blkdev_put(bdev, RW);
  test_disk_destroy(td);
}

// --- page operations over a small mapped file ------------------------------------

namespace {

// File blocks 0 and 1 live at device blocks 100 and 101; the rest are
// holes, or fail with map_error when set.
constinit int map_error;
constinit block_device *map_dev;
int table_get_block(inode *, sector_t iblock, buffer_head *bh, int create) {
  if (map_error) return map_error;
  if (iblock < 2 || create) {
    bh->b_bdev = map_dev;
    bh->b_blocknr = 100 + iblock;
    set_buffer_mapped(bh);
  }
  return 0;
}
int table_readpage(file *, page *p) { return block_read_full_page(p, table_get_block); }
int table_writepage(page *p, writeback_request *wbc) { return block_write_full_page(p, table_get_block, wbc); }
constinit const address_space_operations table_aops = {
    .writepage = table_writepage, .readpage = table_readpage, .set_page_dirty = __set_page_dirty_buffers,
    .invalidatepage = block_invalidatepage};

inode *table_file(loff_t size) {
  inode *ino = new_inode(blockdev_superblock);
  if (!ino) return nullptr;
  ino->i_mode = S_IFREG;
  ino->i_blkbits = 10;
  ino->i_size = size;
  ino->i_data.a_ops = &table_aops;
  mapping_set_gfp_mask(&ino->i_data, GFP_KERNEL);
  return ino;
}

}  // namespace

SELFTEST(bdev, block_page_operations) {
  test_disk *td = test_disk_create({});
  if (!td) SELFTEST_SKIP("no memory for a test disk");
  block_device *bdev = test_disk_open(td);
  ASSERT_TRUE(bdev);
  ASSERT_TRUE(set_blocksize(bdev, 1024) == 0);
  map_dev = bdev;
  map_error = 0;
  memset(td->data + 100 * 1024, 0x21, 2048);
  // The size ends in the second block: blocks 3 and 4 are zeroed without
  // I/O, blocks 1 and 2 are read.
  inode *ino = table_file(1500);
  ASSERT_TRUE(ino);
  td->nr_events = 0;
  page *p = read_cache_page_gfp(ino->i_mapping, 0, GFP_KERNEL);
  ASSERT_TRUE(!IS_ERR(p));
  EXPECT_EQ(td->nr_events, 2);
  EXPECT_EQ(((u8 *)page_address(p))[2047], 0x21);
  EXPECT_EQ(((u8 *)page_address(p))[2048], 0);
  page_cache_release(p);
  // A page of holes only: up to date, no I/O.
  i_size_write(ino, 8192);
  td->nr_events = 0;
  p = read_cache_page_gfp(ino->i_mapping, 1, GFP_KERNEL);
  ASSERT_TRUE(!IS_ERR(p));
  EXPECT_TRUE(PageUptodate(p));
  EXPECT_EQ(td->nr_events, 0);
  // An aligned truncate point leaves the page alone.
  EXPECT_EQ(block_truncate_page(ino->i_mapping, 4096 + 1024, table_get_block), 0);
  page_cache_release(p);
  // Write-back of a page wholly past the end invalidates it without I/O.
  i_size_write(ino, 1500);
  p = find_or_create_page(ino->i_mapping, 3, GFP_KERNEL);
  ASSERT_TRUE(p);
  writeback_request wbc = {};
  wbc.sync_mode = WB_SYNC_ALL;
  td->nr_events = 0;
  EXPECT_EQ(block_write_full_page(p, table_get_block, &wbc), 0);
  EXPECT_EQ(td->nr_events, 0);
  page_cache_release(p);
  // A mapping error of -28 during write-back marks the mapping out of space.
  i_size_write(ino, 8192);
  p = find_or_create_page(ino->i_mapping, 1, GFP_KERNEL);
  ASSERT_TRUE(p);
  SetPageUptodate(p);
  create_empty_buffers(p, 1024, (1ul << BH_Uptodate) | (1ul << BH_Dirty));
  map_error = -ENOSPC;
  EXPECT_EQ(block_write_full_page(p, table_get_block, &wbc), -ENOSPC);
  EXPECT_TRUE(ino->i_mapping->flags & (1ul << AS_ENOSPC));
  wait_on_page_writeback(p);
  map_error = 0;
  page_cache_release(p);
  truncate_inode_pages(ino->i_mapping, 0);
  iput(ino);

  // The device cache, 4096-byte blocks: a 100-byte write into a block
  // reads it first; a whole-block one does not; a short copy into a page
  // that is not up to date commits nothing.
  ASSERT_TRUE(set_blocksize(bdev, 4096) == 0);
  address_space *m = bdev->bd_inode->i_mapping;
  static const struct {
    loff_t pos;
    unsigned len;
    int reads;
  } writes[] = {{20 * 4096 + 1000, 100, 1}, {21 * 4096, 4096, 0}};
  for (const auto &w : writes) {
    td->nr_events = 0;
    page *wp = nullptr;
    EXPECT_EQ(block_write_begin(m, w.pos, w.len, 0, &wp, blkdev_map_block), 0);
    ASSERT_TRUE(wp);
    EXPECT_EQ(td->nr_events, w.reads);
    EXPECT_EQ(block_write_end(nullptr, m, w.pos, w.len, w.len, wp, nullptr), (int)w.len);
    unlock_page(wp);
    page_cache_release(wp);
  }
  page *wp = nullptr;
  EXPECT_EQ(block_write_begin(m, 30 * 4096, 4096, 0, &wp, blkdev_map_block), 0);
  ASSERT_TRUE(wp);
  EXPECT_EQ(block_write_end(nullptr, m, 30 * 4096, 4096, 100, wp, nullptr), 0);
  unlock_page(wp);
  page_cache_release(wp);
  invalidate_bh_lrus();
  blkdev_put(bdev, RW);
  test_disk_destroy(td);
}

SELFTEST(bdev, obsolete_bdflush_call) {
  u64 seq = log_seq_now();
  bool zero = true;
  for (int i = 0; i < 7; i++) zero &= sys_bdflush(2, 0) == 0;
  EXPECT_TRUE(zero);
  EXPECT_TRUE(logged_since(seq, "used the obsolete bdflush system call") <= 5);
  EXPECT_TRUE(logged_since(seq, "Fix your initscripts?") <= 5);
}

// A disk built on a held device is linked both ways in sysfs, once per
// name however often it is linked, and unlinked with the last unlink.
SELFTEST(bdev, holder_disk_links_in_sysfs) {
  if (sysfs_mount_once()) SELFTEST_SKIP("no sysfs");
  test_disk *lower = test_disk_create({}), *upper = test_disk_create({});
  if (!lower || !upper) {
    if (lower) test_disk_destroy(lower);
    if (upper) test_disk_destroy(upper);
    SELFTEST_SKIP("no memory for two test disks");
  }
  int holder;
  block_device *bdev = blkdev_get_by_dev(disk_devt(lower->disk), RW | FMODE_EXCL, &holder);
  ASSERT_TRUE(!IS_ERR(bdev));
  const char *ln = lower->disk->disk_name, *un = upper->disk->disk_name;
  char slave[96], held[96], target[128];
  snprintf(slave, sizeof slave, "/sys/block/%s/slaves/%s", un, ln);
  snprintf(held, sizeof held, "/sys/block/%s/holders/%s", ln, un);
  auto link_ends_in = [&](const char *path, const char *name) {
    long n = sys_readlink(U(path), U(target), sizeof target - 1);
    if (n <= 0) return false;
    target[n] = 0;
    const char *slash = strrchr(target, '/');
    return slash && !strcmp(slash + 1, name);
  };

  EXPECT_EQ(bd_link_disk_holder(bdev, upper->disk), 0);
  EXPECT_TRUE(link_ends_in(slave, ln));
  EXPECT_TRUE(link_ends_in(held, un));
  EXPECT_EQ(bd_link_disk_holder(bdev, upper->disk), 0);
  bd_unlink_disk_holder(bdev, upper->disk);
  EXPECT_TRUE(link_ends_in(slave, ln));  // one link left
  bd_unlink_disk_holder(bdev, upper->disk);
  EXPECT_EQ(sys_readlink(U(slave), U(target), sizeof target), -ENOENT);
  EXPECT_EQ(sys_readlink(U(held), U(target), sizeof target), -ENOENT);
  u64 seq = log_seq_now();
  bd_unlink_disk_holder(bdev, upper->disk);  // never linked now: a warning only
  EXPECT_TRUE(logged_since(seq, "WARNING") <= 1);

  blkdev_put(bdev, RW | FMODE_EXCL);
  test_disk_destroy(upper);
  test_disk_destroy(lower);
}

namespace {

long dax_answer;
long test_dax_access(block_device *, sector_t, void **addr, unsigned long *pfn, long) {
  *addr = (void *)0x1000;
  *pfn = 1;
  return dax_answer;
}
constinit const gendisk_ops dax_ops = {.dax_access = test_dax_access};

}  // namespace

// Direct access checks its range and page alignment before the driver's
// hook and never hands out more than asked; kernel-side ioctls take kernel
// addresses; a pass-through request carries a caller's bio.
SELFTEST(bdev, direct_access_kernel_ioctls_and_pass_through) {
  test_disk *plain = test_disk_create({});
  test_disk_config cfg;
  cfg.ops = &dax_ops;
  test_disk *dax = test_disk_create(cfg);
  if (!plain || !dax) {
    if (plain) test_disk_destroy(plain);
    if (dax) test_disk_destroy(dax);
    SELFTEST_SKIP("no memory for two test disks");
  }
  block_device *pb = test_disk_open(plain), *db = test_disk_open(dax);
  ASSERT_TRUE(pb && db);
  void *addr;
  unsigned long pfn;
  EXPECT_EQ(bdev_direct_access(pb, 0, &addr, &pfn, -5), -5);
  EXPECT_EQ(bdev_direct_access(pb, 0, &addr, &pfn, 4096), -EOPNOTSUPP);
  static const struct {
    sector_t sector;
    long size, answer, want;
  } cases[] = {
      {0, 4096, 8192, 4096},     {8, 4096, 1024, 1024},  {16, 4096, 0, -ERANGE},
      {3, 512, 4096, -EINVAL},   {2040, 4096, 4096, 4096}, {2041, 4096, 4096, -ERANGE},
      {2047, 1, 4096, -EINVAL},
  };
  for (auto &c : cases) {
    dax_answer = c.answer;
    EXPECT_EQ(bdev_direct_access(db, c.sector, &addr, &pfn, c.size), c.want);
  }

  unsigned sector_size = 0;
  EXPECT_EQ(ioctl_by_bdev(pb, 0x20001268 /* BLKSSZGET */, (unsigned long)&sector_size), 0);
  EXPECT_EQ(sector_size, 512u);

  page *pg = alloc_page(GFP_KERNEL);
  bio *b = bio_alloc(GFP_KERNEL, 1);
  ASSERT_TRUE(pg && b);
  b->bi_bdev = pb;
  EXPECT_EQ(bio_add_page(b, pg, 4096, 0), 4096);
  request *rq = blk_make_request(bdev_get_queue(pb), b, GFP_KERNEL);
  ASSERT_TRUE(!IS_ERR(rq));
  EXPECT_EQ(rq->cmd_type, REQ_TYPE_BLOCK_PC);
  EXPECT_TRUE(rq->bio == b && rq->biotail == b);
  EXPECT_EQ(blk_rq_bytes(rq), 4096u);
  rq->bio = rq->biotail = nullptr;  // the bio stays the caller's
  blk_put_request(rq);
  bio_put(b);
  __free_page(pg);

  blkdev_put(db, RW);
  blkdev_put(pb, RW);
  test_disk_destroy(dax);
  test_disk_destroy(plain);
}
