// Device-specific knowledge: the fix-up table and its phases, interrupt
// lines through the platform's swizzle and map, the lost-interrupt report,
// VPD image searches, and device-tree links of functions and buses.
#include <veska/pci.h>

#include <veska/bug.h>
#include <veska/delay.h>
#include <veska/iomap.h>
#include <veska/jiffies.h>
#include <veska/of.h>
#include <veska/of_pci.h>
#include <veska/of_irq.h>
#include <veska/irqdomain.h>
#include <veska/printk.h>
#include <veska/slab.h>

#include <mips/io.h>
#include <mips/mach-ath79/dev-wmac.h>

#include "pci.h"
#include "pci_regs.h"

// Matches a PCI function against constant tables and runs the hooks that correct its config
// registers or its pci_dev fields. pci_fixup_device picks the table for a phase, and run calls
// each matching hook in table order, so one function can get several. The reset and access-control
// tables work differently: their entries return a status, and a match can end the search. Hooks
// mostly leave flags or values in pci_dev for other code to act on, so a phase has to run before
// its results are read. The interrupt, VPD and device-tree helpers are independent of these tables
// and keep no state here.
bool pci_fixup_final_inited;
int pci_pci_problems;
int isa_dma_bridge_buggy;

// One table entry: run compares class_ with the device's class shifted right by class_shift, so a
// shift of 8 drops the programming interface byte. ANY and ANY_CLASS act as wildcards for their
// fields.
struct pci_fixup {
  u16 vendor;
  u16 device;
  u32 class_;
  unsigned int class_shift;
  void (*hook)(pci_dev *dev);
};
// Two u16 fields, two 32-bit fields and the hook pointer add up to 16 bytes only with 4-byte
// pointers, so a build with wider pointers stops here.
static_assert(sizeof(pci_fixup) == 16);


namespace {

// Wildcard for 16-bit vendor and device ids, shared by the fix-up, reset and access-control
// tables.
constexpr u16 ANY = 0xffff;
constexpr u32 ANY_CLASS = 0xffffffff;

void quirk_ath9k(pci_dev *dev) {
  ath79_ath9k_pci_fixup(dev);
}

// A PCI Express capability that the list leaves out but the registers hold.
void quirk_intel_qat_pcie_cap(pci_dev *pdev) {
  // A capability already known, or one found in the list, is left alone, so the fixed offsets
  // below are used only as a fallback.
  if (pdev->pcie_cap || pci_find_capability(pdev, PCI_CAP_ID_EXP)) return;
  int pos = pci_find_capability(pdev, PCI_CAP_ID_MSI);
  if (!pos) return;
  u8 next_cap;
  pci_read_config_byte(pdev, pos + 1, &next_cap);
  // The hidden capability is looked for only if MSI is the last list entry, that is, its next
  // pointer is zero.
  if (next_cap) return;
  u16 reg16;
  pci_read_config_word(pdev, 0x50, &reg16);
  // The word holds the capability id in its low byte and the next pointer in its high byte: 0x0010
  // is id 0x10, PCI Express, with nothing after it.
  if (reg16 != 0x0010) return;
  pdev->pcie_cap = 0x50;
  pci_read_config_word(pdev, 0x52, &reg16);
  pdev->pcie_flags_reg = reg16;
  pci_read_config_word(pdev, 0x54, &reg16);
  // The low three bits of the device capabilities are the payload exponent: 1 means 128 << 1 = 256
  // bytes.
  pdev->pcie_mpss = reg16 & 7;
  pdev->cfg_size = 4096;
  u32 status;
  // The extended size is assumed first and then tested: an error or all ones at offset 256, the
  // first extended register, puts the size back to 256.
  if (pci_read_config_dword(pdev, 256, &status) != PCIBIOS_SUCCESSFUL || status == 0xffffffff) pdev->cfg_size = 256;
  pci_add_pcie_save_buffer_filled(pdev);
}

// Changes the class in pci_dev, not in the hardware. The table selects these devices by a class of
// zero after the shift by 8; the new value 0x048001 shifts to 0x0480, so later class matches see
// the override.
void quirk_tw686x_class(pci_dev *pdev) {
  u32 class_ = pdev->class_;
  pdev->class_ = (0x04 << 16) | (0x80 << 8) | 0x01;
  dev_info(&pdev->dev, "TW686x PCI class overridden (%#08x -> %#08x)\n", class_, pdev->class_);
}

void quirk_mmio_always_on(pci_dev *dev) { dev->mmio_always_on = 1; }

void quirk_chelsio_completion_erratum(pci_dev *dev) {
  // The table entry takes all device ids of the vendor, so the 0x54xx family is picked out here.
  if ((dev->device & 0xff00) != 0x5400) return;
  pci_dev *root = pci_find_pcie_root_port(dev);
  if (!root) {
    dev_warn(&dev->dev, "PCIe Completion erratum may cause device errors\n");
    return;
  }
  dev_info(&root->dev, "Disabling No Snoop/Relaxed Ordering Attributes to avoid PCIe Completion erratum in %s\n",
           dev_name(&dev->dev));
  // The bits are cleared in the root port's device control register at offset 8 of its PCI Express
  // capability, not in the device's own, so the change affects everything that root port sends
  // downstream.
  pcie_capability_clear_and_set_word(root, 8, 0x0010 | 0x0800, 0);
}

// Flags a conventional PCI bridge that sits directly below a PCI Express bridge. A parent of type
// 7, a PCI Express to PCI bridge, is left out, as a conventional device is expected below one. The
// root bus test comes first because bus->self is read afterwards.
void quirk_use_pcie_bridge_dma_alias(pci_dev *pdev) {
  if (!pci_is_root_bus(pdev->bus) && pdev->hdr_type == PCI_HEADER_TYPE_BRIDGE && !pci_is_pcie(pdev) &&
      pci_is_pcie(pdev->bus->self) && pci_pcie_type(pdev->bus->self) != 7)
    pdev->dev_flags |= 0x20;
}

void quirk_fixed_dma_alias(pci_dev *dev) {
  if (dev->subsystem_vendor == 0x9005 && dev->subsystem_device == 0x02bb) {
    // PCI_DEVFN(1, 0) is 1 << 3 | 0 = 0x08. The alias counts only together with the flag set next.
    dev->dma_alias_devfn = (u8)PCI_DEVFN(1, 0);
    dev->dev_flags |= PCI_DEV_FLAGS_DMA_ALIAS_DEVFN;
    dev_info(&dev->dev, "Enabling fixed DMA alias to %02x.%d\n", 1, 0);
  }
}

// Records function 1 of the same slot as a DMA alias: devfn 0x10 (slot 2, function 0) gets 0x11.
// Function 1 itself needs no alias and is left unchanged.
void quirk_dma_func1_alias(pci_dev *dev) {
  if (PCI_FUNC(dev->devfn) != 1) {
    dev->dma_alias_devfn = (u8)PCI_DEVFN(PCI_SLOT(dev->devfn), 1);
    dev->dev_flags |= PCI_DEV_FLAGS_DMA_ALIAS_DEVFN;
  }
}

// The mirror of quirk_dma_func1_alias: functions other than 0 get function 0 of their slot as the
// alias, so devfn 0x12 gets 0x10.
void quirk_dma_func0_alias(pci_dev *dev) {
  if (PCI_FUNC(dev->devfn) != 0) {
    dev->dma_alias_devfn = (u8)PCI_DEVFN(PCI_SLOT(dev->devfn), 0);
    dev->dev_flags |= PCI_DEV_FLAGS_DMA_ALIAS_DEVFN;
  }
}

// On a root bus the flag is not set, so power-management reset stays available there.
void quirk_no_pm_reset(pci_dev *dev) {
  if (!pci_is_root_bus(dev->bus)) dev->dev_flags |= PCI_DEV_FLAGS_NO_PM_RESET;
}

void quirk_no_bus_reset(pci_dev *dev) { dev->dev_flags |= PCI_DEV_FLAGS_NO_BUS_RESET; }

void quirk_broken_intx_masking(pci_dev *dev) { dev->broken_intx_masking = 1; }

// Config bytes 0xd0 and 0xd1 hold the sizes of BARs 2 and 4 as powers of two: a byte of 23 gives 1
// << 23, or 8 MiB, and end becomes start + 0x7fffff. A failed read leaves that BAR unchanged; if
// the first read fails, BAR 4 is not tried either.
void quirk_bar_sizes_from_config(pci_dev *dev) {
  u8 size;
  if (pci_read_config_byte(dev, 0xd0, &size)) return;
  dev->resource[2].end = (resource_size_t)(dev->resource[2].start + (1ull << size) - 1);
  if (pci_read_config_byte(dev, 0xd1, &size)) return;
  dev->resource[4].end = (resource_size_t)(dev->resource[4].start + (1ull << size) - 1);
}

// Zero removes the wait that is otherwise kept when the device changes to or from D3.
void quirk_remove_d3_delay(pci_dev *dev) { dev->d3_delay = 0; }

#define FIXUP(v, d, cls, shift, hook) {(v), (d), (cls), (shift), (hook)}

// Each phase's entries run in table order.
constinit const pci_fixup fixups_early[] = {
    FIXUP(0x168c, ANY, ANY_CLASS, 0, quirk_ath9k),
    FIXUP(0x8086, 0x0443, ANY_CLASS, 0, quirk_intel_qat_pcie_cap),
    FIXUP(0x1797, 0x6869, 0x0000, 8, quirk_tw686x_class),
    FIXUP(0x1797, 0x6868, 0x0000, 8, quirk_tw686x_class),
    FIXUP(0x1797, 0x6865, 0x0000, 8, quirk_tw686x_class),
    FIXUP(0x1797, 0x6864, 0x0000, 8, quirk_tw686x_class),
    FIXUP(ANY, ANY, PCI_CLASS_BRIDGE_HOST, 8, quirk_mmio_always_on),
};

// This phase is run by pci_device_add before resources are aligned and capabilities set up, so the
// BAR ends and flags changed here are in place for those steps. A device can match twice:
// 0x1425:0x0030 matches both the completion entry and the INTx masking entry.
constinit const pci_fixup fixups_header[] = {
    FIXUP(0x1425, ANY, ANY_CLASS, 0, quirk_chelsio_completion_erratum),
    FIXUP(0x8086, 0x244e, ANY_CLASS, 0, quirk_use_pcie_bridge_dma_alias),
    FIXUP(0x1283, 0x8892, ANY_CLASS, 0, quirk_use_pcie_bridge_dma_alias),
    FIXUP(0x10e3, 0x8113, ANY_CLASS, 0, quirk_use_pcie_bridge_dma_alias),
    FIXUP(0x1b21, 0x1080, ANY_CLASS, 0, quirk_use_pcie_bridge_dma_alias),
    FIXUP(0x9005, 0x0285, ANY_CLASS, 0, quirk_fixed_dma_alias),
    FIXUP(0x197b, 0x2392, ANY_CLASS, 0, quirk_dma_func1_alias),
    FIXUP(0x1103, 0x0642, ANY_CLASS, 0, quirk_dma_func1_alias),
    FIXUP(0x1b4b, 0x9230, ANY_CLASS, 0, quirk_dma_func1_alias),
    FIXUP(0x1b4b, 0x91a0, ANY_CLASS, 0, quirk_dma_func1_alias),
    FIXUP(0x1b4b, 0x917a, ANY_CLASS, 0, quirk_dma_func1_alias),
    FIXUP(0x1b4b, 0x9172, ANY_CLASS, 0, quirk_dma_func1_alias),
    FIXUP(0x1b4b, 0x9130, ANY_CLASS, 0, quirk_dma_func1_alias),
    FIXUP(0x1b4b, 0x9123, ANY_CLASS, 0, quirk_dma_func1_alias),
    FIXUP(0x1b4b, 0x9120, ANY_CLASS, 0, quirk_dma_func1_alias),
    FIXUP(0x1180, 0xe476, ANY_CLASS, 0, quirk_dma_func0_alias),
    FIXUP(0x1180, 0xe832, ANY_CLASS, 0, quirk_dma_func0_alias),
    FIXUP(0x1002, ANY, 0x0300, 8, quirk_no_pm_reset),
    FIXUP(0x168c, 0x0033, ANY_CLASS, 0, quirk_no_bus_reset),
    FIXUP(0x168c, 0x003c, ANY_CLASS, 0, quirk_no_bus_reset),
    FIXUP(0x168c, 0x0032, ANY_CLASS, 0, quirk_no_bus_reset),
    FIXUP(0x168c, 0x0030, ANY_CLASS, 0, quirk_no_bus_reset),
    FIXUP(0x15b3, ANY, ANY_CLASS, 0, quirk_broken_intx_masking),
    FIXUP(0x10ec, 0x8169, ANY_CLASS, 0, quirk_broken_intx_masking),
    FIXUP(0x1814, 0x0601, ANY_CLASS, 0, quirk_broken_intx_masking),
    FIXUP(0x1425, 0x0030, ANY_CLASS, 0, quirk_broken_intx_masking),
    FIXUP(0x8086, 0x0e0d, ANY_CLASS, 0, quirk_bar_sizes_from_config),
    FIXUP(0x8086, 0x0e08, ANY_CLASS, 0, quirk_bar_sizes_from_config),
};

constinit const pci_fixup fixups_final[] = {
    FIXUP(0x8086, 0x229c, ANY_CLASS, 0, quirk_remove_d3_delay), FIXUP(0x8086, 0x2298, ANY_CLASS, 0, quirk_remove_d3_delay),
    FIXUP(0x8086, 0x22b7, ANY_CLASS, 0, quirk_remove_d3_delay), FIXUP(0x8086, 0x22b5, ANY_CLASS, 0, quirk_remove_d3_delay),
    FIXUP(0x8086, 0x22dc, ANY_CLASS, 0, quirk_remove_d3_delay), FIXUP(0x8086, 0x22d8, ANY_CLASS, 0, quirk_remove_d3_delay),
    FIXUP(0x8086, 0x22b8, ANY_CLASS, 0, quirk_remove_d3_delay), FIXUP(0x8086, 0x22b0, ANY_CLASS, 0, quirk_remove_d3_delay),
    FIXUP(0x8086, 0x2280, ANY_CLASS, 0, quirk_remove_d3_delay), FIXUP(0x8086, 0x8c22, ANY_CLASS, 0, quirk_remove_d3_delay),
    FIXUP(0x8086, 0x8c02, ANY_CLASS, 0, quirk_remove_d3_delay), FIXUP(0x8086, 0x8c4e, ANY_CLASS, 0, quirk_remove_d3_delay),
    FIXUP(0x8086, 0x8c26, ANY_CLASS, 0, quirk_remove_d3_delay), FIXUP(0x8086, 0x8c1c, ANY_CLASS, 0, quirk_remove_d3_delay),
    FIXUP(0x8086, 0x8c18, ANY_CLASS, 0, quirk_remove_d3_delay), FIXUP(0x8086, 0x8c20, ANY_CLASS, 0, quirk_remove_d3_delay),
    FIXUP(0x8086, 0x8c2d, ANY_CLASS, 0, quirk_remove_d3_delay), FIXUP(0x8086, 0x8c3d, ANY_CLASS, 0, quirk_remove_d3_delay),
    FIXUP(0x8086, 0x8c3a, ANY_CLASS, 0, quirk_remove_d3_delay), FIXUP(0x8086, 0x8c31, ANY_CLASS, 0, quirk_remove_d3_delay),
    FIXUP(0x8086, 0x0c0c, ANY_CLASS, 0, quirk_remove_d3_delay), FIXUP(0x8086, 0x0412, ANY_CLASS, 0, quirk_remove_d3_delay),
    FIXUP(0x8086, 0x0c00, ANY_CLASS, 0, quirk_remove_d3_delay),
};
// The counts catch an entry lost or added by accident; change them together with the tables.
static_assert(sizeof(fixups_early) / sizeof(pci_fixup) == 7);
static_assert(sizeof(fixups_header) / sizeof(pci_fixup) == 28);
static_assert(sizeof(fixups_final) / sizeof(pci_fixup) == 23);

// Taking the table by reference to an array keeps its length in the type, so no terminating entry
// is needed.
template <size_t N>
void run(const pci_fixup (&table)[N], pci_dev *dev) {
  // There is no stop at the first match. The class is read again for each entry, so a hook that
  // changes it influences the entries after it.
  for (const pci_fixup &f : table) {
    if ((f.class_ == (u32)(dev->class_ >> f.class_shift) || f.class_ == ANY_CLASS) &&
        (f.vendor == dev->vendor || f.vendor == ANY) && (f.device == dev->device || f.device == ANY))
      f.hook(dev);
  }
}

}  // namespace

// Runs the hooks of one phase. A final-phase call made while pci_fixup_final_inited is false does
// nothing and is not remembered here.
void pci_fixup_device(pci_fixup_pass pass, pci_dev *dev) {
  switch (pass) {
    case pci_fixup_early: run(fixups_early, dev); break;
    case pci_fixup_header: run(fixups_header, dev); break;
    case pci_fixup_final:
      // Functions found before start-up gets this far are fixed by it.
      if (pci_fixup_final_inited) run(fixups_final, dev);
      break;
    default: break;  // the resume and suspend phases have no entries
  }
}

// --- interrupt lines -------------------------------------------------------------

void pci_assign_irq_one(pci_dev *dev, u8 (*swizzle)(pci_dev *, u8 *), int (*map_irq)(const pci_dev *, u8, u8)) {
  u8 pin;
  pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
  // INTA to INTD are 1 to 4; a larger value is treated as INTA.
  if (pin > 4) pin = 1;
  int irq = 0;
  // Pin 0 means the function uses no interrupt line, so both callbacks are skipped and irq stays
  // 0.
  if (pin) {
    // The swizzle gets the pin by address and may change it on the way up through bridges, so it
    // has to run before map_irq. Without a swizzle, slot 0 and the unchanged pin are used.
    u8 slot = swizzle ? swizzle(dev, &pin) : 0;
    irq = map_irq(dev, slot, pin);
    // A mapping of -1 means no interrupt and is stored as 0; other results are kept as they are.
    if (irq == -1) irq = 0;
  }
  dev->irq = (unsigned)irq;
  // The register has just 8 bits, so irq 300 is written as 44, while dev->irq keeps the full
  // number. A result of 0 is written too, replacing whatever was there.
  pci_write_config_byte(dev, PCI_INTERRUPT_LINE, (u8)irq);
}

void pci_fixup_irqs(u8 (*swizzle)(pci_dev *, u8 *), int (*map_irq)(const pci_dev *, u8, u8)) {
  pci_dev *dev = nullptr;
  for_each_pci_dev(dev) pci_assign_irq_one(dev, swizzle, map_irq);
}

// Logs a suspected lost interrupt and returns the mode in use: 2 for MSI-X, 1 for MSI, 0 for
// neither. It changes no device state, so switching to another mode is left to the caller.
int pci_lost_interrupt(pci_dev *pdev) {
  const char *reason = "unknown cause (not MSI or ACPI)";
  int ret = 0;
  if (pdev->msix_enabled) {
    reason = "MSIX routing failure";
    ret = 2;
  } else if (pdev->msi_enabled) {
    reason = "MSI routing failure";
    ret = 1;
  }
  // The bus type has to be compared before to_pci_dev, because a parent such as a host bridge
  // device is not embedded in a pci_dev.
  pci_dev *parent = pdev->dev.parent && pdev->dev.parent->bus == &pci_bus_type ? to_pci_dev(pdev->dev.parent) : nullptr;
  dev_err(&pdev->dev, "Potentially misrouted IRQ (Bridge %s %04x:%04x)\n", parent ? dev_name(&parent->dev) : "",
          parent ? parent->vendor : 0, parent ? parent->device : 0);
  dev_err(&pdev->dev, "%s\n", reason);
  dev_err(&pdev->dev, "Please report to the maintainers of this system's PCI support\n");
  WARN_ON_AT(true, "drivers/pci/irq", 0);
  return ret;
}

// --- VPD image searches -----------------------------------------------------------

int pci_vpd_find_tag(const u8 *buf, unsigned int off, unsigned int len, u8 rdt) {
  // len is the end index in buf, not a count from off. Items are walked header by header, and the
  // result is the index of the matching header, not of its data.
  for (unsigned i = off; i < len;) {
    u8 val = buf[i];
    if (val & 0x80) {
      // A large item needs three header bytes; a header cut off by len ends the search. The item's
      // data is not compared with len, so the caller has to check that.
      if (i + 3 > len) break;
      if (val == rdt) return (int)i;
      // The length is 16 bits, low byte first: header 82 10 00 moves on by 3 + 0x10 = 19 bytes.
      i += 3 + (buf[i + 1] | (unsigned)buf[i + 2] << 8);
    } else {
      // Small items keep their length in the low three bits, so rdt must be given with those bits
      // clear: 0x7b has tag 0x78 and three data bytes.
      u8 tag = val & ~0x7;
      if (tag == rdt) return (int)i;
      // 0x78 is the end tag. It is tested after the comparison, so a caller can still search for
      // the end tag itself.
      if (tag == 0x78) break;
      i += 1 + (val & 0x7);
    }
  }
  return -ENOENT;
}

// Here len counts from off, unlike in pci_vpd_find_tag. Fields are a two-character keyword, a
// length byte and the data: a field "PN" of length 8 is followed by the next one 11 bytes later.
// The result is the index of the keyword.
int pci_vpd_find_info_keyword(const u8 *buf, unsigned int off, unsigned int len, const char *kw) {
  for (unsigned i = off; i + 3 <= off + len;) {
    if (buf[i + 0] == kw[0] && buf[i + 1] == kw[1]) return (int)i;
    i += 3 + buf[i + 2];
  }
  return -ENOENT;
}

// --- device-tree links ------------------------------------------------------------

void pci_set_of_node(pci_dev *dev) {
  // Without a node on the bus there is nothing to search, and the function's of_node keeps its
  // previous value.
  if (!dev->bus->dev.of_node) return;
  dev->dev.of_node = of_pci_find_child_device(dev->bus->dev.of_node, dev->devfn);
}

void pci_release_of_node(pci_dev *dev) {
  of_node_put(dev->dev.of_node);
  // Clearing the pointer keeps later code from using a node whose reference has been dropped.
  dev->dev.of_node = nullptr;
}

// A bus without an upstream bridge asks the architecture for its node. A bus behind a bridge
// shares the bridge's node and takes its own reference, so pci_release_bus_of_node and
// pci_release_of_node can each drop one.
void pci_set_bus_of_node(pci_bus *bus) {
  if (!bus->self)
    bus->dev.of_node = pci_arch_host_of_node(bus);
  else
    bus->dev.of_node = of_node_get(bus->self->dev.of_node);
}

void pci_release_bus_of_node(pci_bus *bus) {
  of_node_put(bus->dev.of_node);
  bus->dev.of_node = nullptr;
}

// Tries the most specific source first: the domain named for this bus's node, then a PCI MSI
// domain registered for that node, then a domain of any type on it. The result is null if all
// three fail or the bus has no node.
irq_domain *pci_host_bridge_msi_domain(pci_bus *bus) {
  if (!bus->dev.of_node) return nullptr;
  irq_domain *d = of_msi_find_domain(&bus->dev, bus->dev.of_node, DOMAIN_BUS_PCI_MSI);
  if (d) return d;
  fwnode_handle *fwnode = of_node_to_fwnode(bus->dev.of_node);
  d = irq_find_matching_fwnode(fwnode, DOMAIN_BUS_PCI_MSI);
  return d ? d : irq_find_matching_fwnode(fwnode, DOMAIN_BUS_ANY);
}

// --- device-specific resets --------------------------------------------------------

namespace {

// As in the other reset hooks, a nonzero probe only asks whether the method exists and touches no
// hardware. The config state is neither saved nor restored here.
int reset_network_vf(pci_dev *dev, int probe) {
  if (probe) return 0;
  if (!pci_wait_for_pending_transaction(dev))
    dev_err(&dev->dev, "transaction is not cleared; proceeding with reset anyway\n");
  pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL, 0, PCI_EXP_DEVCTL_BCR_FLR);
  // PCI Express gives a function 100 ms to complete a function-level reset; config accesses before
  // that may fail.
  msleep(100);
  return 0;
}

// Byte offsets from the start of BAR 0, added to the mapping in reset_integrated_graphics.
constexpr unsigned long GFX_REG_45010 = 0x45010, GFX_REG_C2004 = 0xc2004, GFX_REG_C7204 = 0xc7204;
constexpr unsigned long GFX_SEQ_STATUS = 0xc7200, GFX_REG_D0100 = 0xd0100;

int reset_integrated_graphics(pci_dev *dev, int probe) {
  if (probe) return 0;
  u8 *regs = (u8 *)pci_ioremap_bar(dev, 0);
  if (!regs) return -ENOMEM;
  iowrite32(0x00000002, regs + GFX_REG_45010);
  // Panel power off, then wait for the panel sequencer to go idle.
  iowrite32(0x00000005, regs + GFX_REG_C2004);
  // Clears bit 0 and writes the other bits back as read.
  u32 val = ioread32(regs + GFX_REG_C7204) & 0xfffffffe;
  iowrite32(val, regs + GFX_REG_C7204);
  // The wait is limited to ten seconds. Status is read before the clock is checked, so a sleep
  // that runs past the limit is still followed by one last look.
  unsigned long timeout = jiffies + msecs_to_jiffies(10000);
  for (;;) {
    val = ioread32(regs + GFX_SEQ_STATUS);
    // The mask covers bits 31, 29 and 28; the loop ends when all three are clear.
    if (!(val & 0xb0000000)) break;
    if (time_after(jiffies, timeout)) {
      dev_warn(&dev->dev, "timeout during reset\n");
      break;
    }
    msleep(10);
  }
  // This write happens after a timeout too, and the function still returns 0, so the warning is
  // the only sign of one.
  iowrite32(0x00000002, regs + GFX_REG_D0100);
  iounmap(regs);
  return 0;
}

// These functions lose MSI-X state in a function-level reset unless it is
// on (and masked) while the reset runs.
int reset_chelsio_t4(pci_dev *dev, int probe) {
  // Tested before probe, so that a probe also answers -ENOTTY for ids outside 0x4000 to 0x4fff.
  if ((dev->device & 0xf000) != 0x4000) return -ENOTTY;
  if (probe) return 0;
  u16 old_command;
  pci_read_config_word(dev, PCI_COMMAND, &old_command);
  // Bus mastering is on for the duration of the reset; old_command is written back at the end.
  pci_write_config_word(dev, PCI_COMMAND, old_command | PCI_COMMAND_MASTER);
  // A caller that saved the state already (the reset operations do, then
  // disable the function) restores it afterwards: saving again would put
  // the disabled command register in its place and the restore here would
  // use up the saved state, leaving the function without decoding.
  bool caller_saved = dev->state_saved;
  // The save comes before MSI-X is switched on below, so the temporary enable and mask bits do not
  // get into the saved state.
  if (!caller_saved) pci_save_state(dev);
  // Without the capability there is no flags word: offset 2 would be the
  // device id.
  int msix = pci_find_capability(dev, PCI_CAP_ID_MSIX);
  if (msix) {
    u16 msix_flags;
    pci_read_config_word(dev, msix + 2, &msix_flags);
    // Enable and mask-all go out in one write, so no vector can fire in between. If MSI-X is
    // already on, the flags stay as they are.
    if (!(msix_flags & PCI_MSIX_FLAGS_ENABLE))
      pci_write_config_word(dev, msix + 2, msix_flags | PCI_MSIX_FLAGS_ENABLE | PCI_MSIX_FLAGS_MASKALL);
  }
  if (!pci_wait_for_pending_transaction(dev))
    dev_err(&dev->dev, "transaction is not cleared; proceeding with reset anyway\n");
  pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL, 0, PCI_EXP_DEVCTL_BCR_FLR);
  msleep(100);
  pci_restore_state(dev);
  // Marks the state as still valid after the restore above, so that the caller's own restore takes
  // effect.
  if (caller_saved) dev->state_saved = true;
  // Has to follow the restore, which also writes the command register: a state saved here contains
  // the bus master bit set above.
  pci_write_config_word(dev, PCI_COMMAND, old_command);
  return 0;
}

struct device_reset {
  u16 vendor;
  u16 device;
  int (*reset)(pci_dev *dev, int probe);
};

// The entry with a null hook ends the loop in pci_dev_specific_reset, so it has to stay last.
constinit const device_reset device_resets[] = {
    {0x8086, 0x10ed, reset_network_vf},
    {0x8086, 0x0156, reset_integrated_graphics},
    {0x8086, 0x0166, reset_integrated_graphics},
    {0x1425, ANY, reset_chelsio_t4},
    {0, 0, nullptr},
};

}  // namespace

// The first match decides: its result is returned even if it is -ENOTTY, and later entries are not
// tried.
int pci_dev_specific_reset(pci_dev *dev, int probe) {
  for (const device_reset *i = device_resets; i->reset; i++) {
    if ((i->vendor == dev->vendor || i->vendor == ANY) && (i->device == dev->device || i->device == ANY))
      return i->reset(dev, probe);
  }
  return -ENOTTY;
}

// --- device-specific access control ------------------------------------------------

namespace {

// Root ports of these chipsets isolate their downstream ports only after
// peer decodes are switched off in the chipset's root complex registers.
bool chipset_acs_applies(pci_dev *dev) {
  // Type 4 is a PCI Express root port; the id ranges below count only for those.
  if (!pci_is_pcie(dev) || pci_pcie_type(dev) != 4) return false;
  u16 d = dev->device;
  if ((d >= 0x3b42 && d <= 0x3b51) || (d >= 0x1c10 && d <= 0x1c1f) || (d >= 0x1e10 && d <= 0x1e1f) ||
      (d >= 0x8c10 && d <= 0x8c1f) || (d >= 0x9c10 && d <= 0x9c1b) || (d >= 0x9c90 && d <= 0x9c9b))
    return true;
  // In the remaining ranges only even ids belong to root ports: 0x1d10 is accepted and 0x1d11 is
  // not.
  if (d & 1) return false;
  return (d >= 0x1d10 && d <= 0x1d1e) || (d >= 0x8d10 && d <= 0x8d1e) || (d >= 0x8c90 && d <= 0x8c9e);
}

constexpr int LPC_ROOT_BLOCK_REG = 0xf0;
constexpr u32 LPC_ROOT_BLOCK_MASK = 0xffffc000, LPC_ROOT_BLOCK_ON = 1;
constexpr unsigned long PEER_DECODE_REG = 0x1104, UPSTREAM_DECODE_REG = 0x1114;
constexpr u32 PEER_DECODE_NONPOSTED = 1u << 8, PEER_DECODE_POSTED = 1u << 9, UPSTREAM_DECODE_MASK = 0x3f;
constexpr int PORT_CONFIG_REG = 0xd8;
constexpr u32 PORT_CONFIG_IRBNCE = 1u << 26;

int chipset_acs_enable(pci_dev *dev) {
  if (!chipset_acs_applies(dev)) return -ENOTTY;
  u32 root_block;
  // The register block's address is in function 0 of device 31 on the same bus. Bit 0 says that it
  // is enabled, and the mask removes the low 14 bits: 0xfed1c001 gives base 0xfed1c000.
  pci_bus_read_config_dword(dev->bus, PCI_DEVFN(31, 0), LPC_ROOT_BLOCK_REG, &root_block);
  void *block = nullptr;
  if (root_block & LPC_ROOT_BLOCK_ON) block = ioremap_nocache(root_block & LPC_ROOT_BLOCK_MASK, 8192);
  // A disabled or unmapped block still returns 0, which ends the caller's search. Whether the
  // workaround is in place is shown by the device flag, which stays clear here.
  if (!block) {
    dev_warn(&dev->dev, "Failed to enable Intel PCH ACS quirk\n");
    return 0;
  }
  u8 *base = (u8 *)block;
  u32 peer = ioread32(base + PEER_DECODE_REG);
  peer &= PEER_DECODE_NONPOSTED | PEER_DECODE_POSTED;
  // With both bits set, the upstream decodes need no change. Otherwise the low six bits of the
  // upstream register are cleared, with a write only if one of them is set.
  if (peer != (PEER_DECODE_NONPOSTED | PEER_DECODE_POSTED)) {
    u32 upstream = ioread32(base + UPSTREAM_DECODE_REG);
    if (upstream & UPSTREAM_DECODE_MASK) {
      dev_info(&dev->dev, "Disabling UPDCR peer decodes\n");
      upstream &= ~UPSTREAM_DECODE_MASK;
      iowrite32(upstream, base + UPSTREAM_DECODE_REG);
    }
  }
  iounmap(block);
  u32 port_config;
  pci_read_config_dword(dev, PORT_CONFIG_REG, &port_config);
  if (!(port_config & PORT_CONFIG_IRBNCE)) {
    dev_info(&dev->dev, "Enabling MPC IRBNCE\n");
    port_config |= PORT_CONFIG_IRBNCE;
    pci_write_config_dword(dev, PORT_CONFIG_REG, port_config);
  }
  // Set last, after both register steps, so that the flag stands for a finished setup.
  dev->dev_flags |= PCI_DEV_FLAGS_ACS_DEVICE_SPECIFIC;
  dev_info(&dev->dev, "Intel PCH root port ACS workaround enabled\n");
  return 0;
}

struct device_acs_enable {
  u16 vendor;
  u16 device;
  int (*enable_acs)(pci_dev *dev);
};

constinit const device_acs_enable device_acs_enables[] = {
    {0x8086, ANY, chipset_acs_enable},
    {0, 0, nullptr},
};

}  // namespace

// Unlike the reset lookup, a negative result lets the search go on to later entries; zero or more
// ends it.
int pci_dev_specific_enable_acs(pci_dev *dev) {
  for (const device_acs_enable *i = device_acs_enables; i->enable_acs; i++) {
    if ((i->vendor == dev->vendor || i->vendor == ANY) && (i->device == dev->device || i->device == ANY)) {
      int ret = i->enable_acs(dev);
      if (ret >= 0) return ret;
    }
  }
  return -ENOTTY;
}
