// Floating proportions. Period advances and local aging run with interrupts
// off; fraction readers use the sequence counter instead, so a share never
// mixes the counts of two periods.
#include <veska/proportions.h>
#include <veska/irqflags.h>

namespace {

void age_local(prop_global *p, prop_local *pl) {
  u32 period = READ_ONCE(p->period);
  if (pl->period == period) return;
  irq_save_guard g;
  // Someone may have aged it in the meantime.
  if ((s32)(period - pl->period) <= 0) return;
  u32 d = period - pl->period;
  pl->events = d < 32 ? pl->events >> d : 0;
  pl->period = period;
}

void fraction(prop_global *p, prop_local *pl, u32 *numerator, u32 *denominator) {
  s64 num, den;
  u32 seq;
  do {
    seq = READ_ONCE(p->sequence);
    barrier();
    age_local(p, pl);
    num = pl->events;
    den = READ_ONCE(p->events);
    barrier();
  } while ((seq & 1) || seq != READ_ONCE(p->sequence));
  if (num < 0) num = 0;
  if (den <= num) den = num ? num : 1;
  *numerator = (u32)num;
  *denominator = (u32)den;
}

}  // namespace

bool prop_advance_period(prop_global *p, unsigned int periods) {
  irq_save_guard g;
  s64 events = p->events;
  if (events <= 1) return false;
  WRITE_ONCE(p->sequence, p->sequence + 1);
  barrier();
  s64 drop = periods < 64 ? events - (events >> periods) : events;
  p->events = events - drop;
  p->period += periods;
  barrier();
  WRITE_ONCE(p->sequence, p->sequence + 1);
  return true;
}

int prop_local_init(prop_local *pl, gfp_t) {
  pl->events = 0;
  pl->period = 0;
  return 0;
}

void prop_local_destroy(prop_local *) {}

void prop_local_fraction(prop_global *p, prop_local *pl, u32 *numerator, u32 *denominator) {
  fraction(p, pl, numerator, denominator);
}

void prop_local_inc_limited(prop_global *p, prop_local *pl, unsigned int max_frac) {
  if (max_frac < PROP_FRAC_BASE) {
    u32 num, den;
    fraction(p, pl, &num, &den);
    if (num > (((u64)den * max_frac) >> PROP_FRAC_SHIFT)) return;
  } else {
    age_local(p, pl);
  }
  irq_save_guard g;
  pl->events++;
  p->events++;
}
