// Enumeration: root buses with their host windows, the scan of slots and
// functions, the set-up of each function's header, bus numbering behind
// bridges, BAR sizing and the reading of bridge windows.
#include <veska/pci.h>

#include <veska/bug.h>
#include <veska/delay.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>

#include "pci.h"
#include "pci_regs.h"

// Finds the PCI functions below a host bridge and builds the tree of buses and devices for them.
// pci_create_root_bus makes the top bus and moves the host windows to its bridge;
// pci_scan_child_bus then probes the slots, and pci_scan_bridge gives a bridge its child bus and
// scans that in turn, so the walk goes depth first. pci_setup_device reads a found function's
// header and sizes its BARs. BAR and window values are translated through the host bridge's window
// list, so that list must be filled before a scan starts.
constinit list_head pci_root_buses = LIST_HEAD_INIT(pci_root_buses);
// Held for writing while a bus is linked into pci_root_buses or into its parent's children list.
// The linking comes last in the creation of a bus, so a walker of those lists meets only buses
// that are already set up.
constinit DECLARE_RWSEM(pci_bus_sem);

namespace {

// Reached through pci_lock_rescan_remove and pci_unlock_rescan_remove; the rescan functions below
// do not take it themselves.
constinit DEFINE_MUTEX(pci_rescan_remove_lock);

// The range pci_scan_bus hands in for every bus it creates. pci_create_root_bus takes only the end
// from it and builds the range in the bus's own busn_res, so this object is not linked into a tree
// there.
constinit resource busn_resource = {
    .start = 0, .end = 255, .name = "PCI busn", .flags = IORESOURCE_BUS,
    .parent = nullptr, .sibling = nullptr, .child = nullptr};

// Per-domain roots of the bus-number trees, created on first use.
struct pci_domain_busn_res {
  list_head list;
  // Handed out by address as the parent of root bus ranges, so an entry must not move or go away
  // while such a range hangs from it.
  resource res;
  int domain_nr;
};
constinit list_head pci_domain_busn_res_list = LIST_HEAD_INIT(pci_domain_busn_res_list);

// Searches the list and appends a 00-ff range for a domain seen for the first time. With one tree
// per domain, two domains can both have a bus 00 without a conflict. Null means the allocation
// failed; pci_bus_insert_busn_res then leaves the bus range without a parent.
resource *get_pci_domain_busn_res(int domain_nr) {
  pci_domain_busn_res *r;
  list_for_each_entry(r, &pci_domain_busn_res_list, list) {
    if (r->domain_nr == domain_nr) return &r->res;
  }
  r = (pci_domain_busn_res *)kzalloc(sizeof(*r), GFP_KERNEL);
  if (!r) return nullptr;
  r->domain_nr = domain_nr;
  r->res.start = 0;
  r->res.end = 0xff;
  r->res.flags = IORESOURCE_BUS | IORESOURCE_PCI_FIXED;
  r->res.name = "PCI busn";
  list_add_tail(&r->list, &pci_domain_busn_res_list);
  return &r->res;
}

// Runs through pcibus_class when the last reference to the bus's device goes. The bridge reference
// dropped here is the one taken with get_device at creation. The device is embedded in the bus, so
// the kfree has to come last.
void release_pcibus_dev(device *dev) {
  pci_bus *bus = to_pci_bus(dev);
  put_device(bus->bridge);
  pci_bus_remove_resources(bus);
  pci_release_bus_of_node(bus);
  kfree(bus);
}

// kzalloc has zeroed pointers, flags and numbers, so only list heads and speeds need a value. 0xff
// is also what the speed tables below hold for codes that have no speed.
pci_bus *pci_alloc_bus(pci_bus *parent) {
  pci_bus *b = (pci_bus *)kzalloc(sizeof(*b), GFP_KERNEL);
  if (!b) return nullptr;
  INIT_LIST_HEAD(&b->node);
  INIT_LIST_HEAD(&b->children);
  INIT_LIST_HEAD(&b->devices);
  INIT_LIST_HEAD(&b->slots);
  INIT_LIST_HEAD(&b->resources);
  b->max_bus_speed = 0xff;
  b->cur_bus_speed = 0xff;
  if (parent) b->msi = parent->msi;
  return b;
}

// The hook runs first, while the windows and the bridge still exist; the bridge embeds the device
// being released, so it is freed last.
void pci_release_host_bridge_dev(device *dev) {
  pci_host_bridge *bridge = to_pci_host_bridge(dev);
  if (bridge->release_fn) bridge->release_fn(bridge);
  pci_free_resource_list(&bridge->windows);
  kfree(bridge);
}

pci_host_bridge *pci_alloc_host_bridge(pci_bus *b) {
  pci_host_bridge *bridge = (pci_host_bridge *)kzalloc(sizeof(*bridge), GFP_KERNEL);
  if (!bridge) return nullptr;
  INIT_LIST_HEAD(&bridge->windows);
  bridge->bus = b;
  return bridge;
}

// Both tables are indexed with a value masked to four bits, so their 16 entries cover every
// possible index.
constexpr u8 pcix_bus_speed[] = {0xff, 0x02, 0x03, 0x04, 0xff, 0x05, 0x06, 0x07,
                                 0xff, 0x09, 0x0a, 0x0b, 0xff, 0x11, 0x12, 0x13};
constexpr u8 pcie_link_speed[] = {0xff, 0x14, 0x15, 0x16, 0xff, 0xff, 0xff, 0xff,
                                  0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// The highest rate bit set wins, and AGP3 mode moves the index up by two. Without agp3, bits 3
// give index 2, code 0x0e. With agp3, bit 1 gives 1 + 2 = 3, code 0x0f, and bit 4 gives 3 + 2 = 5,
// which is past the table and is turned into index 0.
u8 agp_speed(int agp3, int agpstat) {
  int index = 0;
  if (agpstat & 4)
    index = 3;
  else if (agpstat & 2)
    index = 2;
  else if (agpstat & 1)
    index = 1;
  if (agp3) {
    index += 2;
    if (index == 5) index = 0;
  }
  static constexpr u8 codes[] = {0x0c, 0x0d, 0x0e, 0x0f, 0x10};
  return codes[index];
}

// Needs bus->self. The checks run from AGP to PCI-X to PCI Express, and a later match overwrites
// an earlier one, except that PCI-X returns before the PCI Express check. A bridge with none of
// these capabilities leaves both speeds at the 0xff set by pci_alloc_bus.
void pci_set_bus_speed(pci_bus *bus) {
  pci_dev *bridge = bus->self;
  int pos = pci_find_capability(bridge, PCI_CAP_ID_AGP);
  if (!pos) pos = pci_find_capability(bridge, PCI_CAP_ID_AGP3);
  if (pos) {
    u32 agpstat, agpcmd;
    pci_read_config_dword(bridge, pos + 4, &agpstat);
    // The rates on offer come from the status word and the one in use from the command word, but
    // the mode bit (8) is taken from the status in both calls.
    bus->max_bus_speed = agp_speed(agpstat & 8, agpstat & 7);
    pci_read_config_dword(bridge, pos + 8, &agpcmd);
    bus->cur_bus_speed = agp_speed(agpstat & 8, agpcmd & 7);
  }
  pos = pci_find_capability(bridge, PCI_CAP_ID_PCIX);
  if (pos) {
    u16 status;
    pci_read_config_word(bridge, pos + 2, &status);
    u8 max;
    // The tests go from the highest code down, and the first hit counts: a status of 0x4002 gives
    // 0x0b, not the 0x04 that bit 0x0002 alone would give.
    if (status & 0x8000)
      max = 0x13;
    else if (status & 0x4000)
      max = 0x0b;
    else if (status & 0x0002)
      max = ((status & 0x3000) >> 12) == 2 ? 0x07 : 0x04;
    else
      max = 0x02;
    bus->max_bus_speed = max;
    // Bits 6 to 9 hold the current mode: a status of 0x00c0 gives index 3, so code 0x04.
    bus->cur_bus_speed = pcix_bus_speed[(status >> 6) & 0xf];
    return;
  }
  if (pci_is_pcie(bridge)) {
    u32 linkcap;
    u16 linksta;
    pcie_capability_read_dword(bridge, 12, &linkcap);
    bus->max_bus_speed = pcie_link_speed[linkcap & 0xf];
    pcie_capability_read_word(bridge, 18, &linksta);
    pcie_update_link_speed(bus, linksta);
  }
}

// Devices whose identity register reads one of these are not there.
bool pci_bus_crs_vendor_id(u32 l) { return (l & 0xffff) == 0x0001; }

// Must run before anything that asks for the port type or has_secondary_link. Without the
// capability all the fields set here stay at zero.
void set_pcie_port_type(pci_dev *pdev) {
  int pos = pci_find_capability(pdev, PCI_CAP_ID_EXP);
  if (!pos) return;
  pdev->pcie_cap = (u8)pos;
  u16 reg16;
  pci_read_config_word(pdev, pos + 2, &reg16);
  pdev->pcie_flags_reg = reg16;
  u32 devcap;
  pci_read_config_dword(pdev, pos + 4, &devcap);
  pdev->pcie_mpss = devcap & 7;
  int type = pci_pcie_type(pdev);
  // Real links and a switch's internal buses alternate along a path. Types 4 and 8 have the link
  // on their far side; for types 5 and 6 it depends on the bridge above: if the link is not below
  // that one, it is below this one. The bridge above must therefore be set up first, as the
  // depth-first scan does.
  if (type == 4 || type == 8) {
    pdev->has_secondary_link = 1;
  } else if (type == 5 || type == 6) {
    pci_dev *parent = pci_upstream_bridge(pdev);
    if (parent && !parent->has_secondary_link) pdev->has_secondary_link = 1;
  }
}

void set_pcie_hotplug_bridge(pci_dev *pdev) {
  u32 reg32;
  pcie_capability_read_dword(pdev, 20, &reg32);
  if (reg32 & 0x40) pdev->is_hotplug_bridge = 1;
}

// Records where the two capabilities are (0 when absent) and clears the enable bit of each, so a
// function starts with message interrupts off whatever state it was found in.
void pci_msi_setup_pci_dev(pci_dev *dev) {
  dev->msi_cap = (u8)pci_find_capability(dev, PCI_CAP_ID_MSI);
  if (dev->msi_cap) {
    u16 ctrl;
    pci_read_config_word(dev, dev->msi_cap + 2, &ctrl);
    pci_write_config_word(dev, dev->msi_cap + 2, ctrl & ~0x1);
  }
  dev->msix_cap = (u8)pci_find_capability(dev, PCI_CAP_ID_MSIX);
  if (dev->msix_cap) {
    u16 ctrl;
    pci_read_config_word(dev, dev->msix_cap + 2, &ctrl);
    pci_write_config_word(dev, dev->msix_cap + 2, ctrl & ~0x8000);
  }
}

void pci_read_irq(pci_dev *dev) {
  u8 irq;
  pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &irq);
  dev->pin = irq;
  // Pin 0 means that the function uses no interrupt pin; the line register is then not read and
  // irq becomes 0.
  if (irq) pci_read_config_byte(dev, PCI_INTERRUPT_LINE, &irq);
  dev->irq = irq;
}

// The release hook of pci_dev_type. It drops the bus reference that pci_alloc_dev took, so a bus
// cannot be freed while one of its devices still exists. kfree accepts a null driver_override.
void pci_release_dev(device *dev) {
  pci_dev *pci = to_pci_dev(dev);
  pci_vpd_release(pci);
  pci_release_rom_copy(pci);
  pci_free_cap_save_buffers(pci);
  pci_release_of_node(pci);
  pci_bus_put(pci->bus);
  kfree(pci->driver_override);
  kfree(pci);
}

// True when only device 0 can answer on the bus, because the bus is a point-to-point link.
// pci_scan_slot uses this to skip the other 31 slots. PCI_SCAN_ALL_PCIE_DEVS lifts the rule for
// links below other ports, but not below type 4.
bool pci_bus_one_child(pci_bus *bus) {
  pci_dev *parent = bus->self;
  if (!parent || !pci_is_pcie(parent)) return false;
  if (pci_pcie_type(parent) == 4) return true;
  if (parent->has_secondary_link && !(pci_flags & PCI_SCAN_ALL_PCIE_DEVS)) return true;
  return false;
}

// The next function of a multi-function or ARI device, or -1.
int next_fn(pci_bus *bus, pci_dev *dev, unsigned fn) {
  pci_dev *bridge = bus->self;
  // With ARI the functions form a chain, with the next number in the upper byte: a cap of 0x0300
  // leads to function 3. A null dev has no link to follow, and a number not above fn ends the
  // walk, so a chain that points back cannot loop for ever.
  if (bridge && bridge->ari_enabled) {
    if (!dev) return -1;
    int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ARI);
    if (!pos) return -1;
    u16 cap;
    pci_read_config_word(dev, pos + 4, &cap);
    unsigned next = cap >> 8;
    if (next <= fn) return -1;
    return (int)next;
  }
  // Without ARI the numbers simply count up to 7: from 0 comes 1, and from 7 comes 8 % 8 = 0,
  // which is turned into -1. A null dev does not end the walk, since a multi-function device may
  // have gaps in its numbers.
  if (!dev || dev->multifunction) return (fn + 1) % 8 ? (int)((fn + 1) % 8) : -1;
  return -1;
}

// The window registers keep only the upper address bits, so the limit names the start of the last
// block and the granularity less one is added to reach its end. With 4 KiB blocks, base 0x20 and
// limit 0x30 become 0x2000 to 0x3fff.
void pci_read_bridge_io(pci_bus *child) {
  pci_dev *dev = child->self;
  unsigned long io_mask = PCI_IO_RANGE_MASK, io_granularity = 0x1000;
  if (dev->io_window_1k) {
    io_mask = PCI_IO_1K_RANGE_MASK;
    io_granularity = 0x400;
  }
  resource *res = child->resource[0];
  u8 io_base_lo, io_limit_lo;
  pci_read_config_byte(dev, PCI_IO_BASE, &io_base_lo);
  pci_read_config_byte(dev, PCI_IO_LIMIT, &io_limit_lo);
  unsigned long base = (io_base_lo & io_mask) << 8;
  unsigned long limit = (io_limit_lo & io_mask) << 8;
  // Only a bridge that reports 32-bit I/O addressing has the upper halves; otherwise the window
  // lies in the first 64 KiB.
  if ((io_base_lo & PCI_IO_RANGE_TYPE_MASK) == PCI_IO_RANGE_TYPE_32) {
    u16 io_base_hi, io_limit_hi;
    pci_read_config_word(dev, PCI_IO_BASE_UPPER16, &io_base_hi);
    pci_read_config_word(dev, PCI_IO_LIMIT_UPPER16, &io_limit_hi);
    base |= ((unsigned long)io_base_hi << 16);
    limit |= ((unsigned long)io_limit_hi << 16);
  }
  // A base above the limit is how a bridge expresses a closed window; the resource is then left as
  // it was.
  if (base <= limit) {
    res->flags = (io_base_lo & PCI_IO_RANGE_TYPE_MASK) | IORESOURCE_IO;
    pci_bus_region region = {base, limit + io_granularity - 1};
    pcibios_bus_to_resource(dev->bus, res, &region);
    dev_printk(KERN_DEBUG, &dev->dev, "  bridge window %pR\n", res);
  }
}

// Same scheme as the I/O window with 1 MiB blocks: base 0xfea0 and limit 0xfeb0 become 0xfea00000
// to 0xfebfffff.
void pci_read_bridge_mmio(pci_bus *child) {
  pci_dev *dev = child->self;
  resource *res = child->resource[1];
  u16 mem_base_lo, mem_limit_lo;
  pci_read_config_word(dev, PCI_MEMORY_BASE, &mem_base_lo);
  pci_read_config_word(dev, PCI_MEMORY_LIMIT, &mem_limit_lo);
  unsigned long base = ((unsigned long)mem_base_lo & PCI_MEMORY_RANGE_MASK) << 16;
  unsigned long limit = ((unsigned long)mem_limit_lo & PCI_MEMORY_RANGE_MASK) << 16;
  if (base <= limit) {
    res->flags = (mem_base_lo & PCI_MEMORY_RANGE_TYPE_MASK) | IORESOURCE_MEM;
    pci_bus_region region = {base, limit + 0xfffff};
    pcibios_bus_to_resource(dev->bus, res, &region);
    dev_printk(KERN_DEBUG, &dev->dev, "  bridge window %pR\n", res);
  }
}

void pci_read_bridge_mmio_pref(pci_bus *child) {
  pci_dev *dev = child->self;
  resource *res = child->resource[2];
  u16 mem_base_lo, mem_limit_lo;
  pci_read_config_word(dev, PCI_PREF_MEMORY_BASE, &mem_base_lo);
  pci_read_config_word(dev, PCI_PREF_MEMORY_LIMIT, &mem_limit_lo);
  u64 base64 = (mem_base_lo & PCI_PREF_RANGE_MASK) << 16;
  u64 limit64 = (mem_limit_lo & PCI_PREF_RANGE_MASK) << 16;
  // The upper registers exist only on a 64-bit window. When the upper base is above the upper
  // limit, both are disregarded and the low halves alone describe the window.
  if ((mem_base_lo & PCI_PREF_RANGE_TYPE_MASK) == PCI_PREF_RANGE_TYPE_64) {
    u32 mem_base_hi, mem_limit_hi;
    pci_read_config_dword(dev, PCI_PREF_BASE_UPPER32, &mem_base_hi);
    pci_read_config_dword(dev, PCI_PREF_LIMIT_UPPER32, &mem_limit_hi);
    // A window above 4 GiB cannot be reached by this system.
    if (mem_base_hi <= mem_limit_hi && mem_base_hi) {
      dev_err(&dev->dev, "can't handle bridge window above 4GB (bus address %#010llx)\n",
              (unsigned long long)((u64)mem_base_hi << 32 | base64));
      return;
    }
  }
  if (base64 <= limit64) {
    res->flags = (mem_base_lo & PCI_PREF_RANGE_TYPE_MASK) | IORESOURCE_MEM | IORESOURCE_PREFETCH;
    // The test works on flags because the line above copied the register's type bits into them.
    if (res->flags & PCI_PREF_RANGE_TYPE_64) res->flags |= IORESOURCE_MEM_64;
    pci_bus_region region = {(resource_size_t)base64, (resource_size_t)(limit64 + 0xfffff)};
    pcibios_bus_to_resource(dev->bus, res, &region);
    dev_printk(KERN_DEBUG, &dev->dev, "  bridge window %pR\n", res);
  }
}

}  // namespace

// --- address translation -------------------------------------------------------

pci_host_bridge *pci_find_host_bridge(pci_bus *bus) {
  while (bus->parent) bus = bus->parent;
  // The root bus is the only one without a parent, and its bridge pointer refers to the device
  // inside the host bridge, which is what makes this conversion valid.
  return to_pci_host_bridge(bus->bridge);
}

// Takes a reference, to be given back through pci_put_host_bridge_device.
device *pci_get_host_bridge_device(pci_dev *dev) {
  pci_bus *bus = dev->bus;
  while (bus->parent) bus = bus->parent;
  return get_device(bus->bridge);
}

void pci_put_host_bridge_device(device *dev) { put_device(dev); }

// Subtracts the offset of the host window that has the same type and holds the whole resource.
// With a window at 0x80000000-0x8fffffff and offset 0x80000000, 0x80001000 becomes bus address
// 0x1000. Without such a window, or for a resource marked IORESOURCE_UNSET, the offset is 0 and
// the address passes through unchanged.
void pcibios_resource_to_bus(pci_bus *bus, pci_bus_region *region, resource *res) {
  pci_host_bridge *bridge = pci_find_host_bridge(bus);
  resource_size_t offset = 0;
  resource_entry *window;
  list_for_each_entry(window, &bridge->windows, node) {
    if (resource_type(res) == resource_type(window->res) && !(res->flags & IORESOURCE_UNSET) &&
        !(window->res->flags & IORESOURCE_UNSET) && res->start >= window->res->start && res->end <= window->res->end) {
      offset = window->offset;
      break;
    }
  }
  region->start = res->start - offset;
  region->end = res->end - offset;
}

// The reverse of pcibios_resource_to_bus. The type is taken from res->flags, so callers must set
// the flags before they call. A region that fits no window is passed on with offset 0;
// __pci_read_base checks for that by translating back.
void pcibios_bus_to_resource(pci_bus *bus, resource *res, pci_bus_region *region) {
  pci_host_bridge *bridge = pci_find_host_bridge(bus);
  resource_size_t offset = 0;
  resource_entry *window;
  list_for_each_entry(window, &bridge->windows, node) {
    if (resource_type(res) != resource_type(window->res)) continue;
    resource_size_t bstart = window->res->start - window->offset, bend = window->res->end - window->offset;
    if (region->start >= bstart && region->end <= bend) {
      offset = window->offset;
      break;
    }
  }
  res->start = region->start + offset;
  res->end = region->end + offset;
}

// --- BAR sizing ----------------------------------------------------------------

int __pci_read_base(pci_dev *dev, pci_bar_type type, resource *res, unsigned int pos) {
  u32 l = 0, sz = 0, mask;
  u64 l64, sz64, mask64;
  u16 orig_cmd = 0;
  pci_bus_region region, inverted_region;

  // A ROM register also has an enable bit below its address bits; the narrower mask keeps the
  // sizing write from changing it.
  mask = type ? PCI_ROM_ADDRESS_MASK : ~0u;

  // No message may go out while decoding is off: the console may sit
  // behind this very function.
  if (!dev->mmio_always_on) {
    pci_read_config_word(dev, PCI_COMMAND, &orig_cmd);
    if (orig_cmd & PCI_COMMAND_DECODE_ENABLE)
      pci_write_config_word(dev, PCI_COMMAND, orig_cmd & ~PCI_COMMAND_DECODE_ENABLE);
  }

  res->name = pci_name(dev);

  // Sizing: save the register, write ones, read back which bits stuck, restore. This overwrites
  // the address for a moment, which is why decoding was switched off above.
  pci_read_config_dword(dev, pos, &l);
  pci_write_config_dword(dev, pos, l | mask);
  pci_read_config_dword(dev, pos, &sz);
  pci_write_config_dword(dev, pos, l);

  // All ones is what a read returns when nothing answers, so it counts as no value rather than as
  // a size or an address.
  if (sz == 0xffffffff) sz = 0;
  if (l == 0xffffffff) l = 0;

  if (type == pci_bar_unknown) {
    if (l & PCI_BASE_ADDRESS_SPACE_IO) {
      res->flags = (l & ~PCI_BASE_ADDRESS_IO_MASK) | IORESOURCE_IO;
      l64 = l & PCI_BASE_ADDRESS_IO_MASK;
      sz64 = sz & PCI_BASE_ADDRESS_IO_MASK;
      mask64 = PCI_BASE_ADDRESS_IO_MASK & 0xffff;
    } else {
      res->flags = (l & ~PCI_BASE_ADDRESS_MEM_MASK) | IORESOURCE_MEM;
      if (l & PCI_BASE_ADDRESS_MEM_PREFETCH) res->flags |= IORESOURCE_PREFETCH;
      if ((l & PCI_BASE_ADDRESS_MEM_TYPE_MASK) == PCI_BASE_ADDRESS_MEM_TYPE_64) res->flags |= IORESOURCE_MEM_64;
      l64 = l & PCI_BASE_ADDRESS_MEM_MASK;
      sz64 = sz & PCI_BASE_ADDRESS_MEM_MASK;
      mask64 = (u32)PCI_BASE_ADDRESS_MEM_MASK;
    }
    res->flags |= IORESOURCE_SIZEALIGN;
  } else {
    // The caller has already set the ROM's type flags, so they are added to here, while the branch
    // above assigns them from the register.
    res->flags |= (l & IORESOURCE_ROM_ENABLE);
    l64 = l & PCI_ROM_ADDRESS_MASK;
    sz64 = sz & PCI_ROM_ADDRESS_MASK;
    mask64 = (u32)PCI_ROM_ADDRESS_MASK;
  }

  // A 64-bit BAR continues in the next register, which is sized the same way. This must happen
  // before decoding is restored below.
  if (res->flags & IORESOURCE_MEM_64) {
    pci_read_config_dword(dev, pos + 4, &l);
    pci_write_config_dword(dev, pos + 4, ~0u);
    pci_read_config_dword(dev, pos + 4, &sz);
    pci_write_config_dword(dev, pos + 4, l);
    l64 |= ((u64)l << 32);
    sz64 |= ((u64)sz << 32);
    mask64 |= ((u64)~0u << 32);
  }

  if (!dev->mmio_always_on && (orig_cmd & PCI_COMMAND_DECODE_ENABLE))
    pci_write_config_word(dev, PCI_COMMAND, orig_cmd);

  // No address bit could be changed, so there is no BAR here; the flags are cleared to mark the
  // resource as empty.
  if (!sz64) goto fail;

  {
    // The extent: one less than the lowest bit the register would not keep.
    u64 s = mask64 & sz64;
    if (!s) goto invalid;
    // The lowest writable bit is the size. A read-back of 0xfffe0008 masks to 0xfffe0000, whose
    // lowest bit is 0x20000, so the extent is 0x1ffff: 128 KiB.
    u64 extent = (s & ~(s - 1)) - 1;
    // The register did not react to the write. That is accepted only if base and extent together
    // fill all address bits, as 0xffff0000 does with extent 0xffff. A fixed 0xfebf0000 gives
    // 0xfebfffff and is rejected.
    if (l64 == sz64 && ((l64 | extent) & mask64) != mask64) goto invalid;
    sz64 = extent;
  }

  // Resource addresses are limited to 32 bits here. A BAR that is too large is disabled outright,
  // while one that is merely placed too high keeps its size, starting from 0 and marked unset, so
  // that it can be given another address.
  if (res->flags & IORESOURCE_MEM_64) {
    if (sz64 > 0xffffffffull) {
      res->flags |= IORESOURCE_UNSET | IORESOURCE_DISABLED;
      res->start = 0;
      res->end = 0;
      dev_err(&dev->dev, "reg 0x%x: can't handle BAR larger than 4GB (size %#010llx)\n", pos,
              (unsigned long long)(sz64 + 1));
      goto out;
    }
    if (l64 >> 32) {
      res->flags |= IORESOURCE_UNSET;
      res->start = 0;
      res->end = (resource_size_t)sz64;
      dev_info(&dev->dev, "reg 0x%x: can't handle BAR above 4GB (bus address %#010llx)\n", pos,
               (unsigned long long)l64);
      goto out;
    }
  }

  region.start = (resource_size_t)l64;
  region.end = (resource_size_t)(l64 + sz64);
  pcibios_bus_to_resource(dev->bus, res, &region);
  pcibios_resource_to_bus(dev->bus, &inverted_region, res);
  // A mismatch shows that the BAR lies in no host window. With the window 0x80000000-0x8fffffff at
  // offset 0x80000000, a BAR holding 0x80001000 passes through unchanged, then falls inside the
  // window on the way back and gives 0x1000. Its size is kept and its address dropped.
  if (inverted_region.start != region.start) {
    res->flags |= IORESOURCE_UNSET;
    res->start = 0;
    res->end = region.end - region.start;
    dev_info(&dev->dev, "reg 0x%x: initial BAR value %#010llx invalid\n", pos, (unsigned long long)region.start);
  }
  goto out;

invalid:
  dev_info(&dev->dev, "[Firmware Bug]: reg 0x%x: invalid BAR (can't size)\n", pos);
fail:
  res->flags = 0;
out:
  if (res->flags) dev_printk(KERN_DEBUG, &dev->dev, "reg 0x%x: %pR\n", pos, res);
  // Tells pci_read_bases whether the BAR used a second register.
  return (res->flags & IORESOURCE_MEM_64) ? 1 : 0;
}

void pci_read_bases(pci_dev *dev, unsigned int howmany, int rom) {
  // The flag can be set by the early fix-ups, which pci_setup_device runs before it comes here.
  // All resources then stay empty.
  if (dev->non_compliant_bars) return;
  for (unsigned pos = 0; pos < howmany; pos++) {
    resource *res = &dev->resource[pos];
    unsigned reg = PCI_BASE_ADDRESS_0 + (pos << 2);
    // A 64-bit BAR adds one more step, so its upper half is not sized as a BAR of its own. The
    // resource index equals the register index, and the slot of the upper half stays unused.
    pos += __pci_read_base(dev, pci_bar_unknown, res, reg);
  }
  if (rom) {
    resource *res = &dev->resource[PCI_ROM_RESOURCE];
    // rom is the register's offset in configuration space; 0 means that this header type has no
    // ROM, as in the CardBus case.
    dev->rom_base_reg = (u8)rom;
    res->flags = IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_READONLY | IORESOURCE_SIZEALIGN;
    __pci_read_base(dev, pci_bar_mem32, res, rom);
  }
}

void pci_read_bridge_bases(pci_bus *child) {
  pci_dev *dev = child->self;
  if (pci_is_root_bus(child)) return;
  dev_info(&dev->dev, "PCI bridge to %pR%s\n", &child->busn_res, dev->transparent ? " (subtractive decode)" : "");
  // Clears what an earlier call added, so that the list does not grow when the windows are read
  // again. The child then points at the bridge's own resources instead of holding copies, so a
  // change to either is seen through both.
  pci_bus_remove_resources(child);
  for (int i = 0; i < PCI_BRIDGE_RESOURCE_NUM; i++)
    child->resource[i] = &dev->resource[PCI_BRIDGE_RESOURCES + i];
  pci_read_bridge_io(child);
  pci_read_bridge_mmio(child);
  pci_read_bridge_mmio_pref(child);
  // A subtractive bridge also passes on what no other device on its parent bus claims, so the
  // parent's resources are usable behind it too.
  if (dev->transparent) {
    resource *res;
    int i;
    pci_bus_for_each_resource(child->parent, res, i) {
      if (res && res->flags) {
        pci_bus_add_resource(child, res, PCI_SUBTRACTIVE_DECODE);
        dev_printk(KERN_DEBUG, &dev->dev, "  bridge window %pR (subtractive decode)\n", res);
      }
    }
  }
}

void pci_bridge_read_windows(pci_bus *child) { pci_read_bridge_bases(child); }

// --- buses -------------------------------------------------------------------------

void pcie_update_link_speed(pci_bus *bus, u16 linksta) { bus->cur_bus_speed = pcie_link_speed[linksta & 0xf]; }

// Climbs from the function to the root bus, whose self is null, and keeps the lowest speed code
// and width. A link status of 0x0042 stands for code 0x15 and width 4. If a read fails, the error
// is returned and the two results cover only the links passed so far.
int pcie_get_minimum_link(pci_dev *dev, u8 *speed, u8 *width) {
  *speed = 0xff;
  *width = 0xff;
  // The slowest, narrowest link on the way to the root bounds the function.
  while (dev) {
    u16 lnksta;
    int ret = pcie_capability_read_word(dev, PCI_EXP_LNKSTA, &lnksta);
    if (ret) return ret;
    u8 next_speed = pcie_link_speed[lnksta & 0xf];
    u8 next_width = (u8)((lnksta & 0x3f0) >> 4);
    if (next_speed < *speed) *speed = next_speed;
    if (next_width < *width) *width = next_width;
    dev = dev->bus->self;
  }
  return 0;
}

// Returns 1 when the range went into the tree, and 0 for a conflict or when there is no parent
// range. A child bus goes under its parent bus, a root bus under its domain. The range is written
// to busn_res in every case, so a bus keeps its numbers even when the insertion fails.
int pci_bus_insert_busn_res(pci_bus *b, int bus, int end) {
  resource *res = &b->busn_res;
  resource *parent_res;
  res->start = bus;
  res->end = end;
  res->flags = IORESOURCE_BUS;
  if (!pci_is_root_bus(b)) {
    parent_res = &b->parent->busn_res;
  } else {
    parent_res = get_pci_domain_busn_res(pci_domain_nr(b));
    res->flags |= IORESOURCE_PCI_FIXED;
  }
  if (!parent_res) return 0;
  resource *conflict = resource_request_conflict(parent_res, res);
  if (conflict)
    dev_printk(KERN_DEBUG, &b->dev, "busn_res: can not insert %pR under %s%pR (conflicts with %s %pR)\n", res,
               pci_is_root_bus(b) ? "domain " : "", parent_res, conflict->name, conflict);
  return conflict == nullptr;
}

int pci_bus_update_busn_res_end(pci_bus *b, int bus_max) {
  resource *res = &b->busn_res;
  // A range cannot end before it starts. When bus_max equals the start, the size is 1.
  if (res->start > (resource_size_t)bus_max) return -EINVAL;
  resource old_res = *res;
  resource_size_t size = bus_max - res->start + 1;
  int ret = adjust_resource(res, res->start, size);
  dev_printk(KERN_DEBUG, &b->dev, "busn_res: %pR end %s updated to %02x\n", &old_res, ret ? "can not be" : "is",
             bus_max);
  // The range may have failed to go in at its earlier size, so it is tried again with the new end.
  if (!ret && !res->parent) pci_bus_insert_busn_res(b, (int)res->start, (int)res->end);
  return ret;
}

void pci_bus_release_busn_res(pci_bus *b) {
  resource *res = &b->busn_res;
  // A range that was never set or never inserted has nothing to release.
  if (!res->flags || !res->parent) return;
  int ret = release_resource(res);
  dev_printk(KERN_DEBUG, &b->dev, "busn_res: %pR %s released\n", res, ret ? "can not be" : "is");
}

pci_bus *pci_create_root_bus(device *parent, int bus, pci_ops *ops, void *sysdata, list_head *resources) {
  pci_bus *b = pci_alloc_bus(nullptr);
  if (!b) return nullptr;
  b->sysdata = sysdata;
  b->ops = ops;
  b->number = (u8)bus;
  b->busn_res.start = bus;
  pci_bus *b2 = pci_find_bus(pci_domain_nr(b), bus);
  if (b2) {
    // A second root bus with the same domain and number is refused.
    kfree(b);
    return nullptr;
  }
  pci_host_bridge *bridge = pci_alloc_host_bridge(b);
  if (!bridge) {
    kfree(b);
    return nullptr;
  }
  device_initialize(&bridge->dev);
  bridge->dev.parent = parent;
  bridge->dev.release = pci_release_host_bridge_dev;
  dev_set_name(&bridge->dev, "pci%04x:%02x", pci_domain_nr(b), bus);
  if (device_add(&bridge->dev)) {
    put_device(&bridge->dev);
    kfree(b);
    return nullptr;
  }
  // A second reference, held by the bus and separate from the one of the bridge's creation;
  // release_pcibus_dev drops it.
  b->bridge = get_device(&bridge->dev);
  pci_set_bus_of_node(b);

  device_initialize(&b->dev);
  b->dev.class_ = &pcibus_class;
  b->dev.parent = b->bridge;
  dev_set_name(&b->dev, "%04x:%02x", pci_domain_nr(b), bus);
  if (device_add(&b->dev)) {
    put_device(&b->dev);
    put_device(b->bridge);
    device_unregister(&bridge->dev);
    return nullptr;
  }

  if (parent)
    dev_info(parent, "PCI host bridge to bus %s\n", dev_name(&b->dev));
  else
    printk(KERN_INFO "PCI host bridge to bus %s\n", dev_name(&b->dev));

  resource_entry *window, *n;
  list_for_each_entry_safe(window, n, resources, node) {
    // The entries change owner here: on success the caller's list ends up empty and the bridge
    // frees them on release. Whoever gets a null return still owns the list, which is why
    // pci_scan_bus frees it then.
    list_move_tail(&window->node, &bridge->windows);
    resource *res = window->res;
    resource_size_t offset = window->offset;
    // The bus range starts at the number of this root bus, whatever the start of the entry; only
    // its end is used.
    if (res->flags & IORESOURCE_BUS)
      pci_bus_insert_busn_res(b, bus, (int)res->end);
    else
      pci_bus_add_resource(b, res, 0);
    char addr[64] = "";
    if (offset) {
      if (resource_type(res) == IORESOURCE_IO)
        snprintf(addr, sizeof(addr), " (bus address [%#06llx-%#06llx])",
                 (unsigned long long)(res->start - offset), (unsigned long long)(res->end - offset));
      else
        snprintf(addr, sizeof(addr), " (bus address [%#010llx-%#010llx])",
                 (unsigned long long)(res->start - offset), (unsigned long long)(res->end - offset));
    }
    dev_info(&b->dev, "root bus resource %pR%s\n", res, addr);
  }

  {
    rwsem_write_guard g(&pci_bus_sem);
    list_add_tail(&b->node, &pci_root_buses);
  }
  return b;
}

pci_bus *pci_scan_root_bus(device *parent, int bus, pci_ops *ops, void *sysdata, list_head *resources) {
  bool found = false;
  resource_entry *window;
  // This search must come before pci_create_root_bus, which empties the list.
  list_for_each_entry(window, resources, node) {
    if (window->res->flags & IORESOURCE_BUS) {
      found = true;
      break;
    }
  }
  pci_bus *b = pci_create_root_bus(parent, bus, ops, sysdata, resources);
  if (!b) return nullptr;
  if (!found) {
    dev_info(&b->dev, "No busn resource found for root bus, will use [bus %02x-ff]\n", bus);
    pci_bus_insert_busn_res(b, bus, 255);
  }
  unsigned max = pci_scan_child_bus(b);
  // Without a range from the caller, the scan ran with everything up to ff open; now the range is
  // cut back to the highest number really used, which frees the rest.
  if (!found) pci_bus_update_busn_res_end(b, (int)max);
  return b;
}

pci_bus *pci_scan_bus(int bus, pci_ops *ops, void *sysdata) {
  LIST_HEAD(resources);
  pci_add_resource(&resources, &ioport_resource);
  pci_add_resource(&resources, &iomem_resource);
  pci_add_resource(&resources, &busn_resource);
  pci_bus *b = pci_create_root_bus(nullptr, bus, ops, sysdata, &resources);
  if (b) {
    pci_scan_child_bus(b);
  } else {
    pci_free_resource_list(&resources);
  }
  return b;
}

// Creates the bus and links it below parent, but scans nothing. The range runs to ff for now;
// pci_scan_bridge inserts it into the tree and trims it. With a null bridge the bus gets no
// windows, speeds or bridge reference.
pci_bus *pci_add_new_bus(pci_bus *parent, pci_dev *bridge, int busnr) {
  pci_bus *child = pci_alloc_bus(parent);
  if (!child) return nullptr;
  child->parent = parent;
  child->ops = parent->ops;
  child->msi = parent->msi;
  child->sysdata = parent->sysdata;
  child->bus_flags = parent->bus_flags;
  child->number = (u8)busnr;
  child->busn_res.start = busnr;
  child->primary = (u8)parent->busn_res.start;
  child->busn_res.end = 0xff;

  device_initialize(&child->dev);
  child->dev.class_ = &pcibus_class;
  dev_set_name(&child->dev, "%04x:%02x", pci_domain_nr(child), busnr);
  if (!bridge) {
    child->dev.parent = parent->bridge;
  } else {
    // Must be set before pci_set_bus_speed, which reads the capabilities of bus->self.
    child->self = bridge;
    child->bridge = get_device(&bridge->dev);
    child->dev.parent = child->bridge;
    pci_set_bus_of_node(child);
    pci_set_bus_speed(child);
    for (int i = 0; i < PCI_BRIDGE_RESOURCE_NUM; i++) {
      child->resource[i] = &bridge->resource[PCI_BRIDGE_RESOURCES + i];
      // Only the pointer is stored: the text is filled in later, at the end of pci_scan_bridge,
      // and then shows up in the windows too. The bus must therefore outlive the use of these
      // names.
      child->resource[i]->name = child->name;
    }
    bridge->subordinate = child;
  }
  int ret = device_add(&child->dev);
  WARN_ON(ret < 0);

  rwsem_write_guard g(&pci_bus_sem);
  list_add_tail(&child->node, &parent->children);
  return child;
}

// --- scanning ------------------------------------------------------------------------

bool pci_bus_read_dev_vendor_id(pci_bus *bus, int devfn, u32 *l, int crs_timeout) {
  int delay = 1;
  if (pci_bus_read_config_dword(bus, devfn, PCI_VENDOR_ID, l)) return false;
  // An empty slot usually reads as all ones, but some hardware returns zeros or gets only one half
  // of the identity right, so these values count as absent too.
  if (*l == 0xffffffff || *l == 0x00000000 || *l == 0x0000ffff || *l == 0xffff0000) return false;
  // Configuration request retry: the function is there but not ready yet.
  while (pci_bus_crs_vendor_id(*l)) {
    if (!crs_timeout) return false;
    msleep(delay);
    delay *= 2;
    if (pci_bus_read_config_dword(bus, devfn, PCI_VENDOR_ID, l)) return false;
    // The pause doubles each time: 1, 2, 4 ms and so on. With the 60000 ms that pci_scan_device
    // passes, the scan gives up when the next pause would be 65536 ms, after waiting 65535 ms in
    // all. A timeout of 0 means do not wait at all.
    if (delay > crs_timeout) {
      printk(KERN_WARNING "pci %04x:%02x:%02x.%d: not responding\n", pci_domain_nr(bus), bus->number,
             PCI_SLOT(devfn), PCI_FUNC(devfn));
      return false;
    }
  }
  return true;
}

pci_dev *pci_alloc_dev(pci_bus *bus) {
  pci_dev *dev = (pci_dev *)kzalloc(sizeof(*dev), GFP_KERNEL);
  if (!dev) return nullptr;
  INIT_LIST_HEAD(&dev->bus_list);
  // The type is what leads to pci_release_dev when the last reference goes, and the bus reference
  // taken here is the one dropped there.
  dev->dev.type = &pci_dev_type;
  dev->bus = pci_bus_get(bus);
  return dev;
}

// Returns 256 or 4096. Host bridges, PCI Express functions and faster PCI-X functions may have the
// larger space; that is then tested by reading it. The class and the PCI Express capability must
// already be known, so pci_setup_device calls this after both.
int pci_cfg_space_size(pci_dev *dev) {
  bool ext = (dev->class_ >> 8) == PCI_CLASS_BRIDGE_HOST || pci_is_pcie(dev);
  if (!ext) {
    int pos = pci_find_capability(dev, PCI_CAP_ID_PCIX);
    if (pos) {
      u32 status;
      pci_read_config_dword(dev, pos + 4, &status);
      if (status & (0x40000000u | 0x80000000u)) ext = true;
    }
  }
  if (!ext) return 256;
  u32 status, header;
  if (pci_read_config_dword(dev, 256, &status) != PCIBIOS_SUCCESSFUL || status == 0xffffffff) return 256;
  if (pci_read_config_dword(dev, 0, &header) != PCIBIOS_SUCCESSFUL) return 256;
  // Extended space that only mirrors the header is not there.
  for (int pos = 256; pos < 4096; pos += 256) {
    u32 tmp;
    // One block start that differs from the header is enough to prove that the space is real. Only
    // when all 15, from 256 to 3840, repeat it is the space taken for a mirror.
    if (pci_read_config_dword(dev, pos, &tmp) != PCIBIOS_SUCCESSFUL || tmp != header) return 4096;
  }
  return 256;
}

// Fills in a function whose bus, devfn, vendor and device are already set. The order matters: the
// name before the first message, capability and class before the configuration size, and the early
// fix-ups before BARs are read. An error makes pci_scan_device drop the function.
int pci_setup_device(pci_dev *dev) {
  u8 hdr_type;
  if (pci_read_config_byte(dev, PCI_HEADER_TYPE, &hdr_type)) return -EIO;

  dev->sysdata = dev->bus->sysdata;
  dev->dev.parent = dev->bus->bridge;
  dev->dev.bus = &pci_bus_type;
  pci_dev_assign_slot(dev);
  // The top bit only says that there are more functions and is kept separately; the other seven
  // bits select the layout in the switch below.
  dev->hdr_type = hdr_type & 0x7f;
  dev->multifunction = !!(hdr_type & 0x80);
  dev->error_state = 1;

  set_pcie_port_type(dev);
  dev->dma_mask = 0xffffffff;

  dev_set_name(&dev->dev, "%04x:%02x:%02x.%d", pci_domain_nr(dev->bus), dev->bus->number, PCI_SLOT(dev->devfn),
               PCI_FUNC(dev->devfn));

  u32 class_;
  pci_read_config_dword(dev, PCI_CLASS_REVISION, &class_);
  dev->revision = class_ & 0xff;
  dev->class_ = class_ >> 8;
  dev_printk(KERN_DEBUG, &dev->dev, "[%04x:%04x] type %02x class %#08x\n", dev->vendor, dev->device,
             dev->hdr_type, dev->class_);

  dev->cfg_size = pci_cfg_space_size(dev);
  dev->current_state = PCI_UNKNOWN;

  pci_msi_setup_pci_dev(dev);

  pci_fixup_device(pci_fixup_early, dev);
  // Taken again from the device, since an early fix-up may have corrected the class.
  class_ = dev->class_ >> 8;

  if (dev->non_compliant_bars) {
    u16 cmd;
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    // The BARs of such a function will not be read, so nobody knows what it decodes; it must not
    // claim addresses.
    if (cmd & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY)) {
      dev_info(&dev->dev, "device has non-compliant BARs; disabling IO/MEM decoding\n");
      cmd &= ~PCI_COMMAND_IO;
      cmd &= ~PCI_COMMAND_MEMORY;
      pci_write_config_word(dev, PCI_COMMAND, cmd);
    }
  }

  switch (dev->hdr_type) {
    case PCI_HEADER_TYPE_NORMAL:
      if (class_ == PCI_CLASS_BRIDGE_PCI) goto bad;
      pci_read_irq(dev);
      pci_read_bases(dev, 6, PCI_ROM_ADDRESS);
      pci_read_config_word(dev, PCI_SUBSYSTEM_VENDOR_ID, &dev->subsystem_vendor);
      pci_read_config_word(dev, PCI_SUBSYSTEM_ID, &dev->subsystem_device);
      if (class_ == PCI_CLASS_STORAGE_IDE) {
        u8 progif;
        pci_read_config_byte(dev, PCI_CLASS_PROG, &progif);
        // Channels in compatibility mode decode the legacy ranges.
        struct {
          int bar;
          resource_size_t start, end;
          unsigned reg;
          u8 bit;
        } const legacy[] = {{0, 0x1f0, 0x1f7, 0x10, 1},
                            {1, 0x3f6, 0x3f6, 0x14, 1},
                            {2, 0x170, 0x177, 0x18, 4},
                            {3, 0x376, 0x376, 0x1c, 4}};
        for (const auto &l : legacy) {
          // A set bit means that the channel is in native mode and the BARs read above hold. Bit 1
          // covers the first channel and bit 4 the second, so a progif of 0x8a, with both clear,
          // replaces all four BARs, and 0x85 replaces none. The ranges are marked fixed because
          // the hardware cannot move them.
          if (progif & l.bit) continue;
          pci_bus_region region = {l.start, l.end};
          resource *res = &dev->resource[l.bar];
          res->flags = IORESOURCE_IO | IORESOURCE_PCI_FIXED;
          pcibios_bus_to_resource(dev->bus, res, &region);
          dev_info(&dev->dev, "legacy IDE quirk: reg 0x%x: %pR\n", l.reg, res);
        }
      }
      break;
    case PCI_HEADER_TYPE_BRIDGE: {
      if (class_ != PCI_CLASS_BRIDGE_PCI) goto bad;
      pci_read_irq(dev);
      // Programming interface 1 marks a bridge with subtractive decoding; pci_read_bridge_bases
      // gives the bus behind it its parent's resources as well.
      dev->transparent = ((dev->class_ & 0xff) == 1);
      pci_read_bases(dev, 2, PCI_ROM_ADDRESS1);
      set_pcie_hotplug_bridge(dev);
      int pos = pci_find_capability(dev, PCI_CAP_ID_SSVID);
      if (pos) {
        pci_read_config_word(dev, pos + 4, &dev->subsystem_vendor);
        pci_read_config_word(dev, pos + 6, &dev->subsystem_device);
      }
      break;
    }
    case PCI_HEADER_TYPE_CARDBUS:
      if (class_ != PCI_CLASS_BRIDGE_CARDBUS) goto bad;
      pci_read_irq(dev);
      pci_read_bases(dev, 1, 0);
      pci_read_config_word(dev, PCI_CB_SUBSYSTEM_VENDOR_ID, &dev->subsystem_vendor);
      pci_read_config_word(dev, PCI_CB_SUBSYSTEM_ID, &dev->subsystem_device);
      break;
    default:
      dev_err(&dev->dev, "unknown header type %02x, ignoring device\n", dev->hdr_type);
      return -EIO;
    bad:
      dev_err(&dev->dev, "ignoring class %#08x (doesn't match header type %02x)\n", dev->class_, dev->hdr_type);
      // Unlike an unknown header type, a mismatch does not drop the function: it stays in the tree
      // with no class and no BARs read, and 0 is returned.
      dev->class_ = PCI_CLASS_NOT_DEFINED << 8;
  }
  return 0;
}

namespace {

pci_dev *pci_scan_device(pci_bus *bus, int devfn) {
  u32 l;
  if (!pci_bus_read_dev_vendor_id(bus, devfn, &l, 60 * 1000)) return nullptr;
  pci_dev *dev = pci_alloc_dev(bus);
  if (!dev) return nullptr;
  dev->devfn = devfn;
  dev->vendor = l & 0xffff;
  dev->device = (l >> 16) & 0xffff;
  pci_set_of_node(dev);
  if (pci_setup_device(dev)) {
    pci_bus_put(dev->bus);
    kfree(dev);
    return nullptr;
  }
  return dev;
}

}  // namespace

// Can be called again for the same devfn: a known function is returned as it is, without a second
// set-up. In both cases the caller gets no reference of its own, since the one from pci_get_slot
// is dropped at once.
pci_dev *pci_scan_single_device(pci_bus *bus, int devfn) {
  pci_dev *dev = pci_get_slot(bus, devfn);
  if (dev) {
    pci_dev_put(dev);
    return dev;
  }
  dev = pci_scan_device(bus, devfn);
  if (!dev) return nullptr;
  pci_device_add(dev, bus);
  return dev;
}

// Returns how many functions were found that are not yet marked as added, so a rescan without
// changes gives 0. devfn must be that of function 0; if that one does not answer, the others are
// not tried.
int pci_scan_slot(pci_bus *bus, int devfn) {
  if (devfn > 0 && pci_bus_one_child(bus)) return 0;
  pci_dev *dev = pci_scan_single_device(bus, devfn);
  if (!dev) return 0;
  int nr = 0;
  if (!dev->is_added) nr++;
  for (int fn = next_fn(bus, dev, 0); fn > 0; fn = next_fn(bus, dev, (unsigned)fn)) {
    dev = pci_scan_single_device(bus, devfn + fn);
    if (dev) {
      if (!dev->is_added) nr++;
      // The function's own header may not have the bit set. Setting it here keeps next_fn going
      // from this function and does not end the walk early.
      dev->multifunction = 1;
    }
  }
  return nr;
}

// Returns the highest bus number in use at or below this bus; without bridges that is the bus's
// own number. It is safe to call again on a scanned bus, as the rescan functions do: known
// functions are found again and the architecture's fix-up runs only once.
unsigned int pci_scan_child_bus(pci_bus *bus) {
  unsigned int max = (unsigned)bus->busn_res.start;
  for (int devfn = 0; devfn < 0x100; devfn += 8) pci_scan_slot(bus, devfn);
  if (!bus->is_added) {
    pci_arch_fixup_bus(bus);
    bus->is_added = 1;
  }
  // Two passes, so that bridges already set up claim their numbers first. Only then are new
  // numbers handed out, above the highest one claimed; in a single pass a new number could collide
  // with a bridge further down the list.
  for (int pass = 0; pass < 2; pass++) {
    pci_dev *dev;
    list_for_each_entry(dev, &bus->devices, bus_list) {
      if (pci_is_bridge(dev)) max = (unsigned)pci_scan_bridge(bus, dev, (int)max, pass);
    }
  }
  return max;
}

// Takes the highest bus number used so far and returns the new one. Pass 0 scans behind bridges
// whose numbers are usable and silences the others; pass 1 numbers those and scans behind them. A
// call with nothing to do in its pass returns max unchanged.
int pci_scan_bridge(pci_bus *bus, pci_dev *dev, int max, int pass) {
  pci_bus *child;
  int is_cardbus = (dev->hdr_type == PCI_HEADER_TYPE_CARDBUS);
  u32 buses, i;
  u16 bctl;
  u8 primary, secondary, subordinate;
  int broken = 0;

  pci_read_config_dword(dev, PCI_PRIMARY_BUS, &buses);
  primary = buses & 0xff;
  secondary = (buses >> 8) & 0xff;
  subordinate = (buses >> 16) & 0xff;

  if (!primary && (primary != bus->number) && secondary && subordinate) {
    dev_warn(&dev->dev, "Primary bus is hard wired to 0\n");
    primary = bus->number;
  }
  // Only pass 0 judges the setup. The child must be numbered above its parent, and the range must
  // not be reversed: on bus 2, the range [02-05] and the range [05-03] are both refused.
  if (!pass && (primary != bus->number || secondary <= bus->number || secondary > subordinate)) {
    dev_info(&dev->dev, "bridge configuration invalid ([bus %02x-%02x]), reconfiguring\n", secondary, subordinate);
    broken = 1;
  }

  // Master aborts must not turn into errors while the bus behind is probed.
  pci_read_config_word(dev, PCI_BRIDGE_CONTROL, &bctl);
  pci_write_config_word(dev, PCI_BRIDGE_CONTROL, bctl & ~PCI_BRIDGE_CTL_MASTER_ABORT);
  {
    u16 root_cap = 0;
    pcie_capability_read_word(dev, 30, &root_cap);
    if (root_cap & 0x1) pcie_capability_clear_and_set_word(dev, 28, 0, 0x10);
  }

  if ((secondary || subordinate) && !pci_assign_all_buses_flag() && !is_cardbus && !broken) {
    unsigned int cmax;
    if (pass) goto out;
    // On a rescan the child bus already exists and is reused, so it is scanned again but not
    // created twice.
    child = pci_find_bus(pci_domain_nr(bus), secondary);
    if (!child) {
      child = pci_add_new_bus(bus, dev, secondary);
      if (!child) goto out;
      child->primary = primary;
      pci_bus_insert_busn_res(child, secondary, subordinate);
      child->bridge_ctl = bctl;
    }
    cmax = pci_scan_child_bus(child);
    // Only a warning, because the bridge forwards nothing beyond its subordinate number. max is
    // then raised to the whole reserved range, not just to the part in use.
    if (cmax > subordinate)
      dev_warn(&dev->dev, "bridge has subordinate %02x but max busn %02x\n", subordinate, cmax);
    if (subordinate > max) max = subordinate;
  } else {
    if (!pass) {
      // With the numbers at 0 the bridge forwards no configuration cycles, so two bridges with
      // overlapping ranges cannot both answer in the second pass. It also makes pass 1, which does
      // not check the setup again, read zeros and come to this branch.
      if (pci_assign_all_buses_flag() || broken || is_cardbus)
        pci_write_config_dword(dev, PCI_PRIMARY_BUS, buses & ~0xffffffu);
      goto out;
    }
    pci_write_config_word(dev, PCI_STATUS, 0xffff);
    // The number can already be in use after a bridge was added to a running system; that bus is
    // then scanned again instead of being created twice.
    child = pci_find_bus(pci_domain_nr(bus), max + 1);
    if (!child) {
      child = pci_add_new_bus(bus, dev, max + 1);
      if (!child) goto out;
      pci_bus_insert_busn_res(child, max + 1, 0xff);
    }
    max++;
    // The top byte is kept and the three bus numbers are replaced: primary 0, secondary 3 and an
    // end of ff give 0x00ff0300. The end must stay wide open during the scan, or configuration
    // cycles would not reach the buses found further down.
    buses = (buses & 0xff000000) | ((unsigned int)(child->primary) << 0) |
            ((unsigned int)(child->busn_res.start) << 8) | ((unsigned int)(child->busn_res.end) << 16);
    if (is_cardbus) buses = (buses & 0x00ffffff) | (176u << 24);
    pci_write_config_dword(dev, PCI_PRIMARY_BUS, buses);
    if (!is_cardbus) {
      child->bridge_ctl = bctl;
      max = (int)pci_scan_child_bus(child);
    } else {
      // Room for the bridges a card may bring, unless an ancestor's range
      // ends within it.
      for (i = 0; i < 3; i++) {
        if (pci_find_bus(pci_domain_nr(bus), max + (int)i + 1)) break;
        bool clipped = false;
        for (pci_bus *parent = bus; parent->parent; parent = parent->parent)
          if (!pci_assign_all_buses_flag() && parent->busn_res.end > (resource_size_t)max &&
              parent->busn_res.end <= (resource_size_t)(max + (int)i))
            clipped = true;
        // Some number was left over, but not all three, so only half is taken and a neighbouring
        // bridge can have the rest. With max 5 and an ancestor ending at 7, this stops at i = 2,
        // which becomes 1, and max becomes 6. With an ancestor ending at 6 it stops at i = 1,
        // which becomes 0.
        if (clipped) {
          i /= 2;
          break;
        }
      }
      max += (int)i;
    }
    pci_bus_update_busn_res_end(child, max);
    // Now that the numbers below are known, the bridge is narrowed from ff to the real end, which
    // leaves the following ones for the next bridge.
    pci_write_config_byte(dev, PCI_SUBORDINATE_BUS, (u8)max);
  }

  snprintf(child->name, sizeof(child->name), (is_cardbus ? "PCI CardBus %04x:%02x" : "PCI Bus %04x:%02x"),
           pci_domain_nr(bus), child->number);

  // Only reports buses that an ancestor's range does not fully cover; nothing is corrected. The
  // parameter bus is used up by the climb, so it must not be relied on after this loop.
  while (bus->parent) {
    if ((child->busn_res.end > bus->busn_res.end) || (child->number > bus->busn_res.end) ||
        (child->number < bus->number) || (child->busn_res.end < bus->number)) {
      dev_info(&child->dev, "%pR %s hidden behind%s bridge %s %pR\n", &child->busn_res,
               (bus->number > child->busn_res.end && bus->busn_res.end < child->number) ? "wholly" : "partially",
               bus->self->transparent ? " transparent" : "", dev_name(&bus->dev), &bus->busn_res);
    }
    bus = bus->parent;
  }

// Every path after the register was changed leaves through here, so the bridge gets its original
// control value back even when no bus could be made.
out:
  pci_write_config_word(dev, PCI_BRIDGE_CONTROL, bctl);
  return max;
}

// Scan, then assign resources, then add devices: a driver may bind in the last step and needs its
// addresses by then.
unsigned int pci_rescan_bus(pci_bus *bus) {
  unsigned int max = pci_scan_child_bus(bus);
  pci_assign_unassigned_bus_resources(bus);
  pci_bus_add_devices(bus);
  return max;
}

// Differs from pci_rescan_bus in starting at a bridge, which must already have a subordinate bus,
// and in having the resources assigned for that bridge instead of for the bus.
unsigned int pci_rescan_bus_bridge_resize(pci_dev *bridge) {
  pci_bus *bus = bridge->subordinate;
  unsigned int max = pci_scan_child_bus(bus);
  pci_assign_unassigned_bridge_resources(bridge);
  pci_bus_add_devices(bus);
  return max;
}

int no_pci_devices() {
  // The match function accepts whatever it is shown, so the first device on the bus type ends the
  // search. Its reference is dropped at once, since only its existence matters.
  device *dev = bus_find_device(&pci_bus_type, nullptr, nullptr, [](device *, void *) { return 1; });
  bool none = dev == nullptr;
  put_device(dev);
  return none;
}

void pci_lock_rescan_remove() { mutex_lock(&pci_rescan_remove_lock); }
void pci_unlock_rescan_remove() { mutex_unlock(&pci_rescan_remove_lock); }

// dev_release is what frees a pci_bus: buses carry this class, so the last put_device on one ends
// in release_pcibus_dev.
class_ pcibus_class = {
    .name = "pci_bus", .owner = nullptr, .class_attrs = nullptr, .dev_groups = pcibus_groups,
    .dev_kobj = nullptr, .dev_uevent = nullptr, .devnode = nullptr, .class_release = nullptr,
    .dev_release = release_pcibus_dev, .suspend = nullptr, .resume = nullptr, .ns_type = nullptr,
    .namespace_ = nullptr, .pm = nullptr, .p = nullptr};

const device_type pci_dev_type = {
    .name = nullptr, .groups = pci_dev_type_groups, .uevent = nullptr, .devnode = nullptr, .release = pci_release_dev};
