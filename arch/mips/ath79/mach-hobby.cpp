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
#include "board_helpers.h"

using namespace ath79_board;

namespace {

constexpr u32 hb_mac_base = 0xbf01fc00, hb_wmac_cal = 0xbfff1000;

// A port addressed from the base + k.
void add_eth(int id, int k) {
  ag71xx_platform_data *pd = id ? &ath79_eth1_data : &ath79_eth0_data;
  ath79_mac_with_offset(pd->mac_addr, (const u8 *)(uintptr_t)hb_mac_base, k);
  ath79_add_eth_device(id);
}

void add_soc_wmac() { ath79_add_wmac((const u8 *)(uintptr_t)hb_wmac_cal, (const u8 *)(uintptr_t)hb_mac_base); }

constexpr polled_button_desc reset_buttons[] = {key("reset", 11, kKeyRestart, false)};
constexpr led_gpio_desc antminer_s1_leds[] = {led("antminer-s1:green:system", 23, false),
                                              led("antminer-s1:green:wlan", 0, false)};
constexpr led_gpio_desc el_mini_leds[] = {led("easylink:green:system", 27, true)};
constexpr led_gpio_desc gl_inet_leds[] = {led("gl-inet:red:wlan", 0, false),
                                          led_on("gl-inet:green:lan", 13, false)};
constexpr led_gpio_desc minibox_v1_leds[] = {led("minibox-v1:green:system", 1, true)};
constexpr led_gpio_desc gs_oolite_leds[] = {led("oolite:red:system", 27, true)};
constexpr polled_button_desc gs_oolite_buttons[] = {key("reset", 11, kKeyRestart, false),
                                                    key("BTN_6", 6, kKeyButton6, false),
                                                    key("BTN_7", 7, kKeyButton7, false)};
constexpr led_gpio_desc onion_omega_leds[] = {led("onion:amber:system", 27, true)};
constexpr led_gpio_desc som9331_leds[] = {
    led("som9331:red:wlan", 27, true), led("som9331:orange:wan", 13, false),
    led("som9331:orange:lan1", 14, false), led("som9331:orange:lan2", 16, false),
    led("som9331:blue:system", 0, false)};

}  // namespace

void __init antminer_s1_setup() {
  ath79_gmac_setup_ar933x(0, 0);
  add_leds(antminer_s1_leds);
  add_buttons(reset_buttons);
  usb_power(26);
  ath79_add_usb();
  ath79_add_spi_flash(&tplink_flash_data);
  ath79_add_mdio_bus(0, 0);
  add_eth(0, 1);
  add_eth(1, -1);
  add_soc_wmac();
}

void __init el_mini_setup() {
  ath79_add_spi_flash(&tplink_flash_data);
  add_leds(el_mini_leds);
  add_buttons(reset_buttons);
  usb_power(8);
  ath79_add_usb();
  ath79_add_mdio_bus(0, 0);
  add_eth(0, -1);
  add_soc_wmac();
}

// Both ports carry the base itself.
void __init gl_inet_setup() {
  ath79_gmac_setup_ar933x(0, 0);
  ath79_add_spi_flash(&tplink_flash_data);
  add_leds(gl_inet_leds);
  add_buttons(reset_buttons);
  ath79_add_usb();
  ath79_add_mdio_bus(0, 0);
  add_eth(0, 0);
  add_eth(1, 0);
  add_soc_wmac();
}

void __init minibox_v1_setup() {
  add_leds(minibox_v1_leds);
  add_buttons(reset_buttons);
  ath79_add_usb();
  ath79_add_spi_flash(&tplink_flash_data);
  ath79_add_mdio_bus(0, 0);
  add_eth(1, -1);
  add_eth(0, 1);
  add_soc_wmac();
}

void __init gs_oolite_setup() {
  add_leds(gs_oolite_leds);
  add_buttons(gs_oolite_buttons);
  ath79_add_usb();
  ath79_add_spi_flash(&tplink_flash_data);
  ath79_add_mdio_bus(0, 0);
  add_eth(1, -1);
  add_eth(0, 1);
  add_soc_wmac();
}

void __init onion_omega_setup() {
  ath79_add_spi_flash(&tplink_flash_data);
  add_leds(onion_omega_leds);
  add_buttons(reset_buttons);
  usb_power(8);
  ath79_add_usb();
  ath79_add_mdio_bus(0, 0);
  add_eth(0, -1);
  add_soc_wmac();
}

void __init som9331_setup() {
  ath79_gmac_setup_ar933x(1, 1);
  ath79_gpio_func_update(0, 0xf8);
  ath79_add_spi_flash(&tplink_flash_data);
  add_leds(som9331_leds);
  add_buttons(reset_buttons);
  ath79_add_usb();
  ath79_add_mdio_bus(0, 0);
  add_eth(1, -1);
  add_eth(0, 0);
  add_soc_wmac();
}

// ---- the rest of the family: the Antminer S3, Antrouter R1, EL-M150 and
// TellStick on the TP-Link style flash, and the boards addressed from the
// calibration area, the OTP memory or a factory text line ------------------

namespace {

constexpr u32 hb_art_mac = 0xbfff0000, hb_art_mac2 = 0xbfff0006, hb_wmac_mac = 0xbfff1002;

// A port with the family's defaults and the address `mac`.
void add_eth_mac(int id, const u8 *mac) {
  ag71xx_platform_data *pd = id ? &ath79_eth1_data : &ath79_eth0_data;
  memcpy(pd->mac_addr, mac, 6);
  ath79_add_eth_device(id);
}

// A port addressed from the address stored at `addr`, plus k.
void add_eth_at(int id, u32 addr, int k) {
  ag71xx_platform_data *pd = id ? &ath79_eth1_data : &ath79_eth0_data;
  ath79_mac_with_offset(pd->mac_addr, flash_at(addr), k);
  ath79_add_eth_device(id);
}

// Bit 18 of the bootstrap register, read back so that it holds before the
// lines behind it are requested.
void bootstrap_set_bit18() {
  volatile u32 *r = (volatile u32 *)(uintptr_t)(ath79_reset_base + AR933X_RESET_REG_BOOTSTRAP);
  *r = *r | 0x40000;
  (void)*r;
}

void out_exported(unsigned gpio, bool high, const char *label) {
  (void)gpio_request_one(gpio, (high ? GPIOF_OUT_INIT_HIGH : GPIOF_OUT_INIT_LOW) | GPIOF_EXPORT, label);
}

// The address in the OTP memory, else the calibration block's own, which
// the radio then gets with the block; with the OTP one the radio gets
// neither.
void __init otp_wmac(u8 *mac) {
  if (ath79_otp_find_mac(mac)) {
    ath79_add_wmac(nullptr, nullptr);
    return;
  }
  ath79_add_wmac(flash_at(hb_wmac_cal), flash_at(hb_wmac_mac));
  memcpy(mac, flash_at(hb_wmac_mac), 6);
}

constexpr led_gpio_desc antminer_s3_leds[] = {led("antminer-s3:green:wlan", 0, false),
                                              led("antminer-s3:green:system", 17, false),
                                              led("antminer-s3:yellow:lan", 22, false)};
constexpr polled_button_desc antminer_s3_buttons[] = {ath79_polled_key("reset", 11, kKeyRestart, 264, false)};
constexpr led_gpio_desc antrouter_r1_leds[] = {led("antrouter-r1:green:wlan", 0, false),
                                               led("antrouter-r1:green:system", 22, false)};
constexpr polled_button_desc antrouter_r1_buttons[] = {
    ath79_polled_key("reset", 11, kKeyRestart, 176, false)};

constexpr led_gpio_desc yun_leds[] = {led("arduino:white:usb", 1, false), led("arduino:blue:wlan", 0, false)};
constexpr polled_button_desc yun_buttons[] = {key("configuration button", 20, kKeyWps)};
constexpr led_gpio_desc bsb_leds[] = {led("bsb:red:sys", 27, true)};
constexpr polled_button_desc bsb_buttons[] = {key("reset button", 11, kKeyRestart)};
constexpr led_gpio_desc carambola2_leds[] = {led("carambola2:green:wlan", 0, true),
                                             led("carambola2:orange:eth0", 14, false),
                                             led("carambola2:orange:eth1", 13, false)};
constexpr polled_button_desc carambola2_buttons[] = {key("jumpstart button", 11, kKeyWps)};
constexpr led_gpio_desc dlan_hotspot_leds[] = {led("devolo:green:wifi", 0, false)};
constexpr polled_button_desc dlan_hotspot_buttons[] = {key("Reset button", 11, kKeyRestart, false),
                                                       key("Pairing button", 12, kKeyButton0, false),
                                                       key("WLAN button", 21, kKeyWps, false)};
constexpr led_gpio_desc dragino2_leds[] = {
    led("dragino2:red:wlan", 0, false), led("dragino2:red:wan", 17, true), led("dragino2:red:lan", 13, true),
    led("dragino2:red:system", 28, false)};
constexpr polled_button_desc dragino2_buttons[] = {key("jumpstart button", 11, kKeyWps),
                                                   key("reset button", 12, kKeyRestart)};
constexpr led_gpio_desc el_m150_leds[] = {led("easylink:green:system", 27, true)};
constexpr polled_button_desc el_m150_buttons[] = {key("reset", 11, kKeyRestart, false),
                                                  key("BTN_6", 6, kKeyButton6), key("BTN_7", 7, kKeyButton7)};
constexpr led_gpio_desc ew_dorin_leds[] = {led("dorin:green:led21", 21, true),
                                           led("dorin:green:led22", 22, true),
                                           led("dorin:green:status", 23, true)};
constexpr polled_button_desc ew_dorin_buttons[] = {key("jumpstart button", 11, kKeyWps),
                                                   key("reset button", 6, kKeyRestart, false)};
constexpr led_gpio_desc gl_ar150_leds[] = {led("gl-ar150:wlan", 0, false), led("gl-ar150:lan", 13, false),
                                           led_on("gl-ar150:wan", 15, false)};
constexpr polled_button_desc gl_ar150_buttons[] = {key("BTN_7", 7, kKeyButton7, false),
                                                   key("BTN_8", 8, kKeyButton8, false),
                                                   key("reset", 11, kKeyRestart, false)};
constexpr led_gpio_desc gl_ar300_leds[] = {led("gl-ar300:wlan", 13, true), led("gl-ar300:wan", 14, true)};
constexpr polled_button_desc gl_ar300_buttons[] = {key("reset", 16, kKeyRestart)};
constexpr led_gpio_desc gl_ar300m_leds[] = {led_on("gl-ar300m:usb", 2, false),
                                            led("gl-ar300m:wlan", 14, true), led("gl-ar300m:lan", 13, true),
                                            led_on("gl-ar300m:system", 12, true)};
constexpr polled_button_desc gl_ar300m_buttons[] = {key("reset", 3, kKeyRestart),
                                                    key("button right", 0, kKeyButton0, false),
                                                    key("button left", 1, kKeyButton1, false)};
constexpr led_gpio_desc domino_leds[] = {
    led("gl-domino:blue:wlan", 0, false),  led("gl-domino:red:wan", 17, true),
    led("gl-domino:white:usb", 1, false),  led("gl-domino:green:lan1", 13, false),
    led("gl-domino:yellow:wps", 26, true), led("gl-domino:orange:sys", 27, true)};
constexpr polled_button_desc domino_buttons[] = {key("reset", 11, kKeyRestart, false),
                                                 key("wps", 20, kKeyWps, false)};
constexpr led_gpio_desc gl_mifi_leds[] = {led("gl-mifi:wan", 27, false), led("gl-mifi:lan", 16, false),
                                          led("gl-mifi:wlan", 1, false), led("gl-mifi:net", 0, false),
                                          led("gl-mifi:3gcontrol", 7, false)};
constexpr led_gpio_desc hiwifi_hc6361_leds[] = {led("hiwifi:blue:wlan-2p4", 0, true),
                                                led("hiwifi:blue:system", 1, true),
                                                led("hiwifi:blue:internet", 27, true)};
constexpr polled_button_desc hiwifi_hc6361_buttons[] = {key("reset", 11, kKeyRestart)};
constexpr led_gpio_desc hornet_ub_leds[] = {led("alfa:blue:lan", 13, false), led("alfa:blue:usb", 1, false),
                                            led("alfa:blue:wan", 17, true), led("alfa:blue:wlan", 0, false),
                                            led("alfa:blue:wps", 27, true)};
constexpr polled_button_desc hornet_ub_buttons[] = {key("WPS button", 11, kKeyWps, false),
                                                    key("Reset button", 12, kKeyRestart)};
constexpr led_gpio_desc tellstick_leds[] = {
    led("tellstick:white:system", 27, false), led("tellstick:blue:status", 0, false),
    led("tellstick:red:status", 14, false),   led("tellstick:green:status", 15, false),
    led("tellstick:green:lan", 16, false),    led("tellstick:orange:lan", 17, false)};
constexpr led_gpio_desc tube2h_leds[] = {
    led("alfa:blue:lan", 17, true), led("alfa:red:signal1", 27, true), led("alfa:orange:signal2", 13, false),
    led("alfa:green:signal3", 1, false), led("alfa:green:signal4", 0, false)};
constexpr polled_button_desc tube2h_buttons[] = {key("Reset button", 12, kKeyRestart)};
constexpr led_gpio_desc weio_leds[] = {led_on("weio:green:sta", 1, true), led_on("weio:green:ap", 16, true)};
constexpr polled_button_desc weio_buttons[] = {key("ap button", 20, kKeyButton0),
                                               key("soft-reset button", 23, kKeyButton1)};
constexpr led_gpio_desc wrtnode2q_leds[] = {led("wrtnode2q:green:status", 13, true),
                                            led("wrtnode2q:green:wlan", 12, true)};
constexpr polled_button_desc wrtnode2q_buttons[] = {key("WPS button", 17, kKeyWps)};

// GL-AR300M: NOR on chip select 0 with the default parsers, the SPI NAND
// (whose driver is a module) on chip select 1.
constexpr u32 gl_ar300m_spi_hz = 25000000;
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
ath79_spi_platform_data gl_ar300m_spi_data = {.bus_num = 0, .num_chipselect = 2, .cs_gpios = nullptr};

const i2c_gpio_pdata weio_i2c_gpio_data = {.sda_pin = 18,
                                           .scl_pin = 19,
                                           .udelay = 0,
                                           .timeout = 0,
                                           .sda_is_open_drain = 0,
                                           .scl_is_open_drain = 0,
                                           .scl_is_output_only = 0};

// The PHY-4 flag, with PHY 4 left out of the switch's link poll.
void switch_phy4_unpolled() {
  ath79_switch_data.phy4_mii_en |= 0x80;
  ath79_switch_data.phy_poll_mask = 0x10;
}

// The Antminer S3 and Antrouter R1: the S1's layout with their own LEDs,
// button timing and USB power line.
template <size_t L, size_t B>
void antminer_common_setup(const led_gpio_desc (&leds)[L], const polled_button_desc (&buttons)[B],
                           int poll_ms, unsigned usb_gpio) {
  ath79_gmac_setup_ar933x(0, 0);
  add_leds(leds);
  ath79_add_gpio_keys_polled(-1, poll_ms, (int)B, buttons);
  usb_power(usb_gpio);
  ath79_add_usb();
  ath79_add_spi_flash(&tplink_flash_data);
  ath79_add_mdio_bus(0, 0);
  add_eth(0, 1);
  add_eth(1, -1);
  add_soc_wmac();
}

// The EmbWir-Dorin boards: eth1 on the OTP (or calibration) address with
// bit 6 of its fourth byte set; the router also has eth0 with bits 6 and 7
// cleared.
void __init ew_dorin_common_setup(bool router) {
  ath79_add_spi_flash(&m25p80_flash_data);
  ath79_add_usb();
  u8 mac[6];
  otp_wmac(mac);
  if (router) ath79_gmac_setup_ar933x(1, 1);
  ath79_add_mdio_bus(0, 0);
  u8 mac1[6];
  memcpy(mac1, mac, 6);
  mac1[3] |= 0x40;
  add_eth_mac(1, mac1);
  if (router) {
    mac[3] &= (u8)~0xc0;
    add_eth_mac(0, mac);
  }
  add_leds(ew_dorin_leds);
  add_buttons(ew_dorin_buttons);
}

// The GL boards that give both ports and the radio the address at the
// start of the calibration area.
void __init gl_ar933x_ports() {
  ath79_add_mdio_bus(0, 0);
  add_eth_at(0, hb_art_mac, 0);
  add_eth_at(1, hb_art_mac, 0);
  ath79_add_wmac(flash_at(hb_wmac_cal), flash_at(hb_art_mac));
}

}  // namespace

void __init antminer_s3_setup() { antminer_common_setup(antminer_s3_leds, antminer_s3_buttons, 88, 26); }
void __init antrouter_r1_setup() { antminer_common_setup(antrouter_r1_leds, antrouter_r1_buttons, 44, 18); }

void __init yun_setup() {
  ath79_add_spi_flash(&m25p80_flash_data);
  u8 mac[6];
  otp_wmac(mac);
  ath79_add_mdio_bus(0, 0);
  u8 mac0[6], mac1[6];
  memcpy(mac1, mac, 6);
  mac1[3] &= (u8)~0x08;
  memcpy(mac0, mac, 6);
  mac0[3] |= 0x08;
  add_eth_mac(1, mac1);
  add_eth_mac(0, mac0);
  add_leds(yun_leds);
  add_buttons(yun_buttons);
  ath79_add_usb();
  ath79_gpio_func_update(0, 0xf8);
  ath79_gpio_func_update(0x8000001, 0);
  ath79_gpio_func2_update(0x200, 0);
  printk("Setting DogStick2 GPIO\n");
  bootstrap_set_bit18();
  // GPIO 7 is requested and given back again: GPIO 21 drives the first
  // output enable. A line this set-up did not get is not its to free.
  if (gpio_request_one(7, GPIOF_OUT_INIT_LOW | GPIOF_EXPORT, "OE-1")) {
    pr_err("Error setting GPIO OE\n");
  } else {
    gpiod_unexport(gpio_to_desc(7));
    gpio_free(7);
  }
  if (gpio_request_one(21, GPIOF_OUT_INIT_LOW | GPIOF_EXPORT, "OE-1")) pr_err("Error setting GPIO OE\n");
  if (gpio_request_one(23, GPIOF_OUT_INIT_LOW | GPIOF_EXPORT, "UART-ENA"))
    pr_err("Error setting GPIO Uart Enable\n");
  if (gpio_request_one(22, GPIOF_OUT_INIT_LOW | GPIOF_EXPORT, "OE-2")) pr_err("Error setting GPIO OE2\n");
}

void __init bsb_setup() {
  ath79_gmac_setup_ar933x(0, 0);
  add_leds(bsb_leds);
  add_buttons(bsb_buttons);
  ath79_add_usb();
  ath79_add_spi_flash(&m25p80_flash_data);
  ath79_add_mdio_bus(0, 0);
  add_eth_at(0, hb_art_mac, 1);
  add_eth_at(1, hb_art_mac, 2);
  ath79_add_wmac(flash_at(hb_wmac_cal), flash_at(hb_art_mac));
}

void __init carambola2_setup() {
  ath79_add_spi_flash(&m25p80_flash_data);
  ath79_add_wmac(flash_at(hb_wmac_cal), flash_at(hb_wmac_mac));
  ath79_gmac_setup_ar933x(1, 1);
  ath79_add_mdio_bus(0, 0);
  add_eth_at(1, hb_art_mac2, 0);
  add_eth_at(0, hb_art_mac, 0);
  ath79_gpio_func_update(0, 0xf8);
  add_leds(carambola2_leds);
  add_buttons(carambola2_buttons);
  ath79_add_usb();
}

void __init dlan_hotspot_setup() {
  ath79_gmac_setup_ar933x(0, 0);
  add_leds(dlan_hotspot_leds);
  add_buttons(dlan_hotspot_buttons);
  out_exported(22, true, "PLC power");
  out_exported(20, false, "PLC reset");
  out_exported(18, false, "PLC LEDs");
  ath79_add_usb();
  ath79_add_spi_flash(&m25p80_flash_data);
  ath79_add_mdio_bus(0, 0);
  add_eth_at(0, hb_wmac_mac, 1);
  add_eth_at(1, hb_wmac_mac, 2);
  ath79_add_wmac(flash_at(hb_wmac_cal), flash_at(hb_wmac_mac));
}

void __init dragino2_setup() {
  ath79_add_spi_flash(&m25p80_flash_data);
  ath79_add_wmac(flash_at(hb_wmac_cal), flash_at(hb_wmac_mac));
  ath79_add_mdio_bus(0, 0);
  ath79_gpio_func_update(0, 0xf8);
  add_eth_at(1, hb_art_mac2, 0);
  add_eth_at(0, hb_art_mac, 0);
  bootstrap_set_bit18();
  add_leds(dragino2_leds);
  add_buttons(dragino2_buttons);
  ath79_add_usb();
}

void __init el_m150_setup() {
  ath79_gmac_setup_ar933x(0, 0);
  add_leds(el_m150_leds);
  add_buttons(el_m150_buttons);
  usb_power(8);
  ath79_add_usb();
  ath79_add_spi_flash(&tplink_flash_data);
  ath79_add_mdio_bus(0, 0);
  add_eth(0, 1);
  add_eth(1, -1);
  add_soc_wmac();
}

void __init ew_dorin_setup() { ew_dorin_common_setup(false); }
void __init ew_dorin_router_setup() { ew_dorin_common_setup(true); }

void __init gl_ar150_setup() {
  ath79_gmac_setup_ar933x(0, 0);
  ath79_add_spi_flash(&m25p80_flash_data);
  add_leds(gl_ar150_leds);
  add_buttons(gl_ar150_buttons);
  usb_power(6);
  ath79_add_usb();
  gl_ar933x_ports();
}

void __init gl_ar300_setup() {
  ath79_add_spi_flash(&m25p80_flash_data);
  add_leds(gl_ar300_leds);
  add_buttons(gl_ar300_buttons);
  ath79_add_usb();
  ath79_add_mdio_bus(1, 0);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_MII;
  ath79_eth0_data.phy_mask = 0x10;
  ath79_eth0_data.mii_bus_dev = &ath79_mdio1_device.dev;
  add_eth_at(0, hb_art_mac, 0);
  ath79_eth1_data.phy_if_mode = PHY_INTERFACE_MODE_GMII;
  add_eth_at(1, hb_art_mac, 0);
  ath79_add_wmac(flash_at(hb_wmac_cal), flash_at(hb_art_mac));
  switch_phy4_unpolled();
}

void __init gl_ar300m_setup() {
  ath79_gpio_func_update(0x2, 0);
  (void)ath79_add_spi_controller(&gl_ar300m_spi_data, gl_ar300m_spi_info, ARRAY_SIZE(gl_ar300m_spi_info));
  add_leds(gl_ar300m_leds);
  add_buttons(gl_ar300m_buttons);
  ath79_add_mdio_bus(0, 0);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_MII;
  ath79_eth0_data.phy_mask = 0x10;
  ath79_eth0_data.speed = SPEED_100;
  ath79_eth0_data.duplex = DUPLEX_FULL;
  add_eth_at(0, hb_art_mac, 0);
  ath79_eth1_data.phy_if_mode = PHY_INTERFACE_MODE_GMII;
  ath79_eth1_data.speed = SPEED_1000;
  ath79_eth1_data.duplex = DUPLEX_FULL;
  add_eth_at(1, hb_art_mac2, 0);
  ath79_add_wmac(flash_at(hb_wmac_cal), flash_at(hb_wmac_mac));
  ath79_add_usb();
  (void)ath79_add_pci_controller();
  switch_phy4_unpolled();
}

void __init domino_setup() {
  ath79_gmac_setup_ar933x(0, 0);
  ath79_add_spi_flash(&m25p80_flash_data);
  add_leds(domino_leds);
  add_buttons(domino_buttons);
  usb_power(6);
  ath79_add_usb();
  gl_ar933x_ports();
}

void __init gl_mifi_setup() {
  ath79_gmac_setup_ar933x(0, 0);
  ath79_add_spi_flash(&m25p80_flash_data);
  add_leds(gl_mifi_leds);
  add_buttons(reset_buttons);
  ath79_add_usb();
  gl_ar933x_ports();
}

void __init hiwifi_hc6361_setup() {
  ath79_gmac_setup_ar933x(0, 0);
  ath79_add_spi_flash(&m25p80_flash_data);
  ath79_gpio_func_update(0xf8, 0);
  add_leds(hiwifi_hc6361_leds);
  add_buttons(hiwifi_hc6361_buttons);
  usb_power(20);
  ath79_add_usb();
  // The factory text, bounded here: the flash holds no terminator of its
  // own past the line.
  char text[40];
  memcpy(text, flash_at(0xbf010180), sizeof text - 1);
  text[sizeof text - 1] = '\0';
  u8 mac[6];
  if (sscanf(text, "fac_mac = %2hhx:%2hhx:%2hhx:%2hhx:%2hhx:%2hhx", &mac[0], &mac[1], &mac[2], &mac[3],
             &mac[4], &mac[5]) != 6) {
    pr_warn("Parsing MAC address failed.\n");
    static const u8 fallback[6] = {0x00, 0xba, 0xbe, 0x00, 0x00, 0x00};
    memcpy(mac, fallback, 6);
  }
  ath79_add_mdio_bus(0, 0);
  ath79_mac_with_offset(ath79_eth0_data.mac_addr, mac, 1);
  add_eth_mac(1, mac);
  ath79_add_eth_device(0);
  ath79_add_wmac(flash_at(hb_wmac_cal), mac);
}

void __init hornet_ub_setup() {
  ath79_gpio_func_update(0, 0xf8);
  bootstrap_set_bit18();
  usb_power(26);
  out_exported(28, true, "external LNA0");
  ath79_add_spi_flash(&m25p80_flash_data);
  add_leds(hornet_ub_leds);
  add_buttons(hornet_ub_buttons);
  ath79_add_mdio_bus(0, 0);
  add_eth_at(1, hb_art_mac, 0);
  add_eth_at(0, hb_art_mac2, 0);
  ath79_add_wmac(flash_at(hb_wmac_cal), nullptr);
  ath79_add_usb();
}

// eth0 on the stored base itself; the radio one up in the fourth byte,
// which wraps without carrying into the third.
void __init tellstick_znet_lite_setup() {
  ath79_gpio_func_update(0, 0xf8);
  ath79_add_spi_flash(&tplink_flash_data);
  add_leds(tellstick_leds);
  add_buttons(reset_buttons);
  out_exported(13, false, "rf433 reset");
  ath79_add_usb();
  ath79_add_mdio_bus(0, 0);
  u8 mac[6];
  memcpy(mac, flash_at(hb_mac_base), 6);
  add_eth_mac(0, mac);
  mac[3] = (u8)(mac[3] + 1);
  ath79_add_wmac(flash_at(hb_wmac_cal), mac);
}

void __init tube2h_setup() {
  ath79_gpio_func_update(0, 0xf9);
  bootstrap_set_bit18();
  out_exported(28, true, "external LNA0");
  ath79_add_wmac(flash_at(0xbf7f1000), nullptr);
  ath79_add_spi_flash(&m25p80_flash_data);
  add_leds(tube2h_leds);
  add_buttons(tube2h_buttons);
  ath79_add_mdio_bus(0, 0);
  add_eth_at(0, 0xbf7f0006, 0);
}

// No Ethernet at all: the radio, a bit-banged I2C bus and USB.
void __init weio_setup() {
  ath79_add_spi_flash(&m25p80_flash_data);
  ath79_add_wmac(flash_at(hb_wmac_cal), flash_at(hb_wmac_mac));
  ath79_gpio_func_update(0, 0xf8);
  ath79_register_board_device("i2c-gpio", 0, nullptr, 0, &weio_i2c_gpio_data, sizeof weio_i2c_gpio_data);
  add_leds(weio_leds);
  add_buttons(weio_buttons);
  ath79_add_usb();
}

// eth0 on a PHY at address 4 of MDIO bus 0, eth1 on the built-in switch.
void __init wrtnode2q_setup() {
  ath79_add_spi_flash(&m25p80_flash_data);
  add_leds(wrtnode2q_leds);
  add_buttons(wrtnode2q_buttons);
  (void)ath79_add_pci_controller();
  ath79_add_usb();
  ath79_add_wmac(flash_at(0xbf041000), nullptr);
  ath79_add_mdio_bus(0, 0);
  ath79_add_mdio_bus(1, 0);
  ath79_eth1_data.phy_if_mode = PHY_INTERFACE_MODE_GMII;
  ath79_eth1_data.speed = SPEED_1000;
  ath79_eth1_data.duplex = DUPLEX_FULL;
  add_eth_at(1, 0xbf040000, 1);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_MII;
  ath79_eth0_data.phy_mask = 0x10;
  ath79_eth0_data.speed = SPEED_100;
  ath79_eth0_data.duplex = DUPLEX_FULL;
  add_eth_at(0, 0xbf040000, 0);
  switch_phy4_unpolled();
}
