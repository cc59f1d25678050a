// Platform data of the radio driver (a module outside the kernel): one
// record per radio, in the driver's own byte layout.
#pragma once
#include <veska/platform_data/gpio-keys-polled.h>
#include <veska/platform_data/leds-gpio.h>
#include <veska/types.h>

constexpr unsigned ATH9K_PLAT_EEP_MAX_WORDS = 2048;

struct ath9k_platform_data {
  const char *eeprom_name;  // the calibration file the driver requests, or none
  u16 eeprom_data[ATH9K_PLAT_EEP_MAX_WORDS];
  const u8 *macaddr;
  int led_pin;
  u32 gpio_mask;
  u32 gpio_val;
  u8 reserved0[13];
  u8 is_clk_25mhz;
  u8 board_opt;  // a board option byte the radio driver reads
  u8 flag1;
  u8 flag2;
  u8 reserved2[3];
  int (*get_mac_revision)();
  int (*external_reset)();
  u32 reserved3;
  int num_leds;
  const led_gpio_desc *leds;
  const char *led_name;
  int num_btns;
  const polled_button_desc *btns;
  u32 btn_poll_interval;
  u32 reserved4;
};
static_assert(sizeof(ath9k_platform_data) == 4176);
static_assert(__builtin_offsetof(ath9k_platform_data, eeprom_data) == 4);
static_assert(__builtin_offsetof(ath9k_platform_data, macaddr) == 4100);
static_assert(__builtin_offsetof(ath9k_platform_data, led_pin) == 4104);
static_assert(__builtin_offsetof(ath9k_platform_data, gpio_val) == 4112);
static_assert(__builtin_offsetof(ath9k_platform_data, is_clk_25mhz) == 4129);
static_assert(__builtin_offsetof(ath9k_platform_data, board_opt) == 4130);
static_assert(__builtin_offsetof(ath9k_platform_data, flag1) == 4131);
static_assert(__builtin_offsetof(ath9k_platform_data, flag2) == 4132);
static_assert(__builtin_offsetof(ath9k_platform_data, get_mac_revision) == 4136);
static_assert(__builtin_offsetof(ath9k_platform_data, external_reset) == 4140);
static_assert(__builtin_offsetof(ath9k_platform_data, num_leds) == 4148);
static_assert(__builtin_offsetof(ath9k_platform_data, led_name) == 4156);
static_assert(__builtin_offsetof(ath9k_platform_data, btns) == 4164);
static_assert(__builtin_offsetof(ath9k_platform_data, btn_poll_interval) == 4168);
