// The SoC GPIO block (physical 0x18040000): output enable (1 = output, or on
// AR934x and later 1 = input), input levels, output latch with its set and
// clear ports, the interrupt registers (on miscellaneous bit 2), and the pin
// function registers, which hold what the kernel writes.
#pragma once
#include <array>
#include <cstdint>
#include <functional>

#include "bus.h"
#include "soc/misc_intc.h"
#include "soc/soc_info.h"

namespace emu {

class Gpio : public MmioDevice {
 public:
  static constexpr uint32_t kOe = 0x00, kIn = 0x04, kOut = 0x08, kSet = 0x0c, kClear = 0x10;
  static constexpr uint32_t kIntEnable = 0x14, kIntType = 0x18, kIntPolarity = 0x1c;
  static constexpr uint32_t kIntPending = 0x20, kIntMask = 0x24;
  static constexpr uint32_t kFunction = 0x28, kFunction2 = 0x30;     // AR71xx..AR933x
  static constexpr uint32_t kOutSelect = 0x2c, kFunctionNew = 0x6c;  // AR934x and later

  Gpio(const SocInfo &soc, MiscIntc &intc);
  const char *name() const override { return "gpio"; }
  bool read(uint32_t offset, unsigned size, uint32_t &value) override;
  bool write(uint32_t offset, unsigned size, uint32_t value) override;

  void reset();
  // The power-on value of a pin function register (`-reg`); false for any
  // other register.
  bool preset(uint32_t offset, uint32_t value);

  // What the board drives onto a line that the SoC does not drive. Lines
  // float high (pull-ups) unless told otherwise.
  void set_input(unsigned line, bool level);
  uint32_t levels() const;        // the IN register
  uint32_t output_lines() const;  // lines the SoC drives
  uint32_t output_latch() const { return out_; }
  unsigned line_count() const { return soc_.gpio_lines; }
  uint32_t external() const { return external_; }
  // Board chips on open-drain lines: a line any of them pulls low reads
  // low whatever the SoC drives.
  void set_pulls(uint32_t mask);
  uint32_t pulls() const { return pulls_; }
  // Called after every change of the levels, with the old and new ones.
  void set_observer(std::function<void(uint32_t, uint32_t)> fn) { observer_ = std::move(fn); }

 private:
  uint32_t line_mask() const { return soc_.gpio_lines >= 32 ? ~0u : (1u << soc_.gpio_lines) - 1; }
  // Re-evaluates levels and interrupts after anything that can move a line.
  void changed(uint32_t old_levels);

  const SocInfo &soc_;
  MiscIntc &intc_;
  uint32_t oe_ = 0, out_ = 0, external_ = ~0u, pulls_ = 0;
  std::function<void(uint32_t, uint32_t)> observer_;
  uint32_t int_enable_ = 0, int_type_ = 0, int_polarity_ = 0, int_mask_ = 0, edges_ = 0;
  uint32_t function_ = 0, function2_ = 0;
  uint32_t function_power_on_ = 0, function2_power_on_ = 0;
  // AR934x and later: 0x2c..0x68 (output selects and input routing).
  std::array<uint32_t, 16> routing_{};
};

}  // namespace emu
