// Services built straight on the page allocator: small fragments carved
// from one page block, allocations in exact page counts, and the return of
// reserved (start-up) pages to the allocator.
#include <veska/kernel.h>
#include <veska/mm.h>
#include <veska/printk.h>
#include <veska/string.h>

namespace {

constexpr unsigned FRAG_ORDER = 3;
constexpr u16 FRAG_MAX_SIZE = (u16)(PAGE_SIZE << FRAG_ORDER);  // 32768 fits the 16-bit field

page *frag_refill(page_frag_cache *nc, gfp_t flags) {
  page *p = alloc_pages(flags | gfp_comp | gfp_nowarn | gfp_noretry | gfp_nomemalloc, FRAG_ORDER);
  nc->size = p ? FRAG_MAX_SIZE : (u16)PAGE_SIZE;
  if (!p) p = alloc_pages(flags, 0);
  nc->va = p ? page_address(p) : nullptr;
  return p;
}

}  // namespace

namespace {

// An empty cache, or a block carved to its start: take the block again if
// every fragment came back, else a new one.
noinline void *alloc_page_frag_refill(page_frag_cache *nc, unsigned fragsz, gfp_t flags) {
  page *p;
  int offset;
  if (unlikely(!nc->va)) {
  refill:
    p = frag_refill(nc, flags);
    if (!p) return nullptr;
    // The cache holds `size` references: one per fragment it may hand out.
    __atomic_fetch_add(&p->_count, nc->size - 1, __ATOMIC_RELAXED);
    nc->pfmemalloc = p->index == ~0ul;
    nc->pagecnt_bias = nc->size;
    nc->offset = nc->size;
  }
  offset = (int)nc->offset - (int)fragsz;
  if (unlikely(offset < 0)) {
    p = virt_to_page(nc->va);
    if (__atomic_sub_fetch(&p->_count, nc->pagecnt_bias, __ATOMIC_ACQ_REL) != 0) goto refill;
    // Every fragment came back: use the block again.
    set_page_count(p, nc->size);
    nc->pagecnt_bias = nc->size;
    offset = (int)nc->size - (int)fragsz;
  }
  nc->pagecnt_bias--;
  nc->offset = (u16)offset;
  return (char *)nc->va + offset;
}

}  // namespace

// The common case carves from the block at hand and calls nothing (as
// __page_frag_carve); the refill is a tail call, so that this needs no frame.
void *__alloc_page_frag(page_frag_cache *nc, unsigned fragsz, gfp_t flags) {
  char *va = (char *)nc->va;
  int offset = (int)nc->offset - (int)fragsz;
  if (unlikely(!va || offset < 0)) [[clang::musttail]] return alloc_page_frag_refill(nc, fragsz, flags);
  nc->pagecnt_bias--;
  nc->offset = (u16)offset;
  return va + offset;
}

namespace {
// The block's last fragment gone: the block back to the buddy allocator.
// It takes the fragment's address, as __free_page_frag does, so that the
// compiler must end the free with a jump to it and the usual free needs no
// stack frame.
noinline void free_page_frag_block(void *addr) {
  page *p = virt_to_head_page(addr);
  pages_free_to_buddy(p, compound_order(p));
}
}  // namespace

void __free_page_frag(void *addr) {
  if (put_page_testzero(virt_to_head_page(addr))) [[clang::musttail]] return free_page_frag_block(addr);
}

void *alloc_pages_exact(size_t size, gfp_t flags) {
  // Past the largest block the order is one the page allocator refuses.
  unsigned order = get_order(size);
  unsigned long addr = __get_free_pages(flags, order);
  if (!addr) return nullptr;
  unsigned long alloc_end = addr + (PAGE_SIZE << order), used = addr + PAGE_ALIGN(size);
  split_page(virt_to_page((void *)addr), order);
  for (; used < alloc_end; used += PAGE_SIZE) free_page(used);
  return (void *)addr;
}

void free_pages_exact(void *virt, size_t size) {
  unsigned long addr = (unsigned long)(uintptr_t)virt, end = addr + PAGE_ALIGN(size);
  for (; addr < end; addr += PAGE_SIZE) free_page(addr);
}

unsigned long free_reserved_area(void *start, void *end, int poison, const char *s) {
  unsigned long pos = PAGE_ALIGN((unsigned long)(uintptr_t)start);
  unsigned long stop = (unsigned long)(uintptr_t)end & PAGE_MASK;
  unsigned long pages = 0;
  void *first = (void *)pos;
  for (; pos < stop; pos += PAGE_SIZE, pages++) {
    if ((unsigned)poison <= 0xff) memset((void *)pos, poison, PAGE_SIZE);
    page *p = virt_to_page((void *)pos);
    ClearPageReserved(p);
    set_page_count(p, 1);
    __free_pages(p, 0);
    adjust_managed_page_count(p, 1);
  }
  if (pages && s)
    printk(KERN_INFO "Freeing %s memory: %ldK (%p - %p)\n", s, (long)(pages << (PAGE_SHIFT - 10)), first,
           (void *)stop);
  return pages;
}
