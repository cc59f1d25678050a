// Device-tree addresses: "reg" entries translated up through each bus's
// "ranges" (or "dma-ranges") to CPU physical addresses, turned into
// resources and mapped.
#pragma once
#include <veska/ioport.h>
#include <veska/of.h>
#include <veska/of_fdt.h>

// A bus kind: how a device's cells count, how a range entry maps a child
// address, how an offset is added, what flags an address carries.
struct of_addr_bus {
  const char *name;
  const char *addresses;  // the address property
  bool (*match)(device_node *parent);  // none: always
  void (*count_cells)(device_node *child, int *addrc, int *sizec);
  u64 (*map)(u32 *addr, const be32 *range, int na, int ns, int pna);
  int (*translate)(u32 *addr, u64 offset, int na);
  unsigned int (*get_flags)(const be32 *addr);
};

u64 of_translate_address(device_node *dev, const be32 *in_addr);
u64 of_translate_dma_address(device_node *dev, const be32 *in_addr);
const be32 *of_get_address(device_node *dev, int index, u64 *size, unsigned int *flags);
[[nodiscard]] int of_address_to_resource(device_node *dev, int index, resource *r);
void *of_iomap(device_node *np, int index);
void *of_io_request_and_map(device_node *np, int index, const char *name);
[[nodiscard]] int of_dma_get_range(device_node *np, u64 *dma_addr, u64 *paddr, u64 *size);
bool of_dma_is_coherent(device_node *np);
