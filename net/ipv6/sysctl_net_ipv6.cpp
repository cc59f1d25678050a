// The "net/ipv6" settings: one global table (the MLD limits every
// namespace shares) and, per namespace, the core table with the route and
// ICMPv6 directories. Each copy points at its namespace's variables.
#include <veska/errno.h>
#include <veska/icmpv6.h>
#include <veska/ip6_route.h>
#include <veska/ipv6.h>
#include <veska/mcast6.h>
#include <veska/net_namespace.h>
#include <veska/net_sysctl.h>
#include <veska/slab.h>
#include <veska/string.h>

namespace {

int zero = 0, one = 1, three = 3;

constexpr sysctl_table int_entry(const char *name, sysctl_handler handler = proc_dointvec, void *min = nullptr,
                                 void *max = nullptr) {
  return {.procname = name, .data = nullptr, .maxlen = sizeof(int), .mode = 0644, .child = nullptr,
          .proc_handler = handler, .poll = nullptr, .extra1 = min, .extra2 = max};
}

// In the directory's order; `ipv6_table_make` points each entry at its
// namespace variable in the same order.
constinit sysctl_table ipv6_table_template[] = {
    int_entry("bindv6only"),
    int_entry("anycast_src_echo_reply"),
    int_entry("flowlabel_consistency"),
    int_entry("auto_flowlabels", proc_dointvec_minmax, &zero, &three),
    int_entry("fwmark_reflect"),
    int_entry("idgen_retries"),
    int_entry("idgen_delay", proc_dointvec_jiffies),
    int_entry("flowlabel_state_ranges"),
    int_entry("ip_nonlocal_bind"),
    {},
};
constexpr unsigned IPV6_TABLE_ENTRIES = sizeof(ipv6_table_template) / sizeof(ipv6_table_template[0]);

sysctl_table ipv6_global_table[] = {
    {.procname = "mld_max_msf", .data = &sysctl_mld_max_msf, .maxlen = sizeof(int), .mode = 0644, .child = nullptr,
     .proc_handler = proc_dointvec, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
    {.procname = "mld_qrv", .data = &sysctl_mld_qrv, .maxlen = sizeof(int), .mode = 0644, .child = nullptr,
     .proc_handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = &one, .extra2 = nullptr},
    {},
};

sysctl_table_header *ipv6_global_hdr;

sysctl_table *ipv6_table_make(net_namespace *net) {
  auto *t = (sysctl_table *)kmalloc(sizeof(ipv6_table_template), GFP_KERNEL);
  if (!t) return nullptr;
  memcpy(t, ipv6_table_template, sizeof(ipv6_table_template));
  netns_sysctl_ipv6 *s = &net->ipv6.sysctl;
  int *vars[] = {&s->bindv6only,    &s->anycast_src_echo_reply, &s->flowlabel_consistency,
                 &s->auto_flowlabels, &s->fwmark_reflect,        &s->idgen_retries,
                 &s->idgen_delay,   &s->flowlabel_state_ranges, &s->ip_nonlocal_bind};
  static_assert(sizeof(vars) / sizeof(vars[0]) == IPV6_TABLE_ENTRIES - 1);
  for (unsigned i = 0; i < IPV6_TABLE_ENTRIES - 1; i++) t[i].data = vars[i];
  return t;
}

// Unregisters a header and frees the table copy it was made from.
void table_drop(sysctl_table_header **hdr) {
  if (!*hdr) return;
  sysctl_table *t = (*hdr)->ctl_table_arg;
  unregister_net_sysctl_table(*hdr);
  *hdr = nullptr;
  kfree(t);
}

int ipv6_sysctl_ns_init(net_namespace *net) { return ipv6_sysctl_ns_setup(net); }

pernet_ops ipv6_sysctl_net_ops = {.list = {}, .init = ipv6_sysctl_ns_init, .exit = ipv6_sysctl_ns_teardown,
                                  .exit_batch = nullptr, .id = nullptr, .size = 0};

}  // namespace

int ipv6_sysctl_ns_setup(net_namespace *net) {
  netns_sysctl_ipv6 *s = &net->ipv6.sysctl;
  sysctl_table *core = ipv6_table_make(net);
  sysctl_table *route = core ? ipv6_route_sysctl_table_make(net) : nullptr;
  sysctl_table *icmp = route ? icmpv6_sysctl_table_make(net) : nullptr;
  if (!icmp) goto out_free;
  s->hdr = register_net_sysctl(net, "net/ipv6", core);
  if (!s->hdr) goto out_free;
  s->route_hdr = register_net_sysctl(net, "net/ipv6/route", route);
  if (!s->route_hdr) goto out_core;
  s->icmp_hdr = register_net_sysctl(net, "net/ipv6/icmp", icmp);
  if (!s->icmp_hdr) goto out_route;
  return 0;
out_route:
  unregister_net_sysctl_table(s->route_hdr);
  s->route_hdr = nullptr;
out_core:
  unregister_net_sysctl_table(s->hdr);
  s->hdr = nullptr;
out_free:
  kfree(icmp);
  kfree(route);
  kfree(core);
  return -ENOMEM;
}

void ipv6_sysctl_ns_teardown(net_namespace *net) {
  netns_sysctl_ipv6 *s = &net->ipv6.sysctl;
  table_drop(&s->icmp_hdr);
  table_drop(&s->route_hdr);
  table_drop(&s->hdr);
}

int ipv6_sysctl_setup() {
  ipv6_global_hdr = register_net_sysctl(&init_net, "net/ipv6", ipv6_global_table);
  if (!ipv6_global_hdr) return -ENOMEM;
  int err = register_pernet_subsys(&ipv6_sysctl_net_ops);
  if (err) {
    unregister_net_sysctl_table(ipv6_global_hdr);
    ipv6_global_hdr = nullptr;
  }
  return err;
}

void ipv6_sysctl_unregister() {
  unregister_pernet_subsys(&ipv6_sysctl_net_ops);
  unregister_net_sysctl_table(ipv6_global_hdr);
  ipv6_global_hdr = nullptr;
}
