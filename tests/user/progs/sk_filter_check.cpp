// /init of the socket-filter archive: classic filters on netlink's
// user-socket protocol. A filter answering 0 drops what is sent (the
// sender still sees its length), one answering 8 cuts messages to 8
// bytes; reading a filter back, the lock option, option-memory limits and
// a program attached by descriptor.
#include <vu/bpf_insn.h>
#include <vu/errno.h>
#include <vu/socket.h>
#include <vu/syscall.h>
#include <vu/tap.h>

namespace {

constexpr int SO_ATTACH_FILTER = 0x1a, SO_DETACH_FILTER = 0x1b, SO_LOCK_FILTER = 0x2c, SO_ATTACH_BPF = 0x32;

struct classic {
  unsigned short code;
  unsigned char jt, jf;
  unsigned k;
};
static_assert(sizeof(classic) == 8);
struct fprog {
  unsigned short len;
  unsigned short pad;
  const classic *filter;
};
static_assert(sizeof(fprog) == 8);

constexpr classic RET(unsigned k) { return classic{0x06, 0, 0, k}; }

char buf[256];
classic big[1400];

int nl_socket() { return (int)sys_socket(AF_NETLINK, SOCK_RAW, NETLINK_USERSOCK); }

int bound(unsigned port) {
  int fd = nl_socket();
  sockaddr_nl a{AF_NETLINK, 0, port, 0};
  return sys_bind(fd, &a, sizeof a) == 0 ? fd : -1;
}

long send_to(int fd, const void *p, unsigned n, unsigned port) {
  sockaddr_nl a{AF_NETLINK, 0, port, 0};
  return sys_sendto(fd, p, n, 0, &a, sizeof a);
}

long attach(int fd, const classic *f, unsigned n) {
  fprog p = {(unsigned short)n, 0, f};
  return sys_setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &p, sizeof p);
}

long detach(int fd) {
  int v = 0;
  return sys_setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER, &v, sizeof v);
}

// Reads the filter back with a count; the result, and the count it reports.
long read_back(int fd, classic *out, int *count) {
  int len = *count;
  long r = sys_getsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, out, &len);
  *count = len;
  return r;
}

void drop_and_truncate() {
  int rx = bound(9001), tx = bound(9002);
  tap_ok(rx >= 0 && tx >= 0, "two bound sockets");
  const char msg[] = "a message of some thirty bytes";
  const classic drop[] = {RET(0)};
  TAP_EQ(attach(rx, drop, 1), 0, "attach a filter answering 0");
  TAP_EQ(send_to(tx, msg, sizeof msg, 9001), (long)sizeof msg, "the sender sees its length");
  TAP_EQ(sys_recvfrom(rx, buf, sizeof buf, MSG_DONTWAIT, nullptr, nullptr), -EAGAIN, "nothing arrives");
  const classic eight[] = {RET(8)};
  TAP_EQ(attach(rx, eight, 1), 0, "replace it by one answering 8");
  tap_ok(send_to(tx, msg, sizeof msg, 9001) > 0, "the message is sent");
  TAP_EQ(sys_recvfrom(rx, buf, sizeof buf, MSG_DONTWAIT, nullptr, nullptr), 8, "8 bytes arrive");
  TAP_EQ(sys_recvfrom(rx, buf, sizeof buf, MSG_DONTWAIT, nullptr, nullptr), -EAGAIN, "and no more");
  TAP_EQ(detach(rx), 0, "detach");
  TAP_EQ(send_to(tx, msg, sizeof msg, 9001), (long)sizeof msg, "send again");
  TAP_EQ(sys_recvfrom(rx, buf, sizeof buf, MSG_DONTWAIT, nullptr, nullptr), (long)sizeof msg,
         "without a filter it arrives whole");
  sys_close(rx);
  sys_close(tx);
}

void reading_back() {
  int fd = nl_socket();
  classic out[4] = {};
  int count = 0;
  TAP_EQ(read_back(fd, out, &count), 0, "reading back without a filter");
  TAP_EQ(count, 0, "gives a count of 0");
  const classic f[] = {{0x28, 0, 0, 12}, {0x15, 0, 1, 0x800}, RET(0xffff), RET(0)};
  TAP_EQ(attach(fd, f, 4), 0, "attach four instructions");
  count = 0;
  TAP_EQ(read_back(fd, out, &count), 0, "count 0");
  TAP_EQ(count, 4, "gives the count");
  count = 3;
  TAP_EQ(read_back(fd, out, &count), -EINVAL, "a count below it is refused");
  count = 4;
  TAP_EQ(read_back(fd, out, &count), 0, "count 4");
  tap_ok(count == 4 && out[1].code == 0x15 && out[1].jf == 1 && out[1].k == 0x800 && out[3].k == 0,
         "gives the classic code back as attached");
  TAP_EQ(attach(fd, f, 0), -EINVAL, "0 instructions are refused");
  const classic noret[] = {RET(1), {0x00, 0, 0, 0}};
  TAP_EQ(attach(fd, noret, 2), -EINVAL, "a last instruction that is no return is refused");
  fprog bad = {1, 0, (const classic *)8};
  TAP_EQ(sys_setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &bad, sizeof bad), -EFAULT, "unreadable instructions");
  TAP_EQ(sys_setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &bad, 4), -EINVAL, "a short descriptor");
  count = 4;
  TAP_EQ(read_back(fd, out, &count), 0, "the first filter stays after the refusals");
  TAP_EQ(count, 4, "with its count");
  // A program of the bpf system call answers -EACCES to reading back.
  vbpf::insn prog[] = {vbpf::mov64_imm(0, 0), vbpf::exit_insn()};
  unsigned a[12] = {1, 2, 0, (unsigned)(long)prog};
  long pfd = vu_syscall(NR_bpf, 5, (long)a, 48);
  tap_ok(pfd >= 0, "a socket-filter program loads");
  TAP_EQ(sys_setsockopt(fd, SOL_SOCKET, SO_ATTACH_BPF, &pfd, 4), 0, "and attaches by descriptor");
  count = 0;
  TAP_EQ(read_back(fd, out, &count), -EACCES, "reading it back gives -EACCES");
  int not_prog = (int)sys_socket(AF_NETLINK, SOCK_RAW, NETLINK_USERSOCK);
  TAP_EQ(sys_setsockopt(fd, SOL_SOCKET, SO_ATTACH_BPF, &not_prog, 4), -EINVAL, "a descriptor that is no program");
  sys_close(not_prog);
  sys_close((int)pfd);
  sys_close(fd);
}

void lock_and_limits() {
  int fd = nl_socket();
  // 24 + 8 x (1 + 2 x 1300) bytes is far above 10240.
  for (unsigned i = 0; i < 1300; i++) big[i] = RET(i + 1);
  TAP_EQ(attach(fd, big, 1300), -ENOMEM, "a program bigger than option memory allows");
  TAP_EQ(detach(fd), -ENOENT, "detaching nothing");
  const classic f[] = {RET(0xffff)};
  TAP_EQ(attach(fd, f, 1), 0, "a small one fits");
  int on = 1, off = 0;
  TAP_EQ(sys_setsockopt(fd, SOL_SOCKET, SO_LOCK_FILTER, &on, sizeof on), 0, "lock the filter");
  TAP_EQ(attach(fd, f, 1), -EPERM, "attaching is refused");
  TAP_EQ(detach(fd), -EPERM, "detaching is refused");
  TAP_EQ(sys_setsockopt(fd, SOL_SOCKET, SO_LOCK_FILTER, &off, sizeof off), -EPERM, "the lock stays");
  int v = 0, len = sizeof v;
  TAP_EQ(sys_getsockopt(fd, SOL_SOCKET, SO_LOCK_FILTER, &v, &len), 0, "read the lock");
  TAP_EQ(v, 1, "it is set");
  sys_close(fd);
}

const tap_case cases[] = {
    {"drop and truncate", drop_and_truncate},
    {"reading back", reading_back},
    {"lock and limits", lock_and_limits},
};

}  // namespace

int main(int, char **, char **) { return tap_run_cases(cases); }
