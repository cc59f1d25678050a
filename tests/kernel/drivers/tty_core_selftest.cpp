// The terminal core on the running kernel: a two-line test driver with a
// dynamic major, opened through nodes made with mknod; a recording
// discipline stands in slot 0 while a case runs and passes writes to the
// driver and hands reads a fixed text.
#include <veska/bitops.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/kdev_t.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/tty.h>
#include "vfs_test.h"
#include <veska/open.h>

namespace {

struct drv_log {
  int opens, closes, shutdowns, cleanups;
  int fail_open;
  char out[64];
  int out_len;
  int installed_count;  // open count seen by the driver's open
  int chunks[4];        // sizes the discipline's write was handed
  int nchunks;
  unsigned modem_set, modem_clear;
  int breaks[4];
  int nbreaks;
} dlog;

int t_open(tty *t, file *) {
  dlog.opens++;
  dlog.installed_count = t->count;
  return dlog.fail_open;
}
void t_close(tty *, file *) { dlog.closes++; }
void t_shutdown(tty *) { dlog.shutdowns++; }
void t_cleanup(tty *) { dlog.cleanups++; }
int t_write(tty *, const u8 *buf, int count) {
  int n = count < (int)sizeof dlog.out - dlog.out_len ? count : (int)sizeof dlog.out - dlog.out_len;
  memcpy(dlog.out + dlog.out_len, buf, (size_t)n);
  dlog.out_len += n;
  return n;
}

int t_set_modem_lines(tty *, unsigned set, unsigned clear) {
  dlog.modem_set = set;
  dlog.modem_clear = clear;
  return 0;
}
int t_set_break(tty *, int state) {
  if (dlog.nbreaks < 4) dlog.breaks[dlog.nbreaks++] = state;
  return 0;
}

constinit const tty_ops test_ops = {.open = t_open,
                                    .close = t_close,
                                    .shutdown = t_shutdown,
                                    .cleanup = t_cleanup,
                                    .write = t_write,
                                    .set_break = t_set_break,
                                    .set_modem_lines = t_set_modem_lines};

ssize_t d_write(tty *t, file *, const u8 *buf, size_t count) {
  if (dlog.nchunks < 4) dlog.chunks[dlog.nchunks++] = (int)count;
  if (count > 64) return (ssize_t)count;  // only the size matters for long writes
  return t->ops->write(t, buf, (int)count);
}
ssize_t d_read(tty *, file *, u32 ubuf, size_t count) {
  const char text[] = "typed";
  size_t n = count < 5 ? count : 5;
  return copy_to_user(ubuf, text, (u32)n) ? -EFAULT : (ssize_t)n;
}
constinit ldisc_ops rec_disc = {.magic = TTY_LDISC_MAGIC, .name = "tcore", .read = d_read, .write = d_write};

struct test_driver {
  tty_driver *d = nullptr;
  vfs_scratch s;
  bool disc = false;
  bool ok = false;
  tty_port ports[2] = {};
  explicit test_driver(const char *scratch) : s(scratch) {
    memset(&dlog, 0, sizeof dlog);
    disc = tty_register_ldisc(N_TTY, &rec_disc) == 0;
    d = __tty_alloc_driver(2, nullptr, 0);
    if (IS_ERR(d)) return;
    d->driver_name = "tcore";
    d->name = "ttyT";
    d->type = 3;
    d->init_termios = tty_std_termios;
    for (int i = 0; i < 2; i++) {
      tty_flip_init(&ports[i]);
      d->ports[i] = &ports[i];
    }
    tty_set_operations(d, &test_ops);
    if (tty_register_driver(d)) return;
    ok = disc && s.ok &&
         sys_mknod(U(s.p("t0")), S_IFCHR | 0600, new_encode_dev(MKDEV((unsigned)d->major, 0))) == 0 &&
         sys_mknod(U(s.p("t1")), S_IFCHR | 0600, new_encode_dev(MKDEV((unsigned)d->major, 1))) == 0;
  }
  ~test_driver() {
    fput_flush_delayed();
    flush_scheduled_work();
    if (!IS_ERR(d)) {
      if (d->flags & TTY_DRIVER_INSTALLED) (void)tty_unregister_driver(d);
      tty_driver_kref_put(d);
    }
    for (tty_port &p : ports) tty_flip_free_all(&p);
    if (disc) (void)tty_unregister_ldisc(N_TTY);
    n_tty_init();
  }
};

}  // namespace

SELFTEST(tty_core, driver_allocation_and_line_numbers) {
  EXPECT_EQ(PTR_ERR(__tty_alloc_driver(0, nullptr, 0)), -EINVAL);
  EXPECT_EQ(PTR_ERR(__tty_alloc_driver(2, nullptr, TTY_DRIVER_UNNUMBERED_NODE)), -EINVAL);
  tty_driver *d = __tty_alloc_driver(1, nullptr, TTY_DRIVER_UNNUMBERED_NODE | TTY_DRIVER_DYNAMIC_ALLOC);
  ASSERT_TRUE(!IS_ERR(d));
  EXPECT_EQ(d->magic, TTY_DRIVER_MAGIC);
  EXPECT_EQ(d->refcount, 1);
  // One character device for all lines and no port table.
  EXPECT_TRUE(d->ports == nullptr && d->cdevs != nullptr && d->ttys != nullptr);
  // A line past the end is refused before anything is made.
  EXPECT_EQ(PTR_ERR(tty_register_device(d, 1, nullptr)), -EINVAL);
  tty_driver_kref_put(d);
}

SELFTEST(tty_core, open_write_read_and_final_release) {
  kernel_buffers g;
  test_driver td("ttycore1");
  ASSERT_TRUE(td.ok);
  long fd = sys_open(U(td.s.p("t1")), O_RDWR, 0);
  ASSERT_TRUE(fd >= 0);
  tty *t = td.d->ttys[1];
  ASSERT_TRUE(t != nullptr);
  EXPECT_EQ(td.d->ttys[0], nullptr);
  EXPECT_EQ(t->magic, TTY_MAGIC);
  EXPECT_EQ(strcmp(t->name, "ttyT1"), 0);
  EXPECT_EQ(t->port, &td.ports[1]);
  EXPECT_EQ(td.ports[1].tty, t);
  EXPECT_EQ(dlog.opens, 1);
  EXPECT_EQ(dlog.installed_count, 1);
  // Speeds are recomputed from the flags at install.
  EXPECT_EQ(t->termios.c_ospeed, 38400u);
  EXPECT_EQ(tty_devnum(t), MKDEV((unsigned)td.d->major, 1));
  // Writes reach the driver through the discipline; reads come from it.
  EXPECT_EQ(sys_write((unsigned)fd, U("hello"), 5), 5);
  EXPECT_EQ(dlog.out_len, 5);
  EXPECT_EQ(memcmp(dlog.out, "hello", 5), 0);
  char buf[8] = {};
  EXPECT_EQ(sys_read((unsigned)fd, U(buf), sizeof buf), 5);
  EXPECT_EQ(memcmp(buf, "typed", 5), 0);
  // Terminals do not seek.
  EXPECT_EQ(sys_lseek((unsigned)fd, 0, SEEK_SET), -ESPIPE);

  // A second open finds the same terminal.
  long fd2 = sys_open(U(td.s.p("t1")), O_RDWR, 0);
  ASSERT_TRUE(fd2 >= 0);
  EXPECT_EQ(t->count, 2);
  EXPECT_EQ(dlog.opens, 2);
  // The first close leaves it; the last one releases it from the driver
  // and keeps its settings for the next open.
  EXPECT_EQ(sys_close((unsigned)fd2), 0);
  fput_flush_delayed();
  EXPECT_EQ(dlog.closes, 1);
  EXPECT_EQ(dlog.shutdowns, 0);
  EXPECT_EQ(td.d->ttys[1], t);
  t->termios.c_lflag = 0x3;
  EXPECT_EQ(sys_close((unsigned)fd), 0);
  fput_flush_delayed();
  flush_scheduled_work();
  EXPECT_EQ(dlog.closes, 2);
  EXPECT_EQ(dlog.shutdowns, 1);
  EXPECT_EQ(dlog.cleanups, 1);
  EXPECT_EQ(td.d->ttys[1], nullptr);
  EXPECT_EQ(td.ports[1].tty, nullptr);
  ASSERT_TRUE(td.d->termios[1] != nullptr);
  EXPECT_EQ(td.d->termios[1]->c_lflag, 0x3u);

  fd = sys_open(U(td.s.p("t1")), O_RDWR, 0);
  ASSERT_TRUE(fd >= 0);
  EXPECT_EQ(td.d->ttys[1]->termios.c_lflag, 0x3u);
  EXPECT_EQ(sys_close((unsigned)fd), 0);
}

SELFTEST(tty_core, refused_opens) {
  kernel_buffers g;
  test_driver td("ttycore2");
  ASSERT_TRUE(td.ok);
  // A driver open that fails leaves no terminal behind.
  dlog.fail_open = -EIO;
  EXPECT_EQ(sys_open(U(td.s.p("t0")), O_RDWR, 0), -EIO);
  fput_flush_delayed();
  flush_scheduled_work();
  EXPECT_EQ(td.d->ttys[0], nullptr);
  EXPECT_EQ(dlog.closes, 1);
  dlog.fail_open = 0;
  // An exclusive terminal still opens for the administrator.
  long fd = sys_open(U(td.s.p("t0")), O_RDWR, 0);
  ASSERT_TRUE(fd >= 0);
  set_bit(TTY_EXCLUSIVE, &td.d->ttys[0]->flags);
  long fd2 = sys_open(U(td.s.p("t0")), O_RDWR, 0);
  EXPECT_TRUE(fd2 >= 0);
  if (fd2 >= 0) EXPECT_EQ(sys_close((unsigned)fd2), 0);
  EXPECT_EQ(sys_close((unsigned)fd), 0);
  // Without a controlling terminal "/dev/tty" is empty.
  EXPECT_EQ(sys_mknod(U(td.s.p("tty")), S_IFCHR | 0666, new_encode_dev(MKDEV(5, 0))), 0);
  EXPECT_EQ(sys_open(U(td.s.p("tty")), O_RDWR, 0), -ENXIO);
  // A number no driver covers.
  EXPECT_EQ(sys_mknod(U(td.s.p("none")), S_IFCHR | 0666, new_encode_dev(MKDEV((unsigned)td.d->major, 2))), 0);
  EXPECT_TRUE(sys_open(U(td.s.p("none")), O_RDWR, 0) < 0);
  // The paranoia check names what it found.
  inode ino = {};
  ino.i_rdev = MKDEV(5, 1);
  EXPECT_EQ(tty_file_check(nullptr, &ino, "selftest"), 1);
  tty bad = {};
  EXPECT_EQ(tty_file_check(&bad, &ino, "selftest"), 1);
}

namespace {

// The same driver with N_TTY itself in slot 0.
struct ntty_driver {
  tty_driver *d = nullptr;
  vfs_scratch s;
  tty_port port = {};
  bool ok = false;
  explicit ntty_driver(const char *scratch) : s(scratch) {
    memset(&dlog, 0, sizeof dlog);
    n_tty_init();
    d = __tty_alloc_driver(1, nullptr, 0);
    if (IS_ERR(d)) return;
    d->driver_name = "tntty";
    d->name = "ttyN";
    d->type = 3;
    d->init_termios = tty_std_termios;
    tty_flip_init(&port);
    d->ports[0] = &port;
    tty_set_operations(d, &test_ops);
    ok = tty_register_driver(d) == 0 && s.ok &&
         sys_mknod(U(s.p("n0")), S_IFCHR | 0600, new_encode_dev(MKDEV((unsigned)d->major, 0))) == 0;
  }
  ~ntty_driver() {
    fput_flush_delayed();
    flush_scheduled_work();
    if (!IS_ERR(d)) {
      if (d->flags & TTY_DRIVER_INSTALLED) (void)tty_unregister_driver(d);
      tty_driver_kref_put(d);
    }
    tty_flip_free_all(&port);
  }
  void type(tty *t, const char *text) {
    (void)t->ldisc->ops->receive_counted(t, reinterpret_cast<const u8 *>(text), nullptr, (int)strlen(text));
  }
};

}  // namespace

SELFTEST(tty_core, n_tty_output_processing) {
  kernel_buffers g;
  ntty_driver nd("ttyntty1");
  ASSERT_TRUE(nd.ok);
  long fd = sys_open(U(nd.s.p("n0")), O_RDWR | O_NONBLOCK, 0);
  ASSERT_TRUE(fd >= 0);
  tty *t = nd.d->ttys[0];
  ASSERT_TRUE(t->ldisc && t->ldisc->ops->num == N_TTY);
  // ONLCR turns each newline into CR LF; other bytes pass as they are.
  EXPECT_EQ(sys_write((unsigned)fd, U("ab\ncd\n"), 6), 6);
  EXPECT_EQ(dlog.out_len, 8);
  EXPECT_EQ(memcmp(dlog.out, "ab\r\ncd\r\n", 8), 0);
  // With tab expansion a tab at column 3 becomes five blanks.
  dlog.out_len = 0;
  t->termios.c_oflag |= 0x1800;
  EXPECT_EQ(sys_write((unsigned)fd, U("abc\tx"), 5), 5);
  EXPECT_EQ(dlog.out_len, 9);
  EXPECT_EQ(memcmp(dlog.out, "abc     x", 9), 0);
  // Without OPOST nothing is translated.
  dlog.out_len = 0;
  t->termios.c_oflag = 0;
  EXPECT_EQ(sys_write((unsigned)fd, U("\n\t"), 2), 2);
  EXPECT_EQ(dlog.out_len, 2);
  EXPECT_EQ(memcmp(dlog.out, "\n\t", 2), 0);
  EXPECT_EQ(sys_close((unsigned)fd), 0);
}

SELFTEST(tty_core, n_tty_canonical_read_and_editing) {
  kernel_buffers g;
  ntty_driver nd("ttyntty2");
  ASSERT_TRUE(nd.ok);
  long fd = sys_open(U(nd.s.p("n0")), O_RDWR | O_NONBLOCK, 0);
  ASSERT_TRUE(fd >= 0);
  tty *t = nd.d->ttys[0];
  char buf[16];
  // No complete line yet: nothing to read.
  nd.type(t, "abc");
  EXPECT_EQ(sys_read((unsigned)fd, U(buf), sizeof buf), -EAGAIN);
  // A line read with a 3-byte buffer comes in pieces, the newline last.
  nd.type(t, "def\n");
  EXPECT_EQ(sys_read((unsigned)fd, U(buf), 3), 3);
  EXPECT_EQ(memcmp(buf, "abc", 3), 0);
  EXPECT_EQ(sys_read((unsigned)fd, U(buf), 3), 3);
  EXPECT_EQ(memcmp(buf, "def", 3), 0);
  EXPECT_EQ(sys_read((unsigned)fd, U(buf), 3), 1);
  EXPECT_EQ(buf[0], '\n');
  // A carriage return ends the line as a newline; erase removes one
  // character and kill the whole line; the echo shows both.
  dlog.out_len = 0;
  nd.type(t, "xy\x7fz\r");
  EXPECT_EQ(sys_read((unsigned)fd, U(buf), sizeof buf), 3);
  EXPECT_EQ(memcmp(buf, "xz\n", 3), 0);
  EXPECT_EQ(dlog.out_len, 8);
  EXPECT_EQ(memcmp(dlog.out, "xy\b \bz\r\n", 8), 0);
  nd.type(t, "junk\x15ok\n");
  EXPECT_EQ(sys_read((unsigned)fd, U(buf), sizeof buf), 3);
  EXPECT_EQ(memcmp(buf, "ok\n", 3), 0);
  // A control character echoes as ^X.
  dlog.out_len = 0;
  nd.type(t, "\x01\n");
  EXPECT_EQ(memcmp(dlog.out, "^A\r\n", 4), 0);
  EXPECT_EQ(sys_read((unsigned)fd, U(buf), sizeof buf), 2);
  // EOF after "ab" gives "ab" without the EOF byte; at a line start, 0.
  nd.type(t, "ab\x04");
  EXPECT_EQ(sys_read((unsigned)fd, U(buf), sizeof buf), 2);
  EXPECT_EQ(memcmp(buf, "ab", 2), 0);
  nd.type(t, "\x04");
  EXPECT_EQ(sys_read((unsigned)fd, U(buf), sizeof buf), 0);
  // Word erase takes back the last word only.
  nd.type(t, "one two\x17three\n");
  EXPECT_EQ(sys_read((unsigned)fd, U(buf), sizeof buf), 10);
  EXPECT_EQ(memcmp(buf, "one three\n", 10), 0);
  EXPECT_EQ(sys_close((unsigned)fd), 0);
}

SELFTEST(tty_core, n_tty_raw_read_counts) {
  kernel_buffers g;
  ntty_driver nd("ttyntty3");
  ASSERT_TRUE(nd.ok);
  long fd = sys_open(U(nd.s.p("n0")), O_RDWR | O_NONBLOCK, 0);
  ASSERT_TRUE(fd >= 0);
  tty *t = nd.d->ttys[0];
  tty_termios old = t->termios;
  down_write(&t->termios_rwsem);
  t->termios.c_lflag &= ~(ICANON | ECHO);
  t->termios.c_cc[VMIN] = 1;
  t->termios.c_cc[VTIME] = 0;
  t->ldisc->ops->set_termios(t, &old);
  up_write(&t->termios_rwsem);
  char buf[16];
  EXPECT_EQ(sys_read((unsigned)fd, U(buf), sizeof buf), -EAGAIN);
  nd.type(t, "ab\x7f");
  // Bytes are readable as they arrive; erase is data now; nothing echoed.
  EXPECT_EQ(sys_read((unsigned)fd, U(buf), sizeof buf), 3);
  EXPECT_EQ(memcmp(buf, "ab\x7f", 3), 0);
  EXPECT_EQ(dlog.out_len, 0);
  // Back to canonical mode, pending bytes form a line of their own.
  nd.type(t, "q");
  old = t->termios;
  down_write(&t->termios_rwsem);
  t->termios.c_lflag |= ICANON;
  t->ldisc->ops->set_termios(t, &old);
  up_write(&t->termios_rwsem);
  EXPECT_EQ(sys_read((unsigned)fd, U(buf), sizeof buf), 1);
  EXPECT_EQ(buf[0], 'q');
  EXPECT_EQ(sys_close((unsigned)fd), 0);
}

namespace {

long file_ioctl(long fd, unsigned cmd, unsigned long arg) {
  file *f = fget((unsigned)fd);
  if (!f) return -EBADF;
  long r = f->f_op->unlocked_ioctl ? f->f_op->unlocked_ioctl(f, cmd, arg) : -ENOTTY;
  fput(f);
  return r;
}

}  // namespace

SELFTEST(tty_core, settings_and_window_ioctls) {
  kernel_buffers g;
  ntty_driver nd("ttyntty4");
  ASSERT_TRUE(nd.ok);
  long fd = sys_open(U(nd.s.p("n0")), O_RDWR | O_NONBLOCK, 0);
  ASSERT_TRUE(fd >= 0);
  tty *t = nd.d->ttys[0];
  // TCGETS gives the 40-byte user record, big-endian flag words first.
  u8 tio[48];
  memset(tio, 0xee, sizeof tio);
  EXPECT_EQ(file_ioctl(fd, 0x540d, U(tio)), 0);
  static const u8 golden[40] = {0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x04, 0xbf,
                                0x00, 0x00, 0x0b, 0x3b, 0x00, 0x03, 0x1c, 0x7f, 0x15, 0x01, 0x00, 0x00,
                                0x00, 0x11, 0x13, 0x1a, 0x00, 0x12, 0x0f, 0x17, 0x16, 0x04, 0x00, 0x00,
                                0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(memcmp(tio, golden, 40), 0);
  EXPECT_EQ(tio[40], 0xee);
  // TCSETS clears ICANON; a locked bit keeps its old value.
  t->termios_locked.c_lflag = ECHO;
  tty_termios *nt = reinterpret_cast<tty_termios *>(tio);
  nt->c_lflag &= ~(ICANON | ECHO);
  EXPECT_EQ(file_ioctl(fd, 0x540e, U(tio)), 0);
  EXPECT_EQ(t->termios.c_lflag, 0xb3bu & ~ICANON);
  t->termios_locked.c_lflag = 0;
  // Raw now: a typed byte is readable at once and FIONREAD counts it.
  nd.type(t, "zz");
  int n = -1;
  EXPECT_EQ(file_ioctl(fd, 0x467f, U(&n)), 0);
  EXPECT_EQ(n, 2);
  // TCSETSF flushes pending input before applying.
  EXPECT_EQ(file_ioctl(fd, 0x5410, U(tio)), 0);
  EXPECT_EQ(file_ioctl(fd, 0x467f, U(&n)), 0);
  EXPECT_EQ(n, 0);
  // TCGETS2 carries the speeds.
  u32 speeds[12];
  EXPECT_EQ(file_ioctl(fd, 0x4030542a, U(speeds)), 0);
  EXPECT_EQ(speeds[10], 38400u);
  EXPECT_EQ(speeds[11], 38400u);
  // The window size is stored and returned.
  tty_winsize ws = {24, 80, 0, 0}, got = {};
  EXPECT_EQ(file_ioctl(fd, 0x80087467, U(&ws)), 0);
  EXPECT_EQ(file_ioctl(fd, 0x40087468, U(&got)), 0);
  EXPECT_EQ(got.ws_row, 24);
  EXPECT_EQ(got.ws_col, 80);
  // The exclusive flag, the discipline number and the device number.
  int v = -1;
  EXPECT_EQ(file_ioctl(fd, 0x740d, 0), 0);
  EXPECT_EQ(file_ioctl(fd, 0x40045440, U(&v)), 0);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(file_ioctl(fd, 0x740e, 0), 0);
  EXPECT_EQ(file_ioctl(fd, 0x7400, U(&v)), 0);
  EXPECT_EQ(v, N_TTY);
  u32 dv = 0;
  EXPECT_EQ(file_ioctl(fd, 0x40045432, U(&dv)), 0);
  EXPECT_EQ(dv, (u32)nd.d->major << 8);
  // Bad addresses and unknown commands.
  EXPECT_EQ(file_ioctl(fd, 0x540d, 0x10), -EFAULT);
  EXPECT_EQ(file_ioctl(fd, 0x1234, 0), -ENOTTY);
  EXPECT_EQ(file_ioctl(fd, 0x5407, 7), -EINVAL);
  EXPECT_EQ(sys_close((unsigned)fd), 0);
}

// The terminal file's own ioctls and its chunked writes.
SELFTEST(tty_core, file_ioctls_chunks_and_redirection) {
  kernel_buffers g;
  test_driver td("ttycore3");
  ASSERT_TRUE(td.ok);
  file *f = filp_open(td.s.p("t0"), O_RDWR | O_NOCTTY, 0);
  file *f1 = filp_open(td.s.p("t1"), O_RDWR | O_NOCTTY, 0);
  ASSERT_TRUE(!IS_ERR(f) && !IS_ERR(f1));
  auto ioc = [](file *fl, unsigned cmd, unsigned long arg) { return fl->f_op->unlocked_ioctl(fl, cmd, arg); };
  // 5000 bytes reach the discipline as 2048, 2048 and 904.
  static char big[5000];
  EXPECT_EQ(f->f_op->write(f, big, sizeof big, &f->f_pos), 5000);
  EXPECT_EQ(dlog.nchunks, 3);
  EXPECT_EQ(dlog.chunks[0], 2048);
  EXPECT_EQ(dlog.chunks[1], 2048);
  EXPECT_EQ(dlog.chunks[2], 904);
  // Modem lines are masked to DTR, RTS, OUT1, OUT2 and LOOP.
  u32 all = 0xffffffff;
  EXPECT_EQ(ioc(f, 0x741a /* TIOCMSET */, U(&all)), 0);
  EXPECT_EQ(dlog.modem_set, 0xe006u);
  EXPECT_EQ(dlog.modem_clear, 0u);
  EXPECT_EQ(ioc(f, 0x741d /* TIOCMGET */, U(&all)), -EINVAL);
  // Breaks: on and off, and a timed one of 100 ms.
  dlog.nbreaks = 0;
  EXPECT_EQ(ioc(f, 0x5427 /* TIOCSBRK */, 0), 0);
  EXPECT_EQ(ioc(f, 0x5428 /* TIOCCBRK */, 0), 0);
  EXPECT_EQ(ioc(f, 0x5486 /* TCSBRKP */, 1), 0);
  EXPECT_EQ(dlog.nbreaks, 4);
  EXPECT_EQ(dlog.breaks[0], -1);
  EXPECT_EQ(dlog.breaks[1], 0);
  EXPECT_EQ(dlog.breaks[2], -1);
  EXPECT_EQ(dlog.breaks[3], 0);
  // Faked input needs the controlling terminal or the administrator.
  {
    as_user u(1000, 1000);
    ASSERT_TRUE(u.ok);
    EXPECT_EQ(ioc(f, 0x5472 /* TIOCSTI */, U("x")), -EPERM);
    EXPECT_EQ(ioc(f, 0x80047478 /* TIOCCONS */, 0), -EPERM);
  }
  // One console redirection at a time; a hangup ends it.
  EXPECT_EQ(ioc(f, 0x80047478 /* TIOCCONS */, 0), 0);
  EXPECT_EQ(ioc(f1, 0x80047478 /* TIOCCONS */, 0), -EBUSY);
  EXPECT_TRUE(tty_is_redirect(f));
  tty_vhangup(static_cast<tty_file_private *>(f->private_data)->tty);
  EXPECT_FALSE(tty_is_redirect(f));
  EXPECT_TRUE(tty_hung_up_p(f));
  char c;
  EXPECT_EQ(f->f_op->read(f, &c, 1, &f->f_pos), 0);
  EXPECT_EQ(f->f_op->write(f, "x", 1, &f->f_pos), -EIO);
  EXPECT_EQ(ioc(f, 0x80047476 /* TIOCSPGRP */, 0), -ENOTTY);
  EXPECT_EQ(ioc(f, 0x5427, 0), -EIO);
  fput(f);
  fput(f1);
}
