// Stand-ins for services whose real owners are not built yet; each is the
// least that is correct on this one processor. docs/interim-services.md lists
// them with what replaces each.
#include <veska/irqflags.h>
#include <veska/preempt.h>
#include <veska/rcupdate.h>
#include <veska/slab.h>

unsigned int interim_preempt_count;

namespace {
// One queue for both flavours: nothing drains it behind the caller's back,
// so every reader is finished long before a callback runs.
deferred_callback *queue_first;
deferred_callback **queue_end = &queue_first;

void queue_callback(deferred_callback *record, void (*function)(deferred_callback *)) {
  record->function = function;
  record->next = nullptr;
  irq_save_guard g;
  *queue_end = record;
  queue_end = &record->next;
}
}  // namespace

void call_rcu_sched(deferred_callback *record, void (*function)(deferred_callback *)) {
  queue_callback(record, function);
}

void call_rcu_bh(deferred_callback *record, void (*function)(deferred_callback *)) {
  queue_callback(record, function);
}

unsigned long rcu_barrier_interim_run() {
  unsigned long ran = 0;
  for (;;) {
    deferred_callback *list;
    {
      irq_save_guard g;
      list = queue_first;
      queue_first = nullptr;
      queue_end = &queue_first;
    }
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
