// /init of the pipe archive: anonymous pipes in both call forms, slot
// merging and the full ring, end of file, a vanished reader, packet mode,
// FIFO opens, and two processes over a pipe. Powers the board off when
// every check passed; otherwise exits with the number of the first failed
// check, which the kernel's panic line shows.
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>

namespace {

enum : long { NR_pipe = 4042, NR_pipe2 = 4328, NR_rt_sigaction = 4194, NR_fcntl = 4055 };
enum : int { SIGPIPE = 13, S_IFIFO = 0x1000 };
constexpr int O_DIRECT_ = 0x8000;
enum : long { EAGAIN = 11, EPIPE = 32, EINVAL = 22, ENXIO = 6 };

int failures, first_failure, check_no;
void check(bool ok, const char *what) {
  check_no++;
  if (!tap_ok(ok, "%s", what)) {
    failures++;
    if (!first_failure) first_failure = check_no;
  }
}

struct ksigaction {
  unsigned flags;
  void *handler;
  unsigned mask[4];
};
volatile int sigpipes;
void on_sigpipe(int) { sigpipes = sigpipes + 1; }
void catch_sigpipe() {
  ksigaction a = {0, (void *)on_sigpipe, {0, 0, 0, 0}};
  vu_syscall(NR_rt_sigaction, SIGPIPE, (long)&a, 0, 16);
}

// The old call: the read end in v0, the write end in v1.
long pipe_old(int fds[2]) {
  register long v0 asm("$2") = NR_pipe;
  register long v1 asm("$3");
  register long a3 asm("$7");
  asm volatile("syscall"
               : "+r"(v0), "=r"(v1), "=r"(a3)
               :
               : "$1", "$4", "$5", "$6", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$24", "$25",
                 "hi", "lo", "memory");
  if (a3) return -v0;
  fds[0] = (int)v0;
  fds[1] = (int)v1;
  return 0;
}
long pipe2(int fds[2], int flags) { return vu_syscall(NR_pipe2, (long)fds, flags); }
void close2(int fds[2]) {
  sys_close(fds[0]);
  sys_close(fds[1]);
}
void sleep_ms(long ms) {
  long ts[2] = {ms / 1000, (ms % 1000) * 1000000};
  vu_syscall(NR_nanosleep, (long)ts, 0);
}
long wait_status(long pid) {
  int status = -1;
  long r = vu_syscall(NR_wait4, pid, (long)&status, 0, 0);
  return r == pid ? status : -1;
}

char big[70000];
char buf[70000];

void old_form() {
  int fds[2] = {-1, -1};
  check(pipe_old(fds) == 0 && fds[0] >= 0 && fds[1] > fds[0], "pipe returns the read end and the write end in v1");
  check(sys_write(fds[1], "hello", 5) == 5 && sys_read(fds[0], buf, 16) == 5 && memcmp(buf, "hello", 5) == 0,
        "bytes written to the write end come out of the read end");
  check(sys_write(fds[0], "x", 1) == -9 && sys_read(fds[1], buf, 1) == -9, "each end refuses the other direction");
  check(sys_write(fds[1], buf, 0) == 0 && sys_read(fds[0], buf, 0) == 0, "zero-length calls return 0 at once");
  long sz = vu_syscall(NR_lseek, fds[0], 0, 0);
  check(sz == -29, "a pipe cannot seek");
  close2(fds);
}

void flags_and_ring() {
  int fds[2];
  check(pipe2(fds, O_APPEND) == -EINVAL, "pipe2 with O_APPEND fails with EINVAL");
  check(pipe2(fds, 0x80000000) == -EINVAL, "pipe2 with an unknown flag fails with EINVAL");
  check(pipe2((int *)4, 0) == -14, "pipe2 with an unwritable array fails with EFAULT");
  check(pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0, "pipe2 with O_NONBLOCK|O_CLOEXEC");
  check(sys_read(fds[0], buf, 10) == -EAGAIN, "an empty non-blocking pipe with a writer gives EAGAIN");
  int full = 0;
  for (int i = 0; i < 16; i++) full += sys_write(fds[1], big, 4096) == 4096;
  check(full == 16, "sixteen page-sized writes fill the ring");
  check(sys_write(fds[1], big, 4096) == -EAGAIN && sys_write(fds[1], big, 1) == -EAGAIN,
        "the seventeenth write gives EAGAIN");
  check(sys_read(fds[0], buf, sizeof buf) == 65536, "one read drains the ring");
  close2(fds);

  pipe2(fds, O_NONBLOCK);
  int ok = 0;
  for (int i = 0; i < 640; i++) ok += sys_write(fds[1], big, 100) == 100;
  check(ok == 640 && sys_write(fds[1], big, 100) == -EAGAIN, "100-byte writes merge 40 to a slot: 640 fit, not 641");
  check(sys_read(fds[0], buf, sizeof buf) == 64000, "they read back as 64000 bytes");
  // 4097 bytes into a pipe holding one short slot: 1 byte merges, 4096 take a new slot.
  sys_write(fds[1], big, 10);
  for (int i = 0; i < 4097; i++) big[i] = (char)('a' + i % 26);
  check(sys_write(fds[1], big, 4097) == 4097, "a 4097-byte write");
  check(sys_read(fds[0], buf, sizeof buf) == 4107 && memcmp(buf + 10, big, 4097) == 0, "reads back in order");
  close2(fds);
}

void ends() {
  int fds[2];
  pipe2(fds, 0);
  sys_write(fds[1], "ab", 2);
  sys_close(fds[1]);
  check(sys_read(fds[0], buf, 10) == 2 && sys_read(fds[0], buf, 10) == 0, "with no writer the data, then 0");
  sys_close(fds[0]);

  catch_sigpipe();
  pipe2(fds, 0);
  sys_close(fds[0]);
  sigpipes = 0;
  check(sys_write(fds[1], buf, 0) == 0 && sigpipes == 0, "a zero-length write without readers: 0, no SIGPIPE");
  check(sys_write(fds[1], "x", 1) == -EPIPE && sigpipes == 1, "a write without readers: EPIPE and SIGPIPE");
  sys_close(fds[1]);

  // Packet mode: each write one message, a short read drops the rest.
  check(pipe2(fds, O_DIRECT_ | O_NONBLOCK) == 0, "pipe2 with O_DIRECT");
  sys_write(fds[1], big, 100);
  sys_write(fds[1], big + 100, 50);
  check(sys_read(fds[0], buf, 10) == 10 && memcmp(buf, big, 10) == 0, "a 10-byte read of a 100-byte message");
  check(sys_read(fds[0], buf, 200) == 50 && memcmp(buf, big + 100, 50) == 0, "the next read gets the next message whole");
  check(sys_read(fds[0], buf, 10) == -EAGAIN, "the rest of the first message is gone");
  close2(fds);
}

void fifos() {
  const char *path = "/fifo";
  check(vu_syscall(NR_mknod, (long)path, S_IFIFO | 0666, 0) == 0, "mknod makes a FIFO");
  check(sys_open(path, O_WRONLY | O_NONBLOCK) == -ENXIO, "a non-blocking writer without readers gets ENXIO");
  int r = (int)sys_open(path, O_RDONLY | O_NONBLOCK);
  check(r >= 0, "a non-blocking reader opens at once");
  int w = (int)sys_open(path, O_WRONLY | O_NONBLOCK);
  check(w >= 0, "with a reader a non-blocking writer opens");
  check(sys_write(w, "fifo", 4) == 4 && sys_read(r, buf, 10) == 4 && memcmp(buf, "fifo", 4) == 0,
        "data passes through the FIFO");
  sys_close(w);
  check(sys_read(r, buf, 10) == 0, "after the writer left the reader sees end of file");
  sys_close(r);
  int rw = (int)sys_open(path, O_RDWR);
  check(rw >= 0 && sys_write(rw, "rw", 2) == 2 && sys_read(rw, buf, 2) == 2, "an open for both never blocks");
  sys_close(rw);

  // A blocking reader waits for a writer; the data sent before close stays.
  long pid = vu_syscall(NR_fork);
  if (pid == 0) {
    int fd = (int)sys_open(path, O_WRONLY);
    long ok = fd >= 0 && sys_write(fd, "child", 5) == 5;
    sys_close(fd);
    vu_syscall(NR_exit, ok ? 0 : 1);
  }
  r = (int)sys_open(path, O_RDONLY);
  check(r >= 0 && sys_read(r, buf, 10) == 5 && memcmp(buf, "child", 5) == 0, "a blocking open meets its writer");
  check(wait_status(pid) == 0, "the writer child succeeded");
  sys_close(r);

  // A non-blocking read never waits for a writer asleep for room.
  r = (int)sys_open(path, O_RDONLY | O_NONBLOCK);
  pid = vu_syscall(NR_fork);
  if (pid == 0) {
    int fd = (int)sys_open(path, O_WRONLY);
    long n = sys_write(fd, big, 65536 + 1000);
    vu_syscall(NR_exit, n == 65536 + 1000 ? 0 : 1);
  }
  sleep_ms(50);
  check(sys_read(r, buf, sizeof buf) == 65536, "a non-blocking read returns what is there though a writer waits");
  long more = 0, got;
  for (int i = 0; i < 100 && more < 1000; i++) {
    got = sys_read(r, buf, sizeof buf);
    if (got > 0) more += got;
    else sleep_ms(5);
  }
  check(more == 1000 && wait_status(pid) == 0, "the waiting writer then completes");
  sys_close(r);
  vu_syscall(NR_unlink, (long)path);
}

void two_processes() {
  // Page-sized writes from two writers never interleave inside a page.
  int fds[2];
  pipe2(fds, 0);
  long pids[2];
  for (int c = 0; c < 2; c++) {
    pids[c] = vu_syscall(NR_fork);
    if (pids[c] == 0) {
      sys_close(fds[0]);
      static char blk[4096];
      memset(blk, 'A' + c, sizeof blk);
      int ok = 1;
      for (int i = 0; i < 24; i++) ok &= sys_write(fds[1], blk, sizeof blk) == 4096;
      vu_syscall(NR_exit, ok ? 0 : 1);
    }
  }
  sys_close(fds[1]);
  long total = 0, n;
  int whole = 1;
  static char blk[4096];
  while ((n = sys_read(fds[0], blk, sizeof blk)) > 0) {
    if (n != 4096) whole = 0;
    for (int i = 1; i < n; i++)
      if (blk[i] != blk[0]) whole = 0;
    total += n;
  }
  check(total == 2 * 24 * 4096 && n == 0, "a reader gets every byte of both writers, then end of file");
  check(whole == 1, "each 4096-byte write arrives whole");
  check(wait_status(pids[0]) == 0 && wait_status(pids[1]) == 0, "both writers blocked on the full pipe and finished");
  sys_close(fds[0]);

  // A blocked reader is woken by data from another process.
  pipe2(fds, 0);
  long pid = vu_syscall(NR_fork);
  if (pid == 0) {
    sleep_ms(20);
    sys_write(fds[1], "late", 4);
    vu_syscall(NR_exit, 0);
  }
  check(sys_read(fds[0], buf, 10) == 4 && memcmp(buf, "late", 4) == 0, "a blocking read waits for a writer's data");
  wait_status(pid);
  close2(fds);
}

struct test_case {
  const char *name;
  void (*run)();
};
const test_case cases[] = {
    {"old call form", old_form}, {"flags and ring", flags_and_ring}, {"ends", ends},
    {"fifos", fifos},            {"two processes", two_processes},
};

}  // namespace

int main(int, char **, char **) {
  // Without a console descriptors 0-2 are free; hold them so that the
  // report's writes cannot land in a pipe under test.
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
