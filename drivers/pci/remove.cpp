// Adding a set-up function to its bus and the device model (payload check,
// capabilities that keep state), the PCI Express payload and read-request
// settings, and the removal of functions, bridges and buses.
#include <veska/pci.h>

#include <veska/bug.h>
#include <veska/dma-mapping.h>
#include <veska/of_platform.h>
#include <veska/printk.h>
#include <veska/slab.h>

#include "pci.h"
#include "pci_regs.h"

// Brings a set-up PCI function into the device model, tunes its PCI Express payload and
// read-request sizes, and takes functions and buses out again. pci_device_add applies fix-ups and
// capabilities first, then links the function into its bus list and registers it. Payload sizes
// are handled as exponents above 128 bytes, and pcie_bus_config decides who sets them:
// pci_configure_mps for a single function or pcie_bus_configure_settings for the tree below a
// bridge. Removal takes two passes, stop and then remove, so drivers are unbound before structures
// go. Changes to the bus lists are made with pci_bus_sem held for writing.
int pcie_bus_config = PCIE_BUS_DEFAULT;
bool pci_ari_disabled;

namespace {

constexpr u16 PCI_EXP_DEVCTL_PAYLOAD = 0x00e0, PCI_EXP_DEVCTL_READRQ = 0x7000;

bool is_pow2(int v) { return v > 0 && !(v & (v - 1)); }
// Needs a value above zero, because the builtin is undefined for 0; callers check the range first.
// For 512 it gives 31 - 22 = 9.
int ilog2(int v) { return 31 - __builtin_clz((unsigned)v); }

void pci_configure_mps(pci_dev *dev) {
  pci_dev *bridge = pci_upstream_bridge(dev);
  if (!pci_is_pcie(dev) || !bridge || !pci_is_pcie(bridge)) return;
  int mps = pcie_get_mps(dev);
  int p_mps = pcie_get_mps(bridge);
  if (mps == p_mps) return;
  if (pcie_bus_config == PCIE_BUS_TUNE_OFF) {
    dev_warn(&dev->dev,
             "Max Payload Size %d, but upstream %s set to %d; if necessary, use \"pci=pcie_bus_safe\" and report a bug\n",
             mps, pci_name(bridge), p_mps);
    return;
  }
  // The default mode copies the upstream bridge's payload, since a link needs the same setting at
  // both ends. It fails if the function supports less than the bridge uses. Modes other than this
  // and the one above leave the mismatch to pcie_bus_configure_settings.
  if (pcie_bus_config == PCIE_BUS_DEFAULT) {
    int rc = pcie_set_mps(dev, p_mps);
    if (rc) {
      dev_warn(&dev->dev, "can't set Max Payload Size to %d; if necessary, use \"pci=pcie_bus_safe\" and report a bug\n",
               p_mps);
      return;
    }
    dev_info(&dev->dev, "Max Payload Size set to %d (was %d, max %d)\n", p_mps, mps, 128 << dev->pcie_mpss);
  }
}

// Enhanced Allocation entries replace the BARs they name.
void pci_ea_init(pci_dev *dev) {
  int ea = pci_find_capability(dev, PCI_CAP_ID_EA);
  if (!ea) return;
  u8 num_ent;
  pci_bus_read_config_byte(dev->bus, dev->devfn, ea + 2, &num_ent);
  num_ent &= 0x3f;
  int offset = ea + 4;
  // A bridge header has one more dword before the first entry.
  if (dev->hdr_type == PCI_HEADER_TYPE_BRIDGE) offset += 4;
  static constexpr unsigned long prop_flags[] = {0x210, 0x2210, 0x110, 0x2210, 0x210};
  for (int i = 0; i < num_ent; i++) {
    int start = offset;
    u32 dw0;
    pci_read_config_dword(dev, offset, &dw0);
    // The low three bits count the dwords after the first: 4 gives 16 + 4 = 20 bytes. The next
    // entry is found from this size, however much of the current one was read.
    int ent_size = (int)((dw0 & 7) << 2) + 4;
    offset += 4;
    int next = start + ent_size;
    if (!(dw0 & 0x80000000u)) {
      offset = next;
      continue;
    }
    unsigned bei = (dw0 >> 4) & 0xf;
    unsigned prop = (dw0 >> 8) & 0xff;
    // If the primary property is in the range 8 to 0xfc, the secondary one in the next byte is
    // used. A result still above 7 skips the entry without a message.
    if (prop >= 8 && prop <= 0xfc) prop = (dw0 >> 16) & 0xff;
    if (prop > 7) {
      offset = next;
      continue;
    }
    resource *res;
    if (bei <= 5 && prop <= 2) {
      res = &dev->resource[bei];
    } else if (bei == 8) {
      res = &dev->resource[PCI_ROM_RESOURCE];
    } else {
      dev_err(&dev->dev, "Unsupported EA entry BEI: %u\n", bei);
      offset = next;
      continue;
    }
    // Keeps prop inside the five-element prop_flags array.
    if (prop > 4) {
      dev_err(&dev->dev, "Unsupported EA properties: %#x\n", prop);
      offset = next;
      continue;
    }
    unsigned long flags = prop_flags[prop];
    u32 base, max_offset;
    pci_read_config_dword(dev, offset, &base);
    offset += 4;
    pci_read_config_dword(dev, offset, &max_offset);
    offset += 4;
    bool skip = false;
    // Bit 1 marks a 64-bit field. Its upper half comes after both low dwords, so this read has to
    // follow the one of max_offset. A nonzero upper half skips the entry, because the start is
    // built from the low dword alone.
    if (base & 2) {
      u32 hi;
      pci_read_config_dword(dev, offset, &hi);
      offset += 4;
      flags |= IORESOURCE_MEM_64;
      if (hi) skip = true;
    }
    resource_size_t rstart = base & ~3u;
    // The low two bits are flags in both fields and count as ones in the offset: base 0x10000000
    // with offset 0xffc ends at 0x10000fff.
    resource_size_t rend = rstart + ((max_offset & ~3u) | 3);
    if (max_offset & 2) {
      u32 hi;
      pci_read_config_dword(dev, offset, &hi);
      offset += 4;
      flags |= IORESOURCE_MEM_64;
      if (hi) skip = true;
    }
    if (skip) {
      offset = next;
      continue;
    }
    if (rend < rstart) {
      dev_err(&dev->dev, "EA Entry crosses address boundary\n");
      offset = next;
      continue;
    }
    // Two 32-bit fields take 12 bytes in all and two 64-bit fields take 20. The resource is
    // written only after this and the other checks, so a rejected entry leaves the BAR as it was.
    if (ent_size != offset - start) {
      dev_err(&dev->dev, "EA Entry Size (%d) does not match length read (%d)\n", ent_size, offset - start);
      offset = next;
      continue;
    }
    res->name = pci_name(dev);
    res->start = rstart;
    res->end = rend;
    res->flags = flags;
    if (bei <= 5)
      dev_printk(KERN_DEBUG, &dev->dev, "BAR %d: %pR (from Enhanced Allocation, properties %#02x)\n", bei, res, prop);
    else
      dev_printk(KERN_DEBUG, &dev->dev, "ROM: %pR (from Enhanced Allocation, properties %#02x)\n", res, prop);
    offset = next;
  }
}

void pci_configure_ari(pci_dev *dev) {
  // Function 0 decides for the whole link, because the setting belongs to the bridge above it.
  if (pci_ari_disabled || !pci_is_pcie(dev) || dev->devfn) return;
  pci_dev *bridge = dev->bus->self;
  if (!bridge) return;
  u32 cap;
  pcie_capability_read_dword(bridge, PCI_EXP_DEVCAP2, &cap);
  if (!(cap & 0x20)) return;
  if (pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ARI)) {
    pcie_capability_clear_and_set_word(bridge, PCI_EXP_DEVCTL2, 0, 0x20);
    bridge->ari_enabled = 1;
  } else {
    // Switches forwarding off in case it was left on for an earlier device.
    pcie_capability_clear_and_set_word(bridge, PCI_EXP_DEVCTL2, 0x20, 0);
    bridge->ari_enabled = 0;
  }
}

void pci_free_resources(pci_dev *dev) {
  for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
    resource *res = dev->resource + i;
    if (res->parent) release_resource(res);
  }
}

void pci_destroy_dev(pci_dev *dev) {
  // A function with no parent in the device model has nothing to take down, so a repeated call
  // returns here.
  if (!dev->dev.kobj.parent) return;
  device_del(&dev->dev);
  {
    rwsem_write_guard g(&pci_bus_sem);
    list_del(&dev->bus_list);
  }
  pci_free_resources(dev);
  // Has to come last: dropping this reference may free dev.
  put_device(&dev->dev);
}

}  // namespace

int pcie_get_mps(pci_dev *dev) {
  u16 ctl;
  pcie_capability_read_word(dev, PCI_EXP_DEVCTL, &ctl);
  // Bits 5 to 7 hold the exponent: a field of 0x20 is 1, so 256 bytes.
  return 128 << ((ctl & PCI_EXP_DEVCTL_PAYLOAD) >> 5);
}

int pcie_set_mps(pci_dev *dev, int mps) {
  if (mps < 128 || mps > 4096 || !is_pow2(mps)) return -EINVAL;
  // 256 bytes gives 8 - 7 = 1, written as 0x20. A value above the device's own limit is refused,
  // not lowered.
  int v = ilog2(mps) - 7;
  if (v > dev->pcie_mpss) return -EINVAL;
  return pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_PAYLOAD, (u16)(v << 5));
}

int pcie_get_readrq(pci_dev *dev) {
  u16 ctl;
  pcie_capability_read_word(dev, PCI_EXP_DEVCTL, &ctl);
  return 128 << ((ctl & PCI_EXP_DEVCTL_READRQ) >> 12);
}

int pcie_set_readrq(pci_dev *dev, int rq) {
  if (rq < 128 || rq > 4096 || !is_pow2(rq)) return -EINVAL;
  // In performance mode a request is lowered to the payload size: 512 with a payload of 256 is
  // written as 256, or 0x1000. The call still reports success.
  if (pcie_bus_config == PCIE_BUS_PERFORMANCE) {
    int mps = pcie_get_mps(dev);
    if (mps < rq) rq = mps;
  }
  int v = (ilog2(rq) - 7) << 12;
  return pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_READRQ, (u16)v);
}

namespace {

// Bus walk callback that lowers the shared exponent to the smallest one seen; returning 0 keeps
// the walk going.
int pcie_find_smpss(pci_dev *dev, void *data) {
  u8 *smpss = (u8 *)data;
  if (!pci_is_pcie(dev)) return 0;
  // A hot-plug switch below may later bring devices that only take 128.
  if (dev->is_hotplug_bridge && pci_pcie_type(dev) != 4) *smpss = 0;
  if (*smpss > dev->pcie_mpss) *smpss = dev->pcie_mpss;
  return 0;
}

void pcie_write_mps(pci_dev *dev, int mps) {
  if (pcie_bus_config == PCIE_BUS_PERFORMANCE) {
    // The size passed in is ignored in this mode. The device takes its own maximum, limited by the
    // current payload of the bridge above, so that bridge has to be configured first.
    mps = 128 << dev->pcie_mpss;
    if (pci_pcie_type(dev) != 4 && dev->bus->self) {
      int p = pcie_get_mps(dev->bus->self);
      if (p < mps) mps = p;
    }
  }
  if (pcie_set_mps(dev, mps)) dev_err(&dev->dev, "Failed attempting to set the MPS\n");
}

void pcie_write_mrrs(pci_dev *dev) {
  if (pcie_bus_config != PCIE_BUS_PERFORMANCE) return;
  int mrrs = pcie_get_mps(dev);
  // Starts at the payload size and halves after each refusal, for example 256, then 128, then 64,
  // which ends the loop and logs the error below.
  while (mrrs != pcie_get_readrq(dev) && mrrs >= 128) {
    if (!pcie_set_readrq(dev, mrrs)) break;
    dev_warn(&dev->dev, "Failed attempting to set the MRRS\n");
    mrrs /= 2;
  }
  if (mrrs < 128)
    dev_err(&dev->dev,
            "MRRS was unable to be configured with a safe value.  If problems are experienced, try running with "
            "pci=pcie_bus_safe\n");
}

int pcie_bus_configure_set(pci_dev *dev, void *data) {
  if (!pci_is_pcie(dev)) return 0;
  if (pcie_bus_config == PCIE_BUS_TUNE_OFF || pcie_bus_config == PCIE_BUS_DEFAULT) return 0;
  int mps = 128 << *(u8 *)data;
  int orig_mps = pcie_get_mps(dev);
  pcie_write_mps(dev, mps);
  pcie_write_mrrs(dev);
  dev_info(&dev->dev, "Max Payload Size set to %4d/%4d (was %4d), Max Read Rq %4d\n", pcie_get_mps(dev),
           128 << dev->pcie_mpss, orig_mps, pcie_get_readrq(dev));
  return 0;
}

}  // namespace

void pcie_bus_configure_settings(pci_bus *bus) {
  if (!bus->self || !pci_is_pcie(bus->self)) return;
  // In modes other than PCIE_BUS_SAFE the exponent stays 0, which stands for 128 bytes.
  u8 smpss = 0;
  if (pcie_bus_config == PCIE_BUS_SAFE) {
    smpss = bus->self->pcie_mpss;
    pcie_find_smpss(bus->self, &smpss);
    pci_walk_bus(bus, pcie_find_smpss, &smpss);
  }
  // The bridge goes before the devices below it, whose limit in performance mode is read from it.
  pcie_bus_configure_set(bus->self, &smpss);
  pci_walk_bus(bus, pcie_bus_configure_set, &smpss);
}

void pci_device_add(pci_dev *dev, pci_bus *bus) {
  pci_configure_mps(dev);
  device_initialize(&dev->dev);
  dev->dev.release = dev->dev.type->release;
  dev->dev.dma_mask = &dev->dma_mask;
  dev->dev.coherent_dma_mask = 0xffffffffull;
  dev->dma_parms.max_segment_size = 65536;
  dev->dma_parms.segment_boundary_mask = 0xffffffff;
  {
    device *host = pci_get_host_bridge_device(dev);
    if (host->parent && host->parent->of_node) of_dma_configure(&dev->dev, host->parent->of_node);
    pci_put_host_bridge_device(host);
  }
  // Header fix-ups can change BAR ends, so they run before the alignment step. They also log
  // through dev->dev, which is initialized above.
  pci_fixup_device(pci_fixup_header, dev);
  pci_reassigndev_resource_alignment(dev);
  dev->state_saved = 0;
  pci_ea_init(dev);
  pci_init_capabilities(dev);
  pci_configure_ari(dev);
  {
    rwsem_write_guard g(&pci_bus_sem);
    list_add_tail(&dev->bus_list, &bus->devices);
  }
  // Keeps drivers from matching while device_add registers the function.
  dev->match_driver = false;
  int ret = device_add(&dev->dev);
  WARN_ON(ret < 0);
}

// Returns the highest bus number in the whole subtree: a bus ending at 2 with a child ending at 5
// gives 5.
unsigned char pci_bus_max_busnr(pci_bus *bus) {
  unsigned char max = (unsigned char)bus->busn_res.end;
  pci_bus *child;
  list_for_each_entry(child, &bus->children, node) {
    unsigned char n = pci_bus_max_busnr(child);
    if (n > max) max = n;
  }
  return max;
}

// --- removal ---------------------------------------------------------------------

void pci_remove_bus(pci_bus *bus) {
  pci_proc_remove_bus(bus);
  {
    rwsem_write_guard g(&pci_bus_sem);
    list_del(&bus->node);
    pci_bus_release_busn_res(bus);
  }
  // Done after the lock is released, and last, because it may free the bus.
  device_unregister(&bus->dev);
}

void pci_stop_bus_device(pci_dev *dev) {
  pci_bus *bus = dev->subordinate;
  // Functions behind a bridge stop before it, the last found first.
  if (bus) {
    pci_dev *child, *tmp;
    list_for_each_entry_safe_reverse(child, tmp, &bus->devices, bus_list) pci_stop_bus_device(child);
  }
  // Wake-up signalling is switched off even for functions that were never added; the steps below
  // run once, as is_added is cleared.
  pci_pme_active(dev, false);
  if (dev->is_added) {
    pci_proc_remove_device(dev);
    pci_sysfs_remove_device(dev);
    device_release_driver(&dev->dev);
    dev->is_added = 0;
  }
}

// Expects pci_stop_bus_device to have run, as no driver is unbound here. Children go first, then
// the bus they were on, then the bridge; the list walk keeps the next entry because each child
// unlinks itself.
void pci_remove_bus_device(pci_dev *dev) {
  pci_bus *bus = dev->subordinate;
  if (bus) {
    pci_dev *child, *tmp;
    list_for_each_entry_safe(child, tmp, &bus->devices, bus_list) pci_remove_bus_device(child);
    pci_remove_bus(bus);
    dev->subordinate = nullptr;
  }
  pci_destroy_dev(dev);
}

void pci_stop_and_remove_bus_device(pci_dev *dev) {
  pci_stop_bus_device(dev);
  pci_remove_bus_device(dev);
}

// For callers that do not already hold the rescan and remove lock.
void pci_stop_and_remove_bus_device_locked(pci_dev *dev) {
  pci_lock_rescan_remove();
  pci_stop_and_remove_bus_device(dev);
  pci_unlock_rescan_remove();
}

void pci_stop_root_bus(pci_bus *bus) {
  if (!pci_is_root_bus(bus)) return;
  pci_dev *child, *tmp;
  list_for_each_entry_safe_reverse(child, tmp, &bus->devices, bus_list) pci_stop_bus_device(child);
  // The host bridge driver is released last, since the functions below need it for config access
  // while they stop.
  device_release_driver(bus->bridge);
}

void pci_remove_root_bus(pci_bus *bus) {
  if (!pci_is_root_bus(bus)) return;
  // Fetched before the bus is removed, because bus may no longer exist after pci_remove_bus.
  pci_host_bridge *host_bridge = to_pci_host_bridge(bus->bridge);
  pci_dev *child, *tmp;
  list_for_each_entry_safe(child, tmp, &bus->devices, bus_list) pci_remove_bus_device(child);
  pci_remove_bus(bus);
  host_bridge->bus = nullptr;
  device_unregister(&host_bridge->dev);
}
