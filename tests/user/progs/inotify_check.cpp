// /init of the inotify archive: watches on a directory of a ramfs mounted
// at /m report create, modify, attrib, paired moves, delete, delete-self and
// unmount; one-shot and mask-add watches, queue overflow and short reads;
// pseudo-terminal slaves coming and going in devpts; opens and closes
// (one close-write per file another program wrote) on ramfs and tmpfs.
// Powers the board off when every check passed; otherwise exits with the
// number of the first failed check.
#include <vu/file.h>
#include <vu/notify.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>

namespace {

struct event {
  int wd;
  unsigned mask, cookie, len;
  char name[64];
};

long add_watch(int fd, const char *p, unsigned mask) {
  return vu_syscall(NR_inotify_add_watch, fd, (long)p, (long)mask);
}
long sys_unlink(const char *p) { return vu_syscall(NR_unlink, (long)p); }
void touch(const char *p) { sys_close((int)sys_open(p, O_CREAT | O_WRONLY, 0644)); }

// Reads the queue (non-blocking) into evs; returns the number of events.
int drain(int fd, event *evs, int max) {
  char buf[1024];
  int n = 0;
  for (;;) {
    long r = sys_read(fd, buf, sizeof buf);
    if (r <= 0) break;
    for (long off = 0; off < r && n < max;) {
      event &e = evs[n++];
      memcpy(&e, buf + off, 16);
      memset(e.name, 0, sizeof e.name);
      if (e.len) memcpy(e.name, buf + off + 16, e.len < sizeof e.name ? e.len : sizeof e.name - 1);
      off += 16 + e.len;
    }
  }
  return n;
}

void expect(const event &e, int wd, unsigned mask, const char *name, const char *what) {
  bool ok = e.wd == wd && e.mask == mask && strcmp(e.name, name) == 0;
  tap_ok(ok, "%s", what);
  if (!ok) tap_diag("  got wd %d mask %#x name \"%s\", want wd %d mask %#x name \"%s\"", e.wd, e.mask, e.name, wd, mask, name);
}

void namespace_events() {
  int fd = (int)vu_syscall(NR_inotify_init1, IN_NONBLOCK);
  tap_ok(fd >= 0, "inotify_init1");
  TAP_EQ(vu_syscall(NR_inotify_init1, 0x1), -EINVAL, "unknown init flag");
  TAP_EQ(add_watch(fd, "/m/d", 0), -EINVAL, "mask 0");
  TAP_EQ(add_watch(fd, "/m/d", 0x1000), -EINVAL, "mask bit 0x1000");
  TAP_EQ(add_watch(0, "/m/d", IN_ALL_EVENTS), -EINVAL, "not an inotify descriptor");
  TAP_EQ(add_watch(99, "/m/d", IN_ALL_EVENTS), -EBADF, "bad descriptor");
  int wd = (int)add_watch(fd, "/m/d", IN_ALL_EVENTS);
  TAP_EQ(wd, 1, "first watch is 1");
  TAP_EQ(add_watch(fd, "/m/d", IN_ALL_EVENTS), 1, "same path, same watch");
  event evs[32];
  TAP_EQ(sys_read(fd, evs, sizeof evs), -EAGAIN, "empty queue");

  // Create a file named "a": one 32-byte record.
  touch("/m/d/a");
  // The create record alone (the open and close of the touch follow).
  char raw[32];
  long r = sys_read(fd, raw, sizeof raw);
  TAP_EQ(r, 32, "create record is 32 bytes");
  unsigned hdr[4];
  memcpy(hdr, raw, 16);
  tap_ok(hdr[0] == 1 && hdr[1] == IN_CREATE && hdr[2] == 0 && hdr[3] == 16 && raw[16] == 'a' && raw[17] == 0 &&
            raw[31] == 0,
        "create record layout");

  int f = (int)sys_open("/m/d/a", O_RDWR);
  sys_write(f, "x", 1);
  sys_write(f, "y", 1);  // merged with the first
  char c;
  vu_syscall(NR_lseek, f, 0, 0);
  sys_read(f, &c, 1);
  sys_write(f, "z", 1);
  sys_close(f);
  vu_syscall(NR_chmod, (long)"/m/d/a", 0600);
  TAP_EQ(vu_syscall(NR_rename, (long)"/m/d/a", (long)"/m/d/b"), 0, "rename");
  vu_syscall(NR_mkdir, (long)"/m/d/sub", 0755);
  vu_syscall(NR_rmdir, (long)"/m/d/sub");
  sys_unlink("/m/d/b");
  int n = drain(fd, evs, 32);
  // The touch's open and close come first; "y" merges with "x".
  static const struct {
    unsigned mask;
    const char *name, *what;
  } want[] = {
      {IN_OPEN, "a", "open by the creating touch"},
      {IN_CLOSE_WRITE, "a", "close of the creating touch"},
      {IN_OPEN, "a", "open"},
      {IN_MODIFY, "a", "modify"},
      {IN_ACCESS, "a", "access"},
      {IN_MODIFY, "a", "modify after access"},
      {IN_CLOSE_WRITE, "a", "close after writing"},
      {IN_ATTRIB, "a", "attrib"},
      {IN_MOVED_FROM, "a", "moved from"},
      {IN_MOVED_TO, "b", "moved to"},
      {IN_CREATE | IN_ISDIR, "sub", "mkdir"},
      {IN_DELETE | IN_ISDIR, "sub", "rmdir"},
      {IN_DELETE, "b", "delete"},
  };
  constexpr int WANT = sizeof want / sizeof want[0];
  TAP_EQ(n, WANT, "event count");
  if (n == WANT) {
    for (int i = 0; i < WANT; i++) expect(evs[i], wd, want[i].mask, want[i].name, want[i].what);
    tap_ok(evs[8].cookie != 0 && evs[8].cookie == evs[9].cookie, "move cookies match");
  }

  // A second watch on a file: delete-self, then the ignored event.
  touch("/m/d/c");
  int wd2 = (int)add_watch(fd, "/m/d/c", IN_DELETE_SELF | IN_ATTRIB);
  TAP_EQ(wd2, 2, "second watch is 2");
  sys_unlink("/m/d/c");
  n = drain(fd, evs, 32);
  // The last unlink changes the link count (attrib), then the name goes:
  // the inode's own deletion, its watch's end, the directory's delete.
  TAP_EQ(n, 7, "events around delete-self");
  if (n == 7) {
    expect(evs[0], wd, IN_CREATE, "c", "create c");
    expect(evs[3], wd2, IN_ATTRIB, "", "attrib on the last unlink");
    expect(evs[4], wd2, IN_DELETE_SELF, "", "delete self");
    expect(evs[5], wd2, IN_IGNORED, "", "ignored after delete self");
    expect(evs[6], wd, IN_DELETE, "c", "delete c");
  }
  sys_close(fd);
}

void watch_options() {
  int fd = (int)vu_syscall(NR_inotify_init1, IN_NONBLOCK);
  event evs[32];
  // One-shot: the event, then the ignored event, then silence.
  int wd = (int)add_watch(fd, "/m/d", IN_CREATE | IN_ONESHOT);
  TAP_EQ(wd, 1, "one-shot watch");
  touch("/m/d/e");
  touch("/m/d/f");
  int n = drain(fd, evs, 32);
  TAP_EQ(n, 2, "one-shot gives one event");
  if (n == 2) {
    expect(evs[0], wd, IN_CREATE, "e", "one-shot event");
    expect(evs[1], wd, IN_IGNORED, "", "one-shot ignored");
  }
  // Mask-add: the second mask joins the first; without it, it replaces.
  wd = (int)add_watch(fd, "/m/d", IN_CREATE);
  TAP_EQ(wd, 2, "next watch after a removed one is 2");
  TAP_EQ(add_watch(fd, "/m/d", IN_DELETE | IN_MASK_ADD), wd, "mask add keeps the watch");
  touch("/m/d/g");
  sys_unlink("/m/d/g");
  n = drain(fd, evs, 32);
  TAP_EQ(n, 2, "mask add: create and delete");
  if (n == 2) {
    expect(evs[0], wd, IN_CREATE, "g", "mask add create");
    expect(evs[1], wd, IN_DELETE, "g", "mask add delete");
  }
  TAP_EQ(add_watch(fd, "/m/d", IN_DELETE), wd, "replace the mask");
  touch("/m/d/h");
  sys_unlink("/m/d/h");
  n = drain(fd, evs, 32);
  tap_ok(n == 1 && evs[0].mask == IN_DELETE, "replaced mask drops create");
  // Removing the watch: one ignored event; then the descriptor is unknown.
  TAP_EQ(vu_syscall(NR_inotify_rm_watch, fd, wd), 0, "rm_watch");
  n = drain(fd, evs, 32);
  tap_ok(n == 1 && evs[0].wd == wd && evs[0].mask == IN_IGNORED, "rm_watch queues ignored");
  TAP_EQ(vu_syscall(NR_inotify_rm_watch, fd, wd), -EINVAL, "rm_watch of an unknown watch");
  TAP_EQ(add_watch(fd, "/m/d", IN_CREATE), 3, "descriptors are not reused at once");
  sys_close(fd);
}

void queue_limits() {
  // The queue limit is read when the instance is made.
  int lim = (int)sys_open("/proc/sys/fs/inotify/max_queued_events", O_RDWR);
  tap_ok(lim >= 0, "max_queued_events exists");
  char old[16] = {};
  sys_read(lim, old, sizeof old - 1);
  vu_syscall(NR_lseek, lim, 0, 0);
  sys_write(lim, "3\n", 2);
  int fd = (int)vu_syscall(NR_inotify_init1, IN_NONBLOCK);
  vu_syscall(NR_lseek, lim, 0, 0);
  sys_write(lim, old, strlen(old));
  sys_close(lim);
  int wd = (int)add_watch(fd, "/m/d", IN_CREATE | IN_DELETE);
  static const char *const names[] = {"/m/d/q1", "/m/d/q2", "/m/d/q3", "/m/d/q4", "/m/d/q5"};
  for (const char *p : names) touch(p);
  int avail = -1;
  TAP_EQ(vu_syscall(NR_ioctl, fd, FIONREAD, (long)&avail), 0, "FIONREAD");
  TAP_EQ(avail, 3 * 32 + 16, "FIONREAD sums the queued records");
  // Too small a buffer: EINVAL and the event stays queued.
  char small[20];
  TAP_EQ(sys_read(fd, small, sizeof small), -EINVAL, "short buffer gives EINVAL");
  // One and a half events' room returns exactly one.
  char buf[48];
  TAP_EQ(sys_read(fd, buf, sizeof buf), 32, "buffer of 1.5 events reads one");
  unsigned hdr[4];
  memcpy(hdr, buf, 16);
  tap_ok(hdr[0] == (unsigned)wd && hdr[1] == IN_CREATE && strcmp(buf + 16, "q1") == 0, "event kept after EINVAL");
  event evs[8];
  int n = drain(fd, evs, 8);
  TAP_EQ(n, 3, "two more events and the overflow");
  if (n == 3) {
    expect(evs[2], -1, IN_Q_OVERFLOW, "", "queue overflow");
  }
  for (const char *p : names) sys_unlink(p);
  n = drain(fd, evs, 8);
  tap_ok(n == 4 && evs[3].mask == IN_Q_OVERFLOW, "overflow again after a drain");
  sys_close(fd);
}

// Writes a number to a /proc/sys file; returns the old text in old.
void set_limit(const char *file, const char *val, char *old, size_t n) {
  int fd = (int)sys_open(file, O_RDWR);
  memset(old, 0, n);
  sys_read(fd, old, n - 1);
  vu_syscall(NR_lseek, fd, 0, 0);
  sys_write(fd, val, strlen(val));
  sys_close(fd);
}

void instance_limit() {
  // With the limit at 2, the third instance of this user is refused;
  // closing one gives its place back.
  char old[16];
  set_limit("/proc/sys/fs/inotify/max_user_instances", "2\n", old, sizeof old);
  // An instance closed with watches is given back when the mark reaper
  // has dropped its marks, a little after the close: wait for that.
  int a = -1, b = -1;
  for (int i = 0; i < 100; i++) {
    a = (int)vu_syscall(NR_inotify_init);
    b = (int)vu_syscall(NR_inotify_init);
    if (a >= 0 && b >= 0) break;
    if (a >= 0) sys_close(a);
    if (b >= 0) sys_close(b);
    long ts[2] = {0, 10000000};
    vu_syscall(NR_nanosleep, (long)ts, 0);
  }
  tap_ok(a >= 0 && b >= 0, "two instances");
  TAP_EQ(vu_syscall(NR_inotify_init), -EMFILE, "third instance over the limit");
  sys_close(b);
  b = (int)vu_syscall(NR_inotify_init);
  tap_ok(b >= 0, "closing gives the instance back");
  sys_close(a);
  sys_close(b);
  char dummy[16];
  set_limit("/proc/sys/fs/inotify/max_user_instances", old, dummy, sizeof dummy);
  // Closing an instance with queued events frees them quietly.
  a = (int)vu_syscall(NR_inotify_init1, IN_NONBLOCK);
  add_watch(a, "/m/d", IN_CREATE | IN_DELETE);
  touch("/m/d/z");
  sys_unlink("/m/d/z");
  TAP_EQ(sys_close(a), 0, "close with queued events");
}

void unmount_events() {
  int fd = (int)vu_syscall(NR_inotify_init1, IN_NONBLOCK);
  int wd = (int)add_watch(fd, "/m/d", IN_CREATE);
  tap_ok(wd > 0, "watch before unmount");
  TAP_EQ(vu_syscall(NR_umount2, (long)"/m", 0), 0, "umount");
  event evs[8];
  int n = drain(fd, evs, 8);
  TAP_EQ(n, 2, "unmount events");
  if (n == 2) {
    expect(evs[0], wd, IN_UNMOUNT, "", "unmount");
    expect(evs[1], wd, IN_IGNORED, "", "ignored after unmount");
  }
  sys_close(fd);
}

// A new pseudo-terminal pair shows its slave in devpts as a created file;
// the last close of the pair removes it again.
void devpts_events() {
  vu_syscall(NR_mkdir, (long)"/dev/pts", 0755);
  TAP_EQ(vu_syscall(NR_mount, (long)"devpts", (long)"/dev/pts", (long)"devpts", 0, 0), 0, "mount devpts");
  vu_syscall(NR_mknod, (long)"/dev/ptmx", 0x2000 | 0666, (5 << 8) | 2);
  int fd = (int)vu_syscall(NR_inotify_init1, IN_NONBLOCK);
  int wd = (int)add_watch(fd, "/dev/pts", IN_CREATE | IN_DELETE);
  tap_ok(wd > 0, "watch on /dev/pts");
  int master = (int)sys_open("/dev/ptmx", O_RDWR | O_NOCTTY);
  tap_ok(master >= 0, "/dev/ptmx opens a pair");
  unsigned index = ~0u;
  TAP_EQ(vu_syscall(NR_ioctl, master, 0x40045430 /* TIOCGPTN */, (long)&index), 0, "its slave number");
  char name[12];
  snprintf(name, sizeof name, "%u", index);
  event evs[4];
  int n = drain(fd, evs, 4);
  TAP_EQ(n, 1, "one event for the new slave");
  if (n == 1) expect(evs[0], wd, IN_CREATE, name, "the slave appears as created");
  sys_close(master);
  n = drain(fd, evs, 4);
  TAP_EQ(n, 1, "one event when the pair goes");
  if (n == 1) expect(evs[0], wd, IN_DELETE, name, "the slave is deleted");
  sys_close(fd);
  TAP_EQ(vu_syscall(NR_umount2, (long)"/dev/pts", 0), 0, "umount devpts");
}

// The writer, run as "/init -w DIR": five files in DIR, each written in
// four pieces and closed.
int write_files(const char *dir) {
  for (int i = 0; i < 5; i++) {
    char path[32];
    snprintf(path, sizeof path, "%s/w%d", dir, i);
    int f = (int)sys_open(path, O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (f < 0) return 1;
    for (int piece = 0; piece < 4; piece++)
      if (sys_write(f, "piece ", 6) != 6) return 2;
    sys_close(f);
  }
  return 0;
}

// A watcher of finished files sees one close-write per file another
// program wrote; reading and the directory's own open are told apart.
void close_events() {
  vu_syscall(NR_mkdir, (long)"/r", 0755);
  vu_syscall(NR_mkdir, (long)"/t", 0755);
  tap_ok(vu_syscall(NR_mount, (long)"none", (long)"/r", (long)"ramfs", 0, 0) == 0 &&
            vu_syscall(NR_mount, (long)"none", (long)"/t", (long)"tmpfs", 0, 0) == 0,
        "mount a ramfs and a tmpfs");
  static const char *const dirs[] = {"/r", "/t"};
  for (const char *dir : dirs) {
    int fd = (int)vu_syscall(NR_inotify_init1, IN_NONBLOCK);
    int wd = (int)add_watch(fd, dir, IN_CLOSE_WRITE);
    long pid = vu_syscall(NR_fork);
    if (pid == 0) {
      char *av[] = {(char *)"/init", (char *)"-w", (char *)dir, nullptr}, *ev[] = {nullptr};
      sys_execve("/init", av, ev);
      vu_syscall(NR_exit, 127);
    }
    int status = -1;
    vu_syscall(NR_wait4, pid, (long)&status, 0, 0);
    event evs[32];
    int n = drain(fd, evs, 32);
    unsigned seen = 0;
    bool only_closes = true;
    for (int i = 0; i < n; i++) {
      only_closes = only_closes && evs[i].wd == wd && evs[i].mask == IN_CLOSE_WRITE && evs[i].name[0] == 'w';
      seen |= 1u << (evs[i].name[1] - '0');
    }
    char what[80];
    snprintf(what, sizeof what, "%s: one close-write for each of five files written in pieces", dir);
    tap_ok(status == 0 && n == 5 && only_closes && seen == 0x1f, "%s", what);
    if (n != 5) tap_diag("  %d events, writer status %#x", n, status);

    // A read-only open and close; the directory opened itself; a watch
    // on the file hears after its directory.
    add_watch(fd, dir, IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE);
    char path[32];
    snprintf(path, sizeof path, "%s/w1", dir);
    int wf = (int)add_watch(fd, path, IN_OPEN | IN_CLOSE_WRITE);
    snprintf(path, sizeof path, "%s/w0", dir);
    sys_close((int)sys_open(path, O_RDONLY));
    sys_close((int)sys_open(dir, O_RDONLY | O_DIRECTORY));
    snprintf(path, sizeof path, "%s/w1", dir);
    sys_close((int)sys_open(path, O_WRONLY));
    n = drain(fd, evs, 32);
    static const struct {
      bool on_file;
      unsigned mask;
      const char *name;
    } want[] = {
        {false, IN_OPEN, "w0"},          {false, IN_CLOSE_NOWRITE, "w0"},
        {false, IN_OPEN | IN_ISDIR, ""}, {false, IN_CLOSE_NOWRITE | IN_ISDIR, ""},
        {false, IN_OPEN, "w1"},          {true, IN_OPEN, ""},
        {false, IN_CLOSE_WRITE, "w1"},   {true, IN_CLOSE_WRITE, ""},
    };
    constexpr int WANT = sizeof want / sizeof want[0];
    bool ok = n == WANT;
    for (int i = 0; ok && i < WANT; i++)
      ok = evs[i].wd == (want[i].on_file ? wf : wd) && evs[i].mask == want[i].mask &&
           !strcmp(evs[i].name, want[i].name);
    snprintf(what, sizeof what, "%s: open, close-nowrite and close-write, directory first", dir);
    tap_ok(ok, "%s", what);
    if (!ok)
      for (int i = 0; i < n; i++)
        tap_diag("  wd %d mask %#x name \"%s\"", evs[i].wd, evs[i].mask, evs[i].name);
    for (int i = 0; i < 5; i++) {
      snprintf(path, sizeof path, "%s/w%d", dir, i);
      sys_unlink(path);
    }
    sys_close(fd);
  }
}

const tap_case cases[] = {
    {"namespace and file events", namespace_events},
    {"one-shot, mask add, removal", watch_options},
    {"queue limit and short reads", queue_limits},
    {"instance limit", instance_limit},
    {"unmount", unmount_events},
    {"pseudo-terminal slaves in devpts", devpts_events},
    {"open and close events", close_events},
};

}  // namespace

int main(int argc, char **argv, char **) {
  if (argc == 3 && !strcmp(argv[1], "-w")) return write_files(argv[2]);
  report_to_kmsg();
  vu_syscall(NR_mkdir, (long)"/proc", 0555);
  vu_syscall(NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
  vu_syscall(NR_mkdir, (long)"/m", 0755);
  TAP_EQ(vu_syscall(NR_mount, (long)"none", (long)"/m", (long)"ramfs", 0, 0), 0, "mount ramfs");
  vu_syscall(NR_mkdir, (long)"/m/d", 0755);
  return tap_run_cases(cases);
}
