// Wait-queue heads: the list of tasks sleeping on one event. Memory
// management embeds them in the node (kswapd, allocation throttling), in
// the zones' hashed page-wait tables and in memory pools.
//
// INTERIM: only the head and its set-up exist; sleeping on it and waking
// arrive with the scheduler, which extends this header.
#pragma once
#include <veska/list.h>
#include <veska/spinlock.h>

struct waitqueue_head {
  [[no_unique_address]] spinlock_t lock;
  list_head task_list;
};

static inline void __init_waitqueue_head(waitqueue_head *q, const char *name, void *key) {
  (void)name;
  (void)key;
  spin_lock_init(&q->lock);
  INIT_LIST_HEAD(&q->task_list);
}
#define init_waitqueue_head(q) __init_waitqueue_head((q), #q, nullptr)

static inline bool waitqueue_active(const waitqueue_head *q) { return !list_empty(&q->task_list); }
