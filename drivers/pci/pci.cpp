// Device control: capability search, enabling (bridges first, counted,
// managed), bus mastering, write-and-invalidate, INTx, and the services
// drivers share (pin swizzle, parent windows, BAR registers).
#include <veska/pci.h>

#include <veska/bug.h>
#include <veska/delay.h>
#include <veska/printk.h>
#include <veska/slab.h>

#include "pci.h"
#include "pci_regs.h"

// Counted in 4-byte units, as the cache line size register is: 32 >> 2 is 8.
u8 pci_dfl_cache_line_size = 32 >> 2;
// Also in 4-byte units. While it is zero, pci_set_cacheline_size refuses with -EINVAL.
u8 pci_cache_line_size;
unsigned int pci_flags;

namespace {

// Bound on the steps through a capability list, so that a list linked into a loop still ends. The
// 192 bytes from 0x40 to 0xff have room for 48 entries of 4 bytes.
constexpr int PCI_FIND_CAP_TTL = 48;
constexpr u8 pcibios_max_latency = 255;

// On entry pos is the address of a pointer byte, not of a capability. If that byte holds 0x40 and
// the word there is 0x5001, the entry has ID 0x01 and the next one is at 0x50. Returns the
// position of the match or 0; ttl is the caller's, so one budget can span several calls.
int __pci_find_next_cap_ttl(pci_bus *bus, unsigned int devfn, u8 pos, int cap, int *ttl) {
  u8 id;
  u16 ent;
  pci_bus_read_config_byte(bus, devfn, pos, &pos);
  while ((*ttl)--) {
    // Capabilities lie above the standard header, so a smaller pointer, including the 0 that ends
    // the list, stops the walk.
    if (pos < 0x40) break;
    // The two lowest bits of a pointer are not part of the address.
    pos &= ~3;
    pci_bus_read_config_word(bus, devfn, pos, &ent);
    id = ent & 0xff;
    // All ones is what a read gives when nothing answers, so it is not followed as an entry.
    if (id == 0xff) break;
    if (id == cap) return pos;
    pos = (u8)(ent >> 8);
  }
  return 0;
}

int __pci_find_next_cap(pci_bus *bus, unsigned int devfn, u8 pos, int cap) {
  int ttl = PCI_FIND_CAP_TTL;
  return __pci_find_next_cap_ttl(bus, devfn, pos, cap, &ttl);
}

// Returns the address of the register holding the first pointer, which depends on the header
// layout, or 0 if the status register announces no list.
int __pci_bus_find_cap_start(pci_bus *bus, unsigned int devfn, u8 hdr_type) {
  u16 status;
  pci_bus_read_config_word(bus, devfn, PCI_STATUS, &status);
  if (!(status & PCI_STATUS_CAP_LIST)) return 0;
  switch (hdr_type) {
    case PCI_HEADER_TYPE_NORMAL:
    case PCI_HEADER_TYPE_BRIDGE: return PCI_CAPABILITY_LIST;
    case PCI_HEADER_TYPE_CARDBUS: return PCI_CB_CAPABILITY_LIST;
  }
  return 0;
}

}  // namespace

int pci_find_next_capability(pci_dev *dev, u8 pos, int cap) {
  // The next-pointer is the second byte of an entry, so pos + 1 is the pointer byte the walk
  // starts from, and the entry at pos itself is not returned again.
  return __pci_find_next_cap(dev->bus, dev->devfn, (u8)(pos + 1), cap);
}

int pci_find_capability(pci_dev *dev, int cap) {
  int pos = __pci_bus_find_cap_start(dev->bus, dev->devfn, dev->hdr_type);
  if (pos) pos = __pci_find_next_cap(dev->bus, dev->devfn, (u8)pos, cap);
  return pos;
}

int pci_bus_find_capability(pci_bus *bus, unsigned int devfn, int cap) {
  u8 hdr_type;
  pci_bus_read_config_byte(bus, devfn, PCI_HEADER_TYPE, &hdr_type);
  // Works from a bus and devfn, without a pci_dev, so the header type is read from the device. Bit
  // 7 marks a multi-function device and must be masked off before the layout is compared.
  int pos = __pci_bus_find_cap_start(bus, devfn, hdr_type & 0x7f);
  if (pos) pos = __pci_find_next_cap(bus, devfn, (u8)pos, cap);
  return pos;
}

// Walks the list that starts at offset 256, beyond the first 256 bytes. start is 0 for a fresh
// search or the last position found, which is itself skipped.
int pci_find_next_ext_capability(pci_dev *dev, int start, int cap) {
  if (dev->cfg_size <= 256) return 0;
  // 3840 bytes at no less than 8 bytes an entry give 480 steps, enough for any proper list and a
  // stop for a looped one.
  int ttl = (4096 - 256) / 8;
  int pos = start ? start : 256;
  u32 header;
  if (pci_read_config_dword(dev, pos, &header) != PCIBIOS_SUCCESSFUL) return 0;
  if (header == 0) return 0;
  while (ttl-- > 0) {
    // The low 16 bits of a header are the ID and the top 12 the next offset. A header of
    // 0x14010001 is capability 1 with the next one at 0x140; an offset below 256 ends the list.
    if ((int)(header & 0xffff) == cap && pos != start) return pos;
    pos = (int)((header >> 20) & 0xffc);
    if (pos < 256) break;
    if (pci_read_config_dword(dev, pos, &header) != PCIBIOS_SUCCESSFUL) break;
  }
  return 0;
}

int pci_find_ext_capability(pci_dev *dev, int cap) { return pci_find_next_ext_capability(dev, 0, cap); }

namespace {

int __pci_find_next_ht_cap(pci_dev *dev, int pos, int ht_cap) {
  int ttl = PCI_FIND_CAP_TTL;
  // The type is held in the upper bits of the byte at offset 3: the top 3 bits for types below
  // 0x40, the top 5 for the rest. The remaining bits are masked off because they carry other data.
  int mask = (ht_cap < 0x40) ? 0xe0 : 0xf8;
  pos = __pci_find_next_cap_ttl(dev->bus, dev->devfn, (u8)pos, PCI_CAP_ID_HT, &ttl);
  while (pos) {
    u8 cap;
    if (pci_read_config_byte(dev, pos + 3, &cap) != PCIBIOS_SUCCESSFUL) break;
    if ((cap & mask) == ht_cap) return pos;
    // Goes on from the next-pointer of the entry just rejected. The step budget is shared by the
    // whole search, so a looped list ends here too.
    pos = __pci_find_next_cap_ttl(dev->bus, dev->devfn, (u8)(pos + 1), PCI_CAP_ID_HT, &ttl);
  }
  return 0;
}

}  // namespace

int pci_find_next_ht_capability(pci_dev *dev, int pos, int ht_cap) { return __pci_find_next_ht_cap(dev, pos + 1, ht_cap); }

int pci_find_ht_capability(pci_dev *dev, int ht_cap) {
  int pos = __pci_bus_find_cap_start(dev->bus, dev->devfn, dev->hdr_type);
  if (pos) pos = __pci_find_next_ht_cap(dev, pos, ht_cap);
  return pos;
}

resource *pci_find_parent_resource(const pci_dev *dev, resource *res) {
  const pci_bus *bus = dev->bus;
  resource *r;
  int i;
  pci_bus_for_each_resource(bus, r, i) {
    if (!r) continue;
    // The resource must have a start address, be of the window's type and lie wholly inside it,
    // with both addresses assigned.
    if (res->start && resource_type(res) == resource_type(r) && !(res->flags & IORESOURCE_UNSET) &&
        !(r->flags & IORESOURCE_UNSET) && r->start <= res->start && res->end <= r->end) {
      // A resource that is not prefetchable must not sit in a prefetchable window, so a match of
      // that kind ends the search with no parent.
      if ((r->flags & IORESOURCE_PREFETCH) && !(res->flags & IORESOURCE_PREFETCH)) return nullptr;
      return r;
    }
  }
  return nullptr;
}

// Gives the configuration register of a resource: BAR 2 is at PCI_BASE_ADDRESS_0 + 8. The ROM
// register differs between header types and is taken from the function; other indices are logged
// and return 0.
int pci_resource_bar(pci_dev *dev, int resno, pci_bar_type *type) {
  if (resno < PCI_ROM_RESOURCE) {
    *type = pci_bar_unknown;
    return PCI_BASE_ADDRESS_0 + 4 * resno;
  }
  if (resno == PCI_ROM_RESOURCE) {
    *type = pci_bar_mem32;
    return dev->rom_base_reg;
  }
  dev_err(&dev->dev, "BAR %d: invalid resource\n", resno);
  return 0;
}

// Sets bit i for each BAR that has one of the given flags. With ports in BAR 0 and memory in BAR
// 1, asking for IORESOURCE_MEM gives 2.
int pci_select_bars(pci_dev *dev, unsigned long flags) {
  int bars = 0;
  for (int i = 0; i < PCI_ROM_RESOURCE; i++)
    if (pci_resource_flags(dev, i) & flags) bars |= (1 << i);
  return bars;
}

u8 pci_swizzle_interrupt_pin(const pci_dev *dev, u8 pin) {
  // With ARI the bridge has a single device below it and the slot bits belong to the function
  // number, so the slot counts as 0.
  int slot = dev->bus->self && dev->bus->self->ari_enabled ? 0 : (int)PCI_SLOT(dev->devfn);
  // Pins run from 1 to 4, so they are shifted to 0-based for the modulo. Pin 1 in slot 3 becomes
  // 4; pin 4 in slot 1 wraps to 1.
  return (u8)((((pin - 1) + slot) % 4) + 1);
}

u8 pci_common_swizzle(pci_dev *dev, u8 *pinp) {
  u8 pin = *pinp;
  // Applies the rotation once for each bridge on the way up. Afterwards dev is the device on the
  // root bus, and its slot is returned together with the rotated pin.
  while (!pci_is_root_bus(dev->bus)) {
    pin = pci_swizzle_interrupt_pin(dev, pin);
    dev = dev->bus->self;
  }
  *pinp = pin;
  return (u8)PCI_SLOT(dev->devfn);
}

// --- power states --------------------------------------------------------------

const char *const pci_power_names[] = {"error", "D0", "D1", "D2", "D3hot", "D3cold", "unknown"};

namespace {

constexpr unsigned pci_pm_d3_delay = 0;

bool no_d1d2(pci_dev *dev) {
  // A bridge that cannot use D1 or D2 rules them out for the functions directly below it as well.
  bool parent = dev->bus->self && dev->bus->self->no_d1d2;
  return dev->no_d1d2 || parent;
}

void pci_dev_d3_sleep(pci_dev *dev) {
  unsigned delay = dev->d3_delay > pci_pm_d3_delay ? dev->d3_delay : pci_pm_d3_delay;
  if (delay) msleep(delay);
}

void pci_restore_bars(pci_dev *dev) {
  for (int i = 0; i < PCI_BRIDGE_RESOURCES; i++) pci_write_bar(dev, i);
}

// Changes the state through the function's own power management register. A return of 0 means that
// the request was written, not that the function obeyed: current_state holds what was read back.
int pci_raw_set_power_state(pci_dev *dev, pci_power_t state) {
  if (dev->current_state == state) return 0;
  if (!dev->pm_cap) return -EIO;
  if (state < PCI_D0 || state > PCI_D3hot) return -EINVAL;
  // A function may go to a deeper sleep state directly, but to a lighter one only by way of D0. D1
  // to D3hot passes, D3hot to D1 is refused, and an unknown state is not held to this rule.
  if (state != PCI_D0 && dev->current_state <= PCI_D3cold && dev->current_state > state) {
    dev_err(&dev->dev, "invalid power transition (from state %d to %d)\n", dev->current_state, state);
    return -EINVAL;
  }
  if ((state == PCI_D1 && !dev->d1_support) || (state == PCI_D2 && !dev->d2_support)) return -EIO;

  u16 pmcsr;
  bool need_restore = false;
  pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
  switch (dev->current_state) {
    case PCI_D0:
    case PCI_D1:
    case PCI_D2:
      pmcsr &= ~PCI_PM_CTRL_STATE_MASK;
      pmcsr |= (u16)state;
      break;
    case PCI_D3hot:
    case PCI_D3cold:
    case PCI_UNKNOWN:
      // A function in D3hot that does not set No_Soft_Reset resets itself on its way to D0 and
      // loses its BARs, so they must be written again. This has to be noted before the register is
      // overwritten.
      if ((pmcsr & PCI_PM_CTRL_STATE_MASK) == PCI_D3hot && !(pmcsr & PCI_PM_CTRL_NO_SOFT_RESET)) need_restore = true;
      // Clears the state field, which asks for D0, along with the other writable bits.
      pmcsr = 0;
      break;
    default:
      pmcsr = 0;
      break;
  }
  pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, pmcsr);
  // The function needs time to settle before the next configuration access. The check uses the old
  // current_state, which is why that is updated only afterwards.
  if (state == PCI_D3hot || dev->current_state == PCI_D3hot)
    pci_dev_d3_sleep(dev);
  else if (state == PCI_D2 || dev->current_state == PCI_D2)
    udelay(200);

  pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
  dev->current_state = pmcsr & PCI_PM_CTRL_STATE_MASK;
  if (dev->current_state != state && __printk_ratelimit(__func__))
    dev_info(&dev->dev, "Refused to change power state, currently in D%d\n", dev->current_state);
  // Must follow the wait and the read-back, since the BARs can be written only once the function
  // is awake. Virtual functions have no BARs of their own to restore.
  if (need_restore && !dev->is_virtfn) pci_restore_bars(dev);
  return 0;
}

// No platform method can change a function's power here.
int platform_pci_set_power_state(pci_dev *, pci_power_t) { return -ENODEV; }
// Nor arm wake-up from outside the function.
int platform_pci_sleep_wake(pci_dev *, bool) { return -ENODEV; }

void pci_update_current_state(pci_dev *dev, pci_power_t state) {
  if (dev->pm_cap) {
    // A function recorded as fully off is not read, because its registers would not answer.
    if (dev->current_state == PCI_D3cold) return;
    if (state == PCI_D3cold) {
      dev->current_state = PCI_D3cold;
      return;
    }
    u16 pmcsr;
    pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
    dev->current_state = pmcsr & PCI_PM_CTRL_STATE_MASK;
  } else {
    dev->current_state = state;
  }
}

int pci_platform_power_transition(pci_dev *dev, pci_power_t state) {
  // The platform call returns -ENODEV here, so what remains is the last branch: a function without
  // power management registers is recorded as being in D0.
  int error = platform_pci_set_power_state(dev, state);
  if (!error)
    pci_update_current_state(dev, state);
  else if (!dev->pm_cap)
    dev->current_state = PCI_D0;
  return error;
}

}  // namespace

int __pci_complete_power_transition(pci_dev *dev, pci_power_t state) {
  if (state <= PCI_D0) return -EINVAL;
  int ret = pci_platform_power_transition(dev, state);
  if (!ret && state == PCI_D3cold && dev->subordinate) {
    pci_walk_bus(dev->subordinate, [](pci_dev *d, void *) {
      d->current_state = PCI_D3cold;
      return 0;
    }, nullptr);
  }
  return ret;
}

int pci_set_power_state(pci_dev *dev, pci_power_t state) {
  // Brings the request into the range D0 to D3cold first. A request for D1 or D2 that the function
  // or its bridge rules out is dropped and reported as success.
  if (state > PCI_D3cold) state = PCI_D3cold;
  else if (state < PCI_D0) state = PCI_D0;
  else if ((state == PCI_D1 || state == PCI_D2) && no_d1d2(dev)) return 0;
  if (dev->current_state == state) return 0;
  if (state == PCI_D0) {
    // Power has to come from the platform before the function's own register can be used. Without
    // such a register this sets current_state to D0, and the raw call then finds nothing to do and
    // returns 0.
    pci_platform_power_transition(dev, PCI_D0);
    if (dev->runtime_d3cold) {
      msleep(dev->d3cold_delay);
      if (dev->subordinate) pci_walk_bus(dev->subordinate, [](pci_dev *, void *) { return 0; }, nullptr);
    }
  }
  if (state >= PCI_D3hot && (dev->dev_flags & PCI_DEV_FLAGS_NO_D3)) return 0;
  // The register has no value for D3cold, so the function is taken to D3hot at most and the rest
  // is left to the platform. If the platform call succeeds it overrides an error from the
  // register; otherwise that error stands.
  int error = pci_raw_set_power_state(dev, state > PCI_D3hot ? PCI_D3hot : state);
  if (!__pci_complete_power_transition(dev, state)) error = 0;
  return error;
}

// Maps a system sleep event to a device state. Without power management registers the function can
// only stay in D0, and an unknown event is logged and treated the same way.
pci_power_t pci_choose_state(pci_dev *dev, pm_message_t state) {
  if (!dev->pm_cap) return PCI_D0;
  switch (state.event) {
    case PM_EVENT_ON:
      return PCI_D0;
    case PM_EVENT_FREEZE:
    case PM_EVENT_PRETHAW:
    case PM_EVENT_SUSPEND:
    case PM_EVENT_HIBERNATE:
      return PCI_D3hot;
    default:
      dev_info(&dev->dev, "unrecognized suspend event %d\n", state.event);
      return PCI_D0;
  }
}

int __pci_enable_wake(pci_dev *dev, pci_power_t state, bool runtime, bool enable) {
  // Arming is refused unless the device may wake the system or the caller asks for run-time
  // wake-up. Disarming is not subject to this test.
  if (enable && !runtime && !device_may_wakeup(&dev->dev)) return -EINVAL;
  // wakeup_prepared makes repeated calls harmless: the signal is switched only when the wanted
  // setting differs from the recorded one.
  if (enable == (bool)dev->wakeup_prepared) return 0;
  if (enable) {
    // Only the function's own PME can wake it here: no platform method
    // arms wake-up from outside.
    if (!pci_pme_capable(dev, state)) return platform_pci_sleep_wake(dev, true);
    pci_pme_active(dev, true);
    dev->wakeup_prepared = true;
    return 0;
  }
  pci_pme_active(dev, false);
  dev->wakeup_prepared = false;
  return 0;
}

// Prepares for the deepest state in which the function can signal, D3cold if it can and D3hot
// otherwise.
int pci_wake_from_d3(pci_dev *dev, bool enable) {
  return pci_pme_capable(dev, PCI_D3cold) ? __pci_enable_wake(dev, PCI_D3cold, false, enable)
                                          : __pci_enable_wake(dev, PCI_D3hot, false, enable);
}

namespace {

// The deepest state the function can sleep in and still wake the system
// when it is allowed to.
pci_power_t pci_target_state(pci_dev *dev) {
  if (!dev->pm_cap) return PCI_D0;
  pci_power_t target = PCI_D3hot;
  // Bit n of pme_support means that the function can signal from state n. Starting at 3, a value
  // of 0x05 gives D2, since bit 3 is clear and bit 2 is set; the search ends at D0 at the latest.
  if (device_may_wakeup(&dev->dev) && dev->pme_support) {
    while (target && !(dev->pme_support & (1 << target))) target--;
  }
  return target;
}

}  // namespace

int pci_prepare_to_sleep(pci_dev *dev) {
  pci_power_t target = pci_target_state(dev);
  (void)__pci_enable_wake(dev, target, false, device_may_wakeup(&dev->dev));
  // Wake-up is armed before this, while the function is still awake, and taken back if the state
  // change fails.
  int error = pci_set_power_state(dev, target);
  if (error) (void)__pci_enable_wake(dev, target, false, false);
  return error;
}

// Disarms wake-up first, then brings the function to D0.
int pci_back_from_sleep(pci_dev *dev) {
  (void)__pci_enable_wake(dev, PCI_D0, false, false);
  return pci_set_power_state(dev, PCI_D0);
}

// Nothing suspends a function at run time here, so nothing wakes one.
bool pci_dev_run_wake(pci_dev *) { return false; }

namespace {

void pci_pm_init(pci_dev *dev) {
  dev->wakeup_prepared = false;
  dev->pm_cap = 0;
  dev->pme_support = 0;
  int pm = pci_find_capability(dev, PCI_CAP_ID_PM);
  if (!pm) return;
  u16 pmc;
  pci_read_config_word(dev, pm + PCI_PM_PMC, &pmc);
  // Versions above 3 have an unknown register layout. pm_cap is still 0 at this point, so such a
  // function is handled as one without power management.
  if ((pmc & 0x7) > 3) {
    dev_err(&dev->dev, "unsupported PM cap regs version (%u)\n", pmc & 0x7);
    return;
  }
  dev->pm_cap = (u8)pm;
  dev->d3_delay = 10;
  dev->d3cold_delay = 100;
  dev->d3cold_allowed = true;
  dev->d1_support = false;
  dev->d2_support = false;
  // Uses the parent's setting as well, so D1 and D2 stay marked as unsupported below a bridge that
  // rules them out.
  if (!no_d1d2(dev)) {
    if (pmc & 0x200) dev->d1_support = true;
    if (pmc & 0x400) dev->d2_support = true;
    if (dev->d1_support || dev->d2_support)
      dev_printk(KERN_DEBUG, &dev->dev, "supports%s%s\n", dev->d1_support ? " D1" : "",
                 dev->d2_support ? " D2" : "");
  }
  pmc &= 0xf800;
  if (pmc) {
    dev_printk(KERN_DEBUG, &dev->dev, "PME# supported from%s%s%s%s%s\n", (pmc & 0x0800) ? " D0" : "",
               (pmc & 0x1000) ? " D1" : "", (pmc & 0x2000) ? " D2" : "", (pmc & 0x4000) ? " D3hot" : "",
               (pmc & 0x8000) ? " D3cold" : "");
    // Moves the five PME bits down so that bit n stands for state n: 0xc800 becomes 0x19, that is
    // D0, D3hot and D3cold. pci_target_state relies on this layout.
    dev->pme_support = pmc >> 11;
    dev->pme_poll = true;
    device_set_wakeup_capable(&dev->dev, true);
    // The signal is left off until somebody arms it through __pci_enable_wake.
    pci_pme_active(dev, false);
  }
}

}  // namespace

void pci_init_capabilities(pci_dev *dev) {
  pci_allocate_cap_save_buffers(dev);
  pci_pm_init(dev);
  pci_vpd_init(dev);
  pci_enable_acs(dev);
}

// --- enabling ---------------------------------------------------------------------

namespace {

// What a managed function has to give back when its driver goes: the enable, the claimed regions
// and the INTx setting. It lives in the device's managed resources and pcim_release acts on it.
struct pci_devres {
  unsigned int enabled : 1;
  // Set by pcim_pin_device to keep the function enabled after release.
  unsigned int pinned : 1;
  // Meaningful once restore_intx is set: the setting from before the first change.
  unsigned int orig_intx : 1;
  unsigned int restore_intx : 1;
  // Bit i is set while region i is claimed, as kept by pci_devres_mark_region.
  u32 region_mask;
};

void pcim_release(device *gendev, void *res);

pci_devres *find_pci_dr(pci_dev *pdev) {
  // Gives null for functions that were not enabled through pcim_enable_device, so callers test the
  // result and skip the bookkeeping.
  if (!pdev->is_managed) return nullptr;
  return (pci_devres *)devres_find(&pdev->dev, pcim_release, nullptr, nullptr);
}

int do_pci_enable_device(pci_dev *dev, int bars) {
  int err = pci_set_power_state(dev, PCI_D0);
  // -EIO is tolerated, so a function that cannot change its power state can still be enabled.
  if (err < 0 && err != -EIO) return err;
  err = pci_arch_enable_device(dev, bars);
  if (err < 0) return err;
  pci_fixup_device(pci_fixup_enable, dev);
  u8 pin;
  pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
  // A function with an interrupt pin may have been left with INTx disabled. The bit is cleared so
  // that its driver receives interrupts.
  if (pin) {
    u16 cmd;
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    if (cmd & PCI_COMMAND_INTX_DISABLE) pci_write_config_word(dev, PCI_COMMAND, cmd & ~PCI_COMMAND_INTX_DISABLE);
  }
  return 0;
}

// Works from the root down: the recursion enables the upstream bridge first, since a bridge is
// reachable and useful only when those above it forward accesses. A failure is logged and the walk
// continues.
void pci_enable_bridge(pci_dev *dev) {
  pci_dev *bridge = pci_upstream_bridge(dev);
  if (bridge) pci_enable_bridge(bridge);
  if (pci_is_enabled(dev)) {
    // An enabled bridge may still lack bus mastering, without which DMA from the functions below
    // it would not be passed up.
    if (!dev->is_busmaster) pci_set_master(dev);
    return;
  }
  int retval = pci_enable_device(dev);
  if (retval) dev_err(&dev->dev, "Error enabling bridge (%d), continuing\n", retval);
  pci_set_master(dev);
}

int pci_enable_device_flags(pci_dev *dev, unsigned long flags) {
  // Refreshes the recorded state from the hardware before the count is looked at, so even a
  // repeated enable leaves current_state correct.
  if (dev->pm_cap) {
    u16 pmcsr;
    pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
    dev->current_state = pmcsr & PCI_PM_CTRL_STATE_MASK;
  }
  // Only the first enable does the work; later ones just raise the count and need a matching
  // disable. If the first one fails, the count is put back below.
  if (++dev->enable_cnt > 1) return 0;
  pci_dev *bridge = pci_upstream_bridge(dev);
  if (bridge) pci_enable_bridge(bridge);
  int bars = 0;
  for (int i = 0; i < PCI_NUM_RESOURCES; i++)
    if (dev->resource[i].flags & flags) bars |= (1 << i);
  int err = do_pci_enable_device(dev, bars);
  if (err < 0) dev->enable_cnt--;
  return err;
}

void __pci_set_master(pci_dev *dev, bool enable) {
  u16 old_cmd, cmd;
  pci_read_config_word(dev, PCI_COMMAND, &old_cmd);
  // Writes the register only if the bit changes, while is_busmaster is updated in any case.
  cmd = enable ? (old_cmd | PCI_COMMAND_MASTER) : (old_cmd & ~PCI_COMMAND_MASTER);
  if (cmd != old_cmd) pci_write_config_word(dev, PCI_COMMAND, cmd);
  dev->is_busmaster = enable;
}

void pcibios_set_master(pci_dev *dev) {
  // PCI Express does not use the latency timer. Elsewhere a value below 16 is raised to 64, and
  // larger values are kept.
  if (pci_is_pcie(dev)) return;
  u8 lat;
  pci_read_config_byte(dev, PCI_LATENCY_TIMER, &lat);
  if (lat < 16)
    lat = (64 <= pcibios_max_latency) ? 64 : pcibios_max_latency;
  else if (lat > pcibios_max_latency)
    lat = pcibios_max_latency;
  else
    return;
  pci_write_config_byte(dev, PCI_LATENCY_TIMER, lat);
}

void pcim_release(device *gendev, void *res) {
  pci_dev *dev = to_pci_dev(gendev);
  pci_devres *this_ = (pci_devres *)res;
  // Regions go back first, then the INTx setting, then the enable. A pinned function, or one whose
  // driver already disabled it, is not disabled here.
  for (int i = 0; i < PCI_NUM_RESOURCES; i++)
    if (this_->region_mask & (1u << i)) pci_release_region(dev, i);
  if (this_->restore_intx) pci_intx(dev, this_->orig_intx);
  if (this_->enabled && !this_->pinned) pci_disable_device(dev);
}

// Returns the function's existing record or adds a new one, so that a function has a single record
// however often it is asked for.
pci_devres *get_pci_dr(pci_dev *pdev) {
  pci_devres *dr = (pci_devres *)devres_find(&pdev->dev, pcim_release, nullptr, nullptr);
  if (dr) return dr;
  pci_devres *new_dr = (pci_devres *)devres_alloc(pcim_release, sizeof(*new_dr), GFP_KERNEL);
  if (!new_dr) return nullptr;
  return (pci_devres *)devres_get(&pdev->dev, new_dr, nullptr, nullptr);
}

}  // namespace

bool pci_is_enabled(const pci_dev *dev) { return dev->enable_cnt > 0; }

int pci_reenable_device(pci_dev *dev) {
  // Repeats the hardware steps for all resources without touching the count, for a function that
  // lost its settings while enabled.
  if (pci_is_enabled(dev)) return do_pci_enable_device(dev, (1 << PCI_NUM_RESOURCES) - 1);
  return 0;
}

int pci_enable_device_io(pci_dev *dev) { return pci_enable_device_flags(dev, IORESOURCE_IO); }
int pci_enable_device_mem(pci_dev *dev) { return pci_enable_device_flags(dev, IORESOURCE_MEM); }
int pci_enable_device(pci_dev *dev) { return pci_enable_device_flags(dev, IORESOURCE_MEM | IORESOURCE_IO); }

int pcim_enable_device(pci_dev *pdev) {
  pci_devres *dr = get_pci_dr(pdev);
  if (!dr) return -ENOMEM;
  // A second managed enable succeeds without raising the count, because release will drop it only
  // once.
  if (dr->enabled) return 0;
  int rc = pci_enable_device(pdev);
  if (!rc) {
    pdev->is_managed = 1;
    dr->enabled = 1;
  }
  return rc;
}

void pcim_pin_device(pci_dev *pdev) {
  pci_devres *dr = find_pci_dr(pdev);
  WARN_ON(!dr || !dr->enabled);
  if (dr) dr->pinned = 1;
}

void pci_disable_device(pci_dev *dev) {
  pci_devres *dr = find_pci_dr(dev);
  // Tells pcim_release that the driver has already disabled the function, so that it is not
  // disabled a second time.
  if (dr) dr->enabled = 0;
  WARN_ONCE(dev->enable_cnt <= 0, "%s %s: disabling already-disabled device", dev_driver_string(&dev->dev),
            pci_name(dev));
  // The last disable turns off bus mastering, which stops DMA. Memory and port decoding are left
  // as they are.
  if (--dev->enable_cnt != 0) return;
  __pci_set_master(dev, false);
}

void pci_set_master(pci_dev *dev) {
  __pci_set_master(dev, true);
  pcibios_set_master(dev);
}

void pci_clear_master(pci_dev *dev) { __pci_set_master(dev, false); }

int pci_set_cacheline_size(pci_dev *dev) {
  if (!pci_cache_line_size) return -EINVAL;
  u8 cacheline_size;
  pci_read_config_byte(dev, PCI_CACHE_LINE_SIZE, &cacheline_size);
  // A larger line size is accepted if it is a multiple: with a system value of 8, a register
  // holding 16 is left alone.
  if (cacheline_size >= pci_cache_line_size && (cacheline_size % pci_cache_line_size) == 0) return 0;
  pci_write_config_byte(dev, PCI_CACHE_LINE_SIZE, pci_cache_line_size);
  // Devices may ignore the write or support certain sizes only, so the value is read back to see
  // whether it was kept.
  pci_read_config_byte(dev, PCI_CACHE_LINE_SIZE, &cacheline_size);
  if (cacheline_size == pci_cache_line_size) return 0;
  dev_printk(KERN_DEBUG, &dev->dev, "cache line size of %d is not supported\n", pci_cache_line_size << 2);
  return -EINVAL;
}

int pci_set_mwi(pci_dev *dev) {
  // Memory-write-and-invalidate transfers whole cache lines, so the line size must be right before
  // the command bit is set.
  int rc = pci_set_cacheline_size(dev);
  if (rc) return rc;
  u16 cmd;
  pci_read_config_word(dev, PCI_COMMAND, &cmd);
  if (!(cmd & PCI_COMMAND_INVALIDATE)) pci_write_config_word(dev, PCI_COMMAND, cmd | PCI_COMMAND_INVALIDATE);
  return 0;
}

int pci_try_set_mwi(pci_dev *dev) { return pci_set_mwi(dev); }

void pci_clear_mwi(pci_dev *dev) {
  u16 cmd;
  pci_read_config_word(dev, PCI_COMMAND, &cmd);
  if (cmd & PCI_COMMAND_INVALIDATE) pci_write_config_word(dev, PCI_COMMAND, cmd & ~PCI_COMMAND_INVALIDATE);
}

void pci_intx(pci_dev *pdev, int enable) {
  u16 pci_command, newcmd;
  pci_read_config_word(pdev, PCI_COMMAND, &pci_command);
  if (enable)
    newcmd = pci_command & ~PCI_COMMAND_INTX_DISABLE;
  else
    newcmd = pci_command | PCI_COMMAND_INTX_DISABLE;
  if (newcmd != pci_command) {
    pci_write_config_word(pdev, PCI_COMMAND, newcmd);
    pci_devres *dr = find_pci_dr(pdev);
    // Only the first change is recorded, so release restores the setting the driver found. As the
    // bit has just changed, the earlier setting is the opposite of the one requested.
    if (dr && !dr->restore_intx) {
      dr->restore_intx = 1;
      dr->orig_intx = !enable;
    }
  }
}

bool pci_intx_mask_supported(pci_dev *dev) {
  if (dev->broken_intx_masking) return false;
  bool mask_supported = false;
  // The lock keeps other configuration accesses out while the disable bit is flipped for the test.
  pci_cfg_access_lock(dev);
  u16 orig, newv;
  pci_read_config_word(dev, PCI_COMMAND, &orig);
  pci_write_config_word(dev, PCI_COMMAND, orig ^ PCI_COMMAND_INTX_DISABLE);
  pci_read_config_word(dev, PCI_COMMAND, &newv);
  if ((newv ^ orig) & ~PCI_COMMAND_INTX_DISABLE) {
    dev_err(&dev->dev, "Command register changed from 0x%x to 0x%x: driver or hardware bug?\n", orig, newv);
  } else if ((newv ^ orig) & PCI_COMMAND_INTX_DISABLE) {
    mask_supported = true;
    pci_write_config_word(dev, PCI_COMMAND, orig);
  }
  pci_cfg_access_unlock(dev);
  return mask_supported;
}

bool pci_check_and_mask_intx(pci_dev *dev) { return pci_check_and_set_intx_mask(dev, true); }
bool pci_check_and_unmask_intx(pci_dev *dev) { return pci_check_and_set_intx_mask(dev, false); }

int pcix_get_max_mmrbc(pci_dev *dev) {
  int cap = pci_find_capability(dev, PCI_CAP_ID_PCIX);
  if (!cap) return -EINVAL;
  u32 stat;
  if (pci_read_config_dword(dev, cap + 4, &stat)) return -EINVAL;
  // A two-bit code picks the size: 0 gives 512 bytes and 3 gives 4096.
  return 512 << ((stat >> 21) & 3);
}

int pcix_get_mmrbc(pci_dev *dev) {
  int cap = pci_find_capability(dev, PCI_CAP_ID_PCIX);
  if (!cap) return -EINVAL;
  u16 cmd;
  if (pci_read_config_word(dev, cap + 2, &cmd)) return -EINVAL;
  return 512 << ((cmd >> 2) & 3);
}

int pcix_set_mmrbc(pci_dev *dev, int mmrbc) {
  if (mmrbc < 512 || mmrbc > 4096 || (mmrbc & (mmrbc - 1))) return -EINVAL;
  // Turns the size into the register code: 2048 has 20 leading zeros, and 31 - 20 - 9 is 2. The
  // check before it lets through powers of two from 512 to 4096.
  int v = 31 - __builtin_clz((unsigned)mmrbc) - 9;
  int cap = pci_find_capability(dev, PCI_CAP_ID_PCIX);
  if (!cap) return -EINVAL;
  u32 stat;
  if (pci_read_config_dword(dev, cap + 4, &stat)) return -EINVAL;
  if (v > (int)((stat >> 21) & 3)) return -E2BIG;
  u16 cmd;
  if (pci_read_config_word(dev, cap + 2, &cmd)) return -EINVAL;
  int o = (cmd >> 2) & 3;
  if (o == v) return 0;
  // On a bus with this flag the size may be lowered but not raised.
  if (v > o && (dev->bus->bus_flags & PCI_BUS_FLAGS_NO_MMRBC)) return -EIO;
  cmd = (u16)((cmd & ~0xc) | (v << 2));
  if (pci_write_config_word(dev, cap + 2, cmd)) return -EIO;
  return 0;
}

// Climbs while the upstream bridges are PCI Express and keeps the last one seen. That bridge is
// returned only if its port type is 4; otherwise the result is null.
pci_dev *pci_find_pcie_root_port(pci_dev *dev) {
  pci_dev *bridge, *highest_pcie_bridge = nullptr;
  bridge = pci_upstream_bridge(dev);
  while (bridge && pci_is_pcie(bridge)) {
    highest_pcie_bridge = bridge;
    bridge = pci_upstream_bridge(bridge);
  }
  if (highest_pcie_bridge && pci_pcie_type(highest_pcie_bridge) == 4) return highest_pcie_bridge;
  return nullptr;
}

bool pci_device_is_present(pci_dev *pdev) {
  u32 v;
  // Presence is judged by whether the vendor ID can be read right now, with a timeout of 0.
  return pci_bus_read_dev_vendor_id(pdev->bus, pdev->devfn, &v, 0);
}

void pci_ignore_hotplug(pci_dev *dev) {
  pci_dev *bridge = dev->bus->self;
  dev->ignore_hotplug = 1;
  // The bridge is marked as well as the function; on a root bus there is no bridge to mark.
  if (bridge) bridge->ignore_hotplug = 1;
}

int pci_set_dma_max_seg_size(pci_dev *dev, unsigned int size) {
  dev->dma_parms.max_segment_size = size;
  return 0;
}

int pci_set_dma_seg_boundary(pci_dev *dev, unsigned long mask) {
  dev->dma_parms.segment_boundary_mask = mask;
  return 0;
}

void pci_devres_mark_region(pci_dev *pdev, int bar, bool claimed) {
  pci_devres *dr = find_pci_dr(pdev);
  // Unmanaged functions have no record, so for them this does nothing and the driver must release
  // its regions itself.
  if (!dr) return;
  if (claimed)
    dr->region_mask |= 1u << bar;
  else
    dr->region_mask &= ~(1u << bar);
}
