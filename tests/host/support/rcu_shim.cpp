// Host stand-in for the RCU callback queue that library code hands objects
// to. Nothing runs a callback behind a test's back: host_rcu_barrier() runs
// them when the test says no reader remains. Test support only.
#include "host_shim.h"

// Last: the library's header renames C library names on the host.
#include <veska/rcupdate.h>

namespace {
deferred_callback *queue_first;
deferred_callback **queue_end = &queue_first;

void queue_callback(deferred_callback *record, rcu_callback_t function) {
  record->function = function;
  record->next = nullptr;
  *queue_end = record;
  queue_end = &record->next;
}
}  // namespace

void call_rcu_sched(deferred_callback *record, rcu_callback_t function) { queue_callback(record, function); }
void call_rcu_bh(deferred_callback *record, rcu_callback_t function) { queue_callback(record, function); }

unsigned long host_rcu_barrier() {
  unsigned long ran = 0;
  for (;;) {
    deferred_callback *list = queue_first;
    queue_first = nullptr;
    queue_end = &queue_first;
    if (!list) return ran;
    while (list) {
      deferred_callback *record = list;
      list = list->next;
      uintptr_t fn = (uintptr_t)record->function;
      if (fn < 0x1000)
        kfree((char *)record - fn);
      else
        record->function(record);
      ran++;
    }
  }
}
