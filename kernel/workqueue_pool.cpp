// Worker pools: the kernel threads ("kworker/%s") that run work items.
//
// A bound pool keeps just enough workers to have exactly one of them running
// on the CPU: `running` counts the workers that run and count for
// concurrency, the scheduler tells the pool when one of them sleeps (so an
// idle worker takes over) or wakes. Unbound pools' workers never count, so
// every item that waits gets a worker of its own. One worker at a time
// manages its pool (creates workers when none is idle); surplus idle workers
// retire after five minutes. When creation fails, the help timer sends the
// waiting items' workqueues' rescuers to run them.
//
// Locking: pool state changes with interrupts off; manager_arb makes one
// worker the manager; attach_mutex guards the attached list; wq_pool_mutex
// guards pool numbers and the unbound-pool hash. The scheduler hooks run
// inside the scheduler with interrupts off and take no locks.
#include <veska/bug.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/irqflags.h>
#include <veska/jhash.h>
#include <veska/jiffies.h>
#include <veska/kernel.h>
#include <veska/kthread.h>
#include <veska/mm.h>
#include <veska/preempt.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/sched/rq.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/util.h>

#include "workqueue_internal.h"

// The pools are the workqueues' own; their warnings name that source.
#undef WARN_SOURCE_FILE
#define WARN_SOURCE_FILE "kernel/workqueue"

worker_pool cpu_worker_pools[2];
DEFINE_IDR(worker_pool_idr);
kmem_cache *pwq_cache;
bool (*worker_create_fault_hook)(worker_pool *pool);

namespace {

// Ticks at 100 Hz.
constexpr unsigned long IDLE_WORKER_TIMEOUT = 30000;
constexpr unsigned long HELP_INITIAL_TIMEOUT = 2;
constexpr unsigned long HELP_INTERVAL = 10;
constexpr long CREATE_COOLDOWN = 100;
constexpr int MAX_IDLE_WORKERS_RATIO = 4;
constexpr int RESCUER_NICE_LEVEL = -20;

constexpr u32 golden_ratio_prime_32 = 0x9e370001u;
u32 hash_32(u32 val, unsigned bits) { return (val * golden_ratio_prime_32) >> (32 - bits); }

hlist_head unbound_pool_hash[1 << UNBOUND_POOL_HASH_BITS];

// Bob Jenkins' lookup3 for one word and for four bytes: spreads the
// attribute sets over the unbound-pool hash.
u32 rol32(u32 w, unsigned s) { return (w << s) | (w >> (32 - s)); }
u32 jhash_final(u32 a, u32 b, u32 c) {
  c ^= b, c -= rol32(b, 14);
  a ^= c, a -= rol32(c, 11);
  b ^= a, b -= rol32(a, 25);
  c ^= b, c -= rol32(b, 16);
  a ^= c, a -= rol32(c, 4);
  b ^= a, b -= rol32(a, 14);
  c ^= b, c -= rol32(b, 24);
  return c;
}
u32 jhash_1word(u32 a, u32 initval) {
  initval += JHASH_INITVAL + (1 << 2);
  return jhash_final(a + initval, initval, initval);
}
u32 jhash_4bytes(const u8 *k, u32 initval) {
  u32 a = JHASH_INITVAL + 4 + initval, b = a, c = a;
  a += (u32)k[3] << 24 | (u32)k[2] << 16 | (u32)k[1] << 8 | k[0];
  return jhash_final(a, b, c);
}

u32 pool_attrs_hash(const pool_attrs *attrs) {
  u32 h = jhash_1word((u32)attrs->nice, 0);
  u32 mask = (u32)attrs->cpumask.bits[0];
  return jhash_4bytes((const u8 *)&mask, h);
}

bool pool_attrs_equal(const pool_attrs *a, const pool_attrs *b) {
  return a->nice == b->nice && a->cpumask.bits[0] == b->cpumask.bits[0];
}

worker *first_idle_worker(worker_pool *pool) {
  if (list_empty(&pool->idle_workers)) return nullptr;
  return list_first_entry(&pool->idle_workers, worker, list_link);
}

bool may_start_working(worker_pool *pool) { return pool->workers_idle != 0; }

bool keep_working(worker_pool *pool) { return !list_empty(&pool->work_list) && pool->running <= 1; }

bool too_many_workers(worker_pool *pool) {
  bool managing = mutex_is_locked(&pool->manager_arb);
  int idle = pool->workers_idle + (managing ? 1 : 0);
  int busy = pool->workers_total - idle;
  return idle > 2 && (idle - 2) * MAX_IDLE_WORKERS_RATIO >= busy;
}

// Flags of the not-running set change `running` when they first appear or
// when the last of them goes. Interrupts off.
void worker_set_flags(worker *w, unsigned int flags) {
  if ((flags & WKF_NOT_RUNNING) && !(w->flags & WKF_NOT_RUNNING)) w->pool->running--;
  w->flags |= flags;
}

void worker_clr_flags(worker *w, unsigned int flags) {
  unsigned int old = w->flags;
  w->flags &= ~flags;
  if ((flags & WKF_NOT_RUNNING) && (old & WKF_NOT_RUNNING) && !(w->flags & WKF_NOT_RUNNING)) w->pool->running++;
}

void worker_enter_idle(worker *w) {
  worker_pool *pool = w->pool;
  if (WARN_ON_ONCE(w->flags & WKF_IDLE) ||
      WARN_ON_ONCE(!list_empty(&w->list_link) && (w->busy_link.next || w->busy_link.pprev)))
    return;
  w->flags |= WKF_IDLE;
  pool->workers_idle++;
  w->idle_since = jiffies;
  list_add(&w->list_link, &pool->idle_workers);
  if (too_many_workers(pool) && !timer_pending(&pool->retire_timer))
    mod_timer(&pool->retire_timer, jiffies + IDLE_WORKER_TIMEOUT);
  WARN_ON_ONCE(!(pool->flags & POOL_NOT_BOUND) && pool->workers_total == pool->workers_idle && pool->running);
}

void worker_leave_idle(worker *w) {
  worker_pool *pool = w->pool;
  if (WARN_ON_ONCE(!(w->flags & WKF_IDLE))) return;
  worker_clr_flags(w, WKF_IDLE);
  pool->workers_idle--;
  list_del_init(&w->list_link);
}

void worker_attach_to_pool(worker *w, worker_pool *pool) {
  mutex_guard g(&pool->attach_mutex);
  kthread_restrict(w->task, &pool->attrs->cpumask);
  if (pool->flags & POOL_NOT_BOUND) w->flags |= WKF_UNBOUND;
  list_add_tail(&w->pool_link, &pool->attached);
}

void worker_detach_from_pool(worker *w, worker_pool *pool) {
  completion *done = nullptr;
  {
    mutex_guard g(&pool->attach_mutex);
    list_del(&w->pool_link);
    if (list_empty(&pool->attached)) done = pool->detach_done;
  }
  w->flags &= ~(WKF_UNBOUND | WKF_REBOUND);
  if (done) complete(done);
}

// Interrupts off.
void destroy_worker(worker *w) {
  worker_pool *pool = w->pool;
  if (WARN_ON(w->current_item) || WARN_ON(!list_empty(&w->next_items)) || WARN_ON(!(w->flags & WKF_IDLE))) return;
  pool->workers_total--;
  pool->workers_idle--;
  list_del_init(&w->list_link);
  w->flags |= WKF_DIE;
  wake_up_process(w->task);
}

void idle_worker_timeout(unsigned long data) {
  worker_pool *pool = (worker_pool *)data;
  irq_save_guard g;
  while (too_many_workers(pool)) {
    worker *w = list_entry(pool->idle_workers.prev, worker, list_link);
    unsigned long expires = w->idle_since + IDLE_WORKER_TIMEOUT;
    if (time_before(jiffies, expires)) {
      mod_timer(&pool->retire_timer, expires);
      break;
    }
    destroy_worker(w);
  }
}

// Interrupts off.
void send_help_request(work_item *work) {
  pool_workqueue *pwq = get_work_pwq(work);
  workqueue *wq = pwq->target_wq;
  if (!wq->rescue_worker) return;
  // A link asks once; the rescuer re-queues it while help is still needed.
  if (list_empty(&pwq->help_link)) {
    get_pwq(pwq);
    list_add_tail(&pwq->help_link, &wq->help_requests);
    wake_up_process(wq->rescue_worker->task);
  }
}

void pool_help_timeout(unsigned long data) {
  worker_pool *pool = (worker_pool *)data;
  irq_save_guard g;
  if (need_to_create_worker(pool)) {
    work_item *work;
    list_for_each_entry(work, &pool->work_list, list_link) send_help_request(work);
  }
  mod_timer(&pool->help_timer, jiffies + HELP_INTERVAL);
}

// Entered and left with interrupts off; sleeps between attempts.
void maybe_create_worker(worker_pool *pool) {
  do {
    local_irq_enable();
    // If creation keeps failing, the rescuers are called in meanwhile.
    mod_timer(&pool->help_timer, jiffies + HELP_INITIAL_TIMEOUT);
    for (;;) {
      if (worker_create(pool) || !need_to_create_worker(pool)) break;
      __set_current_state(TASK_INTERRUPTIBLE);
      schedule_timeout(CREATE_COOLDOWN);
      if (!need_to_create_worker(pool)) break;
    }
    del_timer_sync(&pool->help_timer);
    local_irq_disable();
  } while (need_to_create_worker(pool));
}

// Interrupts off. Whether this worker became the manager (and so may have
// slept and found the pool changed).
bool manage_workers(worker *w) {
  worker_pool *pool = w->pool;
  if (!mutex_trylock(&pool->manager_arb)) return false;
  pool->manager = w;
  maybe_create_worker(pool);
  pool->manager = nullptr;
  mutex_unlock(&pool->manager_arb);
  return true;
}

// Runs one item, entered and left with interrupts off.
void process_one_work(worker *w, work_item *work) {
  pool_workqueue *pwq = get_work_pwq(work);
  worker_pool *pool = w->pool;
  bool cpu_intensive = pwq->target_wq->flags & WQF_CPU_INTENSIVE;

  // Never twice at once: a worker that already runs this item runs it
  // again right after, on its own list.
  worker *collision = find_worker_executing_work(pool, work);
  if (unlikely(collision)) {
    move_linked_works(work, &collision->next_items, nullptr);
    return;
  }

  hlist_add_head(&w->busy_link, &pool->busy_table[hash_32((u32)(uintptr_t)work, BUSY_TABLE_BITS)]);
  w->current_item = work;
  w->current_fn = work->fn;
  w->current_link = pwq;
  int colour = get_work_colour(work);
  list_del_init(&work->list_link);

  if (unlikely(cpu_intensive)) worker_set_flags(w, WKF_CPU_INTENSIVE);
  // A worker that stopped counting leaves the CPU to the next item.
  if (need_more_worker(pool)) wake_up_worker(pool);

  // From here the item may be queued again while it runs.
  __atomic_store_n(&work->state, (unsigned long)pool->id << WORK_STATE_OFFQ_POOL_SHIFT, __ATOMIC_RELEASE);
  local_irq_enable();

  // The item may be freed by its own function: only `w` is used below.
  w->current_fn(work);

  if (unlikely(preempt_count() != 0)) {
    task_struct *t = current;
    pr_err("BUG: workqueue leaked lock or atomic: %s/0x%08x/%d\n     last function: %pf\n", t->comm,
           preempt_count(), task_pid_nr(t), (void *)w->current_fn);
    dump_stack();
  }
  // The flag tested here first: the switch is nearly never due.
  if (unlikely(need_resched())) _cond_resched();

  local_irq_disable();
  if (unlikely(cpu_intensive)) worker_clr_flags(w, WKF_CPU_INTENSIVE);
  hlist_del_init(&w->busy_link);
  w->current_item = nullptr;
  w->current_fn = nullptr;
  w->current_link = nullptr;
  w->has_desc = false;
  pwq_dec_nr_in_flight(pwq, colour);
}

void process_scheduled_works(worker *w) {
  while (!list_empty(&w->next_items)) process_one_work(w, list_first_entry(&w->next_items, work_item, list_link));
}

int worker_thread(void *data) {
  worker *w = (worker *)data;
  worker_pool *pool = w->pool;
  w->task->task_flags |= PF_WQ_WORKER;
  for (;;) {
    local_irq_disable();
    if (unlikely(w->flags & WKF_DIE)) {
      local_irq_enable();
      WARN_ON_ONCE(!list_empty(&w->list_link));
      w->task->task_flags &= ~PF_WQ_WORKER;
      set_task_comm(w->task, "kworker/dying");
      ida_simple_remove(&pool->worker_ids, w->id);
      worker_detach_from_pool(w, pool);
      kfree(w);
      return 0;
    }
    worker_leave_idle(w);

    for (;;) {
      if (!need_more_worker(pool)) break;
      // The last idle worker must make sure another exists before it
      // starts, so the pool can go on when this one sleeps.
      if (unlikely(!may_start_working(pool)) && manage_workers(w)) continue;
      WARN_ON_ONCE(!list_empty(&w->next_items));
      worker_clr_flags(w, WKF_PREP | WKF_REBOUND);
      do {
        work_item *work = list_first_entry(&pool->work_list, work_item, list_link);
        if (likely(!(work->state & WORK_STATE_LINKED))) {
          process_one_work(w, work);
          if (unlikely(!list_empty(&w->next_items))) process_scheduled_works(w);
        } else {
          move_linked_works(work, &w->next_items, nullptr);
          process_scheduled_works(w);
        }
      } while (keep_working(pool));
      worker_set_flags(w, WKF_PREP);
      break;
    }

    worker_enter_idle(w);
    __set_current_state(TASK_INTERRUPTIBLE);
    local_irq_enable();
    schedule();
  }
}

void free_pool_callback(deferred_callback *record) {
  worker_pool *pool = container_of(record, worker_pool, free_callback);
  ida_destroy(&pool->worker_ids);
  free_pool_attrs(pool->attrs);
  kfree(pool);
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared with the front end.

bool need_to_create_worker(worker_pool *pool) { return need_more_worker(pool) && !may_start_working(pool); }

// Interrupts off. A worker woken before and not yet run is still the first
// idle one: waking it again would find it awake and change nothing, so
// its state is looked at first.
void wake_up_worker(worker_pool *pool) {
  worker *w = first_idle_worker(pool);
  if (likely(w) && (w->task->run_state & TASK_NORMAL)) wake_up_process(w->task);
}

worker *find_worker_executing_work(worker_pool *pool, work_item *work) {
  worker *w;
  hlist_for_each_entry(w, &pool->busy_table[hash_32((u32)(uintptr_t)work, BUSY_TABLE_BITS)], busy_link)
    if (w->current_item == work && w->current_fn == work->fn) return w;
  return nullptr;
}

worker *current_wq_worker() {
  task_struct *t = current;
  if (!t || !(t->task_flags & PF_WQ_WORKER)) return nullptr;
  return (worker *)kthread_data_of(t);
}

pool_attrs *alloc_pool_attrs() {
  pool_attrs *a = (pool_attrs *)kzalloc(sizeof(pool_attrs), GFP_KERNEL);
  if (a) a->cpumask = *cpu_possible_mask;
  return a;
}

void free_pool_attrs(pool_attrs *attrs) { kfree(attrs); }

worker *alloc_worker() {
  worker *w = (worker *)kzalloc(sizeof(worker), GFP_KERNEL);
  if (!w) return nullptr;
  INIT_LIST_HEAD(&w->list_link);
  INIT_LIST_HEAD(&w->next_items);
  INIT_LIST_HEAD(&w->pool_link);
  w->flags = WKF_PREP;
  return w;
}

int init_worker_pool(worker_pool *pool) {
  pool->id = -1;
  pool->cpu = -1;
  pool->node = -1;
  pool->flags |= POOL_NOT_BOUND;
  INIT_LIST_HEAD(&pool->work_list);
  INIT_LIST_HEAD(&pool->idle_workers);
  for (hlist_head &h : pool->busy_table) INIT_HLIST_HEAD(&h);
  init_timer_key(&pool->retire_timer, TIMER_DEFERRABLE, nullptr, nullptr);
  pool->retire_timer.function = idle_worker_timeout;
  pool->retire_timer.data = (unsigned long)pool;
  setup_timer(&pool->help_timer, pool_help_timeout, (unsigned long)pool);
  __mutex_init(&pool->manager_arb, "&pool->manager_arb", nullptr);
  __mutex_init(&pool->attach_mutex, "&pool->attach_mutex", nullptr);
  INIT_LIST_HEAD(&pool->attached);
  ida_init(&pool->worker_ids);
  INIT_HLIST_NODE(&pool->hash_link);
  pool->refs = 1;
  pool->attrs = alloc_pool_attrs();
  return pool->attrs ? 0 : -ENOMEM;
}

int worker_pool_assign_id(worker_pool *pool) {
  int id = idr_alloc(&worker_pool_idr, pool, 0, WORK_STATE_OFFQ_POOL_NONE, GFP_KERNEL);
  if (id < 0) return id;
  pool->id = id;
  return 0;
}

worker *worker_create(worker_pool *pool) {
  worker *w = nullptr;
  int id = ida_simple_get(&pool->worker_ids, 0, 0, GFP_KERNEL);
  if (id < 0) return nullptr;
  if (worker_create_fault_hook && worker_create_fault_hook(pool)) goto fail;
  w = alloc_worker();
  if (!w) goto fail;
  w->pool = pool;
  w->id = id;
  {
    char name[16];
    if (pool->cpu >= 0)
      snprintf(name, sizeof name, "%d:%d%s", pool->cpu, id, pool->attrs->nice < 0 ? "H" : "");
    else
      snprintf(name, sizeof name, "u%d:%d", pool->id, id);
    w->task = kthread_create_on_node(worker_thread, w, pool->node, "kworker/%s", name);
  }
  if (IS_ERR(w->task)) goto fail;
  set_user_nice(w->task, pool->attrs->nice);
  worker_attach_to_pool(w, pool);
  {
    irq_save_guard g;
    pool->workers_total++;
    worker_enter_idle(w);
    wake_up_process(w->task);
  }
  return w;
fail:
  ida_simple_remove(&pool->worker_ids, id);
  kfree(w);
  return nullptr;
}

worker_pool *get_unbound_pool(const pool_attrs *attrs) {
  u32 hash = pool_attrs_hash(attrs);
  hlist_head *bucket = &unbound_pool_hash[hash_32(hash, UNBOUND_POOL_HASH_BITS)];
  worker_pool *pool;
  hlist_for_each_entry(pool, bucket, hash_link) {
    if (pool_attrs_equal(pool->attrs, attrs)) {
      pool->refs++;
      return pool;
    }
  }
  pool = (worker_pool *)kzalloc(sizeof(worker_pool), GFP_KERNEL);
  if (!pool) return nullptr;
  if (init_worker_pool(pool) < 0) goto fail;
  *pool->attrs = *attrs;
  pool->attrs->numa_off = false;
  if (worker_pool_assign_id(pool) < 0) goto fail;
  if (!worker_create(pool)) goto fail;
  hlist_add_head(&pool->hash_link, bucket);
  return pool;
fail:
  put_unbound_pool(pool);
  return nullptr;
}

void put_unbound_pool(worker_pool *pool) {
  if (--pool->refs) return;
  if (WARN_ON(pool->cpu >= 0) || WARN_ON(!list_empty(&pool->work_list))) return;
  if (pool->id >= 0) idr_remove(&worker_pool_idr, pool->id);
  hlist_del_init(&pool->hash_link);

  // Idle workers go now; busy ones cannot exist without items.
  completion done;
  init_completion(&done);
  {
    mutex_guard m(&pool->manager_arb);
    {
      irq_save_guard g;
      while (worker *w = first_idle_worker(pool)) destroy_worker(w);
      WARN_ON(pool->workers_total || pool->workers_idle);
    }
    bool wait;
    {
      mutex_guard a(&pool->attach_mutex);
      wait = !list_empty(&pool->attached);
      if (wait) pool->detach_done = &done;
    }
    if (wait) wait_for_completion(&done);
  }
  del_timer_sync(&pool->retire_timer);
  del_timer_sync(&pool->help_timer);
  // The pool number may still be resolved by someone holding an old state.
  call_rcu_sched(&pool->free_callback, free_pool_callback);
}

int rescuer_thread(void *data) {
  worker *rescuer = (worker *)data;
  workqueue *wq = rescuer->rescues;
  set_user_nice(current, RESCUER_NICE_LEVEL);
  rescuer->task->task_flags |= PF_WQ_WORKER;
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    bool should_stop = kthread_should_stop();
    local_irq_disable();
    while (!list_empty(&wq->help_requests)) {
      pool_workqueue *pwq = list_first_entry(&wq->help_requests, pool_workqueue, help_link);
      worker_pool *pool = pwq->pool;
      __set_current_state(TASK_RUNNING);
      list_del_init(&pwq->help_link);
      local_irq_enable();

      worker_attach_to_pool(rescuer, pool);
      local_irq_disable();
      rescuer->pool = pool;
      WARN_ON_ONCE(!list_empty(&rescuer->next_items));
      // Only this workqueue's items: the rescuer exists to let them progress.
      work_item *work, *n;
      list_for_each_entry_safe(work, n, &pool->work_list, list_link) {
        if (get_work_pwq(work) == pwq) move_linked_works(work, &rescuer->next_items, &n);
      }
      if (!list_empty(&rescuer->next_items)) {
        process_scheduled_works(rescuer);
        if (need_to_create_worker(pool)) {
          get_pwq(pwq);
          list_move_tail(&pwq->help_link, &wq->help_requests);
        }
      }
      put_pwq(pwq);
      if (need_more_worker(pool)) wake_up_worker(pool);
      rescuer->pool = nullptr;
      local_irq_enable();
      worker_detach_from_pool(rescuer, pool);
      local_irq_disable();
    }
    local_irq_enable();
    if (should_stop) {
      __set_current_state(TASK_RUNNING);
      rescuer->task->task_flags &= ~PF_WQ_WORKER;
      return 0;
    }
    WARN_ON_ONCE(!(rescuer->flags & WKF_NOT_RUNNING));
    schedule();
  }
}

// ---------------------------------------------------------------------------
// The scheduler's hooks.

void workqueue_worker_waking(task_struct *task, int cpu) {
  worker *w = (worker *)kthread_data_of(task);
  if (!(w->flags & WKF_NOT_RUNNING)) {
    WARN_ON_ONCE(w->pool->cpu != cpu);
    w->pool->running++;
  }
}

task_struct *workqueue_worker_sleeping(task_struct *task, int cpu) {
  worker *w = (worker *)kthread_data_of(task);
  if (w->flags & WKF_NOT_RUNNING) return nullptr;
  worker_pool *pool = w->pool;
  if (WARN_ON_ONCE(cpu != 0 || pool->cpu != cpu)) return nullptr;
  // The last running worker sleeps with items waiting: hand the CPU on.
  if (--pool->running == 0 && !list_empty(&pool->work_list)) {
    worker *next = first_idle_worker(pool);
    return next ? next->task : nullptr;
  }
  return nullptr;
}

bool workqueue_current_is_rescuer() {
  worker *w = current_wq_worker();
  return w && w->rescues;
}

void worker_set_description(const char *fmt, ...) {
  worker *w = current_wq_worker();
  if (!w) return;
  va_list args;
  va_start(args, fmt);
  vsnprintf(w->description, sizeof w->description, fmt, args);
  va_end(args);
  w->has_desc = true;
}

void worker_print_info(const char *log_lvl, task_struct *task) {
  if (!(task->task_flags & PF_WQ_WORKER)) return;
  // The task may be dying and its worker gone: every read may fault.
  worker *w = (worker *)kthread_data_probe(task);
  if (!w) return;
  work_func_t fn = nullptr;
  pool_workqueue *pwq = nullptr;
  workqueue *wq = nullptr;
  bool has_desc = false;
  char name[24] = {}, desc[24] = {};
  probe_kernel_read(&fn, &w->current_fn, sizeof fn);
  probe_kernel_read(&pwq, &w->current_link, sizeof pwq);
  if (pwq) probe_kernel_read(&wq, &pwq->target_wq, sizeof wq);
  if (wq) probe_kernel_read(name, wq->name, sizeof name - 1);
  probe_kernel_read(&has_desc, &w->has_desc, sizeof has_desc);
  if (has_desc) probe_kernel_read(desc, w->description, sizeof desc - 1);
  if (fn || name[0] || desc[0]) {
    printk("%sWorkqueue: %s %pf", log_lvl, name, (void *)fn);
    if (desc[0]) pr_cont(" (%s)", desc);
    pr_cont("\n");
  }
}

// ---------------------------------------------------------------------------
// The state dump.

namespace {

void pr_cont_pool_info(worker_pool *pool) {
  pr_cont(" cpus=%*pbl", NR_CPUS, pool->attrs->cpumask.bits);
  if (pool->node != -1) pr_cont(" node=%d", pool->node);
  pr_cont(" flags=0x%x nice=%d", pool->flags, pool->attrs->nice);
}

void pr_cont_work(bool comma, work_item *work) {
  if (work->fn == wq_barrier_func) {
    wq_barrier *barr = container_of(work, wq_barrier, item);
    pr_cont("%s BAR(%d)", comma ? "," : "", task_pid_nr(barr->task));
  } else {
    pr_cont("%s %pf", comma ? "," : "", (void *)work->fn);
  }
}

void show_pwq(pool_workqueue *pwq) {
  worker_pool *pool = pwq->pool;
  pr_info("  pwq %d:", pool->id);
  pr_cont_pool_info(pool);
  pr_cont(" active=%d/%d%s\n", pwq->active, pwq->limit, !list_empty(&pwq->help_link) ? " MAYDAY" : "");

  bool has_in_flight = false;
  for (hlist_head &h : pool->busy_table) {
    worker *w;
    hlist_for_each_entry(w, &h, busy_link) if (w->current_link == pwq) has_in_flight = true;
  }
  if (has_in_flight) {
    bool comma = false;
    pr_info("    in-flight:");
    for (hlist_head &h : pool->busy_table) {
      worker *w;
      hlist_for_each_entry(w, &h, busy_link) {
        if (w->current_link != pwq) continue;
        pr_cont("%s %d%s:%pf", comma ? "," : "", task_pid_nr(w->task), w->rescues ? "(RESCUER)" : "",
                (void *)w->current_fn);
        work_item *work;
        list_for_each_entry(work, &w->next_items, list_link) pr_cont_work(false, work);
        comma = true;
      }
    }
    pr_cont("\n");
  }

  bool has_pending = false;
  work_item *work;
  list_for_each_entry(work, &pool->work_list, list_link) if (get_work_pwq(work) == pwq) has_pending = true;
  if (has_pending) {
    bool comma = false;
    pr_info("    pending:");
    list_for_each_entry(work, &pool->work_list, list_link) {
      if (get_work_pwq(work) != pwq) continue;
      pr_cont_work(comma, work);
      comma = !(work->state & WORK_STATE_LINKED);
    }
    pr_cont("\n");
  }
  if (!list_empty(&pwq->held_items)) {
    bool comma = false;
    pr_info("    delayed:");
    list_for_each_entry(work, &pwq->held_items, list_link) {
      pr_cont_work(comma, work);
      comma = !(work->state & WORK_STATE_LINKED);
    }
    pr_cont("\n");
  }
}

int show_pool(int id, void *p, void *) {
  worker_pool *pool = (worker_pool *)p;
  irq_save_guard g;
  if (pool->workers_total == pool->workers_idle) return 0;
  pr_info("pool %d:", id);
  pr_cont_pool_info(pool);
  pr_cont(" workers=%d", pool->workers_total);
  if (pool->manager) pr_cont(" manager: %d", task_pid_nr(pool->manager->task));
  bool first = true;
  worker *w;
  list_for_each_entry(w, &pool->idle_workers, list_link) {
    pr_cont(" %s%d", first ? "idle: " : "", task_pid_nr(w->task));
    first = false;
  }
  pr_cont("\n");
  return 0;
}

}  // namespace

void workqueue_show_state() {
  rcu_read_guard r;
  pr_info("Showing busy workqueues and worker pools:\n");
  workqueue *wq;
  list_for_each_entry(wq, &workqueues, all_link) {
    bool idle = true;
    pool_workqueue *pwq;
    list_for_each_entry(pwq, &wq->links, wq_link) {
      if (pwq->active || !list_empty(&pwq->held_items)) {
        idle = false;
        break;
      }
    }
    if (idle) continue;
    pr_info("workqueue %s: flags=0x%x\n", wq->name, wq->flags);
    list_for_each_entry(pwq, &wq->links, wq_link) {
      irq_save_guard g;
      if (pwq->active || !list_empty(&pwq->held_items)) show_pwq(pwq);
    }
  }
  idr_for_each(&worker_pool_idr, show_pool, nullptr);
}

// ---------------------------------------------------------------------------
// Start-up: the "pool_workqueue" cache, the two bound pools and their first
// workers.

void workqueue_pools_init() {
  pwq_cache = kmem_cache_create("pool_workqueue", sizeof(pool_workqueue), alignof(pool_workqueue), SLAB_PANIC,
                                nullptr);
  BUG_ON(!pwq_cache);
  static constexpr int std_nice[2] = {0, -20};
  for (int i = 0; i < 2; i++) {
    worker_pool *pool = &cpu_worker_pools[i];
    BUG_ON(init_worker_pool(pool));
    pool->cpu = 0;
    pool->node = 0;
    cpumask_clear(&pool->attrs->cpumask);
    cpumask_set_cpu(0, &pool->attrs->cpumask);
    pool->attrs->nice = std_nice[i];
    mutex_guard g(&wq_pool_mutex);
    BUG_ON(worker_pool_assign_id(pool));
  }
  for (worker_pool &pool : cpu_worker_pools) {
    pool.flags &= ~POOL_NOT_BOUND;
    BUG_ON(!worker_create(&pool));
  }
}
