// /init of the routing-netlink archive: a client of protocols 0 and 16 checking the
// dispatcher (family fallback, header-only messages, unknown types, the
// capability rule, the all-families dump) and the namespace-id messages
// with their group, and the generic-netlink controller, against replies
// whose bytes are compared exactly.
#include <vu/child.h>
#include <vu/errno.h>
#include <vu/file.h>
#include <vu/fs.h>
#include <vu/fsops.h>
#include <vu/mount.h>
#include <vu/socket.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>

namespace {

constexpr unsigned short RTM_GETADDR = 22, RTM_NEWNSID = 88, RTM_GETNSID = 90;
constexpr int RTNLGRP_NSID = 28;
constexpr int CAP_NET_ADMIN = 12;

unsigned char reply[8192];
unsigned seq = 100;

int rtnl_socket() {
  int fd = (int)sys_socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
  sockaddr_nl a = {AF_NETLINK, 0, 0, 0};
  sys_bind(fd, &a, sizeof a);
  return fd;
}

// A request: the header, a payload of `len` bytes, padded to 4.
struct request {
  unsigned char b[256];
  unsigned len = 16;
  request(unsigned short type, unsigned short flags) {
    memset(b, 0, sizeof b);
    auto *h = (nlmsghdr *)b;
    h->type = type;
    h->flags = flags;
    h->seq = ++seq;
  }
  request &bytes(const void *p, unsigned n) {
    memcpy(b + len, p, n);
    len += (n + 3) & ~3u;
    return *this;
  }
  request &family(unsigned char f) {
    unsigned char pad[4] = {f, 0, 0, 0};
    return bytes(pad, 1);
  }
  request &attr_u32(unsigned short type, unsigned v) {
    unsigned short hdr[2] = {8, type};
    bytes(hdr, 4);
    return bytes(&v, 4);
  }
  long send(int fd) {
    ((nlmsghdr *)b)->len = len;
    sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
    return sys_sendto(fd, b, len, 0, &kernel, sizeof kernel);
  }
};

long receive(int fd, int flags = 0) { return sys_recv(fd, reply, sizeof reply, flags); }

// The error of an acknowledgement in the reply buffer, or 1 when the reply
// is something else.
int ack_error(long n) {
  auto *h = (const nlmsghdr *)reply;
  if (n < 36 || h->type != NLMSG_ERROR) return 1;
  int err;
  memcpy(&err, reply + 16, 4);
  return err;
}

// Sends and returns the acknowledgement's error.
int transact(int fd, request &r) {
  if (r.send(fd) < 0) return 1000;
  return ack_error(receive(fd));
}

// The reply to a get-nsid for our own process: the id it carries, or -1000
// when the reply is not exactly the 28-byte message.
int own_nsid(int fd) {
  unsigned pid = (unsigned)sys_getpid();
  request r(RTM_GETNSID, NLM_F_REQUEST);
  r.family(0).attr_u32(2, pid);
  if (r.send(fd) < 0) return -1000;
  long n = receive(fd);
  auto *h = (const nlmsghdr *)reply;
  if (n != 28 || h->len != 28 || h->type != RTM_NEWNSID || h->seq != seq || reply[16] != 0) return -1000;
  // The id attribute: length 8, type 1.
  unsigned short ah[2];
  memcpy(ah, reply + 20, 4);
  if (ah[0] != 8 || ah[1] != 1) return -1000;
  int id;
  memcpy(&id, reply + 24, 4);
  return id;
}

void dispatch_rules() {
  int fd = rtnl_socket();
  tap_ok(fd >= 0, "a routing socket");
  // Header only: no handler runs and nothing comes back.
  request bare(RTM_GETNSID, NLM_F_REQUEST);
  TAP_EQ(bare.send(fd), 16, "a 16-byte request is taken");
  TAP_EQ(receive(fd, MSG_DONTWAIT), -EAGAIN, "and answered with nothing");
  request bare_ack(RTM_GETNSID, NLM_F_REQUEST | NLM_F_ACK);
  TAP_EQ(transact(fd, bare_ack), 0, "with the acknowledgement flag: a zero acknowledgement");

  request big(92, NLM_F_REQUEST);
  big.family(0);
  TAP_EQ(transact(fd, big), -EOPNOTSUPP, "type 92 is not supported");
  request none(24, NLM_F_REQUEST);
  none.family(0);
  TAP_EQ(transact(fd, none), -EOPNOTSUPP, "a type without a handler is not supported");

  // A family without handlers of its own is served by family 0's.
  request v4(RTM_GETNSID, NLM_F_REQUEST);
  v4.family(2).attr_u32(2, (unsigned)sys_getpid());
  v4.send(fd);
  long n = receive(fd);
  TAP_EQ(((nlmsghdr *)reply)->type, RTM_NEWNSID, "a get with family 2 is answered by family 0's handler");
  TAP_EQ(n, 28, "with the 28-byte message");

  // The all-families dump: no family has addresses yet, so it ends at once.
  request dump(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP);
  dump.family(0);
  dump.send(fd);
  n = receive(fd);
  auto *h = (const nlmsghdr *)reply;
  tap_ok(n >= 20 && h->type == NLMSG_DONE && (h->flags & NLM_F_MULTI) && h->seq == seq,
         "an address dump of family 0 ends with the done message");
  sys_close(fd);
}

int unprivileged() {
  unsigned header[2] = {0x20080522, 0};
  unsigned data[6];
  if (vu_syscall(NR_capget, (long)header, (long)data)) return 10;
  data[0] &= ~(1u << CAP_NET_ADMIN);
  if (vu_syscall(NR_capset, (long)header, (long)data)) return 11;
  int fd = rtnl_socket();
  request r(RTM_NEWNSID, NLM_F_REQUEST);
  r.family(0).attr_u32(1, 9).attr_u32(2, (unsigned)sys_getpid());
  if (transact(fd, r) != -EPERM) return 12;
  request d(89, NLM_F_REQUEST);
  d.family(0);
  if (transact(fd, d) != -EPERM) return 13;
  // A get needs no capability.
  if (own_nsid(fd) == -1000) return 14;
  sys_close(fd);
  return 0;
}

void capability_rule() {
  TAP_EQ(run_in_child(unprivileged), 0, "without capability 12 changes give -EPERM and gets work");
}

void namespace_ids() {
  int fd = rtnl_socket();
  int listener = (int)sys_socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
  sockaddr_nl la = {AF_NETLINK, 0, 0, 0};
  sys_bind(listener, &la, sizeof la);
  int group = RTNLGRP_NSID;
  TAP_EQ(sys_setsockopt(listener, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group), 0,
         "a listener joins group 28");
  unsigned pid = (unsigned)sys_getpid();

  TAP_EQ(own_nsid(fd), -1, "before any assignment the id is -1");
  request fdreq(RTM_GETNSID, NLM_F_REQUEST);
  fdreq.family(0).attr_u32(3, 0);
  TAP_EQ(transact(fd, fdreq), -EINVAL, "a descriptor attribute is refused");
  request empty(RTM_NEWNSID, NLM_F_REQUEST);
  empty.family(0);
  TAP_EQ(transact(fd, empty), -EINVAL, "a new id without attributes is refused");
  request noid(RTM_NEWNSID, NLM_F_REQUEST);
  noid.family(0).attr_u32(2, pid);
  TAP_EQ(transact(fd, noid), -EINVAL, "a new id needs the id attribute");
  request nopid(RTM_NEWNSID, NLM_F_REQUEST);
  nopid.family(0).attr_u32(1, 5).attr_u32(2, 0x7ffffff0);
  TAP_EQ(transact(fd, nopid), -ESRCH, "an absent process gives -ESRCH");
  request shortattr(RTM_NEWNSID, NLM_F_REQUEST);
  unsigned short bad[2] = {6, 1};
  unsigned short two = 5;
  shortattr.family(0).bytes(bad, 4).bytes(&two, 2);
  TAP_EQ(transact(fd, shortattr), -ERANGE, "a 2-byte id attribute fails its policy");

  request set(RTM_NEWNSID, NLM_F_REQUEST | NLM_F_ACK);
  set.family(0).attr_u32(1, 5).attr_u32(2, pid);
  TAP_EQ(transact(fd, set), 0, "id 5 for our own namespace");
  long n = receive(listener, MSG_DONTWAIT);
  // Exactly: length 28, type 88, no flags, sequence 0, port 0, family 0,
  // attribute (8, 1) holding 5.
  const unsigned char want[28] = {0, 0, 0, 28, 0, 88, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                  0, 0, 0, 0,  0, 8,  0, 1, 0, 0, 0, 5};
  tap_ok(n == 28 && memcmp(reply, want, 28) == 0, "group 28 hears the new id, byte for byte");
  TAP_EQ(transact(fd, set), -EEXIST, "a second assignment gives -EEXIST");
  TAP_EQ(own_nsid(fd), 5, "the get answers 5");

  request dump(RTM_GETNSID, NLM_F_REQUEST | NLM_F_DUMP);
  dump.family(0);
  dump.send(fd);
  n = receive(fd);
  auto *h = (const nlmsghdr *)reply;
  int id = -1;
  if (n >= 28) memcpy(&id, reply + 24, 4);
  tap_ok(n >= 28 && h->type == RTM_NEWNSID && (h->flags & NLM_F_MULTI) && id == 5, "the dump lists id 5");
  n = receive(fd);
  TAP_EQ(((nlmsghdr *)reply)->type, NLMSG_DONE, "and then ends");
  sys_close(listener);
  sys_close(fd);
}

// Random and truncated requests: every one gets an acknowledgement or a
// reply, and the kernel stays up.
void bad_input() {
  int fd = rtnl_socket();
  unsigned x = 12345;
  int answered = 0, total = 300;
  for (int i = 0; i < total; i++) {
    request r((unsigned short)(i % 2 ? RTM_NEWNSID : RTM_GETNSID), NLM_F_REQUEST | NLM_F_ACK);
    unsigned n = i % 40;
    unsigned char junk[40];
    for (unsigned k = 0; k < n; k++) {
      x = x * 1103515245 + 12345;
      junk[k] = (unsigned char)(x >> 16);
    }
    if (n) r.bytes(junk, n);
    // Odd lengths cut the message inside its last attribute.
    r.len -= (i % 3 == 0 && r.len > 17) ? 1 : 0;
    r.send(fd);
    long got;
    while ((got = receive(fd, MSG_DONTWAIT)) > 0) {
      auto *h = (const nlmsghdr *)reply;
      if (h->type == NLMSG_ERROR) {
        answered++;
        break;
      }
    }
  }
  TAP_EQ(answered, total, "every random request is acknowledged");
  TAP_EQ(own_nsid(fd), 5, "and the id map is unchanged");
  sys_close(fd);
}

int genl_socket() {
  int fd = (int)sys_socket(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC);
  sockaddr_nl a = {AF_NETLINK, 0, 0, 0};
  sys_bind(fd, &a, sizeof a);
  return fd;
}

// A controller request: command, version 2, then the attributes.
request ctrl_request(unsigned char cmd, unsigned short flags) {
  request r(16, flags);
  unsigned char g[4] = {cmd, 2, 0, 0};
  r.bytes(g, 4);
  return r;
}

request &attr_str(request &r, unsigned short type, const char *s) {
  unsigned n = (unsigned)strlen(s) + 1;
  unsigned short hdr[2] = {(unsigned short)(4 + n), type};
  r.bytes(hdr, 4);
  // The header went in aligned; the string follows it, padded.
  return r.bytes(s, n);
}

request &attr_u16(request &r, unsigned short type, unsigned short v) {
  unsigned short hdr[2] = {6, type};
  r.bytes(hdr, 4);
  return r.bytes(&v, 2);
}

// nlctrl's own description, as the controller answers it: command 1,
// version 2, then name, id, version, header size, maximum attribute, the
// one operation (command 3 with do, dump and policy) and the group
// "notify" with id 16.
const unsigned char nlctrl_body[100] = {
    1, 2, 0, 0,                                                  // generic header
    0, 11, 0, 2, 'n', 'l', 'c', 't', 'r', 'l', 0, 0,             // 2 name
    0, 6, 0, 1, 0, 16, 0, 0,                                     // 1 id
    0, 8, 0, 3, 0, 0, 0, 2,                                      // 3 version
    0, 8, 0, 4, 0, 0, 0, 0,                                      // 4 header size
    0, 8, 0, 5, 0, 0, 0, 7,                                      // 5 maximum attribute
    0, 24, 0, 6, 0, 20, 0, 1, 0, 8, 0, 1, 0, 0, 0, 3, 0, 8, 0, 2, 0, 0, 0, 14,  // 6 operations
    0, 28, 0, 7, 0, 24, 0, 1, 0, 8, 0, 2, 0, 0, 0, 16, 0, 11, 0, 1, 'n', 'o', 't', 'i', 'f', 'y', 0, 0,  // 7 groups
};

bool is_nlctrl_reply(long n, unsigned want_seq) {
  auto *h = (const nlmsghdr *)reply;
  return n == 116 && h->len == 116 && h->type == 16 && h->seq == want_seq && memcmp(reply + 16, nlctrl_body, 100) == 0;
}

void generic_netlink() {
  int fd = genl_socket();
  tap_ok(fd >= 0, "a generic-netlink socket");
  request byname = ctrl_request(3, NLM_F_REQUEST);
  attr_str(byname, 2, "nlctrl");
  byname.send(fd);
  tap_ok(is_nlctrl_reply(receive(fd), seq), "get family by name answers nlctrl's description, byte for byte");
  request byid = ctrl_request(3, NLM_F_REQUEST);
  attr_u16(byid, 1, 16);
  byid.send(fd);
  tap_ok(is_nlctrl_reply(receive(fd), seq), "and so does get family by id 16");
  request both = ctrl_request(3, NLM_F_REQUEST);
  attr_u16(both, 1, 999);
  attr_str(both, 2, "nlctrl");
  both.send(fd);
  tap_ok(is_nlctrl_reply(receive(fd), seq), "with both, the name wins");
  request unknown = ctrl_request(3, NLM_F_REQUEST);
  attr_str(unknown, 2, "no_such_fam");
  TAP_EQ(transact(fd, unknown), -ENOENT, "an unknown name gives -ENOENT");
  request badid = ctrl_request(3, NLM_F_REQUEST);
  attr_u16(badid, 1, 999);
  TAP_EQ(transact(fd, badid), -ENOENT, "an unknown id gives -ENOENT");
  request neither = ctrl_request(3, NLM_F_REQUEST);
  TAP_EQ(transact(fd, neither), -EINVAL, "neither attribute gives -EINVAL");
  request badcmd = ctrl_request(9, NLM_F_REQUEST);
  TAP_EQ(transact(fd, badcmd), -EOPNOTSUPP, "an unknown command is not supported");
  request nofam(999, NLM_F_REQUEST);
  unsigned char g[4] = {1, 1, 0, 0};
  nofam.bytes(g, 4);
  TAP_EQ(transact(fd, nofam), -ENOENT, "a message to an unknown family id gives -ENOENT");
  request shortmsg(16, NLM_F_REQUEST);
  shortmsg.bytes(g, 2);
  shortmsg.len = 18;
  TAP_EQ(transact(fd, shortmsg), -EINVAL, "a message without its generic header gives -EINVAL");

  request dump = ctrl_request(3, NLM_F_REQUEST | NLM_F_DUMP);
  dump.send(fd);
  long n = receive(fd);
  bool listed = false, done = false;
  for (int rounds = 0; rounds < 8 && n > 0 && !done; rounds++) {
    long off = 0;
    while (off + 16 <= n) {
      auto *h = (const nlmsghdr *)(reply + off);
      if (h->type == NLMSG_DONE) done = true;
      else if (h->type == 16 && h->len == 116 && (h->flags & NLM_F_MULTI) && !memcmp(reply + off + 16, nlctrl_body, 100))
        listed = true;
      off += (h->len + 3) & ~3u;
      if (h->len < 16) break;
    }
    if (!done) n = receive(fd);
  }
  tap_ok(listed && done, "the family dump lists nlctrl and ends");
  int group = 16;
  TAP_EQ(sys_setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group), 0, "joining notify (16)");
  group = 30;
  TAP_EQ(sys_setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group), -ENOENT,
         "a group no family owns cannot be joined");
  sys_close(fd);
}

const tap_case cases[] = {
    {"dispatch rules", dispatch_rules},
    {"the capability rule", capability_rule},
    {"namespace ids", namespace_ids},
    {"bad input", bad_input},
    {"generic netlink", generic_netlink},
};

}  // namespace

int main(int, char **, char **) {
  hold_std_descriptors("/", O_RDONLY);
  sys_mkdir("/proc", 0555);
  sys_mount("proc", "/proc", "proc", 0, nullptr);
  return tap_run_cases(cases);
}
