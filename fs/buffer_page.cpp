// Block-based page operations: reading, preparing, committing, writing
// back, invalidating and truncating the pages of a file whose blocks a
// file system maps with its get_block callback.
#include <veska/bdev.h>
#include <veska/buffer_head.h>
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/fs.h>
#include <veska/file.h>
#include <veska/irqflags.h>
#include <veska/mm.h>
#include <veska/mm_struct.h>
#include <veska/sched.h>
#include <veska/stat.h>
#include <veska/mpage.h>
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

int nobh_writepage(page *p, get_block_t *get_block, writeback_request *wbc) {
  inode *ino = p->mapping->host;
  loff_t i_size = i_size_read(ino);
  unsigned long end_index = (unsigned long)(i_size >> PAGE_SHIFT);
  if (p->index >= end_index) {
    unsigned offset = (unsigned)(i_size & (PAGE_SIZE - 1));
    if (p->index >= end_index + 1 || !offset) {
      // Wholly past the end: a racing truncate will take it.
      unlock_page(p);
      return 0;
    }
    zero_page_range(p, offset, PAGE_SIZE);
    __flush_dcache_page(p);
  }
  int ret = mpage_writepage(p, get_block, wbc);
  if (ret == -EAGAIN) ret = block_write_page_buffers(ino, p, get_block, wbc, end_buffer_async_write);
  return ret;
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

// --- writes that grow a file over a gap ---------------------------------------------

namespace {
// Zeroes [A, position) a page at a time through the mapping's own write
// path, raising the allocated end *bytes as it goes.
int cont_expand_zero(file *f, address_space *m, loff_t pos, loff_t *bytes) {
  inode *ino = m->host;
  unsigned blocksize = 1u << ino->i_blkbits;
  unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
  unsigned long curidx;
  unsigned zerofrom, len;
  page *p;
  void *fsdata;
  int err = 0;
  while (index > (curidx = (unsigned long)(*bytes >> PAGE_SHIFT))) {
    zerofrom = (unsigned)(*bytes & (PAGE_SIZE - 1));
    if (zerofrom & (blocksize - 1)) {
      *bytes |= (blocksize - 1);
      (*bytes)++;
    }
    len = (unsigned)PAGE_SIZE - zerofrom;
    err = pagecache_write_begin(f, m, (loff_t)curidx << PAGE_SHIFT | zerofrom, len, AOP_FLAG_UNINTERRUPTIBLE, &p,
                                &fsdata);
    if (err) return err;
    zero_page_range(p, zerofrom, PAGE_SIZE);
    err = pagecache_write_end(f, m, (loff_t)curidx << PAGE_SHIFT | zerofrom, len, len, p, fsdata);
    if (err < 0) return err;
    BUG_ON((unsigned)err != len);
    err = 0;
    balance_dirty_pages_ratelimited(m);
    if (fatal_signal_pending(current)) return -EINTR;
  }
  if (index == curidx) {
    zerofrom = (unsigned)(*bytes & (PAGE_SIZE - 1));
    if ((unsigned)(pos & (PAGE_SIZE - 1)) > zerofrom) {
      if (zerofrom & (blocksize - 1)) {
        *bytes |= (blocksize - 1);
        (*bytes)++;
      }
      len = (unsigned)(pos & (PAGE_SIZE - 1)) - zerofrom;
      err = pagecache_write_begin(f, m, (loff_t)curidx << PAGE_SHIFT | zerofrom, len, AOP_FLAG_UNINTERRUPTIBLE,
                                  &p, &fsdata);
      if (err) return err;
      zero_page_range(p, zerofrom, zerofrom + len);
      err = pagecache_write_end(f, m, (loff_t)curidx << PAGE_SHIFT | zerofrom, len, len, p, fsdata);
      if (err < 0) return err;
      BUG_ON((unsigned)err != len);
      err = 0;
    }
  }
  return err;
}
}  // namespace

int cont_write_begin(file *f, address_space *m, loff_t pos, unsigned len, unsigned flags, page **pagep,
                     void **fsdata, get_block_t *get_block, loff_t *bytes) {
  inode *ino = m->host;
  unsigned blocksize = 1u << ino->i_blkbits;
  int err = cont_expand_zero(f, m, pos, bytes);
  if (err) return err;
  unsigned zerofrom = (unsigned)(*bytes & (PAGE_SIZE - 1));
  if (pos + len > *bytes && zerofrom & (blocksize - 1)) {
    *bytes |= (blocksize - 1);
    (*bytes)++;
  }
  (void)fsdata;
  return block_write_begin(m, pos, len, flags, pagep, get_block);
}

int generic_cont_expand_simple(inode *ino, loff_t size) {
  address_space *m = ino->i_mapping;
  page *p;
  void *fsdata;
  int err = inode_newsize_ok(ino, size);
  if (err) return err;
  err = pagecache_write_begin(nullptr, m, size, 0, AOP_FLAG_UNINTERRUPTIBLE | AOP_FLAG_CONT_EXPAND, &p, &fsdata);
  if (err) return err;
  err = pagecache_write_end(nullptr, m, size, 0, 0, p, fsdata);
  BUG_ON(err > 0);
  return err;
}

int block_page_mkwrite(vm_area_struct *vma, vm_fault_request *vmf, page *p, get_block_t *get_block) {
  inode *ino = file_inode(vma->vm_file);
  lock_page(p);
  loff_t size = i_size_read(ino);
  if (p->mapping != ino->i_mapping || page_offset(p) > size) {
    unlock_page(p);
    return -EFAULT;
  }
  unsigned end = ((unsigned long)(size >> PAGE_SHIFT) == p->index) ? (unsigned)(size & (PAGE_SIZE - 1))
                                                                    : (unsigned)PAGE_SIZE;
  int ret = __block_write_begin(p, 0, end, get_block);
  if (!ret) ret = block_commit_write(p, 0, end);
  if (ret < 0) {
    unlock_page(p);
    return ret;
  }
  (void)set_page_dirty(p);
  wait_for_stable_page(p);
  (void)vmf;
  return 0;
}

// --- the no-buffer-head variants --------------------------------------------------

namespace {
void buffer_read_done_nobh(buffer_head *bh, int uptodate) {
  if (uptodate) set_buffer_uptodate(bh);
  else clear_buffer_uptodate(bh);
  unlock_buffer(bh);
}

void nobh_buffers_attach(page *p, buffer_head *head) {
  BUG_ON(!PageLocked(p));
  irq_save_guard g;  // the mapping's private lock
  buffer_head *bh = head;
  do {
    if (PageDirty(p)) set_buffer_dirty(bh);
    if (!bh->b_this_page) bh->b_this_page = head;
    bh = bh->b_this_page;
  } while (bh != head);
  get_page(p);
  page_flag_set(p, PG_private);
  set_page_private(p, (unsigned long)head);
}
}  // namespace

int nobh_write_begin(address_space *m, loff_t pos, unsigned len, unsigned flags, page **pagep, void **fsdata,
                     get_block_t *get_block) {
  inode *ino = m->host;
  const unsigned blkbits = ino->i_blkbits;
  const unsigned blocksize = 1u << blkbits;
  unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
  unsigned from = (unsigned)(pos & (PAGE_SIZE - 1)), to = from + len;
  page *p = grab_cache_page_write_begin(m, index, flags);
  if (!p) return -ENOMEM;
  *pagep = p;
  *fsdata = nullptr;
  if (page_has_buffers(p)) {
    int ret = __block_write_begin(p, pos, len, get_block);
    if (ret) {
      unlock_page(p);
      page_cache_release(p);
    }
    return ret;
  }
  if (page_flag_test(p, PG_mappedtodisk)) return 0;
  buffer_head *head = alloc_page_buffers(p, blocksize, 0);
  if (!head) {
    unlock_page(p);
    page_cache_release(p);
    return -ENOMEM;
  }
  sector_t block_in_file = (sector_t)p->index << (PAGE_SHIFT - blkbits);
  bool is_mapped_to_disk = true;
  int nr_reads = 0, ret = 0;
  unsigned block_start = 0, block_end;
  buffer_head *bh = head;
  for (; bh; block_in_file++, block_start = block_end, bh = bh->b_this_page) {
    block_end = block_start + blocksize;
    bh->b_state = 0;
    int create = block_start < to ? 1 : 0;
    ret = get_block(ino, block_in_file, bh, create);
    if (ret) goto failed;
    if (!buffer_mapped(bh)) is_mapped_to_disk = false;
    if (buffer_new(bh)) unmap_underlying_metadata(bh->b_bdev, bh->b_blocknr);
    if (PageUptodate(p)) {
      set_buffer_uptodate(bh);
      continue;
    }
    if (buffer_new(bh) || !buffer_mapped(bh)) {
      if (block_end > to) zero_page_range(p, to, block_end);
      if (block_start < from) zero_page_range(p, block_start, from);
      continue;
    }
    if (buffer_uptodate(bh)) continue;
    if (block_start < from || block_end > to) {
      lock_buffer(bh);
      bh->b_end_io = buffer_read_done_nobh;
      submit_bh(READ, bh);
      nr_reads++;
    }
  }
  if (nr_reads) {
    for (bh = head; bh; bh = bh->b_this_page) {
      wait_on_buffer(bh);
      if (!buffer_uptodate(bh)) ret = -EIO;
    }
    if (ret) goto failed;
  }
  if (is_mapped_to_disk) page_flag_set(p, PG_mappedtodisk);
  *fsdata = head;
  return 0;
failed:
  nobh_buffers_attach(p, head);
  page_zero_new_buffers(p, from, to);
  unlock_page(p);
  page_cache_release(p);
  *pagep = nullptr;
  return ret;
}

int nobh_write_end(file *f, address_space *m, loff_t pos, unsigned len, unsigned copied, page *p, void *fsdata) {
  inode *ino = p->mapping->host;
  auto *head = (buffer_head *)fsdata;
  BUG_ON(fsdata != nullptr && page_has_buffers(p));
  if (unlikely(copied < len) && head) nobh_buffers_attach(p, head);
  if (page_has_buffers(p)) return generic_write_end(f, m, pos, len, copied, p, fsdata);
  SetPageUptodate(p);
  (void)set_page_dirty(p);
  if (pos + copied > ino->i_size) {
    i_size_write(ino, pos + copied);
    mark_inode_dirty(ino);
  }
  unlock_page(p);
  page_cache_release(p);
  while (head) {
    buffer_head *bh = head;
    head = head->b_this_page;
    free_buffer_head(bh);
  }
  return (int)copied;
}

int nobh_truncate_page(address_space *m, loff_t from, get_block_t *get_block) {
  inode *ino = m->host;
  unsigned blocksize = 1u << ino->i_blkbits;
  unsigned long index = (unsigned long)(from >> PAGE_SHIFT);
  unsigned offset = (unsigned)(from & (PAGE_SIZE - 1));
  unsigned length = offset & (blocksize - 1);
  if (!length) return 0;
  length = blocksize - length;
  sector_t iblock = (sector_t)index << (PAGE_SHIFT - ino->i_blkbits);
  page *p = grab_cache_page_write_begin(m, index, 0);
  if (!p) return -ENOMEM;
  if (page_has_buffers(p)) {
  has_buffers:
    unlock_page(p);
    page_cache_release(p);
    return block_truncate_page(m, from, get_block);
  }
  {
    unsigned pos = blocksize;
    while (offset >= pos) {
      iblock++;
      pos += blocksize;
    }
  }
  buffer_head map_bh = {};
  map_bh.b_size = blocksize;
  int err = get_block(ino, iblock, &map_bh, 0);
  if (err) goto unlock;
  if (!buffer_mapped(&map_bh)) goto unlock;
  if (!PageUptodate(p)) {
    err = m->a_ops->readpage(nullptr, p);
    if (err) {
      page_cache_release(p);
      return err;
    }
    lock_page(p);
    if (!PageUptodate(p)) {
      err = -EIO;
      goto unlock;
    }
    if (page_has_buffers(p)) goto has_buffers;
  }
  zero_page_range(p, offset, offset + length);
  (void)set_page_dirty(p);
  err = 0;
unlock:
  unlock_page(p);
  page_cache_release(p);
  return err;
}
