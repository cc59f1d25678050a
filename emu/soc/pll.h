// The PLL and clock-control block (physical 0x18050000), the AR934x SRIF
// block with its alternative CPU/DDR PLL words (physical 0x18116000), and
// the family formulas that turn their words into the CPU, DDR, AHB and
// reference rates: the emulator needs them to run the SoC's timers at the
// rate the kernel computes.
#pragma once
#include <array>
#include <cstdint>

#include "bus.h"
#include "soc/soc_info.h"

namespace emu {

struct ClockRates {
  uint32_t cpu_hz, ddr_hz, ahb_hz, ref_hz;
};

struct ClockInputs {
  uint32_t pll[5];                    // PLL block 0x00..0x10
  uint32_t strap;                     // the family's bootstrap word
  uint32_t srif_cpu[2], srif_ddr[2];  // SRIF 0x1c0/0x1c4 and 0x240/0x244 (AR934x)
};

ClockRates soc_clock_rates(const SocInfo &soc, const ClockInputs &in);

// Every word is storage: the kernel only reads the clock words, and writes
// the Ethernet PLL words (0x04 switching field, 0x10..0x4c) without effect on
// the emulated Ethernet timing.
class PllBlock : public MmioDevice {
 public:
  explicit PllBlock(const SocInfo &soc);
  const char *name() const override { return "pll"; }
  bool read(uint32_t offset, unsigned size, uint32_t &value) override;
  bool write(uint32_t offset, unsigned size, uint32_t value) override;

  bool preset(uint32_t offset, uint32_t value);
  void reset() { regs_ = power_on_; }
  uint32_t word(uint32_t offset) const;

 private:
  static int index(uint32_t offset);
  std::array<uint32_t, 12> power_on_{}, regs_{};
};

class SrifBlock : public MmioDevice {
 public:
  static constexpr uint32_t kCpuDpll = 0x1c0, kCpuDpll2 = 0x1c4, kDdrDpll = 0x240, kDdrDpll2 = 0x244;
  const char *name() const override { return "srif"; }
  bool read(uint32_t offset, unsigned size, uint32_t &value) override;
  bool write(uint32_t offset, unsigned size, uint32_t value) override;

  bool preset(uint32_t offset, uint32_t value);
  void reset() { regs_ = power_on_; }
  uint32_t word(uint32_t offset) const;

 private:
  static int index(uint32_t offset);
  std::array<uint32_t, 6> power_on_{}, regs_{};
};

}  // namespace emu
