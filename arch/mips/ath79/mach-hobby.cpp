// Module and hobby boards on the AR933x with its built-in switch and radio,
// here those with a TP-Link style flash: ports and radio addressed from the
// base at 0xbf01fc00, plus or minus one.
#include <veska/gpio.h>
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/platform_device.h>
#include <mips/mach-ath79/ath79.h>
#include <mips/mach-ath79/boards.h>
#include <mips/mach-ath79/dev-board.h>
#include <mips/mach-ath79/dev-eth-mac.h>
#include <mips/mach-ath79/dev-eth.h>
#include <mips/mach-ath79/dev-wmac.h>

namespace {

constexpr u32 kKeyButton6 = 262, kKeyButton7 = 263, kKeyRestart = 408;
constexpr int kDebounceMs = 60, kPollMs = 20;
constexpr u32 hb_mac_base = 0xbf01fc00, hb_wmac_cal = 0xbfff1000;

constexpr led_gpio_desc led(const char *name, unsigned gpio, bool low = false) {
  return ath79_gpio_led(name, gpio, low);
}
constexpr led_gpio_desc led_on(const char *name, unsigned gpio) {
  led_gpio_desc l = led(name, gpio);
  l.default_state = 1;
  return l;
}
constexpr polled_button_desc key(const char *desc, int gpio, u32 code) {
  return ath79_polled_key(desc, gpio, code, kDebounceMs, false);
}
template <size_t N>
void add_leds(const led_gpio_desc (&leds)[N]) {
  ath79_add_leds_gpio(-1, N, leds);
}
template <size_t N>
void add_buttons(const polled_button_desc (&b)[N]) {
  ath79_add_gpio_keys_polled(-1, kPollMs, (int)N, b);
}

const char *const hb_part_probes[] = {"tp-link", nullptr};
const spi_flash_board_data hb_flash_data = {
    .name = nullptr, .parts = nullptr, .nr_parts = 0, .type = "m25p80", .part_probes = hb_part_probes};

// A port addressed from the base + k.
void add_eth(int id, int k) {
  ag71xx_platform_data *pd = id ? &ath79_eth1_data : &ath79_eth0_data;
  ath79_mac_with_offset(pd->mac_addr, (const u8 *)(uintptr_t)hb_mac_base, k);
  ath79_add_eth_device(id);
}

void add_soc_wmac() { ath79_add_wmac((const u8 *)(uintptr_t)hb_wmac_cal, (const u8 *)(uintptr_t)hb_mac_base); }

void usb_power(unsigned gpio) { (void)gpio_request_one(gpio, GPIOF_OUT_INIT_HIGH | GPIOF_EXPORT, "USB power"); }

constexpr polled_button_desc reset_buttons[] = {key("reset", 11, kKeyRestart)};
constexpr led_gpio_desc antminer_s1_leds[] = {led("antminer-s1:green:system", 23), led("antminer-s1:green:wlan", 0)};
constexpr led_gpio_desc el_mini_leds[] = {led("easylink:green:system", 27, true)};
constexpr led_gpio_desc gl_inet_leds[] = {led("gl-inet:red:wlan", 0), led_on("gl-inet:green:lan", 13)};
constexpr led_gpio_desc minibox_v1_leds[] = {led("minibox-v1:green:system", 1, true)};
constexpr led_gpio_desc gs_oolite_leds[] = {led("oolite:red:system", 27, true)};
constexpr polled_button_desc gs_oolite_buttons[] = {key("reset", 11, kKeyRestart), key("BTN_6", 6, kKeyButton6),
                                                    key("BTN_7", 7, kKeyButton7)};
constexpr led_gpio_desc onion_omega_leds[] = {led("onion:amber:system", 27, true)};
constexpr led_gpio_desc som9331_leds[] = {led("som9331:red:wlan", 27, true), led("som9331:orange:wan", 13),
                                          led("som9331:orange:lan1", 14), led("som9331:orange:lan2", 16),
                                          led("som9331:blue:system", 0)};

}  // namespace

void __init antminer_s1_setup() {
  ath79_gmac_setup_ar933x(0, 0);
  add_leds(antminer_s1_leds);
  add_buttons(reset_buttons);
  usb_power(26);
  ath79_add_usb();
  ath79_add_spi_flash(&hb_flash_data);
  ath79_add_mdio_bus(0, 0);
  add_eth(0, 1);
  add_eth(1, -1);
  add_soc_wmac();
}

void __init el_mini_setup() {
  ath79_add_spi_flash(&hb_flash_data);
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
  ath79_add_spi_flash(&hb_flash_data);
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
  ath79_add_spi_flash(&hb_flash_data);
  ath79_add_mdio_bus(0, 0);
  add_eth(1, -1);
  add_eth(0, 1);
  add_soc_wmac();
}

void __init gs_oolite_setup() {
  add_leds(gs_oolite_leds);
  add_buttons(gs_oolite_buttons);
  ath79_add_usb();
  ath79_add_spi_flash(&hb_flash_data);
  ath79_add_mdio_bus(0, 0);
  add_eth(1, -1);
  add_eth(0, 1);
  add_soc_wmac();
}

void __init onion_omega_setup() {
  ath79_add_spi_flash(&hb_flash_data);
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
  ath79_add_spi_flash(&hb_flash_data);
  add_leds(som9331_leds);
  add_buttons(reset_buttons);
  ath79_add_usb();
  ath79_add_mdio_bus(0, 0);
  add_eth(1, -1);
  add_eth(0, 0);
  add_soc_wmac();
}
