// Per-device pools of declared coherent memory: a window of device-visible
// memory mapped uncached, handed out in naturally aligned power-of-two runs
// of pages from a bitmap.
#include <veska/dma-mapping.h>
#include <veska/mm_struct.h>
#include <veska/mmap.h>
#include <veska/bitmap.h>
#include <veska/bug.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/irqflags.h>
#include <veska/mm.h>
#include <veska/slab.h>
#include <veska/string.h>

namespace {

void dma_release_coherent_memory(dma_coherent_mem *mem) {
  if (!mem) return;
  iounmap(mem->virt_base);
  kfree(mem->bitmap);
  kfree(mem);
}

void dmam_coherent_decl_release(device *dev, void *) { dma_release_declared_memory(dev); }

}  // namespace

int dma_declare_coherent_memory(device *dev, phys_addr_t phys_addr, dma_addr_t device_addr, size_t size, int flags) {
  if ((flags & (DMA_MEMORY_MAP | DMA_MEMORY_IO)) == 0 || !size) return 0;
  int pages = (int)(size >> PAGE_SHIFT);
  int bitmap_size = ((pages + 31) / 32) * (int)sizeof(u32);
  void *mem_base = ioremap(phys_addr, size);
  if (!mem_base) return 0;
  dma_coherent_mem *mem = (dma_coherent_mem *)kzalloc(sizeof(*mem), GFP_KERNEL);
  if (!mem) {
    iounmap(mem_base);
    return 0;
  }
  mem->bitmap = (unsigned long *)kzalloc(bitmap_size, GFP_KERNEL);
  if (!mem->bitmap) {
    kfree(mem);
    iounmap(mem_base);
    return 0;
  }
  mem->virt_base = mem_base;
  mem->device_base = device_addr;
  mem->pfn_base = phys_addr >> PAGE_SHIFT;
  mem->size = pages;
  mem->flags = flags;
  if (dev->dma_mem) {
    dma_release_coherent_memory(mem);
    return 0;
  }
  dev->dma_mem = mem;
  return flags & DMA_MEMORY_MAP ? DMA_MEMORY_MAP : DMA_MEMORY_IO;
}

void dma_release_declared_memory(device *dev) {
  dma_coherent_mem *mem = dev->dma_mem;
  if (!mem) return;
  dma_release_coherent_memory(mem);
  dev->dma_mem = nullptr;
}

int dmam_declare_coherent_memory(device *dev, phys_addr_t phys_addr, dma_addr_t device_addr, size_t size, int flags) {
  void *res = devres_alloc(dmam_coherent_decl_release, 0, GFP_KERNEL);
  if (!res) return -ENOMEM;
  int rc = dma_declare_coherent_memory(dev, phys_addr, device_addr, size, flags);
  if (rc) devres_add(dev, res);
  else devres_free(res);
  return rc;
}

void dmam_release_declared_memory(device *dev) {
  WARN_ON(devres_destroy(dev, dmam_coherent_decl_release, nullptr, nullptr));
}

void *dma_mark_declared_memory_occupied(device *dev, dma_addr_t device_addr, size_t size) {
  dma_coherent_mem *mem = dev->dma_mem;
  if (!mem) return ERR_PTR(-EINVAL);
  size += device_addr & ~PAGE_MASK;
  int pos = (int)((device_addr - mem->device_base) >> PAGE_SHIFT);
  int err;
  {
    irq_save_guard g;
    err = bitmap_allocate_region(mem->bitmap, pos, get_order(size));
  }
  if (err) return ERR_PTR(err);
  return (u8 *)mem->virt_base + ((unsigned long)pos << PAGE_SHIFT);
}

int dma_alloc_from_coherent(device *dev, ssize_t size, dma_addr_t *dma_handle, void **ret) {
  if (!dev) return 0;
  dma_coherent_mem *mem = dev->dma_mem;
  if (!mem) return 0;
  *ret = nullptr;
  int order = get_order(size);
  int pageno;
  {
    irq_save_guard g;
    if ((size_t)size > ((size_t)mem->size << PAGE_SHIFT)) goto err;
    pageno = bitmap_find_free_region(mem->bitmap, mem->size, order);
    if (pageno < 0) goto err;
    *dma_handle = mem->device_base + ((dma_addr_t)pageno << PAGE_SHIFT);
    *ret = (u8 *)mem->virt_base + ((unsigned long)pageno << PAGE_SHIFT);
  }
  memset(*ret, 0, size);
  return 1;
err:
  // An exclusive pool is the only memory the device may use.
  return mem->flags & DMA_MEMORY_EXCLUSIVE;
}

int dma_release_from_coherent(device *dev, int order, void *vaddr) {
  dma_coherent_mem *mem = dev ? dev->dma_mem : nullptr;
  if (mem && vaddr >= mem->virt_base && (u8 *)vaddr < (u8 *)mem->virt_base + ((size_t)mem->size << PAGE_SHIFT)) {
    int page = (int)(((u8 *)vaddr - (u8 *)mem->virt_base) >> PAGE_SHIFT);
    irq_save_guard g;
    bitmap_release_region(mem->bitmap, page, order);
    return 1;
  }
  return 0;
}

int dma_mmap_from_coherent(device *dev, vm_area_struct *vma, void *vaddr, size_t size, int *ret) {
  dma_coherent_mem *mem = dev ? dev->dma_mem : nullptr;
  if (!mem || vaddr < mem->virt_base ||
      (u8 *)vaddr + size > (u8 *)mem->virt_base + ((size_t)mem->size << PAGE_SHIFT))
    return 0;
  unsigned long off = vma->vm_pgoff;
  int start = (int)(((u8 *)vaddr - (u8 *)mem->virt_base) >> PAGE_SHIFT);
  unsigned long user_count = (vma->vm_end - vma->vm_start) >> PAGE_SHIFT;
  unsigned long count = size >> PAGE_SHIFT;
  *ret = -ENXIO;
  if (off < count && user_count <= count - off)
    *ret = remap_pfn_range(vma, vma->vm_start, mem->pfn_base + (unsigned long)start + off,
                           user_count << PAGE_SHIFT, vma->vm_page_prot);
  return 1;
}
