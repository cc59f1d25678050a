// The routing daemon's side of multicast routing: socket options 200-211
// and the counter ioctls on its raw IGMP socket, the upcalls queued on it,
// routing-netlink family 128 (announcements, dumps, route queries), the
// /proc files and start-up.
#include <veska/capability.h>
#include <veska/errno.h>
#include <veska/inet.h>
#include <veska/inetdevice.h>
#include <veska/ip.h>
#include <veska/ip_fib.h>
#include <veska/mroute.h>
#include <veska/mutex.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/netlink.h>
#include <veska/netlink_attr.h>
#include <veska/notifier.h>
#include <veska/printk.h>
#include <veska/proc_net.h>
#include <veska/raw.h>
#include <veska/route.h>
#include <veska/rtnetlink.h>
#include <veska/slab.h>
#include <veska/sock.h>
#include <veska/string.h>
#include <veska/uaccess.h>

#include "ipmr_internal.h"

namespace {

ipmr_table *ipmr_socket_table(net_namespace *net, sock *sk) {
  raw_sock *rp = raw_sk(sk);
  return ipmr_table_by_id(net, rp->mr_table_set ? rp->mr_table : RT_TABLE_MR_DEFAULT);
}

bool ipmr_is_daemon_socket(sock *sk) { return sk->sk_type == SOCK_RAW && inet_sk(sk)->inet_num == IPPROTO_IGMP; }

void ipmr_all_forwarding(net_namespace *net, int delta) {
  inet_devconf *all = ipv4_devconf_all(net);
  WRITE_ONCE(all->data[IPV4_DEVCONF_MC_FORWARDING - 1], all->data[IPV4_DEVCONF_MC_FORWARDING - 1] + delta);
  inet_netconf_notify(net, NETCONFA_MC_FORWARDING, NETCONFA_IFINDEX_ALL, all);
}

}  // namespace

void ipmr_socket_destruct(sock *sk) {
  net_namespace *net = &init_net;
  rtnl_guard g;
  ipmr_table *mrt;
  list_for_each_entry (mrt, &net->ipv4.mr_tables, list) {
    if (mrt->mroute_sk != sk) continue;
    ipmr_all_forwarding(net, -1);
    rcu_assign_pointer(mrt->mroute_sk, nullptr);
    ipmr_table_clean(mrt, false);
  }
}

int ipmr_socket_setopt(sock *sk, int optname, u32 optval, unsigned int optlen) {
  net_namespace *net = &init_net;
  if (!ipmr_is_daemon_socket(sk)) return -EOPNOTSUPP;
  ipmr_table *mrt = ipmr_socket_table(net, sk);
  if (!mrt) return -ENOENT;
  if (optname != MRT_INIT && sk != rcu_dereference(mrt->mroute_sk) && !ns_capable(net->user_ns, CAP_NET_ADMIN))
    return -EACCES;

  switch (optname) {
    case MRT_INIT: {
      if (optlen != sizeof(int)) return -EINVAL;
      rtnl_guard g;
      if (mrt->mroute_sk) return -EADDRINUSE;
      int err = ip_router_alert_control(sk, 1, ipmr_socket_destruct);
      if (err) return err;
      rcu_assign_pointer(mrt->mroute_sk, sk);
      ipmr_all_forwarding(net, 1);
      return 0;
    }
    case MRT_DONE:
      if (sk != rcu_dereference(mrt->mroute_sk)) return -EACCES;
      return ip_router_alert_control(sk, 0, nullptr);
    case MRT_ADD_VIF:
    case MRT_DEL_VIF: {
      if (optlen != sizeof(ipmr_vif_control)) return -EINVAL;
      ipmr_vif_control vif;
      if (copy_from_user(&vif, optval, sizeof(vif))) return -EFAULT;
      if (vif.vifc_vifi >= MAXVIFS) return -ENFILE;
      rtnl_guard g;
      if (optname == MRT_ADD_VIF) return ipmr_vif_add(net, mrt, &vif, sk == mrt->mroute_sk);
      return ipmr_vif_delete(mrt, vif.vifc_vifi, 0, nullptr);
    }
    case MRT_ADD_MFC:
    case MRT_DEL_MFC:
    case MRT_ADD_MFC_PROXY:
    case MRT_DEL_MFC_PROXY: {
      if (optlen != sizeof(ipmr_cache_control)) return -EINVAL;
      ipmr_cache_control mfc;
      if (copy_from_user(&mfc, optval, sizeof(mfc))) return -EFAULT;
      int parent = (optname == MRT_ADD_MFC || optname == MRT_DEL_MFC) ? -1 : mfc.mfcc_parent;
      rtnl_guard g;
      if (optname == MRT_DEL_MFC || optname == MRT_DEL_MFC_PROXY) return ipmr_cache_delete(mrt, &mfc, parent);
      return ipmr_cache_add(net, mrt, &mfc, sk == mrt->mroute_sk, parent);
    }
    case MRT_ASSERT: {
      if (optlen != sizeof(int)) return -EINVAL;
      int v;
      if (copy_from_user(&v, optval, sizeof(v))) return -EFAULT;
      mrt->mroute_do_assert = v != 0;
      return 0;
    }
    case MRT_TABLE: {
      if (optlen != sizeof(u32)) return -EINVAL;
      u32 v;
      if (copy_from_user(&v, optval, sizeof(v))) return -EFAULT;
      if (v >= 1000000000) return -EINVAL;
      rtnl_guard g;
      if (sk == mrt->mroute_sk) return -EBUSY;
      if (!ipmr_table_by_id(net, v) && !ipmr_table_create(net, v)) return -ENOMEM;
      raw_sk(sk)->mr_table = v;
      raw_sk(sk)->mr_table_set = true;
      return 0;
    }
    default:
      return -ENOPROTOOPT;
  }
}

int ipmr_socket_getopt(sock *sk, int optname, u32 optval, u32 optlen) {
  net_namespace *net = &init_net;
  if (!ipmr_is_daemon_socket(sk)) return -EOPNOTSUPP;
  ipmr_table *mrt = ipmr_socket_table(net, sk);
  if (!mrt) return -ENOENT;
  if (sk != rcu_dereference(mrt->mroute_sk) && !ns_capable(net->user_ns, CAP_NET_ADMIN)) return -EACCES;
  u32 val;
  switch (optname) {
    case MRT_VERSION:
      val = IPMR_VERSION;
      break;
    case MRT_ASSERT:
      val = mrt->mroute_do_assert ? 1 : 0;
      break;
    default:
      return -ENOPROTOOPT;
  }
  u32 len;
  if (copy_from_user(&len, optlen, sizeof(len))) return -EFAULT;
  if (len > sizeof(u32)) len = sizeof(u32);
  if (copy_to_user(optlen, &len, sizeof(len))) return -EFAULT;
  // The most significant bytes first.
  u8 bytes[4] = {(u8)(val >> 24), (u8)(val >> 16), (u8)(val >> 8), (u8)val};
  if (len && copy_to_user(optval, bytes, len)) return -EFAULT;
  return 0;
}

int ipmr_socket_ioctl(sock *sk, int cmd, unsigned long arg) {
  net_namespace *net = &init_net;
  if (cmd != SIOCGETVIFCNT && cmd != SIOCGETSGCNT) return -ENOIOCTLCMD;
  ipmr_table *mrt = ipmr_socket_table(net, sk);
  if (!mrt) return -ENOENT;
  if (cmd == SIOCGETVIFCNT) {
    ipmr_vif_req vr;
    if (copy_from_user(&vr, (u32)arg, sizeof(vr))) return -EFAULT;
    if (vr.vifi >= mrt->maxvif) return -EINVAL;
    {
      rcu_read_guard g;
      ipmr_vif *v = &mrt->vif_table[vr.vifi];
      if (!READ_ONCE(v->dev)) return -EADDRNOTAVAIL;
      vr.icount = v->pkt_in;
      vr.ocount = v->pkt_out;
      vr.ibytes = v->bytes_in;
      vr.obytes = v->bytes_out;
    }
    return copy_to_user((u32)arg, &vr, sizeof(vr)) ? -EFAULT : 0;
  }
  ipmr_sg_req sr;
  if (copy_from_user(&sr, (u32)arg, sizeof(sr))) return -EFAULT;
  {
    rcu_read_guard g;
    ipmr_cache_entry *c = ipmr_cache_lookup(mrt, sr.src, sr.grp);
    if (!c) return -EADDRNOTAVAIL;
    sr.pktcnt = c->mfc_un.res.pkt;
    sr.bytecnt = c->mfc_un.res.bytes;
    sr.wrong_if = c->mfc_un.res.wrong_if;
  }
  return copy_to_user((u32)arg, &sr, sizeof(sr)) ? -EFAULT : 0;
}

// ---------------------------------------------------------------------------
// Upcalls.

int ipmr_upcall(ipmr_table *mrt, skbuff *pkt, int vifi, int assert) {
  skbuff *skb = alloc_skb(128, GFP_ATOMIC);
  if (!skb) return -ENOBUFS;
  const iphdr *oh = ip_hdr(pkt);
  unsigned ihl = (oh->version_ihl & 0xf) * 4u;
  skb_reset_network_header(skb);
  u8 *h = skb_put(skb, ihl);
  memcpy(h, oh, ihl);
  h[9] = 0;
  h[10] = (u8)vifi;
  if (dst_entry *dst = skb_dst(pkt)) {
    dst_hold(dst);
    skb_dst_set(skb, dst);
  }
  u8 *t = skb_put(skb, sizeof(ipmr_upcall_trailer));
  memset(t, 0, sizeof(ipmr_upcall_trailer));
  t[0] = (u8)assert;
  h[8] = (u8)assert;
  iphdr *iph = (iphdr *)h;
  iph->tot_len = cpu_to_be16((u16)(ihl + sizeof(ipmr_upcall_trailer)));
  skb->transport_header = skb->network_header;

  rcu_read_guard g;
  sock *sk = rcu_dereference(mrt->mroute_sk);
  if (!sk) {
    kfree_skb(skb);
    return -EINVAL;
  }
  int ret = sock_queue_rcv_skb(sk, skb);
  if (ret < 0) {
    if (net_ratelimit()) pr_warn("mroute: pending queue full, dropping entries\n");
    kfree_skb(skb);
  }
  return ret;
}

// ---------------------------------------------------------------------------
// Routing netlink.

namespace {

struct ipmr_mfc_stats {
  u64 mfcs_packets;
  u64 mfcs_bytes;
  u64 mfcs_wrong_if;
};
static_assert(sizeof(ipmr_mfc_stats) == 24);

int put_addr(skbuff *skb, int type, be32 a) { return nla_put(skb, type, 4, &a); }

}  // namespace

int ipmr_fill_route_attrs(ipmr_table *mrt, skbuff *skb, ipmr_cache_entry *c, rtmsg *rtm) {
  if (c->mfc_parent >= MAXVIFS) return -ENOENT;
  if (net_device *pdev = READ_ONCE(mrt->vif_table[c->mfc_parent].dev))
    if (nla_put_u32(skb, RTA_IIF, (u32)pdev->ifindex) < 0) return -EMSGSIZE;
  netlink_attr *mp = nla_nest_start(skb, RTA_MULTIPATH);
  if (!mp) return -EMSGSIZE;
  for (int ct = c->mfc_un.res.minvif; ct < c->mfc_un.res.maxvif; ct++) {
    net_device *dev = READ_ONCE(mrt->vif_table[ct].dev);
    if (!dev || c->mfc_un.res.ttls[ct] >= 255) continue;
    auto *nhp = (rtnexthop *)nla_reserve_nohdr(skb, sizeof(rtnexthop));
    if (!nhp) {
      nla_nest_cancel(skb, mp);
      return -EMSGSIZE;
    }
    nhp->rtnh_len = sizeof(rtnexthop);
    nhp->rtnh_flags = 0;
    nhp->rtnh_hops = c->mfc_un.res.ttls[ct];
    nhp->rtnh_ifindex = dev->ifindex;
  }
  nla_nest_end(skb, mp);
  ipmr_mfc_stats st = {c->mfc_un.res.pkt, c->mfc_un.res.bytes, c->mfc_un.res.wrong_if};
  if (nla_put(skb, RTA_MFC_STATS, sizeof(st), &st) < 0) return -EMSGSIZE;
  rtm->rtm_type = RTN_MULTICAST;
  return 1;
}

int ipmr_fill_route(ipmr_table *mrt, skbuff *skb, u32 portid, u32 seq, ipmr_cache_entry *c, int cmd, int flags) {
  nlmsghdr *nlh = nlmsg_put(skb, portid, seq, cmd, sizeof(rtmsg), flags);
  if (!nlh) return -EMSGSIZE;
  auto *rtm = (rtmsg *)nlmsg_data(nlh);
  rtm->rtm_family = RTNL_FAMILY_IPMR;
  rtm->rtm_dst_len = 32;
  rtm->rtm_src_len = 32;
  rtm->rtm_tos = 0;
  rtm->rtm_table = (u8)mrt->id;
  rtm->rtm_type = RTN_MULTICAST;
  rtm->rtm_scope = RT_SCOPE_UNIVERSE;
  rtm->rtm_protocol = (c->mfc_flags & MFC_STATIC) ? 4 : 17;
  rtm->rtm_flags = 0;
  if (nla_put_u32(skb, RTA_TABLE, mrt->id) < 0 || put_addr(skb, RTA_SRC, c->mfc_origin) < 0 ||
      put_addr(skb, RTA_DST, c->mfc_mcastgrp) < 0)
    goto fail;
  {
    int err = ipmr_fill_route_attrs(mrt, skb, c, rtm);
    if (err < 0 && err != -ENOENT) goto fail;
  }
  nlmsg_end(skb, nlh);
  return 0;
fail:
  nlmsg_cancel(skb, nlh);
  return -EMSGSIZE;
}

void ipmr_route_notify(ipmr_table *mrt, ipmr_cache_entry *c, int cmd) {
  net_namespace *net = &init_net;
  size_t len = c->mfc_parent >= MAXVIFS ? 36 : 76 + 8 * (size_t)mrt->maxvif;
  skbuff *skb = nlmsg_new(len, GFP_ATOMIC);
  int err = -ENOBUFS;
  if (skb) {
    err = ipmr_fill_route(mrt, skb, 0, 0, c, cmd, 0);
    if (err >= 0) {
      rtnl_notify(skb, net, 0, RTNLGRP_IPV4_MROUTE, nullptr, GFP_ATOMIC);
      return;
    }
    kfree_skb(skb);
  }
  rtnl_set_sk_err(net, RTNLGRP_IPV4_MROUTE, err);
}

int ipmr_route_dump(skbuff *skb, netlink_dump_state *cb) {
  net_namespace *net = &init_net;
  long s_t = cb->args[0], s_h = cb->args[1], s_e = cb->args[2];
  long t = 0, h = 0, e = 0;
  u32 portid = NETLINK_CB(cb->skb).portid, seq = cb->nlh->nlmsg_seq;
  ipmr_table *mrt;
  rcu_read_guard g;
  list_for_each_entry_rcu (mrt, &net->ipv4.mr_tables, list) {
    if (t < s_t) goto next_table;
    if (t > s_t) s_h = 0;
    for (h = s_h; h <= IPMR_CACHE_LINES; h++) {
      e = 0;
      ipmr_cache_entry *c;
      if (h < IPMR_CACHE_LINES) {
        list_for_each_entry_rcu (c, &mrt->mfc_cache_array[h], list) {
          if (e < s_e) goto next_entry;
          if (ipmr_fill_route(mrt, skb, portid, seq, c, RTM_NEWROUTE, NLM_F_MULTI) < 0) goto done;
        next_entry:
          e++;
        }
      } else {
        bh_guard bh;
        spin_lock_guard l(&ipmr_unres_lock);
        list_for_each_entry (c, &mrt->mfc_unres_queue, list) {
          if (e < s_e) goto next_unres;
          if (ipmr_fill_route(mrt, skb, portid, seq, c, RTM_NEWROUTE, NLM_F_MULTI) < 0) goto done;
        next_unres:
          e++;
        }
      }
      e = s_e = 0;
    }
    s_h = 0;
  next_table:
    t++;
  }
done:
  cb->args[2] = e;
  cb->args[1] = h;
  cb->args[0] = t;
  return (int)skb->len;
}

int ipmr_route_query(net_namespace *net, skbuff *skb, be32 saddr, be32 daddr, void *rtmv, int nowait) {
  auto *rtm = (rtmsg *)rtmv;
  ipmr_table *mrt = ipmr_table_by_id(net, RT_TABLE_MR_DEFAULT);
  if (!mrt) return -ENOENT;
  rcu_read_guard g;
  ipmr_cache_entry *c = ipmr_cache_lookup(mrt, saddr, daddr);
  net_device *dev = skb->dev;
  int vif = dev ? ipmr_vif_by_device(mrt, dev) : -1;
  if (!c && vif >= 0) c = ipmr_cache_lookup_any(mrt, daddr, vif);
  if (!c) {
    if (nowait) return -EAGAIN;
    if (vif < 0) return -ENODEV;
    // A copy, not a clone: the queued request grows its own attributes
    // while the original is on its way to the requester.
    skbuff *skb2 = skb_copy(skb, GFP_ATOMIC);
    if (!skb2) return -ENOMEM;
    NETLINK_CB(skb2).portid = ((nlmsghdr *)skb->data)->nlmsg_pid;
    skb_push(skb2, sizeof(iphdr));
    skb_reset_network_header(skb2);
    iphdr *iph = ip_hdr(skb2);
    memset(iph, 0, sizeof(*iph));
    iph->version_ihl = 5;  // version 0 marks a route request
    iph->saddr = saddr;
    iph->daddr = daddr;
    skb2->dev = dev;
    return ipmr_queue_unresolved(mrt, vif, skb2);
  }
  // The requester asked to hear of changes (flag 0x100).
  if (!nowait && (rtm->rtm_flags & 0x100)) c->mfc_flags |= MFC_NOTIFY;
  return ipmr_fill_route_attrs(mrt, skb, c, rtm);
}

// ---------------------------------------------------------------------------
// /proc/net/ip_mr_vif and /proc/net/ip_mr_cache.

namespace {

int ipmr_vif_show(seq_file *seq, void *) {
  ipmr_table *mrt = ipmr_table_by_id(seq_file_single_net(seq), RT_TABLE_MR_DEFAULT);
  if (!mrt) return -ENOENT;
  seq_puts(seq, "Interface      BytesIn  PktsIn  BytesOut PktsOut Flags Local    Remote\n");
  rcu_read_guard g;
  for (int i = 0; i < mrt->maxvif; i++) {
    const ipmr_vif *v = &mrt->vif_table[i];
    net_device *dev = READ_ONCE(v->dev);
    if (!dev) continue;
    seq_printf(seq, "%2d %-10s %8ld %7ld  %8ld %7ld %05X %08X %08X\n", i, dev->name, (long)v->bytes_in,
               (long)v->pkt_in, (long)v->bytes_out, (long)v->pkt_out, v->flags, be32_to_cpu(v->local),
               be32_to_cpu(v->remote));
  }
  return 0;
}

void ipmr_cache_show_entry(seq_file *seq, ipmr_table *mrt, const ipmr_cache_entry *c, bool resolved) {
  seq_printf(seq, "%08X %08X %-3hd", be32_to_cpu(c->mfc_mcastgrp), be32_to_cpu(c->mfc_origin), (short)c->mfc_parent);
  if (resolved) {
    seq_printf(seq, " %8lu %8lu %8lu", (unsigned long)c->mfc_un.res.pkt, (unsigned long)c->mfc_un.res.bytes,
               (unsigned long)c->mfc_un.res.wrong_if);
    for (int n = c->mfc_un.res.minvif; n < c->mfc_un.res.maxvif; n++)
      if (READ_ONCE(mrt->vif_table[n].dev) && c->mfc_un.res.ttls[n] < 255)
        seq_printf(seq, " %2d:%-3d", n, c->mfc_un.res.ttls[n]);
  } else {
    seq_printf(seq, " %8lu %8lu %8lu", 0ul, 0ul, 0ul);
  }
  seq_putc(seq, '\n');
}

int ipmr_cache_show(seq_file *seq, void *) {
  ipmr_table *mrt = ipmr_table_by_id(seq_file_single_net(seq), RT_TABLE_MR_DEFAULT);
  if (!mrt) return -ENOENT;
  seq_puts(seq, "Group    Origin   Iif     Pkts    Bytes    Wrong Oifs\n");
  rcu_read_guard g;
  for (auto &line : mrt->mfc_cache_array) {
    ipmr_cache_entry *c;
    list_for_each_entry_rcu (c, &line, list) ipmr_cache_show_entry(seq, mrt, c, true);
  }
  bh_guard bh;
  spin_lock_guard l(&ipmr_unres_lock);
  ipmr_cache_entry *c;
  list_for_each_entry (c, &mrt->mfc_unres_queue, list) ipmr_cache_show_entry(seq, mrt, c, false);
  return 0;
}

int ipmr_vif_open(inode *ino, file *f) { return single_open_net(ino, f, ipmr_vif_show); }
int ipmr_cache_open(inode *ino, file *f) { return single_open_net(ino, f, ipmr_cache_show); }

constinit const file_operations ipmr_vif_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = ipmr_vif_open, .release = single_release_net};
constinit const file_operations ipmr_cache_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = ipmr_cache_open, .release = single_release_net};

void ipmr_tables_free(net_namespace *net) {
  {
    rtnl_guard g;
    ipmr_table *mrt, *next;
    list_for_each_entry_safe (mrt, next, &net->ipv4.mr_tables, list) {
      list_del(&mrt->list);
      del_timer_sync(&mrt->ipmr_expire_timer);
      ipmr_table_clean(mrt, true);
      kfree(mrt);
    }
  }
  // The rules core takes the routing-netlink lock itself.
  if (net->ipv4.mr_rules_ops) fib_rules_unregister(net->ipv4.mr_rules_ops);
  net->ipv4.mr_rules_ops = nullptr;
}

}  // namespace

int ipmr_namespace_init(net_namespace *net) {
  fib_rules_ops *ops = fib_rules_register(&ipmr_rules_ops_template, net);
  if (IS_ERR(ops)) return (int)PTR_ERR(ops);
  INIT_LIST_HEAD(&net->ipv4.mr_tables);
  ipmr_table *mrt = ipmr_table_by_id(net, RT_TABLE_MR_DEFAULT);
  if (!mrt) mrt = ipmr_table_create(net, RT_TABLE_MR_DEFAULT);
  if (!mrt) {
    fib_rules_unregister(ops);
    return -ENOMEM;
  }
  int err = fib_default_rule_add(ops, 0x7fff, RT_TABLE_MR_DEFAULT, 0);
  if (err) {
    del_timer_sync(&mrt->ipmr_expire_timer);
    {
      rtnl_guard g;
      ipmr_table_clean(mrt, true);
    }
    list_del(&mrt->list);
    kfree(mrt);
    fib_rules_unregister(ops);
    return err;
  }
  net->ipv4.mr_rules_ops = ops;
  if (!proc_create("ip_mr_vif", 0444, net->proc_net, &ipmr_vif_fops)) goto proc_fail;
  if (!proc_create("ip_mr_cache", 0444, net->proc_net, &ipmr_cache_fops)) {
    remove_proc_entry("ip_mr_vif", net->proc_net);
    goto proc_fail;
  }
  return 0;
proc_fail:
  ipmr_tables_free(net);
  return -ENOMEM;
}

void ipmr_namespace_exit(net_namespace *net) {
  remove_proc_entry("ip_mr_cache", net->proc_net);
  remove_proc_entry("ip_mr_vif", net->proc_net);
  ipmr_tables_free(net);
}

namespace {
pernet_ops ipmr_net_ops = {.init = ipmr_namespace_init, .exit = ipmr_namespace_exit};
notifier_block ipmr_notifier = {.notifier_call = ipmr_device_notify, .next = nullptr, .priority = 0};
}  // namespace

int ipmr_init() {
  ipmr_cache_slab = kmem_cache_create("ip_mrt_cache", sizeof(ipmr_cache_entry), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
                                      nullptr);
  int err = register_pernet_subsys(&ipmr_net_ops);
  if (err) goto fail_cache;
  err = register_netdevice_notifier(&ipmr_notifier);
  if (err) goto fail_pernet;
  rtnl_register(RTNL_FAMILY_IPMR, RTM_GETROUTE, nullptr, ipmr_route_dump, nullptr);
  return 0;
fail_pernet:
  unregister_pernet_subsys(&ipmr_net_ops);
fail_cache:
  kmem_cache_destroy(ipmr_cache_slab);
  return err;
}
