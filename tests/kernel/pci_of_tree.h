// The PCI device-tree self-test tree (of/pci_selftest.dts) in place of the
// boot tree while a case holds it, so that its handles resolve.
#pragma once
#include <veska/of.h>
#include <veska/of_fdt.h>

extern const u8 pci_of_selftest_blob[];

struct [[nodiscard]] pci_of_tree {
  device_node *saved = of_root;
  device_node *root = nullptr;
  pci_of_tree() {
    static device_node *tree;
    if (!tree) (void)of_fdt_unflatten_tree(pci_of_selftest_blob, &tree);
    root = tree;
    if (root) of_root = root;
  }
  ~pci_of_tree() { of_root = saved; }
  device_node *node(const char *path) { return root ? of_find_node_by_path(path) : nullptr; }
  pci_of_tree(const pci_of_tree &) = delete;
  pci_of_tree &operator=(const pci_of_tree &) = delete;
};
