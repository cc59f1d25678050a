// The multicast database over routing netlink (family 7): a dump of every
// bridge's groups and router ports, adding and deleting a port's
// membership, and the notifications of group 26 that snooping and these
// requests send.
#include <veska/errno.h>
#include <veska/ipv6.h>
#include <veska/netlink.h>
#include <veska/printk.h>
#include <veska/route.h>
#include <veska/rtnetlink.h>
#include <veska/string.h>
#include "br_private.h"

namespace {

// Exposes the multicast group table to user space over netlink, for reading, changing and
// watching. br_mdb_dump walks the bridges under RCU and resumes from two positions kept in
// cb->args, the bridge and the entry within it. br_mdb_add and br_mdb_del share br_mdb_parse and
// request_port for their checks, change port groups under the multicast lock and notify after
// releasing it. Snooping comes in through br_mdb_notify and br_rtr_notify with that lock held, so
// message buffers are allocated with GFP_ATOMIC.
constexpr int MDBA_MDB = 1, MDBA_ROUTER = 2;
constexpr int MDBA_MDB_ENTRY = 1, MDBA_MDB_ENTRY_INFO = 1, MDBA_ROUTER_PORT = 1, MDBA_SET_ENTRY = 1;

// The header of every message: family, padding, the bridge's index.
struct br_port_msg {
  u8 family;
  u8 pad1;
  u16 pad2;
  u32 ifindex;
};
static_assert(sizeof(br_port_msg) == 8);

// One membership; numbers in host order, address and protocol in network
// order.
struct br_mdb_wire_entry {
  // Device index of the port. br_mdb_notify writes 0 when it is given no port, and valid_entry
  // refuses 0 in a request.
  u32 ifindex;
  u8 state;
  u8 pad;
  u16 vid;
  union {
    be32 ip4;
    in6_addr ip6;
  } addr;
  be16 proto;
  u16 pad2;
};
static_assert(sizeof(br_mdb_wire_entry) == 28);
static_assert(__builtin_offsetof(br_mdb_wire_entry, vid) == 6);
static_assert(__builtin_offsetof(br_mdb_wire_entry, addr) == 8);
static_assert(__builtin_offsetof(br_mdb_wire_entry, proto) == 24);

// Buffer sizes: the header with one entry, and with one router port.
constexpr size_t MDB_NOTIFY_SIZE = 8 + 4 + sizeof(br_mdb_wire_entry), RTR_NOTIFY_SIZE = 8 + 4 + 4;

void fill_entry(br_mdb_wire_entry *e, int ifindex, const br_group_addr *g, u8 state) {
  // Zeroing first keeps stack bytes out of the message: an IPv4 address fills 4 of the union's 16
  // bytes, and the pads are not assigned.
  memset(e, 0, sizeof(*e));
  e->ifindex = (u32)ifindex;
  e->state = state;
  e->vid = g->vid;
  if (g->proto == cpu_to_be16(ETH_P_IP))
    e->addr.ip4 = g->u.ip4;
  else
    e->addr.ip6 = g->u.ip6;
  e->proto = g->proto;
}

// The reverse of fill_entry. Whatever is not IPv4 is taken as IPv6, so the record must have passed
// valid_entry, which br_mdb_parse sees to.
void entry_group(const br_mdb_wire_entry *e, br_group_addr *g) {
  memset(g, 0, sizeof(*g));
  g->proto = e->proto;
  g->vid = e->vid;
  if (e->proto == cpu_to_be16(ETH_P_IP))
    g->u.ip4 = e->addr.ip4;
  else
    g->u.ip6 = e->addr.ip6;
}

// Marks a dump message whose view changed since the dump began.
void check_consistent(netlink_dump_state *cb, nlmsghdr *nlh) {
  // prev_seq is zero before the first message, so that one is not marked. Later messages are
  // compared with the one before them.
  if (cb->prev_seq && cb->seq != cb->prev_seq) nlh->nlmsg_flags |= NLM_F_DUMP_INTR;
  cb->prev_seq = cb->seq;
}

// Entries are counted across the hash chains, and cb->args[1] holds how many were already sent for
// this bridge. When an entry does not fit, its nest is cancelled and idx stays on it: with entries
// 0 to 6 written, args[1] becomes 7 and the next call begins with entry 7 in full.
int fill_groups(skbuff *skb, netlink_dump_state *cb, net_device *dev) {
  br_bridge *br = br_of(dev);
  if (br->mc_flags & BR_MC_DISABLED) return 0;
  // The pointer is read once, so the chains, their number and the link in use belong to one table
  // even if a rebuild replaces it meanwhile.
  br_mdb_table *mdb = rcu_dereference(br->mdb);
  if (!mdb) return 0;
  netlink_attr *nest = nla_nest_start(skb, MDBA_MDB);
  if (!nest) return -EMSGSIZE;
  long idx = 0, s_idx = cb->args[1];
  int err = 0;
  for (u32 i = 0; i < mdb->max && !err; i++) {
    br_mdb_entry *mp;
    hlist_for_each_entry_rcu(mp, &mdb->mhash[i], hlist[mdb->ver]) {
      if (idx < s_idx) {
        idx++;
        continue;
      }
      netlink_attr *nest2 = nla_nest_start(skb, MDBA_MDB_ENTRY);
      if (!nest2) {
        err = -EMSGSIZE;
        break;
      }
      for (br_port_group *p = rcu_dereference(mp->ports); p; p = rcu_dereference(p->next)) {
        br_port *port = p->port;
        if (!port) continue;
        br_mdb_wire_entry e;
        fill_entry(&e, port->dev->ifindex, &p->addr, p->state);
        if (nla_put(skb, MDBA_MDB_ENTRY_INFO, sizeof(e), &e)) {
          nla_nest_cancel(skb, nest2);
          err = -EMSGSIZE;
          break;
        }
      }
      if (err) break;
      nla_nest_end(skb, nest2);
      idx++;
    }
  }
  cb->args[1] = idx;
  // The outer nest is closed after a failure too, because the entries completed before it stay in
  // the message.
  nla_nest_end(skb, nest);
  return err;
}

// Router ports are not resumed part way. If one does not fit, the whole nest is dropped and the
// next message tries the list again from its start.
int fill_routers(skbuff *skb, net_device *dev) {
  br_bridge *br = br_of(dev);
  if (!br->multicast_router || hlist_empty(&br->router_list)) return 0;
  netlink_attr *nest = nla_nest_start(skb, MDBA_ROUTER);
  if (!nest) return -EMSGSIZE;
  br_port *p;
  hlist_for_each_entry_rcu(p, &br->router_list, rlist) {
    if (nla_put_u32(skb, MDBA_ROUTER_PORT, (u32)p->dev->ifindex)) {
      nla_nest_cancel(skb, nest);
      return -EMSGSIZE;
    }
  }
  nla_nest_end(skb, nest);
  return 0;
}

int br_mdb_dump(skbuff *skb, netlink_dump_state *cb) {
  net_namespace *net = &init_net;
  long idx = 0, s_idx = cb->args[0];
  nlmsghdr *nlh = nullptr;
  rcu_read_guard r;
  // Changes to the device list and table rebuilds both alter this sum. After either, a position
  // counted in an earlier message may point at something else.
  cb->seq = net->dev_base_seq + br_mdb_rehash_seq;
  net_device *dev;
  list_for_each_entry_rcu(dev, &net->dev_base_head, dev_list) {
    if (!br_is_bridge(dev)) continue;
    if (idx >= s_idx) {
      nlh = nlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_GETMDB, sizeof(br_port_msg),
                      NLM_F_MULTI);
      if (!nlh) break;
      check_consistent(cb, nlh);
      br_port_msg *bpm = (br_port_msg *)nlmsg_data(nlh);
      memset(bpm, 0, sizeof(*bpm));
      bpm->ifindex = (u32)dev->ifindex;
      // What did not fit comes in the next message, from the entry the
      // last one reached.
      if (fill_groups(skb, cb, dev) < 0 || fill_routers(skb, dev) < 0) break;
      // This bridge is complete, so the next one starts at its first entry. After the break above,
      // args[1] and idx keep their values and the dump resumes at the same bridge.
      cb->args[1] = 0;
      nlmsg_end(skb, nlh);
      nlh = nullptr;
    }
    idx++;
  }
  // nlh is still set when a bridge was cut short; its partial message has to be finished before it
  // is sent.
  if (nlh) nlmsg_end(skb, nlh);
  cb->args[0] = idx;
  // A length of zero, once no bridge is left to report, ends the dump.
  return (int)skb->len;
}

// Nests one membership in the same attributes as the dump does. On failure the message is taken
// back to its start, and entry_notify frees the buffer.
int fill_notify(skbuff *skb, net_device *dev, const br_mdb_wire_entry *e, int type) {
  nlmsghdr *nlh = nlmsg_put(skb, 0, 0, type, sizeof(br_port_msg), 0);
  if (!nlh) return -EMSGSIZE;
  br_port_msg *bpm = (br_port_msg *)nlmsg_data(nlh);
  memset(bpm, 0, sizeof(*bpm));
  bpm->family = PF_BRIDGE;
  bpm->ifindex = (u32)dev->ifindex;
  netlink_attr *nest = nla_nest_start(skb, MDBA_MDB), *nest2;
  if (!nest) goto cancel;
  nest2 = nla_nest_start(skb, MDBA_MDB_ENTRY);
  if (!nest2) goto end;
  if (nla_put(skb, MDBA_MDB_ENTRY_INFO, sizeof(*e), e)) goto end;
  nla_nest_end(skb, nest2);
  nla_nest_end(skb, nest);
  nlmsg_end(skb, nlh);
  return 0;
end:
  nla_nest_end(skb, nest);
cancel:
  nlmsg_cancel(skb, nlh);
  return -EMSGSIZE;
}

void entry_notify(net_device *dev, const br_mdb_wire_entry *e, int type) {
  net_namespace *net = dev_net(dev);
  int err = -ENOBUFS;
  skbuff *skb = nlmsg_new(MDB_NOTIFY_SIZE, GFP_ATOMIC);
  if (skb) {
    err = fill_notify(skb, dev, e, type);
    if (err >= 0) {
      // The buffer is handed over here, hence the return before kfree_skb.
      rtnl_notify(skb, net, 0, RTNLGRP_MDB, nullptr, GFP_ATOMIC);
      return;
    }
    kfree_skb(skb);
  }
  // The event could not be sent, so the error is set on the listeners' sockets to tell them that
  // something was missed.
  rtnl_set_sk_err(net, RTNLGRP_MDB, err);
}

// Refuses link-local IPv4 groups and the IPv6 all-nodes group, the same ones that add_group4 and
// add_group6 ignore. Memberships in them would not be used for forwarding.
bool valid_entry(const br_mdb_wire_entry *e) {
  if (e->ifindex == 0) return false;
  if (e->proto == cpu_to_be16(ETH_P_IP)) {
    if (!ipv4_is_multicast(e->addr.ip4) || ipv4_is_local_multicast(e->addr.ip4)) return false;
  } else if (e->proto == cpu_to_be16(ETH_P_IPV6)) {
    in6_addr all = {};
    all.s6_addr[0] = 0xff;
    all.s6_addr[1] = 0x02;
    all.s6_addr[15] = 1;
    if (ipv6_addr_equal(&e->addr.ip6, &all)) return false;
  } else {
    return false;
  }
  if (e->state != MDB_PERMANENT && e->state != MDB_TEMPORARY) return false;
  // With a VLAN_N_VID of 4096 this admits 0 to 4094.
  return e->vid < VLAN_N_VID - 1;
}

int br_mdb_parse(nlmsghdr *nlh, net_device **pdev, br_mdb_wire_entry *entry) {
  netlink_attr *tb[MDBA_SET_ENTRY + 1];
  int err = nlmsg_parse(nlh, sizeof(br_port_msg), tb, MDBA_SET_ENTRY, nullptr);
  if (err < 0) return err;
  const br_port_msg *bpm = (const br_port_msg *)nlmsg_data(nlh);
  if (bpm->ifindex == 0) {
    pr_info("PF_BRIDGE: br_mdb_parse() with invalid ifindex\n");
    return -EINVAL;
  }
  net_device *dev = __dev_get_by_index(&init_net, (int)bpm->ifindex);
  if (!dev) {
    pr_info("PF_BRIDGE: br_mdb_parse() with unknown ifindex\n");
    return -ENODEV;
  }
  if (!br_is_bridge(dev)) {
    pr_info("PF_BRIDGE: br_mdb_parse() with non-bridge\n");
    return -EOPNOTSUPP;
  }
  *pdev = dev;
  // The length must match exactly, so the memcpy below neither reads past the attribute nor leaves
  // part of the entry unset.
  if (!tb[MDBA_SET_ENTRY] || nla_len(tb[MDBA_SET_ENTRY]) != (int)sizeof(br_mdb_wire_entry)) {
    pr_info("PF_BRIDGE: br_mdb_parse() with invalid attr\n");
    return -EINVAL;
  }
  memcpy(entry, nla_data(tb[MDBA_SET_ENTRY]), sizeof(*entry));
  if (!valid_entry(entry)) {
    pr_info("PF_BRIDGE: br_mdb_parse() with invalid entry\n");
    return -EINVAL;
  }
  return 0;
}

// The port the record names, if it is an enabled port of this bridge.
int request_port(br_bridge *br, const br_mdb_wire_entry *e, br_port **pp) {
  net_device *pdev = __dev_get_by_index(&init_net, (int)e->ifindex);
  if (!pdev) return -ENODEV;
  br_port *p = br_port_get_rtnl(pdev);
  // A port of another bridge gets the same -EINVAL as a device that is no port at all.
  if (!p || p->br != br || p->state == BR_STATE_DISABLED) return -EINVAL;
  *pp = p;
  return 0;
}

// Keeps the port list in descending order of port address, the order br_multicast_flood merges by:
// with ports at 30 and 10, a port at 20 stops at 10 and is linked before it. A port already in the
// group yields -EEXIST.
int add_port_group(br_bridge *br, br_port *port, const br_group_addr *group, u8 state) {
  br_mdb_entry *mp = br_multicast_get_entry(br, port, group);
  if (IS_ERR(mp)) return (int)PTR_ERR(mp);
  br_port_group *p, **pp;
  for (pp = &mp->ports; (p = *pp) != nullptr; pp = &p->next) {
    if (p->port == port) return -EEXIST;
    if ((uintptr_t)p->port < (uintptr_t)port) break;
  }
  p = br_multicast_new_port_group(port, group, *pp, state, nullptr);
  if (!p) return -ENOMEM;
  // p is filled in, its next pointer included, before this store shows it to readers.
  rcu_assign_pointer(*pp, p);
  // A permanent group gets no running timer, and port_group_expired would pass over it in any
  // case.
  if (state == MDB_TEMPORARY) mod_timer(&p->timer, jiffies + br->multicast_membership_interval);
  return 0;
}

int br_mdb_add(skbuff *, nlmsghdr *nlh) {
  net_device *dev;
  br_mdb_wire_entry e;
  int err = br_mdb_parse(nlh, &dev, &e);
  if (err < 0) return err;
  br_bridge *br = br_of(dev);
  br_port *p;
  err = request_port(br, &e, &p);
  if (err) return err;
  if (!netif_running(dev) || (br->mc_flags & BR_MC_DISABLED)) return -EINVAL;
  err = request_port(br, &e, &p);
  if (err) return err;
  br_group_addr g;
  entry_group(&e, &g);
  {
    br_mc_guard lock(br);
    err = add_port_group(br, p, &g, e.state);
  }
  if (!err) entry_notify(dev, &e, RTM_NEWMDB);
  return err;
}

int br_mdb_del(skbuff *, nlmsghdr *nlh) {
  net_device *dev;
  br_mdb_wire_entry e;
  int err = br_mdb_parse(nlh, &dev, &e);
  if (err < 0) return err;
  br_bridge *br = br_of(dev);
  br_port *port;
  err = request_port(br, &e, &port);
  if (err) return err;
  if (!netif_running(dev) || (br->mc_flags & BR_MC_DISABLED)) return -EINVAL;
  br_group_addr g;
  entry_group(&e, &g);
  // Stays the answer when the group is unknown, the port is not a member of it, or the port is
  // disabled.
  err = -EINVAL;
  {
    br_mc_guard lock(br);
    br_mdb_entry *mp = br_mdb_ip_get(br->mdb, &g);
    if (mp) {
      br_port_group *p, **pp;
      for (pp = &mp->ports; (p = *pp) != nullptr; pp = &p->next) {
        if (!p->port || p->port->dev->ifindex != (int)e.ifindex) continue;
        if (p->port->state == BR_STATE_DISABLED) break;
        // The notification is to carry the state of the group actually removed, not the one in the
        // request.
        e.state = p->state;
        // Readers may still stand on the group, so its next pointer is left alone and the memory
        // is freed after a grace period. The reset of mglist makes port_group_expired skip the
        // group if its timer has already fired and waits for the lock.
        rcu_assign_pointer(*pp, p->next);
        hlist_del_init(&p->mglist);
        del_timer(&p->timer);
        kfree_rcu(p, rcu);
        err = 0;
        // The last member is gone, so the entry's timer is made to run at once and group_expired
        // unlinks the entry.
        if (!mp->ports && !mp->host_joined && netif_running(dev)) mod_timer(&mp->timer, jiffies);
        break;
      }
    }
  }
  if (!err) entry_notify(dev, &e, RTM_DELMDB);
  return err;
}

}  // namespace

void br_mdb_notify(net_device *dev, br_port *port, const br_group_addr *group, int type, u8 state) {
  br_mdb_wire_entry e;
  fill_entry(&e, port ? port->dev->ifindex : 0, group, state);
  entry_notify(dev, &e, type);
}

void br_rtr_notify(net_device *dev, br_port *port, int type) {
  net_namespace *net = dev_net(dev);
  // err says why nothing arrived: -ENOBUFS without a buffer, -EMSGSIZE when the message did not
  // fit into it.
  int err = -ENOBUFS;
  skbuff *skb = nlmsg_new(RTR_NOTIFY_SIZE, GFP_ATOMIC);
  if (skb) {
    err = -EMSGSIZE;
    nlmsghdr *nlh = nlmsg_put(skb, 0, 0, type, sizeof(br_port_msg), NLM_F_MULTI);
    if (nlh) {
      br_port_msg *bpm = (br_port_msg *)nlmsg_data(nlh);
      memset(bpm, 0, sizeof(*bpm));
      bpm->family = PF_BRIDGE;
      bpm->ifindex = (u32)dev->ifindex;
      netlink_attr *nest = nla_nest_start(skb, MDBA_ROUTER);
      if (nest && !nla_put_u32(skb, MDBA_ROUTER_PORT, port ? (u32)port->dev->ifindex : 0)) {
        nla_nest_end(skb, nest);
        nlmsg_end(skb, nlh);
        rtnl_notify(skb, net, 0, RTNLGRP_MDB, nullptr, GFP_ATOMIC);
        return;
      }
    }
    kfree_skb(skb);
  }
  rtnl_set_sk_err(net, RTNLGRP_MDB, err);
}

void br_mdb_init() {
  // Reading is registered as a dump handler, adding and deleting as handlers of single requests.
  rtnl_register(PF_BRIDGE, RTM_GETMDB, nullptr, br_mdb_dump, nullptr);
  rtnl_register(PF_BRIDGE, RTM_NEWMDB, br_mdb_add, nullptr, nullptr);
  rtnl_register(PF_BRIDGE, RTM_DELMDB, br_mdb_del, nullptr, nullptr);
}

void br_mdb_uninit() {
  (void)rtnl_unregister(PF_BRIDGE, RTM_GETMDB);
  (void)rtnl_unregister(PF_BRIDGE, RTM_NEWMDB);
  (void)rtnl_unregister(PF_BRIDGE, RTM_DELMDB);
}
