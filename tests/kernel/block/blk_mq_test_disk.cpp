/*
 * Supplies a multi-queue driver whose answers the test dictates. A case creates the queue, with or
 * without a disk on top, sets the answer, hold and timeout fields of mq_test_disk, and submits
 * bios of at most one page. queue_one finds that structure through queuedata, notes the sector and
 * then refuses, keeps or ends the request; the bio's end function reports to the caller's counters
 * and frees what submission allocated. Held requests must be ended before the queue is torn down.
 */
#include "blk_mq_test_disk.h"

#include <veska/bdev.h>
#include <veska/bio.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/mm.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>

namespace {

constinit int mq_test_major;
constinit int mq_test_index;

int test_queue_one(mq_hw_queue *hctx, const mq_queue_data *bd) {
  auto *td = (mq_test_disk *)hctx->queue->queuedata;
  request *rq = bd->rq;
  if (td->nr_seen < 16) td->seen[td->nr_seen++] = blk_rq_pos(rq);
  if (td->answer) {
    if (td->answer == MQ_RQ_BUSY) blk_mq_stop_hw_queue(hctx);
    return td->answer;
  }
  blk_mq_start_request(rq);
  // Once 16 requests are held, further ones fall through and end at once.
  if (td->hold && td->nr_held < 16) {
    td->held[td->nr_held++] = rq;
    return MQ_RQ_QUEUED;
  }
  blk_mq_end_request(rq, 0);
  return MQ_RQ_QUEUED;
}

int test_on_timeout(request *rq, bool reserved) {
  (void)reserved;
  auto *td = (mq_test_disk *)rq->q->queuedata;
  td->nr_timeouts++;
  return td->timeout_answer;
}

constinit const mq_ops test_mq_ops = {
    .queue_one = test_queue_one,
    .cpu_to_queue = blk_mq_map_queue,
    .on_timeout = test_on_timeout,
    .poll = nullptr,
    .on_complete = nullptr,
    .hctx_init = nullptr,
    .hctx_exit = nullptr,
    .request_init = nullptr,
    .request_exit = nullptr,
};

constinit const gendisk_ops mq_test_disk_ops = {};

void end_counted(bio *b) {
  auto **p = (int **)b->bi_private;
  (*p[0])++;
  if (p[1]) *p[1] = b->bi_error;
  __free_page((page *)p[2]);
  kfree(p);
  bio_put(b);
}

}  // namespace

mq_test_disk *mq_test_disk_create(unsigned nr_hw, unsigned depth, bool with_disk) {
  auto *td = (mq_test_disk *)kzalloc(sizeof(mq_test_disk), GFP_KERNEL);
  if (!td) return nullptr;
  td->set.ops = &test_mq_ops;
  td->set.nr_hw_queues = nr_hw;
  td->set.queue_depth = depth;
  td->set.numa_node = -1;
  td->set.flags = MQ_F_SHOULD_MERGE;
  if (blk_mq_alloc_tag_set(&td->set)) {
    kfree(td);
    return nullptr;
  }
  td->q = blk_mq_init_queue(&td->set);
  if (IS_ERR(td->q)) {
    blk_mq_free_tag_set(&td->set);
    kfree(td);
    return nullptr;
  }
  // The callbacks reach td through queuedata, so it must be set before add_disk, which may already
  // send reads.
  td->q->queuedata = td;
  if (!with_disk) return td;
  if (!mq_test_major) {
    int m = register_blkdev(0, "blkmqtest");
    if (m > 0) mq_test_major = m;
  }
  td->disk = alloc_disk(1);
  if (!td->disk || !mq_test_major) {
    // The destroy function copes with a half-built disk: a null disk is skipped, and del_gendisk
    // runs only for one that was added.
    mq_test_disk_destroy(td);
    return nullptr;
  }
  td->disk->major = mq_test_major;
  td->disk->first_minor = mq_test_index;
  snprintf(td->disk->disk_name, DISK_NAME_LEN, "blkmq%d", mq_test_index++);
  td->disk->fops = &mq_test_disk_ops;
  td->disk->queue = td->q;
  td->disk->private_data = td;
  set_capacity(td->disk, 2048);
  add_disk(td->disk);
  return td;
}

void mq_test_disk_destroy(mq_test_disk *td) {
  for (int i = 0; i < td->nr_held; i++) blk_mq_end_request(td->held[i], 0);
  td->nr_held = 0;
  if (td->disk && (td->disk->flags & GENHD_FL_UP)) del_gendisk(td->disk);
  blk_cleanup_queue(td->q);
  if (td->disk) put_disk(td->disk);
  blk_mq_free_tag_set(&td->set);
  kfree(td);
}

int mq_test_submit(mq_test_disk *td, block_device *bdev, sector_t sector, int rw, int *ends, int *error,
                   unsigned bytes) {
  (void)td;
  bio *b = bio_alloc(GFP_KERNEL, 1);
  page *p = alloc_page(GFP_KERNEL);
  auto **priv = (int **)kzalloc(3 * sizeof(int *), GFP_KERNEL);
  if (!b || !p || !priv) return -ENOMEM;
  // The completion writes through ends and error, so both must outlive the request; error may be
  // null.
  priv[0] = ends;
  priv[1] = error;
  priv[2] = (int *)p;
  b->bi_bdev = bdev;
  b->bi_iter.bi_sector = sector;
  // With bytes 0 the bio carries no data, but the page still goes to end_counted to be freed.
  if (bytes) (void)bio_add_page(b, p, bytes, 0);
  b->bi_private = priv;
  b->bi_end_io = end_counted;
  return submit_bio(rw, b);
}
