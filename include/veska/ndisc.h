// Neighbour discovery: the "ndisc_cache" neighbour table, the messages
// (router and neighbour solicitations and advertisements, redirects), the
// multicast mapping of IPv6 groups to link-layer addresses and the
// per-namespace control socket every message is sent from.
#pragma once
#include <veska/addrconf.h>
#include <veska/flow6.h>
#include <veska/if_arp.h>
#include <veska/neighbour.h>
#include <veska/notifier.h>
#include <veska/skbuff.h>
#include <veska/sysctl.h>
#include <veska/types.h>

struct net_namespace;
struct inet6_device;

constexpr u8 NDISC_ROUTER_SOLICITATION = 133, NDISC_ROUTER_ADVERTISEMENT = 134, NDISC_NEIGHBOUR_SOLICITATION = 135,
             NDISC_NEIGHBOUR_ADVERTISEMENT = 136, NDISC_REDIRECT = 137;

// Option types.
constexpr u8 ND_OPT_SOURCE_LL_ADDR = 1, ND_OPT_TARGET_LL_ADDR = 2, ND_OPT_PREFIX_INFO = 3, ND_OPT_REDIRECT_HDR = 4,
             ND_OPT_MTU = 5, ND_OPT_RDNSS = 25, ND_OPT_DNSSL = 31;


// ICMPv6 header plus the ND body of NS, NA and redirects: the target.
struct nd_msg {
  u8 type;
  u8 code;
  be16 checksum;
  u8 flags[4];  // NA: 0x80 router, 0x40 solicited, 0x20 override in byte 0
  in6_addr target;
  u8 opt[];
};
static_assert(sizeof(nd_msg) == 24);
constexpr u8 ND_NA_ROUTER = 0x80, ND_NA_SOLICITED = 0x40, ND_NA_OVERRIDE = 0x20;

struct rs_msg {
  u8 type, code;
  be16 checksum;
  be32 reserved;
  u8 opt[];
};
static_assert(sizeof(rs_msg) == 8);

struct ra_msg {
  u8 type, code;
  be16 checksum;
  u8 hop_limit;
  u8 flags;  // 0x80 managed, 0x40 other configuration
  be16 router_lifetime;
  be32 reachable_time;
  be32 retrans_timer;
};
static_assert(sizeof(ra_msg) == 16);

struct rd_msg {
  u8 type, code;
  be16 checksum;
  be32 reserved;
  in6_addr target;
  in6_addr dest;
  u8 opt[];
};
static_assert(sizeof(rd_msg) == 40);

struct nd_opt_hdr {
  u8 nd_opt_type;
  u8 nd_opt_len;  // 8-byte units; 0 is invalid
};

// Parsed options: the last prefix option, the first of the others, the
// first and last user option.
enum {
  ND_OPTSET_PI_END = 0,
  ND_OPTSET_SRC_LL,
  ND_OPTSET_TGT_LL,
  ND_OPTSET_PI,
  ND_OPTSET_REDIR_HDR,
  ND_OPTSET_MTU,
  ND_OPTSET_USEROPT,
  ND_OPTSET_USEROPT_END,
  ND_OPTSET_MAX
};
struct ndisc_option_set {
  nd_opt_hdr *opt[ND_OPTSET_MAX];
};

extern neigh_table nd_tbl;

// Link-layer option of this device: padding and total length.
static inline int ndisc_addr_option_pad(unsigned short type) { return type == 32 ? 2 : 0; }
static inline int ndisc_opt_addr_space(const net_device *dev) {
  return (int)((dev->addr_len + ndisc_addr_option_pad(dev->type) + 2 + 7) & ~7u);
}
// The address inside a link-layer option, or null when its length is not
// exactly that of this device's options.
u8 *ndisc_opt_addr_data(nd_opt_hdr *p, const net_device *dev);

// Receive entry for types 133-137; the caller frees the packet.
int ndisc_receive(skbuff *skb);
void ndisc_ns_send(net_device *dev, const in6_addr *solicit, const in6_addr *daddr, const in6_addr *saddr);
void ndisc_na_send(net_device *dev, const in6_addr *daddr, const in6_addr *solicited_addr, bool router,
                   bool solicited, bool override, bool inc_opt);
void ndisc_rs_send(net_device *dev, const in6_addr *saddr, const in6_addr *daddr);
void ndisc_redirect_send(skbuff *skb, const in6_addr *target);
void ndisc_unsolicited_na_send(net_device *dev);
[[nodiscard]] int ndisc_mc_map(const in6_addr *addr, u8 *buf, net_device *dev, int dir);

ndisc_option_set *ndisc_options_parse(u8 *opt, int opt_len, ndisc_option_set *ndopts);
void ndisc_option_put_lladdr(skbuff *skb, int type, const u8 *data);
skbuff *ndisc_alloc_skb(net_device *dev, int len);
void ndisc_transmit(skbuff *skb, const in6_addr *daddr, const in6_addr *saddr);

u32 ndisc_hash_key(const void *pkey, const net_device *dev, u32 *hash_rnd);
bool ndisc_key_match(const neighbour *n, const void *pkey);
int ndisc_neigh_constructor(neighbour *n);
int ndisc_proxy_constructor(pneigh_entry *n);
void ndisc_proxy_destructor(pneigh_entry *n);
void ndisc_proxy_replay(skbuff *skb);
void ndisc_neigh_solicit(neighbour *n, skbuff *skb);
void ndisc_report_unreachable(neighbour *n, skbuff *skb);
void ndisc_ns_receive(skbuff *skb);

int ndisc_device_event(notifier_block *nb, unsigned long event, void *ptr);
int ndisc_sysctl_handler(sysctl_table *ctl, int write, char *buffer, size_t *lenp, loff_t *ppos);

[[nodiscard]] int ndisc_namespace_init(net_namespace *net);
[[nodiscard]] int ndisc_start();
[[nodiscard]] int ndisc_notifier_register();
void ndisc_notifier_unregister();
void ndisc_shutdown();

// Router advertisements (the caller frees the packet).
void ndisc_router_discovery(skbuff *skb);

static inline bool ipv6_addr_is_solict_mult(const in6_addr *a) {
  static constexpr u8 head[13] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xff};
  for (int i = 0; i < 13; i++)
    if (a->s6_addr[i] != head[i]) return false;
  return true;
}
static inline bool ipv6_addr_is_ll_all_nodes(const in6_addr *a) {
  static constexpr u8 all[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
  for (int i = 0; i < 16; i++)
    if (a->s6_addr[i] != all[i]) return false;
  return true;
}
