// /init of the collector archive: local sockets passed inside messages
// queued on other local sockets, by an unprivileged user. Each case is
// one payload (an unconnected, a connected or a listening socket of each
// type) and two carriers of one kind (the queue of a connected end, of a
// bound datagram socket, or of a pending connection on a listener), in
// one of four shapes: the payload in a live carrier and in a carrier that
// holds itself, a chain, a cycle, and a carrier holding both its ends.
// Each runs in a child of uid 1000 and ends by the child's exit, by closes
// in creation order or the reverse, by receiving every message first, or
// by a collection while the payload is still open. After each case the
// parent makes the collector run (a socket is kept in flight and another
// one is closed), whose consistency checks stop the kernel on any
// mismatch; then every socket of the case must be gone from
// /proc/net/unix and uid 1000 must have nothing in flight, which a send
// under a descriptor limit of 0 tells. Before them, the same checks after
// one message carrying 1 to 253 copies of a pair's end into its own queue.
#include <vu/child.h>
#include <vu/file.h>
#include <vu/fs.h>
#include <vu/fsops.h>
#include <vu/socket.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>

namespace {

constexpr int RLIMIT_NOFILE = 5, E_TOOMANYREFS = 144, USER = 1000;

char buf[16384];

[[noreturn]] void exit_now(int code) {
  vu_syscall(NR_exit, code);
  __builtin_unreachable();
}
long fork_call() { return vu_syscall(NR_fork); }
void become_user() {
  (void)vu_syscall(NR_setgid, USER);
  (void)vu_syscall(NR_setuid, USER);
}

int proc_lines() {
  long n = read_file("/proc/net/unix", buf, sizeof buf);
  if (n < 0) return (int)n;
  int lines = 0;
  for (long i = 0; i < n; i++) lines += buf[i] == '\n';
  return lines;
}

// One message of one byte carrying fds, to the socket's peer or to a name.
long send_fds(int fd, const int *fds, int n, const sockaddr_un *to = nullptr, int tolen = 0) {
  alignas(4) char ctl[16 + 4 * 253];
  unsigned len = cmsg_put_rights(ctl, sizeof ctl, fds, n);
  vu_iovec iov = {(void *)"F", 1};
  vu_msghdr m = {(void *)to, to ? tolen : 0, &iov, 1, ctl, len, 0};
  return sys_sendmsg(fd, &m, 0);
}

// --- the objects of a case ----------------------------------------------------

int opened[32];
int nopened;
int keep(int fd) {
  if (fd >= 0 && nopened < 32) opened[nopened++] = fd;
  return fd;
}
bool is_open(int fd) { return vu_syscall(NR_fcntl, fd, F_GETFD) >= 0; }

int named(int type, const char *name, sockaddr_un *a, int *len, bool listen) {
  int fd = (int)sys_socket(AF_UNIX, type, 0);
  *len = unix_addr(a, name, (int)strlen(name + 1) + 1);
  if (sys_bind(fd, a, *len) < 0 || (listen && sys_listen(fd, 8) < 0)) return -1;
  return fd;
}

enum carrier_kind { C_STREAM, C_SEQPACKET, C_DGRAM, C_DGRAM_BOUND, C_LISTEN_STREAM, C_LISTEN_SEQPACKET, C_KINDS };
const char *const carrier_names[] = {"stream pair",     "seqpacket pair",     "dgram pair",
                                     "bound dgram",     "stream listener",    "seqpacket listener"};

// A queue messages can be put on: the holder's own, or for a listener its
// pending connection's, filled through the sender.
struct carrier {
  carrier_kind kind;
  int holder, sender;
  sockaddr_un name;
  int namelen;
};

bool make_carrier(carrier *c, carrier_kind kind, const char *tag) {
  c->kind = kind;
  c->namelen = 0;
  static const int types[] = {SOCK_STREAM, SOCK_SEQPACKET, SOCK_DGRAM, SOCK_DGRAM, SOCK_STREAM, SOCK_SEQPACKET};
  int type = types[kind];
  if (kind <= C_DGRAM) {
    int sv[2];
    if (sys_socketpair(AF_UNIX, type, 0, sv) < 0) return false;
    c->holder = keep(sv[0]);
    c->sender = keep(sv[1]);
    return true;
  }
  c->holder = keep(named(type, tag, &c->name, &c->namelen, kind != C_DGRAM_BOUND));
  c->sender = keep((int)sys_socket(AF_UNIX, type, 0));
  if (c->holder < 0 || c->sender < 0) return false;
  if (kind == C_DGRAM_BOUND) return true;
  return sys_connect(c->sender, &c->name, c->namelen) == 0;
}

bool put(carrier *c, const int *fds, int n) {
  if (c->kind == C_DGRAM_BOUND) return send_fds(c->sender, fds, n, &c->name, c->namelen) == 1;
  return send_fds(c->sender, fds, n) == 1;
}

enum payload_kind { P_LONE_STREAM, P_LONE_SEQPACKET, P_LONE_DGRAM, P_END_STREAM, P_END_SEQPACKET, P_END_DGRAM,
                    P_LISTEN_STREAM, P_LISTEN_SEQPACKET, P_KINDS };
const char *const payload_names[] = {"unconnected stream", "unconnected seqpacket", "unconnected dgram",
                                     "connected stream",   "connected seqpacket",   "connected dgram",
                                     "stream listener",    "seqpacket listener"};

// The passed socket, and what was made with it (its peer, a client
// waiting on the listener).
struct payload {
  int fd, other;
};

bool make_payload(payload *p, payload_kind kind, const char *tag) {
  static const int types[] = {SOCK_STREAM, SOCK_SEQPACKET, SOCK_DGRAM};
  int type = types[kind % 3];
  p->other = -1;
  if (kind <= P_LONE_DGRAM) return (p->fd = keep((int)sys_socket(AF_UNIX, type, 0))) >= 0;
  if (kind <= P_END_DGRAM) {
    int sv[2];
    if (sys_socketpair(AF_UNIX, type, 0, sv) < 0) return false;
    p->fd = keep(sv[0]);
    p->other = keep(sv[1]);
    return true;
  }
  sockaddr_un a;
  int len;
  p->fd = keep(named(type, tag, &a, &len, true));
  p->other = keep((int)sys_socket(AF_UNIX, type, 0));
  return p->fd >= 0 && sys_connect(p->other, &a, len) == 0;
}

enum shape { S_LIVE_AND_SELF, S_CHAIN, S_CYCLE, S_BOTH_ENDS, S_SHAPES };
const char *const shape_names[] = {"in a live carrier and a self-held one", "in a chain", "in a cycle",
                                   "beside both ends of its carrier"};

enum ending { E_EXIT, E_CLOSE_FORWARD, E_CLOSE_REVERSE, E_RECEIVE, E_COLLECT_MID, E_ENDINGS };
const char *const ending_names[] = {"exit", "close in order", "close in reverse", "receive everything",
                                    "collection while open"};

void close_forward() {
  for (int i = 0; i < nopened; i++) sys_close(opened[i]);
}
void close_reverse() {
  for (int i = nopened; i-- > 0;) sys_close(opened[i]);
}
// A released local socket runs the collector while anything is in flight.
void run_collector() { sys_close((int)sys_socket(AF_UNIX, SOCK_DGRAM, 0)); }

// Takes every message off the queue (accepting the pending connection of
// a listener first) and closes what came with them.
void drain(carrier *c) {
  if (!is_open(c->holder)) return;
  int q = c->holder;
  bool accepted = c->kind == C_LISTEN_STREAM || c->kind == C_LISTEN_SEQPACKET;
  if (accepted && (q = (int)sys_accept4(c->holder, nullptr, nullptr, 0x80 /* nonblocking */)) < 0) return;
  for (;;) {
    alignas(4) char ctl[128];
    char b[8];
    vu_iovec iov = {b, sizeof b};
    vu_msghdr m = {nullptr, 0, &iov, 1, ctl, sizeof ctl, 0};
    if (sys_recvmsg(q, &m, MSG_DONTWAIT) <= 0) break;
    int fds[8];
    int n = cmsg_get_rights(&m, fds, 8);
    for (int i = 0; i < n; i++) sys_close(fds[i]);
  }
  if (accepted) sys_close(q);
}

// The case in the child: 0 when every step it took worked.
int run_case(int number, payload_kind pk, carrier_kind ck, shape sh, ending en) {
  become_user();
  char t1[24], t2[24], t3[24];
  snprintf(t1, sizeof t1, "%cgc-a-%d", 0, number);
  snprintf(t2, sizeof t2, "%cgc-b-%d", 0, number);
  snprintf(t3, sizeof t3, "%cgc-p-%d", 0, number);
  carrier c1, c2;
  payload p;
  if (!make_payload(&p, pk, t3)) return 2;
  if (!make_carrier(&c1, ck, t1) || !make_carrier(&c2, ck, t2)) return 3;
  bool ok = true;
  switch (sh) {
    case S_LIVE_AND_SELF: {
      ok = put(&c1, &p.fd, 1);
      int two[2] = {p.fd, c2.holder};
      ok = ok && put(&c2, two, 2);
      break;
    }
    case S_CHAIN:
      ok = put(&c1, &p.fd, 1) && put(&c2, &c1.holder, 1);
      break;
    case S_CYCLE:
      ok = put(&c1, &p.fd, 1) && put(&c2, &c1.holder, 1) && put(&c1, &c2.holder, 1);
      break;
    case S_BOTH_ENDS: {
      int three[3] = {c1.holder, c1.sender, p.fd};
      ok = put(&c1, three, 3) && put(&c2, &p.fd, 1);
      break;
    }
    default:
      return 4;
  }
  if (!ok) return 5;
  switch (en) {
    case E_EXIT:
      break;
    case E_CLOSE_FORWARD:
      close_forward();
      break;
    case E_CLOSE_REVERSE:
      close_reverse();
      break;
    case E_RECEIVE:
      drain(&c2);
      drain(&c1);
      close_forward();
      break;
    case E_COLLECT_MID:
      for (int i = 0; i < nopened; i++)
        if (opened[i] != p.fd && opened[i] != p.other) sys_close(opened[i]);
      run_collector();
      if (sys_close(p.fd) != 0) return 6;
      if (p.other >= 0) sys_close(p.other);
      break;
    default:
      return 7;
  }
  return 0;
}

// uid 1000's count of descriptors in flight is 0 exactly when, under a
// descriptor limit of 0, one send of a descriptor is taken and the next is
// refused.
int user_inflight_is_zero() {
  long pid = fork_call();
  if (!pid) {
    become_user();
    int sv[2];
    if (sys_socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) < 0) exit_now(2);
    struct {
      unsigned cur, max;
    } lim = {0, 1024};
    vu_syscall(NR_setrlimit, RLIMIT_NOFILE, (long)&lim);
    long first = send_fds(sv[0], &sv[0], 1);
    long second = send_fds(sv[0], &sv[0], 1);
    exit_now(first == 1 && second == -E_TOOMANYREFS ? 0 : first != 1 ? 3 : 4);
  }
  return (int)wait_exit_code(pid);
}

// A collection with something in flight: a pair whose one end sits in a
// message on the other, both held, so reachable and kept.
void checked_collection() {
  int sv[2];
  sys_socketpair(AF_UNIX, SOCK_DGRAM, 0, sv);
  send_fds(sv[1], &sv[1], 1);
  run_collector();
  sys_close(sv[0]);
  sys_close(sv[1]);
}

int base;
int case_number;

void check_case(payload_kind pk, carrier_kind ck, shape sh, ending en) {
  int number = ++case_number;
  long pid = fork_call();
  if (!pid) exit_now(run_case(number, pk, ck, sh, en));
  long code = wait_exit_code(pid);
  checked_collection();
  int lines = proc_lines();
  int user = user_inflight_is_zero();
  if (!tap_ok(code == 0 && lines == base && user == 0, "%s %s, %s carriers, ends by %s", payload_names[pk],
              shape_names[sh], carrier_names[ck], ending_names[en]))
    tap_diag("  case %d: child %ld, /proc/net/unix %d lines (want %d), in-flight probe %d", number, code, lines,
             base, user);
}

// The collector found a reachable socket queued in garbage (the payload in
// a pair's queue and in a queue holding itself), and freeing the garbage
// took that socket off its list while its other message still held it.
void first_finding() { check_case(P_LONE_STREAM, C_SEQPACKET, S_LIVE_AND_SELF, E_EXIT); }

// Many copies of one end in a single message on its own queue: each copy
// holds the file, and the collector that frees the pair after both closes
// walks every one of them. The payload is the receiving end itself, so
// the message sits in the queue it keeps alive.
constexpr int SCM_MAX = 253;

int copies_case(int type, int n, bool close_receiver_first) {
  become_user();
  int sv[2];
  if (sys_socketpair(AF_UNIX, type, 0, sv) < 0) return 2;
  int fds[SCM_MAX];
  for (int i = 0; i < n; i++) fds[i] = sv[1];
  if (send_fds(sv[0], fds, n) != 1) return 3;
  if (close_receiver_first) sys_close(sv[1]);
  sys_close(sv[0]);
  if (!close_receiver_first) sys_close(sv[1]);
  return 0;
}

void copies_every_count(int type, bool close_receiver_first, const char *what) {
  int bad = 0, first_bad = 0;
  long first_code = 0;
  int first_lines = 0, first_user = 0;
  for (int n = 1; n <= SCM_MAX; n++) {
    long pid = fork_call();
    if (!pid) exit_now(copies_case(type, n, close_receiver_first));
    long code = wait_exit_code(pid);
    checked_collection();
    int lines = proc_lines();
    int user = user_inflight_is_zero();
    if (code != 0 || lines != base || user != 0) {
      if (!bad++) {
        first_bad = n;
        first_code = code;
        first_lines = lines;
        first_user = user;
      }
    }
  }
  if (!tap_ok(bad == 0, "1 to %d copies of a %s end into its own queue, %s", SCM_MAX, what,
              close_receiver_first ? "receiver closed first" : "sender closed first"))
    tap_diag("  %d counts failed, the first %d: child %ld, /proc/net/unix %d lines (want %d), in-flight probe %d", bad,
             first_bad, first_code, first_lines, base, first_user);
}

// The message one past the limit is refused, and nothing stays in flight.
int over_limit_case() {
  become_user();
  int sv[2];
  if (sys_socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) < 0) return 2;
  static int fds[SCM_MAX + 1];
  for (int i = 0; i <= SCM_MAX; i++) fds[i] = sv[1];
  alignas(4) static char ctl[16 + 4 * (SCM_MAX + 1)];
  unsigned len = cmsg_put_rights(ctl, sizeof ctl, fds, SCM_MAX + 1);
  vu_iovec iov = {(void *)"F", 1};
  vu_msghdr m = {nullptr, 0, &iov, 1, ctl, len, 0};
  if (sys_sendmsg(sv[0], &m, 0) != -22) return 3;
  return 0;
}

void copies_of_one_end() {
  copies_every_count(SOCK_DGRAM, false, "datagram");
  copies_every_count(SOCK_DGRAM, true, "datagram");
  copies_every_count(SOCK_SEQPACKET, false, "seqpacket");
  copies_every_count(SOCK_STREAM, false, "stream");
  long pid = fork_call();
  if (!pid) exit_now(over_limit_case());
  long code = wait_exit_code(pid);
  checked_collection();
  tap_ok(code == 0 && proc_lines() == base && user_inflight_is_zero() == 0,
         "%d copies in one message are refused with -EINVAL", SCM_MAX + 1);
}

void every_case() {
  for (int sh = 0; sh < S_SHAPES; sh++)
    for (int ck = 0; ck < C_KINDS; ck++)
      for (int pk = 0; pk < P_KINDS; pk++)
        for (int en = 0; en < E_ENDINGS; en++) check_case((payload_kind)pk, (carrier_kind)ck, (shape)sh, (ending)en);
}

}  // namespace

int main(int, char **, char **) {
  static const tap_case cases[] = {
      {"a reachable socket queued in garbage", first_finding},
      {"many copies of one end in one message", copies_of_one_end},
      {"every payload, carrier, shape and ending", every_case},
  };
  sys_mkdir("/proc", 0755);
  sys_mount("proc", "/proc", "proc", 0, nullptr);
  base = proc_lines();
  return tap_run_cases(cases);
}
