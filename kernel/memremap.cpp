// Cached mappings of physical ranges.
#include <veska/memremap.h>
#include <veska/bug.h>
#include <veska/device.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/ioport.h>
#include <veska/vmalloc.h>
#include <mips/io.h>
#include <mips/pgtable.h>

namespace {

// Where RAM sits in the cached direct window.
void *direct_address(phys_addr_t offset) { return (void *)(uintptr_t)(offset + 0x80000000u); }

}  // namespace

void *memremap(phys_addr_t offset, size_t size, unsigned long flags) {
  int is_ram = iomem_region_classify(offset, size, "System RAM");
  void *addr = nullptr;
  if (is_ram == REGION_MIXED) {
    WARN_ONCE(1, "memremap attempted on mixed range %pa size: %#lx\n", &offset, (unsigned long)size);
    return nullptr;
  }
  if (flags & MEMREMAP_WB) {
    if (is_ram == REGION_INTERSECTS) addr = direct_address(offset);
    else addr = __ioremap(offset, size, _page_cachable_default);
    if (addr) return addr;
    flags &= ~MEMREMAP_WB;
  }
  // A second, differently cached mapping of RAM would alias the direct one.
  if (is_ram == REGION_INTERSECTS) {
    if (flags) WARN_ONCE(1, "memremap attempted on ram %pa size: %#lx\n", &offset, (unsigned long)size);
    return nullptr;
  }
  if (flags & MEMREMAP_WT) return __ioremap(offset, size, _CACHE_UNCACHED);
  return nullptr;
}

void memunmap(void *addr) {
  unsigned long a = (unsigned long)addr;
  if (a >= VMALLOC_START && a < VMALLOC_END) __iounmap(addr);
}

namespace {

void devm_memremap_release(device *, void *res) { memunmap(*(void **)res); }
int devm_memremap_match(device *, void *res, void *match_data) { return *(void **)res == match_data; }

}  // namespace

void *devm_memremap(device *dev, phys_addr_t offset, size_t size, unsigned long flags) {
  void **ptr = (void **)devres_alloc(devm_memremap_release, sizeof(*ptr), GFP_KERNEL);
  if (!ptr) return ERR_PTR(-ENOMEM);
  void *addr = memremap(offset, size, flags);
  if (!addr) {
    devres_free(ptr);
    return ERR_PTR(-ENXIO);
  }
  *ptr = addr;
  devres_add(dev, ptr);
  return addr;
}

void devm_memunmap(device *dev, void *addr) {
  WARN_ON(devres_release(dev, devm_memremap_release, devm_memremap_match, addr));
}
