// Register accessors over addresses from a register, port or PCI mapping.
// The plain forms are single loads and stores (this processor is
// big-endian, as are the SoC's registers); the repeated forms move a buffer
// through one register and swap each element's bytes on the way.
#pragma once
#include <veska/types.h>

struct pci_dev;

// The virtual base of port space: this system has none.
constexpr unsigned long mips_io_port_base = 0xffffffffu;

unsigned int ioread8(const volatile void *addr);
unsigned int ioread16(const volatile void *addr);
unsigned int ioread16be(const volatile void *addr);
unsigned int ioread32(const volatile void *addr);
unsigned int ioread32be(const volatile void *addr);
void iowrite8(u8 value, volatile void *addr);
void iowrite16(u16 value, volatile void *addr);
void iowrite16be(u16 value, volatile void *addr);
void iowrite32(u32 value, volatile void *addr);
void iowrite32be(u32 value, volatile void *addr);
void ioread8_rep(const volatile void *addr, void *buffer, unsigned long count);
void ioread16_rep(const volatile void *addr, void *buffer, unsigned long count);
void ioread32_rep(const volatile void *addr, void *buffer, unsigned long count);
void iowrite8_rep(volatile void *addr, const void *buffer, unsigned long count);
void iowrite16_rep(volatile void *addr, const void *buffer, unsigned long count);
void iowrite32_rep(volatile void *addr, const void *buffer, unsigned long count);
void *ioport_map(unsigned long port, unsigned int nr);
void ioport_unmap(void *addr);
void pci_iounmap(pci_dev *dev, void *addr);
// A port range of a PCI function as a cookie: the controller's port
// window base plus the port.
void *mips_pci_ioport_map(pci_dev *dev, unsigned long port, unsigned int nr);

// A BAR mapped from offset for at most maxlen bytes (0: to its end); NULL
// when the BAR is unassigned, too short or neither memory nor ports.
void *pci_iomap_range(pci_dev *dev, int bar, unsigned long offset, unsigned long maxlen);
void *pci_iomap(pci_dev *dev, int bar, unsigned long maxlen);
void *pci_iomap_wc_range(pci_dev *dev, int bar, unsigned long offset, unsigned long maxlen);
void *pci_iomap_wc(pci_dev *dev, int bar, unsigned long maxlen);
