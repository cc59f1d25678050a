// /init of the capability archive: what a program needs to map the lowest
// page, to write file capabilities and other "security." attributes, and
// to change vm.mmap_min_addr, checked as root, as root without the
// capability in question, and as an ordinary user; then what file
// capabilities on tmpfs copies of /bin/caps_report give an ordinary user
// who executes them (or, booted with them switched off, that they give
// nothing); and who sees a socket's kernel address in /proc/net/tcp at
// each kptr_restrict level. Powers the board off when every check passed;
// otherwise exits with the number of the first failed check.
#include <vu/child.h>
#include <vu/file.h>
#include <vu/mman.h>
#include <vu/mount.h>
#include <vu/sched.h>
#include <vu/socket.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>

namespace {

enum : int { CAP_CHOWN = 0, CAP_KILL = 5, CAP_SETGID = 6, CAP_NET_RAW = 13, CAP_SYS_RAWIO = 17, CAP_SETFCAP = 31 };
constexpr long PROT_RW = 3;

long mount(const char *dev, const char *dir, const char *type, long flags = 0) {
  return vu_syscall(NR_mount, (long)dev, (long)dir, (long)type, flags, 0);
}
long map_at(unsigned long addr) {
  return vu_syscall(NR_mmap2, (long)addr, 4096, PROT_RW, MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS, -1, 0);
}
long setxattr(const char *path, const char *name, const void *value, long size) {
  return vu_syscall(NR_setxattr, (long)path, (long)name, (long)value, size, 0);
}
long removexattr(const char *path, const char *name) { return vu_syscall(NR_removexattr, (long)path, (long)name); }

// Takes the capabilities out of the effective set.
long drop_effective(int a, int b) {
  unsigned header[2] = {0x20080522, 0};
  unsigned data[6];
  long r = vu_syscall(NR_capget, (long)header, (long)data);
  if (r) return r;
  data[a / 32 * 3] &= ~(1u << (a % 32));
  data[b / 32 * 3] &= ~(1u << (b % 32));
  return vu_syscall(NR_capset, (long)header, (long)data);
}

// A version-2 file capability record: no capabilities, not effective.
const unsigned char file_caps[20] = {0, 0, 0, 2};
const char *const SYSFS_FILE = "/sys/kernel/fscaps";

// Runs fn in a child whose checks are comments, and checks that it exited
// 0 (its checks passed).
void in_child(void (*fn)(), const char *what) { tap_ok(checks_in_child(fn) == 0, "%s", what); }

void root_without_caps() {
  TAP_EQ(drop_effective(CAP_SYS_RAWIO, CAP_SETFCAP), 0, "drop CAP_SYS_RAWIO and CAP_SETFCAP");
  TAP_EQ(map_at(0), -EPERM, "without CAP_SYS_RAWIO the page at 0 cannot be mapped");
  TAP_EQ(map_at(4096), 4096, "the page at the minimum address can");
  TAP_EQ(setxattr(SYSFS_FILE, "security.capability", file_caps, 20), -EPERM,
         "without CAP_SETFCAP file capabilities cannot be set");
  TAP_EQ(removexattr(SYSFS_FILE, "security.capability"), -EPERM, "nor removed");
  TAP_EQ(setxattr(SYSFS_FILE, "security.label", "x", 1), -EOPNOTSUPP,
         "another security name passes with CAP_SYS_ADMIN");
  TAP_EQ(write_file("/proc/sys/vm/mmap_min_addr", "0"), -EPERM,
         "without CAP_SYS_RAWIO vm.mmap_min_addr cannot be written");
  char buf[32];
  tap_ok(read_file("/proc/sys/vm/mmap_min_addr", buf, sizeof buf) == 5 && !strcmp(buf, "4096\n"),
         "vm.mmap_min_addr is still 4096");
}

void ordinary_user() {
  TAP_EQ(vu_syscall(NR_setuid, 1000), 0, "setuid(1000)");
  TAP_EQ(map_at(0), -EPERM, "an ordinary user cannot map the page at 0");
  TAP_EQ(setxattr(SYSFS_FILE, "security.capability", file_caps, 20), -EPERM, "nor set file capabilities");
  TAP_EQ(setxattr(SYSFS_FILE, "security.label", "x", 1), -EPERM, "nor another security name");
}

// --- kernel addresses at kptr_restrict --------------------------------------

constexpr int CAP_SYSLOG = 34;
constexpr unsigned short KPTR_PORT = 0x10e1;  // 4321, in this machine's own (network) order

struct sockaddr_in4 {
  unsigned short family;
  unsigned short port;
  unsigned addr;
  unsigned char zero[8];
};

// The socket address /proc/net/tcp gives the listener on 0.0.0.0:4321
// (the eleventh field after the line's number), 0 when hidden; ~0u when
// the line is missing or malformed.
unsigned listener_address() {
  static char text[8192];
  if (read_file("/proc/net/tcp", text, sizeof text) <= 0) return ~0u;
  const char *p = strstr(text, ": 00000000:10E1 ");
  if (!p) return ~0u;
  p += 2;
  for (int field = 0; field < 10; field++) {
    while (*p && *p != ' ' && *p != '\n') p++;
    while (*p == ' ') p++;
  }
  unsigned v = 0;
  int digits = 0;
  for (; digits < 9 && ((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f')); p++, digits++)
    v = v * 16 + (unsigned)(*p <= '9' ? *p - '0' : *p - 'a' + 10);
  return digits == 8 && (*p == ' ' || *p == '\n') ? v : ~0u;
}

// Who reads the file: its set-up runs in the child before the read.
enum kptr_reader { ROOT, ROOT_WITHOUT_SYSLOG, OTHER_EGID, OTHER_EUID, ORDINARY_USER };
const char *const reader_names[] = {"root with capability 34", "root without capability 34",
                                    "root with another effective group", "root with another effective user",
                                    "an ordinary user"};
kptr_reader reader;
unsigned want_address;  // what the reader must see: the address or 0

void read_as_reader() {
  if (reader == ROOT_WITHOUT_SYSLOG) TAP_EQ(drop_effective(CAP_SYSLOG, CAP_SYSLOG), 0, "drop capability 34");
  if (reader == OTHER_EGID) TAP_EQ(vu_syscall(NR_setresgid, -1, 1000, -1), 0, "effective group 1000");
  if (reader == OTHER_EUID) {
    // Leaving effective uid 0 clears the effective set; the permitted one
    // stays (the real uid is still 0), so capability 34 is raised again.
    TAP_EQ(vu_syscall(NR_setresuid, -1, 1000, -1), 0, "effective user 1000");
    unsigned header[2] = {0x20080522, 0};
    unsigned data[6];
    TAP_EQ(vu_syscall(NR_capget, (long)header, (long)data), 0, "capget");
    data[0] = data[1];
    data[3] = data[4];
    TAP_EQ(vu_syscall(NR_capset, (long)header, (long)data), 0, "the permitted set made effective again");
  }
  if (reader == ORDINARY_USER) TAP_EQ(vu_syscall(NR_setuid, 1000), 0, "setuid(1000)");
  unsigned got = listener_address();
  if (got != want_address) tap_diag("  /proc/net/tcp gives %08x, want %08x", got, want_address);
  tap_ok(got == want_address, "the listener's address as the reader sees it");
}

// Each level against each reader: 0 shows the socket's address to all, 1
// only to root entitled to the kernel log under its own identities, 2 to
// nobody.
void kernel_addresses() {
  int l = (int)sys_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in4 a = {AF_INET, KPTR_PORT, 0, {}};
  TAP_EQ(sys_bind(l, &a, sizeof a), 0, "bind a listener to 0.0.0.0:4321");
  TAP_EQ(sys_listen(l, 1), 0, "listen");
  TAP_EQ(write_file("/proc/sys/kernel/kptr_restrict", "0"), 1, "kptr_restrict 0");
  unsigned address = listener_address();
  tap_ok(address != ~0u && address >= 0x80000000u, "at 0 root sees the socket's kernel address (%08x)", address);
  for (int level = 0; level <= 2; level++) {
    const char digit[2] = {(char)('0' + level), 0};
    TAP_EQ(write_file("/proc/sys/kernel/kptr_restrict", digit), 1, "kptr_restrict %d", level);
    for (int r = ROOT; r <= ORDINARY_USER; r++) {
      reader = (kptr_reader)r;
      bool shown = level == 0 || (level == 1 && reader == ROOT);
      want_address = shown ? address : 0;
      tap_ok(checks_in_child(read_as_reader) == 0, "at %d %s sees %s", level, reader_names[r],
             shown ? "the address" : "zeros");
    }
  }
  TAP_EQ(write_file("/proc/sys/kernel/kptr_restrict", "0"), 1, "kptr_restrict back to 0");
  sys_close(l);
}

// --- file capabilities at exec ---------------------------------------------

constexpr unsigned bit(int cap) { return 1u << (cap % 32); }
constexpr unsigned REV1 = 0x01000000, REV2 = 0x02000000, EFFECTIVE = 1;
enum change { NONE, WRITE, TRUNCATE };

// One program copy, its attribute, the caller's set-up, and what the
// program must report. A size of 0 means no attribute.
struct fcap_case {
  const char *what;
  const char *path;
  unsigned mode;
  int size;
  unsigned magic, file_perm[2], file_inh[2];
  int bset_drop;     // dropped from the bounding set first, or -1
  unsigned inh;      // the caller's inheritable set (word 0)
  bool ambient;      // CAP_KILL raised into the caller's ambient set
  change after;      // done to the file after the attribute was set
  long exec;         // 0 or the exec's error
  unsigned euid, eff[2], perm[2];
};

constexpr unsigned FULL0 = 0xffffffff, FULL1 = 0x3f;
const fcap_case fcap_cases[] = {
    // Bit 38 lies past the last capability and is dropped.
    {"the file's permitted set, not effective", "/mnt/fc/perm", 0755, 20, REV2, {bit(CAP_KILL) | bit(CAP_NET_RAW), 0x41},
     {}, -1, 0, false, NONE, 0, 1000, {0, 0}, {bit(CAP_KILL) | bit(CAP_NET_RAW), 1}},
    {"the effective flag makes them effective", "/mnt/fc/eff", 0755, 20, REV2 | EFFECTIVE, {bit(CAP_KILL), 0}, {}, -1,
     0, false, NONE, 0, 1000, {bit(CAP_KILL), 0}, {bit(CAP_KILL), 0}},
    {"a 12-byte revision 1 record", "/mnt/fc/rev1", 0755, 12, REV1 | EFFECTIVE, {bit(CAP_CHOWN), 0}, {}, -1, 0, false,
     NONE, 0, 1000, {bit(CAP_CHOWN), 0}, {bit(CAP_CHOWN), 0}},
    {"the bounding set limits the file's permitted set", "/mnt/fc/bset", 0755, 20, REV2,
     {bit(CAP_KILL) | bit(CAP_CHOWN), 0}, {}, CAP_KILL, 0, false, NONE, 0, 1000, {0, 0}, {bit(CAP_CHOWN), 0}},
    {"an effective program missing a bounded capability is refused", "/mnt/fc/bset-eff", 0755, 20, REV2 | EFFECTIVE,
     {bit(CAP_KILL) | bit(CAP_CHOWN), 0}, {}, CAP_KILL, 0, false, NONE, -EPERM, 0, {}, {}},
    {"the caller's inheritable set shared with the file's", "/mnt/fc/inh", 0755, 20, REV2, {bit(CAP_CHOWN), 0},
     {bit(CAP_KILL), 0}, -1, bit(CAP_KILL) | bit(CAP_SETGID), false, NONE, 0, 1000, {0, 0},
     {bit(CAP_CHOWN) | bit(CAP_KILL), 0}},
    {"a 16-byte attribute fails the exec", "/mnt/fc/short", 0755, 16, REV2 | EFFECTIVE, {bit(CAP_KILL), 0}, {}, -1, 0,
     false, NONE, -EINVAL, 0, {}, {}},
    {"a no-set-uid mount ignores file capabilities", "/mnt/nosuid/eff", 0755, 20, REV2 | EFFECTIVE,
     {bit(CAP_KILL), 0}, {}, -1, 0, false, NONE, 0, 1000, {0, 0}, {0, 0}},
    {"set-uid root with file capabilities gets only the file's", "/mnt/fc/suid-caps", 04755, 20, REV2,
     {bit(CAP_KILL), 0}, {}, -1, 0, false, NONE, 0, 0, {0, 0}, {bit(CAP_KILL), 0}},
    {"so does an effective one, and the warning is not repeated", "/mnt/fc/suid-caps-eff", 04755, 20,
     REV2 | EFFECTIVE, {bit(CAP_KILL), 0}, {}, -1, 0, false, NONE, 0, 0, {bit(CAP_KILL), 0}, {bit(CAP_KILL), 0}},
    {"set-uid root without them gets the bounding set", "/mnt/fc/suid", 04755, 0, 0, {}, {}, -1, 0, false, NONE, 0, 0,
     {FULL0, FULL1}, {FULL0, FULL1}},
    {"ambient capabilities survive a plain exec", "/mnt/fc/plain", 0755, 0, 0, {}, {}, -1, bit(CAP_KILL), true, NONE, 0,
     1000, {bit(CAP_KILL), 0}, {bit(CAP_KILL), 0}},
    {"file capabilities clear the ambient set", "/mnt/fc/amb-caps", 0755, 20, REV2, {bit(CAP_CHOWN), 0}, {}, -1,
     bit(CAP_KILL), true, NONE, 0, 1000, {0, 0}, {bit(CAP_CHOWN), 0}},
    {"a written-to program loses its file capabilities", "/mnt/fc/written", 0755, 20, REV2 | EFFECTIVE,
     {bit(CAP_KILL), 0}, {}, -1, 0, false, WRITE, 0, 1000, {0, 0}, {0, 0}},
    {"a truncated program loses them too", "/mnt/fc/truncated", 0755, 20, REV2 | EFFECTIVE, {bit(CAP_KILL), 0}, {},
     -1, 0, false, TRUNCATE, 0, 1000, {0, 0}, {0, 0}},
};

// With file capabilities switched off at boot the same attributes count
// for nothing: not even a malformed one stops the exec, and set-uid root
// gets root's capabilities again.
const fcap_case no_fcap_cases[] = {
    {"file capabilities switched off are ignored", "/mnt/fc/eff", 0755, 20, REV2 | EFFECTIVE, {bit(CAP_KILL), 0}, {},
     -1, 0, false, NONE, 0, 1000, {0, 0}, {0, 0}},
    {"so is a 16-byte attribute", "/mnt/fc/short", 0755, 16, REV2 | EFFECTIVE, {bit(CAP_KILL), 0}, {}, -1, 0, false,
     NONE, 0, 1000, {0, 0}, {0, 0}},
    {"set-uid root with them gets the bounding set", "/mnt/fc/suid-caps", 04755, 20, REV2, {bit(CAP_KILL), 0}, {},
     -1, 0, false, NONE, 0, 0, {FULL0, FULL1}, {FULL0, FULL1}},
};

// What /bin/caps_report writes on descriptor 3; a child whose set-up or
// exec failed writes the error as the status instead.
struct report {
  long status;
  unsigned uid, euid;
  unsigned effective[2], permitted[2], inheritable[2];
};

void put_le32(unsigned char *p, unsigned v) {
  for (int i = 0; i < 4; i++) p[i] = (unsigned char)(v >> (8 * i));
}

long copy_file(const char *from, const char *to, unsigned mode) {
  long in = sys_open(from, O_RDONLY);
  if (in < 0) return in;
  long out = sys_open(to, O_WRONLY | O_CREAT | O_TRUNC, 0700);
  if (out < 0) {
    sys_close((int)in);
    return out;
  }
  char buf[1024];
  long n;
  while ((n = sys_read((int)in, buf, sizeof buf)) > 0) {
    if (sys_write((int)out, buf, (size_t)n) != n) {
      n = -1;
      break;
    }
  }
  sys_close((int)in);
  sys_close((int)out);
  if (n < 0) return n;
  return vu_syscall(NR_chmod, (long)to, (long)mode);
}

// Makes the case's program: a copy, its attribute, and the change after.
long make_program(const fcap_case &c) {
  long r = copy_file("/bin/caps_report", c.path, c.mode);
  if (r || !c.size) return r;
  unsigned char rec[20] = {};
  put_le32(rec, c.magic);
  for (int i = 0; i < 2; i++) {
    put_le32(rec + 4 + 8 * i, c.file_perm[i]);
    put_le32(rec + 8 + 8 * i, c.file_inh[i]);
  }
  r = setxattr(c.path, "security.capability", rec, c.size);
  if (r) return r;
  if (c.after == WRITE) {
    long fd = sys_open(c.path, O_WRONLY | O_APPEND);
    if (fd < 0) return fd;
    r = sys_write((int)fd, "", 1);
    sys_close((int)fd);
    if (r != 1) return r < 0 ? r : -1;
  } else if (c.after == TRUNCATE) {
    long fd = sys_open(c.path, O_WRONLY);
    if (fd < 0) return fd;
    long size = vu_syscall(NR_lseek, fd, 0, 2);
    r = size < 0 ? size : vu_syscall(NR_ftruncate, fd, size);
    sys_close((int)fd);
    if (r) return r;
  }
  if (c.after != NONE) {
    unsigned char back[20];
    r = vu_syscall(NR_getxattr, (long)c.path, (long)"security.capability", (long)back, sizeof back);
    if (r != -ENODATA) return -1000;  // the attribute outlived the change
  }
  return 0;
}

[[noreturn]] void report_failure(int fd, long err) {
  report r = {};
  r.status = err;
  sys_write(fd, &r, sizeof r);
  vu_syscall(NR_exit, 0);
  __builtin_unreachable();
}

// The child's side: becomes uid 1000 with the case's capabilities and
// executes the program; only a failure comes back here.
[[noreturn]] void exec_as_user(const fcap_case &c, int fd) {
  if (c.bset_drop >= 0 && vu_syscall(NR_prctl, PR_CAPBSET_DROP, c.bset_drop)) report_failure(fd, -2001);
  if (vu_syscall(NR_prctl, PR_SET_KEEPCAPS, 1)) report_failure(fd, -2002);
  if (vu_syscall(NR_setresuid, 1000, 1000, 1000)) report_failure(fd, -2003);
  unsigned header[2] = {0x20080522, 0};
  unsigned data[6] = {0, c.inh, c.inh, 0, 0, 0};
  if (vu_syscall(NR_capset, (long)header, (long)data)) report_failure(fd, -2004);
  if (c.ambient && vu_syscall(NR_prctl, PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_KILL, 0, 0))
    report_failure(fd, -2005);
  char *argv[] = {(char *)c.path, nullptr};
  char *envp[] = {nullptr};
  report_failure(fd, sys_execve(c.path, argv, envp));
}

// Runs the case's program as uid 1000 and collects its report.
long run_program(const fcap_case &c, report *r) {
  int fds[2];
  if (vu_syscall(NR_pipe2, (long)fds, 0)) return -3001;
  long pid = vu_syscall(NR_fork);
  if (pid == 0) {
    sys_close(fds[0]);
    if (fds[1] != 3) {
      vu_syscall(NR_dup2, fds[1], 3);
      sys_close(fds[1]);
    }
    exec_as_user(c, 3);
  }
  sys_close(fds[1]);
  long n = sys_read(fds[0], r, sizeof *r);
  sys_close(fds[0]);
  int st = -1;
  vu_syscall(NR_wait4, pid, (long)&st, 0, 0);
  if (n != (long)sizeof *r || st != 0) return -3002;
  return 0;
}

template <size_t N>
void file_caps_at_exec(const fcap_case (&cases)[N]) {
  vu_syscall(NR_mkdir, (long)"/mnt", 0755);
  vu_syscall(NR_mkdir, (long)"/mnt/fc", 0755);
  vu_syscall(NR_mkdir, (long)"/mnt/nosuid", 0755);
  TAP_EQ(mount("tmpfs", "/mnt/fc", "tmpfs"), 0, "mount a tmpfs");
  TAP_EQ(mount("tmpfs", "/mnt/nosuid", "tmpfs", MS_NOSUID), 0, "mount a no-set-uid tmpfs");
  for (const fcap_case &c : cases) {
    long made = make_program(c);
    report r = {};
    long ran = made ? made : run_program(c, &r);
    bool ok = !ran && r.status == c.exec;
    if (ok && !c.exec)
      ok = r.euid == c.euid && r.uid == 1000 && r.effective[0] == c.eff[0] && r.effective[1] == c.eff[1] &&
           r.permitted[0] == c.perm[0] && r.permitted[1] == c.perm[1];
    tap_ok(ok, "%s", c.what);
    if (!ok)
      tap_diag("  %s: set-up %ld, status %ld (want %ld), uid %u euid %u, effective %#x %#x, permitted %#x %#x",
               c.path, ran, r.status, c.exec, r.uid, r.euid, r.effective[0], r.effective[1], r.permitted[0],
               r.permitted[1]);
  }
}

}  // namespace

// "no-file-caps" as the first argument: the kernel was booted with file
// capabilities switched off.
int main(int argc, char **argv, char **) {
  vu_syscall(NR_mkdir, (long)"/proc", 0555);
  vu_syscall(NR_mkdir, (long)"/sys", 0555);
  TAP_EQ(mount("proc", "/proc", "proc"), 0, "mount proc");
  TAP_EQ(mount("sysfs", "/sys", "sysfs"), 0, "mount sysfs");
  // Root passes the capability rule; sysfs then refuses the name itself.
  TAP_EQ(setxattr(SYSFS_FILE, "security.capability", file_caps, 20), -EOPNOTSUPP,
         "root passes the file-capability rule");
  TAP_EQ(map_at(0), 0, "root maps the page at 0");
  vu_syscall(NR_munmap, 0, 4096);
  in_child(root_without_caps, "root without the capabilities");
  in_child(ordinary_user, "an ordinary user");
  kernel_addresses();
  if (argc > 1 && !strcmp(argv[1], "no-file-caps"))
    file_caps_at_exec(no_fcap_cases);
  else
    file_caps_at_exec(fcap_cases);
  return tap_finish();
}
