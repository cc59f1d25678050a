// Plugging, the driver side of a request-function queue (peek, start,
// requeue, piecewise completion) and the statistics that follow a request
// through its life; building requests from bios and merging bios into them.
#include <veska/bio.h>
#include <veska/blk-mq.h>
#include <veska/blkdev.h>
#include <veska/bug.h>
#include <veska/elevator.h>
#include <veska/errno.h>
#include <veska/genhd.h>
#include <veska/ioprio.h>
#include <veska/jiffies.h>
#include <veska/list_sort.h>
#include <veska/printk.h>
#include <veska/ratelimit.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <mips/cacheflush.h>

#include <veska/bdev.h>

#include "blk.h"

namespace {

// Comparison for list_sort: 0 when a belongs before b, 1 otherwise. Grouping by queue lets
// blk_plug_flush take each queue lock once, and rising sectors within a queue help merging.
int plug_request_order(void *, list_head *a, list_head *b) {
  request *ra = container_of(a, request, queuelist);
  request *rb = container_of(b, request, queuelist);
  return !(ra->q < rb->q || (ra->q == rb->q && blk_rq_pos(ra) < blk_rq_pos(rb)));
}

// Takes over the queue lock from the caller and releases it. From the scheduler the run is left to
// kblockd, so driver code does not run deep in the stack of a task about to sleep.
void queue_unplugged(request_queue *q, bool from_schedule) {
  if (from_schedule) blk_run_queue_async(q);
  else __blk_run_queue(q);
  spin_unlock(q->queue_lock);
}

void flush_plug_callbacks(blk_plug *plug, bool from_schedule) {
  // Repeats until the list stays empty, because a callback may add new ones while the spliced
  // batch is being run.
  while (!list_empty(&plug->cb_list)) {
    LIST_HEAD(callbacks);
    list_splice_init(&plug->cb_list, &callbacks);
    while (!list_empty(&callbacks)) {
      blk_plug_cb *cb = list_first_entry(&callbacks, blk_plug_cb, list);
      // Unlinked before the call, since the callback may free its own record.
      list_del(&cb->list);
      cb->callback(cb, from_schedule);
    }
  }
}

}  // namespace

// --- plugging ----------------------------------------------------------------

void blk_start_plug(blk_plug *plug) {
  task_struct *tsk = current;
  // A nested plug is ignored: the outer one collects everything.
  if (tsk->plug) return;
  INIT_LIST_HEAD(&plug->list);
  INIT_LIST_HEAD(&plug->mq_list);
  INIT_LIST_HEAD(&plug->cb_list);
  tsk->plug = plug;
}

// A nested plug never became current->plug, so finishing it does nothing and the outer plug keeps
// collecting.
void blk_finish_plug(blk_plug *plug) {
  if (plug != current->plug) return;
  blk_plug_flush(plug, false);
  current->plug = nullptr;
}

// For a task about to sleep: its plugged requests must go out, or it could wait for I/O that it is
// itself holding back.
void blk_schedule_flush_plug(task_struct *tsk) {
  if (tsk->plug) blk_plug_flush(tsk->plug, true);
}

void blk_plug_flush(blk_plug *plug, bool from_schedule) {
  flush_plug_callbacks(plug, from_schedule);
  if (!list_empty(&plug->mq_list)) mq_flush_plug_list(plug, from_schedule);
  if (list_empty(&plug->list)) return;
  LIST_HEAD(list);
  // Moved to a private list, so requests added to the plug meanwhile do not disturb the walk.
  list_splice_init(&plug->list, &list);
  list_sort(nullptr, &list, plug_request_order);
  request_queue *q = nullptr;
  unsigned long flags;
  // Interrupts stay off across the whole walk, which is why the queue locks are taken and released
  // with the plain calls.
  local_irq_save(flags);
  while (!list_empty(&list)) {
    request *rq = list_first_entry(&list, request, queuelist);
    list_del_init(&rq->queuelist);
    BUG_ON(!rq->q);
    // The list is sorted by queue, so a change means the previous queue is complete: run it, drop
    // its lock, then lock the next one.
    if (rq->q != q) {
      if (q) queue_unplugged(q, from_schedule);
      q = rq->q;
      spin_lock(q->queue_lock);
    }
    // The requests were plugged before the queue began to die, so they are ended here instead of
    // reaching the elevator.
    if (blk_queue_dying(q)) {
      __blk_end_request_all(rq, -ENODEV);
      continue;
    }
    if (rq->cmd_flags & (REQ_FLUSH | REQ_FUA)) __elv_add_request(q, rq, ELEVATOR_INSERT_FLUSH);
    else __elv_add_request(q, rq, ELEVATOR_INSERT_SORT_MERGE);
  }
  // The loop runs a queue just when the next one begins, so the last queue is left over.
  if (q) queue_unplugged(q, from_schedule);
  local_irq_restore(flags);
}

// Finds or creates the callback record for this pair of function and data, so repeated calls share
// one. It returns null without a plug or when memory runs out, and the caller must then do its
// work directly.
blk_plug_cb *blk_check_plugged(blk_plug_cb_fn unplug, void *data, int size) {
  blk_plug *plug = current->plug;
  if (!plug) return nullptr;
  blk_plug_cb *cb;
  list_for_each_entry(cb, &plug->cb_list, list) if (cb->callback == unplug && cb->data == data) return cb;
  // The record is the head of a larger structure belonging to the caller, so size must at least
  // cover it; the rest comes back zeroed.
  BUG_ON(size < (int)sizeof(*cb));
  cb = (blk_plug_cb *)kzalloc((size_t)size, GFP_ATOMIC);
  if (cb) {
    cb->data = data;
    cb->callback = unplug;
    list_add(&cb->list, &plug->cb_list);
  }
  return cb;
}

// Needs no queue lock, because the plug belongs to the current task. The count may cover part of
// the list if a merge ends the walk early.
bool blk_plug_try_merge(request_queue *q, bio *b, unsigned *request_count, request **same) {
  blk_plug *plug = current->plug;
  if (!plug) return false;
  *request_count = 0;
  request *rq;
  list_head *plug_list = q->mq_ops ? &plug->mq_list : &plug->list;
  // Walks from the newest request, the likeliest neighbour of a bio from a sequential stream.
  list_for_each_entry_reverse(rq, plug_list, queuelist) {
    if (rq->q == q) {
      (*request_count)++;
      if (same) *same = rq;
    }
    // One plug can hold requests for several queues, so the others are skipped.
    if (rq->q != q || !blk_rq_bio_mergeable(rq, b)) continue;
    int side = blk_rq_bio_merge_side(rq, b);
    if (side == ELEVATOR_BACK_MERGE && bio_back_merge_into(q, rq, b)) return true;
    if (side == ELEVATOR_FRONT_MERGE && bio_front_merge_into(q, rq, b)) return true;
  }
  return false;
}

// Stands in for the count that blk_plug_try_merge would have produced when merging is switched
// off.
unsigned blk_plug_count_queue(request_queue *q) {
  blk_plug *plug = current->plug;
  if (!plug) return 0;
  unsigned n = 0;
  request *rq;
  list_for_each_entry(rq, q->mq_ops ? &plug->mq_list : &plug->list, queuelist) if (rq->q == q) n++;
  return n;
}

// --- building requests ---------------------------------------------------------

bool bio_back_merge_into(request_queue *q, request *rq, bio *b) {
  // The size and segment limits are checked first, so a refusal leaves both the request and the
  // bio untouched.
  if (!blk_rq_back_merge_fits(q, rq, b)) return false;
  // The bios now differ in fail-fast bits, so the request is marked mixed, and blk_update_request
  // and blk_rq_err_bytes then look at the bits of each bio.
  if ((rq->cmd_flags & REQ_FAILFAST_MASK) != (b->bi_rw & REQ_FAILFAST_MASK)) blk_rq_set_mixed(rq);
  rq->biotail->bi_next = b;
  rq->biotail = b;
  rq->__data_len += b->bi_iter.bi_size;
  rq->ioprio = ioprio_best(rq->ioprio, bio_prio(b));
  // Counted as a merge, not as a new request, so the in-flight number stays the same.
  blk_account_io_begin(rq, false);
  return true;
}

bool bio_front_merge_into(request_queue *q, request *rq, bio *b) {
  if (!blk_rq_front_merge_fits(q, rq, b)) return false;
  if ((rq->cmd_flags & REQ_FAILFAST_MASK) != (b->bi_rw & REQ_FAILFAST_MASK)) blk_rq_set_mixed(rq);
  b->bi_next = rq->bio;
  rq->bio = b;
  // The bio is now the head, so the request starts at its sector; a back merge leaves the start
  // alone.
  rq->__sector = b->bi_iter.bi_sector;
  rq->__data_len += b->bi_iter.bi_size;
  rq->ioprio = ioprio_best(rq->ioprio, bio_prio(b));
  blk_account_io_begin(rq, false);
  return true;
}

// Makes the bio the sole content of the request. The segment count is left alone for a bio without
// data, such as a bare flush or a discard.
void blk_request_bio_prep(request_queue *q, request *rq, bio *b) {
  rq->cmd_flags |= b->bi_rw & REQ_WRITE;
  if (bio_has_data(b)) rq->nr_phys_segments = (u16)bio_phys_segments(q, b);
  rq->__data_len = b->bi_iter.bi_size;
  rq->bio = rq->biotail = b;
  if (b->bi_bdev) rq->rq_disk = b->bi_bdev->bd_disk;
}

void blk_request_from_bio(request *rq, bio *b) {
  rq->cmd_type = REQ_TYPE_FS;
  rq->cmd_flags |= b->bi_rw & REQ_COMMON_MASK;
  // Readahead is optional, so it gets the fail-fast bits: a quick failure is better than long
  // retries for data nobody may need.
  if (b->bi_rw & REQ_RAHEAD) rq->cmd_flags |= REQ_FAILFAST_MASK;
  rq->errors = 0;
  rq->__sector = b->bi_iter.bi_sector;
  rq->ioprio = bio_prio(b);
  blk_request_bio_prep(rq->q, rq, b);
}

// --- accounting ----------------------------------------------------------------

namespace {
// Charges the time since the last change to the counters. With 3 requests in flight over 10
// jiffies, time_in_queue grows by 30 and io_ticks by 10.
void part_round_one(disk_partition *part, unsigned long now) {
  if (now == part->stamp) return;
  int inflight = part_in_flight(part);
  if (inflight) {
    part->dkstats.time_in_queue += (unsigned long)inflight * (now - part->stamp);
    part->dkstats.io_ticks += now - part->stamp;
  }
  part->stamp = now;
}
}  // namespace

void part_round_stats(int, disk_partition *part) {
  unsigned long now = jiffies;
  // A real partition also brings its whole disk up to date; for part0 itself this step would be a
  // repeat.
  if (part->partno) part_round_one(&part_to_disk(part)->part0, now);
  part_round_one(part, now);
}

// Called once with new_io when the request is set up and again for each merge. The merge case
// relies on rq->part, which the first call stored.
void blk_account_io_begin(request *rq, bool new_io) {
  if (!blk_rq_accountable(rq)) return;
  int rw = rq_data_dir(rq);
  if (!new_io) {
    rq->part->dkstats.merges[rw]++;
    return;
  }
  disk_partition *part = disk_map_sector_rcu(rq->rq_disk, blk_rq_pos(rq));
  // The partition may be going away, in which case its reference cannot be had and the I/O is
  // charged to the whole disk.
  if (!hd_ref_get(part)) {
    part = &rq->rq_disk->part0;
    hd_ref_get(part);
  }
  // Rounded before the in-flight count changes, so the elapsed time is charged at the old depth.
  part_round_stats(0, part);
  part_inc_in_flight(part, rw);
  rq->part = part;
}

// Called for each completed piece, so sectors add up during partial completion, while the I/O
// itself is counted once at the end.
void blk_account_io_bytes(request *rq, unsigned bytes) {
  if (!blk_rq_accountable(rq) || !rq->part) return;
  disk_partition *part = rq->part;
  part->dkstats.sectors[rq_data_dir(rq)] += bytes >> 9;
  if (part->partno) part_to_disk(part)->part0.dkstats.sectors[rq_data_dir(rq)] += bytes >> 9;
}

void blk_account_io_finish(request *rq) {
  // The steps of a flush sequence are skipped so that one flush is not counted several times.
  if (!blk_rq_accountable(rq) || !rq->part || (rq->cmd_flags & REQ_FLUSH_SEQ)) return;
  int rw = rq_data_dir(rq);
  disk_partition *part = rq->part;
  unsigned long duration = jiffies - rq->start_time;
  part->dkstats.ios[rw]++;
  part->dkstats.ticks[rw] += duration;
  if (part->partno) {
    part_to_disk(part)->part0.dkstats.ios[rw]++;
    part_to_disk(part)->part0.dkstats.ticks[rw] += duration;
  }
  // The time up to now still belongs to the old depth, so this comes before the decrement.
  part_round_stats(0, part);
  part_dec_in_flight(part, rw);
  // Drops the reference taken in blk_account_io_begin.
  hd_ref_put(part);
}

// --- the driver side -----------------------------------------------------------

unsigned blk_rq_cur_bytes(const request *rq) {
  if (!rq->bio) return 0;
  // A discard has a length but no pages, so the whole bio counts as its current piece.
  if (rq->cmd_flags & REQ_DISCARD) return rq->bio->bi_iter.bi_size;
  return bio_iter_piece(rq->bio, rq->bio->bi_iter).bv_len;
}

void blk_request_dequeue(request *rq) {
  BUG_ON(list_empty(&rq->queuelist));
  BUG_ON(!hlist_unhashed(&rq->hash) && (rq->cmd_flags & REQ_HASHED));
  list_del_init(&rq->queuelist);
  // From here the driver owns the request. in_flight is part of what blk_queue_drain waits for at
  // teardown.
  if (blk_rq_started(rq) && rq->cmd_type == REQ_TYPE_FS) rq->q->in_flight[rq_is_sync(rq)]++;
}

// Returns the next request ready for the driver, still on the queue, or null. Called with the
// queue lock held; it may be called again for the same request before that is started.
request *blk_peek_request(request_queue *q) {
  request *rq;
  for (;;) {
    while (list_empty(&q->queue_head)) {
      // The device cannot take more work during a flush. The mark records that the queue was held
      // back.
      if (blk_flush_in_flight(q) && q->flush_not_queueable) {
        q->fq->flush_queue_delayed = 1;
        return nullptr;
      }
      // A nonzero return means the elevator moved something over, so the loop looks at the list
      // again.
      if (blk_queue_bypass(q) || !q->elevator->type->ops.elevator_dispatch_fn(q, 0)) return nullptr;
    }
    rq = list_first_entry(&q->queue_head, request, queuelist);
    // The elevator is told once, on the first sight of the request, however often the driver
    // peeks.
    if (!(rq->cmd_flags & REQ_STARTED)) {
      if ((rq->cmd_flags & REQ_SORTED) && q->elevator->type->ops.elevator_activate_req_fn)
        q->elevator->type->ops.elevator_activate_req_fn(q, rq);
      rq->cmd_flags |= REQ_STARTED;
    }
    if (!q->boundary_rq || q->boundary_rq == rq) {
      q->end_sector = rq_end_sector(rq);
      q->boundary_rq = nullptr;
    }
    // Already prepared on an earlier peek; going on would add the drain segment and run prep_rq_fn
    // a second time.
    if (rq->cmd_flags & REQ_DONTPREP) return rq;
    bool drained = false;
    if (q->dma_drain_size && blk_rq_bytes(rq)) {
      // Reserves a segment for the drain buffer before the driver's preparation counts segments.
      rq->nr_phys_segments++;
      drained = true;
    }
    if (!q->prep_rq_fn) return rq;
    int ret = q->prep_rq_fn(q, rq);
    if (ret == BLKPREP_OK) return rq;
    if (ret == BLKPREP_DEFER) {
      // The request will come round again and gain the segment anew, so it is taken back unless
      // preparation is marked as done.
      if (drained && !(rq->cmd_flags & REQ_DONTPREP)) rq->nr_phys_segments--;
      return nullptr;
    }
    if (ret == BLKPREP_KILL) {
      rq->cmd_flags |= REQ_QUIET;
      // Completion insists on a request that is off the queue, so even a killed one is started
      // first. The loop then tries the next request.
      blk_start_request(rq);
      __blk_end_request_all(rq, -EIO);
      continue;
    }
    printk(KERN_ERR "%s: bad return=%d\n", "blk_peek_request", ret);
    return rq;
  }
}

// Commits the driver to the request: off the queue, its whole length still outstanding, and the
// timeout running.
void blk_start_request(request *rq) {
  blk_request_dequeue(rq);
  rq->resid_len = blk_rq_bytes(rq);
  if (rq->next_rq) rq->next_rq->resid_len = blk_rq_bytes(rq->next_rq);
  BUG_ON(rq->atomic_flags & 1u);
  blk_rq_timer_add(rq);
}

request *blk_fetch_request(request_queue *q) {
  request *rq = blk_peek_request(q);
  if (rq) blk_start_request(rq);
  return rq;
}

// Returns a started request to the queue, undoing the timer, completion mark and tag so that it
// can be started afresh.
void blk_requeue_request(request_queue *q, request *rq) {
  blk_rq_timer_delete(rq);
  blk_clear_rq_complete(rq);
  if (blk_rq_tagged(rq)) blk_queue_end_tag(q, rq);
  BUG_ON(!list_empty(&rq->queuelist));
  elevator_requeue_request(q, rq);
}

void blk_unprep_request(request *rq) {
  request_queue *q = rq->q;
  rq->cmd_flags &= ~REQ_DONTPREP;
  if (q->unprep_rq_fn) q->unprep_rq_fn(q, rq);
}

namespace {

void req_bio_endio(request *rq, bio *b, unsigned nbytes, int error) {
  if (error) b->bi_error = error;
  // Passed down so that the bio's owner knows not to log the error either.
  if (rq->cmd_flags & REQ_QUIET) bio_set_flag(b, BIO_QUIET);
  bio_advance(b, nbytes);
  // A partly done bio waits for the rest. Bios of a flush sequence are not ended here, since the
  // data step is not the end of the whole operation.
  if (b->bi_iter.bi_size == 0 && !(rq->cmd_flags & REQ_FLUSH_SEQ)) bio_endio(b);
}

const char *io_error_kind(int error) {
  switch (error) {
    case -ENOLINK: return "recoverable transport";
    case -140: return "critical target";
    case -50: return "critical nexus";
    case -ETIMEDOUT: return "timeout";
    case -ENOSPC: return "critical space allocation";
    case -ENODATA: return "critical medium";
    default: return "I/O";
  }
}

// True means bytes are left in the request or in its paired one, and the caller must not finish it
// yet.
bool blk_update_request_pair(request *rq, int error, unsigned nr_bytes, unsigned bidi_bytes) {
  if (blk_update_request(rq, error, nr_bytes)) return true;
  if (rq->next_rq && blk_update_request(rq->next_rq, error, bidi_bytes)) return true;
  if (blk_queue_flag(rq->q, QUEUE_FLAG_ADD_RANDOM)) add_disk_randomness(rq->rq_disk);
  return false;
}

}  // namespace

// Completes nr_bytes from the front and returns true while data remains. With bios of 4096 and
// 8192 bytes and nr_bytes 6144, the first bio ends, the second advances by 2048, 6144 bytes remain
// and the sector moves on by 12.
bool blk_update_request(request *rq, int error, unsigned nr_bytes) {
  if (!rq->bio) return false;
  if (rq->cmd_type == REQ_TYPE_FS) rq->errors = 0;
  if (error && rq->cmd_type == REQ_TYPE_FS && !(rq->cmd_flags & REQ_QUIET)) {
    static DEFINE_DEFAULT_RATELIMIT_WINDOW(rs);
    if (___ratelimit(&rs, "blk_update_request"))
      printk(KERN_ERR "%s: %s error, dev %s, sector %llu\n", "blk_update_request", io_error_kind(error),
             rq->rq_disk ? rq->rq_disk->disk_name : "?", (unsigned long long)blk_rq_pos(rq));
  }
  blk_account_io_bytes(rq, nr_bytes);
  unsigned total = 0;
  while (rq->bio) {
    bio *b = rq->bio;
    unsigned bytes = b->bi_iter.bi_size < nr_bytes ? b->bi_iter.bi_size : nr_bytes;
    // Unlinked before it is completed, because ending the bio may free it along with its bi_next.
    if (bytes == b->bi_iter.bi_size) rq->bio = b->bi_next;
    req_bio_endio(rq, b, bytes, error);
    total += bytes;
    nr_bytes -= bytes;
    if (!nr_bytes) break;
  }
  if (!rq->bio) {
    rq->__data_len = 0;
    return false;
  }
  rq->__data_len -= total;
  if (rq->cmd_type == REQ_TYPE_FS) rq->__sector += total >> 9;
  if (rq->cmd_flags & REQ_MIXED_MERGE) {
    // The request now begins with another bio, so it takes on that bio's fail-fast bits.
    rq->cmd_flags &= ~REQ_FAILFAST_MASK;
    rq->cmd_flags |= rq->bio->bi_rw & REQ_FAILFAST_MASK;
  }
  // The rest can't be shorter than its first piece; if the lengths disagree, the request is dumped
  // and stretched to cover that piece.
  if (blk_rq_bytes(rq) < blk_rq_cur_bytes(rq)) {
    blk_dump_rq_flags(rq, "request botched");
    rq->__data_len = blk_rq_cur_bytes(rq);
  }
  // The finished part no longer needs segments, and the count must match what the driver will map
  // next.
  blk_rq_recount_segments(rq);
  return true;
}

// Final step, with the queue lock held and no data left. The tag, timer and preparation are
// released while the request still exists.
void blk_finish_request(request *rq, int error) {
  if (blk_rq_tagged(rq)) blk_queue_end_tag(rq->q, rq);
  BUG_ON(!list_empty(&rq->queuelist));
  blk_rq_timer_delete(rq);
  if (rq->cmd_flags & REQ_DONTPREP) blk_unprep_request(rq);
  blk_account_io_finish(rq);
  if (rq->end_io) {
    // With an end_io handler, the handler takes over the request and its release; otherwise it is
    // put here, the paired one first.
    rq->end_io(rq, error);
  } else {
    if (rq->next_rq) __blk_put_request(rq->next_rq->q, rq->next_rq);
    __blk_put_request(rq->q, rq);
  }
}

bool __blk_end_request(request *rq, int error, unsigned nr_bytes) {
  if (blk_update_request_pair(rq, error, nr_bytes, 0)) return true;
  blk_finish_request(rq, error);
  return false;
}

bool __blk_end_request_cur(request *rq, int error) { return __blk_end_request(rq, error, blk_rq_cur_bytes(rq)); }

// Ends the request together with its paired one, each by its full length, so leftover data would
// mean broken accounting, hence the BUG_ON.
void __blk_end_request_all(request *rq, int error) {
  unsigned bidi = rq->next_rq ? blk_rq_bytes(rq->next_rq) : 0;
  bool pending = blk_update_request_pair(rq, error, blk_rq_bytes(rq), bidi);
  BUG_ON(pending);
  blk_finish_request(rq, error);
}

bool __blk_end_request_err(request *rq, int error) {
  WARN_ON(error >= 0);
  return __blk_end_request(rq, error, blk_rq_err_bytes(rq));
}

// For callers without the queue lock. The bios are completed unlocked and the lock is taken just
// for the final step; the variants with leading underscores expect it already held.
bool blk_end_request(request *rq, int error, unsigned nr_bytes) {
  if (blk_update_request_pair(rq, error, nr_bytes, 0)) return true;
  queue_lock_guard g(rq->q);
  blk_finish_request(rq, error);
  return false;
}

bool blk_end_request_cur(request *rq, int error) { return blk_end_request(rq, error, blk_rq_cur_bytes(rq)); }

void blk_end_request_all(request *rq, int error) {
  unsigned bidi = rq->next_rq ? blk_rq_bytes(rq->next_rq) : 0;
  bool pending = blk_update_request_pair(rq, error, blk_rq_bytes(rq), bidi);
  BUG_ON(pending);
  queue_lock_guard g(rq->q);
  blk_finish_request(rq, error);
}

bool blk_end_request_err(request *rq, int error) {
  WARN_ON(error >= 0);
  return blk_end_request(rq, error, blk_rq_err_bytes(rq));
}

// Tells how much may be failed in one go. In a mixed request that is the leading run of bios with
// the request's fail-fast bits: 4096 and 4096 with them, then 8192 without, gives 8192.
unsigned blk_rq_err_bytes(const request *rq) {
  if (!(rq->cmd_flags & REQ_MIXED_MERGE)) return blk_rq_bytes(rq);
  u64 ff = rq->cmd_flags & REQ_FAILFAST_MASK;
  unsigned bytes = 0;
  for (bio *b = rq->bio; b; b = b->bi_next) {
    if ((b->bi_rw & ff) != ff) break;
    bytes += b->bi_iter.bi_size;
  }
  // At least the first bio must match, since the request's bits come from it; zero would let the
  // caller loop without progress.
  BUG_ON(blk_rq_bytes(rq) && !bytes);
  return bytes;
}

void rq_flush_dcache_pages(request *rq) {
  for (bio *b = rq->bio; b; b = b->bi_next) bio_flush_dcache_pages(b);
}

// A driver without the hook counts as not busy.
int blk_lld_busy(request_queue *q) { return q->lld_busy_fn ? q->lld_busy_fn(q) : 0; }

void blk_dump_rq_flags(request *rq, const char *msg) {
  printk(KERN_INFO "%s: dev %s: type=%x, flags=%llx\n", msg, rq->rq_disk ? rq->rq_disk->disk_name : "?",
         rq->cmd_type, (unsigned long long)rq->cmd_flags);
  printk(KERN_INFO "  sector %llu, nr/cnr %u/%u\n", (unsigned long long)blk_rq_pos(rq), blk_rq_sectors(rq),
         blk_rq_cur_sectors(rq));
  printk(KERN_INFO "  bio %p, biotail %p, len %u\n", (void *)rq->bio, (void *)rq->biotail, blk_rq_bytes(rq));
  if (rq->cmd_type == REQ_TYPE_BLOCK_PC) {
    printk(KERN_INFO "  cdb: ");
    for (int i = 0; i < 16; i++) printk(KERN_CONT "%02x ", rq->__cmd[i]);
    printk(KERN_CONT "\n");
  }
}

// --- payloads and stacking -------------------------------------------------------

void blk_add_request_payload(request *rq, page *p, unsigned len) {
  bio *b = rq->bio;
  // Uses the first vector of the bio already in the request, so there must be a bio with room for
  // one. The lengths in vector, bio and request are set alike, as completion compares them.
  b->bi_io_vec->bv_page = p;
  b->bi_io_vec->bv_offset = 0;
  b->bi_io_vec->bv_len = len;
  b->bi_iter.bi_size = len;
  b->bi_vcnt = 1;
  b->bi_phys_segments = 1;
  rq->__data_len = rq->resid_len = len;
  rq->nr_phys_segments = 1;
}

// Drops the cloned bios one by one and leaves rq->bio null, so a repeated call does nothing and a
// later clone starts a new chain.
void blk_rq_unprep_clone(request *rq) {
  bio *b;
  while ((b = rq->bio) != nullptr) {
    rq->bio = b->bi_next;
    bio_put(b);
  }
}

// Copies the bio chain and the describing fields but not the data pages, so the source must stay
// alive until the clone is done. bio_ctr, if given, may adjust each clone or refuse it.
int blk_rq_prep_clone(request *rq, request *rq_src, bio_set *bs, gfp_t gfp, int (*bio_ctr)(bio *, bio *, void *),
                      void *data) {
  if (!bs) bs = fs_bio_set;
  for (bio *bio_src = rq_src->bio; bio_src; bio_src = bio_src->bi_next) {
    bio *b = bio_clone_fast(bio_src, gfp, bs);
    // A failure in the middle releases this clone and those already chained. The caller gets
    // -ENOMEM even when bio_ctr returned another error.
    if (!b || (bio_ctr && bio_ctr(b, bio_src, data))) {
      if (b) bio_put(b);
      blk_rq_unprep_clone(rq);
      return -ENOMEM;
    }
    if (rq->bio) {
      rq->biotail->bi_next = b;
      rq->biotail = b;
    } else {
      rq->bio = rq->biotail = b;
    }
  }
  rq->cpu = rq_src->cpu;
  // The clone must keep matching its source bio for bio, so further merging is forbidden.
  rq->cmd_flags |= (rq_src->cmd_flags & REQ_COMMON_MASK) | REQ_NOMERGE;
  rq->cmd_type = rq_src->cmd_type;
  rq->__sector = blk_rq_pos(rq_src);
  rq->__data_len = blk_rq_bytes(rq_src);
  rq->nr_phys_segments = rq_src->nr_phys_segments;
  rq->ioprio = rq_src->ioprio;
  rq->extra_len = rq_src->extra_len;
  return 0;
}

namespace {
// The clone was sized for another queue, so it is held against the limits of this one before it is
// inserted.
int blk_cloned_rq_check_limits(request_queue *q, request *rq) {
  unsigned max;
  if (rq->cmd_flags & REQ_DISCARD) max = q->limits.max_discard_sectors < 8388607u ? q->limits.max_discard_sectors : 8388607u;
  else if (rq->cmd_flags & REQ_WRITE_SAME) max = q->limits.max_write_same_sectors;
  else max = q->limits.max_sectors;
  if (blk_rq_sectors(rq) > max) {
    printk(KERN_ERR "%s: over max size limit.\n", "blk_cloned_rq_check_limits");
    return -EIO;
  }
  // The count copied from the source is worked out anew before it is compared.
  blk_rq_recount_segments(rq);
  if (rq->nr_phys_segments > q->limits.max_segments) {
    printk(KERN_ERR "%s: over max segments limit.\n", "blk_cloned_rq_check_limits");
    return -EIO;
  }
  return 0;
}
}  // namespace

// Puts a prepared clone on a lower queue. An error means it was not inserted and still belongs to
// the caller: -EIO for the limits, -ENODEV for a dying queue.
int blk_insert_cloned_request(request_queue *q, request *rq) {
  if (blk_cloned_rq_check_limits(q, rq)) return -EIO;
  queue_lock_guard g(q);
  if (blk_queue_dying(q)) return -ENODEV;
  BUG_ON(!list_empty(&rq->queuelist));
  // An ordinary clone goes to the back of the queue without sorting or merging.
  int where = (rq->cmd_flags & (REQ_FLUSH | REQ_FUA)) ? ELEVATOR_INSERT_FLUSH : ELEVATOR_INSERT_BACK;
  blk_account_io_begin(rq, true);
  __elv_add_request(q, rq, where);
  if (where == ELEVATOR_INSERT_FLUSH) __blk_run_queue(q);
  return 0;
}
