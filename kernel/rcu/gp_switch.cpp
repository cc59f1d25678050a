// The grace-period switch (see gp_switch.h).
//
// gp_phase: idle -> pending (the first writer waits for a grace period)
// -> passed (readers are off the fast path) -> idle again one grace period
// after the last writer left. callback_phase tracks that last grace period:
// a writer leaving while it is pending asks for a replay, a writer entering
// before it ran keeps the readers on the slow path.
#include <veska/bug.h>
#include <veska/gp_switch.h>
#include <veska/irqflags.h>
#include <veska/sched.h>
#include <veska/string.h>

namespace {

enum { GP_IDLE = 0, GP_PENDING = 1, GP_PASSED = 2 };
enum { CB_IDLE = 0, CB_PENDING = 1, CB_REPLAY = 2 };

struct gp_ops {
  void (*sync)();
  call_rcu_func_t call;
  void (*wait)();
};

constinit const gp_ops gp_ops_table[] = {
    [GP_FLAVOUR_RCU] = {.sync = synchronize_sched, .call = call_rcu_sched, .wait = rcu_barrier},
    [GP_FLAVOUR_SCHED] = {.sync = synchronize_sched, .call = call_rcu_sched, .wait = rcu_barrier_sched},
    [GP_FLAVOUR_BH] = {.sync = synchronize_sched, .call = call_rcu_bh, .wait = rcu_barrier_bh},
};

const gp_ops &ops_of(const gp_switch *rsp) { return gp_ops_table[rsp->gp_flavour]; }

}  // namespace

void gp_switch_init(gp_switch *rsp, gp_flavour kind) {
  memset(rsp, 0, sizeof *rsp);
  __init_waitqueue_head(&rsp->gp_wait, "&rsp->gp_wait", nullptr);
  rsp->gp_flavour = kind;
}

void gp_switch_enter(gp_switch *rsp) {
  bool was_active, need_sync;
  {
    irq_save_guard g;
    was_active = rsp->writer_count++ != 0;
    need_sync = rsp->gp_phase == GP_IDLE;
    if (need_sync) rsp->gp_phase = GP_PENDING;
  }
  BUG_ON(was_active && need_sync);
  if (need_sync) {
    ops_of(rsp).sync();
    __atomic_store_n(&rsp->gp_phase, GP_PASSED, __ATOMIC_RELEASE);
    wake_up_all(&rsp->gp_wait);
  } else if (was_active) {
    wait_event(rsp->gp_wait, __atomic_load_n(&rsp->gp_phase, __ATOMIC_ACQUIRE) == GP_PASSED);
  } else {
    // The callback of an earlier exit is still pending: its grace period
    // has not reopened the fast path, so nothing needs waiting for.
    BUG_ON(rsp->gp_phase != GP_PASSED);
  }
}

void gp_switch_callback(deferred_callback *record) {
  gp_switch *rsp = container_of(record, gp_switch, callback_record);
  BUG_ON(rsp->gp_phase != GP_PASSED);
  BUG_ON(rsp->callback_phase == CB_IDLE);
  irq_save_guard g;
  if (rsp->writer_count) {
    rsp->callback_phase = CB_IDLE;
  } else if (rsp->callback_phase == CB_REPLAY) {
    rsp->callback_phase = CB_PENDING;
    ops_of(rsp).call(&rsp->callback_record, gp_switch_callback);
  } else {
    rsp->callback_phase = CB_IDLE;
    __atomic_store_n(&rsp->gp_phase, GP_IDLE, __ATOMIC_RELEASE);
  }
}

void gp_switch_exit(gp_switch *rsp) {
  irq_save_guard g;
  if (--rsp->writer_count) return;
  if (rsp->callback_phase == CB_IDLE) {
    rsp->callback_phase = CB_PENDING;
    ops_of(rsp).call(&rsp->callback_record, gp_switch_callback);
  } else if (rsp->callback_phase == CB_PENDING) {
    rsp->callback_phase = CB_REPLAY;
  }
}

void gp_switch_teardown(gp_switch *rsp) {
  BUG_ON(rsp->writer_count);
  {
    irq_save_guard g;
    if (rsp->callback_phase == CB_REPLAY) rsp->callback_phase = CB_PENDING;
  }
  if (rsp->callback_phase != CB_IDLE) {
    ops_of(rsp).wait();
    BUG_ON(rsp->callback_phase != CB_IDLE);
  }
}
