// Expansion ROMs: the decoder of the ROM register, mapping the ROM and
// finding the true length of its images, and the images a platform hands
// over in memory.
#include <veska/iomap.h>
#include <veska/ioport.h>
#include <veska/pci.h>
#include <veska/printk.h>
#include <veska/slab.h>

#include <mips/addrspace.h>
#include <mips/io.h>

#include "pci.h"
#include "pci_regs.h"

namespace {

constexpr unsigned long ROM_IN_MEMORY = IORESOURCE_ROM_COPY | IORESOURCE_ROM_BIOS_COPY;

// ROM bytes are read through the byte accessor: the SoC's PCI window may
// swizzle byte lanes.
u8 rom_byte(const volatile u8 *p) { return (u8)ioread8(p); }
u16 le16_at(const volatile u8 *p) { return (u16)(rom_byte(p) | rom_byte(p + 1) << 8); }

// The length of the images from the start of the window: each image is
// 0x55 0xAA, a pointer at 0x18 to its "PCIR" structure, whose 16-bit
// length (in 512-byte units) is at 0x10 and whose last-image bit is bit 7
// of the byte at 0x15.
size_t pci_get_rom_size(pci_dev *pdev, const volatile u8 *rom, size_t size) {
  const volatile u8 *image = rom;
  do {
    if (rom_byte(image) != 0x55) {
      dev_err(&pdev->dev, "Invalid ROM contents\n");
      break;
    }
    if (rom_byte(image + 1) != 0xaa) break;
    const volatile u8 *pds = image + le16_at(image + 0x18);
    if (rom_byte(pds) != 'P' || rom_byte(pds + 1) != 'C' || rom_byte(pds + 2) != 'I' || rom_byte(pds + 3) != 'R')
      break;
    bool last = rom_byte(pds + 0x15) & 0x80;
    size_t length = (size_t)le16_at(pds + 0x10) * 512;
    image += length;
    if (last || !length) break;
  } while (image < rom + size);
  size_t walked = (size_t)(image - rom);
  return walked < size ? walked : size;
}

}  // namespace

int pci_enable_rom(pci_dev *pdev) {
  resource *res = &pdev->resource[PCI_ROM_RESOURCE];
  if (!res->flags) return -1;
  pci_bus_region region;
  pcibios_resource_to_bus(pdev->bus, &region, res);
  u32 rom_addr;
  pci_read_config_dword(pdev, pdev->rom_base_reg, &rom_addr);
  rom_addr &= ~PCI_ROM_ADDRESS_MASK;
  rom_addr |= (u32)region.start | PCI_ROM_ADDRESS_ENABLE;
  pci_write_config_dword(pdev, pdev->rom_base_reg, rom_addr);
  return 0;
}

void pci_disable_rom(pci_dev *pdev) {
  u32 rom_addr;
  pci_read_config_dword(pdev, pdev->rom_base_reg, &rom_addr);
  rom_addr &= ~PCI_ROM_ADDRESS_ENABLE;
  pci_write_config_dword(pdev, pdev->rom_base_reg, rom_addr);
}

void *pci_map_rom(pci_dev *pdev, size_t *size) {
  resource *res = &pdev->resource[PCI_ROM_RESOURCE];
  resource_size_t start;
  if (res->flags & IORESOURCE_ROM_SHADOW) {
    // The copy the firmware left in legacy memory.
    start = 0xc0000;
    *size = 0x20000;
  } else {
    if (res->flags & ROM_IN_MEMORY) {
      *size = (size_t)pci_resource_len(pdev, PCI_ROM_RESOURCE);
      return (void *)(uintptr_t)res->start;
    }
    if (!res->parent && pci_assign_resource(pdev, PCI_ROM_RESOURCE)) return nullptr;
    start = pci_resource_start(pdev, PCI_ROM_RESOURCE);
    *size = (size_t)pci_resource_len(pdev, PCI_ROM_RESOURCE);
    if (*size == 0) return nullptr;
    if (pci_enable_rom(pdev)) return nullptr;
  }
  void *rom = ioremap(start, *size);
  if (!rom) {
    if (!(res->flags & (IORESOURCE_ROM_ENABLE | IORESOURCE_ROM_SHADOW | IORESOURCE_ROM_COPY)))
      pci_disable_rom(pdev);
    return nullptr;
  }
  *size = pci_get_rom_size(pdev, (const volatile u8 *)rom, *size);
  return rom;
}

void pci_unmap_rom(pci_dev *pdev, void *rom) {
  resource *res = &pdev->resource[PCI_ROM_RESOURCE];
  if (res->flags & ROM_IN_MEMORY) return;
  iounmap(rom);
  if (!(res->flags & (IORESOURCE_ROM_ENABLE | IORESOURCE_ROM_SHADOW))) pci_disable_rom(pdev);
}

void *pci_platform_rom(pci_dev *pdev, size_t *size) {
  if (!pdev->rom || !pdev->romlen) return nullptr;
  *size = pdev->romlen;
  return (void *)KSEG0ADDR(pdev->rom);
}

void pci_rom_copy_out(char *to, const void *rom, size_t off, size_t count) {
  for (size_t i = 0; i < count; i++) to[i] = (char)rom_byte((const volatile u8 *)rom + off + i);
}

void pci_release_rom_copy(pci_dev *pdev) {
  resource *res = &pdev->resource[PCI_ROM_RESOURCE];
  if (!(res->flags & IORESOURCE_ROM_COPY)) return;
  kfree((void *)(uintptr_t)res->start);
  res->flags |= IORESOURCE_UNSET;
  res->flags &= ~IORESOURCE_ROM_COPY;
  res->start = 0;
  res->end = 0;
}
