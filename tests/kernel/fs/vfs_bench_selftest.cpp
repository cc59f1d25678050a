// Costs of the walk in emulated instructions (the count register ticks once
// per two): opening a file three directories deep on ramfs and closing it,
// one stat64 of the same path, and a 4 KiB read of a cached file page.
#include <veska/irqflags.h>
#include <veska/printk.h>
#include <veska/selftest.h>
#include <mips/mipsregs.h>
#include "bench_window.h"
#include "vfs_test.h"

namespace {

constexpr u32 N = 256;
const char bench_path[] = "/vb1/vb2/vb3/f";

bool bench_tree() {
  kernel_buffers g;
  sys_mkdir(U("/vb1"), 0755);
  sys_mkdir(U("/vb1/vb2"), 0755);
  sys_mkdir(U("/vb1/vb2/vb3"), 0755);
  long fd = sys_open(U(bench_path), O_CREAT | O_RDONLY, 0644);
  if (fd < 0) return false;
  return sys_close((unsigned)fd) == 0;
}

}  // namespace

SELFTEST(vfs_bench, open_close) {
  ASSERT_TRUE(bench_tree());
  kernel_buffers g;
  u32 ticks;
  {
    irq_save_guard ig;
    u32 start = read_c0_count();
    for (u32 i = 0; i < N; i++) {
      long fd = sys_open(U(bench_path), O_RDONLY, 0);
      sys_close((unsigned)fd);
    }
    ticks = read_c0_count() - start;
  }
  u32 per = ticks * 2 / N;
  printk("open_close %u instructions\n", per);
  EXPECT_TRUE(per > 0);
}

SELFTEST(vfs_bench, stat_path) {
  ASSERT_TRUE(bench_tree());
  kernel_buffers g;
  user_stat64 st;
  u32 ticks;
  {
    irq_save_guard ig;
    u32 start = read_c0_count();
    for (u32 i = 0; i < N; i++) (void)sys_stat64(U(bench_path), U(&st));
    ticks = read_c0_count() - start;
  }
  u32 per = ticks * 2 / N;
  printk("stat_path %u instructions\n", per);
  EXPECT_EQ(sys_stat64(U(bench_path), U(&st)), 0);
}

// A 4 KiB read(2) of a page already in the page cache: 64 pages of a ramfs
// file read in order, four times over; the seek back to the start of each
// pass is left out of the count.
SELFTEST(vfs_bench, pagecache_read_4k) {
  constexpr u32 PAGES = 64, PASSES = 4;
  kernel_buffers g;
  static char buf[4096];  // too big for a kernel stack
  long fd = sys_open(U("/vb_read"), O_CREAT | O_RDWR | O_TRUNC, 0644);
  ASSERT_TRUE(fd >= 0);
  memset(buf, 'r', sizeof buf);
  bool written = true;
  for (u32 i = 0; i < PAGES; i++) written &= sys_write((unsigned)fd, U(buf), sizeof buf) == (long)sizeof buf;
  EXPECT_TRUE(written);
  u32 ticks = 0;
  bool read_all = true;
  for (u32 pass = 0; pass < PASSES; pass++) {
    (void)sys_lseek((unsigned)fd, 0, SEEK_SET);
    irq_save_guard ig;
    selftest_bench_begin();
    u32 start = read_c0_count();
    for (u32 i = 0; i < PAGES; i++) read_all &= sys_read((unsigned)fd, U(buf), sizeof buf) == (long)sizeof buf;
    ticks += read_c0_count() - start;
    selftest_bench_end();
  }
  u32 per = ticks * 2 / (PAGES * PASSES);
  printk("pagecache_read_4k %u instructions\n", per);
  EXPECT_TRUE(read_all && buf[0] == 'r' && buf[4095] == 'r');
  (void)sys_close((unsigned)fd);
  EXPECT_EQ(sys_unlink(U("/vb_read")), 0);
}
