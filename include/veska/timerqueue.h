// Timer queues: a red-black tree of expiry times with the earliest node
// cached, so the next expiry is read in constant time (high-resolution timer
// bases, POSIX CPU timers). The owner serialises every change.
#pragma once
#include <veska/rbtree.h>

struct timerqueue_node {
  rb_node node;
  ktime_t expires;
};

struct timerqueue {
  rb_root tree;
  timerqueue_node *earliest;
};

static inline void timerqueue_init_head(timerqueue *queue) {
  queue->tree = RB_ROOT;
  queue->earliest = nullptr;
}
// Puts a node in the cleared state, the state timerqueue_add expects.
static inline void timerqueue_init(timerqueue_node *node) { RB_CLEAR_NODE(&node->node); }
static inline timerqueue_node *timerqueue_getnext(const timerqueue *queue) { return queue->earliest; }

// Behind the nodes with the same expiry; true when node became the earliest.
bool timerqueue_add(timerqueue *queue, timerqueue_node *node);
// Removes node and clears it; true when the queue still has nodes.
bool timerqueue_del(timerqueue *queue, timerqueue_node *node);
// The next node in expiry order, NULL at the end (and for NULL).
timerqueue_node *timerqueue_iterate_next(timerqueue_node *node);
