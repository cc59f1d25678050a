// /init of the character-device archive: the memory devices (null, zero,
// full, port and the empty minors), the random devices and getrandom, and
// the terminal nodes that need no controlling terminal, through nodes it
// makes itself; SysRq keys written to /proc/sysrq-trigger: a manual
// out-of-memory kill of a memory hog, and an emergency read-only remount
// that leaves in-memory file systems writable. The report goes to
// /dev/kmsg, the kernel's log buffer.
// Powers the board off when every check passed; otherwise exits with
// the number of the first failed check.
#include <vu/mman.h>
#include <vu/signal.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>
#include <vu/time.h>

namespace {

// The device number packs the major above an 8-bit minor, so 5 and 2 give 0x502. main ignores the
// result, so a node that could not be made shows up later as a failed open.
long mknod(const char *path, unsigned major, unsigned minor) {
  return vu_syscall(NR_mknod, (long)path, S_IFCHR | 0666, (long)((major << 8) | minor));
}
long lseek(int fd, long off, int whence) { return vu_syscall(NR_lseek, fd, off, whence); }
long getrandom(void *buf, size_t n, unsigned flags) { return vu_syscall(NR_getrandom, (long)buf, (long)n, flags); }

// Scratch space shared by the checks, both as data to write and as a target for reads. Bytes left
// by one check are still there in the next, so a check that looks for zeros first stores something
// else.
unsigned char big[16384];

// Returns the raw result of the call: an address, or a small negative error number. Callers
// therefore test for the range just below zero.
long map_anon(long len, long share) {
  return vu_syscall(NR_mmap2, 0, len, PROT_READ | PROT_WRITE, share | MAP_ANONYMOUS, -1, 0);
}

// Sends only the first character of key. The result is 1 when the kernel took it, otherwise the
// negative error of the open or the write.
long sysrq(const char *key) {
  int fd = (int)sys_open("/proc/sysrq-trigger", O_WRONLY);
  if (fd < 0) return fd;
  long n = sys_write(fd, key, 1);
  sys_close(fd);
  return n;
}

void memory_devices() {
  int fd = (int)sys_open("/dev/null", O_RDWR);
  tap_ok(fd >= 0, "null opens");
  long total = 0;
  // 64 writes of 16384 bytes make 1048576, which is 1 << 20; a single short or failed write makes
  // the total differ.
  for (int i = 0; i < 64; i++) total += sys_write(fd, big, sizeof big);
  TAP_EQ(total, 1 << 20, "null takes a whole MiB");
  TAP_EQ(sys_read(fd, big, 10), 0, "null reads end of file");
  sys_close(fd);

  fd = (int)sys_open("/dev/zero", O_RDONLY);
  // The buffer is static and starts out zero, so without this fill a read that stored nothing
  // would still pass the test for zeros.
  memset(big, 0x5a, 10000);
  TAP_EQ(sys_read(fd, big, 10000), 10000, "zero gives 10000 bytes");
  bool zero = true;
  for (int i = 0; i < 10000; i++) zero = zero && big[i] == 0;
  tap_ok(zero, "all of them 0");
  sys_close(fd);

  fd = (int)sys_open("/dev/full", O_RDWR);
  TAP_EQ(sys_write(fd, "x", 1), -ENOSPC, "full refuses writes with ENOSPC");
  big[0] = 1;
  tap_ok(sys_read(fd, big, 16) == 16 && big[0] == 0, "full reads zeros");
  sys_close(fd);

  // The node itself exists, made by main, so ENXIO shows that the driver has no such minor; a
  // missing node would give ENOENT instead.
  TAP_EQ(sys_open("/dev/mem1", O_RDONLY), -ENXIO, "minor 1 has no device");
  TAP_EQ(sys_open("/dev/mem2", O_RDONLY), -ENXIO, "minor 2 has no device");
  TAP_EQ(sys_open("/dev/mem6", O_RDONLY), -ENXIO, "minor 6 has no device");

  fd = (int)sys_open("/dev/port", O_RDWR);
  tap_ok(fd >= 0, "port opens for the administrator");
  // Offset 0x10000 is one past the last port, 0xffff. The seek is allowed, and the read after it
  // finds nothing left and returns 0.
  TAP_EQ(lseek(fd, 0x10000, 0), 0x10000, "port seeks to the end of the port space");
  TAP_EQ(sys_read(fd, big, 4), 0, "and reads nothing there");
  TAP_EQ(lseek(fd, 0, 2), -EINVAL, "seeking from the end is refused");
  sys_close(fd);
}

void random_devices() {
  unsigned char a[32], b[32];
  int fd = (int)sys_open("/dev/urandom", O_RDWR);
  tap_ok(sys_read(fd, a, sizeof a) == 32 && sys_read(fd, b, sizeof b) == 32, "urandom answers at once");
  tap_ok(memcmp(a, b, sizeof a) != 0, "with different bytes each time");
  TAP_EQ(sys_write(fd, "mix", 3), 3, "urandom takes writes");
  sys_close(fd);

  // Without O_NONBLOCK an empty pool would put this process to sleep instead of giving EAGAIN. The
  // read asks for 1000 bytes, more than the 512 allowed, so the limit is really exercised.
  fd = (int)sys_open("/dev/random", O_RDONLY | O_NONBLOCK);
  long n = sys_read(fd, big, 1000);
  tap_ok(n == -EAGAIN || (n > 0 && n <= 512), "random gives at most 512 bytes, or EAGAIN while it has none");
  sys_close(fd);

  TAP_EQ(getrandom(a, sizeof a, 0x4), -EINVAL, "getrandom refuses unknown flags");
  // The bad-buffer check runs only if a byte can be had at once; otherwise EAGAIN could come back
  // before the buffer is touched. The number of checks reported can therefore vary between runs.
  if (getrandom(a, 1, 0x1) == 1)
    TAP_EQ(getrandom((void *)0x10, 4, 0x1), -EFAULT, "getrandom faults on a bad buffer");
  n = getrandom(a, sizeof a, 0x1);
  tap_ok(n == 32 || n == -EAGAIN, "getrandom without blocking answers or says EAGAIN");
  // Flag 1 means do not block and flag 2 picks the blocking pool, so 3 is both. A short answer is
  // accepted here, unlike in the call before.
  n = getrandom(a, sizeof a, 0x3);
  tap_ok(n == -EAGAIN || (n > 0 && n <= 32), "getrandom from the blocking pool");
}

// Reads a /proc/sys/kernel/random file into buf (terminated); the length.
long read_random_sysctl(const char *name, char *buf, size_t size) {
  char path[64];
  snprintf(path, sizeof path, "/proc/sys/kernel/random/%s", name);
  int fd = (int)sys_open(path, O_RDONLY);
  if (fd < 0) return fd;
  long n = sys_read(fd, buf, size - 1);
  sys_close(fd);
  // The read left one byte free for this terminator. An error or end of file yields an empty
  // string, which matches none of the expected values.
  buf[n > 0 ? n : 0] = 0;
  return n;
}

// Returns the count of bytes taken, so a stored "128" gives 3, while a value the kernel refuses
// gives its negative error.
long write_random_sysctl(const char *name, const char *text) {
  char path[64];
  snprintf(path, sizeof path, "/proc/sys/kernel/random/%s", name);
  int fd = (int)sys_open(path, O_WRONLY);
  if (fd < 0) return fd;
  long n = sys_write(fd, text, strlen(text));
  sys_close(fd);
  return n;
}

// Accepts lower-case hex in groups of 8, 4, 4, 4 and 12, then a newline and the end. A shorter
// string is rejected at its terminator, which is neither a dash nor a digit, so nothing beyond it
// is read.
bool uuid_text(const char *s) {
  for (int i = 0; i < 36; i++) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  }
  return s[36] == '\n' && s[37] == 0;
}

void random_sysctls() {
  // The mount has to come before the reads below, which all go through /proc. The result of mkdir
  // is ignored because the directory may already exist.
  vu_syscall(NR_mkdir, (long)"/proc", 0555);
  TAP_EQ(vu_syscall(NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0), 0, "proc mounts");
  char a[64], b[64];
  read_random_sysctl("poolsize", a, sizeof a);
  tap_ok(!strcmp(a, "4096\n"), "poolsize is 4096");
  tap_ok(read_random_sysctl("entropy_avail", a, sizeof a) > 1 && a[0] >= '0' && a[0] <= '9',
         "entropy_avail is a number");
  read_random_sysctl("read_wakeup_threshold", a, sizeof a);
  tap_ok(!strcmp(a, "64\n"), "read_wakeup_threshold starts at 64");
  read_random_sysctl("write_wakeup_threshold", a, sizeof a);
  tap_ok(!strcmp(a, "896\n"), "write_wakeup_threshold starts at 896");
  read_random_sysctl("urandom_min_reseed_secs", a, sizeof a);
  tap_ok(!strcmp(a, "60\n"), "urandom_min_reseed_secs starts at 60");
  TAP_EQ(write_random_sysctl("read_wakeup_threshold", "7"), -EINVAL, "a read threshold below 8 is refused");
  TAP_EQ(write_random_sysctl("read_wakeup_threshold", "1025"), -EINVAL, "and one above 1024");
  TAP_EQ(write_random_sysctl("write_wakeup_threshold", "4097"), -EINVAL,
         "a write threshold above 4096 is refused");
  TAP_EQ(write_random_sysctl("read_wakeup_threshold", "128"), 3, "a read threshold in range is taken");
  read_random_sysctl("read_wakeup_threshold", a, sizeof a);
  tap_ok(!strcmp(a, "128\n"), "and reads back");
  // Puts the starting value back, so the rest of the run sees the default threshold.
  write_random_sysctl("read_wakeup_threshold", "64");
  tap_ok(write_random_sysctl("poolsize", "1") < 0, "poolsize cannot be written");
  read_random_sysctl("uuid", a, sizeof a);
  read_random_sysctl("uuid", b, sizeof b);
  tap_ok(uuid_text(a) && uuid_text(b) && strcmp(a, b) != 0, "uuid is a new version-4 UUID on each read");
  // Character 14 opens the third group and holds the version. Character 19 opens the fourth, where
  // the variant's top bits 10 leave only 8, 9, a or b.
  tap_ok(a[14] == '4' && (a[19] == '8' || a[19] == '9' || a[19] == 'a' || a[19] == 'b'),
         "with its version and variant");
  read_random_sysctl("boot_id", a, sizeof a);
  read_random_sysctl("boot_id", b, sizeof b);
  tap_ok(uuid_text(a) && !strcmp(a, b), "boot_id stays the same");
}

void terminal_nodes() {
  TAP_EQ(sys_open("/dev/tty", O_RDWR), -ENXIO, "/dev/tty without a controlling terminal");
  int fd = (int)sys_open("/dev/ptmx", O_RDWR | O_NOCTTY);
  tap_ok(fd >= 0, "/dev/ptmx makes a pair");
  // The slave is locked until the master unlocks it.
  TAP_EQ(sys_write(fd, "x", 1), 1, "the master takes input for its slave");
  sys_close(fd);
}

// A child fills the slave's input through the master and exits with both
// ends open: the pair's release must cancel the input work queued on the
// slave's port before freeing it, or a worker runs freed memory.
void pty_exit_with_queued_input() {
  // The first request, given 0, unlocks the slave; the second returns the number that completes
  // its /dev/pts name. The child needs both before it can open the slave.
  constexpr unsigned long TIOCSPTLCK = 0x80045431, TIOCGPTN = 0x40045430;
  vu_syscall(NR_mkdir, (long)"/dev/pts", 0755);
  TAP_EQ(vu_syscall(NR_mount, (long)"devpts", (long)"/dev/pts", (long)"devpts", 0, 0), 0, "devpts mounts");
  int rounds = 0;
  for (int i = 0; i < 8; i++) {
    long pid = vu_syscall(NR_fork);
    if (pid == 0) {
      // With O_NONBLOCK the large write below returns once the buffers are full instead of hanging
      // the child, which is why any positive count is accepted there.
      int m = (int)sys_open("/dev/ptmx", O_RDWR | O_NOCTTY | O_NONBLOCK);
      int unlock = 0;
      unsigned n = 0;
      if (m < 0 || vu_syscall(NR_ioctl, m, (long)TIOCSPTLCK, (long)&unlock) ||
          vu_syscall(NR_ioctl, m, (long)TIOCGPTN, (long)&n))
        vu_syscall(NR_exit, 1);
      char name[24];
      snprintf(name, sizeof name, "/dev/pts/%u", n);
      if (sys_open(name, O_RDWR | O_NOCTTY | O_NONBLOCK) < 0) vu_syscall(NR_exit, 2);
      if (sys_write(m, big, sizeof big) <= 0) vu_syscall(NR_exit, 3);
      vu_syscall(NR_exit, 0);
    }
    // Starts at -1 so that a wait that fails is not counted as a good round. Exit codes 1 to 3
    // tell which step of the child failed.
    int status = -1;
    vu_syscall(NR_waitpid, pid, (long)&status, 0);
    if (status == 0) rounds++;
  }
  sleep_ms(50);  // the workers run whatever is still queued
  TAP_EQ(rounds, 8, "children exit with a pty pair open and its slave's input queued");
}

// 'f' asks for the out-of-memory killer with memory to spare: the biggest
// process goes, and init never does.
void sysrq_oom_kill() {
  // Mapped shared, and before the fork, so that the child's store to it is seen by the parent.
  long ready = map_anon(4096, MAP_SHARED);
  tap_ok(ready > 0 || ready < -4096, "a shared page for the hog's signal");
  long pid = vu_syscall(NR_fork);
  if (pid == 0) {
    constexpr long SIZE = 1024 * 1024;
    long mem = map_anon(SIZE, MAP_PRIVATE);
    if (mem < 0 && mem > -4096) vu_syscall(NR_exit, 2);
    // Anonymous memory takes up no pages until it is touched. One store in each of the 256 pages
    // makes the whole MiB resident, and volatile keeps the compiler from dropping the stores.
    for (long off = 0; off < SIZE; off += 4096) ((volatile char *)mem)[off] = 1;
    *(volatile int *)ready = 1;
    for (;;) sleep_ms(1000);
  }
  tap_ok(pid > 0, "fork of a memory hog");
  if (pid <= 0) return;
  // Waits up to 2 seconds, 200 times 10 ms, for the hog to fill its memory; asked earlier, the
  // killer might not find it the biggest process.
  for (int i = 0; i < 200 && !*(volatile int *)ready; i++) sleep_ms(10);
  TAP_EQ(sysrq("f"), 1, "sysrq f");
  int status = -1;
  long r = vu_syscall(NR_wait4, pid, (long)&status, 0, 0);
  // The low seven bits of the status hold the signal that ended the process.
  tap_ok(r == pid && (status & 0x7f) == SIGKILL, "the hog dies of SIGKILL");
  if (r != pid || (status & 0x7f) != SIGKILL) tap_diag("  wait4 %ld, status %#x", r, status);
}

// 'u' remounts what lives on disks; memory has nothing to lose.
void sysrq_remount() {
  vu_syscall(NR_mkdir, (long)"/t", 0755);
  TAP_EQ(vu_syscall(NR_mount, (long)"none", (long)"/t", (long)"tmpfs", 0, 0), 0, "mount tmpfs");
  TAP_EQ(sysrq("u"), 1, "sysrq u");
  sleep_ms(50);  // the remount runs from a work item
  int fd = (int)sys_open("/t/after", O_CREAT | O_WRONLY, 0644);
  tap_ok(fd >= 0, "tmpfs still creates files");
  TAP_EQ(sys_write(fd, "x", 1), 1, "and writes them");
  sys_close(fd);
  fd = (int)sys_open("/after-u", O_CREAT | O_WRONLY, 0644);
  tap_ok(fd >= 0, "so does the root file system");
  sys_close(fd);
}

// The log through the system call: the size, a read of everything, the
// argument checks, and what an ordinary user may do with dmesg_restrict 0.
void syslog_call() {
  long size = vu_syscall(NR_syslog, 10, 0, 0);
  tap_ok(size >= 4096, "syslog 10: the log's size");
  long n = vu_syscall(NR_syslog, 3, (long)big, sizeof big);
  // Ends the text for strstr. An error, or a read that fills the whole buffer, empties the string
  // instead, and the check fails.
  big[n > 0 && n < (long)sizeof big ? n : 0] = 0;
  tap_ok(n > 0 && strstr((const char *)big, "Veska version") != nullptr,
         "syslog 3 reads the log from its start");
  TAP_EQ(vu_syscall(NR_syslog, 8, 0, 0), -EINVAL, "syslog 8 with level 0");
  TAP_EQ(vu_syscall(NR_syslog, 3, 0x80000000, 16), -EFAULT, "syslog 3 into the kernel's addresses");
  // Must be cleared before the fork: with the restriction on, the unprivileged child would be
  // refused the size and the read as well.
  int fd = (int)sys_open("/proc/sys/kernel/dmesg_restrict", O_WRONLY);
  tap_ok(fd >= 0 && sys_write(fd, "0", 1) == 1, "dmesg_restrict 0");
  sys_close(fd);
  long pid = vu_syscall(NR_fork);
  if (pid == 0) {
    // Each failed step sets its own bit, and the exit code sits in bits 8 to 15 of the status. If
    // only the two refusals failed, the code would be 24 and the reported status 6144.
    long bad = 0;
    if (vu_syscall(NR_setuid, 1000)) bad |= 1;
    if (vu_syscall(NR_syslog, 10, 0, 0) != size) bad |= 2;
    if (vu_syscall(NR_syslog, 3, (long)big, sizeof big) <= 0) bad |= 4;
    if (vu_syscall(NR_syslog, 2, (long)big, 64) != -EPERM) bad |= 8;
    if (vu_syscall(NR_syslog, 9, 0, 0) != -EPERM) bad |= 16;
    vu_syscall(NR_exit, bad);
  }
  int status = -1;
  vu_syscall(NR_wait4, pid, (long)&status, 0, 0);
  TAP_EQ(status, 0, "an ordinary user reads and sizes the log but may not consume it");
}

// Code written into memory is made visible to instruction fetch.
void cacheflush_call() {
  long code = vu_syscall(NR_mmap2, 0, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  tap_ok(code > 0 || code < -4096, "a writable, executable page");
  unsigned *w = (unsigned *)code;
  w[0] = 0x03e00008;  // jr ra
  w[1] = 0x2402002a;  // li v0, 42 (in the delay slot)
  // The 8 bytes are the two instructions, and 3 selects both the data and the instruction cache.
  // Calling the code before this could fetch stale memory.
  TAP_EQ(vu_syscall(NR_cacheflush, code, 8, 3), 0, "cacheflush of the new code");
  TAP_EQ(((long (*)())code)(), 42, "the new code runs");
  TAP_EQ(vu_syscall(NR_cacheflush, code, 0, 3), 0, "cacheflush of nothing");
  TAP_EQ(vu_syscall(NR_cacheflush, 0x80000000, 32, 3), -EFAULT, "cacheflush of kernel addresses");
  // As an unsigned length, -8 is 0xfffffff8, so start plus length passes the top of the address
  // space.
  TAP_EQ(vu_syscall(NR_cacheflush, code, -8, 3), -EFAULT, "cacheflush of a range that wraps");
}

}  // namespace

int main(int, char **, char **) {
  vu_syscall(NR_mkdir, (long)"/dev", 0755);
  mknod("/dev/kmsg", 1, 11);
  // Descriptor 0 is a directory, 1 and 2 the kernel log.
  for (long fd = 0; fd >= 0 && fd < 1;) fd = sys_open("/", O_RDONLY);
  // open hands out the lowest free number, so reaching 3 means 0 to 2 are all in use. An error
  // ends the loop too, so a missing node cannot make it spin.
  for (long fd = 0; fd >= 0 && fd < 3;) fd = sys_open("/dev/kmsg", O_WRONLY);
  struct {
    const char *path;
    unsigned major, minor;
  } nodes[] = {{"/dev/mem1", 1, 1}, {"/dev/mem2", 1, 2}, {"/dev/null", 1, 3}, {"/dev/port", 1, 4},
               {"/dev/zero", 1, 5}, {"/dev/mem6", 1, 6}, {"/dev/full", 1, 7}, {"/dev/random", 1, 8},
               {"/dev/urandom", 1, 9}, {"/dev/tty", 5, 0}, {"/dev/ptmx", 5, 2}};
  for (auto &n : nodes) mknod(n.path, n.major, n.minor);
  tap_diag("memory devices");
  memory_devices();
  tap_diag("random devices");
  random_devices();
  tap_diag("random sysctls");
  random_sysctls();
  tap_diag("terminal nodes");
  terminal_nodes();
  pty_exit_with_queued_input();
  vu_syscall(NR_mkdir, (long)"/proc", 0555);
  // random_sysctls has already mounted this, so the result is ignored; the log and SysRq checks
  // need /proc in place.
  vu_syscall(NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
  tap_diag("the log and cache calls");
  syslog_call();
  cacheflush_call();
  tap_diag("sysrq from a program");
  sysrq_oom_kill();
  // Runs last because the remount changes the state of the whole system for whatever follows.
  sysrq_remount();
  return tap_finish();
}
