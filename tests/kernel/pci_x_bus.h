// A software PCI bus for self-tests whose functions have the whole
// 4096-byte configuration space, sit on any bus number and devfn, and log
// every configuration write; BAR registers read 0 and drop writes.
#pragma once
#include <veska/pci.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <mips/pci.h>

#include "../../drivers/pci/pci_regs.h"

namespace {

// Backs configuration accesses with byte arrays in memory, so a test can plant capabilities and
// inspect what gets written. A test takes an xbus from x_new, fills slots with xadd, calls x_scan
// and stores the bus in an x_scope, which tears it down. Accesses come in through x_read and
// x_write, which reach the xbus from the bus's sysdata and pick the function by bus number and
// devfn.
struct xfn {
  bool present;
  u8 busnr;
  unsigned devfn;
  u8 cfg[4096];
};

struct xwrite {
  u8 busnr, devfn;
  u16 where;
  u8 size;
  u32 val;
};

struct xbus {
  pci_host_controller hose;
  resource mem;
  xfn fn[3];
  xwrite log[128];
  int nlog;
};

inline xbus *xb_of(pci_bus *bus) { return container_of((pci_host_controller *)bus->sysdata, xbus, hose); }

inline xfn *xfind(xbus *b, pci_bus *bus, unsigned devfn) {
  for (xfn &f : b->fn)
    if (f.present && f.busnr == bus->number && f.devfn == devfn) return &f;
  return nullptr;
}

// No BAR is implemented: BAR registers read 0 and drop writes.
inline bool is_bar(const xfn &f, int where) {
  // The low seven bits of the header type choose the layout; bit 7 is the multi-function flag. A
  // bridge has only two BARs, so 0x18, its bus number registers, must stay writable there, while
  // on an ordinary function 0x18 is still a BAR.
  if ((f.cfg[0x0e] & 0x7f) == 1) return (where >= 0x10 && where < 0x18) || (where >= 0x38 && where < 0x3c);
  return (where >= 0x10 && where < 0x28) || (where >= 0x30 && where < 0x34);
}

inline int x_read(pci_bus *bus, unsigned devfn, int where, int size, u32 *val) {
  xfn *f = xfind(xb_of(bus), bus, devfn);
  if (!f) {
    *val = 0xffffffff;
    return PCIBIOS_DEVICE_NOT_FOUND;
  }
  u32 v = 0;
  for (int i = 0; i < size; i++) v |= (u32)f->cfg[where + i] << (8 * i);
  *val = v;
  return 0;
}

inline int x_write(pci_bus *bus, unsigned devfn, int where, int size, u32 val) {
  xbus *b = xb_of(bus);
  xfn *f = xfind(b, bus, devfn);
  if (!f) return PCIBIOS_DEVICE_NOT_FOUND;
  // Logged before the BAR test, so dropped BAR writes show up too. Once 128 entries are in, later
  // writes still reach cfg but leave no entry.
  if (b->nlog < (int)ARRAY_SIZE(b->log)) b->log[b->nlog++] = {f->busnr, (u8)devfn, (u16)where, (u8)size, val};
  if (is_bar(*f, where)) return 0;
  for (int i = 0; i < size; i++) f->cfg[where + i] = (u8)(val >> (8 * i));
  return 0;
}

inline pci_ops x_ops = {.map_bus = nullptr, .read = x_read, .write = x_write};

inline void w16(xfn &f, int off, u16 v) {
  f.cfg[off] = v & 0xff;
  f.cfg[off + 1] = v >> 8;
}
inline void w32(xfn &f, int off, u32 v) {
  w16(f, off, v & 0xffff);
  w16(f, off + 2, v >> 16);
}
inline u16 r16(const xfn &f, int off) { return (u16)(f.cfg[off] | f.cfg[off + 1] << 8); }
inline u32 r32(const xfn &f, int off) { return r16(f, off) | (u32)r16(f, off + 2) << 16; }

inline constexpr int PCIE = 0x40, MSIX = 0x60;

// A PCI Express function of the given port type, with an MSI-X capability
// when msix_flags is not 0 (its flags word).
inline xfn &xadd(xbus *b, int slot, unsigned devfn, u16 vendor, u16 device, int port_type, u16 msix_flags = 0) {
  // The memset leaves busnr 0; a function behind a bridge needs its busnr set through the returned
  // reference before the scan.
  xfn &f = b->fn[slot];
  memset(&f, 0, sizeof f);
  f.present = true;
  f.devfn = devfn;
  w16(f, 0, vendor);
  w16(f, 2, device);
  w32(f, 8, 0x028000u << 8);
  // Status bit 4 announces a capability list; without it the pointer at 0x34 is not followed.
  w16(f, 0x06, 0x10);
  f.cfg[0x34] = PCIE;
  f.cfg[PCIE] = PCI_CAP_ID_EXP;
  f.cfg[PCIE + 1] = msix_flags ? MSIX : 0;
  // Capability version 2 with the port type in bits 4 to 7: type 4 gives 0x42.
  w16(f, PCIE + 2, (u16)(2 | port_type << 4));
  if (msix_flags) {
    f.cfg[MSIX] = PCI_CAP_ID_MSIX;
    w16(f, MSIX + 2, msix_flags);
  }
  return f;
}

inline xbus *x_new(unsigned index) {
  xbus *b = (xbus *)kzalloc(sizeof(xbus), GFP_KERNEL);
  if (!b) return nullptr;
  b->hose.index = index;
  b->hose.pci_ops_ = &x_ops;
  return b;
}

inline pci_bus *x_scan(xbus *b) {
  LIST_HEAD(resources);
  b->mem = {0x20000000, 0x2fffffff, "xbus mem", IORESOURCE_MEM, nullptr, nullptr, nullptr};
  pci_add_resource(&resources, &b->mem);
  pci_bus *bus = pci_scan_root_bus(nullptr, 0, &x_ops, &b->hose, &resources);
  if (!bus) pci_free_resource_list(&resources);
  return bus;
}

// Owns the xbus. The bus goes first, because its sysdata and memory resource lie inside the xbus;
// with bus still null only the memory is freed.
struct [[nodiscard]] x_scope {
  xbus *b;
  pci_bus *bus = nullptr;
  explicit x_scope(xbus *xb) : b(xb) {}
  x_scope(const x_scope &) = delete;
  x_scope &operator=(const x_scope &) = delete;
  ~x_scope() {
    if (bus) {
      pci_stop_root_bus(bus);
      pci_remove_root_bus(bus);
    }
    kfree(b);
  }
};

// The reference is dropped before returning, so the pointer is borrowed and good only while the
// device stays on the bus.
inline pci_dev *xdev(pci_bus *bus, unsigned devfn) {
  pci_dev *d = pci_get_slot(bus, devfn);
  pci_dev_put(d);
  return d;
}

// The index of the first logged write at `where` from index `from`, or -1.
inline int logged_write(const xbus *b, int from, int where) {
  for (int i = from; i < b->nlog; i++)
    if (b->log[i].where == where) return i;
  return -1;
}

}  // namespace
