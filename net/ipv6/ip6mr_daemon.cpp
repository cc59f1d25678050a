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
#include <veska/mroute_core.h>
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

void ip6mr_family::show_pair(seq_file *seq, const mfc6_entry *c) {
  seq_printf(seq, "%pI6 %pI6 %-3hd", &c->mf6c_mcastgrp, &c->mf6c_origin, (short)c->mf6c_parent);
}

void ip6mr_family::show_vif(seq_file *seq, int vifi, const mif6 *v, const net_device *dev) {
  seq_printf(seq, "%2d %-10s %8ld %7ld  %8ld %7ld %05X\n", vifi, dev->name, (long)v->bytes_in, (long)v->pkt_in,
             (long)v->bytes_out, (long)v->pkt_out, v->flags);
}

namespace {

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
    default:
      // The register interface (208) and table choice (209) do not exist.
      return mr_core::setsockopt<ip6mr_family>(net, mrt, sk, optname, optval, optlen);
  }
}

int ip6_mroute_getsockopt(sock *sk, int optname, u32 optval, u32 optlen) {
  ip6mr_table *mrt = ip6mr_get_table(sock_net(sk));
  if (!mrt) return -ENOENT;
  return mr_core::getsockopt<ip6mr_family>(mrt, optname, optval, optlen);
}

int ip6mr_ioctl(sock *sk, int cmd, unsigned long arg) {
  if (cmd != SIOCGETMIFCNT_IN6 && cmd != SIOCGETSGCNT_IN6) return -ENOIOCTLCMD;
  return mr_core::counter_ioctl<ip6mr_family>(ip6mr_get_table(sock_net(sk)), cmd, arg);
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
  return mr_core::upcall_deliver<ip6mr_family>(mrt, skb, pkt);
}

// ---------------------------------------------------------------------------
// Routing netlink.

int ip6mr_fill_mroute(ip6mr_table *mrt, skbuff *skb, mfc6_entry *c, rtmsg *rtm) {
  return mr_core::fill_attrs<ip6mr_family>(mrt, skb, c, rtm);
}

void ip6mr_route_notify(ip6mr_table *mrt, mfc6_entry *c, int cmd) { mr_core::route_notify<ip6mr_family>(mrt, c, cmd); }

int ip6mr_route_dump(skbuff *skb, netlink_dump_state *cb) {
  ip6mr_table *mrt = ip6mr_get_table(&init_net);
  if (!mrt) return 0;
  long h = cb->args[0], e = 0;
  u32 portid = NETLINK_CB(cb->skb).portid, seq = cb->nlh->nlmsg_seq;
  rcu_read_guard g;
  (void)mr_core::dump_table<ip6mr_family>(mrt, skb, portid, seq, h, e, cb->args[1]);
  cb->args[0] = h;
  cb->args[1] = e;
  return (int)skb->len;
}

int ip6mr_route_fill_query(net_namespace *net, skbuff *skb, rtmsg *rtm, u32 portid) {
  ip6mr_table *mrt = ip6mr_get_table(net);
  if (!mrt) return -ENOENT;
  auto *rt = to_ip6_dst(skb_dst(skb));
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
  return mr_core::route_query<ip6mr_family>(mrt, skb, src, grp, rtm, 0, portid);
}

// ---------------------------------------------------------------------------
// /proc/net/ip6_mr_vif and /proc/net/ip6_mr_cache.

namespace {

int vif_show(seq_file *seq, void *) {
  return mr_core::vif_show<ip6mr_family>(seq, ip6mr_get_table(seq_file_single_net(seq)),
                                         "Interface      BytesIn  PktsIn  BytesOut PktsOut Flags\n");
}

int cache_show(seq_file *seq, void *) {
  return mr_core::cache_show<ip6mr_family>(
      seq, ip6mr_get_table(seq_file_single_net(seq)),
      "Group                            Origin                           Iif      Pkts  Bytes     Wrong  Oifs\n");
}

using vif_file = mr_core::net_single_file<vif_show>;
using cache_file = mr_core::net_single_file<cache_show>;

}  // namespace

void ip6mr_family::tables_free(net_namespace *net) {
  ip6mr_table *mrt = net->ipv6.mrt6;
  if (!mrt) return;
  rtnl_guard g;
  del_timer_sync(&mrt->ipmr_expire_timer);
  ip6mr_tables_clean(mrt, true);
  net->ipv6.mrt6 = nullptr;
  kfree(mrt);
}

namespace {

int ip6mr_net_init(net_namespace *net) {
  auto *mrt = (ip6mr_table *)kzalloc(sizeof(ip6mr_table), GFP_KERNEL);
  if (!mrt) return -ENOMEM;
  mr_core::table_init<ip6mr_family>(mrt, RT6_TABLE_MR_DEFAULT, ip6mr_unres_timer);
  net->ipv6.mrt6 = mrt;
  return mr_core::namespace_files_init<ip6mr_family>(net, &vif_file::fops, &cache_file::fops);
}

void ip6mr_net_exit(net_namespace *net) { mr_core::namespace_exit<ip6mr_family>(net); }

pernet_ops ip6mr_net_ops = {.init = ip6mr_net_init, .exit = ip6mr_net_exit};
notifier_block ip6mr_notifier = {.notifier_call = ip6mr_device_event, .next = nullptr, .priority = 0};

}  // namespace

int ip6mr_init() {
  ip6mr_cache_slab = kmem_cache_create("ip6_mrt_cache", sizeof(mfc6_entry), 0, SLAB_HWCACHE_ALIGN, nullptr);
  if (!ip6mr_cache_slab) return -ENOMEM;
  int err = mr_core::family_register(&ip6mr_net_ops, &ip6mr_notifier, RTNL_FAMILY_IP6MR, ip6mr_route_dump);
  if (err) {
    kmem_cache_destroy(ip6mr_cache_slab);
    ip6mr_cache_slab = nullptr;
  }
  return err;
}

void ip6mr_cleanup() {
  (void)rtnl_unregister(RTNL_FAMILY_IP6MR, RTM_GETROUTE);
  unregister_netdevice_notifier(&ip6mr_notifier);
  unregister_pernet_subsys(&ip6mr_net_ops);
  kmem_cache_destroy(ip6mr_cache_slab);
  ip6mr_cache_slab = nullptr;
}
