// The routing-netlink face of IPv6 address configuration: address
// messages and notifications, the IPv6 part of link messages, netconf.
#include <veska/bottom_half.h>
#include <veska/bug.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/ipv6.h>
#include <veska/mcast6.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/netlink.h>
#include <veska/printk.h>
#include <veska/rtnl_link.h>
#include <veska/skbuff.h>
#include <veska/string.h>

#include "addrconf_internal.h"

namespace {

// Turns routing-netlink requests into changes of addresses and device settings, and turns that
// state back into messages for replies, dumps and group notifications. A request is parsed against
// a policy table, its device or address is looked up, and the change is made or a fill function
// writes the answer. The message fill functions either complete a message or cancel it and return
// -EMSGSIZE, which lets a dump stop cleanly, save its position in cb->args and resume with the
// next buffer. Notifications use the same fill functions, so they look like replies. An address
// found by inet6_address_find is held and must be put on each path.
struct ifaddrmsg6 {
  u8 ifa_family;
  u8 ifa_prefixlen;
  u8 ifa_flags;
  u8 ifa_scope;
  u32 ifa_index;
};
static_assert(sizeof(ifaddrmsg6) == 8);

// The payload of IFA6_CACHEINFO: lifetimes in seconds, stamps in hundredths of a second since
// start-up. Its layout is part of the message format, so the size is pinned below.
struct ifa_cacheinfo6 {
  u32 ifa_prefered;
  u32 ifa_valid;
  u32 cstamp;
  u32 tstamp;
};
static_assert(sizeof(ifa_cacheinfo6) == 16);

struct netconfmsg6 {
  u8 ncm_family;
  u8 pad[3];
};

constexpr int IFA6_ADDRESS = 1, IFA6_LOCAL = 2, IFA6_ANYCAST = 5, IFA6_CACHEINFO = 6, IFA6_MULTICAST = 7, IFA6_FLAGS = 8,
              IFA_MAX6 = 8;
// For NLA_UNSPEC the length is a minimum. The parser thus refuses a shorter attribute, and the
// handlers can read 16 address bytes or a whole ifa_cacheinfo6 without checking again.
constexpr netlink_attr_policy ifa_ipv6_policy[IFA_MAX6 + 1] = {
    [0] = {},
    [IFA6_ADDRESS] = {.type = NLA_UNSPEC, .len = 16},
    [IFA6_LOCAL] = {.type = NLA_UNSPEC, .len = 16},
    [3] = {},
    [4] = {},
    [IFA6_ANYCAST] = {},
    [IFA6_CACHEINFO] = {.type = NLA_UNSPEC, .len = sizeof(ifa_cacheinfo6)},
    [7] = {},
    [IFA6_FLAGS] = {.type = NLA_U32, .len = 0},
};
// Seven entries match the highest attribute number, 6, that inet6_netconf_netlink_get passes to
// the parser.
constexpr netlink_attr_policy netconf_ipv6_policy[7] = {
    [0] = {},
    [NETCONFA_IFINDEX] = {.type = NLA_UNSPEC, .len = 4},
    [NETCONFA_FORWARDING] = {.type = NLA_UNSPEC, .len = 4},
    [3] = {},
    [4] = {},
    [NETCONFA_PROXY_NEIGH] = {.type = NLA_UNSPEC, .len = 4},
    [NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN] = {.type = NLA_UNSPEC, .len = 4},
};
constexpr int IFLA_INET6_FLAGS = 1, IFLA_INET6_CONF = 2, IFLA_INET6_STATS = 3, IFLA_INET6_CACHEINFO = 5,
              IFLA_INET6_ICMP6STATS = 6, IFLA_INET6_TOKEN = 7, IFLA_INET6_ADDR_GEN_MODE = 8, IFLA_INET6_MAX = 8;
constexpr netlink_attr_policy inet6_af_policy[IFLA_INET6_MAX + 1] = {
    [0] = {}, [1] = {}, [2] = {}, [3] = {}, [4] = {}, [5] = {}, [6] = {},
    [IFLA_INET6_TOKEN] = {.type = NLA_UNSPEC, .len = 16},
    [IFLA_INET6_ADDR_GEN_MODE] = {.type = NLA_U8, .len = 0},
};
constexpr int RTM6_DELADDR = 21, RTM_GETMULTICAST = 58, RTM_GETANYCAST = 62, RTM6_NEWNETCONF = 80,
              RTM6_GETNETCONF = 82;

u8 rt_scope(u16 scope) {
  // The tests run from narrowest to widest and the first match wins, so a scope with both the host
  // and link bits gives 254. A scope with none of the three bits is global, 0.
  if (scope & IFA_HOST) return 254;
  if (scope & IFA_LINK) return 253;
  if (scope & IFA_SITE) return 200;
  return 0;
}

void dump_check_consistent(netlink_dump_state *cb, nlmsghdr *nlh) {
  // A sequence that changed between two messages of one dump means the lists changed meanwhile.
  // The flag tells the reader that the result may be inconsistent. A prev_seq of zero means there
  // is nothing to compare with yet.
  if (cb->prev_seq && cb->seq != cb->prev_seq) nlh->nlmsg_flags |= NLM_F_DUMP_INTR;
  cb->prev_seq = cb->seq;
}

int put_cacheinfo(skbuff *skb, unsigned long cstamp, unsigned long tstamp, u32 preferred, u32 valid) {
  ifa_cacheinfo6 ci{.ifa_prefered = preferred, .ifa_valid = valid, .cstamp = addrconf_tstamp(cstamp),
                    .tstamp = addrconf_tstamp(tstamp)};
  return nla_put(skb, IFA6_CACHEINFO, sizeof(ci), &ci);
}

// Writes one multicast or anycast address, with attr choosing the attribute. These have no
// lifetimes of their own, so they are reported as permanent /128 entries with infinite ones.
int fill_group_msg(skbuff *skb, int ifindex, const in6_addr *addr, int attr, unsigned long cstamp,
                   unsigned long tstamp, u32 portid, u32 seq, int event, unsigned flags) {
  nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(ifaddrmsg6), (int)flags);
  if (!nlh) return -EMSGSIZE;
  auto *m = (ifaddrmsg6 *)nlmsg_data(nlh);
  u8 scope = (ipv6_addr_scope(addr) & IFA_SITE) ? 200 : 0;
  *m = ifaddrmsg6{.ifa_family = AF_INET6, .ifa_prefixlen = 128, .ifa_flags = IFA_F_PERMANENT, .ifa_scope = scope,
                  .ifa_index = (u32)ifindex};
  if (nla_put(skb, attr, 16, addr) ||
      put_cacheinfo(skb, cstamp, tstamp, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME)) {
    // Cancelling cuts the half-written message off the buffer, so the complete messages before it
    // can still be sent.
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
  }
  nlmsg_end(skb, nlh);
  return 0;
}

// Sorts out the two address attributes. With only ADDRESS, that is the address. With LOCAL too,
// LOCAL is the address and ADDRESS becomes the peer if it differs: ADDRESS B and LOCAL A give
// address A with peer B, while A and A give no peer.
void inet6_address_attrs_pick(netlink_attr *a1, netlink_attr *a2, const in6_addr **pfx, const in6_addr **peer) {
  *pfx = a1 ? (const in6_addr *)nla_data(a1) : nullptr;
  *peer = nullptr;
  if (a2) {
    const in6_addr *local = (const in6_addr *)nla_data(a2);
    if (*pfx && !ipv6_addr_equal(*pfx, local)) *peer = *pfx;
    *pfx = local;
  }
}

// The body, attributes and address of an address request: 0, or the
// error (a message too short for the body, a bad attribute, no address).
int address_request_parse(nlmsghdr *nlh, netlink_attr **tb, const in6_addr **pfx, const in6_addr **peer) {
  // The handlers read the body through a plain cast, so a message too short to hold it must be
  // refused before that.
  if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(ifaddrmsg6))) return -EINVAL;
  int err = nlmsg_parse(nlh, sizeof(ifaddrmsg6), tb, IFA_MAX6, ifa_ipv6_policy);
  if (err < 0) return err;
  inet6_address_attrs_pick(tb[IFA6_ADDRESS], tb[IFA6_LOCAL], pfx, peer);
  return *pfx ? 0 : -EINVAL;
}

int inet6_address_modify(inet6_address *ifp, u32 ifa_flags, u32 valid_lft, u32 prefered_lft) {
  // Infinity is the largest u32, so this also refuses an infinite preferred lifetime with a finite
  // valid one, such as 3600 seconds. A valid lifetime of zero is not a way to delete an address.
  if (!valid_lft || prefered_lft > valid_lft) return -EINVAL;
  // Temporary addresses are derived from a /64 prefix, and a temporary address can't itself be the
  // source of others.
  if ((ifa_flags & IFA_F_MANAGETEMPADDR) && ((ifp->flags & IFA_F_TEMPORARY) || ifp->prefix_len != 64))
    return -EINVAL;
  unsigned long timeout = 0;
  u32 rt_flags = 0;
  if (valid_lft == INFINITY_LIFE_TIME) {
    ifa_flags |= IFA_F_PERMANENT;
  } else {
    // The cap comes before the multiplication by HZ, which keeps the timeout in ticks within
    // bounds. From here on, timeout and rt_flags describe the prefix route, while an infinite
    // lifetime leaves both zero.
    if (valid_lft > ADDRCONF_TIMEOUT_CAP) valid_lft = ADDRCONF_TIMEOUT_CAP;
    timeout = (unsigned long)valid_lft * HZ;
    rt_flags = RTF_EXPIRES;
  }
  if (prefered_lft != INFINITY_LIFE_TIME) {
    if (prefered_lft > ADDRCONF_TIMEOUT_CAP) prefered_lft = ADDRCONF_TIMEOUT_CAP;
    if (!prefered_lft) ifa_flags |= IFA_F_DEPRECATED;
  }
  u32 old_flags;
  {
    bh_guard g;
    old_flags = ifp->flags;
    // Only the bits a request may replace are cleared, so state bits such as IFA_F_TENTATIVE and
    // IFA_F_TEMPORARY survive. Flags, stamp and lifetimes change together under the guard, because
    // the remaining time is computed from the stamp and lifetimes as a pair.
    ifp->flags = (ifp->flags & ~(IFA_F_DEPRECATED | IFA_F_PERMANENT | IFA_F_NODAD | IFA_F_HOMEADDRESS |
                                 IFA_F_MANAGETEMPADDR | IFA_F_NOPREFIXROUTE)) |
                 ifa_flags;
    ifp->tstamp = jiffies;
    ifp->valid_lft = valid_lft;
    ifp->prefered_lft = prefered_lft;
  }
  // A tentative address has not passed DAD and was not announced as usable yet, so there is
  // nothing to refresh.
  if (!(ifp->flags & IFA_F_TENTATIVE)) inet6_address_announce(INET6_EVENT_REFRESH, ifp);
  if (!(ifa_flags & IFA_F_NOPREFIXROUTE)) {
    // The prefix route has to live as long as the address. An existing one gets the new expiry, or
    // loses its expiry when the lifetime is infinite, and the lookup's reference is then released.
    // A missing one is added.
    ip6_dst *rt = prefix_route_find(&ifp->addr, (int)ifp->prefix_len, ifp->idev->dev, 0, RTF_GATEWAY | RTF_DEFAULT);
    if (rt) {
      if (rt_flags) {
        rt->dst.expires = jiffies + timeout;
        rt->flags |= RTF_EXPIRES;
      } else {
        rt->dst.expires = 0;
        rt->flags &= ~RTF_EXPIRES;
      }
      dst_release(&rt->dst);
    } else {
      prefix_route_add(&ifp->addr, (int)ifp->prefix_len, ifp->idev->dev, timeout, rt_flags);
    }
  } else if ((old_flags & IFA_F_PERMANENT) && !(old_flags & IFA_F_NOPREFIXROUTE)) {
    unsigned long expires;
    int action;
    {
      bh_guard g;
      action = prefix_route_cleanup_check(ifp, &expires);
    }
    if (action) prefix_route_cleanup(ifp, expires, action == 1);
  }
  if ((old_flags | ifp->flags) & IFA_F_MANAGETEMPADDR) {
    // When the managing flag is taken away, the temporary addresses get zero lifetimes so that
    // they run out. The create argument is true only if the flag was not set before.
    bool removed = (old_flags & IFA_F_MANAGETEMPADDR) && !(ifa_flags & IFA_F_MANAGETEMPADDR);
    tempaddr_lifetimes_manage(ifp->idev, ifp, removed ? 0 : valid_lft, removed ? 0 : prefered_lft,
                              !(old_flags & IFA_F_MANAGETEMPADDR), jiffies);
  }
  // Runs after the new lifetimes are stored, so that the check works with them and not with the
  // old ones.
  address_lifetime_check();
  return 0;
}

// A notification to a group: a buffer of the estimated size allocated
// without sleeping and filled by fill(skb); when either fails the group's
// listeners get the error (a fill that does not fit is also a warning at
// its fixed place).
template <typename Fill>
void addrconf_group_notify(net_namespace *net, size_t size, unsigned group, int warn_line, Fill fill) {
  // This is the error reported if the allocation fails. A fill failure overwrites it, and both end
  // at rtnl_set_sk_err, so listeners learn that they missed a message.
  int err = -ENOBUFS;
  skbuff *skb = nlmsg_new(size, GFP_ATOMIC);
  if (skb) {
    err = fill(skb);
    if (!err) {
      rtnl_notify(skb, net, 0, group, nullptr, GFP_ATOMIC);
      // rtnl_notify has taken over the buffer, so it must not be freed here.
      return;
    }
    __WARN_REPORT_NULL_AT("net/ipv6/addrconf", warn_line);
    kfree_skb(skb);
  }
  rtnl_set_sk_err(net, group, err);
}

}  // namespace

// Hundredths of a second since start-up. Computed from the tick count's
// distance to its start value, so it neither wraps after five days nor
// differs before then.
u32 addrconf_tstamp(unsigned long stamp) { return (u32)(((u64)(u32)(stamp - INITIAL_JIFFIES) * 100) / HZ); }

// ---------------------------------------------------------------------------
// Address messages.

int inet6_address_fill(skbuff *skb, inet6_address *ifa, u32 portid, u32 seq, int event, unsigned flags) {
  nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(ifaddrmsg6), (int)flags);
  if (!nlh) return -EMSGSIZE;
  auto *m = (ifaddrmsg6 *)nlmsg_data(nlh);
  *m = ifaddrmsg6{.ifa_family = AF_INET6, .ifa_prefixlen = (u8)ifa->prefix_len, .ifa_flags = (u8)ifa->flags,
                  .ifa_scope = rt_scope(ifa->scope), .ifa_index = (u32)ifa->idev->dev->ifindex};
  u32 preferred, valid;
  // Stored lifetimes count from tstamp, so the message carries what is left. With preferred 3600,
  // valid 7200 and 4000 seconds gone, it says 0 and 3200. The subtraction stops at zero, since an
  // unsigned wrap would look like a huge lifetime.
  if (!((ifa->flags & IFA_F_PERMANENT) && ifa->prefered_lft == INFINITY_LIFE_TIME)) {
    preferred = ifa->prefered_lft;
    valid = ifa->valid_lft;
    if (preferred != INFINITY_LIFE_TIME) {
      u32 tval = (u32)((jiffies - ifa->tstamp) / HZ);
      preferred = preferred > tval ? preferred - tval : 0;
      if (valid != INFINITY_LIFE_TIME) valid = valid > tval ? valid - tval : 0;
    }
  } else {
    preferred = valid = INFINITY_LIFE_TIME;
  }
  bool ok;
  // With a peer, the own address goes into LOCAL and the peer into ADDRESS, the same reading that
  // inet6_address_attrs_pick applies to requests.
  if (!ipv6_addr_any(&ifa->peer_addr))
    ok = !nla_put(skb, IFA6_LOCAL, 16, &ifa->addr) && !nla_put(skb, IFA6_ADDRESS, 16, &ifa->peer_addr);
  else
    ok = !nla_put(skb, IFA6_ADDRESS, 16, &ifa->addr);
  // The header has only eight bits for flags. IFA6_FLAGS repeats them in 32, which is how higher
  // ones such as IFA_F_MANAGETEMPADDR reach the reader.
  if (!ok || put_cacheinfo(skb, ifa->cstamp, ifa->tstamp, preferred, valid) ||
      nla_put_u32(skb, IFA6_FLAGS, ifa->flags)) {
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
  }
  nlmsg_end(skb, nlh);
  return 0;
}

void inet6_address_notify(int type, inet6_address *ifa) {
  // The 92 bytes are the largest address message: header 16, body 8, two addresses of 20 each,
  // cache info 20 and flags 8. The header is subtracted because nlmsg_new adds it. Another
  // attribute in the fill needs a larger size here.
  addrconf_group_notify(dev_net(ifa->idev->dev), 92 - NLMSG_HDRLEN, RTNLGRP_IPV6_IFADDR, 4868,
                        [&](skbuff *skb) { return inet6_address_fill(skb, ifa, 0, 0, type, 0); });
}

namespace {

int inet6_address_netlink_new(skbuff *, nlmsghdr *nlh) {
  net_namespace *net = &init_net;
  netlink_attr *tb[IFA_MAX6 + 1];
  const in6_addr *pfx, *peer;
  int err = address_request_parse(nlh, tb, &pfx, &peer);
  if (err) return err;
  auto *m = (ifaddrmsg6 *)nlmsg_data(nlh);
  u32 valid_lft = INFINITY_LIFE_TIME, preferred_lft = INFINITY_LIFE_TIME;
  if (tb[IFA6_CACHEINFO]) {
    ifa_cacheinfo6 ci;
    memcpy(&ci, nla_data(tb[IFA6_CACHEINFO]), sizeof(ci));
    valid_lft = ci.ifa_valid;
    preferred_lft = ci.ifa_prefered;
  }
  net_device *dev = __dev_get_by_index(net, (int)m->ifa_index);
  if (!dev) return -ENODEV;
  // The 32-bit attribute replaces the eight header bits when it is present. The mask below then
  // drops state bits such as IFA_F_TENTATIVE, which a request may not set.
  u32 ifa_flags = tb[IFA6_FLAGS] ? nla_get_u32(tb[IFA6_FLAGS]) : m->ifa_flags;
  ifa_flags &= IFA_F_NODAD | IFA_F_HOMEADDRESS | IFA_F_MANAGETEMPADDR | IFA_F_NOPREFIXROUTE | IFA_F_MCAUTOJOIN;
  inet6_address *ifa = inet6_address_find(net, pfx, dev, 1);
  if (!ifa)
    return inet6_address_configure(net, (int)m->ifa_index, pfx, peer, m->ifa_prefixlen, ifa_flags, preferred_lft,
                                   valid_lft);
  // An existing address is changed only when the request has NLM_F_REPLACE and lacks NLM_F_EXCL.
  // Otherwise the result is -EEXIST, after the reference from the lookup is dropped.
  if ((nlh->nlmsg_flags & NLM_F_EXCL) || !(nlh->nlmsg_flags & NLM_F_REPLACE)) {
    in6_ifa_put(ifa);
    return -EEXIST;
  }
  err = inet6_address_modify(ifa, ifa_flags, valid_lft, preferred_lft);
  in6_ifa_put(ifa);
  return err;
}

int inet6_address_netlink_del(skbuff *, nlmsghdr *nlh) {
  net_namespace *net = &init_net;
  netlink_attr *tb[IFA_MAX6 + 1];
  const in6_addr *pfx, *peer;
  int err = address_request_parse(nlh, tb, &pfx, &peer);
  if (err) return err;
  auto *m = (ifaddrmsg6 *)nlmsg_data(nlh);
  // Deletion ignores the header's flags and passes on only whether IFA_F_MANAGETEMPADDR was asked
  // for in the attribute.
  u32 ifa_flags = tb[IFA6_FLAGS] ? nla_get_u32(tb[IFA6_FLAGS]) : 0;
  return inet6_address_unconfigure(net, (int)m->ifa_index, ifa_flags & IFA_F_MANAGETEMPADDR, pfx, m->ifa_prefixlen);
}

int inet6_address_netlink_get(skbuff *in_skb, nlmsghdr *nlh) {
  net_namespace *net = &init_net;
  netlink_attr *tb[IFA_MAX6 + 1];
  const in6_addr *addr, *peer;
  int err = address_request_parse(nlh, tb, &addr, &peer);
  if (err) return err;
  auto *m = (ifaddrmsg6 *)nlmsg_data(nlh);
  // Index 0 names no device, and the search then runs without one.
  net_device *dev = m->ifa_index ? __dev_get_by_index(net, (int)m->ifa_index) : nullptr;
  inet6_address *ifa = inet6_address_find(net, addr, dev, 1);
  if (!ifa) return -EADDRNOTAVAIL;
  skbuff *skb = nlmsg_new(92 - NLMSG_HDRLEN, GFP_KERNEL);
  if (!skb) {
    in6_ifa_put(ifa);
    return -ENOBUFS;
  }
  u32 portid = NETLINK_CB(in_skb).portid;
  err = inet6_address_fill(skb, ifa, portid, nlh->nlmsg_seq, RTM_NEWADDR, 0);
  // The reply now holds copies, so the address can be released before the fill's result is looked
  // at; one put serves both outcomes.
  in6_ifa_put(ifa);
  if (err < 0) {
    __WARN_REPORT_NULL_AT("net/ipv6/addrconf", 4715);
    kfree_skb(skb);
    return err;
  }
  return rtnl_unicast(skb, net, portid);
}

enum addr_kind { UNICAST, MULTICAST, ANYCAST };

// Writes one device's addresses of one kind, passing over the first s_ip_idx entries. On
// -EMSGSIZE, *ip_idx is the index of the entry that did not fit, which is where the next buffer
// has to start.
int dump_device(skbuff *skb, netlink_dump_state *cb, inet6_device *idev, addr_kind kind, long s_ip_idx,
                long *ip_idx) {
  u32 portid = NETLINK_CB(cb->skb).portid, seq = cb->nlh->nlmsg_seq;
  *ip_idx = 0;
  bh_guard g;
  if (kind == UNICAST) {
    inet6_address *ifa;
    list_for_each_entry (ifa, &idev->addr_list, if_list) {
      if (*ip_idx >= s_ip_idx) {
        // The next message header will be written at the current tail. Remembering it lets the
        // consistency mark be set in that header after the fill.
        u8 *start = skb->tail;
        if (inet6_address_fill(skb, ifa, portid, seq, RTM_NEWADDR, NLM_F_MULTI) < 0) return -EMSGSIZE;
        dump_check_consistent(cb, (nlmsghdr *)start);
      }
      ++*ip_idx;
    }
  } else if (kind == ANYCAST) {
    for (inet6_anycast_entry *ac = idev->ac_list; ac; ac = ac->aca_next, ++*ip_idx) {
      if (*ip_idx < s_ip_idx) continue;
      if (fill_group_msg(skb, idev->dev->ifindex, &ac->aca_addr, IFA6_ANYCAST, ac->aca_cstamp, ac->aca_tstamp,
                         portid, seq, RTM_GETANYCAST, NLM_F_MULTI) < 0)
        return -EMSGSIZE;
    }
  } else {
    for (mld_group *im = idev->mc_list; im; im = im->next, ++*ip_idx) {
      if (*ip_idx < s_ip_idx) continue;
      if (fill_group_msg(skb, idev->dev->ifindex, &im->mca_addr, IFA6_MULTICAST, im->mca_cstamp, im->mca_tstamp,
                         portid, seq, RTM_GETMULTICAST, NLM_F_MULTI) < 0)
        return -EMSGSIZE;
    }
  }
  return 0;
}

int inet6_address_dump_kind(skbuff *skb, netlink_dump_state *cb, addr_kind kind) {
  net_namespace *net = &init_net;
  // The position has three parts: hash bucket, device within the bucket, and address within the
  // device. A dump stopped at 3, 2, 5 skips two devices in bucket 3 and five addresses of the
  // third one.
  long s_h = cb->args[0], s_idx = cb->args[1], s_ip_idx = cb->args[2];
  long h, idx = 0, ip_idx = 0;
  for (h = s_h; h < (long)NETDEV_HASHENTRIES; h++, s_idx = 0) {
    idx = 0;
    // Combines the address generation with the device list's sequence, so a change of either is
    // noticed between messages.
    cb->seq = (unsigned)addrconf_dev_addr_genid ^ net->dev_base_seq;
    net_device *dev;
    hlist_for_each_entry(dev, &net->dev_index_head[h], index_hlist) {
      if (idx < s_idx) {
        idx++;
        continue;
      }
      // The saved address index belongs only to the device where the last buffer ended. Later
      // devices start at their first address; otherwise their leading entries would be lost.
      if (h > s_h || idx > s_idx) s_ip_idx = 0;
      inet6_device *idev = __in6_dev_get(dev);
      if (idev && dump_device(skb, cb, idev, kind, s_ip_idx, &ip_idx) < 0) goto done;
      idx++;
    }
  }
done:
  cb->args[0] = h;
  cb->args[1] = idx;
  cb->args[2] = ip_idx;
  // Once the buckets are used up, the next call writes nothing and returns zero for the empty
  // buffer, which ends the dump.
  return (int)skb->len;
}

int inet6_address_netlink_dump(skbuff *skb, netlink_dump_state *cb) { return inet6_address_dump_kind(skb, cb, UNICAST); }
int inet6_mc_netlink_dump(skbuff *skb, netlink_dump_state *cb) { return inet6_address_dump_kind(skb, cb, MULTICAST); }
int inet6_ac_netlink_dump(skbuff *skb, netlink_dump_state *cb) { return inet6_address_dump_kind(skb, cb, ANYCAST); }

// ---------------------------------------------------------------------------
// Link messages.

void config_array(const inet6_device_config *c, s32 *a) {
  // The slots are numbered by the message format. Those not filled below (19 to 21, 23, 34 and 36)
  // must read as zero, and the reserved attribute space is not cleared beforehand.
  memset(a, 0, 40 * 4);
  a[0] = c->forwarding;
  a[1] = c->hop_limit;
  a[2] = c->mtu;
  a[3] = c->accept_ra;
  a[4] = c->accept_redirects;
  a[5] = c->autoconf;
  a[6] = c->dad_transmits;
  a[7] = c->router_solicitations;
  // Intervals are kept in ticks and reported in milliseconds: with HZ at 250, 1000 ticks become
  // 4000. Multiplying before dividing keeps the fraction of a second.
  a[8] = (s32)(c->router_solicitation_interval * 1000 / HZ);
  a[9] = (s32)(c->router_solicitation_delay * 1000 / HZ);
  a[10] = c->use_tempaddr;
  a[11] = c->temp_valid_lft;
  a[12] = c->temp_prefered_lft;
  a[13] = c->regen_max_retry;
  a[14] = c->max_desync_factor;
  a[15] = c->max_addresses;
  a[16] = c->force_mld_version;
  a[17] = c->accept_ra_defrtr;
  a[18] = c->accept_ra_pinfo;
  a[22] = c->proxy_ndp;
  a[24] = c->accept_source_route;
  a[25] = c->mc_forwarding;
  a[26] = c->disable_ipv6;
  a[27] = c->accept_dad;
  a[28] = c->force_tllao;
  a[29] = c->ndisc_notify;
  a[30] = (s32)(c->mldv1_unsolicited_report_interval * 1000 / HZ);
  a[31] = (s32)(c->mldv2_unsolicited_report_interval * 1000 / HZ);
  a[32] = c->suppress_frag_ndisc;
  a[33] = c->accept_ra_from_local;
  a[35] = c->accept_ra_mtu;
  a[37] = c->use_oif_addrs_only;
  a[38] = c->accept_ra_min_hop_limit;
  a[39] = c->ignore_routes_with_linkdown;
}

// A statistics attribute: its count of values, then each counter (zero
// without a counter block).
template <typename C, typename Get>
__always_inline void put_u64_array(void *data, int n, const C *counters, Get get) {
  u32 *w = (u32 *)data;
  u64 v = (u64)n;
  __builtin_memcpy(w, &v, 8);
  // Slot 0 holds the count itself, so counters begin at 1. For n = 6 the attribute holds the
  // number 6 and then counters 1 to 5.
  for (int i = 1; i < n; i++) {
    v = counters ? get(counters, i) : 0;
    __builtin_memcpy(w + 2 * i, &v, 8);
  }
}

// Writes the IPv6 attributes of a device, both for the nested part of link messages and for the
// address-family hook. On failure it leaves a partial set behind, and the caller has to cut it
// off.
int inet6_link_attrs_fill(skbuff *skb, inet6_device *idev, u32 filter) {
  if (nla_put_u32(skb, IFLA_INET6_FLAGS, idev->if_flags)) return -EMSGSIZE;
  u32 ci[4] = {65535, addrconf_tstamp(idev->tstamp), 0, 0};
  if (idev->nd_parms) {
    ci[2] = (u32)(idev->nd_parms->reachable_time * 1000 / HZ);
    ci[3] = (u32)(NEIGH_VAR(idev->nd_parms, NEIGH_VAR_RETRANS_TIME) * 1000 / HZ);
  } else {
    // Without neighbour parameters the retransmit time is given as one second, in milliseconds,
    // and the reachable time stays zero.
    ci[3] = 1000;
  }
  if (nla_put(skb, IFLA_INET6_CACHEINFO, sizeof(ci), ci)) return -EMSGSIZE;
  netlink_attr *nla = nla_reserve(skb, IFLA_INET6_CONF, 40 * 4);
  if (!nla) return -EMSGSIZE;
  config_array(&idev->cnf, (s32 *)nla_data(nla));
  // This filter bit ends the set after the configuration, so the statistics, the token and the
  // address generation mode are all left out.
  if (filter & 8) return 0;
  nla = nla_reserve(skb, IFLA_INET6_STATS, 36 * 8);
  if (!nla) return -EMSGSIZE;
  // The counters go straight into the attribute (4-byte aligned, so each
  // 64-bit value is two word stores), not through a zeroed copy.
  put_u64_array(nla_data(nla), 36, idev->stats.ipv6, [](const u64 *c, int i) { return c[i]; });
  nla = nla_reserve(skb, IFLA_INET6_ICMP6STATS, 6 * 8);
  if (!nla) return -EMSGSIZE;
  put_u64_array(nla_data(nla), 6, idev->stats.icmpv6dev,
                [](const u32 *c, int i) { return (u64)(s64)(s32)c[i]; });
  in6_addr token;
  {
    // inet6_token_set writes the token under the same guard. Copying it first keeps the guard
    // short and the attribute consistent.
    bh_guard g;
    token = idev->token;
  }
  if (nla_put(skb, IFLA_INET6_TOKEN, 16, &token)) return -EMSGSIZE;
  if (nla_put_u8(skb, IFLA_INET6_ADDR_GEN_MODE, idev->addr_gen_mode)) return -EMSGSIZE;
  return 0;
}

int inet6_link_fill(skbuff *skb, inet6_device *idev, u32 portid, u32 seq, int event, unsigned flags) {
  net_device *dev = idev->dev;
  nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(ifinfomsg), (int)flags);
  if (!nlh) return -EMSGSIZE;
  auto *hdr = (ifinfomsg *)nlmsg_data(nlh);
  *hdr = ifinfomsg{.ifi_family = AF_INET6, .__ifi_pad = 0, .ifi_type = dev->type, .ifi_index = dev->ifindex,
                   .ifi_flags = dev_get_flags(dev), .ifi_change = 0};
  int iflink = dev_get_iflink(dev);
  netlink_attr *nest;
  // Optional parts are written only when they say something: the hardware address if it has a
  // length, and the link index if it differs from the device's own.
  if (nla_put_string(skb, IFLA_IFNAME, dev->name) ||
      (dev->addr_len && nla_put(skb, IFLA_ADDRESS, dev->addr_len, dev->dev_addr)) ||
      nla_put_u32(skb, IFLA_MTU, dev->mtu) || (dev->ifindex != iflink && nla_put_u32(skb, IFLA_LINK, (u32)iflink)) ||
      nla_put_u8(skb, IFLA_OPERSTATE, netif_running(dev) ? dev->operstate : 2))
    goto fail;
  nest = nla_nest_start(skb, IFLA_PROTINFO);
  if (!nest || inet6_link_attrs_fill(skb, idev, 0) < 0) goto fail;
  nla_nest_end(skb, nest);
  nlmsg_end(skb, nlh);
  return 0;
fail:
  // Cancelling removes the whole message, including a nest that was opened but not ended.
  nlmsg_cancel(skb, nlh);
  return -EMSGSIZE;
}

int inet6_link_netlink_dump(skbuff *skb, netlink_dump_state *cb) {
  net_namespace *net = &init_net;
  // Resumes by bucket and device only, since one device makes one message. A device whose message
  // did not fit is not counted and comes first in the next buffer.
  long s_h = cb->args[0], s_idx = cb->args[1];
  long h, idx = 0;
  for (h = s_h; h < (long)NETDEV_HASHENTRIES; h++, s_idx = 0) {
    idx = 0;
    net_device *dev;
    hlist_for_each_entry(dev, &net->dev_index_head[h], index_hlist) {
      if (idx >= s_idx) {
        inet6_device *idev = __in6_dev_get(dev);
        if (idev && inet6_link_fill(skb, idev, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWLINK,
                                    NLM_F_MULTI) < 0)
          goto done;
      }
      idx++;
    }
  }
done:
  cb->args[0] = h;
  cb->args[1] = idx;
  return (int)skb->len;
}

// The sum of what inet6_link_attrs_fill writes at most, each attribute with its 4-byte header and
// padding: 8 + 20 + 164 + 292 + 52 + 20 + 8 = 564. It has to grow with that function.
size_t inet6_link_af_size(const net_device *dev, u32) { return __in6_dev_get(dev) ? 564 : 0; }

int inet6_link_af_fill(skbuff *skb, const net_device *dev, u32 filter) {
  inet6_device *idev = __in6_dev_get(dev);
  if (!idev) return -ENODATA;
  return inet6_link_attrs_fill(skb, idev, filter) < 0 ? -EMSGSIZE : 0;
}

// A new-link request for a device that does not exist yet validates its
// attributes without one: only a device that exists can lack IPv6 state.
int inet6_link_af_validate(const net_device *dev, const netlink_attr *nla) {
  if (dev && !__in6_dev_get(dev)) return -EAFNOSUPPORT;
  netlink_attr *tb[IFLA_INET6_MAX + 1];
  return nla_parse(tb, IFLA_INET6_MAX, (const netlink_attr *)nla_data(nla), nla_len(nla), inet6_af_policy);
}

int inet6_token_set(inet6_device *idev, const in6_addr *token) {
  net_device *dev = idev->dev;
  // A token only takes effect through router advertisements, so it is refused on devices that
  // don't accept them, send no solicitations or do no neighbour resolution. An all-zero token is
  // refused too.
  if (ipv6_addr_any(token) || (dev->flags & (IFF_LOOPBACK | IFF_NOARP)) || !inet6_device_accepts_ra(idev) ||
      idev->cnf.router_solicitations <= 0)
    return -EINVAL;
  bool send_rs;
  {
    bh_guard g;
    // Only the lower 64 bits, the interface identifier, are taken; the prefix half comes from the
    // router.
    memcpy(idev->token.s6_addr + 8, token->s6_addr + 8, 8);
    send_rs = !idev->dead && (idev->if_flags & IF_READY);
  }
  in6_addr ll;
  // A solicitation brings a fresh advertisement, from which an address with the new token can be
  // formed. It needs a link-local source that is neither tentative nor optimistic; without one it
  // is not sent here.
  if (send_rs && !ipv6_link_local_get(dev, &ll, IFA_F_TENTATIVE | IFA_F_OPTIMISTIC)) {
    addrconf_tx.rs_sent++;
    static const in6_addr all_routers = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}};
    ndisc_rs_send(dev, &ll, &all_routers);
    bh_guard g;
    idev->if_flags |= IF_RS_SENT;
    // The solicitation just sent counts as the first probe, and the timer takes care of the
    // following ones.
    idev->rs_probes = 1;
    router_solicit_timer_arm(idev, (unsigned long)idev->cnf.router_solicitation_interval);
  }
  {
    bh_guard g;
    inet6_address *ifp;
    list_for_each_entry (ifp, &idev->addr_list, if_list) {
      // Addresses built from the old token get zero lifetimes, and the lifetime check at the end
      // acts on that. The check must therefore come after this loop.
      if (ifp->tokenized) {
        ifp->valid_lft = 0;
        ifp->prefered_lft = 0;
      }
    }
  }
  inet6_link_notify(RTM_NEWLINK, idev);
  address_lifetime_check();
  return 0;
}

int inet6_link_af_set(net_device *dev, const netlink_attr *nla) {
  inet6_device *idev = __in6_dev_get(dev);
  if (!idev) return -EAFNOSUPPORT;
  netlink_attr *tb[IFLA_INET6_MAX + 1];
  if (nla_parse(tb, IFLA_INET6_MAX, (const netlink_attr *)nla_data(nla), nla_len(nla), inet6_af_policy) < 0)
    return -EINVAL;
  // This stays the result when the request holds neither a token nor a mode, so an empty request
  // is an error.
  int err = -EINVAL;
  if (tb[IFLA_INET6_TOKEN]) {
    err = inet6_token_set(idev, (const in6_addr *)nla_data(tb[IFLA_INET6_TOKEN]));
    if (err) return err;
  }
  if (tb[IFLA_INET6_ADDR_GEN_MODE]) {
    u8 mode = nla_get_u8(tb[IFLA_INET6_ADDR_GEN_MODE]);
    if (mode > IN6_ADDR_GEN_MODE_STABLE_PRIVACY) return -EINVAL;
    // Stable-privacy addresses are computed from a secret. The mode is accepted only if the device
    // or the namespace's default configuration has one.
    if (mode == IN6_ADDR_GEN_MODE_STABLE_PRIVACY && !idev->cnf.stable_secret.initialized &&
        !ipv6_devconf_dflt(dev_net(dev))->stable_secret.initialized)
      return -EINVAL;
    idev->addr_gen_mode = mode;
    err = 0;
  }
  return err;
}

rtnl_af_ops inet6_af_ops = {.list = {},
                            .family = AF_INET6,
                            .fill_link_af = inet6_link_af_fill,
                            .get_link_af_size = inet6_link_af_size,
                            .validate_link_af = inet6_link_af_validate,
                            .set_link_af = inet6_link_af_set};

// ---------------------------------------------------------------------------
// Netconf.

int inet6_netconf_fill(skbuff *skb, int ifindex, inet6_device_config *c, u32 portid, u32 seq, int event,
                       unsigned flags, int type) {
  nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(netconfmsg6), (int)flags);
  if (!nlh) return -EMSGSIZE;
  *(netconfmsg6 *)nlmsg_data(nlh) = netconfmsg6{.ncm_family = AF_INET6, .pad = {}};
  // The interface index is in each message. Type -1 adds all four settings, while a specific type
  // adds just its own, as change notifications do.
  if (nla_put_s32(skb, NETCONFA_IFINDEX, ifindex) ||
      ((type == -1 || type == NETCONFA_FORWARDING) && nla_put_s32(skb, NETCONFA_FORWARDING, c->forwarding)) ||
      ((type == -1 || type == NETCONFA_MC_FORWARDING) && nla_put_s32(skb, NETCONFA_MC_FORWARDING, c->mc_forwarding)) ||
      ((type == -1 || type == NETCONFA_PROXY_NEIGH) && nla_put_s32(skb, NETCONFA_PROXY_NEIGH, c->proxy_ndp)) ||
      ((type == -1 || type == NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN) &&
       nla_put_s32(skb, NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN, c->ignore_routes_with_linkdown))) {
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
  }
  nlmsg_end(skb, nlh);
  return 0;
}

// Body 4 and index 8, plus 8 for each setting: 44 bytes for type -1 and 20 for a single one. It
// must keep step with the attributes inet6_netconf_fill writes.
size_t netconf_msgsize(int type) { return 4 + 8 + (type == -1 ? 4 * 8 : 8); }

int inet6_netconf_netlink_get(skbuff *in_skb, nlmsghdr *nlh) {
  net_namespace *net = &init_net;
  if (nlh->nlmsg_len <= NLMSG_HDRLEN) return -EINVAL;
  netlink_attr *tb[7];
  int err = nlmsg_parse(nlh, sizeof(netconfmsg6), tb, 6, netconf_ipv6_policy);
  if (err < 0) return err;
  if (!tb[NETCONFA_IFINDEX]) return -EINVAL;
  int ifindex = nla_get_s32(tb[NETCONFA_IFINDEX]);
  inet6_device_config *c;
  // Two reserved index values select the namespace's "all" and "default" sets, which belong to no
  // device. Other values must name a device that has IPv6 state, or the request fails with
  // -EINVAL.
  if (ifindex == NETCONFA_IFINDEX_ALL) {
    c = ipv6_devconf_all(net);
  } else if (ifindex == NETCONFA_IFINDEX_DEFAULT) {
    c = ipv6_devconf_dflt(net);
  } else {
    net_device *dev = __dev_get_by_index(net, ifindex);
    inet6_device *idev = dev ? __in6_dev_get(dev) : nullptr;
    if (!idev) return -EINVAL;
    c = &idev->cnf;
  }
  skbuff *skb = nlmsg_new(netconf_msgsize(-1), GFP_ATOMIC);
  if (!skb) return -ENOBUFS;
  u32 portid = NETLINK_CB(in_skb).portid;
  err = inet6_netconf_fill(skb, ifindex, c, portid, nlh->nlmsg_seq, RTM6_NEWNETCONF, 0, -1);
  if (err < 0) {
    __WARN_REPORT_NULL_AT("net/ipv6/addrconf", 607);
    kfree_skb(skb);
    return err;
  }
  return rtnl_unicast(skb, net, portid);
}

int inet6_netconf_netlink_dump(skbuff *skb, netlink_dump_state *cb) {
  net_namespace *net = &init_net;
  long s_h = cb->args[0], s_idx = cb->args[1];
  long h, idx = 0;
  u32 portid = NETLINK_CB(cb->skb).portid, seq = cb->nlh->nlmsg_seq;
  for (h = s_h; h < (long)NETDEV_HASHENTRIES; h++, s_idx = 0) {
    idx = 0;
    cb->seq = (unsigned)addrconf_dev_addr_genid ^ net->dev_base_seq;
    net_device *dev;
    hlist_for_each_entry(dev, &net->dev_index_head[h], index_hlist) {
      // The index goes up only after a device's message was written or the device had no state, so
      // one that did not fit is tried again with the next buffer.
      if (idx >= s_idx) {
        if (inet6_device *idev = __in6_dev_get(dev)) {
          u8 *start = skb->tail;
          if (inet6_netconf_fill(skb, dev->ifindex, &idev->cnf, portid, seq, RTM6_NEWNETCONF, NLM_F_MULTI, -1) < 0)
            goto done;
          dump_check_consistent(cb, (nlmsghdr *)start);
        }
      }
      idx++;
    }
  }
  // The "all" and "default" sets follow the devices as two extra positions after the last bucket.
  // When one doesn't fit, h keeps its place and the next call skips the device loop. After both, h
  // is NETDEV_HASHENTRIES + 2 and further calls add nothing.
  if (h == (long)NETDEV_HASHENTRIES) {
    if (inet6_netconf_fill(skb, NETCONFA_IFINDEX_ALL, ipv6_devconf_all(net), portid, seq, RTM6_NEWNETCONF,
                           NLM_F_MULTI, -1) < 0)
      goto done;
    h++;
  }
  if (h == (long)NETDEV_HASHENTRIES + 1) {
    if (inet6_netconf_fill(skb, NETCONFA_IFINDEX_DEFAULT, ipv6_devconf_dflt(net), portid, seq, RTM6_NEWNETCONF,
                           NLM_F_MULTI, -1) < 0)
      goto done;
    h++;
  }
done:
  cb->args[0] = h;
  cb->args[1] = idx;
  return (int)skb->len;
}

}  // namespace

void inet6_link_notify(int event, inet6_device *idev) {
  // The 680 bytes cover two headers of 16, name 20, hardware address 36, three small attributes of
  // 8, and the nest of 4 + 564. A change to the 564 of inet6_link_af_size has to be made here as
  // well.
  addrconf_group_notify(dev_net(idev->dev), 680 - NLMSG_HDRLEN, RTNLGRP_IPV6_IFINFO, 5067,
                        [&](skbuff *skb) { return inet6_link_fill(skb, idev, 0, 0, event, 0); });
}

void inet6_netconf_notify(net_namespace *net, int type, int ifindex, inet6_device_config *cnf) {
  addrconf_group_notify(net, netconf_msgsize(type), RTNLGRP_IPV6_NETCONF, 553, [&](skbuff *skb) {
    return inet6_netconf_fill(skb, ifindex, cnf, 0, 0, RTM6_NEWNETCONF, 0, type);
  });
}

int addrconf_link_af_register() { return rtnl_af_register(&inet6_af_ops); }
void addrconf_link_af_unregister() { rtnl_af_unregister(&inet6_af_ops); }

int addrconf_rtnl_handlers_register(const addrconf_rtnl_handler *h, unsigned n) {
  for (unsigned i = 0; i < n; i++) {
    int err = __rtnl_register(AF_INET6, h[i].msgtype, h[i].doit, h[i].dumpit, nullptr);
    if (err) {
      // Entry i failed, so only those before it are removed: a failure at index 3 undoes 0, 1 and
      // 2. The caller then has nothing to clean up.
      addrconf_rtnl_handlers_unregister(h, i);
      return err;
    }
  }
  return 0;
}

void addrconf_rtnl_handlers_unregister(const addrconf_rtnl_handler *h, unsigned n) {
  for (unsigned i = 0; i < n; i++) (void)rtnl_unregister(AF_INET6, h[i].msgtype);
}

namespace {
// Each row gives the handler for a single request and the one for a dump; a null marks a form that
// this table doesn't serve. Registration and removal both walk this table, so a new message type
// needs only a row here.
const addrconf_rtnl_handler addrconf_handlers[] = {
    {RTM_GETLINK, nullptr, inet6_link_netlink_dump},
    {RTM_NEWADDR, inet6_address_netlink_new, nullptr},
    {RTM6_DELADDR, inet6_address_netlink_del, nullptr},
    {RTM_GETADDR, inet6_address_netlink_get, inet6_address_netlink_dump},
    {RTM_GETMULTICAST, nullptr, inet6_mc_netlink_dump},
    {RTM_GETANYCAST, nullptr, inet6_ac_netlink_dump},
    {RTM6_GETNETCONF, inet6_netconf_netlink_get, inet6_netconf_netlink_dump},
};
constexpr unsigned ADDRCONF_HANDLERS = sizeof(addrconf_handlers) / sizeof(addrconf_handlers[0]);
}  // namespace

int addrconf_netlink_register() { return addrconf_rtnl_handlers_register(addrconf_handlers, ADDRCONF_HANDLERS); }
void addrconf_netlink_unregister() { addrconf_rtnl_handlers_unregister(addrconf_handlers, ADDRCONF_HANDLERS); }
