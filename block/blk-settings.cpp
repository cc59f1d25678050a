// Queue limits: the defaults, the setters drivers call right after making a
// queue, and the stacking rules that combine a component's limits.
#include <veska/blkdev.h>
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/bootmem.h>
#include <veska/math.h>
#include <veska/init.h>
#include <veska/mm.h>
#include <veska/printk.h>

#include "blk.h"

// Keeps the queue_limits inside a request_queue consistent and merges them when devices are
// stacked. blk_queue_make_request resets the limits to cautious defaults, so a limit set before it
// is lost. Several setters raise a value that is too small to a floor, and the two block size
// setters keep logical size <= physical size <= io_min. blk_set_stacking_limits gives a wide-open
// starting point, into which blk_stack_limits folds one component per call, gathering the result
// in its first argument. blk_max_low_pfn, filled by blk_settings_init_bounds, feeds the bounce
// limit of each new queue.
unsigned long blk_max_low_pfn, blk_max_frame;

namespace {
// Counted in 512-byte sectors, so 2560 is 1280 KiB. It caps max_sectors only; max_hw_sectors may
// be larger.
constexpr unsigned BLK_DEF_MAX_SECTORS = 2560;
constexpr unsigned BLK_SAFE_MAX_SECTORS = 255;
constexpr unsigned BLK_MAX_SEGMENTS = 128;
constexpr unsigned BLK_MAX_SEGMENT_SIZE = 65536;
constexpr unsigned long BLK_SEG_BOUNDARY_MASK = 0xFFFFFFFFul;
constexpr unsigned UINT_MAX_ = 4294967295u;

// Zero means "no limit given", so the other side wins; the result is zero only when both are.
unsigned min_not_zero(unsigned a, unsigned b) {
  if (!a) return b;
  if (!b) return a;
  return a < b ? a : b;
}
unsigned long min_not_zero_l(unsigned long a, unsigned long b) {
  if (!a) return b;
  if (!b) return a;
  return a < b ? a : b;
}
// Zero again means "not set". Dividing by the gcd before multiplying keeps the intermediate small:
// 4096 and 6144 have gcd 2048, giving 2 * 6144 = 12288.
unsigned lcm_not_zero(unsigned a, unsigned b) {
  if (!a) return b;
  if (!b) return a;
  return (unsigned)((u64)a / gcd(a, b) * b);
}
unsigned umax(unsigned a, unsigned b) { return a > b ? a : b; }
}  // namespace

void blk_queue_prep_rq(request_queue *q, prep_rq_fn *fn) { q->prep_rq_fn = fn; }
void blk_queue_unprep_rq(request_queue *q, unprep_rq_fn *fn) { q->unprep_rq_fn = fn; }
void blk_queue_softirq_done(request_queue *q, softirq_done_fn *fn) { q->softirq_done_fn = fn; }
void blk_queue_rq_timeout(request_queue *q, unsigned timeout) { q->rq_timeout = timeout; }
void blk_queue_rq_timed_out(request_queue *q, rq_timed_out_fn *fn) { q->rq_timed_out_fn = fn; }
void blk_queue_lld_busy(request_queue *q, lld_busy_fn *fn) { q->lld_busy_fn = fn; }
void blk_queue_max_write_same_sectors(request_queue *q, unsigned max) { q->limits.max_write_same_sectors = max; }
void blk_limits_io_opt(queue_limits *lim, unsigned opt) { lim->io_opt = opt; }
void blk_queue_io_opt(request_queue *q, unsigned opt) { blk_limits_io_opt(&q->limits, opt); }
void blk_queue_dma_pad(request_queue *q, unsigned mask) { q->dma_pad_mask = mask; }
void blk_queue_virt_boundary(request_queue *q, unsigned long mask) { q->limits.virt_boundary_mask = mask; }
void blk_queue_dma_alignment(request_queue *q, int mask) { q->dma_alignment = (unsigned)mask; }

void blk_set_default_limits(queue_limits *lim) {
  // This one field survives the reset, so it must already hold a valid value when the caller
  // passes lim in.
  u8 keep = lim->raid_partial_stripes_expensive;
  *lim = queue_limits{};
  lim->raid_partial_stripes_expensive = keep;
  lim->max_segments = BLK_MAX_SEGMENTS;
  lim->max_integrity_segments = 0;
  lim->seg_boundary_mask = BLK_SEG_BOUNDARY_MASK;
  lim->virt_boundary_mask = 0;
  lim->max_segment_size = BLK_MAX_SEGMENT_SIZE;
  lim->max_sectors = lim->max_hw_sectors = BLK_SAFE_MAX_SECTORS;
  lim->chunk_sectors = 0;
  lim->max_dev_sectors = 0;
  lim->max_write_same_sectors = 0;
  lim->max_discard_sectors = 0;
  lim->max_hw_discard_sectors = 0;
  lim->discard_granularity = 0;
  lim->discard_alignment = 0;
  lim->discard_misaligned = 0;
  lim->discard_zeroes_data = 0;
  lim->logical_block_size = 512;
  lim->physical_block_size = 512;
  lim->io_min = 512;
  lim->io_opt = 0;
  // All bits set is the highest possible frame number, so no page lies above the limit until
  // blk_queue_bounce_limit lowers it.
  lim->bounce_pfn = ~0ul;
  lim->alignment_offset = 0;
  lim->misaligned = 0;
  lim->cluster = 1;
}

// Starts from the defaults, then opens the limits that stacking takes a minimum of, so the first
// component's smaller values win. discard_zeroes_data starts at 1 because stacking ANDs it, and a
// 0 could never become 1 again.
void blk_set_stacking_limits(queue_limits *lim) {
  blk_set_default_limits(lim);
  lim->discard_zeroes_data = 1;
  lim->max_segments = 65535;
  lim->max_hw_sectors = UINT_MAX_;
  lim->max_segment_size = UINT_MAX_;
  lim->max_sectors = UINT_MAX_;
  lim->max_dev_sectors = UINT_MAX_;
  lim->max_write_same_sectors = UINT_MAX_;
}

void blk_queue_make_request(request_queue *q, make_request_fn *mfn) {
  q->nr_requests = 128;
  q->make_request_fn = mfn;
  // A mask, not a size: 511 asks for 512-byte alignment.
  blk_queue_dma_alignment(q, 511);
  blk_queue_set_congestion_marks(q);
  q->nr_batching = 32;
  blk_set_default_limits(&q->limits);
  // Must follow blk_set_default_limits, which would overwrite bounce_pfn. The cast to u64 comes
  // before the shift so that the byte address is not cut off where unsigned long is 32 bits.
  blk_queue_bounce_limit(q, (u64)blk_max_low_pfn << PAGE_SHIFT);
}

void blk_queue_bounce_limit(request_queue *q, u64 max_addr) {
  unsigned long b_pfn = (unsigned long)(max_addr >> PAGE_SHIFT);
  q->bounce_gfp = gfp_direct_reclaim | gfp_kswapd_reclaim;
  // Bounce pages have to lie below the limit themselves, so a limit under the last low-memory
  // frame makes allocations use the DMA zone.
  if (b_pfn < blk_max_low_pfn) q->bounce_gfp |= gfp_dma;
  q->limits.bounce_pfn = b_pfn;
}

void blk_queue_max_hw_sectors(request_queue *q, unsigned max_hw_sectors) {
  queue_limits *limits = &q->limits;
  // A request must be able to carry at least one page; with 4096-byte pages the floor is 8
  // sectors.
  if ((max_hw_sectors << 9) < PAGE_SIZE) {
    max_hw_sectors = 1u << (PAGE_SHIFT - 9);
    printk(KERN_INFO "%s: set to minimum %d\n", "blk_queue_max_hw_sectors", max_hw_sectors);
  }
  limits->max_hw_sectors = max_hw_sectors;
  // max_sectors is derived afresh on each call, replacing any earlier value. For example, 8192
  // hardware sectors with max_dev_sectors 0 gives 8192, which the next step cuts to 2560.
  unsigned max_sectors = min_not_zero(max_hw_sectors, limits->max_dev_sectors);
  if (max_sectors > BLK_DEF_MAX_SECTORS) max_sectors = BLK_DEF_MAX_SECTORS;
  limits->max_sectors = max_sectors;
}

void blk_queue_chunk_sectors(request_queue *q, unsigned chunk) {
  // The chunk must be a non-zero power of two; chunk & (chunk - 1) is zero only for those and for
  // zero itself, which is tested separately.
  BUG_ON(!chunk || (chunk & (chunk - 1)));
  q->limits.chunk_sectors = chunk;
}

void blk_queue_max_discard_sectors(request_queue *q, unsigned max) {
  q->limits.max_hw_discard_sectors = max;
  q->limits.max_discard_sectors = max;
}

void blk_queue_max_segments(request_queue *q, unsigned short max) {
  if (!max) {
    max = 1;
    printk(KERN_INFO "%s: set to minimum %d\n", "blk_queue_max_segments", max);
  }
  q->limits.max_segments = max;
}

void blk_queue_max_segment_size(request_queue *q, unsigned max) {
  if (max < PAGE_SIZE) {
    max = PAGE_SIZE;
    printk(KERN_INFO "%s: set to minimum %d\n", "blk_queue_max_segment_size", max);
  }
  q->limits.max_segment_size = max;
}

// Raises the physical size and io_min where needed but never lowers them. From the 512-byte
// defaults, a size of 4096 lifts all three to 4096; going back to 512 afterwards leaves the other
// two at 4096.
void blk_queue_logical_block_size(request_queue *q, unsigned short size) {
  q->limits.logical_block_size = size;
  if (q->limits.physical_block_size < size) q->limits.physical_block_size = size;
  if (q->limits.io_min < q->limits.physical_block_size) q->limits.io_min = q->limits.physical_block_size;
}

void blk_queue_physical_block_size(request_queue *q, unsigned size) {
  q->limits.physical_block_size = size;
  if (q->limits.physical_block_size < q->limits.logical_block_size)
    q->limits.physical_block_size = q->limits.logical_block_size;
  if (q->limits.io_min < q->limits.physical_block_size) q->limits.io_min = q->limits.physical_block_size;
}

// The mask keeps only the offset within one physical block, so set the physical block size first.
// With 4096-byte blocks an offset of 4608 becomes 512.
void blk_queue_alignment_offset(request_queue *q, unsigned offset) {
  q->limits.alignment_offset = offset & (q->limits.physical_block_size - 1);
  q->limits.misaligned = 0;
}

// Both floors are applied in turn, so io_min ends up at least as large as either block size.
void blk_limits_io_min(queue_limits *limits, unsigned min) {
  limits->io_min = min;
  if (limits->io_min < limits->logical_block_size) limits->io_min = limits->logical_block_size;
  if (limits->io_min < limits->physical_block_size) limits->io_min = limits->physical_block_size;
}

void blk_queue_io_min(request_queue *q, unsigned min) { blk_limits_io_min(&q->limits, min); }

// Only ever widens the mask, unlike blk_queue_dma_pad, which replaces it.
void blk_queue_update_dma_pad(request_queue *q, unsigned mask) {
  if (mask > q->dma_pad_mask) q->dma_pad_mask = mask;
}

int blk_queue_dma_drain(request_queue *q, dma_drain_needed_fn *fn, void *buf, unsigned size) {
  if (q->limits.max_segments < 2) return -EINVAL;
  // One segment is held back for the drain buffer, which is why at least two are required. A later
  // blk_queue_max_segments call would overwrite this reservation.
  q->limits.max_segments--;
  q->dma_drain_needed = fn;
  q->dma_drain_buffer = buf;
  q->dma_drain_size = size;
  return 0;
}

void blk_queue_segment_boundary(request_queue *q, unsigned long mask) {
  // A smaller mask would put a boundary inside a page, so a single page could no longer form one
  // segment.
  if (mask < PAGE_SIZE - 1) {
    mask = PAGE_SIZE - 1;
    printk(KERN_INFO "%s: set to minimum %lx\n", "blk_queue_segment_boundary", mask);
  }
  q->limits.seg_boundary_mask = mask;
}

void blk_queue_update_dma_alignment(request_queue *q, int mask) {
  BUG_ON(mask > (int)PAGE_SIZE);
  if ((unsigned)mask > q->dma_alignment) q->dma_alignment = (unsigned)mask;
}

void blk_queue_flush_queueable(request_queue *q, bool queueable) { q->flush_not_queueable = !queueable; }

void blk_queue_flush(request_queue *q, unsigned flush) {
  WARN_ON_ONCE(flush & ~(unsigned)(REQ_FLUSH | REQ_FUA));
  // FUA is accepted only together with FLUSH; given alone it is dropped with a warning, leaving
  // flush_flags at 0.
  if (WARN_ON_ONCE(!(flush & REQ_FLUSH) && (flush & REQ_FUA))) flush &= ~(unsigned)REQ_FUA;
  q->flush_flags = flush & (unsigned)(REQ_FLUSH | REQ_FUA);
}

// Merges b into t and leaves b unchanged; start is where the data begins on b, in 512-byte
// sectors. Returns -1 if alignment or sizes do not fit together, but still completes the merge, so
// t is usable with its misaligned flag set.
int blk_stack_limits(queue_limits *t, queue_limits *b, sector_t start) {
  int ret = 0;
  t->max_sectors = min_not_zero(t->max_sectors, b->max_sectors);
  t->max_hw_sectors = min_not_zero(t->max_hw_sectors, b->max_hw_sectors);
  t->max_dev_sectors = min_not_zero(t->max_dev_sectors, b->max_dev_sectors);
  // A plain minimum, unlike its neighbours: zero here means write-same is unsupported, and one
  // such component must turn it off for the whole stack.
  t->max_write_same_sectors = t->max_write_same_sectors < b->max_write_same_sectors ? t->max_write_same_sectors
                                                                                     : b->max_write_same_sectors;
  t->bounce_pfn = min_not_zero_l(t->bounce_pfn, b->bounce_pfn);
  t->seg_boundary_mask = min_not_zero_l(t->seg_boundary_mask, b->seg_boundary_mask);
  t->virt_boundary_mask = min_not_zero_l(t->virt_boundary_mask, b->virt_boundary_mask);
  t->max_segments = (u16)min_not_zero(t->max_segments, b->max_segments);
  t->max_integrity_segments = (u16)min_not_zero(t->max_integrity_segments, b->max_integrity_segments);
  t->max_segment_size = min_not_zero(t->max_segment_size, b->max_segment_size);
  t->misaligned |= b->misaligned;

  // Finds how many bytes past start the next aligned position of b lies. With granularity 4096,
  // offset 0 and start 63, 63 % 8 = 7 sectors or 3584 bytes, so alignment is 512. The granularity
  // must be at least 512, or the modulo would divide by zero.
  unsigned granularity = umax(b->physical_block_size, b->io_min);
  unsigned alignment =
      (unsigned)((granularity + b->alignment_offset - (unsigned)(start % (granularity >> 9)) * 512) % granularity);
  if (t->alignment_offset != alignment) {
    unsigned top = umax(t->physical_block_size, t->io_min) + t->alignment_offset;
    unsigned bottom = umax(b->physical_block_size, b->io_min) + alignment;
    // Differing offsets are still acceptable if the larger sum is a multiple of the smaller. For
    // alignment 512 on 4096-byte blocks, bottom is 4608: a top of 512 divides it, a top of 4096
    // leaves 512 and marks t misaligned.
    if (umax(top, bottom) % (top < bottom ? top : bottom)) {
      t->misaligned = 1;
      ret = -1;
    }
  }
  t->logical_block_size = (u16)umax(t->logical_block_size, b->logical_block_size);
  t->physical_block_size = umax(t->physical_block_size, b->physical_block_size);
  t->io_min = umax(t->io_min, b->io_min);
  // The optimal size has to suit both devices, hence a common multiple rather than a maximum.
  t->io_opt = lcm_not_zero(t->io_opt, b->io_opt);
  t->cluster &= b->cluster;
  t->discard_zeroes_data &= b->discard_zeroes_data;
  // The checks from here run in order, as each relies on the size settled before it. The mask
  // tests work as remainders because block sizes are powers of two.
  if (t->physical_block_size & (t->logical_block_size - 1)) {
    t->physical_block_size = t->logical_block_size;
    t->misaligned = 1;
    ret = -1;
  }
  if (t->io_min & (t->physical_block_size - 1)) {
    t->io_min = t->physical_block_size;
    t->misaligned = 1;
    ret = -1;
  }
  if (t->io_opt & (t->physical_block_size - 1)) {
    // Zero means no preferred size, so an optimum that does not fit is dropped rather than
    // rounded.
    t->io_opt = 0;
    t->misaligned = 1;
    ret = -1;
  }
  t->raid_partial_stripes_expensive =
      t->raid_partial_stripes_expensive > b->raid_partial_stripes_expensive ? t->raid_partial_stripes_expensive
                                                                            : b->raid_partial_stripes_expensive;
  // Uses the merged block size and io_min, so it has to come after they are final.
  t->alignment_offset = lcm_not_zero(t->alignment_offset, alignment) % umax(t->physical_block_size, t->io_min);
  if (t->alignment_offset & (t->logical_block_size - 1)) {
    t->misaligned = 1;
    ret = -1;
  }
  // A component without a discard granularity leaves the discard limits of t untouched.
  if (b->discard_granularity) {
    unsigned balign = 0;
    if (b->max_discard_sectors && b->discard_granularity >= 512) {
      unsigned g = b->discard_granularity >> 9, a = b->discard_alignment >> 9;
      // The same calculation as for alignment above, but in sectors: granularity 2048, offset 0
      // and start 63 give 1985 sectors, or 1016320 bytes.
      balign = (unsigned)(((g + a - (unsigned)(start % g)) % g) << 9);
    }
    if (t->discard_granularity != 0 && t->discard_alignment != balign) {
      unsigned top = t->discard_granularity + t->discard_alignment;
      unsigned bottom = b->discard_granularity + balign;
      // A discard mismatch is only recorded in its own flag; it does not change the return value.
      if (umax(top, bottom) % (top < bottom ? top : bottom)) t->discard_misaligned = 1;
    }
    t->max_discard_sectors = min_not_zero(t->max_discard_sectors, b->max_discard_sectors);
    t->max_hw_discard_sectors = min_not_zero(t->max_hw_discard_sectors, b->max_hw_discard_sectors);
    t->discard_granularity = umax(t->discard_granularity, b->discard_granularity);
    // The granularity was just raised to at least b's non-zero value, so this modulo cannot divide
    // by zero.
    t->discard_alignment = lcm_not_zero(t->discard_alignment, balign) % t->discard_granularity;
  }
  return ret;
}

// Treats b as used from sector 0. The return value is not passed on, but a mismatch remains
// visible in the misaligned flag of t.
void blk_queue_stack_limits(request_queue *t, request_queue *b) { blk_stack_limits(&t->limits, &b->limits, 0); }

// Turns the frame limits into the numbers of the last frames. Has to run before queues are made,
// since blk_queue_make_request would otherwise set a bounce limit of frame 0.
void __init blk_settings_init_bounds() {
  blk_max_low_pfn = max_low_pfn - 1;
  blk_max_frame = max_pfn - 1;
}
