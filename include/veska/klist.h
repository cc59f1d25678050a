// Reference-counted lists: a node can be deleted while iterators stand on
// it. Deletion marks the node dead and drops the list's reference; the node
// leaves the list when the last iterator moves past it. Bus, driver and
// child lists of the device model are kept this way.
#pragma once
#include <veska/kref.h>
#include <veska/list.h>
#include <veska/spinlock.h>

struct klist_node;

struct klist {
  // Guards the list links and every node's count (interrupts off).
  spinlock_t k_lock;
  list_head k_list;
  void (*get)(klist_node *node);  // called when a node is added
  void (*put)(klist_node *node);  // called when a node is released
};

struct klist_node {
  // The owning list; bit 0 is the dead mark (the list is word aligned).
  void *n_klist;
  list_head n_node;
  kref n_ref;
};

struct klist_iter {
  klist *i_klist;
  klist_node *i_cur;  // referenced while the iterator stands on it
};

#define KLIST_INIT(name, _get, _put) {{}, LIST_HEAD_INIT((name).k_list), (_get), (_put)}

void klist_init(klist *k, void (*get)(klist_node *), void (*put)(klist_node *));
void klist_add_tail(klist_node *n, klist *k);
void klist_add_head(klist_node *n, klist *k);
void klist_add_behind(klist_node *n, klist_node *pos);
void klist_add_before(klist_node *n, klist_node *pos);
void klist_del(klist_node *n);
// As klist_del, then sleeps until the node has left the list.
void klist_remove(klist_node *n);
[[nodiscard]] bool klist_node_attached(const klist_node *n);

void klist_iter_init(klist *k, klist_iter *i);
void klist_iter_init_node(klist *k, klist_iter *i, klist_node *n);
klist_node *klist_next(klist_iter *i);
klist_node *klist_prev(klist_iter *i);
void klist_iter_exit(klist_iter *i);
