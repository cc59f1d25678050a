// Netfilter: ordered hook lists per namespace, family and hook point, the
// verdicts hook functions return, the hand-off of queued packets to a
// user-space queue handler and their re-injection, the per-family
// operations, loggers and socket-option ranges. The image registers no hook
// function of its own; filtering modules do.
#pragma once
#include <veska/list.h>
#include <veska/net_namespace.h>
#include <veska/types.h>

struct skbuff;
struct sock;
struct net_device;
struct module;
struct flowi;
struct dst_entry;

// Families with hook lists.
enum {
  NFPROTO_UNSPEC = 0,
  NFPROTO_INET = 1,
  NFPROTO_IPV4 = 2,
  NFPROTO_ARP = 3,
  NFPROTO_NETDEV = 5,
  NFPROTO_BRIDGE = 7,
  NFPROTO_IPV6 = 10,
};

// Hook points of IPv4, IPv6 and the bridge.
enum nf_inet_hooks {
  NF_INET_PRE_ROUTING,
  NF_INET_LOCAL_IN,
  NF_INET_FORWARD,
  NF_INET_LOCAL_OUT,
  NF_INET_POST_ROUTING,
};
// The bridge's hook points, at the same numbers.
constexpr unsigned NF_BR_PRE_ROUTING = 0, NF_BR_LOCAL_IN = 1, NF_BR_FORWARD = 2, NF_BR_LOCAL_OUT = 3,
                   NF_BR_POST_ROUTING = 4;

// The verdict word: low byte the verdict; drop carries an error and queue a
// queue number in bits 16-31; bit 15 lets a queued packet bypass a queue
// nobody listens on.
constexpr unsigned NF_DROP = 0;
constexpr unsigned NF_ACCEPT = 1;
constexpr unsigned NF_STOLEN = 2;
constexpr unsigned NF_QUEUE = 3;
constexpr unsigned NF_REPEAT = 4;
constexpr unsigned NF_STOP = 5;
constexpr unsigned NF_VERDICT_MASK = 0xff;
constexpr unsigned NF_VERDICT_QMASK = 0xffff0000;
constexpr unsigned NF_VERDICT_QBITS = 16;
constexpr unsigned NF_VERDICT_FLAG_QUEUE_BYPASS = 0x8000;
static constexpr unsigned NF_QUEUE_NR(unsigned n) { return (n << NF_VERDICT_QBITS) | NF_QUEUE; }
static constexpr unsigned NF_DROP_ERR(int err) { return ((unsigned)-err << 16) | NF_DROP; }

using nf_continuation = int (*)(net_namespace *net, sock *sk, skbuff *skb);

// A hook point's threshold that skips no hook: below every priority.
constexpr int NF_HOOK_THRESH_NONE = (int)0x80000000;

// Where a hook goes in its chain (lower runs first, equal ones in the order
// they were registered). The numbers are the ones filtering modules agree
// on, so that a module's hook lands before or after another's work on the
// packet: defragmentation ahead of connection tracking, tracking ahead of
// rewriting, filtering between the two address translations. IPv6 and the
// bridge use the same numbers.
enum nf_ip_hook_priorities : int {
  NF_IP_PRI_FIRST = (int)0x80000000,
  NF_IP_PRI_CONNTRACK_DEFRAG = -400,
  NF_IP_PRI_RAW = -300,
  NF_IP_PRI_CONNTRACK = -200,
  NF_IP_PRI_MANGLE = -150,
  NF_IP_PRI_NAT_DST = -100,
  NF_IP_PRI_FILTER = 0,
  NF_IP_PRI_SECURITY = 50,
  NF_IP_PRI_NAT_SRC = 100,
  NF_IP_PRI_CONNTRACK_CONFIRM = 0x7fffffff,
  NF_IP_PRI_LAST = 0x7fffffff,
};

struct nf_hook_point_state {
  unsigned hook;
  int thresh;  // hooks with a lower priority are skipped (NF_HOOK_THRESH_NONE: none)
  u8 pf;
  net_device *in;
  net_device *out;
  sock *sk;
  net_namespace *net;
  list_head *hook_list;
  nf_continuation okfn;
};

using nf_hookfn = unsigned (*)(void *priv, skbuff *skb, const nf_hook_point_state *state);

struct nf_hook_ops {
  list_head list;  // on the all-namespaces list only
  nf_hookfn hook;
  net_device *dev;
  void *priv;
  u8 pf;
  unsigned hooknum;
  int priority;
};

// One registration in one namespace: the traversal reads the private copy.
struct nf_hook_list_entry {
  const nf_hook_ops *orig_ops;
  nf_hook_ops ops;
};

struct nf_queue_entry {
  list_head list;
  skbuff *skb;
  unsigned id;
  nf_hook_ops *elem;  // the copy in the hook entry that queued the packet
  nf_hook_point_state state;
  u16 size;           // fixed part plus the family's route key
  alignas(8) u8 route_key[];
};

struct nf_queue_ops {
  int (*outfn)(nf_queue_entry *entry, unsigned queuenum);
  void (*nf_hook_drop)(net_namespace *net, const nf_hook_ops *ops);
};

struct nf_afinfo {
  u16 family;
  u16 (*checksum)(skbuff *skb, unsigned hook, unsigned dataoff, u8 protocol);
  u16 (*checksum_partial)(skbuff *skb, unsigned hook, unsigned dataoff, unsigned len, u8 protocol);
  int (*route)(net_namespace *net, dst_entry **dst, flowi *fl, bool strict);
  void (*saveroute)(const skbuff *skb, nf_queue_entry *entry);
  int (*reroute)(net_namespace *net, skbuff *skb, const nf_queue_entry *entry);
  int route_key_size;
};
extern const nf_afinfo *nf_afinfo_table[NFPROTO_NUMPROTO];
static inline const nf_afinfo *nf_get_afinfo(unsigned short family) {
  return __atomic_load_n(&nf_afinfo_table[family], __ATOMIC_ACQUIRE);
}

[[nodiscard]] int nf_hook_slow(skbuff *skb, nf_hook_point_state *state);
[[nodiscard]] int nf_register_net_hook(net_namespace *net, const nf_hook_ops *reg);
void nf_unregister_net_hook(net_namespace *net, const nf_hook_ops *reg);
[[nodiscard]] int nf_register_net_hooks(net_namespace *net, const nf_hook_ops *reg, unsigned n);
void nf_unregister_net_hooks(net_namespace *net, const nf_hook_ops *reg, unsigned n);
[[nodiscard]] int nf_register_hook(nf_hook_ops *reg);
void nf_unregister_hook(nf_hook_ops *reg);
[[nodiscard]] int nf_register_hooks(nf_hook_ops *reg, unsigned n);
void nf_unregister_hooks(nf_hook_ops *reg, unsigned n);
void nf_register_afinfo(const nf_afinfo *afinfo);
void nf_unregister_afinfo(const nf_afinfo *afinfo);
void nf_register_queue_handler(const nf_queue_ops *qh);
void nf_unregister_queue_handler();
void nf_reinject(nf_queue_entry *entry, unsigned verdict);
// A packet handed to a transport leaves connection tracking and bridge
// filtering behind: their references go.
void nf_reset(skbuff *skb);
void nf_queue_entry_get_refs(nf_queue_entry *entry);
void nf_queue_entry_release_refs(nf_queue_entry *entry);
void nf_ct_attach(skbuff *nskb, const skbuff *skb);
void nf_conntrack_destroy(void *ct);
[[nodiscard]] int skb_make_writable(skbuff *skb, unsigned writable_len);
// Sets up netfilter and its logging for every namespace; the socket layer's
// start-up calls it.
[[nodiscard]] int netfilter_init();

// Hooks filled by connection-tracking modules; empty in the image.
extern void (*nf_ct_destroy)(void *ct);
extern void (*ip_ct_attach)(skbuff *nskb, const skbuff *skb);
extern const void *nfnl_ct_hook;
extern const void *nf_ipv6_ops;
extern void (*nf_nat_decode_session_hook)(skbuff *skb, flowi *fl);
struct nf_conntrack_zone {
  u16 id;
  u8 flags;
  u8 dir;
};
extern const nf_conntrack_zone nf_ct_zone_dflt;
extern bool nf_skb_duplicated;

// The hook-point convention: an empty list costs one test; otherwise the
// hooks run and a result of 1 means the caller continues with the packet.
static inline bool nf_hook_list_active(const net_namespace *net, u8 pf, unsigned hook) {
  const list_head *h = &net->nf.hooks[pf][hook];
  return __atomic_load_n(&h->next, __ATOMIC_ACQUIRE) != h;
}

// The walk nf_hook_slow makes, inline for a hook point's own out-of-line
// function that has built the state. The first hook is called here and,
// as long as it accepts and is the only one, nothing but the packet, the
// hook and the state is kept across its call and no second frame is built;
// a second hook, or a verdict other than accept, goes to nf_hook_resume,
// which walks on, repeats, queues or drops as nf_hook_slow would. The list
// head is read from the state afresh after the call, as the walk reads it.
// 1 means continue.
[[nodiscard]] int nf_hook_resume(skbuff *skb, nf_hook_point_state *state, nf_hook_ops *elem, unsigned verdict);
static inline __attribute__((always_inline)) int nf_hook_walk(skbuff *skb, nf_hook_point_state *state) {
  // One processor: the publisher's release ordering is all a reader needs.
  list_head *pos = __atomic_load_n(&state->hook_list->next, __ATOMIC_RELAXED);
  if (pos == state->hook_list) return 1;
  nf_hook_ops *elem = (nf_hook_ops *)((char *)pos - __builtin_offsetof(nf_hook_ops, list));
  unsigned verdict = NF_ACCEPT;
  if (state->thresh <= elem->priority) verdict = elem->hook(elem->priv, skb, state);
  if (verdict == NF_ACCEPT && __atomic_load_n(&elem->list.next, __ATOMIC_RELAXED) == state->hook_list) return 1;
  return nf_hook_resume(skb, state, elem, verdict);
}

static inline __attribute__((always_inline)) int NF_HOOK(u8 pf, unsigned hook, net_namespace *net, sock *sk, skbuff *skb, net_device *in,
                          net_device *out, nf_continuation okfn) {
  if (!nf_hook_list_active(net, pf, hook)) return okfn(net, sk, skb);
  nf_hook_point_state state = {hook, NF_HOOK_THRESH_NONE, pf, in, out, sk, net, &net->nf.hooks[pf][hook], okfn};
  int ret = nf_hook_slow(skb, &state);
  return ret == 1 ? okfn(net, sk, skb) : ret;
}

// Loggers.
enum nf_log_type { NF_LOG_TYPE_LOG = 0, NF_LOG_TYPE_ULOG = 1, NF_LOG_TYPE_MAX };
struct nf_loginfo {
  u8 type;
};
using nf_logfn = void (*)(net_namespace *net, u8 pf, unsigned hooknum, const skbuff *skb, const net_device *in,
                          const net_device *out, const nf_loginfo *li, const char *prefix);
struct nf_logger {
  const char *name;
  nf_log_type type;
  nf_logfn logfn;
  module *me;
};

constexpr unsigned NF_LOG_S_SIZE = 1019;
struct nf_log_buf {
  unsigned count;
  char buf[NF_LOG_S_SIZE + 1];
};

[[nodiscard]] int nf_log_register(u8 pf, nf_logger *logger);
void nf_log_unregister(nf_logger *logger);
[[nodiscard]] int nf_log_bind_pf(net_namespace *net, u8 pf, const nf_logger *logger);
void nf_log_unbind_pf(net_namespace *net, u8 pf);
void nf_log_set(net_namespace *net, u8 pf, const nf_logger *logger);
void nf_log_unset(net_namespace *net, const nf_logger *logger);
[[nodiscard]] int nf_logger_find_get(int pf, nf_log_type type);
void nf_logger_put(int pf, nf_log_type type);
void nf_logger_request_module(int pf, nf_log_type type);
__printf(8, 9) void nf_log_packet(net_namespace *net, u8 pf, unsigned hooknum, const skbuff *skb,
                                   const net_device *in, const net_device *out, const nf_loginfo *li,
                                   const char *fmt, ...);
__printf(8, 9) void nf_log_trace(net_namespace *net, u8 pf, unsigned hooknum, const skbuff *skb,
                                  const net_device *in, const net_device *out, const nf_loginfo *li,
                                  const char *fmt, ...);
nf_log_buf *nf_log_buf_open();
__printf(2, 3) int nf_log_buf_add(nf_log_buf *m, const char *fmt, ...);
void nf_log_buf_close(nf_log_buf *m);
[[nodiscard]] int netfilter_log_init();

// Socket-option ranges claimed by filtering modules: [min, max).
struct nf_sockopt_range {
  list_head list;
  u8 pf;
  int set_optmin;
  int set_optmax;
  int (*set)(sock *sk, int optval, u32 user, unsigned len);
  int get_optmin;
  int get_optmax;
  int (*get)(sock *sk, int optval, u32 user, int *len);
  module *owner;
};
[[nodiscard]] int nf_register_sockopt(nf_sockopt_range *reg);
void nf_unregister_sockopt(nf_sockopt_range *reg);
[[nodiscard]] int nf_setsockopt(sock *sk, u8 pf, int optval, u32 user, unsigned len);
[[nodiscard]] int nf_getsockopt(sock *sk, u8 pf, int optval, u32 user, int *len);

// IPv4.
// Re-routes a local packet whose addresses changed (address type 0: taken
// from the source address).
int ip_route_me_harder(net_namespace *net, skbuff *skb, unsigned addr_type);
u16 nf_ip_checksum(skbuff *skb, unsigned hook, unsigned dataoff, u8 protocol);
u16 nf_ipv4_checksum_partial(skbuff *skb, unsigned hook, unsigned dataoff, unsigned len, u8 protocol);
extern const nf_afinfo nf_ipv4_afinfo;
