// The /init of the console checks: a user program on /dev/console through
// the serial driver. It dumps the kernel log between markers (so the test
// can compare it with what the console showed), answers canonical input
// with its edits, reports the speed change, takes a 4 KiB burst in raw
// mode, and says how long it slept in read. The test drives it through
// the emulator's standard input, one prompt at a time.
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/time.h>

namespace {

constexpr unsigned TCGETS = 0x540d, TCSETS = 0x540e, TIOCSERGETLSR = 0x548e;
constexpr unsigned ICANON = 0x2, ECHO = 0x8, CBAUD = 0x100f, B9600 = 0x000d;
constexpr unsigned VMIN = 4, VTIME = 5;

struct termios40 {
  unsigned c_iflag, c_oflag, c_cflag, c_lflag;
  unsigned char c_line;
  unsigned char c_cc[23];
};
static_assert(sizeof(termios40) == 40);

long ioctl(int fd, unsigned cmd, void *arg) { return vu_syscall(NR_ioctl, fd, (long)cmd, (long)arg); }

void say(const char *s) { sys_write(1, s, strlen(s)); }

// One canonical line, without its newline.
long read_line(char *buf, long size) {
  long n = sys_read(0, buf, (size_t)(size - 1));
  if (n < 0) return n;
  if (n > 0 && buf[n - 1] == '\n') n--;
  buf[n] = 0;
  return n;
}

char logbuf[65536];

}  // namespace

int main(int, char **, char **) {
  // The kernel log as it stands, for the comparison with the console.
  // One record per read of /dev/kmsg: "level,seq,time,flags;text\n".
  say("== log ==\n");
  vu_syscall(NR_mknod, (long)"/dev/kmsg", 0x2180, 0x10b);  // mknod: character device 1:11
  long kmsg = sys_open("/dev/kmsg", 0x80);            // O_NONBLOCK
  for (;;) {
    long n = kmsg >= 0 ? sys_read((int)kmsg, logbuf, sizeof logbuf) : -1;
    if (n <= 0) break;
    // "level;text": the test keeps the records the console shows.
    char *comma = (char *)memchr(logbuf, ',', (size_t)n);
    char *text = (char *)memchr(logbuf, ';', (size_t)n);
    if (!comma || !text) continue;
    char *end = (char *)memchr(text, '\n', (size_t)(logbuf + n - text));
    if (!end) end = logbuf + n - 1;
    sys_write(1, logbuf, (size_t)(comma - logbuf));
    sys_write(1, text, (size_t)(end - text + 1));
  }
  say("== end log ==\n");

  // Canonical input with echo: erase, kill and a line; then EOF.
  char line[256];
  say("prompt line\n");
  long len = read_line(line, sizeof line);
  printf("line [%s] %ld\n", line, len);
  say("prompt eof\n");
  long e = sys_read(0, line, sizeof line);
  printf("eof read %ld\n", e);

  // A speed change reprograms the divisor.
  termios40 t, saved;
  long g = ioctl(0, TCGETS, &t);
  if (g != 0) {
    printf("tcgets %ld\n", g);
    say("done\n");
    sys_reboot(0xfee1dead, 0x28121969, 0x4321fedc);
    return 2;
  }
  saved = t;
  t.c_cflag = (t.c_cflag & ~CBAUD) | B9600;
  printf("tcsets 9600 %ld\n", ioctl(0, TCSETS, &t));
  termios40 back;
  ioctl(0, TCGETS, &back);
  printf("cflag speed %x\n", back.c_cflag & CBAUD);

  // A drained transmitter reports empty.
  unsigned lsr = 7;
  long r = ioctl(1, TIOCSERGETLSR, &lsr);
  printf("lsr %ld %u\n", r, lsr);

  // 4 KiB in raw mode, without echo.
  t = back;
  t.c_lflag &= ~(ICANON | ECHO);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  ioctl(0, TCSETS, &t);
  say("prompt burst\n");
  static char burst[4096];
  long got = 0;
  unsigned sum = 0;
  while (got < 4096) {
    long k = sys_read(0, burst + got, (size_t)(4096 - got));
    if (k <= 0) break;
    got += k;
  }
  for (long i = 0; i < got; i++) sum = sum * 31 + (unsigned char)burst[i];
  printf("burst %ld %u\n", got, sum);

  // Sleeping in read: the test sends the byte after a pause.
  say("prompt sleep\n");
  long t0 = now_ms();
  char c;
  long k = sys_read(0, &c, 1);
  long slept = now_ms() - t0;
  printf("slept %ld %c %ld ms\n", k, c, slept);

  say("done\n");
  sys_reboot(0xfee1dead, 0x28121969, 0x4321fedc);
  return 100;
}
