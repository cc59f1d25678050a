// The records of the ALFA, AirTight, PowerCloud, Meraki, WD, devolo and
// Zcomax boards that no program sees, checked on the running board
// machine: the ports' records, the routed pins, the radios' records, the
// switch and PHY records, the SPI devices of ALFA AP96, MR18's SGMII
// calibration and its cards' records, and C-60's NAND post-scan hook.
// Boards without an entry skip.
#include <veska/device.h>
#include <veska/err.h>
#include <veska/mtd.h>
#include <veska/slab.h>
#include <veska/pci.h>
#include <veska/phy.h>
#include <veska/platform_data/ar8327.h>
#include <veska/platform_data/ar934x-nfc.h>
#include <veska/platform_data/gpio-keys-polled.h>
#include <veska/platform_data/leds-nu801.h>
#include <veska/platform_data/mmc-spi.h>
#include <veska/platform_data/phy-at803x.h>
#include <veska/platform_device.h>
#include <veska/selftest.h>
#include <veska/spi.h>
#include <veska/string.h>
#include <mips/addrspace.h>
#include <mips/mach-ath79/ath79.h>
#include <mips/mach-ath79/dev-board.h>
#include <mips/mach-ath79/dev-eth-mac.h>
#include <mips/mach-ath79/dev-eth.h>
#include <mips/mach-ath79/dev-wmac.h>
#include <mips/mips_machine.h>

#include "../../drivers/net/ethernet/ag71xx.h"

namespace {

// The null test comes first because `mips_machine_selected` may be unset. In that case no name
// matches and the tests here skip instead of reading through a null pointer.
bool booted_as(const char *id) { return mips_machine_selected && strcmp(mips_machine_selected->id, id) == 0; }

// `N` is deduced from the table, so a row can be added without touching a count. The scan returns
// the first row whose `id` matches, so a second row with the same name would never be used. The
// pointer leads into a static table and stays valid for the whole test; null tells the caller to
// skip.
template <typename T, size_t N>
const T *find_board(const T (&table)[N]) {
  for (const T &t : table)
    if (booted_as(t.id)) return &t;
  return nullptr;
}

// ---- the ports --------------------------------------------------------------------

struct port_e {
  int mode;  // -1: no such port registered
  // Compared exactly even when it is 0, unlike the speed and PLL fields, which have a value that
  // switches the check off.
  u32 phy_mask;
  int speed, duplex;     // -1: not checked
  // As 0 switches the check off, a row cannot demand that a PLL value be zero.
  u32 pll_10, pll_1000;  // 0: not checked
};
struct ports_e {
  const char *id;
  // The index is the number in the device name: `eth[0]` is matched with `ag71xx.0` and the first
  // PLL record, `eth[1]` with `ag71xx.1` and the second.
  port_e eth[2];
  // Compared with `phy4_mii_en & 0x80`, so the useful values are -1, 0 and 0x80.
  int switch_flag;  // the built-in switch record's PHY-4 flag; -1: not checked
  // Read only when `switch_flag` is not -1; the 0 in the other rows demands nothing.
  u32 poll_mask;
};

// Only the mode counts here. The test checks that the device is absent and moves on before it
// reads the remaining fields.
constexpr port_e kNone = {-1, 0, -1, -1, 0, 0};
// Leaves speed, duplex and `pll_10` unchecked. Passing 0 as `pll` leaves the gigabit value
// unchecked too, so `rgmii0(0x10, 0)` checks just the interface mode and the PHY mask.
constexpr port_e rgmii0(u32 mask, u32 pll) { return {PHY_INTERFACE_MODE_RGMII, mask, -1, -1, 0, pll}; }
// A port with fixed speed and duplex. Its PHY mask of 0 is still compared, so a mask set by
// mistake is caught.
constexpr port_e kGmii1000 = {PHY_INTERFACE_MODE_GMII, 0, SPEED_1000, DUPLEX_FULL, 0, 0};

constexpr ports_e port_boards[] = {
    {"ALFA-AP120C", {{PHY_INTERFACE_MODE_RGMII, 0x20, -1, -1, 0x1313, 0x42000000}, kNone}, -1, 0},
    {"ALFA-AP96", {rgmii0(0x10, 0), {PHY_INTERFACE_MODE_RGMII, 0x20, -1, -1, 0, 0x110000}}, -1, 0},
    {"C-55", {rgmii0(0x1, 0x06000000), kNone}, -1, 0},
    {"C-60", {rgmii0(0x1, 0x06000000), kNone}, -1, 0},
    {"CAP324", {rgmii0(0x1, 0x06000000), kNone}, -1, 0},
    {"CR3000", {{PHY_INTERFACE_MODE_MII, 0x1, -1, -1, 0, 0}, kGmii1000}, 0x80, 0x1},
    {"CR5000", {rgmii0(0x1, 0x06000000), kNone}, -1, 0},
    {"dLAN-pro-1200-ac", {rgmii0(0x1, 0x02000000), kNone}, -1, 0},
    {"dLAN-pro-500-wp",
     {{PHY_INTERFACE_MODE_RGMII, 0, SPEED_1000, DUPLEX_FULL, 0, 0x0e000000}, kGmii1000},
     -1,
     0},
    {"MR12", {rgmii0(0x10, 0), kNone}, -1, 0},
    {"MR16", {rgmii0(0x1, 0), kNone}, -1, 0},
    {"MYNET-N600",
     {{PHY_INTERFACE_MODE_MII, 0x1, -1, -1, 0, 0}, {PHY_INTERFACE_MODE_GMII, 0, -1, -1, 0, 0}},
     0x80,
     0x1},
    {"MYNET-N750", {rgmii0(0x1, 0x06000000), kNone}, -1, 0},
    {"MYNET-REXT", {{PHY_INTERFACE_MODE_RGMII, 0x10, -1, -1, 0x1313, 0x0e000000}, kNone}, -1, 0},
    {"Z1", {rgmii0(0x1, 0x06000000), kNone}, -1, 0},
};

// ---- the routed pins --------------------------------------------------------------

struct pin_e {
  unsigned gpio;
  u32 function;
};
struct pins_e {
  const char *id;
  pin_e pins[6];
  // The count is needed because unused entries of `pins` are zero-filled, and {0, 0} would
  // otherwise read as a demand that GPIO 0 have function 0.
  unsigned nr_pins;
  // Bits in `func_set` must all be 1 and bits in `func_clear` all 0; bits in neither are ignored.
  // With both at 0 the register is not read.
  u32 func_set, func_clear;  // bits of the GPIO function register
};

// Rows with a pin count of 0 check the function register only. Rows with pins are read through the
// AR934X output function registers whatever the SoC, so they suit only boards whose SoC has those
// registers.
constexpr pins_e pin_boards[] = {
    {"ALFA-AP120C", {}, 0, 0x3000, 0},
    {"ALFA-AP96", {}, 0, 0x3000, 0},
    {"ALFA-NX", {}, 0, 0x1, 0xf8},
    {"C-55", {{14, 0}, {15, 0}}, 2, 0, 0},
    {"CAP324", {{14, 0}, {15, 0}}, 2, 0, 0},
    {"CR5000", {{4, 0}, {14, 0}, {12, 0}}, 3, 0x2, 0},
    // The external LNA lines go to functions 46 and 47.
    {"MYNET-N600", {{4, 0}, {3, 0}, {2, 0}, {1, 0}, {14, 46}, {15, 47}}, 6, 0, 0},
    {"MYNET-N750", {{15, 46}, {18, 47}}, 2, 0, 0},
    {"MYNET-REXT", {{11, 0}, {19, 0}, {20, 0}, {21, 0}, {22, 0}, {12, 0}}, 6, 0, 0},
    {"Z1", {{18, 46}, {19, 47}}, 2, 0, 0},
    {"ZCN-1523H-2", {}, 0, 0, 0xf8},
    {"ZCN-1523H-5", {}, 0, 0, 0xf8},
};

// ---- the radios -------------------------------------------------------------------

enum mac_from : u8 { kNoMac, kFlash, kEnv };
// `from` decides which of the other fields are used. With `kNoMac` none are, and the radio's
// record must carry no address at all.
struct mac_e {
  mac_from from;
  u32 addr;  // flash address of the stored address or of the environment
  // May be negative for `kFlash`: CAP324 takes 1 from the stored address for the on-SoC radio and
  // 2 for the PCI one.
  int k;     // kFlash: added; kEnv: the block's size
  const char *key;
};
struct radio_e {
  // False means that the radio's record is not looked at, not that it must be empty.
  bool present;
  const char *name;  // the calibration file it names; none: the data starts with 0xa55a
  // Has an effect only without a `name`; a named calibration file is tested first.
  bool no_cal;       // neither data nor a file
  mac_e mac;
};
struct radios_e {
  const char *id;
  radio_e wmac, pci[2];
  // The first `nr_fixups` entries are compared by index, so they must stand in the order in which
  // the fix-ups were registered.
  unsigned slots[2];  // the calibration fix-ups' slots
  unsigned nr_fixups;
  // Compared only when `wmac` is present.
  bool flag1;
  // Compared on each board in the table, including those without a PCI radio, where record 0 must
  // still hold 0.
  u32 gpio_mask;  // of PCI radio 0
  u8 board_opt2;  // byte 4144 of PCI radio 0's record
};

constexpr radio_e kAbsent = {false, nullptr, false, {kNoMac, 0, 0, nullptr}};
constexpr radio_e cal(mac_e m) { return {true, nullptr, false, m}; }
constexpr radio_e named(const char *name) { return {true, name, false, {kNoMac, 0, 0, nullptr}}; }
constexpr mac_e flash(u32 addr, int k) { return {kFlash, addr, k, nullptr}; }
constexpr mac_e env(u32 addr, int size, const char *key) { return {kEnv, addr, size, key}; }
constexpr mac_e kNoAddress = {kNoMac, 0, 0, nullptr};
// The WD boards keep both radios' addresses in one environment block, so only the key differs. The
// block runs from 0xbf058010 for 0x7ff0 bytes and ends just before 0xbf060000.
constexpr mac_e wd_env(const char *key) { return env(0xbf058010, 0x7ff0, key); }

// A row's address sources are resolved against the flash of the running board, so the table holds
// no actual MAC address and fits each unit of a model.
constexpr radios_e radio_boards[] = {
    {"ALFA-AP120C",
     cal(flash(0xbfff1002, 1)),
     {{true, nullptr, true, flash(0xbfff1002, 2)}, kAbsent},
     {0},
     1,
     false,
     0,
     1},
    {"ALFA-NX", kAbsent, {cal(kNoAddress), kAbsent}, {0}, 1, false, 0, 0},
    {"C-55", named("soc_wmac.eeprom"), {named("pci_wmac0.eeprom"), kAbsent}, {0}, 1, true, 0, 0},
    {"C-60", cal(flash(0xbf7f0000, 2)), {cal(flash(0xbf7f0000, 1)), kAbsent}, {0}, 1, false, 0, 0},
    {"CAP324", cal(flash(0xbfff0000, -1)), {cal(flash(0xbfff0000, -2)), kAbsent}, {0}, 1, true, 0, 0},
    {"CR3000", cal(flash(0xbfff1002, 0)), {kAbsent, kAbsent}, {}, 0, false, 0, 0},
    {"CR5000",
     cal(flash(0xbfff1002, 0)),
     {{true, nullptr, true, kNoAddress}, {true, nullptr, true, flash(0xbfff5002, 0)}},
     {17, 18},
     2,
     false,
     0,
     0},
    {"dLAN-pro-1200-ac", cal(flash(0xbfff1002, 0)), {cal(kNoAddress), kAbsent}, {0}, 1, false, 0, 0},
    {"dLAN-pro-500-wp", cal(flash(0xbfff1002, 0)), {kAbsent, kAbsent}, {}, 0, false, 0, 0},
    {"MR12", kAbsent, {cal(flash(0xbffd0000, 1)), kAbsent}, {0}, 1, false, 0, 0},
    {"MR16", kAbsent, {cal(flash(0xbffd0000, 1)), cal(flash(0xbffd0000, 2))}, {17, 18}, 2, false, 0, 0},
    {"MYNET-N600", cal(wd_env("wlan24mac=")), {cal(wd_env("wlan5mac=")), kAbsent}, {0}, 1, false, 0, 0},
    {"MYNET-N750", cal(wd_env("wlan24mac=")), {cal(wd_env("wlan5mac=")), kAbsent}, {0}, 1, false, 0, 0},
    {"MYNET-REXT", kAbsent, {cal(env(0xbf7e0010, 0xfff0, "wl0_hwaddr=")), kAbsent}, {0}, 1, false, 0, 0},
    {"Z1", named("soc_wmac.eeprom"), {named("pci_wmac0.eeprom"), kAbsent}, {0}, 1, false, 0, 0},
    {"ZCN-1523H-2", kAbsent, {cal(flash(0xbf7e0004, 0)), kAbsent}, {0}, 1, false, 0x200, 0},
    {"ZCN-1523H-5", kAbsent, {cal(flash(0xbf7e0004, 0)), kAbsent}, {0}, 1, false, 0x100, 0},
};

// The chip on chip select 0 holds what the boot loader's window showed at
// `addr`; once the SPI driver owns the controller only the flash layer
// reads it.
// The chip itself, or (once partitioned) the partition of it that holds
// the bytes.
bool read_flash(u32 addr, size_t n, void *buf) {
  // Tries MTD numbers 0 to 63 and stops at the first device that yields the whole range. Gaps in
  // the numbering are passed over.
  for (int i = 0; i < 64; i++) {
    mtd_device *mtd = get_mtd_device(nullptr, i);
    // An error pointer carries no reference, so there is nothing to put back here.
    if (IS_ERR(mtd)) continue;
    bool part = mtd_is_partition(mtd);
    // `container_of` is meaningful only for a partition, whose `mtd` is embedded in an
    // `mtd_part_device`. A whole chip is its own master and starts at 0.
    const mtd_device *chip = part ? container_of(mtd, mtd_part_device, mtd)->master : mtd;
    u64 start = part ? container_of(mtd, mtd_part_device, mtd)->offset : 0;
    // Turns a window address into a chip offset: the low 24 bits, wrapped at the chip's size.
    // 0xbfff1002 gives 0xff1002, which stays as it is on a 16 MiB chip and becomes 0x7f1002 on an
    // 8 MiB one.
    u64 off = (addr & 0xffffff) % chip->size;
    size_t got = 0;
    // The order of the tests matters. `off >= start` comes before the subtraction, which is
    // unsigned and would wrap below zero. The range must lie wholly inside this device, so one
    // that crosses a partition's end is refused, and a short read counts as a failure.
    bool ok = strcmp(chip->name, "spi0.0") == 0 && off >= start && off + n <= start + mtd->size &&
              mtd_read(mtd, off - start, n, &got, (u8 *)buf) == 0 && got == n;
    // The reference is dropped before the result is looked at, so success and failure both release
    // the device.
    put_mtd_device(mtd);
    if (ok) return true;
  }
  return false;
}

// Compares one radio's record with its row: first the calibration source, then the address. The
// expected address is worked out from flash by the same helpers the platform offers, and compared
// last. `__st` is the calling test's context, handed on for the check macros.
void expect_radio(selftest_ctx *__st, const ath9k_platform_data *pd, const radio_e &e) {
  if (e.name) {
    EXPECT_STREQ(pd->eeprom_name, e.name);
    // A record that names a file must not hold data as well, so the first calibration word has to
    // be 0.
    EXPECT_EQ(pd->eeprom_data[0], 0);
  } else {
    EXPECT_TRUE(pd->eeprom_name == nullptr);
    // With neither data nor a file the first word must be 0, which tells that case from real data
    // starting with 0xa55a.
    EXPECT_EQ(pd->eeprom_data[0], e.no_cal ? 0 : 0xa55a);
  }
  u8 want[6] = {};
  switch (e.mac.from) {
    case kNoMac:
      EXPECT_TRUE(pd->macaddr == nullptr);
      // Returns early, because the comparison at the end needs an address.
      return;
    case kFlash: {
      u8 stored[6];
      ASSERT_TRUE(read_flash(e.mac.addr, 6, stored));
      ath79_mac_with_offset(want, stored, e.mac.k);
      break;
    }
    case kEnv: {
      // The block can be 0xfff0 bytes long, far too much for a kernel stack, hence the heap.
      char *block = (char *)kmalloc((size_t)e.mac.k, GFP_KERNEL);
      ASSERT_TRUE(block != nullptr);
      bool read = read_flash(e.mac.addr, (size_t)e.mac.k, block);
      // A failed read gives -1, so it ends in the same assertion as a key that is not found. The
      // address is written to `want`, which outlives the block.
      int found = read ? ath79_eth_find_mac_in_flash(block, (u32)e.mac.k, e.mac.key, want) : -1;
      // Freed before the assertion, so that a failing check does not leave the block allocated.
      kfree(block);
      ASSERT_TRUE(found == 0);
      break;
    }
  }
  ASSERT_TRUE(pd->macaddr != nullptr);
  // Equality alone would also pass if the record and the flash held the same unusable address.
  EXPECT_TRUE(ath79_mac_valid(want));
  EXPECT_EQ(memcmp(pd->macaddr, want, 6), 0);
}

// The AR8327 records: pad 0 (RGMII with both delays unless stated), pad 5,
// the CPU port and the LED rules.
struct switch_e {
  const char *id;
  int pad0_mode;
  u8 rx_delay, tx_delay, tx_sel, rx_sel;
  // Only the presence of a pad 5 record is checked, not its contents.
  bool pad5;
  u32 port0_flags;
  // Four zero words mean that no LED record may exist at all; `open_drain` is then not compared.
  u32 leds[4];
  int open_drain;
};

constexpr u32 kForced = AR8327_PORT_DUPLEX | AR8327_PORT_TXPAUSE | AR8327_PORT_RXPAUSE;
// The pad 0 columns are compared exactly. The zeros of dLAN-pro-500-wp are therefore demands, not
// fields left unchecked.
constexpr switch_e switch_boards[] = {
    {"ALFA-AP120C", AR8327_PAD_MAC_RGMII, 1, 1, 1, 2, false, kForced, {}, 0},
    {"C-60", AR8327_PAD_MAC_RGMII, 1, 1, 1, 2, false, kForced, {}, 0},
    {"CR5000", AR8327_PAD_MAC_RGMII, 1, 1, 1, 2, false, kForced, {0x0, 0xc737c737, 0x0, 0x00c30c00}, 1},
    {"dLAN-pro-1200-ac", AR8327_PAD_MAC_RGMII, 0, 1, 1, 0, true, kForced, {}, 0},
    {"dLAN-pro-500-wp",
     AR8327_PAD_PHY_RGMII,
     0,
     0,
     0,
     0,
     false,
     AR8327_PORT_RXPAUSE,
     {0x0, 0xc737c737, 0x0, 0x00c30c00},
     1},
    {"MYNET-N750",
     AR8327_PAD_MAC_RGMII,
     1,
     1,
     1,
     2,
     false,
     kForced,
     {0xcc35cc35, 0xca35ca35, 0xc935c935, 0x03ffff00},
     0},
    {"Z1", AR8327_PAD_MAC_RGMII, 1, 1, 1, 2, false, kForced, {}, 0},
};

// MR18's calibration values of the e-fuse words the tests give it.
struct sgmii_cal_e {
  // `word` is matched against the whole register value, not only its low 13 bits.
  u32 word, value;
};
constexpr sgmii_cal_e mr18_cals[] = {{0x40, 0x9}, {0x1fc0, 0x9}, {0x5, 0xe}};

}  // namespace

SELFTEST(board_records, makers_ports) {
  const ports_e *b = find_board(port_boards);
  if (!b) SELFTEST_SKIP("not booted as one of the checked boards of the smaller makers");
  const char *names[2] = {"ag71xx.0", "ag71xx.1"};
  // The PLL values live in globals and not in the ports' platform data, so they are paired with
  // the device names by index.
  const ath79_eth_pll_data *plls[2] = {&ath79_eth0_pll_data, &ath79_eth1_pll_data};
  for (int i = 0; i < 2; i++) {
    const port_e &e = b->eth[i];
    device *d = bus_find_device_by_name(&platform_bus_type, nullptr, names[i]);
    if (e.mode < 0) {
      // The lookup takes a reference when it finds a device. The put below matters only when this
      // expectation has failed and the test goes on.
      EXPECT_TRUE(d == nullptr);
      if (d) put_device(d);
      continue;
    }
    ASSERT_TRUE(d != nullptr);
    auto *pd = (const ag71xx_platform_data *)d->platform_data;
    EXPECT_EQ(pd->phy_if_mode, e.mode);
    EXPECT_EQ(pd->phy_mask, e.phy_mask);
    if (e.speed >= 0) EXPECT_EQ(pd->speed, e.speed);
    if (e.duplex >= 0) EXPECT_EQ(pd->duplex, e.duplex);
    if (e.pll_10) EXPECT_EQ(plls[i]->pll_10, e.pll_10);
    if (e.pll_1000) EXPECT_EQ(plls[i]->pll_1000, e.pll_1000);
    put_device(d);
  }
  if (b->switch_flag >= 0) {
    // Masked, so the other bits of `phy4_mii_en` are not judged.
    EXPECT_EQ(ath79_switch_data.phy4_mii_en & 0x80, b->switch_flag);
    EXPECT_EQ(ath79_switch_data.phy_poll_mask, b->poll_mask);
  }
}

SELFTEST(board_records, makers_pins) {
  const pins_e *b = find_board(pin_boards);
  if (!b) SELFTEST_SKIP("not booted as a checked board that routes pins");
  for (unsigned i = 0; i < b->nr_pins; i++) {
    const pin_e &p = b->pins[i];
    // Each 32-bit register holds the functions of four GPIOs, one byte each. GPIO 14 is in the
    // register at offset 12 (14 / 4 = 3), byte 2 (14 % 4), so the next line looks at bits 16 to
    // 23.
    u32 r = *(volatile u32 *)(uintptr_t)(ath79_gpio_base + AR934X_GPIO_REG_OUT_FUNC0 + 4 * (p.gpio / 4));
    EXPECT_EQ((r >> (8 * (p.gpio % 4))) & 0xff, p.function);
  }
  if (b->func_set || b->func_clear) {
    // The register's offset depends on the SoC. The comparison relies on the enumerators being
    // ordered so that those from AR9341 on share the newer offset.
    u32 reg = ath79_soc_type >= ATH79_SOC_AR9341 ? AR934X_GPIO_REG_FUNC : AR71XX_GPIO_REG_FUNC;
    u32 f = *(volatile u32 *)(uintptr_t)(ath79_gpio_base + reg);
    EXPECT_EQ(f & b->func_set, b->func_set);
    EXPECT_EQ(f & b->func_clear, 0u);
  }
}

SELFTEST(board_records, makers_radios) {
  const radios_e *b = find_board(radio_boards);
  if (!b) SELFTEST_SKIP("not booted as a checked board with radio records");
  if (b->wmac.present) {
    expect_radio(__st, &ath79_wmac_data, b->wmac);
    EXPECT_EQ(ath79_wmac_data.flag1, b->flag1 ? 1 : 0);
  }
  for (unsigned i = 0; i < 2; i++)
    if (b->pci[i].present) expect_radio(__st, ath79_pci_wmac_get_pdata(i), b->pci[i]);
  // The count is asserted first, since the loop below indexes the fix-ups by the row's count.
  ASSERT_TRUE(ath79_pci_cal_fixup_count == b->nr_fixups);
  for (unsigned i = 0; i < b->nr_fixups; i++) EXPECT_EQ(ath79_pci_cal_fixups[i].slot, b->slots[i]);
  // Record 0 is read whether or not the row has a PCI radio; for a board such as CR3000 this
  // checks that nothing was written to it.
  const ath9k_platform_data *p0 = ath79_pci_wmac_get_pdata(0);
  EXPECT_EQ(p0->gpio_mask, b->gpio_mask);
  EXPECT_EQ(p0->gpio_val, 0u);
  EXPECT_EQ(p0->board_opt2, b->board_opt2);
  if (booted_as("C-60")) {
    // The card drives two LEDs on its own lines.
    ASSERT_TRUE(p0->num_leds == 2 && p0->leds != nullptr);
    EXPECT_STREQ(p0->leds[0].name, "c-60:amber:wlan1");
    EXPECT_EQ(p0->leds[0].gpio, 0u);
    EXPECT_STREQ(p0->leds[1].name, "c-60:green:wlan1");
    EXPECT_EQ(p0->leds[1].gpio, 3u);
    EXPECT_TRUE(p0->leds[0].active_low && p0->leds[1].active_low);
  } else {
    EXPECT_EQ(p0->num_leds, 0);
  }
}

SELFTEST(board_records, makers_switch_and_phy) {
  // Handled before the table lookup, because this board has a PHY record and no row in
  // `switch_boards`; the lookup would skip it.
  if (booted_as("MYNET-REXT")) {
    // The PHY at address 4 with both RGMII clock delays.
    device *d = bus_find_device_by_name(&mdio_bus_type, nullptr, "ag71xx-mdio.0:04");
    ASSERT_TRUE(d != nullptr);
    auto *pd = (const at803x_platform_data *)d->platform_data;
    ASSERT_TRUE(pd != nullptr);
    EXPECT_EQ(pd->flags, 0x30000000u);
    put_device(d);
    return;
  }
  const switch_e *b = find_board(switch_boards);
  if (!b) SELFTEST_SKIP("not booted as a checked board with an AR8327 or PHY record");
  device *d = bus_find_device_by_name(&mdio_bus_type, nullptr, "ag71xx-mdio.0:00");
  ASSERT_TRUE(d != nullptr);
  auto *pd = (const ar8327_platform_data *)d->platform_data;
  ASSERT_TRUE(pd != nullptr && pd->pad0_cfg != nullptr);
  EXPECT_EQ((int)pd->pad0_cfg->mode, b->pad0_mode);
  EXPECT_EQ(pd->pad0_cfg->rxclk_delay_en, b->rx_delay);
  EXPECT_EQ(pd->pad0_cfg->txclk_delay_en, b->tx_delay);
  EXPECT_EQ(pd->pad0_cfg->txclk_delay_sel, b->tx_sel);
  EXPECT_EQ(pd->pad0_cfg->rxclk_delay_sel, b->rx_sel);
  EXPECT_EQ(pd->pad5_cfg != nullptr, b->pad5);
  EXPECT_TRUE(pd->pad6_cfg == nullptr);
  EXPECT_EQ(pd->port0_cfg.force_link, AR8327_PORT_FORCE);
  EXPECT_EQ(pd->port0_cfg.speed, 2);
  EXPECT_EQ(pd->port0_cfg.flags, b->port0_flags);
  EXPECT_EQ(pd->port6_cfg.force_link, 0u);
  const u32 *w = b->leds;
  // The LED record must exist exactly when at least one of the four words is nonzero. A missing
  // record and an unexpected one both fail here, and the guard below keeps the first case from
  // reading through null.
  EXPECT_EQ(pd->led_cfg != nullptr, (w[0] | w[1] | w[2] | w[3]) != 0);
  if (pd->led_cfg) {
    EXPECT_EQ(pd->led_cfg->led_ctrl0, w[0]);
    EXPECT_EQ(pd->led_cfg->led_ctrl1, w[1]);
    EXPECT_EQ(pd->led_cfg->led_ctrl2, w[2]);
    EXPECT_EQ(pd->led_cfg->led_ctrl3, w[3]);
    EXPECT_EQ(pd->led_cfg->open_drain, b->open_drain);
  }
  put_device(d);
  if (booted_as("MYNET-N750")) {
    device *bus = bus_find_device_by_name(&platform_bus_type, nullptr, "ag71xx-mdio.0");
    ASSERT_TRUE(bus != nullptr);
    // Compares the callback's address only; the PHYs are not reset by the test.
    EXPECT_TRUE(((const ag71xx_mdio_platform_data *)bus->platform_data)->reset == ath79_mdio_reset_phys);
    put_device(bus);
  }
}

SELFTEST(board_records, alfa_ap96_spi_devices) {
  if (!booted_as("ALFA-AP96")) SELFTEST_SKIP("not booted as ALFA-AP96");
  struct {
    const char *name, *modalias;
    u32 hz;
  } want[] = {
      {"spi0.0", "m25p80", 25000000}, {"spi0.1", "mmc_spi", 25000000}, {"spi0.2", "rtc-pcf2123", 6250000}};
  for (auto &w : want) {
    device *d = bus_find_device_by_name(&spi_bus_type, nullptr, w.name);
    ASSERT_TRUE(d != nullptr);
    spi_device *spi = to_spi_device(d);
    EXPECT_STREQ(spi->modalias, w.modalias);
    EXPECT_EQ(spi->max_speed_hz, w.hz);
    // Three chip selects, one for each device in the list above.
    EXPECT_EQ(spi->master->num_chipselect, 3);
    if (!strcmp(w.modalias, "mmc_spi")) {
      auto *pd = (const mmc_spi_platform_data *)d->platform_data;
      ASSERT_TRUE(pd != nullptr);
      EXPECT_EQ(pd->flags, 1u);
      EXPECT_EQ(pd->cd_gpio, 4u);
      EXPECT_EQ(pd->cd_debounce, 1u);
      EXPECT_EQ(pd->caps, 0x20u);
      EXPECT_EQ(pd->ocr_mask, 0x00300000u);
      // The two fields are joined with OR so that one check demands that both be zero.
      EXPECT_EQ(pd->ro_gpio | pd->caps2, 0u);
    } else {
      EXPECT_TRUE(d->platform_data == nullptr);
    }
    put_device(d);
  }
}

SELFTEST(board_records, mr18_sgmii_and_cards) {
  if (!booted_as("MR18")) SELFTEST_SKIP("not booted as MR18");
  // KSEG1 is the uncached view of physical memory, so the load reaches the register and not a
  // cache line.
  u32 word = *(volatile u32 *)(uintptr_t)KSEG1ADDR(0x18130000 + 0x101c);
  device *eth = bus_find_device_by_name(&platform_bus_type, nullptr, "ag71xx.0");
  // The low 13 bits decide which branch holds. 0x40 or 0x5 calls for a port, while a word with
  // only higher bits set counts as no calibration.
  if (!(word & 0x1fff)) {
    // No calibration word: no port, the rest as ever.
    EXPECT_TRUE(eth == nullptr);
    if (eth) put_device(eth);
    printk("# no e-fuse word: no Ethernet port\n");
  } else {
    ASSERT_TRUE(eth != nullptr);
    auto *pd = (const ag71xx_platform_data *)eth->platform_data;
    EXPECT_EQ(pd->phy_if_mode, PHY_INTERFACE_MODE_RGMII);
    EXPECT_EQ(pd->phy_mask, 0x8u);
    EXPECT_EQ(ath79_eth0_pll_data.pll_10, 0x80001313u);
    EXPECT_EQ(ath79_eth0_pll_data.pll_100, 0xa0000101u);
    EXPECT_EQ(ath79_eth0_pll_data.pll_1000, 0xa6000000u);
    put_device(eth);
    u32 serdes = *(volatile u32 *)(uintptr_t)KSEG1ADDR(0x18070018);
    // The calibration is a four-bit field in bits 23 to 26. For word 0x5 the table expects 0xe,
    // which stands in the register as 0x07000000. A word without a row is not compared, and its
    // value is only printed below.
    for (const sgmii_cal_e &c : mr18_cals)
      if (c.word == word) EXPECT_EQ((serdes >> 23) & 0xf, c.value);
    printk("# SGMII calibration %x in GMAC register 0x18\n", (unsigned)((serdes >> 23) & 0xf));
    EXPECT_EQ(*(volatile u32 *)(uintptr_t)KSEG1ADDR(0x1805004c), 7u);
    // Both reset bits must be clear, which is asked only when the port exists. The bit tested
    // after the branches must be clear in either case.
    EXPECT_EQ(ath79_device_reset_get() & (0x1000 | 0x100), 0u);
  }
  EXPECT_EQ(ath79_device_reset_get() & 0x8000000, 0u);
  // The GPIO LEDs and the button, with or without the port.
  static const char *const kept[] = {"leds-gpio", "gpio-keys-polled"};
  for (const char *name : kept) {
    device *dev = bus_find_device_by_name(&platform_bus_type, nullptr, name);
    EXPECT_TRUE(dev != nullptr);
    if (dev) put_device(dev);
  }
  // The NU801 chain.
  device *d = bus_find_device_by_name(&platform_bus_type, nullptr, "leds-nu801");
  ASSERT_TRUE(d != nullptr);
  auto *nu = (const led_nu801_platform_data *)d->platform_data;
  // The count is asserted before `template_[0]` is read.
  ASSERT_TRUE(nu != nullptr && nu->num_controllers == 1);
  const nu801_chain_template &t = nu->template_[0];
  EXPECT_STREQ(t.device_name, "mr18");
  EXPECT_STREQ(t.name, "tricolor");
  EXPECT_EQ(t.num_leds, 1u);
  EXPECT_EQ(t.cki, 11u);
  EXPECT_EQ(t.sdi, 12u);
  EXPECT_EQ(t.lei, -1);
  EXPECT_EQ(t.ndelay, 500u);
  EXPECT_STREQ(t.default_trigger, "none");
  EXPECT_STREQ(t.led_colors[0], "red");
  EXPECT_STREQ(t.led_colors[1], "green");
  EXPECT_STREQ(t.led_colors[2], "blue");
  put_device(d);
  // NAND in mode 2, the on-SoC radio naming its calibration file.
  d = bus_find_device_by_name(&platform_bus_type, nullptr, "ar934x-nfc");
  ASSERT_TRUE(d != nullptr);
  EXPECT_EQ(((const ar934x_nfc_platform_data *)d->platform_data)->ecc_mode, 2u);
  put_device(d);
  EXPECT_STREQ(ath79_wmac_data.eeprom_name, "soc_wmac.eeprom");
  // The cards on buses 0 and 1 get the board's records once enabled.
  int seen = 0;
  pci_dev *dev = nullptr;
  for_each_pci_dev(dev) {
    unsigned bus = dev->bus->number;
    if (bus > 1) continue;
    // Enabling comes before the record is read, since the card's platform data is expected only
    // from then on.
    EXPECT_EQ(pci_enable_device(dev), 0);
    const auto *pd = (const ath9k_platform_data *)dev->dev.platform_data;
    ASSERT_TRUE(pd != nullptr);
    EXPECT_STREQ(pd->eeprom_name, bus ? "pci_wmac1.eeprom" : "pci_wmac0.eeprom");
    // The record must be one of the board's own, not either of the two shared PCI records that the
    // other boards' radios use.
    EXPECT_TRUE(pd != ath79_pci_wmac_get_pdata(0) && pd != ath79_pci_wmac_get_pdata(1));
    // One bit per bus: bus 0 sets 1 and bus 1 sets 2, so the 3 expected after the loop means that
    // both buses had a card. A second device on a bus changes nothing.
    seen |= 1 << bus;
  }
  EXPECT_EQ(seen, 3);
  EXPECT_EQ(ath79_pci_cal_fixup_count, 0u);
}

SELFTEST(board_records, c60_nand_hook) {
  if (!booted_as("C-60")) SELFTEST_SKIP("not booted as C-60");
  device *d = bus_find_device_by_name(&platform_bus_type, nullptr, "ar934x-nfc");
  ASSERT_TRUE(d != nullptr);
  auto *pd = (const ar934x_nfc_platform_data *)d->platform_data;
  EXPECT_EQ(pd->ecc_mode, 2u);
  // The hook's identity is asserted before it is called further down.
  ASSERT_TRUE(pd->scan_fixup == ath79_nfc_fixup_board);
  put_device(d);
  // What the driver's scan leaves, then the board's geometry.
  ar934x_nfc_chip chip = {.ecc_size = 2048, .ecc_strength = 1, .ecc_layout = nullptr};
  // The hook runs on local structures, so the driver's live chip is not changed. They start with
  // 2048 and 1, not the expected 512 and 4, so the checks show that the hook really set the
  // values.
  ar934x_nfc_mtd mtd = {.chip = &chip};
  EXPECT_EQ(pd->scan_fixup(&mtd), 0);
  EXPECT_EQ(chip.ecc_size, 512u);
  EXPECT_EQ(chip.ecc_strength, 4u);
  ASSERT_TRUE(chip.ecc_layout == &ath79_nfc_board_ecc_layout);
  // The codes and the free bytes share none of the 64 spare bytes.
  u64 used = 0;
  const ar934x_nfc_ecc_layout &l = *chip.ecc_layout;
  // Marks each code byte as one bit of a 64-bit map. The constant must be `1ull`, as spare
  // positions go beyond 31, and each position must be below 64 for the shift to be defined.
  for (u32 i = 0; i < l.eccbytes; i++) used |= 1ull << l.eccpos[i];
  u32 free_bytes = 0;
  for (const ar934x_nfc_oob_free &f : l.oobfree) {
    for (u32 j = f.offset; j < f.offset + f.length; j++) {
      EXPECT_EQ(used & (1ull << j), 0ull);
      // Free bytes are marked too, so two free areas that overlap each other fail as well as one
      // that overlaps the codes. An entry of length 0 adds nothing.
      used |= 1ull << j;
    }
    free_bytes += f.length;
  }
  // The total is counted from the areas themselves, so a stated `oobavail` that disagrees with the
  // list is caught. With 28 of 64 bytes taken by codes, at most 36 can be free.
  EXPECT_EQ(free_bytes, l.oobavail);
  EXPECT_EQ(l.eccbytes, 4u * 7u);
}

// ---- the buttons -------------------------------------------------------------------

namespace {

struct button_e {
  const char *desc;
  int gpio;
  u32 code;
  bool low;
  u32 type;  // 1 key, 5 switch
};
struct buttons_e {
  const char *id;
  button_e buttons[4];
  // Must equal the number of registered buttons exactly; the entries of `buttons` beyond it are
  // zero-filled and not read.
  unsigned count;
};

// Both PowerCloud routers give their two buttons one code; MYNET-REXT's
// band selector is a switch; the devolo boards mix polarities.
constexpr buttons_e button_boards[] = {
    {"CR3000", {{"WPS button", 16, 529, true, 1}, {"Reset button", 17, 529, true, 1}}, 2},
    {"CR5000", {{"WPS button", 16, 529, true, 1}, {"Reset button", 17, 529, true, 1}}, 2},
    {"MYNET-REXT",
     {{"Reset button", 13, 408, true, 1},
      {"WPS button", 15, 529, true, 1},
      {"RF Band switch", 14, 257, false, 5}},
     3},
    {"dLAN-pro-500-wp",
     {{"dLAN button", 21, 256, false, 1},
      {"WPS button", 20, 529, false, 1},
      {"WLAN button", 22, 258, true, 1},
      {"Reset button", 4, 408, true, 1}},
     4},
    {"ALFA-AP120C", {{"Wireless button", 16, 247, true, 1}}, 1},
};

}  // namespace

SELFTEST(board_records, makers_buttons) {
  const buttons_e *b = find_board(button_boards);
  if (!b) SELFTEST_SKIP("not booted as a checked board with buttons");
  device *d = bus_find_device_by_name(&platform_bus_type, nullptr, "gpio-keys-polled");
  ASSERT_TRUE(d != nullptr);
  auto *pd = (const polled_buttons_platform_data *)d->platform_data;
  // Asserted before the loop, which indexes both lists by the row's count. An extra button on the
  // board fails here as well.
  ASSERT_TRUE(pd != nullptr && pd->nbuttons == (int)b->count);
  EXPECT_EQ(pd->poll_interval, 20u);
  // Buttons are compared by position, so the rows follow the order of registration, and the same
  // buttons in another order would fail.
  for (unsigned i = 0; i < b->count; i++) {
    const polled_button_desc &got = pd->buttons[i];
    const button_e &e = b->buttons[i];
    EXPECT_STREQ(got.desc, e.desc);
    EXPECT_EQ(got.gpio, e.gpio);
    EXPECT_EQ(got.code, e.code);
    // `!= 0` turns the record's flag into a bool, so any nonzero value counts as active low.
    EXPECT_EQ(got.active_low != 0, e.low);
    EXPECT_EQ(got.type, e.type);
    // The same for each board, like the polling interval of 20 above, so neither has a column in
    // the table.
    EXPECT_EQ(got.debounce_interval, 60);
  }
  put_device(d);
}
