// The MLD listener: the version each device speaks, answers to general and
// group-specific queries after random delays, unsolicited reports repeated
// robustness times after joins, leaves and filter changes, suppression of
// our MLDv1 report when another listener's is heard, the device
// operations, the namespace's MLD sockets and files, and the validation
// multicast snooping uses.
#include <veska/bottom_half.h>
#include <veska/bug.h>
#include <veska/checksum.h>
#include <veska/errno.h>
#include <veska/icmpv6.h>
#include <veska/inet.h>
#include <veska/inet_sock.h>
#include <veska/ipv6.h>
#include <veska/jiffies.h>
#include <veska/mcast6.h>
#include <veska/ndisc.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/prandom.h>
#include <veska/printk.h>
#include <veska/proc_net.h>
#include <veska/slab.h>
#include <veska/sock.h>
#include <veska/string.h>

// Runs the timing and state side of MLD, while the senders it calls build the packets. Joins,
// leaves and queries do little at once: they set a count on the group or device and arm a timer,
// whose handler sends and, for repeated reports, rearms itself until the count is spent.
// mld_use_v1 is asked again at each step, so a version 1 query heard in between changes what later
// steps send. An armed timer owns a reference to its device or group, dropped by its handler or by
// whoever cancels it. Group flags and timers are changed under mca_lock.
extern const file_operations igmp6_fops, mcfilter6_fops;

namespace {

constexpr unsigned long MLD_QI_DEFAULT = 125 * HZ, MLD_QRI_DEFAULT = 10 * HZ;

void mc_hold(mld_group *mc) { __atomic_fetch_add(&mc->mca_refcnt, 1, __ATOMIC_RELAXED); }

// Yields 0 to bound - 1. The zero test keeps the modulo from dividing by zero.
unsigned long rand_below(unsigned long bound) { return bound ? prandom_u32() % bound : 0; }

// Arms a device timer, taking a state reference when it was idle.
void device_timer_start(inet6_device *idev, wheel_timer *t, unsigned long expires) {
  if (!mod_timer(t, expires)) in6_dev_hold(idev);
}
void device_timer_stop(inet6_device *idev, wheel_timer *t) {
  // del_timer reports true only for a timer that was still pending. Its handler will then not run,
  // so the reference is dropped here; a handler already started drops its own.
  if (del_timer(t)) in6_dev_put(idev);
}

void mld_ifc_start_timer(inet6_device *idev, unsigned long delay) {
  // The extra 2 jiffies keep the expiry ahead of now even when the random part is 0, as it is for
  // a delay of 1.
  device_timer_start(idev, &idev->mc_ifc_timer, jiffies + rand_below(delay) + 2);
}
void mld_dad_start_timer(inet6_device *idev, unsigned long delay) {
  device_timer_start(idev, &idev->mc_dad_timer, jiffies + rand_below(delay) + 2);
}
void mld_gq_start_timer(inet6_device *idev) {
  idev->mc_gq_running = 1;
  device_timer_start(idev, &idev->mc_gq_timer, jiffies + rand_below(idev->mc_maxdelay) + 2);
}
void mld_gq_stop_timer(inet6_device *idev) {
  idev->mc_gq_running = 0;
  device_timer_stop(idev, &idev->mc_gq_timer);
}
void mld_ifc_stop_timer(inet6_device *idev) {
  idev->mc_ifc_count = 0;
  device_timer_stop(idev, &idev->mc_ifc_timer);
}
void mld_dad_stop_timer(inet6_device *idev) { device_timer_stop(idev, &idev->mc_dad_timer); }

// A nonzero namespace-wide setting wins over the device's own. A result of 0 means that nothing is
// forced and the version follows the queries heard.
int force_mld_version(const inet6_device *idev) {
  const inet6_device_config *all = ipv6_devconf_all(dev_net(idev->dev));
  return all && all->force_mld_version ? all->force_mld_version : idev->cnf.force_mld_version;
}

void mld_device_reset(inet6_device *idev) {
  idev->mc_qrv = (u8)sysctl_mld_qrv;
  idev->mc_v1_seen = 0;
  idev->mc_qi = MLD_QI_DEFAULT;
  idev->mc_qri = MLD_QRI_DEFAULT;
  // Must come after mc_v1_seen is cleared, because the interval is picked by mld_use_v1, which
  // would otherwise still see the old version 1 period.
  idev->mc_maxdelay = mld_unsolicited_report_interval(idev);
}

// Maximum response code and QQIC in their floating-point forms.
unsigned long mldv2_mrc(u16 code) {
  if (code < 32768) return code;
  // Codes from 32768 up hold a 3-bit exponent and a 12-bit mantissa with an implied leading one.
  // For example 0x8000 gives 0x1000 << 3 = 32768, so the two ranges join without a gap.
  return (unsigned long)((code & 0xfff) | 0x1000) << (((code >> 12) & 7) + 3);
}
unsigned long mldv2_qqi(u8 qqic) {
  if (qqic < 128) return qqic;
  // Same scheme with a 4-bit mantissa: 128 gives 0x10 << 3 = 128, and 255 gives 31 << 10 = 31744.
  return (unsigned long)((qqic & 0xf) | 0x10) << (((qqic >> 4) & 7) + 3);
}

// Schedules this group's answer within resptime jiffies. The callers hold mca_lock. All-nodes and
// scopes below link-local are never reported.
void mld_group_queried(mld_group *ma, unsigned long resptime) {
  if (ipv6_addr_is_ll_all_nodes(&ma->mca_addr) || ipv6_addr_mc_scope(&ma->mca_addr) < IPV6_ADDR_SCOPE_LINKLOCAL)
    return;
  unsigned long delay = resptime;
  if (del_timer(&ma->mca_timer)) {
    // Gives back the cancelled timer's reference without testing for zero, so the caller's path to
    // the group, here the device list, must hold another. mc_hold below takes a new one for the
    // rearmed timer.
    __atomic_fetch_sub(&ma->mca_refcnt, 1, __ATOMIC_RELAXED);
    delay = ma->mca_timer.expires - jiffies;
  }
  // An answer already due sooner is kept. With resptime 1000, 300 jiffies left stay 300, while
  // 1500 left are redrawn from 0 to 999. With no timer pending, delay equals resptime and is drawn
  // here too.
  if (delay >= resptime) delay = rand_below(resptime);
  ma->mca_timer.expires = jiffies + delay;
  if (!mod_timer(&ma->mca_timer, jiffies + delay)) mc_hold(ma);
  ma->mca_flags |= MLD_MAF_TIMER_RUNNING;
}

// Marks the sources a group-and-source query names; false when no answer
// is due.
bool mld_marksources(mld_group *pmc, int nsrcs, const in6_addr *srcs) {
  int scount = 0;
  // In exclude mode an answer is due unless each queried source is one we block. No source is
  // marked, and the flag is cleared so that the answer is not limited to particular sources.
  if (pmc->mca_sfmode == MCAST_EXCLUDE) {
    for (mld_source *psf = pmc->mca_sources; psf; psf = psf->sf_next) {
      if (scount == nsrcs) break;
      for (int i = 0; i < nsrcs; i++) {
        // Skips a source that some member includes, or that not all excluding members exclude:
        // traffic from it is still wanted, so it must not count as blocked.
        if (psf->sf_count[MCAST_INCLUDE] || pmc->mca_sfcount[MCAST_EXCLUDE] != psf->sf_count[MCAST_EXCLUDE])
          break;
        if (ipv6_addr_equal(&srcs[i], &psf->sf_addr)) {
          scount++;
          break;
        }
      }
    }
    pmc->mca_flags &= ~MLD_MAF_GSQUERY;
    return scount != nsrcs;
  }
  for (mld_source *psf = pmc->mca_sources; psf; psf = psf->sf_next) {
    if (scount == nsrcs) break;
    for (int i = 0; i < nsrcs; i++) {
      if (ipv6_addr_equal(&srcs[i], &psf->sf_addr)) {
        // In include mode the matching sources are marked for the answer. If none match, we want
        // nothing that was asked about and stay silent.
        psf->sf_gsresp = 1;
        scount++;
        break;
      }
    }
  }
  if (!scount) {
    pmc->mca_flags &= ~MLD_MAF_GSQUERY;
    return false;
  }
  pmc->mca_flags |= MLD_MAF_GSQUERY;
  return true;
}

}  // namespace

bool mld_use_v1(const inet6_device *idev) {
  int forced = force_mld_version(idev);
  if (forced == 2) return false;
  if (forced == 1) return true;
  // mc_v1_seen holds the time at which version 1 mode ends, or 0 if it never began. The signed
  // difference keeps the comparison right when jiffies wraps.
  return idev->mc_v1_seen && (long)(jiffies - idev->mc_v1_seen) < 0;
}

unsigned long mld_unsolicited_report_interval(const inet6_device *idev) {
  int iv = mld_use_v1(idev) ? idev->cnf.mldv1_unsolicited_report_interval : idev->cnf.mldv2_unsolicited_report_interval;
  // Zero or negative settings become 1 jiffy, so callers always get a usable interval.
  return iv > 0 ? (unsigned long)iv : 1;
}

void mld_change_event(inet6_device *idev) {
  if (mld_use_v1(idev)) return;
  // A further change while reports are still being repeated sets the count back to the full
  // robustness value, so the newest change also gets all its repeats.
  idev->mc_ifc_count = idev->mc_qrv;
  mld_ifc_start_timer(idev, 1);
}

// With mc_qrv at 2, the first run sends and lowers the count to 1, then rearms; the second sends,
// reaches 0 and stops.
void mld_change_timer_fire(unsigned long data) {
  auto *idev = (inet6_device *)data;
  mld_send_change_report(idev);
  if (idev->mc_ifc_count) {
    idev->mc_ifc_count--;
    if (idev->mc_ifc_count) mld_ifc_start_timer(idev, idev->mc_maxdelay);
  }
  // Drops the reference of the timer run that just ended. A rearm above took its own, so this must
  // come last, after the final use of idev.
  in6_dev_put(idev);
}

void mld_gq_timer_fire(unsigned long data) {
  auto *idev = (inet6_device *)data;
  idev->mc_gq_running = 0;
  mld_send_current_state(idev, nullptr);
  in6_dev_put(idev);
}

// Sends the first report at once and leaves the rest to the timer: with mc_qrv at 2, one goes out
// here and one from mld_dad_timer_fire. In version 1 mode the count still runs down, but nothing
// is sent.
void mld_dad_complete(inet6_device *idev) {
  idev->mc_dad_count = idev->mc_qrv;
  if (idev->mc_dad_count) {
    if (!mld_use_v1(idev)) mld_send_initial_change_report(idev);
    idev->mc_dad_count--;
    if (idev->mc_dad_count) mld_dad_start_timer(idev, idev->mc_maxdelay);
  }
}

void mld_dad_timer_fire(unsigned long data) {
  auto *idev = (inet6_device *)data;
  if (!mld_use_v1(idev)) mld_send_initial_change_report(idev);
  if (idev->mc_dad_count) {
    idev->mc_dad_count--;
    if (idev->mc_dad_count) mld_dad_start_timer(idev, idev->mc_maxdelay);
  }
  in6_dev_put(idev);
}

void mld_group_added(mld_group *mc) {
  if (ipv6_addr_mc_scope(&mc->mca_addr) < IPV6_ADDR_SCOPE_LINKLOCAL) return;
  net_device *dev = mc->idev->dev;
  {
    bh_guard bh;
    spin_lock_guard l(&mc->mca_lock);
    // The flag pairs each dev_mc_add with one dev_mc_del. mld_device_up calls this for every
    // listed group, including ones whose link address is already installed.
    if (!(mc->mca_flags & MLD_MAF_LOADED)) {
      mc->mca_flags |= MLD_MAF_LOADED;
      u8 buf[MAX_ADDR_LEN];
      if (ndisc_mc_map(&mc->mca_addr, buf, dev, 0) == 0) (void)dev_mc_add(dev, buf);
    }
  }
  // The link-layer address is installed even when no report goes out. If the device is down,
  // mld_device_up walks the list again later and reports the group then.
  if (!(dev->flags & IFF_UP) || (mc->mca_flags & MLD_MAF_NOREPORT)) return;
  inet6_device *idev = mc->idev;
  if (mld_use_v1(idev)) {
    // Version 1 sends one report now and lets the group timer send a second after a random delay.
    // If that timer was already pending, its remaining time is kept.
    mld_send_v1_message(&mc->mca_addr, dev, ICMPV6_MGM_REPORT);
    unsigned long delay = rand_below(mld_unsolicited_report_interval(idev));
    bh_guard bh;
    spin_lock_guard l(&mc->mca_lock);
    if (del_timer(&mc->mca_timer)) {
      __atomic_fetch_sub(&mc->mca_refcnt, 1, __ATOMIC_RELAXED);
      delay = mc->mca_timer.expires - jiffies;
    }
    if (!mod_timer(&mc->mca_timer, jiffies + delay)) mc_hold(mc);
    mc->mca_flags |= MLD_MAF_TIMER_RUNNING | MLD_MAF_LAST_REPORTER;
    return;
  }
  // The count must be set before the change event, since the device timer armed there leads to the
  // report that announces this group.
  mc->mca_crcount = idev->mc_qrv;
  mld_change_event(idev);
}

void mld_group_dropped(mld_group *mc) {
  if (ipv6_addr_mc_scope(&mc->mca_addr) < IPV6_ADDR_SCOPE_LINKLOCAL) return;
  inet6_device *idev = mc->idev;
  net_device *dev = idev->dev;
  {
    bh_guard bh;
    spin_lock_guard l(&mc->mca_lock);
    if (mc->mca_flags & MLD_MAF_LOADED) {
      mc->mca_flags &= ~MLD_MAF_LOADED;
      u8 buf[MAX_ADDR_LEN];
      if (ndisc_mc_map(&mc->mca_addr, buf, dev, 0) == 0) (void)dev_mc_del(dev, buf);
    }
    if (mc->mca_flags & MLD_MAF_NOREPORT) {
      // Groups that are never reported need no leave message, so only their source lists are
      // released.
      mld_group_clear_sources(mc);
      return;
    }
  }
  if (!idev->dead) {
    if (mld_use_v1(idev)) {
      // Only the listener that reported last sends the version 1 leave. Hearing another's report
      // clears the flag, as that listener still wants the group.
      if (mc->mca_flags & MLD_MAF_LAST_REPORTER) mld_send_v1_message(&mc->mca_addr, dev, ICMPV6_MGM_REDUCTION);
    } else {
      // A copy that carries the leave's reports while its count runs.
      auto *pmc = (mld_group *)kzalloc(sizeof(mld_group), GFP_ATOMIC);
      if (pmc) {
        bh_guard bh;
        spin_lock_guard l(&mc->mca_lock);
        pmc->idev = idev;
        // The copy outlives the group's place on the device list and holds its own device
        // reference, which mld_clear_pending_deletions gives back.
        in6_dev_hold(idev);
        pmc->mca_addr = mc->mca_addr;
        pmc->mca_crcount = idev->mc_qrv;
        pmc->mca_sfmode = mc->mca_sfmode;
        if (pmc->mca_sfmode == MCAST_INCLUDE) {
          pmc->mca_tomb = mc->mca_tomb;
          pmc->mca_sources = mc->mca_sources;
          // The lists change owner. Without clearing these pointers, mld_group_clear_sources below
          // would free sources that the copy still uses.
          mc->mca_tomb = mc->mca_sources = nullptr;
          for (mld_source *psf = pmc->mca_sources; psf; psf = psf->sf_next) psf->sf_crcount = idev->mc_qrv;
        }
        pmc->next = idev->mc_tomb;
        idev->mc_tomb = pmc;
      }
      mld_change_event(idev);
    }
  }
  bh_guard bh;
  spin_lock_guard l(&mc->mca_lock);
  // A cancelled timer's reference is returned here without a zero test, so the caller must hold
  // one of its own; mld_device_destroy drops its reference only after this call.
  if (del_timer(&mc->mca_timer)) __atomic_fetch_sub(&mc->mca_refcnt, 1, __ATOMIC_RELAXED);
  mld_group_clear_sources(mc);
}

void mld_group_timer_fire(unsigned long data) {
  auto *ma = (mld_group *)data;
  if (mld_use_v1(ma->idev))
    mld_send_v1_message(&ma->mca_addr, ma->idev->dev, ICMPV6_MGM_REPORT);
  else
    mld_send_current_state(ma->idev, ma);
  {
    bh_guard bh;
    spin_lock_guard l(&ma->mca_lock);
    // Having reported makes us the last reporter, so a later version 1 leave will be announced.
    ma->mca_flags |= MLD_MAF_LAST_REPORTER;
    ma->mca_flags &= ~MLD_MAF_TIMER_RUNNING;
  }
  mld_group_put(ma);
}

// Forgets leaves and removed sources still waiting to be reported. The device's list is detached
// first and then freed entry by entry; groups still joined lose only their removed sources.
void mld_clear_pending_deletions(inet6_device *idev) {
  mld_group *pmc;
  {
    bh_guard bh;
    pmc = idev->mc_tomb;
    idev->mc_tomb = nullptr;
  }
  while (pmc) {
    mld_group *next = pmc->next;
    mld_group_clear_sources(pmc);
    in6_dev_put(pmc->idev);
    kfree(pmc);
    pmc = next;
  }
  bh_guard bh;
  for (mld_group *g = idev->mc_list; g; g = g->next) {
    spin_lock_guard gl(&g->mca_lock);
    mld_source *psf = g->mca_tomb;
    g->mca_tomb = nullptr;
    while (psf) {
      mld_source *n = psf->sf_next;
      kfree(psf);
      psf = n;
    }
  }
}

int mld_query_receive(skbuff *skb) {
  // Lengths passed to pskb_may_pull here leave out the 8-byte ICMPv6 header: 16 covers the group
  // address at mld + 8, and 20 reaches byte 28, where the sources begin.
  if (!pskb_may_pull(skb, 16)) return -EINVAL;
  const ipv6hdr *ip6 = ipv6_hdr(skb);
  int offset = (int)(skb_transport_header(skb) - skb_network_header(skb));
  // Length of the MLD message without extension headers. A payload of 32 with an 8-byte hop-by-hop
  // header puts offset at 48, so 32 + 40 - 48 = 24, a version 1 query.
  int len = be16_to_cpu(ip6->payload_len) + (int)sizeof(ipv6hdr) - offset;
  if (!ipv6_addr_linklocal(&ip6->saddr) || ip6->hop_limit != 1 || !(IP6CB(skb)->flags & IP6SKB_ROUTERALERT) ||
      IP6CB(skb)->ra != be16{0})
    return -EINVAL;
  inet6_device *idev = __in6_dev_get(skb->dev);
  if (!idev) return 0;
  const u8 *mld = skb_transport_header(skb);
  in6_addr group;
  // Copied out because later pulls may move the packet data and leave pointers into it stale.
  memcpy(&group, mld + 8, 16);
  if (!ipv6_addr_any(&group) && !ipv6_addr_is_multicast(&group)) return -EINVAL;
  if (len < 24) return -EINVAL;

  unsigned long max_delay;
  bool sources_marked = false;
  int nsrcs = 0;
  if (len == 24 || mld_use_v1(idev)) {
    if (force_mld_version(idev) == 2) return -EINVAL;
    unsigned long ms = get_unaligned_be16(mld + 4);
    // A longer query handled in version 1 mode may carry the floating-point code, which version 1
    // would misread as plain milliseconds. It is capped at the largest value that means the same
    // in both.
    if (len != 24 && ms > 32767) ms = 32767;
    max_delay = msecs_to_jiffies((unsigned)ms);
    if (!max_delay) max_delay = 1;
    // Each version 1 query extends the fallback. With the defaults of 125 s and 10 s and a
    // robustness of 2, it lasts 2 * 125 + 10 = 260 s.
    if (len == 24) idev->mc_v1_seen = jiffies + idev->mc_qrv * idev->mc_qi + idev->mc_qri;
    // Pending version 2 answers, change reports and leave records are dropped, since they belong
    // to a mode now left.
    mld_gq_stop_timer(idev);
    mld_ifc_stop_timer(idev);
    mld_clear_pending_deletions(idev);
  } else if (len >= 28) {
    if (!pskb_may_pull(skb, 20)) return -EINVAL;
    mld = skb_transport_header(skb);
    u16 mrc = get_unaligned_be16(mld + 4);
    max_delay = msecs_to_jiffies((unsigned)mldv2_mrc(mrc));
    if (!max_delay) max_delay = 1;
    WARN_ON(idev->mc_qrv == 0);
    u8 qrv = mld[24] & 7;
    // A zero field leaves the current robustness in place.
    if (qrv) idev->mc_qrv = qrv;
    // The floor is the smaller of the setting and 2: a setting of 1 permits 1, while a setting of
    // 5 still accepts 2 from the querier.
    int floor = sysctl_mld_qrv < 2 ? sysctl_mld_qrv : 2;
    if (idev->mc_qrv < floor) {
      if (net_ratelimit()) pr_warn("IPv6: MLD: clamping QRV from %u to %u!\n", idev->mc_qrv, floor);
      idev->mc_qrv = (u8)floor;
    }
    idev->mc_qi = mldv2_qqi(mld[25]) * HZ;
    idev->mc_qri = msecs_to_jiffies((unsigned)mldv2_mrc(mrc));
    idev->mc_maxdelay = max_delay;
    nsrcs = get_unaligned_be16(mld + 26);
    if (ipv6_addr_any(&group)) {
      if (nsrcs) return -EINVAL;
      // A version 2 general query is answered for the whole device by one timer, so the group walk
      // for an unspecified address further down serves only version 1 mode.
      mld_gq_start_timer(idev);
      return 0;
    }
    if (nsrcs) {
      if (!pskb_may_pull(skb, 20 + 16 * (unsigned)nsrcs))
        return -EINVAL;
      // The pull may have moved the header, so the pointer is read again before the sources at mld
      // + 28 are used.
      mld = skb_transport_header(skb);
      sources_marked = true;
    }
  } else {
    return -EINVAL;
  }

  bh_guard bh;
  if (ipv6_addr_any(&group)) {
    for (mld_group *ma = idev->mc_list; ma; ma = ma->next) {
      spin_lock_guard gl(&ma->mca_lock);
      mld_group_queried(ma, max_delay);
    }
    return 0;
  }
  for (mld_group *ma = idev->mc_list; ma; ma = ma->next) {
    if (!ipv6_addr_equal(&group, &ma->mca_addr)) continue;
    spin_lock_guard gl(&ma->mca_lock);
    if (ma->mca_flags & MLD_MAF_TIMER_RUNNING) {
      // While an answer is pending, a query without sources widens it to the whole group, but one
      // with sources must not narrow it. With no answer pending, the flag simply follows the
      // query.
      if (!sources_marked) ma->mca_flags &= ~MLD_MAF_GSQUERY;
    } else {
      if (sources_marked)
        ma->mca_flags |= MLD_MAF_GSQUERY;
      else
        ma->mca_flags &= ~MLD_MAF_GSQUERY;
    }
    // The order of the test matters: sources are marked only if the pending answer is still
    // source-specific; an answer for the whole group covers them anyway.
    if (!(ma->mca_flags & MLD_MAF_GSQUERY) || mld_marksources(ma, nsrcs, (const in6_addr *)(mld + 28)))
      mld_group_queried(ma, max_delay);
    break;
  }
  return 0;
}

int mld_report_receive(skbuff *skb) {
  if (skb->packet_class == PACKET_LOOPBACK) return 0;
  // A report sent to us alone may not have reached the router, so only multicast or broadcast ones
  // may silence ours.
  if (skb->packet_class != PACKET_MULTICAST && skb->packet_class != PACKET_BROADCAST) return 0;
  if (!pskb_may_pull(skb, 16)) return -EINVAL;
  const in6_addr *saddr = &ipv6_hdr(skb)->saddr;
  if (!ipv6_addr_any(saddr) && !ipv6_addr_linklocal(saddr)) return -EINVAL;
  inet6_device *idev = __in6_dev_get(skb->dev);
  if (!idev) return -ENODEV;
  in6_addr group;
  memcpy(&group, skb_transport_header(skb) + 8, 16);
  bh_guard bh;
  for (mld_group *ma = idev->mc_list; ma; ma = ma->next) {
    if (!ipv6_addr_equal(&ma->mca_addr, &group)) continue;
    spin_lock_guard gl(&ma->mca_lock);
    // Another listener has answered, so our pending report is cancelled along with its reference,
    // and we are no longer the last reporter.
    if (del_timer(&ma->mca_timer)) __atomic_fetch_sub(&ma->mca_refcnt, 1, __ATOMIC_RELAXED);
    ma->mca_flags &= ~(MLD_MAF_LAST_REPORTER | MLD_MAF_TIMER_RUNNING);
    break;
  }
  return 0;
}

// --- device operations -----------------------------------------------------------------

void mld_device_init(inet6_device *idev) {
  bh_guard bh;
  // Must run before any start or stop helper touches these timers. Each handler receives the
  // device state as its argument.
  setup_timer(&idev->mc_gq_timer, mld_gq_timer_fire, (unsigned long)idev);
  idev->mc_gq_running = 0;
  idev->mc_tomb = nullptr;
  idev->mc_ifc_count = 0;
  setup_timer(&idev->mc_ifc_timer, mld_change_timer_fire, (unsigned long)idev);
  setup_timer(&idev->mc_dad_timer, mld_dad_timer_fire, (unsigned long)idev);
  mld_device_reset(idev);
}

void mld_device_up(inet6_device *idev) {
  mld_device_reset(idev);
  for (mld_group *i = idev->mc_list; i; i = i->next) mld_group_added(i);
}

void mld_device_down(inet6_device *idev) {
  mld_ifc_stop_timer(idev);
  mld_gq_stop_timer(idev);
  mld_dad_stop_timer(idev);
  for (mld_group *i = idev->mc_list; i; i = i->next) mld_group_dropped(i);
  mld_clear_pending_deletions(idev);
}

void mld_device_unmap(inet6_device *idev) {
  for (mld_group *i = idev->mc_list; i; i = i->next) mld_group_dropped(i);
}

// Groups dropped by mld_device_unmap lost their loaded flag, so going up again reinstalls their
// link addresses and reports them afresh.
void mld_device_remap(inet6_device *idev) { mld_device_up(idev); }

void mld_device_destroy(inet6_device *idev) {
  static const in6_addr all_nodes = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}}};
  static const in6_addr all_routers = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02}}};
  mld_device_down(idev);
  (void)inet6_device_mc_del(idev, &all_nodes);
  if (idev->cnf.forwarding) (void)inet6_device_mc_del(idev, &all_routers);
  for (;;) {
    mld_group *i;
    {
      bh_guard bh;
      i = idev->mc_list;
      if (!i) break;
      // Each group is unlinked before it is dropped, and the list's reference goes last, as
      // mld_group_dropped still uses the group. Groups already unloaded by mld_device_down skip
      // the address removal this time.
      idev->mc_list = i->next;
    }
    mld_group_dropped(i);
    mld_group_put(i);
  }
}

// --- snooping validation -------------------------------------------------------------

namespace {

// Returns 0 for a good checksum, including one already verified, and nonzero otherwise, as the
// folded sum over pseudo-header and message comes out as 0 only when intact.
u16 mld_validate_checksum(skbuff *skb) {
  const ipv6hdr *h = ipv6_hdr(skb);
  unsigned off = (unsigned)skb_transport_offset(skb);
  unsigned len = skb->len - off;
  if (skb->ip_summed == CHECKSUM_UNNECESSARY) return 0;
  u32 sum = skb_checksum(skb, (int)off, (int)len, 0);
  return csum_ipv6_magic(h->saddr.s6_addr, h->daddr.s6_addr, len, NEXTHDR_ICMP, sum);
}

}  // namespace

// Returns 0 for a valid MLD message, -ENOMSG for a packet that is not MLD, and -EINVAL for a
// malformed one. On the way it sets the transport header of skb, which callers can then use.
int ipv6_mc_check_mld(skbuff *skb, skbuff **skb_trimmed) {
  unsigned nh = (unsigned)skb_network_offset(skb);
  if (!pskb_may_pull(skb, nh + sizeof(ipv6hdr))) return -EINVAL;
  const ipv6hdr *h = ipv6_hdr(skb);
  if (ipv6_hdr_version(h) != 6) return -EINVAL;
  unsigned plen = be16_to_cpu(h->payload_len);
  unsigned end = nh + sizeof(ipv6hdr) + plen;
  if (skb->len < end || !plen) return -EINVAL;
  // MLD travels behind a hop-by-hop header carrying router alert, so a packet without that header
  // is ordinary traffic rather than an error.
  if (h->nexthdr != NEXTHDR_HOP) return -ENOMSG;
  u8 nexthdr = h->nexthdr;
  be16 frag_off;
  int offset = ipv6_skip_exthdr(skb, (int)(nh + sizeof(ipv6hdr)), &nexthdr, &frag_off);
  if (offset < 0) return -EINVAL;
  if (nexthdr != NEXTHDR_ICMP) return -ENOMSG;
  skb_set_transport_header(skb, offset);
  // Takes the extension headers off the IPv6 length and ignores padding after the packet: with nh
  // 0, plen 32 and offset 48 this is 24.
  unsigned transport_len = plen + sizeof(ipv6hdr) - (unsigned)(offset - (int)nh);
  skbuff *v = skb_checksum_trimmed(skb, transport_len, mld_validate_checksum);
  if (!v) return -EINVAL;
  int err = -EINVAL;
  unsigned toff = (unsigned)skb_transport_offset(v);
  if (pskb_may_pull(v, toff + 24)) {
    u8 type = skb_transport_header(v)[0];
    switch (type) {
    case ICMPV6_MGM_REPORT:
    case ICMPV6_MGM_REDUCTION:
      err = 0;
      break;
    case ICMPV6_MLD2_REPORT:
      err = pskb_may_pull(v, toff + 8) ? 0 : -EINVAL;
      break;
    case ICMPV6_MGM_QUERY: {
      const ipv6hdr *vh = ipv6_hdr(v);
      unsigned qlen = v->len - toff;
      err = -EINVAL;
      if (!ipv6_addr_linklocal(&vh->saddr) || qlen < 24) break;
      // A query is either exactly 24 bytes (version 1) or at least 28 (version 2); lengths 25 to
      // 27 fit neither.
      if (qlen != 24 && (qlen < 28 || !pskb_may_pull(v, toff + 28))) break;
      in6_addr g;
      memcpy(&g, skb_transport_header(v) + 8, 16);
      // A general query names no group and must be sent to all nodes. The header is fetched again
      // because the pull above may have moved it.
      if (ipv6_addr_any(&g) && !ipv6_addr_is_ll_all_nodes(&ipv6_hdr(v)->daddr)) break;
      err = 0;
      break;
    }
    default:
      err = -ENOMSG;
      break;
    }
  }
  // On success the caller gets v, which may be skb itself, and must free it only if it differs. On
  // failure *skb_trimmed is left untouched and any separate buffer is freed here.
  if (!err && skb_trimmed)
    *skb_trimmed = v;
  else if (v != skb)
    kfree_skb(v);
  return err;
}

// --- start-up ----------------------------------------------------------------------

namespace {

int mld_namespace_init(net_namespace *net) {
  sock *sk = nullptr;
  int err = inet_ctl_sock_create(&sk, 10, 3 /* raw */, NEXTHDR_ICMP, net);
  // Without the family's socket layer reports go out uncharged.
  if (err == -EAFNOSUPPORT) {
    sk = nullptr;
    err = 0;
  } else if (err < 0) {
    pr_err("Failed to initialize the IGMP6 control socket (err %d)\n", err);
    return err;
  }
  net->ipv6.mc_sk = sk;
  sock *autojoin = nullptr;
  // Without a control socket no autojoin socket is tried, and both pointers stay null while
  // start-up still succeeds.
  if (sk) {
    err = inet_ctl_sock_create(&autojoin, 10, 3, NEXTHDR_ICMP, net);
    if (err < 0) {
      pr_err("Failed to initialize the IGMP6 autojoin socket (err %d)\n", err);
      sock_release(sk->sk_socket);
      net->ipv6.mc_sk = nullptr;
      return err;
    }
  }
  net->ipv6.mc_autojoin_sk = autojoin;
  if (!proc_create("igmp6", 0444, net->proc_net, &igmp6_fops)) goto fail;
  if (!proc_create("mcfilter6", 0444, net->proc_net, &mcfilter6_fops)) {
    remove_proc_entry("igmp6", net->proc_net);
    goto fail;
  }
  return 0;
// Reached only when a proc file could not be made. The igmp6 entry is already gone by then, so
// just the sockets remain to be released.
fail:
  if (autojoin) sock_release(autojoin->sk_socket);
  if (sk) sock_release(sk->sk_socket);
  net->ipv6.mc_sk = net->ipv6.mc_autojoin_sk = nullptr;
  return -ENOMEM;
}

void mld_namespace_exit(net_namespace *net) {
  remove_proc_entry("mcfilter6", net->proc_net);
  remove_proc_entry("igmp6", net->proc_net);
  // Either socket may be null, because initialisation succeeds without them when the address
  // family is unsupported.
  if (net->ipv6.mc_autojoin_sk) sock_release(net->ipv6.mc_autojoin_sk->sk_socket);
  if (net->ipv6.mc_sk) sock_release(net->ipv6.mc_sk->sk_socket);
  net->ipv6.mc_sk = net->ipv6.mc_autojoin_sk = nullptr;
}

pernet_ops mld_net_ops = {.list = {}, .init = mld_namespace_init, .exit = mld_namespace_exit, .exit_batch = nullptr,
                          .id = nullptr, .size = 0};

}  // namespace

int mld_init() { return register_pernet_subsys(&mld_net_ops); }
void mld_namespace_ops_unregister() { unregister_pernet_subsys(&mld_net_ops); }
