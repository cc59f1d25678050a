// Anycast addresses: per-device entries with user counts, each with a local
// route and its solicited-node group; socket memberships; the ownership
// checks neighbour discovery and ICMPv6 ask; /proc/net/anycast6.
#include <veska/bottom_half.h>
#include <veska/capability.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/ipv6.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/proc_net.h>
#include <veska/seq_file.h>
#include <veska/slab.h>
#include <veska/sock.h>

#include <veska/ipv6_sock.h>

#include "addrconf_internal.h"


void anycast_entry_put(inet6_anycast_entry *ac) {
  if (__atomic_sub_fetch(&ac->aca_refcnt, 1, __ATOMIC_ACQ_REL) == 0) {
    in6_dev_put(ac->aca_idev);
    if (ac->aca_rt) dst_release(&ac->aca_rt->dst);
    kfree(ac);
  }
}

namespace {

void anycast_entry_drop_route(inet6_anycast_entry *ac) {
  solicited_node_leave(ac->aca_idev, &ac->aca_addr);
  if (ac->aca_rt && ac->aca_rt->node) {
    dst_hold(&ac->aca_rt->dst);
    if (ip6_route_remove(ac->aca_rt)) dst_release(&ac->aca_rt->dst);
  }
}

}  // namespace

int anycast_device_add(inet6_device *idev, const in6_addr *addr) {
  ASSERT_RTNL();
  inet6_anycast_entry *ac;
  ip6_dst *rt = nullptr;
  {
    bh_guard g;
    if (idev->dead) return -ENODEV;
    for (ac = idev->ac_list; ac; ac = ac->aca_next) {
      if (ipv6_addr_equal(&ac->aca_addr, addr)) {
        ac->aca_users++;
        return 0;
      }
    }
    rt = ip6_local_route_alloc(idev, addr, true);
    if (IS_ERR(rt)) return (int)PTR_ERR(rt);
    ac = (inet6_anycast_entry *)kzalloc(sizeof(*ac), GFP_ATOMIC);
    if (!ac) {
      if (rt) dst_release(&rt->dst);
      return -ENOMEM;
    }
    ac->aca_addr = *addr;
    ac->aca_idev = idev;
    in6_dev_hold(idev);
    ac->aca_rt = rt;
    ac->aca_users = 1;
    ac->aca_refcnt = 2;
    ac->aca_cstamp = ac->aca_tstamp = jiffies;
    ac->aca_next = idev->ac_list;
    idev->ac_list = ac;
  }
  // The entry's reference is the route's only one; the tree counts apart.
  if (rt) (void)ip6_route_insert(rt);
  solicited_node_join(idev->dev, &ac->aca_addr);
  anycast_entry_put(ac);
  return 0;
}

int anycast_device_remove(inet6_device *idev, const in6_addr *addr) {
  ASSERT_RTNL();
  inet6_anycast_entry *ac;
  {
    bh_guard g;
    inet6_anycast_entry **pp = &idev->ac_list;
    for (ac = *pp; ac; pp = &ac->aca_next, ac = *pp) {
      if (ipv6_addr_equal(&ac->aca_addr, addr)) break;
    }
    if (!ac) return -ENOENT;
    if (--ac->aca_users > 0) return 0;
    *pp = ac->aca_next;
  }
  anycast_entry_drop_route(ac);
  anycast_entry_put(ac);
  return 0;
}

void anycast_device_flush(inet6_device *idev) {
  local_bh_disable();
  while (inet6_anycast_entry *ac = idev->ac_list) {
    idev->ac_list = ac->aca_next;
    local_bh_enable();
    anycast_entry_drop_route(ac);
    anycast_entry_put(ac);
    local_bh_disable();
  }
  local_bh_enable();
}

bool anycast_device_has(net_device *dev, const in6_addr *addr) {
  inet6_device *idev = __in6_dev_get(dev);
  if (!idev) return false;
  bh_guard g;
  for (inet6_anycast_entry *ac = idev->ac_list; ac; ac = ac->aca_next) {
    if (ipv6_addr_equal(&ac->aca_addr, addr)) return true;
  }
  return false;
}

bool anycast_address_check(net_namespace *net, const net_device *dev, const in6_addr *addr) {
  if (dev) return anycast_device_has((net_device *)dev, addr);
  rcu_read_guard g;
  net_device *d;
  for_each_netdev(net, d) {
    if (anycast_device_has(d, addr)) return true;
  }
  return false;
}

bool anycast_source_check(net_namespace *net, const net_device *dev, const in6_addr *addr) {
  return anycast_address_check(net, ipv6_addr_linklocal(addr) ? dev : nullptr, addr);
}

// ---------------------------------------------------------------------------
// Socket memberships.

int anycast_socket_join(sock *sk, int ifindex, const in6_addr *addr) {
  net_namespace *net = &init_net;
  ASSERT_RTNL();
  if (!ns_capable(net->user_ns, CAP_NET_ADMIN)) return -EPERM;
  if (ipv6_addr_is_multicast(addr) || ipv6_chk_addr(net, addr, nullptr, 0)) return -EINVAL;
  auto *pac = (ipv6_sock_anycast *)sock_kmalloc(sk, sizeof(ipv6_sock_anycast), GFP_KERNEL);
  if (!pac) return -ENOMEM;
  pac->next = nullptr;
  pac->addr = *addr;
  net_device *dev = nullptr;
  int err;
  if (ifindex == 0) {
    ip6_dst *rt = rt6_lookup(net, addr, nullptr, 0, 0);
    if (rt) {
      dev = rt->dst.dev;
      dst_release(&rt->dst);
    } else if (!ipv6_devconf_all(net)->forwarding) {
      err = -EADDRNOTAVAIL;
      goto error;
    } else {
      net_device *d;
      for_each_netdev(net, d) {
        if ((d->flags & IFF_UP) && !(d->flags & IFF_LOOPBACK)) {
          dev = d;
          break;
        }
      }
    }
  } else {
    dev = __dev_get_by_index(net, ifindex);
  }
  if (!dev) {
    err = -ENODEV;
    goto error;
  }
  {
    inet6_device *idev = __in6_dev_get(dev);
    if (!idev) {
      err = ifindex ? -ENODEV : -EADDRNOTAVAIL;
      goto error;
    }
    if (!idev->cnf.forwarding && !ipv6_chk_prefix(addr, dev)) {
      err = -EADDRNOTAVAIL;
      goto error;
    }
    pac->ifindex = dev->ifindex;
    err = anycast_device_add(idev, addr);
    if (err) goto error;
    ipv6_sock_anycast **head = &inet6_sk(sk)->ipv6_ac_list;
    pac->next = *head;
    *head = pac;
    return 0;
  }
error:
  sock_kfree_s(sk, pac, sizeof(*pac));
  return err;
}

int anycast_socket_leave(sock *sk, int ifindex, const in6_addr *addr) {
  ASSERT_RTNL();
  ipv6_sock_anycast **pp = &inet6_sk(sk)->ipv6_ac_list, *pac;
  for (pac = *pp; pac; pp = &pac->next, pac = *pp) {
    if ((ifindex == 0 || pac->ifindex == ifindex) && ipv6_addr_equal(&pac->addr, addr)) break;
  }
  if (!pac) return -ENOENT;
  *pp = pac->next;
  net_device *dev = __dev_get_by_index(&init_net, pac->ifindex);
  if (dev) {
    if (inet6_device *idev = __in6_dev_get(dev)) (void)anycast_device_remove(idev, &pac->addr);
  }
  sock_kfree_s(sk, pac, sizeof(*pac));
  return 0;
}

void anycast_socket_close(sock *sk) {
  ipv6_sock_anycast **head = &inet6_sk(sk)->ipv6_ac_list;
  if (!*head) return;
  rtnl_guard lock;
  ipv6_sock_anycast *pac = *head;
  *head = nullptr;
  int prev_index = 0;
  net_device *dev = nullptr;
  while (pac) {
    ipv6_sock_anycast *next = pac->next;
    if (pac->ifindex != prev_index) {
      prev_index = pac->ifindex;
      dev = __dev_get_by_index(&init_net, pac->ifindex);
    }
    if (dev) {
      if (inet6_device *idev = __in6_dev_get(dev)) (void)anycast_device_remove(idev, &pac->addr);
    }
    sock_kfree_s(sk, pac, sizeof(*pac));
    pac = next;
  }
}

// ---------------------------------------------------------------------------
// /proc/net/anycast6.

namespace {

struct ac6_iter_state {
  seq_net_state p;
  net_device *dev;
  inet6_device *idev;  // its lock (bottom halves) held while set
};

inet6_anycast_entry *anycast6_walk(seq_file *seq, net_device *from) {
  auto *st = (ac6_iter_state *)seq->private_;
  net_namespace *net = seq_file_net(seq);
  list_head *pos = from ? from->dev_list.next : net->dev_base_head.next;
  if (st->idev) {
    local_bh_enable();
    st->idev = nullptr;
  }
  for (; pos != &net->dev_base_head; pos = pos->next) {
    net_device *d = list_entry(pos, net_device, dev_list);
    inet6_device *idev = __in6_dev_get(d);
    if (!idev) continue;
    local_bh_disable();
    if (idev->ac_list) {
      st->dev = d;
      st->idev = idev;
      return idev->ac_list;
    }
    local_bh_enable();
  }
  st->dev = nullptr;
  return nullptr;
}

inet6_anycast_entry *ac6_next(seq_file *seq, inet6_anycast_entry *ac) {
  auto *st = (ac6_iter_state *)seq->private_;
  if (ac->aca_next) return ac->aca_next;
  return anycast6_walk(seq, st->dev);
}

}  // namespace

void *anycast6_start(seq_file *seq, loff_t *pos) {
  rcu_read_lock();
  auto *st = (ac6_iter_state *)seq->private_;
  st->idev = nullptr;
  st->dev = nullptr;
  inet6_anycast_entry *ac = anycast6_walk(seq, nullptr);
  for (loff_t i = 0; ac && i < *pos; i++) ac = ac6_next(seq, ac);
  return ac;
}

void *anycast6_next(seq_file *seq, void *v, loff_t *pos) {
  ++*pos;
  return ac6_next(seq, (inet6_anycast_entry *)v);
}

void anycast6_stop(seq_file *seq, void *) {
  auto *st = (ac6_iter_state *)seq->private_;
  if (st->idev) {
    local_bh_enable();
    st->idev = nullptr;
  }
  rcu_read_unlock();
}

int anycast6_show(seq_file *seq, void *v) {
  auto *ac = (inet6_anycast_entry *)v;
  auto *st = (ac6_iter_state *)seq->private_;
  seq_printf(seq, "%-4d %-15s %pi6 %5d\n", st->dev->ifindex, st->dev->name, &ac->aca_addr, ac->aca_users);
  return 0;
}

namespace {
constinit const seq_operations anycast6_seq_ops = {
    .start = anycast6_start, .stop = anycast6_stop, .next = anycast6_next, .show = anycast6_show};
}

int anycast6_open(inode *ino, file *f) { return seq_open_net(ino, f, &anycast6_seq_ops, sizeof(ac6_iter_state)); }

namespace {
constinit const file_operations anycast6_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = anycast6_open, .release = seq_release_net};
}

int anycast6_proc_net_init(net_namespace *net) {
  return proc_create("anycast6", 0444, net->proc_net, &anycast6_fops) ? 0 : -ENOMEM;
}

void anycast6_proc_net_exit(net_namespace *net) { remove_proc_entry("anycast6", net->proc_net); }
