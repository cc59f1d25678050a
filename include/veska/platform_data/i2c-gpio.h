// Board description of an I2C bus on two GPIO lines ("i2c-gpio").
#pragma once
#include <veska/types.h>

struct i2c_gpio_pdata {
  unsigned int sda_pin;
  unsigned int scl_pin;
  int udelay;   // microseconds, half the clock period; 0 = default
  int timeout;  // ticks; 0 = default
  unsigned int sda_is_open_drain : 1;
  unsigned int scl_is_open_drain : 1;
  unsigned int scl_is_output_only : 1;
};
