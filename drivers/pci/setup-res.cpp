// One resource at a time: claiming a BAR where it lies, placing an
// unassigned one in its bus's windows, growing one, and writing a BAR.
#include <veska/pci.h>

#include <veska/printk.h>

#include "pci.h"
#include "pci_regs.h"

resource_size_t PCIBIOS_MIN_IO, PCIBIOS_MIN_MEM;


void pci_write_bar(pci_dev *dev, int resno) {
  resource *res = dev->resource + resno;
  if (dev->is_virtfn) {
    dev_warn(&dev->dev, "can't update VF BAR%d\n", resno);
    return;
  }
  if (!res->flags) return;
  if (res->flags & IORESOURCE_UNSET) return;
  if (res->flags & IORESOURCE_PCI_FIXED) return;

  pci_bus_region region;
  pcibios_resource_to_bus(dev->bus, &region, res);
  u32 new_ = (u32)region.start | (u32)(res->flags & 0xf);
  u32 mask = (res->flags & IORESOURCE_IO) ? (u32)PCI_BASE_ADDRESS_IO_MASK : (u32)PCI_BASE_ADDRESS_MEM_MASK;

  pci_bar_type type;
  int reg = pci_resource_bar(dev, resno, &type);
  if (!reg) return;
  if (resno == PCI_ROM_RESOURCE) {
    if (!(res->flags & IORESOURCE_ROM_ENABLE)) return;
    mask = (u32)PCI_ROM_ADDRESS_MASK;
    new_ |= PCI_ROM_ADDRESS_ENABLE;
  }

  // A 64-bit BAR is briefly half-written: keep the function from decoding
  // the address in between.
  bool disable = (res->flags & IORESOURCE_MEM_64) && !dev->mmio_always_on;
  u16 cmd = 0;
  if (disable) {
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    if (cmd & PCI_COMMAND_MEMORY) pci_write_config_word(dev, PCI_COMMAND, cmd & ~PCI_COMMAND_MEMORY);
  }
  u32 check;
  pci_write_config_dword(dev, reg, new_);
  pci_read_config_dword(dev, reg, &check);
  if ((new_ ^ check) & mask) dev_err(&dev->dev, "BAR %d: error updating (%#08x != %#08x)\n", resno, new_, check);
  if (res->flags & IORESOURCE_MEM_64) {
    pci_write_config_dword(dev, reg + 4, 0);
    pci_read_config_dword(dev, reg + 4, &check);
    if (check != 0) dev_err(&dev->dev, "BAR %d: error updating (high %#08x != %#08x)\n", resno, 0u, check);
  }
  if (disable && (cmd & PCI_COMMAND_MEMORY)) pci_write_config_word(dev, PCI_COMMAND, cmd);
}

int pci_claim_resource(pci_dev *dev, int resource_) {
  resource *res = &dev->resource[resource_];
  if (res->flags & IORESOURCE_UNSET) {
    dev_info(&dev->dev, "can't claim BAR %d %pR: no address assigned\n", resource_, res);
    return -EINVAL;
  }
  resource *root = pci_find_parent_resource(dev, res);
  if (!root) {
    dev_info(&dev->dev, "can't claim BAR %d %pR: no compatible bridge window\n", resource_, res);
    res->flags |= IORESOURCE_UNSET;
    return -EINVAL;
  }
  resource *conflict = resource_request_conflict(root, res);
  if (conflict) {
    dev_info(&dev->dev, "can't claim BAR %d %pR: address conflict with %s %pR\n", resource_, res, conflict->name,
             conflict);
    res->flags |= IORESOURCE_UNSET;
    return -EBUSY;
  }
  return 0;
}

void pci_bridge_disable_mem_windows(pci_dev *dev) {
  dev_info(&dev->dev, "disabling bridge mem windows\n");
  pci_write_config_dword(dev, PCI_MEMORY_BASE, 0x0000fff0);
  pci_write_config_dword(dev, PCI_PREF_LIMIT_UPPER32, 0);
  pci_write_config_dword(dev, PCI_PREF_MEMORY_BASE, 0x0000fff0);
  pci_write_config_dword(dev, PCI_PREF_BASE_UPPER32, 0xffffffff);
}

namespace {

int pci_bus_alloc_from(pci_bus *bus, pci_dev *dev, resource *res, resource_size_t size, resource_size_t align) {
  resource_size_t min = (res->flags & IORESOURCE_IO) ? PCIBIOS_MIN_IO : PCIBIOS_MIN_MEM;
  // First a window that agrees in both bits, then a 32-bit prefetchable
  // one for a 64-bit prefetchable BAR, then any memory window.
  int ret = pci_bus_alloc_resource(bus, res, size, align, min, IORESOURCE_PREFETCH | IORESOURCE_MEM_64,
                                   pci_arch_align_resource, dev);
  if (ret == 0) return 0;
  if ((res->flags & (IORESOURCE_PREFETCH | IORESOURCE_MEM_64)) == (IORESOURCE_PREFETCH | IORESOURCE_MEM_64)) {
    ret = pci_bus_alloc_resource(bus, res, size, align, min, IORESOURCE_PREFETCH, pci_arch_align_resource, dev);
    if (ret == 0) return 0;
  }
  if (res->flags & (IORESOURCE_PREFETCH | IORESOURCE_MEM_64))
    ret = pci_bus_alloc_resource(bus, res, size, align, min, 0, pci_arch_align_resource, dev);
  return ret;
}

int _pci_assign_resource(pci_dev *dev, int resno, resource_size_t size, resource_size_t min_align) {
  pci_bus *bus = dev->bus;
  int ret;
  while ((ret = pci_bus_alloc_from(bus, dev, &dev->resource[resno], size, min_align))) {
    if (!bus->parent || !bus->self->transparent) break;
    bus = bus->parent;
  }
  return ret;
}

}  // namespace

int pci_assign_resource(pci_dev *dev, int resno) {
  resource *res = dev->resource + resno;
  res->flags |= IORESOURCE_UNSET;
  resource_size_t align = pci_resource_alignment(dev, res);
  if (!align) {
    dev_info(&dev->dev, "BAR %d: can't assign %pR (bogus alignment)\n", resno, res);
    return -EINVAL;
  }
  resource_size_t size = resource_size(res);
  int ret = _pci_assign_resource(dev, resno, size, align);
  if (ret < 0) {
    dev_info(&dev->dev, "BAR %d: no space for %pR\n", resno, res);
    dev_info(&dev->dev, "BAR %d: failed to assign %pR\n", resno, res);
    return ret;
  }
  res->flags &= ~IORESOURCE_UNSET;
  res->flags &= ~IORESOURCE_STARTALIGN;
  dev_info(&dev->dev, "BAR %d: assigned %pR\n", resno, res);
  if (resno < PCI_BRIDGE_RESOURCES) pci_write_bar(dev, resno);
  return 0;
}

int pci_expand_resource(pci_dev *dev, int resno, resource_size_t addsize, resource_size_t min_align) {
  resource *res = dev->resource + resno;
  unsigned long flags = res->flags;
  res->flags |= IORESOURCE_UNSET;
  if (!res->parent) {
    dev_info(&dev->dev, "BAR %d: can't reassign an unassigned resource %pR\n", resno, res);
    return -EINVAL;
  }
  resource_size_t new_size = resource_size(res) + addsize;
  int ret = _pci_assign_resource(dev, resno, new_size, min_align);
  if (ret) {
    res->flags = flags;
    dev_info(&dev->dev, "BAR %d: %pR (failed to expand by %#llx)\n", resno, res, (unsigned long long)addsize);
    return ret;
  }
  res->flags &= ~IORESOURCE_UNSET;
  res->flags &= ~IORESOURCE_STARTALIGN;
  dev_info(&dev->dev, "BAR %d: reassigned %pR (expanded by %#llx)\n", resno, res, (unsigned long long)addsize);
  if (resno < PCI_BRIDGE_RESOURCES) pci_write_bar(dev, resno);
  return 0;
}
