// The reclaimable-object list that shrinkers walk (dentries, inodes):
// items are list links embedded in their objects, on the list exactly while
// the link is not empty.
#pragma once
#include <veska/list.h>
#include <veska/spinlock.h>
#include <veska/types.h>

struct list_lru_node {
  [[no_unique_address]] spinlock_t lock;
  list_head list;
  s32 nr_items;
};

struct list_lru {
  list_lru_node *node;
};

// What an isolate callback answers for an item.
enum lru_status : int {
  LRU_REMOVED,        // taken off the list
  LRU_REMOVED_RETRY,  // taken off, the lock was dropped: start over
  LRU_ROTATE,         // to the tail
  LRU_SKIP,           // left alone
  LRU_RETRY,          // the lock was dropped: start over without counting
};

typedef lru_status (*list_lru_walk_cb)(list_head *item, list_lru_node *list, spinlock_t *lock, void *arg);

[[nodiscard]] int __list_lru_init(list_lru *lru);
static inline int list_lru_init(list_lru *lru) { return __list_lru_init(lru); }
void list_lru_destroy(list_lru *lru);
bool list_lru_add(list_lru *lru, list_head *item);
bool list_lru_del(list_lru *lru, list_head *item);
unsigned long list_lru_count_one(list_lru *lru, int nid, void *group);
unsigned long list_lru_count_node(list_lru *lru, int nid);
void list_lru_isolate(list_lru_node *list, list_head *item);
void list_lru_isolate_move(list_lru_node *list, list_head *item, list_head *head);
unsigned long list_lru_walk_one(list_lru *lru, int nid, void *group, list_lru_walk_cb isolate, void *arg,
                                unsigned long *nr_to_walk);
unsigned long list_lru_walk_node(list_lru *lru, int nid, list_lru_walk_cb isolate, void *arg,
                                 unsigned long *nr_to_walk);
