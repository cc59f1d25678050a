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

