// The SoC's PCI host controllers and their interrupt routing, for board
// set-ups and the host drivers.
#pragma once
#include <veska/types.h>

struct pci_dev;

struct ath79_pci_irq {
  u32 bus;
  u8 slot;
  u8 pin;
  int irq;
};

// 0, or -ENODEV when this SoC has no PCI.
int ath79_add_pci_controller();
int ath79_register_pci_ar724x(int id, unsigned long cfg_base, unsigned long ctrl_base, unsigned long crp_base,
                              unsigned long mem_base, unsigned long mem_size, unsigned long io_base, int irq);
// A board's own map replaces the family's; the first lookup fixes it.
void ath79_pci_set_irq_map(unsigned nr_irqs, const ath79_pci_irq *map);
int ath79_pci_map_irq(const pci_dev *dev, u8 slot, u8 pin);
void ath79_pci_set_plat_dev_init(int (*func)(pci_dev *dev));
int ath79_pci_plat_dev_init(pci_dev *dev);
uintptr_t ath79_pci_swizzle_b(uintptr_t addr);
uintptr_t ath79_pci_swizzle_w(uintptr_t addr);
