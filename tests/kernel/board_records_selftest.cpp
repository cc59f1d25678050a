// The records of the reference boards that no program sees, checked on the
// running board machine: the MACs' port records, the built-in switch
// record, the pins routed to SoC signals and the PCI radios' records.
// Boards without an entry skip.
#include <veska/delay.h>
#include <veska/device.h>
#include <veska/gpio.h>
#include <veska/gpio_driver.h>
#include <veska/i2c.h>
#include <veska/netdevice.h>
#include <veska/phy.h>
#include <veska/platform_data/ar8327.h>
#include <veska/platform_data/gpio-keys-polled.h>
#include <veska/platform_data/vsc7385.h>
#include <veska/platform_device.h>
#include <veska/rtnetlink.h>
#include <veska/selftest.h>
#include <veska/spi.h>
#include <veska/string.h>
#include <mips/mach-ath79/ath79.h>
#include <mips/mach-ath79/dev-eth.h>
#include <mips/mach-ath79/dev-wmac.h>
#include <mips/mips_machine.h>

#include "../../drivers/net/ethernet/ag71xx.h"

namespace {

// What one MAC port's platform data must hold. A mode of -1 stands for an absent port, and the
// entry's other values are then never looked at.
struct port_expect {
  int mode;  // -1: the board registers no such port
  // Compared exactly, so 0 is an expected value here and not a marker for "unchecked" as -1 is for
  // speed and duplex. 0x10 has just bit 4 set.
  u32 phy_mask;
  int speed;   // -1: left to the helpers' defaults
  int duplex;  // -1: likewise
  // Checked in both directions: false requires the port's switch_data pointer to be null.
  bool on_switch;  // carries the built-in switch record
};

// One GPIO and the function number expected in its output-select byte. The number is compared with
// an 8-bit field, so it has to stay within 0 to 0xff. Zero is a real expectation: DB120 wants 0 on
// GPIO 11.
struct pin_expect {
  unsigned gpio;
  u32 function;  // output function; 0xff: none routed
};

// Expected records of one board. The table fills this by position, so a field added or moved here
// has to be added or moved in every row of boards[].
struct records_expect {
  const char *id;
  // The index is the device number: eth[0] is compared with ag71xx.0 and eth[1] with ag71xx.1.
  port_expect eth[2];
  // Indexed like eth. A zero means the word is not compared at all, so a board that relies on the
  // default cannot fail on it.
  u32 pll_1000[2];   // 0: the SoC default
  // Compared with the record's value masked by 0x80, so the usable values are 0, 0x80 and -1. With
  // -1 the poll mask below goes unchecked too.
  int switch_flag;   // built-in switch record: PHY-4 flag, -1 not checked
  u32 poll_mask;
  // The first nr_pins entries are used. AP143 fills all five, so a board with more pins needs a
  // larger array.
  pin_expect pins[5];
  unsigned nr_pins;
  // In the order the fix-ups are registered: entry i is compared with fix-up i, so AP96 expects
  // slot 17 first and slot 18 second.
  unsigned pci_slots[2];  // PCI radios with calibration fix-ups
  unsigned nr_pci;
  // Counted in bytes from the start of the calibration block, although the block is read elsewhere
  // as 16-bit words. Zero also changes the expectation: the radio's address pointer must then be
  // null.
  unsigned pci_mac_offset;  // of each radio's MAC inside its block; 0: none
  // A null entry leaves that chip select unchecked.
  const char *spi[2];       // chip select 0 and 1: the SPI device's driver name
  const char *expander;     // an I2C GPIO expander on bus 0 at 0x20, lines from 16
};

// One row per machine id, and the lookup takes the first match, so ids must be unique. As an
// example, the DB120 row says: port 0 is RGMII with PHY mask 0x1 and unchecked speed and duplex,
// port 1 is GMII at 1000 full duplex on the built-in switch, port 0's gigabit PLL word is
// 0x06000000, GPIO 11 carries function 0, and one PCI radio sits in slot 0 without an address of
// its own.
constexpr records_expect boards[] = {
    {"AP143",
     {{PHY_INTERFACE_MODE_MII, 0x10, SPEED_100, DUPLEX_FULL, false},
      {PHY_INTERFACE_MODE_GMII, 0, SPEED_1000, DUPLEX_FULL, true}},
     {0, 0},
     0x80,
     0x10,
     {{4, 45}, {16, 41}, {15, 42}, {14, 43}, {11, 44}},
     5,
     {},
     0,
     0,
     {},
     nullptr},
    {"AP147-010",
     {{PHY_INTERFACE_MODE_MII, 0x10, SPEED_100, DUPLEX_FULL, false},
      {PHY_INTERFACE_MODE_GMII, 0, -1, DUPLEX_FULL, true}},
     {0, 0},
     0x80,
     0x10,
     {},
     0,
     {},
     0,
     0,
     {},
     nullptr},
    {"AP96",
     {{PHY_INTERFACE_MODE_RGMII, 0xf, SPEED_1000, DUPLEX_FULL, false},
      {PHY_INTERFACE_MODE_RGMII, 0x10, -1, -1, false}},
     {0, 0x1f000000},
     -1,
     0,
     {},
     0,
     {17, 18},
     2,
     0x20c,
     {},
     nullptr},
    {"DB120",
     {{PHY_INTERFACE_MODE_RGMII, 0x1, -1, -1, false}, {PHY_INTERFACE_MODE_GMII, 0, SPEED_1000, DUPLEX_FULL, true}},
     {0x06000000, 0},
     -1,
     0,
     {{11, 0}},
     1,
     {0},
     1,
     0,
     {},
     nullptr},
    {"PB44",
     {{PHY_INTERFACE_MODE_RGMII, 0x1, -1, -1, false}, {PHY_INTERFACE_MODE_RGMII, 0, SPEED_1000, DUPLEX_FULL, false}},
     {0, 0x110000},
     -1,
     0,
     {},
     0,
     {},
     0,
     0,
     {"m25p64", "spi-vsc7385"},
     "pcf8575"},
    {"TL-MR11U", {{PHY_INTERFACE_MODE_MII, 0x10, -1, -1, false}, {-1, 0, -1, -1, false}}, {0, 0}, -1, 0, {}, 0, {}, 0, 0, {}, nullptr},
    {"TL-MR3040", {{PHY_INTERFACE_MODE_MII, 0x10, -1, -1, false}, {-1, 0, -1, -1, false}}, {0, 0}, -1, 0, {}, 0, {}, 0, 0, {}, nullptr},
    {"TL-MR3040-v2", {{PHY_INTERFACE_MODE_MII, 0x10, -1, -1, false}, {-1, 0, -1, -1, false}}, {0, 0}, -1, 0, {}, 0, {}, 0, 0, {}, nullptr},
    {"TL-MR13U", {{PHY_INTERFACE_MODE_MII, 0x10, -1, -1, false}, {-1, 0, -1, -1, false}}, {0, 0}, -1, 0, {}, 0, {}, 0, 0, {}, nullptr},
    {"TL-MR3020", {{PHY_INTERFACE_MODE_MII, 0x10, -1, -1, false}, {-1, 0, -1, -1, false}}, {0, 0}, -1, 0, {}, 0, {}, 0, 0, {}, nullptr},
    {"TL-WR703N", {{PHY_INTERFACE_MODE_MII, 0x10, -1, -1, false}, {-1, 0, -1, -1, false}}, {0, 0}, -1, 0, {}, 0, {}, 0, 0, {}, nullptr},
    {"TL-MR10U", {{PHY_INTERFACE_MODE_MII, 0x10, -1, -1, false}, {-1, 0, -1, -1, false}}, {0, 0}, -1, 0, {}, 0, {}, 0, 0, {}, nullptr},
    {"TL-WA701ND-v2", {{PHY_INTERFACE_MODE_MII, 0x10, -1, -1, false}, {PHY_INTERFACE_MODE_GMII, 0, SPEED_1000, DUPLEX_FULL, true}}, {0, 0}, 0, 0x10, {}, 0, {}, 0, 0, {}, nullptr},
    {"TL-WA7210N-v2", {{PHY_INTERFACE_MODE_MII, 0x10, -1, -1, false}, {PHY_INTERFACE_MODE_GMII, 0, SPEED_1000, DUPLEX_FULL, true}}, {0, 0}, 0, 0x10, {}, 0, {}, 0, 0, {}, nullptr},
    {"TL-WR710N", {{PHY_INTERFACE_MODE_MII, 0x10, -1, -1, false}, {PHY_INTERFACE_MODE_GMII, 0, SPEED_1000, DUPLEX_FULL, true}}, {0, 0}, 0, 0x10, {}, 0, {}, 0, 0, {}, nullptr},
    {"TL-WR720N-v3", {{PHY_INTERFACE_MODE_MII, 0x10, -1, -1, false}, {PHY_INTERFACE_MODE_GMII, 0, SPEED_1000, DUPLEX_FULL, true}}, {0, 0}, 0, 0x10, {}, 0, {}, 0, 0, {}, nullptr},
    {"TL-WR741ND-v4", {{PHY_INTERFACE_MODE_MII, 0x10, -1, -1, false}, {PHY_INTERFACE_MODE_GMII, 0, SPEED_1000, DUPLEX_FULL, true}}, {0, 0}, 0, 0x10, {}, 0, {}, 0, 0, {}, nullptr},
    {"TL-MR3220-v2", {{PHY_INTERFACE_MODE_MII, 0x10, -1, -1, false}, {PHY_INTERFACE_MODE_GMII, 0, SPEED_1000, DUPLEX_FULL, true}}, {0, 0}, 0, 0x10, {}, 0, {}, 0, 0, {}, nullptr},
    {"TL-WA801ND-v3", {{PHY_INTERFACE_MODE_MII, 0x10, SPEED_100, DUPLEX_FULL, false}, {PHY_INTERFACE_MODE_GMII, 0, -1, DUPLEX_FULL, true}}, {0, 0}, 0x80, 0x10, {}, 0, {}, 0, 0, {}, nullptr},
    {"TL-WR841N-v9", {{PHY_INTERFACE_MODE_MII, 0x10, SPEED_100, DUPLEX_FULL, false}, {PHY_INTERFACE_MODE_GMII, 0, -1, DUPLEX_FULL, true}}, {0, 0}, 0x80, 0x10, {}, 0, {}, 0, 0, {}, nullptr},
    {"TL-WR841N-v11", {{PHY_INTERFACE_MODE_MII, 0x10, SPEED_100, DUPLEX_FULL, false}, {PHY_INTERFACE_MODE_GMII, 0, -1, DUPLEX_FULL, true}}, {0, 0}, 0x80, 0x10, {}, 0, {}, 0, 0, {}, nullptr},
    {"TL-WR842N-v3", {{PHY_INTERFACE_MODE_MII, 0x10, SPEED_100, DUPLEX_FULL, false}, {PHY_INTERFACE_MODE_GMII, 0, -1, DUPLEX_FULL, true}}, {0, 0}, 0x80, 0x10, {}, 0, {}, 0, 0, {}, nullptr},
    {"TL-WR810N", {{PHY_INTERFACE_MODE_MII, 0x10, SPEED_100, DUPLEX_FULL, false}, {PHY_INTERFACE_MODE_GMII, 0, SPEED_1000, DUPLEX_FULL, true}}, {0, 0}, 0x80, 0x10, {}, 0, {}, 0, 0, {}, nullptr},
    {"TL-WR802N-v1", {{PHY_INTERFACE_MODE_MII, 0x10, SPEED_100, DUPLEX_FULL, false}, {-1, 0, -1, -1, false}}, {0, 0}, 0x80, 0, {}, 0, {}, 0, 0, {}, nullptr},
    {"TL-WDR6500-v2", {{PHY_INTERFACE_MODE_MII, 0x10, -1, -1, false}, {PHY_INTERFACE_MODE_GMII, 0, SPEED_1000, DUPLEX_FULL, true}}, {0, 0}, 0x80, 0x10, {}, 0, {}, 0, 0, {}, nullptr},
    {"TL-WA901ND-v4", {{PHY_INTERFACE_MODE_MII, 0x10, -1, -1, false}, {PHY_INTERFACE_MODE_GMII, 0, SPEED_1000, DUPLEX_FULL, true}}, {0, 0}, 0x80, 0x10, {}, 0, {}, 0, 0, {}, nullptr},
    {"TL-WR941ND-v6", {{PHY_INTERFACE_MODE_MII, 0x10, -1, -1, false}, {PHY_INTERFACE_MODE_GMII, 0, SPEED_1000, DUPLEX_FULL, true}}, {0, 0}, 0x80, 0x10, {}, 0, {}, 0, 0, {}, nullptr},
    {"TL-WR940N-v4", {{PHY_INTERFACE_MODE_MII, 0x10, -1, -1, false}, {PHY_INTERFACE_MODE_GMII, 0, SPEED_1000, DUPLEX_FULL, true}}, {0, 0}, 0x80, 0x10, {}, 0, {}, 0, 0, {}, nullptr},
    {"ARCHER-C7", {{PHY_INTERFACE_MODE_RGMII, 0x1, -1, -1, false}, {PHY_INTERFACE_MODE_SGMII, 0, SPEED_1000, DUPLEX_FULL, false}}, {0x56000000, 0x3000101}, -1, 0, {}, 0, {}, 0, 0, {}, nullptr},
    {"ARCHER-C5", {{PHY_INTERFACE_MODE_RGMII, 0x1, -1, -1, false}, {PHY_INTERFACE_MODE_SGMII, 0, SPEED_1000, DUPLEX_FULL, false}}, {0x56000000, 0x3000101}, -1, 0, {}, 0, {}, 0, 0, {}, nullptr},
    {"ARCHER-C7-V2", {{PHY_INTERFACE_MODE_RGMII, 0x1, -1, -1, false}, {PHY_INTERFACE_MODE_SGMII, 0, SPEED_1000, DUPLEX_FULL, false}}, {0x56000000, 0x3000101}, -1, 0, {}, 0, {}, 0, 0, {}, nullptr},
    {"TL-WR1043ND-v2", {{PHY_INTERFACE_MODE_RGMII, 0x1, -1, -1, false}, {PHY_INTERFACE_MODE_SGMII, 0, SPEED_1000, DUPLEX_FULL, false}}, {0x56000000, 0x3000101}, -1, 0, {}, 0, {}, 0, 0, {}, nullptr},
    {"TL-WDR4900-v2", {{PHY_INTERFACE_MODE_RGMII, 0x1, -1, -1, false}, {PHY_INTERFACE_MODE_SGMII, 0, SPEED_1000, DUPLEX_FULL, false}}, {0x56000000, 0x3000101}, -1, 0, {}, 0, {}, 0, 0, {}, nullptr},
    {"RE450", {{PHY_INTERFACE_MODE_RGMII, 0x10, -1, -1, false}, {-1, 0, -1, -1, false}}, {0xa6000000, 0}, -1, 0, {}, 0, {}, 0, 0, {}, nullptr},
    {"TL-WPA8630", {{PHY_INTERFACE_MODE_SGMII, 0xffffffef, -1, -1, false}, {-1, 0, -1, -1, false}}, {0, 0}, -1, 0, {}, 0, {0}, 1, 0, {}, nullptr},
    {"TL-WR1043ND-v4", {{PHY_INTERFACE_MODE_SGMII, 0x1, -1, -1, false}, {-1, 0, -1, -1, false}}, {0, 0}, -1, 0, {}, 0, {}, 0, 0, {}, nullptr},
};

// Finds the row whose id equals the selected machine's id, character for character. Null means
// either that no machine was selected or that it has no row, and the tests turn both into a skip.
// The pointer refers to the constant table and needs no release.
const records_expect *selected_board() {
  if (!mips_machine_selected) return nullptr;
  for (const records_expect &b : boards)
    if (strcmp(b.id, mips_machine_selected->id) == 0) return &b;
  return nullptr;
}

}  // namespace

// Looks up both MAC devices by name and compares their platform data with the row, then checks the
// built-in switch record on its own, since that record exists apart from the ports.
SELFTEST(board_records, ports_and_switch) {
  const records_expect *b = selected_board();
  if (!b) SELFTEST_SKIP("not booted as one of the checked boards");
  const char *names[2] = {"ag71xx.0", "ag71xx.1"};
  // Gathered into an array so that the loop can pair each word with its port by index.
  const u32 plls[2] = {ath79_eth0_pll_data.pll_1000, ath79_eth1_pll_data.pll_1000};
  for (int i = 0; i < 2; i++) {
    const port_expect &e = b->eth[i];
    // The lookup takes a reference on the device it finds, which is why each path that finds one
    // ends in put_device.
    device *d = bus_find_device_by_name(&platform_bus_type, nullptr, names[i]);
    // A port the board must not register: finding the device is the failure, and its reference
    // still has to be dropped before moving on.
    if (e.mode < 0) {
      EXPECT_TRUE(d == nullptr);
      if (d) put_device(d);
      continue;
    }
    // Asserted rather than expected, because the platform data is read through this pointer next.
    ASSERT_TRUE(d != nullptr);
    auto *pd = (const ag71xx_platform_data *)d->platform_data;
    EXPECT_EQ(pd->phy_if_mode, e.mode);
    EXPECT_EQ(pd->phy_mask, e.phy_mask);
    // Speed and duplex are tested separately since a row may fix just one of them: AP147-010
    // leaves port 1's speed at -1 but still requires full duplex.
    if (e.speed >= 0) EXPECT_EQ(pd->speed, e.speed);
    if (e.duplex >= 0) EXPECT_EQ(pd->duplex, e.duplex);
    // Compares two truth values, so a switch record on a port that should have none fails as well
    // as a missing one.
    EXPECT_EQ(pd->switch_data != nullptr, e.on_switch);
    // For AP96 this skips port 0, whose entry is 0, and requires 0x1f000000 for port 1.
    if (b->pll_1000[i]) EXPECT_EQ(plls[i], b->pll_1000[i]);
    put_device(d);
  }
  // The built-in switch record, whether or not a registered port carries it.
  if (b->switch_flag >= 0) {
    // The other bits of phy4_mii_en are masked off and play no part. AP143 expects 0x80 here,
    // TL-WR741ND-v4 expects 0.
    EXPECT_EQ(ath79_switch_data.phy4_mii_en & 0x80, b->switch_flag);
    EXPECT_EQ(ath79_switch_data.phy_poll_mask, b->poll_mask);
  }
}

// Reads the GPIO block's registers directly, so it checks what the hardware was set to and not a
// record in memory.
SELFTEST(board_records, routed_pins) {
  const records_expect *b = selected_board();
  if (!b) SELFTEST_SKIP("not booted as one of the checked boards");
  if (!b->nr_pins) SELFTEST_SKIP("the board routes no pins");
  // One read serves all pins, as each has its own bit in this word. The shift below needs GPIO
  // numbers under 32.
  u32 oe = *(volatile u32 *)(uintptr_t)(ath79_gpio_base + AR71XX_GPIO_REG_OE);
  for (unsigned i = 0; i < b->nr_pins; i++) {
    const pin_expect &p = b->pins[i];
    // Each 32-bit select register holds four pins, one byte apiece, lowest pin in the lowest byte.
    // GPIO 14 is in register 14 / 4 = 3, at byte offset 12 from the first one.
    u32 r = *(volatile u32 *)(uintptr_t)(ath79_gpio_base + AR934X_GPIO_REG_OUT_FUNC0 + 4 * (p.gpio / 4));
    // For GPIO 14 the shift is 8 * (14 % 4) = 16 bits, and on AP143 the byte found there must be
    // 43.
    EXPECT_EQ((r >> (8 * (p.gpio % 4))) & 0xff, p.function);
    // On these SoCs a clear output-enable bit drives the pin.
    EXPECT_EQ(oe & (1u << p.gpio), 0u);
  }
}

// Matches the registered calibration fix-ups with the row, then checks where each radio's address
// comes from: its own calibration block, or nowhere.
SELFTEST(board_records, pci_radios) {
  const records_expect *b = selected_board();
  if (!b) SELFTEST_SKIP("not booted as one of the checked boards");
  if (!b->nr_pci) SELFTEST_SKIP("the board has no calibrated PCI radio");
  // The exact count is asserted first because the loop indexes the fix-up array up to nr_pci. An
  // extra fix-up fails here as well.
  ASSERT_TRUE(ath79_pci_cal_fixup_count == b->nr_pci);
  for (unsigned i = 0; i < b->nr_pci; i++) {
    EXPECT_EQ(ath79_pci_cal_fixups[i].slot, b->pci_slots[i]);
    // Uses the same index as the fix-up array, so fix-up i and platform data i describe the same
    // radio.
    const ath9k_platform_data *pd = ath79_pci_wmac_get_pdata(i);
    ASSERT_TRUE(pd != nullptr);
    EXPECT_EQ(pd->eeprom_data[0], 0xa55a);
    if (!b->pci_mac_offset) {
      // The card keeps the address of its own calibration data.
      EXPECT_TRUE(pd->macaddr == nullptr);
      // With no stored address there is nothing further to compare for this radio.
      continue;
    }
    // Guards the two memcmp calls below, which read six bytes through this pointer.
    ASSERT_TRUE(pd->macaddr != nullptr);
    // The radio's address is the one stored inside its own block.
    EXPECT_EQ(memcmp(pd->macaddr, (const u8 *)pd->eeprom_data + b->pci_mac_offset, 6), 0);
    // The comparison above would also succeed if both sides were blank, so an all-zero address is
    // ruled out separately.
    static const u8 zero[6] = {};
    EXPECT_TRUE(memcmp(pd->macaddr, zero, 6) != 0);
  }
  // Two radios must not share an address. In the table just AP96 has two, and its non-zero
  // pci_mac_offset means both pointers were asserted non-null in the loop. A two-radio row with
  // offset 0 would bring null pointers here.
  if (b->nr_pci == 2) {
    EXPECT_TRUE(memcmp(ath79_pci_wmac_get_pdata(0)->macaddr, ath79_pci_wmac_get_pdata(1)->macaddr, 6) != 0);
  }
}

// Checks devices the board file puts on the SPI and I2C buses. In the present table PB44 alone
// gets past the skips.
SELFTEST(board_records, bus_devices) {
  const records_expect *b = selected_board();
  if (!b) SELFTEST_SKIP("not booted as one of the checked boards");
  // The second chip select and the expander decide whether the test runs. A row that names just
  // chip select 0 is skipped.
  if (!b->spi[1] && !b->expander) SELFTEST_SKIP("the board adds no SPI or I2C devices of its own");
  // The names follow the bus.chip-select form, so the index into this array is the chip select on
  // bus 0.
  const char *spi_names[2] = {"spi0.0", "spi0.1"};
  for (int cs = 0; cs < 2; cs++) {
    if (!b->spi[cs]) continue;
    device *d = bus_find_device_by_name(&spi_bus_type, nullptr, spi_names[cs]);
    ASSERT_TRUE(d != nullptr);
    spi_device *spi = to_spi_device(d);
    EXPECT_STREQ(spi->modalias, b->spi[cs]);
    // The same 25 MHz limit is required of each listed device, whatever its driver.
    EXPECT_EQ(spi->max_speed_hz, 25000000u);
    // The switch chip is the one SPI device here whose platform data is examined; the flash at
    // chip select 0 stops at name and speed.
    if (!strcmp(b->spi[cs], "spi-vsc7385")) {
      auto *pd = (const vsc7385_platform_data *)d->platform_data;
      ASSERT_TRUE(pd != nullptr);
      // The reset hook is compared by address: it has to be this very function, not merely some
      // non-null one.
      EXPECT_TRUE(pd->reset == ath79_switch_reset_pulse);
      EXPECT_STREQ(pd->ucode_name, "vsc7395_ucode_pb44.bin");
      EXPECT_EQ(pd->config[0], 0x34000000u);
      EXPECT_EQ(pd->config[1], 0x00000010u);
    }
    put_device(d);
  }
  if (b->expander) {
    // I2C clients are named by bus number and four-digit hexadecimal address, so this is bus 0,
    // address 0x20.
    device *d = bus_find_device_by_name(&i2c_bus_type, nullptr, "0-0020");
    ASSERT_TRUE(d != nullptr);
    EXPECT_STREQ(to_i2c_client(d)->name, b->expander);
    // Being registered is not enough: the GPIO lines looked up below exist only once a driver has
    // bound to the chip.
    EXPECT_TRUE(d->driver != nullptr);
    put_device(d);
    // Its sixteen lines follow the SoC's.
    EXPECT_TRUE(gpio_to_desc(16) != nullptr);
    EXPECT_TRUE(gpio_to_desc(31) != nullptr);
    // Checks the upper end: 16 lines starting at 16 stop at 31, so number 32 must belong to no
    // chip.
    EXPECT_TRUE(gpio_to_desc(32) == nullptr);
  }
}

// ---- the radios, buttons, GMAC configuration, switch chips and PLL words
// of the single-chip and later TP-LINK boards ------------------------------

namespace {

// One expected button. Description, code and type are all compared, and position matters, since
// entry i is matched with registered button i.
struct button_expect {
  const char *desc;
  u32 code;
  u32 type;  // 1 key, 5 switch
};

// The parts of the switch chip's record that differ between boards. What they have in common, such
// as pad 0 and port 0, is written out in the test.
struct ar8327_expect {
  bool pad6;  // pad 6 in RGMII with both clock delays beside pad 0 in SGMII
  // Whether port 6 is forced like port 0. When false its force_link must be 0, and its speed and
  // flags are not compared.
  bool port6;
  u32 leds[4];  // all zero: no LED record
  // Compared just when an LED record is expected and present.
  u8 open_drain;
};

// A second table's row type, filled by field name and looked up by the same machine id. The two
// tables are independent: a board can be in one and not the other.
struct tplink_expect {
  const char *id;
  // The two bits as a number from 0 to 3, already shifted down: 3 means bits 7 and 8 are both set.
  int gmac_bits78;  // bits 7 and 8 of the GMAC configuration; -1 unchecked
  // Example: with mac_port 1 and mac_delta -1, a port 1 address ending in 00:01:00 gives a radio
  // address ending in 00:00:ff.
  int mac_port;     // the radio's address: this port's + mac_delta (both
  int mac_delta;    // derived from one stored base)
  // Null means the buttons are not checked, in which case nr_buttons is not used.
  const char *buttons_dev;  // the polled buttons' device; its records below
  button_expect buttons[4];
  unsigned nr_buttons;
  // Null leaves the chip's record unchecked. Several boards can point to one shared expectation.
  const ar8327_expect *ar8327;  // the record at ag71xx-mdio.0:00
  // Besides the address, the count of fix-ups is checked. TL-WDR4900-v2 sets this while its row in
  // boards[] has nr_pci 0, so its PCI radio is covered by radio_records and not by pci_radios.
  int pci_radio;                // 1: a flash-calibrated PCI radio sharing the radio's address; 0: none
  // pll[0] doubles as the switch for the whole check: if it is 0, the other two words are not
  // used.
  u32 pll[3];                   // GE0's words for 10, 100, 1000 Mbit/s at PLL register 0x28
  bool mdio0_bare;              // MDIO bus 0 registered with an all-zero record
};

constexpr button_expect kSlides[] = {{"sw1", 256, 5}, {"sw2", 257, 5}};
// Shared by the ARCHER rows and TL-WDR4900-v2, so a change here alters what all of them expect.
constexpr ar8327_expect archer_8327 = {.pad6 = true, .port6 = true, .leds = {0xc737c737, 0, 0, 0x30c300},
                                       .open_drain = 0};
constexpr ar8327_expect wr1043v2_8327 = {.pad6 = true, .port6 = true,
                                         .leds = {0xcc35cc35, 0xca35ca35, 0xc935c935, 0x3ffff00}, .open_drain = 1};
// All LED words are zero, so boards using this must have no LED record at all.
constexpr ar8327_expect sgmii_8327 = {.pad6 = false, .port6 = false, .leds = {}, .open_drain = 0};

// The reference boards AP143, AP147-010, AP96, DB120 and PB44 have no row here, so the tests based
// on this table skip on them. Row order does not matter as long as ids stay unique.
constexpr tplink_expect tplink_boards[] = {
    {.id = "TL-MR3040-v2", .gmac_bits78 = 0, .mac_port = 0, .mac_delta = 0, .buttons_dev = "gpio-keys-polled",
     .buttons = {{"reset", 408, 1}, kSlides[0], kSlides[1]}, .nr_buttons = 3, .ar8327 = nullptr, .pci_radio = 0,
     .pll = {}, .mdio0_bare = false},
    {.id = "TL-MR3020", .gmac_bits78 = 0, .mac_port = 0, .mac_delta = 0, .buttons_dev = "gpio-keys-polled",
     .buttons = {{"wps", 529, 1}, {"sw1", 256, 1}, {"sw2", 257, 1}}, .nr_buttons = 3, .ar8327 = nullptr,
     .pci_radio = 0, .pll = {}, .mdio0_bare = false},
    {.id = "TL-MR13U", .gmac_bits78 = 0, .mac_port = 0, .mac_delta = 0, .buttons_dev = "gpio-keys-polled",
     .buttons = {{"reset", 408, 1}, {"sw1", 256, 1}, {"sw2", 257, 1}}, .nr_buttons = 3, .ar8327 = nullptr,
     .pci_radio = 0, .pll = {}, .mdio0_bare = false},
    {.id = "TL-WR703N", .gmac_bits78 = 0, .mac_port = 0, .mac_delta = 0, .buttons_dev = nullptr, .buttons = {},
     .nr_buttons = 0, .ar8327 = nullptr, .pci_radio = 0, .pll = {}, .mdio0_bare = false},
    {.id = "TL-WR720N-v3", .gmac_bits78 = 0, .mac_port = 0, .mac_delta = -1, .buttons_dev = "gpio-keys-polled",
     .buttons = {{"reset", 408, 1}, {"sw1", 256, 1}, {"sw2", 257, 1}}, .nr_buttons = 3, .ar8327 = nullptr,
     .pci_radio = 0, .pll = {}, .mdio0_bare = false},
    {.id = "TL-WR741ND-v4", .gmac_bits78 = 3, .mac_port = 0, .mac_delta = -1, .buttons_dev = nullptr, .buttons = {},
     .nr_buttons = 0, .ar8327 = nullptr, .pci_radio = 0, .pll = {}, .mdio0_bare = false},
    {.id = "TL-MR3220-v2", .gmac_bits78 = 3, .mac_port = 0, .mac_delta = -1, .buttons_dev = nullptr, .buttons = {},
     .nr_buttons = 0, .ar8327 = nullptr, .pci_radio = 0, .pll = {}, .mdio0_bare = false},
    {.id = "TL-WR810N", .gmac_bits78 = 0, .mac_port = 0, .mac_delta = -1, .buttons_dev = "gpio-keys-polled",
     .buttons = {{"reset", 408, 1}, {"switch_b0", 256, 5}, {"switch_b1", 257, 5}}, .nr_buttons = 3,
     .ar8327 = nullptr, .pci_radio = 0, .pll = {}, .mdio0_bare = false},
    {.id = "TL-WR841N-v9", .gmac_bits78 = 0, .mac_port = 1, .mac_delta = 0, .buttons_dev = nullptr, .buttons = {},
     .nr_buttons = 0, .ar8327 = nullptr, .pci_radio = 0, .pll = {}, .mdio0_bare = false},
    {.id = "TL-WDR6500-v2", .gmac_bits78 = 0, .mac_port = 1, .mac_delta = -1, .buttons_dev = nullptr,
     .buttons = {}, .nr_buttons = 0, .ar8327 = nullptr, .pci_radio = 0, .pll = {}, .mdio0_bare = false},
    {.id = "ARCHER-C7", .gmac_bits78 = -1, .mac_port = 1, .mac_delta = -1, .buttons_dev = "gpio-keys-polled",
     .buttons = {{"Reset button", 529, 1}, {"RFKILL switch", 247, 5}}, .nr_buttons = 2, .ar8327 = &archer_8327,
     .pci_radio = 0, .pll = {}, .mdio0_bare = false},
    {.id = "ARCHER-C5", .gmac_bits78 = -1, .mac_port = 1, .mac_delta = -1, .buttons_dev = nullptr, .buttons = {},
     .nr_buttons = 0, .ar8327 = &archer_8327, .pci_radio = 0, .pll = {}, .mdio0_bare = false},
    {.id = "ARCHER-C7-V2", .gmac_bits78 = -1, .mac_port = 1, .mac_delta = -1, .buttons_dev = nullptr, .buttons = {},
     .nr_buttons = 0, .ar8327 = &archer_8327, .pci_radio = 0, .pll = {}, .mdio0_bare = false},
    {.id = "TL-WDR4900-v2", .gmac_bits78 = -1, .mac_port = 1, .mac_delta = -1, .buttons_dev = nullptr, .buttons = {},
     .nr_buttons = 0, .ar8327 = &archer_8327, .pci_radio = 1, .pll = {}, .mdio0_bare = false},
    {.id = "RE450", .gmac_bits78 = -1, .mac_port = 0, .mac_delta = -1, .buttons_dev = "gpio-keys-polled",
     .buttons = {{"Reset button", 529, 1}, {"WPS button", 408, 1}, {"Control LED button", 256, 1}},
     .nr_buttons = 3, .ar8327 = nullptr, .pci_radio = 0, .pll = {0x80001313, 0xa0000101, 0xa6000000},
     .mdio0_bare = false},
    {.id = "TL-WPA8630", .gmac_bits78 = -1, .mac_port = 0, .mac_delta = 0, .buttons_dev = nullptr,
     .buttons = {}, .nr_buttons = 0, .ar8327 = &sgmii_8327, .pci_radio = 0, .pll = {}, .mdio0_bare = true},
    {.id = "TL-WR1043ND-v2", .gmac_bits78 = -1, .mac_port = 1, .mac_delta = 0, .buttons_dev = nullptr, .buttons = {},
     .nr_buttons = 0, .ar8327 = &wr1043v2_8327, .pci_radio = 0, .pll = {}, .mdio0_bare = false},
    {.id = "TL-WR1043ND-v4", .gmac_bits78 = -1, .mac_port = 0, .mac_delta = 0, .buttons_dev = nullptr,
     .buttons = {}, .nr_buttons = 0, .ar8327 = &sgmii_8327, .pci_radio = 0, .pll = {}, .mdio0_bare = false},
    {.id = "TL-WR941ND-v6", .gmac_bits78 = -1, .mac_port = 0, .mac_delta = -1, .buttons_dev = nullptr, .buttons = {},
     .nr_buttons = 0, .ar8327 = nullptr, .pci_radio = 0, .pll = {}, .mdio0_bare = false},
    {.id = "TL-MR11U", .gmac_bits78 = 0, .mac_port = 0, .mac_delta = 0, .buttons_dev = nullptr, .buttons = {},
     .nr_buttons = 0, .ar8327 = nullptr, .pci_radio = 0, .pll = {}, .mdio0_bare = false},
    {.id = "TL-MR3040", .gmac_bits78 = 0, .mac_port = 0, .mac_delta = 0, .buttons_dev = nullptr, .buttons = {},
     .nr_buttons = 0, .ar8327 = nullptr, .pci_radio = 0, .pll = {}, .mdio0_bare = false},
    {.id = "TL-WA701ND-v2", .gmac_bits78 = 0, .mac_port = 0, .mac_delta = 0, .buttons_dev = nullptr, .buttons = {},
     .nr_buttons = 0, .ar8327 = nullptr, .pci_radio = 0, .pll = {}, .mdio0_bare = false},
    {.id = "TL-WA7210N-v2", .gmac_bits78 = 0, .mac_port = 0, .mac_delta = 1, .buttons_dev = nullptr, .buttons = {},
     .nr_buttons = 0, .ar8327 = nullptr, .pci_radio = 0, .pll = {}, .mdio0_bare = false},
    {.id = "TL-WA801ND-v3", .gmac_bits78 = 0, .mac_port = 1, .mac_delta = 0, .buttons_dev = nullptr, .buttons = {},
     .nr_buttons = 0, .ar8327 = nullptr, .pci_radio = 0, .pll = {}, .mdio0_bare = false},
    {.id = "TL-MR10U", .gmac_bits78 = 0, .mac_port = 0, .mac_delta = 0, .buttons_dev = nullptr, .buttons = {},
     .nr_buttons = 0, .ar8327 = nullptr, .pci_radio = 0, .pll = {}, .mdio0_bare = false},
    {.id = "TL-WR710N", .gmac_bits78 = 0, .mac_port = 0, .mac_delta = 0, .buttons_dev = nullptr, .buttons = {},
     .nr_buttons = 0, .ar8327 = nullptr, .pci_radio = 0, .pll = {}, .mdio0_bare = false},
    {.id = "TL-WR802N-v1", .gmac_bits78 = 0, .mac_port = 0, .mac_delta = -1, .buttons_dev = nullptr, .buttons = {},
     .nr_buttons = 0, .ar8327 = nullptr, .pci_radio = 0, .pll = {}, .mdio0_bare = false},
    {.id = "TL-WR841N-v11", .gmac_bits78 = 0, .mac_port = 1, .mac_delta = 0, .buttons_dev = nullptr, .buttons = {},
     .nr_buttons = 0, .ar8327 = nullptr, .pci_radio = 0, .pll = {}, .mdio0_bare = false},
    {.id = "TL-WR842N-v3", .gmac_bits78 = 0, .mac_port = 1, .mac_delta = 0, .buttons_dev = nullptr, .buttons = {},
     .nr_buttons = 0, .ar8327 = nullptr, .pci_radio = 0, .pll = {}, .mdio0_bare = false},
    {.id = "TL-WA901ND-v4", .gmac_bits78 = -1, .mac_port = 0, .mac_delta = -1, .buttons_dev = nullptr, .buttons = {},
     .nr_buttons = 0, .ar8327 = nullptr, .pci_radio = 0, .pll = {}, .mdio0_bare = false},
    {.id = "TL-WR940N-v4", .gmac_bits78 = -1, .mac_port = 0, .mac_delta = -1, .buttons_dev = nullptr, .buttons = {},
     .nr_buttons = 0, .ar8327 = nullptr, .pci_radio = 0, .pll = {}, .mdio0_bare = false},
};

// Same lookup as selected_board, on the other table, with the same two reasons for a null result.
const tplink_expect *selected_tplink() {
  if (!mips_machine_selected) return nullptr;
  for (const tplink_expect &b : tplink_boards)
    if (strcmp(b.id, mips_machine_selected->id) == 0) return &b;
  return nullptr;
}

// A port's address with k added to its last three bytes.
void port_mac_plus(u8 *out, int port, int k) {
  // Any non-zero port number selects the second MAC. out must have room for six bytes.
  const u8 *src = port ? ath79_eth1_data.mac_addr : ath79_eth0_data.mac_addr;
  // The last three bytes are treated as one 24-bit number so that carries and borrows pass between
  // them. A negative k works through unsigned wrap-around: 0x000100 plus (u32)-1 is 0x0000ff.
  u32 t = ((u32)src[3] << 16 | (u32)src[4] << 8 | src[5]) + (u32)k;
  memcpy(out, src, 3);
  // Bits above 23 are dropped, so an overflow never reaches the first three bytes: ff:ff:ff plus 1
  // becomes 00:00:00.
  out[3] = (u8)(t >> 16);
  out[4] = (u8)(t >> 8);
  out[5] = (u8)t;
}

}  // namespace

// Checks the built-in radio's address and calibration data, and for one kind of board the PCI
// radio that has to share that address.
SELFTEST(board_records, radio_records) {
  const tplink_expect *b = selected_tplink();
  if (!b) SELFTEST_SKIP("not booted as one of the checked boards");
  ASSERT_TRUE(ath79_wmac_data.macaddr != nullptr);
  // The flash window is the SPI driver's now: the stored base is compared
  // through the port derived from it.
  u8 want[6];
  // Computed ahead of the blank-base test, but compared only when the port's address was really
  // derived from a stored base.
  port_mac_plus(want, b->mac_port, b->mac_delta);
  const u8 *port = b->mac_port ? ath79_eth1_data.mac_addr : ath79_eth0_data.mac_addr;
  // Bit 1 of the first byte marks a locally administered address, the sign used here that the
  // port's address was made up.
  if (port[0] & 2) {
    // A blank base: the port got a random locally administered address,
    // the radio derives an all-zero one.
    printk("# blank MAC base: random port address, radio all zero\n");
    static const u8 zero[6] = {};
    EXPECT_EQ(memcmp(ath79_wmac_data.macaddr, zero, 6), 0);
  } else {
    EXPECT_EQ(memcmp(ath79_wmac_data.macaddr, want, 6), 0);
    // Neither the multicast bit nor the locally administered bit may be set in an address that
    // came from flash.
    EXPECT_EQ(ath79_wmac_data.macaddr[0] & 3, 0);
  }
  EXPECT_EQ(ath79_wmac_data.eeprom_data[0], 0xa55a);
  if (soc_is_ar933x()) {
    // The 25-MHz byte follows the reference-clock strap; only the first
    // revision reads the radio's revision through the record.
    u32 strap = *(volatile u32 *)(uintptr_t)(ath79_reset_base + 0xac);
    // The record is the inverse of the strap: bit 0 set gives 0, bit 0 clear gives 1.
    EXPECT_EQ(ath79_wmac_data.is_clk_25mhz, (strap & 1) ? 0 : 1);
    EXPECT_EQ(ath79_wmac_data.get_mac_revision != nullptr, ath79_soc_revision == 1);
  }
  if (b->pci_radio) {
    // Exactly one fix-up has to exist, which also makes index 0 valid in the lines below.
    ASSERT_TRUE(ath79_pci_cal_fixup_count == 1u);
    EXPECT_EQ(ath79_pci_cal_fixups[0].slot, 0u);
    const ath9k_platform_data *pd = ath79_pci_wmac_get_pdata(0);
    // Both pointers are needed: pd for the fields, macaddr for the six-byte comparison.
    ASSERT_TRUE(pd != nullptr && pd->macaddr != nullptr);
    EXPECT_EQ(pd->eeprom_data[0], 0xa55a);
    EXPECT_EQ(pd->led_pin, 0);
    // This compares the two radios with each other, so it holds for a blank base too, when both
    // are zero.
    EXPECT_EQ(memcmp(pd->macaddr, ath79_wmac_data.macaddr, 6), 0);
  } else if (b->ar8327 && b->ar8327->pad6) {
    // The Archer set-up with the PCI host: no radio calibrated from flash.
    EXPECT_EQ(ath79_pci_cal_fixup_count, 0u);
  }
}

// Two separate checks in one test: two bits of a hardware register, then the polled buttons'
// platform data.
SELFTEST(board_records, buttons_and_gmac) {
  const tplink_expect *b = selected_tplink();
  if (!b) SELFTEST_SKIP("not booted as one of the checked boards");
  if (b->gmac_bits78 >= 0) {
    // KSEG1ADDR gives the uncached window, so the value is read from the register itself and not
    // from a cache.
    u32 v = *(volatile u32 *)(uintptr_t)KSEG1ADDR(0x18070000);
    // Example: a register value of 0x180 shifted right by 7 is 3, the value TL-WR741ND-v4 expects.
    EXPECT_EQ((v >> 7) & 3, (u32)b->gmac_bits78);
  }
  // A plain return, not a skip, because the GMAC check above may already have run.
  if (!b->buttons_dev) return;
  device *d = bus_find_device_by_name(&platform_bus_type, nullptr, b->buttons_dev);
  ASSERT_TRUE(d != nullptr);
  auto *pd = (const polled_buttons_platform_data *)d->platform_data;
  ASSERT_TRUE(pd != nullptr);
  EXPECT_EQ(pd->nbuttons, (int)b->nr_buttons);
  EXPECT_EQ(pd->poll_interval, 20u);
  // Bounded by both counts, so if the registered list is shorter than expected the mismatch is
  // reported above without reading past its end.
  for (unsigned i = 0; i < b->nr_buttons && i < (unsigned)pd->nbuttons; i++) {
    EXPECT_STREQ(pd->buttons[i].desc, b->buttons[i].desc);
    EXPECT_EQ(pd->buttons[i].code, b->buttons[i].code);
    EXPECT_EQ(pd->buttons[i].type, b->buttons[i].type);
    EXPECT_EQ(pd->buttons[i].debounce_interval, 60);
  }
  put_device(d);
}

// Three optional parts, each run only if the board's row asks for it: the bare MDIO bus, the
// switch chip's record, and the PLL word after a real link-up.
SELFTEST(board_records, switch_chip_and_pll) {
  const tplink_expect *b = selected_tplink();
  if (!b) SELFTEST_SKIP("not booted as one of the checked boards");
  if (!b->ar8327 && !b->pll[0] && !b->mdio0_bare) SELFTEST_SKIP("no switch chip record or PLL words to check");
  if (b->mdio0_bare) {
    device *d = bus_find_device_by_name(&platform_bus_type, nullptr, "ag71xx-mdio.0");
    ASSERT_TRUE(d != nullptr);
    static const ag71xx_mdio_platform_data zero = {};
    EXPECT_EQ(memcmp(d->platform_data, &zero, sizeof zero), 0);
    put_device(d);
  }
  if (b->ar8327) {
    // The name is the MDIO bus followed by the device's address on it, here address 0.
    device *d = bus_find_device_by_name(&mdio_bus_type, nullptr, "ag71xx-mdio.0:00");
    ASSERT_TRUE(d != nullptr);
    auto *pd = (const ar8327_platform_data *)d->platform_data;
    ASSERT_TRUE(pd != nullptr && pd->pad0_cfg != nullptr);
    EXPECT_EQ(pd->pad0_cfg->mode, AR8327_PAD_MAC_SGMII);
    EXPECT_EQ(pd->pad0_cfg->sgmii_delay_en, 1);
    // The presence of pad 6 has to match the row; its fields are read only if the pointer is
    // there.
    EXPECT_EQ(pd->pad6_cfg != nullptr, b->ar8327->pad6);
    if (pd->pad6_cfg) {
      EXPECT_EQ(pd->pad6_cfg->mode, AR8327_PAD_MAC_RGMII);
      EXPECT_EQ(pd->pad6_cfg->txclk_delay_en, 1);
      EXPECT_EQ(pd->pad6_cfg->rxclk_delay_en, 1);
      EXPECT_EQ(pd->pad6_cfg->txclk_delay_sel, 1);
      EXPECT_EQ(pd->pad6_cfg->rxclk_delay_sel, 2);
    }
    // The flags are compared for equality, so a port with an additional flag fails as well as one
    // that lacks any of these.
    const u32 forced = AR8327_PORT_DUPLEX | AR8327_PORT_TXPAUSE | AR8327_PORT_RXPAUSE;
    EXPECT_EQ(pd->port0_cfg.force_link, AR8327_PORT_FORCE);
    EXPECT_EQ(pd->port0_cfg.speed, 2);
    EXPECT_EQ(pd->port0_cfg.flags, forced);
    EXPECT_EQ(pd->port6_cfg.force_link, b->ar8327->port6 ? AR8327_PORT_FORCE : 0u);
    if (b->ar8327->port6) {
      EXPECT_EQ(pd->port6_cfg.speed, 2);
      EXPECT_EQ(pd->port6_cfg.flags, forced);
    }
    const u32 *w = b->ar8327->leds;
    // OR-ing the words tells whether an LED record is expected. The archer words give a non-zero
    // result though two of them are 0, while sgmii_8327 gives 0 and requires a null pointer.
    EXPECT_EQ(pd->led_cfg != nullptr, (w[0] | w[1] | w[2] | w[3]) != 0);
    if (pd->led_cfg) {
      EXPECT_EQ(pd->led_cfg->led_ctrl0, w[0]);
      EXPECT_EQ(pd->led_cfg->led_ctrl1, w[1]);
      EXPECT_EQ(pd->led_cfg->led_ctrl2, w[2]);
      EXPECT_EQ(pd->led_cfg->led_ctrl3, w[3]);
      EXPECT_EQ(pd->led_cfg->open_drain, b->ar8327->open_drain);
    }
    put_device(d);
  }
  if (b->pll[0]) {
    // The link comes up at the speed the PHY agrees with the emulator's
    // partner, and that speed's word goes to PLL register 0x28.
    net_device *eth0 = dev_get_by_name(&init_net, "eth0");
    ASSERT_TRUE(eth0 != nullptr);
    // dev_open and dev_close have to be called with the RTNL lock held. It is released before the
    // wait below, so it is not kept through seconds of sleeping.
    rtnl_lock();
    // An interface that is already up is left as it is and counts as success.
    int err = netif_running(eth0) ? 0 : dev_open(eth0);
    rtnl_unlock();
    EXPECT_EQ(err, 0);
    // Polls every 10 ms for a nominal 5 seconds, and ends early once the carrier is up.
    for (int t = 0; t < 5000 && !netif_carrier_ok(eth0); t += 10) msleep(10);
    ASSERT_TRUE(netif_carrier_ok(eth0));
    auto *priv = (const ag71xx_port *)netdev_priv(eth0);
    int speed = priv->speed;
    printk("# eth0 link at %d Mbit/s\n", speed);
    // Any speed other than 10 or 100 selects the gigabit word. On RE450 a 100 Mbit/s link expects
    // 0xa0000101.
    u32 want = speed == SPEED_10 ? b->pll[0] : speed == SPEED_100 ? b->pll[1] : b->pll[2];
    // Read while the interface is still open, since the word checked is the one for the current
    // link.
    EXPECT_EQ(*(volatile u32 *)(uintptr_t)KSEG1ADDR(0x18050028), want);
    rtnl_lock();
    dev_close(eth0);
    rtnl_unlock();
    // Gives back the reference taken by dev_get_by_name.
    dev_put(eth0);
  }
}
