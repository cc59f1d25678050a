// Block-based page operations: reading, preparing, committing, writing
// back, invalidating and truncating the pages of a file whose blocks a
// file system maps with its get_block callback.
#include <veska/bdev.h>
#include <veska/buffer_head.h>
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/fs.h>
#include <veska/mm.h>
#include <veska/pagemap.h>
#include <veska/string.h>
#include <veska/writeback.h>
#include <mips/cacheflush.h>

namespace {

buffer_head *page_buffers_ensure(page *p, inode *ino, unsigned long b_state) {
  BUG_ON(!PageLocked(p));
  if (!page_has_buffers(p)) create_empty_buffers(p, 1ul << ino->i_blkbits, b_state);
  return page_buffers(p);
}

void zero_page_range(page *p, unsigned from, unsigned to) {
  if (to > from) memset((char *)page_address(p) + from, 0, to - from);
}

void mark_buffer_async_read(buffer_head *bh) {
  bh->b_end_io = buffer_async_read_done;
  set_buffer_async_read(bh);
}

int block_write_page_buffers(inode *ino, page *p, get_block_t *get_block, writeback_request *wbc,
                             bh_end_io_t *handler) {
  int err = 0;
  int write_op = wbc->sync_mode == WB_SYNC_ALL ? (int)WRITE_SYNC : WRITE;
  buffer_head *head = page_buffers_ensure(p, ino, (1ul << BH_Dirty) | (1ul << BH_Uptodate)), *bh = head;
  sector_t block = (sector_t)p->index << (PAGE_SHIFT - ino->i_blkbits);
  sector_t last_block = (sector_t)((i_size_read(ino) - 1) >> ino->i_blkbits);
  int nr_underway = 0;
  do {
    if (block > last_block) {
      clear_buffer_dirty(bh);
      set_buffer_uptodate(bh);
    } else if ((!buffer_mapped(bh) || buffer_delay(bh)) && buffer_dirty(bh)) {
      WARN_ON(bh->b_size != (1ul << ino->i_blkbits));
      err = get_block(ino, block, bh, 1);
      if (err) goto recover;
      clear_buffer_delay(bh);
      if (buffer_new(bh)) {
        clear_buffer_new(bh);
        unmap_underlying_metadata(bh->b_bdev, bh->b_blocknr);
      }
    }
    bh = bh->b_this_page;
    block++;
  } while (bh != head);
  do {
    if (!buffer_mapped(bh)) continue;
    if (wbc->sync_mode != WB_SYNC_NONE) {
      lock_buffer(bh);
    } else if (!trylock_buffer(bh)) {
      redirty_page_for_writepage(wbc, p);
      continue;
    }
    if (test_clear_buffer_dirty(bh)) {
      bh->b_end_io = handler;
      set_buffer_async_write(bh);
    } else {
      unlock_buffer(bh);
    }
  } while ((bh = bh->b_this_page) != head);
  BUG_ON(PageWriteback(p));
  set_page_writeback(p);
  do {
    buffer_head *next = bh->b_this_page;
    if (buffer_async_write(bh)) {
      submit_bh(write_op, bh);
      nr_underway++;
    }
    bh = next;
  } while (bh != head);
  unlock_page(p);
done:
  if (nr_underway == 0) end_page_writeback(p);
  return err;
recover:
  bh = head;
  do {
    if (buffer_mapped(bh) && buffer_dirty(bh) && !buffer_delay(bh)) {
      lock_buffer(bh);
      bh->b_end_io = handler;
      set_buffer_async_write(bh);
    } else {
      clear_buffer_dirty(bh);
    }
  } while ((bh = bh->b_this_page) != head);
  page_flag_set(p, PG_error);
  BUG_ON(PageWriteback(p));
  mapping_set_error(p->mapping, err);
  set_page_writeback(p);
  do {
    buffer_head *next = bh->b_this_page;
    if (buffer_async_write(bh)) {
      clear_buffer_dirty(bh);
      submit_bh(write_op, bh);
      nr_underway++;
    }
    bh = next;
  } while (bh != head);
  unlock_page(p);
  goto done;
}

}  // namespace

int block_read_full_page(page *p, get_block_t *get_block) {
  inode *ino = p->mapping->host;
  unsigned blocksize = 1u << ino->i_blkbits;
  buffer_head *head = page_buffers_ensure(p, ino, 0), *bh = head;
  buffer_head *arr[PAGE_SIZE / 512];
  sector_t iblock = (sector_t)p->index << (PAGE_SHIFT - ino->i_blkbits);
  sector_t lblock = (sector_t)((i_size_read(ino) + blocksize - 1) >> ino->i_blkbits);
  int nr = 0, i = 0;
  bool fully_mapped = true;
  do {
    if (buffer_uptodate(bh)) continue;
    if (!buffer_mapped(bh)) {
      int err = 0;
      fully_mapped = false;
      if (iblock < lblock) {
        WARN_ON(bh->b_size != blocksize);
        err = get_block(ino, iblock, bh, 0);
        if (err) page_flag_set(p, PG_error);
      }
      if (!buffer_mapped(bh)) {
        zero_page_range(p, (unsigned)(i * blocksize), (unsigned)((i + 1) * blocksize));
        if (!err) set_buffer_uptodate(bh);
        continue;
      }
      if (buffer_uptodate(bh)) continue;
    }
    arr[nr++] = bh;
  } while (i++, iblock++, (bh = bh->b_this_page) != head);
  if (fully_mapped) page_flag_set(p, PG_mappedtodisk);
  if (!nr) {
    if (!page_flag_test(p, PG_error)) SetPageUptodate(p);
    unlock_page(p);
    return 0;
  }
  for (i = 0; i < nr; i++) {
    lock_buffer(arr[i]);
    mark_buffer_async_read(arr[i]);
  }
  for (i = 0; i < nr; i++) {
    bh = arr[i];
    if (buffer_uptodate(bh)) buffer_async_read_done(bh, 1);
    else submit_bh(READ, bh);
  }
  return 0;
}

void page_zero_new_buffers(page *p, unsigned from, unsigned to) {
  BUG_ON(!PageLocked(p));
  if (!page_has_buffers(p)) return;
  buffer_head *head = page_buffers(p), *bh = head;
  unsigned block_start = 0;
  do {
    unsigned block_end = block_start + (unsigned)bh->b_size;
    if (buffer_new(bh) && block_end > from && block_start < to) {
      if (!PageUptodate(p)) {
        unsigned start = from > block_start ? from : block_start;
        unsigned size = (to < block_end ? to : block_end) - start;
        zero_page_range(p, start, start + size);
        set_buffer_uptodate(bh);
      }
      clear_buffer_new(bh);
      mark_buffer_dirty(bh);
    }
    block_start = block_end;
    bh = bh->b_this_page;
  } while (bh != head);
}

int __block_write_begin(page *p, loff_t pos, unsigned len, get_block_t *get_block) {
  unsigned from = (unsigned)(pos & (PAGE_SIZE - 1)), to = from + len;
  inode *ino = p->mapping->host;
  unsigned blocksize = 1u << ino->i_blkbits;
  int err = 0;
  buffer_head *wait[2], **wait_bh = wait;
  BUG_ON(!PageLocked(p));
  BUG_ON(from > PAGE_SIZE || to > PAGE_SIZE || from > to);
  buffer_head *head = page_buffers_ensure(p, ino, 0), *bh = head;
  sector_t block = (sector_t)p->index << (PAGE_SHIFT - ino->i_blkbits);
  unsigned block_start = 0, block_end;
  for (; bh != head || !block_start; block++, block_start = block_end, bh = bh->b_this_page) {
    block_end = block_start + blocksize;
    if (block_end <= from || block_start >= to) {
      if (PageUptodate(p) && !buffer_uptodate(bh)) set_buffer_uptodate(bh);
      continue;
    }
    if (buffer_new(bh)) clear_buffer_new(bh);
    if (!buffer_mapped(bh)) {
      WARN_ON(bh->b_size != blocksize);
      err = get_block(ino, block, bh, 1);
      if (err) break;
      if (buffer_new(bh)) {
        unmap_underlying_metadata(bh->b_bdev, bh->b_blocknr);
        if (PageUptodate(p)) {
          clear_buffer_new(bh);
          set_buffer_uptodate(bh);
          mark_buffer_dirty(bh);
          continue;
        }
        if (block_end > to) zero_page_range(p, to, block_end);
        if (block_start < from) zero_page_range(p, block_start, from);
        continue;
      }
    }
    if (PageUptodate(p)) {
      if (!buffer_uptodate(bh)) set_buffer_uptodate(bh);
      continue;
    }
    if (!buffer_uptodate(bh) && !buffer_delay(bh) && !buffer_unwritten(bh) &&
        (block_start < from || block_end > to)) {
      ll_rw_block(READ, 1, &bh);
      *wait_bh++ = bh;
    }
  }
  while (wait_bh > wait) {
    wait_on_buffer(*--wait_bh);
    if (!buffer_uptodate(*wait_bh)) err = -EIO;
  }
  if (err) page_zero_new_buffers(p, from, to);
  return err;
}

int block_write_begin(address_space *m, loff_t pos, unsigned len, unsigned flags, page **pagep,
                      get_block_t *get_block) {
  unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
  page *p = grab_cache_page_write_begin(m, index, flags);
  if (!p) return -ENOMEM;
  int status = __block_write_begin(p, pos, len, get_block);
  if (status) {
    unlock_page(p);
    page_cache_release(p);
    p = nullptr;
  }
  *pagep = p;
  return status;
}

namespace {
int block_commit_range(inode *, page *p, unsigned from, unsigned to) {
  buffer_head *head = page_buffers(p), *bh = head;
  bool partial = false;
  unsigned block_start = 0;
  do {
    unsigned block_end = block_start + (unsigned)bh->b_size;
    if (block_end <= from || block_start >= to) {
      if (!buffer_uptodate(bh)) partial = true;
    } else {
      set_buffer_uptodate(bh);
      mark_buffer_dirty(bh);
    }
    clear_buffer_new(bh);
    block_start = block_end;
    bh = bh->b_this_page;
  } while (bh != head);
  if (!partial) SetPageUptodate(p);
  return 0;
}
}  // namespace

int block_commit_write(page *p, unsigned from, unsigned to) {
  block_commit_range(p->mapping->host, p, from, to);
  return 0;
}

int block_write_end(file *, address_space *m, loff_t pos, unsigned len, unsigned copied, page *p, void *) {
  inode *ino = m->host;
  unsigned start = (unsigned)(pos & (PAGE_SIZE - 1));
  if (copied < len) {
    // A short copy into a page that is not uptodate commits nothing: the
    // rest of the block would be stale.
    if (!PageUptodate(p)) copied = 0;
    page_zero_new_buffers(p, start + copied, start + len);
  }
  __flush_dcache_page(p);
  block_commit_range(ino, p, start, start + copied);
  return (int)copied;
}

int generic_write_end(file *f, address_space *m, loff_t pos, unsigned len, unsigned copied, page *p, void *fsdata) {
  inode *ino = m->host;
  loff_t old_size = ino->i_size;
  bool size_changed = false;
  copied = (unsigned)block_write_end(f, m, pos, len, copied, p, fsdata);
  if (pos + copied > ino->i_size) {
    i_size_write(ino, pos + copied);
    size_changed = true;
  }
  unlock_page(p);
  page_cache_release(p);
  if (old_size < pos) pagecache_isize_extended(ino, old_size, pos);
  if (size_changed) mark_inode_dirty(ino);
  return (int)copied;
}

int block_write_full_page(page *p, get_block_t *get_block, writeback_request *wbc) {
  inode *ino = p->mapping->host;
  loff_t i_size = i_size_read(ino);
  unsigned long end_index = (unsigned long)(i_size >> PAGE_SHIFT);
  if (p->index < end_index) return block_write_page_buffers(ino, p, get_block, wbc, end_buffer_async_write);
  unsigned offset = (unsigned)(i_size & (PAGE_SIZE - 1));
  if (p->index >= end_index + 1 || !offset) {
    // Wholly past the end of file: a racing truncate will drop it.
    page_do_invalidate(p, 0, PAGE_SIZE);
    unlock_page(p);
    return 0;
  }
  zero_page_range(p, offset, PAGE_SIZE);
  __flush_dcache_page(p);
  return block_write_page_buffers(ino, p, get_block, wbc, end_buffer_async_write);
}

void block_invalidatepage(page *p, unsigned offset, unsigned length) {
  BUG_ON(!PageLocked(p));
  if (!page_has_buffers(p)) return;
  unsigned stop = length + offset;
  BUG_ON(stop > PAGE_SIZE || stop < length);
  buffer_head *head = page_buffers(p), *bh = head;
  unsigned curr_off = 0;
  do {
    unsigned next_off = curr_off + (unsigned)bh->b_size;
    buffer_head *next = bh->b_this_page;
    if (next_off > stop) return;
    if (offset <= curr_off) {
      lock_buffer(bh);
      clear_buffer_dirty(bh);
      bh->b_bdev = nullptr;
      bh->b_state &= ~((1ul << BH_Mapped) | (1ul << BH_Req) | (1ul << BH_New) | (1ul << BH_Delay) |
                       (1ul << BH_Unwritten));
      unlock_buffer(bh);
    }
    curr_off = next_off;
    bh = next;
  } while (bh != head);
  if (offset == 0) (void)try_to_release_page(p, 0);
}

int block_is_partially_uptodate(page *p, unsigned long from, unsigned long count) {
  if (!page_has_buffers(p)) return 0;
  buffer_head *head = page_buffers(p);
  unsigned blocksize = (unsigned)head->b_size;
  unsigned long to = from + (count < PAGE_SIZE - from ? count : PAGE_SIZE - from);
  if (from < blocksize && to > PAGE_SIZE - blocksize) return 0;
  buffer_head *bh = head;
  unsigned block_start = 0;
  do {
    unsigned block_end = block_start + blocksize;
    if (block_end > from && block_start < to) {
      if (!buffer_uptodate(bh)) return 0;
      if (block_end >= to) break;
    }
    block_start = block_end;
    bh = bh->b_this_page;
  } while (bh != head);
  return 1;
}

int block_truncate_page(address_space *m, loff_t from, get_block_t *get_block) {
  unsigned offset = (unsigned)(from & (PAGE_SIZE - 1));
  inode *ino = m->host;
  unsigned blocksize = 1u << ino->i_blkbits;
  unsigned length = offset & (blocksize - 1);
  if (!length) return 0;
  length = blocksize - length;
  unsigned long index = (unsigned long)(from >> PAGE_SHIFT);
  sector_t iblock = (sector_t)index << (PAGE_SHIFT - ino->i_blkbits);
  page *p = find_or_create_page(m, index, mapping_gfp_mask(m));
  int err = -ENOMEM;
  if (!p) return err;
  if (!page_has_buffers(p)) create_empty_buffers(p, blocksize, 0);
  buffer_head *bh = page_buffers(p);
  unsigned pos = blocksize;
  while (offset >= pos) {
    bh = bh->b_this_page;
    iblock++;
    pos += blocksize;
  }
  err = 0;
  if (!buffer_mapped(bh)) {
    WARN_ON(bh->b_size != blocksize);
    err = get_block(ino, iblock, bh, 0);
    if (err || !buffer_mapped(bh)) goto unlock;
  }
  if (PageUptodate(p)) set_buffer_uptodate(bh);
  if (!buffer_uptodate(bh) && !buffer_delay(bh) && !buffer_unwritten(bh)) {
    err = -EIO;
    ll_rw_block(READ, 1, &bh);
    wait_on_buffer(bh);
    if (!buffer_uptodate(bh)) goto unlock;
  }
  zero_page_range(p, offset, offset + length);
  __flush_dcache_page(p);
  mark_buffer_dirty(bh);
  err = 0;
unlock:
  unlock_page(p);
  page_cache_release(p);
  return err;
}

sector_t generic_block_bmap(address_space *m, sector_t block, get_block_t *get_block) {
  inode *ino = m->host;
  buffer_head tmp = {};
  tmp.b_size = 1ul << ino->i_blkbits;
  get_block(ino, block, &tmp, 0);
  return tmp.b_blocknr;
}
