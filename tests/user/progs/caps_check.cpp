// /init of the capability archive: what a program needs to map the lowest
// page, to write file capabilities and other "security." attributes, and
// to change vm.mmap_min_addr, checked as root, as root without the
// capability in question, and as an ordinary user. Powers the board off
// when every check passed; otherwise exits with the number of the first
// failed check.
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>

namespace {

enum : long { NR_setuid = 4023, NR_capget = 4204, NR_capset = 4205, NR_setxattr = 4224, NR_removexattr = 4233 };
enum : int { EPERM = 1, EOPNOTSUPP = 122 };
enum : int { CAP_SYS_RAWIO = 17, CAP_SETFCAP = 31 };
constexpr long PROT_RW = 3, MAP_PRIVATE = 2, MAP_FIXED = 0x10, MAP_ANONYMOUS = 0x800;

int failures, first_failure, check_no;
// A forked child reports its checks as comments; its exit status is the
// parent's one check of them, so the numbering stays the parent's.
bool child;
void check(bool ok, const char *what) {
  check_no++;
  if (child) {
    tap_diag("%s %s", ok ? "passed:" : "FAILED:", what);
    if (!ok) failures++;
    return;
  }
  if (!tap_ok(ok, "%s", what)) {
    failures++;
    if (!first_failure) first_failure = check_no;
  }
}
void check_eq(long got, long want, const char *what) {
  check(got == want, what);
  if (got != want) tap_diag("  got %ld, want %ld", got, want);
}

long mount(const char *dev, const char *dir, const char *type) {
  return vu_syscall(NR_mount, (long)dev, (long)dir, (long)type, 0, 0);
}
long map_at(unsigned long addr) {
  return vu_syscall(NR_mmap2, (long)addr, 4096, PROT_RW, MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS, -1, 0);
}
long setxattr(const char *path, const char *name, const void *value, long size) {
  return vu_syscall(NR_setxattr, (long)path, (long)name, (long)value, size, 0);
}
long removexattr(const char *path, const char *name) { return vu_syscall(NR_removexattr, (long)path, (long)name); }

// Takes the capabilities out of the effective set.
long drop_effective(int a, int b) {
  unsigned header[2] = {0x20080522, 0};
  unsigned data[6];
  long r = vu_syscall(NR_capget, (long)header, (long)data);
  if (r) return r;
  data[a / 32 * 3] &= ~(1u << (a % 32));
  data[b / 32 * 3] &= ~(1u << (b % 32));
  return vu_syscall(NR_capset, (long)header, (long)data);
}

long read_file(const char *path, char *buf, size_t size) {
  long fd = sys_open(path, O_RDONLY);
  if (fd < 0) return fd;
  long n = sys_read((int)fd, buf, size - 1);
  sys_close((int)fd);
  if (n >= 0) buf[n] = 0;
  return n;
}
long write_file(const char *path, const char *text) {
  long fd = sys_open(path, O_WRONLY);
  if (fd < 0) return fd;
  long n = sys_write((int)fd, text, strlen(text));
  sys_close((int)fd);
  return n;
}

// A version-2 file capability record: no capabilities, not effective.
const unsigned char file_caps[20] = {0, 0, 0, 2};
const char *const SYSFS_FILE = "/sys/kernel/fscaps";

// Runs fn in a child and checks that it exited 0 (its checks passed).
void in_child(void (*fn)(), const char *what) {
  long pid = vu_syscall(NR_fork);
  if (pid == 0) {
    child = true;
    fn();
    vu_syscall(NR_exit, failures ? 1 : 0);
  }
  int st = -1;
  vu_syscall(NR_wait4, pid, (long)&st, 0, 0);
  check(st == 0, what);
}

void root_without_caps() {
  check_eq(drop_effective(CAP_SYS_RAWIO, CAP_SETFCAP), 0, "drop CAP_SYS_RAWIO and CAP_SETFCAP");
  check_eq(map_at(0), -EPERM, "without CAP_SYS_RAWIO the page at 0 cannot be mapped");
  check_eq(map_at(4096), 4096, "the page at the minimum address can");
  check_eq(setxattr(SYSFS_FILE, "security.capability", file_caps, 20), -EPERM,
           "without CAP_SETFCAP file capabilities cannot be set");
  check_eq(removexattr(SYSFS_FILE, "security.capability"), -EPERM, "nor removed");
  check_eq(setxattr(SYSFS_FILE, "security.label", "x", 1), -EOPNOTSUPP,
           "another security name passes with CAP_SYS_ADMIN");
  check_eq(write_file("/proc/sys/vm/mmap_min_addr", "0"), -EPERM,
           "without CAP_SYS_RAWIO vm.mmap_min_addr cannot be written");
  char buf[32];
  check(read_file("/proc/sys/vm/mmap_min_addr", buf, sizeof buf) == 5 && !strcmp(buf, "4096\n"),
        "vm.mmap_min_addr is still 4096");
}

void ordinary_user() {
  check_eq(vu_syscall(NR_setuid, 1000), 0, "setuid(1000)");
  check_eq(map_at(0), -EPERM, "an ordinary user cannot map the page at 0");
  check_eq(setxattr(SYSFS_FILE, "security.capability", file_caps, 20), -EPERM,
           "nor set file capabilities");
  check_eq(setxattr(SYSFS_FILE, "security.label", "x", 1), -EPERM, "nor another security name");
}

}  // namespace

int main(int, char **, char **) {
  vu_syscall(NR_mkdir, (long)"/proc", 0555);
  vu_syscall(NR_mkdir, (long)"/sys", 0555);
  check_eq(mount("proc", "/proc", "proc"), 0, "mount proc");
  check_eq(mount("sysfs", "/sys", "sysfs"), 0, "mount sysfs");
  // Root passes the capability rule; sysfs then refuses the name itself.
  check_eq(setxattr(SYSFS_FILE, "security.capability", file_caps, 20), -EOPNOTSUPP,
           "root passes the file-capability rule");
  check_eq(map_at(0), 0, "root maps the page at 0");
  vu_syscall(NR_munmap, 0, 4096);
  in_child(root_without_caps, "root without the capabilities");
  in_child(ordinary_user, "an ordinary user");
  tap_done();
  if (failures) return first_failure;
  sys_reboot(0xfee1dead, 0x28121969, 0x4321fedc);
  return 0;
}
