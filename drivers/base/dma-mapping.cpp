// Managed DMA allocations and the required DMA mask.
#include <veska/dma-mapping.h>
#include <veska/mm_struct.h>
#include <veska/mmap.h>
#include <veska/scatterlist.h>
#include <mips/addrspace.h>
#include <mips/pgtable.h>
#include <veska/bitops.h>
#include <veska/bootmem.h>
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/mm.h>

namespace {

struct dma_devres {
  size_t size;
  void *vaddr;
  dma_addr_t dma_handle;
};

void dmam_coherent_release(device *dev, void *res) {
  dma_devres *this_ = (dma_devres *)res;
  dma_free_coherent(dev, this_->size, this_->vaddr, this_->dma_handle);
}

void dmam_noncoherent_release(device *dev, void *res) {
  dma_devres *this_ = (dma_devres *)res;
  mips_dma_free_coherent(dev, this_->size, this_->vaddr, this_->dma_handle, DMA_ATTR_NON_CONSISTENT);
}

int dmam_match(device *, void *res, void *match_data) {
  dma_devres *this_ = (dma_devres *)res, *match = (dma_devres *)match_data;
  if (this_->vaddr == match->vaddr) {
    // The same buffer given back with other figures: the caller is confused.
    WARN_ON(this_->size != match->size || this_->dma_handle != match->dma_handle);
    return 1;
  }
  return 0;
}

void *dmam_alloc(device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp, unsigned long attrs,
                 dr_release_t release) {
  dma_devres *dr = (dma_devres *)devres_alloc(release, sizeof(*dr), gfp);
  if (!dr) return nullptr;
  void *vaddr = mips_dma_alloc_coherent(dev, size, dma_handle, gfp, attrs);
  if (!vaddr) {
    devres_free(dr);
    return nullptr;
  }
  dr->vaddr = vaddr;
  dr->dma_handle = *dma_handle;
  dr->size = size;
  devres_add(dev, dr);
  return vaddr;
}

}  // namespace

void *dmam_alloc_coherent(device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp) {
  return dmam_alloc(dev, size, dma_handle, gfp, 0, dmam_coherent_release);
}

void dmam_free_coherent(device *dev, size_t size, void *vaddr, dma_addr_t dma_handle) {
  dma_devres match_data = {size, vaddr, dma_handle};
  dma_free_coherent(dev, size, vaddr, dma_handle);
  WARN_ON(devres_destroy(dev, dmam_coherent_release, dmam_match, &match_data));
}

void *dmam_alloc_noncoherent(device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp) {
  return dmam_alloc(dev, size, dma_handle, gfp, DMA_ATTR_NON_CONSISTENT, dmam_noncoherent_release);
}

void dmam_free_noncoherent(device *dev, size_t size, void *vaddr, dma_addr_t dma_handle) {
  dma_devres match_data = {size, vaddr, dma_handle};
  mips_dma_free_coherent(dev, size, vaddr, dma_handle, DMA_ATTR_NON_CONSISTENT);
  WARN_ON(devres_destroy(dev, dmam_noncoherent_release, dmam_match, &match_data));
}

u64 dma_get_required_mask(device *) {
  u32 low_totalram = (u32)((max_pfn - 1) << PAGE_SHIFT);
  u32 high_totalram = (u32)((max_pfn - 1) >> (32 - PAGE_SHIFT));
  u64 mask;
  if (!high_totalram) {
    if (!low_totalram) return 0xffffffffull;
    // The all-ones mask of the highest address's bit length.
    low_totalram = (1u << (fls(low_totalram) - 1));
    low_totalram += low_totalram - 1;
    mask = low_totalram;
  } else {
    high_totalram = (1u << (fls(high_totalram) - 1));
    mask = (((u64)high_totalram) << 32) + 0xffffffff;
  }
  return mask;
}

int dma_common_get_sgtable(device *, sg_table *sgt, void *cpu_addr, dma_addr_t, size_t size) {
  int ret = sg_alloc_table(sgt, 1, GFP_KERNEL);
  if (ret) return ret;
  sg_set_page(sgt->sgl, pfn_to_page(CPHYSADDR(cpu_addr) >> PAGE_SHIFT), (unsigned int)PAGE_ALIGN(size), 0);
  return 0;
}

int dma_common_mmap(device *dev, vm_area_struct *vma, void *cpu_addr, dma_addr_t, size_t size) {
  // The buffer is used uncached by the device's driver: so is its mapping.
  vma->vm_page_prot = (vma->vm_page_prot & ~_CACHE_MASK) | _CACHE_UNCACHED;
  int ret = -ENXIO;
  if (dma_mmap_from_coherent(dev, vma, cpu_addr, size, &ret)) return ret;
  unsigned long user_count = (vma->vm_end - vma->vm_start) >> PAGE_SHIFT;
  unsigned long count = PAGE_ALIGN(size) >> PAGE_SHIFT;
  unsigned long off = vma->vm_pgoff;
  if (off < count && user_count <= count - off)
    ret = remap_pfn_range(vma, vma->vm_start, (CPHYSADDR(cpu_addr) >> PAGE_SHIFT) + off, user_count << PAGE_SHIFT,
                          vma->vm_page_prot);
  return ret;
}
