// PCF857x expanders against a software slave: the 16-line wire format and
// the initially-low lines, inputs reading the pins, the 8-line SMBus byte
// form, and an adapter that cannot carry it.
#include <veska/errno.h>
#include <veska/gpio.h>
#include <veska/gpio_driver.h>
#include <veska/i2c-algo-bit.h>
#include <veska/i2c.h>
#include <veska/platform_data/pcf857x.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>

#include "i2c_soft_slave.h"
#include "log_search.h"

namespace {

struct pcf_bus {
  soft_slave slave;
  i2c_adapter adap;
};

int chip_by_label(gpiochip *chip, void *data) { return chip->label && !strcmp(chip->label, (const char *)data); }

u32 smbus_less_func(i2c_adapter *) { return I2C_FUNC_I2C; }
int never_xfer(i2c_adapter *, i2c_xfer_msg *, int) { return -EIO; }
constinit const i2c_algo_ops plain_algo = {.master_xfer = never_xfer, .smbus_xfer = nullptr,
                                           .functionality = smbus_less_func};

}  // namespace

SELFTEST(pcf857x, sixteen_lines_latch_and_levels) {
  pcf_bus *b = (pcf_bus *)kzalloc(sizeof *b, GFP_KERNEL);
  ASSERT_TRUE(b != nullptr);
  b->slave = soft_slave{};
  b->slave.addr = 0x20;
  b->slave.setup(&b->adap, "tpcf");
  ASSERT_TRUE(i2c_bit_add_bus(&b->adap) == 0);
  static pcf857x_platform_data pd;
  pd = {};
  pd.gpio_base = 400;
  pd.n_latch = 0x0003;
  i2c_board_info info = {};
  strscpy(info.type, "pcf8575", sizeof info.type);
  info.addr = 0x20;
  info.platform_data = &pd;
  u64 mark = log_seq_now();
  i2c_client *c = i2c_new_device(&b->adap, &info);
  ASSERT_TRUE(c != nullptr);
  EXPECT_EQ(logged_since(mark, "probed"), 1);
  gpiochip *chip = gpiochip_find((void *)"pcf8575", chip_by_label);
  ASSERT_TRUE(chip != nullptr);
  EXPECT_EQ(chip->ngpio, 16);
  EXPECT_EQ(chip->base, 400);
  // Nothing was written at probe; making line 0 an input writes the latch
  // with lines 0 released and 1 still low.
  b->slave.clear_trace();
  ASSERT_TRUE(gpio_request(400, "tin") == 0);
  EXPECT_EQ(gpio_direction_input(400), 0);
  const u16 want[] = {soft_slave::EV_START, 0x40 | soft_slave::EV_ACK, 0xfd | soft_slave::EV_ACK,
                      0xff | soft_slave::EV_ACK, soft_slave::EV_STOP};
  EXPECT_EQ(b->slave.ntrace, 5);
  for (unsigned i = 0; i < ARRAY_SIZE(want); i++) EXPECT_EQ(b->slave.trace[i], want[i]);
  // An input reads the pin's level: the low byte comes first.
  b->slave.resp[0] = 0xfe;
  b->slave.resp[1] = 0xff;
  b->slave.resp_len = 2;
  b->slave.resp_pos = 0;
  EXPECT_EQ(gpiod_get_raw_value_cansleep(gpio_to_desc(400)), 0);
  b->slave.resp[0] = 0xff;
  b->slave.resp_pos = 0;
  EXPECT_EQ(gpiod_get_raw_value_cansleep(gpio_to_desc(400)), 1);
  b->slave.resp_len = 0;
  // An output line driven low and high again.
  ASSERT_TRUE(gpio_request(409, "tout") == 0);
  b->slave.clear_trace();
  EXPECT_EQ(gpio_direction_output(409, 0), 0);
  EXPECT_EQ(b->slave.trace[2], 0xfd | soft_slave::EV_ACK);
  EXPECT_EQ(b->slave.trace[3], 0xfd | soft_slave::EV_ACK);
  gpio_free(409);
  gpio_free(400);
  i2c_unregister_device(c);
  EXPECT_TRUE(gpiochip_find((void *)"pcf8575", chip_by_label) == nullptr);
  i2c_del_adapter(&b->adap);
  kfree(b);
}

SELFTEST(pcf857x, eight_lines_use_smbus_bytes) {
  pcf_bus *b = (pcf_bus *)kzalloc(sizeof *b, GFP_KERNEL);
  ASSERT_TRUE(b != nullptr);
  b->slave = soft_slave{};
  b->slave.addr = 0x38;
  b->slave.setup(&b->adap, "tpcf8");
  ASSERT_TRUE(i2c_bit_add_bus(&b->adap) == 0);
  i2c_board_info info = {};
  strscpy(info.type, "pcf8574a", sizeof info.type);
  info.addr = 0x38;
  // The presence check is one read-byte transfer.
  b->slave.clear_trace();
  i2c_client *c = i2c_new_device(&b->adap, &info);
  ASSERT_TRUE(c != nullptr);
  EXPECT_EQ(b->slave.trace[1], 0x71 | soft_slave::EV_ACK);
  gpiochip *chip = gpiochip_find((void *)"pcf8574a", chip_by_label);
  ASSERT_TRUE(chip != nullptr);
  EXPECT_EQ(chip->ngpio, 8);
  unsigned base = (unsigned)chip->base;
  ASSERT_TRUE(gpio_request(base + 7, "tout") == 0);
  b->slave.clear_trace();
  EXPECT_EQ(gpio_direction_output(base + 7, 0), 0);
  // A write-byte transfer: the latch travels as the command byte.
  EXPECT_EQ(b->slave.ntrace, 4);
  EXPECT_EQ(b->slave.trace[2], 0x7f | soft_slave::EV_ACK);
  gpio_free(base + 7);
  i2c_unregister_device(c);
  i2c_del_adapter(&b->adap);
  kfree(b);

  // An adapter without SMBus byte support.
  static i2c_adapter plain;
  memset(&plain, 0, sizeof plain);
  strscpy(plain.name, "tplain", sizeof plain.name);
  plain.algo = &plain_algo;
  plain.nr = -1;
  ASSERT_TRUE(i2c_add_adapter(&plain) == 0);
  u64 mark = log_seq_now();
  c = i2c_new_device(&plain, &info);
  ASSERT_TRUE(c != nullptr);
  EXPECT_TRUE(c->dev.driver == nullptr);
  char want[64];
  snprintf(want, sizeof want, "probe of %d-0038 failed with error -5", plain.nr);
  EXPECT_EQ(logged_since(mark, want), 1);
  EXPECT_TRUE(gpiochip_find((void *)"pcf8574a", chip_by_label) == nullptr);
  i2c_del_adapter(&plain);
}
