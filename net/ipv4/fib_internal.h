// What the FIB's own files share: the record caches and the calls into the
// layers around it that the tables and route records need.
#pragma once
#include <veska/ip_fib.h>

extern kmem_cache *fn_alias_kmem;  // "ip_fib_alias"
extern kmem_cache *trie_leaf_kmem; // "ip_fib_trie"

void fib_alias_free_rcu(fib_alias *fa);
// The lookup error and minimum scope of a type, for types up to RTN_MAX.
static inline int fib_type_error(u8 type) { return fib_props[type].error; }

// Switch offload is not part of this system: routes are offered to no
// hardware, and the offload calls exist only as weak declarations.
[[gnu::weak]] int switchdev_fib_ipv4_add(u32 dst, int dst_len, fib_info *fi, u8 tos, u8 type, u32 nlflags,
                                         u32 tb_id);
[[gnu::weak]] int switchdev_fib_ipv4_del(u32 dst, int dst_len, fib_info *fi, u8 tos, u8 type, u32 tb_id);
[[gnu::weak]] void switchdev_fib_ipv4_abort(fib_info *fi);

static inline int fib_offload_add(u32 key, int plen, fib_info *fi, u8 tos, u8 type, u32 nlflags, u32 tb_id) {
  return switchdev_fib_ipv4_add ? switchdev_fib_ipv4_add(key, plen, fi, tos, type, nlflags, tb_id) : 0;
}
static inline void fib_offload_del(u32 key, int plen, fib_info *fi, u8 tos, u8 type, u32 tb_id) {
  if (switchdev_fib_ipv4_del) switchdev_fib_ipv4_del(key, plen, fi, tos, type, tb_id);
}
static inline void fib_offload_abort(fib_info *fi) {
  if (switchdev_fib_ipv4_abort) switchdev_fib_ipv4_abort(fi);
}

// Whether lookups on this device hide nexthops whose link is down.
bool fib_dev_ignores_linkdown(const net_device *dev);
// Invalidates every cached route entry of the namespace.
void fib_flush_route_cache(net_namespace *net);
