// The Micrel and AR803x PHY drivers against a PHY model of the test's own
// on a bus in memory: binding by identifier, the register writes their
// set-up makes (straps, LED mode, RMII clock, pad skews, SGMII, clock
// delays), status decoding, wake-on-LAN and the AR8030's reset after a
// link loss. The model keeps clause-22 registers, the KSZ9021's extended
// registers, MMD registers reached through registers 13 and 14, and the
// AR803x debug registers behind 0x1d/0x1e, and logs every write.
#include <veska/clk-provider.h>
#include <veska/clkdev.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/etherdevice.h>
#include <veska/gpio.h>
#include <veska/of.h>
#include <veska/phy.h>
#include <veska/platform_data/phy-at803x.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>

#include "gpio_test.h"
#include "log_search.h"

namespace {

constexpr int ADDR = 3;

struct phy_model {
  u16 regs[32];
  u16 ext[16];       // KSZ9021 extended registers 0x100-0x10f
  u16 mmd[8][64];    // MMD registers, low 6 bits of the register number
  u16 mmd_hi[8][16]; // MMD registers 0x8040-0x805f (AR803x wake-up MAC, smart-EEE)
  u16 dbg[32];       // AR803x debug registers
  u16 ext_addr, mmd_devad, mmd_reg, dbg_addr;
  bool mmd_data_next;  // the next write to 14 after a 0x4000 control is data
  struct { u8 reg; u16 val; } log[128];
  int nlog;
};

u16 *mmd_slot(phy_model *m, int devad, int reg) {
  if (reg >= 0x8040 && reg < 0x8060) return &m->mmd_hi[devad & 7][reg - 0x8040];
  return &m->mmd[devad & 7][reg & 63];
}

int model_read(mii_bus *bus, int addr, int reg) {
  phy_model *m = (phy_model *)bus->priv;
  if (addr != ADDR || (reg & MII_ADDR_C45)) return 0xffff;
  switch (reg) {
    case 0x0d:
      if (m->ext_addr) return m->ext[m->ext_addr & 15];
      break;
    case MII_MMD_DATA:
      if (m->mmd_data_next) return *mmd_slot(m, m->mmd_devad, m->mmd_reg);
      break;
    case 0x1e:
      return m->dbg[m->dbg_addr & 31];
  }
  return m->regs[reg & 31];
}

int model_write(mii_bus *bus, int addr, int reg, u16 val) {
  phy_model *m = (phy_model *)bus->priv;
  if (addr != ADDR) return 0;
  if (m->nlog < (int)ARRAY_SIZE(m->log)) m->log[m->nlog++] = {(u8)reg, val};
  switch (reg) {
    case 0x0b:  // KSZ9021 extended address, bit 15 for a write
      m->ext_addr = val;
      return 0;
    case 0x0c:
      m->ext[m->ext_addr & 15] = val;
      return 0;
    case MII_MMD_CTRL:
      m->mmd_data_next = val & 0x4000;
      m->mmd_devad = val & 31;
      break;
    case MII_MMD_DATA:
      if (m->mmd_data_next) *mmd_slot(m, m->mmd_devad, m->mmd_reg) = val;
      else m->mmd_reg = val;
      break;
    case 0x1d:
      m->dbg_addr = val;
      return 0;
    case 0x1e:
      m->dbg[m->dbg_addr & 31] = val;
      return 0;
    case MII_BMCR:
      val &= (u16)~BMCR_RESET;
      break;
  }
  m->regs[reg & 31] = val;
  return 0;
}

// A bus with one PHY of the given identifier at ADDR, its driver bound.
struct model_bus {
  mii_bus *bus = nullptr;
  phy_model *m = nullptr;
  phy_device *phy = nullptr;
  explicit model_bus(u32 id, const char *name) {
    bus = mdiobus_alloc_size(sizeof(phy_model));
    if (!bus) return;
    m = (phy_model *)bus->priv;
    bus->name = "vendor_model";
    snprintf(bus->id, MII_BUS_ID_SIZE, "%s", name);
    bus->read = model_read;
    bus->write = model_write;
    bus->phy_mask = ~(1u << ADDR);
    m->regs[MII_PHYSID1] = (u16)(id >> 16);
    m->regs[MII_PHYSID2] = (u16)id;
    m->regs[MII_BMSR] = 0x796d;  // 10/100, autonegotiation done, link up, extended status
    m->regs[MII_ESTATUS] = 0x3000;
    m->regs[MII_BMCR] = 0x1140;
    if (mdiobus_register(bus) == 0) phy = bus->phy_map[ADDR];
  }
  ~model_bus() {
    if (!bus) return;
    if (bus->state == MDIOBUS_REGISTERED) mdiobus_unregister(bus);
    mdiobus_free(bus);
  }
  const char *driver() const { return phy && phy->drv ? phy->drv->name : "(none)"; }
  void clear_log() { m->nlog = 0; }
  // Whether the log holds these (register, value) writes in this order.
  bool logged(const u8 *regs, const u16 *vals, int n) const {
    int at = 0;
    for (int i = 0; i < m->nlog && at < n; i++)
      if (m->log[i].reg == regs[at] && m->log[i].val == vals[at]) at++;
    return at == n;
  }
  bool wrote(u8 reg) const {
    for (int i = 0; i < m->nlog; i++)
      if (m->log[i].reg == reg) return true;
    return false;
  }
  model_bus(const model_bus &) = delete;
  model_bus &operator=(const model_bus &) = delete;
};

// A device-tree node of u32 properties (and flags, with no value).
struct test_node {
  device_node np;
  dt_property props[6];
  be32 vals[6];
  char names[6][48];
  int n = 0;
  test_node() {
    memset(&np, 0, sizeof np);
    of_node_init(&np);
    np.name = np.type = "ethernet-phy";
    np.full_name = "/ethernet-phy@3";
  }
  void add(const char *name, const u32 *value) {
    dt_property &p = props[n];
    strlcpy(names[n], name, sizeof names[n]);
    p.name = names[n];
    if (value) {
      vals[n] = cpu_to_be32(*value);
      p.value = &vals[n];
      p.length = 4;
    }
    p.next = np.properties;
    np.properties = &p;
    n++;
  }
};

void run_probe_and_init(phy_device *phy) {
  if (phy->drv->probe) (void)phy->drv->probe(phy);
  if (phy->drv->config_init) (void)phy->drv->config_init(phy);
}

}  // namespace

SELFTEST(phy_vendor, drivers_bind_by_identifier) {
  static const struct {
    u32 id;
    const char *want;
  } cases[] = {
      {0x00221513, "Micrel KSZ8041"},          {0x00221537, "Micrel KSZ8041RNLI"},
      {0x00221555, "Micrel KSZ8021 or KSZ8031"}, {0x00221556, "Micrel KSZ8031"},
      {0x0022161a, "Micrel KSZ8001 or KS8721"}, {0x00221611, "Micrel KSZ9021 Gigabit PHY"},
      {0x00221622, "Micrel KSZ9031 Gigabit PHY"}, {0x000e7237, "Micrel KSZ8873MLL Switch"},
      {0x00221430, "Micrel KSZ886X Switch"},    {0x004dd072, "Atheros 8035 ethernet"},
      {0x004dd062, "Atheros 8035 ethernet"},  // bit 4 is outside the mask
      {0x004dd076, "Atheros 8030 ethernet"},    {0x004dd074, "Atheros 8031/8033 ethernet"},
      {0x004dd023, "Atheros 8032 ethernet"},
  };
  for (const auto &c : cases) {
    model_bus b(c.id, "vendor-bind");
    ASSERT_TRUE(b.phy != nullptr);
    EXPECT_STREQ(b.driver(), c.want);
  }
}

SELFTEST(phy_vendor, micrel_straps_led_mode_and_rmii_clock) {
  // KSZ8021: broadcast address off, NAND tree off; the LED mode property
  // lands in bits 4-5 of 0x1f.
  {
    model_bus b(0x00221555, "vendor-ksz8021");
    ASSERT_TRUE(b.phy != nullptr);
    b.m->regs[0x16] = 0x0020;  // NAND tree strapped on
    test_node n;
    const u32 mode = 2;
    n.add("micrel,led-mode", &mode);
    b.phy->dev.of_node = &n.np;
    run_probe_and_init(b.phy);
    EXPECT_EQ(b.m->regs[0x16], 0x0200u);
    EXPECT_EQ(b.m->regs[0x1f] & 0x30u, 0x20u);
    b.phy->dev.of_node = nullptr;
  }
  // KSZ8041 with mode 4: refused, the LED bits of 0x1e untouched.
  {
    model_bus b(0x00221510, "vendor-ksz8041");
    ASSERT_TRUE(b.phy != nullptr);
    b.m->regs[0x1e] = 0x8000;
    test_node n;
    const u32 mode = 4;
    n.add("micrel,led-mode", &mode);
    b.phy->dev.of_node = &n.np;
    const u64 seq = log_seq_now();
    b.clear_log();
    run_probe_and_init(b.phy);
    EXPECT_EQ(logged_since(seq, "invalid led mode: 0x04"), 1);
    EXPECT_EQ(b.m->regs[0x1e], 0x8000u);
    EXPECT_FALSE(b.wrote(0x1e));
    b.phy->dev.of_node = nullptr;
  }
  // The RMII reference clock: 50 MHz with the 25-MHz property clears bit
  // 7 of 0x1f, 50 MHz without it sets it, 33 MHz fails the probe.
  static const struct {
    unsigned long rate;
    bool prop_25;
    int want_probe;
    int want_bit;
  } clocks[] = {{50000000, true, 0, 0}, {50000000, false, 0, 1}, {25000000, true, 0, 1}, {33000000, false, -EINVAL, -1}};
  int i = 0;
  for (const auto &c : clocks) {
    char name[24];
    snprintf(name, sizeof name, "vendor-rmii-ref%d", i++);
    clk *ref = clk_register_fixed_rate(nullptr, name, nullptr, CLK_IS_ROOT, c.rate);
    ASSERT_TRUE(!IS_ERR_OR_NULL(ref));
    clk_lookup *cl = nullptr;
    {
      model_bus b(0x00221560, "vendor-ksz8081");
      ASSERT_TRUE(b.phy != nullptr);
      b.m->regs[0x1f] = c.want_bit == 0 ? 0x0080 : 0;
      cl = clkdev_create(ref, "rmii-ref", "%s", dev_name(&b.phy->dev));
      ASSERT_TRUE(cl != nullptr);
      test_node n;
      if (c.prop_25) n.add("micrel,rmii-reference-clock-select-25-mhz", nullptr);
      b.phy->dev.of_node = &n.np;
      const u64 seq = log_seq_now();
      EXPECT_EQ(b.phy->drv->probe(b.phy), c.want_probe);
      if (c.want_probe == 0) {
        EXPECT_EQ(b.phy->drv->config_init(b.phy), 0);
        EXPECT_EQ((b.m->regs[0x1f] >> 7) & 1, c.want_bit);
      } else {
        EXPECT_EQ(logged_since(seq, "Clock rate out of range: 33000000"), 1);
      }
      b.phy->dev.of_node = nullptr;
    }
    // The PHY's hold on the clock went with its device.
    clkdev_drop(cl);
    clk_unregister(ref);
  }
}

SELFTEST(phy_vendor, gigabit_pad_skews) {
  // KSZ9021: only "rxc-skew-ps" = 1400 changes bits 12-15 of 0x104 to 7;
  // all four of 0x105 rebuild it from 0.
  {
    model_bus b(0x00221610, "vendor-ksz9021");
    ASSERT_TRUE(b.phy != nullptr);
    b.m->ext[4] = 0x1234;
    b.m->ext[5] = 0xffff;
    test_node n;
    const u32 rxc = 1400, r0 = 0, r1 = 200, r2 = 400, r3 = 3000;
    n.add("rxc-skew-ps", &rxc);
    n.add("rxd0-skew-ps", &r0);
    n.add("rxd1-skew-ps", &r1);
    n.add("rxd2-skew-ps", &r2);
    n.add("rxd3-skew-ps", &r3);
    b.phy->dev.of_node = &n.np;
    EXPECT_EQ(b.phy->drv->config_init(b.phy), 0);
    EXPECT_EQ(b.m->ext[4], 0x7234u);
    EXPECT_EQ(b.m->ext[5], 0xf210u);
    EXPECT_EQ(b.m->ext[6], 0u);  // no property: never written
    // The chip's own MMD access is refused outright.
    EXPECT_EQ(b.phy->drv->read_mmd_indirect(b.phy, 3, 3, ADDR), -1);
    b.phy->dev.of_node = nullptr;
  }
  // KSZ9031: clock skews in 5-bit fields of MMD 2 register 8 (value / 60),
  // then the autonegotiation timing of MMD 0 registers 4 and 3.
  {
    model_bus b(0x00221620, "vendor-ksz9031");
    ASSERT_TRUE(b.phy != nullptr);
    test_node n;
    const u32 rxc = 1860, txc = 900;  // 31 and 15
    n.add("rxc-skew-ps", &rxc);
    n.add("txc-skew-ps", &txc);
    b.phy->dev.of_node = &n.np;
    EXPECT_EQ(b.phy->drv->config_init(b.phy), 0);
    EXPECT_EQ(b.m->mmd[2][8], (u16)(31 | 15 << 5));
    EXPECT_EQ(b.m->mmd[0][4], 0x0006u);
    EXPECT_EQ(b.m->mmd[0][3], 0x1a80u);
    EXPECT_TRUE(b.m->regs[MII_BMCR] & BMCR_ANRESTART);
    b.phy->dev.of_node = nullptr;
  }
}

SELFTEST(phy_vendor, status_decoding) {
  // KSZ8873MLL: register 6 read twice, the second counts.
  {
    model_bus b(0x000e7237, "vendor-ksz8873");
    ASSERT_TRUE(b.phy != nullptr);
    b.m->regs[6] = 0x0050;  // half duplex, 10 Mb/s
    EXPECT_EQ(b.phy->drv->read_status(b.phy), 0);
    EXPECT_EQ(b.phy->duplex, DUPLEX_HALF);
    EXPECT_EQ(b.phy->speed, SPEED_10);
    EXPECT_EQ(b.phy->link, 1);
    b.m->regs[6] = 0;
    EXPECT_EQ(b.phy->drv->read_status(b.phy), 0);
    EXPECT_EQ(b.phy->duplex, DUPLEX_FULL);
    EXPECT_EQ(b.phy->speed, SPEED_100);
    EXPECT_EQ(b.phy->drv->config_aneg(b.phy), 0);
  }
  // KSZ9031: register 10's low byte at 0xff means the receiver is lost:
  // the chip is set up again and the link reported down.
  {
    model_bus b(0x00221620, "vendor-ksz9031s");
    ASSERT_TRUE(b.phy != nullptr);
    b.m->regs[10] = 0x00ff;
    b.clear_log();
    EXPECT_EQ(b.phy->drv->read_status(b.phy), 0);
    EXPECT_EQ(b.phy->link, 0);
    EXPECT_EQ(b.m->mmd[0][3], 0x1a80u);  // config_init ran again
    b.m->regs[10] = 0x0012;
    EXPECT_EQ(b.phy->drv->read_status(b.phy), 0);
    EXPECT_EQ(b.phy->link, 1);
  }
}

SELFTEST(phy_vendor, at803x_set_up_and_wake_on_lan) {
  // AR8031 on SGMII: 0x1f with bit 15 cleared, 0x1000 to register 0, 0x1f
  // back with bit 15 set; rgmii-txid on an AR8035 writes debug register 5.
  {
    model_bus b(0x004dd074, "vendor-ar8031");
    ASSERT_TRUE(b.phy != nullptr);
    b.m->regs[0x1f] = 0x8100;
    b.phy->interface = PHY_INTERFACE_MODE_SGMII;
    b.clear_log();
    EXPECT_EQ(b.phy->drv->config_init(b.phy), 0);
    const u8 regs[] = {0x1f, 0x00, 0x1f};
    const u16 vals[] = {0x0100, 0x1000, 0x8100};
    EXPECT_TRUE(b.logged(regs, vals, 3));
  }
  {
    model_bus b(0x004dd072, "vendor-ar8035");
    ASSERT_TRUE(b.phy != nullptr);
    b.m->dbg[5] = 0x2e47;
    b.phy->interface = PHY_INTERFACE_MODE_RGMII_TXID;
    EXPECT_EQ(b.phy->drv->config_init(b.phy), 0);
    EXPECT_EQ(b.m->dbg[5], 0x0100u);
    // Platform data: the receive delay (debug 0 bit 8) on, transmit off.
    static at803x_platform_data pd;
    pd.flags = AT803X_PDATA_RXCLK_DELAY;
    b.phy->dev.platform_data = &pd;
    b.phy->interface = PHY_INTERFACE_MODE_RGMII;
    EXPECT_EQ(b.phy->drv->config_init(b.phy), 0);
    EXPECT_EQ(b.m->dbg[0] & 0x100u, 0x100u);
    EXPECT_EQ(b.m->dbg[5] & 0x100u, 0u);
    b.phy->dev.platform_data = nullptr;

    // Wake-on-LAN: the MAC address into MMD 3 0x804a-c, high byte first,
    // and bit 0 of 0x12; a zero address is refused with -EFAULT.
    ethtool_wolinfo wol = {};
    wol.wolopts = WAKE_MAGIC;
    EXPECT_EQ(b.phy->drv->set_wol(b.phy, &wol), -ENODEV);
    static net_device nd;
    static u8 addr[6];
    static const u8 mac[6] = {0x00, 0x03, 0x7f, 0x12, 0x34, 0x56};
    nd.dev_addr = addr;
    memcpy(nd.dev_addr, mac, 6);
    b.phy->attached_dev = &nd;
    EXPECT_EQ(b.phy->drv->set_wol(b.phy, &wol), 0);
    EXPECT_EQ(b.m->mmd_hi[3][0x804a - 0x8040], 0x0003u);
    EXPECT_EQ(b.m->mmd_hi[3][0x804b - 0x8040], 0x7f12u);
    EXPECT_EQ(b.m->mmd_hi[3][0x804c - 0x8040], 0x3456u);
    EXPECT_EQ(b.m->regs[0x12] & 1u, 1u);
    ethtool_wolinfo got = {};
    b.phy->drv->get_wol(b.phy, &got);
    EXPECT_EQ(got.supported, WAKE_MAGIC);
    EXPECT_EQ(got.wolopts, WAKE_MAGIC);
    // Asleep with wake-up armed the PHY is isolated, not powered down.
    EXPECT_EQ(b.phy->drv->suspend(b.phy), 0);
    EXPECT_EQ(b.m->regs[MII_BMCR] & (BMCR_ISOLATE | BMCR_PDOWN), (int)BMCR_ISOLATE);
    EXPECT_EQ(b.phy->drv->resume(b.phy), 0);
    EXPECT_EQ(b.m->regs[MII_BMCR] & (BMCR_ISOLATE | BMCR_PDOWN), 0);
    memset(nd.dev_addr, 0, 6);
    EXPECT_EQ(b.phy->drv->set_wol(b.phy, &wol), -EFAULT);
    wol.wolopts = 0;
    EXPECT_EQ(b.phy->drv->set_wol(b.phy, &wol), 0);
    EXPECT_EQ(b.m->regs[0x12] & 1u, 0u);
    b.phy->attached_dev = nullptr;
  }
}

SELFTEST(phy_vendor, ar8030_reset_once_per_link_loss) {
  soc_gpio_holder gpio;
  if (!gpio.chip) SELFTEST_SKIP("no SoC GPIO controller");
  const int line = gpio.chip->base + (int)gpio.chip->ngpio - 1;
  model_bus b(0x004dd076, "vendor-ar8030");
  ASSERT_TRUE(b.phy != nullptr);
  static at803x_platform_data pd;
  pd.flags = AT803X_PDATA_HAS_RESET_GPIO;
  pd.reset_gpio = line;
  b.phy->dev.platform_data = &pd;
  // The controller's last line, unless the board holds it.
  if (b.phy->drv->probe(b.phy) != 0) SELFTEST_SKIP("the reset line is taken");
  EXPECT_EQ(gpio_get_value(line), 1);
  b.m->regs[MII_ADVERTISE] = 0x01e1;
  b.m->regs[0x12] = 0x0001;
  b.m->regs[0x18] = 0x6e20;
  auto notify = [&](u32 state) {
    b.phy->state = state;
    b.clear_log();
    b.phy->drv->link_change_notify(b.phy);
  };
  // The first loss: six registers saved, the line pulsed, the six back in
  // the same order.
  notify(PHY_NOLINK);
  const u8 regs[] = {0x00, 0x04, 0x09, 0x12, 0x14, 0x18};
  const u16 vals[] = {b.m->regs[0], 0x01e1, b.m->regs[9], 0x0001, b.m->regs[0x14], 0x6e20};
  EXPECT_TRUE(b.logged(regs, vals, 6));
  EXPECT_EQ(gpio_get_value(line), 1);
  // Still no link: no second reset.
  notify(PHY_NOLINK);
  EXPECT_EQ(b.m->nlog, 0);
  // The link comes back and goes again: one more.
  notify(PHY_RUNNING);
  notify(PHY_NOLINK);
  EXPECT_TRUE(b.logged(regs, vals, 6));
  b.phy->dev.platform_data = nullptr;
}
