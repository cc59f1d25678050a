// Resetting a function by the first method that applies (function-level
// reset, the advanced-features reset, a D3hot round trip, its slot, the
// parent bus), with its state saved before and restored after, and
// resetting a physical slot or the bus behind a bridge.
#include <veska/pci.h>

#include <veska/delay.h>
#include <veska/module.h>
#include <veska/printk.h>

#include "pci.h"
#include "pci_regs.h"

namespace {

// Each reset helper takes a probe flag: nonzero asks whether the method applies, zero performs it,
// and -ENOTTY means it does not apply and another may be tried. __pci_dev_reset chains the
// single-function methods on that convention, while the bus and slot resets cover many functions
// through the recursive pci_functions_* walkers. The public resets probe first, then save and
// disable, lock, reset, unlock and restore. The try variants return -EAGAIN when a lock is held
// elsewhere, yet still restore what they saved.
constexpr int PCI_AF_CAP = 3, PCI_AF_CTRL = 4;

int pcie_flr(pci_dev *dev, int probe) {
  u32 cap;
  pcie_capability_read_dword(dev, PCI_EXP_DEVCAP, &cap);
  if (!(cap & PCI_EXP_DEVCAP_FLR)) return -ENOTTY;
  if (probe) return 0;
  // Requests still in flight would be cut off by the reset, so they get time to drain. A timeout
  // is logged and the reset goes ahead.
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

// Returning from D3hot to D0 resets a function unless it declares No_Soft_Reset; then it would
// keep its state, and the method is refused.
int pci_pm_reset(pci_dev *dev, int probe) {
  if (!dev->pm_cap || (dev->dev_flags & PCI_DEV_FLAGS_NO_PM_RESET)) return -ENOTTY;
  u16 csr;
  pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &csr);
  if (csr & PCI_PM_CTRL_NO_SOFT_RESET) return -ENOTTY;
  if (probe) return 0;
  // -EINVAL is not -ENOTTY, so __pci_dev_reset stops here and does not go on to the slot or the
  // bus.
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

// The slot's hot-plug controller decides, holding its driver's module.
int pci_reset_hotplug_slot(hotplug_slot *hotplug, int probe) {
  if (!hotplug || !hotplug->ops) return -ENOTTY;
  module *owner = hotplug->ops->owner;
  if (!try_module_get(owner)) return -ENOTTY;
  // Stays -ENOTTY when the controller has no reset_slot, so the caller can move on to the next
  // method.
  int rc = -ENOTTY;
  if (hotplug->ops->reset_slot) rc = hotplug->ops->reset_slot(hotplug, probe);
  module_put(owner);
  return rc;
}

// Resetting the slot resets only this function when nothing else on the
// bus sits in it.
int pci_dev_reset_slot_function(pci_dev *dev, int probe) {
  if (dev->subordinate || !dev->slot || (dev->dev_flags & PCI_DEV_FLAGS_NO_BUS_RESET)) return -ENOTTY;
  pci_dev *pdev;
  list_for_each_entry(pdev, &dev->bus->devices, bus_list) {
    if (pdev != dev && pdev->slot == dev->slot) return -ENOTTY;
  }
  return pci_reset_hotplug_slot(dev->slot->hotplug, probe);
}

// Pulsing reset on the bridge above hits the whole bus, so dev must be alone there and have no bus
// behind it. A root bus has no bridge to pulse.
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

// Any result but -ENOTTY ends the search, a real failure included. The parent bus comes last, as
// the method with the widest reach.
int __pci_dev_reset(pci_dev *dev, int probe) {
  int rc = pci_dev_specific_reset(dev, probe);
  if (rc != -ENOTTY) return rc;
  rc = pcie_flr(dev, probe);
  if (rc != -ENOTTY) return rc;
  rc = pci_af_flr(dev, probe);
  if (rc != -ENOTTY) return rc;
  rc = pci_pm_reset(dev, probe);
  if (rc != -ENOTTY) return rc;
  rc = pci_dev_reset_slot_function(dev, probe);
  if (rc != -ENOTTY) return rc;
  return pci_parent_bus_reset(dev, probe);
}

// pci_dev_trylock takes the two locks in this same order and pci_dev_unlock drops them in reverse.
// Keep the order, or two lockers could deadlock.
void pci_dev_lock(pci_dev *dev) {
  pci_cfg_access_lock(dev);
  device_lock(&dev->dev);
}

bool pci_dev_trylock(pci_dev *dev) {
  if (pci_cfg_access_trylock(dev)) {
    if (mutex_trylock(&dev->dev.mutex) == 1) return true;
    // Undo the first lock, so that false means nothing is held.
    pci_cfg_access_unlock(dev);
  }
  return false;
}

void pci_dev_unlock(pci_dev *dev) {
  device_unlock(&dev->dev);
  pci_cfg_access_unlock(dev);
}

// The bound driver hears of the reset before anything is touched and once
// its function is back.
void pci_reset_notify(pci_dev *dev, bool prepare) {
  const pci_error_handlers *err = dev->driver ? dev->driver->err_handler : nullptr;
  if (err && err->reset_notify) err->reset_notify(dev, prepare);
}

// The driver is told first, while its device still works. The save must come before the command
// register is cleared, or the restore would bring back a disabled function.
void pci_dev_save_and_disable(pci_dev *dev) {
  pci_reset_notify(dev, true);
  pci_set_power_state(dev, PCI_D0);
  pci_save_state(dev);
  // Everything off, INTx too, while the function comes back from reset.
  pci_write_config_word(dev, PCI_COMMAND, PCI_COMMAND_INTX_DISABLE);
}

void pci_dev_restore(pci_dev *dev) {
  pci_restore_state(dev);
  pci_reset_notify(dev, false);
}

// The functions of a bus that a reset covers: all of them, or only those
// linked to one slot (`only`). Each brings the bus behind it along.
bool covered(const pci_dev *dev, const pci_slot *only) { return !only || dev->slot == only; }

// One flagged function at any depth vetoes the reset. The recursion passes nullptr because the
// slot filter concerns the top bus alone: behind a covered bridge everything is hit.
bool pci_functions_resetable(pci_bus *bus, const pci_slot *only) {
  pci_dev *dev;
  list_for_each_entry(dev, &bus->devices, bus_list) {
    if (!covered(dev, only)) continue;
    if ((dev->dev_flags & PCI_DEV_FLAGS_NO_BUS_RESET) ||
        (dev->subordinate && !pci_functions_resetable(dev->subordinate, nullptr)))
      return false;
  }
  return true;
}

void pci_functions_lock(pci_bus *bus, const pci_slot *only) {
  pci_dev *dev;
  list_for_each_entry(dev, &bus->devices, bus_list) {
    if (!covered(dev, only)) continue;
    pci_dev_lock(dev);
    if (dev->subordinate) pci_functions_lock(dev->subordinate, nullptr);
  }
}

void pci_functions_unlock(pci_bus *bus, const pci_slot *only) {
  pci_dev *dev;
  list_for_each_entry(dev, &bus->devices, bus_list) {
    if (!covered(dev, only)) continue;
    if (dev->subordinate) pci_functions_unlock(dev->subordinate, nullptr);
    pci_dev_unlock(dev);
  }
}

bool pci_functions_trylock(pci_bus *bus, const pci_slot *only) {
  pci_dev *dev;
  list_for_each_entry(dev, &bus->devices, bus_list) {
    if (!covered(dev, only)) continue;
    if (!pci_dev_trylock(dev)) goto unlock;
    if (dev->subordinate && !pci_functions_trylock(dev->subordinate, nullptr)) {
      // The nested call has already dropped its own locks, but the bridge itself is still held.
      pci_dev_unlock(dev);
      goto unlock;
    }
  }
  return true;
unlock:
  // Walks back from the entry before the failed one to the list head. With A, B and C on the bus
  // and C busy, B and then A are unlocked.
  for (pci_dev *p = list_prev_entry(dev, bus_list); &p->bus_list != &bus->devices; p = list_prev_entry(p, bus_list)) {
    if (!covered(p, only)) continue;
    if (p->subordinate) pci_functions_unlock(p->subordinate, nullptr);
    pci_dev_unlock(p);
  }
  return false;
}

void pci_functions_save_and_disable(pci_bus *bus, const pci_slot *only) {
  pci_dev *dev;
  list_for_each_entry(dev, &bus->devices, bus_list) {
    if (!covered(dev, only)) continue;
    pci_dev_save_and_disable(dev);
    if (dev->subordinate) pci_functions_save_and_disable(dev->subordinate, nullptr);
  }
}

// A bridge is restored before the functions behind it, since their config space is out of reach
// until its bus numbers are back.
void pci_functions_restore(pci_bus *bus, const pci_slot *only) {
  pci_dev *dev;
  list_for_each_entry(dev, &bus->devices, bus_list) {
    if (!covered(dev, only)) continue;
    pci_dev_restore(dev);
    if (dev->subordinate) pci_functions_restore(dev->subordinate, nullptr);
  }
}

int pci_bus_reset(pci_bus *bus, int probe) {
  if (!bus->self || !pci_functions_resetable(bus, nullptr)) return -ENOTTY;
  if (probe) return 0;
  pci_functions_lock(bus, nullptr);
  pci_reset_bridge_secondary_bus(bus->self);
  pci_functions_unlock(bus, nullptr);
  return 0;
}

int pci_slot_reset(pci_slot *slot, int probe) {
  if (!slot || !pci_functions_resetable(slot->bus, slot)) return -ENOTTY;
  // A probe touches no hardware and takes no locks.
  if (!probe) pci_functions_lock(slot->bus, slot);
  int rc = pci_reset_hotplug_slot(slot->hotplug, probe);
  if (!probe) pci_functions_unlock(slot->bus, slot);
  return rc;
}

}  // namespace

// Reads the word up to four times and returns true once the mask bits are clear. The sleeps
// between reads are 100, 200 and 400 ms, so it gives up after about 700 ms.
bool pci_wait_for_pending(pci_dev *dev, int pos, u16 mask) {
  for (int i = 0; i < 4; i++) {
    if (i) msleep((1u << (i - 1)) * 100);
    u16 status;
    pci_read_config_word(dev, pos, &status);
    if (!(status & mask)) return true;
  }
  return false;
}

// A function without PCI Express has no such status bit and counts as idle.
int pci_wait_for_pending_transaction(pci_dev *dev) {
  if (!pci_is_pcie(dev)) return 1;
  return pci_wait_for_pending(dev, dev->pcie_cap + PCI_EXP_DEVSTA, PCI_EXP_DEVSTA_TRPND);
}

// Resets everything behind the bridge and saves nothing, so callers must have saved the state of
// those functions.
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

// The caller must already hold what pci_dev_lock takes, and must save and restore the state
// itself.
int __pci_reset_function_locked(pci_dev *dev) { return __pci_dev_reset(dev, 0); }

int __pci_reset_function(pci_dev *dev) {
  pci_dev_lock(dev);
  int ret = __pci_dev_reset(dev, 0);
  pci_dev_unlock(dev);
  return ret;
}

int pci_probe_reset_function(pci_dev *dev) { return __pci_dev_reset(dev, 1); }

// Probing first leaves the function undisturbed when no method applies. Past that point the
// restore runs whatever the reset returned.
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
  // The function is disabled before the trylock, so the -EAGAIN path has to reach pci_dev_restore
  // as well.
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
  pci_functions_save_and_disable(bus, nullptr);
  rc = pci_bus_reset(bus, 0);
  pci_functions_restore(bus, nullptr);
  return rc;
}

int pci_try_reset_bus(pci_bus *bus) {
  int rc = pci_bus_reset(bus, 1);
  if (rc) return rc;
  pci_functions_save_and_disable(bus, nullptr);
  if (pci_functions_trylock(bus, nullptr)) {
    // pci_bus_reset would lock the functions again, so the bridge is pulsed directly under the
    // locks already held.
    pci_reset_bridge_secondary_bus(bus->self);
    pci_functions_unlock(bus, nullptr);
  } else {
    rc = -EAGAIN;
  }
  pci_functions_restore(bus, nullptr);
  return rc;
}

int pci_probe_reset_slot(pci_slot *slot) { return pci_slot_reset(slot, 1); }

int pci_reset_slot(pci_slot *slot) {
  int rc = pci_slot_reset(slot, 1);
  if (rc) return rc;
  pci_functions_save_and_disable(slot->bus, slot);
  rc = pci_slot_reset(slot, 0);
  pci_functions_restore(slot->bus, slot);
  return rc;
}

int pci_try_reset_slot(pci_slot *slot) {
  int rc = pci_slot_reset(slot, 1);
  if (rc) return rc;
  pci_functions_save_and_disable(slot->bus, slot);
  if (pci_functions_trylock(slot->bus, slot)) {
    // Called directly for the same reason: pci_slot_reset would take these locks a second time.
    rc = pci_reset_hotplug_slot(slot->hotplug, 0);
    pci_functions_unlock(slot->bus, slot);
  } else {
    rc = -EAGAIN;
  }
  pci_functions_restore(slot->bus, slot);
  return rc;
}
