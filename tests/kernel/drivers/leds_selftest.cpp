// LEDs: the class files and their rules, unique names, the trigger file
// and its events, software blinking through the "timer" trigger measured in
// ticks, "default-on", and "leds-gpio" driving the SoC controller's pins
// with the active-low inversion and the default states, and NU801 chains
// decoded from their clock, data and latch wires.
#include <veska/device.h>
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/gpio.h>
#include <veska/leds.h>
#include <veska/of.h>
#include <veska/of_fdt.h>
#include <veska/of_platform.h>
#include <veska/platform_data/leds-gpio.h>
#include <veska/platform_data/leds-nu801.h>
#include <veska/timekeeping.h>
#include <veska/platform_device.h>
#include <veska/selftest.h>
#include <veska/sprintf.h>
#include <veska/string.h>

#include "gpio_test.h"
#include "log_search.h"
#include "sysfs_mount.h"
#include "tick_wait.h"
#include "uevent_tap.h"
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

// An LED in memory that records when its level changed.
struct soft_led {
  led_classdev cdev;
  unsigned level;
  int changes;
  unsigned long at[8];  // jiffies of the first level changes
  unsigned levels[8];
};

void soft_led_set(led_classdev *l, unsigned b) {
  soft_led *s = container_of(l, soft_led, cdev);
  if (b == s->level) return;
  if (s->changes < 8) {
    s->at[s->changes] = jiffies;
    s->levels[s->changes] = b;
  }
  s->changes++;
  s->level = b;
}

void soft_led_init(soft_led *s, const char *name) {
  memset(s, 0, sizeof *s);
  s->cdev.name = name;
  s->cdev.brightness_set = soft_led_set;
}

char path_buf[96];
const char *led_path(const char *led, const char *file) {
  snprintf(path_buf, sizeof path_buf, "/sys/class/leds/%s/%s", led, file);
  return path_buf;
}

}  // namespace

SELFTEST(leds, names_files_and_the_trigger_file) {
  kernel_buffers kb;
  quiet_uevent_helper quiet;
  ASSERT_TRUE(sysfs_mount_once() == 0);
  static soft_led a, b, c;
  soft_led_init(&a, "tstatus");
  soft_led_init(&b, "tstatus");
  soft_led_init(&c, "tstatus");
  u64 mark = log_seq_now();
  ASSERT_TRUE(led_classdev_register(nullptr, &a.cdev) == 0);
  ASSERT_TRUE(led_classdev_register(nullptr, &b.cdev) == 0);
  ASSERT_TRUE(led_classdev_register(nullptr, &c.cdev) == 0);
  EXPECT_STREQ(dev_name(a.cdev.dev), "tstatus");
  EXPECT_STREQ(dev_name(b.cdev.dev), "tstatus_1");
  EXPECT_STREQ(dev_name(c.cdev.dev), "tstatus_2");
  EXPECT_EQ(logged_since(mark, "Led tstatus renamed to tstatus_1 due to name collision"), 1);
  EXPECT_EQ(a.cdev.max_brightness, 255u);
  char buf[128];
  EXPECT_STREQ(get(led_path("tstatus", "max_brightness"), buf, sizeof buf), "255\n");
  EXPECT_STREQ(get(led_path("tstatus", "brightness"), buf, sizeof buf), "0\n");
  // Above the maximum is cut; a bad number is refused.
  EXPECT_EQ(put(led_path("tstatus", "brightness"), "300"), 3);
  EXPECT_STREQ(get(led_path("tstatus", "brightness"), buf, sizeof buf), "255\n");
  EXPECT_EQ(a.level, 255u);
  EXPECT_EQ(put(led_path("tstatus", "brightness"), "x1"), -EINVAL);
  EXPECT_STREQ(get(led_path("tstatus", "trigger"), buf, sizeof buf), "[none] timer default-on netdev \n");
  // Each change of trigger is announced.
  uevent_tap_start();
  EXPECT_EQ(put(led_path("tstatus", "trigger"), "default-on\n"), 11);
  EXPECT_STREQ(get(led_path("tstatus", "trigger"), buf, sizeof buf), "none timer [default-on] netdev \n");
  EXPECT_EQ(a.level, 255u);
  EXPECT_EQ(uevent_tap_count, 1);
  EXPECT_TRUE(uevent_tap_has(0, "ACTION=change"));
  EXPECT_TRUE(uevent_tap_has(0, "TRIGGER=default-on"));
  // An unknown name succeeds and changes nothing.
  EXPECT_EQ(put(led_path("tstatus", "trigger"), "no-such"), 7);
  EXPECT_TRUE(a.cdev.trigger != nullptr && !strcmp(a.cdev.trigger->name, "default-on"));
  EXPECT_EQ(uevent_tap_count, 1);
  // 0 to "brightness" removes the trigger first.
  EXPECT_EQ(put(led_path("tstatus", "brightness"), "0"), 1);
  EXPECT_TRUE(a.cdev.trigger == nullptr);
  EXPECT_EQ(uevent_tap_count, 2);
  EXPECT_TRUE(uevent_tap_has(1, "TRIGGER=none"));
  uevent_tap_stop();
  // Refused writes while the driver holds the files.
  led_sysfs_disable(&a.cdev);
  EXPECT_EQ(put(led_path("tstatus", "brightness"), "1"), -EBUSY);
  EXPECT_EQ(put(led_path("tstatus", "trigger"), "none"), -EBUSY);
  led_sysfs_enable(&a.cdev);
  // A default trigger registered later finds the LED; a taken name is refused.
  static char trig_name[16] = "tsimple";
  static led_trigger *simple;
  led_trigger_register_simple(trig_name, &simple);
  ASSERT_TRUE(simple != nullptr);
  static led_trigger dup = {.name = "tsimple",
                            .activate = nullptr,
                            .deactivate = nullptr,
                            .leddev_list_lock = {},
                            .led_cdevs = {},
                            .next_trig = {}};
  EXPECT_EQ(led_trigger_register(&dup), -EEXIST);
  led_trigger_unregister(&dup);  // never listed: ignored
  {
    rwsem_write_guard g(&b.cdev.trigger_lock);
    led_trigger_set(&b.cdev, simple);
  }
  led_trigger_event(simple, 77);
  EXPECT_EQ(b.level, 77u);
  EXPECT_STREQ(get(led_path("tstatus_1", "trigger"), buf, sizeof buf), "none timer default-on netdev [tsimple] \n");
  led_trigger_unregister_simple(simple);
  EXPECT_TRUE(b.cdev.trigger == nullptr);
  EXPECT_EQ(b.level, 0u);
  led_classdev_unregister(&c.cdev);
  led_classdev_unregister(&b.cdev);
  led_classdev_unregister(&a.cdev);
  EXPECT_FALSE(exists("/sys/class/leds/tstatus"));
}

SELFTEST(leds, timer_trigger_blinks_in_ticks) {
  kernel_buffers kb;
  quiet_uevent_helper quiet;
  ASSERT_TRUE(sysfs_mount_once() == 0);
  static soft_led a;
  soft_led_init(&a, "tblink");
  ASSERT_TRUE(led_classdev_register(nullptr, &a.cdev) == 0);
  char buf[64];
  EXPECT_FALSE(exists(led_path("tblink", "delay_on")));
  EXPECT_EQ(put(led_path("tblink", "trigger"), "timer"), 5);
  // No times given: 1 Hz.
  EXPECT_STREQ(get(led_path("tblink", "delay_on"), buf, sizeof buf), "500\n");
  EXPECT_STREQ(get(led_path("tblink", "delay_off"), buf, sizeof buf), "500\n");
  EXPECT_EQ(put(led_path("tblink", "delay_on"), "100"), 3);
  EXPECT_EQ(put(led_path("tblink", "delay_off"), "300"), 3);
  a.changes = 0;
  // Four changes: on, off, on, off after the first phase started.
  EXPECT_TRUE(selftest_idle_until([] { return a.changes >= 5; }, 200));
  ASSERT_TRUE(a.changes >= 5);
  for (int i = 1; i < 5; i++) {
    unsigned long phase = a.at[i] - a.at[i - 1];
    // The level that just ended lasted its own time: 100 ms on, 300 ms off.
    unsigned long want = a.levels[i - 1] ? 10 : 30;
    EXPECT_EQ(phase, want);
  }
  // A level set while blinking shows at the next on phase.
  led_set_brightness(&a.cdev, 40);
  a.changes = 0;
  EXPECT_TRUE(selftest_idle_until([] { return a.changes >= 3; }, 100));
  bool saw40 = false;
  for (int i = 0; i < 3 && i < a.changes; i++) saw40 |= a.levels[i] == 40;
  EXPECT_TRUE(saw40);
  // 0 stops the blinking through the work item.
  led_set_brightness(&a.cdev, 0);
  EXPECT_TRUE(selftest_idle_until([] { return a.cdev.blink_delay_on == 0; }, 20));
  EXPECT_EQ(a.level, 0u);
  a.changes = 0;
  selftest_idle_until([] { return false; }, 50);
  EXPECT_EQ(a.changes, 0);
  // delay_on 0 stays off; delay_off 0 stays on at the blink brightness.
  EXPECT_EQ(put(led_path("tblink", "delay_off"), "200"), 3);
  a.changes = 0;
  selftest_idle_until([] { return false; }, 30);
  EXPECT_EQ(a.level, 0u);
  EXPECT_EQ(a.changes, 0);
  EXPECT_EQ(put(led_path("tblink", "delay_on"), "200"), 3);
  EXPECT_EQ(put(led_path("tblink", "delay_off"), "0"), 1);
  a.changes = 0;
  selftest_idle_until([] { return false; }, 30);
  EXPECT_EQ(a.level, 40u);
  EXPECT_EQ(a.changes, 0);
  // Leaving the trigger removes its files and turns the LED off.
  EXPECT_EQ(put(led_path("tblink", "trigger"), "none"), 4);
  EXPECT_FALSE(exists(led_path("tblink", "delay_on")));
  EXPECT_EQ(a.level, 0u);
  led_classdev_unregister(&a.cdev);
}

SELFTEST(leds, gpio_leds_drive_the_soc_pins) {
  kernel_buffers kb;
  quiet_uevent_helper quiet;
  ASSERT_TRUE(sysfs_mount_once() == 0);
  soc_gpio_holder h;
  ASSERT_TRUE(h.chip != nullptr);
  volatile u32 *in = soc_gpio_reg(0x04), *oe = soc_gpio_reg(0x00);
  u32 saved_oe = *oe;
  auto pin = [&](unsigned line) { return (*in >> line) & 1; };
  // Line 5 already drives 1: "keep" must start at 255 without a change.
  ASSERT_TRUE(gpio_request_one(5, GPIOF_OUT_INIT_HIGH, "tpre") == 0);
  gpio_free(5);
  static const led_gpio_desc leds[] = {
      {.name = "tgpio:green:on",
       .default_trigger = nullptr,
       .gpio = 3,
       .active_low = 0,
       .retain_state_suspended = 0,
       .default_state = LEDS_GPIO_DEFSTATE_ON,
       .gpiod = nullptr},
      {.name = "tgpio:red:low",
       .default_trigger = nullptr,
       .gpio = 4,
       .active_low = 1,
       .retain_state_suspended = 1,
       .default_state = LEDS_GPIO_DEFSTATE_OFF,
       .gpiod = nullptr},
      {.name = "tgpio:blue:keep",
       .default_trigger = nullptr,
       .gpio = 5,
       .active_low = 0,
       .retain_state_suspended = 0,
       .default_state = LEDS_GPIO_DEFSTATE_KEEP,
       .gpiod = nullptr},
      {.name = "tgpio:none",
       .default_trigger = nullptr,
       .gpio = 600,
       .active_low = 0,
       .retain_state_suspended = 0,
       .default_state = LEDS_GPIO_DEFSTATE_ON,
       .gpiod = nullptr},
      {.name = "tgpio:white:def",
       .default_trigger = "default-on",
       .gpio = 6,
       .active_low = 0,
       .retain_state_suspended = 0,
       .default_state = LEDS_GPIO_DEFSTATE_OFF,
       .gpiod = nullptr},
  };
  static led_gpio_platform_data pd = {.num_leds = 5, .leds = leds, .gpio_blink_set = nullptr};
  u64 mark = log_seq_now();
  platform_device_info info = {.parent = nullptr,
                               .fwnode = nullptr,
                               .name = "leds-gpio",
                               .id = 7,
                               .res = nullptr,
                               .num_res = 0,
                               .data = &pd,
                               .size_data = sizeof pd,
                               .dma_mask = 0};
  platform_device *pdev = platform_device_register_full(&info);
  ASSERT_TRUE(!IS_ERR(pdev));
  ASSERT_TRUE(pdev->dev.driver != nullptr);
  EXPECT_EQ(logged_since(mark, "Skipping unavailable LED gpio 600 (tgpio:none)"), 1);
  EXPECT_FALSE(exists("/sys/class/leds/tgpio:none"));
  char buf[64];
  // Default states reach the pins; active low inverts.
  EXPECT_STREQ(get(led_path("tgpio:green:on", "brightness"), buf, sizeof buf), "255\n");
  EXPECT_EQ(pin(3), 1u);
  EXPECT_STREQ(get(led_path("tgpio:red:low", "brightness"), buf, sizeof buf), "0\n");
  EXPECT_EQ(pin(4), 1u);
  EXPECT_STREQ(get(led_path("tgpio:blue:keep", "brightness"), buf, sizeof buf), "255\n");
  EXPECT_EQ(pin(5), 1u);
  EXPECT_STREQ(get(led_path("tgpio:white:def", "trigger"), buf, sizeof buf), "none timer [default-on] netdev \n");
  EXPECT_EQ(pin(6), 1u);
  // Brightness writes drive the lines.
  EXPECT_EQ(put(led_path("tgpio:red:low", "brightness"), "1"), 1);
  EXPECT_EQ(pin(4), 0u);
  EXPECT_EQ(put(led_path("tgpio:green:on", "brightness"), "0"), 1);
  EXPECT_EQ(pin(3), 0u);
  EXPECT_EQ(put(led_path("tgpio:white:def", "brightness"), "0"), 1);
  EXPECT_EQ(pin(6), 0u);
  EXPECT_STREQ(get(led_path("tgpio:white:def", "trigger"), buf, sizeof buf), "[none] timer default-on netdev \n");
  // The lines belong to the LEDs while they exist.
  EXPECT_STREQ(gpiochip_is_requested(h.chip, 4), "tgpio:red:low");
  // Shutdown turns every LED off (level 0 means a high active-low pin).
  platform_driver *drv = to_platform_driver(pdev->dev.driver);
  EXPECT_EQ(put(led_path("tgpio:green:on", "brightness"), "9"), 1);
  EXPECT_EQ(pin(3), 1u);
  drv->shutdown(pdev);
  EXPECT_EQ(pin(3), 0u);
  EXPECT_EQ(pin(4), 1u);
  EXPECT_EQ(pin(5), 0u);
  platform_device_unregister(pdev);
  EXPECT_FALSE(exists("/sys/class/leds/tgpio:green:on"));
  EXPECT_TRUE(gpiochip_is_requested(h.chip, 4) == nullptr);
  *oe = saved_oe;
}

namespace {

// A controller in memory that decodes the NU801 wires: lines 0-1 clock and
// data of a chain without latch, lines 2-4 clock, data and latch of another.
struct nu801_wires {
  gpiochip chip;
  u32 levels;
  struct chain {
    unsigned cki, sdi;
    int bits;  // data bits taken at rising clock edges
    u8 bit[256];
    s64 rise_ns, last_high_ns, max_high_ns;
    int latch_pulses;
  } ch[2];
};
nu801_wires wires;

void wires_set(gpiochip *, unsigned o, int v) {
  u32 old = wires.levels;
  wires.levels = v ? old | (1u << o) : old & ~(1u << o);
  for (auto &c : wires.ch) {
    if (o == c.cki && v && !(old & (1u << o))) {
      if (c.bits < 256) c.bit[c.bits] = (wires.levels >> c.sdi) & 1;
      c.bits++;
      c.rise_ns = ktime_get();
    } else if (o == c.cki && !v && (old & (1u << o))) {
      c.last_high_ns = ktime_get() - c.rise_ns;
      if (c.last_high_ns > c.max_high_ns) c.max_high_ns = c.last_high_ns;
    }
  }
  if (o == 4 && v && !(old & (1u << 4))) wires.ch[1].latch_pulses++;
}
int wires_get(gpiochip *, unsigned o) { return (wires.levels >> o) & 1; }
int wires_in(gpiochip *, unsigned) { return 0; }
int wires_out(gpiochip *c, unsigned o, int v) {
  wires_set(c, o, v);
  return 0;
}

// The level of LED i from one shift-out: 8 bits, then 8 zero bits.
int level_sent(const nu801_wires::chain &c, int led, bool *zeros_ok) {
  int v = 0;
  for (int b = 0; b < 16; b++) {
    int bit = c.bit[led * 16 + b];
    if (b < 8)
      v = v << 1 | bit;
    else if (bit)
      *zeros_ok = false;
  }
  return v;
}

void wires_reset() {
  for (auto &c : wires.ch) c.bits = 0, c.max_high_ns = 0, c.latch_pulses = 0;
}

}  // namespace

SELFTEST(leds, nu801_chains_shift_out_once_per_tick) {
  kernel_buffers kb;
  quiet_uevent_helper quiet;
  ASSERT_TRUE(sysfs_mount_once() == 0);
  memset(&wires, 0, sizeof wires);
  wires.chip.label = "tnu801";
  wires.chip.base = 430;
  wires.chip.ngpio = 5;
  wires.chip.get = wires_get;
  wires.chip.set = wires_set;
  wires.chip.direction_input = wires_in;
  wires.chip.direction_output = wires_out;
  wires.ch[0] = {.cki = 0,
                 .sdi = 1,
                 .bits = 0,
                 .bit = {},
                 .rise_ns = 0,
                 .last_high_ns = 0,
                 .max_high_ns = 0,
                 .latch_pulses = 0};
  wires.ch[1] = {.cki = 2,
                 .sdi = 3,
                 .bits = 0,
                 .bit = {},
                 .rise_ns = 0,
                 .last_high_ns = 0,
                 .max_high_ns = 0,
                 .latch_pulses = 0};
  ASSERT_TRUE(gpiochip_add(&wires.chip) == 0);
  static const nu801_chain_template chains[] = {
      {.device_name = "board",
       .name = "status",
       .num_leds = 2,
       .cki = 430,
       .sdi = 431,
       .lei = -1,
       .ndelay = 150,
       .init_brightness = {0x81, 0, 0xff},
       .default_trigger = nullptr,
       .led_colors = {}},
      {.device_name = "board",
       .name = "wan",
       .num_leds = 1,
       .cki = 432,
       .sdi = 433,
       .lei = 434,
       .ndelay = 150,
       .init_brightness = {0, 0, 0},
       .default_trigger = "default-on",
       .led_colors = {nullptr, "amber", nullptr}},
  };
  static led_nu801_platform_data pd = {.num_controllers = 2, .template_ = chains};
  platform_device_info info = {.parent = nullptr,
                               .fwnode = nullptr,
                               .name = "leds-nu801",
                               .id = -1,
                               .res = nullptr,
                               .num_res = 0,
                               .data = &pd,
                               .size_data = sizeof pd,
                               .dma_mask = 0};
  platform_device *pdev = platform_device_register_full(&info);
  ASSERT_TRUE(!IS_ERR(pdev));
  ASSERT_TRUE(pdev->dev.driver != nullptr);
  // Chain order: the chip farthest down the chain first.
  static const char *const names[] = {"board:blue:status1", "board:green:status1", "board:red:status1",
                                      "board:blue:status0", "board:green:status0", "board:red:status0",
                                      "board:blue:wan0",    "board:amber:wan0",    "board:red:wan0"};
  for (const char *n : names) EXPECT_TRUE(exists(led_path(n, "brightness")));
  // The first shift-out happens at once; the default trigger changes come a
  // tick later, in one more.
  EXPECT_TRUE(selftest_idle_until([] { return wires.ch[0].bits >= 96 && wires.ch[1].bits >= 48; }, 10));
  selftest_idle_until([] { return false; }, 5);
  EXPECT_EQ(wires.ch[0].bits, 96);  // 16 clock periods per LED
  bool zeros = true;
  EXPECT_EQ(level_sent(wires.ch[0], 0, &zeros), 0x81);
  EXPECT_EQ(level_sent(wires.ch[0], 1, &zeros), 0);
  EXPECT_EQ(level_sent(wires.ch[0], 2, &zeros), 0xff);
  EXPECT_EQ(level_sent(wires.ch[0], 3, &zeros), 0x81);
  EXPECT_TRUE(zeros);
  // No latch: the last bit's clock-high holds for 600 us; with one, a latch
  // pulse follows each shift-out.
  // (The delay loop's calibration runs a few microseconds short.)
  EXPECT_TRUE(wires.ch[0].last_high_ns >= 590000);
  EXPECT_EQ(wires.ch[0].latch_pulses, 0);
  // The default trigger's three changes during registration went out in
  // the one first shift-out.
  EXPECT_EQ(wires.ch[1].bits, 48);
  EXPECT_EQ(wires.ch[1].latch_pulses, 1);
  EXPECT_TRUE(wires.ch[1].max_high_ns < 600000);
  for (int i = 0; i < 3; i++) EXPECT_EQ(level_sent(wires.ch[1], i, &zeros), 0xff);
  // Three changes within a tick: one shift-out with all of them.
  wires_reset();
  EXPECT_EQ(put(led_path("board:blue:status1", "brightness"), "1"), 1);
  EXPECT_EQ(put(led_path("board:green:status1", "brightness"), "2"), 1);
  EXPECT_EQ(put(led_path("board:red:status0", "brightness"), "3"), 1);
  selftest_idle_until([] { return false; }, 5);
  EXPECT_EQ(wires.ch[0].bits, 96);
  EXPECT_EQ(level_sent(wires.ch[0], 0, &zeros), 1);
  EXPECT_EQ(level_sent(wires.ch[0], 1, &zeros), 2);
  EXPECT_EQ(level_sent(wires.ch[0], 5, &zeros), 3);
  EXPECT_EQ(wires.ch[1].bits, 0);
  platform_device_unregister(pdev);
  // Turning the LEDs off on the way out leaves no work behind.
  selftest_idle_until([] { return false; }, 3);
  EXPECT_EQ(wires.ch[0].bits, 96);
  EXPECT_FALSE(exists(led_path("board:blue:status1", "brightness")));
  EXPECT_TRUE(gpiochip_is_requested(&wires.chip, 0) == nullptr);
  gpiochip_remove(&wires.chip);
}

extern const u8 leds_selftest_blob[];

namespace {

int match_dev_name(device *dev, const void *name) { return !strcmp(dev_name(dev), (const char *)name); }

struct dt_chip {
  gpiochip chip;
  u32 levels, out;
};
dt_chip dtc;

int dt_get(gpiochip *, unsigned o) { return (dtc.levels >> o) & 1; }
void dt_set(gpiochip *, unsigned o, int v) {
  dtc.levels = v ? dtc.levels | (1u << o) : dtc.levels & ~(1u << o);
}
int dt_in(gpiochip *, unsigned o) {
  dtc.out &= ~(1u << o);
  return 0;
}
int dt_out(gpiochip *c, unsigned o, int v) {
  dtc.out |= 1u << o;
  dt_set(c, o, v);
  return 0;
}
int dt_dir(gpiochip *, unsigned o) { return (dtc.out >> o) & 1 ? 0 : 1; }

// The LED tree in place of the boot tree while it lives, so that its
// handles resolve.
struct [[nodiscard]] led_tree {
  device_node *saved = of_root;
  device_node *root = nullptr;
  led_tree() {
    static device_node *tree;
    if (!tree) (void)of_fdt_unflatten_tree(leds_selftest_blob, &tree);
    root = tree;
    if (root) of_root = root;
  }
  ~led_tree() { of_root = saved; }
  led_tree(const led_tree &) = delete;
  led_tree &operator=(const led_tree &) = delete;
};

}  // namespace

SELFTEST(leds, gpio_leds_from_the_device_tree) {
  kernel_buffers kb;
  quiet_uevent_helper quiet;
  ASSERT_TRUE(sysfs_mount_once() == 0);
  led_tree t;
  ASSERT_TRUE(t.root != nullptr);
  memset(&dtc, 0, sizeof dtc);
  dtc.chip.label = "tdtleds";
  dtc.chip.base = 440;
  dtc.chip.ngpio = 4;
  dtc.chip.get = dt_get;
  dtc.chip.set = dt_set;
  dtc.chip.direction_input = dt_in;
  dtc.chip.direction_output = dt_out;
  dtc.chip.get_direction = dt_dir;
  dtc.chip.of_node = of_get_child_by_name(t.root, "tleds-gpio");
  ASSERT_TRUE(dtc.chip.of_node != nullptr);
  dtc.levels = 1u << 2;  // the "keep" line already drives 1
  dtc.out = 1u << 2;
  ASSERT_TRUE(gpiochip_add(&dtc.chip) == 0);
  char buf[64];
  device_node *leds = of_get_child_by_name(t.root, "leds");
  platform_device *pdev = of_platform_device_create(leds, nullptr, nullptr);
  ASSERT_TRUE(pdev != nullptr);
  EXPECT_TRUE(pdev->dev.driver != nullptr);
  // "label" names the LED, else the node's name; the default trigger, the
  // default states and the active-low flag of the line come from the tree.
  EXPECT_STREQ(get(led_path("tdt:green:wan", "trigger"), buf, sizeof buf), "none timer [default-on] netdev \n");
  EXPECT_EQ(dtc.levels & 1, 1u);
  EXPECT_STREQ(get(led_path("lan", "brightness"), buf, sizeof buf), "255\n");
  EXPECT_EQ((dtc.levels >> 1) & 1, 0u);
  EXPECT_STREQ(get(led_path("tdt:keep", "brightness"), buf, sizeof buf), "255\n");
  EXPECT_EQ((dtc.levels >> 2) & 1, 1u);
  EXPECT_EQ(put(led_path("lan", "brightness"), "0"), 1);
  EXPECT_EQ((dtc.levels >> 1) & 1, 1u);
  // Only an LED without "retain-state-suspended" is switched off on suspend.
  struct {
    const char *name;
    bool core_suspend;
  } flags[] = {{"tdt:green:wan", true}, {"lan", false}};
  for (auto &f : flags) {
    device *dev = class_find_device(leds_class, nullptr, f.name, match_dev_name);
    ASSERT_TRUE(dev != nullptr);
    led_classdev *led = (led_classdev *)dev_get_drvdata(dev);
    EXPECT_EQ((led->flags & LED_CORE_SUSPENDRESUME) != 0, f.core_suspend);
    // The class device carries its node.
    EXPECT_STREQ(dev->of_node ? dev->of_node->name : "", f.core_suspend ? "wan" : "lan");
    put_device(dev);
  }
  platform_device_unregister(pdev);
  EXPECT_FALSE(exists("/sys/class/leds/lan"));
  // A child without a line fails the probe and takes the earlier LEDs with
  // it; a node without children has nothing to drive.
  platform_device *bad =
      of_platform_device_create(of_get_child_by_name(t.root, "leds-bad"), nullptr, nullptr);
  ASSERT_TRUE(bad != nullptr);
  EXPECT_TRUE(bad->dev.driver == nullptr);
  EXPECT_FALSE(exists("/sys/class/leds/tdt:first"));
  EXPECT_TRUE(gpiochip_is_requested(&dtc.chip, 3) == nullptr);
  platform_device *empty =
      of_platform_device_create(of_get_child_by_name(t.root, "leds-empty"), nullptr, nullptr);
  ASSERT_TRUE(empty != nullptr);
  EXPECT_TRUE(empty->dev.driver == nullptr);
  platform_device_unregister(empty);
  platform_device_unregister(bad);
  gpiochip_remove(&dtc.chip);
}
