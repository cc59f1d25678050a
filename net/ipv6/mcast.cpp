// IPv6 multicast memberships: the groups sockets join on interfaces with
// their source filters, the groups each device holds (for sockets and for
// the kernel) with the filter merged from every joiner, the tests the
// packet paths make against them, and /proc/net/igmp6 and mcfilter6.
//
// Lock order: the device state's lock, then a group's. Both disable bottom
// halves: the timers and the receive path take them too.
#include <veska/bottom_half.h>
#include <veska/errno.h>
#include <veska/ipv6.h>
#include <veska/jiffies.h>
#include <veska/mcast6.h>
#include <veska/ndisc.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/printk.h>
#include <veska/proc_net.h>
#include <veska/rcupdate.h>
#include <veska/rtnetlink.h>
#include <veska/seq_file.h>
#include <veska/slab.h>
#include <veska/sock.h>
#include <veska/string.h>
#include <mips/uaccess.h>

#include "control_plane.h"


// Keeps multicast membership at two levels. A socket's own list records the groups it joined, each
// with a filter mode and source list; a device's list holds one mld_group per address, counting
// its users and, per source, how many joiners include or exclude it. Socket calls change their own
// record and pass the difference to mld_group_add_sources or mld_group_del_sources, which
// recompute the merged filter and trigger reports when it changes. Joining and leaving need the
// RTNL. Incoming traffic can be tested against the device with ipv6_mc_device_has_group and
// against the socket with ipv6_mc_source_allowed.
int sysctl_mld_max_msf = 64;
int sysctl_mld_qrv = 2;

namespace {

// ipv6_dev_mc_add compares new groups with this address and marks a match as not to be reported.
const in6_addr mc_all_nodes = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}}};


// Takes no reference. The result stays valid only while the caller keeps the list from changing,
// as the callers here do with bottom halves disabled.
mld_group *find_group(inet6_device *idev, const in6_addr *addr) {
  for (mld_group *mc = idev->mc_list; mc; mc = mc->next)
    if (ipv6_addr_equal(&mc->mca_addr, addr)) return mc;
  return nullptr;
}

// prev receives the entry before the match, or null when the match is the head, which is what
// unlinking needs. It is written only when a match is found.
mld_source *find_source(mld_group *pmc, const in6_addr *a, mld_source **prev = nullptr) {
  mld_source *p = nullptr;
  for (mld_source *psf = pmc->mca_sources; psf; p = psf, psf = psf->sf_next)
    if (ipv6_addr_equal(&psf->sf_addr, a)) {
      if (prev) *prev = p;
      return psf;
    }
  return nullptr;
}

ipv6_mc_membership **sock_list(sock *sk) { return &inet6_sk(sk)->ipv6_mc_list; }

net_device *route_device(net_namespace *net, const in6_addr *addr) {
  ip6_dst *rt = rt6_lookup(net, addr, nullptr, 0, 0);
  if (!rt) return nullptr;
  net_device *dev = rt->dst.dev;
  dst_release(&rt->dst);
  return dev;
}

// The device state of a source-filter request, with its lock held; the
// caller releases it.
inet6_device *mld_find_device(net_namespace *net, const in6_addr *group, int ifindex) {
  // Index 0 leaves the choice of device to the route towards the group.
  net_device *dev = ifindex ? __dev_get_by_index(net, ifindex) : route_device(net, group);
  if (!dev) return nullptr;
  inet6_device *idev = __in6_dev_get(dev);
  if (!idev) return nullptr;
  // The lock consists of disabled bottom halves. Every null return leaves them enabled, every
  // other return leaves them disabled, so mld_release_device is due exactly when a device came
  // back. Callers must not sleep in between, hence their GFP_ATOMIC allocations.
  local_bh_disable();
  if (idev->dead) {
    local_bh_enable();
    return nullptr;
  }
  return idev;
}
void mld_release_device(inet6_device *) { local_bh_enable(); }

// Tells whether a source belongs to the merged filter list. With exclude joiners present, it is
// listed only if all of them exclude it and nobody includes it: with two such joiners, a count of
// 2 lists it and a count of 1 does not. Without exclude joiners, one include is enough.
bool source_listed(const mld_group *pmc, const mld_source *psf) {
  if (pmc->mca_sfcount[MCAST_EXCLUDE])
    return psf->sf_count[MCAST_EXCLUDE] == pmc->mca_sfcount[MCAST_EXCLUDE] && !psf->sf_count[MCAST_INCLUDE];
  return psf->sf_count[MCAST_INCLUDE] != 0;
}

void free_source_list(mld_source *psf) {
  while (psf) {
    mld_source *n = psf->sf_next;
    kfree(psf);
    psf = n;
  }
}

// Counts one more joiner for a source in the given mode, appending an entry if there is none. Two
// sockets that include the same source share one entry with an include count of 2. Needs the group
// lock, and changes nothing on failure.
int mld_group_add_one_source(mld_group *pmc, int sfmode, const in6_addr *psfsrc) {
  mld_source *prev = nullptr, *psf;
  for (psf = pmc->mca_sources; psf; prev = psf, psf = psf->sf_next)
    if (ipv6_addr_equal(&psf->sf_addr, psfsrc)) break;
  if (!psf) {
    psf = (mld_source *)kzalloc(sizeof(*psf), GFP_ATOMIC);
    if (!psf) return -ENOBUFS;
    psf->sf_addr = *psfsrc;
    if (prev)
      prev->sf_next = psf;
    else
      pmc->mca_sources = psf;
  }
  psf->sf_count[sfmode]++;
  return 0;
}

// The merged mode changed: the group reports the change robustness times,
// its sources' own counts start over.
void mld_group_mode_changed(inet6_device *idev, mld_group *pmc) {
  // mc_qrv is the number of times a change is reported, so with 2 the group's change goes out
  // twice.
  pmc->mca_crcount = idev->mc_qrv;
  idev->mc_ifc_count = pmc->mca_crcount;
  for (mld_source *psf = pmc->mca_sources; psf; psf = psf->sf_next) psf->sf_crcount = 0;
  mld_change_event(idev);
}

void mld_membership_free_rcu(deferred_callback *head) {
  kfree(container_of(head, ipv6_mc_membership, rcu));
}

// Withdraws a membership's whole contribution from the device group: its mode count and each
// source it listed. The final argument 0 is what makes the mode count drop. The socket's list is
// freed even if the device has gone and the result is -ENODEV.
int mld_membership_leave_sources(sock *sk, ipv6_mc_membership *iml, inet6_device *idev) {
  ipv6_mc_source_list *psl = iml->sflist;
  int err;
  if (!psl) {
    err = idev ? mld_group_del_sources(idev, &iml->addr, (int)iml->sfmode, 0, nullptr, 0) : -ENODEV;
  } else {
    err = idev ? mld_group_del_sources(idev, &iml->addr, (int)iml->sfmode, (int)psl->sl_count, psl->sl_addr, 0)
               : -ENODEV;
    sock_kfree_s(sk, psl, ipv6_mc_source_list_size(psl->sl_max));
    iml->sflist = nullptr;
  }
  return err;
}

// Unlinked already: the membership leaves its device's group.
void mld_membership_release(sock *sk, ipv6_mc_membership *mc) {
  // The device may have disappeared since the join. Then idev is null and only the socket's own
  // memory is given back.
  net_device *dev = __dev_get_by_index(&init_net, mc->ifindex);
  inet6_device *idev = dev ? __in6_dev_get(dev) : nullptr;
  (void)mld_membership_leave_sources(sk, mc, idev);
  // The sources had to be withdrawn first, because this call can remove the group they are counted
  // in.
  if (idev) (void)inet6_device_mc_del(idev, &mc->addr);
  // The record is freed by the RCU callback with a plain kfree, which knows nothing of the socket,
  // so its charge is returned here.
  __atomic_fetch_sub(&sk->sk_omem_alloc, (int)sizeof(*mc), __ATOMIC_RELAXED);
  call_rcu(&mc->rcu, mld_membership_free_rcu);
}

}  // namespace

// --- socket side -----------------------------------------------------------------

int ipv6_sock_mc_join(sock *sk, int ifindex, const in6_addr *addr) {
  ASSERT_RTNL("net/ipv6/mcast");
  if (!ipv6_addr_is_multicast(addr)) return -EINVAL;
  ipv6_mc_membership **list = sock_list(sk);
  if (!list) return -ENOPROTOOPT;
  // Index 0 matches a membership on any interface, so joining without an interface fails if the
  // group is already joined somewhere.
  for (ipv6_mc_membership *m = *list; m; m = m->next)
    if ((ifindex == 0 || m->ifindex == ifindex) && ipv6_addr_equal(&m->addr, addr)) return -EADDRINUSE;
  auto *mc = (ipv6_mc_membership *)sock_kmalloc(sk, (int)sizeof(ipv6_mc_membership), GFP_KERNEL);
  if (!mc) return -ENOMEM;
  net_namespace *net = &init_net;
  net_device *dev = ifindex ? __dev_get_by_index(net, ifindex) : route_device(net, addr);
  if (!dev) {
    sock_kfree_s(sk, mc, (int)sizeof(*mc));
    return -ENODEV;
  }
  memset(mc, 0, sizeof(*mc));
  mc->ifindex = dev->ifindex;
  // Exclude mode without sources accepts every sender. It is also how ipv6_dev_mc_add counts a new
  // joiner, so socket and device agree from the start.
  mc->sfmode = MCAST_EXCLUDE;
  mc->addr = *addr;
  int err = ipv6_dev_mc_add(dev, addr);
  if (err) {
    sock_kfree_s(sk, mc, (int)sizeof(*mc));
    return err;
  }
  mc->next = *list;
  // The release store pairs with the acquire load in ipv6_mc_source_allowed: a reader that finds
  // the record also sees its fields.
  __atomic_store_n(list, mc, __ATOMIC_RELEASE);
  return 0;
}

// Drops the first membership that matches; index 0 accepts any interface. The group address must
// be multicast, and -EADDRNOTAVAIL means the socket was not a member.
int ipv6_sock_mc_drop(sock *sk, int ifindex, const in6_addr *addr) {
  ASSERT_RTNL("net/ipv6/mcast");
  if (!ipv6_addr_is_multicast(addr)) return -EINVAL;
  ipv6_mc_membership **list = sock_list(sk);
  if (!list) return -EADDRNOTAVAIL;
  for (ipv6_mc_membership **lnk = list; *lnk; lnk = &(*lnk)->next) {
    ipv6_mc_membership *mc = *lnk;
    if (ipv6_addr_equal(&mc->addr, addr) && (ifindex == 0 || mc->ifindex == ifindex)) {
      *lnk = mc->next;
      mld_membership_release(sk, mc);
      return 0;
    }
  }
  return -EADDRNOTAVAIL;
}

void ipv6_mc_socket_leave_all(sock *sk) {
  ipv6_mc_membership **list = sock_list(sk);
  if (!list || !*list) return;
  rtnl_guard lock;
  while (ipv6_mc_membership *mc = *list) {
    *list = mc->next;
    mld_membership_release(sk, mc);
  }
}

// Adds or removes one source in an existing membership. omode is the mode the request implies, and
// it must fit the membership unless its list is empty. The socket's list and the device's counts
// are changed in the same call, so that they keep describing the same filter.
int ipv6_mc_source_change(int add, int omode, sock *sk, group_source_req *pgsr) {
  const in6_addr *source = mc_storage_addr(&pgsr->gsr_source);
  const in6_addr *group = mc_storage_addr(&pgsr->gsr_group);
  if (!ipv6_addr_is_multicast(group)) return -EINVAL;
  inet6_device *idev = mld_find_device(&init_net, group, (int)pgsr->gsr_interface);
  if (!idev) return -ENODEV;
  // This remains the result when removing a source that is not listed or adding one that already
  // is.
  int err = -EADDRNOTAVAIL;
  ipv6_mc_membership **list = sock_list(sk);
  ipv6_mc_membership *pmc = nullptr;
  for (pmc = list ? *list : nullptr; pmc; pmc = pmc->next) {
    if (pgsr->gsr_interface && pmc->ifindex != (int)pgsr->gsr_interface) continue;
    if (ipv6_addr_equal(&pmc->addr, group)) break;
  }
  if (!pmc) {
    err = -EINVAL;
    goto done;
  }
  // Sources already stored were meant for the current mode, so a request of the other mode is
  // refused while a list exists.
  if (pmc->sflist) {
    if ((int)pmc->sfmode != omode) {
      err = -EINVAL;
      goto done;
    }
  } else if ((int)pmc->sfmode != omode) {
    // The joiner changes mode with an empty list.
    (void)mld_group_add_sources(idev, group, omode, 0, nullptr, 0);
    (void)mld_group_del_sources(idev, group, (int)pmc->sfmode, 0, nullptr, 0);
    // The new mode was counted before the old one was dropped, so the group was never left without
    // a joiner in between.
    pmc->sfmode = (unsigned)omode;
  }
  {
    ipv6_mc_source_list *psl = pmc->sflist;
    if (!add) {
      if (!psl) goto done;
      u32 i;
      for (i = 0; i < psl->sl_count; i++)
        if (ipv6_addr_equal(&psl->sl_addr[i], source)) break;
      if (i == psl->sl_count) goto done;
      if (psl->sl_count == 1 && omode == MCAST_INCLUDE) {
        // The last included source leaves the group.
        mld_release_device(idev);
        // Including nobody is the same as not being a member. The device is released first and the
        // function returns directly, so the release at done does not run a second time.
        return ipv6_sock_mc_drop(sk, (int)pgsr->gsr_interface, group);
      }
      (void)mld_group_del_sources(idev, group, omode, 1, source, 1);
      // The later entries move down one place: removing B from A, B, C leaves A, C.
      for (u32 j = i + 1; j < psl->sl_count; j++) psl->sl_addr[j - 1] = psl->sl_addr[j];
      psl->sl_count--;
      err = 0;
      goto done;
    }
    // The limit applies to sources in use, not to allocated room.
    if (psl && psl->sl_count >= (u32)sysctl_mld_max_msf) {
      err = -ENOBUFS;
      goto done;
    }
    if (!psl || psl->sl_count == psl->sl_max) {
      // Room grows by ten entries: the first source allocates 10, and the eleventh moves the list
      // into one of 20.
      u32 count = psl ? psl->sl_max + 10 : 10;
      auto *newpsl = (ipv6_mc_source_list *)sock_kmalloc(sk, ipv6_mc_source_list_size(count), GFP_ATOMIC);
      if (!newpsl) {
        err = -ENOBUFS;
        goto done;
      }
      newpsl->sl_max = count;
      newpsl->sl_count = psl ? psl->sl_count : 0;
      for (u32 i = 0; i < newpsl->sl_count; i++) newpsl->sl_addr[i] = psl->sl_addr[i];
      if (psl) sock_kfree_s(sk, psl, ipv6_mc_source_list_size(psl->sl_max));
      pmc->sflist = psl = newpsl;
    }
    for (u32 i = 0; i < psl->sl_count; i++)
      if (ipv6_addr_equal(&psl->sl_addr[i], source)) goto done;
    psl->sl_addr[psl->sl_count++] = *source;
    (void)mld_group_add_sources(idev, group, omode, 1, source, 1);
    err = 0;
  }
done:
  mld_release_device(idev);
  return err;
}

// Replaces a membership's mode and source list as a whole. The new filter is counted on the device
// before the old one is withdrawn, and the socket's record is switched last.
int ipv6_mc_filter_set(sock *sk, group_filter *gsf) {
  const in6_addr *group = mc_storage_addr(&gsf->gf_group);
  if (!ipv6_addr_is_multicast(group)) return -EINVAL;
  if (gsf->gf_fmode != MCAST_INCLUDE && gsf->gf_fmode != MCAST_EXCLUDE) return -EINVAL;
  inet6_device *idev = mld_find_device(&init_net, group, (int)gsf->gf_interface);
  if (!idev) return -ENODEV;
  // Include mode with no sources accepts nothing, so it is carried out as leaving the group.
  if (gsf->gf_fmode == MCAST_INCLUDE && gsf->gf_numsrc == 0) {
    mld_release_device(idev);
    return ipv6_sock_mc_drop(sk, (int)gsf->gf_interface, group);
  }
  int err = 0;
  ipv6_mc_membership **list = sock_list(sk);
  ipv6_mc_membership *pmc;
  for (pmc = list ? *list : nullptr; pmc; pmc = pmc->next) {
    // Memberships store a real device index, so 0 is no wildcard here, unlike in
    // ipv6_mc_source_change.
    if (pmc->ifindex != (int)gsf->gf_interface) continue;
    if (ipv6_addr_equal(&pmc->addr, group)) break;
  }
  if (!pmc) {
    mld_release_device(idev);
    return -EINVAL;
  }
  ipv6_mc_source_list *newpsl = nullptr;
  if (gsf->gf_numsrc) {
    newpsl = (ipv6_mc_source_list *)sock_kmalloc(sk, ipv6_mc_source_list_size(gsf->gf_numsrc), GFP_ATOMIC);
    if (!newpsl) {
      mld_release_device(idev);
      return -ENOBUFS;
    }
    newpsl->sl_max = newpsl->sl_count = gsf->gf_numsrc;
    for (u32 i = 0; i < newpsl->sl_count; i++) newpsl->sl_addr[i] = *mc_storage_addr(&gsf->gf_slist[i]);
    // Adding before removing keeps a source found in both lists counted throughout. On failure the
    // add has undone its own part, so only the new list is freed and the old filter stays in
    // force.
    err = mld_group_add_sources(idev, group, (int)gsf->gf_fmode, (int)newpsl->sl_count, newpsl->sl_addr, 0);
    if (err) {
      sock_kfree_s(sk, newpsl, ipv6_mc_source_list_size(newpsl->sl_max));
      mld_release_device(idev);
      return err;
    }
  } else {
    (void)mld_group_add_sources(idev, group, (int)gsf->gf_fmode, 0, nullptr, 0);
  }
  // The old filter goes with the mode it was counted under, which is why pmc->sfmode is
  // overwritten only afterwards.
  ipv6_mc_source_list *psl = pmc->sflist;
  if (psl) {
    (void)mld_group_del_sources(idev, group, (int)pmc->sfmode, (int)psl->sl_count, psl->sl_addr, 0);
    sock_kfree_s(sk, psl, ipv6_mc_source_list_size(psl->sl_max));
  } else {
    (void)mld_group_del_sources(idev, group, (int)pmc->sfmode, 0, nullptr, 0);
  }
  pmc->sflist = newpsl;
  pmc->sfmode = gsf->gf_fmode;
  mld_release_device(idev);
  return 0;
}

// Writes a membership's filter to the program. On entry gsf names the group and interface and
// gives the room in gf_numsrc; on return gf_numsrc is the full number of sources, which can exceed
// the number copied.
int ipv6_mc_filter_get(sock *sk, group_filter *gsf, u32 optval, u32 optlen) {
  const in6_addr *group = mc_storage_addr(&gsf->gf_group);
  if (!ipv6_addr_is_multicast(group)) return -EINVAL;
  inet6_device *idev = mld_find_device(&init_net, group, (int)gsf->gf_interface);
  if (!idev) return -ENODEV;
  ipv6_mc_membership **list = sock_list(sk);
  ipv6_mc_membership *pmc;
  for (pmc = list ? *list : nullptr; pmc; pmc = pmc->next) {
    if (pmc->ifindex != (int)gsf->gf_interface) continue;
    if (ipv6_addr_equal(group, &pmc->addr)) break;
  }
  if (!pmc) {
    mld_release_device(idev);
    return -EADDRNOTAVAIL;
  }
  gsf->gf_fmode = pmc->sfmode;
  ipv6_mc_source_list *psl = pmc->sflist;
  u32 count = psl ? psl->sl_count : 0;
  // Copying to the program may sleep, so bottom halves are enabled first. The source list is still
  // read below, under the socket lock that do_ipv6_getsockopt holds around this call.
  mld_release_device(idev);
  // With 5 sources and room for 2, two are copied, 5 is reported and the length covers the fixed
  // part plus 256 bytes.
  u32 copycount = count < gsf->gf_numsrc ? count : gsf->gf_numsrc;
  gsf->gf_numsrc = count;
  u32 len = GROUP_FILTER_FIXED + 128 * copycount;
  if (copy_to_user(optlen, &len, 4) || copy_to_user(optval, gsf, GROUP_FILTER_FIXED)) return -EFAULT;
  for (u32 i = 0; i < copycount; i++) {
    sockaddr_storage128 ss;
    memset(&ss, 0, sizeof(ss));
    ss.ss_family = AF_INET6;
    // In a sockaddr_in6 the address follows 2 bytes of family, 2 of port and 4 of flow
    // information. ss_data begins after the family, so the address is 6 bytes into it.
    memcpy(ss.ss_data + 6, &psl->sl_addr[i], 16);
    if (copy_to_user(optval + GROUP_FILTER_FIXED + 128 * i, &ss, sizeof(ss))) return -EFAULT;
  }
  return 0;
}

// Applies one socket's filter to a sender. The first membership for the group decides, whatever
// its interface, and a socket without one accepts the packet. Include mode accepts only listed
// senders, exclude mode only unlisted ones; with no list, exclude accepts everybody and include
// nobody.
bool ipv6_mc_source_allowed(sock *sk, const in6_addr *mc_addr, const in6_addr *src_addr) {
  rcu_read_guard g;
  ipv6_mc_membership **list = sock_list(sk);
  ipv6_mc_membership *mc;
  for (mc = list ? __atomic_load_n(list, __ATOMIC_ACQUIRE) : nullptr; mc; mc = mc->next)
    if (ipv6_addr_equal(&mc->addr, mc_addr)) break;
  if (!mc) return true;
  ipv6_mc_source_list *psl = mc->sflist;
  if (!psl) return mc->sfmode == MCAST_EXCLUDE;
  u32 i;
  for (i = 0; i < psl->sl_count; i++)
    if (ipv6_addr_equal(&psl->sl_addr[i], src_addr)) break;
  if (mc->sfmode == MCAST_INCLUDE && i >= psl->sl_count) return false;
  if (mc->sfmode == MCAST_EXCLUDE && i < psl->sl_count) return false;
  return true;
}

// --- device side ---------------------------------------------------------------------

void mld_group_put(mld_group *mc) {
  // A group owns a reference on its device state. It is dropped before the group is freed, because
  // the pointer to it is read from the group.
  if (__atomic_sub_fetch(&mc->mca_refcnt, 1, __ATOMIC_ACQ_REL) == 0) {
    in6_dev_put(mc->idev);
    kfree(mc);
  }
}

// Adds one user to a device's group, creating the group for the first one. An existing group also
// gets one more exclude joiner through mld_group_add_sources, while a new one starts with that
// count at 1.
int ipv6_dev_mc_add(net_device *dev, const in6_addr *addr) {
  ASSERT_RTNL("net/ipv6/mcast");
  inet6_device *idev = __in6_dev_get(dev);
  if (!idev) return -EINVAL;
  // This reference either passes to a newly created group or is dropped on the way out.
  in6_dev_hold(idev);
  mld_group *mc;
  {
    bh_guard bh;
    if (idev->dead) {
      in6_dev_put(idev);
      return -ENODEV;
    }
    mc = find_group(idev, addr);
    if (mc) {
      mc->mca_users++;
    } else {
      mc = (mld_group *)kzalloc(sizeof(*mc), GFP_ATOMIC);
      if (!mc) {
        in6_dev_put(idev);
        return -ENOMEM;
      }
      setup_timer(&mc->mca_timer, mld_group_timer_fire, (unsigned long)mc);
      mc->mca_addr = *addr;
      mc->idev = idev;  // the reference taken above
      mc->mca_users = 1;
      mc->mca_refcnt = 1;
      mc->mca_cstamp = mc->mca_tstamp = jiffies;
      mc->mca_sfmode = MCAST_EXCLUDE;
      mc->mca_sfcount[MCAST_EXCLUDE] = 1;
      // Groups of less than link-local scope never leave the host, so there is nothing to tell a
      // router.
      if (ipv6_addr_equal(addr, &mc_all_nodes) || ipv6_addr_mc_scope(addr) < IPV6_ADDR_SCOPE_LINKLOCAL)
        mc->mca_flags |= MLD_MAF_NOREPORT;
      mc->next = idev->mc_list;
      idev->mc_list = mc;
      // The first reference belongs to the device's list. This second one keeps the group alive
      // for the calls made after the list is released, and is dropped at the end.
      __atomic_fetch_add(&mc->mca_refcnt, 1, __ATOMIC_RELAXED);
      idev = nullptr;  // marks a new record
    }
  }
  if (idev) {
    (void)mld_group_add_sources(idev, addr, MCAST_EXCLUDE, 0, nullptr, 0);
    in6_dev_put(idev);
    return 0;
  }
  idev = mc->idev;
  // A re-join starts its report state afresh.
  {
    bh_guard bh;
    for (mld_group **pp = &idev->mc_tomb; *pp; pp = &(*pp)->next) {
      if (ipv6_addr_equal(&(*pp)->mca_addr, addr)) {
        mld_group *old = *pp;
        *pp = old->next;
        // A record on this list owns its two source lists and a device reference, so all of them
        // go with it.
        free_source_list(old->mca_tomb);
        free_source_list(old->mca_sources);
        in6_dev_put(old->idev);
        kfree(old);
        break;
      }
    }
  }
  mld_group_added(mc);
  mld_group_put(mc);
  return 0;
}

// Removes one user from a group. With two users the count falls to 1 and nothing else happens; the
// last user unlinks the group, which is then reported as dropped and loses the list's reference.
// -ENOENT means the device did not have the group.
int inet6_device_mc_del(inet6_device *idev, const in6_addr *addr) {
  ASSERT_RTNL("net/ipv6/mcast");
  mld_group *mc = nullptr;
  {
    bh_guard bh;
    for (mld_group **pp = &idev->mc_list; *pp; pp = &(*pp)->next) {
      if (ipv6_addr_equal(&(*pp)->mca_addr, addr)) {
        mc = *pp;
        if (--mc->mca_users) return 0;
        *pp = mc->next;
        break;
      }
    }
  }
  if (!mc) return -ENOENT;
  mld_group_dropped(mc);
  mld_group_put(mc);
  return 0;
}

int ipv6_dev_mc_del(net_device *dev, const in6_addr *addr) {
  ASSERT_RTNL("net/ipv6/mcast");
  inet6_device *idev = __in6_dev_get(dev);
  if (!idev) return -ENODEV;
  return inet6_device_mc_del(idev, addr);
}

// Tells whether at least one joiner on the device could want the packet; the choice per socket is
// left to ipv6_mc_source_allowed. Without a source address, membership alone is enough.
bool ipv6_mc_device_has_group(net_device *dev, const in6_addr *group, const in6_addr *src_addr) {
  inet6_device *idev = __in6_dev_get(dev);
  if (!idev) return false;
  bh_guard bh;
  mld_group *mc = find_group(idev, group);
  if (!mc) return false;
  if (!src_addr || ipv6_addr_any(src_addr)) return true;
  spin_lock_guard gl(&mc->mca_lock);
  mld_source *psf = find_source(mc, src_addr);
  // A known source passes if somebody includes it or not every exclude joiner blocks it. With two
  // exclude joiners, one block still passes and two do not.
  if (psf) return psf->sf_count[MCAST_INCLUDE] || psf->sf_count[MCAST_EXCLUDE] != mc->mca_sfcount[MCAST_EXCLUDE];
  // Nobody has named this source, so it is wanted only if some joiner is in exclude mode.
  return mc->mca_sfcount[MCAST_EXCLUDE] != 0;
}

// Takes one joiner's count off a source and removes the entry when both counts reach 0. Returns
// -ESRCH if that mode did not count the source, 1 if the removal has to be reported, and 0
// otherwise. Relies on the group lock and on sf_oldin from mld_sources_mark_state.
int mld_group_del_one_source(mld_group *pmc, int sfmode, const in6_addr *psfsrc) {
  mld_source *prev = nullptr;
  mld_source *psf = find_source(pmc, psfsrc, &prev);
  if (!psf || psf->sf_count[sfmode] == 0) return -ESRCH;
  psf->sf_count[sfmode]--;
  if (psf->sf_count[MCAST_INCLUDE] || psf->sf_count[MCAST_EXCLUDE]) return 0;
  if (prev)
    prev->sf_next = psf->sf_next;
  else
    pmc->mca_sources = psf->sf_next;
  inet6_device *idev = pmc->idev;
  // The source was part of the filter in force, so the entry moves to mca_tomb until its removal
  // has been reported. Groups that are not reported, and devices speaking MLDv1, which has no
  // source lists, free it at once.
  if (psf->sf_oldin && !(pmc->mca_flags & MLD_MAF_NOREPORT) && !mld_use_v1(idev)) {
    psf->sf_crcount = idev->mc_qrv;
    psf->sf_next = pmc->mca_tomb;
    pmc->mca_tomb = psf;
    return 1;
  }
  kfree(psf);
  return 0;
}

// Withdraws sources from a group. With delta 0 a joiner gives up its whole filter and the mode
// count drops too; with delta 1 it stays and only the listed sources change.
int mld_group_del_sources(inet6_device *idev, const in6_addr *pmca, int sfmode, int sfcount,
                          const in6_addr *psfsrc, int delta) {
  if (!idev) return -ENODEV;
  bh_guard bh;
  mld_group *pmc = find_group(idev, pmca);
  if (!pmc) return -ESRCH;
  spin_lock_guard gl(&pmc->mca_lock);
  // The old state has to be recorded before any count changes, or there would be nothing to
  // compare with afterwards.
  mld_sources_mark_state(pmc);
  if (!delta) {
    if (!pmc->mca_sfcount[sfmode]) return -EINVAL;
    pmc->mca_sfcount[sfmode]--;
  }
  int err = 0;
  bool changerec = false;
  for (int i = 0; i < sfcount; i++) {
    int rv = mld_group_del_one_source(pmc, sfmode, &psfsrc[i]);
    changerec |= rv > 0;
    // The first error is returned, but the remaining sources are still withdrawn.
    if (!err && rv < 0) err = rv;
  }
  // The last exclude joiner has left while include joiners remain, so the group narrows to include
  // mode. With no joiners of either kind the mode stays as it is.
  if (pmc->mca_sfmode == MCAST_EXCLUDE && pmc->mca_sfcount[MCAST_EXCLUDE] == 0 && pmc->mca_sfcount[MCAST_INCLUDE]) {
    pmc->mca_sfmode = MCAST_INCLUDE;
    mld_group_mode_changed(idev, pmc);
  } else if (mld_sources_set_state(pmc) || changerec) {
    mld_change_event(pmc->idev);
  }
  return err;
}

// Counts a joiner's sources into a group, with delta as in mld_group_del_sources. The whole
// request takes effect or none of it does.
int mld_group_add_sources(inet6_device *idev, const in6_addr *pmca, int sfmode, int sfcount,
                          const in6_addr *psfsrc, int delta) {
  if (!idev) return -ENODEV;
  bh_guard bh;
  mld_group *pmc = find_group(idev, pmca);
  if (!pmc) return -ESRCH;
  spin_lock_guard gl(&pmc->mca_lock);
  mld_sources_mark_state(pmc);
  bool isexclude = pmc->mca_sfmode == MCAST_EXCLUDE;
  if (!delta) pmc->mca_sfcount[sfmode]++;
  int err = 0, i;
  for (i = 0; i < sfcount; i++) {
    err = mld_group_add_one_source(pmc, sfmode, &psfsrc[i]);
    if (err) break;
  }
  if (err) {
    // Undoes the mode count and the entries before the one that failed; entry i itself was never
    // counted.
    if (!delta) pmc->mca_sfcount[sfmode]--;
    for (int j = 0; j < i; j++) (void)mld_group_del_one_source(pmc, sfmode, &psfsrc[j]);
    return err;
  }
  // The merged mode is exclude as long as one exclude joiner exists. Its count going from 0 to 1
  // therefore turns an include group into an exclude group, and that is reported as a mode change
  // instead of source by source.
  if (isexclude != (pmc->mca_sfcount[MCAST_EXCLUDE] != 0)) {
    if (pmc->mca_sfcount[MCAST_EXCLUDE])
      pmc->mca_sfmode = MCAST_EXCLUDE;
    else if (pmc->mca_sfcount[MCAST_INCLUDE])
      pmc->mca_sfmode = MCAST_INCLUDE;
    mld_group_mode_changed(idev, pmc);
  } else if (mld_sources_set_state(pmc)) {
    mld_change_event(idev);
  }
  return 0;
}

// First half of a pair: stores for each source whether it is listed now, and mld_sources_set_state
// compares after the counts have changed. Both need the group lock, held without a break between
// them.
void mld_sources_mark_state(mld_group *pmc) {
  for (mld_source *psf = pmc->mca_sources; psf; psf = psf->sf_next) psf->sf_oldin = source_listed(pmc, psf);
}

// Finds the sources whose listing changed since mld_sources_mark_state and schedules mc_qrv
// reports for each. The return value counts them, so 0 means no report is needed. Another joiner
// can cause such a change: a second exclude joiner that does not block a source takes it off the
// merged list.
int mld_sources_set_state(mld_group *pmc) {
  u8 qrv = pmc->idev->mc_qrv;
  int changed = 0;
  for (mld_source *psf = pmc->mca_sources; psf; psf = psf->sf_next) {
    bool now = source_listed(pmc, psf);
    if (now && !psf->sf_oldin) {
      // The source is listed again, so a removal still waiting to be reported is cancelled.
      for (mld_source **pp = &pmc->mca_tomb; *pp; pp = &(*pp)->sf_next) {
        if (ipv6_addr_equal(&(*pp)->sf_addr, &psf->sf_addr)) {
          mld_source *dpsf = *pp;
          *pp = dpsf->sf_next;
          kfree(dpsf);
          break;
        }
      }
      psf->sf_crcount = qrv;
      changed++;
    } else if (!now && psf->sf_oldin) {
      psf->sf_crcount = 0;
      // The source stays in mca_sources because joiners still count it. Its removal is reported
      // from a separate record in mca_tomb, reused if one is already waiting.
      mld_source *dpsf = pmc->mca_tomb;
      while (dpsf && !ipv6_addr_equal(&dpsf->sf_addr, &psf->sf_addr)) dpsf = dpsf->sf_next;
      if (!dpsf) {
        dpsf = (mld_source *)kmalloc(sizeof(*dpsf), GFP_ATOMIC);
        // Without memory this one change goes unreported, and the other sources are still handled.
        if (!dpsf) continue;
        *dpsf = *psf;
        dpsf->sf_next = pmc->mca_tomb;
        pmc->mca_tomb = dpsf;
      }
      dpsf->sf_crcount = qrv;
      changed++;
    }
  }
  return changed;
}

// Returns the group to the state of a new one in ipv6_dev_mc_add: one exclude joiner and no
// sources.
void mld_group_clear_sources(mld_group *pmc) {
  free_source_list(pmc->mca_tomb);
  pmc->mca_tomb = nullptr;
  free_source_list(pmc->mca_sources);
  pmc->mca_sources = nullptr;
  pmc->mca_sfmode = MCAST_EXCLUDE;
  pmc->mca_sfcount[MCAST_INCLUDE] = 0;
  pmc->mca_sfcount[MCAST_EXCLUDE] = 1;
}

// --- /proc/net -----------------------------------------------------------------------

namespace {

int igmp6_show(seq_file *seq, void *) {
  net_namespace *net = seq_file_single_net(seq);
  net_device *dev;
  for_each_netdev(net, dev) {
    inet6_device *idev = __in6_dev_get(dev);
    if (!idev) continue;
    bh_guard bh;
    for (mld_group *im = idev->mc_list; im; im = im->next) {
      // The expiry time means something only while the timer runs, so an idle timer shows 0.
      long left = (im->mca_flags & MLD_MAF_TIMER_RUNNING)
                      ? jiffies_to_clock_t((long)(im->mca_timer.expires - jiffies))
                      : 0;
      seq_printf(seq, "%-4d %-15s %pi6 %5d %08X %ld\n", dev->ifindex, dev->name, &im->mca_addr, im->mca_users,
                 im->mca_flags, left);
    }
  }
  return 0;
}

int mcfilter6_show(seq_file *seq, void *) {
  net_namespace *net = seq_file_single_net(seq);
  seq_puts(seq, "Idx Device                Multicast Address                   Source Address    INC    EXC\n");
  bool started = false;
  net_device *dev;
  for_each_netdev(net, dev) {
    inet6_device *idev = __in6_dev_get(dev);
    if (!idev) continue;
    bh_guard bh;
    mld_group *im = idev->mc_list;
    // The walk starts at the first device whose first group has sources.
    if (!started) {
      // Only leading devices are skipped this way. Once one has qualified, later devices are
      // walked in full, even if their first group has no sources.
      if (!im || !im->mca_sources) continue;
      started = true;
    }
    for (; im; im = im->next) {
      // The lock is taken group by group, so both counts printed for a source belong to the same
      // moment.
      spin_lock_guard gl(&im->mca_lock);
      for (mld_source *psf = im->mca_sources; psf; psf = psf->sf_next)
        seq_printf(seq, "%3d %6.6s %pi6 %pi6 %6lu %6lu\n", dev->ifindex, dev->name, &im->mca_addr, &psf->sf_addr,
                   psf->sf_count[MCAST_INCLUDE], psf->sf_count[MCAST_EXCLUDE]);
    }
  }
  return 0;
}

int igmp6_open(inode *ino, file *f) { return single_open_net(ino, f, igmp6_show); }
int mcfilter6_open(inode *ino, file *f) { return single_open_net(ino, f, mcfilter6_show); }

}  // namespace

// A const object at namespace scope is private to its source file in C++ unless it was declared
// extern first, so this line is what lets other files link to the tables.
extern const file_operations igmp6_fops, mcfilter6_fops;
constinit const file_operations igmp6_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = igmp6_open, .release = single_release_net};
constinit const file_operations mcfilter6_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = mcfilter6_open, .release = single_release_net};
