// /init of the namespace archive: /proc/<pid>/ns links and the namespace
// files behind them, setns into another mount namespace through an open
// namespace file or a bind mount of one, setns's errors, and a namespace
// outliving its last process. Powers the board off when every check
// passed; otherwise exits with the number of the first failed check.
#include <vu/child.h>
#include <vu/file.h>
#include <vu/format.h>
#include <vu/mount.h>
#include <vu/sched.h>
#include <vu/signal.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>

namespace {

// Compared in files() with the first word that fstatfs64 fills in for an open namespace file.
constexpr unsigned NSFS_MAGIC = 0x6e736673;

// Like the wrappers below, this hands back the raw kernel result, so a failure is a negative errno
// that callers compare with values such as -EINVAL. The fifth mount argument, the data, is fixed
// at 0.
long mount(const char *src, const char *dst, const char *type, unsigned long flags) {
  return vu_syscall(NR_mount, (long)src, (long)dst, (long)type, (long)flags, 0);
}
long mkdir(const char *p) { return vu_syscall(NR_mkdir, (long)p, 0755); }
long setns(long fd, long type) { return vu_syscall(NR_setns, fd, type); }
long stat64(const char *p, unsigned *st) { return vu_syscall(NR_stat64, (long)p, (long)st); }

// The link text of path in buf, or an empty string.
char *link_of(const char *path, char *buf, size_t n) {
  // One byte is kept back because readlink does not terminate the text. A failed call gives a
  // negative result, which puts the terminator at index 0.
  long r = sys_readlink(path, buf, n - 1);
  buf[r > 0 ? r : 0] = 0;
  return buf;
}
// The number of a "mnt:[N]" text, or 0 when it is not of that form.
unsigned long ns_number(const char *text) {
  if (strncmp(text, "mnt:[", 5)) return 0;
  unsigned long n = 0;
  const char *p = text + 5;
  for (; *p >= '0' && *p <= '9'; p++) n = n * 10 + (unsigned long)(*p - '0');
  // Needs at least one digit, then the bracket as the last character: "mnt:[42]" gives 42, while
  // "mnt:[]" and "mnt:[42]x" both give 0.
  return p > text + 5 && p[0] == ']' && p[1] == 0 ? n : 0;
}

// A child in a namespace of its own, with a mount there, held until told
// to go: its pid, and the pipe that ends it.
struct holder {
  long pid;
  int release_fd;
};
// Two pipes keep the sides in step: the child reports on the first once its mount and marker are
// in place, then blocks on the second. The holder is returned even when setup failed, since that
// child waits too and still has to be passed to release().
holder hold_namespace(const char *marker) {
  int ready[2], release[2];
  vu_syscall(NR_pipe2, (long)ready, 0);
  vu_syscall(NR_pipe2, (long)release, 0);
  long pid = vu_syscall(NR_fork);
  if (pid == 0) {
    sys_close(ready[0]);
    // The child must drop its own copy of the write end, or its read below would never see end of
    // file when the parent closes release_fd.
    sys_close(release[1]);
    char c = 1;
    if (vu_syscall(NR_unshare, CLONE_NEWNS) || mount("none", "/ns", "ramfs", 0) || touch(marker)) c = 0;
    sys_write(ready[1], &c, 1);
    sys_read(release[0], &c, 1);
    vu_syscall(NR_exit, 0);
  }
  char c = 0;
  // Blocks until the child has reported, so callers can look up its /proc entry knowing that the
  // new namespace and its mount exist.
  sys_read(ready[0], &c, 1);
  sys_close(ready[0]);
  sys_close(ready[1]);
  sys_close(release[0]);
  if (!c) tap_diag("  the holder could not set its namespace up");
  return {pid, release[1]};
}
// Closing the write end is the signal: the child's read returns and it exits. A process forked
// while the holder lives inherits a copy of that descriptor and would delay the end of file, so
// callers release before running other children.
long release(holder h) {
  sys_close(h.release_fd);
  return wait_exit_code(h.pid);
}

char text[4096];

// ---------------------------------------------------------------------------

char self_link[64];
// Set by links() together with self_link and read by later checks and by forked children, so
// links() has to run before files().
unsigned long self_ns;

int child_same_namespace() {
  char buf[64];
  return strcmp(link_of("/proc/self/ns/mnt", buf, sizeof buf), self_link) ? 1 : 0;
}
int child_unshared_namespace() {
  // Exit code 100 marks a failed setup step, apart from 1 for a wrong answer.
  if (vu_syscall(NR_unshare, CLONE_NEWNS)) return 100;
  char buf[64];
  unsigned long n = ns_number(link_of("/proc/self/ns/mnt", buf, sizeof buf));
  // The test for 0 matters: an unreadable or malformed link would otherwise count as a differing
  // number.
  return n && n != self_ns ? 0 : 1;
}
int child_unprivileged_readlink() {
  if (vu_syscall(NR_setuid, 1000)) return 100;
  char buf[64];
  return sys_readlink("/proc/1/ns/mnt", buf, sizeof buf) == -EACCES ? 0 : 1;
}

void links() {
  unsigned long n = ns_number(link_of("/proc/self/ns/mnt", self_link, sizeof self_link));
  self_ns = n;
  tap_ok(n != 0, "/proc/self/ns/mnt reads mnt:[N]");
  if (!n) tap_diag("  got \"%s\"", self_link);
  char buf[64];
  tap_ok(!strcmp(link_of("/proc/1/ns/mnt", buf, sizeof buf), self_link), "/proc/1/ns/mnt is the same link");
  TAP_EQ(run_in_child(child_same_namespace), 0, "a forked child shares the namespace and its number");
  TAP_EQ(run_in_child(child_unshared_namespace), 0, "after unshare(CLONE_NEWNS) the number differs");
  TAP_EQ(run_in_child(child_unprivileged_readlink), 0, "another user may not read init's links: EACCES");
  TAP_EQ(sys_readlink("/proc/self/ns/uts", buf, sizeof buf), -ENOENT, "no link for a kind without records");

  // The directory lists the dots and mnt, nothing else.
  long fd = sys_open("/proc/self/ns", O_RDONLY | O_DIRECTORY);
  char dents[512];
  long got = fd >= 0 ? sys_getdents64((int)fd, dents, sizeof dents) : fd;
  int names = 0;
  bool saw_mnt = false;
  // Walks variable-length records: the length is at bytes 16 and 17, high byte first, the type at
  // 18 and the name from 19. A failed open or read leaves got negative, so the loop is skipped and
  // the check below fails.
  for (long off = 0; got > 0 && off < got;) {
    const char *name = dents + off + 19;
    unsigned short reclen = (unsigned short)(((unsigned char)dents[off + 16] << 8) | (unsigned char)dents[off + 17]);
    if (strcmp(name, ".") && strcmp(name, "..")) names++;
    if (!strcmp(name, "mnt")) saw_mnt = dents[off + 18] == 10;  // DT_LNK
    off += reclen;
  }
  if (fd >= 0) sys_close((int)fd);
  tap_ok(saw_mnt && names == 1, "ns/ lists only the mnt link");
  unsigned st[26];
  tap_ok(sys_lstat64("/proc/self/ns", st) == 0 && st[6] == (0x4000 | 0511),
         "ns/ is a directory of mode 0511");
  tap_ok(sys_lstat64("/proc/self/ns/mnt", st) == 0 && st[6] == (0xA000 | 0777), "its entry is a link");
}

void files() {
  // In these stat buffers word 0 is compared as the device, word 5 as the inode number and word 6
  // as the mode, file type bits included.
  unsigned st[26], root[26], proc[26];
  TAP_EQ(stat64("/proc/self/ns/mnt", st), 0, "stat follows the link to the namespace file");
  TAP_EQ((long)st[6], 0x8000 | 0444, "a regular file readable by all");
  TAP_EQ((long)st[5], (long)self_ns, "whose inode number is the namespace's number");
  stat64("/", root);
  stat64("/proc", proc);
  tap_ok(st[0] != root[0] && st[0] != proc[0], "on a device of its own");
  holder h = hold_namespace("/ns/held");
  char path[48];
  snprintf(path, sizeof path, "/proc/%ld/ns/mnt", h.pid);
  unsigned other[26];
  tap_ok(stat64(path, other) == 0 && other[0] == st[0] && other[5] != st[5],
         "another namespace's file: the same device, another number");
  release(h);
  unsigned again[26];
  tap_ok(stat64("/proc/self/ns/mnt", again) == 0 && again[5] == st[5],
         "a later lookup gives the same number");

  long fd = sys_open("/proc/self/ns/mnt", O_RDONLY);
  tap_ok(fd >= 0, "open the namespace file");
  unsigned fs[32];
  tap_ok(vu_syscall(NR_fstat64, fd, (long)fs) == 0 && fs[5] == st[5], "fstat of the open file agrees");
  tap_ok(vu_syscall(NR_fstatfs64, fd, 96, (long)fs) == 0 && fs[0] == NSFS_MAGIC, "fstatfs shows nsfs");
  char link[64], want[64], buf[64];
  snprintf(link, sizeof link, "/proc/self/fd/%ld", fd);
  snprintf(want, sizeof want, "mnt:[%lu]", self_ns);
  tap_ok(!strcmp(link_of(link, buf, sizeof buf), want), "its descriptor link names the namespace");
  TAP_EQ(vu_syscall(NR_lseek, fd, 0, 0), -29, "no seeking: ESPIPE");
  sys_close((int)fd);
}

long held_fd;
int child_enter_held() {
  if (setns(held_fd, CLONE_NEWNS)) return 1;
  if (!exists("/ns/by-fd")) return 2;
  char buf[64];
  snprintf(text, sizeof text, "/proc/self/fd/%ld", held_fd);
  char want[64];
  // The descriptor's link text names the namespace it refers to, so it is the expected value for
  // this process's own link after setns.
  link_of(text, want, sizeof want);
  if (strcmp(link_of("/proc/self/ns/mnt", buf, sizeof buf), want)) return 3;
  // The working directory and root moved to the entered namespace's root.
  if (!exists("ns/by-fd")) return 4;
  return 0;
}
int child_enter_unprivileged() {
  if (vu_syscall(NR_setuid, 1000)) return 100;
  // Type 0 accepts a namespace of any kind, so the refusal cannot come from a mismatched type.
  return setns(held_fd, 0) == -EPERM ? 0 : 1;
}
int child_enter_bound() {
  long fd = sys_open("/nsbind", O_RDONLY);
  if (fd < 0) return 1;
  if (setns(fd, 0)) return 2;
  if (!exists("/ns/by-bind")) return 3;
  return 0;
}

int child_copy_leaves_ns_files() {
  if (vu_syscall(NR_unshare, CLONE_NEWNS)) return 100;
  long fd = sys_open("/nsbind", O_RDONLY);
  // The open has to succeed: in the copied tree /nsbind is just the plain file under the mount
  // point, which setns turns down.
  return fd >= 0 && setns(fd, 0) == -EINVAL ? 0 : 1;
}

void entering() {
  holder h = hold_namespace("/ns/by-fd");
  char path[48];
  snprintf(path, sizeof path, "/proc/%ld/ns/mnt", h.pid);
  // Opened while the holder is alive, because its /proc directory goes once it is reaped. After
  // the release this descriptor alone keeps the namespace for the checks that follow.
  held_fd = sys_open(path, O_RDONLY);
  tap_ok(held_fd >= 0, "open another process's namespace file");
  TAP_EQ(release(h), 0, "its last process exits");
  tap_ok(!exists("/ns/by-fd"), "its mount is not visible here");
  TAP_EQ(run_in_child(child_enter_held), 0, "setns(fd, CLONE_NEWNS) enters it: its mount is there");
  tap_ok(!exists("/ns/by-fd"), "and the caller's namespace is untouched");
  TAP_EQ(setns(held_fd, CLONE_NEWUTS), -EINVAL, "setns with another kind: EINVAL");
  TAP_EQ(setns(held_fd, CLONE_NEWIPC), -EINVAL, "nor IPC: EINVAL");
  TAP_EQ(run_in_child(child_enter_unprivileged), 0, "without CAP_SYS_ADMIN: EPERM");
  // A child sharing the parent's root and working directory.
  long pid = vu_syscall(NR_clone, CLONE_FS | SIGCHLD, 0, 0, 0, 0);
  if (pid == 0) vu_syscall(NR_exit, setns(held_fd, CLONE_NEWNS) == -EINVAL ? 0 : 1);
  TAP_EQ(wait_exit_code(pid), 0, "from a task whose fs record is shared: EINVAL");
  long plain = sys_open("/proc/self/status", O_RDONLY);
  TAP_EQ(setns(plain, 0), -EINVAL, "a descriptor of an ordinary file: EINVAL");
  sys_close((int)plain);
  TAP_EQ(setns(99, 0), -EBADF, "a closed descriptor: EBADF");
  sys_close((int)held_fd);

  // A bind mount of a namespace file keeps the namespace without any
  // process or descriptor.
  h = hold_namespace("/ns/by-bind");
  snprintf(path, sizeof path, "/proc/%ld/ns/mnt", h.pid);
  char buf[64];
  // The number is read before the release, while the link under the holder's pid can still be
  // resolved.
  unsigned long bound = ns_number(link_of(path, buf, sizeof buf));
  touch("/nsbind");
  TAP_EQ(mount(path, "/nsbind", nullptr, MS_BIND), 0, "bind-mount the namespace file");
  TAP_EQ(release(h), 0, "the namespace's last process exits");
  char want[32];
  // The spaces on both sides make the match cover whole fields, the mount's root followed by its
  // mount point: for number 42 the text is " mnt:[42] /nsbind ".
  snprintf(want, sizeof want, " mnt:[%lu] /nsbind ", bound);
  tap_ok(read_file("/proc/self/mountinfo", text, sizeof text) > 0 && strstr(text, want),
         "mountinfo shows the bound namespace file");
  TAP_EQ(run_in_child(child_enter_bound), 0, "setns through the bound file enters the namespace");
  TAP_EQ(mount("/proc/self/ns/mnt", "/nsbind", nullptr, MS_BIND), -EINVAL,
         "the caller's own namespace cannot be bound into itself: EINVAL");
  TAP_EQ(run_in_child(child_copy_leaves_ns_files), 0,
         "a copy of the tree leaves the bound namespace file out");
  // The refused mount above added nothing on top, so one umount uncovers the file made by touch,
  // which the last check opens.
  TAP_EQ(vu_syscall(NR_umount, (long)"/nsbind"), 0, "unmount the bound file");
  TAP_EQ(setns(sys_open("/nsbind", O_RDONLY), 0), -EINVAL, "the plain file left is no namespace: EINVAL");
}

int zombie_parent() {
  long pid = vu_syscall(NR_fork);
  if (pid == 0) vu_syscall(NR_exit, 0);
  // Not reaped yet: its directory stays while its namespaces are gone.
  char path[48];
  snprintf(path, sizeof path, "/proc/%ld/ns/mnt", pid);
  long r = 0;
  // The child may not have exited yet, so a successful open is retried every 10 ms, up to 100
  // times or about one second. Any error ends the loop, but only ENOENT passes.
  for (int i = 0; i < 100 && r >= 0; i++) {
    long fd = sys_open(path, O_RDONLY);
    r = fd;
    if (fd >= 0) {
      sys_close((int)fd);
      long ts[2] = {0, 10000000};
      vu_syscall(NR_nanosleep, (long)ts, 0);
    }
  }
  // Reaping waits until after the loop: it removes the pid's whole directory, and ENOENT would
  // then say nothing about the namespace.
  wait_status(pid);
  if (r != -ENOENT) tap_diag("  open gave %ld", r);
  return r == -ENOENT ? 0 : 1;
}

const tap_case cases[] = {
    {"links", links},
    {"namespace files", files},
    {"entering namespaces", entering},
};

}  // namespace

int main(int, char **, char **) {
  report_to_kmsg();
  mkdir("/proc");
  mkdir("/ns");
  mount("proc", "/proc", "proc", 0);
  // The cases run in table order, which later ones rely on for the state that links() stores and
  // for the mounts made above.
  for (const tap_case &c : cases) {
    tap_diag("%s", c.name);
    c.run();
  }
  TAP_EQ(run_in_child(zombie_parent), 0, "a reaped-later child's namespace file: ENOENT once it exited");
  return tap_finish();
}
