// Boards whose set-ups route their LED, power and signal lines through the
// SoC's output-function selection: the COMFAST boards (some feeding an
// external watchdog), the YunCore, Wallys, BHU, DomyWifi, MERCURY, OMYlink,
// Qihoo, NC-LINK and Zbtlink boards.
#include <veska/gpio.h>
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/phy.h>
#include <veska/platform_data/ar8327.h>
#include <veska/platform_device.h>
#include <veska/platform_data/phy-at803x.h>
#include <veska/timer.h>
#include <mips/mach-ath79/ath79.h>
#include <mips/mach-ath79/boards.h>
#include <mips/mach-ath79/dev-ar8327.h>
#include <mips/mach-ath79/dev-board.h>
#include <mips/mach-ath79/dev-eth-mac.h>
#include <mips/mach-ath79/dev-eth.h>
#include <mips/mach-ath79/dev-wmac.h>
#include <mips/mach-ath79/pci.h>
#include "board_helpers.h"

using namespace ath79_board;

namespace {

// The steps that make lines plain GPIO outputs, each over its list in the
// list's order; the set-ups run them direction first, level second,
// output function 0 last.
void gpio_outputs(const unsigned *lines, unsigned n) {
  for (unsigned i = 0; i < n; i++) ath79_gpio_set_direction_bit(lines[i], true);
}
void gpio_drive_high(const unsigned *lines, unsigned n) {
  for (unsigned i = 0; i < n; i++) gpiod_set_raw_value(gpio_to_desc(lines[i]), 1);
}
void gpio_function0(const unsigned *lines, unsigned n) {
  for (unsigned i = 0; i < n; i++) ath79_gpio_set_output_function(lines[i], 0);
}

// The built-in switch with its fifth PHY taken out for MAC 0.
void builtin_switch(u32 poll_mask) {
  ath79_switch_data.phy4_mii_en |= 0x80;
  ath79_switch_data.phy_poll_mask = poll_mask;
}

// QCA953x-style ports: GE1 on the switch in GMII, GE0 on its fifth PHY in
// MII at 100 Mbit/s; MAC 1 registered first unless `eth0_first`.
void switch_ports_ar933x(u32 mac1, int k1, u32 mac0, int k0, int speed1 = SPEED_1000,
                         bool eth0_first = false) {
  ath79_gmac_setup_ar933x(0, 0);
  ath79_add_mdio_bus(0, 0);
  ath79_eth1_data.phy_if_mode = PHY_INTERFACE_MODE_GMII;
  if (speed1 >= 0) ath79_eth1_data.speed = speed1;
  ath79_eth1_data.duplex = DUPLEX_FULL;
  set_mac(1, mac1, k1);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_MII;
  ath79_eth0_data.phy_mask = 0x10;
  ath79_eth0_data.speed = SPEED_100;
  ath79_eth0_data.duplex = DUPLEX_FULL;
  set_mac(0, mac0, k0);
  ath79_add_eth_device(eth0_first ? 0 : 1);
  ath79_add_eth_device(eth0_first ? 1 : 0);
}

// AR934x ports on the switch's MDIO bus: MAC 0 in MII on PHY mask `mask0`,
// MAC 1 in GMII on the switch. `eth1_first` registers MAC 1 first.
void switch_ports_ar934x(u32 gmac_bits, u32 mask0, const u8 *mac0, const u8 *mac1, bool eth1_first) {
  ath79_gmac_setup_ar934x(gmac_bits);
  ath79_add_mdio_bus(1, 0);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_MII;
  ath79_eth0_data.phy_mask = mask0;
  ath79_eth0_data.mii_bus_dev = &ath79_mdio1_device.dev;
  ath79_mac_with_offset(ath79_eth0_data.mac_addr, mac0, 0);
  ath79_eth1_data.phy_if_mode = PHY_INTERFACE_MODE_GMII;
  ath79_mac_with_offset(ath79_eth1_data.mac_addr, mac1, 0);
  if (eth1_first) ath79_add_eth_device(1);
  ath79_add_eth_device(0);
  if (!eth1_first) ath79_add_eth_device(1);
}

// ---- AP90Q, CPE830 -------------------------------------------------------------

constexpr led_gpio_desc ap90q_leds[] = {led("ap90q:green:lan", 16), led("ap90q:green:wan", 4),
                                        led("ap90q:green:wlan", 12)};
constexpr led_gpio_desc cpe830_leds[] = {led("cpe830:green:lan", 16),  led("cpe830:green:wan", 4),
                                         led("cpe830:green:wlan", 12), led("cpe830:green:link1", 1),
                                         led("cpe830:green:link2", 2), led("cpe830:green:link3", 3),
                                         led("cpe830:green:link4", 0)};
constexpr polled_button_desc reset17_buttons[] = {key("reset", 17, kKeyRestart)};
constexpr unsigned ap90q_out[] = {16, 4, 12}, ap90q_high[] = {16, 4};
constexpr unsigned cpe830_out[] = {1, 2, 3, 0};

void ap90q_common_setup() {
  ath79_add_spi_flash(&m25p80_flash_data);
  switch_ports_ar933x(0xbfff0000, 1, 0xbfff0000, 0);
  ath79_add_wmac(flash_at(0xbfff1000), nullptr);
  ath79_gpio_func_update(0, 0x40);
  gpio_outputs(ap90q_out, ARRAY_SIZE(ap90q_out));
  gpio_drive_high(ap90q_high, ARRAY_SIZE(ap90q_high));
  gpio_function0(ap90q_out, ARRAY_SIZE(ap90q_out));
  add_buttons(reset17_buttons);
  builtin_switch(0x10);
}

// ---- COMFAST ---------------------------------------------------------------------

constexpr led_gpio_desc cf_e316n_v2_leds[] = {
    led("cf-e316n-v2:blue:diag", 0, false),  led("cf-e316n-v2:red:diag", 2, false),
    led("cf-e316n-v2:green:diag", 3, false), led("cf-e316n-v2:blue:wlan", 12),
    led("cf-e316n-v2:blue:wan", 17),         led("cf-e316n-v2:blue:lan", 19)};
constexpr polled_button_desc cf_e316n_v2_buttons[] = {key("reset", 20, kKeyRestart)};
constexpr polled_button_desc reset17_comfast_buttons[] = {key("Reset button", 17, kKeyRestart)};
constexpr led_gpio_desc cf_e320n_v2_leds[] = {led("cf-e320n-v2:green:lan", 3, false),
                                              led("cf-e320n-v2:red:wan", 2, false),
                                              led("cf-e320n-v2:blue:wlan", 0, false)};
constexpr unsigned cf_e320n_v2_out[] = {3, 2, 0};
constexpr unsigned cf_e320n_v2_func0[] = {3, 2, 0, 14, 12, 11, 16};
constexpr led_gpio_desc cf_e520n_leds[] = {led("cf-e520n:blue:wan", 11)};
constexpr led_gpio_desc cf_e530n_leds[] = {led("cf-e530n:blue:wan", 11)};
constexpr unsigned cf_e380ac_out[] = {0, 2, 3};
constexpr polled_button_desc reset19_comfast_buttons[] = {key("Reset button", 19, kKeyRestart)};
constexpr led_gpio_desc cf_e380ac_v1_leds[] = {led("cf-e380ac-v1:green:lan", 0, false),
                                               led("cf-e380ac-v1:blue:wlan2g", 2, false),
                                               led("cf-e380ac-v1:red:wlan5g", 3, false)};
constexpr led_gpio_desc cf_e380ac_v2_leds[] = {led("cf-e380ac-v2:green:lan", 0, false),
                                               led("cf-e380ac-v2:blue:wlan2g", 2, false),
                                               led("cf-e380ac-v2:red:wlan5g", 3, false)};
const at803x_platform_data cf_e380ac_phy_data = {.flags = AT803X_PDATA_DISABLE_SMARTEEE, .reset_gpio = 0};

// The radio's calibration at `cal_offset` + 0x1000 of the flash, and the
// external watchdog on `wdt_gpio` (negative: none) fed from its first toggle
// here, before the flash registers.
void cf_e316n_v2_common_setup(u32 cal_offset, int wdt_gpio) {
  if (wdt_gpio >= 0) {
    (void)gpio_request_one((unsigned)wdt_gpio, GPIOF_OUT_INIT_HIGH, "PT7A7514 watchdog");
    setup_timer(&ath79_ext_wdt_timer, ath79_ext_wdt_kick, (unsigned long)wdt_gpio);
    ath79_ext_wdt_kick((unsigned long)wdt_gpio);
  }
  ath79_add_spi_flash(&m25p80_flash_data);
  ath79_add_wmac(flash_at(0xbf000000 + cal_offset + 0x1000), nullptr);
  ath79_add_usb();
}

void cf_e320n_v2_common_setup() {
  switch_ports_ar933x(0xbf010000, 2, 0xbf010000, 0);
  builtin_switch(0x10);
}

void cf_e520n_common_setup() {
  ath79_gpio_set_direction_bit(11, true);
  ath79_gpio_set_output_function(11, 0);
  add_buttons(reset17_comfast_buttons);
}

void cf_e380ac_common_setup(u32 cal_offset) {
  static mdio_board_info phy_info[1];
  cf_e316n_v2_common_setup(cal_offset, 17);
  ath79_gmac_setup_qca955x(0x1);
  ath79_add_mdio_bus(0, 0);
  phy_info[0] = {.bus_id = "ag71xx-mdio.0", .phy_addr = 0, .platform_data = &cf_e380ac_phy_data};
  (void)mdio_board_info_register(phy_info, 1);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_RGMII;
  ath79_eth0_data.phy_mask = 0x1;
  ath79_eth0_data.mii_bus_dev = &ath79_mdio0_device.dev;
  ath79_eth0_pll_data.pll_10 = 0xb0001313;
  ath79_eth0_pll_data.pll_100 = 0xb0000101;
  ath79_eth0_pll_data.pll_1000 = 0xbe000000;
  set_mac(0, 0xbf000000 + cal_offset, 0);
  ath79_add_eth_device(0);
  ath79_add_pci_wmac(flash_at(0xbf000000 + cal_offset + 0x5000), nullptr);
  ath79_gpio_func_update(0x2, 0);
  gpio_outputs(cf_e380ac_out, ARRAY_SIZE(cf_e380ac_out));
  gpio_function0(cf_e380ac_out, ARRAY_SIZE(cf_e380ac_out));
  ath79_gpio_func_update(0, 0x40);
  add_buttons(reset19_comfast_buttons);
}

// ---- CPE870 ----------------------------------------------------------------------

constexpr led_gpio_desc cpe870_leds[] = {led("cpe870:green:lan", 20),  led("cpe870:green:wan", 19),
                                         led("cpe870:green:wlan", 13), led("cpe870:green:link1", 0),
                                         led("cpe870:green:link2", 1), led("cpe870:green:link3", 2),
                                         led("cpe870:green:link4", 3)};
constexpr polled_button_desc reset16_buttons[] = {key("reset", 16, kKeyRestart)};
constexpr unsigned cpe870_out[] = {0, 1, 2, 3}, cpe870_high[] = {20, 19, 0, 1, 2, 3};

// ---- BXU2000n-2-A1 ---------------------------------------------------------------

constexpr led_gpio_desc bxu2000n_2_a1_leds[] = {led("bhu:green:status", 14), led("bhu:green:lan", 21),
                                                led("bhu:green:wan", 19), led("bhu:green:wlan", 13)};

// ---- DW33D -----------------------------------------------------------------------

constexpr led_gpio_desc dw33d_leds[] = {led("dw33d:blue:status", 14), led("dw33d:blue:mmc", 4),
                                        led("dw33d:blue:usb", 15), led("dw33d:blue:wlan-2g", 13),
                                        led("dw33d:blue:internet", 22)};
constexpr ar8327_pad_cfg rgmii_pad = ath79_ar8327_rgmii_pad();
constexpr ar8327_pad_cfg sgmii_delay_pad = ath79_ar8327_sgmii_pad(true, false);
const ar8327_platform_data dw33d_ar8327_data = ath79_ar8327_data(&rgmii_pad, &sgmii_delay_pad, nullptr);

// ---- DR344, DR531 ----------------------------------------------------------------

constexpr led_gpio_desc dr344_leds[] = {led("dr344:green:status", 14), led("dr344:red:sig1", 15),
                                        led("dr344:yellow:sig2", 11), led("dr344:green:sig3", 12),
                                        led("dr344:green:sig4", 13)};
constexpr polled_button_desc reset12_buttons[] = {key("reset", 12, kKeyRestart)};
constexpr ar8327_led_cfg dr344_ar8327_leds = {
    .led_ctrl0 = 0x0, .led_ctrl1 = 0xc737c737, .led_ctrl2 = 0x0, .led_ctrl3 = 0x00c30c00, .open_drain = 1};
const ar8327_platform_data dr344_ar8327_data = ath79_ar8327_data(&rgmii_pad, nullptr, &dr344_ar8327_leds);
constexpr led_gpio_desc dr531_leds[] = {led("dr531:green:wan", 11),   led("dr531:green:lan", 14),
                                        led("dr531:green:sig1", 12),  led("dr531:green:sig2", 16),
                                        led("dr531:green:sig3", 15),  led("dr531:green:sig4", 13),
                                        led("dr531:buzzer", 4, false)};
constexpr unsigned dr531_out[] = {4, 11, 14, 12, 16, 15, 13}, dr531_func0[] = {4, 11, 14};

// ---- MC-MAC1200R -----------------------------------------------------------------

constexpr led_gpio_desc mc_mac1200r_leds[] = {led("mercury:green:wps", 11), led("mercury:green:system", 14),
                                              led("mercury:green:wlan2g", 13),
                                              led("mercury:green:wlan5g", 17)};
constexpr polled_button_desc reset16_mercury_buttons[] = {key("Reset button", 16, kKeyRestart)};

// ---- OMY-G1, OMY-X1 --------------------------------------------------------------

constexpr led_gpio_desc omy_g1_leds[] = {led("omy:green:wlan", 13), led("omy:green:wan", 18),
                                         led("omy:green:lan", 19)};
constexpr led_gpio_desc omy_x1_leds[] = {led("omy:green:wan", 22), led("omy:green:power", 19)};

// ---- QIHOO-C301 ------------------------------------------------------------------

constexpr led_gpio_desc qihoo_c301_leds[] = {led("qihoo:green:status", 0), led("qihoo:red:status", 11)};

// ---- SMART-300 -------------------------------------------------------------------

constexpr led_gpio_desc smart_300_leds[] = {led("nc-link:green:lan1", 20),   led("nc-link:green:lan2", 21),
                                            led("nc-link:green:lan3", 12),   led("nc-link:green:lan4", 19),
                                            led("nc-link:green:system", 15), led("nc-link:green:wan", 18),
                                            led("nc-link:green:wlan", 13)};

// ---- SR3200, XD3200 --------------------------------------------------------------

constexpr ar8327_pad_cfg sr3200_pad0 = ath79_ar8327_sgmii_pad(true, false);
constexpr ar8327_led_cfg sr3200_ar8327_leds = {.led_ctrl0 = 0xcf37cf37,
                                               .led_ctrl1 = 0xcf37cf37,
                                               .led_ctrl2 = 0xcf37cf37,
                                               .led_ctrl3 = 0x0,
                                               .open_drain = 1};
// Filled in by each board's set-up with its switch-driven LEDs.
ar8327_platform_data sr3200_ar8327_data = ath79_ar8327_data(&sr3200_pad0, nullptr, &sr3200_ar8327_leds);
constexpr ar8327_led_info switch_led(const char *name, int num) {
  return {.name = name, .default_trigger = nullptr, .active_low = 0, .led_num = num, .mode = 0};
}
constexpr ar8327_led_info sr3200_switch_leds[] = {
    switch_led("sr3200:green:lan1", 0), switch_led("sr3200:green:lan2", 3),
    switch_led("sr3200:green:lan3", 6), switch_led("sr3200:green:lan4", 9),
    switch_led("sr3200:green:wan", 12)};
constexpr ar8327_led_info xd3200_switch_leds[] = {switch_led("xd3200:green:lan", 3),
                                                  switch_led("xd3200:green:wan", 6)};
constexpr polled_button_desc reset2_buttons[] = {key("reset", 2, kKeyRestart)};
constexpr unsigned sr3200_out[] = {1, 19};
constexpr led_gpio_desc sr3200_leds[] = {led("sr3200:green:system", 1), led("sr3200:green:wlan2g", 19)};
constexpr led_gpio_desc xd3200_leds[] = {led("xd3200:green:system", 1), led("xd3200:blue:wlan2g", 19)};

void sr3200_common_setup() {
  ath79_add_spi_flash(&m25p80_flash_data);
  ath79_add_mdio_bus(0, 0);
  add_mdio0_chip(&sr3200_ar8327_data);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_SGMII;
  ath79_eth0_data.phy_mask = 0x1;
  ath79_eth0_data.speed = SPEED_1000;
  ath79_eth0_data.duplex = DUPLEX_FULL;
  ath79_eth0_data.mii_bus_dev = &ath79_mdio0_device.dev;
  set_mac(0, 0xbfff0000, 0);
  ath79_add_eth_device(0);
  ath79_add_wmac(flash_at(0xbfff1000), nullptr);
  ath79_add_pci_wmac(flash_at(0xbfff5000), nullptr);
  gpio_outputs(sr3200_out, ARRAY_SIZE(sr3200_out));
  gpio_drive_high(sr3200_out, ARRAY_SIZE(sr3200_out));
  gpio_function0(sr3200_out, ARRAY_SIZE(sr3200_out));
  add_buttons(reset2_buttons);
}

// ---- ZBT-WE1526 ------------------------------------------------------------------

constexpr led_gpio_desc zbt_we1526_leds[] = {
    led("zbt-we1526:green:status", 13), led("zbt-we1526:green:lan1", 16), led("zbt-we1526:green:lan2", 15),
    led("zbt-we1526:green:lan3", 14),   led("zbt-we1526:green:lan4", 11), led("zbt-we1526:green:wan", 4),
    led("zbt-we1526:green:wlan", 12)};
constexpr unsigned zbt_we1526_out[] = {13, 16, 15, 14, 11, 4, 12};

}  // namespace

void __init ap90q_setup() {
  ap90q_common_setup();
  add_leds(ap90q_leds);
}

void __init cpe830_setup() {
  ap90q_common_setup();
  gpio_outputs(cpe830_out, ARRAY_SIZE(cpe830_out));
  gpio_drive_high(cpe830_out, ARRAY_SIZE(cpe830_out));
  gpio_function0(cpe830_out, ARRAY_SIZE(cpe830_out));
  add_leds(cpe830_leds);
}

void __init cf_e316n_v2_setup() {
  cf_e316n_v2_common_setup(0x10000, 16);
  ath79_gmac_setup_ar934x(0x80);
  ath79_add_mdio_bus(1, 0);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_MII;
  ath79_eth0_data.phy_mask = 0x1;
  ath79_eth0_data.mii_bus_dev = &ath79_mdio1_device.dev;
  set_mac(0, 0xbf010000, 0);
  ath79_add_eth_device(0);
  ath79_eth1_data.phy_if_mode = PHY_INTERFACE_MODE_GMII;
  set_mac(1, 0xbf010000, 2);
  ath79_add_eth_device(1);
  (void)gpio_request_one(13, GPIOF_OUT_INIT_HIGH, "WLAN PA0");
  (void)gpio_request_one(14, GPIOF_OUT_INIT_HIGH, "WLAN PA1");
  add_leds(cf_e316n_v2_leds);
  add_buttons(1, cf_e316n_v2_buttons);
  builtin_switch(0x1);
}

void __init cf_e320n_v2_setup() {
  cf_e316n_v2_common_setup(0x10000, 13);
  cf_e320n_v2_common_setup();
  ath79_gpio_func_update(0x2, 0);
  gpio_outputs(cf_e320n_v2_out, ARRAY_SIZE(cf_e320n_v2_out));
  gpio_function0(cf_e320n_v2_func0, ARRAY_SIZE(cf_e320n_v2_func0));
  add_leds(cf_e320n_v2_leds);
  add_buttons(reset17_comfast_buttons);
}

void __init cf_e520n_setup() {
  cf_e316n_v2_common_setup(0x10000, -1);
  cf_e320n_v2_common_setup();
  cf_e520n_common_setup();
  add_leds(cf_e520n_leds);
}

void __init cf_e530n_setup() {
  cf_e316n_v2_common_setup(0x10000, -1);
  cf_e320n_v2_common_setup();
  cf_e520n_common_setup();
  add_leds(cf_e530n_leds);
}

void __init cf_e380ac_v1_setup() {
  cf_e380ac_common_setup(0x20000);
  add_leds(cf_e380ac_v1_leds);
}

void __init cf_e380ac_v2_setup() {
  cf_e380ac_common_setup(0x40000);
  add_leds(cf_e380ac_v2_leds);
}

void __init cpe870_setup() {
  ath79_add_spi_flash(&m25p80_flash_data);
  ath79_gpio_func_update(0x2, 0);
  gpio_outputs(cpe870_out, ARRAY_SIZE(cpe870_out));
  gpio_drive_high(cpe870_high, ARRAY_SIZE(cpe870_high));
  gpio_function0(cpe870_out, ARRAY_SIZE(cpe870_out));
  add_leds(cpe870_leds);
  add_buttons(reset16_buttons);
  ath79_add_mdio_bus(1, 0);
  ath79_eth1_data.phy_if_mode = PHY_INTERFACE_MODE_GMII;
  ath79_eth1_data.speed = SPEED_1000;
  ath79_eth1_data.duplex = DUPLEX_FULL;
  set_mac(1, 0xbfff0000, 1);
  ath79_add_eth_device(1);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_MII;
  ath79_eth0_data.phy_mask = 0x10;
  ath79_eth0_data.speed = SPEED_100;
  ath79_eth0_data.duplex = DUPLEX_FULL;
  ath79_eth0_data.mii_bus_dev = &ath79_mdio1_device.dev;
  set_mac(0, 0xbfff0000, 0);
  ath79_add_eth_device(0);
  ath79_add_wmac(flash_at(0xbfff1000), nullptr);
  builtin_switch(0x10);
}

void __init bxu2000n_2_a1_setup() {
  ath79_add_spi_flash(&cmdline_flash_data);
  ath79_add_mdio_bus(1, 0);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_MII;
  ath79_eth0_data.phy_mask = 0x10;
  ath79_eth0_data.mii_bus_dev = &ath79_mdio1_device.dev;
  set_mac(0, 0xbfff0000, 0);
  ath79_add_eth_device(0);
  ath79_eth1_data.phy_if_mode = PHY_INTERFACE_MODE_GMII;
  ath79_eth1_data.phy_mask = 0x8;
  set_mac(1, 0xbfff0000, 1);
  ath79_add_eth_device(1);
  ath79_add_wmac(flash_at(0xbfff1000), flash_at(0xbfff1002));
  add_leds(bxu2000n_2_a1_leds);
  add_buttons(1, reset17_comfast_buttons);
  builtin_switch(0x10);
}

void __init dw33d_setup() {
  ath79_add_spi_flash(&m25p80_flash_data);
  add_leds(dw33d_leds);
  add_buttons(reset17_comfast_buttons);
  ath79_add_usb();
  ath79_nfc_set_mode(1);
  (void)ath79_add_nand_controller();
  (void)ath79_add_pci_controller();
  ath79_add_wmac(flash_at(0xbfff1000), flash_at(0xbfff000c));
  ath79_gmac_setup_qca955x(0x1);
  ath79_add_mdio_bus(0, 0);
  add_mdio0_chip(&dw33d_ar8327_data);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_RGMII;
  ath79_eth0_data.phy_mask = 0x1;
  ath79_eth0_data.mii_bus_dev = &ath79_mdio0_device.dev;
  ath79_eth0_pll_data.pll_1000 = 0x56000000;
  set_mac(0, 0xbfff0000, 0);
  ath79_add_eth_device(0);
  ath79_eth1_data.phy_if_mode = PHY_INTERFACE_MODE_SGMII;
  ath79_eth1_data.speed = SPEED_1000;
  ath79_eth1_data.duplex = DUPLEX_FULL;
  ath79_eth1_pll_data.pll_1000 = 0x03000101;
  set_mac(1, 0xbfff0006, 0);
  ath79_add_eth_device(1);
}

void __init dr344_setup() {
  ath79_add_spi_flash(&m25p80_flash_data);
  add_leds(dr344_leds);
  add_buttons(reset12_buttons);
  ath79_add_usb();
  ath79_wmac_set_ext_lna_gpio(0, 18);
  ath79_wmac_set_ext_lna_gpio(1, 19);
  ath79_add_wmac(flash_at(0xbfff1000), nullptr);
  (void)ath79_add_pci_controller();
  add_mdio0_chip(&dr344_ar8327_data);
  ath79_add_mdio_bus(1, 0);
  ath79_add_mdio_bus(0, 0);
  ath79_gmac_setup_ar934x(0x41);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_RGMII;
  ath79_eth0_data.phy_mask = 0x1;
  ath79_eth0_data.mii_bus_dev = &ath79_mdio0_device.dev;
  ath79_eth0_pll_data.pll_10 = 0x1313;
  ath79_eth0_pll_data.pll_100 = 0x101;
  ath79_eth0_pll_data.pll_1000 = 0x0e000000;
  set_mac(0, 0xbfff0000, 0);
  ath79_add_eth_device(0);
  ath79_eth1_data.phy_if_mode = PHY_INTERFACE_MODE_GMII;
  ath79_eth1_data.speed = SPEED_1000;
  ath79_eth1_data.duplex = DUPLEX_FULL;
  set_mac(1, 0xbfff0008, 0);
  ath79_add_eth_device(1);
}

void __init dr531_setup() {
  ath79_add_spi_flash(&m25p80_flash_data);
  gpio_outputs(dr531_out, ARRAY_SIZE(dr531_out));
  gpio_function0(dr531_func0, ARRAY_SIZE(dr531_func0));
  add_leds(dr531_leds);
  add_buttons(reset17_buttons);
  switch_ports_ar933x(0xbf03f810, 0, 0xbf03f818, 0, SPEED_1000, true);
  ath79_add_wmac(flash_at(0xbfff1000), nullptr);
  (void)ath79_add_pci_controller();
  ath79_add_usb();
  builtin_switch(0x10);
}

void __init mc_mac1200r_setup() {
  constexpr u32 base = 0xbf01fc00;
  u8 mac[6];
  ath79_add_spi_flash(&tplink_flash_data);
  add_leds(mc_mac1200r_leds);
  add_buttons(reset16_mercury_buttons);
  ath79_wmac_set_radio_flag2();
  ath79_add_wmac(flash_at(0xbfff1000), flash_at(base));
  ath79_mac_with_offset(mac, flash_at(base), 1);
  ath79_add_pci_wmac(flash_at(0xbfff5000), mac);
  ath79_gmac_setup_ar934x(0x40);
  ath79_add_mdio_bus(1, 0);
  ath79_eth1_data.phy_if_mode = PHY_INTERFACE_MODE_GMII;
  set_mac(1, base, -1);
  ath79_add_eth_device(1);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_MII;
  ath79_eth0_data.phy_mask = 0x10;
  ath79_eth0_data.mii_bus_dev = &ath79_mdio1_device.dev;
  set_mac(0, base, 2);
  ath79_add_eth_device(0);
  ath79_gpio_set_output_function(15, 44);
  ath79_gpio_set_output_function(21, 43);
  ath79_gpio_set_output_function(22, 42);
  ath79_gpio_set_output_function(20, 41);
  ath79_gpio_set_output_function(12, 45);
  builtin_switch(0x10);
}

void __init omy_g1_setup() {
  ath79_gpio_func_update(0x2, 0x40);
  ath79_add_spi_flash(&tplink_flash_data);
  add_leds(omy_g1_leds);
  add_buttons(1, reset17_comfast_buttons);
  ath79_gpio_set_output_function(4, 0);
  u8 mac0[6];
  ath79_mac_with_offset(mac0, flash_at(0xbf01fc00), -1);
  switch_ports_ar934x(0x80, 0x1, mac0, flash_at(0xbf01fc00), false);
  ath79_add_wmac(flash_at(0xbfff1000), flash_at(0xbf01fc00));
  ath79_gpio_set_output_function(4, 0);
  usb_power(4);
  ath79_add_usb();
  builtin_switch(0x1);
}

void __init omy_x1_setup() {
  ath79_gpio_func_update(0x2, 0x40);
  ath79_add_spi_flash(&tplink_flash_data);
  add_leds(omy_x1_leds);
  add_buttons(1, reset17_comfast_buttons);
  u8 mac0[6];
  ath79_mac_with_offset(mac0, flash_at(0xbf01fc00), -1);
  switch_ports_ar934x(0x80, 0x1, mac0, flash_at(0xbf01fc00), false);
  ath79_add_wmac(flash_at(0xbfff1000), flash_at(0xbf01fc00));
  builtin_switch(0x1);
}

// Addresses from the boot loader's environment: each lookup into its own
// zeroed buffer, so a missing key leaves that address zero (the port
// random) whatever the other keys hold.
void __init qihoo_c301_setup() {
  u8 wlan_mac[6] = {}, lan_mac[6] = {}, wan_mac[6] = {};
  ath79_add_spi_flash_pair(&m25p80_flash_data);
  ath79_gpio_func_update(0x2, 0);
  ath79_gpio_set_output_function(1, 45);
  ath79_gpio_set_output_function(2, 42);
  ath79_gpio_set_output_function(3, 43);
  ath79_gpio_set_output_function(12, 7);
  (void)gpio_request_one(18, GPIOF_OUT_INIT_LOW | GPIOF_EXPORT, "Ethernet LED enable");
  add_leds(qihoo_c301_leds);
  add_buttons(reset16_buttons);
  ath79_wmac_set_ext_lna_gpio(0, 14);
  ath79_wmac_set_ext_lna_gpio(1, 15);
  (void)ath79_mac_env_lookup_f("wlan24mac=", wlan_mac);
  ath79_add_wmac(flash_at(0xbfff1000), wlan_mac);
  (void)ath79_add_pci_controller();
  (void)ath79_mac_env_lookup_f("lanmac=", lan_mac);
  (void)ath79_mac_env_lookup_f("wanmac=", wan_mac);
  switch_ports_ar934x(0xc0, 0x1, wan_mac, lan_mac, true);
  usb_power(19);
  ath79_add_usb();
  builtin_switch(0x1);
}

void __init smart_300_setup() {
  add_leds(smart_300_leds);
  add_buttons(1, reset17_buttons);
  ath79_add_spi_flash(&tplink_flash_data);
  u8 mac0[6], mac1[6];
  ath79_mac_with_offset(mac0, flash_at(0xbf01fc00), -1);
  ath79_mac_with_offset(mac1, flash_at(0xbf01fc00), 1);
  switch_ports_ar934x(0x40, 0x10, mac0, mac1, false);
  ath79_add_wmac(flash_at(0xbfff1000), flash_at(0xbf01fc00));
  if (gpio_request(14, "power") == 0) (void)gpiod_direction_output_raw(gpio_to_desc(14), 0);
  builtin_switch(0x10);
}

void __init sr3200_setup() {
  sr3200_ar8327_data.num_leds = ARRAY_SIZE(sr3200_switch_leds);
  sr3200_ar8327_data.leds = sr3200_switch_leds;
  sr3200_common_setup();
  add_leds(sr3200_leds);
  ath79_add_usb();
}

void __init xd3200_setup() {
  sr3200_ar8327_data.num_leds = ARRAY_SIZE(xd3200_switch_leds);
  sr3200_ar8327_data.leds = xd3200_switch_leds;
  sr3200_common_setup();
  add_leds(xd3200_leds);
}

void __init zbt_we1526_setup() {
  ath79_add_spi_flash(&m25p80_flash_data);
  ath79_gpio_func_update(0, 0x40);
  ath79_gpio_set_output_function(4, 0);
  gpio_outputs(zbt_we1526_out, ARRAY_SIZE(zbt_we1526_out));
  add_leds(zbt_we1526_leds);
  add_buttons(reset17_buttons);
  switch_ports_ar933x(0xbfff0000, 0, 0xbfff0006, 0, -1);
  ath79_add_wmac(flash_at(0xbfff1000), nullptr);
  ath79_add_usb();
  builtin_switch(0x10);
}
