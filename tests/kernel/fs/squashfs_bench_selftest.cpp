// Emulated instructions of the compressed read-only root over flash: an
// image with 64 KiB blocks on a RAM MTD device read through mtdblock, its
// mount (super block, tables, root inode), the first 64 KiB of a file in no
// cache, and a cached stat three directories deep.
#include <veska/fcntl.h>
#include <veska/file.h>
#include <veska/irqflags.h>
#include <veska/kdev_t.h>
#include <veska/mount.h>
#include <veska/printk.h>
#include <veska/selftest.h>
#include <veska/stat.h>
#include <veska/vmalloc.h>
#include <mips/mipsregs.h>

#include "bench_window.h"
#include "mtd_test.h"
#include "vfs_test.h"

extern "C" const u8 squashfs_b64k_img[], squashfs_b64k_img_end[];

// The window of the cached stats alone (tools/profile-bench
// squashfs_stat_cached): the case's other windows hold its mount and read.
extern "C" noinline void squashfs_stat_bench_begin() { __asm__ __volatile__("" ::: "memory"); }
extern "C" noinline void squashfs_stat_bench_end() { __asm__ __volatile__("" ::: "memory"); }

namespace {

int copy_read(mtd_device *m, loff_t from, size_t len, size_t *retlen, u8 *buf) {
  ram_mtd *r = ram_mtd::of(m);
  memcpy(buf, r->mem + from, len);
  *retlen = len;
  return 0;
}

constexpr const char *NODE = "/bench-squashfs-dev";
constexpr const char *MNT = "/bench-squashfs";

}  // namespace

SELFTEST(squashfs_bench, mount_and_first_read) {
  kernel_buffers g;
  static ram_mtd r;
  size_t len = (size_t)(squashfs_b64k_img_end - squashfs_b64k_img);
  if (!r.init("bench-squashfs", (len + 0xffff) & ~(size_t)0xffff, 64 * 1024))
    SELFTEST_SKIP("no memory for the flash image");
  r.put(0, squashfs_b64k_img, len);
  r.mtd.read = copy_read;
  ASSERT_TRUE(mtd_device_register(&r.mtd, nullptr, 0) == 0);
  (void)sys_unlink(U(NODE));
  ASSERT_TRUE(sys_mknod(U(NODE), S_IFBLK | 0600, (31u << 8) | (unsigned)r.mtd.index) == 0);
  (void)sys_mkdir(U(MNT), 0755);
  selftest_bench_begin();
  u32 start = read_c0_count();
  long err = sys_mount(U(NODE), U(MNT), U("squashfs"), MS_RDONLY, 0);
  u32 mount_ticks = read_c0_count() - start;
  selftest_bench_end();
  ASSERT_TRUE(err == 0);
  printk("mount_root_from_flash %u instructions\n", mount_ticks * 2);

  long fd = sys_open(U("/bench-squashfs/f65536"), O_RDONLY, 0);
  ASSERT_TRUE(fd >= 0);
  u8 *buf = (u8 *)vmalloc(65536);
  ASSERT_TRUE(buf != nullptr);
  selftest_bench_begin();
  start = read_c0_count();
  long n = sys_read((unsigned)fd, U(buf), 65536);
  u32 read_ticks = read_c0_count() - start;
  selftest_bench_end();
  EXPECT_EQ(n, 65536);
  bool same = true;
  for (u32 i = 0; i < 65536; i++) same &= buf[i] == (u8)((i * 7 + 65536) & 0xff);
  EXPECT_TRUE(same);
  printk("squashfs_read_64k %u instructions\n", read_ticks * 2);
  vfree(buf);
  (void)sys_close((unsigned)fd);

  // A stat of a path whose entries and inodes are all cached.
  static user_stat64 st;
  const char *path = "/bench-squashfs/d1/d2/d3/leaf";
  EXPECT_EQ(sys_stat64(U(path), U(&st)), 0);
  constexpr u32 N = 64;
  u32 ticks = 0;
  bool ok = true;
  {
    irq_save_guard ig;
    squashfs_stat_bench_begin();
    start = read_c0_count();
    for (u32 i = 0; i < N; i++) ok &= sys_stat64(U(path), U(&st)) == 0;
    ticks = read_c0_count() - start;
    squashfs_stat_bench_end();
  }
  EXPECT_TRUE(ok);
  printk("squashfs_stat_cached %u instructions\n", ticks * 2 / N);
  (void)sys_umount(U(MNT));
  (void)sys_unlink(U(NODE));
  ram_mtd_drop(&r);
}
