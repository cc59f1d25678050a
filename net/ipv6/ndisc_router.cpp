// Router advertisements: the default route through the sender, the link's
// hop limit, MTU and neighbour timers, the sender's neighbour entry, the
// prefixes handed to address configuration, and the DNS options passed to
// programs as routing messages.
#include <veska/errno.h>
#include <veska/icmpv6.h>
#include <veska/ipv6.h>
#include <veska/jiffies.h>
#include <veska/ndisc.h>
#include <veska/net_namespace.h>
#include <veska/netlink.h>
#include <veska/netlink_attr.h>
#include <veska/printk.h>
#include <veska/ratelimit.h>
#include <veska/inet.h>
#include <veska/rtnetlink.h>
#include <veska/string.h>

#include "control_plane.h"


namespace {

constexpr int RTM_NEWNDUSEROPT = 68;
constexpr u32 RTNLGRP_ND_USEROPT = 20;
constexpr int NDUSEROPT_SRCADDR = 1;
constexpr int METRIC_MTU = 2, METRIC_HOPLIMIT = 10;
// Default routers advertisements may make on one device.
constexpr unsigned RA_DEFAULT_ROUTERS_MAX = 32;
// The warning for a router past that bound has a window of its own: a flood
// of new routers must not use up the shared one and silence every other
// network warning (a full neighbour table, say) while it lasts.
DEFINE_DEFAULT_RATELIMIT_WINDOW(ra_router_bound_rs);

struct nduseroptmsg {
  u8 nduseropt_family;
  u8 nduseropt_pad1;
  u16 nduseropt_opts_len;
  s32 nduseropt_ifindex;
  u8 nduseropt_icmp_type;
  u8 nduseropt_icmp_code;
  u16 nduseropt_pad2;
  u32 nduseropt_pad3;
};
static_assert(sizeof(nduseroptmsg) == 16);

// The device takes advertisements: as a host, or as a router told to.
bool ipv6_accept_ra(const inet6_device *idev) {
  return idev->cnf.forwarding ? idev->cnf.accept_ra == 2 : idev->cnf.accept_ra != 0;
}

void route_metric_set(dst_entry *dst, int kind, u32 val) {
  if (u32 *m = dst_metrics_write_ptr(dst)) m[kind - 1] = val;
}

// Milliseconds to ticks without overflow, at least 10.
unsigned long ra_ms_to_ticks(u32 ms) {
  unsigned long t = ms / (1000 / HZ);
  return t < HZ / 10 ? HZ / 10 : t;
}

void ndisc_ra_useropt(skbuff *ra, nd_opt_hdr *opt) {
  net_namespace *net = dev_net(ra->dev);
  int base_size = (int)sizeof(nduseroptmsg);
  int len = opt->nd_opt_len << 3;
  skbuff *skb = nlmsg_new((size_t)(len + 52), GFP_ATOMIC);
  int err = -ENOBUFS;
  if (!skb) goto errout;
  {
    nlmsghdr *nlh = nlmsg_put(skb, 0, 0, RTM_NEWNDUSEROPT, base_size + len, 0);
    if (!nlh) goto nla_put_failure;
    auto *ndmsg = (nduseroptmsg *)nlmsg_data(nlh);
    memset(ndmsg, 0, sizeof(*ndmsg));
    ndmsg->nduseropt_family = AF_INET6;
    ndmsg->nduseropt_ifindex = ra->dev->ifindex;
    ndmsg->nduseropt_icmp_type = NDISC_ROUTER_ADVERTISEMENT;
    ndmsg->nduseropt_icmp_code = 0;
    ndmsg->nduseropt_opts_len = (u16)len;
    memcpy(ndmsg + 1, opt, (size_t)len);
    if (nla_put(skb, NDUSEROPT_SRCADDR, 16, &ipv6_hdr(ra)->saddr)) goto nla_put_failure;
    nlmsg_end(skb, nlh);
    rtnl_notify(skb, net, 0, RTNLGRP_ND_USEROPT, nullptr, GFP_ATOMIC);
    return;
  }
nla_put_failure:
  kfree_skb(skb);
  err = -EMSGSIZE;
errout:
  rtnl_set_sk_err(net, RTNLGRP_ND_USEROPT, err);
}

}  // namespace

void ndisc_router_discovery(skbuff *skb) {
  auto *ra = (ra_msg *)skb_transport_header(skb);
  net_device *dev = skb->dev;
  net_namespace *net = dev_net(dev);
  int optlen = (int)((skb->tail - skb_transport_header(skb)) - (int)sizeof(ra_msg));
  if (!ipv6_addr_linklocal(&ipv6_hdr(skb)->saddr) || optlen < 0) return;
  if (skb->ndisc_nodetype == 1 /* host */) return;
  inet6_device *idev = __in6_dev_get(dev);
  if (!idev) return;
  ndisc_option_set ndopts;
  if (!ndisc_options_parse((u8 *)(ra + 1), optlen, &ndopts)) return;
  const in6_addr *saddr = &ipv6_hdr(skb)->saddr;

  dst_entry *rt = nullptr;
  neighbour *neigh = nullptr;
  bool accept = ipv6_accept_ra(idev) && skb->ndisc_nodetype != 2;
  // A new router past the default-router bound: see below.
  bool unplaced = false;

  if (accept) {
    u32 old_flags = idev->if_flags;
    if (idev->if_flags & IF_RS_SENT) idev->if_flags |= IF_RA_RCVD;
    idev->if_flags = (idev->if_flags & ~(IF_RA_MANAGED | IF_RA_OTHERCONF)) | ((ra->flags & 0x80) ? IF_RA_MANAGED : 0) |
                     ((ra->flags & 0x40) ? IF_RA_OTHERCONF : 0);
    bool send_ifinfo_notify = old_flags != idev->if_flags;

    if (idev->cnf.accept_ra_defrtr &&
        (idev->cnf.accept_ra_from_local || !(ipv6_chk_addr(net, saddr, dev, 0)))) {
      unsigned lifetime = be16_to_cpu(ra->router_lifetime);
      ip6_dst *found = ip6_default_router_find(saddr, dev);
      rt = found ? &found->dst : nullptr;
      if (rt) {
        neigh = rt->ops->neigh_lookup ? rt->ops->neigh_lookup(rt, skb, saddr) : nullptr;
        if (!neigh) {
          if (net_ratelimit()) pr_err("ICMPv6: RA: %s got default router without neighbour\n", "ndisc_router_discovery");
          dst_release(rt);
          return;
        }
      }
      if (rt && lifetime == 0) {
        (void)ip6_route_remove(to_ip6_dst(rt));
        rt = nullptr;
      }
      if (!rt && lifetime && idev->ra_default_routers >= RA_DEFAULT_ROUTERS_MAX) {
        // Anyone on the link can advertise: past the bound a new router
        // gets no default route and no neighbour entry, as if it had
        // advertised lifetime 0, so a flood of senders grows neither table.
        // The rest of its advertisement still counts: dropping it whole
        // would let 32 rogue routers keep the user's own router from
        // giving the link its prefix. Prefixes and addresses have bounds
        // of their own. The count keeps this test free of a walk over the
        // learnt routers.
        if (__ratelimit(&ra_router_bound_rs))
          pr_warn("ICMPv6: RA: %s: too many default routers, router ignored\n", dev->name);
        lifetime = 0;
        unplaced = true;
      }
      if (!rt && lifetime) {
        ip6_dst *added = ip6_default_router_add(saddr, dev, 0);
        rt = added ? &added->dst : nullptr;
        if (!rt) {
          if (net_ratelimit()) pr_err("ICMPv6: RA: %s failed to add default route\n", "ndisc_router_discovery");
          return;
        }
        neigh = rt->ops->neigh_lookup ? rt->ops->neigh_lookup(rt, skb, saddr) : nullptr;
        if (!neigh) {
          if (net_ratelimit()) pr_err("ICMPv6: RA: %s got default router without neighbour\n", "ndisc_router_discovery");
          dst_release(rt);
          return;
        }
        neigh->flags |= NTF_ROUTER;
      } else if (rt) {
        to_ip6_dst(rt)->flags &= ~RTF_PREF_MASK;
      }
      if (rt) {
        rt->expires = jiffies + (unsigned long)HZ * lifetime;
        to_ip6_dst(rt)->flags |= RTF_EXPIRES;
      }
      if (idev->cnf.accept_ra_min_hop_limit < 256 && ra->hop_limit &&
          ra->hop_limit >= idev->cnf.accept_ra_min_hop_limit) {
        idev->cnf.hop_limit = ra->hop_limit;
        if (rt) route_metric_set(rt, METRIC_HOPLIMIT, ra->hop_limit);
      }
    }

    if (neigh_parms *p = idev->nd_parms) {
      u32 rtime = be32_to_cpu(ra->retrans_timer);
      if (rtime) {
        NEIGH_VAR_SET(p, NEIGH_VAR_RETRANS_TIME, (int)ra_ms_to_ticks(rtime));
        idev->tstamp = jiffies;
        send_ifinfo_notify = true;
      }
      rtime = be32_to_cpu(ra->reachable_time);
      if (rtime) {
        // Even 2^32 - 1 ms gives ticks whose triple fits the signed settings.
        unsigned long t = ra_ms_to_ticks(rtime);
        if ((int)t != NEIGH_VAR(p, NEIGH_VAR_BASE_REACHABLE_TIME)) {
          NEIGH_VAR_SET(p, NEIGH_VAR_BASE_REACHABLE_TIME, (int)t);
          NEIGH_VAR_SET(p, NEIGH_VAR_GC_STALETIME, (int)(3 * t));
          p->reachable_time = (int)neigh_rand_reach_time(t);
          idev->tstamp = jiffies;
          send_ifinfo_notify = true;
        }
      }
    }
    if (send_ifinfo_notify) inet6_link_notify(16, idev);
  }

  // The sender's entry.
  {
    u8 *lladdr = nullptr;
    if (!neigh) neigh = unplaced ? neigh_lookup(&nd_tbl, saddr, dev) : __neigh_create(&nd_tbl, saddr, dev, true);
    if (IS_ERR(neigh)) neigh = nullptr;
    if (neigh) {
      if (ndopts.opt[ND_OPTSET_SRC_LL]) {
        lladdr = ndisc_opt_addr_data(ndopts.opt[ND_OPTSET_SRC_LL], dev);
        if (!lladdr) goto out;
      }
      (void)neigh_update(neigh, lladdr, NUD_STALE,
                         NEIGH_UPDATE_F_WEAK_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE_ISROUTER |
                             NEIGH_UPDATE_F_ISROUTER);
    } else if (ndopts.opt[ND_OPTSET_SRC_LL] && !ndisc_opt_addr_data(ndopts.opt[ND_OPTSET_SRC_LL], dev)) {
      goto out;
    }
  }

  if (accept) {
    if (idev->cnf.accept_ra_pinfo && ndopts.opt[ND_OPTSET_PI]) {
      for (nd_opt_hdr *p = ndopts.opt[ND_OPTSET_PI]; p;) {
        if (p->nd_opt_type == ND_OPT_PREFIX_INFO)
          ra_prefix_receive(dev, (u8 *)p, p->nd_opt_len << 3, ndopts.opt[ND_OPTSET_SRC_LL] != nullptr);
        if (p == ndopts.opt[ND_OPTSET_PI_END]) break;
        p = (nd_opt_hdr *)((u8 *)p + (p->nd_opt_len << 3));
      }
    }
    if (ndopts.opt[ND_OPTSET_MTU] && idev->cnf.accept_ra_mtu) {
      be32 n;
      memcpy(&n, (u8 *)ndopts.opt[ND_OPTSET_MTU] + 4, 4);
      u32 mtu = be32_to_cpu(n);
      if (mtu >= 1280 && mtu <= dev->mtu && (int)mtu != idev->cnf.mtu) {
        idev->cnf.mtu = (int)mtu;
        if (rt) route_metric_set(rt, METRIC_MTU, mtu);
        ip6_routes_mtu_change(dev, mtu);
      }
    }
    if (ndopts.opt[ND_OPTSET_USEROPT]) {
      for (nd_opt_hdr *p = ndopts.opt[ND_OPTSET_USEROPT]; p;) {
        if (p->nd_opt_type == ND_OPT_RDNSS || p->nd_opt_type == ND_OPT_DNSSL) ndisc_ra_useropt(skb, p);
        if (p == ndopts.opt[ND_OPTSET_USEROPT_END]) break;
        p = (nd_opt_hdr *)((u8 *)p + (p->nd_opt_len << 3));
      }
    }
  }
out:
  if (rt) dst_release(rt);
  if (neigh) neigh_release(neigh);
}
