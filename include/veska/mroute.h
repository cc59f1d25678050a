// IPv4 multicast routing: the tables a routing daemon takes charge of, their
// 32 virtual interfaces, the forwarding cache with its unresolved queue, and
// the daemon's interface (socket options 200-211, upcalls, counter ioctls,
// routing-netlink family 128 and the /proc files).
#pragma once
#include <veska/byteorder.h>
#include <veska/fib_rules.h>
#include <veska/inet_sock.h>
#include <veska/list.h>
#include <veska/rcupdate.h>
#include <veska/skbuff.h>
#include <veska/spinlock.h>
#include <veska/timer.h>
#include <veska/types.h>

struct net_namespace;
struct net_device;
struct notifier_block;
struct sock;
struct rtmsg;
struct flow4;
struct ip_dst;
struct netlink_dump_state;

constexpr int MAXVIFS = 32;
constexpr u32 RT_TABLE_MR_DEFAULT = 253;
constexpr int IPMR_CACHE_LINES = 64;
constexpr int IPMR_UNRES_MAX = 10;        // unresolved entries per table
constexpr int IPMR_UNRES_QLEN = 4;        // packets waiting per unresolved entry
constexpr unsigned long IPMR_UNRES_LIFE = 1000;   // ticks (10 s)
constexpr unsigned long IPMR_ASSERT_GAP = 300;    // ticks between wrong-VIF reports
constexpr u16 IPMR_PARENT_UNRESOLVED = 0xffff;
// The rule family of multicast routing in routing netlink.
constexpr int RTNL_FAMILY_IPMR = 128;
constexpr unsigned RTNLGRP_IPV4_MROUTE = 6;

// Daemon socket options (level 0).
enum {
  MRT_INIT = 200,
  MRT_DONE,
  MRT_ADD_VIF,
  MRT_DEL_VIF,
  MRT_ADD_MFC,
  MRT_DEL_MFC,
  MRT_VERSION,
  MRT_ASSERT,
  MRT_PIM,
  MRT_TABLE,
  MRT_ADD_MFC_PROXY,
  MRT_DEL_MFC_PROXY,
};
static_assert((int)MRT_DEL_MFC_PROXY == (int)MRT_MAX);
// Counter ioctls on the daemon's socket.
constexpr int SIOCGETVIFCNT = 0x89e0, SIOCGETSGCNT = 0x89e1;
// The tunnel device's commands.
constexpr int SIOCADDTUNNEL = 0x89f1, SIOCDELTUNNEL = 0x89f2;

// VIF flags.
constexpr u16 VIFF_TUNNEL = 0x1, VIFF_REGISTER = 0x4, VIFF_USE_IFINDEX = 0x8, VIFF_STATIC = 0x8000;
// Entry flags.
constexpr int MFC_STATIC = 0x1, MFC_NOTIFY = 0x2;
// Upcall message types.
constexpr u8 IGMPMSG_NOCACHE = 1, IGMPMSG_WRONGVIF = 2;
// The daemon interface's version, read with option 206.
constexpr u32 IPMR_VERSION = 0x0305;
// Route attributes the messages carry beyond the common ones.
constexpr int RTA_MFC_STATS = 17;

struct ipmr_vif {
  net_device *dev;  // the slot is in use exactly when this is set (a reference)
  u32 bytes_in;
  u32 bytes_out;
  u32 pkt_in;
  u32 pkt_out;
  u32 rate_limit;  // stored, not applied
  u8 threshold;    // stored, not applied
  u16 flags;
  be32 local;
  be32 remote;
  int link;  // output interface index for routes of copies
  // The output route of the last copy forwarded out of a VIF without a
  // tunnel, with one reference, and what it was resolved for: the group,
  // the packet's routing TOS and the look-up generation current before
  // the resolution. Read and replaced with bottom halves off only.
  ip_dst *copy_route;
  u32 copy_generation;
  be32 copy_group;
  u8 copy_tos;
};

struct ipmr_cache_entry {
  list_head list;
  be32 mfc_mcastgrp;
  be32 mfc_origin;
  u16 mfc_parent;
  int mfc_flags;
  union {
    struct {
      unsigned long expires;
      skb_queue unresolved;
    } unres;
    struct {
      unsigned long last_assert;
      int minvif;
      int maxvif;
      u32 bytes;
      u32 pkt;
      u32 wrong_if;
      u8 ttls[MAXVIFS];  // 255: not sent out of that VIF
    } res;
  } mfc_un;
  deferred_callback rcu;
};

struct ipmr_table {
  list_head list;
  u32 id;
  sock *mroute_sk;  // the daemon, read under RCU
  wheel_timer ipmr_expire_timer;
  list_head mfc_unres_queue;  // newest first
  list_head mfc_cache_array[IPMR_CACHE_LINES];
  ipmr_vif vif_table[MAXVIFS];
  int maxvif;
  int cache_resolve_queue_len;  // atomic
  bool mroute_do_assert;
};

// Argument of options 202 and 203.
struct ipmr_vif_control {
  u16 vifc_vifi;
  u8 vifc_flags;
  u8 vifc_threshold;
  u32 vifc_rate_limit;
  union {
    be32 vifc_lcl_addr;
    int vifc_lcl_ifindex;
  };
  be32 vifc_rmt_addr;
};
static_assert(sizeof(ipmr_vif_control) == 16);

// Argument of options 204, 205, 210 and 211.
struct ipmr_cache_control {
  be32 mfcc_origin;
  be32 mfcc_mcastgrp;
  u16 mfcc_parent;
  u8 mfcc_ttls[MAXVIFS];
  u8 pad[2];
  u32 mfcc_pkt_cnt;
  u32 mfcc_byte_cnt;
  u32 mfcc_wrong_if;
  int mfcc_expire;
};
static_assert(sizeof(ipmr_cache_control) == 60);
static_assert(__builtin_offsetof(ipmr_cache_control, mfcc_pkt_cnt) == 44);

// The trailer after the reported packet's header in an upcall.
struct ipmr_upcall_trailer {
  u8 im_msgtype;
  u8 im_mbz;
  u8 unused[6];
};
static_assert(sizeof(ipmr_upcall_trailer) == 8);

// The counter ioctls' requests.
struct ipmr_vif_req {
  u16 vifi;
  u16 pad;
  u32 icount;
  u32 ocount;
  u32 ibytes;
  u32 obytes;
};
static_assert(sizeof(ipmr_vif_req) == 20);
struct ipmr_sg_req {
  be32 src;
  be32 grp;
  u32 pktcnt;
  u32 bytecnt;
  u32 wrong_if;
};
static_assert(sizeof(ipmr_sg_req) == 20);

// The record handed to the "tunl0" device's ioctl to make a tunnel device.
struct ip_tunnel_parm {
  char name[16];
  int link;
  u16 i_flags;
  u16 o_flags;
  be32 i_key;
  be32 o_key;
  u8 iph[20];  // header template: 0x45, protocol at 9, addresses at 12 and 16
};
static_assert(sizeof(ip_tunnel_parm) == 52);

// The multicast rule record: the core's fields only.
struct ipmr_rule {
  fib_rule common;
};

// Tables, rules and VIFs.
ipmr_table *ipmr_table_by_id(net_namespace *net, u32 id);
ipmr_table *ipmr_table_create(net_namespace *net, u32 id);
int ipmr_vif_add(net_namespace *net, ipmr_table *mrt, const ipmr_vif_control *vifc, bool by_daemon);
int ipmr_vif_delete(ipmr_table *mrt, int vifi, int notify, list_head *head);
int ipmr_vif_by_device(const ipmr_table *mrt, const net_device *dev);
int ipmr_device_notify(notifier_block *nb, unsigned long event, void *ptr);
void ipmr_table_clean(ipmr_table *mrt, bool all);
// The table a packet's flow chooses, or a negated error.
// The default table when the family has only its default rule, else none.
ipmr_table *ipmr_table_without_rules(net_namespace *net);
int ipmr_table_lookup(net_namespace *net, flow4 *fl4, ipmr_table **mrt);
int ipmr_rules_action(fib_rule *rule, flowi *flp, int flags, fib_lookup_arg *arg);
int ipmr_rules_match(fib_rule *rule, flowi *fl, int flags);
int ipmr_rules_configure(fib_rule *rule, skbuff *skb, fib_rule_hdr *frh, netlink_attr **tb);
int ipmr_rules_delete(fib_rule *rule);
int ipmr_rules_compare(fib_rule *rule, fib_rule_hdr *frh, netlink_attr **tb);
int ipmr_rules_fill(fib_rule *rule, skbuff *skb, fib_rule_hdr *frh);

// The forwarding cache and forwarding.
int ipmr_input(skbuff *skb);
void ipmr_forward(net_namespace *net, ipmr_table *mrt, skbuff *skb, ipmr_cache_entry *c, int local);
void ipmr_send_copy(net_namespace *net, ipmr_table *mrt, skbuff *skb, ipmr_cache_entry *c, int vifi);
int ipmr_forward_continue(net_namespace *net, sock *sk, skbuff *skb);
ipmr_cache_entry *ipmr_cache_lookup(ipmr_table *mrt, be32 origin, be32 mcastgrp);
ipmr_cache_entry *ipmr_cache_lookup_any(ipmr_table *mrt, be32 mcastgrp, int vifi);
ipmr_cache_entry *ipmr_cache_lookup_any_parent(ipmr_table *mrt, int vifi);
int ipmr_queue_unresolved(ipmr_table *mrt, int vifi, skbuff *skb);
void ipmr_unresolved_expire(unsigned long data);
void ipmr_unresolved_destroy(ipmr_table *mrt, ipmr_cache_entry *c);
void ipmr_set_thresholds(ipmr_table *mrt, ipmr_cache_entry *c, const u8 *ttls);
// Entry addition and deletion; parent is -1 to match any parent. The
// caller holds the routing-netlink lock.
int ipmr_cache_add(net_namespace *net, ipmr_table *mrt, const ipmr_cache_control *mfc, bool by_daemon, int parent);
int ipmr_cache_delete(ipmr_table *mrt, const ipmr_cache_control *mfc, int parent);
// The line of an entry.
static inline unsigned ipmr_cache_hash(be32 mcastgrp, be32 origin) {
  u32 g = be32_to_cpu(mcastgrp), o = be32_to_cpu(origin);
  return ((g >> 24) ^ (o >> 26)) & (IPMR_CACHE_LINES - 1);
}

// The daemon interface.
int ipmr_socket_setopt(sock *sk, int optname, u32 optval, unsigned int optlen);
int ipmr_socket_getopt(sock *sk, int optname, u32 optval, u32 optlen);
int ipmr_socket_ioctl(sock *sk, int cmd, unsigned long arg);
void ipmr_socket_destruct(sock *sk);
int ipmr_upcall(ipmr_table *mrt, skbuff *pkt, int vifi, int assert);
void ipmr_route_notify(ipmr_table *mrt, ipmr_cache_entry *c, int cmd);
int ipmr_fill_route(ipmr_table *mrt, skbuff *skb, u32 portid, u32 seq, ipmr_cache_entry *c, int cmd, int flags);
int ipmr_fill_route_attrs(ipmr_table *mrt, skbuff *skb, ipmr_cache_entry *c, rtmsg *rtm);
int ipmr_route_dump(skbuff *skb, netlink_dump_state *cb);
// The requester's port is the reply message's own (its header's pid).
int ipmr_route_query(net_namespace *net, skbuff *skb, be32 saddr, be32 daddr, void *rtm, int nowait);
int ipmr_init();
int ipmr_namespace_init(net_namespace *net);
void ipmr_namespace_exit(net_namespace *net);
