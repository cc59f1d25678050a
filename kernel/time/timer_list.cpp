// The timer report written to the kernel log (the high-resolution timer
// state, every queued timer, the tick and its device), the calendar
// conversion of a second count, and time counters over free-running
// cycle counters. There is no /proc file for the report; SysRq shows it.
#include <veska/clockchips.h>
#include <veska/hrtimer.h>
#include <veska/irqflags.h>
#include <veska/jiffies.h>
#include <veska/printk.h>
#include <veska/time.h>
#include <veska/timekeeping.h>
#include <veska/timerqueue.h>
#include <veska/timer_list.h>

namespace {

__printf(1, 2) void tl_print(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vprintk(fmt, args);
  va_end(args);
}

void print_name_offset(const void *sym) { tl_print("<%pK>", sym); }

// Each pass walks n nodes from the head, copies one timer with interrupts off and prints the copy
// with them on again. The walk restarts by position, so a timer that leaves the queue between
// passes shifts the rest and one may be missed, while one queued ahead may repeat an entry. The
// work grows with the square of the queue length.
void print_active_timers(hrtimer_base *base, ktime_t now) {
  for (int n = 0;; n++) {
    hrtimer tmp;
    const void *addr;
    {
      // The queue may change between two timers: walk again each time.
      irq_save_guard g;
      timerqueue_node *cur = timerqueue_getnext(&base->active);
      for (int i = 0; cur && i < n; i++) cur = timerqueue_iterate_next(cur);
      if (!cur) return;
      hrtimer *timer = container_of(cur, hrtimer, node);
      tmp = *timer;
      // Kept for printing only; once the guard is gone the timer may be freed, so everything else
      // comes from the copy.
      addr = timer;
    }
    tl_print(" #%d: ", n);
    print_name_offset(addr);
    tl_print(", ");
    print_name_offset((const void *)tmp.function);
    tl_print(", S:%02x", tmp.state);
    tl_print("\n");
    // Expiry times are on the base's own clock, so its offset is added before subtracting. With
    // now 1000, offset 500 and expiry 1800, the timer is due in 300 ns; a negative result means it
    // is overdue.
    ktime_t at = now + base->offset;
    tl_print(" # expires at %Lu-%Lu nsecs [in %Ld to %Ld nsecs]\n", (unsigned long long)tmp.softexpires,
             (unsigned long long)tmp.node.expires, (long long)(tmp.softexpires - at),
             (long long)(tmp.node.expires - at));
  }
}

void print_base(hrtimer_base *base, ktime_t now) {
  tl_print("  .base:       %pK\n", base);
  tl_print("  .index:      %d\n", base->index);
  tl_print("  .resolution: %u nsecs\n", hrtimer_resolution);
  tl_print("  .get_time:   ");
  print_name_offset((const void *)base->get_time);
  tl_print("\n");
  tl_print("  .offset:     %Lu nsecs\n", (unsigned long long)base->offset);
  tl_print("active timers:\n");
  print_active_timers(base, now);
}

void print_cpu(ktime_t now) {
  hrtimer_cpu_state *cpu_base = &hrtimer_cpu;
  tl_print("cpu: %d\n", 0);
  for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
    tl_print(" clock %d:\n", i);
    print_base(&cpu_base->bases[i], now);
  }
  tl_print("  .%-15s: %Lu nsecs\n", "expires_next", (unsigned long long)cpu_base->expires_next);
  tl_print("  .%-15s: %Lu\n", "hres_active", (unsigned long long)cpu_base->hres_active);
  tl_print("  .%-15s: %Lu\n", "nr_events", (unsigned long long)cpu_base->nr_events);
  tl_print("  .%-15s: %Lu\n", "nr_retries", (unsigned long long)cpu_base->nr_retries);
  tl_print("  .%-15s: %Lu\n", "nr_hangs", (unsigned long long)cpu_base->nr_hangs);
  tl_print("  .%-15s: %Lu\n", "max_hang_time", (unsigned long long)cpu_base->max_hang_time);
  // The tick is never stopped here: no idle mode, and its idle statistics
  // stay at zero.
  tl_print("  .%-15s: %Lu\n", "nohz_mode", 0ull);
  tl_print("  .%-15s: %Lu nsecs\n", "last_tick", 0ull);
  tl_print("  .%-15s: %Lu\n", "tick_stopped", 0ull);
  tl_print("  .%-15s: %Lu\n", "idle_jiffies", 0ull);
  tl_print("  .%-15s: %Lu\n", "idle_calls", 0ull);
  tl_print("  .%-15s: %Lu\n", "idle_sleeps", 0ull);
  tl_print("  .%-15s: %Lu nsecs\n", "idle_entrytime", 0ull);
  tl_print("  .%-15s: %Lu nsecs\n", "idle_waketime", 0ull);
  tl_print("  .%-15s: %Lu nsecs\n", "idle_exittime", 0ull);
  tl_print("  .%-15s: %Lu nsecs\n", "idle_sleeptime", 0ull);
  tl_print("  .%-15s: %Lu nsecs\n", "iowait_sleeptime", 0ull);
  tl_print("  .%-15s: %Lu\n", "last_jiffies", 0ull);
  tl_print("  .%-15s: %Lu\n", "next_timer", 0ull);
  tl_print("  .%-15s: %Lu nsecs\n", "idle_expires", 0ull);
  // The cast keeps the low 32 bits, whatever the width of jiffies.
  tl_print("jiffies: %Lu\n", (unsigned long long)(u32)jiffies);
  tl_print("\n");
}

// With no device attached, only the mode and a <NULL> marker are printed, before anything is read
// through dev.
void print_tickdevice(tick_device *td) {
  clockevents_device *dev = td->evtdev;
  tl_print("Tick Device: mode:     %d\n", td->mode);
  tl_print("Per CPU device: %d\n", 0);
  tl_print("Clock Event Device: ");
  if (!dev) {
    tl_print("<NULL>\n");
    return;
  }
  tl_print("%s\n", dev->name);
  tl_print(" max_delta_ns:   %llu\n", (unsigned long long)dev->max_delta_ns);
  tl_print(" min_delta_ns:   %llu\n", (unsigned long long)dev->min_delta_ns);
  tl_print(" mult:           %u\n", dev->mult);
  tl_print(" shift:          %u\n", dev->shift);
  tl_print(" mode:           %d\n", dev->state);
  tl_print(" next_event:     %Ld nsecs\n", (long long)dev->next_event);
  tl_print(" set_next_event: ");
  print_name_offset((const void *)dev->set_next_event);
  tl_print("\n");
  // Pairs each state callback with its label; a callback that is null gets no line in the report.
  struct {
    const char *label;
    const void *fn;
  } states[] = {
      {" shutdown: ", (const void *)dev->set_state_shutdown},
      {" periodic: ", (const void *)dev->set_state_periodic},
      {" oneshot:  ", (const void *)dev->set_state_oneshot},
      {" oneshot stopped: ", (const void *)dev->set_state_oneshot_stopped},
      {" resume:   ", (const void *)dev->tick_resume},
  };
  for (auto &s : states) {
    if (!s.fn) continue;
    tl_print("%s", s.label);
    print_name_offset(s.fn);
    tl_print("\n");
  }
  tl_print(" event_handler:  ");
  print_name_offset((const void *)dev->event_handler);
  tl_print("\n");
  tl_print(" retries:        %lu\n", dev->retries);
  tl_print("\n");
}

}  // namespace

void timer_list_dump() {
  // Read once, so all the remaining times in the report count from this instant, however long the
  // printing takes.
  ktime_t now = ktime_get();
  tl_print("Timer List Version: v0.8\n");
  tl_print("HRTIMER_MAX_CLOCK_BASES: %d\n", HRTIMER_MAX_CLOCK_BASES);
  tl_print("now at %Ld nsecs\n", (long long)now);
  tl_print("\n");
  print_cpu(now);
  print_tickdevice(tick_device_get());
}

// --- calendar conversion ---------------------------------------------------------

namespace {

bool is_leap(long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// Division in C++ truncates toward zero; this rounds down, so floor_div(-1, 365) is -1 rather than
// 0. Dates before 1970 depend on it.
long floor_div(long a, long b) { return a / b - (a % b != 0 && ((a < 0) != (b < 0))); }
// Leap years from year 1 through y. The difference of two calls counts those in between: through
// 1972 less through 1969 is 478 - 477 = 1.
long leaps_through(long y) { return floor_div(y, 4) - floor_div(y, 100) + floor_div(y, 400); }

// Days before each month, in common and leap years; the last entry is the length of the year.
constinit const unsigned short month_starts[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

}  // namespace

void time_to_tm(s32 totalsecs, int offset, tm *result) {
  long days = totalsecs / SECS_PER_DAY;
  long rem = totalsecs % SECS_PER_DAY;
  // The offset is added to the remainder, not to totalsecs, so a count near the s32 limits does
  // not overflow. The loops then bring rem into one day: -1 second becomes day -1, 23:59:59.
  rem += offset;
  while (rem < 0) {
    rem += SECS_PER_DAY;
    days--;
  }
  while (rem >= SECS_PER_DAY) {
    rem -= SECS_PER_DAY;
    days++;
  }
  result->tm_hour = (int)(rem / 3600);
  rem %= 3600;
  result->tm_min = (int)(rem / 60);
  result->tm_sec = (int)(rem % 60);
  // Day 0, 1 January 1970, was a Thursday, 4 counting from Sunday. The remainder keeps its sign:
  // day -5 gives -1, corrected to 6, Saturday.
  result->tm_wday = (int)((4 + days) % 7);
  if (result->tm_wday < 0) result->tm_wday += 7;
  long y = 1970;
  // Guesses the year at 365 days each, then takes off the real length of the years skipped.
  // Ignoring leap days can overshoot, and the next pass steps back: day 10956 first gives 2000
  // with days -1, then 1999 with days 364.
  while (days < 0 || days >= (is_leap(y) ? 366 : 365)) {
    long g = y + floor_div(days, 365);
    days -= (g - y) * 365 + leaps_through(g - 1) - leaps_through(y - 1);
    y = g;
  }
  result->tm_year = y - 1900;
  result->tm_yday = (int)days;
  const unsigned short *ip = month_starts[is_leap(y)];
  // Finds the last month starting on or before the day. Day 59 is 1 March in a common year and 29
  // February in a leap year.
  int m = 11;
  while (m > 0 && ip[m] > days) m--;
  result->tm_mon = m;
  result->tm_mday = (int)(days - ip[m] + 1);
}

// --- time counters ------------------------------------------------------------------

void timecounter_init(time_counter *tc, const cycle_counter *cc, u64 start_tstamp) {
  // Only the pointer is kept, so the cycle counter must outlive the time counter.
  tc->cc = cc;
  tc->cycle_last = cc->read(cc);
  tc->nsec = start_tstamp;
  tc->mask = (1ull << cc->shift) - 1;
  tc->frac = 0;
}

u64 timecounter_read(time_counter *tc) {
  u64 now = tc->cc->read(tc->cc);
  // Masking makes one wrap harmless: with an 8-bit mask, going from 250 to 4 gives 10 cycles.
  // Reads must come more often than the counter wraps, or whole wraps are lost.
  u64 delta = (now - tc->cycle_last) & tc->cc->mask;
  u64 v = delta * tc->cc->mult + tc->frac;
  // Carries the part below a nanosecond into the next read, so rounding does not add up. With mult
  // 3 and shift 1, two reads one cycle apart add 1 and then 2 ns.
  tc->frac = v & tc->mask;
  tc->cycle_last = now;
  tc->nsec += v >> tc->cc->shift;
  return tc->nsec;
}

// Converts a cycle stamp without advancing the counter. A distance above half the mask counts as
// before the last read: with an 8-bit mask and last read 250, stamp 245 is 5 cycles back and stamp
// 4 is 10 ahead. Stamps must therefore lie within half the counter's range of the last read.
u64 timecounter_cyc2time(const time_counter *tc, u64 cycle_tstamp) {
  u64 delta = (cycle_tstamp - tc->cycle_last) & tc->cc->mask;
  if (delta > tc->cc->mask / 2) {
    delta = (tc->cycle_last - cycle_tstamp) & tc->cc->mask;
    return tc->nsec - ((delta * tc->cc->mult - tc->frac) >> tc->cc->shift);
  }
  return tc->nsec + ((delta * tc->cc->mult + tc->frac) >> tc->cc->shift);
}
