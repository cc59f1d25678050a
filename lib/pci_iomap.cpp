// Mapping a PCI function's BAR: memory BARs uncached through the register
// mapping, I/O BARs as port cookies through the controller's port window.
// Image only: the mappings come from the architecture.
#if !defined(VESKA_HOST)
#include <veska/iomap.h>
#include <veska/pci.h>
#include <mips/io.h>

void *pci_iomap_range(pci_dev *dev, int bar, unsigned long offset, unsigned long maxlen) {
  resource_size_t start = pci_resource_start(dev, bar);
  resource_size_t len = pci_resource_len(dev, bar);
  unsigned long flags = pci_resource_flags(dev, bar);
  if (len <= offset || !start) return nullptr;
  len -= offset;
  start += offset;
  if (maxlen && len > maxlen) len = maxlen;
  if (flags & IORESOURCE_IO) return mips_pci_ioport_map(dev, (unsigned long)start, (unsigned)len);
  if (flags & IORESOURCE_MEM) return __ioremap(start, len, _CACHE_UNCACHED);
  return nullptr;
}

// This processor has no write-combining mapping: a memory BAR is mapped
// uncached like any other, and a port BAR cannot be write-combined at all.
void *pci_iomap_wc_range(pci_dev *dev, int bar, unsigned long offset, unsigned long maxlen) {
  if (pci_resource_flags(dev, bar) & IORESOURCE_IO) return nullptr;
  resource_size_t start = pci_resource_start(dev, bar);
  resource_size_t len = pci_resource_len(dev, bar);
  if (len <= offset || !start) return nullptr;
  len -= offset;
  start += offset;
  if (maxlen && len > maxlen) len = maxlen;
  if (pci_resource_flags(dev, bar) & IORESOURCE_MEM) return __ioremap(start, len, _CACHE_UNCACHED);
  return nullptr;
}

void *pci_iomap(pci_dev *dev, int bar, unsigned long maxlen) { return pci_iomap_range(dev, bar, 0, maxlen); }

void *pci_iomap_wc(pci_dev *dev, int bar, unsigned long maxlen) {
  return pci_iomap_wc_range(dev, bar, 0, maxlen);
}
#endif
