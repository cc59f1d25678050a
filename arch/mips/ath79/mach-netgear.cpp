// NETGEAR, Linksys and Belkin boards: the WNDAP360 with two PCI radios, the
// WNR2000 family with the switch in the SoC or behind an AR8216, the
// WPN824N-shaped boards whose PCI radio drives LEDs and buttons on its own
// GPIO lines, and the Belkin AC1750DB with an AR8327 on both MACs. MAC 0
// is stored at 0xbfff0000 and MAC 1 at 0xbfff0006 unless a board says
// otherwise.
#include <veska/gpio.h>
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/mtd.h>
#include <veska/phy.h>
#include <veska/platform_data/ar8327.h>
#include <veska/platform_data/rtl8366.h>
#include <veska/platform_device.h>
#include <veska/string.h>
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

// Describes router boards as constant tables and registers one set-up per board. LED tables,
// button tables, switch data and port settings are built first, and a board's array of board_step
// records then refers to them. ATH79_BOARD_SETUP binds each array to a set-up name. Work that
// needs run-time data, such as reading an address from flash, sits in small functions that the
// arrays reach through call(). Such a function has to stand ahead of the steps that use its
// result, as wrt160nl_find_lan does for the two ports that read wrt160nl_lan.
constexpr u32 ng_mac0 = 0xbfff0000, ng_mac1 = 0xbfff0006;
// Two calibration blocks 0x4000 apart, for boards with two radios; one-radio boards use the first.
// Addresses kept inside a block are written as full flash addresses, so ng_cal_mac is ng_cal +
// 0x8c, and both must change together if a block moves.
constexpr u32 ng_cal = 0xbfff1000, ng_cal1 = 0xbfff5000;
// The radio address some boards keep inside the calibration block.
constexpr u32 ng_cal_mac = 0xbfff108c;

// Starts from what led() fills in and replaces just the trigger, so the LED keeps led()'s default
// polarity. An active-high LED needs its own helper, as wrt400n_power_led shows.
constexpr led_gpio_desc led_default_on(const char *name, gpio_num gpio) {
  led_gpio_desc l = led(name, gpio);
  l.default_trigger = "default-on";
  return l;
}
// Each LED's line to plain GPIO output, one after the other.
template <size_t N>
void route_leds(const led_gpio_desc (&leds)[N]) {
  // The array is taken by reference so that N comes from the table itself; a table that grows is
  // routed in full without a count to keep in step. Both boards that use this route their lines
  // before the leds() step.
  for (const led_gpio_desc &l : leds) ath79_gpio_set_output_function(l.gpio, 0);
}

// ---- Belkin AC1750DB -----------------------------------------------------------

constexpr led_gpio_desc f9k1115v2_leds[] = {led("belkin:amber:status", gpio_num{15}),
                                            led("belkin:blue:status", gpio_num{20}),
                                            led("belkin:blue:wps", gpio_num{19}), led("belkin:amber:wps", gpio_num{14}),
                                            led("belkin:green:usb2", gpio_num{4})};
constexpr polled_button_desc reset_wps_buttons[] = {key("Reset button", gpio_num{17}, kKeyRestart),
                                                    key("WPS button", gpio_num{16}, kKeyWps)};
// Pad 0 is RGMII and pad 6 is SGMII, the same modes the board gives eth0 and eth1. Change a pad
// and its port together, or the two ends of the link no longer speak the same interface.
constexpr ar8327_pad_cfg f9k1115v2_pad0 = ath79_ar8327_rgmii_pad();
constexpr ar8327_pad_cfg f9k1115v2_pad6 = ath79_ar8327_sgmii_pad(false, true);
// Takes the addresses of both pads, which is why they are objects at namespace scope and not
// temporaries. The third argument is the LED configuration, null here and filled in on the
// WNDR4300.
const ar8327_platform_data f9k1115v2_ar8327_data =
    ath79_ar8327_data(&f9k1115v2_pad0, &f9k1115v2_pad6, nullptr);
// PHY address 0 on bus 0 is the same place eth0 looks: its mask 0x1 has bit 0 set, and mdio(0)
// picks the bus.
const mdio_board_info f9k1115v2_mdio_info[] = {
    {.bus_id = "ag71xx-mdio.0", .phy_addr = 0, .platform_data = &f9k1115v2_ar8327_data}};

// ---- WNDAP360, WNR2000 ------------------------------------------------------------

constexpr u32 ng_pci_mac0 = 0xbfff120c, ng_pci_mac1 = 0xbfff520c;
// Green and orange power are two separate lines, so they show up as two LEDs that can be lit
// independently.
constexpr led_gpio_desc wndap360_leds[] = {led("netgear:green:power", gpio_num{2}),
                                           led("netgear:orange:power", gpio_num{0})};
constexpr polled_button_desc wndap360_buttons[] = {key("reset", gpio_num{8}, kKeyRestart)};
constexpr led_gpio_desc wnr2000_leds[] = {led("netgear:green:power", gpio_num{14}),
                                          led("netgear:amber:power", gpio_num{7}),
                                          led("netgear:green:wps", gpio_num{4}), led("netgear:blue:wlan", gpio_num{6})};
// Both buttons are active high, unlike the other NETGEAR tables here that leave out the polarity
// argument. Dropping kActiveHigh would make an idle button read as pressed.
constexpr polled_button_desc wnr2000_buttons[] = {key("reset", gpio_num{21}, kKeyRestart, kActiveHigh),
                                                  key("wps", gpio_num{8}, kKeyWps, kActiveHigh)};

// ---- the WPN824N-shaped boards ------------------------------------------------------

constexpr led_gpio_desc wpn824n_leds[] = {
    led("netgear:amber:wan", gpio_num{0}), led("netgear:amber:status", gpio_num{1}),
    led("netgear:amber:lan1", gpio_num{6}), led("netgear:amber:lan2", gpio_num{7}),
    led("netgear:amber:lan3", gpio_num{8}), led("netgear:amber:lan4", gpio_num{12}),
    led("netgear:green:lan1", gpio_num{13}), led("netgear:green:lan2", gpio_num{14}),
    led("netgear:green:lan3", gpio_num{15}), led("netgear:green:lan4", gpio_num{16}),
    led("netgear:green:wan", gpio_num{17}),
};
constexpr led_gpio_desc wpn824n_radio_leds[] = {led("netgear:green:power", gpio_num{0}),
                                                led("netgear:blue:wps1", gpio_num{5}),
                                                led("netgear:blue:wps2", gpio_num{9}),
                                                led("netgear:amber:test", gpio_num{10})};
constexpr polled_button_desc wpn824n_radio_buttons[] = {key("reset", gpio_num{7}, kKeyRestart),
                                                        key("rfkill", gpio_num{8}, kKeyRfkill),
                                                        key("wps", gpio_num{6}, kKeyWps)};
// The Ethernet LEDs sit on the same lines as on the WPN824N, but power (11) and test (1) are on
// the SoC here, which leaves one WPS LED for the radio's table.
constexpr led_gpio_desc wnr1000v2_leds[] = {
    led("netgear:amber:lan1", gpio_num{6}), led("netgear:amber:lan2", gpio_num{7}),
    led("netgear:amber:lan3", gpio_num{8}), led("netgear:amber:lan4", gpio_num{12}),
    led("netgear:amber:test", gpio_num{1}), led("netgear:amber:wan", gpio_num{0}),
    led("netgear:green:lan1", gpio_num{13}), led("netgear:green:lan2", gpio_num{14}),
    led("netgear:green:lan3", gpio_num{15}), led("netgear:green:lan4", gpio_num{16}),
    led("netgear:green:power", gpio_num{11}), led("netgear:green:wan", gpio_num{17}),
};
constexpr led_gpio_desc wnr1000v2_radio_leds[] = {led("netgear:green:wps", gpio_num{5})};
// A subset of the WNR1000 v2's lines: power 11, LAN 13 and 14, and WAN 17 mean the same on both
// boards.
constexpr led_gpio_desc wnr612v2_leds[] = {led("netgear:green:power", gpio_num{11}),
                                           led("netgear:green:lan1", gpio_num{13}),
                                           led("netgear:green:lan2", gpio_num{14}),
                                           led("netgear:green:wan", gpio_num{17})};
constexpr polled_button_desc wnr612v2_radio_buttons[] = {key("reset", gpio_num{7}, kKeyRestart)};
// The WAN colours are the other way round from the WNR1000 v2: green is on 0 and amber on 17 here.
// The amber LAN lines differ as well (1, 6, 8, 12), so the tables cannot be shared.
constexpr led_gpio_desc wnr2000v3_leds[] = {
    led("netgear:green:wan", gpio_num{0}), led("netgear:amber:lan1", gpio_num{1}),
    led("netgear:amber:lan2", gpio_num{6}), led("netgear:amber:lan3", gpio_num{8}),
    led("netgear:amber:lan4", gpio_num{12}), led("netgear:green:wps", gpio_num{7}),
    led("netgear:green:lan1", gpio_num{13}), led("netgear:green:lan2", gpio_num{14}),
    led("netgear:green:lan3", gpio_num{15}), led("netgear:green:lan4", gpio_num{16}),
    led("netgear:amber:wan", gpio_num{17}),
};
// The WPS button is on an SoC line while reset and rfkill hang on the radio, so this board has two
// separate sets of buttons.
constexpr polled_button_desc wnr2000v3_buttons[] = {key("wps", gpio_num{11}, kKeyWps)};
constexpr led_gpio_desc wnr2000v3_radio_leds[] = {led_on("netgear:green:power", gpio_num{3}),
                                                  led("netgear:amber:test", gpio_num{2})};
constexpr polled_button_desc wnr2000v3_radio_buttons[] = {key("reset", gpio_num{8}, kKeyRestart),
                                                          key("rfkill", gpio_num{9}, kKeyRfkill)};
constexpr led_gpio_desc wnr2200_leds[] = {
    led("netgear:amber:lan1", gpio_num{6}), led("netgear:amber:lan2", gpio_num{0}),
    led("netgear:amber:lan3", gpio_num{11}), led("netgear:amber:lan4", gpio_num{1}),
    led("netgear:amber:wan", gpio_num{12}), led("netgear:green:lan1", gpio_num{13}),
    led("netgear:green:lan2", gpio_num{14}), led("netgear:green:lan3", gpio_num{15}),
    led("netgear:green:lan4", gpio_num{16}), led("netgear:green:usb", gpio_num{8}),
    led("netgear:green:wan", gpio_num{17}), led("netgear:green:wps", gpio_num{7}),
};
constexpr led_gpio_desc wnr2200_radio_leds[] = {led("netgear:amber:test", gpio_num{1}),
                                                led_on("netgear:green:power", gpio_num{2})};
constexpr polled_button_desc wnr2200_radio_buttons[] = {key("reset", gpio_num{6}, kKeyRestart),
                                                        key("rfkill", gpio_num{3}, kKeyRfkill),
                                                        key("wps", gpio_num{5}, kKeyWps)};

// ---- WNR2000 V4 ------------------------------------------------------------------

constexpr led_gpio_desc wnr2000v4_leds[] = {
    led_default_on("netgear:green:power", gpio_num{0}),
    led("netgear:amber:status", gpio_num{1}),
    led("netgear:green:wan", gpio_num{17}),
    led("netgear:amber:wan", gpio_num{22}),
    led("netgear:blue:wlan", gpio_num{12}),
    led("netgear:green:lan1", gpio_num{13}),
    led("netgear:green:lan2", gpio_num{14}),
    led("netgear:green:lan3", gpio_num{15}),
    led("netgear:green:lan4", gpio_num{16}),
    led("netgear:amber:lan1", gpio_num{18}),
    led("netgear:amber:lan2", gpio_num{19}),
    led("netgear:amber:lan3", gpio_num{20}),
    led("netgear:amber:lan4", gpio_num{21}),
    led("netgear:green:wps", gpio_num{2}),
};
constexpr polled_button_desc wnr2000v4_buttons[] = {
    key("WPS button", gpio_num{3}, kKeyWps), key("Reset button", gpio_num{4}, kKeyRestart),
    key("WLAN button", gpio_num{11}, kKeyRfkill)};

// The PCI radio with its address: the one inside its calibration block
// when that is not blank, else MAC 0's first five bytes and one more than
// the larger of the two ports' last bytes, never 0.
void __init ng_pci_radio_derived() {
  // This address lies in the block at ng_cal, which is also passed to the radio below, so the
  // check reads calibration flash and not the MAC records.
  const u8 *cal_mac = flash_at(ng_cal_mac);
  bool blank = true;
  // Erased flash reads as 0xff, so the record counts as blank when all six bytes are 0xff. One
  // other byte is enough to make it an address; six zero bytes are therefore taken as they stand.
  for (int i = 0; i < 6; i++)
    if (cal_mac[i] != 0xff) blank = false;
  u8 r[6];
  // Both branches fill all six bytes of r before it is handed on: the first copies them whole, the
  // second copies five and then works out the last.
  if (!blank) {
    memcpy(r, cal_mac, 6);
  } else {
    // m covers both stored addresses, because MAC 1 follows MAC 0 directly: m[5] is the last byte
    // of MAC 0, and m[11] is the last byte of MAC 1.
    const u8 *m = flash_at(ng_mac0);
    memcpy(r, m, 5);
    // With last bytes 0x10 and 0x11 the radio gets 0x12. If the larger is 0xff, the sum 0x100 is
    // cut to 0 by the u8, and the next line turns that into 1. Nothing carries into the fifth
    // byte.
    u8 last = (m[5] > m[11] ? m[5] : m[11]) + 1;
    r[5] = last ? last : 1;
  }
  ath79_add_pci_wmac(flash_at(ng_cal), r);
}

// The two RMII ports: eth0 at 100 Mbit/s full duplex to the switch, eth1
// on PHY 4.
constexpr eth_port ng_rmii_eth0 = eth_port(0).if_mode(PHY_INTERFACE_MODE_RMII).link(SPEED_100).full_duplex();
// Mask 0x10 is bit 4, hence PHY 4. Both port constants are const, so a board that adds an address
// or a flag gets a new value, and the shared one stays as written here.
constexpr eth_port ng_rmii_eth1 = eth_port(1).if_mode(PHY_INTERFACE_MODE_RMII).phy_mask(0x10);
// Shared by the WPN824N, the WNR2200 and the boards built on wnr_front. A change to the ports here
// reaches all of them; the WNR2000 and the WRT400N instead build their own entries from the same
// two constants.
__initconst constexpr board_step ng_rmii_ports[] = {
    mdio_bus(kMdio0), eth(ng_rmii_eth0.address(mac_stored(ng_mac0))), eth(ng_rmii_eth1.address(mac_stored(ng_mac1)))};

// eth0 finds its PHY through mask 0x1 and has no fixed link, while eth1 has no PHY mask and so
// needs its speed and duplex spelled out. The two 1000 Mbit/s PLL words differ with the interface
// mode and must stay with their own ports.
__initconst constexpr board_step f9k1115v2_board[] = {
    flash(&m25p80_flash_data),
    leds(f9k1115v2_leds),
    buttons(reset_wps_buttons),
    wmac(ng_cal),
    mdio_bus(kMdio0),
    mdio_info(f9k1115v2_mdio_info),
    gmac_qca955x(0x1),
    eth(eth_port(0).if_mode(PHY_INTERFACE_MODE_RGMII).phy_mask(0x1).mdio(0).pll_1000(0xa6000000).address(
        mac_stored(ng_mac0))),
    eth(eth_port(1).if_mode(PHY_INTERFACE_MODE_SGMII).link(SPEED_1000).full_duplex().pll_1000(0x03000101).address(
        mac_stored(ng_mac1))),
    pci(),
    usb(),
    usb_power_on(gpio_num{21}, "USB2 power"),
};

// The bus mask 0xfffffff0 is the complement of the port's 0xf. Set bits in a bus mask are
// addresses not probed, so PHYs 0 to 3 are left to find. The port's address is radio 0's stored
// one plus 1: a radio at ...:40 puts eth0 at ...:41, and radio 0 itself keeps ...:40.
__initconst constexpr board_step wndap360_board[] = {
    mdio_bus(kMdio0, 0xfffffff0),
    eth(eth_port(0)
            .if_mode(PHY_INTERFACE_MODE_RGMII)
            .phy_mask(0xf)
            .link(SPEED_1000)
            .full_duplex()
            .pll_1000(0x11110000)
            .address(mac_stored(ng_pci_mac0, 1))),
    flash(&m25p80_flash_data),
    leds(wndap360_leds),
    buttons(wndap360_buttons),
    pci_wmac_led(kRadio0, gpio_num{5}),
    pci_wmac_led(kRadio1, gpio_num{5}),
    pci_wmac_pair(ng_cal, mac_at(ng_pci_mac0), ng_cal1, mac_at(ng_pci_mac1)),
};

// Both ports take their address from ng_cal and not from ng_mac0: eth0 as stored, eth1 plus 1. The
// switch header flag goes on eth0 alone, and being added to a copy it does not leak into the other
// boards that use ng_rmii_eth0.
__initconst constexpr board_step wnr2000_board[] = {
    mdio_bus(kMdio0),
    eth(ng_rmii_eth0.with_flags(AG71XX_FLAG_SWITCH_HEADER).address(mac_stored(ng_cal))),
    eth(ng_rmii_eth1.address(mac_stored(ng_cal, 1))),
    flash(&m25p80_flash_data),
    leds(wnr2000_leds),
    buttons(wnr2000_buttons),
    wmac(ng_cal),
};

// The pin function step comes ahead of the LED table. The later pci_wmac_* steps all name kRadio0
// and describe lines on the radio, so they must not be merged with the SoC tables. This board
// gives the radio no address, where the boards on wnr_front derive one.
__initconst constexpr board_step wpn824n_board[] = {
    gpio_func(0x1, 0x4f8),
    steps(ng_rmii_ports),
    flash(&m25p80_flash_data),
    pci_wmac(ng_cal),
    leds(wpn824n_leds),
    pci_wmac_led(kRadio0, gpio_num{1}),
    pci_wmac_led_name(kRadio0, "netgear:blue:wlan"),
    pci_wmac_leds(kRadio0, wpn824n_radio_leds),
    pci_wmac_buttons(kRadio0, wpn824n_radio_buttons),
};

// The WPN824N's ports and flash with the PCI radio at its derived address.
__initconst constexpr board_step wnr_front[] = {steps(ng_rmii_ports), flash(&m25p80_flash_data),
                                                call(ng_pci_radio_derived)};

// Differs from the WPN824N in its pin function words, its LED tables and the derived radio
// address; the radio buttons are the same table.
__initconst constexpr board_step wnr1000v2_board[] = {
    gpio_func(0x3, 0x81ff8),
    steps(wnr_front),
    leds(wnr1000v2_leds),
    pci_wmac_led(kRadio0, gpio_num{1}),
    pci_wmac_led_name(kRadio0, "netgear:blue:wlan"),
    pci_wmac_leds(kRadio0, wnr1000v2_radio_leds),
    pci_wmac_buttons(kRadio0, wpn824n_radio_buttons),
};

// The radio drives no LED of its own beside the named one.
void __init wnr612v2_no_radio_leds() { ath79_pci_wmac_set_leds(0, nullptr, 0); }

// The empty LED list goes through call() because pci_wmac_leds is given an array elsewhere, and
// C++ has no array of length zero. The null table comes with a count of 0.
__initconst constexpr board_step wnr612v2_board[] = {
    gpio_func(0x3, 0x81ff8),
    steps(wnr_front),
    leds(wnr612v2_leds),
    pci_wmac_led(kRadio0, gpio_num{1}),
    pci_wmac_led_name(kRadio0, "netgear:green:wlan"),
    call(wnr612v2_no_radio_leds),
    pci_wmac_buttons(kRadio0, wnr612v2_radio_buttons),
};

// The second pin function word has one bit more than the WNR1000 v2's: 0x181ff8 is 0x81ff8 plus
// 0x100000. PLATFORM_DEVID_AUTO leaves the id of the SoC button device to the platform core, so it
// does not claim a fixed one beside the radio's buttons.
__initconst constexpr board_step wnr2000v3_board[] = {
    gpio_func(0x3, 0x181ff8),
    steps(wnr_front),
    leds(wnr2000v3_leds),
    buttons(PLATFORM_DEVID_AUTO, wnr2000v3_buttons),
    pci_wmac_led(kRadio0, gpio_num{1}),
    pci_wmac_led_name(kRadio0, "netgear:blue:wlan"),
    pci_wmac_leds(kRadio0, wnr2000v3_radio_leds),
    pci_wmac_buttons(kRadio0, wnr2000v3_radio_buttons),
};

// A step made with call() takes a function without arguments, so the table is bound here. It must
// name the same table as the board's leds() step, or some lines keep their earlier function.
void __init wnr2000v4_route_leds() { route_leds(wnr2000v4_leds); }

// eth0's PHY mask and the switch_phy4 argument are the same bit, 0x10 for PHY 4, and belong
// together. The R6100 uses 0x1 in both places along with a different GMAC word. The built-in radio
// is given MAC 0, the same stored address eth0 starts from.
__initconst constexpr board_step wnr2000v4_board[] = {
    mdio_bus(kMdio1),
    usb(),
    flash(&m25p80_flash_data),
    gmac_ar934x(0x40),
    eth(eth_port(0).if_mode(PHY_INTERFACE_MODE_MII).phy_mask(0x10).mdio(1).address(mac_stored(ng_mac0))),
    eth(eth_port(1).if_mode(PHY_INTERFACE_MODE_GMII).address(mac_stored(ng_mac1))),
    wmac(ng_cal, mac_at(ng_mac0)),
    call(wnr2000v4_route_leds),
    leds(wnr2000v4_leds),
    buttons(wnr2000v4_buttons),
    switch_phy4(0x10),
};

// The ports, flash and radio steps match wnr_front but are listed one by one, so an edit to
// wnr_front does not reach this board. Both words of pci_wmac_gpio_init are 0x10, bit 4, a radio
// line that none of this board's LEDs or buttons use.
__initconst constexpr board_step wnr2200_board[] = {
    gpio_func(0x3, 0x81ff8),
    steps(ng_rmii_ports),
    flash(&m25p80_flash_data),
    call(ng_pci_radio_derived),
    leds(wnr2200_leds),
    pci_wmac_led(kRadio0, gpio_num{0}),
    pci_wmac_led_name(kRadio0, "netgear:blue:wlan"),
    pci_wmac_leds(kRadio0, wnr2200_radio_leds),
    pci_wmac_buttons(kRadio0, wnr2200_radio_buttons),
    pci_wmac_gpio_init(kRadio0, 0x10, 0x10),
    usb(),
};

}  // namespace

// The step arrays are in an unnamed namespace and cannot be named from another source file, so the
// set-up lines have to stay in the same file as the arrays.
ATH79_BOARD_SETUP(f9k1115v2_setup, f9k1115v2_board);
ATH79_BOARD_SETUP(wndap360_setup, wndap360_board);
ATH79_BOARD_SETUP(wnr2000_setup, wnr2000_board);
ATH79_BOARD_SETUP(wpn824n_setup, wpn824n_board);
ATH79_BOARD_SETUP(wnr1000v2_setup, wnr1000v2_board);
ATH79_BOARD_SETUP(wnr612v2_setup, wnr612v2_board);
ATH79_BOARD_SETUP(wnr2000v3_setup, wnr2000v3_board);
ATH79_BOARD_SETUP(wnr2000v4_setup, wnr2000v4_board);
ATH79_BOARD_SETUP(wnr2200_setup, wnr2200_board);

// ---- the NAND boards: R6100, WNDR4300 and WNDR3700 v4 ---------------------------

namespace {

constexpr led_gpio_desc r6100_leds[] = {
    led("netgear:green:power", gpio_num{17}), led("netgear:amber:power", gpio_num{14}),
    led("netgear:green:wan", gpio_num{13}), led("netgear:amber:wan", gpio_num{15}),
    led("netgear:blue:usb", gpio_num{11}), led("netgear:blue:wlan", gpio_num{0}),
};
// Reset and WPS are active high. Rfkill is a slide switch that holds its position, so it is
// declared with slide() and not as a key that is pressed and let go.
constexpr polled_button_desc r6100_buttons[] = {key("Reset button", gpio_num{12}, kKeyRestart, kActiveHigh),
                                                key("WPS button", gpio_num{3}, kKeyWps, kActiveHigh),
                                                slide("RFKILL switch", gpio_num{1}, kKeyRfkill)};

constexpr led_gpio_desc wndr4300_leds[] = {
    led("netgear:green:power", gpio_num{0}), led("netgear:amber:power", gpio_num{2}),
    led("netgear:green:wan", gpio_num{1}), led("netgear:amber:wan", gpio_num{3}),
    led("netgear:green:usb", gpio_num{13}), led("netgear:green:wps", gpio_num{16}),
    led("netgear:amber:wps", gpio_num{17}), led("netgear:green:wlan2g", gpio_num{11}),
    led("netgear:blue:wlan5g", gpio_num{14}),
};
// All three buttons use the default polarity, unlike the R6100's reset and WPS, so the two NAND
// boards cannot share a table.
constexpr polled_button_desc wndr4300_buttons[] = {key("Reset button", gpio_num{21}, kKeyRestart),
                                                   key("WPS button", gpio_num{12}, kKeyWps),
                                                   key("Wireless button", gpio_num{15}, kKeyRfkill)};
constexpr ar8327_pad_cfg wndr4300_pad0 = ath79_ar8327_rgmii_pad();
constexpr ar8327_led_cfg wndr4300_ar8327_leds = {
    .led_ctrl0 = 0xc737c737, .led_ctrl1 = 0x0, .led_ctrl2 = 0x0, .led_ctrl3 = 0x0030c300, .open_drain = 0};
// The null second argument is pad 6: this board brings up a single MAC, so just pad 0 is
// described. The Belkin board, with two MACs on its switch, fills in both.
const ar8327_platform_data wndr4300_ar8327_data =
    ath79_ar8327_data(&wndr4300_pad0, nullptr, &wndr4300_ar8327_leds);
// The address is 0 on bus 0, matching eth0's mask 0x1 and mdio(0) in the board's steps.
const mdio_board_info wndr4300_mdio_info[] = {
    {.bus_id = "ag71xx-mdio.0", .phy_addr = 0, .platform_data = &wndr4300_ar8327_data}};

// NAND is not mapped into the address space like the boot flash of the boards above, so no step
// here reads a fixed address such as ng_cal: the radios use named calibration data and the ports
// are given no address. nfc_mode(1) stands before nand() so that the mode is chosen when the
// device is added.
__initconst constexpr board_step r6100_board[] = {
    leds(r6100_leds),
    buttons(r6100_buttons),
    gmac_ar934x(0x80),
    mdio_bus(kMdio1),
    eth(eth_port(0).if_mode(PHY_INTERFACE_MODE_MII).phy_mask(0x1).mdio(1)),
    eth(eth_port(1).if_mode(PHY_INTERFACE_MODE_GMII)),
    usb_power_on(gpio_num{16}),
    nfc_mode(1),
    nand(),
    usb(),
    wmac_named_cal(),
    pci_wmac_named_cal(),
    switch_phy4(0x1),
};

}  // namespace

ATH79_BOARD_SETUP(r6100_setup, r6100_board);

namespace {

void __init wndr4300_route_leds() { route_leds(wndr4300_leds); }

__initconst constexpr board_step wndr4300_board[] = {
    call(wndr4300_route_leds),
    leds(wndr4300_leds),
    buttons(wndr4300_buttons),
    gmac_ar934x(0x1),
    mdio_info(wndr4300_mdio_info),
    mdio_bus(kMdio0),
    eth(eth_port(0).if_mode(PHY_INTERFACE_MODE_RGMII).phy_mask(0x1).mdio(0).pll_1000(0x06000000)),
    nfc_mode(1),
    nand(),
    usb(),
    wmac_named_cal(),
    pci_wmac_gpio_init(kRadio0, 0x1, 0x1),
    pci_wmac_named_cal(),
};

}  // namespace

ATH79_BOARD_SETUP(wndr4300_setup, wndr4300_board);
// ---- Linksys WRT160NL --------------------------------------------------------------

namespace {

// The search for both names is bounded by this size, so it covers 0xbf7e0000 up to but not
// including 0xbf7f0000.
constexpr u32 wrt160nl_env = 0xbf7e0000, wrt160nl_env_size = 0x10000;
// The null entry ends the list; without it the partition code would read past the array.
const char *const cybertan_part_probes[] = {"cybertan", nullptr};
// With no fixed partitions (null and a count of 0), the layout comes from the parser named in
// part_probes.
const spi_flash_board_data wrt160nl_flash_data = {
    .name = nullptr, .parts = nullptr, .nr_parts = 0, .type = "m25p80", .part_probes = cybertan_part_probes};
constexpr led_gpio_desc wrt160nl_leds[] = {led_default_on("wrt160nl:blue:power", gpio_num{14}),
                                           led("wrt160nl:amber:wps", gpio_num{9}),
                                           led("wrt160nl:blue:wps", gpio_num{8}),
                                           led("wrt160nl:blue:wlan", gpio_num{6})};
constexpr polled_button_desc wrt160nl_buttons[] = {key("reset", gpio_num{21}, kKeyRestart),
                                                   key("wps", gpio_num{7}, kKeyWps)};

// The environment's "lan_hwaddr=", all zero when it has none: both ports'
// address, plus 0 and plus 1.
u8 wrt160nl_lan[6] __initdata;
// The result is dropped on purpose: the buffer has static storage and starts as zeros, so a failed
// search needs no handling here. Being __initdata, it is gone once the kernel has booted and may
// be used during set-up alone.
void __init wrt160nl_find_lan() {
  (void)ath79_eth_find_mac_in_flash(flash_at(wrt160nl_env), wrt160nl_env_size, "lan_hwaddr=", wrt160nl_lan);
}

// The radio at the environment's "wl0_hwaddr=", else its own address.
void __init wrt160nl_radio() {
  // Left uninitialised, because it is passed on just when the search returned 0 and so filled it
  // in; otherwise the radio call gets null.
  u8 wl[6];
  bool have_wl = ath79_eth_find_mac_in_flash(flash_at(wrt160nl_env), wrt160nl_env_size, "wl0_hwaddr=", wl) == 0;
  ath79_add_wmac(flash_at(ng_cal), have_wl ? wl : nullptr);
}

// wrt160nl_find_lan must stay first, since both ports read wrt160nl_lan when they are set up and
// would otherwise see zeros. With lan_hwaddr ending in 20, eth0 ends in 20 and eth1 in 21. The
// ports use PHY 0 (0x1) and PHY 4 (0x10).
__initconst constexpr board_step wrt160nl_board[] = {
    call(wrt160nl_find_lan),
    mdio_bus(kMdio0),
    eth(eth_port(0).if_mode(PHY_INTERFACE_MODE_RMII).phy_mask(0x1).address(mac_found(wrt160nl_lan))),
    eth(eth_port(1).if_mode(PHY_INTERFACE_MODE_RMII).phy_mask(0x10).address(mac_found(wrt160nl_lan, 1))),
    flash(&wrt160nl_flash_data),
    usb(),
    call(wrt160nl_radio),
    leds(wrt160nl_leds),
    buttons(wrt160nl_buttons),
};

}  // namespace

ATH79_BOARD_SETUP(wrt160nl_setup, wrt160nl_board);

// ---- Linksys WRT400N ---------------------------------------------------------------

namespace {

// "firmware" spans the kernel and the root, which have their own entries.
const mtd_part_spec wrt400n_partitions[] = {
    {.name = "uboot", .size = 0x030000, .offset = 0x000000, .mask_flags = MTD_FLAG_WRITEABLE},
    {.name = "env", .size = 0x010000, .offset = 0x030000, .mask_flags = MTD_FLAG_WRITEABLE},
    {.name = "veska", .size = 0x140000, .offset = 0x040000, .mask_flags = 0},
    {.name = "rootfs", .size = 0x630000, .offset = 0x180000, .mask_flags = 0},
    {.name = "nvram", .size = 0x010000, .offset = 0x7b0000, .mask_flags = MTD_FLAG_WRITEABLE},
    {.name = "factory", .size = 0x010000, .offset = 0x7c0000, .mask_flags = MTD_FLAG_WRITEABLE},
    {.name = "language", .size = 0x020000, .offset = 0x7d0000, .mask_flags = MTD_FLAG_WRITEABLE},
    {.name = "caldata", .size = 0x010000, .offset = 0x7f0000, .mask_flags = MTD_FLAG_WRITEABLE},
    {.name = "firmware", .size = 0x770000, .offset = 0x040000, .mask_flags = 0},
};
// The count follows the array, so a new partition needs no edit here. In the table mask_flags
// lists flags to take away, so MTD_FLAG_WRITEABLE makes a partition read-only and 0 leaves it
// writable. The spanning entry must keep up with its parts: 0x140000 + 0x630000 = 0x770000, ending
// at 0x7b0000 where nvram starts.
const spi_flash_board_data wrt400n_flash_data = {.name = nullptr,
                                                 .parts = wrt400n_partitions,
                                                 .nr_parts = (int)ARRAY_SIZE(wrt400n_partitions),
                                                 .type = "m25p80",
                                                 .part_probes = nullptr};
// The power LED is active high, lit by the "default-on" trigger.
constexpr led_gpio_desc wrt400n_power_led() {
  // led_default_on takes no polarity, so the active-high LED is built by hand. The board's other
  // three LEDs keep the default polarity.
  led_gpio_desc l = led("wrt400n:blue:power", gpio_num{1}, kActiveHigh);
  l.default_trigger = "default-on";
  return l;
}
constexpr led_gpio_desc wrt400n_leds[] = {led("wrt400n:blue:wps", gpio_num{4}), led("wrt400n:amber:wps", gpio_num{5}),
                                          led("wrt400n:blue:wlan", gpio_num{6}), wrt400n_power_led()};
// The button labelled "wlsec" reports the ordinary WPS key code.
constexpr polled_button_desc wrt400n_buttons[] = {key("reset", gpio_num{8}, kKeyRestart),
                                                  key("wlsec", gpio_num{3}, kKeyWps)};

// Both ports count up from radio 0's stored address: with ...:30 there, eth0 gets ...:31 and eth1
// ...:32, leaving ...:30 free for the radio. The empty braces pass no address for either radio.
__initconst constexpr board_step wrt400n_board[] = {
    mdio_bus(kMdio0),
    eth(ng_rmii_eth0.address(mac_stored(ng_pci_mac0, 1))),
    eth(ng_rmii_eth1.address(mac_stored(ng_pci_mac0, 2))),
    flash(&wrt400n_flash_data),
    leds(wrt400n_leds),
    buttons(wrt400n_buttons),
    pci_wmac_pair(ng_cal, {}, ng_cal1, {}),
};

}  // namespace

ATH79_BOARD_SETUP(wrt400n_setup, wrt400n_board);

// ---- WNDR3700: both MACs behind an RTL8366S, two PCI radios -----------------

namespace {

// The second radio's address is the third in a row of six-byte records: 0xbfff0000, 0xbfff0006,
// 0xbfff000c.
constexpr u32 wndr3700_pci_mac1 = 0xbfff000c, wndr3700_pll_1000 = 0x11110000;
constexpr led_gpio_desc wndr3700_leds[] = {
    led("netgear:green:power", gpio_num{2}), led("netgear:orange:power", gpio_num{1}),
    led("netgear:green:wps", gpio_num{4}), led("netgear:orange:wps", gpio_num{0}),
    led("netgear:green:wan", gpio_num{6}),
};
// The "wifi" button sends kKeyButton2 and not kKeyRfkill as on the other boards, so whatever
// handles it must listen for that code.
constexpr polled_button_desc wndr3700_buttons[] = {key("reset", gpio_num{8}, kKeyRestart),
                                                   key("wps", gpio_num{3}, kKeyWps),
                                                   key("wifi", gpio_num{11}, kKeyButton2)};
// The switch is managed over two GPIO lines, 5 for data and 7 for clock, which the LED and button
// tables leave free. No initial register values are given, so the count is 0 and the pointer null.
rtl8366s_platform_data wndr3700_rtl8366s_data = {
    .gpio_sda = 5, .gpio_sck = 7, .hw_reset = nullptr, .num_initvals = 0, .initvals = nullptr};

// The USB LED's driver is outside the image; it takes no resources.
void __init wndr3700_usb_led() { ath79_register_board_device("wndr3700-led-usb", -1, nullptr, 0, nullptr, 0); }

// Both MACs in RGMII at 1000 Mbit/s on the switch's own bus.
constexpr eth_port wndr3700_port(int id) {
  // The bus is named by the address of the switch device and not by an MDIO number, which is why
  // this board has no mdio_bus step.
  eth_port p = eth_port(id).if_mode(PHY_INTERFACE_MODE_RGMII).mii_bus(&ath79_rtl8366s_device).pll_1000(
      wndr3700_pll_1000);
  // Port 1 (any id but 0) uses PHY 4 through mask 0x10. Port 0 has no PHY to report a link, so its
  // speed and duplex are fixed.
  return id ? p.phy_mask(0x10) : p.link(SPEED_1000).full_duplex();
}

__initconst constexpr board_step wndr3700_board[] = {
    eth(wndr3700_port(0).address(mac_stored_local(ng_mac0))),
    eth(wndr3700_port(1).address(mac_stored(ng_mac1))),
    usb(),
    flash(&m25p80_flash_data),
    leds(wndr3700_leds),
    buttons(wndr3700_buttons),
    rtl8366(&ath79_rtl8366s_device, &wndr3700_rtl8366s_data),
    call(wndr3700_usb_led),
    pci_wmac_led(kRadio0, gpio_num{5}),
    pci_wmac_led(kRadio1, gpio_num{5}),
    pci_wmac_gpio_init(kRadio0, 0x3c0, 0x280),
    pci_wmac_gpio_init(kRadio1, 0x3c0, 0x180),
    pci_wmac_pair(ng_cal, mac_at(ng_mac0), ng_cal1, mac_at(wndr3700_pci_mac1)),
};

}  // namespace

ATH79_BOARD_SETUP(wndr3700_setup, wndr3700_board);
