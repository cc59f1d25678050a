// Around the request road: completions deferred from a driver's interrupt to
// the block softirq, the timeouts of started requests, and the poller that
// drivers may run in place of an interrupt per completion. The complete bit
// of a request decides between a driver's completion and a timeout: whoever
// sets it first owns the request.
#include <veska/blk-mq.h>
#include <veska/blkdev.h>
#include <veska/bug.h>
#include <veska/delay.h>
#include <veska/init.h>
#include <veska/interrupt.h>
#include <veska/irqflags.h>
#include <veska/jiffies.h>
#include <veska/list.h>
#include <veska/printk.h>
#include <veska/string.h>
#include <veska/timer.h>

#include "blk.h"

namespace {

// Both lists are changed with interrupts off, because completions and pollers are added from
// interrupt context while the softirq handlers take entries away.
constinit list_head blk_cpu_done = LIST_HEAD_INIT(blk_cpu_done);
constinit list_head blk_cpu_iopoll = LIST_HEAD_INIT(blk_cpu_iopoll);

// The timer is never armed further ahead than this; a pending timer is
// only moved when the new expiry is earlier by at least the tolerance.
constexpr unsigned long BLK_MAX_TIMEOUT = 500, BLK_TIMEOUT_TOLERANCE = 50;

// A deadline 3000 jiffies ahead gives an expiry about 500 ahead. For a queue without mq_ops the
// scan then finds nothing expired and arms the timer again.
unsigned long blk_rq_timeout(unsigned long timeout) {
  unsigned long maxt = round_jiffies_up(jiffies + BLK_MAX_TIMEOUT);
  return time_after(timeout, maxt) ? maxt : timeout;
}

void blk_completion_softirq(softirq_action *) {
  list_head local;
  INIT_LIST_HEAD(&local);
  {
    irq_save_guard g;
    // Takes the whole list at once, so the driver calls below run outside the guard. A completion
    // that arrives meanwhile finds the shared list empty and raises the softirq again.
    list_splice_init(&blk_cpu_done, &local);
  }
  while (!list_empty(&local)) {
    request *rq = list_entry(local.next, request, ipi_list);
    list_del(&rq->ipi_list);
    rq->hash.next = nullptr;  // back to an unhashed merge node
    rq->hash.pprev = nullptr;
    rq->q->softirq_done_fn(rq);
  }
}

// Both callers have already set the complete bit, so a driver's completion cannot claim the
// request while this runs.
void blk_rq_handle_timeout(request *rq) {
  request_queue *q = rq->q;
  int ret = q->rq_timed_out_fn ? q->rq_timed_out_fn(rq) : BLK_EH_RESET_TIMER;
  switch (ret) {
    case BLK_EH_HANDLED:
      // blk_complete_request would find the bit set and return, so the softirq is raised directly.
      blk_complete_request_raise(rq);
      break;
    case BLK_EH_RESET_TIMER:
      // Rearms while the bit is still set: once it is clear, a completion may take the request,
      // which must not be halfway onto the timeout list by then.
      blk_rq_timer_add(rq);
      blk_clear_rq_complete(rq);
      break;
    case BLK_EH_NOT_HANDLED:
      break;
    default:
      printk(KERN_ERR "block: bad eh return: %d\n", ret);
      break;
  }
}

unsigned blk_iopoll_budget = 256;

void blk_iopoll_softirq_run(softirq_action *) {
  int budget = (int)blk_iopoll_budget;
  unsigned long start_time = jiffies;
  local_irq_disable();
  while (!list_empty(&blk_cpu_iopoll)) {
    // Stops when the budget is spent or the tick changes, and leaves the rest to another run. With
    // weight 32, eight full polls use up 256; the check comes before a poll, so the last one may
    // overshoot.
    if (budget <= 0 || time_after(jiffies, start_time)) {
      softirq_mark_pending(BLOCK_IOPOLL_SOFTIRQ);
      break;
    }
    local_irq_enable();
    blk_iopoll *iop = list_entry(blk_cpu_iopoll.next, blk_iopoll, list);
    int weight = iop->weight;
    int work = 0;
    // The callback runs with interrupts on. If it returns less than its weight, it must have
    // called blk_iopoll_complete itself, or the entry stays at the head and is polled again.
    if (iop->state & (1ul << IOPOLL_F_SCHED)) work = iop->poll(iop, weight);
    budget -= work;
    local_irq_disable();
    // A poller that used its whole weight goes again, after the others.
    if (work >= weight) {
      // Completing the entry here gives up the scheduled bit, which blk_iopoll_disable is waiting
      // for.
      if (iop->state & (1ul << IOPOLL_F_DISABLE))
        __blk_iopoll_complete(iop);
      else
        list_move_tail(&iop->list, &blk_cpu_iopoll);
    }
  }
  local_irq_enable();
}

bool test_and_set_state(unsigned long *state, int bit) {
  return __atomic_fetch_or(state, 1ul << bit, __ATOMIC_ACQ_REL) & (1ul << bit);
}

}  // namespace

// --- completion through the softirq -------------------------------------------------

void blk_complete_request_raise(request *rq) {
  BUG_ON(!rq->q->softirq_done_fn);
  irq_save_guard g;
  list_add_tail(&rq->ipi_list, &blk_cpu_done);
  // True when the list was empty before the add: of three completions in a row, the first raises
  // the softirq and the other two are picked up with it.
  if (blk_cpu_done.next == &rq->ipi_list) softirq_raise_irqoff(BLOCK_SOFTIRQ);
}

void blk_complete_request(request *rq) {
  if (blk_mark_rq_complete(rq)) return;
  blk_complete_request_raise(rq);
}

int __init blk_completion_softirq_init() {
  softirq_set_handler(BLOCK_SOFTIRQ, blk_completion_softirq);
  return 0;
}
subsys_initcall(blk_completion_softirq_init);

// --- timeouts ------------------------------------------------------------------

void blk_rq_timer_add(request *rq) {
  request_queue *q = rq->q;
  if (rq->cmd_flags & REQ_NO_TIMEOUT) return;
  if (!q->mq_ops && !q->rq_timed_out_fn) return;
  // Adding a request that is still linked would corrupt the list, so the scan and
  // blk_abort_request unlink it before they handle the timeout.
  BUG_ON(!list_empty(&rq->timeout_list));
  if (!rq->timeout) rq->timeout = q->rq_timeout;
  rq->deadline = jiffies + rq->timeout;
  if (!q->mq_ops) list_add_tail(&rq->timeout_list, &q->timeout_list);
  unsigned long expiry = blk_rq_timeout(round_jiffies_up(rq->deadline));
  // With the timer pending at 1000, an expiry of 970 leaves it alone, as 30 is below the
  // tolerance, while 940 moves it.
  if (!timer_pending(&q->timeout))
    mod_timer(&q->timeout, expiry);
  else if (time_before(expiry, q->timeout.expires) && q->timeout.expires - expiry >= BLK_TIMEOUT_TOLERANCE)
    mod_timer(&q->timeout, expiry);
}

void blk_rq_timer_delete(request *rq) { list_del_init(&rq->timeout_list); }

void blk_queue_timeout_scan(unsigned long data) {
  auto *q = (request_queue *)data;
  if (q->mq_ops) {
    mq_timeout_scan(q);
    return;
  }
  unsigned long next = 0;
  bool next_set = false;
  spin_lock_irqsave_guard g(q->queue_lock);
  request *rq, *tmp;
  list_for_each_entry_safe(rq, tmp, &q->timeout_list, timeout_list) {
    if (time_after_eq(jiffies, rq->deadline)) {
      list_del_init(&rq->timeout_list);
      // If the bit was already set, a completion owns the request and it just leaves the list.
      if (!blk_mark_rq_complete(rq)) blk_rq_handle_timeout(rq);
    } else if (!next_set || time_after(next, rq->deadline)) {
      // Keeps the earliest deadline still ahead. next_set is separate because 0 is a valid jiffies
      // value.
      next = rq->deadline;
      next_set = true;
    }
  }
  if (next_set) mod_timer(&q->timeout, round_jiffies_up(next));
}

void blk_abort_request(request *rq) {
  if (blk_mark_rq_complete(rq)) return;
  if (!rq->q->mq_ops) {
    blk_rq_timer_delete(rq);
    blk_rq_handle_timeout(rq);
  } else if (blk_mq_request_started(rq)) {
    mq_rq_timed_out(rq, false);
  }
}

void blk_queue_timeout_init(request_queue *q) {
  INIT_LIST_HEAD(&q->timeout_list);
  setup_timer(&q->timeout, blk_queue_timeout_scan, (unsigned long)q);
}

// --- the poller ---------------------------------------------------------------------

void blk_iopoll_init(blk_iopoll *iop, int weight, blk_iopoll_fn *poll_fn) {
  memset(iop, 0, sizeof *iop);
  INIT_LIST_HEAD(&iop->list);
  iop->weight = weight;
  iop->poll = poll_fn;
  // Starts with the scheduled bit set, which counts as disabled: blk_iopoll_sched_prep fails until
  // blk_iopoll_enable clears it.
  iop->state = 1ul << IOPOLL_F_SCHED;
}

void blk_iopoll_enable(blk_iopoll *iop) {
  BUG_ON(!(iop->state & (1ul << IOPOLL_F_SCHED)));
  __atomic_and_fetch(&iop->state, ~(1ul << IOPOLL_F_SCHED), __ATOMIC_RELEASE);
}

void blk_iopoll_disable(blk_iopoll *iop) {
  // The disable bit stops new scheduling and makes the softirq let go of a busy poller. The loop
  // then sleeps until it gets the scheduled bit, so this needs a context that may sleep. That bit
  // stays set afterwards and keeps the poller off until blk_iopoll_enable.
  __atomic_or_fetch(&iop->state, 1ul << IOPOLL_F_DISABLE, __ATOMIC_ACQ_REL);
  while (test_and_set_state(&iop->state, IOPOLL_F_SCHED)) msleep(1);
  __atomic_and_fetch(&iop->state, ~(1ul << IOPOLL_F_DISABLE), __ATOMIC_RELEASE);
}

bool blk_iopoll_sched_prep(blk_iopoll *iop) {
  if (iop->state & (1ul << IOPOLL_F_DISABLE)) return false;
  // True means that the caller now holds the scheduled bit and should call blk_iopoll_sched; false
  // means do not add the poller.
  return !test_and_set_state(&iop->state, IOPOLL_F_SCHED);
}

void blk_iopoll_sched(blk_iopoll *iop) {
  irq_save_guard g;
  list_add_tail(&iop->list, &blk_cpu_iopoll);
  softirq_mark_pending(BLOCK_IOPOLL_SOFTIRQ);
}

void __blk_iopoll_complete(blk_iopoll *iop) {
  // Needs interrupts off. The entry is unlinked before the bit is cleared, because a clear bit
  // allows the poller to be added to the list again.
  list_del_init(&iop->list);
  __atomic_and_fetch(&iop->state, ~(1ul << IOPOLL_F_SCHED), __ATOMIC_RELEASE);
}

void blk_iopoll_complete(blk_iopoll *iop) {
  irq_save_guard g;
  __blk_iopoll_complete(iop);
}

int __init blk_iopoll_softirq_init() {
  softirq_set_handler(BLOCK_IOPOLL_SOFTIRQ, blk_iopoll_softirq_run);
  return 0;
}
subsys_initcall(blk_iopoll_softirq_init);
