// An external watchdog chip on one SoC GPIO line: once the line has changed,
// it resets the board when the line then stays unchanged for its timeout.
// After a reset it waits for the line to change again.
#pragma once
#include <cstdint>

#include "board/gpio_i2c.h"

namespace emu {

class ExtWatchdog {
 public:
  ExtWatchdog(BoardLink &link, unsigned line, uint64_t timeout_ms)
      : link_(link), line_(line), timeout_ms_(timeout_ms) {}
  // Told of every change of the SoC's pin levels.
  void levels_changed(uint32_t old_levels, uint32_t now_levels);

 private:
  void expire(uint64_t generation);

  BoardLink &link_;
  unsigned line_;
  uint64_t timeout_ms_;
  // Each change starts a new wait; an expiry of an older one is stale.
  uint64_t generation_ = 0;
  bool armed_ = false;
};

}  // namespace emu
