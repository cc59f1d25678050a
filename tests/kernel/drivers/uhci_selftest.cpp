// The UHCI reset helpers on a controller of the test's own: its
// configuration space is a software PCI function's, its port registers a
// buffer reached through the SoC's port window as the helpers reach them.
#include <veska/pci.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/usb_phy.h>
#include <mips/mach-ath79/pci.h>
#include <mips/pci.h>
#include <mips/setup.h>

#include "log_search.h"

namespace {

// One function (devfn 0) whose configuration space is these bytes.
struct uhci_fn {
  pci_host_controller hose;
  u8 cfg[256];
};
uhci_fn *ufn;

int cfg_read(pci_bus *bus, unsigned devfn, int where, int size, u32 *val) {
  if (devfn != 0 || bus->number != 0 || where + size > 256) {
    *val = 0xffffffff;
    return PCIBIOS_DEVICE_NOT_FOUND;
  }
  u32 v = 0;
  for (int i = 0; i < size; i++) v |= (u32)ufn->cfg[where + i] << (8 * i);
  *val = v;
  return 0;
}

int cfg_write(pci_bus *bus, unsigned devfn, int where, int size, u32 val) {
  if (devfn != 0 || bus->number != 0 || where + size > 256) return PCIBIOS_DEVICE_NOT_FOUND;
  for (int i = 0; i < size; i++) ufn->cfg[where + i] = (u8)(val >> (8 * i));
  return 0;
}

pci_ops uhci_ops = {.map_bus = nullptr, .read = cfg_read, .write = cfg_write};

u16 legsup() { return (u16)(ufn->cfg[0xc0] | ufn->cfg[0xc1] << 8); }

// The port registers as the controller's driver would reach them.
volatile u16 *reg(unsigned long base, unsigned off) {
  return (volatile u16 *)ath79_pci_swizzle_w((uintptr_t)(mips_io_port_base + base + off));
}

}  // namespace

SELFTEST(uhci, check_and_reset) {
  ufn = (uhci_fn *)kzalloc(sizeof(uhci_fn), GFP_KERNEL);
  ASSERT_TRUE(ufn);
  ufn->hose.index = 45;
  ufn->hose.pci_ops_ = &uhci_ops;
  const u8 ident[] = {0x86, 0x80, 0x12, 0x71};  // 8086:7112
  memcpy(ufn->cfg, ident, 4);
  ufn->cfg[0x0b] = 0x0c;  // serial bus, USB, UHCI
  ufn->cfg[0x0a] = 0x03;
  LIST_HEAD(resources);
  pci_bus *bus = pci_scan_root_bus(nullptr, 0, &uhci_ops, &ufn->hose, &resources);
  pci_dev *d = bus ? pci_get_slot(bus, 0) : nullptr;
  if (d) pci_dev_put(d);
  if (!d) {
    if (bus) {
      pci_stop_root_bus(bus);
      pci_remove_root_bus(bus);
    }
    kfree(ufn);
    ASSERT_TRUE(d != nullptr);
  }
  constexpr unsigned long BASE = 0x1000;
  static u16 ports[16] __attribute__((aligned(32)));
  const unsigned long saved_base = mips_io_port_base;
  mips_io_port_base = (unsigned long)(uintptr_t)ports - BASE;
  static const struct {
    u16 legsup, cmd, intr;
    int want;
  } cases[] = {
      {0x0000, 0x0048, 0x0000, 0},  // configured, in global suspend, nothing enabled
      {0x0000, 0x0048, 0x0002, 0},  // resume interrupt only
      {0x5040, 0x0048, 0x0000, 0},  // read-only legacy bits only
      {0x2000, 0x0048, 0x0000, 1},  // PIRQ routing left on
      {0x0010, 0x0048, 0x0000, 1},  // legacy trapping on
      {0x0000, 0x0049, 0x0000, 1},  // running
      {0x0000, 0x0008, 0x0000, 1},  // not configured
      {0x0000, 0x0048, 0x0004, 1},  // another interrupt enabled
  };
  for (const auto &c : cases) {
    ufn->cfg[0xc0] = (u8)c.legsup;
    ufn->cfg[0xc1] = (u8)(c.legsup >> 8);
    *reg(BASE, 0) = c.cmd;
    *reg(BASE, 4) = c.intr;
    const u64 seq = log_seq_now();
    EXPECT_EQ(uhci_check_and_reset_hc(d, BASE), c.want);
    if (c.want) {
      EXPECT_EQ(legsup(), 0x8f00u);
      EXPECT_EQ(*reg(BASE, 0), 0u);
      EXPECT_EQ(*reg(BASE, 4), 0u);
      // The buffer keeps the reset bit, as a controller that never
      // finishes its reset would.
      EXPECT_EQ(logged_since(seq, "HCRESET not completed yet!"), 1);
    } else {
      EXPECT_EQ(legsup(), c.legsup);
      EXPECT_EQ(*reg(BASE, 0), c.cmd);
      EXPECT_EQ(*reg(BASE, 4), c.intr);
      EXPECT_EQ(logged_since(seq, "HCRESET"), 0);
    }
  }
  mips_io_port_base = saved_base;
  pci_stop_root_bus(bus);
  pci_remove_root_bus(bus);
  kfree(ufn);
}
