// Inode write-back: when dirty inodes and their pages reach their backing
// device. Marking an inode dirty puts it, in time order, on its device's
// dirty list and arranges a delayed wake-up of the device's flusher, a
// work item ("flush-%s") that runs queued requests (sync, explicit,
// reclaim) and then the periodic pass over old data and the background
// pass over too much dirty memory. sync and fsync-style callers write one
// inode or a whole super block and wait.
#include <veska/backing-dev.h>
#include <veska/bdev.h>
#include <veska/blkdev.h>
#include <veska/bug.h>
#include <veska/dcache.h>
#include <veska/fs.h>
#include <veska/irqflags.h>
#include <veska/jiffies.h>
#include <veska/mmzone.h>
#include <veska/pagemap.h>
#include <veska/printk.h>
#include <veska/rwsem.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/init.h>
#include <veska/sysctl.h>
#include <veska/wait.h>
#include <veska/workqueue.h>
#include <veska/writeback.h>

namespace {

// Chunks of at least this many pages keep writes large.
constexpr long MIN_WRITEBACK_PAGES = 1024;
// Bit number of ISTATE_SYNC within i_state. The bit-wait and wake calls take this number while the
// state tests use the mask, so the two must stay in step.
constexpr unsigned __ISTATE_SYNC = 7;
// Tells move_expired_inodes that it is draining b_dirty_time, which has its own age limit and
// marks what it moves.
constexpr unsigned long EXPIRE_DIRTY_ATIME = 0x1;

inode *wb_inode(list_head *head) { return list_entry(head, inode, i_io_list); }

bool sb_is_blkdev_sb(const super_block *sb) { return sb && sb == blockdev_superblock; }

bdi_wb_state *inode_to_wb(inode *ino) { return &inode_backing_dev(ino)->wb; }

// Marks the context as having dirty I/O; true when it had none.
bool wb_io_lists_populated(bdi_wb_state *wb) {
  if (test_bit(WB_has_dirty_io, &wb->state)) return false;
  set_bit(WB_has_dirty_io, &wb->state);
  WARN_ON(!wb->avg_write_bandwidth);
  __atomic_fetch_add(&wb->bdi->tot_write_bandwidth, (long)wb->avg_write_bandwidth, __ATOMIC_RELAXED);
  return true;
}

// Call this after an inode has left a list. b_dirty_time is not tested: inodes with only lazy
// timestamps do not count as dirty I/O.
void wb_io_lists_depopulated(bdi_wb_state *wb) {
  if (test_bit(WB_has_dirty_io, &wb->state) && list_empty(&wb->b_dirty) && list_empty(&wb->b_io) &&
      list_empty(&wb->b_more_io)) {
    clear_bit(WB_has_dirty_io, &wb->state);
    WARN_ON(__atomic_sub_fetch(&wb->bdi->tot_write_bandwidth, (long)wb->avg_write_bandwidth, __ATOMIC_RELAXED) <
            0);
  }
}

// Moves the inode to the head of one of the context's lists; true when
// that gave a context without dirty I/O some.
bool inode_io_list_move_locked(inode *ino, bdi_wb_state *wb, list_head *head) {
  list_move(&ino->i_io_list, head);
  // A move to b_dirty_time may have taken the last inode off the other three lists, so that case
  // checks for depopulation instead.
  if (head != &wb->b_dirty_time) return wb_io_lists_populated(wb);
  wb_io_lists_depopulated(wb);
  return false;
}

// b_dirty holds the newest inode at its head and the oldest at its tail, where the flusher takes
// from. An inode older than the current head gets a new stamp so the order holds: with the head at
// 500, one stamped 300 becomes jiffies, while one stamped 600 keeps its stamp. A restamped inode
// waits out the expiry time again.
void inode_redirty_tail(inode *ino, bdi_wb_state *wb) {
  if (!list_empty(&wb->b_dirty)) {
    inode *tail = wb_inode(wb->b_dirty.next);
    if (time_before(ino->dirtied_when, tail->dirtied_when)) ino->dirtied_when = jiffies;
  }
  inode_io_list_move_locked(ino, wb, &wb->b_dirty);
}

// Unlike inode_redirty_tail this keeps dirtied_when. The inode is tried again as soon as b_io is
// refilled, whatever its age.
void inode_requeue_io(inode *ino, bdi_wb_state *wb) { inode_io_list_move_locked(ino, wb, &wb->b_more_io); }

void inode_sync_complete(inode *ino) {
  {
    irq_save_guard g;
    ino->i_state &= ~ISTATE_SYNC;
  }
  inode_lru_add_unused(ino);
  // The cleared bit must be visible before wake_up_bit looks for sleepers, or a waiter just going
  // to sleep could be missed.
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  wake_up_bit(&ino->i_state, __ISTATE_SYNC);
}

// The number of pages a flusher pass aims at when none is given.
long get_nr_dirty_pages() {
  // Inodes are counted as well as pages, so the sum can be above zero when no page is dirty but an
  // inode may be.
  return global_page_state(NR_FILE_DIRTY) + global_page_state(NR_UNSTABLE_NFS) + inodes_in_use_count();
}

// --- Work items -----------------------------------------------------------------

void wb_wakeup(bdi_wb_state *wb) {
  spin_lock_irqsave_guard g(&wb->work_lock);
  // A zero delay also pulls forward a wake-up that is already pending for later.
  if (test_bit(WB_registered, &wb->state)) (void)mod_delayed_work(bdi_wq, &wb->dwork, 0);
}

void wb_queue_work(bdi_wb_state *wb, writeback_work *work) {
  spin_lock_irqsave_guard g(&wb->work_lock);
  if (!test_bit(WB_registered, &wb->state)) {
    // Nobody will run it: its waiter finds its count already done.
    if (work->auto_free) kfree(work);
    return;
  }
  // Counted before the item is on the list, so the flusher cannot finish it and bring the count to
  // zero too early.
  if (work->done) __atomic_fetch_add(work->done, 1, __ATOMIC_RELAXED);
  list_add_tail(&work->list, &wb->work_list);
  (void)mod_delayed_work(bdi_wq, &wb->dwork, 0);
}

// Queues an on-stack work item and sleeps until the flusher has run it.
void wb_queue_work_and_wait(bdi_wb_state *wb, writeback_work *work) {
  // The initial 1 belongs to the waiter. Queuing makes it 2, the subtraction below leaves 1 and
  // the waiter sleeps until the flusher takes it to 0. If the flusher finished first, or the item
  // was refused, the subtraction itself reaches 0 and there is no sleep.
  int done = 1;
  work->done = &done;
  wb_queue_work(wb, work);
  if (__atomic_sub_fetch(&done, 1, __ATOMIC_ACQ_REL) == 0) return;
  wait_event(wb->bdi->wb_waitq, __atomic_load_n(&done, __ATOMIC_ACQUIRE) == 0);
}

void wb_work_done(bdi_wb_state *wb, writeback_work *work) {
  // Read before the item may be freed. For an on-stack item the final decrement lets the waiter
  // return, so neither the item nor its count may be touched after it; the wait queue belongs to
  // the device and outlives both.
  int *done = work->done;
  if (work->auto_free) kfree(work);
  if (done && __atomic_sub_fetch(done, 1, __ATOMIC_ACQ_REL) == 0) wake_up_all(&wb->bdi->wb_waitq);
}

// Takes items in the order they were queued. The item is off the list on return, and the caller
// must pass it to wb_work_done.
writeback_work *get_next_work_item(bdi_wb_state *wb) {
  spin_lock_irqsave_guard g(&wb->work_lock);
  if (list_empty(&wb->work_list)) return nullptr;
  writeback_work *work = list_first_entry(&wb->work_list, writeback_work, list);
  list_del_init(&work->list);
  return work;
}

// --- Choosing inodes ------------------------------------------------------------

int move_expired_inodes(list_head *delaying_queue, list_head *dispatch_queue, unsigned long flags,
                        writeback_work *work) {
  // Null means no age limit. That is how a sync pass collects even the freshest lazy timestamps.
  unsigned long *older_than_this = nullptr;
  unsigned long expire_time;
  LIST_HEAD(tmp);
  super_block *sb = nullptr;
  bool do_sb_sort = false;
  int moved = 0;
  if (!(flags & EXPIRE_DIRTY_ATIME)) {
    older_than_this = work->older_than_this;
  } else if (!work->for_sync) {
    expire_time = jiffies - (unsigned long)dirtytime_expire_interval * HZ;
    older_than_this = &expire_time;
  }
  while (!list_empty(delaying_queue)) {
    // The oldest inode is at the tail, so the first one that is too young ends the scan: the rest
    // are younger still.
    inode *ino = wb_inode(delaying_queue->prev);
    if (older_than_this && time_after(ino->dirtied_when, *older_than_this)) break;
    // Taking from the tail and adding at the head of tmp keeps the time order, oldest last.
    list_move(&ino->i_io_list, &tmp);
    moved++;
    if (flags & EXPIRE_DIRTY_ATIME) {
      irq_save_guard g;
      // Tells inode_write_locked to write the timestamps out even if nothing else about the inode
      // is dirty.
      ino->i_state |= ISTATE_DIRTY_TIME_EXPIRED;
    }
    // Block-device inodes are left out of the comparison, so mixing them with one file system's
    // inodes does not trigger the sort.
    if (sb_is_blkdev_sb(ino->i_sb)) continue;
    if (sb && sb != ino->i_sb) do_sb_sort = true;
    sb = ino->i_sb;
  }
  if (!do_sb_sort) {
    // The batch goes in at the head, behind whatever is already waiting nearer the tail, such as
    // inodes from b_more_io.
    list_splice(&tmp, dispatch_queue);
    return moved;
  }
  // Inodes of one super block together, so its lock is taken once.
  while (!list_empty(&tmp)) {
    // Each round takes the super block of the oldest inode left and moves all its inodes, keeping
    // their order. Oldest first, A1 B1 A2 becomes A1 A2 B1.
    sb = wb_inode(tmp.prev)->i_sb;
    list_head *pos, *node;
    // The neighbour is fetched ahead because list_move relinks pos into the other list.
    for (pos = tmp.prev, node = pos->prev; pos != &tmp; pos = node, node = pos->prev) {
      inode *ino = wb_inode(pos);
      if (ino->i_sb == sb) list_move(&ino->i_io_list, dispatch_queue);
    }
  }
  return moved;
}

// Refills b_io with the inodes put off earlier, then the expired dirty ones, then the expired lazy
// timestamps.
void wb_queue_expired(bdi_wb_state *wb, writeback_work *work) {
  list_splice_init(&wb->b_more_io, &wb->b_io);
  int moved = move_expired_inodes(&wb->b_dirty, &wb->b_io, 0, work);
  moved += move_expired_inodes(&wb->b_dirty_time, &wb->b_io, EXPIRE_DIRTY_ATIME, work);
  // Inodes from b_dirty_time did not count as dirty I/O before, so a context that had only those
  // must be marked now.
  if (moved) wb_io_lists_populated(wb);
}

// A file system without the operation, or a bad inode, counts as success with nothing written.
int write_inode(inode *ino, writeback_request *wbc) {
  if (ino->i_sb->s_op->write_inode && !is_bad_inode(ino)) return ino->i_sb->s_op->write_inode(ino, wbc);
  return 0;
}

// Sleeps until the inode's writer is done (bit 7 clear).
void inode_wait_writeback_locked(inode *ino) {
  // Tested again after each wake-up, as another writer may have set the bit before this task ran.
  while (ino->i_state & ISTATE_SYNC)
    (void)wait_on_bit(&ino->i_state, __ISTATE_SYNC, TASK_UNINTERRUPTIBLE);
}

// Writes the inode's pages and, when the inode itself is dirty, the inode.
int inode_write_locked(inode *ino, writeback_request *wbc) {
  address_space *mapping = ino->i_mapping;
  WARN_ON(!(ino->i_state & ISTATE_SYNC));
  int ret = mapping_do_writepages(mapping, wbc);
  // An integrity write waits for the data before it writes the inode. A for_sync pass skips the
  // wait here, since sync_inodes_sb waits for the whole super block afterwards, letting many
  // inodes be under I/O at once.
  if (wbc->sync_mode == WB_SYNC_ALL && !wbc->for_sync) {
    int err = filemap_fdatawait(mapping);
    // The first error is the one returned; later steps still run.
    if (!ret) ret = err;
  }
  unsigned long dirty;
  {
    irq_save_guard g;
    dirty = ino->i_state & ISTATE_DIRTY;
    // Lazy timestamps join this write when the inode is going out anyway, when move_expired_inodes
    // marked them expired, or when they have been held longer than the interval. Otherwise
    // ISTATE_DIRTY_TIME stays set.
    if (ino->i_state & ISTATE_DIRTY_TIME) {
      if ((dirty & (ISTATE_DIRTY_SYNC | ISTATE_DIRTY_DATASYNC)) || (ino->i_state & ISTATE_DIRTY_TIME_EXPIRED) ||
          time_after(jiffies, ino->dirtied_time_when + (unsigned long)dirtytime_expire_interval * HZ))
        dirty |= ISTATE_DIRTY_TIME | ISTATE_DIRTY_TIME_EXPIRED;
    } else {
      ino->i_state &= ~ISTATE_DIRTY_TIME_EXPIRED;
    }
    // Cleared before the inode is written, so that a change made during the write sets the bits
    // again and is not lost.
    ino->i_state &= ~dirty;
    // Pairs with the fence in __mark_inode_dirty: either the tag test below sees the newly dirtied
    // page, or the marking side sees the cleared bits and sets them again.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    // Pages can remain when the write quota ran out or new ones were dirtied. The bit goes back so
    // the inode still counts as dirty.
    if (mapping_tagged(mapping, PAGECACHE_TAG_DIRTY)) ino->i_state |= ISTATE_DIRTY_PAGES;
  }
  // The timestamps go out now, with the inode.
  if (dirty & ISTATE_DIRTY_TIME) mark_inode_dirty_sync(ino);
  // With only page bits set there is nothing in the inode itself to write.
  if (dirty & ~ISTATE_DIRTY_PAGES) {
    int err = write_inode(ino, wbc);
    if (!ret) ret = err;
  }
  return ret;
}

// Writes one inode on the caller's own behalf, outside the flusher's lists, using ISTATE_SYNC to
// keep the two from writing it together.
int inode_write_single(inode *ino, writeback_request *wbc) {
  // An inode without references may be written only while it is being freed.
  if (!__atomic_load_n(&ino->i_count, __ATOMIC_RELAXED))
    WARN_ON(!(ino->i_state & (ISTATE_WILL_FREE | ISTATE_FREEING)));
  else
    WARN_ON(ino->i_state & ISTATE_WILL_FREE);
  if (ino->i_state & ISTATE_SYNC) {
    // Someone else is writing it already. That is enough for a caller that does not wait; an
    // integrity caller must wait and write again, as changes may have come after that writer
    // began.
    if (wbc->sync_mode != WB_SYNC_ALL) return 0;
    inode_wait_writeback_locked(ino);
  }
  WARN_ON(ino->i_state & ISTATE_SYNC);
  // A clean inode is finished, unless an integrity caller still has to wait for pages under
  // write-back.
  if (!(ino->i_state & ISTATE_DIRTY_ALL) &&
      (wbc->sync_mode != WB_SYNC_ALL || !mapping_tagged(ino->i_mapping, PAGECACHE_TAG_WRITEBACK)))
    return 0;
  {
    irq_save_guard g;
    ino->i_state |= ISTATE_SYNC;
  }
  int ret = inode_write_locked(ino, wbc);
  // An inode that is still dirty stays where it is for the flusher. This must come before
  // ISTATE_SYNC is cleared, because the bit keeps __mark_inode_dirty from moving the inode.
  if (!(ino->i_state & ISTATE_DIRTY_ALL)) inode_writeback_list_remove(ino);
  inode_sync_complete(ino);
  return ret;
}

// The page quota for one inode, so that a large file cannot hold up the others. With
// avg_write_bandwidth 5000, a larger limit and 3000 pages wanted, it is 2500 + 1024 = 3524,
// rounded down to 3072. A request for 10 pages still gives 1024, so a pass can write more than was
// asked. Integrity and tagged work has no practical quota.
long writeback_chunk_size(bdi_wb_state *wb, writeback_work *work) {
  if (work->sync_mode == WB_SYNC_ALL || work->tagged_writepages) return 0x7fffffffL;
  long pages = (long)wb->avg_write_bandwidth / 2;
  long limit = (long)(global_wb_domain.dirty_limit / 8);
  if (limit < pages) pages = limit;
  if (work->nr_pages < pages) pages = work->nr_pages;
  pages += MIN_WRITEBACK_PAGES;
  return pages - pages % MIN_WRITEBACK_PAGES;
}

// Picks the inode's next list from what the write left behind. It runs while ISTATE_SYNC is still
// set, when __mark_inode_dirty records new dirt but leaves the list to this method.
void inode_requeue_after_write(inode *ino, bdi_wb_state *wb, writeback_request *wbc) {
  if (ino->i_state & ISTATE_FREEING) return;
  // Dirtied again while written under sync: give it a fresh start so a
  // livelock cannot keep it at the tail.
  if ((ino->i_state & ISTATE_DIRTY) && (wbc->sync_mode == WB_SYNC_ALL || wbc->tagged_writepages))
    ino->dirtied_when = jiffies;
  // Some pages could not be written now, so the inode goes back to b_dirty instead of being
  // retried at once.
  if (wbc->pages_skipped) {
    inode_redirty_tail(ino, wb);
    return;
  }
  // Dirty pages with the quota used up mean there is simply more to write, so it goes to b_more_io
  // and continues soon. With quota left, trying again at once would gain little, so it waits on
  // b_dirty.
  if (mapping_tagged(ino->i_mapping, PAGECACHE_TAG_DIRTY)) {
    if (wbc->nr_to_write <= 0)
      inode_requeue_io(ino, wb);
    else
      inode_redirty_tail(ino, wb);
  } else if (ino->i_state & ISTATE_DIRTY) {
    inode_redirty_tail(ino, wb);
  } else if (ino->i_state & ISTATE_DIRTY_TIME) {
    // A new stamp keeps b_dirty_time in order. dirtied_time_when is left alone, so the age test in
    // inode_write_locked still counts from the first lazy update.
    ino->dirtied_when = jiffies;
    inode_io_list_move_locked(ino, wb, &wb->b_dirty_time);
  } else {
    inode_writeback_list_remove(ino);
  }
}

// After progress, a pass ends after 100 ms or once its count is used up.
bool wb_pass_done(unsigned long start_time, long wrote, const writeback_work *work) {
  return wrote && (time_after(jiffies, start_time + HZ / 10UL) || work->nr_pages <= 0);
}

// Writes inodes of one super block from the old end of b_io and returns the progress made: pages
// written plus inodes that became clean. The caller needs s_umount held, by itself or by the task
// waiting for the work.
long wb_write_sb_inodes(super_block *sb, bdi_wb_state *wb, writeback_work *work) {
  writeback_request wbc = {};
  wbc.sync_mode = work->sync_mode;
  wbc.tagged_writepages = work->tagged_writepages;
  wbc.for_kupdate = work->for_kupdate;
  wbc.for_background = work->for_background;
  wbc.for_sync = work->for_sync;
  wbc.range_cyclic = work->range_cyclic;
  wbc.range_start = 0;
  wbc.range_end = 0x7fffffffffffffffLL;
  unsigned long start_time = jiffies;
  long wrote = 0;
  while (!list_empty(&wb->b_io)) {
    inode *ino = wb_inode(wb->b_io.prev);
    if (ino->i_sb != sb) {
      // Work for one super block puts foreign inodes back and goes on. Otherwise the loop ends, so
      // that wb_write_inodes can lock the next super block.
      if (work->sb) {
        inode_redirty_tail(ino, wb);
        continue;
      }
      break;
    }
    if (ino->i_state & (ISTATE_NEW | ISTATE_FREEING | ISTATE_WILL_FREE)) {
      inode_redirty_tail(ino, wb);
      continue;
    }
    // Another task is writing it. Parking it on b_more_io lets the pass carry on, and wb_run_work
    // waits for it only when nothing else is left.
    if ((ino->i_state & ISTATE_SYNC) && wbc.sync_mode != WB_SYNC_ALL) {
      inode_requeue_io(ino, wb);
      continue;
    }
    if (ino->i_state & ISTATE_SYNC) {
      // After sleeping, the list is read afresh, because the inode may have been moved or removed
      // meanwhile.
      inode_wait_writeback_locked(ino);
      continue;
    }
    {
      irq_save_guard g;
      ino->i_state |= ISTATE_SYNC;
    }
    long write_chunk = writeback_chunk_size(wb, work);
    wbc.nr_to_write = write_chunk;
    wbc.pages_skipped = 0;
    (void)inode_write_locked(ino, &wbc);
    // Only what was really written is charged: from a chunk of 1024 with 300 left over, 724 comes
    // off the goal and is added to wrote.
    work->nr_pages -= write_chunk - wbc.nr_to_write;
    wrote += write_chunk - wbc.nr_to_write;
    if (need_resched()) {
      // Submits the requests gathered in the plug before giving up the processor, so they do not
      // sit idle while this task is off it.
      blk_schedule_flush_plug(current);
      cond_resched();
    }
    // An inode that became clean is progress even if it had no pages; otherwise wb_run_work could
    // take a pass that wrote only inodes for a stalled one.
    if (!(ino->i_state & ISTATE_DIRTY_ALL)) wrote++;
    inode_requeue_after_write(ino, wb, &wbc);
    inode_sync_complete(ino);
    if (wb_pass_done(start_time, wrote, work)) break;
  }
  return wrote;
}

long wb_write_inodes(bdi_wb_state *wb, writeback_work *work) {
  unsigned long start_time = jiffies;
  long wrote = 0;
  while (!list_empty(&wb->b_io)) {
    inode *ino = wb_inode(wb->b_io.prev);
    super_block *sb = ino->i_sb;
    // Must not block: a task may hold s_umount while it sleeps in wb_queue_work_and_wait for this
    // same flusher. The inode is put back for a later pass instead.
    if (!down_read_trylock(&sb->s_umount)) {
      inode_redirty_tail(ino, wb);
      continue;
    }
    // The super block is going away or not fully set up, so its inodes are left for later.
    if (hlist_unhashed(&sb->s_instances) || !sb->s_root || !(sb->s_flags & SBF_BORN)) {
      up_read(&sb->s_umount);
      inode_redirty_tail(ino, wb);
      continue;
    }
    wrote += wb_write_sb_inodes(sb, wb, work);
    up_read(&sb->s_umount);
    if (wb_pass_done(start_time, wrote, work)) break;
  }
  return wrote;
}

// Runs one item until its page goal is met, nothing is left to write or a better claim comes up,
// and returns the pages written.
long wb_run_work(bdi_wb_state *wb, writeback_work *work) {
  unsigned long wb_start = jiffies;
  long nr_pages = work->nr_pages;
  // Explicit work keeps this starting time as its limit, so inodes dirtied while it runs cannot
  // extend it without end. The item points at the variable, so the updates in the loop take effect
  // at the next refill.
  unsigned long oldest_jif = jiffies;
  work->older_than_this = &oldest_jif;
  blk_plug plug;
  blk_start_plug(&plug);
  for (;;) {
    if (work->nr_pages <= 0) break;
    // Background and periodic passes give way to explicit work.
    if ((work->for_background || work->for_kupdate) && !list_empty(&wb->work_list)) break;
    if (work->for_background && !wb_above_background_threshold(wb)) break;
    if (work->for_kupdate) {
      // The interval is in hundredths of a second: 3000 gives 30000 ms, so only inodes dirtied at
      // least 30 seconds ago are picked.
      oldest_jif = jiffies - msecs_to_jiffies(dirty_expire_interval * 10);
    } else if (work->for_background) {
      oldest_jif = jiffies;
    }
    // Refilled only when empty, so a batch is finished before newer inodes join it.
    if (list_empty(&wb->b_io)) wb_queue_expired(wb, work);
    long progress = work->sb ? wb_write_sb_inodes(work->sb, wb, work) : wb_write_inodes(wb, work);
    wb_bandwidth_update(wb, wb_start);
    if (progress) continue;
    if (list_empty(&wb->b_more_io)) break;
    // Nothing went out but some inode is being written: wait for it.
    inode *ino = wb_inode(wb->b_more_io.prev);
    // Once that writer is done, the next refill brings the inode back from b_more_io.
    inode_wait_writeback_locked(ino);
  }
  blk_finish_plug(&plug);
  return nr_pages - work->nr_pages;
}

// The periodic pass. An interval of zero turns it off; 500 lets it run at most once in 5 seconds,
// however often the flusher wakes.
long wb_check_old_data_flush(bdi_wb_state *wb) {
  if (!dirty_writeback_interval) return 0;
  unsigned long expired = wb->last_old_flush + msecs_to_jiffies(dirty_writeback_interval * 10);
  if (time_before(jiffies, expired)) return 0;
  wb->last_old_flush = jiffies;
  long nr_pages = get_nr_dirty_pages();
  if (!nr_pages) return 0;
  writeback_work work = {};
  work.nr_pages = nr_pages;
  work.sync_mode = WB_SYNC_NONE;
  work.for_kupdate = 1;
  work.range_cyclic = 1;
  work.reason = WB_REASON_PERIODIC;
  return wb_run_work(wb, &work);
}

long wb_check_background_flush(bdi_wb_state *wb) {
  if (!wb_above_background_threshold(wb)) return 0;
  writeback_work work = {};
  // In effect no page goal: wb_run_work ends this pass when dirty memory falls below the
  // threshold, explicit work arrives or nothing is left.
  work.nr_pages = 0x7fffffffL;
  work.sync_mode = WB_SYNC_NONE;
  work.for_background = 1;
  work.range_cyclic = 1;
  work.reason = WB_REASON_BACKGROUND;
  return wb_run_work(wb, &work);
}

// Queued requests come first because tasks may be sleeping on them. While the running bit is set,
// try_to_writeback_inodes_sb_nr does not queue more.
long wb_do_writeback(bdi_wb_state *wb) {
  long wrote = 0;
  set_bit(WB_writeback_running, &wb->state);
  while (writeback_work *work = get_next_work_item(wb)) {
    wrote += wb_run_work(wb, work);
    wb_work_done(wb, work);
  }
  wrote += wb_check_old_data_flush(wb);
  wrote += wb_check_background_flush(wb);
  clear_bit(WB_writeback_running, &wb->state);
  return wrote;
}

// --- Dirty-time expiry ------------------------------------------------------------

void wakeup_dirtytime_writeback(work_item *w);
delayed_work_item dirtytime_work;

void wakeup_dirtytime_writeback(work_item *) {
  backing_dev *bdi;
  {
    rcu_read_guard g;
    list_for_each_entry_rcu(bdi, &bdi_list, bdi_list) {
      // A device with only lazy timestamps has no dirty I/O by the flag, so dirtying them arranges
      // no flusher wake-up; this timer does it instead.
      if (!list_empty(&bdi->wb.b_dirty_time)) wb_wakeup(&bdi->wb);
    }
  }
  (void)schedule_delayed_work(&dirtytime_work, (unsigned long)dirtytime_expire_interval * HZ);
}

int __init start_dirtytime_writeback() {
  INIT_DELAYED_WORK(&dirtytime_work, wakeup_dirtytime_writeback);
  (void)schedule_delayed_work(&dirtytime_work, (unsigned long)dirtytime_expire_interval * HZ);
  return 0;
}

}  // namespace

fs_initcall(start_dirtytime_writeback);

int dirtytime_interval_handler(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  int ret = proc_dointvec_minmax(t, write, ubuf, lenp, ppos);
  // Runs the work at once, which then rearms itself with the new interval. Otherwise a shortened
  // interval would take effect only after the old delay ran out.
  if (ret == 0 && write) (void)mod_delayed_work(system_wq, &dirtytime_work, 0);
  return ret;
}

// --- The flusher ------------------------------------------------------------------

void wb_flusher_work(bdi_wb_state *wb) {
  worker_set_description("flush-%s", wb->bdi->dev ? dev_name(wb->bdi->dev) : wb->bdi->name);
  current->task_flags |= PF_SWAPWRITE;
  // An unregistered context takes the full path even in the rescuer, so that the items still
  // queued are all run and their waiters released.
  if (!workqueue_current_is_rescuer() || !test_bit(WB_registered, &wb->state)) {
    do {
      (void)wb_do_writeback(wb);
    } while (!list_empty(&wb->work_list));
  } else {
    // The rescuer only keeps memory moving: a bounded pass.
    writeback_work work = {};
    work.nr_pages = MIN_WRITEBACK_PAGES;
    work.sync_mode = WB_SYNC_NONE;
    work.range_cyclic = 1;
    work.reason = WB_REASON_FORKER_THREAD;
    blk_plug plug;
    blk_start_plug(&plug);
    unsigned long now = jiffies;
    // With the present as the limit, any inode dirtied so far may be chosen, whatever its age.
    work.older_than_this = &now;
    wb_queue_expired(wb, &work);
    (void)wb_write_inodes(wb, &work);
    blk_finish_plug(&plug);
  }
  // Items left over, as after the rescuer's pass, run again at once. Without any, remaining dirty
  // inodes need a delayed wake-up, since __mark_inode_dirty arranges one only when the context
  // goes from clean to dirty.
  if (!list_empty(&wb->work_list))
    (void)mod_delayed_work(bdi_wq, &wb->dwork, 0);
  else if (test_bit(WB_has_dirty_io, &wb->state) && dirty_writeback_interval)
    wb_schedule_delayed_wakeup(wb);
  current->task_flags &= ~PF_SWAPWRITE;
}

// --- Dirtying ---------------------------------------------------------------------

void inode_writeback_list_remove(inode *ino) {
  bdi_wb_state *wb = inode_to_wb(ino);
  // The removal must come first, as the check that follows looks at whether the lists are empty.
  list_del_init(&ino->i_io_list);
  wb_io_lists_depopulated(wb);
}

void inode_wait_writeback_done(inode *ino) { inode_wait_writeback_locked(ino); }

namespace {

// vm.block_dump's trace of who dirties which inode.
void block_dump_inode_dirtied(inode *ino) {
  if (!ino->i_ino && !strcmp(ino->i_sb->s_type->name, "bdev")) return;
  // The alias comes with a reference, dropped after the message. An inode may have no name, shown
  // as "?".
  dentry *d = d_find_alias(ino);
  printk(KERN_DEBUG "%s(%d): dirtied inode %lu (%s) on %s\n", current->comm, task_pid_nr(current), ino->i_ino,
         d ? d_name_str(d) : "?", ino->i_sb->s_id);
  if (d) dput(d);
}

}  // namespace

// Records new dirt in i_state and, only if the inode was not dirty before, queues it on its
// device's list.
void __mark_inode_dirty(inode *ino, int flags) {
  super_block *sb = ino->i_sb;
  unsigned long uflags = (unsigned long)flags;
  if (uflags & (ISTATE_DIRTY_SYNC | ISTATE_DIRTY_DATASYNC | ISTATE_DIRTY_TIME)) {
    // The file system is told even when the bits turn out to be set already, so this has to come
    // before the early return.
    if (sb->s_op->dirty_inode) sb->s_op->dirty_inode(ino, flags);
  }
  // Writing the inode carries its timestamps too, so the lazy flag adds nothing.
  if (uflags & (ISTATE_DIRTY_SYNC | ISTATE_DIRTY_DATASYNC)) uflags &= ~ISTATE_DIRTY_TIME;
  bool dirtytime = uflags & ISTATE_DIRTY_TIME;
  // Makes the caller's changes, such as a page's dirty tag, visible before i_state is read; the
  // other half is in inode_write_locked.
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  auto nothing_new = [&] {
    return (ino->i_state & uflags) == uflags ||
           (dirtytime && (ino->i_state & (ISTATE_DIRTY_SYNC | ISTATE_DIRTY_DATASYNC)));
  };
  if (nothing_new()) return;
  if (READ_ONCE(block_dump)) block_dump_inode_dirtied(ino);

  bool wakeup = false;
  bdi_wb_state *wb;
  {
    irq_save_guard g;
    // Asked again with interrupts off, because the state may have changed since the first test.
    if (nothing_new()) return;
    // Lazy timestamps do not count here, so an inode waiting on b_dirty_time moves to b_dirty once
    // it is really dirtied.
    bool was_dirty = ino->i_state & ISTATE_DIRTY;
    if (uflags & ISTATE_DIRTY_INODE) ino->i_state &= ~ISTATE_DIRTY_TIME;
    ino->i_state |= uflags;
    // Under write-back the writer requeues it; a dirty inode keeps its
    // place so the lists stay in time order.
    if (ino->i_state & ISTATE_SYNC) return;
    // An inode that is not hashed keeps its dirty bits but is not queued, except for block
    // devices.
    if (!S_ISBLK(ino->i_mode) && hlist_unhashed(&ino->i_hash)) return;
    if (ino->i_state & ISTATE_FREEING) return;
    if (was_dirty) return;
    wb = inode_to_wb(ino);
    if (bdi_cap_writeback_dirty(wb->bdi) && !test_bit(WB_registered, &wb->state)) {
      printk(KERN_WARNING "bdi-%s not registered\n", wb->bdi->name);
      WARN_ON(1);
    }
    ino->dirtied_when = jiffies;
    if (dirtytime) ino->dirtied_time_when = jiffies;
    list_head *dirty_list = (ino->i_state & ISTATE_DIRTY) ? &wb->b_dirty : &wb->b_dirty_time;
    wakeup = inode_io_list_move_locked(ino, wb, dirty_list);
  }
  if (wakeup && bdi_cap_writeback_dirty(wb->bdi) && test_bit(WB_registered, &wb->state) && dirty_writeback_interval)
    wb_schedule_delayed_wakeup(wb);
}

// --- Starting write-back ------------------------------------------------------

void wb_queue_writeback_pages(bdi_wb_state *wb, long nr_pages, bool range_cyclic, int reason) {
  // The flag is only a hint here: with no dirty I/O there is nothing to ask for.
  if (!test_bit(WB_has_dirty_io, &wb->state)) return;
  // Must not sleep, as wb_wake_all_flushers calls this inside an RCU read section.
  writeback_work *work = static_cast<writeback_work *>(kzalloc(sizeof(writeback_work), GFP_ATOMIC));
  if (!work) {
    // Without memory for an item, the flusher is still woken and makes its periodic and background
    // checks.
    wb_wakeup(wb);
    return;
  }
  work->sync_mode = WB_SYNC_NONE;
  work->nr_pages = nr_pages;
  work->range_cyclic = range_cyclic;
  work->reason = reason;
  // Nobody waits for this item, so the flusher frees it when done.
  work->auto_free = 1;
  wb_queue_work(wb, work);
}

void wb_wakeup_background(bdi_wb_state *wb) { wb_wakeup(wb); }

void wb_wake_all_flushers(long nr_pages, int reason) {
  // Zero asks for everything. The goal is given to each device in full, not divided among them.
  if (!nr_pages) nr_pages = get_nr_dirty_pages();
  rcu_read_guard g;
  backing_dev *bdi;
  list_for_each_entry_rcu(bdi, &bdi_list, bdi_list) {
    if (test_bit(WB_has_dirty_io, &bdi->wb.state)) wb_queue_writeback_pages(&bdi->wb, nr_pages, false, reason);
  }
}

// The caller must hold s_umount throughout, since the flusher works on this super block without
// taking the lock itself. It waits for the flusher to finish the item, not for the I/O to
// complete.
void writeback_inodes_sb_nr(super_block *sb, long nr, int reason) {
  backing_dev *bdi = (backing_dev *)sb->s_bdi;
  if (!bdi || bdi == &noop_backing_dev_info || !test_bit(WB_has_dirty_io, &bdi->wb.state)) return;
  WARN_ON(!rwsem_is_locked(&sb->s_umount));
  writeback_work work = {};
  work.sb = sb;
  work.sync_mode = WB_SYNC_NONE;
  work.tagged_writepages = 1;
  work.nr_pages = nr;
  work.reason = reason;
  wb_queue_work_and_wait(&bdi->wb, &work);
}

void writeback_inodes_sb(super_block *sb, int reason) { writeback_inodes_sb_nr(sb, get_nr_dirty_pages(), reason); }

// False means only that s_umount was not available. True is also returned when the flusher was
// already running and nothing was queued.
bool try_to_writeback_inodes_sb_nr(super_block *sb, long nr, int reason) {
  if (!down_read_trylock(&sb->s_umount)) return false;
  backing_dev *bdi = (backing_dev *)sb->s_bdi;
  if (!bdi || !test_bit(WB_writeback_running, &bdi->wb.state)) writeback_inodes_sb_nr(sb, nr, reason);
  up_read(&sb->s_umount);
  return true;
}

bool try_to_writeback_inodes_sb(super_block *sb, int reason) {
  return try_to_writeback_inodes_sb_nr(sb, get_nr_dirty_pages(), reason);
}

// --- Writing and waiting ------------------------------------------------------

namespace {

// Waits for every page of the super block under write-back.
void wait_sb_inodes(super_block *sb) {
  WARN_ON(!rwsem_is_locked(&sb->s_umount));
  // One waiter at a time walks the super block's inodes.
  mutex_lock(&sb->s_sync_lock);
  inode *old = nullptr;
  spin_lock(&sb->s_inode_list_lock);
  inode *ino;
  list_for_each_entry(ino, &sb->s_inodes, i_sb_list) {
    address_space *mapping = ino->i_mapping;
    // Inodes being set up or torn down are passed over, as are those without pages, which have
    // nothing to wait for.
    if ((ino->i_state & (ISTATE_FREEING | ISTATE_WILL_FREE | ISTATE_NEW)) || mapping->nrpages == 0) continue;
    // The reference keeps the inode on the list while the lock is dropped, so the walk can go on
    // from it afterwards.
    inode_ref_get(ino);
    spin_unlock(&sb->s_inode_list_lock);
    // The previous inode is dropped outside the list lock: its last
    // reference may evict it.
    iput(old);
    old = ino;
    (void)filemap_fdatawait(mapping);
    cond_resched();
    spin_lock(&sb->s_inode_list_lock);
  }
  spin_unlock(&sb->s_inode_list_lock);
  iput(old);
  mutex_unlock(&sb->s_sync_lock);
}

}  // namespace

// Works in two steps: the flusher starts all the writes without waiting on each inode, then
// wait_sb_inodes waits for the pages. It must be called with s_umount held.
void sync_inodes_sb(super_block *sb) {
  backing_dev *bdi = (backing_dev *)sb->s_bdi;
  if (!bdi || bdi == &noop_backing_dev_info) return;
  WARN_ON(!rwsem_is_locked(&sb->s_umount));
  writeback_work work = {};
  work.sb = sb;
  work.sync_mode = WB_SYNC_ALL;
  work.nr_pages = 0x7fffffffL;
  work.range_cyclic = 0;
  work.reason = WB_REASON_SYNC;
  work.for_sync = 1;
  wb_queue_work_and_wait(&bdi->wb, &work);
  wait_sb_inodes(sb);
}

int write_inode_now(inode *ino, int sync) {
  writeback_request wbc = {};
  wbc.nr_to_write = 0x7fffffffL;
  wbc.sync_mode = sync ? WB_SYNC_ALL : WB_SYNC_NONE;
  wbc.range_start = 0;
  wbc.range_end = 0x7fffffffffffffffLL;
  // A mapping that takes no part in write-back gets a page quota of zero, leaving only the inode
  // itself to write.
  if (!mapping_cap_writeback_dirty(ino->i_mapping)) wbc.nr_to_write = 0;
  return inode_write_single(ino, &wbc);
}

int sync_inode(inode *ino, writeback_request *wbc) { return inode_write_single(ino, wbc); }

int sync_inode_metadata(inode *ino, int wait) {
  writeback_request wbc = {};
  wbc.sync_mode = wait ? WB_SYNC_ALL : WB_SYNC_NONE;
  // No page quota, so the call is meant for the inode alone. Pages still tagged dirty keep it
  // marked dirty for the flusher.
  wbc.nr_to_write = 0;
  return inode_write_single(ino, &wbc);
}
