// The forwarding database: MAC address and VLAN to port, learnt from
// received frames, local entries for the bridge's own addresses, ageing,
// the old 16-byte records, neighbour messages of family 7 and entries
// learnt by switch hardware.
#include <veska/switchdev.h>
#include <veska/errno.h>
#include <veska/inet.h>
#include <veska/jiffies.h>
#include <veska/neighbour.h>
#include <veska/netlink.h>
#include <veska/printk.h>
#include <veska/random.h>
#include <veska/rtnetlink.h>
#include <veska/slab.h>
#include <veska/string.h>
#include "br_private.h"

kmem_cache *br_fdb_cache;
u32 br_fdb_salt;

namespace {

constexpr u8 NTF_EXT_LEARNED = 0x10;

struct nda_cacheinfo {
  u32 ndm_confirmed, ndm_used, ndm_updated, ndm_refcnt;
};
static_assert(sizeof(nda_cacheinfo) == 16);

// ndmsg, address, master, cache information, VLAN.
constexpr size_t FDB_NOTIFY_PAYLOAD = 12 + 12 + 8 + 20 + 8;
static_assert(FDB_NOTIFY_PAYLOAD == 60);

bool has_expired(const br_bridge *br, const br_fdb_entry *f) { return br_fdb_expired(br, f); }

int fdb_fill_info(skbuff *skb, const br_bridge *br, const br_fdb_entry *f, u32 portid, u32 seq, int type,
                  unsigned flags) {
  unsigned long now = jiffies;
  nlmsghdr *nlh = nlmsg_put(skb, portid, seq, type, sizeof(ndmsg), (int)flags);
  if (!nlh) return -EMSGSIZE;
  ndmsg *ndm = (ndmsg *)nlmsg_data(nlh);
  ndm->ndm_family = PF_BRIDGE;
  ndm->ndm_pad1 = 0;
  ndm->ndm_pad2 = 0;
  ndm->ndm_flags = (f->flags & BR_FDB_EXT) ? NTF_EXT_LEARNED : 0;
  ndm->ndm_type = 0;
  ndm->ndm_ifindex = f->dst ? f->dst->dev->ifindex : br->dev->ifindex;
  ndm->ndm_state = br_fdb_nud_state(br, f);
  nda_cacheinfo ci = {0, (u32)(now - f->used), (u32)(now - f->updated), 0};
  if (nla_put(skb, NDA_LLADDR, 6, f->addr) || nla_put_u32(skb, NDA_MASTER, (u32)br->dev->ifindex) ||
      nla_put(skb, NDA_CACHEINFO, sizeof(ci), &ci) ||
      (f->vlan_id && nla_put(skb, NDA_VLAN, sizeof(u16), &f->vlan_id))) {
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
  }
  nlmsg_end(skb, nlh);
  return 0;
}

void fdb_notify(br_bridge *br, const br_fdb_entry *f, int type) {
  net_namespace *net = dev_net(br->dev);
  int err = -ENOBUFS;
  skbuff *skb = nlmsg_new(FDB_NOTIFY_PAYLOAD, GFP_ATOMIC);
  if (skb) {
    err = fdb_fill_info(skb, br, f, 0, 0, type, 0);
    if (err >= 0) {
      rtnl_notify(skb, net, 0, RTNLGRP_NEIGH, nullptr, GFP_ATOMIC);
      return;
    }
    WARN_ON(err == -EMSGSIZE);
    kfree_skb(skb);
  }
  rtnl_set_sk_err(net, RTNLGRP_NEIGH, err);
}

// Static addresses sit in the unicast filters of ports that are not
// promiscuous (only during the moment before promiscuity is set).
void fdb_add_hw_addr(br_bridge *br, const u8 *addr) {
  br_port *p;
  list_for_each_entry (p, &br->port_list, list) {
    if (p->flags & BR_PROMISC) continue;
    if (dev_uc_add(p->dev, addr) == 0) continue;
    // Undo the ports done so far, in reverse.
    for (br_port *q = list_prev_entry(p, list); &q->list != &br->port_list; q = list_prev_entry(q, list))
      if (!(q->flags & BR_PROMISC)) (void)dev_uc_del(q->dev, addr);
    return;
  }
}

void fdb_del_hw_addr(br_bridge *br, const u8 *addr) {
  br_port *p;
  list_for_each_entry (p, &br->port_list, list)
    if (!(p->flags & BR_PROMISC)) (void)dev_uc_del(p->dev, addr);
}

void fdb_rcu_free(deferred_callback *head) {
  br_fdb_entry *f = container_of(head, br_fdb_entry, rcu);
  kmem_cache_free(br_fdb_cache, f);
}

void fdb_delete(br_bridge *br, br_fdb_entry *f) {
  if (f->flags & BR_FDB_STATIC) fdb_del_hw_addr(br, f->addr);
  if ((f->flags & BR_FDB_EXT) && f->dst) {
    // The switch learnt it: its own table entry goes too, later, since the
    // table lock is held here. (A bridge's own entry the switch reported
    // as well has no port to ask.)
    switchdev_obj_port_fdb fdb = {};
    fdb.obj.id = SWITCHDEV_OBJ_ID_PORT_FDB;
    fdb.obj.flags = SWITCHDEV_F_DEFER;
    memcpy(fdb.addr, f->addr, ETH_ALEN);
    fdb.vid = f->vlan_id;
    (void)switchdev_port_obj_del(f->dst->dev, &fdb.obj);
  }
  hlist_del_rcu(&f->hlist);
  fdb_notify(br, f, RTM_DELNEIGH);
  call_rcu(&f->rcu, fdb_rcu_free);
}

br_fdb_entry *fdb_create(hlist_head *head, br_port *source, const u8 *addr, u16 vid, u8 flags) {
  br_fdb_entry *f = (br_fdb_entry *)kmem_cache_alloc(br_fdb_cache, GFP_ATOMIC);
  if (!f) return nullptr;
  memcpy(f->addr, addr, 6);
  f->dst = source;
  f->vlan_id = vid;
  f->flags = flags;
  f->updated = f->used = jiffies;
  hlist_add_head_rcu(&f->hlist, head);
  return f;
}

// A local entry whose owner goes: it moves to another port (or the bridge)
// with the same address, else it is deleted.
void fdb_delete_local(br_bridge *br, const br_port *p, br_fdb_entry *f) {
  if (!f->vlan_id) {
    br_port *op;
    list_for_each_entry (op, &br->port_list, list) {
      if (op != p && ether_addr_equal(op->dev->dev_addr, f->addr)) {
        f->dst = op;
        f->flags &= (u8)~BR_FDB_USER;
        return;
      }
    }
  }
  if (p && !f->vlan_id && ether_addr_equal(br->dev->dev_addr, f->addr)) {
    f->dst = nullptr;
    f->flags &= (u8)~BR_FDB_USER;
    return;
  }
  fdb_delete(br, f);
}

br_port *fdb_port_of(net_device *dev) { return br_port_get_rtnl(dev); }

}  // namespace

int br_fdb_init() {
  br_fdb_cache = kmem_cache_create("bridge_fdb_cache", sizeof(br_fdb_entry), 0, SLAB_HWCACHE_ALIGN, nullptr);
  if (!br_fdb_cache) return -ENOMEM;
  get_random_bytes(&br_fdb_salt, sizeof(br_fdb_salt));
  return 0;
}

u8 br_fdb_nud_state(const br_bridge *br, const br_fdb_entry *f) {
  if (f->flags & BR_FDB_LOCAL) return NUD_PERMANENT;
  if (f->flags & BR_FDB_STATIC) return NUD_NOARP;
  if (has_expired(br, f)) return NUD_STALE;
  return NUD_REACHABLE;
}


// The rare cases of learning, out of line so the common one (a known
// address on the same port, inline in br_fdb_learn) stays short.
void br_fdb_learn_slow(br_bridge *br, br_port *p, br_fdb_entry *f, hlist_head *head, const u8 *addr, u16 vid,
                       bool user) {
  if (f) {
    if (f->flags & BR_FDB_LOCAL) {
      if (net_ratelimit())
        pr_warn("%s: received packet on %s with own address as source address\n", br->dev->name, p->dev->name);
      return;
    }
    bool modified = f->dst != p;
    f->dst = p;
    f->updated = jiffies;
    if (user) f->flags |= BR_FDB_USER;
    if (modified) fdb_notify(br, f, RTM_NEWNEIGH);
    return;
  }
  br_hash_guard g(br);
  if (br_fdb_find(head, addr, vid)) return;
  f = fdb_create(head, p, addr, vid, user ? BR_FDB_USER : 0);
  if (f) fdb_notify(br, f, RTM_NEWNEIGH);
}

int br_fdb_insert_local(br_bridge *br, br_port *p, const u8 *addr, u16 vid) {
  if (!is_valid_ether_addr(addr)) return -EINVAL;
  hlist_head *head = br_fdb_chain(br, addr, vid);
  br_fdb_entry *f = br_fdb_find(head, addr, vid);
  if (f) {
    if (f->flags & BR_FDB_LOCAL) return 0;
    pr_warn("%s: adding interface %s with same address as a received packet\n", br->dev->name,
            p ? p->dev->name : br->dev->name);
    fdb_delete(br, f);
  }
  f = fdb_create(head, p, addr, vid, BR_FDB_LOCAL | BR_FDB_STATIC);
  if (!f) return -ENOMEM;
  fdb_add_hw_addr(br, addr);
  fdb_notify(br, f, RTM_NEWNEIGH);
  return 0;
}

int br_fdb_insert(br_bridge *br, br_port *p, const u8 *addr, u16 vid) {
  br_hash_guard g(br);
  return br_fdb_insert_local(br, p, addr, vid);
}

void br_fdb_port_addr_changed(br_port *p, const u8 *newaddr) {
  br_bridge *br = p->br;
  br_hash_guard g(br);
  for (hlist_head &h : br->hash) {
    br_fdb_entry *f;
    hlist_node *n;
    hlist_for_each_entry_safe (f, n, &h, hlist) {
      if (f->dst == p && (f->flags & BR_FDB_LOCAL) && !(f->flags & BR_FDB_USER)) {
        fdb_delete_local(br, p, f);
        goto insert;
      }
    }
  }
insert:
  (void)br_fdb_insert_local(br, p, newaddr, 0);
}

void br_fdb_bridge_addr_changed(br_bridge *br, const u8 *newaddr) {
  br_hash_guard g(br);
  br_fdb_entry *f = br_fdb_lookup(br, br->dev->dev_addr, 0);
  if (f && (f->flags & BR_FDB_LOCAL) && !f->dst) fdb_delete_local(br, nullptr, f);
  (void)br_fdb_insert_local(br, nullptr, newaddr, 0);
}

void br_fdb_delete_port_entries(br_bridge *br, const br_port *p, u16 vid, bool all) {
  br_hash_guard g(br);
  for (hlist_head &h : br->hash) {
    br_fdb_entry *f;
    hlist_node *n;
    hlist_for_each_entry_safe (f, n, &h, hlist) {
      if (f->dst != p) continue;
      if (!all && ((f->flags & BR_FDB_STATIC) || (vid && f->vlan_id != vid))) continue;
      if (f->flags & BR_FDB_LOCAL) fdb_delete_local(br, p, f);
      else fdb_delete(br, f);
    }
  }
}

void br_fdb_flush(br_bridge *br) {
  br_hash_guard g(br);
  for (hlist_head &h : br->hash) {
    br_fdb_entry *f;
    hlist_node *n;
    hlist_for_each_entry_safe (f, n, &h, hlist)
      if (!(f->flags & BR_FDB_STATIC)) fdb_delete(br, f);
  }
}

void br_fdb_unsync_static(br_bridge *br, br_port *p) {
  for (hlist_head &h : br->hash) {
    br_fdb_entry *f;
    hlist_for_each_entry (f, &h, hlist)
      if (f->flags & BR_FDB_STATIC) (void)dev_uc_del(p->dev, f->addr);
  }
}

void br_fdb_gc(unsigned long data) {
  br_bridge *br = (br_bridge *)data;
  unsigned long delay = br_hold_time(br);
  unsigned long now = jiffies, next = now + br->ageing_time;
  {
    br_hash_guard g(br);
    for (hlist_head &h : br->hash) {
      br_fdb_entry *f;
      hlist_node *n;
      hlist_for_each_entry_safe (f, n, &h, hlist) {
        if (f->flags & (BR_FDB_STATIC | BR_FDB_EXT)) continue;
        unsigned long this_timer = f->updated + delay;
        if (time_before_eq(this_timer, now)) fdb_delete(br, f);
        else if (time_before(this_timer, next)) next = this_timer;
      }
    }
  }
  mod_timer(&br->gc_timer, round_jiffies_up(next));
}

int br_fdb_fill_records(br_bridge *br, void *buf, unsigned long maxnum, unsigned long skip) {
  __fdb_entry *fe = (__fdb_entry *)buf;
  memset(buf, 0, maxnum * sizeof(__fdb_entry));
  unsigned long num = 0;
  rcu_read_guard g;
  for (hlist_head &h : br->hash) {
    br_fdb_entry *f;
    hlist_for_each_entry_rcu (f, &h, hlist) {
      if (num >= maxnum) return (int)num;
      if (has_expired(br, f) || !f->dst) continue;
      if (skip) {
        --skip;
        continue;
      }
      memcpy(fe->mac_addr, f->addr, 6);
      fe->port_no = (u8)f->dst->port_no;
      fe->port_hi = (u8)(f->dst->port_no >> 8);
      fe->is_local = (f->flags & BR_FDB_LOCAL) ? 1 : 0;
      if (!(f->flags & BR_FDB_STATIC)) {
        long age = (long)(jiffies - f->updated);
        fe->ageing_timer_value = age > 0 ? (u32)age : 0;
      }
      ++fe;
      ++num;
    }
  }
  return (int)num;
}

int br_fdb_extern_add(br_bridge *br, br_port *p, const u8 *addr, u16 vid) {
  br_hash_guard g(br);
  hlist_head *head = br_fdb_chain(br, addr, vid);
  br_fdb_entry *f = br_fdb_find(head, addr, vid);
  if (!f) {
    f = fdb_create(head, p, addr, vid, BR_FDB_EXT);
    if (!f) return -ENOMEM;
    fdb_notify(br, f, RTM_NEWNEIGH);
  } else if (f->flags & BR_FDB_EXT) {
    f->updated = f->used = jiffies;
  } else if (!(f->flags & BR_FDB_USER)) {
    f->flags |= BR_FDB_EXT;
    f->updated = jiffies;
    fdb_notify(br, f, RTM_NEWNEIGH);
  }
  return 0;
}

int br_fdb_extern_del(br_bridge *br, br_port *, const u8 *addr, u16 vid) {
  br_hash_guard g(br);
  br_fdb_entry *f = br_fdb_find(br_fdb_chain(br, addr, vid), addr, vid);
  if (!f || !(f->flags & BR_FDB_EXT)) return -ENOENT;
  fdb_delete(br, f);
  return 0;
}

namespace {

int fdb_add_entry(br_port *p, const u8 *addr, u16 state, u16 nlh_flags, u16 vid) {
  br_bridge *br = p->br;
  if (!(state & (NUD_PERMANENT | NUD_NOARP)) && p->state != BR_STATE_LEARNING &&
      p->state != BR_STATE_FORWARDING)
    return -EPERM;
  hlist_head *head = br_fdb_chain(br, addr, vid);
  bool modified = false;
  br_fdb_entry *f = br_fdb_find(head, addr, vid);
  if (!f) {
    if (!(nlh_flags & NLM_F_CREATE)) return -ENOENT;
    f = fdb_create(head, p, addr, vid, 0);
    if (!f) return -ENOMEM;
    modified = true;
  } else {
    if (nlh_flags & NLM_F_EXCL) return -EEXIST;
    if (f->dst != p) {
      f->dst = p;
      modified = true;
    }
  }
  if (br_fdb_nud_state(br, f) != state) {
    bool was_static = f->flags & BR_FDB_STATIC;
    if (state & NUD_PERMANENT) {
      f->flags |= BR_FDB_LOCAL | BR_FDB_STATIC;
      if (!was_static) fdb_add_hw_addr(br, addr);
    } else if (state & NUD_NOARP) {
      f->flags &= (u8)~BR_FDB_LOCAL;
      f->flags |= BR_FDB_STATIC;
      if (!was_static) fdb_add_hw_addr(br, addr);
    } else {
      f->flags &= (u8) ~(BR_FDB_LOCAL | BR_FDB_STATIC);
      if (was_static) fdb_del_hw_addr(br, addr);
    }
    modified = true;
  }
  f->flags |= BR_FDB_USER;
  f->used = jiffies;
  if (modified) {
    f->updated = jiffies;
    fdb_notify(br, f, RTM_NEWNEIGH);
  }
  return 0;
}

}  // namespace

int br_fdb_add_request(ndmsg *ndm, netlink_attr **, net_device *dev, const u8 *addr, u16 vid, u16 nlh_flags) {
  if (!(ndm->ndm_state & (NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE))) {
    pr_info("bridge: RTM_NEWNEIGH with invalid state %#x\n", ndm->ndm_state);
    return -EINVAL;
  }
  if (is_zero_ether_addr(addr)) {
    pr_info("bridge: RTM_NEWNEIGH with invalid ether address\n");
    return -EINVAL;
  }
  if (br_is_bridge(dev)) {
    if (vid) {
      pr_info("RTM_NEWNEIGH with unconfigured vlan %d on %s\n", vid, dev->name);
      return -EINVAL;
    }
    return br_fdb_insert(br_of(dev), nullptr, addr, 0);
  }
  br_port *p = fdb_port_of(dev);
  if (!p) {
    pr_info("bridge: RTM_NEWNEIGH %s not a bridge port\n", dev->name);
    return -EINVAL;
  }
  if (vid) {
    pr_info("RTM_NEWNEIGH with unconfigured vlan %d on %s\n", vid, p->br->dev->name);
    return -EINVAL;
  }
  if (ndm->ndm_flags & NTF_USE) {
    rcu_read_guard g;
    br_fdb_learn(p->br, p, addr, 0, true);
    return 0;
  }
  br_hash_guard g(p->br);
  return fdb_add_entry(p, addr, ndm->ndm_state, nlh_flags, 0);
}

int br_fdb_del_request(ndmsg *, netlink_attr **, net_device *dev, const u8 *addr, u16 vid) {
  br_bridge *br;
  br_port *p = nullptr;
  if (br_is_bridge(dev)) {
    if (vid) {
      pr_info("bridge: RTM_DELNEIGH with unconfigured vlan %d on %s\n", vid, dev->name);
      return -EINVAL;
    }
    br = br_of(dev);
  } else {
    p = fdb_port_of(dev);
    if (!p) {
      pr_info("bridge: RTM_DELNEIGH %s not a bridge port\n", dev->name);
      return -EINVAL;
    }
    if (vid) {
      pr_info("bridge: RTM_DELNEIGH with unconfigured vlan %d on %s\n", vid, p->br->dev->name);
      return -EINVAL;
    }
    br = p->br;
  }
  br_hash_guard g(br);
  br_fdb_entry *f = br_fdb_find(br_fdb_chain(br, addr, 0), addr, 0);
  if (!f || (p && f->dst != p)) return -ENOENT;
  fdb_delete(br, f);
  return 0;
}

int br_fdb_dump(skbuff *skb, netlink_dump_state *cb, net_device *dev, net_device *filter_dev, int idx) {
  if (!br_is_bridge(dev)) return idx;
  br_bridge *br = br_of(dev);
  if (!filter_dev) {
    idx = ndo_dflt_fdb_dump(skb, cb, dev, nullptr, idx);
    if (fdb_dump_full(cb)) return idx;
  }
  u32 portid = NETLINK_CB(cb->skb).portid, seq = cb->nlh->nlmsg_seq;
  rcu_read_guard g;
  for (hlist_head &h : br->hash) {
    br_fdb_entry *f;
    hlist_for_each_entry_rcu (f, &h, hlist) {
      if (idx < cb->args[0]) goto skip;
      if (!((!filter_dev && !f->dst) || (f->dst && f->dst->dev == filter_dev) ||
            (!f->dst && filter_dev == dev)))
        goto skip;
      if (fdb_fill_info(skb, br, f, portid, seq, RTM_NEWNEIGH, NLM_F_MULTI) < 0) {
        fdb_dump_mark_full(cb);
        return idx;
      }
    skip:
      ++idx;
    }
  }
  return idx;
}
