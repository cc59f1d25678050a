// Swap areas on the RAM test disk: header checks, priorities, slot counts
// with continuation pages, cache claims, a full area, the free slots of
// partly used clusters, discard of freed clusters, invalid entries, readahead windows and the page I/O with its
// error reports. The messages these print are checked by the boot test.
#include <veska/bdev.h>
#include <veska/blkdev.h>
#include <veska/irqflags.h>
#include <veska/kdev_t.h>
#include <veska/mm.h>
#include <veska/mmap.h>
#include <veska/sched.h>
#include <veska/page-flags.h>
#include <veska/pagemap.h>
#include <veska/printk.h>
#include <veska/rmap.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/swap.h>
#include <veska/swapfile.h>
#include <veska/vmalloc.h>
#include <veska/workqueue.h>
#include <veska/writeback.h>
#include "swap_test.h"
#include "vfs_test.h"

namespace {

// The count byte of an entry's slot.
u8 map_byte(swap_entry e) { return swap_areas[swp_type(e)]->swap_map[swp_offset(e)]; }

// A slot with n uses and no cache page.
swap_entry slot_with_uses(int n) {
  swap_entry e = swap_slot_alloc();
  if (!e) return 0;
  for (int i = 0; i < n; i++)
    if (swap_dup(e)) return 0;
  swapcache_release(e);
  return e;
}

// Drops a page the case put in the swap cache, with its slot's cache bit.
void drop_cached(swap_entry e) {
  page *p = find_get_page(swap_address_space(e), e);
  if (!p) return;
  wait_on_page_locked(p);
  lock_page(p);
  if (PageSwapCache(p)) swapcache_delete(p);
  unlock_page(p);
  put_page(p);
}

int cont_pages(swap_info *si, unsigned long offset) {
  page *head = vmalloc_to_page(si->swap_map + offset);
  if (page_private(head) != SWAP_CONT_MARK) return 0;
  int n = 0;
  page *p;
  list_for_each_entry(p, &head->lru, lru) n++;
  return n;
}

constexpr unsigned SMALL = 2048;  // sectors: 256 slots

}  // namespace

SELFTEST(swap, header_checks) {
  static const u32 all_bad[] = {1, 2, 3, 4, 5, 6, 7};
  static const u32 bad_zero[] = {0};
  struct hcase {
    const char *what;
    swap_header_fields h;
    unsigned sectors;
    long want;
  };
  const hcase cases[] = {
      {"no signature", {.signature = false}, 64, -EINVAL},
      {"version 2", {.version = 2}, 64, -EINVAL},
      {"other byte order", {.other_order = true}, 64, 0},
      {"longer than the disk", {.last_page = 64}, 64, -EINVAL},
      {"every slot bad", {.nr_bad = 7, .bad = all_bad}, 64, -EINVAL},
      {"bad slot 0", {.nr_bad = 1, .bad = bad_zero}, 64, -EINVAL},
      {"too many bad slots", {.nr_bad = 638, .bad = nullptr, .other_order = true}, 64, -EINVAL},
  };
  for (const hcase &c : cases) {
    swap_test_disk d(c.sectors);
    if (!d.ok()) SELFTEST_SKIP("no memory for a test disk");
    swap_header_fields h = c.h;
    int nr_bad = h.nr_bad;
    if (!h.bad && nr_bad > 8) h.nr_bad = 0;  // the count alone is what is refused
    d.header(h);
    if (!h.bad && nr_bad > 8) *(u32 *)(test_disk_sector(d.td, 2, true) + 8) = __builtin_bswap32((u32)nr_bad);
    long r = d.swapon();
    if (r != c.want) printk("swaptest: %s gave %ld\n", c.what, r);
    EXPECT_EQ(r, c.want);
    if (!r) {
      swap_info *si = d.area();
      ASSERT_TRUE(si);
      EXPECT_EQ(si->pages, c.sectors / 8 - 1);
      EXPECT_EQ(d.swapoff(), 0l);
    }
  }
  // Flags outside the interface, and an area that is not swap.
  swap_test_disk d(SMALL);
  if (!d.ok()) SELFTEST_SKIP("no memory for a test disk");
  d.header({});
  EXPECT_EQ(d.swapon(0x80000), -EINVAL);
  EXPECT_EQ(d.swapoff(), -EINVAL);
  {
    as_user u(1000, 1000);
    ASSERT_TRUE(u.ok);
    EXPECT_EQ(d.swapon(), -EPERM);
    EXPECT_EQ(d.swapoff(), -EPERM);
  }
  // A second swapon of the same device is refused while it is claimed.
  EXPECT_EQ(d.swapon(), 0l);
  EXPECT_EQ(d.swapon(), -EBUSY);
}

SELFTEST(swap, oversized_header_is_truncated) {
  // 2.5 GiB of disk, memory only for what is written: 600,000 slots in
  // the header, 524,288 enabled.
  swap_test_disk big(2621440 * 2, false, false, true);
  if (!big.ok()) SELFTEST_SKIP("no memory for a test disk");
  big.header({.last_page = 600000});
  long r = big.swapon();
  // Its slot map alone is 512 KiB of vmalloc space.
  if (r == -ENOMEM) SELFTEST_SKIP("no memory for the slot map of 524,288 slots");
  EXPECT_EQ(r, 0l);
  swap_info *si = big.area();
  if (!r && si) {
    EXPECT_EQ(si->max, 524288u);
    EXPECT_EQ(si->pages, 524287u);
  }
  // The same header on a disk smaller than the truncated area.
  swap_test_disk small(SMALL);
  if (!small.ok()) SELFTEST_SKIP("no memory for a test disk");
  small.header({.last_page = 600000});
  EXPECT_EQ(small.swapon(), -EINVAL);
}

SELFTEST(swap, automatic_priorities_stay_dense) {
  swap_test_disk a(SMALL), b(SMALL), c(SMALL);
  if (!a.ok() || !b.ok() || !c.ok()) SELFTEST_SKIP("no memory for three test disks");
  a.header({});
  b.header({});
  c.header({});
  ASSERT_TRUE(a.swapon() == 0 && b.swapon() == 0 && c.swapon() == 0);
  int pa = a.area()->prio;
  EXPECT_EQ(b.area()->prio, pa - 1);
  EXPECT_EQ(c.area()->prio, pa - 2);
  EXPECT_EQ(a.swapoff(), 0l);
  EXPECT_EQ(b.area()->prio, pa);
  EXPECT_EQ(c.area()->prio, pa - 1);
}

SELFTEST(swap, equal_priorities_take_turns) {
  swap_test_disk a(SMALL), b(SMALL);
  if (!a.ok() || !b.ok()) SELFTEST_SKIP("no memory for two test disks");
  a.header({});
  b.header({});
  ASSERT_TRUE(a.swapon(SWAP_FLAG_PREFER | 30000) == 0 && b.swapon(SWAP_FLAG_PREFER | 30000) == 0);
  swap_entry e[4];
  for (auto &x : e) x = swap_slot_alloc();
  for (auto x : e) ASSERT_TRUE(x);
  EXPECT_NE(swp_type(e[0]), swp_type(e[1]));
  EXPECT_EQ(swp_type(e[0]), swp_type(e[2]));
  EXPECT_EQ(swp_type(e[1]), swp_type(e[3]));
  for (auto x : e) swapcache_release(x);
}

SELFTEST(swap, counts_continue_in_pages) {
  swap_test_disk d(SMALL);
  if (!d.ok()) SELFTEST_SKIP("no memory for a test disk");
  d.header({});
  ASSERT_TRUE(d.swapon(SWAP_FLAG_PREFER | 32767) == 0);
  swap_info *si = d.area();
  swap_entry e = slot_with_uses(62);
  ASSERT_TRUE(e && swp_type(e) == (unsigned)si->type);
  unsigned long off = swp_offset(e);
  EXPECT_EQ(map_byte(e), SWAP_MAP_MAX);
  // The 63rd use needs a continuation page; swap_dup adds it.
  EXPECT_EQ(swap_dup(e), 0);
  EXPECT_EQ(map_byte(e), COUNT_CONTINUED);
  EXPECT_EQ(cont_pages(si, off), 1);
  EXPECT_EQ(swap_slot_count(si, off), 63ul);
  swap_release(e);
  EXPECT_EQ(map_byte(e), SWAP_MAP_MAX);
  EXPECT_EQ(swap_slot_count(si, off), 62ul);
  // 62 + 63 * 128 takes a second page.
  for (int i = 0; i < 63 * 128; i++)
    if (swap_dup(e)) break;
  EXPECT_EQ(swap_slot_count(si, off), 62ul + 63 * 128);
  EXPECT_EQ(cont_pages(si, off), 2);
  for (unsigned long n = swap_slot_count(si, off); n; n--) swap_release(e);
  EXPECT_EQ(map_byte(e), 0);
  EXPECT_TRUE(si->flags & SWP_CONTINUED);
}

SELFTEST(swap, claims_and_shared_memory_slots) {
  swap_test_disk d(SMALL);
  if (!d.ok()) SELFTEST_SKIP("no memory for a test disk");
  d.header({});
  ASSERT_TRUE(d.swapon(SWAP_FLAG_PREFER | 32767) == 0);
  swap_info *si = d.area();
  swap_entry e = swap_slot_alloc();
  ASSERT_TRUE(e && swp_type(e) == (unsigned)si->type);
  EXPECT_EQ(swap_dup(e), 0);
  EXPECT_EQ(swapcache_claim(e), -EEXIST);
  swapcache_release(e);
  EXPECT_EQ(swapcache_claim(e), 0);
  swapcache_release(e);
  swap_release(e);
  EXPECT_EQ(swapcache_claim(e), -ENOENT);                              // free
  EXPECT_EQ(swapcache_claim(swp_entry((unsigned)si->type, 0)), -ENOENT);  // the header
  // A shared-memory slot holds one uncounted reference: a dup leaves it.
  e = swap_slot_alloc();
  ASSERT_TRUE(e);
  EXPECT_EQ(swap_shmem_claim(e), 0);
  EXPECT_EQ(map_byte(e), (u8)(SWAP_MAP_SHMEM | SWAP_HAS_CACHE));
  EXPECT_EQ(swap_dup(e), 0);
  EXPECT_EQ(map_byte(e), (u8)(SWAP_MAP_SHMEM | SWAP_HAS_CACHE));
  swap_release(e);
  EXPECT_EQ(map_byte(e), SWAP_HAS_CACHE);
  swapcache_release(e);
  EXPECT_EQ(map_byte(e), 0);
}

SELFTEST(swap, full_area_leaves_the_available_list) {
  swap_test_disk d(64);  // 7 usable slots
  if (!d.ok()) SELFTEST_SKIP("no memory for a test disk");
  d.header({});
  ASSERT_TRUE(d.swapon(SWAP_FLAG_PREFER | 32767) == 0);
  swap_info *si = d.area();
  swap_entry e[7];
  for (auto &x : e) {
    x = swap_slot_alloc();
    ASSERT_TRUE(x && swp_type(x) == (unsigned)si->type);
  }
  EXPECT_EQ(si->inuse_pages, 7u);
  EXPECT_EQ(si->highest_bit, 0u);
  EXPECT_TRUE(plist_node_empty(&si->avail_list));
  swapcache_release(e[3]);
  EXPECT_FALSE(plist_node_empty(&si->avail_list));
  EXPECT_EQ(si->highest_bit, (u32)swp_offset(e[3]));
  swap_entry again = swap_slot_alloc();
  EXPECT_EQ(again, e[3]);
  for (auto x : e) swapcache_release(x);
}

// On a non-rotational area whose clusters are all partly used, the free
// slots are still found: fill it, free every other slot, and every freed
// slot is handed out again before the area counts as full.
SELFTEST(swap, partly_used_clusters_give_their_free_slots) {
  swap_test_disk d(SMALL * 2, true);  // 511 usable slots, two clusters
  if (!d.ok()) SELFTEST_SKIP("no memory for a test disk");
  d.header({});
  ASSERT_TRUE(d.swapon(SWAP_FLAG_PREFER | 32767) == 0);
  swap_info *si = d.area();
  ASSERT_TRUE(si->cluster_info);
  const u32 n = si->pages;
  swap_entry *e = (swap_entry *)kzalloc(n * sizeof(*e), gfp_kernel);
  if (!e) SELFTEST_SKIP("no memory for the entries");
  u32 taken = 0;
  for (; taken < n; taken++) {
    swap_entry x = swap_slot_alloc();
    if (!x || swp_type(x) != (unsigned)si->type) {
      if (x) swapcache_release(x);
      break;
    }
    e[taken] = x;
  }
  EXPECT_EQ(taken, n);
  EXPECT_EQ(si->highest_bit, 0u);
  u32 freed = 0;
  for (u32 i = 0; i < taken; i += 2, freed++) swapcache_release(e[i]);
  // No cluster is wholly free now.
  EXPECT_TRUE(si->free_clusters.head.word & CLUSTER_FLAG_NEXT_NULL);
  u32 again = 0;
  for (; again < freed; again++) {
    swap_entry x = swap_slot_alloc();
    if (!x || swp_type(x) != (unsigned)si->type) {
      if (x) swapcache_release(x);
      break;
    }
  }
  EXPECT_EQ(again, freed);
  EXPECT_EQ(si->inuse_pages, n);
  u32 cached = 0;
  for (u32 i = 0; i < taken; i++) cached += map_byte(e[i]) == SWAP_HAS_CACHE;
  EXPECT_EQ(cached, taken);  // the freed slots themselves came back
  swap_entry none = swap_slot_alloc();
  EXPECT_TRUE(!none || swp_type(none) != (unsigned)si->type);
  if (none) swapcache_release(none);
  for (u32 i = 0; i < taken; i++) swapcache_release(e[i]);
  EXPECT_EQ(si->inuse_pages, 0u);
  kfree(e);
}

SELFTEST(swap, freed_cluster_waits_for_its_discard) {
  swap_test_disk d(SMALL * 2, true, true);  // 512 slots, two clusters
  if (!d.ok()) SELFTEST_SKIP("no memory for a test disk");
  d.header({});
  ASSERT_TRUE(d.swapon(SWAP_FLAG_PREFER | 32767 | SWAP_FLAG_DISCARD | SWAP_FLAG_DISCARD_PAGES) == 0);
  swap_info *si = d.area();
  ASSERT_TRUE(si->cluster_info);
  EXPECT_EQ(si->flags & (SWP_SOLIDSTATE | SWP_DISCARDABLE | SWP_AREA_DISCARD | SWP_PAGE_DISCARD),
            SWP_SOLIDSTATE | SWP_DISCARDABLE | SWP_PAGE_DISCARD);
  swap_entry e = swap_slot_alloc();
  ASSERT_TRUE(e && swp_type(e) == (unsigned)si->type);
  unsigned long base = swp_offset(e) & ~(unsigned long)(SWAPFILE_CLUSTER - 1);
  int bad = 0;
  {
    // The discard work must not run between the release and the look.
    irq_save_guard g;
    swapcache_release(e);
    for (unsigned i = 0; i < SWAPFILE_CLUSTER; i++) bad += si->swap_map[base + i] == SWAP_MAP_BAD;
  }
  EXPECT_EQ(bad, (int)SWAPFILE_CLUSTER);
  flush_work(&si->discard_work);
  bad = 0;
  for (unsigned i = 0; i < SWAPFILE_CLUSTER; i++) bad += si->swap_map[base + i] != 0;
  // The header slot of cluster 0 stays bad.
  EXPECT_EQ(bad, base ? 0 : 1);
  EXPECT_EQ(si->inuse_pages, 0u);
}

SELFTEST(swap, invalid_entries_change_nothing) {
  swap_test_disk d(SMALL);
  if (!d.ok()) SELFTEST_SKIP("no memory for a test disk");
  d.header({});
  ASSERT_TRUE(d.swapon(SWAP_FLAG_PREFER | 32767) == 0);
  swap_info *si = d.area();
  long free_before = swap_free_slots;
  u32 inuse = si->inuse_pages;
  swap_release(swp_entry(31, 1));                              // Bad swap file entry
  swap_release(swp_entry((unsigned)si->type, si->max + 5));    // Bad swap offset entry
  swap_release(swp_entry((unsigned)si->type, 17));             // Unused swap offset entry
  EXPECT_EQ(swap_free_slots, free_before);
  EXPECT_EQ(si->inuse_pages, inuse);
  EXPECT_EQ(si->swap_map[17], 0);
  // An area switched off is an unused file entry.
  int type = si->type;
  EXPECT_EQ(d.swapoff(), 0l);
  swap_release(swp_entry((unsigned)type, 1));                  // Unused swap file entry
}

SELFTEST(swap, readahead_windows) {
  swap_test_disk d(SMALL);
  if (!d.ok()) SELFTEST_SKIP("no memory for a test disk");
  d.header({});
  ASSERT_TRUE(d.swapon(SWAP_FLAG_PREFER | 32767) == 0);
  swap_info *si = d.area();
  swap_entry e[16];
  for (auto &x : e) {
    x = slot_with_uses(1);
    ASSERT_TRUE(x && swp_type(x) == (unsigned)si->type);
  }
  unsigned t = (unsigned)si->type;
  unsigned max = 1u << swap_cluster_shift;
  struct rcase {
    int hits, last_window;
    unsigned long prev, fault;
    unsigned long first, last;  // slots expected in the cache
  };
  // Slots are numbered from 1 in the order allocated.
  const rcase cases[] = {
      {4, 0, 100, 3, 1, max - 1},  // 4 hits: 6 rounded up; never slot 0
      {0, 1, 100, 3, 3, 3},        // no hits, not adjacent: the slot alone
      {0, 1, 3, 4, 4, 5},          // adjacent to the last: a window of 2
      {5, 0, 100, 9, 8, 8 + max - 1},
  };
  for (const rcase &c : cases) {
    swap_readahead_hits = c.hits;
    swap_readahead_last_window = c.last_window;
    swap_readahead_prev_offset = c.prev;
    page *p = swap_readahead(swp_entry(t, c.fault), gfp_kernel, nullptr, 0);
    ASSERT_TRUE(p);
    wait_on_page_locked(p);
    put_page(p);
    for (unsigned long o = 0; o <= 16; o++) {
      page *q = find_get_page(swap_address_space(swp_entry(t, o)), swp_entry(t, o));
      bool want = o >= c.first && o <= c.last;
      if ((q != nullptr) != want) printk("swaptest: fault %lu slot %lu cached %d\n", c.fault, o, q != nullptr);
      EXPECT_EQ(q != nullptr, want);
      if (q) {
        EXPECT_TRUE(PageUptodate(q) || PageLocked(q));
        put_page(q);
      }
    }
    for (unsigned long o = 1; o <= 16; o++) drop_cached(swp_entry(t, o));
  }
  for (auto x : e) swap_release(x);
}

SELFTEST(swap, page_io_round_trip_and_errors) {
  swap_test_disk d(SMALL);
  if (!d.ok()) SELFTEST_SKIP("no memory for a test disk");
  d.header({});
  ASSERT_TRUE(d.swapon(SWAP_FLAG_PREFER | 32767) == 0);
  swap_info *si = d.area();
  page *p = alloc_page(gfp_kernel);
  ASSERT_TRUE(p);
  u32 *w = (u32 *)page_address(p);
  for (unsigned i = 0; i < PAGE_SIZE / 4; i++) w[i] = 0x5a000000u | i;
  __page_flag_set(p, PG_locked);
  __page_flag_set(p, PG_swapbacked);
  __page_flag_set(p, PG_uptodate);
  ASSERT_TRUE(swapcache_add_new(p) == 1);
  swap_entry e = page_private(p);
  EXPECT_EQ((int)swp_type(e), (int)si->type);
  EXPECT_TRUE(PageDirty(p));
  ASSERT_TRUE(swap_dup(e) == 0);  // a user, as an unmapped entry would be
  writeback_request wbc = {};
  wbc.sync_mode = WB_SYNC_ALL;
  (void)clear_page_dirty_for_io(p);
  EXPECT_EQ(swap_writepage(p, &wbc), 0);
  wait_on_page_writeback(p);
  lock_page(p);
  EXPECT_FALSE(PageDirty(p));
  swapcache_delete(p);  // the cache's reference
  unlock_page(p);
  put_page(p);          // ours: the page is gone, the slot keeps the data
  EXPECT_EQ(map_byte(e), 1);
  page *q = swapcache_read_async(e, gfp_kernel, nullptr, 0);
  ASSERT_TRUE(q);
  wait_on_page_locked(q);
  EXPECT_TRUE(PageUptodate(q));
  u32 *r = (u32 *)page_address(q);
  unsigned same = 0;
  for (unsigned i = 0; i < PAGE_SIZE / 4; i++) same += r[i] == (0x5a000000u | i);
  EXPECT_EQ(same, (unsigned)(PAGE_SIZE / 4));
  put_page(q);
  drop_cached(e);

  // A read that fails leaves the page not up to date; a write that fails
  // leaves it dirty with its error flag.
  d.td->fail_sector = swp_offset(e) * 8;
  d.td->fail_error = -EIO;
  q = swapcache_read_async(e, gfp_kernel, nullptr, 0);
  ASSERT_TRUE(q);
  wait_on_page_locked(q);
  EXPECT_FALSE(PageUptodate(q));
  EXPECT_TRUE(PageError(q));
  lock_page(q);
  page_flag_clear(q, PG_error);
  page_flag_set(q, PG_uptodate);
  EXPECT_EQ(__swap_writepage(q, &wbc, swap_write_end_io), 0);
  wait_on_page_writeback(q);
  EXPECT_TRUE(PageDirty(q));
  EXPECT_TRUE(PageError(q));
  d.td->fail_error = 0;
  put_page(q);
  drop_cached(e);
  swap_release(e);
  EXPECT_EQ(map_byte(e), 0);
}

SELFTEST(swap, swapoff_interrupted_leaves_the_area_on) {
  swap_test_disk a(SMALL), b(SMALL);
  if (!a.ok() || !b.ok()) SELFTEST_SKIP("no memory for two test disks");
  a.header({});
  b.header({});
  ASSERT_TRUE(a.swapon() == 0 && b.swapon() == 0);
  swap_info *si = a.area();
  int prio = si->prio, other = b.area()->prio;
  // A slot in use, so that the pass has something to bring back.
  si->swap_map[5] = 1;
  si->inuse_pages++;
  si->lowest_bit = 6;
  __atomic_sub_fetch(&swap_free_slots, 1, __ATOMIC_RELAXED);
  set_thread_flag(TIF_SIGPENDING);
  long r = a.swapoff();
  clear_thread_flag(TIF_SIGPENDING);
  EXPECT_EQ(r, -EINTR);
  EXPECT_TRUE(si->flags & SWP_WRITEOK);
  EXPECT_FALSE(plist_node_empty(&si->avail_list));
  EXPECT_EQ((int)si->prio, prio);
  EXPECT_EQ((int)b.area()->prio, other);
  swap_release(swp_entry((unsigned)si->type, 5));
  EXPECT_EQ(si->inuse_pages, 0u);
  EXPECT_EQ(a.swapoff(), 0l);
  EXPECT_EQ((int)b.area()->prio, prio);
}
