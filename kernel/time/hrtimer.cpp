// High-resolution timers: per-clock queues ordered by hard expiry, the
// expiry handler, and the switch from tick-driven to one-shot operation.
//
// In low-resolution mode the tick runs the queues, so timers expire with
// tick granularity. Once the tick device can run in one-shot mode on a
// clock source fit for it, the switch is made (once, never undone): the
// device is programmed for the earliest hard expiry of all clocks and the
// tick itself becomes a timer.
#include <veska/bug.h>
#include <veska/clockchips.h>
#include <veska/div64.h>
#include <veska/hrtimer.h>
#include <veska/timerfd.h>
#include <veska/irqflags.h>
#include <veska/jiffies.h>
#include <veska/kernel.h>
#include <veska/printk.h>
#include <veska/smp.h>
#include <veska/string.h>
#include <veska/timekeeping.h>
#include <veska/workqueue.h>

hrtimer_cpu_state hrtimer_cpu;
unsigned int hrtimer_resolution = TICK_NSEC;

namespace {

int hres_enabled = 1;

// Clock id to base index; HRTIMER_MAX_CLOCK_BASES for ids without one.
constexpr int hrtimer_clock_to_base(int clock_id) {
  switch (clock_id) {
    case CLOCK_MONOTONIC:
      return HRTIMER_BASE_MONOTONIC;
    case CLOCK_REALTIME:
      return HRTIMER_BASE_REALTIME;
    case CLOCK_BOOTTIME:
      return HRTIMER_BASE_BOOTTIME;
    case CLOCK_TAI:
      return HRTIMER_BASE_TAI;
    default:
      return HRTIMER_MAX_CLOCK_BASES;
  }
}

ktime_t hrtimer_time_real() { return ktime_get_with_offset(TK_OFFS_REAL); }
ktime_t hrtimer_time_boot() { return ktime_get_with_offset(TK_OFFS_BOOT); }
ktime_t hrtimer_time_tai() { return ktime_get_with_offset(TK_OFFS_TAI); }

// Monotonic now, with the other clocks' offsets fetched again when the
// clock was set since they were last fetched.
ktime_t hrtimer_update_base(hrtimer_cpu_state *cs) {
  return ktime_get_now_and_offsets(&cs->set_seq, &cs->bases[HRTIMER_BASE_REALTIME].offset,
                                   &cs->bases[HRTIMER_BASE_BOOTTIME].offset,
                                   &cs->bases[HRTIMER_BASE_TAI].offset);
}

// True when the timer became its base's earliest.
bool hrtimer_enqueue(hrtimer *timer, hrtimer_base *base) {
  base->cpu_state->active_mask |= 1u << base->index;
  timer->state = HRTIMER_STATE_ENQUEUED;
  return timerqueue_add(&base->active, &timer->node);
}

// Earliest hard expiry of all clocks, as monotonic time; records the timer.
ktime_t hrtimer_next_event(hrtimer_cpu_state *cs) {
  ktime_t best = KTIME_MAX;
  cs->first_timer = nullptr;
  for (u32 active = cs->active_mask; active; active &= active - 1) {
    hrtimer_base *base = &cs->bases[__builtin_ctz(active)];
    timerqueue_node *next = timerqueue_getnext(&base->active);
    ktime_t e = next->expires - base->offset;
    if (e < best) {
      best = e;
      cs->first_timer = container_of(next, hrtimer, node);
    }
  }
  return best < 0 ? 0 : best;
}

void hrtimer_reprogram_all(hrtimer_cpu_state *cs, bool skip_equal) {
  if (!cs->hres_active) return;
  ktime_t e = hrtimer_next_event(cs);
  if (skip_equal && e == cs->expires_next) return;
  cs->expires_next = e;
  // A handler that gave up left the device programmed for its delay.
  if (cs->hang_mode) return;
  tick_event_program(e, 1);
}

void hrtimer_dequeue(hrtimer *timer, hrtimer_base *base, u8 new_state, bool reprogram) {
  hrtimer_cpu_state *cs = base->cpu_state;
  u8 state = timer->state;
  timer->state = new_state;
  if (!(state & HRTIMER_STATE_ENQUEUED)) return;
  if (!timerqueue_del(&base->active, &timer->node)) cs->active_mask &= ~(1u << base->index);
  if (reprogram && timer == cs->first_timer) hrtimer_reprogram_all(cs, true);
}

void hrtimer_retrigger(hrtimer_cpu_state *cs) {
  if (!cs->hres_active) return;
  irq_save_guard g;
  hrtimer_update_base(cs);
  hrtimer_reprogram_all(cs, false);
}

void hrtimer_seq_barrier(hrtimer_cpu_state *cs) {
  cs->seq++;
  barrier();
  cs->seq++;
  barrier();
}

void hrtimer_run_one(hrtimer_cpu_state *cs, hrtimer_base *base, hrtimer *timer) {
  cs->running = timer;
  hrtimer_seq_barrier(cs);
  hrtimer_dequeue(timer, base, HRTIMER_STATE_INACTIVE, false);
  hrtimer_restart restart = timer->function(timer);
  // A callback that started its own timer again has already queued it.
  if (restart != HRTIMER_NORESTART && !(timer->state & HRTIMER_STATE_ENQUEUED)) hrtimer_enqueue(timer, base);
  hrtimer_seq_barrier(cs);
  WARN_ON_ONCE(cs->running != timer);
  cs->running = nullptr;
}

void hrtimer_switch_to_hres(hrtimer_cpu_state *cs) {
  if (tick_highres_init()) {
    pr_warn("Could not switch to high resolution mode on CPU %d\n", 0);
    return;
  }
  cs->hres_active = true;
  hrtimer_resolution = 1;
  tick_emulation_start();
  hrtimer_retrigger(cs);
}

}  // namespace

ktime_t ktime_add_safe(ktime_t a, ktime_t b) {
  ktime_t res = (ktime_t)((u64)a + (u64)b);
  if (res < 0 || res < a || res < b) res = KTIME_MAX;
  return res;
}

s64 __ktime_divns(ktime_t kt, s64 div) {
  u64 tmp = kt < 0 ? (u64)-kt : (u64)kt;
  int sft = 0;
  while (div >> 32) {
    sft++;
    div >>= 1;
  }
  tmp >>= sft;
  do_div(tmp, (u32)div);
  return kt < 0 ? -(s64)tmp : (s64)tmp;
}

void hrtimer_init(hrtimer *timer, int clock_id, hrtimer_mode mode) {
  *timer = hrtimer{};
  // A relative real-time timer measures a duration, which a setting of
  // the wall clock must not stretch.
  if (clock_id == CLOCK_REALTIME && mode != HRTIMER_MODE_ABS) clock_id = CLOCK_MONOTONIC;
  int index = hrtimer_clock_to_base(clock_id);
  BUG_ON(index >= HRTIMER_MAX_CLOCK_BASES);
  timer->base = &hrtimer_cpu.bases[index];
  timerqueue_init(&timer->node);
}

void hrtimer_start_range_ns(hrtimer *timer, ktime_t tim, unsigned long delta_ns, hrtimer_mode mode) {
  irq_save_guard g;
  hrtimer_base *base = timer->base;
  hrtimer_cpu_state *cs = base->cpu_state;
  // Dequeued keeping the queued state, so it never looks idle meanwhile.
  if (timer->state & HRTIMER_STATE_ENQUEUED) hrtimer_dequeue(timer, base, timer->state, true);
  if (mode & HRTIMER_MODE_REL) tim = ktime_add_safe(tim, base->get_time());
  timer->softexpires = tim;
  timer->node.expires = ktime_add_safe(tim, (ktime_t)delta_ns);
  if (!hrtimer_enqueue(timer, base)) return;
  if (!cs->hres_active) return;

  ktime_t e = timer->node.expires - base->offset;
  WARN_ON_ONCE(timer->node.expires < 0);
  // The handler looks at every queue again after its pass.
  if (cs->in_handler) return;
  if (e < 0) e = 0;
  if (e >= cs->expires_next) return;
  cs->first_timer = timer;
  if (cs->hang_mode) return;
  cs->expires_next = e;
  tick_event_program(e, 1);
}

int hrtimer_try_to_cancel(hrtimer *timer) {
  if (!hrtimer_active(timer)) return 0;
  irq_save_guard g;
  hrtimer_base *base = timer->base;
  if (base->cpu_state->running == timer) return -1;
  if (timer->state & HRTIMER_STATE_ENQUEUED) {
    hrtimer_dequeue(timer, base, HRTIMER_STATE_INACTIVE, true);
    return 1;
  }
  return 0;
}

int hrtimer_cancel(hrtimer *timer) {
  for (;;) {
    int ret = hrtimer_try_to_cancel(timer);
    if (ret >= 0) return ret;
    barrier();
  }
}

bool hrtimer_active(const hrtimer *timer) {
  for (;;) {
    hrtimer_base *base = READ_ONCE(timer->base);
    hrtimer_cpu_state *cs = base->cpu_state;
    u32 seq;
    while ((seq = READ_ONCE(cs->seq)) & 1) {
    }
    barrier();
    if (READ_ONCE(timer->state) != HRTIMER_STATE_INACTIVE || READ_ONCE(cs->running) == timer) return true;
    barrier();
    if (READ_ONCE(cs->seq) == seq && READ_ONCE(timer->base) == base) return false;
  }
}

u64 hrtimer_forward(hrtimer *timer, ktime_t now, ktime_t interval) {
  ktime_t delta = now - timer->node.expires;
  if (delta < 0) return 0;
  if (WARN_ON(timer->state & HRTIMER_STATE_ENQUEUED)) return 0;
  if (interval < (ktime_t)hrtimer_resolution) interval = hrtimer_resolution;

  u64 orun = 1;
  if (delta >= interval) {
    s64 incr = interval;
    orun = (u64)__ktime_divns(delta, incr);
    timer->node.expires += incr * (s64)orun;
    timer->softexpires += incr * (s64)orun;
    if (timer->node.expires > now) return orun;
    orun++;
  }
  timer->node.expires = ktime_add_safe(timer->node.expires, interval);
  timer->softexpires = ktime_add_safe(timer->softexpires, interval);
  return orun;
}

ktime_t __hrtimer_get_remaining(const hrtimer *timer, bool) {
  irq_save_guard g;
  return timer->node.expires - timer->base->get_time();
}

// A base whose earliest timer is not soft-expired yet stops there: later
// timers of that base wait too, even when their own soft expiry passed.
void hrtimer_expire_queues(ktime_t now) {
  hrtimer_cpu_state *cs = &hrtimer_cpu;
  irq_save_guard g;
  for (u32 active = cs->active_mask; active; active &= active - 1) {
    hrtimer_base *base = &cs->bases[__builtin_ctz(active)];
    ktime_t basenow = now + base->offset;
    while (timerqueue_node *node = timerqueue_getnext(&base->active)) {
      hrtimer *timer = container_of(node, hrtimer, node);
      if (basenow < timer->softexpires) break;
      hrtimer_run_one(cs, base, timer);
    }
  }
}

void hrtimer_event_handler(clockevents_device *dev) {
  hrtimer_cpu_state *cs = &hrtimer_cpu;
  BUG_ON(!cs->hres_active);
  cs->nr_events++;
  dev->next_event = KTIME_MAX;
  ktime_t now = hrtimer_update_base(cs);
  ktime_t entry = now;
  for (int pass = 0; pass < 3; pass++) {
    cs->in_handler = true;
    cs->expires_next = KTIME_MAX;
    hrtimer_expire_queues(now);
    ktime_t e = hrtimer_next_event(cs);
    cs->expires_next = e;
    cs->in_handler = false;
    if (!tick_event_program(e, 0)) {
      cs->hang_mode = false;
      return;
    }
    // The next expiry already passed while the callbacks ran.
    now = hrtimer_update_base(cs);
    cs->nr_retries++;
  }

  // Give up for a while rather than loop in interrupt context: the device
  // waits as long as the passes took (at most 100 ms), and starts and
  // cancels do not reprogram it meanwhile.
  cs->nr_hangs++;
  cs->hang_mode = true;
  ktime_t delta = now - entry;
  if ((u32)delta > cs->max_hang_time) cs->max_hang_time = (u32)delta;
  ktime_t next = delta > 100 * NSEC_PER_MSEC ? now + 100 * NSEC_PER_MSEC : now + delta;
  tick_event_program(next, 1);
  static bool reported;
  if (!reported) {
    reported = true;
    pr_warn("hrtimer: interrupt took %llu ns\n", (unsigned long long)delta);
  }
}

void hrtimer_tick_run() {
  hrtimer_cpu_state *cs = &hrtimer_cpu;
  if (cs->hres_active) return;
  if (tick_oneshot_change_check(!hres_enabled)) {
    hrtimer_switch_to_hres(cs);
    return;
  }
  hrtimer_expire_queues(hrtimer_update_base(cs));
}

namespace {
void hrtimer_retrigger_this_cpu(void *) { hrtimer_retrigger(&hrtimer_cpu); }
}  // namespace

// Every processor reprograms its device for the new clock offsets; timer
// files that cancel on a clock change hear of it.
void hrtimer_clock_was_set() {
  on_each_cpu(hrtimer_retrigger_this_cpu, nullptr, 1);
  timerfd_clock_set_notify();
}

namespace {
void clock_was_set_work_fn(work_item *) { hrtimer_clock_was_set(); }
DECLARE_WORK(clock_was_set_work, clock_was_set_work_fn);
}  // namespace

void hrtimer_clock_was_set_delayed() { schedule_work(&clock_was_set_work); }

void hrtimer_resume() {
  // The devices are reprogrammed below as though nothing could interrupt.
  WARN_ONCE(!irqs_disabled(), KERN_INFO "hrtimers_resume() called with IRQs enabled!\n");
  hrtimer_retrigger(&hrtimer_cpu);
  // The clocks jumped by the time slept; from process context, the timer
  // files waiting on clock changes will be told too.
  hrtimer_clock_was_set_delayed();
}

void hrtimers_base_init() {
  hrtimer_cpu_state *cs = &hrtimer_cpu;
  static constexpr struct {
    int clockid;
    ktime_t (*get_time)();
  } clocks[HRTIMER_MAX_CLOCK_BASES] = {
      {CLOCK_MONOTONIC, ktime_get},
      {CLOCK_REALTIME, hrtimer_time_real},
      {CLOCK_BOOTTIME, hrtimer_time_boot},
      {CLOCK_TAI, hrtimer_time_tai},
  };
  cs->cpu = 0;
  for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
    hrtimer_base *base = &cs->bases[i];
    base->cpu_state = cs;
    base->index = i;
    base->clockid = clocks[i].clockid;
    base->get_time = clocks[i].get_time;
    base->offset = 0;
    timerqueue_init_head(&base->active);
  }
  cs->active_mask = 0;
  cs->expires_next = KTIME_MAX;
  cs->hres_active = false;
}

int hrtimer_highres_option(char *value) {
  if (!strcmp(value, "off"))
    hres_enabled = 0;
  else if (!strcmp(value, "on"))
    hres_enabled = 1;
  else
    return 0;
  return 1;
}
