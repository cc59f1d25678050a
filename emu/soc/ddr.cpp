/*
 * Answers the flush, PCI window and radio status registers. Flushes finish at once, so reads of
 * their registers give 0 and writes only count them. Other offsets return false.
 */
#include "soc/ddr.h"

namespace emu {

int DdrCtrl::flush_channel(uint32_t offset) const {
  // The base depends on the SoC family. An offset of base + 8 is channel 2, and -1 means no flush
  // register.
  uint32_t base = soc_ddr_flush_base(soc_);
  if (offset < base || offset >= base + 4 * kFlushChannels) return -1;
  return static_cast<int>((offset - base) / 4);
}

bool DdrCtrl::read(uint32_t offset, unsigned size, uint32_t &value) {
  if (size != 4 || (offset & 3)) return false;
  if (flush_channel(offset) >= 0) {
    value = 0;  // bit 0 clear: the flush is done
    return true;
  }
  if (has_pci_windows() && offset >= kPciWindows && offset < kPciWindows + 32) {
    value = windows_[(offset - kPciWindows) / 4];
    return true;
  }
  // Always reads as not busy.
  if (soc_.type >= 15 && offset == kWmacStatus) {
    value = 0;
    return true;
  }
  return false;
}

bool DdrCtrl::write(uint32_t offset, unsigned size, uint32_t value) {
  if (size != 4 || (offset & 3)) return false;
  if (int ch = flush_channel(offset); ch >= 0) {
    if (value & 1) flushes_[ch]++;
    return true;
  }
  if (has_pci_windows() && offset >= kPciWindows && offset < kPciWindows + 32) {
    windows_[(offset - kPciWindows) / 4] = value;
    return true;
  }
  return false;
}

}  // namespace emu
