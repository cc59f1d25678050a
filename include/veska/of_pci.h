// Device-tree lookups for PCI: functions' nodes by device number.
#pragma once
#include <veska/of.h>

// The devfn of a PCI function's node ("reg" bits 15..8 of its first cell),
// or -EINVAL without a usable "reg".
int of_pci_get_devfn(device_node *np);
// The child of `parent` for `devfn`, or none.
device_node *of_pci_find_child_device(device_node *parent, unsigned int devfn);
