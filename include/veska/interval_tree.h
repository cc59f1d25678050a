// Interval trees: red-black trees of closed intervals [first, last] sorted
// by first (equal firsts in insertion order), each node augmented with the
// largest last of its subtree so the nodes overlapping a query are found in
// O(log n + k). One algorithm for every node type: the owner names the rb
// node, the subtree-last field and the two ends.
#pragma once
#include <veska/rbtree.h>

template <typename T, rb_node T::*Rb, unsigned long T::*SubLast, unsigned long (*First)(const T *),
          unsigned long (*Last)(const T *)>
struct interval_tree {
  static T *of(rb_node *n) { return n ? (T *)((char *)n - (size_t) & (((T *)nullptr)->*Rb)) : nullptr; }
  static unsigned long sub(rb_node *n) { return of(n)->*SubLast; }

  static unsigned long compute(T *t) {
    unsigned long v = Last(t);
    rb_node *n = &(t->*Rb);
    if (n->left && sub(n->left) > v) v = sub(n->left);
    if (n->right && sub(n->right) > v) v = sub(n->right);
    return v;
  }
  static void propagate(rb_node *n, rb_node *stop) {
    while (n != stop) {
      T *t = of(n);
      t->*SubLast = compute(t);
      n = rb_parent(n);
    }
  }
  static void copy(rb_node *old, rb_node *n) { of(n)->*SubLast = of(old)->*SubLast; }
  static void rotate(rb_node *old, rb_node *n) {
    of(n)->*SubLast = of(old)->*SubLast;
    of(old)->*SubLast = compute(of(old));
  }
  static constexpr rb_augment_callbacks callbacks = {.propagate = propagate, .copy = copy, .rotate = rotate};

  static void insert(T *node, rb_root *root) {
    rb_node **link = &root->top_node, *parent = nullptr;
    unsigned long first = First(node), last = Last(node);
    while (*link) {
      parent = *link;
      T *p = of(parent);
      if (p->*SubLast < last) p->*SubLast = last;
      link = first < First(p) ? &parent->left : &parent->right;
    }
    node->*SubLast = last;
    rb_link_node(&(node->*Rb), parent, link);
    rb_insert_augmented(&(node->*Rb), root, &callbacks);
  }

  // Directly after prev in order (fork puts a child's mapping right after
  // its parent's: the two have equal intervals).
  static void insert_after(T *node, T *prev, rb_root *root) {
    rb_node **link, *parent;
    unsigned long last = Last(node);
    rb_node *p = &(prev->*Rb);
    if (!p->right) {
      parent = p;
      link = &p->right;
    } else {
      parent = p->right;
      if (sub(parent) < last) of(parent)->*SubLast = last;
      while (parent->left) {
        parent = parent->left;
        if (sub(parent) < last) of(parent)->*SubLast = last;
      }
      link = &parent->left;
    }
    node->*SubLast = last;
    rb_link_node(&(node->*Rb), parent, link);
    rb_insert_augmented(&(node->*Rb), root, &callbacks);
  }

  static void remove(T *node, rb_root *root) { rb_erase_augmented(&(node->*Rb), root, &callbacks); }

  static T *subtree_search(T *t, unsigned long first, unsigned long last) {
    for (;;) {
      rb_node *n = &(t->*Rb);
      if (n->left && sub(n->left) >= first) {
        t = of(n->left);
        continue;
      }
      if (First(t) > last) return nullptr;
      if (Last(t) >= first) return t;
      if (n->right && sub(n->right) >= first) {
        t = of(n->right);
        continue;
      }
      return nullptr;
    }
  }

  static T *iter_first(rb_root *root, unsigned long first, unsigned long last) {
    if (!root->top_node || sub(root->top_node) < first) return nullptr;
    return subtree_search(of(root->top_node), first, last);
  }

  static T *iter_next(T *t, unsigned long first, unsigned long last) {
    rb_node *n = &(t->*Rb), *prev;
    if (n->right && sub(n->right) >= first) return subtree_search(of(n->right), first, last);
    for (;;) {
      prev = n;
      n = rb_parent(n);
      if (!n) return nullptr;
      if (prev == n->right) continue;
      T *p = of(n);
      if (First(p) > last) return nullptr;
      if (Last(p) >= first) return p;
      if (n->right && sub(n->right) >= first) return subtree_search(of(n->right), first, last);
    }
  }
};
