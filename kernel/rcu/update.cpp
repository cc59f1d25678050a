// Waiting for RCU callbacks: the barriers and the waiting records they use.
#include <veska/completion.h>
#include <veska/moduleparam.h>
#include <veska/rcupdate.h>
#include <veska/rcupdate_wait.h>

// Asks for expedited grace periods; with one processor every grace period
// is as short as it gets, so the flag changes nothing.
int rcu_expedited;
MODULE_PARAM("rcupdate.rcu_expedited", rcu_expedited, int, 0);

void wakeme_after_rcu(deferred_callback *record) { complete(&container_of(record, rcu_waiter, head)->done); }

namespace {

// A quiescent state of the caller covers the grace period of these.
bool satisfied_by_caller(bool check_tiny, call_rcu_func_t call) {
  return check_tiny && (call == call_rcu_sched || call == call_rcu_bh);
}

void barrier_with(call_rcu_func_t call) {
  rcu_waiter w;
  __wait_rcu_gp(false, 1, &call, &w);
}

}  // namespace

void __wait_rcu_gp(bool check_tiny, int n, call_rcu_func_t *calls, rcu_waiter *records) {
  for (int i = 0; i < n; i++) {
    if (satisfied_by_caller(check_tiny, calls[i])) continue;
    init_completion(&records[i].done);
    calls[i](&records[i].head, wakeme_after_rcu);
  }
  for (int i = 0; i < n; i++) {
    if (satisfied_by_caller(check_tiny, calls[i])) continue;
    wait_for_completion(&records[i].done);
  }
}

void rcu_barrier_sched() { barrier_with(call_rcu_sched); }
void rcu_barrier() { barrier_with(call_rcu_sched); }
void rcu_barrier_bh() { barrier_with(call_rcu_bh); }
