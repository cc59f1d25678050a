// The timekeeper: turns readings of the current clock source into wall,
// monotonic, raw, boot and TAI time.
//
// Time is kept as whole wall seconds plus "shifted nanoseconds" (ns << the
// source's shift) of the current second, so accumulating a tick is one add
// of a precomputed amount. The tick works on a shadow copy and publishes it
// in one short write section; readers retry when the sequence count moved.
//
// The tick length comes from the NTP discipline, which moves it by the
// frequency correction and the slews in progress; the multiplier follows it
// through the error feedback below. Leap seconds are applied as each wall
// second completes.
#include <veska/bitops.h>
#include <veska/bug.h>
#include <veska/clockchips.h>
#include <veska/clocksource.h>
#include <veska/div64.h>
#include <veska/errno.h>
#include <veska/hrtimer.h>
#include <veska/irqflags.h>
#include <veska/jiffies.h>
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/notifier.h>
#include <veska/printk.h>
#include <veska/sched/rq.h>
#include <veska/syscore_ops.h>
#include <veska/timekeeping.h>
#include <veska/timex.h>
#include <veska/workqueue.h>
#include <mips/vdso.h>

// Locking: written only with interrupts masked, each change between two
// increments of timekeeper_seq.
timekeeper tk_core;
u32 timekeeper_seq;
// Kept at every change so that the coarse readers need not scale the
// shifted nanoseconds.
timespec64 tk_coarse_wall;
// 1 between timekeeper_suspend and timekeeper_resume.
int timekeeper_suspended;

namespace {

constexpr u32 ntp_scale_shift = 32;

// NTP's tick length: nanoseconds per tick scaled by 2^32.
u64 ntp_tick_length() { return ntp_current_tick_length(); }

// The per-tick update's working copy.
timekeeper tk_shadow;

// Latched copies for readers that may run anywhere, even inside a writer.
struct fast_timekeeper {
  u32 seq;
  clock_read_base base[2];
};
fast_timekeeper tk_fast_mono, tk_fast_raw;

bool persistent_clock_present;

// What suspend recorded for resume: the persistent clock then, the wall
// minus persistent delta of the previous suspend (kept across suspends so
// a second's rounding of the persistent clock does not add up), and the
// counter the fast readers are frozen at.
timespec64 timekeeping_suspend_time;
timespec64 timekeeping_old_delta;
u64 cycles_at_suspend;
bool sleep_injected;

// Told at every publish; called with interrupts masked.
RAW_NOTIFIER_HEAD(pvclock_gtod_chain);

int ilog2_u64(u64 v) { return fls64(v) - 1; }

u64 tk_clock_read(const clock_read_base *b) { return b->read(b->clock); }

u64 tk_cycles_since(const clock_read_base *b, u64 now) { return (now - b->cycle_last) & b->mask; }

// Nanoseconds since the start of the current second of `b`.
u64 tk_nsecs(const clock_read_base *b, u64 now) {
  return (tk_cycles_since(b, now) * b->mult + b->snsec) >> b->shift;
}

void tk_write_begin() {
  timekeeper_seq++;
  barrier();
}

timespec64 tk_wall(const timekeeper *tk);

void tk_write_end() {
  tk_coarse_wall = tk_wall(&tk_core);
  barrier();
  timekeeper_seq++;
}

void tk_normalize_wall(timekeeper *tk) {
  while (tk->mono.snsec >= ((u64)NSEC_PER_SEC << tk->mono.shift)) {
    tk->mono.snsec -= (u64)NSEC_PER_SEC << tk->mono.shift;
    tk->wall_sec++;
  }
}

timespec64 tk_wall(const timekeeper *tk) {
  return {(s64)tk->wall_sec, (s32)(tk->mono.snsec >> tk->mono.shift)};
}

void tk_set_wall(timekeeper *tk, const timespec64 *ts) {
  tk->wall_sec = (u64)ts->tv_sec;
  tk->mono.snsec = (u64)ts->tv_nsec << tk->mono.shift;
}

void tk_wall_add(timekeeper *tk, const timespec64 *ts) {
  tk->wall_sec += (u64)ts->tv_sec;
  tk->mono.snsec += (u64)ts->tv_nsec << tk->mono.shift;
  tk_normalize_wall(tk);
}

// Keeps offset_real the negation of wall_to_mono, and offset_tai in step.
void timekeeper_store_wall_to_mono(timekeeper *tk, timespec64 wtm) {
  timespec64 neg;
  set_normalized_timespec64(&neg, -tk->wall_to_mono.tv_sec, -(s64)tk->wall_to_mono.tv_nsec);
  WARN_ON_ONCE(tk->offset_real != timespec64_to_ktime(neg));
  tk->wall_to_mono = wtm;
  set_normalized_timespec64(&neg, -wtm.tv_sec, -(s64)wtm.tv_nsec);
  tk->offset_real = timespec64_to_ktime(neg);
  tk->offset_tai = tk->offset_real + (ktime_t)tk->tai_seconds * NSEC_PER_SEC;
}

void timekeeper_bind_clocksource(timekeeper *tk, clocksource *cs) {
  clocksource *old = tk->mono.clock;
  u64 now = cs->read(cs);
  clock_read_base *bases[] = {&tk->mono, &tk->raw};
  for (clock_read_base *b : bases) {
    b->clock = cs;
    b->read = cs->read;
    b->mask = cs->mask;
    b->cycle_last = now;
  }

  u64 ticklen = (u64)TICK_NSEC << cs->shift;
  u64 cycles = div64_u64(ticklen + cs->mult / 2, cs->mult);
  if (!cycles) cycles = 1;
  tk->tick_cycles = cycles;
  tk->tick_snsec = cycles * cs->mult;
  tk->tick_snsec_rest = (s64)(ticklen - tk->tick_snsec);
  tk->tick_raw_ns = (u32)((cycles * cs->mult) >> cs->shift);

  // The accumulated part of the current second keeps its value in ns.
  if (old) {
    int shift_change = (int)cs->shift - (int)old->shift;
    if (shift_change < 0)
      tk->mono.snsec >>= -shift_change;
    else
      tk->mono.snsec <<= shift_change;
  }
  tk->raw.snsec = 0;
  tk->mono.shift = tk->raw.shift = cs->shift;
  tk->ntp_error = 0;
  tk->ntp_error_shift = ntp_scale_shift - cs->shift;
  tk->ntp_tick_cached = ticklen << tk->ntp_error_shift;
  tk->mono.mult = tk->raw.mult = cs->mult;
  tk->error_mult_active = 0;
}

// Brings the accumulation up to the counter's present reading, before the
// clock is set or the source changes.
void timekeeper_forward(timekeeper *tk) {
  u64 now = tk_clock_read(&tk->mono);
  u64 delta = tk_cycles_since(&tk->mono, now);
  tk->mono.cycle_last = tk->raw.cycle_last = now;
  tk->mono.snsec += delta * tk->mono.mult;
  tk_normalize_wall(tk);
  u64 raw_ns = (delta * tk->raw.mult) >> tk->raw.shift;
  set_normalized_timespec64(&tk->raw_ts, tk->raw_ts.tv_sec, (s64)tk->raw_ts.tv_nsec + (s64)raw_ns);
}

void fast_timekeeper_refresh(const clock_read_base *src, fast_timekeeper *tkf) {
  tkf->seq++;
  barrier();
  tkf->base[0] = *src;
  barrier();
  tkf->seq++;
  barrier();
  tkf->base[1] = tkf->base[0];
}

u64 fast_timekeeper_read(const fast_timekeeper *tkf) {
  for (;;) {
    u32 seq = READ_ONCE(tkf->seq);
    barrier();
    const clock_read_base *b = &tkf->base[seq & 1];
    u64 ns = (u64)b->base + tk_nsecs(b, tk_clock_read(b));
    barrier();
    if (READ_ONCE(tkf->seq) == seq) return ns;
  }
}

void timekeeper_update_next_leap(timekeeper *tk) {
  ktime_t leap = ntp_next_leap_get();
  tk->next_leap = leap == KTIME_MAX ? KTIME_MAX : leap - tk->offset_real;
}

// Completed wall seconds, each told to NTP, which may insert (-1) or delete
// (+1) a leap second at the end of a day. Returns whether the clock moved.
bool timekeeper_accumulate_seconds(timekeeper *tk) {
  bool clock_set = false;
  while (tk->mono.snsec >= ((u64)NSEC_PER_SEC << tk->mono.shift)) {
    tk->mono.snsec -= (u64)NSEC_PER_SEC << tk->mono.shift;
    tk->wall_sec++;
    int leap = ntp_second_boundary((s64)tk->wall_sec);
    if (leap) {
      tk->wall_sec += (u64)(s64)leap;
      timespec64 wtm = tk->wall_to_mono;
      wtm.tv_sec -= leap;
      timekeeper_store_wall_to_mono(tk, wtm);
      timekeeper_store_tai_offset(tk, tk->tai_seconds - leap);
      clock_set = true;
    }
  }
  return clock_set;
}

void timekeeper_publish(timekeeper *tk, unsigned int action) {
  if (action & TK_CLEAR_NTP) {
    tk->ntp_error = 0;
    ntp_reset_state();
  }
  timekeeper_update_next_leap(tk);

  s64 mono_secs = (s64)tk->wall_sec + tk->wall_to_mono.tv_sec;
  tk->mono.base = mono_secs * NSEC_PER_SEC + tk->wall_to_mono.tv_nsec;
  tk->raw.base = timespec64_to_ktime(tk->raw_ts);
  u64 nsec = (u64)(u32)tk->wall_to_mono.tv_nsec + (tk->mono.snsec >> tk->mono.shift);
  tk->mono_sec = (u32)(mono_secs + (nsec >= (u64)NSEC_PER_SEC ? 1 : 0));

  raw_notifier_call_chain(&pvclock_gtod_chain, (action & TK_CLOCK_WAS_SET) ? 1 : 0, tk);

  fast_timekeeper_refresh(&tk->mono, &tk_fast_mono);
  fast_timekeeper_refresh(&tk->raw, &tk_fast_raw);

  if (action & TK_CLOCK_WAS_SET) tk->clock_set_seq++;
  mips_vdso_update_time(tk);
  // Last, so the shadow starts from everything above.
  if (action & TK_MIRROR) tk_shadow = tk_core;
}

void tk_clock_was_set_fn(work_item *) { hrtimer_clock_was_set(); }
DECLARE_WORK(tk_clock_was_set_work, tk_clock_was_set_fn);

// Set by an accumulation that applied a leap second.
bool tk_accumulate_clock_set;

// One chunk of 2^shift tick intervals.
u64 timekeeper_accumulate(timekeeper *tk, u64 offset, int shift) {
  u64 interval = tk->tick_cycles << shift;
  if (offset < interval) return offset;
  offset -= interval;
  tk->mono.cycle_last += interval;
  tk->raw.cycle_last += interval;

  tk->mono.snsec += tk->tick_snsec << shift;
  if (timekeeper_accumulate_seconds(tk)) tk_accumulate_clock_set = true;

  u64 raw_nsecs = ((u64)tk->tick_raw_ns << shift) + (u64)tk->raw_ts.tv_nsec;
  if (raw_nsecs >= (u64)NSEC_PER_SEC) {
    u64 raw_secs = raw_nsecs;
    raw_nsecs = do_div(raw_secs, NSEC_PER_SEC);
    tk->raw_ts.tv_sec += (s64)raw_secs;
  }
  tk->raw_ts.tv_nsec = (s32)raw_nsecs;

  tk->ntp_error += (s64)(tk->ntp_tick_cached << shift);
  tk->ntp_error -= (s64)((tk->tick_snsec + (u64)tk->tick_snsec_rest) << (tk->ntp_error_shift + shift));
  return offset;
}

// A multiplier step of sign `negative` at scale 2^adj; the current reading
// must not jump, so the accumulated nanoseconds move the other way.
void timekeeper_apply_step(timekeeper *tk, s64 offset, bool negative, int adj) {
  s64 interval = (s64)tk->tick_cycles;
  s32 mult_adj = 1;
  if (negative) {
    mult_adj = -mult_adj;
    interval = -interval;
    offset = -offset;
  }
  mult_adj = (s32)((u32)mult_adj << adj);
  interval = (s64)((u64)interval << adj);
  offset = (s64)((u64)offset << adj);
  if (mult_adj > 0 && tk->mono.mult + (u32)mult_adj < (u32)mult_adj) {
    WARN_ON_ONCE(1);
    return;
  }
  tk->mono.mult += (u32)mult_adj;
  tk->tick_snsec += (u64)interval;
  tk->mono.snsec -= (u64)offset;
  tk->ntp_error -= (s64)((u64)(interval - offset) << tk->ntp_error_shift);
}

void timekeeper_adjust(timekeeper *tk, s64 offset) {
  s64 xinterval = (s64)tk->tick_snsec;
  if (tk->error_mult_active) xinterval -= (s64)tk->tick_cycles;
  tk->ntp_tick_cached = ntp_tick_length();
  s64 tick_error = (s64)(ntp_tick_length() >> tk->ntp_error_shift) - (xinterval + tk->tick_snsec_rest);
  if (!(tick_error >= 0 && tick_error <= (s64)tk->tick_cycles)) {
    bool negative = tick_error < 0;
    if (negative) tick_error = -tick_error;
    int adj;
    for (adj = 0; tick_error > (s64)tk->tick_cycles; adj++) tick_error >>= 1;
    // The power of two may be up to twice the change the tick asks, while
    // the multiplier keeps only the room of the largest change a tick, the
    // frequency and a slew can ask together: 11 % either way of the
    // source's own, with nothing above that before 32 bits on a fast
    // counter (a tick of 11,000 us asks 10 %). A step that would leave
    // the room is halved until it fits, and the ticks after it go the rest
    // of the way.
    const clocksource *src = tk->mono.clock;
    s64 lo = src->maxadj ? (s64)src->mult - src->maxadj : 0;
    s64 hi = src->maxadj ? min((s64)src->mult + src->maxadj, (s64)U32_MAX) : (s64)U32_MAX;
    for (; adj > 0; adj--) {
      s64 stepped = (s64)tk->mono.mult + (negative ? -(s64)(1ull << adj) : (s64)(1ull << adj));
      if (stepped >= lo && stepped <= hi) break;
    }
    timekeeper_apply_step(tk, offset, negative, adj);
  }

  if (!tk->error_mult_active && tk->ntp_error > 0) {
    tk->error_mult_active = 1;
    timekeeper_apply_step(tk, offset, false, 0);
  } else if (tk->error_mult_active && tk->ntp_error <= 0) {
    timekeeper_apply_step(tk, offset, true, 0);
    tk->error_mult_active = 0;
  }

  const clocksource *cs = tk->mono.clock;
  s64 drift = (s64)tk->mono.mult - (s64)cs->mult;
  if (cs->maxadj && (drift < 0 ? -drift : drift) > (s64)cs->maxadj) {
    static bool warned;
    if (!warned) {
      warned = true;
      pr_warn("Adjusting %s more than 11%% (%ld vs %ld)\n", cs->name, (long)tk->mono.mult,
              (long)cs->mult + (long)cs->maxadj);
    }
  }

  if (unlikely((s64)tk->mono.snsec < 0)) {
    s64 deficit = -(s64)tk->mono.snsec;
    tk->mono.snsec = 0;
    tk->ntp_error += (s64)((u64)deficit << tk->ntp_error_shift);
  }
}

}  // namespace

void persistent_clock_read(timespec64 *ts) { *ts = {0, 0}; }
void boot_clock_read64(timespec64 *ts) { *ts = {0, 0}; }

namespace {
// Through the clock source's read, waiting out an update in progress.
noinline ktime_t ktime_get_slow() {
  WARN_ON(timekeeper_suspended);
  for (;;) {
    u32 seq = tk_read_begin();
    // Everything but the sequence count is read after the clock, so that
    // only the count has to live across the call.
    u64 now = tk_clock_read(&tk_core.mono);
    ktime_t base = tk_core.mono.base;
    u64 nsecs = tk_nsecs(&tk_core.mono, now);
    if (!tk_read_retry(seq)) return base + (s64)nsecs;
  }
}
}  // namespace

// The counter read in line when the timekeeper runs on it: no frame.
ktime_t ktime_get() {
  ktime_t t;
  if (likely(ktime_get_inline(&t))) return t;
  [[clang::musttail]] return ktime_get_slow();
}

ktime_t ktime_get_with_offset(int index) {
  WARN_ON(timekeeper_suspended);
  const ktime_t *offsets[] = {&tk_core.offset_real, &tk_core.offset_boot, &tk_core.offset_tai};
  ktime_t base;
  u64 nsecs;
  u32 seq;
  do {
    seq = tk_read_begin();
    base = tk_core.mono.base + *offsets[index];
    nsecs = tk_nsecs(&tk_core.mono, tk_clock_read(&tk_core.mono));
  } while (tk_read_retry(seq));
  return base + (s64)nsecs;
}

ktime_t ktime_mono_to_any(ktime_t tmono, int index) {
  const ktime_t *offsets[] = {&tk_core.offset_real, &tk_core.offset_boot, &tk_core.offset_tai};
  ktime_t off;
  u32 seq;
  do {
    seq = tk_read_begin();
    off = *offsets[index];
  } while (tk_read_retry(seq));
  return tmono + off;
}

ktime_t ktime_get_raw() {
  ktime_t base;
  u64 nsecs;
  u32 seq;
  do {
    seq = tk_read_begin();
    base = tk_core.raw.base;
    nsecs = tk_nsecs(&tk_core.raw, tk_clock_read(&tk_core.raw));
  } while (tk_read_retry(seq));
  return base + (s64)nsecs;
}

void ktime_get_ts64(timespec64 *ts) {
  WARN_ON(timekeeper_suspended);
  timespec64 wtm;
  s64 sec;
  u64 nsecs;
  u32 seq;
  do {
    seq = tk_read_begin();
    sec = (s64)tk_core.wall_sec;
    wtm = tk_core.wall_to_mono;
    nsecs = tk_nsecs(&tk_core.mono, tk_clock_read(&tk_core.mono));
  } while (tk_read_retry(seq));
  set_normalized_timespec64(ts, sec + wtm.tv_sec, (s64)wtm.tv_nsec + (s64)nsecs);
}

s64 ktime_get_seconds() {
  WARN_ON(timekeeper_suspended);
  return READ_ONCE(tk_core.mono_sec);
}

s64 ktime_get_real_seconds() {
  u64 sec;
  u32 seq;
  do {
    seq = tk_read_begin();
    sec = tk_core.wall_sec;
  } while (tk_read_retry(seq));
  return (s64)sec;
}

unsigned long get_seconds() { return (unsigned long)(u32)READ_ONCE(tk_core.wall_sec); }

void getrawmonotonic64(timespec64 *ts) {
  timespec64 raw;
  u64 nsecs;
  u32 seq;
  do {
    seq = tk_read_begin();
    raw = tk_core.raw_ts;
    const clock_read_base *b = &tk_core.raw;
    nsecs = (tk_cycles_since(b, tk_clock_read(b)) * b->mult) >> b->shift;
  } while (tk_read_retry(seq));
  set_normalized_timespec64(ts, raw.tv_sec, (s64)raw.tv_nsec + (s64)nsecs);
}

timespec64 current_kernel_time64() { return current_kernel_time64_inline(); }

timespec64 monotonic_coarse_get64() {
  timespec64 now, wtm;
  u32 seq;
  do {
    seq = tk_read_begin();
    now = tk_wall(&tk_core);
    wtm = tk_core.wall_to_mono;
  } while (tk_read_retry(seq));
  timespec64 r;
  set_normalized_timespec64(&r, now.tv_sec + wtm.tv_sec, (s64)now.tv_nsec + wtm.tv_nsec);
  return r;
}

int __getnstimeofday64(timespec64 *ts) {
  u64 sec, snsec;
  u32 shift;
  u32 seq;
  do {
    seq = tk_read_begin();
    sec = tk_core.wall_sec;
    const clock_read_base *b = &tk_core.mono;
    snsec = tk_cycles_since(b, tk_clock_read(b)) * b->mult + b->snsec;
    shift = b->shift;
  } while (tk_read_retry(seq));
  set_normalized_timespec64(ts, (s64)sec, (s64)(snsec >> shift));
  // The time is filled in all the same: the last one before suspend.
  return timekeeper_suspended ? -EAGAIN : 0;
}

void getnstimeofday64(timespec64 *ts) { WARN_ON(__getnstimeofday64(ts)); }

void do_gettimeofday(timeval *tv) {
  timespec64 now;
  getnstimeofday64(&now);
  tv->tv_sec = (s32)now.tv_sec;
  tv->tv_usec = now.tv_nsec / (s32)NSEC_PER_USEC;
}

void getboottime64(timespec64 *ts) {
  ktime_t t;
  u32 seq;
  do {
    seq = tk_read_begin();
    t = tk_core.offset_real - tk_core.offset_boot;
  } while (tk_read_retry(seq));
  *ts = ns_to_timespec64(t);
}

u32 ktime_get_resolution_ns() {
  WARN_ON(timekeeper_suspended);
  u32 ns;
  u32 seq;
  do {
    seq = tk_read_begin();
    ns = tk_core.mono.mult >> tk_core.mono.shift;
  } while (tk_read_retry(seq));
  return ns;
}

bool timekeeper_clock_valid_for_hres() {
  const clocksource *cs = READ_ONCE(tk_core.mono.clock);
  return cs && (cs->flags & CLOCK_SOURCE_VALID_FOR_HRES);
}

u64 ktime_get_mono_fast_ns() { return fast_timekeeper_read(&tk_fast_mono); }
u64 ktime_get_raw_fast_ns() { return fast_timekeeper_read(&tk_fast_raw); }

ktime_t ktime_get_now_and_offsets(u32 *set_seq, ktime_t *offs_real, ktime_t *offs_boot, ktime_t *offs_tai) {
  ktime_t now, real = *offs_real, boot = *offs_boot, tai = *offs_tai;
  u32 cws = *set_seq, seq;
  bool refreshed;
  do {
    seq = tk_read_begin();
    now = tk_core.mono.base + (s64)tk_nsecs(&tk_core.mono, tk_clock_read(&tk_core.mono));
    refreshed = cws != tk_core.clock_set_seq;
    if (refreshed) {
      real = tk_core.offset_real;
      boot = tk_core.offset_boot;
      tai = tk_core.offset_tai;
    }
    // An inserted leap second takes effect for timers at its instant.
    if (now >= tk_core.next_leap) real = tk_core.offset_real - NSEC_PER_SEC;
    if (refreshed) cws = tk_core.clock_set_seq;
  } while (tk_read_retry(seq));
  *set_seq = cws;
  *offs_real = real;
  *offs_boot = boot;
  *offs_tai = tai;
  return now;
}

void jiffies_advance(unsigned long ticks) {
  // Through a volatile access: jiffies, the low word, is read as a
  // different object.
  WRITE_ONCE(jiffies_64, jiffies_64 + ticks);
  loadavg_calc_global();
}

void timekeeper_tick_update() {
  timekeeper *tk = &tk_shadow;
  irq_save_guard g;
  if (timekeeper_suspended) return;
  u64 offset = tk_cycles_since(&tk->mono, tk_clock_read(&tk->mono));
  if (offset < tk_core.tick_cycles) return;

  // Chunks of 2^shift intervals, halving down: catching up after a long
  // gap costs the logarithm of the missed ticks, not their number.
  int shift = ilog2_u64(offset) - ilog2_u64(tk->tick_cycles);
  if (shift < 0) shift = 0;
  int maxshift = 62 - ilog2_u64(ntp_tick_length());
  if (shift > maxshift) shift = maxshift;
  while (offset >= tk->tick_cycles) {
    offset = timekeeper_accumulate(tk, offset, shift);
    if (offset < tk->tick_cycles << shift) shift--;
  }

  timekeeper_adjust(tk, (s64)offset);
  bool clock_set = timekeeper_accumulate_seconds(tk) || tk_accumulate_clock_set;
  tk_accumulate_clock_set = false;

  tk_write_begin();
  timekeeper_publish(tk, clock_set ? TK_CLOCK_WAS_SET : 0);
  tk_core = *tk;
  tk_write_end();
  // Timers on the real-time clock are re-sorted from process context.
  if (clock_set) schedule_work(&tk_clock_was_set_work);
}

int timekeeping_ntp_adjtimex(timex *txc, const timespec64 *now, bool *tai_changed) {
  irq_save_guard g;
  tk_write_begin();
  timekeeper *tk = &tk_core;
  s32 orig_tai = tk->tai_seconds, tai = orig_tai;
  int ret = ntp_adjtimex(txc, now, &tai);
  *tai_changed = tai != orig_tai;
  if (*tai_changed) {
    timekeeper_store_tai_offset(tk, tai);
    timekeeper_publish(tk, TK_MIRROR | TK_CLOCK_WAS_SET);
  }
  timekeeper_update_next_leap(tk);
  tk_shadow.next_leap = tk->next_leap;
  tk_write_end();
  return ret;
}

int do_settimeofday64(const timespec64 *ts) {
  if (!timespec64_valid_strict(ts)) return -EINVAL;
  int ret = 0;
  {
    irq_save_guard g;
    tk_write_begin();
    timekeeper *tk = &tk_core;
    timekeeper_forward(tk);
    timespec64 now = tk_wall(tk);
    // Not normalised: compared field by field with wall_to_mono below.
    timespec64 delta = {ts->tv_sec - now.tv_sec, ts->tv_nsec - now.tv_nsec};
    if (timespec64_compare(&tk->wall_to_mono, &delta) > 0) {
      // The new time would put boot before 1970.
      ret = -EINVAL;
    } else {
      timekeeper_store_wall_to_mono(tk, timespec64_sub(tk->wall_to_mono, delta));
      tk_set_wall(tk, ts);
    }
    timekeeper_publish(tk, TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET);
    tk_write_end();
  }
  hrtimer_clock_was_set();
  return ret;
}

int timekeeping_inject_offset(const timespec64 *delta) {
  if (delta->tv_nsec < 0 || delta->tv_nsec >= NSEC_PER_SEC) return -EINVAL;
  int ret = 0;
  {
    irq_save_guard g;
    tk_write_begin();
    timekeeper *tk = &tk_core;
    timekeeper_forward(tk);
    timespec64 moved = timespec64_add(tk_wall(tk), *delta);
    if (timespec64_compare(&tk->wall_to_mono, delta) > 0 || !timespec64_valid_strict(&moved)) {
      ret = -EINVAL;
    } else {
      tk_wall_add(tk, delta);
      timekeeper_store_wall_to_mono(tk, timespec64_sub(tk->wall_to_mono, *delta));
    }
    timekeeper_publish(tk, TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET);
    tk_write_end();
  }
  hrtimer_clock_was_set();
  return ret;
}

int timekeeper_change_clocksource(clocksource *cs) {
  if (READ_ONCE(tk_core.mono.clock) == cs) return 0;
  {
    irq_save_guard g;
    tk_write_begin();
    timekeeper *tk = &tk_core;
    timekeeper_forward(tk);
    // Every source is built in, so taking its owner's reference cannot fail.
    if (!cs->enable || !cs->enable(cs)) {
      clocksource *old = tk->mono.clock;
      timekeeper_bind_clocksource(tk, cs);
      if (old && old->disable) old->disable(old);
    }
    timekeeper_publish(tk, TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET);
    tk_write_end();
  }
  tick_clock_changed_notify();
  return tk_core.mono.clock == cs ? 0 : -1;
}

void timekeeping_boot_init() {
  timespec64 now, boot;
  persistent_clock_read(&now);
  if (!timespec64_valid_strict(&now)) {
    pr_warn("WARNING: Persistent clock returned invalid value!\n         Check your CMOS/BIOS settings.\n");
    now = {0, 0};
  } else if (now.tv_sec || now.tv_nsec) {
    persistent_clock_present = true;
  }
  boot_clock_read64(&boot);
  if (boot.tv_nsec > NSEC_PER_SEC - 1 || boot.tv_sec >= KTIME_SEC_MAX) {
    pr_warn("WARNING: Boot clock returned invalid value!\n         Check your CMOS/BIOS settings.\n");
    boot = {0, 0};
  }

  irq_save_guard g;
  ntp_reset_state();
  tk_write_begin();
  timekeeper *tk = &tk_core;
  clocksource *clock = clocksource_jiffies_default();
  if (clock->enable) clock->enable(clock);
  timekeeper_bind_clocksource(tk, clock);
  tk_set_wall(tk, &now);
  tk->raw_ts = {0, 0};
  if (!boot.tv_sec && !boot.tv_nsec) boot = now;
  timespec64 wtm;
  set_normalized_timespec64(&wtm, -boot.tv_sec, -(s64)boot.tv_nsec);
  timekeeper_store_wall_to_mono(tk, wtm);
  timekeeper_publish(tk, TK_MIRROR | TK_CLOCK_WAS_SET);
  tk_write_end();
}

void timekeeper_store_tai_offset(timekeeper *tk, s32 tai_offset) {
  tk->tai_seconds = tai_offset;
  tk->offset_tai = tk->offset_real + (ktime_t)tai_offset * NSEC_PER_SEC;
}

int pvclock_gtod_register_notifier(notifier_block *nb) {
  irq_save_guard g;
  (void)raw_notifier_chain_register(&pvclock_gtod_chain, nb);
  // The newcomer learns the present state at once.
  return raw_notifier_call_chain(&pvclock_gtod_chain, 1, &tk_core);
}

int pvclock_gtod_unregister_notifier(notifier_block *nb) {
  irq_save_guard g;
  return raw_notifier_chain_unregister(&pvclock_gtod_chain, nb);
}

namespace {

u64 suspended_clock_read(clocksource *) { return cycles_at_suspend; }

// Fast readers may run anywhere, even while the clock source is stopped:
// they see the time stand at the moment of suspend.
void fast_timekeepers_halt(timekeeper *tk) {
  cycles_at_suspend = tk_clock_read(&tk->mono);
  clock_read_base frozen = tk->mono;
  frozen.read = suspended_clock_read;
  fast_timekeeper_refresh(&frozen, &tk_fast_mono);
  frozen = tk->raw;
  frozen.read = suspended_clock_read;
  fast_timekeeper_refresh(&frozen, &tk_fast_raw);
}

void timekeeper_inject_sleeptime(timekeeper *tk, const timespec64 *delta) {
  if (!timespec64_valid_strict(delta)) {
    printk(KERN_WARNING "__timekeeping_inject_sleeptime: Invalid sleep delta value!\n");
    return;
  }
  tk_wall_add(tk, delta);
  tk_sleep_account(delta);
  timekeeper_store_wall_to_mono(tk, timespec64_sub(tk->wall_to_mono, *delta));
  tk->offset_boot += timespec64_to_ktime(*delta);
}

// Nanoseconds of `delta` cycles without overflowing the multiplication.
u64 cycles_to_ns_safe(u64 delta, u32 mult, u32 shift) {
  u64 max = ~0ull / mult, ns = 0;
  if (delta > max) {
    u64 chunks = div64_u64(delta, max);
    ns = ((max * mult) >> shift) * chunks;
    delta -= chunks * max;
  }
  return ns + ((delta * mult) >> shift);
}

}  // namespace

int timekeeper_suspend() {
  timespec64 persistent;
  persistent_clock_read(&persistent);
  if (persistent.tv_sec || persistent.tv_nsec) persistent_clock_present = true;
  timekeeping_suspend_time = persistent;
  {
    irq_save_guard g;
    tk_write_begin();
    timekeeper *tk = &tk_core;
    timekeeper_forward(tk);
    timekeeper_suspended = 1;
    if (persistent_clock_present) {
      timespec64 delta = timespec64_sub(tk_wall(tk), timekeeping_suspend_time);
      timespec64 delta_delta = timespec64_sub(delta, timekeeping_old_delta);
      if (delta_delta.tv_sec >= 2 || delta_delta.tv_sec <= -2)
        timekeeping_old_delta = delta;  // the clock was set meanwhile
      else
        timekeeping_suspend_time = timespec64_add(timekeeping_suspend_time, delta_delta);
    }
    timekeeper_publish(tk, TK_MIRROR);
    fast_timekeepers_halt(tk);
    tk_write_end();
  }
  tick_suspend_all();
  clocksource_suspend_all();
  clockevents_suspend_all();
  return 0;
}

void timekeeper_resume() {
  sleep_injected = false;
  timespec64 persistent;
  persistent_clock_read(&persistent);
  clockevents_resume_all();
  clocksource_resume_all();
  {
    irq_save_guard g;
    tk_write_begin();
    timekeeper *tk = &tk_core;
    const clocksource *cs = tk->mono.clock;
    u64 now = tk_clock_read(&tk->mono);
    timespec64 slept = {0, 0};
    // The counter went on through the sleep. It may have wrapped while it
    // did: its advance is the masked difference, never a comparison of
    // the two readings.
    const u64 delta = (now - tk->mono.cycle_last) & tk->mono.mask;
    if ((cs->flags & CLOCK_SOURCE_SUSPEND_NONSTOP) && delta) {
      slept = ns_to_timespec64((s64)cycles_to_ns_safe(delta, tk->mono.mult, tk->mono.shift));
      sleep_injected = true;
    } else if (timespec64_compare(&persistent, &timekeeping_suspend_time) > 0) {
      slept = timespec64_sub(persistent, timekeeping_suspend_time);
      sleep_injected = true;
    }
    if (sleep_injected) timekeeper_inject_sleeptime(tk, &slept);
    tk->mono.cycle_last = tk->raw.cycle_last = now;
    tk->ntp_error = 0;
    timekeeper_suspended = 0;
    timekeeper_publish(tk, TK_MIRROR | TK_CLOCK_WAS_SET);
    tk_write_end();
  }
  tick_resume_all();
  hrtimer_resume();
}

namespace {
syscore_ops timekeeper_syscore = {
    .node = LIST_HEAD_INIT(timekeeper_syscore.node),
    .suspend = timekeeper_suspend,
    .resume = timekeeper_resume,
    .shutdown = nullptr,
};

int __init timekeeper_syscore_init() {
  register_syscore_ops(&timekeeper_syscore);
  return 0;
}
device_initcall(timekeeper_syscore_init);
}  // namespace
