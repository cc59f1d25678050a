// Board description of a PCF857x I2C GPIO expander.
#pragma once
#include <veska/types.h>

struct i2c_client;

struct pcf857x_platform_data {
  unsigned gpio_base;
  unsigned n_latch;  // lines that start driven low
  int (*setup)(i2c_client *client, int gpio, unsigned ngpio, void *context);
  int (*teardown)(i2c_client *client, int gpio, unsigned ngpio, void *context);
  void *context;
};
