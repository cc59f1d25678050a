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
#include <mips/mach-ath79/ath79.h>
#include <mips/mach-ath79/boards.h>
#include <mips/mach-ath79/dev-ar8327.h>
#include <mips/mach-ath79/dev-board.h>
#include <mips/mach-ath79/dev-eth.h>
#include <mips/mach-ath79/dev-wmac.h>
#include "board_desc.h"
#include "board_helpers.h"

using namespace ath79_board;

namespace {
// ---- AP90Q, CPE830 -------------------------------------------------------------

constexpr led_gpio_desc ap90q_leds[] = {led("ap90q:green:lan", gpio_num{16}), led("ap90q:green:wan", gpio_num{4}),
                                        led("ap90q:green:wlan", gpio_num{12})};
// The first three LEDs sit on the AP90Q's pins (16, 4 and 12), which is what lets this board reuse
// ap90q_common. The link LEDs do not follow pin order: link1 to link3 are on GPIO 1 to 3, but
// link4 is on GPIO 0.
constexpr led_gpio_desc cpe830_leds[] = {led("cpe830:green:lan", gpio_num{16}),  led("cpe830:green:wan", gpio_num{4}),
                                         led("cpe830:green:wlan", gpio_num{12}), led("cpe830:green:link1", gpio_num{1}),
                                         led("cpe830:green:link2", gpio_num{2}), led("cpe830:green:link3", gpio_num{3}),
                                         led("cpe830:green:link4", gpio_num{0})};
// Shared by the AP90Q, CPE830, DR531, SMART-300 and ZBT-WE1526 records, so a change of pin here
// moves the button on all five.
constexpr polled_button_desc reset17_buttons[] = {key("reset", gpio_num{17}, kKeyRestart)};

// ---- COMFAST ---------------------------------------------------------------------

constexpr led_gpio_desc cf_e316n_v2_leds[] = {
    led("cf-e316n-v2:blue:diag", gpio_num{0}, kActiveHigh),  led("cf-e316n-v2:red:diag", gpio_num{2}, kActiveHigh),
    led("cf-e316n-v2:green:diag", gpio_num{3}, kActiveHigh), led("cf-e316n-v2:blue:wlan", gpio_num{12}),
    led("cf-e316n-v2:blue:wan", gpio_num{17}),         led("cf-e316n-v2:blue:lan", gpio_num{19})};
constexpr polled_button_desc cf_e316n_v2_buttons[] = {key("reset", gpio_num{20}, kKeyRestart)};
// Same pin and key code as reset17_buttons; only the label differs. Merging the two tables would
// change the label that some boards report. The BXU2000n-2-A1, DW33D and both OMY records use this
// one too.
constexpr polled_button_desc reset17_comfast_buttons[] = {key("Reset button", gpio_num{17}, kKeyRestart)};
// These LEDs light on a high level, unlike the entries without kActiveHigh. Their pins are made
// outputs and given function 0 in cf_e320n_v2_board before the LEDs are registered.
constexpr led_gpio_desc cf_e320n_v2_leds[] = {led("cf-e320n-v2:green:lan", gpio_num{3}, kActiveHigh),
                                              led("cf-e320n-v2:red:wan", gpio_num{2}, kActiveHigh),
                                              led("cf-e320n-v2:blue:wlan", gpio_num{0}, kActiveHigh)};
constexpr led_gpio_desc cf_e520n_leds[] = {led("cf-e520n:blue:wan", gpio_num{11})};
// The same pin as on the CF-E520N, which is why cf_e520n_common can prepare GPIO 11 for both
// boards. Only the LED's name sets the two tables apart.
constexpr led_gpio_desc cf_e530n_leds[] = {led("cf-e530n:blue:wan", gpio_num{11})};
constexpr polled_button_desc reset19_comfast_buttons[] = {key("Reset button", gpio_num{19}, kKeyRestart)};
constexpr led_gpio_desc cf_e380ac_v1_leds[] = {led("cf-e380ac-v1:green:lan", gpio_num{0}, kActiveHigh),
                                               led("cf-e380ac-v1:blue:wlan2g", gpio_num{2}, kActiveHigh),
                                               led("cf-e380ac-v1:red:wlan5g", gpio_num{3}, kActiveHigh)};
// Pins and polarity match the v1 table, so both boards can share cf_e380ac_pins. A pin changed in
// one table must be changed in the shared steps as well, and then in the other table.
constexpr led_gpio_desc cf_e380ac_v2_leds[] = {led("cf-e380ac-v2:green:lan", gpio_num{0}, kActiveHigh),
                                               led("cf-e380ac-v2:blue:wlan2g", gpio_num{2}, kActiveHigh),
                                               led("cf-e380ac-v2:red:wlan5g", gpio_num{3}, kActiveHigh)};
// The flag asks the PHY driver to turn SmartEEE off. The data reaches the PHY through
// cf_e380ac_phy_info, which matches it by bus name and address 0.
const at803x_platform_data cf_e380ac_phy_data = {.flags = AT803X_PDATA_DISABLE_SMARTEEE, .reset_gpio = 0};

// ---- CPE870 ----------------------------------------------------------------------

constexpr led_gpio_desc cpe870_leds[] = {led("cpe870:green:lan", gpio_num{20}),  led("cpe870:green:wan", gpio_num{19}),
                                         led("cpe870:green:wlan", gpio_num{13}), led("cpe870:green:link1", gpio_num{0}),
                                         led("cpe870:green:link2", gpio_num{1}), led("cpe870:green:link3", gpio_num{2}),
                                         led("cpe870:green:link4", gpio_num{3})};
// Used by the CPE870 and the QIHOO-C301. The MC-MAC1200R has the same pin and key under another
// label.
constexpr polled_button_desc reset16_buttons[] = {key("reset", gpio_num{16}, kKeyRestart)};

// ---- BXU2000n-2-A1 ---------------------------------------------------------------

constexpr led_gpio_desc bxu2000n_2_a1_leds[] = {led("bhu:green:status", gpio_num{14}),
                                                led("bhu:green:lan", gpio_num{21}), led("bhu:green:wan", gpio_num{19}),
                                                led("bhu:green:wlan", gpio_num{13})};

// ---- DW33D -----------------------------------------------------------------------

constexpr led_gpio_desc dw33d_leds[] = {led("dw33d:blue:status", gpio_num{14}), led("dw33d:blue:mmc", gpio_num{4}),
                                        led("dw33d:blue:usb", gpio_num{15}), led("dw33d:blue:wlan-2g", gpio_num{13}),
                                        led("dw33d:blue:internet", gpio_num{22})};
// Passed by address to the switch data of both the DW33D and the DR344, so an edit for one board
// changes the other's MAC 0 pad too.
constexpr ar8327_pad_cfg rgmii_pad = ath79_ar8327_rgmii_pad();
constexpr ar8327_pad_cfg sgmii_delay_pad = ath79_ar8327_sgmii_pad(true, false);
// Two pads for the two links in dw33d_board: RGMII from MAC 0 and SGMII from MAC 1. The null last
// argument means that no LED set-up is supplied for the switch.
const ar8327_platform_data dw33d_ar8327_data = ath79_ar8327_data(&rgmii_pad, &sgmii_delay_pad, nullptr);

// ---- DR344, DR531 ----------------------------------------------------------------

constexpr led_gpio_desc dr344_leds[] = {led("dr344:green:status", gpio_num{14}), led("dr344:red:sig1", gpio_num{15}),
                                        led("dr344:yellow:sig2", gpio_num{11}), led("dr344:green:sig3", gpio_num{12}),
                                        led("dr344:green:sig4", gpio_num{13})};
constexpr polled_button_desc reset12_buttons[] = {key("reset", gpio_num{12}, kKeyRestart)};
constexpr ar8327_led_cfg dr344_ar8327_leds = {
    .led_ctrl0 = 0x0, .led_ctrl1 = 0xc737c737, .led_ctrl2 = 0x0, .led_ctrl3 = 0x00c30c00, .open_drain = 1};
// Only one pad is given, for the RGMII link of MAC 0; the second is null. Unlike the DW33D, this
// board also supplies LED control words for the switch.
const ar8327_platform_data dr344_ar8327_data = ath79_ar8327_data(&rgmii_pad, nullptr, &dr344_ar8327_leds);
// The buzzer is registered as one more LED, so it is switched through the LED interface. It is the
// one entry here marked kActiveHigh: a high level sounds it, so its polarity must not be made to
// match its neighbours.
constexpr led_gpio_desc dr531_leds[] = {led("dr531:green:wan", gpio_num{11}),   led("dr531:green:lan", gpio_num{14}),
                                        led("dr531:green:sig1", gpio_num{12}),  led("dr531:green:sig2", gpio_num{16}),
                                        led("dr531:green:sig3", gpio_num{15}),  led("dr531:green:sig4", gpio_num{13}),
                                        led("dr531:buzzer", gpio_num{4}, kActiveHigh)};

// ---- MC-MAC1200R -----------------------------------------------------------------

constexpr led_gpio_desc mc_mac1200r_leds[] = {led("mercury:green:wps", gpio_num{11}),
                                              led("mercury:green:system", gpio_num{14}),
                                              led("mercury:green:wlan2g", gpio_num{13}),
                                              led("mercury:green:wlan5g", gpio_num{17})};
constexpr polled_button_desc reset16_mercury_buttons[] = {key("Reset button", gpio_num{16}, kKeyRestart)};

// ---- OMY-G1, OMY-X1 --------------------------------------------------------------

constexpr led_gpio_desc omy_g1_leds[] = {led("omy:green:wlan", gpio_num{13}), led("omy:green:wan", gpio_num{18}),
                                         led("omy:green:lan", gpio_num{19})};
constexpr led_gpio_desc omy_x1_leds[] = {led("omy:green:wan", gpio_num{22}), led("omy:green:power", gpio_num{19})};

// ---- QIHOO-C301 ------------------------------------------------------------------

constexpr led_gpio_desc qihoo_c301_leds[] = {led("qihoo:green:status", gpio_num{0}),
                                             led("qihoo:red:status", gpio_num{11})};

// ---- SMART-300 -------------------------------------------------------------------

constexpr led_gpio_desc smart_300_leds[] = {led("nc-link:green:lan1", gpio_num{20}),
                                            led("nc-link:green:lan2", gpio_num{21}),
                                            led("nc-link:green:lan3", gpio_num{12}),
                                            led("nc-link:green:lan4", gpio_num{19}),
                                            led("nc-link:green:system", gpio_num{15}),
                                            led("nc-link:green:wan", gpio_num{18}),
                                            led("nc-link:green:wlan", gpio_num{13})};

// ---- SR3200, XD3200 --------------------------------------------------------------

constexpr ar8327_pad_cfg sr3200_pad0 = ath79_ar8327_sgmii_pad(true, false);
constexpr ar8327_led_cfg sr3200_ar8327_leds = {.led_ctrl0 = 0xcf37cf37,
                                               .led_ctrl1 = 0xcf37cf37,
                                               .led_ctrl2 = 0xcf37cf37,
                                               .led_ctrl3 = 0x0,
                                               .open_drain = 1};
// Builds an entry for an LED driven by the switch itself, so `num` is a switch LED number and not
// a SoC GPIO. The SR3200 numbers go up in threes, from 0 for lan1 to 12 for wan; the XD3200 uses 3
// and 6 of the same series.
constexpr ar8327_led_info switch_led(const char *name, int num) {
  return {.name = name, .default_trigger = nullptr, .active_low = 0, .led_num = num, .mode = 0};
}
constexpr ar8327_led_info sr3200_switch_leds[] = {
    switch_led("sr3200:green:lan1", 0), switch_led("sr3200:green:lan2", 3),
    switch_led("sr3200:green:lan3", 6), switch_led("sr3200:green:lan4", 9),
    switch_led("sr3200:green:wan", 12)};
constexpr ar8327_led_info xd3200_switch_leds[] = {switch_led("xd3200:green:lan", 3),
                                                  switch_led("xd3200:green:wan", 6)};
// Used through sr3200_common, so it serves the SR3200 and the XD3200 alike.
constexpr polled_button_desc reset2_buttons[] = {key("reset", gpio_num{2}, kKeyRestart)};
constexpr led_gpio_desc sr3200_leds[] = {led("sr3200:green:system", gpio_num{1}),
                                         led("sr3200:green:wlan2g", gpio_num{19})};
constexpr led_gpio_desc xd3200_leds[] = {led("xd3200:green:system", gpio_num{1}),
                                         led("xd3200:blue:wlan2g", gpio_num{19})};

// ---- ZBT-WE1526 ------------------------------------------------------------------

constexpr led_gpio_desc zbt_we1526_leds[] = {
    led("zbt-we1526:green:status", gpio_num{13}), led("zbt-we1526:green:lan1", gpio_num{16}),
    led("zbt-we1526:green:lan2", gpio_num{15}), led("zbt-we1526:green:lan3", gpio_num{14}),
    led("zbt-we1526:green:lan4", gpio_num{11}), led("zbt-we1526:green:wan", gpio_num{4}),
    led("zbt-we1526:green:wlan", gpio_num{12})};

// ---- the records -------------------------------------------------------------

// QCA953x-style ports: GE1 on the switch in GMII, GE0 on its fifth PHY in
// MII at 100 Mbit/s.
constexpr eth_port ar933x_switch_port(mac_source m) {
  // The link is stated as gigabit full duplex because no PHY mask is named here from which a speed
  // could be negotiated. Callers supply just the address.
  return eth_port(1).if_mode(PHY_INTERFACE_MODE_GMII).link(SPEED_1000).full_duplex().address(m);
}
// Mask 0x10 is 1 << 4, which selects the PHY at address 4, the fifth one. Each record that uses
// this port also ends with switch_phy4(0x10), and the two masks have to agree. No MDIO bus is
// chosen here; a caller can chain one on, as cpe870_board does with .mdio(1).
constexpr eth_port ar933x_phy4_port(mac_source m) {
  return eth_port(0).if_mode(PHY_INTERFACE_MODE_MII).phy_mask(0x10).link(SPEED_100).full_duplex().address(m);
}
// AR934x ports on the switch's MDIO bus: MAC 0 in MII on PHY mask `mask0`,
// MAC 1 in GMII on the switch.
constexpr eth_port ar934x_mii_port(u32 mask0, mac_source m) {
  // `mask0` is 0x1 for PHY 0 or 0x10 for PHY 4, and each record passes the same value to its
  // switch_phy4 step. Bus 1 is fixed here, so a record using this port must also register kMdio1.
  return eth_port(0).if_mode(PHY_INTERFACE_MODE_MII).phy_mask(mask0).mdio(1).address(m);
}
// Sets neither speed nor PHY mask. A board that needs more chains it on, as bxu2000n_2_a1_board
// does with a mask of 0x8, the PHY at address 3.
constexpr eth_port ar934x_switch_port(mac_source m) {
  return eth_port(1).if_mode(PHY_INTERFACE_MODE_GMII).address(m);
}

// Addresses and calibration are read through the uncached flash window at 0xbf000000, so they do
// not depend on the flash driver; 0xbfff0000 is the last 64 KiB of its 16 MiB. The second argument
// of mac_stored is added to the stored address: if that ends in 0x20, MAC 0 gets 0x20 and MAC 1
// gets 0x21. GPIO 16 and 4 are driven high before function 0 puts them under GPIO control, so they
// do not start out low.
__initconst constexpr board_step ap90q_common[] = {
    flash(&m25p80_flash_data),
    gmac_ar933x(false, false),
    mdio_bus(kMdio0),
    eth(ar933x_switch_port(mac_stored(0xbfff0000, 1))),
    eth(ar933x_phy4_port(mac_stored(0xbfff0000))),
    wmac(0xbfff1000),
    gpio_func(0, 0x40),
    gpio_dir(gpio_num{16}, true),
    gpio_dir(gpio_num{4}, true),
    gpio_dir(gpio_num{12}, true),
    gpio_level(gpio_num{16}, true),
    gpio_level(gpio_num{4}, true),
    gpio_out_func(gpio_num{16}, 0),
    gpio_out_func(gpio_num{4}, 0),
    gpio_out_func(gpio_num{12}, 0),
    buttons(reset17_buttons),
    switch_phy4(0x10),
};
// The LEDs come after the common steps because those make the pins plain outputs first. steps()
// splices another table in at that place, so the order inside ap90q_common is kept.
__initconst constexpr board_step ap90q_board[] = {steps(ap90q_common), leds(ap90q_leds)};
// Only the four link pins need preparing here, as ap90q_common has already dealt with 16, 4 and
// 12. They go high before function 0 is selected; these LEDs are not marked kActiveHigh, so high
// keeps them dark until the LED driver takes over.
__initconst constexpr board_step cpe830_board[] = {
    steps(ap90q_common),
    gpio_dir(gpio_num{1}, true),
    gpio_dir(gpio_num{2}, true),
    gpio_dir(gpio_num{3}, true),
    gpio_dir(gpio_num{0}, true),
    gpio_level(gpio_num{1}, true),
    gpio_level(gpio_num{2}, true),
    gpio_level(gpio_num{3}, true),
    gpio_level(gpio_num{0}, true),
    gpio_out_func(gpio_num{1}, 0),
    gpio_out_func(gpio_num{2}, 0),
    gpio_out_func(gpio_num{3}, 0),
    gpio_out_func(gpio_num{0}, 0),
    leds(cpe830_leds),
};

// The COMFAST boards: the external watchdog (where there is one) fed from
// its first toggle before the flash registers, the radio's calibration
// 0x1000 past the board's base.
constexpr const char *kWatchdog = "PT7A7514 watchdog";
// The start shared by the E316N v2, E320N v2, E520N and E530N. A board with an external watchdog
// must put its ext_watchdog step before this table, not after it, because the flash is registered
// here. The radio address is 0xbf010000 + 0x1000.
__initconst constexpr board_step cf_e316n_front[] = {flash(&m25p80_flash_data), wmac(0xbf011000), usb()};
// Both ports derive from the one address stored at 0xbf010000: MAC 0 uses it as it is and MAC 1
// adds 2. A stored address ending in 0x10 gives 0x10 and 0x12.
__initconst constexpr board_step cf_e320n_ports[] = {
    gmac_ar933x(false, false),
    mdio_bus(kMdio0),
    eth(ar933x_switch_port(mac_stored(0xbf010000, 2))),
    eth(ar933x_phy4_port(mac_stored(0xbf010000))),
    switch_phy4(0x10),
};
// Has no watchdog step, and neither do the two boards built from it. GPIO 11 is made an output
// with function 0 here so that each board has only its own LED table to add.
__initconst constexpr board_step cf_e520n_common[] = {
    steps(cf_e316n_front),
    steps(cf_e320n_ports),
    gpio_dir(gpio_num{11}, true),
    gpio_out_func(gpio_num{11}, 0),
    buttons(reset17_comfast_buttons),
};

// Feeding the watchdog on GPIO 16 has to stay the first step, or the chip could reset the board
// while the rest registers. GPIO 13 and 14 are claimed as named outputs and start high. PHY mask
// 0x1 is given twice, to the MAC 0 port and to switch_phy4, and both must name the same PHY.
__initconst constexpr board_step cf_e316n_v2_board[] = {
    ext_watchdog(gpio_num{16}, kWatchdog),
    steps(cf_e316n_front),
    gmac_ar934x(0x80),
    mdio_bus(kMdio1),
    eth(ar934x_mii_port(0x1, mac_stored(0xbf010000))),
    eth(ar934x_switch_port(mac_stored(0xbf010000, 2))),
    gpio_out(gpio_num{13}, GPIOF_OUT_INIT_HIGH, "WLAN PA0"),
    gpio_out(gpio_num{14}, GPIOF_OUT_INIT_HIGH, "WLAN PA1"),
    leds(cf_e316n_v2_leds),
    buttons(1, cf_e316n_v2_buttons),
    switch_phy4(0x1),
};

// The watchdog is on GPIO 13 here, so that pin must stay out of the pin steps below. GPIO 3, 2 and
// 0 carry the LEDs and get both a direction and function 0. GPIO 14, 12, 11 and 16 only have their
// function set to 0; their direction is left as it was.
__initconst constexpr board_step cf_e320n_v2_board[] = {
    ext_watchdog(gpio_num{13}, kWatchdog),
    steps(cf_e316n_front),
    steps(cf_e320n_ports),
    gpio_func(0x2, 0),
    gpio_dir(gpio_num{3}, true),
    gpio_dir(gpio_num{2}, true),
    gpio_dir(gpio_num{0}, true),
    gpio_out_func(gpio_num{3}, 0),
    gpio_out_func(gpio_num{2}, 0),
    gpio_out_func(gpio_num{0}, 0),
    gpio_out_func(gpio_num{14}, 0),
    gpio_out_func(gpio_num{12}, 0),
    gpio_out_func(gpio_num{11}, 0),
    gpio_out_func(gpio_num{16}, 0),
    leds(cf_e320n_v2_leds),
    buttons(reset17_comfast_buttons),
};

__initconst constexpr board_step cf_e520n_board[] = {steps(cf_e520n_common), leds(cf_e520n_leds)};
// Differs from the CF-E520N record in the LED name alone. Anything both boards need belongs in
// cf_e520n_common.
__initconst constexpr board_step cf_e530n_board[] = {steps(cf_e520n_common), leds(cf_e530n_leds)};

// The CF-E380AC boards: everything at the board's base `b` (the port's
// address, the radios' calibration 0x1000 and 0x5000 past it).
const mdio_board_info cf_e380ac_phy_info[] = {
    {.bus_id = "ag71xx-mdio.0", .phy_addr = 0, .platform_data = &cf_e380ac_phy_data}};
constexpr eth_port cf_e380ac_port(u32 b) {
  // Mask 0x1 selects PHY 0 on MDIO bus 0, the same PHY that cf_e380ac_phy_info describes, so the
  // two must change together. No fixed link is set, so the speed can vary; RGMII needs a different
  // clock at 10, 100 and 1000 Mbit/s, hence a PLL word for each.
  return eth_port(0)
      .if_mode(PHY_INTERFACE_MODE_RGMII)
      .phy_mask(0x1)
      .mdio(0)
      .pll_10(0xb0001313)
      .pll_100(0xb0000101)
      .pll_1000(0xbe000000)
      .address(mac_stored(b));
}
// Shared by both versions and run before leds(), so that GPIO 0, 2 and 3 are outputs under GPIO
// control when their LEDs are registered.
__initconst constexpr board_step cf_e380ac_pins[] = {
    gpio_func(0x2, 0),
    gpio_dir(gpio_num{0}, true),
    gpio_dir(gpio_num{2}, true),
    gpio_dir(gpio_num{3}, true),
    gpio_out_func(gpio_num{0}, 0),
    gpio_out_func(gpio_num{2}, 0),
    gpio_out_func(gpio_num{3}, 0),
    gpio_func(0, 0x40),
    buttons(reset19_comfast_buttons),
};
// The base is the one address that differs between the versions; the rest is added to it. For v1
// the radios' calibration is at 0xbf021000 and 0xbf025000, for v2 at 0xbf041000 and 0xbf045000.
constexpr u32 cf_e380ac_v1_base = 0xbf020000, cf_e380ac_v2_base = 0xbf040000;
// The watchdog on GPIO 17 is fed before anything else registers. mdio_info describes the PHY on
// bus 0, the bus that the step before it registers and that the port then uses.
__initconst constexpr board_step cf_e380ac_v1_board[] = {
    ext_watchdog(gpio_num{17}, kWatchdog),
    flash(&m25p80_flash_data),
    wmac(cf_e380ac_v1_base + 0x1000),
    usb(),
    gmac_qca955x(0x1),
    mdio_bus(kMdio0),
    mdio_info(cf_e380ac_phy_info),
    eth(cf_e380ac_port(cf_e380ac_v1_base)),
    pci_wmac(cf_e380ac_v1_base + 0x5000),
    steps(cf_e380ac_pins),
    leds(cf_e380ac_v1_leds),
};
// Step for step the v1 record, with its own base and LED names. A new step needed by both versions
// has to be added to each, unless it fits in cf_e380ac_pins.
__initconst constexpr board_step cf_e380ac_v2_board[] = {
    ext_watchdog(gpio_num{17}, kWatchdog),
    flash(&m25p80_flash_data),
    wmac(cf_e380ac_v2_base + 0x1000),
    usb(),
    gmac_qca955x(0x1),
    mdio_bus(kMdio0),
    mdio_info(cf_e380ac_phy_info),
    eth(cf_e380ac_port(cf_e380ac_v2_base)),
    pci_wmac(cf_e380ac_v2_base + 0x5000),
    steps(cf_e380ac_pins),
    leds(cf_e380ac_v2_leds),
};

// The PHY 4 port gets .mdio(1) added because this record registers kMdio1, while the helper names
// no bus. The four link pins are set high before they are given function 0, which keeps their LEDs
// dark. MAC 0 takes the stored address and MAC 1 the next one up.
__initconst constexpr board_step cpe870_board[] = {
    flash(&m25p80_flash_data),
    gpio_func(0x2, 0),
    gpio_dir(gpio_num{0}, true),
    gpio_dir(gpio_num{1}, true),
    gpio_dir(gpio_num{2}, true),
    gpio_dir(gpio_num{3}, true),
    gpio_level(gpio_num{20}, true),
    gpio_level(gpio_num{19}, true),
    gpio_level(gpio_num{0}, true),
    gpio_level(gpio_num{1}, true),
    gpio_level(gpio_num{2}, true),
    gpio_level(gpio_num{3}, true),
    gpio_out_func(gpio_num{0}, 0),
    gpio_out_func(gpio_num{1}, 0),
    gpio_out_func(gpio_num{2}, 0),
    gpio_out_func(gpio_num{3}, 0),
    leds(cpe870_leds),
    buttons(reset16_buttons),
    mdio_bus(kMdio1),
    eth(eth_port(1).if_mode(PHY_INTERFACE_MODE_GMII).link(SPEED_1000).full_duplex().address(mac_stored(0xbfff0000, 1))),
    eth(ar933x_phy4_port(mac_stored(0xbfff0000)).mdio(1)),
    wmac(0xbfff1000),
    switch_phy4(0x10),
};

// The radio's own address is read from two bytes into its calibration data, at 0xbfff1002, rather
// than derived from the ports' address. The ports use the one stored at 0xbfff0000, as it is for
// MAC 0 and plus 1 for MAC 1.
__initconst constexpr board_step bxu2000n_2_a1_board[] = {
    flash(&cmdline_flash_data),
    mdio_bus(kMdio1),
    eth(ar934x_mii_port(0x10, mac_stored(0xbfff0000))),
    eth(ar934x_switch_port(mac_stored(0xbfff0000, 1)).phy_mask(0x8)),
    wmac(0xbfff1000, mac_at(0xbfff1002)),
    leds(bxu2000n_2_a1_leds),
    buttons(1, reset17_comfast_buttons),
    switch_phy4(0x10),
};

// Three complete six-byte addresses lie back to back: MAC 0 at offset 0x0, MAC 1 at 0x6 and the
// radio at 0xc, so none is derived by adding to another. nfc_mode comes before nand() so that the
// mode is chosen before the controller registers. MAC 1 has no PHY to ask, so its SGMII link is
// fixed at gigabit full duplex.
__initconst constexpr board_step dw33d_board[] = {
    flash(&m25p80_flash_data),
    leds(dw33d_leds),
    buttons(reset17_comfast_buttons),
    usb(),
    nfc_mode(1),
    nand(),
    pci(),
    wmac(0xbfff1000, mac_at(0xbfff000c)),
    gmac_qca955x(0x1),
    mdio_bus(kMdio0),
    mdio0_chip(&dw33d_ar8327_data),
    eth(eth_port(0)
            .if_mode(PHY_INTERFACE_MODE_RGMII)
            .phy_mask(0x1)
            .mdio(0)
            .pll_1000(0x56000000)
            .address(mac_stored(0xbfff0000))),
    eth(eth_port(1)
            .if_mode(PHY_INTERFACE_MODE_SGMII)
            .link(SPEED_1000)
            .full_duplex()
            .pll_1000(0x03000101)
            .address(mac_stored(0xbfff0006))),
};

// The two LNA pins are named before wmac(), so that they are in place when the radio registers.
// The port addresses are eight bytes apart, at 0xbfff0000 and 0xbfff0008, not six. MAC 0 can
// change speed and has a PLL word for each; MAC 1 is fixed at gigabit.
__initconst constexpr board_step dr344_board[] = {
    flash(&m25p80_flash_data),
    leds(dr344_leds),
    buttons(reset12_buttons),
    usb(),
    wmac_ext_lna(0, gpio_num{18}),
    wmac_ext_lna(1, gpio_num{19}),
    wmac(0xbfff1000),
    pci(),
    mdio0_chip(&dr344_ar8327_data),
    mdio_bus(kMdio1),
    mdio_bus(kMdio0),
    gmac_ar934x(0x41),
    eth(eth_port(0)
            .if_mode(PHY_INTERFACE_MODE_RGMII)
            .phy_mask(0x1)
            .mdio(0)
            .pll_10(0x1313)
            .pll_100(0x101)
            .pll_1000(0x0e000000)
            .address(mac_stored(0xbfff0000))),
    eth(eth_port(1).if_mode(PHY_INTERFACE_MODE_GMII).link(SPEED_1000).full_duplex().address(mac_stored(0xbfff0008))),
};

// All seven LED and buzzer pins are made outputs, but only 4, 11 and 14 have their function set to
// 0; the others keep what they had. The port addresses are stored eight bytes apart near
// 0xbf03f810, well away from the radio's calibration at 0xbfff1000.
__initconst constexpr board_step dr531_board[] = {
    flash(&m25p80_flash_data),
    gpio_dir(gpio_num{4}, true),
    gpio_dir(gpio_num{11}, true),
    gpio_dir(gpio_num{14}, true),
    gpio_dir(gpio_num{12}, true),
    gpio_dir(gpio_num{16}, true),
    gpio_dir(gpio_num{15}, true),
    gpio_dir(gpio_num{13}, true),
    gpio_out_func(gpio_num{4}, 0),
    gpio_out_func(gpio_num{11}, 0),
    gpio_out_func(gpio_num{14}, 0),
    leds(dr531_leds),
    buttons(reset17_buttons),
    gmac_ar933x(false, false),
    mdio_bus(kMdio0),
    eth(ar933x_phy4_port(mac_stored(0xbf03f818))),
    eth(ar933x_switch_port(mac_stored(0xbf03f810))),
    wmac(0xbfff1000),
    pci(),
    usb(),
    switch_phy4(0x10),
};

// One stored address serves four interfaces. If it ends in 0x20, the first radio gets 0x20, the
// PCI radio 0x21, MAC 1 0x1f and MAC 0 0x22. A changed offset must not collide with the other
// three.
constexpr u32 mercury_mac_base = 0xbf01fc00;
// The radio flag call comes before wmac() because it has to take effect before the radio
// registers. GPIO 15, 21, 22, 20 and 12 get non-zero functions, which hand them to signals inside
// the SoC. None of them may appear in mc_mac1200r_leds, whose LEDs need GPIO control.
__initconst constexpr board_step mc_mac1200r_board[] = {
    flash(&tplink_flash_data),
    leds(mc_mac1200r_leds),
    buttons(reset16_mercury_buttons),
    call(ath79_wmac_set_radio_flag2),
    wmac(0xbfff1000, mac_at(mercury_mac_base)),
    pci_wmac(0xbfff5000, mac_stored(mercury_mac_base, 1)),
    gmac_ar934x(0x40),
    mdio_bus(kMdio1),
    eth(ar934x_switch_port(mac_stored(mercury_mac_base, -1))),
    eth(ar934x_mii_port(0x10, mac_stored(mercury_mac_base, 2))),
    gpio_out_func(gpio_num{15}, 44),
    gpio_out_func(gpio_num{21}, 43),
    gpio_out_func(gpio_num{22}, 42),
    gpio_out_func(gpio_num{20}, 41),
    gpio_out_func(gpio_num{12}, 45),
    switch_phy4(0x10),
};

// The OMY boards: the ports one below the base and on it, the radio on it.
constexpr u32 omy_mac_base = 0xbf01fc00;
// For a stored address ending in 0x20, MAC 0 gets 0x1f while MAC 1 and the radio both get 0x20.
// The MAC 0 mask of 0x1 goes with the switch_phy4(0x1) that ends both OMY records.
__initconst constexpr board_step omy_ports[] = {
    gmac_ar934x(0x80),
    mdio_bus(kMdio1),
    eth(ar934x_mii_port(0x1, mac_stored(omy_mac_base, -1))),
    eth(ar934x_switch_port(mac_stored(omy_mac_base))),
    wmac(0xbfff1000, mac_at(omy_mac_base)),
};
// GPIO 4 switches the USB power. It must have function 0 before usb_power_on drives it, or the
// level would not reach the pin, and the power is turned on before the USB controller is
// registered.
__initconst constexpr board_step omy_g1_board[] = {
    gpio_func(0x2, 0x40),
    flash(&tplink_flash_data),
    leds(omy_g1_leds),
    buttons(1, reset17_comfast_buttons),
    gpio_out_func(gpio_num{4}, 0),
    steps(omy_ports),
    gpio_out_func(gpio_num{4}, 0),
    usb_power_on(gpio_num{4}),
    usb(),
    switch_phy4(0x1),
};
// The OMY-G1 sequence without USB, so GPIO 4 is left alone here.
__initconst constexpr board_step omy_x1_board[] = {
    gpio_func(0x2, 0x40),
    flash(&tplink_flash_data),
    leds(omy_x1_leds),
    buttons(1, reset17_comfast_buttons),
    steps(omy_ports),
    switch_phy4(0x1),
};

// Addresses from the boot loader's environment: each lookup into its own
// zeroed buffer, so a missing key leaves that address zero (the port
// random) whatever the other keys hold.
__initdata u8 qihoo_wlan_mac[6], qihoo_lan_mac[6], qihoo_wan_mac[6];
// The result is dropped on purpose: a failed lookup leaves the buffer zero, and that is the signal
// for a missing address. The record holds only the buffer's location, fixed at compile time, so
// this call has to run before the wmac step that reads it.
void __init qihoo_c301_wlan_mac() { (void)ath79_mac_env_lookup_f("wlan24mac=", qihoo_wlan_mac); }
// Must run before the two eth steps. The LAN address goes to MAC 1, the port on the switch, and
// the WAN address to MAC 0. The lookups are independent, so a missing lanmac does not stop wanmac
// from being read.
void __init qihoo_c301_port_macs() {
  (void)ath79_mac_env_lookup_f("lanmac=", qihoo_lan_mac);
  (void)ath79_mac_env_lookup_f("wanmac=", qihoo_wan_mac);
}
// GPIO 1, 2, 3 and 12 are given to signals inside the SoC, so they are not in the LED table. GPIO
// 18 starts low and is exported, which lets user space switch the Ethernet LEDs through sysfs.
// Each call() sits just ahead of the steps that need the addresses it fetches, and USB power on
// GPIO 19 comes before usb().
__initconst constexpr board_step qihoo_c301_board[] = {
    flash_pair(&m25p80_flash_data),
    gpio_func(0x2, 0),
    gpio_out_func(gpio_num{1}, 45),
    gpio_out_func(gpio_num{2}, 42),
    gpio_out_func(gpio_num{3}, 43),
    gpio_out_func(gpio_num{12}, 7),
    gpio_out(gpio_num{18}, GPIOF_OUT_INIT_LOW | GPIOF_EXPORT, "Ethernet LED enable"),
    leds(qihoo_c301_leds),
    buttons(reset16_buttons),
    wmac_ext_lna(0, gpio_num{14}),
    wmac_ext_lna(1, gpio_num{15}),
    call(qihoo_c301_wlan_mac),
    wmac(0xbfff1000, mac_found(qihoo_wlan_mac)),
    pci(),
    call(qihoo_c301_port_macs),
    gmac_ar934x(0xc0),
    mdio_bus(kMdio1),
    eth(ar934x_switch_port(mac_found(qihoo_lan_mac))),
    eth(ar934x_mii_port(0x1, mac_found(qihoo_wan_mac))),
    usb_power_on(gpio_num{19}),
    usb(),
    switch_phy4(0x1),
};

// The power line driven low once it is this board's.
void __init smart_300_power() {
  // If the request fails, the line belongs to someone else and is left untouched. The raw call
  // ignores any active-low setting, so 0 is the electrical low level. The GPIO is not released
  // afterwards, so no later code can claim it and change the level.
  if (gpio_request(14, "power") == 0) (void)gpiod_direction_output_raw(gpio_to_desc(14), 0);
}
// The radio uses the stored address itself and the ports its two neighbours: with a last byte of
// 0x20, MAC 0 gets 0x1f, the radio 0x20 and MAC 1 0x21.
constexpr u32 smart_300_mac_base = 0xbf01fc00;
// The PHY mask 0x10 appears in the MAC 0 port and in switch_phy4, and the two must stay equal.
__initconst constexpr board_step smart_300_board[] = {
    leds(smart_300_leds),
    buttons(1, reset17_buttons),
    flash(&tplink_flash_data),
    gmac_ar934x(0x40),
    mdio_bus(kMdio1),
    eth(ar934x_mii_port(0x10, mac_stored(smart_300_mac_base, -1))),
    eth(ar934x_switch_port(mac_stored(smart_300_mac_base, 1))),
    wmac(0xbfff1000, mac_at(smart_300_mac_base)),
    call(smart_300_power),
    switch_phy4(0x10),
};

// The SR3200 and XD3200: one switch behind MAC 0, each board with the LEDs
// the switch drives.
template <size_t N>
constexpr ar8327_platform_data sr3200_switch(const ar8327_led_info (&leds)[N]) {
  // Starts from data with a single SGMII pad and the shared LED control words, then adds the
  // board's own LED list.
  ar8327_platform_data d = ath79_ar8327_data(&sr3200_pad0, nullptr, &sr3200_ar8327_leds);
  // The count is taken from the array's type, so it cannot drift from the table: 5 for the SR3200
  // and 2 for the XD3200.
  d.num_leds = N;
  // Only a pointer is kept, so the table must outlive the returned data. The namespace-scope
  // arrays passed below do; a local array would not.
  d.leds = leds;
  return d;
}
// Not placed in an init section as the records are, so the pointer given to mdio0_chip stays valid
// after init memory is released.
const ar8327_platform_data sr3200_ar8327_data = sr3200_switch(sr3200_switch_leds);
const ar8327_platform_data xd3200_ar8327_data = sr3200_switch(xd3200_switch_leds);
// Both boards have their SoC LEDs on GPIO 1 and 19, so the pins are prepared here and each record
// adds its own names afterwards. MAC 0 is the only port: its link to the switch is fixed at
// gigabit full duplex. The port uses MDIO bus 0, which each board registers before these steps.
__initconst constexpr board_step sr3200_common[] = {
    eth(eth_port(0)
            .if_mode(PHY_INTERFACE_MODE_SGMII)
            .phy_mask(0x1)
            .link(SPEED_1000)
            .full_duplex()
            .mdio(0)
            .address(mac_stored(0xbfff0000))),
    wmac(0xbfff1000),
    pci_wmac(0xbfff5000),
    gpio_dir(gpio_num{1}, true),
    gpio_dir(gpio_num{19}, true),
    gpio_level(gpio_num{1}, true),
    gpio_level(gpio_num{19}, true),
    gpio_out_func(gpio_num{1}, 0),
    gpio_out_func(gpio_num{19}, 0),
    buttons(reset2_buttons),
};
__initconst constexpr board_step sr3200_board[] = {
    flash(&m25p80_flash_data), mdio_bus(kMdio0), mdio0_chip(&sr3200_ar8327_data), steps(sr3200_common),
    leds(sr3200_leds),         usb(),
};
// Differs from the SR3200 in its switch data and LEDs, and it registers no USB.
__initconst constexpr board_step xd3200_board[] = {
    flash(&m25p80_flash_data), mdio_bus(kMdio0), mdio0_chip(&xd3200_ar8327_data), steps(sr3200_common),
    leds(xd3200_leds),
};

// The ports have separate stored addresses, six bytes apart at 0xbfff0000 and 0xbfff0006. The MAC
// 1 port is written out because it sets duplex but no speed, which ar933x_switch_port would fix at
// gigabit. Among the LED pins, just GPIO 4 has its function changed; all seven are made outputs
// before the LEDs register.
__initconst constexpr board_step zbt_we1526_board[] = {
    flash(&m25p80_flash_data),
    gpio_func(0, 0x40),
    gpio_out_func(gpio_num{4}, 0),
    gpio_dir(gpio_num{13}, true),
    gpio_dir(gpio_num{16}, true),
    gpio_dir(gpio_num{15}, true),
    gpio_dir(gpio_num{14}, true),
    gpio_dir(gpio_num{11}, true),
    gpio_dir(gpio_num{4}, true),
    gpio_dir(gpio_num{12}, true),
    leds(zbt_we1526_leds),
    buttons(reset17_buttons),
    gmac_ar933x(false, false),
    mdio_bus(kMdio0),
    eth(eth_port(1).if_mode(PHY_INTERFACE_MODE_GMII).full_duplex().address(mac_stored(0xbfff0000))),
    eth(ar933x_phy4_port(mac_stored(0xbfff0006))),
    wmac(0xbfff1000),
    usb(),
    switch_phy4(0x10),
};

}  // namespace

// Each line ties a setup name to its record. They stand outside the unnamed namespace, so it does
// not confine the setup names to this file, while the records inside it stay private. A new board
// needs a record above and a line here.
ATH79_BOARD_SETUP(ap90q_setup, ap90q_board);
ATH79_BOARD_SETUP(cpe830_setup, cpe830_board);
ATH79_BOARD_SETUP(cf_e316n_v2_setup, cf_e316n_v2_board);
ATH79_BOARD_SETUP(cf_e320n_v2_setup, cf_e320n_v2_board);
ATH79_BOARD_SETUP(cf_e520n_setup, cf_e520n_board);
ATH79_BOARD_SETUP(cf_e530n_setup, cf_e530n_board);
ATH79_BOARD_SETUP(cf_e380ac_v1_setup, cf_e380ac_v1_board);
ATH79_BOARD_SETUP(cf_e380ac_v2_setup, cf_e380ac_v2_board);
ATH79_BOARD_SETUP(cpe870_setup, cpe870_board);
ATH79_BOARD_SETUP(bxu2000n_2_a1_setup, bxu2000n_2_a1_board);
ATH79_BOARD_SETUP(dw33d_setup, dw33d_board);
ATH79_BOARD_SETUP(dr344_setup, dr344_board);
ATH79_BOARD_SETUP(dr531_setup, dr531_board);
ATH79_BOARD_SETUP(mc_mac1200r_setup, mc_mac1200r_board);
ATH79_BOARD_SETUP(omy_g1_setup, omy_g1_board);
ATH79_BOARD_SETUP(omy_x1_setup, omy_x1_board);
ATH79_BOARD_SETUP(qihoo_c301_setup, qihoo_c301_board);
ATH79_BOARD_SETUP(smart_300_setup, smart_300_board);
ATH79_BOARD_SETUP(sr3200_setup, sr3200_board);
ATH79_BOARD_SETUP(xd3200_setup, xd3200_board);
ATH79_BOARD_SETUP(zbt_we1526_setup, zbt_we1526_board);
