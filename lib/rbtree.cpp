// Red-black tree rebalancing. Invariants kept: the top node is black, a red
// node has no red child, and every path from a node down to a missing child
// passes the same number of black nodes, so no path is more than twice as
// long as another.
#include <veska/rbtree.h>

namespace {

inline unsigned long colour_of(const rb_node *n) { return n->parent_and_colour & RB_BLACK; }
inline bool is_black_or_missing(const rb_node *n) { return !n || rb_is_black(n); }
inline void set_black(rb_node *n) { n->parent_and_colour |= RB_BLACK; }
inline void set_red(rb_node *n) { n->parent_and_colour &= ~RB_BLACK; }
inline void set_colour(rb_node *n, unsigned long colour) {
  n->parent_and_colour = (n->parent_and_colour & ~RB_BLACK) | colour;
}
inline void set_parent(rb_node *n, rb_node *parent) {
  n->parent_and_colour = colour_of(n) | (unsigned long)parent;
}

// x's right child takes x's place; colours stay with their nodes. An
// augmented tree is told which node is the new top of the subtree.
void rotate_left(rb_node *x, rb_root *root, const rb_augment_callbacks *aug) {
  rb_node *y = x->right;
  rb_node *parent = rb_parent(x);
  x->right = y->left;
  if (y->left) set_parent(y->left, x);
  y->left = x;
  set_parent(y, parent);
  rb_change_child(x, y, parent, root);
  set_parent(x, y);
  if (aug) aug->rotate(x, y);
}

void rotate_right(rb_node *x, rb_root *root, const rb_augment_callbacks *aug) {
  rb_node *y = x->left;
  rb_node *parent = rb_parent(x);
  x->left = y->right;
  if (y->right) set_parent(y->right, x);
  y->right = x;
  set_parent(y, parent);
  rb_change_child(x, y, parent, root);
  set_parent(x, y);
  if (aug) aug->rotate(x, y);
}

// A black node left the tree above `node` (which may be missing), so paths
// through node are one black short.
void erase_colour(rb_node *node, rb_node *parent, rb_root *root, const rb_augment_callbacks *aug) {
  while (is_black_or_missing(node) && node != root->top_node) {
    if (parent->left == node) {
      rb_node *sibling = parent->right;
      if (rb_is_red(sibling)) {
        set_black(sibling);
        set_red(parent);
        rotate_left(parent, root, aug);
        sibling = parent->right;
      }
      if (is_black_or_missing(sibling->left) && is_black_or_missing(sibling->right)) {
        set_red(sibling);
        node = parent;
        parent = rb_parent(node);
        continue;
      }
      if (is_black_or_missing(sibling->right)) {
        set_black(sibling->left);
        set_red(sibling);
        rotate_right(sibling, root, aug);
        sibling = parent->right;
      }
      set_colour(sibling, colour_of(parent));
      set_black(parent);
      set_black(sibling->right);
      rotate_left(parent, root, aug);
      node = root->top_node;
      break;
    } else {
      rb_node *sibling = parent->left;
      if (rb_is_red(sibling)) {
        set_black(sibling);
        set_red(parent);
        rotate_right(parent, root, aug);
        sibling = parent->left;
      }
      if (is_black_or_missing(sibling->left) && is_black_or_missing(sibling->right)) {
        set_red(sibling);
        node = parent;
        parent = rb_parent(node);
        continue;
      }
      if (is_black_or_missing(sibling->left)) {
        set_black(sibling->right);
        set_red(sibling);
        rotate_left(sibling, root, aug);
        sibling = parent->left;
      }
      set_colour(sibling, colour_of(parent));
      set_black(parent);
      set_black(sibling->left);
      rotate_right(parent, root, aug);
      node = root->top_node;
      break;
    }
  }
  if (node) set_black(node);
}

rb_node *left_deepest(const rb_node *node) {
  for (;;) {
    if (node->left)
      node = node->left;
    else if (node->right)
      node = node->right;
    else
      return const_cast<rb_node *>(node);
  }
}

// The augmented tree's rebalancing after an insertion, with the callbacks
// told of every rotation; the plain tree's own form is below.
__always_inline void insert_colour(rb_node *node, rb_root *root, const rb_augment_callbacks *aug) {
  for (;;) {
    rb_node *parent = rb_parent(node);
    if (!parent) {
      set_black(node);
      return;
    }
    if (rb_is_black(parent)) return;
    // A red parent is never the top, so the grandparent exists.
    rb_node *gparent = rb_parent(parent);
    rb_node *uncle = parent == gparent->left ? gparent->right : gparent->left;
    if (uncle && rb_is_red(uncle)) {
      set_black(parent);
      set_black(uncle);
      set_red(gparent);
      node = gparent;
      continue;
    }
    if (parent == gparent->left) {
      if (node == parent->right) {
        rotate_left(parent, root, aug);
        parent = node;
      }
      rotate_right(gparent, root, aug);
    } else {
      if (node == parent->left) {
        rotate_right(parent, root, aug);
        parent = node;
      }
      rotate_left(gparent, root, aug);
    }
    set_black(parent);
    set_red(gparent);
    return;
  }
}

void erase(rb_node *node, rb_root *root, const rb_augment_callbacks *aug) {
  rb_node *child, *parent;
  unsigned long colour;
  if (!node->left || !node->right) {
    child = node->left ? node->left : node->right;
    parent = rb_parent(node);
    colour = colour_of(node);
    if (child) set_parent(child, parent);
    rb_change_child(node, child, parent, root);
  } else {
    // Two children: the in-order successor (no left child) takes node's
    // place and colour; its own position is the one that leaves the tree.
    rb_node *successor = node->right;
    while (successor->left) successor = successor->left;
    rb_change_child(node, successor, rb_parent(node), root);
    child = successor->right;
    parent = rb_parent(successor);
    colour = colour_of(successor);
    if (parent == node) {
      parent = successor;
    } else {
      if (child) set_parent(child, parent);
      parent->left = child;
      successor->right = node->right;
      set_parent(node->right, successor);
    }
    successor->parent_and_colour = node->parent_and_colour;
    successor->left = node->left;
    set_parent(node->left, successor);
    if (aug) aug->copy(node, successor);
  }
  // Every node from the removed position up has a changed subtree (the
  // successor, moved into node's place, lies on that path).
  if (aug && parent) aug->propagate(parent, nullptr);
  if (colour == RB_BLACK) erase_colour(child, parent, root, aug);
}

}  // namespace

namespace {
// The parent's link to `old_child` (or the top) made to point to `new_child`.
__always_inline void replace_child(rb_node *old_child, rb_node *new_child, rb_node *parent, rb_root *root) {
  if (!parent) root->top_node = new_child;
  else if (parent->left == old_child) parent->left = new_child;
  else parent->right = new_child;
}
}  // namespace

// The plain tree's rebalancing after an insertion, the same steps as
// insert_colour's with every colour known where it is written: the node
// and its parent are red, the grandparent black, and a child of a red
// node black (or missing). So each link and colour is one store instead of
// a read, a mask and a store, and a double rotation is one move of four
// links. The tree it leaves is the one insert_colour leaves.
void __rb_insert_color(rb_node *node, rb_root *root) {
  rb_node *parent = rb_parent(node);
  for (;;) {
    if (!parent) {
      node->parent_and_colour = RB_BLACK;
      return;
    }
    unsigned long parent_pc = parent->parent_and_colour;
    if (parent_pc & RB_BLACK) return;
    // A red parent is never the top: its word is the black grandparent's
    // address.
    rb_node *gparent = (rb_node *)parent_pc;
    unsigned long gparent_pc = gparent->parent_and_colour;
    // The uncle is the grandparent's other child.
    rb_node *uncle = gparent->right;
    const bool parent_left = parent != uncle;
    if (!parent_left) uncle = gparent->left;
    if (uncle && !(uncle->parent_and_colour & RB_BLACK)) {
      // Both children black, the grandparent red: one level up.
      parent->parent_and_colour = (unsigned long)gparent | RB_BLACK;
      uncle->parent_and_colour = (unsigned long)gparent | RB_BLACK;
      node = gparent;
      parent = (rb_node *)(gparent_pc & ~3ul);
      gparent->parent_and_colour = (unsigned long)parent;
      continue;
    }
    // A rotation brings the node or the parent to the grandparent's place.
    rb_node *top;
    if (parent_left) {
      if (node == parent->right) {
        // The node goes on top, the parent to its left, the grandparent
        // to its right, each with one of the node's children.
        rb_node *l = node->left, *r = node->right;
        parent->right = l;
        if (l) l->parent_and_colour = (unsigned long)parent | RB_BLACK;
        gparent->left = r;
        if (r) r->parent_and_colour = (unsigned long)gparent | RB_BLACK;
        node->left = parent;
        node->right = gparent;
        parent->parent_and_colour = (unsigned long)node;
        top = node;
      } else {
        rb_node *r = parent->right;
        gparent->left = r;
        if (r) r->parent_and_colour = (unsigned long)gparent | RB_BLACK;
        parent->right = gparent;
        top = parent;
      }
    } else if (node == parent->left) {
      // The mirror image: the parent to the node's right, the grandparent
      // to its left.
      rb_node *l = node->left, *r = node->right;
      parent->left = r;
      if (r) r->parent_and_colour = (unsigned long)parent | RB_BLACK;
      gparent->right = l;
      if (l) l->parent_and_colour = (unsigned long)gparent | RB_BLACK;
      node->right = parent;
      node->left = gparent;
      parent->parent_and_colour = (unsigned long)node;
      top = node;
    } else {
      rb_node *l = parent->left;
      gparent->right = l;
      if (l) l->parent_and_colour = (unsigned long)gparent | RB_BLACK;
      parent->left = gparent;
      top = parent;
    }
    gparent->parent_and_colour = (unsigned long)top;
    top->parent_and_colour = gparent_pc;
    replace_child(gparent, top, (rb_node *)(gparent_pc & ~3ul), root);
    return;
  }
}
void __rb_erase(rb_node *node, rb_root *root) { erase(node, root, nullptr); }

void rb_insert_augmented(rb_node *node, rb_root *root, const rb_augment_callbacks *aug) {
  insert_colour(node, root, aug);
}
void rb_erase_augmented(rb_node *node, rb_root *root, const rb_augment_callbacks *aug) { erase(node, root, aug); }

rb_node *rb_first(const rb_root *root) {
  rb_node *n = root->top_node;
  if (!n) return nullptr;
  while (n->left) n = n->left;
  return n;
}

rb_node *rb_last(const rb_root *root) {
  rb_node *n = root->top_node;
  if (!n) return nullptr;
  while (n->right) n = n->right;
  return n;
}

rb_node *rb_next(const rb_node *node) {
  if (RB_EMPTY_NODE(node)) return nullptr;
  if (node->right) {
    node = node->right;
    while (node->left) node = node->left;
    return const_cast<rb_node *>(node);
  }
  // Up until we come from a left child: that parent is next.
  rb_node *parent;
  while ((parent = rb_parent(node)) && node == parent->right) node = parent;
  return parent;
}

rb_node *rb_prev(const rb_node *node) {
  if (RB_EMPTY_NODE(node)) return nullptr;
  if (node->left) {
    node = node->left;
    while (node->right) node = node->right;
    return const_cast<rb_node *>(node);
  }
  rb_node *parent;
  while ((parent = rb_parent(node)) && node == parent->left) node = parent;
  return parent;
}

void rb_replace_node(rb_node *victim, rb_node *replacement, rb_root *root) {
  rb_node *parent = rb_parent(victim);
  *replacement = *victim;
  if (victim->left) set_parent(victim->left, replacement);
  if (victim->right) set_parent(victim->right, replacement);
  rb_change_child(victim, replacement, parent, root);
}

rb_node *rb_first_postorder(const rb_root *root) {
  return root->top_node ? left_deepest(root->top_node) : nullptr;
}

rb_node *rb_next_postorder(const rb_node *node) {
  if (!node) return nullptr;
  rb_node *parent = rb_parent(node);
  if (parent && node == parent->left && parent->right) return left_deepest(parent->right);
  return parent;
}
