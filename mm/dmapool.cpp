// DMA pools over the architecture's coherent memory. A device's pools hang
// on its own list, and its directory shows the read-only "pools" file while
// it has at least one.
#include <mips/page.h>
#include <veska/dmapool.h>
#include <veska/bug.h>
#include <veska/device.h>
#include <veska/irqflags.h>
#include <veska/kernel.h>
#include <veska/mutex.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <mips/io.h>

namespace {

// Cuts coherent DMA chunks into equal blocks and threads the free ones into a chain kept inside
// the blocks themselves. An allocation takes the head block of the first chunk that has one free,
// or adds a chunk; a free finds the chunk by bus address and pushes the block back on its chain.
// Chunks stay with the pool until it is destroyed. Masked interrupts guard chunks and chains,
// while two mutexes guard the per-device pool lists and the file that reports them.
constexpr size_t PAGE_BYTES = PAGE_SIZE;  // as size_t, for max() against sizes

// Registration: the device pool lists. Taken before the list mutex of the
// "pools" text.
DEFINE_MUTEX(pools_reg_lock);
DEFINE_MUTEX(pools_lock);
ssize_t pools_file_show(device *dev, device_attribute *, char *buf) { return (ssize_t)dma_pool_pools_show(dev, buf); }

constinit const device_attribute pools_attr = {{"pools", 0444}, pools_file_show, nullptr};

bool is_power_of_2(size_t n) { return n && !(n & (n - 1)); }

// The link is the chunk offset of the next free block, kept in the free block's first four bytes,
// so it has meaning only while the block is free.
u32 &next_free(dma_page *page, unsigned int offset) { return *(u32 *)((char *)page->vaddr + offset); }

// Threads the free chain through a new chunk: blocks follow each other,
// except that a block that would reach the next boundary starts there.
void pool_initialise_page(const dma_pool *pool, dma_page *page) {
  size_t offset = 0, next_boundary = pool->boundary;
  do {
    // With size 96 and boundary 256 the blocks start at 0, 96, 256, 352, 512: from 96 the next
    // would be 192, but 192 + 96 passes 256, so it moves to 256. The last link is at or past
    // allocation, which ends the chain.
    size_t next = offset + pool->size;
    if (next + pool->size >= next_boundary) {
      next = next_boundary;
      next_boundary += pool->boundary;
    }
    next_free(page, (unsigned)offset) = (u32)next;
    offset = next;
  } while (offset < pool->allocation);
}

dma_page *pool_alloc_page(dma_pool *pool, gfp_t mem_flags) {
  dma_page *page = (dma_page *)kmalloc(sizeof *page, mem_flags);
  if (!page) return nullptr;
  page->vaddr = mips_dma_alloc_coherent(pool->dev, pool->allocation, &page->dma, mem_flags, 0);
  if (!page->vaddr) {
    kfree(page);
    return nullptr;
  }
  pool_initialise_page(pool, page);
  page->in_use = 0;
  page->offset = 0;
  return page;
}

// Printed as the device's error once devices have names.
void pool_report(const dma_pool *pool, const char *what, const void *vaddr, const dma_addr_t *dma) {
  if (dma)
    printk(KERN_ERR "%s %s, %p/%lx (bad dma)\n", what, pool->name, vaddr, (unsigned long)*dma);
  else
    printk(KERN_ERR "%s %s, %p busy\n", what, pool->name, vaddr);
}

dma_page *first_free_page(dma_pool *pool) {
  dma_page *page;
  // A head offset at or past allocation means that the chunk's chain is used up.
  list_for_each_entry(page, &pool->page_list, page_list)
    if (page->offset < pool->allocation) return page;
  return nullptr;
}

// Interrupts masked.
void *take_block(dma_pool *pool, dma_page *page, gfp_t mem_flags, dma_addr_t *handle) {
  unsigned int offset = page->offset;
  page->in_use++;
  // Read the link before the block is cleared or handed out, since either may overwrite it.
  page->offset = next_free(page, offset);
  void *block = (char *)page->vaddr + offset;
  *handle = page->dma + offset;
  if (mem_flags & __GFP_ZERO) memset(block, 0, pool->size);
  return block;
}

}  // namespace

dma_pool *dma_pool_create(const char *name, device *dev, size_t size, size_t align, size_t boundary) {
  if (!dev) return nullptr;
  if (align == 0) align = 1;
  else if (!is_power_of_2(align)) return nullptr;
  if (size == 0) return nullptr;
  // A free block has to hold its four-byte link.
  if (size < 4) size = 4;
  // Rounds up to a multiple of align: 20 with align 16 gives 35 & ~15 = 32. Blocks laid end to end
  // then keep the alignment.
  size = (size + align - 1) & ~(align - 1);
  size_t allocation = max(size, PAGE_BYTES);
  // No boundary asked for means the chunk's own end is the only one.
  if (!boundary) boundary = allocation;
  else if (boundary < size || !is_power_of_2(boundary)) return nullptr;

  dma_pool *pool = (dma_pool *)kmalloc(sizeof *pool, gfp_kernel);
  if (!pool) return nullptr;
  strlcpy(pool->name, name, sizeof pool->name);
  pool->dev = dev;
  INIT_LIST_HEAD(&pool->page_list);
  pool->size = size;
  pool->boundary = boundary;
  pool->allocation = allocation;
  INIT_LIST_HEAD(&pool->pools);

  mutex_guard reg(&pools_reg_lock);
  list_head *list = &dev->dma_pools;
  // Tested before the pool is added and under the registration mutex, so that just the pool that
  // makes the list non-empty creates the file.
  bool first = list_empty(list);
  {
    mutex_guard lists(&pools_lock);
    list_add(&pool->pools, list);
  }
  if (first && device_create_file(dev, &pools_attr)) {
    {
      // The list mutex is not held across the file's creation, because the file's text takes it;
      // hence it is taken again to undo the insertion. No chunk exists yet, so freeing the pool is
      // enough.
      mutex_guard lists(&pools_lock);
      list_del(&pool->pools);
    }
    kfree(pool);
    return nullptr;
  }
  return pool;
}

void *dma_pool_alloc(dma_pool *pool, gfp_t mem_flags, dma_addr_t *handle) {
  {
    irq_save_guard g;
    if (dma_page *page = first_free_page(pool)) return take_block(pool, page, mem_flags, handle);
  }
  // A new chunk may sleep for its memory, as the caller's flags allow.
  dma_page *page = pool_alloc_page(pool, mem_flags & ~__GFP_ZERO);
  if (!page) return nullptr;
  irq_save_guard g;
  // Until this insertion no one else can reach the chunk, which is why it was built with
  // interrupts as the caller had them. Zeroing was left out there because take_block clears the
  // one block with the full flags.
  list_add(&page->page_list, &pool->page_list);
  return take_block(pool, page, mem_flags, handle);
}

void dma_pool_free(dma_pool *pool, void *vaddr, dma_addr_t dma) {
  irq_save_guard g;
  dma_page *page;
  list_for_each_entry(page, &pool->page_list, page_list) {
    // The first test keeps the subtraction from going below zero. The chunk is found from dma
    // alone; vaddr serves just the report.
    if (dma < page->dma || dma - page->dma >= pool->allocation) continue;
    unsigned int offset = (unsigned int)(dma - page->dma);
    page->in_use--;
    // The freed block points to the old head and then becomes the head, so it is the next one
    // taken from this chunk.
    next_free(page, offset) = page->offset;
    page->offset = offset;
    return;
  }
  pool_report(pool, "dma_pool_free", vaddr, &dma);
}

// The chunk walk below runs without masked interrupts, so allocations and frees on the pool must
// have ended.
void dma_pool_destroy(dma_pool *pool) {
  if (!pool) return;
  {
    mutex_guard reg(&pools_reg_lock);
    {
      mutex_guard lists(&pools_lock);
      list_del(&pool->pools);
    }
    if (list_empty(&pool->dev->dma_pools)) device_remove_file(pool->dev, &pools_attr);
  }
  while (!list_empty(&pool->page_list)) {
    dma_page *page = list_first_entry(&pool->page_list, dma_page, page_list);
    list_del(&page->page_list);
    // A block still in use may yet be written by the device: its chunk
    // must not be handed out again.
    if (page->in_use)
      pool_report(pool, "dma_pool_destroy", page->vaddr, nullptr);
    else
      mips_dma_free_coherent(pool->dev, pool->allocation, page->vaddr, page->dma, 0);
    kfree(page);
  }
  kfree(pool);
}

size_t dma_pool_pools_show(device *dev, char *buf) {
  // scnprintf returns the bytes really stored, so len stays below PAGE_BYTES and the space left
  // does not underflow when the text is cut short.
  size_t len = scnprintf(buf, PAGE_BYTES, "poolinfo - 0.1\n");
  mutex_guard lists(&pools_lock);
  dma_pool *pool;
  list_for_each_entry(pool, &dev->dma_pools, pools) {
    unsigned pages = 0, blocks = 0;
    {
      irq_save_guard g;
      dma_page *page;
      list_for_each_entry(page, &pool->page_list, page_list) {
        pages++;
        blocks += page->in_use;
      }
    }
    len += scnprintf(buf + len, PAGE_BYTES - len, "%-16s %4u %4zu %4zu %2u\n", pool->name, blocks,
                     (size_t)pages * (pool->allocation / pool->size), pool->size, pages);
  }
  return len;
}

namespace {

void dmam_pool_release(device *, void *res) { dma_pool_destroy(*(dma_pool **)res); }
int dmam_pool_match(device *, void *res, void *match_data) { return *(dma_pool **)res == match_data; }

}  // namespace

dma_pool *dmam_pool_create(const char *name, device *dev, size_t size, size_t align, size_t allocation) {
  // The record holds just the pool's pointer. It is allocated first, so a failure here leaves no
  // pool to undo.
  dma_pool **ptr = (dma_pool **)devres_alloc(dmam_pool_release, sizeof(*ptr), GFP_KERNEL);
  if (!ptr) return nullptr;
  // The last argument is passed on as the boundary, not as a chunk size.
  dma_pool *pool = *ptr = dma_pool_create(name, dev, size, align, allocation);
  if (pool) devres_add(dev, ptr);
  else devres_free(ptr);
  return pool;
}

void dmam_pool_destroy(dma_pool *pool) {
  device *dev = pool->dev;
  // Releasing the record runs dmam_pool_release, which destroys the pool. The warning fires when
  // the device has no record for it.
  WARN_ON(devres_release(dev, dmam_pool_release, dmam_pool_match, pool));
}
