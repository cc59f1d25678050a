// Flush and FUA sequencing: each request asking for a cache flush or
// forced unit access becomes the steps the device needs (pre-flush, data,
// post-flush), run in order; one flush request serves every request that
// waits for a flush at the same time. Everything runs under the queue lock.
#include <veska/bdev.h>
#include <veska/bio.h>
#include <veska/blkdev.h>
#include <veska/bug.h>
#include <veska/elevator.h>
#include <veska/errno.h>
#include <veska/jiffies.h>
#include <veska/slab.h>

#include "blk.h"

namespace {

constexpr unsigned REQ_FSEQ_PREFLUSH = 1, REQ_FSEQ_DATA = 2, REQ_FSEQ_POSTFLUSH = 4, REQ_FSEQ_DONE = 8;
constexpr unsigned REQ_FSEQ_ACTIONS = REQ_FSEQ_PREFLUSH | REQ_FSEQ_DATA | REQ_FSEQ_POSTFLUSH;
constexpr unsigned long FLUSH_PENDING_TIMEOUT = 5 * HZ;

unsigned flush_policy(unsigned fflags, request *rq) {
  unsigned policy = 0;
  if (blk_rq_sectors(rq)) policy |= REQ_FSEQ_DATA;
  if (fflags & REQ_FLUSH) {
    if (rq->cmd_flags & REQ_FLUSH) policy |= REQ_FSEQ_PREFLUSH;
    if (!(fflags & REQ_FUA) && (rq->cmd_flags & REQ_FUA)) policy |= REQ_FSEQ_POSTFLUSH;
  }
  return policy;
}

unsigned flush_cur_seq(request *rq) { return 1u << __builtin_ctz(~rq->flush.seq); }

void flush_restore_request(request *rq) {
  rq->bio = rq->biotail;
  rq->cmd_flags &= ~REQ_FLUSH_SEQ;
  rq->end_io = rq->flush.saved_end_io;
}

bool flush_kick(request_queue *q, flush_queue *fq);

bool flush_complete_step(request *rq, flush_queue *fq, unsigned seq, int error) {
  request_queue *q = rq->q;
  list_head *pending = &fq->flush_queue[fq->flush_pending_idx];
  bool queued = false;
  BUG_ON(rq->flush.seq & seq);
  rq->flush.seq |= seq;
  if (likely(!error)) seq = flush_cur_seq(rq);
  else seq = REQ_FSEQ_DONE;
  switch (seq) {
    case REQ_FSEQ_PREFLUSH:
    case REQ_FSEQ_POSTFLUSH:
      if (list_empty(pending)) fq->flush_pending_since = jiffies;
      list_move_tail(&rq->flush.list, pending);
      break;
    case REQ_FSEQ_DATA:
      list_move_tail(&rq->flush.list, &fq->flush_data_in_flight);
      list_add(&rq->queuelist, &q->queue_head);
      queued = true;
      break;
    case REQ_FSEQ_DONE:
      BUG_ON(!list_empty(&rq->queuelist));
      list_del_init(&rq->flush.list);
      flush_restore_request(rq);
      __blk_end_request_all(rq, error);
      break;
    default: BUG();
  }
  bool kicked = flush_kick(q, fq);
  return kicked || queued;
}

void flush_request_done(request *flush_rq, int error) {
  request_queue *q = flush_rq->q;
  flush_queue *fq = q->fq;
  BUG_ON(fq->flush_pending_idx == fq->flush_running_idx);
  list_head *running = &fq->flush_queue[fq->flush_running_idx];
  fq->flush_running_idx ^= 1;
  elevator_completed_request(q, flush_rq);
  bool queued = false;
  request *rq, *n;
  list_for_each_entry_safe(rq, n, running, flush.list) {
    unsigned seq = flush_cur_seq(rq);
    BUG_ON(seq != REQ_FSEQ_PREFLUSH && seq != REQ_FSEQ_POSTFLUSH);
    queued |= flush_complete_step(rq, fq, seq, error);
  }
  if (queued || fq->flush_queue_delayed) blk_run_queue_async(q);
  fq->flush_queue_delayed = 0;
}

bool flush_kick(request_queue *q, flush_queue *fq) {
  list_head *pending = &fq->flush_queue[fq->flush_pending_idx];
  if (fq->flush_pending_idx != fq->flush_running_idx || list_empty(pending)) return false;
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
  list_add_tail(&flush_rq->queuelist, &q->queue_head);
  return true;
}

void flush_data_done(request *rq, int error) {
  request_queue *q = rq->q;
  if (flush_complete_step(rq, q->fq, REQ_FSEQ_DATA, error)) blk_run_queue_async(q);
}

}  // namespace

void flush_insert_request(request *rq) {
  request_queue *q = rq->q;
  unsigned fflags = q->flush_flags;
  unsigned policy = flush_policy(fflags, rq);
  flush_queue *fq = q->fq;
  rq->cmd_flags &= ~REQ_FLUSH;
  if (!(fflags & REQ_FUA)) rq->cmd_flags &= ~REQ_FUA;
  if (!policy) {
    __blk_end_request(rq, 0, 0);
    return;
  }
  BUG_ON(rq->bio != rq->biotail);
  if ((policy & REQ_FSEQ_ACTIONS) == REQ_FSEQ_DATA) {
    list_add_tail(&rq->queuelist, &q->queue_head);
    return;
  }
  rq->flush.seq = 0;
  INIT_LIST_HEAD(&rq->flush.list);
  rq->cmd_flags |= REQ_FLUSH_SEQ;
  rq->flush.saved_end_io = rq->end_io;
  rq->end_io = flush_data_done;
  flush_complete_step(rq, fq, REQ_FSEQ_ACTIONS & ~policy, 0);
}

flush_queue *flush_queue_alloc(request_queue *, int, int) {
  auto *fq = (flush_queue *)kzalloc(sizeof(flush_queue), GFP_KERNEL);
  if (!fq) return nullptr;
  fq->flush_rq = (request *)kzalloc(sizeof(request), GFP_KERNEL);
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
