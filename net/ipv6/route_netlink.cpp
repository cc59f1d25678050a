// IPv6 route messages: new, delete and get route requests parsed into
// configuration records, the answer to a route query, the route message
// of replies, dumps and the notifications to the IPv6 route group.
#include <veska/bottom_half.h>
#include <veska/errno.h>
#include <veska/fib_rules.h>
#include <veska/ip6_route.h>
#include <veska/jiffies.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/netlink.h>
#include <veska/netlink_attr.h>
#include <veska/printk.h>
#include <veska/route.h>
#include <veska/rtnetlink.h>
#include <veska/mroute6.h>
#include <veska/skbuff.h>
#include <veska/slab.h>

#include "ip6_route_internal.h"

namespace {

constexpr int RTA6_MAX = 22, RTA_MARK6 = 16, RTA_PREF = 20;
constexpr unsigned RTNLGRP_IPV6_ROUTE = 11;
constexpr u32 RTM_F_PREFIX = 0x800;
constexpr u8 ICMPV6_ROUTER_PREF_LOW = 3, ICMPV6_ROUTER_PREF_HIGH = 1;

constinit const netlink_attr_policy rtm_ipv6_policy[RTA6_MAX + 1] = {
    [RTA_UNSPEC] = {},
    [RTA_DST] = {},
    [RTA_SRC] = {},
    [RTA_IIF] = {NLA_U32, 0},
    [RTA_OIF] = {NLA_U32, 0},
    [RTA_GATEWAY] = {NLA_UNSPEC, 16},
    [RTA_PRIORITY] = {NLA_U32, 0},
    [RTA_PREFSRC] = {},
    [RTA_METRICS] = {NLA_NESTED, 0},
    [RTA_MULTIPATH] = {NLA_UNSPEC, 8},
    [10] = {}, [11] = {}, [12] = {}, [13] = {}, [14] = {}, [15] = {}, [16] = {}, [17] = {}, [18] = {}, [19] = {},
    [RTA_PREF] = {NLA_U8, 0},
    [RTA_ENCAP_TYPE] = {NLA_U16, 0},
    [RTA_ENCAP] = {NLA_NESTED, 0},
};

int rtm_to_route_config(skbuff *skb, nlmsghdr *nlh, ip6_route_config *cfg) {
  netlink_attr *tb[RTA6_MAX + 1];
  if (nlh->nlmsg_len < NLMSG_HDRLEN + sizeof(rtmsg)) return -EINVAL;
  int err = nlmsg_parse(nlh, sizeof(rtmsg), tb, RTA6_MAX, rtm_ipv6_policy);
  if (err < 0) return err;
  auto *rtm = (rtmsg *)nlmsg_data(nlh);
  memset(cfg, 0, sizeof(*cfg));
  cfg->fc_table = rtm->rtm_table;
  cfg->fc_dst_len = rtm->rtm_dst_len;
  cfg->fc_src_len = rtm->rtm_src_len;
  cfg->fc_flags = RTF_UP;
  cfg->fc_protocol = rtm->rtm_protocol;
  cfg->fc_type = rtm->rtm_type;
  switch (rtm->rtm_type) {
    case RTN_UNREACHABLE:
    case RTN_BLACKHOLE:
    case RTN_PROHIBIT:
    case RTN_THROW:
    case RTN_REFUSED:
      cfg->fc_flags |= RTF_REJECT;
      break;
    case RTN_LOCAL:
      cfg->fc_flags |= RTF_LOCAL;
      break;
    default:
      break;
  }
  if (rtm->rtm_flags & RTM_F_CLONED) cfg->fc_flags |= RTF_CACHE;
  cfg->fc_nlinfo.portid = NETLINK_CB(skb).portid;
  cfg->fc_nlinfo.nlh = nlh;
  cfg->fc_nlinfo.nl_net = &init_net;
  if (tb[RTA_GATEWAY]) {
    memcpy(&cfg->fc_gateway, nla_data(tb[RTA_GATEWAY]), 16);
    cfg->fc_flags |= RTF_GATEWAY;
  }
  if (tb[RTA_DST]) {
    int plen = (rtm->rtm_dst_len + 7) >> 3;
    if (nla_len(tb[RTA_DST]) < plen) return -EINVAL;
    memcpy(&cfg->fc_dst, nla_data(tb[RTA_DST]), (size_t)plen);
  }
  if (tb[RTA_SRC]) {
    int plen = (rtm->rtm_src_len + 7) >> 3;
    if (nla_len(tb[RTA_SRC]) < plen) return -EINVAL;
    memcpy(&cfg->fc_src, nla_data(tb[RTA_SRC]), (size_t)plen);
  }
  if (tb[RTA_PREFSRC] && nla_len(tb[RTA_PREFSRC]) >= 16) memcpy(&cfg->fc_prefsrc, nla_data(tb[RTA_PREFSRC]), 16);
  if (tb[RTA_OIF]) cfg->fc_ifindex = (int)nla_get_u32(tb[RTA_OIF]);
  if (tb[RTA_PRIORITY]) cfg->fc_metric = nla_get_u32(tb[RTA_PRIORITY]);
  if (tb[RTA_METRICS]) {
    cfg->fc_mx = (netlink_attr *)nla_data(tb[RTA_METRICS]);
    cfg->fc_mx_len = nla_len(tb[RTA_METRICS]);
  }
  if (tb[RTA_TABLE] && nla_len(tb[RTA_TABLE]) >= 4) cfg->fc_table = nla_get_u32(tb[RTA_TABLE]);
  if (tb[RTA_MULTIPATH]) {
    cfg->fc_mp = (netlink_attr *)nla_data(tb[RTA_MULTIPATH]);
    cfg->fc_mp_len = nla_len(tb[RTA_MULTIPATH]);
  }
  if (tb[RTA_PREF]) {
    u8 pref = nla_get_u8(tb[RTA_PREF]);
    if (pref != ICMPV6_ROUTER_PREF_LOW && pref != ICMPV6_ROUTER_PREF_HIGH) pref = 0;
    cfg->fc_flags |= RTF_PREF(pref);
  }
  if (tb[RTA_ENCAP]) cfg->fc_encap = tb[RTA_ENCAP];
  if (tb[RTA_ENCAP_TYPE]) cfg->fc_encap_type = *(const u16 *)nla_data(tb[RTA_ENCAP_TYPE]);
  return 0;
}

int inet6_rtm_newroute(skbuff *skb, nlmsghdr *nlh) {
  ip6_route_config cfg;
  int err = rtm_to_route_config(skb, nlh, &cfg);
  if (err < 0) return err;
  return cfg.fc_mp ? ip6_route_config_add_multipath(&cfg) : ip6_route_config_add(&cfg);
}

int inet6_rtm_delroute(skbuff *skb, nlmsghdr *nlh) {
  ip6_route_config cfg;
  int err = rtm_to_route_config(skb, nlh, &cfg);
  if (err < 0) return err;
  return cfg.fc_mp ? ip6_route_config_del_multipath(&cfg) : ip6_route_config_del(&cfg);
}

int inet6_rtm_getroute(skbuff *in_skb, nlmsghdr *nlh) {
  net_namespace *net = &init_net;
  netlink_attr *tb[RTA6_MAX + 1];
  int err = nlmsg_parse(nlh, sizeof(rtmsg), tb, RTA6_MAX, rtm_ipv6_policy);
  if (err < 0) return err;
  flow6 fl6 = {};
  if (tb[RTA_SRC]) {
    if (nla_len(tb[RTA_SRC]) < 16) return -EINVAL;
    memcpy(&fl6.saddr, nla_data(tb[RTA_SRC]), 16);
  }
  if (tb[RTA_DST]) {
    if (nla_len(tb[RTA_DST]) < 16) return -EINVAL;
    memcpy(&fl6.daddr, nla_data(tb[RTA_DST]), 16);
  }
  int iif = tb[RTA_IIF] ? (int)nla_get_u32(tb[RTA_IIF]) : 0;
  int oif = tb[RTA_OIF] ? (int)nla_get_u32(tb[RTA_OIF]) : 0;
  if (tb[RTA_MARK6] && nla_len(tb[RTA_MARK6]) >= 4) fl6.flowi6_mark = nla_get_u32(tb[RTA_MARK6]);
  dst_entry *dst;
  if (iif) {
    net_device *dev = __dev_get_by_index(net, iif);
    if (!dev) return -ENODEV;
    fl6.flowi6_iif = iif;
    int flags = ipv6_addr_any(&fl6.saddr) ? 0 : RT6_LOOKUP_F_HAS_SADDR;
    dst = ip6_route_input_flow(net, dev, &fl6, flags);
  } else {
    fl6.flowi6_oif = oif;
    dst = ip6_route_output(net, nullptr, &fl6);
  }
  skbuff *skb = alloc_skb(4096 - 256, GFP_KERNEL);
  if (!skb) {
    dst_release(dst);
    return -ENOBUFS;
  }
  skb_reserve(skb, 216);
  skb_dst_set(skb, dst);
  // A multicast query is answered by the input device's slot.
  if (iif) skb->dev = __dev_get_by_index(net, iif);
  err = ip6_route_fill(skb, to_ip6_dst(dst), &fl6.daddr, &fl6.saddr, iif, RTM_NEWROUTE, NETLINK_CB(in_skb).portid,
                       nlh->nlmsg_seq, 0, 0, 0);
  if (err < 0) {
    kfree_skb(skb);
    return err;
  }
  return rtnl_unicast(skb, net, NETLINK_CB(in_skb).portid);
}

struct dump_arg {
  skbuff *skb;
  netlink_dump_state *cb;
};

int dump_one(ip6_dst *rt, dump_arg *arg) {
  const nlmsghdr *nlh = arg->cb->nlh;
  int prefix = 0;
  if (nlh->nlmsg_len >= (u32)nlmsg_msg_size(sizeof(rtmsg))) {
    auto *rtm = (const rtmsg *)nlmsg_data(nlh);
    prefix = (rtm->rtm_flags & RTM_F_PREFIX) != 0;
  }
  return ip6_route_fill(arg->skb, rt, nullptr, nullptr, 0, RTM_NEWROUTE, NETLINK_CB(arg->cb->skb).portid,
                        nlh->nlmsg_seq, prefix, 0, NLM_F_MULTI);
}

}  // namespace

int ip6_route_dump_node(fib6_tree_walker *w) {
  auto *arg = (dump_arg *)w->args;
  for (ip6_dst *rt = w->leaf; rt; rt = rt6_next(rt)) {
    int res = dump_one(rt, arg);
    if (res < 0) {
      w->leaf = rt;
      return 1;
    }
  }
  w->leaf = nullptr;
  return 0;
}

namespace {

int fib6_dump_done(netlink_dump_state *cb) {
  auto *w = (fib6_tree_walker *)cb->args[2];
  if (w) {
    if (cb->args[4]) {
      cb->args[4] = 0;
      bh_guard g;
      list_del(&w->lh);
    }
    cb->args[2] = 0;
    kfree(w);
  }
  cb->done = (int (*)(netlink_dump_state *))cb->args[3];
  return cb->done ? cb->done(cb) : 0;
}

int fib6_dump_table(fib6_table *table, skbuff *skb, netlink_dump_state *cb) {
  auto *w = (fib6_tree_walker *)cb->args[2];
  w->root = &table->tb6_root;
  int res;
  bh_guard g;
  if (cb->args[4] == 0) {
    w->count = 0;
    w->skip = 0;
    w->state = FWS_S;
    w->node = w->root;
    list_add(&w->lh, &fib6_walkers);
    res = fib6_walk_resume(w);
    if (res > 0) {
      cb->args[4] = 1;
      cb->args[5] = w->root->fn_sernum;
    } else {
      list_del(&w->lh);
    }
  } else {
    if (cb->args[5] != w->root->fn_sernum) {
      cb->args[5] = w->root->fn_sernum;
      w->state = FWS_S;
      w->node = w->root;
      w->skip = w->count;
    } else {
      w->skip = 0;
    }
    res = fib6_walk_resume(w);
    if (res <= 0) {
      list_del(&w->lh);
      cb->args[4] = 0;
    }
  }
  return res;
}

}  // namespace

int ip6_route_dump(skbuff *skb, netlink_dump_state *cb) {
  netns_ip6_route *r = ip6_route_net(&init_net);
  dump_arg arg = {.skb = skb, .cb = cb};
  auto *w = (fib6_tree_walker *)cb->args[2];
  if (!w) {
    cb->args[3] = (long)cb->done;
    cb->done = fib6_dump_done;
    w = (fib6_tree_walker *)kzalloc(sizeof(*w), GFP_ATOMIC);
    if (!w) return -ENOMEM;
    w->func = ip6_route_dump_node;
    cb->args[2] = (long)w;
  }
  w->args = &arg;
  unsigned h = (unsigned)cb->args[0];
  long s_e = cb->args[1], e = 0;
  int res = 0;
  for (; h < FIB6_TABLE_HASHSZ; h++, s_e = 0) {
    e = 0;
    fib6_table *tb;
    hlist_for_each_entry_rcu(tb, &r->fib_table_hash[h], tb6_hlist) {
      if (e < s_e) goto next;
      res = fib6_dump_table(tb, skb, cb);
      if (res != 0) goto out;
    next:
      e++;
    }
  }
out:
  cb->args[1] = e;
  cb->args[0] = h;
  return res < 0 ? res : (int)skb->len;
}

int ip6_route_fill(skbuff *skb, ip6_dst *rt, const in6_addr *dst, const in6_addr *src, int iif, int type, u32 portid,
                   u32 seq, int prefix, int, unsigned flags) {
  if (prefix && !(rt->flags & RTF_PREFIX_RT)) return 1;
  nlmsghdr *nlh = nlmsg_put(skb, portid, seq, type, sizeof(rtmsg), (int)flags);
  if (!nlh) return -EMSGSIZE;
  auto *rtm = (rtmsg *)nlmsg_data(nlh);
  rtm->rtm_family = AF_INET6;
  rtm->rtm_dst_len = (u8)rt->dst_key.plen;
  rtm->rtm_src_len = (u8)rt->src_key.plen;
  rtm->rtm_tos = 0;
  u32 table = rt->table ? rt->table->tb6_id : RT_TABLE_UNSPEC;
  rtm->rtm_table = (u8)table;
  rtm->rtm_flags = 0;
  if (nla_put_u32(skb, RTA_TABLE, table)) goto nla_put_failure;
  if (rt->flags & RTF_REJECT) {
    switch (rt->dst.error) {
      case -EINVAL: rtm->rtm_type = RTN_BLACKHOLE; break;
      case -EACCES: rtm->rtm_type = RTN_PROHIBIT; break;
      case -EAGAIN: rtm->rtm_type = RTN_THROW; break;
      default: rtm->rtm_type = RTN_UNREACHABLE; break;
    }
  } else if ((rt->flags & RTF_LOCAL) || (rt->dst.dev && (rt->dst.dev->flags & IFF_LOOPBACK))) {
    rtm->rtm_type = RTN_LOCAL;
  } else {
    rtm->rtm_type = RTN_UNICAST;
  }
  if (rt->dst.dev && !netif_carrier_ok(rt->dst.dev)) {
    rtm->rtm_flags |= RTNH_F_LINKDOWN;
    if (rt->idev && rt->idev->cnf.ignore_routes_with_linkdown) rtm->rtm_flags |= RTNH_F_DEAD;
  }
  if (rt->flags & RTF_CACHE) rtm->rtm_flags |= RTM_F_CLONED;
  rtm->rtm_scope = 0;
  rtm->rtm_protocol = rt->protocol;
  if (rt->flags & RTF_DYNAMIC) rtm->rtm_protocol = RTPROT_REDIRECT;
  else if (rt->flags & RTF_ADDRCONF)
    rtm->rtm_protocol = (rt->flags & (RTF_DEFAULT | RTF_ROUTEINFO)) ? RTPROT_RA : RTPROT_KERNEL;

  if (dst) {
    if (nla_put(skb, RTA_DST, 16, dst)) goto nla_put_failure;
    rtm->rtm_dst_len = 128;
  } else if (rtm->rtm_dst_len) {
    if (nla_put(skb, RTA_DST, 16, &rt->dst_key.addr)) goto nla_put_failure;
  }
  if (src) {
    if (nla_put(skb, RTA_SRC, 16, src)) goto nla_put_failure;
    rtm->rtm_src_len = 128;
  } else if (rtm->rtm_src_len) {
    if (nla_put(skb, RTA_SRC, 16, &rt->src_key.addr)) goto nla_put_failure;
  }
  if (iif) {
    if (ipv6_addr_is_multicast(&rt->dst_key.addr)) {
      int err = ip6mr_route_fill_query(&init_net, skb, rtm, portid);
      if (err < 0) goto nla_put_failure;
      // Queued for the daemon: the answer follows once the entry resolves.
      if (err == 0) return 0;
    } else if (nla_put_u32(skb, RTA_IIF, (u32)iif)) {
      goto nla_put_failure;
    }
  } else if (dst) {
    in6_addr saddr_buf;
    if (ip6_route_source_address(&init_net, rt, dst, 0, &saddr_buf) == 0 &&
        nla_put(skb, RTA_PREFSRC, 16, &saddr_buf))
      goto nla_put_failure;
  }
  if (rt->prefsrc.plen && nla_put(skb, RTA_PREFSRC, 16, &rt->prefsrc.addr)) goto nla_put_failure;
  {
    u32 metrics[RTAX_MAX];
    memcpy(metrics, dst_metrics_ptr(&rt->dst), sizeof(metrics));
    if (rt->pmtu) metrics[RTAX_MTU - 1] = rt->pmtu;
    if (rtnetlink_put_metrics(skb, metrics) < 0) goto nla_put_failure;
  }
  if ((rt->flags & RTF_GATEWAY) && nla_put(skb, RTA_GATEWAY, 16, &rt->gateway)) goto nla_put_failure;
  if (rt->dst.dev && nla_put_u32(skb, RTA_OIF, (u32)rt->dst.dev->ifindex)) goto nla_put_failure;
  if (nla_put_u32(skb, RTA_PRIORITY, rt->metric)) goto nla_put_failure;
  {
    long expires = (rt->flags & RTF_EXPIRES) ? (long)(rt->dst.expires - jiffies) : 0;
    if (rtnl_put_cacheinfo(skb, &rt->dst, 0, expires, (u32)rt->dst.error) < 0) goto nla_put_failure;
  }
  {
    u8 pref = (u8)((rt->flags >> 27) & 3);
    if (nla_put(skb, RTA_PREF, 1, &pref)) goto nla_put_failure;
  }
  if (rt->dst.lwtstate && lwtunnel_fill_encap(skb, rt->dst.lwtstate) < 0) goto nla_put_failure;
  nlmsg_end(skb, nlh);
  return 0;
nla_put_failure:
  nlmsg_cancel(skb, nlh);
  return -EMSGSIZE;
}

void ip6_route_notify(int event, ip6_dst *rt, route_notify_info *info, unsigned nlm_flags) {
  net_namespace *net = info->nl_net ? info->nl_net : &init_net;
  u32 seq = info->nlh ? info->nlh->nlmsg_seq : 0;
  int extra = rt->dst.lwtstate ? lwtunnel_get_encap_size(rt->dst.lwtstate) : 0;
  skbuff *skb = nlmsg_new((size_t)(316 + extra), in_softirq() ? GFP_ATOMIC : GFP_KERNEL);
  int err = -ENOBUFS;
  if (!skb) goto errout;
  err = ip6_route_fill(skb, rt, nullptr, nullptr, 0, event, info->portid, seq, 0, 0, nlm_flags);
  if (err < 0) {
    WARN_ON(err == -EMSGSIZE);
    kfree_skb(skb);
    goto errout;
  }
  rtnl_notify(skb, net, info->portid, RTNLGRP_IPV6_ROUTE, info->nlh, in_softirq() ? GFP_ATOMIC : GFP_KERNEL);
  return;
errout:
  rtnl_set_sk_err(net, RTNLGRP_IPV6_ROUTE, err);
}

int ip6_route_netlink_init() {
  int err = __rtnl_register(AF_INET6, RTM_NEWROUTE, inet6_rtm_newroute, nullptr, nullptr);
  if (!err) err = __rtnl_register(AF_INET6, RTM_DELROUTE, inet6_rtm_delroute, nullptr, nullptr);
  if (!err) err = __rtnl_register(AF_INET6, RTM_GETROUTE, inet6_rtm_getroute, ip6_route_dump, nullptr);
  if (err) {
    rtnl_unregister(AF_INET6, RTM_NEWROUTE);
    rtnl_unregister(AF_INET6, RTM_DELROUTE);
    rtnl_unregister(AF_INET6, RTM_GETROUTE);
    return -ENOBUFS;
  }
  return 0;
}

void ip6_route_netlink_exit() {
  rtnl_unregister(AF_INET6, RTM_NEWROUTE);
  rtnl_unregister(AF_INET6, RTM_DELROUTE);
  rtnl_unregister(AF_INET6, RTM_GETROUTE);
}
