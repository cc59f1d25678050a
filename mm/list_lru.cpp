// list_lru: one list per memory node (one node here). Callers that share a
// list with interrupt context mask interrupts around the calls; the node's
// lock takes no space.
#include <veska/list_lru.h>
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/panic.h>
#include <veska/slab.h>

int __list_lru_init(list_lru *lru) {
  lru->node = (list_lru_node *)__kmalloc(sizeof(list_lru_node), gfp_kernel | gfp_zero);
  if (!lru->node) return -ENOMEM;
  spin_lock_init(&lru->node->lock);
  INIT_LIST_HEAD(&lru->node->list);
  lru->node->nr_items = 0;
  return 0;
}

void list_lru_destroy(list_lru *lru) {
  if (!lru->node) return;
  kfree(lru->node);
  lru->node = nullptr;
}

bool list_lru_add(list_lru *lru, list_head *item) {
  list_lru_node *l = lru->node;
  spin_lock_guard g(&l->lock);
  if (!list_empty(item)) return false;
  list_add_tail(item, &l->list);
  l->nr_items++;
  return true;
}

bool list_lru_del(list_lru *lru, list_head *item) {
  list_lru_node *l = lru->node;
  spin_lock_guard g(&l->lock);
  if (list_empty(item)) return false;
  list_del_init(item);
  l->nr_items--;
  return true;
}

unsigned long list_lru_count_one(list_lru *lru, int, void *) { return (unsigned long)lru->node->nr_items; }
unsigned long list_lru_count_node(list_lru *lru, int) { return (unsigned long)lru->node->nr_items; }

void list_lru_isolate(list_lru_node *list, list_head *item) {
  list_del_init(item);
  list->nr_items--;
}

void list_lru_isolate_move(list_lru_node *list, list_head *item, list_head *head) {
  list_move(item, head);
  list->nr_items--;
}

unsigned long list_lru_walk_one(list_lru *lru, int, void *, list_lru_walk_cb isolate, void *arg,
                                unsigned long *nr_to_walk) {
  list_lru_node *l = lru->node;
  unsigned long isolated = 0;
  spin_lock(&l->lock);
restart:
  for (list_head *item = l->list.next, *next; item != &l->list; item = next) {
    next = item->next;
    // The budget goes down before each call, so a walk always ends even
    // when the callbacks keep asking for a rescan.
    if (!*nr_to_walk) break;
    --*nr_to_walk;
    switch (isolate(item, l, &l->lock, arg)) {
      case LRU_REMOVED:
        isolated++;
        break;
      case LRU_REMOVED_RETRY:
        isolated++;
        goto restart;
      case LRU_ROTATE:
        list_move_tail(item, &l->list);
        break;
      case LRU_SKIP:
        break;
      case LRU_RETRY:
        goto restart;
      default:
        BUG();
    }
  }
  spin_unlock(&l->lock);
  return isolated;
}

unsigned long list_lru_walk_node(list_lru *lru, int nid, list_lru_walk_cb isolate, void *arg,
                                 unsigned long *nr_to_walk) {
  return list_lru_walk_one(lru, nid, nullptr, isolate, arg, nr_to_walk);
}
