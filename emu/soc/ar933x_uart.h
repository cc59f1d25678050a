// The AR933x UART at physical 0x18020000: data register (bits 0-7 the
// character, 0x100 receive valid / take, 0x200 transmitter ready / send),
// control and status, clock, interrupt status and enable. Transmission is
// instantaneous, so the transmitter is always ready and its FIFO empty.
#pragma once
#include <cstdint>
#include <deque>

#include "bus.h"
#include "soc/misc_intc.h"
#include "soc/serial_backend.h"

namespace emu {

class Ar933xUart : public MmioDevice {
 public:
  static constexpr uint32_t kData = 0x00, kCs = 0x04, kClock = 0x08, kIntStatus = 0x0c, kIntEnable = 0x10;
  static constexpr uint32_t kDataRxValid = 0x100, kDataTxReady = 0x200;
  static constexpr uint32_t kCsHostIntPending = 0x1000, kCsHostIntEnable = 0x2000;
  static constexpr uint32_t kIntRxValid = 0x001, kIntTxEmpty = 0x200, kIntAll = 0x3ff;
  static constexpr unsigned kFifoSize = 16;

  Ar933xUart(MiscIntc &intc, SerialBackend &serial) : intc_(intc), serial_(serial) { reset(); }
  const char *name() const override { return "uart"; }
  bool read(uint32_t offset, unsigned size, uint32_t &value) override;
  bool write(uint32_t offset, unsigned size, uint32_t value) override;

  void reset();
  // Takes waiting input into the receive FIFO; true when some came.
  bool service();
  // Reads of the data and interrupt-status registers since power-on, the
  // two a driver polls for input.
  uint64_t status_reads() const { return status_reads_; }
  // The baud generator: scale << 16 | step.
  uint32_t clock() const { return clock_; }
  bool has_room() const { return rx_.size() < kFifoSize; }

 private:
  uint32_t int_status() const;
  void update_irq();

  MiscIntc &intc_;
  SerialBackend &serial_;
  std::deque<uint8_t> rx_;
  uint32_t cs_ = 0, clock_ = 0, int_enable_ = 0;
  uint64_t status_reads_ = 0;
};

}  // namespace emu
