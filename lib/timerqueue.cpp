// Timer queues.
#include <veska/bug.h>
#include <veska/timerqueue.h>

bool timerqueue_add(timerqueue *queue, timerqueue_node *node) {
  WARN_ON_ONCE_AT(!RB_EMPTY_NODE(&node->node), "lib/timerqueue", 46);

  rb_node **link = &queue->tree.top_node, *parent = nullptr;
  while (*link) {
    parent = *link;
    timerqueue_node *ptr = rb_entry(parent, timerqueue_node, node);
    // Equal times go right, behind the nodes already queued.
    link = node->expires < ptr->expires ? &parent->left : &parent->right;
  }
  rb_link_node(&node->node, parent, link);
  rb_insert_color(&node->node, &queue->tree);

  if (!queue->earliest || node->expires < queue->earliest->expires) {
    queue->earliest = node;
    return true;
  }
  return false;
}

bool timerqueue_del(timerqueue *queue, timerqueue_node *node) {
  // A cleared node is on no tree: erasing it would rewrite links that
  // belong to other nodes.
  if (WARN_ON_ONCE_AT(RB_EMPTY_NODE(&node->node), "lib/timerqueue", 77)) return !RB_EMPTY_ROOT(&queue->tree);

  if (queue->earliest == node) {
    rb_node *next = rb_next(&node->node);
    queue->earliest = next ? rb_entry(next, timerqueue_node, node) : nullptr;
  }
  rb_erase(&node->node, &queue->tree);
  RB_CLEAR_NODE(&node->node);
  return !RB_EMPTY_ROOT(&queue->tree);
}

timerqueue_node *timerqueue_iterate_next(timerqueue_node *node) {
  if (!node) return nullptr;
  rb_node *next = rb_next(&node->node);
  return next ? rb_entry(next, timerqueue_node, node) : nullptr;
}
