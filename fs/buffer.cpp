// Buffer heads over the page cache: the record pool, the lookup cache of
// recently used device blocks, lookup-or-create of device blocks, buffer
// I/O and its completions, dirtying, and freeing a page's buffers.
//
// The whole-page completions mask interrupts while they clear their
// buffer's async bit and look at the others, so that the last buffer to
// complete, and only it, finishes the page.
#include <veska/bdev.h>
#include <veska/bio.h>
#include <veska/blkdev.h>
#include <veska/buffer_head.h>
#include <veska/bug.h>
#include <veska/capability.h>
#include <veska/errno.h>
#include <veska/genhd.h>
#include <veska/init.h>
#include <veska/irqflags.h>
#include <veska/mm.h>
#include <veska/mmzone.h>
#include <veska/pagemap.h>
#include <veska/printk.h>
#include <veska/ratelimit.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/swap.h>
#include <veska/wait.h>
#include <veska/writeback.h>
#include <mips/cacheflush.h>

// Maps device blocks to buffer heads and moves their data between the page cache and the device. A
// lookup tries the bh_lru array, then the block device's page cache; on a miss, a page gets a ring
// of equal-sized buffers and the lookup runs again. For synchronous I/O a buffer is locked, given
// a completion handler and an extra reference, then submitted; the handler records the result,
// unlocks it and drops that reference. Buffers tied to an inode also sit on a list that
// sync_mapping_buffers writes out and waits for. A page's ring is freed only when none of its
// buffers is referenced, dirty or locked.
bool buffer_heads_over_limit;

namespace {

constinit kmem_cache *bh_cachep;
constinit long bh_nr, bh_ratelimit, bh_max_buffer_heads;

constexpr int BH_LRU_SIZE = 16;
// Most recently used first. Every non-null slot owns one reference, so a cached buffer keeps its
// page's ring from being freed until it is evicted or invalidate_bh_lrus runs.
constinit buffer_head *bh_lru[BH_LRU_SIZE];

// Called on every allocation and free, but compares the count with the limit only once in 4097
// calls: 4096 calls just count up, the next one resets the counter and compares. The flag can
// therefore lag behind bh_nr.
void recalc_bh_state() {
  if (bh_ratelimit < 4096) {
    bh_ratelimit++;
    return;
  }
  bh_ratelimit = 0;
  buffer_heads_over_limit = bh_nr > bh_max_buffer_heads;
}

unsigned long *bh_word(buffer_head *bh) { return &bh->b_state; }

// Builds the new order in a local array with bh first, then copies it back. If bh was already in a
// later slot, its old slot's reference is dropped, since get_bh has just taken one for slot 0;
// otherwise the entry in the last slot falls out.
void bh_lru_install(buffer_head *bh) {
  if (bh_lru[0] == bh) return;
  buffer_head *bhs[BH_LRU_SIZE];
  buffer_head *evictee = nullptr;
  int out = 0;
  get_bh(bh);
  bhs[out++] = bh;
  for (int in = 0; in < BH_LRU_SIZE; in++) {
    buffer_head *bh2 = bh_lru[in];
    if (bh2 == bh) {
      __brelse(bh2);
    } else {
      if (out >= BH_LRU_SIZE) {
        // At most one entry can be left over: sixteen old ones plus the new one compete for
        // sixteen slots.
        BUG_ON(evictee);
        evictee = bh2;
      } else {
        bhs[out++] = bh2;
      }
    }
  }
  while (out < BH_LRU_SIZE) bhs[out++] = nullptr;
  memcpy(bh_lru, bhs, sizeof(bhs));
  // Released only after the array has been rewritten, so no slot still points at a buffer whose
  // reference is gone.
  if (evictee) __brelse(evictee);
}

// A hit moves to slot 0 by shifting the earlier entries down one: a hit in slot 3 moves slots 0 to
// 2 into 1 to 3. The slot keeps its own reference, and the caller gets another.
buffer_head *lookup_bh_lru(block_device *bdev, sector_t block, unsigned size) {
  for (int i = 0; i < BH_LRU_SIZE; i++) {
    buffer_head *bh = bh_lru[i];
    if (bh && bh->b_blocknr == block && bh->b_bdev == bdev && bh->b_size == size) {
      if (i) {
        while (i) {
          bh_lru[i] = bh_lru[i - 1];
          i--;
        }
        bh_lru[0] = bh;
      }
      get_bh(bh);
      return bh;
    }
  }
  return nullptr;
}

// Searches only pages already in the cache and creates nothing. On success the buffer comes back
// with a reference for the caller; the page reference taken for the search is dropped either way.
buffer_head *__find_get_block_slow(block_device *bdev, sector_t block) {
  inode *bd_inode = bdev->bd_inode;
  address_space *bd_mapping = bd_inode->i_mapping;
  // Turns a block number into a page index. With 4096-byte pages and 1024-byte blocks the shift is
  // 2, so block 13 lies in page 3.
  unsigned long index = (unsigned long)(block >> (PAGE_SHIFT - bd_inode->i_blkbits));
  page *p = pagecache_get_page(bd_mapping, index, FGP_ACCESSED, 0);
  buffer_head *ret = nullptr;
  if (!p) return nullptr;
  if (page_has_buffers(p)) {
    buffer_head *head = page_buffers(p), *bh = head;
    bool all_mapped = true;
    do {
      if (!buffer_mapped(bh)) all_mapped = false;
      else if (bh->b_blocknr == block) {
        ret = bh;
        get_bh(bh);
        goto out;
      }
      bh = bh->b_this_page;
    } while (bh != head);
    // An unmapped buffer explains a miss, since its block number is not trusted for a match. With
    // every buffer mapped, the page ought to have held the block, so the mismatch is logged.
    if (all_mapped) {
      char b[32];
      printk("__find_get_block_slow() failed. block=%llu, b_blocknr=%llu\n", (unsigned long long)block,
             (unsigned long long)bh->b_blocknr);
      printk("b_state=0x%08lx, b_size=%zu\n", bh->b_state, bh->b_size);
      printk("device %s blocksize: %d\n", bdevname(bdev, b), 1 << bd_inode->i_blkbits);
    }
  }
out:
  page_cache_release(p);
  return ret;
}

void attach_page_buffers(page *p, buffer_head *head) {
  // The ring holds its own page reference, which page_buffers_drop gives back when it detaches the
  // ring.
  get_page(p);
  page_flag_set(p, PG_private);
  set_page_private(p, (unsigned long)head);
}

// Gives consecutive block numbers to the ring, starting at block. Buffers already mapped are left
// alone, so it can run again on a page whose ring exists.
void page_buffers_init_for_device(page *p, block_device *bdev, sector_t block, int size) {
  buffer_head *head = page_buffers(p), *bh = head;
  int uptodate = PageUptodate(p);
  loff_t sz = bdev->bd_inode->i_size;
  // Only whole blocks count: a size of 10240 with 4096-byte blocks gives 2, so blocks 0 and 1 get
  // mapped and the partial third does not. A zero size sets no limit.
  sector_t end_block = sz ? (sector_t)(sz >> __builtin_ctz((unsigned)size)) : ~(sector_t)0;
  do {
    if (!buffer_mapped(bh)) {
      init_buffer(bh, nullptr, nullptr);
      bh->b_bdev = bdev;
      bh->b_blocknr = block;
      if (uptodate) set_buffer_uptodate(bh);
      if (block < end_block) set_buffer_mapped(bh);
    }
    block++;
    bh = bh->b_this_page;
  } while (bh != head);
}

// 1 grown, 0 no memory, -ENXIO past the device end.
int grow_dev_page(block_device *bdev, sector_t block, unsigned long index, int size, int sizebits, gfp_t gfp) {
  inode *ino = bdev->bd_inode;
  // The filesystem bit is cleared so that reclaim started by this allocation cannot call back into
  // a filesystem whose locks the caller may hold.
  gfp_t gfp_mask = (mapping_gfp_mask(ino->i_mapping) & ~gfp_fs) | gfp_nofail | gfp;
  page *p = find_or_create_page(ino->i_mapping, index, gfp_mask);
  if (!p) return 0;
  int ret = 0;
  buffer_head *bh;
  if (page_has_buffers(p)) {
    bh = page_buffers(p);
    // A ring of the right size is reused. One of another size must be freed first; if any of its
    // buffers is busy, 0 is returned and __getblk_slow reclaims and tries again.
    if (bh->b_size == (size_t)size) goto init;
    if (!try_to_free_buffers(p)) goto failed;
  }
  bh = alloc_page_buffers(p, (unsigned long)size, 0);
  if (!bh) goto failed;
  {
    buffer_head *tail = bh;
    while (tail->b_this_page) tail = tail->b_this_page;
    // alloc_page_buffers returns a null-terminated chain; closing it into a ring is what lets the
    // do-while walks elsewhere end at the head.
    tail->b_this_page = bh;
  }
  attach_page_buffers(p, bh);
init:
  page_buffers_init_for_device(p, bdev, (sector_t)index << sizebits, size);
  {
    loff_t sz = ino->i_size;
    sector_t end_block = sz ? (sector_t)(sz >> __builtin_ctz((unsigned)size)) : ~(sector_t)0;
    // The range check comes after the ring is attached, so even a page partly past the device end
    // keeps its buffers; only the requested block decides the result.
    ret = block < end_block ? 1 : -ENXIO;
  }
failed:
  unlock_page(p);
  page_cache_release(p);
  return ret;
}

int grow_buffers(block_device *bdev, sector_t block, int size, gfp_t gfp) {
  // Finds how many times the block size must double to fill a page: 1024 in a 4096-byte page gives
  // 2, so four blocks share each page index.
  int sizebits = -1;
  do sizebits++;
  while ((size << sizebits) < (int)PAGE_SIZE);
  sector_t index = block >> sizebits;
  // Where unsigned long is narrower than sector_t, a huge block number would lose its upper bits
  // and land on the wrong page.
  if ((unsigned long)index != index) {
    char b[32];
    printk(KERN_ERR "%s: requested out-of-range block %llu for device %s\n", "grow_buffers",
           (unsigned long long)block, bdevname(bdev, b));
    return -EIO;
  }
  return grow_dev_page(bdev, block, (unsigned long)index, size, sizebits, gfp);
}

// Used between allocation attempts: starts writeback, yields so the flushers can run, then
// reclaims directly with GFP_NOFS to stay out of filesystem code.
void reclaim_for_buffers() {
  wb_wake_all_flushers(1024, WB_REASON_BACKGROUND);
  yield();
  zonelist *zl = node_zonelist(0, GFP_NOFS);
  (void)reclaim_try_free_pages(zl, 0, GFP_NOFS, nullptr);
}

buffer_head *__getblk_slow(block_device *bdev, sector_t block, unsigned size, gfp_t gfp) {
  unsigned lbs = bdev_logical_block_size(bdev);
  if (size % lbs || size < 512 || size > PAGE_SIZE) {
    printk(KERN_ERR "getblk(): invalid block size %d requested\n", size);
    printk(KERN_ERR "logical block size: %d\n", lbs);
    dump_stack();
    return nullptr;
  }
  // Growing does not return the buffer itself, so a success goes round again and finds it by
  // lookup. Zero means no memory or a busy ring and is retried after reclaim; a negative result
  // ends the loop with null.
  for (;;) {
    buffer_head *bh = __find_get_block(bdev, block, size);
    if (bh) return bh;
    int ret = grow_buffers(bdev, block, (int)size, gfp);
    if (ret < 0) return nullptr;
    if (ret == 0) reclaim_for_buffers();
  }
}

void buffer_bio_end_io(bio *b) {
  auto *bh = (buffer_head *)b->bi_private;
  // Must come before the handler runs, because buffer_io_error looks at the quiet bit.
  if (bio_flagged(b, BIO_QUIET)) set_buffer_quiet(bh);
  // bi_error is zero on success, so it is negated into the handler's uptodate argument.
  bh->b_end_io(bh, !b->bi_error);
  bio_put(b);
}

void __end_buffer_read_notouch(buffer_head *bh, int uptodate) {
  if (uptodate) set_buffer_uptodate(bh);
  else clear_buffer_uptodate(bh);
  unlock_buffer(bh);
}

// Drops a page's ring and hands it back, or none when a buffer is busy.
buffer_head *page_buffers_drop(page *p) {
  buffer_head *head = page_buffers(p), *bh = head;
  // The first pass only checks, so a busy buffer leaves the ring whole. Write errors are copied to
  // the mapping here, because the record of them would vanish with the buffers.
  do {
    if (buffer_write_io_error(bh) && p->mapping) mapping_set_error(p->mapping, -EIO);
    if (__atomic_load_n(&bh->b_count, __ATOMIC_RELAXED) || (bh->b_state & ((1ul << BH_Dirty) | (1ul << BH_Lock))))
      return nullptr;
    bh = bh->b_this_page;
  } while (bh != head);
  // Nothing can fail from here on. Each buffer leaves its inode list first, as free_buffer_head
  // stops the kernel on one that is still linked.
  do {
    buffer_head *next = bh->b_this_page;
    if (bh->b_assoc_map) {
      list_del_init(&bh->b_assoc_buffers);
      bh->b_assoc_map = nullptr;
    }
    bh = next;
  } while (bh != head);
  page_flag_clear(p, PG_private);
  set_page_private(p, 0);
  put_page(p);
  return head;
}

void page_dirty_account_and_tag(page *p, address_space *m, bool warn) {
  irq_save_guard g;
  // Looks at the mapping again with interrupts off; a page that has lost it since the caller's
  // check is neither accounted nor tagged.
  if (p->mapping) {
    WARN_ON_ONCE(warn && !PageUptodate(p));
    account_page_dirtied(p, m);
    radix_tree_tag_set(&m->page_tree, p->index, PAGECACHE_TAG_DIRTY);
  }
}

}  // namespace

long buffer_heads_live() { return bh_nr; }

int bh_lru_slot_of(const buffer_head *bh) {
  for (int i = 0; i < BH_LRU_SIZE; i++)
    if (bh_lru[i] == bh) return i;
  return -1;
}

// --- records -----------------------------------------------------------------------

buffer_head *alloc_buffer_head(gfp_t gfp) {
  auto *bh = (buffer_head *)kmem_cache_zalloc(bh_cachep, gfp);
  if (bh) {
    // Zeroed links do not form an empty list, and free_buffer_head insists on one.
    INIT_LIST_HEAD(&bh->b_assoc_buffers);
    bh_nr++;
    recalc_bh_state();
  }
  return bh;
}

void free_buffer_head(buffer_head *bh) {
  BUG_ON(!list_empty(&bh->b_assoc_buffers));
  kmem_cache_free(bh_cachep, bh);
  bh_nr--;
  recalc_bh_state();
}

void init_buffer(buffer_head *bh, bh_end_io_t *handler, void *priv) {
  bh->b_end_io = handler;
  bh->b_private = priv;
}

void set_bh_page(buffer_head *bh, page *p, unsigned long offset) {
  bh->b_page = p;
  BUG_ON(offset >= PAGE_SIZE);
  bh->b_data = (char *)page_address(p) + offset;
}

void touch_buffer(buffer_head *bh) { mark_page_accessed(bh->b_page); }

// Works from the end of the page to the start, pushing each buffer on the front, so the chain
// comes out in ascending order. A 4096-byte page with size 1024 uses offsets 3072, 2048, 1024 and
// 0. The chain ends in null; the caller closes it. With retry set it loops until every allocation
// succeeds; otherwise a failure returns null.
buffer_head *alloc_page_buffers(page *p, unsigned long size, int retry) {
  for (;;) {
    buffer_head *head = nullptr;
    long offset = (long)PAGE_SIZE;
    bool failed = false;
    while ((offset -= (long)size) >= 0) {
      buffer_head *bh = alloc_buffer_head(GFP_NOFS);
      if (!bh) {
        failed = true;
        break;
      }
      bh->b_this_page = head;
      bh->b_blocknr = ~(sector_t)0;
      head = bh;
      bh->b_size = size;
      set_bh_page(bh, p, (unsigned long)offset);
    }
    if (!failed) return head;
    // A partial chain is useless, so everything allocated so far is freed before giving up or
    // trying again.
    while (head) {
      buffer_head *bh = head;
      head = head->b_this_page;
      free_buffer_head(bh);
    }
    if (!retry) return nullptr;
    reclaim_for_buffers();
  }
}

// Passes retry, so the chain is complete when it comes back; blocksize must not exceed the page
// size, or the chain would be empty. The new buffers inherit the page's dirty and uptodate state
// before the ring becomes visible on the page.
void create_empty_buffers(page *p, unsigned long blocksize, unsigned long b_state) {
  buffer_head *head = alloc_page_buffers(p, blocksize, 1), *bh = head, *tail = nullptr;
  do {
    bh->b_state |= b_state;
    tail = bh;
    bh = bh->b_this_page;
  } while (bh);
  tail->b_this_page = head;
  {
    irq_save_guard g;  // the mapping's private lock
    if (PageUptodate(p) || PageDirty(p)) {
      bh = head;
      do {
        if (PageDirty(p)) set_buffer_dirty(bh);
        if (PageUptodate(p)) set_buffer_uptodate(bh);
        bh = bh->b_this_page;
      } while (bh != head);
    }
    attach_page_buffers(p, head);
  }
}

// --- locking -----------------------------------------------------------------------

void __lock_buffer(buffer_head *bh) { (void)wait_on_bit_lock_io(bh_word(bh), BH_Lock, TASK_UNINTERRUPTIBLE); }

void unlock_buffer(buffer_head *bh) {
  clear_buffer_locked(bh);
  // The cleared bit must be visible before the wait queue is examined; otherwise a task about to
  // sleep could miss the wakeup.
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  wake_up_bit(bh_word(bh), BH_Lock);
}

void __wait_on_buffer(buffer_head *bh) { (void)wait_on_bit_io(bh_word(bh), BH_Lock, TASK_UNINTERRUPTIBLE); }

// Returns 1 with the buffer unlocked when its data is valid, or 0 with the lock held, the state
// bh_submit_read expects. The second test catches a read that finished while this task waited for
// the lock.
int bh_uptodate_or_lock(buffer_head *bh) {
  if (buffer_uptodate(bh)) return 1;
  lock_buffer(bh);
  if (buffer_uptodate(bh)) {
    unlock_buffer(bh);
    return 1;
  }
  return 0;
}

// --- device blocks -----------------------------------------------------------------

buffer_head *__find_get_block(block_device *bdev, sector_t block, unsigned size) {
  buffer_head *bh = lookup_bh_lru(bdev, block, size);
  if (bh) {
    // The array hit bypasses the page lookup, so the page is marked accessed here; the slow path
    // does it through FGP_ACCESSED.
    touch_buffer(bh);
    return bh;
  }
  bh = __find_get_block_slow(bdev, block);
  if (bh) bh_lru_install(bh);
  return bh;
}

buffer_head *__getblk_gfp(block_device *bdev, sector_t block, unsigned size, gfp_t gfp) {
  buffer_head *bh = __find_get_block(bdev, block, size);
  if (!bh) bh = __getblk_slow(bdev, block, size, gfp);
  return bh;
}

// Returns a referenced buffer with valid data, or null if the block cannot be had or the read
// fails. The caller releases the reference with brelse.
buffer_head *__bread_gfp(block_device *bdev, sector_t block, unsigned size, gfp_t gfp) {
  buffer_head *bh = __getblk_gfp(bdev, block, size, gfp);
  if (!bh || buffer_uptodate(bh)) return bh;
  lock_buffer(bh);
  if (buffer_uptodate(bh)) {
    unlock_buffer(bh);
    return bh;
  }
  // This reference belongs to the I/O and is dropped by end_buffer_read_sync. The caller's own
  // keeps the buffer alive through the wait and the test after it.
  get_bh(bh);
  bh->b_end_io = end_buffer_read_sync;
  submit_bh(READ, bh);
  wait_on_buffer(bh);
  if (buffer_uptodate(bh)) return bh;
  brelse(bh);
  return nullptr;
}

void __breadahead(block_device *bdev, sector_t block, unsigned size) {
  buffer_head *bh = __getblk_gfp(bdev, block, size, gfp_movable);
  if (bh) {
    buffer_head *arr[1] = {bh};
    ll_rw_block((int)REQ_RAHEAD, 1, arr);
    // Does not wait: the read holds its own reference, taken in ll_rw_block, so the one from the
    // lookup can go at once.
    brelse(bh);
  }
}

void __brelse(buffer_head *bh) {
  if (__atomic_load_n(&bh->b_count, __ATOMIC_RELAXED)) {
    put_bh(bh);
    return;
  }
  WARN(true, KERN_ERR "VFS: brelse: Trying to free free buffer\n");
}

// Gives up a buffer whose contents no longer need writing: it is made clean and taken off its
// inode's list before the reference is dropped.
void __bforget(buffer_head *bh) {
  clear_buffer_dirty(bh);
  if (bh->b_assoc_map) {
    irq_save_guard g;
    list_del_init(&bh->b_assoc_buffers);
    bh->b_assoc_map = nullptr;
  }
  __brelse(bh);
}

void unmap_underlying_metadata(block_device *bdev, sector_t block) {
  buffer_head *old = __find_get_block_slow(bdev, block);
  if (old) {
    // For a block being put to a new use, whose old cached copy could otherwise be written over
    // the new data. Clearing dirty first prevents another write from starting, and the wait lets
    // one already under way finish.
    clear_buffer_dirty(old);
    wait_on_buffer(old);
    clear_buffer_req(old);
    __brelse(old);
  }
}

void invalidate_bh_lrus() {
  for (int i = 0; i < BH_LRU_SIZE; i++) {
    brelse(bh_lru[i]);
    bh_lru[i] = nullptr;
  }
}

// --- I/O ---------------------------------------------------------------------------

void bio_trim_to_device_end(int rw, bio *b) {
  sector_t maxsector = (sector_t)(bdev_size_bytes(b->bi_bdev) >> 9);
  // A zero size sets no limit, and a bio starting at or past the end is passed on unchanged; only
  // one that straddles the end is cut.
  if (!maxsector) return;
  if (b->bi_iter.bi_sector >= maxsector) return;
  maxsector -= b->bi_iter.bi_sector;
  unsigned bytes = b->bi_iter.bi_size;
  if ((bytes >> 9) <= maxsector) return;
  // For example, 4096 bytes at sector 1000 of a 1003-sector device leave 3 sectors: 2560 bytes are
  // cut and 1536 remain.
  unsigned truncated = bytes - (unsigned)(maxsector << 9);
  b->bi_iter.bi_size -= truncated;
  bio_vec *bvec = &b->bi_io_vec[b->bi_vcnt - 1];
  bvec->bv_len -= truncated;
  if (!(rw & REQ_WRITE)) {
    // The device will not fill the part cut from a read, so it is zeroed to keep stale memory from
    // showing up as file or block data.
    memset((char *)page_address(bvec->bv_page) + bvec->bv_offset + bvec->bv_len, 0, truncated);
    __flush_dcache_page(bvec->bv_page);
  }
}

int _submit_bh(int rw, buffer_head *bh, unsigned long bio_flags) {
  // The caller must hold the buffer lock and have set b_end_io; the completion handler, not this
  // function, unlocks the buffer.
  BUG_ON(!buffer_locked(bh));
  BUG_ON(!buffer_mapped(bh));
  BUG_ON(!bh->b_end_io);
  BUG_ON(buffer_delay(bh));
  BUG_ON(buffer_unwritten(bh));
  // Only a rewrite clears an earlier write error.
  if (test_set_buffer_req(bh) && (rw & REQ_WRITE)) clear_buffer_write_io_error(bh);
  bio *b = bio_alloc(GFP_NOIO, 1);
  // Block number times sectors per block: block 5 of 4096 bytes starts at sector 40.
  b->bi_iter.bi_sector = bh->b_blocknr * (bh->b_size >> 9);
  b->bi_bdev = bh->b_bdev;
  b->bi_io_vec[0] = bio_vec{bh->b_page, (u32)bh->b_size, (u32)bh_offset(bh)};
  b->bi_vcnt = 1;
  b->bi_iter.bi_size = (u32)bh->b_size;
  b->bi_end_io = buffer_bio_end_io;
  b->bi_private = bh;
  b->bi_flags |= (u32)bio_flags;
  bio_trim_to_device_end(rw, b);
  if (buffer_meta(bh)) rw |= (int)REQ_META;
  if (buffer_prio(bh)) rw |= (int)REQ_PRIO;
  submit_bio(rw, b);
  return 0;
}

int submit_bh(int rw, buffer_head *bh) { return _submit_bh(rw, bh, 0); }

// Starts I/O without waiting, and skips buffers that are locked, clean on a write or already
// uptodate on a read. Callers that need the result must wait on each buffer and check it.
void ll_rw_block(int rw, int nr, buffer_head *bhs[]) {
  for (int i = 0; i < nr; i++) {
    buffer_head *bh = bhs[i];
    if (!trylock_buffer(bh)) continue;
    if (rw & REQ_WRITE) {
      if (test_clear_buffer_dirty(bh)) {
        bh->b_end_io = end_buffer_write_sync;
        get_bh(bh);
        submit_bh(WRITE, bh);
        continue;
      }
    } else if (!buffer_uptodate(bh)) {
      bh->b_end_io = end_buffer_read_sync;
      get_bh(bh);
      submit_bh(rw, bh);
      continue;
    }
    unlock_buffer(bh);
  }
}

void write_dirty_buffer(buffer_head *bh, int rw) {
  lock_buffer(bh);
  // Dirty is cleared under the lock and before submission, so a change made during the write sets
  // it again and is not lost.
  if (!test_clear_buffer_dirty(bh)) {
    unlock_buffer(bh);
    return;
  }
  bh->b_end_io = end_buffer_write_sync;
  get_bh(bh);
  submit_bh(rw, bh);
}

int __sync_dirty_buffer(buffer_head *bh, int rw) {
  // The caller must hold a reference, since the buffer is examined after the I/O's own reference
  // has been dropped.
  WARN_ON(__atomic_load_n(&bh->b_count, __ATOMIC_RELAXED) < 1);
  lock_buffer(bh);
  if (test_clear_buffer_dirty(bh)) {
    get_bh(bh);
    bh->b_end_io = end_buffer_write_sync;
    int ret = submit_bh(rw, bh);
    wait_on_buffer(bh);
    // A failed write shows up here only because end_buffer_write_sync clears the uptodate bit.
    if (!ret && !buffer_uptodate(bh)) ret = -EIO;
    return ret;
  }
  unlock_buffer(bh);
  return 0;
}

int sync_dirty_buffer(buffer_head *bh) { return __sync_dirty_buffer(bh, (int)WRITE_SYNC); }

// Takes over the caller's buffer lock: it is released either at once, when the data is already
// valid, or by the read's completion.
int bh_submit_read(buffer_head *bh) {
  BUG_ON(!buffer_locked(bh));
  if (buffer_uptodate(bh)) {
    unlock_buffer(bh);
    return 0;
  }
  get_bh(bh);
  bh->b_end_io = end_buffer_read_sync;
  submit_bh(READ, bh);
  wait_on_buffer(bh);
  return buffer_uptodate(bh) ? 0 : -EIO;
}

void buffer_io_error(buffer_head *bh, const char *msg) {
  static DEFINE_DEFAULT_RATELIMIT_WINDOW(rs);
  if (buffer_quiet(bh) || !__ratelimit(&rs)) return;
  char b[32];
  printk(KERN_ERR "Buffer I/O error on dev %s, logical block %llu%s\n", bdevname(bh->b_bdev, b),
         (unsigned long long)bh->b_blocknr, msg);
}

void end_buffer_read_sync(buffer_head *bh, int uptodate) {
  __end_buffer_read_notouch(bh, uptodate);
  // Drops the reference the submitter took; the buffer must not be touched after this.
  put_bh(bh);
}

void end_buffer_write_sync(buffer_head *bh, int uptodate) {
  if (uptodate) {
    set_buffer_uptodate(bh);
  } else {
    buffer_io_error(bh, ", lost sync page write");
    set_buffer_write_io_error(bh);
    clear_buffer_uptodate(bh);
  }
  unlock_buffer(bh);
  put_bh(bh);
}

// Completes one buffer of a page read. The page is unlocked by whichever completion finds no other
// buffer still marked async, and becomes uptodate only if every buffer is and no error was
// flagged.
void buffer_async_read_done(buffer_head *bh, int uptodate) {
  BUG_ON(!buffer_async_read(bh));
  page *p = bh->b_page;
  if (uptodate) {
    set_buffer_uptodate(bh);
  } else {
    clear_buffer_uptodate(bh);
    buffer_io_error(bh, ", async page read");
    page_flag_set(p, PG_error);
  }
  bool page_uptodate = true;
  {
    irq_save_guard g;
    clear_buffer_async_read(bh);
    // The result bits are set before this unlock, so a woken waiter sees how the I/O ended.
    unlock_buffer(bh);
    buffer_head *first = page_buffers(p), *tmp = first;
    do {
      if (!buffer_uptodate(tmp)) page_uptodate = false;
      if (buffer_async_read(tmp)) {
        BUG_ON(!buffer_locked(tmp));
        return;
      }
      tmp = tmp->b_this_page;
    } while (tmp != first);
  }
  if (page_uptodate && !page_flag_test(p, PG_error)) SetPageUptodate(p);
  unlock_page(p);
}

// Write counterpart of buffer_async_read_done: the last buffer ends the page's writeback. A
// failure is recorded on the mapping, the buffer and the page, so later checks of each can find
// it.
void end_buffer_async_write(buffer_head *bh, int uptodate) {
  BUG_ON(!buffer_async_write(bh));
  page *p = bh->b_page;
  if (uptodate) {
    set_buffer_uptodate(bh);
  } else {
    buffer_io_error(bh, ", lost async page write");
    if (p->mapping) mapping_set_error(p->mapping, -EIO);
    set_buffer_write_io_error(bh);
    clear_buffer_uptodate(bh);
    page_flag_set(p, PG_error);
  }
  {
    irq_save_guard g;
    clear_buffer_async_write(bh);
    unlock_buffer(bh);
    buffer_head *first = page_buffers(p), *tmp = bh->b_this_page;
    while (tmp != bh) {
      if (buffer_async_write(tmp)) {
        BUG_ON(!buffer_locked(tmp));
        return;
      }
      tmp = tmp->b_this_page;
    }
    (void)first;
  }
  end_page_writeback(p);
}

// The handler checks this bit, so both must be set before the buffer is submitted.
void mark_buffer_async_write(buffer_head *bh) {
  bh->b_end_io = end_buffer_async_write;
  set_buffer_async_write(bh);
}

// --- dirtying and association ------------------------------------------------------

void mark_buffer_dirty(buffer_head *bh) {
  WARN_ON_ONCE(!buffer_uptodate(bh));
  // A plain test first spares buffers that are already dirty the atomic operation. The
  // test-and-set calls below then let just one of several racing callers do the page accounting.
  if (buffer_dirty(bh)) return;
  if (!test_set_buffer_dirty(bh)) {
    page *p = bh->b_page;
    if (!test_and_set_page_flag(p, PG_dirty)) {
      address_space *m = p->mapping;
      if (m) {
        page_dirty_account_and_tag(p, m, false);
        __mark_inode_dirty(m->host, (int)ISTATE_DIRTY_PAGES);
      }
    }
  }
}

// Buffers are dirtied before the page flag, so a page that turns dirty here already has dirty
// buffers to write. Returns nonzero only when this call made the page dirty.
int __set_page_dirty_buffers(page *p) {
  address_space *m = p->mapping;
  if (!m) return !test_and_set_page_flag(p, PG_dirty);
  bool newly_dirty;
  {
    irq_save_guard g;
    if (page_has_buffers(p)) {
      buffer_head *head = page_buffers(p), *bh = head;
      do {
        set_buffer_dirty(bh);
        bh = bh->b_this_page;
      } while (bh != head);
    }
    newly_dirty = !test_and_set_page_flag(p, PG_dirty);
  }
  if (newly_dirty) {
    page_dirty_account_and_tag(p, m, true);
    __mark_inode_dirty(m->host, (int)ISTATE_DIRTY_PAGES);
  }
  return newly_dirty;
}

void mark_buffer_dirty_inode(buffer_head *bh, inode *ino) {
  address_space *m = ino->i_mapping;
  address_space *buffer_mapping = bh->b_page->mapping;
  mark_buffer_dirty(bh);
  // All buffers on one inode's list must come from the same mapping, which the first of them
  // fixes.
  if (!m->private_data) m->private_data = buffer_mapping;
  else BUG_ON(m->private_data != buffer_mapping);
  // A buffer already tied to a mapping stays where it is, including one that sync_mapping_buffers
  // has moved to its temporary list.
  if (!bh->b_assoc_map) {
    irq_save_guard g;
    list_move_tail(&bh->b_assoc_buffers, &m->private_list);
    bh->b_assoc_map = m;
  }
}

bool inode_buffers_present(inode *ino) { return !list_empty(&ino->i_data.private_list); }

namespace {
void buffer_assoc_remove(buffer_head *bh) {
  list_del_init(&bh->b_assoc_buffers);
  WARN_ON(!bh->b_assoc_map);
  if (buffer_write_io_error(bh) && bh->b_assoc_map) mapping_set_error(bh->b_assoc_map, -EIO);
  bh->b_assoc_map = nullptr;
}
}  // namespace

void invalidate_inode_buffers(inode *ino) {
  if (!inode_buffers_present(ino)) return;
  irq_save_guard g;
  list_head *list = &ino->i_data.private_list;
  while (!list_empty(list)) buffer_assoc_remove(list_first_entry(list, buffer_head, b_assoc_buffers));
}

// Detaches clean buffers until it meets a dirty one. Returns 1 if the list was emptied and 0 if it
// stopped early; those removed by then stay removed.
int inode_buffers_detach_clean(inode *ino) {
  int ret = 1;
  if (!inode_buffers_present(ino)) return ret;
  irq_save_guard g;
  list_head *list = &ino->i_data.private_list;
  while (!list_empty(list)) {
    buffer_head *bh = list_first_entry(list, buffer_head, b_assoc_buffers);
    if (buffer_dirty(bh)) {
      ret = 0;
      break;
    }
    buffer_assoc_remove(bh);
  }
  return ret;
}

// Works in three steps: start writes for all listed buffers, wait for those, then wait for any
// others still locked on the list. Clean, unlocked buffers simply leave it. Returns 0 or -EIO.
int sync_mapping_buffers(address_space *m) {
  if (!m->private_data || list_empty(&m->private_list)) return 0;
  list_head *list = &m->private_list;
  LIST_HEAD(tmp);
  int err = 0;
  {
    blk_plug_guard plug;
    while (!list_empty(list)) {
      buffer_head *bh = list_first_entry(list, buffer_head, b_assoc_buffers);
      address_space *assoc = bh->b_assoc_map;
      list_del_init(&bh->b_assoc_buffers);
      bh->b_assoc_map = nullptr;
      if (buffer_dirty(bh) || buffer_locked(bh)) {
        // Locked buffers are kept too, even when clean, since their write may still be in flight
        // and its result matters here.
        list_add(&bh->b_assoc_buffers, &tmp);
        bh->b_assoc_map = assoc;
        if (buffer_dirty(bh)) {
          get_bh(bh);
          write_dirty_buffer(bh, (int)WRITE_SYNC);
          brelse(bh);
        }
      }
    }
  }
  while (!list_empty(&tmp)) {
    // list_add put new entries at the front, so taking from the back waits in the order the writes
    // were started.
    buffer_head *bh = list_entry(tmp.prev, buffer_head, b_assoc_buffers);
    get_bh(bh);
    address_space *assoc = bh->b_assoc_map;
    list_del_init(&bh->b_assoc_buffers);
    bh->b_assoc_map = nullptr;
    // Dirtied again since its write was submitted: it returns to the inode's list, so that a later
    // sync finds it.
    if (buffer_dirty(bh)) {
      list_add(&bh->b_assoc_buffers, &m->private_list);
      bh->b_assoc_map = assoc;
    }
    wait_on_buffer(bh);
    if (!buffer_uptodate(bh)) err = -EIO;
    brelse(bh);
  }
  int err2 = 0;
  // The walk restarts after every wait, because the list may have changed while this task slept.
  for (;;) {
    bool waited = false;
    buffer_head *bh;
    list_for_each_entry_reverse(bh, list, b_assoc_buffers) {
      if (buffer_locked(bh)) {
        get_bh(bh);
        wait_on_buffer(bh);
        if (!buffer_uptodate(bh)) err2 = -EIO;
        brelse(bh);
        waited = true;
        break;
      }
    }
    if (!waited) break;
  }
  return err ? err : err2;
}

// --- freeing -----------------------------------------------------------------------

int try_to_free_buffers(page *p) {
  BUG_ON(!PageLocked(p));
  // Buffers under writeback are still needed by their completion, so the page is refused before
  // the ring is examined.
  if (PageWriteback(p)) return 0;
  address_space *m = p->mapping;
  buffer_head *buffers;
  {
    irq_save_guard g;
    buffers = page_buffers_drop(p);
  }
  if (!buffers) return 0;
  if (m) cancel_dirty_page(p);
  buffer_head *bh = buffers;
  do {
    // The link is read before the record that holds it is freed.
    buffer_head *next = bh->b_this_page;
    free_buffer_head(bh);
    bh = next;
  } while (bh != buffers);
  return 1;
}

// A locked buffer counts as writeback, because its I/O may be running without the page's own flag
// being set.
void buffer_check_dirty_writeback(page *p, bool *dirty, bool *writeback) {
  *dirty = false;
  *writeback = false;
  BUG_ON(!PageLocked(p));
  if (!page_has_buffers(p)) return;
  if (PageWriteback(p)) *writeback = true;
  buffer_head *head = page_buffers(p), *bh = head;
  do {
    if (buffer_locked(bh)) *writeback = true;
    if (buffer_dirty(bh)) *dirty = true;
    bh = bh->b_this_page;
  } while (bh != head);
}

// --- the obsolete call -------------------------------------------------------------

extern "C" long sys_bdflush(int func, long data) {
  static int msg_count;
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  if (msg_count < 5) {
    msg_count++;
    printk(KERN_INFO "warning: process `%s' used the obsolete bdflush system call\n", current->comm);
    printk(KERN_INFO "Fix your initscripts?\n");
  }
  // Function 1 ends the calling process; every other value does nothing and reports success.
  if (func == 1) do_exit(0);
  (void)data;
  return 0;
}

// --- start-up ----------------------------------------------------------------------

void __init buffer_heads_init() {
  bh_cachep = kmem_cache_create("buffer_head", sizeof(buffer_head), 0, SLAB_RECLAIM_ACCOUNT | SLAB_PANIC, nullptr);
  // Sets the limit from a tenth of the free buffer pages, 64 records for each: 100000 pages give
  // 10000, and so 640000 buffer heads.
  unsigned long nrpages = (nr_free_buffer_pages() * 10) / 100;
  bh_max_buffer_heads = (long)nrpages * 64;
}
