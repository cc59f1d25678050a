// IGMP device groups: joins and leaves, link-layer filters, the version in
// force, query handling and the report timers of groups and devices.
#include <veska/arp.h>
#include <veska/errno.h>
#include <veska/export.h>
#include <veska/inet_sock.h>
#include <veska/inetdevice.h>
#include <veska/ip.h>
#include <veska/ipv4_sysctl.h>
#include <veska/jiffies.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/notifier.h>
#include <veska/prandom.h>
#include <veska/protocol.h>
#include <veska/route.h>
#include <veska/skbuff.h>
#include <veska/slab.h>

#include "igmp_internal.h"

namespace {

// Report delays count in tenths of a second.
constexpr unsigned long IGMP_TIMER_SCALE = 10;
constexpr unsigned long IGMP_TICKS_PER_UNIT = HZ / IGMP_TIMER_SCALE;
static_assert(IGMP_TICKS_PER_UNIT == 10);

// Zero stands for "no such querier heard", so the code that stores a deadline replaces a sum that
// wrapped to 0 with 1.
bool deadline_ahead(unsigned long deadline) { return deadline && time_before(jiffies, deadline); }

// The product wraps at 32 bits and the shift keeps its top IGMP_HASH_BITS bits, so the result is
// below 1 << IGMP_HASH_BITS and can index the table directly.
u32 igmp_hash(be32 addr) { return (be32_to_cpu(addr) * 0x9E370001u) >> (32 - IGMP_HASH_BITS); }

// The result is a modulus in the timer starters, so it must not be 0: a setting of 1000 ms gives
// 100 ticks, while zero or a negative one gives 1.
unsigned long igmp_unsolicited_interval(const in_device *in_dev) {
  int ms = igmp_version(in_dev) < 3 ? ipv4_devconf_get(in_dev, IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL)
                                    : ipv4_devconf_get(in_dev, IPV4_DEVCONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL);
  unsigned long j = msecs_to_jiffies(ms > 0 ? (unsigned)ms : 0);
  return j ? j : 1;
}

void igmp_flush_routes(in_device *in_dev) {
  if (!in_dev->dead) ip_route_flush_cache(dev_net(in_dev->dev));
}

// Runs after a grace period, when no RCU reader can still stand on the group, and gives back the
// device reference taken in ip_mc_inc_group.
void igmp_group_free_rcu(deferred_callback *head) {
  igmp_group *im = container_of(head, igmp_group, rcu);
  in_dev_put(im->interface);
  kfree(im);
}

// ---------------------------------------------------------------------------
// Group timers (caller holds the group's lock).

void igmp_start_timer(igmp_group *im, unsigned long max_delay) {
  // max_delay must not be 0, as it is the divisor here. With 250 the remainder is 0 to 249, so the
  // timer is due 2 to 251 ticks from now.
  unsigned long tv = prandom_u32() % max_delay;
  im->tm_running = 1;
  // mod_timer returns 0 when the timer was idle. Just then is a reference taken; moving a pending
  // timer keeps the one it already has.
  if (!mod_timer(&im->timer, jiffies + tv + 2)) __atomic_fetch_add(&im->refcnt, 1, __ATOMIC_RELAXED);
}

// The timer's reference; never the last one (the list holds another).
void igmp_drop_timer_ref(igmp_group *im) { __atomic_fetch_sub(&im->refcnt, 1, __ATOMIC_RELAXED); }

void igmp_stop_timer(igmp_group *im) {
  igmp_group_guard g(im);
  // If the handler has already left the queue, del_timer returns 0 and the handler drops the
  // reference itself through igmp_group_put.
  if (del_timer(&im->timer)) igmp_drop_timer_ref(im);
  im->tm_running = 0;
  // Once another host has reported the group, this host is no longer the last reporter and sends
  // no IGMPv2 leave message for it.
  im->reporter = 0;
  im->unsolicit_count = 0;
}

// A query asks for a report within max_delay: a timer due sooner stays.
void igmp_mod_timer(igmp_group *im, unsigned long max_delay) {
  igmp_group_guard g(im);
  // The answer to the query takes the place of the unsolicited repeats still to come.
  im->unsolicit_count = 0;
  // The signed difference stays right when jiffies wraps. With max_delay 100, a timer due in 30
  // ticks is kept, and one due in 150 is drawn again.
  if (timer_pending(&im->timer) && (long)(im->timer.expires - jiffies) < (long)max_delay) {
    im->tm_running = 1;
    return;
  }
  // The reference goes with the deleted timer; igmp_start_timer then finds the timer idle and
  // takes a new one.
  if (del_timer(&im->timer)) igmp_drop_timer_ref(im);
  igmp_start_timer(im, max_delay);
}

// ---------------------------------------------------------------------------
// Device timers.

void igmp_gq_start_timer(in_device *in_dev) {
  // mr_maxdelay is 0 until an IGMPv3 query has set it, and it is used as a divisor below.
  unsigned long max = in_dev->mr_maxdelay ? in_dev->mr_maxdelay : 1;
  unsigned long exp = jiffies + prandom_u32() % max + 2;
  // A second general query can bring the pending answer forward but not put it off.
  if (in_dev->mr_gq_running && time_after_eq(exp, in_dev->mr_gq_timer.expires)) return;
  in_dev->mr_gq_running = 1;
  // A pending timer owns one device reference, released by its handler or by igmp_gq_stop.
  if (!mod_timer(&in_dev->mr_gq_timer, exp)) in_dev_hold(in_dev);
}

void igmp_ifc_start_timer(in_device *in_dev, unsigned long max_delay) {
  unsigned long tv = prandom_u32() % max_delay;
  if (!mod_timer(&in_dev->mr_ifc_timer, jiffies + tv + 2)) in_dev_hold(in_dev);
}

void igmp_ifc_stop(in_device *in_dev) {
  // Cleared before the timer is deleted, so that a handler already under way that has yet to read
  // the count does not rearm.
  in_dev->mr_ifc_count = 0;
  if (del_timer(&in_dev->mr_ifc_timer)) in_dev_put(in_dev);
}

void igmp_gq_stop(in_device *in_dev) {
  in_dev->mr_gq_running = 0;
  if (del_timer(&in_dev->mr_gq_timer)) in_dev_put(in_dev);
}

// ---------------------------------------------------------------------------
// Link-layer filters.

void igmp_filter_add(in_device *in_dev, be32 addr) {
  u8 buf[MAX_ADDR_LEN];
  net_device *dev = in_dev->dev;
  // Where the address has no link-layer mapping the filter is left alone. igmp_filter_del maps in
  // the same way, so each removal matches its addition.
  if (arp_mc_map(addr, buf, dev, 0) == 0) (void)dev_mc_add(dev, buf);
}

void igmp_filter_del(in_device *in_dev, be32 addr) {
  u8 buf[MAX_ADDR_LEN];
  net_device *dev = in_dev->dev;
  if (arp_mc_map(addr, buf, dev, 0) == 0) (void)dev_mc_del(dev, buf);
}

// ---------------------------------------------------------------------------
// Deleted-group records.

void igmp_delrec_free(igmp_group *pmc) {
  igmp_free_sources(pmc->sources);
  igmp_free_sources(pmc->tomb);
  in_dev_put(pmc->interface);
  kfree(pmc);
}

// A left group keeps announcing its change (IGMPv3) through a record on the
// device's deleted list.
void igmp_add_delrec(in_device *in_dev, igmp_group *im) {
  igmp_group *pmc = (igmp_group *)kzalloc(sizeof(*pmc), gfp_kernel);
  // Without memory no record is made, and the source lists stay with the group for
  // igmp_clear_sources to free.
  if (!pmc) return;
  {
    igmp_group_guard g(im);
    pmc->interface = im->interface;
    // The record's own device reference, given back in igmp_delrec_free.
    in_dev_hold(in_dev);
    pmc->multiaddr = im->multiaddr;
    pmc->crcount = (u8)igmp_robustness(in_dev);
    pmc->sfmode = im->sfmode;
    // In include mode the record takes over both source lists. Clearing the group's pointers keeps
    // igmp_clear_sources from freeing them a second time; in exclude mode they stay with the
    // group.
    if (pmc->sfmode == MCAST_INCLUDE) {
      pmc->tomb = im->tomb;
      pmc->sources = im->sources;
      im->tomb = im->sources = nullptr;
      // Every source moved starts with the full repeat count, whatever was left of its earlier
      // one.
      for (igmp_source *psf = pmc->tomb; psf; psf = psf->sf_next) psf->sf_crcount = pmc->crcount;
      for (igmp_source *psf = pmc->sources; psf; psf = psf->sf_next) psf->sf_crcount = pmc->crcount;
    }
  }
  bh_guard bh;
  spin_lock_guard l(&in_dev->mc_tomb_lock);
  pmc->next_rcu = in_dev->mc_tomb;
  in_dev->mc_tomb = pmc;
}

// Unlinks the first record for this address under the lock and frees it afterwards. A rejoin uses
// this so that the earlier leave is no longer announced.
void igmp_del_delrec(in_device *in_dev, be32 addr) {
  igmp_group *pmc = nullptr;
  {
    bh_guard bh;
    spin_lock_guard l(&in_dev->mc_tomb_lock);
    for (igmp_group **pp = &in_dev->mc_tomb; *pp; pp = &(*pp)->next_rcu) {
      if ((*pp)->multiaddr == addr) {
        pmc = *pp;
        *pp = pmc->next_rcu;
        break;
      }
    }
  }
  if (pmc) igmp_delrec_free(pmc);
}

// Every deleted record of the device, and every group's deleted sources.
void igmp_clear_delrec(in_device *in_dev) {
  igmp_group *pmc;
  {
    bh_guard bh;
    spin_lock_guard l(&in_dev->mc_tomb_lock);
    // Taking the whole list off at once lets the records be freed without holding the lock.
    pmc = in_dev->mc_tomb;
    in_dev->mc_tomb = nullptr;
  }
  while (pmc) {
    igmp_group *next = pmc->next_rcu;
    igmp_delrec_free(pmc);
    pmc = next;
  }
  // The query path gets here without RTNL, hence the RCU walk. Each tomb list is detached under
  // its group's lock and freed outside it.
  for (igmp_group *im = rcu_dereference(in_dev->mc_list); im; im = rcu_dereference(im->next_rcu)) {
    igmp_source *psf;
    {
      igmp_group_guard g(im);
      psf = im->tomb;
      im->tomb = nullptr;
    }
    igmp_free_sources(psf);
  }
}

// ---------------------------------------------------------------------------
// Activation.

void igmp_group_added(igmp_group *im) {
  in_device *in_dev = im->interface;
  // The flag keeps filter additions and removals paired. igmp_device_start relies on it: it joins
  // the all-hosts group and then calls this again for the whole list.
  if (!im->loaded) {
    im->loaded = 1;
    igmp_filter_add(in_dev, im->multiaddr);
  }
  // Groups that are not reported, such as all-hosts, still need the link-layer filter set above.
  if (!igmp_group_reportable(im->multiaddr) || in_dev->dead) return;
  if (igmp_version(in_dev) < 3) {
    igmp_group_guard g(im);
    // With a max_delay of 1 the random part is 0, so the first report is due two ticks from now.
    igmp_start_timer(im, 1);
    return;
  }
  // The group's own repeat count, set before the device-level change timer is started.
  im->crcount = (u8)igmp_robustness(in_dev);
  igmp_change_event(in_dev);
}

void igmp_group_dropped(igmp_group *im) {
  in_device *in_dev = im->interface;
  if (im->loaded) {
    im->loaded = 0;
    igmp_filter_del(in_dev, im->multiaddr);
  }
  if (!igmp_group_reportable(im->multiaddr)) return;
  // Must be read before igmp_stop_timer, which clears it.
  bool reporter = im->reporter;
  igmp_stop_timer(im);
  // A dead device still gets its filter removed and the group timer stopped; just the
  // announcements are left out.
  if (in_dev->dead) return;
  int v = igmp_version(in_dev);
  // IGMPv1 has no leave message; routers there let the membership time out.
  if (v == 1) return;
  if (v == 2) {
    if (reporter) (void)igmp_send_message(in_dev, im, IGMP_HOST_LEAVE_MESSAGE);
    return;
  }
  igmp_add_delrec(in_dev, im);
  igmp_change_event(in_dev);
}

// ---------------------------------------------------------------------------
// The group hash.

void igmp_hash_add(in_device *in_dev, igmp_group *im) {
  igmp_group **hash = in_dev->mc_hash;
  if (hash) {
    u32 h = igmp_hash(im->multiaddr);
    // The link is set before the group is published, so a reader that finds the group can go on
    // along the chain.
    im->next_hash = hash[h];
    rcu_assign_pointer(hash[h], im);
    return;
  }
  // The caller has already counted and listed the new group, so the table built below includes it.
  if (in_dev->mc_count < IGMP_HASH_MIN_GROUPS) return;
  hash = (igmp_group **)kzalloc(sizeof(igmp_group *) * IGMP_HASH_SIZE, gfp_kernel);
  // Lookups go on walking the list, and the next join tries again.
  if (!hash) return;
  for (igmp_group *g = in_dev->mc_list; g; g = g->next_rcu) {
    u32 h = igmp_hash(g->multiaddr);
    g->next_hash = hash[h];
    hash[h] = g;
  }
  // Published once it is filled: igmp_group_find takes a miss in the table as final and does not
  // fall back to the list.
  rcu_assign_pointer(in_dev->mc_hash, hash);
}

void igmp_hash_remove(in_device *in_dev, igmp_group *im) {
  igmp_group **hash = in_dev->mc_hash;
  if (!hash) return;
  for (igmp_group **pp = &hash[igmp_hash(im->multiaddr)]; *pp; pp = &(*pp)->next_hash) {
    if (*pp == im) {
      // The removed group keeps its own next_hash, so a reader standing on it still reaches the
      // rest of the chain.
      rcu_assign_pointer(*pp, im->next_hash);
      return;
    }
  }
}

// Both source lists go; the group is back to one exclude filter.
void igmp_clear_sources(igmp_group *im) {
  igmp_source *tomb, *sources;
  {
    // The lists are detached under the lock together with the reset of the counts, so a lock
    // holder never sees one without the other.
    igmp_group_guard g(im);
    tomb = im->tomb;
    sources = im->sources;
    im->tomb = im->sources = nullptr;
    im->sfmode = MCAST_EXCLUDE;
    im->sfcount[MCAST_INCLUDE] = 0;
    im->sfcount[MCAST_EXCLUDE] = 1;
  }
  igmp_free_sources(tomb);
  igmp_free_sources(sources);
}

// ---------------------------------------------------------------------------
// Queries and reports heard.

// Include mode: marks the queried sources the group has. Whether a report
// is due.
bool igmp_mark_sources_include(igmp_group *im, unsigned nsrcs, const be32 *srcs) {
  unsigned scount = 0;
  for (igmp_source *psf = im->sources; psf; psf = psf->sf_next) {
    // Stops early once all queried sources are found. If the group has A, B and C and the query
    // names B and D, B is marked, scount is 1 and a report is due.
    if (scount == nsrcs) break;
    for (unsigned i = 0; i < nsrcs; i++) {
      if (srcs[i] == psf->sf_inaddr) {
        psf->sf_gsresp = 1;
        scount++;
        break;
      }
    }
  }
  if (!scount) {
    im->gsquery = 0;
    return false;
  }
  im->gsquery = 1;
  return true;
}

// Exclude mode: a report is due unless every queried source is excluded.
bool igmp_mark_sources_exclude(igmp_group *im, unsigned nsrcs, const be32 *srcs) {
  unsigned scount = 0;
  for (igmp_source *psf = im->sources; psf; psf = psf->sf_next) {
    if (scount == nsrcs) break;
    // A source counts as excluded when no filter includes it and all exclude filters name it. With
    // two exclude filters and one naming it, the other still lets it through.
    if (psf->sf_count[MCAST_INCLUDE] || im->sfcount[MCAST_EXCLUDE] != psf->sf_count[MCAST_EXCLUDE]) continue;
    for (unsigned i = 0; i < nsrcs; i++) {
      if (srcs[i] == psf->sf_inaddr) {
        scount++;
        break;
      }
    }
  }
  // The answer is not narrowed to the queried sources in this mode.
  im->gsquery = 0;
  // With two sources queried and one excluded, 1 differs from 2 and a report is due.
  return scount != nsrcs;
}

bool igmp_mark_sources(igmp_group *im, unsigned nsrcs, const be32 *srcs) {
  return im->sfmode == MCAST_EXCLUDE ? igmp_mark_sources_exclude(im, nsrcs, srcs)
                                     : igmp_mark_sources_include(im, nsrcs, srcs);
}

// Whether the query was taken (false: malformed, drop).
bool igmp_heard_query(in_device *in_dev, skbuff *skb, unsigned len) {
  const igmphdr *ih = (const igmphdr *)skb->data;
  be32 group = ih->group;
  unsigned long max_delay;
  unsigned nsrcs = 0;
  const be32 *srcs = nullptr;
  bool mark = false;

  // Eight bytes is the IGMPv1 and IGMPv2 message size; IGMPv1 leaves the code at 0, which tells
  // the two apart.
  if (len == 8) {
    if (ih->code == 0) {
      max_delay = IGMP_QUERY_RESPONSE_INTERVAL;
      in_dev->mr_v1_seen = jiffies + IGMP_V1_ROUTER_PRESENT_TIMEOUT;
      if (!in_dev->mr_v1_seen) in_dev->mr_v1_seen = 1;
      // An IGMPv1 query is taken as general whatever its group field holds.
      group = be32{};
    } else {
      max_delay = ih->code * IGMP_TICKS_PER_UNIT;
      in_dev->mr_v2_seen = jiffies + IGMP_V2_ROUTER_PRESENT_TIMEOUT;
      if (!in_dev->mr_v2_seen) in_dev->mr_v2_seen = 1;
    }
    // An older querier: no IGMPv3 state changes are announced.
    igmp_ifc_stop(in_dev);
    igmp_clear_delrec(in_dev);
  } else if (len < sizeof(igmpv3_query)) {
    return false;
  } else {
    int v = igmp_version(in_dev);
    // While the host is held to IGMPv1, a longer query is answered like an IGMPv1 one: all groups,
    // fixed delay.
    if (v == 1) {
      max_delay = IGMP_QUERY_RESPONSE_INTERVAL;
      group = be32{};
    } else if (v == 2) {
      max_delay = igmpv3_mrc(ih->code) * IGMP_TICKS_PER_UNIT;
      // A code of 0 would otherwise give igmp_start_timer a divisor of 0.
      if (!max_delay) max_delay = 1;
    } else {
      if (!pskb_may_pull(skb, sizeof(igmpv3_query))) return false;
      const igmpv3_query *ih3 = (const igmpv3_query *)skb->data;
      nsrcs = be16_to_cpu(ih3->nsrcs);
      // The source list must be in the linear area before it is read: three sources need 12 bytes
      // beyond the fixed part.
      if (nsrcs && !pskb_may_pull(skb, sizeof(igmpv3_query) + 4 * nsrcs)) return false;
      // pskb_may_pull may move the data, so the pointer is taken again. The group address was
      // copied earlier and is not affected.
      ih3 = (const igmpv3_query *)skb->data;
      srcs = ih3->srcs;
      max_delay = igmpv3_mrc(ih3->code) * IGMP_TICKS_PER_UNIT;
      if (!max_delay) max_delay = 1;
      in_dev->mr_maxdelay = max_delay;
      // The low three bits carry the querier's robustness value; 0 leaves the present one in
      // force.
      if (ih3->resv_s_qrv & 7) in_dev->mr_qrv = ih3->resv_s_qrv & 7;
      if (!group.raw) {
        // A general query names no sources; one that does is ignored.
        if (nsrcs) return false;
        // One device timer answers for all groups, so the per-group timers below are not touched.
        igmp_gq_start_timer(in_dev);
        return true;
      }
      mark = nsrcs != 0;
    }
  }

  for (igmp_group *im = rcu_dereference(in_dev->mc_list); im; im = rcu_dereference(im->next_rcu)) {
    if (group.raw && group != im->multiaddr) continue;
    if (!igmp_group_reportable(im->multiaddr)) continue;
    bool changed;
    {
      igmp_group_guard g(im);
      // A pending answer for the whole group must not be narrowed by a later query for some
      // sources. With the timer running and gsquery 0, it stays 0 and the full report is kept.
      im->gsquery = im->tm_running ? (im->gsquery && mark) : mark;
      changed = !im->gsquery || igmp_mark_sources(im, nsrcs, srcs);
    }
    // Called after the guard is released, since igmp_mod_timer takes the same lock.
    if (changed) igmp_mod_timer(im, max_delay);
  }
  return true;
}

// Another host has answered for the group, so the pending report and the remaining unsolicited
// ones are cancelled.
void igmp_heard_report(in_device *in_dev, be32 group) {
  if (!igmp_group_reportable(group)) return;
  if (igmp_group *im = igmp_group_find(in_dev, group)) igmp_stop_timer(im);
}

int igmp_send_current(in_device *in_dev, igmp_group *im) {
  switch (igmp_version(in_dev)) {
    case 1:
      return igmp_send_message(in_dev, im, IGMP_HOST_MEMBERSHIP_REPORT);
    case 2:
      return igmp_send_message(in_dev, im, IGMPV2_HOST_MEMBERSHIP_REPORT);
    default:
      return igmp_send_message(in_dev, im, IGMPV3_HOST_MEMBERSHIP_REPORT);
  }
}

notifier_block igmp_notifier = {igmp_device_event, nullptr, 0};

}  // namespace

// ---------------------------------------------------------------------------
// Settings and version.

int igmp_version(const in_device *in_dev) {
  int all = ipv4_devconf_all_get(in_dev, IPV4_DEVCONF_FORCE_IGMP_VERSION);
  int own = ipv4_devconf_get(in_dev, IPV4_DEVCONF_FORCE_IGMP_VERSION);
  // The lowest version wins: with version 2 forced and an IGMPv1 querier heard within its timeout,
  // the result is 1.
  if (all == 1 || own == 1 || deadline_ahead(in_dev->mr_v1_seen)) return 1;
  if (all == 2 || own == 2 || deadline_ahead(in_dev->mr_v2_seen)) return 2;
  return 3;
}

bool igmp_group_reportable(be32 addr) {
  if (addr == cpu_to_be32(IGMP_ALL_HOSTS)) return false;
  return !ipv4_is_local_multicast(addr) || sysctl_igmp_llm_reports;
}

unsigned igmp_robustness(const in_device *in_dev) {
  return in_dev->mr_qrv ? in_dev->mr_qrv : (unsigned)sysctl_igmp_qrv;
}

// Restarts the repeat count and brings the change report to two ticks from now, so changes close
// together share a report. Under IGMPv1 or IGMPv2 it does nothing.
void igmp_change_event(in_device *in_dev) {
  if (igmp_version(in_dev) < 3) return;
  in_dev->mr_ifc_count = (u8)igmp_robustness(in_dev);
  igmp_ifc_start_timer(in_dev, 1);
}

void igmp_free_sources(igmp_source *psf) {
  while (psf) {
    igmp_source *next = psf->sf_next;
    kfree(psf);
    psf = next;
  }
}

void igmp_group_put(igmp_group *im) {
  // Lockless lookups may still hold a pointer to the group, so the memory goes after a grace
  // period.
  if (__atomic_sub_fetch(&im->refcnt, 1, __ATOMIC_ACQ_REL) == 0) call_rcu(&im->rcu, igmp_group_free_rcu);
}

// The group is returned without a reference; the caller must hold the RCU read lock or RTNL for as
// long as it uses it.
igmp_group *igmp_group_find(in_device *in_dev, be32 addr) {
  igmp_group **hash = rcu_dereference(in_dev->mc_hash);
  if (hash) {
    for (igmp_group *im = rcu_dereference(hash[igmp_hash(addr)]); im; im = rcu_dereference(im->next_hash))
      if (im->multiaddr == addr) return im;
    return nullptr;
  }
  for (igmp_group *im = rcu_dereference(in_dev->mc_list); im; im = rcu_dereference(im->next_rcu))
    if (im->multiaddr == addr) return im;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Joins and leaves.

void ip_mc_inc_group(in_device *in_dev, be32 addr) {
  ASSERT_RTNL("net/ipv4/igmp");
  // RTNL keeps the list from changing, so a plain walk will do. A repeated join just adds a user
  // and an exclude filter.
  for (igmp_group *im = in_dev->mc_list; im; im = im->next_rcu) {
    if (im->multiaddr == addr) {
      im->users++;
      (void)igmp_group_add_sources(in_dev, addr, MCAST_EXCLUDE, 0, nullptr, 0);
      return;
    }
  }
  igmp_group *im = (igmp_group *)kzalloc(sizeof(*im), gfp_kernel);
  // Nothing is returned, so the caller does not learn that the join failed.
  if (!im) return;
  im->users = 1;
  im->interface = in_dev;
  in_dev_hold(in_dev);
  im->multiaddr = addr;
  im->sfmode = MCAST_EXCLUDE;
  im->sfcount[MCAST_EXCLUDE] = 1;
  // This reference belongs to the device's list; ip_mc_dec_group or igmp_device_destroy drops it.
  im->refcnt = 1;
  spin_lock_init(&im->lock);
  setup_timer(&im->timer, igmp_group_timer, (unsigned long)im);
  im->unsolicit_count = (u8)sysctl_igmp_qrv;
  im->next_rcu = in_dev->mc_list;
  in_dev->mc_count++;
  rcu_assign_pointer(in_dev->mc_list, im);
  // Must follow the count and the list insertion, as a new table is built from the list.
  igmp_hash_add(in_dev, im);
  igmp_del_delrec(in_dev, addr);
  igmp_group_added(im);
  igmp_flush_routes(in_dev);
}
EXPORT_SYMBOL(ip_mc_inc_group);

void ip_mc_dec_group(in_device *in_dev, be32 addr) {
  ASSERT_RTNL("net/ipv4/igmp");
  for (igmp_group **ip = &in_dev->mc_list; igmp_group *i = *ip; ip = &i->next_rcu) {
    if (i->multiaddr != addr) continue;
    if (--i->users == 0) {
      // Unlinked from hash and list first, so new lookups miss the group while it is taken down.
      // Its next_rcu stays intact for readers already on it.
      igmp_hash_remove(in_dev, i);
      *ip = i->next_rcu;
      in_dev->mc_count--;
      // Must come before igmp_clear_sources: an IGMPv3 leave hands the include-mode sources to the
      // deleted record, and clearing first would leave none to announce.
      igmp_group_dropped(i);
      igmp_clear_sources(i);
      igmp_flush_routes(in_dev);
      igmp_group_put(i);
    }
    return;
  }
}
EXPORT_SYMBOL(ip_mc_dec_group);

// ---------------------------------------------------------------------------
// Timers.

void igmp_group_timer(unsigned long data) {
  igmp_group *im = (igmp_group *)data;
  in_device *in_dev = im->interface;
  {
    igmp_group_guard g(im);
    im->tm_running = 0;
    if (im->unsolicit_count) {
      im->unsolicit_count--;
      // The timer is idle while its handler runs, so this takes a new reference; the put at the
      // end drops the one held for this run.
      igmp_start_timer(im, igmp_unsolicited_interval(in_dev));
    }
    im->reporter = 1;
  }
  (void)igmp_send_current(in_dev, im);
  igmp_group_put(im);
}

void igmp_general_query_timer(unsigned long data) {
  in_device *in_dev = (in_device *)data;
  // Cleared before the report is built, so a query arriving meanwhile can start the timer afresh.
  in_dev->mr_gq_running = 0;
  (void)igmpv3_send_current_state(in_dev, nullptr);
  in_dev_put(in_dev);
}

void igmp_change_timer(unsigned long data) {
  in_device *in_dev = (in_device *)data;
  igmpv3_send_change_report(in_dev);
  if (in_dev->mr_ifc_count) {
    in_dev->mr_ifc_count--;
    // Rearming takes a reference of its own before the one held for this run is put below.
    igmp_ifc_start_timer(in_dev, igmp_unsolicited_interval(in_dev));
  }
  in_dev_put(in_dev);
}

// ---------------------------------------------------------------------------
// Device life.

void igmp_device_init(in_device *in_dev) {
  ASSERT_RTNL("net/ipv4/igmp");
  setup_timer(&in_dev->mr_gq_timer, igmp_general_query_timer, (unsigned long)in_dev);
  setup_timer(&in_dev->mr_ifc_timer, igmp_change_timer, (unsigned long)in_dev);
  spin_lock_init(&in_dev->mc_tomb_lock);
  in_dev->mr_qrv = (u8)sysctl_igmp_qrv;
}

void igmp_device_start(in_device *in_dev) {
  ASSERT_RTNL("net/ipv4/igmp");
  // Forgets the robustness value learnt from a querier before the device went down.
  in_dev->mr_qrv = (u8)sysctl_igmp_qrv;
  ip_mc_inc_group(in_dev, cpu_to_be32(IGMP_ALL_HOSTS));
  // Groups kept while the device was down get their filters and reports back here.
  for (igmp_group *im = in_dev->mc_list; im; im = im->next_rcu) igmp_group_added(im);
}

void igmp_device_stop(in_device *in_dev) {
  ASSERT_RTNL("net/ipv4/igmp");
  for (igmp_group *im = in_dev->mc_list; im; im = im->next_rcu) igmp_group_dropped(im);
  // Must follow the loop, because under IGMPv3 igmp_group_dropped queues deleted records and
  // starts the change timer.
  igmp_ifc_stop(in_dev);
  igmp_gq_stop(in_dev);
  igmp_clear_delrec(in_dev);
  // The all-hosts group is not reportable, so leaving it now adds no record and starts no timer
  // again.
  ip_mc_dec_group(in_dev, cpu_to_be32(IGMP_ALL_HOSTS));
}

void igmp_device_unload(in_device *in_dev) {
  ASSERT_RTNL("net/ipv4/igmp");
  // The groups stay on the list with their users; igmp_device_reload puts the filters back and
  // announces them again.
  for (igmp_group *im = in_dev->mc_list; im; im = im->next_rcu) igmp_group_dropped(im);
}

void igmp_device_reload(in_device *in_dev) {
  ASSERT_RTNL("net/ipv4/igmp");
  for (igmp_group *im = in_dev->mc_list; im; im = im->next_rcu) igmp_group_added(im);
}

void igmp_device_destroy(in_device *in_dev) {
  ASSERT_RTNL("net/ipv4/igmp");
  igmp_device_stop(in_dev);
  // Groups go whatever their user count. A timer handler still running holds its own reference, so
  // its group outlives the list's.
  while (igmp_group *i = in_dev->mc_list) {
    in_dev->mc_list = i->next_rcu;
    in_dev->mc_count--;
    igmp_clear_sources(i);
    igmp_group_put(i);
  }
}

int igmp_device_event(notifier_block *, unsigned long event, void *ptr) {
  if (event != NETDEV_RESEND_IGMP) return NOTIFY_DONE;
  in_device *in_dev = __in_dev_get_rtnl(netdev_notifier_info_to_dev(ptr));
  if (!in_dev) return NOTIFY_DONE;
  // Reports go out at once; timers and repeat counts are left as they are.
  for (igmp_group *im = in_dev->mc_list; im; im = im->next_rcu)
    if (igmp_group_reportable(im->multiaddr)) (void)igmp_send_current(in_dev, im);
  return NOTIFY_DONE;
}

int igmp_notifier_register() { return register_netdevice_notifier(&igmp_notifier); }

// ---------------------------------------------------------------------------
// Membership tests.

bool ip_mc_device_has_group(in_device *in_dev, be32 mc_addr, be32 src_addr, u16 proto) {
  igmp_group *im = igmp_group_find(in_dev, mc_addr);
  if (!im) return false;
  // For IGMP packets, or with no source given, membership alone decides.
  if (proto == IPPROTO_IGMP || !src_addr.raw) return true;
  bool rv;
  {
    igmp_group_guard g(im);
    igmp_source *psf = im->sources;
    while (psf && psf->sf_inaddr != src_addr) psf = psf->sf_next;
    // A listed source passes if some filter includes it or some exclude filter does not name it:
    // with two exclude filters and one naming it, it passes. An unlisted source needs at least one
    // exclude filter.
    if (psf)
      rv = psf->sf_count[MCAST_INCLUDE] || psf->sf_count[MCAST_EXCLUDE] != im->sfcount[MCAST_EXCLUDE];
    else
      rv = im->sfcount[MCAST_EXCLUDE] != 0;
  }
  return rv;
}

bool ip_check_mc_rcu(in_device *in_dev, be32 mc_addr, be32 src_addr, u8 proto) {
  return ip_mc_device_has_group(in_dev, mc_addr, src_addr, proto);
}

// ---------------------------------------------------------------------------
// Receiving.

int igmp_receive(skbuff *skb) {
  in_device *in_dev = __in_dev_get_rcu(skb->dev);
  unsigned len = skb->len;
  bool taken = false;
  // The order matters: the type field read below must be in the linear area, and the checksum must
  // hold before it is acted on.
  if (!in_dev || !pskb_may_pull(skb, sizeof(igmphdr)) || igmp_checksum_check(skb)) goto out;
  switch (((const igmphdr *)skb->data)->type) {
    case IGMP_HOST_MEMBERSHIP_QUERY:
      taken = igmp_heard_query(in_dev, skb, len);
      break;
    case IGMP_HOST_MEMBERSHIP_REPORT:
    case IGMPV2_HOST_MEMBERSHIP_REPORT: {
      ip_dst *rt = skb_ip_dst(skb);
      // The host's own report looped back, or one not sent to a group.
      if (rt && !rt->is_input) break;
      if (skb->packet_class != PACKET_MULTICAST && skb->packet_class != PACKET_BROADCAST) break;
      igmp_heard_report(in_dev, ((const igmphdr *)skb->data)->group);
      taken = true;
      break;
    }
    default:
      break;
  }
out:
  // Both calls free the packet; kfree_skb marks it as dropped, consume_skb as normally used.
  if (taken)
    consume_skb(skb);
  else
    kfree_skb(skb);
  return 0;
}

const net_protocol igmp_protocol = {nullptr, igmp_receive, nullptr, NET_PROTO_NETNS_OK};
