// /init of the netlink archive: the socket calls on netlink's user-socket
// protocol (no kernel socket behind it). Creation errors, ports and
// autobind, sending and receiving with truncation, refusals and a full
// receiver, credentials and packet information, options, the socket file
// (name, mode, attribute, reads), ownership ioctls and SIGIO, socketcall,
// the batch calls and /proc/net/netlink.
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

namespace {

// Scratch memory shared by the cases: big supplies payloads and buf takes most received data. Its
// 170000 bytes cover the longest length passed with it, 163809. Each case that binds fixed ports
// has its own hundred (7000, 7100 and so on) and closes its sockets at the end, so neither ports
// nor queued messages carry over to the next case.
char big[170000];
char buf[8192];

int nl_socket(int proto = NETLINK_USERSOCK, int type = SOCK_RAW) { return (int)sys_socket(AF_NETLINK, type, proto); }

// In a netlink address pid is the port, not necessarily a process id, and groups is a bit mask:
// nl_addr(0, 1) leaves the port to the kernel and joins group 1.
sockaddr_nl nl_addr(unsigned pid, unsigned groups = 0) { return sockaddr_nl{AF_NETLINK, 0, pid, groups}; }

// The address starts zeroed, so a failed getsockname reads as port 0, the same as a socket that
// has no port yet.
unsigned port_of(int fd) {
  sockaddr_nl a = {};
  int len = sizeof a;
  sys_getsockname(fd, &a, &len);
  return a.pid;
}

// Unicast only: the address names no groups. The result is the byte count or a negative errno,
// which callers compare directly.
long send_to(int fd, const void *p, unsigned n, unsigned port, int flags = 0) {
  sockaddr_nl a = nl_addr(port);
  return sys_sendto(fd, p, n, flags, &a, sizeof a);
}

// Each refused call has one argument wrong, so the errno shows which check turned it down.
void creation_errors() {
  TAP_EQ(sys_socket(41, SOCK_RAW, 0), -EAFNOSUPPORT, "a family of 41 is not supported");
  TAP_EQ(sys_socket(AF_NETLINK, 11, 0), -EINVAL, "a type of 11 is invalid");
  TAP_EQ(sys_socket(AF_NETLINK, SOCK_RAW | 0x100, 0), -EINVAL, "type bits other than the two flags are invalid");
  TAP_EQ(sys_socket(3, SOCK_DGRAM, 0), -EAFNOSUPPORT, "an unregistered family is not supported");
  TAP_EQ(sys_socket(AF_NETLINK, SOCK_STREAM, NETLINK_USERSOCK), -ESOCKTNOSUPPORT, "netlink has no stream sockets");
  TAP_EQ(sys_socket(AF_NETLINK, SOCK_RAW, 32), -EPROTONOSUPPORT, "protocol 32 does not exist");
  TAP_EQ(sys_socket(AF_NETLINK, SOCK_RAW, 20), -EPROTONOSUPPORT, "an unregistered protocol is refused");
  int fd = (int)sys_socket(AF_NETLINK, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_USERSOCK);
  tap_ok(fd >= 0, "a datagram socket with both flags");
  // Descriptor flags and file status flags are kept apart: bit 0 of F_GETFD is close-on-exec,
  // while O_NONBLOCK shows in F_GETFL.
  TAP_EQ(vu_syscall(NR_fcntl, fd, F_GETFD) & 1, 1, "close-on-exec is set");
  TAP_EQ(vu_syscall(NR_fcntl, fd, F_GETFL) & O_NONBLOCK, O_NONBLOCK, "the file is non-blocking");
  sys_close(fd);
}

// The order of calls matters. b fails to get 7000 and so is still unbound when it asks for port 0;
// it then takes the process id, which forces c and d onto negative ports. The process id must be
// free as a port at the start, so no earlier case may leave an autobound socket open.
void ports_and_autobind() {
  int a = nl_socket(), b = nl_socket(), c = nl_socket();
  sockaddr_nl addr = nl_addr(7000);
  TAP_EQ(sys_bind(a, &addr, sizeof addr), 0, "bind to port 7000");
  TAP_EQ(sys_bind(b, &addr, sizeof addr), -EADDRINUSE, "a second bind to the same port is refused");
  TAP_EQ(sys_bind(a, &addr, 11), -EINVAL, "an address shorter than 12 bytes is refused");
  sockaddr_nl other = nl_addr(7001), zero = nl_addr(0);
  TAP_EQ(sys_bind(a, &other, sizeof other), -EINVAL, "a bound socket cannot take another port");
  TAP_EQ(sys_bind(a, &zero, sizeof zero), -EINVAL, "nor port 0");
  TAP_EQ(sys_bind(b, &zero, sizeof zero), 0, "bind to port 0 chooses one");
  TAP_EQ(port_of(b), (unsigned)sys_getpid(), "the first automatic port is the process id");
  TAP_EQ(sys_connect(c, &addr, sizeof addr), 0, "connect binds automatically");
  // The port field is unsigned; the cast to int makes the fallback range visible as negative
  // numbers. If c gets -4097, d must get -4098.
  int cport = (int)port_of(c);
  tap_ok(cport <= -4097, "a taken process id gives a negative port (%d)", cport);
  int d = nl_socket();
  TAP_EQ(sys_connect(d, &addr, sizeof addr), 0, "a fourth socket autobinds too");
  TAP_EQ((int)port_of(d), cport - 1, "the next negative port is one lower");

  // getsockname with a 4-byte buffer copies 4 bytes and reports 12.
  unsigned char small[8] = {0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee};
  // The length works both ways: on entry it is the room in the buffer, on return the full size of
  // the address, even when less was copied.
  int len = 4;
  TAP_EQ(sys_getsockname(a, small, &len), 0, "getsockname into 4 bytes");
  // The family is a 16-bit field stored high byte first here, so AF_NETLINK sits in byte 1 and
  // byte 0 is zero. Byte 4, the first of the port, must still hold the 0xee fill.
  tap_ok(len == 12 && small[0] == 0 && small[1] == AF_NETLINK && small[4] == 0xee, "4 bytes copied, length 12");
  sockaddr_nl peer = {};
  len = sizeof peer;
  TAP_EQ(sys_getpeername(c, &peer, &len), 0, "getpeername of a connected socket");
  TAP_EQ(peer.pid, 7000u, "the peer is the connected port");
  sys_close(a);
  sys_close(b);
  sys_close(c);
  sys_close(d);
}

void send_and_receive() {
  int a = nl_socket(), b = nl_socket();
  sockaddr_nl aa = nl_addr(7100), ba = nl_addr(7101);
  sys_bind(a, &aa, sizeof aa);
  sys_bind(b, &ba, sizeof ba);
  memset(big, 'x', sizeof big);
  // 163809 + 32 = 163841, one more than the default send buffer of 163840 that the options case
  // reads back. The longest message that fits is 163808 bytes.
  TAP_EQ(send_to(a, big, 163809, 7101), -EMSGSIZE, "above the send limit minus 32 is too long");
  // The pattern changes from byte to byte and repeats only every 256 (i = 37 gives 259, stored as
  // 3), so a shifted or partly copied message fails the comparison below.
  for (int i = 0; i < 4000; i++) big[i] = (char)(i * 7);
  TAP_EQ(send_to(a, big, 4000, 7101), 4000, "a 4000-byte message");
  static char in[4096];
  TAP_EQ(sys_recv(b, in, sizeof in, 0), 4000, "arrives whole");
  TAP_EQ(memcmp(in, big, 4000), 0, "with its bytes");

  TAP_EQ(send_to(a, big, 100, 7101), 100, "a 100-byte message");
  // One 16-byte vector for a 100-byte message: the other 84 bytes are dropped with the message and
  // do not turn up in the next read.
  vu_iovec v = {buf, 16};
  vu_msghdr m = {nullptr, 0, &v, 1, nullptr, 0, 0};
  TAP_EQ(sys_recvmsg(b, &m, 0), 16, "a 16-byte read returns 16");
  TAP_EQ(m.flags & MSG_TRUNC, MSG_TRUNC, "and flags the truncation");
  TAP_EQ(send_to(a, big, 100, 7101), 100, "another 100-byte message");
  // MSG_TRUNC as an input flag changes only the return value: 16 bytes are still all that fit in
  // the buffer, but the real length of 100 comes back.
  TAP_EQ(sys_recv(b, buf, 16, MSG_TRUNC), 100, "with the truncation flag the full length comes back");
  sockaddr_nl from = {};
  int flen = sizeof from;
  send_to(a, "hi", 2, 7101);
  TAP_EQ(sys_recvfrom(b, buf, sizeof buf, 0, &from, &flen), 2, "recvfrom names the sender");
  tap_ok(flen == 12 && from.family == AF_NETLINK && from.pid == 7100, "the sender's port");

  TAP_EQ(send_to(a, "x", 1, 7999), -ECONNREFUSED, "a missing port refuses");
  // c never binds itself; connect gives it a port, which port_of fetches. Its peer is a at 7100,
  // so the same one-byte send is refused from b and accepted from a.
  int c = nl_socket();
  sockaddr_nl elsewhere = nl_addr(7100);
  sys_connect(c, &elsewhere, sizeof elsewhere);
  TAP_EQ(send_to(b, "x", 1, port_of(c)), -ECONNREFUSED, "a socket connected elsewhere refuses others");
  TAP_EQ(send_to(a, "x", 1, port_of(c)), 1, "but takes its peer's messages");
  // Each message that reached b has been read by now, and the later one went to c, so the queue
  // must be empty. Without MSG_DONTWAIT this read would block for good.
  TAP_EQ(sys_recv(b, buf, sizeof buf, MSG_DONTWAIT), -EAGAIN, "an empty queue gives -EAGAIN without waiting");
  TAP_EQ(sys_send(a, "x", 1, MSG_OOB), -EOPNOTSUPP, "out-of-band data is refused");
  sys_close(a);
  sys_close(b);
  sys_close(c);
}

// Volatile because the handler changes it behind the back of the code that reads it.
volatile int alarms;
void on_alarm(int) { alarms = alarms + 1; }

// Fills b's queue without blocking, then lets a blocking send wait on it until a signal arrives.
// Nothing reads b in between, so the queue stays full for the second part.
void full_receiver() {
  int a = nl_socket(), b = nl_socket();
  sockaddr_nl aa = nl_addr(7200), ba = nl_addr(7201);
  sys_bind(a, &aa, sizeof aa);
  sys_bind(b, &ba, sizeof ba);
  int one = 1;
  // A request for 1 byte is raised to the minimum, 2240 as the options case shows for 1000, so a
  // few 1000-byte messages are enough to fill the queue.
  sys_setsockopt(b, SOL_SOCKET, SO_RCVBUF, &one, 4);
  long r = 0;
  // The limit of 20 ends the loop even if the receive buffer is not enforced; r keeps the result
  // of the last send, which should be the refusal.
  int sent = 0;
  while (sent < 20 && (r = send_to(a, big, 1000, 7201, MSG_DONTWAIT)) == 1000) sent++;
  TAP_EQ(r, -EAGAIN, "a full receiver gives -EAGAIN to a non-blocking sender");
  tap_ok(sent >= 1 && sent < 20, "after %d messages", sent);
  // The two fields are seconds and microseconds for this option. The 2-second timeout is only a
  // backstop: the alarm comes after 1 second, and if it did not end the wait, the send would still
  // return, with a different error.
  vu_timespec32 tv = {2, 0};
  sys_setsockopt(a, SOL_SOCKET, SO_SNDTIMEO, &tv, 8);
  // The handler has to be in place before the alarm is set, as the default action of SIGALRM ends
  // the process. No restart flag is given, so the interrupted send reports -EINTR instead of
  // starting again.
  ksigaction act = {0, (void *)on_alarm, {0, 0, 0, 0}};
  vu_syscall(NR_rt_sigaction, SIGALRM, (long)&act, 0, 16);
  vu_syscall(NR_alarm, 1);
  TAP_EQ(send_to(a, big, 1000, 7201), -EINTR, "a signal ends a blocking sender's wait");
  TAP_EQ(alarms, 1, "the alarm was handled");
  // The receiver is not marked overrun by a user sender.
  TAP_EQ(sys_recv(b, buf, sizeof buf, MSG_DONTWAIT), 1000, "the receiver reads its first message");
  sys_close(a);
  sys_close(b);
}

void control_messages() {
  int a = nl_socket(), b = nl_socket();
  sockaddr_nl aa = nl_addr(7300), ba = nl_addr(7301);
  sys_bind(a, &aa, sizeof aa);
  sys_bind(b, &ba, sizeof ba);
  int one = 1;
  TAP_EQ(sys_setsockopt(b, SOL_SOCKET, SO_PASSCRED, &one, 4), 0, "pass credentials");
  TAP_EQ(sys_setsockopt(b, SOL_NETLINK, NETLINK_PKTINFO, &one, 4), 0, "packet information");
  send_to(a, "hello", 5, 7301);
  // 32 words are 128 bytes, ample for the 40 expected, so truncation cannot affect the first read.
  unsigned ctl[32];
  vu_iovec v = {buf, sizeof buf};
  vu_msghdr m = {nullptr, 0, &v, 1, ctl, sizeof ctl, 0};
  TAP_EQ(sys_recvmsg(b, &m, 0), 5, "a message with control data");
  // A control header is three words: length, level, type. The packet information adds one word,
  // the group, at ctl[3], which makes 12 + 4 = 16 bytes.
  auto *c1 = (vu_cmsghdr *)ctl;
  tap_ok(c1->level == SOL_NETLINK && c1->type == NETLINK_PKTINFO && c1->len == 16 && ctl[3] == 0,
         "packet information: level 270, type 3, group 0");
  // The second record starts 16 bytes in, at word 4. Its data, the process, user and group ids,
  // follows the header directly: 12 + 12 = 24 bytes.
  auto *c2 = (vu_cmsghdr *)(ctl + 4);
  auto *cred = (vu_ucred *)(c2 + 1);
  tap_ok(c2->level == SOL_SOCKET && c2->type == SCM_CREDENTIALS && c2->len == 24, "then the credentials");
  tap_ok(cred->pid == (int)sys_getpid() && cred->uid == 0 && cred->gid == 0, "of the sending process");
  TAP_EQ(m.controllen, 16u + 24u, "the control length written back");
  send_to(a, "hello", 5, 7301);
  // A fresh header is needed because the first receive wrote its results, flags and control
  // length, back into m.
  vu_msghdr m2 = {nullptr, 0, &v, 1, nullptr, 0, 0};
  sys_recvmsg(b, &m2, 0);
  TAP_EQ(m2.flags & MSG_CTRUNC, MSG_CTRUNC, "without a control buffer the control data is truncated");

  // Descriptor passing is for local sockets only.
  unsigned rights[4] = {16, SOL_SOCKET, SCM_RIGHTS, 0};
  vu_iovec sv = {(void *)"x", 1};
  sockaddr_nl to = nl_addr(7301);
  // The control block is 16 bytes, a 12-byte header and one descriptor, 0. The refusal must come
  // from the record's type, since the address and the payload are valid.
  vu_msghdr sm = {&to, sizeof to, &sv, 1, rights, sizeof rights, 0};
  TAP_EQ(sys_sendmsg(a, &sm, 0), -EINVAL, "rights on a netlink socket are refused");
  // Own credentials pass.
  unsigned creds[6] = {24, SOL_SOCKET, SCM_CREDENTIALS, (unsigned)sys_getpid(), 0, 0};
  // Only the control block is swapped, so the send that failed with rights now goes through with
  // this process's own pid, uid 0 and gid 0, and returns its one payload byte.
  sm.control = creds;
  sm.controllen = sizeof creds;
  TAP_EQ(sys_sendmsg(a, &sm, 0), 1, "own credentials are accepted");
  sys_close(a);
  sys_close(b);
}

void options() {
  int a = nl_socket();
  // Both variables are reused throughout. len is overwritten by each get, so it is set again
  // wherever the previous call may have changed it.
  int v = 1, len;
  static const int unsupported[] = {6, 7, 11, 12};
  for (int opt : unsupported) TAP_EQ(sys_setsockopt(a, SOL_NETLINK, opt, &v, 4), -ENOPROTOOPT, "option %d", opt);
  len = 3;
  TAP_EQ(sys_getsockopt(a, SOL_NETLINK, NETLINK_PKTINFO, &v, &len), -EINVAL, "a get shorter than 4 bytes");
  sys_setsockopt(a, SOL_NETLINK, NETLINK_NO_ENOBUFS, &v, 4);
  // Cleared so that the 1 checked below can only have come from the kernel.
  v = 0;
  len = 4;
  TAP_EQ(sys_getsockopt(a, SOL_NETLINK, NETLINK_NO_ENOBUFS, &v, &len), 0, "get no-ENOBUFS");
  tap_ok(v == 1 && len == 4, "reads 1 in 4 bytes");
  // A marker value: the membership mask is copied in whole 4-byte words, so a 2-byte buffer gets
  // nothing and must keep 0x5555, while len reports the size needed.
  unsigned short two = 0x5555;
  len = 2;
  sockaddr_nl g = nl_addr(0, 1);
  sys_bind(a, &g, sizeof g);
  TAP_EQ(sys_getsockopt(a, SOL_NETLINK, NETLINK_LIST_MEMBERSHIPS, &two, &len), 0, "memberships into 2 bytes");
  tap_ok(two == 0x5555 && len == 4, "nothing copied, 4 bytes needed");

  // Socket-level reads.
  static const struct {
    int opt, want;
  } levels[] = {{SO_TYPE, SOCK_RAW}, {SO_PROTOCOL, NETLINK_USERSOCK}, {SO_DOMAIN, AF_NETLINK}, {SO_ACCEPTCONN, 0},
                {SO_SNDBUF, 163840}, {SO_RCVBUF, 163840}, {SO_ERROR, 0}};
  for (auto &l : levels) {
    // No expected value is -7, so a get that fails and leaves v alone shows up as a mismatch,
    // although its return value is not looked at.
    v = -7;
    len = 4;
    sys_getsockopt(a, SOL_SOCKET, l.opt, &v, &len);
    TAP_EQ(v, l.want, "socket option 0x%x", l.opt);
  }
  vu_ucred pc = {};
  len = sizeof pc;
  TAP_EQ(sys_getsockopt(a, SOL_SOCKET, SO_PEERCRED, &pc, &len), 0, "peer credentials");
  tap_ok(pc.pid == -1 && pc.uid == 0xffffffffu && pc.gid == 0xffffffffu && len == 12, "without a peer: -1 ids");
  static const struct {
    // The kernel caps the request at 163840, doubles it and applies a minimum: 100 gives 200,
    // raised to 4480; 100000 gives 200000; 1000000 is capped and gives 2 * 163840 = 327680.
    int set, want;
  } sizes[] = {{100, 4480}, {100000, 200000}, {1000000, 327680}};
  for (auto &s : sizes) {
    sys_setsockopt(a, SOL_SOCKET, SO_SNDBUF, &s.set, 4);
    len = 4;
    sys_getsockopt(a, SOL_SOCKET, SO_SNDBUF, &v, &len);
    TAP_EQ(v, s.want, "send buffer %d", s.set);
  }
  // The same request as the last row of the table, but this option skips the cap, so only the
  // doubling remains: 2000000.
  v = 1000000;
  sys_setsockopt(a, SOL_SOCKET, 0x1f, &v, 4);
  len = 4;
  sys_getsockopt(a, SOL_SOCKET, SO_SNDBUF, &v, &len);
  TAP_EQ(v, 2000000, "forced by the administrator");
  // 1000 doubles to 2000, below the receive minimum of 2240.
  v = 1000;
  sys_setsockopt(a, SOL_SOCKET, SO_RCVBUF, &v, 4);
  sys_getsockopt(a, SOL_SOCKET, SO_RCVBUF, &v, &len);
  TAP_EQ(v, 2240, "receive buffer 1000");
  // The second field carries microseconds despite its name. Timeouts are kept in ticks and rounded
  // up, so 5000 us becomes one 10 ms tick and reads back as 10000.
  vu_timespec32 tv = {0, 5000}, back = {};
  sys_setsockopt(a, SOL_SOCKET, SO_RCVTIMEO, &tv, 8);
  len = 8;
  sys_getsockopt(a, SOL_SOCKET, SO_RCVTIMEO, &back, &len);
  tap_ok(back.sec == 0 && back.nsec == 10000, "0 s 5000 us is one tick");
  // Microseconds must stay below a full second: 999999 is the highest value accepted.
  tv = {0, 1000000};
  TAP_EQ(sys_setsockopt(a, SOL_SOCKET, SO_RCVTIMEO, &tv, 8), -33, "1000000 us is out of range");
  int ling[2] = {1, 30}, lb[2] = {};
  sys_setsockopt(a, SOL_SOCKET, SO_LINGER, ling, 8);
  len = 8;
  sys_getsockopt(a, SOL_SOCKET, SO_LINGER, lb, &len);
  tap_ok(lb[0] == 1 && lb[1] == 30, "linger 30 reads back on, 30");
  // The lowest bit above the permitted mask.
  v = 0x1000;
  TAP_EQ(sys_setsockopt(a, SOL_SOCKET, 37, &v, 4), -EINVAL, "timestamping bits above 0xfff");
  TAP_EQ(sys_setsockopt(a, SOL_SOCKET, 0x7777, &v, 4), -ENOPROTOOPT, "an unknown option");
  char dev[10];
  len = sizeof dev;
  TAP_EQ(sys_getsockopt(a, SOL_SOCKET, 25, dev, &len), 0, "an unbound device reads empty");
  TAP_EQ(len, 0, "with length 0");
  TAP_EQ(sys_setsockopt(a, SOL_SOCKET, 25, "nosuch0", 8), -ENODEV, "an unknown device");
  // The lock goes on first, then the attempt to clear it is refused even for root. It holds for
  // the life of the socket, so this comes last.
  v = 1;
  sys_setsockopt(a, SOL_SOCKET, 44, &v, 4);
  v = 0;
  TAP_EQ(sys_setsockopt(a, SOL_SOCKET, 44, &v, 4), -EPERM, "a filter lock cannot be cleared");
  sys_close(a);
}

// Runs in a child, since a process that has given up uid 0 through setuid cannot take it back and
// the later cases need it. The child's exit code, 0 or 1, is what the parent checks.
int unprivileged() {
  tap_checks_as_comments();
  vu_syscall(NR_setuid, 1000);
  int a = nl_socket();
  sockaddr_nl g = nl_addr(0, 1);
  TAP_EQ(sys_bind(a, &g, sizeof g), -EPERM, "groups need the administration capability");
  int v = 7;
  TAP_EQ(sys_setsockopt(a, SOL_SOCKET, SO_PRIORITY, &v, 4), -EPERM, "priority 7 from a user");
  v = 6;
  TAP_EQ(sys_setsockopt(a, SOL_SOCKET, SO_PRIORITY, &v, 4), 0, "priority 6 from a user");
  v = 1;
  TAP_EQ(sys_setsockopt(a, SOL_SOCKET, SO_DEBUG, &v, 4), -EACCES, "debug from a user");
  // Names uid 0, which this process gave up with setuid above.
  unsigned creds[6] = {24, SOL_SOCKET, SCM_CREDENTIALS, (unsigned)sys_getpid(), 0, 1000};
  vu_iovec sv = {(void *)"x", 1};
  // No socket needs to exist at port 1: the credentials are checked before the destination is
  // looked up, otherwise the result would be a refused connection.
  sockaddr_nl to = nl_addr(1);
  vu_msghdr sm = {&to, sizeof to, &sv, 1, creds, sizeof creds, 0};
  TAP_EQ(sys_sendmsg(a, &sm, 0), -EPERM, "a foreign user id in credentials");
  return tap_failures() ? 1 : 0;
}

void unprivileged_calls() { TAP_EQ(run_in_child(unprivileged), 0, "the unprivileged checks passed"); }

volatile int sigios;
void on_sigio(int) { sigios = sigios + 1; }

void socket_file() {
  int a = nl_socket();
  sockaddr_nl aa = nl_addr(7400);
  // With a port of its own the socket can send to itself, which supplies the messages for the read
  // and SIGIO checks without a second socket.
  sys_bind(a, &aa, sizeof aa);
  vu_stat64 st;
  TAP_EQ(sys_fstat64(a, &st), 0, "fstat of a socket");
  TAP_EQ(st.st_mode, 0140777u, "a socket of mode 0777");
  char path[32], link[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", a);
  long n = sys_readlink(path, link, sizeof link - 1);
  // readlink does not terminate the string, hence the spare byte in the length above; an error
  // leaves an empty string, which fails the comparison.
  link[n > 0 ? n : 0] = 0;
  char want[64];
  snprintf(want, sizeof want, "socket:[%u]", st.st_ino_lo);
  TAP_STREQ(link, want, "the descriptor names socket:[inode]");
  char name[16];
  TAP_EQ(vu_syscall(NR_fgetxattr, a, (long)"system.sockprotoname", (long)name, sizeof name), 8,
         "the protocol name attribute");
  TAP_EQ(memcmp(name, "NETLINK", 8), 0, "reads NETLINK with its NUL");
  // Seven bytes hold the letters but not the NUL, so the value does not fit.
  TAP_EQ(vu_syscall(NR_fgetxattr, a, (long)"system.sockprotoname", (long)name, 7), -ERANGE, "a short buffer");
  TAP_EQ(vu_syscall(NR_fgetxattr, a, (long)"user.other", (long)name, sizeof name), -ENODATA, "another name");
  // A size of 0 asks only for the length: the 20 characters of system.sockprotoname and a NUL make
  // 21.
  TAP_EQ(vu_syscall(NR_flistxattr, a, 0, 0), 21, "the list is 21 bytes");
  // The offset is 64 bits wide and must start on an even argument, so the first 0 is padding and
  // the pair 0, 1 is the offset.
  TAP_EQ(vu_syscall(NR_pread64, a, (long)buf, 4, 0, 0, 1), -ESPIPE, "pread on a socket");
  // Nothing is queued and the socket blocks, so a zero-length read has to return before it looks
  // for a message.
  TAP_EQ(sys_read(a, buf, 0), 0, "an empty read returns 0");
  send_to(a, "abc", 3, 7400);
  TAP_EQ(sys_read(a, buf, sizeof buf), 3, "read takes a message");

  // Owner ioctls, then SIGIO on arrival.
  int pid = (int)sys_getpid(), got = 0;
  TAP_EQ(vu_syscall(NR_ioctl, a, 0x8004667c, (long)&pid), 0, "set the owner by ioctl");
  TAP_EQ(vu_syscall(NR_ioctl, a, 0x4004667b, (long)&got), 0, "get the owner by ioctl");
  TAP_EQ(got, pid, "the owner is this process");
  TAP_EQ(vu_syscall(NR_ioctl, a, 0x8980, 0), -65, "ioctl 0x8980 without its hook");
  // The bridge and VLAN are built in: their hooks read the record, here from null.
  TAP_EQ(vu_syscall(NR_ioctl, a, 0x8941, 0), -EFAULT, "ioctl 0x8941 reaches the bridge");
  TAP_EQ(vu_syscall(NR_ioctl, a, 0x8982, 0), -EFAULT, "the VLAN hook refuses a record at address 0");
  // The handler, then the owner, then O_ASYNC: a signal sent without a handler would end the
  // process, and without an owner nobody would receive it.
  ksigaction act = {0, (void *)on_sigio, {0, 0, 0, 0}};
  vu_syscall(NR_rt_sigaction, SIGIO, (long)&act, 0, 16);
  vu_syscall(NR_fcntl, a, F_SETOWN, pid);
  vu_syscall(NR_fcntl, a, F_SETFL, O_ASYNC);
  send_to(a, "abc", 3, 7400);
  TAP_EQ(sigios, 1, "SIGIO on arrival");
  sys_close(a);
}

void socketcall_and_batches() {
  TAP_EQ(sys_socketcall(0, nullptr), -EINVAL, "socketcall 0");
  TAP_EQ(sys_socketcall(21, nullptr), -EINVAL, "socketcall 21");
  // socketcall takes the direct call's arguments as an array of longs in the same order; changing
  // args[0] below repeats the call with only the family wrong.
  long args[6] = {AF_NETLINK, SOCK_RAW, NETLINK_USERSOCK};
  long fd = sys_socketcall(1, args);
  tap_ok(fd >= 0, "socketcall makes a socket");
  args[0] = 41;
  TAP_EQ(sys_socketcall(1, args), -EAFNOSUPPORT, "with the direct call's errors");
  sockaddr_nl aa = nl_addr(7500);
  long bargs[3] = {fd, (long)&aa, sizeof aa};
  TAP_EQ(sys_socketcall(2, bargs), 0, "socketcall bind");
  long largs[2] = {fd, 5};
  TAP_EQ(sys_socketcall(4, largs), -EOPNOTSUPP, "socketcall listen: netlink does not listen");
  int s = (int)fd;

  // sendmmsg to self: at most 1024 of 5000.
  int v = 1000000;
  sys_setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &v, 4);
  static vu_mmsghdr mm[1100];
  static sockaddr_nl to = nl_addr(7500);
  static vu_iovec iv = {(void *)"0123456789abcdef", 16};
  // All entries share one address and one 16-byte vector; only the length field differs per entry,
  // as the call fills it in.
  for (auto &e : mm) e = {{&to, sizeof to, &iv, 1, nullptr, 0, 0}, 0};
  long n = sys_sendmmsg(s, mm, 5000, 0);
  TAP_EQ(n, 1024, "sendmmsg of 5000 sends 1024");
  TAP_EQ(mm[1023].len, 16u, "each entry's length is written");
  static char rb[4][32];
  vu_iovec riv[4] = {{rb[0], 32}, {rb[1], 32}, {rb[2], 32}, {rb[3], 32}};
  vu_mmsghdr rm[4];
  for (int i = 0; i < 4; i++) rm[i] = {{nullptr, 0, &riv[i], 1, nullptr, 0, 0}, 0};
  vu_timespec32 zero = {0, 0};
  // The timeout is examined after each message received, so a zero timeout still delivers one
  // before the call stops.
  TAP_EQ(sys_recvmmsg(s, rm, 4, 0, &zero), 1, "a zero timeout receives one and stops");
  TAP_EQ(sys_recvmmsg(s, rm, 4, MSG_WAITFORONE, nullptr), 4, "wait-for-one takes what is queued");
  // The nanoseconds must be below 1000000000, so this is the first invalid value.
  vu_timespec32 bad = {0, 1000000000};
  TAP_EQ(sys_recvmmsg(s, rm, 4, 0, &bad), -EINVAL, "an invalid timeout");
  // Drops the 1019 messages left over, 1024 - 1 - 4, until the empty queue returns an error and
  // ends the loop.
  while (sys_recv(s, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
  // 1025 vectors, and a name length of 200.
  static vu_iovec many[1025];
  // Each vector is a single byte, so the number of bytes sent equals the number of vectors: 2 in
  // the send with the long name.
  for (auto &e : many) e = {buf, 1};
  vu_msghdr mh = {&to, sizeof to, many, 1025, nullptr, 0, 0};
  TAP_EQ(sys_sendmsg(s, &mh, 0), -EMSGSIZE, "1025 vectors");
  static unsigned char longname[200];
  // The real address fills the first 12 bytes and the rest stays zero, so cutting the length from
  // 200 to 128 loses nothing that matters.
  memcpy(longname, &to, sizeof to);
  mh = {longname, 200, many, 2, nullptr, 0, 0};
  TAP_EQ(sys_sendmsg(s, &mh, 0), 2, "a name length of 200 uses the first 128 bytes");
  mh.namelen = -1;
  TAP_EQ(sys_sendmsg(s, &mh, 0), -EINVAL, "a negative name length");
  TAP_EQ(sys_sendmsg(s, (vu_msghdr *)4, 0), -EFAULT, "an invalid header pointer");
  sys_close(s);
}

void proc_net_netlink() {
  int a = nl_socket();
  sockaddr_nl aa = nl_addr(7600);
  sys_bind(a, &aa, sizeof aa);
  int fd = (int)sys_open("/proc/net/netlink", O_RDONLY);
  // Only a missing file skips the case; any other error goes on to fail the check below.
  if (fd == -ENOENT) {
    tap_skip("no /proc/net directory in this image");
    sys_close(a);
    return;
  }
  tap_ok(fd >= 0, "/proc/net/netlink opens");
  static char text[8192];
  long n = sys_read(fd, text, sizeof text - 1);
  text[n > 0 ? n : 0] = 0;
  sys_close(fd);
  const char *head = "sk       Eth Pid    Groups   Rmem     Wmem     Dump     Locks     Drops     Inode\n";
  TAP_EQ(memcmp(text, head, strlen(head)), 0, "starts with the header");
  // The columns are protocol, port and groups: protocol 2 is the user-socket protocol, 7600 the
  // port bound above, and the mask is empty because the socket joined no group.
  tap_ok(strstr(text, " 2   7600   00000000 ") != nullptr, "a line for the bound socket");
  sys_close(a);
}

void bad_pointers() {
  int a = nl_socket();
  // Not null, but in the unmapped first page, so the kernel really tries the access and fails. The
  // lengths passed with it are valid, so -EFAULT can only come from the pointer.
  void *bad = (void *)4;
  TAP_EQ(sys_bind(a, bad, 12), -EFAULT, "bind with an unreadable address");
  TAP_EQ(sys_connect(a, bad, 12), -EFAULT, "connect with an unreadable address");
  int len = 12;
  TAP_EQ(sys_getsockname(a, bad, &len), -EFAULT, "getsockname into an unwritable buffer");
  TAP_EQ(sys_getsockname(a, buf, (int *)bad), -EFAULT, "getsockname with an unreadable length");
  int v = 1;
  TAP_EQ(sys_setsockopt(a, SOL_SOCKET, SO_SNDBUF, bad, 4), -EFAULT, "setsockopt from an unreadable value");
  TAP_EQ(sys_getsockopt(a, SOL_SOCKET, SO_SNDBUF, &v, (int *)bad), -EFAULT, "getsockopt with an unreadable length");
  TAP_EQ(sys_socketpair(AF_NETLINK, SOCK_RAW, 2, (int *)bad), -EOPNOTSUPP, "netlink has no socket pairs");
  TAP_EQ(send_to(a, bad, 8, sys_getpid()), -EFAULT, "sending from an unreadable buffer");
  TAP_EQ(sys_socketcall(1, (const long *)bad), -EFAULT, "socketcall with an unreadable argument array");
  sys_close(a);
  // A 4-byte address is too short as well; -EBADF shows that the descriptor is looked up first.
  TAP_EQ(sys_bind(0x7fff, &v, 4), -EBADF, "a descriptor that is not open");
  // A directory gives a descriptor that is open but has no socket behind it, which separates
  // -ENOTSOCK from -EBADF.
  int fd = (int)sys_open("/", O_RDONLY);
  TAP_EQ(sys_listen(fd, 1), -ENOTSOCK, "a descriptor that is not a socket");
  sys_close(fd);
}

// A case runs only if it is listed here with its title.
const tap_case cases[] = {
    {"invalid pointers and descriptors", bad_pointers},
    {"creation errors", creation_errors},
    {"ports and autobind", ports_and_autobind},
    {"send and receive", send_and_receive},
    {"a full receiver", full_receiver},
    {"control messages", control_messages},
    {"options", options},
    {"unprivileged calls", unprivileged_calls},
    {"the socket file", socket_file},
    {"socketcall and the batch calls", socketcall_and_batches},
    {"/proc/net/netlink", proc_net_netlink},
};

}  // namespace

int main(int, char **, char **) {
  hold_std_descriptors("/", O_RDONLY);
  // The results are ignored, as the directory may exist already. The mount has to precede the
  // cases, which read /proc/self/fd and /proc/net/netlink.
  sys_mkdir("/proc", 0555);
  sys_mount("proc", "/proc", "proc", 0, nullptr);
  return tap_run_cases(cases);
}
