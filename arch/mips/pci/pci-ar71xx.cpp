// The AR71xx PCI host controller: configuration cycles through its address,
// command and data registers with byte enables, and the slot interrupts of
// the reset block demultiplexed onto numbers 40 to 44.
#include <veska/delay.h>
#include <veska/err.h>
#include <veska/devm_io.h>
#include <veska/init.h>
#include <veska/irq.h>
#include <veska/platform_device.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <mips/irq.h>
#include <mips/mach-ath79/ath79.h>
#include <mips/pci.h>

namespace {

constexpr u32 AR71XX_PCI_REG_CRP_AD_CBE = 0x00, AR71XX_PCI_REG_CRP_WRDATA = 0x04;
constexpr u32 AR71XX_PCI_REG_CFG_AD = 0x0c, AR71XX_PCI_REG_CFG_CBE = 0x10;
constexpr u32 AR71XX_PCI_REG_CFG_WRDATA = 0x14, AR71XX_PCI_REG_CFG_RDDATA = 0x18;
constexpr u32 AR71XX_PCI_REG_PCI_ERR = 0x1c, AR71XX_PCI_REG_AHB_ERR = 0x24;
constexpr u32 AR71XX_RESET_REG_PCI_INT_STATUS = 0x18, AR71XX_RESET_REG_PCI_INT_ENABLE = 0x1c;
constexpr u32 AR71XX_PCI_CFG_CMD_READ = 0x0a, AR71XX_PCI_CFG_CMD_WRITE = 0x0b;
constexpr unsigned AR71XX_PCI_IRQ_BASE = 40, AR71XX_PCI_IRQ_COUNT = 5;
constexpr u32 AR71XX_RESET_PCI_BUS = 1u << 1, AR71XX_RESET_PCI_CORE = 1u << 0;

struct ar71xx_pci_controller {
  void *cfg_base;
  int irq;
  int irq_base;
  pci_host_controller pci_ctrl;
  resource io_res;
  resource mem_res;
};

// Index: ((size << 2) & 0xf) | (offset & 3); a set bit disables a byte.
constexpr u32 ar71xx_pci_ble_table[4][4] = {
    {0x0, 0xf, 0xf, 0xf},
    {0xe, 0xd, 0xb, 0x7},
    {0xc, 0xf, 0x3, 0xf},
    {0xf, 0xf, 0xf, 0xf},
};
constexpr u32 ar71xx_pci_read_mask[8] = {0, 0xff, 0xffff, 0, 0xffffffff, 0xffffffff, 0, 0};

u32 ar71xx_pci_get_ble(int where, int size, int local) {
  u32 t = ar71xx_pci_ble_table[size & 3][where & 3];
  BUG_ON(t == 0xf);
  return t << (local ? 20 : 4);
}

u32 ar71xx_pci_bus_addr(pci_bus *bus, unsigned int devfn, int where) {
  if (!bus->number) return (1u << PCI_SLOT(devfn)) | (PCI_FUNC(devfn) << 8) | (where & ~3);
  return (bus->number << 16) | (devfn << 8) | (where & ~3) | 1;
}

ar71xx_pci_controller *pci_bus_to_ar71xx_controller(pci_bus *bus) {
  pci_host_controller *hose = (pci_host_controller *)bus->sysdata;
  return container_of(hose, ar71xx_pci_controller, pci_ctrl);
}

volatile u32 *cfg_reg(ar71xx_pci_controller *apc, u32 reg) {
  return (volatile u32 *)((uintptr_t)apc->cfg_base + reg);
}

int ar71xx_pci_check_error(ar71xx_pci_controller *apc) {
  u32 pci_err = *cfg_reg(apc, AR71XX_PCI_REG_PCI_ERR) & 3;
  if (pci_err) {
    *cfg_reg(apc, AR71XX_PCI_REG_PCI_ERR) = pci_err;
    (void)*cfg_reg(apc, AR71XX_PCI_REG_PCI_ERR);
  }
  u32 ahb_err = *cfg_reg(apc, AR71XX_PCI_REG_AHB_ERR) & 1;
  if (ahb_err) {
    *cfg_reg(apc, AR71XX_PCI_REG_AHB_ERR) = 1;
    (void)*cfg_reg(apc, AR71XX_PCI_REG_AHB_ERR);
  }
  return !!(ahb_err | pci_err);
}

int ar71xx_pci_set_cfgaddr(pci_bus *bus, unsigned int devfn, int where, int size, u32 cmd) {
  ar71xx_pci_controller *apc = pci_bus_to_ar71xx_controller(bus);
  u32 addr = ar71xx_pci_bus_addr(bus, devfn, where);
  *cfg_reg(apc, AR71XX_PCI_REG_CFG_AD) = addr;
  *cfg_reg(apc, AR71XX_PCI_REG_CFG_CBE) = cmd | ar71xx_pci_get_ble(where, size, 0);
  return ar71xx_pci_check_error(apc);
}

int ar71xx_pci_read_config(pci_bus *bus, unsigned int devfn, int where, int size, u32 *value) {
  ar71xx_pci_controller *apc = pci_bus_to_ar71xx_controller(bus);
  if (ar71xx_pci_set_cfgaddr(bus, devfn, where, size, AR71XX_PCI_CFG_CMD_READ)) {
    *value = 0xffffffff;
    return PCIBIOS_DEVICE_NOT_FOUND;
  }
  u32 data = *cfg_reg(apc, AR71XX_PCI_REG_CFG_RDDATA);
  *value = (data >> (8 * (where & 3))) & ar71xx_pci_read_mask[size & 7];
  return PCIBIOS_SUCCESSFUL;
}

int ar71xx_pci_write_config(pci_bus *bus, unsigned int devfn, int where, int size, u32 value) {
  ar71xx_pci_controller *apc = pci_bus_to_ar71xx_controller(bus);
  value = value << (8 * (where & 3));
  if (ar71xx_pci_set_cfgaddr(bus, devfn, where, size, AR71XX_PCI_CFG_CMD_WRITE)) return PCIBIOS_DEVICE_NOT_FOUND;
  *cfg_reg(apc, AR71XX_PCI_REG_CFG_WRDATA) = value;
  return PCIBIOS_SUCCESSFUL;
}

pci_ops ar71xx_pci_ops = {.map_bus = nullptr, .read = ar71xx_pci_read_config, .write = ar71xx_pci_write_config};

volatile u32 *reset_reg(u32 off) { return (volatile u32 *)(uintptr_t)(ath79_reset_base + off); }

void ar71xx_pci_irq_handler(irq_desc *desc) {
  ar71xx_pci_controller *apc = (ar71xx_pci_controller *)irq_desc_get_handler_data(desc);
  u32 pending = *reset_reg(AR71XX_RESET_REG_PCI_INT_STATUS) & *reset_reg(AR71XX_RESET_REG_PCI_INT_ENABLE);
  if (pending & 1)
    generic_handle_irq(apc->irq_base + 0);
  else if (pending & 2)
    generic_handle_irq(apc->irq_base + 1);
  else if (pending & 4)
    generic_handle_irq(apc->irq_base + 2);
  else if (pending & 16)
    generic_handle_irq(apc->irq_base + 4);
  else
    mips_note_spurious_irq();
}

void ar71xx_pci_irq_unmask(irq_data *d) {
  ar71xx_pci_controller *apc = (ar71xx_pci_controller *)irq_data_get_irq_chip_data(d);
  unsigned int irq = d->irq - apc->irq_base;
  volatile u32 *r = reset_reg(AR71XX_RESET_REG_PCI_INT_ENABLE);
  *r = *r | (1u << irq);
  (void)*r;
}

void ar71xx_pci_irq_mask(irq_data *d) {
  ar71xx_pci_controller *apc = (ar71xx_pci_controller *)irq_data_get_irq_chip_data(d);
  unsigned int irq = d->irq - apc->irq_base;
  volatile u32 *r = reset_reg(AR71XX_RESET_REG_PCI_INT_ENABLE);
  *r = *r & ~(1u << irq);
  (void)*r;
}

irq_chip ar71xx_pci_irq_chip;

void ar71xx_pci_irq_init(ar71xx_pci_controller *apc) {
  *reset_reg(AR71XX_RESET_REG_PCI_INT_ENABLE) = 0;
  *reset_reg(AR71XX_RESET_REG_PCI_INT_STATUS) = 0;
  ar71xx_pci_irq_chip = {};
  ar71xx_pci_irq_chip.name = "AR71XX PCI";
  ar71xx_pci_irq_chip.irq_mask = ar71xx_pci_irq_mask;
  ar71xx_pci_irq_chip.irq_unmask = ar71xx_pci_irq_unmask;
  ar71xx_pci_irq_chip.irq_mask_ack = ar71xx_pci_irq_mask;
  apc->irq_base = AR71XX_PCI_IRQ_BASE;
  for (unsigned i = apc->irq_base; i < apc->irq_base + AR71XX_PCI_IRQ_COUNT; i++) {
    irq_set_chip_and_handler(i, &ar71xx_pci_irq_chip, handle_level_irq);
    irq_set_chip_data(i, apc);
  }
  irq_set_chained_handler_and_data(apc->irq, ar71xx_pci_irq_handler, apc);
}

void ar71xx_pci_reset() {
  ath79_device_reset_set(AR71XX_RESET_PCI_BUS | AR71XX_RESET_PCI_CORE);
  msleep(100);
  ath79_device_reset_clear(AR71XX_RESET_PCI_BUS | AR71XX_RESET_PCI_CORE);
  msleep(100);
  ath79_ddr_set_pci_windows();
  msleep(100);
}

int ar71xx_pci_probe(platform_device *pdev) {
  ar71xx_pci_controller *apc = (ar71xx_pci_controller *)devm_kzalloc(&pdev->dev, sizeof(*apc), GFP_KERNEL);
  if (!apc) return -ENOMEM;
  resource *res = platform_get_resource_byname(pdev, IORESOURCE_MEM, "cfg_base");
  apc->cfg_base = devm_ioremap_resource(&pdev->dev, res);
  if (IS_ERR(apc->cfg_base)) return PTR_ERR(apc->cfg_base);
  apc->irq = platform_get_irq(pdev, 0);
  if (apc->irq < 0) return -EINVAL;
  if (pci_host_windows(pdev, &apc->io_res, &apc->mem_res)) return -EINVAL;

  ar71xx_pci_reset();
  // The host's own command word: memory, master, invalidate, parity,
  // system error and fast back-to-back.
  *cfg_reg(apc, AR71XX_PCI_REG_CRP_AD_CBE) = 0x00010004;
  *cfg_reg(apc, AR71XX_PCI_REG_CRP_WRDATA) = 0x356;
  ar71xx_pci_check_error(apc);
  ar71xx_pci_irq_init(apc);

  apc->pci_ctrl.pci_ops_ = &ar71xx_pci_ops;
  apc->pci_ctrl.mem_resource = &apc->mem_res;
  apc->pci_ctrl.io_resource = &apc->io_res;
  pci_register_host_controller(&apc->pci_ctrl);
  return 0;
}

platform_driver ar71xx_pci_driver = {
    .probe = ar71xx_pci_probe, .remove = nullptr, .shutdown = nullptr, .suspend = nullptr, .resume = nullptr,
    .driver = {.name = "ar71xx-pci"}, .id_table = nullptr, .prevent_deferred_probe = false};

int __init ar71xx_pci_init() { return platform_driver_register(&ar71xx_pci_driver); }
postcore_initcall(ar71xx_pci_init);

}  // namespace
