// DMA services over the architecture's coherent allocator: managed
// allocations freed with the device's binding, per-device pools of declared
// coherent memory, and the smallest mask that reaches all of RAM.
#pragma once
#include <veska/device.h>
#include <mips/io.h>

// Flags of a declared pool.
constexpr int DMA_MEMORY_MAP = 0x01;
constexpr int DMA_MEMORY_IO = 0x02;
constexpr int DMA_MEMORY_INCLUDES_CHILDREN = 0x04;
constexpr int DMA_MEMORY_EXCLUSIVE = 0x08;

struct dma_coherent_mem {
  void *virt_base;
  dma_addr_t device_base;
  unsigned long pfn_base;
  int size;  // pages
  int flags;
  unsigned long *bitmap;
  spinlock_t spinlock;  // interrupts masked
};

static inline void *dma_alloc_coherent(device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp) {
  return mips_dma_alloc_coherent(dev, size, dma_handle, gfp, 0);
}
static inline void dma_free_coherent(device *dev, size_t size, void *cpu_addr, dma_addr_t dma_handle) {
  mips_dma_free_coherent(dev, size, cpu_addr, dma_handle, 0);
}

void *dmam_alloc_coherent(device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp);
void dmam_free_coherent(device *dev, size_t size, void *vaddr, dma_addr_t dma_handle);
void *dmam_alloc_noncoherent(device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp);
void dmam_free_noncoherent(device *dev, size_t size, void *vaddr, dma_addr_t dma_handle);
int dma_declare_coherent_memory(device *dev, phys_addr_t phys_addr, dma_addr_t device_addr, size_t size, int flags);
int dmam_declare_coherent_memory(device *dev, phys_addr_t phys_addr, dma_addr_t device_addr, size_t size, int flags);
void dma_release_declared_memory(device *dev);
void dmam_release_declared_memory(device *dev);
void *dma_mark_declared_memory_occupied(device *dev, dma_addr_t device_addr, size_t size);
int dma_alloc_from_coherent(device *dev, ssize_t size, dma_addr_t *dma_handle, void **ret);
int dma_release_from_coherent(device *dev, int order, void *vaddr);
u64 dma_get_required_mask(device *dev);

struct sg_table;
struct vm_area_struct;
// Maps a pool buffer into a process: 1 when the buffer lies wholly in the
// device's pool (*ret is then the mapping's outcome), else 0.
int dma_mmap_from_coherent(device *dev, vm_area_struct *vma, void *vaddr, size_t size, int *ret);
// A one-entry table of the buffer's pages.
[[nodiscard]] int dma_common_get_sgtable(device *dev, sg_table *sgt, void *cpu_addr, dma_addr_t dma_addr, size_t size);
// Maps a coherent buffer into a process, uncached: 0, -ENXIO or the
// mapping's error.
[[nodiscard]] int dma_common_mmap(device *dev, vm_area_struct *vma, void *cpu_addr, dma_addr_t dma_addr, size_t size);
