// The records of the reference boards that no program sees, checked on the
// running board machine: the MACs' port records, the built-in switch
// record, the pins routed to SoC signals and the PCI radios' records.
// Boards without an entry skip.
#include <veska/delay.h>
#include <veska/device.h>
#include <veska/dsa.h>
#include <veska/gpio.h>
#include <veska/gpio_driver.h>
#include <veska/i2c.h>
#include <veska/mtd.h>
#include <veska/netdevice.h>
#include <veska/pci.h>
#include <veska/phy.h>
#include <veska/platform_data/ar8327.h>
#include <veska/platform_data/ar934x-nfc.h>
#include <veska/platform_data/gpio-keys-polled.h>
#include <veska/platform_data/i2c-gpio.h>
#include <veska/platform_data/vsc7385.h>
#include <veska/platform_device.h>
#include <veska/rtnetlink.h>
#include <veska/selftest.h>
#include <veska/spi.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <mips/mach-ath79/ath79.h>
#include <mips/mach-ath79/dev-eth.h>
#include <mips/mach-ath79/dev-wmac.h>
#include <mips/mips_machine.h>

#include "../../drivers/net/ethernet/ag71xx.h"

namespace {

// A row names only what its board has: a field left out keeps the value
// given here (no such port, nothing routed, nothing checked).
struct port_expect {
  // A negative mode makes ports_and_switch demand that the platform device is absent, so an empty
  // {} in a row is a check of its own and not a skipped one.
  int mode = -1;  // -1: the board registers no such port
  u32 phy_mask = 0;
  // Any negative value skips the comparison. A row that leaves the speed out therefore says
  // nothing about what the board data holds, which suits ports whose speed the table does not
  // settle.
  int speed = -1;   // -1: left to the helpers' defaults
  int duplex = -1;  // -1: likewise
  // Compared in both directions: false demands a null switch_data pointer in the port's board
  // data, so forgetting the field on a port that carries the record fails the test.
  bool on_switch = false;  // carries the built-in switch record
};

// One expected pin routing. The function is compared as a whole byte and 0 is a real expectation,
// as for DB120's pin 11, so the number of valid entries has to come from nr_pins.
struct pin_expect {
  unsigned gpio;
  u32 function;  // output function; 0xff: none routed
};

// What one board is expected to have recorded; four tests read it and each looks at its own
// fields. The defaults let a row name only what differs. The arrays have a fixed size and their
// unused entries look like valid ones (pin 0 with function 0, slot 0), so nr_pins and nr_pci must
// be kept in step with the initialisers.
struct records_expect {
  const char *id;
  port_expect eth[2];
  // Indexed by port. A zero skips the comparison for that port, so AP132's {0, 0x3000101} checks
  // MAC 1 alone.
  u32 pll_1000[2] = {};  // 0: the SoC default
  // Compared after masking the record with 0x80, so 0 and 0x80 are the values that can match. It
  // also gates poll_mask: with -1 here the poll mask is not looked at, while TL-WR802N-v1, with
  // 0x80 and no poll_mask, demands a mask of 0.
  int switch_flag = -1;  // built-in switch record: PHY-4 flag, -1 not checked
  u32 poll_mask = 0;
  pin_expect pins[5] = {};
  unsigned nr_pins = 0;
  // Slot numbers in the order of the fix-up records: entry i is compared with fix-up i, so
  // swapping AP96's 17 and 18 would fail. Slot 0 is a real slot, which is why nr_pci carries the
  // count.
  unsigned pci_slots[2] = {};  // PCI radios with calibration fix-ups
  unsigned nr_pci = 0;
  // A byte offset, although eeprom_data is read as 16-bit words elsewhere; the test casts to bytes
  // before adding it. A zero turns the check round and demands that the record holds no address.
  unsigned pci_mac_offset = 0;  // of each radio's MAC inside its block; 0: none
  // The names are compared with the device's modalias. An entry left null is not checked at all,
  // not even for absence.
  const char *spi[2] = {};      // chip select 0 and 1: the SPI device's driver name
  const char *expander = nullptr;  // an I2C GPIO expander on bus 0 at 0x20, lines from 16
};

// Looked up by exact id. A row with nothing but an id still checks something: UBNT-LSX demands
// that neither port is registered.
constexpr records_expect boards[] = {
    {.id = "AP132",
     .eth = {{}, {.mode = PHY_INTERFACE_MODE_SGMII, .phy_mask = 0x1, .speed = SPEED_1000, .duplex = DUPLEX_FULL}},
     .pll_1000 = {0, 0x3000101},
     .pins = {{17, 0x21}, {19, 0x20}},
     .nr_pins = 2},
    {.id = "AP135-020",
     .eth = {{.mode = PHY_INTERFACE_MODE_RGMII, .phy_mask = 0x1},
             {.mode = PHY_INTERFACE_MODE_SGMII, .speed = SPEED_1000, .duplex = DUPLEX_FULL}},
     .pll_1000 = {0x56000000, 0x3000101}},
    {.id = "AP136-020",
     .eth = {{.mode = PHY_INTERFACE_MODE_RGMII, .phy_mask = 0x1},
             {.mode = PHY_INTERFACE_MODE_SGMII, .speed = SPEED_1000, .duplex = DUPLEX_FULL}},
     .pll_1000 = {0x56000000, 0x3000101},
     .pci_slots = {0},
     .nr_pci = 1},
    {.id = "AP136-010",
     .eth = {{.mode = PHY_INTERFACE_MODE_RGMII, .phy_mask = 0x1},
             {.mode = PHY_INTERFACE_MODE_SGMII, .speed = SPEED_1000, .duplex = DUPLEX_FULL}},
     .pll_1000 = {0xa6000000, 0x3000101},
     .pci_slots = {0},
     .nr_pci = 1},
    {.id = "AP143",
     .eth = {{.mode = PHY_INTERFACE_MODE_MII, .phy_mask = 0x10, .speed = SPEED_100, .duplex = DUPLEX_FULL},
             {.mode = PHY_INTERFACE_MODE_GMII, .speed = SPEED_1000, .duplex = DUPLEX_FULL, .on_switch = true}},
     .switch_flag = 0x80,
     .poll_mask = 0x10,
     .pins = {{4, 45}, {16, 41}, {15, 42}, {14, 43}, {11, 44}},
     .nr_pins = 5},
    {.id = "AP147-010",
     .eth = {{.mode = PHY_INTERFACE_MODE_MII, .phy_mask = 0x10, .speed = SPEED_100, .duplex = DUPLEX_FULL},
             {.mode = PHY_INTERFACE_MODE_GMII, .duplex = DUPLEX_FULL, .on_switch = true}},
     .switch_flag = 0x80,
     .poll_mask = 0x10},
    {.id = "AP152",
     .eth = {{.mode = PHY_INTERFACE_MODE_SGMII, .phy_mask = 0x1, .speed = SPEED_1000, .duplex = DUPLEX_FULL}, {}}},
    {.id = "AP96",
     .eth = {{.mode = PHY_INTERFACE_MODE_RGMII, .phy_mask = 0xf, .speed = SPEED_1000, .duplex = DUPLEX_FULL},
             {.mode = PHY_INTERFACE_MODE_RGMII, .phy_mask = 0x10}},
     .pll_1000 = {0, 0x1f000000},
     .pci_slots = {17, 18},
     .nr_pci = 2,
     .pci_mac_offset = 0x20c},
    {.id = "DB120",
     .eth = {{.mode = PHY_INTERFACE_MODE_RGMII, .phy_mask = 0x1},
             {.mode = PHY_INTERFACE_MODE_GMII, .speed = SPEED_1000, .duplex = DUPLEX_FULL, .on_switch = true}},
     .pll_1000 = {0x06000000, 0},
     .pins = {{11, 0}},
     .nr_pins = 1,
     .pci_slots = {0},
     .nr_pci = 1},
    {.id = "PB44",
     .eth = {{.mode = PHY_INTERFACE_MODE_RGMII, .phy_mask = 0x1},
             {.mode = PHY_INTERFACE_MODE_RGMII, .speed = SPEED_1000, .duplex = DUPLEX_FULL}},
     .pll_1000 = {0, 0x110000},
     .spi = {"m25p64", "spi-vsc7385"},
     .expander = "pcf8575"},
    {.id = "UBNT-UF-AC-PRO",
     .eth = {{.mode = PHY_INTERFACE_MODE_SGMII, .phy_mask = 0x1}, {}},
     .pci_slots = {0},
     .nr_pci = 1},
    {.id = "UBNT-UF-AC-LITE",
     .eth = {{.mode = PHY_INTERFACE_MODE_SGMII, .phy_mask = 0x10}, {}},
     .pci_slots = {0},
     .nr_pci = 1},
    {.id = "UBNT-AGWP",
     .eth = {{}, {.mode = PHY_INTERFACE_MODE_GMII, .on_switch = true}},
     .pci_slots = {0},
     .nr_pci = 1},
    {.id = "UBNT-RM-TI",
     .eth = {{.mode = PHY_INTERFACE_MODE_RGMII, .phy_mask = 0x10},
             {.mode = PHY_INTERFACE_MODE_GMII, .phy_mask = 0x8, .on_switch = true}},
     .pll_1000 = {0x2000000, 0},
     .pci_slots = {0},
     .nr_pci = 1},
    {.id = "UBNT-RM-XW",
     .eth = {{.mode = PHY_INTERFACE_MODE_RGMII, .phy_mask = 0x10}, {}},
     .pll_1000 = {0x6000000, 0},
     .pci_slots = {0},
     .nr_pci = 1},
    {.id = "UBNT-LOCO-XW",
     .eth = {{.mode = PHY_INTERFACE_MODE_MII, .phy_mask = 0x2}, {}},
     .pci_slots = {0},
     .nr_pci = 1},
    {.id = "UBNT-NM-XW",
     .eth = {{.mode = PHY_INTERFACE_MODE_MII, .phy_mask = 0x23, .speed = SPEED_100, .duplex = DUPLEX_FULL}, {}},
     .pci_slots = {0},
     .nr_pci = 1},
    {.id = "UAP-PRO",
     .eth = {{.mode = PHY_INTERFACE_MODE_RGMII, .phy_mask = 0x1}, {}},
     .pll_1000 = {0x6000000, 0},
     .pci_slots = {0},
     .nr_pci = 1},
    {.id = "UBNT-UOP",
     .eth = {{.mode = PHY_INTERFACE_MODE_MII, .phy_mask = 0x10},
             {.mode = PHY_INTERFACE_MODE_GMII, .speed = SPEED_1000, .duplex = DUPLEX_FULL, .on_switch = true}},
     .pci_slots = {0},
     .nr_pci = 1},
    {.id = "UBNT-U20",
     .eth = {{.mode = PHY_INTERFACE_MODE_MII, .phy_mask = 0x10},
             {.mode = PHY_INTERFACE_MODE_GMII, .speed = SPEED_1000, .duplex = DUPLEX_FULL, .on_switch = true}},
     .pci_slots = {0},
     .nr_pci = 1},
    {.id = "UBNT-UF", .eth = {{.mode = PHY_INTERFACE_MODE_MII, .phy_mask = 0x10}, {}}, .pci_slots = {0}, .nr_pci = 1},
    {.id = "UBNT-AR",
     .eth = {{.mode = PHY_INTERFACE_MODE_MII, .phy_mask = 0x10},
             {.mode = PHY_INTERFACE_MODE_GMII, .speed = SPEED_1000, .duplex = DUPLEX_FULL, .on_switch = true}},
     .pci_slots = {0},
     .nr_pci = 1},
    {.id = "UBNT-NM",
     .eth = {{.mode = PHY_INTERFACE_MODE_MII, .phy_mask = 0x10},
             {.mode = PHY_INTERFACE_MODE_GMII, .speed = SPEED_1000, .duplex = DUPLEX_FULL, .on_switch = true}},
     .pci_slots = {0},
     .nr_pci = 1},
    {.id = "UBNT-RM", .eth = {{.mode = PHY_INTERFACE_MODE_MII, .phy_mask = 0x10}, {}}, .pci_slots = {0}, .nr_pci = 1},
    {.id = "UBNT-BM", .eth = {{.mode = PHY_INTERFACE_MODE_MII, .phy_mask = 0x10}, {}}, .pci_slots = {0}, .nr_pci = 1},
    {.id = "UBNT-XM", .eth = {{.mode = PHY_INTERFACE_MODE_MII, .phy_mask = 0x10}, {}}, .pci_slots = {0}, .nr_pci = 1},
    {.id = "UBNT-RS",
     .eth = {{.mode = PHY_INTERFACE_MODE_MII, .phy_mask = 0x100000},
             {.mode = PHY_INTERFACE_MODE_RMII, .speed = SPEED_100, .duplex = DUPLEX_FULL}}},
    {.id = "UBNT-RSPRO",
     .eth = {{.mode = PHY_INTERFACE_MODE_RGMII, .phy_mask = 0x10},
             {.mode = PHY_INTERFACE_MODE_RGMII, .phy_mask = 0xf, .speed = SPEED_1000, .duplex = DUPLEX_FULL}}},
    {.id = "UBNT-LS-SR71", .eth = {{.mode = PHY_INTERFACE_MODE_MII, .phy_mask = 0x2}, {}}},
    {.id = "UBNT-LSX"},
    {.id = "UBNT-AGW",
     .eth = {{.mode = PHY_INTERFACE_MODE_MII, .phy_mask = 0x10},
             {.mode = PHY_INTERFACE_MODE_GMII, .speed = SPEED_1000, .duplex = DUPLEX_FULL, .on_switch = true}}},
    {.id = "TL-MR11U", .eth = {{.mode = PHY_INTERFACE_MODE_MII, .phy_mask = 0x10}, {}}},
    {.id = "TL-MR3040", .eth = {{.mode = PHY_INTERFACE_MODE_MII, .phy_mask = 0x10}, {}}},
    {.id = "TL-MR3040-v2", .eth = {{.mode = PHY_INTERFACE_MODE_MII, .phy_mask = 0x10}, {}}},
    {.id = "TL-MR13U", .eth = {{.mode = PHY_INTERFACE_MODE_MII, .phy_mask = 0x10}, {}}},
    {.id = "TL-MR3020", .eth = {{.mode = PHY_INTERFACE_MODE_MII, .phy_mask = 0x10}, {}}},
    {.id = "TL-WR703N", .eth = {{.mode = PHY_INTERFACE_MODE_MII, .phy_mask = 0x10}, {}}},
    {.id = "TL-MR10U", .eth = {{.mode = PHY_INTERFACE_MODE_MII, .phy_mask = 0x10}, {}}},
    {.id = "TL-WA701ND-v2",
     .eth = {{.mode = PHY_INTERFACE_MODE_MII, .phy_mask = 0x10},
             {.mode = PHY_INTERFACE_MODE_GMII, .speed = SPEED_1000, .duplex = DUPLEX_FULL, .on_switch = true}},
     .switch_flag = 0,
     .poll_mask = 0x10},
    {.id = "TL-WA7210N-v2",
     .eth = {{.mode = PHY_INTERFACE_MODE_MII, .phy_mask = 0x10},
             {.mode = PHY_INTERFACE_MODE_GMII, .speed = SPEED_1000, .duplex = DUPLEX_FULL, .on_switch = true}},
     .switch_flag = 0,
     .poll_mask = 0x10},
    {.id = "TL-WR710N",
     .eth = {{.mode = PHY_INTERFACE_MODE_MII, .phy_mask = 0x10},
             {.mode = PHY_INTERFACE_MODE_GMII, .speed = SPEED_1000, .duplex = DUPLEX_FULL, .on_switch = true}},
     .switch_flag = 0,
     .poll_mask = 0x10},
    {.id = "TL-WR720N-v3",
     .eth = {{.mode = PHY_INTERFACE_MODE_MII, .phy_mask = 0x10},
             {.mode = PHY_INTERFACE_MODE_GMII, .speed = SPEED_1000, .duplex = DUPLEX_FULL, .on_switch = true}},
     .switch_flag = 0,
     .poll_mask = 0x10},
    {.id = "TL-WR741ND-v4",
     .eth = {{.mode = PHY_INTERFACE_MODE_MII, .phy_mask = 0x10},
             {.mode = PHY_INTERFACE_MODE_GMII, .speed = SPEED_1000, .duplex = DUPLEX_FULL, .on_switch = true}},
     .switch_flag = 0,
     .poll_mask = 0x10},
    {.id = "TL-MR3220-v2",
     .eth = {{.mode = PHY_INTERFACE_MODE_MII, .phy_mask = 0x10},
             {.mode = PHY_INTERFACE_MODE_GMII, .speed = SPEED_1000, .duplex = DUPLEX_FULL, .on_switch = true}},
     .switch_flag = 0,
     .poll_mask = 0x10},
    {.id = "TL-WA801ND-v3",
     .eth = {{.mode = PHY_INTERFACE_MODE_MII, .phy_mask = 0x10, .speed = SPEED_100, .duplex = DUPLEX_FULL},
             {.mode = PHY_INTERFACE_MODE_GMII, .duplex = DUPLEX_FULL, .on_switch = true}},
     .switch_flag = 0x80,
     .poll_mask = 0x10},
    {.id = "TL-WR841N-v9",
     .eth = {{.mode = PHY_INTERFACE_MODE_MII, .phy_mask = 0x10, .speed = SPEED_100, .duplex = DUPLEX_FULL},
             {.mode = PHY_INTERFACE_MODE_GMII, .duplex = DUPLEX_FULL, .on_switch = true}},
     .switch_flag = 0x80,
     .poll_mask = 0x10},
    {.id = "TL-WR841N-v11",
     .eth = {{.mode = PHY_INTERFACE_MODE_MII, .phy_mask = 0x10, .speed = SPEED_100, .duplex = DUPLEX_FULL},
             {.mode = PHY_INTERFACE_MODE_GMII, .duplex = DUPLEX_FULL, .on_switch = true}},
     .switch_flag = 0x80,
     .poll_mask = 0x10},
    {.id = "TL-WR842N-v3",
     .eth = {{.mode = PHY_INTERFACE_MODE_MII, .phy_mask = 0x10, .speed = SPEED_100, .duplex = DUPLEX_FULL},
             {.mode = PHY_INTERFACE_MODE_GMII, .duplex = DUPLEX_FULL, .on_switch = true}},
     .switch_flag = 0x80,
     .poll_mask = 0x10},
    {.id = "TL-WR810N",
     .eth = {{.mode = PHY_INTERFACE_MODE_MII, .phy_mask = 0x10, .speed = SPEED_100, .duplex = DUPLEX_FULL},
             {.mode = PHY_INTERFACE_MODE_GMII, .speed = SPEED_1000, .duplex = DUPLEX_FULL, .on_switch = true}},
     .switch_flag = 0x80,
     .poll_mask = 0x10},
    {.id = "TL-WR802N-v1",
     .eth = {{.mode = PHY_INTERFACE_MODE_MII, .phy_mask = 0x10, .speed = SPEED_100, .duplex = DUPLEX_FULL}, {}},
     .switch_flag = 0x80},
    {.id = "TL-WDR6500-v2",
     .eth = {{.mode = PHY_INTERFACE_MODE_MII, .phy_mask = 0x10},
             {.mode = PHY_INTERFACE_MODE_GMII, .speed = SPEED_1000, .duplex = DUPLEX_FULL, .on_switch = true}},
     .switch_flag = 0x80,
     .poll_mask = 0x10},
    {.id = "TL-WA901ND-v4",
     .eth = {{.mode = PHY_INTERFACE_MODE_MII, .phy_mask = 0x10},
             {.mode = PHY_INTERFACE_MODE_GMII, .speed = SPEED_1000, .duplex = DUPLEX_FULL, .on_switch = true}},
     .switch_flag = 0x80,
     .poll_mask = 0x10},
    {.id = "TL-WR941ND-v6",
     .eth = {{.mode = PHY_INTERFACE_MODE_MII, .phy_mask = 0x10},
             {.mode = PHY_INTERFACE_MODE_GMII, .speed = SPEED_1000, .duplex = DUPLEX_FULL, .on_switch = true}},
     .switch_flag = 0x80,
     .poll_mask = 0x10},
    {.id = "TL-WR940N-v4",
     .eth = {{.mode = PHY_INTERFACE_MODE_MII, .phy_mask = 0x10},
             {.mode = PHY_INTERFACE_MODE_GMII, .speed = SPEED_1000, .duplex = DUPLEX_FULL, .on_switch = true}},
     .switch_flag = 0x80,
     .poll_mask = 0x10},
    {.id = "ARCHER-C7",
     .eth = {{.mode = PHY_INTERFACE_MODE_RGMII, .phy_mask = 0x1},
             {.mode = PHY_INTERFACE_MODE_SGMII, .speed = SPEED_1000, .duplex = DUPLEX_FULL}},
     .pll_1000 = {0x56000000, 0x3000101}},
    {.id = "ARCHER-C5",
     .eth = {{.mode = PHY_INTERFACE_MODE_RGMII, .phy_mask = 0x1},
             {.mode = PHY_INTERFACE_MODE_SGMII, .speed = SPEED_1000, .duplex = DUPLEX_FULL}},
     .pll_1000 = {0x56000000, 0x3000101}},
    {.id = "ARCHER-C7-V2",
     .eth = {{.mode = PHY_INTERFACE_MODE_RGMII, .phy_mask = 0x1},
             {.mode = PHY_INTERFACE_MODE_SGMII, .speed = SPEED_1000, .duplex = DUPLEX_FULL}},
     .pll_1000 = {0x56000000, 0x3000101}},
    {.id = "TL-WR1043ND-v2",
     .eth = {{.mode = PHY_INTERFACE_MODE_RGMII, .phy_mask = 0x1},
             {.mode = PHY_INTERFACE_MODE_SGMII, .speed = SPEED_1000, .duplex = DUPLEX_FULL}},
     .pll_1000 = {0x56000000, 0x3000101}},
    {.id = "TL-WDR4900-v2",
     .eth = {{.mode = PHY_INTERFACE_MODE_RGMII, .phy_mask = 0x1},
             {.mode = PHY_INTERFACE_MODE_SGMII, .speed = SPEED_1000, .duplex = DUPLEX_FULL}},
     .pll_1000 = {0x56000000, 0x3000101}},
    {.id = "RE450", .eth = {{.mode = PHY_INTERFACE_MODE_RGMII, .phy_mask = 0x10}, {}}, .pll_1000 = {0xa6000000, 0}},
    {.id = "TL-WPA8630",
     .eth = {{.mode = PHY_INTERFACE_MODE_SGMII, .phy_mask = 0xffffffef}, {}},
     .pci_slots = {0},
     .nr_pci = 1},
    {.id = "TL-WR1043ND-v4", .eth = {{.mode = PHY_INTERFACE_MODE_SGMII, .phy_mask = 0x1}, {}}},
};

// Shared by the port, pin, PCI radio and bus device tests. It returns null both when no machine
// was selected and when the table has no row for it, and the callers turn either into a skip. The
// result points into the constant table and needs no release.
const records_expect *selected_board() {
  // The check has to come before the loop, because the selected machine's id is read for each
  // comparison.
  if (!mips_machine_selected) return nullptr;
  for (const records_expect &b : boards)
    if (strcmp(b.id, mips_machine_selected->id) == 0) return &b;
  return nullptr;
}

}  // namespace

// Checks each port's platform device against its row, then the built-in switch record by itself.
// Each successful device lookup takes a reference that must be given back, which is why the loop
// ends, and its early exit too, with put_device.
SELFTEST(board_records, ports_and_switch) {
  const records_expect *b = selected_board();
  if (!b) SELFTEST_SKIP("not booted as one of the checked boards");
  const char *names[2] = {"ag71xx.0", "ag71xx.1"};
  // These are the recorded words, not the PLL register's present contents, so the check does not
  // depend on a link being up.
  const u32 plls[2] = {ath79_eth0_pll_data.pll_1000, ath79_eth1_pll_data.pll_1000};
  for (int i = 0; i < 2; i++) {
    const port_expect &e = b->eth[i];
    device *d = bus_find_device_by_name(&platform_bus_type, nullptr, names[i]);
    if (e.mode < 0) {
      // The absence is the expectation here. If the device turns up after all, the failure is
      // recorded, its reference is dropped and the loop goes on to the next port.
      EXPECT_TRUE(d == nullptr);
      if (d) put_device(d);
      continue;
    }
    // Must stop the test and not merely record a failure, since the lines below read the device's
    // board data.
    ASSERT_TRUE(d != nullptr);
    auto *pd = (const ag71xx_platform_data *)d->platform_data;
    EXPECT_EQ(pd->phy_if_mode, e.mode);
    // Unlike speed and duplex, the mask has no unchecked value: a row that leaves it out demands
    // 0.
    EXPECT_EQ(pd->phy_mask, e.phy_mask);
    if (e.speed >= 0) EXPECT_EQ(pd->speed, e.speed);
    if (e.duplex >= 0) EXPECT_EQ(pd->duplex, e.duplex);
    // Both sides are reduced to yes or no: what matters is whether the port carries a switch
    // record, whose contents are checked after the loop.
    EXPECT_EQ(pd->switch_data != nullptr, e.on_switch);
    if (b->pll_1000[i]) EXPECT_EQ(plls[i], b->pll_1000[i]);
    put_device(d);
  }
  // The built-in switch record, whether or not a registered port carries it.
  if (b->switch_flag >= 0) {
    // The other bits of phy4_mii_en are left out of the comparison. Both operands are then 0 or
    // 0x80.
    EXPECT_EQ(ath79_switch_data.phy4_mii_en & 0x80, b->switch_flag);
    EXPECT_EQ(ath79_switch_data.phy_poll_mask, b->poll_mask);
  }
}

// Checks that the hardware registers themselves hold the routing, and that each routed pin is also
// driven. Both conditions are needed before a signal can reach the pin.
SELFTEST(board_records, routed_pins) {
  const records_expect *b = selected_board();
  if (!b) SELFTEST_SKIP("not booted as one of the checked boards");
  if (!b->nr_pins) SELFTEST_SKIP("the board routes no pins");
  // One read serves the whole loop. The register has one bit per line for the first 32 lines, so a
  // row's gpio numbers must stay below 32, as the shift below also requires.
  u32 oe = *(volatile u32 *)(uintptr_t)(ath79_gpio_base + AR71XX_GPIO_REG_OE);
  for (unsigned i = 0; i < b->nr_pins; i++) {
    const pin_expect &p = b->pins[i];
    // Four pins share a 32-bit register, one byte each. Pin 17 gives 17 / 4 = 4, so the register
    // 16 bytes past OUT_FUNC0; pin 11 gives 11 / 4 = 2, so the one 8 bytes past it.
    u32 r = *(volatile u32 *)(uintptr_t)(ath79_gpio_base + AR934X_GPIO_REG_OUT_FUNC0 + 4 * (p.gpio / 4));
    // The byte within the register follows from the remainder: pin 17 leaves 1, so bits 8 to 15,
    // and pin 19 leaves 3, so bits 24 to 31. On AP132 these two share one register and must read
    // 0x21 and 0x20.
    EXPECT_EQ((r >> (8 * (p.gpio % 4))) & 0xff, p.function);
    // On these SoCs a clear output-enable bit drives the pin.
    EXPECT_EQ(oe & (1u << p.gpio), 0u);
  }
}

// Walks the calibration fix-ups and the radio records side by side: index i names the same radio
// in the row, in the fix-up table and in the platform data.
SELFTEST(board_records, pci_radios) {
  const records_expect *b = selected_board();
  if (!b) SELFTEST_SKIP("not booted as one of the checked boards");
  if (!b->nr_pci) SELFTEST_SKIP("the board has no calibrated PCI radio");
  // An exact count, asserted before the loop indexes the fix-ups: fewer would make it read entries
  // the board never filled, more would be radios the row does not know.
  ASSERT_TRUE(ath79_pci_cal_fixup_count == b->nr_pci);
  for (unsigned i = 0; i < b->nr_pci; i++) {
    EXPECT_EQ(ath79_pci_cal_fixups[i].slot, b->pci_slots[i]);
    const ath9k_platform_data *pd = ath79_pci_wmac_get_pdata(i);
    ASSERT_TRUE(pd != nullptr);
    // The first calibration word serves as the sign that a block was copied into the record;
    // nand_boards expects 0 in the same place, where the record names a file instead.
    EXPECT_EQ(pd->eeprom_data[0], 0xa55a);
    // The rows divide here. Without an offset the record must have no address; with one it must
    // hold the address found at that offset.
    if (!b->pci_mac_offset) {
      // The card keeps the address of its own calibration data.
      EXPECT_TRUE(pd->macaddr == nullptr);
      continue;
    }
    // The comparisons below read six bytes through this pointer.
    ASSERT_TRUE(pd->macaddr != nullptr);
    // The radio's address is the one stored inside its own block.
    EXPECT_EQ(memcmp(pd->macaddr, (const u8 *)pd->eeprom_data + b->pci_mac_offset, 6), 0);
    // Matching the block is not enough, because an address and a block that are both zero would
    // agree as well. This rules that case out.
    static const u8 zero[6] = {};
    EXPECT_TRUE(memcmp(pd->macaddr, zero, 6) != 0);
  }
  // Two radios must not share an address. Both pointers are read here, and they were asserted to
  // be set only for a row with pci_mac_offset. AP96, the row with two radios, has one; a new
  // two-radio row needs it too.
  if (b->nr_pci == 2) {
    EXPECT_TRUE(memcmp(ath79_pci_wmac_get_pdata(0)->macaddr, ath79_pci_wmac_get_pdata(1)->macaddr, 6) != 0);
  }
}

// Checks the SPI and I2C devices a board adds, by the names the buses give them, then the GPIO
// lines that the expander contributes.
SELFTEST(board_records, bus_devices) {
  const records_expect *b = selected_board();
  if (!b) SELFTEST_SKIP("not booted as one of the checked boards");
  // The decision looks at chip select 1 and the expander. A row that names just the device on chip
  // select 0 is skipped here, so such an entry is checked only together with one of the other two.
  if (!b->spi[1] && !b->expander) SELFTEST_SKIP("the board adds no SPI or I2C devices of its own");
  const char *spi_names[2] = {"spi0.0", "spi0.1"};
  for (int cs = 0; cs < 2; cs++) {
    // A chip select without an expected name is passed over; the bus may hold a device there.
    if (!b->spi[cs]) continue;
    device *d = bus_find_device_by_name(&spi_bus_type, nullptr, spi_names[cs]);
    ASSERT_TRUE(d != nullptr);
    spi_device *spi = to_spi_device(d);
    EXPECT_STREQ(spi->modalias, b->spi[cs]);
    EXPECT_EQ(spi->max_speed_hz, 25000000u);
    // Board data is examined just for this driver, since the cast below is valid for no other
    // modalias in the table.
    if (!strcmp(b->spi[cs], "spi-vsc7385")) {
      auto *pd = (const vsc7385_platform_data *)d->platform_data;
      ASSERT_TRUE(pd != nullptr);
      // The hook is compared by address: the record must name this very function, which is not
      // called by the test.
      EXPECT_TRUE(pd->reset == ath79_switch_reset_pulse);
      EXPECT_STREQ(pd->ucode_name, "vsc7395_ucode_pb44.bin");
      EXPECT_EQ(pd->config[0], 0x34000000u);
      EXPECT_EQ(pd->config[1], 0x00000010u);
    }
    put_device(d);
  }
  // The device name is the bus number and the address in four hex digits, so 0x20 on bus 0 becomes
  // 0-0020.
  if (b->expander) {
    device *d = bus_find_device_by_name(&i2c_bus_type, nullptr, "0-0020");
    ASSERT_TRUE(d != nullptr);
    EXPECT_STREQ(to_i2c_client(d)->name, b->expander);
    // A registered I2C client does not yet provide any lines. The driver has to be bound before
    // the descriptors checked below can exist.
    EXPECT_TRUE(d->driver != nullptr);
    put_device(d);
    // Its sixteen lines follow the SoC's.
    EXPECT_TRUE(gpio_to_desc(16) != nullptr);
    // The two ends and the first number past them fix the range: starting at 16, sixteen lines end
    // at 31, so 32 must have no descriptor.
    EXPECT_TRUE(gpio_to_desc(31) != nullptr);
    EXPECT_TRUE(gpio_to_desc(32) == nullptr);
  }
}

// ---- the AR8327 records of the reference boards --------------------------

namespace {

// The expected set-up of one switch pad. The members are filled by position in the constants
// below, so their order is part of the tables' meaning.
struct pad_expect {
  int mode;  // -1: no record for the pad
  // The two groups run in opposite order: the delay switches list receive before transmit, the
  // selectors transmit before receive. The closing 1, 2 of kRgmiiDelays therefore mean txclk_sel 1
  // and rxclk_sel 2.
  u8 rxclk_delay, txclk_delay, sgmii_delay, txclk_sel, rxclk_sel;
};

// One board's expected AR8327 record. Port 0 has no field because the test wants the same forced
// set-up on every board here. The rows are positional, so a new member belongs at the end or in
// every row.
struct ref_switch_expect {
  const char *id;
  // The MDIO bus device's name, a colon and the address in two hex digits. AP132 has its switch on
  // bus 1, the other rows on bus 0.
  const char *at;  // the switch's MDIO device
  pad_expect pad0, pad6;
  // False is checked as well: port 6 must then not be forced, which its force_link of 0 shows.
  bool port6;           // port 6 forced like port 0
  // The record compared is that of ag71xx-mdio.0, whatever bus the switch itself is on.
  bool mdio_bare;       // its MDIO bus registered with an all-zero record
  u32 gpio_input_byte;  // bits 16-23 of GPIO register 0x50; 0: not checked
  bool c1_leds;         // the DIR-825 C1 LED words with open-drain outputs; else no LED record
};

constexpr pad_expect kSgmiiDelay = {AR8327_PAD_MAC_SGMII, 0, 0, 1, 0, 0};
constexpr pad_expect kRgmiiDelays = {AR8327_PAD_MAC_RGMII, 1, 1, 0, 1, 2};
// Demands a null pad pointer; its other numbers are never compared, because expect_pad returns
// first.
constexpr pad_expect kNoPad = {-1, 0, 0, 0, 0, 0};

// The two AP136 boards use the pads the other way round: the 020 has SGMII on pad 0 and RGMII on
// pad 6, the 010 RGMII on pad 0 and SGMII on pad 6.
constexpr ref_switch_expect ref_switches[] = {
    {"AP132", "ag71xx-mdio.1:00", kSgmiiDelay, kNoPad, false, false, 19, false},
    {"AP135-020", "ag71xx-mdio.0:00", kSgmiiDelay, kRgmiiDelays, true, false, 0, false},
    {"AP136-020", "ag71xx-mdio.0:00", kSgmiiDelay, kRgmiiDelays, true, false, 0, false},
    {"AP136-010", "ag71xx-mdio.0:00", kRgmiiDelays, {AR8327_PAD_MAC_SGMII, 1, 0, 0, 0, 0}, true, false, 0, false},
    {"AP152", "ag71xx-mdio.0:00", kSgmiiDelay, kNoPad, false, true, 0, false},
    {"UBNT-UF-AC-PRO", "ag71xx-mdio.0:00", kSgmiiDelay, kNoPad, false, false, 0, false},
    {"UAP-PRO", "ag71xx-mdio.0:00", kRgmiiDelays, kNoPad, false, false, 0, false},
    {"DAP-2695-A1", "ag71xx-mdio.0:00", kRgmiiDelays, kSgmiiDelay, true, false, 0, false},
    {"TEW-823DRU", "ag71xx-mdio.0:00", kSgmiiDelay, kRgmiiDelays, true, false, 0, false},
    {"DGL-5500-A1", "ag71xx-mdio.0:00", kSgmiiDelay, kNoPad, false, false, 0, false},
    {"DIR-869-A1", "ag71xx-mdio.0:00", kSgmiiDelay, kNoPad, false, false, 0, false},
    {"DHP-1565-A1", "ag71xx-mdio.0:00", kRgmiiDelays, kNoPad, false, false, 0, false},
    {"DIR-835-A1", "ag71xx-mdio.0:00", kRgmiiDelays, kNoPad, false, false, 0, false},
    {"DIR-825-C1", "ag71xx-mdio.0:00", kRgmiiDelays, kNoPad, false, false, 0, true},
};

// Compares one pad's record with its expectation. The context parameter has to keep the name __st:
// the body uses it solely through the EXPECT macros, which report to the running test.
void expect_pad(selftest_ctx *__st, const ar8327_pad_cfg *pad, const pad_expect &e) {
  EXPECT_EQ(pad != nullptr, e.mode >= 0);
  // A pad present on one side only has already been recorded as a failure above. Returning avoids
  // reading a null record, or comparing with the filler numbers of kNoPad.
  if (!pad || e.mode < 0) return;
  EXPECT_EQ((int)pad->mode, e.mode);
  EXPECT_EQ(pad->rxclk_delay_en, e.rxclk_delay);
  EXPECT_EQ(pad->txclk_delay_en, e.txclk_delay);
  EXPECT_EQ(pad->sgmii_delay_en, e.sgmii_delay);
  EXPECT_EQ(pad->txclk_delay_sel, e.txclk_sel);
  EXPECT_EQ(pad->rxclk_delay_sel, e.rxclk_sel);
}

}  // namespace

// Finds the switch by its MDIO device name and checks the board data hung on it: pads, LED words
// and the two forced ports. Two rows ask for a further check each, AP152 of the bus record and
// AP132 of a GPIO register.
SELFTEST(board_records, reference_switch_chips) {
  const ref_switch_expect *b = nullptr;
  for (const ref_switch_expect &r : ref_switches)
    if (mips_machine_selected && strcmp(r.id, mips_machine_selected->id) == 0) b = &r;
  if (!b) SELFTEST_SKIP("not booted as a reference board with an AR8327");
  device *d = bus_find_device_by_name(&mdio_bus_type, nullptr, b->at);
  ASSERT_TRUE(d != nullptr);
  auto *pd = (const ar8327_platform_data *)d->platform_data;
  ASSERT_TRUE(pd != nullptr);
  // The helper is an ordinary function, so the test's own context is handed on for its checks to
  // be counted here.
  expect_pad(__st, pd->pad0_cfg, b->pad0);
  expect_pad(__st, pd->pad6_cfg, b->pad6);
  EXPECT_TRUE(pd->pad5_cfg == nullptr);
  EXPECT_EQ(pd->led_cfg != nullptr, b->c1_leds);
  // Needs both conditions: the line above has already recorded a mismatch, and the LED words are
  // only meaningful when the record exists and was expected.
  if (pd->led_cfg && b->c1_leds) {
    EXPECT_EQ(pd->led_cfg->led_ctrl0, 0x0u);
    EXPECT_EQ(pd->led_cfg->led_ctrl1, 0xc737c737u);
    EXPECT_EQ(pd->led_cfg->led_ctrl2, 0x0u);
    EXPECT_EQ(pd->led_cfg->led_ctrl3, 0x00c30c00u);
    EXPECT_EQ(pd->led_cfg->open_drain, 1);
  }
  // Duplex and pause in both directions. The whole flags word is compared, so any further flag in
  // the record would also fail.
  const u32 forced = AR8327_PORT_DUPLEX | AR8327_PORT_TXPAUSE | AR8327_PORT_RXPAUSE;
  EXPECT_EQ(pd->port0_cfg.force_link, AR8327_PORT_FORCE);
  EXPECT_EQ(pd->port0_cfg.speed, 2);
  EXPECT_EQ(pd->port0_cfg.flags, forced);
  // Port 6 is compared whether or not it is used: an unused one must not be forced. Its speed and
  // flags only count when it is.
  EXPECT_EQ(pd->port6_cfg.force_link, b->port6 ? AR8327_PORT_FORCE : 0u);
  if (b->port6) {
    EXPECT_EQ(pd->port6_cfg.speed, 2);
    EXPECT_EQ(pd->port6_cfg.flags, forced);
  }
  // The last use of the board data is above, so the device can be released before the bus is
  // looked up.
  put_device(d);
  if (b->mdio_bare) {
    device *bus = bus_find_device_by_name(&platform_bus_type, nullptr, "ag71xx-mdio.0");
    ASSERT_TRUE(bus != nullptr);
    static const ag71xx_mdio_platform_data zero = {};
    // The comparison takes in the whole structure, so any member the board sets, including one
    // added to the type later, makes it fail.
    EXPECT_EQ(memcmp(bus->platform_data, &zero, sizeof zero), 0);
    put_device(bus);
  }
  if (b->gpio_input_byte) {
    // The byte the board writes itself; the register's other bits keep
    // their reset value.
    u32 v = *(volatile u32 *)(uintptr_t)(ath79_gpio_base + 0x50);
    EXPECT_EQ((v >> 16) & 0xff, b->gpio_input_byte);
  }
}

// ---- the radios, buttons, GMAC configuration, switch chips and PLL words
// of the single-chip and later TP-LINK boards ------------------------------

namespace {

// One expected button, matched by position: the order in a row has to be the order in the board's
// own table.
struct button_expect {
  const char *desc;
  u32 code;
  // buttons_and_gmac compares this. module_boards, which uses the same structure, looks at the
  // description and the code but not at the type.
  u32 type;  // 1 key, 5 switch
};

// The parts in which the switch records of these boards differ. Pad 0 in SGMII with its delay and
// the forced port 0 are common to them, so the test has those fixed.
struct ar8327_expect {
  bool pad6;  // pad 6 in RGMII with both clock delays beside pad 0 in SGMII
  bool port6;
  // One word for each of led_ctrl0 to led_ctrl3. The test ORs the four to decide whether an LED
  // record must exist, so a record consisting of zeros could not be described.
  u32 leds[4];  // all zero: no LED record
  u8 open_drain;
};

// One row feeds three tests: the radio's address and calibration, the buttons with the GMAC bits,
// and the switch chip with the PLL words. A null pointer or -1 leaves that part unchecked.
struct tplink_expect {
  const char *id;
  // The two bits taken together as a number from 0 to 3; 3 means both are set, as on
  // TL-WR741ND-v4.
  int gmac_bits78;  // bits 7 and 8 of the GMAC configuration; -1 unchecked
  // Selects MAC 1 when nonzero, otherwise MAC 0. The radio is checked against the port as it
  // stands at run time, so no address has to be written in the table.
  int mac_port;     // the radio's address: this port's + mac_delta (both
  int mac_delta;    // derived from one stored base)
  // Null ends the button test early; it does not demand that the board has no such device.
  const char *buttons_dev;  // the polled buttons' device; its records below
  button_expect buttons[4];
  unsigned nr_buttons;
  // Null means not looked at: the test does not then demand that the MDIO device is missing.
  const ar8327_expect *ar8327;  // the record at ag71xx-mdio.0:00
  int pci_radio;                // 1: a flash-calibrated PCI radio sharing the radio's address; 0: none
  // The first word gates the whole PLL check, so a row must give the 10 Mbit/s word even when
  // another speed is the one of interest.
  u32 pll[3];                   // GE0's words for 10, 100, 1000 Mbit/s at PLL register 0x28
  bool mdio0_bare;              // MDIO bus 0 registered with an all-zero record
};

constexpr button_expect kSlides[] = {{"sw1", 256, 5}, {"sw2", 257, 5}};
// Apart from describing the switch, a true pad6 makes radio_records demand that no PCI radio was
// calibrated from flash, unless the row sets pci_radio.
constexpr ar8327_expect archer_8327 = {.pad6 = true, .port6 = true, .leds = {0xc737c737, 0, 0, 0x30c300},
                                       .open_drain = 0};
constexpr ar8327_expect wr1043v2_8327 = {.pad6 = true, .port6 = true,
                                         .leds = {0xcc35cc35, 0xca35ca35, 0xc935c935, 0x3ffff00}, .open_drain = 1};
// With its LED words zero this demands a null led_cfg, so its open_drain is not compared.
constexpr ar8327_expect sgmii_8327 = {.pad6 = false, .port6 = false, .leds = {}, .open_drain = 0};

// The fields are spelled out in each row, with -1, null or {} where nothing is checked. The delta
// may go either way: TL-WA7210N-v2 has its radio one above MAC 0, TL-WR720N-v3 one below.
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

// The same lookup as selected_board, over the other table. A board can have a row in both, and
// then the tests of both run on it.
const tplink_expect *selected_tplink() {
  if (!mips_machine_selected) return nullptr;
  for (const tplink_expect &b : tplink_boards)
    if (strcmp(b.id, mips_machine_selected->id) == 0) return &b;
  return nullptr;
}

// A port's address with k added to its last three bytes.
void port_mac_plus(u8 *out, int port, int k) {
  // Port 0 is MAC 0 and any other value MAC 1, so callers must not pass a negative port or a
  // marker such as kOwn: it would quietly read MAC 1.
  const u8 *src = port ? ath79_eth1_data.mac_addr : ath79_eth0_data.mac_addr;
  // The last three bytes are treated as one number so that a carry or borrow moves between them.
  // With k = -1, 12:34:00 becomes 0x1233ff, that is 12:33:ff. The unsigned cast makes the
  // subtraction wrap in a defined way.
  u32 t = ((u32)src[3] << 16 | (u32)src[4] << 8 | src[5]) + (u32)k;
  // The first three bytes are copied unchanged. A carry out of the fourth byte is dropped:
  // ff:ff:ff plus 1 gives 00:00:00 behind the same prefix.
  memcpy(out, src, 3);
  out[3] = (u8)(t >> 16);
  out[4] = (u8)(t >> 8);
  out[5] = (u8)t;
}

}  // namespace

// Checks the on-SoC radio's record against the port it is derived from, then the clock and
// revision fields on an AR933x, then the PCI radio where the row has one.
SELFTEST(board_records, radio_records) {
  const tplink_expect *b = selected_tplink();
  if (!b) SELFTEST_SKIP("not booted as one of the checked boards");
  ASSERT_TRUE(ath79_wmac_data.macaddr != nullptr);
  // The flash window is the SPI driver's now: the stored base is compared
  // through the port derived from it.
  u8 want[6];
  // Computed before the blank case is known and used only in the other branch.
  port_mac_plus(want, b->mac_port, b->mac_delta);
  const u8 *port = b->mac_port ? ath79_eth1_data.mac_addr : ath79_eth0_data.mac_addr;
  // Bit 1 of the first byte marks a locally administered address: 0x02 has it set, 0x00 or 0xf4 do
  // not. It tells a port with a random address from one that kept a stored address.
  if (port[0] & 2) {
    // A blank base: the port got a random locally administered address,
    // the radio derives an all-zero one.
    printk("# blank MAC base: random port address, radio all zero\n");
    static const u8 zero[6] = {};
    EXPECT_EQ(memcmp(ath79_wmac_data.macaddr, zero, 6), 0);
  } else {
    // Reached when the port kept a stored address, so port and radio come from the same base and
    // differ by just the row's delta.
    EXPECT_EQ(memcmp(ath79_wmac_data.macaddr, want, 6), 0);
    // The two low bits of the first byte must be clear: bit 0 would make it a group address, bit 1
    // a locally administered one.
    EXPECT_EQ(ath79_wmac_data.macaddr[0] & 3, 0);
  }
  EXPECT_EQ(ath79_wmac_data.eeprom_data[0], 0xa55a);
  if (soc_is_ar933x()) {
    // The 25-MHz byte follows the reference-clock strap; only the first
    // revision reads the radio's revision through the record.
    u32 strap = *(volatile u32 *)(uintptr_t)(ath79_reset_base + 0xac);
    // The sense is inverted: a clear strap bit 0 means the field must be 1, a set bit that it must
    // be 0.
    EXPECT_EQ(ath79_wmac_data.is_clk_25mhz, (strap & 1) ? 0 : 1);
    // The callback must be there at revision 1 and null at any other, so both directions are
    // checked.
    EXPECT_EQ(ath79_wmac_data.get_mac_revision != nullptr, ath79_soc_revision == 1);
  }
  // Such a radio sits in slot 0 and shares the on-SoC radio's address, so it is compared with that
  // record and not derived from a port again.
  if (b->pci_radio) {
    ASSERT_TRUE(ath79_pci_cal_fixup_count == 1u);
    EXPECT_EQ(ath79_pci_cal_fixups[0].slot, 0u);
    const ath9k_platform_data *pd = ath79_pci_wmac_get_pdata(0);
    ASSERT_TRUE(pd != nullptr && pd->macaddr != nullptr);
    EXPECT_EQ(pd->eeprom_data[0], 0xa55a);
    EXPECT_EQ(pd->led_pin, 0);
    // Applies to rows with a switch whose pad 6 is in use and no PCI radio. Boards that fit
    // neither branch have their fix-up count left unchecked.
    EXPECT_EQ(memcmp(pd->macaddr, ath79_wmac_data.macaddr, 6), 0);
  } else if (b->ar8327 && b->ar8327->pad6) {
    // The Archer set-up with the PCI host: no radio calibrated from flash.
    EXPECT_EQ(ath79_pci_cal_fixup_count, 0u);
  }
}

// Reads the GMAC configuration from the hardware, then compares the polled buttons with the row,
// one by one.
SELFTEST(board_records, buttons_and_gmac) {
  const tplink_expect *b = selected_tplink();
  if (!b) SELFTEST_SKIP("not booted as one of the checked boards");
  if (b->gmac_bits78 >= 0) {
    // The KSEG1 address is the uncached view of the physical one, so the read reaches the register
    // and not a cached copy.
    u32 v = *(volatile u32 *)(uintptr_t)KSEG1ADDR(0x18070000);
    // The shift brings bits 7 and 8 down to a number from 0 to 3: a register value of 0x180 gives
    // 3, 0x100 gives 2.
    EXPECT_EQ((v >> 7) & 3, (u32)b->gmac_bits78);
  }
  // A plain return and not a skip, because the GMAC bits may already have been checked and the
  // test should count.
  if (!b->buttons_dev) return;
  device *d = bus_find_device_by_name(&platform_bus_type, nullptr, b->buttons_dev);
  ASSERT_TRUE(d != nullptr);
  auto *pd = (const polled_buttons_platform_data *)d->platform_data;
  ASSERT_TRUE(pd != nullptr);
  EXPECT_EQ(pd->nbuttons, (int)b->nr_buttons);
  EXPECT_EQ(pd->poll_interval, 20u);
  // Bounded by both counts. A wrong number of buttons has been recorded above, and the loop must
  // then run past the end of neither table.
  for (unsigned i = 0; i < b->nr_buttons && i < (unsigned)pd->nbuttons; i++) {
    EXPECT_STREQ(pd->buttons[i].desc, b->buttons[i].desc);
    EXPECT_EQ(pd->buttons[i].code, b->buttons[i].code);
    EXPECT_EQ(pd->buttons[i].type, b->buttons[i].type);
    // Three poll periods of 20.
    EXPECT_EQ(pd->buttons[i].debounce_interval, 60);
  }
  put_device(d);
}

// Three independent parts, each run when its row asks for it: the bare MDIO record, the AR8327
// record, and the PLL word. The last one brings eth0 up and so changes the running machine.
SELFTEST(board_records, switch_chip_and_pll) {
  const tplink_expect *b = selected_tplink();
  if (!b) SELFTEST_SKIP("not booted as one of the checked boards");
  // A row with none of the three is reported as skipped, so that it does not pass without having
  // checked anything.
  if (!b->ar8327 && !b->pll[0] && !b->mdio0_bare) SELFTEST_SKIP("no switch chip record or PLL words to check");
  // The same check as for AP152 among the reference boards, here for TL-WPA8630.
  if (b->mdio0_bare) {
    device *d = bus_find_device_by_name(&platform_bus_type, nullptr, "ag71xx-mdio.0");
    ASSERT_TRUE(d != nullptr);
    static const ag71xx_mdio_platform_data zero = {};
    EXPECT_EQ(memcmp(d->platform_data, &zero, sizeof zero), 0);
    put_device(d);
  }
  if (b->ar8327) {
    device *d = bus_find_device_by_name(&mdio_bus_type, nullptr, "ag71xx-mdio.0:00");
    ASSERT_TRUE(d != nullptr);
    auto *pd = (const ar8327_platform_data *)d->platform_data;
    // Pad 0 is asserted together with the record because the next lines read it, and no board
    // using this table may lack it.
    ASSERT_TRUE(pd != nullptr && pd->pad0_cfg != nullptr);
    EXPECT_EQ(pd->pad0_cfg->mode, AR8327_PAD_MAC_SGMII);
    EXPECT_EQ(pd->pad0_cfg->sgmii_delay_en, 1);
    EXPECT_EQ(pd->pad6_cfg != nullptr, b->ar8327->pad6);
    // Guarded by the real pointer, not by the expectation, so an unexpected pad 6 is still
    // examined and a missing one is not read.
    if (pd->pad6_cfg) {
      EXPECT_EQ(pd->pad6_cfg->mode, AR8327_PAD_MAC_RGMII);
      EXPECT_EQ(pd->pad6_cfg->txclk_delay_en, 1);
      EXPECT_EQ(pd->pad6_cfg->rxclk_delay_en, 1);
      EXPECT_EQ(pd->pad6_cfg->txclk_delay_sel, 1);
      EXPECT_EQ(pd->pad6_cfg->rxclk_delay_sel, 2);
    }
    const u32 forced = AR8327_PORT_DUPLEX | AR8327_PORT_TXPAUSE | AR8327_PORT_RXPAUSE;
    EXPECT_EQ(pd->port0_cfg.force_link, AR8327_PORT_FORCE);
    EXPECT_EQ(pd->port0_cfg.speed, 2);
    EXPECT_EQ(pd->port0_cfg.flags, forced);
    // An unused port 6 must explicitly be unforced; its speed and flags are left alone.
    EXPECT_EQ(pd->port6_cfg.force_link, b->ar8327->port6 ? AR8327_PORT_FORCE : 0u);
    if (b->ar8327->port6) {
      EXPECT_EQ(pd->port6_cfg.speed, 2);
      EXPECT_EQ(pd->port6_cfg.flags, forced);
    }
    const u32 *w = b->ar8327->leds;
    // The OR is nonzero as soon as one word is, so archer_8327 demands a record although two of
    // its words are 0, while sgmii_8327 demands none.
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
    // Opening and closing a network device has to happen under the RTNL lock. It is released again
    // before the wait, so that the link handling is not held up by the test.
    rtnl_lock();
    // A port that is already up is left as it is, since the check needs the link and not a fresh
    // start.
    int err = netif_running(eth0) ? 0 : dev_open(eth0);
    rtnl_unlock();
    EXPECT_EQ(err, 0);
    // Waits in steps of 10 ms for up to 5000 ms and stops as soon as the link is there. Reading
    // the speed before that could give a value the PHY has not agreed yet.
    for (int t = 0; t < 5000 && !netif_carrier_ok(eth0); t += 10) msleep(10);
    ASSERT_TRUE(netif_carrier_ok(eth0));
    // The negotiated speed is taken from the driver's private structure, which is why its internal
    // header is included above.
    auto *priv = (const ag71xx_port *)netdev_priv(eth0);
    int speed = priv->speed;
    printk("# eth0 link at %d Mbit/s\n", speed);
    // Anything other than 10 or 100 takes the third word, the one for 1000 Mbit/s.
    u32 want = speed == SPEED_10 ? b->pll[0] : speed == SPEED_100 ? b->pll[1] : b->pll[2];
    // This reads the register itself: it shows that the driver wrote the word for the agreed
    // speed, beyond the board having recorded it.
    EXPECT_EQ(*(volatile u32 *)(uintptr_t)KSEG1ADDR(0x18050028), want);
    rtnl_lock();
    // The port is down after this test whether or not it was up before. A later test that needs
    // eth0 has to open it itself.
    dev_close(eth0);
    rtnl_unlock();
    dev_put(eth0);
  }
}

// The distributed-switch record of the boards whose MAC 0 is a switch's
// CPU port: the MAC's device, one chip on MDIO bus 0 at address 0, and the
// port names.
SELFTEST(board_records, switch_tree_record) {
  // Both conditions lead to the skip: no machine selected, or, as strcmp gives nonzero for
  // different strings, another board.
  if (!mips_machine_selected || strcmp(mips_machine_selected->id, "TL-WR941ND"))
    SELFTEST_SKIP("not booted as a board with a distributed switch (TL-WR941ND)");
  device *d = bus_find_device_by_name(&platform_bus_type, nullptr, "dsa.0");
  ASSERT_TRUE(d != nullptr);
  auto *cfg = (const dsa_config *)d->platform_data;
  ASSERT_TRUE(cfg != nullptr);
  // Compared by address: the record must point at the device structure of MAC 0 itself, and below
  // at that of MDIO bus 0.
  EXPECT_EQ(cfg->netdev, &ath79_eth0_device.dev);
  EXPECT_EQ(cfg->of_netdev, nullptr);
  // Asserted before the chip record is read, as one chip is what makes cfg->chip describe the
  // whole switch.
  ASSERT_TRUE(cfg->nr_chips == 1u);
  const dsa_chip_config *chip = cfg->chip;
  EXPECT_EQ(chip->host_dev, &ath79_mdio0_device.dev);
  EXPECT_EQ(chip->sw_addr, 0);
  const char *names[] = {"wan", "lan1", "lan2", "lan3", "lan4", "cpu"};
  // The index is the switch's port number, so port 0 is the WAN port and port 5 the CPU port. The
  // loop covers the array's full length: ports 6 and up must have no name.
  for (int p = 0; p < DSA_MAX_PORTS; p++) {
    if (p < 6)
      EXPECT_STREQ(chip->port_names[p], names[p]);
    else
      EXPECT_EQ(chip->port_names[p], nullptr);
  }
  // Reached through the static device and not through a bus lookup, so there is no reference to
  // give back.
  auto *pd = (const ag71xx_platform_data *)ath79_eth0_device.dev.platform_data;
  EXPECT_EQ(pd->phy_if_mode, PHY_INTERFACE_MODE_RMII);
  // With the switch in place of a PHY the port names no PHY address, and its speed and duplex are
  // fixed instead.
  EXPECT_EQ(pd->phy_mask, 0u);
  EXPECT_EQ(pd->speed, SPEED_100);
  EXPECT_EQ(pd->duplex, DUPLEX_FULL);
  put_device(d);
}

// ---- the PCI radio of the first TP-LINK generation ------------------------

namespace {

// The PCI radio's counterpart of the address fields in tplink_expect: the expected address again
// comes from a live port.
struct first_gen_radio_expect {
  const char *id;
  int led_pin;  // the card's LED line; -1: left as the record starts
  int mac_port;   // the radio's address: this port's + mac_delta (both
  int mac_delta;  // derived from the stored base)
};

// Filled by position: id, LED line, port, delta. TL-WA901ND is the row that takes MAC 1's address
// unchanged; the others are one below MAC 0's.
constexpr first_gen_radio_expect first_gen_radios[] = {
    {"TL-WR841N-v7", 0, 0, -1}, {"TL-MR3420", 0, 0, -1}, {"TL-MR3220", 1, 0, -1},
    {"TL-WA901ND", -1, 1, 0},   {"TL-WR741ND", 1, 0, -1},
};

}  // namespace

// One radio in slot 0 with calibration data, an LED line where the row gives one, and an address
// that follows from a port's.
SELFTEST(board_records, first_gen_pci_radio) {
  const first_gen_radio_expect *b = nullptr;
  for (const first_gen_radio_expect &r : first_gen_radios)
    if (mips_machine_selected && strcmp(r.id, mips_machine_selected->id) == 0) b = &r;
  if (!b) SELFTEST_SKIP("not booted as a first-generation board with a PCI radio");
  ASSERT_TRUE(ath79_pci_cal_fixup_count == 1u);
  EXPECT_EQ(ath79_pci_cal_fixups[0].slot, 0u);
  const ath9k_platform_data *pd = ath79_pci_wmac_get_pdata(0);
  ASSERT_TRUE(pd != nullptr && pd->macaddr != nullptr);
  EXPECT_EQ(pd->eeprom_data[0], 0xa55a);
  if (b->led_pin >= 0) EXPECT_EQ(pd->led_pin, b->led_pin);
  u8 want[6];
  // Here a random port address needs no special case: the comparison with the derived address is
  // the one rule for each of these boards.
  port_mac_plus(want, b->mac_port, b->mac_delta);
  EXPECT_EQ(memcmp(pd->macaddr, want, 6), 0);
  // Bit 0 alone is tested, so the address must be unicast but may be locally administered;
  // radio_records also rules out the latter when the port kept its stored address.
  EXPECT_EQ(pd->macaddr[0] & 1, 0);
}

// ---- the Ubiquiti boards' GMAC word, PHY data, MDIO masks and radios -------

namespace {

// One board's GMAC bits, PHY data, MDIO mask and radios. A field's neutral value mostly skips its
// check, but radio_option is compared for each row, false included.
struct ubnt_expect {
  const char *id;
  // The GMAC configuration word's bits under the mask (the AR934x set-up
  // replaces only those of 0xc7); mask 0: unchecked.
  u32 gmac_mask, gmac_bits;
  // Only the 10 Mbit/s word is looked at here; the 1000 Mbit/s one of the same boards is in the
  // boards table.
  u32 pll_10;                // GE0's word at 10 Mbit/s; 0: the default
  // Formatted into the MDIO device name, so address 4 is looked up as ag71xx-mdio.0:04. The
  // sentinel has to be negative because 0 is a valid address.
  int phy_addr;              // board data of the PHY at this ag71xx-mdio.0 address; -1: none
  u32 phy_word;
  // On the two XW rows this is the complement of the phy_mask that the boards table gives for MAC
  // 0: 0x2 becomes 0xfffffffd and 0x23 becomes 0xffffffdc. It is no general rule, as UBNT-UOP's
  // 0xffffffe0 against 0x10 shows.
  u32 mdio0_mask;            // ag71xx-mdio.0's PHY mask; 0: unchecked
  // The byte is addressed by its offset in the platform data structure, so a change to that
  // structure's layout before it needs a new number in the test.
  bool radio_option;         // byte 4172 of PCI radio 0's record set
  bool agw_pins;             // reset-block 0xac bit 18 set, GPIO function bits 0xf8 clear
  // False leaves the on-SoC radio unchecked; it does not demand that it is absent.
  bool wmac;                 // an on-SoC radio, without an address
};

// Bits outside the mask must not appear in gmac_bits, or the comparison could never match. That is
// why two rows write 0x12 & 0xc7: it gives 0x02, without the 0x10 that the mask does not cover.
constexpr ubnt_expect ubnt_boards[] = {
    {"UBNT-UF-AC-PRO", 0, 0, 0, -1, 0, 0, false, false, true},
    {"UBNT-UF-AC-LITE", 0, 0, 0x1313, -1, 0, 0xffffffef, false, false, true},
    {"UBNT-AGWP", 0xc7, 0x40, 0, -1, 0, 0, false, false, true},
    {"UBNT-RM-TI", 0x3c0c7, 0x3c001, 0x1313, 4, 0xe0000000, 0, false, false, false},
    {"UBNT-RM-XW", 0xc7, 0x1, 0, -1, 0, 0xffffffef, false, false, true},
    {"UBNT-LOCO-XW", 0xc7, 0x12 & 0xc7, 0, 1, 0x08000000, 0xfffffffd, false, false, true},
    {"UBNT-NM-XW", 0xc7, 0x12 & 0xc7, 0, -1, 0, 0xffffffdc, false, false, true},
    {"UAP-PRO", 0xc7, 0x1, 0, -1, 0, 0, false, false, true},
    {"UBNT-UOP", 0, 0, 0, -1, 0, 0xffffffe0, true, false, false},
    {"UBNT-U20", 0, 0, 0, -1, 0, 0xffffffe0, false, false, false},
    {"UBNT-BM", 0, 0, 0, -1, 0, 0xffffffef, false, false, false},
    {"UBNT-RS", 0, 0, 0, -1, 0, 0xffe0ffff, false, false, false},
    {"UBNT-AGW", 0, 0, 0, -1, 0, 0, false, true, true},
};

}  // namespace

// Each part depends on its own field of the row, apart from the PCI record, which is read on each
// of these boards.
SELFTEST(board_records, ubnt_gmac_phys_and_radios) {
  const ubnt_expect *b = nullptr;
  for (const ubnt_expect &r : ubnt_boards)
    if (mips_machine_selected && strcmp(r.id, mips_machine_selected->id) == 0) b = &r;
  if (!b) SELFTEST_SKIP("not booted as one of the checked Ubiquiti boards");
  if (b->gmac_mask) {
    u32 v = *(volatile u32 *)(uintptr_t)KSEG1ADDR(0x18070000);
    // Masking leaves the bits the board does not settle out of the comparison; with 0xc7 and 0x40,
    // a register of 0x50 passes too.
    EXPECT_EQ(v & b->gmac_mask, b->gmac_bits);
  }
  if (b->pll_10) EXPECT_EQ(ath79_eth0_pll_data.pll_10, b->pll_10);
  if (b->phy_addr >= 0) {
    char name[24];
    // The address is printed with two digits, as the bus names its devices. The name takes 16
    // characters and its terminator, which fits the 24 bytes.
    snprintf(name, sizeof name, "ag71xx-mdio.0:%02x", b->phy_addr);
    device *d = bus_find_device_by_name(&mdio_bus_type, nullptr, name);
    ASSERT_TRUE(d != nullptr);
    // The PHY can exist without board data, so this is asserted separately before the word is read
    // through the pointer.
    ASSERT_TRUE(d->platform_data != nullptr);
    EXPECT_EQ(*(const u32 *)d->platform_data, b->phy_word);
    put_device(d);
  }
  if (b->mdio0_mask) {
    device *d = bus_find_device_by_name(&platform_bus_type, nullptr, "ag71xx-mdio.0");
    ASSERT_TRUE(d != nullptr);
    EXPECT_EQ(((const ag71xx_mdio_platform_data *)d->platform_data)->phy_mask, b->mdio0_mask);
    put_device(d);
  }
  const ath9k_platform_data *pci = ath79_pci_wmac_get_pdata(0);
  // Address and calibration are judged only when a fix-up was recorded; without one there is no
  // flash data the record could show.
  if (ath79_pci_cal_fixup_count) {
    // The PCI radio keeps the address of its own calibration data.
    EXPECT_TRUE(pci->macaddr == nullptr);
    EXPECT_EQ(pci->eeprom_data[0], 0xa55a);
  }
  // Outside the condition above on purpose: the option byte has to be exactly 1 on the board that
  // sets it and 0 on the others, with or without a fix-up.
  EXPECT_EQ(((const u8 *)pci)[4172], b->radio_option ? 1 : 0);
  if (b->wmac) {
    EXPECT_TRUE(ath79_wmac_data.macaddr == nullptr);
    EXPECT_EQ(ath79_wmac_data.eeprom_data[0], 0xa55a);
  }
  if (b->agw_pins) {
    u32 strap = *(volatile u32 *)(uintptr_t)(ath79_reset_base + 0xac);
    // 0x40000 is bit 18 alone; the other strap bits depend on the hardware and are ignored.
    EXPECT_EQ(strap & 0x40000, 0x40000u);
    u32 func = *(volatile u32 *)(uintptr_t)(ath79_gpio_base + AR71XX_GPIO_REG_FUNC);
    EXPECT_EQ(func & 0xf8, 0u);
  }
}

// ---- the OpenMesh boards ----------------------------------------------------

namespace {

// One PHY's board data, a single word. The device is given by its full name because the PHYs are
// not all on the same bus: OM5P-ACv2 has its second one on bus 1.
struct om_phy_expect {
  const char *at;  // the PHY's MDIO device; nullptr: none
  u32 word;
};

// One board's PLL words, PHY words, radio addresses, sensor bus and pins. Addresses are offsets
// from the stored base, which MAC 0 carries unchanged.
struct om_expect {
  const char *id;
  // Compared without a mask, unlike the word in ubnt_expect, so an unrelated bit set by other code
  // would fail the test.
  u32 gmac_word;      // the whole GMAC configuration word; 0: unchecked
  // Each of the six words is skipped on its own when 0, so MR600 can check its 1000 Mbit/s word
  // and nothing else.
  u32 pll[2][3];      // each port's words at 10, 100, 1000 Mbit/s; 0: unchecked
  om_phy_expect phys[2];
  // The sentinel is -100 and not -1, because negative offsets are ordinary values in these tables.
  int wmac_delta;     // the on-SoC radio's address: the base + this; -100: no such radio
  int pci_delta;      // PCI radio 0's address: the base + this; -100: none from flash
  // Like the Ubiquiti option, addressed by its offset in the structure and compared for every row.
  bool pci_option;    // byte 4144 of PCI radio 0's record set
  // The bus counts as present when either number is nonzero, so GPIO 0 could still serve as one of
  // the two lines.
  unsigned i2c_sda, i2c_scl;  // the sensor bus's lines; 0, 0: none
  u16 sensor_addr;
  // Points to one of the arrays below; nr_gpio0_pins has to match that array's length by hand.
  const unsigned *gpio0_pins;  // GPIOs routed to output function 0
  unsigned nr_gpio0_pins;
  int switch_poll_mask;  // built-in switch record with the PHY-4 flag; -1: unchecked
};

// The three words in the order of the speeds: 10, 100 and 1000 Mbit/s. MR1750 and both MR900
// boards share them.
constexpr u32 kPllMr[3] = {0xa0001313, 0xa0000101, 0xae000000};
constexpr unsigned om2p_hs_pins[] = {16, 17, 1};
constexpr unsigned om5p_pins[] = {14, 15};
constexpr unsigned om5p_ac_pins[] = {19};
constexpr unsigned om5p_acv2_pins[] = {2, 16};
constexpr om_phy_expect kNoPhy = {nullptr, 0};

// The rows are positional and several neighbouring fields are plain numbers, so a value put one
// place off would still compile. Count the fields when adding a row.
constexpr om_expect om_boards[] = {
    {"MR1750", 0x3c001, {{kPllMr[0], kPllMr[1], kPllMr[2]}, {}}, {{"ag71xx-mdio.0:05", 0xb0000000}, kNoPhy}, 1,
     -100, false, 0, 0, 0, nullptr, 0, -1},
    {"MR900", 0x3c001, {{kPllMr[0], kPllMr[1], kPllMr[2]}, {}}, {{"ag71xx-mdio.0:05", 0xb0000000}, kNoPhy}, 1, 16,
     true, 0, 0, 0, nullptr, 0, -1},
    {"MR900v2", 0x3c001, {{kPllMr[0], kPllMr[1], kPllMr[2]}, {}}, {{"ag71xx-mdio.0:05", 0xb0000000}, kNoPhy}, 1, 16,
     true, 0, 0, 0, nullptr, 0, -1},
    {"MR600", 0, {{0, 0, 0x6000000}, {}}, {kNoPhy, kNoPhy}, 1, 8, false, 0, 0, 0, nullptr, 0, -1},
    {"MR600v2", 0, {{0, 0, 0x6000000}, {}}, {kNoPhy, kNoPhy}, 1, 8, false, 0, 0, 0, nullptr, 0, -1},
    {"OM2P-HS", 0, {}, {kNoPhy, kNoPhy}, -100, -100, false, 0, 0, 0, om2p_hs_pins, 3, 0x1},
    {"OM5P", 0, {}, {kNoPhy, kNoPhy}, 2, -100, false, 0, 0, 0, om5p_pins, 2, 0x1},
    {"OM5P-AN", 0, {{0x1313, 0x101, 0x2000000}, {}}, {{"ag71xx-mdio.0:07", 0xe0000000}, kNoPhy}, 2, 16, false, 21,
     20, 0x4c, om5p_pins, 2, -1},
    {"OM5P-AC", 0x3c001, {{0x80001313, 0x80000101, 0x82000101}, {0x80001313, 0x80000101, 0x3000101}},
     {{"ag71xx-mdio.0:01", 0xe0000000}, {"ag71xx-mdio.0:02", 0xe0000000}}, 2, -100, false, 11, 12, 0x4c,
     om5p_ac_pins, 1, -1},
    {"OM5P-ACv2", 0x28001, {{0x80001313, 0x80000101, 0x82000101}, {0x80001313, 0x80000101, 0x3000101}},
     {{"ag71xx-mdio.0:04", 0xe0000000}, {"ag71xx-mdio.1:01", 0xe0000000}}, 2, -100, false, 19, 18, 0x4e,
     om5p_acv2_pins, 2, -1},
};

// The address k on from eth0's, which is the stored base itself.
void base_plus(u8 *out, int k) { port_mac_plus(out, 0, k); }

}  // namespace

// Goes from the recorded values (PLL and PHY words) to the radios' addresses, the sensor bus and
// the pin routing, each part governed by its own field of the row.
SELFTEST(board_records, openmesh) {
  const om_expect *b = nullptr;
  for (const om_expect &r : om_boards)
    if (mips_machine_selected && strcmp(r.id, mips_machine_selected->id) == 0) b = &r;
  if (!b) SELFTEST_SKIP("not booted as one of the checked OpenMesh boards");
  if (b->gmac_word) EXPECT_EQ(*(volatile u32 *)(uintptr_t)KSEG1ADDR(0x18070000), b->gmac_word);
  const ath79_eth_pll_data *plls[2] = {&ath79_eth0_pll_data, &ath79_eth1_pll_data};
  for (int i = 0; i < 2; i++) {
    // The recorded words are compared, not the register, so no link is needed; switch_chip_and_pll
    // does it the other way for RE450.
    if (b->pll[i][0]) EXPECT_EQ(plls[i]->pll_10, b->pll[i][0]);
    if (b->pll[i][1]) EXPECT_EQ(plls[i]->pll_100, b->pll[i][1]);
    if (b->pll[i][2]) EXPECT_EQ(plls[i]->pll_1000, b->pll[i][2]);
  }
  for (const om_phy_expect &p : b->phys) {
    // A null name marks an unused entry. It is passed over and does not end the loop.
    if (!p.at) continue;
    device *d = bus_find_device_by_name(&mdio_bus_type, nullptr, p.at);
    ASSERT_TRUE(d != nullptr);
    ASSERT_TRUE(d->platform_data != nullptr);
    EXPECT_EQ(*(const u32 *)d->platform_data, p.word);
    put_device(d);
  }
  u8 want[6];
  if (b->wmac_delta != -100) {
    ASSERT_TRUE(ath79_wmac_data.macaddr != nullptr);
    // An offset counts over the last three bytes: with a base ending in 00:00:ff, a delta of 2
    // gives 00:01:01.
    base_plus(want, b->wmac_delta);
    EXPECT_EQ(memcmp(ath79_wmac_data.macaddr, want, 6), 0);
  }
  const ath9k_platform_data *pci = ath79_pci_wmac_get_pdata(0);
  // Where no radio is calibrated from flash, neither the fix-up count nor the record's address is
  // looked at.
  if (b->pci_delta != -100) {
    ASSERT_TRUE(ath79_pci_cal_fixup_count == 1u);
    ASSERT_TRUE(pci->macaddr != nullptr);
    base_plus(want, b->pci_delta);
    EXPECT_EQ(memcmp(pci->macaddr, want, 6), 0);
    EXPECT_EQ(pci->eeprom_data[0], 0xa55a);
  }
  EXPECT_EQ(((const u8 *)pci)[4144], b->pci_option ? 1 : 0);
  // The match is exact, so MR600v2 is left out although its row has the same values.
  if (!strcmp(b->id, "MR600")) EXPECT_EQ(pci->led_pin, 0);
  if (b->i2c_sda | b->i2c_scl) {
    device *d = bus_find_device_by_name(&platform_bus_type, nullptr, "i2c-gpio.0");
    ASSERT_TRUE(d != nullptr);
    auto *pd = (const i2c_gpio_pdata *)d->platform_data;
    ASSERT_TRUE(pd != nullptr);
    EXPECT_EQ(pd->sda_pin, b->i2c_sda);
    EXPECT_EQ(pd->scl_pin, b->i2c_scl);
    EXPECT_EQ(pd->udelay, 10);
    // Both lines must be declared open drain: I2C devices pull a line low and depend on nobody
    // driving it high.
    EXPECT_EQ(pd->sda_is_open_drain, 1u);
    EXPECT_EQ(pd->scl_is_open_drain, 1u);
    // The bus device is released before the pointer is used again for the sensor; after that its
    // reference could no longer be reached.
    put_device(d);
    char name[16];
    // The I2C device name has the address in four digits: 0x4c becomes 0-004c.
    snprintf(name, sizeof name, "0-%04x", b->sensor_addr);
    d = bus_find_device_by_name(&i2c_bus_type, nullptr, name);
    ASSERT_TRUE(d != nullptr);
    EXPECT_STREQ(to_i2c_client(d)->name, "tmp423");
    put_device(d);
  }
  for (unsigned i = 0; i < b->nr_gpio0_pins; i++) {
    unsigned g = b->gpio0_pins[i];
    // The same arithmetic as in routed_pins: pin 17 is found in the register 16 bytes past
    // OUT_FUNC0, in bits 8 to 15.
    u32 r = *(volatile u32 *)(uintptr_t)(ath79_gpio_base + AR934X_GPIO_REG_OUT_FUNC0 + 4 * (g / 4));
    // Just the function byte is checked here; the pin's direction is not, unlike in routed_pins.
    EXPECT_EQ((r >> (8 * (g % 4))) & 0xff, 0u);
  }
  if (b->switch_poll_mask >= 0) {
    // The flag is not a field of its own: a row that gives a poll mask always expects it set.
    EXPECT_EQ(ath79_switch_data.phy4_mii_en & 0x80, 0x80);
    EXPECT_EQ(ath79_switch_data.phy_poll_mask, (u32)b->switch_poll_mask);
  }
}

// ---- the radios of the boards that keep their addresses as text ------------

namespace {

// Not a port number, yet not negative, so the tests for a present radio (port >= 0) let it through
// and expect_radio_mac picks it out. It must never reach port_mac_plus.
constexpr int kOwn = 100;  // an address of the radio's own, none of the ports'

// For each of the two radios, where its address comes from. The delta has no effect with kOwn or
// -1.
struct text_radio_expect {
  const char *id;
  int wmac_port, wmac_delta;  // the on-SoC radio: that port's address + delta; kOwn; -1: no such radio
  int pci_port, pci_delta;    // PCI radio 0 likewise
  int pci_led;                // its LED line; -1: unchecked
};

// Positional, five numbers after the id: port and delta of the on-SoC radio, port and delta of the
// PCI radio, LED line. DIR-825-C1 takes MAC 0's address for the first and an own one for the
// second.
constexpr text_radio_expect text_radios[] = {
    {"DAP-2695-A1", kOwn, 0, -1, 0, -1},  {"DGL-5500-A1", 1, 0, -1, 0, -1},     {"DHP-1565-A1", 0, -1, -1, 0, -1},
    {"DIR-505-A1", 1, 0, -1, 0, -1},      {"DIR-615-E4", -1, 0, 0, 0, 1},       {"DIR-615-E1", -1, 0, 0, 0, -1},
    {"DIR-600-A1", -1, 0, 0, 0, -1},      {"DIR-615-C1", kOwn, 0, -1, 0, -1},   {"DIR-615-I1", 1, 0, -1, 0, -1},
    {"DIR-835-A1", 0, 0, kOwn, 0, -1},    {"DIR-825-C1", 0, 0, kOwn, 0, 0},     {"DIR-869-A1", kOwn, 0, kOwn, 0, -1},
    {"TEW-632BRP", 0, 0, -1, 0, -1},      {"TEW-712BR", 0, 0, -1, 0, -1},       {"TEW-732BR", 1, 0, -1, 0, -1},
    {"TEW-823DRU", 1, 0, -1, 0, -1},      {"WRT160NL", kOwn, 0, -1, 0, -1},
};

// A radio's address: the port's plus delta, or one of its own (a valid
// unicast address none of the ports has).
void expect_radio_mac(selftest_ctx *__st, const u8 *mac, int port, int delta) {
  // Asserted before either branch, since both read the address.
  ASSERT_TRUE(mac != nullptr);
  // No exact value can be expected in this case, so the address is judged by its properties:
  // unicast, not locally administered, not zero and different from both ports.
  if (port == kOwn) {
    EXPECT_EQ(mac[0] & 3, 0);
    static const u8 zero[6] = {};
    // Needed beside the bit test above, which an all-zero address would pass.
    EXPECT_TRUE(memcmp(mac, zero, 6) != 0);
    EXPECT_TRUE(memcmp(mac, ath79_eth0_data.mac_addr, 6) != 0);
    EXPECT_TRUE(memcmp(mac, ath79_eth1_data.mac_addr, 6) != 0);
    return;
  }
  u8 want[6];
  port_mac_plus(want, port, delta);
  EXPECT_EQ(memcmp(mac, want, 6), 0);
}

}  // namespace

// Hands each present radio to expect_radio_mac and then looks at the calibration data, the sign
// that the record was filled from flash.
SELFTEST(board_records, text_mac_radios) {
  const text_radio_expect *b = nullptr;
  for (const text_radio_expect &r : text_radios)
    if (mips_machine_selected && strcmp(r.id, mips_machine_selected->id) == 0) b = &r;
  if (!b) SELFTEST_SKIP("not booted as a board with its addresses kept as text");
  if (b->wmac_port >= 0) {
    expect_radio_mac(__st, ath79_wmac_data.macaddr, b->wmac_port, b->wmac_delta);
    EXPECT_EQ(ath79_wmac_data.eeprom_data[0], 0xa55a);
  }
  if (b->pci_port >= 0) {
    const ath9k_platform_data *pd = ath79_pci_wmac_get_pdata(0);
    expect_radio_mac(__st, pd->macaddr, b->pci_port, b->pci_delta);
    if (b->pci_led >= 0) EXPECT_EQ(pd->led_pin, b->pci_led);
    // One fix-up, since none of these boards has a second PCI radio in its row.
    ASSERT_TRUE(ath79_pci_cal_fixup_count == 1u);
    EXPECT_EQ(pd->eeprom_data[0], 0xa55a);
  }
}

// ---- the NETGEAR boards' PCI radio records --------------------------------

namespace {

// The PCI radio's LEDs, buttons, GPIO set-up and address on one board. The radio drives these
// lines itself, so they are in its record and not in a platform device.
struct netgear_expect {
  const char *id;
  const char *led_name;  // the PCI radio's LED name; nullptr: none
  int led_pin;
  int nr_leds, nr_buttons;  // the radio's own LED and button tables
  u32 gpio_mask, gpio_val;
  // False demands that the record holds no address, as on WPN824N.
  bool derived_mac;  // the radio's address by the WNR rule
};

constexpr netgear_expect netgear_boards[] = {
    {"WPN824N", "netgear:blue:wlan", 1, 4, 3, 0, 0, false},
    {"WNR1000V2", "netgear:blue:wlan", 1, 1, 3, 0, 0, true},
    {"WNR612V2", "netgear:green:wlan", 1, 0, 1, 0, 0, true},
    {"WNR2000V3", "netgear:blue:wlan", 1, 2, 2, 0, 0, true},
    {"WNR2200", "netgear:blue:wlan", 0, 2, 3, 0x10, 0x10, true},
};

}  // namespace

// Compares the record's lines with the row and then recomputes the radio's address by the same
// rule as the board, from the calibration block and the two ports.
SELFTEST(board_records, netgear_pci_radio) {
  const netgear_expect *b = nullptr;
  for (const netgear_expect &r : netgear_boards)
    if (mips_machine_selected && strcmp(r.id, mips_machine_selected->id) == 0) b = &r;
  if (!b) SELFTEST_SKIP("not booted as a NETGEAR board with a PCI radio driving its own lines");
  const ath9k_platform_data *pd = ath79_pci_wmac_get_pdata(0);
  // One fix-up is required before the calibration block is used further down as the source of the
  // address.
  ASSERT_TRUE(ath79_pci_cal_fixup_count == 1u);
  EXPECT_STREQ(pd->led_name, b->led_name);
  EXPECT_EQ(pd->led_pin, b->led_pin);
  EXPECT_EQ(pd->num_leds, b->nr_leds);
  EXPECT_EQ(pd->num_btns, b->nr_buttons);
  EXPECT_EQ(pd->btn_poll_interval, 20u);
  EXPECT_EQ(pd->gpio_mask, b->gpio_mask);
  EXPECT_EQ(pd->gpio_val, b->gpio_val);
  if (!b->derived_mac) {
    EXPECT_TRUE(pd->macaddr == nullptr);
    return;
  }
  // The calibration block's own address when it is not blank, else MAC 0's
  // first five bytes and one more than the larger of the ports' last
  // bytes, never 0.
  ASSERT_TRUE(pd->macaddr != nullptr);
  // A byte offset into the block, hence the cast from its 16-bit words.
  const u8 *cal = (const u8 *)pd->eeprom_data + 0x8c;
  // Blank means six bytes of 0xff, the state of erased flash. A single other byte makes the
  // address count as present, and an all-zero one is not blank either.
  bool blank = true;
  for (int i = 0; i < 6; i++)
    if (cal[i] != 0xff) blank = false;
  u8 want[6];
  if (!blank) {
    memcpy(want, cal, 6);
    printk("# radio address from the calibration block\n");
  } else {
    const u8 *m0 = ath79_eth0_data.mac_addr, *m1 = ath79_eth1_data.mac_addr;
    memcpy(want, m0, 5);
    // Taking the larger last byte keeps the result apart from both ports: with 0x10 and 0x11 it is
    // 0x12. The sum is cut to a byte, so 0xff gives 0 and the next line turns that into 1.
    want[5] = (u8)((m0[5] > m1[5] ? m0[5] : m1[5]) + 1);
    if (!want[5]) want[5] = 1;
    printk("# radio address derived, last byte %02x\n", want[5]);
  }
  EXPECT_EQ(memcmp(pd->macaddr, want, 6), 0);
}

// ---- the NAND boards' radios and controller ----------------------------------

SELFTEST(board_records, nand_boards) {
  // Replaces a null machine by a string, so that the comparisons below can run without a check
  // each.
  const char *id = mips_machine_selected ? mips_machine_selected->id : "";
  bool wndr = !strcmp(id, "WNDR4300") || !strcmp(id, "WNDR3700_V4");
  // strcmp gives nonzero for a different board, so the skip needs both: neither of the two WNDR
  // boards and not R6100.
  if (!wndr && strcmp(id, "R6100")) SELFTEST_SKIP("not booted as a NAND board");
  // Both radios name their calibration files instead of carrying data.
  EXPECT_STREQ(ath79_wmac_data.eeprom_name, "soc_wmac.eeprom");
  const ath9k_platform_data *pci = ath79_pci_wmac_get_pdata(0);
  EXPECT_STREQ(pci->eeprom_name, "pci_wmac0.eeprom");
  // The counterpart of the 0xa55a checks: the record names a file, so its built-in block must have
  // stayed empty.
  EXPECT_EQ(pci->eeprom_data[0], 0);
  EXPECT_EQ(pci->gpio_mask, wndr ? 0x1u : 0u);
  EXPECT_EQ(pci->gpio_val, wndr ? 0x1u : 0u);
  device *d = bus_find_device_by_name(&platform_bus_type, nullptr, "ar934x-nfc");
  ASSERT_TRUE(d != nullptr);
  EXPECT_EQ(((const ar934x_nfc_platform_data *)d->platform_data)->ecc_mode, 1u);
  put_device(d);
}

// ---- The boards' own partition tables ----------------------------------------

namespace {

// One partition as it should appear to the flash layer; the offset counts from the start of the
// chip.
struct part_expect {
  const char *name;
  u64 offset, size;
  bool writeable;
};
// Ties a board to its table. The count has to travel with the pointer, because the array's length
// is lost in it.
struct board_parts_expect {
  const char *board;
  const part_expect *parts;
  size_t count;
};
// The partitions up to the last row are contiguous and end at 0x800000. The last, firmware,
// overlaps two of them: 0x140000 of veska plus 0x630000 of rootfs make its 0x770000.
constexpr part_expect wrt400n_parts[] = {
    {"uboot", 0x0, 0x30000, false},         {"env", 0x30000, 0x10000, false},
    {"veska", 0x40000, 0x140000, true},     {"rootfs", 0x180000, 0x630000, true},
    {"nvram", 0x7b0000, 0x10000, false},    {"factory", 0x7c0000, 0x10000, false},
    {"language", 0x7d0000, 0x20000, false}, {"caldata", 0x7f0000, 0x10000, false},
    {"firmware", 0x40000, 0x770000, true},
};
// Built the same way: kernel and rootfs, 0x140000 and 0x280000, together make the 0x3c0000 of
// firmware, which ends where config starts.
constexpr part_expect tl_wr841n_v1_5_parts[] = {
    {"redboot", 0x0, 0x20000, false},     {"kernel", 0x20000, 0x140000, true},
    {"rootfs", 0x160000, 0x280000, true}, {"config", 0x3e0000, 0x20000, false},
    {"firmware", 0x20000, 0x3c0000, true},
};
constexpr board_parts_expect own_tables[] = {
    {"WRT400N", wrt400n_parts, ARRAY_SIZE(wrt400n_parts)},
    {"TL-WR841N-v1.5", tl_wr841n_v1_5_parts, ARRAY_SIZE(tl_wr841n_v1_5_parts)},
};

}  // namespace

// Looks each partition up by name and compares place, size and write permission. The order of the
// table does not matter, and a partition the table does not list goes unnoticed.
SELFTEST(board_records, own_partition_tables) {
  const board_parts_expect *b = nullptr;
  for (const board_parts_expect &t : own_tables)
    if (mips_machine_selected && !strcmp(mips_machine_selected->id, t.board))
      b = &t;
  if (!b)
    SELFTEST_SKIP("not booted as a board with its own partition table");
  for (size_t i = 0; i < b->count; i++) {
    const part_expect &p = b->parts[i];
    mtd_device *mtd = get_mtd_device_nm(p.name);
    // The lookup reports a missing partition with an error pointer and not with null, so a null
    // check would miss it.
    ASSERT_TRUE(!IS_ERR(mtd));
    // The offset is kept in the structure around the generic device, not in the device. The step
    // outward is valid because the names looked up are those of partitions.
    auto *part = container_of(mtd, mtd_part_device, mtd);
    EXPECT_EQ(part->offset, p.offset);
    EXPECT_EQ(mtd->size, p.size);
    // The flag is turned into a bool first: the masked value need not be 1.
    EXPECT_EQ((mtd->flags & MTD_FLAG_WRITEABLE) != 0, p.writeable);
    put_mtd_device(mtd);
  }
}

// ---- The cards in slots 17 and 18 with the board's own records -----------------

SELFTEST(board_records, board_slot_records) {
  // Two strcmp results joined by && mean neither of the two boards.
  if (!mips_machine_selected ||
      (strcmp(mips_machine_selected->id, "ALL0305") && strcmp(mips_machine_selected->id, "EAP7660D")))
    SELFTEST_SKIP("not booted as a board with its own slot records");
  // Slot 17's card carries the address stored at 0xbf7f1010, slot 18's the
  // one at 0xbf7f1016 (inside "art", the chip's last 64 KiB), once
  // enabled; no calibration is written into either.
  u8 stored[2][6];
  mtd_device *art = get_mtd_device_nm("art");
  ASSERT_TRUE(!IS_ERR(art));
  size_t got = 0;
  // The partition starts at 0xbf7f0000 in the window, so the first address is at offset 0x1010 and
  // the second follows it directly, six bytes on.
  EXPECT_EQ(mtd_read(art, 0x1010, 6, &got, stored[0]), 0);
  EXPECT_EQ(mtd_read(art, 0x1016, 6, &got, stored[1]), 0);
  put_mtd_device(art);
  int seen = 0;
  pci_dev *dev = nullptr;
  // The walk takes and drops each device's reference as it goes on. Let it run to its end; leaving
  // it early would keep the current device's reference.
  for_each_pci_dev(dev) {
    unsigned slot = PCI_SLOT(dev->devfn);
    if (slot != 17 && slot != 18) continue;
    // The records are handed out when a driver enables the card.
    EXPECT_EQ(pci_enable_device(dev), 0);
    const auto *pd = (const ath9k_platform_data *)dev->dev.platform_data;
    ASSERT_TRUE(pd != nullptr);
    ASSERT_TRUE(pd->macaddr != nullptr);
    // Slot 17 uses entry 0 and slot 18 entry 1; the filter above keeps the index within the array.
    EXPECT_EQ(memcmp(pd->macaddr, stored[slot - 17], 6), 0);
    // The records must be the board's own and not one of the two shared ones that the other tests
    // read.
    EXPECT_TRUE(pd != ath79_pci_wmac_get_pdata(0) && pd != ath79_pci_wmac_get_pdata(1));
    // One bit per slot, 1 for slot 17 and 2 for slot 18. The 3 demanded after the loop means both
    // cards were met, so a missing card fails the test and does not pass it silently.
    seen |= 1 << (slot - 17);
  }
  EXPECT_EQ(seen, 3);
  // These boards write no calibration, so no fix-up may have been recorded either.
  EXPECT_EQ(ath79_pci_cal_fixup_count, 0u);
}

// ---- The PCI radios' lines and option byte on the Buffalo and Allnet boards ----

namespace {

// The LED lines of both shared radio records and an option byte common to the two.
struct pci_line_expect {
  const char *id;
  int led_pin[2];  // each record's LED line; -1: left as the record starts
  // Zero is an expectation here: the record must then list no LEDs. This differs from led_pin,
  // where -1 leaves the line unchecked.
  int nr_leds[2];  // LEDs on the card's own lines
  u8 board_opt;    // byte 4130 of both records
};

constexpr pci_line_expect pci_line_boards[] = {
    {"WHR-HP-GN", {1, -1}, {0, 0}, 0},       {"WHR-G301N", {1, -1}, {0, 0}, 0},
    {"WHR-HP-G300N", {1, -1}, {0, 0}, 0},    {"WZR-HP-AG300H", {1, 5}, {3, 4}, 0},
    {"WZR-HP-G300NH2", {5, -1}, {5, 0}, 0},  {"WZR-HP-G450H", {15, -1}, {2, 0}, 1},
    {"ALL0315N", {1, -1}, {0, 0}, 0},
};

}  // namespace

SELFTEST(board_records, pci_radio_lines) {
  const pci_line_expect *b = nullptr;
  for (const pci_line_expect &r : pci_line_boards)
    if (mips_machine_selected && strcmp(r.id, mips_machine_selected->id) == 0) b = &r;
  if (!b) SELFTEST_SKIP("not booted as a board whose PCI radio drives lines of its own");
  // Both records are checked on each board, even where the second serves no radio: it must then
  // still have its initial LED count of 0.
  for (unsigned i = 0; i < 2; i++) {
    const ath9k_platform_data *pd = ath79_pci_wmac_get_pdata(i);
    ASSERT_TRUE(pd != nullptr);
    if (b->led_pin[i] >= 0) EXPECT_EQ(pd->led_pin, b->led_pin[i]);
    EXPECT_EQ(pd->num_leds, b->nr_leds[i]);
    if (b->nr_leds[i]) {
      // Only the first LED is read, so a nonzero count with a null table has to stop the test
      // here.
      ASSERT_TRUE(pd->leds != nullptr);
      EXPECT_TRUE(pd->leds[0].active_low);
    }
    EXPECT_EQ(pd->board_opt, b->board_opt);
  }
}

// ---- The module and hobby boards with the built-in switch ---------------------

namespace {

// Where a board's radio address comes from.
enum class hb_radio : u8 {
  none,   // no address: the calibration block's own
  port,   // a port's address + delta
  art,    // the address at 0x1002 of "art", inside the calibration block
  // The source that is settled at run time: without an address in the OTP memory the test goes on
  // as for art.
  otp,    // the OTP memory's, else "art"'s as above
  byte3,  // eth0's with its fourth byte one up, wrapping inside the byte
};

// One module or hobby board. The rows are positional; the radio field decides which of the fields
// after it are used: port and delta for hb_radio::port, the fourth-byte bits for hb_radio::otp.
struct hb_expect {
  const char *id;
  int gmac_bits78;  // bits 7 and 8 of the GMAC configuration; -1: left alone
  // Given per board because the ratio is not fixed: ANTMINER-S3 debounces over 264 / 88 = 3 polls,
  // ANTROUTER-R1 over 176 / 44 = 4.
  int poll_ms, debounce_ms;
  button_expect buttons[3];
  unsigned nr_buttons;
  hb_radio radio;
  int mac_port, mac_delta;
  bool cal;                   // the radio carries the calibration block (unless the OTP held the address)
  // Indexed by port. A port with neither bits to set nor bits to clear is not checked, as MAC 0 of
  // EW-DORIN.
  u8 b3_set[2], b3_clear[2];  // the OTP boards: each port's bits of the fourth byte
  // Masks for the pin function registers. A mask of 0 passes by itself, so a row need only fill in
  // what its board changes.
  u32 func_clear, func_set, func2_set;
  bool strap18;              // bit 18 of the bootstrap register
  // When set it points to two entries, MAC 0 and MAC 1, and also turns on the checks of the MII
  // bus and the built-in switch record.
  const port_expect *ports;  // the ports' records; nullptr: unchecked
};

constexpr button_expect kReset408 = {"reset", 408, 1};
// Filled by position, so false and true at the end are on_switch: MAC 1 carries the built-in
// switch, MAC 0 does not.
constexpr port_expect kPhy4Ports[2] = {{PHY_INTERFACE_MODE_MII, 0x10, SPEED_100, DUPLEX_FULL, false},
                                       {PHY_INTERFACE_MODE_GMII, 0, SPEED_1000, DUPLEX_FULL, true}};
// Like kPhy4Ports, but with speed and duplex at -1, which leaves them uncompared.
constexpr port_expect kGlAr300Ports[2] = {{PHY_INTERFACE_MODE_MII, 0x10, -1, -1, false},
                                          {PHY_INTERFACE_MODE_GMII, 0, -1, -1, true}};

// clang-format off
constexpr hb_expect hb_boards[] = {
    {"ANTMINER-S1", 0, 20, 60, {kReset408}, 1, hb_radio::port, 0, -1, true, {}, {}, 0, 0, 0, false, nullptr},
    {"ANTMINER-S3", 0, 88, 264, {kReset408}, 1, hb_radio::port, 0, -1, true, {}, {}, 0, 0, 0, false, nullptr},
    {"ANTROUTER-R1", 0, 44, 176, {kReset408}, 1, hb_radio::port, 0, -1, true, {}, {}, 0, 0, 0, false, nullptr},
    {"Yun", -1, 20, 60, {{"configuration button", 529, 1}}, 1, hb_radio::otp, 0, 0, true, {0x08, 0}, {0, 0x08},
     0xf8, 0x8000001, 0x200, true, nullptr},
    {"BSB", 0, 20, 60, {{"reset button", 408, 1}}, 1, hb_radio::port, 0, -1, true, {}, {}, 0, 0, 0, false,
     nullptr},
    {"CARAMBOLA2", 3, 20, 60, {{"jumpstart button", 529, 1}}, 1, hb_radio::art, 0, 0, true, {}, {}, 0xf8, 0, 0,
     false, nullptr},
    {"dLAN-Hotspot", 0, 20, 60, {{"Reset button", 408, 1}, {"Pairing button", 256, 1}, {"WLAN button", 529, 1}},
     3, hb_radio::port, 0, -1, true, {}, {}, 0, 0, 0, false, nullptr},
    {"DRAGINO2", -1, 20, 60, {{"jumpstart button", 529, 1}, {"reset button", 408, 1}}, 2, hb_radio::art, 0, 0,
     true, {}, {}, 0xf8, 0, 0, true, nullptr},
    {"EL-M150", 0, 20, 60, {kReset408, {"BTN_6", 262, 1}, {"BTN_7", 263, 1}}, 3, hb_radio::port, 0, -1, true, {},
     {}, 0, 0, 0, false, nullptr},
    {"EL-MINI", -1, 20, 60, {kReset408}, 1, hb_radio::port, 0, 1, true, {}, {}, 0, 0, 0, false, nullptr},
    {"EW-DORIN-ROUTER", 3, 20, 60, {{"jumpstart button", 529, 1}, {"reset button", 408, 1}}, 2, hb_radio::otp, 0,
     0, true, {0, 0x40}, {0xc0, 0}, 0, 0, 0, false, nullptr},
    {"EW-DORIN", -1, 20, 60, {{"jumpstart button", 529, 1}, {"reset button", 408, 1}}, 2, hb_radio::otp, 0, 0,
     true, {0, 0x40}, {0, 0}, 0, 0, 0, false, nullptr},
    {"GL-AR150", 0, 20, 60, {{"BTN_7", 263, 1}, {"BTN_8", 264, 1}, kReset408}, 3, hb_radio::port, 0, 0, true, {},
     {}, 0, 0, 0, false, nullptr},
    {"GL-AR300", -1, 20, 60, {kReset408}, 1, hb_radio::port, 0, 0, true, {}, {}, 0, 0, 0, false, kGlAr300Ports},
    {"GL-AR300M", -1, 20, 60, {kReset408, {"button right", 256, 1}, {"button left", 257, 1}}, 3, hb_radio::art, 0,
     0, true, {}, {}, 0, 0x2, 0, false, kPhy4Ports},
    {"DOMINO", 0, 20, 60, {kReset408, {"wps", 529, 1}}, 2, hb_radio::port, 0, 0, true, {}, {}, 0, 0, 0, false,
     nullptr},
    {"GL-INET", 0, 20, 60, {kReset408}, 1, hb_radio::port, 0, 0, true, {}, {}, 0, 0, 0, false, nullptr},
    {"GL-MIFI", 0, 20, 60, {kReset408}, 1, hb_radio::port, 0, 0, true, {}, {}, 0, 0, 0, false, nullptr},
    {"MINIBOX-V1", -1, 20, 60, {kReset408}, 1, hb_radio::port, 1, 1, true, {}, {}, 0, 0, 0, false, nullptr},
    {"GS-OOLITE", -1, 20, 60, {kReset408, {"BTN_6", 262, 1}, {"BTN_7", 263, 1}}, 3, hb_radio::port, 1, 1, true,
     {}, {}, 0, 0, 0, false, nullptr},
    {"HiWiFi-HC6361", 0, 20, 60, {kReset408}, 1, hb_radio::port, 1, 0, true, {}, {}, 0, 0xf8, 0, false, nullptr},
    {"HORNET-UB", -1, 20, 60, {{"WPS button", 529, 1}, {"Reset button", 408, 1}}, 2, hb_radio::none, 0, 0, true,
     {}, {}, 0xf8, 0, 0, true, nullptr},
    {"ONION-OMEGA", -1, 20, 60, {kReset408}, 1, hb_radio::port, 0, 1, true, {}, {}, 0, 0, 0, false, nullptr},
    {"SOM9331", 3, 20, 60, {kReset408}, 1, hb_radio::port, 1, 1, true, {}, {}, 0xf8, 0, 0, false, nullptr},
    {"TELLSTICK-ZNET-LITE", -1, 20, 60, {kReset408}, 1, hb_radio::byte3, 0, 0, true, {}, {}, 0xf8, 0, 0, false,
     nullptr},
    {"TUBE2H", -1, 20, 60, {{"Reset button", 408, 1}}, 1, hb_radio::none, 0, 0, true, {}, {}, 0xf9, 0, 0, true,
     nullptr},
    {"WEIO", -1, 20, 60, {{"ap button", 256, 1}, {"soft-reset button", 257, 1}}, 2, hb_radio::art, 0, 0, true, {},
     {}, 0xf8, 0, 0, false, nullptr},
    {"WRTNODE2Q", -1, 20, 60, {{"WPS button", 529, 1}}, 1, hb_radio::none, 0, 0, true, {}, {}, 0, 0, 0, false,
     kPhy4Ports},
};
// clang-format on

const hb_expect *selected_hobby() {
  // The third lookup of this kind, again giving null for no machine as well as for a board without
  // a row.
  if (!mips_machine_selected) return nullptr;
  for (const hb_expect &b : hb_boards)
    if (strcmp(b.id, mips_machine_selected->id) == 0) return &b;
  return nullptr;
}

// The six bytes at 0x1002 of "art": the calibration block's own address.
bool art_mac(u8 *out) {
  mtd_device *art = get_mtd_device_nm("art");
  if (IS_ERR(art)) return false;
  size_t got = 0;
  int err = mtd_read(art, 0x1002, 6, &got, out);
  put_mtd_device(art);
  // A short read counts as a failure like an error does, so the caller never compares a partly
  // filled address.
  return !err && got == 6;
}

}  // namespace

// Checks registers, then buttons, then the radio's address by its source, and last the parts that
// single boards add. Nearly all of it is driven by the row; the final blocks depend on the board's
// id.
SELFTEST(board_records, module_boards) {
  const hb_expect *b = selected_hobby();
  if (!b) SELFTEST_SKIP("not booted as a module or hobby board");
  if (b->gmac_bits78 >= 0) {
    u32 v = *(volatile u32 *)(uintptr_t)KSEG1ADDR(0x18070000);
    EXPECT_EQ((v >> 7) & 3, (u32)b->gmac_bits78);
  }
  // The pin functions: the tests boot the boards that clear bits with
  // those bits set at power-on.
  u32 func = *(volatile u32 *)(uintptr_t)(ath79_gpio_base +
                                          (soc_is_ar933x() ? AR71XX_GPIO_REG_FUNC : AR934X_GPIO_REG_FUNC));
  // Bits to clear and bits to set are tested apart. Yun has both: 0xf8 must read 0 while 0x8000001
  // must be set, and the rest of the register is free.
  EXPECT_EQ(func & b->func_clear, 0u);
  EXPECT_EQ(func & b->func_set, b->func_set);
  if (b->func2_set) {
    u32 func2 = *(volatile u32 *)(uintptr_t)(ath79_gpio_base + AR71XX_GPIO_REG_FUNC2);
    EXPECT_EQ(func2 & b->func2_set, b->func2_set);
  }
  if (b->strap18) {
    u32 strap = *(volatile u32 *)(uintptr_t)(ath79_reset_base + AR933X_RESET_REG_BOOTSTRAP);
    EXPECT_EQ(strap & 0x40000u, 0x40000u);
  }

  // Asserted without a condition: each row has at least one button, so the device must exist.
  device *d = bus_find_device_by_name(&platform_bus_type, nullptr, "gpio-keys-polled");
  ASSERT_TRUE(d != nullptr);
  auto *keys = (const polled_buttons_platform_data *)d->platform_data;
  ASSERT_TRUE(keys != nullptr);
  EXPECT_EQ(keys->poll_interval, (u32)b->poll_ms);
  EXPECT_EQ(keys->nbuttons, (int)b->nr_buttons);
  // Runs to the smaller of the two counts, so that a wrong number, already recorded, does not lead
  // past either table.
  for (unsigned i = 0; i < b->nr_buttons && i < (unsigned)keys->nbuttons; i++) {
    EXPECT_STREQ(keys->buttons[i].desc, b->buttons[i].desc);
    EXPECT_EQ(keys->buttons[i].code, b->buttons[i].code);
    EXPECT_EQ(keys->buttons[i].debounce_interval, b->debounce_ms);
  }
  put_device(d);

  const ath9k_platform_data &radio = ath79_wmac_data;
  u8 stored[6], want[6];
  // A copy, because the source can change below: an empty OTP memory turns otp into art. The row
  // itself is constant.
  hb_radio kind = b->radio;
  if (kind == hb_radio::otp) {
    u8 otp[6];
    if (ath79_otp_find_mac(otp)) {
      // The ports derive from the OTP address; the radio gets neither
      // calibration nor address.
      printk("# OTP address: radio without calibration or address\n");
      EXPECT_TRUE(radio.macaddr == nullptr);
      EXPECT_EQ(radio.eeprom_data[0], 0);
      // Keeps the address both ports derive from in one place, whichever source it came from, for
      // the port check that follows.
      memcpy(stored, otp, 6);
    } else {
      printk("# no OTP address: the calibration block's\n");
      ASSERT_TRUE(art_mac(stored));
      // From here on the board is treated like one of the art kind: the switch below checks the
      // radio's address and the calibration word is expected.
      kind = hb_radio::art;
    }
    const u8 *ports[2] = {ath79_eth0_data.mac_addr, ath79_eth1_data.mac_addr};
    for (int p = 0; p < 2; p++) {
      if (!b->b3_set[p] && !b->b3_clear[p]) continue;
      memcpy(want, stored, 6);
      // Bits are set first and cleared after, so a bit in both masks would end up clear. With a
      // stored fourth byte of 0x70, Yun expects 0x78 on MAC 0 and 0x70 on MAC 1; the two ports
      // thus always differ in that bit.
      want[3] = (u8)((want[3] | b->b3_set[p]) & ~b->b3_clear[p]);
      EXPECT_EQ(memcmp(ports[p], want, 6), 0);
    }
  }
  // Decides by the settled source, not by the row's.
  switch (kind) {
    case hb_radio::none:
      EXPECT_TRUE(radio.macaddr == nullptr);
      break;
    case hb_radio::port:
      ASSERT_TRUE(radio.macaddr != nullptr);
      port_mac_plus(want, b->mac_port, b->mac_delta);
      EXPECT_EQ(memcmp(radio.macaddr, want, 6), 0);
      break;
    case hb_radio::art:
      ASSERT_TRUE(radio.macaddr != nullptr);
      // Read again although the fallback above may have done so, because boards with a fixed art
      // source come here without it.
      ASSERT_TRUE(art_mac(stored));
      EXPECT_EQ(memcmp(radio.macaddr, stored, 6), 0);
      break;
    case hb_radio::byte3:
      ASSERT_TRUE(radio.macaddr != nullptr);
      memcpy(want, ath79_eth0_data.mac_addr, 6);
      // The cast drops the carry: 0xff becomes 0x00 and the third byte stays as it is.
      // port_mac_plus would not do here, as it adds to the last byte.
      want[3] = (u8)(want[3] + 1);
      EXPECT_EQ(memcmp(radio.macaddr, want, 6), 0);
      if (want[3] == 0) printk("# radio address: the fourth byte wrapped\n");
      break;
    // Reached only when the OTP memory held an address; the radio's empty record was checked where
    // that was found.
    case hb_radio::otp:
      break;
  }
  // The exception for otp matches the check above, which demanded 0 in the same word.
  if (kind != hb_radio::otp && b->cal) EXPECT_EQ(radio.eeprom_data[0], 0xa55a);

  if (!strcmp(b->id, "Yun")) {
    // GPIO 7 was given back: neither requested nor exported.
    gpio_desc *g7 = gpio_to_desc(7);
    ASSERT_TRUE(g7 != nullptr);
    // Both flags are tested in one mask. Either would mean that somebody still holds the line.
    EXPECT_EQ(g7->flags & (1ul << FLAG_REQUESTED | 1ul << FLAG_EXPORT), 0ul);
  }
  // The two boards' ports get the same comparison as in ports_and_switch, except that both ports
  // are always expected to exist.
  if (b->ports) {
    const char *names[2] = {"ag71xx.0", "ag71xx.1"};
    for (int i = 0; i < 2; i++) {
      device *e = bus_find_device_by_name(&platform_bus_type, nullptr, names[i]);
      ASSERT_TRUE(e != nullptr);
      auto *pd = (const ag71xx_platform_data *)e->platform_data;
      EXPECT_EQ(pd->phy_if_mode, b->ports[i].mode);
      EXPECT_EQ(pd->phy_mask, b->ports[i].phy_mask);
      if (b->ports[i].speed >= 0) EXPECT_EQ(pd->speed, b->ports[i].speed);
      if (b->ports[i].duplex >= 0) EXPECT_EQ(pd->duplex, b->ports[i].duplex);
      EXPECT_EQ(pd->switch_data != nullptr, b->ports[i].on_switch);
      put_device(e);
    }
    // eth0's PHY: on MDIO bus 0 on the WRTnode2Q, the switch's bus elsewhere.
    EXPECT_TRUE(ath79_eth0_data.mii_bus_dev ==
                (!strcmp(b->id, "WRTNODE2Q") ? &ath79_mdio0_device.dev : &ath79_mdio1_device.dev));
    // The built-in switch record: the PHY-4 flag, PHY 4 out of the poll.
    EXPECT_EQ(ath79_switch_data.phy4_mii_en & 0x80, 0x80);
    // 0x10 is bit 4 alone, which stands for PHY 4.
    EXPECT_EQ(ath79_switch_data.phy_poll_mask, 0x10u);
  }
  if (!strcmp(b->id, "GL-AR300M")) {
    // NOR with the default parsers on chip select 0, the SPI NAND on 1.
    const char *cs[2] = {"spi0.0", "spi0.1"}, *driver[2] = {"m25p80", "ath79-spinand"};
    // Chip select and driver share the index, so the order of the two arrays above must be kept
    // the same.
    for (int i = 0; i < 2; i++) {
      device *s = bus_find_device_by_name(&spi_bus_type, nullptr, cs[i]);
      ASSERT_TRUE(s != nullptr);
      EXPECT_STREQ(to_spi_device(s)->modalias, driver[i]);
      EXPECT_EQ(to_spi_device(s)->max_speed_hz, 25000000u);
      // Without board data the flash driver gets no partition table from the board.
      EXPECT_TRUE(s->platform_data == nullptr);
      put_device(s);
    }
  }
  // WEIO is a board without wired MAC 0: neither that port nor MDIO bus 1 may be registered, while
  // its GPIO I2C bus must be.
  if (!strcmp(b->id, "WEIO")) {
    EXPECT_TRUE(bus_find_device_by_name(&platform_bus_type, nullptr, "ag71xx.0") == nullptr);
    EXPECT_TRUE(bus_find_device_by_name(&platform_bus_type, nullptr, "ag71xx-mdio.1") == nullptr);
    device *i2c = bus_find_device_by_name(&platform_bus_type, nullptr, "i2c-gpio.0");
    ASSERT_TRUE(i2c != nullptr);
    auto *pd = (const i2c_gpio_pdata *)i2c->platform_data;
    EXPECT_EQ(pd->sda_pin, 18u);
    EXPECT_EQ(pd->scl_pin, 19u);
    put_device(i2c);
  }
}
