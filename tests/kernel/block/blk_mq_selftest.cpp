// Multi-queue queues on the test driver: the tag allocator's layout, hints,
// round robin and reserved tags; tag sets, running with each queue_one
// answer, requeueing, nested freezes, timeouts, unique tags; and the "mq"
// directories' attributes.
#include <veska/bdev.h>
#include <veska/bio.h>
#include <veska/blk-mq.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/jiffies.h>
#include <veska/mm.h>
#include <veska/mmzone.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/workqueue.h>

#include "blk_mq_test_disk.h"
#include "log_search.h"

namespace {

// A hardware queue standing alone for the allocator's own cases.
struct lone_queue {
  mq_hw_queue hctx;
  mq_sw_queue ctx;
};

// Error pointers become null, so callers test for one value only. The open is paired with a
// blkdev_put in the same mode.
block_device *open_disk(mq_test_disk *td) {
  block_device *bdev = blkdev_get_by_dev(disk_devt(td->disk), FMODE_READ | FMODE_WRITE, nullptr);
  return IS_ERR(bdev) ? nullptr : bdev;
}

// As for the RAM test disk: a small board late in a full run keeps its
// memory for the cases after this one.
bool enough_memory() { return (unsigned long)global_page_state(NR_FREE_PAGES) >= 768; }

}  // namespace

// bits_per_word is a shift: depth 100 with shift 4 gives words of 16 tags, so six full words and a
// seventh holding 4. The expected wake counts equal depth / 8 kept between 1 and 8: 16 gives 2,
// 100 gives 12 and so 8, and 3 gives 0 and so 1.
SELFTEST(blk_mq_tag, bitmap_layout_by_depth) {
  struct {
    unsigned depth, shift, words, last_word_depth, wake;
  } cases[] = {
      {1, 5, 1, 1, 1}, {16, 2, 4, 4, 2}, {64, 4, 4, 16, 8}, {128, 5, 4, 32, 8}, {100, 4, 7, 4, 8}, {3, 5, 1, 3, 1},
  };
  for (auto &c : cases) {
    mq_bitmap_tags bt;
    ASSERT_TRUE(mq_bitmap_init(&bt, c.depth, -1, false) == 0);
    EXPECT_EQ(bt.bits_per_word, c.shift);
    EXPECT_EQ(bt.map_nr, c.words);
    EXPECT_EQ((unsigned)bt.map[bt.map_nr - 1].depth, c.last_word_depth);
    EXPECT_EQ(bt.wake_cnt, c.wake);
    EXPECT_EQ(bt.bs[7].wait_cnt, (int)c.wake);
    EXPECT_EQ(mq_bitmap_unused(&bt), c.depth);
    mq_bitmap_free(&bt);
  }
}

SELFTEST(blk_mq_tag, hint_in_last_word_wraps_to_word_zero) {
  mq_bitmap_tags bt;
  ASSERT_TRUE(mq_bitmap_init(&bt, 64, -1, false) == 0);
  bt.map[3].word = 0xffff;  // the last word full
  // With 16 tags a word, hint 56 points to bit 8 of word 3. That word is full, so the search goes
  // on in word 0 and returns tag 0.
  unsigned hint = 56;
  EXPECT_EQ(mq_bitmap_get(nullptr, &bt, &hint, MQ_TAG_ALLOC_FIFO), 0);
  // Starting from the hint itself moves the hint past the tag.
  hint = 5;
  EXPECT_EQ(mq_bitmap_get(nullptr, &bt, &hint, MQ_TAG_ALLOC_FIFO), 5);
  EXPECT_EQ(hint, 6u);
  // Full everywhere: failure resets the hint.
  for (unsigned i = 0; i < 4; i++) bt.map[i].word = 0xffff;
  // Hint 20 lies in word 1. After all four words fail, the hint must not stay at 20, so the next
  // search starts from tag 0.
  hint = 20;
  EXPECT_EQ(mq_bitmap_get(nullptr, &bt, &hint, MQ_TAG_ALLOC_FIFO), -1);
  EXPECT_EQ(hint, 0u);
  mq_bitmap_free(&bt);
}

SELFTEST(blk_mq_tag, round_robin_release_keeps_hint) {
  mq_tags *tags = mq_tags_init(16, 0, -1, MQ_TAG_ALLOC_RR);
  ASSERT_TRUE(tags != nullptr);
  auto *lq = (lone_queue *)kzalloc(sizeof(lone_queue), GFP_KERNEL);
  ASSERT_TRUE(lq != nullptr);
  lq->hctx.tags = tags;
  unsigned hint = 0;
  int a = mq_bitmap_get(nullptr, &tags->bitmap_tags, &hint, MQ_TAG_ALLOC_RR);
  int b = mq_bitmap_get(nullptr, &tags->bitmap_tags, &hint, MQ_TAG_ALLOC_RR);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(hint, 2u);
  // Tag 0 is free again, but the hint stays at 2; round robin moves on through the map before it
  // reuses a freed tag.
  mq_put_tag(&lq->hctx, 0, &hint);
  EXPECT_EQ(hint, 2u);
  // The next tag is the one after, not the freed one.
  EXPECT_EQ(mq_bitmap_get(nullptr, &tags->bitmap_tags, &hint, MQ_TAG_ALLOC_RR), 2);
  // First fit: a release becomes the hint.
  tags->alloc_policy = MQ_TAG_ALLOC_FIFO;
  // The policy is read from the map at release, so changing it on a live map takes effect with
  // this call: freeing tag 1 pulls the hint back from 3 to 1.
  mq_put_tag(&lq->hctx, 1, &hint);
  EXPECT_EQ(hint, 1u);
  kfree(lq);
  mq_tags_free(tags);
}

SELFTEST(blk_mq_tag, reserved_without_reserved_tags_warns_once) {
  mq_tags *tags = mq_tags_init(8, 0, -1, MQ_TAG_ALLOC_FIFO);
  ASSERT_TRUE(tags != nullptr);
  auto *lq = (lone_queue *)kzalloc(sizeof(lone_queue), GFP_KERNEL);
  ASSERT_TRUE(lq != nullptr);
  lq->hctx.tags = tags;
  mq_alloc_data data = {.q = nullptr, .gfp = GFP_KERNEL, .reserved = true, .ctx = &lq->ctx, .hctx = &lq->hctx};
  u64 seq = log_seq_now();
  EXPECT_EQ(mq_get_tag(&data), MQ_TAG_FAIL);
  EXPECT_EQ(mq_get_tag(&data), MQ_TAG_FAIL);
  EXPECT_EQ(logged_since(seq, "block/blk-mq-tag"), 1);
  // Normal tags come after the reserved ones; the "tags" text counts them.
  mq_tags *with = mq_tags_init(8, 2, -1, MQ_TAG_ALLOC_FIFO);
  ASSERT_TRUE(with != nullptr);
  lq->hctx.tags = with;
  // The two reserved tags are numbers 0 and 1, so the first normal one is 2, found at bit 0 of the
  // normal bitmap and moved up by the reserved count.
  data.reserved = false;
  data.gfp = GFP_ATOMIC;
  EXPECT_EQ(mq_get_tag(&data), 2u);
  data.reserved = true;
  EXPECT_EQ(mq_get_tag(&data), 0u);
  char *buf = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);
  ASSERT_TRUE(buf != nullptr);
  mq_tag_sysfs_show(with, buf);
  // Of 8 tags 6 are normal; one normal and one reserved are taken, which leaves 5 and 1. The shift
  // 0 means one tag a word for so small a map.
  EXPECT_TRUE(strcmp(buf, "nr_tags=8, reserved_tags=2, bits_per_word=0\nnr_free=5, nr_reserved=1\nactive_queues=0\n") ==
              0);
  // The depth given includes the reserved tags: 11 less 2 is 9, more than the map holds, while 6
  // less 2 leaves the normal bitmap 4 deep.
  EXPECT_EQ(mq_tags_set_depth(with, 11), -EINVAL);
  EXPECT_EQ(mq_tags_set_depth(with, 6), 0);
  EXPECT_EQ(with->bitmap_tags.depth, 4u);
  kfree(buf);
  kfree(lq);
  mq_tags_free(with);
  mq_tags_free(tags);
}

SELFTEST(blk_mq, tag_set_checks_and_depth_limit) {
  static constinit const mq_ops no_cpu_map = {};
  mq_tag_set bad[4] = {};
  bad[0].nr_hw_queues = 0, bad[0].queue_depth = 4;
  bad[1].nr_hw_queues = 1, bad[1].queue_depth = 0;
  bad[2].nr_hw_queues = 1, bad[2].queue_depth = 2, bad[2].reserved_tags = 2;
  bad[3].nr_hw_queues = 1, bad[3].queue_depth = 4, bad[3].ops = &no_cpu_map;
  for (auto &s : bad) EXPECT_EQ(blk_mq_alloc_tag_set(&s), -EINVAL);
  // 10240 requests need well over 2 MiB.
  if ((unsigned long)global_page_state(NR_FREE_PAGES) < 1200) SELFTEST_SKIP("no memory for a large tag set");
  // The test driver's operations table is private to its own file, so a small queue is made just
  // to borrow the pointer.
  mq_test_disk *td = mq_test_disk_create(1, 4, false);
  ASSERT_TRUE(td != nullptr);
  mq_tag_set set = {};
  set.ops = td->set.ops;
  set.nr_hw_queues = 1;
  set.queue_depth = 20000;
  set.numa_node = -1;
  u64 seq = log_seq_now();
  int err = blk_mq_alloc_tag_set(&set);
  EXPECT_EQ(logged_since(seq, "blk-mq: reduced tag depth to 10240"), 1);
  // Both outcomes are right, depending on free memory. On success the set holds the depth in fact
  // reached, for example 5120 after one halving.
  if (!err) {
    EXPECT_TRUE(set.queue_depth <= 10240);
    // A smaller board halves the depth until the requests fit.
    if (set.queue_depth < 10240) EXPECT_EQ(logged_since(seq, "blk-mq: reduced tag depth (10240 -> "), 1);
    blk_mq_free_tag_set(&set);
  } else {
    EXPECT_EQ(err, -ENOMEM);
    EXPECT_EQ(logged_since(seq, "blk-mq: failed to allocate request map"), 1);
  }
  mq_test_disk_destroy(td);
}

SELFTEST(blk_mq, queue_one_answers) {
  if (!enough_memory()) SELFTEST_SKIP("no memory for a test disk");
  mq_test_disk *td = mq_test_disk_create(1, 8, true);
  ASSERT_TRUE(td != nullptr);
  block_device *bdev = open_disk(td);
  ASSERT_TRUE(bdev != nullptr);
  mq_hw_queue *hctx = td->q->queue_hw_ctx[0];
  int ends = 0, error = 0;
  // Served at once.
  EXPECT_EQ(mq_test_submit(td, bdev, 8, 0, &ends, &error), -1);
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(error, 0);
  // Busy: requests come back on the next run in the same order.
  blk_mq_stop_hw_queue(hctx);
  // While the queue is stopped the requests collect. Their starts lie 10 sectors apart; the count
  // of 3 below needs them to stay separate, though the set allows merging.
  for (int i = 0; i < 3; i++) (void)mq_test_submit(td, bdev, 100 + (sector_t)i * 10, 0, &ends, nullptr);
  td->answer = MQ_RQ_BUSY;
  td->nr_seen = 0;
  blk_mq_start_hw_queue(hctx);
  // The driver notes a request before it answers, then stops the queue itself on busy. So the run
  // offers sector 100, gets it back and does not go on to 110 or 120; no bio ends.
  EXPECT_EQ(td->nr_seen, 1);
  EXPECT_TRUE(blk_mq_hctx_stopped(hctx));
  EXPECT_EQ(ends, 1);
  td->answer = 0;
  td->nr_seen = 0;
  // Starting clears the stop left by the driver and runs the queue again, the refused request
  // first. Three more ends bring the count from 1 to 4.
  blk_mq_start_hw_queue(hctx);
  EXPECT_EQ(td->nr_seen, 3);
  EXPECT_EQ(td->seen[0], 100u);
  EXPECT_EQ(td->seen[1], 110u);
  EXPECT_EQ(td->seen[2], 120u);
  EXPECT_EQ(ends, 4);
  // An error answer and an unknown one both end the request with -EIO.
  struct {
    int answer;
    int messages;
  } cases[] = {{MQ_RQ_ERROR, 0}, {7, 1}};
  for (auto &c : cases) {
    td->answer = c.answer;
    u64 seq = log_seq_now();
    // Cleared each round, or the -EIO of the first case would let the second pass unproven.
    error = 0;
    (void)mq_test_submit(td, bdev, 300, 0, &ends, &error);
    EXPECT_EQ(error, -EIO);
    EXPECT_EQ(logged_since(seq, "blk-mq: bad return on queue: 7"), c.messages);
  }
  td->answer = 0;
  EXPECT_TRUE(hctx->run > 0);
  EXPECT_TRUE(hctx->queued >= 6);
  blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
  mq_test_disk_destroy(td);
}

SELFTEST(blk_mq, requeue_list_and_kick) {
  if (!enough_memory()) SELFTEST_SKIP("no memory for a test disk");
  mq_test_disk *td = mq_test_disk_create(1, 8, true);
  ASSERT_TRUE(td != nullptr);
  block_device *bdev = open_disk(td);
  ASSERT_TRUE(bdev != nullptr);
  int ends = 0;
  td->hold = true;
  (void)mq_test_submit(td, bdev, 40, 0, &ends, nullptr);
  ASSERT_TRUE(td->nr_held == 1);
  // Taken off held[], because mq_test_disk_destroy ends whatever is still there and would end this
  // one twice.
  request *rq = td->held[--td->nr_held];
  EXPECT_TRUE(blk_mq_request_started(rq));
  blk_mq_requeue_request(rq);
  EXPECT_TRUE(!blk_mq_request_started(rq));
  td->nr_seen = 0;
  td->hold = false;
  blk_mq_kick_requeue_list(td->q);
  flush_workqueue(kblockd_workqueue);
  EXPECT_EQ(td->nr_seen, 1);
  EXPECT_EQ(td->seen[0], 40u);
  EXPECT_EQ(ends, 1);
  // Aborting ends what waits there with -EIO.
  td->hold = true;
  int error = 0;
  (void)mq_test_submit(td, bdev, 48, 0, &ends, &error);
  ASSERT_TRUE(td->nr_held == 1);
  rq = td->held[--td->nr_held];
  // This request goes to the list still started, and no kick comes between, since the worker could
  // take it before the abort does.
  blk_mq_add_to_requeue_list(rq, false);
  blk_mq_abort_requeue_list(td->q);
  EXPECT_EQ(error, -EIO);
  EXPECT_EQ(ends, 2);
  td->hold = false;
  blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
  mq_test_disk_destroy(td);
}

SELFTEST(blk_mq, nested_freeze_and_nr_requests) {
  if (!enough_memory()) SELFTEST_SKIP("no memory for a test disk");
  mq_test_disk *td = mq_test_disk_create(1, 8, false);
  ASSERT_TRUE(td != nullptr);
  request_queue *q = td->q;
  request *rq = blk_mq_alloc_request(q, 0, GFP_KERNEL, false);
  ASSERT_TRUE(!IS_ERR(rq));
  blk_mq_free_request(rq);
  // Freezes count: two need two unfreezes, so after the first unfreeze allocation must still fail.
  // The tries use GFP_ATOMIC because a sleeping one would wait for an unfreeze that only this
  // thread can give.
  blk_mq_freeze_queue(q);
  blk_mq_freeze_queue(q);
  EXPECT_TRUE(IS_ERR(blk_mq_alloc_request(q, 0, GFP_ATOMIC, false)));
  blk_mq_unfreeze_queue(q);
  EXPECT_TRUE(IS_ERR(blk_mq_alloc_request(q, 0, GFP_ATOMIC, false)));
  blk_mq_unfreeze_queue(q);
  rq = blk_mq_alloc_request(q, 0, GFP_ATOMIC, false);
  ASSERT_TRUE(!IS_ERR(rq));
  // Eight tags: the ninth request without sleeping fails with -EAGAIN.
  request *more[8];
  more[0] = rq;
  for (int i = 1; i < 8; i++) {
    more[i] = blk_mq_alloc_request(q, 0, GFP_ATOMIC, false);
    ASSERT_TRUE(!IS_ERR(more[i]));
  }
  EXPECT_EQ(PTR_ERR(blk_mq_alloc_request(q, 0, GFP_ATOMIC, false)), -EAGAIN);
  for (auto *r : more) blk_mq_free_request(r);
  // The request limit follows the tags, never beyond the set's depth.
  EXPECT_EQ(mq_update_nr_requests(q, 9), -EINVAL);
  EXPECT_EQ(mq_update_nr_requests(q, 4), 0);
  EXPECT_EQ(q->nr_requests, 4ul);
  EXPECT_EQ(q->queue_hw_ctx[0]->tags->bitmap_tags.depth, 4u);
  mq_test_disk_destroy(td);
}

SELFTEST(blk_mq, timeouts_through_on_timeout) {
  if (!enough_memory()) SELFTEST_SKIP("no memory for a test disk");
  mq_test_disk *td = mq_test_disk_create(1, 8, true);
  ASSERT_TRUE(td != nullptr);
  block_device *bdev = open_disk(td);
  ASSERT_TRUE(bdev != nullptr);
  struct {
    int answer;
    bool completes;
    int messages;
  } cases[] = {{MQ_EH_HANDLED, true, 0}, {MQ_EH_RESET_TIMER, false, 0}, {MQ_EH_NOT_HANDLED, false, 0}, {5, false, 1}};
  int ends = 0;
  // Only the handled answer makes the scan end the request. After the other three it still belongs
  // to the driver, and the test ends it by hand.
  for (auto &c : cases) {
    td->hold = true;
    int before = ends;
    (void)mq_test_submit(td, bdev, 64, 0, &ends, nullptr);
    ASSERT_TRUE(td->nr_held == 1);
    request *rq = td->held[0];
    td->timeout_answer = c.answer;
    rq->deadline = jiffies - 1;
    u64 seq = log_seq_now();
    int timeouts = td->nr_timeouts;
    mq_timeout_scan(td->q);
    EXPECT_EQ(td->nr_timeouts, timeouts + 1);
    EXPECT_EQ(ends, before + (c.completes ? 1 : 0));
    EXPECT_EQ(logged_since(seq, "block: bad eh return: 5"), c.messages);
    if (c.completes) {
      td->nr_held = 0;
      continue;
    }
    // A reset timer clears the complete bit and sets a new deadline.
    if (c.answer == MQ_EH_RESET_TIMER) {
      EXPECT_EQ(rq->atomic_flags & 1u, 0u);
      EXPECT_TRUE(time_after(rq->deadline, jiffies));
    }
    // Bit 0 is cleared in case the timeout left it set; after a reset it is already clear and
    // nothing changes.
    rq->atomic_flags &= ~1u;
    td->nr_held = 0;
    blk_mq_end_request(rq, 0);
    EXPECT_EQ(ends, before + 1);
  }
  td->hold = false;
  blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
  mq_test_disk_destroy(td);
}

SELFTEST(blk_mq, unique_tag_names_queue_and_tag) {
  if (!enough_memory()) SELFTEST_SKIP("no memory for a test disk");
  mq_test_disk *td = mq_test_disk_create(3, 8, false);
  ASSERT_TRUE(td != nullptr);
  request_queue *q = td->q;
  request *rq = blk_mq_alloc_request(q, 0, GFP_KERNEL, false);
  ASSERT_TRUE(!IS_ERR(rq));
  // The queue number sits in the upper 16 bits and the tag in the lower 16. This request is on
  // queue 0, so the result is the tag alone.
  EXPECT_EQ(blk_mq_unique_tag(rq), (u32)rq->tag);
  EXPECT_EQ(blk_mq_tag_to_rq(q->queue_hw_ctx[0]->tags, (unsigned)rq->tag), rq);
  s32 tag = rq->tag;
  rq->tag = 5;
  // The queue comes from the map of CPU numbers, so pointing CPU 0 to queue 2 is enough: 2 << 16
  // with tag 5 is 0x00020005.
  q->mq_map[0] = 2;
  EXPECT_EQ(blk_mq_unique_tag(rq), 0x00020005u);
  EXPECT_EQ(blk_mq_unique_tag_to_hwq(0x00020005u), 2);
  q->mq_map[0] = 0;
  // Both the map and the tag must be put back before the free, which returns the tag named in
  // rq->tag to the queue's map.
  rq->tag = tag;
  // Only the queue CPU 0 maps to keeps a request map.
  EXPECT_TRUE(q->queue_hw_ctx[0]->tags != nullptr);
  EXPECT_TRUE(q->queue_hw_ctx[1]->tags == nullptr);
  EXPECT_EQ(q->queue_hw_ctx[2]->nr_ctx, 0u);
  blk_mq_free_request(rq);
  mq_test_disk_destroy(td);
}

SELFTEST(blk_mq_sysfs, directories_and_attributes) {
  if (!enough_memory()) SELFTEST_SKIP("no memory for a test disk");
  mq_test_disk *td = mq_test_disk_create(2, 8, true);
  ASSERT_TRUE(td != nullptr);
  request_queue *q = td->q;
  mq_hw_queue *h0 = q->queue_hw_ctx[0], *h1 = q->queue_hw_ctx[1];
  ASSERT_TRUE(q->mq_sysfs_init_done);
  EXPECT_TRUE(q->mq_kobj.state_in_sysfs);
  EXPECT_TRUE(strcmp(q->mq_kobj.name, "mq") == 0);
  EXPECT_TRUE(h0->kobj.state_in_sysfs && strcmp(h0->kobj.name, "0") == 0);
  EXPECT_TRUE(q->queue_ctx[0].kobj.state_in_sysfs && strcmp(q->queue_ctx[0].kobj.name, "cpu0") == 0);
  // A hardware queue without contexts has no directory.
  EXPECT_TRUE(!h1->kobj.state_in_sysfs);
  char *buf = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);
  ASSERT_TRUE(buf != nullptr);
  // Finds an attribute by name and calls its show function directly. The buffer is zeroed first,
  // so text left by an earlier call can't match, and a missing name gives -1 and an empty string.
  auto show = [&](kobject *kobj, const char *name) -> ssize_t {
    memset(buf, 0, PAGE_SIZE);
    for (attribute **a = kobj->ktype->default_attrs; *a; a++)
      if (strcmp((*a)->name, name) == 0) return kobj->ktype->sysfs_ops->show(kobj, *a, buf);
    return -1;
  };
  h0->dispatched[0] = 3;
  // Slot 0 is labelled 0 and slot i above it 1 << (i - 1), so slot 9 prints as 256. Ten slots give
  // ten lines.
  h0->dispatched[9] = 7;
  ssize_t n = show(&h0->kobj, "dispatched");
  ASSERT_TRUE(n > 0);
  int lines = 0;
  for (ssize_t i = 0; i < n; i++) lines += buf[i] == '\n';
  EXPECT_EQ(lines, 10);
  EXPECT_TRUE(strncmp(buf, "       0\t3\n       1\t", 20) == 0);
  EXPECT_TRUE(strstr(buf, "     256\t7\n") != nullptr);
  show(&h0->kobj, "cpu_list");
  EXPECT_TRUE(strcmp(buf, "0\n") == 0);
  show(&h0->kobj, "io_poll");
  EXPECT_TRUE(strcmp(buf, "invoked=0, success=0\n") == 0);
  show(&h0->kobj, "active");
  EXPECT_TRUE(strcmp(buf, "0\n") == 0);
  show(&h0->kobj, "tags");
  EXPECT_TRUE(strncmp(buf, "nr_tags=8, reserved_tags=0, bits_per_word=1\n", 44) == 0);
  show(&q->queue_ctx[0].kobj, "completed");
  EXPECT_TRUE(strcmp(buf, "0 0\n") == 0);
  show(&q->queue_ctx[0].kobj, "rq_list");
  EXPECT_TRUE(strcmp(buf, "CTX pending:\n") == 0);
  // A long pending list is cut below a page with the ellipsis.
  constexpr int N = 500;
  // Bare list nodes take the place of requests, so the show function may use their links and
  // addresses but no request field. The queue must not run while they are on dispatch, or the
  // driver would be handed them.
  auto *fake = (list_head *)kzalloc(N * sizeof(list_head), GFP_KERNEL);
  ASSERT_TRUE(fake != nullptr);
  for (int i = 0; i < N; i++) list_add_tail(&fake[i], &h0->dispatch);
  n = show(&h0->kobj, "pending");
  // The head is emptied before the nodes are freed, or dispatch would point into freed memory.
  INIT_LIST_HEAD(&h0->dispatch);
  kfree(fake);
  EXPECT_TRUE(n > 0 && n < 4096);
  EXPECT_TRUE(strncmp(buf, "HCTX pending:\n\t", 15) == 0);
  EXPECT_TRUE(n >= 5 && strcmp(buf + n - 5, "\t...\n") == 0);
  h0->dispatched[0] = h0->dispatched[9] = 0;
  // Polling needs a driver that polls: this one does not.
  for (attribute **a = q->kobj.ktype->default_attrs; *a; a++)
    if (strcmp((*a)->name, "io_poll") == 0) EXPECT_EQ(q->kobj.ktype->sysfs_ops->store(&q->kobj, *a, "1", 1), -EINVAL);
  kfree(buf);
  mq_test_disk_destroy(td);
}

SELFTEST(blk_mq, flush_sequence_borrows_a_tag) {
  if (!enough_memory()) SELFTEST_SKIP("no memory for a test disk");
  mq_test_disk *td = mq_test_disk_create(1, 8, true);
  ASSERT_TRUE(td != nullptr);
  // The queue declares flush but not unit access, so a write with REQ_FUA has to be made from a
  // data write and a later flush.
  blk_queue_flush(td->q, (unsigned)REQ_FLUSH);
  block_device *bdev = open_disk(td);
  ASSERT_TRUE(bdev != nullptr);
  const sector_t FLUSH = (sector_t)-1;
  struct {
    unsigned rw, bytes;
    int nr_seen;
    sector_t seen[3];
  } cases[] = {
      // Flush, data, and a flush after it for the unit access the disk lacks.
      {WRITE_FLUSH | (unsigned)REQ_FUA, 512, 3, {FLUSH, 16, FLUSH}},
      {WRITE_FLUSH, 0, 1, {FLUSH}},
      {WRITE_SYNC | (unsigned)REQ_FUA, 512, 2, {16, FLUSH}},
  };
  for (auto &c : cases) {
    int ends = 0, error = 1;
    td->nr_seen = 0;
    (void)mq_test_submit(td, bdev, 16, (int)c.rw, &ends, &error, c.bytes);
    // Later steps of a sequence may run from kblockd, so the worker is flushed until the bio ends;
    // after eight tries the check fails instead of hanging.
    for (int i = 0; i < 8 && !ends; i++) flush_workqueue(kblockd_workqueue);
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(td->nr_seen, c.nr_seen);
    for (int i = 0; i < c.nr_seen && i < td->nr_seen; i++) EXPECT_EQ(td->seen[i], c.seen[i]);
  }
  // Every tag is back.
  EXPECT_EQ(mq_bitmap_unused(&td->q->queue_hw_ctx[0]->tags->bitmap_tags), 8u);
  blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
  mq_test_disk_destroy(td);
}
