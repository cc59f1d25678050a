// What the IPv6 multicast routing files share among themselves.
#pragma once
#include <veska/mroute6.h>
#include <veska/spinlock.h>

struct kmem_cache;

// Writers of interface slots and of an existing entry's thresholds.
extern spinlock_t ip6mr_vif_lock;
// The unresolved queue, its count and timer.
extern spinlock_t ip6mr_unres_lock;
extern kmem_cache *ip6mr_cache_slab;

mfc6_entry *ip6mr_cache_alloc(gfp_t flags);
void ip6mr_cache_free(mfc6_entry *c);
void ip6mr_forward(net_namespace *net, ip6mr_table *mrt, skbuff *skb, mfc6_entry *c);
void ip6mr_unres_destroy(ip6mr_table *mrt, mfc6_entry *c);
void ip6mr_unres_timer(unsigned long data);
// Answers a pending route query with a netlink error and sends it.
void ip6mr_query_fail(net_namespace *net, skbuff *skb, int error);
void ip6mr_route_notify(ip6mr_table *mrt, mfc6_entry *c, int cmd);
void ip6mr_device_forwarding(net_namespace *net, net_device *dev, int delta);
int ip6mr_device_event(notifier_block *nb, unsigned long event, void *ptr);
