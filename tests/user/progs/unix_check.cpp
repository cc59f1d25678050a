// /init of the local-socket archive: family-1 sockets of the three types.
// Creation and pairs, automatic, abstract and path names, connect, listen
// and accept with their waits, shutdown and close, /proc/net/unix and the
// datagram queue setting, data of each type with credentials and the peek
// offset, the queue ioctls, splice and sendfile, poll, descriptors passed
// in messages with their limits, cycles the collector frees, and a table
// of malformed input. Forked children play clients, servers and, after
// setuid, unprivileged users; /proc/net/unix before and after shows that
// every socket is freed.
#include <vu/child.h>
#include <vu/errno.h>
#include <vu/file.h>
#include <vu/fs.h>
#include <vu/fsops.h>
#include <vu/notify.h>
#include <vu/signal.h>
#include <vu/socket.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>
#include <vu/time.h>

namespace {

constexpr int SO_PEEK_OFF = 0x2a, SO_ATTACH_FILTER = 0x1a;
constexpr unsigned FIONREAD = 0x467f, SIOCOUTQ = 0x7472;
constexpr int RLIMIT_NOFILE = 5;
// Kernel calls here hand back a failure as a negative error number, so the checks compare with
// these constants negated. SO_ERROR is the exception: it delivers the positive number as the
// option's value, as dgram_connect expects.
constexpr int E_PROTONOSUPPORT = 120, E_SOCKTNOSUPPORT = 121, E_OPNOTSUPP = 122, E_ADDRINUSE = 125,
              E_CONNRESET = 131, E_ISCONN = 133, E_NOTCONN = 134, E_TOOMANYREFS = 144, E_CONNREFUSED = 146,
              E_PROTOTYPE = 98, E_MSGSIZE = 97;

// Shared landing area for received data and for the text of /proc files. proc_lines, proc_line_of
// and recv_ctl overwrite it, so a result left here has to be checked before the next of these
// calls.
char buf[70000];
// Holds the pattern to be sent while buf takes what arrives, so the two can be compared byte for
// byte.
char big[70000];

long fork_call() { return vu_syscall(NR_fork); }
// A forked child has to end here and not return, or it would go on running the parent's remaining
// cases. Its exit code is the child's whole report, which the parent reads with wait_exit_code.
[[noreturn]] void exit_now(int code) {
  vu_syscall(NR_exit, code);
  __builtin_unreachable();
}
long ioctl_call(int fd, unsigned cmd, void *arg) { return vu_syscall(NR_ioctl, fd, cmd, (long)arg); }
long setuid_call(unsigned uid) { return vu_syscall(NR_setuid, uid); }
long setgid_call(unsigned gid) { return vu_syscall(NR_setgid, gid); }
long kill_call(long pid, int sig) { return vu_syscall(NR_kill, pid, sig); }
long pipe2_call(int fds[2], int flags) { return vu_syscall(NR_pipe2, (long)fds, flags); }
// Returns the event mask, or a negative error if poll itself fails. The step through unsigned
// short keeps a mask with its top bit set from being widened into a negative number. With the
// default timeout of 0 it samples the present state, and 0 means that nothing is ready.
long poll_one(int fd, int events, int timeout_ms = 0) {
  struct {
    int fd;
    short events, revents;
  } p = {fd, (short)events, 0};
  long r = vu_syscall(NR_poll, (long)&p, 1, timeout_ms);
  return r < 0 ? r : (long)(unsigned short)p.revents;
}

int unix_socket(int type) { return (int)sys_socket(AF_UNIX, type, 0); }
// Gives the option's value, or the negative error in its place, so it suits options whose values
// are not negative, such as SO_TYPE, SO_ERROR and SO_SNDBUF.
int getint(int fd, int level, int name) {
  int v = -1, len = 4;
  long r = sys_getsockopt(fd, level, name, &v, &len);
  return r < 0 ? (int)r : v;
}
long setint(int fd, int level, int name, int v) { return sys_setsockopt(fd, level, name, &v, 4); }

// n counts the name's bytes as they go into the address. A path includes its terminating zero
// ("/sock-a" is 8), while an abstract name includes its leading zero and no trailing one
// ("\0abs-one" is also 8). On failure the socket is closed and -1 returned, so the caller has
// nothing to release.
int bound(int type, const char *name, int n) {
  int fd = unix_socket(type);
  sockaddr_un a;
  int len = unix_addr(&a, name, n);
  if (sys_bind(fd, &a, len) < 0) {
    sys_close(fd);
    return -1;
  }
  return fd;
}
// Adds listen to bound() and also gives -1 without leaving a descriptor open. With a path name the
// node outlives the socket, so the caller has to unlink it.
int listener(const char *name, int n, int type = SOCK_STREAM, int backlog = 5) {
  int fd = bound(type, name, n);
  if (fd >= 0 && sys_listen(fd, backlog) < 0) {
    sys_close(fd);
    return -1;
  }
  return fd;
}
// Returns the raw result and leaves fd open on failure, so a test can check the error and try
// again with the same socket.
long connect_to(int fd, const char *name, int n) {
  sockaddr_un a;
  int len = unix_addr(&a, name, n);
  return sys_connect(fd, &a, len);
}
long send_to(int fd, const void *p, unsigned n, int flags, const char *name, int nlen) {
  sockaddr_un a;
  int len = unix_addr(&a, name, nlen);
  return sys_sendto(fd, p, n, flags, &a, len);
}
// An accept that does not wait, whatever the listener's own mode.
int accept_nb(int fd) {
  // O_NONBLOCK belongs to the open file description, which a forked child shares. The old flags
  // are therefore saved here and put back after the accept, whether or not it succeeded.
  long fl = vu_syscall(NR_fcntl, fd, F_GETFL);
  vu_syscall(NR_fcntl, fd, F_SETFL, fl | O_NONBLOCK);
  int a = (int)sys_accept4(fd, nullptr, nullptr, 0);
  vu_syscall(NR_fcntl, fd, F_SETFL, fl);
  return a;
}
template <typename... T>
void close_fds(T... fds) {
  (sys_close(fds), ...);
}
template <typename... T>
void unlink_paths(T... paths) {
  (sys_unlink(paths), ...);
}

// Sends `n` bytes with a control area.
long send_ctl(int fd, const void *data, unsigned n, void *ctl, unsigned ctllen, int flags = 0) {
  // The cast drops const because an iovec serves for both reading and writing; sendmsg just reads
  // from it. The result counts data bytes and leaves the control area out, so a successful
  // one-byte send gives 1 however many descriptors go with it.
  vu_iovec iov = {(void *)data, n};
  vu_msghdr m = {nullptr, 0, &iov, 1, ctllen ? ctl : nullptr, ctllen, 0};
  return sys_sendmsg(fd, &m, flags);
}
long send_fds(int fd, const int *fds, int nfds, const char *data = "F", unsigned n = 1) {
  // The control header is made of 4-byte words, hence the alignment. At least one data byte has to
  // go along on a stream socket, because descriptors travel attached to data there; the default
  // "F" is that byte.
  alignas(4) char ctl[256];
  unsigned len = cmsg_put_rights(ctl, sizeof ctl, fds, nfds);
  return send_ctl(fd, data, n, ctl, len);
}
// Receives into buf with a control area of `ctlspace` bytes (0: none).
struct received {
  long n;
  int flags;
  // Points into iov and ctl of the same object once recv_ctl has run, so a copied struct would
  // still refer to the original's buffers.
  vu_msghdr m;
  alignas(4) char ctl[512];
  vu_iovec iov;
};
// Sets up the whole header again on each call, because recvmsg writes the control length and flags
// back into it. One object can thus serve many receives, but descriptors and credentials have to
// be taken out before the next call overwrites them.
void recv_ctl(received *r, int fd, unsigned size, unsigned ctlspace, int flags = 0) {
  r->iov = {buf, size};
  r->m = {nullptr, 0, &r->iov, 1, ctlspace ? r->ctl : nullptr, ctlspace, 0};
  r->n = sys_recvmsg(fd, &r->m, flags);
  r->flags = r->m.flags;
}

// Lines of /proc/net/unix, header included.
int proc_lines() {
  // A table without sockets counts as 1 because of the header, and a read failure comes back as
  // the negative error. The tests therefore compare two counts and do not rely on absolute ones.
  long n = read_file("/proc/net/unix", buf, sizeof buf);
  if (n < 0) return (int)n;
  int lines = 0;
  for (long i = 0; i < n; i++) lines += buf[i] == '\n';
  return lines;
}
// The /proc/net/unix line that ends with the given inode and name, or null.
const char *proc_line_of(unsigned long ino) {
  if (read_file("/proc/net/unix", buf, sizeof buf) < 0) return nullptr;
  char want[16];
  // The space in front and the padding to five places keep a short number from matching the tail
  // of a longer one. Inode 42 is searched as four spaces and "42", which does not occur in a line
  // that shows 1042.
  snprintf(want, sizeof want, " %5lu", ino);
  for (char *line = buf; *line;) {
    char *end = strchr(line, '\n');
    if (!end) break;
    *end = 0;
    // Each newline has been turned into a zero, so strstr stays within one line and the returned
    // pointer is a complete string. The byte after the match has to be a zero or a space, so 12345
    // does not match 123456.
    char *p = strstr(line, want);
    if (p && (p[strlen(want)] == 0 || p[strlen(want)] == ' ')) return line;
    line = end + 1;
  }
  return nullptr;
}
// Takes the low word of the inode number, which proc_line_of then looks up. A failed fstat gives
// 0.
unsigned long inode_of(int fd) {
  vu_stat64 st;
  return sys_fstat64(fd, &st) == 0 ? st.st_ino_lo : 0;
}
// Asks for the descriptor flags of numbers 0 to 255; the call fails for a closed one. Descriptors
// from 256 up are not counted, so the result serves to compare two moments within that range.
int open_fds() {
  int n = 0;
  for (int fd = 0; fd < 256; fd++) n += vu_syscall(NR_fcntl, fd, F_GETFD) >= 0;
  return n;
}

// Changed by the handler in the middle of other code, so volatile makes the checks read it from
// memory again after a send.
volatile int signals_seen;
void on_signal(int) { signals_seen = signals_seen + 1; }
// The action's signal mask is empty. flags decides what happens to an interrupted call: 0 lets it
// fail with EINTR, SA_RESTART resumes it. The 16 is the size in bytes of the signal set, four
// words here.
void handle(int sig, unsigned flags) {
  ksigaction a = {flags, (void *)on_signal, {0, 0, 0, 0}};
  vu_syscall(NR_rt_sigaction, sig, (long)&a, 0, 16);
}
// Restores the default action and does not ignore the signal. For SIGPIPE the default ends the
// process, so later sends that may meet a closed peer have to pass MSG_NOSIGNAL.
void ignore_default(int sig) {
  ksigaction a = {0, (void *)SIG_DFL, {0, 0, 0, 0}};
  vu_syscall(NR_rt_sigaction, sig, (long)&a, 0, 16);
}
// Whether the child has not exited yet (after giving it time to).
bool still_running(long pid) {
  // The pause gives the child time to reach the call it should block in. With WNOHANG, wait4
  // returns 0 for a child that is still alive. A child that has already exited is reaped here, so
  // a later wait for it finds nothing.
  sleep_ms(30);
  int status;
  return vu_syscall(NR_wait4, pid, (long)&status, 1 /* WNOHANG */, 0) == 0;
}

// Line count of /proc/net/unix taken in main before the first case; final_count compares with it
// at the end.
int baseline;

// --- creation and names ----------------------------------------------------------

void autobind_names() {
  // Run first: nothing else in this boot has taken an automatic name yet.
  int a = unix_socket(SOCK_DGRAM), b = unix_socket(SOCK_DGRAM);
  sockaddr_un n1, n2;
  unsigned short fam = AF_UNIX;
  int l1 = sizeof n1, l2 = sizeof n2;
  TAP_EQ(sys_bind(a, &fam, 2), 0, "bind with only the family binds automatically");
  TAP_EQ(sys_getsockname(a, &n1, &l1), 0, "getsockname of the automatic name");
  // The 8 bytes are 2 for the family, 1 for the leading zero and 5 for the digits.
  TAP_EQ(l1, 8, "an automatic name has length 8");
  tap_ok(n1.path[0] == 0 && memcmp(n1.path + 1, "00001", 5) == 0, "the first automatic name is \\0 00001");
  (void)sys_bind(b, &fam, 2);
  (void)sys_getsockname(b, &n2, &l2);
  tap_ok(l2 == 8 && memcmp(n2.path + 1, "00002", 5) == 0, "the next automatic name ends in 00002");
  // A credential-passing socket gets a name before it connects or sends.
  int c = unix_socket(SOCK_DGRAM), d = unix_socket(SOCK_STREAM), srv = listener("\0auto-srv", 9);
  setint(c, SOL_SOCKET, SO_PASSCRED, 1);
  setint(d, SOL_SOCKET, SO_PASSCRED, 1);
  // The refused send still leaves c with a name, because the automatic bind comes before the
  // search for the target.
  TAP_EQ(send_to(c, "x", 1, 0, "\0auto-dst", 9), -E_CONNREFUSED, "a send to nobody is refused");
  int l3 = sizeof n1;
  (void)sys_getsockname(c, &n1, &l3);
  TAP_EQ(l3, 8, "an unbound passing-credentials sender got an automatic name");
  TAP_EQ(connect_to(d, "\0auto-srv", 9), 0, "connect of a passing-credentials stream socket");
  // getsockname replaced l3 with the length it returned, 8, so the full buffer size has to be set
  // again before the next call.
  l3 = sizeof n1;
  (void)sys_getsockname(d, &n1, &l3);
  TAP_EQ(l3, 8, "it got an automatic name first");
  close_fds(a, b, c, d, srv);
}

void creation() {
  TAP_EQ(sys_socket(AF_UNIX, SOCK_STREAM, 2), -E_PROTONOSUPPORT, "protocol 2 is refused");
  int fd = (int)sys_socket(AF_UNIX, SOCK_STREAM, 1);
  tap_ok(fd >= 0, "protocol 1 is accepted");
  sys_close(fd);
  fd = (int)sys_socket(AF_UNIX, SOCK_RAW, 0);
  TAP_EQ(getint(fd, SOL_SOCKET, SO_TYPE), SOCK_DGRAM, "a raw local socket is a datagram socket");
  sys_close(fd);
  TAP_EQ(sys_socket(AF_UNIX, SOCK_RDM, 0), -E_SOCKTNOSUPPORT, "type 4 is not supported");
  static const int types[] = {SOCK_DGRAM, SOCK_STREAM, SOCK_SEQPACKET};
  for (int t : types) {
    int sv[2];
    TAP_EQ(sys_socketpair(AF_UNIX, t, 0, sv), 0, "socketpair of type %d", t);
    // The order lets one process play both ends without blocking, since each read follows the
    // write that feeds it. A failed step stops the chain before a read that would wait for good.
    tap_ok(sys_write(sv[0], "ab", 2) == 2 && sys_read(sv[1], buf, 8) == 2 && sys_write(sv[1], "c", 1) == 1 &&
               sys_read(sv[0], buf, 8) == 1,
           "a pair of type %d carries data both ways", t);
    vu_ucred c0 = {}, c1 = {};
    int l = sizeof c0;
    (void)sys_getsockopt(sv[0], SOL_SOCKET, SO_PEERCRED, &c0, &l);
    l = sizeof c1;
    (void)sys_getsockopt(sv[1], SOL_SOCKET, SO_PEERCRED, &c1, &l);
    tap_ok(c0.pid == sys_getpid() && c1.pid == sys_getpid() && c0.uid == 0 && c0.gid == 0 && c1.uid == 0,
           "both ends' peer credentials are the creator's (type %d)", t);
    sys_close(sv[0]);
    sys_close(sv[1]);
  }
}

void abstract_names() {
  int a = bound(SOCK_STREAM, "\0abs-one", 8);
  tap_ok(a >= 0, "bind of an abstract name");
  int b = unix_socket(SOCK_STREAM);
  sockaddr_un n;
  int len = unix_addr(&n, "\0abs-one", 8);
  TAP_EQ(sys_bind(b, &n, len), -E_ADDRINUSE, "a second bind of the same name and type");
  // Names are kept apart by socket type, so this bind succeeds although the stream socket a still
  // holds the same bytes.
  int c = bound(SOCK_DGRAM, "\0abs-one", 8);
  tap_ok(c >= 0, "a socket of another type may hold the same name");
  sockaddr_un got;
  int glen = sizeof got;
  (void)sys_getsockname(a, &got, &glen);
  // The length is 2 for the family plus the 8 name bytes. An abstract name gets no terminating
  // zero added, unlike the longest path in path_names.
  tap_ok(glen == 10 && memcmp(&got, &n, 10) == 0, "getsockname gives the bytes and length given");
  glen = sizeof got;
  (void)sys_getsockname(b, &got, &glen);
  tap_ok(glen == 2 && got.family == AF_UNIX, "an unbound socket's name is the family alone");
  close_fds(a, b, c);
}

void path_names() {
  // Fixes the mask the mode check depends on: 0777 without 022 leaves 0755. It stays in force for
  // the later cases.
  vu_syscall(NR_umask, 022);
  int a = bound(SOCK_STREAM, "/sock-a", 8);
  vu_stat64 st;
  tap_ok(a >= 0 && sys_stat64("/sock-a", &st) == 0 && (st.st_mode & S_IFMT) == S_IFSOCK,
         "bind creates a socket node");
  TAP_EQ(st.st_mode & 0777, 0755, "its permission bits are the socket's minus the umask");
  int b = unix_socket(SOCK_STREAM);
  sockaddr_un n;
  TAP_EQ(sys_bind(b, &n, unix_path_addr(&n, "/sock-a")), -E_ADDRINUSE, "binding an existing path");
  // The node is made before the bind finds that the socket already has a name. The failed call
  // thus leaves /sock-b behind, and it has to be unlinked with the others.
  TAP_EQ(sys_bind(a, &n, unix_path_addr(&n, "/sock-b")), -EINVAL, "binding a bound socket again");
  tap_ok(sys_stat64("/sock-b", &st) == 0, "yet the new node stays");
  int c = unix_socket(SOCK_DGRAM);
  int len = unix_addr(&n, "/sock-c\0junk", 12);
  TAP_EQ(sys_bind(c, &n, len), 0, "bind of a path with bytes after its zero");
  sockaddr_un got;
  int glen = sizeof got;
  (void)sys_getsockname(c, &got, &glen);
  // Twelve name bytes were given, but the path ends at its first zero: 2 for the family, 7
  // characters and the zero make 10.
  tap_ok(glen == 10 && strcmp(got.path, "/sock-c") == 0, "the bytes after the zero are cut");
  char longp[UNIX_PATH_MAX];
  longp[0] = '/';
  memset(longp + 1, 'L', sizeof longp - 1);
  int d = unix_socket(SOCK_DGRAM);
  len = unix_addr(&n, longp, sizeof longp);
  TAP_EQ(len, 110, "the longest address");
  TAP_EQ(sys_bind(d, &n, len), 0, "bind of 108 path bytes without a zero");
  // Larger than sockaddr_un, because the name comes back one byte longer than the longest address
  // that can be given: 2 + 108 bytes and a terminating zero make 111.
  char gotbuf[128];
  glen = sizeof gotbuf;
  (void)sys_getsockname(d, gotbuf, &glen);
  tap_ok(glen == 111 && memcmp(gotbuf + 2, longp, sizeof longp) == 0, "it is used whole, with length 111");
  close_fds(a, b, c, d);
  // longp fills all 108 bytes and has no terminator. unlink needs one, so the path is copied into
  // an array with room for it.
  char name[UNIX_PATH_MAX + 1];
  memcpy(name, longp, sizeof longp);
  name[UNIX_PATH_MAX] = 0;
  unlink_paths("/sock-a", "/sock-b", "/sock-c", (const char *)name);
}

// --- connections -----------------------------------------------------------------

void connect_errors() {
  touch("/plain");
  int s = unix_socket(SOCK_STREAM);
  TAP_EQ(connect_to(s, "/plain", 7), -E_CONNREFUSED, "connect to a path that is not a socket node");
  // Closing the socket leaves its node in the file system. The connect then finds the node but no
  // socket behind it and is refused, whereas a path without a node gives ENOENT.
  int gone = bound(SOCK_STREAM, "/gone", 6);
  sys_close(gone);
  TAP_EQ(connect_to(s, "/gone", 6), -E_CONNREFUSED, "connect to a node whose socket is gone");
  TAP_EQ(connect_to(s, "\0nobody", 7), -E_CONNREFUSED, "connect to an abstract name nobody bound");
  TAP_EQ(connect_to(s, "/missing", 9), -ENOENT, "connect to a missing path");
  int d = bound(SOCK_DGRAM, "/dgram-node", 12);
  TAP_EQ(connect_to(s, "/dgram-node", 12), -E_PROTOTYPE, "connect to a socket of another type");
  int l = listener("/ro-node", 9);
  // Connecting needs write permission on the node, and 0555 grants it to nobody. Root is not held
  // back by mode bits, so the check runs in a child that has given up its privileges.
  sys_chmod("/ro-node", 0555);
  long pid = fork_call();
  if (!pid) {
    (void)setuid_call(1000);
    int c = unix_socket(SOCK_STREAM);
    exit_now(connect_to(c, "/ro-node", 9) == -EACCES ? 0 : 1);
  }
  TAP_EQ(wait_exit_code(pid), 0, "an unprivileged caller without write permission gets EACCES");
  close_fds(s, d, l);
  unlink_paths("/plain", "/gone", "/dgram-node", "/ro-node");
}

void listen_and_backlog() {
  int d = bound(SOCK_DGRAM, "\0l-dgram", 8);
  TAP_EQ(sys_listen(d, 1), -E_OPNOTSUPP, "listen on a datagram socket");
  int u = unix_socket(SOCK_STREAM);
  TAP_EQ(sys_listen(u, 1), -EINVAL, "listen on an unbound socket");
  int l = listener("\0l-zero", 7, SOCK_STREAM, 0);
  int c1 = (int)sys_socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int c2 = (int)sys_socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  // The queue counts as full when it is longer than the backlog. With a backlog of 0 an empty
  // queue still takes one connection, and the second finds length 1 and has to wait or fail.
  TAP_EQ(connect_to(c1, "\0l-zero", 7), 0, "a backlog of 0 admits one pending connection");
  TAP_EQ(connect_to(c2, "\0l-zero", 7), -EAGAIN, "the second non-blocking connect gets EAGAIN");
  // A blocking connector waits until accept makes room.
  long pid = fork_call();
  if (!pid) {
    int c = unix_socket(SOCK_STREAM);
    exit_now(connect_to(c, "\0l-zero", 7) == 0 ? 0 : 1);
  }
  tap_ok(still_running(pid), "a blocking second connect waits");
  // Takes c1's connection off the queue, which makes the one place the blocked child is waiting
  // for.
  int a = accept_nb(l);
  tap_ok(a >= 0, "accept of the pending connection");
  TAP_EQ(wait_exit_code(pid), 0, "the waiting connect completes after the accept");
  // A signal ends the wait: EINTR without SA_RESTART, a restart with it.
  static const unsigned flag_cases[] = {0u, SA_RESTART};
  for (unsigned flags : flag_cases) {
    // Empties the queue before each round: a connection stays pending even after the process that
    // made it has exited. The loop ends at the negative result accept_nb gives once nothing is
    // left.
    while (int x = accept_nb(l)) {
      if (x < 0) break;
      sys_close(x);
    }
    // Takes the single place in the queue, so the child's connect below has to wait.
    int filler = unix_socket(SOCK_STREAM);
    (void)connect_to(filler, "\0l-zero", 7);
    pid = fork_call();
    if (!pid) {
      handle(SIGUSR1, flags);
      int c = unix_socket(SOCK_STREAM);
      long r = connect_to(c, "\0l-zero", 7);
      // The exit code tells the outcomes apart: 0 for connected, 4 for EINTR, 9 for another error.
      exit_now(r == 0 ? 0 : r == -EINTR ? 4 : 9);
    }
    // The first pause lets the child install its handler and block in connect; a signal sent too
    // early would miss the wait under test. The second gives the signal time to take effect.
    sleep_ms(30);
    kill_call(pid, SIGUSR1);
    sleep_ms(30);
    if (flags) {
      tap_ok(still_running(pid), "with SA_RESTART the connect goes on waiting");
      // Accepting the filler's connection frees the place, and the resumed connect takes it.
      int x = accept_nb(l);
      sys_close(x);
      TAP_EQ(wait_exit_code(pid), 0, "and completes once there is room");
    } else {
      TAP_EQ(wait_exit_code(pid), 4, "a signal without SA_RESTART ends the connect with EINTR");
    }
    sys_close(filler);
  }
  // Raising the backlog wakes a blocked connector.
  while (int x = accept_nb(l)) {
    if (x < 0) break;
    sys_close(x);
  }
  int filler = unix_socket(SOCK_STREAM);
  (void)connect_to(filler, "\0l-zero", 7);
  pid = fork_call();
  if (!pid) {
    int c = unix_socket(SOCK_STREAM);
    exit_now(connect_to(c, "\0l-zero", 7) == 0 ? 0 : 1);
  }
  tap_ok(still_running(pid), "a connector waits on the full listener");
  // No accept happens here. The one pending connection filled a backlog of 0 but not one of 4, so
  // the waiting child has room as soon as the limit changes.
  TAP_EQ(sys_listen(l, 4), 0, "raising the backlog");
  TAP_EQ(wait_exit_code(pid), 0, "wakes the connector, which completes");
  close_fds(d, u, l, c1, c2, a, filler);
}

void accept_and_peers() {
  int l = listener("/acc", 5);
  int s = unix_socket(SOCK_STREAM);
  TAP_EQ(sys_accept4(s, nullptr, nullptr, 0), -EINVAL, "accept on a socket that is not listening");
  TAP_EQ(accept_nb(l), -EAGAIN, "a non-blocking accept with nothing pending");
  long parent = sys_getpid();
  int sv[2];
  // This pair keeps the two processes in step: the child writes "c" once it has connected, and the
  // parent's "g" lets it exit after the accepted side has been examined.
  sys_socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  long pid = fork_call();
  if (!pid) {
    sys_close(sv[0]);
    int c = unix_socket(SOCK_STREAM);
    int ok = connect_to(c, "/acc", 5) == 0;
    vu_ucred cr = {};
    int len = sizeof cr;
    (void)sys_getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cr, &len);
    // The listener was created by the parent, so its pid is what the connector sees, although the
    // parent has not called accept yet.
    ok &= cr.pid == parent;
    (void)sys_write(sv[1], "c", 1);
    (void)sys_read(sv[1], buf, 1);  // until the parent has looked
    exit_now(ok ? 0 : 1);
  }
  // Without its own copy of the child's end, the parent reads end of file if the child dies early
  // and does not wait forever.
  sys_close(sv[1]);
  (void)sys_read(sv[0], buf, 1);
  int a = (int)sys_accept4(l, nullptr, nullptr, 0);
  sockaddr_un got;
  int glen = sizeof got;
  (void)sys_getsockname(a, &got, &glen);
  tap_ok(glen == 7 && strcmp(got.path, "/acc") == 0, "the accepted socket reports the listener's name");
  vu_ucred cr = {};
  int len = sizeof cr;
  (void)sys_getsockopt(a, SOL_SOCKET, SO_PEERCRED, &cr, &len);
  TAP_EQ(cr.pid, pid, "the accepted side's peer credentials are the connector's");
  (void)sys_write(sv[0], "g", 1);
  TAP_EQ(wait_exit_code(pid), 0, "the connector's peer credentials are those recorded at listen time");
  sys_close(sv[0]);
  int c = unix_socket(SOCK_STREAM);
  TAP_EQ(connect_to(c, "/acc", 5), 0, "connect");
  TAP_EQ(connect_to(c, "/acc", 5), -E_ISCONN, "a second connect of an established socket");
  sockaddr_un pn;
  int plen = sizeof pn;
  TAP_EQ(sys_getpeername(s, &pn, &plen), -E_NOTCONN, "getpeername on an unconnected socket");
  // Pending connections of a closed listener are reset.
  int c2 = unix_socket(SOCK_STREAM);
  (void)connect_to(c2, "/acc", 5);
  // Neither c nor c2 was accepted. Both connects had succeeded all the same, so the reset shows up
  // at their first read.
  sys_close(l);
  TAP_EQ(sys_read(c, buf, 8), -E_CONNRESET, "closing a listener resets each pending connection");
  TAP_EQ(sys_read(c2, buf, 8), -E_CONNRESET, "and the next");
  close_fds(s, a, c, c2);
  sys_unlink("/acc");
}

void dgram_connect() {
  int a = bound(SOCK_DGRAM, "\0dg-a", 5), b = bound(SOCK_DGRAM, "\0dg-b", 5),
      c = bound(SOCK_DGRAM, "\0dg-c", 5);
  TAP_EQ(connect_to(a, "\0dg-b", 5), 0, "datagram connect");
  unsigned short unspec = AF_UNSPEC;
  // The two bytes of the family are the whole address here; no name is needed to undo a datagram
  // connection.
  TAP_EQ(sys_connect(a, &unspec, 2), 0, "family 0 dissolves the association");
  TAP_EQ(sys_send(a, "x", 1, 0), -E_NOTCONN, "and a send without a name has no target");
  TAP_EQ(connect_to(b, "\0dg-c", 5), 0, "b connects to c");
  // b is connected to c and so takes datagrams from c alone, which makes it an invalid target for
  // a.
  TAP_EQ(connect_to(a, "\0dg-b", 5), -EPERM, "a target connected to someone else");
  // a <-> c; c has queued datagrams from a when it reconnects elsewhere.
  int d = bound(SOCK_DGRAM, "\0dg-d", 5);
  int e = bound(SOCK_DGRAM, "\0dg-e", 5);
  (void)connect_to(d, "\0dg-e", 5);
  (void)connect_to(e, "\0dg-d", 5);
  (void)sys_send(d, "1", 1, 0);
  (void)sys_send(d, "2", 1, 0);
  // a is free to be chosen because its own connect to b was refused and left it without a peer.
  // The two datagrams from d are still queued in e at this point.
  TAP_EQ(connect_to(e, "\0dg-a", 5), 0, "reconnecting elsewhere with datagrams waiting");
  TAP_EQ(sys_recv(e, buf, 8, MSG_DONTWAIT), -EAGAIN, "purges them");
  TAP_EQ(getint(d, SOL_SOCKET, SO_ERROR), E_CONNRESET, "the old peer, connected back, gets ECONNRESET");
  close_fds(a, b, c, d, e);
}

void shutdown_and_close() {
  int sv[2];
  sys_socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  TAP_EQ(sys_shutdown(sv[0], 3), -EINVAL, "shutdown how 3");
  TAP_EQ(sys_shutdown(sv[0], SHUT_WR), 0, "shutdown for writing");
  TAP_EQ(sys_read(sv[1], buf, 8), 0, "the peer reads end of file");
  // POLLHUP is in the mask although it was not asked for, since poll reports it anyway. Its
  // absence from the result shows that one closed direction is not yet a hang-up.
  TAP_EQ(poll_one(sv[1], POLLIN | POLLRDNORM | POLLRDHUP) & (POLLRDHUP | POLLIN | POLLRDNORM | POLLHUP),
         POLLRDHUP | POLLIN | POLLRDNORM, "its poll shows read hang-up, in and read-normal");
  sys_shutdown(sv[1], SHUT_WR);
  TAP_EQ(poll_one(sv[1], POLLIN) & POLLHUP, POLLHUP, "both directions add hang-up");
  sys_close(sv[0]);
  sys_close(sv[1]);
  sys_socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  (void)sys_write(sv[0], "unread", 6);
  sys_close(sv[1]);
  // With the six bytes still unread the peer gets an error; after a close with an empty queue it
  // would read end of file.
  TAP_EQ(sys_read(sv[0], buf, 8), -E_CONNRESET, "a close with unread data resets the peer");
  sys_close(sv[0]);
}

// --- /proc/net/unix and the setting ------------------------------------------------

void proc_listing() {
  long n = read_file("/proc/net/unix", buf, sizeof buf);
  tap_ok(n > 0 && strncmp(buf, "Num       RefCount Protocol Flags    Type St Inode Path\n", 55) == 0,
         "the header line");
  int l = listener("\0proc-l", 7);
  int c = unix_socket(SOCK_STREAM);
  (void)connect_to(c, "\0proc-l", 7);
  int d = bound(SOCK_DGRAM, "/proc-d", 8);
  int q = bound(SOCK_SEQPACKET, "\0proc-q", 7);
  // line points into buf, and each further proc_line_of call replaces the text, so every line is
  // checked before the next one is looked up.
  const char *line = proc_line_of(inode_of(l));
  tap_ok(line && strstr(line, " 00010000 0002 01 ") && strstr(line, " @proc-l"),
         "a listener: flags 00010000, type 0002, state 01, @ and its abstract name");
  line = proc_line_of(inode_of(c));
  tap_ok(line && strstr(line, " 00000000 0002 03 "), "a connected stream socket: type 0002, state 03");
  line = proc_line_of(inode_of(d));
  tap_ok(line && strstr(line, " 0001 01 ") && strstr(line, " /proc-d") && !strstr(line, "/proc-d@"),
         "a datagram socket: type 0001 and its path without the zero");
  line = proc_line_of(inode_of(q));
  tap_ok(line && strstr(line, " 0005 01 "), "a seqpacket socket: type 0005");
  // Read afresh because proc_line_of cut the text at its newlines, and strstr would stop at the
  // first of them. The pending connection has no inode, so it is searched in the whole text.
  read_file("/proc/net/unix", buf, sizeof buf);
  tap_ok(strstr(buf, "00000000 0002 02     0 @proc-l") != nullptr,
         "the pending embryo: state 02 and no inode");
  int before = proc_lines();
  close_fds(l, c, d, q);
  // Four descriptors are closed but five lines go: the listener takes its pending connection with
  // it.
  TAP_EQ(proc_lines(), before - 5, "every socket's line is gone once it is closed");
  sys_unlink("/proc-d");
}

void dgram_qlen_setting() {
  const char *path = "/proc/sys/net/unix/max_dgram_qlen";
  vu_stat64 st;
  tap_ok(sys_stat64(path, &st) == 0 && (st.st_mode & 0777) == 0644, "net/unix/max_dgram_qlen, mode 0644");
  read_file(path, buf, sizeof buf);
  TAP_STREQ(buf, "10\n", "it reads 10");
  TAP_EQ(write_file(path, "3\n"), 2, "writing 3");
  // Created after the write on purpose: a socket takes its limit from the setting when it is made.
  int r = bound(SOCK_DGRAM, "\0qlen-r", 7);
  int s = unix_socket(SOCK_DGRAM);
  int sent = 0;
  for (int i = 0; i < 8; i++) sent += send_to(s, "d", 1, MSG_DONTWAIT, "\0qlen-r", 7) == 1;
  // A queue of length 0, 1, 2 or 3 is not longer than 3 and takes another datagram, which makes
  // four. The other four sends fail at once because of MSG_DONTWAIT.
  TAP_EQ(sent, 4, "a new socket's queue takes the new limit (a queue is full when longer)");
  // dgram_data later counts eleven datagrams, which holds only with the limit back at 10.
  write_file(path, "10\n");
  sys_close(r);
  sys_close(s);
}

// --- data ------------------------------------------------------------------------

void stream_data() {
  int sv[2];
  sys_socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  // The pattern repeats after 256 bytes, so lost or swapped bytes within that distance change the
  // comparison.
  for (int i = 0; i < 3000; i++) big[i] = (char)(i * 7);
  long w = sys_write(sv[0], big, 3000);
  long got = 0;
  // A stream read may return less than was asked for, so the parts are gathered until all 3000
  // bytes are there or a read gives nothing.
  while (got < 3000) {
    long r = sys_read(sv[1], buf + got, 3000 - got);
    if (r <= 0) break;
    got += r;
  }
  tap_ok(w == 3000 && got == 3000 && memcmp(buf, big, 3000) == 0, "stream bytes arrive in order");
  // Two writers of different uids: every read carries one writer's bytes.
  setint(sv[1], SOL_SOCKET, SO_PASSCRED, 1);
  long pids[2];
  for (int k = 0; k < 2; k++) {
    pids[k] = fork_call();
    if (!pids[k]) {
      (void)setuid_call(2000 + k);
      for (int i = 0; i < 4; i++) (void)sys_write(sv[0], k ? "BBBB" : "AAAA", 4);
      exit_now(0);
    }
  }
  // Both writers are finished before the first read, so all 32 bytes (2 writers, 4 writes of 4)
  // are queued and the reads need not wait.
  wait_exit_code(pids[0]);
  wait_exit_code(pids[1]);
  bool unmixed = true;
  int total = 0;
  while (total < 32) {
    received r;
    // 64 bytes is more than everything queued, so the size does not end the read: a change of
    // sender has to. The credentials received with the data then tell which letter to expect.
    recv_ctl(&r, sv[1], 64, sizeof r.ctl, MSG_DONTWAIT);
    if (r.n <= 0) break;
    vu_ucred c;
    if (!cmsg_get_creds(&r.m, &c)) unmixed = false;
    char want = c.uid == 2000 ? 'A' : 'B';
    for (long i = 0; i < r.n; i++) unmixed &= buf[i] == want;
    unmixed &= c.uid == 2000 || c.uid == 2001;
    total += (int)r.n;
  }
  tap_ok(unmixed && total == 32, "a reader passing credentials never gets two writers' bytes in one read");
  // Broken pipe.
  handle(SIGPIPE, 0);
  signals_seen = 0;
  sys_close(sv[1]);
  TAP_EQ(sys_send(sv[0], "x", 1, 0), -EPIPE, "a send after the peer closed");
  TAP_EQ(signals_seen, 1, "raises SIGPIPE");
  TAP_EQ(sys_send(sv[0], "x", 1, MSG_NOSIGNAL), -EPIPE, "with MSG_NOSIGNAL");
  TAP_EQ(signals_seen, 1, "no signal");
  sys_close(sv[0]);
  // A send the peer's close cuts short after part of it went: the count
  // sent and no signal.
  sys_socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  // A small send buffer cannot hold 60000 bytes, so the send below blocks partway and is still
  // running when the reader goes away.
  setint(sv[0], SOL_SOCKET, SO_SNDBUF, 4096);
  long reader = fork_call();
  if (!reader) {
    sys_close(sv[0]);
    // The delay lets the parent fill the buffer and block. Reading a part and exiting then closes
    // the peer in the middle of the send.
    sleep_ms(20);
    (void)sys_read(sv[1], buf, 1000);
    exit_now(0);
  }
  // The child now holds the last copy of this end. If the parent kept one, the child's exit would
  // not close the peer and the send would wait forever.
  sys_close(sv[1]);
  long part = sys_send(sv[0], big, 60000, 0);
  wait_exit_code(reader);
  tap_ok(part > 0 && part < 60000, "a send cut short by the peer's close returns what was sent");
  // The count is still the 1 from the earlier broken pipe, so the partial send added none.
  TAP_EQ(signals_seen, 1, "without a signal");
  ignore_default(SIGPIPE);
  sys_close(sv[0]);
  // Out-of-band data and destination names.
  static const int types[] = {SOCK_STREAM, SOCK_DGRAM, SOCK_SEQPACKET};
  for (int t : types) {
    sys_socketpair(AF_UNIX, t, 0, sv);
    TAP_EQ(sys_send(sv[0], "x", 1, MSG_OOB), -E_OPNOTSUPP, "MSG_OOB on type %d", t);
    sys_close(sv[0]);
    sys_close(sv[1]);
  }
  sys_socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  TAP_EQ(send_to(sv[0], "x", 1, 0, "\0any", 4), -E_ISCONN, "a destination name on a connected stream socket");
  int u = unix_socket(SOCK_STREAM);
  TAP_EQ(send_to(u, "x", 1, 0, "\0any", 4), -E_OPNOTSUPP, "and on an unconnected one");
  close_fds(sv[0], sv[1], u);
}

void dgram_data() {
  int r = bound(SOCK_DGRAM, "\0dd-r", 5);
  int s = unix_socket(SOCK_DGRAM);
  (void)connect_to(s, "\0dd-r", 5);
  int sent = 0;
  // These sends may block, but a limit of 10 lets eleven through. r is not connected back to s,
  // which is why the limit applies at all.
  for (int i = 0; i < 11; i++) sent += sys_send(s, "d", 1, 0) == 1;
  TAP_EQ(sent, 11, "the eleventh undelivered datagram is still queued");
  TAP_EQ(sys_send(s, "d", 1, MSG_DONTWAIT), -EAGAIN, "the twelfth gets EAGAIN");
  long pid = fork_call();
  if (!pid) exit_now(sys_send(s, "d", 1, 0) == 1 ? 0 : 1);
  tap_ok(still_running(pid), "a blocking twelfth waits");
  (void)sys_recv(r, buf, 8, 0);
  TAP_EQ(wait_exit_code(pid), 0, "until the receiver reads one");
  // One datagram was read and the child's took its place, so eleven are queued again.
  TAP_EQ(sys_send(s, "d", 1, MSG_DONTWAIT), -EAGAIN, "full again");
  // For a connected datagram socket, writable depends on the peer's queue as well as on its own
  // send buffer.
  TAP_EQ(poll_one(s, POLLOUT) & POLLOUT, 0, "the sender does not poll writable");
  (void)sys_recv(r, buf, 8, 0);
  TAP_EQ(poll_one(s, POLLOUT) & POLLOUT, POLLOUT, "and does as soon as the peer reads one");
  sys_close(r);
  sys_close(s);
  int sv[2];
  sys_socketpair(AF_UNIX, SOCK_DGRAM, 0, sv);
  sent = 0;
  for (int i = 0; i < 30; i++) sent += sys_send(sv[0], "p", 1, MSG_DONTWAIT) == 1;
  TAP_EQ(sent, 30, "a pair connected both ways is not limited by the queue");
  int sndbuf = getint(sv[0], SOL_SOCKET, SO_SNDBUF);
  sys_close(sv[0]);
  sys_close(sv[1]);
  sys_socketpair(AF_UNIX, SOCK_DGRAM, 0, sv);
  setint(sv[0], SOL_SOCKET, SO_SNDBUF, 30000);
  // Read back because the kernel may store another size than the one asked for; the limits below
  // are computed from what it really uses.
  sndbuf = getint(sv[0], SOL_SOCKET, SO_SNDBUF);
  TAP_EQ(sys_send(sv[0], big, sndbuf - 32, 0), sndbuf - 32, "a datagram of send buffer - 32 bytes passes");
  TAP_EQ(sys_send(sv[0], big, sndbuf - 31, 0), -E_MSGSIZE, "one byte more is too long");
  TAP_EQ(sys_recv(sv[1], buf, sizeof buf, 0), sndbuf - 32, "and arrives whole");
  sys_close(sv[1]);
  // The first send reports the closed peer and also drops the connection, so the next has no
  // target and fails differently.
  TAP_EQ(sys_send(sv[0], "x", 1, 0), -E_CONNREFUSED, "a send to a closed peer is refused once");
  TAP_EQ(sys_send(sv[0], "x", 1, 0), -E_NOTCONN, "then the socket is unconnected");
  sys_close(sv[0]);
  // A filter's refusal still reports the datagram as sent.
  sys_socketpair(AF_UNIX, SOCK_DGRAM, 0, sv);
  // One classic filter instruction that returns k. A result of 0 keeps no bytes of the packet,
  // which means the datagram is dropped.
  struct {
    unsigned short code;
    unsigned char jt, jf;
    unsigned k;
  } drop = {0x06, 0, 0, 0};
  struct {
    unsigned short len, pad;
    const void *f;
  } prog = {1, 0, &drop};
  TAP_EQ(sys_setsockopt(sv[1], SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog), 0,
         "attach a dropping filter");
  TAP_EQ(sys_send(sv[0], "gone", 4, 0), 4, "a filtered datagram is reported as sent");
  TAP_EQ(sys_recv(sv[1], buf, 8, MSG_DONTWAIT), -EAGAIN, "and never arrives");
  sys_close(sv[0]);
  sys_close(sv[1]);
}

void seqpacket_data() {
  int sv[2];
  sys_socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv);
  sys_send(sv[0], "first", 5, 0);
  sys_send(sv[0], "second", 6, 0);
  received r;
  recv_ctl(&r, sv[1], 3, 0);
  // "fir" is delivered and the remaining "st" is thrown away with its record, so the next read
  // starts at "second".
  tap_ok(r.n == 3 && (r.flags & MSG_TRUNC), "a short read of a record sets MSG_TRUNC");
  TAP_EQ(sys_recv(sv[1], buf, 64, 0), 6, "the next read gets the next record whole");
  int u = unix_socket(SOCK_SEQPACKET);
  TAP_EQ(sys_send(u, "x", 1, 0), -E_NOTCONN, "send on an unconnected seqpacket socket");
  TAP_EQ(sys_recv(u, buf, 1, 0), -E_NOTCONN, "and receive");
  sys_shutdown(sv[1], SHUT_RD);
  TAP_EQ(sys_recv(sv[1], buf, 8, MSG_DONTWAIT), 0, "a shut-down socket with an empty queue returns 0");
  sys_close(sv[0]);
  sys_close(sv[1]);
  sys_socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv);
  sys_send(sv[0], "unread", 6, 0);
  sys_close(sv[1]);
  // Closing sv[1] with a record unread left an error on sv[0]. The first send returns and clears
  // it, and the second then meets the missing peer. MSG_NOSIGNAL is needed since SIGPIPE has its
  // default action again.
  TAP_EQ(sys_send(sv[0], "x", 1, MSG_NOSIGNAL), -E_CONNRESET, "a pending error is returned by send");
  TAP_EQ(sys_send(sv[0], "x", 1, MSG_NOSIGNAL), -EPIPE, "once: then the peer is gone");
  close_fds(sv[0], u);
}

void credentials() {
  int sv[2];
  sys_socketpair(AF_UNIX, SOCK_DGRAM, 0, sv);
  (void)sys_send(sv[0], "early", 5, 0);
  // Set after the first send, so that one datagram was queued without the sender's identity and
  // the next one with it.
  setint(sv[1], SOL_SOCKET, SO_PASSCRED, 1);
  (void)sys_send(sv[0], "later", 5, 0);
  received r;
  recv_ctl(&r, sv[1], 64, sizeof r.ctl);
  // Starts with ids that none of the checks expect, so values left unfilled cannot pass for
  // received ones.
  vu_ucred c = {1, 1, 1};
  const vu_cmsghdr *h = cmsg_find(&r.m, SOL_SOCKET, SCM_CREDENTIALS);
  // The length covers the 12-byte header and the 12 bytes of pid, uid and gid.
  tap_ok(h && h->len == 24 && cmsg_get_creds(&r.m, &c),
         "every message carries a 12-byte credentials message");
  tap_ok(c.pid == 0 && c.uid == 65534 && c.gid == 65534,
         "one queued before SO_PASSCRED reads pid 0 and the overflow ids");
  recv_ctl(&r, sv[1], 64, sizeof r.ctl);
  tap_ok(cmsg_get_creds(&r.m, &c) && c.pid == sys_getpid() && c.uid == 0 && c.gid == 0,
         "a later one carries the sender's pid, uid and gid");
  (void)sys_send(sv[0], "x", 1, 0);
  recv_ctl(&r, sv[1], 64, 0);
  tap_ok(r.n == 1 && (r.flags & MSG_CTRUNC), "without a control buffer MSG_CTRUNC is set");
  // Credentials given by the sender: its own are accepted.
  alignas(4) char ctl[64];
  vu_ucred own = {(int)sys_getpid(), 0, 0};
  unsigned len = cmsg_put_creds(ctl, sizeof ctl, &own);
  TAP_EQ(send_ctl(sv[0], "y", 1, ctl, len), 1, "a send with the sender's own credentials");
  recv_ctl(&r, sv[1], 64, sizeof r.ctl);
  tap_ok(cmsg_get_creds(&r.m, &c) && c.pid == own.pid, "arrives with them");
  sys_close(sv[0]);
  sys_close(sv[1]);
}

void peek_offset() {
  static const int types[] = {SOCK_STREAM, SOCK_DGRAM, SOCK_SEQPACKET};
  for (int t : types) {
    int sv[2];
    sys_socketpair(AF_UNIX, t, 0, sv);
    TAP_EQ(setint(sv[1], SOL_SOCKET, SO_PEEK_OFF, 0), 0, "set the peek offset (type %d)", t);
    sys_send(sv[0], "ab", 2, 0);
    sys_send(sv[0], "cd", 2, 0);
    bool stream = t == SOCK_STREAM;
    // A stream is peeked one byte at a time, a record socket by whole records, as 8 bytes exceed
    // each record sent here.
    unsigned one = stream ? 1 : 8;
    long a = sys_recv(sv[1], buf, one, MSG_PEEK | MSG_DONTWAIT);
    char c1 = buf[0];
    long b = sys_recv(sv[1], buf, one, MSG_PEEK | MSG_DONTWAIT);
    char c2 = buf[0];
    tap_ok(a >= 1 && b >= 1 && c1 == 'a' && c2 == (stream ? 'b' : 'c'),
           "successive peeks step through the data (type %d)", t);
    // On a stream the offset stands at 2 and reading "a" takes it to 1, which in "bcd" is 'c'.
    // With records it stands at 4 and reading "ab" takes it to 2, which skips "cd".
    long n = sys_recv(sv[1], buf, one, MSG_DONTWAIT);
    // Gives the records something beyond the offset; with just "cd" left, the peek would find
    // nothing.
    if (!stream) sys_send(sv[0], "ef", 2, 0);
    long p = sys_recv(sv[1], buf, one, MSG_PEEK | MSG_DONTWAIT);
    // Stream: back by the byte read, to 'c'; records: back by the record
    // read, past "cd" to "ef".
    tap_ok(n >= 1 && p >= 1 && buf[0] == (stream ? 'c' : 'e'),
           "a normal read moves the offset back (type %d)", t);
    setint(sv[1], SOL_SOCKET, SO_PEEK_OFF, -1);
    // With the offset off, both peeks start at the front of the queue and have to see the same
    // byte.
    sys_recv(sv[1], buf, 1, MSG_PEEK | MSG_DONTWAIT);
    char x = buf[0];
    sys_recv(sv[1], buf, 1, MSG_PEEK | MSG_DONTWAIT);
    tap_ok(x == buf[0], "a negative value turns it off (type %d)", t);
    sys_close(sv[0]);
    sys_close(sv[1]);
  }
}

void queue_ioctls() {
  int sv[2];
  sys_socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  sys_send(sv[0], "abc", 3, 0);
  sys_send(sv[0], "defgh", 5, 0);
  int v = -1;
  ioctl_call(sv[1], FIONREAD, &v);
  TAP_EQ(v, 8, "the input queue of a stream socket sums its unread bytes");
  sys_recv(sv[1], buf, 2, 0);
  ioctl_call(sv[1], FIONREAD, &v);
  TAP_EQ(v, 6, "less what was read");
  ioctl_call(sv[0], SIOCOUTQ, &v);
  // Compared with 0 and not with 6, because this queue counts the memory of the buffers and not
  // the bytes of data.
  tap_ok(v > 0, "the output queue holds the unread buffers");
  sys_recv(sv[1], buf, 64, 0);
  ioctl_call(sv[0], SIOCOUTQ, &v);
  TAP_EQ(v, 0, "and falls to 0 once the peer read everything");
  sys_close(sv[0]);
  sys_close(sv[1]);
  sys_socketpair(AF_UNIX, SOCK_DGRAM, 0, sv);
  sys_send(sv[0], "12345", 5, 0);
  sys_send(sv[0], "123", 3, 0);
  ioctl_call(sv[1], FIONREAD, &v);
  // The two datagrams hold 8 bytes together, but one receive can get no more than the first, so 5
  // is reported.
  TAP_EQ(v, 5, "a datagram socket's input queue is its first datagram's length");
  int l = listener("\0ioc-l", 6);
  TAP_EQ(ioctl_call(l, FIONREAD, &v), -EINVAL, "a listener has no input queue");
  close_fds(sv[0], sv[1], l);
}

void splice_and_sendfile() {
  int sv[2], p[2];
  sys_socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  pipe2_call(p, 0);
  sys_send(sv[0], "spliced", 7, 0);
  long long off = 5;
  // A socket has no position, so an offset is an error. The refused call consumes nothing, and the
  // next splice still finds all 7 bytes.
  TAP_EQ(vu_syscall(NR_splice, sv[1], (long)&off, p[1], 0, 7, 0), -EINVAL, "splice refuses an input offset");
  TAP_EQ(vu_syscall(NR_splice, sv[1], 0, p[1], 0, 7, 0), 7, "splice from a stream socket into a pipe");
  tap_ok(sys_read(p[0], buf, 16) == 7 && memcmp(buf, "spliced", 7) == 0, "moves the bytes");
  int f = (int)sys_open("/sf-file", O_RDWR | O_CREAT, 0644);
  for (int i = 0; i < 10000; i++) big[i] = (char)(i * 13 + 1);
  sys_write(f, big, 10000);
  // After the write the file's own position is at its end, so sendfile is given an explicit offset
  // to start from 0.
  long long foff = 0;
  TAP_EQ(vu_syscall(NR_sendfile64, sv[0], f, (long)&foff, 10000), 10000, "sendfile into a stream socket");
  long got = 0;
  while (got < 10000) {
    long r = sys_recv(sv[1], buf + got, 10000 - got, MSG_DONTWAIT);
    if (r <= 0) break;
    got += r;
  }
  tap_ok(got == 10000 && memcmp(buf, big, 10000) == 0, "delivers the file's bytes in order");
  int u = unix_socket(SOCK_STREAM);
  // The first sendfile moved foff to 10000, so it is set back to the start of the file.
  foff = 0;
  TAP_EQ(vu_syscall(NR_sendfile64, u, f, (long)&foff, 10), -E_NOTCONN, "page send on an unconnected socket");
  close_fds(sv[0], sv[1], p[0], p[1], f, u);
  sys_unlink("/sf-file");
}

void poll_masks() {
  int sv[2];
  sys_socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  TAP_EQ(poll_one(sv[0], POLLIN | POLLOUT), POLLOUT, "an idle stream socket polls writable only");
  sys_send(sv[1], "x", 1, 0);
  TAP_EQ(poll_one(sv[0], POLLIN | POLLOUT), POLLIN | POLLOUT, "with data it polls readable too");
  // sv[1] does not read this byte, so its close below is one with unread data and gives sv[0] the
  // error. The input bit comes from the "x" still waiting in sv[0].
  sys_send(sv[0], "y", 1, 0);
  sys_close(sv[1]);
  TAP_EQ(poll_one(sv[0], POLLIN | POLLOUT) & (POLLHUP | POLLIN | POLLERR), POLLHUP | POLLIN | POLLERR,
         "after the peer closed with data unread: hang-up, in and the error");
  sys_close(sv[0]);
  int d = unix_socket(SOCK_DGRAM);
  TAP_EQ(poll_one(d, POLLIN | POLLOUT), POLLOUT, "an idle datagram socket polls writable");
  sys_close(d);
  int q = unix_socket(SOCK_SEQPACKET);
  TAP_EQ(poll_one(q, POLLIN | POLLOUT) & POLLHUP, POLLHUP, "an unconnected seqpacket socket polls hang-up");
  sys_close(q);
}

// --- descriptors ---------------------------------------------------------------

void pass_descriptors() {
  int sv[2], p[2];
  sys_socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  pipe2_call(p, 0);
  long pid = fork_call();
  if (!pid) {
    sys_close(sv[0]);
    received r;
    recv_ctl(&r, sv[1], 8, sizeof r.ctl);
    int fds[4];
    if (cmsg_get_rights(&r.m, fds, 4) != 1) exit_now(2);
    (void)sys_write(sv[1], "k", 1);
    long n = sys_read(fds[0], buf, 16);
    exit_now(n == 5 && memcmp(buf, "piped", 5) == 0 ? 0 : 3);
  }
  sys_close(sv[1]);
  TAP_EQ(send_fds(sv[0], &p[0], 1), 1, "send a pipe's read end");
  sys_close(p[0]);
  // Waits for the child's "k", so the descriptor is known to be installed in the child before the
  // bytes go into the pipe.
  sys_read(sv[0], buf, 1);
  sys_write(p[1], "piped", 5);
  TAP_EQ(wait_exit_code(pid), 0, "the receiver reads through it after the sender closed its copy");
  sys_close(p[1]);
  sys_close(sv[0]);

  sys_socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  pipe2_call(p, 0);
  send_fds(sv[0], &p[0], 1, "AB", 2);
  sys_send(sv[0], "CD", 2, 0);
  int before = open_fds();
  received r;
  recv_ctl(&r, sv[1], 8, sizeof r.ctl, MSG_PEEK);
  int f1[4], f2[4];
  int n1 = cmsg_get_rights(&r.m, f1, 4);
  recv_ctl(&r, sv[1], 8, sizeof r.ctl, MSG_PEEK);
  int n2 = cmsg_get_rights(&r.m, f2, 4);
  // A peek leaves the message in the queue but installs new descriptors each time, so the caller
  // has to close each set.
  tap_ok(n1 == 1 && n2 == 1 && f1[0] != f2[0] && open_fds() == before + 2, "peeking twice installs two sets");
  recv_ctl(&r, sv[1], 8, sizeof r.ctl);
  // Eight bytes were asked for and four are queued, yet "CD" is not joined to "AB": data with
  // descriptors stays separate from what follows.
  TAP_EQ(r.n, 2, "a stream read ends after the buffer that carried descriptors");
  TAP_EQ(open_fds(), before + 3, "a normal read installs one set");
  close_fds(f1[0], f2[0]);
  int f3[4];
  cmsg_get_rights(&r.m, f3, 4);
  sys_close(f3[0]);
  // Takes the remaining "CD" off the stream, so the next receive begins at the message with three
  // descriptors.
  sys_recv(sv[1], buf, 8, 0);
  // Descriptors that do not fit are closed.
  int many[3] = {p[0], p[1], p[0]};
  send_fds(sv[0], many, 3);
  before = open_fds();
  // Room for the 12-byte header and one 4-byte descriptor; the other two of the three sent do not
  // fit.
  recv_ctl(&r, sv[1], 8, 12 + 4);
  int one[4];
  int got = cmsg_get_rights(&r.m, one, 4);
  tap_ok(got == 1 && (r.flags & MSG_CTRUNC), "descriptors that do not fit set MSG_CTRUNC");
  sys_close(one[0]);
  TAP_EQ(open_fds(), before, "and none stays open behind the program's back");
  send_fds(sv[0], many, 3);
  recv_ctl(&r, sv[1], 8, 0);
  tap_ok(r.flags & MSG_CTRUNC, "without a control buffer as well");
  TAP_EQ(open_fds(), before, "all closed");
  close_fds(sv[0], sv[1], p[0], p[1]);
}

void inflight_limits() {
  // An unprivileged sender with a soft limit of L may keep L in flight.
  long pid = fork_call();
  if (!pid) {
    struct {
      unsigned cur, max;
    } lim = {16, 64};
    // The limit and the group are changed while the child is still root. After setuid it could no
    // longer switch its group.
    vu_syscall(NR_setrlimit, RLIMIT_NOFILE, (long)&lim);
    (void)setgid_call(3000);
    (void)setuid_call(3000);
    int sv[2];
    sys_socketpair(AF_UNIX, SOCK_DGRAM, 0, sv);
    int fds[4] = {0, 1, 2, sv[0]};
    int ok = 0;
    long r = 0;
    for (int i = 0; i < 10; i++) {
      // Nothing is received, so the count grows by 4 per send. The sends find 0, 4, 8, 12 and 16
      // in flight, none above the limit of 16; the sixth finds 20 and is refused.
      r = send_fds(sv[0], fds, 4);
      if (r != 1) break;
      ok++;
    }
    // 16 in flight is within the limit; the send after 20 is refused.
    exit_now(ok == 5 && r == -E_TOOMANYREFS ? 0 : 10 + ok);
  }
  TAP_EQ(wait_exit_code(pid), 0, "more than RLIMIT_NOFILE descriptors in flight give ETOOMANYREFS");
  // Root is exempt.
  int sv[2];
  sys_socketpair(AF_UNIX, SOCK_DGRAM, 0, sv);
  struct {
    unsigned cur, max;
  } lim, small = {8, 1024};
  vu_syscall(NR_getrlimit, RLIMIT_NOFILE, (long)&lim);
  vu_syscall(NR_setrlimit, RLIMIT_NOFILE, (long)&small);
  int fds[4] = {0, 1, 2, 0};
  int ok = 0;
  // Six sends of 4 put 24 descriptors in flight, three times the limit of 8. The saved limit is
  // restored afterwards, since this is the process that runs the remaining cases.
  for (int i = 0; i < 6; i++) ok += send_fds(sv[0], fds, 4) == 1;
  vu_syscall(NR_setrlimit, RLIMIT_NOFILE, (long)&lim);
  TAP_EQ(ok, 6, "root is exempt");
  sys_close(sv[0]);
  sys_close(sv[1]);
  // Sockets passed into sockets: level 5 is refused.
  int s[7][2];
  for (auto &pr : s) sys_socketpair(AF_UNIX, SOCK_DGRAM, 0, pr);
  long res[6];
  // Each socket is queued in the next pair's receiving end, which makes that one a level deeper.
  // s[0][1] is at level 0 and s[5][1] at level 5 after the fifth send, so the sixth, which would
  // pass it on, fails.
  for (int i = 0; i < 6; i++) res[i] = send_fds(s[i + 1][0], &s[i][1], 1);
  tap_ok(res[0] == 1 && res[4] == 1 && res[5] == -E_TOOMANYREFS,
         "passing a socket of recursion level 5 gives ETOOMANYREFS");
  for (auto &pr : s) {
    sys_close(pr[0]);
    sys_close(pr[1]);
  }
}

void collection() {
  int base = proc_lines();
  // Each end sent over the other, both closed: freed by the next collection.
  int sv[2], p[2];
  sys_socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  pipe2_call(p, 0);
  int w[2] = {sv[0], p[1]};
  // What sv[1] sends lands in sv[0]'s queue, so sv[0] ends up in its own queue together with the
  // pipe's write end. The next line does the same to sv[1]. After the closes, just these queues
  // refer to the two sockets.
  send_fds(sv[1], w, 2);
  send_fds(sv[0], &sv[1], 1);
  sys_close(sv[0]);
  sys_close(sv[1]);
  sys_close(p[1]);
  // Closing an unrelated socket gives the collector an occasion to run before the lines are
  // counted.
  int any = unix_socket(SOCK_DGRAM);
  sys_close(any);
  TAP_EQ(proc_lines(), base, "a pair sent over itself is freed");
  // End of file needs the last write end to be gone, and that one was in the freed queue.
  TAP_EQ(sys_read(p[0], buf, 1), 0, "and so is the pipe it carried");
  sys_close(p[0]);
  // Reachable through a socket a process holds: kept and usable.
  int holder[2], inner[2];
  sys_socketpair(AF_UNIX, SOCK_DGRAM, 0, holder);
  sys_socketpair(AF_UNIX, SOCK_DGRAM, 0, inner);
  // Builds a chain: inner[1] waits in inner[0]'s queue, and inner[0] in that of holder[1], which
  // is still open. The collector has to follow it and keep both.
  send_fds(inner[1], &inner[1], 1);
  send_fds(holder[0], &inner[0], 1);
  sys_close(inner[0]);
  sys_close(inner[1]);
  any = unix_socket(SOCK_DGRAM);
  sys_close(any);
  received r;
  recv_ctl(&r, holder[1], 8, sizeof r.ctl);
  int got[2];
  tap_ok(cmsg_get_rights(&r.m, got, 2) == 1, "the holder receives the socket later");
  recv_ctl(&r, got[0], 8, sizeof r.ctl);
  int got2[2];
  tap_ok(cmsg_get_rights(&r.m, got2, 2) == 1, "and what it carried");
  tap_ok(sys_send(got2[0], "ok", 2, 0) == 2 && sys_recv(got[0], buf, 8, 0) == 2, "and they work");
  close_fds(holder[0], holder[1], got[0], got2[0]);
  TAP_EQ(proc_lines(), base, "all freed after use");
  // Passed over a connection never accepted: a child of the listener.
  int l = listener("\0gc-l", 5);
  int c = unix_socket(SOCK_STREAM);
  connect_to(c, "\0gc-l", 5);
  int x[2];
  sys_socketpair(AF_UNIX, SOCK_DGRAM, 0, x);
  // The descriptor waits in the queue of a connection that has not been accepted, which can be
  // reached through the listener alone. It has to survive the close of c and the collection.
  send_fds(c, &x[0], 1);
  sys_close(x[0]);
  sys_close(c);
  any = unix_socket(SOCK_DGRAM);
  sys_close(any);
  int a = accept_nb(l);
  recv_ctl(&r, a, 8, sizeof r.ctl);
  tap_ok(cmsg_get_rights(&r.m, got, 2) == 1 && sys_send(x[1], "z", 1, 0) == 1 &&
             sys_recv(got[0], buf, 8, 0) == 1,
         "a socket sent over a pending connection is kept while the listener is reachable");
  sys_close(got[0]);
  sys_close(a);
  sys_close(x[1]);
  // The listener itself only in flight: all collected.
  int l2 = listener("\0gc-l2", 6);
  int c2 = unix_socket(SOCK_STREAM);
  connect_to(c2, "\0gc-l2", 6);
  // Puts the listener into the queue of its own pending connection. The carrier pair adds a second
  // reference from a pair that is itself sent over itself, so no open descriptor leads to any of
  // them after the closes.
  send_fds(c2, &l2, 1);
  int carrier[2];
  sys_socketpair(AF_UNIX, SOCK_DGRAM, 0, carrier);
  send_fds(carrier[0], &l2, 1);
  send_fds(carrier[1], &carrier[0], 1);
  send_fds(carrier[0], &carrier[1], 1);
  close_fds(l2, c2, carrier[0], carrier[1], l);
  any = unix_socket(SOCK_DGRAM);
  sys_close(any);
  TAP_EQ(proc_lines(), base, "a listener only in flight is collected with its pending connections");
}

void bad_input() {
  // Both counts are taken before the case opens anything; the final checks then show that no
  // refused call leaked a socket or descriptor.
  int base = proc_lines();
  int fdsbase = open_fds();
  int sv[2];
  sys_socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  int d = bound(SOCK_DGRAM, "\0bad-d", 6);
  sockaddr_un n;
  static const struct {
    unsigned short family;
    int len;
  } names[] = {{AF_INET, 8}, {AF_UNIX, 0}, {AF_UNIX, 1}, {AF_UNIX, 111}};
  for (auto &c : names) {
    memset(&n, 'n', sizeof n);
    n.family = c.family;
    // Longer than sockaddr_un and filled throughout, so the 111-byte case, one over the longest
    // address, reads initialized memory.
    char raw[128];
    memset(raw, 'n', sizeof raw);
    memcpy(raw, &n, sizeof n);
    int s = unix_socket(SOCK_DGRAM);
    TAP_EQ(sys_bind(s, raw, c.len), -EINVAL, "bind with family %d length %d", c.family, c.len);
    TAP_EQ(sys_connect(s, raw, c.len), -EINVAL, "connect with family %d length %d", c.family, c.len);
    // sendto with length 0 counts as a send without a name, so the unconnected socket reports
    // ENOTCONN and not a bad address.
    TAP_EQ(sys_sendto(s, "x", 1, 0, raw, c.len), c.len ? -EINVAL : -E_NOTCONN,
           "sendto with family %d length %d", c.family, c.len);
    sys_close(s);
  }
  struct ctl_case {
    const char *what;
    // len is what the header claims, while payload sets how much is really passed. In the second
    // case a length of 64 is claimed in an area of 12 + 4 = 16 bytes.
    unsigned len, level, type;
    unsigned payload;  // bytes after the header
    long want;
  };
  static const ctl_case ctls[] = {
      {"a control message shorter than its header", 8, SOL_SOCKET, SCM_RIGHTS, 0, -EINVAL},
      {"a length past the control area", 64, SOL_SOCKET, SCM_RIGHTS, 4, -EINVAL},
      {"an unknown socket-level type", 16, SOL_SOCKET, 99, 4, -EINVAL},
      {"credentials of the wrong size", 20, SOL_SOCKET, SCM_CREDENTIALS, 8, -EINVAL},
      {"a descriptor that is not open", 16, SOL_SOCKET, SCM_RIGHTS, 4, -EBADF},
  };
  for (auto &c : ctls) {
    // The words after the header serve as payload. Read as a descriptor, 200 is a number not in
    // use here, which gives EBADF in the last case.
    alignas(4) unsigned ctl[8] = {c.len, c.level, c.type, 200, 200, 200, 200, 200};
    TAP_EQ(send_ctl(sv[0], "q", 1, ctl, 12 + c.payload), c.want, "%s", c.what);
  }
  alignas(4) char cbuf[64];
  // Claims pid 1 and uid 0, which the unprivileged child is not. The child makes its own pair so
  // that a send accepted by mistake would not disturb sv.
  vu_ucred other = {1, 0, 0};
  unsigned len = cmsg_put_creds(cbuf, sizeof cbuf, &other);
  long pid = fork_call();
  if (!pid) {
    (void)setuid_call(4000);
    int s2[2];
    sys_socketpair(AF_UNIX, SOCK_DGRAM, 0, s2);
    exit_now(send_ctl(s2[0], "q", 1, cbuf, len) == -EPERM ? 0 : 1);
  }
  TAP_EQ(wait_exit_code(pid), 0, "foreign credentials from an unprivileged sender give EPERM");
  TAP_EQ(setint(sv[0], SOL_SOCKET, SO_PEEK_OFF, -5), 0, "a negative peek offset is taken as off");
  // Everything still works and nothing was queued by the refused calls.
  TAP_EQ(sys_recv(sv[1], buf, 8, MSG_DONTWAIT), -EAGAIN, "nothing was queued by refused sends");
  tap_ok(sys_send(sv[0], "live", 4, 0) == 4 && sys_recv(sv[1], buf, 8, 0) == 4, "the sockets still work");
  // Unmapped user memory on either side of a stream: a fault, with
  // nothing queued, no send room kept and no byte lost.
  TAP_EQ(sys_write(sv[0], (void *)0x10, 1), -EFAULT, "a stream write from unmapped memory faults");
  // Starts at -1 so that an ioctl that fails and writes nothing cannot pass for an empty queue.
  int outq = -1;
  ioctl_call(sv[0], SIOCOUTQ, &outq);
  TAP_EQ(outq, 0, "and keeps no send room");
  TAP_EQ(sys_recv(sv[1], buf, 8, MSG_DONTWAIT), -EAGAIN, "nor queues anything");
  (void)sys_send(sv[0], "z", 1, 0);
  TAP_EQ(sys_read(sv[1], (void *)0x10, 1), -EFAULT, "a stream read into unmapped memory faults");
  tap_ok(sys_recv(sv[1], buf, 8, MSG_DONTWAIT) == 1 && buf[0] == 'z', "and leaves the byte queued");
  int tmp = unix_socket(SOCK_DGRAM);
  tap_ok(send_to(tmp, "y", 1, 0, "\0bad-d", 6) == 1 && sys_recv(d, buf, 8, 0) == 1,
         "as does the bound datagram socket");
  sys_close(tmp);
  close_fds(sv[0], sv[1], d);
  TAP_EQ(open_fds(), fdsbase, "the descriptor count is back at its baseline");
  TAP_EQ(proc_lines(), base, "the socket count is back at its baseline");
}

// Catches sockets that an earlier case left behind or the collector missed, so it has to be the
// last entry in the table.
void final_count() { TAP_EQ(proc_lines(), baseline, "every socket of the run is freed"); }

}  // namespace

int main(int, char **, char **) {
  // The order matters at both ends: the automatic names are expected to start at 00001, and the
  // final count has to follow all the others.
  static const tap_case cases[] = {
      {"automatic names", autobind_names},
      {"creation and pairs", creation},
      {"abstract names", abstract_names},
      {"path names", path_names},
      {"connect errors", connect_errors},
      {"listen and the backlog", listen_and_backlog},
      {"accept and peer credentials", accept_and_peers},
      {"datagram connect", dgram_connect},
      {"shutdown and close", shutdown_and_close},
      {"/proc/net/unix", proc_listing},
      {"max_dgram_qlen", dgram_qlen_setting},
      {"stream data", stream_data},
      {"datagram data", dgram_data},
      {"seqpacket data", seqpacket_data},
      {"credentials", credentials},
      {"peek offset", peek_offset},
      {"queue ioctls", queue_ioctls},
      {"splice and sendfile", splice_and_sendfile},
      {"poll", poll_masks},
      {"passing descriptors", pass_descriptors},
      {"descriptors in flight", inflight_limits},
      {"collection", collection},
      {"malformed input", bad_input},
      {"all freed", final_count},
  };
  sys_mkdir("/proc", 0755);
  sys_mount("proc", "/proc", "proc", 0, nullptr);
  // Needs /proc mounted, and has to come before the cases run so that none of their sockets is
  // included.
  baseline = proc_lines();
  return tap_run_cases(cases);
}
