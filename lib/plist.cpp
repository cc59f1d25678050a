// Priority-sorted lists.
#include <veska/bug.h>
#include <veska/plist.h>

void plist_insert(plist_node *node, plist_head *head) {
  WARN_ON_AT(!plist_node_empty(node), "lib/plist", 80);
  WARN_ON_AT(!list_empty(&node->priority_link), "lib/plist", 81);

  list_head *before = &head->node_link;
  if (!plist_head_empty(head)) {
    // Walk the first node of each priority; the new node goes before the
    // first one with a higher value, or at the end.
    plist_node *first = plist_first(head), *iter = first, *prev = nullptr;
    do {
      if (node->priority < iter->priority) {
        before = &iter->node_link;
        break;
      }
      prev = iter;
      iter = list_entry(iter->priority_link.next, plist_node, priority_link);
    } while (iter != first);
    // Only the first of a priority joins priority_link; iter is where the
    // walk stopped (the first node again after a full round), so inserting
    // before it keeps the priority list in order.
    if (!prev || prev->priority != node->priority) list_add_tail(&node->priority_link, &iter->priority_link);
  }
  list_add_tail(&node->node_link, before);
}

void plist_remove(plist_node *node, plist_head *head) {
  if (!list_empty(&node->priority_link)) {
    if (node->node_link.next != &head->node_link) {
      plist_node *next = list_entry(node->node_link.next, plist_node, node_link);
      // The successor of the same priority becomes that priority's first.
      if (list_empty(&next->priority_link)) list_add(&next->priority_link, &node->priority_link);
    }
    list_del_init(&node->priority_link);
  }
  list_del_init(&node->node_link);
}

void plist_requeue_node(plist_node *node, plist_head *head) {
  if (node == plist_last(head)) return;
  plist_node *iter = plist_next(node);
  if (node->priority != iter->priority) return;

  plist_remove(node, head);
  // Behind the last node of this priority: before the next priority's first
  // node, or at the end.
  list_head *before = &head->node_link;
  for (list_head *pos = &iter->node_link; pos != &head->node_link; pos = pos->next) {
    plist_node *n = list_entry(pos, plist_node, node_link);
    if (n->priority != node->priority) {
      before = pos;
      break;
    }
  }
  list_add_tail(&node->node_link, before);
}
