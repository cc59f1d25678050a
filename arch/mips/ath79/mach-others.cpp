// Boards of the smaller makers that fit no family of their own: ALFA
// Network, AirTight, PowerCloud, Meraki, WD, devolo and Zcomax. The Meraki
// boards drive a three-colour status LED through an NU801 chain and name
// their radios' calibration files; MR18 calibrates its SGMII from an
// e-fuse word.
#include <veska/delay.h>
#include <veska/err.h>
#include <veska/gpio.h>
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/phy.h>
#include <veska/platform_data/ar8327.h>
#include <veska/platform_data/leds-nu801.h>
#include <veska/platform_data/mmc-spi.h>
#include <veska/platform_data/phy-at803x.h>
#include <veska/platform_device.h>
#include <veska/string.h>
#include <mips/addrspace.h>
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


// The switch's RGMII pad with both clock delays, the CPU port forced to
// 1000 Mbit/s full duplex with pause, and where given its LED rules.
constexpr ar8327_pad_cfg rgmii_pad = ath79_ar8327_rgmii_pad();
// Handed to mdio0_chip by the AP120C, C-60 and Z1 lists. The last argument, where the CR5000 and
// N750 pass LED rules, is null here, so these boards give the switch none. It holds a pointer to
// rgmii_pad, which therefore has to stay a namespace-scope object.
const ar8327_platform_data switch_data = ath79_ar8327_data(&rgmii_pad, nullptr, nullptr);

// ---- ALFA-AP120C -----------------------------------------------------------------

constexpr u32 ap120c_mac = 0xbfff1002;
// kActiveHigh is spelled out because led() otherwise applies its default polarity, which most
// tables here rely on; dropping the argument would invert this LED.
constexpr led_gpio_desc ap120c_leds[] = {led("ap120c:red:wlan", gpio_num{0}, kActiveHigh)};
constexpr polled_button_desc ap120c_buttons[] = {key("Wireless button", gpio_num{16}, kKeyRfkill)};

// ---- ALFA-AP96 ---------------------------------------------------------------------

constexpr polled_button_desc reset11_buttons[] = {key("Reset button", gpio_num{11}, kKeyRestart)};
// Only the card-detect flag is set, so the zero in ro_gpio names no write-protect line and must
// not be read as a use of GPIO 0. GPIO 4 is the line that ap96_lines turns into an input.
const mmc_spi_platform_data ap96_mmc_data = {.flags = MMC_SPI_USE_CD_GPIO,
                                             .cd_gpio = 4,
                                             .cd_debounce = 1,
                                             .ro_gpio = 0,
                                             .caps = 0x20,
                                             .caps2 = 0,
                                             .ocr_mask = 0x00300000};
// One entry per chip select: flash on 0, card slot on 1, clock chip on 2. The clock chip's limit
// is 6.25 MHz, a quarter of the 25 MHz given to the other two, so the entries are not
// interchangeable.
const spi_board_info alfa_ap96_spi_info[] = {
    {.modalias = "m25p80",
     .platform_data = nullptr,
     .controller_data = nullptr,
     .irq = 0,
     .max_speed_hz = 25000000,
     .bus_num = 0,
     .chip_select = 0,
     .mode = SPI_MODE_0},
    {.modalias = "mmc_spi",
     .platform_data = &ap96_mmc_data,
     .controller_data = nullptr,
     .irq = 0,
     .max_speed_hz = 25000000,
     .bus_num = 0,
     .chip_select = 1,
     .mode = SPI_MODE_0},
    {.modalias = "rtc-pcf2123",
     .platform_data = nullptr,
     .controller_data = nullptr,
     .irq = 0,
     .max_speed_hz = 6250000,
     .bus_num = 0,
     .chip_select = 2,
     .mode = SPI_MODE_0},
};
// num_chipselect must cover the highest chip_select in alfa_ap96_spi_info, here 2, hence 3; a
// fourth device would need it raised. bus_num has to equal the bus_num of those entries for them
// to land on this controller.
ath79_spi_platform_data alfa_ap96_spi_data = {.bus_num = 0, .num_chipselect = 3, .cs_gpios = nullptr};

// ---- ALFA-NX -------------------------------------------------------------------------

constexpr led_gpio_desc alfa_nx_leds[] = {led("alfa:green:led_2", gpio_num{17}), led("alfa:green:led_3", gpio_num{16}),
                                          led("alfa:red:led_5", gpio_num{12}),   led("alfa:amber:led_6", gpio_num{8}),
                                          led("alfa:green:led_7", gpio_num{6}),  led("alfa:green:led_8", gpio_num{7})};

// ---- C-55, C-60, CAP324 ------------------------------------------------------------

constexpr polled_button_desc reset17_buttons[] = {key("Reset button", gpio_num{17}, kKeyRestart)};
// GPIO 14 and 15 are given output function 0 by c_55_board before its leds() step; the other four
// lines are used without such a step.
constexpr led_gpio_desc c_55_leds[] = {led("c-55:green:pwr", gpio_num{12}),  led("c-55:amber:pwr", gpio_num{13}),
                                       led("c-55:green:lan", gpio_num{14}),  led("c-55:amber:lan", gpio_num{15}),
                                       led("c-55:green:wlan", gpio_num{18}), led("c-55:amber:wlan", gpio_num{19})};
// The port uses the address stored here as it is, the PCI radio adds 1 and the SoC radio adds 2,
// so a stored address ending in 10 gives 10, 11 and 12.
constexpr u32 c_60_mac = 0xbf7f0000;
// The lines the SoC itself drives. The wlan1 pair is kept in a table of its own because it hangs
// on the PCI radio.
constexpr led_gpio_desc c_60_leds[] = {led("c-60:amber:pwr", gpio_num{11}), led("c-60:green:pwr", gpio_num{16}),
                                       led("c-60:green:wlan2", gpio_num{12}), led("c-60:amber:wlan2", gpio_num{13})};
constexpr led_gpio_desc c_60_wmac_leds[] = {led("c-60:amber:wlan1", gpio_num{0}), led("c-60:green:wlan1", gpio_num{3})};
// The same six GPIO numbers as c_55_leds under other names; here too 14 and 15 are switched to
// function 0 first.
constexpr led_gpio_desc cap324_leds[] = {led("pcs:green:power", gpio_num{12}), led("pcs:amber:power", gpio_num{13}),
                                         led("pcs:green:lan", gpio_num{14}),   led("pcs:amber:lan", gpio_num{15}),
                                         led("pcs:green:wlan", gpio_num{18}),  led("pcs:amber:wlan", gpio_num{19})};

// ---- CR3000, CR5000 ----------------------------------------------------------------

// Both buttons report the same code.
constexpr polled_button_desc cr_buttons[] = {key("WPS button", gpio_num{16}, kKeyWps),
                                             key("Reset button", gpio_num{17}, kKeyWps)};
constexpr led_gpio_desc cr3000_leds[] = {
    led("pcs:amber:power", gpio_num{15}), led("pcs:blue:wlan", gpio_num{13}), led("pcs:blue:wan", gpio_num{18}),
    led("pcs:blue:lan1", gpio_num{19}), led("pcs:blue:lan2", gpio_num{20}), led("pcs:blue:lan3", gpio_num{21}),
    led("pcs:blue:lan4", gpio_num{22})};
// cr5000_board sets all three of these lines to output function 0 before it registers the LEDs.
constexpr led_gpio_desc cr5000_leds[] = {led("pcs:amber:power", gpio_num{4}), led("pcs:white:wps", gpio_num{12}),
                                         led("pcs:blue:wlan", gpio_num{14})};
// Shared with the dLAN pro 500 switch data below, so a change for one board alters the port LEDs
// of the other as well.
constexpr ar8327_led_cfg cr5000_ar8327_leds = {
    .led_ctrl0 = 0x0, .led_ctrl1 = 0xc737c737, .led_ctrl2 = 0x0, .led_ctrl3 = 0x00c30c00, .open_drain = 1};
const ar8327_platform_data cr5000_switch_data = ath79_ar8327_data(&rgmii_pad, nullptr, &cr5000_ar8327_leds);

// ---- dLAN-pro-1200-ac, dLAN-pro-500-wp ---------------------------------------------

constexpr u32 dlan_mac = 0xbfff1002;
// The error LED lights on a high level while the two status LEDs take the default polarity.
constexpr led_gpio_desc dlan_1200_leds[] = {led("devolo:status:wlan", gpio_num{12}),
                                            led("devolo:status:dlan", gpio_num{14}),
                                            led("devolo:error:dlan", gpio_num{15}, kActiveHigh)};
// The polarities are mixed: the WLAN button is the one that reads high when pressed.
constexpr polled_button_desc dlan_1200_buttons[] = {key("dLAN button", gpio_num{22}, kKeyButton0),
                                                    key("WLAN button", gpio_num{20}, kKeyWps, kActiveHigh),
                                                    key("Reset button", gpio_num{4}, kKeyRestart)};
// RGMII with the TX clock delay only, select 1; pad 5 left unconnected.
constexpr ar8327_pad_cfg dlan_1200_pad0() {
  // Starts from the shared pad, which has both clock delays on, and takes away the receive delay.
  // Working on a local copy leaves rgmii_pad, and so the boards that use it, as they are.
  ar8327_pad_cfg p = ath79_ar8327_rgmii_pad();
  p.rxclk_delay_en = 0;
  // The select goes to 0 along with the enable, so that no leftover receive delay setting stays in
  // the record; the transmit side keeps what the helper gave it.
  p.rxclk_delay_sel = 0;
  return p;
}
// Kept as a named namespace-scope object because dlan_1200_data stores its address; a temporary
// would be gone by the time the switch driver follows the pointer.
constexpr ar8327_pad_cfg dlan_1200_pad0_cfg = dlan_1200_pad0();
// The empty initialiser zeroes every field, the mode included. Pointing pad5_cfg at such a record
// differs from leaving the pointer unset: the pad then has a configuration of its own.
constexpr ar8327_pad_cfg dlan_1200_pad5_cfg = {};
constexpr ar8327_platform_data dlan_1200_data() {
  // The helper takes pad 0 and the LED rules among its arguments but is not given pad 5, so that
  // pointer is filled in afterwards on the copy.
  ar8327_platform_data d = ath79_ar8327_data(&dlan_1200_pad0_cfg, nullptr, nullptr);
  d.pad5_cfg = &dlan_1200_pad5_cfg;
  return d;
}
const ar8327_platform_data dlan_1200_switch_data = dlan_1200_data();

// Plain SoC lines with the default polarity; the switch's own port LEDs follow the register rules
// passed in dlan_500_data.
constexpr led_gpio_desc dlan_500_leds[] = {led("devolo:green:status", gpio_num{16}),
                                           led("devolo:green:eth", gpio_num{14}),
                                           led("devolo:blue:wlan-5g", gpio_num{11}),
                                           led("devolo:green:wlan-2g", gpio_num{12})};
// The dLAN and WPS buttons read high when pressed, the WLAN and reset buttons use the default
// polarity. WLAN reports a generic button code here, whereas on the dLAN pro 1200 the WLAN button
// reports the WPS code.
constexpr polled_button_desc dlan_500_buttons[] = {
    key("dLAN button", gpio_num{21}, kKeyButton0, kActiveHigh), key("WPS button", gpio_num{20}, kKeyWps, kActiveHigh),
    key("WLAN button", gpio_num{22}, kKeyButton2), key("Reset button", gpio_num{4}, kKeyRestart)};
// The switch's pad 0 faces the SoC as an RGMII PHY, without delays; its
// CPU port is forced to 1000 Mbit/s taking pause frames only.
constexpr ar8327_pad_cfg dlan_500_pad0_cfg = {.mode = AR8327_PAD_PHY_RGMII,
                                              .rxclk_sel = 0,
                                              .txclk_sel = 0,
                                              .pipe_rxclk_sel = 0,
                                              .rxclk_delay_en = 0,
                                              .txclk_delay_en = 0,
                                              .sgmii_delay_en = 0,
                                              .txclk_delay_sel = 0,
                                              .rxclk_delay_sel = 0,
                                              .mac06_exchange_dis = 0};
constexpr ar8327_platform_data dlan_500_data() {
  // The LED rules are the CR5000's, taken over unchanged.
  ar8327_platform_data d = ath79_ar8327_data(&dlan_500_pad0_cfg, nullptr, &cr5000_ar8327_leds);
  // A plain assignment and not an OR: it replaces the flags the helper put in, so the transmit
  // pause flag goes and receive pause alone remains. Speed and duplex sit in other fields and keep
  // the helper's values.
  d.port0_cfg.flags = AR8327_PORT_RXPAUSE;
  return d;
}
const ar8327_platform_data dlan_500_switch_data = dlan_500_data();

// ---- MR12, MR16, MR18, Z1 ------------------------------------------------------------

constexpr u32 meraki_mac = 0xbffd0000;
// Seven LEDs with the same functions as the MR16's but on different lines, 11 to 17 here against 0
// to 6 there.
constexpr led_gpio_desc mr12_leds[] = {led("mr12:green:wan", gpio_num{15}),   led("mr12:orange:power", gpio_num{16}),
                                       led("mr12:green:power", gpio_num{17}), led("mr12:green:wifi4", gpio_num{14}),
                                       led("mr12:green:wifi3", gpio_num{13}), led("mr12:green:wifi2", gpio_num{12}),
                                       led("mr12:green:wifi1", gpio_num{11})};
constexpr polled_button_desc mr12_buttons[] = {key("reset", gpio_num{8}, kKeyRestart)};
constexpr led_gpio_desc mr16_leds[] = {led("mr16:green:wan", gpio_num{4}),   led("mr16:orange:power", gpio_num{5}),
                                       led("mr16:green:power", gpio_num{6}), led("mr16:green:wifi4", gpio_num{3}),
                                       led("mr16:green:wifi3", gpio_num{2}), led("mr16:green:wifi2", gpio_num{1}),
                                       led("mr16:green:wifi1", gpio_num{0})};
constexpr polled_button_desc mr16_buttons[] = {key("reset", gpio_num{7}, kKeyRestart)};

constexpr led_gpio_desc mr18_leds[] = {led("mr18:white:power", gpio_num{18}),
                                       led("mr18:orange:power", gpio_num{21}, kActiveHigh)};
constexpr polled_button_desc mr18_buttons[] = {key("reset", gpio_num{17}, kKeyRestart)};
// cki and sdi are the GPIO numbers of the clock and data lines, and lei = -1 says there is no
// latch line. The brightness triple starts at zero, so the light is dark until something sets it.
// The array holds one chain, which makes N equal to 1 in add_nu801.
constexpr nu801_chain_template mr18_nu801[] = {{.device_name = "mr18",
                                                .name = "tricolor",
                                                .num_leds = 1,
                                                .cki = 11,
                                                .sdi = 12,
                                                .lei = -1,
                                                .ndelay = 500,
                                                .init_brightness = {0, 0, 0},
                                                .default_trigger = "none",
                                                .led_colors = {"red", "green", "blue"}}};
// The cards on the two PCIe buses: records of the board's own that only
// name their calibration files.
ath9k_platform_data mr18_pci_wmac_data[2];

// The orange power LED is the one LED wired straight to a GPIO; the coloured light goes through
// z1_nu801.
constexpr led_gpio_desc z1_leds[] = {led("z1:orange:power", gpio_num{17})};
constexpr polled_button_desc reset12_buttons[] = {key("reset", gpio_num{12}, kKeyRestart)};
// Differs from the MR18 chain in its lines, 14 and 15, and in led_colors, which is left empty
// where the MR18 names red, green and blue. Both arrays have one element and so share one
// add_nu801 instance.
constexpr nu801_chain_template z1_nu801[] = {{.device_name = "z1",
                                              .name = "tricolor",
                                              .num_leds = 1,
                                              .cki = 14,
                                              .sdi = 15,
                                              .lei = -1,
                                              .ndelay = 500,
                                              .init_brightness = {0, 0, 0},
                                              .default_trigger = "none",
                                              .led_colors = {}}};

// The e-fuse block and the SGMII calibration it feeds.
constexpr u32 EFUSE_BASE = 0x18130000;
// Full register addresses, passed to the raw accessors as they are, unlike the e-fuse registers,
// which are given as offsets from EFUSE_BASE.
constexpr u32 GMAC_SGMII_SERDES = 0x18070018, PLL_SGMII_CONFIG = 0x1805004c;
// The calibration value is four bits wide at bits 23 to 26, so the mask works out to 0x07800000.
// Bit 15 of the same register is the lock flag that mr18_sgmii_calibrated polls.
constexpr u32 SGMII_CAL_SHIFT = 23, SGMII_CAL_MASK = 0xfu << SGMII_CAL_SHIFT, SGMII_LOCKED = 1u << 15;
// Bit masks for ath79_device_reset_clear. The two SGMII bits are released together once
// calibration is written; the LNA bit is released on its own by mr18_ext_lna.
constexpr u32 RST_SGMII = 0x1000, RST_SGMII_ANALOG = 0x100, RST_EXT_LNA = 0x8000000;
// The polls the block answers within microseconds: a block that never
// answers gives no word rather than a hang.
constexpr int kEfusePolls = 1000;

// reg is an offset into the block, not an address.
u32 efuse_reg(u32 reg) { return ath79_raw_readl(EFUSE_BASE + reg); }

// Waits until the given bit is set, or clear when set is false. Returns true as soon as the state
// is seen and false after the last poll, so callers must check the result before they read data.
bool efuse_wait(u32 reg, u32 bit, bool set) {
  // 1000 rounds with a 10 microsecond delay bound the wait to about 10 ms plus the register reads.
  for (int i = 0; i < kEfusePolls; i++) {
    // The masked value is reduced to a bool first, because a bit such as 0x4 would not compare
    // equal to true as an integer. A bit already in the wanted state returns without any delay.
    if (((efuse_reg(reg) & bit) != 0) == set) return true;
    udelay(10);
  }
  return false;
}

// The Ethernet calibration word; 0 when the block does not answer.
u32 mr18_efuse_word() {
  // The two writes set the block up and have to precede the first wait; the data register is read
  // only after both waits have succeeded.
  ath79_raw_writel(EFUSE_BASE + 0x1008, 125);
  ath79_raw_writel(EFUSE_BASE + 0x1024, 0);
  // This wait is for the bit to clear, the next one for a bit to set. A timeout in either gives 0,
  // which the caller cannot tell from an empty word and treats the same way.
  if (!efuse_wait(0x102c, 0x1, false)) return 0;
  (void)efuse_reg(0x0004);
  // The read of offset 0x0004 just before has its value thrown away: the access itself is what
  // matters, so it must not be removed as dead code. Only once bit 2 of 0x1018 is set is the word
  // fetched.
  if (!efuse_wait(0x1018, 0x4, true)) return 0;
  return efuse_reg(0x101c);
}

// ---- MYNET-N600, MYNET-N750, MYNET-REXT --------------------------------------------

constexpr led_gpio_desc mynet_n600_leds[] = {
    led("wd:blue:power", gpio_num{11}, kActiveHigh),   led("wd:blue:wps", gpio_num{13}, kActiveHigh),
    led("wd:blue:wireless", gpio_num{0}, kActiveHigh), led("wd:blue:internet", gpio_num{12}, kActiveHigh),
    led("wd:green:lan1", gpio_num{4}),           led("wd:green:lan2", gpio_num{3}),
    led("wd:green:lan3", gpio_num{2}),           led("wd:green:lan4", gpio_num{1})};
constexpr polled_button_desc mynet_n600_buttons[] = {key("Reset button", gpio_num{16}, kKeyRestart),
                                                     key("WPS button", gpio_num{17}, kKeyWps)};
// Only the front LEDs are listed, all active high. The N600 lists four LAN LEDs on GPIOs as well;
// here the switch gets LED rules through mynet_n750_ar8327_leds.
constexpr led_gpio_desc mynet_n750_leds[] = {led("wd:blue:power", gpio_num{14}, kActiveHigh),
                                             led("wd:blue:wps", gpio_num{13}, kActiveHigh),
                                             led("wd:blue:wireless", gpio_num{11}, kActiveHigh),
                                             led("wd:blue:internet", gpio_num{12}, kActiveHigh)};
constexpr polled_button_desc mynet_n750_buttons[] = {key("Reset button", gpio_num{17}, kKeyRestart),
                                                     key("WPS button", gpio_num{19}, kKeyWps)};
// Register words handed to the switch as they stand. open_drain is 0 here and 1 in the CR5000
// rules, so the two records differ in more than their patterns.
constexpr ar8327_led_cfg mynet_n750_ar8327_leds = {.led_ctrl0 = 0xcc35cc35,
                                                   .led_ctrl1 = 0xca35ca35,
                                                   .led_ctrl2 = 0xc935c935,
                                                   .led_ctrl3 = 0x03ffff00,
                                                   .open_drain = 0};
const ar8327_platform_data mynet_n750_switch_data =
    ath79_ar8327_data(&rgmii_pad, nullptr, &mynet_n750_ar8327_leds);

// The null entry ends the list; whoever walks it has no count to go by.
const char *const cybertan_part_probes[] = {"cybertan", nullptr};
// No fixed partition table is given, parts being null with a count of 0, so the layout is left to
// the parser named in part_probes. The chip type is stated explicitly.
const spi_flash_board_data mynet_rext_flash_data = {.name = nullptr,
                                                    .parts = nullptr,
                                                    .nr_parts = 0,
                                                    .type = "s25fl064k",
                                                    .part_probes = cybertan_part_probes};
// Power is active high and the other five use the default polarity. mynet_rext_board puts all six
// lines on output function 0 before registering them.
constexpr led_gpio_desc mynet_rext_leds[] = {led("wd:blue:power", gpio_num{11}, kActiveHigh),
                                             led("wd:blue:wireless", gpio_num{19}),
                                             led("wd:blue:ethernet", gpio_num{12}),
                                             led("wd:blue:quality1", gpio_num{20}),
                                             led("wd:blue:quality2", gpio_num{21}),
                                             led("wd:blue:quality3", gpio_num{22})};
// The band selector is a slide switch, declared with slide() and not key(), because it rests in
// either position instead of springing back.
constexpr polled_button_desc mynet_rext_buttons[] = {key("Reset button", gpio_num{13}, kKeyRestart),
                                                     key("WPS button", gpio_num{15}, kKeyWps),
                                                     slide("RF Band switch", gpio_num{14}, kKeyButton1)};
// Attached at address 4 on MDIO bus 0 by mynet_rext_board. That must agree with the port's PHY
// mask 0x10, which is 1 << 4; moving the PHY means changing both.
const at803x_platform_data mynet_rext_phy_data = {.flags = 0x30000000, .reset_gpio = 0};

// ---- ZCN-1523H-2, ZCN-1523H-5 -------------------------------------------------------

constexpr u32 zcn_mac = 0xbf7e0004;
// The LEDs both ZCN models have in common, registered under id 0. The signal LEDs go in a second
// group with id 1, so the two groups do not clash.
constexpr led_gpio_desc zcn_1523h_leds[] = {led("zcn-1523h:amber:init", gpio_num{11}),
                                            led("zcn-1523h:green:lan1", gpio_num{17})};
constexpr polled_button_desc zcn_1523h_buttons[] = {key("reset", gpio_num{0}, kKeyRestart)};
constexpr led_gpio_desc zcn_1523h_2_leds[] = {
    led("zcn-1523h:red:weak", gpio_num{13}), led("zcn-1523h:amber:medium", gpio_num{14}),
    led("zcn-1523h:green:strong", gpio_num{15})};
constexpr led_gpio_desc zcn_1523h_5_leds[] = {
    led("zcn-1523h:red:weak", gpio_num{14}), led("zcn-1523h:amber:medium", gpio_num{15}),
    led("zcn-1523h:green:strong", gpio_num{16}), led("zcn-1523h:green:lan2", gpio_num{13})};

// ---- the records -------------------------------------------------------------

// MAC 0 on RGMII to PHY 0 or the switch's pad, MII bus 0, 1000 Mbit/s PLL
// word `pll`.
constexpr eth_port rgmii_port0(u32 phy_mask, u32 pll) {
  // phy_mask is a bit mask, not an address: 0x1 means PHY 0, 0x8 PHY 3 and 0x20 PHY 5. The port
  // comes back by value, so callers can chain further settings such as pll_10 or address onto it;
  // without address() the port has none set.
  return eth_port(0).if_mode(PHY_INTERFACE_MODE_RGMII).phy_mask(phy_mask).mdio(0).pll_1000(pll);
}

// An NU801 chain of one chip behind a clock and a data line, no latch.
template <size_t N>
void add_nu801(const nu801_chain_template (&chain)[N]) {
  // Static, so the record outlives this call. There is one per template instance, that is per N,
  // and not per chain: the MR18 and Z1 chains both have N = 1 and use the same object. Two chains
  // of equal length on one board would overwrite each other's record.
  static led_nu801_platform_data pdata;
  // The template pointer refers to the caller's array, which must therefore not be init-only data;
  // the chain tables above are ordinary constants.
  pdata = {.num_controllers = N, .template_ = chain};
  // id -1 asks for a device name without a number, which suits a board with a single such device.
  platform_device_info info = {.parent = nullptr,
                               .fwnode = nullptr,
                               .name = "leds-nu801",
                               .id = -1,
                               .res = nullptr,
                               .num_res = 0,
                               .data = &pdata,
                               .size_data = sizeof pdata,
                               .dma_mask = 0};
  platform_device *pdev = platform_device_register_full(&info);
  // A failed registration comes back as an error pointer, not as null. It is only logged, so a
  // board without its status light still goes through its remaining steps.
  if (IS_ERR(pdev)) pr_err("leds-nu801: %d\n", (int)PTR_ERR(pdev));
}

// Without a record for PCI radio 0 the set-up stops before the Ethernet
// port: the radio's record is where its option byte goes.
__initconst constexpr board_step ap120c_port[] = {
    gmac_ar934x(0x2a8001),
    mdio_bus(kMdio0),
    mdio0_chip(&switch_data),
    eth(rgmii_port0(0x20, 0x42000000).pll_10(0x1313).address(mac_stored(ap120c_mac))),
};
// The condition of the last step in alfa_ap120c_board. True lets ap120c_port run; false skips GMAC
// set-up, MDIO bus, switch and port together, while the LEDs, flash and radios from the earlier
// steps stay registered.
bool __init ap120c_radio_option() {
  ath9k_platform_data *pdata = ath79_pci_wmac_get_pdata(0);
  if (!pdata) {
    pr_err("ap120c: unable to get address of wlan data\n");
    return false;
  }
  // Written straight into the radio's platform record, so it has to happen during set-up, before
  // the driver reads the record.
  pdata->board_opt2 = 1;
  return true;
}
// The radios take the stored address plus 1 and plus 2, the port the address itself. The
// conditional step stands last because nothing after it would depend on the port.
__initconst constexpr board_step alfa_ap120c_board[] = {
    leds(-1, ap120c_leds),
    buttons(ap120c_buttons),
    gpio_func(0x3000, 0),
    flash_pair(&m25p80_flash_data),
    wmac(0xbfff1000, mac_stored(ap120c_mac, 1)),
    pci_wmac(0, mac_stored(ap120c_mac, 2)),
    steps_if(ap120c_radio_option, ap120c_port),
};

// The card-detect line an input, the PCIe reset and write-disable lines
// driven high, each once it is this board's.
void __init ap96_lines() {
  // gpio_request returns 0 on success, and the direction is touched only then, so a line held by
  // someone else is left alone. Each line is handled by itself: one refusal does not stop the
  // other two.
  if (gpio_request(4, "microSD CD") == 0) (void)gpio_direction_input(4);
  if (gpio_request(2, "PCIe reset") == 0) (void)gpio_direction_output(2, 1);
  if (gpio_request(5, "PCIe write disable") == 0) (void)gpio_direction_output(5, 1);
}
// Both ports from the boot loader's "ethaddr"; the SPI bus carries a card
// slot and a clock chip besides the flash.
__initconst constexpr board_step alfa_ap96_board[] = {
    gpio_func(0x3000, 0),
    call(ap96_lines),
    mdio_bus(kMdio0, 0xffffffcf),
    eth(eth_port(0).if_mode(PHY_INTERFACE_MODE_RGMII).phy_mask(0x10).address(mac_cmdline())),
    eth(eth_port(1).if_mode(PHY_INTERFACE_MODE_RGMII).phy_mask(0x20).pll_1000(0x110000).address(mac_cmdline(1))),
    pci(),
    spi_devices(&alfa_ap96_spi_data, alfa_ap96_spi_info),
    buttons(reset11_buttons),
    usb(),
};

// The two port addresses are read from flash separately, six bytes apart, and not derived from
// each other by an offset. pci_wmac gets calibration data but no address here.
__initconst constexpr board_step alfa_nx_board[] = {
    gpio_func(0x1, 0xf8),
    flash(&m25p80_flash_data),
    leds(0, alfa_nx_leds),
    buttons(reset11_buttons),
    mdio_bus(kMdio0),
    eth(eth_port(0).address(mac_stored(0xbfff0000))),
    eth(eth_port(1).address(mac_stored(0xbfff0006))),
    pci_wmac(0xbfff1000),
};

// The port has no stored address; both radios name their calibration.
__initconst constexpr board_step c_55_board[] = {
    flash(&m25p80_flash_data),
    mdio_bus(kMdio0),
    gmac_ar934x(0x41),
    eth(rgmii_port0(0x1, 0x06000000)),
    gpio_out_func(gpio_num{14}, 0),
    gpio_out_func(gpio_num{15}, 0),
    leds(-1, c_55_leds),
    buttons(reset17_buttons),
    call(ath79_wmac_set_radio_flag1),
    wmac_named_cal(),
    pci_wmac_named_cal(),
};

// NAND beside the SPI flash, with the board's own ECC geometry set after
// the chip scan; the PCI radio drives two LEDs of its own.
void __init c_60_nand_mode() {
  // c_60_board calls this before nand(), so that the mode and the hook are in place when the
  // controller is registered. The MR18 and Z1 use the same mode 2 through nfc_mode but install no
  // hook.
  ath79_nfc_set_mode(2);
  ath79_nfc_set_fixup_hook(ath79_nfc_fixup_board);
}
// pci_wmac_leds comes before pci_wmac, so the radio's LED table is known when the radio is added.
__initconst constexpr board_step c_60_board[] = {
    call(c_60_nand_mode),
    nand(),
    flash(&m25p80_flash_data),
    gmac_ar934x(0x1),
    mdio0_chip(&switch_data),
    mdio_bus(kMdio0),
    eth(rgmii_port0(0x1, 0x06000000).address(mac_stored(c_60_mac))),
    leds(-1, c_60_leds),
    buttons(reset17_buttons),
    pci_wmac_leds(kRadio0, c_60_wmac_leds),
    usb(),
    pci_wmac(0xbf7f5000, mac_stored(c_60_mac, 1)),
    wmac(0xbf7f1000, mac_stored(c_60_mac, 2)),
};

// The radios one and two below the stored address, the port two below.
constexpr u32 cap324_mac = 0xbfff0000;
__initconst constexpr board_step cap324_board[] = {
    gpio_out_func(gpio_num{14}, 0),
    gpio_out_func(gpio_num{15}, 0),
    flash(&m25p80_flash_data),
    leds(-1, cap324_leds),
    buttons(reset17_buttons),
    call(ath79_wmac_set_radio_flag1),
    wmac(0xbfff1000, mac_stored(cap324_mac, -1)),
    pci_wmac(0xbfff5000, mac_stored(cap324_mac, -2)),
    gmac_ar934x(0x41),
    mdio_bus(kMdio0),
    eth(rgmii_port0(0x1, 0x06000000).address(mac_stored(cap324_mac, -2))),
};

// MAC 1 at 1000 Mbit/s into the built-in switch, MAC 0 on its PHY 4.
__initconst constexpr board_step cr3000_board[] = {
    flash(&m25p80_flash_data),
    leds(-1, cr3000_leds),
    buttons(cr_buttons),
    wmac(0xbfff1000, mac_at(0xbfff1002)),
    mdio_bus(kMdio1),
    mdio_bus(kMdio0),
    gmac_ar934x(0x80),
    eth(eth_port(1).if_mode(PHY_INTERFACE_MODE_GMII).link(SPEED_1000).full_duplex().address(mac_stored(0xbfff0000))),
    eth(eth_port(0).if_mode(PHY_INTERFACE_MODE_MII).phy_mask(0x1).mdio(1).address(mac_stored(0xbfff0006))),
    switch_phy4(0x1),
};

// Its radio pair is for the slots 17 and 18 of a PCI bus this SoC's single
// PCIe link does not have.
void __init cr5000_pci_radios() { ath79_add_pci_wmac_pair(nullptr, nullptr, nullptr, flash_at(0xbfff5002)); }
// The LED lines are prepared first: GPIO 2, labelled as the power LED enable, is driven low, and
// 4, 14 and 12 go to output function 0 before leds() claims them. The SoC radio's address lies two
// bytes into its own calibration block.
__initconst constexpr board_step cr5000_board[] = {
    gpio_func(0x2, 0),
    gpio_out(gpio_num{2}, GPIOF_OUT_INIT_LOW, "Power LED enable"),
    gpio_out_func(gpio_num{4}, 0),
    gpio_out_func(gpio_num{14}, 0),
    gpio_out_func(gpio_num{12}, 0),
    flash(&m25p80_flash_data),
    leds(-1, cr5000_leds),
    buttons(cr_buttons),
    usb(),
    wmac(0xbfff1000, mac_at(0xbfff1002)),
    call(cr5000_pci_radios),
    gmac_ar934x(0x1),
    mdio_bus(kMdio0),
    mdio0_chip(&cr5000_switch_data),
    eth(rgmii_port0(0x1, 0x06000000).address(mac_stored(0xbfff0000))),
};

// The two power lines get their start levels, low for dLAN and high for WLAN, and GPIOF_EXPORT
// makes them reachable from user space afterwards. The WLAN line is raised before the radio steps.
// The port's address is the stored one plus 2.
__initconst constexpr board_step dlan_pro_1200_ac_board[] = {
    flash(&m25p80_flash_data),
    leds(-1, dlan_1200_leds),
    buttons(dlan_1200_buttons),
    gpio_out(gpio_num{13}, GPIOF_OUT_INIT_LOW | GPIOF_EXPORT, "dLAN power"),
    gpio_out(gpio_num{21}, GPIOF_OUT_INIT_HIGH | GPIOF_EXPORT, "WLAN power"),
    wmac(0xbfff1000, mac_at(dlan_mac)),
    pci_wmac(0xbfff5000),
    gmac_ar934x(0x41),
    mdio_bus(kMdio1),
    mdio_bus(kMdio0),
    mdio0_chip(&dlan_1200_switch_data),
    eth(rgmii_port0(0x1, 0x02000000).address(mac_stored(dlan_mac, 2))),
};

// MAC 0 on a fixed link to the switch, MAC 1 into the built-in switch.
__initconst constexpr board_step dlan_pro_500_wp_board[] = {
    flash(&m25p80_flash_data),
    leds(-1, dlan_500_leds),
    buttons(dlan_500_buttons),
    gpio_out(gpio_num{13}, GPIOF_OUT_INIT_LOW | GPIOF_EXPORT, "PLC power"),
    gpio_out(gpio_num{17}, GPIOF_OUT_INIT_LOW | GPIOF_EXPORT, "PLC LEDs"),
    wmac(0xbfff1000, mac_at(dlan_mac)),
    gmac_ar934x(0x1),
    mdio_bus(kMdio1),
    mdio_bus(kMdio0),
    mdio0_chip(&dlan_500_switch_data),
    eth(eth_port(0)
            .if_mode(PHY_INTERFACE_MODE_RGMII)
            .link(SPEED_1000)
            .full_duplex()
            .pll_1000(0x0e000000)
            .address(mac_stored(dlan_mac, 2))),
    eth(eth_port(1).if_mode(PHY_INTERFACE_MODE_GMII).link(SPEED_1000).full_duplex().address(mac_stored(dlan_mac, 1))),
};

// A single port on PHY 4, mask 0x10, with the stored address itself; the radio gets that address
// plus 1.
__initconst constexpr board_step mr12_board[] = {
    mdio_bus(kMdio0),
    eth(eth_port(0).if_mode(PHY_INTERFACE_MODE_RGMII).phy_mask(0x10).address(mac_stored(meraki_mac))),
    flash(&m25p80_flash_data),
    leds(-1, mr12_leds),
    buttons(mr12_buttons),
    pci_wmac(0xbfff1000, mac_stored(meraki_mac, 1)),
};

// The two radios one and two above the stored address.
void __init mr16_pci_radios() {
  // One buffer per card, since both addresses are needed at once by the single call below; a
  // stored address ending in 40 gives 41 and 42.
  u8 mac17[6], mac18[6];
  ath79_mac_with_offset(mac17, flash_at(meraki_mac), 1);
  ath79_mac_with_offset(mac18, flash_at(meraki_mac), 2);
  // The arguments run in pairs, calibration then address, first card before second; swapping a
  // pair would give a radio the other's calibration.
  ath79_add_pci_wmac_pair(flash_at(0xbfff1000), mac17, flash_at(0xbfff5000), mac18);
}
// The same address layout as the MR12, but the PHY is at address 0 and two radios are added, which
// is why a function replaces the single pci_wmac step.
__initconst constexpr board_step mr16_board[] = {
    mdio_bus(kMdio0),
    eth(eth_port(0).if_mode(PHY_INTERFACE_MODE_RGMII).phy_mask(0x1).address(mac_stored(meraki_mac))),
    flash(&m25p80_flash_data),
    leds(-1, mr16_leds),
    buttons(mr16_buttons),
    call(mr16_pci_radios),
};

// Only NAND. The SGMII calibration comes from the e-fuse; without a word
// there the board comes up without its Ethernet port.
__initconst constexpr board_step mr18_port[] = {
    eth(rgmii_port0(0x8, 0xa6000000).pll_10(0x80001313).pll_100(0xa0000101)),
};
// Reads the e-fuse word, turns one of its two 6-bit fields into a 4-bit calibration value,
// programs it and brings the SGMII block out of reset. The GMAC set-up and MDIO bus are done in
// here too, so a false result leaves them out along with mr18_port, while the other steps of
// mr18_board still run.
bool __init mr18_sgmii_calibrated() {
  u32 w = mr18_efuse_word();
  // The low 13 bits are the part used: two 6-bit fields and the selecting bit 12. All zero means
  // either a blank word or a timeout in mr18_efuse_word.
  if (!(w & 0x1fff)) {
    pr_err("failed to read EFUSE for ethernet cal\n");
    return false;
  }
  // Bit 12 picks the field: set, bits 6 to 11 are used, otherwise bits 0 to 5. Both 0x0005 and
  // 0x1140 give b = 5.
  u32 b = w & (1u << 12) ? (w >> 6) & 0x3f : w & 0x3f;
  // Folds the upper half back to a distance from its end, so 63 becomes 0, 40 becomes 23 and 32
  // becomes 31; r stays within 0 to 31.
  u32 r = b < 32 ? b : 63 - b;
  u32 t = 15 * r;
  // Rounds t / 21 with an offset of 34, with the sign depending on the half. The arithmetic is
  // unsigned, so the t < 35 case keeps 34 - t from going below zero, and the last case wraps on
  // purpose. For b = 5, t is 75, 41 / 21 is 1 and q is minus 1; for b = 40, t is 345 and q is 379
  // / 21 = 18.
  u32 q = b >= 32 ? (t + 34) / 21 : t < 35 ? (34 - t) / 21 : -((t - 34) / 21);
  // Centres the result on 8 and keeps four bits. A wrapped negative q still comes out right
  // because 2^32 is a multiple of 16: minus 1 gives 7, and 18 gives 26 % 16 = 10.
  u32 d = (q + 8) % 16;
  // Reverses the four bits, as the field takes them in the opposite order. 7, binary 0111, becomes
  // 1110 or 14; 10, binary 1010, becomes 0101 or 5.
  u32 v = (d & 1) << 3 | (d & 2) << 1 | (d & 4) >> 1 | (d & 8) >> 3;
  pr_info("SGMII cal value = 0x%x\n", (unsigned)v);
  ath79_gmac_setup_qca955x(0x3c001);
  ath79_add_mdio_bus(0, 0);
  u32 serdes = ath79_raw_readl(GMAC_SGMII_SERDES);
  // Read, clear and insert, so the other bits of the register survive. v is at most 15 and cannot
  // spill out of the field; 14 lands as 0x07000000.
  ath79_raw_writel(GMAC_SGMII_SERDES, (serdes & ~SGMII_CAL_MASK) | v << SGMII_CAL_SHIFT);
  ath79_raw_writel(PLL_SGMII_CONFIG, 7);
  // Released only after the calibration and the PLL word are written, so the block starts up with
  // both in place.
  ath79_device_reset_clear(RST_SGMII | RST_SGMII_ANALOG);
  int polls = 0;
  while (!(ath79_raw_readl(GMAC_SGMII_SERDES) & SGMII_LOCKED) && polls++ < kEfusePolls) udelay(10);
  // The register is read once more instead of trusting the loop's counter, so a lock gained during
  // the last delay still counts. A missing lock is only reported: the function returns true and
  // the port is registered anyway.
  if (!(ath79_raw_readl(GMAC_SGMII_SERDES) & SGMII_LOCKED)) pr_err("mr18: SGMII did not lock\n");
  return true;
}
// A wrapper without arguments, the form call() takes in a step list.
void __init mr18_nu801_leds() { add_nu801(mr18_nu801); }
void __init mr18_ext_lna() { ath79_device_reset_clear(RST_EXT_LNA); }
// Fills the records before handing their addresses over, the first for one bus and the second for
// the other. The hook uses them when the PCI devices are set up, so this step has to stay ahead of
// pci() in mr18_board.
void __init mr18_pci_records() {
  mr18_pci_wmac_data[0].eeprom_name = "pci_wmac0.eeprom";
  mr18_pci_wmac_data[1].eeprom_name = "pci_wmac1.eeprom";
  ath79_pci_set_board_bus_records(&mr18_pci_wmac_data[0], &mr18_pci_wmac_data[1]);
  ath79_pci_set_plat_dev_init(ath79_pci_dev_hook_board_bus);
}
// nfc_mode precedes nand(), and the LNA reset is released before the SoC radio is added.
__initconst constexpr board_step mr18_board[] = {
    nfc_mode(2),
    nand(),
    steps_if(mr18_sgmii_calibrated, mr18_port),
    call(mr18_nu801_leds),
    leds(-1, mr18_leds),
    buttons(mr18_buttons),
    call(mr18_ext_lna),
    wmac_named_cal(),
    call(mr18_pci_records),
    pci(),
};

// MAC 1 into the built-in switch, MAC 0 on its PHY 4; every address from
// the boot loader's environment, each radio's only where its key is found.
__initdata u8 mynet_lan_mac[6], mynet_wan_mac[6];
// Each lookup runs while the arguments are being evaluated, so mac is filled before the call that
// uses it. A nonzero result passes null instead, which keeps the uninitialised buffer from ever
// being used as an address.
void __init mynet_n600_radios() {
  u8 mac[6];
  ath79_add_wmac(flash_at(0xbfff1000), ath79_mac_env_lookup_c("wlan24mac=", mac) == 0 ? mac : nullptr);
  ath79_add_pci_wmac(flash_at(0xbfff5000), ath79_mac_env_lookup_c("wlan5mac=", mac) == 0 ? mac : nullptr);
}
// The result is dropped, so a missing key does not stop the set-up. The target is static and
// starts as zeros, unlike the stack buffer used for the radios.
void __init mynet_n600_lan_mac() { (void)ath79_mac_env_lookup_c("lanmac=", mynet_lan_mac); }
void __init mynet_n600_wan_mac() { (void)ath79_mac_env_lookup_c("wanmac=", mynet_wan_mac); }
__initconst constexpr board_step mynet_n600_board[] = {
    flash(&m25p80_flash_data),
    gpio_out_func(gpio_num{4}, 0),
    gpio_out_func(gpio_num{3}, 0),
    gpio_out_func(gpio_num{2}, 0),
    gpio_out_func(gpio_num{1}, 0),
    gpio_out_func(gpio_num{12}, 0),
    leds(-1, mynet_n600_leds),
    buttons(mynet_n600_buttons),
    wmac_ext_lna(0, gpio_num{14}),
    wmac_ext_lna(1, gpio_num{15}),
    call(mynet_n600_radios),
    gmac_ar934x(0xc0),
    mdio_bus(kMdio1),
    call(mynet_n600_lan_mac),
    eth(eth_port(1).if_mode(PHY_INTERFACE_MODE_GMII).address(mac_copy(mynet_lan_mac))),
    call(mynet_n600_wan_mac),
    eth(eth_port(0).if_mode(PHY_INTERFACE_MODE_MII).phy_mask(0x1).mdio(1).address(mac_copy(mynet_wan_mac))),
    usb(),
    switch_phy4(0x1),
};

// The PHYs behind the switch are reset before the bus is scanned.
void __init mynet_n750_radios() {
  // The same scheme as on the N600, but through another lookup function; each MyNet board keeps to
  // its own variant for all of its keys.
  u8 mac[6];
  ath79_add_wmac(flash_at(0xbfff1000), ath79_mac_env_lookup_d("wlan24mac=", mac) == 0 ? mac : nullptr);
  ath79_add_pci_wmac(flash_at(0xbfff5000), ath79_mac_env_lookup_d("wlan5mac=", mac) == 0 ? mac : nullptr);
}
// Only stores the hook in the bus's platform data, so it has to come before mdio_bus(kMdio0) in
// the list.
void __init mynet_n750_phy_reset() { ath79_mdio0_data.reset = ath79_mdio_reset_phys; }
// Fills the buffer the N600 and the range extender also use. There is no WAN counterpart, since
// this board registers MAC 0 alone.
void __init mynet_n750_lan_mac() { (void)ath79_mac_env_lookup_d("lanmac=", mynet_lan_mac); }
__initconst constexpr board_step mynet_n750_board[] = {
    flash(&m25p80_flash_data),
    leds(-1, mynet_n750_leds),
    buttons(mynet_n750_buttons),
    wmac_ext_lna(0, gpio_num{15}),
    wmac_ext_lna(1, gpio_num{18}),
    call(mynet_n750_radios),
    gmac_ar934x(0x1),
    mdio0_chip(&mynet_n750_switch_data),
    call(mynet_n750_phy_reset),
    mdio_bus(kMdio0),
    call(mynet_n750_lan_mac),
    eth(rgmii_port0(0x1, 0x06000000).address(mac_copy(mynet_lan_mac))),
    usb(),
};

// The keys have other names on this board, but the address still goes through mynet_lan_mac, which
// mynet_rext_board copies into its single port.
void __init mynet_rext_port_mac() { (void)ath79_mac_env_lookup_e("et0macaddr=", mynet_lan_mac); }
void __init mynet_rext_pci_radio() {
  u8 mac[6];
  // The calibration data sits at 0xbf7f1000 here, not at 0xbfff1000 as on the other two MyNet
  // boards. As there, no key means no address.
  ath79_add_pci_wmac(flash_at(0xbf7f1000), ath79_mac_env_lookup_e("wl0_hwaddr=", mac) == 0 ? mac : nullptr);
}
__initconst constexpr board_step mynet_rext_board[] = {
    flash(&mynet_rext_flash_data),
    gpio_out_func(gpio_num{11}, 0),
    gpio_out_func(gpio_num{19}, 0),
    gpio_out_func(gpio_num{20}, 0),
    gpio_out_func(gpio_num{21}, 0),
    gpio_out_func(gpio_num{22}, 0),
    gpio_out_func(gpio_num{12}, 0),
    leds(-1, mynet_rext_leds),
    buttons(mynet_rext_buttons),
    gmac_ar934x(0x14001),
    mdio_bus(kMdio0),
    mdio0_chip(&mynet_rext_phy_data, 4),
    call(mynet_rext_port_mac),
    eth(rgmii_port0(0x10, 0x0e000000).pll_10(0x1313).address(mac_copy(mynet_lan_mac))),
    call(mynet_rext_pci_radio),
};

// Only NAND; the port has no stored address.
void __init z1_nu801_leds() { add_nu801(z1_nu801); }
// nfc_mode goes first so that nand() finds the mode set, and both LNA lines are assigned before
// the SoC radio is added.
__initconst constexpr board_step z1_board[] = {
    nfc_mode(2),
    nand(),
    gmac_ar934x(0x41),
    mdio_bus(kMdio1),
    mdio_bus(kMdio0),
    mdio0_chip(&switch_data),
    eth(rgmii_port0(0x1, 0x06000000)),
    wmac_ext_lna(0, gpio_num{18}),
    wmac_ext_lna(1, gpio_num{19}),
    call(z1_nu801_leds),
    leds(-1, z1_leds),
    buttons(reset12_buttons),
    usb(),
    wmac_named_cal(),
    pci_wmac_named_cal(),
};

// Run as the first step of both ZCN lists through steps(), so a change here reaches both models.
// It registers MAC 0 with the stored address; what concerns MAC 1 is left to each model.
__initconst constexpr board_step zcn_1523h_common[] = {
    gpio_func(0, 0xf8),
    flash(&m25p80_flash_data),
    leds(0, zcn_1523h_leds),
    buttons(zcn_1523h_buttons),
    pci_wmac(0xbfff1000, mac_at(zcn_mac)),
    mdio_bus(kMdio0),
    eth(eth_port(0).address(mac_stored(zcn_mac))),
};
// MAC 1 gets its address although the port is never registered.
void __init zcn_1523h_2_mac1() { set_mac(1, zcn_mac, 1); }
// The two models differ in one word for the radio's GPIO set-up, bit 9 here and bit 8 on the H-5.
// Both address radio 0, which zcn_1523h_common has already added by then.
void __init zcn_1523h_2_radio_lines() { ath79_pci_wmac_set_gpio_init(0, 0x200, 0x0); }
void __init zcn_1523h_5_radio_lines() { ath79_pci_wmac_set_gpio_init(0, 0x100, 0x0); }
// No eth() step for MAC 1, in contrast to the H-5 list.
__initconst constexpr board_step zcn_1523h_2_board[] = {
    steps(zcn_1523h_common),
    call(zcn_1523h_2_mac1),
    call(zcn_1523h_2_radio_lines),
    leds(1, zcn_1523h_2_leds),
};
// MAC 1 is registered with the stored address plus 1, the same address the H-2 merely records.
__initconst constexpr board_step zcn_1523h_5_board[] = {
    steps(zcn_1523h_common),
    call(zcn_1523h_5_radio_lines),
    leds(1, zcn_1523h_5_leds),
    eth(eth_port(1).address(mac_stored(zcn_mac, 1))),
};

}  // namespace

// Each line ties a set-up name to one complete step list. ap120c_port, mr18_port and
// zcn_1523h_common have no line because they run inside other lists; a new board needs its own
// list and a line here.
ATH79_BOARD_SETUP(alfa_ap120c_setup, alfa_ap120c_board);
ATH79_BOARD_SETUP(alfa_ap96_setup, alfa_ap96_board);
ATH79_BOARD_SETUP(alfa_nx_setup, alfa_nx_board);
ATH79_BOARD_SETUP(c_55_setup, c_55_board);
ATH79_BOARD_SETUP(c_60_setup, c_60_board);
ATH79_BOARD_SETUP(cap324_setup, cap324_board);
ATH79_BOARD_SETUP(cr3000_setup, cr3000_board);
ATH79_BOARD_SETUP(cr5000_setup, cr5000_board);
ATH79_BOARD_SETUP(dlan_pro_1200_ac_setup, dlan_pro_1200_ac_board);
ATH79_BOARD_SETUP(dlan_pro_500_wp_setup, dlan_pro_500_wp_board);
ATH79_BOARD_SETUP(mr12_setup, mr12_board);
ATH79_BOARD_SETUP(mr16_setup, mr16_board);
ATH79_BOARD_SETUP(mr18_setup, mr18_board);
ATH79_BOARD_SETUP(mynet_n600_setup, mynet_n600_board);
ATH79_BOARD_SETUP(mynet_n750_setup, mynet_n750_board);
ATH79_BOARD_SETUP(mynet_rext_setup, mynet_rext_board);
ATH79_BOARD_SETUP(z1_setup, z1_board);
ATH79_BOARD_SETUP(zcn_1523h_2_setup, zcn_1523h_2_board);
ATH79_BOARD_SETUP(zcn_1523h_5_setup, zcn_1523h_5_board);
