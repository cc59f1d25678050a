// TP-LINK boards built on the AR934x-type GMAC configuration: their LEDs,
// buttons, flash, GPIO preparation, USB, radios (the PCI ones included),
// Ethernet ports, MDIO buses and the AR8327 switch records of the MDIO
// board information.
//
// Flash addresses are read in the uncached window of the boot flash: the
// MAC base at 0xbf01fc00 (or 0xbf830008, 0xbf030008) and the radios'
// calibration at 0xbfff1000 and 0xbfff5000.
#include <veska/gpio.h>
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/mdio-bitbang.h>
#include <veska/phy.h>
#include <veska/platform_data/ar8327.h>
#include <veska/platform_device.h>
#include <mips/mach-ath79/ath79.h>
#include <mips/mach-ath79/ath79_platform.h>
#include <mips/mach-ath79/dev-board.h>
#include <mips/mach-ath79/dev-eth.h>
#include <mips/mach-ath79/boards.h>
#include "board_desc.h"
#include "board_helpers.h"

using namespace ath79_board;

namespace {

constexpr u32 tl_mac_base = 0xbf01fc00, tl_cpe_mac_base = 0xbf830008, eap120_mac_base = 0xbf030008;
constexpr u32 tl_wmac_cal = 0xbfff1000, tl_pci_wmac_cal = 0xbfff5000;

constexpr mac_source tl_mac(int k) { return mac_stored(tl_mac_base, k); }
constexpr board_step tl_wmac(mac_source m) { return wmac(tl_wmac_cal, m); }
constexpr board_step tl_pci_wmac(mac_source m) { return pci_wmac(tl_pci_wmac_cal, m); }
constexpr board_step tl_gpio_prepare() { return gpio_func(0x2, 0x40); }

// A MAC in `mode` addressed from `m`.
constexpr eth_port tl_port(int id, int mode, mac_source m) { return eth_port(id).if_mode(mode).address(m); }
// GE0 on the switch's PHY `mask` of MDIO bus 1.
constexpr eth_port tl_phy_port(u32 mask, mac_source m) {
  return tl_port(0, PHY_INTERFACE_MODE_MII, m).phy_mask(mask).mdio(1);
}

// ---- the CPE and WBS outdoor boards ---------------------------------------

constexpr polled_button_desc tl_cpe_buttons[] = {key("Reset button", gpio_num{4}, kKeyRestart)};

__initconst constexpr board_step tl_cpe_common[] = {
    tl_gpio_prepare(),
    buttons(1, tl_cpe_buttons),
    wmac_ext_lna(0, gpio_num{18}),
    wmac_ext_lna(1, gpio_num{19}),
    flash(&m25p80_flash_data),
    mdio_bus(kMdio1),
    eth(tl_port(1, PHY_INTERFACE_MODE_GMII, mac_stored(tl_cpe_mac_base))),
};

constexpr led_gpio_desc wbs510_leds[] = {
    led("tp-link:green:lan0", gpio_num{11}), led("tp-link:green:lan1", gpio_num{12}),
    led("tp-link:green:link1", gpio_num{13}), led("tp-link:green:link2", gpio_num{14}),
    led("tp-link:green:link3", gpio_num{15}), led("tp-link:green:link4", gpio_num{2}),
};
constexpr led_gpio_desc cpe510_leds[] = {
    led("tp-link:green:lan0", gpio_num{11}), led("tp-link:green:lan1", gpio_num{12}),
    led("tp-link:green:link1", gpio_num{13}), led("tp-link:green:link2", gpio_num{14}),
    led("tp-link:green:link3", gpio_num{15}), led("tp-link:green:link4", gpio_num{16}),
};

__initconst constexpr board_step wbs510_board[] = {leds(wbs510_leds), steps(tl_cpe_common),
                                                   tl_wmac(mac_stored(tl_cpe_mac_base))};
__initconst constexpr board_step cpe510_board[] = {leds(cpe510_leds), steps(tl_cpe_common),
                                                   tl_wmac(mac_stored(tl_cpe_mac_base))};

constexpr led_gpio_desc eap120_leds[] = {
    led("eap120:red:system", gpio_num{12}), led("eap120:yellow:system", gpio_num{13}),
    led("eap120:green:system", gpio_num{15})};
constexpr polled_button_desc eap120_buttons[] = {key("Reset button", gpio_num{4}, kKeyRestart)};
// The PHY's bus: bit-banged on GPIO 17 (MDC) and 16 (MDIO), PHY 4 only.
mdio_gpio_platform_data eap120_mdio_gpio_data = mdio_gpio_data(17, 16, 0xffffffef);
platform_device eap120_mdio_gpio_device = mdio_gpio_device(&eap120_mdio_gpio_data);

__initconst constexpr board_step eap120_board[] = {
    leds(eap120_leds),
    buttons(1, eap120_buttons),
    flash(&m25p80_flash_data),
    register_device(&eap120_mdio_gpio_device),
    gmac_ar934x(0x1),
    eth(tl_port(0, PHY_INTERFACE_MODE_RGMII, mac_stored(eap120_mac_base))
            .phy_mask(0x10)
            .mii_bus(&eap120_mdio_gpio_device)
            .pll_10(0x1313)
            .pll_100(0x101)
            .pll_1000(0xe000000)),
    tl_wmac(mac_stored(eap120_mac_base)),
};

// ---- range extenders and access points -------------------------------------

constexpr led_gpio_desc tl_wa830re_v2_leds[] = {
    led("tp-link:green:qss", gpio_num{15}), led("tp-link:green:system", gpio_num{14}),
    led("tp-link:green:lan", gpio_num{18})};
constexpr polled_button_desc tl_wa830re_v2_buttons[] = {key("Reset button", gpio_num{17}, kKeyRestart),
                                                        slide("RFKILL switch", gpio_num{16}, kKeyRfkill)};

__initconst constexpr board_step tl_wa750re_common[] = {
    flash(&tplink_flash_data), gmac_ar934x(0x80), mdio_bus(kMdio1), eth(tl_phy_port(0x1, tl_mac(0))), tl_wmac(tl_mac(0)),
};

constexpr led_gpio_desc tl_wa750re_leds[] = {
    led("tp-link:orange:lan", gpio_num{20}), led("tp-link:orange:wlan", gpio_num{13}),
    led("tp-link:orange:re", gpio_num{15}), led("tp-link:orange:signal1", gpio_num{0}),
    led("tp-link:orange:signal2", gpio_num{1}), led("tp-link:orange:signal3", gpio_num{2}),
    led("tp-link:orange:signal4", gpio_num{3}), led("tp-link:orange:signal5", gpio_num{4}),
};
constexpr polled_button_desc tl_wa750re_buttons[] = {key("Reset button", gpio_num{17}, kKeyRestart),
                                                     key("WPS", gpio_num{16}, kKeyWps)};
constexpr led_gpio_desc tl_wa801nd_v2_leds[] = {led("tp-link:green:lan", gpio_num{18}),
                                                led("tp-link:green:wlan", gpio_num{13}),
                                                led("tp-link:green:qss", gpio_num{15}),
                                                led("tp-link:green:system", gpio_num{14})};
constexpr led_gpio_desc tl_wa850re_leds[] = {
    led("tp-link:blue:lan", gpio_num{20}), led("tp-link:blue:wlan", gpio_num{13}), led("tp-link:blue:re", gpio_num{15}),
    led("tp-link:blue:signal1", gpio_num{0}), led("tp-link:blue:signal2", gpio_num{1}),
    led("tp-link:blue:signal3", gpio_num{2}), led("tp-link:blue:signal4", gpio_num{3}),
    led("tp-link:blue:signal5", gpio_num{4}),
};
constexpr led_gpio_desc tl_wa860re_leds[] = {led("tp-link:green:lan", gpio_num{20}),
                                             led("tp-link:green:power", gpio_num{14}),
                                             led("tp-link:orange:power", gpio_num{12}),
                                             led("tp-link:green:wlan", gpio_num{2}),
                                             led("tp-link:orange:wlan", gpio_num{0})};
constexpr polled_button_desc tl_wa860re_buttons[] = {key("Reset button", gpio_num{17}, kKeyRestart),
                                                     key("WPS", gpio_num{16}, kKeyWps),
                                                     key("ONOFF", gpio_num{11}, kKeyButton1)};
constexpr led_gpio_desc tl_wa901nd_v3_leds[] = {led("tp-link:green:lan", gpio_num{18}),
                                                led("tp-link:green:wlan", gpio_num{13}),
                                                led("tp-link:green:qss", gpio_num{15}),
                                                led("tp-link:green:system", gpio_num{14})};
constexpr polled_button_desc tl_wa901nd_v3_buttons[] = {key("Reset button", gpio_num{17}, kKeyRestart)};

__initconst constexpr board_step tl_wa830re_v2_board[] = {
    tl_gpio_prepare(),
    gpio_out_func(gpio_num{4}, 0),
    flash(&tplink_flash_data),
    gmac_ar934x(0x80),
    mdio_bus(kMdio1),
    eth(tl_phy_port(0x1, tl_mac(0))),
    tl_wmac(tl_mac(0)),
    leds(tl_wa830re_v2_leds),
    buttons(1, tl_wa830re_v2_buttons),
    switch_phy4(0x1),
};
__initconst constexpr board_step tl_wa750re_board[] = {steps(tl_wa750re_common), leds(tl_wa750re_leds),
                                                       buttons(-1, tl_wa750re_buttons)};
__initconst constexpr board_step tl_wa801nd_v2_board[] = {steps(tl_wa750re_common), leds(tl_wa801nd_v2_leds),
                                                          buttons(-1, tl_wa750re_buttons)};
__initconst constexpr board_step tl_wa850re_board[] = {steps(tl_wa750re_common), leds(tl_wa850re_leds),
                                                       buttons(-1, tl_wa750re_buttons)};
__initconst constexpr board_step tl_wa860re_board[] = {steps(tl_wa750re_common), leds(tl_wa860re_leds),
                                                       buttons(-1, tl_wa860re_buttons)};
__initconst constexpr board_step tl_wa901nd_v3_board[] = {steps(tl_wa750re_common), leds(tl_wa901nd_v3_leds),
                                                          buttons(-1, tl_wa901nd_v3_buttons)};

// ---- dual-band routers ----------------------------------------------------------

constexpr led_gpio_desc tl_wdr3320_v2_leds[] = {led("tp-link:green:qss", gpio_num{15}),
                                                led("tp-link:green:system", gpio_num{14}),
                                                led("tp-link:green:wlan5g", gpio_num{12})};
constexpr polled_button_desc tl_wdr3320_v2_buttons[] = {key("reset", gpio_num{16}, kKeyRestart)};
constexpr led_gpio_desc tl_wdr3500_leds[] = {led("tp-link:green:qss", gpio_num{15}),
                                             led("tp-link:green:system", gpio_num{14}),
                                             led("tp-link:green:usb", gpio_num{11}),
                                             led("tp-link:green:wlan2g", gpio_num{13})};
constexpr polled_button_desc tl_wdr3500_buttons[] = {key("QSS button", gpio_num{16}, kKeyWps),
                                                     slide("RFKILL switch", gpio_num{17}, kKeyRfkill)};
constexpr led_gpio_desc tl_wdr4300_leds[] = {led("tp-link:blue:qss", gpio_num{15}),
                                             led("tp-link:blue:system", gpio_num{14}),
                                             led("tp-link:green:usb1", gpio_num{11}),
                                             led("tp-link:green:usb2", gpio_num{12}),
                                             led("tp-link:blue:wlan2g", gpio_num{13})};
constexpr polled_button_desc tl_wdr4300_buttons[] = {key("QSS button", gpio_num{16}, kKeyWps),
                                                     slide("RFKILL switch", gpio_num{17}, kKeyRfkill, kActiveLow)};
constexpr led_gpio_desc tl_wr1041n_v2_leds[] = {led("tp-link:green:system", gpio_num{12}),
                                                led("tp-link:green:wps", gpio_num{13}),
                                                led("tp-link:green:wlan", gpio_num{11})};
constexpr polled_button_desc tl_wr1041n_v2_buttons[] = {key("reset", gpio_num{14}, kKeyRestart)};

__initconst constexpr board_step tl_wdr3320_v2_board[] = {
    flash(&tplink_flash_data),
    leds(tl_wdr3320_v2_leds),
    buttons(-1, tl_wdr3320_v2_buttons),
    tl_wmac(tl_mac(0)),
    pci_wmac_led(kRadio0, gpio_num{0}),
    gmac_ar934x(0x40),
    mdio_bus(kMdio1),
    eth(tl_port(1, PHY_INTERFACE_MODE_GMII, tl_mac(0))),
    eth(tl_phy_port(0x10, tl_mac(1))),
    tl_pci_wmac(tl_mac(-1)),
    usb(),
    gpio_out_func(gpio_num{18}, 41),
    gpio_out_func(gpio_num{20}, 42),
    gpio_out_func(gpio_num{21}, 43),
    gpio_out_func(gpio_num{22}, 44),
    gpio_out_func(gpio_num{4}, 45),
    switch_phy4(0x10),
};

__initconst constexpr board_step tl_wdr3500_board[] = {
    flash(&tplink_flash_data),
    leds(tl_wdr3500_leds),
    buttons(-1, tl_wdr3500_buttons),
    tl_wmac(tl_mac(0)),
    pci_wmac_led(kRadio0, gpio_num{0}),
    gmac_ar934x(0x40),
    mdio_bus(kMdio1),
    eth(tl_port(1, PHY_INTERFACE_MODE_GMII, tl_mac(-1))),
    eth(tl_phy_port(0x10, tl_mac(2))),
    tl_pci_wmac(tl_mac(1)),
    usb_power_on(gpio_num{12}, "USB power"),
    usb(),
    gpio_out_func(gpio_num{19}, 44),
    gpio_out_func(gpio_num{20}, 43),
    gpio_out_func(gpio_num{21}, 42),
    gpio_out_func(gpio_num{22}, 41),
    gpio_out_func(gpio_num{18}, 45),
    switch_phy4(0x10),
};

// The AR8327 at address 0 of MDIO bus 0: pad 0 in RGMII with both clock
// delays, the CPU port forced to 1000 Mbit/s full duplex with pause both
// ways.
constexpr ar8327_pad_cfg tl_ar8327_pad0 = {.mode = AR8327_PAD_MAC_RGMII, .rxclk_sel = 0, .txclk_sel = 0,
                                           .pipe_rxclk_sel = 0, .rxclk_delay_en = 1, .txclk_delay_en = 1,
                                           .sgmii_delay_en = 0, .txclk_delay_sel = 1, .rxclk_delay_sel = 2,
                                           .mac06_exchange_dis = 0};
constexpr ar8327_led_cfg tl_wdr4300_ar8327_leds = {.led_ctrl0 = 0xc737c737, .led_ctrl1 = 0, .led_ctrl2 = 0,
                                                   .led_ctrl3 = 0x30c300, .open_drain = 1};
constexpr ar8327_port_cfg tl_ar8327_cpu_port = {
    .force_link = AR8327_PORT_FORCE, .speed = 2,
    .flags = AR8327_PORT_DUPLEX | AR8327_PORT_TXPAUSE | AR8327_PORT_RXPAUSE};
const ar8327_platform_data tl_wdr4300_ar8327_data = {.pad0_cfg = &tl_ar8327_pad0, .pad5_cfg = nullptr,
                                                     .pad6_cfg = nullptr, .sgmii_cfg = nullptr,
                                                     .port0_cfg = tl_ar8327_cpu_port, .port6_cfg = {},
                                                     .led_cfg = &tl_wdr4300_ar8327_leds, .get_port_link = nullptr,
                                                     .num_leds = 0, .leds = nullptr};
const ar8327_platform_data tl_wr1041n_v2_ar8327_data = {.pad0_cfg = &tl_ar8327_pad0, .pad5_cfg = nullptr,
                                                        .pad6_cfg = nullptr, .sgmii_cfg = nullptr,
                                                        .port0_cfg = tl_ar8327_cpu_port, .port6_cfg = {},
                                                        .led_cfg = nullptr, .get_port_link = nullptr,
                                                        .num_leds = 0, .leds = nullptr};
const mdio_board_info tl_wdr4300_mdio_info[] = {
    {.bus_id = "ag71xx-mdio.0", .phy_addr = 0, .platform_data = &tl_wdr4300_ar8327_data}};
const mdio_board_info tl_wr1041n_v2_mdio_info[] = {
    {.bus_id = "ag71xx-mdio.0", .phy_addr = 0, .platform_data = &tl_wr1041n_v2_ar8327_data}};

// GE0 in RGMII on the switch of MDIO bus 0.
constexpr eth_port tl_ar8327_port(mac_source m) {
  return tl_port(0, PHY_INTERFACE_MODE_RGMII, m).phy_mask(0x1).mdio(0).pll_1000(0x06000000);
}

__initconst constexpr board_step tl_wdr4300_board[] = {
    flash(&tplink_flash_data),
    leds(tl_wdr4300_leds),
    buttons(-1, tl_wdr4300_buttons),
    wmac_ext_lna(0, gpio_num{18}),
    wmac_ext_lna(1, gpio_num{19}),
    tl_wmac(tl_mac(-1)),
    pci_wmac_led(kRadio0, gpio_num{0}),
    gmac_ar934x(0x1),
    mdio_info(tl_wdr4300_mdio_info),
    mdio_bus(kMdio0),
    eth(tl_ar8327_port(tl_mac(-2))),
    tl_pci_wmac(tl_mac(0)),
    usb_power_on(gpio_num{22}, "USB1 power"),
    usb_power_on(gpio_num{21}, "USB2 power"),
    usb(),
};

__initconst constexpr board_step tl_wr1041n_v2_board[] = {
    flash(&tplink_flash_data),
    leds(tl_wr1041n_v2_leds),
    buttons(-1, tl_wr1041n_v2_buttons),
    tl_wmac(tl_mac(0)),
    gmac_ar934x(0x41),
    mdio_info(tl_wr1041n_v2_mdio_info),
    mdio_bus(kMdio1),
    mdio_bus(kMdio0),
    eth(tl_ar8327_port(tl_mac(1))),
};

// ---- the TL-WR841N v8 family ----------------------------------------------------

__initconst constexpr board_step tl_wr841n_v8_common[] = {
    tl_gpio_prepare(),
    gpio_out_func(gpio_num{4}, 0),
    flash(&tplink_flash_data),
    gmac_ar934x(0x80),
    mdio_bus(kMdio1),
    eth(tl_phy_port(0x1, tl_mac(-1))),
    eth(tl_port(1, PHY_INTERFACE_MODE_GMII, tl_mac(0))),
    tl_wmac(tl_mac(0)),
    switch_phy4(0x1),
};

constexpr led_gpio_desc tl_wr841n_v8_leds[] = {
    led("tp-link:green:lan1", gpio_num{19}), led("tp-link:green:lan2", gpio_num{20}),
    led("tp-link:green:lan3", gpio_num{21}), led("tp-link:green:lan4", gpio_num{12}),
    led("tp-link:green:qss", gpio_num{15}), led("tp-link:green:system", gpio_num{14}),
    led("tp-link:green:wan", gpio_num{18}), led("tp-link:green:wlan", gpio_num{13}),
};
constexpr led_gpio_desc tl_wr941nd_v5_leds[] = {
    led("tp-link:green:lan1", gpio_num{19}), led("tp-link:green:lan2", gpio_num{20}),
    led("tp-link:green:lan3", gpio_num{2}), led("tp-link:green:lan4", gpio_num{3}),
    led("tp-link:green:qss", gpio_num{15}), led("tp-link:green:system", gpio_num{14}),
    led("tp-link:green:wan", gpio_num{18}), led("tp-link:green:wlan", gpio_num{13}),
};
constexpr led_gpio_desc tl_wr842n_v2_leds[] = {
    led("tp-link:green:lan1", gpio_num{19}), led("tp-link:green:lan2", gpio_num{20}),
    led("tp-link:green:lan3", gpio_num{21}), led("tp-link:green:lan4", gpio_num{12}),
    led("tp-link:green:qss", gpio_num{15}), led("tp-link:green:system", gpio_num{14}),
    led("tp-link:green:wan", gpio_num{18}), led("tp-link:green:wlan", gpio_num{13}),
    led("tp-link:green:3g", gpio_num{11}),
};
constexpr polled_button_desc tl_wr841n_v8_buttons[] = {key("Reset button", gpio_num{17}, kKeyRestart),
                                                       slide("RFKILL switch", gpio_num{16}, kKeyRfkill)};
constexpr polled_button_desc tl_mr3420_v2_buttons[] = {key("Reset button", gpio_num{17}, kKeyRestart),
                                                       key("WPS", gpio_num{16}, kKeyWps, kActiveHigh)};

__initconst constexpr board_step tl_wr841n_v8_board[] = {steps(tl_wr841n_v8_common), leds(tl_wr841n_v8_leds),
                                                         buttons(1, tl_wr841n_v8_buttons)};
__initconst constexpr board_step tl_wr941nd_v5_board[] = {steps(tl_wr841n_v8_common), leds(tl_wr941nd_v5_leds),
                                                          buttons(1, tl_wr841n_v8_buttons)};
__initconst constexpr board_step tl_wr842n_v2_board[] = {steps(tl_wr841n_v8_common), leds(tl_wr842n_v2_leds),
                                                         buttons(1, tl_wr841n_v8_buttons), usb_power_on(gpio_num{4}, "USB power"),
                                                         usb()};
__initconst constexpr board_step tl_mr3420_v2_board[] = {steps(tl_wr841n_v8_common), leds(tl_wr842n_v2_leds),
                                                         buttons(1, tl_mr3420_v2_buttons), usb_power_on(gpio_num{4}, "USB power"),
                                                         usb()};

}  // namespace

ATH79_BOARD_SETUP(wbs510_setup, wbs510_board);
ATH79_BOARD_SETUP(cpe510_setup, cpe510_board);
ATH79_BOARD_SETUP(cpe210_setup, cpe510_board);
ATH79_BOARD_SETUP(eap120_setup, eap120_board);
ATH79_BOARD_SETUP(tl_wa830re_v2_setup, tl_wa830re_v2_board);
ATH79_BOARD_SETUP(tl_wa750re_setup, tl_wa750re_board);
ATH79_BOARD_SETUP(tl_wa801nd_v2_setup, tl_wa801nd_v2_board);
ATH79_BOARD_SETUP(tl_wa850re_setup, tl_wa850re_board);
ATH79_BOARD_SETUP(tl_wa860re_setup, tl_wa860re_board);
ATH79_BOARD_SETUP(tl_wa901nd_v3_setup, tl_wa901nd_v3_board);
ATH79_BOARD_SETUP(tl_wdr3320_v2_setup, tl_wdr3320_v2_board);
ATH79_BOARD_SETUP(tl_wdr3500_setup, tl_wdr3500_board);
ATH79_BOARD_SETUP(tl_wdr4300_setup, tl_wdr4300_board);
ATH79_BOARD_SETUP(tl_wr1041n_v2_setup, tl_wr1041n_v2_board);
ATH79_BOARD_SETUP(tl_wr841n_v8_setup, tl_wr841n_v8_board);
ATH79_BOARD_SETUP(tl_wr941nd_v5_setup, tl_wr941nd_v5_board);
ATH79_BOARD_SETUP(tl_wr842n_v2_setup, tl_wr842n_v2_board);
ATH79_BOARD_SETUP(tl_mr3420_v2_setup, tl_mr3420_v2_board);
