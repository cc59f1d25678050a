// The SoC watchdog in the reset block: control at 0x08 (bits 0-1 the action on
// expiry: 0 none, 1 interrupt, 2 NMI, 3 full-chip reset; bit 31 reads 1 when
// the last board reset came from the watchdog) and the timer at 0x0c, which
// counts down in "wdt" clock ticks and acts when it reaches 0.
#pragma once
#include <cstdint>

#include "soc/misc_intc.h"
#include "soc/soc_host.h"
#include "soc/tick_counter.h"

namespace emu {

class Watchdog {
 public:
  static constexpr uint32_t kActionMask = 3;
  static constexpr uint32_t kActionIrq = 1, kActionNmi = 2, kActionReset = 3;
  static constexpr uint32_t kLastResetBit = 0x80000000u;

  Watchdog(SocHost &host, MiscIntc &intc) : host_(host), intc_(intc) {}

  // Board (re)start. The "last reset" flag reports whether the watchdog
  // caused this one; the power-on state has it clear.
  void reset();
  void set_clock(uint32_t cpu_hz, uint32_t tick_hz) { counter_.set_clock(cpu_hz, tick_hz); }

  uint32_t read_ctrl() const { return action_ | (last_reset_by_wdt_ ? kLastResetBit : 0); }
  void write_ctrl(uint32_t v);
  uint32_t read_timer() const { return counter_.remaining(host_.now()); }
  void write_timer(uint32_t v);

 private:
  void rearm();
  void expire();

  SocHost &host_;
  MiscIntc &intc_;
  TickCounter counter_;
  uint32_t action_ = 0;
  bool last_reset_by_wdt_ = false;
  bool reset_pending_ = false;  // this watchdog asked for the board reset
  bool fired_ = false;          // acted since the timer was last loaded
  EventQueue::Id event_ = 0;
};

}  // namespace emu
