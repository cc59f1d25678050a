// PCI functions' device-tree nodes.
#include <veska/of_pci.h>

#include <veska/errno.h>
#include <veska/string.h>

int of_pci_get_devfn(device_node *np) {
  u32 reg[5];
  int error = of_property_read_u32_array(np, "reg", reg, 5);
  if (error) return error;
  return (int)((reg[0] >> 8) & 0xff);
}

namespace {

bool node_matches_devfn(device_node *node, unsigned int devfn) { return of_pci_get_devfn(node) == (int)devfn; }

}  // namespace

device_node *of_pci_find_child_device(device_node *parent, unsigned int devfn) {
  device_node *node;
  for_each_child_of_node(parent, node) {
    if (node_matches_devfn(node, devfn)) return node;
    // Some trees put a function below a node named "multifunc-device".
    if (!strcmp(node->name, "multifunc-device")) {
      device_node *node2;
      for_each_child_of_node(node, node2) {
        if (node_matches_devfn(node2, devfn)) return node2;
      }
    }
  }
  return nullptr;
}
