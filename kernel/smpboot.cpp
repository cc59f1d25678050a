// Per-CPU hotplug threads: the registry of per-CPU thread descriptors and
// the loop every such thread runs.
//
// The loop checks the stop and park requests only after marking itself
// interruptible, so a request that arrives in between wakes it instead of
// being slept through.
#include <veska/bug.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/kthread.h>
#include <veska/mutex.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/smpboot.h>

namespace {

// Guards the list and every creation and destruction of threads.
DEFINE_MUTEX(smpboot_threads_lock);
LIST_HEAD(percpu_thread_descs);

enum : int { HP_THREAD_NONE = 0, HP_THREAD_ACTIVE = 1, HP_THREAD_PARKED = 2 };

struct percpu_thread_ctx {
  unsigned int cpu;
  int status;
  percpu_thread_desc *desc;
};

int smpboot_thread_fn(void *data) {
  percpu_thread_ctx *ctx = (percpu_thread_ctx *)data;
  percpu_thread_desc *desc = ctx->desc;
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (kthread_should_stop()) {
      __set_current_state(TASK_RUNNING);
      if (desc->cleanup && ctx->status != HP_THREAD_NONE) desc->cleanup(ctx->cpu, true);
      kfree(ctx);
      return 0;
    }
    if (kthread_should_park()) {
      __set_current_state(TASK_RUNNING);
      if (desc->park && ctx->status == HP_THREAD_ACTIVE) {
        desc->park(ctx->cpu);
        ctx->status = HP_THREAD_PARKED;
      }
      kthread_parkme();
      continue;
    }
    // One processor: the thread can only run on CPU 0.
    BUG_ON(ctx->cpu != 0);
    if (ctx->status == HP_THREAD_NONE) {
      __set_current_state(TASK_RUNNING);
      if (desc->setup) desc->setup(ctx->cpu);
      ctx->status = HP_THREAD_ACTIVE;
      continue;
    }
    if (ctx->status == HP_THREAD_PARKED) {
      __set_current_state(TASK_RUNNING);
      if (desc->unpark) desc->unpark(ctx->cpu);
      ctx->status = HP_THREAD_ACTIVE;
      continue;
    }
    if (!desc->should_run(ctx->cpu)) {
      schedule();
    } else {
      __set_current_state(TASK_RUNNING);
      desc->work(ctx->cpu);
    }
  }
}

int create_percpu_thread(percpu_thread_desc *desc, unsigned int cpu) {
  percpu_thread_ctx *ctx = (percpu_thread_ctx *)kzalloc(sizeof *ctx, GFP_KERNEL);
  if (!ctx) return -ENOMEM;
  ctx->cpu = cpu;
  ctx->desc = desc;
  task_struct *t = kthread_create_for_cpu(smpboot_thread_fn, ctx, cpu, desc->name_format);
  if (IS_ERR(t)) {
    kfree(ctx);
    return (int)PTR_ERR(t);
  }
  get_task_struct(t);
  desc->thread_slot[cpu] = t;
  if (desc->create) desc->create(cpu);
  return 0;
}

void destroy_percpu_threads(percpu_thread_desc *desc) {
  for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
    task_struct *t = desc->thread_slot[cpu];
    if (!t) continue;
    kthread_stop(t);
    put_task_struct(t);
    desc->thread_slot[cpu] = nullptr;
  }
}

void unpark_percpu_thread(percpu_thread_desc *desc, unsigned int cpu) {
  if (!desc->self_parking && desc->thread_slot[cpu]) kthread_unpark(desc->thread_slot[cpu]);
}

}  // namespace

int smpboot_register_percpu_thread_cpumask(percpu_thread_desc *desc, const cpumask *mask) {
  cpumask_copy(&desc->cpumask, mask);
  mutex_guard g(&smpboot_threads_lock);
  constexpr unsigned int cpu = 0;
  if (!desc->thread_slot[cpu]) {
    int ret = create_percpu_thread(desc, cpu);
    if (ret) {
      destroy_percpu_threads(desc);
      return ret;
    }
  }
  if (cpumask_test_cpu(cpu, &desc->cpumask)) unpark_percpu_thread(desc, cpu);
  list_add(&desc->list_link, &percpu_thread_descs);
  return 0;
}

void smpboot_unregister_percpu_thread(percpu_thread_desc *desc) {
  mutex_guard g(&smpboot_threads_lock);
  list_del(&desc->list_link);
  destroy_percpu_threads(desc);
}

int smpboot_update_cpumask_percpu_thread(percpu_thread_desc *desc, const cpumask *mask) {
  mutex_guard g(&smpboot_threads_lock);
  // With one CPU the thread is parked and unparked whatever the masks say.
  constexpr unsigned int cpu = 0;
  if (desc->thread_slot[cpu] && !desc->self_parking) kthread_park(desc->thread_slot[cpu]);
  unpark_percpu_thread(desc, cpu);
  cpumask_copy(&desc->cpumask, mask);
  return 0;
}
