// /init of the memory-calls archive: pages locked with mlock, mlock2,
// mlockall and their undoing, seen through the Mlocked and Unevictable
// rows of /proc/meminfo and /proc/vmstat; shared and private mappings of
// /dev/zero across fork; extended attributes on tmpfs, for root and for an
// unprivileged user; splicing a tmpfs file into a pipe by page reference;
// and System V segments destroyed at their last detach when
// kernel.shm_rmid_forced is set; the largest resident set in getrusage and
// wait4. Powers the board off when every check
// passed; otherwise exits with the number of the first failed check.
#include <vu/child.h>
#include <vu/file.h>
#include <vu/ipc.h>
#include <vu/mman.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>

namespace {

long sys_mount(const char *dev, const char *dir, const char *type, unsigned long flags, const void *data) {
  return vu_syscall(NR_mount, (long)dev, (long)dir, (long)type, (long)flags, (long)data);
}
long mmap(unsigned long addr, unsigned long len, long prot, long flags, int fd) {
  return vu_syscall(NR_mmap2, (long)addr, (long)len, prot, flags, fd, 0);
}
long munmap(long addr, unsigned long len) { return vu_syscall(NR_munmap, addr, (long)len); }
long mlock(long addr, unsigned long len) { return vu_syscall(NR_mlock, addr, (long)len); }
long munlock(long addr, unsigned long len) { return vu_syscall(NR_munlock, addr, (long)len); }
long setxattr(const char *path, const char *name, const void *value, long size, long flags) {
  return vu_syscall(NR_setxattr, (long)path, (long)name, (long)value, size, flags);
}
long getxattr(const char *path, const char *name, void *value, long size) {
  return vu_syscall(NR_getxattr, (long)path, (long)name, (long)value, size);
}
long listxattr(const char *path, char *list, long size) {
  return vu_syscall(NR_listxattr, (long)path, (long)list, size);
}
long removexattr(const char *path, const char *name) { return vu_syscall(NR_removexattr, (long)path, (long)name); }
long ipc(long call, long first, long second, long third, const void *ptr) {
  return vu_syscall(NR_ipc, call, first, second, third, (long)ptr, 0);
}

[[noreturn]] void child_exit(long code) {
  vu_syscall(NR_exit, code);
  for (;;) {
  }
}

char text[16384];

// Whether a list of NUL-terminated names holds `name`.
bool lists_name(const char *list, long n, const char *name) {
  for (long i = 0; i < n; i += (long)strlen(list + i) + 1)
    if (!strcmp(list + i, name)) return true;
  return false;
}

// The number after a row's name in a file of "name value" lines.
long row(const char *path, const char *name) {
  if (read_file(path, text, sizeof text) < 0) return -1;
  size_t len = strlen(name);
  for (char *line = text; *line;) {
    if (!memcmp(line, name, len) && (line[len] == ' ' || line[len] == ':')) {
      const char *p = line + len;
      while (*p == ' ' || *p == ':') p++;
      long v = 0;
      while (*p >= '0' && *p <= '9') v = v * 10 + (*p++ - '0');
      return v;
    }
    char *end = strchr(line, '\n');
    if (!end) break;
    line = end + 1;
  }
  return -1;
}

struct lock_counts {
  long mlocked_kb, unevictable_kb, nr_mlock, nr_unevictable;
};
lock_counts counts() {
  return {row("/proc/meminfo", "Mlocked"), row("/proc/meminfo", "Unevictable"), row("/proc/vmstat", "nr_mlock"),
          row("/proc/vmstat", "nr_unevictable")};
}
// The change from `base` is `pages` in all four figures.
bool moved_by(const lock_counts &base, long pages) {
  lock_counts now = counts();
  bool ok = now.mlocked_kb - base.mlocked_kb == pages * 4 && now.unevictable_kb - base.unevictable_kb == pages * 4 &&
            now.nr_mlock - base.nr_mlock == pages && now.nr_unevictable - base.nr_unevictable == pages;
  if (!ok)
    tap_diag("  Mlocked %ld kB, Unevictable %ld kB, nr_mlock %ld, nr_unevictable %ld; base %ld %ld %ld %ld",
             now.mlocked_kb, now.unevictable_kb, now.nr_mlock, now.nr_unevictable, base.mlocked_kb,
             base.unevictable_kb, base.nr_mlock, base.nr_unevictable);
  return ok;
}

void memory_locking() {
  lock_counts base = counts();
  tap_ok(base.mlocked_kb >= 0 && base.unevictable_kb >= 0 && base.nr_mlock >= 0 && base.nr_unevictable >= 0,
        "meminfo and vmstat have the locked and unevictable rows");
  long a = mmap(0, 8 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1);
  tap_ok(a > 0, "map eight anonymous pages");
  volatile char *p = (volatile char *)a;
  p[0] = 1;  // three present before the lock
  p[PAGE_SIZE] = 1;
  p[2 * PAGE_SIZE] = 1;
  TAP_EQ(mlock(a, 8 * PAGE_SIZE), 0, "mlock all eight");
  tap_ok(moved_by(base, 8), "eight pages locked and unevictable");
  TAP_EQ(munlock(a + 4 * PAGE_SIZE, 4 * PAGE_SIZE), 0, "munlock the upper half");
  tap_ok(moved_by(base, 4), "four are evictable again");
  TAP_EQ(munmap(a, 8 * PAGE_SIZE), 0, "unmap the range");
  tap_ok(moved_by(base, 0), "unmapping returns the locked pages");

  long b = mmap(0, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1);
  TAP_EQ(vu_syscall(NR_mlock2, b, 4 * PAGE_SIZE, MLOCK_ONFAULT), 0, "mlock2 with lock on fault");
  tap_ok(moved_by(base, 0), "locks no page that is not there");
  ((volatile char *)b)[PAGE_SIZE] = 1;
  tap_ok(moved_by(base, 1), "a fault brings a locked page");
  TAP_EQ(vu_syscall(NR_mlock2, b, PAGE_SIZE, 2), -EINVAL, "mlock2 with an unknown flag: EINVAL");
  TAP_EQ(munmap(b, 4 * PAGE_SIZE), 0, "unmap it");
  tap_ok(moved_by(base, 0), "and the page is unlocked");

  // One file page under two locked mappings stays locked until both let go.
  long fd = vu_syscall(NR_memfd_create, (long)"locked", 0);
  vu_syscall(NR_ftruncate, fd, (long)PAGE_SIZE);
  long m1 = mmap(0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd);
  long m2 = mmap(0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd);
  tap_ok(m1 > 0 && m2 > 0, "map one memfd page twice");
  ((volatile char *)m1)[0] = 7;
  tap_ok(mlock(m1, PAGE_SIZE) == 0 && mlock(m2, PAGE_SIZE) == 0 && ((volatile char *)m2)[0] == 7, "lock both mappings");
  tap_ok(moved_by(base, 1), "the page is locked once");
  TAP_EQ(munlock(m1, PAGE_SIZE), 0, "unlock the first");
  tap_ok(moved_by(base, 1), "the other locked mapping keeps it locked");
  TAP_EQ(munmap(m2, PAGE_SIZE), 0, "unmap the second");
  tap_ok(moved_by(base, 0), "now it is evictable");
  munmap(m1, PAGE_SIZE);
  sys_close((int)fd);

  TAP_EQ(vu_syscall(NR_mlockall, MCL_FUTURE), 0, "mlockall for future mappings");
  long c = mmap(0, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1);
  tap_ok(c > 0 && moved_by(base, 2), "a new mapping is locked and populated");
  TAP_EQ(vu_syscall(NR_munlockall), 0, "munlockall");
  tap_ok(moved_by(base, 0), "returns its pages");
  munmap(c, 2 * PAGE_SIZE);
}

void zero_mappings() {
  TAP_EQ(vu_syscall(NR_mknod, (long)"/dev/zero", 020666, (1 << 8) | 5), 0, "make /dev/zero");
  long fd = sys_open("/dev/zero", O_RDWR);
  tap_ok(fd >= 0, "open /dev/zero");
  long s = mmap(0, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd);
  long q = mmap(0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE, (int)fd);
  tap_ok(s > 0 && q > 0, "map it shared and private");
  volatile unsigned *sw = (volatile unsigned *)s, *qw = (volatile unsigned *)q;
  tap_ok(sw[0] == 0 && sw[PAGE_SIZE / 4 + 7] == 0 && qw[3] == 0, "both read zeros");
  sw[1] = 0x11;
  long pid = vu_syscall(NR_fork);
  if (pid == 0) {
    long ok = sw[1] == 0x11;
    sw[PAGE_SIZE / 4] = 0x1234;
    qw[0] = 0x5678;
    child_exit(ok ? 0 : 1);
  }
  TAP_EQ(wait_exit_code(pid), 0, "the child sees the parent's shared write");
  tap_ok(sw[PAGE_SIZE / 4] == 0x1234, "the parent sees the child's shared write");
  tap_ok(qw[0] == 0, "but not its private one");
  munmap(s, 2 * PAGE_SIZE);
  munmap(q, PAGE_SIZE);
  sys_close((int)fd);
}

void tmpfs_xattrs() {
  vu_syscall(NR_mkdir, (long)"/tmp", 0777);
  TAP_EQ(sys_mount("tmpfs", "/tmp", "tmpfs", 0, nullptr), 0, "mount tmpfs on /tmp");
  const char *f = "/tmp/x";
  long fd = sys_open(f, O_CREAT | O_WRONLY, 0644);
  tap_ok(fd >= 0, "create a file");
  sys_close((int)fd);
  TAP_EQ(setxattr(f, "trusted.a", "v1", 2, XATTR_CREATE), 0, "set trusted.a");
  TAP_EQ(setxattr(f, "trusted.a", "v2", 2, XATTR_CREATE), -EEXIST, "XATTR_CREATE on an existing name: EEXIST");
  TAP_EQ(setxattr(f, "trusted.b", "v2", 2, XATTR_REPLACE), -ENODATA, "XATTR_REPLACE on a missing name: ENODATA");
  TAP_EQ(setxattr(f, "trusted.a", "val", 3, XATTR_REPLACE), 0, "XATTR_REPLACE on an existing name");
  char v[16] = {};
  TAP_EQ(getxattr(f, "trusted.a", nullptr, 0), 3, "a zero-size get gives the size");
  TAP_EQ(getxattr(f, "trusted.a", v, 2), -ERANGE, "a short buffer: ERANGE");
  tap_ok(getxattr(f, "trusted.a", v, sizeof v) == 3 && !memcmp(v, "val", 3), "the value reads back");
  TAP_EQ(getxattr(f, "trusted.none", v, sizeof v), -ENODATA, "a missing name: ENODATA");
  TAP_EQ(setxattr(f, "trusted.", "v", 1, 0), -EINVAL, "a bare prefix: EINVAL");
  TAP_EQ(setxattr(f, "user.u", "v", 1, 0), -EOPNOTSUPP, "user. names: EOPNOTSUPP");
  TAP_EQ(setxattr(f, "system.s", "v", 1, 0), -EOPNOTSUPP, "system. names: EOPNOTSUPP");
  TAP_EQ(setxattr(f, "security.s", "sv", 2, 0), 0, "set security.s");
  TAP_EQ(setxattr(f, "trusted.e", "", 0, 0), 0, "an empty value is stored");
  TAP_EQ(getxattr(f, "trusted.e", v, sizeof v), 0, "and reads back empty");
  char list[64];
  long n = listxattr(f, list, sizeof list);
  tap_ok(n == 31 && lists_name(list, n, "trusted.a") && lists_name(list, n, "security.s") &&
            lists_name(list, n, "trusted.e"),
        "root lists all three names");
  TAP_EQ(listxattr(f, list, 10), -ERANGE, "a short list buffer: ERANGE");
  long pid = vu_syscall(NR_fork);
  if (pid == 0) {
    if (vu_syscall(NR_setuid, 1000)) child_exit(1);
    char cl[64], cv[8];
    long cn = listxattr(f, cl, sizeof cl);
    if (cn != 11 || memcmp(cl, "security.s\0", 11)) child_exit(2);
    if (getxattr(f, "trusted.a", cv, sizeof cv) != -ENODATA) child_exit(3);
    if (setxattr(f, "trusted.z", "v", 1, 0) != -EPERM) child_exit(4);
    if (removexattr(f, "trusted.a") != -EPERM) child_exit(5);
    child_exit(0);
  }
  TAP_EQ(wait_exit_code(pid), 0, "without the capability trusted. names are hidden and refused");
  TAP_EQ(removexattr(f, "trusted.a"), 0, "remove trusted.a");
  TAP_EQ(removexattr(f, "trusted.a"), -ENODATA, "removing it again: ENODATA");
  TAP_EQ(getxattr("/tmp", "security.s", v, sizeof v), -ENODATA, "the directory has its own attributes");
  TAP_EQ(setxattr("/tmp", "trusted.d", "d", 1, 0), 0, "and takes them");
}

void tmpfs_splice() {
  long fd = vu_syscall(NR_memfd_create, (long)"spliced", 0);
  static char data[3 * PAGE_SIZE + 100];
  for (unsigned i = 0; i < sizeof data; i++) data[i] = (char)('a' + i % 23);
  tap_ok(fd >= 0 && sys_write((int)fd, data, sizeof data) == (long)sizeof data, "a memfd of three pages and 100 bytes");
  int pfd[2];
  TAP_EQ(vu_syscall(NR_pipe2, (long)pfd, 0), 0, "a pipe");
  long long off = 0;
  TAP_EQ(vu_syscall(NR_splice, fd, (long)&off, pfd[1], 0, 65536, 0), (long)sizeof data,
           "splice stops at the end of the file");
  tap_ok(off == (long long)sizeof data, "and advances the offset");
  static char got[sizeof data];
  long r = 0, n;
  while (r < (long)sizeof got && (n = sys_read(pfd[0], got + r, sizeof got - (size_t)r)) > 0) r += n;
  tap_ok(r == (long)sizeof data && !memcmp(got, data, sizeof data), "the pipe holds the file's bytes");
  TAP_EQ(vu_syscall(NR_splice, fd, (long)&off, pfd[1], 0, 100, 0), 0, "at the end of the file: nothing");
  // The pipe holds the file's own pages: a later write shows through.
  off = 0;
  TAP_EQ(vu_syscall(NR_splice, fd, (long)&off, pfd[1], 0, 10, 0), 10, "splice ten bytes");
  vu_syscall(NR_lseek, fd, 0, 0);
  TAP_EQ(sys_write((int)fd, "ZZ", 2), 2, "overwrite the file's first bytes");
  tap_ok(sys_read(pfd[0], got, 10) == 10 && got[0] == 'Z' && got[1] == 'Z' && got[2] == data[2],
        "the spliced bytes are the page itself");
  // A hole is spliced as zeros from a page made for it.
  long h = vu_syscall(NR_memfd_create, (long)"hole", 0);
  vu_syscall(NR_ftruncate, h, (long)(2 * PAGE_SIZE));
  off = 0;
  TAP_EQ(vu_syscall(NR_splice, h, (long)&off, pfd[1], 0, 2 * PAGE_SIZE, 0), (long)(2 * PAGE_SIZE), "splice a hole");
  r = 0;
  while (r < (long)(2 * PAGE_SIZE) && (n = sys_read(pfd[0], got + r, 2 * PAGE_SIZE - (size_t)r)) > 0) r += n;
  bool zero = r == (long)(2 * PAGE_SIZE);
  for (long i = 0; zero && i < r; i++) zero = got[i] == 0;
  tap_ok(zero, "it reads as zeros");
  sys_close(pfd[0]);
  sys_close(pfd[1]);
  sys_close((int)fd);
  sys_close((int)h);
}

void forced_removal() {
  long fd = sys_open("/proc/sys/kernel/shm_rmid_forced", O_WRONLY);
  tap_ok(fd >= 0 && sys_write((int)fd, "1", 1) == 1, "set kernel.shm_rmid_forced");
  sys_close((int)fd);
  long id = ipc(23, IPC_PRIVATE, (long)PAGE_SIZE, IPC_CREAT | 0600, nullptr);
  tap_ok(id >= 0, "a new segment");
  long pid = vu_syscall(NR_fork);
  if (pid == 0) {
    unsigned long addr = 0;
    long r = ipc(21, id, 0, (long)&addr, nullptr);
    if (r || !addr) child_exit(1);
    ((volatile char *)addr)[0] = 1;
    child_exit(0);  // the exit detaches
  }
  TAP_EQ(wait_exit_code(pid), 0, "a child attaches it and exits");
  static char ds[128];
  TAP_EQ(ipc(24, id, IPC_STAT | IPC_64, 0, ds), -EINVAL, "the last detach destroyed the segment");
  fd = sys_open("/proc/sys/kernel/shm_rmid_forced", O_WRONLY);
  sys_write((int)fd, "0", 1);
  sys_close((int)fd);
  id = ipc(23, IPC_PRIVATE, (long)PAGE_SIZE, IPC_CREAT | 0600, nullptr);
  pid = vu_syscall(NR_fork);
  if (pid == 0) {
    unsigned long addr = 0;
    child_exit(ipc(21, id, 0, (long)&addr, nullptr) ? 1 : 0);
  }
  tap_ok(wait_exit_code(pid) == 0 && ipc(24, id, IPC_STAT | IPC_64, 0, ds) >= 0, "unset, the segment outlives it");
  ipc(24, id, IPC_RMID, 0, nullptr);
}

// The largest resident set: the process's own from its address space's
// high-water mark, and a child's (one that never executed anything) in
// wait4 and in the children's usage.
void resident_set_peak() {
  constexpr unsigned long SIZE = 2 * 1024 * 1024;
  long at = vu_syscall(NR_mmap2, 0, SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  for (unsigned long off = 0; off < SIZE; off += PAGE_SIZE) ((volatile char *)at)[off] = 1;
  vu_syscall(NR_munmap, at, SIZE);
  long ru[18] = {};
  vu_syscall(NR_getrusage, 0 /* RUSAGE_SELF */, (long)ru);
  tap_ok(ru[4] >= 2048, "ru_maxrss covers the 2 MiB the process touched");
  if (ru[4] < 2048) tap_diag("  ru_maxrss %ld KiB", ru[4]);
  long pid = vu_syscall(NR_fork);
  if (pid == 0) {
    long c = vu_syscall(NR_mmap2, 0, SIZE / 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    for (unsigned long off = 0; off < SIZE / 2; off += PAGE_SIZE) ((volatile char *)c)[off] = 1;
    vu_syscall(NR_exit, 0);
  }
  long child[18] = {};
  int status = -1;
  vu_syscall(NR_wait4, pid, (long)&status, 0, (long)child);
  long children[18] = {};
  vu_syscall(NR_getrusage, -1 /* RUSAGE_CHILDREN */, (long)children);
  tap_ok(status == 0 && child[4] >= 1024 && children[4] >= 1024,
        "a child's 1 MiB shows in wait4's and the children's ru_maxrss");
  if (child[4] < 1024 || children[4] < 1024)
    tap_diag("  wait4 %ld KiB, children %ld KiB", child[4], children[4]);
}
}  // namespace

int main(int, char **, char **) {
  vu_syscall(NR_mkdir, (long)"/proc", 0555);
  vu_syscall(NR_mkdir, (long)"/dev", 0755);
  TAP_EQ(sys_mount("proc", "/proc", "proc", 0, nullptr), 0, "mount /proc");
  memory_locking();
  zero_mappings();
  tmpfs_xattrs();
  tmpfs_splice();
  forced_removal();
  resident_set_peak();
  return tap_finish();
}
