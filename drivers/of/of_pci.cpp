// PCI functions' device-tree nodes.
#include <veska/of_pci.h>

#include <veska/errno.h>
#include <veska/of_address.h>
#include <veska/of_irq.h>
#include <veska/irqdomain.h>
#include <veska/pci.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/string.h>

#include "../pci/pci_regs.h"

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

int of_pci_parse_bus_range(device_node *node, resource *res) {
  int len;
  const be32 *values = (const be32 *)of_get_property(node, "bus-range", &len);
  if (!values || len < (int)(2 * sizeof(be32))) return -EINVAL;
  res->name = node->name;
  res->start = be32_to_cpu(values[0]);
  res->end = be32_to_cpu(values[1]);
  res->flags = IORESOURCE_BUS;
  return 0;
}

int of_get_pci_domain_nr(device_node *node) {
  int len;
  const be32 *value = (const be32 *)of_get_property(node, "veska,pci-domain", &len);
  if (!value || len < (int)sizeof(be32)) return -EINVAL;
  return (int)(u16)be32_to_cpu(*value);
}

void of_pci_check_probe_only() {
  u32 val;
  int ret = of_property_read_u32(of_chosen_node, "veska,pci-probe-only", &val);
  if (ret) {
    if (ret == -ENODATA || ret == -EOVERFLOW) pr_warn("veska,pci-probe-only without valid value, ignoring\n");
    return;
  }
  if (val) pci_flags |= PCI_PROBE_ONLY;
  else pci_flags &= ~PCI_PROBE_ONLY;
  pr_info("PCI: PROBE_ONLY %sabled\n", val ? "en" : "dis");
}

int of_pci_get_host_bridge_resources(device_node *dev, unsigned char busno, unsigned char bus_max,
                                     list_head *resources, resource_size_t *io_base) {
  if (io_base) *io_base = (resource_size_t)OF_BAD_ADDR;
  resource *bus_range = (resource *)kzalloc(sizeof(resource), GFP_KERNEL);
  if (!bus_range) return -ENOMEM;
  pr_info("PCI host bridge %s ranges:\n", dev->full_name);
  int err = of_pci_parse_bus_range(dev, bus_range);
  if (err) {
    bus_range->start = busno;
    bus_range->end = bus_max;
    bus_range->flags = IORESOURCE_BUS;
    pr_info("  No bus range found for %s, using %pR\n", dev->full_name, bus_range);
  } else if (bus_range->end > bus_range->start + bus_max) {
    bus_range->end = bus_range->start + bus_max;
  }
  pci_add_resource(resources, bus_range);

  of_pci_range_cursor parser;
  of_pci_window range;
  err = of_pci_range_parser_init(&parser, dev);
  if (err) goto conversion_failed;
  while (of_pci_range_parser_one(&parser, &range)) {
    const unsigned int type = range.flags & IORESOURCE_TYPE_BITS;
    pr_info("  %s %#010llx..%#010llx -> %#010llx\n",
            type == IORESOURCE_IO ? " IO" : type == IORESOURCE_MEM ? "MEM" : "err", (unsigned long long)range.cpu_addr,
            (unsigned long long)(range.cpu_addr + range.size - 1), (unsigned long long)range.pci_addr);
    // A window the tree cannot place, or of no size, is left out.
    if (range.cpu_addr == OF_BAD_ADDR || range.size == 0) continue;
    resource *res = (resource *)kzalloc(sizeof(resource), GFP_KERNEL);
    if (!res) {
      err = -ENOMEM;
      goto conversion_failed;
    }
    if (of_pci_range_resource(&range, dev, res)) {
      kfree(res);
      continue;
    }
    if (type == IORESOURCE_IO) {
      if (!io_base) {
        pr_err("I/O range found for %s. Please provide an io_base pointer to save CPU base address\n",
               dev->full_name);
        kfree(res);
        err = -EINVAL;
        goto conversion_failed;
      }
      if (*io_base != (resource_size_t)OF_BAD_ADDR)
        pr_warn("More than one I/O resource converted for %s. CPU base address for old range lost!\n",
                dev->full_name);
      *io_base = (resource_size_t)range.cpu_addr;
    }
    pci_add_resource_offset(resources, res, res->start - (resource_size_t)range.pci_addr);
  }
  return 0;

conversion_failed:
  // The list's resources were allocated here: they go with it.
  for (list_head *n = resources->next; n != resources; n = n->next)
    kfree(container_of(n, resource_entry, node)->res);
  pci_free_resource_list(resources);
  return err;
}

int of_irq_parse_pci(const pci_dev *pdev, of_phandle_ref *out_irq) {
  device_node *dn = pdev->dev.of_node;
  if (dn) {
    int rc = of_irq_parse_one(dn, 0, out_irq);
    if (!rc) return rc;
  }
  u8 pin;
  int rc = pci_read_config_byte(pdev, PCI_INTERRUPT_PIN, &pin);
  if (rc) goto err;
  if (pin == 0) return -ENODEV;
  {
    device_node *ppnode;
    const pci_dev *walk = pdev;
    for (;;) {
      const pci_dev *ppdev = walk->bus->self;
      if (!ppdev) {
        ppnode = walk->bus->dev.of_node;
        if (!ppnode) {
          rc = -EINVAL;
          goto err;
        }
        break;
      }
      ppnode = ppdev->dev.of_node;
      if (ppnode) break;
      pin = pci_swizzle_interrupt_pin(walk, pin);
      walk = ppdev;
    }
    out_irq->np = ppnode;
    out_irq->args_count = 1;
    out_irq->args[0] = pin;
    be32 laddr[3];
    laddr[0] = cpu_to_be32(((u32)walk->bus->number << 16) | ((u32)walk->devfn << 8));
    laddr[1] = laddr[2] = cpu_to_be32(0);
    rc = of_irq_parse_raw(laddr, out_irq);
    if (rc) {
      pdev = walk;
      goto err;
    }
    return 0;
  }
err:
  dev_err(&pdev->dev, "of_irq_parse_pci() failed with rc=%d\n", rc);
  return rc;
}

int of_irq_parse_and_map_pci(const pci_dev *dev, u8, u8) {
  of_phandle_ref oirq;
  int ret = of_irq_parse_pci(dev, &oirq);
  if (ret) return 0;
  return (int)irq_create_of_mapping(&oirq);
}
