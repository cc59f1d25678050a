// The CP0 Count register as the system's clock source and scheduler clock.
#include <veska/clocksource.h>
#include <veska/errno.h>
#include <veska/printk.h>
#include <veska/sched_clock.h>
#include <veska/timekeeping.h>
#include <mips/cevt-r4k.h>
#include <mips/mipsregs.h>
#include <mips/setup.h>

u64 mips_c0_read(clocksource *) { return read_c0_count(); }

namespace {

u32 rdhwr_count() {
  u32 v;
  __asm__ __volatile__(".set push\n\t.set mips32r2\n\trdhwr %0, $2\n\t.set pop" : "=r"(v));
  return v;
}

// User space may read the counter directly only if RDHWR of it works.
bool rdhwr_count_works() {
  for (int i = 0; i < 100; i++) {
    u32 a = rdhwr_count(), b = rdhwr_count();
    if (a != b) return true;
  }
  return false;
}

}  // namespace

u64 mips_c0_sched_read() { return read_c0_count(); }

constinit clocksource mips_c0_clocksource = {
    .read = mips_c0_read,
    .mask = CLOCKSOURCE_MASK(32),  // the in-line monotonic read takes the low word as the whole count
    .name = "MIPS",
    .flags = CLOCK_SOURCE_IS_CONTINUOUS,
};

int mips_clocksource_setup() {
  if (!counter_frequency_hz) return -ENXIO;
  clocksource *cs = &mips_c0_clocksource;
  cs->rating = 200 + (int)(counter_frequency_hz / 10000000);
  if (rdhwr_count_works()) cs->vdso_clock_mode = MIPS_CLOCK_VDSO_R4K;
  else printk(KERN_WARNING "Not using R4K clocksource in VDSO due to broken RDHWR\n");
  __clocksource_register_scale(cs, 1, counter_frequency_hz);
  sched_clock_set_source(mips_c0_sched_read, 32, counter_frequency_hz);
  return 0;
}
