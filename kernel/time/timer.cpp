// The timer wheel, its softirq, and the per-tick bookkeeping.
//
// Timers sit in buckets by how far ahead they expire: the 256 buckets of the
// first level hold the next 256 ticks one tick per bucket, each further level
// 64 buckets 64 times as coarse. Every 256 ticks one bucket of the second
// level is re-sorted into the first (and so on up), so queueing and deleting
// are constant time and processing touches one bucket per tick.
#include <veska/bitops.h>
#include <veska/bug.h>
#include <veska/hrtimer.h>
#include <veska/interrupt.h>
#include <veska/irq_work.h>
#include <veska/irqflags.h>
#include <veska/jiffies.h>
#include <veska/kernel.h>
#include <veska/preempt.h>
#include <veska/posix-timers.h>
#include <veska/printk.h>
#include <veska/rcupdate.h>
#include <veska/sched.h>
#include <veska/sched/rq.h>
#include <veska/timer.h>

timer_base timer_base_cpu0;

namespace {

timer_base *const base = &timer_base_cpu0;

void hlist_move_list(hlist_head *from, hlist_head *to) {
  to->first = from->first;
  if (to->first) to->first->pprev = &to->first;
  from->first = nullptr;
}

// Positions count from timer_jiffies, not from jiffies: the wheel may lag
// behind the tick by the ticks whose softirq has not run yet.
void timer_wheel_insert(timer_base *b, wheel_timer *timer) {
  unsigned long expires = timer->expires;
  unsigned long idx = expires - b->timer_jiffies;
  hlist_head *vec;
  if (idx < TVR_SIZE) {
    vec = b->tv1 + (expires & TVR_MASK);
  } else if (idx < 1ul << (TVR_BITS + TVN_BITS)) {
    vec = b->tv2 + ((expires >> TVR_BITS) & TVN_MASK);
  } else if (idx < 1ul << (TVR_BITS + 2 * TVN_BITS)) {
    vec = b->tv3 + ((expires >> (TVR_BITS + TVN_BITS)) & TVN_MASK);
  } else if (idx < 1ul << (TVR_BITS + 3 * TVN_BITS)) {
    vec = b->tv4 + ((expires >> (TVR_BITS + 2 * TVN_BITS)) & TVN_MASK);
  } else if ((long)idx < 0) {
    // Already due (or 2^31 ticks away, which reads the same): the bucket
    // the next processing pass takes.
    vec = b->tv1 + (b->timer_jiffies & TVR_MASK);
  } else {
    vec = b->tv5 + ((expires >> (TVR_BITS + 3 * TVN_BITS)) & TVN_MASK);
  }
  hlist_add_head(&timer->entry, vec);
}

// An empty wheel has nothing to walk, so it catches up with jiffies at
// once. Never backwards, though: right after a processing pass timer_jiffies
// is one ahead of jiffies, and moving it back would make that pass take the
// current tick's bucket again - for ever, when a callback re-arms its own
// timer for the current tick on an otherwise empty wheel.
void timer_base_catch_up(timer_base *b) {
  if (time_after(jiffies, b->timer_jiffies)) b->timer_jiffies = jiffies;
}

void timer_base_enqueue(timer_base *b, wheel_timer *timer) {
  if (!b->all_timers++) timer_base_catch_up(b);
  timer_wheel_insert(b, timer);
}

void timer_unlink(wheel_timer *timer, bool clear_pending) {
  __hlist_del(&timer->entry);
  timer->entry.next = TIMER_ENTRY_POISON;
  if (clear_pending) timer->entry.pprev = nullptr;
}

// Requeueing keeps the pending mark so the timer never looks idle while it
// moves between buckets.
int timer_detach_if_pending(timer_base *b, wheel_timer *timer, bool clear_pending) {
  if (!timer_pending(timer)) return 0;
  timer_unlink(timer, clear_pending);
  if (!--b->all_timers) timer_base_catch_up(b);
  return 1;
}

unsigned long timer_apply_slack(const wheel_timer *timer, unsigned long expires) {
  unsigned long limit;
  if (timer->slack >= 0) {
    limit = expires + (unsigned long)timer->slack;
  } else {
    long delta = (long)(expires - jiffies);
    if (delta < (long)TIMER_EXACT_DELAY) return expires;
    limit = expires + (unsigned long)(delta / 256);
  }
  unsigned long mask = expires ^ limit;
  if (!mask) return expires;
  // The value in [expires, limit] with the most trailing zero bits, so that
  // timers due at nearby ticks share one.
  unsigned long bit = __fls(mask);
  return limit & ~((1ul << bit) - 1);
}

int timer_requeue(wheel_timer *timer, unsigned long expires, bool pending_only) {
  BUG_ON(!timer->function);
  // The base lock; no timer ever migrates between bases on one processor.
  irq_save_guard g;
  int was_pending = timer_detach_if_pending(base, timer, false);
  if (!was_pending && pending_only) return 0;
  timer->expires = expires;
  timer_base_enqueue(base, timer);
  return was_pending;
}

int timer_cascade(timer_base *b, hlist_head *level, unsigned int index) {
  hlist_head list;
  hlist_move_list(level + index, &list);
  while (list.first) {
    wheel_timer *timer = hlist_entry(list.first, wheel_timer, entry);
    __hlist_del(&timer->entry);
    timer_wheel_insert(b, timer);
  }
  return (int)index;
}

unsigned int timer_level_index(const timer_base *b, int level) {
  return (b->timer_jiffies >> (TVR_BITS + level * TVN_BITS)) & TVN_MASK;
}

void timer_call_callback(void (*fn)(unsigned long), unsigned long data) {
  unsigned int before = preempt_count();
  fn(data);
  unsigned int after = preempt_count();
  // Reported once per boot, repaired every time.
  if (WARN_ONCE(after != before, "timer: %pF preempt leak: %08x -> %08x\n", (void *)fn, before, after))
    preempt_count_set(before);
}

unsigned long round_jiffies_common(unsigned long j, int cpu, bool force_up) {
  (void)cpu;  // the per-processor skew is 0 on the only processor
  unsigned long original = j;
  unsigned long rem = j % HZ;
  if (rem < HZ / 4 && !force_up)
    j -= rem;
  else
    j = j - rem + HZ;
  return time_after(j, jiffies) ? j : original;
}

}  // namespace

void init_timer_key(wheel_timer *timer, u32 flags, const char *name, void *key) {
  (void)name;
  (void)key;
  timer->entry.pprev = nullptr;
  timer->flags = flags & ~TIMER_CPUMASK;  // base of processor 0
  timer->slack = -1;
}

void set_timer_slack(wheel_timer *timer, int slack) { timer->slack = slack; }

int mod_timer(wheel_timer *timer, unsigned long expires) {
  expires = timer_apply_slack(timer, expires);
  if (timer_pending(timer) && timer->expires == expires) return 1;
  return timer_requeue(timer, expires, false);
}

int mod_timer_pending(wheel_timer *timer, unsigned long expires) {
  return timer_requeue(timer, expires, true);
}

int mod_timer_pinned(wheel_timer *timer, unsigned long expires) {
  if (timer_pending(timer) && timer->expires == expires) return 1;
  return timer_requeue(timer, expires, false);
}

void add_timer(wheel_timer *timer) {
  BUG_ON(timer_pending(timer));
  mod_timer(timer, timer->expires);
}

void add_timer_on(wheel_timer *timer, int cpu) {
  (void)cpu;
  BUG_ON(timer_pending(timer) || !timer->function);
  irq_save_guard g;
  timer_base_enqueue(base, timer);
}

int del_timer(wheel_timer *timer) {
  if (!timer_pending(timer)) return 0;
  irq_save_guard g;
  return timer_detach_if_pending(base, timer, true);
}

int try_to_del_timer_sync(wheel_timer *timer) {
  irq_save_guard g;
  if (base->running_timer == timer) return -1;
  return timer_detach_if_pending(base, timer, true);
}

unsigned long __round_jiffies(unsigned long j, int cpu) { return round_jiffies_common(j, cpu, false); }
unsigned long __round_jiffies_relative(unsigned long j, int cpu) {
  unsigned long j0 = jiffies;
  return round_jiffies_common(j + j0, cpu, false) - j0;
}
unsigned long round_jiffies(unsigned long j) { return round_jiffies_common(j, 0, false); }
unsigned long round_jiffies_relative(unsigned long j) { return __round_jiffies_relative(j, 0); }
unsigned long __round_jiffies_up(unsigned long j, int cpu) { return round_jiffies_common(j, cpu, true); }
unsigned long __round_jiffies_up_relative(unsigned long j, int cpu) {
  unsigned long j0 = jiffies;
  return round_jiffies_common(j + j0, cpu, true) - j0;
}
unsigned long round_jiffies_up(unsigned long j) { return round_jiffies_common(j, 0, true); }
unsigned long round_jiffies_up_relative(unsigned long j) { return __round_jiffies_up_relative(j, 0); }

// Runs every tick the wheel is behind, one level-1 bucket per tick. Timers
// of one bucket run in list order, the last queued first.
void timer_softirq_run(softirq_action *) {
  timer_base *b = base;
  if (time_before(jiffies, b->timer_jiffies)) return;
  unsigned long flags;
  local_irq_save(flags);
  while (time_after_eq(jiffies, b->timer_jiffies)) {
    if (!b->all_timers) {
      b->timer_jiffies = jiffies;
      break;
    }
    unsigned int index = b->timer_jiffies & TVR_MASK;
    if (!index && !timer_cascade(b, b->tv2, timer_level_index(b, 0)) &&
        !timer_cascade(b, b->tv3, timer_level_index(b, 1)) &&
        !timer_cascade(b, b->tv4, timer_level_index(b, 2)))
      timer_cascade(b, b->tv5, timer_level_index(b, 3));
    ++b->timer_jiffies;
    hlist_head work;
    hlist_move_list(b->tv1 + index, &work);
    while (work.first) {
      wheel_timer *timer = hlist_entry(work.first, wheel_timer, entry);
      void (*fn)(unsigned long) = timer->function;
      unsigned long data = timer->data;
      bool irqsafe = timer->flags & TIMER_IRQSAFE;
      b->running_timer = timer;
      timer_unlink(timer, true);
      b->all_timers--;
      if (irqsafe) {
        timer_call_callback(fn, data);
      } else {
        local_irq_restore(flags);
        timer_call_callback(fn, data);
        local_irq_disable();
      }
    }
  }
  b->running_timer = nullptr;
  local_irq_restore(flags);
}

void timer_tick_local() {
  hrtimer_tick_run();
  softirq_raise(TIMER_SOFTIRQ);
}

void tick_process_update(int user_tick) {
  cputime_account_tick(current, user_tick);
  cpu_timers_tick_check(current);
  timer_tick_local();
  rcu_tick_check(user_tick);
  // No self-interrupt runs interrupt work, so the tick does.
  if (in_irq()) irq_work_tick();
  sched_tick();
}

// Sleeping with a timeout.

namespace {

void timer_process_timeout(unsigned long data) { wake_up_process((task_struct *)data); }

}  // namespace

long schedule_timeout(long timeout) {
  if (timeout == MAX_SCHEDULE_TIMEOUT) {
    schedule();
    return timeout;
  }
  if (timeout < 0) {
    pr_err("schedule_timeout: wrong timeout value %lx\n", (unsigned long)timeout);
    dump_stack();
    __set_current_state(TASK_RUNNING);
    return 0;
  }
  unsigned long expire = (unsigned long)timeout + jiffies;
  wheel_timer timer;
  init_timer_key(&timer, 0, nullptr, nullptr);
  timer.function = timer_process_timeout;
  timer.data = (unsigned long)current;
  // Exactly at expire: a sleep must not be stretched by the slack rule.
  timer_requeue(&timer, expire, false);
  schedule();
  del_timer(&timer);
  long left = (long)(expire - jiffies);
  return left < 0 ? 0 : left;
}

long schedule_timeout_interruptible(long timeout) {
  __set_current_state(TASK_INTERRUPTIBLE);
  return schedule_timeout(timeout);
}

long schedule_timeout_killable(long timeout) {
  __set_current_state(TASK_KILLABLE);
  return schedule_timeout(timeout);
}

long schedule_timeout_uninterruptible(long timeout) {
  __set_current_state(TASK_UNINTERRUPTIBLE);
  return schedule_timeout(timeout);
}

// The extra tick makes the sleep last at least `msecs` even when it starts
// just before a tick.
void msleep(unsigned int msecs) {
  unsigned long timeout = __msecs_to_jiffies(msecs) + 1;
  while (timeout) timeout = (unsigned long)schedule_timeout_uninterruptible((long)timeout);
}

unsigned long msleep_interruptible(unsigned int msecs) {
  unsigned long timeout = __msecs_to_jiffies(msecs) + 1;
  while (timeout && !signal_pending(current))
    timeout = (unsigned long)schedule_timeout_interruptible((long)timeout);
  return jiffies_to_msecs(timeout);
}

void timers_init() {
  base->cpu = 0;
  base->timer_jiffies = jiffies;
  softirq_set_handler(TIMER_SOFTIRQ, timer_softirq_run);
}
