// Device-tree lookups for PCI: functions' nodes by device number.
#pragma once
#include <veska/ioport.h>
#include <veska/list.h>
#include <veska/of.h>

struct pci_dev;

// The devfn of a PCI function's node ("reg" bits 15..8 of its first cell),
// or -EINVAL without a usable "reg".
int of_pci_get_devfn(device_node *np);
// The child of `parent` for `devfn`, or none.
device_node *of_pci_find_child_device(device_node *parent, unsigned int devfn);

// "bus-range" as a bus-number resource, or -EINVAL.
int of_pci_parse_bus_range(device_node *node, resource *res);
// The low 16 bits of "veska,pci-domain", or -EINVAL.
int of_get_pci_domain_nr(device_node *node);
// "veska,pci-probe-only" of /chosen sets or clears the probe-only flag.
void of_pci_check_probe_only();
// A host bridge's bus range and windows ("ranges") onto `resources`, each
// window with its CPU-to-PCI offset; the I/O window's CPU base in *io_base.
[[nodiscard]] int of_pci_get_host_bridge_resources(device_node *dev, unsigned char busno, unsigned char bus_max,
                                                   list_head *resources, resource_size_t *io_base);
// A PCI function's interrupt through the tree: its own node, else its pin
// swizzled up to the nearest bridge with a node and looked up in that
// node's interrupt map. -ENODEV for a function without a pin.
[[nodiscard]] int of_irq_parse_pci(const pci_dev *pdev, of_phandle_ref *out_irq);
// The same, mapped: the interrupt number, or 0 (slot and pin are unused).
int of_irq_parse_and_map_pci(const pci_dev *dev, u8 slot, u8 pin);
