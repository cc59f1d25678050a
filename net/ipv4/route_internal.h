// What the route files share among themselves.
#pragma once
#include <veska/compiler.h>
#include <veska/igmp.h>
#include <veska/ip_fib.h>
#include <veska/route.h>

struct in_device;

// The FIB lookup every route decision makes: through the rules or the main
// and default tables; a try-again answer counts as an unreachable network.
static inline int ip_route_fib_lookup(net_namespace *net, flow4 *fl4, fib_result *res) {
  int err = fib_lookup_flow(net, fl4, res, FIB_LOOKUP_NOREF_FLAG);
  return err == -11 ? -128 : err;
}

// The same through the remembered lookups, for a received packet's
// destination and a sent packet's route: a flow's next packets, and the
// replies to them, find the answer without walking the trie.
static inline int ip_route_remembered_fib_lookup(net_namespace *net, flow4 *fl4, fib_result *res) {
  int err = fib_lookup_flow_remembered(net, fl4, res, FIB_LOOKUP_NOREF_FLAG);
  return err == -11 ? -128 : err;
}

void ip_route_log_martian_source(net_device *dev, in_device *in_dev, be32 daddr, be32 saddr, const skbuff *skb);
// The exceptions' keyed hash, for the tests that need one chain.
u32 nh_exception_hash(be32 daddr);

// The last input routes of unicast flows, forwarded or delivered here,
// whose decision the packet's addresses, TOS, mark and arrival device make
// alone: the route is the next hop's cached entry, with no exception, no
// multipath choice, no redirect and no tunnel key. A flow's next packet
// takes the same entry without the look-ups and checks that chose it. Every
// change that can change such a decision (routes, rules, next hops,
// addresses, device settings) advances the look-ups' generation, which
// forgets them all; the entry's own validity is checked on each use. An
// entry is written between two steps of its sequence, as the FIB's are.
struct alignas(32) input_route_memo {
  u32 seq;
  u32 generation;
  const net_device *dev;
  be32 daddr, saddr;
  u32 mark;
  u32 tos;
  ip_dst *rth;
};
static_assert(sizeof(input_route_memo) == 32);

constexpr unsigned INPUT_MEMO_SLOTS = 16;
extern input_route_memo input_memo[INPUT_MEMO_SLOTS];

static inline input_route_memo *input_memo_slot(be32 daddr, be32 saddr) {
  u32 h = daddr.raw ^ saddr.raw;
  h ^= h >> 16;
  h ^= h >> 8;
  return &input_memo[h & (INPUT_MEMO_SLOTS - 1)];
}

static inline ip_dst *input_memo_find(const skbuff *skb, be32 daddr, be32 saddr, u8 tos, const net_device *dev,
                               u32 generation) {
  input_route_memo *m = input_memo_slot(daddr, saddr);
  u32 seq = READ_ONCE(m->seq);
  barrier();
  // One test of every key word: the differences are or-ed together.
  u32 differs = (seq & 1) | (m->generation ^ generation) | ((u32)(unsigned long)m->dev ^ (u32)(unsigned long)dev) |
                (m->daddr.raw ^ daddr.raw) | (m->saddr.raw ^ saddr.raw) | (m->mark ^ skb->mark) | (m->tos ^ tos);
  if (differs) return nullptr;
  ip_dst *rth = m->rth;
  barrier();
  // ip_route_cache_valid, inline.
  return READ_ONCE(m->seq) == seq && rth->dst.obsolete == DST_OBSOLETE_FORCE_CHK &&
                 rth->generation == ip_route_generation(&init_net)
             ? rth
             : nullptr;
}

// The route remembered for a received unicast IPv4 packet's flow, or null;
// the caller holds the RCU read side and the packet has no route yet.
static inline ip_dst *ip_route_input_remembered(const skbuff *skb, be32 daddr, be32 saddr, u8 tos,
                                                const net_device *dev) {
  if (ipv4_is_multicast(daddr) || skb->protocol != cpu_to_be16(ETH_P_IP)) return nullptr;
  return input_memo_find(skb, daddr, saddr, tos & IPTOS_RT_MASK, dev, fib_lookup_memo_generation());
}
// The input route of a packet without one whose flow has none remembered.
[[nodiscard]] int ip_route_input_unremembered(skbuff *skb, be32 daddr, be32 saddr, u8 tos, net_device *dev);
