// Resetting a function by the first method that applies (function-level
// reset, the advanced-features reset, a D3hot round trip, the parent bus),
// with its state saved before and restored after, and resetting the bus
// behind a bridge.
#include <veska/pci.h>

#include <veska/delay.h>
#include <veska/printk.h>

#include "pci.h"
#include "pci_regs.h"

namespace {

constexpr int PCI_AF_CAP = 3, PCI_AF_CTRL = 4;
constexpr int PCI_PM_CTRL = 4;
constexpr u16 PCI_PM_CTRL_NO_SOFT_RESET = 0x8, PCI_PM_CTRL_STATE_MASK = 0x3;

int pcie_flr(pci_dev *dev, int probe) {
  u32 cap;
  pcie_capability_read_dword(dev, PCI_EXP_DEVCAP, &cap);
  if (!(cap & PCI_EXP_DEVCAP_FLR)) return -ENOTTY;
  if (probe) return 0;
  if (!pci_wait_for_pending_transaction(dev))
    dev_err(&dev->dev, "timed out waiting for pending transaction; performing function level reset anyway\n");
  pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL, 0, PCI_EXP_DEVCTL_BCR_FLR);
  msleep(100);
  return 0;
}

int pci_af_flr(pci_dev *dev, int probe) {
  int pos = pci_find_capability(dev, PCI_CAP_ID_AF);
  if (!pos) return -ENOTTY;
  u8 cap;
  pci_read_config_byte(dev, pos + PCI_AF_CAP, &cap);
  if (!(cap & 0x1) || !(cap & 0x2)) return -ENOTTY;
  if (probe) return 0;
  // The status byte follows the control byte: one word holds both.
  if (!pci_wait_for_pending(dev, pos + PCI_AF_CTRL, 0x100))
    dev_err(&dev->dev, "timed out waiting for pending transaction; performing AF function level reset anyway\n");
  pci_write_config_byte(dev, pos + PCI_AF_CTRL, 1);
  msleep(100);
  return 0;
}

void pci_dev_d3_sleep(pci_dev *dev) {
  if (dev->d3_delay) msleep(dev->d3_delay);
}

int pci_pm_reset(pci_dev *dev, int probe) {
  if (!dev->pm_cap || (dev->dev_flags & PCI_DEV_FLAGS_NO_PM_RESET)) return -ENOTTY;
  u16 csr;
  pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &csr);
  if (csr & PCI_PM_CTRL_NO_SOFT_RESET) return -ENOTTY;
  if (probe) return 0;
  if (dev->current_state != PCI_D0) return -EINVAL;
  csr &= ~PCI_PM_CTRL_STATE_MASK;
  csr |= PCI_D3hot;
  pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, csr);
  pci_dev_d3_sleep(dev);
  csr &= ~PCI_PM_CTRL_STATE_MASK;
  pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, csr);
  pci_dev_d3_sleep(dev);
  return 0;
}

int pci_parent_bus_reset(pci_dev *dev, int probe) {
  if (pci_is_root_bus(dev->bus) || dev->subordinate || !dev->bus->self ||
      (dev->dev_flags & PCI_DEV_FLAGS_NO_BUS_RESET))
    return -ENOTTY;
  pci_dev *pdev;
  list_for_each_entry(pdev, &dev->bus->devices, bus_list) {
    if (pdev != dev) return -ENOTTY;
  }
  if (probe) return 0;
  pci_reset_bridge_secondary_bus(dev->bus->self);
  return 0;
}

int __pci_dev_reset(pci_dev *dev, int probe) {
  // No hot-plug slot driver exists here, so the slot reset never applies.
  int rc = pci_dev_specific_reset(dev, probe);
  if (rc != -ENOTTY) return rc;
  rc = pcie_flr(dev, probe);
  if (rc != -ENOTTY) return rc;
  rc = pci_af_flr(dev, probe);
  if (rc != -ENOTTY) return rc;
  rc = pci_pm_reset(dev, probe);
  if (rc != -ENOTTY) return rc;
  return pci_parent_bus_reset(dev, probe);
}

void pci_dev_lock(pci_dev *dev) {
  pci_cfg_access_lock(dev);
  device_lock(&dev->dev);
}

bool pci_dev_trylock(pci_dev *dev) {
  if (pci_cfg_access_trylock(dev)) {
    if (mutex_trylock(&dev->dev.mutex) == 1) return true;
    pci_cfg_access_unlock(dev);
  }
  return false;
}

void pci_dev_unlock(pci_dev *dev) {
  device_unlock(&dev->dev);
  pci_cfg_access_unlock(dev);
}

void pci_dev_save_and_disable(pci_dev *dev) {
  pci_set_power_state(dev, PCI_D0);
  pci_save_state(dev);
  // Everything off, INTx too, while the function comes back from reset.
  pci_write_config_word(dev, PCI_COMMAND, PCI_COMMAND_INTX_DISABLE);
}

void pci_dev_restore(pci_dev *dev) { pci_restore_state(dev); }

bool pci_bus_resetable(pci_bus *bus) {
  pci_dev *dev;
  list_for_each_entry(dev, &bus->devices, bus_list) {
    if ((dev->dev_flags & PCI_DEV_FLAGS_NO_BUS_RESET) || (dev->subordinate && !pci_bus_resetable(dev->subordinate)))
      return false;
  }
  return true;
}

void pci_bus_lock(pci_bus *bus) {
  pci_dev *dev;
  list_for_each_entry(dev, &bus->devices, bus_list) {
    pci_dev_lock(dev);
    if (dev->subordinate) pci_bus_lock(dev->subordinate);
  }
}

void pci_bus_unlock(pci_bus *bus) {
  pci_dev *dev;
  list_for_each_entry(dev, &bus->devices, bus_list) {
    if (dev->subordinate) pci_bus_unlock(dev->subordinate);
    pci_dev_unlock(dev);
  }
}

bool pci_bus_trylock(pci_bus *bus) {
  pci_dev *dev;
  list_for_each_entry(dev, &bus->devices, bus_list) {
    if (!pci_dev_trylock(dev)) goto unlock;
    if (dev->subordinate && !pci_bus_trylock(dev->subordinate)) {
      pci_dev_unlock(dev);
      goto unlock;
    }
  }
  return true;
unlock:
  for (pci_dev *p = list_prev_entry(dev, bus_list); &p->bus_list != &bus->devices; p = list_prev_entry(p, bus_list)) {
    if (p->subordinate) pci_bus_unlock(p->subordinate);
    pci_dev_unlock(p);
  }
  return false;
}

void pci_bus_save_and_disable(pci_bus *bus) {
  pci_dev *dev;
  list_for_each_entry(dev, &bus->devices, bus_list) {
    pci_dev_save_and_disable(dev);
    if (dev->subordinate) pci_bus_save_and_disable(dev->subordinate);
  }
}

void pci_bus_restore(pci_bus *bus) {
  pci_dev *dev;
  list_for_each_entry(dev, &bus->devices, bus_list) {
    pci_dev_restore(dev);
    if (dev->subordinate) pci_bus_restore(dev->subordinate);
  }
}

int pci_bus_reset(pci_bus *bus, int probe) {
  if (!bus->self || !pci_bus_resetable(bus)) return -ENOTTY;
  if (probe) return 0;
  pci_bus_lock(bus);
  pci_reset_bridge_secondary_bus(bus->self);
  pci_bus_unlock(bus);
  return 0;
}

}  // namespace

bool pci_wait_for_pending(pci_dev *dev, int pos, u16 mask) {
  for (int i = 0; i < 4; i++) {
    if (i) msleep((1u << (i - 1)) * 100);
    u16 status;
    pci_read_config_word(dev, pos, &status);
    if (!(status & mask)) return true;
  }
  return false;
}

int pci_wait_for_pending_transaction(pci_dev *dev) {
  if (!pci_is_pcie(dev)) return 1;
  return pci_wait_for_pending(dev, dev->pcie_cap + PCI_EXP_DEVSTA, PCI_EXP_DEVSTA_TRPND);
}

void pci_reset_bridge_secondary_bus(pci_dev *dev) {
  u16 ctrl;
  pci_read_config_word(dev, PCI_BRIDGE_CONTROL, &ctrl);
  ctrl |= PCI_BRIDGE_CTL_BUS_RESET;
  pci_write_config_word(dev, PCI_BRIDGE_CONTROL, ctrl);
  msleep(2);
  ctrl &= ~PCI_BRIDGE_CTL_BUS_RESET;
  pci_write_config_word(dev, PCI_BRIDGE_CONTROL, ctrl);
  // Devices behind need this long to come back.
  msleep(1000);
}

int pci_set_pcie_reset_state(pci_dev *, int) { return -EINVAL; }

int __pci_reset_function_locked(pci_dev *dev) { return __pci_dev_reset(dev, 0); }

int __pci_reset_function(pci_dev *dev) {
  pci_dev_lock(dev);
  int ret = __pci_dev_reset(dev, 0);
  pci_dev_unlock(dev);
  return ret;
}

int pci_probe_reset_function(pci_dev *dev) { return __pci_dev_reset(dev, 1); }

int pci_reset_function(pci_dev *dev) {
  int rc = __pci_dev_reset(dev, 1);
  if (rc) return rc;
  pci_dev_save_and_disable(dev);
  rc = __pci_reset_function(dev);
  pci_dev_restore(dev);
  return rc;
}

int pci_try_reset_function(pci_dev *dev) {
  int rc = __pci_dev_reset(dev, 1);
  if (rc) return rc;
  pci_dev_save_and_disable(dev);
  if (pci_dev_trylock(dev)) {
    rc = __pci_dev_reset(dev, 0);
    pci_dev_unlock(dev);
  } else {
    rc = -EAGAIN;
  }
  pci_dev_restore(dev);
  return rc;
}

int pci_probe_reset_bus(pci_bus *bus) { return pci_bus_reset(bus, 1); }

int pci_reset_bus(pci_bus *bus) {
  int rc = pci_bus_reset(bus, 1);
  if (rc) return rc;
  pci_bus_save_and_disable(bus);
  rc = pci_bus_reset(bus, 0);
  pci_bus_restore(bus);
  return rc;
}

int pci_try_reset_bus(pci_bus *bus) {
  int rc = pci_bus_reset(bus, 1);
  if (rc) return rc;
  pci_bus_save_and_disable(bus);
  if (pci_bus_trylock(bus)) {
    pci_reset_bridge_secondary_bus(bus->self);
    pci_bus_unlock(bus);
  } else {
    rc = -EAGAIN;
  }
  pci_bus_restore(bus);
  return rc;
}
