// Platform data of "gpio-keys-polled", the polled GPIO button driver (a
// module outside the kernel): the records are its format.
#pragma once
#include <veska/types.h>

constexpr u32 EV_KEY = 1;

struct polled_button_desc {
  u32 code;  // input event code, e.g. 0x198 restart
  int gpio;
  int active_low;
  const char *desc;
  u32 type;  // event type, 1 = key
  int wakeup;
  int debounce_interval;  // ms
  u32 reserved[4];
};
static_assert(sizeof(polled_button_desc) == 44);

struct polled_buttons_platform_data {
  const polled_button_desc *buttons;
  int nbuttons;
  u32 poll_interval;  // ms
  u32 reserved[4];
};
static_assert(sizeof(polled_buttons_platform_data) == 28);
