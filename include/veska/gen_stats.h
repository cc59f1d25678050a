// Statistics blocks of queueing disciplines, classes and actions, and the
// rate estimators that feed them.
//
// A dump opens a nested attribute of standard records (basic counters,
// rate, queue counters, the kind's own record) and may follow it with the
// fixed 40-byte record and the kind's record again for old readers. Bottom
// halves stay disabled from the start of a dump to its finish (or to the
// first writer that finds the message full), so the transmit path does not
// change the counters halfway through.
//
// Estimators run from six timers (0.25 s to 8 s) and turn a pair of byte and
// packet counters into smoothed per-second rates; they are found by the
// address of the counters they watch.
#pragma once
#include <veska/list.h>
#include <veska/rbtree.h>
#include <veska/rcupdate.h>
#include <veska/spinlock.h>
#include <veska/types.h>

struct skbuff;
struct netlink_attr;

// Counters as the kernel keeps them.
struct gnet_stats_basic_packed {
  u64 bytes;
  u32 packets;
};
struct gnet_stats_basic_cpu {
  gnet_stats_basic_packed bstats;
};
struct gnet_stats_rate_est64 {
  u64 bps;
  u64 pps;
};
struct gnet_stats_queue {
  u32 qlen;
  u32 backlog;
  u32 drops;
  u32 requeues;
  u32 overlimits;
};

// Attributes inside the statistics nest.
enum : int {
  TCA_STATS_UNSPEC,
  TCA_STATS_BASIC,
  TCA_STATS_RATE_EST,
  TCA_STATS_QUEUE,
  TCA_STATS_APP,
  TCA_STATS_RATE_EST64,
  TCA_STATS_MAX = TCA_STATS_RATE_EST64
};

// Their wire layouts (the machine's byte order, which is big-endian).
struct gnet_stats_basic {
  u64 bytes;
  u32 packets;
  u32 pad;
};
static_assert(sizeof(gnet_stats_basic) == 16);
struct gnet_stats_rate_est {
  u32 bps;
  u32 pps;
};
static_assert(sizeof(gnet_stats_rate_est) == 8);
static_assert(sizeof(gnet_stats_queue) == 20);
static_assert(sizeof(gnet_stats_rate_est64) == 16);

// The compatibility record.
struct tc_stats {
  u64 bytes;
  u32 packets;
  u32 drops;
  u32 overlimits;
  u32 bps;
  u32 pps;
  u32 qlen;
  u32 backlog;
  u32 pad;
};
static_assert(sizeof(tc_stats) == 40);
static_assert(__builtin_offsetof(tc_stats, bps) == 20 && __builtin_offsetof(tc_stats, backlog) == 32);

// Estimator parameters.
struct gnet_estimator {
  s8 interval;  // -2..3: period 2^interval seconds
  u8 ewma_log;
};
static_assert(sizeof(gnet_estimator) == 2);

// One dump in progress; lives on the caller's stack.
struct gnet_dump {
  bool locked;  // bottom halves disabled by this dump
  skbuff *skb;
  netlink_attr *tail;  // the open nest, or null for compatibility records only
  int compat_tc_stats;
  int compat_xstats;
  void *xstats;
  int xstats_len;
  tc_stats tc_stats;
};

int gnet_stats_start_copy(skbuff *skb, int type, spinlock_t *lock, gnet_dump *d);
int gnet_stats_start_copy_compat(skbuff *skb, int type, int tc_stats_type, int xstats_type, spinlock_t *lock,
                                 gnet_dump *d);
void __gnet_stats_copy_basic(gnet_stats_basic_packed *bstats, const gnet_stats_basic_cpu *cpu,
                             const gnet_stats_basic_packed *b);
int gnet_stats_copy_basic(gnet_dump *d, const gnet_stats_basic_cpu *cpu, const gnet_stats_basic_packed *b);
int gnet_stats_copy_rate_est(gnet_dump *d, const gnet_stats_basic_packed *b, const gnet_stats_rate_est64 *r);
void __gnet_stats_copy_queue(gnet_stats_queue *qstats, const gnet_stats_queue *cpu, const gnet_stats_queue *q,
                             u32 qlen);
int gnet_stats_copy_queue(gnet_dump *d, const gnet_stats_queue *cpu_q, const gnet_stats_queue *q, u32 qlen);
int gnet_stats_copy_app(gnet_dump *d, void *st, int len);
int gnet_stats_finish_copy(gnet_dump *d);

// Rate estimators.
struct gen_estimator {
  list_head list;
  gnet_stats_basic_packed *bstats;  // null once killed
  gnet_stats_rate_est64 *rate_est;
  spinlock_t *stats_lock;
  int ewma_log;
  u32 last_packets;
  u32 avpps;  // packets per second << 5
  u64 last_bytes;
  u64 avbps;  // bytes per second << 5
  rb_node node;
  gnet_stats_basic_cpu *cpu_bstats;
  deferred_callback rcu;
};

[[nodiscard]] int gen_new_estimator(gnet_stats_basic_packed *bstats, gnet_stats_basic_cpu *cpu_bstats,
                                    gnet_stats_rate_est64 *rate_est, spinlock_t *stats_lock,
                                    const netlink_attr *opt);
void gen_kill_estimator(gnet_stats_basic_packed *bstats, gnet_stats_rate_est64 *rate_est);
[[nodiscard]] int gen_replace_estimator(gnet_stats_basic_packed *bstats, gnet_stats_basic_cpu *cpu_bstats,
                                        gnet_stats_rate_est64 *rate_est, spinlock_t *stats_lock,
                                        const netlink_attr *opt);
bool gen_estimator_active(const gnet_stats_basic_packed *bstats, const gnet_stats_rate_est64 *rate_est);
