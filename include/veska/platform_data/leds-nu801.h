// Platform data of "leds-nu801": chains of NU801 three-colour LED drivers
// fed serially through a clock, a data and an optional latch line.
#pragma once
#include <veska/types.h>

struct nu801_chain_template {
  const char *device_name;
  const char *name;   // the chain's
  unsigned num_leds;  // chips; each drives three LEDs
  unsigned cki;       // clock line
  unsigned sdi;       // data line
  int lei;            // latch line; negative: none
  u32 ndelay;         // half a clock period, ns
  unsigned init_brightness[3];
  const char *default_trigger;
  const char *led_colors[3];  // none: "blue", "green", "red" by position
};

struct led_nu801_platform_data {
  unsigned num_controllers;
  const nu801_chain_template *template_;
};
