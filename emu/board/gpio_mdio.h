// An MDIO bus on the SoC's GPIO lines: the management frames a bit-banging
// master clocks out on MDC are decoded (clause 22 and clause 45, the
// address frame included) and carried out on the PHYs of the "mdio-gpio"
// bus; in a read frame the PHY's turnaround bit and data go back on the
// data line, one bit per rising edge of MDC. With `mdo` the master's bits
// are taken from a line of their own and the data line only carries the
// PHY's answers.
#pragma once
#include <array>
#include <cstdint>

#include "board/gpio_i2c.h"
#include "net/gmac.h"

namespace emu {

class GpioMdio {
 public:
  GpioMdio(MdioBus &bus, unsigned mdc, unsigned mdio, int mdo);
  // Called for every change of the SoC's pin levels; true when the lines
  // this bus pulls low changed.
  bool levels_changed(uint32_t old_levels, uint32_t now_levels);
  uint32_t pulls() const { return drive_low_ ? 1u << mdio_ : 0; }

 private:
  void rising_edge(bool bit);
  void frame_done();

  MdioBus &bus_;
  unsigned mdc_, mdio_;
  int mdo_;
  enum class Phase { preamble, start, header, write, read } phase_ = Phase::preamble;
  unsigned ones_ = 0, bits_ = 0;
  bool c45_ = false;
  uint32_t shift_ = 0;
  unsigned op_ = 0, phy_ = 0, reg_ = 0;
  uint16_t answer_ = 0;
  std::array<uint16_t, 32> c45_addr_{};  // each PHY's last clause-45 address
  bool drive_low_ = false;
};

}  // namespace emu
