// /init of the TCP socket-call archive: stream sockets over "lo". Data and
// the end of the stream, peeking, half-close with the poll mask it leaves,
// urgent data in and out of line, the queue ioctls, send errors after
// shutdown and resets, resets from close with unread data or zero linger,
// a full non-blocking send, the level-6 options with TCP_INFO, disconnect
// and reconnect, splice and sendfile, a fast-open send, and /proc/net/tcp
// read in pieces of every size, and 1,000 connections that give their send
// pages back.
#include <vu/child.h>
#include <vu/errno.h>
#include <vu/file.h>
#include <vu/fs.h>
#include <vu/fsops.h>
#include <vu/signal.h>
#include <vu/socket.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>
#include <vu/time.h>

namespace {

constexpr int SOL_TCP = 6;
constexpr int TCP_NODELAY = 1, TCP_MAXSEG = 2, TCP_CORK = 3, TCP_KEEPIDLE = 4, TCP_KEEPINTVL = 5, TCP_KEEPCNT = 6,
              TCP_SYNCNT = 7, TCP_LINGER2 = 8, TCP_DEFER_ACCEPT = 9, TCP_WINDOW_CLAMP = 10, TCP_INFO = 11,
              TCP_QUICKACK = 12, TCP_CONGESTION = 13, TCP_USER_TIMEOUT = 18, TCP_REPAIR = 19,
              TCP_REPAIR_QUEUE = 20, TCP_QUEUE_SEQ = 21, TCP_REPAIR_OPTIONS = 22, TCP_TIMESTAMP = 24, TCP_SAVE_SYN = 27,
              TCP_SAVED_SYN = 28;
constexpr int MSG_MORE = 0x8000, MSG_FASTOPEN = 0x20000000;
// SIOCINQ, called FIONREAD in the check texts, counts bytes ready to read. SIOCOUTQ counts what
// was queued but is not yet acknowledged, and SIOCOUTQNSD what has not been sent at all.
constexpr unsigned SIOCINQ = 0x467f, SIOCATMARK = 0x40047307, SIOCOUTQ = 0x7472, SIOCOUTQNSD = 0x894b;
constexpr unsigned SIOCSIFFLAGS = 0x8914, SIOCSIFADDR = 0x8916;
constexpr short POLLIN = 0x1, POLLPRI = 0x2, POLLOUT = 0x4, POLLRDNORM = 0x40, POLLRDHUP = 0x2000;
constexpr int F_GETFL = 3, F_SETFL = 4, O_NONBLOCK_FL = 0x80;
constexpr unsigned LOOPBACK = 0x7f000001;

struct sockaddr_in4 {
  unsigned short family;
  unsigned short port;  // network order: this machine's own
  unsigned addr;
  unsigned char zero[8];
};
// One ioctl reads the address and the other the flags from the same place after the name, so the
// request is cleared and named again between the two.
struct ifreq4 {
  char name[16];
  union {
    sockaddr_in4 addr;
    short flags;
  };
};
struct pollfd {
  int fd;
  short events;
  short revents;
};
struct linger_opt {
  int onoff, secs;
};

long ioctl(int fd, unsigned cmd, void *arg) { return vu_syscall(NR_ioctl, fd, cmd, (long)arg); }
long sys_poll(pollfd *p, unsigned n, int ms) { return vu_syscall(NR_poll, (long)p, n, ms); }
long sys_fcntl(int fd, int cmd, long arg) { return vu_syscall(NR_fcntl, fd, cmd, arg); }
long sys_pipe(int fds[2]) { return vu_syscall(NR_pipe2, (long)fds, 0); }
// Both offsets are null, so a splice works at the current position of each end. With flags 0 it
// may wait for data.
long sys_splice(int in, int out, unsigned len) { return vu_syscall(NR_splice, in, 0, out, 0, len, 0); }
// The null offset makes sendfile start at the input file's own position and move it on.
long sys_sendfile(int out, int in, unsigned len) { return vu_syscall(NR_sendfile, out, in, 0, len); }

sockaddr_in4 addr(unsigned a, unsigned short port) {
  sockaddr_in4 s = {};
  s.family = AF_INET;
  s.port = port;
  s.addr = a;
  return s;
}

bool loopback_up() {
  int fd = (int)sys_socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq4 r = {};
  strcpy(r.name, "lo");
  r.addr = addr(LOOPBACK, 0);
  bool ok = ioctl(fd, SIOCSIFADDR, &r) == 0;
  memset(&r, 0, sizeof r);
  strcpy(r.name, "lo");
  r.flags = 1;
  // The ioctl stands before `&& ok` so that it runs even if setting the address failed. The result
  // is true only if both worked.
  ok = ioctl(fd, SIOCSIFFLAGS, &r) == 0 && ok;
  sys_close(fd);
  return ok;
}

int tcp_socket() { return (int)sys_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP); }

// SO_REUSEADDR lets the port be bound while closed connections on it are still in time-wait. A
// failed bind or listen closes the socket and gives -1, so the caller has nothing to clean up.
int listener(unsigned short port, int backlog = 4, unsigned a = LOOPBACK) {
  int fd = tcp_socket();
  int one = 1;
  sys_setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in4 s = addr(a, port);
  if (sys_bind(fd, &s, sizeof s) < 0 || sys_listen(fd, backlog) < 0) {
    sys_close(fd);
    return -1;
  }
  return fd;
}

// A connected pair over lo: the client and the accepted end.
struct pair {
  // -1 marks an end that is not open, and the destructor skips it. A case that closes an end
  // itself must set it back to -1, or the destructor would close that number a second time, when
  // it may belong to another file.
  int lfd = -1, c = -1, s = -1;
  explicit pair(unsigned short port) {
    lfd = listener(port);
    c = tcp_socket();
    sockaddr_in4 to = addr(LOOPBACK, port);
    // One thread can play both sides because the kernel completes the handshake for a listening
    // socket. connect() returns before anyone has called accept().
    long e = sys_connect(c, &to, sizeof to);
    // Accepting only after a successful connect matters, since this blocking call would otherwise
    // wait for a client that never comes.
    if (e == 0) s = (int)sys_accept4(lfd, nullptr, nullptr, 0);
    if (s < 0) tap_diag("pair on %u: connect %ld accept %d", port, e, s);
  }
  ~pair() {
    if (c >= 0) sys_close(c);
    if (s >= 0) sys_close(s);
    if (lfd >= 0) sys_close(lfd);
  }
  bool ok() const { return s >= 0; }
};

// Waits until fd is readable (or the time is up); the poll mask.
int wait_mask(int fd, short events, int ms = 2000) {
  pollfd p = {fd, events, 0};
  sys_poll(&p, 1, ms);
  // The result is 0 if the time ran out. Poll also reports errors and hang-ups nobody asked for,
  // so callers interested in one bit mask the result.
  return (unsigned short)p.revents;
}

// Blocks until `want` bytes are in. If the stream ends or fails earlier, it returns the bytes read
// so far, and only when there are none does it return the 0 or the negative error itself.
long recv_all(int fd, char *buf, unsigned want) {
  unsigned got = 0;
  while (got < want) {
    long n = sys_recv(fd, buf + got, want - got, 0);
    if (n <= 0) return got ? (long)got : n;
    got += (unsigned)n;
  }
  return got;
}

int get_int(int fd, int opt, long *err = nullptr) {
  // The odd starting value is what comes back if the call fails without writing, so a failed read
  // does not pass for an expected setting.
  int v = -12345, len = sizeof v;
  long e = sys_getsockopt(fd, SOL_TCP, opt, &v, &len);
  if (err) *err = e;
  return v;
}
long set_int(int fd, int opt, int v) { return sys_setsockopt(fd, SOL_TCP, opt, &v, sizeof v); }

// Shared by the bulk cases. Each fills the part it depends on first, because earlier cases leave
// their own bytes or received data in it.
char buf[65536];
int sigpipes;

void on_sigpipe(int) { sigpipes++; }

void data_then_end() {
  pair p(8001);
  if (!tap_ok(p.ok(), "a client connects and the listener accepts")) return;
  TAP_EQ(sys_send(p.c, "hello", 5, 0), 5, "the client sends 5 bytes");
  // Zeroed and larger than the text, so the five bytes received are already terminated for the
  // string comparison.
  char b[16] = {};
  TAP_EQ(recv_all(p.s, b, 5), 5, "the server reads them");
  TAP_STREQ(b, "hello", "the bytes arrive in order");
  TAP_EQ(sys_shutdown(p.c, SHUT_WR), 0, "the client shuts its sending side");
  TAP_EQ(sys_recv(p.s, b, sizeof b, 0), 0, "the server reads the end of the stream");
  // The whole mask is compared, not single bits: 0x1 + 0x40 + 0x4 + 0x2000 is 0x2045. The client
  // ended only its own direction, so the server stays writable.
  TAP_EQ(wait_mask(p.s, POLLIN | POLLRDNORM | POLLOUT | POLLRDHUP), POLLIN | POLLRDNORM | POLLRDHUP | POLLOUT,
         "the half-closed server polls readable, read-hang-up and still writable (0x2045)");
  TAP_EQ(sys_send(p.s, "reply", 5, 0), 5, "the server still replies");
  sys_close(p.s);
  p.s = -1;
  memset(b, 0, sizeof b);
  TAP_EQ(recv_all(p.c, b, 5), 5, "the client reads the reply");
  TAP_STREQ(b, "reply", "the reply is intact");
  TAP_EQ(sys_recv(p.c, b, sizeof b, 0), 0, "then the end of the stream");
}

void peeking() {
  pair p(8002);
  if (!p.ok()) return;
  sys_send(p.c, "abcdef", 6, 0);
  // A receive returns what has arrived so far, so the peeks wait until the segment is there.
  wait_mask(p.s, POLLIN);
  char a[8] = {}, b[8] = {}, c[8] = {};
  TAP_EQ(sys_recv(p.s, a, 6, MSG_PEEK), 6, "a peek returns the bytes");
  TAP_EQ(sys_recv(p.s, b, 6, MSG_PEEK), 6, "a second peek returns them again");
  TAP_EQ(recv_all(p.s, c, 6), 6, "a read returns them once more");
  tap_ok(!memcmp(a, "abcdef", 6) && !memcmp(b, a, 6) && !memcmp(c, a, 6), "all three are the same bytes");
}

// Sends "ab", then "c" as urgent data, then "de", so the urgent byte lies in the middle of the
// stream. The two modes use different ports and so never share a listener.
void urgent(bool inline_) {
  pair p(inline_ ? 8004 : 8003);
  if (!p.ok()) return;
  int one = 1;
  if (inline_) sys_setsockopt(p.s, SOL_SOCKET, SO_OOBINLINE, &one, sizeof one);
  sys_send(p.c, "ab", 2, 0);
  sys_send(p.c, "c", 1, MSG_OOB);
  sys_send(p.c, "de", 2, 0);
  // All five bytes are there once the second write arrived.
  for (int i = 0; i < 50; i++) {
    int n = 0;
    ioctl(p.s, SIOCINQ, &n);
    // In line, all five bytes are counted. Out of line the count stops at the urgent byte, so 2 is
    // as much as it is expected to show here.
    if (n >= (inline_ ? 5 : 2)) break;
    wait_mask(p.s, POLLIN, 20);
  }
  char b[16] = {};
  if (inline_) {
    TAP_EQ(recv_all(p.s, b, 5), 5, "with SO_OOBINLINE the urgent byte stays in the stream");
    TAP_STREQ(b, "abcde", "the stream reads abcde");
    // In line the byte is ordinary stream data and none is set aside for MSG_OOB to fetch.
    TAP_EQ(sys_recv(p.s, b, 1, MSG_OOB), -EINVAL, "and MSG_OOB gives -22");
    return;
  }
  TAP_EQ(wait_mask(p.s, POLLPRI) & POLLPRI, POLLPRI, "poll reports the urgent byte");
  // The read asks for 16 bytes and still returns 2, because it does not cross the urgent mark.
  // This leaves the reader exactly at the mark for the next check.
  TAP_EQ(sys_recv(p.s, b, sizeof b, 0), 2, "a normal read stops before the urgent byte");
  int mark = -1;
  ioctl(p.s, SIOCATMARK, &mark);
  TAP_EQ(mark, 1, "SIOCATMARK says the mark is reached");
  char o = 0;
  TAP_EQ(sys_recv(p.s, &o, 1, MSG_OOB), 1, "MSG_OOB reads the urgent byte");
  TAP_EQ(o, 'c', "it is the byte sent out of band");
  TAP_EQ(sys_recv(p.s, &o, 1, MSG_OOB), -EINVAL, "a second MSG_OOB read gives -22");
  memset(b, 0, sizeof b);
  // The urgent byte was already taken through MSG_OOB, so the stream goes on with "d".
  TAP_EQ(recv_all(p.s, b, 2), 2, "the next read skips the urgent byte");
  TAP_STREQ(b, "de", "and returns the rest");
}
void urgent_out_of_line() { urgent(false); }
void urgent_inline() { urgent(true); }

void queue_ioctls() {
  pair p(8005);
  if (!p.ok()) return;
  int n = -1;
  TAP_EQ(ioctl(p.lfd, SIOCINQ, &n), -EINVAL, "FIONREAD on a listener gives -22");
  TAP_EQ(ioctl(p.lfd, SIOCOUTQ, &n), -EINVAL, "SIOCOUTQ on a listener gives -22");
  TAP_EQ(ioctl(p.lfd, SIOCOUTQNSD, &n), -EINVAL, "SIOCOUTQNSD on a listener gives -22");
  sys_send(p.c, "12345", 5, 0);
  sys_shutdown(p.c, SHUT_WR);
  // Waits for the read-hang-up bit rather than for data: the bytes may arrive before the FIN, and
  // the count below is meant to be taken with the FIN already in.
  for (int i = 0; i < 50 && !(wait_mask(p.s, POLLRDHUP, 20) & POLLRDHUP); i++) {
  }
  TAP_EQ(ioctl(p.s, SIOCINQ, &n), 0, "FIONREAD works on a connection");
  TAP_EQ(n, 5, "and counts the five bytes, not the FIN");
  int q = -1, nsd = -1;
  // The FIN counts until its ACK is back.
  for (int i = 0; i < 50 && q; i++) {
    ioctl(p.c, SIOCOUTQ, &q);
    // The server sends nothing in this case, so polling the client for input serves as a pause of
    // up to 20 ms between two looks at the queue.
    if (q) wait_mask(p.c, POLLIN, 20);
  }
  ioctl(p.c, SIOCOUTQNSD, &nsd);
  TAP_EQ(q, 0, "nothing of the client's stays unacknowledged");
  TAP_EQ(nsd, 0, "nothing stays unsent");
  char b[8];
  TAP_EQ(sys_recv(p.lfd, b, 1, 0), -ENOTCONN, "recv on a listener gives -134");
  int fresh = tcp_socket();
  TAP_EQ(sys_recv(fresh, b, 1, 0), -ENOTCONN, "recv on a socket never connected gives -134");
  sys_close(fresh);
}

void send_errors() {
  ksigaction act = {0, (void *)on_sigpipe, {}};
  // Replaces the ignored SIGPIPE that main() sets up, so that signals can be counted. The last
  // argument is the size of the signal mask in bytes.
  vu_syscall(NR_rt_sigaction, SIGPIPE, (long)&act, 0, 16);
  pair p(8006);
  if (!p.ok()) return;
  sys_shutdown(p.c, SHUT_WR);
  sigpipes = 0;
  TAP_EQ(sys_send(p.c, "x", 1, 0), -EPIPE, "a send after SHUT_WR gives -32");
  TAP_EQ(sigpipes, 1, "with SIGPIPE");
  TAP_EQ(sys_send(p.c, "x", 1, MSG_NOSIGNAL), -EPIPE, "with MSG_NOSIGNAL it gives -32");
  TAP_EQ(sigpipes, 1, "without the signal");
  // Goes back to ignoring SIGPIPE, which the cases after this one expect.
  ksigaction ign = {0, (void *)SIG_IGN, {}};
  vu_syscall(NR_rt_sigaction, SIGPIPE, (long)&ign, 0, 16);
}

void resets_from_close() {
  {
    pair p(8007);
    if (!p.ok()) return;
    sys_send(p.c, "unread", 6, 0);
    // The bytes must be in the server's queue before the close, because unread data there is what
    // turns the close into a reset.
    wait_mask(p.s, POLLIN);
    sys_close(p.s);  // with unread data: a reset, not a FIN
    p.s = -1;
    char b[8];
    wait_mask(p.c, POLLIN);
    // This read reports the reset and clears the pending error. That is why the send after it
    // gives EPIPE and not ECONNRESET again.
    TAP_EQ(sys_recv(p.c, b, sizeof b, 0), -ECONNRESET, "closing with unread data resets the peer (-131)");
    TAP_EQ(sys_send(p.c, "x", 1, MSG_NOSIGNAL), -EPIPE, "the next send on the reset connection gives -32");
  }
  {
    pair p(8008);
    if (!p.ok()) return;
    // Linger switched on with a time of 0 makes close() drop the connection with a reset instead
    // of an orderly FIN. No unread data is needed here.
    linger_opt lo = {1, 0};
    TAP_EQ(sys_setsockopt(p.s, SOL_SOCKET, SO_LINGER, &lo, sizeof lo), 0, "SO_LINGER 0 is set");
    sys_close(p.s);
    p.s = -1;
    char b[8];
    wait_mask(p.c, POLLIN);
    TAP_EQ(sys_recv(p.c, b, sizeof b, 0), -ECONNRESET, "closing with linger 0 resets the peer");
  }
}

void full_nonblocking_send() {
  pair p(8009);
  if (!p.ok()) return;
  int small = 4096;
  // Small buffers at both ends fill after a few sends. The loop below is bounded anyway, at 1000
  // sends of 4096 bytes.
  sys_setsockopt(p.c, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  sys_setsockopt(p.s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  memset(buf, 'z', sizeof buf);
  long total = 0, last = 0;
  for (int i = 0; i < 1000; i++) {
    last = sys_send(p.c, buf, 4096, MSG_DONTWAIT);
    if (last < 0) break;
    // A send may take only part of the 4096 bytes, so the returned counts are added up, and the
    // reader is held to exactly that sum.
    total += last;
  }
  TAP_EQ(last, -EAGAIN, "a non-blocking send into full buffers gives -11");
  tap_ok(total > 0, "after queueing %ld bytes", total);
  long got = 0;
  for (;;) {
    long n = sys_recv(p.s, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) {
      // An empty receive queue does not mean the end: the client's queue can send more once
      // reading has opened the window. The loop stops when everything is in, or when nothing has
      // arrived for a second.
      if (got >= total || wait_mask(p.s, POLLIN, 1000) == 0) break;
      continue;
    }
    got += n;
  }
  TAP_EQ(got, total, "the reader gets every queued byte");
}

// Passes the descriptor to repair_without_right(), which takes no arguments. The child inherits
// the open socket along with this value.
int repair_fd = -1;
int repair_without_right() {
  // Giving up the user id cannot be undone, so this must run in a child. The main program needs
  // its rights for the repair-mode case.
  vu_syscall(NR_setuid, 1000);
  return set_int(repair_fd, TCP_REPAIR, 1) == -EPERM ? 0 : 1;
}

void options() {
  pair p(8010);
  if (!p.ok()) return;
  int fd = p.c;
  struct row {
    int opt, value;
    long want;
    const char *what;
  };
  // Most rows sit on either side of a limit: a segment size of 87 is refused and 88 taken, 32767
  // taken and 32768 refused. Accepted rows do change the connection, which the rest of the case
  // goes on using.
  static const row rows[] = {
      {TCP_MAXSEG, 87, -EINVAL, "TCP_MAXSEG 87"},      {TCP_MAXSEG, 32768, -EINVAL, "TCP_MAXSEG 32768"},
      {TCP_MAXSEG, 88, 0, "TCP_MAXSEG 88"},            {TCP_MAXSEG, 32767, 0, "TCP_MAXSEG 32767"},
      {TCP_KEEPIDLE, 0, -EINVAL, "TCP_KEEPIDLE 0"},    {TCP_KEEPIDLE, 32768, -EINVAL, "TCP_KEEPIDLE 32768"},
      {TCP_KEEPIDLE, 1, 0, "TCP_KEEPIDLE 1"},          {TCP_KEEPINTVL, 0, -EINVAL, "TCP_KEEPINTVL 0"},
      {TCP_KEEPCNT, 128, -EINVAL, "TCP_KEEPCNT 128"},  {TCP_KEEPCNT, 127, 0, "TCP_KEEPCNT 127"},
      {TCP_SYNCNT, 0, -EINVAL, "TCP_SYNCNT 0"},        {TCP_SYNCNT, 128, -EINVAL, "TCP_SYNCNT 128"},
      {TCP_WINDOW_CLAMP, 0, -EINVAL, "TCP_WINDOW_CLAMP 0 on a connection"},
      {TCP_USER_TIMEOUT, -1, -EINVAL, "TCP_USER_TIMEOUT -1"},
      {14, 1, -ENOPROTOOPT, "option 14"},              {TCP_INFO, 1, -ENOPROTOOPT, "setting TCP_INFO"},
  };
  for (const row &r : rows) TAP_EQ(set_int(fd, r.opt, r.value), r.want, "%s gives %ld", r.what, r.want);
  long e;
  get_int(fd, 14, &e);
  TAP_EQ(e, -ENOPROTOOPT, "getting option 14 gives -99");
  TAP_EQ(set_int(p.lfd, TCP_DEFER_ACCEPT, 10), 0, "TCP_DEFER_ACCEPT 10 is taken");
  // The seconds are kept as a number of retransmissions with doubling waits. For 10 seconds 1 + 2
  // + 4 = 7 is too short, so a fourth wait of 8 is added, and reading back gives the sum, 15.
  TAP_EQ(get_int(p.lfd, TCP_DEFER_ACCEPT), 15, "and reads back as 15 (1 + 2 + 4 + 8)");
  TAP_EQ(set_int(fd, TCP_LINGER2, 100000), 0, "TCP_LINGER2 above the FIN timeout is taken");
  TAP_EQ(get_int(fd, TCP_LINGER2), 60, "and reads back as the FIN timeout, 60 s");
  TAP_EQ(set_int(fd, TCP_WINDOW_CLAMP, 100), 0, "TCP_WINDOW_CLAMP 100 is taken");
  TAP_EQ(get_int(fd, TCP_WINDOW_CLAMP), 1120, "and raised to 1120");
  TAP_EQ(set_int(fd, TCP_USER_TIMEOUT, 1500), 0, "TCP_USER_TIMEOUT 1500 ms is taken");
  TAP_EQ(get_int(fd, TCP_USER_TIMEOUT), 1500, "and reads back");
  set_int(fd, TCP_NODELAY, 1);
  TAP_EQ(get_int(fd, TCP_NODELAY), 1, "TCP_NODELAY reads back 1");
  set_int(fd, TCP_QUICKACK, 0);
  TAP_EQ(get_int(fd, TCP_QUICKACK), 0, "TCP_QUICKACK 0 reads back 0");
  // The length, not a terminator, ends the name: 4 bytes for "reno".
  TAP_EQ(sys_setsockopt(fd, SOL_TCP, TCP_CONGESTION, "reno", 4), 0, "TCP_CONGESTION takes reno");
  TAP_EQ(sys_setsockopt(fd, SOL_TCP, TCP_CONGESTION, "nosuch", 6), -ENOENT, "and an unknown name gives -2");
  char cc[16] = {};
  int cl = sizeof cc;
  TAP_EQ(sys_getsockopt(fd, SOL_TCP, TCP_CONGESTION, cc, &cl), 0, "TCP_CONGESTION reads");
  TAP_STREQ(cc, "reno", "the socket's algorithm");
  unsigned char info[144];
  // The length is both input and output: it offers a size and comes back as the number of bytes
  // written. It has to be set again before every call.
  int il = 104;
  TAP_EQ(sys_getsockopt(fd, SOL_TCP, TCP_INFO, info, &il), 0, "TCP_INFO with 104 bytes");
  TAP_EQ(il, 104, "gives 104 bytes");
  il = 200;
  sys_getsockopt(fd, SOL_TCP, TCP_INFO, info, &il);
  TAP_EQ(il, 144, "and at most the 144-byte record");
  TAP_EQ(info[0], 1, "whose state is ESTABLISHED");
  TAP_EQ(set_int(fd, TCP_SAVE_SYN, 2), -EINVAL, "TCP_SAVE_SYN 2 gives -22");
  // TCP_REPAIR needs the network-administration right: refused to a child
  // that gave its rights up with its user id.
  repair_fd = fd;
  TAP_EQ(run_in_child(repair_without_right), 0, "TCP_REPAIR without the right gives -1");
}

// Repair mode on a socket that never connected (this program holds the
// network-administration right).
void repair() {
  int fd = tcp_socket();
  // Tried before repair mode is switched on, since the same call succeeds further down.
  TAP_EQ(set_int(fd, TCP_REPAIR_QUEUE, 1), -EPERM, "TCP_REPAIR_QUEUE outside repair mode gives -1");
  TAP_EQ(set_int(fd, TCP_REPAIR, 2), -EINVAL, "TCP_REPAIR 2 gives -22");
  TAP_EQ(set_int(fd, TCP_REPAIR, 1), 0, "TCP_REPAIR 1 on a closed socket");
  TAP_EQ(get_int(fd, TCP_REPAIR), 1, "reads back 1");
  TAP_EQ(set_int(fd, TCP_REPAIR_QUEUE, 3), -EINVAL, "queue 3 gives -22");
  TAP_EQ(set_int(fd, TCP_REPAIR_QUEUE, -1), -EINVAL, "queue -1 gives -22");
  long e;
  // Entering repair mode selects no queue, and the two refused selections did not change that, so
  // there is no sequence number to read. Only the error is looked at.
  get_int(fd, TCP_QUEUE_SEQ, &e);
  TAP_EQ(e, -EINVAL, "TCP_QUEUE_SEQ with no queue selected gives -22");
  // The selection lasts until the next one, and TCP_QUEUE_SEQ acts on whichever queue is selected:
  // 2 for sending, 1 for receiving.
  TAP_EQ(set_int(fd, TCP_REPAIR_QUEUE, 2), 0, "the send queue is selected");
  TAP_EQ(set_int(fd, TCP_QUEUE_SEQ, 123456), 0, "its sequence is set");
  TAP_EQ(get_int(fd, TCP_QUEUE_SEQ), 123456, "and reads back");
  TAP_EQ(set_int(fd, TCP_REPAIR_QUEUE, 1), 0, "the receive queue is selected");
  TAP_EQ(set_int(fd, TCP_QUEUE_SEQ, 654321), 0, "its sequence is set");
  TAP_EQ(get_int(fd, TCP_QUEUE_SEQ), 654321, "and reads back");
  // One pair of option code and value: TCP option 2, the maximum segment size, with 1400.
  unsigned opts[2] = {2, 1400};
  TAP_EQ(sys_setsockopt(fd, SOL_TCP, TCP_REPAIR_OPTIONS, opts, sizeof opts), -EPERM,
         "TCP_REPAIR_OPTIONS outside ESTABLISHED gives -1");
  TAP_EQ(set_int(fd, TCP_TIMESTAMP, 1000), 0, "TCP_TIMESTAMP is taken in repair mode");
  TAP_EQ(set_int(fd, TCP_REPAIR, 0), 0, "repair mode ends");
  TAP_EQ(set_int(fd, TCP_TIMESTAMP, 1000), -EPERM, "and TCP_TIMESTAMP then gives -1");
  sys_close(fd);
}

// Option values and lengths of every kind leave a connection working.
void option_fuzz() {
  pair p(8018);
  if (!p.ok()) return;
  static const int values[] = {-1, 0, 1, 2, 255, 65536, 0x7fffffff, (int)0x80000000};
  static const int lengths[] = {0, 1, 3, 4, 8, 200};
  unsigned char big[200];
  int crashes = 0;
  // Of the 41 option numbers 8 are skipped. The other 33, with 8 values and 6 lengths each, give
  // 1584 pairs of a set and a get.
  for (int opt = 0; opt <= 40; opt++) {
    if (opt == TCP_REPAIR || opt == TCP_REPAIR_QUEUE || opt == TCP_QUEUE_SEQ || opt == TCP_LINGER2 ||
        opt == TCP_USER_TIMEOUT || opt == TCP_CORK || opt == TCP_MAXSEG || opt == TCP_WINDOW_CLAMP)
      continue;  // would change the connection the check then uses
    for (int v : values)
      for (int len : lengths) {
        // The value is placed at the start of a zeroed 200-byte buffer, so even the longest length
        // points at real memory and a bad-address answer cannot be justified. Lengths 1 and 3 pass
        // only part of the integer.
        memset(big, 0, sizeof big);
        memcpy(big, &v, sizeof v);
        long r = sys_setsockopt(p.c, SOL_TCP, opt, big, len);
        int gl = len;
        long g = sys_getsockopt(p.c, SOL_TCP, opt, big, &gl);
        // Any other error is a proper refusal and is not judged. The data sent afterwards shows
        // whether the connection survived.
        if (r == -EFAULT || g == -EFAULT) crashes++;
      }
  }
  TAP_EQ(crashes, 0, "no option answer is a bad address");
  sys_send(p.c, "alive", 5, 0);
  char b[8] = {};
  TAP_EQ(recv_all(p.s, b, 5), 5, "the connection still carries data");
  TAP_STREQ(b, "alive", "intact");
}

void saved_syn() {
  int lfd = tcp_socket();
  int one = 1;
  sys_setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Must be set before the client connects, or that connection's SYN is not kept. It is set on the
  // listener, but the headers are read from the accepted socket.
  set_int(lfd, TCP_SAVE_SYN, 1);
  sockaddr_in4 s = addr(LOOPBACK, 8011);
  sys_bind(lfd, &s, sizeof s);
  sys_listen(lfd, 4);
  int c = tcp_socket();
  sys_connect(c, &s, sizeof s);
  int a = (int)sys_accept4(lfd, nullptr, nullptr, 0);
  unsigned char syn[128];
  // Too small on purpose. The failed call writes the needed length into `len` and keeps the saved
  // SYN, so the full read after it still succeeds.
  int len = 8;
  TAP_EQ(sys_getsockopt(a, SOL_TCP, TCP_SAVED_SYN, syn, &len), -EINVAL, "TCP_SAVED_SYN into 8 bytes gives -22");
  tap_ok(len >= 40, "and the length it needs (%d)", len);
  len = sizeof syn;
  TAP_EQ(sys_getsockopt(a, SOL_TCP, TCP_SAVED_SYN, syn, &len), 0, "TCP_SAVED_SYN reads the SYN's headers");
  // 0x45 is IP version 4 with a 20-byte header, and byte 9 holds protocol 6, TCP. The TCP flags
  // are at byte 13 of the TCP header, which is 20 + 13 = 33, where 0x02 is SYN.
  tap_ok(len >= 40 && syn[0] == 0x45 && syn[9] == 6 && (syn[33] & 0x02), "an IPv4 header, then a TCP SYN (%d bytes)",
         len);
  len = sizeof syn;
  sys_getsockopt(a, SOL_TCP, TCP_SAVED_SYN, syn, &len);
  TAP_EQ(len, 0, "the saved SYN is gone once read");
  sys_close(a);
  sys_close(c);
  sys_close(lfd);
}

void info_after_transfer() {
  pair p(8012);
  if (!p.ok()) return;
  memset(buf, 'q', sizeof buf);
  long sent = 0;
  while (sent < 100000) {
    // Sends what is left, at most one buffer: a full first send takes 65536 bytes and leaves
    // 34464. Nobody reads until this loop ends, so the buffers of both sockets must hold all
    // 100000 bytes, or the blocking send would never return.
    long n = sys_send(p.c, buf, 100000 - sent > (long)sizeof buf ? sizeof buf : (unsigned)(100000 - sent), 0);
    if (n <= 0) break;
    sent += n;
  }
  long got = 0;
  while (got < 100000) {
    long n = sys_recv(p.s, buf, sizeof buf, 0);
    if (n <= 0) break;
    got += n;
  }
  TAP_EQ(got, 100000, "100000 bytes cross");
  // Let the last ACK reach the sender.
  for (int i = 0; i < 50; i++) {
    // The sender's counters are final only when nothing is left unacknowledged, so the records are
    // read after this queue is empty.
    int q = -1;
    ioctl(p.c, SIOCOUTQ, &q);
    if (!q) break;
    wait_mask(p.c, POLLIN, 20);
  }
  unsigned char ci[144], si[144];
  int l = 144;
  sys_getsockopt(p.c, SOL_TCP, TCP_INFO, ci, &l);
  l = 144;
  sys_getsockopt(p.s, SOL_TCP, TCP_INFO, si, &l);
  auto u32 = [](const unsigned char *b, int off) {
    // Puts four bytes together with the most significant first, the order in which this machine
    // stores an integer.
    return (unsigned)b[off] << 24 | b[off + 1] << 16 | b[off + 2] << 8 | b[off + 3];
  };
  TAP_EQ(ci[0], 1, "the sender's TCP_INFO says ESTABLISHED");
  // The SYN's sequence number is acknowledged too.
  TAP_EQ(u32(ci, 124), 100001, "the sender's bytes acknowledged, the SYN's included");
  // The receiver counts only data, hence one less than the sender's acknowledged total.
  TAP_EQ(u32(si, 132), 100000, "the receiver's bytes received");
  tap_ok(u32(ci, 16) > 0 && u32(ci, 80) >= 2, "MSS %u and window %u are set", u32(ci, 16), u32(ci, 80));
  tap_ok(u32(ci, 136) > 0 && u32(si, 140) > 0, "segments out %u, in %u", u32(ci, 136), u32(si, 140));
  tap_ok((ci[5] & 0x07) == 0x07, "timestamps, SACK and window scaling are on (0x%x)", ci[5]);
}

void disconnect_and_reconnect() {
  int lfd = listener(8013);
  int c = tcp_socket();
  sockaddr_in4 to = addr(LOOPBACK, 8013);
  TAP_EQ(sys_connect(c, &to, sizeof to), 0, "a client connects");
  int a = (int)sys_accept4(lfd, nullptr, nullptr, 0);
  sockaddr_in4 none = {};
  // Connecting to an address of family AF_UNSPEC dissolves the connection but leaves the socket
  // open, so the same descriptor can connect again below.
  none.family = AF_UNSPEC;
  TAP_EQ(sys_connect(c, &none, sizeof none), 0, "connect to AF_UNSPEC disconnects");
  char b[4];
  wait_mask(a, POLLIN);
  TAP_EQ(sys_recv(a, b, sizeof b, 0), -ECONNRESET, "the peer of the disconnected socket is reset");
  TAP_EQ(sys_connect(c, &to, sizeof to), 0, "the socket connects again");
  // The first accepted socket is still open after its reset, so the second connection needs its
  // own variable, and both have to be closed.
  int a2 = (int)sys_accept4(lfd, nullptr, nullptr, 0);
  TAP_EQ(sys_send(c, "ok", 2, 0), 2, "and sends");
  TAP_EQ(recv_all(a2, b, 2), 2, "to the new peer");
  sys_close(a2);
  sys_close(a);
  sys_close(c);
  sys_close(lfd);
}

void splice_and_sendfile() {
  pair p(8014);
  if (!p.ok()) return;
  // Multiplying by 7 goes through all 256 byte values before repeating, so lost or shifted bytes
  // show up in the comparison.
  for (int i = 0; i < 3000; i++) buf[i] = (char)(i * 7);
  sys_send(p.c, buf, 3000, 0);
  int pipefd[2];
  sys_pipe(pipefd);
  long total = 0;
  // One splice may move less than asked. The pipe is not read until the loop is over, so it must
  // have room for all 3000 bytes.
  while (total < 3000) {
    long n = sys_splice(p.s, pipefd[1], 3000 - (unsigned)total);
    if (n <= 0) break;
    total += n;
  }
  TAP_EQ(total, 3000, "splice moves 3000 socket bytes into a pipe");
  static char back[3000];
  TAP_EQ(sys_read(pipefd[0], back, sizeof back), 3000, "the pipe gives them back");
  tap_ok(!memcmp(back, buf, 3000), "unchanged");
  sys_close(pipefd[0]);
  sys_close(pipefd[1]);

  int f = (int)sys_open("/init", O_RDONLY);
  static char file[8192];
  long flen = sys_read(f, file, sizeof file);
  sys_close(f);
  // Opened again because the read above moved the position, and sendfile starts from the file's
  // own position. The same descriptor would send the bytes after those kept in `file`.
  f = (int)sys_open("/init", O_RDONLY);
  TAP_EQ(sys_sendfile(p.c, f, (unsigned)flen), flen, "sendfile sends a file's first %ld bytes", flen);
  sys_close(f);
  static char got[8192];
  TAP_EQ(recv_all(p.s, got, (unsigned)flen), flen, "the peer reads them");
  tap_ok(!memcmp(got, file, (size_t)flen), "as they are in the file");
}

void fast_open() {
  int lfd = listener(8015);
  int c = tcp_socket();
  // Adds the non-blocking bit to the flags already set. Without it the send would wait for the
  // handshake instead of returning -EINPROGRESS.
  sys_fcntl(c, F_SETFL, sys_fcntl(c, F_GETFL, 0) | O_NONBLOCK_FL);
  sockaddr_in4 to = addr(LOOPBACK, 8015);
  // This call names the destination because it also does the work of connect(). With no cookie for
  // the server it falls back to the ordinary handshake.
  TAP_EQ(sys_sendto(c, "tfo", 3, MSG_FASTOPEN, &to, sizeof to), -EINPROGRESS,
         "a non-blocking fast-open send without a cookie gives -150");
  TAP_EQ(wait_mask(c, POLLOUT) & POLLOUT, POLLOUT, "the connection completes");
  int a = (int)sys_accept4(lfd, nullptr, nullptr, 0);
  tap_ok(a >= 0, "and is accepted");
  sys_close(a);
  sys_close(c);
  sys_close(lfd);
}

void more_corks() {
  pair p(8016);
  if (!p.ok()) return;
  TAP_EQ(sys_send(p.c, "abc", 3, MSG_MORE), 3, "a send with MSG_MORE queues");
  int nsd = -1;
  ioctl(p.c, SIOCOUTQNSD, &nsd);
  TAP_EQ(nsd, 3, "and holds its 3 bytes back");
  sys_send(p.c, "def", 3, 0);
  char b[8] = {};
  TAP_EQ(recv_all(p.s, b, 6), 6, "a send without it pushes both");
  TAP_STREQ(b, "abcdef", "in order");
  // TCP_NODELAY comes first so that uncorking sends at once. While the cork is in, it wins over
  // TCP_NODELAY, as the count of 2 held bytes shows.
  set_int(p.c, TCP_NODELAY, 1);
  set_int(p.c, TCP_CORK, 1);
  sys_send(p.c, "gh", 2, 0);
  ioctl(p.c, SIOCOUTQNSD, &nsd);
  TAP_EQ(nsd, 2, "a corked socket holds its bytes");
  set_int(p.c, TCP_CORK, 0);
  ioctl(p.c, SIOCOUTQNSD, &nsd);
  TAP_EQ(nsd, 0, "clearing TCP_CORK on a TCP_NODELAY socket pushes them at once");
}

// /proc/net/tcp: its lines, and the same text whatever the read size.
void proc_listing() {
  // Address 0 listens on every interface and is listed as 00000000:0016. Together with the pair's
  // listener and its two ends that makes four sockets, so with the header the text is 5 * 150 =
  // 750 bytes if no other socket exists.
  int l22 = listener(22, 4, 0);
  pair p(8017);
  static char whole[16384], piece[16384];
  int f = (int)sys_open("/proc/net/tcp", O_RDONLY);
  long n = 0, r;
  while ((r = sys_read(f, whole + n, sizeof whole - 1 - (size_t)n)) > 0) n += r;
  sys_close(f);
  // The reads above leave one byte of `whole` free, so the terminator the string searches need has
  // a place.
  whole[n] = 0;
  tap_ok(n > 0 && n % 150 == 0, "/proc/net/tcp is whole 150-byte lines (%ld bytes)", n);
  tap_ok(!strncmp(whole, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode",
                  96),
         "it starts with the header");
  tap_ok(strstr(whole, ": 00000000:0016 00000000:0000 0A ") != nullptr, "the listener on 0.0.0.0:22 shows state 0A");
  // Port 8017 is 0x1F51. The address reads 7F000001 in plain order because this machine stores it
  // in network order.
  tap_ok(strstr(whole, ": 7F000001:1F51 00000000:0000 0A ") != nullptr, "the listener on 127.0.0.1:8017");
  tap_ok(strstr(whole, " 01 ") != nullptr, "an established connection shows state 01");
  bool same = true;
  // Every size here is shorter than a line, so each line is split over several reads and the
  // listing has to resume in its middle. The first size that differs is reported and ends the
  // loop.
  for (int size = 1; size <= 149 && same; size++) {
    f = (int)sys_open("/proc/net/tcp", O_RDONLY);
    long m = 0;
    while ((r = sys_read(f, piece + m, (size_t)size)) > 0 && m < (long)sizeof piece - 150) m += r;
    sys_close(f);
    if (m != n || memcmp(piece, whole, (size_t)n)) {
      tap_diag("reads of %d bytes give %ld bytes", size, m);
      same = false;
    }
  }
  tap_ok(same, "reads of 1 to 149 bytes give every line exactly once");
  sys_close(l22);
}

// One connection over lo on the listener: 4 KiB each way, each in one
// send (more than a buffer's linear room, so both ends copy into their
// page fragment), then closed by the client first or by the server first.
bool exchange_4k(int lfd, unsigned short port, bool client_first) {
  static char out[4096], in[4096];
  int c = tcp_socket();
  sockaddr_in4 to = addr(LOOPBACK, port);
  if (sys_connect(c, &to, sizeof to)) {
    sys_close(c);
    return false;
  }
  int s = (int)sys_accept4(lfd, nullptr, nullptr, 0);
  // The chain stops at the first failure, so a recv_all() never waits for bytes that were not
  // sent. Only the counts are compared, not the contents.
  bool ok = s >= 0 && sys_send(c, out, sizeof out, 0) == (long)sizeof out &&
            recv_all(s, in, sizeof in) == (long)sizeof in && sys_send(s, out, sizeof out, 0) == (long)sizeof out &&
            recv_all(c, in, sizeof in) == (long)sizeof in;
  // The end that closes first is the one left in time-wait, so the two orders send the sockets
  // through different ways of being freed.
  sys_close(client_first ? c : s);
  if (s >= 0) sys_close(client_first ? s : c);
  return ok;
}

// Every socket gives its send page back when it goes, however it was
// closed: 1,000 connections leave free memory where it was (a kept page
// fragment would cost 32 KiB each). Time-wait sockets are waited out (the
// board skips idle time), and a first round warms the caches.
void page_fragments_come_back() {
  constexpr unsigned short PORT = 8030;
  int lfd = listener(PORT, 8);
  if (!tap_ok(lfd >= 0, "a listener")) return;
  auto settle = [] { sleep_ms_whole(70000); };  // time-wait lasts 60 s
  bool ok = true;
  // Alternates the closing side so that both ways of closing are warmed up. These connections are
  // not counted.
  for (unsigned i = 0; i < 50; i++) ok &= exchange_4k(lfd, PORT, i & 1);
  settle();
  // Taken only after the warm-up's time-wait sockets have gone. Otherwise their memory would be
  // freed during the measurement and could hide a loss.
  long start = proc_meminfo_kb("MemFree:");
  for (int client_first = 1; client_first >= 0; client_first--) {
    unsigned done = 0;
    // Stops at the first failed exchange, so `done` tells how many worked before it.
    for (; done < 500 && exchange_4k(lfd, PORT, client_first); done++) {
    }
    TAP_EQ(done, 500u, "500 connections of 4 KiB each way, the %s closing first", client_first ? "client" : "server");
    ok &= done == 500;
  }
  settle();
  long end = proc_meminfo_kb("MemFree:");
  // The 256 kB of slack is worth eight kept fragments of 32 KiB. One kept per connection would
  // cost about 32,000 kB, far beyond it.
  tap_ok(ok && start > 0 && end >= start - 256, "MemFree %ld kB after 1,000 connections, %ld kB before", end, start);

  // A socket that sent, then was disconnected and made a listener: its
  // page stays its own, and the connections it accepts start without one.
  int l = tcp_socket();
  sockaddr_in4 to = addr(LOOPBACK, PORT);
  static char b[4096];
  TAP_EQ(sys_connect(l, &to, sizeof to), 0, "a socket connects");
  int a = (int)sys_accept4(lfd, nullptr, nullptr, 0);
  TAP_EQ(sys_send(l, b, sizeof b, 0), (long)sizeof b, "and sends 4 KiB");
  TAP_EQ(recv_all(a, b, sizeof b), (long)sizeof b, "which arrive");
  sockaddr_in4 none = {};
  none.family = AF_UNSPEC;
  TAP_EQ(sys_connect(l, &none, sizeof none), 0, "it disconnects");
  sys_close(a);
  // A port of its own, because `lfd` is still listening on PORT.
  sockaddr_in4 me = addr(LOOPBACK, PORT + 1);
  tap_ok(sys_bind(l, &me, sizeof me) == 0 && sys_listen(l, 4) == 0, "and listens");
  unsigned accepted = 0;
  // Adds one for each successful exchange, with the server, the client and the server closing
  // first in turn.
  for (unsigned i = 0; i < 3; i++) accepted += exchange_4k(l, PORT + 1, i & 1);
  TAP_EQ(accepted, 3u, "three connections through it each way and closed");
  sys_close(l);
  sys_close(lfd);
}

const tap_case cases[] = {
    // First, while the tables hold only this case's sockets: the listing
    // is exact only while they do not change.
    {"/proc/net/tcp", proc_listing},
    {"data, the end of the stream and half-close", data_then_end},
    {"peeking", peeking},
    {"urgent data out of line", urgent_out_of_line},
    {"urgent data inline", urgent_inline},
    {"queue ioctls", queue_ioctls},
    {"send errors after shutdown", send_errors},
    {"resets from close", resets_from_close},
    {"a full non-blocking send", full_nonblocking_send},
    {"options", options},
    {"the saved SYN", saved_syn},
    {"repair mode", repair},
    {"option values and lengths", option_fuzz},
    {"TCP_INFO after a transfer", info_after_transfer},
    {"disconnect and reconnect", disconnect_and_reconnect},
    {"splice and sendfile", splice_and_sendfile},
    {"fast open", fast_open},
    {"MSG_MORE and TCP_CORK", more_corks},
    {"page fragments come back", page_fragments_come_back},
};

}  // namespace

int main(int, char **, char **) {
  hold_std_descriptors("/", O_RDONLY);
  sys_mkdir("/proc", 0555);
  // The socket listing and the free-memory figures are both read from /proc, so it must be mounted
  // before the cases run.
  sys_mount("proc", "/proc", "proc", 0, nullptr);
  if (!loopback_up()) tap_diag("lo could not be set up");
  ksigaction ign = {0, (void *)SIG_IGN, {}};
  // Several cases send on connections that are shut down or reset. With the default action SIGPIPE
  // would end the program there, so it is ignored and the error code is checked instead.
  vu_syscall(NR_rt_sigaction, SIGPIPE, (long)&ign, 0, 16);
  return tap_run_cases(cases);
}
