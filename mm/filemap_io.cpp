// The generic file operations of page-cache file systems: buffered and
// direct read into an iov_iter, buffered and direct write with their size
// checks, and the page-fault side of a mapped file (fault, fault-around,
// the first write to a shared page). They reach the file system only
// through its address_space_operations.
//
// Writers hold the inode lock; readers take no file lock and rely on the
// page lock and the lockless lookups.
#include <veska/backing-dev.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/file_times.h>
#include <veska/kernel.h>
#include <veska/mm.h>
#include <veska/mmap.h>
#include <veska/pagemap.h>
#include <veska/read_write.h>
#include <veska/rmap.h>
#include <veska/sched.h>
#include <veska/sched/signal.h>
#include <veska/signal.h>
#include <veska/swap.h>
#include <veska/uaccess.h>
#include <veska/uio.h>
#include <veska/uio_page.h>
#include <veska/writeback.h>
#include <mips/cacheflush.h>

namespace {

constexpr unsigned MMAP_LOTSAMISS = 100;

void shrink_readahead_size_eio(file_ra_state *ra) { ra->ra_pages /= 4; }

// The copy into a locked page-cache page must not fault: a fault would
// take the mapping lock and could need this very page.
class [[nodiscard]] pagefault_disable_guard {
 public:
  pagefault_disable_guard() { pagefault_disable(); }
  ~pagefault_disable_guard() { pagefault_enable(); }
  pagefault_disable_guard(const pagefault_disable_guard &) = delete;
  pagefault_disable_guard &operator=(const pagefault_disable_guard &) = delete;
};

}  // namespace

namespace {

// The slow steps of a buffered read for the page at `index` (at `offset`
// in it, `count` bytes still to go), entered with what the lookup found (or
// none): the read-ahead windows, waiting for a page under read, reading it,
// adding a missing one. Returns an up-to-date referenced page to copy from,
// none to start the page's step again (the page went away meanwhile), or
// the error that ends the read.
noinline page *buffered_read_page_slow(file *f, unsigned long index, unsigned long offset, size_t count, page *p) {
  address_space *m = f->f_mapping;
  inode *ino = m->host;
  file_ra_state *ra = &f->f_ra;
  // The read's last page: where it stands plus what is left of it.
  unsigned long last_index =
      (unsigned long)((((loff_t)index << PAGE_SHIFT) + (loff_t)offset + (loff_t)count + PAGE_SIZE - 1) >> PAGE_SHIFT);
  int error;
  goto found;
find_page:
  p = find_get_page(m, index);
found:
  if (!p) {
    page_cache_sync_readahead(m, ra, f, index, last_index - index);
    p = find_get_page(m, index);
    if (!p) goto no_cached_page;
  }
  if (PageReadahead(p)) page_cache_async_readahead(m, ra, f, p, index, last_index - index);
  if (PageUptodate(p)) goto page_ok;
  if (ino->i_blkbits != PAGE_SHIFT && m->a_ops->is_partially_uptodate) {
    if (trylock_page(p)) {
      if (p->mapping && m->a_ops->is_partially_uptodate(p, offset, count)) {
        unlock_page(p);
        goto page_ok;
      }
      goto page_locked;
    }
  }
  if (lock_page_killable(p)) {
    put_page(p);
    return (page *)ERR_PTR(-EINTR);
  }
page_locked:
  if (!p->mapping) {
    unlock_page(p);
    put_page(p);
    return nullptr;
  }
  if (PageUptodate(p)) {
    unlock_page(p);
    goto page_ok;
  }
readpage:
  ClearPageError(p);
  error = m->a_ops->readpage(f, p);
  if (error) {
    put_page(p);
    if (error == AOP_TRUNCATED_PAGE) goto find_page;
    return (page *)ERR_PTR(error);
  }
  if (!PageUptodate(p)) {
    if (lock_page_killable(p)) {
      put_page(p);
      return (page *)ERR_PTR(-EINTR);
    }
    if (!PageUptodate(p)) {
      if (p->mapping == nullptr) {
        unlock_page(p);
        put_page(p);
        goto find_page;
      }
      unlock_page(p);
      shrink_readahead_size_eio(ra);
      put_page(p);
      return (page *)ERR_PTR(-EIO);
    }
    unlock_page(p);
  }
page_ok:
  return p;
no_cached_page:
  p = alloc_page(mapping_gfp_mask(m) | gfp_cold);
  if (!p) return (page *)ERR_PTR(-ENOMEM);
  error = add_to_page_cache_lru(p, m, index, mapping_gfp_mask(m) & gfp_kernel);
  if (error) {
    put_page(p);
    if (error == -EEXIST) goto find_page;
    return (page *)ERR_PTR(error);
  }
  goto readpage;
}

// The whole read: direct I/O first where asked, then the buffered read
// page by page with every slow step.
noinline ssize_t file_read_iter_steps(io_control_block *iocb, iov_iter *iter) {
  file *f = iocb->ki_filp;
  address_space *m = f->f_mapping;
  inode *ino = m->host;
  ssize_t retval = 0;
  if (iocb->ki_flags & IOCB_DIRECT) {
    size_t count = iov_iter_count(iter);
    if (!count) return 0;
    loff_t size = i_size_read(ino);
    retval = filemap_write_and_wait_range(m, iocb->ki_pos, iocb->ki_pos + (loff_t)count - 1);
    if (!retval) {
      if (!m->a_ops->direct_IO) return -EINVAL;
      iov_iter data = *iter;
      retval = m->a_ops->direct_IO(iocb, &data, iocb->ki_pos);
    }
    if (retval > 0) {
      iocb->ki_pos += retval;
      iov_iter_advance(iter, (size_t)retval);
    }
    if (retval < 0 || !iov_iter_count(iter) || iocb->ki_pos >= size) {
      if (!(f->f_flags & O_NOATIME)) touch_atime(&f->f_path);
      return retval;
    }
  }

  loff_t pos = iocb->ki_pos;
  // Every super block's largest file stays below 2^43, so a position whose
  // page index does not fit in 32 bits lies past the end of any file: its
  // index would wrap round to a page the file has.
  if ((u64)pos >> (PAGE_SHIFT + 32)) return retval;
  unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
  unsigned long offset = (unsigned long)pos & (PAGE_SIZE - 1);
  loff_t prev_pos = f->f_ra.prev_pos;
  unsigned long prev_index = (unsigned long)(prev_pos >> PAGE_SHIFT);
  unsigned long prev_offset = (unsigned long)prev_pos & (PAGE_SIZE - 1);
  // The direct part's bytes (none, or some and more to read) count first.
  ssize_t written = retval;
  int error = 0;

  for (;;) {
    // The reschedule point's own first test, inline.
    if (need_resched()) cond_resched();
    page *p = find_get_page(m, index);
    // A page that is missing, starts the next read-ahead window or is not
    // up to date goes through the slow steps, out of line.
    if (!p || PageReadahead(p) || !PageUptodate(p)) {
      p = buffered_read_page_slow(f, index, offset, iov_iter_count(iter), p);
      if (!p) continue;
      if (IS_ERR(p)) {
        error = (int)PTR_ERR(p);
        break;
      }
    }
    loff_t isize = i_size_read(ino);
    unsigned long end_index = (unsigned long)((isize - 1) >> PAGE_SHIFT);
    if (!isize || index > end_index) {
      put_page(p);
      break;
    }
    unsigned long nr = PAGE_SIZE;
    if (index == end_index) {
      nr = (unsigned long)(((isize - 1) & (PAGE_SIZE - 1)) + 1);
      if (nr <= offset) {
        put_page(p);
        break;
      }
    }
    nr -= offset;
    if (mapping_writably_mapped(m)) __flush_dcache_page(p);
    if (prev_index != index || offset != prev_offset) mark_page_accessed(p);
    prev_index = index;
    size_t ret = copy_page_to_iter_kvec_inline(p, offset, nr, iter);
    offset += ret;
    index += offset >> PAGE_SHIFT;
    offset &= PAGE_SIZE - 1;
    prev_offset = offset;
    put_page(p);
    written += (ssize_t)ret;
    if (!iov_iter_count(iter)) break;
    if (ret < nr) {
      error = -EFAULT;
      break;
    }
  }
  f->f_ra.prev_pos = ((loff_t)prev_index << PAGE_SHIFT) | (loff_t)prev_offset;
  iocb->ki_pos = ((loff_t)index << PAGE_SHIFT) + (loff_t)offset;
  if (!(f->f_flags & O_NOATIME)) touch_atime_inline(&f->f_path);
  return written ? written : error;
}

// mark_page_accessed's own test, inline: a referenced page that is active
// or cannot be evicted is left as it is.
__always_inline void mark_page_accessed_inline(page *p) {
  u32 flags = READ_ONCE(p->flags);
  if ((flags & 1u << PG_referenced) && (flags & (1u << PG_active | 1u << PG_unevictable))) return;
  mark_page_accessed(p);
}

}  // namespace

// A buffered read that ends within its first page, that page cached and up
// to date: the steps of the whole read's first round inline, in its order,
// with the lookup, the ageing test and the reference's drop inline too, so
// that the copy is the one call of the common case. Anything else (direct
// I/O, a reschedule due, a page missing, under read or starting the next
// read-ahead window, the file's end within the request, a mapping written
// through a shared map) drops what it took and goes through the whole
// read from the start, nothing having changed yet.
ssize_t generic_file_read_iter(io_control_block *iocb, iov_iter *iter) {
  loff_t pos = iocb->ki_pos;
  if ((iocb->ki_flags & IOCB_DIRECT) || ((u64)pos >> (PAGE_SHIFT + 32)) || need_resched())
    return file_read_iter_steps(iocb, iter);
  file *f = iocb->ki_filp;
  address_space *m = f->f_mapping;
  unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
  unsigned long offset = (unsigned long)pos & (PAGE_SIZE - 1);
  page *p = find_get_page_hit(m, index);
  if (!p) return file_read_iter_steps(iocb, iter);
  loff_t isize;
  unsigned long end_index, nr;
  if (PageReadahead(p) || !PageUptodate(p)) goto whole_read;
  isize = i_size_read(m->host);
  end_index = (unsigned long)((isize - 1) >> PAGE_SHIFT);
  if (!isize || index > end_index) goto whole_read;
  nr = PAGE_SIZE;
  if (index == end_index) {
    nr = (unsigned long)(((isize - 1) & (PAGE_SIZE - 1)) + 1);
    if (nr <= offset) goto whole_read;
  }
  nr -= offset;
  if (iov_iter_count(iter) > nr || mapping_writably_mapped(m)) goto whole_read;
  {
    // The previous read's page index (its position's cut to 32 bits) and
    // offset against this one's: with this position below 2^44, they match
    // exactly when the low words match and the high words' low 12 bits do.
    u64 prev_pos = (u64)f->f_ra.prev_pos;
    if ((u32)prev_pos != (u32)pos || ((u32)(prev_pos >> 32) & 0xfff) != (u32)((u64)pos >> 32))
      mark_page_accessed_inline(p);
    size_t ret = copy_page_to_iter_kvec_inline(p, offset, nr, iter);
    put_page_inline(p);
    // The request fitted in the page: the position moves on by what was
    // copied; the previous-read state keeps this page's index with the
    // offset after the copy (0 when the copy reached the page's end).
    pos = iocb->ki_pos;
    f = iocb->ki_filp;
    f->f_ra.prev_pos = (pos & ~(loff_t)(PAGE_SIZE - 1)) | (loff_t)(((unsigned long)pos + ret) & (PAGE_SIZE - 1));
    iocb->ki_pos = pos + (loff_t)ret;
    if (!(f->f_flags & O_NOATIME)) touch_atime_inline(&f->f_path);
    if (ret) return (ssize_t)ret;
    return iov_iter_count(iter) ? -EFAULT : 0;
  }
whole_read:
  put_page(p);
  return file_read_iter_steps(iocb, iter);
}

ssize_t generic_write_checks(io_control_block *iocb, iov_iter *from) {
  file *f = iocb->ki_filp;
  inode *ino = f->f_mapping->host;
  unsigned long limit = current->signal->rlim[RLIMIT_FSIZE].rlim_cur;
  if (!iov_iter_count(from)) return 0;
  if (iocb->ki_flags & IOCB_APPEND) iocb->ki_pos = i_size_read(ino);
  loff_t pos = iocb->ki_pos;
  if (limit != RLIM_INFINITY) {
    if (pos >= (loff_t)limit) {
      send_sig(SIGXFSZ, current, 0);
      return -EFBIG;
    }
    if ((loff_t)iov_iter_count(from) > (loff_t)limit - pos) from->count = (size_t)((loff_t)limit - pos);
  }
  if (!(f->f_flags & O_LARGEFILE)) {
    if (pos >= MAX_NON_LFS) return -EFBIG;
    if ((loff_t)iov_iter_count(from) > MAX_NON_LFS - pos) from->count = (size_t)(MAX_NON_LFS - pos);
  }
  if (pos >= ino->i_sb->s_maxbytes) return -EFBIG;
  if ((loff_t)iov_iter_count(from) > ino->i_sb->s_maxbytes - pos) from->count = (size_t)(ino->i_sb->s_maxbytes - pos);
  return (ssize_t)iov_iter_count(from);
}

namespace {
// Steps past the empty segments at the head of the iterator. The retry after
// a copy that moved nothing must see the bytes that faulted: retrying with
// an empty head segment would copy nothing again, forever.
void skip_empty_segments(iov_iter *i) {
  while (i->nr_segs > 1 && i->count && !iov_iter_single_seg_count(i)) {
    if (iter_is_bvec(i)) i->bvec++;
    else if (iter_is_kvec(i)) i->kvec++;
    else i->iov++;
    i->nr_segs--;
    i->iov_offset = 0;
  }
}
}  // namespace

ssize_t generic_perform_write(file *f, iov_iter *i, loff_t pos) {
  address_space *m = f->f_mapping;
  const address_space_operations *a_ops = m->a_ops;
  ssize_t written = 0;
  long status = 0;
  unsigned flags = (iter_is_kvec(i) || iter_is_bvec(i)) ? AOP_FLAG_UNINTERRUPTIBLE : 0;
  do {
    unsigned long offset = (unsigned long)(pos & (PAGE_SIZE - 1));
    unsigned long bytes = min(PAGE_SIZE - offset, (unsigned long)iov_iter_count(i));
  again:
    // Only the first segment is faulted in: a bad later segment must not
    // stop the bytes before it from being written.
    if (iov_iter_fault_in_readable(i, min(bytes, (unsigned long)iov_iter_single_seg_count(i)))) {
      status = -EFAULT;
      break;
    }
    if (fatal_signal_pending(current)) {
      status = -EINTR;
      break;
    }
    page *p;
    void *fsdata = nullptr;
    status = a_ops->write_begin(f, m, pos, (unsigned)bytes, flags, &p, &fsdata);
    if (status < 0) break;
    if (mapping_writably_mapped(m)) __flush_dcache_page(p);
    size_t copied;
    {
      pagefault_disable_guard g;
      copied = iov_iter_copy_from_user_atomic(p, i, offset, bytes);
    }
    __flush_dcache_page(p);
    status = a_ops->write_end(f, m, pos, (unsigned)bytes, (unsigned)copied, p, fsdata);
    if (status < 0) break;
    copied = (size_t)status;
    cond_resched();
    iov_iter_advance(i, copied);
    if (!copied) {
      // The source faulted inside the chunk: try again with just the
      // first segment that has bytes, so progress is made one segment at a
      // time and a segment that cannot be faulted in ends the write.
      skip_empty_segments(i);
      bytes = min(PAGE_SIZE - offset, (unsigned long)iov_iter_single_seg_count(i));
      goto again;
    }
    pos += (loff_t)copied;
    written += (ssize_t)copied;
    balance_dirty_pages_ratelimited(m);
  } while (iov_iter_count(i));
  return written ? written : status;
}

ssize_t generic_file_direct_write(io_control_block *iocb, iov_iter *from, loff_t pos) {
  file *f = iocb->ki_filp;
  address_space *m = f->f_mapping;
  inode *ino = m->host;
  size_t write_len = iov_iter_count(from);
  loff_t end = (pos + (loff_t)write_len - 1) >> PAGE_SHIFT;
  int err = filemap_write_and_wait_range(m, pos, pos + (loff_t)write_len - 1);
  if (err) return err;
  if (m->nrpages) {
    err = invalidate_inode_pages2_range(m, (unsigned long)(pos >> PAGE_SHIFT), (unsigned long)end);
    if (err) return err == -EBUSY ? 0 : err;
  }
  if (!m->a_ops->direct_IO) return 0;
  iov_iter data = *from;
  ssize_t written = m->a_ops->direct_IO(iocb, &data, pos);
  if (m->nrpages) (void)invalidate_inode_pages2_range(m, (unsigned long)(pos >> PAGE_SHIFT), (unsigned long)end);
  if (written > 0) {
    pos += written;
    iov_iter_advance(from, (size_t)written);
    if (pos > i_size_read(ino) && !S_ISBLK(ino->i_mode)) {
      i_size_write(ino, pos);
      mark_inode_dirty(ino);
    }
    iocb->ki_pos = pos;
  }
  return written;
}

namespace {
ssize_t file_write_iter_steps(io_control_block *iocb, iov_iter *from) {
  file *f = iocb->ki_filp;
  address_space *m = f->f_mapping;
  ssize_t err = file_remove_privs(f);
  if (err) return err;
  err = file_update_time(f);
  if (err) return err;
  if (!(iocb->ki_flags & IOCB_DIRECT)) {
    ssize_t written = generic_perform_write(f, from, iocb->ki_pos);
    if (written > 0) iocb->ki_pos += written;
    return written;
  }
  loff_t pos = iocb->ki_pos;
  ssize_t written = generic_file_direct_write(iocb, from, pos);
  if (written < 0 || !iov_iter_count(from)) return written;
  pos += written;
  ssize_t status = generic_perform_write(f, from, pos);
  if (status < 0) return written ? written : status;
  loff_t endbyte = pos + status - 1;
  int e = filemap_write_and_wait_range(m, pos, endbyte);
  if (!e) {
    iocb->ki_pos = endbyte + 1;
    written += status;
    (void)invalidate_mapping_pages(m, (unsigned long)(pos >> PAGE_SHIFT), (unsigned long)(endbyte >> PAGE_SHIFT));
  }
  return written;
}
}  // namespace

ssize_t __generic_file_write_iter(io_control_block *iocb, iov_iter *from) {
  current->backing_dev_info = inode_backing_dev(iocb->ki_filp->f_mapping->host);
  ssize_t r = file_write_iter_steps(iocb, from);
  current->backing_dev_info = nullptr;
  return r;
}

ssize_t generic_file_write_iter(io_control_block *iocb, iov_iter *from) {
  file *f = iocb->ki_filp;
  inode *ino = f->f_mapping->host;
  ssize_t ret;
  {
    mutex_guard g(&ino->i_mutex);
    ret = generic_write_checks(iocb, from);
    if (ret > 0) ret = __generic_file_write_iter(iocb, from);
  }
  if (ret > 0 &&
      ((f->f_flags & O_DSYNC) || (ino->i_sb->s_flags & MS_SYNCHRONOUS) || (ino->i_flags & IFLAG_SYNC)) &&
      f->f_op->fsync) {
    int err = f->f_op->fsync(f, iocb->ki_pos - ret, iocb->ki_pos - 1, (f->f_flags & __O_SYNC) ? 0 : 1);
    if (err < 0) ret = err;
  }
  return ret;
}

// --- Faults ------------------------------------------------------------------

namespace {

void do_sync_mmap_readahead(vm_area_struct *vma, file_ra_state *ra, file *f, unsigned long offset) {
  address_space *m = f->f_mapping;
  if (vma->vm_flags & VM_RAND_READ) return;
  if (!ra->ra_pages) return;
  if (vma->vm_flags & VM_SEQ_READ) {
    page_cache_sync_readahead(m, ra, f, offset, ra->ra_pages);
    return;
  }
  if (ra->mmap_miss < MMAP_LOTSAMISS * 10) ra->mmap_miss++;
  if (ra->mmap_miss > MMAP_LOTSAMISS) return;
  unsigned long ra_pages = ra->ra_pages;
  ra->start = offset > ra_pages / 2 ? offset - ra_pages / 2 : 0;
  ra->size = (unsigned)ra_pages;
  ra->async_size = (unsigned)(ra_pages / 4);
  (void)ra_read_window(m, f, ra->start, ra->size, ra->async_size);
}

void do_async_mmap_readahead(vm_area_struct *vma, file_ra_state *ra, file *f, page *p, unsigned long offset) {
  if (vma->vm_flags & VM_RAND_READ) return;
  if (ra->mmap_miss > 0) ra->mmap_miss--;
  if (PageReadahead(p)) page_cache_async_readahead(f->f_mapping, ra, f, p, offset, ra->ra_pages);
}

unsigned long size_pages(inode *ino) {
  return (unsigned long)((i_size_read(ino) + PAGE_SIZE - 1) >> PAGE_SHIFT);
}

}  // namespace

int filemap_fault(vm_area_struct *vma, vm_fault_request *vmf) {
  file *f = vma->vm_file;
  address_space *m = f->f_mapping;
  file_ra_state *ra = &f->f_ra;
  inode *ino = m->host;
  unsigned long offset = vmf->pgoff;
  int ret = 0;
  if (offset >= size_pages(ino)) return VM_FAULT_SIGBUS;
  page *p = find_get_page(m, offset);
  if (p) {
    if (!(vmf->flags & FAULT_FLAG_TRIED)) do_async_mmap_readahead(vma, ra, f, p, offset);
  } else {
    do_sync_mmap_readahead(vma, ra, f, offset);
    ret = VM_FAULT_MAJOR;
  }
  for (;;) {
    if (!p) {
    retry_find:
      p = find_get_page(m, offset);
      if (!p) {
        // Read it in ourselves.
        for (;;) {
          page *np = alloc_page(mapping_gfp_mask(m) | gfp_cold);
          if (!np) return VM_FAULT_OOM;
          int err = add_to_page_cache_lru(np, m, offset, mapping_gfp_mask(m) & gfp_kernel);
          if (!err) {
            err = m->a_ops->readpage(f, np);
            put_page(np);
            if (err == AOP_TRUNCATED_PAGE) continue;
          } else {
            put_page(np);
            if (err == -EEXIST) err = 0;
          }
          if (err >= 0) goto retry_find;
          return err == -ENOMEM ? VM_FAULT_OOM : VM_FAULT_SIGBUS;
        }
      }
    }
    if (!trylock_page(p) && !fault_lock_page_or_retry(p, vma->vm_mm, vmf->flags)) {
      put_page(p);
      return ret | VM_FAULT_RETRY;
    }
    if (p->mapping != m) {
      unlock_page(p);
      put_page(p);
      p = nullptr;
      continue;
    }
    if (!PageUptodate(p)) {
      ClearPageError(p);
      int err = m->a_ops->readpage(f, p);
      if (!err) {
        wait_on_page_locked(p);
        if (!PageUptodate(p)) err = -EIO;
      }
      put_page(p);
      p = nullptr;
      if (!err || err == AOP_TRUNCATED_PAGE) continue;
      shrink_readahead_size_eio(ra);
      return VM_FAULT_SIGBUS;
    }
    if (offset >= size_pages(ino)) {
      unlock_page(p);
      put_page(p);
      return VM_FAULT_SIGBUS;
    }
    vmf->result_page = p;
    return ret | VM_FAULT_LOCKED;
  }
}

void filemap_map_pages(vm_area_struct *vma, vm_fault_request *vmf) {
  file *f = vma->vm_file;
  address_space *m = f->f_mapping;
  file_ra_state *ra = &f->f_ra;
  unsigned long addr = vmf->address;
  pte_t *slot = vmf->pte;
  unsigned long index = vmf->pgoff;
  for (; index <= vmf->max_pgoff; index++, slot++, addr += PAGE_SIZE) {
    if (addr >= vma->vm_end) break;
    void *e = radix_tree_lookup(&m->page_tree, index);
    if (!e) continue;
    if (radix_tree_deref_retry(e)) break;
    if (radix_tree_exceptional_entry(e)) continue;
    page *p = (page *)e;
    if (!PageUptodate(p) || PageReadahead(p)) continue;
    get_page(p);
    if (!trylock_page(p)) {
      put_page(p);
      continue;
    }
    bool ok = p->mapping == m && PageUptodate(p) && p->index < size_pages(m->host) &&
              !(*slot & ~(pte_t)_PAGE_GLOBAL);
    if (ok) {
      if (ra->mmap_miss > 0) ra->mmap_miss--;
      fault_install_pte(vma, addr, p, slot, false, false);
      unlock_page(p);
      continue;
    }
    unlock_page(p);
    put_page(p);
  }
}

int filemap_page_mkwrite(vm_area_struct *vma, vm_fault_request *vmf) {
  page *p = vmf->result_page;
  inode *ino = file_inode(vma->vm_file);
  (void)__sb_start_write(ino->i_sb, SB_FREEZE_PAGEFAULT, true);
  (void)file_update_time(vma->vm_file);
  int ret = VM_FAULT_LOCKED;
  lock_page(p);
  if (p->mapping != ino->i_mapping) {
    unlock_page(p);
    ret = VM_FAULT_NOPAGE;
  } else {
    set_page_dirty(p);
    wait_for_stable_page(p);
  }
  __sb_end_write(ino->i_sb, SB_FREEZE_PAGEFAULT);
  return ret;
}

constinit const vm_ops filemap_vm_ops = {
    .fault = filemap_fault, .map_pages = filemap_map_pages, .page_mkwrite = filemap_page_mkwrite};

int generic_file_mmap(file *f, vm_area_struct *vma) {
  if (!f->f_mapping->a_ops->readpage) return -ENOEXEC;
  if (!(f->f_flags & O_NOATIME)) touch_atime(&f->f_path);
  vma->vm_ops = &filemap_vm_ops;
  return 0;
}

int generic_file_readonly_mmap(file *f, vm_area_struct *vma) {
  if ((vma->vm_flags & VM_SHARED) && (vma->vm_flags & VM_MAYWRITE)) return -EINVAL;
  return generic_file_mmap(f, vma);
}
