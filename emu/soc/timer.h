// The general-purpose timer of the reset block: counter at 0x00, reload at
// 0x04, counting down in "wdt" clock ticks. Reaching 0 raises miscellaneous
// interrupt bit 0 and restarts from the reload value (a reload of 0 stops it).
#pragma once
#include <cstdint>

#include "soc/misc_intc.h"
#include "soc/soc_host.h"
#include "soc/tick_counter.h"

namespace emu {

class SocTimer {
 public:
  SocTimer(SocHost &host, MiscIntc &intc) : host_(host), intc_(intc) {}

  void reset();
  void set_clock(uint32_t cpu_hz, uint32_t tick_hz) { counter_.set_clock(cpu_hz, tick_hz); }

  uint32_t read_count() const { return counter_.remaining(host_.now()); }
  void write_count(uint32_t v);
  uint32_t read_reload() const { return reload_; }
  void write_reload(uint32_t v) { reload_ = v; }

 private:
  void start(uint32_t value, uint64_t at);

  SocHost &host_;
  MiscIntc &intc_;
  TickCounter counter_;
  uint32_t reload_ = 0;
  EventQueue::Id event_ = 0;
};

}  // namespace emu
