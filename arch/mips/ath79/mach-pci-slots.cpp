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
#include "board_desc.h"
#include "board_helpers.h"

using namespace ath79_board;

namespace {

// ---- ALL0258N --------------------------------------------------------------------

constexpr u32 all0258n_mac = 0xbf7f0000;
constexpr led_gpio_desc all0258n_leds[] = {led("all0258n:green:rssihigh", gpio_num{13}),
                                           led("all0258n:yellow:rssimedium", gpio_num{15}),
                                           led("all0258n:red:rssilow", gpio_num{14})};
constexpr polled_button_desc reset1_buttons[] = {key("reset", gpio_num{1}, kKeyRestart)};

// ---- JWAP230 -----------------------------------------------------------------------

constexpr ar8327_pad_cfg rgmii_pad = ath79_ar8327_rgmii_pad();
constexpr ar8327_pad_cfg sgmii_delay_pad = ath79_ar8327_sgmii_pad(true, false);
constexpr ar8327_led_cfg jwap230_ar8327_leds = {
    .led_ctrl0 = 0xcf37cf37, .led_ctrl1 = 0xcf37cf37, .led_ctrl2 = 0xcf37cf37, .led_ctrl3 = 0x0, .open_drain = 1};
const ar8327_platform_data jwap230_ar8327_data = ath79_ar8327_data(&rgmii_pad, &sgmii_delay_pad, &jwap230_ar8327_leds);
constexpr led_gpio_desc jwap230_leds[] = {led("jwap230:green:led1", gpio_num{23}),
                                          led("jwap230:green:led2", gpio_num{22}),
                                          led("jwap230:green:led3", gpio_num{21})};

// ---- RW2458N -----------------------------------------------------------------------

constexpr led_gpio_desc rw2458n_leds[] = {led("rw2458n:green:d3", gpio_num{1}), led("rw2458n:green:d4", gpio_num{0}),
                                          led("rw2458n:green:d5", gpio_num{11}), led("rw2458n:green:d6", gpio_num{7})};
constexpr polled_button_desc rw2458n_buttons[] = {key("reset", gpio_num{12}, kKeyRestart)};

// ---- WPJ558 ------------------------------------------------------------------------

const ar8327_platform_data wpj558_ar8327_data = ath79_ar8327_data(&sgmii_delay_pad, &rgmii_pad, nullptr);
constexpr led_gpio_desc wpj558_leds[] = {led("wpj558:red:sig1", gpio_num{14}), led("wpj558:yellow:sig2", gpio_num{15}),
                                         led("wpj558:green:sig3", gpio_num{22}), led("wpj558:green:sig4", gpio_num{23}),
                                         led("wpj558:buzzer", gpio_num{4}, kActiveHigh)};
constexpr polled_button_desc reset17_buttons[] = {key("reset", gpio_num{17}, kKeyRestart)};

// ---- ALL0315N ----------------------------------------------------------------------

constexpr led_gpio_desc all0315n_leds[] = {led("all0315n:green:rssihigh", gpio_num{14}),
                                           led("all0315n:yellow:rssimedium", gpio_num{15}),
                                           led("all0315n:red:rssilow", gpio_num{16})};
constexpr polled_button_desc reset0_buttons[] = {key("reset", gpio_num{0}, kKeyRestart)};

// ---- CAP4200AG ---------------------------------------------------------------------

constexpr led_gpio_desc cap4200ag_leds[] = {led("senao:green:pwr", gpio_num{12}), led("senao:amber:pwr", gpio_num{13}),
                                            led("senao:green:lan", gpio_num{14}), led("senao:amber:lan", gpio_num{15}),
                                            led("senao:green:wlan", gpio_num{18}),
                                            led("senao:amber:wlan", gpio_num{19})};
constexpr polled_button_desc reset17_caps_buttons[] = {key("Reset button", gpio_num{17}, kKeyRestart)};

// ---- EAP300V2 ----------------------------------------------------------------------

constexpr led_gpio_desc eap300v2_leds[] = {led("engenius:blue:power", gpio_num{0}),
                                           led("engenius:blue:lan", gpio_num{16}),
                                           led("engenius:blue:wlan", gpio_num{17})};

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
constexpr led_gpio_desc epg5000_leds[] = {led("epg5000:amber:power", gpio_num{2}),
                                          led("epg5000:blue:wps", gpio_num{19}), led("epg5000:amber:wps", gpio_num{22}),
                                          led("epg5000:blue:wlan-2g", gpio_num{13}),
                                          led("epg5000:blue:wlan-5g", gpio_num{23})};
constexpr led_gpio_desc esr1750_leds[] = {led("esr1750:amber:power", gpio_num{2}),
                                          led("esr1750:blue:wps", gpio_num{19}), led("esr1750:amber:wps", gpio_num{22}),
                                          led("esr1750:blue:wlan-2g", gpio_num{13}),
                                          led("esr1750:blue:wlan-5g", gpio_num{23})};
constexpr led_gpio_desc esr900_leds[] = {led("engenius:amber:power", gpio_num{2}),
                                         led("engenius:blue:wlan-2g", gpio_num{13}),
                                         led("engenius:blue:wps", gpio_num{19}),
                                         led("engenius:amber:wps", gpio_num{22}),
                                         led("engenius:blue:wlan-5g", gpio_num{23})};
constexpr polled_button_desc engenius_buttons[] = {key("WPS button", gpio_num{16}, kKeyWps),
                                                   key("Reset button", gpio_num{17}, kKeyRestart)};

// ---- WPJ342, WPJ344, WPJ531 --------------------------------------------------------

constexpr ar8327_led_cfg wpj34x_ar8327_leds = {
    .led_ctrl0 = 0x0, .led_ctrl1 = 0xc737c737, .led_ctrl2 = 0x0, .led_ctrl3 = 0x00c30c00, .open_drain = 1};
const ar8327_platform_data wpj34x_ar8327_data = ath79_ar8327_data(&rgmii_pad, nullptr, &wpj34x_ar8327_leds);
constexpr led_gpio_desc wpj342_leds[] = {led("wpj342:red:sig1", gpio_num{14}), led("wpj342:yellow:sig2", gpio_num{13}),
                                         led("wpj342:green:sig3", gpio_num{12}), led("wpj342:green:sig4", gpio_num{11}),
                                         led("wpj342:buzzer", gpio_num{15}, kActiveHigh)};
constexpr led_gpio_desc wpj344_leds[] = {led("wpj344:green:status", gpio_num{14}), led("wpj344:red:sig1", gpio_num{15}),
                                         led("wpj344:yellow:sig2", gpio_num{20}),
                                         led("wpj344:green:sig3", gpio_num{21}),
                                         led("wpj344:green:sig4", gpio_num{22})};
constexpr polled_button_desc reset12_buttons[] = {key("reset", gpio_num{12}, kKeyRestart)};
constexpr led_gpio_desc wpj531_leds[] = {led("wpj531:red:sig1", gpio_num{14}), led("wpj531:yellow:sig2", gpio_num{15}),
                                         led("wpj531:green:sig3", gpio_num{22}), led("wpj531:green:sig4", gpio_num{23}),
                                         led("wpj531:buzzer", gpio_num{4}, kActiveHigh)};

// ---- RedBoot boards: AW-NR580, JA76PF, JA76PF2, JWAP003 ---------------------------

constexpr led_gpio_desc aw_nr580_leds[] = {led("aw-nr580:red:ready", gpio_num{0}, kActiveHigh),
                                           led("aw-nr580:green:ready", gpio_num{2}, kActiveHigh),
                                           led("aw-nr580:green:wps", gpio_num{4}, kActiveHigh),
                                           led("aw-nr580:amber:wps", gpio_num{5}, kActiveHigh),
                                           led("aw-nr580:green:wlan", gpio_num{1}, kActiveHigh)};
constexpr polled_button_desc aw_nr580_buttons[] = {key("reset", gpio_num{11}, kKeyRestart),
                                                   key("wps", gpio_num{3}, kKeyWps)};

constexpr led_gpio_desc ja76pf_leds[] = {led("jjplus:green:led1", gpio_num{5}), led("jjplus:green:led2", gpio_num{4}),
                                         led("jjplus:green:led3", gpio_num{3})};
constexpr polled_button_desc ja76pf_buttons[] = {key("reset", gpio_num{11}, kKeyRestart)};
constexpr led_gpio_desc ja76pf2_leds[] = {led("jjplus:green:led1", gpio_num{5}),
                                          led("jjplus:green:led2", gpio_num{4}, kActiveHigh),
                                          led("jjplus:green:led3", gpio_num{3}, kActiveHigh)};
constexpr polled_button_desc ja76pf2_buttons[] = {key("reset", gpio_num{7}, kKeyRestart),
                                                  key("wps", gpio_num{8}, kKeyWps)};
constexpr polled_button_desc jwap003_buttons[] = {key("wps", gpio_num{11}, kKeyWps)};

// A bit-banged I2C bus with data on GPIO 1 and clock on GPIO 0.
const i2c_gpio_pdata jjplus_i2c_gpio_data = {.sda_pin = 1, .scl_pin = 0, .udelay = 0, .timeout = 0,
                                             .sda_is_open_drain = 0, .scl_is_open_drain = 0,
                                             .scl_is_output_only = 0};

// ---- ALL0305, EAP7660D ------------------------------------------------------------

constexpr led_gpio_desc eap7660d_leds[] = {led("eap7660d:green:ds8", gpio_num{4}, kActiveHigh),
                                           led("eap7660d:green:ds5", gpio_num{2}, kActiveHigh),
                                           led("eap7660d:green:ds7", gpio_num{0}, kActiveHigh),
                                           led("eap7660d:green:ds4", gpio_num{7}, kActiveHigh)};
constexpr polled_button_desc eap7660d_buttons[] = {key("reset", gpio_num{3}, kKeyRestart),
                                                   key("wps", gpio_num{8}, kKeyWps)};

ath9k_platform_data eap7660d_wmac_data[2];
u8 eap7660d_wmac_mac[2][6];

// ---- WP543, WPE72 ------------------------------------------------------------------

const char *const myloader_part_probes[] = {"MyLoader", nullptr};
const spi_flash_board_data myloader_flash_data = {
    .name = nullptr, .parts = nullptr, .nr_parts = 0, .type = "m25p80", .part_probes = myloader_part_probes};
constexpr led_gpio_desc wp543_leds[] = {led("wp543:green:led1", gpio_num{3}), led("wp543:green:led2", gpio_num{4}),
                                        led("wp543:green:wlan", gpio_num{5}), led("wp543:green:conn", gpio_num{6}),
                                        led("wp543:green:diag", gpio_num{7})};
constexpr polled_button_desc wp543_buttons[] = {key("sw6", gpio_num{2}, kKeyButton0),
                                                key("sw4", gpio_num{8}, kKeyRestart)};
constexpr led_gpio_desc wpe72_leds[] = {led("wpe72:green:led1", gpio_num{14}), led("wpe72:green:led2", gpio_num{15}),
                                        led("wpe72:green:led3", gpio_num{16}), led("wpe72:green:led4", gpio_num{17}),
                                        led("wpe72:green:diag", gpio_num{13})};
constexpr polled_button_desc reset12_wpe72_buttons[] = {key("reset", gpio_num{12}, kKeyRestart)};

// ---- the records -------------------------------------------------------------

// A QCA955x with a switch behind both MACs: MAC 0 in RGMII to the switch's
// pad (address 0 of MDIO bus 0) with the PLL word `pll0` at 1000 Mbit/s,
// MAC 1 in SGMII forced to 1000 Mbit/s full duplex.
constexpr eth_port qca955x_rgmii_port(u32 pll0) {
  return eth_port(0).if_mode(PHY_INTERFACE_MODE_RGMII).phy_mask(0x1).mdio(0).pll_1000(pll0);
}
constexpr eth_port qca955x_sgmii_port =
    eth_port(1).if_mode(PHY_INTERFACE_MODE_SGMII).link(SPEED_1000).full_duplex().pll_1000(0x03000101);
// AR934x MAC 0 on the PHY at address 0 of MDIO bus 0, PLL word 0x06000000
// at 1000 Mbit/s.
constexpr eth_port ar934x_phy0_port(int mode, u32 addr) {
  return eth_port(0).if_mode(mode).phy_mask(0x1).mdio(0).pll_1000(0x06000000).address(mac_stored(addr));
}

__initconst constexpr board_step all0258n_board[] = {
    flash(&m25p80_flash_data),
    leds(all0258n_leds),
    buttons(reset1_buttons),
    mdio_bus(kMdio0),
    eth(eth_port(0).address(mac_stored(all0258n_mac))),
    eth(eth_port(1).phy_mask(0x8).address(mac_stored(all0258n_mac))),
    pci_wmac(0xbf7f1000, mac_at(all0258n_mac)),
};

__initconst constexpr board_step jwap230_board[] = {
    flash(&m25p80_flash_data),
    leds(jwap230_leds),
    mdio0_chip(&jwap230_ar8327_data),
    mdio_bus(kMdio0),
    gmac_qca955x(0x1),
    eth(qca955x_rgmii_port(0xa6000000).address(mac_stored(0xbfff0000))),
    eth(qca955x_sgmii_port.address(mac_stored(0xbfff0006))),
    wmac(0xbfff1000),
    pci(),
    usb(),
};

__initconst constexpr board_step rw2458n_board[] = {
    flash(&m25p80_flash_data),
    mdio_bus(kMdio0, 0xffffffef),
    eth(eth_port(0).address(mac_stored(0xbfff0000))),
    eth(eth_port(1).address(mac_stored(0xbfff0006))),
    leds(rw2458n_leds),
    buttons(rw2458n_buttons),
    usb(),
    pci(),
};

__initconst constexpr board_step wpj558_board[] = {
    flash(&m25p80_flash_data),
    leds(wpj558_leds),
    buttons(reset17_buttons),
    usb(),
    wmac(0xbfff1000),
    pci(),
    mdio0_chip(&wpj558_ar8327_data),
    mdio_bus(kMdio0),
    gmac_qca955x(0x1),
    eth(qca955x_rgmii_port(0x56000000).address(mac_stored(0xbfff1002))),
    eth(qca955x_sgmii_port.address(mac_stored(0xbfff1002))),
};

__initconst constexpr board_step all0315n_board[] = {
    flash(&m25p80_flash_data),
    mdio_bus(kMdio0),
    eth(eth_port(0).if_mode(PHY_INTERFACE_MODE_RGMII).phy_mask(0x1).address(mac_stored(0xbffc0000))),
    leds(all0315n_leds),
    buttons(reset0_buttons),
    pci_wmac_led(kRadio0, gpio_num{1}),
    pci_wmac(0xbffc1000),
};

// The on-SoC radio one below the stored address, the port and the PCI
// radio two below.
constexpr u32 cap4200ag_mac = 0xbfff0000;
__initconst constexpr board_step cap4200ag_board[] = {
    gpio_out_func(gpio_num{14}, 0),
    gpio_out_func(gpio_num{15}, 0),
    flash(&m25p80_flash_data),
    leds(cap4200ag_leds),
    buttons(reset17_caps_buttons),
    call(ath79_wmac_set_radio_flag1),
    wmac(0xbfff1000, mac_stored(cap4200ag_mac, -1)),
    pci_wmac(0xbfff5000, mac_stored(cap4200ag_mac, -2)),
    gmac_ar934x(0x41),
    mdio_bus(kMdio0),
    eth(eth_port(0)
            .if_mode(PHY_INTERFACE_MODE_RGMII)
            .phy_mask(0x1)
            .mdio(0)
            .pll_1000(0x06000000)
            .address(mac_stored(cap4200ag_mac, -2))),
};

__initconst constexpr board_step eap300v2_board[] = {
    gpio_func(0x2, 0),
    gpio_out_func(gpio_num{0}, 0),
    gpio_out_func(gpio_num{16}, 0),
    gpio_out_func(gpio_num{17}, 0),
    leds(eap300v2_leds),
    buttons(reset1_buttons),
    flash(&m25p80_flash_data),
    wmac(0xbfff1000),
    mdio_bus(kMdio1),
    gmac_ar934x(0x80),
    eth(eth_port(0).if_mode(PHY_INTERFACE_MODE_MII).phy_mask(0x1).mdio(1).address(mac_stored(0xbfff1002))),
    switch_phy4(0x1),
};

// The EPG5000 and ESR1750: one port on the switch's RGMII pad, addressed
// from the environment's "ethaddr=", which the on-SoC radio takes too (a
// zero address when there is none).
__initdata u8 engenius_mac[6];
void __init epg5000_find_mac() {
  if (ath79_eth_find_mac_in_flash(flash_at(engenius_env), engenius_env_size, "ethaddr=", engenius_mac))
    pr_err("no MAC address found for %s\n", "ethaddr=");
}
__initconst constexpr board_step epg5000_ports[] = {
    gmac_qca955x(0x1),
    mdio_bus(kMdio0),
    mdio0_chip(&epg5000_ar8327_data),
    call(epg5000_find_mac),
    eth(qca955x_rgmii_port(0xa6000000).address(mac_found(engenius_mac))),
    wmac(0xbfff1000, mac_found(engenius_mac)),
    pci(),
};
__initconst constexpr board_step epg5000_board[] = {
    flash(&m25p80_flash_data), leds(epg5000_leds), buttons(engenius_buttons), usb(), steps(epg5000_ports),
};
__initconst constexpr board_step esr1750_board[] = {
    flash(&m25p80_flash_data), leds(esr1750_leds), buttons(engenius_buttons), usb(), steps(epg5000_ports),
};

// The ESR900: the port takes the locally administered form of "ethaddr=",
// the on-SoC radio the address itself and the PCI radio the next one.
__initdata u8 esr900_port_mac[6], esr900_wmac_mac[6], esr900_pci_mac[6];
void __init esr900_find_macs() {
  u8 a[6] = {};
  if (ath79_eth_find_mac_in_flash(flash_at(engenius_env), engenius_env_size, "ethaddr=", a) == 0) {
    ath79_mac_local(esr900_port_mac, a);
    ath79_mac_with_offset(esr900_wmac_mac, a, 0);
    ath79_mac_with_offset(esr900_pci_mac, a, 1);
  } else {
    pr_err("esr900: could not find ethaddr in u-boot environment\n");
  }
}
__initconst constexpr board_step esr900_board[] = {
    call(esr900_find_macs),
    flash(&m25p80_flash_data),
    leds(esr900_leds),
    buttons(engenius_buttons),
    usb(),
    wmac(0xbfff1000, mac_found(esr900_wmac_mac)),
    mdio0_chip(&esr900_ar8327_data),
    mdio_bus(kMdio0),
    gmac_qca955x(0x1),
    eth(qca955x_rgmii_port(0xa6000000).address(mac_found(esr900_port_mac))),
    eth(qca955x_sgmii_port),
    pci_wmac(0xbfff5000, mac_found(esr900_pci_mac)),
};

// The WPJ34x: the reset button, USB, the on-SoC radio, the PCI host and
// the switch record after the board's LEDs, then both MDIO buses.
__initconst constexpr board_step wpj34x_common[] = {
    usb(), wmac(0xbfff1000), pci(), mdio0_chip(&wpj34x_ar8327_data), mdio_bus(kMdio1), mdio_bus(kMdio0),
};
// MAC 1 gets its address although the port is never registered.
void __init wpj342_mac1() { set_mac(1, 0xbf02e018, 0); }
__initconst constexpr board_step wpj342_board[] = {
    flash(&m25p80_flash_data),
    leds(wpj342_leds),
    buttons(reset17_buttons),
    steps(wpj34x_common),
    gmac_ar934x(0x2),
    eth(ar934x_phy0_port(PHY_INTERFACE_MODE_MII, 0xbf02e010)),
    call(wpj342_mac1),
};
__initconst constexpr board_step wpj344_board[] = {
    flash(&m25p80_flash_data),
    leds(wpj344_leds),
    buttons(reset12_buttons),
    steps(wpj34x_common),
    gmac_ar934x(0x41),
    eth(ar934x_phy0_port(PHY_INTERFACE_MODE_RGMII, 0xbfff0000)),
    eth(eth_port(1).if_mode(PHY_INTERFACE_MODE_GMII).link(SPEED_1000).full_duplex().address(mac_stored(0xbfff0006))),
};

// An AR933x board: the PCI host it asks for does not exist on this SoC.
__initconst constexpr board_step wpj531_board[] = {
    flash(&m25p80_flash_data),
    gmac_ar933x(false, false),
    mdio_bus(kMdio0),
    eth(eth_port(0)
            .if_mode(PHY_INTERFACE_MODE_MII)
            .phy_mask(0x10)
            .link(SPEED_100)
            .full_duplex()
            .address(mac_stored(0xbf02e010))),
    eth(eth_port(1).if_mode(PHY_INTERFACE_MODE_GMII).link(SPEED_1000).full_duplex().address(mac_stored(0xbf02e018))),
    wmac(0xbfff1000),
    pci(),
    usb(),
    leds(wpj531_leds),
    buttons(reset17_buttons),
    switch_phy4(0x10),
};

// One port on a fixed 100 Mbit/s link; the boot loader's address is not
// read, so the port gets a random one.
__initconst constexpr board_step aw_nr580_board[] = {
    mdio_bus(kMdio0),
    eth(eth_port(0).if_mode(PHY_INTERFACE_MODE_MII).link(SPEED_100).full_duplex()),
    pci(),
    flash(&redboot_flash_data),
    leds(aw_nr580_leds),
    buttons(aw_nr580_buttons),
};

void __init jjplus_add_i2c_gpio() {
  ath79_register_board_device("i2c-gpio", 0, nullptr, 0, &jjplus_i2c_gpio_data, sizeof jjplus_i2c_gpio_data);
}

__initconst constexpr board_step ja76pf_board[] = {
    flash(&redboot_flash_data),
    mdio_bus(kMdio0, 0xffffffe8),
    eth(eth_port(0).if_mode(PHY_INTERFACE_MODE_RGMII).phy_mask(0x7).address(mac_cmdline())),
    eth(eth_port(1)
            .if_mode(PHY_INTERFACE_MODE_RGMII)
            .phy_mask(0x10)
            .link(SPEED_1000)
            .full_duplex()
            .address(mac_cmdline(1))),
    call(jjplus_add_i2c_gpio),
    leds(ja76pf_leds),
    buttons(ja76pf_buttons),
    usb(),
    pci(),
};

__initconst constexpr board_step ja76pf2_board[] = {
    flash(&redboot_flash_data),
    mdio_bus(kMdio0, 0xffffffee),
    eth(eth_port(0).if_mode(PHY_INTERFACE_MODE_RGMII).phy_mask(0x1).address(mac_cmdline())),
    eth(eth_port(1).if_mode(PHY_INTERFACE_MODE_RGMII).phy_mask(0x10).address(mac_cmdline(1))),
    leds(ja76pf2_leds),
    buttons(ja76pf2_buttons),
    pci(),
};

// MAC 0 to the switch chip's CPU port with its two-byte header, MAC 1 to
// its PHY 4.
__initconst constexpr board_step jwap003_board[] = {
    flash(&redboot_flash_data),
    mdio_bus(kMdio0),
    eth(eth_port(0)
            .if_mode(PHY_INTERFACE_MODE_RMII)
            .phy_mask(0x1)
            .link(SPEED_100)
            .full_duplex()
            .with_flags(AG71XX_FLAG_SWITCH_HEADER)
            .address(mac_cmdline())),
    eth(eth_port(1)
            .if_mode(PHY_INTERFACE_MODE_RMII)
            .phy_mask(0x10)
            .link(SPEED_100)
            .full_duplex()
            .address(mac_cmdline(1))),
    call(jjplus_add_i2c_gpio),
    usb(),
    buttons(jwap003_buttons),
    pci(),
};

// The cards in slots 17 and 18 get the board's records with the addresses
// stored at 0xbf7f1010 and 0xbf7f1016; their calibration is the cards' own.
void __init all0305_slot_records() {
  const u32 macs[2] = {0xbf7f1010, 0xbf7f1016};
  for (int i = 0; i < 2; i++) {
    memcpy(eap7660d_wmac_mac[i], flash_at(macs[i]), 6);
    eap7660d_wmac_data[i].macaddr = eap7660d_wmac_mac[i];
  }
  ath79_pci_set_board_slot_records(&eap7660d_wmac_data[0], &eap7660d_wmac_data[1]);
  ath79_pci_set_plat_dev_init(ath79_pci_dev_hook_board_slots);
}
// One port on the PHY at address 20.
__initconst constexpr board_step all0305_board[] = {
    mdio_bus(kMdio0, 0xffefffff),
    eth(eth_port(0).if_mode(PHY_INTERFACE_MODE_RGMII).phy_mask(0x100000).address(mac_stored(0xbf7f1000))),
    flash(&redboot_flash_data),
    leds(eap7660d_leds),
    buttons(eap7660d_buttons),
    call(all0305_slot_records),
    pci(),
};

// The port on one of the PHYs 0 to 3, addressed from the MyLoader block.
__initconst constexpr board_step wp543_board[] = {
    flash(&myloader_flash_data),
    mdio_bus(kMdio0, 0xfffffff0),
    eth(eth_port(0).if_mode(PHY_INTERFACE_MODE_MII).phy_mask(0xf).reset_bit(0x300).address(mac_cmdline())),
    usb(),
    pci(),
    leds(wp543_leds),
    buttons(wp543_buttons),
};

__initconst constexpr board_step wpe72_board[] = {
    flash(&myloader_flash_data),
    mdio_bus(kMdio0),
    eth(eth_port(0).address(mac_cmdline())),
    eth(eth_port(1).address(mac_cmdline(1))),
    usb(),
    pci(),
    leds(wpe72_leds),
    buttons(reset12_wpe72_buttons),
};

}  // namespace

ATH79_BOARD_SETUP(all0258n_setup, all0258n_board);
ATH79_BOARD_SETUP(jwap230_setup, jwap230_board);
ATH79_BOARD_SETUP(rw2458n_setup, rw2458n_board);
ATH79_BOARD_SETUP(wpj558_setup, wpj558_board);
ATH79_BOARD_SETUP(all0315n_setup, all0315n_board);
ATH79_BOARD_SETUP(cap4200ag_setup, cap4200ag_board);
ATH79_BOARD_SETUP(eap300v2_setup, eap300v2_board);
ATH79_BOARD_SETUP(epg5000_setup, epg5000_board);
ATH79_BOARD_SETUP(esr1750_setup, esr1750_board);
ATH79_BOARD_SETUP(esr900_setup, esr900_board);
ATH79_BOARD_SETUP(wpj342_setup, wpj342_board);
ATH79_BOARD_SETUP(wpj344_setup, wpj344_board);
ATH79_BOARD_SETUP(wpj531_setup, wpj531_board);
ATH79_BOARD_SETUP(aw_nr580_setup, aw_nr580_board);
ATH79_BOARD_SETUP(ja76pf_setup, ja76pf_board);
ATH79_BOARD_SETUP(ja76pf2_setup, ja76pf2_board);
ATH79_BOARD_SETUP(jwap003_setup, jwap003_board);
ATH79_BOARD_SETUP(all0305_setup, all0305_board);
ATH79_BOARD_SETUP(wp543_setup, wp543_board);
ATH79_BOARD_SETUP(wpe72_setup, wpe72_board);
