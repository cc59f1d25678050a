// The resource tree's allocation and claims: room found at an alignment
// within a constraint (and a node moved when it already sits somewhere),
// busy regions claimed inside windows and released by their exact range,
// a muxed claim waiting for its holder, the classification of a memory
// range against the named RAM nodes, window list entries, and the split
// reservation around what is already claimed.
#include <veska/errno.h>
#include <veska/ioport.h>
#include <veska/list.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/string.h>

#include "thread_helpers.h"

namespace {

constexpr resource node(u32 start, u32 end, const char *name, unsigned long flags = IORESOURCE_MEM) {
  return {.start = start, .end = end, .name = name, .flags = flags, .parent = nullptr, .sibling = nullptr, .child = nullptr};
}

resource_size_t start_plus_0x100(void *data, const resource *avail, resource_size_t, resource_size_t) {
  (*(int *)data)++;
  return avail->start + 0x100;
}

}  // namespace

SELFTEST(resource, allocate_aligned_within_constraint) {
  resource root = node(0, 0xffff, "root");
  resource low = node(0, 0xfff, "low"), mid = node(0x2000, 0x2fff, "mid");
  ASSERT_TRUE(request_resource(&root, &low) == 0 && request_resource(&root, &mid) == 0);

  struct {
    resource_size_t size, min, max, align;
    int want;
    resource_size_t want_start;
  } cases[] = {
      {0x800, 0, 0xffff, 0x1000, 0, 0x1000},      // the gap after a child at the root's start
      {0x1000, 0, 0xffff, 0x800, 0, 0x3000},      // the first gap is now too small
      {0x1000, 0x5000, 0xffff, 0x4000, 0, 0x8000},  // clipped to min, then aligned
      {0x4001, 0, 0x9fff, 1, -EBUSY, 0},            // 0x4000-0x7fff is one short
      {0x10000, 0, 0xffff, 1, -EBUSY, 0},
  };
  static resource got[ARRAY_SIZE(cases)];
  for (unsigned i = 0; i < ARRAY_SIZE(cases); i++) {
    auto &c = cases[i];
    got[i] = node(0, 0, "alloc");
    EXPECT_EQ(allocate_resource(&root, &got[i], c.size, c.min, c.max, c.align, nullptr, nullptr), c.want);
    if (c.want) continue;
    EXPECT_EQ(got[i].start, c.want_start);
    EXPECT_EQ(resource_size(&got[i]), c.size);
    EXPECT_TRUE(got[i].parent == &root);
  }

  // The alignment function picks the start inside the gap; a node with no
  // valid address yet gets one.
  resource unset = node(0, 0, "unset", IORESOURCE_MEM | IORESOURCE_UNSET);
  EXPECT_EQ(allocate_resource(&root, &unset, 0x100, 0, 0xffff, 1, nullptr, nullptr), 0);
  EXPECT_EQ(release_resource(&unset), 0);
  int calls = 0;
  resource picked = node(0, 0, "picked");
  EXPECT_EQ(allocate_resource(&root, &picked, 0x100, 0x9000, 0xffff, 0x1000, start_plus_0x100, &calls), 0);
  EXPECT_EQ(picked.start, 0x9100u);
  EXPECT_TRUE(calls >= 1);

  // Reallocation: growing in place keeps the node where it is; a node
  // with a child that would have to move cannot.
  resource *grown = &got[1];  // 0x3000-0x3fff, free after it up to 0x7fff
  EXPECT_EQ(allocate_resource(&root, grown, 0x2000, 0x3000, 0xffff, 0x1000, nullptr, nullptr), 0);
  EXPECT_EQ(grown->start, 0x3000u);
  EXPECT_EQ(grown->end, 0x4fffu);
  resource child = node(0x8000, 0x80ff, "child");
  ASSERT_TRUE(request_resource(&got[2], &child) == 0);
  EXPECT_EQ(allocate_resource(&root, &got[2], 0x5000, 0xb000, 0xffff, 0x1000, nullptr, nullptr), -EBUSY);
  EXPECT_EQ(got[2].start, 0x8000u);
  // Without its child it moves.
  EXPECT_EQ(release_resource(&child), 0);
  EXPECT_EQ(allocate_resource(&root, &got[2], 0x1000, 0xc000, 0xffff, 0x1000, nullptr, nullptr), 0);
  EXPECT_EQ(got[2].start, 0xc000u);
  EXPECT_TRUE(got[2].parent == &root);
}

SELFTEST(resource, regions_claimed_inside_windows) {
  resource root = node(0, 0xffff, "ports", IORESOURCE_IO);
  resource window = node(0x1000, 0x1fff, "window", IORESOURCE_IO);
  ASSERT_TRUE(request_resource(&root, &window) == 0);
  resource *r = __request_region(&root, 0x1000, 0x1000, "dev", 0);
  ASSERT_TRUE(r != nullptr);
  EXPECT_TRUE(r->parent == &window);
  EXPECT_EQ(r->flags, (unsigned long)(IORESOURCE_IO | IORESOURCE_BUSY));
  EXPECT_STREQ(r->name, "dev");
  EXPECT_TRUE(__request_region(&root, 0x1800, 0x10, "again", 0) == nullptr);
  // Only the exact range releases; the warning names the range asked for.
  __release_region(&root, 0x1000, 0x800);
  EXPECT_TRUE(window.child == r);
  __release_region(&root, 0x1000, 0x1000);
  EXPECT_TRUE(window.child == nullptr);
  resource *again = __request_region(&root, 0x1800, 0x10, "again", 0);
  ASSERT_TRUE(again != nullptr);
  __release_region(&root, 0x1800, 0x10);
}

namespace {

constinit resource muxed_root = node(0, 0xffff, "muxed", IORESOURCE_IO);
bool second_claimed;

int claim_muxed(void *) {
  resource *r = __request_region(&muxed_root, 0x2e, 2, "second", IORESOURCE_MUXED);
  second_claimed = r != nullptr;
  __release_region(&muxed_root, 0x2e, 2);
  return 0;
}

}  // namespace

SELFTEST(resource, muxed_claim_waits_for_holder) {
  resource *first = __request_region(&muxed_root, 0x2e, 2, "first", IORESOURCE_MUXED);
  ASSERT_TRUE(first != nullptr);
  // Without the muxed flag a claim fails at once.
  EXPECT_TRUE(__request_region(&muxed_root, 0x2e, 2, "plain", 0) == nullptr);
  static test_thread t;
  second_claimed = false;
  ASSERT_TRUE(test_thread_start(&t, claim_muxed, nullptr, "muxed"));
  test_sleep(3);
  EXPECT_FALSE(second_claimed);
  EXPECT_TRUE(muxed_root.child == first);
  __release_region(&muxed_root, 0x2e, 2);
  EXPECT_TRUE(test_thread_join(&t, 20));
  EXPECT_TRUE(second_claimed);
  EXPECT_TRUE(muxed_root.child == nullptr);
}

SELFTEST(resource, classify_against_named_ram) {
  resource *ram = iomem_resource.child;
  ASSERT_TRUE(ram != nullptr && strcmp(ram->name, "System RAM") == 0);
  // Right after RAM: a window of our own, or what already lies there (a
  // PCI host's memory window follows 256 MiB of RAM).
  resource own = node(ram->end + 1, ram->end + 0x10000, "device window");
  resource *dev = &own;
  if (ram->sibling && ram->sibling->start == ram->end + 1)
    dev = ram->sibling;
  else
    ASSERT_TRUE(request_resource(&iomem_resource, &own) == 0);
  EXPECT_EQ(iomem_region_classify(ram->start + 0x1000, 0x1000, "System RAM"), REGION_INTERSECTS);
  EXPECT_EQ(iomem_region_classify(ram->end - 0xfff, 0x2000, "System RAM"), REGION_MIXED);
  EXPECT_EQ(iomem_region_classify(dev->start, 0x1000, "System RAM"), REGION_DISJOINT);
  if (dev == &own) {
    EXPECT_EQ(iomem_region_classify(own.end + 1, 0x1000, "System RAM"), REGION_DISJOINT);
    EXPECT_EQ(release_resource(&own), 0);
    // From RAM into no node at all: only the part inside RAM is RAM.
    EXPECT_EQ(iomem_region_classify(ram->end - 0xfff, 0x2000, "System RAM"), REGION_MIXED);
    EXPECT_EQ(iomem_region_classify(ram->end - 0x1fff, 0x2000, "System RAM"), REGION_INTERSECTS);
  }
  // The name must match as well as the flags.
  EXPECT_EQ(iomem_region_classify(ram->start + 0x1000, 0x1000, "Other RAM"), REGION_DISJOINT);
}

SELFTEST(resource, window_list_entries) {
  LIST_HEAD(windows);
  resource own = node(0x100, 0x1ff, "own");
  resource_entry *a = resource_list_create_entry(nullptr, 16);
  resource_entry *b = resource_list_create_entry(&own, 0);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->res == &a->__res);
  EXPECT_TRUE(b->res == &own);
  const u8 *extra = (const u8 *)(a + 1);
  unsigned nonzero = 0;
  for (int i = 0; i < 16; i++) nonzero += extra[i] != 0;
  EXPECT_EQ(nonzero, 0u);
  list_add_tail(&a->node, &windows);
  list_add_tail(&b->node, &windows);
  resource_list_free(&windows);
  EXPECT_TRUE(list_empty(&windows));
}

SELFTEST(resource, reserve_split_around_claims) {
  resource root = node(0, 0xffff, "root", IORESOURCE_IO);
  resource a = node(0x100, 0x1ff, "a", IORESOURCE_IO), b = node(0x400, 0x4ff, "b", IORESOURCE_IO);
  ASSERT_TRUE(request_resource(&root, &a) == 0 && request_resource(&root, &b) == 0);
  resource_reserve_split(&root, 0, 0x7ff, "split");
  const u32 want[][2] = {{0, 0xff}, {0x100, 0x1ff}, {0x200, 0x3ff}, {0x400, 0x4ff}, {0x500, 0x7ff}};
  unsigned n = 0;
  for (resource *p = root.child; p; p = p->sibling, n++) {
    if (n >= ARRAY_SIZE(want)) break;
    EXPECT_EQ(p->start, want[n][0]);
    EXPECT_EQ(p->end, want[n][1]);
    if (p != &a && p != &b) {
      EXPECT_STREQ(p->name, "split");
      EXPECT_EQ(p->flags, (unsigned long)IORESOURCE_BUSY);
    }
  }
  EXPECT_EQ(n, 5u);
  // Past the root: clipped when it overlaps, refused when it does not.
  resource_reserve_split(&root, 0xff00, 0x1ffff, "clipped");
  resource_reserve_split(&root, 0x10000, 0x1ffff, "outside");
  resource *last = root.child;
  while (last->sibling) last = last->sibling;
  EXPECT_STREQ(last->name, "clipped");
  EXPECT_EQ(last->start, 0xff00u);
  EXPECT_EQ(last->end, 0xffffu);
  for (resource *p = root.child, *next; p; p = next) {
    next = p->sibling;
    if (p != &a && p != &b) __release_region(&root, p->start, resource_size(p));
  }
  EXPECT_TRUE(root.child == &a && a.sibling == &b && b.sibling == nullptr);
}
