// The IPv6 family's boot parameters, its per-namespace state and start-up.
// "ipv6.disable" set at boot keeps the family from registering at all: a
// reboot is needed to enable it.
#include <veska/addrconf.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/ip6_route.h>
#include <veska/jiffies.h>
#include <veska/icmpv6.h>
#include <veska/ipv6.h>
#include <veska/mcast6.h>
#include <veska/moduleparam.h>
#include <veska/ndisc.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/printk.h>
#include <veska/slab.h>

int ipv6_disable;
MODULE_PARAM("ipv6.disable", ipv6_disable, int, 0444);

namespace {

pernet_ops inet6_net_ops = {.list = {}, .init = inet6_namespace_init, .exit = inet6_namespace_exit,
                            .exit_batch = nullptr, .id = nullptr, .size = 0};

}  // namespace

// The namespace's counter blocks.
int inet6_namespace_init(net_namespace *net) {
  net->ipv6.sysctl.icmpv6_time = 1 * HZ;
  net->ipv6.mib = (ipv6_mib *)kzalloc(sizeof(ipv6_mib), GFP_KERNEL);
  if (!net->ipv6.mib) return -ENOMEM;
  int err = anycast6_proc_net_init(net);
  if (err) {
    kfree(net->ipv6.mib);
    net->ipv6.mib = nullptr;
  }
  return err;
}

void inet6_namespace_exit(net_namespace *net) {
  anycast6_proc_net_exit(net);
  kfree(net->ipv6.mib);
  net->ipv6.mib = nullptr;
}

// Each step that fails undoes the earlier ones in reverse order and
// start-up returns its error.
int ipv6_stack_init() {
  if (ipv6_disable) {
    pr_info("IPv6: Loaded, but administratively disabled, reboot required to enable\n");
    return 0;
  }
  int err = register_pernet_subsys(&inet6_net_ops);
  if (err) return err;
  err = ipv6_nf_glue_init();
  if (err) goto out_pernet;
  err = icmpv6_start();
  if (err) goto out_glue;
  err = ndisc_start();
  if (err) goto out_icmp;
  err = mld_init();
  if (err) goto out_ndisc;
  err = ipv6_stats_proc_init();
  if (err) goto out_mld;
  err = ip6_route_init();
  if (err) goto out_stats;
  err = if_inet6_init();
  if (err) goto out_route;
  err = addrconf_init();
  if (err) goto out_if_inet6;
  err = ndisc_notifier_register();
  if (err) goto out_addrconf;
  err = ipv6_exthdr_handlers_init();
  if (err) goto out_notifier;
  err = ipv6_frag_setup();
  if (err) goto out_exthdrs;
  dev_add_pack(&ipv6_packet_handler);
  return 0;
out_exthdrs:
  ipv6_exthdr_handlers_exit();
out_notifier:
  ndisc_notifier_unregister();
out_addrconf:
  addrconf_shutdown();
out_if_inet6:
  if_inet6_cleanup();
out_route:
  ip6_route_cleanup();
out_stats:
  ipv6_stats_proc_exit();
out_mld:
  mld_namespace_ops_unregister();
out_ndisc:
  ndisc_shutdown();
out_icmp:
  icmpv6_shutdown();
out_glue:
  ipv6_nf_glue_exit();
out_pernet:
  unregister_pernet_subsys(&inet6_net_ops);
  return err;
}
device_initcall(ipv6_stack_init);
