// Boards of smaller makers whose radios sit mostly on PCI cards, and their
// QCA955x successors with an AR8327 behind both MACs.
#include <veska/err.h>
#include <veska/gpio.h>
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/phy.h>
#include <veska/platform_data/i2c-gpio.h>
#include <veska/platform_data/ar8327.h>
#include <veska/platform_device.h>
#include <veska/string.h>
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

// ---- ALL0258N --------------------------------------------------------------------

constexpr u32 all0258n_mac = 0xbf7f0000;
constexpr led_gpio_desc all0258n_leds[] = {led("all0258n:green:rssihigh", 13), led("all0258n:yellow:rssimedium", 15),
                                           led("all0258n:red:rssilow", 14)};
constexpr polled_button_desc reset1_buttons[] = {key("reset", 1, kKeyRestart)};

// ---- JWAP230 -----------------------------------------------------------------------

constexpr ar8327_pad_cfg rgmii_pad = ath79_ar8327_rgmii_pad();
constexpr ar8327_pad_cfg sgmii_delay_pad = ath79_ar8327_sgmii_pad(true, false);
constexpr ar8327_led_cfg jwap230_ar8327_leds = {
    .led_ctrl0 = 0xcf37cf37, .led_ctrl1 = 0xcf37cf37, .led_ctrl2 = 0xcf37cf37, .led_ctrl3 = 0x0, .open_drain = 1};
const ar8327_platform_data jwap230_ar8327_data = ath79_ar8327_data(&rgmii_pad, &sgmii_delay_pad, &jwap230_ar8327_leds);
constexpr led_gpio_desc jwap230_leds[] = {led("jwap230:green:led1", 23), led("jwap230:green:led2", 22),
                                          led("jwap230:green:led3", 21)};

// ---- RW2458N -----------------------------------------------------------------------

constexpr led_gpio_desc rw2458n_leds[] = {led("rw2458n:green:d3", 1), led("rw2458n:green:d4", 0),
                                          led("rw2458n:green:d5", 11), led("rw2458n:green:d6", 7)};
constexpr polled_button_desc rw2458n_buttons[] = {key("reset", 12, kKeyRestart)};

// ---- WPJ558 ------------------------------------------------------------------------

const ar8327_platform_data wpj558_ar8327_data = ath79_ar8327_data(&sgmii_delay_pad, &rgmii_pad, nullptr);
constexpr led_gpio_desc wpj558_leds[] = {led("wpj558:red:sig1", 14), led("wpj558:yellow:sig2", 15),
                                         led("wpj558:green:sig3", 22), led("wpj558:green:sig4", 23),
                                         led("wpj558:buzzer", 4, false)};
constexpr polled_button_desc reset17_buttons[] = {key("reset", 17, kKeyRestart)};


// ---- ALL0315N ----------------------------------------------------------------------

constexpr led_gpio_desc all0315n_leds[] = {led("all0315n:green:rssihigh", 14), led("all0315n:yellow:rssimedium", 15),
                                           led("all0315n:red:rssilow", 16)};
constexpr polled_button_desc reset0_buttons[] = {key("reset", 0, kKeyRestart)};

// ---- CAP4200AG ---------------------------------------------------------------------

constexpr led_gpio_desc cap4200ag_leds[] = {led("senao:green:pwr", 12),  led("senao:amber:pwr", 13),
                                            led("senao:green:lan", 14),  led("senao:amber:lan", 15),
                                            led("senao:green:wlan", 18), led("senao:amber:wlan", 19)};
constexpr polled_button_desc reset17_caps_buttons[] = {key("Reset button", 17, kKeyRestart)};

// ---- EAP300V2 ----------------------------------------------------------------------

constexpr led_gpio_desc eap300v2_leds[] = {led("engenius:blue:power", 0), led("engenius:blue:lan", 16),
                                           led("engenius:blue:wlan", 17)};

// ---- EPG5000, ESR1750, ESR900 ------------------------------------------------------

constexpr u32 engenius_env = 0xbf030000, engenius_env_size = 0x10000;
// RGMII with both clock delays, TX and RX delay select 2.
constexpr ar8327_pad_cfg engenius_rgmii_pad() {
  ar8327_pad_cfg p = ath79_ar8327_rgmii_pad();
  p.txclk_delay_sel = 2;
  return p;
}
constexpr ar8327_pad_cfg epg5000_pad0 = engenius_rgmii_pad();
const ar8327_platform_data epg5000_ar8327_data = ath79_ar8327_data(&epg5000_pad0, nullptr, nullptr);
constexpr ar8327_pad_cfg esr900_pad6 = ath79_ar8327_sgmii_pad(false, true);
const ar8327_platform_data esr900_ar8327_data = ath79_ar8327_data(&rgmii_pad, &esr900_pad6, nullptr);
constexpr led_gpio_desc epg5000_leds[] = {led("epg5000:amber:power", 2), led("epg5000:blue:wps", 19),
                                          led("epg5000:amber:wps", 22), led("epg5000:blue:wlan-2g", 13),
                                          led("epg5000:blue:wlan-5g", 23)};
constexpr led_gpio_desc esr1750_leds[] = {led("esr1750:amber:power", 2), led("esr1750:blue:wps", 19),
                                          led("esr1750:amber:wps", 22), led("esr1750:blue:wlan-2g", 13),
                                          led("esr1750:blue:wlan-5g", 23)};
constexpr led_gpio_desc esr900_leds[] = {led("engenius:amber:power", 2), led("engenius:blue:wlan-2g", 13),
                                         led("engenius:blue:wps", 19), led("engenius:amber:wps", 22),
                                         led("engenius:blue:wlan-5g", 23)};
constexpr polled_button_desc engenius_buttons[] = {key("WPS button", 16, kKeyWps), key("Reset button", 17, kKeyRestart)};

// One port on the switch's RGMII pad, addressed from the environment's
// "ethaddr=", which the on-SoC radio takes too.
template <size_t N>
void epg5000_common_setup(const led_gpio_desc (&leds)[N]) {
  ath79_add_spi_flash(&m25p80_flash_data);
  add_leds(leds);
  add_buttons(engenius_buttons);
  ath79_add_usb();
  ath79_gmac_setup_qca955x(0x1);
  ath79_add_mdio_bus(0, 0);
  add_mdio0_chip(&epg5000_ar8327_data);
  u8 a[6] = {};
  if (ath79_eth_find_mac_in_flash((const void *)(uintptr_t)engenius_env, engenius_env_size, "ethaddr=", a) == 0)
    ath79_mac_with_offset(ath79_eth0_data.mac_addr, a, 0);
  else
    pr_err("no MAC address found for %s\n", "ethaddr=");
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_RGMII;
  ath79_eth0_data.phy_mask = 0x1;
  ath79_eth0_data.mii_bus_dev = &ath79_mdio0_device.dev;
  ath79_eth0_pll_data.pll_1000 = 0xa6000000;
  ath79_add_eth_device(0);
  ath79_add_wmac((const u8 *)(uintptr_t)0xbfff1000, a);
  (void)ath79_add_pci_controller();
}

// ---- WPJ342, WPJ344, WPJ531 --------------------------------------------------------

constexpr ar8327_led_cfg wpj34x_ar8327_leds = {
    .led_ctrl0 = 0x0, .led_ctrl1 = 0xc737c737, .led_ctrl2 = 0x0, .led_ctrl3 = 0x00c30c00, .open_drain = 1};
const ar8327_platform_data wpj34x_ar8327_data = ath79_ar8327_data(&rgmii_pad, nullptr, &wpj34x_ar8327_leds);
constexpr led_gpio_desc wpj342_leds[] = {led("wpj342:red:sig1", 14), led("wpj342:yellow:sig2", 13),
                                         led("wpj342:green:sig3", 12), led("wpj342:green:sig4", 11),
                                         led("wpj342:buzzer", 15, false)};
constexpr led_gpio_desc wpj344_leds[] = {led("wpj344:green:status", 14), led("wpj344:red:sig1", 15),
                                         led("wpj344:yellow:sig2", 20), led("wpj344:green:sig3", 21),
                                         led("wpj344:green:sig4", 22)};
constexpr polled_button_desc reset12_buttons[] = {key("reset", 12, kKeyRestart)};
constexpr led_gpio_desc wpj531_leds[] = {led("wpj531:red:sig1", 14), led("wpj531:yellow:sig2", 15),
                                         led("wpj531:green:sig3", 22), led("wpj531:green:sig4", 23),
                                         led("wpj531:buzzer", 4, false)};

// Flash, LEDs, the reset button, USB, the on-SoC radio, the PCI host and
// the switch record, then both MDIO buses.
template <size_t N, size_t M>
void wpj34x_common_setup(const led_gpio_desc (&leds)[N], const polled_button_desc (&buttons)[M]) {
  ath79_add_spi_flash(&m25p80_flash_data);
  add_leds(leds);
  add_buttons(buttons);
  ath79_add_usb();
  ath79_add_wmac((const u8 *)(uintptr_t)0xbfff1000, nullptr);
  (void)ath79_add_pci_controller();
  add_mdio0_chip(&wpj34x_ar8327_data);
  ath79_add_mdio_bus(1, 0);
  ath79_add_mdio_bus(0, 0);
}


// ---- RedBoot boards: AW-NR580, JA76PF, JA76PF2, JWAP003 ---------------------------

constexpr led_gpio_desc aw_nr580_leds[] = {led("aw-nr580:red:ready", 0, false), led("aw-nr580:green:ready", 2, false),
                                           led("aw-nr580:green:wps", 4, false), led("aw-nr580:amber:wps", 5, false),
                                           led("aw-nr580:green:wlan", 1, false)};
constexpr polled_button_desc aw_nr580_buttons[] = {key("reset", 11, kKeyRestart), key("wps", 3, kKeyWps)};

constexpr led_gpio_desc ja76pf_leds[] = {led("jjplus:green:led1", 5), led("jjplus:green:led2", 4),
                                         led("jjplus:green:led3", 3)};
constexpr polled_button_desc ja76pf_buttons[] = {key("reset", 11, kKeyRestart)};
constexpr led_gpio_desc ja76pf2_leds[] = {led("jjplus:green:led1", 5), led("jjplus:green:led2", 4, false),
                                          led("jjplus:green:led3", 3, false)};
constexpr polled_button_desc ja76pf2_buttons[] = {key("reset", 7, kKeyRestart), key("wps", 8, kKeyWps)};
constexpr polled_button_desc jwap003_buttons[] = {key("wps", 11, kKeyWps)};

// A bit-banged I2C bus with data on GPIO 1 and clock on GPIO 0.
const i2c_gpio_pdata jjplus_i2c_gpio_data = {.sda_pin = 1, .scl_pin = 0, .udelay = 0, .timeout = 0,
                                             .sda_is_open_drain = 0, .scl_is_open_drain = 0,
                                             .scl_is_output_only = 0};
void jjplus_add_i2c_gpio() {
  ath79_register_board_device("i2c-gpio", 0, nullptr, 0, &jjplus_i2c_gpio_data, sizeof jjplus_i2c_gpio_data);
}


// ---- ALL0305, EAP7660D ------------------------------------------------------------

constexpr led_gpio_desc eap7660d_leds[] = {led("eap7660d:green:ds8", 4, false), led("eap7660d:green:ds5", 2, false),
                                           led("eap7660d:green:ds7", 0, false), led("eap7660d:green:ds4", 7, false)};
constexpr polled_button_desc eap7660d_buttons[] = {key("reset", 3, kKeyRestart), key("wps", 8, kKeyWps)};

ath9k_platform_data eap7660d_wmac_data[2];
u8 eap7660d_wmac_mac[2][6];

// The cards in slots 17 and 18 get the board's records with the addresses
// stored at mac17 and mac18; their calibration is the cards' own.
void eap7660d_common_setup(u32 mac17, u32 mac18) {
  const u32 macs[2] = {mac17, mac18};
  for (int i = 0; i < 2; i++) {
    if (!macs[i]) continue;
    memcpy(eap7660d_wmac_mac[i], (const void *)(uintptr_t)macs[i], 6);
    eap7660d_wmac_data[i].macaddr = eap7660d_wmac_mac[i];
  }
  ath79_pci_set_board_slot_records(&eap7660d_wmac_data[0], &eap7660d_wmac_data[1]);
  ath79_pci_set_plat_dev_init(ath79_pci_dev_hook_board_slots);
  (void)ath79_add_pci_controller();
}


// ---- WP543, WPE72 ------------------------------------------------------------------

const char *const myloader_part_probes[] = {"MyLoader", nullptr};
const spi_flash_board_data myloader_flash_data = {
    .name = nullptr, .parts = nullptr, .nr_parts = 0, .type = "m25p80", .part_probes = myloader_part_probes};
constexpr led_gpio_desc wp543_leds[] = {led("wp543:green:led1", 3), led("wp543:green:led2", 4),
                                        led("wp543:green:wlan", 5), led("wp543:green:conn", 6),
                                        led("wp543:green:diag", 7)};
constexpr polled_button_desc wp543_buttons[] = {key("sw6", 2, kKeyButton0), key("sw4", 8, kKeyRestart)};
constexpr led_gpio_desc wpe72_leds[] = {led("wpe72:green:led1", 14), led("wpe72:green:led2", 15),
                                        led("wpe72:green:led3", 16), led("wpe72:green:led4", 17),
                                        led("wpe72:green:diag", 13)};
constexpr polled_button_desc reset12_wpe72_buttons[] = {key("reset", 12, kKeyRestart)};

}  // namespace

// Both MACs carry the one stored address.
void __init all0258n_setup() {
  ath79_add_spi_flash(&m25p80_flash_data);
  add_leds(all0258n_leds);
  add_buttons(reset1_buttons);
  ath79_add_mdio_bus(0, 0);
  set_mac(0, all0258n_mac, 0);
  ath79_add_eth_device(0);
  ath79_eth1_data.phy_mask = 0x8;
  set_mac(1, all0258n_mac, 0);
  ath79_add_eth_device(1);
  ath79_add_pci_wmac((const u8 *)(uintptr_t)0xbf7f1000, (const u8 *)(uintptr_t)all0258n_mac);
}

void __init jwap230_setup() {
  ath79_add_spi_flash(&m25p80_flash_data);
  add_leds(jwap230_leds);
  add_mdio0_chip(&jwap230_ar8327_data);
  ath79_add_mdio_bus(0, 0);
  qca955x_switch_ports(0xa6000000);
  set_mac(0, 0xbfff0000, 0);
  ath79_add_eth_device(0);
  set_mac(1, 0xbfff0006, 0);
  ath79_add_eth_device(1);
  ath79_add_wmac((const u8 *)(uintptr_t)0xbfff1000, nullptr);
  (void)ath79_add_pci_controller();
  ath79_add_usb();
}

void __init rw2458n_setup() {
  ath79_add_spi_flash(&m25p80_flash_data);
  ath79_add_mdio_bus(0, 0xffffffef);
  set_mac(0, 0xbfff0000, 0);
  ath79_add_eth_device(0);
  set_mac(1, 0xbfff0006, 0);
  ath79_add_eth_device(1);
  add_leds(rw2458n_leds);
  add_buttons(rw2458n_buttons);
  ath79_add_usb();
  (void)ath79_add_pci_controller();
}

void __init wpj558_setup() {
  ath79_add_spi_flash(&m25p80_flash_data);
  add_leds(wpj558_leds);
  add_buttons(reset17_buttons);
  ath79_add_usb();
  ath79_add_wmac((const u8 *)(uintptr_t)0xbfff1000, nullptr);
  (void)ath79_add_pci_controller();
  add_mdio0_chip(&wpj558_ar8327_data);
  ath79_add_mdio_bus(0, 0);
  qca955x_switch_ports(0x56000000);
  set_mac(0, 0xbfff1002, 0);
  ath79_add_eth_device(0);
  set_mac(1, 0xbfff1002, 0);
  ath79_add_eth_device(1);
}

void __init all0315n_setup() {
  ath79_add_spi_flash(&m25p80_flash_data);
  ath79_add_mdio_bus(0, 0);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_RGMII;
  ath79_eth0_data.phy_mask = 0x1;
  set_mac(0, 0xbffc0000, 0);
  ath79_add_eth_device(0);
  add_leds(all0315n_leds);
  add_buttons(reset0_buttons);
  ath79_pci_wmac_set_led_gpio(0, 1);
  ath79_add_pci_wmac((const u8 *)(uintptr_t)0xbffc1000, nullptr);
}

// The on-SoC radio one below the stored address, the port and the PCI
// radio two below.
void __init cap4200ag_setup() {
  constexpr u32 base = 0xbfff0000;
  u8 mac[6];
  ath79_gpio_set_output_function(14, 0);
  ath79_gpio_set_output_function(15, 0);
  ath79_add_spi_flash(&m25p80_flash_data);
  add_leds(cap4200ag_leds);
  add_buttons(reset17_caps_buttons);
  ath79_wmac_set_radio_flag1();
  ath79_mac_with_offset(mac, (const u8 *)(uintptr_t)base, -1);
  ath79_add_wmac((const u8 *)(uintptr_t)0xbfff1000, mac);
  ath79_mac_with_offset(mac, (const u8 *)(uintptr_t)base, -2);
  ath79_add_pci_wmac((const u8 *)(uintptr_t)0xbfff5000, mac);
  ath79_gmac_setup_ar934x(0x41);
  ath79_add_mdio_bus(0, 0);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_RGMII;
  ath79_eth0_data.phy_mask = 0x1;
  ath79_eth0_data.mii_bus_dev = &ath79_mdio0_device.dev;
  ath79_eth0_pll_data.pll_1000 = 0x06000000;
  set_mac(0, base, -2);
  ath79_add_eth_device(0);
}

void __init eap300v2_setup() {
  ath79_gpio_func_update(0x2, 0);
  ath79_gpio_set_output_function(0, 0);
  ath79_gpio_set_output_function(16, 0);
  ath79_gpio_set_output_function(17, 0);
  add_leds(eap300v2_leds);
  add_buttons(reset1_buttons);
  ath79_add_spi_flash(&m25p80_flash_data);
  ath79_add_wmac((const u8 *)(uintptr_t)0xbfff1000, nullptr);
  ath79_add_mdio_bus(1, 0);
  ath79_gmac_setup_ar934x(0x80);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_MII;
  ath79_eth0_data.phy_mask = 0x1;
  ath79_eth0_data.mii_bus_dev = &ath79_mdio1_device.dev;
  set_mac(0, 0xbfff1002, 0);
  ath79_add_eth_device(0);
  ath79_switch_data.phy4_mii_en |= 0x80;
  ath79_switch_data.phy_poll_mask = 0x1;
}

void __init epg5000_setup() { epg5000_common_setup(epg5000_leds); }

void __init esr1750_setup() { epg5000_common_setup(esr1750_leds); }

// The port takes the locally administered form of "ethaddr=", the on-SoC
// radio the address itself and the PCI radio the next one.
void __init esr900_setup() {
  u8 a[6] = {}, r1[6] = {}, r2[6] = {};
  if (ath79_eth_find_mac_in_flash((const void *)(uintptr_t)engenius_env, engenius_env_size, "ethaddr=", a) == 0) {
    ath79_mac_local(ath79_eth0_data.mac_addr, a);
    ath79_mac_with_offset(r1, a, 0);
    ath79_mac_with_offset(r2, a, 1);
  } else {
    pr_err("esr900: could not find ethaddr in u-boot environment\n");
  }
  ath79_add_spi_flash(&m25p80_flash_data);
  add_leds(esr900_leds);
  add_buttons(engenius_buttons);
  ath79_add_usb();
  ath79_add_wmac((const u8 *)(uintptr_t)0xbfff1000, r1);
  add_mdio0_chip(&esr900_ar8327_data);
  ath79_add_mdio_bus(0, 0);
  qca955x_switch_ports(0xa6000000);
  ath79_add_eth_device(0);
  ath79_add_eth_device(1);
  ath79_add_pci_wmac((const u8 *)(uintptr_t)0xbfff5000, r2);
}

// MAC 1 gets its address although the port is never registered.
void __init wpj342_setup() {
  wpj34x_common_setup(wpj342_leds, reset17_buttons);
  ath79_gmac_setup_ar934x(0x2);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_MII;
  ath79_eth0_data.phy_mask = 0x1;
  ath79_eth0_data.mii_bus_dev = &ath79_mdio0_device.dev;
  ath79_eth0_pll_data.pll_1000 = 0x06000000;
  set_mac(0, 0xbf02e010, 0);
  ath79_add_eth_device(0);
  set_mac(1, 0xbf02e018, 0);
}

void __init wpj344_setup() {
  wpj34x_common_setup(wpj344_leds, reset12_buttons);
  ath79_gmac_setup_ar934x(0x41);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_RGMII;
  ath79_eth0_data.phy_mask = 0x1;
  ath79_eth0_data.mii_bus_dev = &ath79_mdio0_device.dev;
  ath79_eth0_pll_data.pll_1000 = 0x06000000;
  set_mac(0, 0xbfff0000, 0);
  ath79_add_eth_device(0);
  ath79_eth1_data.phy_if_mode = PHY_INTERFACE_MODE_GMII;
  ath79_eth1_data.speed = SPEED_1000;
  ath79_eth1_data.duplex = DUPLEX_FULL;
  set_mac(1, 0xbfff0006, 0);
  ath79_add_eth_device(1);
}

// An AR933x board: the PCI host it asks for does not exist on this SoC.
void __init wpj531_setup() {
  ath79_add_spi_flash(&m25p80_flash_data);
  ath79_gmac_setup_ar933x(0, 0);
  ath79_add_mdio_bus(0, 0);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_MII;
  ath79_eth0_data.phy_mask = 0x10;
  ath79_eth0_data.speed = SPEED_100;
  ath79_eth0_data.duplex = DUPLEX_FULL;
  set_mac(0, 0xbf02e010, 0);
  ath79_add_eth_device(0);
  ath79_eth1_data.phy_if_mode = PHY_INTERFACE_MODE_GMII;
  ath79_eth1_data.speed = SPEED_1000;
  ath79_eth1_data.duplex = DUPLEX_FULL;
  set_mac(1, 0xbf02e018, 0);
  ath79_add_eth_device(1);
  ath79_add_wmac((const u8 *)(uintptr_t)0xbfff1000, nullptr);
  (void)ath79_add_pci_controller();
  ath79_add_usb();
  add_leds(wpj531_leds);
  add_buttons(reset17_buttons);
  ath79_switch_data.phy4_mii_en |= 0x80;
  ath79_switch_data.phy_poll_mask = 0x10;
}

// One port on a fixed 100 Mbit/s link; the boot loader's address is not
// read, so the port gets a random one.
void __init aw_nr580_setup() {
  ath79_add_mdio_bus(0, 0);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_MII;
  ath79_eth0_data.speed = SPEED_100;
  ath79_eth0_data.duplex = DUPLEX_FULL;
  ath79_add_eth_device(0);
  (void)ath79_add_pci_controller();
  ath79_add_spi_flash(&redboot_flash_data);
  add_leds(aw_nr580_leds);
  add_buttons(aw_nr580_buttons);
}

void __init ja76pf_setup() {
  ath79_add_spi_flash(&redboot_flash_data);
  ath79_add_mdio_bus(0, 0xffffffe8);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_RGMII;
  ath79_eth0_data.phy_mask = 0x7;
  ath79_mac_with_offset(ath79_eth0_data.mac_addr, ath79_cmdline_mac, 0);
  ath79_add_eth_device(0);
  ath79_eth1_data.phy_if_mode = PHY_INTERFACE_MODE_RGMII;
  ath79_eth1_data.phy_mask = 0x10;
  ath79_eth1_data.speed = SPEED_1000;
  ath79_eth1_data.duplex = DUPLEX_FULL;
  ath79_mac_with_offset(ath79_eth1_data.mac_addr, ath79_cmdline_mac, 1);
  ath79_add_eth_device(1);
  jjplus_add_i2c_gpio();
  add_leds(ja76pf_leds);
  add_buttons(ja76pf_buttons);
  ath79_add_usb();
  (void)ath79_add_pci_controller();
}

void __init ja76pf2_setup() {
  ath79_add_spi_flash(&redboot_flash_data);
  ath79_add_mdio_bus(0, 0xffffffee);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_RGMII;
  ath79_eth0_data.phy_mask = 0x1;
  ath79_mac_with_offset(ath79_eth0_data.mac_addr, ath79_cmdline_mac, 0);
  ath79_add_eth_device(0);
  ath79_eth1_data.phy_if_mode = PHY_INTERFACE_MODE_RGMII;
  ath79_eth1_data.phy_mask = 0x10;
  ath79_mac_with_offset(ath79_eth1_data.mac_addr, ath79_cmdline_mac, 1);
  ath79_add_eth_device(1);
  add_leds(ja76pf2_leds);
  add_buttons(ja76pf2_buttons);
  (void)ath79_add_pci_controller();
}

// MAC 0 to the switch chip's CPU port with its two-byte header, MAC 1 to
// its PHY 4.
void __init jwap003_setup() {
  ath79_add_spi_flash(&redboot_flash_data);
  ath79_add_mdio_bus(0, 0);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_RMII;
  ath79_eth0_data.phy_mask = 0x1;
  ath79_eth0_data.speed = SPEED_100;
  ath79_eth0_data.duplex = DUPLEX_FULL;
  ath79_eth0_data.flags |= AG71XX_FLAG_SWITCH_HEADER;
  ath79_mac_with_offset(ath79_eth0_data.mac_addr, ath79_cmdline_mac, 0);
  ath79_add_eth_device(0);
  ath79_eth1_data.phy_if_mode = PHY_INTERFACE_MODE_RMII;
  ath79_eth1_data.phy_mask = 0x10;
  ath79_eth1_data.speed = SPEED_100;
  ath79_eth1_data.duplex = DUPLEX_FULL;
  ath79_mac_with_offset(ath79_eth1_data.mac_addr, ath79_cmdline_mac, 1);
  ath79_add_eth_device(1);
  jjplus_add_i2c_gpio();
  ath79_add_usb();
  add_buttons(jwap003_buttons);
  (void)ath79_add_pci_controller();
}

// One port on the PHY at address 20.
void __init all0305_setup() {
  ath79_add_mdio_bus(0, 0xffefffff);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_RGMII;
  ath79_eth0_data.phy_mask = 0x100000;
  set_mac(0, 0xbf7f1000, 0);
  ath79_add_eth_device(0);
  ath79_add_spi_flash(&redboot_flash_data);
  add_leds(eap7660d_leds);
  add_buttons(eap7660d_buttons);
  eap7660d_common_setup(0xbf7f1010, 0xbf7f1016);
}

// The port on one of the PHYs 0 to 3, addressed from the MyLoader block.
void __init wp543_setup() {
  ath79_add_spi_flash(&myloader_flash_data);
  ath79_add_mdio_bus(0, 0xfffffff0);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_MII;
  ath79_eth0_data.phy_mask = 0xf;
  ath79_eth0_data.reset_bit = 0x300;
  ath79_mac_with_offset(ath79_eth0_data.mac_addr, ath79_cmdline_mac, 0);
  ath79_add_eth_device(0);
  ath79_add_usb();
  (void)ath79_add_pci_controller();
  add_leds(wp543_leds);
  add_buttons(wp543_buttons);
}

void __init wpe72_setup() {
  ath79_add_spi_flash(&myloader_flash_data);
  ath79_add_mdio_bus(0, 0);
  ath79_mac_with_offset(ath79_eth0_data.mac_addr, ath79_cmdline_mac, 0);
  ath79_add_eth_device(0);
  ath79_mac_with_offset(ath79_eth1_data.mac_addr, ath79_cmdline_mac, 1);
  ath79_add_eth_device(1);
  ath79_add_usb();
  (void)ath79_add_pci_controller();
  add_leds(wpe72_leds);
  add_buttons(reset12_wpe72_buttons);
}
