// What the multicast routing files share among themselves.
#pragma once
#include <veska/ip.h>
#include <veska/mroute.h>
#include <veska/route.h>
#include <veska/spinlock.h>

// Binds IPv4 to the multicast routing core shared through mr_core. The core's templates take
// ipmr_family as a parameter and use its types, limits and small accessors to work on IPv4 tables,
// entries and packets. Control often passes both ways: an ipmr_ function calls a template, which
// calls back through ipmr_family into another ipmr_ function. Two spinlocks are shared by these
// files, one for VIF slots and thresholds and one for the unresolved queues.
struct kmem_cache;

// Writers of VIF slots and of an existing entry's thresholds.
extern spinlock_t ipmr_vif_lock;
// The unresolved queues, their counts and timers.
extern spinlock_t ipmr_unres_lock;
// Created by ipmr_init before the family is registered; entries are allocated from it and return
// to it after their grace period.
extern kmem_cache *ipmr_cache_slab;
// Stays constant: each namespace registers from it and keeps the operations that the registration
// returns.
extern const fib_rules_ops ipmr_rules_ops_template;

// A zeroed entry from the slab cache; frees after a grace period.
ipmr_cache_entry *ipmr_cache_alloc(gfp_t flags);
void ipmr_cache_free(ipmr_cache_entry *c);

// The core numbers the shared options alike.
static_assert(MRT_INIT == 200 && MRT_DONE == 201 && MRT_ADD_MFC == 204 && MRT_DEL_MFC == 205 && MRT_VERSION == 206 &&
              MRT_ASSERT == 207 && MRT_ADD_MFC_PROXY == 210 && MRT_DEL_MFC_PROXY == 211 &&
              SIOCGETVIFCNT == 0x89e0 && SIOCGETSGCNT == 0x89e1);

// IPv4's parts of the shared multicast routing core.
struct ipmr_family {
  using table = ipmr_table;
  using entry = ipmr_cache_entry;
  using addr = be32;
  static constexpr const char *name = "mroute";
  static constexpr int max_vifs = MAXVIFS, lines = IPMR_CACHE_LINES;
  static constexpr int unres_max = IPMR_UNRES_MAX;
  static constexpr unsigned unres_qlen = IPMR_UNRES_QLEN;
  static constexpr unsigned long unres_life = IPMR_UNRES_LIFE, assert_gap = IPMR_ASSERT_GAP;
  static constexpr u16 parent_unresolved = IPMR_PARENT_UNRESOLVED, vif_static = VIFF_STATIC;
  static constexpr int entry_static = MFC_STATIC, entry_notify = MFC_NOTIFY;
  static constexpr u8 msg_nocache = IGMPMSG_NOCACHE, msg_wrongvif = IGMPMSG_WRONGVIF;
  static constexpr unsigned hdr_len = sizeof(iphdr);  // the stand-in header of a queued query
  static constexpr u8 rtnl_family = RTNL_FAMILY_IPMR;
  static constexpr unsigned rtnl_group = RTNLGRP_IPV4_MROUTE;
  static constexpr int rta_mfc_stats = RTA_MFC_STATS;
  static constexpr size_t room_unresolved = 36, room_resolved = 76;

  static spinlock_t *vif_lock() { return &ipmr_vif_lock; }
  static spinlock_t *unres_lock() { return &ipmr_unres_lock; }
  // The accessors are templates so that a const entry yields a const reference and a writable one
  // can be assigned through the result.
  template <class E> static auto &origin(E *c) { return c->mfc_origin; }
  template <class E> static auto &group(E *c) { return c->mfc_mcastgrp; }
  template <class E> static auto &parent(E *c) { return c->mfc_parent; }
  template <class T> static auto *lines_of(T *t) { return t->mfc_cache_array; }
  static list_head *unres(table *t) { return &t->mfc_unres_queue; }
  template <class T> static auto *vifs(T *t) { return t->vif_table; }
  // A reference to the pointer itself, so the core can change the daemon as well as read it.
  static sock *&daemon(table *t) { return t->mroute_sk; }
  static bool is_any(be32 a) { return !a.raw; }
  static bool same(be32 a, be32 b) { return a == b; }
  static bool is_multicast(be32 a) { return ipv4_is_multicast(a); }
  static unsigned hash(be32 grp, be32 org) { return ipmr_cache_hash(grp, org); }
  static entry *alloc(gfp_t flags) { return ipmr_cache_alloc(flags); }
  static void free(entry *c) { ipmr_cache_free(c); }
  // ipmr_copy_route tests this pointer before the generation, group and TOS kept beside it, so
  // clearing it alone makes the slot's first copy resolve a route.
  static void vif_prepare(ipmr_vif *v) { v->copy_route = nullptr; }
  static void notify(table *mrt, entry *c, int cmd) { ipmr_route_notify(mrt, c, cmd); }
  static int upcall(table *mrt, skbuff *pkt, int vifi, int type) { return ipmr_upcall(mrt, pkt, vifi, type); }
  static int fill_attrs(table *mrt, skbuff *skb, entry *c, rtmsg *rtm) {
    return ipmr_fill_route_attrs(mrt, skb, c, rtm);
  }
  static void query_fail(net_namespace *net, skbuff *skb, int error);
  // Passes 0 for local because ipmr_input delivers a local packet before it queues a clone; the
  // queued one only needs forwarding.
  static void forward(net_namespace *net, table *mrt, skbuff *skb, entry *c) { ipmr_forward(net, mrt, skb, c, 0); }
  static be32 pkt_source(const skbuff *skb) { return ip_hdr(skb)->saddr; }
  static be32 pkt_group(const skbuff *skb) { return ip_hdr(skb)->daddr; }
  static u8 ttl(const skbuff *skb) { return ip_hdr(skb)->ttl; }
  // The host's own packet looped back is no wrong-interface arrival.
  static bool counts_wrong_vif(skbuff *skb) { return skb_ip_dst(skb)->is_input; }
  static void send_copy(net_namespace *net, table *mrt, skbuff *skb, entry *c, int vifi) {
    ipmr_send_copy(net, mrt, skb, c, vifi);
  }
  static void query_header(skbuff *skb, be32 src, be32 grp) {
    iphdr *iph = ip_hdr(skb);
    iph->version_ihl = 5;
    iph->saddr = src;
    iph->daddr = grp;
  }
  static void show_pair(seq_file *seq, const entry *c);
  static void tables_free(net_namespace *net);
  static void show_vif(seq_file *seq, int vifi, const ipmr_vif *v, const net_device *dev);
  static constexpr const char *vif_file = "ip_mr_vif", *cache_file = "ip_mr_cache";

  // The daemon's socket options and counter ioctls.
  using vif_req = ipmr_vif_req;
  using sg_req = ipmr_sg_req;
  static int req_vif(const vif_req *r) { return r->vifi; }
  static be32 req_source(const sg_req *r) { return r->src; }
  static be32 req_group(const sg_req *r) { return r->grp; }
  using mfc_control = ipmr_cache_control;
  static constexpr bool exact_optlen = true, negative_optlen_fails = false;
  static constexpr u32 version = IPMR_VERSION;
  static int control_parent(const mfc_control *m) { return m->mfcc_parent; }
  static int mfc_add(net_namespace *net, table *mrt, const mfc_control *m, bool by_daemon, int parent) {
    return ipmr_cache_add(net, mrt, m, by_daemon, parent);
  }
  static int mfc_delete(table *mrt, const mfc_control *m, int parent) { return ipmr_cache_delete(mrt, m, parent); }
  // The first waiting entry starts the timer at its own expiry time. With queued at 2 or more, the
  // timer is left as it was, so a new arrival does not put off the expiry of older entries.
  static void unres_added(table *mrt, entry *c, int queued) {
    if (queued == 1) mod_timer(&mrt->ipmr_expire_timer, c->mfc_un.unres.expires);
  }
};
