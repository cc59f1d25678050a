// Platform data of "leds-gpio": one description per LED on a GPIO line.
#pragma once
#include <veska/types.h>

struct gpio_desc;

// Default states of a GPIO LED.
constexpr unsigned LEDS_GPIO_DEFSTATE_OFF = 0, LEDS_GPIO_DEFSTATE_ON = 1, LEDS_GPIO_DEFSTATE_KEEP = 2;

struct led_gpio_desc {
  const char *name;
  const char *default_trigger;
  unsigned gpio;
  unsigned active_low : 1;
  unsigned retain_state_suspended : 1;
  unsigned default_state : 2;
  gpio_desc *gpiod;  // none: the number is used
};

struct led_gpio_platform_data {
  int num_leds;
  const led_gpio_desc *leds;
  // State 2 blinks with the given times, 0 and 1 are steady off and on.
  int (*gpio_blink_set)(gpio_desc *desc, int state, unsigned long *delay_on, unsigned long *delay_off);
};
