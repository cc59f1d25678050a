#include "soc/spi.h"

namespace emu {

void SpiController::reset() {
  func_ = 0;
  control_ = 0;
  // Chip selects are active low and idle high.
  ioc_ = ((1u << kChipSelects) - 1) * kIocCs0;
  read_data_ = 0;
  bits_ = 0;
  in_ = 0;
  out_ = 0xff;
}

bool SpiController::read(uint32_t offset, unsigned size, uint32_t &value) {
  if (!(func_ & 1)) {
    // The window: the chip on chip select 0 answers every load.
    SpiSlave *c = chips_[0];
    value = 0;
    for (unsigned i = 0; i < size; i++) {
      uint8_t b = 0xff;
      if (c && c->window_size()) b = c->window_read((uint64_t(offset) + i) % c->window_size());
      value = value << 8 | b;
    }
    return true;
  }
  if (size != 4 || (offset & 3)) return false;
  switch (offset) {
    case kFuncSelect:
      value = func_;
      return true;
    case kControl:
      value = control_;
      return true;
    case kIoControl:
      value = ioc_;
      return true;
    case kReadData:
      value = read_data_;
      return true;
  }
  return false;
}

bool SpiController::write(uint32_t offset, unsigned size, uint32_t value) {
  if (size != 4 || (offset & 3)) return false;
  switch (offset) {
    case kFuncSelect:
      func_ = value & 1;
      return true;
    case kControl:
      control_ = value;
      return true;
    case kIoControl:
      set_io_control(value);
      return true;
  }
  return false;
}

// The clock edge between two chip-select changes of one write: a select
// first, then the edge, then a deselect, so a write that does all three at
// once still clocks the selected chip.
void SpiController::set_io_control(uint32_t v) {
  uint32_t old = ioc_;
  ioc_ = v;
  for (unsigned cs = 0; cs < kChipSelects; cs++) {
    uint32_t bit = kIocCs0 << cs;
    if ((old & bit) && !(v & bit)) {
      bits_ = 0;
      if (chips_[cs]) chips_[cs]->select();
    }
  }
  if (!(old & kIocClock) && (v & kIocClock)) clock_rise();
  for (unsigned cs = 0; cs < kChipSelects; cs++) {
    uint32_t bit = kIocCs0 << cs;
    if (!(old & bit) && (v & bit) && chips_[cs]) chips_[cs]->deselect();
  }
}

void SpiController::clock_rise() {
  SpiSlave *sel = nullptr;
  for (unsigned cs = 0; cs < kChipSelects; cs++)
    if (!(ioc_ & (kIocCs0 << cs)) && chips_[cs]) {
      sel = chips_[cs];
      break;
    }
  unsigned bit = bits_ & 7;
  if (bit == 0) out_ = sel ? sel->out_byte() : 0xff;  // nothing driving: the line floats high
  uint32_t miso = (out_ >> (7 - bit)) & 1;
  read_data_ = read_data_ << 1 | miso;
  in_ = static_cast<uint8_t>(in_ << 1 | (ioc_ & kIocDataOut));
  bits_++;
  if ((bits_ & 7) == 0 && sel) sel->in_byte(in_);
}

}  // namespace emu
