// What every queueing discipline shares beyond the qdisc record: the
// registry of kinds with the default one, handles and the device's qdisc
// list, class operations and walks, backlog propagation, size and rate
// tables, the wake-up timer and the class hash.
//
// Locking: the registry, the device lists, the tables and class hashes
// change under the routing-netlink lock; the transmit path reads size
// tables without locks, so they are freed after a grace period.
#pragma once
#include <veska/hrtimer.h>
#include <veska/list.h>
#include <veska/netlink_attr.h>
#include <veska/rcupdate.h>
#include <veska/sch_generic.h>

constexpr u32 TC_H_MAJ_MASK = 0xFFFF0000u, TC_H_MIN_MASK = 0x0000FFFFu;
static inline u32 TC_H_MAJ(u32 h) { return h & TC_H_MAJ_MASK; }
static inline u32 TC_H_MIN(u32 h) { return h & TC_H_MIN_MASK; }
static inline u32 TC_H_MAKE(u32 maj, u32 min) { return (maj & TC_H_MAJ_MASK) | (min & TC_H_MIN_MASK); }

// Verdicts of an enqueue beyond the low nibble.
constexpr int __NET_XMIT_STOLEN = 0x00010000, __NET_XMIT_BYPASS = 0x00020000;

struct nlmsghdr;
struct netlink_dump_state;
struct tcmsg;
struct tcf_proto;
struct gnet_dump;
struct qdisc_walker;

struct qdisc_class_ops {
  netdev_tx_queue *(*select_queue)(qdisc *sch, tcmsg *t);
  int (*graft)(qdisc *sch, unsigned long cl, qdisc *n, qdisc **old);
  qdisc *(*leaf)(qdisc *sch, unsigned long cl);
  void (*qlen_notify)(qdisc *sch, unsigned long cl);
  unsigned long (*get)(qdisc *sch, u32 classid);
  void (*put)(qdisc *sch, unsigned long cl);
  int (*change)(qdisc *sch, u32 classid, u32 parentid, netlink_attr **tca, unsigned long *arg);
  int (*delete_class)(qdisc *sch, unsigned long cl);
  void (*walk)(qdisc *sch, qdisc_walker *arg);
  tcf_proto **(*tcf_chain)(qdisc *sch, unsigned long cl);
  unsigned long (*bind_tcf)(qdisc *sch, unsigned long parent, u32 classid);
  void (*unbind_tcf)(qdisc *sch, unsigned long cl);
  int (*dump)(qdisc *sch, unsigned long cl, skbuff *skb, tcmsg *t);
  int (*dump_stats)(qdisc *sch, unsigned long cl, gnet_dump *d);
};

struct qdisc_walker {
  int stop;
  int skip;
  int count;
  int (*fn)(qdisc *sch, unsigned long cl, qdisc_walker *w);
};

// Registry.
[[nodiscard]] int register_qdisc(qdisc_ops *qops);
int unregister_qdisc(qdisc_ops *qops);
const qdisc_ops *qdisc_lookup_ops(const netlink_attr *kind);
const qdisc_ops *qdisc_lookup_default(const char *name);
void qdisc_get_default(char *name, size_t len);
[[nodiscard]] int qdisc_set_default(const char *name);
extern const qdisc_ops *default_qdisc_ops;
extern qdisc_ops fq_codel_qdisc_ops;
extern qdisc_ops blackhole_qdisc_ops;

// Handles and lists.
qdisc *qdisc_match_from_root(qdisc *root, u32 handle);
qdisc *qdisc_lookup(net_device *dev, u32 handle);
qdisc *qdisc_leaf(qdisc *p, u32 classid);
void qdisc_list_add(qdisc *q);
void qdisc_list_del(qdisc *q);
int qdisc_check_loop(qdisc *q, qdisc *p, int depth);
void qdisc_tree_reduce_backlog(qdisc *sch, int n, unsigned len);
void qdisc_warn_nonwc(const char *txt, qdisc *qdisc);
skbuff *qdisc_peek_dequeued(qdisc *sch);

// The wake-up timer.
struct qdisc_watchdog {
  hrtimer timer;
  qdisc *qdisc;
};
void qdisc_watchdog_init(qdisc_watchdog *wd, qdisc *qdisc);
void qdisc_watchdog_schedule_ns(qdisc_watchdog *wd, u64 expires, bool throttle);
void qdisc_watchdog_cancel(qdisc_watchdog *wd);

// Size tables: the transmit path's packet length per discipline.
struct tc_sizespec {
  u8 cell_log;
  u8 size_log;
  s16 cell_align;
  s32 overhead;
  u32 linklayer;
  u32 mpu;
  u32 mtu;
  u32 tsize;
};
static_assert(sizeof(tc_sizespec) == 24);
struct qdisc_size_table {
  deferred_callback rcu;
  list_head list;
  tc_sizespec szopts;
  int refcnt;
  u16 data[];
};
qdisc_size_table *qdisc_get_stab(const netlink_attr *opt);  // or an error pointer
void qdisc_put_stab(qdisc_size_table *tab);
void __qdisc_calculate_pkt_len(skbuff *skb, const qdisc_size_table *stab);

// Rate tables, for disciplines outside the image.
struct qdisc_rate_table {
  tc_ratespec rate;
  u32 data[256];
  qdisc_rate_table *next;
  int refcnt;
};
static_assert(sizeof(tc_ratespec) == 12);
qdisc_rate_table *qdisc_get_rtab(tc_ratespec *r, const netlink_attr *tab);
void qdisc_put_rtab(qdisc_rate_table *tab);

// The class hash of class-based disciplines.
struct qdisc_class_common {
  u32 classid;
  hlist_node hnode;
};
struct qdisc_class_hash {
  hlist_head *hash;
  unsigned hashsize;
  unsigned hashmask;
  unsigned hashelems;
};
[[nodiscard]] int qdisc_class_hash_init(qdisc_class_hash *h);
void qdisc_class_hash_insert(qdisc_class_hash *h, qdisc_class_common *cl);
void qdisc_class_hash_remove(qdisc_class_hash *h, qdisc_class_common *cl);
void qdisc_class_hash_grow(qdisc *sch, qdisc_class_hash *h);
void qdisc_class_hash_destroy(qdisc_class_hash *h);
qdisc_class_common *qdisc_class_find(const qdisc_class_hash *h, u32 id);

// The /proc/net/psched line.
int psched_show_line(char *buf, size_t len);
int pktsched_init();

// --- Traffic-control messages: qdiscs and classes ---
// The header after the netlink header of messages 36..50.
struct tcmsg {
  u8 tcm_family;
  u8 tcm__pad1;
  u16 tcm__pad2;
  s32 tcm_ifindex;
  u32 tcm_handle;
  u32 tcm_parent;
  u32 tcm_info;
};
static_assert(sizeof(tcmsg) == 20);

enum : int {
  TCA_UNSPEC,
  TCA_KIND,
  TCA_OPTIONS,
  TCA_STATS,
  TCA_XSTATS,
  TCA_RATE,
  TCA_FCNT,
  TCA_STATS2,
  TCA_STAB,
  TCA_MAX = TCA_STAB
};

// Request handlers, registered by the scheduler's start-up.
int tc_qdisc_messages_register();
int tc_get_qdisc(skbuff *skb, nlmsghdr *n);
int tc_modify_qdisc(skbuff *skb, nlmsghdr *n);
int tc_dump_qdisc(skbuff *skb, netlink_dump_state *cb);
int tc_ctl_tclass(skbuff *skb, nlmsghdr *n);
int tc_dump_tclass(skbuff *skb, netlink_dump_state *cb);

// Creation, grafting and the messages that describe them. Callers hold
// the routing-netlink lock.
qdisc *qdisc_create(net_device *dev, netdev_tx_queue *dev_queue, qdisc *p, u32 parent, u32 handle,
                    netlink_attr **tca, int *errp);
int qdisc_graft(net_device *dev, qdisc *parent, skbuff *skb, nlmsghdr *n, u32 classid, qdisc *new_q,
                qdisc *old);
int qdisc_notify(skbuff *oskb, nlmsghdr *n, u32 clid, qdisc *old, qdisc *new_q);
int tclass_notify(skbuff *oskb, nlmsghdr *n, qdisc *q, unsigned long cl, int event);
int tc_fill_qdisc(skbuff *skb, qdisc *q, u32 clid, u32 portid, u32 seq, u16 flags, int event);
int tc_fill_tclass(skbuff *skb, qdisc *q, unsigned long cl, u32 portid, u32 seq, u16 flags, int event);
// --- end of traffic-control messages ---

// Attributes of a size table.
enum { TCA_STAB_UNSPEC, TCA_STAB_BASE, TCA_STAB_DATA, TCA_STAB_MAX = TCA_STAB_DATA };

// The priority band of control traffic (spanning tree, listener reports).
constexpr u32 TC_PRIO_CONTROL = 7;
