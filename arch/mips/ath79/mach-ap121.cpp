// The chip vendor's AR933x reference boards: the built-in switch on both
// MACs, addressed from the words at 0xbfff0000 and 0xbfff0006, and the
// on-SoC radio whose MAC lies inside its own calibration block.
#include <veska/init.h>
#include <veska/kernel.h>
#include <mips/mach-ath79/boards.h>
#include <mips/mach-ath79/dev-board.h>
#include "board_desc.h"
#include "board_helpers.h"

using namespace ath79_board;

namespace {

constexpr u32 ap121_mac0 = 0xbfff0000, ap121_mac1 = 0xbfff0006;
constexpr u32 ap121_wmac_cal = 0xbfff1000, ap121_wmac_mac = 0xbfff1002;

constexpr led_gpio_desc ap121_leds[] = {led("ap121:green:usb", gpio_num{1}, kActiveHigh),
                                        led("ap121:green:wlan", gpio_num{0}, kActiveHigh)};
constexpr polled_button_desc ap121_buttons[] = {key("jumpstart button", gpio_num{11}, kKeyWps),
                                                key("reset button", gpio_num{12}, kKeyRestart)};
constexpr led_gpio_desc ap121_mini_leds[] = {led("ap121:green:wlan", gpio_num{0}, kActiveHigh)};
constexpr polled_button_desc ap121_mini_buttons[] = {key("jumpstart button", gpio_num{12}, kKeyWps),
                                                     key("reset button", gpio_num{11}, kKeyRestart)};

// The radio, the bus of the switch, then GE1 before GE0.
__initconst constexpr board_step ap121_common[] = {
    flash(&m25p80_flash_data), wmac(ap121_wmac_cal, mac_at(ap121_wmac_mac)), mdio_bus(kMdio0),
    eth(eth_port(1).address(mac_stored(ap121_mac1))), eth(eth_port(0).address(mac_stored(ap121_mac0)))};

__initconst constexpr board_step ap121_board[] = {steps(ap121_common), leds(ap121_leds), buttons(ap121_buttons), usb()};
__initconst constexpr board_step ap121_mini_board[] = {steps(ap121_common), leds(ap121_mini_leds),
                                                       buttons(ap121_mini_buttons)};

}  // namespace

ATH79_BOARD_SETUP(ap121_setup, ap121_board);

ATH79_BOARD_SETUP(ap121_mini_setup, ap121_mini_board);
