// What the board files share: the shorthands their LED, button and flash
// tables are written with, and the set-up steps many boards take alike.
// Most boards wire their LEDs and buttons active low, so that is the
// default here; a board whose lines are active high says so at each record.
#pragma once
#include <veska/mdio-bitbang.h>
#include <veska/platform_device.h>
#include <veska/types.h>
#include <mips/mach-ath79/dev-board.h>
#include "board_desc.h"

namespace ath79_board {

// The input codes the boards' buttons and switches report.
constexpr key_code kKeyPower{116}, kKeyRfkill{247}, kKeyButton0{256}, kKeyButton1{257}, kKeyButton2{258},
    kKeyButton3{259}, kKeyButton4{260}, kKeyButton5{261}, kKeyButton6{262}, kKeyButton7{263}, kKeyButton8{264},
    kKeyFunction{373}, kKeyRestart{408}, kKeyWps{529};
// The debounce time of the boards' buttons, and how often they are polled.
constexpr int kDebounceMs = 60, kPollMs = 20;

// Each kind of number is its own type, so that a record with two of them
// in the wrong order, or a bare number or flag for one, does not compile.
constexpr led_gpio_desc led(const char *name, gpio_num gpio, active_level level = kActiveLow) {
  return ath79_gpio_led(name, gpio.v, level.low);
}
// An LED that is lit from the moment it is registered.
constexpr led_gpio_desc led_on(const char *name, gpio_num gpio, active_level level = kActiveLow) {
  led_gpio_desc l = ath79_gpio_led(name, gpio.v, level.low);
  l.default_state = 1;
  return l;
}

constexpr polled_button_desc key(const char *desc, gpio_num gpio, key_code code, active_level level = kActiveLow,
                                 int debounce_ms = kDebounceMs) {
  return ath79_polled_key(desc, (int)gpio.v, code.v, debounce_ms, level.low);
}
// A slide switch: it reports switch events, and its line is high when on.
constexpr polled_button_desc slide(const char *desc, gpio_num gpio, key_code code,
                                   active_level level = kActiveHigh) {
  return ath79_polled_switch(desc, (int)gpio.v, code.v, kDebounceMs, level.low);
}

// A table of LEDs or of polled buttons as one device (instance -1: none).
template <size_t N>
void add_leds(int id, const led_gpio_desc (&leds)[N]) {
  ath79_add_leds_gpio(id, N, leds);
}
template <size_t N>
void add_leds(const led_gpio_desc (&leds)[N]) {
  add_leds(-1, leds);
}
template <size_t N>
void add_buttons(int id, const polled_button_desc (&buttons)[N]) {
  ath79_add_gpio_keys_polled(id, kPollMs, (int)N, buttons);
}
template <size_t N>
void add_buttons(const polled_button_desc (&buttons)[N]) {
  add_buttons(-1, buttons);
}

// The boards' one SPI NOR chip: an m25p80-compatible part with the
// partitions found by no parser, by the TP-LINK header parser, from the
// command line or from the RedBoot table, or an MX25L12805D found by none.
extern const spi_flash_board_data m25p80_flash_data, tplink_flash_data, cmdline_flash_data,
    redboot_flash_data, mx25l12805d_flash_data;

// The bytes at `addr` of the uncached flash window.
inline const u8 *flash_at(u32 addr) { return (const u8 *)(uintptr_t)addr; }

// MAC `id`'s address: the one stored at `addr` (in the uncached flash
// window) plus k.
void set_mac(int id, u32 addr, int k = 0);

// The board data of the switch (or the PHY) at `phy_addr` of MDIO bus 0,
// handed to its driver when the bus finds the chip.
void add_mdio0_chip(const void *pdata, int phy_addr = 0);

// A bit-banged MDIO bus on GPIOs `mdc` and `mdio` that leaves the PHYs of
// `phy_mask` alone, and its device ("mdio-gpio" instance 0) with `pdata`.
constexpr mdio_gpio_platform_data mdio_gpio_data(int mdc, int mdio, u32 phy_mask) {
  return {.mdc = mdc,
          .mdio = mdio,
          .mdo = 0,
          .mdc_active_low = false,
          .mdio_active_low = false,
          .mdo_active_low = false,
          .phy_mask = phy_mask,
          .phy_ignore_ta_mask = 0,
          .irqs = {},
          .reset = nullptr};
}
constexpr platform_device mdio_gpio_device(mdio_gpio_platform_data *pdata) {
  return {.name = "mdio-gpio",
          .id = 0,
          .id_auto = false,
          .dev = {.platform_data = pdata},
          .num_resources = 0,
          .resource_ = nullptr,
          .id_entry = nullptr,
          .driver_override = nullptr,
          .mfd_cell_ = nullptr};
}

// A GPIO driven high to power a USB port, offered to user space.
void usb_power(unsigned gpio, const char *label = "USB power");

// A QCA955x with a switch behind both MACs: MAC 0 in RGMII to the switch's
// pad (address 0 of MDIO bus 0) with the PLL word `pll0` at 1000 Mbit/s,
// MAC 1 in SGMII forced to 1000 Mbit/s full duplex.
void qca955x_switch_ports(u32 pll0);

}  // namespace ath79_board
