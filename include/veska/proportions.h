// Floating proportions: each participant's share of recent events, with
// every count halved per elapsed period. The global record counts all
// events; a local record is aged to the global period lazily, when next
// looked at. Shares are in units of 1/1024.
#pragma once
#include <veska/types.h>

#define PROP_FRAC_SHIFT 10
#define PROP_FRAC_BASE (1u << PROP_FRAC_SHIFT)

struct prop_global {
  s64 events;
  u32 period;
  // Odd while a period advance is in progress; readers retry across one.
  u32 sequence;
};

struct prop_local {
  s64 events;
  u32 period;
};

// Ages everything by `periods`: true when a new period began, false when
// there were at most 1 events (nothing worth aging).
bool prop_advance_period(prop_global *p, unsigned int periods);
int prop_local_init(prop_local *pl, gfp_t gfp);
void prop_local_destroy(prop_local *pl);
// The local share as numerator / denominator; at most 1, denominator never 0.
void prop_local_fraction(prop_global *p, prop_local *pl, u32 *numerator, u32 *denominator);
// Counts one event unless the share already exceeds max_frac / 1024.
void prop_local_inc_limited(prop_global *p, prop_local *pl, unsigned int max_frac);
