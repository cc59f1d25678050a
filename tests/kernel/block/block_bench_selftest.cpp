// Costs of the block road in emulated instructions (the count register
// ticks once per two): a 4 KiB read from mtdblock that no cache holds,
// through bio, request queue, deadline, the disk's worker and mtd_read to
// the completion; and a 4 KiB pread of the device file whose page is in
// the device cache.
#include <veska/bdev.h>
#include <veska/bio.h>
#include <veska/irqflags.h>
#include <veska/kdev_t.h>
#include <veska/printk.h>
#include <veska/selftest.h>
#include <mips/mipsregs.h>
#include "bench_window.h"
#include "mtd_test.h"
#include "vfs_test.h"

namespace {

constexpr u32 PAGES = 64;

// The chip's part is a copy: the figure is the block road's.
int copy_read(mtd_device *m, loff_t from, size_t len, size_t *retlen, u8 *buf) {
  ram_mtd *r = ram_mtd::of(m);
  memcpy(buf, r->mem + from, len);
  *retlen = len;
  return 0;
}

}  // namespace

SELFTEST(block_bench, mtdblock_read_4k) {
  static ram_mtd r;
  if (!r.init("bench-read", PAGES * 4096, 64 * 1024)) SELFTEST_SKIP("no memory for a test MTD device");
  r.mtd.read = copy_read;
  ASSERT_TRUE(mtd_device_register(&r.mtd, nullptr, 0) == 0);
  block_device *bdev = blkdev_get_by_dev(MKDEV(31u, (unsigned)r.mtd.index), FMODE_READ, nullptr);
  ASSERT_TRUE(!IS_ERR(bdev));
  page *p = alloc_page(GFP_KERNEL);
  static bio *bios[PAGES];
  for (u32 i = 0; i < PAGES; i++) {
    bios[i] = bio_alloc(GFP_KERNEL, 1);
    bios[i]->bi_bdev = bdev;
    bios[i]->bi_iter.bi_sector = (sector_t)i * 8;
    (void)bio_add_page(bios[i], p, 4096, 0);
  }
  bool ok = true;
  selftest_bench_begin();
  u32 start = read_c0_count();
  for (u32 i = 0; i < PAGES; i++) ok &= submit_bio_wait(READ, bios[i]) == 0;
  u32 ticks = read_c0_count() - start;
  selftest_bench_end();
  EXPECT_TRUE(ok);
  u32 per = ticks * 2 / PAGES;
  printk("mtdblock_read_4k %u instructions\n", per);
  for (auto *b : bios) bio_put(b);
  __free_page(p);
  blkdev_put(bdev, FMODE_READ);
  ram_mtd_drop(&r);
}

SELFTEST(block_bench, bdev_read_4k_cached) {
  static ram_mtd r;
  if (!r.init("bench-cached", PAGES * 4096, 64 * 1024)) SELFTEST_SKIP("no memory for a test MTD device");
  r.mtd.read = copy_read;
  ASSERT_TRUE(mtd_device_register(&r.mtd, nullptr, 0) == 0);
  kernel_buffers g;
  static char buf[4096];
  (void)sys_unlink(U("/bench-mtdblock"));
  ASSERT_TRUE(sys_mknod(U("/bench-mtdblock"), S_IFBLK | 0600, (31u << 8) | (unsigned)r.mtd.index) == 0);
  long fd = sys_open(U("/bench-mtdblock"), O_RDONLY, 0);
  ASSERT_TRUE(fd >= 0);
  bool ok = true;
  // The first pass fills the device cache.
  for (u32 i = 0; i < PAGES; i++) ok &= sys_pread64((unsigned)fd, U(buf), 4096, 0, 0, i * 4096) == 4096;
  u32 ticks = 0;
  for (int pass = 0; pass < 4; pass++) {
    irq_save_guard ig;
    selftest_bench_begin();
    u32 start = read_c0_count();
    for (u32 i = 0; i < PAGES; i++) ok &= sys_pread64((unsigned)fd, U(buf), 4096, 0, 0, i * 4096) == 4096;
    ticks += read_c0_count() - start;
    selftest_bench_end();
  }
  EXPECT_TRUE(ok);
  u32 per = ticks * 2 / (PAGES * 4);
  printk("bdev_read_4k_cached %u instructions\n", per);
  sys_close((unsigned)fd);
  (void)sys_unlink(U("/bench-mtdblock"));
  ram_mtd_drop(&r);
}
