// GPIO: the core over software chips (number space, requests, direction
// and level rules, arrays, the listing), interrupt locking, the 74HC153
// expander, and the SoC controller on the emulated board's registers with
// each family's line count and output-enable polarity.
#include <veska/bitops.h>
#include <veska/device.h>
#include <veska/errno.h>
#include <veska/gpio_driver.h>
#include <veska/ioport.h>
#include <veska/platform_data/gpio-74hc153.h>
#include <veska/platform_data/gpio-ath79.h>
#include <veska/platform_device.h>
#include <veska/selftest.h>
#include <veska/seq_file.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <mips/mach-ath79/ath79.h>

#include "gpio_test.h"

namespace {

// A controller in memory: levels driven by outputs, inputs set by the test.
struct soft_chip {
  gpiochip chip;
  u32 out_mask;  // lines configured as outputs
  u32 levels;
  int set_calls, multiple_calls;
};

soft_chip *to_soft(gpiochip *c) { return container_of(c, soft_chip, chip); }
int soft_get(gpiochip *c, unsigned o) { return (to_soft(c)->levels >> o) & 1; }
void soft_set(gpiochip *c, unsigned o, int v) {
  soft_chip *s = to_soft(c);
  s->set_calls++;
  s->levels = v ? s->levels | (1u << o) : s->levels & ~(1u << o);
}
int soft_in(gpiochip *c, unsigned o) {
  to_soft(c)->out_mask &= ~(1u << o);
  return 0;
}
int soft_out(gpiochip *c, unsigned o, int v) {
  to_soft(c)->out_mask |= 1u << o;
  soft_set(c, o, v);
  return 0;
}
int soft_dir(gpiochip *c, unsigned o) { return (to_soft(c)->out_mask >> o) & 1 ? 0 : 1; }
void soft_set_multiple(gpiochip *c, unsigned long *mask, unsigned long *bits) {
  soft_chip *s = to_soft(c);
  s->multiple_calls++;
  s->levels = (s->levels & ~(u32)mask[0]) | ((u32)bits[0] & (u32)mask[0]);
}

void soft_init(soft_chip *s, const char *label, int base, u16 ngpio) {
  memset(s, 0, sizeof *s);
  s->chip.label = label;
  s->chip.base = base;
  s->chip.ngpio = ngpio;
  s->chip.get = soft_get;
  s->chip.set = soft_set;
  s->chip.direction_input = soft_in;
  s->chip.direction_output = soft_out;
  s->chip.get_direction = soft_dir;
  s->chip.set_multiple = soft_set_multiple;
}

int match_label(gpiochip *ch, void *data) { return ch->label && !strcmp(ch->label, (const char *)data); }

void show_into(char *out, size_t size) {
  seq_file m = {};
  m.buf = out;
  m.size = size;
  gpiolib_show(&m, nullptr);
  out[m.count < size ? m.count : size - 1] = 0;
}

}  // namespace

SELFTEST(gpio, number_space_and_overlaps) {
  static soft_chip a, b, c, d;
  soft_init(&a, "ta", -1, 32);
  soft_init(&b, "tb", -1, 32);
  ASSERT_TRUE(gpiochip_add(&a.chip) == 0);
  ASSERT_TRUE(gpiochip_add(&b.chip) == 0);
  // Dynamic bases come from the top of the space downwards.
  EXPECT_EQ(a.chip.base, 480);
  EXPECT_EQ(b.chip.base, 448);
  EXPECT_TRUE(gpio_to_desc(447) == nullptr || gpiod_to_chip(gpio_to_desc(447)) != &b.chip);
  EXPECT_TRUE(gpiod_to_chip(gpio_to_desc(500)) == &a.chip);
  EXPECT_EQ(desc_to_gpio(gpio_to_desc(449)), 449);
  // A fixed range that overlaps the one below is refused, also at the end.
  soft_init(&c, "tc", 440, 16);
  EXPECT_EQ(gpiochip_add(&c.chip), -EBUSY);
  soft_init(&c, "tc", 500, 4);
  EXPECT_EQ(gpiochip_add(&c.chip), -EBUSY);
  soft_init(&d, "td", 400, 16);
  EXPECT_EQ(gpiochip_add(&d.chip), 0);
  // No chip covers 430: the chip may still come. 600 lies outside.
  EXPECT_EQ(gpio_request(430, "t"), -EPROBE_DEFER);
  EXPECT_EQ(gpio_request(600, "t"), -EINVAL);
  EXPECT_TRUE(gpiochip_find((void *)"tb", match_label) == &b.chip);
  gpiochip_remove(&d.chip);
  gpiochip_remove(&b.chip);
  gpiochip_remove(&a.chip);
  EXPECT_TRUE(gpio_to_desc(500) == nullptr);
}

SELFTEST(gpio, requests_directions_and_levels) {
  static soft_chip s;
  soft_init(&s, "tlv", 420, 8);
  ASSERT_TRUE(gpiochip_add(&s.chip) == 0);
  gpio_desc *d0 = gpio_to_desc(420), *d1 = gpio_to_desc(421);
  ASSERT_TRUE(d0 && d1);
  EXPECT_EQ(gpiod_request(d0, "first"), 0);
  EXPECT_EQ(gpiod_request(d0, "second"), -EBUSY);
  EXPECT_STREQ(gpiochip_is_requested(&s.chip, 0), "first");
  EXPECT_TRUE(gpiochip_is_requested(&s.chip, 8) == nullptr);
  // Active low: a logical 1 drives the line low.
  set_bit(FLAG_ACTIVE_LOW, &d0->flags);
  EXPECT_EQ(gpiod_direction_output(d0, 1), 0);
  EXPECT_EQ(s.levels & 1, 0u);
  EXPECT_EQ(gpiod_get_value(d0), 1);
  EXPECT_EQ(gpiod_get_raw_value(d0), 0);
  gpiod_put(d0);
  // Freed, the line starts non-inverted for the next consumer.
  EXPECT_EQ(gpio_request_one(420, GPIOF_OUT_INIT_HIGH, "again"), 0);
  EXPECT_FALSE(gpiod_is_active_low(d0));
  EXPECT_EQ(s.levels & 1, 1u);
  gpio_free(420);
  // Open drain: 1 releases the line (input), 0 drives it low.
  EXPECT_EQ(gpio_request_one(421, GPIOF_OPEN_DRAIN | GPIOF_OUT_INIT_HIGH, "od"), 0);
  EXPECT_FALSE(test_bit(FLAG_IS_OUT, &d1->flags));
  gpiod_set_value(d1, 0);
  EXPECT_TRUE(test_bit(FLAG_IS_OUT, &d1->flags));
  EXPECT_EQ((s.levels >> 1) & 1, 0u);
  gpiod_set_value(d1, 1);
  EXPECT_FALSE(test_bit(FLAG_IS_OUT, &d1->flags));
  gpio_free(421);
  // Arrays: one set_multiple per run of lines on one chip.
  static gpio reqs[] = {{422, GPIOF_OUT_INIT_LOW, "a0"}, {423, GPIOF_OUT_INIT_LOW, "a1"},
                        {424, GPIOF_OUT_INIT_LOW | GPIOF_ACTIVE_LOW, "a2"}};
  ASSERT_TRUE(gpio_request_array(reqs, 3) == 0);
  gpio_desc *arr[3] = {gpio_to_desc(422), gpio_to_desc(423), gpio_to_desc(424)};
  int vals[3] = {1, 0, 1};
  s.multiple_calls = 0;
  gpiod_set_array_value(3, arr, vals);
  EXPECT_EQ(s.multiple_calls, 1);
  EXPECT_EQ((s.levels >> 2) & 7, 1u);  // 424 is active low
  gpiod_set_raw_array_value(3, arr, vals);
  EXPECT_EQ((s.levels >> 2) & 7, 5u);
  // A failing request in the middle frees the ones before.
  static gpio bad[] = {{425, GPIOF_IN, "b0"}, {422, GPIOF_IN, "b1"}};
  EXPECT_EQ(gpio_request_array(bad, 2), -EBUSY);
  EXPECT_TRUE(gpiochip_is_requested(&s.chip, 5) == nullptr);
  gpio_free_array(reqs, 3);
  // A chip without callbacks for a direction is refused with -EIO.
  s.chip.direction_output = nullptr;
  ASSERT_TRUE(gpio_request(426, "noout") == 0);
  EXPECT_EQ(gpiod_direction_output(gpio_to_desc(426), 1), -EIO);
  gpio_free(426);
  s.chip.direction_output = soft_out;
  EXPECT_EQ(gpiod_to_irq(gpio_to_desc(426)), -ENXIO);
  EXPECT_EQ(gpiod_set_debounce(gpio_to_desc(426), 10), -ENOTSUPP);
  gpiochip_remove(&s.chip);
}

SELFTEST(gpio, debugfs_listing_shows_requested_lines) {
  static soft_chip s;
  static char text[2048];
  static const char *const names[] = {"alpha", nullptr, nullptr, nullptr};
  soft_init(&s, "tlist", 410, 4);
  s.chip.names = names;
  ASSERT_TRUE(gpiochip_add(&s.chip) == 0);
  ASSERT_TRUE(gpio_request_one(411, GPIOF_OUT_INIT_HIGH, "led") == 0);
  ASSERT_TRUE(gpio_request_one(412, GPIOF_IN, "button") == 0);
  s.levels &= ~4u;
  show_into(text, sizeof text);
  const char *block = strstr(text, "GPIOs 410-413, tlist:\n");
  ASSERT_TRUE(block != nullptr);
  EXPECT_TRUE(block == text || strncmp(block - 2, "\n\n", 2) == 0);  // blocks apart by an empty line
  char want[256];
  snprintf(want, sizeof want,
           "GPIOs 410-413, tlist:\n gpio-410 (%-20.20s)\n gpio-411 (%-20.20s|%-20.20s) out hi    \n"
           " gpio-412 (%-20.20s|%-20.20s) in  lo    \n",
           "alpha", "", "led", "", "button");
  EXPECT_TRUE(strncmp(block, want, strlen(want)) == 0);
  gpio_free(411);
  gpio_free(412);
  gpiochip_remove(&s.chip);
}

SELFTEST(gpio, interrupt_lines_refuse_outputs) {
  static soft_chip s;
  soft_init(&s, "tirq", 404, 4);
  ASSERT_TRUE(gpiochip_add(&s.chip) == 0);
  ASSERT_TRUE(gpio_request_one(404, GPIOF_OUT_INIT_LOW, "o") == 0);
  ASSERT_TRUE(gpio_request_one(405, GPIOF_IN, "i") == 0);
  EXPECT_EQ(gpiochip_lock_as_irq(&s.chip, 0), -EIO);
  EXPECT_EQ(gpiochip_lock_as_irq(&s.chip, 4), -EINVAL);
  EXPECT_EQ(gpiochip_lock_as_irq(&s.chip, 1), 0);
  EXPECT_EQ(gpiod_direction_output(gpio_to_desc(405), 0), -EIO);
  gpiochip_unlock_as_irq(&s.chip, 1);
  EXPECT_EQ(gpiod_direction_output(gpio_to_desc(405), 0), 0);
  // A domain needs a parent device; chaining needs a domain first.
  static irq_chip ic = {.name = "tirq"};
  EXPECT_EQ(gpiochip_irqchip_add(&s.chip, &ic, 0, handle_simple_irq, IRQ_TYPE_NONE), -EINVAL);
  gpiochip_set_chained_irqchip(&s.chip, &ic, 2, handle_simple_irq);
  EXPECT_EQ(s.chip.irq_parent, 0);
  gpio_free(404);
  gpio_free(405);
  gpiochip_remove(&s.chip);
}

SELFTEST(gpio, mux_expander_selects_and_reads) {
  static soft_chip s;
  soft_init(&s, "tmuxsrc", 390, 4);
  ASSERT_TRUE(gpiochip_add(&s.chip) == 0);
  static nxp_74hc153_platform_data pd = {380, 390, 391, 392, 393};
  platform_device_info info = {.parent = nullptr, .fwnode = nullptr, .name = "nxp-74hc153", .id = 0,
                               .res = nullptr, .num_res = 0, .data = &pd, .size_data = sizeof pd, .dma_mask = 0};
  platform_device *pdev = platform_device_register_full(&info);
  ASSERT_TRUE(!IS_ERR(pdev));
  gpio_desc *d6 = gpio_to_desc(386);
  ASSERT_TRUE(d6 != nullptr);
  EXPECT_TRUE(gpiod_cansleep(d6));
  // Offset 6: S0 low, S1 high, read 2Y.
  s.levels = 0x8;  // 2Y high, 1Y low
  EXPECT_EQ(gpiod_get_raw_value_cansleep(d6), 1);
  EXPECT_EQ(s.levels & 3, 2u);
  s.levels = 0x4;
  EXPECT_EQ(gpiod_get_raw_value_cansleep(gpio_to_desc(381)), 1);  // S0 high, 1Y
  EXPECT_EQ(s.levels & 3, 1u);
  EXPECT_EQ(gpio_request(381, "w"), 0);
  EXPECT_EQ(gpiod_direction_output(gpio_to_desc(381), 1), -EINVAL);
  gpio_free(381);
  // The four lines belong to the expander while it is bound.
  EXPECT_STREQ(gpiochip_is_requested(&s.chip, 3), "nxp-74hc153.0");
  platform_device_unregister(pdev);
  EXPECT_TRUE(gpiochip_is_requested(&s.chip, 3) == nullptr);
  EXPECT_TRUE(gpio_to_desc(386) == nullptr);
  gpiochip_remove(&s.chip);
}

SELFTEST(gpio, soc_controller_drives_the_pins) {
  soc_gpio_holder h;
  ASSERT_TRUE(h.chip != nullptr);
  const soc_gpio_expect &e = soc_gpio_for_this_soc();
  printk("# gpio soc lines=%u inverted=%d\n", (unsigned)h.chip->ngpio, (int)e.oe_inverted);
  EXPECT_EQ(h.chip->ngpio, (u16)e.ngpios);
  EXPECT_EQ(h.chip->base, 0);
  EXPECT_STREQ(h.chip->label, "ath79");
  volatile u32 *oe = soc_gpio_reg(0x00), *in = soc_gpio_reg(0x04);
  u32 saved_oe = *oe;
  // Line 3 driven low, then high; inputs float high on this board.
  unsigned line = 3;
  ASSERT_TRUE(gpio_request_one(line, GPIOF_OUT_INIT_LOW, "tsoc") == 0);
  EXPECT_EQ((*oe >> line) & 1, e.oe_inverted ? 0u : 1u);
  EXPECT_EQ((*in >> line) & 1, 0u);
  EXPECT_EQ(gpio_get_value(line), 0);
  gpio_set_value(line, 1);
  EXPECT_EQ((*in >> line) & 1, 1u);
  gpio_set_value(line, 0);
  EXPECT_EQ((*in >> line) & 1, 0u);
  EXPECT_EQ(gpio_direction_input(line), 0);
  EXPECT_EQ((*oe >> line) & 1, e.oe_inverted ? 1u : 0u);
  EXPECT_EQ(gpio_get_value(line), 1);
  // Output at level 1 starts high at once.
  EXPECT_EQ(gpio_direction_output(line, 1), 0);
  EXPECT_EQ((*in >> line) & 1, 1u);
  gpio_free(line);
  // The last line exists, the one after does not.
  EXPECT_TRUE(gpio_to_desc(e.ngpios - 1) != nullptr);
  EXPECT_TRUE(gpio_to_desc(e.ngpios) == nullptr || gpiod_to_chip(gpio_to_desc(e.ngpios)) != h.chip);
  *oe = saved_oe;
}
