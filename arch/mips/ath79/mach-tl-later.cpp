// Later TP-LINK boards: the QCA955x and QCA956x routers with an AR8327 on
// MDIO bus 0 (the Archer C5/C7, TL-WDR4900 v2, TL-WR1043ND v2/v4,
// TL-WPA8630), the RE450 with its PHY on a bit-banged MDIO bus, and the
// TP9343 routers with the switch in the SoC. The MAC base is 0xbf01fc00
// unless a board keeps it elsewhere.
#include <veska/gpio.h>
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/phy.h>
#include <veska/platform_data/ar8327.h>
#include <veska/mdio-bitbang.h>
#include <veska/platform_device.h>
#include <mips/mach-ath79/ath79.h>
#include <mips/mach-ath79/boards.h>
#include <mips/mach-ath79/dev-board.h>
#include <mips/mach-ath79/dev-eth.h>
#include "board_desc.h"
#include "board_helpers.h"

using namespace ath79_board;

namespace {

// All of these are addresses the CPU reads directly, in the MIPS uncached segment (0xa0000000 to
// 0xbfffffff), not offsets into the flash. The two radio calibration blocks lie 0x4000 apart,
// 0xbfff1000 for the on-SoC radio and 0xbfff5000 for the PCI one.
constexpr u32 tl_mac_base = 0xbf01fc00, tl_wmac_cal = 0xbfff1000, tl_pci_wmac_cal = 0xbfff5000;
constexpr u32 re450_mac_base = 0xbf610008;
// The second address lies in the same 64 KiB block as the calibration data, 0x1000 below
// tl_wmac_cal. The first is the one the board ends up using.
constexpr u32 tl_wpa8630_mac_base = 0xbf00fc00, tl_wpa8630_art_mac = 0xbfff0000;
constexpr u32 tl_wr1043nd_v4_mac_base = 0xbff80174;

// The closing nullptr marks the end: the flash record takes only the pointer and no count, so a
// walk over the names has nothing else to stop it.
const char *const tl_64k_part_probes[] = {"tp-link-64k", nullptr};
// No fixed partition table: parts is null and nr_parts 0, so the layout comes from the one parser
// named in part_probes. The array has static storage because the record keeps a pointer to it.
const spi_flash_board_data tl_wpa8630_flash_data = {
    .name = nullptr, .parts = nullptr, .nr_parts = 0, .type = "s25fl064k", .part_probes = tl_64k_part_probes};

// k is added to the stored address. With a stored address ending in 10, tl_mac(-1) ends in 0f,
// tl_mac(0) in 10 and tl_mac(1) in 11. Boards with another base call mac_stored() themselves.
constexpr mac_source tl_mac(int k) { return mac_stored(tl_mac_base, k); }
// Fixes only the calibration address; the MAC source stays with the caller, so boards with their
// own MAC base can use it too.
constexpr board_step tl_wmac(mac_source m) { return wmac(tl_wmac_cal, m); }

// ---- the AR8327 records --------------------------------------------------

// Pad 0 to the SoC's SGMII MAC with its delay; pad 6 to its RGMII MAC with
// both clock delays.
constexpr ar8327_pad_cfg tl_ar8327_pad0 = {.mode = AR8327_PAD_MAC_SGMII, .rxclk_sel = 0, .txclk_sel = 0,
                                           .pipe_rxclk_sel = 0, .rxclk_delay_en = 0, .txclk_delay_en = 0,
                                           .sgmii_delay_en = 1, .txclk_delay_sel = 0, .rxclk_delay_sel = 0,
                                           .mac06_exchange_dis = 0};
// The two delay selections differ, 1 for transmit and 2 for receive, so they can't be swapped.
// Here sgmii_delay_en is 0 and the RGMII delays are on, the reverse of pad 0.
constexpr ar8327_pad_cfg tl_ar8327_pad6 = {.mode = AR8327_PAD_MAC_RGMII, .rxclk_sel = 0, .txclk_sel = 0,
                                           .pipe_rxclk_sel = 0, .rxclk_delay_en = 1, .txclk_delay_en = 1,
                                           .sgmii_delay_en = 0, .txclk_delay_sel = 1, .rxclk_delay_sel = 2,
                                           .mac06_exchange_dis = 0};
// A CPU-side port forced to 1000 Mbit/s full duplex with pause both ways.
constexpr ar8327_port_cfg tl_ar8327_cpu_port = {
    .force_link = AR8327_PORT_FORCE, .speed = 2,
    .flags = AR8327_PORT_DUPLEX | AR8327_PORT_TXPAUSE | AR8327_PORT_RXPAUSE};

// Only words 0 and 3 are set, and the outputs are not open-drain. The TL-WR1043ND v2 record below
// has open_drain at 1 and fills all four words, so the two can't stand in for each other.
constexpr ar8327_led_cfg archer_c7_ar8327_leds = {.led_ctrl0 = 0xc737c737, .led_ctrl1 = 0x0, .led_ctrl2 = 0x0,
                                                  .led_ctrl3 = 0x0030c300, .open_drain = 0};
constexpr ar8327_led_cfg tl_wr1043nd_v2_ar8327_leds = {.led_ctrl0 = 0xcc35cc35, .led_ctrl1 = 0xca35ca35,
                                                       .led_ctrl2 = 0xc935c935, .led_ctrl3 = 0x03ffff00,
                                                       .open_drain = 1};

// Both pads and both CPU-side ports, with the board's LED words.
constexpr ar8327_platform_data two_pad_ar8327(const ar8327_led_cfg *leds) {
  // The port settings are copied into the record, but the pads and LED words are held by pointer.
  // The argument must therefore have static storage, as both callers' tables do. The pads are
  // shared: a change to tl_ar8327_pad0 or tl_ar8327_pad6 reaches each record made here, and pad 0
  // also the SGMII-only record.
  return {.pad0_cfg = &tl_ar8327_pad0, .pad5_cfg = nullptr, .pad6_cfg = &tl_ar8327_pad6, .sgmii_cfg = nullptr,
          .port0_cfg = tl_ar8327_cpu_port, .port6_cfg = tl_ar8327_cpu_port, .led_cfg = leds,
          .get_port_link = nullptr, .num_leds = 0, .leds = nullptr};
}
// Pad 0 and port 0 only: the SGMII MAC alone.
const ar8327_platform_data sgmii_ar8327_data = {
    .pad0_cfg = &tl_ar8327_pad0, .pad5_cfg = nullptr, .pad6_cfg = nullptr, .sgmii_cfg = nullptr,
    .port0_cfg = tl_ar8327_cpu_port, .port6_cfg = {}, .led_cfg = nullptr, .get_port_link = nullptr,
    .num_leds = 0, .leds = nullptr};
// Kept as a named object because the MDIO record below stores its address; the value returned by
// two_pad_ar8327() would be gone after the expression.
const ar8327_platform_data archer_c7_ar8327_data = two_pad_ar8327(&archer_c7_ar8327_leds);
const ar8327_platform_data tl_wr1043nd_v2_ar8327_data = two_pad_ar8327(&tl_wr1043nd_v2_ar8327_leds);

// The switch is found by bus name and address together. Address 0 here goes with phy_mask(0x1) on
// GE0, since 1 << 0 is 0x1; moving the switch to another address means changing both.
const mdio_board_info archer_c7_mdio_info[] = {
    {.bus_id = "ag71xx-mdio.0", .phy_addr = 0, .platform_data = &archer_c7_ar8327_data}};
const mdio_board_info tl_wr1043nd_v2_mdio_info[] = {
    {.bus_id = "ag71xx-mdio.0", .phy_addr = 0, .platform_data = &tl_wr1043nd_v2_ar8327_data}};
// For the boards that reach the switch through GE0 in SGMII, the TL-WPA8630 and the TL-WR1043ND
// v4. It has no pad 6 settings, so it doesn't suit qca955x_switch_ports, which runs GE0 in RGMII
// on that pad.
const mdio_board_info sgmii_mdio_info[] = {
    {.bus_id = "ag71xx-mdio.0", .phy_addr = 0, .platform_data = &sgmii_ar8327_data}};

// GE0 in RGMII on the switch's pad 6, GE1 in SGMII on its pad 0, with the
// PLL words of the QCA955x at 1000 Mbit/s.
__initconst constexpr board_step qca955x_switch_ports[] = {
    mdio_bus(kMdio0),
    gmac_qca955x(0x1),
    eth(eth_port(0).if_mode(PHY_INTERFACE_MODE_RGMII).phy_mask(0x1).mdio(0).pll_1000(0x56000000).address(tl_mac(1))),
    eth(eth_port(1)
            .if_mode(PHY_INTERFACE_MODE_SGMII)
            .link(SPEED_1000)
            .full_duplex()
            .pll_1000(0x03000101)
            .address(tl_mac(0))),
};

// ---- Archer C5/C7 and TL-WDR4900 v2 ---------------------------------------

constexpr led_gpio_desc archer_c7_leds[] = {
    led("tp-link:blue:qss", gpio_num{15}), led("tp-link:blue:system", gpio_num{14}),
    led("tp-link:blue:wlan2g", gpio_num{12}), led("tp-link:blue:wlan5g", gpio_num{17}),
    led("tp-link:green:usb1", gpio_num{18}), led("tp-link:green:usb2", gpio_num{19}),
};
// Used by the C5, the first C7 and the TL-WDR4900 v2. The button labelled Reset reports the WPS
// code, so a listener waiting for kKeyRestart gets nothing from these boards.
constexpr polled_button_desc archer_c7_buttons[] = {key("Reset button", gpio_num{16}, kKeyWps),
                                                    slide("RFKILL switch", gpio_num{13}, kKeyRfkill)};
// Differs from the table above only in the RFKILL pin, 23 instead of 13.
constexpr polled_button_desc archer_c7_v2_buttons[] = {key("Reset button", gpio_num{16}, kKeyWps),
                                                       slide("RFKILL switch", gpio_num{23}, kKeyRfkill)};

// After the radios: the switch, its ports, and USB with both power lines.
__initconst constexpr board_step archer_c7_back[] = {
    mdio_info(archer_c7_mdio_info),
    steps(qca955x_switch_ports),
    usb_power_on(gpio_num{22}, "USB1 power"),
    usb_power_on(gpio_num{21}, "USB2 power"),
    usb(),
};
// The C5 and C7 boards: the PCI host for a card with its own calibration.
__initconst constexpr board_step archer_c7_board[] = {
    buttons(archer_c7_buttons), flash(&tplink_flash_data), leds(archer_c7_leds), tl_wmac(tl_mac(-1)), pci(),
    steps(archer_c7_back),
};
// Same steps as archer_c7_board apart from the button table. A step added to one usually belongs
// in the other; what they share after the radios is in archer_c7_back. The radio takes base - 1,
// GE1 the base and GE0 base + 1, so the three addresses stay distinct.
__initconst constexpr board_step archer_c7_v2_board[] = {
    buttons(archer_c7_v2_buttons), flash(&tplink_flash_data), leds(archer_c7_leds), tl_wmac(tl_mac(-1)), pci(),
    steps(archer_c7_back),
};
// The PCI radio calibrated from flash, sharing the on-SoC radio's address.
__initconst constexpr board_step tl_wdr4900_v2_board[] = {
    buttons(archer_c7_buttons), flash(&tplink_flash_data), leds(archer_c7_leds),
    tl_wmac(tl_mac(-1)),        pci_wmac_led(kRadio0, gpio_num{0}),        pci_wmac(tl_pci_wmac_cal, tl_mac(-1)),
    steps(archer_c7_back),
};

// ---- RE450 -----------------------------------------------------------------

constexpr led_gpio_desc re450_leds[] = {
    led("re450:blue:power", gpio_num{12}), led("re450:blue:wlan2g", gpio_num{13}),
    led("re450:blue:wlan5g", gpio_num{14}), led("re450:blue:wps", gpio_num{21}, kActiveHigh),
    led("re450:red:wps", gpio_num{22}, kActiveHigh), led("re450:green:lan_data", gpio_num{17}),
    led("re450:green:lan_link", gpio_num{23}),
};
// The reset button carries the WPS code and the WPS button the restart
// code, as the board's own firmware has them.
constexpr polled_button_desc re450_buttons[] = {key("Reset button", gpio_num{18}, kKeyWps),
                                                key("WPS button", gpio_num{20}, kKeyRestart),
                                                key("Control LED button", gpio_num{19}, kKeyButton0)};

// The PHY's bus: bit-banged on GPIO 3 (MDC) and 1 (MDIO), PHY 4 only.
mdio_gpio_platform_data re450_mdio_gpio_data = mdio_gpio_data(3, 1, 0xffffffef);
// One object used twice: the board registers it and GE0 names it as its mii_bus, so both must
// point here. It and its data are ordinary static objects, not __initconst, because the device
// outlives the boot stage. The mask in its data has bit 4 clear (0xffffffff - 0x10 = 0xffffffef),
// since set bits are the addresses to skip, while GE0's phy_mask(0x10) sets bit 4 to pick the same
// PHY.
platform_device re450_mdio_gpio_device = mdio_gpio_device(&re450_mdio_gpio_data);

// The bit-banged bus is registered ahead of the port that hangs on it. GE0 has a PLL word for each
// of the three speeds, as its link isn't fixed to one; the boards on the AR8327 give only the 1000
// Mbit/s word. The on-SoC radio takes the address one below GE0's.
__initconst constexpr board_step re450_board[] = {
    flash(&cmdline_flash_data),
    leds(re450_leds),
    buttons(re450_buttons),
    wmac(tl_wmac_cal, mac_stored(re450_mac_base, -1)),
    pci(),
    register_device(&re450_mdio_gpio_device),
    gmac_qca955x(0x1),
    eth(eth_port(0)
            .if_mode(PHY_INTERFACE_MODE_RGMII)
            .phy_mask(0x10)
            .mii_bus(&re450_mdio_gpio_device)
            .pll_10(0x80001313)
            .pll_100(0xa0000101)
            .pll_1000(0xa6000000)
            .address(mac_stored(re450_mac_base))),
};

// ---- TL-WPA8630 ------------------------------------------------------------

constexpr led_gpio_desc tl_wpa8630_leds[] = {
    led("tl-wpa8630:green:power", gpio_num{1}), led("tl-wpa8630:green:lan", gpio_num{5}),
    led("tl-wpa8630:green:wlan", gpio_num{19}), led("tl-wpa8630:green:wlan5", gpio_num{21})};
// "LED" and "Pair" report the general codes kKeyButton0 and kKeyButton1, so their effect is up to
// whatever handles the events.
constexpr polled_button_desc tl_wpa8630_buttons[] = {key("Reset button", gpio_num{2}, kKeyRestart),
                                                     key("RFKILL button", gpio_num{8}, kKeyRfkill),
                                                     key("LED", gpio_num{6}, kKeyButton0),
                                                     key("Pair", gpio_num{7}, kKeyButton1)};

// ---- TL-WR1043ND v2 and v4 -------------------------------------------------

constexpr led_gpio_desc tl_wr1043nd_v2_leds[] = {led("tp-link:green:wps", gpio_num{18}),
                                                 led("tp-link:green:system", gpio_num{19}),
                                                 led("tp-link:green:wlan", gpio_num{12}),
                                                 led("tp-link:green:usb", gpio_num{15})};
// Reset reports kKeyRestart here, unlike on the Archer boards, though it sits on the same GPIO 16.
constexpr polled_button_desc tl_wr1043nd_v2_buttons[] = {key("Reset button", gpio_num{16}, kKeyRestart),
                                                         key("RFKILL button", gpio_num{17}, kKeyRfkill)};
// The WAN and LAN lamps are plain GPIOs on this version, and its switch record, sgmii_ar8327_data,
// carries no LED words. On the v2 it is the other way round: the switch record has LED words and
// the GPIO table has no port lamps.
constexpr led_gpio_desc tl_wr1043nd_v4_leds[] = {
    led("tp-link:green:wps", gpio_num{1}), led("tp-link:green:system", gpio_num{6}),
    led("tp-link:green:wlan", gpio_num{19}), led("tp-link:green:usb", gpio_num{7}),
    led("tp-link:green:wan", gpio_num{15}), led("tp-link:green:lan1", gpio_num{9}),
    led("tp-link:green:lan2", gpio_num{14}), led("tp-link:green:lan3", gpio_num{21}),
    led("tp-link:green:lan4", gpio_num{20}),
};
// Pins 2 and 5, where the v2 has 16 and 17. GPIO 15 is a lamp on both versions, but usb on the v2
// and wan on the v4, so no table can be carried across.
constexpr polled_button_desc tl_wr1043nd_v4_buttons[] = {key("Reset button", gpio_num{2}, kKeyRestart),
                                                         key("RFKILL button", gpio_num{5}, kKeyRfkill)};

// ---- the TP9343 routers ----------------------------------------------------

constexpr led_gpio_desc tl_wa901nd_v4_leds[] = {led("tp-link:green:qss", gpio_num{3}),
                                                led("tp-link:green:lan", gpio_num{7}),
                                                led("tp-link:green:wlan", gpio_num{8}),
                                                led("tp-link:green:system", gpio_num{18})};
// A table of its own for the TL-WA901ND v4, which has no RFKILL button; the other TP9343 boards
// add one on GPIO 2.
constexpr polled_button_desc tl_reset1_buttons[] = {key("Reset button", gpio_num{1}, kKeyRestart)};
// The WAN lamp has two colours on two pins with opposite senses: the red one on GPIO 15 is marked
// kActiveHigh, while the blue one on GPIO 14 takes the default of led().
constexpr led_gpio_desc tl_wr941nd_v6_leds[] = {
    led("tp-link:blue:qss", gpio_num{3}), led("tp-link:blue:wan", gpio_num{14}),
    led("tp-link:red:wan", gpio_num{15}, kActiveHigh), led("tp-link:blue:lan1", gpio_num{7}),
    led("tp-link:blue:lan2", gpio_num{6}), led("tp-link:blue:lan3", gpio_num{5}), led("tp-link:blue:lan4", gpio_num{4}),
    led("tp-link:blue:wlan", gpio_num{8}), led("tp-link:blue:system", gpio_num{18}),
};
// The same nine pins as on the TL-WR941ND v6, but four lamps have traded places: lan1 and wlan
// swap 7 and 8, lan3 and system swap 5 and 18. With the other board's table each lamp would still
// light, but for the wrong thing: LAN 1 traffic would show on the WLAN lamp.
constexpr led_gpio_desc tl_wr940n_v4_leds[] = {
    led("tp-link:blue:qss", gpio_num{3}), led("tp-link:blue:wan", gpio_num{14}),
    led("tp-link:red:wan", gpio_num{15}, kActiveHigh), led("tp-link:blue:lan1", gpio_num{8}),
    led("tp-link:blue:lan2", gpio_num{6}), led("tp-link:blue:lan3", gpio_num{18}),
    led("tp-link:blue:lan4", gpio_num{4}), led("tp-link:blue:wlan", gpio_num{7}),
    led("tp-link:blue:system", gpio_num{5}),
};
// Shared by the TL-WR941ND v6 and the TL-WR940N v4, whose buttons match although their lamps
// don't.
constexpr polled_button_desc tl_wr941nd_v6_buttons[] = {key("Reset button", gpio_num{1}, kKeyRestart),
                                                        key("RFKILL button", gpio_num{2}, kKeyRfkill)};

// Both ports on the switch's defaults, the PHY-4 flag in its record.
__initconst constexpr board_step tp9343_ports[] = {
    mdio_bus(kMdio0),   eth(eth_port(0).address(tl_mac(1))), eth(eth_port(1).address(tl_mac(-1))), tl_wmac(tl_mac(0)),
    switch_phy4(),
};

// tp9343_ports brings both ports and the radio. For a stored address ending in 10, GE0 gets 11,
// GE1 0f and the radio 10, so none of them collide.
__initconst constexpr board_step tl_wa901nd_v4_board[] = {flash(&tplink_flash_data), leds(tl_wa901nd_v4_leds),
                                                          buttons(tl_reset1_buttons), steps(tp9343_ports)};

// The address in the calibration sector is read into GE0's record first
// and then replaced by the one at the MAC base: only the second counts.
void __init tl_wpa8630_art_address() { set_mac(0, tl_wpa8630_art_mac); }

// call() must stay ahead of eth(): the port's address() has to be the last write to GE0's record.
// In the other order the address from the calibration sector would remain. GE0 and the on-SoC
// radio both use the stored address unchanged, and the PCI radio is given calibration data but no
// address.
__initconst constexpr board_step tl_wpa8630_board[] = {
    flash(&tl_wpa8630_flash_data),
    mdio_device(kMdio0),
    mdio_info(sgmii_mdio_info),
    call(tl_wpa8630_art_address),
    eth(eth_port(0)
            .if_mode(PHY_INTERFACE_MODE_SGMII)
            .phy_mask(0xffffffef)
            .mdio(0)
            .address(mac_stored(tl_wpa8630_mac_base))),
    tl_wmac(mac_stored(tl_wpa8630_mac_base)),
    pci_wmac(tl_pci_wmac_cal),
    leds(tl_wpa8630_leds),
    buttons(tl_wpa8630_buttons),
};

// The switch record goes in before the shared port steps, as in archer_c7_back. The radio uses the
// base unchanged, which is also GE1's address in qca955x_switch_ports; the Archer boards put it at
// base - 1 instead.
__initconst constexpr board_step tl_wr1043nd_v2_board[] = {
    flash(&tplink_flash_data),
    leds(tl_wr1043nd_v2_leds),
    buttons(tl_wr1043nd_v2_buttons),
    tl_wmac(tl_mac(0)),
    mdio_info(tl_wr1043nd_v2_mdio_info),
    steps(qca955x_switch_ports),
    usb(),
    usb_power_on(gpio_num{21}, "USB power"),
};

// Doesn't use qca955x_switch_ports: a single port, GE0 in SGMII, leads to the switch at address 0,
// which is what phy_mask(0x1) selects. Its MAC base is its own, so the tl_mac() shorthand would
// read the wrong place; GE0 and the radio share the address found there.
__initconst constexpr board_step tl_wr1043nd_v4_board[] = {
    flash(&m25p80_flash_data),
    mdio_info(sgmii_mdio_info),
    usb(),
    mdio_bus(kMdio0),
    eth(eth_port(0)
            .if_mode(PHY_INTERFACE_MODE_SGMII)
            .phy_mask(0x1)
            .mdio(0)
            .address(mac_stored(tl_wr1043nd_v4_mac_base))),
    tl_wmac(mac_stored(tl_wr1043nd_v4_mac_base)),
    leds(tl_wr1043nd_v4_leds),
    buttons(tl_wr1043nd_v4_buttons),
    usb_power_on(gpio_num{8}, "USB power"),
};

// Only the lamp and button tables are this board's own; an edit to tp9343_ports also reaches the
// TL-WA901ND v4 and the TL-WR940N v4.
__initconst constexpr board_step tl_wr941nd_v6_board[] = {flash(&tplink_flash_data), leds(tl_wr941nd_v6_leds),
                                                          buttons(tl_wr941nd_v6_buttons), steps(tp9343_ports)};
// Takes the TL-WR941ND v6 buttons but its own lamps, as the pin order differs.
__initconst constexpr board_step tl_wr940n_v4_board[] = {flash(&tplink_flash_data), leds(tl_wr940n_v4_leds),
                                                         buttons(tl_wr941nd_v6_buttons), steps(tp9343_ports)};

}  // namespace

ATH79_BOARD_SETUP(archer_c7_setup, archer_c7_board);
// The C5 runs the C7's table itself, not a copy, so a change made for one board applies to both.
ATH79_BOARD_SETUP(archer_c5_setup, archer_c7_board);
// The v2 needs a setup of its own only for the RFKILL pin.
ATH79_BOARD_SETUP(archer_c7_v2_setup, archer_c7_v2_board);
ATH79_BOARD_SETUP(tl_wdr4900_v2_setup, tl_wdr4900_v2_board);
ATH79_BOARD_SETUP(re450_setup, re450_board);
ATH79_BOARD_SETUP(tl_wa901nd_v4_setup, tl_wa901nd_v4_board);
ATH79_BOARD_SETUP(tl_wpa8630_setup, tl_wpa8630_board);
ATH79_BOARD_SETUP(tl_wr1043nd_v2_setup, tl_wr1043nd_v2_board);
ATH79_BOARD_SETUP(tl_wr1043nd_v4_setup, tl_wr1043nd_v4_board);
ATH79_BOARD_SETUP(tl_wr941nd_v6_setup, tl_wr941nd_v6_board);
ATH79_BOARD_SETUP(tl_wr940n_v4_setup, tl_wr940n_v4_board);
