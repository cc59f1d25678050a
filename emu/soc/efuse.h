// The e-fuse block of the QCA955x (physical 0x18130000), as a board reads
// its Ethernet calibration word from it: the read set-up registers 0x1008
// and 0x1024 take writes, the busy flag (0x102c bit 0) reads 0, the done
// flag (0x1018 bit 2) reads 1, 0x0004 reads 0 and 0x101c returns the word
// of `-efuse WORD`. Other registers are not modelled.
#pragma once
#include <cstdint>

#include "bus.h"

namespace emu {

class Efuse : public MmioDevice {
 public:
  static constexpr uint32_t kBase = 0x18130000, kSize = 0x2000;
  explicit Efuse(uint32_t word) : word_(word) {}
  const char *name() const override { return "efuse"; }
  bool read(uint32_t offset, unsigned size, uint32_t &value) override;
  bool write(uint32_t offset, unsigned size, uint32_t value) override;

 private:
  uint32_t word_;
  uint32_t setup_[2] = {};  // 0x1008, 0x1024
};

}  // namespace emu
