// Kernel threads and kthread workers.
//
// A creator queues a request and waits; the daemon "kthreadd" forks the
// new thread, which reports back and sleeps until its creator wakes it.
// The request's `done` pointer is exchanged atomically, so when a killed
// creator gives up, exactly one of the creator, the daemon and the new
// thread frees the request.
//
// Each kernel thread keeps its control record (kthread_self) on its own
// stack for its whole life; the task's vfork-completion pointer points at
// the record's exit completion, which the exit path completes. That is how
// the record is found, and an empty pointer means no live kernel thread.
#include <veska/signal.h>
#include <veska/bitops.h>
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/irqflags.h>
#include <veska/kthread.h>
#include <veska/sched/rq.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <mips/uaccess.h>

task_struct *kthreadd_task;

namespace {

struct kthread_request {
  int (*fn)(void *data);
  void *data;
  int node;
  task_struct *result;  // or an error pointer
  completion *done;     // none once either side has given up
  list_head link;
};

enum kthread_bits { KTHREAD_IS_PER_CPU = 0, KTHREAD_SHOULD_STOP = 1, KTHREAD_SHOULD_PARK = 2, KTHREAD_IS_PARKED = 3 };

struct kthread_self {
  unsigned long flags;
  unsigned int cpu;
  void *data;
  completion park_done;
  completion exit_done;
};

// Guarded by interrupts off.
LIST_HEAD(kthread_create_list);

kthread_self *to_kthread(task_struct *k) {
  completion *c = READ_ONCE(k->vfork_done);
  return c ? container_of(c, kthread_self, exit_done) : nullptr;
}

completion *take_done(kthread_request *create) { return __atomic_exchange_n(&create->done, nullptr, __ATOMIC_ACQ_REL); }

void kthread_parkme_self(kthread_self *self) {
  __set_current_state(TASK_PARKED);
  while (test_bit(KTHREAD_SHOULD_PARK, &self->flags)) {
    if (!test_and_set_bit(KTHREAD_IS_PARKED, &self->flags)) complete(&self->park_done);
    schedule();
    __set_current_state(TASK_PARKED);
  }
  clear_bit(KTHREAD_IS_PARKED, &self->flags);
  __set_current_state(TASK_RUNNING);
}

void kthread_unpark_self(task_struct *k, kthread_self *self) {
  clear_bit(KTHREAD_SHOULD_PARK, &self->flags);
  if (test_and_clear_bit(KTHREAD_IS_PARKED, &self->flags)) {
    if (test_bit(KTHREAD_IS_PER_CPU, &self->flags)) kthread_bind(k, self->cpu);
    wake_up_state(k, TASK_PARKED);
  }
}

// The first function of every kernel thread.
int kthread_entry(void *arg) {
  kthread_request *create = (kthread_request *)arg;
  int (*fn)(void *) = create->fn;
  void *data = create->data;
  kthread_self self;
  self.flags = 0;
  self.cpu = 0;
  self.data = data;
  init_completion(&self.park_done);
  init_completion(&self.exit_done);
  current->vfork_done = &self.exit_done;

  completion *done = take_done(create);
  if (!done) {
    // The creator was killed and gave up: the request is ours to free.
    kfree(create);
    do_exit(-EINTR);
  }
  __set_current_state(TASK_UNINTERRUPTIBLE);
  create->result = current;
  complete(done);  // `create` belongs to the creator from here on
  schedule();

  int ret = -EINTR;
  if (!test_bit(KTHREAD_SHOULD_STOP, &self.flags)) {
    kthread_parkme_self(&self);
    ret = fn(data);
  }
  do_exit(ret);
}

void create_kthread(kthread_request *create) {
  long pid = kernel_thread_start(kthread_entry, create, CLONE_FS | CLONE_FILES | SIGCHLD);
  if (pid >= 0) return;
  completion *done = take_done(create);
  if (!done) {
    kfree(create);
    return;
  }
  create->result = ERR_PTR(pid);
  complete(done);
}

}  // namespace

namespace {

// The daemon takes no signals at all.
void ignore_all_signals(task_struct *t) { signals_ignore_all(t); }

}  // namespace

task_struct *kthread_create_on_node(int (*fn)(void *), void *data, int node, const char *namefmt, ...) {
  kthread_request *create = (kthread_request *)kmalloc(sizeof *create, GFP_KERNEL);
  if (!create) return ERR_PTR(-ENOMEM);
  DECLARE_COMPLETION_ONSTACK(done);
  create->fn = fn;
  create->data = data;
  create->node = node;
  create->result = nullptr;
  create->done = &done;
  {
    irq_save_guard g;
    list_add_tail(&create->link, &kthread_create_list);
  }
  wake_up_process(kthreadd_task);

  if (unlikely(wait_for_completion_killable(&done))) {
    // Killed: if the daemon has not taken the request yet, it frees it.
    if (take_done(create)) return ERR_PTR(-EINTR);
    wait_for_completion(&done);
  }
  task_struct *task = create->result;
  if (!IS_ERR(task)) {
    char name[TASK_COMM_LEN];
    va_list args;
    va_start(args, namefmt);
    vsnprintf(name, sizeof name, namefmt, args);
    va_end(args);
    set_task_comm(task, name);
    // Whatever the daemon's own settings, threads start as normal ones.
    static const sched_param param = {.sched_priority = 0};
    (void)sched_setscheduler_nocheck(task, SCHED_NORMAL, &param);
  }
  kfree(create);
  return task;
}

task_struct *kthread_create_for_cpu(int (*fn)(void *), void *data, unsigned int cpu, const char *namefmt) {
  task_struct *p = kthread_create_on_node(fn, data, 0, namefmt, cpu);
  if (IS_ERR(p)) return p;
  kthread_bind(p, cpu);
  kthread_self *self = to_kthread(p);
  set_bit(KTHREAD_IS_PER_CPU, &self->flags);
  self->cpu = cpu;
  kthread_park(p);
  return p;
}

bool kthread_should_stop() {
  kthread_self *self = to_kthread(current);
  return self && test_bit(KTHREAD_SHOULD_STOP, &self->flags);
}

bool kthread_freezable_should_stop(bool *was_frozen) {
  // Nothing freezes tasks on this system.
  if (was_frozen) *was_frozen = false;
  return kthread_should_stop();
}

bool kthread_should_park() {
  kthread_self *self = to_kthread(current);
  return self && test_bit(KTHREAD_SHOULD_PARK, &self->flags);
}

void kthread_parkme() {
  kthread_self *self = to_kthread(current);
  if (self) kthread_parkme_self(self);
}

int kthread_park(task_struct *k) {
  kthread_self *self = to_kthread(k);
  if (!self) return -ENOSYS;
  if (!test_bit(KTHREAD_IS_PARKED, &self->flags)) {
    // A park the thread asked for itself completed park_done with nobody
    // waiting; that stale signal must not end this wait before the thread
    // has parked again. It is not parked now, so it cannot signal between
    // the re-arm and the request.
    if (k != current) reinit_completion(&self->park_done);
    set_bit(KTHREAD_SHOULD_PARK, &self->flags);
    if (k != current) {
      wake_up_process(k);
      wait_for_completion(&self->park_done);
    }
  }
  return 0;
}

void kthread_unpark(task_struct *k) {
  kthread_self *self = to_kthread(k);
  if (self) kthread_unpark_self(k, self);
}

int kthread_stop(task_struct *k) {
  task_ref_guard ref(k);  // the exit code is read after the thread is gone
  kthread_self *self = to_kthread(k);
  if (self) {
    set_bit(KTHREAD_SHOULD_STOP, &self->flags);
    kthread_unpark_self(k, self);
    wake_up_process(k);
    wait_for_completion(&self->exit_done);
  }
  return k->exit_code;
}

// One processor: binding only stops later affinity changes.
void kthread_bind(task_struct *k, unsigned int) {
  irq_save_guard g;
  k->task_flags |= PF_NO_SETAFFINITY;
}

void kthread_restrict(task_struct *k, const cpumask *) {
  irq_save_guard g;
  k->task_flags |= PF_NO_SETAFFINITY;
}

void *kthread_data_of(task_struct *k) { return to_kthread(k)->data; }

// For dumps of tasks that may be gone: every read may fault.
void *kthread_data_probe(task_struct *k) {
  addr_limit_guard g(KERNEL_ADDR_LIMIT);
  u32 vfork;
  if (__get_user_u32(vfork, (u32)(uintptr_t)&k->vfork_done) || !vfork) return nullptr;
  kthread_self *self = container_of((completion *)(uintptr_t)vfork, kthread_self, exit_done);
  u32 data;
  if (__get_user_u32(data, (u32)(uintptr_t)&self->data)) return nullptr;
  return (void *)(uintptr_t)data;
}

int kthread_fork_node(task_struct *) { return NUMA_NO_NODE; }

int kthreadd_main(void *) {
  task_struct *tsk = current;
  set_task_comm(tsk, "kthreadd");
  ignore_all_signals(tsk);
  tsk->task_flags |= PF_NOFREEZE;
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (list_empty(&kthread_create_list)) schedule();
    __set_current_state(TASK_RUNNING);
    for (;;) {
      kthread_request *create;
      {
        irq_save_guard g;
        if (list_empty(&kthread_create_list)) break;
        create = list_first_entry(&kthread_create_list, kthread_request, link);
        list_del_init(&create->link);
      }
      create_kthread(create);
    }
  }
}

// ---------------------------------------------------------------------------
// Kthread workers.

void __init_kthread_worker(kthread_worker *worker, const char *, void *) {
  INIT_LIST_HEAD(&worker->items);
  worker->thread = nullptr;
  worker->running_item = nullptr;
}

int kthread_worker_fn(void *worker_ptr) {
  kthread_worker *worker = (kthread_worker *)worker_ptr;
  WARN_ONCE(worker->thread, "kernel/kthread: worker started twice\n");
  worker->thread = current;
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (kthread_should_stop()) {
      __set_current_state(TASK_RUNNING);
      irq_save_guard g;
      worker->thread = nullptr;
      return 0;
    }
    kthread_work *work = nullptr;
    {
      irq_save_guard g;
      if (!list_empty(&worker->items)) {
        work = list_first_entry(&worker->items, kthread_work, link);
        list_del_init(&work->link);
      }
      worker->running_item = work;
    }
    if (work) {
      __set_current_state(TASK_RUNNING);
      work->fn(work);
    } else {
      schedule();
    }
  }
}

// Interrupts are off.
static void insert_kthread_work(kthread_worker *worker, kthread_work *work, list_head *pos) {
  list_add_tail(&work->link, pos);
  work->owner = worker;
  if (!worker->running_item && worker->thread) wake_up_process(worker->thread);
}

bool queue_kthread_work(kthread_worker *worker, kthread_work *work) {
  irq_save_guard g;
  if (!list_empty(&work->link)) return false;
  insert_kthread_work(worker, work, &worker->items);
  return true;
}

namespace {
struct kthread_flush_work {
  kthread_work work;
  completion done;
};

void kthread_flush_work_fn(kthread_work *work) { complete(&container_of(work, kthread_flush_work, work)->done); }
}  // namespace

void flush_kthread_work(kthread_work *work) {
  kthread_flush_work fwork;
  init_kthread_work(&fwork.work, kthread_flush_work_fn);
  init_completion(&fwork.done);
  bool noop = false;
  for (;;) {
    kthread_worker *worker = READ_ONCE(work->owner);
    if (!worker) return;
    irq_save_guard g;
    if (work->owner != worker) continue;
    if (!list_empty(&work->link))
      insert_kthread_work(worker, &fwork.work, work->link.next);
    else if (worker->running_item == work)
      insert_kthread_work(worker, &fwork.work, worker->items.next);
    else
      noop = true;
    break;
  }
  if (!noop) wait_for_completion(&fwork.done);
}

void flush_kthread_worker(kthread_worker *worker) {
  kthread_flush_work fwork;
  init_kthread_work(&fwork.work, kthread_flush_work_fn);
  init_completion(&fwork.done);
  queue_kthread_work(worker, &fwork.work);
  wait_for_completion(&fwork.done);
}
