// Device memory: coherent DMA buffers, the cache maintenance that makes a
// shared buffer coherent by hand, and mappings of device registers. No
// device on these SoCs snoops the caches, so every buffer a device reads
// or writes is either uncached or synced explicitly around the transfer.
#pragma once
#include <veska/gfp.h>
#include <veska/types.h>
#include <mips/addrspace.h>
#include <mips/cpu.h>

struct device;
struct page;

// Transfer directions.
enum dma_data_direction : int {
  DMA_BIDIRECTIONAL = 0,
  DMA_TO_DEVICE = 1,
  DMA_FROM_DEVICE = 2,
  DMA_NONE = 3,
};

// The caller wants cached memory and syncs it itself.
constexpr unsigned long DMA_ATTR_NON_CONSISTENT = 1ul << 3;

// Returns the uncached window address of zeroed pages covering `size`
// bytes (their bus address in *dma_handle), or with DMA_ATTR_NON_CONSISTENT
// their cached address; NULL when no memory is free.
void *mips_dma_alloc_coherent(device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp, unsigned long attrs);
void mips_dma_free_coherent(device *dev, size_t size, void *vaddr, dma_addr_t dma_handle, unsigned long attrs);
// Makes `size` bytes at page + offset coherent for a transfer in `direction`.
void __dma_sync(page *p, unsigned long offset, size_t size, int direction);
// The cache set-up's choice of routines for the three directions.
extern void (*_dma_cache_wback_inv)(unsigned long start, unsigned long size);
extern void (*dma_cache_wback_hook)(unsigned long start, unsigned long size);
extern void (*dma_cache_inv_hook)(unsigned long start, unsigned long size);
[[noreturn]] void dma_cache_sync_bad_direction(int direction);
// The same on a kernel address; DMA_NONE is a bug here. Inline, so that a
// driver's sync with a fixed direction is one call of the routine.
static inline void dma_cache_sync(device *, void *vaddr, size_t size, int direction) {
  unsigned long addr = (unsigned long)(uintptr_t)vaddr;
  if (direction == DMA_TO_DEVICE) dma_cache_wback_hook(addr, size);
  else if (direction == DMA_FROM_DEVICE) dma_cache_inv_hook(addr, size);
  else if (direction == DMA_BIDIRECTIONAL) _dma_cache_wback_inv(addr, size);
  else dma_cache_sync_bad_direction(direction);
}

// Maps `size` bytes of device memory at `phys_addr` with the cache
// attribute `flags` (entry position: _CACHE_UNCACHED and so on). NULL for
// an empty or wrapping range, for RAM in use, or without memory.
void *__ioremap(phys_addr_t phys_addr, phys_addr_t size, u32 flags);
void __iounmap(const volatile void *addr);

static inline void *ioremap(phys_addr_t offset, unsigned long size) { return __ioremap(offset, size, _CACHE_UNCACHED); }
static inline void *ioremap_nocache(phys_addr_t offset, unsigned long size) {
  return __ioremap(offset, size, _CACHE_UNCACHED);
}
static inline void iounmap(const volatile void *addr) { __iounmap(addr); }

