// The grace-period core of this uniprocessor, non-preemptible kernel.
//
// Readers do nothing. Each flavour keeps one callback list: `done_end` marks
// the link after the last callback whose grace period has ended. A quiescent
// state moves the mark to the end of the list and raises the RCU softirq,
// which detaches the done part and runs it. A callback queued after the
// quiescent state stays behind the mark until the next one.
//
// Locking: the lists change with interrupts off; callbacks run from the
// softirq with interrupts on and bottom halves off.
#include <veska/bottom_half.h>
#include <veska/interrupt.h>
#include <veska/irqflags.h>
#include <veska/preempt.h>
#include <veska/rcupdate.h>
#include <veska/sched.h>
#include <veska/slab.h>

// Side by side, so that one address serves the scheduler's test of both.
constinit rcu_flavour_lists rcu_lists = {
    {nullptr, &rcu_lists.sched.first_cb, &rcu_lists.sched.first_cb},
    {nullptr, &rcu_lists.bh.first_cb, &rcu_lists.bh.first_cb},
};

namespace {

rcu_cb_list &rcu_sched_list = rcu_lists.sched;
rcu_cb_list &rcu_bh_list = rcu_lists.bh;

// Interrupts off. Whether any callback's grace period ended.
bool rcu_qs(rcu_cb_list *l) {
  if (l->list_end == l->done_end) return false;
  l->done_end = l->list_end;
  return true;
}

void queue_callback(rcu_cb_list *l, deferred_callback *record, rcu_callback_t function) {
  record->function = function;
  record->next = nullptr;
  {
    irq_save_guard g;
    *l->list_end = record;
    l->list_end = &record->next;
  }
  // The idle loop reaches no quiescent state unless it switches: make it.
  task_struct *t = current;
  if (t && t->pid == 0) sched_resched_cpu(0);
}

void invoke_callback(deferred_callback *record) {
  uintptr_t fn = (uintptr_t)record->function;
  bh_guard g;
  if (fn < 0x1000)
    kfree((char *)record - fn);
  else
    record->function(record);
}

void process_list(rcu_cb_list *l) {
  deferred_callback *list;
  {
    irq_save_guard g;
    if (l->done_end == &l->first_cb) return;
    list = l->first_cb;
    l->first_cb = *l->done_end;
    *l->done_end = nullptr;
    if (l->list_end == l->done_end) l->list_end = &l->first_cb;
    l->done_end = &l->first_cb;
  }
  while (list) {
    deferred_callback *next = list->next;
    invoke_callback(list);
    list = next;
  }
}

void rcu_softirq(softirq_action *) {
  process_list(&rcu_sched_list);
  process_list(&rcu_bh_list);
}

}  // namespace

void call_rcu_sched(deferred_callback *record, rcu_callback_t function) {
  queue_callback(&rcu_sched_list, record, function);
}

void call_rcu_bh(deferred_callback *record, rcu_callback_t function) { queue_callback(&rcu_bh_list, record, function); }

namespace {

noinline void note_both_flavours() {
  irq_save_guard g;
  bool sched = rcu_qs(&rcu_sched_list);
  bool bh = rcu_qs(&rcu_bh_list);
  if (sched || bh) softirq_raise_irqoff(RCU_SOFTIRQ);
}

}  // namespace

void rcu_note_context_switch() {
  // Nothing queued since the last quiescent state: nothing to mark, and no
  // need to mask interrupts to learn that (nor a stack frame). A callback
  // that an interrupt queues just after the test waits for the next
  // quiescent state.
  if (rcu_context_switch_pending()) note_both_flavours();
}

namespace {

noinline void rcu_bh_qs_mark() {
  irq_save_guard g;
  if (rcu_qs(&rcu_bh_list)) softirq_raise_irqoff(RCU_SOFTIRQ);
}

}  // namespace

void rcu_bh_qs() {
  // Nothing queued since the last mark: nothing to do, without masking
  // interrupts (or a frame). A callback queued meanwhile waits for the next
  // quiescent state, which is only later, never too early.
  if (READ_ONCE(rcu_bh_list.list_end) == READ_ONCE(rcu_bh_list.done_end)) return;
  [[clang::musttail]] return rcu_bh_qs_mark();
}

void rcu_tick_check(int user) {
  if (user)
    rcu_note_context_switch();
  else if (!(preempt_count() & SOFTIRQ_MASK))
    rcu_bh_qs();
}

// The caller, outside any read section, is itself a quiescent state: no
// reader can still be inside one that began before this call.
void synchronize_sched() { _cond_resched(); }

void rcu_core_init() { softirq_set_handler(RCU_SOFTIRQ, rcu_softirq); }
