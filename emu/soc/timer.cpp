#include "soc/timer.h"

namespace emu {

void SocTimer::reset() {
  host_.cancel(event_);
  event_ = 0;
  reload_ = 0;
  counter_.load(0, host_.now());
}

void SocTimer::write_count(uint32_t v) { start(v, host_.now()); }

void SocTimer::start(uint32_t value, uint64_t at) {
  host_.cancel(event_);
  event_ = 0;
  counter_.load(value, at);
  if (value == 0) return;
  event_ = host_.schedule(counter_.expiry(), [this] {
    event_ = 0;
    uint64_t when = counter_.expiry();
    intc_.raise(kMiscTimer);
    // Restart from the exact expiry time so the period does not drift with
    // the moment the event happened to run.
    if (reload_ != 0) start(reload_, when);
  });
}

}  // namespace emu
