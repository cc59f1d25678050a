// Buffalo, Planex, Sitecom and Zyxel boards: the WHR routers addressed from their PCI
// radio's calibration block, the QCA955x ones with an AR8327 behind both
// MACs.
#include <veska/gpio.h>
#include <veska/i2c.h>
#include <veska/init.h>
#include <veska/ioport.h>
#include <veska/kernel.h>
#include <veska/mtd.h>
#include <veska/phy.h>
#include <veska/platform_data/ar8327.h>
#include <veska/platform_data/gpio-74hc153.h>
#include <veska/platform_data/i2c-gpio.h>
#include <veska/platform_data/physmap.h>
#include <veska/platform_data/rtl8366.h>
#include <veska/platform_device.h>
#include <mips/mach-ath79/ath79.h>
#include <mips/mach-ath79/boards.h>
#include <mips/mach-ath79/dev-ar8327.h>
#include <mips/mach-ath79/dev-board.h>
#include <mips/mach-ath79/dev-eth.h>
#include <mips/mach-ath79/dev-rtl8366.h>
#include <mips/mach-ath79/dev-wmac.h>
#include "board_desc.h"
#include "board_helpers.h"

using namespace ath79_board;

namespace {

// ---- BHR-4GRV2 ---------------------------------------------------------------

constexpr ar8327_pad_cfg bhr_sgmii_pad = ath79_ar8327_sgmii_pad(true, false);
// Pad 6 of the switch. The two bhr_ pads are also used by wzr_450hp2_ar8327_data further down, so
// a change to either reaches both boards.
constexpr ar8327_pad_cfg bhr_rgmii_pad = ath79_ar8327_rgmii_pad();
// The arguments are pad 0, pad 6 and the LED settings. The null leaves this board without an LED
// record, which is the one thing that sets it apart from wzr_450hp2_ar8327_data.
const ar8327_platform_data bhr_4grv2_ar8327_data = ath79_ar8327_data(&bhr_sgmii_pad, &bhr_rgmii_pad, nullptr);
constexpr led_gpio_desc bhr_4grv2_leds[] = {led("buffalo:red:vpn", gpio_num{3}), led("buffalo:green:vpn", gpio_num{18}),
                                            led("buffalo:green:power", gpio_num{19}),
                                            led("buffalo:red:diag", gpio_num{20})};
constexpr polled_button_desc bhr_4grv2_buttons[] = {key("Reset button", gpio_num{17}, kKeyRestart),
                                                    key("ECO button", gpio_num{21}, kKeyButton0)};

// ---- WHR-HP-GN, WHR-G301N, WHR-HP-G300N ---------------------------------------

constexpr u32 whr_cal = 0xbfff1000, whr_mac = 0xbfff120c;
// GPIOs 13 to 17 carry the four LAN LEDs and the WAN LED. whr_hp_gn_board changes the GPIO
// function word before its leds() step, and that order has to stay so that the pins are settled
// before the LEDs use them.
constexpr led_gpio_desc whr_leds[] = {led("buffalo:orange:security", gpio_num{0}), led("buffalo:red:diag", gpio_num{1}),
                                      led("buffalo:green:router", gpio_num{6}), led("buffalo:green:wan", gpio_num{17}),
                                      led("buffalo:green:lan1", gpio_num{13}), led("buffalo:green:lan2", gpio_num{14}),
                                      led("buffalo:green:lan3", gpio_num{15}), led("buffalo:green:lan4", gpio_num{16})};
// router_on and router_auto have a GPIO and a key code each, so user space sees two separate keys
// and has to combine them itself to learn the router mode.
constexpr polled_button_desc whr_buttons[] = {key("reset", gpio_num{11}, kKeyRestart),
                                              key("aoss/wps", gpio_num{12}, kKeyWps),
                                              key("router_on", gpio_num{7}, kKeyButton2),
                                              key("router_auto", gpio_num{8}, kKeyButton3)};

// ---- WLR-8100 ------------------------------------------------------------------

constexpr ar8327_pad_cfg wlr8100_pad0 = ath79_ar8327_rgmii_pad();
// The flags of the SGMII pad go with its position: (false, true) on pad 6, as here, and (true,
// false) on pad 0, as in bhr_sgmii_pad. A pad moved to the other position needs the other pair.
constexpr ar8327_pad_cfg wlr8100_pad6 = ath79_ar8327_sgmii_pad(false, true);
// RGMII is on pad 0 and SGMII on pad 6, the reverse of the bhr_ pads. The PLL word that
// wlr8100_board gives GE0 depends on this choice.
const ar8327_platform_data wlr8100_ar8327_data = ath79_ar8327_data(&wlr8100_pad0, &wlr8100_pad6, nullptr);
// The GPIOs are those of the AP136 reference table (19, 14, 20, 15, 13 and 4); the names differ,
// and GPIO 19 is amber here.
constexpr led_gpio_desc wlr8100_leds[] = {led("wlr8100:amber:status", gpio_num{19}),
                                          led("wlr8100:red:status", gpio_num{14}),
                                          led("wlr8100:green:wps", gpio_num{20}), led("wlr8100:red:wps", gpio_num{15}),
                                          led("wlr8100:red:wlan-2g", gpio_num{13}),
                                          led("wlr8100:red:usb", gpio_num{4})};
constexpr polled_button_desc wlr8100_buttons[] = {key("WPS button", gpio_num{16}, kKeyWps),
                                                  key("RFKILL button", gpio_num{21}, kKeyRfkill)};


// ---- WLAE-AG300N -----------------------------------------------------------------

constexpr led_gpio_desc wlae_leds[] = {led("buffalo:green:wireless", gpio_num{14}),
                                       led("buffalo:red:wireless", gpio_num{15}),
                                       led("buffalo:green:status", gpio_num{16}),
                                       led("buffalo:red:status", gpio_num{17})};
// The "aoss" button is reported as kKeyWps, as it is on the other boards with one, so user space
// needs no separate case for the name.
constexpr polled_button_desc wlae_buttons[] = {key("function", gpio_num{0}, kKeyFunction),
                                               key("reset", gpio_num{1}, kKeyRestart),
                                               key("power", gpio_num{11}, kKeyPower),
                                               key("aoss", gpio_num{12}, kKeyWps)};

// ---- WZR-450HP2 --------------------------------------------------------------------

const mtd_part_spec wzr_450hp2_partitions[] = {
    {.name = "u-boot", .size = 0x040000, .offset = 0x000000, .mask_flags = MTD_FLAG_WRITEABLE},
    {.name = "u-boot-env", .size = 0x010000, .offset = 0x040000, .mask_flags = 0},
    {.name = "ART", .size = 0x010000, .offset = 0xff0000, .mask_flags = MTD_FLAG_WRITEABLE},
    {.name = "firmware", .size = 0xf90000, .offset = 0x050000, .mask_flags = 0},
    {.name = "user_property", .size = 0x010000, .offset = 0xfe0000, .mask_flags = 0},
};
// A flag in mask_flags is taken away from the partition, so MTD_FLAG_WRITEABLE makes it read-only
// and 0 leaves it writable. The entries are not in address order but cover 16 MiB without a gap:
// the firmware ends at 0x050000 + 0xf90000 = 0xfe0000, user_property at 0xff0000 and ART at
// 0x1000000. ART holds the addresses and calibration that the board reads at 0xbfff0000 and above.
const spi_flash_board_data wzr_450hp2_flash_data = {.name = nullptr,
                                                    .parts = wzr_450hp2_partitions,
                                                    .nr_parts = (int)ARRAY_SIZE(wzr_450hp2_partitions),
                                                    .type = "m25p80",
                                                    .part_probes = nullptr};
// The words go to the switch driver as they stand. Unlike nbg_ar8327_leds, this record sets
// open_drain.
constexpr ar8327_led_cfg wzr_450hp2_ar8327_leds = {
    .led_ctrl0 = 0xcc35cc35, .led_ctrl1 = 0xca35ca35, .led_ctrl2 = 0xc935c935, .led_ctrl3 = 0x03ffff00, .open_drain = 1};
// The pads are those of the bhr_4grv2 board, so GE0 takes the same PLL word there and here; only
// the LED record is added.
const ar8327_platform_data wzr_450hp2_ar8327_data =
    ath79_ar8327_data(&bhr_sgmii_pad, &bhr_rgmii_pad, &wzr_450hp2_ar8327_leds);
constexpr led_gpio_desc wzr_450hp2_leds[] = {led("buffalo:green:wps", gpio_num{3}),
                                             led("buffalo:green:system", gpio_num{20}),
                                             led("buffalo:green:wlan", gpio_num{18})};
// The GPIOs match bhr_4grv2_buttons, but GPIO 21 is reported as kKeyRfkill here and as kKeyButton0
// there, so the tables cannot be shared.
constexpr polled_button_desc wzr_450hp2_buttons[] = {key("Reset button", gpio_num{17}, kKeyRestart),
                                                     key("RFKILL button", gpio_num{21}, kKeyRfkill)};


// ---- MZK-W04NU, MZK-W300NH -------------------------------------------------------

constexpr u32 mzk_cal = 0xbfff1000;
// GPIOs 15 and 16 are two separate mode LEDs here, with the default polarity of led(). The USB LED
// goes with the usb() step that only this one of the two mzk_ boards has.
constexpr led_gpio_desc mzk_w04nu_leds[] = {led("planex:green:status", gpio_num{1}),
                                            led("planex:blue:wps", gpio_num{3}), led("planex:green:wlan", gpio_num{6}),
                                            led("planex:green:usb", gpio_num{0}), led("planex:green:ap", gpio_num{15}),
                                            led("planex:green:router", gpio_num{16})};
// GPIOs 15 and 16 drive the two colours of one mode LED and are active high, unlike the same pins
// in mzk_w04nu_leds. That difference in polarity is why the boards need separate tables.
constexpr led_gpio_desc mzk_w300nh_leds[] = {
    led("planex:green:status", gpio_num{1}), led("planex:blue:wps", gpio_num{3}), led("planex:green:wlan", gpio_num{6}),
    led("planex:green:aprouter", gpio_num{15}, kActiveHigh), led("planex:amber:aprouter", gpio_num{16}, kActiveHigh)};
// Shared by both mzk_ boards. "aprouter" is the one input that reads active high; with the default
// polarity its state would be reported inverted.
constexpr polled_button_desc mzk_buttons[] = {key("reset", gpio_num{21}, kKeyRestart),
                                              key("wps", gpio_num{12}, kKeyWps),
                                              key("aprouter", gpio_num{5}, kKeyButton2, kActiveHigh)};

// MAC 0 to the switch chip's CPU port with its two-byte header, MAC 1 to
// its PHY 4; both addressed from the radio's calibration block.
__initconst constexpr board_step mzk_ports[] = {
    mdio_bus(kMdio0, 0xffffffef),
    eth(eth_port(0)
            .if_mode(PHY_INTERFACE_MODE_RMII)
            .link(SPEED_100)
            .full_duplex()
            .with_flags(AG71XX_FLAG_SWITCH_HEADER)
            .address(mac_stored(mzk_cal))),
    eth(eth_port(1).if_mode(PHY_INTERFACE_MODE_RMII).phy_mask(0x10).address(mac_stored(mzk_cal, 1))),
    flash(&m25p80_flash_data),
};

// ---- NBG6716, NBG6616 ----------------------------------------------------------------

constexpr ar8327_pad_cfg nbg_pad0 = ath79_ar8327_rgmii_pad();
// SGMII on pad 6 takes (false, true), as in wlr8100_pad6. With RGMII on pad 0, nbg_ports gives GE0
// the same PLL word as wlr8100_board.
constexpr ar8327_pad_cfg nbg_pad6 = ath79_ar8327_sgmii_pad(false, true);
constexpr ar8327_led_cfg nbg_ar8327_leds = {.led_ctrl0 = 0xffb7ffb7,
                                             .led_ctrl1 = 0xffb7ffb7,
                                             .led_ctrl2 = 0xffb7ffb7,
                                             .led_ctrl3 = 0x03ffff00,
                                             .open_drain = 0};
// One record serves both nbg_ boards through nbg_ports, so a change to the pads or the LED words
// affects the two together.
const ar8327_platform_data nbg_ar8327_data = ath79_ar8327_data(&nbg_pad0, &nbg_pad6, &nbg_ar8327_leds);
constexpr u32 nbg_env_size = 0x10000;

// GPIO 21 is the WPS LED here but a USB LED in nbg6616_leds, so a pin number alone does not tell
// the function across the two boards.
constexpr led_gpio_desc nbg6716_leds[] = {
    led("nbg6716:white:internet", gpio_num{18}), led("nbg6716:white:power", gpio_num{15}),
    led("nbg6716:white:usb1", gpio_num{4}), led("nbg6716:white:usb2", gpio_num{13}),
    led("nbg6716:white:wifi2g", gpio_num{19}), led("nbg6716:white:wifi5g", gpio_num{17}),
    led("nbg6716:white:wps", gpio_num{21})};
// RFKILL is described with slide() here, while nbg6616_buttons has key() on the same GPIO 1. GPIO
// 0 is an input for the USB1 eject button.
constexpr polled_button_desc nbg6716_buttons[] = {
    key("RESET button", gpio_num{23}, kKeyRestart), slide("RFKILL button", gpio_num{1}, kKeyRfkill),
    key("USB1 eject button", gpio_num{0}, kKeyButton1), key("USB2 eject button", gpio_num{14}, kKeyButton2),
    key("WPS button", gpio_num{22}, kKeyWps)};
// GPIO 0 drives the WPS LED on this board, whereas nbg6716_buttons reads a button on it. Using the
// wrong board's table would therefore turn an input into an output.
constexpr led_gpio_desc nbg6616_leds[] = {led("nbg6616:green:power", gpio_num{15}),
                                          led("nbg6616:green:usb2", gpio_num{14}),
                                          led("nbg6616:green:usb1", gpio_num{21}),
                                          led("nbg6616:green:wifi2g", gpio_num{19}),
                                          led("nbg6616:green:wifi5g", gpio_num{17}),
                                          led("nbg6616:green:wps", gpio_num{0})};
// The three GPIOs are the same as on the nbg6716 board; the two eject buttons are left out.
constexpr polled_button_desc nbg6616_buttons[] = {key("RESET button", gpio_num{23}, kKeyRestart),
                                                  key("RFKILL button", gpio_num{1}, kKeyRfkill),
                                                  key("WPS button", gpio_num{22}, kKeyWps)};

// The address of the boot loader's "ethaddr=" in the environment block at
// env (all zero when there is none): the radio's, and both ports' plus 2
// and plus 3.
u8 nbg_env_mac[6] __initdata;
// The block's address is a template parameter because call() is given a function with no
// arguments: each address makes a function of its own. It is a physical address, and or-ing in
// 0xa0000000 gives its uncached KSEG1 address, so 0x1f040000 is read at 0xbf040000.
template <u32 env>
void __init nbg_find_mac() {
  // A nonzero result means that no address was found in the 0x10000 bytes searched. It is only
  // logged, and the board's remaining steps still run. The result goes to nbg_env_mac, which the
  // radio and port steps refer to, so this call has to come before them in a table.
  if (ath79_eth_find_mac_in_flash(flash_at(0xa0000000 | env), nbg_env_size, "ethaddr=", nbg_env_mac))
    pr_err("no MAC address found for %s\n", "ethaddr=");
}

// The front of both boards; their LEDs and buttons come before it.
__initconst constexpr board_step nbg_nand_usb[] = {nfc_mode(1), nand(), usb_power_on(gpio_num{16}), usb()};
// Shared by both nbg_ boards. The constexpr table can hold only the address of nbg_env_mac, not
// its contents, so the list belongs after the call to nbg_find_mac. If the address found ends in
// 10, GE0 gets 12 and GE1 gets 13. GE0 has a PHY to follow; GE1 has none named and so has its
// speed and duplex forced.
__initconst constexpr board_step nbg_ports[] = {
    gmac_qca955x(0x1),
    mdio_bus(kMdio0),
    mdio0_chip(&nbg_ar8327_data),
    eth(eth_port(0).if_mode(PHY_INTERFACE_MODE_RGMII).phy_mask(0x1).mdio(0).pll_1000(0xa6000000).address(
        mac_found(nbg_env_mac, 2))),
    eth(eth_port(1)
            .if_mode(PHY_INTERFACE_MODE_SGMII)
            .link(SPEED_1000)
            .full_duplex()
            .pll_1000(0x03000101)
            .address(mac_found(nbg_env_mac, 3))),
};

// ---- WZR-HP-G300NH2 ------------------------------------------------------------------

// Two 16 MiB chips joined into one "flash".
const mtd_part_spec wzr_pair_partitions[] = {
    {.name = "u-boot", .size = 0x040000, .offset = 0x000000, .mask_flags = MTD_FLAG_WRITEABLE},
    {.name = "u-boot-env", .size = 0x010000, .offset = 0x040000, .mask_flags = MTD_FLAG_WRITEABLE},
    {.name = "art", .size = 0x010000, .offset = 0x050000, .mask_flags = MTD_FLAG_WRITEABLE},
    {.name = "firmware", .size = 0x1f90000, .offset = 0x060000, .mask_flags = 0},
    {.name = "user_property", .size = 0x010000, .offset = 0x1ff0000, .mask_flags = MTD_FLAG_WRITEABLE},
};
// Used by wzr_hp_g300nh2_board and wzr_hp_ag300h_board. The partitions are contiguous over the
// joined chips: the firmware runs from 0x060000 to 0x1ff0000, across the chip boundary at
// 0x1000000, and user_property ends at 0x2000000, which is 32 MiB. Only the firmware is writable.
const spi_flash_board_data wzr_pair_flash_data = {.name = nullptr,
                                                  .parts = wzr_pair_partitions,
                                                  .nr_parts = (int)ARRAY_SIZE(wzr_pair_partitions),
                                                  .type = "m25p80",
                                                  .part_probes = nullptr};
// Both lie in the "art" partition, seen through the flash window: offset 0x050000 appears at
// 0xbf050000. The address sits 0x20c bytes into the calibration block, the same distance as
// between whr_cal and whr_mac.
constexpr u32 wzr_cal = 0xbf051000, wzr_mac = 0xbf05120c;
// This is the only LED on the SoC's own GPIOs; the board's others hang on the radio's GPIOs and
// are in wzr_hp_g300nh2_wmac_leds.
constexpr led_gpio_desc wzr_hp_g300nh2_leds[] = {led("buffalo:red:diag", gpio_num{16})};
// "qos" and "router_on" read active high and the other two have the default polarity, so the flag
// has to be kept entry by entry.
constexpr polled_button_desc wzr_hp_g300nh2_buttons[] = {key("reset", gpio_num{1}, kKeyRestart),
                                                         key("usb", gpio_num{7}, kKeyButton2),
                                                         key("qos", gpio_num{11}, kKeyButton3, kActiveHigh),
                                                         key("router_on", gpio_num{8}, kKeyButton5, kActiveHigh)};
// These numbers count the radio's GPIOs, not the SoC's, because the table is handed to
// pci_wmac_leds(). GPIO 7 here is an LED, while GPIO 7 in wzr_hp_g300nh2_buttons is the USB
// button; the two do not clash.
constexpr led_gpio_desc wzr_hp_g300nh2_wmac_leds[] = {
    led("buffalo:blue:usb", gpio_num{4}), led("buffalo:orange:security", gpio_num{6}),
    led("buffalo:green:router", gpio_num{7}), led("buffalo:blue:movie_engine_on", gpio_num{8}),
    led("buffalo:blue:movie_engine_off", gpio_num{9})};


// ---- WZR-HP-G450H ------------------------------------------------------------------

const mtd_part_spec wzr_hp_g450h_partitions[] = {
    {.name = "u-boot", .size = 0x040000, .offset = 0x000000, .mask_flags = MTD_FLAG_WRITEABLE},
    {.name = "u-boot-env", .size = 0x010000, .offset = 0x040000, .mask_flags = 0},
    {.name = "ART", .size = 0x010000, .offset = 0x050000, .mask_flags = MTD_FLAG_WRITEABLE},
    {.name = "firmware", .size = 0x1f80000, .offset = 0x060000, .mask_flags = 0},
    {.name = "user_property", .size = 0x020000, .offset = 0x1fe0000, .mask_flags = 0},
};
// The layout differs from the pair table above: user_property is twice as large, 0x020000 bytes,
// so the firmware ends earlier, at 0x060000 + 0x1f80000 = 0x1fe0000. The total is again 0x2000000.
// The environment and user_property are writable here.
const spi_flash_board_data wzr_hp_g450h_flash_data = {.name = nullptr,
                                                      .parts = wzr_hp_g450h_partitions,
                                                      .nr_parts = (int)ARRAY_SIZE(wzr_hp_g450h_partitions),
                                                      .type = "m25p80",
                                                      .part_probes = nullptr};
// SoC GPIOs 13 and 14. The radio's table below uses the same two numbers for other LEDs on its own
// GPIOs.
constexpr led_gpio_desc wzr_hp_g450h_leds[] = {led("buffalo:red:diag", gpio_num{14}),
                                               led("buffalo:orange:security", gpio_num{13})};
// The key codes have no fixed meaning across boards: kKeyButton6 is "movie_engine" here but
// "router_auto" on the wzr_hp_ag300h board. User space has to interpret them per board.
constexpr polled_button_desc wzr_hp_g450h_buttons[] = {
    key("reset", gpio_num{6}, kKeyRestart), key("usb", gpio_num{1}, kKeyButton2), key("aoss", gpio_num{8}, kKeyWps),
    key("movie_engine", gpio_num{7}, kKeyButton6, kActiveHigh),
    key("router_off", gpio_num{12}, kKeyButton5, kActiveHigh)};
// Driven through the radio, so these LEDs depend on pci_wmac_leds() for kRadio0 and not on the
// board's leds() step.
constexpr led_gpio_desc wzr_hp_g450h_wmac_leds[] = {led("buffalo:blue:movie_engine", gpio_num{13}),
                                                    led("buffalo:green:router", gpio_num{14})};

// ---- WZR-HP-AG300H -----------------------------------------------------------------

constexpr led_gpio_desc wzr_hp_ag300h_leds[] = {led("buffalo:red:diag", gpio_num{1})};
// The three switches with a lasting position use slide() and state their polarity, while the push
// buttons use key() with its default. GPIOs 3 and 5 also appear in both radio tables below, where
// they count the radio's own lines.
constexpr polled_button_desc wzr_hp_ag300h_buttons[] = {key("reset", gpio_num{11}, kKeyRestart),
                                                        key("usb", gpio_num{3}, kKeyButton2),
                                                        key("aoss", gpio_num{5}, kKeyWps),
                                                        slide("router_auto", gpio_num{6}, kKeyButton6, kActiveLow),
                                                        slide("router_off", gpio_num{7}, kKeyButton5, kActiveLow),
                                                        slide("movie_engine", gpio_num{8}, kKeyButton7, kActiveLow)};
// For kRadio0, the first calibration block given to pci_wmac_pair(). Some LEDs that have nothing
// to do with the radio, such as USB, are wired to it too.
constexpr led_gpio_desc wzr_hp_ag300h_wmac0_leds[] = {led("buffalo:amber:band2g", gpio_num{1}),
                                                      led("buffalo:green:usb", gpio_num{3}),
                                                      led("buffalo:green:band2g", gpio_num{5})};
// For kRadio1. GPIOs 1, 3 and 5 recur from the kRadio0 table because each radio numbers its own
// lines, so swapping the two tables would label the wrong LEDs.
constexpr led_gpio_desc wzr_hp_ag300h_wmac1_leds[] = {led("buffalo:green:band5g", gpio_num{1}),
                                                      led("buffalo:green:router", gpio_num{3}),
                                                      led("buffalo:blue:movie_engine", gpio_num{4}),
                                                      led("buffalo:amber:band5g", gpio_num{5})};

}  // namespace

namespace {

// The QCA955x's MACs to the AR8327: GE0 in RGMII on PHY 0 of bus 0, GE1
// in SGMII at 1000 Mbit/s.
constexpr eth_port qca955x_ge0(u32 pll) {
  // The PLL word follows the pad that faces GE0: the boards with RGMII on pad 6 pass 0x56000000,
  // those with RGMII on pad 0 pass 0xa6000000. If a board's pads are swapped, its word has to
  // change as well. No address is set here; each table adds its own.
  return eth_port(0).if_mode(PHY_INTERFACE_MODE_RGMII).phy_mask(0x1).mdio(0).pll_1000(pll);
}
// No PHY or MDIO bus is named for this port, so nothing would report the link and its speed and
// duplex are fixed. The object is constant: .address() in a table yields a new description and
// leaves this one as it is for the other boards.
constexpr eth_port qca955x_ge1 =
    eth_port(1).if_mode(PHY_INTERFACE_MODE_SGMII).link(SPEED_1000).full_duplex().pll_1000(0x03000101);

// The two MAC addresses are stored back to back, six bytes each, at 0xbfff0000 and 0xbfff0006.
// RGMII is on pad 6, hence 0x56000000 for GE0.
__initconst constexpr board_step bhr_4grv2_board[] = {
    flash(&m25p80_flash_data),
    leds(bhr_4grv2_leds),
    buttons(bhr_4grv2_buttons),
    mdio0_chip(&bhr_4grv2_ar8327_data),
    mdio_bus(kMdio0),
    gmac_qca955x(0x1),
    eth(qca955x_ge0(0x56000000).address(mac_stored(0xbfff0000))),
    eth(qca955x_ge1.address(mac_stored(0xbfff0006))),
};

// GE0 and the radio use the stored address itself and GE1 the next one: if it ends in 10, GE1 gets
// 11. GE1 is listed first, so the ports are set up in that order. Neither port names an interface
// mode or a link speed, which leaves both to the defaults.
__initconst constexpr board_step whr_hp_gn_board[] = {
    flash(&m25p80_flash_data),
    gpio_func(0, 0xf8),
    leds(whr_leds),
    buttons(whr_buttons),
    mdio_bus(kMdio0),
    eth(eth_port(1).address(mac_stored(whr_mac, 1))),
    eth(eth_port(0).address(mac_stored(whr_mac))),
    pci_wmac_led(kRadio0, gpio_num{1}),
    pci_wmac(whr_cal, mac_at(whr_mac)),
};

// Each radio has its own calibration block, the on-SoC one at 0xbfff1000 and the PCIe one 0x4000
// bytes further on. RGMII is on pad 0, hence 0xa6000000 for GE0. GE1 is used without an address,
// as on the AP136 boards.
__initconst constexpr board_step wlr8100_board[] = {
    flash(&m25p80_flash_data),
    leds(wlr8100_leds),
    buttons(wlr8100_buttons),
    usb(),
    wmac(0xbfff1000),
    mdio0_chip(&wlr8100_ar8327_data),
    mdio_bus(kMdio0),
    gmac_qca955x(0x1),
    eth(qca955x_ge0(0xa6000000).address(mac_stored(0xbfff0000))),
    eth(qca955x_ge1),
    pci_wmac(0xbfff5000),
};

// A set bit in the bus mask hides that PHY address from the scan. 0xffffffee leaves bits 0 and 4
// clear, exactly the PHYs the two ports name with 0x1 and 0x10; a port moved to another PHY needs
// the mask changed too. GE0 is fixed at 1000 Mbit/s, while GE1 has no fixed link. The radio shares
// GE0's address.
__initconst constexpr board_step wlae_ag300n_board[] = {
    mdio_bus(kMdio0, 0xffffffee),
    eth(eth_port(0)
            .if_mode(PHY_INTERFACE_MODE_RGMII)
            .phy_mask(0x1)
            .link(SPEED_1000)
            .full_duplex()
            .address(mac_stored(whr_mac))),
    eth(eth_port(1).if_mode(PHY_INTERFACE_MODE_RGMII).phy_mask(0x10).address(mac_stored(whr_mac, 1))),
    leds(wlae_leds),
    buttons(wlae_buttons),
    flash(&m25p80_flash_data),
    pci_wmac(whr_cal, mac_at(whr_mac)),
};

// The on-SoC radio and GE1 are both given the address stored at 0xbfff0006, and GE0 has the one at
// 0xbfff0000. Pads and PLL word are those of bhr_4grv2_board.
__initconst constexpr board_step wzr_450hp2_board[] = {
    flash(&wzr_450hp2_flash_data),
    leds(wzr_450hp2_leds),
    buttons(wzr_450hp2_buttons),
    wmac(0xbfff1000, mac_at(0xbfff0006)),
    mdio0_chip(&wzr_450hp2_ar8327_data),
    mdio_bus(kMdio0),
    gmac_qca955x(0x1),
    eth(qca955x_ge0(0x56000000).address(mac_stored(0xbfff0000))),
    eth(qca955x_ge1.address(mac_stored(0xbfff0006))),
    usb(),
};

// mzk_ports comes first and already registers the flash, so the table does not repeat it. The bus
// mask there, 0xffffffef, leaves only bit 4 clear, which matches MAC 1's PHY mask of 0x10.
__initconst constexpr board_step mzk_w04nu_board[] = {
    steps(mzk_ports), leds(mzk_w04nu_leds), buttons(mzk_buttons), usb(), wmac(mzk_cal)};
// The same ports, buttons and calibration as mzk_w04nu_board, without the usb() step.
__initconst constexpr board_step mzk_w300nh_board[] = {steps(mzk_ports), leds(mzk_w300nh_leds),
                                                       buttons(mzk_buttons), wmac(mzk_cal)};

// The radio's calibration at 0xbf051000 (NBG6716) or 0xbf041000 (NBG6616).
__initconst constexpr board_step nbg6716_board[] = {
    flash(&m25p80_flash_data),
    leds(nbg6716_leds),
    buttons(nbg6716_buttons),
    steps(nbg_nand_usb),
    call(nbg_find_mac<0x1f040000>),
    pci(),
    wmac(0xa0000000 | 0x1f051000, mac_found(nbg_env_mac)),
    steps(nbg_ports),
};
// The environment and the calibration each sit 0x10000 bytes lower than on the nbg6716 board: the
// search covers 0x1f030000 to 0x1f03ffff, and the radio reads 0x1f041000 through 0xbf041000.
// Giving one board the other's addresses would search the wrong block. The call has to stay ahead
// of wmac() and nbg_ports, which use the address it finds.
__initconst constexpr board_step nbg6616_board[] = {
    flash(&m25p80_flash_data),
    leds(nbg6616_leds),
    buttons(nbg6616_buttons),
    steps(nbg_nand_usb),
    call(nbg_find_mac<0x1f030000>),
    pci(),
    wmac(0xa0000000 | 0x1f041000, mac_found(nbg_env_mac)),
    steps(nbg_ports),
};

// Only GE0 is set up, and the bus mask 0xfffffffe leaves just its PHY, address 0, visible. GPIO 13
// switches on the USB supply before the controller is registered. The radio and GE0 share the
// address at wzr_mac.
__initconst constexpr board_step wzr_hp_g300nh2_board[] = {
    flash_pair(&wzr_pair_flash_data),
    mdio_bus(kMdio0, 0xfffffffe),
    eth(eth_port(0)
            .if_mode(PHY_INTERFACE_MODE_RGMII)
            .phy_mask(0x1)
            .link(SPEED_1000)
            .full_duplex()
            .address(mac_stored(wzr_mac))),
    usb_power_on(gpio_num{13}),
    usb(),
    leds(wzr_hp_g300nh2_leds),
    buttons(wzr_hp_g300nh2_buttons),
    pci_wmac_led(kRadio0, gpio_num{5}),
    pci_wmac_leds(kRadio0, wzr_hp_g300nh2_wmac_leds),
    pci_wmac(wzr_cal, mac_at(wzr_mac)),
};

// The option byte of both radio records is set, though only one radio is
// registered.
void __init wzr_hp_g450h_radio_options() {
  // The option is written through the returned pointer into the radio's own record.
  // wzr_hp_g450h_board calls this after pci_wmac(), so that step cannot overwrite the value.
  ath79_pci_wmac_get_pdata(0)->board_opt = 1;
  ath79_pci_wmac_get_pdata(1)->board_opt = 1;
}

// GE0's address is read 2 bytes into the calibration block, at 0xbf051002, and not at offset 0x20c
// as on the two other boards with a flash pair. The radio is given no separate address.
__initconst constexpr board_step wzr_hp_g450h_board[] = {
    flash_pair(&wzr_hp_g450h_flash_data),
    mdio_bus(kMdio0, 0xfffffffe),
    leds(wzr_hp_g450h_leds),
    buttons(wzr_hp_g450h_buttons),
    eth(eth_port(0)
            .if_mode(PHY_INTERFACE_MODE_RGMII)
            .phy_mask(0x1)
            .link(SPEED_1000)
            .full_duplex()
            .address(mac_stored(0xbf051002))),
    usb_power_on(gpio_num{16}),
    usb(),
    pci_wmac(wzr_cal),
    call(wzr_hp_g450h_radio_options),
    pci_wmac_led(kRadio0, gpio_num{15}),
    pci_wmac_leds(kRadio0, wzr_hp_g450h_wmac_leds),
};

// Each radio has its own block, at 0xbf051000 and 0xbf055000, with its address 0x20c bytes in;
// both blocks are inside the read-only "art" partition. GE0 takes the first radio's address, and
// GE1 the second radio's plus one. The ports can come before flash_pair() because their addresses
// are read straight from the mapped flash and not through the flash device. The bus mask again
// exposes PHYs 0 and 4 only.
__initconst constexpr board_step wzr_hp_ag300h_board[] = {
    mdio_bus(kMdio0, 0xffffffee),
    eth(eth_port(0)
            .if_mode(PHY_INTERFACE_MODE_RGMII)
            .phy_mask(0x1)
            .link(SPEED_1000)
            .full_duplex()
            .address(mac_stored(wzr_mac))),
    eth(eth_port(1).if_mode(PHY_INTERFACE_MODE_RGMII).phy_mask(0x10).address(mac_stored(0xbf05520c, 1))),
    usb_power_on(gpio_num{2}),
    usb(),
    leds(wzr_hp_ag300h_leds),
    buttons(wzr_hp_ag300h_buttons),
    flash_pair(&wzr_pair_flash_data),
    pci_wmac_pair(wzr_cal, mac_at(wzr_mac), 0xbf055000, mac_at(0xbf05520c)),
    pci_wmac_led(kRadio0, gpio_num{1}),
    pci_wmac_led(kRadio1, gpio_num{5}),
    pci_wmac_leds(kRadio0, wzr_hp_ag300h_wmac0_leds),
    pci_wmac_leds(kRadio1, wzr_hp_ag300h_wmac1_leds),
};

}  // namespace

// These lines stand outside the unnamed namespace that holds the tables, so that the set-up names
// are not confined to it. Each ties one name to one table.
ATH79_BOARD_SETUP(bhr_4grv2_setup, bhr_4grv2_board);
// One table serves all three models listed in the heading of the whr_ data, so a change for one of
// them affects the others.
ATH79_BOARD_SETUP(whr_hp_gn_setup, whr_hp_gn_board);
ATH79_BOARD_SETUP(wlr8100_setup, wlr8100_board);
ATH79_BOARD_SETUP(wlae_ag300n_setup, wlae_ag300n_board);
ATH79_BOARD_SETUP(wzr_450hp2_setup, wzr_450hp2_board);
ATH79_BOARD_SETUP(mzk_w04nu_setup, mzk_w04nu_board);
ATH79_BOARD_SETUP(mzk_w300nh_setup, mzk_w300nh_board);
ATH79_BOARD_SETUP(nbg6716_setup, nbg6716_board);
ATH79_BOARD_SETUP(nbg6616_setup, nbg6616_board);
ATH79_BOARD_SETUP(wzr_hp_g300nh2_setup, wzr_hp_g300nh2_board);
ATH79_BOARD_SETUP(wzr_hp_g450h_setup, wzr_hp_g450h_board);
ATH79_BOARD_SETUP(wzr_hp_ag300h_setup, wzr_hp_ag300h_board);

// ---- NBG460N: both MACs behind an RTL8366S, its own partition table ----------

namespace {

// The addresses sit at the end of the boot loader's configuration block.
constexpr u32 nbg460n_mac = 0xbfc0fff8, nbg460n_cal = 0xbfff1000;
// "firmware" spans the kernel and the root, which have their own entries.
const mtd_part_spec nbg460n_partitions[] = {
    {.name = "Bootbase", .size = 0x010000, .offset = 0x000000, .mask_flags = MTD_FLAG_WRITEABLE},
    {.name = "U-Boot Config", .size = 0x030000, .offset = 0x010000, .mask_flags = 0},
    {.name = "U-Boot", .size = 0x030000, .offset = 0x040000, .mask_flags = 0},
    {.name = "veska", .size = 0x0e0000, .offset = 0x070000, .mask_flags = 0},
    {.name = "rootfs", .size = 0x2a0000, .offset = 0x150000, .mask_flags = 0},
    {.name = "CalibData", .size = 0x010000, .offset = 0x3f0000, .mask_flags = MTD_FLAG_WRITEABLE},
    {.name = "firmware", .size = 0x380000, .offset = 0x070000, .mask_flags = 0},
};
// The kernel and the root make up the firmware entry exactly: 0x0e0000 + 0x2a0000 = 0x380000, from
// 0x070000 to 0x3f0000. Writing "firmware" therefore replaces both, and moving the boundary
// between them means changing two entries but not the third. CalibData fills the rest up to
// 0x400000, which is 4 MiB.
const spi_flash_board_data nbg460n_flash_data = {.name = nullptr,
                                                 .parts = nbg460n_partitions,
                                                 .nr_parts = (int)ARRAY_SIZE(nbg460n_partitions),
                                                 .type = "m25p80",
                                                 .part_probes = nullptr};
// These are the switch's management lines, separate from the I2C bus on GPIOs 8 and 7. The count
// of initial values is 0 to go with the null pointer.
rtl8366s_platform_data nbg460n_rtl8366s_data = {
    .gpio_sda = 16, .gpio_sck = 18, .hw_reset = nullptr, .num_initvals = 0, .initvals = nullptr};
// With a delay of 10 microseconds per half period, the clock runs at about 500 / 10 = 50 kHz. The
// timeout of 0 leaves the driver its default. The clock line is not marked as output only, so it
// can be read back and a slow device may hold it low.
const i2c_gpio_pdata nbg460n_i2c_gpio_data = {.sda_pin = 8,
                                              .scl_pin = 7,
                                              .udelay = 10,
                                              .timeout = 0,
                                              .sda_is_open_drain = 0,
                                              .scl_is_open_drain = 0,
                                              .scl_is_output_only = 0};
// 0x51 is the chip's 7-bit bus address, without the read/write bit. No interrupt is wired up here,
// so irq is 0.
const i2c_board_info nbg460n_i2c_devs[] = {{.type = "pcf8563",
                                            .flags = 0,
                                            .addr = 0x51,
                                            .platform_data = nullptr,
                                            .archdata = nullptr,
                                            .of_node = nullptr,
                                            .fwnode = nullptr,
                                            .irq = 0}};
// Makes an active-high LED with an optional trigger, which led() is not given directly. It works
// on a local copy and is constexpr, so the table below is still built at compile time. A null
// trigger leaves the LED off any trigger until user space picks one.
constexpr led_gpio_desc nbg460n_led(const char *name, gpio_num gpio, const char *trigger = nullptr) {
  led_gpio_desc l = led(name, gpio, kActiveHigh);
  l.default_trigger = trigger;
  return l;
}
// Only the power LED names a trigger: "default-on" lights it as soon as the LED is registered,
// without help from user space.
constexpr led_gpio_desc nbg460n_leds[] = {
    nbg460n_led("nbg460n:green:power", gpio_num{14}, "default-on"), nbg460n_led("nbg460n:green:wps", gpio_num{3}),
    nbg460n_led("nbg460n:green:wlan", gpio_num{15}), nbg460n_led("nbg460n:green:wan", gpio_num{6})};
constexpr polled_button_desc nbg460n_buttons[] = {key("reset", gpio_num{21}, kKeyRestart),
                                                  key("wps", gpio_num{12}, kKeyWps)};

// The I2C bus on GPIO lines and the clock chip on it.
void __init nbg460n_i2c() {
  // The device id 0 becomes the number of the I2C bus, and the clock chip is declared for bus 0 in
  // the next call. The two numbers have to agree, or the chip is never created.
  ath79_register_board_device("i2c-gpio", 0, nullptr, 0, &nbg460n_i2c_gpio_data, sizeof nbg460n_i2c_gpio_data);
  // The chip is declared by bus number, so the bus driver need not be running yet. A nonzero
  // result is logged and nothing more; the LEDs and buttons are still registered.
  if (i2c_board_info_register(0, nbg460n_i2c_devs, ARRAY_SIZE(nbg460n_i2c_devs)))
    pr_err("nbg460n: cannot register the I2C devices\n");
}

// Both MACs in RGMII on the switch's own bus; the PLL words stay the SoC's.
constexpr eth_port rtl8366_port(int id, platform_device *sw) {
  // The switch device takes the place of the SoC's MDIO bus for the port, which is why
  // nbg460n_board has no mdio_bus() step.
  eth_port p = eth_port(id).if_mode(PHY_INTERFACE_MODE_RGMII).mii_bus(sw);
  // Port 0 faces the switch itself and has no PHY to ask, so its link is fixed at 1000 Mbit/s full
  // duplex. Port 1 gets PHY mask 0x10, bit 4, and so follows the PHY at address 4.
  return id ? p.phy_mask(0x10) : p.link(SPEED_1000).full_duplex();
}

// The ports only take the address of the switch device, so they can be listed before rtl8366()
// sets that device up. MAC 0 and the radio share the stored address; MAC 1 has the next one.
__initconst constexpr board_step nbg460n_board[] = {
    eth(rtl8366_port(0, &ath79_rtl8366s_device).address(mac_stored(nbg460n_mac))),
    eth(rtl8366_port(1, &ath79_rtl8366s_device).address(mac_stored(nbg460n_mac, 1))),
    rtl8366(&ath79_rtl8366s_device, &nbg460n_rtl8366s_data),
    flash(&nbg460n_flash_data),
    wmac(nbg460n_cal, mac_at(nbg460n_mac)),
    call(nbg460n_i2c),
    leds(nbg460n_leds),
    buttons(nbg460n_buttons),
};

}  // namespace

ATH79_BOARD_SETUP(nbg460n_setup, nbg460n_board);

// ---- WZR-HP-G300NH: 32 MiB of parallel NOR, an RTL8366RB or RTL8366S -------
//
// The switch fitted varies between production runs: the set-up asks the chip
// on the SMI lines which one it is before choosing its device and PLL words.

namespace {

// The address is again 0x20c bytes into the calibration block. Both lie in the "art" partition:
// its offset 0x1fe0000 is physical 0x1ffe0000, seen at 0xbffe0000, so the calibration starts
// 0x11000 bytes into it.
constexpr u32 wzr_g300nh_mac = 0xbfff120c, wzr_g300nh_cal = 0xbfff1000;
// Physical addresses, as the memory resource below needs them, and not the KSEG1 ones used to read
// the calibration.
constexpr u32 wzr_g300nh_flash_base = 0x1e000000, wzr_g300nh_flash_size = 0x02000000;
// The order matters: the pair goes to the chip detection as it is, and the platform data takes
// entry 0 as the data line and entry 1 as the clock.
constexpr unsigned wzr_g300nh_smi[2] = {19, 20};  // SDA, SCK
// The first GPIO number of the button multiplexer. Its eight inputs become GPIOs 32 to 39, and
// wzr_g300nh_buttons uses those numbers, so a new base means renumbering the buttons.
constexpr unsigned wzr_g300nh_mux_base = 32;

// The table fills the chip exactly: the firmware ends at 0x0060000 + 0x1f60000 = 0x1fc0000 and
// "art" at 0x2000000, the size in wzr_g300nh_flash_size. All boundaries are multiples of 0x20000.
// Only the firmware is writable.
mtd_part_spec wzr_g300nh_partitions[] = {
    {.name = "u-boot", .size = 0x0040000, .offset = 0x0000000, .mask_flags = MTD_FLAG_WRITEABLE},
    {.name = "u-boot-env", .size = 0x0020000, .offset = 0x0040000, .mask_flags = MTD_FLAG_WRITEABLE},
    {.name = "firmware", .size = 0x1f60000, .offset = 0x0060000, .mask_flags = 0},
    {.name = "user_property", .size = 0x0020000, .offset = 0x1fc0000, .mask_flags = MTD_FLAG_WRITEABLE},
    {.name = "art", .size = 0x0020000, .offset = 0x1fe0000, .mask_flags = MTD_FLAG_WRITEABLE},
};
// The width is in bytes, so the flash is on a 16-bit bus. With no probe type given, the flash
// driver tries its own list of types.
physmap_board_data wzr_g300nh_flash_data = {.width = 2,
                                            .init = nullptr,
                                            .exit = nullptr,
                                            .lock = nullptr,
                                            .unlock = nullptr,
                                            .set_vpp = nullptr,
                                            .nr_parts = ARRAY_SIZE(wzr_g300nh_partitions),
                                            .pfow_base = 0,
                                            .probe_type = nullptr,
                                            .parts = wzr_g300nh_partitions,
                                            .part_probe_types = nullptr};
// A resource's end is its last address, not the one after it, hence the minus 1: 0x1e000000 +
// 0x02000000 - 1 = 0x1fffffff.
const resource wzr_g300nh_flash_res = {.start = wzr_g300nh_flash_base,
                                       .end = wzr_g300nh_flash_base + wzr_g300nh_flash_size - 1,
                                       .name = nullptr,
                                       .flags = IORESOURCE_MEM};
// The two select lines on GPIOs 9 and 11 choose one of four inputs in each half of the chip, and
// the halves are read on GPIOs 12 and 14. Four GPIOs thus give 2 x 4 = 8 inputs.
const nxp_74hc153_platform_data wzr_g300nh_mux_data = {
    .gpio_base = wzr_g300nh_mux_base, .gpio_pin_s0 = 9, .gpio_pin_s1 = 11, .gpio_pin_1y = 12, .gpio_pin_2y = 14};
// Either chip's driver reads it: the RTL8366S's also reads the initial
// values after the common fields, so the record has them (none).
rtl8366s_platform_data wzr_g300nh_rtl8366_data = {.gpio_sda = wzr_g300nh_smi[0],
                                                  .gpio_sck = wzr_g300nh_smi[1],
                                                  .hw_reset = nullptr,
                                                  .num_initvals = 0,
                                                  .initvals = nullptr};

constexpr led_gpio_desc wzr_g300nh_leds[] = {led("buffalo:orange:security", gpio_num{17}),
                                             led("buffalo:green:wireless", gpio_num{6}),
                                             led("buffalo:green:router", gpio_num{18}),
                                             led("buffalo:red:diag", gpio_num{1}),
                                             led("buffalo:blue:usb", gpio_num{0})};
// All of these are inputs of the multiplexer (32 to 39, with 36 unused), so they work only once
// the "nxp-74hc153" device registered in wzr_g300nh_devices is running. Polling suits them, as an
// input can be read only after the select lines are set.
constexpr polled_button_desc wzr_g300nh_buttons[] = {
    key("reset", gpio_num{33}, kKeyRestart),          key("aoss", gpio_num{32}, kKeyWps),
    key("usb", gpio_num{37}, kKeyButton2),            key("qos_on", gpio_num{35}, kKeyButton3, kActiveHigh),
    key("qos_off", gpio_num{39}, kKeyButton4, kActiveHigh), key("router_on", gpio_num{34}, kKeyButton5, kActiveHigh),
    key("router_auto", gpio_num{38}, kKeyButton6, kActiveHigh)};

// Which switch is fitted, asked once: the MACs' records (registered next)
// take its device as their bus and its PLL words, and it is registered
// after the board's other devices.
bool wzr_g300nh_rb __initdata;
// The result is kept because two later points in the table depend on it. Anything other than
// RTL8366_TYPE_RB, a failed detection included, counts as an RTL8366S.
void __init wzr_g300nh_detect() { wzr_g300nh_rb = rtl8366_detect_chip_type(wzr_g300nh_smi) == RTL8366_TYPE_RB; }
// This and the next function are exact opposites, so for each pair of steps_if() entries exactly
// one list is carried out. Both read the flag when their step is reached and not when the table is
// built, so the detection has to come first.
bool __init wzr_g300nh_is_rb() { return wzr_g300nh_rb; }
bool __init wzr_g300nh_is_s() { return !wzr_g300nh_rb; }
void __init wzr_g300nh_devices() {
  // The id of -1 registers the device without an instance number, as there is just one of its kind
  // on the board.
  ath79_register_board_device("nxp-74hc153", -1, nullptr, 0, &wzr_g300nh_mux_data, sizeof wzr_g300nh_mux_data);
  // The partition table travels inside the platform data, and the single resource gives the
  // address range.
  ath79_register_board_device("physmap-flash", -1, &wzr_g300nh_flash_res, 1, &wzr_g300nh_flash_data,
                              sizeof wzr_g300nh_flash_data);
}

// These entries hold only what depends on the switch: its device as the bus, and the PLL words,
// which differ between the two MACs. Mode, link and address are the same for either chip and come
// from the eth() steps that follow.
__initconst constexpr board_step wzr_g300nh_rb_ports[] = {
    eth_record(eth_port(0).mii_bus(&ath79_rtl8366rb_device).pll_1000(0x1f000000)),
    eth_record(eth_port(1).mii_bus(&ath79_rtl8366rb_device).pll_1000(0x00000100)),
};
// With this chip both MACs take the same PLL word, and the bus is the other switch device. A
// port's bus and the switch registered later must be of the same kind, which the shared flag
// ensures.
__initconst constexpr board_step wzr_g300nh_s_ports[] = {
    eth_record(eth_port(0).mii_bus(&ath79_rtl8366s_device).pll_1000(0x1e000100)),
    eth_record(eth_port(1).mii_bus(&ath79_rtl8366s_device).pll_1000(0x1e000100)),
};
// Both switch lists pass the same data record; only the device differs.
__initconst constexpr board_step wzr_g300nh_rb_switch[] = {rtl8366(&ath79_rtl8366rb_device, &wzr_g300nh_rtl8366_data)};
__initconst constexpr board_step wzr_g300nh_s_switch[] = {rtl8366(&ath79_rtl8366s_device, &wzr_g300nh_rtl8366_data)};

// The order carries the logic: detect the chip, fill in the MACs' bus and PLL words, then register
// the MACs, and only after the multiplexer and flash devices register the switch itself. If
// detection came later, wzr_g300nh_rb would still be false and the RTL8366S entries would be used
// whatever chip is fitted. The radio's calibration is read from the mapped flash, so wmac() may
// come before the flash device.
__initconst constexpr board_step wzr_hp_g300nh_board[] = {
    call(wzr_g300nh_detect),
    steps_if(wzr_g300nh_is_rb, wzr_g300nh_rb_ports),
    steps_if(wzr_g300nh_is_s, wzr_g300nh_s_ports),
    eth(eth_port(0).if_mode(PHY_INTERFACE_MODE_RGMII).link(SPEED_1000).full_duplex().address(
        mac_stored(wzr_g300nh_mac))),
    eth(eth_port(1).if_mode(PHY_INTERFACE_MODE_RGMII).phy_mask(0x10).address(mac_stored(wzr_g300nh_mac, 1))),
    usb(),
    wmac(wzr_g300nh_cal),
    call(wzr_g300nh_devices),
    steps_if(wzr_g300nh_is_rb, wzr_g300nh_rb_switch),
    steps_if(wzr_g300nh_is_s, wzr_g300nh_s_switch),
    leds(wzr_g300nh_leds),
    buttons(wzr_g300nh_buttons),
};

}  // namespace

ATH79_BOARD_SETUP(wzr_hp_g300nh_setup, wzr_hp_g300nh_board);
