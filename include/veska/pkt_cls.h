// Classifiers: kinds registered at run time, their instances on a qdisc's
// chains sorted by priority, the classification walk the qdiscs and the
// receive path run, and the extensions through which a filter carries
// actions.
//
// Locking: chains and the registry change under the routing-netlink lock;
// classification walks the chains without locks, so an instance is freed
// only after a grace period.
#pragma once
#include <veska/list.h>
#include <veska/netlink_attr.h>
#include <veska/pkt_sched.h>
#include <veska/rcupdate.h>

struct module;
struct net_namespace;
struct netlink_dump_state;
struct tcmsg;

// Verdicts of classification and actions.
constexpr int TC_ACT_UNSPEC = -1, TC_ACT_OK = 0, TC_ACT_RECLASSIFY = 1, TC_ACT_SHOT = 2, TC_ACT_PIPE = 3,
              TC_ACT_STOLEN = 4, TC_ACT_QUEUED = 5, TC_ACT_REPEAT = 6, TC_ACT_REDIRECT = 7;
// A buffer's tc_verdict bit: skip classification once.
constexpr u16 TC_NCLS = 0x100;

// The protocol number of an instance that sees every buffer.
constexpr u16 TC_PROTO_ALL = 0x0003;

// What a classifier found: the class (a qdisc's class reference) and its id.
struct tcf_result {
  unsigned long cls;
  u32 classid;
};

struct tcf_proto;
struct tcf_walker {
  int stop;
  int skip;
  int count;
  int (*fn)(tcf_proto *tp, unsigned long arg, tcf_walker *w);
};

struct tcf_proto_ops {
  list_head head;
  char kind[16];
  int (*classify)(skbuff *skb, const tcf_proto *tp, tcf_result *res);
  int (*init)(tcf_proto *tp);
  bool (*destroy)(tcf_proto *tp, bool force);
  unsigned long (*get)(tcf_proto *tp, u32 handle);
  int (*change)(net_namespace *net, skbuff *in_skb, tcf_proto *tp, unsigned long base, u32 handle,
                netlink_attr **tca, unsigned long *arg, bool ovr);
  int (*delete_filter)(tcf_proto *tp, unsigned long arg);
  void (*walk)(tcf_proto *tp, tcf_walker *arg);
  int (*dump)(net_namespace *net, tcf_proto *tp, unsigned long fh, skbuff *skb, tcmsg *t);
  module *owner;
};

struct tcf_proto {
  tcf_proto *next;  // read without locks by classification
  void *root;
  int (*classify)(skbuff *skb, const tcf_proto *tp, tcf_result *res);
  be16 protocol;
  u32 prio;  // upper 16 bits only
  u32 classid;
  qdisc *q;
  void *data;
  const tcf_proto_ops *ops;
  deferred_callback rcu;
};

// A filter's actions. action is the attribute number of the action table,
// police that of the old policer form; 0 where the kind supports neither.
constexpr u32 TCA_OLD_COMPAT = 6;
struct tcf_exts {
  u32 type;
  list_head actions;
  int action;
  int police;
};
static inline void tcf_exts_init(tcf_exts *exts, int action, int police) {
  exts->type = 0;
  INIT_LIST_HEAD(&exts->actions);
  exts->action = action;
  exts->police = police;
}
static inline bool tcf_exts_is_available(const tcf_exts *exts) { return !list_empty(&exts->actions); }

// Registry.
[[nodiscard]] int register_tcf_proto_ops(tcf_proto_ops *ops);
int unregister_tcf_proto_ops(tcf_proto_ops *ops);
const tcf_proto_ops *tcf_proto_lookup_ops(const netlink_attr *kind);

// Classification: the first verdict of 0 or more, -1 when nothing matched.
int tc_classify(skbuff *skb, const tcf_proto *tp, tcf_result *res, bool compat_mode);
bool tcf_destroy(tcf_proto *tp, bool force);
void tcf_destroy_chain(tcf_proto **fl);

// Extensions.
[[nodiscard]] int tcf_exts_validate(net_namespace *net, tcf_proto *tp, netlink_attr **tb, netlink_attr *rate_tlv,
                                    tcf_exts *exts, bool ovr);
void tcf_exts_change(tcf_proto *tp, tcf_exts *dst, tcf_exts *src);
void tcf_exts_destroy(tcf_exts *exts);
int tcf_exts_dump(skbuff *skb, tcf_exts *exts);
int tcf_exts_dump_stats(skbuff *skb, tcf_exts *exts);
// Runs a filter's actions on a match: their verdict, or 0 without actions.
int tcf_exts_exec(skbuff *skb, tcf_exts *exts, tcf_result *res);

// Filter messages.
int tc_ctl_tfilter(skbuff *skb, nlmsghdr *n);
int tc_dump_tfilter(skbuff *skb, netlink_dump_state *cb);

// Module requests of the traffic-control frameworks ("cls_%s", "act_%s",
// "ematch-kind-%u"), with the name already formatted.
extern int (*tcf_request_module)(const char *name);
