// The bit-banging I2C algorithm: start and stop conditions, bytes,
// acknowledges and clock stretching made by setting and reading two lines.
#pragma once
#include <veska/i2c.h>

struct i2c_bit_lines {
  void *data;  // handed to the four line operations
  void (*setsda)(void *data, int state);
  void (*setscl)(void *data, int state);
  int (*getsda)(void *data);
  int (*getscl)(void *data);  // none when SCL cannot be read
  int (*pre_xfer)(i2c_adapter *adap);
  void (*post_xfer)(i2c_adapter *adap);
  int udelay;   // half of the clock period, in microseconds
  int timeout;  // ticks a slave may stretch the clock
};

extern const i2c_algo_ops i2c_bit_algo;
// "i2c_algo_bit.bit_test": 1 tests the lines when a bus is added, 2 or
// more also refuses a bus that fails.
extern int bit_test;

[[nodiscard]] int i2c_bit_add_bus(i2c_adapter *adap);
[[nodiscard]] int i2c_bit_add_numbered_bus(i2c_adapter *adap);
