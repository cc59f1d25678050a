// Policy-routing rules: which routing table a flow is looked up in. The
// core is family-independent; each family registers its operations per
// namespace and adds its default rules. Rules change under the
// routing-netlink lock and are walked under RCU.
#pragma once
#include <veska/flow.h>
#include <veska/list.h>
#include <veska/netdevice.h>
#include <veska/netlink.h>
#include <veska/rcupdate.h>
#include <veska/types.h>

// Each flag is a single bit, so several can be set together in the 32-bit flags word of a rule.
constexpr u32 FIB_RULE_PERMANENT = 0x1, FIB_RULE_INVERT = 0x2, FIB_RULE_UNRESOLVED = 0x4,
              FIB_RULE_IIF_DETACHED = 0x8, FIB_RULE_OIF_DETACHED = 0x10;
enum { FR_ACT_UNSPEC, FR_ACT_TO_TBL, FR_ACT_GOTO, FR_ACT_NOP };
// These numbers travel in netlink messages and come from position alone, so the unused names must
// stay: they keep FRA_PRIORITY at 6, FRA_FWMARK at 10 and FRA_TABLE at 15.
enum {
  FRA_UNSPEC,
  FRA_DST,
  FRA_SRC,
  FRA_IIFNAME,
  FRA_GOTO,
  FRA_UNUSED2,
  FRA_PRIORITY,
  FRA_UNUSED3,
  FRA_UNUSED4,
  FRA_UNUSED5,
  FRA_FWMARK,
  FRA_FLOW,
  FRA_TUN_ID,
  FRA_SUPPRESS_IFGROUP,
  FRA_SUPPRESS_PREFIXLEN,
  FRA_TABLE,
  FRA_FWMASK,
  FRA_OIFNAME,
  // An alias of the last attribute, 17, which gives fib_rule_policy 18 slots; an attribute added
  // after it must move the alias too.
  FRA_MAX = FRA_OIFNAME,
};

// The rule message's fixed header.
struct fib_rule_hdr {
  u8 family;
  u8 dst_len;
  u8 src_len;
  u8 tos;
  // Eight bits hold tables up to 255, while fib_rule::table has 32; table 300 does not fit here
  // and needs the FRA_TABLE attribute.
  u8 table;
  u8 res1;
  u8 res2;
  u8 action;
  u32 flags;
};
// Eight single bytes put flags at offset 8 without padding, which user space relies on.
static_assert(sizeof(fib_rule_hdr) == 12);

struct fib_rule {
  list_head list;
  int iifindex;
  int oifindex;
  u32 mark;
  u32 mark_mask;
  u32 flags;
  u32 table;
  u8 action;
  u32 target;
  u64 tun_id;
  fib_rule *ctarget;  // read under RCU
  net_namespace *fr_net;
  int refcnt;  // atomic
  u32 pref;
  int suppress_ifgroup;
  int suppress_prefixlen;
  char iifname[IFNAMSIZ];
  char oifname[IFNAMSIZ];
  // Rules are walked under RCU, so a reader may still stand on a rule just unlinked; its memory
  // has to outlast the grace period.
  deferred_callback rcu;
};
static_assert(sizeof(fib_rule) <= 112);

constexpr int FIB_LOOKUP_NOREF = 1;
struct fib_lookup_arg {
  void *lookup_ptr;
  void *result;
  fib_rule *rule;
  u32 table;
  int flags;
};

// One family's rules in one namespace: the counters, rules_list and fro_net belong to that
// instance, while the callbacks supply what differs between families.
struct fib_rules_ops {
  int family;
  list_head list;
  int rule_size;
  int addr_size;
  int unresolved_rules;
  int nr_goto_rules;
  int (*action)(fib_rule *rule, flowi *fl, int flags, fib_lookup_arg *arg);
  bool (*suppress)(fib_rule *rule, fib_lookup_arg *arg);
  int (*match)(fib_rule *rule, flowi *fl, int flags);
  int (*configure)(fib_rule *rule, skbuff *skb, fib_rule_hdr *frh, netlink_attr **tb);
  int (*delete_rule)(fib_rule *rule);
  int (*compare)(fib_rule *rule, fib_rule_hdr *frh, netlink_attr **tb);
  int (*fill)(fib_rule *rule, skbuff *skb, fib_rule_hdr *frh);
  size_t (*nlmsg_payload)(fib_rule *rule);
  void (*flush_cache)(fib_rules_ops *ops);
  int nlgroup;
  const netlink_attr_policy *policy;
  list_head rules_list;
  module *owner;
  net_namespace *fro_net;
  deferred_callback rcu;
};

// The add does not test for zero, so the caller must already know the rule is held; raising a
// count from 0 would not stop a release under way.
static inline void fib_rule_get(fib_rule *rule) { __atomic_fetch_add(&rule->refcnt, 1, __ATOMIC_RELAXED); }
void fib_rule_put(fib_rule *rule);

// The attributes rule messages of every family take.
extern const netlink_attr_policy fib_rule_policy[FRA_MAX + 1];

// The template is const, so its list heads and counters cannot be the live ones; later calls take
// the returned pointer.
fib_rules_ops *fib_rules_register(const fib_rules_ops *tmpl, net_namespace *net);
void fib_rules_unregister(fib_rules_ops *ops);
[[nodiscard]] int fib_default_rule_add(fib_rules_ops *ops, u32 pref, u32 table, u32 flags);
int fib_rules_lookup(fib_rules_ops *ops, flowi *fl, int flags, fib_lookup_arg *arg);
int fib_nl_newrule(skbuff *skb, nlmsghdr *nlh);
int fib_nl_delrule(skbuff *skb, nlmsghdr *nlh);

// Lightweight tunnels: encapsulation state routes may carry.
enum { LWTUNNEL_ENCAP_NONE, LWTUNNEL_ENCAP_MPLS, LWTUNNEL_ENCAP_IP, LWTUNNEL_ENCAP_ILA, LWTUNNEL_ENCAP_IP6,
       __LWTUNNEL_ENCAP_MAX };
// The sentinel is 5, one past LWTUNNEL_ENCAP_IP6, so the highest valid type is 4.
constexpr int LWTUNNEL_ENCAP_MAX = __LWTUNNEL_ENCAP_MAX - 1;
constexpr u16 LWTUNNEL_STATE_OUTPUT_REDIRECT = 0x1, LWTUNNEL_STATE_INPUT_REDIRECT = 0x2;

struct lwtunnel_state {
  u16 type;
  u16 flags;
  int refcnt;  // atomic
  int (*orig_output)(net_namespace *net, sock *sk, skbuff *skb);
  int (*orig_input)(skbuff *skb);
  int len;
  // Encapsulation-specific bytes follow the header in the same allocation. With 4-byte pointers
  // the fields before end at 20, and the alignment moves data to 24 so that it can hold 64-bit
  // members.
  alignas(8) u8 data[];
};

struct lwtunnel_encap_ops {
  int (*build_state)(net_device *dev, netlink_attr *encap, unsigned family, const void *cfg, lwtunnel_state **ts);
  int (*output)(net_namespace *net, sock *sk, skbuff *skb);
  int (*input)(skbuff *skb);
  int (*fill_encap)(skbuff *skb, lwtunnel_state *lwtstate);
  int (*get_encap_size)(lwtunnel_state *lwtstate);
  int (*cmp_encap)(lwtunnel_state *a, lwtunnel_state *b);
};

[[nodiscard]] int lwtunnel_encap_add_ops(const lwtunnel_encap_ops *op, unsigned num);
int lwtunnel_encap_del_ops(const lwtunnel_encap_ops *op, unsigned num);
lwtunnel_state *lwtunnel_state_alloc(int hdr_len);
// Drops one count of a state (none is fine); the last frees it.
void lwtstate_put(lwtunnel_state *lws);
int lwtunnel_build_state(net_device *dev, u16 encap_type, netlink_attr *encap, unsigned family, const void *cfg,
                         lwtunnel_state **lws);
int lwtunnel_fill_encap(skbuff *skb, lwtunnel_state *lwtstate);
int lwtunnel_get_encap_size(lwtunnel_state *lwtstate);
int lwtunnel_cmp_encap(lwtunnel_state *a, lwtunnel_state *b);
// No tunnel state is passed here or to lwtunnel_input, unlike the fill, size and compare calls, so
// it has to be reached through the packet.
int lwtunnel_output(net_namespace *net, sock *sk, skbuff *skb);
int lwtunnel_input(skbuff *skb);
