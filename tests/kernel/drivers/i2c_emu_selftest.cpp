// The GPIO I2C bus from the device tree against the emulator's chips: the
// EEPROM through SMBus emulation, an address nobody answers, and the
// PCF8575 expander's latch, inputs and interrupt. The boot test reads the
// wire sequences from the emulator's pin trace. Boards without the tree
// skip.
#include <veska/delay.h>
#include <veska/file.h>
#include <veska/sprintf.h>
#include <veska/errno.h>
#include <veska/gpio.h>
#include <veska/gpio_driver.h>
#include <veska/i2c.h>
#include <veska/interrupt.h>
#include <veska/of.h>
#include <veska/selftest.h>
#include <veska/string.h>

#include "gpio_test.h"
#include "sysfs_file.h"
#include "sysfs_mount.h"
#include "tick_wait.h"
#include "vfs_test.h"

namespace {

i2c_client *client_of(const char *compatible) {
  device_node *np = of_find_compatible_node(nullptr, nullptr, compatible);
  return np ? of_find_i2c_device_by_node(np) : nullptr;
}

int chip_of(gpiochip *chip, void *data) { return chip->dev == data; }




void soc_gpio_bits(u32 off, u32 bits, bool on) {
  volatile u32 *r = soc_gpio_reg(off);
  *r = on ? *r | bits : *r & ~bits;
}

int exp_irqs;
irq_return_t exp_line_irq(int, void *) {
  exp_irqs++;
  return IRQ_RET_HANDLED;
}

}  // namespace

SELFTEST(i2c_emu, eeprom_through_smbus) {
  i2c_client *ee = client_of("atmel,24c02");
  if (!ee) SELFTEST_SKIP("no emulated I2C bus in the device tree");
  EXPECT_STREQ(dev_name(&ee->dev) + 1, "-0050");
  EXPECT_STREQ(ee->name, "24c02");
  EXPECT_EQ(i2c_smbus_write_byte_data(ee, 0x10, 0xa5), 0);
  EXPECT_EQ(i2c_smbus_read_byte_data(ee, 0x10), 0xa5);
  const u8 word[2] = {0x34, 0x12};
  EXPECT_EQ(i2c_smbus_write_i2c_block_data(ee, 0x20, 2, word), 0);
  EXPECT_EQ(i2c_smbus_read_word_data(ee, 0x20), 0x1234);
  // A page write wraps inside its eight bytes.
  u8 page[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(i2c_smbus_write_i2c_block_data(ee, 0x44, 8, page), 0);
  u8 back[8];
  EXPECT_EQ(i2c_smbus_read_i2c_block_data(ee, 0x40, 8, back), 8);
  const u8 want[8] = {5, 6, 7, 8, 1, 2, 3, 4};
  EXPECT_EQ(memcmp(back, want, 8), 0);
  // A plain one-byte read (0xa1 on the wire) and an address nobody has.
  char c;
  EXPECT_EQ(i2c_master_recv(ee, &c, 1), 1);
  i2c_xfer_msg m = {0x33, I2C_M_RD, 1, (u8 *)&c};
  EXPECT_EQ(i2c_transfer(ee->adapter, &m, 1), -ENXIO);
  // A chip stretching the clock past the bus's timeout.
  m = {0x51, 0, 1, (u8 *)&c};
  EXPECT_EQ(i2c_transfer(ee->adapter, &m, 1), -ETIMEDOUT);
  i2c_release_client(ee);
}

SELFTEST(i2c_emu, pcf8575_latch_inputs_and_interrupt) {
  i2c_client *cl = client_of("nxp,pcf8575");
  if (!cl) SELFTEST_SKIP("no emulated I2C bus in the device tree");
  ASSERT_TRUE(cl->dev.driver != nullptr);
  gpiochip *chip = gpiochip_find(&cl->dev, chip_of);
  ASSERT_TRUE(chip != nullptr);
  EXPECT_STREQ(chip->label, "pcf8575");
  EXPECT_EQ(chip->ngpio, 16);
  unsigned base = (unsigned)chip->base;
  // Line 0 made an input: the latch goes out as 0xfd, 0xff (line 1 still
  // starts low).
  ASSERT_TRUE(gpio_request(base, "tin0") == 0);
  EXPECT_EQ(gpio_direction_input(base), 0);
  EXPECT_EQ(gpiod_get_raw_value_cansleep(gpio_to_desc(base)), 1);
  // Line 2 is tied low on the board; line 3 follows SoC line 8.
  ASSERT_TRUE(gpio_request(base + 2, "tin2") == 0);
  EXPECT_EQ(gpio_direction_input(base + 2), 0);
  EXPECT_EQ(gpiod_get_raw_value_cansleep(gpio_to_desc(base + 2)), 0);
  ASSERT_TRUE(gpio_request(8, "tlink") == 0);
  EXPECT_EQ(gpio_direction_output(8, 0), 0);
  ASSERT_TRUE(gpio_request(base + 3, "tin3") == 0);
  EXPECT_EQ(gpio_direction_input(base + 3), 0);
  EXPECT_EQ(gpiod_get_raw_value_cansleep(gpio_to_desc(base + 3)), 0);
  gpio_set_value(8, 1);
  EXPECT_EQ(gpiod_get_raw_value_cansleep(gpio_to_desc(base + 3)), 1);
  // INT reaches the SoC's GPIO block on line 7: a level-low interrupt
  // there (miscellaneous bit 2) wakes the expander's thread, which reports
  // the changed line's own interrupt.
  if (cl->irq > 0) {
    int irq = gpiod_to_irq(gpio_to_desc(base + 3));
    ASSERT_TRUE(irq > 0);
    exp_irqs = 0;
    ASSERT_TRUE(request_threaded_irq((unsigned)irq, nullptr, exp_line_irq, IRQ_REQ_ONESHOT, "texp", &exp_irqs) ==
                0);
    soc_gpio_bits(0x18, 1u << 7, true);     // level
    soc_gpio_bits(0x1c, 1u << 7, false);  // low
    soc_gpio_bits(0x24, 1u << 7, true);
    soc_gpio_bits(0x14, 1u << 7, true);
    gpio_set_value(8, 0);
    (void)selftest_idle_until([] { return exp_irqs > 0; }, 20);
    local_irq_enable();
    EXPECT_EQ(exp_irqs, 1);
    gpio_set_value(8, 1);
    (void)selftest_idle_until([] { return exp_irqs > 1; }, 20);
    local_irq_enable();
    EXPECT_EQ(exp_irqs, 2);
    soc_gpio_bits(0x14, 1u << 7, false);
    soc_gpio_bits(0x24, 1u << 7, false);
    free_irq((unsigned)irq, &exp_irqs);
  }
  gpio_free(base + 3);
  gpio_free(8);
  gpio_free(base + 2);
  gpio_free(base);
  i2c_release_client(cl);
}

SELFTEST(i2c_emu, leds_on_soc_and_expander_lines) {
  kernel_buffers kb;
  ASSERT_TRUE(sysfs_mount_once() == 0);
  i2c_client *cl = client_of("nxp,pcf8575");
  if (!cl) SELFTEST_SKIP("no emulated I2C bus in the device tree");
  char buf[64];
  EXPECT_STREQ(sysfs_get("/sys/class/leds/tboard:keep/brightness", buf, sizeof buf), "255\n");
  EXPECT_STREQ(sysfs_get("/sys/class/leds/tboard:red:exp/brightness", buf, sizeof buf), "255\n");
  EXPECT_EQ(sysfs_put("/sys/class/leds/tboard:green:soc/brightness", "255"), 3);
  // The expander's LED is written by its work item.
  EXPECT_EQ(sysfs_put("/sys/class/leds/tboard:red:exp/brightness", "0"), 1);
  msleep(20);
  // An expander line with an interrupt offers "edge" once exported.
  gpiochip *chip = gpiochip_find(&cl->dev, chip_of);
  ASSERT_TRUE(chip != nullptr);
  unsigned line = (unsigned)chip->base + 5;
  ASSERT_TRUE(gpio_request(line, "tedge") == 0);
  ASSERT_TRUE(gpiod_export(gpio_to_desc(line), false) == 0);
  char path[64];
  snprintf(path, sizeof path, "/sys/class/gpio/gpio%u/edge", line);
  EXPECT_TRUE(path_exists(path));
  gpiod_unexport(gpio_to_desc(line));
  gpio_free(line);
  i2c_release_client(cl);
}
