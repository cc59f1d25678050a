// OpenMesh boards: the OM2P family with the MACs and radio calibration at
// 0xbffc0000 on a 16 MiB chip, the OM5P boards (the AN and AC ones with a
// temperature sensor on a GPIO-driven I2C bus), and the MR access points.
// Where a MAC is not stored itself it is derived from the base at
// 0xbfff0000.
#include <veska/err.h>
#include <veska/gpio.h>
#include <veska/i2c.h>
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/phy.h>
#include <veska/platform_data/i2c-gpio.h>
#include <veska/platform_data/phy-at803x.h>
#include <veska/platform_device.h>
#include <mips/mach-ath79/ath79.h>
#include <mips/mach-ath79/boards.h>
#include <mips/mach-ath79/dev-board.h>
#include <mips/mach-ath79/dev-eth-mac.h>
#include <mips/mach-ath79/dev-eth.h>
#include <mips/mach-ath79/dev-wmac.h>
#include <mips/mach-ath79/pci.h>
#include "board_helpers.h"

using namespace ath79_board;

namespace {

constexpr u32 om2p_mac0 = 0xbffc0000, om2p_mac1 = 0xbffc0006, om2p_cal = 0xbffc1000;
constexpr u32 om_mac_base = 0xbfff0000, om_wmac_cal = 0xbfff1000, om_pci_wmac_cal = 0xbfff5000;
// The byte of PCI radio 0's record the MR900 sets: a board option the
// radio driver reads.
constexpr size_t kMr900RadioOptionByte = 4144;

const spi_flash_board_data om2p_flash_data = {
    .name = "ar7240-nor0", .parts = nullptr, .nr_parts = 0, .type = "s25sl12800", .part_probes = nullptr};
const spi_flash_board_data om2p_v2_flash_data = {
    .name = nullptr, .parts = nullptr, .nr_parts = 0, .type = "s25sl12800", .part_probes = nullptr};

void add_wmac_at(u32 cal, int k) {
  u8 mac[6];
  ath79_mac_with_offset(mac, (const u8 *)(uintptr_t)om_mac_base, k);
  ath79_add_wmac((const u8 *)(uintptr_t)cal, mac);
}
void add_pci_wmac_at(int k) {
  u8 mac[6];
  ath79_mac_with_offset(mac, (const u8 *)(uintptr_t)om_mac_base, k);
  ath79_add_pci_wmac((const u8 *)(uintptr_t)om_pci_wmac_cal, mac);
}

// These boards set the whole GMAC configuration word, not its fields.
void gmac_config_write(u32 value) {
  volatile u32 *r = (volatile u32 *)(uintptr_t)KSEG1ADDR(0x18070000);
  *r = value;
  (void)*r;
}

// Board data for a PHY on an MDIO bus: option words for its driver.
const at803x_platform_data om_phy_data_b = {.flags = 0xb0000000, .reset_gpio = 0};
const at803x_platform_data om_phy_data_e = {.flags = 0xe0000000, .reset_gpio = 0};

// A GPIO-driven I2C bus 0 at 10 us half period with both lines open
// drain, and the temperature sensor on it.
void __init om5p_add_i2c(unsigned sda, unsigned scl, const i2c_board_info *sensor) {
  static i2c_gpio_pdata data;
  data = {.sda_pin = sda,
          .scl_pin = scl,
          .udelay = 10,
          .timeout = 0,
          .sda_is_open_drain = 1,
          .scl_is_open_drain = 1,
          .scl_is_output_only = 0};
  ath79_register_board_device("i2c-gpio", 0, nullptr, 0, &data, sizeof data);
  (void)i2c_board_info_register(0, sensor, 1);
}
const i2c_board_info om5p_tmp423_4c = {.type = "tmp423",
                                       .flags = 0,
                                       .addr = 0x4c,
                                       .platform_data = nullptr,
                                       .archdata = nullptr,
                                       .of_node = nullptr,
                                       .fwnode = nullptr,
                                       .irq = 0};
const i2c_board_info om5p_tmp423_4e = {.type = "tmp423",
                                       .flags = 0,
                                       .addr = 0x4e,
                                       .platform_data = nullptr,
                                       .archdata = nullptr,
                                       .of_node = nullptr,
                                       .fwnode = nullptr,
                                       .irq = 0};

// ---- MR access points ------------------------------------------------------

constexpr polled_button_desc mr_buttons[] = {key("Reset button", 17, kKeyRestart)};
constexpr led_gpio_desc mr1750_leds[] = {
    led("mr1750:blue:power", 22),  led("mr1750:blue:wan", 12),     led("mr1750:blue:wlan24", 13),
    led("mr1750:blue:wlan58", 23), led("mr1750:green:status", 19), led("mr1750:red:status", 21),
};
constexpr led_gpio_desc mr900_leds[] = {
    led("mr900:blue:power", 22),  led("mr900:blue:wan", 12),     led("mr900:blue:wlan24", 13),
    led("mr900:blue:wlan58", 23), led("mr900:green:status", 19), led("mr900:red:status", 21),
};
constexpr led_gpio_desc mr600_leds[] = {led("mr600:orange:power", 14), led("mr600:blue:wps", 13),
                                        led("mr600:green:wlan58", 12)};
constexpr led_gpio_desc mr600v2_leds[] = {
    led("mr600:blue:power", 14),    led("mr600:blue:wps", 13),     led("mr600:red:wlan24", 20),
    led("mr600:yellow:wlan24", 19), led("mr600:green:wlan24", 18), led("mr600:red:wlan58", 12),
    led("mr600:yellow:wlan58", 22), led("mr600:green:wlan58", 21),
};
const mdio_board_info mr_mdio_info[] = {
    {.bus_id = "ag71xx-mdio.0", .phy_addr = 5, .platform_data = &om_phy_data_b}};

// GE0 in RGMII on the PHY at address 5 with the PLL words of that PHY.
void __init mr_qca955x_port() {
  gmac_config_write(0x3c001);
  ath79_add_mdio_bus(0, 0);
  (void)mdio_board_info_register(mr_mdio_info, ARRAY_SIZE(mr_mdio_info));
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_RGMII;
  ath79_eth0_data.phy_mask = 0x20;
  ath79_eth0_data.mii_bus_dev = &ath79_mdio0_device.dev;
  ath79_eth0_pll_data = {0xa0001313, 0xa0000101, 0xae000000};
  set_mac(0, om_mac_base, 0);
  ath79_add_eth_device(0);
}

template <size_t N>
void __init mr600_common_setup(const led_gpio_desc (&leds)[N]) {
  ath79_add_spi_flash(&m25p80_flash_data);
  add_leds(leds);
  add_buttons(mr_buttons);
  add_wmac_at(om_wmac_cal, 1);
  add_pci_wmac_at(8);
  ath79_gmac_setup_ar934x(0x41);
  ath79_add_mdio_bus(0, 0);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_RGMII;
  ath79_eth0_data.phy_mask = 0x1;
  ath79_eth0_data.mii_bus_dev = &ath79_mdio0_device.dev;
  ath79_eth0_pll_data.pll_1000 = 0x06000000;
  set_mac(0, om_mac_base, 0);
  ath79_add_eth_device(0);
}

// ---- OM2P and OM5P ---------------------------------------------------------

// The OM2P tables, which the later OM2P set-ups renumber in place.
led_gpio_desc om2p_leds[] = {
    led("om2p:blue:power", 0),  led("om2p:red:wifi", 14), led("om2p:yellow:wifi", 15),
    led("om2p:green:wifi", 13), led("om2p:blue:lan", 16), led("om2p:blue:wan", 17),
};
polled_button_desc om2p_buttons[] = {key("reset", 1, kKeyRestart)};

constexpr led_gpio_desc om5p_leds[] = {
    led("om5p:blue:power", 13), led("om5p:red:wifi", 19), led("om5p:yellow:wifi", 17),
    led("om5p:green:wifi", 16), led("om5p:blue:lan", 14), led("om5p:blue:wan", 15),
};
constexpr polled_button_desc om5p_buttons[] = {key("reset", 4, kKeyRestart)};
constexpr led_gpio_desc om5p_ac_leds[] = {
    led("om5pac:blue:power", 18), led("om5pac:red:wifi", 23), led("om5pac:yellow:wifi", 22),
    led("om5pac:green:wifi", 21), led("om5pac:blue:lan", 20), led("om5pac:blue:wan", 19),
};
constexpr led_gpio_desc om5p_acv2_leds[] = {led("om5pac:blue:power", 14), led("om5pac:red:wifi", 23),
                                            led("om5pac:yellow:wifi", 15), led("om5pac:green:wifi", 13)};
constexpr polled_button_desc om5p_acv2_buttons[] = {key("reset", 1, kKeyRestart)};

const mdio_board_info om5p_an_mdio_info[] = {
    {.bus_id = "ag71xx-mdio.0", .phy_addr = 7, .platform_data = &om_phy_data_e}};
const mdio_board_info om5p_ac_mdio_info[] = {
    {.bus_id = "ag71xx-mdio.0", .phy_addr = 1, .platform_data = &om_phy_data_e},
    {.bus_id = "ag71xx-mdio.0", .phy_addr = 2, .platform_data = &om_phy_data_e}};
const mdio_board_info om5p_acv2_mdio_info[] = {
    {.bus_id = "ag71xx-mdio.0", .phy_addr = 4, .platform_data = &om_phy_data_e},
    {.bus_id = "ag71xx-mdio.1", .phy_addr = 1, .platform_data = &om_phy_data_e}};

void strap_set_bit18() {
  volatile u32 *strap = (volatile u32 *)(uintptr_t)(ath79_reset_base + 0xac);
  *strap = *strap | 0x40000;
  (void)*strap;
}

// GE0 on the built-in switch's PHY (0 after the GMAC swap) over MDIO bus
// 1, GE1 on the switch, the PHY-4 flag with PHY 0 polled.
void __init om_switch_ports(u32 base0, int k0, u32 base1, int k1) {
  ath79_gmac_setup_ar934x(0x80);
  ath79_add_mdio_bus(1, 0);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_MII;
  ath79_eth0_data.phy_mask = 0x1;
  ath79_eth0_data.mii_bus_dev = &ath79_mdio1_device.dev;
  set_mac(0, base0, k0);
  ath79_add_eth_device(0);
  ath79_eth1_data.phy_if_mode = PHY_INTERFACE_MODE_GMII;
  set_mac(1, base1, k1);
  ath79_add_eth_device(1);
  ath79_switch_data.phy4_mii_en |= 0x80;
  ath79_switch_data.phy_poll_mask = 0x1;
}

// Both QCA955x ports on PHYs with board data, with the PLL words of those
// PHYs: GE0 in RGMII, GE1 in SGMII at 1000 Mbit/s.
void __init om5p_ac_ports(u32 mask0, u32 mask1, platform_device *bus1) {
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_RGMII;
  ath79_eth0_data.phy_mask = mask0;
  ath79_eth0_data.mii_bus_dev = &ath79_mdio0_device.dev;
  ath79_eth0_pll_data = {0x80001313, 0x80000101, 0x82000101};
  set_mac(0, om_mac_base, 0);
  ath79_add_eth_device(0);
  ath79_eth1_data.phy_if_mode = PHY_INTERFACE_MODE_SGMII;
  ath79_eth1_data.phy_mask = mask1;
  ath79_eth1_data.speed = SPEED_1000;
  ath79_eth1_data.duplex = DUPLEX_FULL;
  ath79_eth1_data.mii_bus_dev = &bus1->dev;
  ath79_eth1_pll_data = {0x80001313, 0x80000101, 0x03000101};
  set_mac(1, om_mac_base, 1);
  ath79_add_eth_device(1);
}

}  // namespace

void __init mr1750v2_setup() {
  ath79_add_spi_flash(&m25p80_flash_data);
  add_leds(mr1750_leds);
  add_buttons(mr_buttons);
  add_wmac_at(om_wmac_cal, 1);
  (void)ath79_add_pci_controller();
  mr_qca955x_port();
}

void __init mr600_setup() {
  mr600_common_setup(mr600_leds);
  ath79_pci_wmac_set_led_gpio(0, 0);
}

void __init mr600v2_setup() { mr600_common_setup(mr600v2_leds); }

void __init mr900v2_setup() {
  ath79_add_spi_flash(&m25p80_flash_data);
  add_leds(mr900_leds);
  add_buttons(mr_buttons);
  add_wmac_at(om_wmac_cal, 1);
  add_pci_wmac_at(16);
  ath9k_platform_data *pdata = ath79_pci_wmac_get_pdata(0);
  if (!pdata) {
    pr_err("mr900: unable to get address of wlan data\n");
    return;
  }
  ((u8 *)pdata)[kMr900RadioOptionByte] = 1;
  mr_qca955x_port();
}

void __init om2p_setup() {
  ath79_gpio_func_update(0, 0xf8);
  ath79_add_spi_flash(&om2p_flash_data);
  ath79_add_mdio_bus(0, 0xffffffef);
  set_mac(0, om2p_mac0, 0);
  ath79_add_eth_device(0);
  set_mac(1, om2p_mac1, 0);
  ath79_add_eth_device(1);
  ath79_add_pci_wmac((const u8 *)(uintptr_t)om2p_cal, nullptr);
  add_leds(om2p_leds);
  add_buttons(om2p_buttons);
}

void __init om2pv2_setup() {
  static constexpr unsigned gpios[ARRAY_SIZE(om2p_leds)] = {1, 16, 0, 15, 13, 17};
  for (size_t i = 0; i < ARRAY_SIZE(om2p_leds); i++) om2p_leds[i].gpio = gpios[i];
  om2p_buttons[0].gpio = 12;
  ath79_gpio_func_update(0, 0xf8);
  strap_set_bit18();
  ath79_add_spi_flash(&om2p_v2_flash_data);
  add_leds(om2p_leds);
  add_buttons(om2p_buttons);
  ath79_add_mdio_bus(0, 0);
  set_mac(0, om2p_mac0, 0);
  ath79_add_eth_device(0);
  set_mac(1, om2p_mac1, 0);
  ath79_add_eth_device(1);
  ath79_add_wmac((const u8 *)(uintptr_t)om2p_cal, nullptr);
}

void __init om2p_hsv3_setup() {
  om2p_leds[4].gpio = 17;
  om2p_leds[5].gpio = 16;
  ath79_gpio_set_output_function(16, 0);
  ath79_gpio_set_output_function(17, 0);
  ath79_gpio_set_output_function(1, 0);
  ath79_gpio_func_update(0x2, 0);
  ath79_add_spi_flash(&om2p_v2_flash_data);
  add_leds(om2p_leds);
  add_buttons(om2p_buttons);
  ath79_add_wmac((const u8 *)(uintptr_t)om2p_cal, nullptr);
  om_switch_ports(om2p_mac0, 0, om2p_mac1, 0);
}

void __init om5p_setup() {
  ath79_gpio_set_output_function(14, 0);
  ath79_gpio_set_output_function(15, 0);
  ath79_add_spi_flash(&mx25l12805d_flash_data);
  add_leds(om5p_leds);
  add_buttons(om5p_buttons);
  add_wmac_at(om_wmac_cal, 2);
  om_switch_ports(om_mac_base, 0, om_mac_base, 1);
}

void __init om5p_an_setup() {
  om5p_add_i2c(21, 20, &om5p_tmp423_4c);
  ath79_gpio_set_output_function(14, 0);
  ath79_gpio_set_output_function(15, 0);
  ath79_add_spi_flash(&mx25l12805d_flash_data);
  add_leds(om5p_leds);
  add_wmac_at(om_wmac_cal, 2);
  ath79_gmac_setup_ar934x(0x1);
  ath79_gmac_setup_field_pair(2, 2);
  ath79_add_mdio_bus(0, 0);
  ath79_add_mdio_bus(1, 0);
  (void)mdio_board_info_register(om5p_an_mdio_info, ARRAY_SIZE(om5p_an_mdio_info));
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_RGMII;
  ath79_eth0_data.phy_mask = 0x80;
  ath79_eth0_data.mii_bus_dev = &ath79_mdio0_device.dev;
  ath79_eth0_pll_data = {0x1313, 0x101, 0x02000000};
  set_mac(0, om_mac_base, 0);
  ath79_add_eth_device(0);
  ath79_eth1_data.phy_if_mode = PHY_INTERFACE_MODE_GMII;
  ath79_eth1_data.mii_bus_dev = &ath79_mdio1_device.dev;
  set_mac(1, om_mac_base, 1);
  ath79_add_eth_device(1);
  add_pci_wmac_at(16);
}

void __init om5p_ac_setup() {
  om5p_add_i2c(11, 12, &om5p_tmp423_4c);
  ath79_gpio_set_output_function(19, 0);
  ath79_add_spi_flash(&mx25l12805d_flash_data);
  add_leds(om5p_ac_leds);
  add_wmac_at(om_wmac_cal, 2);
  gmac_config_write(0x3c001);
  ath79_add_mdio_bus(0, 0);
  (void)mdio_board_info_register(om5p_ac_mdio_info, ARRAY_SIZE(om5p_ac_mdio_info));
  om5p_ac_ports(0x2, 0x4, &ath79_mdio0_device);
  (void)ath79_add_pci_controller();
}

void __init om5p_acv2_setup() {
  ath79_gpio_func_update(0x2, 0);
  ath79_gpio_set_output_function(2, 0);
  ath79_gpio_set_output_function(16, 0);
  (void)gpio_request_one(2, GPIOF_OUT_INIT_HIGH, "PA DC/DC");
  (void)gpio_request_one(16, GPIOF_OUT_INIT_HIGH, "PA HIGH");
  om5p_add_i2c(19, 18, &om5p_tmp423_4e);
  ath79_add_spi_flash(&mx25l12805d_flash_data);
  add_leds(om5p_acv2_leds);
  add_buttons(om5p_acv2_buttons);
  add_wmac_at(om_wmac_cal, 2);
  gmac_config_write(0x28001);
  ath79_add_mdio_bus(0, 0);
  ath79_add_mdio_bus(1, 0);
  (void)mdio_board_info_register(om5p_acv2_mdio_info, ARRAY_SIZE(om5p_acv2_mdio_info));
  om5p_ac_ports(0x10, 0x2, &ath79_mdio1_device);
  (void)ath79_add_pci_controller();
}
