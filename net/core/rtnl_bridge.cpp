// Routing-netlink family 7: forwarding-table entries (28 add, 29 delete,
// 30 dump) and bridge-port link settings (18 dump, 19 set, 17 delete),
// routed to the device's bridge master, the device itself, or both, with
// defaults for devices that keep static addresses on their own unicast
// and multicast lists.
#include <veska/bottom_half.h>
#include <veska/bug.h>
#include <veska/capability.h>
#include <veska/errno.h>
#include <veska/etherdevice.h>
#include <veska/net_namespace.h>
#include <veska/neighbour.h>
#include <veska/netdevice.h>
#include <veska/netlink.h>
#include <veska/netlink_attr.h>
#include <veska/printk.h>
#include <veska/rtnetlink.h>
#include <veska/rtnl_bridge.h>
#include <veska/rtnl_link.h>
#include <veska/string.h>

#include "rtnl_link_internal.h"

namespace {

// 01:80:C2:00:00:00 to 01:80:C2:00:00:0F: never forwarded by a bridge, so
// a device filters them with its unicast addresses.
bool is_link_local_ether_addr(const u8 *a) {
  return a[0] == 0x01 && a[1] == 0x80 && a[2] == 0xC2 && a[3] == 0 && a[4] == 0 && (a[5] & 0xF0) == 0;
}
bool goes_on_uc_list(const u8 *a) { return !is_multicast_ether_addr(a) || is_link_local_ether_addr(a); }

// The VLAN of a request: absent means 0; otherwise two bytes, 1..4094.
int fdb_vid_parse(const netlink_attr *vlan_attr, u16 *p_vid, const char *op) {
  u16 vid = 0;
  if (vlan_attr) {
    if (nla_len(vlan_attr) != 2) {
      pr_info("PF_BRIDGE: %s with invalid vlan\n", op);
      return -EINVAL;
    }
    vid = nla_get_u16(vlan_attr);
    if (!vid || vid >= VLAN_N_VID - 1) {
      pr_info("PF_BRIDGE: %s with invalid vlan id %d\n", op, vid);
      return -EINVAL;
    }
  }
  *p_vid = vid;
  return 0;
}

int nlmsg_populate_fdb_fill(skbuff *skb, net_device *dev, const u8 *addr, u16 vid, u32 portid, u32 seq,
                            int type, unsigned flags, int nlflags, u16 ndm_state) {
  nlmsghdr *nlh = nlmsg_put(skb, portid, seq, type, sizeof(ndmsg), nlflags);
  if (!nlh) return -EMSGSIZE;
  auto *ndm = (ndmsg *)nlmsg_data(nlh);
  ndm->ndm_family = PF_BRIDGE;
  ndm->ndm_pad1 = 0;
  ndm->ndm_pad2 = 0;
  ndm->ndm_flags = (u8)flags;
  ndm->ndm_type = 0;
  ndm->ndm_ifindex = dev->ifindex;
  ndm->ndm_state = ndm_state;
  if (nla_put(skb, NDA_LLADDR, ETH_ALEN, addr) || (vid && nla_put(skb, NDA_VLAN, sizeof(u16), &vid))) {
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
  }
  nlmsg_end(skb, nlh);
  return 0;
}

// Header, address and VLAN: 48 bytes.
constexpr size_t FDB_NLMSG_PAYLOAD = NLMSG_ALIGN(sizeof(ndmsg)) + 12 + 8;

void rtnl_fdb_notify(net_device *dev, const u8 *addr, u16 vid, int type, u16 ndm_state) {
  net_namespace *net = &init_net;
  int err = -ENOBUFS;
  skbuff *skb = nlmsg_new(FDB_NLMSG_PAYLOAD, GFP_ATOMIC);
  if (skb) {
    err = nlmsg_populate_fdb_fill(skb, dev, addr, vid, 0, 0, type, NTF_SELF, 0, ndm_state);
    if (err >= 0) {
      rtnl_notify(skb, net, 0, RTNLGRP_NEIGH, nullptr, GFP_ATOMIC);
      return;
    }
    kfree_skb(skb);
  }
  rtnl_set_sk_err(net, RTNLGRP_NEIGH, err);
}

// What add and delete share: the device and the address of a request.
int fdb_request(nlmsghdr *nlh, netlink_attr **tb, net_device **devp, const u8 **addrp, u16 *vidp,
                const char *op) {
  int err = nlmsg_parse(nlh, sizeof(ndmsg), tb, NDA_MAX, nullptr);
  if (err < 0) return err;
  auto *ndm = (ndmsg *)nlmsg_data(nlh);
  if (ndm->ndm_ifindex == 0) {
    pr_info("PF_BRIDGE: %s with invalid ifindex\n", op);
    return -EINVAL;
  }
  net_device *dev = __dev_get_by_index(&init_net, ndm->ndm_ifindex);
  if (!dev) {
    pr_info("PF_BRIDGE: %s with unknown ifindex\n", op);
    return -ENODEV;
  }
  if (!tb[NDA_LLADDR] || nla_len(tb[NDA_LLADDR]) != ETH_ALEN) {
    pr_info("PF_BRIDGE: %s with invalid address\n", op);
    return -EINVAL;
  }
  err = fdb_vid_parse(tb[NDA_VLAN], vidp, op);
  if (err) return err;
  *devp = dev;
  *addrp = (const u8 *)nla_data(tb[NDA_LLADDR]);
  return 0;
}

bool to_master(const ndmsg *ndm, const net_device *dev) {
  return (!ndm->ndm_flags || (ndm->ndm_flags & NTF_MASTER)) && (dev->priv_flags & IFF_BRIDGE_PORT);
}

}  // namespace

int ndo_dflt_fdb_add(ndmsg *ndm, netlink_attr **, net_device *dev, const u8 *addr, u16 vid, u16 flags) {
  if (ndm->ndm_state && !(ndm->ndm_state & NUD_PERMANENT)) {
    pr_info("%s: FDB only supports static addresses\n", dev->name);
    return -EINVAL;
  }
  if (vid) {
    pr_info("%s: vlans aren't supported yet for dev_uc|mc_add()\n", dev->name);
    return -EINVAL;
  }
  int err = goes_on_uc_list(addr) ? dev_uc_add_excl(dev, addr) : dev_mc_add_excl(dev, addr);
  // Only an exclusive request hears that the address was there already.
  if (err == -EEXIST && !(flags & NLM_F_EXCL)) err = 0;
  return err;
}

int ndo_dflt_fdb_del(ndmsg *ndm, netlink_attr **, net_device *dev, const u8 *addr, u16) {
  if (!(ndm->ndm_state & NUD_PERMANENT)) {
    pr_info("%s: FDB only supports static addresses\n", dev->name);
    return -EINVAL;
  }
  return goes_on_uc_list(addr) ? dev_uc_del(dev, addr) : dev_mc_del(dev, addr);
}

int rtnl_fdb_add(skbuff *skb, nlmsghdr *nlh) {
  ASSERT_RTNL();
  netlink_attr *tb[NDA_MAX + 1];
  net_device *dev;
  const u8 *addr;
  u16 vid;
  int err = fdb_request(nlh, tb, &dev, &addr, &vid, "RTM_NEWNEIGH");
  if (err) return err;
  auto *ndm = (ndmsg *)nlmsg_data(nlh);
  err = -EOPNOTSUPP;
  if (to_master(ndm, dev)) {
    net_device *br_dev = netdev_master_upper_dev_get(dev);
    if (br_dev && br_dev->netdev_ops->ndo_fdb_add)
      err = br_dev->netdev_ops->ndo_fdb_add(ndm, tb, dev, addr, vid, nlh->nlmsg_flags);
    if (err) return err;
    ndm->ndm_flags &= (u8)~NTF_MASTER;
  }
  if (ndm->ndm_flags & NTF_SELF) {
    if (dev->netdev_ops->ndo_fdb_add) err = dev->netdev_ops->ndo_fdb_add(ndm, tb, dev, addr, vid, nlh->nlmsg_flags);
    else err = ndo_dflt_fdb_add(ndm, tb, dev, addr, vid, nlh->nlmsg_flags);
    if (!err) {
      rtnl_fdb_notify(dev, addr, vid, RTM_NEWNEIGH, ndm->ndm_state);
      ndm->ndm_flags &= (u8)~NTF_SELF;
    }
  }
  return err;
}

int rtnl_fdb_del(skbuff *skb, nlmsghdr *nlh) {
  ASSERT_RTNL();
  if (!netlink_capable(skb, CAP_NET_ADMIN)) return -EPERM;
  netlink_attr *tb[NDA_MAX + 1];
  net_device *dev;
  const u8 *addr;
  u16 vid;
  int err = fdb_request(nlh, tb, &dev, &addr, &vid, "RTM_DELNEIGH");
  if (err) return err;
  auto *ndm = (ndmsg *)nlmsg_data(nlh);
  err = -EOPNOTSUPP;
  if (to_master(ndm, dev)) {
    net_device *br_dev = netdev_master_upper_dev_get(dev);
    if (br_dev && br_dev->netdev_ops->ndo_fdb_del) err = br_dev->netdev_ops->ndo_fdb_del(ndm, tb, dev, addr, vid);
    if (err) return err;
    ndm->ndm_flags &= (u8)~NTF_MASTER;
  }
  if (ndm->ndm_flags & NTF_SELF) {
    if (dev->netdev_ops->ndo_fdb_del) err = dev->netdev_ops->ndo_fdb_del(ndm, tb, dev, addr, vid);
    else err = ndo_dflt_fdb_del(ndm, tb, dev, addr, vid);
    if (!err) {
      rtnl_fdb_notify(dev, addr, vid, RTM_DELNEIGH, ndm->ndm_state);
      ndm->ndm_flags &= (u8)~NTF_SELF;
    }
  }
  return err;
}

namespace {

int nlmsg_populate_fdb(skbuff *skb, netlink_dump_state *cb, net_device *dev, int *idx, hw_addr_list *list) {
  u32 portid = NETLINK_CB(cb->skb).portid, seq = cb->nlh->nlmsg_seq;
  hw_addr_entry *ha;
  list_for_each_entry (ha, &list->list, list) {
    if (*idx >= cb->args[0]) {
      int err = nlmsg_populate_fdb_fill(skb, dev, ha->addr, 0, portid, seq, RTM_NEWNEIGH, NTF_SELF, NLM_F_MULTI,
                                        NUD_PERMANENT);
      if (err < 0) {
        fdb_dump_mark_full(cb);
        return err;
      }
    }
    *idx += 1;
  }
  return 0;
}

// The dump state's second word: set while the part being filled is full.
constexpr int FDB_DUMP_FULL_ARG = 1;

}  // namespace

void fdb_dump_mark_full(netlink_dump_state *cb) { cb->args[FDB_DUMP_FULL_ARG] = 1; }
bool fdb_dump_full(const netlink_dump_state *cb) { return cb->args[FDB_DUMP_FULL_ARG] != 0; }

int ndo_dflt_fdb_dump(skbuff *skb, netlink_dump_state *cb, net_device *dev, net_device *, int idx) {
  bh_guard g;  // the address lists change with bottom halves off
  if (nlmsg_populate_fdb(skb, cb, dev, &idx, &dev->uc) == 0) (void)nlmsg_populate_fdb(skb, cb, dev, &idx, &dev->mc);
  return idx;
}

int rtnl_fdb_dump(skbuff *skb, netlink_dump_state *cb) {
  net_namespace *net = &init_net;
  int brport_idx = 0, br_idx = 0, idx = 0;
  if (cb->nlh->nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg))) {
    brport_idx = ((const ifinfomsg *)nlmsg_data(cb->nlh))->ifi_index;
    netlink_attr *tb[IFLA_MAX + 1];
    if (nlmsg_parse(cb->nlh, sizeof(ifinfomsg), tb, IFLA_MAX, ifla_policy) == 0 && tb[IFLA_MASTER])
      br_idx = (int)nla_get_u32(tb[IFLA_MASTER]);
  }
  net_device *br_dev = nullptr;
  const net_device_ops *ops = nullptr;
  if (br_idx) {
    br_dev = __dev_get_by_index(net, br_idx);
    if (!br_dev) return -ENODEV;
    ops = br_dev->netdev_ops;
  }
  cb->args[FDB_DUMP_FULL_ARG] = 0;
  net_device *dev;
  for_each_netdev (net, dev) {
    if (brport_idx && dev->ifindex != brport_idx) continue;
    const net_device_ops *cops = nullptr;
    net_device *master = br_dev;
    if (!br_idx) {
      if (dev->priv_flags & IFF_BRIDGE_PORT) {
        master = netdev_master_upper_dev_get(dev);
        cops = master ? master->netdev_ops : nullptr;
      }
    } else {
      if (dev != br_dev && !(dev->priv_flags & IFF_BRIDGE_PORT)) continue;
      if (br_dev != netdev_master_upper_dev_get(dev) && !(dev->priv_flags & IFF_EBRIDGE)) continue;
      cops = ops;
    }
    if ((dev->priv_flags & IFF_BRIDGE_PORT) && cops && cops->ndo_fdb_dump) {
      idx = cops->ndo_fdb_dump(skb, cb, master, dev, idx);
      if (fdb_dump_full(cb)) break;
    }
    if (dev->netdev_ops->ndo_fdb_dump) idx = dev->netdev_ops->ndo_fdb_dump(skb, cb, dev, nullptr, idx);
    else idx = ndo_dflt_fdb_dump(skb, cb, dev, nullptr, idx);
    if (fdb_dump_full(cb)) break;
  }
  cb->args[0] = idx;
  return (int)skb->len;
}

int ndo_dflt_bridge_getlink(skbuff *skb, u32 pid, u32 seq, net_device *dev, u16 mode, u32 flags, u32 mask,
                            int nlflags, u32 filter_mask, bridge_vlan_fill_fn vlan_fill) {
  struct port_flag {
    int attr;
    u32 bit;
  };
  static constexpr port_flag port_flags[] = {
      {IFLA_BRPORT_MODE, BR_HAIRPIN_MODE},      {IFLA_BRPORT_GUARD, BR_BPDU_GUARD},
      {IFLA_BRPORT_FAST_LEAVE, BR_MULTICAST_FAST_LEAVE}, {IFLA_BRPORT_PROTECT, BR_ROOT_BLOCK},
      {IFLA_BRPORT_LEARNING, BR_LEARNING},      {IFLA_BRPORT_LEARNING_SYNC, BR_LEARNING_SYNC},
      {IFLA_BRPORT_UNICAST_FLOOD, BR_FLOOD},    {IFLA_BRPORT_PROXYARP, BR_PROXYARP},
  };
  u8 operstate = netif_running(dev) ? dev->operstate : IF_OPER_DOWN;
  net_device *br_dev = netdev_master_upper_dev_get(dev);
  int err = 0;
  nlmsghdr *nlh = nlmsg_put(skb, pid, seq, RTM_NEWLINK, sizeof(ifinfomsg), nlflags);
  if (!nlh) return -EMSGSIZE;
  auto *ifm = (ifinfomsg *)nlmsg_data(nlh);
  ifm->ifi_family = PF_BRIDGE;
  ifm->__ifi_pad = 0;
  ifm->ifi_type = dev->type;
  ifm->ifi_index = dev->ifindex;
  ifm->ifi_flags = dev_get_flags(dev);
  ifm->ifi_change = 0;
  int iflink = dev_get_iflink(dev);
  netlink_attr *nest;
  if (nla_put_string(skb, IFLA_IFNAME, dev->name) || nla_put_u32(skb, IFLA_MTU, dev->mtu) ||
      nla_put_u8(skb, IFLA_OPERSTATE, operstate) || (br_dev && nla_put_u32(skb, IFLA_MASTER, (u32)br_dev->ifindex)) ||
      (dev->addr_len && nla_put(skb, IFLA_ADDRESS, dev->addr_len, dev->dev_addr)) ||
      (dev->ifindex != iflink && nla_put_u32(skb, IFLA_LINK, (u32)iflink)))
    goto fail;
  nest = nla_nest_start(skb, IFLA_AF_SPEC);
  if (!nest) goto fail;
  if (nla_put_u16(skb, IFLA_BRIDGE_FLAGS, BRIDGE_FLAGS_SELF) ||
      (mode != BRIDGE_MODE_UNDEF && nla_put_u16(skb, IFLA_BRIDGE_MODE, mode))) {
    nla_nest_cancel(skb, nest);
    goto fail;
  }
  if (vlan_fill && (err = vlan_fill(skb, dev, filter_mask)) != 0) {
    nla_nest_cancel(skb, nest);
    goto fail;
  }
  nla_nest_end(skb, nest);
  nest = nla_nest_start(skb, IFLA_PROTINFO | NLA_F_NESTED);
  if (!nest) goto fail;
  for (const port_flag &pf : port_flags) {
    if (!(mask & pf.bit)) continue;
    if (nla_put_u8(skb, pf.attr, (flags & pf.bit) ? 1 : 0)) {
      nla_nest_cancel(skb, nest);
      goto fail;
    }
  }
  nla_nest_end(skb, nest);
  nlmsg_end(skb, nlh);
  return 0;
fail:
  nlmsg_cancel(skb, nlh);
  return err ? err : -EMSGSIZE;
}

int rtnl_bridge_getlink(skbuff *skb, netlink_dump_state *cb) {
  net_namespace *net = &init_net;
  u32 portid = NETLINK_CB(cb->skb).portid, seq = cb->nlh->nlmsg_seq, filter_mask = 0;
  if (nlmsg_len(cb->nlh) > (int)sizeof(ifinfomsg)) {
    netlink_attr *ext = nla_find(nlmsg_attrdata(cb->nlh, sizeof(ifinfomsg)),
                                 nlmsg_attrlen(cb->nlh, sizeof(ifinfomsg)), IFLA_EXT_MASK);
    if (ext) {
      if (nla_len(ext) < (int)sizeof(filter_mask)) return -EINVAL;
      filter_mask = nla_get_u32(ext);
    }
  }
  int idx = 0;
  net_device *dev;
  for_each_netdev (net, dev) {
    net_device *br_dev = netdev_master_upper_dev_get(dev);
    const net_device_ops *order[2] = {br_dev ? br_dev->netdev_ops : nullptr, dev->netdev_ops};
    bool stop = false;
    for (const net_device_ops *ops : order) {
      if (!ops || !ops->ndo_bridge_getlink) continue;
      if (idx >= cb->args[0]) {
        int err = ops->ndo_bridge_getlink(skb, portid, seq, dev, filter_mask, NLM_F_MULTI);
        if (err < 0 && err != -EOPNOTSUPP) {
          stop = true;
          break;
        }
      }
      idx++;
    }
    if (stop) break;
  }
  cb->args[0] = idx;
  return (int)skb->len;
}

namespace {

// Header, name, address, master, MTU, link, operational state and the
// bridge nest with flags and mode: 152 bytes.
constexpr size_t BRIDGE_NLMSG_PAYLOAD = 136;

int rtnl_bridge_notify(net_device *dev) {
  net_namespace *net = &init_net;
  if (!dev->netdev_ops->ndo_bridge_getlink) return 0;
  int err = -ENOMEM;
  skbuff *skb = nlmsg_new(BRIDGE_NLMSG_PAYLOAD, GFP_ATOMIC);
  if (skb) {
    err = dev->netdev_ops->ndo_bridge_getlink(skb, 0, 0, dev, 0, 0);
    if (err >= 0) {
      // Devices that describe only their ports write nothing of themselves.
      if (!skb->len) kfree_skb(skb);
      else rtnl_notify(skb, net, 0, RTNLGRP_LINK, nullptr, GFP_ATOMIC);
      return 0;
    }
    WARN_ON(err == -EMSGSIZE);
    kfree_skb(skb);
  }
  rtnl_set_sk_err(net, RTNLGRP_LINK, err);
  return err;
}

using bridge_link_op = int (*)(net_device *dev, nlmsghdr *nlh, u16 flags);

// Set and delete differ only in the operation they call.
int rtnl_bridge_change(skbuff *, nlmsghdr *nlh, bool del) {
  if (nlmsg_len(nlh) < (int)sizeof(ifinfomsg)) return -EINVAL;
  auto *ifm = (ifinfomsg *)nlmsg_data(nlh);
  if (ifm->ifi_family != PF_BRIDGE) return -EPFNOSUPPORT;
  net_device *dev = __dev_get_by_index(&init_net, ifm->ifi_index);
  if (!dev) {
    pr_info("PF_BRIDGE: %s with unknown ifindex\n", del ? "RTM_DELLINK" : "RTM_SETLINK");
    return -ENODEV;
  }
  netlink_attr *br_spec =
      nla_find(nlmsg_attrdata(nlh, sizeof(ifinfomsg)), nlmsg_attrlen(nlh, sizeof(ifinfomsg)), IFLA_AF_SPEC);
  netlink_attr *flags_attr = nullptr;
  u16 flags = 0;
  if (br_spec) {
    flags_attr = nla_find((const netlink_attr *)nla_data(br_spec), nla_len(br_spec), IFLA_BRIDGE_FLAGS);
    if (flags_attr) {
      if (nla_len(flags_attr) < (int)sizeof(flags)) return -EINVAL;
      flags = nla_get_u16(flags_attr);
    }
  }
  auto op_of = [del](const net_device *d) -> bridge_link_op {
    return del ? d->netdev_ops->ndo_bridge_dellink : d->netdev_ops->ndo_bridge_setlink;
  };
  int err = 0;
  if (!flags || (flags & BRIDGE_FLAGS_MASTER)) {
    net_device *br_dev = netdev_master_upper_dev_get(dev);
    if (!br_dev || !op_of(br_dev)) return -EOPNOTSUPP;
    err = op_of(br_dev)(dev, nlh, flags);
    if (err) return err;
    flags &= (u16)~BRIDGE_FLAGS_MASTER;
  }
  if (flags & BRIDGE_FLAGS_SELF) {
    bridge_link_op op = op_of(dev);
    if (!op) {
      err = -EOPNOTSUPP;
    } else {
      err = op(dev, nlh, flags);
      if (!err) {
        flags &= (u16)~BRIDGE_FLAGS_SELF;
        err = rtnl_bridge_notify(dev);
      }
    }
  }
  // The requester learns which targets are still to do.
  if (flags_attr) memcpy(nla_data(flags_attr), &flags, sizeof(flags));
  return err;
}

}  // namespace

int rtnl_bridge_setlink(skbuff *skb, nlmsghdr *nlh) { return rtnl_bridge_change(skb, nlh, false); }
int rtnl_bridge_dellink(skbuff *skb, nlmsghdr *nlh) { return rtnl_bridge_change(skb, nlh, true); }

void rtnl_bridge_register() {
  rtnl_register(PF_BRIDGE, RTM_NEWNEIGH, rtnl_fdb_add, nullptr, nullptr);
  rtnl_register(PF_BRIDGE, RTM_DELNEIGH, rtnl_fdb_del, nullptr, nullptr);
  rtnl_register(PF_BRIDGE, RTM_GETNEIGH, nullptr, rtnl_fdb_dump, nullptr);
  rtnl_register(PF_BRIDGE, RTM_GETLINK, nullptr, rtnl_bridge_getlink, nullptr);
  rtnl_register(PF_BRIDGE, RTM_DELLINK, rtnl_bridge_dellink, nullptr, nullptr);
  rtnl_register(PF_BRIDGE, RTM_SETLINK, rtnl_bridge_setlink, nullptr, nullptr);
}
