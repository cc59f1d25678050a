// Registration helpers of the board set-ups: LEDs, buttons, SPI flash (one
// chip, or two joined into one "flash" device), USB hosts and the NAND
// controller. Start-up code except where noted.
#pragma once
#include <veska/platform_data/ar934x-nfc.h>
#include <veska/platform_data/ath79-usb.h>
#include <veska/platform_data/gpio-keys-polled.h>
#include <veska/platform_data/leds-gpio.h>
#include <veska/platform_data/spi-ath79.h>
#include <veska/spi-nor.h>
#include <veska/spi.h>
#include <veska/types.h>

struct platform_device;
struct work_item;

// The LED and button records the board tables are made of: a GPIO LED
// that starts off, and a polled key of the input layer's key events.
constexpr led_gpio_desc ath79_gpio_led(const char *name, unsigned gpio, bool active_low) {
  return {.name = name, .default_trigger = nullptr, .gpio = gpio, .active_low = active_low ? 1u : 0u,
          .retain_state_suspended = 0, .default_state = 0, .gpiod = nullptr};
}
constexpr polled_button_desc ath79_polled_key(const char *desc, int gpio, u32 code, int debounce_ms,
                                              bool active_low) {
  return {.code = code, .gpio = gpio, .active_low = active_low, .desc = desc, .type = 1 /* key events */,
          .wakeup = 0, .debounce_interval = debounce_ms, .reserved = {}};
}

// A slide switch: the same record reporting switch events.
constexpr polled_button_desc ath79_polled_switch(const char *desc, int gpio, u32 code, int debounce_ms,
                                                 bool active_low) {
  polled_button_desc b = ath79_polled_key(desc, gpio, code, debounce_ms, active_low);
  b.type = 5 /* switch events */;
  return b;
}
void ath79_add_leds_gpio(int id, unsigned num_leds, const led_gpio_desc *leds);
void ath79_add_gpio_keys_polled(int id, int poll_interval, int nbuttons, const polled_button_desc *buttons);

[[nodiscard]] int ath79_add_spi_controller(ath79_spi_platform_data *pdata, const spi_board_info *info, unsigned n);
void ath79_add_spi_flash(const spi_flash_board_data *pdata);
void ath79_add_spi_flash_pair(const spi_flash_board_data *pdata);
// Run time: the join of the two chips.
void ath79_spi_flash_notifier_add(mtd_device *mtd);
void ath79_spi_flash_concat_work(work_item *work);

void ath79_add_usb();
void ath79_add_usb_host(const char *name, int id, u32 base, u32 size, int irq, const void *data, size_t data_size);
// Run time: the USB host driver's reset operations.
int ath79_usb_txtx_idp_fix_qca955x(platform_device *pdev);
int ath79_usb_txtx_idp_fix_ar934x(platform_device *pdev);

void ath79_nfc_set_mode(u32 mode);
void ath79_nfc_set_fixup_hook(int (*hook)(void *mtd));
[[nodiscard]] int ath79_add_nand_controller();
// Run time: the NAND controller's reset hooks.
void ath79_nfc_reset_ar934x(bool active);
void ath79_nfc_reset_qca955x(bool active);
