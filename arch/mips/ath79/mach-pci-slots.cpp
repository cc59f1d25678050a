// Boards of smaller makers whose radios sit mostly on PCI cards, and their
// QCA955x successors with an AR8327 behind both MACs.
#include <veska/gpio.h>
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/phy.h>
#include <veska/platform_data/ar8327.h>
#include <veska/platform_device.h>
#include <mips/mach-ath79/ath79.h>
#include <mips/mach-ath79/boards.h>
#include <mips/mach-ath79/dev-ar8327.h>
#include <mips/mach-ath79/dev-board.h>
#include <mips/mach-ath79/dev-eth-mac.h>
#include <mips/mach-ath79/dev-eth.h>
#include <mips/mach-ath79/dev-wmac.h>
#include <mips/mach-ath79/pci.h>

namespace {

constexpr u32 kKeyRestart = 408;
constexpr int kDebounceMs = 60, kPollMs = 20;

constexpr led_gpio_desc led(const char *name, unsigned gpio, bool low = true) {
  return ath79_gpio_led(name, gpio, low);
}
constexpr polled_button_desc key(const char *desc, int gpio, u32 code) {
  return ath79_polled_key(desc, gpio, code, kDebounceMs, true);
}
template <size_t N>
void add_leds(const led_gpio_desc (&leds)[N]) {
  ath79_add_leds_gpio(-1, N, leds);
}
template <size_t N>
void add_buttons(const polled_button_desc (&b)[N]) {
  ath79_add_gpio_keys_polled(-1, kPollMs, (int)N, b);
}

const spi_flash_board_data ps_flash_data = {
    .name = nullptr, .parts = nullptr, .nr_parts = 0, .type = "m25p80", .part_probes = nullptr};

void set_mac(int id, u32 addr, int k) {
  ag71xx_platform_data *pd = id ? &ath79_eth1_data : &ath79_eth0_data;
  ath79_mac_with_offset(pd->mac_addr, (const u8 *)(uintptr_t)addr, k);
}

void register_switch(const ar8327_platform_data *pd) {
  static mdio_board_info info[1];
  info[0] = {.bus_id = "ag71xx-mdio.0", .phy_addr = 0, .platform_data = pd};
  (void)mdio_board_info_register(info, 1);
}

// MAC 0 on RGMII to the switch's pad, MAC 1 on SGMII, both at 1000 Mbit/s.
void qca955x_switch_ports(u32 pll0) {
  ath79_gmac_setup_qca955x(0x1);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_RGMII;
  ath79_eth0_data.phy_mask = 0x1;
  ath79_eth0_data.mii_bus_dev = &ath79_mdio0_device.dev;
  ath79_eth0_pll_data.pll_1000 = pll0;
  ath79_eth1_data.phy_if_mode = PHY_INTERFACE_MODE_SGMII;
  ath79_eth1_data.speed = SPEED_1000;
  ath79_eth1_data.duplex = DUPLEX_FULL;
  ath79_eth1_pll_data.pll_1000 = 0x03000101;
}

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

}  // namespace

// Both MACs carry the one stored address.
void __init all0258n_setup() {
  ath79_add_spi_flash(&ps_flash_data);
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
  ath79_add_spi_flash(&ps_flash_data);
  add_leds(jwap230_leds);
  register_switch(&jwap230_ar8327_data);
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
  ath79_add_spi_flash(&ps_flash_data);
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
  ath79_add_spi_flash(&ps_flash_data);
  add_leds(wpj558_leds);
  add_buttons(reset17_buttons);
  ath79_add_usb();
  ath79_add_wmac((const u8 *)(uintptr_t)0xbfff1000, nullptr);
  (void)ath79_add_pci_controller();
  register_switch(&wpj558_ar8327_data);
  ath79_add_mdio_bus(0, 0);
  qca955x_switch_ports(0x56000000);
  set_mac(0, 0xbfff1002, 0);
  ath79_add_eth_device(0);
  set_mac(1, 0xbfff1002, 0);
  ath79_add_eth_device(1);
}
