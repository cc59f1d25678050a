// The records of the boards that route their lines through the output
// selection (COMFAST, YunCore, Wallys, BHU, DomyWifi, MERCURY, OMYlink,
// Qihoo, NC-LINK, Zbtlink), checked on the running board machine: the
// function and output-select registers, the ports and the built-in switch
// record, the radios' addresses, the switch and PHY records and the external
// watchdog's timer. Other boards skip.
#include <veska/device.h>
#include <veska/err.h>
#include <veska/gpio.h>
#include <veska/mtd.h>
#include <veska/phy.h>
#include <veska/platform_data/ar8327.h>
#include <veska/platform_data/phy-at803x.h>
#include <veska/platform_device.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/timer.h>
#include <mips/mach-ath79/ath79.h>
#include <mips/mach-ath79/dev-board.h>
#include <mips/mach-ath79/dev-eth.h>
#include <mips/mach-ath79/dev-wmac.h>
#include <mips/mips_machine.h>

namespace {

// One line and the value expected in its 8-bit output-select field.
struct routed {
  unsigned gpio;
  u32 function;
};

// Where a radio's address comes from.
enum radio_mac_from : u8 {
  // Also skips the PCI radio's check, because the radio test returns as soon as it has seen the
  // null address.
  kRadioNone,  // no address given
  kRadioPort,  // a port's address plus `delta`
  kRadioArt,   // six bytes at `art_offset` of "art"
  kRadioEnv,   // the text under "wlan24mac=" in the environment partition
};

// The expected state of one board, found by its machine id. The rows are initialised by position,
// so a field added or moved here shifts the values in every row of the table.
struct gpio_select_expect {
  const char *id;
  int mode[2];  // per MAC; -1: not registered
  u32 phy_mask[2];
  // Bits in neither mask are not checked, so a row names only what its board's set-up must
  // guarantee.
  u32 func_set, func_clear;  // GPIO function register bits set and clear
  routed pins[8];
  u32 outputs;  // lines the set-up makes outputs
  unsigned nr_pins;
  int switch_poll;  // the built-in switch record's poll mask; -1: PHY-4 flag not set
  radio_mac_from wmac_from;
  unsigned mac_port;  // kRadioPort: the port (0 or 1) and the radio's offset from it
  int wmac_delta;
  u32 art_offset;
  int pci_delta;  // the PCI radio's offset from the on-SoC radio; 0x7fff: none given
  int wdt_gpio;   // the external watchdog's line; -1: none
};

// Stands outside the small offsets the table uses, since 0 and negative numbers are possible
// offsets.
constexpr int kNoPci = 0x7fff;
constexpr int MII = PHY_INTERFACE_MODE_MII, GMII = PHY_INTERFACE_MODE_GMII, RGMII = PHY_INTERFACE_MODE_RGMII,
              SGMII = PHY_INTERFACE_MODE_SGMII;

// Pins and outputs need not match: MC-MAC1200R checks five selections and no output, SMART-300 one
// output and no selection. Where the first port is MII, switch_poll repeats that port's PHY mask;
// the rows with RGMII or SGMII there have -1. A row with kRadioNone must keep kNoPci, as its PCI
// offset would not be looked at.
constexpr gpio_select_expect boards[] = {
    {"AP90Q",
     {MII, GMII},
     {0x10, 0},
     0,
     0x40,
     {{16, 0}, {4, 0}, {12, 0}},
     0x11010,
     3,
     0x10,
     kRadioNone,
     0,
     0,
     0,
     kNoPci,
     -1},
    {"CPE830",
     {MII, GMII},
     {0x10, 0},
     0,
     0x40,
     {{16, 0}, {4, 0}, {12, 0}, {0, 0}, {1, 0}, {2, 0}, {3, 0}},
     0x1101f,
     7,
     0x10,
     kRadioNone,
     0,
     0,
     0,
     kNoPci,
     -1},
    {"BXU2000n-2-A1", {MII, GMII}, {0x10, 0x8}, 0, 0, {}, 0, 0, 0x10, kRadioArt, 0, 0, 0x1002, kNoPci, -1},
    {"CF-E530N", {MII, GMII}, {0x10, 0}, 0, 0, {{11, 0}}, 0x800, 1, 0x10, kRadioNone, 0, 0, 0, kNoPci, -1},
    {"CF-E520N", {MII, GMII}, {0x10, 0}, 0, 0, {{11, 0}}, 0x800, 1, 0x10, kRadioNone, 0, 0, 0, kNoPci, -1},
    {"CF-E380AC-V2",
     {RGMII, -1},
     {0x1, 0},
     0x2,
     0x40,
     {{0, 0}, {2, 0}, {3, 0}},
     0xd,
     3,
     -1,
     kRadioNone,
     0,
     0,
     0,
     kNoPci,
     17},
    {"CF-E380AC-V1",
     {RGMII, -1},
     {0x1, 0},
     0x2,
     0x40,
     {{0, 0}, {2, 0}, {3, 0}},
     0xd,
     3,
     -1,
     kRadioNone,
     0,
     0,
     0,
     kNoPci,
     17},
    {"CF-E320N-V2",
     {MII, GMII},
     {0x10, 0},
     0x2,
     0,
     {{3, 0}, {2, 0}, {0, 0}, {14, 0}, {12, 0}, {11, 0}, {16, 0}},
     0xd,
     7,
     0x10,
     kRadioNone,
     0,
     0,
     0,
     kNoPci,
     13},
    {"CF-E316N-V2", {MII, GMII}, {0x1, 0}, 0, 0, {}, 0, 0, 0x1, kRadioNone, 0, 0, 0, kNoPci, 16},
    {"CPE870",
     {MII, GMII},
     {0x10, 0},
     0x2,
     0,
     {{0, 0}, {1, 0}, {2, 0}, {3, 0}},
     0xf,
     4,
     0x10,
     kRadioNone,
     0,
     0,
     0,
     kNoPci,
     -1},
    {"DW33D", {RGMII, SGMII}, {0x1, 0}, 0, 0, {}, 0, 0, -1, kRadioArt, 0, 0, 0xc, kNoPci, -1},
    {"DR344",
     {RGMII, GMII},
     {0x1, 0},
     0,
     0,
     {{18, 46}, {19, 47}},
     0xc0000,
     2,
     -1,
     kRadioNone,
     0,
     0,
     0,
     kNoPci,
     -1},
    {"DR531",
     {MII, GMII},
     {0x10, 0},
     0,
     0,
     {{4, 0}, {11, 0}, {14, 0}},
     0x1f810,
     3,
     0x10,
     kRadioNone,
     0,
     0,
     0,
     kNoPci,
     -1},
    {"MC-MAC1200R",
     {MII, GMII},
     {0x10, 0},
     0,
     0,
     {{20, 41}, {22, 42}, {21, 43}, {15, 44}, {12, 45}},
     0,
     5,
     0x10,
     kRadioPort,
     0,
     -2,
     0,
     1,
     -1},
    {"OMY-G1", {MII, GMII}, {0x1, 0}, 0x2, 0x40, {{4, 0}}, 0x10, 1, 0x1, kRadioPort, 1, 0, 0, kNoPci, -1},
    {"OMY-X1", {MII, GMII}, {0x1, 0}, 0x2, 0x40, {}, 0, 0, 0x1, kRadioPort, 1, 0, 0, kNoPci, -1},
    {"QIHOO-C301",
     {MII, GMII},
     {0x1, 0},
     0x2,
     0,
     {{1, 45}, {2, 42}, {3, 43}, {12, 7}, {14, 46}, {15, 47}},
     0xcc000,
     6,
     0x1,
     kRadioEnv,
     0,
     0,
     0,
     kNoPci,
     -1},
    {"SMART-300", {MII, GMII}, {0x10, 0}, 0, 0, {}, 0x4000, 0, 0x10, kRadioPort, 0, 1, 0, kNoPci, -1},
    {"XD3200",
     {SGMII, -1},
     {0x1, 0},
     0,
     0,
     {{1, 0}, {19, 0}},
     0x80002,
     2,
     -1,
     kRadioNone,
     0,
     0,
     0,
     kNoPci,
     -1},
    {"SR3200",
     {SGMII, -1},
     {0x1, 0},
     0,
     0,
     {{1, 0}, {19, 0}},
     0x80002,
     2,
     -1,
     kRadioNone,
     0,
     0,
     0,
     kNoPci,
     -1},
    {"ZBT-WE1526",
     {MII, GMII},
     {0x10, 0},
     0,
     0x40,
     {{4, 0}},
     0x1f810,
     1,
     0x10,
     kRadioNone,
     0,
     0,
     0,
     kNoPci,
     -1},
};

// Null when no machine was selected or the running board has no row; each test then skips. The id
// must match in full, so CF-E380AC-V1 and CF-E380AC-V2 need a row each.
const gpio_select_expect *selected() {
  if (!mips_machine_selected) return nullptr;
  for (const gpio_select_expect &b : boards)
    if (strcmp(b.id, mips_machine_selected->id) == 0) return &b;
  return nullptr;
}

bool selected_is(const char *id) {
  return mips_machine_selected && strcmp(mips_machine_selected->id, id) == 0;
}

// off is in bytes from the GPIO block's base. The volatile access makes each call read the
// register again.
u32 gpio_reg(u32 off) { return *(volatile u32 *)(uintptr_t)(ath79_gpio_base + off); }

// Works out the expected address apart from the board code's own helper. Only the low three bytes
// take part: from 00:00:01 an offset of -2 gives ff:ff:ff, and the first three bytes stay as in
// base.
void mac_plus(u8 *out, const u8 *base, int k) {
  memcpy(out, base, 6);
  u32 low = ((u32)base[3] << 16 | (u32)base[4] << 8 | base[5]) + (u32)k;
  out[3] = (u8)(low >> 16);
  out[4] = (u8)(low >> 8);
  out[5] = (u8)low;
}

// The text after `key` among the NUL-separated entries of partition `part`
// from `offset` on, into `out` (empty when absent).
void env_text(const char *part, u32 offset, u32 size, const char *key, char *out, size_t n) {
  // Set first, so that a missing partition, a failed allocation or read, and an absent key all
  // leave an empty string. n must be at least 1.
  out[0] = 0;
  mtd_device *mtd = get_mtd_device_nm(part);
  if (IS_ERR(mtd)) return;
  // The extra byte holds a terminator, which keeps strncmp and strlen inside the buffer when the
  // partition's data has no NUL at its end.
  char *buf = (char *)kmalloc(size + 1, GFP_KERNEL);
  size_t got = 0;
  // A short read counts as a failure, because the rest of the buffer would be uninitialised.
  if (buf && mtd_read(mtd, offset, size, &got, (u8 *)buf) == 0 && got == size) {
    buf[size] = 0;
    size_t klen = strlen(key);
    // An empty entry ends the list. With "a=1", "b=2" and a further NUL, i goes 0, 4, 8 and stops
    // there. The bound is tested before the byte is read.
    for (u32 i = 0; i < size && buf[i];) {
      // Compared only at the start of an entry, so a longer name that merely ends in the key does
      // not match.
      if (strncmp(buf + i, key, klen) == 0) {
        strscpy(out, buf + i + klen, n);
        break;
      }
      i += (u32)strlen(buf + i) + 1;
    }
  }
  // Reached with a null buffer too when the allocation failed, which kfree accepts. The device
  // reference is dropped on this path as well.
  kfree(buf);
  put_mtd_device(mtd);
}

}  // namespace

SELFTEST(board_records, gpio_select_pins) {
  const gpio_select_expect *b = selected();
  if (!b) SELFTEST_SKIP("not booted as a board with GPIO output selection");
  u32 func = gpio_reg(AR934X_GPIO_REG_FUNC);
  // Comparing with the mask itself requires all of its bits; a plain non-zero test would pass with
  // one of several.
  EXPECT_EQ(func & b->func_set, b->func_set);
  EXPECT_EQ(func & b->func_clear, 0u);
  for (unsigned i = 0; i < b->nr_pins; i++) {
    const routed &p = b->pins[i];
    u32 r = gpio_reg(AR934X_GPIO_REG_OUT_FUNC0 + 4 * (p.gpio / 4));
    EXPECT_EQ((r >> (8 * (p.gpio % 4))) & 0xff, p.function);
  }
  // A clear output-enable bit drives the pin on these SoCs.
  u32 oe = gpio_reg(AR71XX_GPIO_REG_OE);
  EXPECT_EQ(oe & b->outputs, 0u);
  if (selected_is("SMART-300")) {
    // "power" requested and driven low.
    EXPECT_EQ(oe & (1u << 14), 0u);
    // The raw value is the level on the line, without any active-low inversion.
    EXPECT_EQ(gpiod_get_raw_value(gpio_to_desc(14)), 0);
  }
}

SELFTEST(board_records, gpio_select_ports) {
  const gpio_select_expect *b = selected();
  if (!b) SELFTEST_SKIP("not booted as a board with GPIO output selection");
  const char *names[2] = {"ag71xx.0", "ag71xx.1"};
  for (int i = 0; i < 2; i++) {
    device *d = bus_find_device_by_name(&platform_bus_type, nullptr, names[i]);
    // A port that the board lacks must not be on the bus at all. If one is found, the reference
    // taken by the search is still given back before going on.
    if (b->mode[i] < 0) {
      EXPECT_TRUE(d == nullptr);
      if (d) put_device(d);
      continue;
    }
    ASSERT_TRUE(d != nullptr);
    // The record belongs to the device, so it is read before the reference is dropped.
    auto *pd = (const ag71xx_platform_data *)d->platform_data;
    EXPECT_EQ(pd->phy_if_mode, b->mode[i]);
    EXPECT_EQ(pd->phy_mask, b->phy_mask[i]);
    put_device(d);
  }
  // Bit 0x80 of phy4_mii_en is the PHY-4 flag. When a row expects it clear, the poll mask is not
  // compared.
  if (b->switch_poll >= 0) {
    EXPECT_EQ(ath79_switch_data.phy4_mii_en & 0x80, 0x80);
    EXPECT_EQ(ath79_switch_data.phy_poll_mask, (u8)b->switch_poll);
  } else {
    EXPECT_EQ(ath79_switch_data.phy4_mii_en & 0x80, 0);
  }
}

SELFTEST(board_records, gpio_select_radios) {
  const gpio_select_expect *b = selected();
  if (!b) SELFTEST_SKIP("not booted as a board with GPIO output selection");
  EXPECT_EQ(ath79_wmac_data.eeprom_data[0], 0xa55a);
  // Holds the expected address, filled from a port or from flash; the environment case compares
  // text instead and leaves it zero.
  u8 want[6] = {};
  char text[32];
  switch (b->wmac_from) {
    case kRadioNone:
      EXPECT_TRUE(ath79_wmac_data.macaddr == nullptr);
      return;
    case kRadioPort:
      // MC-MAC1200R shows both offsets: its radio has port 0's address minus 2, and its PCI radio
      // that plus 1, which is the port's address minus 1.
      mac_plus(want, b->mac_port ? ath79_eth1_data.mac_addr : ath79_eth0_data.mac_addr, b->wmac_delta);
      break;
    case kRadioArt: {
      mtd_device *art = get_mtd_device_nm("art");
      ASSERT_TRUE(!IS_ERR(art));
      size_t got = 0;
      EXPECT_EQ(mtd_read(art, b->art_offset, 6, &got, want), 0);
      put_mtd_device(art);
      break;
    }
    case kRadioEnv:
      // The environment at 0xbf058010 lies 0x8010 into "devdata".
      env_text("devdata", 0x8010, 0x7ff0, "wlan24mac=", text, sizeof text);
      // Any failure in env_text() shows up as an empty string, so the test ends here instead of
      // comparing with nothing.
      ASSERT_TRUE(text[0] != 0);
      break;
  }
  ASSERT_TRUE(ath79_wmac_data.macaddr != nullptr);
  if (b->wmac_from == kRadioEnv) {
    char got[32];
    const u8 *m = ath79_wmac_data.macaddr;
    // The address is put into text because the environment holds text. The match therefore needs
    // lowercase digits and colons there; 17 characters and the terminator fit in the buffer.
    snprintf(got, sizeof got, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    EXPECT_STREQ(got, text);
  } else {
    const u8 *m = ath79_wmac_data.macaddr;
    // The check below reports only memcmp's result, so both addresses are printed first on a
    // mismatch.
    if (memcmp(m, want, 6))
      printk("# radio %02x:%02x:%02x:%02x:%02x:%02x, expected %02x:%02x:%02x:%02x:%02x:%02x\n", m[0], m[1],
             m[2], m[3], m[4], m[5], want[0], want[1], want[2], want[3], want[4], want[5]);
    EXPECT_EQ(memcmp(m, want, 6), 0);
  }
  static const u8 zero[6] = {};
  // Catches a blank source: if the port or the flash held zeros, the comparison above would pass
  // with zeros on both sides.
  EXPECT_TRUE(memcmp(ath79_wmac_data.macaddr, zero, 6) != 0);
  if (b->pci_delta != kNoPci) {
    const ath9k_platform_data *pd = ath79_pci_wmac_get_pdata(0);
    ASSERT_TRUE(pd != nullptr && pd->macaddr != nullptr);
    EXPECT_EQ(pd->eeprom_data[0], 0xa55a);
    // want is reused here. The PCI offset counts from the on-SoC radio's address, which has been
    // checked by now, and not from the port's.
    mac_plus(want, ath79_wmac_data.macaddr, b->pci_delta);
    EXPECT_EQ(memcmp(pd->macaddr, want, 6), 0);
  }
}

// The external watchdog's timer runs only where the board has the chip,
// every 50 ticks on its line.
SELFTEST(board_records, gpio_select_ext_watchdog) {
  const gpio_select_expect *b = selected();
  if (!b) SELFTEST_SKIP("not booted as a board with GPIO output selection");
  // A board without the chip must have the timer neither set up nor queued.
  if (b->wdt_gpio < 0) {
    EXPECT_TRUE(ath79_ext_wdt_timer.function == nullptr);
    EXPECT_FALSE(timer_pending(&ath79_ext_wdt_timer));
    return;
  }
  EXPECT_TRUE(ath79_ext_wdt_timer.function == ath79_ext_wdt_kick);
  // The timer's argument is the GPIO number itself, not a pointer to a record.
  EXPECT_EQ(ath79_ext_wdt_timer.data, (unsigned long)b->wdt_gpio);
  ASSERT_TRUE(timer_pending(&ath79_ext_wdt_timer));
  // The unsigned difference read as signed stays right when the tick counter wraps: with 32-bit
  // values, expires 5 and jiffies 0xfffffff0 give 21. A result of 0 means that the timer is due in
  // this tick.
  long left = (long)(ath79_ext_wdt_timer.expires - jiffies);
  EXPECT_TRUE(left >= 0 && left <= (long)kAth79ExtWdtPeriod);
  // Driven by the SoC (a clear output-enable bit).
  EXPECT_EQ(gpio_reg(AR71XX_GPIO_REG_OE) & (1u << b->wdt_gpio), 0u);
}

// The AR8327 records: SR3200 and XD3200 with their switch-driven LEDs,
// DR344 with its LED words; the CF-E380AC PHY record and PLL words.
SELFTEST(board_records, gpio_select_switch_and_phy) {
  const gpio_select_expect *b = selected();
  if (!b) SELFTEST_SKIP("not booted as a board with GPIO output selection");
  // The nine characters compared cover both versions of the CF-E380AC, which share one set of
  // expectations.
  bool sr = selected_is("SR3200"), xd = selected_is("XD3200"), dr = selected_is("DR344"),
       cf = !strncmp(b->id, "CF-E380AC", 9);
  if (!sr && !xd && !dr && !cf) SELFTEST_SKIP("the board has no switch or PHY record of its own");
  // Address 0 on the first MDIO bus, in keeping with the PHY mask 0x1 that these boards' rows give
  // for port 0.
  device *d = bus_find_device_by_name(&mdio_bus_type, nullptr, "ag71xx-mdio.0:00");
  ASSERT_TRUE(d != nullptr);
  // platform_data carries no type, so the board decides the cast. The PHY board has to be dealt
  // with before the pointer is read as a switch record.
  if (cf) {
    auto *pd = (const at803x_platform_data *)d->platform_data;
    ASSERT_TRUE(pd != nullptr);
    EXPECT_EQ(pd->flags, AT803X_PDATA_DISABLE_SMARTEEE);
    EXPECT_EQ(ath79_eth0_pll_data.pll_10, 0xb0001313u);
    EXPECT_EQ(ath79_eth0_pll_data.pll_100, 0xb0000101u);
    EXPECT_EQ(ath79_eth0_pll_data.pll_1000, 0xbe000000u);
    put_device(d);
    return;
  }
  auto *pd = (const ar8327_platform_data *)d->platform_data;
  ASSERT_TRUE(pd != nullptr && pd->pad0_cfg != nullptr && pd->led_cfg != nullptr);
  EXPECT_EQ(pd->led_cfg->open_drain, 1);
  if (dr) {
    EXPECT_EQ((int)pd->pad0_cfg->mode, (int)AR8327_PAD_MAC_RGMII);
    EXPECT_EQ(pd->led_cfg->led_ctrl1, 0xc737c737u);
    EXPECT_EQ(pd->led_cfg->led_ctrl3, 0x00c30c00u);
    // DR344 sets the LED control words only and registers no LEDs of its own, so the list
    // comparison below does not apply to it.
    EXPECT_EQ(pd->num_leds, 0u);
    EXPECT_EQ(ath79_eth0_pll_data.pll_1000, 0x0e000000u);
    put_device(d);
    return;
  }
  EXPECT_EQ((int)pd->pad0_cfg->mode, (int)AR8327_PAD_MAC_SGMII);
  EXPECT_EQ(pd->pad0_cfg->sgmii_delay_en, 1);
  EXPECT_EQ(pd->led_cfg->led_ctrl0, 0xcf37cf37u);
  EXPECT_EQ(pd->led_cfg->led_ctrl3, 0x0u);
  // Both lists are declared together because the struct has no name: sharing the one type lets a
  // single pointer refer to either.
  struct {
    const char *name;
    int num;
  } const sr_leds[] = {{"sr3200:green:lan1", 0},
                       {"sr3200:green:lan2", 3},
                       {"sr3200:green:lan3", 6},
                       {"sr3200:green:lan4", 9},
                       {"sr3200:green:wan", 12}},
          xd_leds[] = {{"xd3200:green:lan", 3}, {"xd3200:green:wan", 6}};
  const auto *want = sr ? sr_leds : xd_leds;
  // Has to make the same choice as want, since the pointer no longer knows its array's length: 5
  // for SR3200, 2 for XD3200.
  unsigned n = sr ? ARRAY_SIZE(sr_leds) : ARRAY_SIZE(xd_leds);
  // The count is asserted before the loop, which would otherwise read past the end of a shorter
  // list.
  ASSERT_TRUE(pd->num_leds == n && pd->leds != nullptr);
  // Entries are compared by position, so the board's list must keep this order.
  for (unsigned i = 0; i < n; i++) {
    EXPECT_STREQ(pd->leds[i].name, want[i].name);
    EXPECT_EQ(pd->leds[i].led_num, want[i].num);
    EXPECT_EQ(pd->leds[i].active_low, 0);
    EXPECT_EQ(pd->leds[i].mode, 0);
  }
  put_device(d);
}
