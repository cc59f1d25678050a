// Netlink: the message channel between the kernel and user programs
// (family 16, protocols 0..31). Messages are 16-byte headers in host byte
// order followed by a payload, 4-byte aligned, carried in packet buffers.
// The kernel side of a protocol is a kernel socket (port id 0) whose input
// function usually runs `netlink_rcv_skb`; large answers are dumps.
#pragma once
#include <veska/if_arp.h>
#include <veska/mutex.h>
#include <veska/netlink_attr.h>
#include <veska/notifier.h>
#include <veska/skbuff.h>
#include <veska/sock.h>
#include <veska/types.h>

// Lays out messages and the size arithmetic for building and walking them, then declares the
// socket, delivery, dump and notifier calls. A writer takes a buffer from nlmsg_new, opens a
// message with nlmsg_put, appends attributes and finishes with nlmsg_end, or backs out with
// nlmsg_cancel. A reader steps through a buffer with nlmsg_ok and nlmsg_next and passes the
// attributes to nlmsg_parse. Data about a buffer's sender and destination travels beside the
// message, in the control block reached through NETLINK_CB.
struct net_namespace;
struct module;
struct net_device;

constexpr int NETLINK_ROUTE = 0, NETLINK_USERSOCK = 2, NETLINK_SOCK_DIAG = 4, NETLINK_NFLOG = 5, NETLINK_XFRM = 6,
              NETLINK_FIB_LOOKUP = 10, NETLINK_NETFILTER = 12, NETLINK_KOBJECT_UEVENT = 15, NETLINK_GENERIC = 16;
constexpr int MAX_LINKS = 32;

// nlmsg_len counts the header and payload but not the padding behind them: with 5 payload bytes it
// holds 21, while the next message starts at offset 24.
struct nlmsghdr {
  u32 nlmsg_len;
  u16 nlmsg_type;
  u16 nlmsg_flags;
  u32 nlmsg_seq;
  u32 nlmsg_pid;
};
static_assert(sizeof(nlmsghdr) == 16);

// Payload of an NLMSG_ERROR message. An error of 0 is a plain acknowledgement, otherwise it is a
// negative errno; msg repeats the header of the request, so the requester can match the answer by
// sequence number.
struct nlmsgerr {
  int error;
  nlmsghdr msg;
};
static_assert(sizeof(nlmsgerr) == 20);

// Socket address: 12 bytes.
struct sockaddr_nl {
  u16 nl_family;
  u16 nl_pad;
  // A port id, which need not be a process id; 0 addresses the kernel.
  u32 nl_pid;
  // One bit per group, bit 0 standing for group 1, so only groups 1 to 32 fit here; higher ones
  // are joined with NETLINK_ADD_MEMBERSHIP.
  u32 nl_groups;
};
static_assert(sizeof(sockaddr_nl) == 12);

// The values from 0x100 to 0x400 are used twice, once for get requests and once for requests that
// create objects, so they can be read only together with the message type. NLM_F_DUMP is ROOT and
// MATCH together (0x100 | 0x200 = 0x300); a test for it must compare both bits, since one alone
// already gives a nonzero result.
constexpr u16 NLM_F_REQUEST = 0x1, NLM_F_MULTI = 0x2, NLM_F_ACK = 0x4, NLM_F_ECHO = 0x8, NLM_F_DUMP_INTR = 0x10,
              NLM_F_ROOT = 0x100, NLM_F_MATCH = 0x200, NLM_F_ATOMIC = 0x400, NLM_F_DUMP = 0x300,
              NLM_F_REPLACE = 0x100, NLM_F_EXCL = 0x200, NLM_F_CREATE = 0x400, NLM_F_APPEND = 0x800;
// Types below NLMSG_MIN_TYPE are kept for control messages; a protocol numbers its own from 16.
constexpr u16 NLMSG_NOOP = 1, NLMSG_ERROR = 2, NLMSG_DONE = 3, NLMSG_OVERRUN = 4, NLMSG_MIN_TYPE = 16;

constexpr int NLMSG_ALIGNTO = 4;
// Rounds up to a multiple of 4: 21 + 3 = 24, and clearing the low two bits leaves 24. Lengths from
// 0xfffffffd up wrap to 0.
static constexpr u32 NLMSG_ALIGN(u32 len) { return (len + NLMSG_ALIGNTO - 1) & ~(u32)(NLMSG_ALIGNTO - 1); }
constexpr u32 NLMSG_HDRLEN = NLMSG_ALIGN(sizeof(nlmsghdr));
static constexpr u32 NLMSG_LENGTH(u32 len) { return len + NLMSG_HDRLEN; }
static constexpr u32 NLMSG_SPACE(u32 len) { return NLMSG_ALIGN(NLMSG_LENGTH(len)); }
constexpr u32 NLMSG_GOODSIZE = 3904;  // a page less the buffer overhead, rounded
// 3904 - 16 = 3888. nlmsg_new adds the header back, so passing this value requests exactly
// NLMSG_GOODSIZE bytes.
constexpr u32 NLMSG_DEFAULT_SIZE = NLMSG_GOODSIZE - NLMSG_HDRLEN;

// Socket options at level 270.
constexpr int SOL_NETLINK = 270;
constexpr int NETLINK_ADD_MEMBERSHIP = 1, NETLINK_DROP_MEMBERSHIP = 2, NETLINK_PKTINFO = 3,
              NETLINK_BROADCAST_ERROR = 4, NETLINK_NO_ENOBUFS = 5, NETLINK_RX_RING = 6, NETLINK_TX_RING = 7,
              NETLINK_LISTEN_ALL_NSID = 8, NETLINK_LIST_MEMBERSHIPS = 9, NETLINK_CAP_ACK = 10;
constexpr int NETLINK_URELEASE = 1;  // notifier event: a bound user socket went away

// Per-socket flags (`netlink_sock::flags`).
constexpr u32 NETLINK_F_KERNEL_SOCKET = 0x1, NETLINK_F_RECV_PKTINFO = 0x2, NETLINK_F_BROADCAST_SEND_ERROR = 0x4,
              NETLINK_F_RECV_NO_ENOBUFS = 0x8, NETLINK_F_LISTEN_ALL_NSID = 0x10, NETLINK_F_CAP_ACK = 0x20;
// Per-protocol table flags.
constexpr unsigned NL_CFG_F_NONROOT_RECV = 0x1, NL_CFG_F_NONROOT_SEND = 0x2;

// The control block of a netlink buffer.
struct netlink_skb_parms {
  ucred creds;
  u32 portid;
  u32 dst_group;
  u32 flags;
  sock *sk;
  int nsid;
  bool nsid_is_set;
};
constexpr u32 NETLINK_SKB_DST = 0x8;
// NETLINK_CB lays this record over the buffer's control_block, so a record grown past that room
// would run into whatever follows it; the build stops instead.
static_assert(sizeof(netlink_skb_parms) <= sizeof(skbuff::control_block));
static inline netlink_skb_parms &NETLINK_CB(skbuff *skb) { return *(netlink_skb_parms *)skb->control_block; }

struct netlink_kernel_cfg {
  unsigned int groups;
  unsigned int flags;
  void (*input)(skbuff *skb);
  mutex *cb_mutex;
  int (*bind)(net_namespace *net, int group);
  void (*unbind)(net_namespace *net, int group);
  bool (*compare)(net_namespace *net, sock *sk);
};

// The running dump of a requesting socket.
struct netlink_dump_state {
  skbuff *skb;  // the request buffer, one reference held
  const nlmsghdr *nlh;
  int (*dump)(skbuff *skb, netlink_dump_state *cb);
  int (*done)(netlink_dump_state *cb);
  void *data;
  module *module;
  u16 family;
  u16 min_dump_alloc;
  unsigned int prev_seq, seq;
  // Room for the dump function to note where it stopped, so that its next call can go on from
  // there when an answer takes several buffers.
  long args[6];
};

// What the starter of a dump chooses. Each field has a counterpart of the same name and type in
// netlink_dump_state, which adds the request and the progress of the dump.
struct netlink_dump_control {
  int (*dump)(skbuff *skb, netlink_dump_state *cb);
  int (*done)(netlink_dump_state *cb);
  void *data;
  module *module;
  u16 min_dump_alloc;
};

struct netlink_notify {
  net_namespace *net;
  u32 portid;
  int protocol;
};

struct netlink_tap {
  net_device *dev;
  module *module;
  list_head list;
};
constexpr u8 PACKET_USER = 6, PACKET_KERNEL = 7;

// Message helpers.
static inline nlmsghdr *nlmsg_hdr(const skbuff *skb) { return (nlmsghdr *)skb->data; }
static inline int nlmsg_msg_size(int payload) { return (int)NLMSG_HDRLEN + payload; }
static inline int nlmsg_total_size(int payload) { return (int)NLMSG_ALIGN((u32)nlmsg_msg_size(payload)); }
// For a payload of 5, nlmsg_msg_size gives 21, nlmsg_total_size 24, and the padding is 3.
static inline int nlmsg_padlen(int payload) { return nlmsg_total_size(payload) - nlmsg_msg_size(payload); }
static inline void *nlmsg_data(const nlmsghdr *nlh) { return (u8 *)nlh + NLMSG_HDRLEN; }
// Negative when the header's length is below 16, so check the message with nlmsg_ok first.
static inline int nlmsg_len(const nlmsghdr *nlh) { return (int)nlh->nlmsg_len - (int)NLMSG_HDRLEN; }
static inline bool nlmsg_ok(const nlmsghdr *nlh, int remaining) {
  // The order matters: a whole header must be present before nlmsg_len may be read. A length under
  // 16 is refused, as nlmsg_next would not move forward on a length of 0.
  return remaining >= (int)sizeof(nlmsghdr) && nlh->nlmsg_len >= sizeof(nlmsghdr) &&
         (int)nlh->nlmsg_len <= remaining;
}
// Subtracts the padded length, so the count can drop below zero when the last message lacks its
// padding: 21 bytes left and a length of 21 give -3, which nlmsg_ok takes as the end.
static inline nlmsghdr *nlmsg_next(const nlmsghdr *nlh, int *remaining) {
  int totlen = (int)NLMSG_ALIGN(nlh->nlmsg_len);
  *remaining -= totlen;
  return (nlmsghdr *)((u8 *)nlh + totlen);
}
// hdrlen is the size of the protocol's own fixed header, which sits before the attributes. It is
// padded too: a 5-byte header puts the first attribute 8 bytes into the payload.
static inline netlink_attr *nlmsg_attrdata(const nlmsghdr *nlh, int hdrlen) {
  return (netlink_attr *)((u8 *)nlmsg_data(nlh) + NLMSG_ALIGN((u32)hdrlen));
}
static inline int nlmsg_attrlen(const nlmsghdr *nlh, int hdrlen) { return nlmsg_len(nlh) - (int)NLMSG_ALIGN((u32)hdrlen); }
static inline int nlmsg_parse(const nlmsghdr *nlh, int hdrlen, netlink_attr **tb, int maxtype,
                              const netlink_attr_policy *policy) {
  // A message too short for its fixed header is refused with -22 (EINVAL) before any attribute is
  // located.
  if (nlh->nlmsg_len < (u32)nlmsg_msg_size(hdrlen)) return -22;
  return nla_parse(tb, maxtype, nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen), policy);
}
// A null nlh gives false, so a change that no request caused can be reported with null.
static inline bool nlmsg_report(const nlmsghdr *nlh) { return nlh && (nlh->nlmsg_flags & NLM_F_ECHO); }

nlmsghdr *__nlmsg_put(skbuff *skb, u32 portid, u32 seq, int type, int len, int flags);
// Returns null without touching the buffer when the tail lacks room for header, payload and
// padding. Direct callers of __nlmsg_put have to make sure of that room themselves.
static inline nlmsghdr *nlmsg_put(skbuff *skb, u32 portid, u32 seq, int type, int payload, int flags) {
  if (skb_tailroom(skb) < nlmsg_total_size(payload)) return nullptr;
  return __nlmsg_put(skb, portid, seq, type, payload, flags);
}
static inline skbuff *nlmsg_new(size_t payload, gfp_t flags) { return alloc_skb((unsigned)nlmsg_total_size((int)payload), flags); }
// Attributes appended since nlmsg_put are counted only now, so call this after the last one.
// Everything from nlh to the tail is included, so nlh must be the last message in the buffer.
static inline void nlmsg_end(skbuff *skb, nlmsghdr *nlh) { nlh->nlmsg_len = (u32)(skb->tail - (u8 *)nlh); }
// Cuts the buffer back to where nlh began: earlier messages stay, and nlh must not be used
// afterwards.
static inline void nlmsg_cancel(skbuff *skb, nlmsghdr *nlh) { skb_trim(skb, (unsigned)((u8 *)nlh - skb->data)); }
static inline void nlmsg_free(skbuff *skb) { kfree_skb(skb); }

// Kernel sockets.
sock *__netlink_kernel_create(net_namespace *net, int unit, module *module, netlink_kernel_cfg *cfg);
static inline sock *netlink_kernel_create(net_namespace *net, int unit, netlink_kernel_cfg *cfg) {
  return __netlink_kernel_create(net, unit, nullptr, cfg);
}
void netlink_kernel_release(sock *sk);
[[nodiscard]] int __netlink_change_ngroups(sock *sk, unsigned int groups);
[[nodiscard]] int netlink_change_ngroups(sock *sk, unsigned int groups);
void __netlink_clear_multicast_users(sock *sk, unsigned int group);

// Delivery.
int netlink_unicast(sock *ssk, skbuff *skb, u32 portid, int nonblock);
int netlink_broadcast(sock *ssk, skbuff *skb, u32 portid, u32 group, gfp_t allocation);
int netlink_broadcast_filtered(sock *ssk, skbuff *skb, u32 portid, u32 group, gfp_t allocation,
                               int (*filter)(sock *dsk, skbuff *skb, void *data), void *filter_data);
int netlink_set_err(sock *ssk, u32 portid, u32 group, int code);
int netlink_has_listeners(sock *sk, unsigned int group);
skbuff *__netlink_alloc_skb(sock *ssk, unsigned int size, unsigned int ldiff, u32 dst_portid, gfp_t gfp_mask);
static inline skbuff *netlink_alloc_skb(sock *ssk, unsigned int size, u32 dst_portid, gfp_t gfp_mask) {
  return __netlink_alloc_skb(ssk, size, 0, dst_portid, gfp_mask);
}

// Requests, acknowledgements, dumps, notifications.
int netlink_rcv_skb(skbuff *skb, int (*cb)(skbuff *skb, nlmsghdr *nlh));
void netlink_ack(skbuff *in_skb, nlmsghdr *nlh, int err);
int __netlink_dump_start(sock *ssk, skbuff *skb, const nlmsghdr *nlh, netlink_dump_control *control);
static inline int netlink_dump_start(sock *ssk, skbuff *skb, const nlmsghdr *nlh, netlink_dump_control *control) {
  return __netlink_dump_start(ssk, skb, nlh, control);
}
int nlmsg_notify(sock *sk, skbuff *skb, u32 portid, unsigned int group, int report, gfp_t flags);

// Capability checks on a received message's sender.
bool __netlink_ns_capable(const netlink_skb_parms *nsp, user_namespace *ns, int cap);
bool netlink_ns_capable(const skbuff *skb, user_namespace *ns, int cap);
bool netlink_capable(const skbuff *skb, int cap);
bool netlink_net_capable(const skbuff *skb, int cap);

int netlink_register_notifier(notifier_block *nb);
int netlink_unregister_notifier(notifier_block *nb);

// Monitoring taps.
[[nodiscard]] int netlink_add_tap(netlink_tap *nt);
[[nodiscard]] int netlink_remove_tap(netlink_tap *nt);

// The port id of a netlink socket.
u32 netlink_portid(const sock *sk);
