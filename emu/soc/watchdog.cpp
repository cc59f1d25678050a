#include "soc/watchdog.h"

namespace emu {

void Watchdog::reset() {
  host_.cancel(event_);
  event_ = 0;
  last_reset_by_wdt_ = reset_pending_;
  reset_pending_ = false;
  action_ = 0;
  fired_ = false;
  counter_.load(0, host_.now());
}

void Watchdog::write_ctrl(uint32_t v) {
  action_ = v & kActionMask;
  rearm();
}

void Watchdog::write_timer(uint32_t v) {
  counter_.load(v, host_.now());
  fired_ = false;
  rearm();
}

// The expiry event exists only while an action is armed and the counter has
// not yet acted on its current load.
void Watchdog::rearm() {
  host_.cancel(event_);
  event_ = 0;
  if (action_ == 0 || fired_) return;
  uint64_t at = counter_.expiry();
  if (at < host_.now()) at = host_.now();
  event_ = host_.schedule(at, [this] {
    event_ = 0;
    expire();
  });
}

void Watchdog::expire() {
  fired_ = true;
  switch (action_) {
    case kActionIrq:
      intc_.raise(kMiscWatchdog);
      break;
    case kActionNmi:
      host_.not_modelled("watchdog NMI");
      break;
    case kActionReset:
      reset_pending_ = true;
      host_.full_chip_reset();
      break;
  }
}

}  // namespace emu
