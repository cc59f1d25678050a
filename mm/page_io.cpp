// Swap page I/O: one-page bios to and from a slot's device block, their
// completions, and the mapping of a regular swap file's pages to device
// blocks through the file system's block map.
//
// Completions run in interrupt context and touch only the page's flags,
// its write-back state and the bio.
#include <veska/bdev.h>
#include <veska/bio.h>
#include <veska/blkdev.h>
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/genhd.h>
#include <veska/kdev_t.h>
#include <veska/kernel.h>
#include <veska/mm.h>
#include <veska/page-flags.h>
#include <veska/pagemap.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/swap.h>
#include <veska/swapfile.h>
#include <veska/writeback.h>

namespace {

bio *swap_bio_get(gfp_t gfp, page *p, bio_end_io_t *end_io) {
  bio *b = bio_alloc(gfp, 1);
  if (!b) return nullptr;
  block_device *bdev;
  b->bi_iter.bi_sector = (sector_t)(swap_page_sector(p, &bdev) << (PAGE_SHIFT - 9));
  b->bi_bdev = bdev;
  b->bi_end_io = end_io;
  (void)bio_add_page(b, p, PAGE_SIZE, 0);
  BUG_ON(b->bi_iter.bi_size != PAGE_SIZE);
  return b;
}

// The sector a completion names: the slot's, read back from the page,
// which stays in the swap cache until its I/O is over.
u64 swap_io_sector(page *p) {
  block_device *bdev;
  return swap_page_sector(p, &bdev) << (PAGE_SHIFT - 9);
}

}  // namespace

void swap_write_end_io(bio *b) {
  page *p = b->bi_io_vec[0].bv_page;
  if (b->bi_error) {
    page_flag_set(p, PG_error);
    page_flag_set(p, PG_dirty);
    dev_t dev = b->bi_bdev->bd_dev;
    printk(KERN_ALERT "Write-error on swap-device (%u:%u:%Lu)\n", MAJOR(dev), MINOR(dev),
           (unsigned long long)swap_io_sector(p));
    // Not freed at the end of write-back: the data never got out.
    page_flag_clear(p, PG_reclaim);
  }
  end_page_writeback(p);
  bio_put(b);
}

void swap_read_end_io(bio *b) {
  page *p = b->bi_io_vec[0].bv_page;
  if (b->bi_error) {
    page_flag_set(p, PG_error);
    page_flag_clear(p, PG_uptodate);
    dev_t dev = b->bi_bdev->bd_dev;
    printk(KERN_ALERT "Read-error on swap-device (%u:%u:%Lu)\n", MAJOR(dev), MINOR(dev),
           (unsigned long long)swap_io_sector(p));
  } else {
    page_flag_set(p, PG_uptodate);
    if (PageSwapCache(p)) {
      swap_info *si = page_swap_area(p);
      gendisk *d = si->bdev ? si->bdev->bd_disk : nullptr;
      if ((si->flags & SWP_BLKDEV) && d && d->fops && d->fops->swap_free_hint) {
        // The device drops its copy: memory holds the only one now.
        page_flag_set(p, PG_dirty);
        d->fops->swap_free_hint(si->bdev, swp_offset(page_private(p)));
      }
    }
  }
  unlock_page(p);
  bio_put(b);
}

int swap_writepage(page *p, writeback_request *wbc) {
  if (swap_page_try_free(p)) {
    // Nobody uses the slot any more: nothing to write.
    unlock_page(p);
    return 0;
  }
  return __swap_writepage(p, wbc, swap_write_end_io);
}

int __swap_writepage(page *p, writeback_request *wbc, void (*end_io)(bio *b)) {
  block_device *bdev;
  u64 block = swap_page_sector(p, &bdev);
  if (!bdev_write_page(bdev, (sector_t)(block << (PAGE_SHIFT - 9)), p, wbc)) return 0;
  bio *b = swap_bio_get(gfp_direct_reclaim | gfp_kswapd_reclaim, p, end_io);
  if (!b) {
    page_flag_set(p, PG_dirty);
    unlock_page(p);
    return -ENOMEM;
  }
  int rw = REQ_WRITE;
  if (wbc->sync_mode == WB_SYNC_ALL) rw |= REQ_SYNC;
  (void)set_page_writeback(p);
  unlock_page(p);
  (void)submit_bio(rw, b);
  return 0;
}

int swap_readpage(page *p) {
  BUG_ON(!PageLocked(p));
  BUG_ON(PageUptodate(p));
  block_device *bdev;
  u64 block = swap_page_sector(p, &bdev);
  if (!bdev_read_page(bdev, (sector_t)(block << (PAGE_SHIFT - 9)), p)) return 0;
  bio *b = swap_bio_get(gfp_kernel, p, swap_read_end_io);
  if (!b) {
    unlock_page(p);
    return -ENOMEM;
  }
  (void)submit_bio(0, b);
  return 0;
}

int swap_set_page_dirty(page *p) { return !test_and_set_page_flag(p, PG_dirty); }

int swapfile_map_extents(swap_info *si, file *f, u64 *span) {
  inode *ino = f->f_mapping->host;
  unsigned bits = ino->i_blkbits;
  unsigned long per_page = PAGE_SIZE >> bits;
  unsigned long last = (unsigned long)(ino->i_size >> bits);
  unsigned long probe = 0, page_no = 0;
  u64 lowest = ~0ull, highest = 0;
  int extents = 0;
  while (probe + per_page <= last && page_no < si->max) {
    _cond_resched();
    u64 first = bmap(ino, probe);
    if (!first) goto holes;
    if (first & (per_page - 1)) {
      // Not page-aligned on the disk: this page cannot be used.
      probe++;
      continue;
    }
    bool contiguous = true;
    for (unsigned long i = 1; i < per_page; i++) {
      u64 b = bmap(ino, probe + i);
      if (!b) goto holes;
      if (b != first + i) {
        contiguous = false;
        break;
      }
    }
    if (!contiguous) {
      probe++;
      continue;
    }
    u64 block = first >> (PAGE_SHIFT - bits);
    if (page_no) {
      if (block < lowest) lowest = block;
      if (block > highest) highest = block;
    }
    int ret = swap_extent_add(si, page_no, 1, block);
    if (ret < 0) return ret;
    extents += ret;
    page_no++;
    probe += per_page;
  }
  *span = 1 + highest - lowest;
  if (!page_no) page_no = 1;  // reported empty
  si->max = (u32)page_no;
  si->pages = (u32)page_no - 1;
  si->highest_bit = (u32)page_no - 1;
  return extents;
holes:
  printk(KERN_ERR "swapon: swapfile has holes\n");
  return -EINVAL;
}
