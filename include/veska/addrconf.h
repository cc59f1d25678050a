// IPv6 address configuration: the per-device IPv6 state, the unicast
// address records and their global hash, address types and scopes, source
// selection and labels, interface identifiers, duplicate address detection,
// router solicitation, advertised prefixes, temporary addresses, anycast,
// the per-device settings and the device events that drive all of it.
//
// Locks: on this uniprocessor kernel the hash lock and every device
// state's lock reduce to disabling bottom halves. Configuration changes run
// under the routing-netlink lock; lookups run in bottom-half-disabled read
// sections and may be called from packet processing.
#pragma once
#include <veska/compiler.h>
#include <veska/flow6.h>
#include <veska/inetdevice.h>
#include <veska/list.h>
#include <veska/notifier.h>
#include <veska/rcupdate.h>
#include <veska/timer.h>
#include <veska/types.h>
#include <veska/workqueue.h>

struct net_device;
struct net_namespace;
struct neigh_parms;
struct sysctl_table_header;
struct sysctl_table;
struct proc_dir_entry;
struct skbuff;
struct sock;
struct ip6_dst;
struct mld_group;
struct netlink_attr;

// Address record flags; the same bits go out in address messages and in
// /proc/net/if_inet6.
// (The bits shared with IPv4 come with the IPv4 address records.)
constexpr u32 IFA_F_TEMPORARY = 0x001, IFA_F_STABLE_PRIVACY = 0x800;
// Scope field of a record.
constexpr u16 IFA_HOST = 0x10, IFA_LINK = 0x20, IFA_SITE = 0x40, IFA_GLOBAL = 0x00, IFA_COMPATv4 = 0x80;
// Interface flags of a device state.
constexpr u32 IF_RS_SENT = 0x10, IF_RA_RCVD = 0x20, IF_RA_MANAGED = 0x40, IF_RA_OTHERCONF = 0x80,
              IF_READY = 0x80000000;
// DAD states of an address.
enum : int { INET6_IFADDR_STATE_PREDAD = 0, INET6_IFADDR_STATE_DAD = 1, INET6_IFADDR_STATE_POSTDAD = 2,
             INET6_IFADDR_STATE_ERRDAD = 3, INET6_IFADDR_STATE_DEAD = 4 };
// Address-generation modes.
constexpr u8 IN6_ADDR_GEN_MODE_EUI64 = 0, IN6_ADDR_GEN_MODE_NONE = 1, IN6_ADDR_GEN_MODE_STABLE_PRIVACY = 2;
// Address events of the notifier chain and of address announcements.
constexpr unsigned long INET6_ADDR_UP = 1, INET6_ADDR_DOWN = 2;
constexpr int INET6_EVENT_REFRESH = 0, INET6_EVENT_NEW = 20, INET6_EVENT_DEL = 21;

// Lifetimes above this many seconds would overflow a tick count.
constexpr u32 ADDRCONF_TIMEOUT_CAP = 21474836;
constexpr unsigned IN6_ADDR_HSIZE = 16, IN6_ADDR_HSIZE_SHIFT = 4;

// Address type bits and scopes of __ipv6_addr_type.
constexpr u32 IPV6_ADDR_ANY = 0x0000, IPV6_ADDR_UNICAST = 0x0001, IPV6_ADDR_MULTICAST = 0x0002,
              IPV6_ADDR_LOOPBACK = 0x0010, IPV6_ADDR_LINKLOCAL = 0x0020, IPV6_ADDR_SITELOCAL = 0x0040,
              IPV6_ADDR_COMPATv4 = 0x0080, IPV6_ADDR_SCOPE_MASK = 0x00F0, IPV6_ADDR_MAPPED = 0x1000;
constexpr u32 IPV6_ADDR_SCOPE_GLOBAL = 0x0e, IPV6_ADDR_SCOPE_SITELOCAL = 0x05;

// The per-device configuration record: 40 words in this order.
struct inet6_device_config {
  int forwarding;
  int hop_limit;
  int mtu;
  int accept_ra;
  int accept_redirects;
  int autoconf;
  int dad_transmits;
  int router_solicitations;
  int router_solicitation_interval;
  int router_solicitation_delay;
  int force_mld_version;
  int mldv1_unsolicited_report_interval;
  int mldv2_unsolicited_report_interval;
  int use_tempaddr;
  int temp_valid_lft;
  int temp_prefered_lft;
  int regen_max_retry;
  int max_desync_factor;
  int max_addresses;
  int accept_ra_defrtr;
  int accept_ra_min_hop_limit;
  int accept_ra_pinfo;
  int ignore_routes_with_linkdown;
  int proxy_ndp;
  int accept_source_route;
  int accept_ra_from_local;
  int mc_forwarding;
  int disable_ipv6;
  int accept_dad;
  int force_tllao;
  int ndisc_notify;
  int suppress_frag_ndisc;
  int accept_ra_mtu;
  struct {
    bool initialized;
    in6_addr secret;
  } stable_secret;
  int use_oif_addrs_only;
  void *sysctl_header;  // the registered directory of this record, null when none
};
static_assert(sizeof(inet6_device_config) == 40 * 4);

struct inet6_device;

struct inet6_address {
  in6_addr addr;
  u32 prefix_len;
  u32 valid_lft;
  u32 prefered_lft;
  int refcnt;  // atomic
  int state;   // INET6_IFADDR_STATE_*; changed under the state's lock
  u32 flags;
  u8 dad_probes;
  u8 stable_privacy_retry;
  u16 scope;
  unsigned long cstamp;
  unsigned long tstamp;
  delayed_work_item dad_work;
  inet6_device *idev;
  ip6_dst *rt;
  hlist_node addr_lst;
  list_head if_list;
  list_head tmp_list;
  inet6_address *ifpub;
  int regen_count;
  bool tokenized;
  deferred_callback rcu;
  in6_addr peer_addr;
  // Source selection's copy of the address's label, valid while the label
  // table's change count equals label_gen (0: none yet).
  u32 label_cache;
  u32 label_gen;
};

// One anycast address joined on a device.
struct inet6_anycast_entry {
  in6_addr aca_addr;
  inet6_device *aca_idev;
  ip6_dst *aca_rt;
  inet6_anycast_entry *aca_next;
  int aca_users;
  int aca_refcnt;  // atomic
  unsigned long aca_cstamp;
  unsigned long aca_tstamp;
};

// One anycast membership of a socket.
struct ipv6_sock_anycast {
  in6_addr addr;
  int ifindex;
  ipv6_sock_anycast *next;
};
static_assert(sizeof(ipv6_sock_anycast) == 24);

struct inet6_device {
  net_device *dev;
  list_head addr_list;  // by descending scope, newest first within a scope
  mld_group *mc_list;
  mld_group *mc_tomb;
  u8 mc_qrv, mc_gq_running, mc_ifc_count, mc_dad_count;
  unsigned long mc_v1_seen, mc_qi, mc_qri, mc_maxdelay;
  wheel_timer mc_gq_timer, mc_ifc_timer, mc_dad_timer;
  inet6_anycast_entry *ac_list;
  int refcnt;  // atomic
  u32 if_flags;
  int dead;
  u8 rndid[8];
  wheel_timer regen_timer;
  list_head tempaddr_list;  // newest first
  in6_addr token;
  neigh_parms *nd_parms;
  inet6_device_config cnf;
  struct {
    proc_dir_entry *proc_dir_entry;
    u64 *ipv6;   // 36 counters
    u32 *icmpv6dev;  // 6 counters
    u32 *icmpv6msgdev;
  } stats;
  wheel_timer rs_timer;
  u8 rs_probes;
  u8 addr_gen_mode;
  // Prefix routes and default routers learnt from advertisements now in
  // the tree for this device; changed with the tree, under its lock.
  u16 ra_prefix_routes;
  u16 ra_default_routers;
  unsigned long tstamp;
  deferred_callback rcu;
};

// Reference counts.
static inline void in6_dev_hold(inet6_device *idev) { __atomic_add_fetch(&idev->refcnt, 1, __ATOMIC_RELAXED); }
void in6_dev_finish_destroy(inet6_device *idev);
static inline void in6_dev_put(inet6_device *idev) {
  if (__atomic_sub_fetch(&idev->refcnt, 1, __ATOMIC_ACQ_REL) == 0) in6_dev_finish_destroy(idev);
}
static inline void __in6_dev_put(inet6_device *idev) { __atomic_sub_fetch(&idev->refcnt, 1, __ATOMIC_RELAXED); }
// The device's state with a reference, or null.
inet6_device *in6_dev_get(const net_device *dev);
void inet6_address_free(inet6_address *ifp);
static inline void in6_ifa_hold(inet6_address *ifp) { __atomic_add_fetch(&ifp->refcnt, 1, __ATOMIC_RELAXED); }
static inline void in6_ifa_put(inet6_address *ifp) {
  if (__atomic_sub_fetch(&ifp->refcnt, 1, __ATOMIC_ACQ_REL) == 0) inet6_address_free(ifp);
}
static inline void __in6_ifa_put(inet6_address *ifp) { __atomic_sub_fetch(&ifp->refcnt, 1, __ATOMIC_RELAXED); }

// Classification.
u32 __ipv6_addr_type(const in6_addr *addr);
static inline int __ipv6_addr_src_scope(u32 type) { return type == IPV6_ADDR_ANY ? -1 : (int)(type >> 16); }
static inline int ipv6_addr_src_scope(const in6_addr *addr) { return __ipv6_addr_src_scope(__ipv6_addr_type(addr)); }
static inline u32 ipv6_addr_scope(const in6_addr *addr) { return __ipv6_addr_type(addr) & IPV6_ADDR_SCOPE_MASK; }
// Leading bits the two addresses share (0..128).
int ipv6_addr_diff(const in6_addr *a, const in6_addr *b);
// Whether the first `plen` bits match.
bool ipv6_prefix_equal(const in6_addr *a, const in6_addr *b, unsigned plen);
void ipv6_addr_prefix(in6_addr *pfx, const in6_addr *addr, unsigned plen);

// Lookups.
int ipv6_chk_addr_and_flags(net_namespace *net, const in6_addr *addr, const net_device *dev, int strict,
                            u32 banned_flags);
int ipv6_chk_addr(net_namespace *net, const in6_addr *addr, const net_device *dev, int strict);
bool ipv6_chk_custom_prefix(const in6_addr *addr, unsigned prefix_len, net_device *dev);
int ipv6_chk_prefix(const in6_addr *addr, net_device *dev);
inet6_address *inet6_address_find(net_namespace *net, const in6_addr *addr, net_device *dev, int strict);
int ipv6_link_local_get(net_device *dev, in6_addr *addr, u32 banned_flags);
int inet6_device_addr_count(inet6_device *idev);

// Device state.
[[nodiscard]] inet6_device *inet6_device_create(net_device *dev);  // or an error pointer
inet6_device *inet6_device_get_or_create(net_device *dev);
bool inet6_device_disabled(const inet6_device *idev);

// Addresses.
inet6_address *inet6_address_add(inet6_device *idev, const in6_addr *addr, const in6_addr *peer, int plen,
                                 int scope, u32 flags, u32 valid_lft, u32 prefered_lft);  // or an error pointer
void inet6_address_delete(inet6_address *ifp);
void inet6_address_announce(int event, inet6_address *ifp);
void inet6_address_event(int event, inet6_address *ifp);
void inet6_address_add_static(inet6_device *idev, const in6_addr *addr, int plen, int scope);
// The prefix-route clean-up of a deleted permanent address: 0 leave the
// route, 1 delete it, 2 give it *expires.
int prefix_route_cleanup_check(inet6_address *ifp, unsigned long *expires);
void prefix_route_cleanup(inet6_address *ifp, unsigned long expires, bool del);

// The address notifier chain.
int register_inet6addr_notifier(notifier_block *nb);
int unregister_inet6addr_notifier(notifier_block *nb);
int inet6addr_notifier_call_chain(unsigned long event, void *arg);

// Source selection and labels.
constexpr unsigned IPV6_PREFER_SRC_TMP = 0x01, IPV6_PREFER_SRC_PUBLIC = 0x02;
int ipv6_dev_get_saddr(net_namespace *net, const net_device *dev, const in6_addr *daddr, unsigned prefs,
                       in6_addr *saddr);
u32 ipv6_label_lookup(net_namespace *net, const in6_addr *addr, int type, int ifindex);
[[nodiscard]] int ipv6_label_init();
void ipv6_label_cleanup();
[[nodiscard]] int ipv6_label_netlink_register();
void ipv6_label_netlink_unregister();
[[nodiscard]] int ipv6_label_namespace_init(net_namespace *net);
void ipv6_label_namespace_exit(net_namespace *net);

// Interface identifiers, link-local addresses, DAD, router solicitation.
int ipv6_interface_id_make(u8 *eui, net_device *dev);
int ipv6_isatap_interface_id(u8 *eui, u32 v4addr);  // v4addr in host order
int ipv6_stable_address_make(in6_addr *addr, u8 dad_count, const inet6_device *idev);
void link_local_generate(inet6_device *idev, bool prefix_route);
void link_local_add(inet6_device *idev, const in6_addr *addr, u32 flags);
void dad_request(inet6_address *ifp);
void dad_arm(inet6_address *ifp);
void dad_schedule(inet6_address *ifp, unsigned long delay);
void dad_cancel_work(inet6_address *ifp);
void dad_run(work_item *w);
void dad_confirm(inet6_address *ifp);
void dad_conflict(inet6_address *ifp);
void dad_abandon(inet6_address *ifp, int failed);
void router_solicit_timer(unsigned long data);
void router_solicit_timer_arm(inet6_device *idev, unsigned long delay);
void prefix_route_add(const in6_addr *pfx, int plen, net_device *dev, unsigned long expires, u32 flags);
ip6_dst *prefix_route_find(const in6_addr *pfx, int plen, const net_device *dev, u32 flags, u32 noflags);
void multicast_route_add(net_device *dev);
void solicited_node_join(net_device *dev, const in6_addr *addr);
void solicited_node_leave(inet6_device *idev, const in6_addr *addr);
void subnet_anycast_join(inet6_address *ifp);
void subnet_anycast_leave(inet6_address *ifp);
static inline void addrconf_addr_solict_mult(const in6_addr *addr, in6_addr *solicited) {
  *solicited = in6_addr{};
  solicited->s6_addr[0] = 0xff;
  solicited->s6_addr[1] = 0x02;
  solicited->s6_addr[11] = 0x01;
  solicited->s6_addr[12] = 0xff;
  solicited->s6_addr[13] = addr->s6_addr[13];
  solicited->s6_addr[14] = addr->s6_addr[14];
  solicited->s6_addr[15] = addr->s6_addr[15];
}
// Whether the device accepts router advertisements under its settings.
bool inet6_device_accepts_ra(const inet6_device *idev);
// Self-test hooks: without neighbour discovery the probes and solicitations
// a device would send are counted here instead (see the test suites).
struct addrconf_tx_counters {
  unsigned ns_sent, rs_sent;
};
extern addrconf_tx_counters addrconf_tx;
// Test hook: force the next stable identifier drawn to be reserved.
extern int addrconf_stable_force_reserved;

// Settings, administration and start-up.
extern workqueue *addrconf_wq;
int inet6_address_configure(net_namespace *net, int ifindex, const in6_addr *pfx, const in6_addr *peer_pfx,
                            unsigned plen, u32 ifa_flags, u32 prefered_lft, u32 valid_lft);
int inet6_address_unconfigure(net_namespace *net, int ifindex, u32 ifa_flags, const in6_addr *pfx,
                              unsigned plen);
// The request of the three address ioctls.
struct in6_ifreq {
  in6_addr ifr6_addr;
  u32 ifr6_prefixlen;
  int ifr6_ifindex;
};
static_assert(sizeof(in6_ifreq) == 24);
// The tunnel-parameter block a SIT device's own ioctl 0x89F1 takes.
struct ip_tunnel_parm {
  char name[16];
  int link;
  be16 i_flags, o_flags;
  be32 i_key, o_key;
  struct {
    u8 ihl_version;
    u8 tos;
    be16 tot_len;
    be16 id;
    be16 frag_off;
    u8 ttl;
    u8 protocol;
    be16 check;
    be32 saddr;
    be32 daddr;
  } iph;
};
static_assert(sizeof(ip_tunnel_parm) == 52);
int addrconf_ioctl_add(net_namespace *net, u32 arg);
int addrconf_ioctl_del(net_namespace *net, u32 arg);
int addrconf_ioctl_set_dstaddr(net_namespace *net, u32 arg);
// The same with the request in kernel memory; routing-netlink lock held.
int addrconf_ioctl_set_dstaddr_request(net_namespace *net, const in6_ifreq *ireq);
// The three ioctls by number: 0x8916, 0x8936, 0x8918; -515 for others.
int addrconf_ioctl(net_namespace *net, unsigned cmd, u32 arg);
[[nodiscard]] int inet6_device_sysctl_register(inet6_device *idev);
void inet6_device_sysctl_unregister(inet6_device *idev);
[[nodiscard]] int inet6_conf_sysctl_register(net_namespace *net, const char *name, inet6_device *idev,
                                             inet6_device_config *cnf);
void inet6_conf_sysctl_unregister(inet6_device_config *cnf);
int conf_forwarding_handler(sysctl_table *ctl, int write, char *ubuf, size_t *lenp, loff_t *ppos);
int conf_mtu_handler(sysctl_table *ctl, int write, char *ubuf, size_t *lenp, loff_t *ppos);
int conf_proxy_ndp_handler(sysctl_table *ctl, int write, char *ubuf, size_t *lenp, loff_t *ppos);
int conf_disable_handler(sysctl_table *ctl, int write, char *ubuf, size_t *lenp, loff_t *ppos);
int conf_linkdown_handler(sysctl_table *ctl, int write, char *ubuf, size_t *lenp, loff_t *ppos);
int conf_stable_secret_handler(sysctl_table *ctl, int write, char *ubuf, size_t *lenp, loff_t *ppos);
void inet6_device_forwarding_change(inet6_device *idev);
[[nodiscard]] int addrconf_namespace_init(net_namespace *net);
void addrconf_namespace_exit(net_namespace *net);
[[nodiscard]] int addrconf_init();
void addrconf_shutdown();
[[nodiscard]] int if_inet6_init();
void if_inet6_cleanup();
// The namespace's "all" and "default" records.
inet6_device_config *ipv6_devconf_all(const net_namespace *net);
inet6_device_config *ipv6_devconf_dflt(const net_namespace *net);
extern int addrconf_dev_addr_genid;

// Advertised prefixes, temporary addresses, lifetimes.
void ra_prefix_receive(net_device *dev, u8 *opt, int len, bool sllao);
void ipv6_regen_rndid(unsigned long data);
void ipv6_random_iid_refresh(inet6_device *idev);
int ipv6_create_tempaddr(inet6_address *ifp, inet6_address *ift);
void tempaddr_lifetimes_manage(inet6_device *idev, inet6_address *ifp, u32 valid_lft, u32 prefered_lft,
                               bool create, unsigned long now);
void address_lifetime_check();
void address_lifetime_check_now();
void address_lifetime_check_stop();

// Routing-netlink messages.
int inet6_address_fill(skbuff *skb, inet6_address *ifa, u32 portid, u32 seq, int event, unsigned flags);
void inet6_link_notify(int event, inet6_device *idev);
void inet6_netconf_notify(net_namespace *net, int type, int ifindex, inet6_device_config *cnf);
[[nodiscard]] int addrconf_netlink_register();
void addrconf_netlink_unregister();
[[nodiscard]] int addrconf_link_af_register();
void addrconf_link_af_unregister();
// Hundredths of a second since start-up for a tick-counter value.
u32 addrconf_tstamp(unsigned long stamp);

// Anycast.
int anycast_socket_join(sock *sk, int ifindex, const in6_addr *addr);
int anycast_socket_leave(sock *sk, int ifindex, const in6_addr *addr);
void anycast_socket_close(sock *sk);
int anycast_device_add(inet6_device *idev, const in6_addr *addr);
int anycast_device_remove(inet6_device *idev, const in6_addr *addr);
void anycast_device_flush(inet6_device *idev);
void anycast_entry_put(inet6_anycast_entry *ac);
bool anycast_device_has(net_device *dev, const in6_addr *addr);
bool anycast_address_check(net_namespace *net, const net_device *dev, const in6_addr *addr);
bool anycast_source_check(net_namespace *net, const net_device *dev, const in6_addr *addr);
[[nodiscard]] int anycast6_proc_net_init(net_namespace *net);
void anycast6_proc_net_exit(net_namespace *net);
// The membership list of a socket, where the socket keeps it.
ipv6_sock_anycast **anycast_socket_list(sock *sk);

// Device events.
int addrconf_device_event(notifier_block *nb, unsigned long event, void *ptr);
int addrconf_device_shutdown(net_device *dev, int how);
inet6_device *inet6_device_attach(net_device *dev);  // or an error pointer
void inet6_device_enable_change(inet6_device *idev);

