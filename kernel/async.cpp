// Asynchronous function calls, run on the unbound workqueue.
#include <veska/async.h>
#include <veska/bug.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/spinlock.h>
#include <veska/wait.h>
#include <veska/workqueue.h>
#include "workqueue_internal.h"

namespace {

// Beyond this many pending calls a new one runs at once in its caller.
constexpr unsigned MAX_WORK = 32768;
constexpr async_cookie_t ASYNC_COOKIE_MAX = ~(async_cookie_t)0;

struct async_call {
  list_head domain_link;
  list_head global_link;
  work_item item;
  async_cookie_t cookie;
  async_func_t fn;
  void *data;
  async_domain *domain;
};

DEFINE_SPINLOCK(async_lock);
async_cookie_t next_cookie = 1;
LIST_HEAD(async_global_pending);
unsigned entry_count;
DECLARE_WAIT_QUEUE_HEAD(async_done);
ASYNC_DOMAIN(async_dfl_domain);

void async_run_entry_fn(work_item *work) {
  async_call *entry = container_of(work, async_call, item);
  entry->fn(entry->data, entry->cookie);
  {
    spin_lock_irqsave_guard g(&async_lock);
    list_del_init(&entry->domain_link);
    list_del_init(&entry->global_link);
    kfree(entry);
    entry_count--;
  }
  wake_up_all(&async_done);
}

// The lowest pending cookie of a domain (NULL: the global list).
async_cookie_t lowest_in_progress(async_domain *domain) {
  spin_lock_irqsave_guard g(&async_lock);
  if (domain) {
    if (!list_empty(&domain->entries))
      return list_first_entry(&domain->entries, async_call, domain_link)->cookie;
  } else if (!list_empty(&async_global_pending)) {
    return list_first_entry(&async_global_pending, async_call, global_link)->cookie;
  }
  return ASYNC_COOKIE_MAX;
}

}  // namespace

async_cookie_t async_schedule_domain(async_func_t fn, void *data, async_domain *domain) {
  // Atomic: callers may hold locks or run with interrupts off.
  async_call *entry = (async_call *)kzalloc(sizeof(*entry), GFP_ATOMIC);
  if (!entry || __atomic_load_n(&entry_count, __ATOMIC_RELAXED) > MAX_WORK) {
    kfree(entry);
    async_cookie_t cookie;
    {
      spin_lock_irqsave_guard g(&async_lock);
      cookie = next_cookie++;
    }
    fn(data, cookie);
    return cookie;
  }
  INIT_LIST_HEAD(&entry->domain_link);
  INIT_LIST_HEAD(&entry->global_link);
  INIT_WORK(&entry->item, async_run_entry_fn);
  entry->fn = fn;
  entry->data = data;
  entry->domain = domain;
  async_cookie_t cookie;
  {
    spin_lock_irqsave_guard g(&async_lock);
    cookie = entry->cookie = next_cookie++;
    list_add_tail(&entry->domain_link, &domain->entries);
    if (domain->registered) list_add_tail(&entry->global_link, &async_global_pending);
    entry_count++;
  }
  current->task_flags |= PF_USED_ASYNC;
  queue_work_on(WORK_ANY_CPU, system_unbound_wq, &entry->item);
  return cookie;
}

async_cookie_t async_schedule(async_func_t fn, void *data) {
  return async_schedule_domain(fn, data, &async_dfl_domain);
}

void async_synchronize_cookie_domain(async_cookie_t cookie, async_domain *domain) {
  wait_event(async_done, lowest_in_progress(domain) >= cookie);
}

void async_synchronize_cookie(async_cookie_t cookie) {
  async_synchronize_cookie_domain(cookie, &async_dfl_domain);
}

void async_synchronize_full() { async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, nullptr); }

void async_synchronize_full_domain(async_domain *domain) {
  async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, domain);
}

void async_unregister_domain(async_domain *domain) {
  spin_lock_irqsave_guard g(&async_lock);
  WARN_ON(!domain->registered || !list_empty(&domain->entries));
  domain->registered = 0;
}

bool async_current_is_entry() {
  if (!(current->task_flags & PF_WQ_WORKER)) return false;
  worker *w = current_wq_worker();
  return w && w->current_fn == async_run_entry_fn;
}
