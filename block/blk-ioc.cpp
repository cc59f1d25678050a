// Per-task I/O contexts and their per-queue scheduler contexts.
#include <veska/blkdev.h>
#include <veska/bug.h>
#include <veska/elevator.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/iocontext.h>
#include <veska/ioprio.h>
#include <veska/irqflags.h>
#include <veska/printk.h>
#include <veska/rcupdate.h>
#include <veska/sched.h>
#include <veska/slab.h>

#include "blk.h"

namespace {

// Manages I/O contexts, each holding at most one io_cq per request queue, found by queue id.
// refcount keeps the context's memory alive, while active_ref decides when the scheduler must let
// go of the io_cqs, which can be earlier. An io_cq is destroyed either from its context's side in
// ioc_release_work or from its queue's side in icq_clear_queue.
constinit kmem_cache *iocontext_cachep;
constinit long ioc_live;

void ioc_free(io_context *ioc) {
  kmem_cache_free(iocontext_cachep, ioc);
  ioc_live--;
}

void icq_free_deferred(deferred_callback *head) {
  io_cq *icq = container_of(head, io_cq, __rcu_head);
  kmem_cache_free(icq->__rcu_icq_cache, icq);
}

// Reached from both ioc_put_active and icq_destroy; the flag keeps the scheduler's exit hook from
// running twice for one io_cq.
void icq_exit(io_cq *icq) {
  if (icq->flags & ICQ_EXITED) return;
  elevator_type *et = icq->q->elevator ? icq->q->elevator->type : nullptr;
  if (et && et->ops.elevator_exit_icq_fn) et->ops.elevator_exit_icq_fn(icq);
  icq->flags |= ICQ_EXITED;
}

// Context and queue locked.
void icq_destroy(io_cq *icq) {
  io_context *ioc = icq->ioc;
  request_queue *q = icq->q;
  elevator_type *et = q->elevator->type;
  radix_tree_delete(&ioc->icq_tree, (unsigned long)q->id);
  hlist_del_init(&icq->ioc_node);
  list_del_init(&icq->q_node);
  // A hint left behind would have ioc_lookup_icq read freed memory.
  if (ioc->icq_hint == icq) ioc->icq_hint = nullptr;
  icq_exit(icq);
  // Kept in the io_cq itself, so the deferred callback needs neither the queue nor its elevator.
  icq->__rcu_icq_cache = et->icq_cache;
  call_rcu(&icq->__rcu_head, icq_free_deferred);
}

void ioc_release_work(work_item *w) {
  io_context *ioc = container_of(w, io_context, release_work);
  {
    irq_save_guard g;
    // Ends because icq_destroy unlinks the entry it is given.
    while (!hlist_empty(&ioc->icq_list)) {
      io_cq *icq = hlist_entry(ioc->icq_list.first, io_cq, ioc_node);
      icq_destroy(icq);
    }
  }
  ioc_free(ioc);
}

}  // namespace

long io_context_live_count() { return ioc_live; }

// The caller must already know the context is alive; a count of zero can't be revived.
void get_io_context(io_context *ioc) {
  BUG_ON(__atomic_load_n(&ioc->refcount, __ATOMIC_RELAXED) <= 0);
  __atomic_fetch_add(&ioc->refcount, 1, __ATOMIC_RELAXED);
}

// Accepts null. The last put frees the context directly if it has no io_cqs, and otherwise leaves
// the freeing to ioc_release_work.
void put_io_context(io_context *ioc) {
  if (!ioc) return;
  BUG_ON(__atomic_load_n(&ioc->refcount, __ATOMIC_RELAXED) <= 0);
  if (__atomic_sub_fetch(&ioc->refcount, 1, __ATOMIC_ACQ_REL)) return;
  bool free_now;
  {
    irq_save_guard g;
    free_now = hlist_empty(&ioc->icq_list);
    // Scheduler contexts need the queue locks, taken in the other order.
    if (!free_now) queue_work(system_power_efficient_wq, &ioc->release_work);
  }
  if (free_now) ioc_free(ioc);
}

// Drops one active count and one reference. The last active user runs the exit hooks first, while
// its own reference still keeps the context alive.
void ioc_put_active(io_context *ioc) {
  if (!ioc) return;
  if (__atomic_sub_fetch(&ioc->active_ref, 1, __ATOMIC_ACQ_REL)) {
    put_io_context(ioc);
    return;
  }
  {
    irq_save_guard g;
    io_cq *icq;
    hlist_for_each_entry(icq, &ioc->icq_list, ioc_node) icq_exit(icq);
  }
  put_io_context(ioc);
}

void task_io_context_exit(task_struct *task) {
  io_context *ioc;
  {
    irq_save_guard g;  // the task lock
    ioc = task->io_context;
    // Cleared before the counts drop, so get_task_io_context can't pick up a context that is going
    // away.
    task->io_context = nullptr;
  }
  if (!ioc) return;
  __atomic_fetch_sub(&ioc->nr_tasks, 1, __ATOMIC_RELAXED);
  ioc_put_active(ioc);
}

// Returns 0 whenever the task ends up with a context, even if another one was installed first and
// the new one was freed. -EBUSY means it has none, as for another task that is exiting.
int ioc_create_for_task(task_struct *task, gfp_t gfp, int node) {
  (void)node;
  auto *ioc = (io_context *)kmem_cache_zalloc(iocontext_cachep, gfp);
  if (!ioc) return -ENOMEM;
  ioc_live++;
  ioc->refcount = 1;
  ioc->active_ref = 1;
  ioc->nr_tasks = 1;
  ioc->ioprio = 0;
  INIT_RADIX_TREE(&ioc->icq_tree, GFP_ATOMIC | gfp_high);
  INIT_HLIST_HEAD(&ioc->icq_list);
  INIT_WORK(&ioc->release_work, ioc_release_work);
  bool installed = false;
  {
    irq_save_guard g;
    if (!task->io_context && (task == current || !(task->task_flags & PF_EXITING))) {
      task->io_context = ioc;
      installed = true;
    }
  }
  if (!installed) ioc_free(ioc);
  return task->io_context ? 0 : -EBUSY;
}

// The reference is taken under the same guard as the pointer read. After a successful create it
// goes round again, since that call returns no reference. The caller must put the result.
io_context *get_task_io_context(task_struct *task, gfp_t gfp, int node) {
  for (;;) {
    {
      irq_save_guard g;
      io_context *ioc = task->io_context;
      if (ioc) {
        get_io_context(ioc);
        return ioc;
      }
    }
    if (ioc_create_for_task(task, gfp, node)) return nullptr;
  }
}

// Takes no reference, and returns null if the creation failed.
io_context *create_io_context(gfp_t gfp, int node) {
  if (!current->io_context) (void)ioc_create_for_task(current, gfp, node);
  return current->io_context;
}

// Tries the last hit before the tree; comparing q rejects a hint that belongs to another queue.
io_cq *ioc_lookup_icq(io_context *ioc, request_queue *q) {
  io_cq *icq = ioc->icq_hint;
  if (icq && icq->q == q) return icq;
  icq = (io_cq *)radix_tree_lookup(&ioc->icq_tree, (unsigned long)q->id);
  if (icq && icq->q == q) {
    ioc->icq_hint = icq;
    return icq;
  }
  return nullptr;
}

io_cq *icq_create(io_context *ioc, request_queue *q, gfp_t gfp) {
  elevator_type *et = q->elevator->type;
  auto *icq = (io_cq *)kmem_cache_zalloc(et->icq_cache, gfp);
  if (!icq) return nullptr;
  // Reserves tree nodes before the lock is taken, where the allocation may still sleep.
  if (radix_tree_preload(gfp) < 0) {
    kmem_cache_free(et->icq_cache, icq);
    return nullptr;
  }
  icq->ioc = ioc;
  icq->q = q;
  INIT_LIST_HEAD(&icq->q_node);
  INIT_HLIST_NODE(&icq->ioc_node);
  {
    queue_lock_guard g(q);
    if (radix_tree_insert(&ioc->icq_tree, (unsigned long)q->id, icq) == 0) {
      hlist_add_head(&icq->ioc_node, &ioc->icq_list);
      list_add(&icq->q_node, &q->icq_list);
      if (et->ops.elevator_init_icq_fn) et->ops.elevator_init_icq_fn(icq);
    } else {
      // The id is already in the tree if someone else linked an io_cq first. Ours was never
      // visible, so it is freed without an RCU delay and the existing one is returned.
      kmem_cache_free(et->icq_cache, icq);
      icq = ioc_lookup_icq(ioc, q);
      if (!icq) printk(KERN_ERR "cfq: icq link failed!\n");
    }
  }
  radix_tree_preload_end();
  return icq;
}

// The queue's elevator must still be set, as icq_destroy reads its type.
void icq_clear_queue(request_queue *q) {
  while (!list_empty(&q->icq_list)) {
    io_cq *icq = list_first_entry(&q->icq_list, io_cq, q_node);
    icq_destroy(icq);
  }
}

void __init blk_ioc_init_cache() {
  // SLAB_PANIC stops the boot on failure, so the result needs no check.
  iocontext_cachep = kmem_cache_create("blkdev_ioc", sizeof(io_context), 0, SLAB_PANIC, nullptr);
}
