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
#include <mips/mach-ath79/pci.h>
#include "board_helpers.h"

using namespace ath79_board;

namespace {

constexpr u32 dl_wmac_cal = 0xbfff1000, dl_pci_wmac_cal = 0xbfff5000;
constexpr u32 dl_env_size = 0x10000;

// The address written as text at `addr`, plus k; all zero when the text is
// no valid address.
void text_mac(u8 *dst, u32 addr, int k) {
  u8 mac[6];
  ath79_mac_parse((const char *)(uintptr_t)addr, mac);
  ath79_mac_with_offset(dst, mac, k);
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
// Shared by DIR-825 C1 and DIR-835 A1; the latter drops the LED words.
ar8327_platform_data dir_825_c1_ar8327_data = ar8327_data(&rgmii_pad, nullptr, &dir_825_c1_ar8327_leds);

// ---- DIR-600 A1 and the DIR-615 E rows ---------------------------------------

constexpr led_gpio_desc dir_600_a1_leds[] = {
    led("d-link:green:power", 6, false), led("d-link:amber:power", 1, false),
    led("d-link:amber:wan", 7, false),   led("d-link:green:wan", 17),
    led("d-link:green:lan1", 13),        led("d-link:green:lan2", 14),
    led("d-link:green:lan3", 15),        led("d-link:green:lan4", 16),
    led("d-link:blue:wps", 0),
};
constexpr polled_button_desc dir_600_a1_buttons[] = {key("reset", 8, kKeyRestart), key("wps", 12, kKeyWps)};

// ---- DIR-615 C1, TEW-632BRP ----------------------------------------------------

constexpr led_gpio_desc dir_615_c1_leds[] = {
    led("d-link:orange:status", 1), led("d-link:blue:wps", 3),   led("d-link:green:wan", 4),
    led("d-link:green:wancpu", 5),  led("d-link:green:wlan", 6), led("d-link:green:status", 14),
    led("d-link:orange:wan", 15),
};
constexpr polled_button_desc dir_615_c1_buttons[] = {key("reset", 21, kKeyRestart, false),
                                                     key("wps", 12, kKeyWps, false)};
constexpr led_gpio_desc tew_632brp_leds[] = {led("tew-632brp:green:status", 1), led("tew-632brp:blue:wps", 3),
                                             led("tew-632brp:green:wlan", 6)};
constexpr polled_button_desc tew_632brp_buttons[] = {key("reset", 21, kKeyRestart), key("wps", 12, kKeyWps)};

// Both ports in RMII on PHYs 0 and 4, from the environment's "lan_mac="
// when it has one.
void __init ar913x_rmii_ports(bool found, const u8 *a) {
  if (found) {
    ath79_mac_with_offset(ath79_eth0_data.mac_addr, a, 0);
    ath79_mac_with_offset(ath79_eth1_data.mac_addr, a, 1);
  }
  ath79_add_mdio_bus(0, 0xffffffee);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_RMII;
  ath79_eth0_data.phy_mask = 0x1;
  ath79_eth1_data.phy_if_mode = PHY_INTERFACE_MODE_RMII;
  ath79_eth1_data.phy_mask = 0x10;
  ath79_add_eth_device(0);
  ath79_add_eth_device(1);
}

// ---- DIR-505 A1, TEW-712BR --------------------------------------------------------

constexpr u32 dir_505_mac1_text = 0xbf020004, dir_505_mac0_text = 0xbf020016, dir_505_cal = 0xbf011000;
constexpr led_gpio_desc dir_505_a1_leds[] = {led("d-link:green:power", 27), led("d-link:red:status", 26)};
constexpr polled_button_desc dir_505_a1_buttons[] = {key("Reset button", 12, kKeyRestart, false),
                                                     key("WPS button", 11, kKeyWps)};
constexpr led_gpio_desc tew_712br_leds[] = {
    led("trendnet:green:lan1", 13, false),
    led("trendnet:green:lan2", 14, false),
    led("trendnet:green:lan3", 15, false),
    led("trendnet:green:lan4", 16, false),
    led("trendnet:blue:wps", 26),
    led("trendnet:green:power", 20, false),
    led("trendnet:orange:power", 27, false),
    led("trendnet:green:wan", 17),
    led("trendnet:orange:wan", 23, false),
    led("trendnet:green:wlan", 0, false),
};
constexpr polled_button_desc tew_712br_buttons[] = {key("Reset button", 12, kKeyRestart),
                                                    key("WPS button", 11, kKeyWps)};

void __init ar933x_pins() {
  ath79_gmac_setup_ar933x(0, 0);
  ath79_gpio_func_update(0, 0xf8);
  (void)gpio_request_one(1, GPIOF_OUT_INIT_LOW, "WAN LED enable");
}

void __init ar933x_text_ports() {
  ath79_add_mdio_bus(0, 0);
  text_mac(ath79_eth1_data.mac_addr, dir_505_mac1_text, 0);
  ath79_add_eth_device(1);
  text_mac(ath79_eth0_data.mac_addr, dir_505_mac0_text, 0);
  ath79_add_eth_device(0);
}

void add_wmac_text(u32 cal, u32 text) {
  u8 mac[6];
  text_mac(mac, text, 0);
  ath79_add_wmac((const u8 *)(uintptr_t)cal, mac);
}

// ---- DIR-615 I1, TEW-732BR ---------------------------------------------------------

constexpr led_gpio_desc dir_615_i1_leds[] = {
    led("d-link:green:power", 4, false), led("d-link:amber:power", 14, false),
    led("d-link:amber:wan", 22, false),  led("d-link:green:wan", 12),
    led("d-link:green:wlan", 13),        led("d-link:blue:wps", 15),
};
constexpr polled_button_desc dir_615_i1_buttons[] = {key("reset", 17, kKeyRestart), key("wps", 16, kKeyWps)};
constexpr led_gpio_desc tew_732br_leds[] = {
    led("trendnet:green:power", 4, false), led("trendnet:amber:power", 14, false),
    led("trendnet:green:wan", 12), led("trendnet:amber:wan", 22, false)};
constexpr polled_button_desc tew_732br_buttons[] = {key("Reset button", 17, kKeyRestart),
                                                    key("WPS button", 16, kKeyWps)};

// ---- the AR8327 boards ---------------------------------------------------------------

constexpr u32 dl_text_a = 0xbffe0004, dl_text_b = 0xbffe0018, dhp_1565_text = 0xbffeffa0;
constexpr led_gpio_desc dap_2695_leds[] = {led("d-link:green:power", 23), led("d-link:red:power", 14),
                                           led("d-link:green:wlan2g", 13)};
constexpr polled_button_desc soft_reset_button[] = {key("Soft reset", 17, kKeyRestart)};
constexpr led_gpio_desc dgl_5500_leds[] = {led("d-link:green:power", 19), led("d-link:orange:power", 14),
                                           led("d-link:green:planet", 22), led("d-link:orange:planet", 23)};
constexpr polled_button_desc reset_wps_buttons[] = {key("Reset button", 17, kKeyRestart),
                                                    key("WPS button", 16, kKeyWps)};
constexpr led_gpio_desc dhp_1565_leds[] = {led("d-link:amber:power", 14), led("d-link:green:power", 22),
                                           led("d-link:amber:planet", 19), led("d-link:green:planet", 18)};
constexpr polled_button_desc soft_reset_wps_buttons[] = {key("Soft reset", 17, kKeyRestart),
                                                         key("WPS button", 16, kKeyWps)};
constexpr led_gpio_desc dir_825_c1_leds[] = {
    led("d-link:blue:usb", 11), led("d-link:amber:power", 14),  led("d-link:blue:power", 22),
    led("d-link:blue:wps", 15), led("d-link:amber:planet", 19), led("d-link:blue:wlan2g", 13),
};
constexpr led_gpio_desc dir_835_a1_leds[] = {led("d-link:amber:power", 14), led("d-link:green:power", 22),
                                             led("d-link:blue:wps", 15), led("d-link:amber:planet", 19),
                                             led("d-link:green:planet", 18)};
constexpr led_gpio_desc dir_869_leds[] = {led("d-link:white:status", 15),
                                          led("d-link:orange:status", 16, false)};
constexpr polled_button_desc dir_869_buttons[] = {key("reset", 1, kKeyRestart), key("wps", 2, kKeyWps),
                                                  slide("mode", 8, kKeyButton0)};
constexpr led_gpio_desc tew_823dru_leds[] = {
    led("trendnet:green:power", 19), led("trendnet:orange:power", 14), led("trendnet:green:planet", 22),
    led("trendnet:orange:planet", 23)};

void __init dir_825_c1_common_setup() {
  ath79_add_spi_flash(&m25p80_flash_data);
  add_buttons(-1, soft_reset_wps_buttons);
  add_wmac_text(dl_wmac_cal, dl_text_a);
  u8 mac[6];
  text_mac(mac, dl_text_b, 1);
  ath79_add_pci_wmac((const u8 *)(uintptr_t)dl_pci_wmac_cal, mac);
  ath79_gmac_setup_ar934x(0x1);
  add_mdio0_chip(&dir_825_c1_ar8327_data);
  ath79_add_mdio_bus(0, 0);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_RGMII;
  ath79_eth0_data.phy_mask = 0x1;
  ath79_eth0_data.mii_bus_dev = &ath79_mdio0_device.dev;
  ath79_eth0_pll_data.pll_1000 = 0x06000000;
  text_mac(ath79_eth0_data.mac_addr, dl_text_a, 0);
  ath79_add_eth_device(0);
  ath79_add_usb();
}

}  // namespace

void __init dap_2695_a1_setup() {
  ath79_add_spi_flash(&mx25l12805d_flash_data);
  add_leds(dap_2695_leds);
  add_buttons(-1, soft_reset_button);
  u8 mac[6] = {};
  (void)ath79_mac_env_lookup_a("wlanmac=", mac);
  ath79_add_wmac((const u8 *)(uintptr_t)dl_wmac_cal, mac);
  ath79_gmac_setup_qca955x(0x1);
  ath79_add_mdio_bus(0, 0);
  add_mdio0_chip(&dap_2695_ar8327_data);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_RGMII;
  ath79_eth0_data.phy_mask = 0x1;
  ath79_eth0_data.mii_bus_dev = &ath79_mdio0_device.dev;
  ath79_eth0_pll_data.pll_1000 = 0x56000000;
  u8 lan[6] = {};
  if (!ath79_mac_env_lookup_a("lanmac=", lan)) ath79_mac_with_offset(ath79_eth0_data.mac_addr, lan, 1);
  ath79_add_eth_device(0);
  ath79_eth1_data.phy_if_mode = PHY_INTERFACE_MODE_SGMII;
  ath79_eth1_data.speed = SPEED_1000;
  ath79_eth1_data.duplex = DUPLEX_FULL;
  ath79_eth1_pll_data.pll_1000 = 0x03000101;
  u8 wan[6] = {};
  if (!ath79_mac_env_lookup_a("wanmac=", wan)) ath79_mac_with_offset(ath79_eth1_data.mac_addr, wan, 2);
  ath79_add_eth_device(1);
  (void)ath79_add_pci_controller();
}

void __init dgl_5500_a1_setup() {
  ath79_add_spi_flash(&m25p80_flash_data);
  add_leds(dgl_5500_leds);
  add_buttons(-1, reset_wps_buttons);
  add_wmac_text(dl_wmac_cal, dl_text_a);
  ath79_add_mdio_bus(0, 0);
  add_mdio0_chip(&sgmii_ar8327_data);
  ath79_eth1_data.phy_if_mode = PHY_INTERFACE_MODE_SGMII;
  ath79_eth1_data.phy_mask = 0x1;
  ath79_eth1_data.mii_bus_dev = &ath79_mdio0_device.dev;
  ath79_eth1_pll_data.pll_1000 = 0x03000101;
  text_mac(ath79_eth1_data.mac_addr, dl_text_a, 0);
  ath79_add_eth_device(1);
  ath79_add_usb();
  (void)ath79_add_pci_controller();
}

void __init dhp_1565_a1_setup() {
  add_leds(dhp_1565_leds);
  ath79_add_spi_flash(&m25p80_flash_data);
  add_buttons(-1, soft_reset_wps_buttons);
  add_wmac_text(dl_wmac_cal, dhp_1565_text);
  ath79_gmac_setup_ar934x(0x1);
  add_mdio0_chip(&rgmii_ar8327_data);
  ath79_add_mdio_bus(0, 0);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_RGMII;
  ath79_eth0_data.phy_mask = 0x1;
  ath79_eth0_data.mii_bus_dev = &ath79_mdio0_device.dev;
  ath79_eth0_pll_data.pll_1000 = 0x06000000;
  text_mac(ath79_eth0_data.mac_addr, dhp_1565_text, 1);
  ath79_add_eth_device(0);
  ath79_add_usb();
}

void __init dir_505_a1_setup() {
  ar933x_pins();
  add_leds(dir_505_a1_leds);
  add_buttons(1, dir_505_a1_buttons);
  ath79_add_spi_flash(&m25p80_flash_data);
  ath79_add_usb();
  ar933x_text_ports();
  add_wmac_text(dir_505_cal, dir_505_mac1_text);
}

void __init dir_600_a1_setup() {
  u8 a[6] = {};
  bool found =
      ath79_eth_find_mac_in_flash((const void *)(uintptr_t)0xbf030000, dl_env_size, "lan_mac=", a) == 0;
  ath79_add_spi_flash(&m25p80_flash_data);
  ath79_gpio_func_update(0, 0xf8);
  add_leds(dir_600_a1_leds);
  add_buttons(-1, dir_600_a1_buttons);
  ath79_add_mdio_bus(0, 0);
  if (found) {
    ath79_mac_with_offset(ath79_eth1_data.mac_addr, a, 1);
    ath79_mac_with_offset(ath79_eth0_data.mac_addr, a, 0);
  }
  ath79_add_eth_device(1);
  ath79_add_eth_device(0);
  ath79_add_pci_wmac((const u8 *)(uintptr_t)dl_wmac_cal, found ? a : nullptr);
}

void __init dir_615_e1_setup() { dir_600_a1_setup(); }

void __init dir_615_e4_setup() {
  dir_600_a1_setup();
  ath79_pci_wmac_set_led_gpio(0, 1);
}

void __init dir_615_c1_setup() {
  u8 a[6] = {}, r[6];
  bool found =
      ath79_eth_find_mac_in_flash((const void *)(uintptr_t)0xbf020000, dl_env_size, "lan_mac=", a) == 0;
  text_mac(r, 0xbf3fffb4, 0);
  ar913x_rmii_ports(found, a);
  ath79_add_spi_flash(&m25p80_flash_data);
  add_leds(dir_615_c1_leds);
  add_buttons(-1, dir_615_c1_buttons);
  ath79_add_wmac((const u8 *)(uintptr_t)dl_wmac_cal, r);
}

void __init dir_615_i1_setup() {
  ath79_add_mdio_bus(0, 0);
  ath79_add_mdio_bus(1, 0xffffffef);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_MII;
  ath79_eth0_data.phy_mask = 0x10;
  ath79_eth0_data.mii_bus_dev = &ath79_mdio1_device.dev;
  text_mac(ath79_eth0_data.mac_addr, 0xbfffffb4, 1);
  ath79_add_eth_device(0);
  ath79_eth1_data.phy_if_mode = PHY_INTERFACE_MODE_GMII;
  ath79_eth1_data.phy_mask = 0x1;
  text_mac(ath79_eth1_data.mac_addr, 0xbfffffb4, 0);
  ath79_add_eth_device(1);
  ath79_add_spi_flash(&m25p80_flash_data);
  ath79_gpio_func_update(0x2, 0x40);
  add_leds(dir_615_i1_leds);
  add_buttons(-1, dir_615_i1_buttons);
  add_wmac_text(dl_wmac_cal, 0xbfffffb4);
  ath79_switch_data.phy4_mii_en |= 0x80;
}

void __init dir_825_c1_setup() {
  ath79_gpio_set_output_function(11, 0);
  (void)gpio_request_one(20, GPIOF_OUT_INIT_LOW, "WAN LED enable");
  add_leds(dir_825_c1_leds);
  ath79_pci_wmac_set_led_gpio(0, 0);
  dir_825_c1_common_setup();
}

void __init dir_835_a1_setup() {
  dir_825_c1_ar8327_data.led_cfg = nullptr;
  add_leds(dir_835_a1_leds);
  dir_825_c1_common_setup();
}

void __init dir_869_a1_setup() {
  ath79_add_spi_flash(&m25p80_flash_data);
  (void)gpio_request_one(11, GPIOF_OUT_INIT_HIGH | GPIOF_EXPORT, "Switch power");
  add_mdio0_chip(&sgmii_ar8327_data);
  ath79_add_mdio_bus(0, 0);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_SGMII;
  ath79_eth0_data.phy_mask = 0x1;
  ath79_eth0_data.mii_bus_dev = &ath79_mdio0_device.dev;
  (void)ath79_mac_env_lookup_b("lanmac=", ath79_eth0_data.mac_addr);
  ath79_add_eth_device(0);
  u8 mac24[6] = {}, mac5[6] = {};
  (void)ath79_mac_env_lookup_b("wlan24mac=", mac24);
  ath79_add_wmac((const u8 *)(uintptr_t)dl_wmac_cal, mac24);
  (void)ath79_mac_env_lookup_b("wlan5mac=", mac5);
  ath79_add_pci_wmac((const u8 *)(uintptr_t)dl_pci_wmac_cal, mac5);
  add_leds(dir_869_leds);
  add_buttons(-1, dir_869_buttons);
}

void __init tew_632brp_setup() {
  u8 a[6] = {};
  bool found =
      ath79_eth_find_mac_in_flash((const void *)(uintptr_t)0xbf020000, dl_env_size, "lan_mac=", a) == 0;
  ar913x_rmii_ports(found, a);
  ath79_add_spi_flash(&m25p80_flash_data);
  add_leds(tew_632brp_leds);
  add_buttons(-1, tew_632brp_buttons);
  ath79_add_wmac((const u8 *)(uintptr_t)dl_wmac_cal, found ? a : nullptr);
}

void __init tew_712br_setup() {
  ar933x_pins();
  add_leds(tew_712br_leds);
  add_buttons(1, tew_712br_buttons);
  ath79_add_spi_flash(&m25p80_flash_data);
  ar933x_text_ports();
  add_wmac_text(dir_505_cal, dir_505_mac0_text);
}

void __init tew_732br_setup() {
  add_leds(tew_732br_leds);
  add_buttons(1, tew_732br_buttons);
  ath79_add_spi_flash(&m25p80_flash_data);
  add_wmac_text(dl_wmac_cal, 0xbfffffa0);
  ath79_add_mdio_bus(1, 0);
  ath79_gmac_setup_ar934x(0x40);
  ath79_eth1_data.phy_if_mode = PHY_INTERFACE_MODE_GMII;
  text_mac(ath79_eth1_data.mac_addr, 0xbfffffa0, 0);
  ath79_add_eth_device(1);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_MII;
  ath79_eth0_data.phy_mask = 0x10;
  ath79_eth0_data.mii_bus_dev = &ath79_mdio1_device.dev;
  text_mac(ath79_eth0_data.mac_addr, 0xbfffffb4, 0);
  ath79_add_eth_device(0);
  ath79_switch_data.phy4_mii_en |= 0x80;
  ath79_switch_data.phy_poll_mask = 0x10;
}

void __init tew_823dru_setup() {
  ath79_add_spi_flash(&m25p80_flash_data);
  add_leds(tew_823dru_leds);
  add_buttons(-1, reset_wps_buttons);
  add_wmac_text(dl_wmac_cal, dl_text_a);
  add_mdio0_chip(&tew_823dru_ar8327_data);
  ath79_add_mdio_bus(0, 0);
  ath79_gmac_setup_qca955x(0x1);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_RGMII;
  ath79_eth0_data.phy_mask = 0x1;
  ath79_eth0_data.mii_bus_dev = &ath79_mdio0_device.dev;
  ath79_eth0_pll_data.pll_1000 = 0x56000000;
  text_mac(ath79_eth0_data.mac_addr, dl_text_b, 0);
  ath79_add_eth_device(0);
  ath79_eth1_data.phy_if_mode = PHY_INTERFACE_MODE_SGMII;
  ath79_eth1_data.speed = SPEED_1000;
  ath79_eth1_data.duplex = DUPLEX_FULL;
  ath79_eth1_pll_data.pll_1000 = 0x03000101;
  text_mac(ath79_eth1_data.mac_addr, dl_text_a, 0);
  ath79_add_eth_device(1);
  ath79_add_usb();
  (void)ath79_add_pci_controller();
}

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

// Where a port or radio 1 takes its address: the area's text A or B, plus k.
struct rtl_mac_rule {
  bool from_b;
  int k;
};

// The ports and both PCI radios from the area's texts: radio 0 takes A,
// the others by their rules; both radios' LED is on their line 5.
void __init rtl_cal_ports_and_radios(u32 x, rtl_mac_rule eth0, rtl_mac_rule eth1, rtl_mac_rule radio1) {
  u8 ab[2][6], r1[6];
  text_mac(ab[0], x + rtl_text_a, 0);
  text_mac(ab[1], x + rtl_text_b, 0);
  ath79_mac_with_offset(ath79_eth0_data.mac_addr, ab[eth0.from_b], eth0.k);
  ath79_mac_with_offset(ath79_eth1_data.mac_addr, ab[eth1.from_b], eth1.k);
  ath79_mac_with_offset(r1, ab[radio1.from_b], radio1.k);
  ath79_pci_wmac_set_led_gpio(0, 5);
  ath79_pci_wmac_set_led_gpio(1, 5);
  ath79_add_pci_wmac_pair((const u8 *)(uintptr_t)(x + rtl_cal0), ab[0], (const u8 *)(uintptr_t)(x + rtl_cal1),
                          r1);
}

const rtl8366s_initval rtl_initvals[] = {{.reg = 6, .val = 0x0108}};
rtl8366s_platform_data rtl_rtl8366s_data = {
    .gpio_sda = 5, .gpio_sck = 7, .hw_reset = nullptr, .num_initvals = ARRAY_SIZE(rtl_initvals),
    .initvals = rtl_initvals};

constexpr led_gpio_desc dir_825_b1_leds[] = {
    led("d-link:blue:usb", 0),  led("d-link:orange:power", 1),  led("d-link:blue:power", 2),
    led("d-link:blue:wps", 4),  led("d-link:orange:planet", 6), led("d-link:blue:planet", 11),
};
constexpr polled_button_desc rtl_reset_wps_buttons[] = {key("reset", 3, kKeyRestart), key("wps", 8, kKeyWps)};
constexpr led_gpio_desc tew_673gru_leds[] = {led("trendnet:blue:wps", 9)};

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

void __init rtl_switch_ports() {
  ath79_add_mdio_bus(0, 0);
  ath79_add_rtl8366_ports(&ath79_rtl8366s_device, rtl_pll_1000, rtl_pll_1000);
}

}  // namespace

void __init dir_825_b1_setup() {
  u32 x = rtl_find_cal_area();
  if (x) rtl_cal_ports_and_radios(x, {false, 0}, {true, 0}, {true, 1});
  rtl_switch_ports();
  ath79_add_spi_flash(&m25p80_flash_data);
  add_leds(dir_825_b1_leds);
  add_buttons(-1, rtl_reset_wps_buttons);
  ath79_add_usb();
  ath79_register_rtl8366(&ath79_rtl8366s_device, &rtl_rtl8366s_data);
}

void __init tew_673gru_setup() {
  u32 x = rtl_find_cal_area();
  if (x) rtl_cal_ports_and_radios(x, {false, 2}, {false, 3}, {true, 0});
  rtl_switch_ports();
  ath79_add_spi_flash(&m25p80_flash_data);
  add_leds(tew_673gru_leds);
  add_buttons(-1, rtl_reset_wps_buttons);
  ath79_add_usb();
  ath79_register_rtl8366(&ath79_rtl8366s_device, &rtl_rtl8366s_data);
  if (spi_board_info_register(tew_673gru_spi_info, ARRAY_SIZE(tew_673gru_spi_info)))
    pr_err("tew-673gru: cannot register the SPI device\n");
  ath79_register_board_device("spi_gpio", 1, nullptr, 0, &tew_673gru_spi_data, sizeof tew_673gru_spi_data);
}
