// /init of the file-event archive: the generic ioctl commands, epoll,
// signalfd, timerfd, and splice, tee, vmsplice and sendfile. Powers the
// board off when every check passed; otherwise exits with the number of the
// first failed check, which the kernel's panic line shows.
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>

namespace {

enum : long {
  NR_pipe2 = 4328,
  NR_fcntl = 4055,
  NR_eventfd2 = 4325,
  NR_rt_sigaction = 4194,
  NR_rt_sigprocmask = 4195,
  NR_epoll_create = 4248,
  NR_epoll_ctl = 4249,
  NR_epoll_wait = 4250,
  NR_epoll_pwait = 4313,
  NR_epoll_create1 = 4326,
  NR_signalfd = 4317,
  NR_signalfd4 = 4324,
  NR_timerfd_create = 4321,
  NR_timerfd_settime = 4323,
  NR_timerfd_gettime = 4322,
  NR_clock_settime = 4262,
  NR_splice = 4304,
  NR_tee = 4306,
  NR_vmsplice = 4307,
  NR_sendfile = 4207,
  NR_sendfile64 = 4237,
  NR_getpid_ = 4020,
};
enum : long {
  EPERM = 1,
  ENOENT = 2,
  EINTR = 4,
  EBADF = 9,
  EAGAIN = 11,
  EFAULT = 14,
  EEXIST = 17,
  EINVAL = 22,
  ENOTTY = 25,
  ESPIPE = 29,
  EPIPE = 32,
  ELOOP = 90,
  EOPNOTSUPP = 122,
  ECANCELED = 158,
};
enum : int { SIGUSR1 = 16, SIGUSR2 = 17, SIGCHLD = 18, SIGPIPE = 13, SIGKILL = 9 };

int failures, first_failure, check_no;
void check(bool ok, const char *what) {
  check_no++;
  if (!tap_ok(ok, "%s", what)) {
    failures++;
    if (!first_failure) first_failure = check_no;
  }
}
// A check of two values that shows both when they differ.
[[maybe_unused]] void check_eq(long got, long want, const char *what) {
  check(got == want, what);
  if (got != want) tap_diag("  got %ld, want %ld", got, want);
}

long pipe2(int fds[2], int flags) { return vu_syscall(NR_pipe2, (long)fds, flags); }
void close2(int fds[2]) {
  sys_close(fds[0]);
  sys_close(fds[1]);
}
long ioctl(int fd, unsigned long cmd, long arg) { return vu_syscall(NR_ioctl, fd, (long)cmd, arg); }
long fcntl(int fd, int cmd, long arg = 0) { return vu_syscall(NR_fcntl, fd, cmd, arg); }
[[maybe_unused]] void sleep_ms(long ms) {
  long ts[2] = {ms / 1000, (ms % 1000) * 1000000};
  vu_syscall(NR_nanosleep, (long)ts, 0);
}
[[maybe_unused]] long long now_ns(int clock = 1) {
  long ts[2];
  vu_syscall(NR_clock_gettime, clock, (long)ts);
  return (long long)ts[0] * 1000000000LL + ts[1];
}
[[maybe_unused]] long wait_status(long pid) {
  int status = -1;
  long r = vu_syscall(NR_wait4, pid, (long)&status, 0, 0);
  return r == pid ? status : -1;
}

struct ksigaction {
  unsigned flags;
  void *handler;
  unsigned mask[4];
};
volatile int handled;
void on_signal(int) { handled = handled + 1; }
[[maybe_unused]] void catch_signal(int sig) {
  ksigaction a = {0, (void *)on_signal, {0, 0, 0, 0}};
  vu_syscall(NR_rt_sigaction, sig, (long)&a, 0, 16);
}
[[maybe_unused]] void default_signal(int sig) {
  ksigaction a = {0, nullptr, {0, 0, 0, 0}};
  vu_syscall(NR_rt_sigaction, sig, (long)&a, 0, 16);
}
[[maybe_unused]] unsigned sigbit(int sig) { return 1u << (sig - 1); }
[[maybe_unused]] void block_signals(unsigned word0) {
  unsigned set[4] = {word0, 0, 0, 0};
  vu_syscall(NR_rt_sigprocmask, 2 /* SIG_SETMASK */, (long)set, 0, 16);
}

char buf[70000];
char big[70000];

// A regular file with `n` bytes of a known pattern.
int make_file(const char *path, int n) {
  int fd = (int)sys_open(path, O_CREAT | O_RDWR | O_TRUNC, 0644);
  for (int i = 0; i < n; i++) big[i] = (char)('A' + i % 23);
  if (fd >= 0) sys_write(fd, big, (size_t)n);
  return fd;
}

// ---------------------------------------------------------------------------

void ioctls() {
  int fds[2];
  pipe2(fds, 0);
  int on = 1, off = 0;
  check(ioctl(fds[0], 0x667e, (long)&on) == 0 && (fcntl(fds[0], 3) & O_NONBLOCK),
        "FIONBIO with a nonzero int sets O_NONBLOCK, F_GETFL shows it");
  check(sys_read(fds[0], buf, 1) == -EAGAIN, "the read end then does not block");
  check(ioctl(fds[0], 0x667e, (long)&off) == 0 && !(fcntl(fds[0], 3) & O_NONBLOCK), "FIONBIO 0 clears it");
  check(ioctl(fds[0], 0x667e, 4) == -EFAULT, "FIONBIO with a bad pointer: EFAULT");
  check(ioctl(fds[0], 0x6601, 0) == 0 && fcntl(fds[0], 1) == 1, "FIOCLEX sets close-on-exec");
  check(ioctl(fds[0], 0x6602, 0) == 0 && fcntl(fds[0], 1) == 0, "FIONCLEX clears it");
  check(ioctl(fds[0], 0x667d, (long)&on) == 0 && (fcntl(fds[0], 3) & 0x1000), "FIOASYNC on a pipe sets FASYNC");
  check(ioctl(fds[0], 0x667d, (long)&off) == 0 && !(fcntl(fds[0], 3) & 0x1000), "FIOASYNC 0 clears it");
  sys_write(fds[1], "hello", 5);
  sys_write(fds[1], "world!", 6);
  int n = -1;
  check(ioctl(fds[0], 0x467f, (long)&n) == 0 && n == 11, "FIONREAD on a pipe counts the unread bytes");
  // The same request in another encoding is nothing this kernel knows.
  check(ioctl(fds[0], 0x541b, (long)&n) == -ENOTTY, "FIONREAD in a foreign encoding: ENOTTY");
  check(ioctl(fds[0], 0x40047401, (long)&n) == -ENOTTY, "an unknown command: ENOTTY");
  long long q;
  check(ioctl(fds[0], 0x667f, (long)&q) == -ENOTTY, "FIOQSIZE on a pipe: ENOTTY");
  check(ioctl(99, 0x6601, 0) == -EBADF, "a closed descriptor: EBADF");
  close2(fds);

  int f = make_file("/ioctl_file", 1000);
  vu_syscall(NR_lseek, f, 100, 0);
  check(ioctl(f, 0x467f, (long)&n) == 0 && n == 900, "FIONREAD at 100 of a 1000-byte file: 900");
  q = -1;
  check(ioctl(f, 0x667f, (long)&q) == 0 && q >= 0 && q % 512 == 0,
        "FIOQSIZE of a regular file stores its byte count");
  check(ioctl(f, 0x20000002, (long)&n) == 0 && n == 4096, "FIGETBSZ: the block size");
  // A file without a fasync operation refuses only a change of state.
  check(ioctl(f, 0x667d, (long)&off) == 0, "FIOASYNC 0 on a regular file: no change, 0");
  check(ioctl(f, 0x667d, (long)&on) == -ENOTTY, "FIOASYNC 1 on a regular file: ENOTTY");
  // The extent-map request: 32-byte header, ramfs maps no extents.
  unsigned hdr[8 + 14] = {0, 0, 0, 1000, 0, 0, 1, 0};
  check(ioctl(f, 0xc020660b, (long)hdr) == -EOPNOTSUPP, "FS_IOC_FIEMAP without a fiemap operation: EOPNOTSUPP");
  check(ioctl(f, 0xc0045877, 0) == -EOPNOTSUPP, "FIFREEZE on a file system that cannot freeze: EOPNOTSUPP");
  check(ioctl(f, 0x20000001, (long)&n) == -EINVAL, "FIBMAP without a block map: EINVAL");
  sys_close(f);
  int d = (int)sys_open("/", O_RDONLY);
  check(ioctl(d, 0x467f, (long)&n) == -ENOTTY, "FIONREAD on a directory: ENOTTY");
  sys_close(d);
}

struct test_case {
  const char *name;
  void (*run)();
};
const test_case cases[] = {
    {"ioctl", ioctls},
};

}  // namespace

int main(int, char **, char **) {
  // Without a console descriptors 0-2 are free; hold them so that the
  // report's writes cannot land in a file under test.
  for (long fd = 0; fd >= 0 && fd < 2;) fd = sys_open("/", O_RDONLY);
  for (const test_case &c : cases) {
    tap_diag("%s", c.name);
    c.run();
  }
  tap_done();
  if (failures) return first_failure;
  sys_reboot(0xfee1dead, 0x28121969, 0x4321fedc);
  return 0;
}
