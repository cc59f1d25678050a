// /init of the local-socket fuzzing archive: a seeded, deterministic stream
// of operations on a few dozen local sockets, run by a worker process as
// root or as an unprivileged user. Sockets of the three types come as
// pairs, bound datagram sockets, listeners, clients and accepted ends;
// messages carry descriptors (one, several, or up to the limit of copies of
// one descriptor, often the receiving socket itself, into its own queue;
// non-socket files too; two rights messages in one send; credentials), and
// are received with every size of control buffer, peeked, truncated or
// left queued. Cycles of seven shapes are built from fresh sockets and
// closed in creation order, in reverse or not at all; children take part
// and exit; closes of unrelated sockets run the collector at any point.
// Error results are expected; the boot test reads the console for oopses,
// warnings and hangs. At the end the worker exits, the collector runs, and
// /proc/net/unix must list what it listed before and the user must have
// nothing in flight.
// Settings come from the kernel command line through the environment:
// ufuzzseed=N, ufuzzops=N, ufuzzuid=N (0: root); ufuzztrace=N prints every
// operation from the Nth on with its result.
#include <vu/child.h>
#include <vu/file.h>
#include <vu/fs.h>
#include <vu/fsops.h>
#include <vu/fuzz.h>
#include <vu/socket.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>

namespace {

constexpr int NSLOTS = 24, SCM_MAX = 253, RLIMIT_NOFILE = 5;
constexpr int MSG_CMSG_CLOEXEC = 0x40000000;

rng r;
unsigned trace_from = ~0u, op_number, seed, uid;
int nonsocket[3];  // a pipe's two ends and /dev/null, passed beside sockets

// What the stream achieved, so that a run that only meets errors shows.
struct {
  unsigned sends, self_sends, many_copies, receives, received_fds, cycles, forks;
} done;

void trace(const char *what, int fd, long ret, unsigned a = 0, unsigned b = 0) {
  if (op_number >= trace_from) printf("ufuzz: %u fd %d %s %u %u = %ld\n", op_number, fd, what, a, b, ret);
}

// The sockets of the stream; a name for each bound one.
int slots[NSLOTS];
sockaddr_un names[NSLOTS];
int namelens[NSLOTS];

int &any_slot() { return slots[r.below(NSLOTS)]; }
int any_fd() {
  unsigned k = r.below(16);
  if (k == 0) return nonsocket[r.below(3)];
  return any_slot();
}

void close_slot(int i) {
  if (slots[i] < 0) return;
  trace("close", slots[i], sys_close(slots[i]));
  slots[i] = -1;
  namelens[i] = 0;
}

int free_slot() {
  int i = (int)r.below(NSLOTS);
  close_slot(i);
  return i;
}

const int types[] = {SOCK_DGRAM, SOCK_STREAM, SOCK_SEQPACKET};

void op_pair() {
  int sv[2];
  int type = r.pick(types);
  long ret = sys_socketpair(AF_UNIX, type | SOCK_NONBLOCK, 0, sv);
  trace("socketpair", -1, ret, (unsigned)type);
  if (ret < 0) return;
  // A pair's ends go into the two slots of one even-odd couple.
  int i = (int)r.below(NSLOTS / 2) * 2;
  close_slot(i);
  close_slot(i + 1);
  slots[i] = sv[0];
  slots[i + 1] = sv[1];
}

// An unbound socket, a bound datagram socket or a listener, under an
// abstract name of this stream.
void op_socket() {
  int type = r.pick(types);
  int i = free_slot();
  int fd = (int)sys_socket(AF_UNIX, type | SOCK_NONBLOCK, 0);
  trace("socket", fd, fd, (unsigned)type);
  if (fd < 0) return;
  slots[i] = fd;
  if (r.below(3) == 0) return;
  char name[24];
  snprintf(name, sizeof name, "%cufz-%u-%u", 0, seed, op_number);
  int len = unix_addr(&names[i], name, 1 + (int)strlen(name + 1));
  long ret = sys_bind(fd, &names[i], len);
  trace("bind", fd, ret);
  if (ret == 0) namelens[i] = len;
  if (type != SOCK_DGRAM) trace("listen", fd, sys_listen(fd, (int)r.below(4)));
}

void op_connect() {
  int i = (int)r.below(NSLOTS);
  if (!namelens[i]) return;
  int &s = any_slot();
  trace("connect", s, sys_connect(s, &names[i], namelens[i]), (unsigned)i);
}

void op_accept() {
  int &s = any_slot();
  long fd = sys_accept4(s, nullptr, nullptr, SOCK_NONBLOCK);
  trace("accept", s, fd);
  if (fd >= 0) slots[free_slot()] = (int)fd;
}

alignas(4) unsigned char ctl[2 * (16 + 4 * (SCM_MAX + 1)) + 32];
int fdlist[SCM_MAX + 1];

// One message carrying descriptors: many copies of one (the receiver, the
// sender or anything), or a mix; sometimes past the limit, sometimes in
// two rights messages, sometimes with credentials.
void op_send() {
  int k = (int)r.below(NSLOTS);
  int s = slots[k];
  static const int counts[] = {1, 1, 2, 3, 4, 8, 16, 64, 78, 79, 100, 101, 128, 200, 250, 252, 253, 254};
  int n = r.pick(counts);
  unsigned shape = r.below(4);
  // Into its own queue: the peer's descriptor (a pair's other end is in
  // the other slot of its couple) or the socket itself.
  int one = shape == 0 ? s : shape == 1 ? slots[k ^ 1] : any_fd();
  for (int i = 0; i < n; i++) fdlist[i] = shape < 3 ? one : any_fd();
  unsigned len = 0;
  int split = r.below(6) == 0 && n > 1 ? (int)r.below((unsigned)n) + 1 : n;
  len += cmsg_put_rights(ctl, sizeof ctl, fdlist, split);
  if (split < n) len += cmsg_put_rights(ctl + len, sizeof ctl - len, fdlist + split, n - split);
  if (r.below(8) == 0) {
    vu_ucred c = {(int)vu_syscall(NR_getpid), uid, uid};
    len += cmsg_put_creds(ctl + len, sizeof ctl - len, &c);
  }
  char data[64];
  memset(data, 'u', sizeof data);
  vu_iovec iov = {data, 1 + r.below(sizeof data)};
  int to = (int)r.below(NSLOTS);
  bool named = namelens[to] && r.below(3) == 0;
  vu_msghdr m = {named ? &names[to] : nullptr, named ? namelens[to] : 0, &iov, 1, ctl, len, 0};
  long ret = sys_sendmsg(s, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
  trace("sendmsg", s, ret, (unsigned)n, shape);
  if (ret > 0) {
    done.sends++;
    if (shape < 2) done.self_sends++;
    if (n >= 64) done.many_copies++;
  }
}

// One receive with a control buffer of any size: none, too small for one
// descriptor, a few, or all; peeked or taken. What it brings is closed,
// or kept in a slot.
void op_recv() {
  int &s = any_slot();
  static const unsigned spaces[] = {0, 12, 16, 20, 40, 16 + 4 * 100, sizeof ctl};
  unsigned space = r.pick(spaces);
  char data[64];
  vu_iovec iov = {data, r.below(2) ? (unsigned)sizeof data : r.below(3)};
  vu_msghdr m = {nullptr, 0, &iov, 1, space ? ctl : nullptr, space, 0};
  int flags = MSG_DONTWAIT | (r.below(4) == 0 ? MSG_PEEK : 0) | (r.below(4) == 0 ? MSG_CMSG_CLOEXEC : 0) |
              (r.below(8) == 0 ? MSG_TRUNC : 0);
  long ret = sys_recvmsg(s, &m, flags);
  trace("recvmsg", s, ret, space, (unsigned)flags);
  if (ret < 0) return;
  done.receives++;
  int n = cmsg_get_rights(&m, fdlist, SCM_MAX + 1);
  done.received_fds += (unsigned)n;
  for (int i = 0; i < n; i++) {
    if (r.below(16) == 0) {
      slots[free_slot()] = fdlist[i];
    } else {
      sys_close(fdlist[i]);
    }
  }
}

void op_shutdown() {
  int &s = any_slot();
  int how = (int)r.below(3);
  trace("shutdown", s, sys_shutdown(s, how), (unsigned)how);
}

void op_dup() {
  int from = any_slot();
  long fd = vu_syscall(NR_dup, from);
  trace("dup", from, fd);
  if (fd >= 0) slots[free_slot()] = (int)fd;
}

// A released local socket runs the collector while anything is in flight.
void op_collect() { trace("collect", -1, sys_close((int)sys_socket(AF_UNIX, SOCK_DGRAM, 0))); }

long send_rights(int fd, const int *fds, int n, const sockaddr_un *to = nullptr, int tolen = 0) {
  unsigned len = cmsg_put_rights(ctl, sizeof ctl, fds, n);
  vu_iovec iov = {(void *)"c", 1};
  vu_msghdr m = {(void *)to, to ? tolen : 0, &iov, 1, ctl, len, 0};
  return sys_sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Seven shapes of sockets reachable only through each other once their
// descriptors are closed, built from fresh sockets and then closed in
// creation order, in reverse, or left for the worker's exit.
void op_cycle() {
  int fds[8], nfd = 0;
  int type = r.pick(types);
  unsigned shape = r.below(7);
  auto pair = [&](int t) {
    int sv[2];
    if (sys_socketpair(AF_UNIX, t | SOCK_NONBLOCK, 0, sv) < 0) return false;
    fds[nfd++] = sv[0];
    fds[nfd++] = sv[1];
    return true;
  };
  long ret = 0;
  switch (shape) {
    case 0:  // each end of a pair in the other's queue
      if (!pair(type)) break;
      ret = send_rights(fds[0], &fds[0], 1);
      ret |= send_rights(fds[1], &fds[1], 1);
      break;
    case 1: {  // many copies of one end in its own queue
      if (!pair(type)) break;
      int n = 1 + (int)r.below(SCM_MAX);
      for (int i = 0; i < n; i++) fdlist[i] = fds[1];
      ret = send_rights(fds[0], fdlist, n);
      break;
    }
    case 2:  // a chain of two pairs, the second holding the first
      if (!pair(type) || !pair(type)) break;
      ret = send_rights(fds[0], &fds[1], 1);
      ret |= send_rights(fds[2], &fds[0], 1);
      ret |= send_rights(fds[3], &fds[2], 1);
      break;
    case 3: {  // both ends in one message on the pair
      if (!pair(type)) break;
      int both[4] = {fds[0], fds[1], fds[1], fds[0]};
      ret = send_rights(fds[0], both, 4);
      break;
    }
    case 4: {  // a bound datagram socket holding itself
      int fd = (int)sys_socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      if (fd < 0) break;
      fds[nfd++] = fd;
      sockaddr_un a;
      char name[24];
      snprintf(name, sizeof name, "%cufc-%u-%u", 0, seed, op_number);
      int len = unix_addr(&a, name, 1 + (int)strlen(name + 1));
      if (sys_bind(fd, &a, len) < 0) break;
      ret = send_rights(fd, &fd, 1 + (int)r.below(8), &a, len);
      break;
    }
    case 5: {  // a listener passed over its own pending connection
      int l = (int)sys_socket(AF_UNIX, (type == SOCK_DGRAM ? SOCK_STREAM : type) | SOCK_NONBLOCK, 0);
      if (l < 0) break;
      fds[nfd++] = l;
      sockaddr_un a;
      char name[24];
      snprintf(name, sizeof name, "%cufl-%u-%u", 0, seed, op_number);
      int len = unix_addr(&a, name, 1 + (int)strlen(name + 1));
      if (sys_bind(l, &a, len) < 0 || sys_listen(l, 4) < 0) break;
      int c = (int)sys_socket(AF_UNIX, (type == SOCK_DGRAM ? SOCK_STREAM : type) | SOCK_NONBLOCK, 0);
      if (c < 0) break;
      fds[nfd++] = c;
      if (sys_connect(c, &a, len) < 0) break;
      int two[2] = {l, c};
      ret = send_rights(c, two, 1 + (int)r.below(2));
      break;
    }
    default:  // a ring of three pairs, each holding the next
      if (!pair(type) || !pair(type) || !pair(type)) break;
      ret = send_rights(fds[1], &fds[2], 1);
      ret |= send_rights(fds[3], &fds[4], 1);
      ret |= send_rights(fds[5], &fds[0], 1);
      break;
  }
  trace("cycle", nfd ? fds[0] : -1, ret, shape, (unsigned)type);
  done.cycles++;
  unsigned ending = r.below(4);
  if (ending == 0) {
    for (int i = 0; i < nfd; i++) sys_close(fds[i]);
  } else if (ending == 1) {
    for (int i = nfd; i-- > 0;) sys_close(fds[i]);
  } else if (ending == 2) {
    // One end stays in a slot: the cycle is still reachable.
    for (int i = 1; i < nfd; i++) sys_close(fds[i]);
    if (nfd) slots[free_slot()] = fds[0];
  } else {
    // Closed in an order of the stream's choosing, a collection between.
    for (int k = 0; k < nfd; k++) {
      int i = (int)r.below((unsigned)nfd);
      if (fds[i] >= 0) sys_close(fds[i]);
      fds[i] = -1;
      if (r.below(3) == 0) op_collect();
    }
    for (int i = 0; i < nfd; i++)
      if (fds[i] >= 0) sys_close(fds[i]);
  }
}

// A child shares every socket for a few operations, then exits without
// closing anything: its exit closes them in its own order.
void run_ops(unsigned n);
int forked_child() {
  run_ops(1 + r.below(6));
  return 0;
}
void op_fork() {
  trace("fork", -1, run_in_child(forked_child));
  done.forks++;
  r.next();  // the child's choices are its own; the parent's stream goes on
}

void run_ops(unsigned n) {
  // Operation kinds by weight, in percent of the stream.
  static void (*const kinds[])() = {op_pair,  op_socket, op_connect, op_accept, op_send, op_recv,
                                    op_shutdown, op_dup, op_collect, op_cycle, op_fork};
  static const unsigned ends[] = {10, 18, 24, 28, 52, 72, 75, 78, 83, 98, 100};
  for (unsigned k = 0; k < n; k++) {
    unsigned op = r.below(100), i = 0;
    while (op >= ends[i]) i++;
    if (r.below(20) == 0) close_slot((int)r.below(NSLOTS));
    kinds[i]();
  }
}

char text[16384];
int proc_lines() {
  long n = read_file("/proc/net/unix", text, sizeof text);
  if (n < 0) return (int)n;
  int lines = 0;
  for (long i = 0; i < n; i++) lines += text[i] == '\n';
  return lines;
}

[[noreturn]] void exit_now(int code) {
  vu_syscall(NR_exit, code);
  __builtin_unreachable();
}

void become(unsigned id) {
  if (!id) return;
  (void)vu_syscall(NR_setgid, id);
  (void)vu_syscall(NR_setuid, id);
}

int worker(unsigned ops) {
  become(uid);
  for (int &s : slots) s = -1;
  int p[2];
  if (vu_syscall(NR_pipe, (long)p) < 0) return 2;
  nonsocket[0] = p[0];
  nonsocket[1] = p[1];
  nonsocket[2] = (int)sys_open("/dev/null", O_RDWR);
  for (unsigned n = 0; n < ops; n++) {
    op_number = n;
    if (n && n % 5000 == 0) printf("ufuzz: seed %u: %u operations\n", seed, n);
    run_ops(1);
  }
  printf("ufuzz: seed %u: %u operations done\n", seed, ops);
  printf("ufuzz: %u sends (%u into their own queue, %u with 64 or more copies), %u receives bringing %u "
         "descriptors, %u cycles, %u children\n",
         done.sends, done.self_sends, done.many_copies, done.receives, done.received_fds, done.cycles, done.forks);
  // A stream this long reaches every kind of state many times over.
  bool reached = done.sends > ops / 20 && done.self_sends > ops / 200 && done.many_copies > ops / 500 &&
                 done.received_fds > ops / 100 && done.cycles > ops / 20;
  return reached ? 0 : 3;  // the exit closes everything still open
}

// The user's count of descriptors in flight is 0 exactly when, under a
// descriptor limit of 0, one send of a descriptor is taken and the next is
// refused (root is never refused: nothing to tell).
int user_inflight_is_zero() {
  if (!uid) return 0;
  long pid = vu_syscall(NR_fork);
  if (!pid) {
    become(uid);
    int sv[2];
    if (sys_socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) < 0) exit_now(2);
    struct {
      unsigned cur, max;
    } lim = {0, 1024};
    vu_syscall(NR_setrlimit, RLIMIT_NOFILE, (long)&lim);
    long first = send_rights(sv[0], &sv[0], 1);
    long second = send_rights(sv[0], &sv[0], 1);
    exit_now(first == 1 && second == -ETOOMANYREFS ? 0 : first != 1 ? 3 : 4);
  }
  return (int)wait_exit_code(pid);
}

}  // namespace

int main(int, char **, char **envp) {
  sys_mkdir("/proc", 0555);
  sys_mount("proc", "/proc", "proc", 0, nullptr);
  sys_mkdir("/dev", 0755);
  sys_mknod("/dev/null", 0x2000 | 0666, (1 << 8) | 3);
  seed = env_number(envp, "ufuzzseed", 1);
  unsigned ops = env_number(envp, "ufuzzops", 20000);
  uid = env_number(envp, "ufuzzuid", 0);
  trace_from = env_number(envp, "ufuzztrace", ~0u);
  r.s = seed * 2654435761u + 1;
  int base = proc_lines();
  long pid = vu_syscall(NR_fork);
  if (!pid) exit_now(worker(ops));
  long code = wait_exit_code(pid);
  TAP_EQ(code, 0, "the worker (uid %u) ran its %u operations and reached every kind of state", uid, ops);
  // The worker's exit left cycles behind: one collection frees them, and
  // the releases it defers run before the close returns.
  op_collect();
  TAP_EQ(proc_lines(), base, "every socket of the stream is gone after a collection");
  TAP_EQ(user_inflight_is_zero(), 0, "uid %u has nothing in flight", uid);
  return tap_finish();
}
