// Per-CPU reference counts (kill and confirm, reinitialisation, the start
// flags, going back to per-CPU mode, exit) and the per-CPU tag pool
// (batches between the cache and the global list, sleeping allocations,
// the limits), with the costs of the hot paths.
#include <veska/delay.h>
#include <veska/errno.h>
#include <veska/irqflags.h>
#include <veska/jiffies.h>
#include <veska/kthread.h>
#include <veska/percpu-refcount.h>
#include <veska/percpu_ida.h>
#include <veska/printk.h>
#include <veska/rcupdate.h>
#include <veska/sched.h>
#include <veska/selftest.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <mips/mipsregs.h>
#include <mips/thread_info.h>

#include "bench_window.h"
#include "log_search.h"

namespace {

// What happened to the reference, in order: 'c' confirmed, 'r' released.
char events[8];
int nevents;
void note(char c) {
  if (nevents < 7) events[nevents++] = c;
  events[nevents] = 0;
}
void on_release(percpu_ref *) { note('r'); }
void on_confirm(percpu_ref *) { note('c'); }

unsigned long mode(const percpu_ref *ref) { return ref->percpu_count_ptr & __PERCPU_REF_ATOMIC_DEAD; }

// Lets the grace periods pass and their callbacks run.
void settle() { rcu_barrier_sched(); }

}  // namespace

SELFTEST(percpu_ref, kill_confirm_and_release_once) {
  static percpu_ref ref;
  nevents = 0;
  events[0] = 0;
  ASSERT_TRUE(percpu_ref_init(&ref, on_release, 0, GFP_KERNEL) == 0);
  EXPECT_EQ(mode(&ref), 0ul);
  percpu_ref_get(&ref);  // a user's reference
  percpu_ref_get(&ref);
  percpu_ref_put(&ref);
  percpu_ref_kill_and_confirm(&ref, on_confirm);
  EXPECT_EQ(mode(&ref), __PERCPU_REF_ATOMIC_DEAD);
  settle();
  EXPECT_STREQ(events, "c");  // the user still holds one
  percpu_ref_put(&ref);       // the last user's put
  EXPECT_STREQ(events, "cr");

  // Killing again warns and releases nothing more.
  u64 seq = log_seq_now();
  percpu_ref_kill_and_confirm(&ref, on_confirm);
  settle();
  EXPECT_STREQ(events, "cr");
  char msg[96];
  snprintf(msg, sizeof msg, "percpu_ref_kill_and_confirm called more than once on %pf!", (void *)on_release);
  EXPECT_EQ(logged_since(seq, msg), 1);
  EXPECT_EQ(logged_since(seq, "at lib/percpu-refcount:303"), 1);

  // Back to life: per-CPU mode with a count of one, which the next kill
  // drops to zero.
  percpu_ref_reinit(&ref);
  EXPECT_EQ(mode(&ref), 0ul);
  percpu_ref_kill(&ref);
  settle();
  EXPECT_STREQ(events, "crr");
  percpu_ref_exit(&ref);
  EXPECT_EQ(ref.percpu_count_ptr, __PERCPU_REF_ATOMIC_DEAD);
  percpu_ref_exit(&ref);  // nothing left to free
}

SELFTEST(percpu_ref, start_flags_and_back_to_percpu) {
  static percpu_ref ref;
  nevents = 0;
  events[0] = 0;
  // Atomic from the start: puts count on the shared count at once.
  ASSERT_TRUE(percpu_ref_init(&ref, on_release, PERCPU_REF_INIT_ATOMIC, GFP_KERNEL) == 0);
  EXPECT_EQ(mode(&ref), __PERCPU_REF_ATOMIC);
  EXPECT_TRUE(ref.force_atomic);
  EXPECT_EQ(ref.count, 1l);
  percpu_ref_get(&ref);
  EXPECT_EQ(ref.count, 2l);
  percpu_ref_put(&ref);
  // Going back to per-CPU mode moves the count behind the bias.
  percpu_ref_back_to_percpu(&ref);
  EXPECT_EQ(mode(&ref), 0ul);
  EXPECT_FALSE(ref.force_atomic);
  EXPECT_EQ(ref.count, (long)((1ul << 31) + 1));
  percpu_ref_kill(&ref);
  settle();
  EXPECT_STREQ(events, "r");
  // A dead reference stays where it is.
  percpu_ref_back_to_percpu(&ref);
  EXPECT_EQ(mode(&ref), __PERCPU_REF_ATOMIC_DEAD);
  percpu_ref_exit(&ref);

  // Dead from the start: no reference at all until reinitialised; a
  // reference that started atomic comes back atomic.
  ASSERT_TRUE(percpu_ref_init(&ref, on_release, PERCPU_REF_INIT_DEAD, GFP_KERNEL) == 0);
  EXPECT_EQ(mode(&ref), __PERCPU_REF_ATOMIC_DEAD);
  EXPECT_EQ(ref.count, 0l);
  percpu_ref_reinit(&ref);
  EXPECT_EQ(mode(&ref), 0ul);
  percpu_ref_exit(&ref);
  ASSERT_TRUE(percpu_ref_init(&ref, on_release, PERCPU_REF_INIT_ATOMIC | PERCPU_REF_INIT_DEAD, GFP_KERNEL) ==
              0);
  percpu_ref_reinit(&ref);
  EXPECT_EQ(mode(&ref), __PERCPU_REF_ATOMIC);
  EXPECT_EQ(ref.count, 1l);
  percpu_ref_exit(&ref);
}

namespace {

int collect(unsigned int tag, void *data) {
  u32 *seen = (u32 *)data;
  *seen |= 1u << tag;
  return 0;
}

int stop_at_first(unsigned int tag, void *data) {
  (*(int *)data)++;
  return -EEXIST;
}

struct sleeper {
  percpu_ida *pool;
  int tag;
  bool started;
  completion done;
};

int sleeping_alloc(void *arg) {
  sleeper *s = (sleeper *)arg;
  s->started = true;
  s->tag = percpu_ida_alloc(s->pool, TASK_UNINTERRUPTIBLE);
  complete(&s->done);
  return 0;
}

}  // namespace

SELFTEST(percpu_ida, batches_caches_and_limits) {
  static percpu_ida pool;
  ASSERT_TRUE(__percpu_ida_init(&pool, 8, 4, 2) == 0);
  EXPECT_EQ(percpu_ida_free_tags(&pool, NR_CPUS), 8u);
  u32 seen = 0;
  int tags[8];
  for (int i = 0; i < 8; i++) {
    tags[i] = percpu_ida_alloc(&pool, TASK_RUNNING);
    if (tags[i] >= 0) seen |= 1u << tags[i];
  }
  EXPECT_EQ(seen, 0xffu);  // each tag once
  EXPECT_EQ(percpu_ida_alloc(&pool, TASK_RUNNING), -ENOSPC);
  // A full cache gives a batch back to the global list.
  for (int i = 0; i < 4; i++) percpu_ida_free(&pool, (unsigned int)tags[i]);
  EXPECT_EQ(percpu_ida_free_tags(&pool, 0), 2u);
  EXPECT_EQ(percpu_ida_free_tags(&pool, NR_CPUS), 2u);
  u32 free_now = 0;
  EXPECT_EQ(percpu_ida_for_each_free(&pool, collect, &free_now), 0);
  u32 want = 0;
  for (int i = 0; i < 4; i++) want |= 1u << tags[i];
  EXPECT_EQ(free_now, want);
  int calls = 0;
  EXPECT_EQ(percpu_ida_for_each_free(&pool, stop_at_first, &calls), -EEXIST);
  EXPECT_EQ(calls, 1);

  // Empty again; a sleeping allocation waits for the next free.
  for (int i = 0; i < 4; i++) tags[i] = percpu_ida_alloc(&pool, TASK_RUNNING);
  EXPECT_EQ(percpu_ida_alloc(&pool, TASK_RUNNING), -ENOSPC);
  static sleeper s;
  s = {&pool, -1, false, {}};
  init_completion(&s.done);
  kthread_run(sleeping_alloc, &s, "ida-sleeper");
  for (int i = 0; i < 100 && !s.started; i++) msleep(2);
  msleep(20);
  EXPECT_EQ(s.tag, -1);
  percpu_ida_free(&pool, (unsigned int)tags[2]);
  EXPECT_TRUE(wait_for_completion_timeout(&s.done, HZ) > 0);
  EXPECT_EQ(s.tag, tags[2]);
  // A pending signal ends an interruptible wait.
  set_thread_flag(TIF_SIGPENDING);
  int r = percpu_ida_alloc(&pool, TASK_INTERRUPTIBLE);
  clear_thread_flag(TIF_SIGPENDING);
  EXPECT_EQ(r, -ERESTARTSYS);
  percpu_ida_destroy(&pool);

  u64 seq = log_seq_now();
  EXPECT_EQ(__percpu_ida_init(&pool, (1ul << 31) + 1, 4, 2), -EINVAL);
  EXPECT_EQ(logged_since(seq, "percpu_ida_init(): nr_tags too large"), 1);
  ASSERT_TRUE(percpu_ida_init(&pool, 1ul << 10) == 0);
  EXPECT_EQ(pool.percpu_max_size, IDA_DEFAULT_PCPU_SIZE);
  percpu_ida_destroy(&pool);
}

// Emulated instructions of one get and one put in per-CPU mode (Count
// ticks once per two).
SELFTEST(percpu_bench, percpu_ref_get_put) {
  static percpu_ref ref;
  ASSERT_TRUE(percpu_ref_init(&ref, on_release, 0, GFP_KERNEL) == 0);
  constexpr u32 N = 4096;
  irq_save_guard g;
  selftest_bench_begin();
  u32 start = read_c0_count();
  for (u32 i = 0; i < N; i++) {
    percpu_ref_get(&ref);
    percpu_ref_put(&ref);
  }
  u32 ticks = read_c0_count() - start;
  selftest_bench_end();
  u32 per_pair = ticks * 2 / N;
  printk("percpu_ref_get_put %u instructions\n", per_pair);
  EXPECT_TRUE(per_pair > 0);
  EXPECT_EQ(*(unsigned long *)ref.percpu_count_ptr, 0ul);
  percpu_ref_exit(&ref);
}
