// The self-tests' RAM disk: a request function that copies each piece to or
// from its buffer at once (or, with hold, leaves the requests queued).
#include <veska/mmzone.h>

#include "blk_test_disk.h"

#include <veska/bio.h>
#include <veska/errno.h>
#include <veska/mm.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/vmalloc.h>

namespace {

// Stays zero until the first test_disk_create registers a major, which all later disks then share.
constinit int test_major;
constinit int test_disk_index;
constinit const gendisk_ops test_disk_ops = {};

// Keeps the first 64 requests and drops the rest, while nr_requests goes on counting, so nr_events
// stops at 64.
void test_disk_note(test_disk *td, request *rq) {
  if (td->nr_events < 64) td->events[td->nr_events++] = {blk_rq_pos(rq), blk_rq_bytes(rq), rq->cmd_flags};
}

// Drains the queue, ending each request before it fetches the next. The queue lock must be held,
// because the __blk_ helpers expect it; test_disk_run takes it for this.
void test_disk_serve(test_disk *td) {
  request_queue *q = td->q;
  request *rq;
  while ((rq = blk_fetch_request(q))) {
    td->nr_requests++;
    test_disk_note(td, rq);
    if (rq->cmd_type == REQ_TYPE_BLOCK_PC) {
      td->nr_pc++;
      memcpy(td->pc_cmd, rq->cmd, rq->cmd_len < 16 ? rq->cmd_len : 16);
      td->pc_timeout = rq->timeout;
      td->pc_bytes = blk_rq_bytes(rq);
      if (rq->cmd[0] == 0x12 && rq->bio) {
        bio_vec bv = bio_iter_piece(rq->bio, rq->bio->bi_iter);
        u8 *mem = (u8 *)page_address(bv.bv_page) + bv.bv_offset;
        for (unsigned i = 0; i < bv.bv_len; i++) mem[i] = (u8)(0x40 + i);
      }
      rq->errors = td->pc_errors;
      rq->resid_len = 0;
      __blk_end_request_all(rq, td->pc_errors ? -EIO : 0);
      continue;
    }
    if (rq->cmd_flags & REQ_FLUSH) {
      td->nr_flushes++;
      __blk_end_request_all(rq, 0);
      continue;
    }
    if (rq->cmd_flags & REQ_FUA) td->nr_fua++;
    sector_t pos = blk_rq_pos(rq);
    // The range is half open: with fail_sector 40, a request for sectors 40 to 47 fails and one
    // for 32 to 39 passes. A fail_error of zero turns this off. Discards are caught too.
    if (td->fail_error && td->fail_sector >= pos && td->fail_sector < pos + blk_rq_sectors(rq)) {
      __blk_end_request_all(rq, td->fail_error);
      continue;
    }
    if (rq->cmd_flags & REQ_DISCARD) {
      // Discarded sectors read back as zeros (where the disk holds data).
      sector_t end = pos + blk_rq_sectors(rq);
      // A discard that runs past the end is cut short rather than failed, unlike the reads and
      // writes below.
      if (end > td->sectors) end = td->sectors;
      if (!td->data) {
        for (sector_t s = pos; s < end; s++) {
          u8 *b = test_disk_sector(td, s, false);
          if (b) memset(b, 0, 512);
        }
      } else if (pos < td->sectors) {
        memset(td->data + (pos << 9), 0, (size_t)(end - pos) << 9);
      }
      __blk_end_request_all(rq, 0);
      continue;
    }
    // Must come before the copy loop, which does not check positions itself.
    if (pos + blk_rq_sectors(rq) > td->sectors) {
      __blk_end_request_all(rq, -EIO);
      continue;
    }
    bool more;
    // Each turn copies one piece. __blk_end_request_cur moves the request on past it, so the bio,
    // the piece and the sector are read afresh each time.
    do {
      bio *b = rq->bio;
      bio_vec bv = bio_iter_piece(b, b->bi_iter);
      u8 *mem = (u8 *)page_address(bv.bv_page) + bv.bv_offset;
      if (td->data) {
        u8 *disk = td->data + (blk_rq_pos(rq) << 9);
        if (rq_data_dir(rq)) memcpy(disk, mem, bv.bv_len);
        else memcpy(mem, disk, bv.bv_len);
      } else {
        for (unsigned off = 0; off < bv.bv_len; off += 512) {
          // Only a write may create the page; a read of a missing one gives zeros and allocates
          // nothing.
          u8 *disk = test_disk_sector(td, blk_rq_pos(rq) + (off >> 9), rq_data_dir(rq));
          if (rq_data_dir(rq)) {
            if (disk) memcpy(disk, mem + off, 512);
          } else if (disk) {
            memcpy(mem + off, disk, 512);
          } else {
            memset(mem + off, 0, 512);
          }
        }
      }
      more = __blk_end_request_cur(rq, 0);
    } while (more);
  }
}

// With hold set the requests stay queued until a test fetches them itself or calls test_disk_run,
// which ignores hold.
void test_disk_request_fn(request_queue *q) {
  auto *td = (test_disk *)q->queuedata;
  if (td->hold) return;
  test_disk_serve(td);
}

}  // namespace

test_disk *test_disk_create(const test_disk_config &cfg) {
  // A small board late in a full run cannot hold a disk's data beside what
  // the case itself needs: no disk then, and the case skips.
  if (!cfg.sparse && (unsigned long)global_page_state(NR_FREE_PAGES) < (cfg.sectors >> 3) + 512) return nullptr;
  if (!test_major) {
    int m = register_blkdev(0, "blktest");
    if (m < 0) return nullptr;
    test_major = m;
  }
  auto *td = (test_disk *)kzalloc(sizeof(test_disk), GFP_KERNEL);
  if (!td) return nullptr;
  td->sectors = cfg.sectors;
  td->hold = cfg.hold;
  // Tree nodes are allocated during writes, under the queue lock with interrupts off, where
  // sleeping is not allowed.
  INIT_RADIX_TREE(&td->sparse_pages, GFP_ATOMIC);
  INIT_LIST_HEAD(&td->sparse_list);
  if (!cfg.sparse) td->data = (u8 *)vzalloc((unsigned long)cfg.sectors << 9);
  td->q = blk_init_queue(test_disk_request_fn, &td->lock);
  td->disk = alloc_disk(cfg.minors);
  if ((!cfg.sparse && !td->data) || !td->q || !td->disk) return nullptr;
  td->q->queuedata = td;
  blk_queue_logical_block_size(td->q, cfg.logical_block_size);
  if (cfg.flush) blk_queue_flush(td->q, cfg.flush);
  if (!cfg.add_random) queue_flag_clear(QUEUE_FLAG_ADD_RANDOM, td->q);
  td->disk->major = test_major;
  // Disks start 16 minors apart, the third at 32, so disks of up to 16 minors do not overlap.
  td->disk->first_minor = test_disk_index * 16;
  if (cfg.name) snprintf(td->disk->disk_name, DISK_NAME_LEN, "%s", cfg.name);
  else snprintf(td->disk->disk_name, DISK_NAME_LEN, "blktest%d", test_disk_index);
  test_disk_index++;
  td->disk->fops = cfg.ops ? cfg.ops : &test_disk_ops;
  td->disk->events = cfg.events;
  td->disk->async_events = cfg.async_events;
  td->disk->queue = td->q;
  td->disk->private_data = td;
  set_capacity(td->disk, cfg.sectors);
  if (cfg.fixture) {
    const u8 *f = cfg.fixture;
    // The fixture is a big-endian record count, then records of a four-byte big-endian sector
    // number and 512 bytes of data, hence the step of 516.
    u32 n = (u32)f[0] << 24 | (u32)f[1] << 16 | (u32)f[2] << 8 | f[3];
    for (f += 4; n--; f += 516) {
      u32 sector = (u32)f[0] << 24 | (u32)f[1] << 16 | (u32)f[2] << 8 | f[3];
      u8 *b = sector < cfg.sectors ? test_disk_sector(td, sector, true) : nullptr;
      if (b) memcpy(b, f + 4, 512);
    }
  }
  td->fail_sector = cfg.fail_sector;
  td->fail_error = cfg.fail_error;
  add_disk(td->disk);
  return td;
}

// Releases held requests first, so that they complete while the disk still exists. The storage
// goes only after the queue has been cleaned up and no request can reach it.
void test_disk_destroy(test_disk *td) {
  td->hold = false;
  blk_run_queue(td->q);
  del_gendisk(td->disk);
  blk_cleanup_queue(td->q);
  put_disk(td->disk);
  vfree(td->data);
  while (!list_empty(&td->sparse_list)) {
    page *p = list_first_entry(&td->sparse_list, page, lru);
    list_del(&p->lru);
    (void)radix_tree_delete(&td->sparse_pages, p->index);
    __free_page(p);
  }
  kfree(td);
}

// In sparse mode a page holds eight sectors: sector 13 is in page 1 at byte 5 * 512 = 2560.
// Returns null if the page is missing and create is false, or if it cannot be allocated.
u8 *test_disk_sector(test_disk *td, sector_t sector, bool create) {
  if (td->data) return td->data + ((size_t)sector << 9);
  unsigned long idx = (unsigned long)(sector >> 3);
  page *p = (page *)radix_tree_lookup(&td->sparse_pages, idx);
  if (!p && create) {
    p = alloc_page(GFP_ATOMIC | gfp_zero);
    if (!p) return nullptr;
    if (radix_tree_insert(&td->sparse_pages, idx, p)) {
      __free_page(p);
      return nullptr;
    }
    // The index lets test_disk_destroy remove the page from the tree while it walks the list.
    p->index = idx;
    list_add(&p->lru, &td->sparse_list);
  }
  return p ? (u8 *)page_address(p) + ((sector & 7) << 9) : nullptr;
}

void test_disk_run(test_disk *td) {
  {
    spin_lock_irqsave_guard g(td->q->queue_lock);
    test_disk_serve(td);
  }
}

block_device *test_disk_open(test_disk *td) {
  block_device *bdev = blkdev_get_by_dev(disk_devt(td->disk), FMODE_READ | FMODE_WRITE, nullptr);
  return IS_ERR(bdev) ? nullptr : bdev;
}

// Zero bytes gives a bio without data, as an empty flush needs.
int test_disk_rw(test_disk *, block_device *bdev, int rw, sector_t sector, page *p, unsigned bytes, unsigned flags) {
  bio *b = bio_alloc(GFP_KERNEL, 1);
  if (!b) return -ENOMEM;
  b->bi_bdev = bdev;
  b->bi_iter.bi_sector = sector;
  if (bytes) (void)bio_add_page(b, p, bytes, 0);
  int err = submit_bio_wait(rw | (int)flags, b);
  bio_put(b);
  return err;
}
