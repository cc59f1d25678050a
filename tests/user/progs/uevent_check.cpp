// /init of the device-event archive: an unprivileged process bound to the
// event protocol (15, group 1) receives the events that writing "add" to a
// device's uevent file replays, in their wire format, with growing
// sequence numbers, and still receives them once the helper path is empty.
// Named as the helper, /init is started with the event's subsystem and keys:
// it writes what it was given for the "change" event it is asked to replay
// to a file the test then reads.
#include <vu/child.h>
#include <vu/errno.h>
#include <vu/file.h>
#include <vu/fsops.h>
#include <vu/socket.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>
#include <vu/time.h>

namespace {

const char *const UEVENT = "/sys/devices/virtual/mem/null/uevent";
const char *const DEVPATH = "/devices/virtual/mem/null";
int sync_pipe[2];

// The keys of an event after its "action@path" header, NUL-separated.
struct event {
  char text[2048];
  int len;
  const char *key(int i) const {
    int at = 0, k = -1;
    while (at < len) {
      if (k == i) return text + at;
      at += (int)strlen(text + at) + 1;
      k++;
    }
    return "";
  }
  unsigned long seqnum() const {
    for (int i = 0; *key(i); i++)
      if (!memcmp(key(i), "SEQNUM=", 7)) return strtoul_simple(key(i) + 7);
    return 0;
  }
  static unsigned long strtoul_simple(const char *p) {
    unsigned long v = 0;
    while (*p >= '0' && *p <= '9') v = v * 10 + (unsigned long)(*p++ - '0');
    return v;
  }
};

bool last_key_is_seqnum(const event &e) {
  const char *last = "";
  for (int i = 0; *e.key(i); i++) last = e.key(i);
  return !memcmp(last, "SEQNUM=", 7);
}

int listener() {
  tap_checks_as_comments();
  TAP_EQ(vu_syscall(NR_setuid, 1000), 0, "become an unprivileged user");
  int fd = (int)sys_socket(AF_NETLINK, SOCK_DGRAM, NETLINK_KOBJECT_UEVENT);
  tap_ok(fd >= 0, "an event socket");
  sockaddr_nl a = {AF_NETLINK, 0, 0, 1};
  TAP_EQ(sys_bind(fd, &a, sizeof a), 0, "group 1 needs no privilege");
  vu_timespec32 tv = {5, 0};
  sys_setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, 8);
  sys_write(sync_pipe[1], "r", 1);
  static event e1, e2;
  e1.len = (int)sys_recv(fd, e1.text, sizeof e1.text, 0);
  tap_ok(e1.len > 0, "the replayed event arrives (%d bytes)", e1.len);
  char head[80];
  snprintf(head, sizeof head, "add@%s", DEVPATH);
  TAP_STREQ(e1.text, head, "it starts with add@<path> and a NUL");
  TAP_STREQ(e1.key(0), "ACTION=add", "then the action");
  char dp[80];
  snprintf(dp, sizeof dp, "DEVPATH=%s", DEVPATH);
  TAP_STREQ(e1.key(1), dp, "the path");
  TAP_STREQ(e1.key(2), "SUBSYSTEM=mem", "the subsystem");
  tap_ok(last_key_is_seqnum(e1), "and the sequence number last");
  e2.len = (int)sys_recv(fd, e2.text, sizeof e2.text, 0);
  tap_ok(e2.len > 0, "with an empty helper path the next event still arrives");
  tap_ok(e2.seqnum() > e1.seqnum(), "with a larger sequence number (%lu > %lu)", e2.seqnum(), e1.seqnum());
  return tap_failures() ? 1 : 0;
}

void events() {
  vu_syscall(NR_pipe2, (long)sync_pipe, 0);
  long pid = vu_syscall(NR_fork);
  if (pid == 0) vu_syscall(NR_exit, listener());
  char c;
  sys_read(sync_pipe[0], &c, 1);
  int fd = (int)sys_open(UEVENT, O_WRONLY);
  tap_ok(fd >= 0, "open %s", UEVENT);
  TAP_EQ(sys_write(fd, "add", 3), 3, "write add to the uevent file");
  int h = (int)sys_open("/sys/kernel/uevent_helper", O_WRONLY);
  TAP_EQ(sys_write(h, "\n", 1), 1, "empty the helper path");
  sys_close(h);
  TAP_EQ(sys_write(fd, "add", 3), 3, "write add again");
  sys_close(fd);
  TAP_EQ(wait_exit_code(pid), 0, "the listener's checks passed");
}

const char *const HELPER_OUT = "/helper.out";

// As the helper: one line for each argument, then one for each key, in a
// file made whole by the rename.
int report_as_helper(char **argv, char **envp) {
  static char text[4096];
  size_t n = 0;
  for (int pass = 0; pass < 2; pass++)
    for (char **v = pass ? envp : argv; *v; v++) {
      size_t len = strlen(*v);
      if (n + len + 1 >= sizeof text) return 1;
      memcpy(text + n, *v, len);
      n += len;
      text[n++] = '\n';
    }
  long fd = sys_open("/helper.tmp", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return 2;
  sys_write((int)fd, text, n);
  sys_close((int)fd);
  return sys_rename("/helper.tmp", HELPER_OUT) ? 3 : 0;
}

// The helper gets the path and the subsystem as its arguments and exactly
// the event's keys with HOME and PATH after them.
void helper_arguments_and_keys() {
  TAP_EQ(write_text("/sys/kernel/uevent_helper", "/init\n"), 6, "the helper is /init");
  // The kernel's copy of a write of an unknown action leaves its bytes in
  // the memory the event's keys come from next: nothing in the helper's
  // tables may rest on that memory having been clear.
  static char junk[3000];
  memset(junk, 0xff, sizeof junk);
  long fd = sys_open(UEVENT, O_WRONLY);
  TAP_EQ(sys_write((int)fd, junk, sizeof junk), (long)sizeof junk, "an unknown action is taken, and makes no event");
  sys_close((int)fd);
  TAP_EQ(write_text(UEVENT, "change"), 6, "write change to the uevent file");
  // The request names the helper path's buffer: it stays until the helper ran.
  for (int i = 0; i < 500 && !exists(HELPER_OUT); i++) sleep_ms(10);
  TAP_EQ(write_text("/sys/kernel/uevent_helper", "/sbin/hotplug\n"), 14, "the helper path back");
  static char got[4096];
  tap_ok(read_file(HELPER_OUT, got, sizeof got) > 0, "the helper ran");
  char want[256];
  snprintf(want, sizeof want, "/init\nmem\nACTION=change\nDEVPATH=%s\nSUBSYSTEM=mem\n", DEVPATH);
  bool head = !memcmp(got, want, strlen(want));
  tap_ok(head, head ? "its arguments and first keys" : "its arguments and first keys, in:\n%s", got);
  const char *seq = strstr(got, "\nSEQNUM=");
  tap_ok(seq != nullptr, "the sequence number");
  const char *rest = seq ? strchr(seq + 1, '\n') : nullptr;
  TAP_STREQ(rest ? rest + 1 : "", "HOME=/\nPATH=/sbin:/bin:/usr/sbin:/usr/bin\n", "then HOME and PATH, and nothing after");
}

const tap_case cases[] = {{"the helper's arguments and keys", helper_arguments_and_keys}, {"device events", events}};

}  // namespace

int main(int argc, char **argv, char **envp) {
  // Only the event the test makes is reported: a helper request still
  // queued from before would run the same path.
  if (argc > 1)
    return argc == 2 && envp[0] && !strcmp(envp[0], "ACTION=change") ? report_as_helper(argv, envp) : 0;
  hold_std_descriptors("/", O_RDONLY);
  sys_mkdir("/sys", 0555);
  sys_mount("sysfs", "/sys", "sysfs", 0, nullptr);
  return tap_run_cases(cases);
}
