// Per-device IPv4 settings: the "all", "default" and per-device blocks of
// 29 values, their files under /proc/sys/net/ipv4/conf, "ip_forward", and
// the write handlers with their side effects (propagation of default
// values, netconf messages, route invalidation, the forwarding switch).
#include <veska/errno.h>
#include <veska/inetdevice.h>
#include <veska/ip_fib.h>
#include <veska/neighbour.h>
#include <veska/net_namespace.h>
#include <veska/net_sysctl.h>
#include <veska/arp.h>
#include <veska/printk.h>
#include <veska/route.h>
#include <veska/rtnetlink.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>

#include "devinet_internal.h"

namespace {

// Initial values by setting number; the "all" and "default" blocks differ
// only in accept_source_route.
constexpr int initial_value(int i, bool dflt) {
  switch (i) {
    case IPV4_DEVCONF_ACCEPT_REDIRECTS:
    case IPV4_DEVCONF_SECURE_REDIRECTS:
    case IPV4_DEVCONF_SHARED_MEDIA:
    case IPV4_DEVCONF_SEND_REDIRECTS:
      return 1;
    case IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE:
      return dflt ? 1 : 0;
    case IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL:
      return 10000;
    case IPV4_DEVCONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL:
      return 1000;
    default:
      return 0;
  }
}

constexpr inet_devconf make_block(bool dflt) {
  inet_devconf c{};
  for (int i = 1; i <= IPV4_DEVCONF_MAX; i++) c.data[i - 1] = initial_value(i, dflt);
  return c;
}

constinit inet_devconf ipv4_devconf_all_block = make_block(false);
constinit inet_devconf ipv4_devconf_dflt_block = make_block(true);

enum handler_kind { H_CONF, H_FLUSH, H_FORW };
struct devconf_row {
  int index;
  const char *name;
  umode_t mode;
  handler_kind kind;
};
// The directory lists the settings in this order.
constexpr devconf_row devconf_rows[IPV4_DEVCONF_MAX] = {
    {IPV4_DEVCONF_FORWARDING, "forwarding", 0644, H_FORW},
    {IPV4_DEVCONF_MC_FORWARDING, "mc_forwarding", 0444, H_CONF},
    {IPV4_DEVCONF_ACCEPT_REDIRECTS, "accept_redirects", 0644, H_CONF},
    {IPV4_DEVCONF_SECURE_REDIRECTS, "secure_redirects", 0644, H_CONF},
    {IPV4_DEVCONF_SHARED_MEDIA, "shared_media", 0644, H_CONF},
    {IPV4_DEVCONF_RP_FILTER, "rp_filter", 0644, H_CONF},
    {IPV4_DEVCONF_SEND_REDIRECTS, "send_redirects", 0644, H_CONF},
    {IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE, "accept_source_route", 0644, H_CONF},
    {IPV4_DEVCONF_ACCEPT_LOCAL, "accept_local", 0644, H_CONF},
    {IPV4_DEVCONF_SRC_VALID_MARK, "src_valid_mark", 0644, H_CONF},
    {IPV4_DEVCONF_PROXY_ARP, "proxy_arp", 0644, H_CONF},
    {IPV4_DEVCONF_MEDIUM_ID, "medium_id", 0644, H_CONF},
    {IPV4_DEVCONF_BOOTP_RELAY, "bootp_relay", 0644, H_CONF},
    {IPV4_DEVCONF_LOG_MARTIANS, "log_martians", 0644, H_CONF},
    {IPV4_DEVCONF_TAG, "tag", 0644, H_CONF},
    {IPV4_DEVCONF_ARP_FILTER, "arp_filter", 0644, H_CONF},
    {IPV4_DEVCONF_ARP_ANNOUNCE, "arp_announce", 0644, H_CONF},
    {IPV4_DEVCONF_ARP_IGNORE, "arp_ignore", 0644, H_CONF},
    {IPV4_DEVCONF_ARP_ACCEPT, "arp_accept", 0644, H_CONF},
    {IPV4_DEVCONF_ARP_NOTIFY, "arp_notify", 0644, H_CONF},
    {IPV4_DEVCONF_PROXY_ARP_PVLAN, "proxy_arp_pvlan", 0644, H_CONF},
    {IPV4_DEVCONF_FORCE_IGMP_VERSION, "force_igmp_version", 0644, H_CONF},
    {IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL, "igmpv2_unsolicited_report_interval", 0644, H_CONF},
    {IPV4_DEVCONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL, "igmpv3_unsolicited_report_interval", 0644, H_CONF},
    {IPV4_DEVCONF_IGNORE_ROUTES_WITH_LINKDOWN, "ignore_routes_with_linkdown", 0644, H_CONF},
    {IPV4_DEVCONF_DISABLE_XFRM, "disable_xfrm", 0644, H_FLUSH},
    {IPV4_DEVCONF_DISABLE_POLICY, "disable_policy", 0644, H_FLUSH},
    {IPV4_DEVCONF_PROMOTE_SECONDARIES, "promote_secondaries", 0644, H_FLUSH},
    {IPV4_DEVCONF_ROUTE_LOCALNET, "route_localnet", 0644, H_FLUSH},
};

sysctl_handler handler_of(handler_kind k) {
  return k == H_FORW    ? devinet_forwarding_handler
         : k == H_FLUSH ? devinet_conf_flush_handler
                        : devinet_conf_handler;
}

// One registered table: the 29 entries and the terminator.
struct devinet_sysctl_table {
  sysctl_table_header *sysctl_header;
  sysctl_table vars[IPV4_DEVCONF_MAX + 1];
};

sysctl_table ipv4_forward_table[2];

int conf_index(const sysctl_table *ctl, const inet_devconf *cnf) {
  return (int)((int *)ctl->data - cnf->data) + 1;
}

// The netconf attribute a setting's change is announced with, or 0.
int netconf_type_of(int i) {
  switch (i) {
    case IPV4_DEVCONF_RP_FILTER:
      return NETCONFA_RP_FILTER;
    case IPV4_DEVCONF_PROXY_ARP:
      return NETCONFA_PROXY_NEIGH;
    case IPV4_DEVCONF_IGNORE_ROUTES_WITH_LINKDOWN:
      return NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN;
    default:
      return 0;
  }
}

int devconf_ifindex(net_namespace *net, inet_devconf *cnf) {
  if (cnf == net->ipv4.devconf_dflt) return NETCONFA_IFINDEX_DEFAULT;
  if (cnf == net->ipv4.devconf_all) return NETCONFA_IFINDEX_ALL;
  in_device *idev = container_of(cnf, in_device, cnf);
  return idev->dev->ifindex;
}

// A default value follows to every device that has not set its own.
void devinet_copy_dflt_conf(net_namespace *net, int i) {
  rcu_read_guard g;
  net_device *dev;
  for_each_netdev(net, dev) {
    in_device *in_dev = __in_dev_get_rcu(dev);
    if (in_dev && !(in_dev->cnf.state & (1u << (i - 1))))
      WRITE_ONCE(in_dev->cnf.data[i - 1], ipv4_devconf_get_block(net->ipv4.devconf_dflt, i));
  }
}

void inet_forward_change(net_namespace *net) {
  int on = ipv4_devconf_get_block(net->ipv4.devconf_all, IPV4_DEVCONF_FORWARDING);
  ipv4_devconf_set_block(net->ipv4.devconf_all, IPV4_DEVCONF_ACCEPT_REDIRECTS, !on);
  ipv4_devconf_set_block(net->ipv4.devconf_dflt, IPV4_DEVCONF_FORWARDING, on);
  inet_netconf_notify(net, NETCONFA_FORWARDING, NETCONFA_IFINDEX_ALL, net->ipv4.devconf_all);
  inet_netconf_notify(net, NETCONFA_FORWARDING, NETCONFA_IFINDEX_DEFAULT, net->ipv4.devconf_dflt);
  net_device *dev;
  for_each_netdev(net, dev) {
    if (on) dev_disable_lro(dev);
    in_device *in_dev = __in_dev_get_rtnl(dev);
    if (in_dev) {
      ipv4_devconf_set(in_dev, IPV4_DEVCONF_FORWARDING, on);
      inet_netconf_notify(net, NETCONFA_FORWARDING, dev->ifindex, &in_dev->cnf);
    }
  }
}

int devinet_sysctl_table_register_at(net_namespace *net, const char *dev_name, inet_devconf *p) {
  auto *t = (devinet_sysctl_table *)kzalloc(sizeof(devinet_sysctl_table), GFP_KERNEL);
  if (!t) return -ENOBUFS;
  for (int k = 0; k < IPV4_DEVCONF_MAX; k++) {
    const devconf_row &r = devconf_rows[k];
    t->vars[k] = sysctl_table{.procname = r.name,
                              .data = &p->data[r.index - 1],
                              .maxlen = sizeof(int),
                              .mode = r.mode,
                              .child = nullptr,
                              .proc_handler = handler_of(r.kind),
                              .poll = nullptr,
                              .extra1 = p,
                              .extra2 = net};
  }
  char path[sizeof("net/ipv4/conf/") + IFNAMSIZ];
  snprintf(path, sizeof(path), "net/ipv4/conf/%s", dev_name);
  t->sysctl_header = register_net_sysctl(net, path, t->vars);
  if (!t->sysctl_header) {
    kfree(t);
    return -ENOBUFS;
  }
  p->sysctl = (sysctl_table_header *)t;
  return 0;
}

int devinet_net_init_impl(net_namespace *net) {
  net->ipv4.devconf_all = &ipv4_devconf_all_block;
  net->ipv4.devconf_dflt = &ipv4_devconf_dflt_block;
  int err = devinet_sysctl_table_register(net, "all", net->ipv4.devconf_all);
  if (err) return err;
  err = devinet_sysctl_table_register(net, "default", net->ipv4.devconf_dflt);
  if (err) {
    devinet_sysctl_table_unregister(net->ipv4.devconf_all);
    return err;
  }
  ipv4_forward_table[0] = sysctl_table{.procname = "ip_forward",
                                       .data = &net->ipv4.devconf_all->data[IPV4_DEVCONF_FORWARDING - 1],
                                       .maxlen = sizeof(int),
                                       .mode = 0644,
                                       .child = nullptr,
                                       .proc_handler = devinet_forwarding_handler,
                                       .poll = nullptr,
                                       .extra1 = net->ipv4.devconf_all,
                                       .extra2 = net};
  net->ipv4.forw_hdr = register_net_sysctl(net, "net/ipv4", ipv4_forward_table);
  if (!net->ipv4.forw_hdr) {
    devinet_sysctl_table_unregister(net->ipv4.devconf_dflt);
    devinet_sysctl_table_unregister(net->ipv4.devconf_all);
    return -ENOMEM;
  }
  return 0;
}

pernet_ops devinet_ops = {.list = {},
                          .init = devinet_net_init_impl,
                          .exit = nullptr,
                          .exit_batch = nullptr,
                          .id = nullptr,
                          .size = 0};

}  // namespace

inet_devconf *ipv4_devconf_all(const net_namespace *net) { return net->ipv4.devconf_all; }
inet_devconf *ipv4_devconf_dflt(const net_namespace *net) { return net->ipv4.devconf_dflt; }
int ipv4_devconf_all_get(const in_device *in_dev, int i) {
  return ipv4_devconf_get_block(dev_net(in_dev->dev)->ipv4.devconf_all, i);
}

int devinet_net_init(net_namespace *net) { return devinet_net_init_impl(net); }

void devinet_pernet_register() {
  if (register_pernet_subsys(&devinet_ops)) pr_err("devinet: net/ipv4/conf not registered\n");
}

int devinet_sysctl_table_register(net_namespace *net, const char *dev_name, inet_devconf *p) {
  return devinet_sysctl_table_register_at(net, dev_name, p);
}

void devinet_sysctl_table_unregister(inet_devconf *cnf) {
  auto *t = (devinet_sysctl_table *)cnf->sysctl;
  if (!t) return;
  cnf->sysctl = nullptr;
  unregister_net_sysctl_table(t->sysctl_header);
  kfree(t);
}

int devinet_dev_sysctl_register(in_device *idev) {
  net_device *dev = idev->dev;
  if (!strcmp(dev->name, "default") || !strcmp(dev->name, "all")) return -EINVAL;
  int err = neigh_sysctl_register(dev, idev->arp_parms, nullptr);
  if (err) return err;
  err = devinet_sysctl_table_register(dev_net(dev), dev->name, &idev->cnf);
  if (err) neigh_sysctl_unregister(idev->arp_parms);
  return err;
}

void devinet_dev_sysctl_unregister(in_device *idev) {
  devinet_sysctl_table_unregister(&idev->cnf);
  neigh_sysctl_unregister(idev->arp_parms);
}

int devinet_conf_handler(sysctl_table *ctl, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  int old = *(int *)ctl->data;
  int ret = proc_dointvec(ctl, write, ubuf, lenp, ppos);
  int cur = *(int *)ctl->data;
  if (!write) return ret;
  auto *cnf = (inet_devconf *)ctl->extra1;
  auto *net = (net_namespace *)ctl->extra2;
  int i = conf_index(ctl, cnf);
  cnf->state |= 1u << (i - 1);
  if (cnf == net->ipv4.devconf_dflt) devinet_copy_dflt_conf(net, i);
  if (i == IPV4_DEVCONF_ACCEPT_LOCAL && old && !cur) ip_route_flush_cache(net);
  int type = netconf_type_of(i);
  if (type && old != cur) inet_netconf_notify(net, type, devconf_ifindex(net, cnf), cnf);
  // Lookups and input routes remembered for flows depend on the settings.
  fib_lookup_memo_flush();
  return ret;
}

int devinet_conf_flush_handler(sysctl_table *ctl, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  int old = *(int *)ctl->data;
  int ret = proc_dointvec(ctl, write, ubuf, lenp, ppos);
  if (write && *(int *)ctl->data != old) ip_route_flush_cache((net_namespace *)ctl->extra2);
  return ret;
}

int devinet_forwarding_handler(sysctl_table *ctl, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  int *valp = (int *)ctl->data;
  int val = *valp;
  loff_t pos = *ppos;
  int ret = proc_dointvec(ctl, write, ubuf, lenp, ppos);
  if (!write || *valp == val) return ret;
  auto *net = (net_namespace *)ctl->extra2;
  auto *cnf = (inet_devconf *)ctl->extra1;
  if (valp == &net->ipv4.devconf_dflt->data[IPV4_DEVCONF_FORWARDING - 1]) {
    inet_netconf_notify(net, NETCONFA_FORWARDING, NETCONFA_IFINDEX_DEFAULT, net->ipv4.devconf_dflt);
    return ret;
  }
  // Devices are walked and changed under the lock; a writer must not sleep
  // on it while holding the sysctl entry, so a busy lock restarts the write.
  if (!rtnl_trylock()) {
    *valp = val;
    *ppos = pos;
    thread_flag_set(task_thread_info(current), TIF_SIGPENDING);
    return -ERESTARTNOINTR;
  }
  if (valp == &net->ipv4.devconf_all->data[IPV4_DEVCONF_FORWARDING - 1]) {
    inet_forward_change(net);
  } else {
    in_device *idev = container_of(cnf, in_device, cnf);
    if (*valp) dev_disable_lro(idev->dev);
    inet_netconf_notify(net, NETCONFA_FORWARDING, idev->dev->ifindex, cnf);
  }
  rtnl_unlock();
  ip_route_flush_cache(net);
  return ret;
}
