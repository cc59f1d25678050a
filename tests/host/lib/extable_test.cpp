// Exception tables: sorting by unsigned address, binary search, trimming of
// a module's start-up entries.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include <veska/extable.h>
#include <veska/module.h>

namespace {

TEST(Extable, SortOrdersUnsignedAndKeepsPairs) {
  std::mt19937 rng(8);
  std::vector<extable_entry> t(775);
  for (auto &e : t) {
    // Clearing the low two bits gives word-aligned addresses. The fixup is the complement of the
    // address, so each pair can be checked after the sort without keeping a copy.
    e.insn = rng() & ~3u;  // addresses on both sides of 0x80000000
    e.fixup = ~e.insn;
  }
  // These two neighbours straddle the sign bit. A signed comparison would put 0x80000000 before
  // 0x7ffffffc.
  t[0].insn = 0x80000000u;
  t[0].fixup = ~t[0].insn;
  t[1].insn = 0x7ffffffcu;
  t[1].fixup = ~t[1].insn;
  exception_table_sort(t.data(), t.data() + t.size());
  for (size_t i = 1; i < t.size(); i++) ASSERT_LE(t[i - 1].insn, t[i].insn) << i;
  for (auto &e : t) ASSERT_EQ(e.fixup, ~e.insn);
  // Sorting a sorted table leaves it sorted.
  std::vector<extable_entry> again = t;
  exception_table_sort(again.data(), again.data() + again.size());
  for (size_t i = 0; i < t.size(); i++) ASSERT_EQ(again[i].insn, t[i].insn);

  for (size_t i = 0; i < t.size(); i += 7) {
    // The search takes a pointer to the last entry, whereas the sort takes one past the end. Only
    // the address is compared, as random entries may repeat.
    const extable_entry *e = exception_table_search(t.data(), t.data() + t.size() - 1, t[i].insn);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->insn, t[i].insn);
  }
}

TEST(Extable, SearchEdges) {
  extable_entry one[1] = {{0x80001000u, 0x80002000u}};
  EXPECT_EQ(exception_table_search(one, one, 0x80001000u), &one[0]);
  EXPECT_EQ(exception_table_search(one, one, 0x80000ffcu), nullptr);
  EXPECT_EQ(exception_table_search(one, one, 0x80001004u), nullptr);
  // A last pointer below the first means no entries, and the search must not read one.
  EXPECT_EQ(exception_table_search(one, one - 1, 0x80001000u), nullptr);  // empty range

  extable_entry t[] = {{0x100, 1}, {0x200, 2}, {0x300, 3}, {0x80000000u, 4}};
  const extable_entry *last = t + 3;
  EXPECT_EQ(exception_table_search(t, last, 0x180), nullptr);  // between entries
  EXPECT_EQ(exception_table_search(t, last, 0x80), nullptr);   // below all
  EXPECT_EQ(exception_table_search(t, last, 0x90000000u), nullptr);
  for (auto &e : t) EXPECT_EQ(exception_table_search(t, last, e.insn), &e);
}

// A module whose init block is [0x1000, 0x2000), over the given table.
module module_over(const extable_entry *t, unsigned n) {
  // Value initialisation zeroes the fields that are not set here.
  module m{};
  m.extable = t;
  m.num_exentries = n;
  m.module_init = (void *)(uintptr_t)0x1000;
  m.init_size = 0x1000;
  return m;
}

// Entries are dropped from each end until one lies outside the init block. Here 0x1000 and 0x1ffc
// go from the front, 0x1008 and 0x1004 from the back. 0x1800 lies inside the block but between
// core entries, so it stays and three entries remain from t + 2.
TEST(Extable, TrimDropsInitEntriesAtBothEnds) {
  // Core entries in between stay.
  const extable_entry t[] = {{0x1000, 0}, {0x1ffc, 0}, {0x3000, 0}, {0x1800, 0},
                             {0x4000, 0}, {0x1004, 0}, {0x1008, 0}};
  module m = module_over(t, 7);
  exception_table_trim_init(&m);
  EXPECT_EQ(m.extable, t + 2);
  EXPECT_EQ(m.num_exentries, 3u);

  const extable_entry all_init[] = {{0x1000, 0}, {0x1100, 0}};
  m = module_over(all_init, 2);
  exception_table_trim_init(&m);
  EXPECT_EQ(m.num_exentries, 0u);

  // The nearest addresses outside the block: 0x0ffc is one word below it and 0x2000 is its
  // exclusive end.
  const extable_entry none[] = {{0x0ffc, 0}, {0x2000, 0}};
  m = module_over(none, 2);
  exception_table_trim_init(&m);
  EXPECT_EQ(m.extable, none);
  EXPECT_EQ(m.num_exentries, 2u);
}

}  // namespace
