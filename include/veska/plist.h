// Priority-sorted lists: lower priority values first, first in first out
// among equal ones (real-time mutex waiters, futex chains, PM QoS requests).
//
// Every node is on node_link, in order. Only the first node of each distinct
// priority is also on priority_link, so an insertion walks the distinct
// priorities, not all nodes. The owner serialises every change.
#pragma once
#include <veska/list.h>

struct plist_node {
  int priority;
  list_head priority_link;
  list_head node_link;
};

struct plist_head {
  list_head node_link;
};

#define PLIST_HEAD_INIT(head) \
  { LIST_HEAD_INIT((head).node_link) }
#define PLIST_NODE_INIT(node, prio) \
  { (prio), LIST_HEAD_INIT((node).priority_link), LIST_HEAD_INIT((node).node_link) }

static inline void plist_head_init(plist_head *head) { INIT_LIST_HEAD(&head->node_link); }
static inline void plist_node_init(plist_node *node, int priority) {
  node->priority = priority;
  INIT_LIST_HEAD(&node->priority_link);
  INIT_LIST_HEAD(&node->node_link);
}
static inline bool plist_head_empty(const plist_head *head) { return list_empty(&head->node_link); }
static inline bool plist_node_empty(const plist_node *node) { return list_empty(&node->node_link); }

// After the existing nodes of the same priority.
void plist_insert(plist_node *node, plist_head *head);
// Unlinks node and leaves both its links empty.
void plist_remove(plist_node *node, plist_head *head);
// Moves node behind the last node of its priority (round robin among equals).
void plist_requeue_node(plist_node *node, plist_head *head);

static inline plist_node *plist_first(const plist_head *head) {
  return list_entry(head->node_link.next, plist_node, node_link);
}
static inline plist_node *plist_last(const plist_head *head) {
  return list_entry(head->node_link.prev, plist_node, node_link);
}
static inline plist_node *plist_next(const plist_node *node) {
  return list_entry(node->node_link.next, plist_node, node_link);
}
#define plist_first_entry(head, type, member) container_of(plist_first(head), type, member)
#define plist_for_each(pos, head) list_for_each_entry(pos, &(head)->node_link, node_link)
#define plist_for_each_entry(pos, head, m) list_for_each_entry(pos, &(head)->node_link, m.node_link)
#define plist_for_each_entry_safe(pos, n, head, m) \
  list_for_each_entry_safe(pos, n, &(head)->node_link, m.node_link)
