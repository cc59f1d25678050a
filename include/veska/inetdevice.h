// IPv4 state of a network device: the in_device, its addresses
// (inet_ifaddr) and its 29 configuration settings (inet_devconf).
//
// Lifetimes: an in_device lives from device registration (or the MTU
// reaching 68) until unregistration; the device's ip_ptr is published last
// at creation and cleared first at destruction. Every address holds a
// reference on its in_device. Changes run under the routing-netlink lock;
// packet-path readers walk the address lists and the address hash under
// RCU, and records are freed only after a grace period.
#pragma once
#include <veska/byteorder.h>
#include <veska/netdevice.h>
#include <veska/notifier.h>
#include <veska/rcupdate.h>
#include <veska/timer.h>
#include <veska/types.h>

struct neigh_parms;
struct net_namespace;
struct nlmsghdr;
struct skbuff;
struct sock;
struct sysctl_table;
struct sysctl_table_header;
struct igmp_group;
struct netlink_attr;

// ---------------------------------------------------------------------------
// Per-device configuration. The settings are numbered 1..29 (the numbers are
// shared with link messages and netconf) and stored at index - 1.
enum {
  IPV4_DEVCONF_FORWARDING = 1,
  IPV4_DEVCONF_MC_FORWARDING,
  IPV4_DEVCONF_PROXY_ARP,
  IPV4_DEVCONF_ACCEPT_REDIRECTS,
  IPV4_DEVCONF_SECURE_REDIRECTS,
  IPV4_DEVCONF_SEND_REDIRECTS,
  IPV4_DEVCONF_SHARED_MEDIA,
  IPV4_DEVCONF_RP_FILTER,
  IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE,
  IPV4_DEVCONF_BOOTP_RELAY,
  IPV4_DEVCONF_LOG_MARTIANS,
  IPV4_DEVCONF_TAG,
  IPV4_DEVCONF_ARP_FILTER,
  IPV4_DEVCONF_MEDIUM_ID,
  IPV4_DEVCONF_DISABLE_XFRM,
  IPV4_DEVCONF_DISABLE_POLICY,
  IPV4_DEVCONF_FORCE_IGMP_VERSION,
  IPV4_DEVCONF_ARP_ANNOUNCE,
  IPV4_DEVCONF_ARP_IGNORE,
  IPV4_DEVCONF_PROMOTE_SECONDARIES,
  IPV4_DEVCONF_ARP_ACCEPT,
  IPV4_DEVCONF_ARP_NOTIFY,
  IPV4_DEVCONF_ACCEPT_LOCAL,
  IPV4_DEVCONF_SRC_VALID_MARK,
  IPV4_DEVCONF_PROXY_ARP_PVLAN,
  IPV4_DEVCONF_ROUTE_LOCALNET,
  IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL,
  IPV4_DEVCONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL,
  IPV4_DEVCONF_IGNORE_ROUTES_WITH_LINKDOWN,
  IPV4_DEVCONF_MAX = IPV4_DEVCONF_IGNORE_ROUTES_WITH_LINKDOWN,
};
static_assert(IPV4_DEVCONF_MAX == 29);

struct inet_devconf {
  sysctl_table_header *sysctl;  // the registered table copy, or none
  int data[IPV4_DEVCONF_MAX];
  u32 state;  // bit i-1: setting i written explicitly
};
constexpr u32 IPV4_DEVCONF_ALL_SET = (1u << IPV4_DEVCONF_MAX) - 1;

static inline int ipv4_devconf_get_block(const inet_devconf *c, int i) { return READ_ONCE(c->data[i - 1]); }
// Routing decisions remembered for a flow depend on the settings: a change
// forgets them (net/ipv4/fib_frontend.cpp).
void fib_lookup_memo_flush();
static inline void ipv4_devconf_set_block(inet_devconf *c, int i, int v) {
  c->state |= 1u << (i - 1);
  WRITE_ONCE(c->data[i - 1], v);
  fib_lookup_memo_flush();
}
static inline void ipv4_devconf_setall(inet_devconf *c) { c->state = IPV4_DEVCONF_ALL_SET; }

// The namespace's all-devices and default blocks.
inet_devconf *ipv4_devconf_all(const net_namespace *net);
inet_devconf *ipv4_devconf_dflt(const net_namespace *net);

// ---------------------------------------------------------------------------
// Address flags (all 32 bits are kept; the low 8 go in the message header).
constexpr u32 IFA_F_SECONDARY = 0x01, IFA_F_NODAD = 0x02, IFA_F_OPTIMISTIC = 0x04, IFA_F_DADFAILED = 0x08,
              IFA_F_HOMEADDRESS = 0x10, IFA_F_DEPRECATED = 0x20, IFA_F_TENTATIVE = 0x40,
              IFA_F_PERMANENT = 0x80, IFA_F_MANAGETEMPADDR = 0x100, IFA_F_NOPREFIXROUTE = 0x200,
              IFA_F_MCAUTOJOIN = 0x400;
constexpr u32 INFINITY_LIFE_TIME = 0xffffffff;
// Finite lifetimes are kept below this many seconds so that the tick
// arithmetic of the lifetime work cannot overflow.
constexpr u32 ADDRCONF_TIMER_FUZZ_MAX_LIFE = 21474836;
constexpr unsigned IN4_ADDR_HSIZE_SHIFT = 8, IN4_ADDR_HSIZE = 1u << IN4_ADDR_HSIZE_SHIFT;
constexpr int IPV4_MIN_MTU = 68;

struct in_device;

struct inet_ifaddr {
  hlist_node hash;        // in inet_addr_hash
  inet_ifaddr *ifa_next;  // next address of the device (RCU-published)
  in_device *ifa_dev;     // counted reference
  deferred_callback rcu_head;
  be32 ifa_local;    // this host's address
  be32 ifa_address;  // peer on point-to-point links, else = ifa_local
  be32 ifa_mask;
  be32 ifa_broadcast;  // 0 = none
  u8 ifa_scope;
  u8 ifa_prefixlen;
  u32 ifa_flags;
  char ifa_label[IFNAMSIZ];
  u32 ifa_valid_lft;  // seconds; meaningful without IFA_F_PERMANENT
  u32 ifa_preferred_lft;
  unsigned long ifa_cstamp;  // ticks
  unsigned long ifa_tstamp;
};

struct in_device {
  net_device *dev;  // held
  int refcnt;       // atomic: device pointer + one per address + holders
  int dead;
  inet_ifaddr *ifa_list;  // primaries by descending scope value, then secondaries

  // Multicast membership state, kept by IGMP (veska/igmp.h): groups newest
  // first, the 512-bucket hash from the fourth group, deleted groups still
  // to be announced, querier deadlines and the two device timers.
  igmp_group *mc_list;
  igmp_group **mc_hash;
  int mc_count;
  spinlock_t mc_tomb_lock;
  igmp_group *mc_tomb;
  unsigned long mr_v1_seen;
  unsigned long mr_v2_seen;
  unsigned long mr_maxdelay;
  u8 mr_qrv;
  u8 mr_gq_running;
  u8 mr_ifc_count;
  wheel_timer mr_gq_timer;
  wheel_timer mr_ifc_timer;

  neigh_parms *arp_parms;
  inet_devconf cnf;
  deferred_callback rcu_head;
};

// The device's IPv4 state, or none (read side).
static inline in_device *__in_dev_get_rcu(const net_device *dev) {
  return (in_device *)READ_ONCE(dev->ip_ptr);
}
// The same for a caller holding the routing-netlink lock.
static inline in_device *__in_dev_get_rtnl(const net_device *dev) { return (in_device *)dev->ip_ptr; }
static inline in_device *in_dev_get(const net_device *dev) {
  in_device *in_dev = __in_dev_get_rcu(dev);
  if (in_dev) __atomic_fetch_add(&in_dev->refcnt, 1, __ATOMIC_RELAXED);
  return in_dev;
}
static inline void in_dev_hold(in_device *in_dev) {
  __atomic_fetch_add(&in_dev->refcnt, 1, __ATOMIC_RELAXED);
}
void in_dev_finish_destroy(in_device *in_dev);
static inline void in_dev_put(in_device *in_dev) {
  if (__atomic_sub_fetch(&in_dev->refcnt, 1, __ATOMIC_ACQ_REL) == 0) in_dev_finish_destroy(in_dev);
}

// The device's settings.
static inline int ipv4_devconf_get(const in_device *in_dev, int i) {
  return ipv4_devconf_get_block(&in_dev->cnf, i);
}
static inline void ipv4_devconf_set(in_device *in_dev, int i, int v) {
  ipv4_devconf_set_block(&in_dev->cnf, i, v);
}
int ipv4_devconf_all_get(const in_device *in_dev, int i);
// Combined with the all-devices value: the larger, either, or both.
static inline int in_dev_maxconf(const in_device *in_dev, int i) {
  int a = ipv4_devconf_all_get(in_dev, i), d = ipv4_devconf_get(in_dev, i);
  return a > d ? a : d;
}
static inline bool in_dev_orconf(const in_device *in_dev, int i) {
  return ipv4_devconf_all_get(in_dev, i) || ipv4_devconf_get(in_dev, i);
}
static inline bool in_dev_andconf(const in_device *in_dev, int i) {
  return ipv4_devconf_all_get(in_dev, i) && ipv4_devconf_get(in_dev, i);
}
static inline bool in_dev_forward(const in_device *d) { return ipv4_devconf_get(d, IPV4_DEVCONF_FORWARDING); }
static inline bool in_dev_mforward(const in_device *d) {
  return in_dev_andconf(d, IPV4_DEVCONF_MC_FORWARDING);
}
static inline int in_dev_rpfilter(const in_device *d) { return in_dev_maxconf(d, IPV4_DEVCONF_RP_FILTER); }
static inline bool in_dev_accept_local(const in_device *d) {
  return in_dev_orconf(d, IPV4_DEVCONF_ACCEPT_LOCAL);
}
static inline bool in_dev_src_vmark(const in_device *d) {
  return in_dev_orconf(d, IPV4_DEVCONF_SRC_VALID_MARK);
}
static inline bool in_dev_tx_redirects(const in_device *d) {
  return in_dev_orconf(d, IPV4_DEVCONF_SEND_REDIRECTS);
}
static inline bool in_dev_sec_redirects(const in_device *d) {
  return in_dev_orconf(d, IPV4_DEVCONF_SECURE_REDIRECTS);
}
// Redirects are accepted by a forwarding device only when both blocks
// allow them, by a host when either does.
static inline bool in_dev_rx_redirects(const in_device *d) {
  return in_dev_forward(d) ? in_dev_andconf(d, IPV4_DEVCONF_ACCEPT_REDIRECTS)
                           : in_dev_orconf(d, IPV4_DEVCONF_ACCEPT_REDIRECTS);
}
static inline bool in_dev_shared_media(const in_device *d) {
  return in_dev_orconf(d, IPV4_DEVCONF_SHARED_MEDIA);
}
static inline bool in_dev_source_route(const in_device *d) {
  return in_dev_andconf(d, IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE);
}
static inline bool in_dev_bootp_relay(const in_device *d) {
  return in_dev_andconf(d, IPV4_DEVCONF_BOOTP_RELAY);
}
static inline bool in_dev_log_martians(const in_device *d) {
  return in_dev_orconf(d, IPV4_DEVCONF_LOG_MARTIANS);
}
static inline int in_dev_idtag(const in_device *d) { return ipv4_devconf_get(d, IPV4_DEVCONF_TAG); }
static inline int in_dev_medium_id(const in_device *d) { return ipv4_devconf_get(d, IPV4_DEVCONF_MEDIUM_ID); }
static inline bool in_dev_proxy_arp(const in_device *d) { return in_dev_orconf(d, IPV4_DEVCONF_PROXY_ARP); }
static inline bool in_dev_proxy_arp_pvlan(const in_device *d) {
  return ipv4_devconf_get(d, IPV4_DEVCONF_PROXY_ARP_PVLAN);
}
static inline bool in_dev_arpfilter(const in_device *d) { return in_dev_orconf(d, IPV4_DEVCONF_ARP_FILTER); }
static inline bool in_dev_arp_accept(const in_device *d) { return in_dev_orconf(d, IPV4_DEVCONF_ARP_ACCEPT); }
static inline int in_dev_arp_announce(const in_device *d) {
  return in_dev_maxconf(d, IPV4_DEVCONF_ARP_ANNOUNCE);
}
static inline int in_dev_arp_ignore(const in_device *d) { return in_dev_maxconf(d, IPV4_DEVCONF_ARP_IGNORE); }
static inline int in_dev_arp_notify(const in_device *d) { return in_dev_maxconf(d, IPV4_DEVCONF_ARP_NOTIFY); }
static inline bool in_dev_noxfrm(const in_device *d) {
  return ipv4_devconf_get(d, IPV4_DEVCONF_DISABLE_XFRM);
}
static inline bool in_dev_nopolicy(const in_device *d) {
  return ipv4_devconf_get(d, IPV4_DEVCONF_DISABLE_POLICY);
}
static inline bool in_dev_promote_secondaries(const in_device *d) {
  return in_dev_orconf(d, IPV4_DEVCONF_PROMOTE_SECONDARIES);
}
static inline bool in_dev_route_localnet(const in_device *d) {
  return in_dev_orconf(d, IPV4_DEVCONF_ROUTE_LOCALNET);
}
static inline bool in_dev_ignore_routes_with_linkdown(const in_device *d) {
  return ipv4_devconf_get(d, IPV4_DEVCONF_IGNORE_ROUTES_WITH_LINKDOWN);
}

// x lies in the address's subnet.
static inline bool inet_ifa_match(be32 x, const inet_ifaddr *ifa) {
  return ((x ^ ifa->ifa_address) & ifa->ifa_mask).raw == 0;
}
// a and b lie in one subnet of this mask.
static inline bool inet_ifa_same_prefix(be32 a, be32 b, be32 mask) { return ((a ^ b) & mask).raw == 0; }
static inline be32 inet_make_mask(int logmask) {
  return logmask ? cpu_to_be32(~((1u << (32 - logmask)) - 1)) : be32{0};
}
// The number of leading ones of a contiguous mask.
static inline int inet_mask_len(be32 mask) {
  u32 hmask = be32_to_cpu(mask);
  return hmask ? 32 - __builtin_ctz(hmask) : 0;
}
static inline bool bad_mask(be32 mask, be32 addr) {
  u32 hmask = be32_to_cpu(mask);
  if ((addr & ~mask).raw) return true;
  return (~hmask & (~hmask + 1)) != 0;
}
// The mask is contiguous leading ones.
static inline bool inet_mask_contiguous(be32 mask) {
  u32 h = ~be32_to_cpu(mask);
  return (h & (h + 1)) == 0;
}

// Walks a device's addresses (read side or under the lock).
#define for_ifa(in_dev) for (inet_ifaddr *ifa = (in_dev)->ifa_list; ifa; ifa = ifa->ifa_next)
#define for_primary_ifa(in_dev) \
  for (inet_ifaddr *ifa = (in_dev)->ifa_list; ifa && !(ifa->ifa_flags & IFA_F_SECONDARY); ifa = ifa->ifa_next)

// ---------------------------------------------------------------------------
// Address events on inetaddr_chain: 1 added, 2 removed (the inet_ifaddr is
// the data). Called with the routing-netlink lock held.
constexpr unsigned long INETADDR_UP = 1, INETADDR_DOWN = 2;
extern blocking_notifier_head inetaddr_chain;
int register_inetaddr_notifier(notifier_block *nb);
int unregister_inetaddr_notifier(notifier_block *nb);

// Queries (read side; no lock needed).
be32 inet_select_addr(const net_device *dev, be32 dst, int scope);
net_device *__ip_dev_find(net_namespace *net, be32 addr, bool devref);
static inline net_device *ip_dev_find(net_namespace *net, be32 addr) {
  return __ip_dev_find(net, addr, true);
}
in_device *inetdev_by_index(net_namespace *net, int ifindex);
be32 inet_confirm_addr(net_namespace *net, in_device *in_dev, be32 dst, be32 local, int scope);
be32 inet_confirm_addr_dev(in_device *in_dev, be32 dst, be32 local, int scope);
int inet_addr_on_link(in_device *in_dev, be32 a, be32 b);
// Routing-netlink lock held.
inet_ifaddr *inet_ifaddr_by_prefix(in_device *in_dev, be32 prefix, be32 mask);

// Changes (routing-netlink lock held).
inet_ifaddr *inet_ifaddr_alloc();
void inet_ifaddr_free(inet_ifaddr *ifa);
void inet_ifaddr_set_lifetime(inet_ifaddr *ifa, u32 valid_lft, u32 prefered_lft);
[[nodiscard]] int __inet_ifaddr_insert(inet_ifaddr *ifa, nlmsghdr *nlh, u32 portid);
[[nodiscard]] int inet_ifaddr_insert(inet_ifaddr *ifa);
void __inet_ifaddr_delete(in_device *in_dev, inet_ifaddr **ifap, int destroy, nlmsghdr *nlh, u32 portid);
void inet_ifaddr_delete(in_device *in_dev, inet_ifaddr **ifap, int destroy);
// Restarts the lifetime work at once (after a lifetime change).
void inet_ifaddr_lifetime_kick();
// Runs a lifetime pass now and waits for it (self-tests move time by
// moving address stamps).
void inet_ifaddr_lifetime_run();

// Life of the in_device.
in_device *inetdev_create(net_device *dev);
int inetdev_netdev_event(notifier_block *nb, unsigned long event, void *ptr);
// Start-up: the address hash, the device notifier, the lifetime work, the
// address messages and the interface-list handler.
void devinet_init();

// ---------------------------------------------------------------------------
// Messages, netconf and the address ioctls.
constexpr int NETCONFA_IFINDEX_ALL = -1, NETCONFA_IFINDEX_DEFAULT = -2;
enum {
  NETCONFA_UNSPEC,
  NETCONFA_IFINDEX,
  NETCONFA_FORWARDING,
  NETCONFA_RP_FILTER,
  NETCONFA_MC_FORWARDING,
  NETCONFA_PROXY_NEIGH,
  NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN,
  NETCONFA_MAX = NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN,
};
// Attribute types of address messages.
enum {
  IFA_UNSPEC,
  IFA_ADDRESS,
  IFA_LOCAL,
  IFA_LABEL,
  IFA_BROADCAST,
  IFA_ANYCAST,
  IFA_CACHEINFO,
  IFA_MULTICAST,
  IFA_FLAGS,
  IFA_MAX = IFA_FLAGS
};

// The address message's fixed header.
struct ifaddrmsg {
  u8 ifa_family;
  u8 ifa_prefixlen;
  u8 ifa_flags;
  u8 ifa_scope;
  u32 ifa_index;
};
static_assert(sizeof(ifaddrmsg) == 8);
struct ifa_cacheinfo {
  u32 ifa_prefered;
  u32 ifa_valid;
  u32 cstamp;  // hundredths of a second since boot
  u32 tstamp;
};
static_assert(sizeof(ifa_cacheinfo) == 16);
struct netconfmsg {
  u8 ncm_family;
  u8 pad[3];
};
static_assert(sizeof(netconfmsg) == 4);

// Routing-netlink groups of this layer.
constexpr unsigned RTNLGRP_IPV4_IFADDR = 5, RTNLGRP_IPV4_NETCONF = 24;
constexpr int RTM_DELADDR = 21, RTM_NEWNETCONF = 80, RTM_GETNETCONF = 82;

void inet_ifaddr_notify(int event, inet_ifaddr *ifa, nlmsghdr *nlh, u32 portid);
void inet_netconf_notify(net_namespace *net, int type, int ifindex, inet_devconf *devconf);
[[nodiscard]] int inet_ifaddr_fill_msg(skbuff *skb, inet_ifaddr *ifa, u32 portid, u32 seq, int event,
                                       unsigned flags);
[[nodiscard]] int inet_netconf_fill(skbuff *skb, int ifindex, inet_devconf *devconf, u32 portid, u32 seq,
                                    int event, unsigned flags, int type);
int inet_addr_rtm_new(skbuff *skb, nlmsghdr *nlh);
int inet_addr_rtm_del(skbuff *skb, nlmsghdr *nlh);
struct netlink_dump_state;
int inet_ifaddr_dump(skbuff *skb, netlink_dump_state *cb);
int inet_netconf_get(skbuff *skb, nlmsghdr *nlh);
int inet_netconf_dump(skbuff *skb, netlink_dump_state *cb);
int inet_ifaddr_mc_autojoin(sock *sk, bool join, const inet_ifaddr *ifa);

// The family-2 part of link messages.
[[nodiscard]] int inet_link_af_fill(skbuff *skb, const net_device *dev);
size_t inet_link_af_size(const net_device *dev);
[[nodiscard]] int inet_link_af_validate(const net_device *dev, const netlink_attr *nla);
[[nodiscard]] int inet_link_af_set(net_device *dev, const netlink_attr *nla);

// The interface address ioctls 0x8914-0x891c on an AF_INET socket (user
// pointer to a 32-byte ifreq).
[[nodiscard]] int devinet_ifreq_ioctl(net_namespace *net, unsigned cmd, u32 arg);
// The interface-list handler of family 2: bytes written (or needed), or -14.
int inet_ifconf_fill(net_device *dev, u32 buf, int len);
// 0 for 0/8, 8, 16, 24 by the address's leading bits, -1 for class D and E.
int inet_class_prefix_len(be32 addr);

// ---------------------------------------------------------------------------
// The per-device configuration tables under /proc/sys/net/ipv4/conf.
[[nodiscard]] int devinet_net_init(net_namespace *net);
[[nodiscard]] int devinet_sysctl_table_register(net_namespace *net, const char *dev_name, inet_devconf *p);
void devinet_sysctl_table_unregister(inet_devconf *cnf);
[[nodiscard]] int devinet_dev_sysctl_register(in_device *idev);
void devinet_dev_sysctl_unregister(in_device *idev);
int devinet_conf_handler(sysctl_table *ctl, int write, char *ubuf, size_t *lenp, loff_t *ppos);
int devinet_conf_flush_handler(sysctl_table *ctl, int write, char *ubuf, size_t *lenp, loff_t *ppos);
int devinet_forwarding_handler(sysctl_table *ctl, int write, char *ubuf, size_t *lenp, loff_t *ppos);
// The all-devices forwarding value ("ip_forward").
static inline int ipv4_forwarding_get(const net_namespace *net) {
  return ipv4_devconf_get_block(ipv4_devconf_all(net), IPV4_DEVCONF_FORWARDING);
}

// ---------------------------------------------------------------------------
// Routes of interface addresses (FIB side of the address and device events).
void fib_add_ifaddr(inet_ifaddr *ifa);
void fib_del_ifaddr(inet_ifaddr *ifa, inet_ifaddr *iprim);
void fib_ifaddr_route(int cmd, int type, be32 dst, int dst_len, inet_ifaddr *ifa);
int fib_inetaddr_event(notifier_block *nb, unsigned long event, void *ptr);
int fib_netdev_event(notifier_block *nb, unsigned long event, void *ptr);
void fib_disable_dev(net_device *dev, unsigned long event, bool force);
void fib_flush_all(net_namespace *net);
void fib_tables_flush_offloaded(net_namespace *net);
// The two notifier blocks the FIB front end registers at its start-up.
extern notifier_block fib_inetaddr_notifier;
extern notifier_block fib_netdev_notifier;

// The address-lifetime work of both families runs at least every 120 s and
// at most every second, with this much slack for batching.
constexpr unsigned long ADDR_CHECK_FREQUENCY = 120 * HZ;
constexpr unsigned long ADDRCONF_TIMER_FUZZ_MINUS = HZ > 50 ? HZ / 50 : 1;
constexpr unsigned long ADDRCONF_TIMER_FUZZ = HZ / 4;
constexpr unsigned long ADDRCONF_TIMER_FUZZ_MAX = HZ;
