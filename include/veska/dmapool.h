// DMA pools: small blocks of one size carved from a device's coherent DMA
// memory, each with its CPU address and its bus address, aligned as asked
// and never crossing the pool's boundary (a multiple of it). Chunks are
// kept until the pool is destroyed, so steady allocation and freeing are
// list operations.
//
//   dma_pool *descs = dma_pool_create("ag71xx desc", dev, 32, 4, 0);
//   dma_addr_t bus;
//   void *d = dma_pool_alloc(descs, gfp_kernel, &bus);
#pragma once
#include <veska/gfp.h>
#include <veska/list.h>
#include <veska/types.h>

struct device;

constexpr unsigned DMA_POOL_NAME_LEN = 32;

// One chunk of coherent memory. Each free block holds, in its first 4
// bytes, the offset of the next free one; an offset of `allocation` or more
// ends the chain.
struct dma_page {
  list_head page_list;
  void *vaddr;
  dma_addr_t dma;
  unsigned int in_use;
  unsigned int offset;  // the first free block
};

// Locking: the chunk lists change with interrupts masked; creation and
// destruction hold the registration mutex around the device's pool list.
struct dma_pool {
  list_head page_list;  // newest first
  size_t size;
  device *dev;
  size_t allocation;  // bytes a chunk: the larger of size and a page
  size_t boundary;
  char name[DMA_POOL_NAME_LEN];
  list_head pools;  // in the device's list of pools, newest first
};

// NULL for a missing device, a zero size, an alignment that is not a power
// of two, a boundary below the (aligned) size or not a power of two, or
// without memory. align 0 means 1; boundary 0 means the chunk size.
dma_pool *dma_pool_create(const char *name, device *dev, size_t size, size_t align, size_t boundary);
// A block's CPU address, its bus address in *handle; NULL when memory is
// short. With __GFP_ZERO the block is cleared.
void *dma_pool_alloc(dma_pool *pool, gfp_t mem_flags, dma_addr_t *handle);
// A bus address outside the pool's chunks is reported and ignored.
void dma_pool_free(dma_pool *pool, void *vaddr, dma_addr_t dma);
// Chunks with blocks still in use are reported and left allocated. NULL is
// ignored.
void dma_pool_destroy(dma_pool *pool);
// The text of the device's "pools" file, at most a page: the header line,
// then a line a pool. Returns its length.
size_t dma_pool_pools_show(device *dev, char *buf);
// Managed forms: the pool is destroyed when the device loses its driver.
dma_pool *dmam_pool_create(const char *name, device *dev, size_t size, size_t align, size_t allocation);
void dmam_pool_destroy(dma_pool *pool);
