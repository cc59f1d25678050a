// Board LEDs on GPIO lines ("leds-gpio") and polled GPIO buttons
// ("gpio-keys-polled"): the board's table is copied, so the set-up may keep
// it in start-up memory. Failures are silent, as for every board device.
#include <veska/platform_device.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <mips/mach-ath79/dev-board.h>

namespace {

// Registers `name` with the platform data; the copy of the records goes
// with the device when anything fails.
void add_with_copy(const char *name, int id, const void *pdata, size_t pdata_size, void *copy) {
  platform_device *pdev = platform_device_alloc(name, id);
  if (!pdev) {
    kfree(copy);
    return;
  }
  if (platform_device_add_data(pdev, pdata, pdata_size) || platform_device_add(pdev)) {
    platform_device_put(pdev);
    kfree(copy);
  }
}

}  // namespace

void __init ath79_add_leds_gpio(int id, unsigned num_leds, const led_gpio_desc *leds) {
  led_gpio_desc *p = (led_gpio_desc *)kmemdup(leds, num_leds * sizeof(*p), GFP_KERNEL);
  if (!p) return;
  led_gpio_platform_data pdata = {.num_leds = (int)num_leds, .leds = p, .gpio_blink_set = nullptr};
  add_with_copy("leds-gpio", id, &pdata, sizeof pdata, p);
}

void __init ath79_add_gpio_keys_polled(int id, int poll_interval, int nbuttons, const polled_button_desc *buttons) {
  polled_button_desc *p = (polled_button_desc *)kmemdup(buttons, (size_t)nbuttons * sizeof(*p), GFP_KERNEL);
  if (!p) return;
  polled_buttons_platform_data pdata = {.buttons = p, .nbuttons = nbuttons, .poll_interval = (u32)poll_interval,
                                        .reserved = {}};
  add_with_copy("gpio-keys-polled", id, &pdata, sizeof pdata, p);
}
