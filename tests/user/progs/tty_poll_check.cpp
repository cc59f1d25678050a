// /init of the terminal wake-up checks: a program waiting in poll, select
// or epoll on a terminal must wake when input arrives or output room comes
// back, not when its time limit runs out. For each terminal (pty slave and
// master, the console, the serial port in its loop-back mode so that bytes
// come in through the UART's receive interrupt) and each mode (canonical
// and raw), the waiter waits up to 5 s while a child makes the terminal
// ready 300 ms later; the wait must end within 500 ms of its start, timed
// on the board's monotonic clock. The same for output: a terminal whose
// output is full (a pty whose peer does not read, a serial port whose
// output is stopped) becomes writable when the other side drains it.
#include <vu/notify.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>
#include <vu/time.h>

namespace {

constexpr unsigned TCGETS = 0x540d, TCSETS = 0x540e, TCFLSH = 0x5407, TCXONC = 0x5406, TIOCSTI = 0x5472,
                   TIOCMGET = 0x741d, TIOCMBIS = 0x741b, TIOCMBIC = 0x741c, TIOCSPTLCK = 0x80045431,
                   TIOCGPTN = 0x40045430;
constexpr unsigned TIOCM_LOOP = 0x8000;
constexpr unsigned ICANON = 0x2, ECHO = 0x8, ISIG = 0x1, IEXTEN = 0x100, OPOST = 0x1, ICRNL = 0x100,
                   IXON = 0x400;
constexpr int VMIN = 4, VTIME = 5;
constexpr int TCIFLUSH = 0, TCIOFLUSH = 2, TCOOFF = 0, TCOON = 1;
constexpr long LIMIT_MS = 5000, DELAY_MS = 300, WAKE_MS = 500;

struct termios40 {
  unsigned c_iflag, c_oflag, c_cflag, c_lflag;
  unsigned char c_line;
  unsigned char c_cc[23];
};
static_assert(sizeof(termios40) == 40);

struct pollfd {
  int fd;
  short events, revents;
};
struct timeval32 {
  long sec, usec;
};

long ioctl(int fd, unsigned cmd, long arg) { return vu_syscall(NR_ioctl, fd, (long)cmd, arg); }

// Canonical or raw input, without echo (a loop-back or a peer would hear
// the echo as more input).
bool set_mode(int fd, bool canonical) {
  termios40 t;
  if (ioctl(fd, TCGETS, (long)&t)) return false;
  t.c_lflag &= ~(ECHO | ICANON | ISIG | IEXTEN);
  if (canonical) t.c_lflag |= ICANON;
  t.c_iflag &= ~(ICRNL | IXON);
  t.c_oflag &= ~OPOST;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return ioctl(fd, TCSETS, (long)&t) == 0;
}

void drain(int fd) {
  static char buf[4096];
  while (sys_read(fd, buf, sizeof buf) > 0) {
  }
}

// What a child does 300 ms after the fork to make the terminal ready.
enum class act { write_fd, inject, read_all, restart_output };

struct readiness {
  act how;
  int fd;            // the descriptor the child acts on
  const char *text;  // the bytes written or injected
};

void act_now(const readiness &r) {
  switch (r.how) {
    case act::write_fd:
      sys_write(r.fd, r.text, strlen(r.text));
      break;
    case act::inject:
      for (const char *p = r.text; *p; p++) ioctl(r.fd, TIOCSTI, (long)p);
      break;
    case act::read_all:
      drain(r.fd);
      break;
    case act::restart_output:
      ioctl(r.fd, TCXONC, TCOON);
      break;
  }
}

enum class waiter { poll, select, epoll };
const char *const WAITER_NAMES[] = {"poll", "select", "epoll"};

// Waits up to 5 s for the event (POLLIN or POLLOUT) on fd; 1 when it came,
// 0 on time-out, else the error.
long wait_for(waiter w, int fd, int event) {
  if (w == waiter::poll) {
    pollfd p = {fd, (short)event, 0};
    long r = vu_syscall(NR_poll, (long)&p, 1, LIMIT_MS);
    return r == 1 && !(p.revents & event) ? -1000 - p.revents : r;
  }
  if (w == waiter::select) {
    unsigned set[32] = {};
    set[fd / 32] |= 1u << (fd % 32);
    timeval32 tv = {LIMIT_MS / 1000, 0};
    return vu_syscall(NR_newselect, fd + 1, event == POLLIN ? (long)set : 0, event == POLLOUT ? (long)set : 0,
                      0, (long)&tv);
  }
  long ep = vu_syscall(NR_epoll_create1, 0);
  if (ep < 0) return ep;
  epoll_event ev = {(unsigned)event, 0, (unsigned long long)fd};
  long r = vu_syscall(NR_epoll_ctl, ep, EPOLL_CTL_ADD, fd, (long)&ev);
  if (r == 0) {
    epoll_event got = {};
    r = vu_syscall(NR_epoll_wait, ep, (long)&got, 1, LIMIT_MS);
    if (r == 1 && !(got.events & (unsigned)event)) r = -1000 - (long)got.events;
  }
  sys_close((int)ep);
  return r;
}

// One wait, measured: the child makes fd ready after 300 ms.
struct wake {
  const char *what;
  waiter w;
  int event;
  long got;          // what the wait returned
  long long waited;  // how long it took, on the monotonic clock
};

wake measure_wake(const char *what, waiter w, int fd, int event, const readiness &r) {
  long pid = vu_syscall(NR_fork);
  if (pid == 0) {
    sleep_ms_whole(DELAY_MS);
    act_now(r);
    vu_syscall(NR_exit, 0);
  }
  long long t0 = now_ms();
  long got = wait_for(w, fd, event);
  long long waited = now_ms() - t0;
  int status = -1;
  vu_syscall(NR_waitpid, pid, (long)&status, 0);
  return {what, w, event, got, waited};
}

// The wait must end with the event, after the child acted and well before
// its limit.
void report_wake(const wake &k) {
  if (!tap_ok(k.got == 1 && k.waited >= DELAY_MS - 50 && k.waited < WAKE_MS, "%s: %s wakes on %s", k.what,
              WAITER_NAMES[(int)k.w], k.event == POLLIN ? "input" : "output room"))
    tap_diag("  returned %ld after %lld ms", k.got, k.waited);
}

void check_wake(const char *what, waiter w, int fd, int event, const readiness &r) {
  report_wake(measure_wake(what, w, fd, event, r));
}

int open_pty(int *slave) {
  int m = (int)sys_open("/dev/ptmx", O_RDWR | O_NOCTTY | O_NONBLOCK);
  int unlock = 0;
  unsigned n = 0;
  if (m < 0 || ioctl(m, TIOCSPTLCK, (long)&unlock) || ioctl(m, TIOCGPTN, (long)&n)) return -1;
  char name[24];
  snprintf(name, sizeof name, "/dev/pts/%u", n);
  *slave = (int)sys_open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
  return *slave < 0 ? -1 : m;
}

// Fills fd's output without blocking until it takes no more.
long fill_output(int fd) {
  static char block[512];
  memset(block, '.', sizeof block);
  long total = 0;
  for (int i = 0; i < 256; i++) {
    long n = sys_write(fd, block, sizeof block);
    if (n <= 0) return n == -EAGAIN ? total : n;
    total += n;
  }
  return -1;  // never full
}

void pty_input() {
  int s = -1, m = open_pty(&s);
  if (!tap_ok(m >= 0, "a pty pair")) return;
  for (int canonical = 1; canonical >= 0; canonical--) {
    const char *mode = canonical ? "canonical" : "raw";
    char what[48];
    tap_ok(set_mode(s, canonical) && set_mode(m, canonical), "pty: %s mode", mode);
    for (int w = 0; w < 3; w++) {
      snprintf(what, sizeof what, "pty slave, %s", mode);
      check_wake(what, (waiter)w, s, POLLIN, {act::write_fd, m, "line\n"});
      drain(s);
      snprintf(what, sizeof what, "pty master, %s", mode);
      check_wake(what, (waiter)w, m, POLLIN, {act::write_fd, s, "line\n"});
      drain(m);
    }
  }
  sys_close(s);
  sys_close(m);
}

// A side that writes until its peer's input is full becomes writable when
// the peer reads.
void pty_output() {
  int s = -1, m = open_pty(&s);
  if (!tap_ok(m >= 0, "a pty pair")) return;
  set_mode(s, false);
  set_mode(m, false);
  for (int w = 0; w < 3; w++) {
    long n = fill_output(m);
    tap_ok(n > 0, "pty master: output fills (%ld bytes)", n);
    check_wake("pty master", (waiter)w, m, POLLOUT, {act::read_all, s, nullptr});
    drain(s);
    n = fill_output(s);
    tap_ok(n > 0, "pty slave: output fills (%ld bytes)", n);
    check_wake("pty slave", (waiter)w, s, POLLOUT, {act::read_all, m, nullptr});
    drain(m);
  }
  sys_close(s);
  sys_close(m);
}

termios40 saved;
bool serial_looped;

// The console: input injected by another process, in both modes.
void console_input() {
  int c = (int)sys_open("/dev/console", O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (!tap_ok(c >= 0, "/dev/console opens")) return;
  ioctl(c, TCGETS, (long)&saved);
  for (int canonical = 1; canonical >= 0; canonical--) {
    char what[48];
    snprintf(what, sizeof what, "console, %s", canonical ? "canonical" : "raw");
    set_mode(c, canonical);
    for (int w = 0; w < 3; w++) {
      check_wake(what, (waiter)w, c, POLLIN, {act::inject, c, "line\n"});
      drain(c);
    }
  }
  ioctl(c, TCSETS, (long)&saved);
  sys_close(c);
}

// The serial port in loop-back: what it sends comes back through its
// receiver and interrupt, the whole path a byte from the line takes. The
// console shares the port, so nothing is printed while the loop is closed.
void serial() {
  int fd = (int)sys_open("/dev/ttyS0", O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    tap_skip("no /dev/ttyS0 (%d)", fd);
    return;
  }
  ioctl(fd, TCGETS, (long)&saved);
  unsigned loop = TIOCM_LOOP, lines = 0;
  wake results[9];  // six input waits, three output waits
  int nres = 0;
  bool looped =
      ioctl(fd, TIOCMBIS, (long)&loop) == 0 && ioctl(fd, TIOCMGET, (long)&lines) == 0 && (lines & TIOCM_LOOP);
  serial_looped = looped;
  if (looped) {
    // Quietly: each result is kept and reported once the loop is open again.
    for (int canonical = 1; canonical >= 0; canonical--) {
      set_mode(fd, canonical);
      ioctl(fd, TCFLSH, TCIFLUSH);
      for (int w = 0; w < 3; w++) {
        results[nres++] = measure_wake(canonical ? "serial loop-back, canonical" : "serial loop-back, raw",
                                       (waiter)w, fd, POLLIN, {act::write_fd, fd, "line\n"});
        drain(fd);
      }
    }
    // Output held back by flow control fills the transmit buffer; starting
    // it again drains it through the transmit interrupt.
    for (int w = 0; w < 3; w++) {
      ioctl(fd, TCXONC, TCOOFF);
      long n = fill_output(fd);
      if (n <= 0) {
        ioctl(fd, TCXONC, TCOON);
        results[nres++] = {"serial output did not fill", (waiter)w, POLLOUT, n, -1};
        continue;
      }
      results[nres++] = measure_wake("serial, output stopped and restarted", (waiter)w, fd, POLLOUT,
                                     {act::restart_output, fd, nullptr});
      sleep_ms(50);
      ioctl(fd, TCFLSH, TCIOFLUSH);
    }
    ioctl(fd, TIOCMBIC, (long)&loop);
    ioctl(fd, TCFLSH, TCIOFLUSH);
  }
  ioctl(fd, TCSETS, (long)&saved);
  if (!looped) tap_skip("the serial port has no loop-back");
  for (int i = 0; i < nres; i++) report_wake(results[i]);
  sys_close(fd);
}

// Where the serial port has no loop-back (the AR933x UART), the output
// case runs on the console itself: its dots show on the console once the
// output is started again.
void console_output() {
  if (serial_looped) {
    tap_skip("the serial port's loop-back covers output");
    return;
  }
  int c = (int)sys_open("/dev/console", O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (!tap_ok(c >= 0, "/dev/console opens")) return;
  for (int w = 0; w < 3; w++) {
    // Nothing may be printed while the output is stopped: it would wait.
    ioctl(c, TCXONC, TCOOFF);
    long n = fill_output(c);
    if (n <= 0) {
      ioctl(c, TCXONC, TCOON);
      tap_ok(false, "console: stopped output fills (%ld)", n);
      continue;
    }
    // The child starts the output again; the result shows after the dots.
    wake k = measure_wake("console, output stopped and restarted", (waiter)w, c, POLLOUT,
                          {act::restart_output, c, nullptr});
    sleep_ms(100);
    sys_write(c, "\n", 1);
    report_wake(k);
  }
  sys_close(c);
}

void setup() {
  vu_syscall(NR_mkdir, (long)"/dev", 0755);
  vu_syscall(NR_mknod, (long)"/dev/ptmx", S_IFCHR | 0666, (5 << 8) | 2);
  vu_syscall(NR_mknod, (long)"/dev/console", S_IFCHR | 0600, (5 << 8) | 1);
  vu_syscall(NR_mknod, (long)"/dev/ttyS0", S_IFCHR | 0600, (4 << 8) | 64);
  vu_syscall(NR_mkdir, (long)"/dev/pts", 0755);
  TAP_EQ(vu_syscall(NR_mount, (long)"devpts", (long)"/dev/pts", (long)"devpts", 0, 0), 0, "devpts mounts");
}

}  // namespace

int main(int, char **, char **) {
  const tap_case cases[] = {{"setup", setup},           {"pty_input", pty_input},
                            {"pty_output", pty_output}, {"console_input", console_input},
                            {"serial", serial},         {"console_output", console_output}};
  return tap_run_cases(cases);
}
