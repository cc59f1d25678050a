// What surrounds the route entries: the generations that make every cached
// route stale at once, the "net/ipv4/route" settings, the address this host
// records in IP options, the get-route request, and routing's start-up.
#include <veska/bottom_half.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/inetdevice.h>
#include <veska/inetpeer.h>
#include <veska/ip.h>
#include <veska/ip_fib.h>
#include <veska/ip_ident.h>
#include <veska/jiffies.h>
#include <veska/mroute.h>
#include <veska/net_namespace.h>
#include <veska/net_sysctl.h>
#include <veska/netdevice.h>
#include <veska/netlink.h>
#include <veska/netlink_attr.h>
#include <veska/panic.h>
#include <veska/random.h>
#include <veska/route.h>
#include <veska/xfrm.h>
#include <veska/rtnetlink.h>
#include <veska/slab.h>

#include "route_internal.h"

int ip_rt_gc_thresh;
int ip_rt_max_size;
int ip_rt_gc_min_interval = HZ / 2;
int ip_rt_gc_timeout = 300 * HZ;
int ip_rt_gc_interval = 60 * HZ;
int ip_rt_redirect_load = HZ / 50;
int ip_rt_redirect_number = 9;
int ip_rt_redirect_silence = (HZ / 50) << (9 + 1);
int ip_rt_error_cost = HZ;
int ip_rt_error_burst = 5 * HZ;
int ip_rt_gc_elasticity = 8;
int ip_rt_mtu_expires = 10 * 60 * HZ;
int ip_rt_min_pmtu = 512 + 20 + 20;
int ip_rt_min_advmss = 256;

// Realm accounting, one table of 256 entries (the one processor's).
struct ip_rt_acct_entry {
  u32 o_bytes, o_packets, i_bytes, i_packets;
};
static_assert(sizeof(ip_rt_acct_entry) == 16);
ip_rt_acct_entry *ip_rt_acct;

void ip_route_flush_cache(net_namespace *net) {
  __atomic_add_fetch(&net->ipv4.rt_genid, 1, __ATOMIC_RELAXED);
  fib_lookup_memo_flush();
}

void ip_route_multicast_event(in_device *in_dev) { ip_route_flush_cache(dev_net(in_dev->dev)); }

int ip_route_flush_sysctl(sysctl_table *ctl, int write, char *, size_t *, loff_t *) {
  if (!write) return -EINVAL;
  // Whatever was written: the act of writing is the request.
  net_namespace *net = (net_namespace *)ctl->extra1;
  ip_route_flush_cache(net);
  __atomic_add_fetch(&net->ipv4.fnhe_genid, 1, __ATOMIC_RELAXED);
  return 0;
}

void ip_route_get_source(u8 *addr, skbuff *skb, ip_dst *rt) {
  be32 src;
  if (!rt->is_input) {
    src = ip_hdr(skb)->saddr;
  } else {
    const iphdr *iph = ip_hdr(skb);
    flow4 fl4 = {};
    fl4.daddr = iph->daddr;
    fl4.saddr = iph->saddr;
    fl4.flowi4_tos = RT_TOS(iph->tos);
    fl4.flowi4_oif = rt->dst.dev->ifindex;
    fl4.flowi4_iif = skb->dev->ifindex;
    fl4.flowi4_mark = skb->mark;
    net_namespace *net = dev_net(rt->dst.dev);
    rcu_read_guard rcu;
    fib_result res = {};
    if (ip_route_fib_lookup(net, &fl4, &res) == 0)
      src = fib_result_prefsrc(net, &res);
    else
      src = inet_select_addr(rt->dst.dev, rt->gateway.raw ? rt->gateway : iph->daddr, RT_SCOPE_UNIVERSE);
  }
  __builtin_memcpy(addr, &src, 4);
}

// ---------------------------------------------------------------------------
// Get-route.

namespace {

constexpr u32 RTM_F_NOTIFY = 0x100, RTM_F_LOOKUP_TABLE = 0x1000;

// The attributes a get-route request may carry; the others pass unchecked.
constinit const netlink_attr_policy get_route_policy[RTA_MARK + 1] = {
    {NLA_UNSPEC, 0}, {NLA_U32, 0}, {NLA_U32, 0}, {NLA_U32, 0}, {NLA_U32, 0}, {NLA_U32, 0},
    {NLA_U32, 0},    {NLA_U32, 0}, {NLA_UNSPEC, 0}, {NLA_UNSPEC, 0}, {NLA_UNSPEC, 0}, {NLA_U32, 0},
    {NLA_UNSPEC, 0}, {NLA_UNSPEC, 0}, {NLA_UNSPEC, 0}, {NLA_U32, 0}, {NLA_U32, 0},
};

be32 attr_addr(netlink_attr *nla) { return nla ? be32{nla_get_u32(nla)} : be32{0}; }
u32 attr_u32(netlink_attr *nla) { return nla ? nla_get_u32(nla) : 0; }
int put_addr(skbuff *skb, int type, be32 a) { return nla_put(skb, type, 4, &a); }

}  // namespace

int ip_route_fill_message(net_namespace *net, be32 dst, be32 src, u32 table_id, flow4 *fl4, skbuff *skb, u32 portid,
                          u32 seq, int event, int nowait, unsigned flags) {
  ip_dst *rt = skb_ip_dst(skb);
  nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(rtmsg), (int)flags);
  if (!nlh) return -EMSGSIZE;
  auto *r = (rtmsg *)nlmsg_data(nlh);
  r->rtm_family = 2;
  r->rtm_dst_len = 32;
  r->rtm_src_len = 0;
  r->rtm_tos = fl4->flowi4_tos;
  r->rtm_table = (u8)(table_id < 256 ? table_id : RT_TABLE_COMPAT);
  r->rtm_type = (u8)rt->type;
  r->rtm_scope = RT_SCOPE_UNIVERSE;
  r->rtm_protocol = 0;
  r->rtm_flags = (rt->flags & ~0xffffu) | RTM_F_CLONED;
  if (rt->flags & RTCF_NOTIFY) r->rtm_flags |= RTM_F_NOTIFY;
  if (ip_params(skb)->flags & IPSKB_DOREDIRECT) r->rtm_flags |= RTCF_DOREDIRECT;

  long expires = 0;
  u32 metrics[RTAX_MAX];
  if (nla_put_u32(skb, RTA_TABLE, table_id) || put_addr(skb, RTA_DST, dst)) goto fail;
  if (src.raw) {
    r->rtm_src_len = 32;
    if (put_addr(skb, RTA_SRC, src)) goto fail;
  }
  if (rt->dst.dev && nla_put_u32(skb, RTA_OIF, (u32)rt->dst.dev->ifindex)) goto fail;
  if (rt->dst.tclassid && nla_put_u32(skb, RTA_FLOW, rt->dst.tclassid)) goto fail;
  if (!rt->is_input && fl4->saddr != src && put_addr(skb, RTA_PREFSRC, fl4->saddr)) goto fail;
  if (rt->uses_gateway && put_addr(skb, RTA_GATEWAY, rt->gateway)) goto fail;

  if (rt->dst.expires) {
    long left = (long)(rt->dst.expires - jiffies);
    expires = left > 0 ? left : 0;
  }
  __builtin_memcpy(metrics, dst_metrics_ptr(&rt->dst), sizeof(metrics));
  if (rt->pmtu && expires) metrics[RTAX_MTU - 1] = rt->pmtu;
  if (rtnetlink_put_metrics(skb, metrics) < 0) goto fail;
  if (fl4->flowi4_mark && nla_put_u32(skb, RTA_MARK, fl4->flowi4_mark)) goto fail;

  if (rt->is_input) {
    if (ipv4_is_multicast(dst) && !ipv4_is_local_multicast(dst) &&
        ipv4_devconf_get_block(ipv4_devconf_all(net), IPV4_DEVCONF_MC_FORWARDING)) {
      int err = ipmr_route_query(net, skb, fl4->saddr, fl4->daddr, r, nowait);
      if (err <= 0) {
        if (err == 0) return 0;
        goto fail;
      }
    } else if (nla_put_u32(skb, RTA_IIF, (u32)skb->dev->ifindex)) {
      goto fail;
    }
  }
  if (rtnl_put_cacheinfo(skb, &rt->dst, 0, expires, (u32)rt->dst.error) < 0) goto fail;
  nlmsg_end(skb, nlh);
  return 0;

fail:
  nlmsg_cancel(skb, nlh);
  return -EMSGSIZE;
}

int ip_rtm_get_route(skbuff *in_skb, nlmsghdr *nlh) {
  net_namespace *net = &init_net;
  netlink_attr *tb[RTA_MARK + 1];
  if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(rtmsg))) return -EINVAL;
  int err = nlmsg_parse(nlh, sizeof(rtmsg), tb, RTA_MARK, get_route_policy);
  if (err < 0) return err;
  auto *rtm = (rtmsg *)nlmsg_data(nlh);

  skbuff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
  if (!skb) return -ENOBUFS;
  // A dummy IPv4 header at the start, so input routing and the options
  // code see an ICMP packet.
  skb_reset_mac_header(skb);
  skb_reset_network_header(skb);
  ip_hdr(skb)->protocol = IPPROTO_ICMP;
  skb_reserve(skb, 176 + (int)sizeof(iphdr));

  be32 src = attr_addr(tb[RTA_SRC]);
  be32 dst = attr_addr(tb[RTA_DST]);
  int iif = (int)attr_u32(tb[RTA_IIF]);
  u32 mark = attr_u32(tb[RTA_MARK]);
  flow4 fl4 = {};
  fl4.daddr = dst;
  fl4.saddr = src;
  fl4.flowi4_tos = rtm->rtm_tos;
  fl4.flowi4_oif = (int)attr_u32(tb[RTA_OIF]);
  fl4.flowi4_mark = mark;

  ip_dst *rt = nullptr;
  if (iif) {
    net_device *dev = __dev_get_by_index(net, iif);
    if (!dev) {
      kfree_skb(skb);
      return -ENODEV;
    }
    skb->protocol = cpu_to_be16(ETH_P_IP);
    skb->dev = dev;
    skb->mark = mark;
    {
      bh_guard bh;
      err = ip_route_input_noref(skb, dst, src, rtm->rtm_tos, dev);
      if (!err) skb_dst_force(skb);
    }
    rt = skb_ip_dst(skb);
    if (!err && rt->dst.error) err = -rt->dst.error;
  } else {
    rt = ip_route_output_flow(net, &fl4, nullptr);
    err = 0;
    if (IS_ERR(rt))
      err = (int)PTR_ERR(rt);
    else
      skb_dst_set(skb, &rt->dst);
  }
  if (err) {
    kfree_skb(skb);
    return err;
  }
  if (rtm->rtm_flags & RTM_F_NOTIFY) rt->flags |= RTCF_NOTIFY;
  u32 table_id = (rtm->rtm_flags & RTM_F_LOOKUP_TABLE) ? rt->table_id : RT_TABLE_MAIN;
  u32 portid = NETLINK_CB(in_skb).portid;
  err = ip_route_fill_message(net, dst, src, table_id, &fl4, skb, portid, nlh->nlmsg_seq, RTM_NEWROUTE, 0, 0);
  if (err < 0) {
    kfree_skb(skb);
    return err;
  }
  return rtnl_unicast(skb, net, portid);
}

// ---------------------------------------------------------------------------
// The settings and start-up.

namespace {

constinit sysctl_table route_table[] = {
    {"gc_thresh", &ip_rt_gc_thresh, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"max_size", &ip_rt_max_size, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"gc_min_interval", &ip_rt_gc_min_interval, sizeof(int), 0644, nullptr, proc_dointvec_jiffies, nullptr, nullptr,
     nullptr},
    {"gc_min_interval_ms", &ip_rt_gc_min_interval, sizeof(int), 0644, nullptr, proc_dointvec_ms_jiffies, nullptr,
     nullptr, nullptr},
    {"gc_timeout", &ip_rt_gc_timeout, sizeof(int), 0644, nullptr, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
    {"gc_interval", &ip_rt_gc_interval, sizeof(int), 0644, nullptr, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
    {"redirect_load", &ip_rt_redirect_load, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"redirect_number", &ip_rt_redirect_number, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr,
     nullptr},
    {"redirect_silence", &ip_rt_redirect_silence, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr,
     nullptr},
    {"error_cost", &ip_rt_error_cost, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"error_burst", &ip_rt_error_burst, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"gc_elasticity", &ip_rt_gc_elasticity, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"mtu_expires", &ip_rt_mtu_expires, sizeof(int), 0644, nullptr, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
    {"min_pmtu", &ip_rt_min_pmtu, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"min_adv_mss", &ip_rt_min_advmss, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {},
};

constinit sysctl_table flush_template[] = {
    {"flush", nullptr, sizeof(int), 0200, nullptr, ip_route_flush_sysctl, nullptr, nullptr, nullptr},
    {},
};

int flush_sysctl_net_init(net_namespace *net) {
  sysctl_table *tbl = flush_template;
  if (net != &init_net) {
    tbl = (sysctl_table *)kmalloc(sizeof(flush_template), GFP_KERNEL);
    if (!tbl) return -ENOMEM;
    __builtin_memcpy(tbl, flush_template, sizeof(flush_template));
  }
  tbl[0].extra1 = net;
  net->ipv4.route_hdr = register_net_sysctl(net, "net/ipv4/route", tbl);
  if (!net->ipv4.route_hdr) {
    if (tbl != flush_template) kfree(tbl);
    return -ENOMEM;
  }
  return 0;
}
void flush_sysctl_net_exit(net_namespace *net) {
  sysctl_table_header *h = net->ipv4.route_hdr;
  net->ipv4.route_hdr = nullptr;
  if (h) unregister_net_sysctl_table(h);
}

int generation_net_init(net_namespace *net) {
  net->ipv4.rt_genid = 0;
  net->ipv4.fnhe_genid = 0;
  net->ipv4.dev_addr_genid = (int)get_random_int();
  return 0;
}

int peer_net_init(net_namespace *net) {
  auto *base = (inet_peer_base *)kmalloc(sizeof(inet_peer_base), GFP_KERNEL);
  if (!base) return -ENOMEM;
  inet_peer_base_init(base);
  net->ipv4.peers = base;
  return 0;
}
void peer_net_exit(net_namespace *net) {
  inet_peer_base *base = net->ipv4.peers;
  net->ipv4.peers = nullptr;
  inetpeer_invalidate_tree(base);
  kfree(base);
}

constinit pernet_ops flush_ops = {{}, flush_sysctl_net_init, flush_sysctl_net_exit, nullptr, nullptr, 0};
constinit pernet_ops generation_ops = {{}, generation_net_init, nullptr, nullptr, nullptr, 0};
constinit pernet_ops peer_ops = {{}, peer_net_init, peer_net_exit, nullptr, nullptr, 0};

kmem_cache *ip_dst_cache;

}  // namespace

void ip_route_sysctl_register() {
  if (!register_net_sysctl(&init_net, "net/ipv4/route", route_table)) panic("IP: failed to register net/ipv4/route\n");
}

void ip_route_init() {
  ip_idents_init();
  ip_rt_acct = (ip_rt_acct_entry *)kzalloc(256 * sizeof(ip_rt_acct_entry), GFP_KERNEL);
  if (!ip_rt_acct) panic("IP: failed to allocate ip_rt_acct\n");
  ip_dst_cache = kmem_cache_create("ip_dst_cache", sizeof(ip_dst), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  ip_dst_ops.kmem_cachep = ip_dst_cache;
  ip_blackhole_dst_ops.kmem_cachep = ip_dst_cache;
  atomic64_set(&ip_dst_ops.pcpuc_entries, 0);
  atomic64_set(&ip_blackhole_dst_ops.pcpuc_entries, 0);
  // No collector: nothing limits the number of entries.
  ip_dst_ops.gc_thresh = ~0u;
  ip_rt_gc_thresh = -1;
  ip_rt_max_size = 0x7fffffff;

  devinet_init();
  fib_frontend_init();
  xfrm_setup();
  xfrm4_setup();

  rtnl_register(2, RTM_GETROUTE, ip_rtm_get_route, nullptr, nullptr);
  if (register_pernet_subsys(&flush_ops) || register_pernet_subsys(&generation_ops) ||
      register_pernet_subsys(&peer_ops))
    panic("IP: failed to set up routing\n");
}
