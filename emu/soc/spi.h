// The SoC's SPI controller (physical 0x1f000000, 16 MiB): a function-select
// register chooses between software pins (bit 0 set: the I/O-control
// register drives data out, clock and the chip selects; read data collects
// what the selected chip drives) and the memory-mapped window (bit 0 clear:
// loads anywhere in the 16 MiB read the chip on chip select 0, which sees
// only its own address bits).
//
// SPI mode 0, most significant bit first: a chip select going low starts a
// command; at each rising clock edge the chip samples data out and the bit
// it drives is shifted into read data; the chip select going high ends the
// command.
#pragma once
#include <array>
#include <cstdint>

#include "bus.h"

namespace emu {

// A chip on one of the controller's chip-select lines, seen a byte at a time.
class SpiSlave {
 public:
  virtual ~SpiSlave() = default;
  virtual void select() = 0;    // the line went low: a command starts
  virtual void deselect() = 0;  // the line went high: the command ends
  // The byte the chip drives while the next eight clocks run, then the byte
  // it sampled during them (a partial last byte is never delivered).
  virtual uint8_t out_byte() = 0;
  virtual void in_byte(uint8_t b) = 0;
  // The memory-mapped window's view: the chip's size and byte `off` of it.
  virtual uint64_t window_size() const = 0;
  virtual uint8_t window_read(uint64_t off) = 0;
};

class SpiController : public MmioDevice {
 public:
  static constexpr uint32_t kBase = 0x1f000000, kSize = 0x01000000;
  static constexpr uint32_t kFuncSelect = 0x00, kControl = 0x04, kIoControl = 0x08, kReadData = 0x0c;
  static constexpr uint32_t kIocDataOut = 1u << 0, kIocClock = 1u << 8, kIocCs0 = 1u << 16;
  static constexpr unsigned kChipSelects = 3;

  SpiController() { reset(); }
  const char *name() const override { return "spi"; }
  bool read(uint32_t offset, unsigned size, uint32_t &value) override;
  bool write(uint32_t offset, unsigned size, uint32_t value) override;

  void reset();
  void attach(unsigned cs, SpiSlave *chip) { chips_[cs] = chip; }
  SpiSlave *chip(unsigned cs) const { return chips_[cs]; }

  uint32_t io_control() const { return ioc_; }

 private:
  void set_io_control(uint32_t v);
  void clock_rise();

  std::array<SpiSlave *, kChipSelects> chips_{};
  uint32_t func_ = 0, control_ = 0, ioc_ = 0, read_data_ = 0;
  // Bits clocked since the selected chip's command began, and the bytes
  // being shifted each way.
  unsigned bits_ = 0;
  uint8_t in_ = 0, out_ = 0xff;
};

}  // namespace emu
