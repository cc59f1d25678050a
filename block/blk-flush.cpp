// Flush and FUA sequencing: each request asking for a cache flush or
// forced unit access becomes the steps the device needs (pre-flush, data,
// post-flush), run in order; one flush request serves every request that
// waits for a flush at the same time. Everything runs under the queue lock,
// or on a multi-queue queue under the flush queue's own lock; there the
// flush request borrows the tag of the first request waiting for it.
#include <veska/bdev.h>
#include <veska/bio.h>
#include <veska/blk-mq.h>
#include <veska/blkdev.h>
#include <veska/bug.h>
#include <veska/elevator.h>
#include <veska/errno.h>
#include <veska/jiffies.h>
#include <veska/slab.h>

#include "blk.h"

namespace {

// Carries each request through its steps by recording the finished ones as bits in flush.seq,
// where the lowest clear bit names the next step. flush_insert_request marks the steps a request
// does not need as done from the start, the completion handlers mark the others, and both go
// through flush_complete_step. Waiters gather on one of two lists while the flush in flight serves
// the other, so a request that arrives after a flush was started waits for a later one.
constexpr unsigned REQ_FSEQ_PREFLUSH = 1, REQ_FSEQ_DATA = 2, REQ_FSEQ_POSTFLUSH = 4, REQ_FSEQ_DONE = 8;
constexpr unsigned REQ_FSEQ_ACTIONS = REQ_FSEQ_PREFLUSH | REQ_FSEQ_DATA | REQ_FSEQ_POSTFLUSH;
constexpr unsigned long FLUSH_PENDING_TIMEOUT = 5 * HZ;

// A write of 8 sectors with REQ_FLUSH and REQ_FUA gets 1|2|4 = 7 on a device that offers REQ_FLUSH
// alone, 3 if the device also handles REQ_FUA itself, and just 2 if it offers no REQ_FLUSH.
unsigned flush_policy(unsigned fflags, request *rq) {
  unsigned policy = 0;
  if (blk_rq_sectors(rq)) policy |= REQ_FSEQ_DATA;
  if (fflags & REQ_FLUSH) {
    if (rq->cmd_flags & REQ_FLUSH) policy |= REQ_FSEQ_PREFLUSH;
    if (!(fflags & REQ_FUA) && (rq->cmd_flags & REQ_FUA)) policy |= REQ_FSEQ_POSTFLUSH;
  }
  return policy;
}

// Lowest clear bit of seq: 0 gives 1 (pre-flush), 5 gives 2 (data), 7 gives 8 (done).
unsigned flush_cur_seq(request *rq) { return 1u << __builtin_ctz(~rq->flush.seq); }

// Completing the data may have moved rq->bio on, while biotail still names the request's only bio.
// With the saved handler back in place, ending the request reaches its owner instead of
// re-entering the sequence.
void flush_restore_request(request *rq) {
  rq->bio = rq->biotail;
  rq->cmd_flags &= ~REQ_FLUSH_SEQ;
  rq->end_io = rq->flush.saved_end_io;
}

bool flush_kick(request_queue *q, flush_queue *fq);

// Puts a request on the way to the driver; whether the queue needs a run.
bool flush_queue_request(request *rq, bool front) {
  if (rq->q->mq_ops) {
    blk_mq_add_to_requeue_list(rq, front);
    blk_mq_kick_requeue_list(rq->q);
    return false;
  }
  if (front) list_add(&rq->queuelist, &rq->q->queue_head);
  else list_add_tail(&rq->queuelist, &rq->q->queue_head);
  return true;
}

void flush_run_async(request_queue *q) {
  if (q->mq_ops) blk_mq_run_hw_queues(q, true);
  else blk_run_queue_async(q);
}

// seq may hold several bits, or be 0 on insertion when all three steps are needed; a step marked
// twice trips the BUG_ON. The caller holds the lock and must run the queue if this returns true.
bool flush_complete_step(request *rq, flush_queue *fq, unsigned seq, int error) {
  request_queue *q = rq->q;
  list_head *pending = &fq->flush_queue[fq->flush_pending_idx];
  bool queued = false;
  BUG_ON(rq->flush.seq & seq);
  rq->flush.seq |= seq;
  // An error skips the remaining steps and ends the request with that error.
  if (likely(!error)) seq = flush_cur_seq(rq);
  else seq = REQ_FSEQ_DONE;
  switch (seq) {
    case REQ_FSEQ_PREFLUSH:
    case REQ_FSEQ_POSTFLUSH:
      // Set only when the list was empty, so the timeout in flush_kick counts from the oldest
      // waiter.
      if (list_empty(pending)) fq->flush_pending_since = jiffies;
      list_move_tail(&rq->flush.list, pending);
      break;
    case REQ_FSEQ_DATA:
      list_move_tail(&rq->flush.list, &fq->flush_data_in_flight);
      queued = flush_queue_request(rq, true);
      break;
    case REQ_FSEQ_DONE:
      BUG_ON(!list_empty(&rq->queuelist));
      list_del_init(&rq->flush.list);
      flush_restore_request(rq);
      if (q->mq_ops) blk_mq_end_request(rq, error);
      else __blk_end_request_all(rq, error);
      break;
    default: BUG();
  }
  // Tried after every step, because a new waiter or the end of the last data request may be what
  // lets a flush start.
  bool kicked = flush_kick(q, fq);
  return kicked || queued;
}

// Ends the shared flush and moves each request that waited on it to its next step; a flush error
// ends them all.
void flush_request_done(request *flush_rq, int error) {
  request_queue *q = flush_rq->q;
  flush_queue *fq = q->fq;
  unsigned long flags = 0;
  if (q->mq_ops) {
    spin_lock_irqsave(&fq->mq_flush_lock, flags);
    // The borrowed tag names its own request again.
    flush_rq->tag = -1;
    // Must happen before the loop below, which may end orig_rq and give up its tag.
    blk_mq_map_queue(q, (int)fq->orig_rq->mq_ctx->cpu)->tags->rqs[fq->orig_rq->tag] = fq->orig_rq;
  }
  BUG_ON(fq->flush_pending_idx == fq->flush_running_idx);
  list_head *running = &fq->flush_queue[fq->flush_running_idx];
  // With both indexes equal again, flush_kick can start the next flush from inside the loop.
  fq->flush_running_idx ^= 1;
  if (!q->mq_ops) elevator_completed_request(q, flush_rq);
  bool queued = false;
  request *rq, *n;
  list_for_each_entry_safe(rq, n, running, flush.list) {
    unsigned seq = flush_cur_seq(rq);
    BUG_ON(seq != REQ_FSEQ_PREFLUSH && seq != REQ_FSEQ_POSTFLUSH);
    queued |= flush_complete_step(rq, fq, seq, error);
  }
  if (queued || fq->flush_queue_delayed) flush_run_async(q);
  fq->flush_queue_delayed = 0;
  if (q->mq_ops) spin_unlock_irqrestore(&fq->mq_flush_lock, flags);
}

// Different indexes mean a flush is in flight. From 0 and 0, a kick sets pending to 1, so new
// waiters join list 1 while list 0 is served; completion then sets running to 1.
bool flush_kick(request_queue *q, flush_queue *fq) {
  list_head *pending = &fq->flush_queue[fq->flush_pending_idx];
  if (fq->flush_pending_idx != fq->flush_running_idx || list_empty(pending)) return false;
  // Holding back lets writes still in flight share the coming flush. The time limit keeps a steady
  // stream of writes from delaying the waiters without end, but it is checked only when some step
  // completes, not by a timer.
  if (!list_empty(&fq->flush_data_in_flight) &&
      time_before(jiffies, fq->flush_pending_since + FLUSH_PENDING_TIMEOUT))
    return false;
  request *first = list_first_entry(pending, request, flush.list);
  request *flush_rq = fq->flush_rq;
  fq->flush_pending_idx ^= 1;
  blk_rq_init(q, flush_rq);
  flush_rq->cmd_type = REQ_TYPE_FS;
  flush_rq->cmd_flags = REQ_FLUSH_SEQ_FLAGS;
  flush_rq->rq_disk = first->rq_disk;
  flush_rq->end_io = flush_request_done;
  if (q->mq_ops) {
    // The flush takes the first waiter's context and tag while it runs.
    flush_rq->mq_ctx = first->mq_ctx;
    flush_rq->tag = first->tag;
    fq->orig_rq = first;
    blk_mq_map_queue(q, (int)first->mq_ctx->cpu)->tags->rqs[first->tag] = flush_rq;
  }
  return flush_queue_request(flush_rq, false);
}

void flush_data_done(request *rq, int error) {
  request_queue *q = rq->q;
  if (flush_complete_step(rq, q->fq, REQ_FSEQ_DATA, error)) blk_run_queue_async(q);
}

void flush_data_done_mq(request *rq, int error) {
  request_queue *q = rq->q;
  flush_queue *fq = q->fq;
  spin_lock_irqsave_guard g(&fq->mq_flush_lock);
  if (flush_complete_step(rq, fq, REQ_FSEQ_DATA, error)) blk_mq_run_hw_queues(q, true);
}

}  // namespace

void flush_insert_request(request *rq) {
  request_queue *q = rq->q;
  unsigned fflags = q->flush_flags;
  unsigned policy = flush_policy(fflags, rq);
  flush_queue *fq = q->fq;
  // Cleared only after flush_policy has read them: the sequence now provides what the device can't
  // do with the data itself.
  rq->cmd_flags &= ~REQ_FLUSH;
  if (!(fflags & REQ_FUA)) rq->cmd_flags &= ~REQ_FUA;
  // Nothing to write and no flush the device needs, so the request succeeds at once.
  if (!policy) {
    if (q->mq_ops) blk_mq_end_request(rq, 0);
    else __blk_end_request(rq, 0, 0);
    return;
  }
  BUG_ON(rq->bio != rq->biotail);
  if ((policy & REQ_FSEQ_ACTIONS) == REQ_FSEQ_DATA) {
    if (q->mq_ops) blk_mq_insert_request(rq, false, true, false);
    else list_add_tail(&rq->queuelist, &q->queue_head);
    return;
  }
  rq->flush.seq = 0;
  INIT_LIST_HEAD(&rq->flush.list);
  rq->cmd_flags |= REQ_FLUSH_SEQ;
  rq->flush.saved_end_io = rq->end_io;
  if (q->mq_ops) {
    rq->end_io = flush_data_done_mq;
    spin_lock_irqsave_guard g(&fq->mq_flush_lock);
    // Marks the unneeded steps done: policy 3 passes 4, and the request starts at pre-flush.
    flush_complete_step(rq, fq, REQ_FSEQ_ACTIONS & ~policy, 0);
    return;
  }
  rq->end_io = flush_data_done;
  flush_complete_step(rq, fq, REQ_FSEQ_ACTIONS & ~policy, 0);
}

flush_queue *flush_queue_alloc(request_queue *q, int, int cmd_size) {
  auto *fq = (flush_queue *)kzalloc(sizeof(flush_queue), GFP_KERNEL);
  if (!fq) return nullptr;
  // A multi-queue flush request carries its driver's data behind it.
  size_t rq_size = sizeof(request);
  // Rounded up to a multiple of 32 bytes: 300 becomes 320.
  if (q && q->mq_ops) rq_size = (rq_size + (size_t)cmd_size + 31) & ~(size_t)31;
  spin_lock_init(&fq->mq_flush_lock);
  fq->flush_rq = (request *)kzalloc(rq_size, GFP_KERNEL);
  if (!fq->flush_rq) {
    kfree(fq);
    return nullptr;
  }
  INIT_LIST_HEAD(&fq->flush_queue[0]);
  INIT_LIST_HEAD(&fq->flush_queue[1]);
  INIT_LIST_HEAD(&fq->flush_data_in_flight);
  return fq;
}

void flush_queue_free(flush_queue *fq) {
  if (!fq) return;
  kfree(fq->flush_rq);
  kfree(fq);
}

// Sends a bio without data and sleeps until it ends. The sector is stored on success as well as
// failure, and is read before bio_put may free the bio.
int blkdev_issue_flush(block_device *bdev, gfp_t gfp, sector_t *error_sector) {
  if (!bdev->bd_disk) return -ENXIO;
  request_queue *q = bdev_get_queue(bdev);
  if (!q || !q->make_request_fn) return -ENXIO;
  bio *b = bio_alloc(gfp, 0);
  if (!b) return -ENOMEM;
  b->bi_bdev = bdev;
  int ret = submit_bio_wait(WRITE_FLUSH, b);
  if (error_sector) *error_sector = b->bi_iter.bi_sector;
  bio_put(b);
  return ret;
}
