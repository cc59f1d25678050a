// Lock-free singly linked lists: any number of adders (interrupt handlers
// included) against one remover, with compare-and-swap on the head only.
// Nodes are embedded in their owners.
#pragma once
#include <veska/kernel.h>

struct llist_node {
  llist_node *next;
};

struct llist_head {
  llist_node *first;
};

#define LLIST_HEAD_INIT(name) \
  { nullptr }
#define LLIST_HEAD(name) llist_head name = LLIST_HEAD_INIT(name)

static inline void init_llist_head(llist_head *list) { list->first = nullptr; }
static inline bool llist_empty(const llist_head *head) { return READ_ONCE(head->first) == nullptr; }
static inline llist_node *llist_next(llist_node *node) { return node->next; }

// Adds the chain first..last at the front; true when the list was empty.
bool llist_add_batch(llist_node *first, llist_node *last, llist_head *head);
static inline bool llist_add(llist_node *node, llist_head *head) { return llist_add_batch(node, node, head); }
// Removes the first node (NULL when empty). One remover at a time.
llist_node *llist_del_first(llist_head *head);
// Takes the whole chain, newest first.
static inline llist_node *llist_del_all(llist_head *head) {
  return __atomic_exchange_n(&head->first, nullptr, __ATOMIC_SEQ_CST);
}
// Reverses a detached chain (to process in the order of adding).
llist_node *llist_reverse_order(llist_node *first);

#define llist_entry(ptr, type, member) container_of(ptr, type, member)
#define llist_entry_safe(ptr, type, member)                 \
  ({                                                        \
    __typeof__(ptr) __p = (ptr);                            \
    __p ? llist_entry(__p, type, member) : (type *)nullptr; \
  })
#define llist_for_each(pos, node) for ((pos) = (node); pos; (pos) = (pos)->next)
#define llist_for_each_entry(pos, node, member)                       \
  for (pos = llist_entry_safe((node), __typeof__(*pos), member); pos; \
       pos = llist_entry_safe(pos->member.next, __typeof__(*pos), member))
// Survives freeing of the current entry; n is of the owner's type.
#define llist_for_each_entry_safe(pos, n, node, member)          \
  for (pos = llist_entry_safe((node), __typeof__(*pos), member); \
       pos && (n = llist_entry_safe(pos->member.next, __typeof__(*pos), member), true); pos = n)
