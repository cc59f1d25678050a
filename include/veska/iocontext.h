// Per-task I/O contexts: the request-batching state, the I/O priority and,
// for schedulers that keep per-task state, one io_cq per queue. Contexts are
// made on a task's first submission, shared by reference, and released
// through a work item when scheduler contexts remain, because that needs
// the queue locks in the reverse of the usual order.
#pragma once
#include <veska/list.h>
#include <veska/radix-tree.h>
#include <veska/types.h>
#include <veska/workqueue.h>

struct request_queue;
struct task_struct;
struct io_context;

constexpr unsigned ICQ_EXITED = 1u << 2;

struct io_cq {
  request_queue *q;
  io_context *ioc;
  union {
    list_head q_node;
    kmem_cache *__rcu_icq_cache;
  };
  union {
    hlist_node ioc_node;
    deferred_callback __rcu_head;
  };
  unsigned int flags;
};

struct io_context {
  long refcount;   // atomic
  int active_ref;  // atomic
  int nr_tasks;    // atomic
  u16 ioprio;
  int nr_batch_requests;
  unsigned long last_waited;
  radix_tree icq_tree;
  io_cq *icq_hint;
  hlist_head icq_list;
  work_item release_work;
};

void get_io_context(io_context *ioc);
void put_io_context(io_context *ioc);
void ioc_put_active(io_context *ioc);
void task_io_context_exit(task_struct *task);
[[nodiscard]] int ioc_create_for_task(task_struct *task, gfp_t gfp, int node);
[[nodiscard]] io_context *get_task_io_context(task_struct *task, gfp_t gfp, int node);
io_cq *ioc_lookup_icq(io_context *ioc, request_queue *q);
io_cq *icq_create(io_context *ioc, request_queue *q, gfp_t gfp);
void icq_clear_queue(request_queue *q);
// Live contexts, for tests.
long io_context_live_count();
