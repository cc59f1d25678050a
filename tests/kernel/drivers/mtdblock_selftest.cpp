// mtdblock over RAM-backed MTD devices: the disks it makes, its one-block
// write cache, read-only devices, the removal of a device still open and
// its first write with free memory at its floor.
#include <veska/bdev.h>
#include <veska/bio.h>
#include <veska/blktrans.h>
#include <veska/errno.h>
#include <veska/genhd.h>
#include <veska/gfp.h>
#include <veska/list.h>
#include <veska/mm.h>
#include <veska/selftest.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/swap.h>

#include "log_search.h"
#include "mtd_test.h"

namespace {

int bio_rw(block_device *bdev, int rw, sector_t sector, page *p, unsigned bytes) {
  bio *b = bio_alloc(GFP_KERNEL, 1);
  b->bi_bdev = bdev;
  b->bi_iter.bi_sector = sector;
  (void)bio_add_page(b, p, bytes, 0);
  int err = submit_bio_wait(rw, b);
  bio_put(b);
  return err;
}

dev_t mtdblock_devt(ram_mtd *r) { return MKDEV(31u, (unsigned)r->mtd.index); }

}  // namespace

SELFTEST(mtdblock, disks_follow_mtd_devices) {
  static ram_mtd r, ro;
  if (!r.init("blk-rw", 256 * 1024, 64 * 1024)) SELFTEST_SKIP("no memory for a test MTD device");
  if (!ro.init("blk-ro", 128 * 1024, 64 * 1024)) SELFTEST_SKIP("no memory for a test MTD device");
  ro.mtd.flags &= ~MTD_FLAG_WRITEABLE;
  ASSERT_TRUE(mtd_device_register(&r.mtd, nullptr, 0) == 0);
  ASSERT_TRUE(mtd_device_register(&ro.mtd, nullptr, 0) == 0);
  char name[32];
  snprintf(name, sizeof(name), "mtdblock%d", r.mtd.index);
  EXPECT_EQ(blk_lookup_devt(name, 0), mtdblock_devt(&r));
  int partno;
  gendisk *disk = get_gendisk(mtdblock_devt(&r), &partno);
  ASSERT_TRUE(disk);
  EXPECT_EQ(get_capacity(disk), 512u);
  EXPECT_EQ(get_disk_ro(disk), 0);
  put_disk(disk);
  disk = get_gendisk(mtdblock_devt(&ro), &partno);
  ASSERT_TRUE(disk);
  EXPECT_EQ(get_disk_ro(disk), 1);
  put_disk(disk);
  // The read-only disk's device is read-only (its device files refuse
  // writes); a write that reaches it anyway fails when its cached block
  // goes to the flash.
  block_device *bdev = blkdev_get_by_dev(mtdblock_devt(&ro), FMODE_READ, nullptr);
  ASSERT_TRUE(!IS_ERR(bdev));
  EXPECT_EQ(bdev_read_only(bdev), 1);
  page *p = alloc_page(GFP_KERNEL);
  EXPECT_EQ(bio_rw(bdev, WRITE, 0, p, 512), 0);
  u64 seq = log_seq_now();
  EXPECT_EQ(bio_rw(bdev, WRITE, 128, p, 512), -EIO);
  EXPECT_EQ(logged_since(seq, "mtdblock: erase of region [0x0, 0x10000] on \"blk-ro\" failed"), 1);
  EXPECT_EQ(ro.writes, 0);
  blkdev_put(bdev, FMODE_READ);
  __free_page(p);
  ram_mtd_drop(&ro);
  ram_mtd_drop(&r);
}

SELFTEST(mtdblock, one_erase_and_one_write_per_block) {
  static ram_mtd r;
  if (!r.init("blk-cache", 256 * 1024, 64 * 1024)) SELFTEST_SKIP("no memory for a test MTD device");
  ASSERT_TRUE(mtd_device_register(&r.mtd, nullptr, 0) == 0);
  block_device *bdev = blkdev_get_by_dev(mtdblock_devt(&r), FMODE_READ | FMODE_WRITE, nullptr);
  ASSERT_TRUE(!IS_ERR(bdev));
  page *p = alloc_page(GFP_KERNEL);
  // Sectors 0 to 127 are the first 64 KiB block, written 4 KiB at a time.
  for (int i = 0; i < 16; i++) {
    memset(page_address(p), 0x10 + i, PAGE_SIZE);
    EXPECT_EQ(bio_rw(bdev, WRITE, (sector_t)i * 8, p, 4096), 0);
  }
  EXPECT_EQ(r.erases, 0);
  EXPECT_EQ(r.writes, 0);
  // A block dirty in the cache reads back from the cache.
  int reads = r.reads;
  memset(page_address(p), 0, PAGE_SIZE);
  EXPECT_EQ(bio_rw(bdev, READ, 8, p, 512), 0);
  EXPECT_EQ(((u8 *)page_address(p))[100], 0x11);
  EXPECT_EQ(r.reads, reads);
  EXPECT_EQ(blkdev_issue_flush(bdev, GFP_KERNEL, nullptr), 0);
  EXPECT_EQ(r.erases, 1);
  EXPECT_EQ(r.writes, 1);
  EXPECT_EQ(r.last_ofs, 0);
  EXPECT_EQ(r.last_len, 65536u);
  EXPECT_EQ(r.mem[8 * 512 + 3], 0x11);
  EXPECT_EQ(r.mem[65535], 0x1f);
  // A partial write of another block writes back the one cached before.
  memset(page_address(p), 0x77, PAGE_SIZE);
  EXPECT_EQ(bio_rw(bdev, WRITE, 128, p, 512), 0);
  EXPECT_EQ(bio_rw(bdev, WRITE, 256, p, 512), 0);
  EXPECT_EQ(r.erases, 2);
  EXPECT_EQ(r.writes, 2);
  EXPECT_EQ(r.mem[65536], 0x77);
  blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
  // The release writes the last dirty block back.
  EXPECT_EQ(r.erases, 3);
  EXPECT_EQ(r.mem[131072], 0x77);
  __free_page(p);
  ram_mtd_drop(&r);
}

SELFTEST(mtdblock, removal_under_an_open_disk) {
  static ram_mtd r;
  if (!r.init("blk-gone", 128 * 1024, 64 * 1024)) SELFTEST_SKIP("no memory for a test MTD device");
  ASSERT_TRUE(mtd_device_register(&r.mtd, nullptr, 0) == 0);
  dev_t devt = mtdblock_devt(&r);
  char name[32];
  snprintf(name, sizeof(name), "mtdblock%d", r.mtd.index);
  block_device *bdev = blkdev_get_by_dev(devt, FMODE_READ, nullptr);
  ASSERT_TRUE(!IS_ERR(bdev));
  page *p = alloc_page(GFP_KERNEL);
  EXPECT_EQ(bio_rw(bdev, READ, 0, p, 4096), 0);
  EXPECT_EQ(mtd_device_unregister(&r.mtd), 0);
  EXPECT_EQ(bio_rw(bdev, READ, 0, p, 4096), -ENODEV);
  EXPECT_EQ(blk_lookup_devt(name, 0), 0u);
  block_device *again = blkdev_get_by_dev(devt, FMODE_READ, nullptr);
  EXPECT_EQ(PTR_ERR(again), -ENXIO);
  blkdev_put(bdev, FMODE_READ);
  __free_page(p);
  r.fini();
}

// A swap area's first write comes from reclaim, with free memory at its
// floor and the pages reclaim could free waiting behind that write: the
// write must find its erase-block buffer without reclaiming, and the
// worker that serves it must never start I/O of its own, which would
// queue behind itself.
SELFTEST(mtdblock, first_write_with_free_memory_at_its_floor) {
  static ram_mtd r;
  if (!r.init("blk-floor", 128 * 1024, 64 * 1024)) SELFTEST_SKIP("no memory for a test MTD device");
  ASSERT_TRUE(mtd_device_register(&r.mtd, nullptr, 0) == 0);
  block_device *bdev = blkdev_get_by_dev(mtdblock_devt(&r), FMODE_READ | FMODE_WRITE, nullptr);
  ASSERT_TRUE(!IS_ERR(bdev));
  page *p = alloc_page(GFP_KERNEL);
  memset(page_address(p), 0x5a, PAGE_SIZE);
  // Take every page an allocation that may neither reclaim nor use the
  // reserves can have: what is left is the reserve itself.
  list_head taken;
  INIT_LIST_HEAD(&taken);
  unsigned long n = 0;
  for (page *q; (q = alloc_page(gfp_highmem | gfp_nowarn)); n++) list_add(&q->lru, &taken);
  u64 seq = log_seq_now();
  int err = bio_rw(bdev, WRITE, 3, p, 512);
  put_pages_list(&taken);
  EXPECT_TRUE(n > 0);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(logged_since(seq, "invoked oom-killer"), 0);
  EXPECT_EQ(blkdev_issue_flush(bdev, GFP_KERNEL, nullptr), 0);
  EXPECT_EQ(r.writes, 1);
  EXPECT_EQ(r.noio_writes, 1);
  EXPECT_EQ(r.mem[3 * 512 + 7], 0x5a);
  EXPECT_EQ(r.mem[2 * 512], 0xff);
  blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
  __free_page(p);
  ram_mtd_drop(&r);
}
