// The scheduler in the running kernel: sleeping and waking edge cases, the
// fair share by nice value, real-time preemption at the next reschedule
// point, wake-ups under stress, yields, CPU-time splits and load averages.
#include <veska/bottom_half.h>
#include <veska/completion.h>
#include <veska/errno.h>
#include <veska/irqflags.h>
#include <veska/jiffies.h>
#include <veska/kthread.h>
#include <veska/preempt.h>
#include <veska/printk.h>
#include <veska/rcupdate.h>
#include <veska/sched.h>
#include <veska/sched/rq.h>
#include <veska/sched_clock.h>
#include <veska/selftest.h>
#include <veska/timer.h>
#include <veska/wait.h>
#include <mips/mipsregs.h>

#include "../../kernel/sched/fair.h"

namespace {

int sleep_forever(void *) {
  while (!kthread_should_stop()) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (kthread_should_stop()) break;
    schedule();
  }
  __set_current_state(TASK_RUNNING);
  return 0;
}

}  // namespace

SELFTEST(sched, wake_edge_cases) {
  // A running task is not woken.
  EXPECT_EQ(wake_up_process(current), 0);

  // Set to sleep but not switched out yet: the wake-up only makes it
  // running again, and schedule() returns without sleeping.
  u64 switches = current->voluntary_switches;
  set_current_state(TASK_UNINTERRUPTIBLE);
  EXPECT_EQ(wake_up_process(current), 1);
  EXPECT_EQ(current->run_state, (long)TASK_RUNNING);
  EXPECT_EQ(current->queued, 1);
  schedule();
  EXPECT_EQ(current->voluntary_switches, switches);

  // An interruptible sleep with a signal pending does not sleep.
  thread_flag_set(current_thread_info(), TIF_SIGPENDING);
  set_current_state(TASK_INTERRUPTIBLE);
  schedule();
  EXPECT_EQ(current->run_state, (long)TASK_RUNNING);
  EXPECT_EQ(current->queued, 1);
  thread_flag_clear(current_thread_info(), TIF_SIGPENDING);

  // A freshly created kthread sleeps uninterruptibly: an interruptible
  // wake-up leaves it alone.
  task_struct *k = kthread_create(sleep_forever, nullptr, "sched-edge");
  ASSERT_TRUE(!IS_ERR(k));
  EXPECT_EQ(k->run_state, (long)TASK_UNINTERRUPTIBLE);
  EXPECT_EQ(wake_up_state(k, TASK_INTERRUPTIBLE), 0);
  EXPECT_EQ(k->queued, 0);
  EXPECT_EQ(kthread_stop(k), -EINTR);
}

// The queue clock keeps the parameters of the clock's current copy between
// reads: after an update of the clock's epoch (a new sequence count), and
// in the middle of one (an odd count, the other copy), it still reads what
// sched_clock() reads.
SELFTEST(sched, queue_clock_across_epoch_updates) {
  run_queue *rq = &runqueue;
  rq_lock_guard g;
  auto check_reads = [&] {
    for (int i = 0; i < 2; i++) {  // the copy taken, then reused
      u64 before = sched_clock();
      update_rq_clock(rq);
      u64 now = rq->task_clock;
      u64 after = sched_clock();
      EXPECT_TRUE(before <= now && now <= after);
      EXPECT_EQ(rq->queue_clock, now);
    }
  };
  check_reads();
  for (int round = 0; round < 2; round++) {
    // An update with unchanged parameters, in its two halves: only the
    // sequence count moves. Like every update, it first drops the
    // parameters the run queue keeps.
    sched_clock_copy p = sched_clock_rd.copies[0];
    sched_clock_copies_changing();
    sched_clock_rd.copies[1] = p;
    barrier();
    sched_clock_rd.seq++;
    barrier();
    check_reads();
    sched_clock_rd.copies[0] = p;
    barrier();
    sched_clock_rd.seq++;
    barrier();
    check_reads();
  }
  // The epoch update drops the kept parameters, and the next read keeps
  // those of the current count: the fast paths trust them while it is even.
  sched_clock_update_epoch();
  EXPECT_TRUE(rq->kept_clock.seq & 1);
  check_reads();
  EXPECT_EQ(rq->kept_clock.seq, READ_ONCE(sched_clock_rd.seq));
}

// The fast paths' charge of a nice-0 entity: a run that fits in a word,
// one that needs both, none at all and a start after the clock each give
// the sums and the floor of the 64-bit rule, alone on a queue of its own
// and with a waiting entity to its left or right.
SELFTEST(sched, plain_charge_of_short_and_long_runs) {
  static run_queue rq;
  static fair_entity fe, waiting;
  const u64 start = 0x00000003fffffff0ull, vstart = 0x00000001fffffff8ull;
  static const struct {
    s64 delta;
    bool charged;
    s64 waiting_at;  // the waiting entity's offset from vstart; 0: none
  } cases[] = {
      {0, false, 0},
      {-3, false, 0},
      {-(s64)0x100000000ll, false, 0},
      {1, true, 0},
      {0xffffffffll, true, 0},
      {0x100000000ll, true, 0},
      {0x100000007ll, true, 0},
      {0x7fffffff00000001ll, true, 0},
      {0x20, true, 0x10},           // the waiting one becomes the smaller
      {0x20, true, 0x100000000ll},  // the running one stays the smaller
      {0x20, true, -0x10},          // the smaller is behind the floor: it stays
  };
  for (const auto &c : cases) {
    rq.fair.leftmost = c.waiting_at ? &waiting.run_node : nullptr;
    waiting.virtual_runtime = vstart + (u64)c.waiting_at;
    rq.fair.virtual_floor = rq.fair.virtual_floor_copy = vstart - 5;
    fe.weight.weight = NICE_0_LOAD;
    fe.run_start = start;
    fe.total_runtime = start + 9;
    fe.virtual_runtime = vstart;
    u64 now = start + (u64)c.delta, floor = 0;
    bool charged = __fair_charge_entity<true>(&rq, &fe, now, &floor);
    EXPECT_EQ(charged, c.charged);
    u64 d = c.charged ? (u64)c.delta : 0;
    EXPECT_EQ(fe.run_start, c.charged ? now : start);
    EXPECT_EQ(fe.total_runtime, start + 9 + d);
    EXPECT_EQ(fe.virtual_runtime, vstart + d);
    // The floor follows the smaller of the running and the waiting entity
    // and never goes back.
    u64 want = vstart - 5;
    if (c.charged) {
      u64 low = vstart + d;
      if (c.waiting_at && (s64)(waiting.virtual_runtime - low) < 0) low = waiting.virtual_runtime;
      if ((s64)(low - want) > 0) want = low;
    }
    EXPECT_EQ(rq.fair.virtual_floor, want);
    EXPECT_EQ(rq.fair.virtual_floor_copy, want);
    if (c.charged) EXPECT_EQ(floor, want);
  }
}

SELFTEST(sched, cond_resched_needs_zero_count) {
  sched_resched_current();
  local_bh_disable();
  EXPECT_EQ(_cond_resched(), 0);
  EXPECT_TRUE(need_resched());
  local_bh_enable();
  EXPECT_EQ(_cond_resched(), 1);
  EXPECT_FALSE(need_resched());
  // Nothing pending: no switch.
  EXPECT_EQ(_cond_resched(), 0);
}

SELFTEST(sched, yield_to_alone) {
  // Every other task sleeps here, so the run queue holds the caller only.
  ASSERT_TRUE(sched_nr_running() == 1);
  EXPECT_EQ(yield_to(current, false), -ESRCH);
}

// ---------------------------------------------------------------------------
// A real-time task preempts at the next reschedule point, not before.

namespace {
int rt_ran;
int rt_body(void *) {
  rt_ran = 1;
  return 0;
}
}  // namespace

SELFTEST(sched, rt_preempts_at_reschedule_point) {
  rt_ran = 0;
  task_struct *k = kthread_create(rt_body, nullptr, "sched-rt");
  ASSERT_TRUE(!IS_ERR(k));
  get_task_struct(k);
  const sched_param param = {.sched_priority = 50};
  EXPECT_EQ(sched_setscheduler_nocheck(k, SCHED_FIFO, &param), 0);
  EXPECT_EQ(k->eff_prio, 49);
  EXPECT_TRUE(k->sched_class == &rt_sched_class);

  wake_up_process(k);
  // Not preemptible: the woken task only asked for the processor.
  EXPECT_EQ(rt_ran, 0);
  EXPECT_TRUE(need_resched());
  EXPECT_EQ(_cond_resched(), 1);
  // It ran to its end before this task got the processor back.
  EXPECT_EQ(rt_ran, 1);
  EXPECT_TRUE(k->exit_state != 0);
  put_task_struct(k);

  // Invalid parameters change nothing.
  const sched_param zero = {.sched_priority = 0}, one = {.sched_priority = 1};
  EXPECT_EQ(sched_setscheduler_nocheck(current, SCHED_FIFO, &zero), -EINVAL);
  EXPECT_EQ(sched_setscheduler_nocheck(current, SCHED_NORMAL, &one), -EINVAL);
  EXPECT_EQ(sched_setscheduler_nocheck(current, 4, &zero), -EINVAL);
  EXPECT_EQ(current->sched_policy, (unsigned)SCHED_NORMAL);
}

// The common wake-up and switch paths serve a task only while its fast
// class says so: every change of class, policy or weight sets it anew, and
// a new task's comes from its own class.
namespace {
bool fast_class_right(const task_struct *p) {
  bool fast = p->sched_class == &fair_sched_class && p->sched_policy == SCHED_NORMAL &&
              p->fair_entity.weight.weight == NICE_0_LOAD;
  return p->fast_class == (fast ? &fair_sched_class : nullptr);
}
}  // namespace

SELFTEST(sched, fast_class_follows_class_policy_and_weight) {
  task_struct *k = kthread_create(sleep_forever, nullptr, "sched-fast");
  ASSERT_TRUE(!IS_ERR(k));
  EXPECT_TRUE(k->fast_class == &fair_sched_class);
  const sched_param rt = {.sched_priority = 10}, fair = {.sched_priority = 0};
  struct {
    int policy;  // -1: set_user_nice to `nice` instead
    int nice;
    bool fast;
  } steps[] = {
      {-1, 5, false}, {-1, 0, true}, {SCHED_FIFO, 0, false}, {SCHED_NORMAL, 0, true}, {SCHED_BATCH, 0, false},
      {SCHED_IDLE, 0, false}, {SCHED_RR, 0, false}, {SCHED_NORMAL, 0, true}, {-1, -3, false}, {-1, 0, true},
  };
  for (auto &st : steps) {
    bool rt_policy = st.policy == SCHED_FIFO || st.policy == SCHED_RR;
    if (st.policy < 0)
      set_user_nice(k, st.nice);
    else
      EXPECT_EQ(sched_setscheduler_nocheck(k, st.policy, rt_policy ? &rt : &fair), 0);
    EXPECT_TRUE(k->fast_class == (st.fast ? &fair_sched_class : nullptr));
    EXPECT_TRUE(fast_class_right(k));
  }
  // The task runs and sleeps again on the common paths once it is back.
  wake_up_process(k);
  schedule_timeout_uninterruptible(1);
  EXPECT_TRUE(fast_class_right(k));
  EXPECT_EQ(kthread_stop(k), 0);

  // Every task of the system, the idle task among them.
  EXPECT_TRUE(runqueue.idle_task->fast_class == nullptr);
  rcu_read_guard g;
  task_struct *leader, *t;
  for_each_process(leader) for_each_thread_of(leader, t) EXPECT_TRUE(fast_class_right(t));
}

// ---------------------------------------------------------------------------
// The fair class shares the processor in proportion to weight.

namespace {
struct spinner {
  bool *stop;
  u64 runtime;
  completion done;
};

int spin_body(void *arg) {
  spinner *s = (spinner *)arg;
  while (!READ_ONCE(*s->stop)) cond_resched();
  s->runtime = task_sched_runtime_ns(current);
  complete(&s->done);
  return 0;
}
}  // namespace

// The bound: each spinner's share of the three's run time, read as the
// least-squares slope of its run time against their total over one sample
// a tick for 80 ticks, is within 25 per mille of its weight's share. The
// processor goes round in whole ticks, so at any moment a spinner's run
// time is up to about a tick (12 ms seen) off its ideal share; a share
// read at the end of a run carries that error divided by the run's length
// (up to 4 per mille after two seconds), while the slope through a sample
// every tick averages it out: at most 2 per mille after 80 ticks on every
// machine. So a weighting off by more than the bound is caught with at
// least the margin two seconds of spinning gave, in 0.8 s.
SELFTEST(sched, fair_share_by_nice) {
  static const long nices[] = {0, 5, -3};
  constexpr int N = sizeof nices / sizeof nices[0];
  constexpr int SAMPLES = 80;
  bool stop = false;
  spinner sp[N];
  task_struct *t[N];
  for (int i = 0; i < N; i++) {
    sp[i].stop = &stop;
    sp[i].runtime = 0;
    init_completion(&sp[i].done);
    t[i] = kthread_create(spin_body, &sp[i], "spin%d", i);
    ASSERT_TRUE(!IS_ERR(t[i]));
    set_user_nice(t[i], nices[i]);
    EXPECT_EQ(task_nice(t[i]), nices[i]);
  }
  for (int i = 0; i < N; i++) wake_up_process(t[i]);
  // Run times in microseconds: the sums of products below stay far inside
  // 64 bits.
  static s64 total_us[SAMPLES], run_us[N][SAMPLES];
  for (int k = 0; k < SAMPLES; k++) {
    schedule_timeout_uninterruptible(1);
    total_us[k] = 0;
    for (int i = 0; i < N; i++) {
      run_us[i][k] = (s64)(task_sched_runtime_ns(t[i]) / 1000);
      total_us[k] += run_us[i][k];
    }
  }
  WRITE_ONCE(stop, true);
  for (int i = 0; i < N; i++) wait_for_completion(&sp[i].done);

  ASSERT_TRUE(total_us[SAMPLES - 1] > 500000);
  s64 mean_total = 0, sxx = 0;
  for (s64 x : total_us) mean_total += x;
  mean_total /= SAMPLES;
  for (s64 x : total_us) sxx += (x - mean_total) * (x - mean_total);
  ASSERT_TRUE(sxx > 0);
  unsigned long wsum = 0;
  for (int i = 0; i < N; i++) wsum += sched_prio_to_weight[nices[i] + 20];
  for (int i = 0; i < N; i++) {
    s64 mean = 0, sxy = 0;
    for (int k = 0; k < SAMPLES; k++) mean += run_us[i][k];
    mean /= SAMPLES;
    for (int k = 0; k < SAMPLES; k++) sxy += (total_us[k] - mean_total) * (run_us[i][k] - mean);
    // Per mille, against the weight's share.
    s64 share = sxy * 1000 / sxx;
    s64 want = (s64)sched_prio_to_weight[nices[i] + 20] * 1000 / (s64)wsum;
    printk("# nice %ld: %lld per mille, weight share %lld\n", nices[i], share, want);
    EXPECT_TRUE(share + 25 >= want && share <= want + 25);
  }
}

// ---------------------------------------------------------------------------
// No wake-up is lost: a token goes round a ring of sleepers many times. On
// the way each member checks the fair queue's tree, which the ring keeps
// filling and draining: keys in order, colours, black height, parent links,
// the cached leftmost node and the count of queued entities. The ring runs
// once with every member at nice 0 (the switch's and the wake-up's common
// paths, and their hand-overs for the tree's rebalancing) and once with
// mixed nice values (the weighted charges and buddy tests of the general
// paths).

namespace {
constexpr int RING = 12;
constexpr int ROUNDS = 150;

// Black height of the subtree, or -1 when it breaks a rule.
int fair_subtree_check(const rb_node *n, const rb_node *parent, const u64 **prev_key, unsigned *count) {
  if (!n) return 1;
  if (rb_parent(n) != parent) return -1;
  if (rb_is_red(n) && ((n->left && rb_is_red(n->left)) || (n->right && rb_is_red(n->right)))) return -1;
  int left = fair_subtree_check(n->left, n, prev_key, count);
  const u64 *key = &rb_entry(n, fair_entity, run_node)->virtual_runtime;
  if (*prev_key && (s64)(*key - **prev_key) < 0) return -1;
  *prev_key = key;
  ++*count;
  int right = fair_subtree_check(n->right, n, prev_key, count);
  if (left < 0 || right != left) return -1;
  return left + rb_is_black(n);
}

bool fair_queue_consistent() {
  irq_save_guard g;
  fair_queue *fq = &runqueue.fair;
  const rb_node *top = fq->entity_tree.top_node;
  if (top && rb_is_red(top)) return false;
  const u64 *prev_key = nullptr;
  unsigned count = 0;
  if (fair_subtree_check(top, nullptr, &prev_key, &count) < 0) return false;
  if (fq->leftmost != rb_first(&fq->entity_tree)) return false;
  return count + (fq->current_entity ? 1 : 0) == fq->queued_tasks;
}

int tree_faults;

struct ring_state {
  waitqueue_head wq;
  int token;
  int laps[RING];
  completion done[RING];
};

struct ring_member {
  ring_state *ring;
  int index;
  long nice;
};

int ring_body(void *arg) {
  ring_member *m = (ring_member *)arg;
  ring_state *r = m->ring;
  for (int lap = 0; lap < ROUNDS; lap++) {
    // The open-coded sleep, with a reschedule point between the state
    // change and the test, so wake-ups find sleepers still queued.
    DEFINE_WAIT(wait);
    for (;;) {
      prepare_to_wait(&r->wq, &wait, TASK_UNINTERRUPTIBLE);
      if ((lap + m->index) % 3 == 0) cond_resched();
      if (r->token == m->index) break;
      schedule();
    }
    finish_wait(&r->wq, &wait);
    if (!fair_queue_consistent()) tree_faults++;
    r->laps[m->index]++;
    r->token = (m->index + 1) % RING;
    wake_up_all(&r->wq);
  }
  complete(&r->done[m->index]);
  return 0;
}
}  // namespace

SELFTEST(sched, no_lost_wakeup_ring) {
  static const long all_nice_0[RING] = {};
  static const long mixed_nice[RING] = {0, -5, 3, 0, 7, -2, 0, 1, -8, 4, 0, 10};
  static const long *const rows[] = {all_nice_0, mixed_nice};
  static ring_state r;
  static ring_member members[RING];
  for (const long *nices : rows) {
    init_waitqueue_head(&r.wq);
    r.token = 0;
    tree_faults = 0;
    for (int i = 0; i < RING; i++) {
      r.laps[i] = 0;
      init_completion(&r.done[i]);
      members[i] = {&r, i, nices[i]};
    }
    for (int i = 0; i < RING; i++) {
      task_struct *k = kthread_create(ring_body, &members[i], "ring%d", i);
      ASSERT_TRUE(!IS_ERR(k));
      set_user_nice(k, nices[i]);
      wake_up_process(k);
    }
    // Bounded: a lost wake-up stops the ring, and the wait times out.
    for (int i = 0; i < RING; i++) EXPECT_TRUE(wait_for_completion_timeout(&r.done[i], 3000) != 0);
    for (int i = 0; i < RING; i++) EXPECT_EQ(r.laps[i], ROUNDS);
    EXPECT_EQ(tree_faults, 0);
  }
}

// ---------------------------------------------------------------------------
// A yield passes the processor to the other runnable task only while that
// one is within the wake-up granularity of the yielder in virtual run time.
// Two yielders start a set distance apart (the later one ahead), so every
// yield of the one behind leaves it the skip buddy at the tree's left end,
// where the pick passes it over, or not.

namespace {
constexpr int YIELDS = 40;

struct yield_log {
  int order[2 * YIELDS];
  int next;
  completion done[2];
};

struct yielder {
  yield_log *log;
  int id;
};

int yield_body(void *arg) {
  yielder *y = (yielder *)arg;
  for (int i = 0; i < YIELDS; i++) {
    y->log->order[y->log->next++] = y->id;
    if (!fair_queue_consistent()) tree_faults++;
    yield();
  }
  complete(&y->log->done[y->id]);
  return 0;
}
}  // namespace

SELFTEST(sched, yield_passes_within_granularity) {
  const struct {
    u64 gap_ns;
    bool alternate;
  } rows[] = {
      {sysctl_sched_wakeup_granularity / 2, true},  // within: every yield passes
      {2ull * sysctl_sched_wakeup_granularity, false},  // beyond: the one behind runs on
  };
  static yield_log log;
  static yielder ys[2];
  for (const auto &row : rows) {
    log.next = 0;
    tree_faults = 0;
    task_struct *k[2];
    for (int i = 0; i < 2; i++) {
      init_completion(&log.done[i]);
      ys[i] = {&log, i};
      k[i] = kthread_create(yield_body, &ys[i], "yield%d", i);
      ASSERT_TRUE(!IS_ERR(k[i]));
    }
    {
      // Both asleep, so neither is in the tree: their keys may be set. At
      // the floor and above it they keep them when they wake.
      irq_save_guard g;
      u64 floor = runqueue.fair.virtual_floor;
      k[0]->fair_entity.virtual_runtime = floor;
      k[1]->fair_entity.virtual_runtime = floor + row.gap_ns;
    }
    for (int i = 0; i < 2; i++) wake_up_process(k[i]);
    for (int i = 0; i < 2; i++) EXPECT_TRUE(wait_for_completion_timeout(&log.done[i], 1000) != 0);
    ASSERT_TRUE(log.next == 2 * YIELDS);
    int repeats = 0;
    for (int i = 1; i < 2 * YIELDS; i++)
      if (log.order[i] == log.order[i - 1]) repeats++;
    // A tick may end a turn early, or another task take one.
    if (row.alternate)
      EXPECT_TRUE(repeats <= 2);
    else
      EXPECT_TRUE(log.order[0] == 0 && repeats >= 2 * YIELDS - 4);
    EXPECT_EQ(tree_faults, 0);
  }
}

// ---------------------------------------------------------------------------
// Accounting arithmetic.

SELFTEST(sched, cputime_split) {
  struct {
    u64 user, system, runtime_ns;
    u64 want_user, want_system;
  } cases[] = {
      {3, 1, 1000000000ull, 75, 25},   // scaled to the precise total
      {0, 7, 500000000ull, 0, 50},     // no user sample: all system
      {9, 0, 300000000ull, 30, 0},     // no system sample: all user
  };
  for (auto &c : cases) {
    task_cputime_snapshot prev = {0, 0};
    u64 ut, st;
    cputime_split_scale(c.user, c.system, c.runtime_ns, &prev, &ut, &st);
    EXPECT_EQ(ut, c.want_user);
    EXPECT_EQ(st, c.want_system);
  }
  // Never backwards, even when the samples swing the other way.
  task_cputime_snapshot prev = {0, 0};
  u64 ut, st;
  cputime_split_scale(9, 1, 1000000000ull, &prev, &ut, &st);
  EXPECT_EQ(ut, 90u);
  cputime_split_scale(1, 9, 1100000000ull, &prev, &ut, &st);
  EXPECT_TRUE(ut >= 90 && st >= 10 && ut + st == 110);
  cputime_split_scale(1, 9, 900000000ull, &prev, &ut, &st);
  EXPECT_TRUE(ut + st == 110);
}

SELFTEST(sched, loadavg_fixed_point) {
  // The tick folds and computes too: keep it out while the figures are
  // borrowed.
  irq_save_guard g;
  unsigned long saved[3] = {avenrun[0], avenrun[1], avenrun[2]};
  long saved_active = load_active_tasks;

  avenrun[0] = avenrun[1] = avenrun[2] = 0;
  __atomic_store_n(&load_active_tasks, 1, __ATOMIC_RELAXED);
  for (int i = 0; i < 200; i++) {
    loadavg_calc_due = jiffies - 10;
    loadavg_calc_global();
  }
  // The rounding step makes a constant load reach its value exactly.
  EXPECT_EQ(avenrun[0], 2048u);
  unsigned long loads[3];
  loadavg_get(loads, 0, 5);
  EXPECT_EQ(loads[0], 2048u << 5);

  __atomic_store_n(&load_active_tasks, 0, __ATOMIC_RELAXED);
  for (int i = 0; i < 400; i++) {
    loadavg_calc_due = jiffies - 10;
    loadavg_calc_global();
  }
  EXPECT_EQ(avenrun[0], 0u);

  // Not due yet: nothing changes.
  avenrun[0] = 100;
  loadavg_calc_due = jiffies + 5;
  loadavg_calc_global();
  EXPECT_EQ(avenrun[0], 100u);

  avenrun[0] = saved[0];
  avenrun[1] = saved[1];
  avenrun[2] = saved[2];
  __atomic_store_n(&load_active_tasks, saved_active, __ATOMIC_RELAXED);
  loadavg_calc_due = jiffies + LOAD_FREQ;
}

SELFTEST(sched, idle_class_walk) {
  // Everything else sleeps: the walk passes stop, real-time and fair and
  // ends at the idle task, which is never dequeued.
  EXPECT_TRUE(runqueue.idle_task == &init_task);
  EXPECT_TRUE(init_task.sched_class == &idle_sched_class);
  EXPECT_EQ(idle_sched_class.rr_interval(&runqueue, &init_task), 0u);
  // With nothing else runnable a sleep hands the processor to the idle
  // loop, whatever ran before this case. Two ticks: a one-tick sleep ends
  // before the switch when the tick falls between queuing the timer and
  // scheduling.
  unsigned long entries = idle_loop_entries;
  schedule_timeout_uninterruptible(2);
  EXPECT_TRUE(idle_loop_entries > entries);
}
