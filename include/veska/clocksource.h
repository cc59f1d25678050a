// Clock sources: free-running counters the timekeeper reads between ticks.
// A source registers with its frequency; the core computes the multiplier
// and shift that turn cycles into nanoseconds (ns = cycles * mult >> shift),
// keeps the sources ordered by rating and picks the one the timekeeper uses.
#pragma once
#include <veska/list.h>
#include <veska/types.h>

struct module;

#define CLOCK_SOURCE_IS_CONTINUOUS 0x01
#define CLOCK_SOURCE_VALID_FOR_HRES 0x20
#define CLOCK_SOURCE_SUSPEND_NONSTOP 0x80

#define CLOCKSOURCE_MASK(bits) ((u64)((bits) < 64 ? ((1ULL << (bits)) - 1) : ~0ULL))

struct clocksource {
  u64 (*read)(clocksource *cs);
  u64 mask;  // valid counter bits; deltas are taken modulo mask + 1
  u32 mult;
  u32 shift;
  u64 max_idle_ns;     // the longest time allowed between two reads
  u32 maxadj;          // the largest steering change of mult (11 %)
  u8 vdso_clock_mode;  // how user space may read the counter
  u64 max_cycles;      // the largest delta that converts without overflow
  const char *name;
  list_head list;  // the clock-source list, by descending rating
  int rating;
  int (*enable)(clocksource *cs);
  void (*disable)(clocksource *cs);
  unsigned long flags;
  void (*suspend)(clocksource *cs);
  void (*resume)(clocksource *cs);
  module *owner;
};

// Registers with a frequency of freq * scale Hz (freq 0: the source's own
// mult and shift stand). 0.
int __clocksource_register_scale(clocksource *cs, u32 scale, u32 freq);
static inline int clocksource_register_hz(clocksource *cs, u32 hz) {
  return __clocksource_register_scale(cs, 1, hz);
}
static inline int clocksource_register_khz(clocksource *cs, u32 khz) {
  return __clocksource_register_scale(cs, 1000, khz);
}
static inline int __clocksource_register(clocksource *cs) { return __clocksource_register_scale(cs, 1, 0); }
void __clocksource_update_freq_scale(clocksource *cs, u32 scale, u32 freq);
void clocksource_change_rating(clocksource *cs, int rating);
// 0, or -EBUSY when it is current and nothing else is accepted.
int clocksource_unregister(clocksource *cs);

// mult and shift with to/from ~ mult / 2^shift, such that maxsec seconds of
// from-rate cycles multiplied by mult stay below 2^64.
void clocksource_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec);
// Half of the longest safe interval, in ns; *max_cycles gets its cycles.
u64 clocksource_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask, u64 *max_cycles);

static inline s64 clocksource_cyc2ns(u64 cycles, u32 mult, u32 shift) {
  return (s64)((cycles * mult) >> shift);
}

// The tick counter as a clock source: always there, rating 1.
clocksource *clocksource_jiffies_default();
// The core-level registration of the jiffies clock.
int clocksource_jiffies_init();
// The file-system-level step: from here on registrations select, and the
// best source is taken now.
int clocksource_done_booting();
// The source the timekeeper runs on.
clocksource *clocksource_current();
// The sources' suspend callbacks from the lowest rated up; resume from the
// best down.
void clocksource_suspend_all();
void clocksource_resume_all();

// "clocksource=" and the deprecated "clock=".
int clocksource_option(char *value);
int clocksource_boot_clock_option(char *value);

// A clock source's name from sysfs text, without the trailing newline.
ssize_t clocksource_name_parse(const char *buf, size_t count, char *dst);
