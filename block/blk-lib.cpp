// Discarding, write-same and zeroing a range of sectors: each builds a batch
// of bios, submits them and waits for the whole batch. A device's refusal of
// the operation itself (-EOPNOTSUPP) on one bio is not kept as the batch's
// error; any other error is.
#include <veska/bdev.h>
#include <veska/bio.h>
#include <veska/blkdev.h>
#include <veska/completion.h>
#include <veska/errno.h>
#include <veska/genhd.h>
#include <veska/mm.h>
#include <veska/sched.h>
#include <mips/pgtable.h>

namespace {

// The most sectors one discard or write-same bio covers (its byte size must
// fit in 32 bits).
constexpr sector_t MAX_BIO_SECTORS = 8388607;

// Lives on the issuer's stack, so the issuer must not return before every bio has ended. With two
// bios, done goes from 1 to 3 and reaches 0 only after both have ended and the issuer has dropped
// its own count.
struct bio_batch {
  int done;  // atomic; the caller holds one count
  int error;
  completion *wait;
};

// Stores the error before dropping the count, because the issuer may read the batch and return
// once the count is 0. With several failures, the last one stored stays.
void bio_batch_done(bio *b) {
  auto *bb = (bio_batch *)b->bi_private;
  if (b->bi_error && b->bi_error != -EOPNOTSUPP) bb->error = b->bi_error;
  if (__atomic_sub_fetch(&bb->done, 1, __ATOMIC_ACQ_REL) == 0) complete(bb->wait);
  bio_put(b);
}

// Must come before submit_bio, since the bio may complete during that call.
void bio_batch_add(bio_batch *bb, bio *b) {
  b->bi_end_io = bio_batch_done;
  b->bi_private = bb;
  __atomic_add_fetch(&bb->done, 1, __ATOMIC_ACQ_REL);
}

// Drops the caller's count and waits for the rest; the batch error wins.
int bio_batch_wait(bio_batch *bb, int ret) {
  // If this drop reaches 0, all bios have already ended and nobody will call complete, so waiting
  // would hang.
  if (__atomic_sub_fetch(&bb->done, 1, __ATOMIC_ACQ_REL) != 0) wait_for_completion_io(bb->wait);
  return bb->error ? bb->error : ret;
}

page *zero_page() { return virt_to_page((void *)empty_zero_page); }

// In bytes. A partition has its own value because its start shifts where the device's grains fall.
u32 bdev_discard_alignment_of(block_device *bdev) {
  request_queue *q = bdev_get_queue(bdev);
  if (bdev->bd_part && bdev->bd_part->partno) return bdev->bd_part->discard_alignment;
  return q->limits.discard_alignment;
}

}  // namespace

int blkdev_issue_discard(block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp,
                         unsigned long flags) {
  request_queue *q = bdev_get_queue(bdev);
  if (!q) return -ENXIO;
  if (!blk_queue_flag(q, QUEUE_FLAG_DISCARD)) return -EOPNOTSUPP;
  // Bytes to sectors. A granularity below 512 bytes becomes 1, which also keeps the divisions
  // below from dividing by zero.
  sector_t granularity = q->limits.discard_granularity >> 9;
  if (!granularity) granularity = 1;
  sector_t alignment = (bdev_discard_alignment_of(bdev) >> 9) % granularity;
  int type = (int)(REQ_WRITE | REQ_DISCARD);
  if (flags & BLKDEV_DISCARD_SECURE) {
    if (!blk_queue_flag(q, QUEUE_FLAG_SECDISCARD)) return -EOPNOTSUPP;
    type |= (int)REQ_SECURE;
  }
  DECLARE_COMPLETION_ONSTACK(wait);
  bio_batch bb = {1, 0, &wait};
  int ret = 0;
  {
    // The plug's scope closes before bio_batch_wait, so requests it held back are sent before this
    // task sleeps on them.
    blk_plug_guard plug;
    while (nr_sects) {
      bio *b = bio_alloc(gfp, 1);
      if (!b) {
        // Pieces already submitted can't be recalled; the wait below still covers them, and
        // -ENOMEM is returned unless a bio reported an error.
        ret = -ENOMEM;
        break;
      }
      sector_t req_sects = nr_sects < MAX_BIO_SECTORS ? nr_sects : MAX_BIO_SECTORS;
      sector_t end_sect = sector + req_sects;
      // Pieces other than the last end on the device's discard grain.
      if (req_sects < nr_sects && end_sect % granularity != alignment) {
        // With a grain of 8, alignment 0 and 10000000 sectors from 0, the first piece would end at
        // 8388607; it is cut to 8388600, leaving 1611400 that start on a grain.
        end_sect = ((end_sect - alignment) / granularity) * granularity + alignment;
        req_sects = end_sect - sector;
      }
      b->bi_iter.bi_sector = sector;
      b->bi_bdev = bdev;
      b->bi_iter.bi_size = (u32)(req_sects << 9);
      bio_batch_add(&bb, b);
      nr_sects -= req_sects;
      sector = end_sect;
      (void)submit_bio(type, b);
      (void)_cond_resched();
    }
  }
  return bio_batch_wait(&bb, ret);
}

// Each bio carries a single logical block of data from p, which the device repeats over the piece.
// The page must stay valid until the return, which comes after all bios have ended.
int blkdev_issue_write_same(block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp, page *p) {
  request_queue *q = bdev_get_queue(bdev);
  if (!q) return -ENXIO;
  unsigned lbs = q->limits.logical_block_size ? q->limits.logical_block_size : 512;
  DECLARE_COMPLETION_ONSTACK(wait);
  bio_batch bb = {1, 0, &wait};
  int ret = 0;
  while (nr_sects) {
    bio *b = bio_alloc(gfp, 1);
    if (!b) {
      ret = -ENOMEM;
      break;
    }
    sector_t piece = nr_sects < MAX_BIO_SECTORS ? nr_sects : MAX_BIO_SECTORS;
    b->bi_iter.bi_sector = sector;
    b->bi_bdev = bdev;
    b->bi_vcnt = 1;
    b->bi_io_vec[0].bv_page = p;
    b->bi_io_vec[0].bv_offset = 0;
    b->bi_io_vec[0].bv_len = lbs;
    // The size covers the whole range to be written, not the one block in memory: 8388607 sectors
    // give 4294966784 bytes, just under 2^32.
    b->bi_iter.bi_size = (u32)(piece << 9);
    bio_batch_add(&bb, b);
    sector += piece;
    nr_sects -= piece;
    (void)submit_bio((int)(REQ_WRITE | REQ_WRITE_SAME), b);
  }
  return bio_batch_wait(&bb, ret);
}

namespace {

// Writes real zeroes, with every segment pointing at the same shared zero page, so no data buffer
// is allocated.
int blkdev_issue_zeroout_pages(block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp) {
  DECLARE_COMPLETION_ONSTACK(wait);
  bio_batch bb = {1, 0, &wait};
  int ret = 0;
  while (nr_sects) {
    // One slot per sector is an upper bound, as each page added covers at least one sector.
    bio *b = bio_alloc(gfp, (int)(nr_sects < BIO_MAX_PAGES ? nr_sects : BIO_MAX_PAGES));
    if (!b) {
      ret = -ENOMEM;
      break;
    }
    b->bi_iter.bi_sector = sector;
    b->bi_bdev = bdev;
    bio_batch_add(&bb, b);
    while (nr_sects) {
      // With 4096-byte pages, 20 sectors go in as 4096, 4096 and 2048 bytes.
      unsigned sz = (unsigned)((nr_sects < (PAGE_SIZE >> 9) ? nr_sects : (PAGE_SIZE >> 9)) << 9);
      unsigned added = (unsigned)bio_add_page(b, zero_page(), sz, 0);
      nr_sects -= added >> 9;
      sector += added >> 9;
      // The bio took less than offered, so it is full; the outer loop carries on in a new one from
      // the sector reached.
      if (added < sz) break;
    }
    (void)submit_bio((int)REQ_WRITE, b);
  }
  return bio_batch_wait(&bb, ret);
}

}  // namespace

// Tries discard if the caller allows it and the device says discarded sectors read as zeroes, then
// write-same, then plain writes. Each attempt gets the full original range, so an error partway
// through an earlier one leaves no gap for the next.
int blkdev_issue_zeroout(block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp, bool discard) {
  request_queue *q = bdev_get_queue(bdev);
  if (discard && q && blk_queue_flag(q, QUEUE_FLAG_DISCARD) && q->limits.discard_zeroes_data &&
      blkdev_issue_discard(bdev, sector, nr_sects, gfp, 0) == 0)
    return 0;
  if (q && q->limits.max_write_same_sectors &&
      blkdev_issue_write_same(bdev, sector, nr_sects, gfp, zero_page()) == 0)
    return 0;
  return blkdev_issue_zeroout_pages(bdev, sector, nr_sects, gfp);
}
