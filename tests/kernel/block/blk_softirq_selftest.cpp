// Request timeouts and softirq completion on the RAM test disk (a held
// request started by hand), and the block poller's budget and order.
#include <veska/bio.h>
#include <veska/blkdev.h>
#include <veska/bottom_half.h>
#include <veska/delay.h>
#include <veska/errno.h>
#include <veska/interrupt.h>
#include <veska/jiffies.h>
#include <veska/mm.h>
#include <veska/selftest.h>
#include <veska/string.h>

#include "../../block/blk.h"
#include "blk_test_disk.h"
#include "log_search.h"

namespace {

int done_calls, timed_out_calls, timed_out_answer;
int bio_ends;

void count_done(request *rq) {
  done_calls++;
  blk_end_request_all(rq, 0);
}
int count_timed_out(request *) {
  timed_out_calls++;
  return timed_out_answer;
}
void count_bio_end(bio *b) {
  bio_ends++;
  bio_put(b);
}

// One read submitted to a held disk and started as its driver would.
request *start_one(test_disk *td, block_device *bdev, page *p) {
  bio *b = bio_alloc(GFP_KERNEL, 1);
  if (!b) return nullptr;
  b->bi_bdev = bdev;
  b->bi_iter.bi_sector = 0;
  (void)bio_add_page(b, p, 512, 0);
  b->bi_end_io = count_bio_end;
  (void)submit_bio(0, b);
  spin_lock_irqsave_guard g(td->q->queue_lock);
  return blk_fetch_request(td->q);
}

}  // namespace

SELFTEST(blk_softirq, timeouts_and_single_completion) {
  test_disk_config cfg;
  cfg.hold = true;
  test_disk *td = test_disk_create(cfg);
  if (!td) SELFTEST_SKIP("no memory for a test disk");
  block_device *bdev = test_disk_open(td);
  ASSERT_TRUE(bdev != nullptr);
  page *p = alloc_page(GFP_KERNEL);
  ASSERT_TRUE(p != nullptr);
  request_queue *q = td->q;
  blk_queue_softirq_done(q, count_done);
  blk_queue_rq_timed_out(q, count_timed_out);
  blk_queue_rq_timeout(q, 60 * HZ);
  done_calls = timed_out_calls = bio_ends = 0;

  request *rq = start_one(td, bdev, p);
  ASSERT_TRUE(rq != nullptr);
  // On the timeout list; the timer at most 5 s ahead (rounded to a second).
  EXPECT_FALSE(list_empty(&rq->timeout_list));
  EXPECT_TRUE(timer_pending(&q->timeout));
  // (Five seconds, rounded up to a whole second, plus the timer's slack.)
  EXPECT_TRUE(q->timeout.expires - jiffies <= 500 + HZ + 4);
  EXPECT_TRUE(rq->deadline - jiffies > 500 + HZ + 4);

  // "Reset the timer": kept, back on the list, not complete.
  timed_out_answer = BLK_EH_RESET_TIMER;
  {
    spin_lock_irqsave_guard g(q->queue_lock);
    blk_abort_request(rq);
  }
  EXPECT_EQ(timed_out_calls, 1);
  EXPECT_FALSE(list_empty(&rq->timeout_list));
  EXPECT_EQ(rq->atomic_flags & 1u, 0u);

  // "Not handled": left to the driver, off the list, the complete bit set,
  // so a late completion from the driver does nothing.
  timed_out_answer = BLK_EH_NOT_HANDLED;
  {
    spin_lock_irqsave_guard g(q->queue_lock);
    blk_abort_request(rq);
  }
  EXPECT_EQ(timed_out_calls, 2);
  EXPECT_TRUE(list_empty(&rq->timeout_list));
  {
    bh_guard b;
    blk_complete_request(rq);
  }
  EXPECT_EQ(done_calls, 0);

  // Cleared again, the driver's completion runs through the softirq once.
  blk_clear_rq_complete(rq);
  {
    bh_guard b;
    blk_complete_request(rq);
    blk_complete_request(rq);
  }
  for (int i = 0; i < 50 && !done_calls; i++) msleep(1);
  EXPECT_EQ(done_calls, 1);
  EXPECT_EQ(bio_ends, 1);

  // An answer outside the three is reported.
  rq = start_one(td, bdev, p);
  ASSERT_TRUE(rq != nullptr);
  timed_out_answer = 7;
  u64 seq = log_seq_now();
  {
    spin_lock_irqsave_guard g(q->queue_lock);
    blk_abort_request(rq);
    blk_clear_rq_complete(rq);
    blk_rq_timer_delete(rq);
    __blk_end_request_all(rq, 0);
  }
  EXPECT_EQ(logged_since(seq, "block: bad eh return: 7"), 1);
  EXPECT_EQ(bio_ends, 2);
  blk_queue_rq_timed_out(q, nullptr);
  __free_page(p);
  blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
  test_disk_destroy(td);
}

namespace {

blk_iopoll poll_a, poll_b;
char order[32];
int order_len, a_full_runs;

int poll_a_fn(blk_iopoll *iop, int budget) {
  if (order_len < 31) order[order_len++] = 'a';
  if (a_full_runs-- > 0) return budget;
  blk_iopoll_complete(iop);
  return 0;
}
int poll_b_fn(blk_iopoll *iop, int) {
  if (order_len < 31) order[order_len++] = 'b';
  blk_iopoll_complete(iop);
  return 1;
}

}  // namespace

SELFTEST(blk_softirq, poller_weight_and_budget) {
  blk_iopoll_init(&poll_a, 64, poll_a_fn);
  blk_iopoll_init(&poll_b, 64, poll_b_fn);
  // New pollers are disabled until enabled.
  EXPECT_FALSE(blk_iopoll_sched_prep(&poll_a));
  blk_iopoll_enable(&poll_a);
  blk_iopoll_enable(&poll_b);
  memset(order, 0, sizeof order);
  order_len = 0;
  a_full_runs = 5;
  u32 runs = softirq_run_count[BLOCK_IOPOLL_SOFTIRQ];
  {
    bh_guard b;
    ASSERT_TRUE(blk_iopoll_sched_prep(&poll_a));
    blk_iopoll_sched(&poll_a);
    ASSERT_TRUE(blk_iopoll_sched_prep(&poll_b));
    blk_iopoll_sched(&poll_b);
    EXPECT_FALSE(blk_iopoll_sched_prep(&poll_a));  // already claimed
  }
  for (int i = 0; i < 50 && order_len < 7; i++) msleep(1);
  // a used its weight and went behind b; four full runs spend the budget of
  // 256, so the softirq comes back for the rest.
  order[order_len] = 0;
  EXPECT_STREQ(order, "abaaaaa");
  EXPECT_TRUE(softirq_run_count[BLOCK_IOPOLL_SOFTIRQ] - runs >= 2);
  blk_iopoll_disable(&poll_a);
  EXPECT_FALSE(blk_iopoll_sched_prep(&poll_a));
}
