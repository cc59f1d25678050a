// Work items and workqueues: queueing, delayed queueing, claiming,
// cancelling, flushing and draining, and the life of a workqueue with its
// pool links. The pools and workers that run the items are in
// kernel/workqueue_pool.cpp.
//
// An item's state word says where it is (workqueue.h): while queued it names
// its pool link, otherwise the pool that last ran it. Setting the pending
// bit claims an idle item; everything else about the state changes with
// interrupts off, so queueing is safe from any context.
//
// Flushing a workqueue uses colours: every item is queued with the link's
// current colour, a flush advances the colour and waits until no item of the
// old colour is in flight on any link. Flushes that find every colour taken
// wait in the overflow list and are served in order.
#include <veska/bug.h>
#include <veska/err.h>
#include <veska/init.h>
#include <veska/errno.h>
#include <veska/irqflags.h>
#include <veska/kernel.h>
#include <veska/kthread.h>
#include <veska/moduleparam.h>
#include <veska/preempt.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/wait.h>

#include "workqueue_internal.h"

workqueue *system_wq;
workqueue *system_highpri_wq;
workqueue *system_long_wq;
workqueue *system_unbound_wq;
workqueue *system_freezable_wq;
workqueue *system_power_efficient_wq;
workqueue *system_freezable_power_efficient_wq;

DEFINE_MUTEX(wq_pool_mutex);
LIST_HEAD(workqueues);
cpumask_t wq_unbound_cpumask;

namespace {

bool wq_power_efficient;
bool wq_disable_numa;
MODULE_PARAM("workqueue.power_efficient", wq_power_efficient, bool, 0444);
MODULE_PARAM("workqueue.disable_numa", wq_disable_numa, bool, 0444);

// Attributes of new unbound and ordered workqueues, by priority.
pool_attrs *unbound_std_wq_attrs[2];
pool_attrs *ordered_wq_attrs[2];

// Cancellers of an item that someone else is cancelling wait here.
DECLARE_WAIT_QUEUE_HEAD(wq_cancel_waitq);


unsigned long state_of(const work_item *w) { return __atomic_load_n(&w->state, __ATOMIC_RELAXED); }
void state_set(work_item *w, unsigned long v) { __atomic_store_n(&w->state, v, __ATOMIC_RELEASE); }

bool test_and_set_pending(work_item *w) {
  return __atomic_fetch_or(&w->state, WORK_STATE_PENDING, __ATOMIC_ACQ_REL) & WORK_STATE_PENDING;
}

void set_work_pwq(work_item *w, pool_workqueue *pwq, unsigned long extra) {
  state_set(w, (unsigned long)pwq | WORK_STATE_PENDING | WORK_STATE_PWQ | extra);
}

void set_work_pool_and_keep_pending(work_item *w, int pool_id) {
  state_set(w, ((unsigned long)pool_id << WORK_STATE_OFFQ_POOL_SHIFT) | WORK_STATE_PENDING);
}

int get_work_pool_id(work_item *w) {
  unsigned long data = state_of(w);
  if (data & WORK_STATE_PWQ) return ((pool_workqueue *)(data & WORK_STATE_PWQ_MASK))->pool->id;
  return (int)(data >> WORK_STATE_OFFQ_POOL_SHIFT);
}

bool work_is_cancelling(work_item *w) {
  unsigned long data = state_of(w);
  return !(data & WORK_STATE_PWQ) && (data & WORK_STATE_OFFQ_CANCELLING);
}

unsigned long colour_flags(int colour) { return (unsigned long)colour << WORK_STATE_COLOUR_SHIFT; }
int next_colour(int colour) { return (colour + 1) % WORK_NR_COLOURS; }

pool_workqueue *queue_link_of(workqueue *wq) {
  return (wq->flags & WQF_UNBOUND) ? rcu_dereference_raw(wq->node_links[0]) : wq->cpu_link;
}

// Queueing on a draining workqueue is left to its own items: they may
// chain more work while the drain goes on.
bool is_chained_work(workqueue *wq) {
  worker *w = current_wq_worker();
  return w && w->current_link && w->current_link->target_wq == wq;
}

// Counts an item in flight on `pwq` and says where it goes: the pool's
// list while the link has room for one more active item, else the link's
// held items; `flags` gets the colour and the held mark.
__always_inline list_head *queue_link_list(pool_workqueue *pwq, unsigned long *flags) {
  pwq->in_flight[pwq->queue_colour]++;
  *flags = colour_flags(pwq->queue_colour);
  if (likely(pwq->active < pwq->limit)) {
    pwq->active++;
    return &pwq->pool->work_list;
  }
  *flags |= WORK_STATE_DELAYED;
  return &pwq->held_items;
}

// Interrupts off; the item is claimed (pending set).
noinline void __queue_work_slow(int cpu, workqueue *wq, work_item *work) {
  if (unlikely(wq->flags & WQF_DRAINING) && WARN_ON_ONCE(!is_chained_work(wq))) return;

  bool retried = false;
retry:
  pool_workqueue *pwq = queue_link_of(wq);
  // An item still running elsewhere goes to the link of the worker that
  // runs it, so it never runs twice at the same time.
  worker_pool *last_pool = get_work_pool(work);
  if (last_pool && last_pool != pwq->pool) {
    worker *w = find_worker_executing_work(last_pool, work);
    if (w && w->current_link->target_wq == wq) pwq = w->current_link;
  }
  if (unlikely(!pwq->refs)) {
    // An unbound link being released has already been replaced: look
    // again. With interrupts off nothing can change it a second time.
    if ((wq->flags & WQF_UNBOUND) && !retried) {
      retried = true;
      goto retry;
    }
    WARN_ONCE(true, "workqueue: per-cpu pwq for %s on cpu%d has 0 refcnt", wq->name, cpu == WORK_ANY_CPU ? 0 : cpu);
  }
  if (WARN_ON(!list_empty(&work->list_link))) return;

  unsigned long flags;
  list_head *list = queue_link_list(pwq, &flags);
  insert_work(pwq, work, list, flags);
}

// An item that no pool has run yet (or whose pool was forgotten) goes to
// the workqueue's own link whatever runs elsewhere: with the workqueue not
// draining, the link alive and the item on no list, that is all the slow
// way would do, here in the caller's frame. Interrupts off.
__always_inline void queue_work_inline(int cpu, workqueue *wq, work_item *work) {
  pool_workqueue *pwq = queue_link_of(wq);
  unsigned long data = state_of(work);
  bool no_pool = !(data & WORK_STATE_PWQ) && (data >> WORK_STATE_OFFQ_POOL_SHIFT) == WORK_STATE_OFFQ_POOL_NONE;
  if (unlikely((wq->flags & WQF_DRAINING) || !no_pool || pwq->refs <= 0 || !list_empty(&work->list_link))) {
    __queue_work_slow(cpu, wq, work);
    return;
  }
  unsigned long flags;
  list_head *list = queue_link_list(pwq, &flags);
  set_work_pwq(work, pwq, flags);
  list_add_tail(&work->list_link, list);
  pwq->refs++;
  worker_pool *pool = pwq->pool;
  if (need_more_worker(pool)) wake_up_worker(pool);
}

void __queue_work(int cpu, workqueue *wq, work_item *work) {
  WARN_ON_ONCE(!irqs_disabled());
  queue_work_inline(cpu, wq, work);
}

void __queue_delayed_work(int cpu, workqueue *wq, delayed_work_item *dwork, unsigned long delay) {
  wheel_timer *timer = &dwork->timer;
  work_item *work = &dwork->item;
  WARN_ON_ONCE(timer->function != delayed_work_timer_fn || timer->data != (unsigned long)dwork);
  WARN_ON_ONCE(timer_pending(timer));
  WARN_ON_ONCE(!list_empty(&work->list_link));
  if (!delay) {
    __queue_work(cpu, wq, work);
    return;
  }
  dwork->target_wq = wq;
  dwork->target_cpu = cpu;
  timer->expires = jiffies + delay;
  if (cpu == WORK_ANY_CPU)
    add_timer(timer);
  else
    add_timer_on(timer, cpu);
}

// Moves a held item, with the items linked to it, to the pool's work list.
void pwq_activate_delayed_work(work_item *work) {
  pool_workqueue *pwq = get_work_pwq(work);
  move_linked_works(work, &pwq->pool->work_list, nullptr);
  __atomic_fetch_and(&work->state, ~(unsigned long)WORK_STATE_DELAYED, __ATOMIC_RELAXED);
  pwq->active++;
}

void pwq_activate_first_delayed(pool_workqueue *pwq) {
  pwq_activate_delayed_work(list_first_entry(&pwq->held_items, work_item, list_link));
}

// Claims an item whatever its state. Returns with interrupts off (state in
// *flags) on 1 (it was pending, now ours) and 0 (it was idle, now ours); on
// -EAGAIN (between two states: retry) and -ENOENT (someone else is
// cancelling it) interrupts are restored.
int try_to_grab_pending(work_item *work, bool is_dwork, unsigned long *flags) {
  local_irq_save(*flags);
  if (is_dwork) {
    delayed_work_item *dwork = to_delayed_work(work);
    // The timer no longer fires: the pending bit is ours.
    if (likely(del_timer(&dwork->timer))) return 1;
  }
  if (!test_and_set_pending(work)) return 0;

  worker_pool *pool = get_work_pool(work);
  if (pool) {
    pool_workqueue *pwq = get_work_pwq(work);
    if (pwq && pwq->pool == pool) {
      if (state_of(work) & WORK_STATE_DELAYED) pwq_activate_delayed_work(work);
      list_del_init(&work->list_link);
      pwq_dec_nr_in_flight(pwq, get_work_colour(work));
      set_work_pool_and_keep_pending(work, pool->id);
      return 1;
    }
  }
  local_irq_restore(*flags);
  if (work_is_cancelling(work)) return -ENOENT;
  return -EAGAIN;
}

// ---------------------------------------------------------------------------
// Waiting for one item.

bool start_flush_work(work_item *work, wq_barrier *barr) {
  irq_save_guard g;
  worker_pool *pool = get_work_pool(work);
  if (!pool) return false;
  pool_workqueue *pwq = get_work_pwq(work);
  worker *w = nullptr;
  if (pwq) {
    if (unlikely(pwq->pool != pool)) return false;
  } else {
    w = find_worker_executing_work(pool, work);
    if (!w) return false;
    pwq = w->current_link;
  }

  INIT_WORK(&barr->item, wq_barrier_func);
  barr->item.state |= WORK_STATE_PENDING;
  init_completion(&barr->done);
  barr->task = current;

  // Behind the queued instance (linked, so it runs right after it on the
  // same worker), or first among what the running worker does next.
  list_head *head;
  unsigned long linked = 0;
  if (w) {
    head = w->next_items.next;
  } else {
    head = work->list_link.next;
    linked = state_of(work) & WORK_STATE_LINKED;
    __atomic_fetch_or(&work->state, WORK_STATE_LINKED, __ATOMIC_RELAXED);
  }
  insert_work(pwq, &barr->item, head, colour_flags(WORK_NO_COLOUR) | linked);
  return true;
}

struct cancel_wait {
  wait_queue_entry wait;
  work_item *work;
};

int cancel_wake_function(wait_queue_entry *e, unsigned mode, int sync, void *key) {
  cancel_wait *cw = container_of(e, cancel_wait, wait);
  if (cw->work != key) return 0;
  return autoremove_wake_function(e, mode, sync, key);
}

bool __cancel_work_timer(work_item *work, bool is_dwork) {
  unsigned long flags;
  int ret;
  do {
    ret = try_to_grab_pending(work, is_dwork, &flags);
    if (unlikely(ret == -ENOENT)) {
      // Another task is cancelling it and will wake us with the item as
      // the key once it is idle again.
      cancel_wait cw;
      init_waitqueue_func_entry(&cw.wait, cancel_wake_function);
      cw.wait.sleeper = current;
      cw.work = work;
      prepare_to_wait_exclusive(&wq_cancel_waitq, &cw.wait, TASK_UNINTERRUPTIBLE);
      if (work_is_cancelling(work)) schedule();
      finish_wait(&wq_cancel_waitq, &cw.wait);
    }
  } while (unlikely(ret < 0));

  // Others trying to claim it back off until it is idle.
  state_set(work, ((unsigned long)get_work_pool_id(work) << WORK_STATE_OFFQ_POOL_SHIFT) | WORK_STATE_OFFQ_CANCELLING |
                      WORK_STATE_PENDING);
  local_irq_restore(flags);

  flush_work(work);
  state_set(work, WORK_STATE_INIT);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  if (waitqueue_active(&wq_cancel_waitq)) __wake_up(&wq_cancel_waitq, TASK_NORMAL, 1, work);
  return ret;
}

// ---------------------------------------------------------------------------
// Flushing a workqueue.

// Sets up every link for a flush of colour `flush_colour` (or none, -1) and
// moves their queue colour to `queue_colour` (or leaves it, -1). Returns
// whether any link has items of the flush colour to wait for. Under
// wq->mutex.
bool flush_workqueue_prep_pwqs(workqueue *wq, int flush_colour, int queue_colour) {
  bool wait = false;
  if (flush_colour >= 0) {
    WARN_ON_ONCE(__atomic_load_n(&wq->links_to_flush, __ATOMIC_RELAXED));
    // A bias, so the count cannot reach 0 while links are still added.
    __atomic_store_n(&wq->links_to_flush, 1, __ATOMIC_RELAXED);
  }
  pool_workqueue *pwq;
  list_for_each_entry(pwq, &wq->links, wq_link) {
    irq_save_guard g;
    if (flush_colour >= 0) {
      WARN_ON_ONCE(pwq->flushing_colour != -1);
      if (pwq->in_flight[flush_colour]) {
        pwq->flushing_colour = flush_colour;
        __atomic_fetch_add(&wq->links_to_flush, 1, __ATOMIC_RELAXED);
        wait = true;
      }
    }
    if (queue_colour >= 0) {
      WARN_ON_ONCE(queue_colour != next_colour(pwq->queue_colour));
      pwq->queue_colour = queue_colour;
    }
  }
  if (flush_colour >= 0 && __atomic_sub_fetch(&wq->links_to_flush, 1, __ATOMIC_ACQ_REL) == 0)
    complete(&wq->lead_flusher->done);
  return wait;
}

int wq_clamp_max_active(int max_active, const char *name) {
  if (max_active < 1 || max_active > WQ_MAX_ACTIVE)
    pr_warn("workqueue: max_active %d requested for %s is out of range, clamping between %d and %d\n", max_active,
            name, 1, WQ_MAX_ACTIVE);
  return clamp(max_active, 1, WQ_MAX_ACTIVE);
}

// Under wq->mutex.
void pwq_adjust_max_active(pool_workqueue *pwq) {
  workqueue *wq = pwq->target_wq;
  bool freezable = wq->flags & WQF_FREEZABLE;
  if (!freezable && pwq->limit == wq->max_active) return;
  irq_save_guard g;
  pwq->limit = wq->max_active;
  while (!list_empty(&pwq->held_items) && pwq->active < pwq->limit) pwq_activate_first_delayed(pwq);
  wake_up_worker(pwq->pool);
}

void pwq_unbound_release_workfn(work_item *work);

void init_pwq(pool_workqueue *pwq, workqueue *wq, worker_pool *pool) {
  BUG_ON((unsigned long)pwq & ~WORK_STATE_PWQ_MASK);
  memset(pwq, 0, sizeof *pwq);
  pwq->pool = pool;
  pwq->target_wq = wq;
  pwq->flushing_colour = -1;
  pwq->refs = 1;
  INIT_LIST_HEAD(&pwq->held_items);
  INIT_LIST_HEAD(&pwq->wq_link);
  INIT_LIST_HEAD(&pwq->help_link);
  INIT_WORK(&pwq->release_item, pwq_unbound_release_workfn);
}

// Under wq->mutex.
void link_pwq(pool_workqueue *pwq) {
  workqueue *wq = pwq->target_wq;
  if (!list_empty(&pwq->wq_link)) return;
  pwq->queue_colour = wq->queue_colour;
  pwq_adjust_max_active(pwq);
  list_add(&pwq->wq_link, &wq->links);
}

void free_pwq_callback(deferred_callback *record) {
  kmem_cache_free(pwq_cache, container_of(record, pool_workqueue, free_callback));
}

void free_wq_now(workqueue *wq) {
  if (wq->cpu_link) kmem_cache_free(pwq_cache, wq->cpu_link);
  kfree(wq->rescue_worker);
  free_pool_attrs(wq->attrs);
  kfree(wq);
}

void free_wq_callback(deferred_callback *record) { free_wq_now(container_of(record, workqueue, free_callback)); }

// The last reference of an unbound link went: unlink it, release its pool
// and free it after a grace period (and the workqueue, with its last link).
void pwq_unbound_release_workfn(work_item *work) {
  pool_workqueue *pwq = container_of(work, pool_workqueue, release_item);
  workqueue *wq = pwq->target_wq;
  worker_pool *pool = pwq->pool;
  if (WARN_ON_ONCE(!(wq->flags & WQF_UNBOUND))) return;
  bool is_last;
  {
    mutex_guard g(&wq->mutex);
    list_del(&pwq->wq_link);
    is_last = list_empty(&wq->links);
  }
  {
    mutex_guard g(&wq_pool_mutex);
    put_unbound_pool(pool);
  }
  call_rcu_sched(&pwq->free_callback, free_pwq_callback);
  if (is_last) call_rcu_sched(&wq->free_callback, free_wq_callback);
}

void put_pwq_unlocked(pool_workqueue *pwq) {
  if (!pwq) return;
  irq_save_guard g;
  put_pwq(pwq);
}

pool_workqueue *alloc_unbound_pwq(workqueue *wq, const pool_attrs *attrs) {
  worker_pool *pool = get_unbound_pool(attrs);
  if (!pool) return nullptr;
  pool_workqueue *pwq = (pool_workqueue *)kmem_cache_zalloc(pwq_cache, GFP_KERNEL);
  if (!pwq) {
    put_unbound_pool(pool);
    return nullptr;
  }
  init_pwq(pwq, wq, pool);
  return pwq;
}

// Gives an unbound workqueue a pool link for `attrs` (restricted to the
// unbound CPU mask) as its default and node link. 0 or -ENOMEM, -EINVAL.
int apply_workqueue_attrs(workqueue *wq, const pool_attrs *attrs) {
  if (WARN_ON(!(wq->flags & WQF_UNBOUND))) return -EINVAL;
  if (WARN_ON((wq->flags & WQF_ORDERED) && !list_empty(&wq->links))) return -EINVAL;

  mutex_guard pg(&wq_pool_mutex);
  pool_attrs *new_attrs = alloc_pool_attrs();
  if (!new_attrs) return -ENOMEM;
  *new_attrs = *attrs;
  new_attrs->cpumask.bits[0] &= wq_unbound_cpumask.bits[0];
  if (cpumask_empty(&new_attrs->cpumask)) new_attrs->cpumask = wq_unbound_cpumask;
  pool_workqueue *pwq = alloc_unbound_pwq(wq, new_attrs);
  free_pool_attrs(new_attrs);
  if (!pwq) return -ENOMEM;

  pool_workqueue *old_default, *old_node;
  {
    mutex_guard g(&wq->mutex);
    *wq->attrs = *attrs;
    wq->attrs->cpumask.bits[0] &= cpu_possible_mask->bits[0];
    link_pwq(pwq);
    // One reference for the node table, the creation's for the default.
    pwq->refs++;
    old_node = wq->node_links[0];
    rcu_assign_pointer(wq->node_links[0], pwq);
    old_default = wq->default_link;
    wq->default_link = pwq;
  }
  put_pwq_unlocked(old_node);
  put_pwq_unlocked(old_default);
  return 0;
}

int alloc_and_link_pwqs(workqueue *wq) {
  int highpri = (wq->flags & WQF_HIGHPRI) ? 1 : 0;
  if (!(wq->flags & WQF_UNBOUND)) {
    pool_workqueue *pwq = (pool_workqueue *)kmem_cache_zalloc(pwq_cache, GFP_KERNEL);
    if (!pwq) return -ENOMEM;
    init_pwq(pwq, wq, &cpu_worker_pools[highpri]);
    wq->cpu_link = pwq;
    mutex_guard g(&wq->mutex);
    link_pwq(pwq);
    return 0;
  }
  if (wq->flags & WQF_ORDERED) {
    int ret = apply_workqueue_attrs(wq, ordered_wq_attrs[highpri]);
    WARN(!ret && (wq->links.next != &wq->default_link->wq_link || wq->links.prev != &wq->default_link->wq_link),
         "ordering guarantee broken for workqueue %s\n", wq->name);
    return ret;
  }
  return apply_workqueue_attrs(wq, unbound_std_wq_attrs[highpri]);
}

}  // namespace

// ---------------------------------------------------------------------------
// State helpers shared with the pools.

worker_pool *get_work_pool(work_item *work) {
  unsigned long data = state_of(work);
  if (data & WORK_STATE_PWQ) return ((pool_workqueue *)(data & WORK_STATE_PWQ_MASK))->pool;
  unsigned long id = data >> WORK_STATE_OFFQ_POOL_SHIFT;
  if (id == WORK_STATE_OFFQ_POOL_NONE) return nullptr;
  return (worker_pool *)idr_find(&worker_pool_idr, (int)id);
}

void insert_work(pool_workqueue *pwq, work_item *work, list_head *head, unsigned long extra_flags) {
  set_work_pwq(work, pwq, extra_flags);
  list_add_tail(&work->list_link, head);
  get_pwq(pwq);
  if (need_more_worker(pwq->pool)) wake_up_worker(pwq->pool);
}

void move_linked_works(work_item *work, list_head *head, work_item **nextp) {
  // The list the item is on may end right after it; `n` stays valid as the
  // cursor of a caller that walks that list.
  work_item *n;
  for (;;) {
    n = list_entry(work->list_link.next, work_item, list_link);
    list_move_tail(&work->list_link, head);
    if (!(state_of(work) & WORK_STATE_LINKED)) break;
    work = n;
  }
  if (nextp) *nextp = n;
}

void get_pwq(pool_workqueue *pwq) {
  WARN_ON_ONCE(pwq->refs <= 0);
  pwq->refs++;
}

void put_pwq(pool_workqueue *pwq) {
  if (likely(--pwq->refs)) return;
  if (WARN_ON_ONCE(!(pwq->target_wq->flags & WQF_UNBOUND))) return;
  // Releasing takes mutexes: not from here, where interrupts are off.
  schedule_work(&pwq->release_item);
}

void pwq_dec_nr_in_flight(pool_workqueue *pwq, int colour) {
  if (colour != WORK_NO_COLOUR) {
    pwq->in_flight[colour]--;
    pwq->active--;
    if (!list_empty(&pwq->held_items) && pwq->active < pwq->limit) pwq_activate_first_delayed(pwq);
    if (pwq->flushing_colour == colour && !pwq->in_flight[colour]) {
      pwq->flushing_colour = -1;
      workqueue *wq = pwq->target_wq;
      if (__atomic_sub_fetch(&wq->links_to_flush, 1, __ATOMIC_ACQ_REL) == 0) complete(&wq->lead_flusher->done);
    }
  }
  put_pwq(pwq);
}

void wq_barrier_func(work_item *work) { complete(&container_of(work, wq_barrier, item)->done); }

// ---------------------------------------------------------------------------
// Queueing.

void __init_delayed_work(delayed_work_item *dw, work_func_t fn, u32 timer_flags) {
  INIT_WORK(&dw->item, fn);
  init_timer_key(&dw->timer, timer_flags, nullptr, nullptr);
  dw->timer.function = delayed_work_timer_fn;
  dw->timer.data = (unsigned long)dw;
  dw->target_wq = nullptr;
  dw->target_cpu = 0;
}

bool queue_work_on(int cpu, workqueue *wq, work_item *work) {
  irq_save_guard g;
  if (test_and_set_pending(work)) return false;
  queue_work_inline(cpu, wq, work);
  return true;
}

void delayed_work_timer_fn(unsigned long data) {
  delayed_work_item *dwork = (delayed_work_item *)data;
  // The timer is interrupt-safe: this runs with interrupts off.
  __queue_work(dwork->target_cpu, dwork->target_wq, &dwork->item);
}

bool queue_delayed_work_on(int cpu, workqueue *wq, delayed_work_item *dwork, unsigned long delay) {
  irq_save_guard g;
  if (test_and_set_pending(&dwork->item)) return false;
  __queue_delayed_work(cpu, wq, dwork, delay);
  return true;
}

bool mod_delayed_work_on(int cpu, workqueue *wq, delayed_work_item *dwork, unsigned long delay) {
  unsigned long flags;
  int ret;
  do ret = try_to_grab_pending(&dwork->item, true, &flags);
  while (unlikely(ret == -EAGAIN));
  if (likely(ret >= 0)) {
    __queue_delayed_work(cpu, wq, dwork, delay);
    local_irq_restore(flags);
  }
  // Being cancelled by someone else: left alone, and reported as pending.
  return ret != 0;
}

int execute_in_process_context(work_func_t fn, execute_work *holder) {
  if (!in_interrupt()) {
    fn(&holder->item);
    return 0;
  }
  INIT_WORK(&holder->item, fn);
  schedule_work(&holder->item);
  return 1;
}

// ---------------------------------------------------------------------------
// Cancelling and flushing.

bool flush_work(work_item *work) {
  wq_barrier barr;
  if (!start_flush_work(work, &barr)) return false;
  wait_for_completion(&barr.done);
  return true;
}

bool cancel_work_sync(work_item *work) { return __cancel_work_timer(work, false); }

bool cancel_delayed_work_sync(delayed_work_item *dwork) { return __cancel_work_timer(&dwork->item, true); }

bool cancel_delayed_work(delayed_work_item *dwork) {
  unsigned long flags;
  int ret;
  do ret = try_to_grab_pending(&dwork->item, true, &flags);
  while (unlikely(ret == -EAGAIN));
  if (unlikely(ret < 0)) return false;
  state_set(&dwork->item, (unsigned long)get_work_pool_id(&dwork->item) << WORK_STATE_OFFQ_POOL_SHIFT);
  local_irq_restore(flags);
  return ret;
}

bool flush_delayed_work(delayed_work_item *dwork) {
  {
    irq_save_guard g;
    if (del_timer(&dwork->timer)) __queue_work(dwork->target_cpu, dwork->target_wq, &dwork->item);
  }
  return flush_work(&dwork->item);
}

void flush_workqueue(workqueue *wq) {
  wq_flusher self;
  INIT_LIST_HEAD(&self.link);
  self.colour = -1;
  init_completion(&self.done);

  {
    mutex_guard g(&wq->mutex);
    int next = next_colour(wq->queue_colour);
    if (next != wq->flushing_colour) {
      // A colour is free: take the current one and advance.
      WARN_ON_ONCE(!list_empty(&wq->overflow_flushers));
      self.colour = wq->queue_colour;
      wq->queue_colour = next;
      if (!wq->lead_flusher) {
        WARN_ON_ONCE(wq->flushing_colour != self.colour);
        wq->lead_flusher = &self;
        if (!flush_workqueue_prep_pwqs(wq, wq->flushing_colour, wq->queue_colour)) {
          // Nothing in flight of that colour.
          wq->flushing_colour = next;
          wq->lead_flusher = nullptr;
          return;
        }
      } else {
        WARN_ON_ONCE(wq->flushing_colour == self.colour);
        list_add_tail(&self.link, &wq->waiting_flushers);
        flush_workqueue_prep_pwqs(wq, -1, wq->queue_colour);
      }
    } else {
      list_add_tail(&self.link, &wq->overflow_flushers);
    }
  }

  wait_for_completion(&self.done);

  // The lead flusher hands the lead on to the next colour's flusher.
  if (wq->lead_flusher != &self) return;
  mutex_guard g(&wq->mutex);
  if (wq->lead_flusher != &self) return;
  wq->lead_flusher = nullptr;
  WARN_ON_ONCE(!list_empty(&self.link));
  WARN_ON_ONCE(wq->flushing_colour != self.colour);

  for (;;) {
    wq_flusher *f, *tmp;
    list_for_each_entry_safe(f, tmp, &wq->waiting_flushers, link) {
      if (f->colour != wq->flushing_colour) break;
      list_del_init(&f->link);
      complete(&f->done);
    }
    WARN_ON_ONCE(!list_empty(&wq->overflow_flushers) && wq->flushing_colour != next_colour(wq->queue_colour));
    wq->flushing_colour = next_colour(wq->flushing_colour);

    if (!list_empty(&wq->overflow_flushers)) {
      // Colours are free again: the overflowed flushers get one together.
      list_for_each_entry(tmp, &wq->overflow_flushers, link) tmp->colour = wq->queue_colour;
      wq->queue_colour = next_colour(wq->queue_colour);
      list_splice_tail_init(&wq->overflow_flushers, &wq->waiting_flushers);
      flush_workqueue_prep_pwqs(wq, -1, wq->queue_colour);
    }
    if (list_empty(&wq->waiting_flushers)) {
      WARN_ON_ONCE(wq->flushing_colour != wq->queue_colour);
      break;
    }
    wq_flusher *next = list_first_entry(&wq->waiting_flushers, wq_flusher, link);
    WARN_ON_ONCE(wq->flushing_colour == wq->queue_colour);
    WARN_ON_ONCE(wq->flushing_colour != next->colour);
    list_del_init(&next->link);
    wq->lead_flusher = next;
    if (flush_workqueue_prep_pwqs(wq, wq->flushing_colour, -1)) break;
    wq->lead_flusher = nullptr;
  }
}

void drain_workqueue(workqueue *wq) {
  {
    mutex_guard g(&wq->mutex);
    if (!wq->drainers++) wq->flags |= WQF_DRAINING;
  }
  unsigned int tries = 0;
  for (;;) {
    flush_workqueue(wq);
    mutex_guard g(&wq->mutex);
    bool drained = true;
    pool_workqueue *pwq;
    list_for_each_entry(pwq, &wq->links, wq_link) {
      irq_save_guard ig;
      if (pwq->active || !list_empty(&pwq->held_items)) {
        drained = false;
        break;
      }
    }
    if (drained) {
      if (!--wq->drainers) wq->flags &= ~WQF_DRAINING;
      return;
    }
    ++tries;
    if (tries == 10 || (tries % 100 == 0 && tries <= 1000))
      pr_warn("workqueue %s: drain_workqueue() isn't complete after %u tries\n", wq->name, tries);
  }
}

// ---------------------------------------------------------------------------
// Workqueue life cycle.

workqueue *__alloc_workqueue_key(const char *fmt, unsigned int flags, int max_active, void *key, const char *lock_name,
                                 ...) {
  (void)key;
  if ((flags & WQF_POWER_EFFICIENT) && wq_power_efficient) flags |= WQF_UNBOUND;
  size_t table = (flags & WQF_UNBOUND) ? sizeof(pool_workqueue *) : 0;
  workqueue *wq = (workqueue *)kzalloc(sizeof(workqueue) + table, GFP_KERNEL);
  if (!wq) return nullptr;
  if (flags & WQF_UNBOUND) {
    wq->attrs = alloc_pool_attrs();
    if (!wq->attrs) {
      kfree(wq);
      return nullptr;
    }
  }
  va_list args;
  va_start(args, lock_name);
  vsnprintf(wq->name, sizeof wq->name, fmt, args);
  va_end(args);

  if (!max_active) max_active = WQ_DFL_ACTIVE;
  wq->max_active = wq_clamp_max_active(max_active, wq->name);
  wq->flags = flags;
  __mutex_init(&wq->mutex, "&wq->mutex", nullptr);
  INIT_LIST_HEAD(&wq->links);
  INIT_LIST_HEAD(&wq->all_link);
  INIT_LIST_HEAD(&wq->waiting_flushers);
  INIT_LIST_HEAD(&wq->overflow_flushers);
  INIT_LIST_HEAD(&wq->help_requests);

  // A failure leaves no link made: nothing can refer to the record yet.
  if (alloc_and_link_pwqs(wq) < 0) {
    free_wq_now(wq);
    return nullptr;
  }

  if (flags & WQF_MEM_RECLAIM) {
    worker *rescuer = alloc_worker();
    if (rescuer) {
      rescuer->rescues = wq;
      rescuer->task = kthread_create_on_node(rescuer_thread, rescuer, -1, "%s", wq->name);
      if (IS_ERR(rescuer->task)) {
        kfree(rescuer);
        rescuer = nullptr;
      }
    }
    if (!rescuer) {
      destroy_workqueue(wq);
      return nullptr;
    }
    wq->rescue_worker = rescuer;
    kthread_restrict(rescuer->task, cpu_possible_mask);
    wake_up_process(rescuer->task);
  }

  mutex_guard pg(&wq_pool_mutex);
  {
    mutex_guard g(&wq->mutex);
    pool_workqueue *pwq;
    list_for_each_entry(pwq, &wq->links, wq_link) pwq_adjust_max_active(pwq);
  }
  list_add_tail(&wq->all_link, &workqueues);
  return wq;
}

void destroy_workqueue(workqueue *wq) {
  drain_workqueue(wq);
  {
    mutex_guard g(&wq->mutex);
    pool_workqueue *pwq;
    list_for_each_entry(pwq, &wq->links, wq_link) {
      for (int i = 0; i < WORK_NR_COLOURS; i++)
        if (WARN_ON(pwq->in_flight[i])) return;
      if (WARN_ON(pwq != wq->default_link && pwq->refs > 1) || WARN_ON(pwq->active) ||
          WARN_ON(!list_empty(&pwq->held_items)))
        return;
    }
  }
  {
    mutex_guard g(&wq_pool_mutex);
    list_del_init(&wq->all_link);
  }
  if (wq->rescue_worker) kthread_stop(wq->rescue_worker->task);

  if (!(wq->flags & WQF_UNBOUND)) {
    call_rcu_sched(&wq->free_callback, free_wq_callback);
    return;
  }
  // The links' release work frees them, and the workqueue with the last.
  pool_workqueue *node = wq->node_links[0];
  RCU_INIT_POINTER(wq->node_links[0], nullptr);
  pool_workqueue *dfl = wq->default_link;
  wq->default_link = nullptr;
  if (!dfl && !node) {
    call_rcu_sched(&wq->free_callback, free_wq_callback);
    return;
  }
  put_pwq_unlocked(node);
  put_pwq_unlocked(dfl);
}

void workqueue_set_max_active(workqueue *wq, int max_active) {
  if (WARN_ON(wq->flags & WQF_ORDERED)) return;
  max_active = wq_clamp_max_active(max_active, wq->name);
  mutex_guard g(&wq->mutex);
  wq->max_active = max_active;
  pool_workqueue *pwq;
  list_for_each_entry(pwq, &wq->links, wq_link) pwq_adjust_max_active(pwq);
}

bool workqueue_congested(int, workqueue *wq) {
  irq_save_guard g;
  pool_workqueue *pwq = queue_link_of(wq);
  return pwq && !list_empty(&pwq->held_items);
}

unsigned int work_busy(work_item *work) {
  unsigned int ret = 0;
  if (work_pending(work)) ret |= WORK_BUSY_PENDING;
  irq_save_guard g;
  worker_pool *pool = get_work_pool(work);
  if (pool && find_worker_executing_work(pool, work)) ret |= WORK_BUSY_RUNNING;
  return ret;
}

// ---------------------------------------------------------------------------
// Start-up.

int __init workqueues_init() {
  wq_unbound_cpumask = *cpu_possible_mask;
  workqueue_pools_init();

  static constexpr int std_nice[2] = {0, -20};
  for (int i = 0; i < 2; i++) {
    pool_attrs *a = alloc_pool_attrs();
    BUG_ON(!a);
    a->nice = std_nice[i];
    unbound_std_wq_attrs[i] = a;
    a = alloc_pool_attrs();
    BUG_ON(!a);
    a->nice = std_nice[i];
    a->numa_off = true;
    ordered_wq_attrs[i] = a;
  }

  system_wq = alloc_workqueue("events", 0, 0);
  system_highpri_wq = alloc_workqueue("events_highpri", WQF_HIGHPRI, 0);
  system_long_wq = alloc_workqueue("events_long", 0, 0);
  system_unbound_wq = alloc_workqueue("events_unbound", WQF_UNBOUND, WQ_MAX_ACTIVE);
  system_freezable_wq = alloc_workqueue("events_freezable", WQF_FREEZABLE, 0);
  system_power_efficient_wq = alloc_workqueue("events_power_efficient", WQF_POWER_EFFICIENT, 0);
  system_freezable_power_efficient_wq =
      alloc_workqueue("events_freezable_power_efficient", WQF_FREEZABLE | WQF_POWER_EFFICIENT, 0);
  BUG_ON(!system_wq || !system_highpri_wq || !system_long_wq || !system_unbound_wq || !system_freezable_wq ||
         !system_power_efficient_wq || !system_freezable_power_efficient_wq);
  return 0;
}
early_initcall(workqueues_init);
