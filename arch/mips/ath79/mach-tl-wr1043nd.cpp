// The TP-LINK boards whose gigabit switch is managed on two GPIO lines:
// TL-WR1043ND (an RTL8366RB held in reset by SoC reset bit 8 until its
// driver lets it go) and TL-WR2543N. MAC 0 reaches the switch's CPU port in
// RGMII at 1000 Mbit/s full duplex and takes the switch device's MII bus.
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/phy.h>
#include <veska/platform_data/rtl8366.h>
#include <veska/platform_device.h>
#include <mips/mach-ath79/ath79.h>
#include <mips/mach-ath79/ath79_platform.h>
#include <mips/mach-ath79/boards.h>
#include <mips/mach-ath79/dev-board.h>
#include <mips/mach-ath79/dev-eth.h>
#include <mips/mach-ath79/dev-rtl8366.h>
#include "board_desc.h"
#include "board_helpers.h"

using namespace ath79_board;

namespace {

constexpr u32 tl_mac_base = 0xbf01fc00, tl_wmac_cal = 0xbfff1000;
constexpr u32 kSwitchPll1000 = 0x1a000000;

constexpr led_gpio_desc tl_wr1043nd_leds[] = {led("tp-link:green:usb", gpio_num{1}),
                                              led("tp-link:green:system", gpio_num{2}),
                                              led("tp-link:green:qss", gpio_num{5}, kActiveHigh),
                                              led("tp-link:green:wlan", gpio_num{9})};
constexpr polled_button_desc tl_wr1043nd_buttons[] = {key("reset", gpio_num{3}, kKeyRestart),
                                                      key("qss", gpio_num{7}, kKeyWps)};

rtl8366_platform_data tl_wr1043nd_rtl8366rb_data = {.gpio_sda = 18, .gpio_sck = 19,
                                                     .hw_reset = ath79_reset_bit8_control};
constexpr led_gpio_desc tl_wr2543n_leds[] = {led("tp-link:green:usb", gpio_num{8}),
                                             led("tp-link:green:wps", gpio_num{0})};
constexpr polled_button_desc tl_wr2543n_buttons[] = {key("reset", gpio_num{11}, kKeyRestart),
                                                     key("wps", gpio_num{12}, kKeyWps)};
constexpr led_gpio_desc tl_wr2543n_wmac_leds[] = {led("tp-link:green:wlan5g", gpio_num{1})};

// External interface 0 in RGMII towards MAC 0, forced to 1000 Mbit/s full
// duplex with pause both ways and a transmit delay.
constexpr rtl8367_extif_config tl_wr2543n_rtl8367_extif0 = {
    .txdelay = 1, .rxdelay = 0, .mode = 1,
    .ability = {.force_mode = 1, .nway = 0, .txpause = 1, .rxpause = 1, .link = 1, .duplex = 1, .speed = 2}};
rtl8367_platform_data tl_wr2543n_rtl8367_data = {.gpio_sda = 1, .gpio_sck = 6, .hw_reset = nullptr,
                                                 .extif0_cfg = &tl_wr2543n_rtl8367_extif0, .extif1_cfg = nullptr};
platform_device tl_wr2543n_rtl8367_device = {
    .name = "rtl8367", .id = -1, .id_auto = false, .dev = {}, .num_resources = 0, .resource_ = nullptr,
    .id_entry = nullptr, .driver_override = nullptr, .mfd_cell_ = nullptr};

// MAC 0 in RGMII on the switch's CPU port, addressed from the base + k.
constexpr eth_port tl_switch_eth0(platform_device *sw, int k) {
  return eth_port(0)
      .if_mode(PHY_INTERFACE_MODE_RGMII)
      .link(SPEED_1000)
      .full_duplex()
      .mii_bus(sw)
      .pll_1000(kSwitchPll1000)
      .address(mac_stored(tl_mac_base, k));
}

// The switch stays in reset until its driver releases it.
void __init tl_wr1043nd_switch_in_reset() { ath79_reset_bit8_control(1); }

__initconst constexpr board_step tl_wr1043nd_board[] = {
    call(tl_wr1043nd_switch_in_reset),
    eth(tl_switch_eth0(&ath79_rtl8366rb_device, 0)),
    usb(),
    flash(&tplink_flash_data),
    leds(tl_wr1043nd_leds),
    rtl8366(&ath79_rtl8366rb_device, &tl_wr1043nd_rtl8366rb_data),
    buttons(tl_wr1043nd_buttons),
    wmac(tl_wmac_cal, mac_stored(tl_mac_base)),
};

__initconst constexpr board_step tl_wr2543n_board[] = {
    flash(&tplink_flash_data),
    leds(tl_wr2543n_leds),
    buttons(tl_wr2543n_buttons),
    usb(),
    pci_wmac_led(kRadio0, gpio_num{0}),
    pci_wmac_leds(kRadio0, tl_wr2543n_wmac_leds),
    pci_wmac(tl_wmac_cal, mac_stored(tl_mac_base)),
    eth(tl_switch_eth0(&tl_wr2543n_rtl8367_device, -1)),
    rtl8366(&tl_wr2543n_rtl8367_device, &tl_wr2543n_rtl8367_data),
};

}  // namespace

ATH79_BOARD_SETUP(tl_wr1043nd_setup, tl_wr1043nd_board);
ATH79_BOARD_SETUP(tl_wr2543n_setup, tl_wr2543n_board);
