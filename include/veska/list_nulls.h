// Singly linked chains for lock-free readers whose entries may move from
// one chain to another while a reader stands on them. A chain does not end
// in null but in a marker: an odd value carrying a number (usually the
// chain's slot). A reader that reaches a marker other than its own chain's
// knows it was carried onto another chain and restarts.
//
// Writers change chains under the chain's lock (on this uniprocessor: with
// bottom halves off); readers walk under RCU, and entries are freed only
// after a grace period, so a reader never meets freed memory.
#pragma once
#include <veska/compiler.h>
#include <veska/rcupdate.h>
#include <veska/types.h>

struct hlist_nulls_node {
  hlist_nulls_node *next, **pprev;
};
struct hlist_nulls_head {
  hlist_nulls_node *first;
};

static inline hlist_nulls_node *nulls_marker(unsigned long value) {
  return (hlist_nulls_node *)(1ul | (value << 1));
}
static inline bool is_a_nulls(const hlist_nulls_node *n) { return (unsigned long)n & 1; }
static inline unsigned long get_nulls_value(const hlist_nulls_node *n) { return (unsigned long)n >> 1; }

static inline void INIT_HLIST_NULLS_HEAD(hlist_nulls_head *h, unsigned long value) { h->first = nulls_marker(value); }
static inline bool hlist_nulls_empty(const hlist_nulls_head *h) { return is_a_nulls(h->first); }
// An entry taken off a chain keeps its next link (readers on it go on
// walking) and loses its back link.
static inline bool hlist_nulls_unhashed(const hlist_nulls_node *n) { return !n->pprev; }

static inline void hlist_nulls_add_head_rcu(hlist_nulls_node *n, hlist_nulls_head *h) {
  hlist_nulls_node *first = h->first;
  n->next = first;
  n->pprev = &h->first;
  __atomic_store_n(&h->first, n, __ATOMIC_RELEASE);
  if (!is_a_nulls(first)) first->pprev = &n->next;
}
static inline void hlist_nulls_del_init_rcu(hlist_nulls_node *n) {
  if (hlist_nulls_unhashed(n)) return;
  hlist_nulls_node *next = n->next;
  __atomic_store_n(n->pprev, next, __ATOMIC_RELEASE);
  if (!is_a_nulls(next)) next->pprev = n->pprev;
  n->pprev = nullptr;
}

static inline hlist_nulls_node *hlist_nulls_first_rcu(hlist_nulls_head *h) { return rcu_dereference(h->first); }
static inline hlist_nulls_node *hlist_nulls_next_rcu(hlist_nulls_node *n) { return rcu_dereference(n->next); }
