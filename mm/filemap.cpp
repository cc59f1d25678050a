// The page cache proper: insertion and removal of pages in a file's page
// tree, the lockless lookups, the page lock and page-bit waits on the
// zones' hashed queues, and the write-back waits built on the tree's tags.
// The read, write and fault paths that use them are in filemap_io.cpp.
//
// A page in a cache holds one reference for the cache and has its
// mapping and index fixed until it leaves through delete_from_page_cache
// or page_cache_remove_locked, which drop that reference.
#include <veska/swap.h>
#include <veska/backing-dev.h>
#include <veska/bug.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/irqflags.h>
#include <veska/kernel.h>
#include <veska/mm.h>
#include <veska/mmap.h>
#include <veska/mmzone.h>
#include <veska/pagemap.h>
#include <veska/printk.h>
#include <veska/rmap.h>
#include <veska/sched.h>
#include <veska/sched/signal.h>
#include <veska/wait.h>
#include <veska/writeback.h>

// Keeps a file's pages in a radix tree indexed by page number, next to shadow entries that evicted
// pages leave behind. Changes to the tree run with interrupts masked, while lookups run under RCU,
// take a speculative reference and then check the slot again. A new page enters the tree locked,
// is filled by the file system and unlocked, which wakes sleepers on a hashed queue shared with
// other pages. Since a page may leave the cache while a task waits for its lock, lock takers check
// its mapping afterwards and start over. Write-back waits find their pages by tag and gather
// errors from both pages and mapping.
void page_cache_release(page *p) { put_page(p); }

// --- Page lock and bit waits -----------------------------------------------

waitqueue_head *page_waitqueue(page *p) {
  // The multiplication spreads the address over 32 bits and the top wait_table_bits of them pick
  // the queue: 8 bits mean a shift by 24 and an index of 0 to 255. Different pages can share a
  // queue, so a waker has to pass the flag word and bit as well.
  const zone *z = page_zone(p);
  u32 hash = (u32)(uintptr_t)p * 0x9E370001u;
  return &z->wait_table[hash >> (32 - z->wait_table_bits)];
}

namespace {

int page_bit_wake(wait_queue_entry *e, unsigned mode, int sync, void *arg) {
  wait_bit_key *key = (wait_bit_key *)arg;
  wait_bit_record *r = container_of(e, wait_bit_record, wait);
  // The queue is shared, so skip a waiter for another page or another bit.
  if (r->key.word != key->word || r->key.bit != key->bit) return 0;
  // Someone has set the bit again since the wake-up was sent, so the waiter would only go back to
  // sleep.
  if (wait_bit_test(key->word, key->bit)) return 0;
  return autoremove_wake_function(e, mode, sync, key);
}

// The record lives on the waiter's stack. Its key is what page_bit_wake compares, so the word must
// be this page's flags.
void page_wait_record(wait_bit_record *r, page *p, int bit) {
  r->key = {&p->flags, bit, 0};
  init_waitqueue_entry(&r->wait, current);
  r->wait.wake_fn = page_bit_wake;
  INIT_LIST_HEAD(&r->wait.link);
}

void wake_up_page(page *p, int bit) { __wake_up_bit(page_waitqueue(p), &p->flags, bit); }

}  // namespace

void wait_on_page_bit(page *p, int bit) {
  // Saves the queue work when the bit is already clear.
  if (!page_flag_test(p, (unsigned)bit)) return;
  wait_bit_record r;
  page_wait_record(&r, p, bit);
  (void)__wait_on_bit(page_waitqueue(p), &r, bit_wait_io, TASK_UNINTERRUPTIBLE);
}

int wait_on_page_bit_killable(page *p, int bit) {
  if (!page_flag_test(p, (unsigned)bit)) return 0;
  wait_bit_record r;
  page_wait_record(&r, p, bit);
  return __wait_on_bit(page_waitqueue(p), &r, bit_wait_io, TASK_KILLABLE);
}

int wait_on_page_bit_killable_timeout(page *p, int bit, unsigned long timeout) {
  if (!page_flag_test(p, (unsigned)bit)) return 0;
  wait_bit_record r;
  page_wait_record(&r, p, bit);
  // The caller gives a relative time in jiffies, while the key holds the absolute deadline.
  r.key.timeout = jiffies + timeout;
  return __wait_on_bit(page_waitqueue(p), &r, bit_wait_io_timeout, TASK_KILLABLE);
}

void add_page_wait_queue(page *p, wait_queue_entry *waiter) { add_wait_queue(page_waitqueue(p), waiter); }

void __lock_page(page *p) {
  wait_bit_record r;
  page_wait_record(&r, p, PG_locked);
  (void)__wait_on_bit_lock(page_waitqueue(p), &r, bit_wait_io, TASK_UNINTERRUPTIBLE);
}

int __lock_page_killable(page *p) {
  wait_bit_record r;
  page_wait_record(&r, p, PG_locked);
  // Whatever ended the wait, callers see just -EINTR, and the page is then not locked by them.
  return __wait_on_bit_lock(page_waitqueue(p), &r, bit_wait_io, TASK_KILLABLE) ? -EINTR : 0;
}

// Returns 1 with the page locked and mmap_sem still held. On 0 the page is not locked and mmap_sem
// has been released, except with FAULT_FLAG_RETRY_NOWAIT, where it is still held.
int fault_lock_page_or_retry(page *p, mm_struct *mm, unsigned flags) {
  if (flags & FAULT_FLAG_ALLOW_RETRY) {
    if (flags & FAULT_FLAG_RETRY_NOWAIT) return 0;
    // The wait may be long, so it is done without mmap_sem. It does not take the page lock,
    // because the fault is going to be retried from the start.
    up_read(&mm->mmap_sem);
    if (flags & FAULT_FLAG_KILLABLE)
      (void)wait_on_page_bit_killable(p, PG_locked);
    else
      wait_on_page_locked(p);
    return 0;
  }
  if (flags & FAULT_FLAG_KILLABLE) {
    if (lock_page_killable(p)) {
      // A killed task leaves with mmap_sem released, as on the other path that slept.
      up_read(&mm->mmap_sem);
      return 0;
    }
  } else {
    lock_page(p);
  }
  return 1;
}

void unlock_page(page *p) {
  BUG_ON(!PageLocked(p));
  // Clear before waking: page_bit_wake leaves a waiter asleep while it still sees the bit set.
  page_flag_clear(p, PG_locked);
  wake_up_page(p, PG_locked);
}

void end_page_writeback(page *p) {
  // The flag is cleared as it is tested, so one request for rotation moves the page once.
  if (test_and_clear_page_flag(p, PG_reclaim)) lru_rotate_reclaimable(p);
  if (!page_writeback_clear(p)) panic("end_page_writeback: page %p was not under write-back", (void *)p);
  wake_up_page(p, PG_writeback);
}

void page_endio(page *p, int is_write, int err) {
  if (!is_write) {
    if (!err) {
      // Set before the unlock, so that a reader woken by it finds the page valid.
      SetPageUptodate(p);
    } else {
      ClearPageUptodate(p);
      SetPageError(p);
    }
    unlock_page(p);
    return;
  }
  if (err) {
    // A write error is kept twice: on the page for fdatawait_pages, and in the mapping for
    // mapping_check_errors, which still reports it if the page is gone by then.
    SetPageError(p);
    if (p->mapping) mapping_set_error(p->mapping, err);
  }
  end_page_writeback(p);
}

// --- Tree changes ------------------------------------------------------------

namespace {

void page_cache_tree_insert_stats(page *p) {
  mod_zone_page_state(page_zone(p), NR_FILE_PAGES, 1);
}

// A shadow entry alone at the root of a height-0 tree is not counted
// anywhere; when the tree grows over it the new leaf counts it as one
// page. Give that leaf the shadow's weight, and list it when the shadow
// is all it holds. Tree lock held.
void page_cache_tree_grown_over_shadow(address_space *m) {
  radix_tree_node *node;
  void **slot;
  // A height-0 tree can hold index 0 alone, so after growth the shadow is found there. This runs
  // before the new page is stored, hence the expected count of one.
  void *e = radix_tree_lookup_node(&m->page_tree, 0, &node, &slot);
  BUG_ON(!e || !radix_tree_exceptional_entry(e) || !node || node->count != 1);
  node->count = RADIX_TREE_SHADOW_UNIT;
  workingset_node_track(node, m);
}

// Tree lock held. 0, or -EEXIST when the slot holds a page; a shadow entry
// found there is handed back.
int page_cache_tree_insert(address_space *m, page *p, void **shadowp) {
  radix_tree *root = &m->page_tree;
  // Must be noted before the slot is created, since that call may raise the height.
  bool root_shadow = !root->height && root->root_node && radix_tree_exceptional_entry(root->root_node);
  radix_tree_node *node;
  void **slot;
  int err = radix_tree_create_slot(root, p->index, &node, &slot);
  // Levels added before a failure stay, so check for growth either way.
  if (root_shadow && root->height) page_cache_tree_grown_over_shadow(m);
  if (err) return err;
  void *old = *slot;
  if (old) {
    // Nothing in the tree has been changed for the entry already there, so the caller can simply
    // look it up again.
    if (!radix_tree_exceptional_entry(old)) return -EEXIST;
    if (shadowp) *shadowp = old;
    // The shadow is about to be overwritten, so it leaves both the mapping's count and its node's.
    // Without a node the entry sits in the root, which has no such counts.
    m->nrshadows--;
    if (node) workingset_node_shadows_dec(node);
  }
  // Lockless readers can find the page from here on, so its mapping, index and reference have to
  // be in place already.
  rcu_assign_pointer(*slot, (void *)p);
  m->nrpages++;
  if (node) {
    workingset_node_pages_inc(node);
    // A node with a page is no longer the shrinker's to take.
    workingset_node_untrack(node);
  }
  return 0;
}

}  // namespace

int add_to_page_cache_shadow(page *p, address_space *m, unsigned long index, gfp_t gfp, void **shadowp) {
  BUG_ON(!PageLocked(p));
  // Tree nodes are set aside here, where the allocation may still sleep; the insertion runs with
  // interrupts masked. Highmem is taken out because the kernel uses nodes through their direct
  // address.
  int err = radix_tree_maybe_preload(gfp & ~gfp_highmem);
  if (err) return err;
  // This is the cache's own reference, dropped again below if the insertion fails.
  get_page(p);
  p->mapping = m;
  p->index = index;
  {
    irq_save_guard g;
    err = page_cache_tree_insert(m, p, shadowp);
    radix_tree_preload_end();
    if (!err) page_cache_tree_insert_stats(p);
  }
  if (err) {
    // On failure the page belongs to no cache again. It stays locked, and the caller's reference
    // is untouched.
    p->mapping = nullptr;
    put_page(p);
  }
  return err;
}

int add_to_page_cache_locked(page *p, address_space *m, unsigned long index, gfp_t gfp) {
  return add_to_page_cache_shadow(p, m, index, gfp, nullptr);
}

int add_to_page_cache_lru(page *p, address_space *m, unsigned long index, gfp_t gfp) {
  void *shadow = nullptr;
  // The page is new and known to the caller alone, so the lock can be set without waiting. On
  // success it is returned locked, to be unlocked when its contents are ready.
  page_flag_set(p, PG_locked);
  int err = add_to_page_cache_shadow(p, m, index, gfp, &shadow);
  if (err) {
    page_flag_clear(p, PG_locked);
    return err;
  }
  // A shadow shows that this index was cached before. If the refault check accepts it, the page
  // starts out active instead of having to earn that.
  if (shadow && workingset_refault_check(shadow)) {
    page_flag_set(p, PG_active);
    workingset_note_activation(p);
  } else {
    page_flag_clear(p, PG_active);
  }
  lru_cache_add(p);
  return 0;
}

// The caller holds the page lock, masks interrupts and must have unmapped the page. The cache's
// reference is not dropped here: the caller does it afterwards, as delete_from_page_cache does.
void page_cache_remove_locked(page *p, void *shadow) {
  address_space *m = p->mapping;
  BUG_ON(!PageLocked(p));
  BUG_ON(page_mapcount(p) > 0);
  radix_tree_node *node;
  void **slot;
  if (!radix_tree_lookup_node(&m->page_tree, p->index, &node, &slot) || *slot != p) BUG();
  if (shadow) m->nrshadows++;
  if (!node) {
    // A page held directly in the root has its tags in the root's gfp_and_tags, so masking down to
    // the gfp bits clears them all.
    m->page_tree.gfp_and_tags &= RADIX_TREE_GFP_MASK;
    rcu_assign_pointer(*slot, shadow);
  } else {
    // Tags go while the slot still holds the page, so that no tagged walk is later led to an empty
    // slot or a shadow.
    for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
      (void)radix_tree_tag_clear(&m->page_tree, p->index, tag);
    rcu_assign_pointer(*slot, shadow);
    // The page count drops first. With no shadow to keep, the node may then be empty and be freed,
    // and node is set to null so that the tracking below does not touch it.
    workingset_node_pages_dec(node);
    if (shadow)
      workingset_node_shadows_inc(node);
    else if (__radix_tree_delete_node(&m->page_tree, node))
      node = nullptr;
    // Only shadows left: the shrinker may take the node when there are too
    // many such.
    if (node && !workingset_node_pages(node)) workingset_node_track(node, m);
  }
  m->nrpages--;
  p->mapping = nullptr;
  mod_zone_page_state(page_zone(p), NR_FILE_PAGES, -1);
  if (page_flag_test(p, PG_swapbacked)) mod_zone_page_state(page_zone(p), NR_SHMEM, -1);
  if (PageDirty(p)) {
    static bool warned;
    if (!warned) {
      warned = true;
      printk(KERN_WARNING "WARNING: at %s:%d\n", "mm/filemap", 267);
    }
    // The page leaves while still dirty, so its share of the dirty accounting has to be given back
    // here. The local m is used since p->mapping is already null.
    if (mapping_cap_account_dirty(m)) account_page_cleaned_dirty(p, m);
  }
}

void delete_from_page_cache(page *p) {
  address_space *m = p->mapping;
  // Fetched first, because the removal clears p->mapping.
  void (*freepage)(page *) = m->a_ops->freepage;
  {
    irq_save_guard g;
    page_cache_remove_locked(p, nullptr);
  }
  // Runs with interrupts restored, and before the cache's reference goes, so the page still exists
  // during the callback.
  if (freepage) freepage(p);
  put_page(p);
}

int replace_page_cache_page(page *old, page *np, gfp_t gfp) {
  // Both pages must be locked, and the new one must not belong to a cache yet.
  BUG_ON(!PageLocked(old) || !PageLocked(np) || np->mapping);
  int err = radix_tree_maybe_preload(gfp & ~gfp_highmem);
  if (err) return err;
  address_space *m = old->mapping;
  unsigned long index = old->index;
  void (*freepage)(page *) = m->a_ops->freepage;
  // The new page gets its own cache reference. The mapping's nrpages stays the same, as one page
  // goes and one comes.
  get_page(np);
  np->mapping = m;
  np->index = index;
  {
    irq_save_guard g;
    // The new page takes the old one's slot in place. Deleting and then
    // inserting could free the slot's node and need a new one, an
    // allocation that may fail with the old page already gone; in place
    // the tree keeps its shape and nothing is allocated.
    radix_tree_node *node;
    void **slot;
    if (!radix_tree_lookup_node(&m->page_tree, index, &node, &slot) || *slot != old) BUG();
    if (!node) {
      m->page_tree.gfp_and_tags &= RADIX_TREE_GFP_MASK;
    } else {
      // The tags described the old page, so the new one starts without any.
      for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
        (void)radix_tree_tag_clear(&m->page_tree, index, tag);
    }
    rcu_assign_pointer(*slot, (void *)np);
    old->mapping = nullptr;
    mod_zone_page_state(page_zone(old), NR_FILE_PAGES, -1);
    if (page_flag_test(old, PG_swapbacked)) mod_zone_page_state(page_zone(old), NR_SHMEM, -1);
    if (PageDirty(old) && mapping_cap_account_dirty(m)) account_page_cleaned_dirty(old, m);
    page_cache_tree_insert_stats(np);
    if (page_flag_test(np, PG_swapbacked)) mod_zone_page_state(page_zone(np), NR_SHMEM, 1);
  }
  radix_tree_preload_end();
  if (freepage) freepage(old);
  // Drops just the reference the cache held; one held by the caller stays valid.
  put_page(old);
  return 0;
}

// Non-zero means that the page's private data is gone or never existed. A page under write-back is
// refused, since its data is still in use.
int try_to_release_page(page *p, gfp_t gfp) {
  BUG_ON(!PageLocked(p));
  if (PageWriteback(p)) return 0;
  address_space *m = p->mapping;
  if (m && m->a_ops->releasepage) return m->a_ops->releasepage(p, gfp);
  // No buffer heads exist here: private data is the file system's own.
  return !page_has_private(p);
}

// --- Lookups -----------------------------------------------------------------

void *find_get_entry(address_space *m, unsigned long index) {
  // A page comes back with a new reference, an exceptional entry without one, so callers must tell
  // them apart before calling put_page.
  rcu_read_guard g;
  for (;;) {
    // The tree's walk inline: this is every cached read's lookup.
    radix_tree_node *node;
    void **slot;
    if (!radix_tree_walk(&m->page_tree, index, &node, &slot)) return nullptr;
    void *e = radix_tree_deref_slot(slot);
    if (!e) return nullptr;
    if (radix_tree_deref_retry(e)) continue;
    if (radix_tree_exceptional_entry(e)) return e;
    page *p = (page *)e;
    // Fails when the page's count has already dropped to zero, which means it is being freed; the
    // walk then starts again.
    if (!page_cache_get_speculative(p)) continue;
    // Between the load and the reference the page may have left this slot and been reused
    // elsewhere. Only an unchanged slot proves that the reference is on the right page.
    if (*slot != e) {
      put_page(p);
      continue;
    }
    return p;
  }
}

void *find_lock_entry(address_space *m, unsigned long index) {
  for (;;) {
    void *e = find_get_entry(m, index);
    if (!e || radix_tree_exceptional_entry(e)) return e;
    page *p = (page *)e;
    lock_page(p);
    // The page may have been truncated while this task slept on its lock, so look the index up
    // again.
    if (p->mapping != m) {
      unlock_page(p);
      put_page(p);
      continue;
    }
    return p;
  }
}

page *pagecache_get_page(address_space *m, unsigned long index, int fgp_flags, gfp_t gfp) {
  for (;;) {
    void *e = find_get_entry(m, index);
    // A shadow or other exceptional entry counts as no page here, so with FGP_CREAT a new page is
    // tried in its place.
    page *p = radix_tree_exceptional_entry(e) ? nullptr : (page *)e;
    if (p) {
      if (fgp_flags & FGP_LOCK) {
        if (fgp_flags & FGP_NOWAIT) {
          if (!trylock_page(p)) {
            // A null result can thus also mean a page that is cached but locked by someone else.
            put_page(p);
            return nullptr;
          }
        } else {
          lock_page(p);
        }
        if (p->mapping != m) {
          unlock_page(p);
          put_page(p);
          continue;
        }
      }
      if (fgp_flags & FGP_ACCESSED) mark_page_accessed(p);
      return p;
    }
    if (!(fgp_flags & FGP_CREAT)) return nullptr;
    if ((fgp_flags & FGP_WRITE) && mapping_cap_account_dirty(m)) gfp |= gfp_write;
    if (fgp_flags & FGP_NOFS) gfp &= ~gfp_fs;
    p = alloc_page(gfp);
    if (!p) return nullptr;
    if (!(fgp_flags & FGP_LOCK)) {
      static bool warned;
      if (!warned) {
        warned = true;
        printk(KERN_WARNING "WARNING: at %s:%d\n", "mm/filemap", 1185);
      }
      // A page added below comes back locked in any case, so the flag is set to make a page found
      // on a later round locked too.
      fgp_flags |= FGP_LOCK;
    }
    // No one else can see the page yet, so the non-atomic form is enough.
    if (fgp_flags & FGP_ACCESSED) __page_flag_set(p, PG_referenced);
    int err = add_to_page_cache_lru(p, m, index, gfp & (gfp_kernel | gfp_highmem | gfp_movable));
    if (err) {
      put_page(p);
      // Another task added a page for this index first; go round and use that one.
      if (err == -EEXIST) continue;
      return nullptr;
    }
    // The allocation's reference goes to the caller, the cache has its own.
    return p;
  }
}

unsigned pagecache_lookup_entries(address_space *m, unsigned long start, unsigned count, void **entries,
                                  unsigned long *indices) {
  if (!count) return 0;
  unsigned ret = 0;
  rcu_read_guard g;
  radix_tree_cursor iter;
  void **slot;
  radix_tree_for_each_slot(slot, &m->page_tree, &iter, start) {
    void *e = radix_tree_deref_slot(slot);
    if (!e) continue;
    if (radix_tree_deref_retry(e)) {
      // Makes the iterator look up the current index afresh, so nothing is skipped when the tree
      // changed under the walk.
      slot = radix_tree_iter_retry(&iter);
      continue;
    }
    if (!radix_tree_exceptional_entry(e)) {
      page *p = (page *)e;
      if (!page_cache_get_speculative(p)) {
        slot = radix_tree_iter_retry(&iter);
        continue;
      }
      if (*slot != e) {
        put_page(p);
        slot = radix_tree_iter_retry(&iter);
        continue;
      }
    }
    // Holes are passed over, so the index is returned along with the entry. Pages carry a
    // reference that the caller must drop, exceptional entries do not.
    indices[ret] = iter.index;
    entries[ret] = e;
    if (++ret == count) break;
  }
  return ret;
}

namespace {

// Pages from start upward (of those carrying a tag, with the tagged walk
// flags), skipping exceptional entries; each with a new reference.
unsigned gang_get_pages(address_space *m, unsigned long start, unsigned count, page **pages, unsigned flags) {
  if (!count) return 0;
  unsigned ret = 0;
  rcu_read_guard g;
  radix_tree_cursor iter;
  void **slot;
  // The iterator starts without a slot, so the first round loads a chunk; later rounds load one
  // whenever the current chunk runs out.
  for (slot = radix_tree_iter_init(&iter, start); slot || (slot = radix_tree_next_chunk(&m->page_tree, &iter, flags));
       slot = radix_tree_next_slot(slot, &iter, flags)) {
    void *e = radix_tree_deref_slot(slot);
    if (!e) continue;
    if (radix_tree_deref_retry(e)) {
      // A restart marker away from the root means the tree was reshaped
      // under an untagged walk, which should not happen to a page cache.
      if (iter.index && !(flags & RADIX_TREE_ITER_TAGGED)) {
        static bool warned;
        if (!warned) {
          warned = true;
          printk(KERN_WARNING "WARNING: at %s:%d\n", "mm/filemap", 1318);
        }
      }
      slot = radix_tree_iter_retry(&iter);
      continue;
    }
    if (radix_tree_exceptional_entry(e)) continue;
    page *p = (page *)e;
    if (!page_cache_get_speculative(p)) {
      slot = radix_tree_iter_retry(&iter);
      continue;
    }
    if (*slot != e) {
      put_page(p);
      slot = radix_tree_iter_retry(&iter);
      continue;
    }
    pages[ret] = p;
    if (++ret == count) break;
  }
  return ret;
}

}  // namespace

unsigned find_get_pages(address_space *m, unsigned long start, unsigned count, page **pages) {
  return gang_get_pages(m, start, count, pages, 0);
}

unsigned find_get_pages_contig(address_space *m, unsigned long index, unsigned count, page **pages) {
  unsigned ret = 0;
  for (; ret < count; ret++, index++) {
    void *e = find_get_entry(m, index);
    if (!e || radix_tree_exceptional_entry(e)) break;
    page *p = (page *)e;
    // The page may have left the cache since the lookup, which ends the run just as a hole does.
    if (!p->mapping || p->index != index) {
      put_page(p);
      break;
    }
    pages[ret] = p;
  }
  return ret;
}

unsigned find_get_pages_tag(address_space *m, unsigned long *index, int tag, unsigned count, page **pages) {
  unsigned ret = gang_get_pages(m, *index, count, pages, RADIX_TREE_ITER_TAGGED | (unsigned)tag);
  // The next call goes on after the last page found. After index ~0ul this wraps to 0, which
  // callers that loop must check for.
  if (ret) *index = pages[ret - 1]->index + 1;
  return ret;
}

namespace {
bool slot_is_hole(address_space *m, unsigned long index) {
  // The entry is tested but not followed, so no reference is needed. A shadow counts as a hole.
  void *e = radix_tree_lookup(&m->page_tree, index);
  return !e || radix_tree_exceptional_entry(e);
}
}  // namespace

// With pages at 5, 6 and 7, a scan from 5 with max_scan 3 returns 8, an index it has not tested. A
// result max_scan or more past the start therefore means that no hole was found; 0 after a wrap
// means the end of the index range.
unsigned long page_cache_next_hole(address_space *m, unsigned long index, unsigned long max_scan) {
  for (unsigned long i = 0; i < max_scan; i++) {
    if (slot_is_hole(m, index)) return index;
    index++;
    if (index == 0) return 0;
  }
  return index;
}

// The mirror image: pages at 5, 4 and 3 with max_scan 3 give 2. Going below index 0 returns ~0ul.
unsigned long page_cache_prev_hole(address_space *m, unsigned long index, unsigned long max_scan) {
  for (unsigned long i = 0; i < max_scan; i++) {
    if (slot_is_hole(m, index)) return index;
    index--;
    if (index == ~0ul) return ~0ul;
  }
  return index;
}

namespace {

page *do_read_cache_page(address_space *m, unsigned long index, page_filler_t filler, void *data, gfp_t gfp) {
  for (;;) {
    page *p = find_get_page(m, index);
    if (!p) {
      p = alloc_page(gfp | gfp_cold);
      if (!p) return (page *)ERR_PTR(-ENOMEM);
      int err = add_to_page_cache_lru(p, m, index, gfp);
      if (err) {
        put_page(p);
        if (err == -EEXIST) continue;
        return (page *)ERR_PTR(err);
      }
    } else {
      if (PageUptodate(p)) {
        mark_page_accessed(p);
        return p;
      }
      lock_page(p);
      // Truncated while this task waited for the lock, so start over with a new lookup.
      if (!p->mapping) {
        unlock_page(p);
        put_page(p);
        continue;
      }
      // Another task finished the read during the wait, so it need not be done twice.
      if (PageUptodate(p)) {
        unlock_page(p);
        mark_page_accessed(p);
        return p;
      }
    }
    // The filler gets the page locked and has to see that it is unlocked once the read ends,
    // perhaps later; the wait below depends on that.
    int err = filler(data, p);
    if (err < 0) {
      put_page(p);
      return (page *)ERR_PTR(err);
    }
    wait_on_page_locked(p);
    // The page is unlocked but not up to date, so the read itself failed.
    if (!PageUptodate(p)) {
      put_page(p);
      return (page *)ERR_PTR(-EIO);
    }
    mark_page_accessed(p);
    return p;
  }
}

int readpage_filler(void *data, page *p) {
  address_space *m = (address_space *)data;
  // The filler's data is the mapping itself, as read_cache_page_gfp passes it; there is no open
  // file to hand on.
  return m->a_ops->readpage(nullptr, p);
}

}  // namespace

page *read_cache_page(address_space *m, unsigned long index, page_filler_t filler, void *data) {
  return do_read_cache_page(m, index, filler, data, mapping_gfp_mask(m));
}

page *read_cache_page_gfp(address_space *m, unsigned long index, gfp_t gfp) {
  return do_read_cache_page(m, index, readpage_filler, m, gfp);
}

page *grab_cache_page_write_begin(address_space *m, unsigned long index, unsigned flags) {
  int fgp = FGP_LOCK | FGP_ACCESSED | FGP_WRITE | FGP_CREAT;
  if (flags & AOP_FLAG_NOFS) fgp |= FGP_NOFS;
  page *p = pagecache_get_page(m, index, fgp, mapping_gfp_mask(m));
  // The page is locked and about to be changed, so a write-back that needs its contents unchanged
  // has to end first.
  if (p) wait_for_stable_page(p);
  return p;
}

int pagecache_write_begin(file *f, address_space *m, loff_t pos, unsigned len, unsigned flags, page **pagep,
                          void **fsdata) {
  return m->a_ops->write_begin(f, m, pos, len, flags, pagep, fsdata);
}

int pagecache_write_end(file *f, address_space *m, loff_t pos, unsigned len, unsigned copied, page *p,
                        void *fsdata) {
  return m->a_ops->write_end(f, m, pos, len, copied, p, fsdata);
}

// --- Write-back waits and errors ----------------------------------------------

int mapping_check_errors(address_space *m) {
  int ret = 0;
  // The flag is cleared in the same atomic step that reads it, so one recorded error is reported
  // to one caller. With both flags set both are cleared and -EIO wins.
  if (__atomic_fetch_and(&m->flags, ~(1ul << AS_ENOSPC), __ATOMIC_ACQ_REL) & (1ul << AS_ENOSPC)) ret = -ENOSPC;
  if (__atomic_fetch_and(&m->flags, ~(1ul << AS_EIO), __ATOMIC_ACQ_REL) & (1ul << AS_EIO)) ret = -EIO;
  return ret;
}

namespace {

// Waits on the write-back pages of [start, end] bytes; whether one of them
// carried the error flag (cleared on the way when `collect`).
bool fdatawait_pages(address_space *m, loff_t start_byte, loff_t end_byte, bool collect) {
  unsigned long index = (unsigned long)(start_byte >> PAGE_SHIFT);
  // With a 32-bit unsigned long, an end of LLONG_MAX is cut to ~0ul, the last possible index.
  unsigned long end = (unsigned long)(end_byte >> PAGE_SHIFT);
  bool error = false;
  if (end_byte < start_byte) return false;
  page *pages[14];
  while (index <= end) {
    // Asks for no more pages than the range has left, up to the 14 the array holds: index 10 and
    // end 12 give 3. Adding 1 after min() avoids an overflow when the range covers every index.
    unsigned n = find_get_pages_tag(m, &index, PAGECACHE_TAG_WRITEBACK, min(end - index, 13ul) + 1, pages);
    if (!n) break;
    for (unsigned i = 0; i < n; i++) {
      page *p = pages[i];
      // The tagged lookup knows no upper limit, so in a sparse file it can return pages beyond the
      // range; these are just released.
      if (p->index <= end) {
        wait_on_page_writeback(p);
        if (collect && test_and_clear_page_flag(p, PG_error)) error = true;
      }
      put_page(p);
    }
    cond_resched();
    if (!index) break;  // wrapped past the last index
  }
  return error;
}

}  // namespace

int filemap_fdatawait_range(address_space *m, loff_t start, loff_t end) {
  bool error = fdatawait_pages(m, start, end, true);
  // Called even when a page had an error, so that the mapping's flags are used up by the same
  // report.
  int ret = mapping_check_errors(m);
  return error ? -EIO : ret;
}

int filemap_fdatawait(address_space *m) {
  loff_t size = i_size_read(m->host);
  if (!size) return mapping_check_errors(m);
  return filemap_fdatawait_range(m, 0, size - 1);
}

void filemap_wait_all_pages(address_space *m) {
  loff_t size = i_size_read(m->host);
  // Without collecting, page and mapping error flags stay set for a later caller that does report
  // them.
  if (size) (void)fdatawait_pages(m, 0, size - 1, false);
}

int filemap_fdatawrite_range_mode(address_space *m, loff_t start, loff_t end, int sync_mode) {
  if (!mapping_cap_writeback_dirty(m)) return 0;
  writeback_request wbc = {};
  // The largest signed 32-bit value, so that in practice the range and not the count ends the
  // write.
  wbc.nr_to_write = 0x7fffffff;
  wbc.range_start = start;
  wbc.range_end = end;
  wbc.sync_mode = sync_mode;
  return mapping_do_writepages(m, &wbc);
}

int filemap_fdatawrite(address_space *m) { return filemap_fdatawrite_range_mode(m, 0, LLONG_MAX, WB_SYNC_ALL); }
int filemap_fdatawrite_range(address_space *m, loff_t start, loff_t end) {
  return filemap_fdatawrite_range_mode(m, start, end, WB_SYNC_ALL);
}
int filemap_flush(address_space *m) { return filemap_fdatawrite_range_mode(m, 0, LLONG_MAX, WB_SYNC_NONE); }

int filemap_write_and_wait_range(address_space *m, loff_t start, loff_t end) {
  // With no cached pages there is nothing to write or wait for, but an earlier write-back may have
  // left an error.
  if (!m->nrpages) return mapping_check_errors(m);
  int err = filemap_fdatawrite_range(m, start, end);
  // After -EIO the wait is skipped. After other errors, such as -ENOSPC, some pages may already be
  // on their way, so they are still waited for.
  if (err == -EIO) return err;
  int err2 = filemap_fdatawait_range(m, start, end);
  // The error from starting the writes takes precedence over one found while waiting.
  return err ? err : err2;
}

int filemap_write_and_wait(address_space *m) { return filemap_write_and_wait_range(m, 0, LLONG_MAX); }
