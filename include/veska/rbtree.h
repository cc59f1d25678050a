// Red-black trees embedded in their owners (timers, mappings, scheduler
// queues, routes). The tree never compares keys: the owner walks down from
// top_node with its own order, links the new node as a leaf with
// rb_link_node() and calls rb_insert_color() to rebalance. Nothing here
// allocates or locks; the owner serialises every change.
#pragma once
#include <veska/list.h>

#define RB_RED 0UL
#define RB_BLACK 1UL

struct rb_node {
  // The parent's address with the colour in bit 0 (bit 1 is always clear). A
  // node whose field holds its own address is in no tree.
  unsigned long parent_and_colour;
  rb_node *right;
  rb_node *left;
} __aligned(sizeof(long));

struct rb_root {
  rb_node *top_node;
};

#define RB_ROOT (rb_root{nullptr})

static inline rb_node *rb_parent(const rb_node *node) { return (rb_node *)(node->parent_and_colour & ~3UL); }
static inline bool rb_is_black(const rb_node *node) { return node->parent_and_colour & RB_BLACK; }
static inline bool rb_is_red(const rb_node *node) { return !rb_is_black(node); }

static inline bool RB_EMPTY_ROOT(const rb_root *root) { return !root->top_node; }
// The cleared state: the node is on no tree.
static inline bool RB_EMPTY_NODE(const rb_node *node) {
  return node->parent_and_colour == (unsigned long)node;
}
static inline void RB_CLEAR_NODE(rb_node *node) { node->parent_and_colour = (unsigned long)node; }

// Links node as a red leaf below parent (NULL for the top) at *link.
static inline void rb_link_node(rb_node *node, rb_node *parent, rb_node **link) {
  node->parent_and_colour = (unsigned long)parent;
  node->left = node->right = nullptr;
  *link = node;
}

// The general forms, which handle every case: rebalancing after a link,
// and unlinking with rebalancing.
void __rb_insert_color(rb_node *node, rb_root *root);
void __rb_erase(rb_node *node, rb_root *root);

// Short trees (run queues, timer queues) make two kinds of change common
// that need no rebalancing: a node linked at the top or below a black
// parent, and the removal of the only node or of a red leaf. The forms
// below do those in place, leaving the tree exactly as the general forms
// would, and hand everything else to them.

// Rebalances after rb_link_node(node, parent, link). A caller that has the
// parent at hand passes it, which saves reading it back.
static inline void rb_insert_color(rb_node *node, rb_node *parent, rb_root *root) {
  if (!parent)
    node->parent_and_colour = RB_BLACK;
  else if (unlikely(rb_is_red(parent)))
    __rb_insert_color(node, root);
}
static inline void rb_insert_color(rb_node *node, rb_root *root) {
  rb_insert_color(node, rb_parent(node), root);
}

// Makes the link that pointed at old_child (in parent, or the top) point at
// new_child.
static inline void rb_change_child(rb_node *old_child, rb_node *new_child, rb_node *parent, rb_root *root) {
  if (!parent)
    root->top_node = new_child;
  else if (parent->left == old_child)
    parent->left = new_child;
  else
    parent->right = new_child;
}

// The two removals above, in place; false (nothing changed) for every
// other, which __rb_erase() does. With `OneChild`, also a third: a black
// node with one child, which is red, gives the child its place, black.
template <bool OneChild = false>
static inline bool rb_erase_in_place(rb_node *node, rb_root *root) {
  rb_node *parent = rb_parent(node);
  rb_node *child = nullptr;
  if (node->left || node->right) {
    if (!OneChild || (node->left && node->right)) return false;
    child = node->left ? node->left : node->right;
    if (!rb_is_black(node) || !rb_is_red(child)) return false;
    child->parent_and_colour = (unsigned long)parent | RB_BLACK;
  } else if (parent && !rb_is_red(node)) {
    return false;
  }
  rb_change_child(node, child, parent, root);
  return true;
}

// Unlinks and rebalances; node's own fields are left as they were.
static inline void rb_erase(rb_node *node, rb_root *root) {
  if (!rb_erase_in_place(node, root)) __rb_erase(node, root);
}

// Augmented trees keep a value in each node computed from its subtree
// (largest gap, largest interval end). The owner links the node, sets its
// value and propagates it upward, then rebalances with these callbacks;
// erasing recomputes every changed subtree through them.
struct rb_augment_callbacks {
  // Recomputes node and its ancestors up to (not including) stop.
  void (*propagate)(rb_node *node, rb_node *stop);
  // new_node takes old's place: it takes old's value.
  void (*copy)(rb_node *old, rb_node *new_node);
  // new_top replaced old_top at the top of the same subtree.
  void (*rotate)(rb_node *old_top, rb_node *new_top);
};
void rb_insert_augmented(rb_node *node, rb_root *root, const rb_augment_callbacks *aug);
void rb_erase_augmented(rb_node *node, rb_root *root, const rb_augment_callbacks *aug);

rb_node *rb_first(const rb_root *root);
rb_node *rb_last(const rb_root *root);
// In-order neighbours; NULL at either end and for a node in the cleared state.
rb_node *rb_next(const rb_node *node);
rb_node *rb_prev(const rb_node *node);
// Puts replacement in victim's place without rebalancing: the owner keeps
// the order valid.
void rb_replace_node(rb_node *victim, rb_node *replacement, rb_root *root);
// Post-order (children before their parent), so every node may be freed
// during the walk.
rb_node *rb_first_postorder(const rb_root *root);
rb_node *rb_next_postorder(const rb_node *node);

#define rb_entry(ptr, type, member) container_of(ptr, type, member)
#define rb_entry_safe(ptr, type, member)                 \
  ({                                                     \
    __typeof__(ptr) __p = (ptr);                         \
    __p ? rb_entry(__p, type, member) : (type *)nullptr; \
  })
// Visits every owner in post-order; the body may free pos.
#define rbtree_postorder_for_each_entry_safe(pos, n, root, field)                    \
  for (pos = rb_entry_safe(rb_first_postorder(root), __typeof__(*pos), field);       \
       pos && ({                                                                     \
         n = rb_entry_safe(rb_next_postorder(&pos->field), __typeof__(*pos), field); \
         1;                                                                          \
       });                                                                           \
       pos = n)

// In-order range over the owners: `for (vma *v : rb_entries<&vma::rb>(&root))`.
template <auto Member>
struct rb_entries;
template <typename T, rb_node T::*Member>
struct rb_entries<Member> {
  const rb_root *root;
  explicit rb_entries(const rb_root *r) : root(r) {}
  struct iterator {
    rb_node *pos;
    T *operator*() const {
      return reinterpret_cast<T *>(reinterpret_cast<char *>(pos) - member_offset(Member));
    }
    iterator &operator++() {
      pos = rb_next(pos);
      return *this;
    }
    bool operator!=(const iterator &o) const { return pos != o.pos; }
  };
  iterator begin() const { return {rb_first(root)}; }
  iterator end() const { return {nullptr}; }
};
