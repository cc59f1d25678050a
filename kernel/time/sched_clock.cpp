// The scheduler clock: an epoch (ns at a counter value) plus the counter's
// progress since, scaled. The counter is only 32 bits wide, so a timer folds
// its progress into the epoch before it can wrap.
//
// Readers take no lock: the parameters exist twice, and the sequence count
// steers a reader to the copy that is not being written (and makes it retry
// if an update completed meanwhile).
#include <veska/bug.h>
#include <veska/clocksource.h>
#include <veska/hrtimer.h>
#include <veska/irqflags.h>
#include <veska/jiffies.h>
#include <veska/ktime.h>
#include <veska/printk.h>
#include <veska/sched_clock.h>

namespace {

// Ticks since boot: the counter starts 30,000 below the 32-bit wrap.
u64 sched_clock_jiffies_read() { return (u32)(jiffies - INITIAL_JIFFIES); }

// Locking: written with interrupts masked; sched_clock_rd.seq selects the
// copy readers use (seq & 1).
struct sched_clock_state {
  ktime_t wrap;        // the epoch timer's period
  unsigned long rate;  // Hz of the registered counter, 0 before any
  u64 (*actual_read)();
  hrtimer epoch_timer;
};

constinit sched_clock_state cd = {
    .wrap = 0,
    .rate = 0,
    .actual_read = sched_clock_jiffies_read,
    .epoch_timer = {},
};

u64 cyc_to_ns(u64 cyc, u32 mult, u32 shift) { return (cyc * mult) >> shift; }

void sched_clock_publish(const sched_clock_copy &p) {
  sched_clock_copies_changing();
  sched_clock_rd.copies[1] = p;
  barrier();
  sched_clock_rd.seq++;
  barrier();
  sched_clock_rd.copies[0] = p;
  barrier();
  sched_clock_rd.seq++;
  barrier();
}

}  // namespace

void sched_clock_update_epoch() {
  sched_clock_copy p = sched_clock_rd.copies[0];
  u64 cyc = cd.actual_read();
  p.epoch_ns += cyc_to_ns((cyc - p.epoch_cyc) & p.mask, p.mult, p.shift);
  p.epoch_cyc = cyc;
  sched_clock_publish(p);
}

namespace {

hrtimer_restart sched_clock_epoch_tick(hrtimer *timer) {
  sched_clock_update_epoch();
  hrtimer_forward(timer, timer->base->get_time(), cd.wrap);
  return HRTIMER_RESTART;
}

}  // namespace

// With mask 0 the clock reads 0 until a counter registers.
constinit sched_clock_read_data sched_clock_rd = {
    .seq = 0,
    .copies = {{0, 0, 0, sched_clock_jiffies_read, (u32)(NSEC_PER_SEC / HZ), 0}, {0, 0, 0, nullptr, 0, 0}},
};

unsigned long long sched_clock() {
  u64 value;
  u32 seq;
  do {
    seq = READ_ONCE(sched_clock_rd.seq);
    barrier();
    const sched_clock_copy *k = &sched_clock_rd.copies[seq & 1];
    value = sched_clock_at(k, k->read());
    barrier();
  } while (READ_ONCE(sched_clock_rd.seq) != seq);
  return value;
}

void sched_clock_set_source(u64 (*read)(), int bits, unsigned long rate) {
  if (cd.rate > rate) return;
  WARN_ON(!irqs_disabled());

  u32 new_mult, new_shift;
  clocksource_calc_mult_shift(&new_mult, &new_shift, (u32)rate, NSEC_PER_SEC, 3600);
  u64 new_mask = CLOCKSOURCE_MASK(bits);
  cd.rate = rate;
  ktime_t wrap = (ktime_t)clocksource_max_nsecs(new_mult, new_shift, 0, new_mask, nullptr);
  cd.wrap = wrap;

  // The old parameters carry the clock up to this instant, so it goes on
  // from its value without a jump.
  sched_clock_copy p = sched_clock_rd.copies[0];
  u64 new_epoch = read();
  u64 cyc = cd.actual_read();
  u64 ns = p.epoch_ns + cyc_to_ns((cyc - p.epoch_cyc) & p.mask, p.mult, p.shift);
  cd.actual_read = read;
  p.read = read;
  p.mask = new_mask;
  p.mult = new_mult;
  p.shift = new_shift;
  p.epoch_cyc = new_epoch;
  p.epoch_ns = ns;
  sched_clock_publish(p);

  unsigned long r = rate;
  char r_unit = ' ';
  if (r >= 4000000) {
    r /= 1000000;
    r_unit = 'M';
  } else if (r >= 1000) {
    r /= 1000;
    r_unit = 'k';
  }
  pr_info("sched_clock: %u bits at %lu%cHz, resolution %lluns, wraps every %lluns\n", (unsigned int)bits, r,
          r_unit, (unsigned long long)cyc_to_ns(1, new_mult, new_shift), (unsigned long long)wrap);
}

void sched_clock_late_init() {
  {
    irq_save_guard g;
    if (cd.actual_read == sched_clock_jiffies_read) sched_clock_set_source(sched_clock_jiffies_read, 32, HZ);
    sched_clock_update_epoch();
  }
  hrtimer_init(&cd.epoch_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
  cd.epoch_timer.function = sched_clock_epoch_tick;
  hrtimer_start(&cd.epoch_timer, cd.wrap, HRTIMER_MODE_REL);
}
