// vtest_nf_hook: a netfilter hook on IPv4's forward chain that drops
// forwarded ICMP and lets everything else through; docs/net-core.md shows
// it as the way to register a hook. Uses the kernel's own headers.
#define VMOD_KERNEL_HEADERS
#include <veska/ip.h>
#include <veska/netfilter.h>
#include <veska/skbuff.h>
#include <vmod.h>

namespace {

unsigned long dropped;

// Runs in the receive softirq for every forwarded packet: no sleeping, and
// the network header is in place (pre-routing has checked it).
unsigned no_forwarded_icmp(void *, skbuff *skb, const nf_hook_point_state *) {
  if (ip_hdr(skb)->protocol != IPPROTO_ICMP) return NF_ACCEPT;
  dropped++;
  return NF_DROP;
}

// The record stays the module's while it is registered: unregistering finds
// the hook by this address.
nf_hook_ops ops = {
    .hook = no_forwarded_icmp,
    .pf = NFPROTO_IPV4,
    .hooknum = NF_INET_FORWARD,
    .priority = NF_IP_PRI_FILTER,
};

int __init nf_hook_init() { return nf_register_net_hook(&init_net, &ops); }

void nf_hook_exit() { nf_unregister_net_hook(&init_net, &ops); }

}  // namespace

MODULE_RECORD("vtest_nf_hook", nf_hook_init, nf_hook_exit);
