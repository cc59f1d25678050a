// Device-specific methods of the PCI core on a software bus whose functions
// have the whole 4096-byte configuration space and any devfn, with a log of
// every configuration write: the reset table, the chipset access-control
// workaround, and virtual-channel save and restore.
#include <veska/delay.h>
#include <veska/errno.h>
#include <veska/iomap.h>
#include <veska/jiffies.h>
#include <veska/mm.h>
#include <veska/pci.h>
#include <veska/printk.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <mips/addrspace.h>
#include <mips/cacheflush.h>
#include <mips/pci.h>

#include "../../drivers/pci/pci.h"
#include "../../drivers/pci/pci_regs.h"
#include "log_search.h"
#include "pci_x_bus.h"

namespace {

// Uncached, zeroed pages that stand in for a function's registers; the
// cached view is written back first so that no dirty line lands on them.
struct [[nodiscard]] reg_pages {
  unsigned long addr;
  unsigned order;
  explicit reg_pages(unsigned o) : addr(__get_free_pages(GFP_KERNEL, o)), order(o) {
    if (!addr) return;
    memset((void *)addr, 0, PAGE_SIZE << order);
    _dma_cache_wback_inv(addr, PAGE_SIZE << order);
  }
  ~reg_pages() {
    if (addr) free_pages(addr, order);
  }
  reg_pages(const reg_pages &) = delete;
  reg_pages &operator=(const reg_pages &) = delete;
  volatile u32 *reg(unsigned long off) const { return (volatile u32 *)(uintptr_t)KSEG1ADDR(addr + off); }
  u32 phys() const { return CPHYSADDR(addr); }
};

// --- device-specific resets ---------------------------------------------------------

struct reset_row {
  u16 vendor, device;
  int specific, probe;  // the device-specific answer, pci_probe_reset_function's
};

// Up to three rows, one function each on a bus of their own.
void check_reset_rows(selftest_ctx *__st, unsigned index, const reset_row *rows, int n) {
  xbus *b = x_new(index);
  ASSERT_TRUE(b);
  x_scope scope(b);
  for (int i = 0; i < n; i++) xadd(b, i, PCI_DEVFN(i, 0), rows[i].vendor, rows[i].device, 0);
  pci_bus *bus = scope.bus = x_scan(b);
  ASSERT_TRUE(bus);
  for (int i = 0; i < n; i++) {
    pci_dev *d = xdev(bus, PCI_DEVFN(i, 0));
    ASSERT_TRUE(d);
    int writes = b->nlog;
    EXPECT_EQ(pci_dev_specific_reset(d, 1), rows[i].specific);
    EXPECT_EQ(pci_probe_reset_function(d), rows[i].probe);
    EXPECT_EQ(b->nlog, writes);  // probing writes nothing
  }
}

SELFTEST(pci_quirk, reset_table_matching_and_probe_answers) {
  const reset_row rows[] = {
      {0x8086, 0x10ed, 0, 0},
      {0x8086, 0x0156, 0, 0},
      {0x8086, 0x0166, 0, 0},
      {0x1425, 0x4001, 0, 0},
      // Outside 0x4000-0x4fff the Chelsio row decides -ENOTTY, and nothing
      // else applies to a lone function on a root bus.
      {0x1425, 0x5001, -ENOTTY, -ENOTTY},
      {0x8086, 0x10ee, -ENOTTY, -ENOTTY},
  };
  check_reset_rows(__st, 0x90, rows, 3);
  check_reset_rows(__st, 0x91, rows + 3, 3);
}

SELFTEST(pci_quirk, network_vf_reset_sets_flr_and_waits_100ms) {
  xbus *b = x_new(0x92);
  ASSERT_TRUE(b);
  x_scope scope(b);
  xfn &f = xadd(b, 0, 0, 0x8086, 0x10ed, 0);
  pci_bus *bus = scope.bus = x_scan(b);
  ASSERT_TRUE(bus);
  pci_dev *d = xdev(bus, 0);
  ASSERT_TRUE(d);
  unsigned long t0 = jiffies;
  u64 seq = log_seq_now();
  EXPECT_EQ(pci_dev_specific_reset(d, 0), 0);
  EXPECT_TRUE(time_after_eq(jiffies, t0 + msecs_to_jiffies(100)));
  EXPECT_EQ(r16(f, PCIE + 8) & 0x8000, 0x8000);
  EXPECT_EQ(logged_since(seq, "transaction is not cleared"), 0);
  // A pending transaction that never clears: reported, and reset anyway.
  w16(f, PCIE + 8, 0);
  w16(f, PCIE + 10, 0x20);
  seq = log_seq_now();
  EXPECT_EQ(pci_dev_specific_reset(d, 0), 0);
  EXPECT_EQ(logged_since(seq, "transaction is not cleared; proceeding with reset anyway"), 1);
  EXPECT_EQ(r16(f, PCIE + 8) & 0x8000, 0x8000);
}

SELFTEST(pci_quirk, chelsio_reset_keeps_msix_on_around_flr) {
  xbus *b = x_new(0x93);
  ASSERT_TRUE(b);
  x_scope scope(b);
  xfn &f = xadd(b, 0, 0, 0x1425, 0x4001, 0, 0x0007);
  xfn &g = xadd(b, 1, PCI_DEVFN(1, 0), 0x1425, 0x4002, 0, 0x0007);
  pci_bus *bus = scope.bus = x_scan(b);
  ASSERT_TRUE(bus);
  pci_dev *d = xdev(bus, 0);
  ASSERT_TRUE(d);
  w16(f, PCI_COMMAND, PCI_COMMAND_MEMORY);
  w16(f, PCIE + 8, 0x2810);  // device control the reset must not lose
  int start = b->nlog;
  unsigned long t0 = jiffies;
  EXPECT_EQ(pci_dev_specific_reset(d, 0), 0);
  EXPECT_TRUE(time_after_eq(jiffies, t0 + msecs_to_jiffies(100)));
  // Bus mastering, then MSI-X enabled and masked, then the FLR, then the
  // state and finally the original command register.
  int cmd = logged_write(b, start, PCI_COMMAND);
  ASSERT_TRUE(cmd >= 0);
  EXPECT_EQ(b->log[cmd].val, (u32)(PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER));
  int msix = logged_write(b, cmd, MSIX + 2);
  ASSERT_TRUE(msix > cmd);
  EXPECT_EQ(b->log[msix].val, 0xc007u);
  int flr = logged_write(b, msix, PCIE + 8);
  ASSERT_TRUE(flr > msix);
  EXPECT_EQ(b->log[flr].val, 0xa810u);
  int restore = logged_write(b, flr + 1, PCIE + 8);  // the saved device control
  ASSERT_TRUE(restore > flr);
  EXPECT_EQ(b->log[restore].val, 0x2810u);
  EXPECT_EQ(b->log[b->nlog - 1].where, PCI_COMMAND);
  EXPECT_EQ(b->log[b->nlog - 1].val, (u32)PCI_COMMAND_MEMORY);
  EXPECT_EQ(r16(f, PCI_COMMAND), PCI_COMMAND_MEMORY);
  // With MSI-X on already (the scan turned it off) its flags word is left
  // alone.
  pci_dev *e = xdev(bus, PCI_DEVFN(1, 0));
  ASSERT_TRUE(e);
  w16(g, MSIX + 2, 0x8007);
  start = b->nlog;
  EXPECT_EQ(pci_dev_specific_reset(e, 0), 0);
  EXPECT_EQ(logged_write(b, start, MSIX + 2), -1);
  flr = logged_write(b, start, PCIE + 8);
  ASSERT_TRUE(flr >= 0);
  EXPECT_EQ(b->log[flr].val, 0x8000u);
  // Through the reset operation, which saves and disables first: the
  // function comes back with its own command register.
  w16(f, PCI_COMMAND, PCI_COMMAND_MEMORY);
  start = b->nlog;
  EXPECT_EQ(pci_reset_function(d), 0);
  EXPECT_TRUE(logged_write(b, start, PCIE + 8) >= 0);
  EXPECT_EQ(r16(f, PCI_COMMAND), PCI_COMMAND_MEMORY);
  EXPECT_FALSE(d->state_saved);
}

SELFTEST(pci_quirk, graphics_reset_through_bar0_registers) {
  xbus *b = x_new(0x94);
  ASSERT_TRUE(b);
  x_scope scope(b);
  xadd(b, 0, 0, 0x8086, 0x0166, 0);
  pci_bus *bus = scope.bus = x_scan(b);
  ASSERT_TRUE(bus);
  pci_dev *d = xdev(bus, 0);
  ASSERT_TRUE(d);
  // No memory BAR: nothing to map.
  u64 seq = log_seq_now();
  EXPECT_EQ(pci_dev_specific_reset(d, 0), -ENOMEM);
  EXPECT_EQ(logged_since(seq, "can't ioremap BAR 0"), 1);
  // BAR 0 over a megabyte of pages the test owns; the resource is kept out
  // of the tree, so removal leaves it alone.
  reg_pages regs(8);
  if (!regs.addr) SELFTEST_SKIP("no megabyte of contiguous memory for the BAR");
  resource *r = &d->resource[0];
  r->start = regs.phys();
  r->end = regs.phys() + (PAGE_SIZE << 8) - 1;
  r->flags = IORESOURCE_MEM;
  *regs.reg(0xc7204) = 0x00000007;
  *regs.reg(0xc7200) = 0x0000ffff;  // sequencer idle: no wait
  seq = log_seq_now();
  int rc = pci_dev_specific_reset(d, 0);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(*regs.reg(0x45010), 0x00000002u);
  EXPECT_EQ(*regs.reg(0xc2004), 0x00000005u);
  EXPECT_EQ(*regs.reg(0xc7204), 0x00000006u);
  EXPECT_EQ(*regs.reg(0xc7200), 0x0000ffffu);
  EXPECT_EQ(*regs.reg(0xd0100), 0x00000002u);
  EXPECT_EQ(logged_since(seq, "timeout during reset"), 0);

  // A sequencer that never goes idle: the reset gives up after ten seconds
  // (the emulator skips the idle time, so the wait costs little), says so,
  // and still finishes the sequence.
  *regs.reg(0xc7200) = 0x80000000;
  *regs.reg(0xd0100) = 0;
  seq = log_seq_now();
  unsigned long start = jiffies;
  rc = pci_dev_specific_reset(d, 0);
  unsigned long waited = jiffies - start;
  r->start = r->end = 0;
  r->flags = 0;
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(logged_since(seq, "timeout during reset"), 1);
  EXPECT_TRUE(waited >= msecs_to_jiffies(10000));
  EXPECT_EQ(*regs.reg(0xd0100), 0x00000002u);
}

// --- the chipset access-control workaround ------------------------------------------

SELFTEST(pci_quirk, chipset_root_port_acs_workaround) {
  reg_pages block(2);  // 16 KiB, so aligned to the register's 16 KiB mask
  if (!block.addr) SELFTEST_SKIP("no 16 KiB of contiguous memory for the register block");
  struct row {
    u16 device;
    int port_type;
    bool block_enabled;
    int want;
    bool flagged;
  } const rows[] = {
      {0x8c10, 4, true, 0, true},
      {0x1d12, 4, true, 0, true},         // an even id of the even-only range
      {0x1d11, 4, true, -ENOTTY, false},  // odd there
      {0x8c10, 0, true, -ENOTTY, false},  // an endpoint, not a root port
      {0x8c20, 4, true, -ENOTTY, false},
      {0x9c1c, 4, true, -ENOTTY, false},
      {0x8c10, 4, false, 0, false},  // the register block is off
  };
  for (const row &r : rows) {
    xbus *b = x_new(0x95);
    ASSERT_TRUE(b);
    x_scope scope(b);
    xfn &rp = xadd(b, 0, PCI_DEVFN(28, 0), 0x8086, r.device, r.port_type);
    xfn &lpc = xadd(b, 1, PCI_DEVFN(31, 0), 0x8086, 0x8c4f, 0);
    w32(lpc, 0xf0, block.phys() | (r.block_enabled ? 1 : 0));
    w32(rp, 0xd8, 0x00000001);
    *block.reg(0x1104) = 0x00000100;  // one peer-decode bit only
    *block.reg(0x1114) = 0x0000013f;
    pci_bus *bus = scope.bus = x_scan(b);
    ASSERT_TRUE(bus);
    pci_dev *d = xdev(bus, PCI_DEVFN(28, 0));
    ASSERT_TRUE(d);
    u64 seq = log_seq_now();
    int start = b->nlog;
    EXPECT_EQ(pci_dev_specific_enable_acs(d), r.want);
    EXPECT_EQ(!!(d->dev_flags & PCI_DEV_FLAGS_ACS_DEVICE_SPECIFIC), r.flagged);
    if (r.flagged) {
      EXPECT_EQ(*block.reg(0x1114), 0x00000100u);
      EXPECT_EQ(logged_since(seq, "Disabling UPDCR peer decodes"), 1);
      EXPECT_EQ(logged_since(seq, "Enabling MPC IRBNCE"), 1);
      EXPECT_EQ(logged_since(seq, "Intel PCH root port ACS workaround enabled"), 1);
      int w = logged_write(b, start, 0xd8);
      ASSERT_TRUE(w >= 0);
      EXPECT_EQ(b->log[w].size, 4);
      EXPECT_EQ(b->log[w].val, 0x04000001u);
    } else {
      EXPECT_EQ(*block.reg(0x1114), 0x0000013fu);
      EXPECT_EQ(r32(rp, 0xd8), 0x00000001u);
      EXPECT_EQ(logged_since(seq, "Failed to enable Intel PCH ACS quirk"), r.want == 0 ? 1 : 0);
    }
  }
  // Both peer-decode bits set: the decodes stay; a set IRBNCE is not
  // written again.
  xbus *b = x_new(0x96);
  ASSERT_TRUE(b);
  x_scope scope(b);
  xfn &rp = xadd(b, 0, PCI_DEVFN(28, 0), 0x8086, 0x3b42, 4);
  w32(rp, 0xd8, 0x04000000);
  xfn &lpc = xadd(b, 1, PCI_DEVFN(31, 0), 0x8086, 0x3b00, 0);
  w32(lpc, 0xf0, block.phys() | 1);
  *block.reg(0x1104) = 0x00000300;
  *block.reg(0x1114) = 0x0000003f;
  pci_bus *bus = scope.bus = x_scan(b);
  ASSERT_TRUE(bus);
  pci_dev *d = xdev(bus, PCI_DEVFN(28, 0));
  ASSERT_TRUE(d);
  int start = b->nlog;
  EXPECT_EQ(pci_dev_specific_enable_acs(d), 0);
  EXPECT_EQ(*block.reg(0x1114), 0x0000003fu);
  EXPECT_EQ(logged_write(b, start, 0xd8), -1);
  EXPECT_TRUE(d->dev_flags & PCI_DEV_FLAGS_ACS_DEVICE_SPECIFIC);
}

SELFTEST(pci_quirk, acs_enable_request_uses_capability_or_device_method) {
  reg_pages block(2);
  if (!block.addr) SELFTEST_SKIP("no 16 KiB of contiguous memory for the register block");
  xbus *b = x_new(0x97);
  ASSERT_TRUE(b);
  x_scope scope(b);
  xfn &rp = xadd(b, 0, PCI_DEVFN(28, 0), 0x8086, 0x8c10, 4);
  xfn &lpc = xadd(b, 1, PCI_DEVFN(31, 0), 0x8086, 0x8c4f, 0);
  w32(lpc, 0xf0, block.phys() | 1);
  // A port with the capability: its supported controls are switched on.
  xfn &acs = xadd(b, 2, PCI_DEVFN(2, 0), 0x1234, 0x0101, 4);
  w32(acs, 0x100, 0x0001000d);
  w16(acs, 0x104, 0x007f);
  pci_bus *bus = scope.bus = x_scan(b);
  ASSERT_TRUE(bus);
  pci_dev *d = xdev(bus, PCI_DEVFN(28, 0)), *e = xdev(bus, PCI_DEVFN(2, 0));
  ASSERT_TRUE(d && e);
  // Nothing asked at addition: nothing done.
  EXPECT_FALSE(d->dev_flags & PCI_DEV_FLAGS_ACS_DEVICE_SPECIFIC);
  EXPECT_EQ(r16(acs, 0x106), 0);
  bool was = pci_acs_enable;
  pci_acs_enable = true;
  pci_enable_acs(d);
  pci_enable_acs(e);
  pci_acs_enable = was;
  EXPECT_TRUE(d->dev_flags & PCI_DEV_FLAGS_ACS_DEVICE_SPECIFIC);
  EXPECT_EQ(r32(rp, 0xd8), 0x04000000u);
  EXPECT_EQ(r16(acs, 0x106), 0x001d);
}

// --- virtual channels -------------------------------------------------------------

constexpr int VC = 0x100, MFVC = 0x200;

// A VC capability with VC0 and VC1, a 32-phase VC arbitration table at
// +0x30 (32 bytes) and a 32-phase, 2-bit port arbitration table for VC0 at
// +0x50 (8 bytes), followed by an MFVC capability with VC0 only: buffers of
// 2 + 32 + (8 + 4) + 4 = 50 and 2 + 4 = 6 bytes.
void add_vc(xfn &f) {
  w32(f, VC, (u32)MFVC << 20 | 1 << 16 | PCI_EXT_CAP_ID_VC);
  w32(f, VC + 4, 0x00000411);       // one extended VC, one low-priority, 2-bit entries
  w32(f, VC + 8, 0x03000002);       // VC table at +0x30, 32 phases
  w32(f, VC + 0x10, 0x05000002);    // VC0: port table at +0x50, 32 phases
  w32(f, MFVC, 1 << 16 | PCI_EXT_CAP_ID_MFVC);
}

void fill_vc(xfn &f) {
  w16(f, VC + 0x0c, 0x0002);
  for (int i = 0; i < 0x20; i += 4) w32(f, VC + 0x30 + i, 0xa0000000u | (u32)i);
  for (int i = 0; i < 8; i += 4) w32(f, VC + 0x50 + i, 0xb0000000u | (u32)i);
  w32(f, VC + 0x14, 0x800200ff);  // VC0 on, port arbitration selected
  w32(f, VC + 0x20, 0x81000002);  // VC1 on, id 1, TC1
  w32(f, MFVC + 0x14, 0x800000ff);
}

void clear_vc(xfn &f) {
  w16(f, VC + 0x0c, 0);
  memset(&f.cfg[VC + 0x30], 0, 0x28);
  w32(f, VC + 0x14, 0);
  w32(f, VC + 0x20, 0);
  w32(f, MFVC + 0x14, 0);
}

SELFTEST(pci_vc, save_and_restore_reload_tables_and_enable_vcs) {
  xbus *b = x_new(0x98);
  ASSERT_TRUE(b);
  x_scope scope(b);
  xfn &f = xadd(b, 0, 0, 0x1234, 0x0102, 4);  // a root port: the upstream end of its link
  add_vc(f);
  pci_bus *bus = scope.bus = x_scan(b);
  ASSERT_TRUE(bus);
  pci_dev *d = xdev(bus, 0);
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->cfg_size == 4096);
  fill_vc(f);
  EXPECT_EQ(pci_save_state(d), 0);
  clear_vc(f);
  u64 seq = log_seq_now();
  int start = b->nlog;
  pci_restore_state(d);
  // Port control first, with the table load requested after the table.
  int ctrl = logged_write(b, start, VC + 0x0c);
  ASSERT_TRUE(ctrl >= 0);
  EXPECT_EQ(b->log[ctrl].val, 0x0002u);
  int table = logged_write(b, ctrl, VC + 0x30);
  ASSERT_TRUE(table > ctrl);
  int load = logged_write(b, table, VC + 0x0c);
  ASSERT_TRUE(load > table);
  EXPECT_EQ(b->log[load].val, 0x0003u);
  for (int i = 0; i < 0x20; i += 4) EXPECT_EQ(r32(f, VC + 0x30 + i), 0xa0000000u | (u32)i);
  for (int i = 0; i < 8; i += 4) EXPECT_EQ(r32(f, VC + 0x50 + i), 0xb0000000u | (u32)i);
  // VC0: written with the current (off) enable bit, the port table loaded,
  // then enabled; VC1 and the MFVC's VC0 enabled the same way.
  int vc0 = logged_write(b, start, VC + 0x14);
  ASSERT_TRUE(vc0 >= 0);
  EXPECT_EQ(b->log[vc0].val, 0x000200ffu);
  int vc0_load = logged_write(b, vc0 + 1, VC + 0x14);
  ASSERT_TRUE(vc0_load > vc0);
  EXPECT_EQ(b->log[vc0_load].val, 0x000300ffu);
  EXPECT_EQ(r32(f, VC + 0x14), 0x800300ffu);
  int vc1 = logged_write(b, start, VC + 0x20);
  ASSERT_TRUE(vc1 >= 0);
  EXPECT_EQ(b->log[vc1].val, 0x01000002u);
  EXPECT_EQ(r32(f, VC + 0x20), 0x81000002u);
  EXPECT_EQ(r32(f, MFVC + 0x14), 0x800000ffu);
  // The MFVC capability comes first.
  EXPECT_TRUE(logged_write(b, start, MFVC + 0x14) < vc0);
  EXPECT_EQ(logged_since(seq, "failed to load"), 0);
  EXPECT_EQ(logged_since(seq, "negotiation stuck pending"), 0);
  // A VC whose negotiation never ends is reported by its id.
  fill_vc(f);
  EXPECT_EQ(pci_save_state(d), 0);
  w32(f, VC + 0x20, 0);
  f.cfg[VC + 0x26] = 0x02;
  seq = log_seq_now();
  pci_restore_state(d);
  EXPECT_EQ(logged_since(seq, "VC1 negotiation stuck pending"), 1);
  EXPECT_EQ(logged_since(seq, "VC0 negotiation stuck pending"), 0);
}

// The first logged write at `where` of the function at busnr from `from`.
int logged_write_of(const xbus *b, int from, u8 busnr, int where) {
  for (int i = from; i < b->nlog; i++)
    if (b->log[i].busnr == busnr && b->log[i].where == where) return i;
  return -1;
}

SELFTEST(pci_vc, enabling_a_vc_enables_its_partner_on_the_bridge_first) {
  xbus *b = x_new(0x9a);
  ASSERT_TRUE(b);
  x_scope scope(b);
  // A root port on bus 0 whose VC1 carries id 1, and behind it a function
  // that is again the upstream end of a link, with VC0 and VC1 (id 1).
  xfn &br = xadd(b, 0, 0, 0x1234, 0x0104, 4);
  br.cfg[0x0e] = 1;
  w32(br, 8, 0x060400u << 8);
  w32(br, VC, 1 << 16 | PCI_EXT_CAP_ID_VC);
  w32(br, VC + 4, 0x00000001);
  w32(br, VC + 0x20, 0x81000002);  // on: turned off, then on again
  xfn &f = xadd(b, 1, 0, 0x1234, 0x0105, 4);
  f.busnr = 1;
  w32(f, VC, 1 << 16 | PCI_EXT_CAP_ID_VC);
  w32(f, VC + 4, 0x00000001);
  pci_bus *bus = scope.bus = x_scan(b);
  ASSERT_TRUE(bus);
  ASSERT_TRUE(bus->devices.next != &bus->devices);
  pci_dev *bridge = xdev(bus, 0);
  ASSERT_TRUE(bridge && bridge->subordinate && bridge->subordinate->number == 1);
  pci_dev *d = xdev(bridge->subordinate, 0);
  ASSERT_TRUE(d);
  w32(f, VC + 0x20, 0x81000002);
  EXPECT_EQ(pci_save_state(d), 0);
  w32(f, VC + 0x20, 0);
  int start = b->nlog;
  pci_restore_state(d);
  int off = logged_write_of(b, start, 0, VC + 0x20);
  ASSERT_TRUE(off >= 0);
  EXPECT_EQ(b->log[off].val, 0x01000002u);
  int on = logged_write_of(b, off + 1, 0, VC + 0x20);
  ASSERT_TRUE(on > off);
  EXPECT_EQ(b->log[on].val, 0x81000002u);
  // The function's own control: first with its current (off) enable bit,
  // then enabled after its partner.
  int mine = logged_write_of(b, start, 1, VC + 0x20);
  EXPECT_TRUE(mine >= 0 && mine < off);
  EXPECT_EQ(b->log[mine].val, 0x01000002u);
  int enabled = -1;
  for (int i = on; i < b->nlog; i++)
    if (b->log[i].busnr == 1 && b->log[i].where == VC + 0x20 && b->log[i].val == 0x81000002u) enabled = i;
  EXPECT_TRUE(enabled > on);
  EXPECT_EQ(r32(f, VC + 0x20), 0x81000002u);
  EXPECT_EQ(r32(br, VC + 0x20), 0x81000002u);
}

SELFTEST(pci_vc, buffer_of_another_size_changes_nothing) {
  xbus *b = x_new(0x99);
  ASSERT_TRUE(b);
  x_scope scope(b);
  xfn &f = xadd(b, 0, 0, 0x1234, 0x0103, 4);
  add_vc(f);
  pci_bus *bus = scope.bus = x_scan(b);
  ASSERT_TRUE(bus);
  pci_dev *d = xdev(bus, 0);
  ASSERT_TRUE(d);
  fill_vc(f);
  EXPECT_EQ(pci_save_state(d), 0);
  clear_vc(f);
  // Two extended VCs now: the buffer made for one is 4 bytes short.
  w32(f, VC + 4, 0x00000412);
  u64 seq = log_seq_now();
  int start = b->nlog;
  pci_restore_state(d);
  EXPECT_EQ(logged_since(seq, "VC save buffer size does not match @0x100"), 1);
  int vc_writes = 0;
  for (int i = start; i < b->nlog; i++) vc_writes += b->log[i].where >= VC && b->log[i].where < MFVC;
  EXPECT_EQ(vc_writes, 0);
  EXPECT_EQ(r32(f, VC + 0x30), 0u);
  EXPECT_EQ(r32(f, VC + 0x14), 0u);
  EXPECT_EQ(r32(f, MFVC + 0x14), 0x800000ffu);  // its own buffer still fits
  // Saving fails the same way, and says which capability.
  seq = log_seq_now();
  EXPECT_EQ(pci_save_state(d), -ENOMEM);
  EXPECT_EQ(logged_since(seq, "VC save buffer size does not match @0x100"), 1);
  EXPECT_EQ(logged_since(seq, "VC save unsuccessful pci_save_vc_state"), 1);
}

}  // namespace
