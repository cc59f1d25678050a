// The CP0 Count register as the system's clock source and scheduler clock.
#include <veska/errno.h>
#include <veska/printk.h>
#include <asm/cevt-r4k.h>
#include <asm/mipsregs.h>
#include <asm/setup.h>

int mips_clocksource_rating;
int mips_clocksource_vdso_mode;

u64 mips_c0_clocksource_read() { return read_c0_count(); }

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

int mips_clocksource_setup() {
  if (!counter_frequency_hz) return -ENXIO;
  mips_clocksource_rating = 200 + (int)(counter_frequency_hz / 10000000);
  if (rdhwr_count_works()) mips_clocksource_vdso_mode = MIPS_CLOCK_VDSO_R4K;
  else printk(KERN_WARNING "Not using R4K clocksource in VDSO due to broken RDHWR\n");
  // Registering it and the scheduler clock is the time core's part, which
  // is not in the image yet.
  return 0;
}
