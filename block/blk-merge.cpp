// Keeping bios and requests within a queue's limits: physical segment
// counts, splitting an oversized bio before it becomes a request, and the
// tests and steps of merging bios into requests and requests together.
#include <veska/bio.h>
#include <veska/blkdev.h>
#include <veska/bug.h>
#include <veska/elevator.h>
#include <veska/genhd.h>
#include <veska/ioprio.h>
#include <veska/mm.h>

#include <veska/bdev.h>

#include "blk.h"

namespace {

phys_addr_t piece_phys(const bio_vec &bv) { return page_to_phys(bv.bv_page) + bv.bv_offset; }

// Sectors left before the next chunk boundary; the mask needs chunk_sectors to be a power of two.
// With chunks of 256 and offset 300, 300 & 255 is 44 and 212 remain. On a boundary the full 256
// do.
unsigned blk_max_size_offset(request_queue *q, sector_t offset) {
  if (!q->limits.chunk_sectors) return q->limits.max_sectors;
  return q->limits.chunk_sectors - (unsigned)(offset & (q->limits.chunk_sectors - 1));
}

bio *blk_bio_discard_split(request_queue *q, bio *b, bio_set *bs, unsigned *nsegs) {
  *nsegs = 1;
  unsigned granularity = q->limits.discard_granularity >> 9;
  // A granularity of zero or below one sector would otherwise divide by zero in the remainders
  // below.
  if (granularity < 1) granularity = 1;
  unsigned max_discard = q->limits.max_discard_sectors < 8388607u ? q->limits.max_discard_sectors : 8388607u;
  max_discard -= max_discard % granularity;
  if (!max_discard) return nullptr;
  if (bio_sectors(b) <= max_discard) return nullptr;
  unsigned split_sectors = max_discard;
  unsigned alignment = (q->limits.discard_alignment >> 9) % granularity;
  // Shorten the first part so the rest begins on a granule. With granularity 8, alignment 0, start
  // sector 5 and a limit of 64, tmp is 69 % 8 = 5, the split is at 59 sectors and the rest starts
  // at sector 64.
  unsigned tmp = (unsigned)((b->bi_iter.bi_sector + split_sectors - alignment) % granularity);
  if (split_sectors > tmp) split_sectors -= tmp;
  return bio_split(b, (int)split_sectors, GFP_NOIO, bs);
}

// Counts as one segment whatever its length. Null means there is no limit set or the bio is within
// it.
bio *blk_bio_write_same_split(request_queue *q, bio *b, bio_set *bs, unsigned *nsegs) {
  *nsegs = 1;
  if (!q->limits.max_write_same_sectors) return nullptr;
  if (bio_sectors(b) <= q->limits.max_write_same_sectors) return nullptr;
  return bio_split(b, (int)q->limits.max_write_same_sectors, GFP_NOIO, bs);
}

// Walks the pieces, joining physically adjacent ones into segments, until a limit is reached;
// sectors then says where to cut. Returns the front part, or null if the bio may go as it is.
// Segment count and edge segment sizes are recorded on the way, which saves a second walk.
bio *blk_bio_segment_split(request_queue *q, bio *b, bio_set *bs, unsigned *segs) {
  bio_vec bv, bvprv = {};
  bvec_iter iter;
  unsigned seg_size = 0, nsegs = 0, sectors = 0, front_seg_size = b->bi_seg_front_size;
  bool do_split = true, bvprvp = false;
  unsigned bvecs = 0;
  unsigned lbs = queue_logical_block_size(q) >> 9;
  unsigned max_sectors = blk_max_size_offset(q, b->bi_iter.bi_sector);
  // Rounded down to logical blocks so a cut does not fall inside one.
  max_sectors -= max_sectors % lbs;
  bio *new_bio = nullptr;
  bio_for_each_segment(bv, b, iter) {
    if (bvecs++ >= BIO_MAX_PAGES) goto split;
    if (bvprvp && blk_pieces_gap(q, bvprv, bv)) goto split;
    if (sectors + (bv.bv_len >> 9) > max_sectors) {
      // With a segment to spare, cut inside the piece to use the full limit. If 6 of 8 sectors are
      // taken and the next piece has 4, the first 2 of them still go in the front part.
      if (nsegs < q->limits.max_segments && sectors < max_sectors) {
        nsegs++;
        sectors = max_sectors;
      }
      if (sectors) goto split;
      // A single piece larger than the limit is taken whole.
    }
    if (bvprvp && blk_pieces_mergeable(q, bvprv, bv, seg_size)) {
      seg_size += bv.bv_len;
      bvprv = bv;
      // The front size follows the first segment alone; once a second one starts it stays put.
      if (nsegs == 1 && seg_size > front_seg_size) front_seg_size = seg_size;
      sectors += bv.bv_len >> 9;
      continue;
    }
    // Tested after the merge attempt, because a piece that joins the previous segment costs no new
    // one.
    if (nsegs == q->limits.max_segments) goto split;
    nsegs++;
    bvprv = bv;
    bvprvp = true;
    seg_size = bv.bv_len;
    sectors += bv.bv_len >> 9;
    if (nsegs == 1 && seg_size > front_seg_size) front_seg_size = seg_size;
  }
  do_split = false;
split:
  *segs = nsegs;
  if (do_split) {
    new_bio = bio_split(b, (int)sectors, GFP_NOIO, bs);
    // From here on b is the part that goes first, so the sizes below land on it.
    if (new_bio) b = new_bio;
  }
  b->bi_seg_front_size = front_seg_size;
  if (seg_size > b->bi_seg_back_size) b->bi_seg_back_size = seg_size;
  return do_split ? new_bio : nullptr;
}

// The last piece of a bio.
bio_vec bio_last_piece(const bio *b) {
  bio_vec bv = {}, last = {};
  bvec_iter it;
  // Walked with the iterator because a split or cloned bio may end in the middle of its vector,
  // where the last entry would be wrong.
  bio_for_each_segment(bv, b, it) last = bv;
  return last;
}
bio_vec bio_first_piece(const bio *b) { return bio_iter_piece(b, b->bi_iter); }

// The gap test of blk_pieces_gap at the seam between two bios. Without a boundary mask or without
// data on both sides there is no seam to check.
bool bio_pieces_gap(request_queue *q, bio *prev, bio *next) {
  if (!q->limits.virt_boundary_mask || !bio_has_data(prev) || !bio_has_data(next)) return false;
  return blk_pieces_gap(q, bio_last_piece(prev), bio_first_piece(next));
}

// Whether the last segment of one bio and the first of the next can become one. It relies on the
// stored front and back sizes, so both bios must have been counted.
bool blk_phys_contig_segment(request_queue *q, bio *b, bio *nxt) {
  if (!q->limits.cluster) return false;
  if (b->bi_seg_back_size + nxt->bi_seg_front_size > q->limits.max_segment_size) return false;
  // Bios without data have no addresses to compare.
  if (!bio_has_data(b)) return true;
  bio_vec end = bio_last_piece(b), start = bio_first_piece(nxt);
  if (piece_phys(end) + end.bv_len != piece_phys(start)) return false;
  unsigned long mask = q->limits.seg_boundary_mask;
  return (piece_phys(end) | mask) == ((piece_phys(start) + start.bv_len - 1) | mask);
}

// Commits as well as tests: on success the bio's segments are already in the request's count, so
// callers ask this last and then must merge.
int ll_new_hw_segment(request_queue *q, request *req, bio *b) {
  unsigned nr = (unsigned)bio_phys_segments(q, b);
  if (req->nr_phys_segments + nr > q->limits.max_segments) {
    // The request is full, so it is barred from later merging and dropped as the queue's merge
    // hint.
    req->cmd_flags |= REQ_NOMERGE;
    if (req == q->last_merge) q->last_merge = nullptr;
    return 0;
  }
  req->nr_phys_segments = (u16)(req->nr_phys_segments + nr);
  return 1;
}

// One payload block is repeated over the range, so two such bios go together only if they point at
// the very same memory.
bool blk_write_same_mergeable(bio *a, bio *b) {
  return bio_first_piece(a).bv_page == bio_first_piece(b).bv_page &&
         bio_first_piece(a).bv_offset == bio_first_piece(b).bv_offset;
}

}  // namespace

// seg_size is the length of the segment built so far, to which b would be added. The two pieces
// must touch physically and the result must not cross a segment boundary.
bool blk_pieces_mergeable(request_queue *q, const bio_vec &a, const bio_vec &b, unsigned seg_size) {
  if (!q->limits.cluster) return false;
  if (seg_size + b.bv_len > q->limits.max_segment_size) return false;
  if (piece_phys(a) + a.bv_len != piece_phys(b)) return false;
  unsigned long mask = q->limits.seg_boundary_mask;
  // OR with the mask gives the last address of the window. With mask 0xffff, a piece at 0x1f000
  // gives 0x1ffff, and a joined end at 0x20fff gives 0x2ffff, so they stay apart.
  return (piece_phys(a) | mask) == ((piece_phys(b) + b.bv_len - 1) | mask);
}

bool blk_pieces_gap(request_queue *q, const bio_vec &prev, const bio_vec &next) {
  unsigned long mask = q->limits.virt_boundary_mask;
  if (!mask) return false;
  // No gap only if the next piece starts at the beginning of its page and the previous one ends on
  // the boundary. With mask 0xfff, a previous piece of 0x200 bytes at offset 0 leaves a gap.
  return next.bv_offset || ((prev.bv_offset + prev.bv_len) & mask);
}

// The size a request may grow to. Requests that are not file system ones have just the hardware
// limit; discards ignore chunks.
unsigned blk_rq_get_max_sectors(const request *rq) {
  request_queue *q = rq->q;
  if (rq->cmd_type != REQ_TYPE_FS) return q->limits.max_hw_sectors;
  unsigned kind;
  if (rq->cmd_flags & REQ_DISCARD) kind = q->limits.max_discard_sectors < 8388607u ? q->limits.max_discard_sectors : 8388607u;
  else if (rq->cmd_flags & REQ_WRITE_SAME) kind = q->limits.max_write_same_sectors;
  else kind = q->limits.max_sectors;
  if (!q->limits.chunk_sectors || (rq->cmd_flags & REQ_DISCARD)) return kind;
  unsigned room = blk_max_size_offset(q, blk_rq_pos(rq));
  // With a kind limit of 1024, chunks of 256 and a request at sector 300, the answer is 212.
  return kind < room ? kind : room;
}

// Counts segments over a whole chain, joining across bios too, since the previous piece is carried
// along. As a side effect it stores the first segment's size in the first bio and the last one's
// in the last bio, for blk_phys_contig_segment.
unsigned bio_chain_count_segments(request_queue *q, bio *b, bool no_sg_merge) {
  if (!b) return 0;
  if (b->bi_rw & (REQ_DISCARD | REQ_WRITE_SAME)) return 1;
  bio *fbio = b, *bbio = b;
  unsigned seg_size = 0, nr = 0;
  bool have_prev = false;
  bio_vec bv, prev = {};
  bvec_iter it;
  for (; b; b = b->bi_next) {
    bio_for_each_segment(bv, b, it) {
      if (!no_sg_merge && have_prev && blk_pieces_mergeable(q, prev, bv, seg_size)) {
        seg_size += bv.bv_len;
        prev = bv;
        continue;
      }
      // A second segment is about to start, so the size of the first is final.
      if (nr == 1 && seg_size > fbio->bi_seg_front_size) fbio->bi_seg_front_size = seg_size;
      nr++;
      prev = bv;
      have_prev = true;
      seg_size = bv.bv_len;
    }
    bbio = b;
  }
  if (nr == 1 && seg_size > fbio->bi_seg_front_size) fbio->bi_seg_front_size = seg_size;
  if (seg_size > bbio->bi_seg_back_size) bbio->bi_seg_back_size = seg_size;
  return nr;
}

void blk_rq_recount_segments(request *rq) {
  bool no_sg_merge = blk_queue_flag(rq->q, QUEUE_FLAG_NO_SG_MERGE);
  rq->nr_phys_segments = (u16)bio_chain_count_segments(rq->q, rq->bio, no_sg_merge);
}

void blk_recount_segments(request_queue *q, bio *b) {
  unsigned seg_cnt;
  // A clone's bi_vcnt does not tell how many pieces it covers, so they are counted through the
  // iterator.
  if (bio_flagged(b, BIO_CLONED)) {
    if (b->bi_rw & (REQ_DISCARD | REQ_WRITE_SAME)) {
      seg_cnt = 1;
    } else {
      seg_cnt = 0;
      bio_vec bv;
      bvec_iter it;
      bio_for_each_segment(bv, b, it) seg_cnt++;
    }
  } else {
    seg_cnt = b->bi_vcnt;
  }
  // A queue that does not want merging gets the plain piece count, as long as it is below the
  // limit; otherwise pieces are joined to bring it down.
  if (blk_queue_flag(q, QUEUE_FLAG_NO_SG_MERGE) && seg_cnt < q->limits.max_segments) {
    b->bi_phys_segments = seg_cnt;
  } else {
    bio *nxt = b->bi_next;
    // Cut loose for the count, which follows bi_next and would take in the rest of the chain.
    b->bi_next = nullptr;
    b->bi_phys_segments = bio_chain_count_segments(q, b, false);
    b->bi_next = nxt;
  }
  bio_set_flag(b, BIO_SEG_VALID);
}

// May replace *b: after a split the caller must go on with the front part left there, as the
// remainder has been submitted separately.
void blk_queue_split(request_queue *q, bio **b, bio_set *bs) {
  bio *split;
  unsigned nsegs = 0;
  if ((*b)->bi_rw & REQ_DISCARD) split = blk_bio_discard_split(q, *b, bs, &nsegs);
  else if ((*b)->bi_rw & REQ_WRITE_SAME) split = blk_bio_write_same_split(q, *b, bs, &nsegs);
  else split = blk_bio_segment_split(q, *b, q->bio_split, &nsegs);
  // The segment count is known now; it need not be counted again.
  (*b)->bi_phys_segments = nsegs;
  bio_set_flag(*b, BIO_SEG_VALID);
  if (split) {
    // The rest goes back through submission after the first part.
    split->bi_rw |= (u32)REQ_NOMERGE;
    // Ties the two together so the original does not complete before the split-off part has.
    bio_chain(split, *b);
    generic_make_request(*b);
    *b = split;
  }
}

bool rq_has_special_payload(const request *rq) { return !rq->q->mq_ops && rq->special; }

bool blk_rq_bio_mergeable(request *rq, bio *b) {
  if (!rq_mergeable(rq) || !bio_mergeable(b)) return false;
  // A request is one command to the device, so these bits must agree between it and the bio.
  const u64 same = REQ_WRITE | REQ_DISCARD | REQ_SECURE | REQ_WRITE_SAME;
  if ((rq->cmd_flags & same) != (b->bi_rw & same)) return false;
  if (!b->bi_bdev || rq->rq_disk != b->bi_bdev->bd_disk || rq_has_special_payload(rq)) return false;
  if ((rq->cmd_flags & REQ_WRITE_SAME) && !blk_write_same_mergeable(rq->bio, b)) return false;
  return true;
}

// For a request at sector 100 with 8 sectors, a bio at 108 goes at the back and one of 8 sectors
// at 92 at the front. If the subtraction wraps near sector 0, it gives a huge number that matches
// nothing.
int blk_rq_bio_merge_side(request *rq, bio *b) {
  if (blk_rq_pos(rq) + blk_rq_sectors(rq) == b->bi_iter.bi_sector) return ELEVATOR_BACK_MERGE;
  if (blk_rq_pos(rq) - bio_sectors(b) == b->bi_iter.bi_sector) return ELEVATOR_FRONT_MERGE;
  return ELEVATOR_NO_MERGE;
}

int blk_rq_back_merge_fits(request_queue *q, request *req, bio *b) {
  // Refused without REQ_NOMERGE: the misfit lies with this bio, and another may still fit.
  if (bio_pieces_gap(q, req->biotail, b)) return 0;
  if (blk_rq_sectors(req) + bio_sectors(b) > blk_rq_get_max_sectors(req)) {
    req->cmd_flags |= REQ_NOMERGE;
    if (req == q->last_merge) q->last_merge = nullptr;
    return 0;
  }
  // Stale counts are refreshed first; this also sets the edge segment sizes.
  if (!bio_flagged(req->biotail, BIO_SEG_VALID)) blk_recount_segments(q, req->biotail);
  if (!bio_flagged(b, BIO_SEG_VALID)) blk_recount_segments(q, b);
  return ll_new_hw_segment(q, req, b);
}

int blk_rq_front_merge_fits(request_queue *q, request *req, bio *b) {
  // Arguments swapped against the back merge, since here the bio comes before the request's first
  // one.
  if (bio_pieces_gap(q, b, req->bio)) return 0;
  if (blk_rq_sectors(req) + bio_sectors(b) > blk_rq_get_max_sectors(req)) {
    req->cmd_flags |= REQ_NOMERGE;
    if (req == q->last_merge) q->last_merge = nullptr;
    return 0;
  }
  if (!bio_flagged(b, BIO_SEG_VALID)) blk_recount_segments(q, b);
  if (!bio_flagged(req->bio, BIO_SEG_VALID)) blk_recount_segments(q, req->bio);
  return ll_new_hw_segment(q, req, b);
}

// Copies the request's failfast bits down to its bios, so that each part keeps its own after
// requests with different bits are joined. The flag on the request makes a second call do nothing.
void blk_rq_set_mixed(request *rq) {
  if (rq->cmd_flags & REQ_MIXED_MERGE) return;
  u64 ff = rq->cmd_flags & REQ_FAILFAST_MASK;
  for (bio *b = rq->bio; b; b = b->bi_next) {
    WARN_ON_ONCE((b->bi_rw & REQ_FAILFAST_MASK) && (b->bi_rw & REQ_FAILFAST_MASK) != ff);
    b->bi_rw |= (u32)ff;
  }
  rq->cmd_flags |= REQ_MIXED_MERGE;
}

// Appends next to req and frees next. Returns 1 on success, after which next must not be touched;
// 0 leaves the two as separate requests.
int blk_rq_attempt_merge(request_queue *q, request *req, request *next) {
  if (!rq_mergeable(req) || !rq_mergeable(next)) return 0;
  const u64 kinds = REQ_DISCARD | REQ_SECURE | REQ_WRITE_SAME;
  if ((req->cmd_flags & kinds) != (next->cmd_flags & kinds)) return 0;
  if (blk_rq_pos(req) + blk_rq_sectors(req) != blk_rq_pos(next)) return 0;
  if (rq_data_dir(req) != rq_data_dir(next) || req->rq_disk != next->rq_disk || rq_has_special_payload(next))
    return 0;
  if ((req->cmd_flags & REQ_WRITE_SAME) && !blk_write_same_mergeable(req->bio, next->bio)) return 0;
  // Fit.
  if (rq_has_special_payload(req)) return 0;
  if (bio_pieces_gap(q, req->biotail, next->bio)) return 0;
  if (blk_rq_sectors(req) + blk_rq_sectors(next) > blk_rq_get_max_sectors(req)) return 0;
  {
    unsigned total = req->nr_phys_segments + next->nr_phys_segments;
    // If the segments at the seam touch, they count once: 3 and 2 segments make 4, not 5.
    if (blk_phys_contig_segment(q, req->biotail, next->bio)) {
      unsigned seg_size = req->biotail->bi_seg_back_size + next->bio->bi_seg_front_size;
      // A request of a single segment has it at both ends, so the joined size is also its new
      // front size; the same goes for next's back size.
      if (req->nr_phys_segments == 1) req->bio->bi_seg_front_size = seg_size;
      if (next->nr_phys_segments == 1) next->biotail->bi_seg_back_size = seg_size;
      total--;
    }
    if (total > q->limits.max_segments) return 0;
    req->nr_phys_segments = (u16)total;
  }
  if ((req->cmd_flags | next->cmd_flags) & REQ_MIXED_MERGE ||
      (req->cmd_flags & REQ_FAILFAST_MASK) != (next->cmd_flags & REQ_FAILFAST_MASK)) {
    // Must come before the chains are linked, or one request's bits would be spread over the
    // other's bios.
    blk_rq_set_mixed(req);
    blk_rq_set_mixed(next);
  }
  // Keep the earlier start, so merging does not make the older request look younger.
  if (time_after(req->start_time, next->start_time)) req->start_time = next->start_time;
  req->biotail->bi_next = next->bio;
  req->biotail = next->biotail;
  req->__data_len += blk_rq_bytes(next);
  elevator_merge_requests(q, req, next);
  // Two requests in flight have become one, so next's share of the accounting and its partition
  // reference are given back.
  if (blk_rq_accountable(next) && next->part) {
    part_round_stats(0, next->part);
    part_dec_in_flight(next->part, rq_data_dir(next));
    hd_ref_put(next->part);
  }
  req->ioprio = ioprio_best(req->ioprio, next->ioprio);
  if (next->cpu != -1) req->cpu = next->cpu;
  // The bios belong to req now; cleared so that releasing next cannot reach them.
  next->bio = nullptr;
  __blk_put_request(q, next);
  return 1;
}

int blk_rq_merge_with_next(request_queue *q, request *rq) {
  request *next = elevator_latter_request(q, rq);
  return next ? blk_rq_attempt_merge(q, rq, next) : 0;
}

// Here rq is the one absorbed: on 1 it has been released and its caller must let go of it.
int blk_rq_merge_with_prev(request_queue *q, request *rq) {
  request *prev = elevator_former_request(q, rq);
  return prev ? blk_rq_attempt_merge(q, prev, rq) : 0;
}

int blk_rq_merge_pair(request_queue *q, request *rq, request *next) { return blk_rq_attempt_merge(q, rq, next); }
