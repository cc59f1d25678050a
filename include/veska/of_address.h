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

// PCI: an assigned address of a BAR (its configuration register in the
// low byte of the first cell), and its resource.
const be32 *of_get_pci_address(device_node *dev, int bar, u64 *size, unsigned int *flags);
[[nodiscard]] int of_pci_address_to_resource(device_node *dev, int bar, resource *r);
// The port of an I/O CPU address, or -1 past the 16-bit port space.
unsigned long of_pci_address_to_port(u64 address);
int of_pci_io_range_register(u64 addr, u64 size);

// A walk over a PCI host's "ranges": entries of three PCI address cells,
// the parent's address cells and two size cells; entries that continue a
// window in both address spaces are merged into it.
struct of_pci_range_cursor {
  device_node *node;
  const be32 *range;
  const be32 *end;
  int np;   // cells per entry
  int pna;  // the parent's address cells
};
struct of_pci_window {
  u32 pci_space;
  u64 pci_addr;
  u64 cpu_addr;
  u64 size;
  u32 flags;
};
[[nodiscard]] int of_pci_range_parser_init(of_pci_range_cursor *parser, device_node *node);
of_pci_window *of_pci_range_parser_one(of_pci_range_cursor *parser, of_pci_window *range);
[[nodiscard]] int of_pci_range_resource(const of_pci_window *range, device_node *np, resource *res);
