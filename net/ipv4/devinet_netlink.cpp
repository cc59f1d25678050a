// The program-facing side of interface addresses: address messages (new,
// delete, dump) and their notifications, netconf messages, the IPv4 part
// of link messages, the interface address ioctls and the interface list.
#include <veska/bug.h>
#include <veska/capability.h>
#include <veska/errno.h>
#include <veska/igmp_sock.h>
#include <veska/inet_sock.h>
#include <veska/inetdevice.h>
#include <veska/ip_fib.h>
#include <veska/jiffies.h>
#include <veska/neighbour.h>
#include <veska/net_namespace.h>
#include <veska/netlink.h>
#include <veska/netlink_attr.h>
#include <veska/printk.h>
#include <veska/rtnetlink.h>
#include <veska/rtnl_link.h>
#include <veska/skbuff.h>
#include <veska/slab.h>
#include <veska/sockios.h>
#include <veska/string.h>
#include <veska/uaccess.h>

#include "devinet_internal.h"

namespace {

// Translates between user requests and the address records: netlink messages, link-message
// attributes and interface ioctls are checked here and then carried out through the insert, delete
// and lifetime calls of the address code. Requests that change addresses run under the
// routing-netlink lock. Message builders are shared by notifications, replies and dumps, so the
// size estimates must keep up with the attributes they write. Dumps keep their position in the
// callback's args and continue from there when a buffer fills. Init registers the handlers.
constexpr netlink_attr_policy ifa_ipv4_policy[IFA_MAX + 1] = {
    [IFA_UNSPEC] = {},
    [IFA_ADDRESS] = {.type = NLA_U32, .len = 0},
    [IFA_LOCAL] = {.type = NLA_U32, .len = 0},
    [IFA_LABEL] = {.type = NLA_STRING, .len = IFNAMSIZ - 1},
    [IFA_BROADCAST] = {.type = NLA_U32, .len = 0},
    [IFA_ANYCAST] = {},
    [IFA_CACHEINFO] = {.type = NLA_UNSPEC, .len = sizeof(ifa_cacheinfo)},
    [IFA_MULTICAST] = {},
    [IFA_FLAGS] = {.type = NLA_U32, .len = 0},
};

// For the untyped entries the length is a minimum, so a value of at least an int is present before
// it is read.
constexpr netlink_attr_policy devconf_ipv4_policy[NETCONFA_MAX + 1] = {
    [NETCONFA_UNSPEC] = {},
    [NETCONFA_IFINDEX] = {.type = NLA_UNSPEC, .len = sizeof(int)},
    [NETCONFA_FORWARDING] = {.type = NLA_UNSPEC, .len = sizeof(int)},
    [NETCONFA_RP_FILTER] = {.type = NLA_UNSPEC, .len = sizeof(int)},
    [NETCONFA_MC_FORWARDING] = {},
    [NETCONFA_PROXY_NEIGH] = {.type = NLA_UNSPEC, .len = sizeof(int)},
    [NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN] = {.type = NLA_UNSPEC, .len = sizeof(int)},
};

// The family-2 part of link messages: attribute 1 holds the settings.
constexpr int IFLA_INET_CONF = 1, IFLA_INET_MAX = 1;
constexpr netlink_attr_policy inet_af_policy[IFLA_INET_MAX + 1] = {
    [0] = {},
    [IFLA_INET_CONF] = {.type = NLA_NESTED, .len = 0},
};

// The interface request as the address commands see it.
struct ifreq_in {
  char ifr_name[IFNAMSIZ];
  sockaddr_in addr;
};
// This layout is shared with user programs: 16 bytes of name and 16 of socket address. The IPv4
// address sits at byte 20, after the name and 2 bytes each of family and port.
static_assert(sizeof(ifreq_in) == 32);
static_assert(offsetof(ifreq_in, addr) + offsetof(sockaddr_in, sin_addr) == 20);

// Room for the label, the three addresses, the 32-bit flags and the cache info. An attribute added
// to inet_ifaddr_fill_msg has to be added here as well, or notifications run out of space and
// trigger the warning.
size_t inet_ifaddr_msgsize() {
  return NLMSG_ALIGN(sizeof(ifaddrmsg)) + (size_t)nla_total_size(IFNAMSIZ) + (size_t)nla_total_size(4) * 3 +
         (size_t)nla_total_size(4) + (size_t)nla_total_size(sizeof(ifa_cacheinfo));
}

// The interface index is counted first; type -1 asks for all five settings, any other type for a
// single one.
size_t inet_netconf_msgsize(int type) {
  size_t size = NLMSG_ALIGN(sizeof(netconfmsg)) + (size_t)nla_total_size(4);
  if (type == -1) return size + (size_t)nla_total_size(4) * 5;
  return size + (size_t)nla_total_size(4);
}

// Hundredths of a second since boot: the tick counter starts at -30000.
u32 cstamp_delta(unsigned long stamp) { return (u32)(((stamp - INITIAL_JIFFIES) * 100) / HZ); }

// Flags a message as possibly inconsistent when the sequence changed since the previous one, so
// the program knows to repeat the dump. A zero prev_seq means there is nothing to compare with
// yet.
void dump_check_consistent(netlink_dump_state *cb, nlmsghdr *nlh) {
  if (cb->prev_seq && cb->seq != cb->prev_seq) nlh->nlmsg_flags |= NLM_F_DUMP_INTR;
  cb->prev_seq = cb->seq;
}

be32 nla_get_in_addr(const netlink_attr *nla) {
  be32 v;
  memcpy(&v, nla_data(nla), 4);
  return v;
}

// Uses the same test as the duplicate check in __inet_ifaddr_insert: equal mask, same subnet and
// equal local address. An address found here would therefore be refused there.
inet_ifaddr *find_matching_ifa(const inet_ifaddr *ifa) {
  in_device *in_dev = ifa->ifa_dev;
  if (!ifa->ifa_local.raw) return nullptr;
  for (inet_ifaddr *ifa1 = in_dev->ifa_list; ifa1; ifa1 = ifa1->ifa_next) {
    if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa) &&
        ifa1->ifa_local == ifa->ifa_local)
      return ifa1;
  }
  return nullptr;
}

// Marks each setting and each neighbour parameter as explicitly set. The mask has the low
// NEIGH_VAR_DATA_MAX bits on.
void mark_all_set(in_device *in_dev) {
  ipv4_devconf_setall(&in_dev->cnf);
  in_dev->arp_parms->data_state = (1u << NEIGH_VAR_DATA_MAX) - 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Address messages.

int inet_ifaddr_fill_msg(skbuff *skb, inet_ifaddr *ifa, u32 portid, u32 seq, int event, unsigned flags) {
  nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(ifaddrmsg), (int)flags);
  if (!nlh) return -EMSGSIZE;
  auto *ifm = (ifaddrmsg *)nlmsg_data(nlh);
  ifm->ifa_family = AF_INET;
  ifm->ifa_prefixlen = ifa->ifa_prefixlen;
  // The header has only 8 bits for flags; the full 32-bit value follows in IFA_FLAGS.
  ifm->ifa_flags = (u8)ifa->ifa_flags;
  ifm->ifa_scope = ifa->ifa_scope;
  ifm->ifa_index = (u32)ifa->ifa_dev->dev->ifindex;

  ifa_cacheinfo ci;
  // Reports the time left, not the stored lifetimes. With preferred 100 and valid 300, 120 seconds
  // after the stamp the message says 0 and 180; the comparison keeps the unsigned subtraction from
  // wrapping.
  if (!(ifa->ifa_flags & IFA_F_PERMANENT)) {
    ci.ifa_prefered = ifa->ifa_preferred_lft;
    ci.ifa_valid = ifa->ifa_valid_lft;
    if (ci.ifa_prefered != INFINITY_LIFE_TIME) {
      u32 tval = (u32)((jiffies - ifa->ifa_tstamp) / HZ);
      ci.ifa_prefered = ci.ifa_prefered > tval ? ci.ifa_prefered - tval : 0;
      if (ci.ifa_valid != INFINITY_LIFE_TIME) ci.ifa_valid = ci.ifa_valid > tval ? ci.ifa_valid - tval : 0;
    }
  } else {
    ci.ifa_prefered = INFINITY_LIFE_TIME;
    ci.ifa_valid = INFINITY_LIFE_TIME;
  }
  ci.cstamp = cstamp_delta(ifa->ifa_cstamp);
  ci.tstamp = cstamp_delta(ifa->ifa_tstamp);

  if ((ifa->ifa_address.raw && nla_put(skb, IFA_ADDRESS, 4, &ifa->ifa_address)) ||
      (ifa->ifa_local.raw && nla_put(skb, IFA_LOCAL, 4, &ifa->ifa_local)) ||
      (ifa->ifa_broadcast.raw && nla_put(skb, IFA_BROADCAST, 4, &ifa->ifa_broadcast)) ||
      (ifa->ifa_label[0] && nla_put_string(skb, IFA_LABEL, ifa->ifa_label)) ||
      nla_put_u32(skb, IFA_FLAGS, ifa->ifa_flags) || nla_put(skb, IFA_CACHEINFO, sizeof(ci), &ci)) {
    // Takes the partly written message out again, so a dump buffer ends with the last complete
    // one.
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
  }
  nlmsg_end(skb, nlh);
  return 0;
}

// A request header, when given, supplies the sequence number so the requester can match the
// message to its request.
void inet_ifaddr_notify(int event, inet_ifaddr *ifa, nlmsghdr *nlh, u32 portid) {
  u32 seq = nlh ? nlh->nlmsg_seq : 0;
  net_namespace *net = dev_net(ifa->ifa_dev->dev);
  int err = -ENOBUFS;
  skbuff *skb = nlmsg_new(inet_ifaddr_msgsize(), GFP_KERNEL);
  if (skb) {
    err = inet_ifaddr_fill_msg(skb, ifa, portid, seq, event, 0);
    if (!err) {
      rtnl_notify(skb, net, portid, RTNLGRP_IPV4_IFADDR, nlh, GFP_KERNEL);
      // rtnl_notify has taken over the buffer, so it must not be freed here.
      return;
    }
    // The size above is the most a message can take.
    if (err == -EMSGSIZE) __WARN_REPORT_NULL_AT("net/ipv4/devinet", 1640);
    kfree_skb(skb);
  }
  // Listeners missed an event; the error set on their sockets tells them to read the state again.
  rtnl_set_sk_err(net, RTNLGRP_IPV4_IFADDR, err);
}

// The group of an address with the auto-join flag is a membership of the
// namespace's auto-join socket on the address's device.
int inet_ifaddr_mc_autojoin(sock *sk, bool join, const inet_ifaddr *ifa) {
  ASSERT_RTNL("net/ipv4/devinet", 563);
  // Without the namespace's socket no membership can be held, so a join is refused and the new
  // address with it.
  if (!sk) return -EOPNOTSUPP;
  ip_mreqn mreq = {ifa->ifa_address, be32{}, ifa->ifa_dev->dev->ifindex};
  lock_sock(sk);
  int ret = join ? ip_mc_join_group(sk, &mreq) : ip_mc_leave_group(sk, &mreq);
  release_sock(sk);
  return ret;
}

int inet_addr_rtm_new(skbuff *skb, nlmsghdr *nlh) {
  net_namespace *net = &init_net;
  ASSERT_RTNL("net/ipv4/devinet", 855);
  if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(ifaddrmsg))) return -EINVAL;
  netlink_attr *tb[IFA_MAX + 1];
  int err = nlmsg_parse(nlh, sizeof(ifaddrmsg), tb, IFA_MAX, ifa_ipv4_policy);
  if (err < 0) return err;
  auto *ifm = (ifaddrmsg *)nlmsg_data(nlh);
  // The local address is mandatory; the prefix limit keeps the mask computation in range.
  if (ifm->ifa_prefixlen > 32 || !tb[IFA_LOCAL]) return -EINVAL;
  net_device *dev = __dev_get_by_index(net, (int)ifm->ifa_index);
  if (!dev) return -ENODEV;
  in_device *in_dev = __in_dev_get_rtnl(dev);
  if (!in_dev) return -ENOBUFS;
  inet_ifaddr *ifa = inet_ifaddr_alloc();
  if (!ifa) return -ENOBUFS;
  // An address configured by hand freezes the device's settings against
  // later changes of the default block.
  mark_all_set(in_dev);
  // The reference belongs to the address from here on, so freeing the address on the error paths
  // below also gives it back.
  in_dev_hold(in_dev);
  ifa->ifa_dev = in_dev;
  ifa->ifa_prefixlen = ifm->ifa_prefixlen;
  ifa->ifa_mask = inet_make_mask(ifm->ifa_prefixlen);
  // The 32-bit attribute wins over the 8-bit header field, which cannot carry the higher flag
  // bits.
  ifa->ifa_flags = tb[IFA_FLAGS] ? nla_get_u32(tb[IFA_FLAGS]) : ifm->ifa_flags;
  ifa->ifa_scope = ifm->ifa_scope;
  ifa->ifa_local = nla_get_in_addr(tb[IFA_LOCAL]);
  // Without a separate IFA_ADDRESS, the prefix address is the local address itself, as on ordinary
  // broadcast links.
  ifa->ifa_address = tb[IFA_ADDRESS] ? nla_get_in_addr(tb[IFA_ADDRESS]) : ifa->ifa_local;
  if (tb[IFA_BROADCAST]) ifa->ifa_broadcast = nla_get_in_addr(tb[IFA_BROADCAST]);
  if (tb[IFA_LABEL])
    nla_strlcpy(ifa->ifa_label, tb[IFA_LABEL], IFNAMSIZ);
  else
    memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);

  u32 valid_lft = INFINITY_LIFE_TIME, prefered_lft = INFINITY_LIFE_TIME;
  if (tb[IFA_CACHEINFO]) {
    ifa_cacheinfo ci;
    memcpy(&ci, nla_data(tb[IFA_CACHEINFO]), sizeof(ci));
    // A zero valid lifetime would expire at once, and an address cannot stay preferred for longer
    // than it is valid.
    if (!ci.ifa_valid || ci.ifa_prefered > ci.ifa_valid) {
      inet_ifaddr_free(ifa);
      return -EINVAL;
    }
    valid_lft = ci.ifa_valid;
    prefered_lft = ci.ifa_prefered;
  }

  u32 portid = NETLINK_CB(skb).portid;
  inet_ifaddr *existing = find_matching_ifa(ifa);
  if (!existing) {
    inet_ifaddr_set_lifetime(ifa, valid_lft, prefered_lft);
    // The group is joined before the insert, so a failed join can still discard the address before
    // anyone has seen it.
    if (ifa->ifa_flags & IFA_F_MCAUTOJOIN) {
      err = inet_ifaddr_mc_autojoin(net->ipv4.mc_autojoin_sk, true, ifa);
      if (err < 0) {
        inet_ifaddr_free(ifa);
        return err;
      }
    }
    // The insert owns ifa from here and frees it if it fails.
    return __inet_ifaddr_insert(ifa, nlh, portid);
  }
  // The new record served only for the comparison. A replace request changes just the lifetimes of
  // the existing address; its label, scope and broadcast address stay as they were.
  inet_ifaddr_free(ifa);
  if ((nlh->nlmsg_flags & NLM_F_EXCL) || !(nlh->nlmsg_flags & NLM_F_REPLACE)) return -EEXIST;
  inet_ifaddr_set_lifetime(existing, valid_lft, prefered_lft);
  // The new lifetime may end before the pass now scheduled, so the timer work runs again at once.
  inet_ifaddr_lifetime_kick();
  inet_ifaddr_notify(RTM_NEWADDR, existing, nlh, portid);
  return 0;
}

int inet_addr_rtm_del(skbuff *skb, nlmsghdr *nlh) {
  net_namespace *net = &init_net;
  ASSERT_RTNL("net/ipv4/devinet", 584);
  netlink_attr *tb[IFA_MAX + 1];
  int err = nlmsg_parse(nlh, sizeof(ifaddrmsg), tb, IFA_MAX, ifa_ipv4_policy);
  if (err < 0) return err;
  auto *ifm = (ifaddrmsg *)nlmsg_data(nlh);
  // The in_device comes without a reference; the routing-netlink lock held here keeps it alive.
  in_device *in_dev = inetdev_by_index(net, (int)ifm->ifa_index);
  if (!in_dev) return -ENODEV;
  // Walks by link because the delete needs the pointer that leads to the address. Attributes that
  // are present must all match, absent ones match anything, and only the first match is deleted. A
  // request without any of them removes the device's first address.
  for (inet_ifaddr **ifap = &in_dev->ifa_list; *ifap; ifap = &(*ifap)->ifa_next) {
    inet_ifaddr *ifa = *ifap;
    if (tb[IFA_LOCAL] && ifa->ifa_local != nla_get_in_addr(tb[IFA_LOCAL])) continue;
    if (tb[IFA_LABEL] && nla_strcmp(tb[IFA_LABEL], ifa->ifa_label)) continue;
    if (tb[IFA_ADDRESS] &&
        (ifm->ifa_prefixlen != ifa->ifa_prefixlen || !inet_ifa_match(nla_get_in_addr(tb[IFA_ADDRESS]), ifa)))
      continue;
    // Leaves the group while the record still exists, since the delete below releases it. The
    // result is ignored, as the address need not have been joined.
    if (ipv4_is_multicast(ifa->ifa_address)) (void)inet_ifaddr_mc_autojoin(net->ipv4.mc_autojoin_sk, false, ifa);
    __inet_ifaddr_delete(in_dev, ifap, 1, nlh, NETLINK_CB(skb).portid);
    return 0;
  }
  return -EADDRNOTAVAIL;
}

int inet_ifaddr_dump(skbuff *skb, netlink_dump_state *cb) {
  net_namespace *net = &init_net;
  // The position is hash bucket, device within the bucket and address within the device; all are
  // zero on the first call.
  long s_h = cb->args[0], s_idx = cb->args[1], s_ip_idx = cb->args[2];
  long h, idx = 0, ip_idx = 0;
  u32 portid = NETLINK_CB(cb->skb).portid, seq = cb->nlh->nlmsg_seq;
  for (h = s_h; h < (long)NETDEV_HASHENTRIES; h++, s_idx = 0) {
    idx = 0;
    rcu_read_guard g;
    // Combines the address and device generations, so a change of either between two messages
    // shows up in dump_check_consistent.
    cb->seq = net->ipv4.dev_addr_genid ^ net->dev_base_seq;
    net_device *dev;
    hlist_for_each_entry_rcu(dev, &net->dev_index_head[h], index_hlist) {
      if (idx < s_idx) {
        idx++;
        continue;
      }
      // The saved address index belongs to the saved device only.
      if (h > s_h || idx > s_idx) s_ip_idx = 0;
      in_device *in_dev = __in_dev_get_rcu(dev);
      if (in_dev) {
        ip_idx = 0;
        for (inet_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next, ip_idx++) {
          if (ip_idx < s_ip_idx) continue;
          u8 *start = skb->tail;
          // The buffer is full. The saved position names the address that did not fit, so the next
          // call begins with it.
          if (inet_ifaddr_fill_msg(skb, ifa, portid, seq, RTM_NEWADDR, NLM_F_MULTI) < 0) goto done;
          dump_check_consistent(cb, (nlmsghdr *)start);
        }
      }
      idx++;
    }
  }
done:
  cb->args[0] = h;
  cb->args[1] = idx;
  cb->args[2] = ip_idx;
  // A call that finds nothing more to add returns zero length, which ends the dump.
  return (int)skb->len;
}

// ---------------------------------------------------------------------------
// Netconf.

int inet_netconf_fill(skbuff *skb, int ifindex, inet_devconf *devconf, u32 portid, u32 seq, int event,
                      unsigned flags, int type) {
  nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(netconfmsg), (int)flags);
  if (!nlh) return -EMSGSIZE;
  auto *ncm = (netconfmsg *)nlmsg_data(nlh);
  *ncm = netconfmsg{.ncm_family = AF_INET, .pad = {}};
  struct row {
    int attr, conf;
  };
  // Pairs each netlink attribute with its setting. A new row also needs space in
  // inet_netconf_msgsize.
  static constexpr row rows[] = {
      {NETCONFA_FORWARDING, IPV4_DEVCONF_FORWARDING},
      {NETCONFA_RP_FILTER, IPV4_DEVCONF_RP_FILTER},
      {NETCONFA_MC_FORWARDING, IPV4_DEVCONF_MC_FORWARDING},
      {NETCONFA_PROXY_NEIGH, IPV4_DEVCONF_PROXY_ARP},
      {NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN, IPV4_DEVCONF_IGNORE_ROUTES_WITH_LINKDOWN}};
  // The index is written whatever the type, as it tells the reader whose settings these are.
  if (nla_put_s32(skb, NETCONFA_IFINDEX, ifindex)) goto fail;
  for (const row &r : rows) {
    if ((type == -1 || type == r.attr) && nla_put_s32(skb, r.attr, ipv4_devconf_get_block(devconf, r.conf)))
      goto fail;
  }
  nlmsg_end(skb, nlh);
  return 0;
fail:
  nlmsg_cancel(skb, nlh);
  return -EMSGSIZE;
}

void inet_netconf_notify(net_namespace *net, int type, int ifindex, inet_devconf *devconf) {
  int err = -ENOBUFS;
  skbuff *skb = nlmsg_new(inet_netconf_msgsize(type), GFP_KERNEL);
  if (skb) {
    // A change made by the kernel has no requester, hence port and sequence number zero.
    err = inet_netconf_fill(skb, ifindex, devconf, 0, 0, RTM_NEWNETCONF, 0, type);
    if (!err) {
      rtnl_notify(skb, net, 0, RTNLGRP_IPV4_NETCONF, nullptr, GFP_KERNEL);
      return;
    }
    if (err == -EMSGSIZE) __WARN_REPORT_NULL_AT("net/ipv4/devinet", 1817);
    kfree_skb(skb);
  }
  rtnl_set_sk_err(net, RTNLGRP_IPV4_NETCONF, err);
}

int inet_netconf_get(skbuff *in_skb, nlmsghdr *nlh) {
  net_namespace *net = &init_net;
  netlink_attr *tb[NETCONFA_MAX + 1];
  if (nlh->nlmsg_len <= NLMSG_HDRLEN) return -EINVAL;
  int err = nlmsg_parse(nlh, sizeof(netconfmsg), tb, NETCONFA_MAX, devconf_ipv4_policy);
  if (err < 0) return -EINVAL;
  if (!tb[NETCONFA_IFINDEX]) return -EINVAL;
  int ifindex = nla_get_s32(tb[NETCONFA_IFINDEX]);
  inet_devconf *devconf;
  // Two special index values select the namespace-wide blocks instead of a device.
  if (ifindex == NETCONFA_IFINDEX_ALL) {
    devconf = net->ipv4.devconf_all;
  } else if (ifindex == NETCONFA_IFINDEX_DEFAULT) {
    devconf = net->ipv4.devconf_dflt;
  } else {
    net_device *dev = __dev_get_by_index(net, ifindex);
    in_device *in_dev = dev ? __in_dev_get_rtnl(dev) : nullptr;
    if (!in_dev) return -EINVAL;
    devconf = &in_dev->cnf;
  }
  skbuff *skb = nlmsg_new(inet_netconf_msgsize(-1), GFP_ATOMIC);
  if (!skb) return -ENOBUFS;
  u32 portid = NETLINK_CB(in_skb).portid;
  err = inet_netconf_fill(skb, ifindex, devconf, portid, nlh->nlmsg_seq, RTM_NEWNETCONF, 0, -1);
  if (err < 0) {
    if (err == -EMSGSIZE) __WARN_REPORT_NULL_AT("net/ipv4/devinet", 1888);
    kfree_skb(skb);
    return err;
  }
  // Sending hands the buffer over, so unlike the error path above there is nothing to free.
  return rtnl_unicast(skb, net, portid);
}

int inet_netconf_dump(skbuff *skb, netlink_dump_state *cb) {
  net_namespace *net = &init_net;
  long s_h = cb->args[0], s_idx = cb->args[1];
  long h, idx = 0;
  u32 portid = NETLINK_CB(cb->skb).portid, seq = cb->nlh->nlmsg_seq;
  for (h = s_h; h < (long)NETDEV_HASHENTRIES; h++, s_idx = 0) {
    idx = 0;
    rcu_read_guard g;
    cb->seq = net->ipv4.dev_addr_genid ^ net->dev_base_seq;
    net_device *dev;
    hlist_for_each_entry_rcu(dev, &net->dev_index_head[h], index_hlist) {
      if (idx >= s_idx) {
        in_device *in_dev = __in_dev_get_rcu(dev);
        if (in_dev) {
          u8 *start = skb->tail;
          if (inet_netconf_fill(skb, dev->ifindex, &in_dev->cnf, portid, seq, RTM_NEWNETCONF, NLM_F_MULTI,
                                -1) < 0)
            goto done;
          dump_check_consistent(cb, (nlmsghdr *)start);
        }
      }
      idx++;
    }
  }
  // Two extra steps follow the device buckets: position NETDEV_HASHENTRIES sends the block for all
  // devices and the next one the defaults. As h is saved, a full buffer at either step resumes
  // exactly there, and once both are sent a further call adds nothing.
  if (h == (long)NETDEV_HASHENTRIES) {
    if (inet_netconf_fill(skb, NETCONFA_IFINDEX_ALL, net->ipv4.devconf_all, portid, seq, RTM_NEWNETCONF,
                          NLM_F_MULTI, -1) < 0)
      goto done;
    h++;
  }
  if (h == (long)NETDEV_HASHENTRIES + 1) {
    if (inet_netconf_fill(skb, NETCONFA_IFINDEX_DEFAULT, net->ipv4.devconf_dflt, portid, seq, RTM_NEWNETCONF,
                          NLM_F_MULTI, -1) < 0)
      goto done;
    h++;
  }
done:
  cb->args[0] = h;
  cb->args[1] = idx;
  return (int)skb->len;
}

// ---------------------------------------------------------------------------
// The IPv4 part of link messages.

int inet_link_af_fill(skbuff *skb, const net_device *dev) {
  in_device *in_dev = __in_dev_get_rcu(dev);
  // A device without IPv4 state has nothing to report.
  if (!in_dev) return -ENODATA;
  // The reserved payload is not filled in by the reservation, so the loop has to write each of its
  // IPV4_DEVCONF_MAX words.
  netlink_attr *nla = nla_reserve(skb, IFLA_INET_CONF, IPV4_DEVCONF_MAX * 4);
  if (!nla) return -EMSGSIZE;
  u32 *data = (u32 *)nla_data(nla);
  for (int i = 0; i < IPV4_DEVCONF_MAX; i++) data[i] = (u32)in_dev->cnf.data[i];
  return 0;
}

size_t inet_link_af_size(const net_device *dev) {
  // Gives the same payload size that inet_link_af_fill reserves; the two must change together.
  if (!__in_dev_get_rcu(dev)) return 0;
  return (size_t)nla_total_size(IPV4_DEVCONF_MAX * 4);
}

int inet_link_af_validate(const net_device *dev, const netlink_attr *nla) {
  // dev may be null, in which case only the form of the attributes is checked.
  if (dev && !__in_dev_get_rcu(dev)) return -EAFNOSUPPORT;
  netlink_attr *tb[IFLA_INET_MAX + 1];
  int err = nla_parse(tb, IFLA_INET_MAX, (const netlink_attr *)nla_data(nla), nla_len(nla), inet_af_policy);
  if (err < 0) return err;
  if (tb[IFLA_INET_CONF]) {
    netlink_attr *a;
    int rem;
    // Inside the nest the attribute type is the number of the setting and the payload its value.
    // Both are checked here because inet_link_af_set uses them unchecked.
    nla_for_each_attr(a, (netlink_attr *)nla_data(tb[IFLA_INET_CONF]), nla_len(tb[IFLA_INET_CONF]), rem) {
      int cfgid = nla_type(a);
      if (nla_len(a) < 4) return -EINVAL;
      if (cfgid <= 0 || cfgid > IPV4_DEVCONF_MAX) return -EINVAL;
    }
  }
  return 0;
}

int inet_link_af_set(net_device *dev, const netlink_attr *nla) {
  in_device *in_dev = __in_dev_get_rtnl(dev);
  if (!in_dev) return -EAFNOSUPPORT;
  netlink_attr *tb[IFLA_INET_MAX + 1];
  // Parsed without a policy: this relies on inet_link_af_validate having accepted the same
  // attributes first.
  if (nla_parse(tb, IFLA_INET_MAX, (const netlink_attr *)nla_data(nla), nla_len(nla), nullptr) < 0)
    return -EINVAL;
  if (tb[IFLA_INET_CONF]) {
    netlink_attr *a;
    int rem;
    nla_for_each_attr(a, (netlink_attr *)nla_data(tb[IFLA_INET_CONF]), nla_len(tb[IFLA_INET_CONF]), rem)
        ipv4_devconf_set(in_dev, nla_type(a), (int)nla_get_u32(a));
    // Flushed once after the whole batch, so that later route lookups are made with the new
    // settings.
    fib_lookup_memo_flush();
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The interface address ioctls and the interface list.

int inet_class_prefix_len(be32 addr) {
  u32 a = be32_to_cpu(addr);
  if ((a >> 24) == 0) return 0;
  if (!(a & 0x80000000)) return 8;
  if ((a & 0xc0000000) == 0x80000000) return 16;
  if ((a & 0xe0000000) == 0xc0000000) return 24;
  return -1;
}

namespace {

// The part of an address ioctl that runs under the routing-netlink lock;
// get commands leave their answer in the record.
int devinet_ifreq_locked(net_namespace *net, unsigned cmd, ifreq_in &ifr, const char *full, char *colon,
                         bool tryaddrmatch) {
  sockaddr_in *sin = &ifr.addr;
  net_device *dev = __dev_get_by_name(net, ifr.ifr_name);
  if (!dev) return -ENODEV;
  // The name was cut at the colon only to find the device. It is made whole again because get
  // commands copy the record back.
  if (colon) *colon = ':';

  in_device *in_dev = __in_dev_get_rtnl(dev);
  inet_ifaddr **ifap = nullptr, *ifa = nullptr;
  if (in_dev) {
    if (tryaddrmatch) {
      for (ifap = &in_dev->ifa_list; (ifa = *ifap) != nullptr; ifap = &ifa->ifa_next) {
        if (!strcmp(full, ifa->ifa_label) && sin->sin_addr.s_addr == ifa->ifa_local) break;
      }
    }
    if (!ifa) {
      // When the loop stops on a match, ifap is the link that points at ifa, as the delete calls
      // below require.
      for (ifap = &in_dev->ifa_list; (ifa = *ifap) != nullptr; ifap = &ifa->ifa_next)
        if (!strcmp(full, ifa->ifa_label)) break;
    }
  }
  // Setting an address may create one, and setting flags may concern the device itself. All other
  // commands need an existing address, so their cases below can use ifa, ifap and in_dev without a
  // check.
  if (!ifa && cmd != SIOCSIFADDR && cmd != SIOCSIFFLAGS) return -EADDRNOTAVAIL;

  int ret = 0;
  switch (cmd) {
    case SIOCGIFADDR:
    case SIOCGIFBRDADDR:
    case SIOCGIFDSTADDR:
    case SIOCGIFNETMASK:
      sin->sin_addr.s_addr = cmd == SIOCGIFADDR      ? ifa->ifa_local
                             : cmd == SIOCGIFBRDADDR ? ifa->ifa_broadcast
                             : cmd == SIOCGIFDSTADDR ? ifa->ifa_address
                                                     : ifa->ifa_mask;
      // The record is copied out after the lock is dropped.
      break;
    case SIOCSIFFLAGS: {
      s16 flags;
      // In a flags request the 16-bit flags occupy the bytes right after the name, where the
      // address commands have their socket address.
      memcpy(&flags, &ifr.addr, sizeof(flags));
      // A name with a colon means an alias, not the device: clearing IFF_UP deletes that address,
      // and setting it changes nothing.
      if (colon) {
        if (ifa && !((u16)flags & IFF_UP))
          inet_ifaddr_delete(in_dev, ifap, 1);
        else if (!ifa)
          ret = -EADDRNOTAVAIL;
        return ret;
      }
      return dev_change_flags(dev, (u16)flags);
    }
    case SIOCSIFADDR: {
      be32 addr = sin->sin_addr.s_addr;
      if (inet_class_prefix_len(addr) < 0) return -EINVAL;
      if (!ifa) {
        ifa = inet_ifaddr_alloc();
        if (!ifa) return -ENOBUFS;
        memcpy(ifa->ifa_label, colon ? full : dev->name, IFNAMSIZ);
      } else {
        // Setting the same address again succeeds without disturbing routes or listeners.
        if (ifa->ifa_local == addr) return 0;
        // The record is only unlinked, not freed, and goes back in below with its label and
        // in_device reference kept. The old broadcast address and scope belonged to the old
        // address and are reset.
        inet_ifaddr_delete(in_dev, ifap, 0);
        ifa->ifa_broadcast = be32{0};
        ifa->ifa_scope = 0;
      }
      ifa->ifa_address = ifa->ifa_local = addr;
      if (!(dev->flags & IFF_POINTOPOINT)) {
        ifa->ifa_prefixlen = (u8)inet_class_prefix_len(addr);
        ifa->ifa_mask = inet_make_mask(ifa->ifa_prefixlen);
        if ((dev->flags & IFF_BROADCAST) && ifa->ifa_prefixlen < 31)
          ifa->ifa_broadcast = ifa->ifa_address | ~ifa->ifa_mask;
      } else {
        ifa->ifa_prefixlen = 32;
        ifa->ifa_mask = inet_make_mask(32);
      }
      inet_ifaddr_set_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
      in_dev = __in_dev_get_rtnl(dev);
      if (!in_dev) {
        inet_ifaddr_free(ifa);
        return -ENOBUFS;
      }
      mark_all_set(in_dev);
      ASSERT_RTNL("net/ipv4/devinet", 506);
      // A reused record already holds its in_device reference; only a new one takes it here. A
      // second hold would never be given back.
      if (ifa->ifa_dev) {
        if (ifa->ifa_dev != in_dev) __WARN_REPORT_NULL_AT("net/ipv4/devinet", 515);
      } else {
        in_dev_hold(in_dev);
        ifa->ifa_dev = in_dev;
      }
      if ((be32_to_cpu(ifa->ifa_local) >> 24) == 127) ifa->ifa_scope = RT_SCOPE_HOST;
      return inet_ifaddr_insert(ifa);
    }
    case SIOCSIFBRDADDR:
      if (ifa->ifa_broadcast != sin->sin_addr.s_addr) {
        // Changed by delete and insert instead of in place, so that listeners and routes see the
        // old value go and the new one come.
        inet_ifaddr_delete(in_dev, ifap, 0);
        ifa->ifa_broadcast = sin->sin_addr.s_addr;
        return inet_ifaddr_insert(ifa);
      }
      return 0;
    case SIOCSIFDSTADDR:
      if (ifa->ifa_address == sin->sin_addr.s_addr) return 0;
      if (inet_class_prefix_len(sin->sin_addr.s_addr) < 0) return -EINVAL;
      inet_ifaddr_delete(in_dev, ifap, 0);
      ifa->ifa_address = sin->sin_addr.s_addr;
      return inet_ifaddr_insert(ifa);
    case SIOCSIFNETMASK: {
      be32 mask = sin->sin_addr.s_addr;
      if (!inet_mask_contiguous(mask)) return -EINVAL;
      if (ifa->ifa_mask == mask) return 0;
      be32 old_mask = ifa->ifa_mask;
      inet_ifaddr_delete(in_dev, ifap, 0);
      ifa->ifa_mask = mask;
      ifa->ifa_prefixlen = (u8)inet_mask_len(mask);
      // A broadcast that followed the old mask follows the new one.
      if ((dev->flags & IFF_BROADCAST) && ifa->ifa_prefixlen < 31 &&
          ifa->ifa_broadcast == (ifa->ifa_local | ~old_mask))
        ifa->ifa_broadcast = ifa->ifa_local | ~mask;
      return inet_ifaddr_insert(ifa);
    }
  }
  return ret;
}

}  // namespace

int devinet_ifreq_ioctl(net_namespace *net, unsigned cmd, u32 arg) {
  ifreq_in ifr;
  if (copy_from_user(&ifr, arg, sizeof(ifr))) return -EFAULT;
  // The name comes from a user program and may lack a terminator, which the string calls below
  // depend on.
  ifr.ifr_name[IFNAMSIZ - 1] = 0;
  char full[IFNAMSIZ];
  // The full name is saved before the cut: eth0:1 is compared with address labels, while eth0
  // alone finds the device.
  memcpy(full, ifr.ifr_name, IFNAMSIZ);
  char *colon = strchr(ifr.ifr_name, ':');
  if (colon) *colon = 0;
  // Done before the lock is taken, as it may have to load a driver that registers the device.
  dev_load(net, ifr.ifr_name);

  bool tryaddrmatch = false;
  sockaddr_in *sin = &ifr.addr;
  switch (cmd) {
    case SIOCGIFADDR:
    case SIOCGIFBRDADDR:
    case SIOCGIFDSTADDR:
    case SIOCGIFNETMASK:
      // Matching on the given address tells aliases with one label apart.
      tryaddrmatch = sin->sin_family == AF_INET;
      // Clears the whole socket address, so no leftover request bytes are returned with the
      // answer.
      memset(sin, 0, sizeof(*sin));
      sin->sin_family = AF_INET;
      break;
    case SIOCSIFFLAGS:
      // The privilege is checked before the lock is taken and before any device is looked up under
      // it.
      if (!ns_capable(net->user_ns, CAP_NET_ADMIN)) return -EPERM;
      break;
    case SIOCSIFADDR:
    case SIOCSIFBRDADDR:
    case SIOCSIFDSTADDR:
    case SIOCSIFNETMASK:
      if (!ns_capable(net->user_ns, CAP_NET_ADMIN)) return -EPERM;
      if (sin->sin_family != AF_INET) return -EINVAL;
      break;
    default:
      return -EINVAL;
  }

  int ret;
  {
    // The lock covers just this block; copying to user memory can sleep and happens after it is
    // released.
    rtnl_guard lock;
    ret = devinet_ifreq_locked(net, cmd, ifr, full, colon, tryaddrmatch);
  }
  if (ret || (cmd != SIOCGIFADDR && cmd != SIOCGIFBRDADDR && cmd != SIOCGIFDSTADDR && cmd != SIOCGIFNETMASK))
    return ret;
  return copy_to_user(arg, &ifr, sizeof(ifr)) ? -EFAULT : 0;
}

// Returns the number of bytes used, or needed when buf is zero. Each address takes one 32-byte
// record, secondaries included, so a device with three addresses reports 96.
int inet_ifconf_fill(net_device *dev, u32 buf, int len) {
  in_device *in_dev = __in_dev_get_rtnl(dev);
  if (!in_dev) return 0;
  int done = 0;
  for (inet_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
    if (!buf) {
      done += (int)sizeof(ifreq_in);
      continue;
    }
    // Only whole records are written; the list is cut short when the next one does not fit.
    if (len < (int)sizeof(ifreq_in)) break;
    ifreq_in ifr;
    // Clears the bytes behind the label and the unused socket-address fields, so no stack contents
    // reach the user program.
    memset(&ifr, 0, sizeof(ifr));
    strcpy(ifr.ifr_name, ifa->ifa_label);
    ifr.addr.sin_family = AF_INET;
    ifr.addr.sin_addr.s_addr = ifa->ifa_local;
    if (copy_to_user(buf + (u32)done, &ifr, sizeof(ifr))) return -EFAULT;
    len -= (int)sizeof(ifreq_in);
    done += (int)sizeof(ifreq_in);
  }
  return done;
}

// The record through which link messages reach the four calls above.
static rtnl_af_ops inet_af_ops = {
    .list = {},
    .family = AF_INET,
    .fill_link_af = [](skbuff *skb, const net_device *dev, u32) { return inet_link_af_fill(skb, dev); },
    .get_link_af_size = [](const net_device *dev, u32) { return inet_link_af_size(dev); },
    .validate_link_af = inet_link_af_validate,
    .set_link_af = inet_link_af_set,
};

void devinet_netlink_init() {
  if (rtnl_af_register(&inet_af_ops)) pr_err("devinet: no link-message handler\n");
  // The first handler slot serves single requests and the second dumps. Reading addresses
  // therefore works only as a dump, while netconf offers both.
  rtnl_register(AF_INET, RTM_NEWADDR, inet_addr_rtm_new, nullptr, nullptr);
  rtnl_register(AF_INET, RTM_DELADDR, inet_addr_rtm_del, nullptr, nullptr);
  rtnl_register(AF_INET, RTM_GETADDR, nullptr, inet_ifaddr_dump, nullptr);
  rtnl_register(AF_INET, RTM_GETNETCONF, inet_netconf_get, inet_netconf_dump, nullptr);
}
