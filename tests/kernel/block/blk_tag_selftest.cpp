// Tag maps of single request queues on the RAM test disk: depth for
// asynchronous and synchronous requests, resizing, the adjusted depth, and
// the messages of misuse.
#include <veska/bio.h>
#include <veska/blkdev.h>
#include <veska/errno.h>
#include <veska/mm.h>
#include <veska/selftest.h>
#include <veska/string.h>

#include "blk_test_disk.h"
#include "log_search.h"

namespace {

int ends;
void end_bio(bio *b) {
  ends++;
  bio_put(b);
}

// n requests queued on a held disk, each its own (no merging).
void queue_requests(block_device *bdev, page *p, int n, int rw) {
  for (int i = 0; i < n; i++) {
    bio *b = bio_alloc(GFP_KERNEL, 1);
    b->bi_bdev = bdev;
    b->bi_iter.bi_sector = (sector_t)i * 64;
    (void)bio_add_page(b, p, 512, 0);
    b->bi_end_io = end_bio;
    (void)submit_bio(rw, b);
  }
}

// Starts tags for queued requests until one is refused; returns how many.
int start_tags(request_queue *q, request **got, int max) {
  int n = 0;
  while (n < max) {
    request *rq = blk_peek_request(q);
    if (!rq || blk_queue_start_tag(q, rq)) break;
    got[n++] = rq;
  }
  return n;
}

}  // namespace

SELFTEST(blk_tag, depth_for_async_and_sync) {
  test_disk_config cfg;
  cfg.hold = true;
  test_disk *td = test_disk_create(cfg);
  if (!td) SELFTEST_SKIP("no memory for a test disk");
  block_device *bdev = test_disk_open(td);
  ASSERT_TRUE(bdev != nullptr);
  page *p = alloc_page(GFP_KERNEL);
  ASSERT_TRUE(p != nullptr);
  request_queue *q = td->q;
  ends = 0;
  {
    spin_lock_irqsave_guard g(q->queue_lock);
    ASSERT_TRUE(blk_queue_init_tags(q, 4, nullptr, BLK_TAG_ALLOC_FIFO) == 0);
  }
  request *got[8];
  // Asynchronous writes: at most two of four tags.
  queue_requests(bdev, p, 4, (int)REQ_WRITE);
  int n;
  {
    spin_lock_irqsave_guard g(q->queue_lock);
    n = start_tags(q, got, 8);
  }
  EXPECT_EQ(n, 2);
  {
    spin_lock_irqsave_guard g(q->queue_lock);
    for (int i = 0; i < n; i++) {
      EXPECT_EQ(blk_queue_find_tag(q, i), got[i]);
      __blk_end_request_all(got[i], 0);
    }
    test_disk_run(td);
  }
  // Synchronous reads use all four.
  queue_requests(bdev, p, 5, 0);
  {
    spin_lock_irqsave_guard g(q->queue_lock);
    n = start_tags(q, got, 8);
    EXPECT_EQ(n, 4);
    for (int i = 0; i < n; i++) __blk_end_request_all(got[i], 0);
    test_disk_run(td);
  }
  EXPECT_EQ(ends, 9);
  blk_queue_free_tags(q);
  __free_page(p);
  blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
  test_disk_destroy(td);
}

SELFTEST(blk_tag, resizing_and_adjusted_depth) {
  test_disk *td = test_disk_create({});
  if (!td) SELFTEST_SKIP("no memory for a test disk");
  request_queue *q = td->q;
  u64 seq = log_seq_now();
  {
  spin_lock_irqsave_guard g(q->queue_lock);
  q->nr_requests = 16;
  ASSERT_TRUE(blk_queue_init_tags(q, 64, nullptr, BLK_TAG_ALLOC_RR) == 0);
  EXPECT_EQ(q->queue_tags->max_depth, 32);
  EXPECT_EQ(logged_since(seq, "init_tag_map: adjusted depth to 32"), 1);
  request **index = q->queue_tags->tag_index;
  EXPECT_EQ(blk_queue_resize_tags(q, 16), 0);
  EXPECT_EQ(q->queue_tags->max_depth, 16);
  EXPECT_EQ(q->queue_tags->real_max_depth, 32);
  EXPECT_EQ(blk_queue_resize_tags(q, 32), 0);
  EXPECT_TRUE(q->queue_tags->tag_index == index);
  // Shared maps are not grown; a map of another queue is not taken.
  queue_tag_map *shared = blk_init_tags(8, BLK_TAG_ALLOC_FIFO);
  ASSERT_TRUE(shared != nullptr);
  shared->refcnt = 2;
  queue_tag_map *own = q->queue_tags;
  q->queue_tags = shared;
  EXPECT_EQ(blk_queue_resize_tags(q, 9), -EBUSY);
  q->queue_tags = own;
  shared->refcnt = 1;
  blk_free_tags(shared);
  EXPECT_TRUE(blk_queue_find_tag(q, 40) == nullptr);
  // Misuse is reported.
  static request fake;
  memset(&fake, 0, sizeof fake);
  INIT_LIST_HEAD(&fake.queuelist);
  fake.tag = 5;
  fake.cmd_flags = REQ_QUEUED;
  seq = log_seq_now();
  blk_queue_end_tag(q, &fake);
  EXPECT_EQ(logged_since(seq, "blk_queue_end_tag: tag 5 is missing"), 1);
  EXPECT_EQ(logged_since(seq, "blk_queue_end_tag: attempt to clear non-busy tag (5)"), 1);
  EXPECT_EQ(fake.tag, -1);
  blk_queue_free_tags(q);
  EXPECT_FALSE(blk_queue_flag(q, QUEUE_FLAG_QUEUED));
  }
  test_disk_destroy(td);
}
