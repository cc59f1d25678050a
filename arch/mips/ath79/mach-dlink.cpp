// D-Link and TRENDnet boards. They keep their MAC addresses as text: as
// "name=value" entries of the boot loader's environment block in flash,
// or as an address written out at a fixed flash address.
#include <veska/gpio.h>
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/phy.h>
#include <veska/platform_data/ar8327.h>
#include <veska/platform_data/rtl8366.h>
#include <veska/platform_data/spi-gpio.h>
#include <veska/platform_device.h>
#include <veska/spi.h>
#include <mips/mach-ath79/ath79.h>
#include <mips/mach-ath79/boards.h>
#include <mips/mach-ath79/dev-ar8327.h>
#include <mips/mach-ath79/dev-board.h>
#include <mips/mach-ath79/dev-eth-mac.h>
#include <mips/mach-ath79/dev-eth.h>
#include <mips/mach-ath79/dev-rtl8366.h>
#include <mips/mach-ath79/dev-wmac.h>
#include "board_desc.h"
#include "board_helpers.h"

using namespace ath79_board;

namespace {

constexpr u32 dl_wmac_cal = 0xbfff1000, dl_pci_wmac_cal = 0xbfff5000;
constexpr u32 dl_env_size = 0x10000;

// The address written as text at `addr`, plus k; all zero when the text is
// no valid address.
void text_mac(u8 *dst, u32 addr, int k) {
  u8 mac[6];
  ath79_mac_parse((const char *)flash_at(addr), mac);
  ath79_mac_with_offset(dst, mac, k);
}

// The address of the environment's "lan_mac=" (all zero when it has none)
// and whether it was found, for boards that search their environment block.
u8 dl_lan_mac[6] __initdata;
bool dl_lan_found __initdata;
template <u32 env>
void __init dl_find_lan_mac() {
  dl_lan_found = ath79_eth_find_mac_in_flash(flash_at(env), dl_env_size, "lan_mac=", dl_lan_mac) == 0;
}

// ---- the AR8327 records ----------------------------------------------------

constexpr ar8327_pad_cfg sgmii_pad = ath79_ar8327_sgmii_pad(true, false);
constexpr ar8327_pad_cfg rgmii_pad = ath79_ar8327_rgmii_pad();
constexpr ar8327_platform_data ar8327_data(const ar8327_pad_cfg *pad0, const ar8327_pad_cfg *pad6,
                                           const ar8327_led_cfg *leds = nullptr) {
  return ath79_ar8327_data(pad0, pad6, leds);
}
constexpr ar8327_led_cfg dir_825_c1_ar8327_leds = {
    .led_ctrl0 = 0x0, .led_ctrl1 = 0xc737c737, .led_ctrl2 = 0x0, .led_ctrl3 = 0x00c30c00, .open_drain = 1};

const ar8327_platform_data dap_2695_ar8327_data = ar8327_data(&rgmii_pad, &sgmii_pad);
const ar8327_platform_data sgmii_ar8327_data = ar8327_data(&sgmii_pad, nullptr);
const ar8327_platform_data rgmii_ar8327_data = ar8327_data(&rgmii_pad, nullptr);
const ar8327_platform_data tew_823dru_ar8327_data = ar8327_data(&sgmii_pad, &rgmii_pad);
// DIR-825 C1 with its LED words; DIR-835 A1 without.
const ar8327_platform_data dir_825_c1_ar8327_data = ar8327_data(&rgmii_pad, nullptr, &dir_825_c1_ar8327_leds);
const ar8327_platform_data dir_835_a1_ar8327_data = ar8327_data(&rgmii_pad, nullptr);

// ---- DIR-600 A1 and the DIR-615 E rows ---------------------------------------

constexpr led_gpio_desc dir_600_a1_leds[] = {
    led("d-link:green:power", gpio_num{6}, kActiveHigh), led("d-link:amber:power", gpio_num{1}, kActiveHigh),
    led("d-link:amber:wan", gpio_num{7}, kActiveHigh),   led("d-link:green:wan", gpio_num{17}),
    led("d-link:green:lan1", gpio_num{13}),        led("d-link:green:lan2", gpio_num{14}),
    led("d-link:green:lan3", gpio_num{15}),        led("d-link:green:lan4", gpio_num{16}),
    led("d-link:blue:wps", gpio_num{0}),
};
constexpr polled_button_desc dir_600_a1_buttons[] = {key("reset", gpio_num{8}, kKeyRestart),
                                                     key("wps", gpio_num{12}, kKeyWps)};

// ---- DIR-615 C1, TEW-632BRP ----------------------------------------------------

constexpr led_gpio_desc dir_615_c1_leds[] = {
    led("d-link:orange:status", gpio_num{1}), led("d-link:blue:wps", gpio_num{3}), led("d-link:green:wan", gpio_num{4}),
    led("d-link:green:wancpu", gpio_num{5}), led("d-link:green:wlan", gpio_num{6}),
    led("d-link:green:status", gpio_num{14}), led("d-link:orange:wan", gpio_num{15}),
};
constexpr polled_button_desc dir_615_c1_buttons[] = {key("reset", gpio_num{21}, kKeyRestart, kActiveHigh),
                                                     key("wps", gpio_num{12}, kKeyWps, kActiveHigh)};
constexpr led_gpio_desc tew_632brp_leds[] = {led("tew-632brp:green:status", gpio_num{1}),
                                             led("tew-632brp:blue:wps", gpio_num{3}),
                                             led("tew-632brp:green:wlan", gpio_num{6})};
constexpr polled_button_desc tew_632brp_buttons[] = {key("reset", gpio_num{21}, kKeyRestart),
                                                     key("wps", gpio_num{12}, kKeyWps)};

// Both ports in RMII on PHYs 0 and 4, from the environment's "lan_mac="
// when it has one.
__initconst constexpr board_step ar913x_rmii_ports[] = {
    mdio_bus(kMdio0, 0xffffffee),
    eth(eth_port(0).if_mode(PHY_INTERFACE_MODE_RMII).phy_mask(0x1).address(mac_found(dl_lan_mac))),
    eth(eth_port(1).if_mode(PHY_INTERFACE_MODE_RMII).phy_mask(0x10).address(mac_found(dl_lan_mac, 1))),
};

// ---- DIR-505 A1, TEW-712BR --------------------------------------------------------

constexpr u32 dir_505_mac1_text = 0xbf020004, dir_505_mac0_text = 0xbf020016, dir_505_cal = 0xbf011000;
constexpr led_gpio_desc dir_505_a1_leds[] = {led("d-link:green:power", gpio_num{27}),
                                             led("d-link:red:status", gpio_num{26})};
constexpr polled_button_desc dir_505_a1_buttons[] = {key("Reset button", gpio_num{12}, kKeyRestart, kActiveHigh),
                                                     key("WPS button", gpio_num{11}, kKeyWps)};
constexpr led_gpio_desc tew_712br_leds[] = {
    led("trendnet:green:lan1", gpio_num{13}, kActiveHigh),
    led("trendnet:green:lan2", gpio_num{14}, kActiveHigh),
    led("trendnet:green:lan3", gpio_num{15}, kActiveHigh),
    led("trendnet:green:lan4", gpio_num{16}, kActiveHigh),
    led("trendnet:blue:wps", gpio_num{26}),
    led("trendnet:green:power", gpio_num{20}, kActiveHigh),
    led("trendnet:orange:power", gpio_num{27}, kActiveHigh),
    led("trendnet:green:wan", gpio_num{17}),
    led("trendnet:orange:wan", gpio_num{23}, kActiveHigh),
    led("trendnet:green:wlan", gpio_num{0}, kActiveHigh),
};
constexpr polled_button_desc tew_712br_buttons[] = {key("Reset button", gpio_num{12}, kKeyRestart),
                                                    key("WPS button", gpio_num{11}, kKeyWps)};

__initconst constexpr board_step ar933x_pins[] = {gmac_ar933x(false, false), gpio_func(0, 0xf8),
                                                 gpio_out(gpio_num{1}, GPIOF_OUT_INIT_LOW, "WAN LED enable")};

__initconst constexpr board_step ar933x_text_ports[] = {
    mdio_bus(kMdio0),
    eth(eth_port(1).address(mac_text(dir_505_mac1_text))),
    eth(eth_port(0).address(mac_text(dir_505_mac0_text))),
};

// ---- DIR-615 I1, TEW-732BR ---------------------------------------------------------

constexpr led_gpio_desc dir_615_i1_leds[] = {
    led("d-link:green:power", gpio_num{4}, kActiveHigh), led("d-link:amber:power", gpio_num{14}, kActiveHigh),
    led("d-link:amber:wan", gpio_num{22}, kActiveHigh),  led("d-link:green:wan", gpio_num{12}),
    led("d-link:green:wlan", gpio_num{13}),        led("d-link:blue:wps", gpio_num{15}),
};
constexpr polled_button_desc dir_615_i1_buttons[] = {key("reset", gpio_num{17}, kKeyRestart),
                                                     key("wps", gpio_num{16}, kKeyWps)};
constexpr led_gpio_desc tew_732br_leds[] = {
    led("trendnet:green:power", gpio_num{4}, kActiveHigh), led("trendnet:amber:power", gpio_num{14}, kActiveHigh),
    led("trendnet:green:wan", gpio_num{12}), led("trendnet:amber:wan", gpio_num{22}, kActiveHigh)};
constexpr polled_button_desc tew_732br_buttons[] = {key("Reset button", gpio_num{17}, kKeyRestart),
                                                    key("WPS button", gpio_num{16}, kKeyWps)};

// ---- the AR8327 boards ---------------------------------------------------------------

constexpr u32 dl_text_a = 0xbffe0004, dl_text_b = 0xbffe0018, dhp_1565_text = 0xbffeffa0;
constexpr led_gpio_desc dap_2695_leds[] = {led("d-link:green:power", gpio_num{23}),
                                           led("d-link:red:power", gpio_num{14}),
                                           led("d-link:green:wlan2g", gpio_num{13})};
constexpr polled_button_desc soft_reset_button[] = {key("Soft reset", gpio_num{17}, kKeyRestart)};
constexpr led_gpio_desc dgl_5500_leds[] = {led("d-link:green:power", gpio_num{19}),
                                           led("d-link:orange:power", gpio_num{14}),
                                           led("d-link:green:planet", gpio_num{22}),
                                           led("d-link:orange:planet", gpio_num{23})};
constexpr polled_button_desc reset_wps_buttons[] = {key("Reset button", gpio_num{17}, kKeyRestart),
                                                    key("WPS button", gpio_num{16}, kKeyWps)};
constexpr led_gpio_desc dhp_1565_leds[] = {led("d-link:amber:power", gpio_num{14}),
                                           led("d-link:green:power", gpio_num{22}),
                                           led("d-link:amber:planet", gpio_num{19}),
                                           led("d-link:green:planet", gpio_num{18})};
constexpr polled_button_desc soft_reset_wps_buttons[] = {key("Soft reset", gpio_num{17}, kKeyRestart),
                                                         key("WPS button", gpio_num{16}, kKeyWps)};
constexpr led_gpio_desc dir_825_c1_leds[] = {
    led("d-link:blue:usb", gpio_num{11}), led("d-link:amber:power", gpio_num{14}),
    led("d-link:blue:power", gpio_num{22}), led("d-link:blue:wps", gpio_num{15}),
    led("d-link:amber:planet", gpio_num{19}), led("d-link:blue:wlan2g", gpio_num{13}),
};
constexpr led_gpio_desc dir_835_a1_leds[] = {led("d-link:amber:power", gpio_num{14}),
                                             led("d-link:green:power", gpio_num{22}),
                                             led("d-link:blue:wps", gpio_num{15}),
                                             led("d-link:amber:planet", gpio_num{19}),
                                             led("d-link:green:planet", gpio_num{18})};
constexpr led_gpio_desc dir_869_leds[] = {led("d-link:white:status", gpio_num{15}),
                                          led("d-link:orange:status", gpio_num{16}, kActiveHigh)};
constexpr polled_button_desc dir_869_buttons[] = {key("reset", gpio_num{1}, kKeyRestart),
                                                  key("wps", gpio_num{2}, kKeyWps),
                                                  slide("mode", gpio_num{8}, kKeyButton0)};
constexpr led_gpio_desc tew_823dru_leds[] = {
    led("trendnet:green:power", gpio_num{19}), led("trendnet:orange:power", gpio_num{14}),
    led("trendnet:green:planet", gpio_num{22}), led("trendnet:orange:planet", gpio_num{23})};

// DIR-825 C1 and DIR-835 A1 after their LEDs, around their switch data.
__initconst constexpr board_step dir_825_c1_front[] = {
    flash(&m25p80_flash_data),
    buttons(soft_reset_wps_buttons),
    wmac(dl_wmac_cal, mac_text(dl_text_a)),
    pci_wmac(dl_pci_wmac_cal, mac_text(dl_text_b, 1)),
    gmac_ar934x(0x1),
};
__initconst constexpr board_step dir_825_c1_back[] = {
    mdio_bus(kMdio0),
    eth(eth_port(0).if_mode(PHY_INTERFACE_MODE_RGMII).phy_mask(0x1).mdio(0).pll_1000(0x06000000).address(
        mac_text(dl_text_a))),
    usb(),
};

// The QCA955x boards' MACs to the AR8327: GE0 in RGMII on PHY 0 of bus 0,
// GE1 in SGMII at 1000 Mbit/s.
constexpr eth_port qca955x_ge0 =
    eth_port(0).if_mode(PHY_INTERFACE_MODE_RGMII).phy_mask(0x1).mdio(0).pll_1000(0x56000000);
constexpr eth_port qca955x_ge1 =
    eth_port(1).if_mode(PHY_INTERFACE_MODE_SGMII).link(SPEED_1000).full_duplex().pll_1000(0x03000101);

// DAP-2695 A1's addresses from the boot loader's environment.
u8 dap_2695_wlan[6] __initdata, dap_2695_lan[6] __initdata, dap_2695_wan[6] __initdata;
void __init dap_2695_find_wlan() { (void)ath79_mac_env_lookup_a("wlanmac=", dap_2695_wlan); }
void __init dap_2695_find_lan() { (void)ath79_mac_env_lookup_a("lanmac=", dap_2695_lan); }
void __init dap_2695_find_wan() { (void)ath79_mac_env_lookup_a("wanmac=", dap_2695_wan); }

__initconst constexpr board_step dap_2695_a1_board[] = {
    flash(&mx25l12805d_flash_data),
    leds(dap_2695_leds),
    buttons(soft_reset_button),
    call(dap_2695_find_wlan),
    wmac(dl_wmac_cal, mac_found(dap_2695_wlan)),
    gmac_qca955x(0x1),
    mdio_bus(kMdio0),
    mdio0_chip(&dap_2695_ar8327_data),
    call(dap_2695_find_lan),
    eth(qca955x_ge0.address(mac_found(dap_2695_lan, 1))),
    call(dap_2695_find_wan),
    eth(qca955x_ge1.address(mac_found(dap_2695_wan, 2))),
    pci(),
};

__initconst constexpr board_step dgl_5500_a1_board[] = {
    flash(&m25p80_flash_data),
    leds(dgl_5500_leds),
    buttons(reset_wps_buttons),
    wmac(dl_wmac_cal, mac_text(dl_text_a)),
    mdio_bus(kMdio0),
    mdio0_chip(&sgmii_ar8327_data),
    eth(eth_port(1).if_mode(PHY_INTERFACE_MODE_SGMII).phy_mask(0x1).mdio(0).pll_1000(0x03000101).address(
        mac_text(dl_text_a))),
    usb(),
    pci(),
};

__initconst constexpr board_step dhp_1565_a1_board[] = {
    leds(dhp_1565_leds),
    flash(&m25p80_flash_data),
    buttons(soft_reset_wps_buttons),
    wmac(dl_wmac_cal, mac_text(dhp_1565_text)),
    gmac_ar934x(0x1),
    mdio0_chip(&rgmii_ar8327_data),
    mdio_bus(kMdio0),
    eth(eth_port(0).if_mode(PHY_INTERFACE_MODE_RGMII).phy_mask(0x1).mdio(0).pll_1000(0x06000000).address(
        mac_text(dhp_1565_text, 1))),
    usb(),
};

__initconst constexpr board_step dir_505_a1_board[] = {
    steps(ar933x_pins),
    leds(dir_505_a1_leds),
    buttons(1, dir_505_a1_buttons),
    flash(&m25p80_flash_data),
    usb(),
    steps(ar933x_text_ports),
    wmac(dir_505_cal, mac_text(dir_505_mac1_text)),
};

// The PCI radio at the environment's "lan_mac=" when it has one, else at
// its own address.
void __init dir_600_radio() { ath79_add_pci_wmac(flash_at(dl_wmac_cal), dl_lan_found ? dl_lan_mac : nullptr); }

__initconst constexpr board_step dir_600_a1_board[] = {
    call(dl_find_lan_mac<0xbf030000>),
    flash(&m25p80_flash_data),
    gpio_func(0, 0xf8),
    leds(dir_600_a1_leds),
    buttons(dir_600_a1_buttons),
    mdio_bus(kMdio0),
    eth(eth_port(1).address(mac_found(dl_lan_mac, 1))),
    eth(eth_port(0).address(mac_found(dl_lan_mac))),
    call(dir_600_radio),
};
__initconst constexpr board_step dir_615_e4_board[] = {steps(dir_600_a1_board), pci_wmac_led(kRadio0, gpio_num{1})};

__initconst constexpr board_step dir_615_c1_board[] = {
    call(dl_find_lan_mac<0xbf020000>),
    steps(ar913x_rmii_ports),
    flash(&m25p80_flash_data),
    leds(dir_615_c1_leds),
    buttons(dir_615_c1_buttons),
    wmac(dl_wmac_cal, mac_text(0xbf3fffb4)),
};

__initconst constexpr board_step dir_615_i1_board[] = {
    mdio_bus(kMdio0),
    mdio_bus(kMdio1, 0xffffffef),
    eth(eth_port(0).if_mode(PHY_INTERFACE_MODE_MII).phy_mask(0x10).mdio(1).address(mac_text(0xbfffffb4, 1))),
    eth(eth_port(1).if_mode(PHY_INTERFACE_MODE_GMII).phy_mask(0x1).address(mac_text(0xbfffffb4))),
    flash(&m25p80_flash_data),
    gpio_func(0x2, 0x40),
    leds(dir_615_i1_leds),
    buttons(dir_615_i1_buttons),
    wmac(dl_wmac_cal, mac_text(0xbfffffb4)),
    switch_phy4(),
};

__initconst constexpr board_step dir_825_c1_board[] = {
    gpio_out_func(gpio_num{11}, 0),
    gpio_out(gpio_num{20}, GPIOF_OUT_INIT_LOW, "WAN LED enable"),
    leds(dir_825_c1_leds),
    pci_wmac_led(kRadio0, gpio_num{0}),
    steps(dir_825_c1_front),
    mdio0_chip(&dir_825_c1_ar8327_data),
    steps(dir_825_c1_back),
};

__initconst constexpr board_step dir_835_a1_board[] = {
    leds(dir_835_a1_leds),
    steps(dir_825_c1_front),
    mdio0_chip(&dir_835_a1_ar8327_data),
    steps(dir_825_c1_back),
};

// DIR-869 A1's addresses from the boot loader's environment.
u8 dir_869_lan[6] __initdata, dir_869_wlan24[6] __initdata, dir_869_wlan5[6] __initdata;
void __init dir_869_find_lan() { (void)ath79_mac_env_lookup_b("lanmac=", dir_869_lan); }
void __init dir_869_find_wlan24() { (void)ath79_mac_env_lookup_b("wlan24mac=", dir_869_wlan24); }
void __init dir_869_find_wlan5() { (void)ath79_mac_env_lookup_b("wlan5mac=", dir_869_wlan5); }

__initconst constexpr board_step dir_869_a1_board[] = {
    flash(&m25p80_flash_data),
    gpio_out(gpio_num{11}, GPIOF_OUT_INIT_HIGH | GPIOF_EXPORT, "Switch power"),
    mdio0_chip(&sgmii_ar8327_data),
    mdio_bus(kMdio0),
    call(dir_869_find_lan),
    eth(eth_port(0).if_mode(PHY_INTERFACE_MODE_SGMII).phy_mask(0x1).mdio(0).address(mac_found(dir_869_lan))),
    call(dir_869_find_wlan24),
    wmac(dl_wmac_cal, mac_found(dir_869_wlan24)),
    call(dir_869_find_wlan5),
    pci_wmac(dl_pci_wmac_cal, mac_found(dir_869_wlan5)),
    leds(dir_869_leds),
    buttons(dir_869_buttons),
};

// The radio at the environment's "lan_mac=" when it has one, else at its
// own address.
void __init tew_632brp_radio() { ath79_add_wmac(flash_at(dl_wmac_cal), dl_lan_found ? dl_lan_mac : nullptr); }

__initconst constexpr board_step tew_632brp_board[] = {
    call(dl_find_lan_mac<0xbf020000>),
    steps(ar913x_rmii_ports),
    flash(&m25p80_flash_data),
    leds(tew_632brp_leds),
    buttons(tew_632brp_buttons),
    call(tew_632brp_radio),
};

__initconst constexpr board_step tew_712br_board[] = {
    steps(ar933x_pins),
    leds(tew_712br_leds),
    buttons(1, tew_712br_buttons),
    flash(&m25p80_flash_data),
    steps(ar933x_text_ports),
    wmac(dir_505_cal, mac_text(dir_505_mac0_text)),
};

__initconst constexpr board_step tew_732br_board[] = {
    leds(tew_732br_leds),
    buttons(1, tew_732br_buttons),
    flash(&m25p80_flash_data),
    wmac(dl_wmac_cal, mac_text(0xbfffffa0)),
    mdio_bus(kMdio1),
    gmac_ar934x(0x40),
    eth(eth_port(1).if_mode(PHY_INTERFACE_MODE_GMII).address(mac_text(0xbfffffa0))),
    eth(eth_port(0).if_mode(PHY_INTERFACE_MODE_MII).phy_mask(0x10).mdio(1).address(mac_text(0xbfffffb4))),
    switch_phy4(0x10),
};

__initconst constexpr board_step tew_823dru_board[] = {
    flash(&m25p80_flash_data),
    leds(tew_823dru_leds),
    buttons(reset_wps_buttons),
    wmac(dl_wmac_cal, mac_text(dl_text_a)),
    mdio0_chip(&tew_823dru_ar8327_data),
    mdio_bus(kMdio0),
    gmac_qca955x(0x1),
    eth(qca955x_ge0.address(mac_text(dl_text_b))),
    eth(qca955x_ge1.address(mac_text(dl_text_a))),
    usb(),
    pci(),
};

}  // namespace

ATH79_BOARD_SETUP(dap_2695_a1_setup, dap_2695_a1_board);
ATH79_BOARD_SETUP(dgl_5500_a1_setup, dgl_5500_a1_board);
ATH79_BOARD_SETUP(dhp_1565_a1_setup, dhp_1565_a1_board);
ATH79_BOARD_SETUP(dir_505_a1_setup, dir_505_a1_board);
ATH79_BOARD_SETUP(dir_600_a1_setup, dir_600_a1_board);
ATH79_BOARD_SETUP(dir_615_e1_setup, dir_600_a1_board);
ATH79_BOARD_SETUP(dir_615_e4_setup, dir_615_e4_board);
ATH79_BOARD_SETUP(dir_615_c1_setup, dir_615_c1_board);
ATH79_BOARD_SETUP(dir_615_i1_setup, dir_615_i1_board);
ATH79_BOARD_SETUP(dir_825_c1_setup, dir_825_c1_board);
ATH79_BOARD_SETUP(dir_835_a1_setup, dir_835_a1_board);
ATH79_BOARD_SETUP(dir_869_a1_setup, dir_869_a1_board);
ATH79_BOARD_SETUP(tew_632brp_setup, tew_632brp_board);
ATH79_BOARD_SETUP(tew_712br_setup, tew_712br_board);
ATH79_BOARD_SETUP(tew_732br_setup, tew_732br_board);
ATH79_BOARD_SETUP(tew_823dru_setup, tew_823dru_board);

// ---- DIR-825 B1 and TEW-673GRU: both MACs behind an RTL8366S ----------------
//
// Their radio calibration and address texts live in one 64 KiB area, at
// one of two places on the chip: the set-up takes the first place whose two
// calibration blocks both start with the magic word.

namespace {

constexpr u32 rtl_cal_areas[] = {0xbf660000, 0xbf7f0000};
constexpr u32 rtl_cal0 = 0x1000, rtl_cal1 = 0x5000, rtl_text_a = 0xffa0, rtl_text_b = 0xffb4;
constexpr u16 rtl_cal_magic = 0xa55a;
constexpr u32 rtl_pll_1000 = 0x11110000;

u32 __init rtl_find_cal_area() {
  for (u32 x : rtl_cal_areas) {
    u16 w0 = *(const volatile u16 *)(uintptr_t)(x + rtl_cal0);
    u16 w1 = *(const volatile u16 *)(uintptr_t)(x + rtl_cal1);
    if (w0 == rtl_cal_magic && w1 == w0) return x;
  }
  pr_err("no calibration data found\n");
  return 0;
}

// The area's texts A and B as addresses, all zero when no area is found.
u8 rtl_text[2][6] __initdata;

// Finds the area and reads its texts; both PCI radios' LED is on their
// line 5, radio 0 takes A and radio 1 text `radio1_b` plus k.
template <bool radio1_b, int k>
void __init rtl_cal_radios() {
  u32 x = rtl_find_cal_area();
  if (!x) return;
  text_mac(rtl_text[0], x + rtl_text_a, 0);
  text_mac(rtl_text[1], x + rtl_text_b, 0);
  u8 r1[6];
  ath79_mac_with_offset(r1, rtl_text[radio1_b], k);
  ath79_pci_wmac_set_led_gpio(0, 5);
  ath79_pci_wmac_set_led_gpio(1, 5);
  ath79_add_pci_wmac_pair(flash_at(x + rtl_cal0), rtl_text[0], flash_at(x + rtl_cal1), r1);
}

const rtl8366s_initval rtl_initvals[] = {{.reg = 6, .val = 0x0108}};
rtl8366s_platform_data rtl_rtl8366s_data = {
    .gpio_sda = 5, .gpio_sck = 7, .hw_reset = nullptr, .num_initvals = ARRAY_SIZE(rtl_initvals),
    .initvals = rtl_initvals};

constexpr led_gpio_desc dir_825_b1_leds[] = {
    led("d-link:blue:usb", gpio_num{0}), led("d-link:orange:power", gpio_num{1}), led("d-link:blue:power", gpio_num{2}),
    led("d-link:blue:wps", gpio_num{4}), led("d-link:orange:planet", gpio_num{6}),
    led("d-link:blue:planet", gpio_num{11}),
};
constexpr polled_button_desc rtl_reset_wps_buttons[] = {key("reset", gpio_num{3}, kKeyRestart),
                                                        key("wps", gpio_num{8}, kKeyWps)};
constexpr led_gpio_desc tew_673gru_leds[] = {led("trendnet:blue:wps", gpio_num{9})};

// TEW-673GRU's bit-banged SPI bus 1 and the device on its chip select 0,
// selected by GPIO 6.
const spi_gpio_platform_data tew_673gru_spi_data = {.sck = 0, .mosi = 1, .miso = 2, .num_chipselect = 1};
const spi_board_info tew_673gru_spi_info[] = {{.modalias = "spidev",
                                               .platform_data = nullptr,
                                               .controller_data = (void *)(uintptr_t)6,
                                               .irq = 0,
                                               .max_speed_hz = 400000,
                                               .bus_num = 1,
                                               .chip_select = 0,
                                               .mode = SPI_CPOL}};  // mode 2

// Both MACs in RGMII at 1000 Mbit/s on the switch's own bus.
constexpr eth_port rtl_port(int id) {
  eth_port p =
      eth_port(id).if_mode(PHY_INTERFACE_MODE_RGMII).mii_bus(&ath79_rtl8366s_device).pll_1000(rtl_pll_1000);
  return id ? p.phy_mask(0x10) : p.link(SPEED_1000).full_duplex();
}

// TEW-673GRU's SPI device and the bit-banged bus it is on.
void __init tew_673gru_spi() {
  if (spi_board_info_register(tew_673gru_spi_info, ARRAY_SIZE(tew_673gru_spi_info)))
    pr_err("tew-673gru: cannot register the SPI device\n");
  ath79_register_board_device("spi_gpio", 1, nullptr, 0, &tew_673gru_spi_data, sizeof tew_673gru_spi_data);
}

__initconst constexpr board_step dir_825_b1_board[] = {
    call(rtl_cal_radios<true, 1>),
    mdio_bus(kMdio0),
    eth(rtl_port(0).address(mac_found(rtl_text[0]))),
    eth(rtl_port(1).address(mac_found(rtl_text[1]))),
    flash(&m25p80_flash_data),
    leds(dir_825_b1_leds),
    buttons(rtl_reset_wps_buttons),
    usb(),
    rtl8366(&ath79_rtl8366s_device, &rtl_rtl8366s_data),
};

__initconst constexpr board_step tew_673gru_board[] = {
    call(rtl_cal_radios<true, 0>),
    mdio_bus(kMdio0),
    eth(rtl_port(0).address(mac_found(rtl_text[0], 2))),
    eth(rtl_port(1).address(mac_found(rtl_text[0], 3))),
    flash(&m25p80_flash_data),
    leds(tew_673gru_leds),
    buttons(rtl_reset_wps_buttons),
    usb(),
    rtl8366(&ath79_rtl8366s_device, &rtl_rtl8366s_data),
    call(tew_673gru_spi),
};

}  // namespace

ATH79_BOARD_SETUP(dir_825_b1_setup, dir_825_b1_board);
ATH79_BOARD_SETUP(tew_673gru_setup, tew_673gru_board);
