// Kernel threads: created on request by the kernel-thread daemon
// "kthreadd", each with a small control record through which other
// threads ask it to stop or to park; and the kthread worker, a thread that
// runs queued work items in order.
//
//   task_struct *t = kthread_run(fn, data, "mythread/%d", n);
//   ...
//   int ret = kthread_stop(t);  // fn saw kthread_should_stop() and returned
#pragma once
#include <veska/completion.h>
#include <veska/err.h>
#include <veska/list.h>
#include <veska/memblock.h>
#include <veska/sched.h>

// Created asleep: fn(data) starts after wake_up_process. The name is the
// formatted text cut to 15 characters. Returns the task or an error pointer.
__printf(4, 5) task_struct *kthread_create_on_node(int (*fn)(void *), void *data, int node,
                                                   const char *namefmt, ...);
#define kthread_create(fn, data, namefmt, ...) \
  kthread_create_on_node(fn, data, NUMA_NO_NODE, namefmt, ##__VA_ARGS__)
// Created and woken.
#define kthread_run(fn, data, namefmt, ...)                             \
  ({                                                                    \
    task_struct *__k = kthread_create(fn, data, namefmt, ##__VA_ARGS__); \
    if (!IS_ERR(__k)) wake_up_process(__k);                             \
    __k;                                                                \
  })
// A per-CPU thread, named with the CPU number, parked before it returns.
task_struct *kthread_create_for_cpu(int (*fn)(void *), void *data, unsigned int cpu, const char *namefmt);

bool kthread_should_stop();
bool kthread_freezable_should_stop(bool *was_frozen);
bool kthread_should_park();
void kthread_parkme();
// Asks the thread to stop, wakes it and waits for its exit; returns its
// exit code (-EINTR when it never ran its function).
int kthread_stop(task_struct *k);
// -ENOSYS for a task that is not a live kernel thread, else 0.
int kthread_park(task_struct *k);
void kthread_unpark(task_struct *k);
void kthread_bind(task_struct *k, unsigned int cpu);
void kthread_restrict(task_struct *k, const cpumask *mask);
void *kthread_data_of(task_struct *k);
void *kthread_data_probe(task_struct *k);
int kthread_fork_node(task_struct *k);

// The daemon's function (pid 2) and its task.
int kthreadd_main(void *unused);
extern task_struct *kthreadd_task;

// ---------------------------------------------------------------------------
// Kthread workers. Locking: the item list and running_item are guarded by
// interrupts off.
struct kthread_work;
typedef void (*kthread_work_func_t)(kthread_work *work);

struct kthread_worker {
  list_head items;
  task_struct *thread;
  kthread_work *running_item;
};

struct kthread_work {
  list_head link;  // empty when not queued
  kthread_work_func_t fn;
  kthread_worker *owner;
};

void __init_kthread_worker(kthread_worker *worker, const char *name, void *key);
#define init_kthread_worker(worker) __init_kthread_worker((worker), #worker, nullptr)
static inline void init_kthread_work(kthread_work *work, kthread_work_func_t fn) {
  INIT_LIST_HEAD(&work->link);
  work->fn = fn;
  work->owner = nullptr;
}
// The thread function of a worker; its argument is the worker.
int kthread_worker_fn(void *worker_ptr);
bool queue_kthread_work(kthread_worker *worker, kthread_work *work);
void flush_kthread_work(kthread_work *work);
void flush_kthread_worker(kthread_worker *worker);
