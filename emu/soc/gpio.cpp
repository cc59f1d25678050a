/*
 * Models the GPIO lines and their interrupt. Line levels are not stored but computed by levels()
 * from the output latch, the direction, the board's inputs and the pulls. Whatever may move a line
 * or alter an interrupt register takes the old levels first and then calls changed(), which
 * latches edges, updates the interrupt output and tells the observer.
 */
#include "soc/gpio.h"

namespace emu {

namespace {
// Exclusive end: 0x2c up to 0x6c is 16 words, the size of routing_, so the last offset 0x68 gives
// index 15.
constexpr uint32_t kRoutingEnd = 0x6c;
}

Gpio::Gpio(const SocInfo &soc, MiscIntc &intc) : soc_(soc), intc_(intc) { reset(); }

void Gpio::reset() {
  // At power-on every line is an input, whichever polarity encodes that.
  oe_ = soc_gpio_oe_inverted(soc_) ? line_mask() : 0;
  // The board's side, external_ and pulls_, survives a reset.
  out_ = 0;
  int_enable_ = int_type_ = int_polarity_ = int_mask_ = edges_ = 0;
  function_ = function_power_on_;
  function2_ = function2_power_on_;
  routing_.fill(0);
  intc_.set_level(kMiscGpio, false);
}

bool Gpio::preset(uint32_t offset, uint32_t value) {
  const bool legacy = soc_is_legacy(soc_.type);
  // Sets both the current and the power-on value, so the preset takes effect at once and outlasts
  // reset().
  if (offset == (legacy ? kFunction : kFunctionNew))
    function_ = function_power_on_ = value;
  else if (legacy && offset == kFunction2)
    function2_ = function2_power_on_ = value;
  else
    return false;
  return true;
}

uint32_t Gpio::output_lines() const { return (soc_gpio_oe_inverted(soc_) ? ~oe_ : oe_) & line_mask(); }

uint32_t Gpio::levels() const {
  uint32_t outs = output_lines();
  // Pulls are applied last and win: a pulled line reads 0 even when its output latch is 1.
  return ((out_ & outs) | (external_ & ~outs)) & ~pulls_ & line_mask();
}

void Gpio::set_pulls(uint32_t mask) {
  uint32_t old = levels();
  pulls_ = mask;
  changed(old);
}

void Gpio::set_input(unsigned line, bool level) {
  uint32_t old = levels();
  external_ = level ? external_ | (1u << line) : external_ & ~(1u << line);
  changed(old);
}

// Interrupt type 1 is level-sensitive, 0 edge; polarity 1 is high/rising.
void Gpio::changed(uint32_t old) {
  uint32_t now = levels();
  uint32_t rising = ~old & now, falling = old & ~now;
  uint32_t edge_lines = int_enable_ & ~int_type_;
  // An edge stays latched until a 1 is written to its pending bit, even if the line moves back.
  edges_ |= edge_lines & ((rising & int_polarity_) | (falling & ~int_polarity_));
  uint32_t level_lines = int_enable_ & int_type_;
  // Level interrupts are not latched: a line is pending while its level equals its polarity bit. A
  // low line with polarity 0 gives ~(0 ^ 0), so its bit is set.
  uint32_t pending = edges_ | (level_lines & ~(now ^ int_polarity_));
  intc_.set_level(kMiscGpio, (pending & int_mask_) != 0);
  if (observer_ && now != old) observer_(old, now);
}

bool Gpio::read(uint32_t offset, unsigned size, uint32_t &value) {
  if (size != 4 || (offset & 3)) return false;
  bool legacy = soc_is_legacy(soc_.type);
  switch (offset) {
    case kOe:
      value = oe_;
      return true;
    case kIn:
      value = levels();
      return true;
    case kOut:
      value = out_;
      return true;
    case kIntEnable:
      value = int_enable_;
      return true;
    case kIntType:
      value = int_type_;
      return true;
    case kIntPolarity:
      value = int_polarity_;
      return true;
    case kIntPending: {
      uint32_t now = levels();
      value = edges_ | (int_enable_ & int_type_ & ~(now ^ int_polarity_));
      return true;
    }
    case kIntMask:
      value = int_mask_;
      return true;
  }
  // The family must be tested first, because kFunction2 at 0x30 falls within the routing range of
  // the newer chips.
  if (legacy) {
    if (offset == kFunction) {
      value = function_;
      return true;
    }
    if (offset == kFunction2) {
      value = function2_;
      return true;
    }
    return false;
  }
  if (offset == kFunctionNew) {
    value = function_;
    return true;
  }
  if (offset >= kOutSelect && offset < kRoutingEnd) {
    value = routing_[(offset - kOutSelect) / 4];
    return true;
  }
  return false;
}

bool Gpio::write(uint32_t offset, unsigned size, uint32_t value) {
  if (size != 4 || (offset & 3)) return false;
  // Taken before any register changes, since changed() finds edges by comparing with it.
  uint32_t old = levels();
  bool legacy = soc_is_legacy(soc_.type);
  switch (offset) {
    case kOe:
      oe_ = value & line_mask();
      break;
    case kOut:
      out_ = value & line_mask();
      break;
    case kSet:
      out_ |= value & line_mask();
      break;
    case kClear:
      out_ &= ~value;
      break;
    case kIntEnable:
      int_enable_ = value & line_mask();
      break;
    case kIntType:
      int_type_ = value & line_mask();
      break;
    case kIntPolarity:
      int_polarity_ = value & line_mask();
      break;
    case kIntPending:
      edges_ &= ~value;
      break;
    case kIntMask:
      int_mask_ = value & line_mask();
      break;
    default:
      if (legacy && offset == kFunction)
        function_ = value;
      else if (legacy && offset == kFunction2)
        function2_ = value;
      else if (!legacy && offset == kFunctionNew)
        function_ = value;
      else if (!legacy && offset >= kOutSelect && offset < kRoutingEnd)
        routing_[(offset - kOutSelect) / 4] = value;
      else
        return false;
      // These registers affect neither levels nor interrupts, so changed() is not needed.
      return true;
  }
  changed(old);
  return true;
}

}  // namespace emu
