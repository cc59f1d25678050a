// /init of the swap archive, booted on a board whose NOR flash has a "swap" partition the host prepared with a swap header:
// swapon and swapoff with their refusals, /proc/swaps and its poll, the
// totals of sysinfo and /proc/meminfo, and swapoff; swap files on a file
// system without a block map.
// Powers the board off when every check passed; otherwise exits with the
// number of the first failed check.
#include <vu/child.h>
#include <vu/errno.h>
#include <vu/fs.h>
#include <vu/fsops.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>

namespace {

constexpr const char *DEV = "/dev/swap0";
constexpr const char *HEADING = "Filename\t\t\t\tType\t\tSize\tUsed\tPriority\n";

long swapon(const char *path, int flags) { return vu_syscall(NR_swapon, (long)path, flags); }
long swapoff(const char *path) { return vu_syscall(NR_swapoff, (long)path); }
struct pollfd_rec {
  int fd;
  short events, revents;
};
constexpr short POLLIN = 1, POLLPRI = 2, POLLERR = 8, POLLRDNORM = 0x40;

// The sysinfo record: the swap totals are words 5 and 6 (after uptime,
// three loads, total, free, shared and buffer RAM), in units of word 13.
struct sysinfo_rec {
  long uptime;
  unsigned long loads[3];
  unsigned long totalram, freeram, sharedram, bufferram, totalswap, freeswap;
  unsigned short procs, pad;
  unsigned long totalhigh, freehigh;
  unsigned mem_unit;
  char rest[8];
};
static_assert(sizeof(sysinfo_rec) == 64);

// A row of /proc/meminfo in KiB, or -1.
long meminfo_kb(const char *row) {
  const char *t = read_text("/proc/meminfo");
  const char *at = t ? strstr(t, row) : nullptr;
  if (!at) return -1;
  at += strlen(row);
  while (*at == ' ') at++;
  long v = 0;
  for (; *at >= '0' && *at <= '9'; at++) v = v * 10 + (*at - '0');
  return v;
}

// The MTD index of the partition named `name`, from /proc/mtd.
int mtd_index(const char *name) {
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
  return idx;
}

void areas_and_refusals() {
  TAP_EQ(strcmp(read_text("/proc/swaps"), HEADING), 0, "/proc/swaps with no area is its heading");
  TAP_EQ(swapoff(DEV), -EINVAL, "swapoff of a device that is not swap");
  TAP_EQ(swapon(DEV, 0x80000), -EINVAL, "swapon with an unknown flag");
  TAP_EQ(swapon("/proc/meminfo", 0), -EINVAL, "swapon of a file that cannot be swap");
  long st = run_in_child([]() -> int {
    if (vu_syscall(NR_setuid, 1000)) return 10;
    if (swapon(DEV, 0) != -EPERM) return 11;
    if (swapoff(DEV) != -EPERM) return 12;
    return 0;
  });
  TAP_EQ(st, 0, "without CAP_SYS_ADMIN both calls are refused");

  long fd = sys_open("/proc/swaps", 0);
  pollfd_rec pf = {(int)fd, (short)(POLLIN | POLLPRI | POLLRDNORM), 0};
  TAP_EQ(vu_syscall(NR_poll, (long)&pf, 1, 0), 1, "poll of /proc/swaps");
  TAP_EQ(pf.revents, (short)(POLLIN | POLLRDNORM), "nothing changed since the open");
  TAP_EQ(swapon(DEV, 0), 0, "swapon of the swap partition");
  TAP_EQ(swapon(DEV, 0), -EBUSY, "a second swapon of it is busy");
  pf.revents = 0;
  (void)vu_syscall(NR_poll, (long)&pf, 1, 0);
  TAP_EQ(pf.revents, (short)(POLLIN | POLLRDNORM | POLLERR | POLLPRI), "poll tells of the change");
  pf.revents = 0;
  (void)vu_syscall(NR_poll, (long)&pf, 1, 0);
  TAP_EQ(pf.revents, (short)(POLLIN | POLLRDNORM), "once");
  sys_close((int)fd);

  long total = meminfo_kb("SwapTotal:");
  const char *t = read_text("/proc/swaps");
  char want[200];
  // The name padded with blanks to 40 columns.
  snprintf(want, sizeof(want), "%s%s%*s%s\t%ld\t%d\t%d\n", HEADING, DEV, (int)(40 - strlen(DEV)), " ", "partition",
           total, 0, -1);
  TAP_EQ(strcmp(t, want), 0, "/proc/swaps shows the area");
  if (strcmp(t, want)) tap_diag("  got \"%s\"", t);
  tap_ok(total > 0 && meminfo_kb("SwapFree:") == total, "meminfo: %ld kB of swap, all free", total);
  sysinfo_rec si;
  TAP_EQ(vu_syscall(NR_sysinfo, (long)&si), 0, "sysinfo");
  TAP_EQ((long)(si.totalswap * si.mem_unit / 1024), total, "sysinfo's swap total");
  TAP_EQ((long)(si.freeswap * si.mem_unit / 1024), total, "sysinfo's free swap");
}

// A swap file of `pages` pages on ramfs, its header written field by field
// in this processor's (big-endian) order.
bool make_swap_file(const char *path, unsigned pages, unsigned last_page, unsigned nr_bad) {
  static unsigned char buf[4096];
  memset(buf, 0, sizeof(buf));
  auto word = [](unsigned char *at, unsigned v) { memcpy(at, &v, 4); };
  word(buf + 1024, 1);
  word(buf + 1028, last_page);
  word(buf + 1032, nr_bad);
  for (unsigned i = 0; i < nr_bad; i++) word(buf + 1536 + 4 * i, 2 + i);
  memcpy(buf + 4086, "SWAPSPACE2", 10);
  long fd = sys_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  bool ok = sys_write((int)fd, buf, sizeof(buf)) == (long)sizeof(buf);
  memset(buf, 0x5a, sizeof(buf));
  for (unsigned i = 1; i < pages; i++) ok &= sys_write((int)fd, buf, sizeof(buf)) == (long)sizeof(buf);
  sys_close((int)fd);
  return ok;
}

// Regular files: a file system without a block map leaves every page a
// hole; a file shorter than its header and one listing bad slots are
// refused before that.
void swap_files() {
  (void)sys_mkdir("/r", 0755);
  TAP_EQ(vu_syscall(NR_mount, (long)"ramfs", (long)"/r", (long)"ramfs", 0, 0), 0, "ramfs on /r");
  struct fcase {
    const char *what;
    unsigned pages, last_page, nr_bad;
  };
  static const fcase cases[] = {
      {"a swap file on ramfs has holes", 16, 15, 0},
      {"a file shorter than its header", 16, 40, 0},
      {"a swap file with bad slots", 16, 15, 2},
  };
  for (const fcase &c : cases) {
    tap_ok(make_swap_file("/r/swapfile", c.pages, c.last_page, c.nr_bad), "make /r/swapfile for: %s", c.what);
    TAP_EQ(swapon("/r/swapfile", 0), -EINVAL, "%s", c.what);
  }
}

void swapoff_checks() {
  TAP_EQ(swapoff(DEV), 0, "swapoff");
  TAP_EQ(strcmp(read_text("/proc/swaps"), HEADING), 0, "/proc/swaps is its heading again");
  TAP_EQ(meminfo_kb("SwapTotal:"), 0l, "no swap left in meminfo");
  TAP_EQ(swapoff(DEV), -EINVAL, "a second swapoff is refused");
}

}  // namespace

int main(int, char **, char **) {
  (void)sys_mkdir("/proc", 0555);
  vu_syscall(NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
  int idx = mtd_index("swap");
  tap_ok(idx >= 0, "a \"swap\" partition: mtd%d", idx);
  if (idx < 0) return tap_finish();
  (void)sys_mkdir("/dev", 0755);
  TAP_EQ(sys_mknod(DEV, S_IFBLK | 0600, (31u << 8) | (unsigned)idx), 0, "mknod %s", DEV);
  swap_files();
  areas_and_refusals();
  swapoff_checks();
  return tap_finish();
}
