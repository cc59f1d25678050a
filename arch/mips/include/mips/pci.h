// The architecture side of PCI: host controllers registered by the SoC code
// and scanned when PCI starts.
#pragma once
#include <veska/ioport.h>
#include <veska/pci.h>
#include <veska/types.h>

struct device_node;

struct pci_host_controller {
  pci_host_controller *next;
  pci_bus *bus;
  device_node *of_node;
  pci_ops *pci_ops_;
  resource *mem_resource;
  unsigned long mem_offset;
  resource *io_resource;
  unsigned long io_offset;
  unsigned long io_map_base;
  resource *busn_resource;
  unsigned long busn_offset;
  unsigned int index;
  unsigned int need_domain_info;
  unsigned int pcibios_translation;  // 0: bus addresses are physical
  int (*get_busno)();
  void (*set_busno)(int busno);
};

void pci_register_host_controller(pci_host_controller *hose);
struct platform_device;
// A host driver's windows: copies of its "io_base" and "mem_base" ranges,
// to be placed inside them. -EINVAL when either is missing.
int pci_host_windows(platform_device *pdev, resource *io, resource *mem);
int pci_controllers_scan_all();
extern bool pci_started;
