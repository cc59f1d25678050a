// The USB control block (physical 0x18030000): the words the kernel sets up
// before it registers the USB hosts, kept as storage; the hosts themselves
// are not modelled.
#pragma once
#include <array>
#include <cstdint>

#include "bus.h"

namespace emu {

class UsbCtrl : public MmioDevice {
 public:
  static constexpr uint32_t kBase = 0x18030000, kWords = 64;
  const char *name() const override { return "usb-ctrl"; }
  bool read(uint32_t offset, unsigned size, uint32_t &value) override {
    if (size != 4 || (offset & 3) || offset / 4 >= kWords) return false;
    value = regs_[offset / 4];
    return true;
  }
  bool write(uint32_t offset, unsigned size, uint32_t value) override {
    if (size != 4 || (offset & 3) || offset / 4 >= kWords) return false;
    regs_[offset / 4] = value;
    return true;
  }
  void reset() { regs_.fill(0); }
  uint32_t word(uint32_t offset) const { return regs_[offset / 4]; }

 private:
  std::array<uint32_t, kWords> regs_{};
};

}  // namespace emu
