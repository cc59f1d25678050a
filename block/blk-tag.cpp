// Tags for drivers whose hardware takes several commands at once: a map of
// tag numbers to requests, shareable between queues. Callers hold the queue
// lock; a tag's index entry is published before its bit and cleared after.
#include <veska/blkdev.h>
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/genhd.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/string.h>

#include "blk.h"

namespace {

// Bit 37 is bit 5 of word 1. The old state is returned, so false means that this call took the
// tag; the acquire pairs with the release in tag_test_and_clear.
bool tag_test_and_set(u32 *map, int bit) {
  u32 mask = 1u << (bit & 31);
  return __atomic_fetch_or(&map[bit >> 5], mask, __ATOMIC_ACQUIRE) & mask;
}
bool tag_test(const u32 *map, int bit) { return map[bit >> 5] & (1u << (bit & 31)); }
bool tag_test_and_clear(u32 *map, int bit) {
  u32 mask = 1u << (bit & 31);
  return __atomic_fetch_and(&map[bit >> 5], ~mask, __ATOMIC_RELEASE) & mask;
}

// The first clear bit in [from, to), or to.
int find_next_zero(const u32 *map, int to, int from) {
  for (int i = from; i < to; i++)
    if (!tag_test(map, i)) return i;
  return to;
}

// Rounds up: 32 tags need one word, 33 need two.
int words_for(int depth) { return (depth + 31) / 32; }

int init_tag_map(request_queue *q, queue_tag_map *tags, int depth) {
  // Caps the depth at twice nr_requests when a queue is given: with 128 requests, 300 becomes 256.
  if (q && depth > (int)q->nr_requests * 2) {
    depth = (int)q->nr_requests * 2;
    printk(KERN_ERR "%s: adjusted depth to %d\n", "init_tag_map", depth);
  }
  auto **tag_index = (request **)kzalloc((size_t)depth * sizeof(request *), GFP_ATOMIC);
  if (!tag_index) return -ENOMEM;
  auto *tag_map = (u32 *)kzalloc((size_t)words_for(depth) * sizeof(u32), GFP_ATOMIC);
  if (!tag_map) {
    kfree(tag_index);
    return -ENOMEM;
  }
  // Stored after both allocations worked, so a failure leaves these fields as they were.
  // real_max_depth is the size of the arrays; max_depth limits new tags and may be lowered later.
  tags->real_max_depth = depth;
  tags->max_depth = depth;
  tags->tag_index = tag_index;
  tags->tag_map = tag_map;
  return 0;
}

queue_tag_map *queue_tag_map_init(request_queue *q, int depth, int alloc_policy) {
  auto *tags = (queue_tag_map *)kmalloc(sizeof(queue_tag_map), GFP_ATOMIC);
  if (!tags) return nullptr;
  if (init_tag_map(q, tags, depth)) {
    kfree(tags);
    return nullptr;
  }
  tags->refcnt = 1;
  tags->alloc_policy = alloc_policy;
  tags->next_tag = 0;
  return tags;
}

void __blk_free_tags(queue_tag_map *bqt) {
  // Each sharing queue holds a reference. The last one out frees the map, and a tag still in use
  // by then is a bug.
  if (__atomic_sub_fetch(&bqt->refcnt, 1, __ATOMIC_ACQ_REL) != 0) return;
  for (int i = 0; i < bqt->real_max_depth; i++) BUG_ON(tag_test(bqt->tag_map, i));
  kfree(bqt->tag_index);
  kfree(bqt->tag_map);
  kfree(bqt);
}

}  // namespace

// With no queue the depth is not capped. The caller holds the first reference and gives it back
// through blk_free_tags.
queue_tag_map *blk_init_tags(int depth, int alloc_policy) { return queue_tag_map_init(nullptr, depth, alloc_policy); }

void blk_free_tags(queue_tag_map *bqt) { __blk_free_tags(bqt); }

void blk_queue_release_tags(request_queue *q) {
  queue_tag_map *bqt = q->queue_tags;
  if (!bqt) return;
  __blk_free_tags(bqt);
  q->queue_tags = nullptr;
  queue_flag_clear(QUEUE_FLAG_QUEUED, q);
}

// Turns tagging off but keeps the map, unlike blk_queue_release_tags, which also drops the
// reference.
void blk_queue_free_tags(request_queue *q) { queue_flag_clear(QUEUE_FLAG_QUEUED, q); }

int blk_queue_init_tags(request_queue *q, int depth, queue_tag_map *tags, int alloc_policy) {
  BUG_ON(tags && q->queue_tags && tags != q->queue_tags);
  if (!tags && !q->queue_tags) {
    tags = queue_tag_map_init(q, depth, alloc_policy);
    if (!tags) return -ENOMEM;
  } else if (q->queue_tags) {
    // The queue already has a map, so depth acts as a resize; tag_busy_list is not reset, as it
    // may hold requests.
    int rc = blk_queue_resize_tags(q, depth);
    if (rc) return rc;
    queue_flag_set(QUEUE_FLAG_QUEUED, q);
    return 0;
  } else {
    // Sharing an existing map takes one more reference and ignores depth and alloc_policy.
    __atomic_add_fetch(&tags->refcnt, 1, __ATOMIC_ACQ_REL);
  }
  q->queue_tags = tags;
  queue_flag_set(QUEUE_FLAG_QUEUED, q);
  INIT_LIST_HEAD(&q->tag_busy_list);
  return 0;
}

int blk_queue_resize_tags(request_queue *q, int new_depth) {
  queue_tag_map *bqt = q->queue_tags;
  if (!bqt) return -ENXIO;
  // Never shrunk: requests with higher tags may still be in flight.
  if (new_depth <= bqt->real_max_depth) {
    bqt->max_depth = new_depth;
    return 0;
  }
  // Growing replaces the arrays, which another queue sharing the map could be using, so it needs a
  // single owner.
  if (bqt->refcnt != 1) return -EBUSY;
  request **tag_index = bqt->tag_index;
  u32 *tag_map = bqt->tag_map;
  int max_depth = bqt->real_max_depth;
  if (init_tag_map(q, bqt, new_depth)) {
    bqt->tag_index = tag_index;
    bqt->tag_map = tag_map;
    bqt->real_max_depth = bqt->max_depth = max_depth;
    return -ENOMEM;
  }
  memcpy(bqt->tag_index, tag_index, (size_t)max_depth * sizeof(request *));
  memcpy(bqt->tag_map, tag_map, (size_t)words_for(max_depth) * sizeof(u32));
  kfree(tag_index);
  kfree(tag_map);
  return 0;
}

request *blk_queue_find_tag(request_queue *q, int tag) {
  queue_tag_map *bqt = q->queue_tags;
  // Bounded by real_max_depth, since a tag given out before max_depth was lowered may lie above
  // it.
  if (!bqt || tag >= bqt->real_max_depth) return nullptr;
  return bqt->tag_index[tag];
}

int blk_queue_start_tag(request_queue *q, request *rq) {
  queue_tag_map *bqt = q->queue_tags;
  if (rq->cmd_flags & REQ_QUEUED) {
    printk(KERN_ERR "%s: request %p for device [%s] already tagged %d", "blk_queue_start_tag", (void *)rq,
           rq->rq_disk ? rq->rq_disk->disk_name : "?", rq->tag);
    BUG();
  }
  // Asynchronous requests leave tags for synchronous ones.
  int max_depth = bqt->max_depth;
  // For an asynchronous request depth 32 becomes 30, 3 becomes 2 and 2 becomes 1. A depth of 1 is
  // left whole, or such requests would get no tag.
  if (!rq_is_sync(rq) && max_depth > 1) {
    switch (max_depth) {
      case 2:
        max_depth = 1;
        break;
      case 3:
        max_depth = 2;
        break;
      default:
        max_depth -= 2;
    }
    if ((int)q->in_flight[0] > max_depth) return 1;
  }
  int tag;
  // One queue's lock does not cover another queue that shares the map, so a tag found free may be
  // gone when it is claimed; the search then starts over.
  do {
    if (bqt->alloc_policy == BLK_TAG_ALLOC_FIFO) {
      tag = find_next_zero(bqt->tag_map, max_depth, 0);
      if (tag >= max_depth) return 1;
    } else {
      int start = bqt->next_tag;
      int size = bqt->max_depth < start + max_depth ? bqt->max_depth : start + max_depth;
      tag = find_next_zero(bqt->tag_map, size, start);
      // With depth 8 and next_tag 6, a synchronous request first tries 6 and 7. If both are taken,
      // 6 + 8 is above 8, so size becomes 6 and tags 0 to 5 are tried.
      if (tag >= size && start + size > bqt->max_depth) {
        size = start + size - bqt->max_depth;
        tag = find_next_zero(bqt->tag_map, size, 0);
      }
      if (tag >= size) return 1;
    }
  } while (tag_test_and_set(bqt->tag_map, tag));
  bqt->next_tag = (tag + 1) % bqt->max_depth;
  rq->cmd_flags |= REQ_QUEUED;
  rq->tag = tag;
  bqt->tag_index[tag] = rq;
  blk_start_request(rq);
  list_add(&rq->queuelist, &q->tag_busy_list);
  return 0;
}

void blk_queue_end_tag(request_queue *q, request *rq) {
  queue_tag_map *bqt = q->queue_tags;
  // As unsigned, a tag of -1 becomes a huge number, so ending a request twice hits the BUG_ON.
  unsigned tag = (unsigned)rq->tag;
  BUG_ON(tag >= (unsigned)bqt->real_max_depth);
  list_del_init(&rq->queuelist);
  rq->cmd_flags &= ~REQ_QUEUED;
  rq->tag = -1;
  if (!bqt->tag_index[tag]) printk(KERN_ERR "%s: tag %d is missing\n", "blk_queue_end_tag", (int)tag);
  // The entry goes before the bit: once the bit is clear, another queue may take the tag and write
  // its own entry, which a late clear would wipe.
  bqt->tag_index[tag] = nullptr;
  if (!tag_test_and_clear(bqt->tag_map, (int)tag))
    printk(KERN_ERR "%s: attempt to clear non-busy tag (%d)\n", "blk_queue_end_tag", (int)tag);
}

void blk_queue_invalidate_tags(request_queue *q) {
  request *rq, *tmp;
  // The next entry is fetched ahead, so requeuing may unlink the current one.
  list_for_each_entry_safe(rq, tmp, &q->tag_busy_list, queuelist) blk_requeue_request(q, rq);
}
