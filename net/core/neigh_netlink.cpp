// The neighbour layer's routing-netlink face: neighbour messages and their
// notifications, add, delete and dump of entries and proxy entries, and
// the table messages that show and change tables and parameter sets.
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/jiffies.h>
#include <veska/neighbour.h>
#include <veska/netlink.h>
#include <veska/printk.h>
#include <veska/rtnetlink.h>
#include <veska/rtnl_bridge.h>
#include <veska/slab.h>
#include <veska/string.h>

#include "neighbour_internal.h"

namespace {

struct nda_cacheinfo {
  u32 ndm_confirmed, ndm_used, ndm_updated, ndm_refcnt;
};
static_assert(sizeof(nda_cacheinfo) == 16);

struct ndtmsg {
  u8 ndtm_family;
  u8 ndtm_pad1;
  u16 ndtm_pad2;
};

struct ndt_config {
  u16 ndtc_key_len, ndtc_entry_size;
  u32 ndtc_entries, ndtc_last_flush, ndtc_last_rand, ndtc_hash_rnd, ndtc_hash_mask, ndtc_hash_chain_gc,
      ndtc_proxy_qlen;
};
static_assert(sizeof(ndt_config) == 32);

struct ndt_stats {
  u64 allocs, destroys, hash_grows, res_failed, lookups, hits, rcv_probes_mcast, rcv_probes_ucast, periodic_gc_runs,
      forced_gc_runs, table_fulls;
};
static_assert(sizeof(ndt_stats) == 88);

enum { NDTA_UNSPEC, NDTA_NAME, NDTA_THRESH1, NDTA_THRESH2, NDTA_THRESH3, NDTA_CONFIG, NDTA_PARMS, NDTA_STATS,
       NDTA_GC_INTERVAL, NDTA_MAX = NDTA_GC_INTERVAL };
enum { NDTPA_UNSPEC, NDTPA_IFINDEX, NDTPA_REFCNT, NDTPA_REACHABLE_TIME, NDTPA_BASE_REACHABLE_TIME,
       NDTPA_RETRANS_TIME, NDTPA_GC_STALETIME, NDTPA_DELAY_PROBE_TIME, NDTPA_QUEUE_LEN, NDTPA_APP_PROBES,
       NDTPA_UCAST_PROBES, NDTPA_MCAST_PROBES, NDTPA_ANYCAST_DELAY, NDTPA_PROXY_DELAY, NDTPA_PROXY_QLEN,
       NDTPA_LOCKTIME, NDTPA_QUEUE_LENBYTES, NDTPA_MCAST_REPROBES, NDTPA_MAX = NDTPA_MCAST_REPROBES };

// The true size of a full Ethernet frame's buffer: queue lengths in packets
// are counted in these.
constexpr u16 NLM_F_DUMP_FILTERED = 0x20;

neigh_table *table_of_family(int family) {
  for (neigh_table *tbl : neigh_tables)
    if (tbl && tbl->family == family) return tbl;
  return nullptr;
}

int neigh_fill_info(skbuff *skb, neighbour *n, u32 pid, u32 seq, int type, unsigned flags) {
  nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(ndmsg), (int)flags);
  if (!nlh) return -EMSGSIZE;
  auto *ndm = (ndmsg *)nlmsg_data(nlh);
  ndm->ndm_family = (u8)n->ops->family;
  ndm->ndm_pad1 = 0;
  ndm->ndm_pad2 = 0;
  ndm->ndm_flags = n->flags;
  ndm->ndm_type = n->type;
  ndm->ndm_ifindex = n->dev->ifindex;
  if (nla_put(skb, NDA_DST, n->tbl->key_len, n->primary_key)) goto nla_put_failure;
  {
    u8 state;
    nda_cacheinfo ci;
    u8 haddr[32];
    bool with_addr;
    {
      bh_guard bh;
      spin_lock_guard l(&n->lock);
      state = n->nud_state;
      with_addr = state & NUD_VALID;
      if (with_addr) neigh_ha_snapshot(haddr, n, n->dev);
      unsigned long now = jiffies;
      ci.ndm_used = (u32)jiffies_to_clock_t((long)(now - n->used));
      ci.ndm_confirmed = (u32)jiffies_to_clock_t((long)(now - n->confirmed));
      ci.ndm_updated = (u32)jiffies_to_clock_t((long)(now - n->updated));
      ci.ndm_refcnt = (u32)(__atomic_load_n(&n->refcnt, __ATOMIC_RELAXED) - 1);
    }
    ndm->ndm_state = state;
    if (with_addr && nla_put(skb, NDA_LLADDR, n->dev->addr_len, haddr)) goto nla_put_failure;
    if (nla_put_u32(skb, NDA_PROBES, (u32)__atomic_load_n(&n->probes, __ATOMIC_RELAXED)) ||
        nla_put(skb, NDA_CACHEINFO, sizeof(ci), &ci))
      goto nla_put_failure;
  }
  nlmsg_end(skb, nlh);
  return 0;
nla_put_failure:
  nlmsg_cancel(skb, nlh);
  return -EMSGSIZE;
}

int pneigh_fill_info(skbuff *skb, pneigh_entry *pn, u32 pid, u32 seq, int type, unsigned flags, neigh_table *tbl) {
  nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(ndmsg), (int)flags);
  if (!nlh) return -EMSGSIZE;
  auto *ndm = (ndmsg *)nlmsg_data(nlh);
  ndm->ndm_family = (u8)tbl->family;
  ndm->ndm_pad1 = 0;
  ndm->ndm_pad2 = 0;
  ndm->ndm_flags = pn->flags | NTF_PROXY;
  ndm->ndm_type = 1;
  ndm->ndm_ifindex = pn->dev ? pn->dev->ifindex : 0;
  ndm->ndm_state = NUD_NONE;
  if (nla_put(skb, NDA_DST, tbl->key_len, pn->key)) {
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
  }
  nlmsg_end(skb, nlh);
  return 0;
}

size_t neigh_nlmsg_size() {
  return NLMSG_ALIGN(sizeof(ndmsg)) + (size_t)nla_total_size(32) + (size_t)nla_total_size(32) +
         (size_t)nla_total_size(sizeof(nda_cacheinfo)) + (size_t)nla_total_size(4);
}


int neigh_add(skbuff *skb, nlmsghdr *nlh) {
  net_namespace *net = &init_net;
  ASSERT_RTNL();
  netlink_attr *tb[NDA_MAX + 1];
  if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(ndmsg))) return -EINVAL;
  int err = nlmsg_parse(nlh, sizeof(ndmsg), tb, NDA_MAX, nullptr);
  if (err < 0) return err;
  if (!tb[NDA_DST]) return -EINVAL;
  auto *ndm = (ndmsg *)nlmsg_data(nlh);
  net_device *dev = nullptr;
  if (ndm->ndm_ifindex) {
    dev = __dev_get_by_index(net, ndm->ndm_ifindex);
    if (!dev) return -ENODEV;
    if (tb[NDA_LLADDR] && nla_len(tb[NDA_LLADDR]) < dev->addr_len) return -EINVAL;
  }
  neigh_table *tbl = table_of_family(ndm->ndm_family);
  if (!tbl) return -EAFNOSUPPORT;
  if (nla_len(tb[NDA_DST]) < tbl->key_len) return -EINVAL;
  const void *dst = nla_data(tb[NDA_DST]);
  const u8 *lladdr = tb[NDA_LLADDR] ? (const u8 *)nla_data(tb[NDA_LLADDR]) : nullptr;

  if (ndm->ndm_flags & NTF_PROXY) {
    pneigh_entry *pn = pneigh_lookup(tbl, net, dst, dev, 1);
    if (!pn) return -ENOBUFS;
    pn->flags = ndm->ndm_flags;
    return 0;
  }
  if (!dev) return -EINVAL;
  u32 flags = NEIGH_UPDATE_F_ADMIN | NEIGH_UPDATE_F_OVERRIDE;
  neighbour *n = neigh_lookup(tbl, dst, dev);
  if (!n) {
    if (!(nlh->nlmsg_flags & NLM_F_CREATE)) return -ENOENT;
    n = __neigh_create(tbl, dst, dev, true);
    if (IS_ERR(n)) return (int)PTR_ERR(n);
  } else {
    if (nlh->nlmsg_flags & NLM_F_EXCL) {
      neigh_release(n);
      return -EEXIST;
    }
    // An existing entry keeps its address unless asked to replace it.
    if (!(nlh->nlmsg_flags & NLM_F_REPLACE)) flags &= ~NEIGH_UPDATE_F_OVERRIDE;
  }
  if (ndm->ndm_flags & NTF_USE) {
    (void)neigh_event_send(n, nullptr);
    err = 0;
  } else {
    err = neigh_update(n, lladdr, (u8)ndm->ndm_state, flags);
  }
  neigh_release(n);
  return err;
}

int neigh_delete(skbuff *skb, nlmsghdr *nlh) {
  net_namespace *net = &init_net;
  ASSERT_RTNL();
  netlink_attr *tb[NDA_MAX + 1];
  if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(ndmsg))) return -EINVAL;
  int err = nlmsg_parse(nlh, sizeof(ndmsg), tb, NDA_MAX, nullptr);
  if (err < 0) return err;
  if (!tb[NDA_DST]) return -EINVAL;
  auto *ndm = (ndmsg *)nlmsg_data(nlh);
  net_device *dev = nullptr;
  if (ndm->ndm_ifindex) {
    dev = __dev_get_by_index(net, ndm->ndm_ifindex);
    if (!dev) return -ENODEV;
  }
  neigh_table *tbl = table_of_family(ndm->ndm_family);
  if (!tbl) return -EAFNOSUPPORT;
  if (nla_len(tb[NDA_DST]) < tbl->key_len) return -EINVAL;
  if (ndm->ndm_flags & NTF_PROXY) return pneigh_remove(tbl, net, nla_data(tb[NDA_DST]), dev);
  if (!dev) return -EINVAL;
  neighbour *n = neigh_lookup(tbl, nla_data(tb[NDA_DST]), dev);
  if (!n) return -ENOENT;
  // Failed now, gone when the collector comes by.
  err = neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
  neigh_release(n);
  return err;
}

bool neigh_master_filtered(net_device *, int master_idx) {
  // No device has a master in this system yet.
  return master_idx != 0;
}

int neigh_dump_table(neigh_table *tbl, skbuff *skb, netlink_dump_state *cb) {
  int filter_idx = 0, filter_master_idx = 0;
  unsigned flags = NLM_F_MULTI;
  netlink_attr *tb[NDA_MAX + 1];
  if (cb->nlh->nlmsg_len >= (u32)nlmsg_msg_size(sizeof(ndmsg)) &&
      nlmsg_parse(cb->nlh, sizeof(ndmsg), tb, NDA_MAX, nullptr) == 0) {
    if (tb[NDA_IFINDEX]) filter_idx = (int)nla_get_u32(tb[NDA_IFINDEX]);
    if (tb[NDA_MASTER]) filter_master_idx = (int)nla_get_u32(tb[NDA_MASTER]);
    if (filter_idx || filter_master_idx) flags |= NLM_F_DUMP_FILTERED;
  }
  int rc = (int)skb->len;
  long s_h = cb->args[1], s_idx = cb->args[2];
  long h, idx = 0;
  bh_guard bh;
  rcu_read_guard g;
  neigh_hash *nht = __atomic_load_n(&tbl->nht, __ATOMIC_ACQUIRE);
  for (h = s_h; h < (1 << nht->hash_shift); h++) {
    if (h > s_h) s_idx = 0;
    idx = 0;
    for (neighbour *n = __atomic_load_n(&nht->hash_buckets[h], __ATOMIC_ACQUIRE); n;
         n = __atomic_load_n(&n->next, __ATOMIC_ACQUIRE)) {
      if ((filter_idx && n->dev->ifindex != filter_idx) || neigh_master_filtered(n->dev, filter_master_idx))
        continue;
      if (idx < s_idx) goto next;
      if (neigh_fill_info(skb, n, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWNEIGH, flags) < 0) {
        rc = -1;
        goto out;
      }
    next:
      idx++;
    }
  }
  rc = (int)skb->len;
out:
  cb->args[1] = h;
  cb->args[2] = idx;
  return rc;
}

int pneigh_dump_table(neigh_table *tbl, skbuff *skb, netlink_dump_state *cb) {
  long s_h = cb->args[3], s_idx = cb->args[4];
  long h, idx = 0;
  int rc;
  bh_guard bh;
  spin_lock_guard l(&tbl->lock);
  for (h = s_h; h <= PNEIGH_HASHMASK; h++) {
    if (h > s_h) s_idx = 0;
    idx = 0;
    for (pneigh_entry *n = tbl->phash_buckets[h]; n; n = n->next) {
      if (idx < s_idx) goto next;
      if (pneigh_fill_info(skb, n, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWNEIGH, NLM_F_MULTI, tbl) <
          0) {
        rc = -1;
        goto out;
      }
    next:
      idx++;
    }
  }
  rc = (int)skb->len;
out:
  cb->args[3] = h;
  cb->args[4] = idx;
  return rc;
}

int neigh_dump_info(skbuff *skb, netlink_dump_state *cb) {
  int family = ((const u8 *)nlmsg_data(cb->nlh))[0];
  bool proxy = false;
  if (nlmsg_len(cb->nlh) >= (int)sizeof(ndmsg) && ((ndmsg *)nlmsg_data(cb->nlh))->ndm_flags == NTF_PROXY) proxy = true;
  int s_t = (int)cb->args[0], t;
  for (t = 0; t < NEIGH_NR_TABLES; t++) {
    neigh_table *tbl = neigh_tables[t];
    if (!tbl) continue;
    if (t < s_t || (family && tbl->family != family)) continue;
    if (t > s_t) memset(&cb->args[1], 0, sizeof(cb->args) - sizeof(cb->args[0]));
    int err = proxy ? pneigh_dump_table(tbl, skb, cb) : neigh_dump_table(tbl, skb, cb);
    if (err < 0) break;
  }
  cb->args[0] = t;
  return (int)skb->len;
}

int neightbl_fill_parms(skbuff *skb, neigh_parms *parms) {
  netlink_attr *nest = nla_nest_start(skb, NDTA_PARMS);
  if (!nest) return -ENOBUFS;
  auto ms = [](int v) { return (u64)jiffies_to_msecs((unsigned long)v); };
  if ((parms->dev && nla_put_u32(skb, NDTPA_IFINDEX, (u32)parms->dev->ifindex)) ||
      nla_put_u32(skb, NDTPA_REFCNT, (u32)__atomic_load_n(&parms->refcnt, __ATOMIC_RELAXED)) ||
      nla_put_u32(skb, NDTPA_QUEUE_LENBYTES, (u32)NEIGH_VAR(parms, NEIGH_VAR_QUEUE_LEN_BYTES)) ||
      nla_put_u32(skb, NDTPA_QUEUE_LEN, (u32)NEIGH_VAR(parms, NEIGH_VAR_QUEUE_LEN_BYTES) / SKB_TRUESIZE_ETH_FRAME) ||
      nla_put_u32(skb, NDTPA_PROXY_QLEN, (u32)NEIGH_VAR(parms, NEIGH_VAR_PROXY_QLEN)) ||
      nla_put_u32(skb, NDTPA_APP_PROBES, (u32)NEIGH_VAR(parms, NEIGH_VAR_APP_PROBES)) ||
      nla_put_u32(skb, NDTPA_UCAST_PROBES, (u32)NEIGH_VAR(parms, NEIGH_VAR_UCAST_PROBES)) ||
      nla_put_u32(skb, NDTPA_MCAST_PROBES, (u32)NEIGH_VAR(parms, NEIGH_VAR_MCAST_PROBES)) ||
      nla_put_u32(skb, NDTPA_MCAST_REPROBES, (u32)NEIGH_VAR(parms, NEIGH_VAR_MCAST_REPROBES)) ||
      nla_put_u64(skb, NDTPA_REACHABLE_TIME, ms(parms->reachable_time)) ||
      nla_put_u64(skb, NDTPA_BASE_REACHABLE_TIME, ms(NEIGH_VAR(parms, NEIGH_VAR_BASE_REACHABLE_TIME))) ||
      nla_put_u64(skb, NDTPA_GC_STALETIME, ms(NEIGH_VAR(parms, NEIGH_VAR_GC_STALETIME))) ||
      nla_put_u64(skb, NDTPA_DELAY_PROBE_TIME, ms(NEIGH_VAR(parms, NEIGH_VAR_DELAY_PROBE_TIME))) ||
      nla_put_u64(skb, NDTPA_RETRANS_TIME, ms(NEIGH_VAR(parms, NEIGH_VAR_RETRANS_TIME))) ||
      nla_put_u64(skb, NDTPA_ANYCAST_DELAY, ms(NEIGH_VAR(parms, NEIGH_VAR_ANYCAST_DELAY))) ||
      nla_put_u64(skb, NDTPA_PROXY_DELAY, ms(NEIGH_VAR(parms, NEIGH_VAR_PROXY_DELAY))) ||
      nla_put_u64(skb, NDTPA_LOCKTIME, ms(NEIGH_VAR(parms, NEIGH_VAR_LOCKTIME)))) {
    nla_nest_cancel(skb, nest);
    return -EMSGSIZE;
  }
  return nla_nest_end(skb, nest);
}

int neightbl_fill_info(skbuff *skb, neigh_table *tbl, u32 pid, u32 seq, int type, int flags) {
  nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(ndtmsg), flags);
  if (!nlh) return -EMSGSIZE;
  auto *ndtmsg_ = (ndtmsg *)nlmsg_data(nlh);
  bh_guard bh;
  spin_lock_guard l(&tbl->lock);
  ndtmsg_->ndtm_family = (u8)tbl->family;
  ndtmsg_->ndtm_pad1 = 0;
  ndtmsg_->ndtm_pad2 = 0;
  if (nla_put_string(skb, NDTA_NAME, tbl->id) ||
      nla_put_u64(skb, NDTA_GC_INTERVAL, (u64)jiffies_to_msecs((unsigned long)tbl->gc_interval)) ||
      nla_put_u32(skb, NDTA_THRESH1, (u32)tbl->gc_thresh1) || nla_put_u32(skb, NDTA_THRESH2, (u32)tbl->gc_thresh2) ||
      nla_put_u32(skb, NDTA_THRESH3, (u32)tbl->gc_thresh3))
    goto nla_put_failure;
  {
    unsigned long now = jiffies;
    neigh_hash *nht = tbl->nht;
    ndt_config ndc = {};
    ndc.ndtc_key_len = (u16)tbl->key_len;
    ndc.ndtc_entry_size = (u16)tbl->entry_size;
    ndc.ndtc_entries = (u32)__atomic_load_n(&tbl->entries, __ATOMIC_RELAXED);
    ndc.ndtc_last_flush = jiffies_to_msecs(now - tbl->last_flush);
    ndc.ndtc_last_rand = jiffies_to_msecs(now - tbl->last_rand);
    ndc.ndtc_proxy_qlen = tbl->proxy_queue.qlen;
    ndc.ndtc_hash_rnd = nht->hash_rnd[0];
    ndc.ndtc_hash_mask = (1u << nht->hash_shift) - 1;
    if (nla_put(skb, NDTA_CONFIG, sizeof(ndc), &ndc)) goto nla_put_failure;
    const neigh_stats *st = tbl->stats;
    ndt_stats ndst = {st->allocs,           st->destroys,         st->hash_grows,       st->res_failed,
                      st->lookups,          st->hits,             st->rcv_probes_mcast, st->rcv_probes_ucast,
                      st->periodic_gc_runs, st->forced_gc_runs,   st->table_fulls};
    if (nla_put(skb, NDTA_STATS, sizeof(ndst), &ndst)) goto nla_put_failure;
  }
  if (neightbl_fill_parms(skb, &tbl->parms) < 0) goto nla_put_failure;
  nlmsg_end(skb, nlh);
  return 0;
nla_put_failure:
  nlmsg_cancel(skb, nlh);
  return -EMSGSIZE;
}

int neightbl_fill_param_info(skbuff *skb, neigh_table *tbl, neigh_parms *parms, u32 pid, u32 seq, int type,
                             int flags) {
  nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(ndtmsg), flags);
  if (!nlh) return -EMSGSIZE;
  auto *m = (ndtmsg *)nlmsg_data(nlh);
  bh_guard bh;
  spin_lock_guard l(&tbl->lock);
  m->ndtm_family = (u8)tbl->family;
  m->ndtm_pad1 = 0;
  m->ndtm_pad2 = 0;
  if (nla_put_string(skb, NDTA_NAME, tbl->id) < 0 || neightbl_fill_parms(skb, parms) < 0) {
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
  }
  nlmsg_end(skb, nlh);
  return 0;
}

int neightbl_dump_info(skbuff *skb, netlink_dump_state *cb) {
  int family = ((const u8 *)nlmsg_data(cb->nlh))[0];
  int tbl_skip = (int)cb->args[0], neigh_skip = (int)cb->args[1];
  int tidx, nidx = 0;
  for (tidx = 0; tidx < NEIGH_NR_TABLES; tidx++) {
    neigh_table *tbl = neigh_tables[tidx];
    if (!tbl) continue;
    if (tidx < tbl_skip || (family && tbl->family != family)) continue;
    if (neightbl_fill_info(skb, tbl, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWNEIGHTBL, NLM_F_MULTI) < 0)
      break;
    nidx = 0;
    neigh_parms *p;
    // Past the table's own set, which leads the list.
    list_for_each_entry (p, &tbl->parms_list, list) {
      if (p == &tbl->parms) continue;
      if (nidx < neigh_skip) goto next;
      if (neightbl_fill_param_info(skb, tbl, p, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWNEIGHTBL,
                                   NLM_F_MULTI) < 0)
        goto out;
    next:
      nidx++;
    }
    neigh_skip = 0;
  }
out:
  cb->args[0] = tidx;
  cb->args[1] = nidx;
  return (int)skb->len;
}

constinit const netlink_attr_policy nl_neightbl_policy[NDTA_MAX + 1] = {
    {NLA_UNSPEC, 0}, {NLA_STRING, 0}, {NLA_U32, 0}, {NLA_U32, 0}, {NLA_U32, 0},
    {NLA_UNSPEC, 0}, {NLA_NESTED, 0}, {NLA_UNSPEC, 0}, {NLA_U64, 0},
};
constinit const netlink_attr_policy nl_ntbl_parm_policy[NDTPA_MAX + 1] = {
    {NLA_UNSPEC, 0}, {NLA_U32, 0},   {NLA_UNSPEC, 0}, {NLA_UNSPEC, 0}, {NLA_U64, 0}, {NLA_U64, 0},
    {NLA_U64, 0},    {NLA_U64, 0},   {NLA_U32, 0},    {NLA_U32, 0},    {NLA_U32, 0}, {NLA_U32, 0},
    {NLA_U64, 0},    {NLA_U64, 0},   {NLA_U32, 0},    {NLA_U64, 0},    {NLA_UNSPEC, 0}, {NLA_U32, 0},
};

int neightbl_set(skbuff *skb, nlmsghdr *nlh) {
  netlink_attr *tb[NDTA_MAX + 1];
  if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(ndtmsg))) return -EINVAL;
  int err = nlmsg_parse(nlh, sizeof(ndtmsg), tb, NDTA_MAX, nl_neightbl_policy);
  if (err < 0) return err;
  if (!tb[NDTA_NAME]) return -EINVAL;
  auto *ndtmsg_ = (ndtmsg *)nlmsg_data(nlh);
  neigh_table *tbl = nullptr;
  for (neigh_table *t : neigh_tables) {
    if (!t || (ndtmsg_->ndtm_family && t->family != ndtmsg_->ndtm_family)) continue;
    if (nla_strcmp(tb[NDTA_NAME], t->id) == 0) {
      tbl = t;
      break;
    }
  }
  if (!tbl) return -ENOENT;
  bh_guard bh;
  spin_lock_guard l(&tbl->lock);
  if (tb[NDTA_PARMS]) {
    netlink_attr *tbp[NDTPA_MAX + 1];
    err = nla_parse(tbp, NDTPA_MAX, (netlink_attr *)nla_data(tb[NDTA_PARMS]), nla_len(tb[NDTA_PARMS]),
                    nl_ntbl_parm_policy);
    if (err < 0) return err;
    int ifindex = tbp[NDTPA_IFINDEX] ? (int)nla_get_u32(tbp[NDTPA_IFINDEX]) : 0;
    neigh_parms *p = lookup_neigh_parms(tbl, &init_net, ifindex);
    if (!p) return -ENOENT;
    auto ms_to_j = [](const netlink_attr *a) { return (int)msecs_to_jiffies((u32)nla_get_u64(a)); };
    for (int i = 1; i <= NDTPA_MAX; i++) {
      if (!tbp[i]) continue;
      switch (i) {
        case NDTPA_QUEUE_LEN:
          NEIGH_VAR_SET(p, NEIGH_VAR_QUEUE_LEN_BYTES, (int)(nla_get_u32(tbp[i]) * SKB_TRUESIZE_ETH_FRAME));
          break;
        case NDTPA_QUEUE_LENBYTES: NEIGH_VAR_SET(p, NEIGH_VAR_QUEUE_LEN_BYTES, (int)nla_get_u32(tbp[i])); break;
        case NDTPA_PROXY_QLEN: NEIGH_VAR_SET(p, NEIGH_VAR_PROXY_QLEN, (int)nla_get_u32(tbp[i])); break;
        case NDTPA_APP_PROBES: NEIGH_VAR_SET(p, NEIGH_VAR_APP_PROBES, (int)nla_get_u32(tbp[i])); break;
        case NDTPA_UCAST_PROBES: NEIGH_VAR_SET(p, NEIGH_VAR_UCAST_PROBES, (int)nla_get_u32(tbp[i])); break;
        case NDTPA_MCAST_PROBES: NEIGH_VAR_SET(p, NEIGH_VAR_MCAST_PROBES, (int)nla_get_u32(tbp[i])); break;
        case NDTPA_MCAST_REPROBES: NEIGH_VAR_SET(p, NEIGH_VAR_MCAST_REPROBES, (int)nla_get_u32(tbp[i])); break;
        case NDTPA_BASE_REACHABLE_TIME:
          NEIGH_VAR_SET(p, NEIGH_VAR_BASE_REACHABLE_TIME, ms_to_j(tbp[i]));
          // The reachable time follows its base at once.
          p->reachable_time = (int)neigh_rand_reach_time((unsigned long)NEIGH_VAR(p, NEIGH_VAR_BASE_REACHABLE_TIME));
          break;
        case NDTPA_GC_STALETIME: NEIGH_VAR_SET(p, NEIGH_VAR_GC_STALETIME, ms_to_j(tbp[i])); break;
        case NDTPA_DELAY_PROBE_TIME: NEIGH_VAR_SET(p, NEIGH_VAR_DELAY_PROBE_TIME, ms_to_j(tbp[i])); break;
        case NDTPA_RETRANS_TIME: NEIGH_VAR_SET(p, NEIGH_VAR_RETRANS_TIME, ms_to_j(tbp[i])); break;
        case NDTPA_ANYCAST_DELAY: NEIGH_VAR_SET(p, NEIGH_VAR_ANYCAST_DELAY, ms_to_j(tbp[i])); break;
        case NDTPA_PROXY_DELAY: NEIGH_VAR_SET(p, NEIGH_VAR_PROXY_DELAY, ms_to_j(tbp[i])); break;
        case NDTPA_LOCKTIME: NEIGH_VAR_SET(p, NEIGH_VAR_LOCKTIME, ms_to_j(tbp[i])); break;
      }
    }
  }
  if (tb[NDTA_THRESH1]) tbl->gc_thresh1 = (int)nla_get_u32(tb[NDTA_THRESH1]);
  if (tb[NDTA_THRESH2]) tbl->gc_thresh2 = (int)nla_get_u32(tb[NDTA_THRESH2]);
  if (tb[NDTA_THRESH3]) tbl->gc_thresh3 = (int)nla_get_u32(tb[NDTA_THRESH3]);
  if (tb[NDTA_GC_INTERVAL]) tbl->gc_interval = (int)msecs_to_jiffies((u32)nla_get_u64(tb[NDTA_GC_INTERVAL]));
  return 0;
}

}  // namespace


void neigh_notify_msg(neighbour *n, int type, int flags) {
  net_namespace *net = dev_net(n->dev);
  // Every resolution and every state change lands here: with nobody
  // listening the message would be built only to be freed.
  if (!net->rtnl || !netlink_has_listeners(net->rtnl, RTNLGRP_NEIGH)) return;
  int err = -ENOBUFS;
  skbuff *skb = nlmsg_new(neigh_nlmsg_size(), GFP_ATOMIC);
  if (skb) {
    err = neigh_fill_info(skb, n, 0, 0, type, (unsigned)flags);
    if (err >= 0) {
      rtnl_notify(skb, net, 0, RTNLGRP_NEIGH, nullptr, GFP_ATOMIC);
      return;
    }
    kfree_skb(skb);
  }
  rtnl_set_sk_err(net, RTNLGRP_NEIGH, err);
}

void neigh_app_ns(neighbour *n) { neigh_notify_msg(n, RTM_GETNEIGH, NLM_F_REQUEST); }

int neigh_fill_msg(skbuff *skb, neighbour *n, u32 pid, u32 seq, int type, unsigned flags) {
  return neigh_fill_info(skb, n, pid, seq, type, flags);
}

static int neigh_netlink_init() {
  rtnl_register(0, RTM_NEWNEIGH, neigh_add, nullptr, nullptr);
  rtnl_register(0, RTM_DELNEIGH, neigh_delete, nullptr, nullptr);
  rtnl_register(0, RTM_GETNEIGH, nullptr, neigh_dump_info, nullptr);
  rtnl_register(0, RTM_GETNEIGHTBL, nullptr, neightbl_dump_info, nullptr);
  rtnl_register(0, RTM_SETNEIGHTBL, neightbl_set, nullptr, nullptr);
  return 0;
}
subsys_initcall(neigh_netlink_init);
