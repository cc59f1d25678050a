// TP-LINK boards whose SoC carries the built-in switch and the radio: the
// GMAC configuration of the single-chip parts, the MAC base at 0xbf01fc00
// (0xbf00fc00 on the TL-WDR6500 v2) and the radio's calibration at
// 0xbfff1000. The ports take the base or a neighbour of it as each board
// has them labelled.
#include <veska/gpio.h>
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/phy.h>
#include <veska/platform_device.h>
#include <mips/mach-ath79/ath79.h>
#include <mips/mach-ath79/boards.h>
#include <mips/mach-ath79/dev-board.h>
#include "board_desc.h"
#include "board_helpers.h"

using namespace ath79_board;

namespace {

// The two MAC bases are 0x10000, one 64 KiB block, apart. tl_mac() is tied to the first, so the
// TL-WDR6500 v2 has to call mac_stored() with its own base.
constexpr u32 tl_mac_base = 0xbf01fc00, tl_wdr6500_v2_mac_base = 0xbf00fc00, tl_wmac_cal = 0xbfff1000;

// Ends with nullptr because the flash record holds just a pointer to the list and no length.
const char *const tl_64k_part_probes[] = {"tp-link-64k", nullptr};
// Used by the TL-WDR6500 v2 alone; the other boards take tplink_flash_data. With no fixed parts
// given, the partitions come from the "tp-link-64k" parser.
const spi_flash_board_data tl_64k_flash_data = {
    .name = nullptr, .parts = nullptr, .nr_parts = 0, .type = "m25p80", .part_probes = tl_64k_part_probes};

// The address stored at the base + k.
constexpr mac_source tl_mac(int k) { return mac_stored(tl_mac_base, k); }
// The switch's CPU port: GE1 in GMII, full duplex.
constexpr eth_port tl_switch_port(mac_source m) {
  // Leaves the speed open and returns the port by value, so a caller can go on adding to it: the
  // TL-WR810N and TL-WDR6500 v2 append .link(SPEED_1000), the others use it as it is.
  return eth_port(1).if_mode(PHY_INTERFACE_MODE_GMII).full_duplex().address(m);
}
// GE0 in MII on the switch's fifth PHY, taken out of the switch.
constexpr eth_port tl_phy4_port(mac_source m) {
  // PHYs count from 0, so the fifth is address 4 and its mask 1 << 4 = 0x10. The link is fixed at
  // 100 Mbit/s full duplex. Each board using this port also has a switch_phy4() step, which must
  // be kept with it: the PHY can't serve GE0 and the switch at once.
  return eth_port(0).if_mode(PHY_INTERFACE_MODE_MII).phy_mask(0x10).link(SPEED_100).full_duplex().address(m);
}
// The calibration address is the same on all boards here, the TL-WDR6500 v2 included, even though
// its MAC base differs.
constexpr board_step tl_wmac(mac_source m) { return wmac(tl_wmac_cal, m); }

// ---- the 3G routers and pocket routers ------------------------------------

constexpr led_gpio_desc tl_mr11u_leds[] = {led("tp-link:green:3g", gpio_num{27}, kActiveLow),
                                           led("tp-link:green:wlan", gpio_num{26}, kActiveLow),
                                           led("tp-link:green:lan", gpio_num{17}, kActiveLow)};
// Both buttons read high when pressed. With kActiveLow they would seem held down while untouched.
constexpr polled_button_desc tl_mr11u_buttons[] = {key("reset", gpio_num{11}, kKeyRestart, kActiveHigh),
                                                   key("wps", gpio_num{20}, kKeyWps, kActiveHigh)};
// Shared by six boards: the TL-MR3040, TL-MR10U, TL-WR703N, TL-WR710N, TL-WA7210N v2 and TL-WR802N
// v1. Give a board its own table rather than change the pin or polarity here.
constexpr polled_button_desc tl_reset11_buttons[] = {key("reset", gpio_num{11}, kKeyRestart, kActiveHigh)};
// sw1 and sw2 are declared with slide() and no polarity, so they follow that helper's default. The
// TL-MR3020 and TL-WR720N v3 have the same two labels as key() entries with kActiveHigh; the forms
// aren't interchangeable.
constexpr polled_button_desc tl_mr3040_v2_buttons[] = {
    key("reset", gpio_num{11}, kKeyRestart, kActiveHigh), slide("sw1", gpio_num{19}, kKeyButton0),
    slide("sw2", gpio_num{20}, kKeyButton1)};

// Used by the boards built on tl_wr703n_front and by the TL-WR720N v3.
constexpr led_gpio_desc tl_blue_system_leds[] = {led("tp-link:blue:system", gpio_num{27}, kActiveLow)};
// Same lamp name and GPIO 27 as the table above but the opposite polarity: this one lights when
// the pin is high. Merging the two would leave one group of boards with an inverted lamp.
constexpr led_gpio_desc tl_mr13u_leds[] = {led("tp-link:blue:system", gpio_num{27}, kActiveHigh)};
// The mode switch is on 6 and 7 here, not on 18 and 20 as on the TL-MR3020 and TL-WR720N v3.
constexpr polled_button_desc tl_mr13u_buttons[] = {key("reset", gpio_num{11}, kKeyRestart, kActiveHigh),
                                                   key("sw1", gpio_num{6}, kKeyButton0, kActiveHigh),
                                                   key("sw2", gpio_num{7}, kKeyButton1, kActiveHigh)};

// The WLAN lamp on GPIO 0 is the only one lit by a high level; the other three light when their
// pin is low.
constexpr led_gpio_desc tl_mr3020_leds[] = {led("tp-link:green:3g", gpio_num{27}, kActiveLow),
                                            led("tp-link:green:wlan", gpio_num{0}, kActiveHigh),
                                            led("tp-link:green:lan", gpio_num{17}, kActiveLow),
                                            led("tp-link:green:wps", gpio_num{26}, kActiveLow)};
// GPIO 11, the reset button on many of these boards, reports kKeyWps here, and no entry in the
// table reports kKeyRestart.
constexpr polled_button_desc tl_mr3020_buttons[] = {
    key("wps", gpio_num{11}, kKeyWps, kActiveHigh), key("sw1", gpio_num{18}, kKeyButton0, kActiveHigh),
    key("sw2", gpio_num{20}, kKeyButton1, kActiveHigh)};

// Two lamps of each polarity: to light all four, GPIO 0 and 1 go high while 17 and 27 go low.
constexpr led_gpio_desc tl_wa701nd_v2_leds[] = {led("tp-link:green:wlan", gpio_num{0}, kActiveHigh),
                                                led("tp-link:green:qss", gpio_num{1}, kActiveHigh),
                                                led("tp-link:green:lan", gpio_num{17}, kActiveLow),
                                                led("tp-link:green:system", gpio_num{27}, kActiveLow)};
// GPIO 26 is an input on this board. On the TL-MR3020 and TL-MR11U the same pin drives a lamp, so
// their LED tables must not be used with these buttons.
constexpr polled_button_desc tl_wa701nd_v2_buttons[] = {key("reset", gpio_num{11}, kKeyRestart, kActiveHigh),
                                                        key("qss", gpio_num{26}, kKeyWps, kActiveHigh)};

// Same pins as the TL-MR3020, but GPIO 11 reports kKeyRestart instead of kKeyWps.
constexpr polled_button_desc tl_wr720n_v3_buttons[] = {key("reset", gpio_num{11}, kKeyRestart, kActiveHigh),
                                                       key("sw1", gpio_num{18}, kKeyButton0, kActiveHigh),
                                                       key("sw2", gpio_num{20}, kKeyButton1, kActiveHigh)};

// What the TL-MR11U and both TL-MR3040 versions share; each adds its buttons and USB power pin.
// The mask 0x30 has bits 4 and 5 set, part of the 0xf8 (bits 3 to 7) that tl_wr741nd_v4_common
// passes in the same place. GE0 and the radio use the same address, the base.
__initconst constexpr board_step tl_mr11u_common[] = {
    gpio_func(0, 0x30),
    gmac_ar933x(false, false),
    flash(&tplink_flash_data),
    leds(tl_mr11u_leds),
    usb(),
    mdio_bus(kMdio0),
    eth(eth_port(0).address(tl_mac(0))),
    tl_wmac(tl_mac(0)),
};

// The pocket routers: one port on the base, a second one below it where
// the board has it; the USB port powered from a GPIO of each board's.
__initconst constexpr board_step tl_wr703n_front[] = {gmac_ar933x(false, false), flash(&tplink_flash_data),
                                                      leds(tl_blue_system_leds), buttons(-1, tl_reset11_buttons)};

// The four signal lamps make one bar but differ in polarity: a full bar needs GPIO 0 and 1 high
// and 27 and 26 low. Code that drives the pins directly can't treat them as one group.
constexpr led_gpio_desc tl_wa7210n_v2_leds[] = {
    led("tp-link:green:lan", gpio_num{17}, kActiveLow),     led("tp-link:green:signal1", gpio_num{0}, kActiveHigh),
    led("tp-link:green:signal2", gpio_num{1}, kActiveHigh), led("tp-link:green:signal3", gpio_num{27}, kActiveLow),
    led("tp-link:green:signal4", gpio_num{26}, kActiveLow),
};

// Two security lamps, red on 11 and green on 15, both lit by a high level, while the other three
// light on a low one.
constexpr led_gpio_desc tl_wa801nd_v3_leds[] = {
    led("tp-link:green:system", gpio_num{13}, kActiveLow),    led("tp-link:green:lan", gpio_num{3}, kActiveLow),
    led("tp-link:green:wlan", gpio_num{12}, kActiveLow),      led("tp-link:red:security", gpio_num{11}, kActiveHigh),
    led("tp-link:green:security", gpio_num{15}, kActiveHigh),
};
constexpr polled_button_desc tl_reset2_wifi1_buttons[] = {key("Reset button", gpio_num{2}, kKeyRestart, kActiveLow),
                                                          key("WIFI button", gpio_num{1}, kKeyRfkill, kActiveLow)};

// The LAN pins run backwards, lan1 on 17 down to lan4 on 14. The system lamp alone is active high.
constexpr led_gpio_desc tl_wdr6500_v2_leds[] = {
    led("tp-link:green:lan1", gpio_num{17}, kActiveLow), led("tp-link:green:lan2", gpio_num{16}, kActiveLow),
    led("tp-link:green:lan3", gpio_num{15}, kActiveLow), led("tp-link:green:lan4", gpio_num{14}, kActiveLow),
    led("tp-link:green:wan", gpio_num{18}, kActiveLow),  led("tp-link:white:system", gpio_num{21}, kActiveHigh),
};
constexpr polled_button_desc tl_wdr6500_v2_buttons[] = {key("Reset button", gpio_num{1}, kKeyRestart, kActiveLow)};

// LAN 1 to 3 light on a high level but LAN 4 on a low one: with all four lit, GPIO 14, 15 and 16
// are high and 17 is low. The common steps, which come before leds(), first return the
// LED-function pins to GPIO use; without that the switch could go on driving them.
constexpr led_gpio_desc tl_wr741nd_v4_leds[] = {
    led("tp-link:green:lan1", gpio_num{14}, kActiveHigh),  led("tp-link:green:lan2", gpio_num{15}, kActiveHigh),
    led("tp-link:green:lan3", gpio_num{16}, kActiveHigh),  led("tp-link:green:lan4", gpio_num{17}, kActiveLow),
    led("tp-link:green:qss", gpio_num{1}, kActiveHigh),    led("tp-link:green:system", gpio_num{27}, kActiveLow),
    led("tp-link:green:wan", gpio_num{13}, kActiveHigh),   led("tp-link:green:wlan", gpio_num{0}, kActiveHigh),
};
// WPS is on GPIO 26, which is the 3G lamp on the TL-MR3220 v2, so the two boards need separate
// button tables despite sharing most of their setup.
constexpr polled_button_desc tl_wr741nd_v4_buttons[] = {key("reset", gpio_num{11}, kKeyRestart, kActiveHigh),
                                                        key("WPS", gpio_num{26}, kKeyWps, kActiveHigh)};
// The eight lamps of the TL-WR741ND v4 with the same pins and polarities, plus the 3G lamp on GPIO
// 26. A correction to one of the eight probably applies to both tables.
constexpr led_gpio_desc tl_mr3220_v2_leds[] = {
    led("tp-link:green:lan1", gpio_num{14}, kActiveHigh), led("tp-link:green:lan2", gpio_num{15}, kActiveHigh),
    led("tp-link:green:lan3", gpio_num{16}, kActiveHigh), led("tp-link:green:lan4", gpio_num{17}, kActiveLow),
    led("tp-link:green:qss", gpio_num{1}, kActiveHigh),   led("tp-link:green:system", gpio_num{27}, kActiveLow),
    led("tp-link:green:wan", gpio_num{13}, kActiveHigh),  led("tp-link:green:wlan", gpio_num{0}, kActiveHigh),
    led("tp-link:green:3g", gpio_num{26}, kActiveHigh),
};
// GPIO 11 reports WPS here and kKeyRestart on the TL-WR741ND v4. There is no restart button in
// this table.
constexpr polled_button_desc tl_mr3220_v2_buttons[] = {key("WPS", gpio_num{11}, kKeyWps, kActiveHigh),
                                                       key("WIFI button", gpio_num{24}, kKeyRfkill, kActiveHigh)};

// Shared by the TL-WR802N v1 and the TL-WR810N.
constexpr led_gpio_desc tl_blue_system13_leds[] = {led("tp-link:blue:system", gpio_num{13}, kActiveLow)};
// The switch lines are crossed against their numbers: switch_b0 is on GPIO 1 and switch_b1 on GPIO
// 0. Sorting them by pin would swap the two codes and so the positions read from them.
constexpr polled_button_desc tl_wr810n_buttons[] = {key("reset", gpio_num{12}, kKeyRestart, kActiveLow),
                                                    slide("switch_b0", gpio_num{1}, kKeyButton0),
                                                    slide("switch_b1", gpio_num{0}, kKeyButton1)};

// The LAN pins aren't a run: lan1 to lan3 go down from 16 to 14, then lan4 jumps to 11, because 13
// is the WLAN lamp and 12 the reset button.
constexpr led_gpio_desc tl_wr841n_v9_leds[] = {
    led("tp-link:green:lan1", gpio_num{16}, kActiveLow), led("tp-link:green:lan2", gpio_num{15}, kActiveLow),
    led("tp-link:green:lan3", gpio_num{14}, kActiveLow), led("tp-link:green:lan4", gpio_num{11}, kActiveLow),
    led("tp-link:green:qss", gpio_num{3}, kActiveLow), led("tp-link:green:wan", gpio_num{4}, kActiveLow),
    led("tp-link:green:wlan", gpio_num{13}, kActiveLow),
};
// The seven lamps of the v9 unchanged, plus system on GPIO 1 and wan_status on GPIO 2.
constexpr led_gpio_desc tl_wr841n_v11_leds[] = {
    led("tp-link:green:lan1", gpio_num{16}, kActiveLow),      led("tp-link:green:lan2", gpio_num{15}, kActiveLow),
    led("tp-link:green:lan3", gpio_num{14}, kActiveLow),      led("tp-link:green:lan4", gpio_num{11}, kActiveLow),
    led("tp-link:green:qss", gpio_num{3}, kActiveLow),        led("tp-link:green:system", gpio_num{1}, kActiveLow),
    led("tp-link:green:wan", gpio_num{4}, kActiveLow),        led("tp-link:green:wan_status", gpio_num{2}, kActiveLow),
    led("tp-link:green:wlan", gpio_num{13}, kActiveLow),
};
// Fits the TL-WR841N v9 and v11 only. On the TL-WR842N v3, which shares their port setup, pins 12
// and 17 are the lan1 and wps lamps.
constexpr polled_button_desc tl_wr841n_v9_buttons[] = {key("Reset button", gpio_num{12}, kKeyRestart, kActiveLow),
                                                       key("WIFI button", gpio_num{17}, kKeyRfkill, kActiveLow)};
// The WAN lamp is two entries, green on 11 and red on 4, both lit by a low level. They are
// separate pins, so both can be on together.
constexpr led_gpio_desc tl_wr842n_v3_leds[] = {
    led("tp-link:green:lan1", gpio_num{12}, kActiveLow), led("tp-link:green:lan2", gpio_num{13}, kActiveLow),
    led("tp-link:green:lan3", gpio_num{14}, kActiveLow), led("tp-link:green:lan4", gpio_num{15}, kActiveLow),
    led("tp-link:green:wan", gpio_num{11}, kActiveLow), led("tp-link:red:wan", gpio_num{4}, kActiveLow),
    led("tp-link:green:wlan", gpio_num{3}, kActiveLow), led("tp-link:green:system", gpio_num{2}, kActiveLow),
    led("tp-link:green:3g", gpio_num{16}, kActiveLow), led("tp-link:green:wps", gpio_num{17}, kActiveLow),
};
// The buttons sit on 1 and 0, as the v9's button pins are taken by lamps here.
constexpr polled_button_desc tl_wr842n_v3_buttons[] = {key("Reset button", gpio_num{1}, kKeyRestart, kActiveLow),
                                                       key("WIFI button", gpio_num{0}, kKeyRfkill, kActiveLow)};

// Both GMAC configuration bits set, the LED-function pins 3-7 back to GPIO.
__initconst constexpr board_step tl_wr741nd_v4_common[] = {
    gmac_ar933x(true, true),
    gpio_func(0, 0xf8),
    flash(&tplink_flash_data),
    mdio_bus(kMdio0),
    eth(eth_port(1).address(tl_mac(-1))),
    eth(eth_port(0).address(tl_mac(1))),
    tl_wmac(tl_mac(0)),
};

// Shared by the TL-WR841N v9 and v11 and the TL-WR842N v3. GE1, the switch side, and the radio
// both use the base; GE0 on PHY 4 takes base + 1. For a stored address ending in 10 that gives 10,
// 10 and 11. The mask given to switch_phy4() is the one in tl_phy4_port(), bit 4, and the two must
// stay in agreement.
__initconst constexpr board_step tl_wr841n_v9_common[] = {
    flash(&tplink_flash_data),    gmac_ar933x(false, false),  mdio_bus(kMdio0),       eth(tl_switch_port(tl_mac(0))),
    eth(tl_phy4_port(tl_mac(1))), tl_wmac(tl_mac(0)), switch_phy4(0x10),
};

// The USB controller comes in through the common steps, so only the power pin, GPIO 8, is added
// here.
__initconst constexpr board_step tl_mr11u_board[] = {steps(tl_mr11u_common), buttons(-1, tl_mr11u_buttons),
                                                     usb_power_on(gpio_num{8})};
// GPIO 18 powers the USB port, not GPIO 8 as on the TL-MR11U.
__initconst constexpr board_step tl_mr3040_board[] = {steps(tl_mr11u_common), buttons(-1, tl_reset11_buttons),
                                                      usb_power_on(gpio_num{18})};
// Differs from the first TL-MR3040 only in its buttons, which add the slide switch.
__initconst constexpr board_step tl_mr3040_v2_board[] = {steps(tl_mr11u_common), buttons(-1, tl_mr3040_v2_buttons),
                                                         usb_power_on(gpio_num{18})};

// Written out rather than built on tl_mr11u_common: it has its own lamp and no gpio_func() step. A
// change to the common steps doesn't reach this board.
__initconst constexpr board_step tl_mr13u_board[] = {
    gmac_ar933x(false, false),   flash(&tplink_flash_data),
    leds(tl_mr13u_leds), buttons(-1, tl_mr13u_buttons),
    usb_power_on(gpio_num{18}),    usb(),
    mdio_bus(kMdio0),         eth(eth_port(0).address(tl_mac(0))),
    tl_wmac(tl_mac(0)),
};
// The same sequence as the TL-MR13U with its own lamps and buttons, and USB power on GPIO 8
// instead of 18.
__initconst constexpr board_step tl_mr3020_board[] = {
    gmac_ar933x(false, false),    flash(&tplink_flash_data),
    leds(tl_mr3020_leds), buttons(-1, tl_mr3020_buttons),
    usb_power_on(gpio_num{8}),      usb(),
    mdio_bus(kMdio0),          eth(eth_port(0).address(tl_mac(0))),
    tl_wmac(tl_mac(0)),
};

// The second port has no address of its own: it gets a random one.
__initconst constexpr board_step tl_wa701nd_v2_board[] = {
    gmac_ar933x(false, false),
    leds(tl_wa701nd_v2_leds),
    buttons(-1, tl_wa701nd_v2_buttons),
    usb_power_on(gpio_num{8}),
    usb(),
    flash(&tplink_flash_data),
    mdio_bus(kMdio0),
    eth(eth_port(0).address(tl_mac(0))),
    eth(eth_port(1)),
    tl_wmac(tl_mac(0)),
};

// The AR933x has no PCI host: the registration reports it and nothing
// more happens.
__initconst constexpr board_step tl_wa7210n_v2_board[] = {
    buttons(-1, tl_reset11_buttons),
    leds(tl_wa7210n_v2_leds),
    gpio_func(0x1c, 0),
    gmac_ar933x(false, false),
    eth(eth_port(0).address(tl_mac(-1))),
    eth(eth_port(1).address(tl_mac(1))),
    mdio_bus(kMdio0),
    tl_wmac(tl_mac(0)),
    flash(&tplink_flash_data),
    pci(),
};

// The ports, radio and PHY-4 steps match tl_wr841n_v9_common but are spelled out here, so a change
// to that table has to be repeated if it should apply to this board as well.
__initconst constexpr board_step tl_wa801nd_v3_board[] = {
    flash(&tplink_flash_data),
    gmac_ar933x(false, false),
    mdio_bus(kMdio0),
    eth(tl_switch_port(tl_mac(0))),
    eth(tl_phy4_port(tl_mac(1))),
    tl_wmac(tl_mac(0)),
    leds(tl_wa801nd_v3_leds),
    buttons(1, tl_reset2_wifi1_buttons),
    switch_phy4(0x10),
};

// GE0 on the switch's fifth PHY of MDIO bus 1, in MII.
__initconst constexpr board_step tl_wdr6500_v2_board[] = {
    flash(&tl_64k_flash_data),
    gmac_ar933x(false, false),
    mdio_bus(kMdio1),
    eth(eth_port(0)
            .mdio(1)
            .if_mode(PHY_INTERFACE_MODE_MII)
            .phy_mask(0x10)
            .address(mac_stored(tl_wdr6500_v2_mac_base, 1))),
    eth(tl_switch_port(mac_stored(tl_wdr6500_v2_mac_base, 0)).link(SPEED_1000)),
    tl_wmac(mac_stored(tl_wdr6500_v2_mac_base, -1)),
    pci(),
    usb(),
    leds(tl_wdr6500_v2_leds),
    buttons(1, tl_wdr6500_v2_buttons),
    switch_phy4(0x10),
};

// GE0 and the radio both use the base address. Apart from the USB power pin, 18 here and 8 there,
// this is the TL-WR703N.
__initconst constexpr board_step tl_mr10u_board[] = {
    steps(tl_wr703n_front), usb_power_on(gpio_num{18}), usb(), mdio_bus(kMdio0), eth(eth_port(0).address(tl_mac(0))),
    tl_wmac(tl_mac(0)),
};
__initconst constexpr board_step tl_wr703n_board[] = {
    steps(tl_wr703n_front), usb_power_on(gpio_num{8}), usb(), mdio_bus(kMdio0), eth(eth_port(0).address(tl_mac(0))),
    tl_wmac(tl_mac(0)),
};
// The TL-WR703N with a second port: GE1 takes the address one below the base, so it doesn't clash
// with GE0 and the radio, which share the base.
__initconst constexpr board_step tl_wr710n_board[] = {
    steps(tl_wr703n_front),
    usb_power_on(gpio_num{8}),
    usb(),
    mdio_bus(kMdio0),
    eth(eth_port(0).address(tl_mac(0))),
    eth(eth_port(1).address(tl_mac(-1))),
    tl_wmac(tl_mac(0)),
};

// Counts upwards instead: for a stored address ending in 10 the radio has 10, GE0 11 and GE1 12.
// It can't start from tl_wr703n_front because that already brings in the single-button table.
__initconst constexpr board_step tl_wr720n_v3_board[] = {
    gmac_ar933x(false, false),
    flash(&tplink_flash_data),
    leds(tl_blue_system_leds),
    buttons(-1, tl_wr720n_v3_buttons),
    usb_power_on(gpio_num{8}),
    usb(),
    mdio_bus(kMdio0),
    eth(eth_port(0).address(tl_mac(1))),
    eth(eth_port(1).address(tl_mac(2))),
    tl_wmac(tl_mac(0)),
};

// The lamp step has to follow the common steps, which free the pins it uses. Those steps also
// spread the addresses: GE1 at base - 1, the radio at the base, GE0 at base + 1.
__initconst constexpr board_step tl_wr741nd_v4_board[] = {steps(tl_wr741nd_v4_common), leds(tl_wr741nd_v4_leds),
                                                          buttons(1, tl_wr741nd_v4_buttons)};
// Adds USB, powered from GPIO 8, to the TL-WR741ND v4 setup.
__initconst constexpr board_step tl_mr3220_v2_board[] = {steps(tl_wr741nd_v4_common), usb_power_on(gpio_num{8}), usb(),
                                                         leds(tl_mr3220_v2_leds), buttons(1, tl_mr3220_v2_buttons)};

// One Ethernet port only, GE0 on PHY 4; there is no step for GE1. switch_phy4() is called without
// a mask here, so it runs with the helper's default.
__initconst constexpr board_step tl_wr802n_v1_board[] = {
    flash(&tplink_flash_data),      gmac_ar933x(false, false),  mdio_bus(kMdio0),
    eth(tl_phy4_port(tl_mac(1))),   tl_wmac(tl_mac(0)), leds(tl_blue_system13_leds),
    buttons(1, tl_reset11_buttons), switch_phy4(),
};

// GE1 is fixed at 1000 Mbit/s towards the switch while GE0 stays at the 100 Mbit/s set in
// tl_phy4_port(). The three addresses differ: GE1 base - 1, radio base, GE0 base + 1. USB power is
// on GPIO 11, the reset input of many boards above, so tl_reset11_buttons must not be used here.
__initconst constexpr board_step tl_wr810n_board[] = {
    gmac_ar933x(false, false),
    flash(&tplink_flash_data),
    leds(tl_blue_system13_leds),
    buttons(-1, tl_wr810n_buttons),
    mdio_bus(kMdio0),
    eth(tl_phy4_port(tl_mac(1))),
    eth(tl_switch_port(tl_mac(-1)).link(SPEED_1000)),
    tl_wmac(tl_mac(0)),
    usb_power_on(gpio_num{11}),
    usb(),
    switch_phy4(0x10),
};

// The v9 and v11 differ in the LED table alone.
__initconst constexpr board_step tl_wr841n_v9_board[] = {steps(tl_wr841n_v9_common), leds(tl_wr841n_v9_leds),
                                                         buttons(1, tl_wr841n_v9_buttons)};
__initconst constexpr board_step tl_wr841n_v11_board[] = {steps(tl_wr841n_v9_common), leds(tl_wr841n_v11_leds),
                                                          buttons(1, tl_wr841n_v9_buttons)};
// Unlike the two TL-WR841N boards it has USB, but no power pin is switched for it in this table.
__initconst constexpr board_step tl_wr842n_v3_board[] = {steps(tl_wr841n_v9_common), leds(tl_wr842n_v3_leds),
                                                         buttons(1, tl_wr842n_v3_buttons), usb()};

}  // namespace

// Each line ties one setup name to one table. Tables of any length go through the same macro, so a
// wrong pairing would still build and then drive another board's pins; check both names when
// adding a board.
ATH79_BOARD_SETUP(tl_mr11u_setup, tl_mr11u_board);
ATH79_BOARD_SETUP(tl_mr3040_setup, tl_mr3040_board);
ATH79_BOARD_SETUP(tl_mr3040_v2_setup, tl_mr3040_v2_board);
ATH79_BOARD_SETUP(tl_mr13u_setup, tl_mr13u_board);
ATH79_BOARD_SETUP(tl_mr3020_setup, tl_mr3020_board);
ATH79_BOARD_SETUP(tl_wa701nd_v2_setup, tl_wa701nd_v2_board);
ATH79_BOARD_SETUP(tl_wa7210n_v2_setup, tl_wa7210n_v2_board);
ATH79_BOARD_SETUP(tl_wa801nd_v3_setup, tl_wa801nd_v3_board);
ATH79_BOARD_SETUP(tl_wdr6500_v2_setup, tl_wdr6500_v2_board);
ATH79_BOARD_SETUP(tl_mr10u_setup, tl_mr10u_board);
ATH79_BOARD_SETUP(tl_wr703n_setup, tl_wr703n_board);
ATH79_BOARD_SETUP(tl_wr710n_setup, tl_wr710n_board);
ATH79_BOARD_SETUP(tl_wr720n_v3_setup, tl_wr720n_v3_board);
ATH79_BOARD_SETUP(tl_wr741nd_v4_setup, tl_wr741nd_v4_board);
ATH79_BOARD_SETUP(tl_mr3220_v2_setup, tl_mr3220_v2_board);
ATH79_BOARD_SETUP(tl_wr802n_v1_setup, tl_wr802n_v1_board);
ATH79_BOARD_SETUP(tl_wr810n_setup, tl_wr810n_board);
ATH79_BOARD_SETUP(tl_wr841n_v9_setup, tl_wr841n_v9_board);
ATH79_BOARD_SETUP(tl_wr841n_v11_setup, tl_wr841n_v11_board);
ATH79_BOARD_SETUP(tl_wr842n_v3_setup, tl_wr842n_v3_board);
