// Configuration access: the kernel and user accessors under the one
// configuration lock, the per-device block that resets take, the generic
// memory-mapped operations, the PCI Express capability accessors, and the
// bus-level helpers shared by enumeration and assignment (host and bus
// windows, allocation from them, the tree walk, making functions visible).
#include <veska/pci.h>

#include <veska/bug.h>
#include <veska/delay.h>
#include <veska/jiffies.h>
#include <veska/iomap.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/spinlock.h>
#include <veska/wait.h>

#include "pci.h"

namespace {

// Every bus read and write operation runs under this lock with interrupts
// masked; it also guards block_cfg_access.
constinit DEFINE_SPINLOCK(pci_lock);
constinit DECLARE_WAIT_QUEUE_HEAD(pci_cfg_wait);

bool misaligned(int where, int size) { return (size == 2 && (where & 1)) || (size == 4 && (where & 3)); }

int bus_read(pci_bus *bus, unsigned devfn, int where, int size, u32 *out) {
  if (misaligned(where, size)) return PCIBIOS_BAD_REGISTER_NUMBER;
  u32 data = 0;
  unsigned long flags;
  spin_lock_irqsave(&pci_lock, flags);
  int res = bus->ops->read(bus, devfn, where, size, &data);
  spin_unlock_irqrestore(&pci_lock, flags);
  *out = data;
  return res;
}

int bus_write(pci_bus *bus, unsigned devfn, int where, int size, u32 value) {
  if (misaligned(where, size)) return PCIBIOS_BAD_REGISTER_NUMBER;
  unsigned long flags;
  spin_lock_irqsave(&pci_lock, flags);
  int res = bus->ops->write(bus, devfn, where, size, value);
  spin_unlock_irqrestore(&pci_lock, flags);
  return res;
}

// Called with pci_lock held and interrupts masked; returns the same way.
void pci_wait_cfg(pci_dev *dev) {
  DECLARE_WAITQUEUE(wait, current);
  add_wait_queue(&pci_cfg_wait, &wait);
  do {
    set_current_state(TASK_UNINTERRUPTIBLE);
    spin_unlock_irq(&pci_lock);
    schedule();
    spin_lock_irq(&pci_lock);
  } while (dev->block_cfg_access);
  remove_wait_queue(&pci_cfg_wait, &wait);
}

int user_read(pci_dev *dev, int where, int size, u32 *out) {
  if (misaligned(where, size)) return -EINVAL;
  u32 data = 0xffffffff;
  spin_lock_irq(&pci_lock);
  if (dev->block_cfg_access) pci_wait_cfg(dev);
  int res = dev->bus->ops->read(dev->bus, dev->devfn, where, size, &data);
  spin_unlock_irq(&pci_lock);
  *out = data;
  return pcibios_err_to_errno(res);
}

int user_write(pci_dev *dev, int where, int size, u32 value) {
  if (misaligned(where, size)) return -EINVAL;
  spin_lock_irq(&pci_lock);
  if (dev->block_cfg_access) pci_wait_cfg(dev);
  int res = dev->bus->ops->write(dev->bus, dev->devfn, where, size, value);
  spin_unlock_irq(&pci_lock);
  return pcibios_err_to_errno(res);
}

}  // namespace

int pcibios_err_to_errno(int err) {
  if (err <= PCIBIOS_SUCCESSFUL) return err;
  switch (err) {
    case PCIBIOS_FUNC_NOT_SUPPORTED: return -ENOENT;
    case PCIBIOS_BAD_VENDOR_ID: return -ENOTTY;
    case PCIBIOS_DEVICE_NOT_FOUND: return -ENODEV;
    case PCIBIOS_BAD_REGISTER_NUMBER: return -EFAULT;
    case PCIBIOS_SET_FAILED: return -EIO;
    case PCIBIOS_BUFFER_TOO_SMALL: return -ENOSPC;
  }
  return -ERANGE;
}

// A failed access leaves `out` with what the bus operation stored (the
// scratch value starts at 0), truncated to the width.
int pci_bus_read_config_byte(pci_bus *bus, unsigned int devfn, int where, u8 *val) {
  u32 v;
  int res = bus_read(bus, devfn, where, 1, &v);
  *val = (u8)v;
  return res;
}

int pci_bus_read_config_word(pci_bus *bus, unsigned int devfn, int where, u16 *val) {
  u32 v;
  int res = bus_read(bus, devfn, where, 2, &v);
  if (!misaligned(where, 2)) *val = (u16)v;
  return res;
}

int pci_bus_read_config_dword(pci_bus *bus, unsigned int devfn, int where, u32 *val) {
  u32 v;
  int res = bus_read(bus, devfn, where, 4, &v);
  if (!misaligned(where, 4)) *val = v;
  return res;
}

int pci_bus_write_config_byte(pci_bus *bus, unsigned int devfn, int where, u8 val) {
  return bus_write(bus, devfn, where, 1, val);
}
int pci_bus_write_config_word(pci_bus *bus, unsigned int devfn, int where, u16 val) {
  return bus_write(bus, devfn, where, 2, val);
}
int pci_bus_write_config_dword(pci_bus *bus, unsigned int devfn, int where, u32 val) {
  return bus_write(bus, devfn, where, 4, val);
}

pci_ops *pci_bus_set_ops(pci_bus *bus, pci_ops *ops) {
  unsigned long flags;
  spin_lock_irqsave(&pci_lock, flags);
  pci_ops *old = bus->ops;
  bus->ops = ops;
  spin_unlock_irqrestore(&pci_lock, flags);
  return old;
}

int pci_user_read_config_byte(pci_dev *dev, int where, u8 *val) {
  u32 v;
  int res = user_read(dev, where, 1, &v);
  *val = (u8)v;
  return res;
}
int pci_user_read_config_word(pci_dev *dev, int where, u16 *val) {
  u32 v = 0xffffffff;
  int res = user_read(dev, where, 2, &v);
  if (res != -EINVAL) *val = (u16)v;
  return res;
}
int pci_user_read_config_dword(pci_dev *dev, int where, u32 *val) {
  u32 v = 0xffffffff;
  int res = user_read(dev, where, 4, &v);
  if (res != -EINVAL) *val = v;
  return res;
}
int pci_user_write_config_byte(pci_dev *dev, int where, u8 val) { return user_write(dev, where, 1, val); }
int pci_user_write_config_word(pci_dev *dev, int where, u16 val) { return user_write(dev, where, 2, val); }
int pci_user_write_config_dword(pci_dev *dev, int where, u32 val) { return user_write(dev, where, 4, val); }

void pci_cfg_access_lock(pci_dev *dev) {
  spin_lock_irq(&pci_lock);
  if (dev->block_cfg_access) pci_wait_cfg(dev);
  dev->block_cfg_access = 1;
  spin_unlock_irq(&pci_lock);
}

bool pci_cfg_access_trylock(pci_dev *dev) {
  unsigned long flags;
  bool locked = true;
  spin_lock_irqsave(&pci_lock, flags);
  if (dev->block_cfg_access)
    locked = false;
  else
    dev->block_cfg_access = 1;
  spin_unlock_irqrestore(&pci_lock, flags);
  return locked;
}

void pci_cfg_access_unlock(pci_dev *dev) {
  unsigned long flags;
  spin_lock_irqsave(&pci_lock, flags);
  WARN_ON(!dev->block_cfg_access);
  dev->block_cfg_access = 0;
  spin_unlock_irqrestore(&pci_lock, flags);
  wake_up_all(&pci_cfg_wait);
}

// --- generic memory-mapped operations ----------------------------------------

int pci_generic_config_read(pci_bus *bus, unsigned int devfn, int where, int size, u32 *val) {
  void *addr = bus->ops->map_bus(bus, devfn, where);
  if (!addr) {
    *val = 0xffffffff;
    return PCIBIOS_DEVICE_NOT_FOUND;
  }
  if (size == 1)
    *val = ioread8(addr);
  else if (size == 2)
    *val = ioread16(addr);
  else
    *val = ioread32(addr);
  return PCIBIOS_SUCCESSFUL;
}

int pci_generic_config_write(pci_bus *bus, unsigned int devfn, int where, int size, u32 val) {
  void *addr = bus->ops->map_bus(bus, devfn, where);
  if (!addr) return PCIBIOS_DEVICE_NOT_FOUND;
  if (size == 1)
    iowrite8((u8)val, addr);
  else if (size == 2)
    iowrite16((u16)val, addr);
  else
    iowrite32(val, addr);
  return PCIBIOS_SUCCESSFUL;
}

int pci_generic_config_read32(pci_bus *bus, unsigned int devfn, int where, int size, u32 *val) {
  void *addr = bus->ops->map_bus(bus, devfn, where & ~0x3);
  if (!addr) {
    *val = 0xffffffff;
    return PCIBIOS_DEVICE_NOT_FOUND;
  }
  *val = ioread32(addr);
  if (size <= 2) *val = (*val >> (8 * (where & 3))) & ((1u << (size * 8)) - 1);
  return PCIBIOS_SUCCESSFUL;
}

int pci_generic_config_write32(pci_bus *bus, unsigned int devfn, int where, int size, u32 val) {
  void *addr = bus->ops->map_bus(bus, devfn, where & ~0x3);
  if (!addr) return PCIBIOS_DEVICE_NOT_FOUND;
  if (size == 4) {
    iowrite32(val, addr);
    return PCIBIOS_SUCCESSFUL;
  }
  // The neighbouring bytes are written back with what was just read.
  u32 mask = ~(((1u << (size * 8)) - 1) << ((where & 0x3) * 8));
  u32 tmp = ioread32(addr) & mask;
  tmp |= val << ((where & 0x3) * 8);
  iowrite32(tmp, addr);
  return PCIBIOS_SUCCESSFUL;
}

// --- PCI Express capability registers ----------------------------------------

namespace {

int pcie_cap_version(const pci_dev *dev) { return dev->pcie_flags_reg & 0xf; }

bool pcie_cap_has_lnkctl(const pci_dev *dev) {
  int type = pci_pcie_type(dev);
  return type == 0 || type == 1 || type == 4 || type == 5 || type == 6 || type == 7 || type == 8;
}

bool pcie_cap_has_sltctl(const pci_dev *dev) {
  int type = pci_pcie_type(dev);
  return (type == 4 || type == 6) && (dev->pcie_flags_reg & 0x100);
}

bool pcie_cap_has_rtctl(const pci_dev *dev) {
  int type = pci_pcie_type(dev);
  return type == 4 || type == 10;
}

bool pcie_capability_reg_implemented(const pci_dev *dev, int pos) {
  if (!pci_is_pcie(dev)) return false;
  switch (pos) {
    case 2: case 4: case 8: case 10: return true;
    case 12: case 16: case 18: return pcie_cap_has_lnkctl(dev);
    case 20: case 24: case 26: return pcie_cap_has_sltctl(dev);
    case 28: case 30: case 32: return pcie_cap_has_rtctl(dev);
    case 36: case 40: case 44: case 48: case 50: return pcie_cap_version(dev) > 1;
  }
  return false;
}

}  // namespace

int pcie_capability_read_word(pci_dev *dev, int pos, u16 *val) {
  *val = 0;
  if (pos & 1) return -EINVAL;
  if (pcie_capability_reg_implemented(dev, pos)) {
    int ret = pci_read_config_word(dev, dev->pcie_cap + pos, val);
    if (ret) *val = 0;
    return ret;
  }
  // A port without a slot answers as if a card were present.
  if (pci_is_pcie(dev) && pos == 26 && (pci_pcie_type(dev) == 4 || pci_pcie_type(dev) == 6)) *val = 0x40;
  return 0;
}

int pcie_capability_read_dword(pci_dev *dev, int pos, u32 *val) {
  *val = 0;
  if (pos & 3) return -EINVAL;
  if (pcie_capability_reg_implemented(dev, pos)) {
    int ret = pci_read_config_dword(dev, dev->pcie_cap + pos, val);
    if (ret) *val = 0;
    return ret;
  }
  if (pci_is_pcie(dev) && pos == 24 && (pci_pcie_type(dev) == 4 || pci_pcie_type(dev) == 6)) *val = 0x40u << 16;
  return 0;
}

int pcie_capability_write_word(pci_dev *dev, int pos, u16 val) {
  if (pos & 1) return -EINVAL;
  if (!pcie_capability_reg_implemented(dev, pos)) return 0;
  return pci_write_config_word(dev, dev->pcie_cap + pos, val);
}

int pcie_capability_write_dword(pci_dev *dev, int pos, u32 val) {
  if (pos & 3) return -EINVAL;
  if (!pcie_capability_reg_implemented(dev, pos)) return 0;
  return pci_write_config_dword(dev, dev->pcie_cap + pos, val);
}

int pcie_capability_clear_and_set_word(pci_dev *dev, int pos, u16 clear, u16 set) {
  u16 val;
  int ret = pcie_capability_read_word(dev, pos, &val);
  if (!ret) ret = pcie_capability_write_word(dev, pos, (u16)((val & ~clear) | set));
  return ret;
}

int pcie_capability_clear_and_set_dword(pci_dev *dev, int pos, u32 clear, u32 set) {
  u32 val;
  int ret = pcie_capability_read_dword(dev, pos, &val);
  if (!ret) ret = pcie_capability_write_dword(dev, pos, (val & ~clear) | set);
  return ret;
}

// --- host and bus windows ----------------------------------------------------

void pci_add_resource_offset(list_head *resources, resource *res, resource_size_t offset) {
  resource_entry *entry = resource_list_create_entry(res, 0);
  if (!entry) {
    printk(KERN_ERR "PCI: can't add host bridge window %pR\n", res);
    return;
  }
  entry->offset = offset;
  list_add_tail(&entry->node, resources);
}

void pci_add_resource(list_head *resources, resource *res) { pci_add_resource_offset(resources, res, 0); }

void pci_free_resource_list(list_head *resources) { resource_list_free(resources); }

void pci_bus_add_resource(pci_bus *bus, resource *res, unsigned int flags) {
  pci_bus_resource *br = (pci_bus_resource *)kzalloc(sizeof(*br), GFP_KERNEL);
  if (!br) {
    dev_printk(KERN_ERR, &bus->dev, "can't add %pR resource\n", res);
    return;
  }
  br->res = res;
  br->flags = flags;
  list_add_tail(&br->list, &bus->resources);
}

void pci_bus_remove_resources(pci_bus *bus) {
  for (int i = 0; i < PCI_BRIDGE_RESOURCE_NUM; i++) bus->resource[i] = nullptr;
  pci_bus_resource *br, *tmp;
  list_for_each_entry_safe(br, tmp, &bus->resources, list) {
    list_del(&br->list);
    kfree(br);
  }
}

resource *pci_bus_resource_n(const pci_bus *bus, int n) {
  if (n < PCI_BRIDGE_RESOURCE_NUM) return bus->resource[n];
  n -= PCI_BRIDGE_RESOURCE_NUM;
  pci_bus_resource *br;
  list_for_each_entry(br, &bus->resources, list) {
    if (n-- == 0) return br->res;
  }
  return nullptr;
}

int pci_bus_alloc_resource(pci_bus *bus, resource *res, resource_size_t size, resource_size_t align,
                           resource_size_t min, unsigned long type_mask, resource_alignf alignf, void *alignf_data) {
  type_mask |= IORESOURCE_TYPE_BITS;
  resource *r;
  int i;
  pci_bus_for_each_resource(bus, r, i) {
    if (!r) continue;
    if ((res->flags ^ r->flags) & type_mask) continue;
    // A prefetchable window never takes a resource that is not.
    if ((r->flags & IORESOURCE_PREFETCH) && !(res->flags & IORESOURCE_PREFETCH)) continue;
    // Clip the window to what 32-bit bus addresses reach.
    resource avail = *r;
    pci_bus_region region;
    pcibios_resource_to_bus(bus, &region, &avail);
    // The window already lies in [0, 0xffffffff]; an empty one stays empty.
    if (region.start > region.end) {
      avail.end = avail.start - 1;
    } else {
      pcibios_bus_to_resource(bus, &avail, &region);
    }
    resource_size_t lo = avail.start ? avail.start : min;
    resource_size_t hi = avail.end;
    if (allocate_resource(r, res, size, lo, hi, align, alignf, alignf_data) == 0) return 0;
  }
  return -ENOMEM;
}

// --- visibility and the tree walk ----------------------------------------------

void pci_bus_add_device(pci_dev *dev) {
  pci_fixup_device(pci_fixup_final, dev);
  pci_sysfs_add_device(dev);
  pci_proc_add_device(dev);
  dev->match_driver = true;
  int ret = device_attach(&dev->dev);
  WARN_ON(ret < 0);
  dev->is_added = 1;
}

void pci_bus_add_devices(const pci_bus *bus) {
  pci_dev *dev;
  list_for_each_entry(dev, &bus->devices, bus_list) {
    if (dev->is_added) continue;
    pci_bus_add_device(dev);
  }
  list_for_each_entry(dev, &bus->devices, bus_list) {
    BUG_ON(!dev->is_added);
    if (dev->subordinate) pci_bus_add_devices(dev->subordinate);
  }
}

void pci_walk_bus(pci_bus *top, int (*cb)(pci_dev *, void *), void *userdata) {
  rwsem_read_guard g(&pci_bus_sem);
  pci_bus *bus = top;
  list_head *next = bus->devices.next;
  for (;;) {
    if (next == &bus->devices) {
      // End of this bus: go back to the bridge that led here.
      if (bus == top) break;
      next = bus->self->bus_list.next;
      bus = bus->self->bus;
      continue;
    }
    pci_dev *dev = list_entry(next, pci_dev, bus_list);
    if (dev->subordinate) {
      // The bridge first, then what lies behind it.
      next = dev->subordinate->devices.next;
      bus = dev->subordinate;
    } else {
      next = dev->bus_list.next;
    }
    if (cb(dev, userdata)) break;
  }
}

pci_bus *pci_bus_get(pci_bus *bus) {
  if (bus) get_device(&bus->dev);
  return bus;
}

void pci_bus_put(pci_bus *bus) {
  if (bus) put_device(&bus->dev);
}

// --- INTx masking from interrupt handlers -------------------------------------

bool pci_check_and_set_intx_mask(pci_dev *dev, bool mask) {
  pci_bus *bus = dev->bus;
  bool mask_updated = true;
  unsigned long flags;
  // Command and status in one read, so the pending bit belongs to the
  // command value that is changed.
  spin_lock_irqsave(&pci_lock, flags);
  u32 cmd_status_dword;
  bus->ops->read(bus, dev->devfn, 0x04, 4, &cmd_status_dword);
  bool irq_pending = (cmd_status_dword >> 16) & 0x8;
  if (mask != irq_pending) {
    mask_updated = false;
  } else {
    u16 origcmd = (u16)cmd_status_dword;
    u16 newcmd = origcmd & ~0x400;
    if (mask) newcmd |= 0x400;
    if (newcmd != origcmd) bus->ops->write(bus, dev->devfn, 0x04, 2, newcmd);
  }
  spin_unlock_irqrestore(&pci_lock, flags);
  return mask_updated;
}

// --- vital product data --------------------------------------------------------

struct pci_vpd_ops {
  ssize_t (*read)(pci_dev *dev, loff_t pos, size_t count, void *buf);
  ssize_t (*write)(pci_dev *dev, loff_t pos, size_t count, const void *buf);
  void (*release)(pci_dev *dev);
};

struct pci_vpd {
  unsigned int len;
  const pci_vpd_ops *ops;
  sysfs_bin_attr *attr;
  struct mutex lock;
  u16 flag;
  bool busy;
  u8 cap;
};

namespace {

constexpr int PCI_VPD_ADDR = 2, PCI_VPD_DATA = 4;
constexpr u16 PCI_VPD_ADDR_F = 0x8000;

// Called with the VPD mutex held.
int pci_vpd_wait(pci_dev *dev) {
  pci_vpd *vpd = dev->vpd;
  if (!vpd->busy) return 0;
  unsigned long timeout = jiffies + msecs_to_jiffies(50) + 2;
  for (;;) {
    u16 status;
    int ret = pci_user_read_config_word(dev, vpd->cap + PCI_VPD_ADDR, &status);
    if (ret < 0) return ret;
    if ((status & PCI_VPD_ADDR_F) == vpd->flag) {
      vpd->busy = false;
      return 0;
    }
    if (time_after(jiffies, timeout)) {
      dev_printk(KERN_DEBUG, &dev->dev,
                 "vpd r/w failed.  This is likely a firmware bug on this device.  Contact the card vendor for a "
                 "firmware update\n");
      return -ETIMEDOUT;
    }
    if (fatal_signal_pending(current)) return -EINTR;
    if (!cond_resched()) udelay(10);
  }
}

ssize_t pci_vpd_read(pci_dev *dev, loff_t pos, size_t count, void *arg) {
  pci_vpd *vpd = dev->vpd;
  u8 *buf = (u8 *)arg;
  loff_t end = pos + (loff_t)count;
  if (pos < 0 || pos > vpd->len || end > vpd->len) return -EINVAL;
  if (mutex_lock_killable(&vpd->lock)) return -EINTR;
  int ret = pci_vpd_wait(dev);
  while (!ret && pos < end) {
    ret = pci_user_write_config_word(dev, vpd->cap + PCI_VPD_ADDR, (u16)(pos & ~3));
    if (ret < 0) break;
    vpd->busy = true;
    vpd->flag = PCI_VPD_ADDR_F;
    ret = pci_vpd_wait(dev);
    if (ret < 0) break;
    u32 val;
    ret = pci_user_read_config_dword(dev, vpd->cap + PCI_VPD_DATA, &val);
    if (ret < 0) break;
    unsigned skip = pos & 3;
    for (unsigned i = 0; i < 4; i++) {
      if (i >= skip) {
        *buf++ = (u8)val;
        if (++pos == end) break;
      }
      val >>= 8;
    }
  }
  mutex_unlock(&vpd->lock);
  return ret ? ret : (ssize_t)count;
}

ssize_t pci_vpd_write(pci_dev *dev, loff_t pos, size_t count, const void *arg) {
  pci_vpd *vpd = dev->vpd;
  const u8 *buf = (const u8 *)arg;
  loff_t end = pos + (loff_t)count;
  if (pos < 0 || (pos & 3) || (count & 3) || end > vpd->len) return -EINVAL;
  if (mutex_lock_killable(&vpd->lock)) return -EINTR;
  int ret = pci_vpd_wait(dev);
  while (!ret && pos < end) {
    u32 val = buf[0] | (u32)buf[1] << 8 | (u32)buf[2] << 16 | (u32)buf[3] << 24;
    buf += 4;
    ret = pci_user_write_config_dword(dev, vpd->cap + PCI_VPD_DATA, val);
    if (ret < 0) break;
    ret = pci_user_write_config_word(dev, vpd->cap + PCI_VPD_ADDR, (u16)(pos | PCI_VPD_ADDR_F));
    if (ret < 0) break;
    vpd->busy = true;
    vpd->flag = 0;
    ret = pci_vpd_wait(dev);
    pos += 4;
  }
  mutex_unlock(&vpd->lock);
  return ret ? ret : (ssize_t)count;
}

void pci_vpd_free(pci_dev *dev) { kfree(dev->vpd); }

ssize_t pci_vpd_f0_read(pci_dev *dev, loff_t pos, size_t count, void *arg) {
  pci_dev *tdev = pci_get_slot(dev->bus, PCI_DEVFN(PCI_SLOT(dev->devfn), 0));
  if (!tdev) return -ENODEV;
  ssize_t ret = pci_read_vpd(tdev, pos, count, arg);
  pci_dev_put(tdev);
  return ret;
}

ssize_t pci_vpd_f0_write(pci_dev *dev, loff_t pos, size_t count, const void *arg) {
  pci_dev *tdev = pci_get_slot(dev->bus, PCI_DEVFN(PCI_SLOT(dev->devfn), 0));
  if (!tdev) return -ENODEV;
  ssize_t ret = pci_write_vpd(tdev, pos, count, arg);
  pci_dev_put(tdev);
  return ret;
}

constinit const pci_vpd_ops pci_vpd_ops_direct = {.read = pci_vpd_read, .write = pci_vpd_write, .release = pci_vpd_free};
constinit const pci_vpd_ops pci_vpd_f0_ops = {.read = pci_vpd_f0_read, .write = pci_vpd_f0_write, .release = pci_vpd_free};

}  // namespace

ssize_t pci_read_vpd(pci_dev *dev, loff_t pos, size_t count, void *buf) {
  if (!dev->vpd || !dev->vpd->ops->read) return -ENODEV;
  return dev->vpd->ops->read(dev, pos, count, buf);
}

ssize_t pci_write_vpd(pci_dev *dev, loff_t pos, size_t count, const void *buf) {
  if (!dev->vpd || !dev->vpd->ops->write) return -ENODEV;
  return dev->vpd->ops->write(dev, pos, count, buf);
}

void pci_vpd_init(pci_dev *dev) {
  int cap = pci_find_capability(dev, 0x03);
  if (!cap) return;
  pci_vpd *vpd = (pci_vpd *)kzalloc(sizeof(*vpd), GFP_KERNEL);
  if (!vpd) return;
  vpd->len = 0x8000;
  vpd->ops = (dev->dev_flags & PCI_DEV_FLAGS_VPD_REF_F0) ? &pci_vpd_f0_ops : &pci_vpd_ops_direct;
  mutex_init(&vpd->lock);
  vpd->cap = (u8)cap;
  vpd->busy = false;
  dev->vpd = vpd;
}

void pci_vpd_release(pci_dev *dev) {
  if (dev->vpd) dev->vpd->ops->release(dev);
}

unsigned pci_vpd_size(const pci_dev *dev) { return dev->vpd ? dev->vpd->len : 0; }
sysfs_bin_attr **pci_vpd_attr_slot(pci_dev *dev) { return dev->vpd ? &dev->vpd->attr : nullptr; }
