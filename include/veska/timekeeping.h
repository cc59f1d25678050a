// The timekeeper: wall, monotonic, raw monotonic, boot and TAI time from the
// current clock source, accumulated once per tick and read lock-free under a
// sequence count.
#pragma once
#include <veska/compiler.h>
#include <veska/ktime.h>
#include <mips/mipsregs.h>

struct clocksource;

// What a reader needs to turn a counter reading into nanoseconds.
struct clock_read_base {
  clocksource *clock;
  u64 (*read)(clocksource *cs);
  u64 mask;
  u64 cycle_last;  // the counter at the last accumulation
  u32 mult;        // steered for the monotonic base, the source's own for raw
  u32 shift;
  u64 snsec;     // nanoseconds of the current wall second, << shift
  ktime_t base;  // monotonic (raw) time at the start of that second
};

struct timekeeper {
  clock_read_base mono;
  clock_read_base raw;
  u64 wall_sec;
  u32 mono_sec;  // coarse monotonic seconds at the last update
  timespec64 wall_to_mono;
  ktime_t offset_real;  // monotonic to wall: -wall_to_mono
  ktime_t offset_boot;  // monotonic to boot time: the time spent suspended
  ktime_t offset_tai;
  s32 tai_seconds;
  u32 clock_set_seq;  // moves at every publish that set the clock
  ktime_t next_leap;  // monotonic instant of a pending leap second, or KTIME_MAX
  timespec64 raw_ts;
  u64 tick_cycles;      // counter cycles per tick
  u64 tick_snsec;       // shifted ns accumulated per tick (moves with mult)
  s64 tick_snsec_rest;  // rounding loss of one tick, shifted
  u32 tick_raw_ns;
  u64 ntp_tick_cached;
  s64 ntp_error;  // NTP time minus clock time, ns << (shift + ntp_error_shift)
  u32 ntp_error_shift;
  u32 error_mult_active;
};

// Publish actions.
#define TK_CLEAR_NTP 1u
#define TK_MIRROR 2u
#define TK_CLOCK_WAS_SET 4u

extern timekeeper tk_core;
// Odd while a writer changes tk_core.
extern u32 timekeeper_seq;

// Readers.
ktime_t ktime_get();
// index 0: real time, 1: boot time, 2: TAI.
enum : int { TK_OFFS_REAL = 0, TK_OFFS_BOOT = 1, TK_OFFS_TAI = 2 };
ktime_t ktime_get_with_offset(int index);
ktime_t ktime_mono_to_any(ktime_t tmono, int index);
static inline ktime_t ktime_get_real() { return ktime_get_with_offset(TK_OFFS_REAL); }
static inline ktime_t ktime_get_boottime() { return ktime_get_with_offset(TK_OFFS_BOOT); }
static inline ktime_t ktime_get_clocktai() { return ktime_get_with_offset(TK_OFFS_TAI); }
ktime_t ktime_get_raw();
void ktime_get_ts64(timespec64 *ts);
s64 ktime_get_seconds();
s64 ktime_get_real_seconds();
unsigned long get_seconds();
void getrawmonotonic64(timespec64 *ts);
timespec64 current_kernel_time64();

// A reader's side of timekeeper_seq: wait out an update in progress, then
// read; retry when an update came in between.
static __always_inline u32 tk_read_begin() {
  u32 seq;
  while ((seq = READ_ONCE(timekeeper_seq)) & 1) {
  }
  barrier();
  return seq;
}

static __always_inline bool tk_read_retry(u32 seq) {
  barrier();
  return READ_ONCE(timekeeper_seq) != seq;
}

// Set between timekeeper_suspend and timekeeper_resume: the per-tick update
// does nothing, most readers warn, the fast readers return the frozen time.
extern int timekeeper_suspended;

// The CPU counter's clock-source read; the monotonic clock reads the counter
// in line when the timekeeper runs on it.
struct clocksource;
u64 mips_c0_read(clocksource *cs);

// ktime_get in line, for paths that stamp every packet: true with *t the
// monotonic time (the same value ktime_get gives) when the timekeeper runs
// on the CPU counter, is not suspended and no update came in between; false
// otherwise, and the caller takes ktime_get.
static __always_inline bool ktime_get_inline(ktime_t *t) {
  u32 seq = READ_ONCE(timekeeper_seq);
  if ((seq & 1) | timekeeper_suspended) return false;
  barrier();
  if (tk_core.mono.read != mips_c0_read) return false;
  // The counter's 32 bits are the source's whole mask: the cycles since the
  // last accumulation are the difference of the low words.
  u32 delta = read_c0_count() - (u32)tk_core.mono.cycle_last;
  ktime_t base = tk_core.mono.base;
  u64 nsecs = ((u64)delta * tk_core.mono.mult + tk_core.mono.snsec) >> tk_core.mono.shift;
  if (tk_read_retry(seq)) return false;
  *t = base + (s64)nsecs;
  return true;
}

// The wall time of the timekeeper's last change, as the coarse readers want
// it (written between the sequence count's increments).
extern timespec64 tk_coarse_wall;

// current_kernel_time64 for paths that read it on every call (file times):
// two loads of the count around the copy, no call.
static __always_inline timespec64 current_kernel_time64_inline() {
  timespec64 now;
  u32 seq;
  do {
    seq = tk_read_begin();
    now = tk_coarse_wall;
  } while (tk_read_retry(seq));
  return now;
}
timespec64 monotonic_coarse_get64();
int __getnstimeofday64(timespec64 *ts);
void getnstimeofday64(timespec64 *ts);
void do_gettimeofday(timeval *tv);
void getboottime64(timespec64 *ts);
u32 ktime_get_resolution_ns();
bool timekeeper_clock_valid_for_hres();
u64 ktime_get_mono_fast_ns();
u64 ktime_get_raw_fast_ns();
// Monotonic now, and the clock offsets when *seq is behind the clock-set
// count (then *seq catches up).
ktime_t ktime_get_now_and_offsets(u32 *seq, ktime_t *offs_real, ktime_t *offs_boot, ktime_t *offs_tai);

// Writers.
struct timex;
// adjtimex's part under the timekeeper lock: the NTP state machine with the
// TAI offset, and the next leap second. Returns the clock state.
int timekeeping_ntp_adjtimex(timex *txc, const timespec64 *now, bool *tai_changed);
int do_settimeofday64(const timespec64 *ts);
int timekeeping_inject_offset(const timespec64 *delta);
int timekeeper_change_clocksource(clocksource *cs);
void timekeeper_tick_update();
void jiffies_advance(unsigned long ticks);
void timekeeping_boot_init();
// The system-core suspend and resume steps, with interrupts off: they stop
// and restart the tick, the clock sources and the clock event devices
// around the timekeeper, and account the time slept when it can be known.
int timekeeper_suspend();
void timekeeper_resume();
// Counts one injected sleep in the histogram of debugfs "sleep_time";
// under the timekeeper lock. The file's show function renders it.
struct seq_file;
void tk_sleep_account(const timespec64 *slept);
int tk_debug_show_sleep_time(seq_file *s, void *);
// TAI minus UTC, with the TAI offset kept in step. Under the timekeeper
// lock.
void timekeeper_store_tai_offset(timekeeper *tk, s32 tai_offset);
// Blocks told at every publish, called with 1 when the clock was set and
// the timekeeper. Registering calls the chain at once.
struct notifier_block;
int pvclock_gtod_register_notifier(notifier_block *nb);
int pvclock_gtod_unregister_notifier(notifier_block *nb);

// The battery-backed clock and the boot clock; this system has neither.
void persistent_clock_read(timespec64 *ts);
void boot_clock_read64(timespec64 *ts);
