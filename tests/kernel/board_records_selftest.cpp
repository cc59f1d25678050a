// The records of the reference boards that no program sees, checked on the
// running board machine: the MACs' port records, the built-in switch
// record, the pins routed to SoC signals and the PCI radios' records.
// Boards without an entry skip.
#include <veska/device.h>
#include <veska/dsa.h>
#include <veska/gpio.h>
#include <veska/gpio_driver.h>
#include <veska/i2c.h>
#include <veska/phy.h>
#include <veska/platform_data/vsc7385.h>
#include <veska/platform_device.h>
#include <veska/selftest.h>
#include <veska/spi.h>
#include <veska/string.h>
#include <mips/mach-ath79/ath79.h>
#include <mips/mach-ath79/dev-eth.h>
#include <mips/mach-ath79/dev-wmac.h>
#include <mips/mips_machine.h>

namespace {

struct port_expect {
  int mode;
  u32 phy_mask;
  int speed;   // -1: left to the helpers' defaults
  int duplex;  // -1: likewise
  bool on_switch;  // carries the built-in switch record
};

struct pin_expect {
  unsigned gpio;
  u32 function;  // output function; 0xff: none routed
};

struct records_expect {
  const char *id;
  port_expect eth[2];
  u32 pll_1000[2];   // 0: the SoC default
  int switch_flag;   // built-in switch record: PHY-4 flag, -1 no record
  u32 poll_mask;
  pin_expect pins[5];
  unsigned nr_pins;
  unsigned pci_slots[2];  // PCI radios with calibration fix-ups
  unsigned nr_pci;
  unsigned pci_mac_offset;  // of each radio's MAC inside its block; 0: none
  const char *spi[2];       // chip select 0 and 1: the SPI device's driver name
  const char *expander;     // an I2C GPIO expander on bus 0 at 0x20, lines from 16
};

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
};

const records_expect *selected_board() {
  if (!mips_machine_selected) return nullptr;
  for (const records_expect &b : boards)
    if (strcmp(b.id, mips_machine_selected->id) == 0) return &b;
  return nullptr;
}

}  // namespace

SELFTEST(board_records, ports_and_switch) {
  const records_expect *b = selected_board();
  if (!b) SELFTEST_SKIP("not booted as one of the checked boards");
  const char *names[2] = {"ag71xx.0", "ag71xx.1"};
  const u32 plls[2] = {ath79_eth0_pll_data.pll_1000, ath79_eth1_pll_data.pll_1000};
  for (int i = 0; i < 2; i++) {
    device *d = bus_find_device_by_name(&platform_bus_type, nullptr, names[i]);
    ASSERT_TRUE(d != nullptr);
    auto *pd = (const ag71xx_platform_data *)d->platform_data;
    const port_expect &e = b->eth[i];
    EXPECT_EQ(pd->phy_if_mode, e.mode);
    EXPECT_EQ(pd->phy_mask, e.phy_mask);
    if (e.speed >= 0) EXPECT_EQ(pd->speed, e.speed);
    if (e.duplex >= 0) EXPECT_EQ(pd->duplex, e.duplex);
    EXPECT_EQ(pd->switch_data != nullptr, e.on_switch);
    if (e.on_switch && b->switch_flag >= 0) {
      EXPECT_EQ(pd->switch_data->phy4_mii_en & 0x80, b->switch_flag);
      EXPECT_EQ(pd->switch_data->phy_poll_mask, b->poll_mask);
    }
    if (b->pll_1000[i]) EXPECT_EQ(plls[i], b->pll_1000[i]);
    put_device(d);
  }
}

SELFTEST(board_records, routed_pins) {
  const records_expect *b = selected_board();
  if (!b) SELFTEST_SKIP("not booted as one of the checked boards");
  if (!b->nr_pins) SELFTEST_SKIP("the board routes no pins");
  u32 oe = *(volatile u32 *)(uintptr_t)(ath79_gpio_base + AR71XX_GPIO_REG_OE);
  for (unsigned i = 0; i < b->nr_pins; i++) {
    const pin_expect &p = b->pins[i];
    u32 r = *(volatile u32 *)(uintptr_t)(ath79_gpio_base + AR934X_GPIO_REG_OUT_FUNC0 + 4 * (p.gpio / 4));
    EXPECT_EQ((r >> (8 * (p.gpio % 4))) & 0xff, p.function);
    // On these SoCs a clear output-enable bit drives the pin.
    EXPECT_EQ(oe & (1u << p.gpio), 0u);
  }
}

SELFTEST(board_records, pci_radios) {
  const records_expect *b = selected_board();
  if (!b) SELFTEST_SKIP("not booted as one of the checked boards");
  if (!b->nr_pci) SELFTEST_SKIP("the board has no calibrated PCI radio");
  ASSERT_TRUE(ath79_pci_cal_fixup_count == b->nr_pci);
  for (unsigned i = 0; i < b->nr_pci; i++) {
    EXPECT_EQ(ath79_pci_cal_fixups[i].slot, b->pci_slots[i]);
    const ath9k_platform_data *pd = ath79_pci_wmac_get_pdata(i);
    ASSERT_TRUE(pd != nullptr);
    EXPECT_EQ(pd->eeprom_data[0], 0xa55a);
    if (!b->pci_mac_offset) {
      // The card keeps the address of its own calibration data.
      EXPECT_TRUE(pd->macaddr == nullptr);
      continue;
    }
    ASSERT_TRUE(pd->macaddr != nullptr);
    // The radio's address is the one stored inside its own block.
    EXPECT_EQ(memcmp(pd->macaddr, (const u8 *)pd->eeprom_data + b->pci_mac_offset, 6), 0);
    static const u8 zero[6] = {};
    EXPECT_TRUE(memcmp(pd->macaddr, zero, 6) != 0);
  }
  if (b->nr_pci == 2) {
    EXPECT_TRUE(memcmp(ath79_pci_wmac_get_pdata(0)->macaddr, ath79_pci_wmac_get_pdata(1)->macaddr, 6) != 0);
  }
}

SELFTEST(board_records, bus_devices) {
  const records_expect *b = selected_board();
  if (!b) SELFTEST_SKIP("not booted as one of the checked boards");
  if (!b->spi[1] && !b->expander) SELFTEST_SKIP("the board adds no SPI or I2C devices of its own");
  const char *spi_names[2] = {"spi0.0", "spi0.1"};
  for (int cs = 0; cs < 2; cs++) {
    if (!b->spi[cs]) continue;
    device *d = bus_find_device_by_name(&spi_bus_type, nullptr, spi_names[cs]);
    ASSERT_TRUE(d != nullptr);
    spi_device *spi = to_spi_device(d);
    EXPECT_STREQ(spi->modalias, b->spi[cs]);
    EXPECT_EQ(spi->max_speed_hz, 25000000u);
    if (!strcmp(b->spi[cs], "spi-vsc7385")) {
      auto *pd = (const vsc7385_platform_data *)d->platform_data;
      ASSERT_TRUE(pd != nullptr);
      EXPECT_TRUE(pd->reset == ath79_switch_reset_pulse);
      EXPECT_STREQ(pd->ucode_name, "vsc7395_ucode_pb44.bin");
      EXPECT_EQ(pd->config[0], 0x34000000u);
      EXPECT_EQ(pd->config[1], 0x00000010u);
    }
    put_device(d);
  }
  if (b->expander) {
    device *d = bus_find_device_by_name(&i2c_bus_type, nullptr, "0-0020");
    ASSERT_TRUE(d != nullptr);
    EXPECT_STREQ(to_i2c_client(d)->name, b->expander);
    EXPECT_TRUE(d->driver != nullptr);
    put_device(d);
    // Its sixteen lines follow the SoC's.
    EXPECT_TRUE(gpio_to_desc(16) != nullptr);
    EXPECT_TRUE(gpio_to_desc(31) != nullptr);
    EXPECT_TRUE(gpio_to_desc(32) == nullptr);
  }
}

// The distributed-switch record of the boards whose MAC 0 is a switch's
// CPU port: the MAC's device, one chip on MDIO bus 0 at address 0, and the
// port names.
SELFTEST(board_records, switch_tree_record) {
  if (!mips_machine_selected || strcmp(mips_machine_selected->id, "TL-WR941ND"))
    SELFTEST_SKIP("not booted as a board with a distributed switch (TL-WR941ND)");
  device *d = bus_find_device_by_name(&platform_bus_type, nullptr, "dsa.0");
  ASSERT_TRUE(d != nullptr);
  auto *cfg = (const dsa_config *)d->platform_data;
  ASSERT_TRUE(cfg != nullptr);
  EXPECT_EQ(cfg->netdev, &ath79_eth0_device.dev);
  EXPECT_EQ(cfg->of_netdev, nullptr);
  ASSERT_TRUE(cfg->nr_chips == 1u);
  const dsa_chip_config *chip = cfg->chip;
  EXPECT_EQ(chip->host_dev, &ath79_mdio0_device.dev);
  EXPECT_EQ(chip->sw_addr, 0);
  const char *names[] = {"wan", "lan1", "lan2", "lan3", "lan4", "cpu"};
  for (int p = 0; p < DSA_MAX_PORTS; p++) {
    if (p < 6)
      EXPECT_STREQ(chip->port_names[p], names[p]);
    else
      EXPECT_EQ(chip->port_names[p], nullptr);
  }
  auto *pd = (const ag71xx_platform_data *)ath79_eth0_device.dev.platform_data;
  EXPECT_EQ(pd->phy_if_mode, PHY_INTERFACE_MODE_RMII);
  EXPECT_EQ(pd->phy_mask, 0u);
  EXPECT_EQ(pd->speed, SPEED_100);
  EXPECT_EQ(pd->duplex, DUPLEX_FULL);
  put_device(d);
}
