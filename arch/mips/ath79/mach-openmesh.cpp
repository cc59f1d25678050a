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
#include <mips/mach-ath79/dev-eth.h>
#include <mips/mach-ath79/dev-wmac.h>
#include <mips/mach-ath79/pci.h>
#include "board_desc.h"
#include "board_helpers.h"

using namespace ath79_board;

namespace {

// Describes access point boards as arrays of steps and binds each one to a set-up name. Steps that
// several boards need are gathered in shared arrays, such as mr_qca955x_port and mr600_common, or
// in constexpr helpers that build a step from a PHY mask or an address offset. Raw register
// writes, the I2C bus and the radio option byte are handled by functions run from within the
// arrays. PHY board data and port masks describe the same PHY in two places and have to agree.
constexpr u32 om2p_mac0 = 0xbffc0000, om2p_mac1 = 0xbffc0006, om2p_cal = 0xbffc1000;
constexpr u32 om_mac_base = 0xbfff0000, om_wmac_cal = 0xbfff1000, om_pci_wmac_cal = 0xbfff5000;
// The byte of PCI radio 0's record the MR900 sets: a board option the
// radio driver reads.
constexpr size_t kMr900RadioOptionByte = 4144;

// The name becomes the name of the MTD device, and partition lists given by device name match on
// it. The v2 data leaves it null, so the two records are not interchangeable.
const spi_flash_board_data om2p_flash_data = {
    .name = "ar7240-nor0", .parts = nullptr, .nr_parts = 0, .type = "s25sl12800", .part_probes = nullptr};
const spi_flash_board_data om2p_v2_flash_data = {
    .name = nullptr, .parts = nullptr, .nr_parts = 0, .type = "s25sl12800", .part_probes = nullptr};

// Board data for a PHY on an MDIO bus: option words for its driver.
const at803x_platform_data om_phy_data_b = {.flags = 0xb0000000, .reset_gpio = 0};
// The MR boards use the 0xb0000000 word, and the OM5P AN and AC boards use this one.
const at803x_platform_data om_phy_data_e = {.flags = 0xe0000000, .reset_gpio = 0};

const i2c_board_info om5p_tmp423_4c[] = {{.type = "tmp423",
                                       .flags = 0,
                                       .addr = 0x4c,
                                       .platform_data = nullptr,
                                       .archdata = nullptr,
                                       .of_node = nullptr,
                                       .fwnode = nullptr,
                                       .irq = 0}};
// The same sensor type at 0x4e, used by the AC v2; the AN and the first AC board have it at 0x4c.
// The address must match the wiring, as an I2C device cannot be found at another one.
const i2c_board_info om5p_tmp423_4e[] = {{.type = "tmp423",
                                       .flags = 0,
                                       .addr = 0x4e,
                                       .platform_data = nullptr,
                                       .archdata = nullptr,
                                       .of_node = nullptr,
                                       .fwnode = nullptr,
                                       .irq = 0}};

// ---- MR access points ------------------------------------------------------

constexpr polled_button_desc mr_buttons[] = {key("Reset button", gpio_num{17}, kKeyRestart)};
constexpr led_gpio_desc mr1750_leds[] = {
    led("mr1750:blue:power", gpio_num{22}), led("mr1750:blue:wan", gpio_num{12}),
    led("mr1750:blue:wlan24", gpio_num{13}), led("mr1750:blue:wlan58", gpio_num{23}),
    led("mr1750:green:status", gpio_num{19}), led("mr1750:red:status", gpio_num{21}),
};
// The lines are the same as on the MR1750; the tables are separate because the LED names carry the
// board's name.
constexpr led_gpio_desc mr900_leds[] = {
    led("mr900:blue:power", gpio_num{22}), led("mr900:blue:wan", gpio_num{12}), led("mr900:blue:wlan24", gpio_num{13}),
    led("mr900:blue:wlan58", gpio_num{23}), led("mr900:green:status", gpio_num{19}),
    led("mr900:red:status", gpio_num{21}),
};
constexpr led_gpio_desc mr600_leds[] = {led("mr600:orange:power", gpio_num{14}), led("mr600:blue:wps", gpio_num{13}),
                                        led("mr600:green:wlan58", gpio_num{12})};
constexpr led_gpio_desc mr600v2_leds[] = {
    led("mr600:blue:power", gpio_num{14}), led("mr600:blue:wps", gpio_num{13}), led("mr600:red:wlan24", gpio_num{20}),
    led("mr600:yellow:wlan24", gpio_num{19}), led("mr600:green:wlan24", gpio_num{18}),
    led("mr600:red:wlan58", gpio_num{12}), led("mr600:yellow:wlan58", gpio_num{22}),
    led("mr600:green:wlan58", gpio_num{21}),
};
// Address 5 goes with the port mask 0x20 in mr_qca955x_port, since 1 << 5 is 0x20.
const mdio_board_info mr_mdio_info[] = {
    {.bus_id = "ag71xx-mdio.0", .phy_addr = 5, .platform_data = &om_phy_data_b}};

// ---- OM2P and OM5P ---------------------------------------------------------

// The OM2P's LEDs and button, on other lines on the later boards.
constexpr led_gpio_desc om2p_leds[] = {
    led("om2p:blue:power", gpio_num{0}),  led("om2p:red:wifi", gpio_num{14}), led("om2p:yellow:wifi", gpio_num{15}),
    led("om2p:green:wifi", gpio_num{13}), led("om2p:blue:lan", gpio_num{16}), led("om2p:blue:wan", gpio_num{17}),
};
constexpr polled_button_desc om2p_buttons[] = {key("reset", gpio_num{1}, kKeyRestart)};
constexpr led_gpio_desc om2pv2_leds[] = {
    led("om2p:blue:power", gpio_num{1}),  led("om2p:red:wifi", gpio_num{16}), led("om2p:yellow:wifi", gpio_num{0}),
    led("om2p:green:wifi", gpio_num{15}), led("om2p:blue:lan", gpio_num{13}), led("om2p:blue:wan", gpio_num{17}),
};
constexpr polled_button_desc om2pv2_buttons[] = {key("reset", gpio_num{12}, kKeyRestart)};
// As on the first OM2P, except that LAN and WAN trade places: LAN is on 17 and WAN on 16. The
// reset button is unchanged, so om2p_buttons is reused.
constexpr led_gpio_desc om2p_hsv3_leds[] = {
    led("om2p:blue:power", gpio_num{0}),  led("om2p:red:wifi", gpio_num{14}), led("om2p:yellow:wifi", gpio_num{15}),
    led("om2p:green:wifi", gpio_num{13}), led("om2p:blue:lan", gpio_num{17}), led("om2p:blue:wan", gpio_num{16}),
};

constexpr led_gpio_desc om5p_leds[] = {
    led("om5p:blue:power", gpio_num{13}), led("om5p:red:wifi", gpio_num{19}), led("om5p:yellow:wifi", gpio_num{17}),
    led("om5p:green:wifi", gpio_num{16}), led("om5p:blue:lan", gpio_num{14}), led("om5p:blue:wan", gpio_num{15}),
};
constexpr polled_button_desc om5p_buttons[] = {key("reset", gpio_num{4}, kKeyRestart)};
constexpr led_gpio_desc om5p_ac_leds[] = {
    led("om5pac:blue:power", gpio_num{18}), led("om5pac:red:wifi", gpio_num{23}),
    led("om5pac:yellow:wifi", gpio_num{22}), led("om5pac:green:wifi", gpio_num{21}),
    led("om5pac:blue:lan", gpio_num{20}), led("om5pac:blue:wan", gpio_num{19}),
};
constexpr led_gpio_desc om5p_acv2_leds[] = {led("om5pac:blue:power", gpio_num{14}),
                                            led("om5pac:red:wifi", gpio_num{23}),
                                            led("om5pac:yellow:wifi", gpio_num{15}),
                                            led("om5pac:green:wifi", gpio_num{13})};
constexpr polled_button_desc om5p_acv2_buttons[] = {key("reset", gpio_num{1}, kKeyRestart)};

// Address 7 matches the mask 0x80 on GE0.
const mdio_board_info om5p_an_mdio_info[] = {
    {.bus_id = "ag71xx-mdio.0", .phy_addr = 7, .platform_data = &om_phy_data_e}};
// Both PHYs are on bus 0: address 1 is GE0's (mask 0x2) and address 2 is GE1's (mask 0x4).
const mdio_board_info om5p_ac_mdio_info[] = {
    {.bus_id = "ag71xx-mdio.0", .phy_addr = 1, .platform_data = &om_phy_data_e},
    {.bus_id = "ag71xx-mdio.0", .phy_addr = 2, .platform_data = &om_phy_data_e}};
// Here the PHYs are on different buses: address 4 on bus 0 for GE0 (mask 0x10) and address 1 on
// bus 1 for GE1 (mask 0x2).
const mdio_board_info om5p_acv2_mdio_info[] = {
    {.bus_id = "ag71xx-mdio.0", .phy_addr = 4, .platform_data = &om_phy_data_e},
    {.bus_id = "ag71xx-mdio.1", .phy_addr = 1, .platform_data = &om_phy_data_e}};

// ---- the records -------------------------------------------------------------

void __init om5p_an_gmac_fields() { ath79_gmac_setup_field_pair(2, 2); }

// A radio addressed from the base + k.
constexpr board_step om_wmac(int k) { return wmac(om_wmac_cal, mac_stored(om_mac_base, k)); }
// The offsets keep a board's addresses apart. On the OM5P AN the ports take base + 0 and + 1, the
// built-in radio + 2 and the PCI radio + 16. The MR boards have one port, so their built-in radio
// can use + 1.
constexpr board_step om_pci_wmac(int k) { return pci_wmac(om_pci_wmac_cal, mac_stored(om_mac_base, k)); }

// These boards set the whole GMAC configuration word, not its fields.
void gmac_config_write(u32 value) {
  // KSEG1 is the uncached view, so the write goes to the register and not into the cache. Reading
  // it back makes sure the write has arrived before the next step runs. The old value is not kept,
  // so the word passed in must hold all the bits the board needs.
  volatile u32 *r = (volatile u32 *)(uintptr_t)KSEG1ADDR(0x18070000);
  *r = value;
  (void)*r;
}
void __init gmac_config_3c001() { gmac_config_write(0x3c001); }
void __init gmac_config_28001() { gmac_config_write(0x28001); }

// The GPIO-driven I2C bus 0 the temperature sensor is on: 10 us half
// period, both lines open drain.
constexpr i2c_gpio_pdata om5p_i2c_gpio(unsigned sda, unsigned scl) {
  // A 10 us half period makes a 20 us clock, about 50 kHz. A timeout of 0 leaves the choice to the
  // driver. SCL is not marked output only, so the driver can read it back and wait for a device
  // that holds the clock low.
  return {.sda_pin = sda,
          .scl_pin = scl,
          .udelay = 10,
          .timeout = 0,
          .sda_is_open_drain = 1,
          .scl_is_open_drain = 1,
          .scl_is_output_only = 0};
}
constexpr i2c_gpio_pdata om5p_an_i2c_data = om5p_i2c_gpio(21, 20), om5p_ac_i2c_data = om5p_i2c_gpio(11, 12),
                         om5p_acv2_i2c_data = om5p_i2c_gpio(19, 18);
// Id 0 becomes the I2C bus number, and the i2c_devices(0, ...) steps rely on it; changing one
// without the other leaves the sensor on a bus that does not exist.
void om5p_add_i2c(const i2c_gpio_pdata &data) {
  ath79_register_board_device("i2c-gpio", 0, nullptr, 0, &data, sizeof data);
}
// A step can call just a function without arguments, so each pin pair gets its own small wrapper.
void __init om5p_an_i2c() { om5p_add_i2c(om5p_an_i2c_data); }
void __init om5p_ac_i2c() { om5p_add_i2c(om5p_ac_i2c_data); }
void __init om5p_acv2_i2c() { om5p_add_i2c(om5p_acv2_i2c_data); }

// GE0 in RGMII on the PHY at address 5 with the PLL words of that PHY.
__initconst constexpr board_step mr_qca955x_port[] = {
    call(gmac_config_3c001),
    mdio_bus(kMdio0),
    mdio_info(mr_mdio_info),
    eth(eth_port(0)
            .if_mode(PHY_INTERFACE_MODE_RGMII)
            .phy_mask(0x20)
            .mdio(0)
            .pll_10(0xa0001313)
            .pll_100(0xa0000101)
            .pll_1000(0xae000000)
            .address(mac_stored(om_mac_base))),
};

__initconst constexpr board_step mr1750v2_board[] = {
    flash(&m25p80_flash_data), leds(mr1750_leds), buttons(mr_buttons), om_wmac(1), pci(), steps(mr_qca955x_port),
};

// Shared by both MR600 boards, which differ in their LEDs and in the radio LED line. The port and
// the two radios take base + 0, + 1 and + 8.
__initconst constexpr board_step mr600_common[] = {
    buttons(mr_buttons),
    om_wmac(1),
    om_pci_wmac(8),
    gmac_ar934x(0x41),
    mdio_bus(kMdio0),
    eth(eth_port(0)
            .if_mode(PHY_INTERFACE_MODE_RGMII)
            .phy_mask(0x1)
            .mdio(0)
            .pll_1000(0x06000000)
            .address(mac_stored(om_mac_base))),
};
__initconst constexpr board_step mr600_board[] = {
    flash(&m25p80_flash_data),
    leds(mr600_leds),
    steps(mr600_common),
    pci_wmac_led(kRadio0, gpio_num{0}),
};
__initconst constexpr board_step mr600v2_board[] = {flash(&m25p80_flash_data), leds(mr600v2_leds),
                                                    steps(mr600_common)};

// Without a record for PCI radio 0 the set-up stops before the Ethernet
// port: the radio's record is where its option byte goes.
bool __init mr900_radio_option() {
  // The record is later indexed through a u8 pointer, so the option's offset counts bytes and not
  // records.
  ath9k_platform_data *pdata = ath79_pci_wmac_get_pdata(0);
  if (!pdata) {
    pr_err("mr900: unable to get address of wlan data\n");
    return false;
  }
  ((u8 *)pdata)[kMr900RadioOptionByte] = 1;
  // True lets steps_if go on to mr_qca955x_port; false skips that whole array, including the GMAC
  // word and the MDIO bus.
  return true;
}
// The option step comes after om_pci_wmac(16), and the port steps depend on its result. Steps
// added after steps_if are not covered by that condition.
__initconst constexpr board_step mr900v2_board[] = {
    flash(&m25p80_flash_data),
    leds(mr900_leds),
    buttons(mr_buttons),
    om_wmac(1),
    om_pci_wmac(16),
    steps_if(mr900_radio_option, mr_qca955x_port),
};

__initconst constexpr board_step om2p_ports[] = {
    eth(eth_port(0).address(mac_stored(om2p_mac0))),
    eth(eth_port(1).address(mac_stored(om2p_mac1))),
};
// The bus mask 0xffffffef has just bit 4 clear, and set bits are not probed, so PHY 4 is the one
// address looked at. The radio is a PCI one, while the v2 reads the same calibration address for
// its built-in radio.
__initconst constexpr board_step om2p_board[] = {
    gpio_func(0, 0xf8),
    flash(&om2p_flash_data),
    mdio_bus(kMdio0, 0xffffffef),
    steps(om2p_ports),
    pci_wmac(om2p_cal),
    leds(om2p_leds),
    buttons(om2p_buttons),
};

void strap_set_bit18() {
  // A read, an OR and a write back keep the other bits of the register; 0x40000 is 1 << 18. The
  // last read waits until the write has reached the hardware.
  volatile u32 *strap = (volatile u32 *)(uintptr_t)(ath79_reset_base + 0xac);
  *strap = *strap | 0x40000;
  (void)*strap;
}
__initconst constexpr board_step om2pv2_board[] = {
    gpio_func(0, 0xf8),
    call(strap_set_bit18),
    flash(&om2p_v2_flash_data),
    leds(om2pv2_leds),
    buttons(om2pv2_buttons),
    mdio_bus(kMdio0),
    steps(om2p_ports),
    wmac(om2p_cal),
};

// GE0 on the built-in switch's PHY (0 after the GMAC swap) over MDIO bus
// 1, GE1 on the switch, the PHY-4 flag with PHY 0 polled.
constexpr board_step om_switch_port0(mac_source m) {
  // Mask 0x1 is PHY 0, the same PHY given to switch_phy4(0x1) in both boards that use this helper.
  return eth(eth_port(0).if_mode(PHY_INTERFACE_MODE_MII).phy_mask(0x1).mdio(1).address(m));
}
constexpr board_step om_switch_port1(mac_source m) {
  // No PHY mask or bus is set, as this port leads into the switch and not to a single PHY.
  return eth(eth_port(1).if_mode(PHY_INTERFACE_MODE_GMII).address(m));
}

__initconst constexpr board_step om2p_hsv3_board[] = {
    gpio_out_func(gpio_num{16}, 0),
    gpio_out_func(gpio_num{17}, 0),
    gpio_out_func(gpio_num{1}, 0),
    gpio_func(0x2, 0),
    flash(&om2p_v2_flash_data),
    leds(om2p_hsv3_leds),
    buttons(om2p_buttons),
    wmac(om2p_cal),
    gmac_ar934x(0x80),
    mdio_bus(kMdio1),
    om_switch_port0(mac_stored(om2p_mac0)),
    om_switch_port1(mac_stored(om2p_mac1)),
    switch_phy4(0x1),
};

__initconst constexpr board_step om5p_board[] = {
    gpio_out_func(gpio_num{14}, 0),
    gpio_out_func(gpio_num{15}, 0),
    flash(&mx25l12805d_flash_data),
    leds(om5p_leds),
    buttons(om5p_buttons),
    om_wmac(2),
    gmac_ar934x(0x80),
    mdio_bus(kMdio1),
    om_switch_port0(mac_stored(om_mac_base)),
    om_switch_port1(mac_stored(om_mac_base, 1)),
    switch_phy4(0x1),
};

// The I2C bus is added before its sensor is declared on it. GE0 is on bus 0 with PHY 7 and GE1 on
// bus 1, so both buses are registered, unlike on the plain OM5P.
__initconst constexpr board_step om5p_an_board[] = {
    call(om5p_an_i2c),
    i2c_devices(0, om5p_tmp423_4c),
    gpio_out_func(gpio_num{14}, 0),
    gpio_out_func(gpio_num{15}, 0),
    flash(&mx25l12805d_flash_data),
    leds(om5p_leds),
    om_wmac(2),
    gmac_ar934x(0x1),
    call(om5p_an_gmac_fields),
    mdio_bus(kMdio0),
    mdio_bus(kMdio1),
    mdio_info(om5p_an_mdio_info),
    eth(eth_port(0)
            .if_mode(PHY_INTERFACE_MODE_RGMII)
            .phy_mask(0x80)
            .mdio(0)
            .pll_10(0x1313)
            .pll_100(0x101)
            .pll_1000(0x02000000)
            .address(mac_stored(om_mac_base))),
    eth(eth_port(1).if_mode(PHY_INTERFACE_MODE_GMII).mdio(1).address(mac_stored(om_mac_base, 1))),
    om_pci_wmac(16),
};

// Both QCA955x ports on PHYs with board data, with the PLL words of those
// PHYs: GE0 in RGMII, GE1 in SGMII at 1000 Mbit/s.
constexpr eth_port om5p_ac_port0(u32 mask) {
  // No fixed link is set, so the speed follows the PHY and a PLL word is given for each of the
  // three speeds. The mask is a parameter because the PHY is at 1 on the AC (0x2) and at 4 on the
  // v2 (0x10).
  return eth_port(0)
      .if_mode(PHY_INTERFACE_MODE_RGMII)
      .phy_mask(mask)
      .mdio(0)
      .pll_10(0x80001313)
      .pll_100(0x80000101)
      .pll_1000(0x82000101)
      .address(mac_stored(om_mac_base));
}
constexpr eth_port om5p_ac_port1(u32 mask, int bus) {
  // The bus is a parameter as well: GE1's PHY is on bus 0 on the AC and on bus 1 on the v2. The
  // link is fixed at 1000 Mbit/s even though a PHY mask is given.
  return eth_port(1)
      .if_mode(PHY_INTERFACE_MODE_SGMII)
      .phy_mask(mask)
      .link(SPEED_1000)
      .full_duplex()
      .mdio(bus)
      .pll_10(0x80001313)
      .pll_100(0x80000101)
      .pll_1000(0x03000101)
      .address(mac_stored(om_mac_base, 1));
}

__initconst constexpr board_step om5p_ac_board[] = {
    call(om5p_ac_i2c),
    i2c_devices(0, om5p_tmp423_4c),
    gpio_out_func(gpio_num{19}, 0),
    flash(&mx25l12805d_flash_data),
    leds(om5p_ac_leds),
    om_wmac(2),
    call(gmac_config_3c001),
    mdio_bus(kMdio0),
    mdio_info(om5p_ac_mdio_info),
    eth(om5p_ac_port0(0x2)),
    eth(om5p_ac_port1(0x4, 0)),
    pci(),
};

__initconst constexpr board_step om5p_acv2_board[] = {
    gpio_func(0x2, 0),
    gpio_out_func(gpio_num{2}, 0),
    gpio_out_func(gpio_num{16}, 0),
    gpio_out(gpio_num{2}, GPIOF_OUT_INIT_HIGH, "PA DC/DC"),
    gpio_out(gpio_num{16}, GPIOF_OUT_INIT_HIGH, "PA HIGH"),
    call(om5p_acv2_i2c),
    i2c_devices(0, om5p_tmp423_4e),
    flash(&mx25l12805d_flash_data),
    leds(om5p_acv2_leds),
    buttons(om5p_acv2_buttons),
    om_wmac(2),
    call(gmac_config_28001),
    mdio_bus(kMdio0),
    mdio_bus(kMdio1),
    mdio_info(om5p_acv2_mdio_info),
    eth(om5p_ac_port0(0x10)),
    eth(om5p_ac_port1(0x2, 1)),
    pci(),
};

}  // namespace

// The shared arrays, such as mr600_common and om2p_ports, have no set-up of their own; they run
// just as part of a board's array.
ATH79_BOARD_SETUP(mr1750v2_setup, mr1750v2_board);
ATH79_BOARD_SETUP(mr600_setup, mr600_board);
ATH79_BOARD_SETUP(mr600v2_setup, mr600v2_board);
ATH79_BOARD_SETUP(mr900v2_setup, mr900v2_board);
ATH79_BOARD_SETUP(om2p_setup, om2p_board);
ATH79_BOARD_SETUP(om2pv2_setup, om2pv2_board);
ATH79_BOARD_SETUP(om2p_hsv3_setup, om2p_hsv3_board);
ATH79_BOARD_SETUP(om5p_setup, om5p_board);
ATH79_BOARD_SETUP(om5p_an_setup, om5p_an_board);
ATH79_BOARD_SETUP(om5p_ac_setup, om5p_ac_board);
ATH79_BOARD_SETUP(om5p_acv2_setup, om5p_acv2_board);
