// The chip vendor's AR7161 reference board with an 8 MiB flash and a
// VSC7395 switch on the second SPI chip select: its LEDs and buttons sit on
// a PCF8575 expander on a bit-banged I2C bus (lines from GPIO 16), eth0 has
// a PHY at MDIO address 0, eth1 a fixed gigabit link to the switch, both
// addressed from the boot loader's "ethaddr=".
#include <veska/err.h>
#include <veska/i2c.h>
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/phy.h>
#include <veska/platform_data/i2c-gpio.h>
#include <veska/platform_data/pcf857x.h>
#include <veska/platform_data/vsc7385.h>
#include <veska/platform_device.h>
#include <mips/mach-ath79/boards.h>
#include <mips/mach-ath79/dev-board.h>
#include <mips/mach-ath79/dev-eth.h>
#include "board_desc.h"
#include "board_helpers.h"

using namespace ath79_board;

namespace {

constexpr unsigned pb44_gpio_exp_base = 16;
constexpr u32 pb44_spi_hz = 25000000;

pcf857x_platform_data pb44_pcf857x_data = {
    .gpio_base = pb44_gpio_exp_base, .n_latch = 0, .setup = nullptr, .teardown = nullptr, .context = nullptr};
i2c_board_info pb44_i2c_info[] = {
    {.type = "pcf8575", .flags = 0, .addr = 0x20, .platform_data = &pb44_pcf857x_data, .archdata = nullptr,
     .of_node = nullptr, .fwnode = nullptr, .irq = 0},
};

const i2c_gpio_pdata pb44_i2c_gpio_data = {.sda_pin = 1, .scl_pin = 0, .udelay = 0, .timeout = 0,
                                           .sda_is_open_drain = 0, .scl_is_open_drain = 0,
                                           .scl_is_output_only = 0};

constexpr led_gpio_desc pb44_leds[] = {led("pb44:amber:jump1", gpio_num{25}),
                                       led("pb44:green:jump2", gpio_num{26})};
constexpr polled_button_desc pb44_buttons[] = {key("soft_reset", gpio_num{22}, kKeyRestart),
                                               key("jumpstart", gpio_num{24}, kKeyWps)};

const char *const pb44_part_probes[] = {"RedBoot", nullptr};
const spi_flash_board_data pb44_flash_data = {
    .name = nullptr, .parts = nullptr, .nr_parts = 0, .type = "m25p64", .part_probes = pb44_part_probes};

const vsc7385_platform_data pb44_vsc7385_data = {
    .reset = ath79_switch_reset_pulse, .ucode_name = "vsc7395_ucode_pb44.bin", .config = {0x34000000, 0x00000010}};

const spi_board_info pb44_spi_info[] = {
    {.modalias = "m25p64", .platform_data = &pb44_flash_data, .controller_data = nullptr, .irq = 0,
     .max_speed_hz = pb44_spi_hz, .bus_num = 0, .chip_select = 0, .mode = SPI_MODE_0},
    {.modalias = "spi-vsc7385", .platform_data = &pb44_vsc7385_data, .controller_data = nullptr, .irq = 0,
     .max_speed_hz = pb44_spi_hz, .bus_num = 0, .chip_select = 1, .mode = SPI_MODE_0},
};
ath79_spi_platform_data pb44_spi_data = {.bus_num = 0, .num_chipselect = 2, .cs_gpios = nullptr};

void __init pb44_add_i2c_gpio() {
  ath79_register_board_device("i2c-gpio", 0, nullptr, 0, &pb44_i2c_gpio_data, sizeof pb44_i2c_gpio_data);
}

__initconst constexpr board_step pb44_board[] = {
    i2c_devices(0, pb44_i2c_info),
    call(pb44_add_i2c_gpio),
    leds(pb44_leds),
    buttons(pb44_buttons),
    spi_devices(&pb44_spi_data, pb44_spi_info),
    usb(),
    pci(),
    mdio_bus(kMdio0, 0xfffffffe),
    eth(eth_port(0).if_mode(PHY_INTERFACE_MODE_RGMII).phy_mask(0x1).address(mac_cmdline(0))),
    eth(eth_port(1)
            .if_mode(PHY_INTERFACE_MODE_RGMII)
            .link(SPEED_1000)
            .full_duplex()
            .pll_1000(0x110000)
            .address(mac_cmdline(1))),
};

}  // namespace

ATH79_BOARD_SETUP(pb44_setup, pb44_board);
