// Named to run after the timer cases: the pairs' work items leave idle
// workers, and their retirement timer, behind for five minutes.
// Pseudo-terminal pairs and job control on the running kernel: masters
// opened through a "/dev/ptmx" node made with mknod, slaves through the
// internal devpts mount, ioctls through the files' own operations.
// Job control runs in a forked session leader with a helper in a second
// process group; both take the signals they are sent into fake handlers,
// so pending bits show who was signalled.
#include <veska/bitops.h>
#include <veska/completion.h>
#include <veska/devpts.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/irqflags.h>
#include <veska/kdev_t.h>
#include <veska/mount.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/sched/signal.h>
#include <veska/selftest.h>
#include <veska/signal.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/pid.h>
#include <veska/sys.h>
#include <veska/tty.h>
#include <mips/mipsregs.h>
#include "bench_window.h"
#include "thread_helpers.h"
#include "vfs_test.h"

namespace {

constexpr unsigned TIOCSPTLCK = 0x80045431, TIOCGPTLCK = 0x40045439, TIOCPKT = 0x5470, TIOCGPTN = 0x40045430,
                   TIOCSIG = 0x80045436, TIOCSCTTY = 0x5480, TIOCNOTTY = 0x5471, TIOCGPGRP = 0x40047477,
                   TIOCSPGRP = 0x80047476, TIOCGSID = 0x7416, TIOCGWINSZ = 0x40087468, TIOCSWINSZ = 0x80087467,
                   TCGETS = 0x540d, TCSETS = 0x540e;

long ioc(file *f, unsigned cmd, unsigned long arg) { return f->f_op->unlocked_ioctl(f, cmd, arg); }
long ioc_int(file *f, unsigned cmd, int v) { return ioc(f, cmd, (unsigned long)(uintptr_t)&v); }
long rd(file *f, void *buf, size_t n) { return f->f_op->read(f, (char *)buf, n, &f->f_pos); }
long wr(file *f, const void *buf, size_t n) { return f->f_op->write(f, (const char *)buf, n, &f->f_pos); }

// Reads at least one byte within a second (the bytes cross a work item).
long rd_wait(file *f, void *buf, size_t n) {
  unsigned saved = f->f_flags;
  f->f_flags |= O_NONBLOCK;
  long r = -EAGAIN;
  for (int i = 0; i < 100 && r == -EAGAIN; i++) {
    r = rd(f, buf, n);
    if (r == -EAGAIN) test_sleep(1);
  }
  f->f_flags = saved;
  return r;
}

struct pty_pair {
  vfs_scratch s;
  file *m = nullptr;
  file *sl = nullptr;
  int index = -1;
  explicit pty_pair(const char *name, bool open_slave = true, unsigned slave_flags = O_RDWR | O_NOCTTY) : s(name) {
    kernel_buffers g;
    if (!s.ok || sys_mknod(U(s.p("ptmx")), S_IFCHR | 0666, new_encode_dev(MKDEV(5, 2)))) return;
    m = filp_open(s.p("ptmx"), O_RDWR | O_NOCTTY, 0);
    if (IS_ERR(m)) {
      m = nullptr;
      return;
    }
    if (ioc(m, TIOCGPTN, U(&index)) || ioc_int(m, TIOCSPTLCK, 0)) return;
    if (open_slave) sl = open_slave_file(slave_flags);
  }
  file *open_slave_file(unsigned flags) {
    char name[12];
    snprintf(name, sizeof name, "%d", index);
    file *f = file_open_root(devpts_internal_mnt->mnt_root, devpts_internal_mnt, name, flags, 0);
    return IS_ERR(f) ? nullptr : f;
  }
  bool ok() const { return m && sl; }
  tty *master() const { return static_cast<tty_file_private *>(m->private_data)->tty; }
  void close_master() {
    if (m) fput(m);
    m = nullptr;
    fput_flush_delayed();
  }
  ~pty_pair() {
    if (sl) fput(sl);
    if (m) fput(m);
    fput_flush_delayed();
    flush_scheduled_work();
  }
};

bool sig_pending(task_struct *p, int sig) {
  irq_save_guard g;
  return sigismember(&p->pending.signal, sig) || sigismember(&p->signal->shared_pending.signal, sig);
}

void forget_signals() {
  irq_save_guard g;
  flush_signals(current);
}

// Signals land in a handler the kernel thread never runs.
void fake_handlers() {
  static const int sigs[] = {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGWINCH, SIGHUP};
  for (int s : sigs) {
    k_sigaction act = {};
    act.sa_handler = 0x00400000;
    (void)signal_do_sigaction(s, &act, nullptr);
  }
}

void ignore_signal(int sig) {
  k_sigaction act = {};
  act.sa_handler = SIG_IGN;
  (void)signal_do_sigaction(sig, &act, nullptr);
}

}  // namespace

SELFTEST(pty, pair_data_locking_and_hangup) {
  kernel_buffers g;
  pty_pair p("pty1", false);
  ASSERT_TRUE(p.m != nullptr);
  EXPECT_TRUE(p.index >= 0);
  // A second master open of the same pair is refused; a fresh ptmx open is
  // another pair.
  int lock = 7;
  EXPECT_EQ(ioc(p.m, TIOCGPTLCK, U(&lock)), 0);
  EXPECT_EQ(lock, 0);
  EXPECT_EQ(ioc_int(p.m, TIOCSPTLCK, 1), 0);
  EXPECT_TRUE(p.open_slave_file(O_RDWR | O_NOCTTY) == nullptr);  // locked: -EIO
  EXPECT_EQ(ioc_int(p.m, TIOCSPTLCK, 0), 0);
  p.sl = p.open_slave_file(O_RDWR | O_NOCTTY);
  ASSERT_TRUE(p.sl != nullptr);
  file *second = p.open_slave_file(O_RDWR | O_NOCTTY);
  EXPECT_TRUE(second != nullptr);
  if (second) fput(second);

  // Master to slave, through the slave's canonical N_TTY: a line arrives
  // with its newline, and the echo comes back on the master.
  char buf[32] = {};
  EXPECT_EQ(wr(p.m, "hi\r", 3), 3);
  EXPECT_EQ(rd_wait(p.sl, buf, sizeof buf), 3);
  EXPECT_EQ(memcmp(buf, "hi\n", 3), 0);
  memset(buf, 0, sizeof buf);
  EXPECT_EQ(rd_wait(p.m, buf, sizeof buf), 4);
  EXPECT_EQ(memcmp(buf, "hi\r\n", 4), 0);
  // Slave to master: output processing turns NL into CR NL.
  EXPECT_EQ(wr(p.sl, "ok\n", 3), 3);
  memset(buf, 0, sizeof buf);
  EXPECT_EQ(rd_wait(p.m, buf, sizeof buf), 4);
  EXPECT_EQ(memcmp(buf, "ok\r\n", 4), 0);

  // The slave's control flags keep 8 data bits, no parity, receiver on.
  u8 tio[36];
  EXPECT_EQ(ioc(p.sl, TCGETS, U(tio)), 0);
  u32 cflag = ((u32)tio[8] << 24) | ((u32)tio[9] << 16) | ((u32)tio[10] << 8) | tio[11];
  cflag |= 0x100;  // PARENB
  tio[8] = (u8)(cflag >> 24), tio[9] = (u8)(cflag >> 16), tio[10] = (u8)(cflag >> 8), tio[11] = (u8)cflag;
  EXPECT_EQ(ioc(p.sl, TCSETS, U(tio)), 0);
  EXPECT_EQ(ioc(p.sl, TCGETS, U(tio)), 0);
  cflag = ((u32)tio[8] << 24) | ((u32)tio[9] << 16) | ((u32)tio[10] << 8) | tio[11];
  EXPECT_EQ(cflag & 0x1b0, 0xb0u);

  // Only the job-control keys may be sent by the master.
  EXPECT_EQ(ioc(p.m, TIOCSIG, SIGKILL), -EINVAL);
  EXPECT_EQ(ioc(p.m, TIOCSIG, SIGINT), 0);

  // Closing the master hangs the slave up and removes its node.
  tty *slave = p.master()->link;
  (void)tty_kref_get(slave);
  p.close_master();
  flush_scheduled_work();
  EXPECT_EQ(rd(p.sl, buf, sizeof buf), 0);
  EXPECT_EQ(wr(p.sl, "x", 1), -EIO);
  EXPECT_TRUE(tty_hung_up_p(p.sl));
  EXPECT_EQ(ioc_int(p.sl, TIOCSPGRP, 1), -ENOTTY);
  EXPECT_TRUE(test_bit(TTY_OTHER_CLOSED, &slave->flags));
  EXPECT_TRUE(p.open_slave_file(O_RDWR | O_NOCTTY) == nullptr);
  tty_kref_put(slave);
}

SELFTEST(pty, packet_mode_status_bytes) {
  kernel_buffers g;
  pty_pair p("pty2");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(ioc_int(p.m, TIOCPKT, 1), 0);
  // Data comes after a 0 status byte.
  EXPECT_EQ(wr(p.sl, "ab", 2), 2);
  u8 buf[8] = {0xff, 0xff, 0xff};
  EXPECT_EQ(rd_wait(p.m, buf, sizeof buf), 3);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf[1], 'a');
  // The slave flushing its output shows as one status byte 0x02.
  EXPECT_EQ(wr(p.sl, "cd", 2), 2);
  EXPECT_EQ(ioc(p.sl, TCFLSH, 1), 0);
  buf[0] = 0xff;
  EXPECT_EQ(rd_wait(p.m, buf, sizeof buf), 1);
  EXPECT_EQ(buf[0], 0x02);
  // Leaving packet mode: plain data again.
  EXPECT_EQ(ioc_int(p.m, TIOCPKT, 0), 0);
  EXPECT_EQ(wr(p.sl, "e", 1), 1);
  EXPECT_EQ(rd_wait(p.m, buf, sizeof buf), 1);
  EXPECT_EQ(buf[0], 'e');
}

// Options of every mount apply to the one instance; a bad element stops
// the parse but not the mount.
SELFTEST(pty, devpts_mount_options) {
  ASSERT_TRUE(devpts_internal_mnt != nullptr);
  devpts_instance *fsi = static_cast<devpts_instance *>(devpts_internal_mnt->mnt_sb->s_fs_info);
  struct {
    const char *opts;
    int setuid, setgid;
    u32 uid, gid;
    u16 mode;
  } cases[] = {
      {"uid=5,gid=5,mode=620", 1, 1, 5, 5, 0620},
      {"", 0, 0, 0, 0, 0600},
      {"mode=620,foo,gid=5", 0, 0, 0, 0, 0620},
      {"uid=-1", 0, 0, 0, 0, 0600},
      {"mode=abc", 0, 0, 0, 0, 0600},
      {"uid=4294967295", 0, 0, 0, 0, 0600},
      {"uid=0x10,,mode=0755", 1, 0, 16, 0, 0755},
  };
  for (auto &c : cases) {
    char data[32];
    strscpy(data, c.opts, sizeof data);
    mnt *m = vfs_kern_mount(&devpts_fs_type, 0, "devpts", data);
    EXPECT_TRUE(!IS_ERR(m));
    if (IS_ERR(m)) continue;
    EXPECT_EQ(m->mnt_sb, devpts_internal_mnt->mnt_sb);
    EXPECT_EQ(fsi->mount_opts.setuid, c.setuid);
    EXPECT_EQ(fsi->mount_opts.setgid, c.setgid);
    EXPECT_EQ(fsi->mount_opts.uid, c.uid);
    EXPECT_EQ(fsi->mount_opts.gid, c.gid);
    EXPECT_EQ(fsi->mount_opts.mode, c.mode);
    mntput(m);
  }
  // A node made under uid=5,gid=5,mode=620 carries them.
  char data[] = "uid=5,gid=5,mode=620";
  EXPECT_EQ(devpts_sb_remount(devpts_internal_mnt->mnt_sb, nullptr, data), 0);
  {
    pty_pair p("pty3", false);
    ASSERT_TRUE(p.m != nullptr);
    inode *node = static_cast<inode *>(p.master()->link->driver_data);
    ASSERT_TRUE(node != nullptr);
    EXPECT_EQ(node->i_uid, 5u);
    EXPECT_EQ(node->i_gid, 5u);
    EXPECT_EQ(node->i_mode, (umode_t)(S_IFCHR | 0620));
    EXPECT_EQ(node->i_ino, (unsigned long)p.index + 3);
    EXPECT_EQ(node->i_rdev, MKDEV(136, (unsigned)p.index));
  }
  char reset[] = "";
  EXPECT_EQ(devpts_sb_remount(devpts_internal_mnt->mnt_sb, nullptr, reset), 0);
  // Indices are reused lowest first, and the limit refuses with -ENOSPC.
  int before = devpts_pty_nr;
  {
    pty_pair a("pty4a", false), b("pty4b", false);
    ASSERT_TRUE(a.m && b.m);
    EXPECT_EQ(devpts_pty_nr, before + 2);
    int freed = a.index;
    a.close_master();
    flush_scheduled_work();
    pty_pair c("pty4c", false);
    EXPECT_EQ(c.index, freed);
    int saved = devpts_pty_max;
    devpts_pty_max = devpts_pty_nr;
    kernel_buffers g;
    file *f = filp_open(c.s.p("ptmx"), O_RDWR | O_NOCTTY, 0);
    EXPECT_EQ(PTR_ERR(f), -ENOSPC);
    if (!IS_ERR(f)) fput(f);
    devpts_pty_max = saved;
  }
  flush_scheduled_work();
  EXPECT_EQ(devpts_pty_nr, before);
}

// ---------------------------------------------------------------------------
// Job control.

namespace {

struct jc_ctl {
  selftest_ctx *st;
  pty_pair *p;
  file *sl;
  volatile int helper_ready, helper_done;
  // For the helper: 1 read, 2 read ignoring SIGTTIN, 3 write, 4 write
  // ignoring SIGTTOU; 0 when done.
  volatile int cmd;
  volatile long res;
  volatile bool res_sig;
  task_struct *helper;
} jc;

int jc_helper(void *) {
  fake_handlers();
  (void)sys_setpgid(0, 0);
  jc.helper = current;
  jc.helper_ready = 1;
  while (!jc.helper_done) {
    if (jc.cmd) {
      kernel_buffers g;
      char c = 'w';
      int sig = jc.cmd <= 2 ? SIGTTIN : SIGTTOU;
      if (jc.cmd == 2 || jc.cmd == 4) ignore_signal(sig);
      jc.res = jc.cmd <= 2 ? rd(jc.sl, &c, 1) : wr(jc.sl, &c, 1);
      jc.res_sig = sig_pending(current, sig);
      forget_signals();
      jc.cmd = 0;
    }
    test_sleep(1);
  }
  // Kernel threads leave through exit: returning would go on to user
  // mode, where the fake handlers are.
  forget_signals();
  do_exit(0);
}

long helper_run(int cmd) {
  jc.cmd = cmd;
  return test_wait_until(jc.cmd == 0, 200) ? jc.res : -ETIMEDOUT;
}

void jc_leader_body(selftest_ctx *__st) {
  kernel_buffers g;
  fake_handlers();
  EXPECT_TRUE(sys_setsid() > 0);
  int me = task_pid_vnr(current);
  file *sl = jc.p->open_slave_file(O_RDWR);
  ASSERT_TRUE(sl != nullptr);
  jc.sl = sl;
  tty *t = static_cast<tty_file_private *>(sl->private_data)->tty;
  // A session leader's open makes the terminal its controlling terminal.
  EXPECT_EQ(current->signal->tty, t);
  int v = 0;
  EXPECT_EQ(ioc(sl, TIOCGSID, U(&v)), 0);
  EXPECT_EQ(v, me);
  EXPECT_EQ(ioc(sl, TIOCGPGRP, U(&v)), 0);
  EXPECT_EQ(v, me);
  // Already ours: TIOCSCTTY is a no-op.
  EXPECT_EQ(ioc(sl, TIOCSCTTY, 0), 0);

  long hpid = kernel_thread_start(jc_helper, nullptr, SIGCHLD);
  ASSERT_TRUE(hpid > 0);
  ASSERT_TRUE(test_wait_until(jc.helper_ready, 200));
  task_struct *h = jc.helper;
  EXPECT_EQ(h->signal->tty, t);  // inherited

  // The helper's group is in the background: its read is stopped by
  // SIGTTIN, or fails with -EIO once it ignores SIGTTIN.
  EXPECT_EQ(helper_run(1), -ERESTARTSYS);
  EXPECT_TRUE(jc.res_sig);
  EXPECT_EQ(helper_run(2), -EIO);
  EXPECT_FALSE(jc.res_sig);
  EXPECT_FALSE(sig_pending(current, SIGTTIN));
  // Writes from the background pass unless TOSTOP is set; then SIGTTOU
  // holds them back, unless it is ignored.
  EXPECT_EQ(helper_run(3), 1);
  u8 tio[36];
  EXPECT_EQ(ioc(sl, TCGETS, U(tio)), 0);
  tio[14] |= 0x80;  // TOSTOP (0x8000) in the big-endian local flags
  EXPECT_EQ(ioc(sl, TCSETS, U(tio)), 0);
  EXPECT_EQ(helper_run(3), -ERESTARTSYS);
  EXPECT_TRUE(jc.res_sig);
  EXPECT_EQ(helper_run(4), 1);
  EXPECT_FALSE(jc.res_sig);

  // Foreground group: only groups of our session.
  EXPECT_EQ(ioc_int(sl, TIOCSPGRP, 30000), -ESRCH);
  EXPECT_EQ(ioc_int(sl, TIOCSPGRP, -1), -EINVAL);
  EXPECT_EQ(ioc_int(sl, TIOCSPGRP, (int)hpid), 0);
  EXPECT_EQ(ioc(sl, TIOCGPGRP, U(&v)), 0);
  EXPECT_EQ(v, (int)hpid);

  // Now we are the background, and our group is orphaned (our parent is
  // outside the session): no stop signal, -EIO instead.
  char buf[8];
  EXPECT_EQ(rd(sl, buf, sizeof buf), -EIO);
  EXPECT_EQ(ioc_int(sl, TIOCSPGRP, me), -ENOTTY);
  // With SIGTTOU ignored the change goes through.
  ignore_signal(SIGTTOU);
  EXPECT_EQ(ioc_int(sl, TIOCSPGRP, me), 0);
  EXPECT_EQ(ioc_int(sl, TIOCSPGRP, (int)hpid), 0);
  forget_signals();

  // ^C and ^Z typed on the master reach the foreground group only.
  EXPECT_EQ(wr(jc.p->m, "\x03", 1), 1);
  EXPECT_TRUE(test_wait_until(sig_pending(h, SIGINT), 100));
  EXPECT_EQ(wr(jc.p->m, "\x1a", 1), 1);
  EXPECT_TRUE(test_wait_until(sig_pending(h, SIGTSTP), 100));
  EXPECT_FALSE(sig_pending(current, SIGINT));
  EXPECT_FALSE(sig_pending(current, SIGTSTP));

  // A window-size change tells the foreground group.
  tty_winsize ws = {24, 80, 0, 0}, got = {};
  EXPECT_EQ(ioc(jc.p->m, TIOCSWINSZ, U(&ws)), 0);
  EXPECT_TRUE(sig_pending(h, SIGWINCH));
  EXPECT_FALSE(sig_pending(current, SIGWINCH));
  EXPECT_EQ(ioc(sl, TIOCGWINSZ, U(&got)), 0);
  EXPECT_EQ(got.ws_col, 80);
  EXPECT_EQ(got.ws_row, 24);

  // Closing the master hangs the slave up: the session leader gets SIGHUP
  // and loses its terminal, the old file reads end of file.
  forget_signals();
  jc.p->close_master();
  flush_scheduled_work();
  EXPECT_TRUE(sig_pending(current, SIGHUP));
  EXPECT_EQ(current->signal->tty, nullptr);
  EXPECT_EQ(rd(sl, buf, sizeof buf), 0);
  EXPECT_EQ(wr(sl, "x", 1), -EIO);
  EXPECT_EQ(ioc_int(sl, TIOCSPGRP, me), -ENOTTY);
  forget_signals();

  jc.helper_done = 1;
  EXPECT_EQ(kernel_wait4((int)hpid, 0, 0, 0), hpid);
  fput(sl);
}

int jc_leader(void *) {
  jc_leader_body(jc.st);
  forget_signals();
  do_exit(0);
}

}  // namespace

SELFTEST(pty, job_control_and_hangup) {
  pty_pair p("pty5", false);
  ASSERT_TRUE(p.m != nullptr);
  memset(&jc, 0, sizeof jc);
  jc.st = __st;
  jc.p = &p;
  long pid = kernel_thread_start(jc_leader, nullptr, SIGCHLD);
  ASSERT_TRUE(pid > 0);
  EXPECT_EQ(kernel_wait4((int)pid, 0, 0, 0), pid);
}

// TIOCNOTTY and stealing with TIOCSCTTY 1.
namespace {

void ctty_rules_body(selftest_ctx *__st) {
  kernel_buffers g;
  fake_handlers();
  // Not a session leader: no terminal can be taken.
  file *sl = jc.p->open_slave_file(O_RDWR | O_NOCTTY);
  ASSERT_TRUE(sl != nullptr);
  EXPECT_EQ(ioc(sl, TIOCSCTTY, 0), -EPERM);
  EXPECT_EQ(ioc(sl, TIOCNOTTY, 0), -ENOTTY);
  EXPECT_TRUE(sys_setsid() > 0);
  EXPECT_EQ(ioc(sl, TIOCSCTTY, 0), 0);
  EXPECT_EQ(current->signal->tty, static_cast<tty_file_private *>(sl->private_data)->tty);
  EXPECT_EQ(ioc(sl, TIOCNOTTY, 0), 0);
  EXPECT_EQ(current->signal->tty, nullptr);
  int v;
  EXPECT_EQ(ioc(sl, TIOCGSID, U(&v)), -ENOTTY);
  fput(sl);
}

int ctty_rules(void *) {
  ctty_rules_body(jc.st);
  forget_signals();
  do_exit(0);
}

}  // namespace

SELFTEST(pty, controlling_terminal_rules) {
  pty_pair p("pty6", false);
  ASSERT_TRUE(p.m != nullptr);
  memset(&jc, 0, sizeof jc);
  jc.st = __st;
  jc.p = &p;
  long pid = kernel_thread_start(ctty_rules, nullptr, SIGCHLD);
  ASSERT_TRUE(pid > 0);
  EXPECT_EQ(kernel_wait4((int)pid, 0, 0, 0), pid);
}

// One byte master -> slave -> master in emulated instructions.
SELFTEST(pty_bench, pty_roundtrip) {
  kernel_buffers g;
  pty_pair p("ptyb");
  ASSERT_TRUE(p.ok());
  // Raw on the slave: no echo, byte by byte.
  u8 tio[36];
  ASSERT_TRUE(ioc(p.sl, TCGETS, U(tio)) == 0);
  tio[12] = tio[13] = tio[14] = tio[15] = 0;  // local flags
  tio[4] = tio[5] = tio[6] = tio[7] = 0;      // output flags
  tio[0] = tio[1] = tio[2] = tio[3] = 0;      // input flags
  ASSERT_TRUE(ioc(p.sl, TCSETS, U(tio)) == 0);
  constexpr u32 N = 64;
  u8 c = 'x';
  u32 total = 0;
  bool ok = true;
  for (u32 i = 0; i < N && ok; i++) {
    selftest_bench_begin();
    u32 start = read_c0_count();
    ok = wr(p.m, &c, 1) == 1 && rd(p.sl, &c, 1) == 1 && wr(p.sl, &c, 1) == 1 && rd(p.m, &c, 1) == 1;
    total += read_c0_count() - start;
    selftest_bench_end();
  }
  EXPECT_TRUE(ok);
  u32 per = total * 2 / N;
  printk("pty_roundtrip %u instructions\n", per);
  EXPECT_TRUE(per > 0);
}
