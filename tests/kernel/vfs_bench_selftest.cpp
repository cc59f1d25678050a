// Costs of the walk in emulated instructions (the count register ticks once
// per two): opening a file three directories deep on ramfs and closing it,
// and one stat64 of the same path.
#include <veska/irqflags.h>
#include <veska/printk.h>
#include <veska/selftest.h>
#include <mips/mipsregs.h>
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
