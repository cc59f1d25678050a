// Kernel addresses for physical ranges that behave like normal memory
// (cached), unlike the I/O mappings. RAM comes back through the direct
// window and is never mapped a second time.
#pragma once
#include <veska/types.h>

struct device;

enum : unsigned long {
  MEMREMAP_WB = 1u << 0,  // write-back cached
  MEMREMAP_WT = 1u << 1,  // write-through (mapped uncached here)
};

// The address, or NULL when the range cannot be given the asked behaviour.
void *memremap(phys_addr_t offset, size_t size, unsigned long flags);
void memunmap(void *addr);
// A managed form: the mapping goes when the device loses its driver.
// ERR_PTR(-ENOMEM) or ERR_PTR(-ENXIO) on failure.
void *devm_memremap(device *dev, phys_addr_t offset, size_t size, unsigned long flags);
void devm_memunmap(device *dev, void *addr);
