// Lock-free lists. The remover side is single: with two removers, one could
// read first->next after the other freed first (the ABA problem).
#include <veska/llist.h>

bool llist_add_batch(llist_node *first, llist_node *last, llist_head *head) {
  llist_node *old = __atomic_load_n(&head->first, __ATOMIC_RELAXED);
  do {
    last->next = old;
  } while (!__atomic_compare_exchange_n(&head->first, &old, first, true, __ATOMIC_RELEASE, __ATOMIC_RELAXED));
  return old == nullptr;
}

llist_node *llist_del_first(llist_head *head) {
  llist_node *entry = __atomic_load_n(&head->first, __ATOMIC_ACQUIRE);
  do {
    if (!entry) return nullptr;
  } while (!__atomic_compare_exchange_n(&head->first, &entry, READ_ONCE(entry->next), true, __ATOMIC_ACQUIRE,
                                        __ATOMIC_ACQUIRE));
  return entry;
}

llist_node *llist_reverse_order(llist_node *first) {
  llist_node *reversed = nullptr;
  while (first) {
    llist_node *n = first;
    first = first->next;
    n->next = reversed;
    reversed = n;
  }
  return reversed;
}
