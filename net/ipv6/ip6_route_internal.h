// What the routing files share among themselves, and what they read of the
// IPv6 device state and of neighbour discovery.
#pragma once
#include <veska/bottom_half.h>
#include <veska/ip6_route.h>
#include <veska/ipv6.h>
#include <veska/neighbour.h>
#include <veska/string.h>

#include "ip6_route_idev.h"

static inline ip6_dst *rt6_next(const ip6_dst *rt) { return to_ip6_dst(rt->dst.next); }

static inline bool rt6_prefix_equal(const in6_addr *a, const in6_addr *b, unsigned plen) {
  unsigned words = plen >> 5, bits = plen & 31;
  for (unsigned i = 0; i < words; i++)
    if (a->s6_addr32[i].raw != b->s6_addr32[i].raw) return false;
  if (bits) {
    u32 mask = ~0u << (32 - bits);
    if ((be32_to_cpu(a->s6_addr32[words]) ^ be32_to_cpu(b->s6_addr32[words])) & mask) return false;
  }
  return true;
}

// The prefix with the bits past plen cleared.
static inline void rt6_prefix_copy(in6_addr *to, const in6_addr *from, unsigned plen) {
  unsigned bytes = plen >> 3, bits = plen & 7;
  memset(to, 0, sizeof(*to));
  memcpy(to->s6_addr, from->s6_addr, bytes);
  if (bits) to->s6_addr[bytes] = (u8)(from->s6_addr[bytes] & (0xff00 >> bits));
}

// Address-type bits routing tests; the full classification belongs to the
// address records.
constexpr int RT6_ADDR_UNICAST = 0x0001, RT6_ADDR_MULTICAST = 0x0002, RT6_ADDR_LOOPBACK = 0x0010,
              RT6_ADDR_LINKLOCAL = 0x0020;
static inline int rt6_addr_type(const in6_addr *a) {
  if (ipv6_addr_is_multicast(a)) {
    unsigned s = ipv6_addr_mc_scope(a);
    return RT6_ADDR_MULTICAST | (s == 1 ? RT6_ADDR_LOOPBACK : s == 2 ? RT6_ADDR_LINKLOCAL : 0);
  }
  if (ipv6_addr_linklocal(a)) return RT6_ADDR_UNICAST | RT6_ADDR_LINKLOCAL;
  if (ipv6_addr_loopback(a)) return RT6_ADDR_UNICAST | RT6_ADDR_LOOPBACK;
  if (ipv6_addr_any(a)) return 0;
  return RT6_ADDR_UNICAST;
}
// The same of an address that may lie two bytes off a word (in a received
// header): from its first halfword, and read whole only when that is 0.
static inline int rt6_addr_type_hdr(const in6_addr *a) {
  u16 h = ipv6_addr_hw0(a);
  if ((h >> 8) == 0xff) {
    unsigned s = h & 0x0f;
    return RT6_ADDR_MULTICAST | (s == 1 ? RT6_ADDR_LOOPBACK : s == 2 ? RT6_ADDR_LINKLOCAL : 0);
  }
  if ((h & 0xffc0) == 0xfe80) return RT6_ADDR_UNICAST | RT6_ADDR_LINKLOCAL;
  if (h) return RT6_ADDR_UNICAST;
  const in6_addr c = ipv6_addr_read(a);
  return rt6_addr_type(&c);
}

// While held, an allocation is for an entry the board's own traffic needs
// (a per-CPU copy, an ND or MLD route, an uncached clone): the collector
// makes room but does not refuse it. Such entries are bounded by what holds
// them (one copy per tree route; a packet or a socket), not by the count.
// Bottom halves stay off so that no other allocation sees the mark.
class [[nodiscard]] ip6_own_alloc_scope {
 public:
  explicit ip6_own_alloc_scope(net_namespace *net);
  ~ip6_own_alloc_scope();
  ip6_own_alloc_scope(const ip6_own_alloc_scope &) = delete;
  ip6_own_alloc_scope &operator=(const ip6_own_alloc_scope &) = delete;

 private:
  bh_guard bh;
  netns_ip6_route *r;
};

// The tree lets go of a route that never entered it, or was removed.
void ip6_dst_free(ip6_dst *rt);
// Walkers in progress, moved on by removals (bottom halves off to touch).
extern list_head fib6_walkers;
neighbour *ip6_route_neigh_lookup_noref(ip6_dst *rt);
bool rt6_check_expired(const ip6_dst *rt);
int fib6_init();
void fib6_exit();
[[nodiscard]] int fib6_rules_init();
void fib6_rules_cleanup();
[[nodiscard]] int ip6_route_netlink_init();
void ip6_route_netlink_exit();
// Under the table's lock, for the netlink request handlers.
int ip6_route_fill(skbuff *skb, ip6_dst *rt, const in6_addr *dst, const in6_addr *src, int iif, int type, u32 portid,
                   u32 seq, int prefix, int nowait, unsigned flags);
int ip6_route_dump(skbuff *skb, struct netlink_callback *cb);
int ip6_route_dump_node(fib6_tree_walker *w);

// The "all" configuration's view the routing decisions read.
static inline const inet6_device_config *rt6_conf_all(net_namespace *net) {
  return ipv6_devconf_all(net);
}
static inline int rt6_all_forwarding(net_namespace *net) {
  const inet6_device_config *c = rt6_conf_all(net);
  return c ? c->forwarding : 0;
}

// The entries' operations' path-MTU update and redirect (route_pmtu.cpp).
void ip6_dst_update_pmtu_op(dst_entry *dst, sock *sk, skbuff *skb, u32 mtu);
void ip6_dst_redirect_op(dst_entry *dst, sock *sk, skbuff *skb);
// The entries' caches and special entries (route.cpp).
void rt6_uncached_list_add(ip6_dst *rt);
void rt6_uncached_list_flush_dev(net_device *dev);
void rt6_icmp_routes_flush_dev(net_device *dev);
int ip6_route_entries_init();
void ip6_route_entries_exit();
int ip6_route_entries_net_init(net_namespace *net);
void ip6_route_entries_net_exit(net_namespace *net);
void ip6_route_special_entries_to(net_namespace *net, net_device *dev);
