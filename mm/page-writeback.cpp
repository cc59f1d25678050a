// Dirty and write-back page state with its accounting, the generic page
// write-out loop, and the dirty limits: thresholds from the dirtyable
// memory, each device's share of them by its recent write completions, its
// write bandwidth, and the short computed pauses that hold every dirtying
// task to its device's share of that bandwidth.
//
// Tags and write-back counters change with interrupts masked (the tree
// lock): write-back ends in interrupt handlers. The throttling sleep holds
// no lock.
#include <veska/backing-dev.h>
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/irqflags.h>
#include <veska/jiffies.h>
#include <veska/kernel.h>
#include <veska/mm.h>
#include <veska/mmzone.h>
#include <veska/pagemap.h>
#include <veska/printk.h>
#include <veska/rmap.h>
#include <veska/sched.h>
#include <veska/sched/signal.h>
#include <veska/sysctl.h>
#include <veska/writeback.h>

// Moves page-cache pages between clean, dirty and under write-back, and slows the tasks that dirty
// them. Dirtying sets a page flag, counters and a tree tag; write_cache_pages follows the tags and
// hands locked pages to the file system; finished write-back feeds the device's completion
// fraction. That fraction sets the device's part of the global threshold, from which
// balance_dirty_pages works out a rate, a pause and the page count for the next check.
// page_writeback_setup has to prepare the period timer before the first completion arms it.
int vm_dirty_ratio = 20;
// Zero means that the ratio is in force; a nonzero byte value wins over the ratio in
// dirty_pages_of.
unsigned long vm_dirty_bytes;
int dirty_background_ratio = 10;
unsigned long dirty_background_bytes;
unsigned int dirty_expire_interval = 3000;
unsigned int dirty_writeback_interval = 500;
int laptop_mode;
int dirtytime_expire_interval = 43200;
int block_dump;
unsigned long ratelimit_pages = 32;
unsigned long dirty_throttle_pauses;
wb_domain global_wb_domain;

namespace {

constexpr unsigned long BANDWIDTH_INTERVAL = 20;  // jiffies
constexpr unsigned long MAX_PAUSE = 20;
constexpr unsigned long DIRTY_POLL_THRESH = 32;
constexpr int RATELIMIT_CALC_SHIFT = 10;
constexpr unsigned long WB_BW_PERIOD = 512;
constexpr unsigned long VM_COMPLETIONS_PERIOD = 300;
constexpr unsigned long PF_LESS_THROTTLE_FLAG = 0x00100000;

// Pages dirtied on this processor since the last check, and pages that
// exited tasks dirtied without being checked.
unsigned long bdp_ratelimits;
// Paid off by later dirtiers in balance_dirty_pages_ratelimited, which add part of it to their own
// count.
long dirty_throttle_leaks;

// bdi_set_min_ratio keeps this sum below 100, so some of the threshold is left to be shared out by
// completions.
unsigned int bdi_min_ratio;  // sum over all devices

// Zero gives -1, one below the result for 1, so that a zero bandwidth or rate can still be
// compared by order of magnitude.
long ilog2_or_m1(unsigned long v) { return v ? fls_long(v) - 1 : -1; }
unsigned long ilog2(unsigned long v) { return (unsigned long)(fls_long(v) - 1); }

// Such tasks see both dirty thresholds a quarter higher, so they are braked later than ordinary
// writers.
bool task_less_throttled(const task_struct *t) {
  return (t->task_flags & PF_LESS_THROTTLE_FLAG) || t->eff_prio < MAX_RT_PRIO;
}

}  // namespace

// --- Dirty state --------------------------------------------------------------

bool mapping_cap_account_dirty(const address_space *m) { return bdi_cap_account_dirty(mapping_backing_dev(m)); }
bool mapping_cap_writeback_dirty(const address_space *m) {
  return bdi_cap_writeback_dirty(mapping_backing_dev(m));
}

// To be called once per clean-to-dirty change, with interrupts masked. The page counts twice over:
// in levels that cleaning takes back (NR_FILE_DIRTY, WB_RECLAIMABLE) and in running totals that
// cleaning leaves alone, from which rates are computed.
void account_page_dirtied(page *p, address_space *m) {
  if (!mapping_cap_account_dirty(m)) return;
  bdi_wb_state *wb = &mapping_backing_dev(m)->wb;
  mod_zone_page_state(page_zone(p), NR_FILE_DIRTY, 1);
  mod_zone_page_state(page_zone(p), NR_DIRTIED, 1);
  wb_stat_mod(wb, WB_RECLAIMABLE, 1);
  wb_stat_mod(wb, WB_DIRTIED, 1);
  current->nr_dirtied++;
  bdp_ratelimits++;
}

// Takes back the running totals and the task's charge for a page that was dirtied again without
// new data, so the dirtying rate is not inflated. The levels stay, because the page really is
// dirty.
void account_page_redirty(page *p) {
  address_space *m = PageAnon(p) ? nullptr : p->mapping;
  if (!m || !mapping_cap_account_dirty(m)) return;
  current->nr_dirtied--;
  mod_zone_page_state(page_zone(p), NR_DIRTIED, -1);
  wb_stat_mod(&mapping_backing_dev(m)->wb, WB_DIRTIED, -1);
}

void account_page_cleaned_dirty(page *p, address_space *m) {
  if (!mapping_cap_account_dirty(m)) return;
  mod_zone_page_state(page_zone(p), NR_FILE_DIRTY, -1);
  wb_stat_mod(&mapping_backing_dev(m)->wb, WB_RECLAIMABLE, -1);
}

int set_page_dirty_flag_only(page *p) { return !test_and_set_page_flag(p, PG_dirty); }

// Returns 1 if this call made the page dirty and 0 if it already was. The atomic test-and-set
// picks one winner among concurrent callers, and that one alone does the accounting.
int __set_page_dirty_nobuffers(page *p) {
  if (test_and_set_page_flag(p, PG_dirty)) return 0;
  address_space *m = p->mapping;
  if (!m) return 1;
  {
    irq_save_guard g;
    BUG_ON(p->mapping != m);
    // A page that has no private data and is not up to date may hold bytes never read from the
    // file, and writing it out would store them; this is reported once.
    if (!page_has_private(p) && !PageUptodate(p)) {
      static bool warned;
      if (!warned) {
        warned = true;
        printk(KERN_WARNING "WARNING: at %s:%d\n", "mm/page-writeback", 2480);
      }
    }
    account_page_dirtied(p, m);
    (void)radix_tree_tag_set(&m->page_tree, p->index, PAGECACHE_TAG_DIRTY);
  }
  if (m->host) __mark_inode_dirty(m->host, (int)ISTATE_DIRTY_PAGES);
  return 1;
}

int set_page_dirty(page *p) {
  address_space *m = p->mapping;
  if (m && !PageAnon(p)) {
    // A page dirtied again is wanted: it should not be rotated as if it
    // were being reclaimed.
    ClearPageReadahead(p);
    int (*fn)(page *) = m->a_ops->set_page_dirty;
    if (!fn) fn = __set_page_dirty_nobuffers;
    return fn(p);
  }
  // Anonymous pages and pages without a mapping carry the flag alone: no tag and no counters.
  return !test_and_set_page_flag(p, PG_dirty);
}

// For callers that do not hold the page lock, which keeps the mapping from being removed between
// reading it and marking the page.
int set_page_dirty_lock(page *p) {
  page_lock_guard g(p);
  return set_page_dirty(p);
}

// For a writepage that could not write the page now. Dirtying the page charges the task again, and
// account_page_redirty then cancels that charge: nr_dirtied goes up by one and down by one.
int redirty_page_for_writepage(writeback_request *wbc, page *p) {
  wbc->pages_skipped++;
  int ret = __set_page_dirty_nobuffers(p);
  account_page_redirty(p);
  return ret;
}

// Claims a locked page for writing: a nonzero result obliges the caller to write it or dirty it
// again, since the flag is already gone.
int clear_page_dirty_for_io(page *p) {
  BUG_ON(!PageLocked(p));
  // An anonymous page's mapping word is its anon_vma, not a file's.
  address_space *m = PageAnon(p) ? nullptr : p->mapping;
  if (m && mapping_cap_account_dirty(m)) {
    // Entries dirtied through user mappings go into the page flag first,
    // and the entries become write-protected, so that the next write
    // through a mapping dirties the page again.
    if (page_mkclean(p)) set_page_dirty(p);
    // The counters drop here, but the tree's dirty tag stays until __test_set_page_writeback. In
    // between, a tag walk can still find the page, which is why write_cache_pages checks the flag
    // under the page lock.
    if (test_and_clear_page_flag(p, PG_dirty)) {
      account_page_cleaned_dirty(p, m);
      return 1;
    }
    return 0;
  }
  return test_and_clear_page_flag(p, PG_dirty);
}

// Drops the dirty state without any write, for data that need not reach the disk. The levels fall
// only if the flag was set, so a second call changes nothing.
void cancel_dirty_page(page *p) {
  address_space *m = PageAnon(p) ? nullptr : p->mapping;
  if (m && mapping_cap_account_dirty(m)) {
    if (test_and_clear_page_flag(p, PG_dirty)) account_page_cleaned_dirty(p, m);
  } else {
    page_flag_clear(p, PG_dirty);
  }
}

// Returns whether write-back was already running, in which case neither counters nor tags change.
// With keep_write the TOWRITE tag survives, so a tagged walk will meet the page again.
bool __test_set_page_writeback(page *p, bool keep_write) {
  address_space *m = PageAnon(p) ? nullptr : p->mapping;
  bool was;
  {
    irq_save_guard g;
    was = test_and_set_page_flag(p, PG_writeback);
    if (!was && m) {
      backing_dev *bdi = mapping_backing_dev(m);
      (void)radix_tree_tag_set(&m->page_tree, p->index, PAGECACHE_TAG_WRITEBACK);
      if (bdi_cap_account_writeback(bdi)) wb_stat_mod(&bdi->wb, WB_WRITEBACK, 1);
      // A page dirtied again since clear_page_dirty_for_io keeps its dirty tag; without this test
      // the new data would be invisible to later walks.
      if (!PageDirty(p)) (void)radix_tree_tag_clear(&m->page_tree, p->index, PAGECACHE_TAG_DIRTY);
      if (!keep_write) (void)radix_tree_tag_clear(&m->page_tree, p->index, PAGECACHE_TAG_TOWRITE);
    }
    if (!was) mod_zone_page_state(page_zone(p), NR_WRITEBACK, 1);
  }
  return was;
}

// Ends write-back. Flag, tag and counters change in one section with interrupts masked, so that a
// completion interrupt cannot cut in between them. If the flag was not set, nothing is counted and
// the result is false.
bool page_writeback_clear(page *p) {
  address_space *m = PageAnon(p) ? nullptr : p->mapping;
  irq_save_guard g;
  bool was = test_and_clear_page_flag(p, PG_writeback);
  if (!was) return false;
  if (m) {
    backing_dev *bdi = mapping_backing_dev(m);
    (void)radix_tree_tag_clear(&m->page_tree, p->index, PAGECACHE_TAG_WRITEBACK);
    if (bdi_cap_account_writeback(bdi)) {
      wb_stat_mod(&bdi->wb, WB_WRITEBACK, -1);
      // The completion raises this device's fraction, and with it the device's later share of the
      // dirty threshold.
      wb_writeout_inc(&bdi->wb);
    }
  }
  mod_zone_page_state(page_zone(p), NR_WRITEBACK, -1);
  mod_zone_page_state(page_zone(p), NR_WRITTEN, 1);
  return true;
}

// Marks the pages that are dirty now, so that a data-integrity walk has a fixed set of work. Pages
// dirtied later lack the TOWRITE tag and cannot keep the walk going for ever.
void tag_pages_for_writeback(address_space *m, unsigned long start, unsigned long end) {
  constexpr unsigned long BATCH = 4096;
  unsigned long tagged;
  // Interrupts come back on after each batch of 4096. The tree call moves start forward; a short
  // batch means the range is done, and a start of 0 means the index wrapped past the last page.
  do {
    {
      irq_save_guard g;
      tagged = radix_tree_range_tag_if_tagged(&m->page_tree, &start, end, BATCH, PAGECACHE_TAG_DIRTY,
                                              PAGECACHE_TAG_TOWRITE);
    }
    if (tagged > BATCH) {
      static bool warned;
      if (!warned) {
        warned = true;
        printk(KERN_WARNING "WARNING: at %s:%d\n", "mm/page-writeback", 2118);
      }
    }
    cond_resched();
  } while (tagged >= BATCH && start);
}

bool mapping_tagged(address_space *m, int tag) { return radix_tree_tagged(&m->page_tree, (unsigned)tag); }

// On devices that need it, for example because they checksum the data, a page must not change
// while it is being written.
void wait_for_stable_page(page *p) {
  if (mapping_backing_dev(p->mapping)->capabilities & BDI_CAP_STABLE_WRITES) wait_on_page_writeback(p);
}

// Calls writepage for the tagged pages of a range, in index order. The callback gets the page
// locked and with its dirty flag cleared, and has to unlock it unless it returns
// AOP_WRITEPAGE_ACTIVATE. The result is 0 or the error that stopped the walk.
int write_cache_pages(address_space *m, writeback_request *wbc, writepage_t writepage, void *data) {
  int ret = 0;
  bool done = false, cycled = true, range_whole = false;
  unsigned long index, end, writeback_index = 0, done_index;
  if (wbc->range_cyclic) {
    writeback_index = m->writeback_index;
    index = writeback_index;
    // A cyclic walk starting at 0 covers the whole file in one pass; one starting at 50 needs a
    // second pass over pages 0 to 49.
    cycled = index == 0;
    end = ~0ul;
  } else {
    index = (unsigned long)(wbc->range_start >> PAGE_SHIFT);
    end = (unsigned long)(wbc->range_end >> PAGE_SHIFT);
    range_whole = wbc->range_start == 0 && wbc->range_end == LLONG_MAX;
  }
  int tag = (wbc->sync_mode == WB_SYNC_ALL || wbc->tagged_writepages) ? PAGECACHE_TAG_TOWRITE : PAGECACHE_TAG_DIRTY;
retry:
  if (tag == PAGECACHE_TAG_TOWRITE) tag_pages_for_writeback(m, index, end);
  done_index = index;
  while (!done && index <= end) {
    page *pages[14];
    // The minimum is taken before adding 1: with index 0 and end ~0, end - index + 1 would wrap to
    // 0 and ask for no pages.
    unsigned n = find_get_pages_tag(m, &index, tag, (unsigned)min(end - index, 13ul) + 1, pages);
    if (!n) break;
    for (unsigned i = 0; i < n; i++) {
      page *p = pages[i];
      // Later entries of the batch are passed over rather than left by a break, and the loop below
      // drops the references of the whole batch.
      if (done || p->index > end) {
        done = true;
        continue;
      }
      done_index = p->index;
      lock_page(p);
      // Until the lock was held, the page could be truncated from this mapping or written by
      // someone else, so both facts are checked again.
      if (p->mapping != m || !PageDirty(p)) {
        unlock_page(p);
        continue;
      }
      // A background walk passes over a page already being written. A WB_SYNC_ALL walk must wait,
      // since that running write may not contain the newest data.
      if (PageWriteback(p)) {
        if (wbc->sync_mode == WB_SYNC_NONE) {
          unlock_page(p);
          continue;
        }
        wait_on_page_writeback(p);
      }
      if (!clear_page_dirty_for_io(p)) {
        unlock_page(p);
        continue;
      }
      int err = writepage(p, wbc, data);
      // The callback declined the page and left it locked; that is not an error, so the walk goes
      // on.
      if (err == AOP_WRITEPAGE_ACTIVATE) {
        unlock_page(p);
        err = 0;
      }
      if (err) {
        ret = err;
        // Resuming after the failed page keeps a single bad page from blocking all later
        // background walks at the same index.
        done_index = p->index + 1;
        done = true;
        continue;
      }
      // The page budget ends background walks only; a WB_SYNC_ALL walk continues to the end of its
      // range even when the budget falls below zero.
      if (--wbc->nr_to_write <= 0 && wbc->sync_mode == WB_SYNC_NONE) done = true;
    }
    for (unsigned i = 0; i < n; i++) put_page(pages[i]);
    cond_resched();
    // find_get_pages_tag moved the index past the largest possible page and it wrapped to 0; going
    // on would restart the walk.
    if (!index) break;
  }
  if (!cycled && !done) {
    // The walk reached the end of the file: once more from the start up
    // to where it began.
    cycled = true;
    index = 0;
    // The start was not 0 here, since cycled would then have been true, so the subtraction cannot
    // wrap.
    end = writeback_index - 1;
    goto retry;
  }
  // Remembers where the next cyclic walk begins. A walk limited to part of the file leaves the
  // position alone.
  if (wbc->range_cyclic || (range_whole && wbc->nr_to_write > 0)) m->writeback_index = done_index;
  return ret;
}

namespace {
int writepage_call(page *p, writeback_request *wbc, void *data) {
  address_space *m = (address_space *)data;
  int ret = m->a_ops->writepage(p, wbc);
  mapping_set_error(m, ret);
  return ret;
}
}  // namespace

int generic_writepages(address_space *m, writeback_request *wbc) {
  if (!m->a_ops->writepage) return 0;
  return write_cache_pages(m, wbc, writepage_call, m);
}

// A file system's own writepages takes precedence; the generic walk is the fallback. A budget
// already used up counts as success.
int mapping_do_writepages(address_space *m, writeback_request *wbc) {
  if (wbc->nr_to_write <= 0) return 0;
  if (m->a_ops->writepages) return m->a_ops->writepages(m, wbc);
  return generic_writepages(m, wbc);
}

// Takes a locked page and gives it back unlocked: writepage unlocks it, or the last lines do if
// there was nothing to write.
int write_one_page(page *p, int wait) {
  BUG_ON(!PageLocked(p));
  address_space *m = p->mapping;
  if (wait) wait_on_page_writeback(p);
  if (clear_page_dirty_for_io(p)) {
    writeback_request wbc = {};
    wbc.nr_to_write = 1;
    wbc.sync_mode = WB_SYNC_ALL;
    // Once writepage has unlocked the page, only this reference keeps it from being freed while
    // its write-back and error state are read.
    get_page(p);
    int ret = m->a_ops->writepage(p, &wbc);
    if (!ret && wait) {
      wait_on_page_writeback(p);
      if (PageError(p)) ret = -EIO;
    }
    put_page(p);
    return ret;
  }
  unlock_page(p);
  return 0;
}


// --- Dirty limits ------------------------------------------------------------------

namespace {

// Sets how many pages a processor may dirty between forced checks: 1/32 of the threshold, but at
// least 16. A threshold of 6400 pages gives 200, one of 320 gives 16.
void ratelimit_update() {
  unsigned long bg, thresh;
  dirty_thresholds_global(&bg, &thresh);
  ratelimit_pages = max(thresh / 32, 16ul);
}

// Free pages beyond the reserve plus file pages. The min stops the subtraction from wrapping when
// the reserve is larger than the free count, and the final 1 keeps the result usable as a divisor
// in zone_dirty_within_limit.
unsigned long global_dirtyable_memory() {
  unsigned long free = (unsigned long)global_page_state(NR_FREE_PAGES);
  free -= min(free, dirty_balance_reserve);
  return free + (unsigned long)global_page_state(NR_INACTIVE_FILE) +
         (unsigned long)global_page_state(NR_ACTIVE_FILE) + 1;
}

// Bytes are rounded up to whole pages. A ratio is first turned into bytes per page: with 4096-byte
// pages, 20 percent is 819, so 100000 available pages give 19995.
unsigned long dirty_pages_of(unsigned long bytes, int ratio, unsigned long avail) {
  if (bytes) return DIV_ROUND_UP(bytes, PAGE_SIZE);
  return (unsigned long)(((u64)((unsigned)ratio * PAGE_SIZE) / 100 * avail) / PAGE_SIZE);
}

unsigned long global_dirty_count() {
  return (unsigned long)(global_page_state(NR_FILE_DIRTY) + global_page_state(NR_UNSTABLE_NFS) +
                         global_page_state(NR_WRITEBACK));
}

// The period of the completion fractions ends: age them, and stop the
// timer once nothing is left to age.
void completion_period_fire(unsigned long) {
  unsigned long now = jiffies;
  // The timer may run late. With a period of 300, firing 650 jiffies late gives missed = 2, so the
  // fractions age by three periods and the end moves on by 900.
  unsigned long missed = (now - global_wb_domain.period_end) / VM_COMPLETIONS_PERIOD;
  if (prop_advance_period(&global_wb_domain.completions, (unsigned)(missed + 1))) {
    global_wb_domain.period_end = global_wb_domain.period_end + (missed + 1) * VM_COMPLETIONS_PERIOD;
    // Zero is the mark for a stopped timer, so an end time that happens to wrap to 0 is stored as
    // 1.
    if (!global_wb_domain.period_end) global_wb_domain.period_end = 1;
    mod_timer(&global_wb_domain.period_timer, global_wb_domain.period_end);
  } else {
    global_wb_domain.period_end = 0;
  }
}

// The limit follows a rising threshold at once but a falling one slowly, so that writers are not
// all stopped when memory suddenly shrinks. It closes 1/32 of the gap per interval: from 1320 with
// a floor of 1000 it drops by 10 to 1310.
void domain_limit_update(unsigned long thresh, unsigned long dirty) {
  unsigned long now = jiffies;
  if (time_before(now, global_wb_domain.dirty_limit_tstamp + BANDWIDTH_INTERVAL)) return;
  unsigned long limit = global_wb_domain.dirty_limit;
  if (limit < thresh) {
    limit = thresh;
  } else {
    unsigned long floor = max(thresh, dirty);
    if (limit > floor) limit -= (limit - floor) >> 5;
  }
  global_wb_domain.dirty_limit = limit;
  global_wb_domain.dirty_limit_tstamp = now;
}

// Fixed-point control curve where 1024 means 1.0: exactly that at the setpoint, near 0 at the
// limit, at most 2048 far below. Setpoint 1000, dirty 900 and limit 1200 give x = 509 and a result
// of 1149, about 1.12. The "| 1" avoids division by zero when limit equals setpoint.
long cubic_term(unsigned long setpoint, unsigned long dirty, unsigned long limit) {
  long x = (long)(((s64)setpoint - (s64)dirty) * 1024 / (s64)((limit - setpoint) | 1));
  long long pos = (long long)x * x * x / (1024 * 1024);
  long long r = 1024 + pos;
  if (r < 0) r = 0;
  if (r > 2048) r = 2048;
  return (long)r;
}

}  // namespace

void dirty_thresholds_global(unsigned long *pbackground, unsigned long *pdirty) {
  unsigned long avail = global_dirtyable_memory();
  unsigned long dirty = dirty_pages_of(vm_dirty_bytes, vm_dirty_ratio, avail);
  unsigned long bg = dirty_pages_of(dirty_background_bytes, dirty_background_ratio, avail);
  // Background write-back has to start before writers are braked, so a background value at or
  // above the dirty threshold is replaced by half of that threshold.
  if (bg >= dirty) bg = dirty / 2;
  if (task_less_throttled(current)) {
    bg += bg / 4;
    dirty += dirty / 4;
  }
  *pbackground = bg;
  *pdirty = dirty;
}

// Applies the global setting to one zone in proportion to its dirtyable pages: a byte limit worth
// 1000 pages allows 250 in a zone holding a quarter of the memory.
bool zone_dirty_within_limit(zone *z) {
  unsigned long free = (unsigned long)zone_page_state(z, NR_FREE_PAGES);
  free -= min(free, (unsigned long)z->dirty_balance_reserve);
  unsigned long zavail = free + (unsigned long)zone_page_state(z, NR_INACTIVE_FILE) +
                         (unsigned long)zone_page_state(z, NR_ACTIVE_FILE);
  unsigned long limit;
  if (vm_dirty_bytes)
    limit = (unsigned long)((u64)DIV_ROUND_UP(vm_dirty_bytes, PAGE_SIZE) * zavail / global_dirtyable_memory());
  else
    limit = (unsigned long)((u64)zavail * (unsigned)vm_dirty_ratio / 100);
  if (task_less_throttled(current)) limit += limit / 4;
  unsigned long n = (unsigned long)(zone_page_state(z, NR_FILE_DIRTY) + zone_page_state(z, NR_UNSTABLE_NFS) +
                                    zone_page_state(z, NR_WRITEBACK));
  return n <= limit;
}

// Guaranteed minimums come off first, the rest is split by completions, then the device's own
// minimum is added and its maximum applied. With a threshold of 1000, minimums summing to 30, a
// fraction of 1/2 and an own minimum of 10: 700, then 350, then 450.
unsigned long wb_dirty_threshold(bdi_wb_state *wb, unsigned long thresh) {
  backing_dev *bdi = wb->bdi;
  u32 num, den;
  prop_local_fraction(&global_wb_domain.completions, &wb->completions, &num, &den);
  u64 share = (u64)thresh * (100 - bdi_min_ratio) / 100;
  share = share * num / den;
  share += (u64)thresh * bdi->min_ratio / 100;
  u64 cap = (u64)thresh * bdi->max_ratio / 100;
  return (unsigned long)min(share, cap);
}

bool wb_above_background_threshold(bdi_wb_state *wb) {
  unsigned long bg, thresh;
  dirty_thresholds_global(&bg, &thresh);
  // Pages already under write-back are left out, as starting more background work would not help
  // them.
  if (global_dirty_count() - (unsigned long)global_page_state(NR_WRITEBACK) > bg) return true;
  return (unsigned long)wb_stat(wb, WB_RECLAIMABLE) > wb_dirty_threshold(wb, bg);
}

void wb_writeout_inc(bdi_wb_state *wb) {
  wb_stat_mod(wb, WB_WRITTEN, 1);
  prop_local_inc_limited(&global_wb_domain.completions, &wb->completions, wb->bdi->max_prop_frac);
  // The period timer stands still while nothing completes; the first completion after such a rest
  // starts it again.
  if (!global_wb_domain.period_end) {
    global_wb_domain.period_end = jiffies + VM_COMPLETIONS_PERIOD;
    if (!global_wb_domain.period_end) global_wb_domain.period_end = 1;
    mod_timer(&global_wb_domain.period_timer, global_wb_domain.period_end);
  }
}

// Scales the task rate by how far the counts are from their setpoints, with 1024 as 1.0. At the
// limit it returns 0, which makes balance_dirty_pages sleep and check again.
long dirty_pos_ratio(const dirty_position *d) {
  if (d->dirty >= d->limit) return 0;
  unsigned long freerun = (d->thresh + d->bg_thresh) / 2;
  unsigned long setpoint = (freerun + d->limit) / 2;
  long ratio = cubic_term(setpoint, d->dirty, d->limit);
  if (d->strict) {
    if (d->wb_dirty < 8) return min(ratio * 2, 2048l);
    if (d->wb_dirty >= d->wb_thresh) return ratio;
    unsigned long wb_setpoint = (d->wb_thresh + d->wb_bg_thresh) / 2;
    if (!wb_setpoint || wb_setpoint == d->wb_thresh) return ratio;
    return min(ratio, cubic_term(wb_setpoint, d->wb_dirty, d->wb_thresh));
  }
  unsigned long wb_thresh = min(d->wb_thresh, d->thresh);
  // A device with a tiny share, such as one that just became active, is granted at least an eighth
  // of the remaining room, so its writers can get it going.
  wb_thresh = max(wb_thresh, (d->limit - d->dirty) / 8);
  // The device's part of the threshold as a 16-bit fixed-point fraction; it scales the global
  // setpoint down to the device.
  u64 k = ((u64)wb_thresh << 16) / (d->thresh | 1);
  u64 wb_setpoint = (u64)setpoint * k >> 16;
  u64 span = ((u64)(d->thresh - wb_thresh) + 8 * (u64)d->avg_bw) * k >> 16;
  u64 x_intercept = wb_setpoint + span;
  // A straight line through 1.0 at the device setpoint, never below a quarter. With setpoint 400
  // and span 200 the line ends at 600: 500 pages give about half, and from 550 on the factor is
  // 1/4.
  if (d->wb_dirty < x_intercept - span / 4)
    ratio = (long)((u64)ratio * (x_intercept - d->wb_dirty) / (span | 1));
  else
    ratio /= 4;
  unsigned long reserve = wb_thresh / 2;
  // A nearly empty device queue is filled faster, up to 8 times. With a reserve of 400, 100 pages
  // give a factor of 4, and 50 or fewer give 8; the inner test also keeps a zero count out of the
  // division.
  if (d->wb_dirty < reserve) {
    if (d->wb_dirty > reserve / 8)
      ratio = (long)((u64)ratio * reserve / d->wb_dirty);
    else
      ratio *= 8;
  }
  return ratio;
}

namespace {

// Refreshes the device's estimates at most once per interval. The dirty rate limit is updated only
// when a position is passed in; the write bandwidth is measured either way.
void bandwidth_update(bdi_wb_state *wb, const dirty_position *d, long pos_ratio, unsigned long start_time,
                      bool update_ratelimit) {
  unsigned long now = jiffies;
  unsigned long elapsed = now - wb->bw_time_stamp;
  if (elapsed < BANDWIDTH_INTERVAL) return;
  unsigned long dirtied = (unsigned long)wb_stat(wb, WB_DIRTIED);
  unsigned long written = (unsigned long)wb_stat(wb, WB_WRITTEN);
  spin_lock_irqsave_guard g(&wb->list_lock);
  // After a long gap that began before the current run, the sample would mostly measure idle time.
  // The estimates are then kept and only the stamps below are renewed.
  if (!(elapsed > 100 && time_before(wb->bw_time_stamp, start_time))) {
    if (update_ratelimit && d) {
      domain_limit_update(d->thresh, d->dirty);
      unsigned long dirty_rate = (dirtied - wb->dirtied_stamp) * 100 / elapsed;
      unsigned long task_ratelimit = (unsigned long)((u64)wb->dirty_ratelimit * (u64)pos_ratio >> RATELIMIT_CALC_SHIFT) + 1;
      unsigned long bw = wb->avg_write_bandwidth;
      // The rate per task at which dirtying would match the disk. If tasks held to 1000 together
      // dirty 4000 while the device writes 2000, there are about four of them and the result is
      // 499.
      unsigned long balanced = (unsigned long)((u64)task_ratelimit * bw / (dirty_rate | 1));
      if (balanced > bw) balanced = bw;
      unsigned long dirty = d->dirty, setpoint = (d->limit + (d->thresh + d->bg_thresh) / 2) / 2;
      if (d->strict) {
        dirty = d->wb_dirty;
        // With so few pages the setpoint is put just above the count, which forces the branch that
        // can raise the rate.
        setpoint = d->wb_dirty < 8 ? d->wb_dirty + 1 : (d->wb_thresh + d->wb_bg_thresh) / 2;
      }
      unsigned long limit = wb->dirty_ratelimit, step = 0;
      // The limit moves only if the old balanced rate, the new one and the current task rate all
      // lie on the same side of it, so one noisy sample does not shift it.
      if (dirty < setpoint) {
        unsigned long x = min(min(wb->balanced_dirty_ratelimit, balanced), task_ratelimit);
        if (limit < x) step = x - limit;
      } else {
        unsigned long x = max(max(wb->balanced_dirty_ratelimit, balanced), task_ratelimit);
        if (limit > x) step = limit - x;
      }
      // Small differences are damped much more than large ones. For a limit of 1000, a gap of 500
      // is not shifted and gives a step of 63, while a gap of 100 is shifted by 4 and gives a step
      // of 1.
      unsigned long shift = limit / (2 * step + 1);
      step = shift < 32 ? step >> shift : 0;
      step = (step + 7) / 8;
      if (dirty < setpoint)
        limit += step;
      else
        limit -= step;
      // At least 1, since a limit of 0 would make each computed task rate 0 and leave writers
      // waiting for the count to fall.
      wb->dirty_ratelimit = max(limit, 1ul);
      wb->balanced_dirty_ratelimit = balanced;
    }
    // Write bandwidth.
    unsigned long old = wb->write_bandwidth, avg = wb->avg_write_bandwidth;
    u64 bw = (u64)(written - wb->written_stamp) * 100;
    unsigned long nbw;
    if (elapsed > WB_BW_PERIOD) {
      nbw = (unsigned long)(bw / elapsed);
      avg = nbw;
    } else {
      // Weights the new sample by its length. With an old value of 100 and 256 pages written in
      // 128 jiffies (a rate of 200), the result is (25600 + 100 * 384) / 512 = 125.
      nbw = (unsigned long)((bw + (u64)old * (WB_BW_PERIOD - elapsed)) / WB_BW_PERIOD);
      // The slower average moves by an eighth of its distance, and only while the bandwidth is
      // still heading away from it; short swings leave it alone.
      if (avg > old && old >= nbw) avg -= (avg - old) >> 3;
      if (avg < old && old <= nbw) avg += (old - avg) >> 3;
    }
    avg = max(avg, 1ul);
    if (test_bit(WB_has_dirty_io, &wb->state)) {
      // The device total contains the average of a state with dirty inodes, so the difference is
      // added before the stored average is replaced.
      long t = __atomic_add_fetch(&wb->bdi->tot_write_bandwidth, (long)avg - (long)wb->avg_write_bandwidth,
                                  __ATOMIC_RELAXED);
      if (t <= 0) {
        static bool warned;
        if (!warned) {
          warned = true;
          printk(KERN_WARNING "WARNING: at %s:%d\n", "mm/page-writeback", 1089);
        }
      }
    }
    wb->write_bandwidth = nbw;
    wb->avg_write_bandwidth = avg;
  }
  wb->dirtied_stamp = dirtied;
  wb->written_stamp = written;
  wb->bw_time_stamp = now;
}

// The throttling loop for `pages_dirtied` pages.
void balance_dirty_pages(address_space *m, bdi_wb_state *wb, unsigned long pages_dirtied) {
  backing_dev *bdi = wb->bdi;
  bool strict = bdi->capabilities & BDI_CAP_STRICTLIMIT;
  unsigned long start_time = jiffies;
  bool dirty_exceeded = false;
  task_struct *t = current;
  (void)m;
  for (;;) {
    dirty_position d = {};
    d.strict = strict;
    d.dirty = global_dirty_count();
    dirty_thresholds_global(&d.bg_thresh, &d.thresh);
    // Uses the slowly falling limit, so that a sudden drop of the threshold does not put the
    // current count over the limit at once.
    d.limit = max(global_wb_domain.dirty_limit, d.thresh);
    unsigned long now = jiffies;
    d.wb_thresh = wb_dirty_threshold(wb, d.thresh);
    d.wb_bg_thresh = d.thresh ? (unsigned long)((u64)d.wb_thresh * d.bg_thresh / d.thresh) : 0;
    d.wb_dirty = (unsigned long)(wb_stat(wb, WB_RECLAIMABLE) + wb_stat(wb, WB_WRITEBACK));
    unsigned long dirty = strict ? d.wb_dirty : d.dirty;
    unsigned long thresh = strict ? d.wb_thresh : d.thresh;
    unsigned long bg = strict ? d.wb_bg_thresh : d.bg_thresh;
    // Below the midpoint of the two thresholds the task runs free. Its next check comes after
    // roughly the square root of the room left: 1024 pages of room give 32. With no room the
    // answer is 1, which also keeps zero away from ilog2.
    if (dirty <= (thresh + bg) / 2) {
      t->dirty_paused_when = now;
      t->nr_dirtied = 0;
      t->nr_dirtied_pause = dirty >= thresh ? 1 : 1 << (ilog2(thresh - dirty) >> 1);
      break;
    }
    if (!test_bit(WB_writeback_running, &wb->state)) wb_wakeup_background(wb);
    // Shared with other writers through the device: while the flag is set,
    // balance_dirty_pages_ratelimited checks them after at most 8 pages.
    dirty_exceeded = d.wb_dirty > d.wb_thresh && (d.dirty > d.thresh || strict);
    if (dirty_exceeded && !wb->dirty_exceeded) wb->dirty_exceeded = 1;
    d.avg_bw = wb->avg_write_bandwidth;
    long pos_ratio = dirty_pos_ratio(&d);
    if (time_after_eq(jiffies, wb->bw_time_stamp + BANDWIDTH_INTERVAL))
      bandwidth_update(wb, &d, pos_ratio, start_time, true);

    unsigned long dirty_ratelimit = wb->dirty_ratelimit;
    unsigned long task_ratelimit = (unsigned long)((u64)dirty_ratelimit * (u64)pos_ratio >> RATELIMIT_CALC_SHIFT);
    unsigned long bw = wb->avg_write_bandwidth;
    // The sleep must be shorter than the time the device needs to drain its pages, or it would run
    // idle. With bandwidth 1600 and 505 dirty pages it is 505 / 101 + 1 = 6 jiffies.
    unsigned long max_pause = min(MAX_PAUSE, d.wb_dirty / (1 + bw / 16) + 1);
    // Minimum pause and the next check's page count.
    long tmin = 1;
    // A wide gap between device bandwidth and task rate suggests many writers; longer pauses then
    // cost less overhead. Bandwidth 4096 and rate 128 differ by 5 powers of two, which gives 1 + 4
    // = 5 jiffies.
    long hi = ilog2_or_m1(bw), lo = ilog2_or_m1(dirty_ratelimit);
    if (hi > lo) tmin += (hi - lo) * 1000 / 1024;
    tmin = min(tmin, (long)(1 + max_pause / 2));
    long pages = (long)(dirty_ratelimit * (unsigned long)tmin / 128);
    // Checking after very few pages is costly, so the pause is stretched to its maximum to allow
    // more of them. If that exceeds 32 pages, both are cut back: a rate of 320 gives 32 pages and
    // 10 jiffies.
    if (pages < (long)DIRTY_POLL_THRESH) {
      tmin = (long)max_pause;
      pages = (long)(dirty_ratelimit * (unsigned long)tmin / 128);
      if (pages > (long)DIRTY_POLL_THRESH) {
        pages = DIRTY_POLL_THRESH;
        tmin = (long)(3200 / max(dirty_ratelimit, 1ul));
      }
    }
    if ((unsigned long)(100 * pages) / (task_ratelimit + 1) > max_pause) {
      tmin = (long)max_pause;
      pages = (long)(task_ratelimit * (unsigned long)tmin / 128);
    }
    long min_pause = pages >= (long)DIRTY_POLL_THRESH ? 1 + tmin / 2 : tmin;
    long pause;
    if (!task_ratelimit) {
      pause = (long)max_pause;
    } else {
      long period = (long)(100 * pages_dirtied / task_ratelimit);
      pause = period;
      // Time the task spent elsewhere since its last pause counts towards the sleep it owes.
      if (t->dirty_paused_when) pause -= (long)(now - t->dirty_paused_when);
      if (pause < min_pause) {
        // A pause too short to be worth sleeping is carried over by advancing the task's clock.
        // Credit of more than 100 jiffies is discarded, so that a long idle task cannot dirty a
        // burst unbraked.
        if (pause < -100) {
          t->dirty_paused_when = now;
          t->nr_dirtied = 0;
        } else if (period) {
          t->dirty_paused_when += (unsigned long)period;
          t->nr_dirtied = 0;
        } else if ((unsigned long)t->nr_dirtied_pause <= pages_dirtied) {
          t->nr_dirtied_pause += (int)pages_dirtied;
        }
        break;
      }
      if (pause > (long)max_pause) {
        // Sleep beyond the maximum is partly charged to the next round by moving the clock
        // forward. A pause of 50 with a maximum of 20 sleeps 20 and records 40.
        now += min((unsigned long)pause - max_pause, max_pause);
        pause = (long)max_pause;
      }
    }
    __set_current_state(TASK_KILLABLE);
    dirty_throttle_pauses++;
    (void)io_schedule_timeout(pause);
    t->dirty_paused_when = now + (unsigned long)pause;
    t->nr_dirtied = 0;
    t->nr_dirtied_pause = (int)pages;
    // Another round is needed only at a task rate of 0. A device with at most one page of its own
    // does not hold its writer for the sake of others, and a killed task must be able to exit.
    if (task_ratelimit || d.wb_dirty <= 1 || fatal_signal_pending(t)) break;
  }
  if (!dirty_exceeded && wb->dirty_exceeded) wb->dirty_exceeded = 0;
  if (test_bit(WB_writeback_running, &wb->state) || laptop_mode) return;
  unsigned long bg, thresh;
  dirty_thresholds_global(&bg, &thresh);
  // In laptop mode this early start of background writing is left out, so that the disk can stay
  // at rest.
  if (global_dirty_count() - (unsigned long)global_page_state(NR_WRITEBACK) > bg) wb_wakeup_background(wb);
}

}  // namespace

// For the write-out side, which has no dirty position: updates the bandwidth and leaves the rate
// limit as it is.
void wb_bandwidth_update(bdi_wb_state *wb, unsigned long start_time) {
  bandwidth_update(wb, nullptr, 0, start_time, false);
}

// Cheap check after dirtying; the full computation runs only when the task or the processor has
// reached its count.
void balance_dirty_pages_ratelimited(address_space *m) {
  backing_dev *bdi = mapping_backing_dev(m);
  if (!bdi_cap_account_dirty(bdi)) return;
  bdi_wb_state *wb = &bdi->wb;
  task_struct *t = current;
  int limit = t->nr_dirtied_pause;
  if (wb->dirty_exceeded) limit = min(limit, 8);
  if (t->nr_dirtied >= limit) {
    bdp_ratelimits = 0;
  } else if (bdp_ratelimits >= ratelimit_pages) {
    bdp_ratelimits = 0;
    // Many tasks can each stay below their own limit while the processor's total grows; a limit of
    // 0 sends the current one into the full check.
    limit = 0;
  }
  // Takes over unpaid pages of exited tasks, up to its own limit: with 20 dirtied, a limit of 32
  // and 50 leaked, it takes 12 and leaves 38.
  if (dirty_throttle_leaks > 0 && t->nr_dirtied < limit) {
    long n = min(dirty_throttle_leaks, (long)(limit - t->nr_dirtied));
    dirty_throttle_leaks -= n;
    t->nr_dirtied += (int)n;
  }
  if (t->nr_dirtied >= limit) balance_dirty_pages(m, wb, (unsigned long)t->nr_dirtied);
}

// The brake waits only while write-back moves. With memory this short the
// threshold is a handful of pages, and the write-back that would bring the
// count under it may itself wait for this allocation: a worker thread for
// the block device's queue is made by a task that reclaims, and a reclaimer
// braked until the count falls would wait for it for ever. Ten waits in a
// row in which not one page finished write-back end the brake; reclaim goes
// on as if the count were within it.
constexpr int THROTTLE_STILL_WAITS = 10;
void reclaim_writeout_throttle(gfp_t gfp) {
  unsigned long before = ~0ul;
  for (int still = 0;;) {
    unsigned long bg, thresh;
    dirty_thresholds_global(&bg, &thresh);
    thresh = max(thresh, global_wb_domain.dirty_limit);
    thresh += thresh / 10;
    unsigned long busy = (unsigned long)(global_page_state(NR_UNSTABLE_NFS) + global_page_state(NR_WRITEBACK));
    if (busy <= thresh) return;
    // A falling count resets the tally; the starting value of ~0 makes the first round count as
    // progress.
    still = busy < before ? 0 : still + 1;
    if (still == THROTTLE_STILL_WAITS) return;
    before = busy;
    (void)congestion_wait(BLK_RW_ASYNC, 10);
    // A caller barred from file system or I/O work may hold something that write-back needs, so it
    // waits one time at most.
    if ((gfp & (gfp_fs | gfp_io)) != (gfp_fs | gfp_io)) return;
  }
}

int bdi_set_min_ratio(backing_dev *bdi, unsigned int min_ratio) {
  irq_save_guard g;
  if (min_ratio > bdi->max_ratio) return -EINVAL;
  if (min_ratio > bdi->min_ratio) {
    unsigned int delta = min_ratio - bdi->min_ratio;
    // The sum of all minimums must stay below 100: with a sum of 60, raising one device from 10 to
    // 50 would make 100 and is refused.
    if (bdi_min_ratio + delta >= 100) return -EINVAL;
    bdi_min_ratio += delta;
  } else {
    bdi_min_ratio -= bdi->min_ratio - min_ratio;
  }
  bdi->min_ratio = min_ratio;
  return 0;
}

int bdi_set_max_ratio(backing_dev *bdi, unsigned int max_ratio) {
  if (max_ratio > 100) return -EINVAL;
  irq_save_guard g;
  if (bdi->min_ratio > max_ratio) return -EINVAL;
  bdi->max_ratio = max_ratio;
  // The same ceiling in the units of the completion fractions, so that wb_writeout_inc stops
  // raising a device that is at its maximum.
  bdi->max_prop_frac = (PROP_FRAC_BASE * max_ratio) / 100;
  return 0;
}

// --- Settings ------------------------------------------------------------------

int dirty_ratio_set(long v) {
  if (v < 0 || v > 100) return -EINVAL;
  int old = vm_dirty_ratio;
  vm_dirty_ratio = (int)v;
  if (old != vm_dirty_ratio) ratelimit_update();
  vm_dirty_bytes = 0;
  return 0;
}

int dirty_bytes_set(unsigned long v) {
  // Values under two pages are refused.
  if (v < 2 * PAGE_SIZE) return -EINVAL;
  unsigned long old = vm_dirty_bytes;
  vm_dirty_bytes = v;
  // The new byte value is already stored and wins over the ratio, so the interval is computed from
  // it even before the ratio is cleared.
  if (old != v) ratelimit_update();
  vm_dirty_ratio = 0;
  return 0;
}

// Does not recompute ratelimit_pages, which depends on the dirty threshold alone.
int dirty_background_ratio_set(long v) {
  if (v < 0 || v > 100) return -EINVAL;
  dirty_background_ratio = (int)v;
  dirty_background_bytes = 0;
  return 0;
}

int dirty_background_bytes_set(unsigned long v) {
  if (v < 1) return -EINVAL;
  dirty_background_bytes = v;
  dirty_background_ratio = 0;
  return 0;
}

// The sysctl rows: the row's conversion works on a copy, so that a refused
// or skipped value leaves the setting alone; a written value then goes
// through the setter, which keeps a ratio and its byte form exclusive.
namespace {

template <typename T, typename Set>
int dirty_setting_handler(sysctl_handler conv, T value, Set set, sysctl_table *t, int write, char *ubuf,
                          size_t *lenp, loff_t *ppos) {
  sysctl_table copy = *t;
  // The conversion reads and writes the local value; a read therefore shows the current setting,
  // and a write reaches it only through set.
  copy.data = &value;
  int err = conv(&copy, write, ubuf, lenp, ppos);
  if (err || !write) return err;
  return set(value);
}

}  // namespace

int dirty_ratio_handler(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  return dirty_setting_handler(proc_dointvec_minmax, vm_dirty_ratio, [](int v) { return dirty_ratio_set(v); }, t,
                               write, ubuf, lenp, ppos);
}

int dirty_background_ratio_handler(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  return dirty_setting_handler(proc_dointvec_minmax, dirty_background_ratio,
                               [](int v) { return dirty_background_ratio_set(v); }, t, write, ubuf, lenp, ppos);
}

// The unsigned-long conversion skips a value below the row's minimum
// without an error; the copy then still holds the old value, and an old 0
// (the ratio in force) must stay.
int dirty_bytes_handler(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  return dirty_setting_handler(proc_doulongvec_minmax, vm_dirty_bytes,
                               [](unsigned long v) { return v ? dirty_bytes_set(v) : 0; }, t, write, ubuf, lenp, ppos);
}

int dirty_background_bytes_handler(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  // As for the dirty bytes, a 0 left in the copy is not passed on, because it would be refused and
  // the ratio would no longer be in force undisturbed.
  return dirty_setting_handler(proc_doulongvec_minmax, dirty_background_bytes,
                               [](unsigned long v) { return v ? dirty_background_bytes_set(v) : 0; }, t, write,
                               ubuf, lenp, ppos);
}

// --- Laptop mode ------------------------------------------------------------------

void laptop_mode_timer_fire(unsigned long data) {
  backing_dev *bdi = (backing_dev *)data;
  // A total of 0 is taken to mean that the device has nothing to write.
  if (!__atomic_load_n(&bdi->tot_write_bandwidth, __ATOMIC_RELAXED)) return;
  long nr = (long)(global_page_state(NR_FILE_DIRTY) + global_page_state(NR_UNSTABLE_NFS));
  if (test_bit(WB_has_dirty_io, &bdi->wb.state)) wb_queue_writeback_pages(&bdi->wb, nr, true, WB_REASON_LAPTOP_TIMER);
}

// Each finished request pushes the timer back, so the flush runs only after the device has been
// quiet for laptop_mode jiffies.
void laptop_mode_io_done(backing_dev *bdi) { mod_timer(&bdi->laptop_mode_wb_timer, jiffies + (unsigned long)laptop_mode); }

// Cancels the pending flushes on all listed devices; the read-side section keeps entries valid
// while the list is walked.
void laptop_mode_sync_done() {
  rcu_read_guard g;
  backing_dev *bdi;
  list_for_each_entry(bdi, &bdi_list, bdi_list) (void)del_timer(&bdi->laptop_mode_wb_timer);
}

void page_writeback_setup() {
  global_wb_domain.completions = {};
  setup_timer(&global_wb_domain.period_timer, completion_period_fire, 0);
  // A deferrable timer does not wake an idle processor, so it can fire late;
  // completion_period_fire makes up for the periods missed.
  global_wb_domain.period_timer.flags |= TIMER_DEFERRABLE;
  ratelimit_update();
}
