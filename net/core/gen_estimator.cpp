// Rate estimators: six interval lists, each with its own timer (0.25 s to
// 8 s), turn a pair of byte and packet counters into smoothed per-second
// rates (exponentially weighted with weight 2^-shift, kept times 32). A
// tree keyed by the watched counters' address finds them again.
//
// The tree and lists change with bottom halves disabled; timers read the
// counters without locks; a killed estimator stays readable (its counters
// pointer null) until a grace period has passed.
#include <veska/bottom_half.h>
#include <veska/cpumask.h>
#include <veska/errno.h>
#include <veska/gen_stats.h>
#include <veska/irqflags.h>
#include <veska/jiffies.h>
#include <veska/netlink_attr.h>
#include <veska/percpu.h>
#include <veska/rtnetlink.h>
#include <veska/slab.h>
#include <veska/timer.h>

namespace {

constexpr int EST_MAX_INTERVAL = 5;

struct gen_estimator_head {
  wheel_timer timer;
  list_head list;
  bool timer_ready;
};

gen_estimator_head elist[EST_MAX_INTERVAL + 1];
rb_root est_root = RB_ROOT;

unsigned long est_period(int idx) { return (unsigned long)(HZ / 4) << idx; }

void est_read(const gen_estimator *e, gnet_stats_basic_packed *b) {
  __gnet_stats_copy_basic(b, e->cpu_bstats, e->bstats);
}

void est_timer(unsigned long arg) {
  int idx = (int)arg;
  gen_estimator *e;
  list_for_each_entry (e, &elist[idx].list, list) {
    if (!e->bstats) continue;
    gnet_stats_basic_packed b;
    est_read(e, &b);
    u64 brate = (b.bytes - e->last_bytes) << (7 - idx);
    e->last_bytes = b.bytes;
    e->avbps += (brate >> e->ewma_log) - (e->avbps >> e->ewma_log);
    e->rate_est->bps = (e->avbps + 0xF) >> 5;
    u32 rate = (b.packets - e->last_packets) << (7 - idx);
    e->last_packets = b.packets;
    e->avpps += (rate >> e->ewma_log) - (e->avpps >> e->ewma_log);
    e->rate_est->pps = (e->avpps + 0xF) >> 5;
  }
  if (!list_empty(&elist[idx].list)) mod_timer(&elist[idx].timer, jiffies + est_period(idx));
}

// Equal keys go to the left, so every estimator of one counter pair is
// found by walking down from the first match.
void gen_add_node(gen_estimator *est) {
  rb_node **p = &est_root.top_node, *parent = nullptr;
  while (*p) {
    parent = *p;
    gen_estimator *e = rb_entry(parent, gen_estimator, node);
    if ((uintptr_t)est->bstats > (uintptr_t)e->bstats) p = &parent->right;
    else p = &parent->left;
  }
  rb_link_node(&est->node, parent, p);
  rb_insert_color(&est->node, &est_root);
}

gen_estimator *gen_find_node(const gnet_stats_basic_packed *bstats, const gnet_stats_rate_est64 *rate_est) {
  rb_node *p = est_root.top_node;
  while (p) {
    gen_estimator *e = rb_entry(p, gen_estimator, node);
    if ((uintptr_t)bstats > (uintptr_t)e->bstats) p = p->right;
    else if ((uintptr_t)bstats < (uintptr_t)e->bstats || rate_est != e->rate_est) p = p->left;
    else return e;
  }
  return nullptr;
}

void gen_estimator_free(deferred_callback *head) { kfree(container_of(head, gen_estimator, rcu)); }

}  // namespace

int gen_new_estimator(gnet_stats_basic_packed *bstats, gnet_stats_basic_cpu *cpu_bstats,
                      gnet_stats_rate_est64 *rate_est, spinlock_t *stats_lock, const netlink_attr *opt) {
  if (nla_len(opt) < (int)sizeof(gnet_estimator)) return -EINVAL;
  const auto *parm = (const gnet_estimator *)nla_data(opt);
  if (parm->interval < -2 || parm->interval > 3) return -EINVAL;
  auto *est = (gen_estimator *)kzalloc(sizeof(gen_estimator), GFP_KERNEL);
  if (!est) return -ENOBUFS;
  int idx = parm->interval + 2;
  est->bstats = bstats;
  est->rate_est = rate_est;
  est->stats_lock = stats_lock;
  est->ewma_log = parm->ewma_log;
  est->cpu_bstats = cpu_bstats;
  gnet_stats_basic_packed b;
  est_read(est, &b);
  est->last_bytes = b.bytes;
  est->avbps = rate_est->bps << 5;
  est->last_packets = b.packets;
  est->avpps = (u32)(rate_est->pps << 5);

  bh_guard g;
  gen_estimator_head *h = &elist[idx];
  if (!h->timer_ready) {
    INIT_LIST_HEAD(&h->list);
    setup_timer(&h->timer, est_timer, (unsigned long)idx);
    h->timer_ready = true;
  }
  if (list_empty(&h->list)) mod_timer(&h->timer, jiffies + est_period(idx));
  list_add_rcu(&est->list, &h->list);
  gen_add_node(est);
  return 0;
}

void gen_kill_estimator(gnet_stats_basic_packed *bstats, gnet_stats_rate_est64 *rate_est) {
  bh_guard g;
  while (gen_estimator *e = gen_find_node(bstats, rate_est)) {
    rb_erase(&e->node, &est_root);
    e->bstats = nullptr;
    list_del_rcu(&e->list);
    call_rcu_sched(&e->rcu, gen_estimator_free);
  }
}

int gen_replace_estimator(gnet_stats_basic_packed *bstats, gnet_stats_basic_cpu *cpu_bstats,
                          gnet_stats_rate_est64 *rate_est, spinlock_t *stats_lock, const netlink_attr *opt) {
  gen_kill_estimator(bstats, rate_est);
  return gen_new_estimator(bstats, cpu_bstats, rate_est, stats_lock, opt);
}

bool gen_estimator_active(const gnet_stats_basic_packed *bstats, const gnet_stats_rate_est64 *rate_est) {
  ASSERT_RTNL("net/core/gen_estimator");
  bh_guard g;
  return gen_find_node(bstats, rate_est) != nullptr;
}
