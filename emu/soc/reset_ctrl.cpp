/*
 * Decodes guest accesses to the reset block, taking only aligned 32-bit ones. Offsets common to
 * every family go through a switch, mostly forwarded to the timer, watchdog and miscellaneous
 * interrupt controller; offsets whose meaning depends on the family are tested afterwards. A false
 * return means no register here took the access. Straps and revision sit apart from guest-written
 * state, so a reset clears the latter and keeps the former.
 */
#include "soc/reset_ctrl.h"

namespace emu {

namespace {
// On AR933x bootstrap bit 0 is the reference-clock strap and bit 4 the radio's
// reset-busy flag, which the emulated radio never raises.
constexpr uint32_t kAr933xStrapBits = 0x1;
constexpr uint32_t kAr933xWmacBusy = 0x10;
}  // namespace

ResetCtrl::ResetCtrl(const SocInfo &soc, SocHost &host, MiscIntc &intc, Watchdog &wdt, SocTimer &timer)
    : soc_(soc),
      host_(host),
      intc_(intc),
      wdt_(wdt),
      timer_(timer),
      revision_(soc.revision),
      strap_(soc.strap) {}

// Leaves pci_int_status_ alone because it mirrors the slot lines, which a reset here does not
// move. With the enable word now zero, update_pci_irq() drops IP2 if it was asserted. The reset
// listener is not called.
void ResetCtrl::reset() {
  reset_reg_ = 0;
  bootstrap_rw_ = 0;
  pci_int_enable_ = 0;
  update_pci_irq();
}

void ResetCtrl::set_pci_int_levels(uint32_t bits) {
  pci_int_status_ = bits;
  update_pci_irq();
}

// The enabled slot lines drive CPU line IP2.
void ResetCtrl::update_pci_irq() {
  if (soc_.family != SocFamily::ar71xx) return;
  bool out = (pci_int_status_ & pci_int_enable_) != 0;
  // The host hears only about changes; pci_irq_out_ takes the new level before the call is made.
  if (out != pci_irq_out_) host_.set_cpu_irq(kCpuLineIp2, pci_irq_out_ = out);
}

bool ResetCtrl::preset(uint32_t offset, uint32_t value) {
  if (offset == kRevision) {
    revision_ = value;
    return true;
  }
  // From type 11 on, 0xac is an interrupt status word, so a preset there is refused and only 0xb0
  // reaches strap_.
  if ((has_old_bootstrap() && offset == kBootstrapOld) || (soc_.type >= 11 && offset == kBootstrapNew)) {
    strap_ = value;
    return true;
  }
  return false;
}

uint32_t ResetCtrl::bootstrap_old_value() const {
  if (soc_.family == SocFamily::ar933x)
    return ((strap_ | bootstrap_rw_) & ~(kAr933xStrapBits | kAr933xWmacBusy)) | (strap_ & kAr933xStrapBits);
  return strap_ | bootstrap_rw_;
}

bool ResetCtrl::read(uint32_t offset, unsigned size, uint32_t &value) {
  if (size != 4 || (offset & 3)) return false;
  switch (offset) {
    case kTimer:
      value = timer_.read_count();
      return true;
    case kTimerReload:
      value = timer_.read_reload();
      return true;
    case kWdtCtrl:
      value = wdt_.read_ctrl();
      return true;
    case kWdtTimer:
      value = wdt_.read_timer();
      return true;
    case kMiscStatus:
      value = intc_.status();
      return true;
    case kMiscEnable:
      value = intc_.enable();
      return true;
    case kRevision:
      value = revision_;
      return true;
  }
  // Kept out of the switch because the offset varies: 0x24 on AR71xx, where 0x1c is the PCI enable
  // word, and 0x1c elsewhere.
  if (offset == soc_reset_reg(soc_)) {
    value = reset_reg_;
    return true;
  }
  if (soc_.family == SocFamily::ar71xx) {
    if (offset == kAr71xxPciIntStatus) {
      value = pci_int_status_;
      return true;
    }
    if (offset == kAr71xxPciIntEnable) {
      value = pci_int_enable_;
      return true;
    }
  }
  if (has_old_bootstrap() && offset == kBootstrapOld) {
    value = bootstrap_old_value();
    return true;
  }
  if (soc_.type >= 11) {
    if (offset == kIntStatus2) {
      value = intc_.group_status();
      return true;
    }
    if (offset == kBootstrapNew) {
      value = strap_;
      return true;
    }
  }
  return false;
}

bool ResetCtrl::write(uint32_t offset, unsigned size, uint32_t value) {
  if (size != 4 || (offset & 3)) return false;
  switch (offset) {
    case kTimer:
      timer_.write_count(value);
      return true;
    case kTimerReload:
      timer_.write_reload(value);
      return true;
    case kWdtCtrl:
      wdt_.write_ctrl(value);
      return true;
    case kWdtTimer:
      wdt_.write_timer(value);
      return true;
    case kMiscStatus:
      intc_.write_status(value);
      return true;
    case kMiscEnable:
      intc_.write_enable(value);
      return true;
  }
  if (offset == soc_reset_reg(soc_)) {
    // Stored before the host is called, so a host that resets the blocks inside full_chip_reset()
    // does not have its cleared value overwritten afterwards.
    reset_reg_ = value;
    if (reset_listener_) reset_listener_(value);
    if (value & kFullChipReset) host_.full_chip_reset();
    return true;
  }
  if (soc_.family == SocFamily::ar71xx) {
    // The status follows the slots' lines: writing it changes nothing.
    if (offset == kAr71xxPciIntStatus) return true;
    if (offset == kAr71xxPciIntEnable) {
      pci_int_enable_ = value;
      update_pci_irq();
      return true;
    }
  }
  if (has_old_bootstrap() && offset == kBootstrapOld) {
    // Strap bits are left out here and ORed back on reading, so a guest cannot clear them: with
    // strap 0x4, writing 0x2 reads back 0x6.
    bootstrap_rw_ = value & ~strap_;
    if (soc_.family == SocFamily::ar933x) bootstrap_rw_ &= ~(kAr933xStrapBits | kAr933xWmacBusy);
    return true;
  }
  return false;
}

}  // namespace emu
