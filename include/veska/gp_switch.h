// The grace-period switch: lets a subsystem move its readers between a fast
// path and a slow path with a grace period in between. A writer enters the
// switch (readers see it no longer idle and take the slow path) and waits
// until every reader that may still be on the fast path has finished; one
// grace period after the last writer exits, the fast path opens again. An
// enter before that grace period has passed reuses the one already waited
// for.
//
// Locking: every field changes with interrupts off.
#pragma once
#include <veska/rcupdate.h>
#include <veska/types.h>
#include <veska/wait.h>

enum gp_flavour : int { GP_FLAVOUR_RCU = 0, GP_FLAVOUR_SCHED = 1, GP_FLAVOUR_BH = 2 };

struct gp_switch {
  int gp_phase;  // 0 idle, 1 pending, 2 passed
  int writer_count;
  waitqueue_head gp_wait;
  int callback_phase;  // 0 idle, 1 pending, 2 replay
  deferred_callback callback_record;
  gp_flavour gp_flavour;
};

void gp_switch_init(gp_switch *rsp, gp_flavour kind);
void gp_switch_enter(gp_switch *rsp);
void gp_switch_exit(gp_switch *rsp);
// Waits for a pending callback; no writer may be inside.
void gp_switch_teardown(gp_switch *rsp);
void gp_switch_callback(deferred_callback *record);
// The readers' test: true while no writer has entered (or the grace period
// after the last one has passed).
static inline bool gp_switch_idle(const gp_switch *rsp) { return __atomic_load_n(&rsp->gp_phase, __ATOMIC_ACQUIRE) == 0; }
