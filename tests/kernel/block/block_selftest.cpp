// The block core on the running kernel: bios and bio sets, queue limits,
// the scheduler framework and deadline, request allocation, plugging,
// piecewise completion, flush sequencing and the disk registry, mostly on
// the RAM test disk.
#include <veska/bio.h>
#include <veska/blkdev.h>
#include <veska/delay.h>
#include <veska/elevator.h>
#include <veska/errno.h>
#include <veska/genhd.h>
#include <veska/iocontext.h>
#include <veska/kobject.h>
#include <veska/ioprio.h>
#include <veska/mm.h>
#include <veska/printk.h>
#include <veska/random.h>
#include <veska/sched.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/string.h>

#include "../../block/blk.h"
#include "blk_test_disk.h"
#include "log_search.h"

namespace {

// For bios whose end the test does not watch. The submitter keeps its reference and puts the bio
// itself.
void nop_end_io(bio *) {}

// Shared by several tests, so each one sets it to zero before it submits or ends a bio.
int ended;
void count_end_io(bio *b) {
  ended++;
  (void)b;
}

}  // namespace

// --- bios ------------------------------------------------------------------------

SELFTEST(block, bio_vector_classes) {
  // The sizes sit on both sides of the class borders: 4 still fits the inline vectors and 5 does
  // not, 16 and 17 fall into different classes, and 257 is more than the largest class holds, so
  // the allocation is refused.
  static const struct {
    int nr;
    unsigned idx;  // class index, 15 for the inline vectors
    bool ok;
  } cases[] = {{0, 15, true}, {1, 15, true}, {4, 15, true}, {5, 2, true}, {16, 2, true},
               {17, 3, true}, {129, 5, true}, {256, 5, true}, {257, 0, false}};
  for (const auto &c : cases) {
    bio *b = bio_alloc(GFP_KERNEL, c.nr);
    EXPECT_EQ(b != nullptr, c.ok);
    if (!b) continue;
    EXPECT_EQ(bio_pool_idx(b), c.idx);
    EXPECT_EQ(bio_flagged(b, BIO_OWNS_VEC), c.idx != 15);
    // The limit is the number asked for, not the size of the class: a bio for 5 vectors takes no
    // more than 5, though its class also serves 16.
    EXPECT_EQ(b->bi_max_vecs, c.nr);
    bio_put(b);
  }
}

// Sets with equal front padding, here 64, use one slab cache, and a set with 128 gets another. The
// shared cache must outlive the first set that is freed, which the allocation from b after
// bioset_free(a) shows.
SELFTEST(block, bio_sets_share_a_slab_by_padding) {
  bio_set *a = bioset_create(2, 64), *b = bioset_create(2, 64), *c = bioset_create(2, 128);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(bioset_slab_cache(a), bioset_slab_cache(b));
  EXPECT_NE(bioset_slab_cache(a), bioset_slab_cache(c));
  bioset_free(a);
  // The other set's cache lives on.
  bio *x = bio_alloc_bioset(GFP_KERNEL, 1, b);
  EXPECT_TRUE(x != nullptr);
  if (x) bio_put(x);
  bioset_free(b);
  bioset_free(c);
}

// The bio has room for one entry. Bytes 0 to 511 and 512 to 1023 of the same page join into one
// entry of 1024 bytes, so the second call succeeds although the table is full.
SELFTEST(block, bio_add_page_merges_into_the_last_entry) {
  page *p = alloc_page(GFP_KERNEL);
  ASSERT_TRUE(p);
  bio *b = bio_alloc(GFP_KERNEL, 1);
  EXPECT_EQ(bio_add_page(b, p, 512, 0), 512);
  // Full, but the next fragment continues the last entry.
  EXPECT_EQ(bio_add_page(b, p, 512, 512), 512);
  EXPECT_EQ(b->bi_vcnt, 1);
  EXPECT_EQ(b->bi_io_vec[0].bv_len, 1024u);
  // Offset 2048 leaves a gap after byte 1023, so this would need a second entry. The call adds
  // nothing and returns 0, and the size stays at 1024.
  EXPECT_EQ(bio_add_page(b, p, 512, 2048), 0);
  EXPECT_EQ(b->bi_iter.bi_size, 1024u);
  bio_put(b);
  __free_page(p);
}

// A parent with two chained children needs three ends, its own and one for each child, in whatever
// order they come. Here its own comes second, so count_end_io runs only when c2 ends. The children
// are not touched again after their bio_endio.
SELFTEST(block, chained_parent_ends_after_its_children) {
  ended = 0;
  bio *parent = bio_alloc(GFP_KERNEL, 0), *c1 = bio_alloc(GFP_KERNEL, 0), *c2 = bio_alloc(GFP_KERNEL, 0);
  parent->bi_end_io = count_end_io;
  bio_chain(c1, parent);
  bio_chain(c2, parent);
  bio_endio(c1);
  EXPECT_EQ(ended, 0);
  bio_endio(parent);
  EXPECT_EQ(ended, 0);
  // The error is set on a child, and the parent must report it although its own part ended without
  // one.
  c2->bi_error = -EIO;
  bio_endio(c2);
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(parent->bi_error, -EIO);
  bio_put(parent);
}

// Two pages make 16 sectors from sector 100. Splitting off 4 leaves the front at 100 and moves the
// original to 104 with 12 sectors left, 4 * 512 = 2048 bytes into its first page.
SELFTEST(block, split_and_advance) {
  page *p = alloc_pages(GFP_KERNEL, 1);
  ASSERT_TRUE(p);
  bio *b = bio_alloc(GFP_KERNEL, 2);
  b->bi_iter.bi_sector = 100;
  bio_add_page(b, p, 4096, 0);
  bio_add_page(b, p + 1, 4096, 0);
  bio *front = bio_split(b, 4, GFP_KERNEL, fs_bio_set);
  ASSERT_TRUE(front);
  EXPECT_EQ(front->bi_iter.bi_sector, 100u);
  EXPECT_EQ(bio_sectors(front), 4u);
  EXPECT_EQ(b->bi_iter.bi_sector, 104u);
  EXPECT_EQ(bio_sectors(b), 12u);
  EXPECT_EQ(b->bi_iter.bi_bvec_done, 2048u);
  bio_put(front);
  bio_put(b);
  // A discard moves only its range.
  bio *d = bio_alloc(GFP_KERNEL, 1);
  d->bi_rw = (u32)REQ_DISCARD;
  // A discard has a size but no data pages, so advancing must not walk the vector table: the
  // sector moves from 0 to 16, 48 sectors remain, and the index and the bytes done stay zero.
  d->bi_iter.bi_size = 64 << 9;
  bio_advance(d, 16 << 9);
  EXPECT_EQ(d->bi_iter.bi_sector, 16u);
  EXPECT_EQ(d->bi_iter.bi_size, 48u << 9);
  EXPECT_EQ(d->bi_iter.bi_idx, 0u);
  EXPECT_EQ(d->bi_iter.bi_bvec_done, 0u);
  bio_put(d);
  __free_pages(p, 1);
}

// --- limits ----------------------------------------------------------------------

SELFTEST(block, queue_limit_setters) {
  request_queue *q = blk_alloc_queue(GFP_KERNEL);
  ASSERT_TRUE(q);
  blk_queue_make_request(q, blk_request_queue_bio);
  u64 seq = log_seq_now();
  // Four sectors are less than one 4 KiB page, so the setter raises the value to 8 and logs that
  // it did.
  blk_queue_max_hw_sectors(q, 4);
  EXPECT_EQ(q->limits.max_hw_sectors, 8u);
  EXPECT_EQ(logged_since(seq, "blk_queue_max_hw_sectors: set to minimum 8"), 1);
  blk_queue_max_hw_sectors(q, 4096);
  // The hardware limit of 4096 is accepted, but the limit used for ordinary requests is held at
  // 2560 sectors.
  EXPECT_EQ(q->limits.max_sectors, 2560u);
  // A larger logical block pulls the physical block size and the minimum I/O size up with it,
  // since neither may be smaller.
  blk_queue_logical_block_size(q, 2048);
  EXPECT_EQ(q->limits.physical_block_size, 2048u);
  EXPECT_EQ(q->limits.io_min, 2048u);
  // FUA without FLUSH is not a valid pair, so the setter drops it and no flush flag remains.
  blk_queue_flush(q, (unsigned)REQ_FUA);
  EXPECT_EQ(q->flush_flags, 0u);
  blk_queue_max_segments(q, 1);
  // The drain buffer needs a segment of its own. With a maximum of one there is none to spare, so
  // the call is refused and the maximum stays as it was.
  EXPECT_EQ(blk_queue_dma_drain(q, nullptr, nullptr, 512), -EINVAL);
  EXPECT_EQ(q->limits.max_segments, 1);
  blk_cleanup_queue(q);
}

// The lower device has 4096-byte physical blocks that start at an offset. An offset of 256 is no
// multiple of the 512-byte logical block, so stacking fails and marks the top misaligned; 512 is
// one, and the top takes the offset over.
SELFTEST(block, stacking_alignment) {
  static const struct {
    unsigned offset;
    int ret;
    u8 misaligned;
    unsigned top_offset;
  } cases[] = {{256, -1, 1, 0}, {512, 0, 0, 512}};
  for (const auto &c : cases) {
    queue_limits top, bottom;
    blk_set_default_limits(&top);
    blk_set_default_limits(&bottom);
    bottom.physical_block_size = bottom.io_min = 4096;
    bottom.alignment_offset = c.offset;
    EXPECT_EQ(blk_stack_limits(&top, &bottom, 0), c.ret);
    EXPECT_EQ(top.misaligned, c.misaligned);
    if (!c.ret) EXPECT_EQ(top.alignment_offset, c.top_offset);
  }
}

// --- schedulers ------------------------------------------------------------------

SELFTEST(block, dispatch_sort_sweeps_from_the_boundary) {
  test_disk_config cfg;
  cfg.hold = true;
  test_disk *td = test_disk_create(cfg);
  if (!td) SELFTEST_SKIP("no memory for a test disk");
  request_queue *q = td->q;
  // These requests live on the stack, so they must be off the queue before test_disk_destroy runs
  // it and before the function returns. The list_del_init loop at the end sees to that.
  request rqs[4];
  static const sector_t secs[4] = {1200, 800, 1100, 900};
  {
    spin_lock_irqsave_guard g(q->queue_lock);
    for (int i = 0; i < 4; i++) {
      blk_rq_init(q, &rqs[i]);
      rqs[i].cmd_type = REQ_TYPE_FS;
      rqs[i].__sector = secs[i];
      rqs[i].__data_len = 512;
    }
    // The sweep starts at sector 1000: requests from there upwards come first, then those below
    // it, each group ascending. So 1100 goes before 1200, and 900 goes behind 800 at the end.
    q->end_sector = 1000;
    list_add_tail(&rqs[0].queuelist, &q->queue_head);
    list_add_tail(&rqs[1].queuelist, &q->queue_head);
    // The first two requests are put on the queue by hand. elv_dispatch_sort takes one off
    // nr_sorted for each request it places, so two are added beforehand to keep the count
    // balanced.
    q->nr_sorted += 2;
    elv_dispatch_sort(q, &rqs[2]);
    elv_dispatch_sort(q, &rqs[3]);
    sector_t order[4];
    int n = 0;
    request *rq;
    list_for_each_entry(rq, &q->queue_head, queuelist) order[n++] = blk_rq_pos(rq);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(order[0], 1100u);
    EXPECT_EQ(order[1], 1200u);
    EXPECT_EQ(order[2], 800u);
    EXPECT_EQ(order[3], 900u);
    for (auto &r : rqs) list_del_init(&r.queuelist);
  }
  test_disk_destroy(td);
}

// The attribute lists the schedulers with the current one in brackets. Both show and store are
// called with sysfs_lock held, as sysfs would do it.
SELFTEST(block, scheduler_attribute_and_switching) {
  test_disk *td = test_disk_create({});
  if (!td) SELFTEST_SKIP("no memory for a test disk");
  char page_buf[128];
  {
    mutex_guard g(&td->q->sysfs_lock);
    EXPECT_TRUE(elevator_sysfs_show(td->q, page_buf) > 0);
  }
  EXPECT_STREQ(page_buf, "noop [deadline] \n");
  u64 seq = log_seq_now();
  {
    mutex_guard g(&td->q->sysfs_lock);
    // An unknown name is refused and deadline stays in use. A good store returns the number of
    // bytes taken, newline included, hence 5 for "noop" and its newline.
    EXPECT_EQ(elevator_sysfs_store(td->q, "nonesuch\n", 9), -EINVAL);
    EXPECT_EQ(elevator_sysfs_store(td->q, "noop\n", 5), 5);
    (void)elevator_sysfs_show(td->q, page_buf);
  }
  EXPECT_EQ(logged_since(seq, "elevator: type nonesuch not found"), 1);
  EXPECT_EQ(logged_since(seq, "elevator: switch to nonesuch"), 1);
  EXPECT_STREQ(page_buf, "[noop] deadline \n");
  // Requests still flow through the new scheduler.
  block_device *bdev = test_disk_open(td);
  ASSERT_TRUE(bdev);
  page *p = alloc_page(GFP_KERNEL);
  memset(page_address(p), 0x5a, PAGE_SIZE);
  EXPECT_EQ(test_disk_rw(td, bdev, WRITE, 8, p, 4096), 0);
  // Sector 8 begins at byte 4096, so this looks at byte 17 of the first sector written and shows
  // that the data reached the disk.
  EXPECT_EQ(td->data[8 * 512 + 17], 0x5a);
  __free_page(p);
  blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
  test_disk_destroy(td);
}

// Values outside an attribute's range are clamped instead of refused: -5 becomes 0 for fifo_batch
// and 7 becomes 1 for front_merges. In both cases store still returns the whole length.
SELFTEST(block, deadline_attributes) {
  test_disk *td = test_disk_create({});
  if (!td) SELFTEST_SKIP("no memory for a test disk");
  elevator_instance *e = td->q->elevator;
  const elv_fs_entry *attrs = e->type->elevator_attrs;
  // The attribute table ends with an entry that has no name. A name that is not found gives null,
  // which the ASSERT in the loop below catches.
  auto find = [&](const char *name) {
    for (const elv_fs_entry *a = attrs; a->name; a++)
      if (!strcmp(a->name, name)) return a;
    return (const elv_fs_entry *)nullptr;
  };
  static const struct {
    const char *name, *in, *out;
  } cases[] = {{"fifo_batch", "-5", "0\n"}, {"front_merges", "7", "1\n"}, {"read_expire", "1000", "1000\n"},
               {"writes_starved", "3", "3\n"}};
  char buf[32];
  for (const auto &c : cases) {
    const elv_fs_entry *a = find(c.name);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->store(e, c.in, strlen(c.in)), (ssize_t)strlen(c.in));
    a->show(e, buf);
    EXPECT_STREQ(buf, c.out);
  }
  test_disk_destroy(td);
}

// --- requests and completion -----------------------------------------------------

SELFTEST(block, request_limit_congestion_and_batching) {
  test_disk_config cfg;
  cfg.hold = true;
  test_disk *td = test_disk_create(cfg);
  if (!td) SELFTEST_SKIP("no memory for a test disk");
  request_queue *q = td->q;
  static request *held[200];
  int n = 0;
  io_context *ioc = create_io_context(GFP_KERNEL, -1);
  ASSERT_TRUE(ioc);
  // Clears any batching credit the task may have left over, so that the count below starts from a
  // known state.
  ioc->nr_batch_requests = 0;
  ioc->last_waited = jiffies - 100;
  // A batch long enough to meet the absolute cap.
  q->nr_batching = 128;
  // Reads are the synchronous side; no waiting, so a refusal comes back.
  for (;;) {
    request *rq = blk_get_request(q, READ, GFP_NOWAIT);
    if (IS_ERR(rq)) break;
    held[n++] = rq;
    // With 128 requests allowed, congestion starts at 128 - 16 + 1 = 113, so the 112th request
    // must not report it yet.
    if (n == 112) EXPECT_FALSE(blk_queue_congested_side(q, BLK_RW_SYNC));
    if (n == 113) EXPECT_TRUE(blk_queue_congested_side(q, BLK_RW_SYNC));
    // The side is marked full when the 128th request is allocated, not on the first refusal.
    if (n == 127) EXPECT_FALSE(q->root_rl.flags & 1);
    if (n == 128) EXPECT_TRUE(q->root_rl.flags & 1);
    // Keeps n inside held if the cap should fail to stop the loop.
    if (n == 200) break;
  }
  // The 128th made this task a batcher; it may go on to 3 * 128 / 2 and
  // no further.
  EXPECT_EQ(n, 192);
  while (n > 103) blk_put_request(held[--n]);
  // Congestion ends below 128 - 16 - 8 - 1 = 103, lower than where it began, so that the state
  // does not flicker. With 103 requests held the side is still congested, and giving back one more
  // clears it.
  EXPECT_TRUE(blk_queue_congested_side(q, BLK_RW_SYNC));
  blk_put_request(held[--n]);
  EXPECT_FALSE(blk_queue_congested_side(q, BLK_RW_SYNC));
  while (n) blk_put_request(held[--n]);
  test_disk_destroy(td);
}

SELFTEST(block, bio_past_the_end_and_empty_flush) {
  test_disk *td = test_disk_create({});
  if (!td) SELFTEST_SKIP("no memory for a test disk");
  block_device *bdev = test_disk_open(td);
  ASSERT_TRUE(bdev);
  page *p = alloc_page(GFP_KERNEL);
  u64 seq = log_seq_now();
  // Two sectors from 2047 end at 2049, one past the disk's 2048, so the bio is refused with -EIO
  // and the log names the disk and both figures.
  EXPECT_EQ(test_disk_rw(td, bdev, READ, 2047, p, 1024), -EIO);
  EXPECT_EQ(logged_since(seq, "attempt to access beyond end of device"), 1);
  EXPECT_EQ(logged_since(seq, "blktest"), 1);
  EXPECT_EQ(logged_since(seq, "want=2049, limit=2048"), 1);
  // No flush support: an empty flush completes at once.
  int before = td->nr_requests;
  EXPECT_EQ(test_disk_rw(td, bdev, (int)WRITE_FLUSH, 0, p, 0), 0);
  // The driver's own count has not moved, which shows that the flush was completed without
  // reaching it.
  EXPECT_EQ(td->nr_requests, before);
  __free_page(p);
  blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
  test_disk_destroy(td);
}

namespace {
// Records the order of events: the sector of each bio as it arrives, and -1 when the inner
// generic_make_request call has returned.
int nested_submits[4], nested_n;
make_request_fn *saved_make_request;
// Stands in for the queue's own make_request function. It ends and puts each bio it is given, so
// the caller must not touch the bio afterwards. Only sector 0 submits another, which keeps the
// nesting at one level.
void nested_make_request(request_queue *q, bio *b) {
  nested_submits[nested_n++] = (int)b->bi_iter.bi_sector;
  if (b->bi_iter.bi_sector == 0) {
    // Submitted from inside: runs after this returns.
    bio *inner = bio_alloc(GFP_KERNEL, 0);
    inner->bi_bdev = b->bi_bdev;
    inner->bi_iter.bi_sector = 7;
    inner->bi_end_io = nop_end_io;
    generic_make_request(inner);
    nested_submits[nested_n++] = -1;
  }
  (void)q;
  bio_endio(b);
  bio_put(b);
}
}  // namespace

SELFTEST(block, make_request_recursion_becomes_a_list) {
  test_disk *td = test_disk_create({});
  if (!td) SELFTEST_SKIP("no memory for a test disk");
  block_device *bdev = test_disk_open(td);
  saved_make_request = td->q->make_request_fn;
  // Swapped in after the disk is open and swapped back before the close, so that both of those use
  // the queue's normal path.
  td->q->make_request_fn = nested_make_request;
  nested_n = 0;
  bio *b = bio_alloc(GFP_KERNEL, 0);
  b->bi_bdev = bdev;
  b->bi_end_io = nop_end_io;
  generic_make_request(b);
  EXPECT_EQ(nested_n, 3);
  EXPECT_EQ(nested_submits[0], 0);
  // The -1 comes before the 7: the inner call returned before its bio was handled. Real recursion
  // would give 0, 7, -1 and use more stack with every stacked device.
  EXPECT_EQ(nested_submits[1], -1);
  EXPECT_EQ(nested_submits[2], 7);
  td->q->make_request_fn = saved_make_request;
  blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
  test_disk_destroy(td);
}

SELFTEST(block, plugging) {
  test_disk *a = test_disk_create({}), *b = test_disk_create({});
  if (!a || !b) {
    if (a) test_disk_destroy(a);
    if (b) test_disk_destroy(b);
    SELFTEST_SKIP("no memory for two test disks");
  }
  block_device *ba = test_disk_open(a), *bb = test_disk_open(b);
  ASSERT_TRUE(ba && bb);
  page *p = alloc_page(GFP_KERNEL);
  static bio *bios[20];
  // Submits a one-sector write and returns the bio, which the test must put after the plug has
  // been finished and the write is done.
  auto submit = [&](block_device *bdev, sector_t s) {
    bio *x = bio_alloc(GFP_KERNEL, 1);
    x->bi_bdev = bdev;
    x->bi_iter.bi_sector = s;
    x->bi_end_io = nop_end_io;
    bio_add_page(x, p, 512, 0);
    submit_bio(WRITE, x);
    return x;
  };
  {
    blk_plug outer, inner;
    blk_start_plug(&outer);
    // Only the outermost plug counts. Starting a second one leaves current->plug alone, and
    // finishing it sends nothing, so both disks have still seen no request after the inner finish.
    blk_start_plug(&inner);
    EXPECT_EQ(current->plug, &outer);
    // Far apart, so nothing merges.
    bios[0] = submit(bb, 300);
    bios[1] = submit(ba, 200);
    bios[2] = submit(bb, 100);
    bios[3] = submit(ba, 10);
    blk_finish_plug(&inner);
    EXPECT_EQ(a->nr_requests + b->nr_requests, 0);
    blk_finish_plug(&outer);
  }
  // Flushing the plug sorts by queue and then by sector. The writes went in as 300 and 100 on b,
  // 200 and 10 on a, and each disk sees its two in ascending order.
  EXPECT_EQ(a->nr_events, 2);
  EXPECT_EQ(b->nr_events, 2);
  EXPECT_EQ(a->events[0].sector, 10u);
  EXPECT_EQ(a->events[1].sector, 200u);
  EXPECT_EQ(b->events[0].sector, 100u);
  EXPECT_EQ(b->events[1].sector, 300u);
  for (int i = 0; i < 4; i++) bio_put(bios[i]);
  // The 17th request of one queue flushes the 16 before it.
  {
    blk_plug_guard plug;
    for (int i = 0; i < 17; i++) {
      // One-sector writes placed 8 sectors apart leave gaps, so each stays a request of its own
      // and the count is exact.
      bios[i] = submit(ba, 1000 + 8 * (sector_t)i);
      if (i == 15) EXPECT_EQ(a->nr_events, 2);
    }
    // The 17th submission pushed out the 16 before it and then joined the plug itself. It reaches
    // the disk when the guard ends, which makes 17.
    EXPECT_EQ(a->nr_events, 2 + 16);
  }
  EXPECT_EQ(a->nr_events, 2 + 17);
  for (int i = 0; i < 17; i++) bio_put(bios[i]);
  __free_page(p);
  blkdev_put(ba, FMODE_READ | FMODE_WRITE);
  blkdev_put(bb, FMODE_READ | FMODE_WRITE);
  test_disk_destroy(a);
  test_disk_destroy(b);
}

SELFTEST(block, piecewise_completion_and_error_messages) {
  test_disk_config cfg;
  cfg.hold = true;
  test_disk *td = test_disk_create(cfg);
  if (!td) SELFTEST_SKIP("no memory for a test disk");
  request_queue *q = td->q;
  block_device *bdev = test_disk_open(td);
  page *p = alloc_page(GFP_KERNEL);
  ended = 0;
  static bio *bios[3];
  {
    // The plug keeps the three neighbouring bios together until they have merged into one request
    // for sectors 64 to 66, 3 * 512 = 1536 bytes.
    blk_plug_guard plug;
    for (int i = 0; i < 3; i++) {
      bios[i] = bio_alloc(GFP_KERNEL, 1);
      bios[i]->bi_bdev = bdev;
      bios[i]->bi_iter.bi_sector = 64 + (sector_t)i;
      bios[i]->bi_end_io = count_end_io;
      bio_add_page(bios[i], p, 512, 0);
      submit_bio(WRITE, bios[i]);
    }
  }
  {
    spin_lock_irqsave_guard g(q->queue_lock);
    request *rq = blk_fetch_request(q);
    ASSERT_TRUE(rq);
    EXPECT_EQ(blk_rq_bytes(rq), 1536u);
    // Each call ends one bio and returns true while data is left. After the first, the request
    // starts at sector 65 and one end_io has run.
    EXPECT_TRUE(__blk_end_request_cur(rq, 0));
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(blk_rq_pos(rq), 65u);
    EXPECT_TRUE(__blk_end_request_cur(rq, 0));
    u64 seq = log_seq_now();
    // Returns false because this was the last piece. The error belongs to that piece alone, so it
    // shows up on the third bio, and the log names the kind of error and the disk.
    EXPECT_FALSE(__blk_end_request_cur(rq, -ENOSPC));
    EXPECT_EQ(ended, 3);
    EXPECT_EQ(logged_since(seq, "blk_update_request: critical space allocation error, dev blktest"), 1);
    EXPECT_EQ(bios[2]->bi_error, -ENOSPC);
  }
  for (auto *b : bios) bio_put(b);
  __free_page(p);
  blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
  test_disk_destroy(td);
}

namespace {
// Tells the block core that the driver cannot take the request now and that it should be offered
// again later.
int prep_defer(request_queue *, request *) { return BLKPREP_DEFER; }
}  // namespace

SELFTEST(block, deferring_prepare_keeps_the_head) {
  test_disk_config cfg;
  cfg.hold = true;
  test_disk *td = test_disk_create(cfg);
  if (!td) SELFTEST_SKIP("no memory for a test disk");
  request_queue *q = td->q;
  request *rq = blk_get_request(q, READ, GFP_KERNEL);
  ASSERT_TRUE(!IS_ERR(rq));
  rq->cmd_type = REQ_TYPE_FS;
  blk_queue_prep_rq(q, prep_defer);
  {
    spin_lock_irqsave_guard g(q->queue_lock);
    __elv_add_request(q, rq, ELEVATOR_INSERT_BACK);
    // A deferred request is not handed out, but it must keep its place at the head of the queue.
    // REQ_STARTED is already set by then, as the scheduler has been told of it.
    EXPECT_TRUE(blk_peek_request(q) == nullptr);
    EXPECT_EQ(list_first_entry(&q->queue_head, request, queuelist), rq);
    EXPECT_TRUE(rq->cmd_flags & REQ_STARTED);
    // Without the prepare function the same request comes out at the next fetch. It is then put
    // without being completed, as no data was ever attached.
    blk_queue_prep_rq(q, nullptr);
    EXPECT_EQ(blk_fetch_request(q), rq);
    __blk_put_request(q, rq);
  }
  test_disk_destroy(td);
}

// --- flush sequencing ------------------------------------------------------------

SELFTEST(block, flush_and_fua_steps) {
  // A disk with only a flush command turns a FLUSH and FUA write into pre-flush, data and
  // post-flush, three requests, with the FUA flag removed. One that also knows FUA gets the
  // pre-flush and the data with the flag kept, two requests.
  static const struct {
    unsigned flush;
    int flushes;  // flush requests the driver sees
    bool fua_kept;
  } cases[] = {{(unsigned)REQ_FLUSH, 2, false}, {(unsigned)(REQ_FLUSH | REQ_FUA), 1, true}};
  for (const auto &c : cases) {
    test_disk_config cfg;
    cfg.flush = c.flush;
    test_disk *td = test_disk_create(cfg);
    if (!td) SELFTEST_SKIP("no memory for a test disk");
    block_device *bdev = test_disk_open(td);
    page *p = alloc_page(GFP_KERNEL);
    EXPECT_EQ(test_disk_rw(td, bdev, WRITE, 16, p, 4096, (unsigned)(REQ_FLUSH | REQ_FUA)), 0);
    EXPECT_EQ(td->nr_flushes, c.flushes);
    EXPECT_EQ(td->nr_fua, c.fua_kept ? 1 : 0);
    // pre-flush, data, then (flush only) post-flush
    EXPECT_TRUE(td->events[0].flags & REQ_FLUSH);
    EXPECT_EQ(td->events[1].sector, 16u);
    EXPECT_EQ(td->nr_events, c.flushes + 1);
    __free_page(p);
    blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
    test_disk_destroy(td);
  }
}

SELFTEST(block, flush_data_error_and_shared_flush) {
  test_disk_config cfg;
  cfg.flush = (unsigned)REQ_FLUSH;
  test_disk *td = test_disk_create(cfg);
  if (!td) SELFTEST_SKIP("no memory for a test disk");
  block_device *bdev = test_disk_open(td);
  page *p = alloc_page(GFP_KERNEL);
  // Lets the pre-flush pass and fails the data step, since test_disk_serve ends flushes before it
  // looks at fail_sector.
  td->fail_sector = 40;
  td->fail_error = -EIO;
  EXPECT_EQ(test_disk_rw(td, bdev, WRITE, 40, p, 512, (unsigned)(REQ_FLUSH | REQ_FUA)), -EIO);
  // pre-flush and the failed data step; no post-flush
  EXPECT_EQ(td->nr_flushes, 1);
  EXPECT_EQ(td->nr_events, 2);
  td->fail_error = 0;
  // Two empty flushes that arrive while a flush is running share the
  // next flush request.
  td->hold = true;
  td->nr_flushes = 0;
  static bio *fl[3];
  ended = 0;
  // With hold set the first flush stays unfinished, so the second and third have to wait for the
  // next one. Three bios therefore need two flush requests, and all three must still end.
  for (auto &f : fl) {
    f = bio_alloc(GFP_KERNEL, 0);
    f->bi_bdev = bdev;
    f->bi_end_io = count_end_io;
    submit_bio((int)WRITE_FLUSH, f);
  }
  // Cleared before the run, so that a flush started when the earlier one completes is also served
  // if it arrives through the request function.
  td->hold = false;
  test_disk_run(td);
  EXPECT_EQ(td->nr_flushes, 2);
  EXPECT_EQ(ended, 3);
  for (auto *f : fl) bio_put(f);
  __free_page(p);
  blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
  test_disk_destroy(td);
}

// --- disks -----------------------------------------------------------------------

SELFTEST(block, block_majors) {
  // Asking for major 0 means any free one. They are handed out from the top down, so the second is
  // one below the first.
  int first = register_blkdev(0, "dyn-a");
  int second = register_blkdev(0, "dyn-b");
  EXPECT_TRUE(first > 0 && second == first - 1);
  u64 seq = log_seq_now();
  // A major in use is refused whatever the name, and the refusal is logged.
  EXPECT_EQ(register_blkdev((unsigned)first, "again"), -EBUSY);
  EXPECT_EQ(logged_since(seq, "register_blkdev: cannot get major"), 1);
  // 255 and 510 share bucket 0.
  EXPECT_EQ(register_blkdev(255, "b255"), 0);
  // Sharing a hash bucket is not a conflict: 255 and 510 are both multiples of 255, yet each can
  // be registered and removed alone.
  EXPECT_EQ(register_blkdev(510, "b510"), 0);
  unregister_blkdev(255, "b255");
  unregister_blkdev(510, "b510");
  unregister_blkdev((unsigned)first, "dyn-a");
  unregister_blkdev((unsigned)second, "dyn-b");
}

// Root device names by a partition table's ids: a prefix of the id matches
// in either case, an offset counts partitions on the same disk, and
// partitions without an id never match.
SELFTEST(block, partitions_found_by_table_id) {
  test_disk_config cfg;
  // Eight minors leave room for partitions 1 to 3 inside the disk's own range, so partition n has
  // the number base + n below.
  cfg.minors = 8;
  test_disk *td = test_disk_create(cfg);
  if (!td) SELFTEST_SKIP("no memory for a test disk");
  partition_info one = {}, two = {};
  strlcpy(one.uuid, "5e1fc0de-01", sizeof one.uuid);
  strlcpy(two.uuid, "5e1fc0de-02", sizeof two.uuid);
  ASSERT_TRUE(!IS_ERR(partition_add(td->disk, 1, 8, 8, 0, &one)));
  ASSERT_TRUE(!IS_ERR(partition_add(td->disk, 2, 16, 8, 0, &two)));
  ASSERT_TRUE(!IS_ERR(partition_add(td->disk, 3, 24, 8, 0, nullptr)));
  dev_t base = MKDEV((unsigned)td->disk->major, (unsigned)td->disk->first_minor);
  // An offset can reach partition 3, which has no id: from 01, two further on. From 02, five
  // further on is partition 7, which does not exist. The bare prefix fits both ids and gives the
  // first.
  static const struct {
    const char *id;
    bool has_offset;
    int offset;
    int want;  // partition number, -1 for none
  } cases[] = {
      {"5E1FC0DE-02", false, 0, 2}, {"5e1fc0de-01", true, 1, 2}, {"5e1fc0de-01", true, 2, 3},
      {"5e1fc0de-02", true, 5, -1}, {"5e1fc0de", false, 0, 1},   {"5e1fc0df", false, 0, -1},
  };
  for (const auto &c : cases) {
    dev_t got = blk_lookup_partuuid(c.id, strlen(c.id), c.has_offset, c.offset);
    EXPECT_EQ(got, c.want < 0 ? 0u : base + (unsigned)c.want);
  }
  test_disk_destroy(td);
}

SELFTEST(block, disk_names_tables_and_lookup) {
  gendisk *d = alloc_disk(1);
  ASSERT_TRUE(d);
  char buf[DISK_NAME_LEN];
  // A disk name that ends in a digit gets a "p" before the partition number, so that disk0 and 2
  // do not read as disk02. Partition 0 is the disk itself and adds nothing.
  static const struct {
    const char *disk;
    int part;
    const char *name;
  } names[] = {{"disk0", 2, "disk0p2"}, {"sdb", 2, "sdb2"}, {"mtdblock3", 0, "mtdblock3"}};
  for (const auto &n : names) {
    strlcpy(d->disk_name, n.disk, sizeof(d->disk_name));
    EXPECT_STREQ(disk_part_name(d, n.part, buf), n.name);
  }
  d->flags |= GENHD_FL_EXT_DEVT;
  // With extended numbers allowed, partition numbers still stop at 255. A table for 255 has 256
  // entries, because entry 0 stands for the whole disk.
  EXPECT_EQ(disk_expand_part_table(d, 256), -EINVAL);
  EXPECT_EQ(disk_expand_part_table(d, 255), 0);
  EXPECT_EQ(d->part_tbl->len, 256);
  put_disk(d);

  test_disk_config cfg;
  cfg.minors = 16;
  test_disk *td = test_disk_create(cfg);
  if (!td) SELFTEST_SKIP("no memory for a test disk");
  // No partition 3 exists, but its number follows from the disk's minor range, so the lookup can
  // give it before the partition is found. An unknown disk name gives 0.
  dev_t devt = blk_lookup_devt(td->disk->disk_name, 3);
  EXPECT_EQ(devt, MKDEV((unsigned)td->disk->major, (unsigned)td->disk->first_minor + 3));
  EXPECT_EQ(blk_lookup_devt("no-such-disk", 0), 0u);
  // Extended numbers are handed out and reused.
  disk_partition part = {};
  // Partition 20 lies beyond the disk's 16 minors, so its number has to come from the extended
  // major. The parent is set because the allocation finds the disk through it.
  part.partno = 20;
  part.__dev.parent = disk_to_dev(td->disk);
  dev_t e1, e2;
  EXPECT_EQ(disk_alloc_devt(&part, &e1), 0);
  EXPECT_EQ(MAJOR(e1), (unsigned)BLOCK_EXT_MAJOR);
  disk_free_devt(e1);
  EXPECT_EQ(disk_alloc_devt(&part, &e2), 0);
  // Getting the same number again shows that the first one was really given back.
  EXPECT_EQ(e2, e1);
  disk_free_devt(e2);
  test_disk_destroy(td);
}

SELFTEST(block, entropy_from_add_random_disks) {
  static const struct {
    bool add_random;
    bool grows;
  } cases[] = {{true, true}, {false, false}};
  for (const auto &c : cases) {
    test_disk_config cfg;
    cfg.add_random = c.add_random;
    test_disk *td = test_disk_create(cfg);
    if (!td) SELFTEST_SKIP("no memory for a test disk");
    block_device *bdev = test_disk_open(td);
    page *p = alloc_page(GFP_KERNEL);
    ASSERT_TRUE(td->disk->random);
    // The disk's record holds the time of its last event, and a fresh one has the fixed start
    // value checked below. Any change after the reads means a completion was fed to the random
    // pool.
    unsigned long start = td->disk->random->last_time;
    EXPECT_EQ(start, (unsigned long)-30000);
    msleep(30);
    for (int i = 0; i < 4; i++) (void)test_disk_rw(td, bdev, READ, (sector_t)(i * 8), p, 4096);
    // Each completion is a timing event of the disk's own record.
    EXPECT_EQ(td->disk->random->last_time != start, c.grows);
    __free_page(p);
    blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
    test_disk_destroy(td);
  }
}

// --- I/O contexts and priorities ---------------------------------------------------

SELFTEST(block, io_contexts_and_priorities) {
  // An unset priority counts as 0x4004, which beats 0x6000, and 0x2003 beats 0x4000: the smaller
  // class wins before the level matters.
  EXPECT_EQ(ioprio_pick_best(0, 0x6000), 0x4004);
  EXPECT_EQ(ioprio_pick_best(0x2003, 0x4000), 0x2003);
  // A task that is exiting gets no context, and the new one is freed.
  auto *fake = (task_struct *)kzalloc(sizeof(task_struct), GFP_KERNEL);
  ASSERT_TRUE(fake);
  fake->task_flags = PF_EXITING;
  // Compared after the failed call. An unchanged count shows that the context allocated for the
  // exiting task was not left behind.
  long live = io_context_live_count();
  EXPECT_EQ(ioc_create_for_task(fake, GFP_KERNEL, -1), -EBUSY);
  EXPECT_EQ(io_context_live_count(), live);
  EXPECT_TRUE(fake->io_context == nullptr);
  kfree(fake);
}

// New queues take the boot's choice; the boot test reads the line.
SELFTEST(block, default_scheduler_of_new_queues) {
  test_disk *td = test_disk_create({});
  if (!td) SELFTEST_SKIP("no memory for a test disk");
  // The wording matters, since the boot test looks for this line in the log.
  printk(KERN_INFO "blktest: new queues use %s\n", td->q->elevator->type->elevator_name);
  test_disk_destroy(td);
}

namespace {
// Allocates before taking the lock, as GFP_KERNEL may sleep, and then gives the request straight
// to the scheduler. Returns null if no request could be had.
request *sched_request(request_queue *q, int rw, sector_t sector) {
  request *rq = blk_get_request(q, rw, GFP_KERNEL);
  if (IS_ERR(rq)) return nullptr;
  rq->cmd_type = REQ_TYPE_FS;
  rq->__sector = sector;
  rq->__data_len = 512;
  spin_lock_irqsave_guard g(q->queue_lock);
  __elv_add_request(q, rq, ELEVATOR_INSERT_SORT);
  return rq;
}
// The next request deadline moves to the dispatch list.
request *sched_next(request_queue *q) {
  spin_lock_irqsave_guard g(q->queue_lock);
  if (!q->elevator->type->ops.elevator_dispatch_fn(q, 0)) return nullptr;
  // The scheduler appends what it picks, so its choice is the last entry. It is unlinked at once
  // so that the driver does not get it, and the caller must hand it to sched_put.
  request *rq = list_last_entry(&q->queue_head, request, queuelist);
  list_del_init(&rq->queuelist);
  return rq;
}
void sched_put(request_queue *q, request *rq) {
  spin_lock_irqsave_guard g(q->queue_lock);
  __blk_put_request(q, rq);
}
}  // namespace

SELFTEST(block, deadline_batches_starvation_and_expiry) {
  test_disk_config cfg;
  cfg.hold = true;
  test_disk *td = test_disk_create(cfg);
  if (!td) SELFTEST_SKIP("no memory for a test disk");
  request_queue *q = td->q;
  // The test drives the scheduler by hand. A fifo_batch of 1 makes each batch one request long, so
  // every dispatch chooses again between reads and writes.
  elevator_instance *e = q->elevator;
  const elv_fs_entry *a = e->type->elevator_attrs;
  while (a->name && strcmp(a->name, "fifo_batch")) a++;
  ASSERT_TRUE(a->name);
  (void)a->store(e, "1", 1);
  // Reads and writes waiting, writes starved 2: two read batches, then writes.
  request *r1 = sched_request(q, READ, 1000), *r2 = sched_request(q, READ, 2000), *r3 = sched_request(q, READ, 3000);
  request *w1 = sched_request(q, WRITE, 500);
  ASSERT_TRUE(r1 && r2 && r3 && w1);
  request *order[4];
  for (auto &o : order) o = sched_next(q);
  EXPECT_EQ(order[0], r1);
  EXPECT_EQ(order[1], r2);
  // The write goes third although its sector, 500, is the lowest: two read batches have passed it
  // by, and it may not be made to wait longer.
  EXPECT_EQ(order[2], w1);
  EXPECT_EQ(order[3], r3);
  for (auto *o : order)
    if (o) sched_put(q, o);
  // A read whose time has passed goes before the next one in sector order.
  request *a1 = sched_request(q, READ, 100), *a3 = sched_request(q, READ, 300), *a2 = sched_request(q, READ, 200);
  ASSERT_TRUE(a1 && a2 && a3);
  EXPECT_EQ(sched_next(q), a1);
  // a3 was queued before a2, so once a1 is gone it heads the read FIFO, where expiry is checked.
  // Its past time sends it out before a2, although 200 comes before 300 in sector order.
  a3->fifo_time = jiffies - 1;
  request *second = sched_next(q);
  EXPECT_EQ(second, a3);
  request *third = sched_next(q);
  EXPECT_EQ(third, a2);
  // The requests must go back before the disk is destroyed, because they belong to its queue.
  sched_put(q, a1);
  if (second) sched_put(q, second);
  if (third) sched_put(q, third);
  test_disk_destroy(td);
}

SELFTEST(block, quiet_requests_report_nothing) {
  test_disk_config cfg;
  cfg.hold = true;
  test_disk *td = test_disk_create(cfg);
  if (!td) SELFTEST_SKIP("no memory for a test disk");
  block_device *bdev = test_disk_open(td);
  page *p = alloc_page(GFP_KERNEL);
  bio *b = bio_alloc(GFP_KERNEL, 1);
  b->bi_bdev = bdev;
  b->bi_iter.bi_sector = 10;
  b->bi_end_io = nop_end_io;
  bio_add_page(b, p, 512, 0);
  submit_bio(WRITE, b);
  u64 seq = log_seq_now();
  {
    spin_lock_irqsave_guard g(td->q->queue_lock);
    request *rq = blk_fetch_request(td->q);
    ASSERT_TRUE(rq);
    // Set between fetch and completion, as a driver would do it. It silences the log line but not
    // the error: the bio still ends with -EIO and carries BIO_QUIET, so that its owner can keep
    // silent too.
    rq->cmd_flags |= REQ_QUIET;
    __blk_end_request_all(rq, -EIO);
  }
  EXPECT_EQ(logged_since(seq, "blk_update_request"), 0);
  EXPECT_TRUE(bio_flagged(b, BIO_QUIET));
  EXPECT_EQ(b->bi_error, -EIO);
  bio_put(b);
  __free_page(p);
  blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
  test_disk_destroy(td);
}

namespace {
// Splits b as submission would, keeping the rest on a private list; the
// sectors of the part that goes on, and of the rest (0 when unsplit).
void split_as_submitted(request_queue *q, bio *b, unsigned *front, unsigned *rest) {
  bio_list pending;
  bio_list_init(&pending);
  // While a bio list is set, bios that the split submits are appended to it instead of going to
  // the driver. It must be cleared again, or later submissions by this task would be stranded on
  // it.
  current->bio_list = &pending;
  bio *part = b;
  // If a split happens, part becomes the new front bio and b keeps what is left. If not, part is
  // still b.
  blk_queue_split(q, &part, q->bio_split);
  current->bio_list = nullptr;
  *front = bio_sectors(part);
  *rest = part == b ? 0 : bio_sectors(b);
  bio *left = bio_list_pop(&pending);
  if (part != b) {
    part->bi_end_io = nullptr;
    bio_put(part);
    // The front is dropped without ever being completed, so the chain mark the split left on b is
    // taken off by hand. The caller can then put b like any other bio.
    b->bi_flags &= ~(1u << BIO_CHAIN);
  }
  (void)left;
}
}  // namespace

SELFTEST(block, splitting_to_the_limits) {
  test_disk *td = test_disk_create({});
  if (!td) SELFTEST_SKIP("no memory for a test disk");
  block_device *bdev = test_disk_open(td);
  ASSERT_TRUE(bdev);
  bd_set_size(bdev, 200000LL * 512);  // looks large; nothing is served
  request_queue *q = td->q;
  page *p = alloc_page(GFP_KERNEL);
  unsigned front, rest;
  // 512 separate pages on a 255-sector queue: the first part is exactly 255.
  bio *b = bio_kmalloc(GFP_KERNEL, 512);
  ASSERT_TRUE(b);
  b->bi_bdev = bdev;
  for (int i = 0; i < 512; i++) (void)bio_add_page(b, p, 4096, 0);
  split_as_submitted(q, b, &front, &rest);
  // The cut falls inside a page: 31 whole pages are 248 sectors, and 7 more come from the 32nd.
  EXPECT_EQ(front, 255u);
  EXPECT_EQ(rest, 4096u - 255);
  bio_put(b);
  // 300 pages with ample limits: no part holds more than 256 pieces.
  blk_queue_max_hw_sectors(q, 4096);
  blk_queue_max_segments(q, 1024);
  b = bio_kmalloc(GFP_KERNEL, 300);
  b->bi_bdev = bdev;
  for (int i = 0; i < 300; i++) (void)bio_add_page(b, p, 4096, 0);
  split_as_submitted(q, b, &front, &rest);
  EXPECT_EQ(front, 256u * 8);
  EXPECT_EQ(rest, 44u * 8);
  bio_put(b);
  // A discard at sector 3, maximum 2048, granularity 8: the rest starts aligned.
  queue_flag_set(QUEUE_FLAG_DISCARD, q);
  blk_queue_max_discard_sectors(q, 2048);
  q->limits.discard_granularity = 8 * 512;
  b = bio_kmalloc(GFP_KERNEL, 0);
  b->bi_bdev = bdev;
  b->bi_rw = (u32)REQ_DISCARD;
  b->bi_iter.bi_sector = 3;
  b->bi_iter.bi_size = 100000u << 9;
  split_as_submitted(q, b, &front, &rest);
  // The full 2048 sectors would end at 2051, which is 3 past a multiple of 8, so the first part is
  // shortened to 2045 and the rest begins at sector 2048.
  EXPECT_EQ(front, 2045u);
  EXPECT_EQ(b->bi_iter.bi_sector % 8, 0u);
  bio_put(b);
  __free_page(p);
  // Physically adjacent pages make one segment, unless the queue forbids
  // merging them.
  page *pair = alloc_pages(GFP_KERNEL, 1);
  ASSERT_TRUE(pair);
  static const struct {
    bool no_sg_merge;
    unsigned segments;
  } cases[] = {{false, 1}, {true, 2}};
  for (const auto &c : cases) {
    // The flag stays set until it is cleared after the loop, so the case without it has to come
    // first.
    if (c.no_sg_merge) queue_flag_set(QUEUE_FLAG_NO_SG_MERGE, q);
    bio *x = bio_kmalloc(GFP_KERNEL, 2);
    (void)bio_add_page(x, pair, 4096, 0);
    (void)bio_add_page(x, pair + 1, 4096, 0);
    blk_recount_segments(q, x);
    EXPECT_EQ(x->bi_phys_segments, c.segments);
    bio_put(x);
  }
  queue_flag_clear(QUEUE_FLAG_NO_SG_MERGE, q);
  __free_pages(pair, 1);
  blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
  test_disk_destroy(td);
}


SELFTEST(block, read_only_events_and_dying_queue_attributes) {
  test_disk *td = test_disk_create({});
  if (!td) SELFTEST_SKIP("no memory for a test disk");
  // Setting read-only twice sends one change event.
  u64 seq = uevent_seqnum;
  set_disk_ro(td->disk, 1);
  EXPECT_EQ(uevent_seqnum, seq + 1);
  set_disk_ro(td->disk, 1);
  EXPECT_EQ(uevent_seqnum, seq + 1);
  EXPECT_EQ(get_disk_ro(td->disk), 1);
  // Going back to writable is a real change again and sends the second event.
  set_disk_ro(td->disk, 0);
  EXPECT_EQ(uevent_seqnum, seq + 2);
  // A dying queue's attributes read as gone.
  request_queue *q = td->q;
  char page_buf[64];
  attribute *nr_requests = blk_queue_ktype.default_attrs[0];
  // The first default attribute is the request limit. Show returns the length of its text, three
  // digits and a newline, which is 4.
  EXPECT_EQ(blk_queue_ktype.sysfs_ops->show(&q->kobj, nr_requests, page_buf), 4);
  EXPECT_STREQ(page_buf, "128\n");
  queue_flag_set(QUEUE_FLAG_DYING, q);
  EXPECT_EQ(blk_queue_ktype.sysfs_ops->show(&q->kobj, nr_requests, page_buf), -ENOENT);
  // Taken back before the disk is destroyed, so that teardown starts from a live queue and can
  // mark it dying itself.
  queue_flag_clear(QUEUE_FLAG_DYING, q);
  test_disk_destroy(td);
}
