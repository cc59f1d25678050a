// /sys/class/gpio through a mount at /sys: export and unexport, a line's
// direction, value and active_low files driving the SoC controller's pins,
// the controller's own directory, and the refusals.
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/bitops.h>
#include <veska/gpio_driver.h>
#include <veska/interrupt.h>
#include <veska/selftest.h>
#include <veska/sprintf.h>
#include <veska/string.h>

#include "gpio_test.h"
#include "sw_irq_line.h"
#include "sysfs_mount.h"
#include "vfs_test.h"

namespace {

long put(const char *path, const char *text) {
  long fd = sys_open(U(path), O_WRONLY, 0);
  if (fd < 0) return fd;
  long n = sys_write((unsigned)fd, U(text), strlen(text));
  (void)sys_close((unsigned)fd);
  fput_flush_delayed();
  return n;
}

// The file's text, or the error as text.
const char *get(const char *path, char *buf, size_t size) {
  long fd = sys_open(U(path), O_RDONLY, 0);
  if (fd < 0) {
    snprintf(buf, size, "error %ld", fd);
    return buf;
  }
  long n = sys_read((unsigned)fd, U(buf), size - 1);
  (void)sys_close((unsigned)fd);
  fput_flush_delayed();
  buf[n < 0 ? 0 : n] = 0;
  return buf;
}

bool exists(const char *path) {
  user_stat64 st;
  return sys_stat64(U(path), U(&st)) == 0;
}

}  // namespace

SELFTEST(gpio_sysfs, export_drive_and_unexport_a_soc_line) {
  kernel_buffers kb;
  ASSERT_TRUE(sysfs_mount_once() == 0);
  soc_gpio_holder h;
  ASSERT_TRUE(h.chip != nullptr);
  char buf[64];
  volatile u32 *in = soc_gpio_reg(0x04), *oe = soc_gpio_reg(0x00);
  u32 saved_oe = *oe;
  EXPECT_STREQ(get("/sys/class/gpio/gpiochip0/base", buf, sizeof buf), "0\n");
  EXPECT_STREQ(get("/sys/class/gpio/gpiochip0/label", buf, sizeof buf), "ath79\n");
  char want[16];
  snprintf(want, sizeof want, "%u\n", (unsigned)h.chip->ngpio);
  EXPECT_STREQ(get("/sys/class/gpio/gpiochip0/ngpio", buf, sizeof buf), want);

  // Hexadecimal 0x4 is line 4, requested with the label "sysfs".
  EXPECT_EQ(put("/sys/class/gpio/export", "0x4\n"), 4);
  EXPECT_STREQ(gpiochip_is_requested(h.chip, 4), "sysfs");
  EXPECT_EQ(put("/sys/class/gpio/export", "4"), -EBUSY);
  EXPECT_TRUE(exists("/sys/class/gpio/gpio4/direction"));
  EXPECT_TRUE(exists("/sys/class/gpio/gpio4/active_low"));
  // The SoC chip has no interrupt callback: no edge file.
  EXPECT_FALSE(exists("/sys/class/gpio/gpio4/edge"));
  EXPECT_STREQ(get("/sys/class/gpio/gpio4/direction", buf, sizeof buf), "in\n");
  EXPECT_STREQ(get("/sys/class/gpio/gpio4/value", buf, sizeof buf), "1\n");  // floating high
  EXPECT_EQ(put("/sys/class/gpio/gpio4/value", "0"), -EPERM);
  EXPECT_EQ(put("/sys/class/gpio/gpio4/direction", "sideways"), -EINVAL);
  // "out" drives low, "high" drives high: the pin follows.
  EXPECT_EQ(put("/sys/class/gpio/gpio4/direction", "out\n"), 4);
  EXPECT_STREQ(get("/sys/class/gpio/gpio4/direction", buf, sizeof buf), "out\n");
  EXPECT_EQ((*in >> 4) & 1, 0u);
  EXPECT_EQ(put("/sys/class/gpio/gpio4/value", "5"), 1);
  EXPECT_EQ((*in >> 4) & 1, 1u);
  EXPECT_STREQ(get("/sys/class/gpio/gpio4/value", buf, sizeof buf), "1\n");
  // Active low inverts what the value file shows and writes.
  EXPECT_EQ(put("/sys/class/gpio/gpio4/active_low", "1"), 1);
  EXPECT_STREQ(get("/sys/class/gpio/gpio4/active_low", buf, sizeof buf), "1\n");
  EXPECT_STREQ(get("/sys/class/gpio/gpio4/value", buf, sizeof buf), "0\n");
  EXPECT_EQ(put("/sys/class/gpio/gpio4/value", "1"), 1);
  EXPECT_EQ((*in >> 4) & 1, 0u);
  EXPECT_EQ(put("/sys/class/gpio/gpio4/direction", "high"), 4);
  EXPECT_EQ((*in >> 4) & 1, 1u);
  EXPECT_EQ(put("/sys/class/gpio/gpio4/direction", "in"), 2);
  EXPECT_EQ(put("/sys/class/gpio/unexport", "4"), 1);
  EXPECT_FALSE(exists("/sys/class/gpio/gpio4"));
  EXPECT_TRUE(gpiochip_is_requested(h.chip, 4) == nullptr);
  // Freed, the next owner starts non-inverted.
  EXPECT_FALSE(gpiod_is_active_low(gpio_to_desc(4)));

  // Numbers nobody covers, and lines kernel code exported.
  EXPECT_EQ(put("/sys/class/gpio/export", "511"), -EINVAL);
  EXPECT_EQ(put("/sys/class/gpio/unexport", "4"), -EINVAL);
  ASSERT_TRUE(gpio_request_one(5, GPIOF_OUT_INIT_LOW | GPIOF_EXPORT, "board") == 0);
  EXPECT_TRUE(exists("/sys/class/gpio/gpio5/value"));
  EXPECT_FALSE(exists("/sys/class/gpio/gpio5/direction"));  // fixed by its owner
  EXPECT_EQ(put("/sys/class/gpio/unexport", "5"), -EINVAL);
  EXPECT_TRUE(exists("/sys/class/gpio/gpio5"));
  gpio_free(5);
  EXPECT_FALSE(exists("/sys/class/gpio/gpio5"));
  *oe = saved_oe;
}

namespace {
// A line whose interrupt is the CPU's software line 0.
int edge_get(gpiochip *, unsigned) { return 1; }
int edge_in(gpiochip *, unsigned) { return 0; }
int edge_out(gpiochip *, unsigned, int) { return 0; }
void edge_set(gpiochip *, unsigned, int) {}
int edge_to_irq(gpiochip *, unsigned) { return 0; }
}  // namespace

SELFTEST(gpio_sysfs, edge_arms_the_line_interrupt_with_its_polarity) {
  kernel_buffers kb;
  ASSERT_TRUE(sysfs_mount_once() == 0);
  sw_irq_line line(0, nullptr, nullptr);
  static gpiochip chip;
  chip = {};
  chip.label = "tedge";
  chip.base = 300;
  chip.ngpio = 2;
  chip.get = edge_get;
  chip.set = edge_set;
  chip.direction_input = edge_in;
  chip.direction_output = edge_out;
  chip.to_irq = edge_to_irq;
  ASSERT_TRUE(gpiochip_add(&chip) == 0);
  char buf[32];
  EXPECT_EQ(put("/sys/class/gpio/export", "300"), 3);
  EXPECT_STREQ(get("/sys/class/gpio/gpio300/edge", buf, sizeof buf), "none\n");
  EXPECT_EQ(put("/sys/class/gpio/gpio300/edge", "sometimes"), -EINVAL);
  EXPECT_EQ(put("/sys/class/gpio/gpio300/active_low", "1"), 1);
  EXPECT_EQ(put("/sys/class/gpio/gpio300/edge", "falling"), 7);
  EXPECT_STREQ(get("/sys/class/gpio/gpio300/edge", buf, sizeof buf), "falling\n");
  irq_action *a = irq_to_desc(0)->action;
  ASSERT_TRUE(a != nullptr);
  EXPECT_STREQ(a->name, "gpiolib");
  // Falling on an active-low line is the rising edge of the pin.
  EXPECT_EQ(a->flags & IRQ_REQ_TRIGGER_MASK, IRQ_TYPE_EDGE_RISING);
  EXPECT_TRUE(test_bit(FLAG_USED_AS_IRQ, &chip.desc[0].flags));
  EXPECT_EQ(put("/sys/class/gpio/gpio300/direction", "out"), -EIO);
  // Back to active high: the same word now means the falling pin edge.
  EXPECT_EQ(put("/sys/class/gpio/gpio300/active_low", "0"), 1);
  a = irq_to_desc(0)->action;
  ASSERT_TRUE(a != nullptr);
  EXPECT_EQ(a->flags & IRQ_REQ_TRIGGER_MASK, IRQ_TYPE_EDGE_FALLING);
  EXPECT_EQ(put("/sys/class/gpio/gpio300/edge", "none"), 4);
  EXPECT_TRUE(irq_to_desc(0)->action == nullptr);
  EXPECT_FALSE(test_bit(FLAG_USED_AS_IRQ, &chip.desc[0].flags));
  // An output line whose direction is fixed shows no edge file.
  ASSERT_TRUE(gpio_request_one(301, GPIOF_OUT_INIT_LOW | GPIOF_EXPORT, "fixed") == 0);
  EXPECT_FALSE(exists("/sys/class/gpio/gpio301/edge"));
  gpio_free(301);
  // Armed at unexport: the interrupt goes with the directory.
  EXPECT_EQ(put("/sys/class/gpio/gpio300/edge", "both"), 4);
  EXPECT_TRUE(irq_to_desc(0)->action != nullptr);
  EXPECT_EQ(put("/sys/class/gpio/unexport", "300"), 3);
  EXPECT_TRUE(irq_to_desc(0)->action == nullptr);
  gpiochip_remove(&chip);
}
