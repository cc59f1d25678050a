// Scatterlist tables, iterators and copies.
//
// This architecture has no high memory: every page has a permanent kernel
// address, so "mapping" a piece is taking its address (with page faults
// disabled for atomic iterators, which callers in any context rely on).
#if !defined(VESKA_HOST)
#include <veska/scatterlist.h>
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/irqflags.h>
#include <veska/kernel.h>
#include <veska/mm.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/uaccess.h>

// Builds scatterlists, walks them by entry, page or mapped piece, and copies between them and flat
// buffers. An entry's page pointer shares its word with the chain and end bits, which sg_next uses
// to follow links and to stop. The page iterator turns entries into single pages, the mapping
// iterator cuts those down to the bytes in use, and sg_copy_buffer drives the latter for all four
// copy functions. Each piece obtained from sg_miter_next has to be given back, by the next call or
// by sg_miter_stop, which also advances the position by the bytes consumed.
void sg_assign_page(sg_entry *sg, page *p) {
  unsigned long link = (unsigned long)p;
  BUG_ON(link & (SG_CHAIN | SG_END));
  sg->page_link = (sg->page_link & (SG_CHAIN | SG_END)) | link;
}

void sg_set_buf(sg_entry *sg, const void *buf, unsigned int buflen) {
  sg_set_page(sg, virt_to_page(buf), buflen, (unsigned int)((uintptr_t)buf & ~PAGE_MASK));
}

void *sg_virt(const sg_entry *sg) { return (u8 *)page_address(sg_page(sg)) + sg->offset; }

void sg_init_table(sg_entry *sgl, unsigned int nents) {
  // Clearing also wipes stale chain and end bits, which sg_next would otherwise obey.
  memset(sgl, 0, sizeof(*sgl) * nents);
  if (nents) sg_mark_end(&sgl[nents - 1]);
}

void sg_init_one(sg_entry *sg, const void *buf, unsigned int buflen) {
  sg_init_table(sg, 1);
  sg_set_buf(sg, buf, buflen);
}

sg_entry *sg_next(sg_entry *sg) {
  if (sg_is_last(sg)) return nullptr;
  sg++;
  // A chain entry carries no data; it only points to where the list continues, so callers never
  // see it.
  if (sg_is_chain(sg)) sg = (sg_entry *)sg_chain_ptr(sg);
  return sg;
}

int sg_nents(sg_entry *sg) {
  int n = 0;
  for (; sg; sg = sg_next(sg)) n++;
  return n;
}

// Counts the entries needed to cover len bytes: two entries of 4096 bytes give 2 for a len of
// 5000. A list that is too short gives -EINVAL, and a len of zero gives 0.
int sg_nents_for_len(sg_entry *sg, u64 len) {
  if (!len) return 0;
  u64 total = 0;
  int n = 0;
  for (; sg; sg = sg_next(sg)) {
    n++;
    total += sg->length;
    if (total >= len) return n;
  }
  return -EINVAL;
}

sg_entry *sg_last(sg_entry *sgl, unsigned int nents) {
  sg_entry *ret = nullptr;
  for (unsigned int i = 0; i < nents && sgl; i++, sgl = sg_next(sgl)) ret = sgl;
  return ret;
}

namespace {

// A full chunk is exactly one page; smaller ones come from the general
// allocator so short lists don't pin a page each.
sg_entry *sg_kmalloc(unsigned int nents, gfp_t gfp) {
  if (nents == SG_MAX_SINGLE_ALLOC) return (sg_entry *)__get_free_page(gfp);
  return (sg_entry *)kmalloc(nents * sizeof(sg_entry), gfp);
}

// The count must be the one passed to sg_kmalloc, as it alone tells whether the memory came from
// the page allocator or from kmalloc.
void sg_kfree(sg_entry *sgl, unsigned int nents) {
  if (nents == SG_MAX_SINGLE_ALLOC) free_page((unsigned long)sgl);
  else kfree(sgl);
}

}  // namespace

int __sg_alloc_table(sg_table *table, unsigned int nents, unsigned int max_ents,
                     sg_entry *first_chunk, gfp_t gfp, sg_alloc_fn alloc_fn) {
  memset(table, 0, sizeof(*table));
  if (nents == 0) return -EINVAL;
  // Chaining chunks is not offered, so one chunk must hold the whole list.
  if (WARN_ONCE(nents > max_ents, "lib/scatterlist: %u entries exceed one chunk of %u\n", nents,
                max_ents))
    return -EINVAL;
  // A first chunk supplied by the caller is used as it is and must have room for nents entries.
  // When freeing, skip_first_chunk keeps it from going to free_fn.
  sg_entry *sg = first_chunk ? first_chunk : alloc_fn(nents, gfp);
  if (!sg) return -ENOMEM;
  sg_init_table(sg, nents);
  table->nents = table->orig_nents = nents;
  table->sgl = sg;
  return 0;
}

int sg_alloc_table(sg_table *table, unsigned int nents, gfp_t gfp) {
  int ret = __sg_alloc_table(table, nents, SG_MAX_SINGLE_ALLOC, nullptr, gfp, sg_kmalloc);
  if (ret) __sg_free_table(table, SG_MAX_SINGLE_ALLOC, false, sg_kfree);
  return ret;
}

void __sg_free_table(sg_table *table, unsigned int max_ents, bool skip_first_chunk,
                     sg_free_fn free_fn) {
  if (!table->sgl) return;
  sg_entry *sgl = table->sgl;
  unsigned int left = table->orig_nents;
  while (left) {
    unsigned int alloc_size = left;
    unsigned int sg_size;
    sg_entry *next = nullptr;
    if (alloc_size > max_ents) {
      // The last entry of a full chunk is the link to the next one.
      next = (sg_entry *)sg_chain_ptr(&sgl[max_ents - 1]);
      alloc_size = max_ents;
      // The link takes one slot of a full chunk, so only the others count against orig_nents,
      // while free_fn still gets the whole chunk size.
      sg_size = alloc_size - 1;
    } else {
      sg_size = alloc_size;
    }
    left -= sg_size;
    if (skip_first_chunk) skip_first_chunk = false;
    else free_fn(sgl, alloc_size);
    sgl = next;
  }
  table->sgl = nullptr;
}

void sg_free_table(sg_table *table) { __sg_free_table(table, SG_MAX_SINGLE_ALLOC, false, sg_kfree); }

int sg_alloc_table_from_pages(sg_table *table, page **pages, unsigned int n_pages,
                              unsigned long offset, unsigned long size, gfp_t gfp) {
  unsigned int chunks = 1;
  // Each break in the page frame numbers starts a new entry: frames 10, 11 and 20 need two.
  for (unsigned int i = 1; i < n_pages; i++)
    if (page_to_pfn(pages[i]) != page_to_pfn(pages[i - 1]) + 1) chunks++;
  int ret = sg_alloc_table(table, chunks, gfp);
  if (ret) return ret;
  sg_entry *s = table->sgl;
  unsigned int cur = 0;
  for (unsigned int i = 0; i < chunks; i++, s = sg_next(s)) {
    unsigned int j = cur + 1;
    while (j < n_pages && page_to_pfn(pages[j]) == page_to_pfn(pages[j - 1]) + 1) j++;
    // With 4096-byte pages, frames 10, 11 and 20, an offset of 100 and a size of 10000, the first
    // entry gets 2 * 4096 - 100 = 8092 bytes and the second the remaining 1908. Only the first
    // entry starts at an offset.
    unsigned long span = ((unsigned long)(j - cur) << PAGE_SHIFT) - offset;
    sg_set_page(s, pages[cur], (unsigned int)min(size, span), (unsigned int)offset);
    size -= min(size, span);
    offset = 0;
    cur = j;
  }
  return 0;
}

namespace {

// Counts pages touched, not pages' worth of data: 4096 bytes at offset 100 touch two 4096-byte
// pages.
unsigned int sg_page_count(const sg_entry *sg) {
  return (unsigned int)((sg->offset + sg->length + PAGE_SIZE - 1) >> PAGE_SHIFT);
}

}  // namespace

void __sg_page_iter_start(sg_page_iter *piter, sg_entry *sglist, unsigned int nents,
                          unsigned long pgoffset) {
  // Zero makes the first step stay on the starting page; every later step advances by one.
  piter->__pg_advance = 0;
  piter->__nents = nents;
  piter->sg = sglist;
  piter->sg_pgoffset = (unsigned int)pgoffset;
}

bool __sg_page_iter_next(sg_page_iter *piter) {
  if (!piter->__nents || !piter->sg) return false;
  piter->sg_pgoffset += piter->__pg_advance;
  piter->__pg_advance = 1;
  // A loop, because a starting offset may pass over several entries and an entry without pages
  // must be skipped. What is left of the offset carries into the next entry.
  while (piter->sg_pgoffset >= sg_page_count(piter->sg)) {
    piter->sg_pgoffset -= sg_page_count(piter->sg);
    piter->sg = sg_next(piter->sg);
    if (!--piter->__nents || !piter->sg) return false;
  }
  return true;
}

// Relies on the pages of one entry being neighbours in the page array.
page *sg_page_iter_page(sg_page_iter *piter) { return sg_page(piter->sg) + piter->sg_pgoffset; }

void sg_miter_start(sg_mapping_iter *miter, sg_entry *sgl, unsigned int nents, unsigned int flags) {
  memset(miter, 0, sizeof(*miter));
  __sg_page_iter_start(&miter->piter, sgl, nents, 0);
  WARN_ON(!(flags & (SG_MITER_TO_SG | SG_MITER_FROM_SG)));
  miter->__flags = flags;
}

namespace {

// Moves to a new page only when the current one is used up, so a partly consumed piece continues
// where it stopped.
bool sg_miter_get_next_page(sg_mapping_iter *miter) {
  if (!miter->__remaining) {
    if (!__sg_page_iter_next(&miter->piter)) return false;
    sg_entry *sg = miter->piter.sg;
    unsigned int pgoff = miter->piter.sg_pgoffset;
    miter->__offset = pgoff ? 0 : sg->offset;
    // For offset 100 and length 5000 with 4096-byte pages, the first page gives min(5000, 3996) =
    // 3996 bytes, and the second 5100 - 4096 = 1004 from its start.
    unsigned long rest = sg->offset + sg->length - ((unsigned long)pgoff << PAGE_SHIFT) -
                         miter->__offset;
    miter->__remaining = (unsigned int)min(rest, PAGE_SIZE - miter->__offset);
  }
  return true;
}

}  // namespace

// Moves forward without mapping anything. Returns false if the list ends before offset bytes have
// been passed.
bool sg_miter_skip(sg_mapping_iter *miter, s64 offset) {
  sg_miter_stop(miter);
  while (offset) {
    if (!sg_miter_get_next_page(miter)) return false;
    unsigned int consumed = (unsigned int)min((u64)offset, (u64)miter->__remaining);
    miter->__offset += consumed;
    miter->__remaining -= consumed;
    offset -= consumed;
  }
  return true;
}

bool sg_miter_next(sg_mapping_iter *miter) {
  sg_miter_stop(miter);
  if (!sg_miter_get_next_page(miter)) return false;
  miter->pg = sg_page_iter_page(&miter->piter);
  // The whole piece counts as consumed unless the user lowers consumed before the next call.
  miter->consumed = miter->length = miter->__remaining;
  if (miter->__flags & SG_MITER_ATOMIC) pagefault_disable();
  miter->addr = (u8 *)page_address(miter->pg) + miter->__offset;
  return true;
}

void sg_miter_stop(sg_mapping_iter *miter) {
  // A user that claims more than it was given would carry the iterator
  // past its piece: count only the piece.
  if (WARN_ON(miter->consumed > miter->length)) miter->consumed = miter->length;
  // A null address means that no piece is held, so repeated stops neither advance the position nor
  // enable page faults twice.
  if (miter->addr) {
    miter->__offset += (unsigned int)miter->consumed;
    miter->__remaining -= (unsigned int)miter->consumed;
    if (miter->__flags & SG_MITER_ATOMIC) pagefault_enable();
    miter->pg = nullptr;
    miter->addr = nullptr;
    miter->length = 0;
    miter->consumed = 0;
  }
}

// Returns the bytes copied, which is less than buflen when the list ends first, and 0 when skip
// lies beyond its end.
size_t sg_copy_buffer(sg_entry *sgl, unsigned int nents, void *buf, size_t buflen, s64 skip,
                      bool to_buffer) {
  sg_mapping_iter miter;
  unsigned int flags = SG_MITER_ATOMIC | (to_buffer ? SG_MITER_FROM_SG : SG_MITER_TO_SG);
  sg_miter_start(&miter, sgl, nents, flags);
  // Done before interrupts are disabled, so this early return has nothing to restore.
  if (!sg_miter_skip(&miter, skip)) return 0;
  unsigned long irqflags;
  local_irq_save(irqflags);
  size_t offset = 0;
  while (offset < buflen && sg_miter_next(&miter)) {
    size_t len = min(miter.length, buflen - offset);
    if (to_buffer) memcpy((u8 *)buf + offset, miter.addr, len);
    else memcpy(miter.addr, (u8 *)buf + offset, len);
    offset += len;
    // The last piece may be larger than what was left of the buffer; this records the part really
    // used.
    miter.consumed = len;
  }
  // The loop can end with a piece still held once the buffer is done, and page faults would then
  // stay disabled.
  sg_miter_stop(&miter);
  local_irq_restore(irqflags);
  return offset;
}

size_t sg_copy_from_buffer(sg_entry *sgl, unsigned int nents, const void *buf, size_t buflen) {
  // The cast drops const only to fit the shared signature; with to_buffer false the buffer is only
  // read.
  return sg_copy_buffer(sgl, nents, (void *)buf, buflen, 0, false);
}

size_t sg_copy_to_buffer(sg_entry *sgl, unsigned int nents, void *buf, size_t buflen) {
  return sg_copy_buffer(sgl, nents, buf, buflen, 0, true);
}

size_t sg_pcopy_from_buffer(sg_entry *sgl, unsigned int nents, const void *buf, size_t buflen,
                            s64 skip) {
  return sg_copy_buffer(sgl, nents, (void *)buf, buflen, skip, false);
}

size_t sg_pcopy_to_buffer(sg_entry *sgl, unsigned int nents, void *buf, size_t buflen, s64 skip) {
  return sg_copy_buffer(sgl, nents, buf, buflen, skip, true);
}
#endif
