// The board set-ups, checked on the running board: boot with "board=ID"
// (and a flash image whose MAC base holds 00:11:22:33:44:55 and whose
// radio calibration starts with 0xa55a) and the devices the row's sheet
// lists are registered with their records. Other boards skip.
#include <veska/device.h>
#include <veska/gpio.h>
#include <veska/gpio_driver.h>
#include <veska/platform_device.h>
#include <veska/selftest.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <mips/mach-ath79/dev-wmac.h>
#include <mips/mips_machine.h>

namespace {

struct board_expect {
  const char *id;
  int leds;
  int buttons;
  int buttons_id;   // instance of the "gpio-keys-polled" device
  int mac_offset;   // of the on-SoC radio's address from the stored base
  const char *usb_power[2];
  unsigned usb_gpio[2];
  bool usb;
};

constexpr board_expect boards[] = {
    {"WBS510", 6, 1, 1, 0, {}, {}, false},
    {"WBS210", 6, 1, 1, 0, {}, {}, false},
    {"CPE510", 6, 1, 1, 0, {}, {}, false},
    {"CPE210", 6, 1, 1, 0, {}, {}, false},
    {"EAP120", 3, 1, 1, 0, {}, {}, false},
    {"TL-WA830RE-v2", 3, 2, 1, 0, {}, {}, false},
    {"TL-WA750RE", 8, 2, -1, 0, {}, {}, false},
    {"TL-WA801ND-v2", 4, 2, -1, 0, {}, {}, false},
    {"TL-WA850RE", 8, 2, -1, 0, {}, {}, false},
    {"TL-WA860RE", 5, 3, -1, 0, {}, {}, false},
    {"TL-WA901ND-v3", 4, 1, -1, 0, {}, {}, false},
    {"TL-WDR3320-v2", 3, 1, -1, 0, {}, {}, true},
    {"TL-WDR3500", 4, 2, -1, 0, {"USB power"}, {12}, true},
    {"TL-WDR4300", 5, 2, -1, -1, {"USB1 power", "USB2 power"}, {22, 21}, true},
    {"TL-WR1041N-v2", 3, 1, -1, 0, {}, {}, false},
    {"TL-WR841N-v8", 8, 2, 1, 0, {}, {}, false},
    {"TL-WR941ND-v5", 8, 2, 1, 0, {}, {}, false},
    {"TL-WR842N-v2", 9, 2, 1, 0, {"USB power"}, {4}, true},
    {"TL-MR3420-v2", 9, 2, 1, 0, {"USB power"}, {4}, true},
};

const board_expect *selected_board() {
  if (!mips_machine_selected) return nullptr;
  for (const board_expect &b : boards)
    if (strcmp(b.id, mips_machine_selected->id) == 0) return &b;
  return nullptr;
}

platform_device *find_platform(const char *name) {
  device *d = bus_find_device_by_name(&platform_bus_type, nullptr, name);
  return d ? to_platform_device(d) : nullptr;
}

}  // namespace

SELFTEST(boards, sheet_devices_registered) {
  const board_expect *b = selected_board();
  if (!b) SELFTEST_SKIP("not booted as one of the checked boards");

  platform_device *leds = find_platform("leds-gpio");
  ASSERT_TRUE(leds != nullptr);
  auto *lp = (const led_gpio_platform_data *)leds->dev.platform_data;
  EXPECT_EQ(lp->num_leds, b->leds);
  EXPECT_TRUE(lp->leds[0].active_low);
  put_device(&leds->dev);

  char keys[32];
  snprintf(keys, sizeof keys, b->buttons_id < 0 ? "gpio-keys-polled" : "gpio-keys-polled.%d", b->buttons_id);
  platform_device *btn = find_platform(keys);
  ASSERT_TRUE(btn != nullptr);
  auto *bp = (const polled_buttons_platform_data *)btn->dev.platform_data;
  EXPECT_EQ(bp->nbuttons, b->buttons);
  EXPECT_EQ(bp->poll_interval, 20u);
  EXPECT_EQ(bp->buttons[0].debounce_interval, 60);
  put_device(&btn->dev);

  // The on-SoC radio: calibration copied from flash, the address derived
  // from the stored base.
  platform_device *wmac = find_platform("ar934x_wmac");
  ASSERT_TRUE(wmac != nullptr);
  auto *wp = (const ath9k_platform_data *)wmac->dev.platform_data;
  EXPECT_EQ(wp->eeprom_data[0], 0xa55a);
  ASSERT_TRUE(wp->macaddr != nullptr);
  const u8 want[6] = {0x00, 0x11, 0x22, 0x33, 0x44, (u8)(0x55 + b->mac_offset)};
  EXPECT_EQ(memcmp(wp->macaddr, want, 6), 0);
  EXPECT_TRUE(wp->get_mac_revision != nullptr);
  EXPECT_EQ(wmac->num_resources, 2u);
  put_device(&wmac->dev);

  for (int i = 0; i < 2 && b->usb_power[i]; i++) {
    gpio_desc *desc = gpio_to_desc(b->usb_gpio[i]);
    ASSERT_TRUE(desc != nullptr);
    EXPECT_STREQ(desc->label, b->usb_power[i]);
    EXPECT_EQ(gpio_get_value(b->usb_gpio[i]), 1);
  }
  platform_device *ehci = find_platform("ehci-platform");
  EXPECT_EQ(ehci != nullptr, b->usb);
  if (ehci) put_device(&ehci->dev);
}
