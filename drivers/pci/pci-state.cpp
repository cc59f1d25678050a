// Configuration save and restore with the capability buffers, saved-state
// blobs, and the PME poll.
#include <veska/pci.h>

#include <veska/delay.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/workqueue.h>

#include "pci.h"
#include "pci_regs.h"

struct pci_cap_saved_data {
  u16 cap_nr;
  bool cap_extended;
  unsigned int size;
  u32 data[];
};

struct pci_cap_saved_state {
  pci_cap_saved_state *next;
  pci_cap_saved_data cap;
};

struct pci_saved_state {
  u32 config_space[16];
  pci_cap_saved_data cap[];
};

namespace {

constexpr int PCI_EXP_SAVE_REGS = 7;
constexpr int pcie_saved_regs[PCI_EXP_SAVE_REGS] = {8, 16, 24, 28, 40, 48, 56};
constexpr int PCI_PM_CTRL = 4;
constexpr u16 PCI_PM_CTRL_PME_ENABLE = 0x100, PCI_PM_CTRL_PME_STATUS = 0x8000;

int pci_add_cap_save_buffer(pci_dev *dev, u16 cap, bool extended, unsigned int size) {
  int pos = extended ? pci_find_ext_capability(dev, cap) : pci_find_capability(dev, cap);
  if (!pos) return 0;
  pci_cap_saved_state *save_state = (pci_cap_saved_state *)kzalloc(sizeof(*save_state) + size, GFP_KERNEL);
  if (!save_state) return -ENOMEM;
  save_state->cap.cap_nr = cap;
  save_state->cap.cap_extended = extended;
  save_state->cap.size = size;
  save_state->next = dev->saved_cap_space;
  dev->saved_cap_space = save_state;
  return 0;
}

pci_cap_saved_state *_pci_find_saved_cap(pci_dev *dev, u16 cap, bool extended) {
  for (pci_cap_saved_state *tmp = dev->saved_cap_space; tmp; tmp = tmp->next)
    if (tmp->cap.cap_extended == extended && tmp->cap.cap_nr == cap) return tmp;
  return nullptr;
}

int pci_save_pcie_state(pci_dev *dev) {
  if (!pci_is_pcie(dev)) return 0;
  pci_cap_saved_state *save_state = _pci_find_saved_cap(dev, PCI_CAP_ID_EXP, false);
  if (!save_state) {
    dev_err(&dev->dev, "buffer not found in %s\n", "pci_save_pcie_state");
    return -ENOMEM;
  }
  u16 *cap = (u16 *)&save_state->cap.data[0];
  for (int i = 0; i < PCI_EXP_SAVE_REGS; i++) pcie_capability_read_word(dev, pcie_saved_regs[i], &cap[i]);
  return 0;
}

void pci_restore_pcie_state(pci_dev *dev) {
  pci_cap_saved_state *save_state = _pci_find_saved_cap(dev, PCI_CAP_ID_EXP, false);
  if (!save_state) return;
  u16 *cap = (u16 *)&save_state->cap.data[0];
  for (int i = 0; i < PCI_EXP_SAVE_REGS; i++) pcie_capability_write_word(dev, pcie_saved_regs[i], cap[i]);
}

int pci_save_pcix_state(pci_dev *dev) {
  int pos = pci_find_capability(dev, PCI_CAP_ID_PCIX);
  if (!pos) return 0;
  pci_cap_saved_state *save_state = _pci_find_saved_cap(dev, PCI_CAP_ID_PCIX, false);
  if (!save_state) {
    dev_err(&dev->dev, "buffer not found in %s\n", "pci_save_pcix_state");
    return -ENOMEM;
  }
  pci_read_config_word(dev, pos + 2, (u16 *)&save_state->cap.data[0]);
  return 0;
}

void pci_restore_pcix_state(pci_dev *dev) {
  pci_cap_saved_state *save_state = _pci_find_saved_cap(dev, PCI_CAP_ID_PCIX, false);
  int pos = pci_find_capability(dev, PCI_CAP_ID_PCIX);
  if (!save_state || !pos) return;
  pci_write_config_word(dev, pos + 2, *(u16 *)&save_state->cap.data[0]);
}

void pci_restore_config_dword(pci_dev *pdev, int offset, u32 saved_val, int retry) {
  u32 val;
  pci_read_config_dword(pdev, offset, &val);
  if (val == saved_val) return;
  for (;;) {
    pci_write_config_dword(pdev, offset, saved_val);
    if (retry-- <= 0) return;
    pci_read_config_dword(pdev, offset, &val);
    if (val == saved_val) return;
    udelay(1000);
  }
}

void pci_restore_config_space_range(pci_dev *pdev, int start, int end, int retry) {
  for (int index = end; index >= start; index--)
    pci_restore_config_dword(pdev, 4 * index, pdev->saved_config_space[index], retry);
}

void pci_restore_config_space(pci_dev *pdev) {
  if (pdev->hdr_type == PCI_HEADER_TYPE_NORMAL) {
    pci_restore_config_space_range(pdev, 10, 15, 0);
    // The BARs before the command register that turns their decoding on.
    pci_restore_config_space_range(pdev, 4, 9, 10);
    pci_restore_config_space_range(pdev, 0, 3, 0);
  } else {
    pci_restore_config_space_range(pdev, 0, 15, 0);
  }
}

// --- PME poll -----------------------------------------------------------------

struct pci_pme_device {
  list_head list;
  pci_dev *dev;
};

constinit list_head pci_pme_list = LIST_HEAD_INIT(pci_pme_list);
constinit DEFINE_MUTEX(pci_pme_list_mutex);
void pci_pme_list_scan(work_item *work);
DECLARE_DELAYED_WORK(pci_pme_work, pci_pme_list_scan);
constexpr unsigned long PME_TIMEOUT = 100;  // ticks: one second

bool pci_check_pme_status(pci_dev *dev) {
  if (!dev->pm_cap) return false;
  int pmcsr_pos = dev->pm_cap + PCI_PM_CTRL;
  u16 pmcsr;
  pci_read_config_word(dev, pmcsr_pos, &pmcsr);
  if (!(pmcsr & PCI_PM_CTRL_PME_STATUS)) return false;
  bool ret = false;
  pmcsr |= PCI_PM_CTRL_PME_STATUS;
  // A function that keeps signalling would flood the system.
  if (pmcsr & PCI_PM_CTRL_PME_ENABLE) {
    pmcsr &= ~PCI_PM_CTRL_PME_ENABLE;
    ret = true;
  }
  pci_write_config_word(dev, pmcsr_pos, pmcsr);
  return ret;
}

void pci_pme_list_scan(work_item *) {
  mutex_lock(&pci_pme_list_mutex);
  pci_pme_device *pme_dev, *n;
  list_for_each_entry_safe(pme_dev, n, &pci_pme_list, list) {
    if (pme_dev->dev->pme_poll) {
      pci_dev *bridge = pme_dev->dev->bus->self;
      // Behind a bridge in a low-power state the function cannot be read.
      if (bridge && bridge->current_state != PCI_D0) continue;
      pci_check_pme_status(pme_dev->dev);
    } else {
      list_del(&pme_dev->list);
      kfree(pme_dev);
    }
  }
  if (!list_empty(&pci_pme_list)) queue_delayed_work(system_freezable_wq, &pci_pme_work, PME_TIMEOUT);
  mutex_unlock(&pci_pme_list_mutex);
}

}  // namespace

void pci_pme_active(pci_dev *dev, bool enable) {
  if (!dev->pme_support) return;
  u16 pmcsr;
  pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
  pmcsr |= PCI_PM_CTRL_PME_STATUS | PCI_PM_CTRL_PME_ENABLE;
  if (!enable) pmcsr &= ~PCI_PM_CTRL_PME_ENABLE;
  pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, pmcsr);
  if (!dev->pme_poll) return;
  if (enable) {
    pci_pme_device *pme_dev = (pci_pme_device *)kmalloc(sizeof(*pme_dev), GFP_KERNEL);
    if (!pme_dev) {
      dev_warn(&dev->dev, "can't enable PME#\n");
      return;
    }
    pme_dev->dev = dev;
    mutex_lock(&pci_pme_list_mutex);
    list_add(&pme_dev->list, &pci_pme_list);
    if (list_is_singular(&pci_pme_list)) queue_delayed_work(system_freezable_wq, &pci_pme_work, PME_TIMEOUT);
    mutex_unlock(&pci_pme_list_mutex);
  } else {
    mutex_lock(&pci_pme_list_mutex);
    pci_pme_device *pme_dev;
    list_for_each_entry(pme_dev, &pci_pme_list, list) {
      if (pme_dev->dev == dev) {
        list_del(&pme_dev->list);
        kfree(pme_dev);
        break;
      }
    }
    mutex_unlock(&pci_pme_list_mutex);
  }
}

bool pci_pme_capable(pci_dev *dev, pci_power_t state) {
  if (!dev->pm_cap) return false;
  return !!(dev->pme_support & (1 << state));
}

bool pci_pme_poll_pending() { return !list_empty(&pci_pme_list); }

// --- save and restore ------------------------------------------------------------

void pci_allocate_cap_save_buffers(pci_dev *dev) {
  if (pci_add_cap_save_buffer(dev, PCI_CAP_ID_EXP, false, PCI_EXP_SAVE_REGS * sizeof(u16)))
    dev_err(&dev->dev, "unable to preallocate PCI Express save buffer\n");
  if (pci_add_cap_save_buffer(dev, PCI_CAP_ID_PCIX, false, sizeof(u16)))
    dev_err(&dev->dev, "unable to preallocate PCI-X save buffer\n");
}

void pci_free_cap_save_buffers(pci_dev *dev) {
  pci_cap_saved_state *tmp = dev->saved_cap_space;
  while (tmp) {
    pci_cap_saved_state *next = tmp->next;
    kfree(tmp);
    tmp = next;
  }
  dev->saved_cap_space = nullptr;
}

int pci_save_state(pci_dev *dev) {
  for (int i = 0; i < 16; i++) pci_read_config_dword(dev, i * 4, &dev->saved_config_space[i]);
  dev->state_saved = true;
  int i = pci_save_pcie_state(dev);
  if (i != 0) return i;
  return pci_save_pcix_state(dev);
}

void pci_restore_state(pci_dev *dev) {
  if (!dev->state_saved) return;
  pci_restore_pcie_state(dev);
  pci_restore_config_space(dev);
  pci_restore_pcix_state(dev);
  dev->state_saved = false;
}

pci_saved_state *pci_store_saved_state(pci_dev *dev) {
  if (!dev->state_saved) return nullptr;
  size_t size = sizeof(pci_saved_state) + sizeof(pci_cap_saved_data);
  for (pci_cap_saved_state *tmp = dev->saved_cap_space; tmp; tmp = tmp->next)
    size += sizeof(pci_cap_saved_data) + tmp->cap.size;
  pci_saved_state *state = (pci_saved_state *)kzalloc(size, GFP_KERNEL);
  if (!state) return nullptr;
  memcpy(state->config_space, dev->saved_config_space, sizeof(state->config_space));
  pci_cap_saved_data *cap = state->cap;
  for (pci_cap_saved_state *tmp = dev->saved_cap_space; tmp; tmp = tmp->next) {
    size_t len = sizeof(pci_cap_saved_data) + tmp->cap.size;
    memcpy(cap, &tmp->cap, len);
    cap = (pci_cap_saved_data *)((u8 *)cap + len);
  }
  return state;
}

int pci_load_saved_state(pci_dev *dev, pci_saved_state *state) {
  dev->state_saved = false;
  if (!state) return 0;
  memcpy(dev->saved_config_space, state->config_space, sizeof(state->config_space));
  pci_cap_saved_data *cap = state->cap;
  while (cap->size) {
    pci_cap_saved_state *tmp = _pci_find_saved_cap(dev, cap->cap_nr, cap->cap_extended);
    if (!tmp || tmp->cap.size != cap->size) return -EINVAL;
    memcpy(tmp->cap.data, cap->data, tmp->cap.size);
    cap = (pci_cap_saved_data *)((u8 *)cap + sizeof(pci_cap_saved_data) + cap->size);
  }
  dev->state_saved = true;
  return 0;
}

int pci_load_and_free_saved_state(pci_dev *dev, pci_saved_state **state) {
  int ret = pci_load_saved_state(dev, *state);
  kfree(*state);
  *state = nullptr;
  return ret;
}

// For a function whose PCI Express capability was found by a fix-up after
// the buffers were made: one buffer, filled from the registers now.
void pci_add_pcie_save_buffer_filled(pci_dev *dev) {
  if (_pci_find_saved_cap(dev, PCI_CAP_ID_EXP, false)) return;
  pci_cap_saved_state *state =
      (pci_cap_saved_state *)kzalloc(sizeof(*state) + PCI_EXP_SAVE_REGS * sizeof(u16), GFP_KERNEL);
  if (!state) return;
  state->cap.cap_nr = PCI_CAP_ID_EXP;
  state->cap.cap_extended = false;
  state->cap.size = PCI_EXP_SAVE_REGS * sizeof(u16);
  u16 *cap = (u16 *)&state->cap.data[0];
  for (int i = 0; i < PCI_EXP_SAVE_REGS; i++) pcie_capability_read_word(dev, pcie_saved_regs[i], &cap[i]);
  state->next = dev->saved_cap_space;
  dev->saved_cap_space = state;
}
