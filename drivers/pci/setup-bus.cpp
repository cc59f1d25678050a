// Whole-bus assignment: bridge windows sized depth first, resources placed
// top down in descending alignment, bridges programmed, and the retries
// that release windows and ask again when space runs out.
#include <veska/pci.h>

#include <veska/bug.h>
#include <veska/panic.h>
#include <veska/printk.h>
#include <veska/slab.h>

#include "pci.h"
#include "pci_regs.h"

// Assignment makes two passes over the bus tree. __pci_bus_size_bridges climbs from the leaves and
// sizes each bridge window from the resources behind it; __pci_bus_assign_resources then descends,
// places resources inside their parent windows and programs the bridges. A list of optional extra
// space, the wishes, is filled while sizing and drained while placing. A second list records
// failures, so that the callers can release windows, restore the recorded values and start over. A
// resource with a null parent pointer is one not yet placed.
resource_size_t pci_cardbus_io_size = 256;
resource_size_t pci_cardbus_mem_size = 64u << 20;
// Extra room behind a hot-plug bridge. __pci_bus_size_bridges makes it a requirement when there is
// no wish list and a wish when there is one.
resource_size_t pci_hotplug_io_size = 256;
resource_size_t pci_hotplug_mem_size = 2u << 20;
// The two enabled settings give a root bus more than one try; the others leave it at one.
pci_realloc_policy pci_realloc_enable = PCI_REALLOC_UNDEFINED;

// Ties a resource to its device in one of several lists. Entries to be placed carry just res and
// dev; wishes add add_size and min_align; failures and saved copies rely on start, end and flags
// for a later restore. Freeing an entry leaves the resource itself alone.
struct pci_dev_resource {
  list_head list;
  resource *res;
  pci_dev *dev;
  resource_size_t start;
  resource_size_t end;
  resource_size_t add_size;
  resource_size_t min_align;
  unsigned long flags;
};

namespace {

// MEM_64 is kept because it steers the choice of window in pci_bridge_release_resources.
constexpr unsigned long type_mask = IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_MEM_64;

void free_list(list_head *head) {
  pci_dev_resource *dev_res, *tmp;
  list_for_each_entry_safe(dev_res, tmp, head, list) {
    list_del(&dev_res->list);
    kfree(dev_res);
  }
}

// Copies start, end and flags as they stand, so call it before the resource is changed or reset.
// New entries go to the front of the list.
int add_to_list(list_head *head, pci_dev *dev, resource *res, resource_size_t add_size, resource_size_t min_align) {
  pci_dev_resource *tmp = (pci_dev_resource *)kzalloc(sizeof(*tmp), GFP_KERNEL);
  if (!tmp) {
    printk(KERN_WARNING "add_to_list: kmalloc() failed!\n");
    return -ENOMEM;
  }
  tmp->res = res;
  tmp->dev = dev;
  tmp->start = res->start;
  tmp->end = res->end;
  tmp->flags = res->flags;
  tmp->add_size = add_size;
  tmp->min_align = min_align;
  list_add(&tmp->list, head);
  return 0;
}

void remove_from_list(list_head *head, resource *res) {
  pci_dev_resource *dev_res, *tmp;
  list_for_each_entry_safe(dev_res, tmp, head, list) {
    if (dev_res->res == res) {
      list_del(&dev_res->list);
      kfree(dev_res);
      break;
    }
  }
}

pci_dev_resource *res_to_dev_res(list_head *head, resource *res) {
  pci_dev_resource *dev_res;
  list_for_each_entry(dev_res, head, list) {
    if (dev_res->res == res) return dev_res;
  }
  return nullptr;
}

// A resource without a wish yields 0, so callers can add the result without a check.
resource_size_t get_res_add_size(list_head *head, resource *res) {
  pci_dev_resource *dev_res = res_to_dev_res(head, res);
  return dev_res ? dev_res->add_size : 0;
}

resource_size_t get_res_add_align(list_head *head, resource *res) {
  pci_dev_resource *dev_res = res_to_dev_res(head, res);
  return dev_res ? dev_res->min_align : 0;
}

// Adds the device's unplaced resources to head in descending alignment. Placing the strictest
// alignments first leaves fewer gaps between them.
void pdev_sort_resources(pci_dev *dev, list_head *head) {
  u16 class_ = (u16)(dev->class_ >> 8);
  if (class_ == PCI_CLASS_NOT_DEFINED || class_ == PCI_CLASS_BRIDGE_HOST) return;
  // An interrupt controller already decoding must stay where it is.
  if (class_ == PCI_CLASS_SYSTEM_PIC) {
    u16 command;
    pci_read_config_word(dev, PCI_COMMAND, &command);
    if (command & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY)) return;
  }
  for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
    resource *r = &dev->resource[i];
    if (r->flags & IORESOURCE_PCI_FIXED) continue;
    // Zero flags mean an unused or switched-off resource; a parent means it already has its place.
    if (!(r->flags) || r->parent) continue;
    resource_size_t r_align = pci_resource_alignment(dev, r);
    if (!r_align) {
      dev_warn(&dev->dev, "BAR %d: %pR has bogus alignment\n", i, r);
      continue;
    }
    pci_dev_resource *tmp = (pci_dev_resource *)kzalloc(sizeof(*tmp), GFP_KERNEL);
    if (!tmp) panic("pdev_sort_resources(): kmalloc() failed!\n");
    tmp->res = r;
    tmp->dev = dev;
    // Before the first entry whose alignment is smaller.
    list_head *n = head;
    pci_dev_resource *dev_res;
    list_for_each_entry(dev_res, head, list) {
      resource_size_t align = pci_resource_alignment(dev_res->dev, dev_res->res);
      // The strict comparison keeps equal alignments in order of arrival: a new 1 MB entry joining
      // 4 MB, 1 MB and 64 KB goes just before the 64 KB one. If nothing is smaller, n stays at
      // head and the entry is appended.
      if (r_align > align) {
        n = &dev_res->list;
        break;
      }
    }
    list_add_tail(&tmp->list, n);
  }
}

void __dev_sort_resources(pci_dev *dev, list_head *head) { pdev_sort_resources(dev, head); }

// Grants wishes once the required sizes are placed. A wish that cannot be met is dropped after its
// one attempt.
void reassign_resources_sorted(list_head *realloc_head, list_head *head) {
  pci_dev_resource *add_res, *tmp;
  list_for_each_entry_safe(add_res, tmp, realloc_head, list) {
    resource *res = add_res->res;
    bool found = false;
    // Zero flags mean the resource was disabled or failed to be placed, so its wish is dropped
    // untried.
    if (!res->flags) goto out;
    {
      pci_dev_resource *dev_res;
      list_for_each_entry(dev_res, head, list) {
        if (dev_res->res == res) {
          found = true;
          break;
        }
      }
    }
    // The resource is not part of this placement, so the wish stays listed for a later call that
    // has it in head.
    if (!found) continue;
    {
      int idx = (int)(res - &add_res->dev->resource[0]);
      resource_size_t add_size = add_res->add_size;
      resource_size_t align = add_res->min_align;
      // Nothing was required, so the resource has no place yet and its size is the wish alone. A
      // wish of 0x1000 with alignment 0x1000 becomes 0x1000-0x1fff, where start is still an
      // alignment and not an address.
      if (!resource_size(res) || (res->start == 0 && res->end == 0)) {
        res->start = align;
        res->end = res->start + add_size - 1;
        if (pci_assign_resource(add_res->dev, idx)) {
          res->start = res->end = 0;
          res->flags = 0;
        }
      } else {
        // Brings back the alignment style recorded with the wish, whatever has happened to the
        // flags since.
        res->flags |= add_res->flags & (IORESOURCE_STARTALIGN | IORESOURCE_SIZEALIGN);
        if (pci_expand_resource(add_res->dev, idx, add_size, align))
          dev_printk(KERN_DEBUG, &add_res->dev->dev, "failed to add %llx res[%d]=%pR\n",
                     (unsigned long long)add_size, idx, res);
      }
    }
  out:
    list_del(&add_res->list);
    kfree(add_res);
  }
}

// Two forms count as empty: 0-0, which resource_size would report as 1, and start == end + 1,
// which sizing leaves when nothing is required, such as start 0x100000 with end 0xfffff.
resource_size_t res_length(const resource *r) {
  if ((r->start == 0 && r->end == 0) || r->start == r->end + 1) return 0;
  return resource_size(r);
}

// Places resources in list order. An empty one is passed over with its flags intact, so that a
// wish can still fill it.
void assign_requested_resources_sorted(list_head *head, list_head *fail_head) {
  pci_dev_resource *dev_res;
  list_for_each_entry(dev_res, head, list) {
    resource *res = dev_res->res;
    int idx = (int)(res - &dev_res->dev->resource[0]);
    if (res_length(res) && pci_assign_resource(dev_res->dev, idx)) {
      if (fail_head) {
        // A ROM nobody asked to keep enabled is not worth a retry.
        if (!((idx == PCI_ROM_RESOURCE) && (!(res->flags & IORESOURCE_ROM_ENABLE))))
          add_to_list(fail_head, dev_res->dev, res, 0, 0);
      }
      // This must follow the copy into fail_head, which holds the values a retry needs. Zero flags
      // keep the resource out of later passes until it is restored.
      res->start = 0;
      res->end = 0;
      res->flags = 0;
    }
  }
}

// A failed prefetchable memory resource carries MEM as well as PREFETCH, so it puts plain memory
// resources up for release too.
unsigned long pci_fail_res_type_mask(list_head *fail_head) {
  unsigned long mask = 0;
  pci_dev_resource *fail_res;
  list_for_each_entry(fail_res, fail_head, list) mask |= fail_res->flags;
  return mask & (IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH);
}

// Tells whether a placed resource competes for space with those that failed. A prefetchable one
// also competes with plain memory when its parent window is not prefetchable. res->parent must not
// be null here; the caller tests it first.
bool pci_need_to_release(unsigned long mask, resource *res) {
  if (res->flags & IORESOURCE_IO) return !!(mask & IORESOURCE_IO);
  if (res->flags & IORESOURCE_PREFETCH) {
    if (mask & IORESOURCE_PREFETCH) return true;
    if ((mask & IORESOURCE_MEM) && !(res->parent->flags & IORESOURCE_PREFETCH)) return true;
    return false;
  }
  if (res->flags & IORESOURCE_MEM) return !!(mask & IORESOURCE_MEM);
  return false;
}

// Tries required and wished-for sizes together. If something fails, the required sizes are put
// back and placed alone, and then grown where there is room. Each path empties and frees head.
void __assign_resources_sorted(list_head *head, list_head *realloc_head, list_head *fail_head) {
  LIST_HEAD(save_head);
  LIST_HEAD(local_fail_head);
  pci_dev_resource *save_res, *dev_res, *tmp_res, *dev_res2;
  unsigned long fail_type;
  resource_size_t add_align, align;

  if (!realloc_head || list_empty(realloc_head)) goto requested_and_reassign;

  list_for_each_entry(dev_res, head, list) {
    // Without a full set of copies the combined attempt could not be undone, so it is skipped.
    if (add_to_list(&save_head, dev_res->dev, dev_res->res, 0, 0)) {
      free_list(&save_head);
      goto requested_and_reassign;
    }
  }
  list_for_each_entry_safe(dev_res, tmp_res, head, list) {
    // The wish becomes part of the size: 0x200000-0x2fffff with a wish of 0x100000 becomes
    // 0x200000-0x3fffff.
    dev_res->res->end += get_res_add_size(realloc_head, dev_res->res);
    if (!(dev_res->res->flags & IORESOURCE_STARTALIGN)) continue;
    add_align = get_res_add_align(realloc_head, dev_res->res);
    // Under STARTALIGN, start holds the alignment. A stricter wished-for alignment is applied by
    // moving start and keeping the size.
    if (add_align > dev_res->res->start) {
      resource_size_t r_size = resource_size(dev_res->res);
      dev_res->res->start = add_align;
      dev_res->res->end = add_align + r_size - 1;
      list_for_each_entry(dev_res2, head, list) {
        align = pci_resource_alignment(dev_res2->dev, dev_res2->res);
        if (add_align > align) {
          // The larger alignment would break the descending order, so the entry moves in front of
          // the first one with a smaller alignment.
          list_move_tail(&dev_res->list, &dev_res2->list);
          break;
        }
      }
    }
  }

  assign_requested_resources_sorted(head, &local_fail_head);
  if (list_empty(&local_fail_head)) {
    // These wishes are already inside the placed sizes; left in the list they would be granted
    // twice.
    list_for_each_entry(dev_res, head, list) remove_from_list(realloc_head, dev_res->res);
    free_list(&save_head);
    free_list(head);
    return;
  }

  fail_type = pci_fail_res_type_mask(&local_fail_head);
  list_for_each_entry_safe(dev_res, tmp_res, head, list) {
    // Resources that do not compete with the failed types keep their place, wish included. Taking
    // them off all three lists shields them from the release and restore below. If I/O alone
    // failed, for example, placed memory windows stay put.
    if (dev_res->res->parent && !pci_need_to_release(fail_type, dev_res->res)) {
      remove_from_list(realloc_head, dev_res->res);
      remove_from_list(&save_head, dev_res->res);
      list_del(&dev_res->list);
      kfree(dev_res);
    }
  }
  free_list(&local_fail_head);
  // Release before restoring: changing the range of a resource still linked under its parent would
  // upset the resource tree.
  list_for_each_entry(dev_res, head, list) {
    if (dev_res->res->parent) release_resource(dev_res->res);
  }
  // Brings back the required sizes, along with the flags that a failed placement zeroed.
  list_for_each_entry(save_res, &save_head, list) {
    resource *res = save_res->res;
    res->start = save_res->start;
    res->end = save_res->end;
    res->flags = save_res->flags;
  }
  free_list(&save_head);

requested_and_reassign:
  // Failures of the combined attempt stayed in the local list. Those from here on are real and go
  // to the caller.
  assign_requested_resources_sorted(head, fail_head);
  if (realloc_head) reassign_resources_sorted(realloc_head, head);
  free_list(head);
}

void pdev_assign_resources_sorted(pci_dev *dev, list_head *add_head, list_head *fail_head) {
  LIST_HEAD(head);
  __dev_sort_resources(dev, &head);
  __assign_resources_sorted(&head, add_head, fail_head);
}

// Pools the resources of the whole bus in one list, so the alignment order holds across devices
// and not merely within each.
void pbus_assign_resources_sorted(const pci_bus *bus, list_head *realloc_head, list_head *fail_head) {
  LIST_HEAD(head);
  pci_dev *dev;
  list_for_each_entry(dev, &bus->devices, bus_list) __dev_sort_resources(dev, &head);
  __assign_resources_sorted(&head, realloc_head, fail_head);
}

// Packs the base into the low byte and the limit into the high byte, each holding address bits
// 15:8 under the mask. With 4 KB granularity 0x1000-0x2fff gives base 0x10 and limit 0x20, so
// 0x2010 is written. Bits 31:16 go to the upper register.
void pci_setup_bridge_io(pci_dev *bridge) {
  unsigned long io_mask = bridge->io_window_1k ? PCI_IO_1K_RANGE_MASK : PCI_IO_RANGE_MASK;
  resource *res = &bridge->resource[PCI_BRIDGE_RESOURCES + 0];
  pci_bus_region region;
  pcibios_resource_to_bus(bridge->bus, &region, res);
  u32 l, io_upper16;
  if (res->flags & IORESOURCE_IO) {
    u16 l16 = (u16)(((region.start >> 8) & io_mask) | (((region.end >> 8) & io_mask) << 8));
    l = l16;
    io_upper16 = (region.end & 0xffff0000) | (region.start >> 16);
    dev_info(&bridge->dev, "  bridge window %pR\n", res);
  } else {
    // Base 0xf000 lies above limit 0x0fff, and a base above the limit closes the window.
    l = 0x00f0;
    io_upper16 = 0;
  }
  // Disable the range while the two halves change.
  pci_write_config_dword(bridge, PCI_IO_BASE_UPPER16, 0x0000ffff);
  pci_write_config_word(bridge, PCI_IO_BASE, (u16)l);
  pci_write_config_dword(bridge, PCI_IO_BASE_UPPER16, io_upper16);
}

// Base and limit each keep address bits 31:20, the base in the low half. The bridge reads the
// missing bits as zeros for the base and ones for the limit, so 0x10000000-0x103fffff is written
// as 0x10301000.
void pci_setup_bridge_mmio(pci_dev *bridge) {
  resource *res = &bridge->resource[PCI_BRIDGE_RESOURCES + 1];
  pci_bus_region region;
  pcibios_resource_to_bus(bridge->bus, &region, res);
  u32 l;
  if (res->flags & IORESOURCE_MEM) {
    l = (region.start >> 16) & 0xfff0;
    l |= region.end & 0xfff00000;
    dev_info(&bridge->dev, "  bridge window %pR\n", res);
  } else {
    // Base 0xfff00000 above limit 0x000fffff: closed.
    l = 0x0000fff0;
  }
  pci_write_config_dword(bridge, PCI_MEMORY_BASE, l);
}

void pci_setup_bridge_mmio_pref(pci_dev *bridge) {
  resource *res = &bridge->resource[PCI_BRIDGE_RESOURCES + 2];
  pci_bus_region region;
  pcibios_resource_to_bus(bridge->bus, &region, res);
  // With the upper limit at zero, an old nonzero upper base keeps the window closed while the
  // lower halves change.
  pci_write_config_dword(bridge, PCI_PREF_LIMIT_UPPER32, 0);
  u32 l;
  if (res->flags & IORESOURCE_PREFETCH) {
    l = (region.start >> 16) & 0xfff0;
    l |= region.end & 0xfff00000;
    dev_info(&bridge->dev, "  bridge window %pR\n", res);
  } else {
    l = 0x0000fff0;
  }
  pci_write_config_dword(bridge, PCI_PREF_MEMORY_BASE, l);
  pci_write_config_dword(bridge, PCI_PREF_BASE_UPPER32, 0);
  pci_write_config_dword(bridge, PCI_PREF_LIMIT_UPPER32, 0);
}

// type selects the windows to rewrite, so one can be closed without disturbing the others. The
// bridge control word is written in each case.
void __pci_setup_bridge(pci_bus *bus, unsigned long type) {
  pci_dev *bridge = bus->self;
  dev_info(&bridge->dev, "PCI bridge to %pR\n", &bus->busn_res);
  if (type & IORESOURCE_IO) pci_setup_bridge_io(bridge);
  if (type & IORESOURCE_MEM) pci_setup_bridge_mmio(bridge);
  if (type & IORESOURCE_PREFETCH) pci_setup_bridge_mmio_pref(bridge);
  pci_write_config_word(bridge, PCI_BRIDGE_CONTROL, bus->bridge_ctl);
}

constexpr unsigned long all_types = IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH;

// Finds out which optional windows the bridge implements and records them as flags, which
// find_free_bus_resource matches later. The plain memory window is taken for granted.
void pci_bridge_check_ranges(pci_bus *bus) {
  pci_dev *bridge = bus->self;
  resource *b_res = &bridge->resource[PCI_BRIDGE_RESOURCES];
  b_res[1].flags |= IORESOURCE_MEM;
  u16 io;
  pci_read_config_word(bridge, PCI_IO_BASE, &io);
  if (!io) {
    // A zero register may be missing or just cleared. A missing one stays zero after a write,
    // which tells them apart. The test value puts base 0xf000 above limit 0xefff, so the window
    // stays closed meanwhile.
    pci_write_config_word(bridge, PCI_IO_BASE, 0xe0f0);
    pci_read_config_word(bridge, PCI_IO_BASE, &io);
    pci_write_config_word(bridge, PCI_IO_BASE, 0x0);
  }
  if (io) b_res[0].flags |= IORESOURCE_IO;
  // This bridge's prefetchable window is known not to work.
  if (bridge->vendor == 0x1011 && bridge->device == 0x0001) return;
  u32 pmem;
  pci_read_config_dword(bridge, PCI_PREF_MEMORY_BASE, &pmem);
  if (!pmem) {
    // The same test, with base 0xfff00000 above limit 0xffefffff.
    pci_write_config_dword(bridge, PCI_PREF_MEMORY_BASE, 0xffe0fff0);
    pci_read_config_dword(bridge, PCI_PREF_MEMORY_BASE, &pmem);
    pci_write_config_dword(bridge, PCI_PREF_MEMORY_BASE, 0x0);
  }
  if (pmem) {
    b_res[2].flags |= IORESOURCE_MEM | IORESOURCE_PREFETCH;
    if ((pmem & PCI_PREF_RANGE_TYPE_MASK) == PCI_PREF_RANGE_TYPE_64) {
      b_res[2].flags |= IORESOURCE_MEM_64;
      b_res[2].flags |= PCI_PREF_RANGE_TYPE_64;
    }
  }
  if (b_res[2].flags & IORESOURCE_MEM_64) {
    u32 mem_base_hi, tmp;
    pci_read_config_dword(bridge, PCI_PREF_BASE_UPPER32, &mem_base_hi);
    // The type field alone is not relied on: if the upper base register ignores a write, the
    // window is treated as 32-bit. The old value is put back afterwards.
    pci_write_config_dword(bridge, PCI_PREF_BASE_UPPER32, 0xffffffff);
    pci_read_config_dword(bridge, PCI_PREF_BASE_UPPER32, &tmp);
    if (!tmp) b_res[2].flags &= ~IORESOURCE_MEM_64;
    pci_write_config_dword(bridge, PCI_PREF_BASE_UPPER32, mem_base_hi);
  }
}

// Returns the first unplaced window whose flags under the mask equal type exactly. The two root
// resources are the whole address spaces and not windows to be sized.
resource *find_free_bus_resource(pci_bus *bus, unsigned long type_mask_, unsigned long type) {
  resource *r;
  int i;
  pci_bus_for_each_resource(bus, r, i) {
    if (r == &ioport_resource || r == &iomem_resource) continue;
    if (r && (r->flags & type_mask_) == type && !r->parent) return r;
  }
  return nullptr;
}

// Adds the small and large sums, rounds up to align and does not go below the old size. An old
// size of 1 comes from an unset 0-0 range and counts as 0. Sums of 0xc0 and 0x400 with alignment
// 0x1000 give 0x1000; with nothing asked for the result is 0.
resource_size_t calculate_iosize(resource_size_t size, resource_size_t min_size, resource_size_t size1,
                                 resource_size_t old_size, resource_size_t align) {
  if (size < min_size) size = min_size;
  if (old_size == 1) old_size = 0;
  size = ((size + size1 + align - 1) / align) * align;
  if (size < old_size) size = old_size;
  return size;
}

// Here the old size is applied before the extra and the rounding, so the result is a multiple of
// align. With no old size, 3 MB plus 2 MB extra at 4 MB alignment gives 8 MB.
resource_size_t calculate_memsize(resource_size_t size, resource_size_t min_size, resource_size_t size1,
                                  resource_size_t old_size, resource_size_t align) {
  if (size < min_size) size = min_size;
  if (old_size == 1) old_size = 0;
  if (size < old_size) size = old_size;
  size = ((size + size1 + align - 1) / align) * align;
  return size;
}

resource_size_t window_alignment(pci_bus *, unsigned long type) {
  resource_size_t align = 1, arch_align = 1;  // no platform constraint here
  if (type & IORESOURCE_MEM)
    align = 1u << 20;
  else if (type & IORESOURCE_IO)
    align = 1u << 12;
  return align > arch_align ? align : arch_align;
}

// Sums the unplaced I/O resources on the bus, child bridge windows included. The required size
// goes into the window itself, and whatever the wished-for size adds to it goes to realloc_head.
void pbus_size_io(pci_bus *bus, resource_size_t min_size, resource_size_t add_size, list_head *realloc_head) {
  resource *b_res = find_free_bus_resource(bus, IORESOURCE_IO, IORESOURCE_IO);
  if (!b_res) return;
  resource_size_t size = 0, size0 = 0, size1 = 0, children_add_size = 0;
  // The platform asks for no more than the bridge's own granularity.
  resource_size_t min_align = bus->self->io_window_1k ? 1024 : 4096;
  pci_dev *dev;
  list_for_each_entry(dev, &bus->devices, bus_list) {
    for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
      resource *r = &dev->resource[i];
      if (r->parent || !(r->flags & IORESOURCE_IO)) continue;
      resource_size_t r_size = resource_size(r);
      if (r_size < 0x400)
        size += r_size;
      else
        size1 += r_size;
      resource_size_t align = pci_resource_alignment(dev, r);
      if (align > min_align) min_align = align;
      if (realloc_head) children_add_size += get_res_add_size(realloc_head, r);
    }
  }
  size0 = calculate_iosize(size, min_size, size1, resource_size(b_res), min_align);
  // The bridge's own wish and its children's total are not added up; the larger one counts.
  if (children_add_size > add_size) add_size = children_add_size;
  size1 = (!realloc_head || (realloc_head && !add_size))
              ? size0
              : calculate_iosize(size, min_size, add_size + size1, resource_size(b_res), min_align);
  if (!size0 && !size1) {
    if (b_res->start || b_res->end)
      dev_info(&bus->self->dev, "disabling bridge window %pR to %pR (unused)\n", b_res, &bus->busn_res);
    // Without flags the window is neither placed nor left open: pci_setup_bridge_io writes the
    // closed encoding for it.
    b_res->flags = 0;
    return;
  }
  // No address exists yet: start holds the alignment, as STARTALIGN marks, and end supplies the
  // size. With size0 zero, end is start - 1, the empty form that res_length recognizes.
  b_res->start = min_align;
  b_res->end = b_res->start + size0 - 1;
  b_res->flags |= IORESOURCE_STARTALIGN;
  if (size1 > size0 && realloc_head) {
    add_to_list(realloc_head, bus->self, b_res, size1 - size0, min_align);
    dev_printk(KERN_DEBUG, &bus->self->dev, "bridge window %pR to %pR add_size %llx\n", b_res, &bus->busn_res,
               (unsigned long long)(size1 - size0));
  }
}

// aligns[n] is the total size of the resources aligned to 1 MB << n. The result may be below the
// largest alignment, because small ones can fill the space in front of a large one. For one of 1
// MB and one of 4 MB, order 0 gives 1 MB, order 1 keeps it, and order 2 finds 2 MB below 4 MB and
// picks 2 MB. A window at 2 MB then holds the small one at 2 MB and the large one at 4 MB.
resource_size_t calculate_mem_align(resource_size_t *aligns, int max_order) {
  resource_size_t align = 0, min_align = 0;
  for (int order = 0; order <= max_order; order++) {
    resource_size_t align1 = 1;
    align1 <<= (order + 20);
    if (!align)
      min_align = align1;
    else if (((align + min_align + min_align - 1) / min_align) * min_align < align1)
      min_align = align1 >> 1;
    align += aligns[order];
  }
  return min_align;
}

// Sizes the window matching type from resources whose masked flags equal type, type2 or type3;
// callers repeat type when they want one kind. -ENOSPC means no free window of that type, and the
// caller then falls back. An unused window that is switched off still counts as success.
int pbus_size_mem(pci_bus *bus, unsigned long mask, unsigned long type, unsigned long type2, unsigned long type3,
                  resource_size_t min_size, resource_size_t add_size, list_head *realloc_head) {
  resource *b_res = find_free_bus_resource(bus, mask | IORESOURCE_PREFETCH, type);
  if (!b_res) return -ENOSPC;
  resource_size_t aligns[18] = {};
  int max_order = 0;
  resource_size_t size = 0, children_add_size = 0, add_align = 0;
  pci_dev *dev;
  list_for_each_entry(dev, &bus->devices, bus_list) {
    for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
      resource *r = &dev->resource[i];
      if (r->parent || (r->flags & IORESOURCE_PCI_FIXED) ||
          ((r->flags & mask) != type && (r->flags & mask) != type2 && (r->flags & mask) != type3))
        continue;
      resource_size_t r_size = resource_size(r);
      resource_size_t align = pci_resource_alignment(dev, r);
      // An alignment of 4 MB, 1 << 22, gives order 2. Anything under 1 MB would be negative and is
      // counted as order 0.
      int order = align ? __builtin_ctz((unsigned)align) - 20 : 0;
      if (order < 0) order = 0;
      // Keeps the index inside aligns; the resource is switched off and left out of the sum.
      if (order >= 18) {
        dev_warn(&dev->dev, "disabling BAR %d: %pR (bad alignment %#llx)\n", i, r, (unsigned long long)align);
        r->flags = 0;
        continue;
      }
      size += r_size;
      // A resource whose size differs from its alignment adds to size but not to the table. It can
      // still raise max_order.
      if (r_size == align) aligns[order] += align;
      if (order > max_order) max_order = order;
      if (realloc_head) {
        children_add_size += get_res_add_size(realloc_head, r);
        resource_size_t a = get_res_add_align(realloc_head, r);
        if (a > add_align) add_align = a;
      }
    }
  }
  resource_size_t min_align = calculate_mem_align(aligns, max_order);
  resource_size_t walign = window_alignment(bus, b_res->flags);
  if (walign > min_align) min_align = walign;
  resource_size_t size0 = calculate_memsize(size, min_size, 0, resource_size(b_res), min_align);
  // The larger window must meet the alignment of the required one too.
  if (min_align > add_align) add_align = min_align;
  if (children_add_size > add_size) add_size = children_add_size;
  resource_size_t size1 = (!realloc_head || (realloc_head && !add_size))
                              ? size0
                              : calculate_memsize(size, min_size, add_size, resource_size(b_res), add_align);
  if (!size0 && !size1) {
    if (b_res->start || b_res->end)
      dev_info(&bus->self->dev, "disabling bridge window %pR to %pR (unused)\n", b_res, &bus->busn_res);
    b_res->flags = 0;
    return 0;
  }
  // The same form as in pbus_size_io: start is an alignment until the window is placed.
  b_res->start = min_align;
  b_res->end = size0 + min_align - 1;
  b_res->flags |= IORESOURCE_STARTALIGN;
  if (size1 > size0 && realloc_head) {
    add_to_list(realloc_head, bus->self, b_res, size1 - size0, add_align);
    dev_printk(KERN_DEBUG, &bus->self->dev, "bridge window %pR to %pR add_size %llx add_align %llx\n", b_res,
               &bus->busn_res, (unsigned long long)(size1 - size0), (unsigned long long)add_align);
  }
  return 0;
}

// CardBus windows are aligned to the configured sizes. Any other type gives 0, which
// pdev_sort_resources reports and skips.
unsigned long pci_cardbus_resource_alignment(resource *res) {
  if (res->flags & IORESOURCE_IO) return pci_cardbus_io_size;
  if (res->flags & IORESOURCE_MEM) return pci_cardbus_mem_size;
  return 0;
}

// Windows get preset sizes and not sums over the devices behind. Given a wish list, each window is
// made empty and its full size listed as a wish; without one, the size is required. Windows
// already placed are left alone.
void pci_bus_size_cardbus(pci_bus *bus, list_head *realloc_head) {
  pci_dev *bridge = bus->self;
  resource *b_res = &bridge->resource[PCI_BRIDGE_RESOURCES];
  resource_size_t b_res_3_size = pci_cardbus_mem_size * 2;
  u16 ctrl;
  if (b_res[0].parent) goto handle_b_res_1;
  b_res[0].start = pci_cardbus_io_size;
  b_res[0].end = b_res[0].start + pci_cardbus_io_size - 1;
  b_res[0].flags |= IORESOURCE_IO | IORESOURCE_STARTALIGN;
  if (realloc_head) {
    // With the default 256 bytes, 256-511 shrinks to start 256 and end 255, the empty form, and
    // the size moves to the wish.
    b_res[0].end -= pci_cardbus_io_size;
    add_to_list(realloc_head, bridge, b_res, pci_cardbus_io_size, pci_cardbus_io_size);
  }
handle_b_res_1:
  if (b_res[1].parent) goto handle_b_res_2;
  b_res[1].start = pci_cardbus_io_size;
  b_res[1].end = b_res[1].start + pci_cardbus_io_size - 1;
  b_res[1].flags |= IORESOURCE_IO | IORESOURCE_STARTALIGN;
  if (realloc_head) {
    b_res[1].end -= pci_cardbus_io_size;
    add_to_list(realloc_head, bridge, b_res + 1, pci_cardbus_io_size, pci_cardbus_io_size);
  }
handle_b_res_2:
  pci_read_config_word(bridge, PCI_BRIDGE_CONTROL, &ctrl);
  // The second memory window is set up below as plain memory, so its prefetch bit must be off.
  if (ctrl & PCI_CB_BRIDGE_CTL_PREFETCH_MEM1) {
    ctrl &= ~PCI_CB_BRIDGE_CTL_PREFETCH_MEM1;
    pci_write_config_word(bridge, PCI_BRIDGE_CONTROL, ctrl);
    pci_read_config_word(bridge, PCI_BRIDGE_CONTROL, &ctrl);
  }
  // Reading the bit back shows whether the bridge accepts a prefetchable first memory window; if
  // it does not stick, b_res[2] is not set up.
  if (!(ctrl & PCI_CB_BRIDGE_CTL_PREFETCH_MEM0)) {
    ctrl |= PCI_CB_BRIDGE_CTL_PREFETCH_MEM0;
    pci_write_config_word(bridge, PCI_BRIDGE_CONTROL, ctrl);
    pci_read_config_word(bridge, PCI_BRIDGE_CONTROL, &ctrl);
  }
  if (b_res[2].parent) goto handle_b_res_3;
  if (ctrl & PCI_CB_BRIDGE_CTL_PREFETCH_MEM0) {
    b_res[2].start = pci_cardbus_mem_size;
    b_res[2].end = b_res[2].start + pci_cardbus_mem_size - 1;
    b_res[2].flags |= IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_STARTALIGN;
    if (realloc_head) {
      b_res[2].end -= pci_cardbus_mem_size;
      add_to_list(realloc_head, bridge, b_res + 2, pci_cardbus_mem_size, pci_cardbus_mem_size);
    }
    // The memory is now split between two windows: 64 MB each by default, in place of 128 MB in
    // the last one.
    b_res_3_size = pci_cardbus_mem_size;
  }
handle_b_res_3:
  if (b_res[3].parent) return;
  b_res[3].start = pci_cardbus_mem_size;
  b_res[3].end = b_res[3].start + b_res_3_size - 1;
  b_res[3].flags |= IORESOURCE_MEM | IORESOURCE_STARTALIGN;
  if (realloc_head) {
    b_res[3].end -= b_res_3_size;
    add_to_list(realloc_head, bridge, b_res + 3, b_res_3_size, pci_cardbus_mem_size);
  }
}

// Recurses first, because the windows of a child bridge are themselves resources on this bus and
// must have sizes before they are summed.
void __pci_bus_size_bridges(pci_bus *bus, list_head *realloc_head) {
  pci_dev *dev;
  list_for_each_entry(dev, &bus->devices, bus_list) {
    pci_bus *b = dev->subordinate;
    if (!b) continue;
    if ((dev->class_ >> 8) == PCI_CLASS_BRIDGE_CARDBUS)
      pci_bus_size_cardbus(b, realloc_head);
    else
      __pci_bus_size_bridges(b, realloc_head);
  }
  if (pci_is_root_bus(bus)) return;
  if ((bus->self->class_ >> 8) == PCI_CLASS_BRIDGE_CARDBUS) return;
  resource_size_t additional_io_size = 0, additional_mem_size = 0;
  if ((bus->self->class_ >> 8) == PCI_CLASS_BRIDGE_PCI) {
    pci_bridge_check_ranges(bus);
    if (bus->self->is_hotplug_bridge) {
      additional_io_size = pci_hotplug_io_size;
      additional_mem_size = pci_hotplug_mem_size;
    }
  }
  // With a wish list the minimum is 0 and the hot-plug room goes in as the wish; without one it is
  // the minimum.
  pbus_size_io(bus, realloc_head ? 0 : additional_io_size, additional_io_size, realloc_head);

  unsigned long mask = IORESOURCE_MEM;
  unsigned long prefmask = IORESOURCE_MEM | IORESOURCE_PREFETCH;
  unsigned long type2 = 0, type3 = 0;
  resource *b_res = &bus->self->resource[PCI_BRIDGE_RESOURCES];
  int ret = -ENOSPC;
  if (b_res[2].flags & IORESOURCE_MEM_64) {
    prefmask |= IORESOURCE_MEM_64;
    ret = pbus_size_mem(bus, prefmask, prefmask, prefmask, prefmask, realloc_head ? 0 : additional_mem_size,
                        additional_mem_size, realloc_head);
    // Just the 64-bit prefetchable resources go into the 64-bit window. type2 and type3 send
    // 32-bit prefetchable and 64-bit plain ones to the memory window.
    if (ret == 0) {
      mask = prefmask;
      type2 = prefmask & ~IORESOURCE_MEM_64;
      type3 = prefmask & ~IORESOURCE_PREFETCH;
    }
  }
  // No 64-bit window was sized. With MEM_64 out of the mask, prefetchable resources of either
  // width share one prefetchable window.
  if (ret) {
    prefmask &= ~IORESOURCE_MEM_64;
    ret = pbus_size_mem(bus, prefmask, prefmask, prefmask, prefmask, realloc_head ? 0 : additional_mem_size,
                        additional_mem_size, realloc_head);
    if (ret == 0) {
      mask = prefmask;
    } else {
      // No prefetchable window at all: mask stays MEM, so prefetchable resources match the plain
      // window, which also takes both shares of hot-plug room, 4 MB in place of 2 MB.
      additional_mem_size += additional_mem_size;
    }
    type2 = type3 = IORESOURCE_MEM;
  }
  pbus_size_mem(bus, mask, IORESOURCE_MEM, type2, type3, realloc_head ? 0 : additional_mem_size,
                additional_mem_size, realloc_head);
}

void __pci_bus_assign_resources(const pci_bus *bus, list_head *realloc_head, list_head *fail_head);

// A fixed resource keeps its address, so it is claimed and not placed. The search climbs from the
// device's bus toward the root until a window of the same type contains the range and accepts it.
void pdev_assign_fixed_resources(pci_dev *dev) {
  for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
    resource *r = &dev->resource[i];
    if (r->parent || !(r->flags & IORESOURCE_PCI_FIXED) || !(r->flags & (IORESOURCE_IO | IORESOURCE_MEM)))
      continue;
    for (pci_bus *b = dev->bus; b && !r->parent; b = b->parent) {
      resource *parent_r;
      int j;
      pci_bus_for_each_resource(b, parent_r, j) {
        if (!parent_r) continue;
        unsigned long mask = IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH;
        if ((r->flags & mask) == (parent_r->flags & mask) && !(parent_r->flags & IORESOURCE_UNSET) &&
            !(r->flags & IORESOURCE_UNSET) && parent_r->start <= r->start && r->end <= parent_r->end) {
          if (!request_resource(parent_r, r)) break;
        }
      }
    }
  }
}

// Works top down: bridge windows get addresses on this bus before the recursion places resources
// inside them.
void __pci_bus_assign_resources(const pci_bus *bus, list_head *realloc_head, list_head *fail_head) {
  pbus_assign_resources_sorted(bus, realloc_head, fail_head);
  pci_dev *dev;
  list_for_each_entry(dev, &bus->devices, bus_list) {
    pdev_assign_fixed_resources(dev);
    pci_bus *b = dev->subordinate;
    if (!b) continue;
    __pci_bus_assign_resources(b, realloc_head, fail_head);
    switch (dev->class_ >> 8) {
      case PCI_CLASS_BRIDGE_PCI:
        // An enabled bridge may already be forwarding accesses, so its registers are left alone.
        if (!pci_is_enabled(dev)) __pci_setup_bridge(b, all_types);
        break;
      case PCI_CLASS_BRIDGE_CARDBUS:
        pci_setup_cardbus(b);
        break;
      default:
        dev_info(&dev->dev, "not setting up bridge for bus %04x:%02x\n", pci_domain_nr(b), b->number);
        break;
    }
  }
}

// Frees the window that a failed resource of this type would have used, along with everything
// inside, so that the next round can size it afresh.
void pci_bridge_release_resources(pci_bus *bus, unsigned long type) {
  pci_dev *dev = bus->self;
  resource *b_res = &dev->resource[PCI_BRIDGE_RESOURCES];
  resource *r;
  int idx = 1;
  unsigned long type_mask_ = IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_MEM_64;
  // Index 0 is I/O, 1 plain memory, 2 prefetchable. A prefetchable resource maps to window 2 if
  // that is 32-bit, or if both are 64-bit. Otherwise it maps to window 1, as a 32-bit one does
  // when window 2 is 64-bit.
  if (type & IORESOURCE_IO)
    idx = 0;
  else if (!(type & IORESOURCE_PREFETCH))
    idx = 1;
  else if ((type & IORESOURCE_MEM_64) && (b_res[2].flags & IORESOURCE_MEM_64))
    idx = 2;
  else if (!(b_res[2].flags & IORESOURCE_MEM_64) && (b_res[2].flags & IORESOURCE_PREFETCH))
    idx = 2;
  else
    idx = 1;
  r = &b_res[idx];
  if (!r->parent) return;
  resource_release_children(r);
  if (!release_resource(r)) {
    type = r->flags & type_mask_;
    dev_printk(KERN_DEBUG, &dev->dev, "resource %d %pR released\n", PCI_BRIDGE_RESOURCES + idx, r);
    // Keeps the size at base zero, where the next sizing reads it as the old size:
    // 0x10000000-0x101fffff becomes 0-0x1fffff. end must be computed before start changes.
    r->end = resource_size(r) - 1;
    r->start = 0;
    r->flags = 0;
    // With r->flags zero, this writes the closed encoding. Prefetchable windows carry MEM too, so
    // the type is cut down to PREFETCH; otherwise the plain memory window would be rewritten as
    // well. The flags return afterwards so that the window can be found again.
    __pci_setup_bridge(bus, type & IORESOURCE_PREFETCH ? IORESOURCE_PREFETCH : type);
    r->flags = type;
  }
}

// leaf_only spares a bridge that has other bridges behind it; whole_subtree releases the windows
// below and then its own.
enum release_type { leaf_only, whole_subtree };

void pci_bus_release_bridge_resources(pci_bus *bus, unsigned long type, release_type rel_type) {
  bool is_leaf_bridge = true;
  pci_dev *dev;
  list_for_each_entry(dev, &bus->devices, bus_list) {
    pci_bus *b = dev->subordinate;
    if (!b) continue;
    // Any bridge below makes this one no leaf, even a CardBus bridge, whose own windows are not
    // released here.
    is_leaf_bridge = false;
    if ((dev->class_ >> 8) != PCI_CLASS_BRIDGE_PCI) continue;
    if (rel_type == whole_subtree) pci_bus_release_bridge_resources(b, type, whole_subtree);
  }
  if (pci_is_root_bus(bus)) return;
  if ((bus->self->class_ >> 8) != PCI_CLASS_BRIDGE_PCI) return;
  if ((rel_type == whole_subtree) || is_leaf_bridge) pci_bridge_release_resources(bus, type);
}

void pci_bus_dump_res(pci_bus *bus) {
  resource *res;
  int i;
  pci_bus_for_each_resource(bus, res, i) {
    if (!res || !res->end || !res->flags) continue;
    dev_printk(KERN_DEBUG, &bus->dev, "resource %d %pR\n", i, res);
  }
}

void pci_bus_dump_resources(pci_bus *bus) {
  pci_bus_dump_res(bus);
  pci_dev *dev;
  list_for_each_entry(dev, &bus->devices, bus_list) {
    if (dev->subordinate) pci_bus_dump_resources(dev->subordinate);
  }
}

// A bus without children has depth 0; a root with two buses chained below it has depth 2.
int pci_bus_get_depth(pci_bus *bus) {
  int depth = 0;
  pci_bus *child_bus;
  list_for_each_entry(child_bus, &bus->children, node) {
    int ret = pci_bus_get_depth(child_bus);
    if (ret + 1 > depth) depth = ret + 1;
  }
  return depth;
}

// Puts back the ranges and flags wiped by the failed placement. Bridge windows lose their flags
// again because the next sizing sets them anew, while the restored range still serves as the old
// size.
void restore_failed(list_head *fail_head) {
  pci_dev_resource *fail_res;
  list_for_each_entry(fail_res, fail_head, list) {
    resource *res = fail_res->res;
    res->start = fail_res->start;
    res->end = fail_res->end;
    res->flags = fail_res->flags;
    if (fail_res->dev->subordinate) res->flags = 0;
  }
}

}  // namespace

resource_size_t pci_resource_alignment(pci_dev *dev, resource *res) {
  if ((dev->class_ >> 8) == PCI_CLASS_BRIDGE_CARDBUS) return pci_cardbus_resource_alignment(res);
  return resource_alignment_get(res);
}

// Writes whole addresses, unlike the packed encoding of the other bridges. A window that is absent
// or of another type is skipped, and its registers keep their contents.
void pci_setup_cardbus(pci_bus *bus) {
  pci_dev *bridge = bus->self;
  pci_bus_region region;
  dev_info(&bridge->dev, "CardBus bridge to %pR\n", &bus->busn_res);
  struct {
    int idx;
    unsigned long type;
    int base, limit;
  } const windows[] = {{0, IORESOURCE_IO, PCI_CB_IO_BASE_0, PCI_CB_IO_LIMIT_0},
                       {1, IORESOURCE_IO, PCI_CB_IO_BASE_1, PCI_CB_IO_LIMIT_1},
                       {2, IORESOURCE_MEM, PCI_CB_MEMORY_BASE_0, PCI_CB_MEMORY_LIMIT_0},
                       {3, IORESOURCE_MEM, PCI_CB_MEMORY_BASE_1, PCI_CB_MEMORY_LIMIT_1}};
  for (const auto &w : windows) {
    resource *res = bus->resource[w.idx];
    if (!res || !(res->flags & w.type)) continue;
    pcibios_resource_to_bus(bridge->bus, &region, res);
    dev_info(&bridge->dev, "  bridge window %pR\n", res);
    pci_write_config_dword(bridge, w.base, region.start);
    pci_write_config_dword(bridge, w.limit, region.end);
  }
}

void pci_setup_bridge(pci_bus *bus) { __pci_setup_bridge(bus, all_types); }

void pci_bus_size_bridges(pci_bus *bus) { __pci_bus_size_bridges(bus, nullptr); }

void pci_bus_assign_resources(const pci_bus *bus) { __pci_bus_assign_resources(bus, nullptr, nullptr); }

// Sizes and places until nothing fails or the tries run out. With reallocation enabled a tree of
// depth 2 gets three tries: two with the extra space as a requirement and a last one with it as a
// wish.
void pci_assign_root_bus_with_retries(pci_bus *bus) {
  LIST_HEAD(realloc_head);
  list_head *add_list = nullptr;
  int tried_times = 0;
  release_type rel_type = leaf_only;
  LIST_HEAD(fail_head);
  int pci_try_num = 1;
  if (pci_realloc_enable == PCI_REALLOC_USER_ENABLED || pci_realloc_enable == PCI_REALLOC_AUTO_ENABLED) {
    int max_depth = pci_bus_get_depth(bus);
    pci_try_num = max_depth + 1;
    dev_printk(KERN_DEBUG, &bus->dev, "max bus depth: %d pci_try_num: %d\n", max_depth, pci_try_num);
  }
  for (;;) {
    // Wishes count as needs except on the last try.
    if ((tried_times + 1) == pci_try_num) add_list = &realloc_head;
    __pci_bus_size_bridges(bus, add_list);
    __pci_bus_assign_resources(bus, add_list, &fail_head);
    // Placement grants or drops each wish it meets. One left over would mean a window that was
    // sized but did not come up for placement.
    if (add_list) BUG_ON(!list_empty(add_list));
    tried_times++;
    if (list_empty(&fail_head)) break;
    if (tried_times >= pci_try_num) {
      if (pci_realloc_enable == PCI_REALLOC_UNDEFINED)
        dev_info(&bus->dev, "Some PCI device resources are unassigned, try booting with pci=realloc\n");
      else if (pci_realloc_enable == PCI_REALLOC_AUTO_ENABLED)
        dev_info(&bus->dev,
                 "Automatically enabled pci realloc, if you have problem, try booting with pci=realloc=off\n");
      free_list(&fail_head);
      break;
    }
    dev_printk(KERN_DEBUG, &bus->dev, "No. %d try to assign unassigned res\n", tried_times + 1);
    // Leaf bridges alone give up their windows after the first failure; from the second on, whole
    // subtrees do.
    if ((tried_times + 1) > 2) rel_type = whole_subtree;
    pci_dev_resource *fail_res;
    list_for_each_entry(fail_res, &fail_head, list)
        pci_bus_release_bridge_resources(fail_res->dev->bus, fail_res->flags & type_mask, rel_type);
    // Without this the failed resources would still have zero flags, and the next sizing would
    // pass them over.
    restore_failed(&fail_head);
    free_list(&fail_head);
  }
  pci_bus_dump_resources(bus);
}

void pci_assign_all_root_buses() {
  pci_bus *root_bus;
  list_for_each_entry(root_bus, &pci_root_buses, node) pci_assign_root_bus_with_retries(root_bus);
}

// Sizes and places one bridge with everything behind it, in at most two rounds, using a wish list
// from the first. The failed types are released across the whole subtree before the second round.
void pci_assign_unassigned_bridge_resources(pci_dev *bridge) {
  pci_bus *parent = bridge->subordinate;
  LIST_HEAD(add_list);
  int tried_times = 0;
  LIST_HEAD(fail_head);
  for (;;) {
    __pci_bus_size_bridges(parent, &add_list);
    // The bridge's own windows need addresses first, since the resources behind it are placed
    // inside them.
    pdev_assign_resources_sorted(bridge, &add_list, &fail_head);
    if (bridge->subordinate) {
      __pci_bus_assign_resources(bridge->subordinate, &add_list, &fail_head);
      switch (bridge->class_ >> 8) {
        case PCI_CLASS_BRIDGE_PCI: __pci_setup_bridge(bridge->subordinate, all_types); break;
        case PCI_CLASS_BRIDGE_CARDBUS: pci_setup_cardbus(bridge->subordinate); break;
        default:
          dev_info(&bridge->dev, "not setting up bridge for bus %04x:%02x\n", pci_domain_nr(bridge->subordinate),
                   bridge->subordinate->number);
      }
    }
    BUG_ON(!list_empty(&add_list));
    tried_times++;
    if (list_empty(&fail_head) || tried_times >= 2) {
      free_list(&fail_head);
      break;
    }
    printk(KERN_DEBUG "PCI: No. %d try to assign unassigned res\n", tried_times + 1);
    pci_dev_resource *fail_res;
    list_for_each_entry(fail_res, &fail_head, list)
        pci_bus_release_bridge_resources(fail_res->dev->bus, fail_res->flags & type_mask, whole_subtree);
    restore_failed(&fail_head);
    free_list(&fail_head);
  }
  // Runs even when some resources stayed unplaced, so the rest can be used. Bus mastering lets the
  // bridge forward DMA from the devices behind it.
  int retval = pci_reenable_device(bridge);
  if (retval) dev_err(&bridge->dev, "Error reenabling bridge (%d)\n", retval);
  pci_set_master(bridge);
}

// Sizes the bridges on this bus but not the window leading to it. Without a failure list there is
// no retry: whatever does not fit is left switched off.
void pci_assign_unassigned_bus_resources(pci_bus *bus) {
  LIST_HEAD(add_list);
  {
    // The block ends the read lock before placement begins.
    rwsem_read_guard g(&pci_bus_sem);
    pci_dev *dev;
    list_for_each_entry(dev, &bus->devices, bus_list) {
      if (pci_is_bridge(dev) && dev->subordinate) __pci_bus_size_bridges(dev->subordinate, &add_list);
    }
  }
  __pci_bus_assign_resources(bus, &add_list, nullptr);
  BUG_ON(!list_empty(&add_list));
}
