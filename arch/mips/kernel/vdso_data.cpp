// The time-data page: the timekeeper publishes its state here on every
// update, for user-mode readers of the vDSO.
#include <veska/clocksource.h>
#include <veska/compiler.h>
#include <veska/timekeeping.h>
#include <veska/timex.h>
#include <mips/vdso.h>

namespace {
// A whole page: it is mapped read-only into every program.
alignas(4096) union {
  mips_vdso_data data;
  u8 page[4096];
} vdso_data_store;
}  // namespace

mips_vdso_data *const mips_vdso_data_page = &vdso_data_store.data;

// Called with interrupts off, inside the timekeeper's write section.
void mips_vdso_update_time(const timekeeper *tk) {
  mips_vdso_data *d = mips_vdso_data_page;
  WRITE_ONCE(d->seq_count, d->seq_count + 1);
  __asm__ __volatile__("sync" ::: "memory");
  d->xtime_sec = tk->wall_sec;
  d->xtime_nsec = tk->mono.snsec;
  d->wall_to_mono_sec = (u32)tk->wall_to_mono.tv_sec;
  d->wall_to_mono_nsec = (u32)tk->wall_to_mono.tv_nsec;
  d->cs_shift = tk->mono.shift;
  d->clock_mode = tk->mono.clock ? tk->mono.clock->vdso_clock_mode : 0;
  if (d->clock_mode) {
    d->cs_mult = tk->mono.mult;
    d->cs_cycle_last = tk->mono.cycle_last;
    d->cs_mask = tk->mono.mask;
  }
  __asm__ __volatile__("sync" ::: "memory");
  WRITE_ONCE(d->seq_count, d->seq_count + 1);
}

void mips_vdso_update_timezone() {
  mips_vdso_data *d = mips_vdso_data_page;
  if (!d->clock_mode) return;
  d->tz_minuteswest = kernel_timezone.tz_minuteswest;
  d->tz_dsttime = kernel_timezone.tz_dsttime;
}
