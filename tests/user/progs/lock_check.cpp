// /init of the lock archive: POSIX record locks (merge, split, the
// blocker's report, waiting, deadlock, close), open-file-description locks
// through fcntl64, flock, leases broken by a conflicting open, and the lock
// lines of /proc/self/fdinfo. Powers the board off when every check passed;
// otherwise exits with the number of the first failed check, which the
// kernel's panic line shows.
#include <vu/file.h>
#include <vu/signal.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>
#include <vu/time.h>

namespace {

// Four bytes of shorts, four ints and 16 bytes of padding make the 36 bytes asserted below. The
// kernel reads and writes this memory directly for F_GETLK, F_SETLK and F_SETLKW, so the order and
// size of the fields must stay as they are.
struct flock32 {
  short l_type, l_whence;
  int l_start, l_len, l_sysid, l_pid;
  int pad[4];
};
static_assert(sizeof(flock32) == 36);
// The layout for the 64-bit commands. pad0 fills the gap after the two shorts so that l_start
// falls at offset 8; 8 + 16 + 8 gives the asserted 32 bytes.
struct flock64 {
  short l_type, l_whence;
  int pad0;
  long long l_start, l_len;
  int l_pid, pad1;
};
static_assert(sizeof(flock64) == 32);

long fcntl(int fd, int cmd, long arg) { return vu_syscall(NR_fcntl, fd, cmd, arg); }
// Offsets count from the start of the file, since l_whence is 0. The raw system call result comes
// back, zero or a negative errno, and the struct is a local, so a check that needs the blocker's
// report from F_GETLK has to build its own.
long setlk(int fd, int cmd, int type, int start, int len) {
  flock32 l = {(short)type, 0, start, len, 0, 0, {}};
  return fcntl(fd, cmd, (long)&l);
}
long ofd(int fd, int cmd, int type, long long start, long long len) {
  flock64 l = {(short)type, 0, 0, start, len, 0, 0};
  return vu_syscall(NR_fcntl64, fd, cmd, (long)&l);
}
long flock(int fd, int op) { return vu_syscall(NR_flock, fd, op); }
// An exit code sits in bits 8-15 of the status and a fatal signal in the low seven bits: status
// 0x300 gives 3, a killed child gives -1. The retry on EINTR matters in leases, where SIGIO
// arrives while the parent waits.
long wait_child(long pid) {
  int status = -1;
  long r;
  do r = vu_syscall(NR_wait4, pid, (long)&status, 0, 0);
  while (r == -EINTR);
  return r == pid && !(status & 0x7f) ? (status >> 8) & 0xff : -1;
}
// The child shares the caller's code path, so every child branch below has to end in NR_exit; one
// that fell through would run the parent's remaining checks as well.
long fork() { return vu_syscall(NR_fork); }

// Holds the result of the latest lock_lines call, which returns a pointer into it; the next call
// overwrites it.
char text[2048];
// The lock lines of a descriptor's fdinfo, with the pid and the inode
// number replaced by P and I so that they compare as fixed texts.
const char *lock_lines(int fd) {
  char path[40];
  snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
  long f = sys_open(path, O_RDONLY);
  char raw[1024];
  long n = f >= 0 ? sys_read((int)f, raw, sizeof raw - 1) : 0;
  sys_close((int)f);
  raw[n > 0 ? n : 0] = 0;
  text[0] = 0;
  size_t out = 0;
  for (char *line = strstr(raw, "lock:"); line; line = strstr(line + 1, "lock:")) {
    char *end = strchr(line, '\n');
    // A last line cut off by the end of raw has no newline and is left out rather than compared in
    // part.
    if (!end) break;
    // Fields: "lock:\tN: KIND MODE ACCESS PID DEV:INO START END".
    char buf[160];
    size_t len = (size_t)(end - line);
    if (len >= sizeof buf) len = sizeof buf - 1;
    memcpy(buf, line, len);
    buf[len] = 0;
    int field = 0;
    for (char *p = buf; *p && out < sizeof text - 2;) {
      // A run of spaces ends one field however long it is, and is copied whole, so the column
      // padding stays part of the comparison. The tab in "lock:\t1:" is no separator, which makes
      // that word field 0.
      if (*p == ' ') {
        while (*p == ' ') text[out++] = *p++;
        field++;
        continue;
      }
      // Words: 0 "lock:\tN:", 1 kind, 2 mode, 3 access, 4 pid, 5 dev:ino.
      if (field == 4) {
        text[out++] = 'P';
        while (*p && *p != ' ') p++;
      } else if (field == 5) {
        // The device itself contains a colon, so the last one marks where the inode starts:
        // "00:01:57" becomes "00:01:I".
        char *colon = strrchr(p, ':');
        while (p <= colon) text[out++] = *p++;
        text[out++] = 'I';
        while (*p && *p != ' ') p++;
      } else {
        text[out++] = *p++;
      }
    }
    text[out++] = '\n';
    text[out] = 0;
  }
  return text;
}

void check_lines(int fd, const char *want, const char *what) {
  const char *got = lock_lines(fd);
  tap_ok(strcmp(got, want) == 0, "%s", what);
  if (strcmp(got, want)) tap_diag("  got:\n%s", got);
}

// Read-write by default because a POSIX write lock needs a descriptor open for writing.
int open_file(const char *path, int flags = O_RDWR) { return (int)sys_open(path, flags | O_CREAT, 0644); }

// ---------------------------------------------------------------------------

void merge_and_split() {
  int fd = open_file("/tmp/a");
  TAP_EQ(setlk(fd, F_SETLK, F_WRLCK, 0, 100), 0, "a write lock on 0-99");
  TAP_EQ(setlk(fd, F_SETLK, F_RDLCK, 40, 20), 0, "a read lock of the same owner on 40-59");
  check_lines(fd,
              "lock:\t1: POSIX  ADVISORY  WRITE P 00:01:I 0 39\n"
              "lock:\t2: POSIX  ADVISORY  READ  P 00:01:I 40 59\n"
              "lock:\t3: POSIX  ADVISORY  WRITE P 00:01:I 60 99\n",
              "splits it into three, shown in fdinfo");
  // Length 0 means "to the end of the file", so start 0 with length 0 clears everything and gives
  // the next step an empty lock list.
  setlk(fd, F_SETLK, F_UNLCK, 0, 0);
  check_lines(fd, "", "an unlock to the end removes them all");
  setlk(fd, F_SETLK, F_RDLCK, 0, 10);
  setlk(fd, F_SETLK, F_RDLCK, 10, 10);
  check_lines(fd, "lock:\t1: POSIX  ADVISORY  READ  P 00:01:I 0 19\n", "adjacent read locks merge");
  // Start 5 with length 10 ends at 5 + 10 - 1 = 14, which leaves 0-4 and 15-19 of the merged read
  // lock.
  setlk(fd, F_SETLK, F_WRLCK, 5, 10);
  check_lines(fd,
              "lock:\t1: POSIX  ADVISORY  READ  P 00:01:I 0 4\n"
              "lock:\t2: POSIX  ADVISORY  WRITE P 00:01:I 5 14\n"
              "lock:\t3: POSIX  ADVISORY  READ  P 00:01:I 15 19\n",
              "a write lock inside them splits them");
  setlk(fd, F_SETLK, F_UNLCK, 0, 0);
  // The range runs backwards from the start: 100 - 10 = 90 up to 99, with byte 100 itself left
  // out.
  TAP_EQ(setlk(fd, F_SETLK, F_WRLCK, 100, -10), 0, "a negative length");
  check_lines(fd, "lock:\t1: POSIX  ADVISORY  WRITE P 00:01:I 90 99\n", "locks the bytes before the start");
  setlk(fd, F_SETLK, F_UNLCK, 0, 0);
  TAP_EQ(setlk(fd, F_SETLK, F_WRLCK, 0, 0), 0, "a zero length");
  check_lines(fd, "lock:\t1: POSIX  ADVISORY  WRITE P 00:01:I 0 EOF\n", "locks to the end of the file");
  // The last byte would be the maximum plus 2 - 1, one more than a signed 64-bit offset holds. It
  // takes the 64-bit struct because l_start of flock32 cannot hold such a start.
  TAP_EQ(ofd(fd, F_SETLK64, F_WRLCK, 0x7fffffffffffffffll, 2), -EOVERFLOW,
         "a range past the maximum: EOVERFLOW");
  TAP_EQ(setlk(fd, F_SETLK, 7, 0, 0), -EINVAL, "an unknown type: EINVAL");
  sys_close(fd);
}

// A one-byte handshake from child to parent. Each test that forks for a wait creates the pipe anew
// and closes it at its end, and each byte written is used up by one wait_for_child.
int pipefd[2];
void signal_parent() { sys_write(pipefd[1], "x", 1); }
void wait_for_child() {
  char c;
  sys_read(pipefd[0], &c, 1);
}

void blockers_and_waits() {
  vu_syscall(NR_pipe2, (long)pipefd, 0);
  int fd = open_file("/tmp/b");
  long me = sys_getpid();
  setlk(fd, F_SETLK, F_WRLCK, 10, 5);
  long pid = fork();
  // Record locks are not inherited by fork, so the child is a new owner and conflicts with its
  // parent. Its exit code names the first step that failed; later steps are skipped once bad is
  // set.
  if (pid == 0) {
    int cfd = open_file("/tmp/b");
    flock32 l = {F_WRLCK, 0, 0, 100, 0, 0, {}};
    int bad = 0;
    // The request covers 0-99, and the kernel overwrites the struct with the lock in the way,
    // which is why start 10 and length 5 are expected afterwards.
    if (fcntl(cfd, F_GETLK, (long)&l) || l.l_type != F_WRLCK || l.l_pid != me || l.l_start != 10 || l.l_len != 5) bad = 1;
    if (!bad && setlk(cfd, F_SETLK, F_RDLCK, 12, 1) != -EAGAIN) bad = 2;
    // Taken before the parent is told to go on, so the parent's 60 ms sleep lies wholly inside the
    // measured time; the limit of 40 leaves slack for timer error.
    long long t0 = now_ms();
    signal_parent();
    if (!bad && setlk(cfd, F_SETLKW, F_RDLCK, 12, 1) != 0) bad = 3;
    if (!bad && now_ms() - t0 < 40) bad = 4;  // it waited for the unlock
    vu_syscall(NR_exit, bad);
  }
  wait_for_child();
  sleep_ms(60);
  setlk(fd, F_SETLK, F_UNLCK, 10, 5);
  TAP_EQ(wait_child(pid), 0, "F_GETLK reports the blocker; F_SETLKW waits and is woken by the unlock");

  // A two-process deadlock: the parent holds byte 0, the child byte 1 and
  // waits for byte 0; the parent's wait for byte 1 would close the circle.
  setlk(fd, F_SETLK, F_WRLCK, 0, 1);
  pid = fork();
  if (pid == 0) {
    int cfd = open_file("/tmp/b");
    setlk(cfd, F_SETLK, F_WRLCK, 1, 1);
    signal_parent();
    vu_syscall(NR_exit, setlk(cfd, F_SETLKW, F_WRLCK, 0, 1) == 0 ? 0 : 1);
  }
  wait_for_child();
  // The byte is sent before the child calls F_SETLKW, so the pause gives it time to be asleep
  // there. If the parent asked first there would be no circle yet, and it would wait instead of
  // getting EDEADLK.
  sleep_ms(30);
  TAP_EQ(setlk(fd, F_SETLKW, F_WRLCK, 1, 1), -EDEADLK, "a two-process deadlock: EDEADLK");
  // The refused wait changed nothing: the parent still holds byte 0 and has to release it, or
  // wait_child would never return.
  setlk(fd, F_SETLK, F_UNLCK, 0, 1);
  TAP_EQ(wait_child(pid), 0, "the waiting child gets its lock once the parent lets go");

  // Any close by the owner drops its locks on the file.
  setlk(fd, F_SETLK, F_WRLCK, 0, 0);
  int other = open_file("/tmp/b");
  sys_close(other);
  check_lines(fd, "", "closing another descriptor of the file drops the owner's POSIX locks");
  sys_close(fd);
  sys_close(pipefd[0]);
  sys_close(pipefd[1]);
}

void ofd_locks() {
  int a = open_file("/tmp/c"), b = open_file("/tmp/c");
  TAP_EQ(ofd(a, F_OFD_SETLK, F_WRLCK, 0, 10), 0, "an OFD lock through fcntl64");
  // Bytes 5-14 overlap the held 0-9 in 5-9. The owner is the open file and not the process, so a
  // and b conflict although one process holds both.
  TAP_EQ(ofd(b, F_OFD_SETLK, F_WRLCK, 5, 10), -EAGAIN,
         "conflicts with another open file of the same process");
  flock64 l = {F_WRLCK, 0, 0, 0, 100, 0, 0};
  tap_ok(vu_syscall(NR_fcntl64, b, F_OFD_GETLK, (long)&l) == 0 && l.l_type == F_WRLCK && l.l_pid == -1 &&
             l.l_start == 0 && l.l_len == 10,
         "F_OFD_GETLK reports it with l_pid -1");
  TAP_EQ(ofd(b, F_OFD_SETLK, F_WRLCK, 0, 10), -EAGAIN, "still there");
  check_lines(a, "lock:\t1: OFDLCK ADVISORY  WRITE P 00:01:I 0 9\n", "fdinfo shows the OFD lock");
  int c = open_file("/tmp/c");
  sys_close(c);
  check_lines(a, "lock:\t1: OFDLCK ADVISORY  WRITE P 00:01:I 0 9\n", "it survives the close of another descriptor");
  // l still carries the report from F_OFD_GETLK. OFD requests must have l_pid 0, so the 5 alone is
  // enough to get the request refused.
  l.l_pid = 5;
  TAP_EQ(vu_syscall(NR_fcntl64, a, F_OFD_SETLK, (long)&l), -EINVAL, "an OFD request with an l_pid: EINVAL");
  // This older command asks on behalf of the process, a different owner from the open file behind
  // a, so the process sees a lock it took itself.
  flock64 q = {F_WRLCK, 0, 0, 0, 0, 0, 0};
  tap_ok(vu_syscall(NR_fcntl64, b, F_GETLK64, (long)&q) == 0 && q.l_type == F_WRLCK,
         "F_GETLK64 of another owner sees it");
  sys_close(a);
  TAP_EQ(ofd(b, F_OFD_SETLK, F_WRLCK, 0, 10), 0, "and it goes with the last reference to its open file");
  sys_close(b);
}

void flocks() {
  int a = open_file("/tmp/d"), b = open_file("/tmp/d");
  TAP_EQ(flock(a, LOCK_SH), 0, "flock LOCK_SH");
  TAP_EQ(flock(b, LOCK_SH | LOCK_NB), 0, "a second shared lock");
  TAP_EQ(flock(b, LOCK_EX | LOCK_NB), -EAGAIN, "an upgrade while another holder exists: EAGAIN");
  check_lines(a, "lock:\t1: FLOCK  ADVISORY  READ  P 00:01:I 0 EOF\n", "fdinfo shows the flock lock");
  TAP_EQ(flock(a, LOCK_UN), 0, "LOCK_UN");
  TAP_EQ(flock(b, LOCK_EX | LOCK_NB), 0, "now the upgrade succeeds");
  TAP_EQ(flock(a, LOCK_SH | LOCK_NB), -EAGAIN, "and excludes the other open file");
  // 3 is LOCK_SH and LOCK_EX together, which names no single operation.
  TAP_EQ(flock(a, 3), -EINVAL, "an unknown operation: EINVAL");
  sys_close(b);
  TAP_EQ(flock(a, LOCK_EX | LOCK_NB), 0, "the lock went with its open file");
  sys_close(a);
}

volatile int sigio_count;
void on_sigio(int) { sigio_count = sigio_count + 1; }

void leases() {
  // The kernel's own sigaction layout, flags first; the four mask words are the 16 bytes passed as
  // the last argument. Flags of 0 leave SA_RESTART out, so SIGIO interrupts wait4 and wait_child
  // has to retry.
  struct {
    unsigned flags;
    void *handler;
    unsigned mask[4];
  } act = {0, (void *)on_sigio, {0, 0, 0, 0}};
  vu_syscall(NR_rt_sigaction, SIGIO, (long)&act, 0, 16);
  int w = (int)sys_open("/proc/sys/fs/lease-break-time", O_WRONLY);
  TAP_EQ(sys_write(w, "1\n", 2), 2, "lease-break-time set to one second");
  sys_close(w);
  // The file is created first and then opened read-only, because a read lease is refused while the
  // file is open for writing.
  int fd = open_file("/tmp/e");
  sys_close(fd);
  fd = (int)sys_open("/tmp/e", O_RDONLY);
  int second = (int)sys_open("/tmp/e", O_RDONLY);
  TAP_EQ(fcntl(fd, F_SETLEASE, F_WRLCK), -EAGAIN, "a write lease while the file is open twice: EAGAIN");
  sys_close(second);
  TAP_EQ(fcntl(fd, F_SETLEASE, F_RDLCK), 0, "a read lease");
  TAP_EQ(fcntl(fd, F_GETLEASE, 0), F_RDLCK, "F_GETLEASE reports it");
  check_lines(fd, "lock:\t1: LEASE  ACTIVE    READ  P 00:01:I 0 EOF\n", "fdinfo shows the lease");
  long pid = fork();
  if (pid == 0) {
    // The non-blocking open fails at once but already starts the break, so the blocking open after
    // it waits for what remains of the one second. That is why the limit is 900 ms and not 1000.
    if (sys_open("/tmp/e", O_WRONLY | O_NONBLOCK) != -EAGAIN) vu_syscall(NR_exit, 1);
    long long t0 = now_ms();
    long r = sys_open("/tmp/e", O_WRONLY);
    long waited = (long)(now_ms() - t0);
    vu_syscall(NR_exit, r < 0 ? 2 : waited < 900 ? 3 : 0);
  }
  TAP_EQ(wait_child(pid), 0, "a writing open waits the break time (non-blocking: EAGAIN)");
  tap_ok(sigio_count > 0, "the holder got SIGIO");
  // The holder never reacted to the signal, so the kernel removed the lease when the break time
  // ran out.
  TAP_EQ(fcntl(fd, F_GETLEASE, 0), F_UNLCK, "and the lease was taken away");
  sys_close(fd);

  fd = (int)sys_open("/tmp/e", O_RDONLY);
  TAP_EQ(fcntl(fd, F_SETLEASE, F_RDLCK), 0, "a new read lease");
  int other = (int)sys_open("/tmp/e", O_RDONLY);
  tap_ok(other >= 0 && fcntl(fd, F_GETLEASE, 0) == F_RDLCK, "survives a read open");
  sys_close(other);
  TAP_EQ(fcntl(fd, F_SETLEASE, F_UNLCK), 0, "F_UNLCK gives it up");
  int wfd = (int)sys_open("/tmp/e", O_WRONLY);
  TAP_EQ(fcntl(fd, F_SETLEASE, F_RDLCK), -EAGAIN, "a read lease while a writer has the file open: EAGAIN");
  sys_close(wfd);
  TAP_EQ(fcntl((int)sys_open("/tmp", O_RDONLY), F_SETLEASE, F_RDLCK), -EINVAL,
         "a lease on a directory: EINVAL");
  sys_close(fd);
}

// A write lease on a file opened once, on ramfs and on tmpfs, whose names
// pin their dentries; any other open, even a reader's, conflicts with it.
void write_leases() {
  vu_syscall(NR_mkdir, (long)"/wl", 0755);
  TAP_EQ(vu_syscall(NR_mount, (long)"none", (long)"/wl", (long)"tmpfs", 0, 0), 0, "a tmpfs for leases");
  static const char *const files[] = {"/tmp/wl", "/wl/f"};
  for (const char *path : files) {
    // Creating and closing the file first leaves fd as its one open; a second one would make the
    // write lease fail with EAGAIN, as leases shows.
    sys_close(open_file(path));
    int fd = (int)sys_open(path, O_RDONLY);
    char what[80];
    snprintf(what, sizeof what, "%s: a write lease on a file opened once", path);
    TAP_EQ(fcntl(fd, F_SETLEASE, F_WRLCK), 0, "%s", what);
    snprintf(what, sizeof what, "%s: F_GETLEASE reports it", path);
    TAP_EQ(fcntl(fd, F_GETLEASE, 0), F_WRLCK, "%s", what);
    long pid = fork();
    // The descriptor inherited through fork belongs to the parent's open file and does not count
    // as another open; this new open is what conflicts.
    if (pid == 0) vu_syscall(NR_exit, sys_open(path, O_RDONLY | O_NONBLOCK) == -EAGAIN ? 0 : 1);
    snprintf(what, sizeof what, "%s: another reader's non-blocking open: EAGAIN", path);
    TAP_EQ(wait_child(pid), 0, "%s", what);
    fcntl(fd, F_SETLEASE, F_UNLCK);
    sys_close(fd);
  }
}

// Mandatory locking: a file with set-group-ID and no group execute on a
// file system mounted with MS_MANDLOCK.
void mandatory() {
  vu_syscall(NR_mkdir, (long)"/m", 0755);
  TAP_EQ(vu_syscall(NR_mount, (long)"none", (long)"/m", (long)"ramfs", 0x40 /* MS_MANDLOCK */, 0), 0,
         "ramfs mounted with MS_MANDLOCK");
  int fd = open_file("/m/f");
  sys_write(fd, "0123456789", 10);
  vu_syscall(NR_fchmod, fd, 02644);
  vu_syscall(NR_pipe2, (long)pipefd, 0);
  TAP_EQ(setlk(fd, F_SETLK, F_WRLCK, 0, 5), 0, "a write lock on bytes 0-4");
  char c;
  // The ten-byte write left the offset at 10, so it goes back to 0 to read inside the locked
  // range.
  tap_ok(vu_syscall(NR_lseek, fd, 0, 0) == 0 && sys_read(fd, &c, 1) == 1, "the owner still reads them");
  long pid = fork();
  if (pid == 0) {
    int nb = (int)sys_open("/m/f", O_RDWR | O_NONBLOCK);
    char d;
    if (sys_read(nb, &d, 1) != -EAGAIN) vu_syscall(NR_exit, 1);
    if (sys_write(nb, "x", 1) != -EAGAIN) vu_syscall(NR_exit, 2);
    if (vu_syscall(NR_ftruncate, nb, 0) != -EAGAIN) vu_syscall(NR_exit, 3);
    // Offset 6 lies outside the locked 0-4, so the read goes through and returns the digit written
    // there.
    if (vu_syscall(NR_lseek, nb, 6, 0) != 6 || sys_read(nb, &d, 1) != 1 || d != '6') vu_syscall(NR_exit, 4);
    int b = (int)sys_open("/m/f", O_RDWR);
    signal_parent();
    long long t0 = now_ms();
    if (sys_read(b, &d, 1) != 1 || d != '0') vu_syscall(NR_exit, 5);
    vu_syscall(NR_exit, now_ms() - t0 < 40 ? 6 : 0);
  }
  wait_for_child();
  sleep_ms(60);
  setlk(fd, F_SETLK, F_UNLCK, 0, 5);
  TAP_EQ(wait_child(pid), 0,
         "others get EAGAIN for reads, writes and truncation inside it without waiting, and a blocking read "
         "waits for the unlock");
  sys_close(fd);
  sys_close(pipefd[0]);
  sys_close(pipefd[1]);
  // The child has been reaped and the parent's descriptor is closed, so no open file keeps the
  // mount busy.
  vu_syscall(NR_umount2, (long)"/m", 0);
}

const tap_case cases[] = {
    {"merge and split", merge_and_split},
    {"blockers, waits, deadlock, close", blockers_and_waits},
    {"OFD locks", ofd_locks},
    {"flock", flocks},
    {"leases", leases},
    {"write leases on in-memory file systems", write_leases},
    {"mandatory locks", mandatory},
};

}  // namespace

int main(int, char **, char **) {
  // No console exists: the report goes to the kernel log through /dev/kmsg,
  // held as descriptors 0-2.
  report_to_kmsg();
  // /proc comes before the cases because they read fdinfo and set the lease break time through it;
  // /tmp holds their test files.
  vu_syscall(NR_mkdir, (long)"/proc", 0555);
  vu_syscall(NR_mkdir, (long)"/tmp", 0777);
  vu_syscall(NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
  return tap_run_cases(cases);
}
