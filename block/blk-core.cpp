// Request queues: creation, start, stop, delay, draining and teardown; the
// submission road from submit_bio to a queue's make-request function; and
// request allocation under the queue's limit with congestion marks and
// batching.
#include <veska/backing-dev.h>
#include <veska/bio.h>
#include <veska/blk-mq.h>
#include <veska/blkdev.h>
#include <veska/bug.h>
#include <veska/delay.h>
#include <veska/elevator.h>
#include <veska/errno.h>
#include <veska/genhd.h>
#include <veska/idr.h>
#include <veska/init.h>
#include <veska/iocontext.h>
#include <veska/irqflags.h>
#include <veska/jiffies.h>
#include <veska/mempool.h>
#include <veska/panic.h>
#include <veska/printk.h>
#include <veska/ratelimit.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/wait.h>
#include <veska/writeback.h>

#include "blk.h"
#include <veska/bdev.h>

// Carries a bio from submission to a driver's queue and hands out the requests that hold it.
// submit_bio leads through the checks in generic_make_request to the queue's make_request_fn; for
// request-function queues that is blk_request_queue_bio, which tries to merge the bio into a
// plugged or queued request before it takes a new one from root_rl. The queue lock guards the
// request counts, and several helpers expect it held or return with it dropped. Freed requests go
// back through blk_rl_request_freed, which wakes sleepers and ends congestion. Teardown depends on
// its order: dying, drained, dead, timer and work stopped, reference dropped.
workqueue *kblockd_workqueue;


namespace {

constinit kmem_cache *request_cachep;
constinit kmem_cache *blk_requestq_cachep;
constinit DEFINE_IDA(blk_queue_ida);

// Mempool callback behind rq_pool. The data argument is the queue, passed in by
// blk_request_list_init; it is not needed, as the requests of different queues share one slab
// cache.
void *blk_request_alloc_cb(gfp_t gfp, void *data) {
  (void)data;
  return kmem_cache_alloc(request_cachep, gfp);
}
void blk_request_free_cb(void *element, void *data) {
  (void)data;
  kmem_cache_free(request_cachep, element);
}

// Body of delay_work, run by kblockd without the queue lock, so it takes the lock itself. If the
// queue was stopped after the work was queued, __blk_run_queue returns without calling the driver.
void blk_queue_delay_work(work_item *w) {
  request_queue *q = container_of(to_delayed_work(w), request_queue, delay_work);
  queue_lock_guard g(q);
  __blk_run_queue(q);
}

// The end of the device the bio is aimed at, in sectors; 0 when unknown.
sector_t bio_device_sectors(bio *b) { return (sector_t)bdev_size_bytes(b->bi_bdev) >> 9; }

void bio_report_bad_sector(bio *b, sector_t maxsector) {
  char name[32];
  printk(KERN_INFO "attempt to access beyond end of device\n");
  printk(KERN_INFO "%s: rw=%ld, want=%Lu, limit=%Lu\n", bdevname(b->bi_bdev, name), (long)b->bi_rw,
         (unsigned long long)bio_end_sector(b), (unsigned long long)maxsector);
}

// Whether the bio lies within its device; reports and fails it otherwise.
bool bio_check_eod(bio *b, sector_t maxsector) {
  unsigned n = bio_sectors(b);
  // An empty bio, such as a bare flush, touches no sectors, and a size of 0 means unknown; both
  // pass.
  if (n && maxsector) {
    sector_t start = b->bi_iter.bi_sector;
    // Written as a subtraction so that a huge start sector cannot wrap the sum. With maxsector 100
    // and n 8, start 92 passes (92 < 92 is false) and start 93 fails.
    if (maxsector < n || maxsector - n < start) {
      bio_report_bad_sector(b, maxsector);
      return false;
    }
  }
  return true;
}

// Accepts the bio, or ends it with the reason and returns false.
bool bio_submit_checks(bio *b) {
  // The default reason; branches that end the bio for another cause change it before they jump to
  // end_io.
  int err = -EIO;
  request_queue *q;
  char name[32];
  if (!bio_check_eod(b, bio_device_sectors(b))) goto end_io;
  q = bdev_get_queue(b->bi_bdev);
  if (!q) {
    printk(KERN_ERR "generic_make_request: Trying to access nonexistent block-device %s (%Lu)\n",
           bdevname(b->bi_bdev, name), (unsigned long long)b->bi_iter.bi_sector);
    goto end_io;
  }
  // Moves a bio aimed at a partition onto the whole disk: with start_sect 2048, sector 10 becomes
  // 2058.
  if (bio_sectors(b)) {
    disk_partition *p = bdev_part(b->bi_bdev);
    if (p && p->partno) {
      b->bi_iter.bi_sector += p->start_sect;
      b->bi_bdev = bdev_whole(b->bi_bdev);
      // Checked again, because the first check used the partition's size and the sector now counts
      // from the start of the disk.
      if (!bio_check_eod(b, bio_device_sectors(b))) goto end_io;
    }
  }
  // A queue with no flush_flags gets the bio without its flush and FUA bits. If the bio carries no
  // data, nothing is left to do and it ends at once with error 0.
  if ((b->bi_rw & (REQ_FLUSH | REQ_FUA)) && !q->flush_flags) {
    b->bi_rw &= ~(u32)(REQ_FLUSH | REQ_FUA);
    if (!bio_sectors(b)) {
      err = 0;
      goto end_io;
    }
  }
  // A secure discard needs both queue flags, a plain one just the first. -EOPNOTSUPP lets the
  // submitter tell an unsupported operation from a failed one.
  if ((b->bi_rw & REQ_DISCARD) &&
      (!blk_queue_flag(q, QUEUE_FLAG_DISCARD) ||
       ((b->bi_rw & REQ_SECURE) && !blk_queue_flag(q, QUEUE_FLAG_SECDISCARD)))) {
    err = -EOPNOTSUPP;
    goto end_io;
  }
  if ((b->bi_rw & REQ_WRITE_SAME) && !q->limits.max_write_same_sectors) {
    err = -EOPNOTSUPP;
    goto end_io;
  }
  WARN_ON_ONCE(irqs_disabled());
  // Tries to give the submitting task an io_context, which __get_request uses for batching and
  // elevator data. The result is ignored because that code copes with a null context.
  create_io_context(GFP_ATOMIC, q->node);
  return true;
end_io:
  b->bi_error = err;
  bio_endio(b);
  return false;
}

// Bit 1 marks the sync side full and bit 2 the async side, so the two directions fill up
// independently.
bool rl_full(blk_request_list *rl, int sync) { return rl->flags & (sync ? 1u : 2u); }
void rl_set_full(blk_request_list *rl, int sync) { rl->flags |= sync ? 1u : 2u; }
void rl_clear_full(blk_request_list *rl, int sync) { rl->flags &= ~(sync ? 1u : 2u); }

void blk_set_congested(request_queue *q, int sync) {
  if (q->backing_dev_info.wb_congested) set_wb_congested(q->backing_dev_info.wb_congested, sync);
}
void blk_clear_congested(request_queue *q, int sync) {
  if (q->backing_dev_info.wb_congested) clear_wb_congested(q->backing_dev_info.wb_congested, sync);
}

// Runs after a count has dropped. With 128 requests and an off mark of 103, a count of 102 ends
// congestion, while a count of 127 is already low enough to wake a waiter and clear the full mark.
void __freed_request(blk_request_list *rl, int sync) {
  request_queue *q = rl->q;
  if (rl->count[sync] < (int)q->nr_congestion_off) blk_clear_congested(q, sync);
  if (rl->count[sync] + 1 <= (int)q->nr_requests) {
    if (waitqueue_active(&rl->wait[sync])) wake_up(&rl->wait[sync]);
    rl_clear_full(rl, sync);
  }
}

// The starved step of __get_request.
request *rl_starved(blk_request_list *rl, int sync) {
  // With no request outstanding in this direction, no release on this side would ever wake a
  // waiter. The mark makes blk_rl_request_freed look at this side when the other one frees a
  // request.
  if (!rl->count[sync]) rl->starved[sync] = 1;
  return (request *)ERR_PTR(-ENOMEM);
}

// Called with the queue lock held; returns without it on success.
request *__get_request(blk_request_list *rl, int rw_flags, bio *b, gfp_t gfp) {
  request_queue *q = rl->q;
  io_context *ioc = current->io_context;
  // Reads count as sync, and so do writes that carry REQ_SYNC; other writes are async.
  // blk_rl_request_freed repeats this test, and the two must agree or the counts drift.
  int sync = !(rw_flags & REQ_WRITE) || (rw_flags & REQ_SYNC);
  // The cast through u32 keeps a set top bit from being sign-extended into the upper half of the
  // 64-bit flags.
  u64 flags = (u64)(u32)rw_flags;
  io_cq *icq = nullptr;
  if (blk_queue_dying(q)) return (request *)ERR_PTR(-ENODEV);
  int may_queue = elevator_may_queue(q, rw_flags);
  if (may_queue == ELV_MQUEUE_NO) return rl_starved(rl, sync);
  // With 128 requests and an on mark of 113, the request that would be number 113 marks the queue
  // congested, and number 128 marks the list full.
  if (rl->count[sync] + 1 >= (int)q->nr_congestion_on) {
    if (rl->count[sync] + 1 >= (int)q->nr_requests) {
      if (!rl_full(rl, sync)) {
        // The task that fills the list becomes a batcher, so it may go on allocating past the
        // limit while others are refused.
        if (ioc) ioc_start_batch(q, ioc);
        rl_set_full(rl, sync);
      } else if (may_queue != ELV_MQUEUE_MUST && !(ioc && ioc_batching(q, ioc))) {
        return (request *)ERR_PTR(-ENOMEM);
      }
    }
    blk_set_congested(q, sync);
  }
  // Hard ceiling, even for batchers and requests the elevator insists on: with nr_requests 128 it
  // refuses once 192 are out.
  if (rl->count[sync] >= (int)(3 * q->nr_requests / 2)) return (request *)ERR_PTR(-ENOMEM);
  // The slot is counted before the lock is dropped, so other tasks see it as taken while the
  // memory is still being allocated.
  q->nr_rqs[sync]++;
  rl->count[sync]++;
  rl->starved[sync] = 0;
  // Flush and FUA requests, and those on a bypassed queue, carry no elevator data. The rest are
  // counted in nr_rqs_elvpriv, which blk_queue_drain waits on.
  if (!(b && (b->bi_rw & (REQ_FLUSH | REQ_FUA))) && !blk_queue_bypass(q)) {
    flags |= REQ_ELVPRIV;
    q->nr_rqs_elvpriv++;
    if (q->elevator->type->icq_cache && ioc) icq = ioc_lookup_icq(ioc, q);
  }
  if (blk_queue_flag(q, QUEUE_FLAG_IO_STAT)) flags |= REQ_IO_STAT;
  // The allocation below may sleep, depending on gfp, so the spinlock has to be released first.
  spin_unlock_irq(q->queue_lock);
  auto *rq = (request *)mempool_alloc(rl->rq_pool, gfp);
  if (!rq) {
    spin_lock_irq(q->queue_lock);
    // Takes back the counts raised above, including nr_rqs_elvpriv if the flag was set, and the
    // caller gets the lock held again, as on the other failures.
    blk_rl_request_freed(rl, flags);
    return rl_starved(rl, sync);
  }
  blk_rq_init(q, rq);
  // Set after blk_rq_init, which clears the whole request. REQ_ALLOCED tells __blk_put_request
  // that the memory and the count must be returned.
  rq->cmd_flags = flags | REQ_ALLOCED;
  if (flags & REQ_ELVPRIV) {
    bool failed = false;
    if (q->elevator->type->icq_cache && !icq && ioc) {
      icq = icq_create(ioc, q, gfp);
      failed = !icq;
    }
    rq->elv.icq = icq;
    if (!failed && elevator_set_request(q, rq, b, gfp)) failed = true;
    if (failed) {
      static DEFINE_DEFAULT_RATELIMIT_WINDOW(rs);
      if (__ratelimit(&rs))
        printk(KERN_WARNING "%s: dev %s: request aux data allocation failed, iosched may be disturbed\n",
               "__get_request", q->backing_dev_info.name ? q->backing_dev_info.name : "?");
      // The request is still usable without elevator data. Clearing the flag keeps
      // __blk_put_request from releasing data that was never set up, and the counter drops so that
      // a drain does not wait for it.
      rq->cmd_flags &= ~REQ_ELVPRIV;
      rq->elv.icq = nullptr;
      spin_lock_irq(q->queue_lock);
      q->nr_rqs_elvpriv--;
      spin_unlock_irq(q->queue_lock);
    } else if (icq) {
      // This reference is dropped by put_io_context in __blk_put_request.
      get_io_context(icq->ioc);
    }
  }
  // A batch is used up by successful allocations; refused attempts leave it as it was.
  if (ioc && ioc_batching(q, ioc)) ioc->nr_batch_requests--;
  return rq;
}

bool queue_usage_try_get(request_queue *q) {
  if (blk_queue_dying(q)) return false;
  // A frozen queue takes no new entries until it thaws.
  if (__atomic_load_n(&q->mq_freeze_depth, __ATOMIC_SEQ_CST)) return false;
  __atomic_fetch_add(&q->q_usage_counter, 1, __ATOMIC_RELAXED);
  return true;
}

}  // namespace

// --- batching ---------------------------------------------------------------

bool ioc_batching(request_queue *q, io_context *ioc) {
  // A fresh batch counts with no time limit. Once part of it is used, it holds for less than two
  // jiffies after last_waited, so a task cannot hoard its right to exceed the limit.
  if (!ioc) return false;
  return ioc->nr_batch_requests == (int)q->nr_batching ||
         (ioc->nr_batch_requests > 0 && time_before(jiffies, ioc->last_waited + 2));
}

void ioc_start_batch(request_queue *q, io_context *ioc) {
  if (!ioc || ioc_batching(q, ioc)) return;
  ioc->nr_batch_requests = (int)q->nr_batching;
  ioc->last_waited = jiffies;
}

// --- request lists ----------------------------------------------------------

int blk_request_list_init(blk_request_list *rl, request_queue *q, gfp_t gfp) {
  // An existing pool means the list is already set up; its counts and waiters must not be reset.
  if (rl->rq_pool) return 0;
  rl->q = q;
  rl->count[0] = rl->count[1] = 0;
  rl->starved[0] = rl->starved[1] = 0;
  init_waitqueue_head(&rl->wait[BLK_RW_SYNC]);
  init_waitqueue_head(&rl->wait[BLK_RW_ASYNC]);
  // The pool keeps four requests in reserve, so that I/O can go forward when the slab cache has no
  // memory to give.
  rl->rq_pool = mempool_create_node(4, blk_request_alloc_cb, blk_request_free_cb, q, gfp, q->node);
  return rl->rq_pool ? 0 : -ENOMEM;
}

// Copes with a queue that never had a request list, and clears the pointer so that a second call
// does nothing.
void blk_request_list_exit(blk_request_list *rl) {
  if (rl->rq_pool) mempool_destroy(rl->rq_pool);
  rl->rq_pool = nullptr;
}

// Undoes the counting of __get_request, with the lock held. The flags are passed by value because
// the request itself may already be freed, or may never have been allocated.
void blk_rl_request_freed(blk_request_list *rl, u64 flags) {
  request_queue *q = rl->q;
  int sync = !(flags & REQ_WRITE) || (flags & REQ_SYNC);
  q->nr_rqs[sync]--;
  rl->count[sync]--;
  if (flags & REQ_ELVPRIV) q->nr_rqs_elvpriv--;
  __freed_request(rl, sync);
  // The xor picks the other direction, whose waiters have no request of their own to wait for.
  if (rl->starved[sync ^ 1]) __freed_request(rl, sync ^ 1);
}

// Called with the queue lock held. Success returns without the lock, an error returns with it
// held, and callers rely on that difference when they unlock.
request *blk_request_alloc_wait(request_queue *q, int rw_flags, bio *b, gfp_t gfp) {
  blk_request_list *rl = &q->root_rl;
  int sync = !(rw_flags & REQ_WRITE) || (rw_flags & REQ_SYNC);
  for (;;) {
    request *rq = __get_request(rl, rw_flags, b, gfp);
    if (!IS_ERR(rq)) return rq;
    // Sleeping makes sense just for -ENOMEM on a live queue with a gfp that allows it; other
    // errors would not go away by waiting.
    if (!(gfp & gfp_direct_reclaim) || blk_queue_dying(q) || PTR_ERR(rq) != -ENOMEM) return rq;
    wait_queue_entry wait;
    init_waitqueue_func_entry(&wait, autoremove_wake_function);
    wait.sleeper = current;
    // Queued before the lock is dropped, so a request freed in between still wakes this task. The
    // exclusive entry lets one freed request wake one sleeper, not a crowd.
    prepare_to_wait_exclusive(&rl->wait[sync], &wait, TASK_UNINTERRUPTIBLE);
    spin_unlock_irq(q->queue_lock);
    io_schedule();
    // A task that waited for a request is allowed a batch.
    if (current->io_context) {
      // Zeroed first, since ioc_start_batch returns early for a context that still counts as
      // batching and would leave the old batch in place.
      current->io_context->nr_batch_requests = 0;
      ioc_start_batch(q, current->io_context);
    }
    spin_lock_irq(q->queue_lock);
    finish_wait(&rl->wait[sync], &wait);
  }
}

// Spaces the two marks apart so that the state does not flicker. For 128 requests, on is 128 - 16
// + 1 = 113 and off is 128 - 16 - 8 - 1 = 103.
void blk_queue_set_congestion_marks(request_queue *q) {
  unsigned long nr = q->nr_requests - q->nr_requests / 8 + 1;
  // Small queues hit the clamps: with 4 requests the on mark would be 5 and is cut to 4, and off
  // is 3.
  if (nr > q->nr_requests) nr = q->nr_requests;
  q->nr_congestion_on = (unsigned)nr;
  long off = (long)q->nr_requests - (long)(q->nr_requests / 8) - (long)(q->nr_requests / 16) - 1;
  if (off < 1) off = 1;
  q->nr_congestion_off = (unsigned)off;
}

bool blk_queue_congested_side(request_queue *q, int sync) {
  bdi_wb_congested *c = q->backing_dev_info.wb_congested;
  return c && (c->state & (1ul << (sync ? WB_sync_congested : WB_async_congested)));
}

// Changes the limit on a live queue. Requests already out stay valid even above the new limit, so
// the congestion and full marks are recomputed from the current counts.
int blk_queue_set_nr_requests(request_queue *q, unsigned long nr) {
  queue_lock_guard g(q);
  q->nr_requests = nr;
  blk_queue_set_congestion_marks(q);
  blk_request_list *rl = &q->root_rl;
  for (int sync = 0; sync < 2; sync++) {
    if (rl->count[sync] >= (int)q->nr_congestion_on) blk_set_congested(q, sync);
    else if (rl->count[sync] < (int)q->nr_congestion_off) blk_clear_congested(q, sync);
    if (rl->count[sync] >= (int)q->nr_requests) {
      rl_set_full(rl, sync);
    } else {
      rl_clear_full(rl, sync);
      // Everyone is woken because a larger limit may have opened several slots at once; those who
      // still find none go back to sleep.
      wake_up_all(&rl->wait[sync]);
    }
  }
  return 0;
}

// --- requests ---------------------------------------------------------------

void blk_rq_init(request_queue *q, request *rq) {
  // Wipes the request, so whatever must survive has to be set after this call. The fields below
  // are those whose idle value is not zero, such as the -1 for cpu, tag and sector.
  memset(rq, 0, sizeof(*rq));
  INIT_LIST_HEAD(&rq->queuelist);
  INIT_LIST_HEAD(&rq->timeout_list);
  rq->cpu = -1;
  rq->q = q;
  rq->__sector = (sector_t)-1;
  INIT_HLIST_NODE(&rq->hash);
  RB_CLEAR_NODE(&rq->rb_node);
  rq->cmd = rq->__cmd;
  rq->cmd_len = 16;
  rq->tag = -1;
  rq->start_time = jiffies;
  rq->part = nullptr;
}

// Turns a fresh request into a command carrier with no sector, data or bio. The command bytes are
// cleared so that stale ones cannot reach the device.
void blk_rq_set_block_pc(request *rq) {
  rq->cmd_type = REQ_TYPE_BLOCK_PC;
  rq->__data_len = 0;
  rq->__sector = (sector_t)-1;
  rq->bio = rq->biotail = nullptr;
  memset(rq->__cmd, 0, sizeof(rq->__cmd));
}

// Hands a caller an empty request without a bio. It may sleep if gfp allows, and failure is an
// ERR_PTR, not null.
request *blk_get_request(request_queue *q, int rw, gfp_t gfp) {
  if (q->mq_ops) return blk_mq_alloc_request(q, rw, gfp, false);
  BUG_ON(rw != READ && rw != WRITE);
  create_io_context(gfp, q->node);
  spin_lock_irq(q->queue_lock);
  request *rq = blk_request_alloc_wait(q, rw, nullptr, gfp);
  // On success the allocator has already dropped the lock.
  if (IS_ERR(rq)) spin_unlock_irq(q->queue_lock);
  return rq;
}

// Called with the queue lock held. A request without REQ_ALLOCED came from elsewhere, so its
// memory and the list's counts are left alone.
void __blk_put_request(request_queue *q, request *rq) {
  if (!q) return;
  elevator_completed_request(q, rq);
  WARN_ON(rq->bio != nullptr);
  // Copied now because the request is freed before blk_rl_request_freed needs its flags.
  u64 flags = rq->cmd_flags;
  if (flags & REQ_ALLOCED) {
    BUG_ON(!list_empty(&rq->queuelist));
    BUG_ON(!hlist_unhashed(&rq->hash));
    if (flags & REQ_ELVPRIV) {
      elevator_put_request(q, rq);
      if (rq->elv.icq) put_io_context(rq->elv.icq->ioc);
    }
    mempool_free(rq, q->root_rl.rq_pool);
    blk_rl_request_freed(&q->root_rl, flags);
  }
}

void blk_put_request(request *rq) {
  request_queue *q = rq->q;
  if (q->mq_ops) {
    blk_mq_free_request(rq);
    return;
  }
  queue_lock_guard g(q);
  __blk_put_request(q, rq);
}

// --- running ----------------------------------------------------------------

void __blk_run_queue_uncond(request_queue *q) {
  if (blk_queue_dead(q)) return;
  // The driver may drop the lock inside request_fn, so this count shows blk_queue_drain that a
  // call is still in progress.
  q->request_fn_active++;
  q->request_fn(q);
  q->request_fn_active--;
}

void __blk_run_queue(request_queue *q) {
  if (blk_queue_stopped(q)) return;
  __blk_run_queue_uncond(q);
}

void blk_run_queue(request_queue *q) {
  queue_lock_guard g(q);
  __blk_run_queue(q);
}

// A pending delayed run is brought forward to now, because mod_delayed_work replaces the old delay
// with 0.
void blk_run_queue_async(request_queue *q) {
  if (!blk_queue_stopped(q) && !blk_queue_dead(q)) mod_delayed_work(kblockd_workqueue, &q->delay_work, 0);
}

// Expects the queue lock held with interrupts off. The flag goes first, since __blk_run_queue
// ignores a stopped queue.
void blk_start_queue(request_queue *q) {
  WARN_ON(!irqs_disabled());
  queue_flag_clear(QUEUE_FLAG_STOPPED, q);
  __blk_run_queue(q);
}

void blk_start_queue_async(request_queue *q) {
  queue_flag_clear(QUEUE_FLAG_STOPPED, q);
  blk_run_queue_async(q);
}

// cancel_delayed_work does not wait for work that is already running, so a run may be under way;
// it will see the flag once it gets the lock.
void blk_stop_queue(request_queue *q) {
  cancel_delayed_work(&q->delay_work);
  queue_flag_set(QUEUE_FLAG_STOPPED, q);
}

// Runs the queue again after a pause, for a driver that is short of some resource. If a run is
// already pending, its earlier timing stands.
void blk_delay_queue(request_queue *q, unsigned long msecs) {
  if (!blk_queue_dead(q)) queue_delayed_work(kblockd_workqueue, &q->delay_work, msecs_to_jiffies((unsigned)msecs));
}

bool kblockd_schedule_work(work_item *w) { return queue_work(kblockd_workqueue, w); }
bool kblockd_schedule_delayed_work(delayed_work_item *w, unsigned long delay) {
  return queue_delayed_work(kblockd_workqueue, w, delay);
}
bool kblockd_schedule_delayed_work_on(int cpu, delayed_work_item *w, unsigned long delay) {
  return queue_delayed_work_on(cpu, kblockd_workqueue, w, delay);
}

// --- creation and teardown --------------------------------------------------

request_queue *blk_alloc_queue(gfp_t gfp) { return blk_alloc_queue_node(gfp, -1); }

// Builds a bare queue with no request list, elevator or driver function. It returns null on
// failure, after undoing the completed steps in reverse through the labels below.
request_queue *blk_alloc_queue_node(gfp_t gfp, int node) {
  auto *q = (request_queue *)kmem_cache_zalloc(blk_requestq_cachep, gfp);
  if (!q) return nullptr;
  q->id = ida_simple_get(&blk_queue_ida, 0, 0, gfp);
  if (q->id < 0) goto fail_q;
  q->bio_split = bioset_create(2, 0);
  if (!q->bio_split) goto fail_id;
  q->backing_dev_info.ra_pages = 32;
  q->backing_dev_info.capabilities = 0x20;
  q->backing_dev_info.name = "block";
  q->node = node;
  if (bdi_init(&q->backing_dev_info)) goto fail_split;
  INIT_LIST_HEAD(&q->queue_head);
  INIT_LIST_HEAD(&q->icq_list);
  blk_queue_timeout_init(q);
  INIT_DELAYED_WORK(&q->delay_work, blk_queue_delay_work);
  kobject_init(&q->kobj, &blk_queue_ktype);
  mutex_init(&q->sysfs_lock);
  // The queue uses its own lock until blk_init_allocated_queue is given one by the driver.
  q->queue_lock = &q->__queue_lock;
  // A queue starts bypassed until its registration ends it.
  q->bypass_depth = 1;
  queue_flag_set(QUEUE_FLAG_BYPASS, q);
  init_waitqueue_head(&q->mq_freeze_wq);
  q->q_usage_counter = 0;
  return q;
fail_split:
  bioset_free(q->bio_split);
fail_id:
  ida_simple_remove(&blk_queue_ida, (unsigned)q->id);
fail_q:
  kmem_cache_free(blk_requestq_cachep, q);
  return nullptr;
}

// Frees what the queue still owns, and the record last. The id is given back just before, so it
// cannot be reused while the queue's parts are still being torn down.
void blk_release_queue_record(request_queue *q) {
  if (q->mq_ops) mq_release(q);
  blk_queue_release_tags(q);
  bdi_exit_writeback(&q->backing_dev_info);
  bdi_destroy(&q->backing_dev_info);
  blk_request_list_exit(&q->root_rl);
  if (q->fq) flush_queue_free(q->fq);
  if (q->bio_split) bioset_free(q->bio_split);
  ida_simple_remove(&blk_queue_ida, (unsigned)q->id);
  kmem_cache_free(blk_requestq_cachep, q);
}

request_queue *blk_init_queue(request_fn_proc *fn, spinlock_t *lock) { return blk_init_queue_node(fn, lock, -1); }

request_queue *blk_init_queue_node(request_fn_proc *fn, spinlock_t *lock, int node) {
  request_queue *q = blk_alloc_queue_node(GFP_KERNEL, node);
  if (!q) return nullptr;
  if (!blk_init_allocated_queue(q, fn, lock)) {
    blk_cleanup_queue(q);
    return nullptr;
  }
  return q;
}

// Turns a bare queue into one driven by request_fn. On failure it returns null but leaves the
// queue itself to the caller; blk_init_queue_node disposes of it through blk_cleanup_queue.
request_queue *blk_init_allocated_queue(request_queue *q, request_fn_proc *fn, spinlock_t *lock) {
  if (!q) return nullptr;
  q->fq = flush_queue_alloc(q, -1, 0);
  if (!q->fq) return nullptr;
  if (blk_request_list_init(&q->root_rl, q, GFP_KERNEL)) goto fail;
  q->request_fn = fn;
  q->prep_rq_fn = nullptr;
  q->unprep_rq_fn = nullptr;
  q->queue_flags |= QUEUE_FLAG_DEFAULT;
  if (lock) q->queue_lock = lock;
  blk_queue_make_request(q, blk_request_queue_bio);
  q->sg_reserved_size = 2147483647;
  {
    // The elevator is chosen under sysfs_lock, the same mutex blk_cleanup_queue takes while it
    // marks the queue dying.
    mutex_guard g(&q->sysfs_lock);
    if (elevator_init(q, nullptr)) goto fail;
  }
  return q;
fail:
  flush_queue_free(q->fq);
  // Cleared so that the later release of the queue does not free the flush queue twice.
  q->fq = nullptr;
  return nullptr;
}

// Takes a reference unless the queue is dying; each success needs a matching blk_put_queue.
bool blk_get_queue(request_queue *q) {
  if (blk_queue_dying(q)) return false;
  kobject_get(&q->kobj);
  return true;
}

void blk_put_queue(request_queue *q) { kobject_put(&q->kobj); }

// Calls nest through bypass_depth, and the flag stays until the last blk_queue_bypass_end. New
// requests then skip the elevator, and the drain waits for those that already hold elevator data.
void blk_queue_bypass_start(request_queue *q) {
  {
    queue_lock_guard g(q);
    q->bypass_depth++;
    queue_flag_set(QUEUE_FLAG_BYPASS, q);
  }
  // Before registration finishes there is nothing worth draining, and skipping it spares set-up
  // the sleeps in blk_queue_drain.
  if (blk_queue_flag(q, QUEUE_FLAG_INIT_DONE)) {
    queue_lock_guard g(q);
    blk_queue_drain(q, false);
  }
}

void blk_queue_bypass_end(request_queue *q) {
  queue_lock_guard g(q);
  if (!--q->bypass_depth) queue_flag_clear(QUEUE_FLAG_BYPASS, q);
  WARN_ON_ONCE(q->bypass_depth < 0);
}

// Called with the queue lock held; drops it while sleeping.
void blk_queue_drain(request_queue *q, bool all) {
  // Each round pushes requests out of the elevator, runs the driver, then looks at what remains.
  // Nothing signals that the queue is empty, hence the polling.
  for (;;) {
    bool drain = false;
    if (q->elevator) elevator_drain(q);
    if (!list_empty(&q->queue_head) && q->request_fn) __blk_run_queue(q);
    drain |= q->nr_rqs_elvpriv != 0;
    drain |= q->request_fn_active != 0;
    // Bypass needs just the elevator's requests gone. Teardown needs the rest too: queued,
    // allocated, in flight and waiting in the flush queues.
    if (all) {
      drain |= !list_empty(&q->queue_head);
      for (int i = 0; i < 2; i++) {
        drain |= q->nr_rqs[i] != 0;
        drain |= q->in_flight[i] != 0;
        if (q->fq) drain |= !list_empty(&q->fq->flush_queue[i]);
      }
    }
    if (!drain) break;
    spin_unlock_irq(q->queue_lock);
    msleep(10);
    spin_lock_irq(q->queue_lock);
  }
  // Tasks asleep in blk_request_alloc_wait are woken so that they look at the queue's state again;
  // on a dying queue they leave with -ENODEV.
  if (q->request_fn && q->root_rl.rq_pool)
    for (int i = 0; i < 2; i++) wake_up_all(&q->root_rl.wait[i]);
}

// Sets the flag before waking the sleepers, so a woken task finds the queue dying instead of going
// back to sleep.
void blk_set_queue_dying(request_queue *q) {
  {
    queue_lock_guard g(q);
    queue_flag_set(QUEUE_FLAG_DYING, q);
  }
  if (q->root_rl.rq_pool) {
    wake_up(&q->root_rl.wait[0]);
    wake_up(&q->root_rl.wait[1]);
  }
  if (q->mq_ops) blk_mq_wake_waiters(q);
  wake_up_all(&q->mq_freeze_wq);
}

// The timer goes first, and both cancels wait for a running handler. It does not stop new runs;
// blk_cleanup_queue has marked the queue dead by then.
void blk_sync_queue(request_queue *q) {
  del_timer_sync(&q->timeout);
  if (q->mq_ops) blk_mq_cancel_hw_work(q);
  else cancel_delayed_work_sync(&q->delay_work);
}

void blk_cleanup_queue(request_queue *q) {
  // Kept in a local because q->queue_lock is switched further down, and the unlock must hit the
  // lock that was taken.
  spinlock_t *lock = q->queue_lock;
  {
    mutex_guard m(&q->sysfs_lock);
    blk_set_queue_dying(q);
    spin_lock_irq(lock);
    // Raised with no matching end, so the queue stays bypassed for the rest of its life.
    q->bypass_depth++;
    queue_flag_set(QUEUE_FLAG_BYPASS, q);
    queue_flag_set(QUEUE_FLAG_NOMERGES, q);
    queue_flag_set(QUEUE_FLAG_NOXMERGES, q);
    queue_flag_set(QUEUE_FLAG_DYING, q);
    spin_unlock_irq(lock);
  }
  // A multi-queue queue waits for everything that entered it.
  if (q->mq_ops) blk_mq_freeze_queue(q);
  spin_lock_irq(lock);
  if (q->request_fn) blk_queue_drain(q, true);
  // Set after the drain, because the drain needs request_fn to finish the remaining requests and a
  // dead queue no longer calls it.
  queue_flag_set(QUEUE_FLAG_DEAD, q);
  spin_unlock_irq(lock);
  blk_sync_queue(q);
  if (q->mq_ops) mq_free_queue(q);
  spin_lock_irq(lock);
  // The driver's lock may vanish with the driver, while others can still hold references to the
  // queue, so it falls back to its own lock.
  if (q->queue_lock != &q->__queue_lock) q->queue_lock = &q->__queue_lock;
  spin_unlock_irq(lock);
  bdi_deregister(&q->backing_dev_info);
  blk_put_queue(q);
}

backing_dev *blk_get_backing_dev_info(block_device *bdev) { return &bdev_get_queue(bdev)->backing_dev_info; }

// --- submission -------------------------------------------------------------

int blk_queue_enter_usage(request_queue *q, gfp_t gfp) {
  for (;;) {
    if (queue_usage_try_get(q)) return 0;
    // A caller that may not sleep gets -EBUSY at once instead of waiting for the thaw.
    if (!(gfp & gfp_direct_reclaim)) return -EBUSY;
    if (blk_queue_dying(q)) return -ENODEV;
    int ret = wait_event_interruptible(q->mq_freeze_wq, !q->mq_freeze_depth || blk_queue_dying(q));
    if (blk_queue_dying(q)) return -ENODEV;
    if (ret) return ret;
  }
}

void blk_queue_exit_usage(request_queue *q) {
  // The last entry out of a freezing queue lets the freezer go on.
  if (__atomic_sub_fetch(&q->q_usage_counter, 1, __ATOMIC_SEQ_CST) == 0 &&
      __atomic_load_n(&q->mq_freeze_depth, __ATOMIC_SEQ_CST))
    wake_up_all(&q->mq_freeze_wq);
}

// Turns recursion into a loop: stacked drivers that submit from inside make_request_fn add to the
// list of the outermost call, so stack use does not grow with the depth. A bio refused by the
// checks has already been ended.
int generic_make_request(bio *b) {
  if (!bio_submit_checks(b)) return -1;
  // A make-request function further up: queue it, it runs when that returns.
  if (current->bio_list) {
    bio_list_add(current->bio_list, b);
    return -1;
  }
  BUG_ON(b->bi_next);
  bio_list pending;
  bio_list_init(&pending);
  // Marks this task as being inside a make-request function. The list lives on this stack frame,
  // so the pointer must be cleared before returning.
  current->bio_list = &pending;
  do {
    request_queue *q = bdev_get_queue(b->bi_bdev);
    if (likely(blk_queue_enter_usage(q, __GFP_DIRECT_RECLAIM) == 0)) {
      q->make_request_fn(q, b);
      blk_queue_exit_usage(q);
      b = bio_list_pop(current->bio_list);
    } else {
      bio *bad = b;
      // The next bio is fetched before the bad one is ended, and the loop goes on, so one failure
      // does not strand the others.
      b = bio_list_pop(current->bio_list);
      bio_io_error(bad);
    }
  } while (b);
  current->bio_list = nullptr;
  return -1;
}

int submit_bio(int rw, bio *b) {
  b->bi_rw |= (u32)rw;
  if (bio_has_data(b) && block_dump) {
    char name[32];
    unsigned count = bio_sectors(b);
    // A write-same bio carries one logical block however much it covers, so the block size is
    // logged: 4096 bytes gives 8 sectors.
    if (b->bi_rw & REQ_WRITE_SAME) count = bdev_logical_block_size(b->bi_bdev) >> 9;
    printk(KERN_DEBUG "%s(%d): %s block %Lu on %s (%u sectors)\n", current->comm, task_pid_nr(current),
           (b->bi_rw & REQ_WRITE) ? "WRITE" : "READ", (unsigned long long)b->bi_iter.bi_sector,
           bdevname(b->bi_bdev, name), count);
  }
  return generic_make_request(b);
}

// The make_request_fn of request-function queues. It tries the cheapest outcome first: merge into
// the task's plug without the lock, merge in the elevator under the lock, then a new request.
void blk_request_queue_bio(request_queue *q, bio *b) {
  const bool is_sync = b->bi_rw & REQ_SYNC;
  const bool is_flush = b->bi_rw & (REQ_FLUSH | REQ_FUA);
  int where = ELEVATOR_INSERT_SORT;
  unsigned request_count = 0;
  request *rq;
  blk_plug *plug;
  int rw_flags;

  // May replace b with a smaller front piece, so the flags were read beforehand and the code below
  // works on the piece.
  blk_queue_split(q, &b, q->bio_split);
  if (is_flush) {
    spin_lock_irq(q->queue_lock);
    where = ELEVATOR_INSERT_FLUSH;
    // A flush keeps its own place in the order, so merging is skipped. The lock is taken above
    // because get_rq expects it held.
    goto get_rq;
  }
  if (!blk_queue_flag(q, QUEUE_FLAG_NOMERGES)) {
    if (blk_plug_try_merge(q, b, &request_count, nullptr)) return;
  } else {
    request_count = blk_plug_count_queue(q);
  }
  spin_lock_irq(q->queue_lock);
  {
    int el_ret = elevator_try_merge(q, &rq, b);
    if (el_ret == ELEVATOR_BACK_MERGE) {
      if (bio_back_merge_into(q, rq, b)) {
        elevator_bio_merged(q, rq, b);
        // The grown request may now touch its neighbour. If the two were joined, the elevator has
        // been dealt with; otherwise it is told about the new size.
        if (!blk_rq_merge_with_next(q, rq)) elevator_merged_request(q, rq, el_ret);
        goto out_unlock;
      }
    } else if (el_ret == ELEVATOR_FRONT_MERGE) {
      if (bio_front_merge_into(q, rq, b)) {
        elevator_bio_merged(q, rq, b);
        if (!blk_rq_merge_with_prev(q, rq)) elevator_merged_request(q, rq, el_ret);
        goto out_unlock;
      }
    }
  }
  where = ELEVATOR_INSERT_SORT_MERGE;
get_rq:
  rw_flags = (int)(bio_data_dir(b) | (is_sync ? REQ_SYNC : 0));
  rq = blk_request_alloc_wait(q, rw_flags, b, gfp_direct_reclaim | gfp_kswapd_reclaim);
  // The lock is still held after an error, which is why this path can share out_unlock with the
  // merges.
  if (IS_ERR(rq)) {
    b->bi_error = (int)PTR_ERR(rq);
    bio_endio(b);
    goto out_unlock;
  }
  blk_request_from_bio(rq, b);
  if (blk_queue_flag(q, QUEUE_FLAG_SAME_COMP)) rq->cpu = 0;
  plug = current->plug;
  if (plug) {
    // Caps how many requests pile up in the plug; the old ones are flushed before this one starts
    // a new list.
    if (request_count >= BLK_MAX_REQUEST_COUNT) blk_plug_flush(plug, false);
    list_add_tail(&rq->queuelist, &plug->list);
    blk_account_io_begin(rq, true);
  } else {
    // Taken again, because blk_request_alloc_wait returned without the lock.
    spin_lock_irq(q->queue_lock);
    blk_account_io_begin(rq, true);
    __elv_add_request(q, rq, where);
    __blk_run_queue(q);
  out_unlock:
    spin_unlock_irq(q->queue_lock);
  }
}

// --- start-up ---------------------------------------------------------------

void __init blk_core_init() {
  // WQF_MEM_RECLAIM gives the queue a rescuer thread, so I/O that frees memory can proceed when no
  // new worker can be created.
  kblockd_workqueue = alloc_workqueue("kblockd", WQF_MEM_RECLAIM | WQF_HIGHPRI, 0);
  if (!kblockd_workqueue) panic("Failed to create kblockd\n");
  // SLAB_PANIC stops the boot if a cache cannot be made, so the results need no check.
  request_cachep = kmem_cache_create("blkdev_requests", sizeof(request), 0, SLAB_PANIC, nullptr);
  blk_requestq_cachep = kmem_cache_create("blkdev_queue", sizeof(request_queue), 0, SLAB_PANIC, nullptr);
  bio_subsystem_init();
  blk_settings_init_bounds();
}
