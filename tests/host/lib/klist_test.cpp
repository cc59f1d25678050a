// Reference-counted lists: iteration across deletion, the put hook's timing,
// insertion positions and starting at a node.
#include <gtest/gtest.h>

#include <vector>

#include <veska/klist.h>

namespace {

struct item {
  int id;
  klist_node node;
};

std::vector<int> g_puts;
int g_gets;

void item_get(klist_node *) { g_gets++; }
void item_put(klist_node *n) { g_puts.push_back(container_of(n, item, node)->id); }

std::vector<int> walk(klist *k) {
  std::vector<int> ids;
  klist_iter it;
  klist_iter_init(k, &it);
  while (klist_node *n = klist_next(&it)) ids.push_back(container_of(n, item, node)->id);
  klist_iter_exit(&it);
  return ids;
}

class KlistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_puts.clear();
    g_gets = 0;
    klist_init(&list, item_get, item_put);
    for (int i = 0; i < 4; i++) items[i].id = i;
  }
  klist list;
  item items[4];
};

TEST_F(KlistTest, AddPositionsAndHooks) {
  klist_add_tail(&items[1].node, &list);
  klist_add_head(&items[0].node, &list);
  klist_add_behind(&items[3].node, &items[1].node);
  klist_add_before(&items[2].node, &items[3].node);
  EXPECT_EQ(walk(&list), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(g_gets, 4);
  EXPECT_TRUE(klist_node_attached(&items[2].node));
  klist_del(&items[2].node);
  EXPECT_FALSE(klist_node_attached(&items[2].node));
  EXPECT_EQ(g_puts, (std::vector<int>{2}));
  EXPECT_EQ(walk(&list), (std::vector<int>{0, 1, 3}));
  klist_iter it;
  klist_iter_init(&list, &it);
  std::vector<int> back;
  while (klist_node *n = klist_prev(&it)) back.push_back(container_of(n, item, node)->id);
  EXPECT_EQ(back, (std::vector<int>{3, 1, 0}));
}

// The node an iterator stands on stays linked (dead) until the iterator
// moves on; only then is it unlinked and the put hook called.
TEST_F(KlistTest, DeleteUnderIterator) {
  for (auto &i : items) klist_add_tail(&i.node, &list);
  klist_iter it;
  klist_iter_init(&list, &it);
  ASSERT_EQ(klist_next(&it), &items[0].node);
  ASSERT_EQ(klist_next(&it), &items[1].node);
  klist_del(&items[1].node);
  EXPECT_TRUE(g_puts.empty());
  EXPECT_TRUE(klist_node_attached(&items[1].node));
  // A second iterator skips the dead node.
  EXPECT_EQ(walk(&list), (std::vector<int>{0, 2, 3}));
  EXPECT_EQ(klist_next(&it), &items[2].node);
  EXPECT_EQ(g_puts, (std::vector<int>{1}));
  EXPECT_FALSE(klist_node_attached(&items[1].node));
  klist_iter_exit(&it);
  EXPECT_EQ(g_puts, (std::vector<int>{1}));
}

TEST_F(KlistTest, IterInitNode) {
  for (auto &i : items) klist_add_tail(&i.node, &list);
  klist_iter it;
  klist_iter_init_node(&list, &it, &items[2].node);
  EXPECT_EQ(klist_next(&it), &items[3].node);
  klist_iter_exit(&it);
  // A node whose count already reached 0 cannot be a starting point: the
  // walk begins at the head instead.
  item gone{9, {}};
  gone.node.n_ref.refcount = 0;
  klist_iter_init_node(&list, &it, &gone.node);
  EXPECT_EQ(klist_next(&it), &items[0].node);
  klist_iter_exit(&it);
}

}  // namespace
