// Actions: kinds registered at run time, each with its table of records
// addressed by index, created and bound from netlink attributes, run in
// order on the buffers a filter matched.
//
// Locking: kind tables are walked and changed with bottom halves disabled;
// registration and creation run under the routing-netlink lock. Records are
// freed after a grace period because execution takes no lock.
#pragma once
#include <veska/gen_stats.h>
#include <veska/list.h>
#include <veska/pkt_cls.h>
#include <veska/rcupdate.h>
#include <veska/spinlock.h>

// Attributes of an action message, and of one action inside its table.
constexpr int TCA_ACT_TAB = 1, TCAA_MAX = 1;
constexpr int TCA_ACT_UNSPEC = 0, TCA_ACT_KIND = 1, TCA_ACT_OPTIONS = 2, TCA_ACT_INDEX = 3, TCA_ACT_STATS = 4,
              TCA_ACT_MAX = 4;
constexpr int TCA_ACT_MAX_PRIO = 32;
constexpr int TCA_ACT_NOBIND = 0, TCA_ACT_BIND = 1, TCA_ACT_NOUNBIND = 0, TCA_ACT_UNBIND = 1, TCA_ACT_NOREPLACE = 0, TCA_ACT_REPLACE = 1;

// The 4-byte header of an action message.
struct tcamsg {
  u8 tca_family;
  u8 tca__pad1;
  u16 tca__pad2;
};
static_assert(sizeof(tcamsg) == 4);

struct tcf_hashinfo {
  hlist_head *htab;
  unsigned hmask;
  u32 index;  // the last one handed out
};

struct tcf_t {
  u64 install;
  u64 lastuse;
  u64 expires;
};

// The head of every action record; a kind's private data follows it.
struct tcf_common {
  hlist_node tcfc_head;
  u32 tcfc_index;
  int tcfc_refcnt;
  int tcfc_bindcnt;
  int tcfc_capab;
  int tcfc_action;
  tcf_t tcfc_tm;
  gnet_stats_basic_packed tcfc_bstats;
  gnet_stats_queue tcfc_qstats;
  gnet_stats_rate_est64 tcfc_rate_est;
  spinlock_t tcfc_lock;
  deferred_callback tcfc_rcu;
  gnet_stats_basic_cpu *cpu_bstats;
  gnet_stats_queue *cpu_qstats;
};

struct tc_action_ops;
struct tc_action {
  void *priv;  // the tcf_common record
  const tc_action_ops *ops;
  u32 type;  // TCA_OLD_COMPAT for the old policer form
  int order;
  list_head list;
};
static inline tcf_common *tcf_act_common(const tc_action *a) { return (tcf_common *)a->priv; }

struct tc_action_ops {
  list_head head;
  tcf_hashinfo *hinfo;
  char kind[16];
  int type;
  module *owner;
  int (*act)(skbuff *skb, const tc_action *a, tcf_result *res);
  int (*dump)(skbuff *skb, tc_action *a, int bind, int ref);
  void (*cleanup)(tc_action *a, int bind);
  int (*lookup)(tc_action *a, u32 index);
  int (*init)(net_namespace *net, netlink_attr *nla, netlink_attr *est, tc_action *a, int ovr, int bind);
  int (*walk)(skbuff *skb, netlink_dump_state *cb, int type, tc_action *a);
};

// Registration and tables.
[[nodiscard]] int tcf_register_action(tc_action_ops *ops, unsigned mask);
int tcf_unregister_action(tc_action_ops *ops);
tcf_common *tcf_hash_lookup(u32 index, tcf_hashinfo *hinfo);
u32 tcf_hash_new_index(tcf_hashinfo *hinfo);
int tcf_hash_search(tc_action *a, u32 index);
int tcf_hash_check(u32 index, tc_action *a, int bind);
[[nodiscard]] int tcf_hash_create(u32 index, netlink_attr *est, tc_action *a, int size, int bind, bool cpustats);
void tcf_hash_insert(tc_action *a);
void tcf_hash_cleanup(tc_action *a, netlink_attr *est);
int __tcf_hash_release(tc_action *a, bool bind, bool strict);
static inline int tcf_hash_release(tc_action *a, bool bind) { return __tcf_hash_release(a, bind, false); }
int tcf_generic_walker(skbuff *skb, netlink_dump_state *cb, int type, tc_action *a);

// Execution: the list's verdict, -1 for an empty list.
int tcf_action_exec(skbuff *skb, const list_head *actions, tcf_result *res);

// Creation and release.
tc_action *tcf_action_init_1(net_namespace *net, netlink_attr *nla, netlink_attr *est, const char *name, int ovr,
                             int bind, int *err);
[[nodiscard]] int tcf_action_init(net_namespace *net, netlink_attr *nla, netlink_attr *est, const char *name, int ovr,
                                  int bind, list_head *actions);
int tcf_action_destroy(list_head *actions, int bind);

// Dumping.
int tcf_action_dump_1(skbuff *skb, tc_action *a, int bind, int ref);
int tcf_action_dump_old(skbuff *skb, tc_action *a, int bind, int ref);
int tcf_action_dump(skbuff *skb, list_head *actions, int bind, int ref);
int tcf_action_copy_stats(skbuff *skb, tc_action *a, int compat_mode);
int tca_get_fill(skbuff *skb, list_head *actions, u32 portid, u32 seq, u16 flags, int event, int bind, int ref);

// Action messages.
int tc_ctl_action(skbuff *skb, nlmsghdr *n);
int tc_dump_action(skbuff *skb, netlink_dump_state *cb);
