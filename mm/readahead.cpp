// Readahead: reading file pages before they are asked for, in windows that
// grow while a file is read sequentially. Each open file keeps one small
// state; every page-cache miss, and every hit on the page carrying the
// readahead mark, decides where the next window lies and how large it is.
// Allocation failures only end a window early: the reader then reads the
// missing page itself.
#include <veska/backing-dev.h>
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/kernel.h>
#include <veska/mm.h>
#include <veska/pagemap.h>
#include <veska/sched.h>

void file_ra_state_init(file_ra_state *ra, address_space *m) {
  // A copy, used by the on-demand windows; ra_force_read asks the device for its limit on each
  // call instead.
  ra->ra_pages = (unsigned)mapping_backing_dev(m)->ra_pages;
  // No read yet. Shifted and cast, -1 stays all ones, so the sequential test in ra_ondemand
  // computes index + 1, which is at least 2 for a nonzero index and does not pass.
  ra->prev_pos = -1;
}

// Rounds req up to a power of two, then enlarges it by less the closer it is to max. With max 32,
// req 1 gives 4, req 3 rounds to 4 and gives 8, and req 9 rounds to 16 and gives 32.
unsigned long ra_init_size(unsigned long req, unsigned long max) {
  unsigned long size = req <= 1 ? 1 : 1ul << fls_long(req - 1);
  if (size <= max / 32)
    size *= 4;
  else if (size <= max / 4)
    size *= 2;
  else
    size = max;
  return size;
}

// Grows fast while small, then doubles, and stays at max once there: with max 32, a size of 1
// becomes 4, then 8, 16, 32 and 32 again.
unsigned long ra_next_size(unsigned long size, unsigned long max) {
  unsigned long n = size < max / 16 ? 4 * size : 2 * size;
  return min(n, max);
}

namespace {

// Releases pages a readpages operation left on the list.
void ra_put_pages(list_head *pages) {
  while (!list_empty(pages)) {
    // ra_read_window adds at the head, so the tail holds the lowest index and pages leave in file
    // order.
    page *p = list_entry(pages->prev, page, lru);
    list_del(&p->lru);
    put_page(p);
  }
}

void ra_submit_pages(address_space *m, file *f, list_head *pages, unsigned nr) {
  if (m->a_ops->readpages) {
    (void)m->a_ops->readpages(f, m, pages, nr);
    ra_put_pages(pages);
    return;
  }
  while (!list_empty(pages)) {
    page *p = list_entry(pages->prev, page, lru);
    list_del(&p->lru);
    // A nonzero result means the page did not enter the cache, for instance because another reader
    // put one there first; it is then only released.
    if (!add_to_page_cache_lru(p, m, p->index, mapping_gfp_mask(m) & gfp_kernel)) (void)m->a_ops->readpage(f, p);
    put_page(p);
  }
}

}  // namespace

unsigned long ra_read_window(address_space *m, file *f, unsigned long index, unsigned long count,
                             unsigned long lookahead) {
  loff_t size = i_size_read(m->host);
  if (!size) return 0;
  // Using size - 1 keeps a file of exactly two pages at last index 1, not 2. The empty file has to
  // return earlier, or the subtraction would go below zero.
  unsigned long last = (unsigned long)((size - 1) >> PAGE_SHIFT);
  LIST_HEAD(pages);
  unsigned nr = 0;
  for (unsigned long i = 0; i < count; i++) {
    unsigned long pi = index + i;
    if (pi > last) break;
    void *e = radix_tree_lookup(&m->page_tree, pi);
    // An exceptional entry is not a page, so its index counts as missing and is read.
    if (e && !radix_tree_exceptional_entry(e)) continue;
    page *p = alloc_page(mapping_gfp_mask(m) | gfp_cold | gfp_noretry | gfp_nowarn);
    if (!p) break;
    p->index = pi;
    list_add(&p->lru, &pages);
    // The mark goes on the first page of the lookahead part: count 4 with lookahead 3 marks the
    // second page. With lookahead 0 the test never holds. If that page is already cached, the
    // window gets no mark.
    if (i == count - lookahead) SetPageReadahead(p);
    nr++;
  }
  if (nr) ra_submit_pages(m, f, &pages, nr);
  return nr;
}

// Reads the range without touching any readahead state. Short or failed windows go unreported; the
// only error is a mapping that has no read operation.
int ra_force_read(address_space *m, file *f, unsigned long index, unsigned long count) {
  if (!m->a_ops->readpage && !m->a_ops->readpages) return -EINVAL;
  count = min(count, mapping_backing_dev(m)->ra_pages);
  while (count) {
    // Each chunk is submitted before the next is allocated, which bounds the pages waiting on a
    // list.
    unsigned long chunk = min(count, 512ul);
    (void)ra_read_window(m, f, index, chunk, 0);
    index += chunk;
    count -= chunk;
  }
  return 0;
}

namespace {

// Pages cached just before index (stops at a hole, at most max).
unsigned long count_history_pages(address_space *m, unsigned long index, unsigned long max) {
  unsigned long head = page_cache_prev_hole(m, index - 1, max);
  return index - 1 - head;
}

void ra_ondemand(address_space *m, file_ra_state *ra, file *f, bool hit_readahead_marker, unsigned long index,
                 unsigned long req) {
  unsigned long max = ra->ra_pages;
  auto new_window = [&]() {
    ra->start = index;
    ra->size = (unsigned)ra_init_size(req, max);
    // The part beyond the request is the lookahead. For index 0, req 1 and max 32, size is 4 and
    // async_size 3, so page 1 carries the mark.
    ra->async_size = ra->size > req ? (unsigned)(ra->size - req) : ra->size;
  };
  if (!index) {
    new_window();
  } else if (index == ra->start + ra->size - ra->async_size || index == ra->start + ra->size) {
    // The reader reached the mark or the window's end, so the next window follows directly. After
    // the window 0..3 with its mark on page 1, a hit there sets start 4, size 8 and async_size 8.
    ra->start += ra->size;
    ra->size = (unsigned)ra_next_size(ra->size, max);
    ra->async_size = ra->size;
  } else if (hit_readahead_marker) {
    // A mark that does not fit the state, as when several readers share one file. The cached run
    // after index shows how far reading ahead has come; a hole more than max away needs no new
    // window yet.
    unsigned long start = page_cache_next_hole(m, index + 1, max);
    if (!start || start - index > max) return;
    ra->start = start;
    ra->size = (unsigned)ra_next_size(start - index + req, max);
    ra->async_size = ra->size;
  } else if (req > max) {
    new_window();
  } else if (index - (unsigned long)(ra->prev_pos >> PAGE_SHIFT) <= 1) {
    new_window();
  } else {
    unsigned long size = count_history_pages(m, index, max);
    if (size <= req) {
      // A random read: just what was asked for, the state untouched.
      (void)ra_read_window(m, f, index, req, 0);
      return;
    }
    // The cached run reaches back to the start of the file, which suggests a long sequential read,
    // so it counts double.
    if (size >= index) size *= 2;
    ra->start = index;
    ra->size = (unsigned)min(size + req, max);
    ra->async_size = 1;
  }
  // The mark would fall on the very page being asked for and be hit at once. Adding a second
  // stretch moves it: size 8 with max 32 becomes 24 with async_size 16, marking the ninth page.
  if (ra->start == index && ra->size == ra->async_size) {
    ra->async_size = (unsigned)ra_next_size(ra->size, max);
    ra->size += ra->async_size;
  }
  (void)ra_read_window(m, f, ra->start, ra->size, ra->async_size);
}

}  // namespace

void page_cache_sync_readahead(address_space *m, file_ra_state *ra, file *f, unsigned long index,
                               unsigned long req_size) {
  if (!ra->ra_pages) return;
  if (f && (f->f_mode & FMODE_RANDOM)) {
    (void)ra_force_read(m, f, index, req_size);
    return;
  }
  ra_ondemand(m, ra, f, false, index, req_size);
}

void page_cache_async_readahead(address_space *m, file_ra_state *ra, file *f, page *p, unsigned long index,
                                unsigned long req_size) {
  if (!ra->ra_pages || PageWriteback(p)) return;
  // Cleared before the congestion test, so a mark is used up even when the device is too busy to
  // start a window.
  ClearPageReadahead(p);
  backing_dev *bdi = mapping_backing_dev(m);
  if (wb_congested(&bdi->wb, 1 << WB_sync_congested)) return;
  ra_ondemand(m, ra, f, true, index, req_size);
}

// Moves pages from the list into the cache, lowest index first, and fills each with filler. A page
// that cannot be added is skipped without an error; the first filler error releases the rest of
// the list and is returned. The list is empty on return.
int read_cache_pages(address_space *m, list_head *pages, page_filler_t filler, void *data) {
  int ret = 0;
  while (!list_empty(pages)) {
    page *p = list_entry(pages->prev, page, lru);
    list_del(&p->lru);
    if (add_to_page_cache_lru(p, m, p->index, mapping_gfp_mask(m) & gfp_kernel)) {
      if (page_has_private(p)) {
        page_flag_set(p, PG_locked);
        // The page never joined the cache, so its mapping is set only for the time its private
        // data is invalidated.
        p->mapping = m;
        page_do_invalidate(p, 0, PAGE_SIZE);
        p->mapping = nullptr;
        page_flag_clear(p, PG_locked);
      }
      put_page(p);
      continue;
    }
    put_page(p);
    ret = filler(data, p);
    if (ret) {
      while (!list_empty(pages)) {
        page *q = list_entry(pages->prev, page, lru);
        list_del(&q->lru);
        put_page(q);
      }
      break;
    }
  }
  return ret;
}

long sys_readahead(int fd, u32, u32 off_a, u32 off_b, size_t count) {
  // o32 passes the 64-bit offset in an aligned register pair, high word
  // first on this big-endian machine.
  loff_t offset = (loff_t)((u64)off_a << 32 | off_b);
  fd_handle h = __fdget((unsigned)fd);
  file *f = fd_handle_file(h);
  if (!f) return -EBADF;
  long ret = -EBADF;
  if (f->f_mode & FMODE_READ) {
    address_space *m = f->f_mapping;
    ret = -EINVAL;
    if (m && m->a_ops && (m->a_ops->readpage || m->a_ops->readpages)) {
      unsigned long start = (unsigned long)(offset >> PAGE_SHIFT);
      // Index of the last byte's page, so a range that crosses a page boundary by one byte covers
      // both pages. A zero count is kept out because the -1 would step before offset.
      unsigned long end = count ? (unsigned long)((offset + (loff_t)count - 1) >> PAGE_SHIFT) : start;
      ret = count ? ra_force_read(m, f, start, end - start + 1) : 0;
    }
  }
  fd_handle_put(h);
  return ret;
}
