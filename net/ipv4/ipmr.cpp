// Multicast routing tables: the rule family that picks a table for a
// packet, each table's 32 virtual interfaces (with tunnel interfaces made
// through "tunl0"), their removal when a device goes, and the cleaning of a
// table whose daemon left.
#include <veska/errno.h>
#include <veska/inetdevice.h>
#include <veska/ipv4_rules.h>
#include <veska/kernel.h>
#include <veska/mroute.h>
#include <veska/mroute_core.h>
#include <veska/neighbour.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/notifier.h>
#include <veska/route.h>
#include <veska/rtnetlink.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>

#include "ipmr_internal.h"

// Writers of a slot's device and of max VIF; the forwarding path reads
// them in softirq context.
DEFINE_SPINLOCK(ipmr_vif_lock);

ipmr_table *ipmr_table_by_id(net_namespace *net, u32 id) {
  ipmr_table *mrt;
  list_for_each_entry (mrt, &net->ipv4.mr_tables, list)
    if (mrt->id == id) return mrt;
  return nullptr;
}

ipmr_table *ipmr_table_create(net_namespace *net, u32 id) {
  auto *mrt = (ipmr_table *)kzalloc(sizeof(ipmr_table), GFP_KERNEL);
  if (!mrt) return nullptr;
  mr_core::table_init<ipmr_family>(mrt, id, ipmr_unresolved_expire);
  list_add_tail_rcu(&mrt->list, &net->ipv4.mr_tables);
  return mrt;
}

// ---------------------------------------------------------------------------
// The rule family.

int ipmr_rules_action(fib_rule *rule, flowi *, int, fib_lookup_arg *arg) {
  switch (rule->action) {
    case FR_ACT_TO_TBL:
      break;
    case FR_ACT_UNREACHABLE:
      return -ENETUNREACH;
    case FR_ACT_PROHIBIT:
    case 12:
      return -EACCES;
    default:
      return -EINVAL;
  }
  ipmr_table *mrt = ipmr_table_by_id(rule->fr_net, rule->table);
  if (!mrt) return -EAGAIN;
  *(ipmr_table **)arg->result = mrt;
  return 0;
}

int ipmr_rules_match(fib_rule *, flowi *, int) { return 1; }
int ipmr_rules_configure(fib_rule *rule, skbuff *, fib_rule_hdr *, netlink_attr **) {
  WRITE_ONCE(rule->fr_net->ipv4.mr_has_custom_rules, true);
  return 0;
}
int ipmr_rules_delete(fib_rule *rule) {
  WRITE_ONCE(rule->fr_net->ipv4.mr_has_custom_rules, true);
  return 0;
}
int ipmr_rules_compare(fib_rule *, fib_rule_hdr *, netlink_attr **) { return 1; }
int ipmr_rules_fill(fib_rule *, skbuff *, fib_rule_hdr *frh) {
  frh->dst_len = 0;
  frh->src_len = 0;
  frh->tos = 0;
  return 0;
}

constinit const fib_rules_ops ipmr_rules_ops_template = {
    .family = RTNL_FAMILY_IPMR,
    .list = {},
    .rule_size = sizeof(ipmr_rule),
    .addr_size = sizeof(u32),
    .unresolved_rules = 0,
    .nr_goto_rules = 0,
    .action = ipmr_rules_action,
    .suppress = nullptr,
    .match = ipmr_rules_match,
    .configure = ipmr_rules_configure,
    .delete_rule = ipmr_rules_delete,
    .compare = ipmr_rules_compare,
    .fill = ipmr_rules_fill,
    .nlmsg_payload = nullptr,
    .flush_cache = nullptr,
    .nlgroup = RTNLGRP_IPV4_RULE,
    .policy = fib_rule_policy,
    .rules_list = {},
    .owner = nullptr,
    .fro_net = nullptr,
    .rcu = {},
};

ipmr_table *ipmr_table_without_rules(net_namespace *net) {
  // The default rule alone matches every packet and names the default
  // table: found without a flow key or a walk of the rules.
  return READ_ONCE(net->ipv4.mr_has_custom_rules) ? nullptr : ipmr_table_by_id(net, RT_TABLE_MR_DEFAULT);
}

int ipmr_table_lookup(net_namespace *net, flow4 *fl4, ipmr_table **mrt) {
  if (ipmr_table *t = ipmr_table_without_rules(net)) {
    *mrt = t;
    return 0;
  }
  fib_lookup_arg arg = {.lookup_ptr = nullptr, .result = mrt, .rule = nullptr, .table = 0, .flags = FIB_LOOKUP_NOREF};
  int err = fib_rules_lookup(net->ipv4.mr_rules_ops, flow4_to_flowi(fl4), 0, &arg);
  return err < 0 ? err : 0;
}

// ---------------------------------------------------------------------------
// Virtual interfaces.

int ipmr_vif_by_device(const ipmr_table *mrt, const net_device *dev) { return mr_core::find_vif<ipmr_family>(mrt, dev); }

namespace {

// Counts one more (or one fewer) VIF user of the device's multicast
// forwarding and tells listeners.
void ipmr_device_forwarding(net_namespace *net, in_device *in_dev, int delta) {
  inet_devconf *c = &in_dev->cnf;
  WRITE_ONCE(c->data[IPV4_DEVCONF_MC_FORWARDING - 1], c->data[IPV4_DEVCONF_MC_FORWARDING - 1] + delta);
  inet_netconf_notify(net, NETCONFA_MC_FORWARDING, in_dev->dev->ifindex, c);
  ip_route_flush_cache(net);
}

int tunnel_ioctl(net_device *tunl, ip_tunnel_parm *p, int cmd) {
  if (!tunl->netdev_ops || !tunl->netdev_ops->ndo_do_ioctl) return -EOPNOTSUPP;
  ifreq ifr = {};
  memcpy(ifr.ifr_name, tunl->name, IFNAMSIZ);
  // The record lives in kernel memory; the tunnel driver is told so by
  // the kernel address in the request.
  ifr.u.ifru_data = (u32)(uintptr_t)p;
  return tunl->netdev_ops->ndo_do_ioctl(tunl, &ifr, cmd);
}

void tunnel_parm_fill(ip_tunnel_parm *p, int vifi, const ipmr_vif_control *v) {
  memset(p, 0, sizeof(*p));
  snprintf(p->name, sizeof(p->name), "dvmrp%d", vifi);
  p->iph[0] = 0x45;
  p->iph[9] = IPPROTO_IPIP;
  memcpy(&p->iph[12], &v->vifc_lcl_addr, 4);
  memcpy(&p->iph[16], &v->vifc_rmt_addr, 4);
}

void tunnel_delete(net_namespace *net, const ipmr_vif_control *v, int vifi) {
  net_device *tunl = __dev_get_by_name(net, "tunl0");
  if (!tunl) return;
  ip_tunnel_parm p;
  tunnel_parm_fill(&p, vifi, v);
  (void)tunnel_ioctl(tunl, &p, SIOCDELTUNNEL);
}

// The tunnel device of a new tunnel VIF, made through "tunl0" and opened
// with a reference held; none when any step fails.
net_device *tunnel_create(net_namespace *net, const ipmr_vif_control *v, int vifi) {
  net_device *tunl = __dev_get_by_name(net, "tunl0");
  if (!tunl) return nullptr;
  ip_tunnel_parm p;
  tunnel_parm_fill(&p, vifi, v);
  if (tunnel_ioctl(tunl, &p, SIOCADDTUNNEL)) return nullptr;
  net_device *dev = __dev_get_by_name(net, p.name);
  if (!dev) return nullptr;
  dev->flags |= IFF_MULTICAST;
  in_device *in_dev = __in_dev_get_rtnl(dev);
  if (!in_dev) goto failure;
  // Later changes of the default settings leave this device alone.
  ipv4_devconf_setall(&in_dev->cnf);
  if (in_dev->arp_parms) in_dev->arp_parms->data_state = ~0u;
  WRITE_ONCE(in_dev->cnf.data[IPV4_DEVCONF_RP_FILTER - 1], 0);
  fib_lookup_memo_flush();
  if (dev_open(dev)) goto failure;
  dev_hold(dev);
  return dev;
failure:
  unregister_netdevice(dev);
  return nullptr;
}

}  // namespace

int ipmr_vif_add(net_namespace *net, ipmr_table *mrt, const ipmr_vif_control *vifc, bool by_daemon) {
  int vifi = vifc->vifc_vifi;
  ipmr_vif *v = &mrt->vif_table[vifi];
  if (v->dev) return -EADDRINUSE;
  net_device *dev = nullptr;
  int err;
  switch (vifc->vifc_flags) {
    case VIFF_TUNNEL:
      dev = tunnel_create(net, vifc, vifi);
      if (!dev) return -ENOBUFS;
      err = dev_set_allmulti(dev, 1);
      if (err) {
        dev_close(dev);
        tunnel_delete(net, vifc, vifi);
        dev_put(dev);
        return err;
      }
      break;
    case VIFF_USE_IFINDEX:
    case 0:
      if (vifc->vifc_flags == VIFF_USE_IFINDEX) {
        dev = dev_get_by_index(net, vifc->vifc_lcl_ifindex);
        if (dev && !__in_dev_get_rtnl(dev)) {
          dev_put(dev);
          return -EADDRNOTAVAIL;
        }
      } else {
        dev = ip_dev_find(net, vifc->vifc_lcl_addr);
      }
      if (!dev) return -EADDRNOTAVAIL;
      err = dev_set_allmulti(dev, 1);
      if (err) {
        dev_put(dev);
        return err;
      }
      break;
    default:
      return -EINVAL;
  }
  in_device *in_dev = __in_dev_get_rtnl(dev);
  if (!in_dev) {
    // Nothing of the failed VIF stays behind on the device.
    (void)dev_set_allmulti(dev, -1);
    dev_put(dev);
    return -EADDRNOTAVAIL;
  }
  ipmr_device_forwarding(net, in_dev, 1);

  v->local = vifc->vifc_lcl_addr;
  v->remote = vifc->vifc_rmt_addr;
  u16 flags = (u16)(vifc->vifc_flags | (by_daemon ? 0 : VIFF_STATIC));
  int link = (flags & (VIFF_TUNNEL | VIFF_REGISTER)) ? dev_get_iflink(dev) : dev->ifindex;
  mr_core::vif_publish<ipmr_family>(mrt, vifi, dev, vifc->vifc_rate_limit, vifc->vifc_threshold, flags, link);
  return 0;
}

int ipmr_vif_delete(ipmr_table *mrt, int vifi, int notify, list_head *head) {
  ip_dst *copy_route = nullptr;
  net_device *dev = mr_core::vif_unpublish<ipmr_family>(mrt, vifi, [&](ipmr_vif *v) {
    // Copies no longer leave here: the kept route lets its device go.
    copy_route = v->copy_route;
    v->copy_route = nullptr;
  });
  if (!dev) return -EADDRNOTAVAIL;
  ipmr_vif *v = &mrt->vif_table[vifi];
  if (copy_route) dst_release(&copy_route->dst);
  (void)dev_set_allmulti(dev, -1);
  if (in_device *in_dev = __in_dev_get_rtnl(dev)) ipmr_device_forwarding(dev_net(dev), in_dev, -1);
  if ((v->flags & (VIFF_TUNNEL | VIFF_REGISTER)) && !notify) unregister_netdevice_queue(dev, head);
  dev_put(dev);
  return 0;
}

int ipmr_device_notify(notifier_block *, unsigned long event, void *ptr) {
  if (event != NETDEV_UNREGISTER) return NOTIFY_DONE;
  net_device *dev = netdev_notifier_info_to_dev(ptr);
  net_namespace *net = dev_net(dev);
  ipmr_table *mrt;
  list_for_each_entry (mrt, &net->ipv4.mr_tables, list) {
    for (int ct = 0; ct < mrt->maxvif; ct++)
      if (mrt->vif_table[ct].dev == dev) (void)ipmr_vif_delete(mrt, ct, 1, nullptr);
  }
  return NOTIFY_DONE;
}

void ipmr_table_clean(ipmr_table *mrt, bool all) {
  mr_core::table_clean<ipmr_family>(mrt, all, [](ipmr_table *t, int vifi, list_head *batch) {
    return ipmr_vif_delete(t, vifi, 0, batch);
  });
}
