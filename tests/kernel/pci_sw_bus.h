// A software PCI bus for self-tests: configuration-space arrays behind a
// pci_ops that counts its calls, for functions the emulator does not model.
#pragma once
#include <veska/pci.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <mips/pci.h>

namespace {

// --- a software bus ---------------------------------------------------------------

// One function's configuration space: bytes, and per BAR register the bits
// a write keeps (the rest read as `fixed`).
struct sw_fn {
  bool present;
  u8 cfg[256];
  u32 bar_mask[7];  // BARs 0-5 and the ROM register
  u32 bar_fixed[7];
};

struct sw_bus {
  pci_host_controller hose;
  resource mem, io;
  sw_fn fn[32];  // devfn 0..31 (devices 0-3)
  u32 identity_override[32];
  int reads, writes;
  int last_size;
};

inline sw_bus *swb;

inline int bar_index(int where) {
  if (where >= 0x10 && where < 0x28) return (where - 0x10) / 4;
  if (where == 0x30) return 6;
  return -1;
}

inline sw_bus *sw_of(pci_bus *bus) { return container_of((pci_host_controller *)bus->sysdata, sw_bus, hose); }

inline int sw_read(pci_bus *bus, unsigned devfn, int where, int size, u32 *val) {
  sw_bus *swb = sw_of(bus);
  swb->reads++;
  swb->last_size = size;
  // Only the root segment is modelled: behind a bridge nothing answers.
  if (devfn >= 32 || !swb->fn[devfn].present || bus->number != 0) {
    *val = 0xffffffff;
    return PCIBIOS_DEVICE_NOT_FOUND;
  }
  if (where >= 256) {
    *val = 0xffffffff;
    return 0;
  }
  const u8 *c = swb->fn[devfn].cfg;
  u32 v = 0;
  for (int i = 0; i < size; i++) v |= (u32)c[where + i] << (8 * i);
  if (where == 0 && size == 4 && swb->identity_override[devfn]) v = swb->identity_override[devfn];
  *val = v;
  return 0;
}

inline int sw_write(pci_bus *bus, unsigned devfn, int where, int size, u32 val) {
  sw_bus *swb = sw_of(bus);
  swb->writes++;
  if (devfn >= 32 || !swb->fn[devfn].present || bus->number != 0) return PCIBIOS_DEVICE_NOT_FOUND;
  if (where >= 256) return 0;
  sw_fn &f = swb->fn[devfn];
  int bar = bar_index(where & ~3);
  if (bar >= 0 && size == 4) {
    u32 v = (val & f.bar_mask[bar]) | f.bar_fixed[bar];
    for (int i = 0; i < 4; i++) f.cfg[where + i] = (u8)(v >> (8 * i));
    return 0;
  }
  for (int i = 0; i < size; i++) f.cfg[where + i] = (u8)(val >> (8 * i));
  return 0;
}

inline pci_ops sw_ops = {.map_bus = nullptr, .read = sw_read, .write = sw_write};

inline void put16(sw_fn &f, int off, u16 v) {
  f.cfg[off] = v & 0xff;
  f.cfg[off + 1] = v >> 8;
}
inline void put32(sw_fn &f, int off, u32 v) {
  put16(f, off, v & 0xffff);
  put16(f, off + 2, v >> 16);
}

inline sw_fn &sw_add(unsigned devfn, u16 vendor, u16 device, u32 class_, u8 hdr = 0) {
  sw_fn &f = swb->fn[devfn];
  memset(&f, 0, sizeof f);
  f.present = true;
  put16(f, 0, vendor);
  put16(f, 2, device);
  put32(f, 8, class_ << 8);
  f.cfg[0x0e] = hdr;
  return f;
}

// A fresh software bus in domain `index`, the one sw_add fills; the buses
// of earlier cases stay.
inline sw_bus *sw_new(unsigned index) {
  sw_bus *b = (sw_bus *)kzalloc(sizeof(sw_bus), GFP_KERNEL);
  if (!b) return nullptr;
  b->hose.index = index;
  b->hose.need_domain_info = 1;  // /proc/bus/pci names its directory DDDD:BB
  b->hose.pci_ops_ = &sw_ops;
  swb = b;
  return b;
}

// Scanned through the operations the bus was made with (sw_ops unless a
// case wraps them).
inline pci_bus *sw_scan(sw_bus *b) {
  LIST_HEAD(resources);
  b->mem = {0x20000000, 0x2fffffff, "sw mem", IORESOURCE_MEM, nullptr, nullptr, nullptr};
  pci_add_resource(&resources, &b->mem);
  pci_bus *bus = pci_scan_root_bus(nullptr, 0, b->hose.pci_ops_, &b->hose, &resources);
  if (!bus) pci_free_resource_list(&resources);
  return bus;
}

// Removes a case's software bus with everything on it when the case ends,
// so the smallest boards keep their memory.
struct [[nodiscard]] sw_scope {
  sw_bus *b;
  pci_bus *bus = nullptr;
  explicit sw_scope(sw_bus *sb) : b(sb) {}
  sw_scope(const sw_scope &) = delete;
  sw_scope &operator=(const sw_scope &) = delete;
  ~sw_scope() {
    if (bus) {
      pci_stop_root_bus(bus);
      pci_remove_root_bus(bus);
    }
    kfree(b);
  }
};

inline pci_dev *find(pci_bus *bus, unsigned devfn) {
  pci_dev *d = pci_get_slot(bus, devfn);
  pci_dev_put(d);
  return d;
}

}  // namespace
