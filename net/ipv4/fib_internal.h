// What the FIB's own files share: the record caches and the calls into the
// layers around it that the tables and route records need.
#pragma once
#include <veska/switchdev.h>
#include <veska/ip_fib.h>
#include <veska/slab.h>

extern kmem_cache *fn_alias_kmem;  // "ip_fib_alias"
extern kmem_cache *trie_leaf_kmem; // "ip_fib_trie"

void fib_alias_free_rcu(fib_alias *fa);
// Trie nodes, leaves and aliases alive (waiting for a grace period included),
// and route information records alive: a leak shows as a count that does
// not return once every route is gone.
extern unsigned fib_trie_objects_live;
unsigned fib_info_live_count();
void trie_rebalance(fib_trie_node *trie, fib_trie_node *tn);
static inline void *fib_cache_alloc(kmem_cache *c) {
  void *p = kmem_cache_alloc(c, GFP_KERNEL);
  if (p) fib_trie_objects_live++;
  return p;
}
static inline void fib_cache_free(kmem_cache *c, void *p) {
  fib_trie_objects_live--;
  kmem_cache_free(c, p);
}
// Frees an internal node no reader can reach.
void trie_node_free_now(fib_trie_node *n);
// The route message handlers of family 2.
int fib_rtm_newroute(skbuff *skb, nlmsghdr *nlh);
int fib_rtm_delroute(skbuff *skb, nlmsghdr *nlh);
// Answers a FIB lookup request in place.
void fib_lookup_answer(net_namespace *net, fib_lookup_request *frn);
// The lookup error and minimum scope of a type, for types up to RTN_MAX.
static inline int fib_type_error(u8 type) { return fib_props[type].error; }

// Routes are offered to switch hardware as they enter and leave a table.
static inline int fib_offload_add(u32 key, int plen, fib_info *fi, u8 tos, u8 type, u32 nlflags, u32 tb_id) {
  return switchdev_fib_ipv4_add(key, plen, fi, tos, type, nlflags, tb_id);
}
static inline void fib_offload_del(u32 key, int plen, fib_info *fi, u8 tos, u8 type, u32 tb_id) {
  (void)switchdev_fib_ipv4_del(key, plen, fi, tos, type, tb_id);
}
static inline void fib_offload_abort(fib_info *fi) { switchdev_fib_ipv4_abort(fi); }

// Whether lookups on this device hide nexthops whose link is down.
bool fib_dev_ignores_linkdown(const net_device *dev);
// Invalidates every cached route entry of the namespace.
void fib_flush_route_cache(net_namespace *net);

// Bits in a trie key (an IPv4 address).
constexpr int KEYLENGTH = 32;
