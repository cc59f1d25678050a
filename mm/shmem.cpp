// tmpfs file pages: finding or creating the page at an index (the page-get
// modes), block accounting against the mount's limit, faults, reads,
// writes, truncation, hole punching, preallocation and data/hole seeking.
//
// A page index of a file is a hole (no page), preallocated (a page that is
// not up to date: reads see zeros), present, or on swap (its slot holds
// the swap entry; mm/shmem_swap.cpp writes pages out and takes them back
// at swapoff).
#include <veska/shmem_fs.h>
#include <veska/err.h>
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/open.h>
#include <veska/libfs.h>
#include <veska/mm.h>
#include <veska/capability.h>
#include <veska/mmap.h>
#include <veska/pagemap.h>
#include <veska/printk.h>
#include <veska/read_write.h>
#include <veska/sched.h>
#include <veska/stat.h>
#include <veska/slab.h>
#include <veska/splice.h>
#include <veska/string.h>
#include <veska/swap.h>
#include <veska/uio.h>
#include <veska/wait.h>
#include <veska/writeback.h>
#include <mips/cacheflush.h>
#include "shmem_internal.h"

namespace {

// Serves the pages of tmpfs files. Reads, writes, faults, splicing and preallocation reach a page
// through shmem_getpage, whose mode decides whether a hole is reported, filled with zeros or left
// for the caller to fill. The counters alloced and swapped, together with the mapping's nrpages,
// carry the accounting: shmem_recalc_inode compares them and gives back the blocks of pages that
// have gone. Removal runs through shmem_undo_range, shared by truncation, hole punching and failed
// preallocation. A running fallocate publishes its range in i_private, which the fault handler
// reads so that it can wait for a punch to end.
constexpr unsigned long SHMEM_MAX_INDEX = 0x7fffffff;

unsigned long size_pages(const inode *ino) {
  return (unsigned long)((i_size_read(ino) + PAGE_SIZE - 1) >> PAGE_SHIFT);
}

// One page for the file, against commitment (no-reserve files) and the
// mount's block limit.
bool shmem_acct_block(inode *ino) {
  // A file without SHMEM_NORESERVE is charged for its whole size at set-up and in shmem_setattr,
  // so only the others pay commitment here, one page at a time. Each success must be matched by
  // shmem_unacct_block, or by shmem_recalc_inode once the page is gone.
  shmem_inode_info *info = SHMEM_I(ino);
  if ((info->flags & SHMEM_NORESERVE) && vm_commit_check(current->mm, 1, cap_vm_admin(1))) return false;
  shmem_sb_info *sbi = SHMEM_SB(ino->i_sb);
  if (sbi->max_blocks) {
    if (sbi->used_blocks >= sbi->max_blocks) {
      if (info->flags & SHMEM_NORESERVE) vm_unacct_memory(1);
      return false;
    }
    sbi->used_blocks++;
  }
  return true;
}

void shmem_unacct_block(inode *ino) {
  shmem_sb_info *sbi = SHMEM_SB(ino->i_sb);
  if (sbi->max_blocks) sbi->used_blocks--;
  if (SHMEM_I(ino)->flags & SHMEM_NORESERVE) vm_unacct_memory(1);
}

}  // namespace

// Pages the file no longer holds (dropped by truncation or by reclaim of
// clean pages) go back to the mount and to committed memory.
void shmem_recalc_inode(inode *ino) {
  // alloced counts the pages charged to the file, wherever they are now; what is neither on swap
  // nor in the cache has gone. With alloced 10, swapped 3 and nrpages 5, freed is 2: two blocks
  // return to the mount and i_blocks falls by 16 sectors.
  shmem_inode_info *info = SHMEM_I(ino);
  // Signed, because a page coming back from swap enters the cache before swapped is lowered, which
  // makes the result -1 for a moment. Unsigned arithmetic would turn that into a huge release.
  long freed = (long)info->alloced - (long)info->swapped - (long)ino->i_mapping->nrpages;
  if (freed <= 0) return;
  shmem_sb_info *sbi = SHMEM_SB(ino->i_sb);
  if (sbi->max_blocks) sbi->used_blocks -= (u64)freed;
  info->alloced -= (u32)freed;
  ino->i_blocks -= (u64)freed * (PAGE_SIZE / 512);
  if (info->flags & SHMEM_NORESERVE) vm_unacct_memory(freed);
}

// Finds or makes the page at index and returns it locked, with a reference for the caller. The
// loop looks the slot up afresh after a lost race, so nothing learned about the slot survives a
// continue. A return of 0 with a null page happens only for SGP_READ and means a hole or an
// unwritten page. SGP_WRITE and SGP_FALLOC may hand out a page that is not up to date; the other
// modes return valid contents.
int shmem_getpage(inode *ino, unsigned long index, page **pagep, sgp_type sgp, gfp_t gfp, int *fault_type) {
  address_space *mapping = ino->i_mapping;
  shmem_inode_info *info = SHMEM_I(ino);
  *pagep = nullptr;
  if (index > SHMEM_MAX_INDEX) return -EFBIG;
  bool retried_nospace = false;
  for (;;) {
    void *e = find_lock_entry(mapping, index);
    swap_entry swap = 0;
    page *p = nullptr;
    if (radix_tree_exceptional_entry(e)) swap = radix_to_swp_entry(e);
    else p = (page *)e;
    // Writing and preallocating may go past the end, since their callers can raise the size
    // afterwards. For the other modes shmem_file_read_iter turns this -EINVAL into end of file,
    // and shmem_fault turns it into SIGBUS.
    if (sgp != SGP_WRITE && sgp != SGP_FALLOC && index >= size_pages(ino)) {
      if (p) {
        unlock_page(p);
        put_page(p);
      }
      return -EINVAL;
    }
    if (p && sgp == SGP_WRITE) mark_page_accessed(p);
    if (p && !PageUptodate(p)) {
      if (sgp == SGP_READ) {
        // Preallocated and never written: a hole to readers.
        unlock_page(p);
        put_page(p);
        return 0;
      }
    } else if (p || (sgp == SGP_READ && !swap)) {
      *pagep = p;
      return 0;
    }
    if (swap) {
      // On swap: from the swap cache, or read from the slot.
      p = swapcache_lookup(swap);
      if (!p) {
        if (fault_type) *fault_type |= VM_FAULT_MAJOR;
        p = swap_readahead(swap, gfp, nullptr, 0);
        if (!p) return -ENOMEM;
      }
      lock_page(p);
      // The page was found without its lock, so its identity is checked again under it: still in
      // the swap cache, still for this entry, and the file's slot still pointing at it.
      if (!PageSwapCache(p) || page_private(p) != swap || !shmem_confirm_swap(mapping, index, swap)) {
        // Brought in or freed by someone else meanwhile.
        unlock_page(p);
        put_page(p);
        continue;
      }
      if (!PageUptodate(p)) {
        unlock_page(p);
        put_page(p);
        return -EIO;
      }
      wait_on_page_writeback(p);
      int err = 0;
      if (shmem_should_replace_page(p, gfp)) err = shmem_replace_page(&p, gfp);
      // The page replaces the swap entry only if the slot still holds that entry; -ENOENT says it
      // does not, and the lookup starts again.
      if (!err) err = shmem_add_to_page_cache(p, mapping, index, swp_to_radix_entry(swap));
      if (err) {
        unlock_page(p);
        put_page(p);
        if (err == -ENOENT) continue;
        return err;
      }
      info->swapped--;
      shmem_recalc_inode(ino);
      if (sgp == SGP_WRITE) mark_page_accessed(p);
      // The page must leave the swap cache before the slot is released, or a reused slot could
      // lead to this page.
      swapcache_delete(p);
      // The slot goes: memory holds the only copy now.
      (void)set_page_dirty(p);
      swap_release(swap);
      *pagep = p;
      return 0;
    }
    bool allocated = false;
    if (!p) {
      if (!shmem_acct_block(ino)) {
        if (retried_nospace) return -ENOSPC;
        // Pages dropped meanwhile may not be counted yet: one recount.
        retried_nospace = true;
        shmem_recalc_inode(ino);
        continue;
      }
      p = alloc_page(gfp);
      if (!p) {
        shmem_unacct_block(ino);
        return -ENOMEM;
      }
      // The non-atomic forms will do while nobody else can see the page. PG_locked must be on
      // before it enters the cache, so that others who find it wait until it is filled.
      __page_flag_set(p, PG_swapbacked);
      __page_flag_set(p, PG_locked);
      if (sgp == SGP_WRITE) __page_flag_set(p, PG_referenced);
      int err = radix_tree_maybe_preload(gfp & ~gfp_highmem);
      if (!err) {
        err = shmem_add_to_page_cache(p, mapping, index, nullptr);
        radix_tree_preload_end();
      }
      // The page never entered the cache, so it is simply dropped and its charge given back.
      // -EEXIST means another caller filled the index first; the next round finds that page.
      if (err) {
        __page_flag_clear(p, PG_locked);
        put_page(p);
        shmem_unacct_block(ino);
        if (err == -EEXIST) continue;
        return err;
      }
      lru_cache_add_anon(p);
      // The cache holds its own reference now; ours goes to the caller.
      info->alloced++;
      ino->i_blocks += PAGE_SIZE / 512;
      shmem_recalc_inode(ino);
      allocated = true;
    }
    // A page made for the writer (or a new preallocated one) is left for
    // it to fill; every other caller sees zeros, and preallocating over an
    // unwritten page makes it a page of zeros.
    if (sgp != SGP_WRITE && !(sgp == SGP_FALLOC && allocated)) {
      // The zeros must be in place before the page is marked up to date. Zeroing an older
      // preallocated page for SGP_FALLOC also protects it if the same call fails later:
      // shmem_undo_range with unfalloc drops only pages that are not up to date.
      memset(page_address(p), 0, PAGE_SIZE);
      __flush_dcache_page(p);
      SetPageUptodate(p);
      if (sgp == SGP_DIRTY) set_page_dirty(p);
    }
    // The file may have shrunk while the page was made, and truncation may already have passed
    // this index. The new page would then stay behind beyond the end, so it is taken out again and
    // the recount returns its block.
    if (allocated && sgp != SGP_WRITE && sgp != SGP_FALLOC && index >= size_pages(ino)) {
      page_flag_clear(p, PG_dirty);
      delete_from_page_cache(p);
      unlock_page(p);
      put_page(p);
      shmem_recalc_inode(ino);
      return -EINVAL;
    }
    *pagep = p;
    return 0;
  }
}

page *shmem_read_mapping_page_gfp(address_space *m, unsigned long index, gfp_t gfp) {
  BUG_ON(!shmem_mapping(m));
  page *p;
  int err = shmem_getpage(m->host, index, &p, SGP_CACHE, gfp, nullptr);
  if (err) return (page *)ERR_PTR(err);
  unlock_page(p);
  return p;
}

// ---------------------------------------------------------------------------
// Faults. A fault inside a hole being punched waits for the punch instead
// of filling the hole again behind it.

namespace {

// Only a shmem_falloc with a waitq marks a punch; preallocation publishes one with a null waitq,
// so faults are not held up by it.
int shmem_fault(vm_area_struct *vma, vm_fault_request *vmf) {
  inode *ino = file_inode(vma->vm_file);
  shmem_falloc *fa = (shmem_falloc *)__atomic_load_n(&ino->i_private, __ATOMIC_ACQUIRE);
  if (fa && fa->waitq && vmf->pgoff >= fa->start && vmf->pgoff < fa->next) {
    int ret = VM_FAULT_NOPAGE;
    // VM_FAULT_RETRY promises that mmap_sem has been released, so it is used only where the caller
    // allows that. Otherwise the wait keeps the semaphore, and VM_FAULT_NOPAGE makes the access
    // fault again.
    if ((vmf->flags & FAULT_FLAG_ALLOW_RETRY) && !(vmf->flags & FAULT_FLAG_RETRY_NOWAIT)) {
      up_read(&vma->vm_mm->mmap_sem);
      ret = VM_FAULT_RETRY;
    }
    wait_event(*fa->waitq, __atomic_load_n(&ino->i_private, __ATOMIC_ACQUIRE) != fa);
    return ret;
  }
  int fault_type = 0;
  page *p;
  int err = shmem_getpage(ino, vmf->pgoff, &p, SGP_CACHE, mapping_gfp_mask(ino->i_mapping), &fault_type);
  if (err) return err == -ENOMEM ? VM_FAULT_OOM : VM_FAULT_SIGBUS;
  vmf->result_page = p;
  return VM_FAULT_LOCKED | fault_type;
}

}  // namespace

constinit const vm_ops shmem_vm_ops = {
    .fault = shmem_fault,
    .map_pages = filemap_map_pages,
};

int shmem_mmap(file *f, vm_area_struct *vma) {
  shmem_file_accessed(f);
  vma->vm_ops = &shmem_vm_ops;
  return 0;
}

// ---------------------------------------------------------------------------
// Reads and writes.

ssize_t shmem_file_read_iter(io_control_block *iocb, iov_iter *to) {
  // Copies page by page until the request or the file ends. A short copy sets -EFAULT, but an
  // error is returned only when nothing was copied; otherwise the byte count wins.
  file *f = iocb->ki_filp;
  inode *ino = file_inode(f);
  address_space *mapping = ino->i_mapping;
  loff_t pos = iocb->ki_pos;
  // Readers other than user buffers get real pages for holes.
  sgp_type sgp = (iter_is_kvec(to) || iter_is_bvec(to)) ? SGP_DIRTY : SGP_READ;
  ssize_t done = 0;
  int error = 0;
  while (iov_iter_count(to)) {
    loff_t isize = i_size_read(ino);
    if (pos >= isize) break;
    unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
    unsigned offset = (unsigned)(pos & (PAGE_SIZE - 1));
    page *p;
    error = shmem_getpage(ino, index, &p, sgp, mapping_gfp_mask(mapping), nullptr);
    if (error) {
      if (error == -EINVAL) error = 0;
      break;
    }
    if (p) unlock_page(p);
    // The size may have changed during the lookup.
    isize = i_size_read(ino);
    if (pos >= isize) {
      if (p) put_page(p);
      break;
    }
    // With a size of 5000 and pos 4096, offset is 0 and nr is cut from 4096 to 904.
    size_t nr = PAGE_SIZE - offset;
    if ((loff_t)nr > isize - pos) nr = (size_t)(isize - pos);
    size_t ret;
    if (p) {
      if (mapping_writably_mapped(mapping)) __flush_dcache_page(p);
      if (!offset) mark_page_accessed(p);
      ret = copy_page_to_iter(p, offset, nr, to);
      put_page(p);
    } else {
      ret = iov_iter_zero(nr, to);
    }
    done += (ssize_t)ret;
    pos += (loff_t)ret;
    if (ret < nr) {
      error = -EFAULT;
      break;
    }
  }
  iocb->ki_pos = pos;
  shmem_file_accessed(f);
  return done ? done : error;
}

namespace {

void shmem_splice_page_release(splice_desc *spd, unsigned int i) { put_page(spd->pages[i]); }

}  // namespace

// The file's pages go into the pipe by reference: those already cached
// first, the rest (holes too) made by a cache-mode page-get.
ssize_t shmem_file_splice_read(file *in, loff_t *ppos, pipe_info *pipe, size_t len, unsigned int flags) {
  // Works in three steps: gather references to the pages, trim each to the part inside the file,
  // then hand them to splice_to_pipe. An error met on the way is reported only if no page was
  // ready before it.
  address_space *mapping = in->f_mapping;
  inode *ino = mapping->host;
  loff_t isize = i_size_read(ino);
  if (*ppos >= isize) return 0;
  if ((loff_t)len > isize - *ppos) len = (size_t)(isize - *ppos);

  constexpr unsigned INLINE_PAGES = 16;
  page *inline_pages[INLINE_PAGES];
  splice_partial inline_partial[INLINE_PAGES];
  splice_desc spd = {inline_pages, inline_partial, 0, INLINE_PAGES, flags, &page_cache_buf_ops,
                     shmem_splice_page_release};
  if (pipe->buffers > INLINE_PAGES) {
    spd.nr_pages_max = pipe->buffers;
    spd.pages = (page **)kmalloc(pipe->buffers * sizeof(page *), GFP_KERNEL);
    spd.partial = (splice_partial *)kmalloc(pipe->buffers * sizeof(splice_partial), GFP_KERNEL);
    if (!spd.pages || !spd.partial) {
      kfree(spd.pages);
      kfree(spd.partial);
      return -ENOMEM;
    }
  }
  gfp_t gfp = mapping_gfp_mask(mapping);
  unsigned long index = (unsigned long)(*ppos >> PAGE_SHIFT);
  unsigned offset = (unsigned)(*ppos & ~PAGE_MASK);
  unsigned nr_pages = (unsigned)((len + offset + PAGE_SIZE - 1) >> PAGE_SHIFT);
  if (nr_pages > spd.nr_pages_max) nr_pages = spd.nr_pages_max;
  unsigned found = find_get_pages_contig(mapping, index, nr_pages, spd.pages);
  ssize_t error = 0;
  for (unsigned long next = index + found; found < nr_pages; next++) {
    page *p;
    int err = shmem_getpage(ino, next, &p, SGP_CACHE, gfp, nullptr);
    if (err) {
      error = err;
      break;
    }
    unlock_page(p);
    spd.pages[found++] = p;
  }
  unsigned used = 0;
  for (; used < found && len; used++, index++) {
    unsigned this_len = (unsigned)(len < PAGE_SIZE - offset ? len : PAGE_SIZE - offset);
    page *p = spd.pages[used];
    if (!PageUptodate(p) || p->mapping != mapping) {
      // Unwritten preallocation or truncated meanwhile: the page the file
      // has now.
      int err = shmem_getpage(ino, index, &p, SGP_CACHE, gfp, nullptr);
      if (err) {
        error = err;
        break;
      }
      unlock_page(p);
      put_page(spd.pages[used]);
      spd.pages[used] = p;
    }
    // The size is read again for each page, since the file may have shrunk after the gathering.
    // For a size of 5000, end_index is 1 and plen is 904, so the last page gives at most bytes 0
    // to 903; setting len to this_len ends the loop.
    isize = i_size_read(ino);
    unsigned long end_index = (unsigned long)((isize - 1) >> PAGE_SHIFT);
    if (!isize || index > end_index) break;
    if (index == end_index) {
      unsigned plen = (unsigned)(((isize - 1) & ~PAGE_MASK) + 1);
      if (plen <= offset) break;
      if (this_len > plen - offset) this_len = plen - offset;
      len = this_len;
    }
    spd.partial[used].offset = offset;
    spd.partial[used].len = this_len;
    len -= this_len;
    offset = 0;
  }
  for (unsigned k = used; k < found; k++) put_page(spd.pages[k]);
  spd.nr_pages = (int)used;
  if (used) error = splice_to_pipe(pipe, &spd);
  if (spd.nr_pages_max > INLINE_PAGES) {
    kfree(spd.pages);
    kfree(spd.partial);
  }
  if (error > 0) {
    *ppos += error;
    shmem_file_accessed(in);
  }
  return error;
}

namespace {

int shmem_write_begin(file *, address_space *m, loff_t pos, unsigned len, unsigned, page **pagep, void **) {
  inode *ino = m->host;
  shmem_inode_info *info = SHMEM_I(ino);
  if (info->seals & (F_SEAL_WRITE | F_SEAL_GROW)) {
    if (info->seals & F_SEAL_WRITE) return -EPERM;
    if (pos + len > i_size_read(ino)) return -EPERM;
  }
  return shmem_getpage(ino, (unsigned long)(pos >> PAGE_SHIFT), pagep, SGP_WRITE, mapping_gfp_mask(m), nullptr);
}

int shmem_write_end(file *, address_space *m, loff_t pos, unsigned len, unsigned copied, page *p, void *) {
  inode *ino = m->host;
  if (pos + copied > i_size_read(ino)) i_size_write(ino, pos + copied);
  if (!PageUptodate(p)) {
    // A fresh page has undefined bytes around the copied part, which would become file contents
    // once it is marked up to date. With pos 100 and copied 50, bytes 0 to 99 and 150 to 4095 are
    // cleared.
    if (copied < PAGE_SIZE) {
      unsigned from = (unsigned)(pos & (PAGE_SIZE - 1));
      char *k = (char *)page_address(p);
      memset(k, 0, from);
      memset(k + from + copied, 0, PAGE_SIZE - from - copied);
      __flush_dcache_page(p);
    }
    SetPageUptodate(p);
  }
  (void)len;
  set_page_dirty(p);
  unlock_page(p);
  put_page(p);
  return (int)copied;
}

int shmem_set_page_dirty(page *p) { return set_page_dirty_flag_only(p); }

}  // namespace

constinit const address_space_operations shmem_aops = {
    .writepage = shmem_writepage,
    .set_page_dirty = shmem_set_page_dirty,
    .write_begin = shmem_write_begin,
    .write_end = shmem_write_end,
    .error_remove_page = generic_error_remove_page,
};

// ---------------------------------------------------------------------------
// Truncation, size changes, preallocation and seeking.

namespace {

constexpr unsigned TRUNC_BATCH = 14;

void release_entries(void **entries, unsigned n) {
  for (unsigned i = 0; i < n; i++)
    if (!radix_tree_exceptional_entry(entries[i])) put_page((page *)entries[i]);
}

// Zeroes [from, to) of a partial page at an end of the range, bringing it
// back from swap first.
void shmem_zero_partial(inode *ino, unsigned long index, unsigned from, unsigned to) {
  page *p;
  // SGP_READ gives no page for a hole or an unwritten page. Both read as zeros already, and making
  // a page would only use up a block.
  if (shmem_getpage(ino, index, &p, SGP_READ, mapping_gfp_mask(ino->i_mapping), nullptr) || !p) return;
  memset((char *)page_address(p) + from, 0, to - from);
  __flush_dcache_page(p);
  (void)set_page_dirty(p);
  unlock_page(p);
  put_page(p);
}

}  // namespace

// Drops pages and swap entries of [lstart, lend]; with unfalloc only the
// pages a failed preallocation left unwritten, keeping swap.
void shmem_undo_range(inode *ino, loff_t lstart, loff_t lend, bool unfalloc) {
  // Whole pages are removed and the partial ones at the ends only zeroed. For bytes 5000 to 13000,
  // start is 2, end is 3, partial_start is 904 and partial_end is 713: page 2 goes, page 1 is
  // cleared from byte 904 and page 3 up to byte 712.
  address_space *mapping = ino->i_mapping;
  shmem_inode_info *info = SHMEM_I(ino);
  // In 64 bits: the last page index is a real one and must not wrap.
  u64 start = (u64)(lstart + PAGE_SIZE - 1) >> PAGE_SHIFT;
  unsigned partial_start = (unsigned)(lstart & (PAGE_SIZE - 1));
  bool whole = lend == -1;
  u64 end = whole ? (u64)~0ul + 1 : (u64)(lend + 1) >> PAGE_SHIFT;
  unsigned partial_end = whole ? 0 : (unsigned)((lend + 1) & (PAGE_SIZE - 1));
  void *entries[TRUNC_BATCH];
  unsigned long indices[TRUNC_BATCH];
  long nr_swaps_freed = 0;

  // First pass: what can go without waiting.
  u64 index = start;
  while (index < end) {
    unsigned n = pagecache_lookup_entries(mapping, (unsigned long)index,
                                          (unsigned)min(end - index, (u64)TRUNC_BATCH), entries, indices);
    if (!n) break;
    bool stop = false;
    for (unsigned i = 0; i < n; i++) {
      index = indices[i];
      if (index >= end) {
        stop = true;
        break;
      }
      if (radix_tree_exceptional_entry(entries[i])) {
        if (!unfalloc && !shmem_free_swap(mapping, (unsigned long)index, entries[i])) nr_swaps_freed++;
        continue;
      }
      page *p = (page *)entries[i];
      if (unfalloc && PageUptodate(p)) continue;
      if (!trylock_page(p)) continue;
      if (p->mapping == mapping && !PageWriteback(p)) (void)truncate_inode_page(mapping, p);
      unlock_page(p);
    }
    release_entries(entries, n);
    cond_resched();
    if (stop) break;
    index++;
  }

  if (partial_start) {
    unsigned top = PAGE_SIZE;
    // Bytes 100 to 199 give start 1, end 0, partial_start 100 and partial_end 200. Page 0 is
    // cleared once, from 100 up to 200; setting partial_end to 0 keeps the later call from
    // clearing it again from byte 0.
    if (start > end) {
      // The whole range lies inside this one page.
      top = partial_end;
      partial_end = 0;
    }
    shmem_zero_partial(ino, (unsigned long)(start - 1), partial_start, top);
  }
  if (partial_end) shmem_zero_partial(ino, (unsigned long)end, 0, partial_end);

  // Second pass: waiting for each page; an entry that turned from swap
  // into a page or back is looked at again.
  index = start;
  while (start < end && index < end) {
    cond_resched();
    unsigned n = pagecache_lookup_entries(mapping, (unsigned long)index,
                                          (unsigned)min(end - index, (u64)TRUNC_BATCH), entries, indices);
    if (!n) {
      // A bounded range is done after one pass; a whole truncation goes
      // round until nothing is left.
      if (index == start || !whole) break;
      index = start;
      continue;
    }
    bool retry = false;
    for (unsigned i = 0; i < n; i++) {
      index = indices[i];
      if (index >= end) break;
      if (radix_tree_exceptional_entry(entries[i])) {
        if (unfalloc) continue;
        // A failure means that the slot changed after the lookup. It is not counted as freed, and
        // index stays where it is so that the next round handles whatever is there now.
        if (shmem_free_swap(mapping, (unsigned long)index, entries[i])) {
          retry = true;
          break;
        }
        nr_swaps_freed++;
        continue;
      }
      page *p = (page *)entries[i];
      lock_page(p);
      if (!unfalloc || !PageUptodate(p)) {
        if (p->mapping != mapping) {
          // Gone to swap meanwhile.
          unlock_page(p);
          retry = true;
          break;
        }
        wait_on_page_writeback(p);
        (void)truncate_inode_page(mapping, p);
      }
      unlock_page(p);
    }
    release_entries(entries, n);
    if (index >= end) break;
    if (!retry) index++;
  }

  // swapped must fall first, or the recount would take the freed entries for pages still on swap
  // and leave their blocks charged.
  info->swapped -= (u32)nr_swaps_freed;
  shmem_recalc_inode(ino);
}

void shmem_truncate_range(inode *ino, loff_t start, loff_t end) {
  shmem_undo_range(ino, start, end, false);
  ino->i_ctime = ino->i_mtime = current_fs_time(ino->i_sb);
}

int shmem_setattr(dentry *d, inode_attr_change *attr) {
  inode *ino = d->d_inode;
  shmem_inode_info *info = SHMEM_I(ino);
  int error = inode_change_ok(ino, attr);
  if (error) return error;
  if (S_ISREG(ino->i_mode) && (attr->ia_valid & ATTR_SIZE)) {
    loff_t oldsize = i_size_read(ino), newsize = attr->ia_size;
    if ((newsize < oldsize && (info->seals & F_SEAL_SHRINK)) ||
        (newsize > oldsize && (info->seals & F_SEAL_GROW)))
      return -EPERM;
    if (newsize != oldsize) {
      // A reserved file is charged for its size in whole pages. Growing from 5000 to 9000 bytes
      // goes from 2 pages to 3 and asks for one more; a refusal returns before the size has
      // changed.
      if (!(info->flags & SHMEM_NORESERVE)) {
        long oldp = (long)((oldsize + PAGE_SIZE - 1) >> PAGE_SHIFT);
        long newp = (long)((newsize + PAGE_SIZE - 1) >> PAGE_SHIFT);
        if (newp > oldp) {
          if (vm_commit_check(current->mm, newp - oldp, cap_vm_admin(newp - oldp))) return -ENOMEM;
        } else if (newp < oldp) {
          vm_unacct_memory(oldp - newp);
        }
      }
      i_size_write(ino, newsize);
      ino->i_ctime = ino->i_mtime = current_fs_time(ino->i_sb);
    }
    // Equality counts too: setting the size to what it already is drops pages that were
    // preallocated beyond the end with FALLOC_FL_KEEP_SIZE.
    if (newsize <= oldsize) {
      loff_t holebegin = (newsize + PAGE_SIZE - 1) & ~(loff_t)(PAGE_SIZE - 1);
      // The size is already smaller, so new faults beyond it fail. One that passed the size check
      // earlier can still map a page until the truncation is over, hence the second call after it.
      if (oldsize > holebegin) unmap_mapping_range(ino->i_mapping, holebegin, 0, 1);
      if (info->alloced) shmem_truncate_range(ino, newsize, (loff_t)-1);
      if (oldsize > holebegin) unmap_mapping_range(ino->i_mapping, holebegin, 0, 1);
    }
  }
  setattr_copy(ino, attr);
  return 0;
}

long shmem_fallocate(file *f, int mode, loff_t offset, loff_t len) {
  inode *ino = file_inode(f);
  shmem_inode_info *info = SHMEM_I(ino);
  shmem_sb_info *sbi = SHMEM_SB(ino->i_sb);
  if (mode & ~(FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE)) return -EOPNOTSUPP;
  mutex_lock(&ino->i_mutex);
  long error = 0;
  if (mode & FALLOC_FL_PUNCH_HOLE) {
    if (info->seals & F_SEAL_WRITE) {
      mutex_unlock(&ino->i_mutex);
      return -EPERM;
    }
    waitqueue_head waitq;
    init_waitqueue_head(&waitq);
    // Only pages that lie wholly in the hole are unmapped. Offset 1000 with length 10000 gives
    // 4096 to 8191, so start is 1 and next is 2. Offset 100 with length 200 gives start 1 and next
    // 0, an empty range: nothing is unmapped and no fault waits.
    loff_t unmap_start = (offset + PAGE_SIZE - 1) & ~(loff_t)(PAGE_SIZE - 1);
    loff_t unmap_end = ((offset + len) & ~(loff_t)(PAGE_SIZE - 1)) - 1;
    shmem_falloc fa = {&waitq, (unsigned long)(unmap_start >> PAGE_SHIFT),
                       (unsigned long)((unmap_end + 1) >> PAGE_SHIFT), 0, 0};
    // Published before the unmapping, so that an access which faults because of it already finds
    // the punch.
    __atomic_store_n(&ino->i_private, (void *)&fa, __ATOMIC_RELEASE);
    if (unmap_end > unmap_start) unmap_mapping_range(ino->i_mapping, unmap_start, unmap_end - unmap_start + 1, 0);
    shmem_truncate_range(ino, offset, offset + len - 1);
    // Cleared before the wake-up, because the waiting faults test i_private and would go back to
    // sleep if it still pointed at fa.
    __atomic_store_n(&ino->i_private, (void *)nullptr, __ATOMIC_RELEASE);
    wake_up_all(&waitq);
    mutex_unlock(&ino->i_mutex);
    return 0;
  }
  error = inode_newsize_ok(ino, offset + len);
  if (error) goto out;
  if ((info->seals & F_SEAL_GROW) && offset + len > i_size_read(ino)) {
    error = -EPERM;
    goto out;
  }
  {
    unsigned long start = (unsigned long)(offset >> PAGE_SHIFT);
    unsigned long end = (unsigned long)((offset + len + PAGE_SIZE - 1) >> PAGE_SHIFT);
    if (sbi->max_blocks && end - start > sbi->max_blocks) {
      error = -ENOSPC;
      goto out;
    }
    shmem_falloc fa = {nullptr, start, start, 0, 0};
    __atomic_store_n(&ino->i_private, (void *)&fa, __ATOMIC_RELEASE);
    for (unsigned long index = start; index < end; index++) {
      page *p;
      if (signal_pending(current)) error = -EINTR;
      else if (fa.nr_unswapped > fa.nr_falloced) error = -ENOMEM;
      else error = shmem_getpage(ino, index, &p, SGP_FALLOC, mapping_gfp_mask(ino->i_mapping), nullptr);
      // When the very first page fails there is nothing to undo. At index 0 the end offset would
      // also come out as -1, which shmem_undo_range takes for the whole file.
      if (error) {
        // Leave no unwritten page of this call behind.
        if (index > start)
          shmem_undo_range(ino, (loff_t)start << PAGE_SHIFT, ((loff_t)index << PAGE_SHIFT) - 1, true);
        __atomic_store_n(&ino->i_private, (void *)nullptr, __ATOMIC_RELEASE);
        goto out;
      }
      fa.next = index + 1;
      if (!PageUptodate(p)) fa.nr_falloced++;
      // Dirty, so that reclaim would swap rather than drop it.
      set_page_dirty(p);
      unlock_page(p);
      put_page(p);
      cond_resched();
    }
    if (!(mode & FALLOC_FL_KEEP_SIZE) && offset + len > i_size_read(ino)) i_size_write(ino, offset + len);
    ino->i_ctime = current_fs_time(ino->i_sb);
    __atomic_store_n(&ino->i_private, (void *)nullptr, __ATOMIC_RELEASE);
  }
out:
  mutex_unlock(&ino->i_mutex);
  return error;
}

namespace {

// Data are pages that are up to date or on swap;
// holes are absent slots and preallocated pages.
unsigned long shmem_seek_hole_data(address_space *m, unsigned long index, unsigned long end, int whence) {
  for (; index < end; index++) {
    void *e = find_get_entry(m, index);
    bool data = false;
    if (e) {
      if (radix_tree_exceptional_entry(e)) {
        data = true;
      } else {
        data = PageUptodate((page *)e);
        put_page((page *)e);
      }
    }
    if (data == (whence == SEEK_DATA)) break;
  }
  return index;
}

}  // namespace

// A found page that begins at or before offset means that offset itself qualifies, so it is kept.
// With a size of 5000 and only page 0 written, SEEK_HOLE from 100 gives 4096 and SEEK_DATA from
// 4500 gives -ENXIO. With both pages written, SEEK_HOLE gives 5000, as the end of the file counts
// as a hole.
loff_t shmem_file_llseek(file *f, loff_t offset, int whence) {
  inode *ino = f->f_mapping->host;
  if (whence != SEEK_DATA && whence != SEEK_HOLE)
    return generic_file_llseek_size(f, offset, whence, ino->i_sb->s_maxbytes, i_size_read(ino));
  mutex_lock(&ino->i_mutex);
  loff_t isize = i_size_read(ino);
  if (offset < 0) {
    offset = -EINVAL;
  } else if (offset >= isize) {
    offset = -ENXIO;
  } else {
    unsigned long start = (unsigned long)(offset >> PAGE_SHIFT);
    unsigned long end = (unsigned long)((isize + PAGE_SIZE - 1) >> PAGE_SHIFT);
    unsigned long found = shmem_seek_hole_data(f->f_mapping, start, end, whence);
    loff_t newoffset = (loff_t)found << PAGE_SHIFT;
    if (newoffset > offset) {
      if (newoffset < isize) offset = newoffset;
      else if (whence == SEEK_DATA) offset = -ENXIO;
      else offset = isize;
    }
  }
  if (offset >= 0) f->f_pos = offset;
  mutex_unlock(&ino->i_mutex);
  return offset;
}

// ---------------------------------------------------------------------------
// Locking a file in memory (System V SHM_LOCK).

int shmem_set_locked(file *f, bool lock, uid_record *user) {
  inode *ino = file_inode(f);
  shmem_inode_info *info = SHMEM_I(ino);
  // The user is charged before the flag is set, so a refused charge leaves the file unlocked.
  // Locking twice charges once.
  if (lock && !(info->flags & SHMEM_LOCKED)) {
    if (!user_shm_lock_account((size_t)i_size_read(ino), user)) return -ENOMEM;
    info->flags |= SHMEM_LOCKED;
    mapping_set_unevictable(f->f_mapping);
  }
  if (!lock && (info->flags & SHMEM_LOCKED) && user) {
    user_shm_unlock_account((size_t)i_size_read(ino), user);
    info->flags &= ~SHMEM_LOCKED;
    __atomic_fetch_and(&f->f_mapping->flags, ~(1ul << AS_UNEVICTABLE), __ATOMIC_RELAXED);
  }
  return 0;
}

// The condition is tested before each batch, so the walk ends early if the file is locked again
// meanwhile. The next start is read from the last page while its reference is still held.
void shmem_mapping_unlock_pages(address_space *m) {
  unsigned long index = 0;
  page *pages[14];
  while (!mapping_unevictable(m)) {
    unsigned n = find_get_pages(m, index, 14, pages);
    if (!n) break;
    index = pages[n - 1]->index + 1;
    lru_rescue_unevictable(pages, (int)n);
    for (unsigned i = 0; i < n; i++) put_page(pages[i]);
    cond_resched();
  }
}
