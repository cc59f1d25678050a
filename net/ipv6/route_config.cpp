// Route configuration: one record filled by route messages, the route
// ioctls, address configuration and neighbour discovery, validated and
// turned into a tree route; deletion by the same record; multipath
// requests; the entry points for default routers, devices going down,
// addresses going away and routers turning into hosts.
#include <veska/bottom_half.h>
#include <veska/capability.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/fib_rules.h>
#include <veska/ip6_route.h>
#include <veska/ipv6.h>
#include <veska/jiffies.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/netlink.h>
#include <veska/netlink_attr.h>
#include <veska/printk.h>
#include <veska/rtnetlink.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/tcp_cong.h>
#include <veska/uaccess.h>

#include "ip6_route_internal.h"


namespace {

// Drops the references ip6_route_build holds in its local variables. Either pointer may be null.
void release_dev(net_device *dev, inet6_device *idev) {
  if (idev) in6_dev_put(idev);
  if (dev) dev_put(dev);
}

// Builds the route a request describes, or gives the error that refuses it.
ip6_dst *ip6_route_build(ip6_route_config *cfg, int *errp) {
  net_namespace *net = cfg->fc_nlinfo.nl_net;
  net_device *dev = nullptr;
  inet6_device *idev = nullptr;
  fib6_table *table;
  ip6_dst *rt = nullptr;
  int addr_type, err = -EINVAL;

  if (cfg->fc_dst_len > 128 || cfg->fc_src_len > 128 || cfg->fc_dst_len < 0 || cfg->fc_src_len < 0) goto out;
  if (cfg->fc_ifindex) {
    err = -ENODEV;
    dev = dev_get_by_index(net, cfg->fc_ifindex);
    if (!dev) goto out;
    idev = in6_dev_get(dev);
    if (!idev) goto out;
  }
  // Written back to the request on purpose of later use: the multipath rollback deletes by this
  // same record, and a zero metric there would match a route of any metric.
  if (cfg->fc_metric == 0) cfg->fc_metric = IP6_RT_PRIO_USER;

  err = -ENOBUFS;
  // A netlink request without the create flag still gets its table, but with a warning. Callers
  // with no message header, such as the ioctls, create it silently.
  if (cfg->fc_nlinfo.nlh && !(cfg->fc_nlinfo.nlh->nlmsg_flags & NLM_F_CREATE)) {
    table = fib6_get_table(net, cfg->fc_table);
    if (!table) {
      pr_warn("IPv6: NLM_F_CREATE should be specified when creating new route\n");
      table = fib6_table_get_or_create(net, cfg->fc_table);
    }
  } else {
    table = fib6_table_get_or_create(net, cfg->fc_table);
  }
  if (!table) goto out;

  // Routes learnt from advertisements are bounded by their own count, not
  // the entry count: any peer on a link can send advertisements, and what
  // they make must not take the room the board's own routes and clones need.
  if ((cfg->fc_flags & RTF_ADDRCONF) && ip6_route_net(net)->learnt_routes >= ip6_route_net(net)->ip6_rt_max_size) {
    err = -ENOMEM;
    goto out;
  }
  // Allocated without a device, so until the install step the device references belong to the
  // local variables alone.
  rt = ip6_dst_new_tree_entry(net, nullptr, DST_NOCOUNT);
  if (!rt) {
    err = -ENOMEM;
    goto out;
  }
  if (cfg->fc_flags & RTF_EXPIRES) {
    rt->dst.expires = jiffies + clock_t_to_jiffies(cfg->fc_expires);
    rt->flags |= RTF_EXPIRES;
  }
  if (cfg->fc_protocol == RTPROT_UNSPEC) cfg->fc_protocol = RTPROT_BOOT;
  rt->protocol = (u8)cfg->fc_protocol;

  addr_type = rt6_addr_type(&cfg->fc_dst);
  if (addr_type & RT6_ADDR_MULTICAST) rt->dst.input = ip6_multicast_input;
  else if (cfg->fc_flags & RTF_LOCAL) rt->dst.input = ip6_deliver_local;
  else rt->dst.input = ip6_forward_packet;
  rt->dst.output = ip6_output_packet;

  if (cfg->fc_encap) {
    lwtunnel_state *lwtstate;
    err = lwtunnel_build_state(dev, cfg->fc_encap_type, cfg->fc_encap, 10, cfg, &lwtstate);
    if (err) goto out;
    rt->dst.lwtstate = lwtstate;
    if (lwtstate->flags & LWTUNNEL_STATE_OUTPUT_REDIRECT) {
      // The handler chosen above is saved before the tunnel's replaces it, so the tunnel code can
      // still reach the ordinary path. Reject routes overwrite these handlers again further down.
      lwtstate->orig_output = rt->dst.output;
      rt->dst.output = lwtunnel_output;
    }
    if (lwtstate->flags & LWTUNNEL_STATE_INPUT_REDIRECT) {
      lwtstate->orig_input = rt->dst.input;
      rt->dst.input = lwtunnel_input;
    }
  }

  rt6_prefix_copy(&rt->dst_key.addr, &cfg->fc_dst, (unsigned)cfg->fc_dst_len);
  rt->dst_key.plen = (u32)cfg->fc_dst_len;
  if (rt->dst_key.plen == 128) rt->dst.flags |= DST_HOST;
  rt6_prefix_copy(&rt->src_key.addr, &cfg->fc_src, (unsigned)cfg->fc_src_len);
  rt->src_key.plen = (u32)cfg->fc_src_len;
  rt->metric = cfg->fc_metric;

  // Besides explicit reject requests, this catches routes on the loopback device to a destination
  // that is neither loopback nor marked local. With no type given, such a route becomes
  // unreachable with -ENETUNREACH.
  if ((cfg->fc_flags & RTF_REJECT) ||
      (dev && (dev->flags & IFF_LOOPBACK) && !(addr_type & RT6_ADDR_LOOPBACK) && !(cfg->fc_flags & RTF_LOCAL))) {
    // Reject routes live on the loopback device.
    if (dev != loopback_dev) {
      release_dev(dev, idev);
      dev = loopback_dev;
      // Cleared before any jump to out, otherwise the state released just above would be put a
      // second time.
      idev = nullptr;
      err = -ENODEV;
      if (!dev) goto out;
      dev_hold(dev);
      idev = in6_dev_get(dev);
      if (!idev) goto out;
    }
    // Replaces the flags wholesale, so the request's other flags, including RTF_EXPIRES, do not
    // carry over to a reject route.
    rt->flags = RTF_REJECT | RTF_NONEXTHOP;
    switch (cfg->fc_type & 0xff) {
      case RTN_BLACKHOLE:
        rt->dst.error = -EINVAL;
        rt->dst.output = dst_discard_out;
        rt->dst.input = dst_discard_in;
        break;
      case RTN_PROHIBIT:
        rt->dst.error = -EACCES;
        rt->dst.output = ip6_pkt_prohibit_out;
        rt->dst.input = ip6_pkt_prohibit;
        break;
      case RTN_REFUSED:
        rt->dst.error = -EACCES;
        rt->dst.output = ip6_pkt_policy_failed_out;
        rt->dst.input = ip6_pkt_policy_failed;
        break;
      case RTN_THROW:
      case RTN_UNREACHABLE:
      default:
        rt->dst.error = (cfg->fc_type & 0xff) == RTN_THROW         ? -EAGAIN
                        : (cfg->fc_type & 0xff) == RTN_UNREACHABLE ? -EHOSTUNREACH
                                                                   : -ENETUNREACH;
        rt->dst.output = ip6_pkt_discard_out;
        rt->dst.input = ip6_pkt_discard;
        break;
    }
    // Reject routes need neither a gateway nor a preferred source, so both checks are skipped.
    goto install;
  }

  if (cfg->fc_flags & RTF_GATEWAY) {
    const in6_addr *gw = &cfg->fc_gateway;
    int gwa_type = rt6_addr_type(gw);
    err = -EINVAL;
    // A gateway may not be one of our own addresses. A link-local address is meaningful only per
    // link, so it is compared on the chosen device alone; other addresses are compared on every
    // device.
    if (ipv6_chk_addr(net, gw, (gwa_type & RT6_ADDR_LINKLOCAL) ? dev : nullptr, 0)) goto out;
    rt->gateway = *gw;
    // A link-local unicast gateway is on the link by definition. Any other must be unicast and is
    // looked up to prove that it can be reached directly.
    if (gwa_type != (RT6_ADDR_LINKLOCAL | RT6_ADDR_UNICAST)) {
      if (!(gwa_type & RT6_ADDR_UNICAST)) goto out;
      ip6_dst *grt = rt6_lookup(net, gw, nullptr, cfg->fc_ifindex, 1);
      err = -EHOSTUNREACH;
      if (!grt) goto out;
      if (dev) {
        if (dev != grt->dst.dev) {
          dst_release(&grt->dst);
          goto out;
        }
      } else {
        // With no interface in the request, the one leading to the gateway is adopted. Its
        // references are taken while grt still holds them, before grt is released.
        dev = grt->dst.dev;
        idev = grt->idev;
        dev_hold(dev);
        if (idev) in6_dev_hold(idev);
      }
      // The flag is read before the release, as grt may be gone afterwards. A gateway that itself
      // lies behind another gateway is refused with -EHOSTUNREACH.
      bool via_gateway = grt->flags & RTF_GATEWAY;
      dst_release(&grt->dst);
      if (via_gateway) goto out;
    }
    err = -EINVAL;
    // A link-local gateway given without an interface ends here, because nothing above could
    // choose a device for it.
    if (!dev || (dev->flags & IFF_LOOPBACK)) goto out;
  }

  err = -ENODEV;
  if (!dev) goto out;

  if (!ipv6_addr_any(&cfg->fc_prefsrc)) {
    // The preferred source must be an address configured on the outgoing device.
    if (!ipv6_chk_addr(net, &cfg->fc_prefsrc, dev, 0)) {
      err = -EINVAL;
      goto out;
    }
    rt->prefsrc.addr = cfg->fc_prefsrc;
    rt->prefsrc.plen = 128;
  } else {
    rt->prefsrc.plen = 0;
  }
  // Assigned, not merged. RTF_EXPIRES set earlier survives because it comes from these same flags.
  rt->flags = cfg->fc_flags;

install:
  // From here the route owns the references, and no failure may follow, since out would release
  // them as well.
  rt->dst.dev = dev;
  rt->idev = idev;
  rt->table = table;
  *errp = 0;
  return rt;

out:
  release_dev(dev, idev);
  // The route's own device fields are still null on this path, so destroying it does not repeat
  // the puts made by release_dev.
  if (rt) dst_destroy(&rt->dst);
  *errp = err;
  return nullptr;
}

// Consumes the caller's reference on rt whatever the outcome. The namespace's null entry and
// entries marked DST_NOCACHE are not removed from the tree and give -ENOENT.
int __ip6_del_rt(ip6_dst *rt, route_notify_info *info) {
  netns_ip6_route *r = ip6_route_net(info->nl_net);
  int err;
  if (rt == r->null_entry || (rt->dst.flags & DST_NOCACHE)) {
    err = -ENOENT;
  } else {
    bh_guard g;
    err = fib6_tree_remove(rt, info);
  }
  dst_release(&rt->dst);
  return err;
}

}  // namespace

// Turns the request's metric attributes into an array indexed by type minus one, with a bit per
// value present: type 2 lands in mp[1] and sets bit 1, 0x2. On success with attributes present the
// caller owns mxc->mx and must kfree it; without attributes nothing is allocated.
int ip6_route_metrics_convert(ip6_route_config *cfg, route_metrics_config *mxc) {
  if (!cfg->fc_mx) return 0;
  auto *mp = (u32 *)kzalloc(sizeof(u32) * RTAX_MAX, GFP_KERNEL);
  if (!mp) return -ENOMEM;
  bool ecn_ca = false;
  netlink_attr *nla;
  int remaining;
  nla_for_each_attr(nla, cfg->fc_mx, cfg->fc_mx_len, remaining) {
    int type = nla_type(nla);
    u32 val;
    if (!type) continue;
    // Bounds the index into mp and the shift below; attributes of type 0 have been skipped
    // already.
    if (type > (int)RTAX_MAX) goto err;
    if (type == RTAX_CC_ALGO) {
      char tmp[16];
      nla_strlcpy(tmp, nla, sizeof(tmp));
      // Congestion control is named by string in the request but stored as a numeric key; 0 means
      // no such algorithm.
      val = tcp_ca_get_key_by_name(tmp, &ecn_ca);
      if (val == 0) goto err;
    } else {
      if (nla_len(nla) < 4) goto err;
      val = nla_get_u32(nla);
    }
    if (type == RTAX_HOPLIMIT && val > 255) val = 255;
    if (type == RTAX_FEATURES && (val & ~RTAX_FEATURE_MASK)) goto err;
    mp[type - 1] = val;
    mxc->mx_valid |= (u16)(1u << (type - 1));
  }
  // Done after the loop so that the order of attributes does not matter: a features attribute
  // coming after the algorithm would otherwise overwrite this bit.
  if (ecn_ca) {
    mxc->mx_valid |= (u16)(1u << (RTAX_FEATURES - 1));
    mp[RTAX_FEATURES - 1] |= DST_FEATURE_ECN_CA;
  }
  mxc->mx = mp;
  return 0;
err:
  kfree(mp);
  // Attributes before the bad one have already set bits, and no array backs them any more.
  mxc->mx_valid = 0;
  return -EINVAL;
}

// The route must have its table set, as ip6_route_build does. Bottom halves stay off while the
// tree changes.
int ip6_route_insert_with(ip6_dst *rt, route_notify_info *info, route_metrics_config *mxc) {
  bh_guard g;
  return fib6_tree_insert(&rt->table->tb6_root, rt, info, mxc);
}

int ip6_route_insert(ip6_dst *rt) {
  route_notify_info info = {.nlh = nullptr, .nl_net = &init_net, .portid = 0};
  route_metrics_config mxc = {.mx = nullptr, .mx_valid = 0};
  return ip6_route_insert_with(rt, &info, &mxc);
}

// Consumes one reference on rt, through __ip6_del_rt, even when removal fails. A caller that still
// needs the route must hold it once more beforehand.
int ip6_route_remove(ip6_dst *rt) {
  route_notify_info info = {.nlh = nullptr, .nl_net = &init_net, .portid = 0};
  return __ip6_del_rt(rt, &info);
}

// Builds, converts metrics, then inserts. Until insertion this function must destroy the route
// itself on error; once insertion has been called it leaves the route alone, even on failure.
int ip6_route_config_add(ip6_route_config *cfg) {
  int err;
  ip6_dst *rt = ip6_route_build(cfg, &err);
  if (!rt) return err;
  route_metrics_config mxc = {.mx = nullptr, .mx_valid = 0};
  err = ip6_route_metrics_convert(cfg, &mxc);
  if (err) {
    dst_destroy(&rt->dst);
    return err;
  }
  err = ip6_route_insert_with(rt, &cfg->fc_nlinfo, &mxc);
  // The metrics array is freed here in both outcomes and belongs to this function throughout.
  kfree(mxc.mx);
  return err;
}

// Removes the first route at the exact prefix that fits the request. Interface, gateway and metric
// narrow the match only when given, so a request with none of them takes the first eligible route.
int ip6_route_config_del(ip6_route_config *cfg) {
  fib6_table *table = fib6_get_table(cfg->fc_nlinfo.nl_net, cfg->fc_table);
  if (!table) return -ESRCH;
  local_bh_disable();
  fib6_node *fn = fib6_node_locate(&table->tb6_root, &cfg->fc_dst, cfg->fc_dst_len, &cfg->fc_src, cfg->fc_src_len);
  if (fn) {
    for (ip6_dst *rt = fn->leaf; rt; rt = rt6_next(rt)) {
      // Cached clones are passed over unless the request asks for them.
      if ((rt->flags & RTF_CACHE) && !(cfg->fc_flags & RTF_CACHE)) continue;
      if (cfg->fc_ifindex && (!rt->dst.dev || rt->dst.dev->ifindex != cfg->fc_ifindex)) continue;
      if ((cfg->fc_flags & RTF_GATEWAY) && !ipv6_addr_equal(&cfg->fc_gateway, &rt->gateway)) continue;
      if (cfg->fc_metric && cfg->fc_metric != rt->metric) continue;
      // The hold is taken before bottom halves come back on, so the route cannot be freed before
      // __ip6_del_rt, which drops the hold.
      dst_hold(&rt->dst);
      local_bh_enable();
      return __ip6_del_rt(rt, &cfg->fc_nlinfo);
    }
  }
  local_bh_enable();
  return -ESRCH;
}

namespace {

// One next hop between being built and being inserted. A non-null rt means the route still belongs
// to this record, and cleanup destroys it.
struct rt6_nh {
  ip6_dst *rt;
  ip6_route_config cfg;
  route_metrics_config mxc;
  rt6_nh *next;
};

// One next hop's copy of the request: its interface and gateway.
void nexthop_config(ip6_route_config *to, const ip6_route_config *from, rtnexthop *rtnh) {
  *to = *from;
  if (rtnh->rtnh_ifindex) to->fc_ifindex = rtnh->rtnh_ifindex;
  int attrlen = rtnh->rtnh_len - (int)sizeof(rtnexthop);
  if (attrlen > 0) {
    auto *attrs = (netlink_attr *)((u8 *)rtnh + sizeof(rtnexthop));
    netlink_attr *nla = nla_find(attrs, attrlen, RTA_GATEWAY);
    if (nla && nla_len(nla) >= 16) {
      memcpy(&to->fc_gateway, nla_data(nla), 16);
      to->fc_flags |= RTF_GATEWAY;
    }
    // Once a hop has attributes, its encapsulation replaces the request's, and a hop without one
    // gets null.
    to->fc_encap = nla_find(attrs, attrlen, RTA_ENCAP);
    nla = nla_find(attrs, attrlen, RTA_ENCAP_TYPE);
    if (nla && nla_len(nla) >= 2) to->fc_encap_type = *(const u16 *)nla_data(nla);
  }
}

rtnexthop *rtnh_next_of(rtnexthop *rtnh, int *remaining) {
  // Records are padded to 4 bytes: a length of 30 advances by 32. If that was the end of the data,
  // remaining becomes -2, which rtnh_ok rejects as it compares signed values.
  int totlen = (rtnh->rtnh_len + 3) & ~3;
  *remaining -= totlen;
  return (rtnexthop *)((u8 *)rtnh + totlen);
}
bool rtnh_ok(const rtnexthop *rtnh, int remaining) {
  // The remaining size is tested first so that the header is readable before its length is. The
  // minimum length also guarantees progress, since a zero length would repeat the same record
  // forever.
  return remaining >= (int)sizeof(rtnexthop) && rtnh->rtnh_len >= sizeof(rtnexthop) && rtnh->rtnh_len <= remaining;
}

}  // namespace

// Works in two passes: every hop is built and checked first, and only then are they inserted. A
// bad hop thus fails the request before the tree has changed. A request with no valid hop record
// returns 0.
int ip6_route_config_add_multipath(ip6_route_config *cfg) {
  rt6_nh *list = nullptr, **tail = &list;
  int err = 0, remaining = cfg->fc_mp_len;
  bool replace = cfg->fc_nlinfo.nlh && (cfg->fc_nlinfo.nlh->nlmsg_flags & NLM_F_REPLACE);
  u16 saved_flags = cfg->fc_nlinfo.nlh ? cfg->fc_nlinfo.nlh->nlmsg_flags : 0;
  auto *rtnh = (rtnexthop *)cfg->fc_mp;

  for (; rtnh_ok(rtnh, remaining); rtnh = rtnh_next_of(rtnh, &remaining)) {
    ip6_route_config r_cfg;
    nexthop_config(&r_cfg, cfg, rtnh);
    ip6_dst *rt = ip6_route_build(&r_cfg, &err);
    if (!rt) goto cleanup;
    for (rt6_nh *nh = list; nh; nh = nh->next) {
      // Two hops of one request with the same device, interface state and gateway would be the
      // same path, so the request is refused.
      if (nh->rt->dst.dev == rt->dst.dev && nh->rt->idev == rt->idev &&
          ipv6_addr_equal(&nh->rt->gateway, &rt->gateway)) {
        dst_destroy(&rt->dst);
        err = -EEXIST;
        goto cleanup;
      }
    }
    auto *nh = (rt6_nh *)kzalloc(sizeof(rt6_nh), GFP_KERNEL);
    if (!nh) {
      dst_destroy(&rt->dst);
      err = -ENOMEM;
      goto cleanup;
    }
    nh->rt = rt;
    // Copied after the build, so the record holds the default metric the build filled in and the
    // rollback can match on it.
    nh->cfg = r_cfg;
    err = ip6_route_metrics_convert(&r_cfg, &nh->mxc);
    if (err) {
      dst_destroy(&rt->dst);
      kfree(nh);
      goto cleanup;
    }
    *tail = nh;
    // Appending at the tail keeps the hops in request order, which decides the one inserted first.
    tail = &nh->next;
  }

  {
    rt6_nh *done = nullptr;
    for (rt6_nh *nh = list; nh; nh = nh->next) {
      ip6_dst *rt = nh->rt;
      // Cleared before the insertion, because from that call on cleanup must not destroy the
      // route, whether it succeeds or fails.
      nh->rt = nullptr;
      err = ip6_route_insert_with(rt, &cfg->fc_nlinfo, &nh->mxc);
      if (err) {
        // The first hop has already been inserted with the replace flag, and the rollback below
        // deletes new hops without bringing earlier routes back, hence the warning.
        if (replace && done) {
          for (rt6_nh *n = list; n; n = n->next)
            pr_warn("IPv6: IPV6: multipath route replace failed (check consistency of installed routes): %pI6 "
                    "nexthop %pI6 ifi %d\n",
                    &n->cfg.fc_dst, &n->cfg.fc_gateway, n->cfg.fc_ifindex);
        }
        // Undoes the hops inserted before the failing one, stopping short of it.
        for (rt6_nh *n = list; n != nh; n = n->next) ip6_route_config_del(&n->cfg);
        goto cleanup;
      }
      done = nh;
      // Later next hops join the first as siblings.
      if (cfg->fc_nlinfo.nlh) cfg->fc_nlinfo.nlh->nlmsg_flags &= (u16) ~(NLM_F_EXCL | NLM_F_REPLACE);
    }
  }

cleanup:
  // The loop clears flags in the caller's own message, so they are put back on success and
  // failure.
  if (cfg->fc_nlinfo.nlh) cfg->fc_nlinfo.nlh->nlmsg_flags = saved_flags;
  while (list) {
    rt6_nh *nh = list;
    list = nh->next;
    if (nh->rt) dst_destroy(&nh->rt->dst);
    kfree(nh->mxc.mx);
    kfree(nh);
  }
  return err;
}

// Goes on after a failure so that the remaining hops are still deleted, and reports the last error
// seen.
int ip6_route_config_del_multipath(ip6_route_config *cfg) {
  int last_err = 0, remaining = cfg->fc_mp_len;
  for (auto *rtnh = (rtnexthop *)cfg->fc_mp; rtnh_ok(rtnh, remaining); rtnh = rtnh_next_of(rtnh, &remaining)) {
    ip6_route_config r_cfg;
    nexthop_config(&r_cfg, cfg, rtnh);
    int err = ip6_route_config_del(&r_cfg);
    if (err) last_err = err;
  }
  return last_err;
}

int ip6_route_ioctl(net_namespace *net, unsigned cmd, u32 arg) {
  if (cmd != SIOCADDRT && cmd != SIOCDELRT) return -EINVAL;
  if (!ns_capable(net->user_ns, CAP_NET_ADMIN)) return -EPERM;
  in6_rtmsg rtmsg;
  if (copy_from_user(&rtmsg, arg, sizeof(rtmsg))) return -EFAULT;
  // Zeroing leaves the message header null and the type and protocol unset, so the builder creates
  // tables silently and applies its default protocol.
  ip6_route_config cfg = {};
  cfg.fc_table = RT_TABLE_MAIN;
  cfg.fc_ifindex = rtmsg.rtmsg_ifindex;
  cfg.fc_metric = rtmsg.rtmsg_metric;
  cfg.fc_expires = rtmsg.rtmsg_info;
  cfg.fc_dst_len = rtmsg.rtmsg_dst_len;
  cfg.fc_src_len = rtmsg.rtmsg_src_len;
  cfg.fc_flags = rtmsg.rtmsg_flags;
  cfg.fc_nlinfo.nl_net = net;
  cfg.fc_dst = rtmsg.rtmsg_dst;
  cfg.fc_src = rtmsg.rtmsg_src;
  cfg.fc_gateway = rtmsg.rtmsg_gateway;
  // The routing lock is taken only after the copy from user space, and is held through the change.
  rtnl_guard g;
  return cmd == SIOCADDRT ? ip6_route_config_add(&cfg) : ip6_route_config_del(&cfg);
}

// Returns the router with a reference the caller must drop, or null. Both flags are required, so
// default routes set by hand do not match.
ip6_dst *ip6_default_router_find(const in6_addr *addr, net_device *dev) {
  fib6_table *table = fib6_get_table(&init_net, RT_TABLE_MAIN);
  if (!table) return nullptr;
  bh_guard g;
  for (ip6_dst *rt = table->tb6_root.leaf; rt; rt = rt6_next(rt)) {
    if (dev == rt->dst.dev && (rt->flags & (RTF_ADDRCONF | RTF_DEFAULT)) == (RTF_ADDRCONF | RTF_DEFAULT) &&
        ipv6_addr_equal(&rt->gateway, addr)) {
      dst_hold(&rt->dst);
      return rt;
    }
  }
  return nullptr;
}

ip6_dst *ip6_default_router_add(const in6_addr *gwaddr, net_device *dev, unsigned pref) {
  ip6_route_config cfg = {};
  cfg.fc_table = RT_TABLE_MAIN;
  cfg.fc_metric = IP6_RT_PRIO_USER;
  cfg.fc_ifindex = dev->ifindex;
  // RTF_EXPIRES is set while fc_expires stays 0, so the route's expiry starts out at the current
  // tick.
  cfg.fc_flags = RTF_GATEWAY | RTF_ADDRCONF | RTF_DEFAULT | RTF_UP | RTF_EXPIRES | RTF_PREF(pref);
  cfg.fc_nlinfo.nl_net = &init_net;
  cfg.fc_gateway = *gwaddr;
  (void)ip6_route_config_add(&cfg);
  // The result comes from a lookup, not from the add, whose error is ignored: if the same router
  // was already there, the caller gets the existing entry.
  return ip6_default_router_find(gwaddr, dev);
}

void ip6_default_routers_purge(net_namespace *net) {
  fib6_table *table = fib6_get_table(net, RT_TABLE_MAIN);
  if (!table) return;
restart:
  local_bh_disable();
  for (ip6_dst *rt = table->tb6_root.leaf; rt; rt = rt6_next(rt)) {
    // Either flag is enough to be purged. Routes on an interface whose accept_ra is 2 are spared.
    if ((rt->flags & (RTF_DEFAULT | RTF_ADDRCONF)) && (!rt->idev || rt->idev->cnf.accept_ra != 2)) {
      dst_hold(&rt->dst);
      local_bh_enable();
      ip6_route_remove(rt);
      // Bottom halves were on during the removal, so the chain may have changed and the walk
      // starts again from the head. The hold taken above is consumed by ip6_route_remove.
      goto restart;
    }
  }
  local_bh_enable();
}

namespace {

// Picks what depended on a router that has become a host: advertised default routes through it and
// cached clones through it. Returning -1 asks the tree walk to delete the route, 0 to keep it.
int gateway_now_host_rule(ip6_dst *rt, void *arg) {
  const in6_addr *gateway = (const in6_addr *)arg;
  constexpr u32 RA_ROUTE = RTF_GATEWAY | RTF_ADDRCONF | RTF_DEFAULT, GW_CLONE = RTF_CACHE | RTF_GATEWAY;
  if (((rt->flags & RA_ROUTE) == RA_ROUTE || (rt->flags & GW_CLONE) == GW_CLONE) &&
      ipv6_addr_equal(gateway, &rt->gateway))
    return -1;
  return 0;
}

struct device_down_arg {
  net_device *dev;
  net_namespace *net;
};

int device_down_rule(ip6_dst *rt, void *arg) {
  auto *a = (device_down_arg *)arg;
  // A null device matches routes on every device. The null entry stays, as the namespace owns it.
  if ((rt->dst.dev == a->dev || !a->dev) && rt != ip6_route_net(a->net)->null_entry) return -1;
  return 0;
}

struct prefsrc_arg {
  net_device *dev;
  net_namespace *net;
  const in6_addr *addr;
};

int forget_prefsrc_rule(ip6_dst *rt, void *arg) {
  auto *a = (prefsrc_arg *)arg;
  if ((rt->dst.dev == a->dev || !a->dev) && rt != ip6_route_net(a->net)->null_entry &&
      ipv6_addr_equal(a->addr, &rt->prefsrc.addr))
    rt->prefsrc.plen = 0;
  return 0;
}

}  // namespace

void ip6_routes_gateway_now_host(net_namespace *net, const in6_addr *gateway) {
  fib6_tree_clean_all(net, gateway_now_host_rule, const_cast<in6_addr *>(gateway));
}

// Covers the three places routes can be: the tree, the ICMPv6 chain and the uncached list. A null
// dev clears the first two for all devices, while uncached clones move only when a particular
// device goes.
void ip6_routes_device_down(net_namespace *net, net_device *dev) {
  device_down_arg a = {.dev = dev, .net = net};
  fib6_tree_clean_all(net, device_down_rule, &a);
  rt6_icmp_routes_flush_dev(dev);
  if (dev) rt6_uncached_list_flush_dev(dev);
}

void ip6_route_forget_prefsrc(inet6_address *ifp) {
  net_namespace *net = &init_net;
  // An address without interface state gives a null device, which makes the rule match on any
  // device.
  prefsrc_arg a = {.dev = ifp->idev ? ifp->idev->dev : nullptr, .net = net, .addr = &ifp->addr};
  fib6_tree_clean_all(net, forget_prefsrc_rule, &a);
}
