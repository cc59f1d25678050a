// Socket multicast memberships and source filters: each AF_INET socket's
// joined groups and per-membership source lists, translated into filter
// changes on the device's group, and the delivery test of the receive
// paths.
//
// Changes run under the routing-netlink lock (and the socket lock, which
// the option layer takes); the receive paths walk the same lists under RCU,
// so a membership or a replaced source list is freed only after a grace
// period. Everything is charged to the socket's option memory.
#include <veska/errno.h>
#include <veska/export.h>
#include <veska/igmp.h>
#include <veska/igmp_sock.h>
#include <veska/inet_sock.h>
#include <veska/inetdevice.h>
#include <veska/ipv4_sysctl.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/rcupdate.h>
#include <veska/route.h>
#include <veska/rtnetlink.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/uaccess.h>

namespace {

void sock_omem_uncharge(sock *sk, int size) { __atomic_fetch_sub(&sk->sk_omem_alloc, size, __ATOMIC_RELAXED); }

// Readers may still be walking the list: give it back to the socket's
// budget now, free it once they are gone.
void ip_mc_source_list_drop(sock *sk, ip_mc_source_list *psl) {
  sock_omem_uncharge(sk, ip_mc_source_list_size(psl->sl_max));
  kfree_rcu(psl, rcu);
}

void ip_mc_membership_drop(sock *sk, ip_mc_membership *iml) {
  sock_omem_uncharge(sk, (int)sizeof(*iml));
  kfree_rcu(iml, rcu);
}

ip_mc_source_list *ip_mc_source_list_alloc(sock *sk, u32 capacity) {
  auto *psl = (ip_mc_source_list *)sock_kmalloc(sk, ip_mc_source_list_size(capacity), GFP_KERNEL);
  if (!psl) return nullptr;
  psl->sl_max = capacity;
  psl->sl_count = 0;
  return psl;
}

// The socket's membership of a group on one (completed) interface index.
ip_mc_membership *ip_mc_membership_find(const inet_sock *inet, be32 group, int ifindex) {
  for (ip_mc_membership *iml = inet->mc_list; iml; iml = iml->next)
    if (iml->multi.imr_multiaddr == group && iml->multi.imr_ifindex == ifindex) return iml;
  return nullptr;
}

// A filter read: the membership's source count, and how many sources are
// copied — no more than the caller made room for in its request, nor than
// its buffer (the length in its length cell) holds after the header, so a
// request that claims more room than it has cannot be written past.
int ip_mc_filter_read_counts(const ip_mc_membership *pmc, u32 room, u32 optlen, u32 header, u32 each, u32 *count,
                             u32 *copy) {
  *count = pmc->sflist ? pmc->sflist->sl_count : 0;
  u32 len;
  if (get_user_u32(len, optlen)) return -EFAULT;
  u32 fits = len > header ? (len - header) / each : 0;
  *copy = *count < room ? *count : room;
  if (*copy > fits) *copy = fits;
  return 0;
}

int ip_mc_source_index(const ip_mc_source_list *psl, be32 source) {
  for (u32 i = 0; i < psl->sl_count; i++)
    if (psl->sl_addr[i] == source) return (int)i;
  return -1;
}

}  // namespace

in_device *ip_mc_find_device(ip_mreqn *imr) {
  net_namespace *net = &init_net;
  if (imr->imr_ifindex) return inetdev_by_index(net, imr->imr_ifindex);
  net_device *dev = nullptr;
  if (imr->imr_address.raw) {
    dev = __ip_dev_find(net, imr->imr_address, false);
    if (!dev) return nullptr;
  } else {
    flow4 fl4;
    memset(&fl4, 0, sizeof(fl4));
    fl4.daddr = imr->imr_multiaddr;
    ip_dst *rt = ip_route_output_key(net, &fl4);
    if (IS_ERR(rt)) return nullptr;
    dev = rt->dst.dev;
    dst_release(&rt->dst);
  }
  if (!dev) return nullptr;
  imr->imr_ifindex = dev->ifindex;
  return __in_dev_get_rtnl(dev);
}

int ip_mc_join_group(sock *sk, ip_mreqn *imr) {
  ASSERT_RTNL();
  inet_sock *inet = inet_sk(sk);
  be32 group = imr->imr_multiaddr;
  if (!ipv4_is_multicast(group)) return -EINVAL;
  in_device *in_dev = ip_mc_find_device(imr);
  if (!in_dev) return -ENODEV;
  int count = 0;
  for (ip_mc_membership *i = inet->mc_list; i; i = i->next) {
    if (i->multi.imr_multiaddr == group && i->multi.imr_ifindex == imr->imr_ifindex) return -EADDRINUSE;
    count++;
  }
  if (count >= sysctl_igmp_max_memberships) return -ENOBUFS;
  auto *iml = (ip_mc_membership *)sock_kmalloc(sk, (int)sizeof(ip_mc_membership), GFP_KERNEL);
  if (!iml) return -ENOBUFS;
  memcpy(&iml->multi, imr, sizeof(*imr));
  iml->sflist = nullptr;
  iml->sfmode = MCAST_EXCLUDE;
  iml->next = inet->mc_list;
  rcu_assign_pointer(inet->mc_list, iml);
  ip_mc_inc_group(in_dev, group);
  return 0;
}
EXPORT_SYMBOL(ip_mc_join_group);

int ip_mc_socket_release_sources(sock *sk, ip_mc_membership *iml, in_device *in_dev) {
  ip_mc_source_list *psl = iml->sflist;
  if (!psl) {
    // The membership's filter is still counted on the group, sources or not.
    return in_dev ? igmp_group_del_sources(in_dev, iml->multi.imr_multiaddr, iml->sfmode, 0, nullptr, 0)
                  : -ENODEV;
  }
  int err = in_dev ? igmp_group_del_sources(in_dev, iml->multi.imr_multiaddr, iml->sfmode, (int)psl->sl_count,
                                            psl->sl_addr, 0)
                   : -ENODEV;
  rcu_assign_pointer(iml->sflist, nullptr);
  ip_mc_source_list_drop(sk, psl);
  return err;
}

int ip_mc_leave_group(sock *sk, ip_mreqn *imr) {
  ASSERT_RTNL();
  inet_sock *inet = inet_sk(sk);
  be32 group = imr->imr_multiaddr;
  in_device *in_dev = ip_mc_find_device(imr);
  if (!imr->imr_ifindex && !imr->imr_address.raw && !in_dev) return -ENODEV;
  for (ip_mc_membership **pp = &inet->mc_list, *iml; (iml = *pp) != nullptr; pp = &iml->next) {
    if (iml->multi.imr_multiaddr != group) continue;
    if (imr->imr_ifindex) {
      if (iml->multi.imr_ifindex != imr->imr_ifindex) continue;
    } else if (imr->imr_address.raw && imr->imr_address != iml->multi.imr_address) {
      continue;
    }
    (void)ip_mc_socket_release_sources(sk, iml, in_dev);
    rcu_assign_pointer(*pp, iml->next);
    if (in_dev) ip_mc_dec_group(in_dev, group);
    ip_mc_membership_drop(sk, iml);
    return 0;
  }
  return -EADDRNOTAVAIL;
}
EXPORT_SYMBOL(ip_mc_leave_group);

int ip_mc_set_source(int add, int omode, sock *sk, ip_mreq_source *mreqs, int ifindex) {
  ASSERT_RTNL();
  inet_sock *inet = inet_sk(sk);
  be32 group = mreqs->imr_multiaddr;
  if (!ipv4_is_multicast(group)) return -EINVAL;
  ip_mreqn imr = {group, mreqs->imr_interface, ifindex};
  in_device *in_dev = ip_mc_find_device(&imr);
  if (!in_dev) return -ENODEV;
  ip_mc_membership *pmc = ip_mc_membership_find(inet, group, imr.imr_ifindex);
  if (!pmc) return -EINVAL;

  ip_mc_source_list *psl = pmc->sflist;
  if (psl) {
    if (pmc->sfmode != omode) return -EINVAL;
  } else if (pmc->sfmode != omode) {
    // A filter without sources may change its mode: the new empty filter
    // goes on before the old one comes off, so the group never drops it.
    (void)igmp_group_add_sources(in_dev, group, omode, 0, nullptr, 0);
    (void)igmp_group_del_sources(in_dev, group, pmc->sfmode, 0, nullptr, 0);
    pmc->sfmode = omode;
  }

  be32 source = mreqs->imr_sourceaddr;
  if (!add) {
    int i = psl ? ip_mc_source_index(psl, source) : -1;
    if (i < 0) return -EADDRNOTAVAIL;
    // An include filter losing its last source accepts nobody: that is
    // leaving the group.
    if (psl->sl_count == 1 && omode == (int)MCAST_INCLUDE) {
      ip_mreqn leave = {group, mreqs->imr_interface, imr.imr_ifindex};
      return ip_mc_leave_group(sk, &leave);
    }
    (void)igmp_group_del_sources(in_dev, group, omode, 1, &source, 1);
    // Readers see either the old or the new entry at each slot; the count
    // drops after the shift.
    for (u32 j = (u32)i; j + 1 < psl->sl_count; j++) psl->sl_addr[j] = psl->sl_addr[j + 1];
    psl->sl_count--;
    return 0;
  }

  if (psl && psl->sl_count >= (u32)sysctl_igmp_max_msf) return -ENOBUFS;
  if (!psl || psl->sl_count == psl->sl_max) {
    u32 capacity = psl ? psl->sl_max + IP_SFBLOCK : IP_SFBLOCK;
    ip_mc_source_list *newpsl = ip_mc_source_list_alloc(sk, capacity);
    if (!newpsl) return -ENOBUFS;
    if (psl) {
      memcpy(newpsl->sl_addr, psl->sl_addr, 4 * psl->sl_count);
      newpsl->sl_count = psl->sl_count;
    }
    rcu_assign_pointer(pmc->sflist, newpsl);
    if (psl) ip_mc_source_list_drop(sk, psl);
    psl = newpsl;
  }
  if (ip_mc_source_index(psl, source) >= 0) return -EADDRNOTAVAIL;
  psl->sl_addr[psl->sl_count] = source;
  __atomic_store_n(&psl->sl_count, psl->sl_count + 1, __ATOMIC_RELEASE);
  // Only the device update can fail (for lack of memory); the socket keeps
  // its list either way.
  (void)igmp_group_add_sources(in_dev, group, omode, 1, &source, 1);
  return 0;
}

int ip_mc_set_filter(sock *sk, ip_msfilter *msf, int ifindex) {
  ASSERT_RTNL();
  inet_sock *inet = inet_sk(sk);
  be32 group = msf->imsf_multiaddr;
  if (!ipv4_is_multicast(group)) return -EINVAL;
  if (msf->imsf_fmode != MCAST_INCLUDE && msf->imsf_fmode != MCAST_EXCLUDE) return -EINVAL;
  ip_mreqn imr = {group, msf->imsf_interface, ifindex};
  in_device *in_dev = ip_mc_find_device(&imr);
  if (!in_dev) return -ENODEV;
  int mode = (int)msf->imsf_fmode;
  if (mode == (int)MCAST_INCLUDE && msf->imsf_numsrc == 0) return ip_mc_leave_group(sk, &imr);

  ip_mc_membership *pmc = ip_mc_membership_find(inet, group, imr.imr_ifindex);
  if (!pmc) return -EINVAL;

  ip_mc_source_list *newpsl = nullptr;
  if (msf->imsf_numsrc) {
    newpsl = ip_mc_source_list_alloc(sk, msf->imsf_numsrc);
    if (!newpsl) return -ENOBUFS;
    newpsl->sl_count = msf->imsf_numsrc;
    memcpy(newpsl->sl_addr, msf->imsf_slist, 4 * msf->imsf_numsrc);
    int err = igmp_group_add_sources(in_dev, group, mode, (int)newpsl->sl_count, newpsl->sl_addr, 0);
    if (err) {
      sock_kfree_s(sk, newpsl, ip_mc_source_list_size(newpsl->sl_max));
      return err;
    }
  } else {
    (void)igmp_group_add_sources(in_dev, group, mode, 0, nullptr, 0);
  }

  ip_mc_source_list *psl = pmc->sflist;
  if (psl) {
    (void)igmp_group_del_sources(in_dev, group, pmc->sfmode, (int)psl->sl_count, psl->sl_addr, 0);
    ip_mc_source_list_drop(sk, psl);
  } else {
    (void)igmp_group_del_sources(in_dev, group, pmc->sfmode, 0, nullptr, 0);
  }
  rcu_assign_pointer(pmc->sflist, newpsl);
  pmc->sfmode = mode;
  return 0;
}

int ip_mc_get_filter(sock *sk, ip_msfilter *msf, u32 optval, u32 optlen) {
  ASSERT_RTNL();
  inet_sock *inet = inet_sk(sk);
  be32 group = msf->imsf_multiaddr;
  if (!ipv4_is_multicast(group)) return -EINVAL;
  ip_mreqn imr = {group, msf->imsf_interface, 0};
  in_device *in_dev = ip_mc_find_device(&imr);
  if (!in_dev) return -ENODEV;
  const ip_mc_membership *pmc = ip_mc_membership_find(inet, group, imr.imr_ifindex);
  if (!pmc) return -EADDRNOTAVAIL;

  const ip_mc_source_list *psl = pmc->sflist;
  u32 count, copy;
  if (ip_mc_filter_read_counts(pmc, msf->imsf_numsrc, optlen, IP_MSFILTER_HEADER_SIZE, 4, &count, &copy))
    return -EFAULT;
  msf->imsf_fmode = (u32)pmc->sfmode;
  msf->imsf_numsrc = count;
  if (put_user_u32(IP_MSFILTER_HEADER_SIZE + 4 * copy, optlen) ||
      copy_to_user(optval, msf, IP_MSFILTER_HEADER_SIZE))
    return -EFAULT;
  if (copy && copy_to_user(optval + IP_MSFILTER_HEADER_SIZE, psl->sl_addr, 4 * copy)) return -EFAULT;
  return 0;
}

int ip_mc_get_group_filter(sock *sk, group_filter *gsf, u32 optval, u32 optlen) {
  ASSERT_RTNL();
  inet_sock *inet = inet_sk(sk);
  if (gsf->gf_group.ss_family != AF_INET) return -EINVAL;
  be32 group = sockaddr_storage_in4(&gsf->gf_group);
  if (!ipv4_is_multicast(group)) return -EINVAL;
  const ip_mc_membership *pmc = ip_mc_membership_find(inet, group, (int)gsf->gf_interface);
  if (!pmc) return -EADDRNOTAVAIL;

  const ip_mc_source_list *psl = pmc->sflist;
  u32 count, copy;
  if (ip_mc_filter_read_counts(pmc, gsf->gf_numsrc, optlen, GROUP_FILTER_HEADER_SIZE,
                               (u32)sizeof(sockaddr_storage128), &count, &copy))
    return -EFAULT;
  gsf->gf_fmode = (u32)pmc->sfmode;
  gsf->gf_numsrc = count;
  if (put_user_u32(GROUP_FILTER_HEADER_SIZE + (u32)sizeof(sockaddr_storage128) * copy, optlen) ||
      copy_to_user(optval, gsf, GROUP_FILTER_HEADER_SIZE))
    return -EFAULT;
  u32 to = optval + GROUP_FILTER_HEADER_SIZE;
  for (u32 i = 0; i < copy; i++, to += sizeof(sockaddr_storage128)) {
    sockaddr_storage128 ss;
    memset(&ss, 0, sizeof(ss));
    auto *sin = (sockaddr_in *)&ss;
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = psl->sl_addr[i];
    if (copy_to_user(to, &ss, sizeof(ss))) return -EFAULT;
  }
  return 0;
}

int ip_mc_source_allowed(const sock *sk, be32 loc_addr, be32 rmt_addr, int dif) {
  if (!ipv4_is_multicast(loc_addr)) return 1;
  const inet_sock *inet = inet_sk(sk);
  rcu_read_guard g;
  const ip_mc_membership *pmc = nullptr;
  for (const ip_mc_membership *i = rcu_dereference(inet->mc_list); i; i = rcu_dereference(i->next)) {
    if (i->multi.imr_multiaddr == loc_addr && i->multi.imr_ifindex == dif) {
      pmc = i;
      break;
    }
  }
  if (!pmc) return inet->mc_all;
  const ip_mc_source_list *psl = rcu_dereference(pmc->sflist);
  if (!psl) return pmc->sfmode == (int)MCAST_EXCLUDE;
  u32 count = __atomic_load_n(&psl->sl_count, __ATOMIC_ACQUIRE);
  bool found = false;
  for (u32 i = 0; i < count && i < psl->sl_max; i++) {
    if (psl->sl_addr[i] == rmt_addr) {
      found = true;
      break;
    }
  }
  if (pmc->sfmode == (int)MCAST_INCLUDE) return found;
  if (pmc->sfmode == (int)MCAST_EXCLUDE) return !found;
  return 1;
}

void ip_mc_socket_leave_all(sock *sk) {
  inet_sock *inet = inet_sk(sk);
  if (!inet->mc_list) return;
  net_namespace *net = &init_net;
  rtnl_guard lock;
  ip_mc_membership *iml;
  while ((iml = inet->mc_list) != nullptr) {
    rcu_assign_pointer(inet->mc_list, iml->next);
    in_device *in_dev = inetdev_by_index(net, iml->multi.imr_ifindex);
    (void)ip_mc_socket_release_sources(sk, iml, in_dev);
    if (in_dev) ip_mc_dec_group(in_dev, iml->multi.imr_multiaddr);
    ip_mc_membership_drop(sk, iml);
  }
}
