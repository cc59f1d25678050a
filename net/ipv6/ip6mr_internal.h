// What the IPv6 multicast routing files share among themselves.
#pragma once
#include <veska/ipv6.h>
#include <veska/mroute6.h>
#include <veska/spinlock.h>

struct kmem_cache;

// Writers of interface slots and of an existing entry's thresholds.
extern spinlock_t ip6mr_vif_lock;
// The unresolved queue, its count and timer.
extern spinlock_t ip6mr_unres_lock;
extern kmem_cache *ip6mr_cache_slab;

mfc6_entry *ip6mr_cache_alloc(gfp_t flags);
void ip6mr_cache_free(mfc6_entry *c);
void ip6mr_forward(net_namespace *net, ip6mr_table *mrt, skbuff *skb, mfc6_entry *c);
void ip6mr_unres_destroy(ip6mr_table *mrt, mfc6_entry *c);
void ip6mr_unres_timer(unsigned long data);
// Answers a pending route query with a netlink error and sends it.
void ip6mr_query_fail(net_namespace *net, skbuff *skb, int error);
void ip6mr_route_notify(ip6mr_table *mrt, mfc6_entry *c, int cmd);
void ip6mr_device_forwarding(net_namespace *net, net_device *dev, int delta);
int ip6mr_device_event(notifier_block *nb, unsigned long event, void *ptr);

// The core numbers the shared options alike.
static_assert(MRT6_INIT == 200 && MRT6_DONE == 201 && MRT6_ADD_MFC == 204 && MRT6_DEL_MFC == 205 && MRT6_VERSION == 206 &&
              MRT6_ASSERT == 207 && MRT6_ADD_MFC_PROXY == 210 && MRT6_DEL_MFC_PROXY == 211 &&
              SIOCGETMIFCNT_IN6 == 0x89e0 && SIOCGETSGCNT_IN6 == 0x89e1);

// IPv6's parts of the shared multicast routing core.
struct ip6mr_family {
  using table = ip6mr_table;
  using entry = mfc6_entry;
  using addr = in6_addr;
  static constexpr const char *name = "mroute6";
  static constexpr int max_vifs = MAXMIFS, lines = MFC6_LINES;
  static constexpr int unres_max = MFC6_UNRES_MAX;
  static constexpr unsigned unres_qlen = MFC6_UNRES_QLEN;
  static constexpr unsigned long unres_life = MFC6_UNRES_LIFE, assert_gap = MFC6_ASSERT_GAP;
  static constexpr u16 parent_unresolved = MFC6_PARENT_UNRESOLVED, vif_static = MIFF_STATIC;
  static constexpr int entry_static = MFC6_STATIC, entry_notify = MFC6_NOTIFY;
  static constexpr u8 msg_nocache = MRT6MSG_NOCACHE, msg_wrongvif = MRT6MSG_WRONGMIF;
  static constexpr unsigned hdr_len = sizeof(ipv6hdr);  // the stand-in header of a queued query
  static constexpr u8 rtnl_family = RTNL_FAMILY_IP6MR;
  static constexpr unsigned rtnl_group = RTNLGRP_IPV6_MROUTE;
  static constexpr int rta_mfc_stats = 17;
  static constexpr size_t room_unresolved = 76, room_resolved = 116;

  static spinlock_t *vif_lock() { return &ip6mr_vif_lock; }
  static spinlock_t *unres_lock() { return &ip6mr_unres_lock; }
  template <class E> static auto &origin(E *c) { return c->mf6c_origin; }
  template <class E> static auto &group(E *c) { return c->mf6c_mcastgrp; }
  template <class E> static auto &parent(E *c) { return c->mf6c_parent; }
  template <class T> static auto *lines_of(T *t) { return t->mfc6_cache_array; }
  static list_head *unres(table *t) { return &t->mfc6_unres_queue; }
  template <class T> static auto *vifs(T *t) { return t->vif6_table; }
  static sock *&daemon(table *t) { return t->mroute6_sk; }
  static bool is_any(const in6_addr &a) { return ipv6_addr_any(&a); }
  static bool same(const in6_addr &a, const in6_addr &b) { return ipv6_addr_equal(&a, &b); }
  static bool is_multicast(const in6_addr &a) { return ipv6_addr_is_multicast(&a); }
  static unsigned hash(const in6_addr &grp, const in6_addr &org) { return mfc6_hash(&grp, &org); }
  static entry *alloc(gfp_t flags) { return ip6mr_cache_alloc(flags); }
  static void free(entry *c) { ip6mr_cache_free(c); }
  static void vif_prepare(mif6 *) {}
  static void notify(table *mrt, entry *c, int cmd) { ip6mr_route_notify(mrt, c, cmd); }
  static int upcall(table *mrt, skbuff *pkt, int vifi, int type) { return ip6mr_upcall(mrt, pkt, vifi, type); }
  static int fill_attrs(table *mrt, skbuff *skb, entry *c, rtmsg *rtm) { return ip6mr_fill_mroute(mrt, skb, c, rtm); }
  static void query_fail(net_namespace *net, skbuff *skb, int error) { ip6mr_query_fail(net, skb, error); }
  static void forward(net_namespace *net, table *mrt, skbuff *skb, entry *c) { ip6mr_forward(net, mrt, skb, c); }
  static const in6_addr &pkt_source(const skbuff *skb) { return ipv6_hdr(skb)->saddr; }
  static const in6_addr &pkt_group(const skbuff *skb) { return ipv6_hdr(skb)->daddr; }
  static u8 ttl(const skbuff *skb) { return ipv6_hdr(skb)->hop_limit; }
  static bool counts_wrong_vif(skbuff *) { return true; }
  static void send_copy(net_namespace *net, table *mrt, skbuff *skb, entry *, int vifi);
  static void query_header(skbuff *skb, const in6_addr &src, const in6_addr &grp) {
    ipv6hdr *iph = ipv6_hdr(skb);
    iph->nexthdr = NEXTHDR_NONE;
    iph->saddr = src;
    iph->daddr = grp;
  }
  static void show_pair(seq_file *seq, const entry *c);
  static void tables_free(net_namespace *net);
  static void show_vif(seq_file *seq, int vifi, const mif6 *v, const net_device *dev);
  static constexpr const char *vif_file = "ip6_mr_vif", *cache_file = "ip6_mr_cache";

  // The daemon's socket options and counter ioctls.
  using vif_req = sioc_mif_req6;
  using sg_req = sioc_sg_req6;
  static int req_vif(const vif_req *r) { return r->mifi; }
  static const in6_addr &req_source(const sg_req *r) { return r->src.sin6_addr; }
  static const in6_addr &req_group(const sg_req *r) { return r->grp.sin6_addr; }
  using mfc_control = mf6cctl;
  static constexpr bool exact_optlen = false, negative_optlen_fails = true;
  static constexpr u32 version = IP6MR_VERSION;
  static int control_parent(const mfc_control *m) { return m->mf6cc_parent; }
  static int mfc_add(net_namespace *net, table *mrt, const mfc_control *m, bool by_daemon, int parent) {
    return ip6mr_mfc_add(net, mrt, m, by_daemon, parent);
  }
  static int mfc_delete(table *mrt, const mfc_control *m, int parent) { return ip6mr_mfc_delete(mrt, m, parent); }
  // Each new unresolved entry sweeps the queue and sets the timer.
  static void unres_added(table *mrt, entry *, int) { ip6mr_unres_expire_pass(mrt); }
};
