// Managed register mappings, port maps and resource regions: undone when
// the device loses its driver.
#pragma once
#include <veska/device.h>
#include <veska/ioport.h>

void *devm_ioremap(device *dev, resource_size_t offset, resource_size_t size);
void *devm_ioremap_nocache(device *dev, resource_size_t offset, resource_size_t size);
void *devm_ioremap_wc(device *dev, resource_size_t offset, resource_size_t size);
void devm_iounmap(device *dev, void *addr);
void *devm_ioport_map(device *dev, unsigned long port, unsigned int nr);
void devm_ioport_unmap(device *dev, void *addr);
void *devm_ioremap_resource(device *dev, resource *res);
void __iowrite32_copy(void *to, const void *from, size_t count);
void __iowrite64_copy(void *to, const void *from, size_t count);

int devm_request_resource(device *dev, resource *root, resource *new_);
void devm_release_resource(device *dev, resource *new_);
resource *__devm_request_region(device *dev, resource *parent, resource_size_t start, resource_size_t n,
                                const char *name);
void __devm_release_region(device *dev, resource *parent, resource_size_t start, resource_size_t n);
#define devm_request_mem_region(dev, start, n, name) __devm_request_region((dev), &iomem_resource, (start), (n), (name))
#define devm_release_mem_region(dev, start, n) __devm_release_region((dev), &iomem_resource, (start), (n))
