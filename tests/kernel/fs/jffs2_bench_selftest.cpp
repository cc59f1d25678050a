// Costs of the flash journalling file system in emulated instructions (the
// count register ticks once per two), on a RAM-backed 1 MiB NOR device of
// 64 KiB blocks: a 4 KiB write to an existing file with "compr=none" and
// its fsync, and the mount (read-only, so no collector thread runs in the
// window) of the partition holding 200 files whose closed blocks carry
// summaries. The device's reads are copies.
#include <veska/fcntl.h>
#include <veska/file.h>
#include <veska/namei_ops.h>
#include <veska/open.h>
#include <veska/mount.h>
#include <veska/printk.h>
#include <veska/read_write.h>
#include <veska/selftest.h>
#include <veska/sync.h>
#include <veska/task_work.h>
#include <veska/delay.h>
#include <mips/mipsregs.h>

#include "bench_window.h"
#include "mtd_test.h"
#include "vfs_test.h"

namespace {

constexpr u32 SIZE = 1 << 20, ERASE = 64 * 1024, WRITES = 16, FILES = 200;

bool bench_mount(const char *opts, unsigned long flags = 0) {
  return sys_mount(U("mtd:bench-jffs2"), U("/bench-jffs2"), U("jffs2"), flags, opts ? U(opts) : 0) == 0;
}

// The chip's part is a copy: the figures are the file system's.
int copy_read(mtd_device *m, loff_t from, size_t len, size_t *retlen, u8 *buf) {
  ram_mtd *r = ram_mtd::of(m);
  memcpy(buf, r->mem + from, len);
  *retlen = len;
  return 0;
}

}  // namespace

SELFTEST(jffs2_bench, write_fsync_and_mount) {
  static ram_mtd r;
  if (!r.init("bench-jffs2", SIZE, ERASE)) SELFTEST_SKIP("no memory for a test MTD device");
  r.mtd.read = copy_read;
  ASSERT_TRUE(mtd_device_register(&r.mtd, nullptr, 0) == 0);
  kernel_buffers g;
  static char buf[4096];
  (void)sys_mkdir(U("/bench-jffs2"), 0755);
  ASSERT_TRUE(bench_mount("compr=none"));
  long fd = sys_open(U("/bench-jffs2/file"), O_CREAT | O_RDWR, 0644);
  ASSERT_TRUE(fd >= 0);
  memset(buf, 'w', sizeof buf);
  bool ok = sys_pwrite64((unsigned)fd, U(buf), 4096, 0, 0, 0) == 4096;
  u32 ticks = 0;
  for (u32 i = 0; i < WRITES; i++) {
    buf[0] = (char)i;
    selftest_bench_begin();
    u32 start = read_c0_count();
    ok &= sys_pwrite64((unsigned)fd, U(buf), 4096, 0, 0, 0) == 4096;
    ok &= sys_fsync((unsigned)fd) == 0;
    ticks += read_c0_count() - start;
    selftest_bench_end();
  }
  sys_close((unsigned)fd);
  EXPECT_TRUE(ok);
  printk("jffs2_write_fsync_4k %u instructions\n", ticks * 2 / WRITES);

  static char name[48];
  for (u32 i = 0; i < FILES && ok; i++) {
    snprintf(name, sizeof name, "/bench-jffs2/f%u", i);
    fd = sys_open(U(name), O_CREAT | O_WRONLY, 0644);
    ok = fd >= 0 && sys_write((unsigned)fd, U(buf), 1024) == 1024;
    if (fd >= 0) sys_close((unsigned)fd);
  }
  EXPECT_TRUE(ok);
  fput_flush_delayed();  // closed files let go of the mount
  EXPECT_EQ(sys_umount(U("/bench-jffs2")), 0);
  // The super block goes with the mount's deferred release.
  task_works_run();
  msleep(50);
  // Read-only: the mount alone, without the collector thread's erasing.
  selftest_bench_begin();
  u32 start = read_c0_count();
  ok = bench_mount(nullptr, MS_RDONLY);
  ticks = read_c0_count() - start;
  selftest_bench_end();
  EXPECT_TRUE(ok);
  printk("jffs2_mount_1m %u instructions\n", ticks * 2);
  // The files are all there.
  EXPECT_EQ(sys_access(U("/bench-jffs2/f199"), 0), 0);
  fput_flush_delayed();
  EXPECT_EQ(sys_umount(U("/bench-jffs2")), 0);
  task_works_run();
  msleep(50);
  (void)sys_rmdir(U("/bench-jffs2"));
  ram_mtd_drop(&r);
}
