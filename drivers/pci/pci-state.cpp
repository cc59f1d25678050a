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

// Saves a PCI function's configuration registers and writes them back later, and polls functions
// for power-management events. Capability registers go into buffers chained on
// dev->saved_cap_space, which pci_allocate_cap_save_buffers must have made before pci_save_state,
// as saving a capability that is present but has no buffer fails. The state_saved flag marks the
// copy as usable and gates both the restore and the export. pci_store_saved_state packs the header
// and the chain into one allocation, and pci_load_saved_state spreads it back over the device's
// own buffers. The poll is separate: pci_pme_active keeps a mutex-protected list that a delayed
// work item scans, requeueing itself while entries remain.
struct pci_cap_saved_data {
  u16 cap_nr;
  bool cap_extended;
  unsigned int size;
  u32 data[];
};

// One link of the chain. cap must stay last, because its register data runs on past the end of the
// struct into the extra bytes allocated with it.
struct pci_cap_saved_state {
  pci_cap_saved_state *next;
  pci_cap_saved_data cap;
};

// The packed form: the 64-byte header copy, then records of varying length back to back, ended by
// one whose size is 0. Since the lengths vary, cap[] cannot be indexed beyond its first element;
// step by header plus size instead.
struct pci_saved_state {
  u32 config_space[16];
  pci_cap_saved_data cap[];
};

namespace {

constexpr int PCI_EXP_SAVE_REGS = 7;
// Offsets within the PCI Express capability. Slot i of the buffer belongs to entry i, so save,
// restore and pci_add_pcie_save_buffer_filled must share this order; seven 16-bit values take 14
// bytes.
constexpr int pcie_saved_regs[PCI_EXP_SAVE_REGS] = {8, 16, 24, 28, 40, 48, 56};

int pci_add_cap_save_buffer(pci_dev *dev, u16 cap, bool extended, unsigned int size) {
  int pos = extended ? pci_find_ext_capability(dev, cap) : pci_find_capability(dev, cap);
  // A function without the capability needs no buffer, so this is success and not an error.
  if (!pos) return 0;
  pci_cap_saved_state *save_state = (pci_cap_saved_state *)kzalloc(sizeof(*save_state) + size, GFP_KERNEL);
  if (!save_state) return -ENOMEM;
  save_state->cap.cap_nr = cap;
  save_state->cap.cap_extended = extended;
  save_state->cap.size = size;
  // New buffers go in at the head of the chain. Lookups go by id and kind, so the order does not
  // matter to them.
  save_state->next = dev->saved_cap_space;
  dev->saved_cap_space = save_state;
  return 0;
}

// The id alone is not enough: ordinary and extended capabilities are numbered separately, so the
// same number can occur in both.
pci_cap_saved_state *_pci_find_saved_cap(pci_dev *dev, u16 cap, bool extended) {
  for (pci_cap_saved_state *tmp = dev->saved_cap_space; tmp; tmp = tmp->next)
    if (tmp->cap.cap_extended == extended && tmp->cap.cap_nr == cap) return tmp;
  return nullptr;
}

int pci_save_pcie_state(pci_dev *dev) {
  if (!pci_is_pcie(dev)) return 0;
  pci_cap_saved_state *save_state = _pci_find_saved_cap(dev, PCI_CAP_ID_EXP, false);
  // The capability is present but its registers have nowhere to go, so the save is reported as
  // failed rather than silently incomplete.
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
  // No buffer means nothing was saved, as on a function without the capability.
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
  // A register that already holds the saved value is not written at all.
  if (val == saved_val) return;
  for (;;) {
    pci_write_config_dword(pdev, offset, saved_val);
    // With retry 0 the value is written once and not checked. With retry 10 there are at most 11
    // writes, with a read-back and a 1 ms pause between them, so a register that never takes the
    // value costs about 10 ms.
    if (retry-- <= 0) return;
    pci_read_config_dword(pdev, offset, &val);
    if (val == saved_val) return;
    udelay(1000);
  }
}

void pci_restore_config_space_range(pci_dev *pdev, int start, int end, int retry) {
  // Runs from the highest dword down, so within the range 0 to 3 the dword holding the command
  // register is written after the two above it.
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
    // Other header types have a different layout above the first registers, so they get one plain
    // pass from dword 15 to 0 without retries.
    pci_restore_config_space_range(pdev, 0, 15, 0);
  }
}

// --- virtual channels ----------------------------------------------------------------

constexpr int PCI_VC_PORT_CAP1 = 4, PCI_VC_PORT_CAP2 = 8, PCI_VC_PORT_CTRL = 0x0c, PCI_VC_PORT_STATUS = 0x0e;
// Each channel's capability, control and status registers fill 12 bytes, hence the `* 12` strides
// below: channel 1 has its control at 0x20 and its status at 0x26.
constexpr int PCI_VC_RES_CAP = 0x10, PCI_VC_RES_CTRL = 0x14, PCI_VC_RES_STATUS = 0x1a;
constexpr u32 PCI_VC_RES_CTRL_ENABLE = 0x80000000, PCI_VC_RES_CTRL_ARB_SELECT = 0x000e0000;
constexpr u32 PCI_VC_RES_CTRL_LOAD_TABLE = 0x00010000;

// The buffer's words follow a 2-byte port control, so they are unaligned.
u32 get_u32(const u8 *p) {
  u32 v;
  memcpy(&v, p, 4);
  return v;
}
void put_u32(u8 *p, u32 v) { memcpy(p, &v, 4); }

// Copies an arbitration table between the device and the buffer; pos is an absolute configuration
// offset and the count is in dwords, not bytes.
void vc_move_words(pci_dev *dev, int pos, u8 *buf, int dwords, bool save) {
  for (int i = 0; i < dwords; i++, buf += 4) {
    if (save) {
      u32 v;
      pci_read_config_dword(dev, pos + i * 4, &v);
      put_u32(buf, v);
    } else {
      pci_write_config_dword(dev, pos + i * 4, get_u32(buf));
    }
  }
}

void vc_load_vc_table(pci_dev *dev, int pos) {
  u16 ctrl;
  pci_read_config_word(dev, pos + PCI_VC_PORT_CTRL, &ctrl);
  // Writing the table only fills registers; this bit makes the hardware take it over, and the
  // status bit stays set until that is done.
  pci_write_config_word(dev, pos + PCI_VC_PORT_CTRL, ctrl | 1);
  if (!pci_wait_for_pending(dev, pos + PCI_VC_PORT_STATUS, 1)) dev_err(&dev->dev, "VC arbitration table failed to load\n");
}

void vc_load_port_table(pci_dev *dev, int pos, int res) {
  int ctrl_pos = pos + PCI_VC_RES_CTRL + res * 12, status_pos = pos + PCI_VC_RES_STATUS + res * 12;
  u32 ctrl;
  pci_read_config_dword(dev, ctrl_pos, &ctrl);
  pci_write_config_dword(dev, ctrl_pos, ctrl | PCI_VC_RES_CTRL_LOAD_TABLE);
  if (!pci_wait_for_pending(dev, status_pos, 1)) dev_err(&dev->dev, "VC%d port arbitration table failed to load\n", res);
}

// A VC is enabled at both ends of the link, the partner's first.
void vc_enable(pci_dev *dev, int pos, int res) {
  if (!pci_is_pcie(dev) || !dev->has_secondary_link) return;
  int ctrl_pos = pos + PCI_VC_RES_CTRL + res * 12, status_pos = pos + PCI_VC_RES_STATUS + res * 12;
  u32 ctrl;
  pci_read_config_dword(dev, ctrl_pos, &ctrl);
  // Bits 24 to 26 hold the channel's id, which pairs the two ends of the link; their positions in
  // the two capabilities may differ. 0x82000000 gives id 2.
  int id = (ctrl >> 24) & 0x7;
  pci_dev *link = nullptr;
  int ctrl_pos2 = 0, status_pos2 = 0;
  if (pos != pci_find_ext_capability(dev, PCI_EXT_CAP_ID_VC9) && dev->bus->self) {
    pci_dev *bridge = dev->bus->self;
    int pos2 = pci_find_ext_capability(bridge, PCI_EXT_CAP_ID_VC);
    if (pos2) {
      u32 cap1;
      pci_read_config_dword(bridge, pos2 + PCI_VC_PORT_CAP1, &cap1);
      int evcc = cap1 & 0x7;
      // Channel 0 is left out of the search. If no channel of the bridge carries the id, link
      // stays null and only this end is enabled.
      for (int i = 1; i <= evcc; i++) {
        u32 ctrl2;
        pci_read_config_dword(bridge, pos2 + PCI_VC_RES_CTRL + i * 12, &ctrl2);
        if ((int)((ctrl2 >> 24) & 0x7) == id) {
          link = bridge;
          ctrl_pos2 = pos2 + PCI_VC_RES_CTRL + i * 12;
          status_pos2 = pos2 + PCI_VC_RES_STATUS + i * 12;
          break;
        }
      }
    }
  }
  if (link) {
    u32 ctrl2;
    pci_read_config_dword(link, ctrl_pos2, &ctrl2);
    // A partner that is already enabled is switched off first, so that the next write is a real
    // off-to-on change. ctrl2 still holds the value read before, so its other bits survive both
    // writes.
    if (ctrl2 & PCI_VC_RES_CTRL_ENABLE) pci_write_config_dword(link, ctrl_pos2, ctrl2 & ~PCI_VC_RES_CTRL_ENABLE);
    pci_write_config_dword(link, ctrl_pos2, ctrl2 | PCI_VC_RES_CTRL_ENABLE);
  }
  pci_write_config_dword(dev, ctrl_pos, ctrl | PCI_VC_RES_CTRL_ENABLE);
  // Both ends are enabled before either is waited for, since negotiation needs the two of them. A
  // timeout is only logged.
  if (!pci_wait_for_pending(dev, status_pos, 2)) dev_err(&dev->dev, "VC%d negotiation stuck pending\n", id);
  if (link && !pci_wait_for_pending(link, status_pos2, 2))
    dev_err(&link->dev, "VC%d negotiation stuck pending\n", id);
}

// Without a buffer: the size a buffer for the capability at pos needs.
// With one: saves into it or restores from it, 0 (or -ENOMEM, touching
// nothing, when its size is not the one the capability needs).
int vc_buffer(pci_dev *dev, int pos, pci_cap_saved_state *save_state, bool save) {
  if (save_state) {
    // The size is worked out again from the device's present registers, so a buffer made for
    // another layout is refused before anything is read into it or written from it.
    int size = vc_buffer(dev, pos, nullptr, save);
    if ((unsigned)size != save_state->cap.size) {
      dev_err(&dev->dev, "VC save buffer size does not match @0x%x\n", pos);
      return -ENOMEM;
    }
  }
  u8 *buf = save_state ? (u8 *)save_state->cap.data : nullptr;
  int len = 0;
  u32 cap1;
  pci_read_config_dword(dev, pos + PCI_VC_PORT_CAP1, &cap1);
  // evcc counts the channels beyond channel 0, and parb_size is the width in bits of one port
  // table entry: 1, 2, 4 or 8.
  int evcc = cap1 & 0x7, lpevcc = (cap1 >> 4) & 0x7, parb_size = 1 << ((cap1 >> 10) & 0x3);

  if (buf) {
    u16 ctrl;
    if (save) {
      pci_read_config_word(dev, pos + PCI_VC_PORT_CTRL, &ctrl);
      memcpy(buf, &ctrl, 2);
    } else {
      memcpy(&ctrl, buf, 2);
      pci_write_config_word(dev, pos + PCI_VC_PORT_CTRL, ctrl);
    }
    buf += 2;
  }
  // len grows by the same amounts whether or not there is a buffer, and buf advances in step with
  // it. A change to one without the other would break the size check or shift the fields after it.
  len += 2;

  if (lpevcc) {
    u32 cap2;
    pci_read_config_dword(dev, pos + PCI_VC_PORT_CAP2, &cap2);
    // The offset is in units of 16 bytes from the start of the capability: 3 means 48. Zero means
    // there is no table.
    int vcarb_offset = (int)((cap2 >> 24) & 0xff) * 16;
    if (vcarb_offset) {
      int vcarb_phases = (cap2 & 0x8) ? 128 : (cap2 & 0x4) ? 64 : (cap2 & 0x2) ? 32 : 0;
      // Four bits per phase: lpevcc 1 with 32 phases gives 2 * 32 * 4 / 8 = 32 bytes, moved as 8
      // dwords.
      int size = (lpevcc + 1) * vcarb_phases * 4 / 8;
      if (size && buf) {
        vc_move_words(dev, pos + vcarb_offset, buf, size / 4, save);
        if (!save) vc_load_vc_table(dev, pos);
        buf += size;
      }
      len += size;
    }
  }

  for (int i = 0; i < evcc + 1; i++) {
    u32 cap;
    pci_read_config_dword(dev, pos + PCI_VC_RES_CAP + i * 12, &cap);
    int parb_offset = (int)((cap >> 24) & 0xff) * 16;
    if (parb_offset) {
      int parb_phases = (cap & 0x20) ? 256 : (cap & 0x18) ? 128 : (cap & 0x4) ? 64 : (cap & 0x2) ? 32 : 0;
      // For example, 4-bit entries and 128 phases take 64 bytes. Without any table, a capability
      // with evcc 1 needs 2 + 2 * 4 = 10 bytes in all.
      int size = parb_size * parb_phases / 8;
      if (size && buf) {
        vc_move_words(dev, pos + parb_offset, buf, size / 4, save);
        buf += size;
      }
      len += size;
    }
    if (buf) {
      int ctrl_pos = pos + PCI_VC_RES_CTRL + i * 12;
      if (save) {
        u32 ctrl;
        pci_read_config_dword(dev, ctrl_pos, &ctrl);
        put_u32(buf, ctrl);
      } else {
        u32 saved = get_u32(buf), tmp;
        pci_read_config_dword(dev, ctrl_pos, &tmp);
        // The enable bit keeps its current value here while the other bits come from the buffer. A
        // difference in that bit is left to vc_enable, because the far end of the link has to take
        // part.
        u32 ctrl = (saved & ~PCI_VC_RES_CTRL_ENABLE) | (tmp & PCI_VC_RES_CTRL_ENABLE);
        pci_write_config_dword(dev, ctrl_pos, ctrl);
        // The table words were written above, but the hardware uses them only once told to load
        // them, and this needs the arbitration choice already in the control register.
        if (saved & PCI_VC_RES_CTRL_ARB_SELECT) vc_load_port_table(dev, pos, i);
        if ((saved ^ tmp) & PCI_VC_RES_CTRL_ENABLE) vc_enable(dev, pos, i);
      }
      buf += 4;
    }
    len += 4;
  }
  // With a buffer the result is a status, without one it is the length in bytes.
  return buf ? 0 : len;
}

struct vc_cap {
  u16 id;
  const char *name;
};
constexpr vc_cap vc_caps[] = {
    {PCI_EXT_CAP_ID_MFVC, "MFVC"},
    {PCI_EXT_CAP_ID_VC, "VC"},
    {PCI_EXT_CAP_ID_VC9, "VC9"},
};

// --- access-control services ---------------------------------------------------------

constexpr int PCI_ACS_CAP = 4, PCI_ACS_CTRL = 6;
constexpr u16 PCI_ACS_SV = 0x01, PCI_ACS_RR = 0x04, PCI_ACS_CR = 0x08, PCI_ACS_UF = 0x10;

}  // namespace

bool pci_acs_enable;

void pci_enable_acs(pci_dev *dev) {
  // False unless some other code sets it, in which case devices keep the access control they have.
  if (!pci_acs_enable) return;
  int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ACS);
  if (!pos) {
    pci_dev_specific_enable_acs(dev);
    return;
  }
  u16 cap, ctrl;
  pci_read_config_word(dev, pos + PCI_ACS_CAP, &cap);
  pci_read_config_word(dev, pos + PCI_ACS_CTRL, &ctrl);
  // Only controls that the capability register reports as supported are turned on, and bits
  // already set stay set. With cap 0x05, just 0x01 and 0x04 are added.
  ctrl |= cap & (PCI_ACS_SV | PCI_ACS_RR | PCI_ACS_CR | PCI_ACS_UF);
  pci_write_config_word(dev, pos + PCI_ACS_CTRL, ctrl);
}

int pci_save_vc_state(pci_dev *dev) {
  for (const vc_cap &c : vc_caps) {
    int pos = pci_find_ext_capability(dev, c.id);
    if (!pos) continue;
    pci_cap_saved_state *save_state = _pci_find_saved_cap(dev, c.id, true);
    if (!save_state) {
      dev_err(&dev->dev, "%s buffer not found in %s\n", c.name, "pci_save_vc_state");
      // The first failure ends the save, so capabilities later in vc_caps are not saved either.
      return -ENOMEM;
    }
    int ret = vc_buffer(dev, pos, save_state, true);
    if (ret) {
      dev_err(&dev->dev, "%s save unsuccessful %s\n", c.name, "pci_save_vc_state");
      return ret;
    }
  }
  return 0;
}

void pci_restore_vc_state(pci_dev *dev) {
  for (const vc_cap &c : vc_caps) {
    int pos = pci_find_ext_capability(dev, c.id);
    pci_cap_saved_state *save_state = _pci_find_saved_cap(dev, c.id, true);
    if (!save_state || !pos) continue;
    vc_buffer(dev, pos, save_state, false);
  }
}

void pci_allocate_vc_save_buffers(pci_dev *dev) {
  for (const vc_cap &c : vc_caps) {
    int pos = pci_find_ext_capability(dev, c.id);
    if (!pos) continue;
    // A null buffer asks only for the size, so the save argument makes no difference here.
    int len = vc_buffer(dev, pos, nullptr, false);
    if (pci_add_cap_save_buffer(dev, c.id, true, (unsigned)len))
      dev_err(&dev->dev, "unable to preallocate %s save buffer\n", c.name);
  }
}

namespace {

// --- PME poll -----------------------------------------------------------------

struct pci_pme_device {
  list_head list;
  pci_dev *dev;
};

constinit list_head pci_pme_list = LIST_HEAD_INIT(pci_pme_list);
// Guards the list and its entries against the scan, which runs from a workqueue and may free
// entries.
constinit DEFINE_MUTEX(pci_pme_list_mutex);
void pci_pme_list_scan(work_item *work);
DECLARE_DELAYED_WORK(pci_pme_work, pci_pme_list_scan);
constexpr unsigned long PME_TIMEOUT = 100;  // ticks: one second

bool pci_check_pme_status(pci_dev *dev) {
  if (!dev->pm_cap) return false;
  int pmcsr_pos = dev->pm_cap + PCI_PM_CTRL;
  u16 pmcsr;
  pci_read_config_word(dev, pmcsr_pos, &pmcsr);
  // Without a pending event nothing is written, and the enable bit stays as it is.
  if (!(pmcsr & PCI_PM_CTRL_PME_STATUS)) return false;
  bool ret = false;
  pmcsr |= PCI_PM_CTRL_PME_STATUS;
  // A function that keeps signalling would flood the system.
  if (pmcsr & PCI_PM_CTRL_PME_ENABLE) {
    pmcsr &= ~PCI_PM_CTRL_PME_ENABLE;
    ret = true;
  }
  // The status bit is cleared by writing 1 to it, so this one write both acknowledges the event
  // and stops further signalling. The result is true only if signalling had been enabled.
  pci_write_config_word(dev, pmcsr_pos, pmcsr);
  return ret;
}

void pci_pme_list_scan(work_item *) {
  mutex_lock(&pci_pme_list_mutex);
  pci_pme_device *pme_dev, *n;
  // The safe form keeps the next entry at hand, since an entry whose device no longer wants
  // polling is freed inside the loop.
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
  // The work keeps itself going only while something is left to poll; pci_pme_active starts it
  // again when the list gains its first entry.
  if (!list_empty(&pci_pme_list)) queue_delayed_work(system_freezable_wq, &pci_pme_work, PME_TIMEOUT);
  mutex_unlock(&pci_pme_list_mutex);
}

}  // namespace

void pci_pme_active(pci_dev *dev, bool enable) {
  if (!dev->pme_support) return;
  u16 pmcsr;
  pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
  // Writing 1 to the status bit clears an old event, so enabling does not report something that
  // happened earlier. Disabling clears it as well.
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
    // Only the first entry needs to start the work; with more on the list, the scan is already
    // queued or will requeue itself.
    if (list_is_singular(&pci_pme_list)) queue_delayed_work(system_freezable_wq, &pci_pme_work, PME_TIMEOUT);
    mutex_unlock(&pci_pme_list_mutex);
  } else {
    mutex_lock(&pci_pme_list_mutex);
    pci_pme_device *pme_dev;
    list_for_each_entry(pme_dev, &pci_pme_list, list) {
      if (pme_dev->dev == dev) {
        list_del(&pme_dev->list);
        kfree(pme_dev);
        // The entry has just been freed, so the loop must stop before it follows that entry's
        // link.
        break;
      }
    }
    mutex_unlock(&pci_pme_list_mutex);
  }
}

bool pci_pme_capable(pci_dev *dev, pci_power_t state) {
  if (!dev->pm_cap) return false;
  // pme_support has one bit per power state: state 3 is tested with mask 0x8.
  return !!(dev->pme_support & (1 << state));
}

bool pci_pme_poll_pending() { return !list_empty(&pci_pme_list); }

// --- save and restore ------------------------------------------------------------

void pci_allocate_cap_save_buffers(pci_dev *dev) {
  // A failed allocation is logged and the rest are still tried; the missing buffer then shows up
  // as an error when the state is saved.
  if (pci_add_cap_save_buffer(dev, PCI_CAP_ID_EXP, false, PCI_EXP_SAVE_REGS * sizeof(u16)))
    dev_err(&dev->dev, "unable to preallocate PCI Express save buffer\n");
  if (pci_add_cap_save_buffer(dev, PCI_CAP_ID_PCIX, false, sizeof(u16)))
    dev_err(&dev->dev, "unable to preallocate PCI-X save buffer\n");
  pci_allocate_vc_save_buffers(dev);
}

void pci_free_cap_save_buffers(pci_dev *dev) {
  pci_cap_saved_state *tmp = dev->saved_cap_space;
  while (tmp) {
    // The link is read before its node is freed. Clearing the head afterwards keeps later lookups
    // away from freed memory and makes a second call harmless.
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
  i = pci_save_pcix_state(dev);
  if (i != 0) return i;
  return pci_save_vc_state(dev);
}

void pci_restore_state(pci_dev *dev) {
  // A copy is used once: the flag is cleared at the end, so a second restore without a new save or
  // load does nothing.
  if (!dev->state_saved) return;
  pci_restore_pcie_state(dev);
  pci_restore_vc_state(dev);
  pci_restore_config_space(dev);
  pci_restore_pcix_state(dev);
  // The access control register is not among the saved ones, so it is set up again from scratch.
  pci_enable_acs(dev);
  dev->state_saved = false;
}

pci_saved_state *pci_store_saved_state(pci_dev *dev) {
  if (!dev->state_saved) return nullptr;
  // The extra record header stays zero from kzalloc, and its size of 0 is the end mark that
  // pci_load_saved_state looks for.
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
  // Cleared first and set again only at the very end. A null or mismatched blob therefore leaves
  // the device with no restorable state, even though part of its copy may already be overwritten.
  dev->state_saved = false;
  if (!state) return 0;
  memcpy(dev->saved_config_space, state->config_space, sizeof(state->config_space));
  pci_cap_saved_data *cap = state->cap;
  while (cap->size) {
    pci_cap_saved_state *tmp = _pci_find_saved_cap(dev, cap->cap_nr, cap->cap_extended);
    // A record must find a buffer of the same id, kind and size; otherwise the blob does not fit
    // this device and the copy would leave the buffer's bounds or fill it only partly.
    if (!tmp || tmp->cap.size != cap->size) return -EINVAL;
    memcpy(tmp->cap.data, cap->data, tmp->cap.size);
    cap = (pci_cap_saved_data *)((u8 *)cap + sizeof(pci_cap_saved_data) + cap->size);
  }
  dev->state_saved = true;
  return 0;
}

int pci_load_and_free_saved_state(pci_dev *dev, pci_saved_state **state) {
  int ret = pci_load_saved_state(dev, *state);
  // Freed whether or not the load succeeded, so the caller gives up the blob in either case and
  // finds its pointer null.
  kfree(*state);
  *state = nullptr;
  return ret;
}

// For a function whose PCI Express capability was found by a fix-up after
// the buffers were made: one buffer, filled from the registers now.
void pci_add_pcie_save_buffer_filled(pci_dev *dev) {
  // An existing buffer is kept, so the chain never gains a second one for this capability here.
  if (_pci_find_saved_cap(dev, PCI_CAP_ID_EXP, false)) return;
  pci_cap_saved_state *state =
      (pci_cap_saved_state *)kzalloc(sizeof(*state) + PCI_EXP_SAVE_REGS * sizeof(u16), GFP_KERNEL);
  if (!state) return;
  state->cap.cap_nr = PCI_CAP_ID_EXP;
  state->cap.cap_extended = false;
  state->cap.size = PCI_EXP_SAVE_REGS * sizeof(u16);
  u16 *cap = (u16 *)&state->cap.data[0];
  for (int i = 0; i < PCI_EXP_SAVE_REGS; i++) pcie_capability_read_word(dev, pcie_saved_regs[i], &cap[i]);
  // Linked in only after it is filled. Unlike pci_add_cap_save_buffer, this does not look the
  // capability up with pci_find_capability first.
  state->next = dev->saved_cap_space;
  dev->saved_cap_space = state;
}
