// Lists, hash lists, list_sort, bsearch, lock-free lists, lockref and flex arrays.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "host_shim.h"

namespace {
// Before the kernel headers, whose host renames include "sort".
void sort_unique(std::vector<int> &v) {
  // std::unique only drops neighbouring repeats, so the sort must come first; erase then cuts off
  // the leftover tail. {4, 2, 4} becomes {2, 4, 4}, then {2, 4}.
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}
}  // namespace

#include <veska/bsearch.h>
#include <veska/errno.h>
#include <veska/flex_array.h>
#include <veska/list.h>
#include <veska/list_sort.h>
#include <veska/llist.h>
#include <veska/lockref.h>

namespace {

// One element carries a hook for each kind of list, so the same struct serves all the list tests.
// The tests compare `key`; `seq` records insertion order so that a sort can be checked for
// stability.
struct elem {
  int key;
  int seq;
  list_head link;
  hlist_node hnode;
  llist_node lnode;
};

// Follows forward links only, so a broken back link goes unseen here; check_links covers that
// side.
std::vector<int> keys_of(list_head *head) {
  std::vector<int> out;
  elem *e;
  list_for_each_entry(e, head, link) out.push_back(e->key);
  return out;
}

// Both directions agree and every back link matches.
void check_links(list_head *head) {
  // The do-while tests the head's own link before the end condition, so an empty list, whose head
  // must point to itself, is checked too. ASSERT_EQ leaves this helper at the first mismatch,
  // which stops the walk from following a damaged chain, but the calling test goes on.
  list_head *p = head;
  do {
    ASSERT_EQ(p->next->prev, p);
    p = p->next;
  } while (p != head);
}

TEST(List, AddDelMoveSplice) {
  LIST_HEAD(a);
  LIST_HEAD(b);
  elem e[6];
  for (int i = 0; i < 6; i++) e[i].key = i;
  list_add_tail(&e[0].link, &a);
  list_add_tail(&e[1].link, &a);
  list_add(&e[2].link, &a);  // front
  EXPECT_EQ(keys_of(&a), (std::vector<int>{2, 0, 1}));
  EXPECT_TRUE(list_is_last(&e[1].link, &a));
  list_del(&e[0].link);
  EXPECT_EQ(e[0].link.next, LIST_POISON1);
  EXPECT_EQ(keys_of(&a), (std::vector<int>{2, 1}));
  list_add_tail(&e[3].link, &b);
  EXPECT_TRUE(list_is_singular(&b));
  list_add_tail(&e[4].link, &b);
  // The move unlinks 2 from the front of `a` and appends it to `b`, so both lists change in one
  // call.
  list_move_tail(&e[2].link, &b);
  EXPECT_EQ(keys_of(&a), (std::vector<int>{1}));
  EXPECT_EQ(keys_of(&b), (std::vector<int>{3, 4, 2}));
  // The entries of `b` go in front of 1 in their own order. The init form also leaves `b` a valid
  // empty list, which the list_add to `b` below depends on.
  list_splice_init(&b, &a);
  EXPECT_TRUE(list_empty(&b));
  EXPECT_EQ(keys_of(&a), (std::vector<int>{3, 4, 2, 1}));
  list_add(&e[5].link, &b);
  list_splice_tail_init(&b, &a);
  EXPECT_EQ(keys_of(&a), (std::vector<int>{3, 4, 2, 1, 5}));
  check_links(&a);
  // Unlike list_del, this leaves the node pointing to itself, so list_empty can be asked of the
  // node as well as of a head.
  list_del_init(&e[4].link);
  EXPECT_TRUE(list_empty(&e[4].link));
  // After 4 has gone the list is 3, 2, 1, 5; moving 5 to the front gives 5, 3, 2, 1.
  list_move(&e[5].link, &a);
  EXPECT_EQ(keys_of(&a), (std::vector<int>{5, 3, 2, 1}));
  check_links(&a);

  // Removal while walking: the safe walk and the typed view both survive it.
  elem *pos, *n;
  // `n` is fetched before the body runs. list_del poisons the links of `pos`, so a plain walk
  // would step through a poison pointer after removing 3.
  list_for_each_entry_safe(pos, n, &a, link) if (pos->key == 3) list_del(&pos->link);
  EXPECT_EQ(keys_of(&a), (std::vector<int>{5, 2, 1}));
  std::vector<int> seen;
  // The body makes each node point to itself, so the range has to know the next element before the
  // body runs; otherwise the loop would stay on one element.
  for (elem *x : list_entries<&elem::link>(&a)) {
    seen.push_back(x->key);
    list_del_init(&x->link);
  }
  EXPECT_EQ(seen, (std::vector<int>{5, 2, 1}));
  EXPECT_TRUE(list_empty(&a));
}

// Builds a chain with all the insert forms, then removes from the front, the back and during a
// walk. The nodes are initialised first because hlist_unhashed and hlist_del_init rely on a
// defined unhashed state.
TEST(Hlist, AddRemoveAndWalk) {
  HLIST_HEAD(h);
  elem e[4];
  for (int i = 0; i < 4; i++) {
    e[i].key = i;
    INIT_HLIST_NODE(&e[i].hnode);
    EXPECT_TRUE(hlist_unhashed(&e[i].hnode));
  }
  hlist_add_head(&e[0].hnode, &h);
  hlist_add_head(&e[1].hnode, &h);
  // The two head inserts gave 1, 0. Adding 2 behind 0 gives 1, 0, 2, and adding 3 before 0 gives
  // 1, 3, 0, 2.
  hlist_add_behind(&e[2].hnode, &e[0].hnode);
  hlist_add_before(&e[3].hnode, &e[0].hnode);
  std::vector<int> got;
  elem *pos;
  hlist_for_each_entry(pos, &h, hnode) got.push_back(pos->key);
  EXPECT_EQ(got, (std::vector<int>{1, 3, 0, 2}));
  // Removing the first node must move the head's own pointer on to 3, while the last node has no
  // successor whose back pointer needs repair. The walk below would show either going wrong.
  hlist_del_init(&e[1].hnode);  // the first one
  hlist_del(&e[2].hnode);       // the last one
  hlist_node *tmp;
  got.clear();
  hlist_for_each_entry_safe(pos, tmp, &h, hnode) {
    got.push_back(pos->key);
    hlist_del_init(&pos->hnode);
  }
  EXPECT_EQ(got, (std::vector<int>{3, 0}));
  EXPECT_TRUE(hlist_empty(&h));
  hlist_del_init(&e[1].hnode);  // unhashed: nothing happens
  EXPECT_TRUE(hlist_unhashed(&e[1].hnode));

  // The RCU forms keep the same shape.
  hlist_add_head_rcu(&e[0].hnode, &h);
  // Nodes 0 and 1 can be added again because hlist_del_init left both unhashed.
  hlist_add_head_rcu(&e[1].hnode, &h);
  got.clear();
  hlist_for_each_entry_rcu(pos, &h, hnode) got.push_back(pos->key);
  EXPECT_EQ(got, (std::vector<int>{1, 0}));
  hlist_del_rcu(&e[1].hnode);
  // Node 1 was first, so its removal has to be written to the head itself.
  EXPECT_EQ(h.first, &e[0].hnode);
}

// `priv` points to an int that counts the calls. A positive result puts `a` after `b`, and zero
// must keep their order. The subtraction cannot overflow for the keys used with it, 0 to 49.
int cmp_elem(void *priv, list_head *a, list_head *b) {
  ++*(int *)priv;
  return container_of(a, elem, link)->key - container_of(b, elem, link)->key;
}

TEST(ListSort, AgreesWithStableSort) {
  std::mt19937 rng(42);
  // 0 and 1 need no comparison, 256 and 257 lie on either side of a power of two, and 5000 gives
  // long runs of equal keys.
  for (int n : {0, 1, 2, 3, 17, 256, 257, 1000, 5000}) {
    // The vector gets its full size before any node is linked. Growing it later would move the
    // elements and leave the list pointing at old storage.
    std::vector<elem> v(n);
    LIST_HEAD(head);
    for (int i = 0; i < n; i++) {
      v[i].key = (int)(rng() % 50);  // many equal keys: checks stability
      v[i].seq = i;
      list_add_tail(&v[i].link, &head);
    }
    int calls = 0;
    list_sort(&calls, &head, cmp_elem);
    // list_sort relinks nodes but does not move the elements, so `v` is still in insertion order
    // here. The copied links still refer to `v`, which is harmless because the model uses just
    // `key` and `seq`.
    std::vector<elem> model = v;
    std::stable_sort(model.begin(), model.end(), [](const elem &a, const elem &b) { return a.key < b.key; });
    // Comparing `seq` along with `key` makes a swap of two equal keys visible; keys alone would
    // hide it.
    std::vector<std::pair<int, int>> got, want;
    elem *e;
    list_for_each_entry(e, &head, link) got.push_back({e->key, e->seq});
    for (auto &m : model) want.push_back({m.key, m.seq});
    EXPECT_EQ(got, want) << "n=" << n;
    check_links(&head);
    if (n <= 1) {
      EXPECT_EQ(calls, 0);
    }
  }
}

TEST(ListSort, YieldCallbackOnLongSortedTail) {
  // One element merged against a long sorted run: the back-link pass walks
  // the rest without comparing, but calls back every 256 elements.
  std::vector<elem> v(1025);
  LIST_HEAD(head);
  for (int i = 0; i < 1025; i++) {
    // Keys 0 to 1023 ascend and the final element gets -1, so it sorts in front of everything and
    // the other 1024 are left as the remainder of the merge.
    v[i].key = i == 1024 ? -1 : i;
    list_add_tail(&v[i].link, &head);
  }
  struct counter {
    int same = 0;
  } c;
  list_sort(&c, &head, [](void *priv, list_head *a, list_head *b) {
    // A real comparison has two different nodes, so equal pointers identify the periodic callback.
    // The subtraction below then yields 0.
    if (a == b) ((counter *)priv)->same++;
    return container_of(a, elem, link)->key - container_of(b, elem, link)->key;
  });
  EXPECT_GT(c.same, 0);
  EXPECT_EQ(list_first_entry(&head, elem, link)->key, -1);
  check_links(&head);
}

// The key is the first argument and the array element the second, so a negative result means the
// search goes on to the left. Comparing instead of subtracting avoids overflow for distant values.
int cmp_int(const void *key, const void *elt) {
  int a = *(const int *)key, b = *(const int *)elt;
  return a < b ? -1 : a > b;
}

TEST(Bsearch, AgreesWithLowerBound) {
  std::mt19937 rng(3);
  for (int n : {0, 1, 2, 7, 100, 1001}) {
    std::vector<int> v(n);
    // Values run from 0 to 998, so each odd key is a miss between or beside entries, and the keys
    // -2 and 1002 lie outside both ends.
    for (auto &x : v) x = (int)(rng() % 500) * 2;  // even values only
    // Besides ordering the array, this leaves one address for each value, which makes the pointer
    // comparison below exact. With repeats, bsearch could rightly return a different equal
    // element.
    sort_unique(v);
    for (int key = -2; key <= 1002; key++) {
      void *r = bsearch(&key, v.data(), v.size(), sizeof(int), cmp_int);
      auto it = std::lower_bound(v.begin(), v.end(), key);
      if (it != v.end() && *it == key) {
        EXPECT_EQ(r, &*it);
      } else {
        EXPECT_EQ(r, nullptr) << key;
      }
    }
  }
  // No comparison at all on an empty array.
  int key = 1;
  EXPECT_EQ(bsearch(&key, nullptr, 0, sizeof(int),
                    [](const void *, const void *) -> int {
                      // ADD_FAILURE records the failure without returning, so it can be used in a
                      // function that returns int, where an ASSERT macro would not compile.
                      ADD_FAILURE() << "compare called";
                      return 0;
                    }),
            nullptr);
}

TEST(Llist, AddBatchDelFirstReverse) {
  LLIST_HEAD(head);
  elem e[5];
  for (int i = 0; i < 5; i++) e[i].key = i;
  EXPECT_TRUE(llist_empty(&head));
  EXPECT_EQ(llist_del_first(&head), nullptr);
  // The result tells whether the list was empty before the add: true for the first node, false for
  // the second.
  EXPECT_TRUE(llist_add(&e[0].lnode, &head));
  EXPECT_FALSE(llist_add(&e[1].lnode, &head));
  // A prepared chain 2 -> 3 -> 4 goes on at once.
  e[2].lnode.next = &e[3].lnode;
  e[3].lnode.next = &e[4].lnode;
  // Only the first and last node are passed, since the links between them are already set. The
  // list becomes 2, 3, 4, 1, 0.
  EXPECT_FALSE(llist_add_batch(&e[2].lnode, &e[4].lnode, &head));
  EXPECT_EQ(llist_del_first(&head), &e[2].lnode);
  // Detaches 3, 4, 1, 0 in one step, newest first. Reversing it gives 0, 1, 4, 3: the order of
  // arrival for single adds, while the batch comes out back to front.
  llist_node *all = llist_del_all(&head);
  EXPECT_TRUE(llist_empty(&head));
  std::vector<int> got;
  elem *pos, *n;
  llist_for_each_entry_safe(pos, n, llist_reverse_order(all), lnode) got.push_back(pos->key);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 4, 3}));
  EXPECT_EQ(llist_reverse_order(nullptr), nullptr);
}

// Follows one counter through live, zero and dead states. The *_or_lock calls return 0 with the
// lock held, so each such result is followed by spin_unlock before the lock is needed again.
TEST(Lockref, CountsAndDeadState) {
  lockref r{{}, 1};
  lockref_get(&r);
  EXPECT_EQ(r.count, 2);
  EXPECT_EQ(lockref_put_or_lock(&r), 1);
  EXPECT_EQ(r.count, 1);
  // The last reference stays for the caller, who now holds the lock.
  EXPECT_EQ(lockref_put_or_lock(&r), 0);
  EXPECT_EQ(r.count, 1);
  spin_unlock(&r.lock);
  // The -1 result comes with an unchanged count: the next get brings it from 1 to 2.
  EXPECT_EQ(lockref_put_return(&r), -1);
  EXPECT_EQ(lockref_get_or_lock(&r), 1);
  EXPECT_EQ(r.count, 2);
  r.count = 0;
  // A refusal here does not take the lock, unlike lockref_get_or_lock on the next line, which
  // returns 0 holding it.
  EXPECT_EQ(lockref_get_not_zero(&r), 0);
  EXPECT_EQ(lockref_get_or_lock(&r), 0);
  spin_unlock(&r.lock);
  // Zero is not dead: this call may revive a count of 0, where lockref_get_not_zero refuses.
  EXPECT_EQ(lockref_get_not_dead(&r), 1);
  EXPECT_EQ(r.count, 1);
  lockref_mark_dead(&r);
  // Dead is a negative count, so both conditional gets below fail and must leave it at -128.
  EXPECT_EQ(r.count, -128);
  EXPECT_TRUE(__lockref_is_dead(&r));
  EXPECT_EQ(lockref_get_not_dead(&r), 0);
  EXPECT_EQ(lockref_get_not_zero(&r), 0);
  EXPECT_EQ(r.count, -128);
}

// --- flex arrays ------------------------------------------------------------------

const unsigned kInBase = FLEX_ARRAY_BASE_BYTES_LEFT / 4;  // 4-byte elements in the base block

TEST(FlexArray, BaseBlockAndCapacity) {
  flex_array *fa = flex_array_alloc(4, kInBase, GFP_KERNEL);
  ASSERT_NE(fa, nullptr);
  // Elements live in the base block: every one is there, poisoned.
  auto *first = (unsigned char *)flex_array_get(fa, 0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first[0], FLEX_ARRAY_FREE);
  // Index kInBase - 1 is the last valid one; kInBase gives null on get and -ENOSPC on put.
  EXPECT_NE(flex_array_get(fa, kInBase - 1), nullptr);
  EXPECT_EQ(flex_array_get(fa, kInBase), nullptr);
  u32 v = 0x12345678;
  EXPECT_EQ(flex_array_put(fa, kInBase - 1, &v, GFP_KERNEL), 0);
  EXPECT_EQ(*(u32 *)flex_array_get(fa, kInBase - 1), v);
  EXPECT_EQ(flex_array_put(fa, kInBase, &v, GFP_KERNEL), -ENOSPC);
  // The result is the number of parts freed, and an array held in its base block has none.
  EXPECT_EQ(flex_array_shrink(fa), 0);
  flex_array_free(fa);

  // One more element needs parts.
  fa = flex_array_alloc(4, kInBase + 1, GFP_KERNEL);
  ASSERT_NE(fa, nullptr);
  // Parts are created on demand, so an element in range still reads as null until a put or a
  // prealloc reaches its part.
  EXPECT_EQ(flex_array_get(fa, 0), nullptr);
  flex_array_free(fa);

  // The base block holds pointers to parts, so the limit is the number of pointers times the whole
  // elements in one part. An element larger than a part can't be stored at any count.
  unsigned capacity = (unsigned)FLEX_ARRAY_NR_BASE_PTRS * (FLEX_ARRAY_PART_SIZE / 4);
  EXPECT_EQ(flex_array_alloc(4, capacity + 1, GFP_KERNEL), nullptr);
  EXPECT_EQ(flex_array_alloc(FLEX_ARRAY_PART_SIZE + 1, 1, GFP_KERNEL), nullptr);
  fa = flex_array_alloc(4, capacity, GFP_KERNEL);
  ASSERT_NE(fa, nullptr);
  EXPECT_EQ(flex_array_put(fa, capacity - 1, &v, GFP_KERNEL), 0);
  EXPECT_EQ(*(u32 *)flex_array_get(fa, capacity - 1), v);
  flex_array_free(fa);

  // Element size 0 holds nothing.
  fa = flex_array_alloc(0, 0, GFP_KERNEL);
  ASSERT_NE(fa, nullptr);
  EXPECT_EQ(flex_array_get(fa, 0), nullptr);
  // Index 0 already equals the element count, yet the put succeeds and stores nothing, since a
  // size of 0 leaves nothing to copy.
  EXPECT_EQ(flex_array_put(fa, 0, &v, GFP_KERNEL), 0);
  flex_array_free(fa);
  EXPECT_EQ(flex_array_alloc(0, 1, GFP_KERNEL), nullptr);
}

TEST(FlexArray, PartsPutClearShrink) {
  // 12-byte elements: 341 per part, so the part arithmetic is not a shift.
  const unsigned per_part = FLEX_ARRAY_PART_SIZE / 12, total = per_part * 5 + 7;
  flex_array *fa = flex_array_alloc(12, total, GFP_KERNEL);
  ASSERT_NE(fa, nullptr);
  EXPECT_EQ(flex_array_get(fa, per_part * 2), nullptr);
  // An index in range whose part does not exist gives -EINVAL; an index past the end gives
  // -ENOSPC.
  EXPECT_EQ(flex_array_clear(fa, per_part * 2), -EINVAL);
  EXPECT_EQ(flex_array_clear(fa, total), -ENOSPC);
  // Every element of two parts, checked against what was stored.
  for (unsigned n = per_part; n < per_part * 3; n++) {
    unsigned data[3] = {n, ~n, n * 7};
    ASSERT_EQ(flex_array_put(fa, n, data, GFP_KERNEL), 0);
  }
  for (unsigned n = per_part; n < per_part * 3; n++) {
    auto *d = (unsigned *)flex_array_get(fa, n);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d[0], n);
    EXPECT_EQ(d[2], n * 7);
  }
  // The last element of part 0 borders on the first one written; null shows that the puts did not
  // spill into a neighbouring part.
  EXPECT_EQ(flex_array_get(fa, per_part - 1), nullptr);
  // Clearing all of part 1 lets shrink free it; part 2 keeps its data.
  for (unsigned n = per_part; n < per_part * 2; n++) ASSERT_EQ(flex_array_clear(fa, n), 0);
  EXPECT_EQ(flex_array_shrink(fa), 1);
  EXPECT_EQ(flex_array_get(fa, per_part), nullptr);
  EXPECT_NE(flex_array_get(fa, per_part * 2), nullptr);

  EXPECT_EQ(flex_array_prealloc(fa, 0, 0, GFP_KERNEL), 0);
  // A start equal to the total is refused even for a count of 0, while a start in range with a
  // count of 0 succeeds.
  EXPECT_EQ(flex_array_prealloc(fa, total, 0, GFP_KERNEL), -ENOSPC);
  EXPECT_EQ(flex_array_prealloc(fa, 5, 0, GFP_KERNEL), 0);
  EXPECT_EQ(flex_array_prealloc(fa, total - 2, 3, GFP_KERNEL), -ENOSPC);
  // 1 + ~0u wraps to 0 in unsigned arithmetic, so a limit check made on the plain sum would accept
  // this range.
  EXPECT_EQ(flex_array_prealloc(fa, 1, ~0u, GFP_KERNEL), -ENOSPC);
  EXPECT_EQ(flex_array_prealloc(fa, 0, total, GFP_KERNEL), 0);
  // The step of 170 lands in each of the first five parts. The sixth shows up in the count that
  // shrink returns below.
  for (unsigned n = 0; n < total; n += per_part / 2) EXPECT_NE(flex_array_get(fa, n), nullptr);
  // Freshly allocated parts are all poison, so shrink takes all but part 2.
  EXPECT_EQ(flex_array_shrink(fa), 5);
  flex_array_free(fa);

  // With __GFP_ZERO the parts start zeroed, not poisoned.
  fa = flex_array_alloc(12, total, GFP_KERNEL | __GFP_ZERO);
  ASSERT_EQ(flex_array_prealloc(fa, 0, 1, GFP_KERNEL | __GFP_ZERO), 0);
  EXPECT_EQ(((unsigned char *)flex_array_get(fa, 0))[0], 0);
  // Shrink recognises an unused element by its poison bytes, so a zeroed part counts as in use and
  // stays.
  EXPECT_EQ(flex_array_shrink(fa), 0);
  void *ptr = &fa;
  void *element[2] = {ptr, nullptr};  // a whole 12-byte element to copy from
  ASSERT_EQ(flex_array_put(fa, 3, element, GFP_KERNEL), 0);
  // The get reads the pointer stored inside the element, not the element's address. In a part that
  // was never created it gives null.
  EXPECT_EQ(flex_array_get_ptr(fa, 3), ptr);
  EXPECT_EQ(flex_array_get_ptr(fa, per_part * 4), nullptr);
  flex_array_free(fa);
}

}  // namespace
