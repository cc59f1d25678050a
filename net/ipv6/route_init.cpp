// Start-up of IPv6 routing: the route-entry cache, the namespace's
// destination operations, special entries and settings, its peer store,
// tables, rules and /proc files, the route messages, and the loopback
// notifier that keeps the special entries on the current loopback device.
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/ip6_route.h>
#include <veska/ipv6.h>
#include <veska/net_namespace.h>
#include <veska/net_sysctl.h>
#include <veska/netdevice.h>
#include <veska/rtnetlink.h>
#include <veska/slab.h>
#include <veska/sysctl.h>
#include <veska/xfrm6.h>

#include "ip6_route_internal.h"


namespace {

// One namespace: its routing share lives here.
constinit netns_ip6_route init_net_route = {};

int ip6_route_flush_handler(sysctl_table *ctl, int write, char *buffer, size_t *lenp, loff_t *ppos) {
  if (!write) return -EINVAL;
  auto *net = (net_namespace *)ctl->extra1;
  netns_ip6_route *r = ip6_route_net(net);
  int delay = r->flush_delay;
  int err = proc_dointvec(ctl, write, buffer, lenp, ppos);
  if (err) return err;
  // The delay written now serves the next flush.
  fib6_collect_garbage(delay <= 0 ? 0 : (unsigned long)delay, net, delay > 0);
  return 0;
}

// In the order of the directory; the value pointers are moved onto the
// namespace's variables.
constinit const sysctl_table ipv6_route_table_template[] = {
    {.procname = "flush", .data = nullptr, .maxlen = sizeof(int), .mode = 0200, .child = nullptr,
     .proc_handler = ip6_route_flush_handler, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
    {.procname = "gc_thresh", .data = nullptr, .maxlen = sizeof(int), .mode = 0644, .child = nullptr,
     .proc_handler = proc_dointvec, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
    {.procname = "max_size", .data = nullptr, .maxlen = sizeof(int), .mode = 0644, .child = nullptr,
     .proc_handler = proc_dointvec, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
    {.procname = "gc_min_interval", .data = nullptr, .maxlen = sizeof(int), .mode = 0644, .child = nullptr,
     .proc_handler = proc_dointvec_jiffies, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
    {.procname = "gc_timeout", .data = nullptr, .maxlen = sizeof(int), .mode = 0644, .child = nullptr,
     .proc_handler = proc_dointvec_jiffies, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
    {.procname = "gc_interval", .data = nullptr, .maxlen = sizeof(int), .mode = 0644, .child = nullptr,
     .proc_handler = proc_dointvec_jiffies, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
    {.procname = "gc_elasticity", .data = nullptr, .maxlen = sizeof(int), .mode = 0644, .child = nullptr,
     .proc_handler = proc_dointvec, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
    {.procname = "mtu_expires", .data = nullptr, .maxlen = sizeof(int), .mode = 0644, .child = nullptr,
     .proc_handler = proc_dointvec_jiffies, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
    {.procname = "min_adv_mss", .data = nullptr, .maxlen = sizeof(int), .mode = 0644, .child = nullptr,
     .proc_handler = proc_dointvec, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
    {.procname = "gc_min_interval_ms", .data = nullptr, .maxlen = sizeof(int), .mode = 0644, .child = nullptr,
     .proc_handler = proc_dointvec_ms_jiffies, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
    {},
};
constexpr unsigned ROUTE_TABLE_ENTRIES = sizeof(ipv6_route_table_template) / sizeof(ipv6_route_table_template[0]);

int ip6_route_net_init(net_namespace *net) {
  net->ipv6.route = &init_net_route;
  return ip6_route_entries_net_init(net);
}

void ip6_route_net_exit(net_namespace *net) { ip6_route_entries_net_exit(net); }

int ip6_peers_net_init(net_namespace *net) {
  auto *bp = (inet_peer_base *)kzalloc(sizeof(inet_peer_base), GFP_KERNEL);
  if (!bp) return -ENOMEM;
  inet_peer_base_init(bp);
  ip6_route_net(net)->peers = bp;
  return 0;
}

void ip6_peers_net_exit(net_namespace *net) {
  netns_ip6_route *r = ip6_route_net(net);
  inetpeer_invalidate_tree(r->peers);
  kfree(r->peers);
  r->peers = nullptr;
}

int ip6_route_net_init_late(net_namespace *net) { return fib6_proc_init(net); }
void ip6_route_net_exit_late(net_namespace *net) { fib6_proc_exit(net); }

int fib6_rules_pernet_init(net_namespace *net) { return fib6_rules_net_init(net); }
// Unregistering the rules takes the routing-netlink lock itself.
void fib6_rules_pernet_exit(net_namespace *net) { fib6_rules_net_exit(net); }

pernet_ops ip6_route_net_ops = {.list = {}, .init = ip6_route_net_init, .exit = ip6_route_net_exit,
                                .exit_batch = nullptr, .id = nullptr, .size = 0};
pernet_ops ipv6_inetpeer_ops = {.list = {}, .init = ip6_peers_net_init, .exit = ip6_peers_net_exit,
                                .exit_batch = nullptr, .id = nullptr, .size = 0};
pernet_ops fib6_net_ops = {.list = {}, .init = fib6_net_init, .exit = fib6_net_exit, .exit_batch = nullptr,
                           .id = nullptr, .size = 0};
pernet_ops fib6_rules_net_ops = {.list = {}, .init = fib6_rules_pernet_init, .exit = fib6_rules_pernet_exit,
                                 .exit_batch = nullptr, .id = nullptr, .size = 0};
pernet_ops ip6_route_net_late_ops = {.list = {}, .init = ip6_route_net_init_late, .exit = ip6_route_net_exit_late,
                                     .exit_batch = nullptr, .id = nullptr, .size = 0};

int ip6_route_dev_notify(notifier_block *, unsigned long event, void *ptr) {
  net_device *dev = netdev_notifier_info_to_dev(ptr);
  if (event == NETDEV_REGISTER && (dev->flags & IFF_LOOPBACK)) ip6_route_special_entries_to(&init_net, dev);
  return 0;
}

notifier_block ip6_route_dev_notifier = {.notifier_call = ip6_route_dev_notify, .next = nullptr, .priority = 0};

}  // namespace


sysctl_table *ipv6_route_sysctl_table_make(net_namespace *net) {
  auto *table = (sysctl_table *)kmalloc(sizeof(ipv6_route_table_template), GFP_KERNEL);
  if (!table) return nullptr;
  memcpy(table, ipv6_route_table_template, sizeof(ipv6_route_table_template));
  netns_ip6_route *r = ip6_route_net(net);
  table[0].data = &r->flush_delay;
  table[0].extra1 = net;
  table[1].data = &r->ip6_dst_ops.gc_thresh;
  table[2].data = &r->ip6_rt_max_size;
  table[3].data = &r->ip6_rt_gc_min_interval;
  table[4].data = &r->ip6_rt_gc_timeout;
  table[5].data = &r->ip6_rt_gc_interval;
  table[6].data = &r->ip6_rt_gc_elasticity;
  table[7].data = &r->ip6_rt_mtu_expires;
  table[8].data = &r->ip6_rt_min_advmss;
  table[9].data = &r->ip6_rt_gc_min_interval;
  static_assert(ROUTE_TABLE_ENTRIES == 11);
  return table;
}

int ip6_route_init() {
  init_net.ipv6.route = &init_net_route;
  int err = ip6_route_entries_init();
  if (err) return err;
  err = register_pernet_subsys(&ipv6_inetpeer_ops);
  if (err) goto out_cache;
  err = register_pernet_subsys(&ip6_route_net_ops);
  if (err) goto out_peers;
  if (loopback_dev) ip6_route_special_entries_to(&init_net, loopback_dev);
  err = fib6_init();
  if (err) goto out_route_net;
  err = register_pernet_subsys(&fib6_net_ops);
  if (err) goto out_fib6;
  err = xfrm6_setup();
  if (err) goto out_fib6_net;
  err = register_pernet_subsys(&fib6_rules_net_ops);
  if (err) goto out_xfrm6;
  err = register_pernet_subsys(&ip6_route_net_late_ops);
  if (err) goto out_rules;
  err = ip6_route_netlink_init();
  if (err) goto out_late;
  err = register_netdevice_notifier(&ip6_route_dev_notifier);
  if (err) goto out_netlink;
  return 0;
out_netlink:
  ip6_route_netlink_exit();
out_late:
  unregister_pernet_subsys(&ip6_route_net_late_ops);
out_rules:
  unregister_pernet_subsys(&fib6_rules_net_ops);
out_xfrm6:
  xfrm6_teardown();
out_fib6_net:
  unregister_pernet_subsys(&fib6_net_ops);
out_fib6:
  fib6_exit();
out_route_net:
  unregister_pernet_subsys(&ip6_route_net_ops);
out_peers:
  unregister_pernet_subsys(&ipv6_inetpeer_ops);
out_cache:
  ip6_route_entries_exit();
  return err;
}

void ip6_route_cleanup() {
  unregister_netdevice_notifier(&ip6_route_dev_notifier);
  ip6_route_netlink_exit();
  unregister_pernet_subsys(&ip6_route_net_late_ops);
  unregister_pernet_subsys(&fib6_rules_net_ops);
  xfrm6_teardown();
  unregister_pernet_subsys(&fib6_net_ops);
  fib6_exit();
  unregister_pernet_subsys(&ip6_route_net_ops);
  unregister_pernet_subsys(&ipv6_inetpeer_ops);
  ip6_route_entries_exit();
}
