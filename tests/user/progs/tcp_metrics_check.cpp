// /init of the metrics archive: a generic-netlink client of the family
// "tcp_metrics", found through the controller "nlctrl". It makes one TCP
// connection over the loopback address so that a record exists, then asks
// for it, dumps, deletes and checks the errors; every record it is given
// is printed attribute by attribute ("tcp_metrics: ..." lines) for the
// boot test to compare as golden text.
#include <vu/child.h>
#include <vu/errno.h>
#include <vu/file.h>
#include <vu/fs.h>
#include <vu/inet_conf.h>
#include <vu/socket.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>

namespace {

constexpr unsigned short GENL_ID_CTRL = 16;
constexpr unsigned char CTRL_CMD_GETFAMILY = 3, CMD_GET = 1, CMD_DEL = 2;
constexpr unsigned short CTRL_ATTR_FAMILY_ID = 1, CTRL_ATTR_FAMILY_NAME = 2;
constexpr unsigned short ATTR_ADDR_IPV4 = 1, ATTR_ADDR_IPV6 = 2, ATTR_VALS = 6, ATTR_SADDR_IPV4 = 11;
constexpr int CAP_NET_ADMIN = 12;
constexpr unsigned LOOPBACK = 0x7f000001;  // 127.0.0.1, network order on this processor

// Both buffers hold netlink headers read and written in place, at offsets
// that are multiples of 4: they are aligned as the header is.
alignas(nlmsghdr) unsigned char reply[8192];
unsigned seq = 200;
unsigned short family_id;

struct sockaddr_in4 {
  unsigned short family;
  unsigned short port;
  unsigned addr;
  unsigned char zero[8];
};

struct request {
  alignas(nlmsghdr) unsigned char b[256];
  unsigned len = 16;
  request(unsigned short type, unsigned short flags, unsigned char cmd, unsigned char version) {
    memset(b, 0, sizeof b);
    auto *h = (nlmsghdr *)b;
    h->type = type;
    h->flags = flags;
    h->seq = ++seq;
    unsigned char g[4] = {cmd, version, 0, 0};
    bytes(g, 4);
  }
  request &bytes(const void *p, unsigned n) {
    memcpy(b + len, p, n);
    len += (n + 3) & ~3u;
    return *this;
  }
  request &attr(unsigned short type, const void *v, unsigned short n) {
    unsigned short hdr[2] = {(unsigned short)(4 + n), type};
    bytes(hdr, 4);
    return n ? bytes(v, n) : *this;
  }
  long send(int fd) {
    ((nlmsghdr *)b)->len = len;
    sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
    return sys_sendto(fd, b, len, 0, &kernel, sizeof kernel);
  }
};

long receive(int fd) { return sys_recv(fd, reply, sizeof reply, 0); }

int ack_error(long n, unsigned off = 0) {
  auto *h = (const nlmsghdr *)(reply + off);
  if (n < 36 || h->type != NLMSG_ERROR) return 1;
  int err;
  memcpy(&err, reply + off + 16, 4);
  return err;
}

int genl_socket() {
  int fd = (int)sys_socket(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC);
  sockaddr_nl a = {AF_NETLINK, 0, 0, 0};
  sys_bind(fd, &a, sizeof a);
  return fd;
}

// The family's id from the controller, or 0.
unsigned short resolve(int fd) {
  request r(GENL_ID_CTRL, NLM_F_REQUEST, CTRL_CMD_GETFAMILY, 2);
  r.attr(CTRL_ATTR_FAMILY_NAME, "tcp_metrics", 12);
  if (r.send(fd) < 0) return 0;
  long n = receive(fd);
  for (long off = 20; off + 4 <= n;) {
    unsigned short ah[2];
    memcpy(ah, reply + off, 4);
    if (ah[0] < 4) break;
    if (ah[1] == CTRL_ATTR_FAMILY_ID) {
      unsigned short id;
      memcpy(&id, reply + off + 4, 2);
      return id;
    }
    off += (ah[0] + 3) & ~3;
  }
  return 0;
}

void print_addr(const char *name, const unsigned char *p) { printf(" %s=%u.%u.%u.%u", name, p[0], p[1], p[2], p[3]); }

// One record's attributes, in the order the kernel put them.
void print_record(const unsigned char *msg, unsigned len) {
  printf("tcp_metrics: record");
  for (unsigned off = 20; off + 4 <= len;) {
    unsigned short ah[2];
    memcpy(ah, msg + off, 4);
    if (ah[0] < 4) break;
    const unsigned char *v = msg + off + 4;
    unsigned u;
    memcpy(&u, v, 4);
    switch (ah[1]) {
      case 1: print_addr("1", v); break;
      case 11: print_addr("11", v); break;
      case 3: printf(" 3=age"); break;
      case 5: printf(" 5=tsage"); break;
      case 4: printf(" 4=%u", u); break;
      case ATTR_VALS: {
        printf(" 6={");
        for (unsigned k = 0; k + 4 <= (unsigned)ah[0] - 4;) {
          unsigned short nh[2];
          memcpy(nh, v + k, 4);
          if (nh[0] < 4) break;
          unsigned nv;
          memcpy(&nv, v + k + 4, 4);
          // RTT values vary run to run: their presence and order are checked.
          if (nh[1] == 1 || nh[1] == 2 || nh[1] == 6 || nh[1] == 7) printf(" %u", nh[1]);
          else printf(" %u=%u", nh[1], nv);
          k += (nh[0] + 3) & ~3u;
        }
        printf(" }");
        break;
      }
      default: printf(" %u", ah[1]); break;
    }
    off += (ah[0] + 3) & ~3u;
  }
  printf("\n");
}

int get(int fd, unsigned short type, const void *addr, unsigned short n, bool print) {
  request r(family_id, NLM_F_REQUEST, CMD_GET, 1);
  if (type) r.attr(type, addr, n);
  if (r.send(fd) < 0) return 1000;
  long got = receive(fd);
  auto *h = (const nlmsghdr *)reply;
  if (got >= 20 && h->type == family_id) {
    if (print) print_record(reply, h->len);
    return 0;
  }
  return ack_error(got);
}

int del(int fd, const unsigned *addr) {
  request r(family_id, NLM_F_REQUEST | NLM_F_ACK, CMD_DEL, 1);
  if (addr) r.attr(ATTR_ADDR_IPV4, addr, 4);
  if (r.send(fd) < 0) return 1000;
  return ack_error(receive(fd));
}

// Records listed by a dump, printing each.
int dump(int fd, bool print) {
  request r(family_id, NLM_F_REQUEST | NLM_F_DUMP, CMD_GET, 1);
  if (r.send(fd) < 0) return -1;
  int records = 0;
  for (;;) {
    long n = receive(fd);
    if (n <= 0) return -1;
    for (long off = 0; off + 16 <= n;) {
      auto *h = (const nlmsghdr *)(reply + off);
      if (h->type == NLMSG_DONE) return records;
      if (h->type == NLMSG_ERROR) return -1;
      if (h->flags & NLM_F_MULTI) {
        records++;
        if (print) print_record(reply + off, h->len);
      }
      off += (h->len + 3) & ~3u;
    }
  }
}

// One connection over the loopback address: the listener accepts, the
// client sends a few greetings that come back one by one (so the RTT has
// samples) and both ends close; the client's end leaves a record for the
// pair with its values.
int loopback_connection() {
  if (if_set_up(0, "lo", true)) return 9;
  int l = (int)sys_socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in4 a = {AF_INET, 7007, LOOPBACK, {}};
  if (sys_bind(l, &a, sizeof a) || sys_listen(l, 4)) return 1;
  int c = (int)sys_socket(AF_INET, SOCK_STREAM, 0);
  if (sys_connect(c, &a, sizeof a)) return 2;
  int s = (int)sys_accept4(l, nullptr, nullptr, 0);
  if (s < 0) return 3;
  char buf[4];
  for (int i = 0; i < 4; i++) {
    if (sys_write(c, "ping", 4) != 4) return 4;
    if (sys_read(s, buf, 4) != 4 || sys_write(s, buf, 4) != 4) return 5;
    if (sys_read(c, buf, 4) != 4) return 6;
  }
  sys_close(c);
  sys_close(s);
  sys_close(l);
  // Time for the closing handshake.
  long ts[2] = {0, 200 * 1000 * 1000};
  vu_syscall(NR_nanosleep, (long)ts, 0);
  return 0;
}

void family() {
  int fd = genl_socket();
  family_id = resolve(fd);
  tap_ok(family_id >= 16, "nlctrl resolves \"tcp_metrics\" to a generated id");
  sys_close(fd);
}

void records() {
  int fd = genl_socket();
  TAP_EQ(del(fd, nullptr), 0, "delete without an address flushes the table");
  TAP_EQ(dump(fd, false), 0, "and the dump then lists nothing");
  TAP_EQ(loopback_connection(), 0, "a connection over 127.0.0.1 is made, echoes and is closed");
  unsigned lo = LOOPBACK;
  TAP_EQ(get(fd, ATTR_ADDR_IPV4, &lo, 4, true), 0, "get for 127.0.0.1 returns its record");
  tap_ok(dump(fd, true) >= 1, "the dump lists it");
  TAP_EQ(del(fd, &lo), 0, "delete with the address removes its records");
  TAP_EQ(get(fd, ATTR_ADDR_IPV4, &lo, 4, false), -ESRCH, "after which get says -3");
  sys_close(fd);
}

int unprivileged() {
  unsigned header[2] = {0x20080522, 0};
  unsigned data[6];
  if (vu_syscall(NR_capget, (long)header, (long)data)) return 10;
  data[0] &= ~(1u << CAP_NET_ADMIN);
  data[1] &= ~(1u << CAP_NET_ADMIN);
  if (vu_syscall(NR_capset, (long)header, (long)data)) return 11;
  int fd = genl_socket();
  int err = del(fd, nullptr);
  sys_close(fd);
  return -err;
}

void errors() {
  int fd = genl_socket();
  unsigned unknown = 0x0a0b0c0d;
  unsigned char six[16] = {0x20, 0x01, 0x0d, 0xb8};
  TAP_EQ(get(fd, 0, nullptr, 0, false), -EAFNOSUPPORT, "get without attribute 1 or 2 gives -124");
  TAP_EQ(get(fd, ATTR_ADDR_IPV4, &unknown, 4, false), -ESRCH, "get for an unknown address gives -3");
  TAP_EQ(get(fd, ATTR_ADDR_IPV6, six, 15, false), -EINVAL, "a 15-byte IPv6 address gives -22");
  TAP_EQ(get(fd, ATTR_SADDR_IPV4, &unknown, 4, false), -EAFNOSUPPORT, "a source alone is no destination");
  TAP_EQ(run_in_child(unprivileged), EPERM, "without capability 12 delete gives -1");
  sys_close(fd);
}

constexpr tap_case cases[] = {
    {"family", family},
    {"records", records},
    {"errors", errors},
};

}  // namespace

int main(int, char **, char **) {
  hold_std_descriptors("/", O_RDONLY);
  return tap_run_cases(cases);
}
