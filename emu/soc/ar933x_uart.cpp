#include "soc/ar933x_uart.h"

namespace emu {

void Ar933xUart::reset() {
  rx_.clear();
  cs_ = clock_ = int_enable_ = 0;
  update_irq();
}

// Both interrupt causes follow their condition: receive valid while the FIFO
// holds a character, transmitter empty always. Acknowledging one that still
// holds has no lasting effect, so no request is lost between the driver's
// acknowledge and its draining loop.
uint32_t Ar933xUart::int_status() const { return (rx_.empty() ? 0 : kIntRxValid) | kIntTxEmpty; }

bool Ar933xUart::read(uint32_t offset, unsigned size, uint32_t &value) {
  if (size != 4 || (offset & 3)) return false;
  switch (offset) {
    case kData:
      status_reads_++;
      value = kDataTxReady | (rx_.empty() ? 0 : kDataRxValid | rx_.front());
      return true;
    case kCs:
      value = (cs_ & ~kCsHostIntPending) | ((int_status() & int_enable_) ? kCsHostIntPending : 0);
      return true;
    case kClock:
      value = clock_;
      return true;
    case kIntStatus:
      status_reads_++;
      value = int_status();
      return true;
    case kIntEnable:
      value = int_enable_;
      return true;
  }
  return false;
}

bool Ar933xUart::write(uint32_t offset, unsigned size, uint32_t value) {
  if (size != 4 || (offset & 3)) return false;
  switch (offset) {
    case kData:
      if ((value & kDataRxValid) && !rx_.empty()) rx_.pop_front();
      if (value & kDataTxReady) serial_.put(static_cast<uint8_t>(value));
      break;
    case kCs:
      cs_ = value & ~kCsHostIntPending;
      break;
    case kClock:
      clock_ = value;
      break;
    case kIntStatus:
      break;  // acknowledge: see int_status()
    case kIntEnable:
      int_enable_ = value & kIntAll;
      break;
    default:
      return false;
  }
  update_irq();
  return true;
}

bool Ar933xUart::service() {
  uint8_t c;
  bool got = false;
  while (rx_.size() < kFifoSize && serial_.get(c)) {
    rx_.push_back(c);
    got = true;
  }
  update_irq();
  return got;
}

void Ar933xUart::update_irq() {
  intc_.set_level(kMiscUart, (cs_ & kCsHostIntEnable) && (int_status() & int_enable_));
}

}  // namespace emu
