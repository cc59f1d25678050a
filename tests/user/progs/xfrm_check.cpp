// The IPsec database checks as /init: per-socket policies through IPv4
// option 16 (before and after the test key manager is loaded), and the
// board client /sbin/xfrm_ctl run for policies, indexes, marks, flushes,
// growth, lifetimes, SPI allocation, acquire expiry and the settings.
#include <vu/child.h>
#include <vu/file.h>
#include <vu/fs.h>
#include <vu/fsops.h>
#include <vu/mount.h>
#include <vu/socket.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>
#include <vu/time.h>

#include "../../modules/include/xfrm_km_msg.h"

namespace {

// The socket type 1 is a datagram socket on this platform, which numbers it differently from the
// more common 2.
constexpr int AF_INET_ = 2, SOCK_DGRAM_ = 1, IP_IPSEC_POLICY_ = 16, CAP_NET_ADMIN_ = 12;

// Holds the output of the latest client run, zero-terminated. ctl() overwrites it from the start,
// and the two monitor readers below fill it too, so a case must look at it before it runs the
// client again.
char out[8192];

// Starts the client with its standard output on a pipe and returns its pid without waiting, with
// the read end in *rfd. The caller reads that end, closes it and reaps the child. ctl() does this
// at once, while the monitor cases run other commands in between.
long spawn(const char *line, int *rfd) {
  int fds[2];
  if (vu_syscall(NR_pipe2, (long)fds, 0)) return -1;
  long pid = vu_syscall(NR_fork);
  if (pid == 0) {
    // Splitting happens in the child on its own copy, because LINE is a constant string. Exit code
    // 99 marks a line that does not fit and 98 a failed exec, both distinct from the client's own
    // 0 and 1.
    static char buf[512];
    static char *argv[40];
    size_t n = strlen(line);
    if (n >= sizeof buf) vu_syscall(NR_exit, 99);
    memcpy(buf, line, n + 1);
    int argc = 0;
    argv[argc++] = (char *)"xfrm_ctl";
    // Spaces become terminators and each word start goes into argv, so "policy count" gives
    // {"xfrm_ctl", "policy", "count"}. The bound of 39 leaves the last of the 40 slots for the
    // null pointer. There is no quoting.
    for (char *p = buf; *p && argc < 39;) {
      while (*p == ' ') *p++ = 0;
      if (!*p) break;
      argv[argc++] = p;
      while (*p && *p != ' ') p++;
    }
    argv[argc] = nullptr;
    vu_syscall(NR_dup2, fds[1], 1);
    sys_close(fds[0]);
    char *envp[] = {nullptr};
    sys_execve("/sbin/xfrm_ctl", argv, envp);
    vu_syscall(NR_exit, 98);
  }
  // The parent must drop its copy of the write end, or its reads would never see the end of file
  // when the client exits.
  sys_close(fds[1]);
  *rfd = fds[0];
  return pid;
}

// Runs "xfrm_ctl LINE"; its output in out, its exit code returned.
long ctl(const char *line) {
  int rfd;
  long pid = spawn(line, &rfd);
  if (pid < 0) return -1;
  size_t len = 0;
  // Draining the pipe comes before the wait: a client blocked on a full pipe would never exit. One
  // byte stays free for the terminator, and when the buffer is full the zero-length read returns 0
  // and ends the loop.
  for (;;) {
    long n = sys_read(rfd, out + len, sizeof out - 1 - len);
    if (n <= 0) break;
    len += (size_t)n;
  }
  out[len] = 0;
  sys_close(rfd);
  return wait_exit_code(pid);
}

// Compares whole lines, so a wanted "sad count 3" is not found in "sad count 30". A last line
// without a newline counts as well.
bool has_line(const char *text, const char *line) {
  size_t n = strlen(line);
  for (const char *p = text; *p;) {
    const char *e = strchr(p, '\n');
    size_t l = e ? (size_t)(e - p) : strlen(p);
    if (l == n && memcmp(p, line, n) == 0) return true;
    if (!e) break;
    p = e + 1;
  }
  return false;
}

bool contains(const char *text, const char *part) {
  size_t n = strlen(part);
  for (const char *p = text; *p; p++)
    if (memcmp(p, part, n) == 0) return true;
  return false;
}

// Passes on the printed line alone; the exit code only goes into the diagnostic. Kernel errors are
// checked this way because the client exits with 1 for all of them and puts the number in its
// output.
void expect(const char *line, const char *want, const char *what) {
  long rc = ctl(line);
  if (!tap_ok(has_line(out, want), "%s", what)) tap_diag("  xfrm_ctl %s gave %ld: %s", line, rc, out);
}

int set_policy(int fd, const void *data, int len) {
  return (int)sys_setsockopt(fd, 0, IP_IPSEC_POLICY_, data, len);
}

// Everything but the family and the direction stays zero: prefix lengths 0, no ports, action 0
// (allow) and no templates.
xkm::policy socket_policy(unsigned char dir) {
  xkm::policy p = {};
  p.sel.family = 2;
  p.dir = dir;
  return p;
}

// Runs in a child so that the test itself keeps its capabilities. The return values 10, 11 and 12
// tell which step failed; 0 means that the option was refused with -1 as wanted.
int unprivileged_option() {
  unsigned header[2] = {0x20080522, 0};
  unsigned data[6];
  if (vu_syscall(NR_capget, (long)header, (long)data)) return 10;
  // The six words are the effective, permitted and inheritable sets, first for capabilities 0 to
  // 31. Clearing bit 12 (0x1000) of word 0 takes the capability out of the effective set only.
  data[0] &= ~(1u << CAP_NET_ADMIN_);
  if (vu_syscall(NR_capset, (long)header, (long)data)) return 11;
  int fd = (int)sys_socket(AF_INET_, SOCK_DGRAM_, 0);
  xkm::policy p = socket_policy(1);
  return set_policy(fd, &p, sizeof p) == -1 ? 0 : 12;
}

void socket_option_without_manager() {
  int fd = (int)sys_socket(AF_INET_, SOCK_DGRAM_, 0);
  xkm::policy p = socket_policy(1);
  TAP_EQ(run_in_child(unprivileged_option), 0, "option 16 without CAP_NET_ADMIN gives -1");
  TAP_EQ(set_policy(fd, &p, 0), -97, "length 0 gives -97");
  TAP_EQ(set_policy(fd, &p, 4097), -97, "length 4097 gives -97");
  TAP_EQ(set_policy(fd, (const void *)16, sizeof p), -14, "a bad pointer gives -14");
  // Needs the key manager still unloaded, so this case has to run before the first client command.
  TAP_EQ(set_policy(fd, &p, sizeof p), -22, "no key manager: -22");
  sys_close(fd);
}

void settings() {
  static const char *const names[] = {"core/xfrm_aevent_etime", "core/xfrm_aevent_rseqth", "core/xfrm_larval_drop",
                                      "core/xfrm_acq_expires", "ipv4/xfrm4_gc_thresh"};
  // Paired by position with the names. The newline is part of what the proc file returns, so it
  // belongs to the comparison.
  static const char *const values[] = {"10\n", "2\n", "1\n", "30\n", "2147483647\n"};
  for (int i = 0; i < 5; i++) {
    char path[80], buf[16] = {};
    snprintf(path, sizeof path, "/proc/sys/net/%s", names[i]);
    vu_stat64 st = {};
    long r = sys_stat64(path, &st);
    // Cuts the directory for the report: "core/xfrm_acq_expires" becomes "xfrm_acq_expires". Each
    // name must therefore contain a slash.
    const char *name = strchr(names[i], '/') + 1;
    tap_ok(r == 0 && (st.st_mode & 0777) == 0644, "%s has mode 0644", name);
    long fd = sys_open(path, O_RDONLY);
    if (fd >= 0) {
      sys_read((int)fd, buf, sizeof buf - 1);
      sys_close((int)fd);
    }
    TAP_STREQ(buf, values[i], "%s defaults to %s", name, values[i]);
  }
}

void policies() {
  // hmask is the number of buckets minus one, so 7 means 8 buckets.
  expect("policy count", "spd in 0 out 0 fwd 0 sin 0 sout 0 sfwd 0 hmask 7 max 1048576",
         "the key manager loads on demand; an empty database");
  TAP_EQ(ctl("policy add src 10.0.0.1 dst 10.1.0.1 dir out"), 0, "an outbound policy");
  TAP_EQ(ctl("policy add src 10.0.0.2 dst 10.1.0.1 dir in"), 0, "an inbound one");
  TAP_EQ(ctl("policy add src 10.0.0.3 dst 10.1.0.1 dir fwd priority 5"), 0, "a forward one");
  // The expected indexes advance by 8 and carry the direction in their low three bits: 0 + 1 for
  // out, 8 + 0 for in, 16 + 2 for fwd.
  expect("policy get src 10.0.0.1 dst 10.1.0.1 dir out",
         "policy dir 1 index 1 priority 0 action allow src 10.0.0.1/32 dst 10.1.0.1/32 tmpls 0",
         "the first generated index of direction 1 is 1");
  expect("policy get src 10.0.0.2 dst 10.1.0.1 dir in",
         "policy dir 0 index 8 priority 0 action allow src 10.0.0.2/32 dst 10.1.0.1/32 tmpls 0", "then 8");
  expect("policy get index 18 dir 2",
         "policy dir 2 index 18 priority 5 action allow src 10.0.0.3/32 dst 10.1.0.1/32 tmpls 0",
         "then 16 + 2");
  expect("policy add src 10.0.0.1 dst 10.1.0.1 dir out", "xfrm_ctl: error -17", "an exclusive add gives -17");
  TAP_EQ(
      ctl("policy update src 10.0.0.1 dst 10.1.0.1 dir out action block tmpl src 10.0.0.1 dst 10.1.0.1 proto "
          "esp mode transport"),
      0, "an update replaces");
  expect("policy get index 1 dir out",
         "policy dir 1 index 1 priority 0 action block src 10.0.0.1/32 dst 10.1.0.1/32 tmpls 1",
         "the update keeps the index");
  // 9 & 7 is 1, the out direction, so this index cannot belong to a policy of direction in.
  expect("policy get index 9 dir in", "xfrm_ctl: error -2", "index 9 in direction 0 gives -2");
  // Both policies have the same selector and direction. Only the mark keeps the second add from
  // being refused with -17 as a duplicate.
  TAP_EQ(ctl("policy add src 10.2.0.0/24 dst 10.3.0.0/24 dir out mark 0x1/0xff"), 0, "mark 1");
  TAP_EQ(ctl("policy add src 10.2.0.0/24 dst 10.3.0.0/24 dir out mark 0x2/0xff"), 0, "mark 2 beside it");
  // Out holds index 1 and the two marked policies; in and fwd hold one each.
  expect("policy count", "spd in 1 out 3 fwd 1 sin 0 sout 0 sfwd 0 hmask 7 max 1048576", "five policies");
  TAP_EQ(ctl("policy delete index 8 dir in"), 0, "delete by index");
  expect("policy delete index 8 dir in", "xfrm_ctl: error -2", "a second delete gives -2");
  TAP_EQ(ctl("policy flush"), 0, "flush");
  expect("policy flush", "xfrm_ctl: error -3", "an empty flush gives -3");
  for (int i = 1; i <= 8; i++) {
    char line[96];
    snprintf(line, sizeof line, "policy add src 10.4.0.%d dst 10.5.0.1 dir out", i);
    TAP_EQ(ctl(line), 0, "outbound policy %d", i);
  }
  sleep_ms(100);
  expect("policy count", "spd in 0 out 8 fwd 0 sin 0 sout 0 sfwd 0 hmask 15 max 1048576",
         "eight outbound policies grow the tables to 16 buckets");
  TAP_EQ(ctl("policy flush"), 0, "flush again");
}

void socket_option_with_manager() {
  int fd = (int)sys_socket(AF_INET_, SOCK_DGRAM_, 0);
  xkm::policy p = socket_policy(1);
  TAP_EQ(set_policy(fd, &p, sizeof p), 0, "a per-socket policy");
  // The tables keep their 16 buckets after a flush, so hmask 15 relies on the policies case having
  // grown them earlier.
  expect("policy count", "spd in 0 out 0 fwd 0 sin 0 sout 1 sfwd 0 hmask 15 max 1048576", "sout 1");
  TAP_EQ(set_policy(fd, &p, sizeof p), 0, "a second one replaces it");
  expect("policy count", "spd in 0 out 0 fwd 0 sin 0 sout 1 sfwd 0 hmask 15 max 1048576", "still sout 1");
  TAP_EQ(ctl("policy add src 10.6.0.1 dst 10.6.0.2 dir out"), 0, "a main policy beside it");
  TAP_EQ(ctl("policy flush"), 0, "flush");
  expect("policy count", "spd in 0 out 0 fwd 0 sin 0 sout 1 sfwd 0 hmask 15 max 1048576",
         "flush keeps the per-socket policy");
  sys_close(fd);
  // The deletion may finish after close returns, so the count is read a little later.
  sleep_ms(50);
  expect("policy count", "spd in 0 out 0 fwd 0 sin 0 sout 0 sfwd 0 hmask 15 max 1048576",
         "closing the socket deletes it");
}

void lifetimes() {
  int rfd;
  // Six seconds cover the 0.3 s pause and the hard limit at 4 s. The pause lets the monitor
  // subscribe before the policy exists.
  long pid = spawn("monitor 6", &rfd);
  sleep_ms(300);
  TAP_EQ(ctl("policy add src 10.7.0.1 dst 10.7.0.2 dir out limit time-soft 2 limit time-hard 4"), 0,
         "a policy with soft 2 s and hard 4 s");
  // Reading starts only now because ctl() above used the same buffer; the pipe has kept the
  // monitor's lines meanwhile.
  size_t len = 0;
  for (;;) {
    long n = sys_read(rfd, out + len, sizeof out - 1 - len);
    if (n <= 0) break;
    len += (size_t)n;
  }
  out[len] = 0;
  sys_close(rfd);
  wait_exit_code(pid);
  // The patterns leave out the index, which the kernel generated. Comparing the two positions in
  // the output proves that the soft expiry was printed first.
  const char *soft = strstr(out, " dir 1 hard 0\n"), *hard = strstr(out, " dir 1 hard 1\n");
  tap_ok(soft && contains(out, "polexpire index "), "a soft policy expiry about 2 s after the add");
  if (!tap_ok(hard && soft && soft < hard, "then a hard one about 4 s after it"))
    tap_diag("monitor: %s", out);
  expect("policy get src 10.7.0.1 dst 10.7.0.2 dir out", "xfrm_ctl: error -2", "and the policy is gone");
}

void states() {
  expect("state count", "sad count 0 hmask 7 max 1048576", "an empty state database");
  expect("state add src 10.8.0.1 dst 10.8.0.2 proto esp spi 0x100", "xfrm_ctl: error -120",
         "no ESP type in this image: -120");
  expect("state count", "sad count 0 hmask 7 max 1048576", "and nothing kept");
  // A range of one value makes the allocated SPI predictable, so the whole line can be compared.
  expect("state allocspi src 10.8.0.1 dst 10.8.0.2 proto esp reqid 1 min 0x100 max 0x100",
         "state src 10.8.0.1 dst 10.8.0.2 proto 50 spi 0x00000100 reqid 1 mode transport state 1 "
         "replay-window 0 "
         "oseq 0 iseq 0 replay 0 out-of-window 0 integrity 0 bytes 0 packets 0",
         "an acquire state with the one SPI of its range");
  expect("state allocspi src 10.8.0.1 dst 10.8.0.2 proto esp reqid 2 min 0x100 max 0x100",
         "xfrm_ctl: error -2", "the SPI is taken for that destination: -2");
  expect("state allocspi src 10.8.0.1 dst 10.8.0.2 proto comp reqid 3 min 1 max 0x10000",
         "xfrm_ctl: error -22", "comp above 0xffff gives -22");
  expect("state allocspi src 10.8.0.1 dst 10.8.0.2 proto esp reqid 3 min 9 max 8", "xfrm_ctl: error -22",
         "min above max gives -22");
  // The SPI chosen from the full range is not known beforehand, so only the text around it is
  // checked, and that it is not zero.
  ctl("state allocspi src 10.8.0.1 dst 10.8.0.3 proto esp reqid 4 min 0 max 0xffffffff");
  tap_ok(contains(out, "state src 10.8.0.1 dst 10.8.0.3 proto 50 spi 0x") && !contains(out, "spi 0x00000000"),
         "the whole range gives a non-zero SPI");
  expect("state get src 10.8.0.1 dst 10.8.0.2 proto esp spi 0x100",
         "state src 10.8.0.1 dst 10.8.0.2 proto 50 spi 0x00000100 reqid 1 mode transport state 1 "
         "replay-window 0 "
         "oseq 0 iseq 0 replay 0 out-of-window 0 integrity 0 bytes 0 packets 0",
         "get finds it");
  // The refused allocation keeps its acquire state (without SPI) until it expires.
  expect("state count", "sad count 3 hmask 7 max 1048576", "three acquire states");
  TAP_EQ(ctl("state delete src 10.8.0.1 dst 10.8.0.2 proto esp spi 0x100"), 0, "delete");
  expect("state delete src 10.8.0.1 dst 10.8.0.2 proto esp spi 0x100", "xfrm_ctl: error -3",
         "a second delete gives -3");
  TAP_EQ(ctl("state flush"), 0, "flush");
  expect("state flush proto any", "xfrm_ctl: error -3", "nothing left: -3");

  // Acquire states expire after the acquire expiry.
  long fd = sys_open("/proc/sys/net/core/xfrm_acq_expires", O_WRONLY);
  if (fd >= 0) {
    // Lowers the expiry from its default of 30 s for the rest of the run, so the settings case has
    // to read the defaults earlier.
    sys_write((int)fd, "2\n", 2);
    sys_close((int)fd);
  }
  int rfd;
  // The state is made after about 0.3 s and expires about 2 s later, well inside the four seconds
  // of listening.
  long pid = spawn("monitor 4", &rfd);
  sleep_ms(300);
  TAP_EQ(ctl("state allocspi src 10.9.0.1 dst 10.9.0.2 proto esp min 0x200 max 0x200"), 0,
         "an acquire state");
  size_t len = 0;
  for (;;) {
    long n = sys_read(rfd, out + len, sizeof out - 1 - len);
    if (n <= 0) break;
    len += (size_t)n;
  }
  out[len] = 0;
  sys_close(rfd);
  wait_exit_code(pid);
  if (!tap_ok(has_line(out, "expire spi 0x00000200 hard 1"), "expires about 2 s later")) tap_diag("%s", out);
  expect("state count", "sad count 0 hmask 7 max 1048576", "and leaves the list");
}

// The order matters. Defaults are read before states() changes one, option 16 is tried before
// policies() loads the key manager, and the later counts expect the tables that policies() has
// grown.
const tap_case cases[] = {
    {"settings", settings},          {"option 16 without a key manager", socket_option_without_manager},
    {"policies", policies},          {"option 16 with the key manager", socket_option_with_manager},
    {"policy lifetimes", lifetimes}, {"states", states},
};

}  // namespace

int main(int, char **, char **) {
  hold_std_descriptors("/", O_RDONLY);
  sys_mkdir("/proc", 0555);
  // The settings case and the expiry change in states() go through /proc/sys, so proc must be
  // mounted before the cases run.
  sys_mount("proc", "/proc", "proc", 0, nullptr);
  sys_mkdir("/sys", 0555);
  sys_mount("sysfs", "/sys", "sysfs", 0, nullptr);
  return tap_run_cases(cases);
}
