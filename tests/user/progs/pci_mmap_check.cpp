// /init of the PCI mapping archive, on a board with one emulated endpoint
// at 00:00.0 (BAR 0: 64 KiB of memory, BAR 1: 4 KiB, BAR 4: 256 I/O ports,
// which get no space as the host has no port window):
// its memory BARs mapped through the sysfs "resourceN" files (page offsets
// within the BAR) and through the /proc/bus/pci function file (absolute
// bus pages, after the ioctl that selects memory space); registers
// written through one mapping read back through the other, and the
// refusals of each path. Reports in TAP, then powers the board off.
#include <vu/errno.h>
#include <vu/file.h>
#include <vu/fs.h>
#include <vu/fsops.h>
#include <vu/mman.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>

namespace {

constexpr const char *kDev = "/sys/bus/pci/devices/0000:00:00.0";
constexpr const char *kProc = "/proc/bus/pci/00/00.0";
constexpr unsigned long kMemFlag = 0x200;
// The /proc function file's ioctls: "PCI" in the top three bytes.
constexpr unsigned PCIIOC_CONTROLLER = 0x50434900, PCIIOC_MMAP_IS_MEM = 0x50434902;

struct bar {
  unsigned long start, end, flags;
  unsigned long len() const { return end > start ? end - start + 1 : 0; }
};
bar bars[6];

char path_buf[96];
const char *dev_file(const char *name) {
  snprintf(path_buf, sizeof path_buf, "%s/%s", kDev, name);
  return path_buf;
}

unsigned long hex(const char *&s) {
  while (*s == ' ' || *s == '\n') s++;
  if (s[0] == '0' && s[1] == 'x') s += 2;
  unsigned long v = 0;
  for (;; s++) {
    char c = *s;
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) break;
    v = v * 16 + (unsigned long)d;
  }
  return v;
}

// The BARs from the function's "resource" file: start, end and flags a line.
bool read_bars() {
  const char *s = read_text(dev_file("resource"));
  if (!s) return false;
  for (bar &b : bars) {
    b.start = hex(s);
    b.end = hex(s);
    b.flags = hex(s);
  }
  return true;
}

long map(int fd, unsigned long len, long prot, unsigned long pgoff) {
  return vu_syscall(NR_mmap2, 0, (long)len, prot, MAP_SHARED, fd, (long)pgoff);
}
void unmap(long addr, unsigned long len) { vu_syscall(NR_munmap, addr, (long)len); }
long ioctl(int fd, unsigned cmd, long arg) { return vu_syscall(NR_ioctl, fd, (long)cmd, arg); }

volatile unsigned *word(long base, unsigned off) { return (volatile unsigned *)(base + (long)off); }

// Mappings kept from one case to the next: BAR 0 through each path.
long sys_bar0, proc_bar0;

void setup() {
  TAP_EQ(write_text(dev_file("enable"), "1"), 1, "memory decoding is switched on through \"enable\"");
  if (!tap_ok(read_bars(), "the \"resource\" file lists the BARs")) return;
  tap_ok((bars[0].flags & kMemFlag) && bars[0].len() == 0x10000, "BAR 0 is 64 KiB of memory at %#lx",
         bars[0].start);
  tap_ok((bars[1].flags & kMemFlag) && bars[1].len() == 0x1000, "BAR 1 is 4 KiB of memory at %#lx", bars[1].start);
  tap_ok(!bars[4].start && !bars[4].end && !bars[4].flags, "the I/O BAR was given no ports");
}

void through_sysfs() {
  long fd = sys_open(dev_file("resource0"), O_RDWR);
  if (!tap_ok(fd >= 0, "resource0 opens for reading and writing")) return;
  sys_bar0 = map((int)fd, 0x10000, PROT_READ | PROT_WRITE, 0);
  if (!tap_ok(sys_bar0 > 0, "the whole BAR maps from page 0 (%ld)", sys_bar0)) return;
  TAP_EQ(*word(sys_bar0, 0x200), 0, "an untouched register reads 0");
  *word(sys_bar0, 0x100) = 0x5a5a0001u;
  *word(sys_bar0, 0xfffc) = 0x0000beefu;
  TAP_EQ(*word(sys_bar0, 0x100), 0x5a5a0001u, "a register written through the mapping reads back");
  // The last page alone, at page offset 15: the same register as above.
  long last = map((int)fd, 0x1000, PROT_READ, 15);
  if (tap_ok(last > 0, "page offset 15 of the 64 KiB BAR maps")) {
    TAP_EQ(*word(last, 0xffc), 0xbeefu, "its last word is the one written at 0xfffc");
    unmap(last, 0x1000);
  }
  TAP_EQ(map((int)fd, 0x1000, PROT_READ, 16), -EINVAL, "page offset 16 is past the BAR");
  TAP_EQ(map((int)fd, 0x2000, PROT_READ, 15), -EINVAL, "two pages from page 15 reach past its end");
  TAP_EQ(map((int)fd, 0x11000, PROT_READ, 0), -EINVAL, "a mapping longer than the BAR");
  sys_close((int)fd);

  // Read-only opens map for reading only.
  fd = sys_open(dev_file("resource0"), O_RDONLY);
  if (tap_ok(fd >= 0, "resource0 opens read-only")) {
    TAP_EQ(map((int)fd, 0x1000, PROT_READ | PROT_WRITE, 0), -EACCES, "no shared write mapping of a read-only open");
    long ro = map((int)fd, 0x1000, PROT_READ, 0);
    if (tap_ok(ro > 0, "a read mapping of a read-only open")) {
      TAP_EQ(*word(ro, 0x100), 0x5a5a0001u, "it sees the same register");
      unmap(ro, 0x1000);
    }
    sys_close((int)fd);
  }
  // BAR 1 is a file of its own, one page long.
  fd = sys_open(dev_file("resource1"), O_RDWR);
  if (tap_ok(fd >= 0, "resource1 opens")) {
    long b1 = map((int)fd, 0x1000, PROT_READ | PROT_WRITE, 0);
    if (tap_ok(b1 > 0, "BAR 1 maps")) {
      *word(b1, 0x10) = 0x11110010u;
      TAP_EQ(*word(b1, 0x10), 0x11110010u, "BAR 1's register reads back");
      TAP_EQ(*word(sys_bar0, 0x10), 0, "BAR 0's register at the same offset is another one");
      unmap(b1, 0x1000);
    }
    TAP_EQ(map((int)fd, 0x1000, PROT_READ, 1), -EINVAL, "page 1 of a one-page BAR");
    sys_close((int)fd);
  }
  // Ports are never mapped: an I/O BAR's file has no mapping operation,
  // and this one without ports has no file at all.
  TAP_EQ(sys_open(dev_file("resource4"), O_RDWR), -ENOENT, "no resource4 file for the port BAR");
}

void through_proc() {
  long fd = sys_open(kProc, O_RDWR);
  if (!tap_ok(fd >= 0, "%s opens for reading and writing", kProc)) return;
  TAP_EQ(ioctl((int)fd, PCIIOC_CONTROLLER, 0), 0, "the function's domain is 0");
  unsigned long page0 = bars[0].start >> 12;
  // A fresh open maps I/O space, which does not exist here.
  TAP_EQ(map((int)fd, 0x1000, PROT_READ, page0), -EINVAL, "I/O state gives no mapping");
  TAP_EQ(ioctl((int)fd, PCIIOC_MMAP_IS_MEM, 0), 0, "the ioctl selects memory space");
  proc_bar0 = map((int)fd, 0x10000, PROT_READ | PROT_WRITE, page0);
  if (tap_ok(proc_bar0 > 0, "BAR 0 maps at its absolute bus page %#lx", page0)) {
    TAP_EQ(*word(proc_bar0, 0x100), 0x5a5a0001u, "the register written through sysfs reads the same here");
    *word(proc_bar0, 0x104) = 0x0badf00du;
    if (sys_bar0 > 0) TAP_EQ(*word(sys_bar0, 0x104), 0x0badf00du, "and one written here reads the same there");
  }
  unsigned long page1 = bars[1].start >> 12;
  long b1 = map((int)fd, 0x1000, PROT_READ, page1);
  if (tap_ok(b1 > 0, "BAR 1 maps at its bus page %#lx", page1)) {
    TAP_EQ(*word(b1, 0x10), 0x11110010u, "BAR 1's register written through sysfs");
    unmap(b1, 0x1000);
  }
  TAP_EQ(map((int)fd, 0x1000, PROT_READ, 0), -ENODEV, "bus page 0 belongs to no BAR");
  TAP_EQ(map((int)fd, 0x2000, PROT_READ, page0 + 15), -ENODEV, "a mapping running past BAR 0's end");
  sys_close((int)fd);

  fd = sys_open(kProc, O_RDONLY);
  if (tap_ok(fd >= 0, "%s opens read-only", kProc)) {
    TAP_EQ(ioctl((int)fd, PCIIOC_MMAP_IS_MEM, 0), 0, "memory space on the read-only open");
    TAP_EQ(map((int)fd, 0x1000, PROT_READ | PROT_WRITE, page0), -EACCES,
           "no shared write mapping of a read-only open");
    long ro = map((int)fd, 0x1000, PROT_READ, page0);
    if (tap_ok(ro > 0, "a read mapping of a read-only open")) {
      TAP_EQ(*word(ro, 0x104), 0x0badf00du, "it sees the device's register");
      unmap(ro, 0x1000);
    }
    sys_close((int)fd);
  }
  if (proc_bar0 > 0) unmap(proc_bar0, 0x10000);
  if (sys_bar0 > 0) unmap(sys_bar0, 0x10000);
}

}  // namespace

int main(int, char **, char **) {
  report_to_kmsg();
  sys_mkdir("/proc", 0555);
  sys_mkdir("/sys", 0555);
  if (!tap_ok(sys_mount("proc", "/proc", "proc", 0, nullptr) == 0, "mount /proc")) return tap_finish();
  if (!tap_ok(sys_mount("sysfs", "/sys", "sysfs", 0, nullptr) == 0, "mount /sys")) return tap_finish();
  static const tap_case cases[] = {
      {"the endpoint's BARs", setup},
      {"mapping through resourceN", through_sysfs},
      {"mapping through /proc/bus/pci", through_proc},
  };
  return tap_run_cases(cases);
}
