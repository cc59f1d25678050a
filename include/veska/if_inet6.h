// The IPv6 view of a device, its unicast address records and the route
// entries, as far as neighbour discovery and ICMPv6 read them. The address
// configuration and routing code own these records and their life cycles;
// the fields here keep the order those records define.
#pragma once
#include <veska/dst.h>
#include <veska/flow6.h>
#include <veska/list.h>
#include <veska/neighbour.h>
#include <veska/netdevice.h>
#include <veska/spinlock.h>
#include <veska/timer.h>
#include <veska/types.h>

struct net_namespace;

struct mld_group;

// The per-device configuration copy ("net/ipv6/conf/%s"), in record order.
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
    u8 initialized;
    in6_addr secret;
  } stable_secret;
  int use_oif_addrs_only;
  void *sysctl_header;
};

struct inet6_device {
  net_device *dev;
  list_head addr_list;  // inet6_address records, narrowest scope last
  mld_group *mc_list;
  mld_group *mc_tomb;
  u8 mc_qrv, mc_gq_running, mc_ifc_count, mc_dad_count;
  unsigned long mc_v1_seen, mc_qi, mc_qri, mc_maxdelay;
  wheel_timer mc_gq_timer, mc_ifc_timer, mc_dad_timer;
  void *ac_list;
  int refcnt;  // atomic
  u32 if_flags;
  int dead;
  u8 rndid[8];
  wheel_timer regen_timer;
  list_head tempaddr_list;
  in6_addr token;
  neigh_parms *nd_parms;
  inet6_device_config cnf;
  void *stats[4];
  wheel_timer rs_timer;
  u8 rs_probes;
  u8 addr_gen_mode;
  unsigned long tstamp;  // change time, jiffies
};
// The state's lock reduces to disabling bottom halves on this uniprocessor
// kernel: holders take a bh_guard.

// Interface flags.
constexpr u32 IF_RS_SENT = 0x10, IF_RA_RCVD = 0x20, IF_RA_MANAGED = 0x40, IF_RA_OTHERCONF = 0x80,
              IF_READY = 0x80000000;

// Address flags.
constexpr u32 IFA_F_TEMPORARY = 0x001, IFA_F_NODAD = 0x002, IFA_F_OPTIMISTIC = 0x004, IFA_F_DADFAILED = 0x008,
              IFA_F_HOMEADDRESS = 0x010, IFA_F_DEPRECATED = 0x020, IFA_F_TENTATIVE = 0x040,
              IFA_F_PERMANENT = 0x080;

struct inet6_address {
  in6_addr addr;
  u32 prefix_len;
  u32 valid_lft;
  u32 prefered_lft;
  int refcnt;  // atomic
  int state;
  u32 flags;
  u8 dad_probes;
  u8 stable_privacy_retry;
  u16 scope;
  unsigned long cstamp, tstamp;
  inet6_device *idev;
  list_head if_list;  // on idev->addr_list
};

// Reference counts; the last reference finishes a state or an address.
__weak void in6_dev_finish_destroy(inet6_device *idev);
__weak void inet6_address_free(inet6_address *ifp);
static inline void in6_dev_hold(inet6_device *idev) { __atomic_add_fetch(&idev->refcnt, 1, __ATOMIC_RELAXED); }
static inline void in6_dev_put(inet6_device *idev) {
  if (__atomic_sub_fetch(&idev->refcnt, 1, __ATOMIC_ACQ_REL) == 0 && in6_dev_finish_destroy)
    in6_dev_finish_destroy(idev);
}
static inline void in6_ifa_put(inet6_address *ifp) {
  if (__atomic_sub_fetch(&ifp->refcnt, 1, __ATOMIC_ACQ_REL) == 0 && inet6_address_free) inet6_address_free(ifp);
}

// Route entry: the network-core entry first.
struct rt6key {
  in6_addr addr;
  u32 plen;
};
struct ip6_dst {
  dst_entry dst;
  void *table;
  void *node;
  in6_addr gateway;
  list_head siblings;
  u32 nsiblings;
  int tree_refs;
  rt6key dst_key;
  u32 flags;
};
static inline ip6_dst *to_ip6_dst(dst_entry *d) { return (ip6_dst *)d; }
constexpr u32 RTF_GATEWAY = 0x00000002, RTF_ANYCAST = 0x00100000, RTF_EXPIRES = 0x00400000,
              RTF_LOCAL = 0x80000000, RTF_PREF_MASK = 0x18000000;

// Address types of the classification (the bits neighbour discovery tests).
constexpr u32 IPV6_ADDR_ANY = 0x0000, IPV6_ADDR_UNICAST = 0x0001, IPV6_ADDR_MULTICAST = 0x0002,
              IPV6_ADDR_LOOPBACK = 0x0010, IPV6_ADDR_LINKLOCAL = 0x0020;

// The namespace's "all" configuration, when address configuration keeps
// one.
__weak inet6_device_config *ipv6_devconf_all(const net_namespace *net);
