// Statistics blocks: a nest of standard records (basic counters, rate,
// queue counters, the kind's own record), optionally followed by the fixed
// compatibility record and a second copy of the kind's record for old
// readers. Bottom halves stay off from the start of a dump until it is
// finished or a writer finds the message full.
#include <veska/bottom_half.h>
#include <veska/cpumask.h>
#include <veska/gen_stats.h>
#include <veska/irqflags.h>
#include <veska/netlink_attr.h>
#include <veska/percpu.h>
#include <veska/slab.h>
#include <veska/skbuff.h>
#include <veska/string.h>

// Ends a dump that ran out of room: the kept copy goes, bottom halves
// come back, and the caller trims its message.
static int gnet_dump_abort(gnet_dump *d) {
  kfree(d->xstats);
  d->xstats = nullptr;
  d->xstats_len = 0;
  if (d->locked) {
    d->locked = false;
    local_bh_enable();
  }
  return -1;
}

static int gnet_stats_copy(gnet_dump *d, int type, const void *buf, int size) {
  if (nla_put(d->skb, type, size, buf)) return gnet_dump_abort(d);
  return 0;
}

int gnet_stats_start_copy_compat(skbuff *skb, int type, int tc_stats_type, int xstats_type, spinlock_t *lock,
                                 gnet_dump *d) {
  memset(d, 0, sizeof(*d));
  (void)lock;  // one processor: disabling bottom halves is the whole lock
  local_bh_disable();
  d->locked = true;
  d->skb = skb;
  d->compat_tc_stats = tc_stats_type;
  d->compat_xstats = xstats_type;
  if (type) {
    d->tail = (netlink_attr *)skb->tail;
    return gnet_stats_copy(d, type, nullptr, 0);
  }
  return 0;
}

int gnet_stats_start_copy(skbuff *skb, int type, spinlock_t *lock, gnet_dump *d) {
  return gnet_stats_start_copy_compat(skb, type, 0, 0, lock, d);
}

void __gnet_stats_copy_basic(gnet_stats_basic_packed *bstats, const gnet_stats_basic_cpu *cpu,
                             const gnet_stats_basic_packed *b) {
  if (!cpu) {
    bstats->bytes = b->bytes;
    bstats->packets = b->packets;
    return;
  }
  bstats->bytes = 0;
  bstats->packets = 0;
  int i;
  for_each_possible_cpu (i) {
    const gnet_stats_basic_cpu *c = per_cpu_ptr(cpu, i);
    unsigned long flags;
    // The 64-bit byte count is two words: read them without an update between.
    local_irq_save(flags);
    u64 bytes = c->bstats.bytes;
    u32 packets = c->bstats.packets;
    local_irq_restore(flags);
    bstats->bytes += bytes;
    bstats->packets += packets;
  }
}

int gnet_stats_copy_basic(gnet_dump *d, const gnet_stats_basic_cpu *cpu, const gnet_stats_basic_packed *b) {
  gnet_stats_basic_packed bstats;
  __gnet_stats_copy_basic(&bstats, cpu, b);
  if (d->compat_tc_stats) {
    d->tc_stats.bytes = bstats.bytes;
    d->tc_stats.packets = bstats.packets;
  }
  if (d->tail) {
    gnet_stats_basic sb = {.bytes = bstats.bytes, .packets = bstats.packets, .pad = 0};
    return gnet_stats_copy(d, TCA_STATS_BASIC, &sb, sizeof(sb));
  }
  return 0;
}

int gnet_stats_copy_rate_est(gnet_dump *d, const gnet_stats_basic_packed *b, const gnet_stats_rate_est64 *r) {
  if (b && !gen_estimator_active(b, r)) return 0;
  gnet_stats_rate_est est;
  est.bps = r->bps > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)r->bps;
  est.pps = (u32)r->pps;
  if (d->compat_tc_stats) {
    d->tc_stats.bps = est.bps;
    d->tc_stats.pps = est.pps;
  }
  if (d->tail) {
    if (gnet_stats_copy(d, TCA_STATS_RATE_EST, &est, sizeof(est)) < 0) return -1;
    // Rates beyond 32 bits also go out whole.
    if (est.bps != r->bps) return gnet_stats_copy(d, TCA_STATS_RATE_EST64, r, sizeof(*r));
  }
  return 0;
}

void __gnet_stats_copy_queue(gnet_stats_queue *qstats, const gnet_stats_queue *cpu, const gnet_stats_queue *q,
                             u32 qlen) {
  if (cpu) {
    qstats->backlog = qstats->drops = qstats->requeues = qstats->overlimits = 0;
    int i;
    for_each_possible_cpu (i) {
      const gnet_stats_queue *c = per_cpu_ptr(cpu, i);
      qstats->backlog += c->backlog;
      qstats->drops += c->drops;
      qstats->requeues += c->requeues;
      qstats->overlimits += c->overlimits;
    }
  } else {
    qstats->backlog = q->backlog;
    qstats->drops = q->drops;
    qstats->requeues = q->requeues;
    qstats->overlimits = q->overlimits;
  }
  qstats->qlen = qlen;
}

int gnet_stats_copy_queue(gnet_dump *d, const gnet_stats_queue *cpu_q, const gnet_stats_queue *q, u32 qlen) {
  gnet_stats_queue qstats;
  __gnet_stats_copy_queue(&qstats, cpu_q, q, qlen);
  if (d->compat_tc_stats) {
    d->tc_stats.drops = qstats.drops;
    d->tc_stats.qlen = qstats.qlen;
    d->tc_stats.backlog = qstats.backlog;
    d->tc_stats.overlimits = qstats.overlimits;
  }
  if (d->tail) return gnet_stats_copy(d, TCA_STATS_QUEUE, &qstats, sizeof(qstats));
  return 0;
}

int gnet_stats_copy_app(gnet_dump *d, void *st, int len) {
  if (d->compat_xstats) {
    kfree(d->xstats);
    d->xstats = kmemdup(st, (size_t)len, GFP_ATOMIC);
    if (!d->xstats) return gnet_dump_abort(d);
    d->xstats_len = len;
  }
  if (d->tail) return gnet_stats_copy(d, TCA_STATS_APP, st, len);
  return 0;
}

int gnet_stats_finish_copy(gnet_dump *d) {
  if (d->tail) d->tail->nla_len = (u16)(d->skb->tail - (u8 *)d->tail);
  if (d->compat_tc_stats && gnet_stats_copy(d, d->compat_tc_stats, &d->tc_stats, sizeof(d->tc_stats)) < 0)
    return -1;
  if (d->compat_xstats && d->xstats && gnet_stats_copy(d, d->compat_xstats, d->xstats, d->xstats_len) < 0)
    return -1;
  kfree(d->xstats);
  d->xstats = nullptr;
  d->xstats_len = 0;
  if (d->locked) {
    d->locked = false;
    local_bh_enable();
  }
  return 0;
}
