#include "soc/uart16550.h"

namespace emu {

namespace {
constexpr uint8_t kLcrDlab = 0x80;
constexpr uint8_t kMcrLoop = 0x10;
constexpr uint8_t kIerRdi = 0x01, kIerThri = 0x02, kIerRlsi = 0x04, kIerMsi = 0x08;
// With no modem attached the lines read as a connected, ready terminal.
constexpr uint8_t kMsrIdle = 0xb0;  // CTS, DSR, DCD
constexpr uint8_t kTriggerLevels[4] = {1, 4, 8, 14};
}  // namespace

void Uart16550::reset() {
  rx_.clear();
  ier_ = lcr_ = mcr_ = scr_ = dll_ = dlm_ = 0;
  lsr_errors_ = msr_delta_ = fcr_trigger_ = 0;
  fifo_enabled_ = timeout_pending_ = false;
  thre_pending_ = false;
  update_irq();
}

int Uart16550::decode(uint32_t offset, unsigned size) {
  if (offset >= 0x20) return -1;
  if (size == 4 && (offset & 3) == 0) return static_cast<int>(offset / 4);
  if (size == 1 && (offset & 3) == 3) return static_cast<int>(offset / 4);
  return -1;
}

bool Uart16550::read(uint32_t offset, unsigned size, uint32_t &value) {
  int r = decode(offset, size);
  if (r < 0) return false;
  value = reg_read(static_cast<unsigned>(r));
  return true;
}

bool Uart16550::write(uint32_t offset, unsigned size, uint32_t value) {
  int r = decode(offset, size);
  // LSR and MSR are read-only (their writes are a factory test mode).
  if (r < 0 || r == kLsr || r == kMsr) return false;
  reg_write(static_cast<unsigned>(r), static_cast<uint8_t>(value));
  return true;
}

unsigned Uart16550::rx_trigger() const { return fifo_enabled_ ? kTriggerLevels[fcr_trigger_] : 1; }

uint8_t Uart16550::msr_lines() const {
  if (!(mcr_ & kMcrLoop)) return kMsrIdle;
  // Loop-back wires RTS to CTS, DTR to DSR, OUT1 to RI and OUT2 to DCD.
  return ((mcr_ & 0x02) ? 0x10 : 0) | ((mcr_ & 0x01) ? 0x20 : 0) | ((mcr_ & 0x04) ? 0x40 : 0) |
         ((mcr_ & 0x08) ? 0x80 : 0);
}

uint8_t Uart16550::pending_iir() const {
  uint8_t id = kIirNone;
  if ((ier_ & kIerRlsi) && lsr_errors_)
    id = kIirRls;
  else if ((ier_ & kIerRdi) && rx_.size() >= rx_trigger())
    id = kIirRda;
  else if ((ier_ & kIerRdi) && timeout_pending_ && !rx_.empty())
    id = kIirTimeout;
  else if ((ier_ & kIerThri) && thre_pending_)
    id = kIirThre;
  else if ((ier_ & kIerMsi) && msr_delta_)
    id = 0x00;
  return id | (fifo_enabled_ ? 0xc0 : 0);
}

uint8_t Uart16550::reg_read(unsigned reg) {
  uint8_t v = 0;
  if (reg == kLsr) status_reads_++;
  switch (reg) {
    case kRbrThr:
      if (lcr_ & kLcrDlab) {
        v = dll_;
        break;
      }
      if (!rx_.empty()) {
        v = rx_.front();
        rx_.pop_front();
      }
      timeout_pending_ = false;
      break;
    case kIer:
      v = (lcr_ & kLcrDlab) ? dlm_ : ier_;
      break;
    case kIirFcr:
      v = pending_iir();
      if ((v & 0x0f) == kIirThre) thre_pending_ = false;
      break;
    case kLcr:
      v = lcr_;
      break;
    case kMcr:
      v = mcr_;
      break;
    case kLsr:
      v = (rx_.empty() ? 0 : kLsrDr) | lsr_errors_ | kLsrThre | kLsrTemt;
      lsr_errors_ = 0;
      break;
    case kMsr:
      v = msr_lines() | msr_delta_;
      msr_delta_ = 0;
      break;
    case kScr:
      v = scr_;
      break;
  }
  update_irq();
  return v;
}

void Uart16550::reg_write(unsigned reg, uint8_t v) {
  switch (reg) {
    case kRbrThr:
      if (lcr_ & kLcrDlab) {
        dll_ = v;
        break;
      }
      if (mcr_ & kMcrLoop)
        rx_push(v);
      else
        serial_.put(v);
      // The character has left at once: the holding register is empty again.
      thre_pending_ = true;
      break;
    case kIer:
      if (lcr_ & kLcrDlab) {
        dlm_ = v;
        break;
      }
      // Only the four standard enables exist; the upper bits read 0.
      ier_ = v & 0x0f;
      // Enabling the transmit interrupt while the holding register is empty
      // raises it at once, as the driver's start-up test expects.
      if (ier_ & kIerThri) thre_pending_ = true;
      break;
    case kIirFcr: {
      bool enable = v & 0x01;
      if (enable != fifo_enabled_ || (v & 0x02)) {
        rx_.clear();
        timeout_pending_ = false;
      }
      fifo_enabled_ = enable;
      fcr_trigger_ = v >> 6;
      break;
    }
    case kLcr:
      lcr_ = v;
      break;
    case kMcr:
      set_mcr(v & 0x1f);
      break;
    case kScr:
      scr_ = v;
      break;
  }
  update_irq();
}

void Uart16550::set_mcr(uint8_t v) {
  uint8_t before = msr_lines();
  mcr_ = v;
  uint8_t after = msr_lines();
  uint8_t change = before ^ after;
  if (change & 0x10) msr_delta_ |= 0x01;
  if (change & 0x20) msr_delta_ |= 0x02;
  if ((before & 0x40) && !(after & 0x40)) msr_delta_ |= 0x04;  // trailing edge of RI
  if (change & 0x80) msr_delta_ |= 0x08;
}

void Uart16550::rx_push(uint8_t c) {
  if (rx_.size() >= rx_capacity()) {
    lsr_errors_ |= kLsrOe;  // the character is lost, as on the chip
    return;
  }
  rx_.push_back(c);
}

bool Uart16550::service() {
  bool got = false, was_timeout = timeout_pending_;
  uint8_t c;
  // In loop-back the receiver hears only the transmitter; input waits.
  while (!(mcr_ & kMcrLoop) && rx_.size() < rx_capacity() && serial_.get(c)) {
    rx_.push_back(c);
    got = true;
  }
  timeout_pending_ = !got && !rx_.empty();
  update_irq();
  return got || (timeout_pending_ && !was_timeout);
}

void Uart16550::update_irq() { intc_.set_level(kMiscUart, (pending_iir() & 0x0f) != kIirNone); }

}  // namespace emu
