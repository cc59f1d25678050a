// The PCI Express root complexes of AR724x and later: the link's one
// function mapped as a configuration window, AR7240's BAR-0 shadow, and the
// device interrupt of the control block on its own number.
#include <veska/devm_io.h>
#include <veska/err.h>
#include <veska/init.h>
#include <veska/irq.h>
#include <veska/platform_device.h>
#include <veska/printk.h>
#include <mips/irq.h>
#include <mips/mach-ath79/ath79.h>
#include <mips/pci.h>

namespace {

// Drives a PCI Express root complex whose link carries one device at function 0. Probe maps the
// register windows, samples the link state once, sets up the interrupt side and then hands the
// embedded host controller to the PCI core, which comes back through the read and write hooks.
// Both hooks depend on the sampled link state and share the BAR 0 shadow. The interrupt side uses
// the mask and status registers of the control block to forward one device bit to one interrupt
// number.
constexpr u32 AR724X_PCI_REG_RESET = 0x18, AR724X_PCI_REG_INT_STATUS = 0x4c, AR724X_PCI_REG_INT_MASK = 0x50;
constexpr u32 AR724X_PCI_RESET_LINK_UP = 1u << 0;
constexpr u32 AR724X_PCI_INT_DEV0 = 1u << 14;
constexpr unsigned ATH79_PCI_IRQ_BASE = 40;

struct ar724x_pci_controller {
  void *devcfg_base;
  void *ctrl_base;
  void *crp_base;
  int irq;
  int irq_base;
  // Sampled once in probe; false makes configuration accesses fail without touching the window.
  bool link_up;
  bool bar0_is_cached;
  // Meaningful only while bar0_is_cached is set.
  u32 bar0_value;
  pci_host_controller pci_controller;
  resource io_res;
  resource mem_res;
};

volatile u32 *reg(void *base, u32 off) { return (volatile u32 *)((uintptr_t)base + off); }

ar724x_pci_controller *pci_bus_to_ar724x_controller(pci_bus *bus) {
  pci_host_controller *hose = (pci_host_controller *)bus->sysdata;
  // Works because the scan passes the embedded member's address on as sysdata.
  return container_of(hose, ar724x_pci_controller, pci_controller);
}

bool ar724x_pci_check_link(ar724x_pci_controller *apc) {
  return *reg(apc->ctrl_base, AR724X_PCI_REG_RESET) & AR724X_PCI_RESET_LINK_UP;
}

int ar724x_pci_read(pci_bus *bus, unsigned int devfn, int where, int size, u32 *value) {
  ar724x_pci_controller *apc = pci_bus_to_ar724x_controller(bus);
  if (!apc->link_up) return PCIBIOS_DEVICE_NOT_FOUND;
  // The window takes no function number, so another devfn would reach the same device again.
  if (devfn) return PCIBIOS_DEVICE_NOT_FOUND;
  // Whole words are read and the wanted part shifted down: byte offset 3 of 0x11223344 is shifted
  // by 8 and then 16, giving 0x11.
  u32 data = *reg(apc->devcfg_base, where & ~3);
  switch (size) {
    case 1:
      if (where & 1) data >>= 8;
      if (where & 2) data >>= 16;
      data &= 0xff;
      break;
    case 2:
      if (where & 2) data >>= 16;
      data &= 0xffff;
      break;
    case 4:
      break;
    default:
      return PCIBIOS_BAD_REGISTER_NUMBER;
  }
  // Only full-word reads see the shadow; narrower reads of BAR 0 return what the register holds.
  if (where == 0x10 && size == 4 && apc->bar0_is_cached) data = apc->bar0_value;
  *value = data;
  return PCIBIOS_SUCCESSFUL;
}

int ar724x_pci_write(pci_bus *bus, unsigned int devfn, int where, int size, u32 value) {
  ar724x_pci_controller *apc = pci_bus_to_ar724x_controller(bus);
  if (!apc->link_up) return PCIBIOS_DEVICE_NOT_FOUND;
  if (devfn) return PCIBIOS_DEVICE_NOT_FOUND;
  // All ones is the PCI sizing probe, so it reaches the register and drops the shadow, and the
  // next read shows the device's own answer. Any other value, say 0x10000000, is kept for reads
  // while 0xffff goes to the register.
  if (ath79_soc_type == ATH79_SOC_AR7240 && where == 0x10 && size == 4) {
    // BAR 0 of AR7240's radio must hold 0xffff to work; what software
    // wrote is answered from a shadow.
    if (value != 0xffffffff) {
      apc->bar0_is_cached = true;
      apc->bar0_value = value;
      value = 0xffff;
    } else {
      apc->bar0_is_cached = false;
    }
  }
  // Narrow writes are merged into the word read first: two bytes at offset 2 give s = 16 and keep
  // the low half. The read after the write pushes it out before the hook returns.
  volatile u32 *r = reg(apc->devcfg_base, where & ~3);
  u32 data = *r;
  u32 s;
  switch (size) {
    case 1:
      s = (where & 3) * 8;
      data &= ~(0xffu << s);
      data |= (value & 0xff) << s;
      break;
    case 2:
      s = (where & 2) * 8;
      data &= ~(0xffffu << s);
      data |= (value & 0xffff) << s;
      break;
    case 4:
      data = value;
      break;
    default:
      return PCIBIOS_BAD_REGISTER_NUMBER;
  }
  *r = data;
  (void)*r;
  return PCIBIOS_SUCCESSFUL;
}

pci_ops ar724x_pci_ops = {.map_bus = nullptr, .read = ar724x_pci_read, .write = ar724x_pci_write};

void ar724x_pci_irq_handler(irq_desc *desc) {
  ar724x_pci_controller *apc = (ar724x_pci_controller *)irq_desc_get_handler_data(desc);
  u32 pending = *reg(apc->ctrl_base, AR724X_PCI_REG_INT_STATUS) & *reg(apc->ctrl_base, AR724X_PCI_REG_INT_MASK);
  if (pending & AR724X_PCI_INT_DEV0)
    generic_handle_irq(apc->irq_base + 0);
  else
    mips_note_spurious_irq();
}

void ar724x_pci_irq_unmask(irq_data *d) {
  ar724x_pci_controller *apc = (ar724x_pci_controller *)irq_data_get_irq_chip_data(d);
  // The chip serves a single line, so any number but irq_base is ignored.
  if (d->irq - apc->irq_base != 0) return;
  volatile u32 *r = reg(apc->ctrl_base, AR724X_PCI_REG_INT_MASK);
  *r = *r | AR724X_PCI_INT_DEV0;
  (void)*r;
}

void ar724x_pci_irq_mask(irq_data *d) {
  ar724x_pci_controller *apc = (ar724x_pci_controller *)irq_data_get_irq_chip_data(d);
  if (d->irq - apc->irq_base != 0) return;
  volatile u32 *m = reg(apc->ctrl_base, AR724X_PCI_REG_INT_MASK);
  *m = *m & ~AR724X_PCI_INT_DEV0;
  (void)*m;
  // Touched only after the mask write has been read back, so the source is already masked when its
  // status bit is handled.
  volatile u32 *st = reg(apc->ctrl_base, AR724X_PCI_REG_INT_STATUS);
  *st = *st | AR724X_PCI_INT_DEV0;
  (void)*st;
}

irq_chip ar724x_pci_irq_chip;

void ar724x_pci_irq_init(ar724x_pci_controller *apc, int id) {
  *reg(apc->ctrl_base, AR724X_PCI_REG_INT_MASK) = 0;
  *reg(apc->ctrl_base, AR724X_PCI_REG_INT_STATUS) = 0;
  ar724x_pci_irq_chip = {};
  ar724x_pci_irq_chip.name = "AR724X PCI ";
  ar724x_pci_irq_chip.irq_mask = ar724x_pci_irq_mask;
  ar724x_pci_irq_chip.irq_unmask = ar724x_pci_irq_unmask;
  // The mask routine also writes the status bit, so it doubles as the mask-and-acknowledge step
  // that handle_level_irq takes before running the device's handler.
  ar724x_pci_irq_chip.irq_mask_ack = ar724x_pci_irq_mask;
  // A negative id gives 40 and id 1 gives 41, so numbered controllers get separate interrupts.
  apc->irq_base = ATH79_PCI_IRQ_BASE + (id < 0 ? 0 : id);
  irq_set_chip_and_handler(apc->irq_base, &ar724x_pci_irq_chip, handle_level_irq);
  irq_set_chip_data(apc->irq_base, apc);
  // Installed last, because the handler needs irq_base and the inner number's chip as soon as the
  // parent line can fire.
  irq_set_chained_handler_and_data(apc->irq, ar724x_pci_irq_handler, apc);
}

int ar724x_pci_probe(platform_device *pdev) {
  ar724x_pci_controller *apc = (ar724x_pci_controller *)devm_kzalloc(&pdev->dev, sizeof(*apc), GFP_KERNEL);
  if (!apc) return -ENOMEM;
  // Device-managed like the allocation above, so the error returns need no unwinding.
  apc->ctrl_base = devm_ioremap_resource(&pdev->dev, platform_get_resource_byname(pdev, IORESOURCE_MEM, "ctrl_base"));
  if (IS_ERR(apc->ctrl_base)) return PTR_ERR(apc->ctrl_base);
  apc->devcfg_base = devm_ioremap_resource(&pdev->dev, platform_get_resource_byname(pdev, IORESOURCE_MEM, "cfg_base"));
  if (IS_ERR(apc->devcfg_base)) return PTR_ERR(apc->devcfg_base);
  apc->crp_base = devm_ioremap_resource(&pdev->dev, platform_get_resource_byname(pdev, IORESOURCE_MEM, "crp_base"));
  if (IS_ERR(apc->crp_base)) return PTR_ERR(apc->crp_base);
  apc->irq = platform_get_irq(pdev, 0);
  if (apc->irq < 0) return -EINVAL;
  if (pci_host_windows(pdev, &apc->io_res, &apc->mem_res)) return -EINVAL;

  apc->pci_controller.pci_ops_ = &ar724x_pci_ops;
  apc->pci_controller.io_resource = &apc->io_res;
  apc->pci_controller.mem_resource = &apc->mem_res;
  apc->pci_controller.index = pdev->id < 0 ? 0 : (unsigned)pdev->id;

  apc->link_up = ar724x_pci_check_link(apc);
  if (!apc->link_up) dev_warn(&pdev->dev, "PCIe link is down\n");

  ar724x_pci_irq_init(apc, pdev->id);

  if (apc->link_up) {
    // The root complex's own command word.
    volatile u32 *cmd = reg(apc->crp_base, 0x04);
    (void)*cmd;
    *cmd = 0x356;
    (void)*cmd;
  }
  // Comes last because the bus may be scanned inside this call, which needs link_up and the
  // interrupt set up. With the link down the host is still registered, but its configuration reads
  // find no device.
  pci_register_host_controller(&apc->pci_controller);
  return 0;
}

platform_driver ar724x_pci_driver = {
    .probe = ar724x_pci_probe, .remove = nullptr, .shutdown = nullptr, .suspend = nullptr, .resume = nullptr,
    .driver = {.name = "ar724x-pci"}, .id_table = nullptr, .prevent_deferred_probe = false};

int __init ar724x_pci_init() { return platform_driver_register(&ar724x_pci_driver); }
// Postcore calls run before subsys calls, so a controller probed here is queued before
// pci_controllers_scan_all walks the list.
postcore_initcall(ar724x_pci_init);

}  // namespace
