// The DDR controller block (physical 0x18000000): the write-buffer flush
// registers of the DMA masters and, on the families that have them, the PCI
// address windows. A flush starts when 1 is written and, as the emulated bus
// posts no writes, is complete by the time the register is read.
#pragma once
#include <array>
#include <cstdint>

#include "bus.h"
#include "soc/soc_info.h"

namespace emu {

class DdrCtrl : public MmioDevice {
 public:
  static constexpr unsigned kFlushChannels = 5;
  static constexpr uint32_t kPciWindows = 0x7c;   // eight words, not on AR724x..AR933x
  static constexpr uint32_t kWmacStatus = 0x108;  // QCA955x and later: bit 23 radio busy

  explicit DdrCtrl(const SocInfo &soc) : soc_(soc) {}
  const char *name() const override { return "ddr"; }
  bool read(uint32_t offset, unsigned size, uint32_t &value) override;
  bool write(uint32_t offset, unsigned size, uint32_t value) override;

  void reset() {
    windows_.fill(0);
    flushes_.fill(0);
  }
  uint64_t flushes(unsigned channel) const { return flushes_[channel]; }
  uint32_t window(unsigned i) const { return windows_[i]; }

 private:
  int flush_channel(uint32_t offset) const;
  bool has_pci_windows() const { return !(soc_.type >= 4 && soc_.type <= 10); }

  const SocInfo &soc_;
  std::array<uint32_t, 8> windows_{};
  std::array<uint64_t, kFlushChannels> flushes_{};
};

}  // namespace emu
