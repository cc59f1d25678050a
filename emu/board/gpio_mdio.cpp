/*
 * Samples one data bit per rising edge of MDC and steps a frame decoder through preamble, start,
 * header and then a write or read phase. PHY accesses go through bus_, and drive_low_ holds what
 * the data line should do until a later rising edge changes it.
 */
#include "board/gpio_mdio.h"

namespace emu {

namespace {
// Set in the register number given to bus_, so a clause-45 access can't be confused with clause-22
// registers 0 to 31.
constexpr uint32_t kC45 = 0x40000000u;
}

GpioMdio::GpioMdio(MdioBus &bus, unsigned mdc, unsigned mdio, int mdo) : bus_(bus), mdc_(mdc), mdio_(mdio), mdo_(mdo) {}

bool GpioMdio::levels_changed(uint32_t old_levels, uint32_t now_levels) {
  const bool was = (old_levels >> mdc_) & 1, is = (now_levels >> mdc_) & 1;
  if (was || !is) return false;
  const bool before = drive_low_;
  const unsigned in = mdo_ >= 0 ? static_cast<unsigned>(mdo_) : mdio_;
  rising_edge((now_levels >> in) & 1);
  return before != drive_low_;
}

void GpioMdio::rising_edge(bool bit) {
  switch (phase_) {
    case Phase::preamble:
      // At least 32 ones, then the first start bit (0).
      if (bit) {
        ones_++;
      } else {
        // A 0 after fewer than 32 ones restarts the count, so a decoder that lost its place
        // resynchronises here.
        if (ones_ >= 32) phase_ = Phase::start;
        ones_ = 0;
      }
      return;
    case Phase::start:
      // 01 starts a clause-22 frame, 00 a clause-45 one.
      c45_ = !bit;
      phase_ = Phase::header;
      bits_ = 0;
      shift_ = 0;
      return;
    case Phase::header:
      shift_ = shift_ << 1 | bit;
      if (++bits_ < 12) return;
      // Two opcode bits, five PHY bits, five register bits: 0x822 gives op 2, PHY 1, register 2.
      op_ = (shift_ >> 10) & 3;
      phy_ = (shift_ >> 5) & 31;
      reg_ = shift_ & 31;
      bits_ = 0;
      shift_ = 0;
      if (!c45_ && op_ == 2) {
        answer_ = bus_.read(phy_, reg_);
        phase_ = Phase::read;
      } else if (c45_ && (op_ == 3 || op_ == 2)) {
        answer_ = bus_.read(phy_, kC45 | reg_ << 16 | c45_addr_[phy_]);
        // Incremented after the read, and wraps from 0xffff to 0.
        if (op_ == 2) c45_addr_[phy_]++;  // read with post-increment
        phase_ = Phase::read;
      } else if ((!c45_ && op_ == 1) || (c45_ && op_ <= 1)) {
        phase_ = Phase::write;
      } else {
        frame_done();
      }
      return;
    case Phase::write:
      // The turnaround (10) and 16 data bits.
      shift_ = shift_ << 1 | bit;
      if (++bits_ < 18) return;
      // The 16-bit casts drop the two turnaround bits above the data.
      if (!c45_)
        bus_.write(phy_, reg_, static_cast<uint16_t>(shift_));
      else if (op_ == 0)
        c45_addr_[phy_] = static_cast<uint16_t>(shift_);
      else
        bus_.write(phy_, kC45 | reg_ << 16 | c45_addr_[phy_], static_cast<uint16_t>(shift_));
      frame_done();
      return;
    case Phase::read:
      // Edge 1: the PHY's turnaround bit (0); edges 2-17: the data, most
      // significant bit first; edge 18: the line is let go.
      bits_++;
      if (bits_ == 1)
        drive_low_ = true;
      else if (bits_ <= 17)
        drive_low_ = !((answer_ >> (17 - bits_)) & 1);
      else
        frame_done();
      return;
  }
}

// Leaves c45_addr_ alone, since an address frame serves the data frames after it.
void GpioMdio::frame_done() {
  phase_ = Phase::preamble;
  ones_ = 0;
  bits_ = 0;
  drive_low_ = false;
}

}  // namespace emu
