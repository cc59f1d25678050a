// The page cache on a small fixture: a file of its own with a counting
// readpage and writepage on a backing device that accounts dirty pages.
// Readahead windows as a sequential reader grows them, insertion over a
// shadow entry, truncation of whole and partial pages, invalidation,
// write-out of dirty pages with its counters, the dirty-limit throttle
// pausing a writer, and backing-device registration and settings.
#include <veska/swap.h>
#include <veska/backing-dev.h>
#include <veska/errno.h>
#include <veska/fs.h>
#include <veska/jiffies.h>
#include <veska/mm.h>
#include <veska/pagemap.h>
#include <veska/read_write.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/irqflags.h>
#include <veska/mmzone.h>
#include <veska/selftest.h>
#include <veska/device.h>
#include <veska/string.h>
#include <veska/timer.h>
#include <veska/sysfs.h>
#include <veska/uio.h>
#include <veska/writeback.h>

namespace {

int readpages_done, writepages_done;

int fixture_readpage(file *, page *p) {
  readpages_done++;
  u32 *w = (u32 *)page_address(p);
  for (unsigned i = 0; i < PAGE_SIZE / 4; i++) w[i] = (u32)p->index;
  SetPageUptodate(p);
  unlock_page(p);
  return 0;
}

// Writes complete at once, as from a device with no queue.
int fixture_writepage(page *p, writeback_request *) {
  writepages_done++;
  (void)set_page_writeback(p);
  unlock_page(p);
  end_page_writeback(p);
  return 0;
}

constinit const address_space_operations fixture_aops = {.writepage = fixture_writepage,
                                                         .readpage = fixture_readpage};

// A file without a file system: its inode, super block, device and open
// file record.
struct fixture {
  super_block sb;
  inode ino;
  file f;
  backing_dev bdi;
  bool ok;
  address_space *m() { return &ino.i_data; }
};

void fixture_init(fixture *fx, loff_t size, unsigned long ra_pages) {
  fx->sb.s_maxbytes = MAX_LFS_FILESIZE;
  fx->sb.s_bdi = &fx->bdi;
  fx->sb.s_op = &empty_sops;
  fx->ok = bdi_init(&fx->bdi) == 0;
  fx->bdi.ra_pages = ra_pages;
  inode *ino = &fx->ino;
  ino->i_sb = &fx->sb;
  ino->i_mode = S_IFREG | 0644;
  ino->i_blkbits = PAGE_SHIFT;
  ino->i_size = size;
  address_space *m = &ino->i_data;
  ino->i_mapping = m;
  m->host = ino;
  INIT_RADIX_TREE(&m->page_tree, gfp_atomic);
  m->i_mmap = RB_ROOT;
  __init_rwsem(&m->i_mmap_rwsem, "fixture", nullptr);
  INIT_LIST_HEAD(&m->private_list);
  m->a_ops = &fixture_aops;
  mapping_set_gfp_mask(m, gfp_kernel);
  fx->f.f_mapping = m;
  fx->f.f_inode = ino;
  fx->f.f_flags = O_NOATIME;
  fx->f.f_mode = FMODE_READ;
  file_ra_state_init(&fx->f.f_ra, m);
  readpages_done = writepages_done = 0;
}

// The fixture of one case, gone with it (pages, device and all).
struct [[nodiscard]] fixture_scope {
  fixture *fx;
  fixture_scope(loff_t size, unsigned long ra_pages) : fx((fixture *)kzalloc(sizeof(fixture), GFP_KERNEL)) {
    if (fx) fixture_init(fx, size, ra_pages);
  }
  ~fixture_scope() {
    if (!fx) return;
    // Completions arm the period timer of the domain; a case leaves no
    // timer behind for the cases after it.
    if (del_timer(&global_wb_domain.period_timer)) global_wb_domain.period_end = 0;
    truncate_inode_pages_final(fx->m());
    if (fx->ok) bdi_exit_writeback(&fx->bdi);
    kfree(fx);
  }
  fixture_scope(const fixture_scope &) = delete;
  fixture_scope &operator=(const fixture_scope &) = delete;
};

// Reads n pages' worth at page index, the way read(2) does.
ssize_t read_pages(fixture *fx, unsigned long index, unsigned long n) {
  void *sink = kmalloc(PAGE_SIZE, GFP_KERNEL);
  if (!sink) return -ENOMEM;
  ssize_t total = 0;
  for (unsigned long i = 0; i < n; i++) {
    kvec v = {sink, PAGE_SIZE};
    iov_iter it;
    iov_iter_kvec(&it, ITER_KVEC | READ, &v, 1, PAGE_SIZE);
    io_control_block cb;
    init_io_control_block(&cb, &fx->f);
    cb.ki_pos = (loff_t)(index + i) << PAGE_SHIFT;
    ssize_t r = generic_file_read_iter(&cb, &it);
    if (r < 0) {
      total = r;
      break;
    }
    total += r;
  }
  kfree(sink);
  return total;
}

}  // namespace

SELFTEST(pagecache, readahead_windows_grow_on_sequential_reads) {
  // The file's 194 pages must stay cached while the windows are checked.
  if (global_page_state(NR_FREE_PAGES) < 512) SELFTEST_SKIP("needs 2 MiB free for the file's pages");
  struct size_case {
    unsigned long req, max, init;
  };
  static const size_case sizes[] = {{1, 32, 4}, {2, 32, 4}, {4, 32, 8}, {5, 32, 16}, {9, 32, 32}, {64, 32, 32}};
  for (const size_case &c : sizes) EXPECT_EQ(ra_init_size(c.req, c.max), c.init);
  EXPECT_EQ(ra_next_size(1, 32), 4ul);
  EXPECT_EQ(ra_next_size(16, 32), 32ul);

  fixture_scope scope(200 * PAGE_SIZE, 32);
  ASSERT_TRUE(scope.fx && scope.fx->ok);
  fixture &fx = *scope.fx;
  file_ra_state *ra = &fx.f.f_ra;
  EXPECT_EQ(read_pages(&fx, 0, 1), (ssize_t)PAGE_SIZE);
  // The first window: 4 pages, the mark on page 1.
  EXPECT_EQ(ra->start, 0ul);
  EXPECT_EQ(ra->size, 4u);
  EXPECT_EQ(ra->async_size, 3u);
  EXPECT_EQ(readpages_done, 4);
  // Reading on hits the marks: each window starts where the last ended,
  // four times larger while small, twice, then at the maximum.
  static const unsigned long windows[][2] = {{4, 8}, {12, 16}, {28, 32}, {60, 32}, {92, 32}, {124, 32}};
  unsigned seen = 0;
  for (unsigned long i = 1; i < 100; i++) {
    unsigned long before = ra->start;
    EXPECT_EQ(read_pages(&fx, i, 1), (ssize_t)PAGE_SIZE);
    if (ra->start == before) continue;
    if (seen < 6) {
      EXPECT_EQ(ra->start, windows[seen][0]);
      EXPECT_EQ((unsigned long)ra->size, windows[seen][1]);
      EXPECT_EQ((unsigned long)ra->async_size, windows[seen][1]);
    }
    seen++;
  }
  EXPECT_EQ(seen, 6u);
  // Every page came from a window, each read once.
  EXPECT_EQ(readpages_done, 156);
  // A random read far away: just the page asked for, the state untouched.
  unsigned long start = ra->start;
  int before = readpages_done;
  EXPECT_EQ(read_pages(&fx, 170, 1), (ssize_t)PAGE_SIZE);
  EXPECT_EQ(readpages_done, before + 1);
  EXPECT_EQ(ra->start, start);
  // A request larger than the maximum: one window of it, doubled at once.
  page_cache_sync_readahead(fx.m(), ra, &fx.f, 130, 64);
  EXPECT_EQ(ra->start, 130ul);
  EXPECT_EQ(ra->size, 64u);
  EXPECT_EQ(ra->async_size, 32u);
  // Windows stop at the end of the file.
  EXPECT_EQ(page_cache_next_hole(fx.m(), 130, 100), 194ul);
  EXPECT_EQ(fx.m()->nrpages, 194ul);
  // Past the end of the file nothing is read.
  EXPECT_EQ(ra_read_window(fx.m(), &fx.f, 199, 8, 0), 1ul);
  EXPECT_EQ(ra_read_window(fx.m(), &fx.f, 200, 8, 0), 0ul);
}

SELFTEST(pagecache, insertion_lookup_and_shadow_entries) {
  fixture_scope scope(16 * PAGE_SIZE, 0);
  ASSERT_TRUE(scope.fx && scope.fx->ok);
  fixture &fx = *scope.fx;
  address_space *m = fx.m();
  page *p = pagecache_get_page(m, 3, FGP_CREAT, gfp_kernel);  // without FGP_LOCK: warns, locks anyway
  ASSERT_TRUE(p);
  EXPECT_TRUE(PageLocked(p));
  EXPECT_EQ(m->nrpages, 1ul);
  page *q = alloc_page(gfp_kernel);
  ASSERT_TRUE(q);
  EXPECT_EQ(add_to_page_cache_lru(q, m, 3, gfp_kernel), -EEXIST);
  EXPECT_FALSE(PageLocked(q));
  // Removing with a shadow leaves it in the slot; inserting over it takes it.
  void *shadow = (void *)(uintptr_t)0x1232;
  {
    irq_save_guard g;
    page_cache_remove_locked(p, shadow);
  }
  unlock_page(p);
  put_page(p);  // the cache's reference
  put_page(p);  // the lookup's
  EXPECT_EQ(m->nrpages, 0ul);
  EXPECT_EQ(m->nrshadows, 1ul);
  EXPECT_EQ(find_get_entry(m, 3), shadow);
  EXPECT_EQ(add_to_page_cache_lru(q, m, 3, gfp_kernel), 0);
  EXPECT_EQ(m->nrshadows, 0ul);
  EXPECT_EQ(find_get_entry(m, 3), (void *)q);
  put_page(q);
  unlock_page(q);
  put_page(q);
  // Holes around cached pages.
  EXPECT_EQ(page_cache_next_hole(m, 3, 1), 4ul);
  EXPECT_EQ(page_cache_next_hole(m, 0, 8), 0ul);
  EXPECT_EQ(page_cache_prev_hole(m, 3, 1), 3ul - 1);
  // Truncation takes shadow entries out too.
  lock_page(q);
  {
    irq_save_guard g;
    page_cache_remove_locked(q, shadow);
  }
  unlock_page(q);
  put_page(q);
  EXPECT_EQ(m->nrshadows, 1ul);
  truncate_inode_pages(m, 0);
  EXPECT_EQ(m->nrshadows, 0ul);
  EXPECT_TRUE(find_get_entry(m, 3) == nullptr);
  // A recorded error comes back once, even without pages to wait on.
  mapping_set_error(m, -ENOSPC);
  EXPECT_EQ(filemap_write_and_wait(m), -ENOSPC);
  EXPECT_EQ(filemap_write_and_wait(m), 0);
}

// A page alone in its leaf is replaced in its slot: the same tree node
// holds the new page, so no node is freed and none needs allocating (an
// allocation that could fail after the old page had left).
SELFTEST(pagecache, replacement_keeps_the_slot_and_its_node) {
  fixture_scope scope(1024 * PAGE_SIZE, 0);
  ASSERT_TRUE(scope.fx && scope.fx->ok);
  address_space *m = scope.fx->m();
  static constexpr unsigned long indexes[] = {0, 300};
  for (unsigned long index : indexes) {
    page *old = pagecache_get_page(m, index, FGP_CREAT | FGP_LOCK, gfp_kernel);
    ASSERT_TRUE(old);
    radix_tree_node *before, *after;
    void **slot;
    ASSERT_TRUE(radix_tree_lookup_node(&m->page_tree, index, &before, &slot) == old);
    page *np = alloc_page(gfp_kernel);
    ASSERT_TRUE(np);
    lock_page(np);
    unsigned long pages = m->nrpages;
    EXPECT_EQ(replace_page_cache_page(old, np, gfp_atomic), 0);
    EXPECT_TRUE(radix_tree_lookup_node(&m->page_tree, index, &after, &slot) == np);
    EXPECT_TRUE(after == before);
    EXPECT_TRUE(old->mapping == nullptr);
    EXPECT_TRUE(np->mapping == m && np->index == index);
    EXPECT_EQ(m->nrpages, pages);
    unlock_page(old);
    put_page(old);  // the lookup's; the cache's went with the replacement
    unlock_page(np);
    put_page(np);  // the allocation's; the cache holds its own
  }
}

SELFTEST(pagecache, truncation_zeroes_partial_pages_and_drops_the_rest) {
  fixture_scope scope(4 * PAGE_SIZE, 0);
  ASSERT_TRUE(scope.fx && scope.fx->ok);
  fixture &fx = *scope.fx;
  address_space *m = fx.m();
  for (unsigned long i = 0; i < 4; i++) {
    page *p = read_cache_page_gfp(m, i, gfp_kernel);
    ASSERT_TRUE(!IS_ERR(p));
    put_page(p);
  }
  EXPECT_EQ(m->nrpages, 4ul);
  // A hole inside one page: zeroed, no page goes.
  truncate_inode_pages_range(m, PAGE_SIZE + 8, PAGE_SIZE + 15);
  page *p = find_get_page(m, 1);
  ASSERT_TRUE(p);
  u32 *w = (u32 *)page_address(p);
  EXPECT_EQ(w[1], 1u);
  EXPECT_EQ(w[2], 0u);
  EXPECT_EQ(w[3], 0u);
  EXPECT_EQ(w[4], 1u);
  put_page(p);
  EXPECT_EQ(m->nrpages, 4ul);
  // Truncating into page 1 zeroes its tail and drops pages 2 and 3.
  truncate_inode_pages(m, PAGE_SIZE + 400);
  EXPECT_EQ(m->nrpages, 2ul);
  p = find_get_page(m, 1);
  ASSERT_TRUE(p);
  EXPECT_EQ(((u32 *)page_address(p))[99], 1u);
  EXPECT_EQ(((u32 *)page_address(p))[100], 0u);
  EXPECT_EQ(((u32 *)page_address(p))[1023], 0u);
  put_page(p);
  EXPECT_TRUE(find_get_page(m, 2) == nullptr);
  // invalidate_mapping_pages leaves a dirty page and counts what went.
  p = find_lock_page(m, 1);
  (void)__set_page_dirty_nobuffers(p);
  unlock_page(p);
  put_page(p);
  // Pages still in the per-CPU LRU batch hold a reference of it: drained
  // first, so only the cache holds the clean page.
  lru_add_drain_local();
  EXPECT_EQ(invalidate_mapping_pages(m, 0, ~0ul), 1ul);
  EXPECT_EQ(m->nrpages, 1ul);
  // The dirty page cannot be laundered here: invalidation reports it.
  EXPECT_EQ(invalidate_inode_pages2(m), -EBUSY);
  p = find_lock_page(m, 1);
  cancel_dirty_page(p);
  unlock_page(p);
  put_page(p);
  EXPECT_EQ(invalidate_inode_pages2(m), 0);
  EXPECT_EQ(m->nrpages, 0ul);
}

SELFTEST(pagecache, write_out_cleans_dirty_pages_and_counts_them) {
  fixture_scope scope(8 * PAGE_SIZE, 0);
  ASSERT_TRUE(scope.fx && scope.fx->ok);
  fixture &fx = *scope.fx;
  address_space *m = fx.m();
  long dirty0 = global_page_state(NR_FILE_DIRTY), written0 = global_page_state(NR_WRITTEN);
  for (unsigned long i = 0; i < 8; i++) {
    page *p = find_or_create_page(m, i, gfp_kernel);
    ASSERT_TRUE(p);
    SetPageUptodate(p);
    EXPECT_EQ(set_page_dirty(p), 1);
    EXPECT_EQ(set_page_dirty(p), 0);
    unlock_page(p);
    put_page(p);
  }
  EXPECT_EQ(global_page_state(NR_FILE_DIRTY) - dirty0, 8);
  EXPECT_EQ(wb_stat(&fx.bdi.wb, WB_RECLAIMABLE), 8);
  EXPECT_TRUE(mapping_tagged(m, PAGECACHE_TAG_DIRTY));
  // A cyclic background pass with a budget of 3 writes 3 pages and
  // remembers where it stopped.
  writeback_request wbc = {};
  wbc.nr_to_write = 3;
  wbc.range_cyclic = 1;
  EXPECT_EQ(mapping_do_writepages(m, &wbc), 0);
  EXPECT_EQ(writepages_done, 3);
  EXPECT_EQ(m->writeback_index, 2ul);
  // A data-integrity write of everything cleans the rest and waits.
  EXPECT_EQ(filemap_write_and_wait(m), 0);
  EXPECT_EQ(writepages_done, 8);
  EXPECT_FALSE(mapping_tagged(m, PAGECACHE_TAG_DIRTY));
  EXPECT_FALSE(mapping_tagged(m, PAGECACHE_TAG_WRITEBACK));
  EXPECT_EQ(global_page_state(NR_FILE_DIRTY), dirty0);
  EXPECT_EQ(global_page_state(NR_WRITTEN) - written0, 8);
  EXPECT_EQ(wb_stat(&fx.bdi.wb, WB_WRITTEN), 8);
  EXPECT_EQ(wb_stat(&fx.bdi.wb, WB_RECLAIMABLE), 0);
}

SELFTEST(pagecache, writers_over_the_free_run_ceiling_are_paused) {
  fixture_scope scope(64 * PAGE_SIZE, 0);
  ASSERT_TRUE(scope.fx && scope.fx->ok);
  fixture &fx = *scope.fx;
  address_space *m = fx.m();
  unsigned long saved_bytes = vm_dirty_bytes, saved_bg = dirty_background_bytes;
  int saved_ratio = vm_dirty_ratio, saved_bg_ratio = dirty_background_ratio;
  long base = global_page_state(NR_FILE_DIRTY) + global_page_state(NR_WRITEBACK);
  // Thresholds: 64 pages above what is dirty now, background at 32.
  EXPECT_EQ(dirty_bytes_set((unsigned long)(base + 64) * PAGE_SIZE), 0);
  EXPECT_EQ(vm_dirty_ratio, 0);
  EXPECT_EQ(dirty_background_bytes_set((unsigned long)(base + 32) * PAGE_SIZE), 0);
  unsigned long bg, thresh;
  dirty_thresholds_global(&bg, &thresh);
  EXPECT_EQ(thresh, (unsigned long)base + 64);
  EXPECT_EQ(bg, (unsigned long)base + 32);
  task_struct *t = current;
  // Below the free-run ceiling a writer only learns when to look again.
  t->nr_dirtied = 40;
  t->nr_dirtied_pause = 32;
  unsigned long pauses = dirty_throttle_pauses;
  balance_dirty_pages_ratelimited(m);
  EXPECT_EQ(dirty_throttle_pauses, pauses);
  EXPECT_EQ(t->nr_dirtied, 0);
  EXPECT_EQ(t->nr_dirtied_pause, 8);  // 2^(floor(log2(64)) / 2)
  // 56 dirty pages: between the ceiling (48) and the limit (64).
  for (unsigned long i = 0; i < 56; i++) {
    page *p = find_or_create_page(m, i, gfp_kernel);
    ASSERT_TRUE(p);
    SetPageUptodate(p);
    (void)set_page_dirty(p);
    unlock_page(p);
    put_page(p);
  }
  t->nr_dirtied = 1000;
  t->nr_dirtied_pause = 32;
  t->dirty_paused_when = 0;
  unsigned long j0 = jiffies;
  balance_dirty_pages_ratelimited(m);
  EXPECT_EQ(dirty_throttle_pauses, pauses + 1);
  EXPECT_TRUE(time_after(jiffies, j0));
  EXPECT_EQ(t->nr_dirtied, 0);
  // Write-out brings the writer back under the ceiling.
  EXPECT_EQ(filemap_write_and_wait(m), 0);
  t->nr_dirtied = 1000;
  balance_dirty_pages_ratelimited(m);
  EXPECT_EQ(dirty_throttle_pauses, pauses + 1);
  // The settings' rules.
  EXPECT_EQ(dirty_bytes_set(4096), -EINVAL);
  EXPECT_EQ(dirty_ratio_set(101), -EINVAL);
  EXPECT_EQ(dirty_ratio_set(30), 0);
  EXPECT_EQ(vm_dirty_bytes, 0ul);
  t->nr_dirtied = 0;
  t->nr_dirtied_pause = 32;
  vm_dirty_ratio = saved_ratio;
  vm_dirty_bytes = saved_bytes;
  dirty_background_ratio = saved_bg_ratio;
  dirty_background_bytes = saved_bg;
}

// Write-back that never finishes (a queue whose worker cannot be made
// while memory is this short) must not hold a reclaimer for ever: once a
// run of waits passes with no page done, the brake lets reclaim go on.
SELFTEST(pagecache, reclaim_brake_ends_when_write_back_stands_still) {
  page *p = alloc_page(gfp_kernel);
  ASSERT_TRUE(p);
  zone *z = page_zone(p);
  unsigned long bg, thresh;
  dirty_thresholds_global(&bg, &thresh);
  thresh = max(thresh, global_wb_domain.dirty_limit);
  thresh += thresh / 10;
  long busy = global_page_state(NR_UNSTABLE_NFS) + global_page_state(NR_WRITEBACK);
  long stuck = (long)thresh + 16 - busy;
  mod_zone_page_state(z, NR_WRITEBACK, stuck);
  unsigned long j0 = jiffies;
  reclaim_writeout_throttle(gfp_kernel);
  unsigned long waited = jiffies - j0;
  mod_zone_page_state(z, NR_WRITEBACK, -stuck);
  __free_page(p);
  // Ten waits of 10 ticks (each may end early on a congestion wake-up),
  // never the endless repeat.
  EXPECT_TRUE(waited <= 110);
  // Within the threshold there is no wait at all.
  j0 = jiffies;
  reclaim_writeout_throttle(gfp_kernel);
  EXPECT_TRUE(jiffies - j0 <= 1);
}

namespace {

device_attribute *bdi_attr(backing_dev *bdi, const char *name) {
  for (attribute **a = bdi->dev->class_->dev_groups[0]->attrs; *a; a++)
    if (!strcmp((*a)->name, name)) return container_of(*a, device_attribute, attr);
  return nullptr;
}

}  // namespace

SELFTEST(pagecache, backing_devices_register_and_take_their_settings) {
  static backing_dev a, b;
  a = {};
  b = {};
  ASSERT_TRUE(bdi_setup_and_register(&a, "pctest") == 0);
  ASSERT_TRUE(bdi_setup_and_register(&b, "pctest") == 0);
  EXPECT_NE(strcmp(dev_name(a.dev), dev_name(b.dev)), 0);
  EXPECT_EQ(strncmp(dev_name(a.dev), "pctest-", 7), 0);
  EXPECT_EQ(bdi_register(&a, nullptr, "again"), 0);  // already registered: nothing made
  EXPECT_EQ(strncmp(dev_name(a.dev), "pctest-", 7), 0);
  device_attribute *ra = bdi_attr(&a, "read_ahead_kb");
  device_attribute *minr = bdi_attr(&a, "min_ratio");
  device_attribute *maxr = bdi_attr(&a, "max_ratio");
  device_attribute *stable = bdi_attr(&a, "stable_pages_required");
  ASSERT_TRUE(ra && minr && maxr && stable);
  EXPECT_EQ(ra->attr.mode, 0644);
  EXPECT_EQ(stable->attr.mode, 0444);
  char *buf = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);  // too big for a kernel stack
  ASSERT_TRUE(buf);
  EXPECT_EQ(ra->store(a.dev, ra, "512", 3), 3);
  EXPECT_EQ(a.ra_pages, 128ul);
  EXPECT_EQ(ra->show(a.dev, ra, buf), 4);
  EXPECT_EQ(memcmp(buf, "512\n", 4), 0);
  EXPECT_EQ(ra->store(a.dev, ra, "x", 1), -EINVAL);
  EXPECT_EQ(maxr->store(a.dev, maxr, "40", 2), 2);
  EXPECT_EQ(minr->store(a.dev, minr, "50", 2), -EINVAL);
  EXPECT_EQ(a.min_ratio, 0u);
  EXPECT_EQ(a.max_ratio, 40u);
  EXPECT_EQ(bdi_set_min_ratio(&a, 30), 0);
  EXPECT_EQ(bdi_set_min_ratio(&b, 70), -EINVAL);  // the sum would reach 100
  EXPECT_EQ(bdi_set_min_ratio(&a, 0), 0);
  EXPECT_EQ(stable->show(a.dev, stable, buf), 2);
  EXPECT_TRUE(bdi_stats_show(&a, buf, PAGE_SIZE) > 0);
  EXPECT_EQ(strncmp(buf, "BdiWriteback:", 13), 0);
  // Congestion: nothing congested means no wait.
  EXPECT_TRUE(wait_iff_congested(page_zone(virt_to_page(buf)), BLK_RW_ASYNC, 5) <= 5);
  set_wb_congested(a.wb.congested, BLK_RW_SYNC);
  EXPECT_TRUE(wb_congested(&a.wb, 1 << WB_sync_congested));
  clear_wb_congested(a.wb.congested, BLK_RW_SYNC);
  EXPECT_FALSE(wb_congested(&a.wb, 1 << WB_sync_congested));
  kfree(buf);
  bdi_destroy(&a);
  bdi_destroy(&b);
  EXPECT_TRUE(a.dev == nullptr);
}

// Reclaim brakes every writer except one that writes for others while the
// device it is filling is not congested.
SELFTEST(pagecache, writers_for_others_are_braked_only_on_congestion) {
  fixture_scope s(PAGE_SIZE, 0);
  ASSERT_TRUE(s.fx && s.fx->ok);
  EXPECT_EQ(current->backing_dev_info, nullptr);
  unsigned long flags = current->task_flags;
  EXPECT_TRUE(reclaim_may_throttle());  // an ordinary task
  current->task_flags |= PF_LESS_THROTTLE;
  EXPECT_TRUE(reclaim_may_throttle());  // no write running
  current->backing_dev_info = &s.fx->bdi;
  EXPECT_FALSE(reclaim_may_throttle());
  set_wb_congested(s.fx->bdi.wb.congested, BLK_RW_ASYNC);
  EXPECT_TRUE(reclaim_may_throttle());
  clear_wb_congested(s.fx->bdi.wb.congested, BLK_RW_ASYNC);
  EXPECT_FALSE(reclaim_may_throttle());
  current->backing_dev_info = nullptr;
  current->task_flags = flags;
}
