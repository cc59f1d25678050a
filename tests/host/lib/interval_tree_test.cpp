// Interval trees over red-black trees: overlap queries against a brute
// force over a random sequence of inserts and removals, insertion order of
// equal intervals, insert-after, and queries outside every interval.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "host_shim.h"

#include <veska/interval_tree.h>

namespace {

struct span {
  unsigned long first, last;
  rb_node rb;
  unsigned long sub_last;
  int id;
};

unsigned long span_first(const span *s) { return s->first; }
unsigned long span_last(const span *s) { return s->last; }
using tree = interval_tree<span, &span::rb, &span::sub_last, span_first, span_last>;

std::vector<int> query(rb_root *root, unsigned long first, unsigned long last) {
  std::vector<int> ids;
  for (span *s = tree::iter_first(root, first, last); s; s = tree::iter_next(s, first, last)) ids.push_back(s->id);
  return ids;
}

// Every node's subtree last is the largest last below it.
unsigned long check(rb_node *n, bool *ok) {
  if (!n) return 0;
  span *s = tree::of(n);
  unsigned long v = std::max({s->last, check(n->left, ok), check(n->right, ok)});
  if (v != s->sub_last) *ok = false;
  return v;
}

TEST(IntervalTree, RandomOperationsMatchBruteForce) {
  std::mt19937 rng(1234);
  std::vector<span> pool(300);
  std::vector<bool> in(pool.size());
  rb_root root = RB_ROOT;
  for (int step = 0; step < 5000; step++) {
    size_t i = rng() % pool.size();
    if (in[i]) {
      tree::remove(&pool[i], &root);
      in[i] = false;
    } else {
      pool[i].first = rng() % 1000;
      pool[i].last = pool[i].first + rng() % 50;
      pool[i].id = (int)i;
      tree::insert(&pool[i], &root);
      in[i] = true;
    }
    bool ok = true;
    check(root.top_node, &ok);
    ASSERT_TRUE(ok) << "step " << step;
    unsigned long qf = rng() % 1100, ql = qf + rng() % 30;
    std::vector<int> found = query(&root, qf, ql);
    std::set<int> got(found.begin(), found.end()), want;
    for (size_t j = 0; j < pool.size(); j++)
      if (in[j] && pool[j].first <= ql && pool[j].last >= qf) want.insert((int)j);
    ASSERT_EQ(found.size(), got.size()) << "step " << step;
    ASSERT_EQ(got, want) << "step " << step;
  }
}

TEST(IntervalTree, EqualIntervalsInInsertionOrderAndInsertAfter) {
  span a{5, 5}, b{5, 5}, c{5, 5}, d{5, 5}, e{1, 9};
  a.id = 1, b.id = 2, c.id = 3, d.id = 4, e.id = 5;
  rb_root root = RB_ROOT;
  tree::insert(&a, &root);
  tree::insert(&b, &root);
  tree::insert(&c, &root);
  // A fork places the child's copy right after its parent.
  tree::insert_after(&d, &a, &root);
  tree::insert(&e, &root);
  EXPECT_EQ(query(&root, 5, 5), (std::vector<int>{5, 1, 4, 2, 3}));
  bool ok = true;
  check(root.top_node, &ok);
  EXPECT_TRUE(ok);
  // Before every first and after every last: nothing.
  EXPECT_TRUE(query(&root, 0, 0).empty());
  EXPECT_TRUE(query(&root, 10, 20).empty());
  EXPECT_EQ(query(&root, 9, 9), (std::vector<int>{5}));
}

}  // namespace
