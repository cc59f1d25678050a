// Multi-page bios: when a page's blocks lie contiguously on the disk the
// whole page joins one bio, and following pages that continue on the disk
// share it. Anything unusual (buffers already attached, data after a hole,
// scattered blocks, mapping errors) falls back to the buffer-head paths.
#include <veska/bdev.h>
#include <veska/bio.h>
#include <veska/blkdev.h>
#include <veska/buffer_head.h>
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/mpage.h>
#include <veska/pagemap.h>
#include <veska/sched.h>
#include <veska/string.h>
#include <veska/writeback.h>
#include <mips/cacheflush.h>

namespace {

// Gathers page cache pages into bios for reading and writing, and lets each page's completion
// report the result. The readers and writers keep a state object between pages, holding the open
// bio and the last disk block in it. A page joins that bio only if its first block follows
// directly; otherwise the bio is submitted and a new one begun. The entry points submit whatever
// bio is still open at the end, so a caller that skipped this would leave pages waiting for I/O
// that never starts.
void mpage_bio_done(bio *b) {
  bio_vec *bv;
  unsigned i;
  int is_write = bio_data_dir(b);
  bio_for_each_segment_all(bv, b, i) page_endio(bv->bv_page, is_write, b->bi_error);
  bio_put(b);
}

// Returns null so that callers can assign the result to their bio pointer and forget the bio,
// which completion now owns.
bio *mpage_bio_submit(int rw, bio *b) {
  b->bi_end_io = mpage_bio_done;
  bio_trim_to_device_end(rw, b);
  submit_bio(rw, b);
  return nullptr;
}

bio *mpage_alloc(block_device *bdev, sector_t first_sector, int nr_vecs, gfp_t gfp) {
  bio *b = bio_alloc(gfp, nr_vecs);
  // A task with PF_MEMALLOC is itself freeing memory, so it accepts a smaller bio: 256 vectors,
  // then 128, and so on down to 1. A smaller bio just fills sooner, which the callers handle.
  if (!b && (current->task_flags & PF_MEMALLOC)) {
    while (!b && (nr_vecs /= 2)) b = bio_alloc(gfp, nr_vecs);
  }
  if (b) {
    b->bi_bdev = bdev;
    b->bi_iter.bi_sector = first_sector;
  }
  return b;
}

// Copies what the mapping callback said about the block into the page's
// own buffer for it.
void map_buffer_to_page(page *p, buffer_head *bh, int page_block) {
  inode *ino = p->mapping->host;
  if (!page_has_buffers(p)) {
    // A block as large as the page: the page is simply up to date.
    if (ino->i_blkbits == PAGE_SHIFT && buffer_uptodate(bh)) {
      SetPageUptodate(p);
      return;
    }
    create_empty_buffers(p, 1ul << ino->i_blkbits, 0);
  }
  buffer_head *page_bh = page_buffers(p);
  for (int block = 0; block < page_block; block++) page_bh = page_bh->b_this_page;
  page_bh->b_state = bh->b_state;
  page_bh->b_bdev = bh->b_bdev;
  page_bh->b_blocknr = bh->b_blocknr;
}

// Carried from page to page by mpage_readpages. It must start zeroed, so that map_bh does not look
// mapped before the first callback.
struct read_state {
  bio *b;
  sector_t last_block_in_bio;
  buffer_head map_bh;
  // The file block at which the extent in map_bh starts; together with b_size it tells whether a
  // later page is already mapped.
  unsigned long first_logical_block;
};

// Takes a locked page. nr_pages counts this page and those still to come, and sets both how far
// ahead the callback may map and the size of a new bio.
void do_mpage_readpage(read_state *st, page *p, unsigned nr_pages, get_block_t *get_block, gfp_t gfp) {
  inode *ino = p->mapping->host;
  const unsigned blkbits = ino->i_blkbits;
  const unsigned blocks_per_page = PAGE_SIZE >> blkbits;
  const unsigned blocksize = 1u << blkbits;
  buffer_head *map_bh = &st->map_bh;
  sector_t blocks[PAGE_SIZE / 512];
  unsigned page_block, first_hole = blocks_per_page;
  block_device *bdev = nullptr;
  bool fully_mapped = true;
  unsigned nblocks, relative_block;

  if (page_has_buffers(p)) goto confused;
  {
    sector_t block_in_file = (sector_t)p->index << (PAGE_SHIFT - blkbits);
    sector_t last_block = block_in_file + (sector_t)nr_pages * blocks_per_page;
    // Rounded up so that a partial last block is read: 5000 bytes in 1024-byte blocks give 5.
    // Blocks past this are treated as holes without calling get_block.
    sector_t last_block_in_file = (sector_t)((i_size_read(ino) + blocksize - 1) >> blkbits);
    if (last_block > last_block_in_file) last_block = last_block_in_file;
    page_block = 0;

    // What an earlier call mapped may cover this page too.
    nblocks = (unsigned)(map_bh->b_size >> blkbits);
    // Say an earlier call mapped 8 blocks from file block 4 and this page starts at 8: map_offset
    // is 4 and last is 4, so four blocks are taken without another callback.
    if (buffer_mapped(map_bh) && block_in_file > st->first_logical_block &&
        block_in_file < st->first_logical_block + nblocks) {
      unsigned map_offset = (unsigned)(block_in_file - st->first_logical_block);
      unsigned last = nblocks - map_offset;
      for (relative_block = 0;; relative_block++) {
        if (relative_block == last) {
          // The extent is used up. Clearing the mapped bit stops the next page from reusing it,
          // and the bio decision at the end reads the same bit.
          clear_buffer_mapped(map_bh);
          break;
        }
        if (page_block == blocks_per_page) break;
        blocks[page_block] = map_bh->b_blocknr + map_offset + relative_block;
        page_block++;
        block_in_file++;
      }
      bdev = map_bh->b_bdev;
    }

    map_bh->b_page = p;
    while (page_block < blocks_per_page) {
      map_bh->b_state = 0;
      map_bh->b_size = 0;
      if (block_in_file < last_block) {
        // Asks for everything up to the end of the request, not just this page, so one callback
        // can serve several pages.
        map_bh->b_size = (size_t)(last_block - block_in_file) << blkbits;
        if (get_block(ino, block_in_file, map_bh, 0)) goto confused;
        st->first_logical_block = (unsigned long)block_in_file;
      }
      if (!buffer_mapped(map_bh)) {
        fully_mapped = false;
        if (first_hole == blocks_per_page) first_hole = page_block;
        page_block++;
        block_in_file++;
        continue;
      }
      if (buffer_uptodate(map_bh)) {
        // The callback has already supplied this block's data. It is recorded in the page's buffer
        // so that the fallback read does not fetch it again.
        map_buffer_to_page(p, map_bh, (int)page_block);
        goto confused;
      }
      // One bio segment can cover only the start of the page, so mapped blocks must form a single
      // run with no hole before them.
      if (first_hole != blocks_per_page) goto confused;
      if (page_block && blocks[page_block - 1] != map_bh->b_blocknr - 1) goto confused;
      nblocks = (unsigned)(map_bh->b_size >> blkbits);
      for (relative_block = 0;; relative_block++) {
        if (relative_block == nblocks) {
          clear_buffer_mapped(map_bh);
          break;
        }
        if (page_block == blocks_per_page) break;
        blocks[page_block] = map_bh->b_blocknr + relative_block;
        page_block++;
        block_in_file++;
      }
      bdev = map_bh->b_bdev;
    }
  }

  if (first_hole != blocks_per_page) {
    // With 4096-byte pages, 1024-byte blocks and first_hole = 3, bytes 3072 to 4095 are cleared.
    // The flush follows because the zeros were written through the kernel's mapping of the page.
    memset((char *)page_address(p) + (first_hole << blkbits), 0, PAGE_SIZE - (first_hole << blkbits));
    __flush_dcache_page(p);
    // Nothing needs reading, so no completion will ever unlock this page; it has to be done here.
    if (first_hole == 0) {
      SetPageUptodate(p);
      unlock_page(p);
      return;
    }
  } else {
    page_flag_set(p, PG_mappedtodisk);
  }
  if (st->b && st->last_block_in_bio != blocks[0] - 1) st->b = mpage_bio_submit(READ, st->b);
alloc_new:
  if (!st->b) {
    if (fully_mapped && !bdev_read_page(bdev, blocks[0] << (blkbits - 9), p)) return;
    st->b = mpage_alloc(bdev, blocks[0] << (blkbits - 9), (int)(nr_pages < 256 ? nr_pages : 256), gfp);
    if (!st->b) goto confused;
  }
  {
    unsigned length = first_hole << blkbits;
    // The bio is full. It goes out without this page, and the retry puts the page in a fresh one.
    if (bio_add_page(st->b, p, length, 0) < (int)length) {
      st->b = mpage_bio_submit(READ, st->b);
      goto alloc_new;
    }
  }
  // A hole ends the run; so does a boundary block whose extent is used up.
  if (first_hole != blocks_per_page || (buffer_boundary(map_bh) && !buffer_mapped(map_bh)))
    st->b = mpage_bio_submit(READ, st->b);
  else
    st->last_block_in_bio = blocks[blocks_per_page - 1];
  return;
confused:
  // The open bio is sent first, so that earlier pages are not held back by the slower path.
  if (st->b) st->b = mpage_bio_submit(READ, st->b);
  if (!PageUptodate(p)) (void)block_read_full_page(p, get_block);
  else unlock_page(p);
}

struct write_state {
  bio *b;
  sector_t last_block_in_bio;
  get_block_t *get_block;
  // Chooses what happens to a page that cannot go into a bio: true calls the mapping's writepage,
  // false returns -EAGAIN to the caller.
  bool use_writepage;
};

void clean_buffers(page *p, unsigned first_unmapped) {
  unsigned buffer_counter = 0;
  if (!page_has_buffers(p)) return;
  buffer_head *head = page_buffers(p), *bh = head;
  do {
    // Buffers from first_unmapped on are not part of the write, so their state is left alone.
    if (buffer_counter++ == first_unmapped) break;
    clear_buffer_dirty(bh);
    bh = bh->b_this_page;
  } while (bh != head);
  // Buffers are stripped only from an up-to-date page. Otherwise a later read could go to the disk
  // before this write has reached it.
  if (buffer_heads_over_limit && PageUptodate(p)) (void)try_to_free_buffers(p);
}

int __mpage_writepage(page *p, writeback_request *wbc, write_state *mpd) {
  address_space *m = p->mapping;
  inode *ino = m->host;
  const unsigned blkbits = ino->i_blkbits;
  const unsigned blocks_per_page = PAGE_SIZE >> blkbits;
  sector_t blocks[PAGE_SIZE / 512];
  unsigned page_block, first_unmapped = blocks_per_page;
  block_device *bdev = nullptr;
  bool boundary = false;
  sector_t boundary_block = 0;
  block_device *boundary_bdev = nullptr;
  int wr = wbc->sync_mode == WB_SYNC_ALL ? (int)WRITE_SYNC : WRITE;
  loff_t i_size = i_size_read(ino);
  unsigned long end_index = (unsigned long)(i_size >> PAGE_SHIFT);
  int ret = 0;

  if (page_has_buffers(p)) {
    buffer_head *head = page_buffers(p), *bh = head;
    page_block = 0;
    do {
      BUG_ON(buffer_locked(bh));
      if (!buffer_mapped(bh)) {
        if (buffer_dirty(bh)) goto confused;
        // page_block does not advance over unmapped buffers, so this records the length of the
        // mapped run. A mapped buffer after the gap is refused below.
        if (first_unmapped == blocks_per_page) first_unmapped = page_block;
        continue;
      }
      if (first_unmapped != blocks_per_page) goto confused;
      if (!buffer_dirty(bh) || !buffer_uptodate(bh)) goto confused;
      if (page_block && bh->b_blocknr != blocks[page_block - 1] + 1) goto confused;
      blocks[page_block++] = bh->b_blocknr;
      boundary = buffer_boundary(bh);
      if (boundary) {
        boundary_block = bh->b_blocknr;
        boundary_bdev = bh->b_bdev;
      }
      bdev = bh->b_bdev;
    } while ((bh = bh->b_this_page) != head);
    // Zero means that no buffer was mapped at all, so there is no disk block to write to.
    if (first_unmapped) goto page_is_mapped;
    goto confused;
  }

  // Without buffers nothing records which parts are valid, so the whole page must be, since every
  // block up to the end of the file is written.
  BUG_ON(!PageUptodate(p));
  {
    sector_t block_in_file = (sector_t)p->index << (PAGE_SHIFT - blkbits);
    sector_t last_block = (sector_t)((i_size - 1) >> blkbits);
    buffer_head map_bh = {};
    map_bh.b_page = p;
    for (page_block = 0; page_block < blocks_per_page;) {
      map_bh.b_state = 0;
      map_bh.b_size = 1ul << blkbits;
      if (mpd->get_block(ino, block_in_file, &map_bh, 1)) goto confused;
      // A newly allocated block may still have an old copy in the device's cache, which could
      // later be written over the new data.
      if (buffer_new(&map_bh)) unmap_underlying_metadata(map_bh.b_bdev, map_bh.b_blocknr);
      if (buffer_boundary(&map_bh)) {
        boundary_block = map_bh.b_blocknr;
        boundary_bdev = map_bh.b_bdev;
      }
      if (page_block && map_bh.b_blocknr != blocks[page_block - 1] + 1) goto confused;
      blocks[page_block++] = map_bh.b_blocknr;
      boundary = buffer_boundary(&map_bh);
      bdev = map_bh.b_bdev;
      // Stops at the end of the file. For 5000 bytes and 1024-byte blocks last_block is 4, so page
      // 1 maps one block and first_unmapped becomes 1.
      if (block_in_file == last_block) break;
      block_in_file++;
    }
    BUG_ON(page_block == 0);
    first_unmapped = page_block;
  }

page_is_mapped:
  if (p->index >= end_index) {
    // In the same example offset is 904, and the rest of the page is cleared so that stale bytes
    // past the end of the file do not reach the disk. A page wholly beyond the end goes to the
    // fallback.
    unsigned offset = (unsigned)(i_size & (PAGE_SIZE - 1));
    if (p->index > end_index || !offset) goto confused;
    memset((char *)page_address(p) + offset, 0, PAGE_SIZE - offset);
    __flush_dcache_page(p);
  }
  if (mpd->b && mpd->last_block_in_bio != blocks[0] - 1) mpd->b = mpage_bio_submit(wr, mpd->b);
alloc_new:
  if (!mpd->b) {
    if (first_unmapped == blocks_per_page && !bdev_write_page(bdev, blocks[0] << (blkbits - 9), p, wbc)) {
      clean_buffers(p, first_unmapped);
      return 0;
    }
    mpd->b = mpage_alloc(bdev, blocks[0] << (blkbits - 9), BIO_MAX_PAGES, GFP_NOFS | gfp_high);
    if (!mpd->b) goto confused;
  }
  {
    unsigned length = first_unmapped << blkbits;
    if (bio_add_page(mpd->b, p, length, 0) < (int)length) {
      mpd->b = mpage_bio_submit(wr, mpd->b);
      goto alloc_new;
    }
  }
  // The buffers are marked clean only after the page is in the bio. If they were clean when an
  // earlier step failed, the fallback would find nothing to write.
  clean_buffers(p, first_unmapped);
  BUG_ON(PageWriteback(p));
  // Writeback is set before the page is unlocked and before its bio can be submitted, so neither
  // another locker nor the completion sees the page without it.
  set_page_writeback(p);
  unlock_page(p);
  if (boundary || first_unmapped != blocks_per_page) {
    mpd->b = mpage_bio_submit(wr, mpd->b);
    if (boundary_block) {
      // The block just after a boundary is often the metadata needed to find the next data. If it
      // is cached and dirty, it is written now, while the disk is close by.
      buffer_head *bh = __find_get_block(boundary_bdev, boundary_block + 1, 1u << blkbits);
      if (bh) {
        if (buffer_dirty(bh)) ll_rw_block(WRITE, 1, &bh);
        put_bh(bh);
      }
    }
  } else {
    mpd->last_block_in_bio = blocks[blocks_per_page - 1];
  }
  return 0;
confused:
  if (mpd->b) mpd->b = mpage_bio_submit(wr, mpd->b);
  if (mpd->use_writepage) {
    ret = m->a_ops->writepage(p, wbc);
    if (ret) mapping_set_error(m, ret);
  } else {
    ret = -EAGAIN;
  }
  return ret;
}

int mpage_writepage_cb(page *p, writeback_request *wbc, void *data) {
  return __mpage_writepage(p, wbc, (write_state *)data);
}

}  // namespace

// nr_pages must equal the length of the list, which is emptied from the tail. The return value is
// always 0; read errors show up in the state of the pages.
int mpage_readpages(address_space *m, list_head *pages, unsigned nr_pages, get_block_t *get_block) {
  read_state st = {};
  gfp_t gfp = mapping_gfp_mask(m) & gfp_kernel;
  for (unsigned page_idx = 0; page_idx < nr_pages; page_idx++) {
    page *p = list_entry(pages->prev, page, lru);
    list_del(&p->lru);
    // A page that cannot be added, for instance because its index is already cached, is skipped.
    // The list's reference is dropped either way, as the cache holds its own.
    if (!add_to_page_cache_lru(p, m, p->index, gfp)) do_mpage_readpage(&st, p, nr_pages - page_idx, get_block, gfp);
    page_cache_release(p);
  }
  BUG_ON(!list_empty(pages));
  if (st.b) mpage_bio_submit(READ, st.b);
  return 0;
}

int mpage_readpage(page *p, get_block_t *get_block) {
  read_state st = {};
  do_mpage_readpage(&st, p, 1, get_block, mapping_gfp_mask(p->mapping) & gfp_kernel);
  if (st.b) mpage_bio_submit(READ, st.b);
  return 0;
}

int mpage_writepages(address_space *m, writeback_request *wbc, get_block_t *get_block) {
  // Lives until the function returns, so the final submission below is still inside the plug.
  blk_plug_guard plug;
  if (!get_block) return generic_writepages(m, wbc);
  write_state mpd = {nullptr, 0, get_block, true};
  int ret = write_cache_pages(m, wbc, mpage_writepage_cb, &mpd);
  if (mpd.b) mpage_bio_submit(wbc->sync_mode == WB_SYNC_ALL ? (int)WRITE_SYNC : WRITE, mpd.b);
  return ret;
}

// Writes a single page. With use_writepage false, a page that does not fit a bio comes back as
// -EAGAIN, and the mapping's writepage is not called from here.
int mpage_writepage(page *p, get_block_t *get_block, writeback_request *wbc) {
  write_state mpd = {nullptr, 0, get_block, false};
  int ret = __mpage_writepage(p, wbc, &mpd);
  if (mpd.b) mpage_bio_submit(wbc->sync_mode == WB_SYNC_ALL ? (int)WRITE_SYNC : WRITE, mpd.b);
  return ret;
}
