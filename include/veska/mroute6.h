// IPv6 multicast routing: one table per namespace that a user-space daemon
// takes charge of through its raw ICMPv6 socket, with 32 virtual interfaces,
// resolved forwarding entries in 64 lines, an unresolved queue whose packets
// wait for the daemon's answer, and the daemon's interface (socket options
// 200-211, upcalls, counter ioctls, routing-netlink family 129, the /proc
// files).
#pragma once
#include <veska/flow6.h>
#include <veska/list.h>
#include <veska/rcupdate.h>
#include <veska/skbuff.h>
#include <veska/timer.h>
#include <veska/types.h>
#include <veska/ipv6_sock.h>

struct net_namespace;
struct net_device;
struct notifier_block;
struct sock;
struct rtmsg;
struct netlink_dump_state;

constexpr int MAXMIFS = 32;
constexpr u32 RT6_TABLE_MR_DEFAULT = 254;
constexpr int MFC6_LINES = 64;
constexpr int MFC6_UNRES_MAX = 10;               // unresolved entries per table
constexpr int MFC6_UNRES_QLEN = 4;               // packets waiting per unresolved entry
constexpr unsigned long MFC6_UNRES_LIFE = 1000;  // ticks (10 s)
constexpr unsigned long MFC6_ASSERT_GAP = 300;   // ticks between wrong-interface reports
constexpr u16 MFC6_PARENT_UNRESOLVED = 0xffff;
constexpr int RTNL_FAMILY_IP6MR = 129;
constexpr unsigned RTNLGRP_IPV6_MROUTE = 10;

// The daemon's socket options (level 41).
enum {
  MRT6_INIT = 200,
  MRT6_DONE,
  MRT6_ADD_MIF,
  MRT6_DEL_MIF,
  MRT6_ADD_MFC,
  MRT6_DEL_MFC,
  MRT6_VERSION,
  MRT6_ASSERT,
  MRT6_PIM,
  MRT6_TABLE,
  MRT6_ADD_MFC_PROXY,
  MRT6_DEL_MFC_PROXY,
};
constexpr int SIOCGETMIFCNT_IN6 = 0x89e0, SIOCGETSGCNT_IN6 = 0x89e1;
constexpr u32 IP6MR_VERSION = 0x0305;
constexpr u16 MIFF_REGISTER = 0x1, MIFF_STATIC = 0x8000;
constexpr int MFC6_STATIC = 0x1, MFC6_NOTIFY = 0x2;
constexpr u8 MRT6MSG_NOCACHE = 1, MRT6MSG_WRONGMIF = 2;

struct mif6 {
  net_device *dev;  // the slot is in use exactly when this is set (a reference)
  u32 bytes_in;
  u32 bytes_out;
  u32 pkt_in;
  u32 pkt_out;
  u32 rate_limit;  // stored, not applied
  u8 threshold;    // stored, not applied
  u16 flags;
  int link;
};

struct mfc6_entry {
  list_head list;
  in6_addr mf6c_mcastgrp;
  in6_addr mf6c_origin;
  u16 mf6c_parent;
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
      u8 ttls[MAXMIFS];  // 255: not sent out of that interface
    } res;
  } mfc_un;
  deferred_callback rcu;
};

struct ip6mr_table {
  u32 id;
  sock *mroute6_sk;  // the daemon, read under RCU
  wheel_timer ipmr_expire_timer;
  list_head mfc6_unres_queue;  // newest first
  list_head mfc6_cache_array[MFC6_LINES];
  mif6 vif6_table[MAXMIFS];
  int maxvif;
  int cache_resolve_queue_len;  // atomic
  u8 mroute_do_assert;
  u8 mroute_do_pim;  // always 0: there is no register interface
};

// Argument of options 202 and 203 (203 reads only the slot).
struct mif6ctl {
  u16 mif6c_mifi;
  u8 mif6c_flags;
  u8 vifc_threshold;
  u16 mif6c_pifi;
  u16 pad;
  u32 vifc_rate_limit;
};
static_assert(sizeof(mif6ctl) == 12);

// Argument of options 204, 205, 210 and 211.
struct mf6cctl {
  sockaddr_in6 mf6cc_origin;
  sockaddr_in6 mf6cc_mcastgrp;
  u16 mf6cc_parent;
  u16 pad;
  u32 mf6cc_ifset[8];  // bit n of the first word: interface n
};
static_assert(sizeof(mf6cctl) == 92);
static_assert(__builtin_offsetof(mf6cctl, mf6cc_ifset) == 60);

// What the daemon reads for an upcall.
struct mrt6msg {
  u8 im6_mbz;
  u8 im6_msgtype;
  u16 im6_mif;
  u32 im6_pad;
  in6_addr im6_src;
  in6_addr im6_dst;
};
static_assert(sizeof(mrt6msg) == 40);

struct sioc_mif_req6 {
  u16 mifi;
  u16 pad;
  u32 icount;
  u32 ocount;
  u32 ibytes;
  u32 obytes;
};
static_assert(sizeof(sioc_mif_req6) == 20);

struct sioc_sg_req6 {
  sockaddr_in6 src;
  sockaddr_in6 grp;
  u32 pktcnt;
  u32 bytecnt;
  u32 wrong_if;
};
static_assert(sizeof(sioc_sg_req6) == 68);

// The line of an entry.
static inline unsigned mfc6_hash(const in6_addr *mcastgrp, const in6_addr *origin) {
  u32 h = 0;
  for (int i = 0; i < 4; i++) h ^= be32_to_cpu(mcastgrp->s6_addr32[i]) ^ be32_to_cpu(origin->s6_addr32[i]);
  return h % MFC6_LINES;
}

ip6mr_table *ip6mr_get_table(net_namespace *net);
int ip6mr_vif_add(net_namespace *net, ip6mr_table *mrt, const mif6ctl *vifc, bool by_daemon);
int ip6mr_vif_delete(ip6mr_table *mrt, int vifi, list_head *head);
int ip6mr_find_vif(const ip6mr_table *mrt, const net_device *dev);
void ip6mr_tables_clean(ip6mr_table *mrt, bool all);
mfc6_entry *ip6mr_cache_find(ip6mr_table *mrt, const in6_addr *origin, const in6_addr *mcastgrp);
mfc6_entry *ip6mr_cache_find_any(ip6mr_table *mrt, const in6_addr *mcastgrp, int vifi);
int ip6mr_cache_unresolved(ip6mr_table *mrt, int vifi, skbuff *skb);
void ip6mr_unres_expire_pass(ip6mr_table *mrt);
// Caller holds the routing-netlink lock; parent -1 matches any parent.
int ip6mr_mfc_add(net_namespace *net, ip6mr_table *mrt, const mf6cctl *mfc, bool by_daemon, int parent);
int ip6mr_mfc_delete(ip6mr_table *mrt, const mf6cctl *mfc, int parent);
int ip6mr_upcall(ip6mr_table *mrt, skbuff *pkt, int vifi, int type);
int ip6mr_fill_mroute(ip6mr_table *mrt, skbuff *skb, mfc6_entry *c, rtmsg *rtm);

int ip6mr_packet_input(skbuff *skb);
sock *ip6mr_routing_socket(net_namespace *net, const skbuff *skb);
int ip6mr_socket_done(sock *sk);
int ip6_mroute_setsockopt(sock *sk, int optname, u32 optval, unsigned optlen);
int ip6_mroute_getsockopt(sock *sk, int optname, u32 optval, u32 optlen);
int ip6mr_ioctl(sock *sk, int cmd, unsigned long arg);
int ip6mr_route_fill_query(net_namespace *net, skbuff *skb, rtmsg *rtm, u32 portid);
int ip6mr_route_dump(skbuff *skb, netlink_dump_state *cb);
int ip6mr_init();
void ip6mr_cleanup();
