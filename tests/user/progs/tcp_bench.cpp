// The TCP benchmarks' /init over "lo": one connection's whole life (connect,
// accept, both closes, until the time-wait socket is hashed) averaged over
// 64 rounds after 8 to warm up, over IPv4 and again over IPv6 on ::1; and bulk transfer between two processes,
// 64 KiB sends read by the other side, in instructions per KiB over 4 MiB
// after 1 MiB of warm-up. Figures are in emulated instructions (the cycle
// counter counts one per two) and leave through the restart command.
#include <vu/socket.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/time.h>

// The profiler's window over one measured loop (tools/profile-bench finds
// them by name); outside the cycle-counter readings, so no figure changes.
extern "C" __attribute__((noinline)) void bench_window_begin() { asm volatile("" ::: "memory"); }
extern "C" __attribute__((noinline)) void bench_window_end() { asm volatile("" ::: "memory"); }
// The bulk transfer's measured 4 MiB, as a second window.
extern "C" __attribute__((noinline)) void bench_bulk_begin() { asm volatile("" ::: "memory"); }
extern "C" __attribute__((noinline)) void bench_bulk_end() { asm volatile("" ::: "memory"); }

namespace {

constexpr int WARM = 8, ROUNDS = 64;
constexpr unsigned BULK_WARM = 1 << 20, BULK = 4 << 20, CHUNK = 65536;
constexpr unsigned LOOPBACK = 0x7f000001;
constexpr unsigned SIOCSIFFLAGS = 0x8914, SIOCSIFADDR = 0x8916;

struct sockaddr_in4 {
  unsigned short family;
  unsigned short port;
  unsigned addr;
  unsigned char zero[8];
};
struct sockaddr_in6 {
  unsigned short family;
  unsigned short port;
  unsigned flowinfo;
  unsigned char addr[16];
  unsigned scope_id;
};
static_assert(sizeof(sockaddr_in6) == 28);
struct ifreq4 {
  char name[16];
  union {
    sockaddr_in4 addr;
    short flags;
  };
};

long ioctl(int fd, unsigned cmd, void *arg) { return vu_syscall(NR_ioctl, fd, cmd, (long)arg); }

bool loopback_up() {
  int fd = (int)sys_socket(AF_INET, SOCK_DGRAM, 0);
  ifreq4 r = {};
  strcpy(r.name, "lo");
  r.addr = sockaddr_in4{2, 0, LOOPBACK, {}};
  bool ok = ioctl(fd, SIOCSIFADDR, &r) == 0;
  memset(&r, 0, sizeof r);
  strcpy(r.name, "lo");
  r.flags = 1;
  ok = ioctl(fd, SIOCSIFFLAGS, &r) == 0 && ok;
  sys_close(fd);
  return ok;
}

int listener(int family, const void *at, int len) {
  int fd = (int)sys_socket(family, SOCK_STREAM, 0);
  int one = 1;
  sys_setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (sys_bind(fd, at, len) || sys_listen(fd, 16)) return -1;
  return fd;
}

// Mean instructions of one connection's life towards `at`, or 0.
// With `window` the measured rounds are the profiler's window.
unsigned connect_close(int lfd, int family, const void *at, int len, bool window) {
  unsigned t0 = 0;
  for (int i = 0; i < WARM + ROUNDS; i++) {
    if (i == WARM) {
      if (window) bench_window_begin();
      t0 = cycles();
    }
    int c = (int)sys_socket(family, SOCK_STREAM, 0);
    if (sys_connect(c, at, len)) return 0;
    int a = (int)sys_accept4(lfd, nullptr, nullptr, 0);
    if (a < 0) return 0;
    sys_close(c);
    sys_close(a);
  }
  unsigned spent = cycles() - t0;
  if (window) bench_window_end();
  return spent * 2 / ROUNDS;
}

char buf[CHUNK];

}  // namespace

int main(int, char **, char **) {
  if (!loopback_up()) return 1;
  sockaddr_in4 at = {2, 9100, LOOPBACK, {}};
  int lfd = listener(AF_INET, &at, sizeof at);
  if (lfd < 0) return 2;
  unsigned connect_close4 = connect_close(lfd, AF_INET, &at, sizeof at, false);
  if (!connect_close4) return 3;
  sockaddr_in6 at6 = {AF_INET6, 9101, 0, {}, 0};
  at6.addr[15] = 1;
  int lfd6 = listener(AF_INET6, &at6, sizeof at6);
  if (lfd6 < 0) return 4;
  unsigned connect_close6 = connect_close(lfd6, AF_INET6, &at6, sizeof at6, true);
  if (!connect_close6) return 7;
  sys_close(lfd6);
  unsigned t0 = 0;

  int c = (int)sys_socket(AF_INET, SOCK_STREAM, 0);
  if (sys_connect(c, &at, sizeof at)) return 5;
  int a = (int)sys_accept4(lfd, nullptr, nullptr, 0);
  long pid = vu_syscall(NR_fork);
  if (pid == 0) {
    sys_close(a);
    for (unsigned sent = 0; sent < BULK_WARM + BULK;) {
      long n = sys_send(c, buf, CHUNK, 0);
      if (n <= 0) vu_syscall(NR_exit, 1);
      sent += (unsigned)n;
    }
    sys_close(c);
    vu_syscall(NR_exit, 0);
  }
  sys_close(c);
  unsigned got = 0;
  bool timing = false;
  for (;;) {
    long n = sys_recv(a, buf, sizeof buf, 0);
    if (n <= 0) break;
    got += (unsigned)n;
    if (!timing && got >= BULK_WARM) {
      timing = true;
      bench_bulk_begin();
      t0 = cycles();
      got = 0;
    }
  }
  // Half the instructions fit 32 bits for the 4 MiB measured.
  unsigned t1 = cycles();
  if (timing) bench_bulk_end();
  unsigned per_kib = timing && got ? (t1 - t0) / (got / 2048) : 0;
  vu_syscall(NR_wait4, pid, 0, 0, 0);
  char line[128];
  snprintf(line, sizeof line, "bench tcp_connect_close=%u tcp_bulk_per_kib=%u tcp6_connect_close=%u", connect_close4,
           per_kib, connect_close6);
  vu_syscall(NR_reboot, (long)0xfee1dead, 0x28121969, (long)0xa1b2c3d4, (long)line);
  return 6;
}
