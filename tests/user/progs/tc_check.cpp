// /init of the traffic-control archive: a routing-netlink client that
// creates, replaces, grafts, gets, dumps and deletes qdiscs on eth0, asks
// for classes, and adds, dumps and deletes forwarding-table entries. It
// checks the errors and the notifications on groups 3 and 4, and prints
// the messages whose bytes the host compares with messages it packs
// itself ("golden NAME HEX").
#include <vu/errno.h>
#include <vu/file.h>
#include <vu/fs.h>
#include <vu/fsops.h>
#include <vu/inet_conf.h>
#include <vu/socket.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>
#include <vu/tc.h>

namespace {

constexpr unsigned short RTM_NEWNEIGH = 28, RTM_DELNEIGH = 29, RTM_GETNEIGH = 30;
constexpr unsigned short NDA_LLADDR = 2, NDA_VLAN = 5;

// Every receive() writes here, so a pointer from msg_at() is valid only until the next receive()
// on either socket. The buffer has to hold a whole netlink datagram, since a receive drops the
// part that does not fit.
unsigned char reply[8192];

// The 12-byte neighbour header. After the 16-byte netlink header it puts the first attribute at
// offset 28, which is why the checks below ask for more than 28 bytes.
struct ndmsg {
  unsigned char family, pad1;
  unsigned short pad2;
  int ifindex;
  unsigned short state;
  unsigned char flags, type;
};

// The request builders copy this into their headers, so it must be set before a request is built.
// fdb_requests does not look the index up itself and so has to come after qdisc_requests in the
// case table.
int eth;  // eth0's index

// `groups` is a bit mask in which group N is bit N-1: 1u << 3 joins group 4 and 1u << 2 joins
// group 3. With 0 the socket hears only the answers to its own requests, so a message on it is
// never a notification. Port id 0 lets the kernel pick one, so two sockets can be open at once.
int rtnl_socket(unsigned groups) {
  int fd = (int)sys_socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
  sockaddr_nl a = {AF_NETLINK, 0, 0, groups};
  sys_bind(fd, &a, sizeof a);
  return fd;
}

rtnl_request tc_request(unsigned short type, unsigned short flags, unsigned handle, unsigned parent,
                        const char *kind = nullptr) {
  rtnl_request r(type, NLM_F_REQUEST | flags);
  // Twenty bytes after the 16-byte netlink header, so attributes start at offset 36. A reply
  // longer than 36 bytes therefore carries a whole tcmsg and at least some attribute data.
  tcmsg t = {0, 0, 0, eth, handle, parent, 0};
  r.bytes(&t, sizeof t);
  if (kind) r.str(TCA_KIND, kind);
  return r;
}

// Takes the request by value so that the result of a builder call can be passed straight in.
int ack(int fd, rtnl_request r) { return rtnl_ack(fd, r); }

// Never blocks: an empty queue gives -EAGAIN. That ends the loops that drain a socket and lets a
// check prove that nothing was sent. It also means that answers and notifications must already be
// queued when the request call returns.
long receive(int fd) { return sys_recv(fd, reply, sizeof reply, MSG_DONTWAIT); }

void print_golden(const char *name, const unsigned char *p, unsigned len) {
  static const char hex[] = "0123456789abcdef";
  char line[1200];
  unsigned n = 0;
  // Each byte needs two digits and the terminator needs one more place, so at most 599 bytes are
  // printed and a longer message is cut there.
  for (unsigned i = 0; i < len && n + 2 < sizeof line; i++) {
    line[n++] = hex[p[i] >> 4];
    line[n++] = hex[p[i] & 15];
  }
  line[n] = 0;
  printf("golden %s %s\n", name, line);
}

const nlmsghdr *msg_at(long off) { return (const nlmsghdr *)(reply + off); }
// Skips the 16-byte netlink header. The caller must already know that the message is long enough
// and of a type that carries a tcmsg.
const tcmsg *tc_of(const nlmsghdr *h) { return (const tcmsg *)((const unsigned char *)h + 16); }

// Each step starts from the root the previous one left: the default FQ-CoDel, pfifo 1:0, bfifo
// 8001:0, pfifo 8002:0, FQ-CoDel 2:0, then the delete. Socket s sends the requests and reads their
// answers, while g only listens to the group. Moving or dropping a step changes the handles that
// later checks expect.
void qdisc_requests() {
  int s = rtnl_socket(0), g = rtnl_socket(1u << 3);
  tap_ok(s >= 0 && g >= 0, "a routing socket and one on the traffic-control group");
  eth = if_index(s, "eth0");
  tap_ok(eth > 0, "eth0 has an index");
  printf("eth0 index %d\n", eth);
  // Up once for its default FQ-CoDel root, then down so nothing moves.
  TAP_EQ(if_set_up(s, "eth0", true), 0, "eth0 up");
  TAP_EQ(if_set_up(s, "eth0", false), 0, "eth0 down");
  // Bringing the device up and down can notify the group too. Those messages must go, or the first
  // receive(g) below would read one of them instead of the answer to the get.
  while (receive(g) > 0) {
  }
  TAP_EQ(ack(s, tc_request(RTM_DELQDISC, NLM_F_ACK, 0, TC_H_ROOT)), -ENOENT, "the default root cannot be deleted");
  TAP_EQ(ack(s, tc_request(RTM_DELQDISC, NLM_F_ACK, 0, 0)), -EINVAL, "a delete with parent 0");
  TAP_EQ(ack(s, tc_request(RTM_GETTCLASS, NLM_F_ACK, 1, 0)), -ENOENT, "FQ-CoDel classes cannot be got");
  TAP_EQ(ack(s, tc_request(RTM_DELTCLASS, NLM_F_ACK, 1, 0)), -ENOENT, "nor deleted");
  TAP_EQ(ack(s, tc_request(RTM_NEWTCLASS, NLM_F_ACK, 1, 0)), -ENOENT, "nor changed");
  // Only the create flag differs from the request before, and it turns "not found" into "not
  // supported".
  TAP_EQ(ack(s, tc_request(RTM_NEWTCLASS, NLM_F_ACK | NLM_F_CREATE, 1, 0)), -EOPNOTSUPP, "nor created");

  // A get without the echo flag: only the group hears the answer.
  TAP_EQ(ack(s, tc_request(RTM_GETQDISC, NLM_F_ACK, 0, TC_H_ROOT)), 0, "a get of the root");
  // rtnl_ack() has already taken the acknowledgement off s, so an answer sent to the requester
  // would show up here.
  TAP_EQ(receive(s), -EAGAIN, "the requester gets only the acknowledgement");
  long n = receive(g);
  tap_ok(n > 36 && msg_at(0)->type == RTM_NEWQDISC && tc_of(msg_at(0))->handle == 0 && msg_at(0)->flags == 0,
         "group 4 gets message 36 for the default root");

  // A new root 1:0 replaces FQ-CoDel: 37 for the old, 36 with 0x100 for the new.
  TAP_EQ(ack(s, tc_request(RTM_NEWQDISC, NLM_F_ACK | NLM_F_CREATE, 0x10000, TC_H_ROOT, "pfifo")), 0,
         "a pfifo root 1:0");
  // A handle has its major number in the upper 16 bits and its minor in the lower, so 0x10000 is
  // 1:0.
  n = receive(g);
  const nlmsghdr *h1 = msg_at(0);
  // Messages in a datagram start on 4-byte boundaries, so the length is rounded up: 50 becomes 52.
  // If nothing was received, h2 falls back to h1 rather than following a stale length, and the n >
  // 0 tests below reject both.
  const nlmsghdr *h2 = n > 0 ? msg_at((h1->len + 3) & ~3u) : h1;
  tap_ok(n > 0 && h1->type == RTM_DELQDISC && tc_of(h1)->handle == 0, "the group hears 37 for the old root");
  tap_ok(n > 0 && h2->type == RTM_NEWQDISC && h2->flags == NLM_F_REPLACE && tc_of(h2)->handle == 0x10000,
         "and 36 with the replace flag for 1:0, in one datagram");
  TAP_EQ(ack(s, tc_request(RTM_NEWQDISC, NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, 0x10000, TC_H_ROOT, "pfifo")),
         -EEXIST, "the same handle with the exclusive flag");
  TAP_EQ(ack(s, tc_request(RTM_GETTCLASS, NLM_F_ACK, 0, TC_H_ROOT)), -EINVAL, "pfifo has no classes");
  TAP_EQ(ack(s, tc_request(RTM_NEWQDISC, NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE, 0, TC_H_ROOT, "nosuchkind")),
         -ENOENT, "an unknown kind");
  // Without a handle: 8001:0, then 8002:0 (a second kind, or the first
  // would only be changed).
  const struct {
    const char *kind;
    unsigned want;
  } autos[] = {{"bfifo", 0x80010000u}, {"pfifo", 0x80020000u}};
  for (const auto &a : autos) {
    unsigned want = a.want;
    TAP_EQ(ack(s, tc_request(RTM_NEWQDISC, NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE, 0, TC_H_ROOT, a.kind)), 0,
           "a %s root without a handle", a.kind);
    // Removes the replacement's notifications and, from the second round on, the group's copy of
    // the previous echoed get.
    while (receive(g) > 0) {
    }
    // Sent without NLM_F_ACK, so the answer is the only message expected on s. An acknowledgement
    // would stay queued and be read in place of a later answer.
    tc_request(RTM_GETQDISC, NLM_F_ECHO, 0, TC_H_ROOT).send(s);
    n = receive(s);
    TAP_EQ(n > 36 ? tc_of(msg_at(0))->handle : 0, want, "its automatic handle");
  }
  // An FQ-CoDel root 2:0 replacing it, got with the echo flag: the golden message.
  TAP_EQ(ack(s, tc_request(RTM_NEWQDISC, NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE, 0x20000, TC_H_ROOT, "fq_codel")),
         0, "an FQ-CoDel root 2:0");
  // The last echoed get of the loop above also reached the group. Without this drain the check
  // that the group hears the next one could pass on that old copy.
  while (receive(g) > 0) {
  }
  tc_request(RTM_GETQDISC, NLM_F_ECHO, 0, TC_H_ROOT).send(s);
  n = receive(s);
  tap_ok(n > 36 && msg_at(0)->type == RTM_NEWQDISC, "the echo reaches the requester");
  // Uses the first message's own length rather than n, so nothing that follows it in the datagram
  // gets into the golden bytes.
  if (n > 0) print_golden("fq_codel_qdisc", reply, msg_at(0)->len);
  tap_ok(receive(g) > 0, "and the group");

  // The dump: eth0's root among the multi-part messages, then the end.
  tc_request(RTM_GETQDISC, NLM_F_DUMP, 0, 0).send(s);
  bool seen = false, done = false;
  // The outer loop takes datagrams and the inner one walks the messages in each. The inner break
  // leaves only the walk, so `done` is what stops the outer loop. If the queue runs dry before the
  // end message, `done` stays false and the check fails.
  while (!done && (n = receive(s)) > 0)
    for (long off = 0; off + 16 <= n; off += (msg_at(off)->len + 3) & ~3u) {
      const nlmsghdr *h = msg_at(off);
      // A length below the 16-byte header ends the walk as well, because a length of 0 would leave
      // the offset where it is and loop for ever.
      if (h->type == NLMSG_DONE || h->len < 16) {
        done = true;
        break;
      }
      if (h->type == RTM_NEWQDISC && (h->flags & NLM_F_MULTI) && tc_of(h)->ifindex == eth &&
          tc_of(h)->handle == 0x20000)
        seen = true;
    }
  tap_ok(seen && done, "the qdisc dump lists eth0's root and ends");
  TAP_EQ(ack(s, tc_request(RTM_DELQDISC, NLM_F_ACK, 0x20000, TC_H_ROOT)), 0, "the root is deleted");
  n = receive(g);
  tap_ok(n > 36 && msg_at(0)->type == RTM_DELQDISC && tc_of(msg_at(0))->handle == 0x20000,
         "with message 37 to the group");
  sys_close(g);
  sys_close(s);
}

// Builds a forwarding-table request on eth0. A null `mac` leaves the address attribute out, which
// gives the bare header the dump uses. When present, the address is the first attribute, and the
// dump check depends on that position.
rtnl_request fdb_request(unsigned short type, unsigned short flags, unsigned char ndflags, const unsigned char *mac) {
  rtnl_request r(type, NLM_F_REQUEST | flags);
  ndmsg m = {7, 0, 0, eth, 0x80, ndflags, 0};
  r.bytes(&m, sizeof m);
  if (mac) r.attr(NDA_LLADDR, mac, 6);
  return r;
}

void fdb_requests() {
  int s = rtnl_socket(0), g = rtnl_socket(1u << 2);
  const unsigned char mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  TAP_EQ(ack(s, fdb_request(RTM_NEWNEIGH, NLM_F_ACK, 0, mac)), -EOPNOTSUPP, "flags 0 on a device that is no port");
  // Kept in a variable because a VLAN attribute has to be appended before it is sent.
  rtnl_request v0 = fdb_request(RTM_NEWNEIGH, NLM_F_ACK, 0x02, mac);
  unsigned short vid = 0;
  v0.attr(NDA_VLAN, &vid, 2);
  TAP_EQ(rtnl_ack(s, v0), -EINVAL, "VLAN 0 is refused");
  TAP_EQ(ack(s, fdb_request(RTM_NEWNEIGH, NLM_F_ACK, 0x02, mac)), 0, "a self add");
  long n = receive(g);
  tap_ok(n > 28 && msg_at(0)->type == RTM_NEWNEIGH, "group 3 gets the entry");
  if (n > 0) print_golden("fdb_notify", reply, msg_at(0)->len);
  TAP_EQ(ack(s, fdb_request(RTM_NEWNEIGH, NLM_F_ACK, 0x02, mac)), 0, "a repeat is fine");
  TAP_EQ(ack(s, fdb_request(RTM_NEWNEIGH, NLM_F_ACK | NLM_F_EXCL, 0x02, mac)), -EEXIST, "unless exclusive");
  // The accepted repeat may have notified the group again. Draining here makes the next message on
  // g the one for the delete.
  while (receive(g) > 0) {
  }
  // The dump with the neighbour header alone: every device's entries.
  fdb_request(RTM_GETNEIGH, NLM_F_DUMP, 0, nullptr).send(s);
  bool seen = false, done = false;
  while (!done && (n = receive(s)) > 0)
    for (long off = 0; off + 16 <= n; off += (msg_at(off)->len + 3) & ~3u) {
      const nlmsghdr *h = msg_at(off);
      if (h->type == NLMSG_DONE || h->len < 16) {
        done = true;
        break;
      }
      const auto *m = (const ndmsg *)((const unsigned char *)h + 16);
      // The address sits at 32: 16 bytes of netlink header, 12 of ndmsg and 4 of attribute header.
      // With its 6 bytes that makes 38, and the length is tested first so that the comparison
      // stays inside the message.
      if (h->len >= 38 && m->ifindex == eth && !memcmp((const unsigned char *)h + 32, mac, 6)) {
        seen = true;
        print_golden("fdb_dump", (const unsigned char *)h, h->len);
      }
    }
  tap_ok(seen && done, "the forwarding-table dump lists the entry and ends");
  TAP_EQ(ack(s, fdb_request(RTM_DELNEIGH, NLM_F_ACK, 0x02, mac)), 0, "the entry is deleted");
  n = receive(g);
  tap_ok(n > 28 && msg_at(0)->type == RTM_DELNEIGH, "and group 3 hears it");
  TAP_EQ(ack(s, fdb_request(RTM_DELNEIGH, NLM_F_ACK, 0x02, mac)), -ENOENT, "a second delete finds nothing");
  sys_close(g);
  sys_close(s);
}

// Filters and actions: no kind of either is built in, so every request
// that names one fails and the dumps are empty.
constexpr unsigned short NLM_F_ROOT = 0x100;
constexpr unsigned short RTM_NEWTFILTER = 44, RTM_GETTFILTER = 46, RTM_NEWACTION = 48, RTM_DELACTION = 49,
                         RTM_GETACTION = 50;

rtnl_request filter_request(unsigned short type, unsigned short flags, unsigned prio, unsigned short proto,
                            const char *kind) {
  rtnl_request r(type, NLM_F_REQUEST | flags);
  // The last field packs the priority above the protocol: priority 1 with 0x0800 gives 0x00010800.
  // Priority 0 means that none was chosen.
  tcmsg t = {0, 0, 0, eth, 0, 0, (prio << 16) | proto};
  r.bytes(&t, sizeof t);
  if (kind) r.str(TCA_KIND, kind);
  return r;
}

// An action message; with a table, its member 1 names the kind (if any).
rtnl_request action_request(unsigned short type, unsigned short flags, bool table, const char *kind) {
  rtnl_request r(type, NLM_F_REQUEST | flags);
  const unsigned char hdr[4] = {};
  r.bytes(hdr, sizeof hdr);
  if (!table) return r;
  // Holds two 4-byte attribute headers and the kind with its terminator, so a kind may have at
  // most 31 characters. Starting from zeros also supplies the padding after the name.
  unsigned char member[40] = {};
  unsigned short len = 4;
  if (kind) {
    unsigned short klen = (unsigned short)(strlen(kind) + 1);
    unsigned short kattr[2] = {(unsigned short)(4 + klen), 1};
    memcpy(member + 4, kattr, 4);
    memcpy(member + 8, kind, klen);
    // The kind attribute is padded to 4 bytes inside the member. For "nosuchkind" klen is 11 and
    // the attribute length 15, which pads to 16, so the member is 20 bytes long.
    len = (unsigned short)(4 + ((4 + klen + 3) & ~3u));
  }
  // Written last because the length depends on the kind. Without one it stays 4, a member that is
  // present but empty.
  unsigned short mhdr[2] = {len, 1};
  memcpy(member, mhdr, 4);
  return r.attr(1, member, len);
}

// Runs a dump request; counts the messages of `type` before the end.
int dump_count(int s, rtnl_request r, unsigned short type, bool *done) {
  // A refused dump comes back as an error message, which is neither counted nor taken as the end.
  // A count of 0 therefore shows an empty dump only together with *done, and callers check both.
  r.send(s);
  int found = 0;
  long n;
  *done = false;
  while (!*done && (n = receive(s)) > 0)
    for (long off = 0; off + 16 <= n; off += (msg_at(off)->len + 3) & ~3u) {
      const nlmsghdr *h = msg_at(off);
      if (h->type == NLMSG_DONE || h->len < 16) {
        *done = true;
        break;
      }
      if (h->type == type) found++;
    }
  return found;
}

void filter_action_requests() {
  int s = rtnl_socket(0);
  eth = if_index(s, "eth0");
  tap_ok(s >= 0 && eth > 0, "a routing socket and eth0's index");
  // Up, so that its root is FQ-CoDel with its filter chain.
  TAP_EQ(if_set_up(s, "eth0", true), 0, "eth0 up");
  TAP_EQ(ack(s, filter_request(RTM_NEWTFILTER, NLM_F_ACK | NLM_F_CREATE, 1, 0x0800, "nosuchkind")), -ENOENT,
         "a filter of an unknown kind");
  TAP_EQ(ack(s, filter_request(RTM_NEWTFILTER, NLM_F_ACK | NLM_F_CREATE, 1, 0x0800, nullptr)), -EINVAL,
         "a filter without a kind");
  TAP_EQ(ack(s, filter_request(RTM_NEWTFILTER, NLM_F_ACK, 0, 0x0800, "nosuchkind")), -ENOENT,
         "priority 0 without the create flag");
  TAP_EQ(ack(s, filter_request(RTM_GETTFILTER, NLM_F_ACK, 1, 0x0800, nullptr)), -EINVAL, "a get of no filter");
  bool done;
  TAP_EQ(dump_count(s, filter_request(RTM_GETTFILTER, NLM_F_DUMP, 0, 0, nullptr), RTM_NEWTFILTER, &done), 0,
         "eth0's filter dump is empty");
  tap_ok(done, "and ends");
  TAP_EQ(ack(s, action_request(RTM_NEWACTION, NLM_F_ACK, false, nullptr)), -EINVAL, "an action message without a table");
  TAP_EQ(ack(s, action_request(RTM_NEWACTION, NLM_F_ACK, true, "nosuchkind")), -ENOENT, "an action of an unknown kind");
  TAP_EQ(ack(s, action_request(RTM_NEWACTION, NLM_F_ACK, true, nullptr)), -EINVAL, "an action without a kind");
  TAP_EQ(ack(s, action_request(RTM_DELACTION, NLM_F_ACK | NLM_F_ROOT, true, "nosuchkind")), -EINVAL,
         "deleting all of an unknown kind");
  TAP_EQ(ack(s, action_request(RTM_GETACTION, NLM_F_ACK, true, "nosuchkind")), -EINVAL, "a get without an index");
  TAP_EQ(dump_count(s, action_request(RTM_GETACTION, NLM_F_DUMP, false, nullptr), RTM_GETACTION, &done), 0,
         "an action dump without a kind is empty");
  tap_ok(done, "and ends");
  TAP_EQ(if_set_up(s, "eth0", false), 0, "eth0 down");
  sys_close(s);
}

const tap_case cases[] = {
    {"qdiscs on eth0", qdisc_requests},
    {"forwarding-table entries on eth0", fdb_requests},
    {"filters and actions without kinds", filter_action_requests},
};

}  // namespace

int main(int, char **, char **) {
  hold_std_descriptors("/", O_RDONLY);
  return tap_run_cases(cases);
}
