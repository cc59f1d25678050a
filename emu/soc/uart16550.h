// The 16550A-compatible UART at physical 0x18020000 (every family but
// AR933x): eight byte registers on a 4-byte stride, reached as 32-bit words
// (value in the low byte) or as the word's low byte. Transmission is
// instantaneous, so the transmitter always reads empty; the 16-byte receive
// FIFO is filled from the serial backend when the board services it.
#pragma once
#include <cstdint>
#include <deque>

#include "bus.h"
#include "soc/misc_intc.h"
#include "soc/serial_backend.h"

namespace emu {

class Uart16550 : public MmioDevice {
 public:
  enum Reg : unsigned {
    kRbrThr = 0,
    kIer = 1,
    kIirFcr = 2,
    kLcr = 3,
    kMcr = 4,
    kLsr = 5,
    kMsr = 6,
    kScr = 7
  };
  static constexpr uint8_t kLsrDr = 0x01, kLsrOe = 0x02, kLsrThre = 0x20, kLsrTemt = 0x40;
  static constexpr uint8_t kIirNone = 0x01, kIirThre = 0x02, kIirRda = 0x04, kIirRls = 0x06,
                           kIirTimeout = 0x0c;
  static constexpr unsigned kFifoSize = 16;

  Uart16550(MiscIntc &intc, SerialBackend &serial) : intc_(intc), serial_(serial) { reset(); }
  const char *name() const override { return "uart"; }
  bool read(uint32_t offset, unsigned size, uint32_t &value) override;
  bool write(uint32_t offset, unsigned size, uint32_t value) override;

  void reset();
  // Takes waiting input into the receive FIFO and, when none came since the
  // last call while characters wait below the trigger level, signals the
  // receive time-out. The board calls it at a fixed instruction interval.
  // Returns true when it changed what the UART signals.
  bool service();
  bool has_room() const { return !(mcr_ & 0x10) && rx_.size() < rx_capacity(); }

  uint8_t reg_read(unsigned reg);
  void reg_write(unsigned reg, uint8_t v);
  // Reads of the line-status register since power-on: a driver polling
  // for input shows up here, one taking interrupts does not.
  uint64_t status_reads() const { return status_reads_; }
  // The baud-rate divisor latch (DLM:DLL).
  unsigned divisor() const { return static_cast<unsigned>(dlm_) << 8 | dll_; }

 private:
  static int decode(uint32_t offset, unsigned size);
  unsigned rx_capacity() const { return fifo_enabled_ ? kFifoSize : 1; }
  unsigned rx_trigger() const;
  uint8_t pending_iir() const;  // without the side effects of reading IIR
  uint8_t msr_lines() const;
  void rx_push(uint8_t c);
  void set_mcr(uint8_t v);
  void update_irq();

  MiscIntc &intc_;
  SerialBackend &serial_;
  std::deque<uint8_t> rx_;
  uint8_t ier_ = 0, lcr_ = 0, mcr_ = 0, scr_ = 0, dll_ = 0, dlm_ = 0;
  uint8_t lsr_errors_ = 0, msr_delta_ = 0, fcr_trigger_ = 0;
  bool fifo_enabled_ = false, thre_pending_ = false, timeout_pending_ = false;
  uint64_t status_reads_ = 0;
};

}  // namespace emu
