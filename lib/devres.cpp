// Managed register mappings and port maps. Image only: the mappings come
// from the architecture.
#if !defined(VESKA_HOST)
#include <veska/devm_io.h>
#include <veska/bug.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/iomap.h>
#include <mips/io.h>

namespace {

void devm_ioremap_release(device *, void *res) { iounmap(*(void **)res); }
void devm_ioport_map_release(device *, void *res) { ioport_unmap(*(void **)res); }
int devm_ioremap_match(device *, void *res, void *match_data) { return *(void **)res == match_data; }

}  // namespace

void *devm_ioremap(device *dev, resource_size_t offset, resource_size_t size) {
  void **ptr = (void **)devres_alloc(devm_ioremap_release, sizeof(*ptr), GFP_KERNEL);
  if (!ptr) return nullptr;
  void *addr = ioremap(offset, size);
  if (addr) {
    *ptr = addr;
    devres_add(dev, ptr);
  } else {
    devres_free(ptr);
  }
  return addr;
}

// This processor has no write-combining mapping: all three are uncached.
void *devm_ioremap_nocache(device *dev, resource_size_t offset, resource_size_t size) {
  return devm_ioremap(dev, offset, size);
}
void *devm_ioremap_wc(device *dev, resource_size_t offset, resource_size_t size) {
  return devm_ioremap(dev, offset, size);
}

void devm_iounmap(device *dev, void *addr) {
  WARN_ON(devres_destroy(dev, devm_ioremap_release, devm_ioremap_match, addr));
  iounmap(addr);
}

void *devm_ioport_map(device *dev, unsigned long port, unsigned int nr) {
  void **ptr = (void **)devres_alloc(devm_ioport_map_release, sizeof(*ptr), GFP_KERNEL);
  if (!ptr) return nullptr;
  void *addr = ioport_map(port, nr);
  if (addr) {
    *ptr = addr;
    devres_add(dev, ptr);
  } else {
    devres_free(ptr);
  }
  return addr;
}

void devm_ioport_unmap(device *dev, void *addr) {
  ioport_unmap(addr);
  WARN_ON(devres_destroy(dev, devm_ioport_map_release, devm_ioremap_match, addr));
}

void *devm_ioremap_resource(device *dev, resource *res) {
  BUG_ON(!dev);
  if (!res || (res->flags & IORESOURCE_TYPE_BITS) != IORESOURCE_MEM) {
    dev_err(dev, "invalid resource\n");
    return ERR_PTR(-EINVAL);
  }
  resource_size_t size = resource_size(res);
  const char *name = res->name ? res->name : dev_name(dev);
  if (!devm_request_mem_region(dev, res->start, size, name)) {
    dev_err(dev, "can't request region for resource %pR\n", res);
    return ERR_PTR(-EBUSY);
  }
  void *dest_ptr = devm_ioremap(dev, res->start, size);
  if (!dest_ptr) {
    dev_err(dev, "ioremap failed for resource %pR\n", res);
    devm_release_mem_region(dev, res->start, size);
    return ERR_PTR(-ENOMEM);
  }
  return dest_ptr;
}

void __iowrite32_copy(void *to, const void *from, size_t count) {
  volatile u32 *dst = (volatile u32 *)to;
  const u32 *src = (const u32 *)from;
  const u32 *end = src + count;
  while (src < end) *dst++ = *src++;
}

void __iowrite64_copy(void *to, const void *from, size_t count) { __iowrite32_copy(to, from, count * 2); }
#endif
