// The IPv6 device state and address records as routing reads them. The
// address configuration owns these records, their layout and their life
// cycles; until its header is here, routing sees the fields it uses in the
// records' own order, and calls the owner's entry points weakly: without
// them a device has no IPv6 state, no address is ours and no source can be
// chosen.
#pragma once
#include <veska/compiler.h>
#include <veska/flow6.h>
#include <veska/list.h>
#include <veska/neighbour.h>
#include <veska/netdevice.h>
#include <veska/spinlock.h>
#include <veska/timer.h>
#include <veska/types.h>

struct mld_group;
struct proc_dir_entry;
struct sock;
struct skbuff;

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
  list_head addr_list;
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
  struct {
    proc_dir_entry *proc_dir_entry;  // its file in "dev_snmp6"
    u64 *ipv6;                       // 36 counters
    u32 *icmpv6dev;                  // 6 counters
    u32 *icmpv6msgdev;               // 512 counters
  } stats;
};

struct inet6_address {
  in6_addr addr;
  u32 prefix_len;
  u32 valid_lft;
  u32 prefered_lft;
  int refcnt;
  int state;
  u32 flags;
  u8 dad_probes;
  u8 stable_privacy_retry;
  u16 scope;
  unsigned long cstamp, tstamp;
  unsigned char dad_work[32];
  inet6_device *idev;
};

// Neighbour discovery's parsed options, as the redirect handling reads
// them; neighbour discovery owns the parser and the redirect sender.
struct nd_opt_hdr {
  u8 nd_opt_type;
  u8 nd_opt_len;  // 8-byte units
};
enum { ND_OPTSET_PI_END = 0, ND_OPTSET_SRC_LL, ND_OPTSET_TGT_LL, ND_OPTSET_PI, ND_OPTSET_REDIR_HDR, ND_OPTSET_MTU,
       ND_OPTSET_USEROPT, ND_OPTSET_USEROPT_END, ND_OPTSET_MAX };
struct ndisc_option_set {
  nd_opt_hdr *opt[ND_OPTSET_MAX];
};
__weak ndisc_option_set *ndisc_options_parse(u8 *opt, int opt_len, ndisc_option_set *ndopts);
__weak void ndisc_redirect_send(skbuff *skb, const in6_addr *target);
// The datagram helpers' local error queue (IPv6 sockets).
__weak void ip6_queue_local_error(sock *sk, int err, const flow6 *fl6, u32 info);

__weak void in6_dev_finish_destroy(inet6_device *idev);
__weak inet6_device_config *ipv6_devconf_all(const net_namespace *net);
__weak int ipv6_chk_addr(net_namespace *net, const in6_addr *addr, const net_device *dev, int strict);
__weak int ipv6_dev_get_saddr(net_namespace *net, const net_device *dev, const in6_addr *daddr, unsigned prefs,
                              in6_addr *saddr);
extern neigh_table nd_tbl __weak;

static inline void in6_dev_hold(inet6_device *idev) { __atomic_fetch_add(&idev->refcnt, 1, __ATOMIC_RELAXED); }
static inline void in6_dev_put(inet6_device *idev) {
  if (__atomic_sub_fetch(&idev->refcnt, 1, __ATOMIC_ACQ_REL) == 0 && in6_dev_finish_destroy)
    in6_dev_finish_destroy(idev);
}
static inline inet6_device *in6_dev_get(const net_device *dev) {
  auto *idev = (inet6_device *)dev->ip6_ptr;
  if (idev) in6_dev_hold(idev);
  return idev;
}
static inline int rt6_chk_addr(net_namespace *net, const in6_addr *addr, const net_device *dev, int strict) {
  return ipv6_chk_addr ? ipv6_chk_addr(net, addr, dev, strict) : 0;
}
static inline neigh_table *rt6_nd_tbl() { return &nd_tbl; }
