// Intrusive doubly linked lists (list_head) and hash-chain lists (hlist).
//
// Nodes are embedded in their owners and reached back with list_entry(); the
// lists never allocate. A list_head is circular: an empty list is a head whose
// links point at itself. Removal poisons the links so a use after list_del
// faults instead of corrupting a neighbour.
//
// The _rcu variants publish a node with release ordering so that readers under
// rcu_read_lock() walking with the _rcu iterators see it fully initialised;
// writers still serialise among themselves, and a removed node may be freed
// only after a grace period.
#pragma once
#include <veska/kernel.h>
#include <veska/rcupdate.h>

struct list_head {
  list_head *next, *prev;
};

struct hlist_node {
  hlist_node *next, **pprev;
};

struct hlist_head {
  hlist_node *first;
};

// Addresses in the first page of user space: never mapped in kernel mode.
#define LIST_POISON1 ((list_head *)0x00100100)
#define LIST_POISON2 ((list_head *)0x00200200)

#define LIST_HEAD_INIT(name) \
  { &(name), &(name) }
#define LIST_HEAD(name) list_head name = LIST_HEAD_INIT(name)

static inline void INIT_LIST_HEAD(list_head *list) {
  WRITE_ONCE(list->next, list);
  list->prev = list;
}

static inline void __list_add(list_head *entry, list_head *prev, list_head *next) {
  next->prev = entry;
  entry->next = next;
  entry->prev = prev;
  WRITE_ONCE(prev->next, entry);
}

// Inserts after head (stack order).
static inline void list_add(list_head *entry, list_head *head) { __list_add(entry, head, head->next); }
// Inserts before head (queue order).
static inline void list_add_tail(list_head *entry, list_head *head) { __list_add(entry, head->prev, head); }

static inline void __list_del(list_head *prev, list_head *next) {
  next->prev = prev;
  WRITE_ONCE(prev->next, next);
}

static inline void __list_del_entry(list_head *entry) { __list_del(entry->prev, entry->next); }

static inline void list_del(list_head *entry) {
  __list_del_entry(entry);
  entry->next = LIST_POISON1;
  entry->prev = LIST_POISON2;
}

static inline void list_del_init(list_head *entry) {
  __list_del_entry(entry);
  INIT_LIST_HEAD(entry);
}

static inline void list_replace(list_head *old, list_head *entry) {
  entry->next = old->next;
  entry->next->prev = entry;
  entry->prev = old->prev;
  entry->prev->next = entry;
}

static inline void list_replace_init(list_head *old, list_head *entry) {
  list_replace(old, entry);
  INIT_LIST_HEAD(old);
}

static inline void list_move(list_head *entry, list_head *head) {
  __list_del_entry(entry);
  list_add(entry, head);
}

static inline void list_move_tail(list_head *entry, list_head *head) {
  __list_del_entry(entry);
  list_add_tail(entry, head);
}

static inline bool list_is_last(const list_head *entry, const list_head *head) { return entry->next == head; }
static inline bool list_empty(const list_head *head) { return READ_ONCE(head->next) == head; }
static inline bool list_is_singular(const list_head *head) {
  return !list_empty(head) && head->next == head->prev;
}

static inline void __list_splice(const list_head *list, list_head *prev, list_head *next) {
  list_head *first = list->next, *last = list->prev;
  first->prev = prev;
  prev->next = first;
  last->next = next;
  next->prev = last;
}

// Moves every entry of list to the front of head; list itself is left stale.
static inline void list_splice(const list_head *list, list_head *head) {
  if (!list_empty(list)) __list_splice(list, head, head->next);
}
// ... to the back of head.
static inline void list_splice_tail(list_head *list, list_head *head) {
  if (!list_empty(list)) __list_splice(list, head->prev, head);
}
// As list_splice, and list is left empty.
static inline void list_splice_init(list_head *list, list_head *head) {
  if (!list_empty(list)) {
    __list_splice(list, head, head->next);
    INIT_LIST_HEAD(list);
  }
}
static inline void list_splice_tail_init(list_head *list, list_head *head) {
  if (!list_empty(list)) {
    __list_splice(list, head->prev, head);
    INIT_LIST_HEAD(list);
  }
}

#define list_entry(ptr, type, member) container_of(ptr, type, member)
#define list_first_entry(head, type, member) list_entry((head)->next, type, member)
#define list_last_entry(head, type, member) list_entry((head)->prev, type, member)
#define list_first_entry_or_null(head, type, member) \
  (!list_empty(head) ? list_first_entry(head, type, member) : (type *)nullptr)
#define list_next_entry(pos, member) list_entry((pos)->member.next, __typeof__(*(pos)), member)
#define list_prev_entry(pos, member) list_entry((pos)->member.prev, __typeof__(*(pos)), member)

#define list_for_each(pos, head) for (pos = (head)->next; pos != (head); pos = pos->next)
#define list_for_each_prev(pos, head) for (pos = (head)->prev; pos != (head); pos = pos->prev)
#define list_for_each_safe(pos, n, head) \
  for (pos = (head)->next, n = pos->next; pos != (head); pos = n, n = pos->next)

#define list_for_each_entry(pos, head, member)                                           \
  for (pos = list_first_entry(head, __typeof__(*(pos)), member); &pos->member != (head); \
       pos = list_next_entry(pos, member))
#define list_for_each_entry_reverse(pos, head, member)                                  \
  for (pos = list_last_entry(head, __typeof__(*(pos)), member); &pos->member != (head); \
       pos = list_prev_entry(pos, member))
// Continues after pos, which must be on the list.
#define list_for_each_entry_continue(pos, head, member) \
  for (pos = list_next_entry(pos, member); &pos->member != (head); pos = list_next_entry(pos, member))
// Survives removal (and freeing) of the current entry.
#define list_for_each_entry_safe(pos, n, head, member)                                             \
  for (pos = list_first_entry(head, __typeof__(*(pos)), member), n = list_next_entry(pos, member); \
       &pos->member != (head); pos = n, n = list_next_entry(n, member))
#define list_for_each_entry_safe_reverse(pos, n, head, member)                                   \
  for (pos = list_last_entry(head, __typeof__(*(pos)), member), n = list_prev_entry(pos, member); \
       &pos->member != (head); pos = n, n = list_prev_entry(n, member))

// --- RCU-published lists -------------------------------------------------

static inline void __list_add_rcu(list_head *entry, list_head *prev, list_head *next) {
  entry->next = next;
  entry->prev = prev;
  rcu_assign_pointer(prev->next, entry);
  next->prev = entry;
}
static inline void list_add_rcu(list_head *entry, list_head *head) {
  __list_add_rcu(entry, head, head->next);
}
static inline void list_add_tail_rcu(list_head *entry, list_head *head) {
  __list_add_rcu(entry, head->prev, head);
}
// Readers may still be standing on entry: its forward link stays valid.
static inline void list_del_rcu(list_head *entry) {
  __list_del_entry(entry);
  entry->prev = LIST_POISON2;
}

// entry takes old's place; readers standing on old still move forward.
static inline void list_replace_rcu(list_head *old, list_head *entry) {
  entry->next = old->next;
  entry->prev = old->prev;
  rcu_assign_pointer(entry->prev->next, entry);
  entry->next->prev = entry;
  old->prev = LIST_POISON2;
}

#define list_entry_rcu(ptr, type, member) container_of(rcu_dereference(ptr), type, member)
#define list_for_each_entry_rcu(pos, head, member)                                             \
  for (pos = list_entry_rcu((head)->next, __typeof__(*(pos)), member); &pos->member != (head); \
       pos = list_entry_rcu(pos->member.next, __typeof__(*(pos)), member))

// --- hash-chain lists ----------------------------------------------------
// One pointer per bucket head; a node's pprev points at the link that points
// at it, so removal needs no head.

#define HLIST_HEAD_INIT \
  { nullptr }
#define HLIST_HEAD(name) hlist_head name = {nullptr}
#define HLIST_POISON1 ((hlist_node *)0x00100100)
#define HLIST_POISON2 ((hlist_node **)0x00200200)

static inline void INIT_HLIST_HEAD(hlist_head *h) { h->first = nullptr; }
static inline void INIT_HLIST_NODE(hlist_node *n) {
  n->next = nullptr;
  n->pprev = nullptr;
}
static inline bool hlist_unhashed(const hlist_node *n) { return !n->pprev; }
static inline bool hlist_empty(const hlist_head *h) { return !READ_ONCE(h->first); }

static inline void __hlist_del(hlist_node *n) {
  hlist_node *next = n->next, **pprev = n->pprev;
  WRITE_ONCE(*pprev, next);
  if (next) next->pprev = pprev;
}
static inline void hlist_del(hlist_node *n) {
  __hlist_del(n);
  n->next = HLIST_POISON1;
  n->pprev = HLIST_POISON2;
}
static inline void hlist_del_init(hlist_node *n) {
  if (!hlist_unhashed(n)) {
    __hlist_del(n);
    INIT_HLIST_NODE(n);
  }
}
static inline void hlist_add_head(hlist_node *n, hlist_head *h) {
  hlist_node *first = h->first;
  n->next = first;
  if (first) first->pprev = &n->next;
  WRITE_ONCE(h->first, n);
  n->pprev = &h->first;
}
// Inserts n before next, which must be on a chain.
static inline void hlist_add_before(hlist_node *n, hlist_node *next) {
  n->pprev = next->pprev;
  n->next = next;
  next->pprev = &n->next;
  WRITE_ONCE(*(n->pprev), n);
}
// Inserts n after prev.
static inline void hlist_add_behind(hlist_node *n, hlist_node *prev) {
  n->next = prev->next;
  WRITE_ONCE(prev->next, n);
  n->pprev = &prev->next;
  if (n->next) n->next->pprev = &n->next;
}

static inline void hlist_add_head_rcu(hlist_node *n, hlist_head *h) {
  hlist_node *first = h->first;
  n->next = first;
  n->pprev = &h->first;
  rcu_assign_pointer(h->first, n);
  if (first) first->pprev = &n->next;
}
// Readers may still be standing on n: its forward link stays valid.
static inline void hlist_del_rcu(hlist_node *n) {
  __hlist_del(n);
  n->pprev = HLIST_POISON2;
}
static inline void hlist_del_init_rcu(hlist_node *n) {
  if (!hlist_unhashed(n)) {
    __hlist_del(n);
    n->pprev = nullptr;
  }
}

#define hlist_entry(ptr, type, member) container_of(ptr, type, member)
#define hlist_entry_safe(ptr, type, member)                 \
  ({                                                        \
    __typeof__(ptr) __p = (ptr);                            \
    __p ? hlist_entry(__p, type, member) : (type *)nullptr; \
  })
#define hlist_for_each(pos, head) for (pos = (head)->first; pos; pos = pos->next)
#define hlist_for_each_entry(pos, head, member)                                \
  for (pos = hlist_entry_safe((head)->first, __typeof__(*(pos)), member); pos; \
       pos = hlist_entry_safe((pos)->member.next, __typeof__(*(pos)), member))
// Survives removal (and freeing) of the current entry; n is a hlist_node *.
#define hlist_for_each_entry_safe(pos, n, head, member)                                           \
  for (pos = hlist_entry_safe((head)->first, __typeof__(*(pos)), member); pos && ({               \
                                                                            n = pos->member.next; \
                                                                            1;                    \
                                                                          });                     \
       pos = hlist_entry_safe(n, __typeof__(*(pos)), member))
#define hlist_for_each_entry_rcu(pos, head, member)                                             \
  for (pos = hlist_entry_safe(rcu_dereference((head)->first), __typeof__(*(pos)), member); pos; \
       pos = hlist_entry_safe(rcu_dereference((pos)->member.next), __typeof__(*(pos)), member))

// --- typed view ------------------------------------------------------------
// Offset of a member given as a member pointer, for the typed views of the
// intrusive containers. No object is touched: the address is only formed.
template <typename T, typename M>
static inline size_t member_offset(M T::*member) {
  alignas(T) static constexpr char probe[sizeof(T)] = {};
  const T *base = reinterpret_cast<const T *>(probe);
  return (size_t)(reinterpret_cast<const char *>(&(base->*member)) - probe);
}

// Range over the owners of a list: `for (foo *f : list_entries<&foo::link>(&head))`.
// The next entry is read before the body runs, so the body may remove (and
// free) the current one.
template <auto Member>
struct list_entries;
template <typename T, list_head T::*Member>
struct list_entries<Member> {
  list_head *head;
  explicit list_entries(list_head *h) : head(h) {}
  static T *owner(list_head *node) {
    return reinterpret_cast<T *>(reinterpret_cast<char *>(node) - member_offset(Member));
  }
  struct iterator {
    list_head *pos, *next;
    T *operator*() const { return owner(pos); }
    iterator &operator++() {
      pos = next;
      next = pos->next;
      return *this;
    }
    bool operator!=(const iterator &o) const { return pos != o.pos; }
  };
  iterator begin() const { return {head->next, head->next->next}; }
  iterator end() const { return {head, nullptr}; }
};
