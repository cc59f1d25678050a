// Pass-through requests: user and kernel buffers mapped into bios (pinned
// in place when aligned, bounced through pages of our own otherwise), the
// mapping undone after the command, and running a request with or without
// waiting for it.
#include <veska/bio.h>
#include <veska/blk-mq.h>
#include <veska/blkdev.h>
#include <veska/bug.h>
#include <veska/completion.h>
#include <veska/elevator.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/genhd.h>
#include <veska/irqflags.h>
#include <veska/mm.h>
#include <veska/mmap.h>
#include <veska/pagemap.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/uaccess.h>
#include <veska/uio.h>
#include <veska/writeback.h>
#include <mips/thread_info.h>

#include "blk.h"

namespace {

// Cap on the user vector length. bio_copy_user_vectors tests it before kmalloc, so the size it
// computes from nr_segs stays bounded.
constexpr unsigned MAX_USER_SEGMENTS = 1024;

// What a copied user mapping must remember for its completion.
struct bio_map_data {
  // 1 when bio_copy_user_vectors allocated the data pages itself, 0 when they came from the
  // caller's rq_map_data. bio_uncopy_user frees pages on the strength of this alone.
  s32 is_our_pages;
  // The caller's iterator, with its iov pointer turned to the array below, so the copy-back does
  // not depend on a vector that may be gone by then.
  iov_iter iter;
  iovec iov[];
};

// Counts the pages touched, not len / PAGE_SIZE. With 4 KiB pages, addr 0x1ff0 and len 0x20 give
// start 1 and end 3, so two pages for 32 bytes. The sum must not wrap; both callers test for that
// first.
unsigned pages_spanned(unsigned long addr, unsigned long len) {
  unsigned long start = addr >> PAGE_SHIFT, end = (addr + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
  return (unsigned)(end - start);
}

// Walks bi_vcnt, so it also works on a bio that was only partly filled. The bio itself stays with
// the caller.
void bio_free_pages_of(bio *b) {
  for (unsigned i = 0; i < b->bi_vcnt; i++) __free_page(b->bi_io_vec[i].bv_page);
}

void bio_copy_kern_done(bio *b) {
  bio_free_pages_of(b);
  bio_put(b);
}

// Completion of a bounced kernel read: bi_private holds the caller's buffer, which must stay valid
// until now. Copying from the start of each page is right because bio_copy_kern adds its pages at
// offset 0. After an error the buffer is left as it was.
void bio_copy_kern_read_done(bio *b) {
  char *p = (char *)b->bi_private;
  if (!b->bi_error) {
    for (unsigned i = 0; i < b->bi_vcnt; i++) {
      memcpy(p, page_address(b->bi_io_vec[i].bv_page), b->bi_io_vec[i].bv_len);
      p += b->bi_io_vec[i].bv_len;
    }
  }
  bio_copy_kern_done(b);
}

bool bio_is_user_mapped(const bio *b) { return bio_flagged(b, BIO_USER_MAPPED); }

// Overlap test on half-open ranges: a buffer that ends exactly where the stack begins does not
// count. blk_rq_map_kern bounces whatever does overlap.
bool object_on_stack(const void *p, unsigned long len) {
  const char *stack = (const char *)current->stack;
  const char *c = (const char *)p;
  return c + len > stack && c < stack + THREAD_SIZE;
}

}  // namespace

// --- bios over caller memory ---------------------------------------------------------

bio *bio_copy_kern(request_queue *q, void *data, unsigned len, gfp_t gfp, int reading) {
  unsigned long kaddr = (unsigned long)data;
  unsigned long end = (kaddr + len + PAGE_SIZE - 1) >> PAGE_SHIFT, start = kaddr >> PAGE_SHIFT;
  // end falls below start only when address plus length wraps round.
  if (end < start) return (bio *)ERR_PTR(-EINVAL);
  // The span is an upper bound. 4096 bytes starting 16 bytes into a 4 KiB page span two pages, yet
  // fill a single bounce page.
  bio *b = bio_kmalloc(gfp, (int)(end - start));
  if (!b) return (bio *)ERR_PTR(-ENOMEM);
  char *p = (char *)data;
  while (len) {
    unsigned bytes = len < PAGE_SIZE ? len : (unsigned)PAGE_SIZE;
    page *pg = alloc_page(q->bounce_gfp | gfp);
    if (!pg) {
      bio_free_pages_of(b);
      bio_put(b);
      return (bio *)ERR_PTR(-ENOMEM);
    }
    // A write takes its data now, so later changes to the caller's buffer do not reach the device.
    if (!reading) memcpy(page_address(pg), p, bytes);
    if (bio_add_pc_page(q, b, pg, bytes, 0) < (int)bytes) {
      __free_page(pg);
      break;
    }
    len -= bytes;
    p += bytes;
  }
  if (reading) {
    b->bi_end_io = bio_copy_kern_read_done;
    b->bi_private = data;
  } else {
    b->bi_end_io = bio_copy_kern_done;
    b->bi_rw |= REQ_WRITE;
  }
  return b;
}

// Builds a bio over bounce pages, either allocated here or taken from map_data, and hangs a
// bio_map_data on bi_private for bio_uncopy_user. It may return a bio shorter than iter->count
// when the queue refuses a page; blk_rq_map_user_iov checks for that.
bio *bio_copy_user_vectors(request_queue *q, const rq_map_data *map_data, const iov_iter *iter, gfp_t gfp) {
  if (iter_is_bvec(iter)) return (bio *)ERR_PTR(-EINVAL);
  unsigned nr_pages = 0;
  for (unsigned long i = 0; i < iter->nr_segs; i++) {
    unsigned long uaddr = iter->iov[i].iov_base, len = iter->iov[i].iov_len;
    if (((uaddr + len + PAGE_SIZE - 1) >> PAGE_SHIFT) < (uaddr >> PAGE_SHIFT)) return (bio *)ERR_PTR(-EINVAL);
    nr_pages += pages_spanned(uaddr, len);
  }
  unsigned offset = map_data ? (unsigned)(map_data->offset & (PAGE_SIZE - 1)) : 0;
  // Starting inside a page can cost one more. An aligned 4096 bytes span one 4 KiB page, but at
  // offset 512 the first page takes 3584 and a second takes the other 512.
  if (offset) nr_pages++;
  if (iter->nr_segs > MAX_USER_SEGMENTS) return (bio *)ERR_PTR(-ENOMEM);
  auto *bmd = (bio_map_data *)kmalloc(sizeof(bio_map_data) + sizeof(iovec) * iter->nr_segs, gfp);
  if (!bmd) return (bio *)ERR_PTR(-ENOMEM);
  bmd->is_our_pages = map_data ? 0 : 1;
  memcpy(bmd->iov, iter->iov, sizeof(iovec) * iter->nr_segs);
  bmd->iter = *iter;
  bmd->iter.iov = bmd->iov;
  bio *b = bio_kmalloc(gfp, (int)nr_pages);
  if (!b) {
    kfree(bmd);
    return (bio *)ERR_PTR(-ENOMEM);
  }
  if (iov_iter_rw(iter) == WRITE) b->bi_rw |= REQ_WRITE;
  int ret = 0;
  size_t len = iter->count;
  // i counts single pages across the caller's page blocks, starting with the whole pages in
  // map_data->offset; the remainder is already in offset.
  unsigned long i = map_data ? (unsigned long)(map_data->offset / PAGE_SIZE) : 0;
  while (len) {
    unsigned bytes = (unsigned)PAGE_SIZE - offset;
    if (bytes > len) bytes = (unsigned)len;
    page *pg;
    if (map_data) {
      // The caller's pages are used up before the data is.
      if (i == (unsigned long)map_data->nr_entries * (1ul << map_data->page_order)) {
        ret = -ENOMEM;
        break;
      }
      // With page_order 2, i = 6 selects pages[1] and the page two further on.
      pg = map_data->pages[i >> map_data->page_order] + (i & ((1ul << map_data->page_order) - 1));
      i++;
    } else {
      pg = alloc_page(q->bounce_gfp | gfp);
      if (!pg) {
        ret = -ENOMEM;
        break;
      }
    }
    if (bio_add_pc_page(q, b, pg, bytes, offset) < (int)bytes) {
      if (!map_data) __free_page(pg);
      break;
    }
    len -= bytes;
    // Just the first page starts at an offset; the following ones are filled from their beginning.
    offset = 0;
  }
  // Fill the pages beforehand for a write, unless the caller said there is no user memory behind
  // it (null_mapped). from_user asks for the same even on a read.
  if (!ret && ((iov_iter_rw(iter) == WRITE && (!map_data || !map_data->null_mapped)) ||
               (map_data && map_data->from_user))) {
    // A local copy is advanced, so the caller's iterator still describes the whole transfer.
    iov_iter it = *iter;
    for (unsigned k = 0; k < b->bi_vcnt; k++) {
      bio_vec &bv = b->bi_io_vec[k];
      if (copy_page_from_iter(bv.bv_page, bv.bv_offset, bv.bv_len, &it) != bv.bv_len) {
        ret = -EFAULT;
        break;
      }
    }
  }
  if (ret) {
    // Pages from map_data remain the caller's, on failure as well.
    if (!map_data) bio_free_pages_of(b);
    bio_put(b);
    kfree(bmd);
    return (bio *)ERR_PTR(ret);
  }
  b->bi_private = bmd;
  return b;
}

// Pins the user's pages and puts them straight into a bio, with no copying. Like the copying
// variant it can come back short if the queue takes no more pages, which the caller detects by
// size.
bio *bio_map_user_vectors(request_queue *q, const iov_iter *iter, gfp_t gfp) {
  if (iter_is_bvec(iter) || iter_is_kvec(iter)) return (bio *)ERR_PTR(-EINVAL);
  unsigned nr_pages = 0;
  unsigned align = q ? q->dma_alignment : 511;
  for (unsigned long i = 0; i < iter->nr_segs; i++) {
    unsigned long uaddr = iter->iov[i].iov_base, len = iter->iov[i].iov_len;
    if (((uaddr + len + PAGE_SIZE - 1) >> PAGE_SHIFT) < (uaddr >> PAGE_SHIFT)) return (bio *)ERR_PTR(-EINVAL);
    if (uaddr & align) return (bio *)ERR_PTR(-EINVAL);
    nr_pages += pages_spanned(uaddr, len);
  }
  // A vector without a single page leaves nothing to map.
  if (!nr_pages) return (bio *)ERR_PTR(-EINVAL);
  bio *b = bio_kmalloc(gfp, (int)nr_pages);
  if (!b) return (bio *)ERR_PTR(-ENOMEM);
  // Sized for the whole vector but refilled from index 0 for each segment, so the longest segment
  // fits too.
  auto **pages = (page **)kzalloc(nr_pages * sizeof(page *), gfp);
  if (!pages) {
    bio_put(b);
    return (bio *)ERR_PTR(-ENOMEM);
  }
  int ret = 0;
  for (unsigned long i = 0; i < iter->nr_segs && !ret; i++) {
    unsigned long uaddr = iter->iov[i].iov_base, len = iter->iov[i].iov_len;
    int local = (int)pages_spanned(uaddr, len);
    // The third argument asks for writable pages: a read from the device stores into user memory.
    long got = get_user_pages_fast(uaddr & PAGE_MASK, local, iov_iter_rw(iter) != WRITE, pages);
    // A partial pin is a failure. The pages just pinned go back here, those of earlier segments
    // below through the bio.
    if (got < local) {
      for (long k = 0; k < (got > 0 ? got : 0); k++) put_page(pages[k]);
      ret = -EFAULT;
      break;
    }
    unsigned offset = (unsigned)(uaddr & ~PAGE_MASK);
    int j = 0;
    for (; j < local && len; j++) {
      unsigned bytes = (unsigned)PAGE_SIZE - offset;
      if (bytes > len) bytes = (unsigned)len;
      if (bio_add_pc_page(q, b, pages[j], bytes, offset) < (int)bytes) break;
      len -= bytes;
      offset = 0;
    }
    // Pages not added go back.
    for (; j < local; j++) put_page(pages[j]);
  }
  kfree(pages);
  if (ret) {
    for (unsigned k = 0; k < b->bi_vcnt; k++) put_page(b->bi_io_vec[k].bv_page);
    bio_put(b);
    return (bio *)ERR_PTR(ret);
  }
  if (iov_iter_rw(iter) == WRITE) b->bi_rw |= REQ_WRITE;
  // Steers blk_rq_unmap_one to bio_unmap_user rather than to bio_uncopy_user, which would take
  // bi_private for a bio_map_data.
  b->bi_flags |= 1u << BIO_USER_MAPPED;
  // Survives its completion until bio_unmap_user.
  bio_get(b);
  return b;
}

void bio_unmap_user(bio *b) {
  for (unsigned i = 0; i < b->bi_vcnt; i++) {
    page *pg = b->bi_io_vec[i].bv_page;
    // The device wrote to the page without the page tables noticing, so it is marked dirty before
    // the pin is dropped; otherwise reclaim could discard the new data.
    if (bio_data_dir(b) == READ) (void)set_page_dirty_lock(pg);
    put_page(pg);
  }
  // Two references go: the one from allocation and the extra one bio_map_user_vectors took.
  bio_put(b);
  bio_put(b);
}

// Ends a copied mapping: for a read the data goes to the user, then pages, bookkeeping and one bio
// reference are released, whether or not the copy worked.
int bio_uncopy_user(bio *b) {
  auto *bmd = (bio_map_data *)b->bi_private;
  int ret = 0;
  if (!bio_flagged(b, BIO_NULL_MAPPED)) {
    // Without an mm, as in a kernel thread, there is no user memory to copy to. Kernel vectors do
    // not need one.
    if (!current->mm && !iter_is_kvec(&bmd->iter)) {
      ret = -EINTR;
    } else if (bio_data_dir(b) == READ) {
      iov_iter it = bmd->iter;
      for (unsigned i = 0; i < b->bi_vcnt && it.count; i++) {
        bio_vec &bv = b->bi_io_vec[i];
        size_t want = bv.bv_len < it.count ? bv.bv_len : it.count;
        if (copy_page_to_iter(bv.bv_page, bv.bv_offset, want, &it) != want) {
          ret = -EFAULT;
          break;
        }
      }
    }
    if (bmd->is_our_pages) bio_free_pages_of(b);
  }
  kfree(bmd);
  bio_put(b);
  return ret;
}

int blk_rq_unmap_one(bio *b) {
  if (!b) return 0;
  if (bio_is_user_mapped(b)) {
    bio_unmap_user(b);
    return 0;
  }
  return bio_uncopy_user(b);
}

// --- requests over caller memory -----------------------------------------------------

int blk_rq_map_user_iov(request_queue *q, request *rq, const rq_map_data *map_data, const iov_iter *iter, gfp_t gfp) {
  // A caller with the kernel's address limit hands kernel records: those
  // are copied, never pinned.
  if (!iter || !iter->count || iter_is_bvec(iter) || (iter_is_kvec(iter) && !uaccess_kernel())) return -EINVAL;
  unsigned align = q ? q->dma_alignment : 511;
  bool unaligned = false;
  unsigned long prev_end = 0;
  for (unsigned long i = 0; i < iter->nr_segs; i++) {
    unsigned long uaddr = iter->iov[i].iov_base, len = iter->iov[i].iov_len;
    // Empty segments are refused outright, before either builder sees them.
    if (!len) return -EINVAL;
    if (uaddr & align) unaligned = true;
    // From the second segment on, the previous end and this start must both lie on the boundary.
    // With mask 0xfff, an end at 0x2200 followed by a start at 0x5000 forces a copy.
    if (q && q->limits.virt_boundary_mask && i && ((prev_end | uaddr) & q->limits.virt_boundary_mask))
      unaligned = true;
    prev_end = uaddr + len;
  }
  bio *b;
  if (unaligned || (q->dma_pad_mask & iter->count) || map_data || iter_is_kvec(iter))
    b = bio_copy_user_vectors(q, map_data, iter, gfp);
  else
    b = bio_map_user_vectors(q, iter, gfp);
  if (IS_ERR(b)) return (int)PTR_ERR(b);
  if (map_data && map_data->null_mapped) b->bi_flags |= 1u << BIO_NULL_MAPPED;
  // Both builders may stop early at a queue limit. A short bio is undone and refused rather than
  // sent as a partial transfer.
  if (b->bi_iter.bi_size != iter->count) {
    // Keeps the bio alive through bio_endio and the unmapping; the put after them drops it.
    bio_get(b);
    bio_endio(b);
    (void)blk_rq_unmap_one(b);
    bio_put(b);
    return -EINVAL;
  }
  if (!bio_is_user_mapped(b)) rq->cmd_flags |= REQ_COPY_USER;
  // This reference belongs to blk_rq_unmap_user, which drops it after unmapping.
  bio_get(b);
  blk_request_bio_prep(q, rq, b);
  return 0;
}

// Wraps one range in a vector on this stack. That is enough because a copied mapping duplicates
// the vector into its bio_map_data.
int blk_rq_map_user(request_queue *q, request *rq, const rq_map_data *map_data, u32 ubuf, unsigned long len,
                    gfp_t gfp) {
  iovec iov;
  iov_iter i;
  int ret = iov_import_single(rq_data_dir(rq) ? WRITE : READ, ubuf, len, &iov, &i);
  if (ret < 0) return ret;
  return blk_rq_map_user_iov(q, rq, map_data, &i, gfp);
}

// Goes on after an error so the rest of the chain is released too, and returns the first error
// met.
int blk_rq_unmap_user(bio *b) {
  int ret = 0;
  while (b) {
    // (No bio is bounced on this system: every one is its own mapping.)
    int ret2 = blk_rq_unmap_one(b);
    if (ret2 && !ret) ret = ret2;
    // Still readable after the unmapping, thanks to the reference blk_rq_map_user_iov took.
    bio *next = b->bi_next;
    bio_put(b);
    b = next;
  }
  return ret;
}

namespace {

// The first bio becomes the request's data; a later one must fit at its end.
int blk_rq_append_bio(request_queue *q, request *rq, bio *b) {
  if (!rq->bio) {
    blk_request_bio_prep(q, rq, b);
    return 0;
  }
  // Success here has already added the bio's segments to the request's count, so the append below
  // has to follow.
  if (!blk_rq_back_merge_fits(q, rq, b)) return -EINVAL;
  rq->biotail->bi_next = b;
  rq->biotail = b;
  rq->__data_len += b->bi_iter.bi_size;
  return 0;
}

}  // namespace

int blk_rq_map_kern(request_queue *q, request *rq, void *kbuf, unsigned len, gfp_t gfp) {
  if (len > (q->limits.max_hw_sectors << 9) || !len || !kbuf) return -EINVAL;
  // Bounce when the start is misaligned, the length breaks the padding rule, or the buffer touches
  // the current stack.
  bool do_copy = ((unsigned long)kbuf & q->dma_alignment) || (len & q->dma_pad_mask) || object_on_stack(kbuf, len);
  bio *b = do_copy ? bio_copy_kern(q, kbuf, len, gfp, rq_data_dir(rq) == READ) : bio_map_kern(q, kbuf, len, gfp);
  if (IS_ERR(b)) return (int)PTR_ERR(b);
  if (rq_data_dir(rq) == WRITE) b->bi_rw |= REQ_WRITE;
  if (do_copy) rq->cmd_flags |= REQ_COPY_USER;
  int ret = blk_rq_append_bio(q, rq, b);
  if (ret) bio_put(b);
  return ret;
}

// The direction of the whole request is taken from the first bio, so the chain must hold at least
// one.
request *blk_make_request(request_queue *q, bio *b, gfp_t gfp) {
  request *rq = blk_get_request(q, bio_data_dir(b), gfp);
  if (IS_ERR(rq)) return rq;
  blk_rq_set_block_pc(rq);
  // The chain stays the caller's on failure: its bios are not dropped here.
  for (bio *next; b; b = next) {
    next = b->bi_next;
    int ret = blk_rq_append_bio(q, rq, b);
    if (ret) {
      blk_put_request(rq);
      return (request *)ERR_PTR(ret);
    }
  }
  return rq;
}

// --- running a request -----------------------------------------------------------------

void blk_execute_rq_nowait(request_queue *q, gendisk *disk, request *rq, int at_head, rq_end_io_fn *done) {
  // spin_unlock_irq below turns interrupts on regardless of their earlier state, so they must be
  // on at entry.
  WARN_ON_ONCE_AT(irqs_disabled(), "block/blk-exec", 0);
  WARN_ON_ONCE_AT(rq->cmd_type == REQ_TYPE_FS, "block/blk-exec", 0);
  rq->rq_disk = disk;
  // Set before the request is queued, since it may finish before this function returns.
  rq->end_io = done;
  if (q->mq_ops) {
    blk_mq_insert_request(rq, at_head, true, false);
    return;
  }
  spin_lock_irq(q->queue_lock);
  // A dying queue accepts no work: the request is ended at once with -ENXIO, under the queue lock,
  // instead of being inserted.
  if (unlikely(blk_queue_dying(q))) {
    rq->cmd_flags |= REQ_QUIET;
    rq->errors = -ENXIO;
    __blk_end_request_all(rq, rq->errors);
    spin_unlock_irq(q->queue_lock);
    return;
  }
  __elv_add_request(q, rq, at_head ? ELEVATOR_INSERT_FRONT : ELEVATOR_INSERT_BACK);
  __blk_run_queue(q);
  spin_unlock_irq(q->queue_lock);
}

namespace {
void blk_end_sync_rq(request *rq, int error) {
  auto *waiting = (completion *)rq->end_io_data;
  // Everything on the request is done before complete(). The completion lives on the waiter's
  // stack, and once woken the waiter may return and let go of both.
  rq->end_io_data = nullptr;
  (void)error;
  complete(waiting);
}
}  // namespace

int blk_execute_rq(request_queue *q, gendisk *disk, request *rq, int at_head) {
  DECLARE_COMPLETION_ONSTACK(wait);
  u8 sense[SCSI_SENSE_BUFFERSIZE];
  // Lend a local sense buffer when the caller brought none, so sense data has somewhere to go.
  if (!rq->sense) {
    memset(sense, 0, sizeof sense);
    rq->sense = sense;
    rq->sense_len = 0;
  }
  rq->end_io_data = &wait;
  blk_execute_rq_nowait(q, disk, rq, at_head, blk_end_sync_rq);
  wait_for_completion_io(&wait);
  // Whatever rq->errors holds becomes -EIO; the detail, such as -ENXIO from a dying queue, stays
  // in the request.
  int err = rq->errors ? -EIO : 0;
  // Take the local buffer back, or the request would keep a pointer into a dead stack frame.
  if (rq->sense == sense) {
    rq->sense = nullptr;
    rq->sense_len = 0;
  }
  return err;
}
