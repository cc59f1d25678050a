// Red-black trees, priority-sorted lists and timer queues.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "host_shim.h"

#include <veska/plist.h>
#include <veska/rbtree.h>
#include <veska/timerqueue.h>

namespace {

// The tree links live inside the element and are not its first member, so the way back from a node
// to its key goes through rb_entry or container_of.
struct item {
  int key;
  rb_node node;
};

// link points at the child pointer that will be written, starting with the root's own, so an empty
// tree needs no special case. The caller owns the item and must keep it in place while it is
// linked.
void insert(rb_root *root, item *it) {
  rb_node **link = &root->top_node, *parent = nullptr;
  while (*link) {
    parent = *link;
    // Equal keys go right, like the timer queue.
    link = it->key < rb_entry(parent, item, node)->key ? &parent->left : &parent->right;
  }
  // The node must be linked as a leaf first, because the colouring step works upwards from its
  // parent.
  rb_link_node(&it->node, parent, link);
  rb_insert_color(&it->node, root);
}

// Checks every red-black and link invariant below n; returns the black
// height, or -1 after reporting a violation.
int check_subtree(const rb_node *n, const rb_node *parent, int *count) {
  // A missing child counts as black height 1. A red leaf therefore returns 1 and a black leaf 2.
  if (!n) return 1;
  ++*count;
  // Checked before going down, because rebalancing climbs through these links and a wrong one
  // would not show in a walk that only descends.
  if (rb_parent(n) != parent) {
    ADD_FAILURE() << "bad parent link";
    return -1;
  }
  // The parent link and the colour share one word, and this bit belongs to neither.
  if ((n->parent_and_colour & 2) != 0) {
    ADD_FAILURE() << "bit 1 of parent_and_colour set";
    return -1;
  }
  // Needed besides the height check: red nodes add nothing to the black height, so a red chain
  // would go unnoticed there.
  if (rb_is_red(n) && ((n->left && rb_is_red(n->left)) || (n->right && rb_is_red(n->right)))) {
    ADD_FAILURE() << "red node with a red child";
    return -1;
  }
  int key = container_of(n, item, node)->key;
  // Equality is allowed on this side too. Equal keys are inserted to the right, but a rotation can
  // lift the middle one of three and leave an equal key on its left.
  if (n->left && container_of(n->left, item, node)->key > key) {
    ADD_FAILURE() << "order broken on the left";
    return -1;
  }
  if (n->right && container_of(n->right, item, node)->key < key) {
    ADD_FAILURE() << "order broken on the right";
    return -1;
  }
  int lh = check_subtree(n->left, n, count), rh = check_subtree(n->right, n, count);
  // Passes the failure up without reporting it a second time.
  if (lh < 0 || rh < 0) return -1;
  if (lh != rh) {
    ADD_FAILURE() << "black heights differ: " << lh << " vs " << rh;
    return -1;
  }
  return lh + (rb_is_black(n) ? 1 : 0);
}

// Valid tree with exactly the model's keys in order.
void check_tree(const rb_root *root, const std::multiset<int> &model) {
  if (root->top_node) {
    ASSERT_TRUE(rb_is_black(root->top_node)) << "red top";
  }
  int count = 0;
  // A fatal check here leaves only this helper, which is why callers that loop look at HasFailure
  // afterwards.
  ASSERT_GE(check_subtree(root->top_node, nullptr, &count), 0);
  ASSERT_EQ((size_t)count, model.size());
  std::vector<int> forward, backward;
  for (rb_node *n = rb_first(root); n; n = rb_next(n)) forward.push_back(rb_entry(n, item, node)->key);
  for (rb_node *n = rb_last(root); n; n = rb_prev(n)) backward.push_back(rb_entry(n, item, node)->key);
  std::reverse(backward.begin(), backward.end());
  // The subtree check compares a node only with its direct children; the in-order walk catches a
  // key misplaced deeper down.
  EXPECT_EQ(forward, std::vector<int>(model.begin(), model.end()));
  // Walking from the last node exercises rb_last and rb_prev, which must give the same sequence
  // reversed.
  EXPECT_EQ(backward, forward);
}

TEST(RbTree, RandomInsertEraseKeepsInvariants) {
  std::mt19937 rng(20240611);
  // Sized once and not grown, because the tree and both lists hold pointers into it.
  std::vector<item> pool(600);
  std::vector<item *> in_tree, free_items;
  for (auto &it : pool) free_items.push_back(&it);
  rb_root root = RB_ROOT;
  std::multiset<int> model;
  for (int step = 0; step < 6000; step++) {
    // Inserts 55 times in 100 on average, always when the tree is empty and not at all when no
    // item is free, so both branches find something to work on.
    bool do_insert = !free_items.empty() && (in_tree.empty() || rng() % 100 < 55);
    if (do_insert) {
      item *it = free_items.back();
      free_items.pop_back();
      it->key = (int)(rng() % 400);  // duplicates on purpose
      insert(&root, it);
      model.insert(it->key);
      in_tree.push_back(it);
    } else {
      size_t i = rng() % in_tree.size();
      item *it = in_tree[i];
      // Fills the gap with the last entry; the order of this list does not matter.
      in_tree[i] = in_tree.back();
      in_tree.pop_back();
      rb_erase(&it->node, &root);
      RB_CLEAR_NODE(&it->node);
      // Erasing by iterator removes one entry. Erasing by key would drop all the duplicates from
      // the model.
      model.erase(model.find(it->key));
      free_items.push_back(it);
    }
    // Trees of fewer than four nodes are checked at every step: that is cheap and covers changes
    // of the top node.
    if (step % 97 == 0 || in_tree.size() < 4) {
      check_tree(&root, model);
      if (HasFailure()) return;
    }
  }
  check_tree(&root, model);
}

// Links `it` where the key order puts it, with its parent returned.
rb_node *link_by_key(rb_root *root, item *it) {
  rb_node **link = &root->top_node, *parent = nullptr;
  while (*link) {
    parent = *link;
    link = it->key < rb_entry(parent, item, node)->key ? &parent->left : &parent->right;
  }
  rb_link_node(&it->node, parent, link);
  return parent;
}

// Same shape, colours and keys, node for node, in two trees whose nodes sit
// at the same indexes of two arrays.
bool same_tree(const rb_node *a, const item *a_base, const rb_node *b, const item *b_base) {
  if (!a || !b) return a == b;
  const item *ia = container_of(a, item, node), *ib = container_of(b, item, node);
  return ia - a_base == ib - b_base && ia->key == ib->key && rb_is_red(a) == rb_is_red(b) &&
         same_tree(a->left, a_base, b->left, b_base) && same_tree(a->right, a_base, b->right, b_base);
}

// The inline forms do the changes that need no rebalancing themselves. The
// same changes through them and through the general forms must leave the
// same tree, whichever case each change fell into; trees grow and drain to
// empty in turn so that every case comes up.
TEST(RbTree, InlineFormsMatchGeneralForms) {
  constexpr int N = 48;
  std::mt19937 rng(31);
  item fast[N], slow[N];
  rb_root fast_root = RB_ROOT, slow_root = RB_ROOT;
  std::vector<int> in_tree, free_items;
  for (int i = N - 1; i >= 0; i--) free_items.push_back(i);
  int insert_in_place = 0, insert_rebalanced = 0, erase_in_place = 0, erase_rebalanced = 0;
  for (int step = 0; step < 8000; step++) {
    // The bias changes every 200 steps. At 70 against 30 percent a phase drifts by about 80 nodes,
    // more than the 48 there are, so trees both fill up and drain.
    bool growing = (step / 200) % 2 == 0;
    bool do_insert = !free_items.empty() && (in_tree.empty() || rng() % 100 < (growing ? 70u : 30u));
    if (do_insert) {
      int i = free_items.back();
      free_items.pop_back();
      fast[i].key = slow[i].key = (int)(rng() % 32);
      // The parent is kept because its colour decides the counter below, and it has to be read
      // before colouring changes it. Only a red parent calls for rebalancing.
      rb_node *parent = link_by_key(&fast_root, &fast[i]);
      link_by_key(&slow_root, &slow[i]);
      (parent && rb_is_red(parent) ? insert_rebalanced : insert_in_place)++;
      // Both inline spellings: with the parent at hand and read back.
      if (step % 2)
        rb_insert_color(&fast[i].node, parent, &fast_root);
      else
        rb_insert_color(&fast[i].node, &fast_root);
      // Same key, same array index, but through the general form, so any difference in the result
      // comes from the inline one.
      __rb_insert_color(&slow[i].node, &slow_root);
      in_tree.push_back(i);
    } else {
      size_t k = rng() % in_tree.size();
      int i = in_tree[k];
      in_tree[k] = in_tree.back();
      in_tree.pop_back();
      const rb_node *n = &fast[i].node;
      // Read before the erase, which changes the links. A red leaf or a lone node can be removed
      // without changing any black height; other erasures count as rebalanced.
      bool leaf = !n->left && !n->right;
      (leaf && (!rb_parent(n) || rb_is_red(n)) ? erase_in_place : erase_rebalanced)++;
      rb_erase(&fast[i].node, &fast_root);
      __rb_erase(&slow[i].node, &slow_root);
      free_items.push_back(i);
    }
    // Compared after every change, so the reported step is the one where the trees first differ.
    ASSERT_TRUE(same_tree(fast_root.top_node, fast, slow_root.top_node, slow)) << "step " << step;
  }
  // Guards the test itself: without enough changes of each kind, equal trees would prove little.
  EXPECT_GT(insert_in_place, 100);
  EXPECT_GT(insert_rebalanced, 100);
  EXPECT_GT(erase_in_place, 100);
  EXPECT_GT(erase_rebalanced, 100);
}

int augment_rotations;
// The items carry no data derived from their subtrees, so only the rotation callback has anything
// to do: it counts.
void no_propagate(rb_node *, rb_node *) {}
void no_copy(rb_node *, rb_node *) {}
void count_rotation(rb_node *, rb_node *) { augment_rotations++; }
const rb_augment_callbacks counting_callbacks = {no_propagate, no_copy, count_rotation};

// The plain insertion writes the colours it knows instead of rotating: it
// must leave the tree the augmented insertion's rotations leave, through
// recolourings up to the top and single and double rotations on both sides,
// with keys in random, ascending and descending order.
TEST(RbTree, PlainInsertMatchesAugmentedInsert) {
  constexpr int N = 300;
  std::mt19937 rng(77);
  for (int order = 0; order < 3; order++) {
    std::vector<item> plain(N), augmented(N);
    rb_root plain_root = RB_ROOT, augmented_root = RB_ROOT;
    std::multiset<int> model;
    // The counter is global and has to start from zero for each key order.
    augment_rotations = 0;
    for (int i = 0; i < N; i++) {
      // Order 0 draws from 97 keys for 300 items and so repeats them, order 1 rises from 0 to 299,
      // and order 2 falls from 300 to 1.
      int key = order == 0 ? (int)(rng() % 97) : order == 1 ? i : N - i;
      plain[i].key = augmented[i].key = key;
      link_by_key(&plain_root, &plain[i]);
      __rb_insert_color(&plain[i].node, &plain_root);
      link_by_key(&augmented_root, &augmented[i]);
      rb_insert_augmented(&augmented[i].node, &augmented_root, &counting_callbacks);
      model.insert(key);
      ASSERT_TRUE(same_tree(plain_root.top_node, plain.data(), augmented_root.top_node, augmented.data()))
          << "order " << order << " insert " << i;
    }
    check_tree(&plain_root, model);
    // Shows that rotations really took place, so the comparison covered more than recolouring.
    EXPECT_GT(augment_rotations, 100);
  }
}

TEST(RbTree, AscendingKeysErasedInEveryOrder) {
  // Must start sorted: next_permutation then goes through all 7! = 5040 erase orders before it
  // returns false.
  std::vector<int> order = {1, 2, 3, 4, 5, 6, 7};
  do {
    item items[7];
    rb_root root = RB_ROOT;
    std::multiset<int> model;
    for (int k = 1; k <= 7; k++) {
      items[k - 1].key = k;
      insert(&root, &items[k - 1]);
      model.insert(k);
    }
    for (int k : order) {
      rb_erase(&items[k - 1].node, &root);
      model.erase(k);
      check_tree(&root, model);
      if (HasFailure()) return;
    }
    EXPECT_TRUE(RB_EMPTY_ROOT(&root));
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(RbTree, SingleNodeAndClearedState) {
  rb_root root = RB_ROOT;
  EXPECT_EQ(rb_first(&root), nullptr);
  EXPECT_EQ(rb_first_postorder(&root), nullptr);
  item a{5, {}};
  insert(&root, &a);
  EXPECT_EQ(root.top_node, &a.node);
  EXPECT_TRUE(rb_is_black(&a.node));
  EXPECT_EQ(rb_first(&root), &a.node);
  EXPECT_EQ(rb_last(&root), &a.node);
  EXPECT_EQ(rb_next(&a.node), nullptr);
  EXPECT_EQ(rb_prev(&a.node), nullptr);
  rb_erase(&a.node, &root);
  EXPECT_TRUE(RB_EMPTY_ROOT(&root));
  // Erasing does not mark the node itself as unused; this does. Afterwards stepping from it in
  // either direction gives null instead of following old links.
  RB_CLEAR_NODE(&a.node);
  EXPECT_TRUE(RB_EMPTY_NODE(&a.node));
  EXPECT_EQ(rb_next(&a.node), nullptr);
  EXPECT_EQ(rb_prev(&a.node), nullptr);
}

TEST(RbTree, PostorderVisitsChildrenFirst) {
  rb_root root = RB_ROOT;
  item a{1, {}}, b{2, {}}, c{3, {}};
  // Inserting the middle key first gives a top node with two children without any rotation, so the
  // expected order 1, 3, 2 is known.
  insert(&root, &b);
  insert(&root, &a);
  insert(&root, &c);
  std::vector<int> seen;
  for (rb_node *n = rb_first_postorder(&root); n; n = rb_next_postorder(n))
    seen.push_back(rb_entry(n, item, node)->key);
  EXPECT_EQ(seen, (std::vector<int>{1, 3, 2}));

  // A bigger tree: every node after both children, each exactly once.
  std::vector<item> many(100);
  rb_root big = RB_ROOT;
  for (int i = 0; i < 100; i++) {
    // 37 and 100 share no factor, so this gives each key from 0 to 99 once, in scattered order.
    many[i].key = (i * 37) % 100;
    insert(&big, &many[i]);
  }
  std::set<const rb_node *> done;
  item *pos, *n;
  rbtree_postorder_for_each_entry_safe(pos, n, &big, node) {
    if (pos->node.left) {
      EXPECT_TRUE(done.count(pos->node.left));
    }
    if (pos->node.right) {
      EXPECT_TRUE(done.count(pos->node.right));
    }
    // The second member is false if the node was already in the set, which catches a repeated
    // visit.
    EXPECT_TRUE(done.insert(&pos->node).second);
  }
  EXPECT_EQ(done.size(), 100u);
}

TEST(RbTree, ReplaceNodeTakesThePlace) {
  std::vector<item> items(15);
  rb_root root = RB_ROOT;
  std::multiset<int> model;
  for (int i = 0; i < 15; i++) {
    items[i].key = i * 10;
    insert(&root, &items[i]);
    model.insert(i * 10);
  }
  // The new node takes over the links and the colour with no rebalancing, so it must have the same
  // key or the order would break.
  for (int victim : {0, 7, 14, 3}) {
    item *replacement = new item{items[victim].key, {}};
    bool was_black = rb_is_black(&items[victim].node);
    rb_replace_node(&items[victim].node, &replacement->node, &root);
    EXPECT_EQ(rb_is_black(&replacement->node), was_black);
    check_tree(&root, model);
    // Put the original back so the array keeps owning the nodes.
    rb_replace_node(&replacement->node, &items[victim].node, &root);
    // Possible only now: after the second replacement nothing in the tree points to it.
    delete replacement;
  }
  check_tree(&root, model);
}

TEST(RbTree, TypedViewWalksInOrder) {
  item items[4] = {{30, {}}, {10, {}}, {40, {}}, {20, {}}};
  rb_root root = RB_ROOT;
  for (auto &it : items) insert(&root, &it);
  std::vector<int> keys;
  // The member pointer tells the view where the node sits in the item, so the loop yields items
  // and not nodes.
  for (item *it : rb_entries<&item::node>(&root)) keys.push_back(it->key);
  EXPECT_EQ(keys, (std::vector<int>{10, 20, 30, 40}));
}

// --- priority-sorted lists ------------------------------------------------------

struct waiter {
  int tag;
  plist_node pn;
};

std::vector<int> tags_in_order(plist_head *head) {
  std::vector<int> out;
  waiter *w;
  plist_for_each_entry(w, head, pn) out.push_back(w->tag);
  return out;
}

// Follows the second chain, which holds only the first node of each priority. That ring does not
// include the list head, so the walk ends on coming back to its start, and an empty list has to be
// handled beforehand.
std::vector<int> priority_firsts(plist_head *head) {
  std::vector<int> out;
  if (plist_head_empty(head)) return out;
  plist_node *first = plist_first(head), *p = first;
  do {
    out.push_back(container_of(p, waiter, pn)->tag);
    p = list_entry(p->priority_link.next, plist_node, priority_link);
  } while (p != first);
  return out;
}

TEST(Plist, InsertOrdersByPriorityFifoAmongEquals) {
  plist_head head;
  plist_head_init(&head);
  waiter w[4] = {{0, {}}, {1, {}}, {2, {}}, {3, {}}};
  int prios[4] = {5, 3, 5, 1};
  for (int i = 0; i < 4; i++) {
    plist_node_init(&w[i].pn, prios[i]);
    plist_insert(&w[i].pn, &head);
  }
  // Priorities 1, 3, 5, 5 belong to tags 3, 1, 0, 2. The two fives keep their insertion order, and
  // tag 2 is missing from the priority chain because tag 0 already represents 5.
  EXPECT_EQ(tags_in_order(&head), (std::vector<int>{3, 1, 0, 2}));
  EXPECT_EQ(priority_firsts(&head), (std::vector<int>{3, 1, 0}));

  // Removing the first 5 promotes the second one into the priority chain.
  plist_remove(&w[0].pn, &head);
  EXPECT_TRUE(plist_node_empty(&w[0].pn));
  EXPECT_TRUE(list_empty(&w[0].pn.priority_link));
  EXPECT_EQ(tags_in_order(&head), (std::vector<int>{3, 1, 2}));
  EXPECT_EQ(priority_firsts(&head), (std::vector<int>{3, 1, 2}));

  // Inserting a node that is still linked warns.
  host_log_clear();
  plist_head other;
  plist_head_init(&other);
  waiter stray{9, {}};
  plist_node_init(&stray.pn, 4);
  plist_insert(&stray.pn, &other);
  // A fresh node causes no warning, so the one found below comes from the second insert.
  EXPECT_EQ(host_log().find("WARNING"), std::string::npos);
  // This node is still on the first list. Neither list is walked after this point.
  plist_insert(&w[1].pn, &other);
  EXPECT_NE(host_log().find("WARNING"), std::string::npos);
}

TEST(Plist, RandomAgainstStableSortModel) {
  std::mt19937 rng(7);
  plist_head head;
  plist_head_init(&head);
  std::vector<waiter> pool(200);
  std::vector<std::pair<int, int>> model;  // (priority, tag) in insertion order
  for (int i = 0; i < 200; i++) {
    pool[i].tag = i;
    // Priorities run from -3 to 4, which covers negative values and makes long runs of equals
    // among 200 nodes.
    plist_node_init(&pool[i].pn, (int)(rng() % 8) - 3);
    plist_insert(&pool[i].pn, &head);
    model.push_back({pool[i].pn.priority, i});
    if (rng() % 3 == 0) {
      // The victim may be the node just inserted, the first of its priority or one in the middle
      // of a run.
      size_t victim = rng() % model.size();
      plist_remove(&pool[model[victim].second].pn, &head);
      model.erase(model.begin() + (long)victim);
    }
  }
  // The sort must be stable: the model is in insertion order, which is what the list keeps among
  // equals.
  std::stable_sort(model.begin(), model.end(), [](auto &a, auto &b) { return a.first < b.first; });
  std::vector<int> want, want_firsts;
  for (size_t i = 0; i < model.size(); i++) {
    want.push_back(model[i].second);
    if (i == 0 || model[i].first != model[i - 1].first) want_firsts.push_back(model[i].second);
  }
  EXPECT_EQ(tags_in_order(&head), want);
  EXPECT_EQ(priority_firsts(&head), want_firsts);
}

TEST(Plist, RequeueRoundRobinsAmongEquals) {
  plist_head head;
  plist_head_init(&head);
  waiter w[4] = {{0, {}}, {1, {}}, {2, {}}, {3, {}}};
  int prios[4] = {2, 2, 2, 7};
  for (int i = 0; i < 4; i++) {
    plist_node_init(&w[i].pn, prios[i]);
    plist_insert(&w[i].pn, &head);
  }
  // Tag 0 goes behind the other twos. It also led its priority, so the priority chain has to pass
  // to tag 1.
  plist_requeue_node(&w[0].pn, &head);
  EXPECT_EQ(tags_in_order(&head), (std::vector<int>{1, 2, 0, 3}));
  EXPECT_EQ(priority_firsts(&head), (std::vector<int>{1, 3}));
  // The only node of its priority, and the last node: nothing moves.
  plist_requeue_node(&w[3].pn, &head);
  EXPECT_EQ(tags_in_order(&head), (std::vector<int>{1, 2, 0, 3}));
  plist_requeue_node(&w[0].pn, &head);  // last of its priority
  EXPECT_EQ(tags_in_order(&head), (std::vector<int>{1, 2, 0, 3}));
}

// --- timer queues -----------------------------------------------------------------

struct timer {
  int tag;
  timerqueue_node tq;
};

TEST(TimerQueue, EarliestAndEqualTimes) {
  timerqueue q;
  timerqueue_init_head(&q);
  timer a{0, {}}, b{1, {}}, c{2, {}};
  for (timer *t : {&a, &b, &c}) timerqueue_init(&t->tq);
  a.tq.expires = 100;
  b.tq.expires = 100;
  c.tq.expires = 50;
  // Adding returns true only when the new timer becomes the earliest.
  EXPECT_TRUE(timerqueue_add(&q, &a.tq));
  EXPECT_FALSE(timerqueue_add(&q, &b.tq));  // same time: behind a
  EXPECT_EQ(timerqueue_getnext(&q), &a.tq);
  EXPECT_EQ(timerqueue_iterate_next(&a.tq), &b.tq);
  EXPECT_TRUE(timerqueue_add(&q, &c.tq));
  EXPECT_EQ(timerqueue_getnext(&q), &c.tq);

  // Deleting returns whether the queue still holds something, so the last removal below gives
  // false.
  EXPECT_TRUE(timerqueue_del(&q, &c.tq));
  EXPECT_TRUE(RB_EMPTY_NODE(&c.tq.node));
  EXPECT_EQ(timerqueue_getnext(&q), &a.tq);
  EXPECT_TRUE(timerqueue_del(&q, &a.tq));
  EXPECT_EQ(timerqueue_getnext(&q), &b.tq);
  EXPECT_EQ(timerqueue_iterate_next(&b.tq), nullptr);
  EXPECT_EQ(timerqueue_iterate_next(nullptr), nullptr);
  EXPECT_FALSE(timerqueue_del(&q, &b.tq));
  EXPECT_EQ(timerqueue_getnext(&q), nullptr);

  // Deleting a node that is on no queue warns and leaves the queue alone.
  host_log_clear();
  timerqueue_add(&q, &a.tq);
  // b was taken off above and is marked as unlinked. The result is true because a is still queued.
  EXPECT_TRUE(timerqueue_del(&q, &b.tq));
  EXPECT_NE(host_log().find("WARNING"), std::string::npos);
  EXPECT_EQ(timerqueue_getnext(&q), &a.tq);
}

TEST(TimerQueue, RandomAgainstMultimap) {
  std::mt19937 rng(99);
  timerqueue q;
  timerqueue_init_head(&q);
  std::vector<timer> pool(300);
  // A multimap keeps entries with equal keys in insertion order, the same rule the queue follows
  // for equal times.
  std::multimap<ktime_t, int> model;
  std::vector<int> queued;
  for (int i = 0; i < 300; i++) {
    pool[i].tag = i;
    // Marks each node as unqueued, which the search for a free timer below relies on.
    timerqueue_init(&pool[i].tq);
  }
  for (int step = 0; step < 3000; step++) {
    if (queued.size() < 300 && (queued.empty() || rng() % 2)) {
      int i = -1;
      // Finds a timer whenever this branch runs, since fewer than 300 are queued and deletion
      // marks a node as free again.
      for (int k = 0; k < 300; k++)
        if (RB_EMPTY_NODE(&pool[k].tq.node)) {
          i = k;
          break;
        }
      // Only 50 different times for up to 300 timers, so ties are common.
      pool[i].tq.expires = (ktime_t)(rng() % 50);
      // Worked out before the model changes. The comparison is strict because a timer equal to the
      // earliest goes behind it.
      bool became_first = model.empty() || pool[i].tq.expires < model.begin()->first;
      EXPECT_EQ(timerqueue_add(&q, &pool[i].tq), became_first);
      model.insert({pool[i].tq.expires, i});
      queued.push_back(i);
    } else {
      size_t k = rng() % queued.size();
      int i = queued[k];
      queued.erase(queued.begin() + (long)k);
      auto range = model.equal_range(pool[i].tq.expires);
      // Several timers can share the time, so the right entry is found by its index.
      for (auto it = range.first; it != range.second; ++it)
        if (it->second == i) {
          model.erase(it);
          break;
        }
      // The model has already lost the entry, so its emptiness is what the queue should report
      // after the removal.
      EXPECT_EQ(timerqueue_del(&q, &pool[i].tq), !model.empty());
    }
    // Expiry order, first-in first-out among equal times.
    std::vector<int> got, want;
    for (timerqueue_node *n = timerqueue_getnext(&q); n; n = timerqueue_iterate_next(n))
      got.push_back(container_of(n, timer, tq)->tag);
    for (auto &kv : model) want.push_back(kv.second);
    ASSERT_EQ(got, want) << "step " << step;
  }
}

}  // namespace
