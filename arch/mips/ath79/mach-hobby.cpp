// Module and hobby boards with the SoC's built-in switch and radio. Those
// with a TP-Link style flash address ports and radio from the base at
// 0xbf01fc00, plus or minus one; the others read the calibration block's
// area at the end of the flash, the SoC's OTP memory or an address text.
#include <veska/err.h>
#include <veska/gpio.h>
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/kstrtox.h>
#include <veska/phy.h>
#include <veska/platform_data/i2c-gpio.h>
#include <veska/platform_device.h>
#include <veska/string.h>
#include <mips/mach-ath79/ath79.h>
#include <mips/mach-ath79/boards.h>
#include <mips/mach-ath79/dev-board.h>
#include <mips/mach-ath79/dev-eth-mac.h>
#include <mips/mach-ath79/dev-eth.h>
#include <mips/mach-ath79/dev-wmac.h>
#include <mips/mach-ath79/pci.h>
#include "board_desc.h"
#include "board_helpers.h"

using namespace ath79_board;

namespace {

// Both are KSEG1 addresses, the uncached and unmapped MIPS window onto physical memory, so the
// flash can be read through them without a mapping step. hb_wmac_cal is 0x1fff1000 in physical
// terms, since the window starts at 0xa0000000.
constexpr u32 hb_mac_base = 0xbf01fc00, hb_wmac_cal = 0xbfff1000;

// Shared by eight of the records below, the GL-MiFi and the TellStick among them. A board whose
// reset key differs in line, polarity or timing needs a table of its own rather than a change
// here.
constexpr polled_button_desc reset_buttons[] = {key("reset", gpio_num{11}, kKeyRestart, kActiveHigh)};
constexpr led_gpio_desc antminer_s1_leds[] = {led("antminer-s1:green:system", gpio_num{23}, kActiveHigh),
                                              led("antminer-s1:green:wlan", gpio_num{0}, kActiveHigh)};
constexpr led_gpio_desc el_mini_leds[] = {led("easylink:green:system", gpio_num{27}, kActiveLow)};
constexpr led_gpio_desc gl_inet_leds[] = {led("gl-inet:red:wlan", gpio_num{0}, kActiveHigh),
                                          led_on("gl-inet:green:lan", gpio_num{13}, kActiveHigh)};
constexpr led_gpio_desc minibox_v1_leds[] = {led("minibox-v1:green:system", gpio_num{1}, kActiveLow)};
constexpr led_gpio_desc gs_oolite_leds[] = {led("oolite:red:system", gpio_num{27}, kActiveLow)};
constexpr polled_button_desc gs_oolite_buttons[] = {key("reset", gpio_num{11}, kKeyRestart, kActiveHigh),
                                                    key("BTN_6", gpio_num{6}, kKeyButton6, kActiveHigh),
                                                    key("BTN_7", gpio_num{7}, kKeyButton7, kActiveHigh)};
constexpr led_gpio_desc onion_omega_leds[] = {led("onion:amber:system", gpio_num{27}, kActiveLow)};
constexpr led_gpio_desc som9331_leds[] = {
    led("som9331:red:wlan", gpio_num{27}, kActiveLow), led("som9331:orange:wan", gpio_num{13}, kActiveHigh),
    led("som9331:orange:lan1", gpio_num{14}, kActiveHigh), led("som9331:orange:lan2", gpio_num{16}, kActiveHigh),
    led("som9331:blue:system", gpio_num{0}, kActiveHigh)};

// ---- the rest of the family: the Antminer S3, Antrouter R1, EL-M150 and
// TellStick on the TP-Link style flash, and the boards addressed from the
// calibration area, the OTP memory or a factory text line ------------------

constexpr u32 hb_art_mac = 0xbfff0000, hb_art_mac2 = 0xbfff0006, hb_wmac_mac = 0xbfff1002;

// Bit 18 of the bootstrap register, read back so that it holds before the
// lines behind it are requested.
void bootstrap_set_bit18() {
  // The pointer is volatile so that the closing read, whose value is thrown away, is still carried
  // out. ORing in 0x40000, which is 1 << 18, leaves the register's other bits as they were.
  // ath79_reset_base has to be set up before a record gets here.
  volatile u32 *r = (volatile u32 *)(uintptr_t)(ath79_reset_base + AR933X_RESET_REG_BOOTSTRAP);
  *r = *r | 0x40000;
  (void)*r;
}

constexpr led_gpio_desc antminer_s3_leds[] = {led("antminer-s3:green:wlan", gpio_num{0}, kActiveHigh),
                                              led("antminer-s3:green:system", gpio_num{17}, kActiveHigh),
                                              led("antminer-s3:yellow:lan", gpio_num{22}, kActiveHigh)};
// The 264 belongs with the 88 that antminer_s3_board passes to buttons_every: it is three times
// that figure. Change one and the ratio between them moves too.
constexpr polled_button_desc antminer_s3_buttons[] = {key("reset", gpio_num{11}, kKeyRestart, kActiveHigh, 264)};
constexpr led_gpio_desc antrouter_r1_leds[] = {led("antrouter-r1:green:wlan", gpio_num{0}, kActiveHigh),
                                               led("antrouter-r1:green:system", gpio_num{22}, kActiveHigh)};
// Here the pair is 176 and the 44 in antrouter_r1_board, a ratio of four where the Antminer S3 has
// three, so the two boards cannot share one table.
constexpr polled_button_desc antrouter_r1_buttons[] = {
    key("reset", gpio_num{11}, kKeyRestart, kActiveHigh, 176)};

constexpr led_gpio_desc yun_leds[] = {led("arduino:white:usb", gpio_num{1}, kActiveHigh),
                                      led("arduino:blue:wlan", gpio_num{0}, kActiveHigh)};
// No polarity is passed, so the default of key() applies. Tables such as reset_buttons name
// kActiveHigh outright; a change to that default would reach this table and the others that leave
// the argument out, but not those.
constexpr polled_button_desc yun_buttons[] = {key("configuration button", gpio_num{20}, kKeyWps)};
constexpr led_gpio_desc bsb_leds[] = {led("bsb:red:sys", gpio_num{27}, kActiveLow)};
constexpr polled_button_desc bsb_buttons[] = {key("reset button", gpio_num{11}, kKeyRestart)};
constexpr led_gpio_desc carambola2_leds[] = {led("carambola2:green:wlan", gpio_num{0}, kActiveLow),
                                             led("carambola2:orange:eth0", gpio_num{14}, kActiveHigh),
                                             led("carambola2:orange:eth1", gpio_num{13}, kActiveHigh)};
constexpr polled_button_desc carambola2_buttons[] = {key("jumpstart button", gpio_num{11}, kKeyWps)};
constexpr led_gpio_desc dlan_hotspot_leds[] = {led("devolo:green:wifi", gpio_num{0}, kActiveHigh)};
constexpr polled_button_desc dlan_hotspot_buttons[] = {key("Reset button", gpio_num{11}, kKeyRestart, kActiveHigh),
                                                       key("Pairing button", gpio_num{12}, kKeyButton0, kActiveHigh),
                                                       key("WLAN button", gpio_num{21}, kKeyWps, kActiveHigh)};
constexpr led_gpio_desc dragino2_leds[] = {
    led("dragino2:red:wlan", gpio_num{0}, kActiveHigh), led("dragino2:red:wan", gpio_num{17}, kActiveLow),
    led("dragino2:red:lan", gpio_num{13}, kActiveLow), led("dragino2:red:system", gpio_num{28}, kActiveHigh)};
constexpr polled_button_desc dragino2_buttons[] = {key("jumpstart button", gpio_num{11}, kKeyWps),
                                                   key("reset button", gpio_num{12}, kKeyRestart)};
constexpr led_gpio_desc el_m150_leds[] = {led("easylink:green:system", gpio_num{27}, kActiveLow)};
// The same three GPIOs as gs_oolite_buttons, but only the reset key passes kActiveHigh; the other
// two take the default of key(). The tables are therefore not interchangeable.
constexpr polled_button_desc el_m150_buttons[] = {key("reset", gpio_num{11}, kKeyRestart, kActiveHigh),
                                                  key("BTN_6", gpio_num{6}, kKeyButton6),
                                                  key("BTN_7", gpio_num{7}, kKeyButton7)};
constexpr led_gpio_desc ew_dorin_leds[] = {led("dorin:green:led21", gpio_num{21}, kActiveLow),
                                           led("dorin:green:led22", gpio_num{22}, kActiveLow),
                                           led("dorin:green:status", gpio_num{23}, kActiveLow)};
constexpr polled_button_desc ew_dorin_buttons[] = {key("jumpstart button", gpio_num{11}, kKeyWps),
                                                   key("reset button", gpio_num{6}, kKeyRestart, kActiveHigh)};
constexpr led_gpio_desc gl_ar150_leds[] = {led("gl-ar150:wlan", gpio_num{0}, kActiveHigh),
                                           led("gl-ar150:lan", gpio_num{13}, kActiveHigh),
                                           led_on("gl-ar150:wan", gpio_num{15}, kActiveHigh)};
constexpr polled_button_desc gl_ar150_buttons[] = {key("BTN_7", gpio_num{7}, kKeyButton7, kActiveHigh),
                                                   key("BTN_8", gpio_num{8}, kKeyButton8, kActiveHigh),
                                                   key("reset", gpio_num{11}, kKeyRestart, kActiveHigh)};
constexpr led_gpio_desc gl_ar300_leds[] = {led("gl-ar300:wlan", gpio_num{13}, kActiveLow),
                                           led("gl-ar300:wan", gpio_num{14}, kActiveLow)};
constexpr polled_button_desc gl_ar300_buttons[] = {key("reset", gpio_num{16}, kKeyRestart)};
constexpr led_gpio_desc gl_ar300m_leds[] = {led_on("gl-ar300m:usb", gpio_num{2}, kActiveHigh),
                                            led("gl-ar300m:wlan", gpio_num{14}, kActiveLow),
                                            led("gl-ar300m:lan", gpio_num{13}, kActiveLow),
                                            led_on("gl-ar300m:system", gpio_num{12}, kActiveLow)};
constexpr polled_button_desc gl_ar300m_buttons[] = {key("reset", gpio_num{3}, kKeyRestart),
                                                    key("button right", gpio_num{0}, kKeyButton0, kActiveHigh),
                                                    key("button left", gpio_num{1}, kKeyButton1, kActiveHigh)};
constexpr led_gpio_desc domino_leds[] = {
    led("gl-domino:blue:wlan", gpio_num{0}, kActiveHigh),  led("gl-domino:red:wan", gpio_num{17}, kActiveLow),
    led("gl-domino:white:usb", gpio_num{1}, kActiveHigh),  led("gl-domino:green:lan1", gpio_num{13}, kActiveHigh),
    led("gl-domino:yellow:wps", gpio_num{26}, kActiveLow), led("gl-domino:orange:sys", gpio_num{27}, kActiveLow)};
constexpr polled_button_desc domino_buttons[] = {key("reset", gpio_num{11}, kKeyRestart, kActiveHigh),
                                                 key("wps", gpio_num{20}, kKeyWps, kActiveHigh)};
constexpr led_gpio_desc gl_mifi_leds[] = {led("gl-mifi:wan", gpio_num{27}, kActiveHigh),
                                          led("gl-mifi:lan", gpio_num{16}, kActiveHigh),
                                          led("gl-mifi:wlan", gpio_num{1}, kActiveHigh),
                                          led("gl-mifi:net", gpio_num{0}, kActiveHigh),
                                          led("gl-mifi:3gcontrol", gpio_num{7}, kActiveHigh)};
constexpr led_gpio_desc hiwifi_hc6361_leds[] = {led("hiwifi:blue:wlan-2p4", gpio_num{0}, kActiveLow),
                                                led("hiwifi:blue:system", gpio_num{1}, kActiveLow),
                                                led("hiwifi:blue:internet", gpio_num{27}, kActiveLow)};
constexpr polled_button_desc hiwifi_hc6361_buttons[] = {key("reset", gpio_num{11}, kKeyRestart)};
constexpr led_gpio_desc hornet_ub_leds[] = {led("alfa:blue:lan", gpio_num{13}, kActiveHigh),
                                            led("alfa:blue:usb", gpio_num{1}, kActiveHigh),
                                            led("alfa:blue:wan", gpio_num{17}, kActiveLow),
                                            led("alfa:blue:wlan", gpio_num{0}, kActiveHigh),
                                            led("alfa:blue:wps", gpio_num{27}, kActiveLow)};
constexpr polled_button_desc hornet_ub_buttons[] = {key("WPS button", gpio_num{11}, kKeyWps, kActiveHigh),
                                                    key("Reset button", gpio_num{12}, kKeyRestart)};
constexpr led_gpio_desc tellstick_leds[] = {
    led("tellstick:white:system", gpio_num{27}, kActiveHigh), led("tellstick:blue:status", gpio_num{0}, kActiveHigh),
    led("tellstick:red:status", gpio_num{14}, kActiveHigh),   led("tellstick:green:status", gpio_num{15}, kActiveHigh),
    led("tellstick:green:lan", gpio_num{16}, kActiveHigh),    led("tellstick:orange:lan", gpio_num{17}, kActiveHigh)};
constexpr led_gpio_desc tube2h_leds[] = {
    led("alfa:blue:lan", gpio_num{17}, kActiveLow), led("alfa:red:signal1", gpio_num{27}, kActiveLow),
    led("alfa:orange:signal2", gpio_num{13}, kActiveHigh), led("alfa:green:signal3", gpio_num{1}, kActiveHigh),
    led("alfa:green:signal4", gpio_num{0}, kActiveHigh)};
constexpr polled_button_desc tube2h_buttons[] = {key("Reset button", gpio_num{12}, kKeyRestart)};
constexpr led_gpio_desc weio_leds[] = {led_on("weio:green:sta", gpio_num{1}, kActiveLow),
                                       led_on("weio:green:ap", gpio_num{16}, kActiveLow)};
constexpr polled_button_desc weio_buttons[] = {key("ap button", gpio_num{20}, kKeyButton0),
                                               key("soft-reset button", gpio_num{23}, kKeyButton1)};
constexpr led_gpio_desc wrtnode2q_leds[] = {led("wrtnode2q:green:status", gpio_num{13}, kActiveLow),
                                            led("wrtnode2q:green:wlan", gpio_num{12}, kActiveLow)};
constexpr polled_button_desc wrtnode2q_buttons[] = {key("WPS button", gpio_num{17}, kKeyWps)};

// GL-AR300M: NOR on chip select 0 with the default parsers, the SPI NAND
// (whose driver is a module) on chip select 1.
constexpr u32 gl_ar300m_spi_hz = 25000000;
// The SPI core ties an entry to a controller by bus number, so bus_num has to equal the one in
// gl_ar300m_spi_data. The modalias picks the driver, and chip_select has to stay below the
// controller's num_chipselect: 0 and 1 fit under 2.
const spi_board_info gl_ar300m_spi_info[] = {
    {.modalias = "m25p80",
     .platform_data = nullptr,
     .controller_data = nullptr,
     .irq = 0,
     .max_speed_hz = gl_ar300m_spi_hz,
     .bus_num = 0,
     .chip_select = 0,
     .mode = SPI_MODE_0},
    {.modalias = "ath79-spinand",
     .platform_data = nullptr,
     .controller_data = nullptr,
     .irq = 0,
     .max_speed_hz = gl_ar300m_spi_hz,
     .bus_num = 0,
     .chip_select = 1,
     .mode = SPI_MODE_0},
};
// Raise num_chipselect together with any entry added to gl_ar300m_spi_info on a higher chip
// select. cs_gpios is null because neither of the two selects is given as a GPIO here.
ath79_spi_platform_data gl_ar300m_spi_data = {.bus_num = 0, .num_chipselect = 2, .cs_gpios = nullptr};

// A zero udelay and timeout leave the i2c-gpio driver on its own defaults. With the open-drain
// flags at zero the driver releases a line by turning it into an input, and with
// scl_is_output_only at zero it can read the clock back, so a slave may stretch it.
const i2c_gpio_pdata weio_i2c_gpio_data = {.sda_pin = 18,
                                           .scl_pin = 19,
                                           .udelay = 0,
                                           .timeout = 0,
                                           .sda_is_open_drain = 0,
                                           .scl_is_open_drain = 0,
                                           .scl_is_output_only = 0};

// ---- the records -------------------------------------------------------------

// A port addressed from the base + k, and the radio on the base.
constexpr board_step hb_eth(int id, int k) { return eth(eth_port(id).address(mac_stored(hb_mac_base, k))); }
// Calibration data and address come from two different places in flash: the data from 0xbfff1000,
// the address from 0xbf01fc00. Boards whose radio address sits inside the calibration block must
// not use this step but name hb_wmac_mac themselves.
constexpr board_step hb_soc_wmac = wmac(hb_wmac_cal, mac_at(hb_mac_base));

// The offsets keep the three interfaces apart: with a stored base ending in 10 (hex), eth0 ends in
// 11, eth1 in 0f and the radio in 10. The record is __initconst and goes away after boot, so
// nothing that runs later may keep a pointer into it.
__initconst constexpr board_step antminer_s1_board[] = {
    gmac_ar933x(false, false),         leds(antminer_s1_leds), buttons(reset_buttons), usb_power_on(gpio_num{26}), usb(),
    flash(&tplink_flash_data), mdio_bus(kMdio0),            hb_eth(0, 1),           hb_eth(1, -1),    hb_soc_wmac,
};
// One port only, on the base minus one, so that it differs from the radio, which has the base
// itself.
__initconst constexpr board_step el_mini_board[] = {
    flash(&tplink_flash_data), leds(el_mini_leds), buttons(reset_buttons), usb_power_on(gpio_num{8}), usb(),
    mdio_bus(kMdio0),               hb_eth(0, -1),      hb_soc_wmac,
};
// Both ports carry the base itself.
__initconst constexpr board_step gl_inet_board[] = {
    gmac_ar933x(false, false), flash(&tplink_flash_data), leds(gl_inet_leds), buttons(reset_buttons), usb(),
    mdio_bus(kMdio0),       hb_eth(0, 0),              hb_eth(1, 0),       hb_soc_wmac,
};
// Port 1 comes before port 0, the other way round from the Antminer S1. The offsets go with the
// port number and not with the position: eth1 still has the base minus one and eth0 the base plus
// one.
__initconst constexpr board_step minibox_v1_board[] = {
    leds(minibox_v1_leds), buttons(reset_buttons), usb(),       flash(&tplink_flash_data),
    mdio_bus(kMdio0),           hb_eth(1, -1),          hb_eth(0, 1), hb_soc_wmac,
};
// The same steps in the same order as the MiniBox record, with other LED and button tables.
__initconst constexpr board_step gs_oolite_board[] = {
    leds(gs_oolite_leds), buttons(gs_oolite_buttons), usb(),       flash(&tplink_flash_data),
    mdio_bus(kMdio0),          hb_eth(1, -1),              hb_eth(0, 1), hb_soc_wmac,
};
// Differs from el_mini_board in the LED table alone; USB power on GPIO 8 and the port on the base
// minus one are the same.
__initconst constexpr board_step onion_omega_board[] = {
    flash(&tplink_flash_data), leds(onion_omega_leds), buttons(reset_buttons), usb_power_on(gpio_num{8}), usb(),
    mdio_bus(kMdio0),               hb_eth(0, -1),          hb_soc_wmac,
};
__initconst constexpr board_step som9331_board[] = {
    gmac_ar933x(true, true), gpio_func(0, 0xf8), flash(&tplink_flash_data), leds(som9331_leds), buttons(reset_buttons),
    usb(),             mdio_bus(kMdio0),        hb_eth(1, -1),             hb_eth(0, 0),       hb_soc_wmac,
};

// The Antminer S3 and Antrouter R1: the S1's layout with their own LEDs,
// button timing and USB power line.
__initconst constexpr board_step antminer_s3_board[] = {
    gmac_ar933x(false, false),         leds(antminer_s3_leds), buttons_every(88, antminer_s3_buttons),
    usb_power_on(gpio_num{26}),          usb(),                  flash(&tplink_flash_data),
    mdio_bus(kMdio0),               hb_eth(0, 1),           hb_eth(1, -1),
    hb_soc_wmac,
};
__initconst constexpr board_step antrouter_r1_board[] = {
    gmac_ar933x(false, false),         leds(antrouter_r1_leds), buttons_every(44, antrouter_r1_buttons),
    usb_power_on(gpio_num{18}),          usb(),                   flash(&tplink_flash_data),
    mdio_bus(kMdio0),               hb_eth(0, 1),            hb_eth(1, -1),
    hb_soc_wmac,
};

// The address in the OTP memory, else the calibration block's own, which
// the radio then gets with the block; with the OTP one the radio gets
// neither. The ports' addresses are made from it.
__initdata u8 otp_mac[6], otp_mac0[6], otp_mac1[6];
// Whichever way it returns, the radio has been added and otp_mac holds the address to derive the
// ports from, so callers need not know which source was used. It must run before anything reads
// otp_mac, which starts out as zeros.
void __init otp_wmac() {
  if (ath79_otp_find_mac(otp_mac)) {
    ath79_add_wmac(nullptr, nullptr);
    return;
  }
  // hb_wmac_mac lies two bytes into the block at hb_wmac_cal, so a single block supplies both the
  // data and the address.
  ath79_add_wmac(flash_at(hb_wmac_cal), flash_at(hb_wmac_mac));
  // All six bytes are replaced, so nothing a failed search may have put into otp_mac survives into
  // the port addresses.
  memcpy(otp_mac, flash_at(hb_wmac_mac), 6);
}

// The EmbWir-Dorin boards: eth1 on the OTP (or calibration) address with
// bit 6 of its fourth byte set; the router also has eth0 with bits 6 and 7
// cleared.
void __init ew_dorin_radio() {
  // This also registers the radio, which is why the records that call this function have no wmac
  // step; adding one would register it a second time.
  otp_wmac();
  memcpy(otp_mac1, otp_mac, 6);
  // A fourth byte of 12 (hex) becomes 52, and one that is 52 already stays so.
  otp_mac1[3] |= 0x40;
  memcpy(otp_mac0, otp_mac, 6);
  // The complement is worked out as an int, and the cast brings it back to the byte mask 3f: d2
  // becomes 12. As bit 6 is set for eth1 and clear for eth0, the two ports can never end up with
  // the same address.
  otp_mac0[3] &= (u8)~0xc0;
}
// The call has to stand before the eth step. The record is a compile-time constant and can only
// refer to the buffer otp_mac1, whose contents exist once ew_dorin_radio has run. otp_mac0 is
// filled as well but not used by this board.
__initconst constexpr board_step ew_dorin_board[] = {
    flash(&m25p80_flash_data),
    usb(),
    call(ew_dorin_radio),
    mdio_bus(kMdio0),
    eth(eth_port(1).address(mac_copy(otp_mac1))),
    leds(ew_dorin_leds),
    buttons(ew_dorin_buttons),
};
// Both ports depend on the earlier call, eth1 through otp_mac1 and eth0 through otp_mac0. This
// record also has a gmac_ar933x step, which the single-port one lacks.
__initconst constexpr board_step ew_dorin_router_board[] = {
    flash(&m25p80_flash_data),
    usb(),
    call(ew_dorin_radio),
    gmac_ar933x(true, true),
    mdio_bus(kMdio0),
    eth(eth_port(1).address(mac_copy(otp_mac1))),
    eth(eth_port(0).address(mac_copy(otp_mac0))),
    leds(ew_dorin_leds),
    buttons(ew_dorin_buttons),
};

// The Yun: eth1 on the OTP (or calibration) address with bit 3 of its
// fourth byte cleared, eth0 with it set.
void __init yun_radio() {
  // As on the Dorin boards, this call adds the radio too, so yun_board has no wmac step, and it
  // has to come before the copies.
  otp_wmac();
  memcpy(otp_mac1, otp_mac, 6);
  // The mask is f7. From a fourth byte of 5c (hex) eth1 gets 54.
  otp_mac1[3] &= (u8)~0x08;
  memcpy(otp_mac0, otp_mac, 6);
  // With the same 5c eth0 keeps 5c. One bit decides between the ports, so they always differ, and
  // one of them always equals otp_mac.
  otp_mac0[3] |= 0x08;
}
// GPIO 7 is requested and given back again: GPIO 21 drives the first
// output enable. A line this set-up did not get is not its to free.
void __init yun_lines() {
  ath79_gpio_func2_update(0x200, 0);
  printk("Setting DogStick2 GPIO\n");
  // Has to come before the four requests below, so that bit 18 is in force when the first line is
  // claimed.
  bootstrap_set_bit18();
  // gpio_request_one returns zero on success, so the first branch is the failure. A success makes
  // the line an output, drives it low and exports it to sysfs in one go.
  if (gpio_request_one(7, GPIOF_OUT_INIT_LOW | GPIOF_EXPORT, "OE-1")) {
    pr_err("Error setting GPIO OE\n");
  } else {
    // The request is undone in reverse: the sysfs entry goes while the line is still held, then
    // the line itself is given back.
    gpiod_unexport(gpio_to_desc(7));
    gpio_free(7);
  }
  // From here on the lines stay requested and low. A failure is only logged and the next line is
  // still tried, so one busy GPIO does not keep the others from being set.
  if (gpio_request_one(21, GPIOF_OUT_INIT_LOW | GPIOF_EXPORT, "OE-1")) pr_err("Error setting GPIO OE\n");
  // This line comes between the two output enables, so the order of the requests is 21, 23, 22 and
  // does not follow the GPIO numbers.
  if (gpio_request_one(23, GPIOF_OUT_INIT_LOW | GPIOF_EXPORT, "UART-ENA"))
    pr_err("Error setting GPIO Uart Enable\n");
  if (gpio_request_one(22, GPIOF_OUT_INIT_LOW | GPIOF_EXPORT, "OE-2")) pr_err("Error setting GPIO OE2\n");
}
// yun_radio stands ahead of the eth steps because it fills the buffers they read. yun_lines comes
// last, after both changes to the pin functions; 0x8000001 is bits 27 and 0.
__initconst constexpr board_step yun_board[] = {
    flash(&m25p80_flash_data),
    call(yun_radio),
    mdio_bus(kMdio0),
    eth(eth_port(1).address(mac_copy(otp_mac1))),
    eth(eth_port(0).address(mac_copy(otp_mac0))),
    leds(yun_leds),
    buttons(yun_buttons),
    usb(),
    gpio_func(0, 0xf8),
    gpio_func(0x8000001, 0),
    call(yun_lines),
};

// The radio has the stored address and the ports count up from it: with an ending of 10 (hex),
// eth0 gets 11 and eth1 gets 12.
__initconst constexpr board_step bsb_board[] = {
    gmac_ar933x(false, false),
    leds(bsb_leds),
    buttons(bsb_buttons),
    usb(),
    flash(&m25p80_flash_data),
    mdio_bus(kMdio0),
    eth(eth_port(0).address(mac_stored(hb_art_mac, 1))),
    eth(eth_port(1).address(mac_stored(hb_art_mac, 2))),
    wmac(hb_wmac_cal, mac_at(hb_art_mac)),
};

// No arithmetic on addresses: three stored ones are used as they are, eth0 from the start of the
// area, eth1 from six bytes further on, and the radio's from inside its calibration block.
__initconst constexpr board_step carambola2_board[] = {
    flash(&m25p80_flash_data),
    wmac(hb_wmac_cal, mac_at(hb_wmac_mac)),
    gmac_ar933x(true, true),
    mdio_bus(kMdio0),
    eth(eth_port(1).address(mac_stored(hb_art_mac2))),
    eth(eth_port(0).address(mac_stored(hb_art_mac))),
    gpio_func(0, 0xf8),
    leds(carambola2_leds),
    buttons(carambola2_buttons),
    usb(),
};

// The three PLC lines are set in the order power high, reset low, LEDs low, before USB and
// Ethernet are registered. The port addresses are counted from the radio's own, plus one and plus
// two, and not from the start of the calibration area.
__initconst constexpr board_step dlan_hotspot_board[] = {
    gmac_ar933x(false, false),
    leds(dlan_hotspot_leds),
    buttons(dlan_hotspot_buttons),
    gpio_out(gpio_num{22}, GPIOF_OUT_INIT_HIGH | GPIOF_EXPORT, "PLC power"),
    gpio_out(gpio_num{20}, GPIOF_OUT_INIT_LOW | GPIOF_EXPORT, "PLC reset"),
    gpio_out(gpio_num{18}, GPIOF_OUT_INIT_LOW | GPIOF_EXPORT, "PLC LEDs"),
    usb(),
    flash(&m25p80_flash_data),
    mdio_bus(kMdio0),
    eth(eth_port(0).address(mac_stored(hb_wmac_mac, 1))),
    eth(eth_port(1).address(mac_stored(hb_wmac_mac, 2))),
    wmac(hb_wmac_cal, mac_at(hb_wmac_mac)),
};

__initconst constexpr board_step dragino2_board[] = {
    flash(&m25p80_flash_data),
    wmac(hb_wmac_cal, mac_at(hb_wmac_mac)),
    mdio_bus(kMdio0),
    gpio_func(0, 0xf8),
    eth(eth_port(1).address(mac_stored(hb_art_mac2))),
    eth(eth_port(0).address(mac_stored(hb_art_mac))),
    call(bootstrap_set_bit18),
    leds(dragino2_leds),
    buttons(dragino2_buttons),
    usb(),
};

// Same address layout as the Antminer S1, eth0 one above the base and eth1 one below, but with USB
// power on GPIO 8.
__initconst constexpr board_step el_m150_board[] = {
    gmac_ar933x(false, false),         leds(el_m150_leds), buttons(el_m150_buttons), usb_power_on(gpio_num{8}), usb(),
    flash(&tplink_flash_data), mdio_bus(kMdio0),        hb_eth(0, 1),             hb_eth(1, -1),   hb_soc_wmac,
};

// The GL boards that give both ports and the radio the address at the
// start of the calibration area.
__initconst constexpr board_step gl_ar933x_ports[] = {
    mdio_bus(kMdio0),
    eth(eth_port(0).address(mac_stored(hb_art_mac))),
    eth(eth_port(1).address(mac_stored(hb_art_mac))),
    wmac(hb_wmac_cal, mac_at(hb_art_mac)),
};
// steps() takes in gl_ar933x_ports, which the Domino and the GL-MiFi use as well, so a change to
// that list reaches all three boards. As the list ends the record, flash, LEDs and USB come before
// the ports.
__initconst constexpr board_step gl_ar150_board[] = {
    gmac_ar933x(false, false), flash(&m25p80_flash_data), leds(gl_ar150_leds), buttons(gl_ar150_buttons),
    usb_power_on(gpio_num{6}),   usb(),                     steps(gl_ar933x_ports),
};
__initconst constexpr board_step domino_board[] = {
    gmac_ar933x(false, false), flash(&m25p80_flash_data), leds(domino_leds), buttons(domino_buttons),
    usb_power_on(gpio_num{6}),   usb(),                     steps(gl_ar933x_ports),
};
// Unlike the other two users of gl_ar933x_ports, this board has no USB power step, and it takes
// the common reset_buttons.
__initconst constexpr board_step gl_mifi_board[] = {
    gmac_ar933x(false, false), flash(&m25p80_flash_data), leds(gl_mifi_leds), buttons(reset_buttons),
    usb(),             steps(gl_ar933x_ports),
};

// The PHY mask has one bit per address: 0x10 is 1 << 4, so eth0 uses the PHY at address 4, the one
// also passed to switch_phy4. eth0 names MDIO bus 1 because that is the only bus this record
// registers. Both ports and the radio share one address.
__initconst constexpr board_step gl_ar300_board[] = {
    flash(&m25p80_flash_data),
    leds(gl_ar300_leds),
    buttons(gl_ar300_buttons),
    usb(),
    mdio_bus(kMdio1),
    eth(eth_port(0).if_mode(PHY_INTERFACE_MODE_MII).phy_mask(0x10).mdio(1).address(mac_stored(hb_art_mac))),
    eth(eth_port(1).if_mode(PHY_INTERFACE_MODE_GMII).address(mac_stored(hb_art_mac))),
    wmac(hb_wmac_cal, mac_at(hb_art_mac)),
    switch_phy4(0x10),
};

// spi_devices stands where other records have a flash step, as there are two chips to describe.
// Speed and duplex are given outright, 100 for eth0 and 1000 for eth1, both full duplex. Unlike on
// the GL-AR300, each port and the radio have a stored address of their own.
__initconst constexpr board_step gl_ar300m_board[] = {
    gpio_func(0x2, 0),
    spi_devices(&gl_ar300m_spi_data, gl_ar300m_spi_info),
    leds(gl_ar300m_leds),
    buttons(gl_ar300m_buttons),
    mdio_bus(kMdio0),
    eth(eth_port(0)
            .if_mode(PHY_INTERFACE_MODE_MII)
            .phy_mask(0x10)
            .link(SPEED_100)
            .full_duplex()
            .address(mac_stored(hb_art_mac))),
    eth(eth_port(1).if_mode(PHY_INTERFACE_MODE_GMII).link(SPEED_1000).full_duplex().address(mac_stored(hb_art_mac2))),
    wmac(hb_wmac_cal, mac_at(hb_wmac_mac)),
    usb(),
    pci(),
    switch_phy4(0x10),
};

// The factory text's address, bounded here: the flash holds no terminator
// of its own past the line. eth1 takes it, eth0 the next one.
__initdata u8 hiwifi_mac[6];
// Always leaves six usable bytes in hiwifi_mac, parsed or fallback, so the steps after it need no
// check of their own.
void __init hiwifi_hc6361_mac() {
  char text[40];
  // Copies 39 bytes and leaves the fortieth for the terminator. The line needs 27 characters, 10
  // for the text up to the address and 17 for the address, so it fits with room to spare.
  memcpy(text, flash_at(0xbf010180), sizeof text - 1);
  text[sizeof text - 1] = '\0';
  u8 *mac = hiwifi_mac;
  // Each field takes at most two hex digits into one byte. Only a result of 6 counts: a line that
  // breaks off after three pairs returns 3, with three bytes of mac already written.
  if (sscanf(text, "fac_mac = %2hhx:%2hhx:%2hhx:%2hhx:%2hhx:%2hhx", &mac[0], &mac[1], &mac[2], &mac[3],
             &mac[4], &mac[5]) != 6) {
    pr_warn("Parsing MAC address failed.\n");
    // Replaces all six bytes, including those a partial parse has filled. eth1 and the radio then
    // use 00:ba:be:00:00:00 and eth0 00:ba:be:00:00:01; every unit without a readable line gets
    // this same set. The first byte is even, so the address is a unicast one.
    static const u8 fallback[6] = {0x00, 0xba, 0xbe, 0x00, 0x00, 0x00};
    memcpy(mac, fallback, 6);
  }
}
// The gpio_func arguments are the other way round from the (0, 0xf8) of other records. The call
// has to stand before the eth and wmac steps, which all read hiwifi_mac; eth1 and the radio carry
// the same address.
__initconst constexpr board_step hiwifi_hc6361_board[] = {
    gmac_ar933x(false, false),
    flash(&m25p80_flash_data),
    gpio_func(0xf8, 0),
    leds(hiwifi_hc6361_leds),
    buttons(hiwifi_hc6361_buttons),
    usb_power_on(gpio_num{20}),
    usb(),
    call(hiwifi_hc6361_mac),
    mdio_bus(kMdio0),
    eth(eth_port(1).address(mac_copy(hiwifi_mac))),
    eth(eth_port(0).address(mac_found(hiwifi_mac, 1))),
    wmac(hb_wmac_cal, mac_found(hiwifi_mac)),
};

__initconst constexpr board_step hornet_ub_board[] = {
    gpio_func(0, 0xf8),
    call(bootstrap_set_bit18),
    usb_power_on(gpio_num{26}),
    gpio_out(gpio_num{28}, GPIOF_OUT_INIT_HIGH | GPIOF_EXPORT, "external LNA0"),
    flash(&m25p80_flash_data),
    leds(hornet_ub_leds),
    buttons(hornet_ub_buttons),
    mdio_bus(kMdio0),
    eth(eth_port(1).address(mac_stored(hb_art_mac))),
    eth(eth_port(0).address(mac_stored(hb_art_mac2))),
    wmac(hb_wmac_cal),
    usb(),
};

// eth0 on the stored base itself; the radio one up in the fourth byte,
// which wraps without carrying into the third.
__initdata u8 tellstick_mac[6], tellstick_wmac_mac[6];
void __init tellstick_znet_lite_macs() {
  memcpy(tellstick_mac, flash_at(hb_mac_base), 6);
  memcpy(tellstick_wmac_mac, tellstick_mac, 6);
  // The sum is an int and the cast cuts it back to a byte: 3a (hex) becomes 3b, and ff becomes 00
  // with the byte before it untouched. The result never equals the old value, so the radio and
  // eth0 always differ.
  tellstick_wmac_mac[3] = (u8)(tellstick_wmac_mac[3] + 1);
}
// The call stands before the eth and wmac steps because it fills the two buffers they take their
// addresses from. GPIO 13 is driven low and stays requested.
__initconst constexpr board_step tellstick_znet_lite_board[] = {
    gpio_func(0, 0xf8),
    flash(&tplink_flash_data),
    leds(tellstick_leds),
    buttons(reset_buttons),
    gpio_out(gpio_num{13}, GPIOF_OUT_INIT_LOW | GPIOF_EXPORT, "rf433 reset"),
    usb(),
    mdio_bus(kMdio0),
    call(tellstick_znet_lite_macs),
    eth(eth_port(0).address(mac_copy(tellstick_mac))),
    wmac(hb_wmac_cal, mac_found(tellstick_wmac_mac)),
};

__initconst constexpr board_step tube2h_board[] = {
    gpio_func(0, 0xf9),
    call(bootstrap_set_bit18),
    gpio_out(gpio_num{28}, GPIOF_OUT_INIT_HIGH | GPIOF_EXPORT, "external LNA0"),
    wmac(0xbf7f1000),
    flash(&m25p80_flash_data),
    leds(tube2h_leds),
    buttons(tube2h_buttons),
    mdio_bus(kMdio0),
    eth(eth_port(0).address(mac_stored(0xbf7f0006))),
};

// No Ethernet at all: the radio, a bit-banged I2C bus and USB.
void __init weio_i2c_gpio() {
  // The name has to match the i2c-gpio driver for the device to be bound. There are no resources
  // to pass, as the two pins travel in the platform data.
  ath79_register_board_device("i2c-gpio", 0, nullptr, 0, &weio_i2c_gpio_data, sizeof weio_i2c_gpio_data);
}
__initconst constexpr board_step weio_board[] = {
    flash(&m25p80_flash_data),
    wmac(hb_wmac_cal, mac_at(hb_wmac_mac)),
    gpio_func(0, 0xf8),
    call(weio_i2c_gpio),
    leds(weio_leds),
    buttons(weio_buttons),
    usb(),
};

// eth0 on a PHY at address 4 of MDIO bus 0, eth1 on the built-in switch.
constexpr u32 wrtnode2q_mac = 0xbf040000;
// The calibration block lies 0x1000 above the stored address, the same distance as between
// hb_art_mac and hb_wmac_cal. eth0 takes the stored address and eth1 the next one. Both MDIO buses
// are registered ahead of the ports, and the mask 0x10 stands for PHY address 4.
__initconst constexpr board_step wrtnode2q_board[] = {
    flash(&m25p80_flash_data),
    leds(wrtnode2q_leds),
    buttons(wrtnode2q_buttons),
    pci(),
    usb(),
    wmac(0xbf041000),
    mdio_bus(kMdio0),
    mdio_bus(kMdio1),
    eth(eth_port(1).if_mode(PHY_INTERFACE_MODE_GMII).link(SPEED_1000).full_duplex().address(mac_stored(wrtnode2q_mac, 1))),
    eth(eth_port(0)
            .if_mode(PHY_INTERFACE_MODE_MII)
            .phy_mask(0x10)
            .link(SPEED_100)
            .full_duplex()
            .address(mac_stored(wrtnode2q_mac))),
    switch_phy4(0x10),
};

}  // namespace

// These lines stand outside the unnamed namespace, which would give internal linkage to a function
// defined in it. Each pairs a set-up name with its record; a new board needs both the record above
// and a line here.
ATH79_BOARD_SETUP(antminer_s1_setup, antminer_s1_board);
ATH79_BOARD_SETUP(el_mini_setup, el_mini_board);
ATH79_BOARD_SETUP(gl_inet_setup, gl_inet_board);
ATH79_BOARD_SETUP(minibox_v1_setup, minibox_v1_board);
ATH79_BOARD_SETUP(gs_oolite_setup, gs_oolite_board);
ATH79_BOARD_SETUP(onion_omega_setup, onion_omega_board);
ATH79_BOARD_SETUP(som9331_setup, som9331_board);
ATH79_BOARD_SETUP(antminer_s3_setup, antminer_s3_board);
ATH79_BOARD_SETUP(antrouter_r1_setup, antrouter_r1_board);
ATH79_BOARD_SETUP(yun_setup, yun_board);
ATH79_BOARD_SETUP(bsb_setup, bsb_board);
ATH79_BOARD_SETUP(carambola2_setup, carambola2_board);
ATH79_BOARD_SETUP(dlan_hotspot_setup, dlan_hotspot_board);
ATH79_BOARD_SETUP(dragino2_setup, dragino2_board);
ATH79_BOARD_SETUP(el_m150_setup, el_m150_board);
ATH79_BOARD_SETUP(ew_dorin_setup, ew_dorin_board);
ATH79_BOARD_SETUP(ew_dorin_router_setup, ew_dorin_router_board);
ATH79_BOARD_SETUP(gl_ar150_setup, gl_ar150_board);
ATH79_BOARD_SETUP(gl_ar300_setup, gl_ar300_board);
ATH79_BOARD_SETUP(gl_ar300m_setup, gl_ar300m_board);
ATH79_BOARD_SETUP(domino_setup, domino_board);
ATH79_BOARD_SETUP(gl_mifi_setup, gl_mifi_board);
ATH79_BOARD_SETUP(hiwifi_hc6361_setup, hiwifi_hc6361_board);
ATH79_BOARD_SETUP(hornet_ub_setup, hornet_ub_board);
ATH79_BOARD_SETUP(tellstick_znet_lite_setup, tellstick_znet_lite_board);
ATH79_BOARD_SETUP(tube2h_setup, tube2h_board);
ATH79_BOARD_SETUP(weio_setup, weio_board);
ATH79_BOARD_SETUP(wrtnode2q_setup, wrtnode2q_board);
