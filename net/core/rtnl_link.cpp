// The link message: one routing-netlink message per network device, built
// for get requests, dumps and the notifications the device core sends, with
// the link-type and family registries that add their own attributes.
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/mutex.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/netlink.h>
#include <veska/notifier.h>
#include <veska/pci.h>
#include <veska/printk.h>
#include <veska/rtnetlink.h>
#include <veska/rtnl_link.h>
#include <veska/sch_generic.h>
#include <veska/string.h>
#include <veska/wait.h>

#include "dev_internal.h"
#include "rtnl_link_internal.h"
#include <veska/switchdev.h>

namespace {

LIST_HEAD(link_ops);
LIST_HEAD(rtnl_af_ops_list);

const rtnl_link_ops *ops_by_kind(const char *kind) {
  rtnl_link_ops *ops;
  list_for_each_entry(ops, &link_ops, list) if (!strcmp(ops->kind, kind)) return ops;
  return nullptr;
}

size_t linkinfo_size(const net_device *dev) {
  const rtnl_link_ops *ops = dev->rtnl_link_ops;
  size_t size = nla_total_size(0) + nla_total_size((int)strlen(ops->kind) + 1);
  if (ops->get_size) size += nla_total_size((int)ops->get_size(dev));
  if (ops->get_xstats_size) size += nla_total_size((int)ops->get_xstats_size(dev));
  return size;
}

size_t slave_info_size(net_device *dev) {
  net_device *master = netdev_master_upper_dev_get(dev);
  if (!master || !master->rtnl_link_ops || !master->rtnl_link_ops->get_slave_size) return 0;
  return nla_total_size(0) + nla_total_size((int)master->rtnl_link_ops->get_slave_size(master, dev));
}

size_t af_size(const net_device *dev, u32 ext_filter_mask) {
  size_t size = nla_total_size(0);
  rtnl_af_ops *af;
  list_for_each_entry(af, &rtnl_af_ops_list, list) {
    if (af->get_link_af_size) size += nla_total_size(0) + af->get_link_af_size(dev, ext_filter_mask);
  }
  return size;
}

int put_linkinfo(skbuff *skb, net_device *dev) {
  const rtnl_link_ops *ops = dev->rtnl_link_ops;
  net_device *master = netdev_master_upper_dev_get(dev);
  const rtnl_link_ops *mops = master ? master->rtnl_link_ops : nullptr;
  netlink_attr *linkinfo = nla_nest_start(skb, IFLA_LINKINFO);
  if (!linkinfo) return -EMSGSIZE;
  int err = -EMSGSIZE;
  if (ops) {
    if (nla_put_string(skb, IFLA_INFO_KIND, ops->kind) < 0) goto cancel;
    if (ops->fill_xstats && (err = ops->fill_xstats(skb, dev)) < 0) goto cancel;
    if (ops->fill_info) {
      netlink_attr *data = nla_nest_start(skb, IFLA_INFO_DATA);
      err = -EMSGSIZE;
      if (!data) goto cancel;
      if ((err = ops->fill_info(skb, dev)) < 0) goto cancel;
      nla_nest_end(skb, data);
    }
  }
  if (mops) {
    err = -EMSGSIZE;
    if (nla_put_string(skb, IFLA_INFO_SLAVE_KIND, mops->kind) < 0) goto cancel;
    if (mops->fill_slave_info) {
      netlink_attr *data = nla_nest_start(skb, IFLA_INFO_SLAVE_DATA);
      if (!data) goto cancel;
      if ((err = mops->fill_slave_info(skb, master, dev)) < 0) goto cancel;
      nla_nest_end(skb, data);
    }
  }
  nla_nest_end(skb, linkinfo);
  return 0;
cancel:
  nla_nest_cancel(skb, linkinfo);
  return err;
}

// The stats record as 23 low halves.
void stats_to_32(u32 *out, const rtnl_link_stats64 *s) {
  const u64 *in = (const u64 *)s;
  for (int i = 0; i < 23; i++) out[i] = (u32)in[i];
}

int put_ids(skbuff *skb, net_device *dev) {
  phys_item_id id = {};
  int err = dev_get_phys_port_id(dev, &id);
  if (err == 0) {
    if (nla_put(skb, IFLA_PHYS_PORT_ID, id.id_len, id.id) < 0) return -EMSGSIZE;
  } else if (err != -EOPNOTSUPP) {
    return err;
  }
  char name[IFNAMSIZ];
  err = dev_get_phys_port_name(dev, name, sizeof name);
  if (err == 0) {
    if (nla_put(skb, IFLA_PHYS_PORT_NAME, (int)strnlen(name, sizeof name), name) < 0) return -EMSGSIZE;
  } else if (err != -EOPNOTSUPP) {
    return err;
  }
  switchdev_attr attr;
  err = netdev_switch_parent_id(dev, &attr);
  if (err == 0) {
    if (nla_put(skb, IFLA_PHYS_SWITCH_ID, attr.u.ppid.id_len, attr.u.ppid.id) < 0) return -EMSGSIZE;
  } else if (err != -EOPNOTSUPP) {
    return err;
  }
  return 0;
}

int put_af_spec(skbuff *skb, net_device *dev, u32 ext_filter_mask) {
  netlink_attr *families = nla_nest_start(skb, IFLA_AF_SPEC);
  if (!families) return -EMSGSIZE;
  rtnl_af_ops *af;
  list_for_each_entry(af, &rtnl_af_ops_list, list) {
    if (!af->fill_link_af) continue;
    netlink_attr *one = nla_nest_start(skb, af->family);
    if (!one) return -EMSGSIZE;
    int err = af->fill_link_af(skb, dev, ext_filter_mask);
    // A family with nothing to say about this device leaves no nest.
    if (err == -ENODATA) {
      nla_nest_cancel(skb, one);
    } else if (err < 0) {
      return err;
    } else {
      nla_nest_end(skb, one);
    }
  }
  nla_nest_end(skb, families);
  return 0;
}

int fill_attrs(skbuff *skb, net_device *dev, u32 ext_filter_mask) {
  u8 operstate = netif_running(dev) ? dev->operstate : IF_OPER_DOWN;
  if (nla_put_string(skb, IFLA_IFNAME, dev->name) || nla_put_u32(skb, IFLA_TXQLEN, dev->tx_queue_len) ||
      nla_put_u8(skb, IFLA_OPERSTATE, operstate) || nla_put_u8(skb, IFLA_LINKMODE, dev->link_mode) ||
      nla_put_u32(skb, IFLA_MTU, dev->mtu) || nla_put_u32(skb, IFLA_GROUP, (u32)dev->group) ||
      nla_put_u32(skb, IFLA_PROMISCUITY, dev->promiscuity) ||
      nla_put_u32(skb, IFLA_NUM_TX_QUEUES, dev->num_tx_queues))
    return -EMSGSIZE;
  int iflink = dev_get_iflink(dev);
  if (dev->ifindex != iflink && nla_put_u32(skb, IFLA_LINK, (u32)iflink)) return -EMSGSIZE;
  net_device *master = netdev_master_upper_dev_get(dev);
  if (master && nla_put_u32(skb, IFLA_MASTER, (u32)master->ifindex)) return -EMSGSIZE;
  if (nla_put_u8(skb, IFLA_CARRIER, !(dev->state & (1ul << __LINK_STATE_NOCARRIER)))) return -EMSGSIZE;
  if (dev->qdisc && nla_put_string(skb, IFLA_QDISC, dev->qdisc->ops->id)) return -EMSGSIZE;
  if (dev->ifalias && nla_put_string(skb, IFLA_IFALIAS, dev->ifalias)) return -EMSGSIZE;
  if (nla_put_u32(skb, IFLA_CARRIER_CHANGES, (u32)__atomic_load_n(&dev->carrier_changes, __ATOMIC_RELAXED)) ||
      nla_put_u8(skb, IFLA_PROTO_DOWN, dev->proto_down))
    return -EMSGSIZE;

  rtnl_link_ifmap map = {};
  map.mem_start = dev->mem_start;
  map.mem_end = dev->mem_end;
  map.base_addr = dev->base_addr;
  map.irq = (u16)dev->irq;
  map.dma = dev->dma;
  map.port = dev->if_port;
  if (nla_put(skb, IFLA_MAP, sizeof map, &map)) return -EMSGSIZE;
  if (dev->addr_len &&
      (nla_put(skb, IFLA_ADDRESS, dev->addr_len, dev->dev_addr) || nla_put(skb, IFLA_BROADCAST, dev->addr_len, dev->broadcast)))
    return -EMSGSIZE;
  int err = put_ids(skb, dev);
  if (err) return err;

  netlink_attr *a32 = nla_reserve(skb, IFLA_STATS, 23 * 4);
  if (!a32) return -EMSGSIZE;
  netlink_attr *a64 = nla_reserve(skb, IFLA_STATS64, sizeof(rtnl_link_stats64));
  if (!a64) return -EMSGSIZE;
  // The 64-bit block is read in place when it is aligned for it.
  rtnl_link_stats64 stats;
  void *at = nla_data(a64);
  bool in_place = ((unsigned long)at & 7) == 0;
  const rtnl_link_stats64 *s = dev_get_stats(dev, in_place ? (rtnl_link_stats64 *)at : &stats);
  if (s != at) memcpy(at, s, sizeof *s);
  stats_to_32((u32 *)nla_data(a32), s);

  // No device of this system has virtual functions or port profiles: their
  // operations do not exist, so only the count is ever written.
  if (dev->dev.parent && (ext_filter_mask & RTEXT_FILTER_VF) && nla_put_u32(skb, IFLA_NUM_VF, 0)) return -EMSGSIZE;

  if (dev->rtnl_link_ops || (master && master->rtnl_link_ops)) {
    err = put_linkinfo(skb, dev);
    if (err) return err;
  }
  return put_af_spec(skb, dev, ext_filter_mask);
}

// Device events that say nothing user space does not hear otherwise.
bool event_is_quiet(unsigned long event) {
  switch (event) {
    case 1: case 2: case 4: case 5: case 6: case 9: case 13: case 14: case 16: case 17: case 18: case 20: case 25:
      return true;
    default:
      return false;
  }
}

int rtnl_netdev_event(notifier_block *, unsigned long event, void *ptr) {
  net_device *dev = netdev_notifier_info_to_dev(ptr);
  if (!event_is_quiet(event)) rtmsg_ifinfo(RTM_NEWLINK, dev, 0, GFP_KERNEL);
  return NOTIFY_DONE;
}

notifier_block rtnl_dev_notifier = {.notifier_call = rtnl_netdev_event, .next = nullptr, .priority = 0};

// The request's extension mask: attribute 29 of a request that parses
// with the interface header when it is long enough for one, else with
// the one-byte family header.
u32 dump_ext_mask(const nlmsghdr *nlh, bool *parsed) {
  int hdrlen = nlmsg_len(nlh) < (int)sizeof(ifinfomsg) ? 1 : (int)sizeof(ifinfomsg);
  netlink_attr *tb[IFLA_MAX + 1];
  *parsed = nlmsg_parse(nlh, hdrlen, tb, IFLA_MAX, ifla_policy) >= 0;
  return *parsed && tb[IFLA_EXT_MASK] ? nla_get_u32(tb[IFLA_EXT_MASK]) : 0;
}

int rtnl_getlink(skbuff *in, nlmsghdr *nlh) {
  net_namespace *net = &init_net;
  netlink_attr *tb[IFLA_MAX + 1];
  char ifname[IFNAMSIZ];
  int err = rtnl_link_parse(nlh, tb, ifname);
  if (err < 0) return err;
  u32 ext_filter_mask = tb[IFLA_EXT_MASK] ? nla_get_u32(tb[IFLA_EXT_MASK]) : 0;
  const ifinfomsg *ifm = (const ifinfomsg *)nlmsg_data(nlh);
  if (ifm->ifi_index <= 0 && !tb[IFLA_IFNAME]) return -EINVAL;
  net_device *dev = rtnl_link_find(net, ifm, tb, ifname);
  if (!dev) return -ENODEV;
  skbuff *skb = nlmsg_new(rtnl_link_msg_size(dev, ext_filter_mask), GFP_KERNEL);
  if (!skb) return -ENOBUFS;
  err = rtnl_link_fill(skb, dev, RTM_NEWLINK, NETLINK_CB(in).portid, nlh->nlmsg_seq, 0, 0, ext_filter_mask);
  if (err < 0) {
    // The size bound was wrong.
    WARN_ON(err == -EMSGSIZE);
    kfree_skb(skb);
    return err;
  }
  return rtnl_unicast(skb, net, NETLINK_CB(in).portid);
}

int rtnl_dump_ifinfo(skbuff *skb, netlink_dump_state *cb) {
  net_namespace *net = &init_net;
  int s_h = (int)cb->args[0], s_idx = (int)cb->args[1];
  cb->seq = net->dev_base_seq;
  bool parsed;
  u32 ext_filter_mask = dump_ext_mask(cb->nlh, &parsed);
  int h, idx = 0;
  for (h = s_h; h < (int)NETDEV_HASHENTRIES; h++, s_idx = 0) {
    idx = 0;
    net_device *dev;
    hlist_for_each_entry(dev, &net->dev_index_head[h], index_hlist) {
      if (idx < s_idx) goto cont;
      {
        unsigned at = skb->len;
        int err = rtnl_link_fill(skb, dev, RTM_NEWLINK, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, 0,
                                 NLM_F_MULTI, ext_filter_mask);
        // A device that does not fit even an empty buffer has a wrong bound.
        WARN_ON(err == -EMSGSIZE && skb->len == 0);
        if (err < 0) goto out;
        // The device list changed since the dump began: say so.
        auto *msg = (nlmsghdr *)(skb->data + at);
        if (cb->prev_seq && cb->seq != cb->prev_seq) msg->nlmsg_flags |= NLM_F_DUMP_INTR;
        cb->prev_seq = cb->seq;
      }
    cont:
      idx++;
    }
  }
out:
  cb->args[1] = idx;
  cb->args[0] = h;
  return (int)skb->len;
}

u16 rtnl_calcit(skbuff *, nlmsghdr *nlh) {
  bool parsed;
  u32 ext_filter_mask = dump_ext_mask(nlh, &parsed);
  if (!parsed || !ext_filter_mask) return NLMSG_GOODSIZE;
  size_t best = 0;
  net_device *dev;
  for_each_netdev(&init_net, dev) {
    size_t s = rtnl_link_msg_size(dev, ext_filter_mask);
    if (s > best) best = s;
  }
  return (u16)best;
}

}  // namespace

const netlink_attr_policy ifla_policy[IFLA_MAX + 1] = {
    [IFLA_UNSPEC] = {},
    [IFLA_ADDRESS] = {.type = NLA_BINARY, .len = MAX_ADDR_LEN},
    [IFLA_BROADCAST] = {.type = NLA_BINARY, .len = MAX_ADDR_LEN},
    [IFLA_IFNAME] = {.type = NLA_STRING, .len = IFNAMSIZ - 1},
    [IFLA_MTU] = {.type = NLA_U32, .len = 0},
    [IFLA_LINK] = {.type = NLA_U32, .len = 0},
    [IFLA_QDISC] = {},
    [IFLA_STATS] = {},
    [IFLA_COST] = {},
    [IFLA_PRIORITY] = {},
    [IFLA_MASTER] = {.type = NLA_U32, .len = 0},
    [IFLA_WIRELESS] = {},
    [IFLA_PROTINFO] = {},
    [IFLA_TXQLEN] = {.type = NLA_U32, .len = 0},
    [IFLA_MAP] = {.type = NLA_UNSPEC, .len = sizeof(rtnl_link_ifmap)},
    [IFLA_WEIGHT] = {.type = NLA_U32, .len = 0},
    [IFLA_OPERSTATE] = {.type = NLA_U8, .len = 0},
    [IFLA_LINKMODE] = {.type = NLA_U8, .len = 0},
    [IFLA_LINKINFO] = {.type = NLA_NESTED, .len = 0},
    [IFLA_NET_NS_PID] = {.type = NLA_U32, .len = 0},
    [IFLA_IFALIAS] = {.type = NLA_STRING, .len = 255},
    [IFLA_NUM_VF] = {},
    [IFLA_VFINFO_LIST] = {.type = NLA_NESTED, .len = 0},
    [IFLA_STATS64] = {},
    [IFLA_VF_PORTS] = {.type = NLA_NESTED, .len = 0},
    [IFLA_PORT_SELF] = {.type = NLA_NESTED, .len = 0},
    [IFLA_AF_SPEC] = {.type = NLA_NESTED, .len = 0},
    [IFLA_GROUP] = {},
    [IFLA_NET_NS_FD] = {.type = NLA_U32, .len = 0},
    [IFLA_EXT_MASK] = {.type = NLA_U32, .len = 0},
    [IFLA_PROMISCUITY] = {.type = NLA_U32, .len = 0},
    [IFLA_NUM_TX_QUEUES] = {.type = NLA_U32, .len = 0},
    [IFLA_NUM_RX_QUEUES] = {.type = NLA_U32, .len = 0},
    [IFLA_CARRIER] = {.type = NLA_U8, .len = 0},
    [IFLA_PHYS_PORT_ID] = {.type = NLA_BINARY, .len = MAX_PHYS_ITEM_ID_LEN},
    [IFLA_CARRIER_CHANGES] = {.type = NLA_U32, .len = 0},
    [IFLA_PHYS_SWITCH_ID] = {.type = NLA_BINARY, .len = MAX_PHYS_ITEM_ID_LEN},
    [IFLA_LINK_NETNSID] = {.type = NLA_S32, .len = 0},
    [IFLA_PHYS_PORT_NAME] = {},
    [IFLA_PROTO_DOWN] = {.type = NLA_U8, .len = 0},
};

int __rtnl_link_register(rtnl_link_ops *ops) {
  if (ops_by_kind(ops->kind)) return -EEXIST;
  // A type that can make devices can always remove them.
  if (ops->setup && !ops->dellink) ops->dellink = unregister_netdevice_queue;
  list_add_tail(&ops->list, &link_ops);
  return 0;
}

int rtnl_link_register(rtnl_link_ops *ops) {
  rtnl_guard g;
  return __rtnl_link_register(ops);
}

void __rtnl_link_unregister(rtnl_link_ops *ops) {
  LIST_HEAD(list_kill);
  net_device *dev, *n;
  for_each_netdev_safe(&init_net, dev, n) {
    if (dev->rtnl_link_ops == ops) ops->dellink(dev, &list_kill);
  }
  unregister_netdevice_many(&list_kill);
  list_del(&ops->list);
}

void rtnl_link_unregister(rtnl_link_ops *ops) {
  mutex_lock(&net_mutex);
  // Devices still on their way out must be gone before their type is.
  for (;;) {
    rtnl_lock();
    bool unregistering = false;
    net_namespace *net;
    list_for_each_entry (net, &net_namespace_list, list)
      if (net->dev_unreg_count > 0) unregistering = true;
    if (!unregistering) break;
    rtnl_mutex_release();
    wait_event(netdev_unregistering_wq, init_net.dev_unreg_count == 0);
  }
  __rtnl_link_unregister(ops);
  rtnl_unlock();
  mutex_unlock(&net_mutex);
}

const rtnl_link_ops *rtnl_link_ops_get(const char *kind) { return ops_by_kind(kind); }

int rtnl_af_register(rtnl_af_ops *ops) {
  rtnl_guard g;
  list_add_tail(&ops->list, &rtnl_af_ops_list);
  return 0;
}

void __rtnl_af_unregister(rtnl_af_ops *ops) { list_del(&ops->list); }

void rtnl_af_unregister(rtnl_af_ops *ops) {
  rtnl_guard g;
  __rtnl_af_unregister(ops);
}

int rtnl_link_parse(const nlmsghdr *nlh, netlink_attr **tb, char *ifname) {
  ifname[0] = 0;
  int err = nlmsg_parse(nlh, sizeof(ifinfomsg), tb, IFLA_MAX, ifla_policy);
  if (err < 0) return err;
  if (tb[IFLA_IFNAME]) nla_strlcpy(ifname, tb[IFLA_IFNAME], IFNAMSIZ);
  return 0;
}

net_device *rtnl_link_find(net_namespace *net, const ifinfomsg *ifm, netlink_attr **tb, const char *ifname) {
  if (ifm->ifi_index > 0) return __dev_get_by_index(net, ifm->ifi_index);
  if (tb[IFLA_IFNAME]) return __dev_get_by_name(net, ifname);
  return nullptr;
}

const rtnl_af_ops *rtnl_af_lookup(int family) {
  rtnl_af_ops *af;
  list_for_each_entry(af, &rtnl_af_ops_list, list) if (af->family == family) return af;
  return nullptr;
}

namespace {
constexpr int attr_room(int payload) { return NLA_ALIGN(NLA_HDRLEN + payload); }
// The interface header and every fixed attribute at its largest: three
// names, the alias, the map, both statistics blocks, two addresses, two
// ids, ten 32-bit and four 8-bit attributes and an empty VF count.
constexpr int LINK_MSG_FIXED = NLMSG_ALIGN(sizeof(ifinfomsg)) + 3 * attr_room(IFNAMSIZ) + attr_room(256) +
                               attr_room(sizeof(rtnl_link_ifmap)) + attr_room(23 * 4) +
                               attr_room(sizeof(rtnl_link_stats64)) + 2 * attr_room(MAX_ADDR_LEN) +
                               2 * attr_room(MAX_PHYS_ITEM_ID_LEN) + 10 * attr_room(4) + 4 * attr_room(1) +
                               attr_room(0);
static_assert(LINK_MSG_FIXED == 916);
}  // namespace

size_t rtnl_link_msg_size(const net_device *dev, u32 ext_filter_mask) {
  size_t size = LINK_MSG_FIXED;
  bool vf = ext_filter_mask & RTEXT_FILTER_VF;
  if (vf) size += nla_total_size(4);
  if (vf && dev->dev.parent && dev->dev.parent->bus == &pci_bus_type) size += nla_total_size(0) + nla_total_size(0);
  if (dev->rtnl_link_ops) size += linkinfo_size(dev);
  size += slave_info_size(const_cast<net_device *>(dev));
  size += af_size(dev, ext_filter_mask);
  return size;
}

int rtnl_link_fill(skbuff *skb, net_device *dev, int type, u32 pid, u32 seq, u32 change, unsigned flags,
                   u32 ext_filter_mask) {
  ASSERT_RTNL();
  nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(ifinfomsg), (int)flags);
  if (!nlh) return -EMSGSIZE;
  auto *ifm = (ifinfomsg *)nlmsg_data(nlh);
  ifm->ifi_family = 0;
  ifm->__ifi_pad = 0;
  ifm->ifi_type = dev->type;
  ifm->ifi_index = dev->ifindex;
  ifm->ifi_flags = dev_get_flags(dev);
  ifm->ifi_change = change;
  int err = fill_attrs(skb, dev, ext_filter_mask);
  if (err) {
    nlmsg_cancel(skb, nlh);
    return err == -ENOBUFS ? -EMSGSIZE : err;
  }
  nlmsg_end(skb, nlh);
  return 0;
}

skbuff *rtnl_link_msg_build(int type, net_device *dev, unsigned change, gfp_t flags) {
  net_namespace *net = &init_net;
  int err = -ENOBUFS;
  skbuff *skb = nlmsg_new(rtnl_link_msg_size(dev, 0), flags);
  if (skb) {
    err = rtnl_link_fill(skb, dev, type, 0, 0, change, 0, 0);
    if (err >= 0) return skb;
    WARN_ON(err == -EMSGSIZE);
    kfree_skb(skb);
  }
  rtnl_set_sk_err(net, RTNLGRP_LINK, err);
  return nullptr;
}

void rtnl_link_msg_send(skbuff *skb, net_device *dev, gfp_t flags) {
  rtnl_notify(skb, &init_net, 0, RTNLGRP_LINK, nullptr, flags);
}

void rtmsg_ifinfo(int type, net_device *dev, unsigned change, gfp_t flags) {
  if (dev->reg_state != NETREG_REGISTERED) return;
  skbuff *skb = rtnl_link_msg_build(type, dev, change, flags);
  if (skb) rtnl_link_msg_send(skb, dev, flags);
}

void rtnl_link_init() {
  rtnl_register(0, RTM_GETLINK, rtnl_getlink, rtnl_dump_ifinfo, rtnl_calcit);
  rtnl_link_change_register();
  if (register_netdevice_notifier(&rtnl_dev_notifier)) panic("rtnl_link_init: cannot register the device notifier\n");
}

int netdev_switch_parent_id(net_device *dev, switchdev_attr *attr) {
  *attr = {};
  attr->id = SWITCHDEV_ATTR_ID_PORT_PARENT_ID;
  attr->flags = SWITCHDEV_F_NO_RECURSE;
  return switchdev_port_attr_get(dev, attr);
}
