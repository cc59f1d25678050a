// A down-counter clocked by a SoC clock, kept as (value, time loaded) so it
// costs nothing while it runs; time is CPU cycles, converted at the ratio of
// the two clock rates.
#pragma once
#include <cstdint>

namespace emu {

class TickCounter {
 public:
  void set_clock(uint32_t cpu_hz, uint32_t tick_hz) {
    // A PLL programmed to nonsense can give 0; count one tick per cycle then.
    bool ok = cpu_hz != 0 && tick_hz != 0;
    cpu_hz_ = ok ? cpu_hz : 1;
    tick_hz_ = ok ? tick_hz : 1;
  }
  void load(uint32_t value, uint64_t now) {
    value_ = value;
    loaded_at_ = now;
  }
  uint32_t remaining(uint64_t now) const {
    uint64_t t = ticks_between(loaded_at_, now);
    return t >= value_ ? 0 : value_ - static_cast<uint32_t>(t);
  }
  // The first cycle at which the counter reads 0.
  uint64_t expiry() const {
    unsigned __int128 c = (static_cast<unsigned __int128>(value_) * cpu_hz_ + tick_hz_ - 1) / tick_hz_;
    return loaded_at_ + static_cast<uint64_t>(c);
  }
  uint32_t cpu_hz() const { return cpu_hz_; }
  uint32_t tick_hz() const { return tick_hz_; }

 private:
  uint64_t ticks_between(uint64_t from, uint64_t to) const {
    if (to <= from) return 0;
    return static_cast<uint64_t>(static_cast<unsigned __int128>(to - from) * tick_hz_ / cpu_hz_);
  }
  uint32_t value_ = 0;
  uint64_t loaded_at_ = 0;
  uint32_t cpu_hz_ = 1, tick_hz_ = 1;
};

}  // namespace emu
