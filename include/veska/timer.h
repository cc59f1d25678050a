// The timer wheel: callbacks run when jiffies reaches a given tick, with the
// 10 ms granularity of the tick. Expired timers run from the timer softirq,
// which the tick raises every tick; a callback may re-arm its own timer.
#pragma once
#include <veska/jiffies.h>
#include <veska/list.h>
#include <veska/types.h>

#define TIMER_CPUMASK 0x0007ffffu
#define TIMER_MIGRATING 0x00080000u
#define TIMER_DEFERRABLE 0x00100000u
// The callback runs with interrupts still disabled, so the timer may be
// deleted from a hard interrupt without waiting for it.
#define TIMER_IRQSAFE 0x00200000u

// What a timer's next link holds once it left its bucket.
#define TIMER_ENTRY_POISON ((hlist_node *)0x200)

struct wheel_timer {
  hlist_node entry;  // the bucket chain; pending exactly while entry.pprev is set
  unsigned long expires;
  void (*function)(unsigned long data);
  unsigned long data;
  u32 flags;
  int slack;  // ticks it may run late when started by mod_timer; -1 automatic
};

#if !defined(VESKA_HOST)
static_assert(offsetof(wheel_timer, expires) == 8 && offsetof(wheel_timer, flags) == 20);
static_assert(sizeof(wheel_timer) == 28);
#endif

// The wheel: five levels of buckets, each level covering 64 times the range
// of the one below it; bucket positions count from timer_jiffies.
#define TVR_BITS 8
#define TVN_BITS 6
#define TVR_SIZE (1 << TVR_BITS)
#define TVN_SIZE (1 << TVN_BITS)
#define TVR_MASK (TVR_SIZE - 1)
#define TVN_MASK (TVN_SIZE - 1)

// Locking: every field is changed with interrupts off.
struct timer_base {
  wheel_timer *running_timer;
  unsigned long timer_jiffies;  // the next tick the wheel still has to process
  unsigned long all_timers;     // pending timers
  u32 cpu;
  hlist_head tv1[TVR_SIZE];
  hlist_head tv2[TVN_SIZE];
  hlist_head tv3[TVN_SIZE];
  hlist_head tv4[TVN_SIZE];
  hlist_head tv5[TVN_SIZE];
};

extern timer_base timer_base_cpu0;

void init_timer_key(wheel_timer *timer, u32 flags, const char *name, void *key);
static inline void init_timer(wheel_timer *timer) { init_timer_key(timer, 0, nullptr, nullptr); }
static inline void setup_timer(wheel_timer *timer, void (*fn)(unsigned long), unsigned long data) {
  init_timer(timer);
  timer->function = fn;
  timer->data = data;
}
static inline bool timer_pending(const wheel_timer *timer) { return timer->entry.pprev != nullptr; }

void set_timer_slack(wheel_timer *timer, int slack);
// mod_timer keeps the exact expiry of a timer with automatic slack whose
// delay is below this many ticks.
#define TIMER_EXACT_DELAY 256ul
// 1 when the timer was pending, else 0.
int mod_timer(wheel_timer *timer, unsigned long expires);
int mod_timer_pending(wheel_timer *timer, unsigned long expires);
int mod_timer_pinned(wheel_timer *timer, unsigned long expires);
void add_timer(wheel_timer *timer);
void add_timer_on(wheel_timer *timer, int cpu);
// Does not wait for a running callback; on one processor with callbacks that
// run from the softirq, that is all a synchronous deletion can mean here.
int del_timer(wheel_timer *timer);
static inline int del_timer_sync(wheel_timer *timer) { return del_timer(timer); }
// -1 when this timer's callback is running now, else as del_timer.
int try_to_del_timer_sync(wheel_timer *timer);

unsigned long __round_jiffies(unsigned long j, int cpu);
unsigned long __round_jiffies_relative(unsigned long j, int cpu);
unsigned long round_jiffies(unsigned long j);
unsigned long round_jiffies_relative(unsigned long j);
unsigned long __round_jiffies_up(unsigned long j, int cpu);
unsigned long __round_jiffies_up_relative(unsigned long j, int cpu);
unsigned long round_jiffies_up(unsigned long j);
unsigned long round_jiffies_up_relative(unsigned long j);

// The per-tick bookkeeping the tick calls; user_tick: the tick interrupted
// user mode.
void tick_process_update(int user_tick);
void timer_tick_local();
// The timer softirq's handler.
struct softirq_action;
void timer_softirq_run(softirq_action *slot);
void timers_init();

#ifndef MAX_SCHEDULE_TIMEOUT
#define MAX_SCHEDULE_TIMEOUT 0x7fffffffL  // no timeout
#endif
// Sleeps in the state the caller set until woken or `timeout` ticks passed;
// the ticks left.
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_killable(long timeout);
long schedule_timeout_uninterruptible(long timeout);
