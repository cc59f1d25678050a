// The tag allocator of multi-queue hardware queues: normal and reserved
// bitmaps cut into several words so submitters spread out, a per-context
// hint of the last tag, optional round robin, a fair share when queues share
// the tags, and eight wait queues woken one batch of releases at a time.
#include <veska/blk-mq.h>
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>

#include "blk-mq.h"

namespace {

// A word starts at 32 bits, which an unsigned long holds on any platform; mq_bitmap_init only
// shrinks it from there.
constexpr unsigned TAG_WORD_SHIFT = 5;
constexpr unsigned TAG_MIN_WORDS = 4;
constexpr unsigned TAG_WAKE_BATCH = 8;

unsigned word_size(const mq_bitmap_tags *bt) { return 1u << bt->bits_per_word; }

// Claims a free bit and returns it, or -1 when none is left. The scan reads the word without a
// lock, so a clear bit is just a candidate and test_and_set_bit decides who owns it. With depth 8,
// bits 5 to 7 taken and a start at 5, the scan hits the end, wraps once and tries from bit 0.
// Round robin gives up there instead, and the caller moves to the next word.
int get_bit_in_word(mq_bitmap_word *w, unsigned last_bit, bool round_robin) {
  unsigned orig_last = last_bit;
  unsigned end = (unsigned)w->depth;
  bool wrapped = false;
  for (;;) {
    unsigned bit = last_bit;
    while (bit < end && (w->word & (1ul << bit))) bit++;
    if (bit < end) {
      if (!test_and_set_bit(bit, &w->word)) return (int)bit;
      // Another setter took it: move past it.
      last_bit = bit + 1;
      if (last_bit >= end - 1) last_bit = 0;
      continue;
    }
    // Reached the end: once more from bit 0, unless round robin.
    if (orig_last != 0 && !wrapped && !round_robin) {
      last_bit = 0;
      end = (unsigned)w->depth;
      wrapped = true;
      continue;
    }
    return -1;
  }
}

// Whether a queue on shared tags already holds its fair share.
bool hctx_may_queue(mq_hw_queue *hctx, mq_bitmap_tags *bt) {
  // Reserved tags are requested with a null hctx, so they bypass the share entirely.
  if (!hctx || !(hctx->flags & MQ_F_TAG_SHARED)) return true;
  if (!(hctx->state & (1ul << MQ_S_TAG_ACTIVE))) return true;
  if (bt->depth == 1) return true;
  unsigned users = (unsigned)__atomic_load_n(&hctx->tags->active_queues, __ATOMIC_RELAXED);
  if (!users) return true;
  // The share is rounded up and is at least 4. With 62 tags, 4 active queues get (62 + 3) / 4 = 16
  // each, while 30 queues compute 3 and get 4. Shares may therefore add up to more than the depth;
  // the bitmap itself remains the hard limit.
  unsigned depth = (bt->depth + users - 1) / users;
  if (depth < 4) depth = 4;
  return (unsigned)__atomic_load_n(&hctx->nr_active, __ATOMIC_RELAXED) < depth;
}

// Successive waiters of a hardware queue go to successive wait states, which spreads them out. A
// null hctx maps to the first state, and mq_tags_wake_all relies on that when it wakes reserved
// waiters through bs[0] alone.
mq_wait_state *bt_wait_ptr(mq_bitmap_tags *bt, mq_hw_queue *hctx) {
  if (!hctx) return &bt->bs[0];
  int idx = __atomic_load_n(&hctx->wait_index, __ATOMIC_RELAXED);
  __atomic_store_n(&hctx->wait_index, (idx + 1) % MQ_WAIT_QUEUES, __ATOMIC_RELAXED);
  return &bt->bs[idx];
}

// Finds the next wait state with sleepers, starting at wake_index, so that releases are not
// counted against a queue nobody sleeps on. Returns null when there are no waiters.
mq_wait_state *bt_wake_ptr(mq_bitmap_tags *bt) {
  int wake_index = __atomic_load_n(&bt->wake_index, __ATOMIC_RELAXED);
  for (int i = 0; i < MQ_WAIT_QUEUES; i++) {
    mq_wait_state *bs = &bt->bs[wake_index];
    if (waitqueue_active(&bs->wait)) {
      int o = __atomic_load_n(&bt->wake_index, __ATOMIC_RELAXED);
      // The shared index moves only if it still holds the value just read, so a concurrent waker's
      // newer position is not overwritten.
      if (wake_index != o) __atomic_compare_exchange_n(&bt->wake_index, &o, wake_index, false, __ATOMIC_RELAXED,
                                                       __ATOMIC_RELAXED);
      return bs;
    }
    wake_index = (wake_index + 1) % MQ_WAIT_QUEUES;
  }
  return nullptr;
}

void bt_wake_waiters(mq_bitmap_tags *bt) {
  mq_wait_state *bs = bt_wake_ptr(bt);
  if (!bs) return;
  // Each release takes one from the count of the chosen wait state, and the release that reaches
  // zero does the waking. With wake_cnt 7, the seventh release wakes. Releases racing past zero
  // before the refill see a negative count and give their decrement back.
  int wait_cnt = __atomic_sub_fetch(&bs->wait_cnt, 1, __ATOMIC_SEQ_CST);
  if (wait_cnt < 0) __atomic_add_fetch(&bs->wait_cnt, 1, __ATOMIC_SEQ_CST);
  if (wait_cnt == 0) {
    // The count is refilled and the index advanced before the wakeup, so the next batch is already
    // charged to the following wait state.
    __atomic_add_fetch(&bs->wait_cnt, (int)bt->wake_cnt, __ATOMIC_SEQ_CST);
    int wi = __atomic_load_n(&bt->wake_index, __ATOMIC_RELAXED);
    __atomic_store_n(&bt->wake_index, (wi + 1) % MQ_WAIT_QUEUES, __ATOMIC_RELAXED);
    wake_up(&bs->wait);
  }
}

// Wakes without touching the batch counts, for events that change who may allocate rather than
// free one tag: a new depth, a queue going idle or a dying queue.
void bt_wake_all(mq_bitmap_tags *bt) {
  if (!bt->bs) return;
  int wake_index = __atomic_load_n(&bt->wake_index, __ATOMIC_RELAXED);
  for (int i = 0; i < MQ_WAIT_QUEUES; i++) {
    mq_wait_state *bs = &bt->bs[wake_index];
    if (waitqueue_active(&bs->wait)) wake_up(&bs->wait);
    wake_index = (wake_index + 1) % MQ_WAIT_QUEUES;
  }
}

// The allocation with waiting: picks a wait state, queues on it, retries,
// runs the hardware queue, then sleeps.
unsigned bt_get(mq_alloc_data *data, mq_bitmap_tags *bt, mq_hw_queue *hctx, unsigned *last_tag, mq_tags *tags) {
  int tag = mq_bitmap_get(hctx, bt, last_tag, tags->alloc_policy);
  if (tag != -1) return (unsigned)tag;
  // Callers that may not reclaim get the failure at once; past this point the function can sleep.
  if (!(data->gfp & gfp_direct_reclaim)) return MQ_TAG_FAIL;
  mq_wait_state *bs = bt_wait_ptr(bt, hctx);
  for (;;) {
    DEFINE_WAIT(wait);
    // The task is queued before the bitmap is tried again. A tag released between the retry and
    // io_schedule then wakes it; with the order reversed that wakeup would be lost.
    prepare_to_wait(&bs->wait, &wait, TASK_UNINTERRUPTIBLE);
    tag = mq_bitmap_get(hctx, bt, last_tag, tags->alloc_policy);
    if (tag != -1) {
      finish_wait(&bs->wait, &wait);
      return (unsigned)tag;
    }
    // Running the queue may free tags.
    if (hctx) mq_run_hw_queue(hctx, false);
    tag = mq_bitmap_get(hctx, bt, last_tag, tags->alloc_policy);
    if (tag != -1) {
      finish_wait(&bs->wait, &wait);
      return (unsigned)tag;
    }
    // Checked after both retries, so a dying queue ends the wait here and the caller gets
    // MQ_TAG_FAIL instead of sleeping again.
    if (blk_queue_dying(data->q)) {
      finish_wait(&bs->wait, &wait);
      return MQ_TAG_FAIL;
    }
    io_schedule();
    // The task may have moved: take its context and queue again.
    if (data->q->queue_ctx) {
      // The new context and queue are stored in data because mq_get_tag and mq_alloc_rq_tag read
      // them afterwards to turn the bit into a tag and a request. For reserved tags hctx stays
      // null, so the share and the queue run remain skipped.
      data->ctx = mq_current_ctx(data->q);
      data->hctx = blk_mq_map_queue(data->q, (int)data->ctx->cpu);
      if (data->reserved) {
        bt = &data->hctx->tags->breserved_tags;
      } else {
        last_tag = &data->ctx->last_tag;
        hctx = data->hctx;
        bt = &hctx->tags->bitmap_tags;
      }
      tags = data->hctx->tags;
    }
    // The wait entry is still linked on the old wait state, so it must be removed before bs is
    // replaced.
    finish_wait(&bs->wait, &wait);
    bs = bt_wait_ptr(bt, hctx);
  }
}

}  // namespace

// --- bitmaps --------------------------------------------------------------------

void mq_bitmap_set_depth(mq_bitmap_tags *bt, unsigned depth) {
  unsigned per = word_size(bt);
  for (unsigned i = 0; i < bt->map_nr; i++) {
    // Words fill from the front and the rest get depth 0. With 8 bits per word, 20 tags over 4
    // words give 8, 8, 4 and 0. A depth beyond the words' capacity is cut to that capacity. The
    // bits themselves are left alone, so tags above a lowered depth stay set until they are
    // released.
    bt->map[i].depth = depth < per ? depth : per;
    depth -= (unsigned)bt->map[i].depth;
  }
  unsigned total = 0;
  for (unsigned i = 0; i < bt->map_nr; i++) total += (unsigned)bt->map[i].depth;
  unsigned d = total;
  // The batch: a release in eight wakes, fewer for small maps.
  unsigned batch = d / TAG_WAKE_BATCH;
  // Depth 62 gives batches of 7, depth 256 is capped at 8, and a depth under 8 wakes on every
  // release.
  bt->wake_cnt = batch < TAG_WAKE_BATCH ? (batch ? batch : 1) : TAG_WAKE_BATCH;
  bt->depth = d;
}

int mq_bitmap_init(mq_bitmap_tags *bt, unsigned depth, int node, bool reserved) {
  (void)node;
  (void)reserved;
  memset(bt, 0, sizeof *bt);
  bt->bits_per_word = TAG_WORD_SHIFT;
  if (depth) {
    // At least four words where the depth allows, to spread submitters.
    if (depth >= TAG_MIN_WORDS)
      while ((TAG_MIN_WORDS << bt->bits_per_word) > depth) bt->bits_per_word--;
    // Depth 62 shrinks words to 8 bits, giving 8 words; depth 128 keeps 32 bits and 4 words. A
    // depth below 4 skips the shrinking and uses one word.
    unsigned per = 1u << bt->bits_per_word;
    bt->map_nr = (depth + per - 1) / per;
    bt->map = (mq_bitmap_word *)kzalloc(bt->map_nr * sizeof(mq_bitmap_word), GFP_KERNEL);
    if (!bt->map) return -ENOMEM;
  }
  // Wait states exist even for a zero-depth bitmap, which has no words and a null map.
  bt->bs = (mq_wait_state *)kzalloc(MQ_WAIT_QUEUES * sizeof(mq_wait_state), GFP_KERNEL);
  if (!bt->bs) {
    kfree(bt->map);
    bt->map = nullptr;
    return -ENOMEM;
  }
  // The depth is set once the words exist, so a zero-depth map has none.
  unsigned per = 1u << bt->bits_per_word;
  for (unsigned i = 0; i < bt->map_nr; i++) bt->map[i].depth = per;
  if (bt->map_nr) mq_bitmap_set_depth(bt, depth);
  else bt->wake_cnt = 1;
  bt->depth = depth;
  for (int i = 0; i < MQ_WAIT_QUEUES; i++) {
    init_waitqueue_head(&bt->bs[i].wait);
    bt->bs[i].wait_cnt = (int)bt->wake_cnt;
  }
  return 0;
}

void mq_bitmap_free(mq_bitmap_tags *bt) {
  kfree(bt->map);
  kfree(bt->bs);
  bt->map = nullptr;
  bt->bs = nullptr;
}

// Tries each word once, beginning at the hinted bit, and returns a bit number or -1. It doesn't
// sleep; bt_get adds the waiting. On a full pass without success the hint goes back to 0, so the
// next attempt starts at the first word.
int mq_bitmap_get(mq_hw_queue *hctx, mq_bitmap_tags *bt, unsigned *tag_cache, int policy) {
  if (!hctx_may_queue(hctx, bt)) return -1;
  if (!bt->map_nr) return -1;
  unsigned last_tag = *tag_cache;
  unsigned org_last_tag = last_tag;
  unsigned index = last_tag >> bt->bits_per_word;
  // The hint belongs to a software context, not to this bitmap, so it may point past the last
  // word.
  if (index >= bt->map_nr) {
    index = 0;
    last_tag = 0;
  }
  unsigned bit = last_tag & (word_size(bt) - 1);
  for (unsigned i = 0; i < bt->map_nr; i++) {
    int got = get_bit_in_word(&bt->map[index], bit, policy == MQ_TAG_ALLOC_RR);
    if (got != -1) {
      unsigned tag = (index << bt->bits_per_word) + (unsigned)got;
      // In FIFO mode the hint advances only when the hinted tag itself was taken; another result
      // leaves it as it was. Round robin advances after each allocation. With depth 62, taking tag
      // 60 stores 0, because 61 is not below depth - 1.
      if (tag == org_last_tag || policy == MQ_TAG_ALLOC_RR) {
        last_tag = tag + 1;
        if (last_tag >= bt->depth - 1) last_tag = 0;
        *tag_cache = last_tag;
      }
      return (int)tag;
    }
    bit = 0;
    index = index + 1 == bt->map_nr ? 0 : index + 1;
  }
  *tag_cache = 0;
  return -1;
}

void mq_bitmap_clear(mq_bitmap_tags *bt, unsigned bit) {
  unsigned index = bit >> bt->bits_per_word;
  // The bit is cleared before the wakeup is counted, so a woken task can find it free.
  clear_bit(bit & (word_size(bt) - 1), &bt->map[index].word);
  bt_wake_waiters(bt);
}

unsigned mq_bitmap_unused(const mq_bitmap_tags *bt) {
  unsigned used = 0;
  for (unsigned i = 0; i < bt->map_nr; i++) {
    unsigned long d = bt->map[i].depth;
    // Bits above the word's depth are masked out, since they may still be set after a shrink. A
    // full-width shift would be undefined, hence the separate case.
    unsigned long mask = d >= BITS_PER_LONG ? ~0ul : (1ul << d) - 1;
    used += hweight_long(bt->map[i].word & mask);
  }
  return bt->depth - used;
}

// --- tag maps ---------------------------------------------------------------------

mq_tags *mq_tags_init(unsigned total, unsigned reserved, int node, int policy) {
  if (total == MQ_TAG_FAIL) {
    printk(KERN_ERR "blk-mq: tag depth too large\n");
    return nullptr;
  }
  auto *tags = (mq_tags *)kzalloc(sizeof(mq_tags), GFP_KERNEL);
  if (!tags) return nullptr;
  tags->nr_tags = total;
  tags->nr_reserved_tags = reserved;
  tags->alloc_policy = policy;
  INIT_LIST_HEAD(&tags->page_list);
  // The total includes the reserved tags: 64 with 2 reserved gives a bitmap of 62 and another of
  // 2. The request array and its pages are added later by init_rq_map.
  if (mq_bitmap_init(&tags->bitmap_tags, total - reserved, node, false)) goto fail;
  if (mq_bitmap_init(&tags->breserved_tags, reserved, node, true)) {
    mq_bitmap_free(&tags->bitmap_tags);
    goto fail;
  }
  return tags;
fail:
  kfree(tags);
  return nullptr;
}

void mq_tags_free(mq_tags *tags) {
  if (!tags) return;
  mq_bitmap_free(&tags->bitmap_tags);
  mq_bitmap_free(&tags->breserved_tags);
  kfree(tags);
}

// Reserved tags number from 0 and normal ones follow, so with 2 reserved tags normal bit 5 becomes
// tag 7. The result indexes the rqs array directly.
unsigned mq_get_tag(mq_alloc_data *data) {
  mq_tags *tags = data->hctx->tags;
  if (data->reserved) {
    if (unlikely(!tags->nr_reserved_tags)) {
      WARN_ON_ONCE_AT(1, "block/blk-mq-tag", 0);
      return MQ_TAG_FAIL;
    }
    // Reserved allocation keeps no hint between calls; this local one lasts for the whole wait.
    unsigned zero = 0;
    return bt_get(data, &tags->breserved_tags, nullptr, &zero, tags);
  }
  unsigned tag = bt_get(data, &tags->bitmap_tags, data->hctx, &data->ctx->last_tag, tags);
  if (tag == MQ_TAG_FAIL) return tag;
  // The allocation may have switched queues while it slept.
  return tag + data->hctx->tags->nr_reserved_tags;
}

// Undoes the offset added by mq_get_tag. The hctx must be the one whose tags supplied the tag, or
// another map's bit would be cleared.
void mq_put_tag(mq_hw_queue *hctx, unsigned tag, unsigned *last_tag) {
  mq_tags *tags = hctx->tags;
  if (tag >= tags->nr_reserved_tags) {
    unsigned real = tag - tags->nr_reserved_tags;
    BUG_ON(real >= tags->nr_tags);
    mq_bitmap_clear(&tags->bitmap_tags, real);
    // In FIFO mode the tag just freed becomes the context's hint, so it is tried first next time.
    // Round robin leaves the hint alone to keep moving forward.
    if (likely(tags->alloc_policy == MQ_TAG_ALLOC_FIFO)) *last_tag = real;
  } else {
    mq_bitmap_clear(&tags->breserved_tags, tag);
  }
}

void mq_tags_wake_all(mq_tags *tags, bool include_reserve) {
  bt_wake_all(&tags->bitmap_tags);
  if (include_reserve && tags->breserved_tags.bs && waitqueue_active(&tags->breserved_tags.bs[0].wait))
    wake_up(&tags->breserved_tags.bs[0].wait);
}

// The depth passed in includes the reserved tags, whose bitmap isn't resized: 34 with 2 reserved
// sets 32 normal tags. The lower bound is tested first because the subtraction would wrap. All
// waiters then wake, since growth may have freed bits without any release.
int mq_tags_set_depth(mq_tags *tags, unsigned tdepth) {
  if (tdepth < tags->nr_reserved_tags || tdepth - tags->nr_reserved_tags > tags->nr_tags) return -EINVAL;
  tdepth -= tags->nr_reserved_tags;
  mq_bitmap_set_depth(&tags->bitmap_tags, tdepth);
  bt_wake_all(&tags->bitmap_tags);
  return 0;
}

// The bit test lets a hardware queue count itself once in active_queues, however often it
// allocates; that count divides the tags in hctx_may_queue.
bool mq_tag_busy(mq_hw_queue *hctx) {
  if (!test_and_set_bit(MQ_S_TAG_ACTIVE, &hctx->state)) __atomic_add_fetch(&hctx->tags->active_queues, 1, __ATOMIC_SEQ_CST);
  return true;
}

// Gives up the queue's share. The remaining queues may now hold more tags, so their waiters are
// woken to test the limit again.
void mq_tag_idle(mq_hw_queue *hctx) {
  mq_tags *tags = hctx->tags;
  if (!tags || !test_and_clear_bit(MQ_S_TAG_ACTIVE, &hctx->state)) return;
  __atomic_sub_fetch(&tags->active_queues, 1, __ATOMIC_SEQ_CST);
  mq_tags_wake_all(tags, false);
}

bool blk_mq_can_queue(mq_hw_queue *hctx) {
  if (!hctx->tags) return true;
  const mq_bitmap_tags *bt = &hctx->tags->bitmap_tags;
  for (unsigned i = 0; i < bt->map_nr; i++) {
    unsigned long d = bt->map[i].depth;
    // A word of depth 0 has an empty mask and counts as full.
    unsigned long mask = d >= BITS_PER_LONG ? ~0ul : (1ul << d) - 1;
    if ((bt->map[i].word & mask) != mask) return true;
  }
  return false;
}

bool mq_has_free_tags(mq_tags *tags) { return !tags || mq_bitmap_unused(&tags->bitmap_tags) != 0; }

ssize_t mq_tag_sysfs_show(mq_tags *tags, char *page) {
  if (!tags) return 0;
  int n = sprintf(page, "nr_tags=%u, reserved_tags=%u, bits_per_word=%u\n", tags->nr_tags, tags->nr_reserved_tags,
                  tags->bitmap_tags.bits_per_word);
  n += sprintf(page + n, "nr_free=%u, nr_reserved=%u\n", mq_bitmap_unused(&tags->bitmap_tags),
               mq_bitmap_unused(&tags->breserved_tags));
  n += sprintf(page + n, "active_queues=%u\n", (unsigned)__atomic_load_n(&tags->active_queues, __ATOMIC_RELAXED));
  return n;
}

// --- iteration ----------------------------------------------------------------------

namespace {

template <typename F>
void bitmap_each_set(mq_bitmap_tags *bt, unsigned off, F fn) {
  for (unsigned i = 0; i < bt->map_nr; i++) {
    // The walk uses a copy of each word: a tag released by the callback in the meantime is still
    // visited, and one allocated after the copy is missed.
    unsigned long w = bt->map[i].word;
    for (unsigned b = 0; b < bt->map[i].depth; b++)
      if (w & (1ul << b)) fn(off + (i << bt->bits_per_word) + b);
  }
}

}  // namespace

void blk_mq_all_tag_busy_iter(mq_tags *tags, busy_tag_iter_fn *fn, void *data) {
  if (!tags || !tags->rqs) return;
  if (tags->nr_reserved_tags)
    bitmap_each_set(&tags->breserved_tags, 0, [&](unsigned t) {
      if (tags->rqs[t]) fn(tags->rqs[t], data, true);
    });
  bitmap_each_set(&tags->bitmap_tags, tags->nr_reserved_tags, [&](unsigned t) {
    if (tags->rqs[t]) fn(tags->rqs[t], data, false);
  });
}

void mq_queue_tag_busy_iter(request_queue *q, busy_iter_fn *fn, void *data) {
  mq_hw_queue *hctx;
  unsigned i;
  queue_for_each_hw_ctx(q, hctx, i) {
    mq_tags *tags = hctx->tags;
    if (!hctx->nr_ctx || !tags || !tags->rqs) continue;
    auto visit = [&](unsigned t, bool reserved) {
      request *rq = tags->rqs[t];
      // Queues of one tag set share these tags, so requests of other queues are filtered out.
      if (rq && rq->q == q) fn(hctx, rq, data, reserved);
    };
    if (tags->nr_reserved_tags) bitmap_each_set(&tags->breserved_tags, 0, [&](unsigned t) { visit(t, true); });
    bitmap_each_set(&tags->bitmap_tags, tags->nr_reserved_tags, [&](unsigned t) { visit(t, false); });
  }
}
