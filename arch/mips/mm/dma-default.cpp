// Coherent DMA memory and the syncs of streaming buffers. Devices see
// physical addresses and never the caches, so a coherent buffer is handed
// out through the uncached window once its lines have been written back
// and dropped; a caller that asks for non-consistent memory gets the cached
// address and syncs around each transfer itself.
#include <veska/bug.h>
#include <veska/mm.h>
#include <veska/string.h>
#include <mips/addrspace.h>
#include <mips/cacheflush.h>
#include <mips/io.h>

namespace {

// The zone bits mean nothing for a device that reaches all of low memory,
// and a failed DMA allocation should fail fast rather than reclaim hard.
constexpr gfp_t massage_gfp(gfp_t gfp) { return (gfp & ~(gfp_dma | gfp_highmem | gfp_dma32)) | gfp_noretry; }

void sync_kernel_range(unsigned long addr, size_t size, int direction) {
  switch (direction) {
    case DMA_BIDIRECTIONAL:
      _dma_cache_wback_inv(addr, size);
      break;
    case DMA_TO_DEVICE:
      dma_cache_wback_hook(addr, size);
      break;
    case DMA_FROM_DEVICE:
      dma_cache_inv_hook(addr, size);
      break;
    default:
      BUG();
  }
}

}  // namespace

void *mips_dma_alloc_coherent(device *, size_t size, dma_addr_t *dma_handle, gfp_t gfp, unsigned long attrs) {
  unsigned order = get_order(size);
  gfp = massage_gfp(gfp);
  if (attrs & DMA_ATTR_NON_CONSISTENT) {
    unsigned long addr = __get_free_pages(gfp, order);
    if (!addr) return nullptr;
    memset((void *)addr, 0, size);
    *dma_handle = (dma_addr_t)__pa((void *)addr);
    return (void *)addr;
  }
  page *p = alloc_pages(gfp, order);
  if (!p) return nullptr;
  unsigned long addr = (unsigned long)(uintptr_t)page_address(p);
  memset((void *)addr, 0, size);
  *dma_handle = (dma_addr_t)__pa((void *)addr);
  // No dirty line may later land on what the device wrote.
  _dma_cache_wback_inv(addr, size);
  return (void *)(uintptr_t)KSEG1ADDR(addr);
}

void mips_dma_free_coherent(device *, size_t size, void *vaddr, dma_addr_t, unsigned long attrs) {
  unsigned long addr = (unsigned long)(uintptr_t)vaddr;
  if (attrs & DMA_ATTR_NON_CONSISTENT) {
    if (!vaddr) return;
  } else {
    addr = KSEG0ADDR(addr);
  }
  __free_pages(virt_to_page((void *)addr), get_order(size));
}

void __dma_sync(page *p, unsigned long offset, size_t size, int direction) {
  sync_kernel_range((unsigned long)(uintptr_t)page_address(p) + offset, size, direction);
}

void dma_cache_sync_bad_direction(int) { BUG(); }
