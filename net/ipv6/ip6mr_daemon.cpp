// The daemon's side of IPv6 multicast routing: socket options 200-211 and
// the counter ioctls on its raw ICMPv6 socket, the upcalls queued on it,
// routing-netlink family 129 (announcements, dumps, route queries), the
// /proc files and start-up.
#include <veska/addrconf.h>
#include <veska/capability.h>
#include <veska/errno.h>
#include <veska/inet.h>
#include <veska/inet_sock.h>
#include <veska/inetdevice.h>
#include <veska/ip6_route.h>
#include <veska/ip_fib.h>
#include <veska/ipv6.h>
#include <veska/mroute6.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/netlink.h>
#include <veska/netlink_attr.h>
#include <veska/notifier.h>
#include <veska/printk.h>
#include <veska/proc_net.h>
#include <veska/route.h>
#include <veska/rtnetlink.h>
#include <veska/slab.h>
#include <veska/sock.h>
#include <veska/string.h>
#include <veska/uaccess.h>

#include "ip6mr_internal.h"

namespace {

constexpr int RTA_MFC6_STATS = 17;

bool is_icmpv6_raw(const sock *sk) { return sk->sk_type == SOCK_RAW && inet_sk(sk)->inet_num == IPPROTO_ICMPV6; }

void all_forwarding(net_namespace *net, int delta) {
  inet6_device_config *all = ipv6_devconf_all(net);
  if (!all) return;
  WRITE_ONCE(all->mc_forwarding, all->mc_forwarding + delta);
  inet6_netconf_notify(net, NETCONFA_MC_FORWARDING, NETCONFA_IFINDEX_ALL, all);
}

}  // namespace

int ip6mr_socket_done(sock *sk) {
  net_namespace *net = sock_net(sk);
  ip6mr_table *mrt = ip6mr_get_table(net);
  // Every raw socket's close asks; only the routing socket itself can make
  // itself the routing socket, so the answer for the others needs no lock
  // (and their close may come with the lock held).
  if (!mrt || READ_ONCE(mrt->mroute6_sk) != sk) return -EACCES;
  rtnl_guard g;
  if (mrt->mroute6_sk != sk) return -EACCES;
  rcu_assign_pointer(mrt->mroute6_sk, nullptr);
  all_forwarding(net, -1);
  ip6mr_tables_clean(mrt, false);
  return 0;
}

int ip6_mroute_setsockopt(sock *sk, int optname, u32 optval, unsigned optlen) {
  net_namespace *net = sock_net(sk);
  ip6mr_table *mrt = ip6mr_get_table(net);
  if (!mrt) return -ENOENT;
  if (optname != MRT6_INIT && sk != rcu_dereference(mrt->mroute6_sk) && !ns_capable(net->user_ns, CAP_NET_ADMIN))
    return -EACCES;
  switch (optname) {
    case MRT6_INIT: {
      if (!is_icmpv6_raw(sk)) return -EOPNOTSUPP;
      if (optlen < sizeof(int)) return -EINVAL;
      rtnl_guard g;
      if (mrt->mroute6_sk) return -EADDRINUSE;
      rcu_assign_pointer(mrt->mroute6_sk, sk);
      all_forwarding(net, 1);
      return 0;
    }
    case MRT6_DONE:
      return ip6mr_socket_done(sk);
    case MRT6_ADD_MIF: {
      if (optlen < sizeof(mif6ctl)) return -EINVAL;
      mif6ctl vif;
      if (copy_from_user(&vif, optval, sizeof(vif))) return -EFAULT;
      if (vif.mif6c_mifi >= MAXMIFS) return -ENFILE;
      rtnl_guard g;
      return ip6mr_vif_add(net, mrt, &vif, sk == mrt->mroute6_sk);
    }
    case MRT6_DEL_MIF: {
      if (optlen < sizeof(u16)) return -EINVAL;
      u16 mifi;
      if (copy_from_user(&mifi, optval, sizeof(mifi))) return -EFAULT;
      rtnl_guard g;
      LIST_HEAD(batch);
      int err = ip6mr_vif_delete(mrt, mifi, &batch);
      unregister_netdevice_many(&batch);
      return err;
    }
    case MRT6_ADD_MFC:
    case MRT6_DEL_MFC:
    case MRT6_ADD_MFC_PROXY:
    case MRT6_DEL_MFC_PROXY: {
      if (optlen < sizeof(mf6cctl)) return -EINVAL;
      mf6cctl mfc;
      if (copy_from_user(&mfc, optval, sizeof(mfc))) return -EFAULT;
      int parent = (optname == MRT6_ADD_MFC || optname == MRT6_DEL_MFC) ? -1 : mfc.mf6cc_parent;
      rtnl_guard g;
      if (optname == MRT6_DEL_MFC || optname == MRT6_DEL_MFC_PROXY) return ip6mr_mfc_delete(mrt, &mfc, parent);
      return ip6mr_mfc_add(net, mrt, &mfc, sk == mrt->mroute6_sk, parent);
    }
    case MRT6_ASSERT: {
      if (optlen != sizeof(int)) return -EINVAL;
      int v;
      if (copy_from_user(&v, optval, sizeof(v))) return -EFAULT;
      mrt->mroute_do_assert = v != 0;
      return 0;
    }
    default:
      // The register interface (208) and table choice (209) do not exist.
      return -ENOPROTOOPT;
  }
}

int ip6_mroute_getsockopt(sock *sk, int optname, u32 optval, u32 optlen) {
  ip6mr_table *mrt = ip6mr_get_table(sock_net(sk));
  if (!mrt) return -ENOENT;
  u32 val;
  switch (optname) {
    case MRT6_VERSION:
      val = IP6MR_VERSION;
      break;
    case MRT6_ASSERT:
      val = mrt->mroute_do_assert;
      break;
    default:
      return -ENOPROTOOPT;
  }
  int len;
  if (copy_from_user(&len, optlen, sizeof(len))) return -EFAULT;
  if (len < 0) return -EINVAL;
  if (len > (int)sizeof(u32)) len = sizeof(u32);
  if (copy_to_user(optlen, &len, sizeof(len))) return -EFAULT;
  if (len && copy_to_user(optval, &val, (unsigned)len)) return -EFAULT;
  return 0;
}

int ip6mr_ioctl(sock *sk, int cmd, unsigned long arg) {
  if (cmd != SIOCGETMIFCNT_IN6 && cmd != SIOCGETSGCNT_IN6) return -ENOIOCTLCMD;
  ip6mr_table *mrt = ip6mr_get_table(sock_net(sk));
  if (!mrt) return -ENOENT;
  if (cmd == SIOCGETMIFCNT_IN6) {
    sioc_mif_req6 vr;
    if (copy_from_user(&vr, (u32)arg, sizeof(vr))) return -EFAULT;
    if (vr.mifi >= mrt->maxvif) return -EINVAL;
    {
      rcu_read_guard g;
      const mif6 *v = &mrt->vif6_table[vr.mifi];
      if (!READ_ONCE(v->dev)) return -EADDRNOTAVAIL;
      vr.icount = v->pkt_in;
      vr.ocount = v->pkt_out;
      vr.ibytes = v->bytes_in;
      vr.obytes = v->bytes_out;
    }
    return copy_to_user((u32)arg, &vr, sizeof(vr)) ? -EFAULT : 0;
  }
  sioc_sg_req6 sr;
  if (copy_from_user(&sr, (u32)arg, sizeof(sr))) return -EFAULT;
  {
    rcu_read_guard g;
    mfc6_entry *c = ip6mr_cache_find(mrt, &sr.src.sin6_addr, &sr.grp.sin6_addr);
    if (!c) return -EADDRNOTAVAIL;
    sr.pktcnt = c->mfc_un.res.pkt;
    sr.bytecnt = c->mfc_un.res.bytes;
    sr.wrong_if = c->mfc_un.res.wrong_if;
  }
  return copy_to_user((u32)arg, &sr, sizeof(sr)) ? -EFAULT : 0;
}

// ---------------------------------------------------------------------------
// Upcalls: the packet's header, then the message the daemon reads.

int ip6mr_upcall(ip6mr_table *mrt, skbuff *pkt, int vifi, int type) {
  skbuff *skb = alloc_skb(sizeof(ipv6hdr) + sizeof(mrt6msg), GFP_ATOMIC);
  if (!skb) return -ENOBUFS;
  skb_reset_network_header(skb);
  u8 *h = skb_put(skb, sizeof(ipv6hdr));
  memcpy(h, ipv6_hdr(pkt), sizeof(ipv6hdr));
  skb_reset_transport_header(skb);
  auto *msg = (mrt6msg *)skb_put(skb, sizeof(mrt6msg));
  memset(msg, 0, sizeof(*msg));
  msg->im6_msgtype = (u8)type;
  msg->im6_mif = (u16)vifi;
  msg->im6_src = ipv6_hdr(pkt)->saddr;
  msg->im6_dst = ipv6_hdr(pkt)->daddr;
  skb_pull(skb, sizeof(ipv6hdr));
  skb->ip_summed = CHECKSUM_UNNECESSARY;
  if (dst_entry *dst = skb_dst(pkt)) {
    dst_hold(dst);
    skb_dst_set(skb, dst);
  }
  rcu_read_guard g;
  sock *sk = rcu_dereference(mrt->mroute6_sk);
  if (!sk) {
    kfree_skb(skb);
    return -EINVAL;
  }
  int ret = sock_queue_rcv_skb(sk, skb);
  if (ret < 0) {
    if (net_ratelimit()) pr_warn("mroute6: pending queue full, dropping entries\n");
    kfree_skb(skb);
  }
  return ret;
}

// ---------------------------------------------------------------------------
// Routing netlink.

namespace {

struct mfc6_stats {
  u64 packets;
  u64 bytes;
  u64 wrong_if;
};
static_assert(sizeof(mfc6_stats) == 24);

int fill_route(ip6mr_table *mrt, skbuff *skb, u32 portid, u32 seq, mfc6_entry *c, int cmd, int flags) {
  nlmsghdr *nlh = nlmsg_put(skb, portid, seq, cmd, sizeof(rtmsg), flags);
  if (!nlh) return -EMSGSIZE;
  auto *rtm = (rtmsg *)nlmsg_data(nlh);
  rtm->rtm_family = RTNL_FAMILY_IP6MR;
  rtm->rtm_dst_len = 128;
  rtm->rtm_src_len = 128;
  rtm->rtm_tos = 0;
  rtm->rtm_table = (u8)mrt->id;
  rtm->rtm_type = RTN_MULTICAST;
  rtm->rtm_scope = RT_SCOPE_UNIVERSE;
  rtm->rtm_protocol = (c->mfc_flags & MFC6_STATIC) ? 4 : 17;
  rtm->rtm_flags = 0;
  if (nla_put_u32(skb, RTA_TABLE, mrt->id) < 0 || nla_put(skb, RTA_SRC, 16, &c->mf6c_origin) < 0 ||
      nla_put(skb, RTA_DST, 16, &c->mf6c_mcastgrp) < 0)
    goto fail;
  if (c->mf6c_parent < MAXMIFS && ip6mr_fill_mroute(mrt, skb, c, rtm) < 0) goto fail;
  nlmsg_end(skb, nlh);
  return 0;
fail:
  nlmsg_cancel(skb, nlh);
  return -EMSGSIZE;
}

}  // namespace

int ip6mr_fill_mroute(ip6mr_table *mrt, skbuff *skb, mfc6_entry *c, rtmsg *rtm) {
  if (c->mf6c_parent >= MAXMIFS) return -ENOENT;
  if (net_device *pdev = READ_ONCE(mrt->vif6_table[c->mf6c_parent].dev))
    if (nla_put_u32(skb, RTA_IIF, (u32)pdev->ifindex) < 0) return -EMSGSIZE;
  netlink_attr *mp = nla_nest_start(skb, RTA_MULTIPATH);
  if (!mp) return -EMSGSIZE;
  for (int ct = c->mfc_un.res.minvif; ct < c->mfc_un.res.maxvif; ct++) {
    net_device *dev = READ_ONCE(mrt->vif6_table[ct].dev);
    if (!dev || c->mfc_un.res.ttls[ct] == 255) continue;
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
  mfc6_stats st = {c->mfc_un.res.pkt, c->mfc_un.res.bytes, c->mfc_un.res.wrong_if};
  if (nla_put(skb, RTA_MFC6_STATS, sizeof(st), &st) < 0) return -EMSGSIZE;
  rtm->rtm_type = RTN_MULTICAST;
  return 1;
}

void ip6mr_route_notify(ip6mr_table *mrt, mfc6_entry *c, int cmd) {
  net_namespace *net = &init_net;
  size_t len = c->mf6c_parent >= MAXMIFS ? 76 : 116 + 8 * (size_t)mrt->maxvif;
  skbuff *skb = nlmsg_new(len, GFP_ATOMIC);
  int err = -ENOBUFS;
  if (skb) {
    err = fill_route(mrt, skb, 0, 0, c, cmd, 0);
    if (err >= 0) {
      rtnl_notify(skb, net, 0, RTNLGRP_IPV6_MROUTE, nullptr, GFP_ATOMIC);
      return;
    }
    kfree_skb(skb);
  }
  rtnl_set_sk_err(net, RTNLGRP_IPV6_MROUTE, err);
}

int ip6mr_route_dump(skbuff *skb, netlink_dump_state *cb) {
  ip6mr_table *mrt = ip6mr_get_table(&init_net);
  if (!mrt) return 0;
  long s_h = cb->args[0], s_e = cb->args[1];
  long h, e = 0;
  u32 portid = NETLINK_CB(cb->skb).portid, seq = cb->nlh->nlmsg_seq;
  rcu_read_guard g;
  for (h = s_h; h <= MFC6_LINES; h++) {
    e = 0;
    mfc6_entry *c;
    if (h < MFC6_LINES) {
      list_for_each_entry_rcu (c, &mrt->mfc6_cache_array[h], list) {
        if (e >= s_e && fill_route(mrt, skb, portid, seq, c, RTM_NEWROUTE, NLM_F_MULTI) < 0) goto done;
        e++;
      }
    } else {
      bh_guard bh;
      spin_lock_guard l(&ip6mr_unres_lock);
      list_for_each_entry (c, &mrt->mfc6_unres_queue, list) {
        if (e >= s_e && fill_route(mrt, skb, portid, seq, c, RTM_NEWROUTE, NLM_F_MULTI) < 0) goto done;
        e++;
      }
    }
    s_e = 0;
  }
  e = 0;
done:
  cb->args[0] = h;
  cb->args[1] = e;
  return (int)skb->len;
}

int ip6mr_route_fill_query(net_namespace *net, skbuff *skb, rtmsg *rtm, u32 portid) {
  ip6mr_table *mrt = ip6mr_get_table(net);
  if (!mrt) return -ENOENT;
  auto *rt = (ip6_dst *)skb_dst(skb);
  if (!rt) return -ENODEV;
  // The pair is the message's own: a query names one source and group,
  // which the reply already carries as /128 addresses.
  in6_addr src = rt->src_key.addr, grp = rt->dst_key.addr;
  {
    auto *attrs = (const netlink_attr *)((u8 *)rtm + NLMSG_ALIGN(sizeof(rtmsg)));
    int len = (int)(skb->tail - (const u8 *)attrs);
    if (const netlink_attr *a = nla_find(attrs, len, RTA_DST); a && nla_len(a) >= 16) memcpy(&grp, nla_data(a), 16);
    if (const netlink_attr *a = nla_find(attrs, len, RTA_SRC); a && nla_len(a) >= 16) memcpy(&src, nla_data(a), 16);
  }
  rcu_read_guard g;
  mfc6_entry *c = ip6mr_cache_find(mrt, &src, &grp);
  net_device *dev = skb->dev;
  int vif = dev ? ip6mr_find_vif(mrt, dev) : -1;
  if (!c && vif >= 0) c = ip6mr_cache_find_any(mrt, &grp, vif);
  if (c) {
    // The requester asked to hear of changes (flag 0x100).
    if (rtm->rtm_flags & 0x100) c->mfc_flags |= MFC6_NOTIFY;
    return ip6mr_fill_mroute(mrt, skb, c, rtm);
  }
  if (vif < 0) return -ENODEV;
  // A copy, not a clone: the queued query grows its own attributes later.
  skbuff *skb2 = skb_copy(skb, GFP_ATOMIC);
  if (!skb2) return -ENOMEM;
  NETLINK_CB(skb2).portid = portid;
  skb_push(skb2, sizeof(ipv6hdr));
  skb_reset_network_header(skb2);
  auto *iph = ipv6_hdr(skb2);
  memset(iph, 0, sizeof(*iph));  // version 0 marks a pending query
  iph->nexthdr = NEXTHDR_NONE;
  iph->saddr = src;
  iph->daddr = grp;
  skb2->dev = dev;
  return ip6mr_cache_unresolved(mrt, vif, skb2);
}

// ---------------------------------------------------------------------------
// /proc/net/ip6_mr_vif and /proc/net/ip6_mr_cache.

namespace {

int vif_show(seq_file *seq, void *) {
  ip6mr_table *mrt = ip6mr_get_table(seq_file_single_net(seq));
  if (!mrt) return -ENOENT;
  seq_puts(seq, "Interface      BytesIn  PktsIn  BytesOut PktsOut Flags\n");
  rcu_read_guard g;
  for (int i = 0; i < mrt->maxvif; i++) {
    const mif6 *v = &mrt->vif6_table[i];
    net_device *dev = READ_ONCE(v->dev);
    if (!dev) continue;
    seq_printf(seq, "%2d %-10s %8ld %7ld  %8ld %7ld %05X\n", i, dev->name, (long)v->bytes_in, (long)v->pkt_in,
               (long)v->bytes_out, (long)v->pkt_out, v->flags);
  }
  return 0;
}

void cache_show_entry(seq_file *seq, ip6mr_table *mrt, const mfc6_entry *c, bool resolved) {
  seq_printf(seq, "%pI6 %pI6 %-3hd", &c->mf6c_mcastgrp, &c->mf6c_origin, (short)c->mf6c_parent);
  if (!resolved) {
    seq_printf(seq, " %8lu %8lu %8lu\n", 0ul, 0ul, 0ul);
    return;
  }
  seq_printf(seq, " %8lu %8lu %8lu", (unsigned long)c->mfc_un.res.pkt, (unsigned long)c->mfc_un.res.bytes,
             (unsigned long)c->mfc_un.res.wrong_if);
  for (int n = c->mfc_un.res.minvif; n < c->mfc_un.res.maxvif; n++)
    if (READ_ONCE(mrt->vif6_table[n].dev) && c->mfc_un.res.ttls[n] < 255)
      seq_printf(seq, " %2d:%-3d", n, c->mfc_un.res.ttls[n]);
  seq_putc(seq, '\n');
}

int cache_show(seq_file *seq, void *) {
  ip6mr_table *mrt = ip6mr_get_table(seq_file_single_net(seq));
  if (!mrt) return -ENOENT;
  seq_puts(seq,
           "Group                            Origin                           Iif      Pkts  Bytes     Wrong  Oifs\n");
  rcu_read_guard g;
  for (auto &line : mrt->mfc6_cache_array) {
    mfc6_entry *c;
    list_for_each_entry_rcu (c, &line, list) cache_show_entry(seq, mrt, c, true);
  }
  bh_guard bh;
  spin_lock_guard l(&ip6mr_unres_lock);
  mfc6_entry *c;
  list_for_each_entry (c, &mrt->mfc6_unres_queue, list) cache_show_entry(seq, mrt, c, false);
  return 0;
}

int vif_open(inode *ino, file *f) { return single_open_net(ino, f, vif_show); }
int cache_open(inode *ino, file *f) { return single_open_net(ino, f, cache_show); }

constinit const file_operations vif_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = vif_open, .release = single_release_net};
constinit const file_operations cache_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = cache_open, .release = single_release_net};

void table_free(net_namespace *net) {
  ip6mr_table *mrt = net->ipv6.mrt6;
  if (!mrt) return;
  rtnl_guard g;
  del_timer_sync(&mrt->ipmr_expire_timer);
  ip6mr_tables_clean(mrt, true);
  net->ipv6.mrt6 = nullptr;
  kfree(mrt);
}

int ip6mr_net_init(net_namespace *net) {
  auto *mrt = (ip6mr_table *)kzalloc(sizeof(ip6mr_table), GFP_KERNEL);
  if (!mrt) return -ENOMEM;
  mrt->id = RT6_TABLE_MR_DEFAULT;
  for (auto &line : mrt->mfc6_cache_array) INIT_LIST_HEAD(&line);
  INIT_LIST_HEAD(&mrt->mfc6_unres_queue);
  setup_timer(&mrt->ipmr_expire_timer, ip6mr_unres_timer, (unsigned long)mrt);
  net->ipv6.mrt6 = mrt;
  if (!proc_create("ip6_mr_vif", 0444, net->proc_net, &vif_fops)) goto fail;
  if (!proc_create("ip6_mr_cache", 0444, net->proc_net, &cache_fops)) {
    remove_proc_entry("ip6_mr_vif", net->proc_net);
    goto fail;
  }
  return 0;
fail:
  table_free(net);
  return -ENOMEM;
}

void ip6mr_net_exit(net_namespace *net) {
  remove_proc_entry("ip6_mr_cache", net->proc_net);
  remove_proc_entry("ip6_mr_vif", net->proc_net);
  table_free(net);
}

pernet_ops ip6mr_net_ops = {.init = ip6mr_net_init, .exit = ip6mr_net_exit};
notifier_block ip6mr_notifier = {.notifier_call = ip6mr_device_event, .next = nullptr, .priority = 0};

}  // namespace

int ip6mr_init() {
  ip6mr_cache_slab = kmem_cache_create("ip6_mrt_cache", sizeof(mfc6_entry), 0, SLAB_HWCACHE_ALIGN, nullptr);
  if (!ip6mr_cache_slab) return -ENOMEM;
  int err = register_pernet_subsys(&ip6mr_net_ops);
  if (err) goto fail_cache;
  err = register_netdevice_notifier(&ip6mr_notifier);
  if (err) goto fail_pernet;
  rtnl_register(RTNL_FAMILY_IP6MR, RTM_GETROUTE, nullptr, ip6mr_route_dump, nullptr);
  return 0;
fail_pernet:
  unregister_pernet_subsys(&ip6mr_net_ops);
fail_cache:
  kmem_cache_destroy(ip6mr_cache_slab);
  ip6mr_cache_slab = nullptr;
  return err;
}

void ip6mr_cleanup() {
  (void)rtnl_unregister(RTNL_FAMILY_IP6MR, RTM_GETROUTE);
  unregister_netdevice_notifier(&ip6mr_notifier);
  unregister_pernet_subsys(&ip6mr_net_ops);
  kmem_cache_destroy(ip6mr_cache_slab);
  ip6mr_cache_slab = nullptr;
}
