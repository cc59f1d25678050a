// /init of the write-back archive, on a board with NOR flash: a write to
// an mtdblock device file that is never synced reaches the flash through
// the device's flusher (Dirty: in /proc/meminfo falls back to 0), and
// vm.drop_caches takes 1 to 4 only. Powers the board off with the device
// file still open, so that the host sees what the flusher wrote; exits
// with the number of failed checks otherwise.
#include <vu/blockdev.h>
#include <vu/fsops.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>
#include <vu/time.h>

namespace {

// A "Name:  N kB" figure of /proc/meminfo, or -1.
long meminfo_kb(const char *name) {
  const char *t = read_text("/proc/meminfo");
  const char *at = t ? strstr(t, name) : nullptr;
  if (!at) return -1;
  at += strlen(name);
  while (*at == ' ') at++;
  long v = 0;
  for (; *at >= '0' && *at <= '9'; at++) v = v * 10 + (*at - '0');
  return v;
}

// The index and erase size of the MTD partition named `name`.
int mtd_find(const char *name, unsigned long *erasesize) {
  const char *t = read_text("/proc/mtd");
  if (!t) return -1;
  char quoted[40];
  snprintf(quoted, sizeof(quoted), "\"%s\"", name);
  const char *at = strstr(t, quoted);
  if (!at) return -1;
  while (at > t && at[-1] != '\n') at--;
  if (strncmp(at, "mtd", 3)) return -1;
  int idx = 0;
  for (at += 3; *at >= '0' && *at <= '9'; at++) idx = idx * 10 + (*at - '0');
  // "mtdN: SIZE ERASE": the second hex word.
  at += 2;
  while (*at && *at != ' ') at++;
  unsigned long e = 0;
  for (at++; *at && *at != ' '; at++) e = e * 16 + (unsigned long)(*at <= '9' ? *at - '0' : *at - 'a' + 10);
  *erasesize = e;
  return idx;
}

}  // namespace

int main(int, char **, char **) {
  // The board has no console: the report goes to the kernel log.
  sys_mkdir("/dev", 0755);
  vu_syscall(NR_mknod, (long)"/dev/kmsg", 0x2000 | 0600, (long)((1u << 8) | 11u));
  long kmsg = sys_open("/dev/kmsg", O_WRONLY);
  if (kmsg >= 0 && kmsg != 1) vu_syscall(NR_dup2, kmsg, 1);
  sys_mkdir("/proc", 0555);
  TAP_EQ(sys_mount("proc", "/proc", "proc", 0), 0, "proc on /proc");
  unsigned long erase = 0;
  int idx = mtd_find("data", &erase);
  tap_ok(idx >= 0 && erase >= 8192, "the data partition is in /proc/mtd");
  tap_diag("erasesize %lu", erase);
  vu_syscall(NR_mknod, (long)"/dev/blk", 0x6000 | 0600, (long)((31u << 8) | (unsigned)idx));

  // Short intervals: the flusher's period and the age of old data.
  TAP_EQ(write_text("/proc/sys/vm/dirty_writeback_centisecs", "50"), 2, "vm.dirty_writeback_centisecs 50");
  TAP_EQ(write_text("/proc/sys/vm/dirty_expire_centisecs", "100"), 3, "vm.dirty_expire_centisecs 100");

  long fd = sys_open("/dev/blk", O_RDWR);
  TAP_EQ(fd >= 0, 1, "the mtdblock device file opens");
  static char buf[8192];
  memset(buf, 'W', sizeof buf);
  // Across the boundary of the first two erase blocks.
  TAP_EQ(sys_pwrite((int)fd, buf, sizeof buf, (long)erase - 4096), (long)sizeof buf, "a write across two erase blocks");
  TAP_EQ(meminfo_kb("Dirty:") > 0, 1, "leaves dirty pages");
  int waited = 0;
  while ((meminfo_kb("Dirty:") > 0 || meminfo_kb("Writeback:") > 0) && waited < 100) {
    sleep_ms(100);
    waited++;
  }
  tap_diag("clean after %d00 ms", waited);
  TAP_EQ(meminfo_kb("Dirty:"), 0, "the flusher wrote them without sync");
  TAP_EQ(meminfo_kb("Writeback:"), 0, "and their write-back ended");

  // Without a period nothing is written until asked.
  int spare = mtd_find("spare", &erase);
  vu_syscall(NR_mknod, (long)"/dev/spare", 0x6000 | 0600, (long)((31u << 8) | (unsigned)spare));
  TAP_EQ(write_text("/proc/sys/vm/dirty_writeback_centisecs", "0"), 1, "vm.dirty_writeback_centisecs 0");
  long fd2 = sys_open("/dev/spare", O_RDWR);
  TAP_EQ(sys_pwrite((int)fd2, buf, 4096, 0), 4096, "a write to a second device");
  sleep_ms(1500);
  TAP_EQ(meminfo_kb("Dirty:") > 0, 1, "stays dirty without periodic passes");
  TAP_EQ(sys_fsync((int)fd2), 0, "until fsync");
  TAP_EQ(meminfo_kb("Dirty:"), 0, "which writes it");
  sys_close((int)fd2);

  // vm.block_dump names whoever dirties an inode.
  TAP_EQ(write_text("/proc/sys/vm/block_dump", "1"), 1, "vm.block_dump 1");
  long f = sys_open("/dumped", O_WRONLY | O_CREAT, 0644);
  sys_close((int)f);
  TAP_EQ(sys_chmod("/dumped", 0600), 0, "a chmod that dirties a new file");
  TAP_EQ(write_text("/proc/sys/vm/block_dump", "0"), 1, "vm.block_dump 0");

  TAP_EQ(write_text("/proc/sys/vm/drop_caches", "3"), 1, "vm.drop_caches 3");
  TAP_EQ(write_text("/proc/sys/vm/drop_caches", "5"), -22, "vm.drop_caches 5 is refused");
  TAP_EQ(write_text("/proc/sys/vm/drop_caches", "4"), 1, "vm.drop_caches 4");
  TAP_EQ(write_text("/proc/sys/vm/drop_caches", "1"), 1, "vm.drop_caches 1 after 4");

  int failed = tap_done();
  if (failed) return failed;
  // fd stays open: the last erase block is still in mtdblock's cache.
  sys_reboot(0xfee1dead, 0x28121969, 0x4321fedc);
  return 0;
}
