// Link changes over routing netlink: set link (19), new link (16: change a
// device, or create one of a registered link type) and delete link (17),
// and what they share with the link-type drivers.
#include <veska/bottom_half.h>
#include <veska/capability.h>
#include <veska/err.h>
#include <veska/inet.h>
#include <veska/errno.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/netlink.h>
#include <veska/printk.h>
#include <veska/rtnetlink.h>
#include <veska/rtnl_link.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/umh.h>

#include "dev_internal.h"
#include "rtnl_link_internal.h"

namespace {

// What a request has changed so far: bit 0 something changed; both bits
// something user space must hear about.
constexpr int DO_SETLINK_MODIFIED = 1, DO_SETLINK_NOTIFY = 3;

constexpr int IFLA_VF_INFO = 1, IFLA_VF_MAX = 9;
constexpr int IFLA_PORT_MAX = 7;

const netlink_attr_policy ifla_info_policy[IFLA_INFO_MAX + 1] = {
    [IFLA_INFO_UNSPEC] = {},
    [IFLA_INFO_KIND] = {.type = NLA_STRING, .len = 0},
    [IFLA_INFO_DATA] = {.type = NLA_NESTED, .len = 0},
    [IFLA_INFO_XSTATS] = {},
    [IFLA_INFO_SLAVE_KIND] = {.type = NLA_STRING, .len = 0},
    [IFLA_INFO_SLAVE_DATA] = {.type = NLA_NESTED, .len = 0},
};

// Each record starts with the 32-bit VF number.
const netlink_attr_policy ifla_vf_policy[IFLA_VF_MAX + 1] = {
    {},
    {.type = NLA_UNSPEC, .len = 36},  // MAC: VF and a 32-byte address
    {.type = NLA_UNSPEC, .len = 12},  // VLAN: VF, id, QoS
    {.type = NLA_UNSPEC, .len = 8},   // transmit rate
    {.type = NLA_UNSPEC, .len = 8},   // spoof check
    {.type = NLA_UNSPEC, .len = 8},   // link state
    {.type = NLA_UNSPEC, .len = 12},  // rate: VF, minimum, maximum
    {.type = NLA_UNSPEC, .len = 8},   // RSS query enable
    {.type = NLA_NESTED, .len = 0},   // statistics
    {.type = NLA_UNSPEC, .len = 8},   // trust
};

const netlink_attr_policy ifla_port_policy[IFLA_PORT_MAX + 1] = {
    {},
    {.type = NLA_U32, .len = 0},      // VF
    {.type = NLA_STRING, .len = 40},  // profile
    {.type = NLA_BINARY, .len = 8},   // VSI type
    {.type = NLA_BINARY, .len = 16},  // instance UUID
    {.type = NLA_STRING, .len = 16},  // host UUID
    {.type = NLA_U8, .len = 0},       // request
    {.type = NLA_U16, .len = 0},      // response
};

// The flags a request asks for: the header's flags where its change mask
// says so, the device's own elsewhere (promiscuous and all-multicast as the
// user asked for them, not as they are in effect).
u32 rtnl_dev_combine_flags(const net_device *dev, const ifinfomsg *ifm) {
  u32 flags = ifm->ifi_flags;
  if (ifm->ifi_change)
    flags = (flags & ifm->ifi_change) |
            (((dev->flags & ~(IFF_PROMISC | IFF_ALLMULTI)) | (dev->gflags & (IFF_PROMISC | IFF_ALLMULTI))) &
             ~ifm->ifi_change);
  return flags;
}

// A requested operational state, as RFC 2863 allows it from the current one.
void set_operstate(net_device *dev, u8 transition) {
  u8 operstate = dev->operstate;
  switch (transition) {
    case IF_OPER_UP:
      if ((operstate == IF_OPER_DORMANT || operstate == IF_OPER_UNKNOWN) && !netif_dormant(dev))
        operstate = IF_OPER_UP;
      break;
    case IF_OPER_DORMANT:
      if (operstate == IF_OPER_UP || operstate == IF_OPER_UNKNOWN) operstate = IF_OPER_DORMANT;
      break;
    default:
      break;
  }
  if (dev->operstate != operstate) {
    {
      bh_guard g;
      dev->operstate = operstate;
    }
    if (dev->flags & IFF_UP) {
      (void)call_netdevice_notifiers(NETDEV_CHANGE, dev);
      rtmsg_ifinfo(RTM_NEWLINK, dev, 0, GFP_KERNEL);
    }
  }
}

int validate_linkmsg(net_device *dev, netlink_attr *tb[]) {
  if (dev) {
    if (tb[IFLA_ADDRESS] && nla_len(tb[IFLA_ADDRESS]) < dev->addr_len) return -EINVAL;
    if (tb[IFLA_BROADCAST] && nla_len(tb[IFLA_BROADCAST]) < dev->addr_len) return -EINVAL;
  }
  if (tb[IFLA_AF_SPEC]) {
    netlink_attr *af;
    int rem;
    nla_for_each_attr(af, (netlink_attr *)nla_data(tb[IFLA_AF_SPEC]), nla_len(tb[IFLA_AF_SPEC]), rem) {
      const rtnl_af_ops *ops = rtnl_af_lookup(nla_type(af));
      if (!ops) return -EAFNOSUPPORT;
      if (!ops->set_link_af) return -EOPNOTSUPP;
      if (ops->validate_link_af) {
        int err = ops->validate_link_af(dev, af);
        if (err < 0) return err;
      }
    }
  }
  return 0;
}

// One virtual-function record: every attribute asks for a device operation,
// and this system's device operations have none for virtual functions.
int set_vf(net_device *, netlink_attr **tb) {
  static const int order[] = {1, 2, 3, 6, 4, 5, 7, 9};
  for (int type : order)
    if (tb[type]) return -EOPNOTSUPP;
  return -EINVAL;
}

void setlink_failed_warning(const net_device *dev) {
  if (net_ratelimit())
    pr_warn(
        "A link change request failed with some changes committed already. Interface %s may have been left with an "
        "inconsistent configuration, please check.\n",
        dev->name);
}

int do_set_master(net_device *dev, int ifindex) {
  net_device *upper = netdev_master_upper_dev_get(dev);
  if (upper) {
    if (upper->ifindex == ifindex) return 0;
    if (!upper->netdev_ops->ndo_del_slave) return -EOPNOTSUPP;
    int err = upper->netdev_ops->ndo_del_slave(upper, dev);
    if (err) return err;
  }
  if (ifindex) {
    upper = __dev_get_by_index(dev_net(dev), ifindex);
    if (!upper) return -EINVAL;
    if (!upper->netdev_ops->ndo_add_slave) return -EOPNOTSUPP;
    return upper->netdev_ops->ndo_add_slave(upper, dev);
  }
  return 0;
}

int rtnl_link_apply(const skbuff *skb, net_device *dev, const ifinfomsg *ifm, netlink_attr **tb, const char *ifname,
                    int status) {
  int err = 0;
  if (tb[IFLA_NET_NS_PID] || tb[IFLA_NET_NS_FD]) {
    net_namespace *net = rtnl_link_get_net(dev_net(dev), tb);
    if (IS_ERR(net)) {
      err = (int)PTR_ERR(net);
      goto errout;
    }
    if (!netlink_ns_capable(skb, net->user_ns, CAP_NET_ADMIN)) {
      put_net(net);
      err = -EPERM;
      goto errout;
    }
    err = dev_change_net_namespace(dev, net, ifname);
    put_net(net);
    if (err) goto errout;
    status |= DO_SETLINK_MODIFIED;
  }
  if (tb[IFLA_MAP]) {
    if (!dev->netdev_ops->ndo_set_config) {
      err = -EOPNOTSUPP;
      goto errout;
    }
    if (!netif_device_present(dev)) {
      err = -ENODEV;
      goto errout;
    }
    rtnl_link_ifmap u;
    memcpy(&u, nla_data(tb[IFLA_MAP]), sizeof u);
    ifmap k = {};
    k.mem_start = (u32)u.mem_start;
    k.mem_end = (u32)u.mem_end;
    k.base_addr = (u16)u.base_addr;
    k.irq = (u8)u.irq;
    k.dma = u.dma;
    k.port = u.port;
    err = dev->netdev_ops->ndo_set_config(dev, &k);
    if (err < 0) goto errout;
    status |= DO_SETLINK_NOTIFY;
  }
  if (tb[IFLA_ADDRESS]) {
    size_t len = sizeof(u16) + dev->addr_len;
    if (len < sizeof(sockaddr)) len = sizeof(sockaddr);
    auto *sa = (sockaddr *)kzalloc(len, GFP_KERNEL);
    if (!sa) {
      err = -ENOMEM;
      goto errout;
    }
    sa->sa_family = dev->type;
    memcpy(sa->sa_data, nla_data(tb[IFLA_ADDRESS]), dev->addr_len);
    err = dev_set_mac_address(dev, sa);
    kfree(sa);
    if (err) goto errout;
    status |= DO_SETLINK_MODIFIED;
  }
  if (tb[IFLA_MTU]) {
    err = dev_set_mtu(dev, (int)nla_get_u32(tb[IFLA_MTU]));
    if (err < 0) goto errout;
    status |= DO_SETLINK_MODIFIED;
  }
  if (tb[IFLA_GROUP]) {
    dev_set_group(dev, (int)nla_get_u32(tb[IFLA_GROUP]));
    status |= DO_SETLINK_NOTIFY;
  }
  // A name renames only a device chosen by its index.
  if (ifm->ifi_index > 0 && ifname[0]) {
    err = dev_rename(dev, ifname);
    if (err < 0) goto errout;
    status |= DO_SETLINK_MODIFIED;
  }
  if (tb[IFLA_IFALIAS]) {
    err = dev_alias_set(dev, (const char *)nla_data(tb[IFLA_IFALIAS]), (size_t)nla_len(tb[IFLA_IFALIAS]));
    if (err < 0) goto errout;
    status |= DO_SETLINK_NOTIFY;
  }
  if (tb[IFLA_BROADCAST]) {
    memcpy(dev->broadcast, nla_data(tb[IFLA_BROADCAST]), dev->addr_len);
    (void)call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
  }
  if (ifm->ifi_flags || ifm->ifi_change) {
    err = dev_change_flags(dev, rtnl_dev_combine_flags(dev, ifm));
    if (err < 0) goto errout;
  }
  if (tb[IFLA_MASTER]) {
    err = do_set_master(dev, (int)nla_get_u32(tb[IFLA_MASTER]));
    if (err) goto errout;
    status |= DO_SETLINK_MODIFIED;
  }
  if (tb[IFLA_CARRIER]) {
    err = dev_change_carrier(dev, nla_get_u8(tb[IFLA_CARRIER]));
    if (err) goto errout;
    status |= DO_SETLINK_MODIFIED;
  }
  if (tb[IFLA_TXQLEN]) {
    u32 value = nla_get_u32(tb[IFLA_TXQLEN]);
    if (dev->tx_queue_len != value) {
      dev->tx_queue_len = value;
      status |= DO_SETLINK_NOTIFY;
    }
  }
  if (tb[IFLA_OPERSTATE]) set_operstate(dev, nla_get_u8(tb[IFLA_OPERSTATE]));
  if (tb[IFLA_LINKMODE]) {
    u8 value = nla_get_u8(tb[IFLA_LINKMODE]);
    bh_guard g;
    if (dev->link_mode != value) {
      dev->link_mode = value;
      status |= DO_SETLINK_NOTIFY;
    }
  }
  if (tb[IFLA_VFINFO_LIST]) {
    netlink_attr *attr;
    int rem;
    nla_for_each_attr(attr, (netlink_attr *)nla_data(tb[IFLA_VFINFO_LIST]), nla_len(tb[IFLA_VFINFO_LIST]), rem) {
      if (nla_type(attr) != IFLA_VF_INFO || nla_len(attr) < NLA_HDRLEN) {
        err = -EINVAL;
        goto errout;
      }
      netlink_attr *vfinfo[IFLA_VF_MAX + 1];
      err = nla_parse(vfinfo, IFLA_VF_MAX, (netlink_attr *)nla_data(attr), nla_len(attr), ifla_vf_policy);
      if (err < 0) goto errout;
      err = set_vf(dev, vfinfo);
      if (err < 0) goto errout;
      status |= DO_SETLINK_NOTIFY;
    }
  }
  err = 0;
  if (tb[IFLA_VF_PORTS]) {
    // No device has the set-VF-port operation.
    err = -EOPNOTSUPP;
    goto errout;
  }
  if (tb[IFLA_PORT_SELF]) {
    netlink_attr *port[IFLA_PORT_MAX + 1];
    err = nla_parse(port, IFLA_PORT_MAX, (netlink_attr *)nla_data(tb[IFLA_PORT_SELF]), nla_len(tb[IFLA_PORT_SELF]),
                    ifla_port_policy);
    if (err < 0) goto errout;
    err = -EOPNOTSUPP;
    goto errout;
  }
  if (tb[IFLA_AF_SPEC]) {
    netlink_attr *af;
    int rem;
    nla_for_each_attr(af, (netlink_attr *)nla_data(tb[IFLA_AF_SPEC]), nla_len(tb[IFLA_AF_SPEC]), rem) {
      const rtnl_af_ops *ops = rtnl_af_lookup(nla_type(af));
      if (!ops) {
        err = -EAFNOSUPPORT;
        goto errout;
      }
      err = ops->set_link_af(dev, af);
      if (err < 0) goto errout;
      status |= DO_SETLINK_NOTIFY;
    }
  }
  err = 0;
  if (tb[IFLA_PROTO_DOWN]) {
    err = dev_change_proto_down(dev, nla_get_u8(tb[IFLA_PROTO_DOWN]));
    if (err) goto errout;
    status |= DO_SETLINK_NOTIFY;
  }
errout:
  if (status & DO_SETLINK_MODIFIED) {
    if (status & DO_SETLINK_NOTIFY) netdev_state_change(dev);
    if (err < 0) setlink_failed_warning(dev);
  }
  return err;
}

int rtnl_setlink(skbuff *skb, nlmsghdr *nlh) {
  net_namespace *net = &init_net;
  netlink_attr *tb[IFLA_MAX + 1];
  char ifname[IFNAMSIZ];
  int err = rtnl_link_parse(nlh, tb, ifname);
  if (err < 0) return err;
  const ifinfomsg *ifm = (const ifinfomsg *)nlmsg_data(nlh);
  if (ifm->ifi_index <= 0 && !tb[IFLA_IFNAME]) return -EINVAL;
  net_device *dev = rtnl_link_find(net, ifm, tb, ifname);
  if (!dev) return -ENODEV;
  err = validate_linkmsg(dev, tb);
  if (err < 0) return err;
  return rtnl_link_apply(skb, dev, ifm, tb, ifname, 0);
}

int rtnl_group_changelink(const skbuff *skb, net_namespace *net, int group, const ifinfomsg *ifm, netlink_attr **tb) {
  net_device *dev, *aux;
  for_each_netdev_safe(net, dev, aux) {
    if (dev->group != group) continue;
    // The request was validated without a device: each member's address
    // length and family state are checked before anything of it changes.
    int err = validate_linkmsg(dev, tb);
    if (err < 0) return err;
    err = rtnl_link_apply(skb, dev, ifm, tb, "", 0);
    if (err < 0) return err;
  }
  return 0;
}

int rtnl_newlink(skbuff *skb, nlmsghdr *nlh) {
  net_namespace *net = &init_net;
  // Too big for the kernel stack with everything else here.
  struct parsed {
    netlink_attr *tb[IFLA_MAX + 1];
    netlink_attr *linkinfo[IFLA_INFO_MAX + 1];
    // Room for the largest link type (the bridge's 39 attributes).
    netlink_attr *attr[40];
    netlink_attr *slave_attr[40];
    char kind[60];
    char ifname[IFNAMSIZ];
  };
  parsed *p = (parsed *)kmalloc(sizeof(parsed), GFP_KERNEL);
  if (!p) return -ENOBUFS;
  int err;
replay:
  memset(p, 0, sizeof *p);
  err = rtnl_link_parse(nlh, p->tb, p->ifname);
  if (err < 0) goto out;
  {
    netlink_attr **tb = p->tb;
    const ifinfomsg *ifm = (const ifinfomsg *)nlmsg_data(nlh);
    net_device *dev = rtnl_link_find(net, ifm, tb, p->ifname);
    net_device *master_dev = dev ? netdev_master_upper_dev_get(dev) : nullptr;
    const rtnl_link_ops *m_ops = master_dev ? master_dev->rtnl_link_ops : nullptr;

    err = validate_linkmsg(dev, tb);
    if (err < 0) goto out;
    if (tb[IFLA_LINKINFO]) {
      err = nla_parse(p->linkinfo, IFLA_INFO_MAX, (netlink_attr *)nla_data(tb[IFLA_LINKINFO]),
                      nla_len(tb[IFLA_LINKINFO]), ifla_info_policy);
      if (err < 0) goto out;
    }
    const rtnl_link_ops *ops = nullptr;
    if (p->linkinfo[IFLA_INFO_KIND]) {
      nla_strlcpy(p->kind, p->linkinfo[IFLA_INFO_KIND], sizeof p->kind);
      ops = rtnl_link_ops_get(p->kind);
    }
    netlink_attr **data = nullptr, **slave_data = nullptr;
    if (ops) {
      if (ops->maxtype > 39) {
        err = -EINVAL;
        goto out;
      }
      if (ops->maxtype && p->linkinfo[IFLA_INFO_DATA]) {
        err = nla_parse(p->attr, ops->maxtype, (netlink_attr *)nla_data(p->linkinfo[IFLA_INFO_DATA]),
                        nla_len(p->linkinfo[IFLA_INFO_DATA]), ops->policy);
        if (err < 0) goto out;
        data = p->attr;
      }
      if (ops->validate && (err = ops->validate(tb, data)) < 0) goto out;
    }
    if (m_ops) {
      if (m_ops->slave_maxtype > 39) {
        err = -EINVAL;
        goto out;
      }
      if (m_ops->slave_maxtype && p->linkinfo[IFLA_INFO_SLAVE_DATA]) {
        err = nla_parse(p->slave_attr, m_ops->slave_maxtype,
                        (netlink_attr *)nla_data(p->linkinfo[IFLA_INFO_SLAVE_DATA]),
                        nla_len(p->linkinfo[IFLA_INFO_SLAVE_DATA]), m_ops->slave_policy);
        if (err < 0) goto out;
        slave_data = p->slave_attr;
      }
      if (m_ops->slave_validate && (err = m_ops->slave_validate(tb, slave_data)) < 0) goto out;
    }

    if (dev) {
      int status = 0;
      if (nlh->nlmsg_flags & NLM_F_EXCL) {
        err = -EEXIST;
        goto out;
      }
      if (nlh->nlmsg_flags & NLM_F_REPLACE) {
        err = -EOPNOTSUPP;
        goto out;
      }
      if (p->linkinfo[IFLA_INFO_DATA]) {
        if (!ops || ops != dev->rtnl_link_ops || !ops->changelink) {
          err = -EOPNOTSUPP;
          goto out;
        }
        err = ops->changelink(dev, tb, data);
        if (err < 0) goto out;
        status |= DO_SETLINK_NOTIFY;
      }
      if (p->linkinfo[IFLA_INFO_SLAVE_DATA]) {
        if (!m_ops || !m_ops->slave_changelink) {
          err = -EOPNOTSUPP;
          goto out;
        }
        err = m_ops->slave_changelink(master_dev, dev, tb, slave_data);
        if (err < 0) goto out;
        status |= DO_SETLINK_NOTIFY;
      }
      err = rtnl_link_apply(skb, dev, ifm, tb, p->ifname, status);
      goto out;
    }

    if (!(nlh->nlmsg_flags & NLM_F_CREATE)) {
      if (ifm->ifi_index == 0 && tb[IFLA_GROUP])
        err = rtnl_group_changelink(skb, net, (int)nla_get_u32(tb[IFLA_GROUP]), ifm, tb);
      else
        err = -ENODEV;
      goto out;
    }
    if (tb[IFLA_MAP] || tb[IFLA_MASTER] || tb[IFLA_PROTINFO]) {
      err = -EOPNOTSUPP;
      goto out;
    }
    if (!ops) {
      if (p->kind[0]) {
        // The kind may come from a module; ask for it once.
        rtnl_mutex_release();
        (void)request_module("rtnl-link-%s", p->kind);
        rtnl_lock();
        if (rtnl_link_ops_get(p->kind)) goto replay;
      }
      err = -EOPNOTSUPP;
      goto out;
    }
    if (!ops->setup) {
      err = -EOPNOTSUPP;
      goto out;
    }
    // A device can only be named by a positive index later on.
    if (ifm->ifi_index < 0) {
      err = -EINVAL;
      goto out;
    }
    u8 name_assign_type = NET_NAME_USER;
    if (!p->ifname[0]) {
      snprintf(p->ifname, IFNAMSIZ, "%s%%d", ops->kind);
      name_assign_type = NET_NAME_ENUM;
    }
    net_namespace *dest_net = rtnl_link_get_net(net, tb);
    if (IS_ERR(dest_net)) {
      err = (int)PTR_ERR(dest_net);
      goto out;
    }
    net_namespace *link_net = nullptr;
    if (!netlink_ns_capable(skb, dest_net->user_ns, CAP_NET_ADMIN)) {
      err = -EPERM;
      goto put_dest;
    }
    if (tb[IFLA_LINK_NETNSID]) {
      link_net = get_net_ns_by_id(dest_net, nla_get_s32(tb[IFLA_LINK_NETNSID]));
      if (!link_net) {
        err = -EINVAL;
        goto put_dest;
      }
      if (!netlink_ns_capable(skb, link_net->user_ns, CAP_NET_ADMIN)) {
        err = -EPERM;
        goto put_link;
      }
    }
    dev = rtnl_create_link(link_net ? link_net : dest_net, p->ifname, name_assign_type, ops, tb);
    if (IS_ERR(dev)) {
      err = (int)PTR_ERR(dev);
      goto put_link;
    }
    dev->ifindex = ifm->ifi_index;
    if (ops->newlink) {
      err = ops->newlink(link_net ? link_net : net, dev, tb, data);
      if (err < 0) {
        if (dev->reg_state == NETREG_UNINITIALIZED) free_netdev(dev);
        goto put_link;
      }
    } else {
      err = register_netdevice(dev);
      if (err < 0) {
        free_netdev(dev);
        goto put_link;
      }
    }
    err = rtnl_configure_link(dev, ifm);
    if (err >= 0 && link_net) err = dev_change_net_namespace(dev, dest_net, p->ifname);
    if (err < 0) {
      if (ops->newlink) {
        LIST_HEAD(list_kill);
        ops->dellink(dev, &list_kill);
        unregister_netdevice_many(&list_kill);
      } else {
        unregister_netdevice_queue(dev, nullptr);
      }
    }
  put_link:
    if (link_net) put_net(link_net);
  put_dest:
    put_net(dest_net);
  }
out:
  kfree(p);
  return err;
}

int rtnl_group_dellink(net_namespace *net, int group) {
  if (!group) return -EPERM;
  bool found = false;
  net_device *dev, *aux;
  for_each_netdev(net, dev) {
    if (dev->group != group) continue;
    if (!dev->rtnl_link_ops || !dev->rtnl_link_ops->dellink) return -EOPNOTSUPP;
    found = true;
  }
  if (!found) return -ENODEV;
  LIST_HEAD(list_kill);
  for_each_netdev_safe(net, dev, aux) {
    if (dev->group == group) dev->rtnl_link_ops->dellink(dev, &list_kill);
  }
  unregister_netdevice_many(&list_kill);
  return 0;
}

int rtnl_dellink(skbuff *, nlmsghdr *nlh) {
  net_namespace *net = &init_net;
  netlink_attr *tb[IFLA_MAX + 1];
  char ifname[IFNAMSIZ];
  int err = rtnl_link_parse(nlh, tb, ifname);
  if (err < 0) return err;
  const ifinfomsg *ifm = (const ifinfomsg *)nlmsg_data(nlh);
  if (ifm->ifi_index <= 0 && !tb[IFLA_IFNAME]) {
    if (tb[IFLA_GROUP]) return rtnl_group_dellink(net, (int)nla_get_u32(tb[IFLA_GROUP]));
    return -EINVAL;
  }
  net_device *dev = rtnl_link_find(net, ifm, tb, ifname);
  if (!dev) return -ENODEV;
  return rtnl_delete_link(dev);
}

}  // namespace

int rtnl_nla_parse_ifla(netlink_attr **tb, const netlink_attr *head, int len) {
  return nla_parse(tb, IFLA_MAX, head, len, ifla_policy);
}

net_namespace *rtnl_link_get_net(net_namespace *src_net, netlink_attr *tb[]) {
  if (tb[IFLA_NET_NS_PID]) return get_net_ns_by_pid((int)nla_get_u32(tb[IFLA_NET_NS_PID]));
  if (tb[IFLA_NET_NS_FD]) return get_net_ns_by_fd((int)nla_get_u32(tb[IFLA_NET_NS_FD]));
  return get_net(src_net);
}

net_device *rtnl_create_link(net_namespace *net, const char *ifname, u8 name_assign_type, const rtnl_link_ops *ops,
                             netlink_attr *tb[]) {
  unsigned num_tx_queues = 1, num_rx_queues = 1;
  if (tb[IFLA_NUM_TX_QUEUES])
    num_tx_queues = nla_get_u32(tb[IFLA_NUM_TX_QUEUES]);
  else if (ops->get_num_tx_queues)
    num_tx_queues = ops->get_num_tx_queues();
  if (tb[IFLA_NUM_RX_QUEUES])
    num_rx_queues = nla_get_u32(tb[IFLA_NUM_RX_QUEUES]);
  else if (ops->get_num_rx_queues)
    num_rx_queues = ops->get_num_rx_queues();
  net_device *dev = alloc_netdev_mqs((int)ops->priv_size, ifname, name_assign_type, ops->setup, num_tx_queues,
                                     num_rx_queues);
  if (!dev) return (net_device *)ERR_PTR(-ENOMEM);
  (void)net;  // one namespace: every device lives in it
  dev->rtnl_link_ops = ops;
  dev->rtnl_link_state = RTNL_LINK_INITIALIZING;
  if (tb[IFLA_MTU]) dev->mtu = nla_get_u32(tb[IFLA_MTU]);
  if (tb[IFLA_ADDRESS]) {
    int len = nla_len(tb[IFLA_ADDRESS]);
    memcpy(dev->dev_addr, nla_data(tb[IFLA_ADDRESS]), (size_t)(len < (int)MAX_ADDR_LEN ? len : (int)MAX_ADDR_LEN));
    dev->addr_assign_type = NET_ADDR_SET;
  }
  if (tb[IFLA_BROADCAST]) {
    int len = nla_len(tb[IFLA_BROADCAST]);
    memcpy(dev->broadcast, nla_data(tb[IFLA_BROADCAST]), (size_t)(len < (int)MAX_ADDR_LEN ? len : (int)MAX_ADDR_LEN));
  }
  if (tb[IFLA_TXQLEN]) dev->tx_queue_len = nla_get_u32(tb[IFLA_TXQLEN]);
  if (tb[IFLA_OPERSTATE]) set_operstate(dev, nla_get_u8(tb[IFLA_OPERSTATE]));
  if (tb[IFLA_LINKMODE]) dev->link_mode = nla_get_u8(tb[IFLA_LINKMODE]);
  if (tb[IFLA_GROUP]) dev_set_group(dev, (int)nla_get_u32(tb[IFLA_GROUP]));
  return dev;
}

int rtnl_configure_link(net_device *dev, const ifinfomsg *ifm) {
  u32 old_flags = dev->flags;
  if (ifm && (ifm->ifi_flags || ifm->ifi_change)) {
    int err = dev_flags_apply(dev, rtnl_dev_combine_flags(dev, ifm));
    if (err < 0) return err;
  }
  dev->rtnl_link_state = RTNL_LINK_INITIALIZED;
  dev_notify_flag_changes(dev, old_flags, ~0u);
  return 0;
}

int rtnl_delete_link(net_device *dev) {
  const rtnl_link_ops *ops = dev->rtnl_link_ops;
  if (!ops || !ops->dellink) return -EOPNOTSUPP;
  LIST_HEAD(list_kill);
  ops->dellink(dev, &list_kill);
  unregister_netdevice_many(&list_kill);
  return 0;
}

void rtnl_link_change_register() {
  rtnl_register(0, RTM_NEWLINK, rtnl_newlink, nullptr, nullptr);
  rtnl_register(0, RTM_DELLINK, rtnl_dellink, nullptr, nullptr);
  rtnl_register(0, RTM_SETLINK, rtnl_setlink, nullptr, nullptr);
}
