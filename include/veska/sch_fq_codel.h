// FQ-CoDel's private area, its option numbers and statistics records.
#pragma once
#include <veska/byteorder.h>
#include <veska/list.h>
#include <veska/pkt_cls.h>
#include <veska/pkt_sched.h>

// CoDel time: the monotonic clock in units of 1024 ns, in 32 bits.
typedef u32 codel_time;
constexpr unsigned CODEL_SHIFT = 10;
constexpr codel_time CODEL_DISABLED_THRESHOLD = 0x7FFFFFFF;
codel_time codel_get_time();
u32 codel_time_to_us(codel_time val);
codel_time us_to_codel_time(u32 us);

struct codel_vars {
  u32 count;
  u32 lastcount;
  bool dropping;
  u16 rec_inv_sqrt;  // 1/sqrt(count), 16 fraction bits
  codel_time first_above_time;
  codel_time drop_next;
  codel_time ldelay;
};
void codel_newton_step(codel_vars *vars);
codel_time codel_control_law(codel_time t, codel_time interval, u16 rec_inv_sqrt);

struct codel_params {
  codel_time target;
  codel_time ce_threshold;
  codel_time interval;
  u32 mtu;
  bool ecn;
};

struct codel_stats {
  u32 maxpacket;
  u32 drop_count;  // not yet reported to the parents
  u32 drop_len;
  u32 ecn_mark;
  u32 ce_mark;
};

struct fq_codel_flow {
  skbuff *head;
  skbuff *tail;
  list_head flowchain;  // on new_flows or old_flows; empty when idle
  int deficit;
  u32 dropped;
  codel_vars cvars;
};

struct tcf_proto;
struct fq_codel_sched_data {
  tcf_proto *filter_list;
  fq_codel_flow *flows;
  u32 *backlogs;
  u32 flows_cnt;
  u32 perturbation;
  u32 quantum;
  u32 drop_batch_size;
  u32 memory_limit;
  codel_params cparams;
  codel_stats cstats;
  u32 memory_usage;
  u32 drop_overmemory;
  u32 drop_overlimit;
  u32 new_flow_count;
  list_head new_flows;
  list_head old_flows;
};

enum : int {
  TCA_FQ_CODEL_UNSPEC,
  TCA_FQ_CODEL_TARGET,
  TCA_FQ_CODEL_LIMIT,
  TCA_FQ_CODEL_INTERVAL,
  TCA_FQ_CODEL_ECN,
  TCA_FQ_CODEL_FLOWS,
  TCA_FQ_CODEL_QUANTUM,
  TCA_FQ_CODEL_CE_THRESHOLD,
  TCA_FQ_CODEL_DROP_BATCH_SIZE,
  TCA_FQ_CODEL_MEMORY_LIMIT,
  TCA_FQ_CODEL_MAX = TCA_FQ_CODEL_MEMORY_LIMIT
};

constexpr u32 TCA_FQ_CODEL_XSTATS_QDISC = 0, TCA_FQ_CODEL_XSTATS_CLASS = 1;
struct tc_fq_codel_xstats {
  be32 type;
  union {
    struct {
      be32 maxpacket, drop_overlimit, ecn_mark, new_flow_count, new_flows_len, old_flows_len, ce_mark,
          memory_usage, drop_overmemory;
    } qdisc_stats;
    struct {
      be32 deficit, ldelay, count, lastcount, dropping, drop_next, reserved[3];
    } class_stats;
  };
};
static_assert(sizeof(tc_fq_codel_xstats) == 40);

// Marks a buffer Congestion Experienced where its header allows it.
bool fq_codel_set_ce(skbuff *skb);
void fq_codel_fill_xstats(qdisc *sch, tc_fq_codel_xstats *st);
void fq_codel_fill_class_xstats(qdisc *sch, unsigned long cl, tc_fq_codel_xstats *st, u32 *qlen);
