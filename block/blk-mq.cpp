// Multi-queue request queues: tag sets with preallocated requests, software
// and hardware queues, request allocation by tag, running hardware queues
// through the driver's queue_one, requeueing, freezing and timeouts.
#include <veska/bio.h>
#include <veska/blk-mq.h>
#include <veska/bug.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/genhd.h>
#include <veska/jiffies.h>
#include <veska/mm.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/timer.h>

#include "blk-mq.h"
#include "blk.h"
#include <veska/elevator.h>

// Guards all_q_list. Queue setup takes it before the set's tag_list_lock and the queue's
// sysfs_lock, so code holding one of those must not take it afterwards.
constinit DEFINE_MUTEX(mq_all_q_mutex);

namespace {

constinit LIST_HEAD(all_q_list);

constexpr unsigned MQ_DEFAULT_TIMEOUT = 3000;
// Bit numbers in a request's atomic_flags. STARTED says the driver has the request; COMPLETE is
// claimed by whichever comes first, completion or timeout.
constexpr unsigned RQ_ATOM_COMPLETE = 0, RQ_ATOM_STARTED = 1;
// Requests on a context's list marked to go back at its head.
constexpr u64 REQ_MQ_REQUEUE_HEAD = REQ_SOFTBARRIER;

bool rq_started(const request *rq) { return rq->atomic_flags & (1u << RQ_ATOM_STARTED); }
void rq_set_started(request *rq) { __atomic_or_fetch(&rq->atomic_flags, 1u << RQ_ATOM_STARTED, __ATOMIC_SEQ_CST); }
// Returns whether the bit was set before, which lets blk_mq_requeue_request undo the work of a
// start exactly when there was one.
bool rq_clear_started(request *rq) {
  return __atomic_fetch_and(&rq->atomic_flags, ~(1u << RQ_ATOM_STARTED), __ATOMIC_SEQ_CST) & (1u << RQ_ATOM_STARTED);
}
// Returns false to the one caller that set the bit; that caller owns the completion, and others
// must leave the request alone.
bool rq_test_set_complete(request *rq) {
  return __atomic_fetch_or(&rq->atomic_flags, 1u << RQ_ATOM_COMPLETE, __ATOMIC_SEQ_CST) & (1u << RQ_ATOM_COMPLETE);
}

// --- pending contexts -------------------------------------------------------------

mq_pending_word *ctx_word(mq_hw_queue *hctx, mq_sw_queue *ctx) {
  // A context's index_hw picks its word and bit: with 8 bits per word, index 10 is bit 2 of word
  // 1. flush_busy_ctxs reverses this to index hctx->ctxs.
  return &hctx->ctx_map.map[ctx->index_hw / hctx->ctx_map.bits_per_word];
}
unsigned ctx_bit(mq_hw_queue *hctx, mq_sw_queue *ctx) { return ctx->index_hw % hctx->ctx_map.bits_per_word; }

void ctx_mark_pending(mq_hw_queue *hctx, mq_sw_queue *ctx) {
  set_bit(ctx_bit(hctx, ctx), &ctx_word(hctx, ctx)->word);
}

bool hctx_has_pending(mq_hw_queue *hctx) {
  // Looks without locks, so the answer may be out of date by the time the caller uses it.
  for (unsigned i = 0; i < hctx->ctx_map.size; i++)
    if (hctx->ctx_map.map[i].word) return true;
  return !list_empty(&hctx->dispatch);
}

// Builds a bitmap with one bit per context and replaces the old one. Ten contexts give two words
// of depth 8 and 2; zero still gives one word, of depth 0. Pending bits are not carried over, so
// the map must not be resized with requests waiting on the contexts.
int ctx_map_alloc(mq_pending_map *bitmap, unsigned nr_ctx) {
  const unsigned bpw = 8;
  unsigned size = (nr_ctx + bpw - 1) / bpw;
  if (!size) size = 1;
  auto *map = (mq_pending_word *)kzalloc(size * sizeof(mq_pending_word), GFP_KERNEL);
  if (!map) return -ENOMEM;
  // The old map goes only after the new one exists, so a failed allocation leaves the previous map
  // usable.
  kfree(bitmap->map);
  bitmap->bits_per_word = bpw;
  bitmap->size = size;
  bitmap->map = map;
  unsigned left = nr_ctx;
  for (unsigned i = 0; i < size; i++) {
    map[i].depth = left < bpw ? left : bpw;
    left -= (unsigned)map[i].depth;
  }
  return 0;
}

// --- request maps -------------------------------------------------------------------

unsigned order_to_size(unsigned order) { return PAGE_SIZE << order; }

// Tears down one hardware queue's requests, also halfway through init_rq_map. The driver's
// request_exit comes first, because the requests live in the pages freed next. Slots left null
// were not initialized and are skipped.
void free_rq_map(mq_tag_set *set, mq_tags *tags, unsigned hctx_idx) {
  if (tags->rqs && set->ops->request_exit)
    for (unsigned i = 0; i < tags->nr_tags; i++)
      if (tags->rqs[i]) set->ops->request_exit(set->driver_data, tags->rqs[i], hctx_idx, i);
  while (!list_empty(&tags->page_list)) {
    page *p = list_first_entry(&tags->page_list, page, lru);
    list_del_init(&p->lru);
    // The block's order was stored in private_data when it was allocated; blocks differ in size,
    // so it can't be recomputed here.
    __free_pages(p, (unsigned)p->private_data);
  }
  kfree(tags->rqs);
  mq_tags_free(tags);
}

// Request maps are large: their allocations fail rather than push the
// system out of memory, and the set's depth is halved instead.
mq_tags *init_rq_map(mq_tag_set *set, unsigned hctx_idx) {
  // The depth is read from the set on each call because alloc_rq_maps may have halved it since the
  // last attempt.
  int policy = (set->flags & MQ_F_ALLOC_POLICY_RR) ? MQ_TAG_ALLOC_RR : MQ_TAG_ALLOC_FIFO;
  mq_tags *tags = mq_tags_init(set->queue_depth, set->reserved_tags, set->numa_node, policy);
  if (!tags) return nullptr;
  tags->rqs = (request **)kzalloc(set->queue_depth * sizeof(request *), GFP_KERNEL | gfp_nowarn | gfp_noretry);
  if (!tags->rqs) {
    mq_tags_free(tags);
    return nullptr;
  }
  // Requests are carved from zeroed blocks, each a multiple of the cache line.
  size_t rq_size = (sizeof(request) + set->cmd_size + 31) & ~(size_t)31;
  // The bytes still needed steer the block size. Assuming 4096-byte pages, 10000 bytes left lower
  // the order from 4 to 2: a 16384-byte block holds them and an 8192-byte one doesn't.
  size_t left = rq_size * set->queue_depth;
  unsigned i = 0;
  while (i < set->queue_depth) {
    unsigned this_order = 4;
    while (this_order && left < order_to_size(this_order - 1)) this_order--;
    page *p;
    for (;;) {
      // When a large block isn't available, smaller orders are tried until one could no longer
      // hold a single request. Leaving the loop with p null fails the whole map.
      p = alloc_pages(GFP_KERNEL | gfp_zero | gfp_nowarn | gfp_noretry, this_order);
      if (p) break;
      if (!this_order--) break;
      if (order_to_size(this_order) < rq_size) break;
    }
    if (!p) goto fail;
    p->private_data = this_order;
    list_add_tail(&p->lru, &tags->page_list);
    char *addr = (char *)page_address(p);
    size_t entries = order_to_size(this_order) / rq_size;
    // The last block may have room for more requests than remain, so the count is capped to keep i
    // within the rqs array.
    if (entries > set->queue_depth - i) entries = set->queue_depth - i;
    left -= entries * rq_size;
    for (size_t j = 0; j < entries; j++, i++) {
      tags->rqs[i] = (request *)addr;
      if (set->ops->request_init &&
          set->ops->request_init(set->driver_data, tags->rqs[i], hctx_idx, i, (unsigned)set->numa_node)) {
        // The slot is cleared because the driver refused this request; free_rq_map would otherwise
        // call request_exit on it.
        tags->rqs[i] = nullptr;
        goto fail;
      }
      addr += rq_size;
    }
  }
  return tags;
fail:
  free_rq_map(set, tags, hctx_idx);
  return nullptr;
}

// All or nothing: if one hardware queue's map fails, the maps before it are freed and their slots
// cleared, so the next attempt starts from an empty array.
int alloc_rq_maps_once(mq_tag_set *set) {
  unsigned i;
  for (i = 0; i < set->nr_hw_queues; i++) {
    set->tags[i] = init_rq_map(set, i);
    if (!set->tags[i]) goto out_unwind;
  }
  return 0;
out_unwind:
  while (i--) {
    free_rq_map(set, set->tags[i], i);
    set->tags[i] = nullptr;
  }
  return -ENOMEM;
}

// Retries the whole set at half the depth, since all its hardware queues use one depth. With 64
// tags and 2 reserved it tries 64, 32, 16, 8 and 4, then gives up at 2, which would leave no
// normal tag. The depth that worked stays in the set.
int alloc_rq_maps(mq_tag_set *set) {
  unsigned depth = set->queue_depth;
  for (;;) {
    if (!alloc_rq_maps_once(set)) break;
    set->queue_depth >>= 1;
    if (set->queue_depth < set->reserved_tags + 1) return -ENOMEM;
  }
  if (!set->queue_depth) return -ENOMEM;
  if (depth != set->queue_depth) printk(KERN_INFO "blk-mq: reduced tag depth (%u -> %u)\n", depth, set->queue_depth);
  return 0;
}

// --- requests -----------------------------------------------------------------------

void rq_ctx_init(request_queue *q, mq_sw_queue *ctx, request *rq, unsigned rw_flags) {
  // Requests are reused without being zeroed, so each field that could carry over from the
  // previous user is reset here. The tag is not: mq_alloc_rq_tag sets it afterwards.
  mq_hw_queue *hctx = blk_mq_map_queue(q, (int)ctx->cpu);
  if (hctx->flags & MQ_F_TAG_SHARED) {
    // The flag records that this request was counted in nr_active. Freeing tests the flag rather
    // than the queue's shared state, so the count stays balanced.
    rq->cmd_flags = REQ_MQ_INFLIGHT;
    __atomic_add_fetch(&hctx->nr_active, 1, __ATOMIC_SEQ_CST);
  } else {
    rq->cmd_flags = 0;
  }
  INIT_LIST_HEAD(&rq->queuelist);
  INIT_LIST_HEAD(&rq->timeout_list);
  rq->q = q;
  rq->mq_ctx = ctx;
  rq->cmd_flags |= rw_flags;
  if (blk_queue_flag(q, QUEUE_FLAG_IO_STAT)) rq->cmd_flags |= REQ_IO_STAT;
  rq->cpu = -1;
  INIT_HLIST_NODE(&rq->hash);
  RB_CLEAR_NODE(&rq->rb_node);
  rq->rq_disk = nullptr;
  rq->part = nullptr;
  rq->start_time = jiffies;
  rq->nr_phys_segments = 0;
  rq->ioprio = 0;
  rq->special = nullptr;
  rq->errors = 0;
  rq->cmd = rq->__cmd;
  rq->cmd_len = 16;
  memset(rq->__cmd, 0, sizeof rq->__cmd);
  rq->extra_len = 0;
  rq->sense_len = 0;
  rq->sense = nullptr;
  rq->resid_len = 0;
  rq->timeout = 0;
  rq->deadline = 0;
  rq->retries = 0;
  rq->end_io = nullptr;
  rq->end_io_data = nullptr;
  rq->next_rq = nullptr;
  rq->cmd_type = 0;
  rq->__sector = (sector_t)-1;
  rq->__data_len = 0;
  rq->bio = rq->biotail = nullptr;
  rq->elv.icq = nullptr;
  rq->elv.priv[0] = rq->elv.priv[1] = nullptr;
  // Slot 1 counts reads and sync writes, slot 0 async writes.
  ctx->rq_dispatched[!(rw_flags & REQ_WRITE) || (rw_flags & REQ_SYNC)]++;
}

request *mq_alloc_rq_tag(mq_alloc_data *data, unsigned rw_flags) {
  // The queue announces itself as active before asking for a tag, so that hctx_may_queue divides
  // the tags with this queue included.
  if (data->hctx->flags & MQ_F_TAG_SHARED) mq_tag_busy(data->hctx);
  unsigned tag = mq_get_tag(data);
  if (tag == MQ_TAG_FAIL) return nullptr;
  // data->hctx is read again here because waiting for the tag may have moved the allocation to
  // another hardware queue, whose request array is a different one.
  request *rq = data->hctx->tags->rqs[tag];
  rq_ctx_init(data->q, data->ctx, rq, rw_flags);
  rq->tag = (s32)tag;
  return rq;
}

// The bio's data into the request, counted as a new I/O.
void rq_from_bio(request *rq, bio *b) {
  // The request must be filled before it is put on a list or given to the driver, as others can
  // look at it from then on.
  blk_request_from_bio(rq, b);
  blk_account_io_begin(rq, true);
}

// The caller holds ctx->lock. The request is linked before the pending bit is set, so whoever sees
// the bit finds the request once it gets the lock.
void mq_ctx_insert(mq_hw_queue *hctx, mq_sw_queue *ctx, request *rq, bool at_head) {
  if (at_head) list_add(&rq->queuelist, &ctx->rq_list);
  else list_add_tail(&rq->queuelist, &ctx->rq_list);
  ctx_mark_pending(hctx, ctx);
}

// --- running ------------------------------------------------------------------------

void flush_busy_ctxs(mq_hw_queue *hctx, list_head *list) {
  for (unsigned i = 0; i < hctx->ctx_map.size; i++) {
    mq_pending_word *bm = &hctx->ctx_map.map[i];
    if (!bm->word) continue;
    unsigned off = i * hctx->ctx_map.bits_per_word;
    for (unsigned bit = 0; bit < bm->depth; bit++) {
      if (!(bm->word & (1ul << bit))) continue;
      // The bit is cleared before the list is taken. A request added after the splice sets it
      // again and is found by the next run; clearing it afterwards could erase that mark and
      // strand the request.
      clear_bit(bit, &bm->word);
      mq_sw_queue *ctx = hctx->ctxs[off + bit];
      spin_lock_irqsave_guard g(&ctx->lock);
      list_splice_tail_init(&ctx->rq_list, list);
    }
  }
}

// Buckets grow by powers of two: 0 goes to bucket 0, 1 to 1, 2 and 3 to 2, 4 to 7 to 3. Larger
// counts end in the last bucket.
unsigned dispatch_bucket(unsigned queued) {
  if (!queued) return 0;
  unsigned b = (unsigned)fls((int)queued);
  return b < MQ_DISPATCH_BUCKETS - 1 ? b : MQ_DISPATCH_BUCKETS - 1;
}

// One pass of a hardware queue: it gathers waiting requests into a private list, offers them to
// the driver one by one, and parks what the driver can't take on hctx->dispatch. The stopped state
// is looked at just on entry, so stopping the queue doesn't interrupt a pass already under way.
void run_hw_queue_now(mq_hw_queue *hctx) {
  WARN_ON_AT(!cpumask_test_cpu(0, &hctx->cpumask), "block/blk-mq", 0);
  if (blk_mq_hctx_stopped(hctx)) return;
  hctx->run++;
  LIST_HEAD(rq_list);
  flush_busy_ctxs(hctx, &rq_list);
  if (!list_empty(&hctx->dispatch)) {
    spin_lock_irqsave_guard g(&hctx->lock);
    // Leftovers of an earlier pass are spliced in front of the newly collected requests, so they
    // go to the driver first.
    if (!list_empty(&hctx->dispatch)) list_splice_init(&hctx->dispatch, &rq_list);
  }
  LIST_HEAD(driver_list);
  list_head *dptr = nullptr;
  unsigned queued = 0;
  while (!list_empty(&rq_list)) {
    request *rq = list_first_entry(&rq_list, request, queuelist);
    list_del_init(&rq->queuelist);
    // last tells the driver that no further request follows in this pass.
    mq_queue_data bd = {.rq = rq, .list = dptr, .last = list_empty(&rq_list)};
    int ret = hctx->queue->mq_ops->queue_one(hctx, &bd);
    if (ret == MQ_RQ_QUEUED) {
      queued++;
    } else if (ret == MQ_RQ_BUSY) {
      // The refused request returns to the head, which keeps the order, and loses its started bit
      // so the timeout scan doesn't treat it as running.
      list_add(&rq->queuelist, &rq_list);
      rq_clear_started(rq);
      break;
    } else {
      if (ret != MQ_RQ_ERROR) printk(KERN_ERR "blk-mq: bad return on queue: %d\n", ret);
      rq->errors = -EIO;
      blk_mq_end_request(rq, -EIO);
    }
    // With more than one request left, the driver may look at the list.
    if (!dptr && rq_list.next != rq_list.prev) dptr = &driver_list;
  }
  hctx->dispatched[dispatch_bucket(queued)]++;
  if (!list_empty(&rq_list)) {
    {
      // The remainder goes in front of anything put on the dispatch list meanwhile. The lock is
      // dropped before the queue is run again.
      spin_lock_irqsave_guard g(&hctx->lock);
      list_splice(&rq_list, &hctx->dispatch);
    }
    // The rerun is handed to the work queue rather than called directly, which avoids recursion.
    // If the driver stopped the queue before answering busy, this call does nothing and the
    // requests wait for a start.
    mq_run_hw_queue(hctx, true);
  }
}

void run_work_fn(work_item *w) {
  mq_hw_queue *hctx = container_of(to_delayed_work(w), mq_hw_queue, run_work);
  run_hw_queue_now(hctx);
}

void delay_work_fn(work_item *w) {
  mq_hw_queue *hctx = container_of(to_delayed_work(w), mq_hw_queue, delay_work);
  // Delayed work acts only on a stopped queue: it clears the state and runs it. If somebody
  // started the queue earlier, there is nothing left to do.
  if (test_and_clear_bit(MQ_S_STOPPED, &hctx->state)) run_hw_queue_now(hctx);
}

// A hardware queue without contexts or without tags can't carry requests, so running and delaying
// ignore it.
bool hctx_mapped(const mq_hw_queue *hctx) { return hctx->nr_ctx && hctx->tags; }

// --- requeueing ---------------------------------------------------------------------

void requeue_work_fn(work_item *w) {
  // Moves requeued requests back to their software queues. The whole list is detached under
  // requeue_lock first, so the insertions, which take context locks, happen without it.
  request_queue *q = container_of(w, request_queue, requeue_work);
  LIST_HEAD(rq_list);
  {
    spin_lock_irqsave_guard g(&q->requeue_lock);
    list_splice_init(&q->requeue_list, &rq_list);
  }
  request *rq, *next;
  list_for_each_entry_safe(rq, next, &rq_list, queuelist) {
    // Head requests go first. Requeued as A, B, C they stand as C, B, A on the list, and inserting
    // each at the head of a context restores A, B, C.
    if (!(rq->cmd_flags & REQ_MQ_REQUEUE_HEAD)) continue;
    rq->cmd_flags &= ~REQ_MQ_REQUEUE_HEAD;
    list_del_init(&rq->queuelist);
    blk_mq_insert_request(rq, true, false, false);
  }
  while (!list_empty(&rq_list)) {
    rq = list_first_entry(&rq_list, request, queuelist);
    list_del_init(&rq->queuelist);
    blk_mq_insert_request(rq, false, false, false);
  }
  // Insertion didn't run anything, so one start covers the whole batch. It also clears the stopped
  // state of the hardware queues.
  blk_mq_start_hw_queues(q);
}

// --- submission -----------------------------------------------------------------------

bool merge_into_ctx(request_queue *q, mq_sw_queue *ctx, bio *b) {
  // The caller holds ctx->lock. The search goes from the newest request back over at most eight,
  // which bounds the time under the lock. Once a request fits by position but the merge itself is
  // refused, the search ends.
  int checked = 8;
  request *rq;
  list_for_each_entry_reverse(rq, &ctx->rq_list, queuelist) {
    if (!checked--) break;
    if (!blk_rq_bio_mergeable(rq, b)) continue;
    int side = blk_rq_bio_merge_side(rq, b);
    if (side == ELEVATOR_BACK_MERGE) {
      if (bio_back_merge_into(q, rq, b)) {
        ctx->rq_merged++;
        return true;
      }
      break;
    }
    if (side == ELEVATOR_FRONT_MERGE) {
      if (bio_front_merge_into(q, rq, b)) {
        ctx->rq_merged++;
        return true;
      }
      break;
    }
  }
  return false;
}

// Puts the request on its context, merging when the queue allows; whether
// the bio was merged (the request is then freed).
bool merge_queue_io(mq_hw_queue *hctx, mq_sw_queue *ctx, request *rq, bio *b) {
  request_queue *q = hctx->queue;
  if (!(hctx->flags & MQ_F_SHOULD_MERGE) || blk_queue_flag(q, QUEUE_FLAG_NOMERGES) || !bio_mergeable(b)) {
    // Without merging, the request is filled before the lock is taken to keep the locked part
    // short.
    rq_from_bio(rq, b);
    spin_lock_irqsave_guard g(&ctx->lock);
    mq_ctx_insert(hctx, ctx, rq, false);
    return false;
  }
  {
    spin_lock_irqsave_guard g(&ctx->lock);
    if (!merge_into_ctx(q, ctx, b)) {
      // The bio is copied into the request only once merging has failed; after a merge it already
      // belongs to another request.
      rq_from_bio(rq, b);
      mq_ctx_insert(hctx, ctx, rq, false);
      return false;
    }
  }
  // Freed after the lock is released. This returns the unused request's tag and its usage
  // reference.
  blk_mq_free_request(rq);
  return true;
}

// A request for the bio: first without sleeping, then after a run with reserves.
request *map_request(request_queue *q, bio *b, mq_alloc_data *data) {
  // Takes a usage reference that the request holds until blk_mq_free_hctx_request drops it; a
  // freeze waits for these references. If no request can be had, it is given back below.
  if (blk_queue_enter_usage(q, __GFP_DIRECT_RECLAIM)) return nullptr;
  int rw = bio_data_dir(b);
  unsigned rw_flags = (unsigned)rw | (b->bi_rw & REQ_SYNC ? (unsigned)REQ_SYNC : 0);
  data->q = q;
  data->gfp = GFP_ATOMIC;
  data->reserved = false;
  data->ctx = mq_current_ctx(q);
  data->hctx = blk_mq_map_queue(q, (int)data->ctx->cpu);
  request *rq = mq_alloc_rq_tag(data, rw_flags);
  if (!rq) {
    // Running the queue may complete requests and free their tags. The context and hardware queue
    // are then looked up again before the second try, which is allowed to sleep.
    mq_run_hw_queue(data->hctx, false);
    data->gfp = GFP_KERNEL | GFP_ATOMIC;
    data->ctx = mq_current_ctx(q);
    data->hctx = blk_mq_map_queue(q, (int)data->ctx->cpu);
    rq = mq_alloc_rq_tag(data, rw_flags);
  }
  if (!rq) {
    blk_queue_exit_usage(q);
    return nullptr;
  }
  data->hctx->queued++;
  return rq;
}

// Hands one request to the driver at once; a busy driver or a stopped queue
// gets it on its software queue instead.
void direct_issue(request *rq) {
  // The request is on no list at this point. A busy driver, like a stopped queue, falls through to
  // the insertion at the end, which also schedules an asynchronous run; other refusals end the
  // request with -EIO.
  request_queue *q = rq->q;
  mq_hw_queue *hctx = blk_mq_map_queue(q, (int)rq->mq_ctx->cpu);
  if (!blk_mq_hctx_stopped(hctx)) {
    mq_queue_data bd = {.rq = rq, .list = nullptr, .last = true};
    int ret = q->mq_ops->queue_one(hctx, &bd);
    if (ret == MQ_RQ_QUEUED) return;
    rq_clear_started(rq);
    if (ret != MQ_RQ_BUSY) {
      if (ret != MQ_RQ_ERROR) printk(KERN_ERR "blk-mq: bad return on queue: %d\n", ret);
      rq->errors = -EIO;
      blk_mq_end_request(rq, -EIO);
      return;
    }
  }
  blk_mq_insert_request(rq, false, true, true);
}

// Takes a bio to one of several ends: the flush code, a merge into a plugged request, the plug
// list, the driver directly, or the software queue. single selects the behaviour for one hardware
// queue, where plugging collects batches; with several queues a request is issued directly where
// possible.
void mq_make_request_common(request_queue *q, bio *b, bool single) {
  const bool is_sync = !(b->bi_rw & REQ_WRITE) || (b->bi_rw & REQ_SYNC);
  const bool is_flush_fua = b->bi_rw & (REQ_FLUSH | REQ_FUA);
  // Splitting may replace b, so later steps must use b as it stands after this call.
  blk_queue_split(q, &b, q->bio_split);
  unsigned request_count = 0;
  request *same = nullptr;
  blk_plug *plug = current->plug;
  if (is_flush_fua) {
    // Flush and FUA bios skip plugging and merging and go to the flush code with a request of
    // their own.
    mq_alloc_data data;
    request *rq = map_request(q, b, &data);
    if (unlikely(!rq)) {
      b->bi_error = -EIO;
      bio_endio(b);
      return;
    }
    rq_from_bio(rq, b);
    flush_insert_request(rq);
    mq_run_hw_queue(data.hctx, true);
    return;
  }
  if (!blk_queue_flag(q, QUEUE_FLAG_NOMERGES)) {
    if (blk_plug_try_merge(q, b, &request_count, single ? nullptr : &same)) return;
  } else if (single) {
    // The merge attempt normally fills in request_count; with merging disabled the plugged
    // requests have to be counted separately.
    request_count = blk_plug_count_queue(q);
  }
  mq_alloc_data data;
  request *rq = map_request(q, b, &data);
  if (unlikely(!rq)) {
    b->bi_error = -EIO;
    bio_endio(b);
    return;
  }
  if (!single && ((plug && !blk_queue_flag(q, QUEUE_FLAG_NOMERGES)) || is_sync) &&
      !(data.hctx->flags & MQ_F_NO_DIRECT_ISSUE)) {
    rq_from_bio(rq, b);
    request *old = nullptr;
    if (plug) {
      // With a plug, the new request is parked and the one reported through same is issued in its
      // place. It must leave the plug list first, as the driver or a software queue takes it over.
      // Without a plug the new request itself is issued.
      old = same;
      if (old) list_del_init(&old->queuelist);
      list_add_tail(&rq->queuelist, &plug->mq_list);
    } else {
      old = rq;
    }
    if (old) direct_issue(old);
    return;
  }
  if (single && plug) {
    rq_from_bio(rq, b);
    // A plug that has reached its limit is flushed before the new request is added, so this
    // request starts the next batch.
    if (request_count >= BLK_MAX_REQUEST_COUNT) blk_plug_flush(plug, false);
    list_add_tail(&rq->queuelist, &plug->mq_list);
    return;
  }
  // After a merge no run is needed here, since the bio joined a request already waiting on the
  // context. Otherwise sync I/O asks for an immediate run and async writes leave it to the work
  // queue.
  if (!merge_queue_io(data.hctx, data.ctx, rq, b)) mq_run_hw_queue(data.hctx, !is_sync);
}

void mq_make_request_sq(request_queue *q, bio *b) { mq_make_request_common(q, b, true); }
void mq_make_request_mq(request_queue *q, bio *b) { mq_make_request_common(q, b, false); }

// --- timeouts -----------------------------------------------------------------------

struct timeout_scan {
  unsigned long next;
  unsigned next_set;
};

// Called for each busy tag of the queue. Started requests past their deadline are timed out; the
// others lower data->next. At jiffies 200, deadlines of 500 and 300 leave 300 for the next timer.
void check_expired(mq_hw_queue *hctx, request *rq, void *priv, bool reserved) {
  (void)hctx;
  auto *data = (timeout_scan *)priv;
  if (!rq_started(rq)) {
    // A request never started on a dying queue will never be.
    if (blk_queue_dying(rq->q)) {
      rq->errors = -EIO;
      blk_mq_end_request(rq, -EIO);
    }
    return;
  }
  if (rq->cmd_flags & REQ_NO_TIMEOUT) return;
  if (time_after_eq(jiffies, rq->deadline)) {
    // Claiming the COMPLETE bit settles the race with the driver's completion: if the completion
    // claimed it first, the timeout does nothing.
    if (!rq_test_set_complete(rq)) mq_rq_timed_out(rq, reserved);
  } else if (!data->next_set || time_after(data->next, rq->deadline)) {
    data->next = rq->deadline;
    data->next_set = 1;
  }
}

// --- hardware queues ------------------------------------------------------------------

void exit_hctx(request_queue *q, mq_tag_set *set, mq_hw_queue *hctx, unsigned idx) {
  // Releases the queue's share of the tags and wakes the waiters of other queues while hctx->tags
  // is still set. The hctx structure and its ctxs array stay allocated until free_hw_queues; the
  // map pointer is cleared so that function doesn't free it twice.
  mq_tag_idle(hctx);
  if (idx == 0 && set->ops->request_exit && q->fq)
    set->ops->request_exit(set->driver_data, q->fq->flush_rq, idx, set->queue_depth + idx);
  if (set->ops->hctx_exit) set->ops->hctx_exit(hctx, idx);
  mq_cpu_notifier_unregister(&hctx->cpu_notifier);
  kfree(hctx->ctx_map.map);
  hctx->ctx_map.map = nullptr;
  (void)q;
}

int hctx_cpu_event(void *data, unsigned long action, unsigned cpu) {
  // Only a processor's death moves its requests; this system never has one.
  (void)data;
  (void)cpu;
  (void)action;
  return 0;
}

// Prepares one hardware queue and undoes its own steps in reverse order on failure. The contexts'
// array and map are sized for all processors here, since the mapping isn't known until
// map_swqueue, which then resizes the map.
int init_hctx(request_queue *q, mq_tag_set *set, mq_hw_queue *hctx, unsigned idx) {
  int node = hctx->numa_node;
  if (node == -1) node = hctx->numa_node = set->numa_node;
  INIT_DELAYED_WORK(&hctx->run_work, run_work_fn);
  INIT_DELAYED_WORK(&hctx->delay_work, delay_work_fn);
  spin_lock_init(&hctx->lock);
  INIT_LIST_HEAD(&hctx->dispatch);
  hctx->queue = q;
  hctx->queue_num = idx;
  // The shared flag isn't copied from the set; queue_set_hctx_shared turns it on when the queue
  // joins the set.
  hctx->flags = set->flags & ~MQ_F_TAG_SHARED;
  mq_cpu_notifier_init(&hctx->cpu_notifier, hctx_cpu_event, hctx);
  mq_cpu_notifier_register(&hctx->cpu_notifier);
  hctx->tags = set->tags[idx];
  hctx->ctxs = (mq_sw_queue **)kzalloc(NR_CPUS * sizeof(void *), GFP_KERNEL);
  if (!hctx->ctxs) goto unregister;
  if (ctx_map_alloc(&hctx->ctx_map, NR_CPUS)) goto free_ctxs;
  hctx->nr_ctx = 0;
  if (set->ops->hctx_init && set->ops->hctx_init(hctx, set->driver_data, idx)) goto free_bitmap;
  // The queue's one flush request is set up by the driver like its others.
  if (idx == 0 && set->ops->request_init &&
      set->ops->request_init(set->driver_data, q->fq->flush_rq, idx, set->queue_depth + idx, (unsigned)node)) {
    if (set->ops->hctx_exit) set->ops->hctx_exit(hctx, idx);
    goto free_bitmap;
  }
  return 0;
free_bitmap:
  kfree(hctx->ctx_map.map);
  hctx->ctx_map.map = nullptr;
free_ctxs:
  kfree(hctx->ctxs);
  hctx->ctxs = nullptr;
unregister:
  mq_cpu_notifier_unregister(&hctx->cpu_notifier);
  return -1;
}

void init_cpu_queues(request_queue *q) {
  for (unsigned i = 0; i < NR_CPUS; i++) {
    mq_sw_queue *ctx = &q->queue_ctx[i];
    // Contexts of offline processors are initialized as well, but are not given a hardware queue.
    memset(ctx, 0, sizeof *ctx);
    ctx->cpu = i;
    spin_lock_init(&ctx->lock);
    INIT_LIST_HEAD(&ctx->rq_list);
    ctx->queue = q;
    if (!cpu_online(i)) continue;
    mq_hw_queue *hctx = blk_mq_map_queue(q, (int)i);
    // A hardware queue to which CPU 0 maps lives on node 0.
    if (NR_CPUS > 1) hctx->numa_node = mq_queue_node(q->mq_map, hctx->queue_num);
  }
}

void map_swqueue(request_queue *q) {
  mq_tag_set *set = q->tag_set;
  mq_hw_queue *hctx;
  unsigned i;
  // Assigns contexts to hardware queues in passes: clear the old mapping, add each online
  // processor, settle tags and maps by the resulting counts, then fill the tags' processor masks.
  // The masks come last because they need hctx->tags.
  mutex_guard g(&q->sysfs_lock);
  queue_for_each_hw_ctx(q, hctx, i) {
    cpumask_clear(&hctx->cpumask);
    hctx->nr_ctx = 0;
  }
  for (unsigned c = 0; c < NR_CPUS; c++) {
    if (!cpu_online(c)) continue;
    mq_sw_queue *ctx = &q->queue_ctx[c];
    hctx = q->mq_ops->cpu_to_queue(q, (int)c);
    cpumask_set_cpu(c, &hctx->cpumask);
    // The position in ctxs doubles as the context's pending bit. Two processors on one hardware
    // queue get indexes 0 and 1, and nr_ctx becomes 2.
    ctx->index_hw = hctx->nr_ctx;
    hctx->ctxs[hctx->nr_ctx++] = ctx;
  }
  queue_for_each_hw_ctx(q, hctx, i) {
    if (!hctx->nr_ctx) {
      // Nothing maps here: its requests go back.
      if (set->tags[i]) {
        free_rq_map(set, set->tags[i], i);
        set->tags[i] = nullptr;
      }
      hctx->tags = nullptr;
      continue;
    }
    // The slot may have been emptied by an earlier mapping that left this hardware queue without
    // contexts. If the allocation fails, tags stays null and hctx_mapped keeps the queue from
    // running.
    if (!set->tags[i]) set->tags[i] = init_rq_map(set, i);
    hctx->tags = set->tags[i];
    WARN_ON_AT(!hctx->tags, "block/blk-mq", 0);
    if (ctx_map_alloc(&hctx->ctx_map, hctx->nr_ctx)) WARN_ON_AT(1, "block/blk-mq", 0);
    hctx->next_cpu = 0;
    hctx->next_cpu_batch = MQ_CPU_WORK_BATCH;
  }
  for (unsigned c = 0; c < NR_CPUS; c++) {
    if (!cpu_online(c)) continue;
    hctx = q->mq_ops->cpu_to_queue(q, (int)c);
    if (hctx->tags) cpumask_set_cpu(c, &hctx->tags->cpumask);
  }
}

void queue_set_hctx_shared(request_queue *q, bool shared) {
  mq_hw_queue *hctx;
  unsigned i;
  queue_for_each_hw_ctx(q, hctx, i) {
    if (shared) hctx->flags |= MQ_F_TAG_SHARED;
    else hctx->flags &= ~MQ_F_TAG_SHARED;
  }
}

// Callers hold tag_list_lock. Each queue is frozen while its flag changes, so no request is in
// flight that was allocated under the other setting, and nr_active starts from a consistent state.
void update_tag_set_depth(mq_tag_set *set, bool shared) {
  request_queue *q;
  list_for_each_entry(q, &set->tag_list, tag_set_list) {
    blk_mq_freeze_queue(q);
    queue_set_hctx_shared(q, shared);
    blk_mq_unfreeze_queue(q);
  }
}

void add_queue_tag_set(mq_tag_set *set, request_queue *q) {
  q->tag_set = set;
  mutex_guard g(&set->tag_list_lock);
  // The second queue to join turns sharing on for the set and the queues already in it. The
  // newcomer isn't on the list yet, so it gets the flag below without a freeze.
  if (!list_empty(&set->tag_list) && !(set->flags & MQ_F_TAG_SHARED)) {
    set->flags |= MQ_F_TAG_SHARED;
    update_tag_set_depth(set, true);
  }
  if (set->flags & MQ_F_TAG_SHARED) queue_set_hctx_shared(q, true);
  list_add_tail(&q->tag_set_list, &set->tag_list);
}

void del_queue_tag_set(request_queue *q) {
  mq_tag_set *set = q->tag_set;
  mutex_guard g(&set->tag_list_lock);
  list_del_init(&q->tag_set_list);
  // With one queue left there is nobody to share with, so it gets the full depth back. The leaving
  // queue is already off the list and isn't touched.
  if (list_is_singular(&set->tag_list)) {
    set->flags &= ~MQ_F_TAG_SHARED;
    update_tag_set_depth(set, false);
  }
}

void free_hw_queues(request_queue *q) {
  if (!q->queue_hw_ctx) return;
  for (unsigned i = 0; i < q->nr_hw_queues; i++) {
    mq_hw_queue *hctx = q->queue_hw_ctx[i];
    if (!hctx) continue;
    kfree(hctx->ctxs);
    kfree(hctx->ctx_map.map);
    kfree(hctx);
  }
  kfree(q->queue_hw_ctx);
  q->queue_hw_ctx = nullptr;
}

}  // namespace

// --- tag sets -----------------------------------------------------------------------

int blk_mq_alloc_tag_set(mq_tag_set *set) {
  // The depth includes the reserved tags, and at least one normal tag must remain: 2 reserved need
  // a depth of 3 or more. The driver has to supply queue_one and cpu_to_queue, which are called
  // without a null test later.
  if (!set->nr_hw_queues) return -EINVAL;
  if (!set->queue_depth) return -EINVAL;
  if (set->queue_depth < set->reserved_tags + 1) return -EINVAL;
  if (!set->ops || !set->ops->queue_one || !set->ops->cpu_to_queue) return -EINVAL;
  if (set->queue_depth > MQ_MAX_TAG_DEPTH) {
    printk(KERN_INFO "blk-mq: reduced tag depth to %u\n", MQ_MAX_TAG_DEPTH);
    set->queue_depth = MQ_MAX_TAG_DEPTH;
  }
  set->tags = (mq_tags **)kzalloc(set->nr_hw_queues * sizeof(mq_tags *), GFP_KERNEL);
  if (!set->tags) return -ENOMEM;
  // May lower set->queue_depth when memory is short, so callers should read the depth back after
  // success.
  if (alloc_rq_maps(set)) {
    kfree(set->tags);
    set->tags = nullptr;
    printk(KERN_ERR "blk-mq: failed to allocate request map\n");
    return -ENOMEM;
  }
  mutex_init(&set->tag_list_lock);
  INIT_LIST_HEAD(&set->tag_list);
  return 0;
}

void blk_mq_free_tag_set(mq_tag_set *set) {
  if (!set->tags) return;
  // A slot can be null if map_swqueue found no processor for that hardware queue.
  for (unsigned i = 0; i < set->nr_hw_queues; i++)
    if (set->tags[i]) free_rq_map(set, set->tags[i], i);
  kfree(set->tags);
  set->tags = nullptr;
}

// --- queues ---------------------------------------------------------------------------

mq_hw_queue *blk_mq_map_queue(request_queue *q, int cpu) { return q->queue_hw_ctx[q->mq_map[cpu]]; }
cpumask *blk_mq_tags_cpumask(mq_tags *tags) { return &tags->cpumask; }
request *blk_mq_tag_to_rq(mq_tags *tags, unsigned tag) { return tags->rqs[tag]; }

// Packs the hardware queue number into the upper 16 bits and the tag into the lower 16: queue 2
// with tag 5 gives 0x20005. Without mq_ops the queue number is 0.
u32 blk_mq_unique_tag(const request *rq) {
  request_queue *q = rq->q;
  unsigned hwq = 0;
  if (q->mq_ops) hwq = blk_mq_map_queue(q, (int)rq->mq_ctx->cpu)->queue_num;
  return (hwq << 16) | ((u32)rq->tag & 0xffff);
}

request_queue *blk_mq_init_queue(mq_tag_set *set) {
  request_queue *uninit = blk_alloc_queue_node(GFP_KERNEL, set->numa_node);
  if (!uninit) return (request_queue *)ERR_PTR(-ENOMEM);
  request_queue *q = blk_mq_init_allocated_queue(set, uninit);
  // Failed setup leaves the queue itself with its caller, so it is cleaned up here, where it was
  // allocated.
  if (IS_ERR(q)) blk_cleanup_queue(uninit);
  return q;
}

// Turns an allocated queue into a multi-queue one, returning it or an error pointer. The order
// matters: the processor map must exist before contexts look up their hardware queue, and the
// flush request before init_hctx passes it to the driver.
request_queue *blk_mq_init_allocated_queue(mq_tag_set *set, request_queue *q) {
  q->queue_ctx = (mq_sw_queue *)kzalloc(NR_CPUS * sizeof(mq_sw_queue), GFP_KERNEL);
  if (!q->queue_ctx) return (request_queue *)ERR_PTR(-ENOMEM);
  q->queue_hw_ctx = (mq_hw_queue **)kzalloc(set->nr_hw_queues * sizeof(void *), GFP_KERNEL);
  if (!q->queue_hw_ctx) goto err_percpu;
  q->mq_map = mq_make_queue_map(set);
  if (!q->mq_map) goto err_map;
  for (unsigned i = 0; i < set->nr_hw_queues; i++) {
    int node = mq_queue_node(q->mq_map, i);
    auto *hctx = (mq_hw_queue *)kzalloc(sizeof(mq_hw_queue), GFP_KERNEL);
    if (!hctx) goto err_hctxs;
    hctx->numa_node = node;
    hctx->queue_num = i;
    q->queue_hw_ctx[i] = hctx;
  }
  q->nr_hw_queues = set->nr_hw_queues;
  q->rq_timeout = set->timeout ? set->timeout : MQ_DEFAULT_TIMEOUT;
  q->queue_flags |= 1u << QUEUE_FLAG_SAME_COMP | 1u << QUEUE_FLAG_STACKABLE | 1u << QUEUE_FLAG_IO_STAT;
  if (!(set->flags & MQ_F_SG_MERGE)) q->queue_flags |= 1u << QUEUE_FLAG_NO_SG_MERGE;
  q->sg_reserved_size = 0x7fffffff;
  INIT_WORK(&q->requeue_work, requeue_work_fn);
  INIT_LIST_HEAD(&q->requeue_list);
  spin_lock_init(&q->requeue_lock);
  INIT_LIST_HEAD(&q->tag_set_list);
  INIT_LIST_HEAD(&q->all_q_node);
  // The submission path is fixed here by the number of hardware queues.
  blk_queue_make_request(q, q->nr_hw_queues > 1 ? mq_make_request_mq : mq_make_request_sq);
  q->nr_requests = set->queue_depth;
  q->mq_ops = set->ops;
  q->fq = flush_queue_alloc(q, -1, (int)set->cmd_size);
  if (!q->fq) {
    q->mq_ops = nullptr;
    goto err_hctxs;
  }
  if (set->ops->on_complete) q->softirq_done_fn = set->ops->on_complete;
  init_cpu_queues(q);
  {
    unsigned i;
    for (i = 0; i < set->nr_hw_queues; i++)
      if (init_hctx(q, set, q->queue_hw_ctx[i], i)) break;
    if (i != set->nr_hw_queues) {
      while (i--) exit_hctx(q, set, q->queue_hw_ctx[i], i);
      // Clearing mq_ops makes mq_free_queue return early for a queue whose setup was already
      // undone.
      q->mq_ops = nullptr;
      goto err_hctxs;
    }
  }
  {
    mutex_guard g(&mq_all_q_mutex);
    list_add_tail(&q->all_q_node, &all_q_list);
    // Joining the set comes before the mapping, because map_swqueue reads q->tag_set, which is set
    // here.
    add_queue_tag_set(set, q);
    map_swqueue(q);
  }
  return q;
err_hctxs:
  free_hw_queues(q);
  q->nr_hw_queues = 0;
  kfree(q->mq_map);
  q->mq_map = nullptr;
  goto err_percpu;
err_map:
  kfree(q->queue_hw_ctx);
  q->queue_hw_ctx = nullptr;
err_percpu:
  kfree(q->queue_ctx);
  q->queue_ctx = nullptr;
  return (request_queue *)ERR_PTR(-ENOMEM);
}

// The limit includes reserved tags and can't exceed what the set allocated. The tag maps belong to
// the set, so the new depth also applies to other queues sharing them. nr_requests changes only
// after every hardware queue accepted the depth.
int mq_update_nr_requests(request_queue *q, unsigned nr) {
  mq_tag_set *set = q->tag_set;
  if (!set || nr > set->queue_depth) return -EINVAL;
  mq_hw_queue *hctx;
  unsigned i;
  queue_for_each_hw_ctx(q, hctx, i) {
    if (!hctx->tags) continue;
    int ret = mq_tags_set_depth(hctx->tags, nr);
    if (ret) return ret;
  }
  q->nr_requests = nr;
  return 0;
}

// First stage of teardown: the queue leaves the global list and its tag set, then each hardware
// queue is shut down. The structures remain in memory until mq_release.
void mq_free_queue(request_queue *q) {
  if (!q->mq_ops) return;
  mq_tag_set *set = q->tag_set;
  {
    mutex_guard g(&mq_all_q_mutex);
    list_del_init(&q->all_q_node);
  }
  del_queue_tag_set(q);
  mq_hw_queue *hctx;
  unsigned i;
  queue_for_each_hw_ctx(q, hctx, i) exit_hctx(q, set, hctx, i);
}

void mq_release(request_queue *q) {
  free_hw_queues(q);
  kfree(q->queue_ctx);
  q->queue_ctx = nullptr;
  kfree(q->mq_map);
  q->mq_map = nullptr;
}

// --- requests ---------------------------------------------------------------------------

request *blk_mq_alloc_request(request_queue *q, int rw, gfp_t gfp, bool reserved) {
  // The first attempt drops the reclaim bit so it can't sleep. Callers that allow reclaim get a
  // second one after a queue run, with the context looked up again. Failures come back as error
  // pointers, and success keeps the usage reference until the request is freed.
  int ret = blk_queue_enter_usage(q, gfp);
  if (ret) return (request *)ERR_PTR(ret);
  mq_alloc_data data = {.q = q, .gfp = gfp & ~gfp_direct_reclaim, .reserved = reserved,
                        .ctx = mq_current_ctx(q), .hctx = nullptr};
  data.hctx = blk_mq_map_queue(q, (int)data.ctx->cpu);
  request *rq = mq_alloc_rq_tag(&data, (unsigned)rw);
  if (!rq && (gfp & gfp_direct_reclaim)) {
    mq_run_hw_queue(data.hctx, false);
    data.gfp = gfp;
    data.ctx = mq_current_ctx(q);
    data.hctx = blk_mq_map_queue(q, (int)data.ctx->cpu);
    rq = mq_alloc_rq_tag(&data, (unsigned)rw);
  }
  if (!rq) {
    blk_queue_exit_usage(q);
    return (request *)ERR_PTR(-EAGAIN);
  }
  return rq;
}

void blk_mq_free_hctx_request(mq_hw_queue *hctx, request *rq) {
  mq_sw_queue *ctx = rq->mq_ctx;
  request_queue *q = rq->q;
  ctx->rq_completed[rq_is_sync(rq)]++;
  // nr_active drops before the tag is released, so a waiter woken by the release finds room in the
  // queue's share.
  if (rq->cmd_flags & REQ_MQ_INFLIGHT) __atomic_sub_fetch(&hctx->nr_active, 1, __ATOMIC_SEQ_CST);
  // The tag is saved and the flags are cleared before mq_put_tag. Once the tag is back, another
  // allocation may own this request, so it must not be touched; q and ctx were read for the same
  // reason.
  unsigned tag = (unsigned)rq->tag;
  rq->cmd_flags = 0;
  rq_clear_started(rq);
  mq_put_tag(hctx, tag, &ctx->last_tag);
  blk_queue_exit_usage(q);
}

void blk_mq_free_request(request *rq) {
  mq_hw_queue *hctx = blk_mq_map_queue(rq->q, (int)rq->mq_ctx->cpu);
  blk_mq_free_hctx_request(hctx, rq);
}

// Called when the driver takes a request. The timer is armed before the started bit is set, since
// check_expired reads the deadline of started requests. Clearing COMPLETE then lets a completion
// or timeout claim this new run.
void blk_mq_start_request(request *rq) {
  request_queue *q = rq->q;
  rq->resid_len = blk_rq_bytes(rq);
  if (rq->next_rq) rq->next_rq->resid_len = blk_rq_bytes(rq->next_rq);
  blk_rq_timer_add(rq);
  rq_set_started(rq);
  __atomic_and_fetch(&rq->atomic_flags, ~(1u << RQ_ATOM_COMPLETE), __ATOMIC_SEQ_CST);
  // The drain buffer takes one more segment.
  if (q->dma_drain_size && blk_rq_bytes(rq)) rq->nr_phys_segments++;
}

bool blk_mq_request_started(const request *rq) { return rq_started(rq); }

void __blk_mq_end_request(request *rq, int error) {
  blk_account_io_finish(rq);
  // An end_io handler takes over the request, including freeing it. Otherwise it is freed here
  // together with a linked next_rq.
  if (rq->end_io) {
    rq->end_io(rq, error);
  } else {
    if (unlikely(rq->next_rq)) blk_mq_free_request(rq->next_rq);
    blk_mq_free_request(rq);
  }
}

void blk_mq_end_request(request *rq, int error) {
  // The request is ended for all its bytes, so a report that some remain is treated as fatal.
  if (blk_update_request(rq, error, blk_rq_bytes(rq))) BUG();
  __blk_mq_end_request(rq, error);
}

void blk_mq_complete_request(request *rq, int error) {
  // A second completion, or one arriving while a timeout owns the request, is dropped here.
  if (rq_test_set_complete(rq)) return;
  rq->errors = error;
  if (rq->q->softirq_done_fn) rq->q->softirq_done_fn(rq);
  else blk_mq_end_request(rq, rq->errors);
}

void blk_mq_insert_request(request *rq, bool at_head, bool run_queue, bool async) {
  request_queue *q = rq->q;
  mq_sw_queue *ctx = rq->mq_ctx;
  mq_hw_queue *hctx = blk_mq_map_queue(q, (int)ctx->cpu);
  {
    spin_lock_irqsave_guard g(&ctx->lock);
    mq_ctx_insert(hctx, ctx, rq, at_head);
  }
  // Run after the lock is released: a direct run takes the same context lock in flush_busy_ctxs.
  if (run_queue) mq_run_hw_queue(hctx, async);
}

void blk_mq_requeue_request(request *rq) {
  // Takes back the drain segment added by blk_mq_start_request, provided the request was started.
  // The request then only sits on the requeue list; it moves on once blk_mq_kick_requeue_list
  // schedules the work.
  if (rq_clear_started(rq) && rq->q->dma_drain_size && blk_rq_bytes(rq)) rq->nr_phys_segments--;
  blk_rq_timer_delete(rq);
  blk_mq_add_to_requeue_list(rq, true);
}

void blk_mq_add_to_requeue_list(request *rq, bool at_head) {
  request_queue *q = rq->q;
  spin_lock_irqsave_guard g(&q->requeue_lock);
  if (at_head) {
    // The flag is needed because the list position alone doesn't tell requeue_work_fn which
    // requests belong at the head of their context.
    rq->cmd_flags |= REQ_MQ_REQUEUE_HEAD;
    list_add(&rq->queuelist, &q->requeue_list);
  } else {
    list_add_tail(&rq->queuelist, &q->requeue_list);
  }
}

void blk_mq_kick_requeue_list(request_queue *q) { kblockd_schedule_work(&q->requeue_work); }
void blk_mq_cancel_requeue_work(request_queue *q) { cancel_work_sync(&q->requeue_work); }

void blk_mq_abort_requeue_list(request_queue *q) {
  LIST_HEAD(rq_list);
  {
    // The list is detached first, so the requests are ended without holding requeue_lock.
    spin_lock_irqsave_guard g(&q->requeue_lock);
    list_splice_init(&q->requeue_list, &rq_list);
  }
  while (!list_empty(&rq_list)) {
    request *rq = list_first_entry(&rq_list, request, queuelist);
    list_del_init(&rq->queuelist);
    rq->errors = -EIO;
    blk_mq_end_request(rq, rq->errors);
  }
}

// --- running and stopping ---------------------------------------------------------------

void mq_run_hw_queue(mq_hw_queue *hctx, bool async) {
  // Entry point for running a hardware queue. Stopped or unmapped queues are ignored, and their
  // requests stay where they are. A synchronous call runs in the caller's context if processor 0
  // belongs to the queue; other cases go through run_work.
  if (blk_mq_hctx_stopped(hctx) || !hctx_mapped(hctx)) return;
  if (!async && cpumask_test_cpu(0, &hctx->cpumask)) {
    run_hw_queue_now(hctx);
    return;
  }
  kblockd_schedule_delayed_work_on(WORK_ANY_CPU, &hctx->run_work, 0);
}

void blk_mq_run_hw_queues(request_queue *q, bool async) {
  mq_hw_queue *hctx;
  unsigned i;
  queue_for_each_hw_ctx(q, hctx, i) {
    if (!hctx_has_pending(hctx) || blk_mq_hctx_stopped(hctx)) continue;
    mq_run_hw_queue(hctx, async);
  }
}

void blk_mq_stop_hw_queue(mq_hw_queue *hctx) {
  cancel_delayed_work(&hctx->run_work);
  cancel_delayed_work(&hctx->delay_work);
  // Stopping cancels the scheduled work as well, including a delayed restart, so the queue stays
  // stopped until somebody starts it.
  set_bit(MQ_S_STOPPED, &hctx->state);
}

void blk_mq_stop_hw_queues(request_queue *q) {
  mq_hw_queue *hctx;
  unsigned i;
  queue_for_each_hw_ctx(q, hctx, i) blk_mq_stop_hw_queue(hctx);
}

void blk_mq_start_hw_queue(mq_hw_queue *hctx) {
  // The state must be cleared first, or mq_run_hw_queue would return without doing anything.
  clear_bit(MQ_S_STOPPED, &hctx->state);
  mq_run_hw_queue(hctx, false);
}

void blk_mq_start_hw_queues(request_queue *q) {
  mq_hw_queue *hctx;
  unsigned i;
  queue_for_each_hw_ctx(q, hctx, i) blk_mq_start_hw_queue(hctx);
}

void blk_mq_start_stopped_hw_queues(request_queue *q, bool async) {
  mq_hw_queue *hctx;
  unsigned i;
  queue_for_each_hw_ctx(q, hctx, i) {
    // Queues that weren't stopped are skipped, unlike in blk_mq_start_hw_queues, which runs each
    // of them.
    if (!blk_mq_hctx_stopped(hctx)) continue;
    clear_bit(MQ_S_STOPPED, &hctx->state);
    mq_run_hw_queue(hctx, async);
  }
}

void blk_mq_delay_queue(mq_hw_queue *hctx, unsigned long msecs) {
  // The delayed work restarts the queue only if it is stopped when the delay ends, so a driver has
  // to stop it first; stopping it afterwards would cancel the work.
  if (!hctx_mapped(hctx)) return;
  kblockd_schedule_delayed_work_on(WORK_ANY_CPU, &hctx->delay_work, msecs_to_jiffies((unsigned)msecs));
}

void blk_mq_cancel_hw_work(request_queue *q) {
  mq_hw_queue *hctx;
  unsigned i;
  queue_for_each_hw_ctx(q, hctx, i) {
    cancel_delayed_work_sync(&hctx->run_work);
    cancel_delayed_work_sync(&hctx->delay_work);
  }
}

// --- freezing -----------------------------------------------------------------------------

void blk_mq_freeze_queue_start(request_queue *q) {
  int depth = __atomic_add_fetch(&q->mq_freeze_depth, 1, __ATOMIC_SEQ_CST);
  // Freezes nest, and only the first one runs the queues. Pending requests hold usage references,
  // so they have to be pushed to completion for the count to reach zero.
  if (depth == 1) blk_mq_run_hw_queues(q, false);
}

void blk_mq_freeze_queue(request_queue *q) {
  blk_mq_freeze_queue_start(q);
  // Waits for every request and other user to drop its reference; the caller must balance this
  // with blk_mq_unfreeze_queue.
  wait_event(q->mq_freeze_wq, __atomic_load_n(&q->q_usage_counter, __ATOMIC_SEQ_CST) == 0);
}

void blk_mq_unfreeze_queue(request_queue *q) {
  int depth = __atomic_sub_fetch(&q->mq_freeze_depth, 1, __ATOMIC_SEQ_CST);
  WARN_ON_ONCE_AT(depth < 0, "block/blk-mq", 0);
  // Only the outermost unfreeze wakes those waiting on mq_freeze_wq.
  if (!depth) wake_up_all(&q->mq_freeze_wq);
}

void blk_mq_wake_waiters(request_queue *q) {
  mq_hw_queue *hctx;
  unsigned i;
  // Wakes tag sleepers, reserved ones included, so that bt_get looks again and gives up if the
  // queue is dying.
  queue_for_each_hw_ctx(q, hctx, i) if (hctx->tags) mq_tags_wake_all(hctx->tags, true);
  wake_up_all(&q->mq_freeze_wq);
}

// --- timeouts -------------------------------------------------------------------------------

void mq_rq_timed_out(request *rq, bool reserved) {
  const mq_ops *ops = rq->q->mq_ops;
  // A request no longer started was completed meanwhile.
  if (!rq_started(rq)) return;
  // The caller has claimed the COMPLETE bit, so a late completion can't interfere with the
  // handler. Drivers without a handler just get the timer restarted.
  int ret = ops->on_timeout ? ops->on_timeout(rq, reserved) : MQ_EH_RESET_TIMER;
  switch (ret) {
    case MQ_EH_HANDLED:
      // blk_mq_complete_request claims the bit itself and would ignore the request if it were
      // still set.
      __atomic_and_fetch(&rq->atomic_flags, ~(1u << RQ_ATOM_COMPLETE), __ATOMIC_SEQ_CST);
      blk_mq_complete_request(rq, rq->errors);
      break;
    case MQ_EH_RESET_TIMER:
      list_del_init(&rq->timeout_list);
      blk_rq_timer_add(rq);
      // Given back only after the timer is armed again; from here on a completion is accepted once
      // more. In the not-handled case below the bit stays set, so later scans pass the request
      // over.
      __atomic_and_fetch(&rq->atomic_flags, ~(1u << RQ_ATOM_COMPLETE), __ATOMIC_SEQ_CST);
      break;
    case MQ_EH_NOT_HANDLED:
      break;
    default:
      printk(KERN_ERR "block: bad eh return: %d\n", ret);
      break;
  }
}

void mq_timeout_scan(request_queue *q) {
  timeout_scan data = {0, 0};
  mq_queue_tag_busy_iter(q, check_expired, &data);
  if (data.next_set) {
    // The timer is set for the earliest remaining deadline, not restarted at a fixed interval.
    mod_timer(&q->timeout, round_jiffies_up(data.next));
  } else {
    mq_hw_queue *hctx;
    unsigned i;
    // No started request has a deadline ahead, so the hardware queues give up their share of the
    // tags. The next allocation marks them active again through mq_tag_busy.
    queue_for_each_hw_ctx(q, hctx, i) if (hctx_mapped(hctx)) mq_tag_idle(hctx);
  }
}

// --- the plug --------------------------------------------------------------------------------

void mq_flush_plug_list(blk_plug *plug, bool from_schedule) {
  (void)from_schedule;
  LIST_HEAD(list);
  list_splice_init(&plug->mq_list, &list);
  // Sort by context, then by start sector: insertion into a second list.
  LIST_HEAD(sorted);
  while (!list_empty(&list)) {
    request *rq = list_first_entry(&list, request, queuelist);
    list_del_init(&rq->queuelist);
    list_head *pos = &sorted;
    request *s;
    list_for_each_entry(s, &sorted, queuelist) {
      // The strict comparison places equal keys behind those already sorted, so they keep their
      // submission order. Sectors 80, 16 and 48 of one context come out as 16, 48, 80. If no
      // larger key is found, pos stays at the list head and the request goes to the end.
      if ((uintptr_t)s->mq_ctx > (uintptr_t)rq->mq_ctx ||
          (s->mq_ctx == rq->mq_ctx && blk_rq_pos(s) > blk_rq_pos(rq))) {
        pos = &s->queuelist;
        break;
      }
    }
    list_add_tail(&rq->queuelist, pos);
  }
  while (!list_empty(&sorted)) {
    request *first = list_first_entry(&sorted, request, queuelist);
    mq_sw_queue *ctx = first->mq_ctx;
    mq_hw_queue *hctx = blk_mq_map_queue(ctx->queue, (int)ctx->cpu);
    {
      // Sorting put the requests of one context side by side, so its lock is taken once for the
      // whole group and the hardware queue is run once after it is released.
      spin_lock_irqsave_guard g(&ctx->lock);
      while (!list_empty(&sorted)) {
        request *rq = list_first_entry(&sorted, request, queuelist);
        if (rq->mq_ctx != ctx) break;
        list_del_init(&rq->queuelist);
        mq_ctx_insert(hctx, ctx, rq, false);
      }
    }
    mq_run_hw_queue(hctx, from_schedule);
  }
}
