// Route information records and their nexthops: building and validating
// them from route requests, sharing records of equal contents through the
// contents hash, the preferred-source and device hashes that device and
// address events walk, multipath weights, default-gateway choice and the
// route messages of routing netlink.
//
// Records change under the routing-netlink lock; the three hashes are also
// guarded by fib_info_lock with bottom halves off, because the last client
// reference can go from a lookup. Readers use records and nexthops without
// locks and records are freed a grace period after their last client.
#include <veska/bottom_half.h>
#include <veska/dst.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/div64.h>
#include <veska/kernel.h>
#include <veska/mm.h>
#include <veska/neighbour.h>
#include <veska/netdevice.h>
#include <veska/netlink.h>
#include <veska/netlink_attr.h>
#include <veska/fib_rules.h>
#include <veska/net_namespace.h>
#include <veska/printk.h>
#include <veska/random.h>
#include <veska/route.h>
#include <veska/rtnetlink.h>
#include <veska/slab.h>
#include <veska/spinlock.h>
#include <veska/string.h>
#include <veska/tcp_cong.h>
#include <veska/arp.h>
#include <veska/inetdevice.h>
#include <veska/flow_dissector.h>

#include "fib_internal.h"

// Turns a route request into one shared record. fib_info_create allocates a record, fills it from
// the request, resolves each nexthop to a device and then either links it into the hashes or drops
// it for an equal record already there. Table references and client references are counted apart:
// when the last table reference goes, fib_info_release unlinks the record and marks it dead, and
// the memory goes a grace period after the last client reference. Device events find records
// through the device hash, set or clear dead and link-down flags, and recompute the multipath
// bounds that fib_select_path later compares with a flow hash.
u32 fib_multipath_secret;

static DEFINE_SPINLOCK(fib_info_lock);
static hlist_head *fib_info_hash;      // by contents, size fib_info_hash_size
static hlist_head *fib_info_laddrhash; // by preferred source, same size
// Zero until the first record is created, then a power of two, because both hash functions use
// size - 1 as a mask. It covers the contents hash and the preferred-source hash alike, so the two
// must be replaced together.
static unsigned fib_info_hash_size;
// Counts records from allocation to fib_info_free, including those that fail validation or turn
// out to be duplicates. fib_info_create compares it with the hash size to decide when to grow.
static unsigned fib_info_cnt;
unsigned fib_info_live_count() { return fib_info_cnt; }
static constexpr unsigned DEVINDEX_HASHSIZE = 256;
static hlist_head fib_info_devhash[DEVINDEX_HASHSIZE];

// Folds an interface index to 8 bits, which is why the device hash has 256 buckets and never
// grows. Index 258 (0x102) gives 0x102 ^ 0x1 = 0x103, masked to bucket 3.
static inline unsigned fib_fold(unsigned v) { return (v ^ (v >> 8) ^ (v >> 16)) & 0xff; }

// Every field mixed in here must also be compared by fib_find_info or nh_comp, or equal records
// could land in different buckets and never be shared. The fields must not change while the record
// is linked, since a resize hashes it again. Type and metrics are left to the comparison alone.
static unsigned fib_info_hashfn(const fib_info *fi) {
  unsigned mask = fib_info_hash_size - 1;
  unsigned val = (unsigned)fi->fib_nhs;
  val ^= (unsigned)(fi->fib_protocol << 8) | fi->fib_scope;
  val ^= be32_to_cpu(fi->fib_prefsrc);
  val ^= fi->fib_priority;
  for (int i = 0; i < fi->fib_nhs; i++) val ^= fib_fold((unsigned)fi->fib_nh[i].nh_oif);
  return (val ^ (val >> 7) ^ (val >> 12)) & mask;
}

static unsigned fib_laddr_hashfn(be32 addr) {
  u32 a = be32_to_cpu(addr);
  return (a ^ (a >> 7) ^ (a >> 14)) & (fib_info_hash_size - 1);
}

// Up to 4096 bytes come from the slab, larger tables from whole pages of the smallest sufficient
// order. With 8-byte heads, 512 buckets still fit the slab, while 1024 buckets need 8192 bytes,
// order 1. Both paths return zeroed memory, which is what an empty hlist head looks like.
static hlist_head *fib_info_hash_alloc(size_t bytes) {
  if (bytes <= 4096) return (hlist_head *)kzalloc(bytes, GFP_KERNEL);
  unsigned order = 0;
  while ((4096ul << order) < bytes) order++;
  return (hlist_head *)__get_free_pages(GFP_KERNEL | __GFP_ZERO, order);
}

// Must make the same slab-or-pages choice as fib_info_hash_alloc, so the caller has to pass the
// size the table was allocated with. Null is accepted, which lets the caller clean up when just
// one of two allocations succeeded.
static void fib_info_hash_free(hlist_head *hash, size_t bytes) {
  if (!hash) return;
  if (bytes <= 4096) {
    kfree(hash);
    return;
  }
  unsigned order = 0;
  while ((4096ul << order) < bytes) order++;
  free_pages((unsigned long)hash, order);
}

// Relinks every record into the two larger tables and frees the old ones. The new arrays must be
// zeroed and both hold new_size buckets. On the first call the old size is 0, so the loops do
// nothing and the old pointers are null.
static void fib_info_hash_move(hlist_head *new_info_hash, hlist_head *new_laddrhash, unsigned new_size) {
  hlist_head *old_info_hash, *old_laddrhash;
  unsigned old_size;
  {
    // Bottom halves go off before the lock is taken and, as guards are destroyed in reverse order,
    // come back on after it is dropped. A softirq on this CPU that releases a record therefore
    // cannot spin on a lock its own CPU holds.
    bh_guard bh;
    spin_lock_guard g(&fib_info_lock);
    old_info_hash = fib_info_hash;
    old_laddrhash = fib_info_laddrhash;
    old_size = fib_info_hash_size;
    // Set before rehashing because both hash functions read the size from this global; with the
    // old value, records would be put in buckets where later lookups do not search.
    fib_info_hash_size = new_size;
    for (unsigned i = 0; i < old_size; i++) {
      fib_info *fi;
      hlist_node *n;
      // The _safe form keeps the next node in n, since hlist_add_head overwrites the links of the
      // node being moved.
      hlist_for_each_entry_safe(fi, n, &old_info_hash[i], fib_hash) {
        hlist_del(&fi->fib_hash);
        hlist_add_head(&fi->fib_hash, &new_info_hash[fib_info_hashfn(fi)]);
      }
    }
    fib_info_hash = new_info_hash;
    for (unsigned i = 0; i < old_size; i++) {
      fib_info *fi;
      hlist_node *n;
      hlist_for_each_entry_safe(fi, n, &old_laddrhash[i], fib_lhash) {
        hlist_del(&fi->fib_lhash);
        hlist_add_head(&fi->fib_lhash, &new_laddrhash[fib_laddr_hashfn(fi->fib_prefsrc)]);
      }
    }
    fib_info_laddrhash = new_laddrhash;
  }
  size_t bytes = old_size * sizeof(hlist_head);
  fib_info_hash_free(old_info_hash, bytes);
  fib_info_hash_free(old_laddrhash, bytes);
}

// --- release ---------------------------------------------------------------------

static void fib_cached_route_free(ip_dst *rt) { ip_route_release_cached(rt); }

// Runs after the grace period, when no reader can still hold a pointer to the record. The device
// references, encapsulation states, exception tables and cached routes that the nexthops own are
// given up here and not at unlink time, because readers may use them until then.
static void fib_info_free_rcu(deferred_callback *head) {
  fib_info *fi = container_of(head, fib_info, rcu);
  for (int i = 0; i < fi->fib_nhs; i++) {
    fib_nexthop *nh = &fi->fib_nh[i];
    if (nh->nh_dev) dev_put(nh->nh_dev, NETDEV_HOLD_FIB_NH);
    lwtstate_put(nh->nh_lwtstate);
    if (nh->nh_exceptions) nh_exception_free_table(nh);
    fib_cached_route_free(nh->nh_pcpu_rth_output);
    fib_cached_route_free(nh->nh_rth_input);
  }
  // Records without metrics of their own point at the shared default array, which must not be
  // passed to kfree.
  if (fi->fib_metrics != dst_default_metrics) kfree(fi->fib_metrics);
  kfree(fi);
}

// Final step for a record that has left the hashes or was never put in them. The caller sets
// fib_dead first; a record still marked alive is reported and kept, since table entries may point
// to it.
void fib_info_free(fib_info *fi) {
  if (!fi->fib_dead) {
    printk(KERN_WARNING "Freeing alive fib_info %p\n", fi);
    return;
  }
  fib_info_cnt--;
  // Takes back the count added for each nexthop with a nonzero class id. A record that failed
  // halfway has zeros in the nexthops not yet parsed, so just what was counted is subtracted.
  for (int i = 0; i < fi->fib_nhs; i++)
    if (fi->fib_nh[i].nh_tclassid) fi->fib_net->ipv4.fib_num_tclassid_users--;
  call_rcu_sched(&fi->rcu, fib_info_free_rcu);
}

// Drops one table reference; null is ignored. The last one unlinks the record from all hashes, so
// that no new route can share it, and then gives up the client reference taken at creation.
// Lookups that still hold client references keep the memory alive.
void fib_info_release(fib_info *fi) {
  if (!fi) return;
  bh_guard bh;
  spin_lock_guard g(&fib_info_lock);
  if (--fi->fib_treeref != 0) return;
  hlist_del(&fi->fib_hash);
  // Linked in this hash just when a preferred source is set, so it is unlinked under the same
  // condition; hlist_del on a node that was never added would follow null links.
  if (fi->fib_prefsrc.raw) hlist_del(&fi->fib_lhash);
  for (int i = 0; i < fi->fib_nhs; i++) {
    fib_nexthop *nh = &fi->fib_nh[i];
    if (nh->nh_dev) hlist_del(&nh->nh_hash);
  }
  // Has to precede the put, because fib_info_free refuses a record that is not marked dead.
  fi->fib_dead = 1;
  fib_info_put(fi);
}

// --- comparison --------------------------------------------------------------------

static bool nh_comp(const fib_info *fi, const fib_info *ofi) {
  for (int i = 0; i < fi->fib_nhs; i++) {
    const fib_nexthop *nh = &fi->fib_nh[i], *onh = &ofi->fib_nh[i];
    if (nh->nh_oif != onh->nh_oif || nh->nh_gw != onh->nh_gw || nh->nh_scope != onh->nh_scope ||
        nh->nh_weight != onh->nh_weight || nh->nh_tclassid != onh->nh_tclassid ||
        lwtunnel_cmp_encap(nh->nh_lwtstate, onh->nh_lwtstate) ||
        ((nh->nh_flags ^ onh->nh_flags) & ~RTNH_COMPARE_MASK))
      return false;
  }
  return true;
}

// Finds a linked record with the same contents as nfi, or null. Metrics are compared by value, so
// two separately allocated arrays with equal entries match. The hash tables must already exist.
static fib_info *fib_find_info(const fib_info *nfi) {
  hlist_head *head = &fib_info_hash[fib_info_hashfn(nfi)];
  fib_info *fi;
  hlist_for_each_entry (fi, head, fib_hash) {
    if (fi->fib_net != nfi->fib_net || fi->fib_nhs != nfi->fib_nhs) continue;
    if (nfi->fib_protocol == fi->fib_protocol && nfi->fib_scope == fi->fib_scope &&
        nfi->fib_prefsrc == fi->fib_prefsrc && nfi->fib_priority == fi->fib_priority &&
        nfi->fib_type == fi->fib_type &&
        memcmp(nfi->fib_metrics, fi->fib_metrics, sizeof(u32) * RTAX_MAX) == 0 &&
        !((nfi->fib_flags ^ fi->fib_flags) & ~RTNH_COMPARE_MASK) && nh_comp(fi, nfi))
      return fi;
  }
  return nullptr;
}

// --- multipath stream ----------------------------------------------------------------

static inline rtnexthop *rtnh_next(const rtnexthop *rtnh, int *remaining) {
  int totlen = NLA_ALIGN(rtnh->rtnh_len);
  *remaining -= totlen;
  return (rtnexthop *)((u8 *)rtnh + totlen);
}
static inline bool rtnh_ok(const rtnexthop *rtnh, int remaining) {
  // The cast keeps the first comparison signed; without it a remaining of -2 would convert to a
  // huge unsigned number and pass. Requiring at least a full header in rtnh_len also guarantees
  // that each step moves forward, so walks end.
  return remaining >= (int)sizeof(*rtnh) && rtnh->rtnh_len >= sizeof(*rtnh) && rtnh->rtnh_len <= remaining;
}
static inline netlink_attr *rtnh_attrs(const rtnexthop *rtnh) {
  return (netlink_attr *)((u8 *)rtnh + NLA_ALIGN((int)sizeof(*rtnh)));
}
static inline int rtnh_attrlen(const rtnexthop *rtnh) { return rtnh->rtnh_len - NLA_ALIGN((int)sizeof(*rtnh)); }

// Returns the number of entries, or 0 for an empty or malformed stream, which fib_info_create
// rejects. The result sizes the nexthop array, so it must be known before allocation.
static int fib_count_nexthops(const rtnexthop *rtnh, int remaining) {
  int nhs = 0;
  while (rtnh_ok(rtnh, remaining)) {
    nhs++;
    rtnh = rtnh_next(rtnh, &remaining);
  }
  // Bytes left over mean a malformed stream.
  return remaining > 0 ? 0 : nhs;
}

// Fills the nexthops from the multipath stream. On an error it returns at once and leaves what it
// has already stored and counted in the record; the caller's failure path releases that through
// fib_info_free.
static int fib_get_nhs(fib_info *fi, rtnexthop *rtnh, int remaining, fib_route_config *cfg) {
  net_namespace *net = cfg->fc_nlinfo.nl_net;
  for (int i = 0; i < fi->fib_nhs; i++) {
    fib_nexthop *nh = &fi->fib_nh[i];
    if (!rtnh_ok(rtnh, remaining)) return -EINVAL;
    // Dead and link-down are states kept by the kernel from device events, so a request may not
    // set them.
    if (rtnh->rtnh_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) return -EINVAL;
    // The low 8 bits come from this entry and the higher bits from the route as a whole, as an
    // entry has room for just 8 flag bits.
    nh->nh_flags = (cfg->fc_flags & ~0xffu) | rtnh->rtnh_flags;
    nh->nh_oif = rtnh->rtnh_ifindex;
    // The wire carries weight minus one, so 0 means weight 1 and no nexthop can have weight zero.
    // fib_route_fill_msg subtracts the one again.
    nh->nh_weight = rtnh->rtnh_hops + 1;
    int attrlen = rtnh_attrlen(rtnh);
    if (attrlen > 0) {
      netlink_attr *attrs = rtnh_attrs(rtnh);
      netlink_attr *nla = nla_find(attrs, attrlen, RTA_GATEWAY);
      if (nla && nla_len(nla) >= 4) nh->nh_gw.raw = nla_get_u32(nla);
      nla = nla_find(attrs, attrlen, RTA_FLOW);
      if (nla && nla_len(nla) >= 4) {
        nh->nh_tclassid = nla_get_u32(nla);
        if (nh->nh_tclassid) net->ipv4.fib_num_tclassid_users++;
      }
      nla = nla_find(attrs, attrlen, RTA_ENCAP);
      if (nla) {
        netlink_attr *nla_entype = nla_find(attrs, attrlen, RTA_ENCAP_TYPE);
        if (!nla_entype) return -EINVAL;
        net_device *dev = cfg->fc_oif ? __dev_get_by_index(net, cfg->fc_oif) : nullptr;
        lwtunnel_state *ts;
        int ret = lwtunnel_build_state(dev, nla_get_u16(nla_entype), nla, 2, cfg, &ts);
        if (ret) return ret;
        nh->nh_lwtstate = ts;
      }
    }
    rtnh = rtnh_next(rtnh, &remaining);
  }
  return 0;
}

// Returns 0 when the record fits the request and nonzero when it does not or when the request
// cannot be parsed. Fields the request leaves at zero match anything. A single device or gateway
// is compared with the first nexthop alone, and the multipath list is then not looked at.
int fib_nexthop_match(fib_route_config *cfg, fib_info *fi) {
  if (cfg->fc_priority && cfg->fc_priority != fi->fib_priority) return 1;
  if (cfg->fc_oif || cfg->fc_gw.raw) {
    if (cfg->fc_encap && cfg->fc_encap_type) {
      net_device *dev = cfg->fc_oif ? __dev_get_by_index(cfg->fc_nlinfo.nl_net, cfg->fc_oif) : nullptr;
      lwtunnel_state *ts = nullptr;
      int ret = lwtunnel_build_state(dev, cfg->fc_encap_type, cfg->fc_encap, 2, cfg, &ts);
      if (ret) return 1;  // no such encapsulation: it cannot match
      int diff = lwtunnel_cmp_encap(ts, fi->fib_nh[0].nh_lwtstate);
      // The state was built just for this comparison, so its reference is dropped whatever the
      // result.
      lwtstate_put(ts);
      if (diff) return 1;
    }
    if ((!cfg->fc_oif || cfg->fc_oif == fi->fib_nh[0].nh_oif) &&
        (!cfg->fc_gw.raw || cfg->fc_gw == fi->fib_nh[0].nh_gw))
      return 0;
    return 1;
  }
  // Without device, gateway or multipath list the request puts no condition on the nexthops, so
  // any record with a fitting priority matches.
  if (!cfg->fc_mp) return 0;

  rtnexthop *rtnh = (rtnexthop *)cfg->fc_mp;
  int remaining = cfg->fc_mp_len;
  for (int i = 0; i < fi->fib_nhs; i++) {
    const fib_nexthop *nh = &fi->fib_nh[i];
    if (!rtnh_ok(rtnh, remaining)) return -EINVAL;
    if (rtnh->rtnh_ifindex && rtnh->rtnh_ifindex != nh->nh_oif) return 1;
    int attrlen = rtnh_attrlen(rtnh);
    if (attrlen > 0) {
      netlink_attr *nla = nla_find(rtnh_attrs(rtnh), attrlen, RTA_GATEWAY);
      if (nla && nla_get_u32(nla) != nh->nh_gw.raw) return 1;
      nla = nla_find(rtnh_attrs(rtnh), attrlen, RTA_FLOW);
      if (nla && nla_get_u32(nla) != nh->nh_tclassid) return 1;
    }
    rtnh = rtnh_next(rtnh, &remaining);
  }
  return 0;
}

// --- nexthop validation --------------------------------------------------------------

static inline bool dev_is_up(const net_device *dev) { return dev->flags & IFF_UP; }

// Resolves one nexthop to a device and a scope, in three cases: no gateway, gateway declared
// on-link, and gateway found by a route lookup. On success nh_dev is set and holds a reference,
// which fib_info_free_rcu drops. The last case can return -ENETDOWN with the device already held;
// the reference then goes the same way through the caller's failure path.
static int fib_nexthop_check(fib_route_config *cfg, fib_info *fi, fib_nexthop *nh) {
  net_namespace *net = cfg->fc_nlinfo.nl_net;
  net_device *dev;

  if (!nh->nh_gw.raw) {
    // Both flags say something about a gateway, so they are refused when there is none.
    if (nh->nh_flags & (RTNH_F_PERVASIVE | RTNH_F_ONLINK)) return -EINVAL;
    dev = __dev_get_by_index(net, nh->nh_oif);
    if (!dev || !dev->ip_ptr) return -ENODEV;
    if (!dev_is_up(dev)) return -ENETDOWN;
    nh->nh_dev = dev;
    dev_hold(dev, NETDEV_HOLD_FIB_NH);
    nh->nh_scope = RT_SCOPE_HOST;
    // A missing carrier does not reject the route; it just marks the nexthop, and the flag can be
    // cleared later by fib_sync_up_device.
    if (!netif_carrier_ok(dev)) nh->nh_flags |= RTNH_F_LINKDOWN;
    return 0;
  }

  // On-link skips the route lookup and takes the request's word that the gateway is directly
  // reachable through the given device. The device must exist and be up, and the gateway must be a
  // unicast address, not one of the host's own.
  if (nh->nh_flags & RTNH_F_ONLINK) {
    if (cfg->fc_scope >= RT_SCOPE_LINK) return -EINVAL;
    dev = __dev_get_by_index(net, nh->nh_oif);
    if (!dev) return -ENODEV;
    if (!dev_is_up(dev)) return -ENETDOWN;
    if (inet_addr_type_dev_table(net, dev, nh->nh_gw) != RTN_UNICAST) return -EINVAL;
    nh->nh_dev = dev;
    dev_hold(dev, NETDEV_HOLD_FIB_NH);
    nh->nh_scope = RT_SCOPE_LINK;
    if (!netif_carrier_ok(dev)) nh->nh_flags |= RTNH_F_LINKDOWN;
    return 0;
  }

  flow4 fl4 = {};
  fl4.daddr = nh->nh_gw;
  fl4.flowi4_oif = nh->nh_oif;
  fl4.flowi4_iif = 1;
  // The gateway is looked up at a scope narrower than the route's own, and at least link. A
  // universe route (0) gives 1, raised to 253; a link route (253) gives 254. Host scope and above
  // never get here, so the addition cannot wrap.
  u8 scope = (u8)(cfg->fc_scope + 1);
  fl4.flowi4_scope = scope < RT_SCOPE_LINK ? RT_SCOPE_LINK : scope;
  fib_lookup_result res = {};
  // Stays -EAGAIN if no table was named or the named one does not exist, which sends the search on
  // to the full rule lookup. If that finds nothing either, the code is turned into -ENETUNREACH
  // for the requester.
  int err = -EAGAIN;
  // Held to the end of the function because res points into table data, and the device found there
  // must stay valid until dev_hold has taken a reference.
  rcu_read_guard rcu;
  if (cfg->fc_table) {
    fib_table *tbl = fib_table_by_id(net, cfg->fc_table);
    if (tbl) err = fib_table_lookup(tbl, &fl4, &res, FIB_LOOKUP_IGNORE_LINKSTATE | FIB_LOOKUP_NOREF_FLAG);
  }
  if (err) err = fib_lookup_flow(net, &fl4, &res, FIB_LOOKUP_IGNORE_LINKSTATE);
  if (err) return err == -EAGAIN ? -ENETUNREACH : err;
  if (res.type != RTN_UNICAST && res.type != RTN_LOCAL) return -EINVAL;
  nh->nh_scope = res.scope;
  // The request may have named no device, so the index found by the lookup is stored. Hashing and
  // comparison use this field, which is why duplicates are searched for after validation.
  nh->nh_oif = fib_result_nexthop(&res)->nh_oif;
  dev = fib_result_dev(&res);
  if (!dev) return -EINVAL;
  nh->nh_dev = dev;
  dev_hold(dev, NETDEV_HOLD_FIB_NH);
  if (!netif_carrier_ok(dev)) nh->nh_flags |= RTNH_F_LINKDOWN;
  return dev_is_up(dev) ? 0 : -ENETDOWN;
}

// --- metrics ---------------------------------------------------------------------------

static int fib_convert_metrics(fib_info *fi, const fib_route_config *cfg) {
  bool ecn_ca = false;
  netlink_attr *nla;
  int remaining;
  nla_for_each_attr(nla, cfg->fc_mx, cfg->fc_mx_len, remaining) {
    int type = nla_type(nla);
    u32 val;
    if (!type) continue;
    if (type > (int)RTAX_MAX) return -EINVAL;
    if (type == RTAX_CC_ALGO) {
      // A congestion-control algorithm arrives as a name and is stored as its numeric key; key 0
      // means there is no such algorithm. The lookup also reports whether the algorithm needs ECN.
      char tmp[16];
      nla_strlcpy(tmp, nla, sizeof(tmp));
      val = tcp_ca_get_key_by_name(tmp, &ecn_ca);
      if (!val) return -EINVAL;
    } else {
      if (nla_len(nla) < 4) return -EINVAL;
      val = nla_get_u32(nla);
    }
    // Oversized values are lowered, not rejected: an advertised MSS stops at 65495, an MTU at
    // 65520 and a hop limit at 255. Unknown feature bits, in contrast, fail the request.
    if (type == RTAX_ADVMSS && val > 65535 - 40) val = 65535 - 40;
    if (type == RTAX_MTU && val > 65535 - 15) val = 65535 - 15;
    if (type == RTAX_HOPLIMIT && val > 255) val = 255;
    if (type == RTAX_FEATURES && (val & ~RTAX_FEATURE_MASK)) return -EINVAL;
    fi->fib_metrics[type - 1] = val;
  }
  // Added after the loop so that a features attribute following the algorithm name cannot
  // overwrite the bit.
  if (ecn_ca) fi->fib_metrics[RTAX_FEATURES - 1] |= DST_FEATURE_ECN_CA;
  return 0;
}

// --- building ----------------------------------------------------------------------------

fib_info *fib_info_create(fib_route_config *cfg) {
  net_namespace *net = cfg->fc_nlinfo.nl_net;
  fib_info *fi = nullptr, *ofi;
  int nhs = 1, err = -EINVAL;

  // Must come first, since fc_type indexes fib_props on the next line.
  if (cfg->fc_type > RTN_MAX) return ERR_PTR(-EINVAL);
  if (fib_props[cfg->fc_type].scope > cfg->fc_scope) return ERR_PTR(-EINVAL);
  if (cfg->fc_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) return ERR_PTR(-EINVAL);

  if (cfg->fc_mp) {
    nhs = fib_count_nexthops((rtnexthop *)cfg->fc_mp, cfg->fc_mp_len);
    if (nhs == 0) return ERR_PTR(-EINVAL);
  }

  // Grows before the new record is counted: the first record creates 16 buckets, and one arriving
  // while 16 exist doubles them to 32. If allocation fails, the old tables stay in use with longer
  // chains; the request fails just when there are no tables at all.
  if (fib_info_cnt >= fib_info_hash_size) {
    unsigned new_size = fib_info_hash_size ? fib_info_hash_size << 1 : 16;
    size_t bytes = new_size * sizeof(hlist_head);
    hlist_head *new_info_hash = fib_info_hash_alloc(bytes);
    hlist_head *new_laddrhash = fib_info_hash_alloc(bytes);
    if (!new_info_hash || !new_laddrhash) {
      fib_info_hash_free(new_info_hash, bytes);
      fib_info_hash_free(new_laddrhash, bytes);
    } else {
      fib_info_hash_move(new_info_hash, new_laddrhash, new_size);
    }
    if (!fib_info_hash_size) return ERR_PTR(-ENOBUFS);
  }

  fi = (fib_info *)kzalloc(sizeof(*fi) + nhs * sizeof(fib_nexthop), GFP_KERNEL);
  if (!fi) return ERR_PTR(-ENOBUFS);
  fib_info_cnt++;
  if (cfg->fc_mx) {
    fi->fib_metrics = (u32 *)kzalloc(sizeof(u32) * RTAX_MAX, GFP_KERNEL);
    if (!fi->fib_metrics) {
      // The failure path frees the metrics unless they are the shared default, so the pointer is
      // set to that. The record still has zero nexthops at this point, so fib_info_free does not
      // touch fib_net, which is not set yet.
      fi->fib_metrics = (u32 *)dst_default_metrics;
      err = -ENOBUFS;
      goto failure;
    }
  } else {
    fi->fib_metrics = (u32 *)dst_default_metrics;
  }

  fi->fib_net = net;
  fi->fib_protocol = cfg->fc_protocol;
  fi->fib_scope = cfg->fc_scope;
  fi->fib_flags = cfg->fc_flags;
  fi->fib_priority = cfg->fc_priority;
  fi->fib_prefsrc = cfg->fc_prefsrc;
  fi->fib_type = cfg->fc_type;
  fi->fib_nhs = nhs;
  // Needed before any nexthop is used: source selection reads the route's scope through the
  // parent, and device events get from a nexthop to its record the same way.
  for (int i = 0; i < nhs; i++) fi->fib_nh[i].nh_parent = fi;

  if (cfg->fc_mx) {
    err = fib_convert_metrics(fi, cfg);
    if (err) goto failure;
  }

  if (cfg->fc_mp) {
    err = fib_get_nhs(fi, (rtnexthop *)cfg->fc_mp, cfg->fc_mp_len, cfg);
    if (err) goto failure;
    err = -EINVAL;
    // A request may give a single device, gateway or class id beside the multipath list; they must
    // then agree with the first entry.
    if (cfg->fc_oif && fi->fib_nh[0].nh_oif != cfg->fc_oif) goto failure;
    if (cfg->fc_gw.raw && fi->fib_nh[0].nh_gw != cfg->fc_gw) goto failure;
    if (cfg->fc_flow && fi->fib_nh[0].nh_tclassid != cfg->fc_flow) goto failure;
  } else {
    fib_nexthop *nh = fi->fib_nh;
    if (cfg->fc_encap) {
      err = -EINVAL;
      if (!cfg->fc_encap_type) goto failure;
      net_device *dev = cfg->fc_oif ? __dev_get_by_index(net, cfg->fc_oif) : nullptr;
      lwtunnel_state *ts;
      err = lwtunnel_build_state(dev, cfg->fc_encap_type, cfg->fc_encap, 2, cfg, &ts);
      if (err) goto failure;
      nh->nh_lwtstate = ts;
    }
    nh->nh_oif = cfg->fc_oif;
    nh->nh_gw = cfg->fc_gw;
    nh->nh_flags = cfg->fc_flags;
    nh->nh_tclassid = cfg->fc_flow;
    if (nh->nh_tclassid) net->ipv4.fib_num_tclassid_users++;
    nh->nh_weight = 1;
  }

  err = -EINVAL;
  // Types that answer a lookup with an error, such as unreachable, forward nothing and may not
  // name a nexthop. They skip validation and source selection, so their one nexthop has no device.
  if (fib_props[cfg->fc_type].error) {
    if (cfg->fc_gw.raw || cfg->fc_oif || cfg->fc_mp) goto failure;
    goto link_it;
  }
  if (cfg->fc_type < RTN_UNICAST || cfg->fc_type > RTN_MULTICAST) goto failure;
  if (cfg->fc_scope > RT_SCOPE_HOST) goto failure;

  if (cfg->fc_scope == RT_SCOPE_HOST) {
    fib_nexthop *nh = fi->fib_nh;
    // A local route's nexthop is the device itself.
    if (nhs != 1 || nh->nh_gw.raw) goto failure;
    // Marks the nexthop of a host-scope route. fib_sync_down_device leaves nexthops of this scope
    // alone on an ordinary device event unless it is forced.
    nh->nh_scope = RT_SCOPE_NOWHERE;
    nh->nh_dev = dev_get_by_index(net, fi->fib_nh->nh_oif);
    err = -ENODEV;
    if (!nh->nh_dev) goto failure;
    // dev_get_by_index has already taken a reference; it is moved to the nexthop category so that
    // the release in fib_info_free_rcu balances it.
    dev_ref_move(nh->nh_dev, NETDEV_HOLD_OTHER, NETDEV_HOLD_FIB_NH);
  } else {
    int linkdown = 0;
    for (int i = 0; i < nhs; i++) {
      fib_nexthop *nh = &fi->fib_nh[i];
      err = fib_nexthop_check(cfg, fi, nh);
      if (err) goto failure;
      if (nh->nh_flags & RTNH_F_LINKDOWN) linkdown++;
    }
    // The record counts as link-down when every nexthop is. With two nexthops and one carrier lost
    // it stays clear, and just that nexthop carries the flag.
    if (linkdown == nhs) fi->fib_flags |= RTNH_F_LINKDOWN;
  }

  if (fi->fib_prefsrc.raw && !(cfg->fc_type == RTN_LOCAL && cfg->fc_dst.raw && cfg->fc_dst == fi->fib_prefsrc)) {
    u32 tb_id = cfg->fc_table;
    // Local addresses are kept in the local table, so a route for main is checked there. For
    // another table, say 100, that table is tried first and the local one second.
    if (tb_id == RT_TABLE_MAIN) tb_id = RT_TABLE_LOCAL;
    if (inet_addr_type_table(net, fi->fib_prefsrc, tb_id) != RTN_LOCAL) {
      err = -EINVAL;
      if (tb_id == RT_TABLE_LOCAL || inet_addr_type_table(net, fi->fib_prefsrc, RT_TABLE_LOCAL) != RTN_LOCAL)
        goto failure;
    }
  }

  for (int i = 0; i < nhs; i++) {
    fib_nexthop *nh = &fi->fib_nh[i];
    fib_nexthop_update_saddr(net, nh);
    fi->fib_weight += nh->nh_weight;
  }
  fib_info_rebalance(fi);

link_it:
  // The record is complete by now, with device indexes and scopes filled in, so the comparison
  // sees final values. If an equal one exists, the new copy is thrown away and the old one gains a
  // table reference. It needs no further client reference, as one is held on behalf of all table
  // references together.
  ofi = fib_find_info(fi);
  if (ofi) {
    fi->fib_dead = 1;
    fib_info_free(fi);
    ofi->fib_treeref++;
    return ofi;
  }
  fi->fib_treeref++;
  __atomic_fetch_add(&fi->fib_clntref, 1, __ATOMIC_RELAXED);
  {
    bh_guard bh;
    spin_lock_guard g(&fib_info_lock);
    hlist_add_head(&fi->fib_hash, &fib_info_hash[fib_info_hashfn(fi)]);
    if (fi->fib_prefsrc.raw) hlist_add_head(&fi->fib_lhash, &fib_info_laddrhash[fib_laddr_hashfn(fi->fib_prefsrc)]);
    // Each nexthop with a device gets its own entry, so a record can appear several times in a
    // bucket. Entries of one record are added in a row and stay neighbours, which the event walks
    // rely on to handle each record once.
    for (int i = 0; i < nhs; i++) {
      fib_nexthop *nh = &fi->fib_nh[i];
      if (!nh->nh_dev) continue;
      hlist_add_head(&nh->nh_hash, &fib_info_devhash[fib_fold((unsigned)nh->nh_dev->ifindex)]);
    }
  }
  return fi;

failure:
  fi->fib_dead = 1;
  fib_info_free(fi);
  return ERR_PTR(err);
}

// --- messages -------------------------------------------------------------------------------

static bool nh_reported_dead(const fib_nexthop *nh) {
  // The stored flags hold just link-down. Whether that makes the nexthop dead depends on the
  // device's current setting, so it is worked out for each message.
  return (nh->nh_flags & RTNH_F_LINKDOWN) && fib_dev_ignores_linkdown(nh->nh_dev);
}

static int fib_put_encap(skbuff *skb, lwtunnel_state *ts) {
  if (!ts) return 0;
  return lwtunnel_fill_encap(skb, ts) < 0 ? -EMSGSIZE : 0;
}

// Appends one route message to skb and returns 0, or -EMSGSIZE after removing the partial message,
// so that a buffer holding earlier messages stays usable.
int fib_route_fill_msg(skbuff *skb, u32 portid, u32 seq, int event, u32 tb_id, u8 type, be32 dst, int dst_len,
                       u8 tos, fib_info *fi, unsigned flags) {
  nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(rtmsg), (int)flags);
  if (!nlh) return -EMSGSIZE;
  rtmsg *rtm = (rtmsg *)nlmsg_data(nlh);
  rtm->rtm_family = 2;
  rtm->rtm_dst_len = (u8)dst_len;
  rtm->rtm_src_len = 0;
  rtm->rtm_tos = tos;
  // The header field has 8 bits. Table 100 fits as it is; table 1000 is shown as RT_TABLE_COMPAT,
  // and the real number is in the RTA_TABLE attribute, which is sent in both cases.
  rtm->rtm_table = tb_id < 256 ? (u8)tb_id : (u8)RT_TABLE_COMPAT;
  rtm->rtm_type = type;
  rtm->rtm_flags = fi->fib_flags;
  rtm->rtm_scope = fi->fib_scope;
  rtm->rtm_protocol = fi->fib_protocol;

  if (nla_put_u32(skb, RTA_TABLE, tb_id)) goto fail;
  if (rtm->rtm_dst_len && nla_put(skb, RTA_DST, 4, &dst)) goto fail;
  if (fi->fib_priority && nla_put_u32(skb, RTA_PRIORITY, fi->fib_priority)) goto fail;
  if (rtnetlink_put_metrics(skb, fi->fib_metrics) < 0) goto fail;
  if (fi->fib_prefsrc.raw && nla_put(skb, RTA_PREFSRC, 4, &fi->fib_prefsrc)) goto fail;
  if (fi->fib_nhs == 1) {
    const fib_nexthop *nh = fi->fib_nh;
    if (nh->nh_gw.raw && nla_put(skb, RTA_GATEWAY, 4, &nh->nh_gw)) goto fail;
    if (nh_reported_dead(nh)) rtm->rtm_flags |= RTNH_F_DEAD;
    if (nh->nh_oif && nla_put_u32(skb, RTA_OIF, (u32)nh->nh_oif)) goto fail;
    if (nh->nh_tclassid && nla_put_u32(skb, RTA_FLOW, nh->nh_tclassid)) goto fail;
    if (fib_put_encap(skb, nh->nh_lwtstate)) goto fail;
  }
  if (fi->fib_nhs > 1) {
    netlink_attr *mp = nla_nest_start(skb, RTA_MULTIPATH);
    if (!mp) goto fail;
    for (int i = 0; i < fi->fib_nhs; i++) {
      const fib_nexthop *nh = &fi->fib_nh[i];
      rtnexthop *rtnh = (rtnexthop *)nla_reserve_nohdr(skb, sizeof(*rtnh));
      if (!rtnh) goto fail;
      rtnh->rtnh_flags = (u8)(nh->nh_flags & 0xff);
      if (nh_reported_dead(nh)) rtnh->rtnh_flags |= RTNH_F_DEAD;
      rtnh->rtnh_hops = (u8)(nh->nh_weight - 1);
      rtnh->rtnh_ifindex = nh->nh_oif;
      if (nh->nh_gw.raw && nla_put(skb, RTA_GATEWAY, 4, &nh->nh_gw)) goto fail;
      if (nh->nh_tclassid && nla_put_u32(skb, RTA_FLOW, nh->nh_tclassid)) goto fail;
      if (fib_put_encap(skb, nh->nh_lwtstate)) goto fail;
      // Known only once the nexthop's attributes have been appended, since the length covers the
      // entry header and all of them.
      rtnh->rtnh_len = (u16)(skb->tail - (u8 *)rtnh);
    }
    nla_nest_end(skb, mp);
  }
  nlmsg_end(skb, nlh);
  return 0;
fail:
  nlmsg_cancel(skb, nlh);
  return -EMSGSIZE;
}

// Room for one route message of this record: the header and the fixed
// attributes (table, destination, priority, preferred source, a
// congestion-control name and a full metrics nest), then the nexthops.
static size_t fib_nlmsg_size(const fib_info *fi) {
  // Must be no smaller than what fib_route_fill_msg writes, so a new attribute there needs room
  // here. Two nexthops without encapsulation give 196 + 4 + 2 * 28 = 256 bytes.
  size_t payload = 196;
  size_t nhsize = 28;
  payload += 4 + nhsize * (size_t)fi->fib_nhs;
  for (int i = 0; i < fi->fib_nhs; i++)
    if (fi->fib_nh[i].nh_lwtstate) payload += 8 + (size_t)lwtunnel_get_encap_size(fi->fib_nh[i].nh_lwtstate);
  return (payload + 3) & ~(size_t)3;
}

// Builds a message for the route and sends it to listeners of the IPv4 route group. It cannot fail
// towards the caller: when no message can be built, the error is set on the listening sockets, so
// they learn that they missed a change.
void fib_route_notify(int event, be32 key, fib_alias *fa, int dst_len, u32 tb_id, const fib_notify_info *info,
                      unsigned nlm_flags) {
  net_namespace *net = info->nl_net;
  u32 seq = info->nlh ? info->nlh->nlmsg_seq : 0;
  skbuff *skb = nlmsg_new(fib_nlmsg_size(fa->fa_info), GFP_KERNEL);
  int err = -ENOBUFS;
  if (!skb) goto errout;
  err = fib_route_fill_msg(skb, info->portid, seq, event, tb_id, fa->fa_type, key, dst_len, fa->fa_tos, fa->fa_info,
                           nlm_flags);
  if (err < 0) {
    printk(KERN_WARNING "WARNING: at net/ipv4/fib_semantics:421 route message too small (%d)\n", err);
    kfree_skb(skb);
    goto errout;
  }
  rtnl_notify(skb, net, info->portid, RTNLGRP_IPV4_ROUTE, info->nlh, GFP_KERNEL);
  return;
errout:
  rtnl_set_sk_err(net, RTNLGRP_IPV4_ROUTE, err);
}

// --- device and address events -------------------------------------------------------------

int fib_sync_down_address(net_namespace *net, be32 local) {
  fib_lookup_memo_flush_guard memo_flush;
  if (!fib_info_laddrhash || !local.raw) return 0;
  int ret = 0;
  hlist_head *head = &fib_info_laddrhash[fib_laddr_hashfn(local)];
  fib_info *fi;
  hlist_for_each_entry (fi, head, fib_lhash) {
    if (fi->fib_net != net) continue;
    if (fi->fib_prefsrc == local) {
      fi->fib_flags |= RTNH_F_DEAD;
      ret++;
    }
  }
  return ret;
}

// Marks nexthops on dev according to the event and returns the number of records with no working
// nexthop left. Down and unregister set dead and link-down, a carrier change sets link-down alone.
// With two nexthops on different devices, losing one gives dead = 1 of 2: the record survives and
// its traffic shifts to the other.
int fib_sync_down_device(net_device *dev, unsigned long event, bool force) {
  fib_lookup_memo_flush_guard memo_flush;
  ASSERT_RTNL();
  int ret = 0;
  int scope = RT_SCOPE_NOWHERE;
  fib_info *prev_fi = nullptr;
  hlist_head *head = &fib_info_devhash[fib_fold((unsigned)dev->ifindex)];
  fib_nexthop *nh;

  // No nexthop has scope -1, so the test in the loop then spares none, not even those of local
  // routes.
  if (force) scope = -1;
  hlist_for_each_entry (nh, head, nh_hash) {
    fib_info *fi = nh->nh_parent;
    int dead;
    // Several devices share a bucket, and a record with two nexthops on this device appears twice
    // in a row; both cases are skipped here.
    if (nh->nh_dev != dev || fi == prev_fi) continue;
    prev_fi = fi;
    dead = 0;
    for (int i = 0; i < fi->fib_nhs; i++) {
      fib_nexthop *nexthop_nh = &fi->fib_nh[i];
      if (nexthop_nh->nh_flags & RTNH_F_DEAD) {
        dead++;
      } else if (nexthop_nh->nh_dev == dev && nexthop_nh->nh_scope != scope) {
        switch (event) {
          case NETDEV_DOWN:
          case NETDEV_UNREGISTER:
            nexthop_nh->nh_flags |= RTNH_F_DEAD;
            [[fallthrough]];
          case NETDEV_CHANGE:
            nexthop_nh->nh_flags |= RTNH_F_LINKDOWN;
            break;
        }
        dead++;
      }
      // On unregister the entire record is given up even if other nexthops work, because its
      // reference on the device is dropped only when the record itself is freed.
      if (event == NETDEV_UNREGISTER && nexthop_nh->nh_dev == dev) {
        dead = fi->fib_nhs;
        break;
      }
    }
    if (dead == fi->fib_nhs) {
      switch (event) {
        case NETDEV_DOWN:
        case NETDEV_UNREGISTER:
          fi->fib_flags |= RTNH_F_DEAD;
          [[fallthrough]];
        case NETDEV_CHANGE:
          fi->fib_flags |= RTNH_F_LINKDOWN;
          break;
      }
      ret++;
    }
    fib_info_rebalance(fi);
  }
  return ret;
}

// Clears nh_flags from nexthops on dev and returns the number of records with at least one usable
// nexthop. Nothing happens unless the device is up.
int fib_sync_up_device(net_device *dev, u32 nh_flags) {
  fib_lookup_memo_flush_guard memo_flush;
  ASSERT_RTNL();
  if (!(dev->flags & IFF_UP)) return 0;
  if (nh_flags & RTNH_F_DEAD) {
    u32 flags = dev_get_flags(dev);
    // If the device also has its link, coming up clears link-down together with dead, so no
    // separate carrier event is needed.
    if (flags & (IFF_RUNNING | IFF_LOWER_UP)) nh_flags |= RTNH_F_LINKDOWN;
  }
  int ret = 0;
  fib_info *prev_fi = nullptr;
  hlist_head *head = &fib_info_devhash[fib_fold((unsigned)dev->ifindex)];
  fib_nexthop *nh;
  hlist_for_each_entry (nh, head, nh_hash) {
    fib_info *fi = nh->nh_parent;
    if (nh->nh_dev != dev || fi == prev_fi) continue;
    prev_fi = fi;
    int alive = 0;
    for (int i = 0; i < fi->fib_nhs; i++) {
      fib_nexthop *nexthop_nh = &fi->fib_nh[i];
      if (!(nexthop_nh->nh_flags & nh_flags)) {
        alive++;
        continue;
      }
      net_device *nd = nexthop_nh->nh_dev;
      if (!nd || !(nd->flags & IFF_UP)) continue;
      // A flagged nexthop on another device keeps its flags; that device's own event has to clear
      // them.
      if (nd != dev || !nd->ip_ptr) continue;
      alive++;
      nexthop_nh->nh_flags &= ~nh_flags;
    }
    if (alive > 0) {
      fi->fib_flags &= ~nh_flags;
      ret++;
    }
    fib_info_rebalance(fi);
  }
  return ret;
}

// --- multipath -----------------------------------------------------------------------------

static bool fib_nh_usable(const fib_nexthop *nh) {
  if (nh->nh_flags & RTNH_F_DEAD) return false;
  return !((nh->nh_flags & RTNH_F_LINKDOWN) && fib_dev_ignores_linkdown(nh->nh_dev));
}

// Gives each usable nexthop an upper bound so that its share of the range 0 to 2^31 - 1 follows
// its weight. Weights 1 and 3 give 536870911 and 2147483647, a quarter and three quarters.
// Unusable nexthops get -1, which every hash exceeds. Must run again whenever a flag or weight
// changes.
void fib_info_rebalance(fib_info *fi) {
  if (fi->fib_nhs < 2) return;
  int total = 0;
  for (int i = 0; i < fi->fib_nhs; i++)
    if (fib_nh_usable(&fi->fib_nh[i])) total += fi->fib_nh[i].nh_weight;
  int w = 0;
  for (int i = 0; i < fi->fib_nhs; i++) {
    fib_nexthop *nh = &fi->fib_nh[i];
    int upper_bound;
    if (!fib_nh_usable(nh)) {
      upper_bound = -1;
    } else {
      w += nh->nh_weight;
      // Rounded to nearest: w * 2^31 / total, computed without a 64-bit
      // division helper.
      u64 num = ((u64)w << 31) + (u64)(total / 2);
      upper_bound = (int)(div_u64(num, (u32)total) - 1);
    }
    __atomic_store_n(&nh->nh_upper_bound, upper_bound, __ATOMIC_RELAXED);
  }
  // Chosen once, when the first multipath record is balanced. Zero means not yet chosen, so a
  // random zero is drawn again.
  if (!fib_multipath_secret) {
    u32 s;
    do get_random_bytes(&s, sizeof(s));
    while (!s);
    fib_multipath_secret = s;
  }
}

// Picks the first nexthop whose bound is not below the hash, which must be non-negative. With
// bounds 536870911 and 2147483647, hash 600000000 skips the first and takes the second. If no
// nexthop is usable, index 0 is taken. Bounds are read without a lock, so a concurrent rebalance
// may mix old and new ones.
void fib_select_multipath_nh(fib_lookup_result *res, int hash) {
  fib_info *fi = res->fi;
  for (int i = 0; i < fi->fib_nhs; i++) {
    if (hash > __atomic_load_n(&fi->fib_nh[i].nh_upper_bound, __ATOMIC_RELAXED)) continue;
    res->nh_sel = (u8)i;
    return;
  }
  res->nh_sel = 0;
}

// --- default gateways ----------------------------------------------------------------------

static int fib_default_gw_check_dead(fib_info *fi, int order, fib_info **last_resort, int *last_idx, int dflt) {
  int state = NUD_NONE;
  fib_nexthop *nh = fi->fib_nh;
  neighbour *n = neigh_lookup(&arp_tbl, &nh->nh_gw, nh->nh_dev);
  if (n) {
    state = n->nud_state;
    neigh_release(n);
  } else {
    return 0;
  }
  if (state == NUD_REACHABLE) return 0;
  if ((state & NUD_VALID) && order != dflt) return 0;
  if ((state & NUD_VALID) || (*last_idx < 0 && order > dflt && state != NUD_INCOMPLETE)) {
    *last_resort = fi;
    *last_idx = order;
  }
  return 1;
}

// Chooses among equal default routes by the neighbour state of their gateways. The loop runs one
// behind: a candidate is tested when the next one turns up, and the last is tested after the loop.
// The index chosen is kept in fa_default of the first alias and read back on the next call.
static void fib_select_default_gw(fib_lookup_result *res, const flow4 *fl4) {
  fib_info *fi = nullptr, *last_resort = nullptr;
  hlist_head *fa_head = res->fa_head;
  fib_table *tb = res->table;
  u8 slen = (u8)(32 - res->prefixlen);
  int order = -1, last_idx = -1;
  fib_alias *fa, *fa1 = nullptr;
  u32 last_prio = res->fi->fib_priority;
  u8 last_tos = 0;

  hlist_for_each_entry_rcu(fa, fa_head, fa_list) {
    fib_info *next_fi = fa->fa_info;
    if (fa->fa_slen != slen) continue;
    if (fa->fa_tos && fa->fa_tos != fl4->flowi4_tos) continue;
    if (fa->tb_id != tb->tb_id) continue;
    // A larger number means a less preferred route, and those do not compete. With TOS 0 the walk
    // ends; after a match on a specific TOS it goes on, as aliases with another TOS may follow.
    if (next_fi->fib_priority > last_prio && fa->fa_tos == last_tos) {
      if (last_tos) continue;
      break;
    }
    if (next_fi->fib_flags & RTNH_F_DEAD) continue;
    last_tos = fa->fa_tos;
    last_prio = next_fi->fib_priority;
    if (next_fi->fib_scope != res->scope || fa->fa_type != RTN_UNICAST) continue;
    fib_nexthop *nh = next_fi->fib_nh;
    if (!nh->nh_gw.raw || nh->nh_scope != RT_SCOPE_LINK) continue;
    fa->fa_state |= FA_S_ACCESSED;
    if (!fi) {
      // The first candidate must be the route the lookup returned. Otherwise the walk stops with
      // fi still null and the result is left as it was.
      if (next_fi != res->fi) break;
      fa1 = fa;
    } else if (!fib_default_gw_check_dead(fi, order, &last_resort, &last_idx, fa1->fa_default)) {
      res->fi = fi;
      fa1->fa_default = (s16)order;
      return;
    }
    fi = next_fi;
    order++;
  }

  // Order 0 means a single candidate, so there is no choice to make: the lookup result stands and
  // the remembered index is reset.
  if (order <= 0 || !fi) {
    if (fa1) fa1->fa_default = -1;
    return;
  }
  if (!fib_default_gw_check_dead(fi, order, &last_resort, &last_idx, fa1->fa_default)) {
    res->fi = fi;
    fa1->fa_default = (s16)order;
    return;
  }
  // Every candidate was rejected. The last resort is used if there is one, else the lookup result
  // stays and -1 is remembered.
  if (last_idx >= 0) res->fi = last_resort;
  fa1->fa_default = (s16)last_idx;
}

// Returns 0 if some nexthop that is not dead uses gateway gw on dev, else -1. This walk takes the
// hash lock, so its caller need not hold the routing-netlink lock.
int fib_gateway_check_default(be32 gw, net_device *dev) {
  hlist_head *head = &fib_info_devhash[fib_fold((unsigned)dev->ifindex)];
  fib_nexthop *nh;
  bh_guard bh;
  spin_lock_guard g(&fib_info_lock);
  hlist_for_each_entry (nh, head, nh_hash) {
    if (nh->nh_dev == dev && nh->nh_gw == gw && !(nh->nh_flags & RTNH_F_DEAD)) return 0;
  }
  return -1;
}

// --- sources and output paths -------------------------------------------------------------

be32 fib_nexthop_update_saddr(net_namespace *net, fib_nexthop *nh) {
  nh->nh_saddr = inet_select_addr(nh->nh_dev, nh->nh_gw, nh->nh_parent->fib_scope);
  nh->nh_saddr_genid = (int)__atomic_load_n(&net->ipv4.dev_addr_genid, __ATOMIC_RELAXED);
  return nh->nh_saddr;
}

be32 fib_result_prefsrc(net_namespace *net, const fib_lookup_result *res) {
  if (res->fi->fib_prefsrc.raw) return res->fi->fib_prefsrc;
  fib_nexthop *nh = fib_result_nexthop(res);
  // While the generation is unchanged, the cached source still holds. After an address change the
  // first use of each nexthop selects it again, so no walk over all records is needed.
  if (nh->nh_saddr_genid == (int)__atomic_load_n(&net->ipv4.dev_addr_genid, __ATOMIC_RELAXED)) return nh->nh_saddr;
  return fib_nexthop_update_saddr(net, nh);
}

// The flow hash of an output flow: addresses, ports and protocol.
static u32 fib_flow4_hash(const flow4 *fl4) {
  flow_keys keys;
  return __get_hash_from_flowi4(fl4, &keys);
}

// Final step after a lookup: picks a nexthop or default gateway and fills in the source address if
// the flow has none. A flow bound to an output device keeps the nexthop the lookup matched, unless
// its flags say to disregard the device.
void fib_select_path(net_namespace *net, fib_lookup_result *res, flow4 *fl4, int mp_hash) {
  bool oif_check = !fl4->flowi4_oif || (fl4->flowi4_flags & FLOWI_FLAG_SKIP_NH_OIF);
  if (res->fi && res->fi->fib_nhs > 1 && oif_check) {
    // A negative mp_hash means the caller supplied none. The shift drops one of 32 bits, which
    // keeps the value non-negative as an int and within the range of the nexthop bounds.
    if (mp_hash < 0) mp_hash = (int)(fib_flow4_hash(fl4) >> 1);
    fib_select_multipath_nh(res, mp_hash);
  } else if (!res->prefixlen && res->table && res->table->tb_num_default > 1 && res->type == RTN_UNICAST &&
             oif_check) {
    fib_select_default_gw(res, fl4);
  }
  if (!fl4->saddr.raw && res->fi) fl4->saddr = fib_result_prefsrc(net, res);
}
