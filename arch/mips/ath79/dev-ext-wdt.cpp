// An external watchdog chip on one GPIO line: it resets the board unless the
// line changes often enough, so a timer toggles it for as long as the
// system runs.
#include <veska/gpio.h>
#include <veska/jiffies.h>
#include <veska/timer.h>
#include <mips/mach-ath79/dev-board.h>

wheel_timer ath79_ext_wdt_timer;

namespace {

// The line was requested high: the first kick drives it low.
int ext_wdt_level = 1;

}  // namespace

void ath79_ext_wdt_kick(unsigned long gpio) {
  ext_wdt_level = !ext_wdt_level;
  gpiod_set_raw_value(gpio_to_desc((unsigned)gpio), ext_wdt_level);
  (void)mod_timer(&ath79_ext_wdt_timer, jiffies + kAth79ExtWdtPeriod);
}
