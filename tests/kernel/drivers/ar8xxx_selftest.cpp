// The AR8xxx core and chip operations on a fixture MDIO bus of the test's
// own: a register file reached through the page select and the halves
// (a write completes with its second half), PHY registers at addresses 0-4,
// and identifier reads the test scripts. Detection and its refusals, the
// shared record of PHYs 0 and 4, MIB text, a stuck busy bit, the AR8316's
// interface modes, change-link reporting, the AR8216 receive hook, and the
// AR8327's pad words, power-on word, device-tree register pairs and
// autonegotiation repair.
#include <veska/delay.h>
#include <veska/errno.h>
#include <veska/etherdevice.h>
#include <veska/leds.h>
#include <veska/netdevice.h>
#include <veska/rwsem.h>
#include <veska/workqueue.h>
#include <veska/printk.h>
#include <veska/rtnetlink.h>
#include <veska/sch_generic.h>
#include <veska/of.h>
#include <veska/of_fdt.h>
#include <veska/phy.h>
#include <veska/platform_data/ar8327.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/switch.h>

#include "../../drivers/net/switch/ar8216.h"
#include "log_search.h"

extern const u8 switch_selftest_blob[];

namespace {

// The fixture chip.
struct fixture_chip {
  u32 regs[0x2000 / 4];        // 0x0000-0x1fff
  u32 mib[7][0x100 / 4];       // the MIB blocks (0x1000/0x20000 bases folded here)
  u16 phy[5][32];
  u16 page;
  u32 ids[12];  // successive reads of register 0
  int id_reads;
  u32 stuck;    // a register whose busy bit never clears
  bool half_pending;
  u32 half_addr;
  u16 half_value;
  bool half_high;
  u32 mib_base;
};
fixture_chip *fx;

u32 *slot(u32 a) {
  if (a >= fx->mib_base && a < fx->mib_base + 7 * 0x100) return &fx->mib[(a - fx->mib_base) / 0x100][(a % 0x100) / 4];
  if (a < sizeof fx->regs) return &fx->regs[a / 4];
  static u32 sink;
  sink = 0;
  return &sink;
}

u32 read32(u32 a) {
  if (a == 0) {
    int i = fx->id_reads < 12 ? fx->id_reads : 11;
    fx->id_reads++;
    return fx->ids[i];
  }
  u32 v = *slot(a);
  if (a == fx->stuck) v |= 0x8;
  return v;
}

int fx_read(mii_bus *, int addr, int reg) {
  if (addr < 5) return fx->phy[addr][reg & 31];
  if (addr == 0x18) return fx->page;
  if (addr < 0x10 || addr > 0x17) return 0xffff;
  u32 a = (u32)fx->page << 9 | (u32)(addr & 7) << 6 | (u32)(reg & 0x1e) << 1;
  static u32 latch;
  if (!(reg & 1)) latch = read32(a);
  return (reg & 1) ? (int)(latch >> 16) : (int)(latch & 0xffff);
}

int fx_write(mii_bus *, int addr, int reg, u16 v) {
  if (addr < 5) {
    fx->phy[addr][reg & 31] = v;
    if (reg == 0) fx->phy[addr][0] &= 0x7fff;  // the reset clears itself
    return 0;
  }
  if (addr == 0x18) {
    fx->page = v;
    return 0;
  }
  if (addr < 0x10 || addr > 0x17) return 0;
  u32 a = (u32)fx->page << 9 | (u32)(addr & 7) << 6 | (u32)(reg & 0x1e) << 1;
  bool high = reg & 1;
  if (fx->half_pending && fx->half_addr == a && fx->half_high != high) {
    u32 full = high ? (u32)v << 16 | fx->half_value : (u32)fx->half_value << 16 | v;
    fx->half_pending = false;
    if (a != 0) *slot(a) = full;
    return 0;
  }
  fx->half_pending = true;
  fx->half_addr = a;
  fx->half_high = high;
  fx->half_value = v;
  return 0;
}

mii_bus *fixture_bus(u32 version, u16 phy_id2 = 0xd033) {
  fx = (fixture_chip *)kzalloc(sizeof(fixture_chip), GFP_KERNEL);
  for (u32 &i : fx->ids) i = version;
  fx->mib_base = 0x1000;
  for (int a = 0; a < 5; a++) {
    fx->phy[a][2] = 0x004d;
    fx->phy[a][3] = phy_id2;
    fx->phy[a][0] = 0x1000;
  }
  mii_bus *bus = mdiobus_alloc_size(0);
  bus->read = fx_read;
  bus->write = fx_write;
  bus->name = "fixture_mdio";
  mutex_init(&bus->mdio_lock);
  strlcpy(bus->id, "fixture-mdio", sizeof bus->id);
  return bus;
}

void drop_bus(mii_bus *bus) {
  kfree(bus);
  kfree(fx);
  fx = nullptr;
}

phy_device *phy_at(mii_bus *bus, int addr) {
  phy_device *p = phy_device_create(bus, addr, 0x004dd033, false, nullptr);
  return p;
}

SELFTEST(ar8xxx, detection_refusals) {
  const struct {
    u32 first, later;
    const char *message;
  } cases[] = {
      {0x1001, 0x1002, nullptr},
      {0xffffffff, 0xffffffff, nullptr},
      {0x0400, 0x0400, "ar8216: Unknown Atheros device [ver=4, rev=0]"},
  };
  for (auto &c : cases) {
    mii_bus *bus = fixture_bus(c.later);
    fx->ids[0] = c.first;
    phy_device *p = phy_at(bus, 0);
    u64 seq = log_seq_now();
    EXPECT_EQ(ar8xxx_bind_phy(p), -ENODEV);
    if (c.message) EXPECT_EQ(logged_since(seq, c.message), 1);
    EXPECT_TRUE(p->priv == nullptr);
    phy_device_free(p);
    drop_bus(bus);
  }
  // A switch PHY at address 2 is not bound; without a switch PHY id
  // nothing is.
  mii_bus *bus = fixture_bus(0x0102);
  phy_device *p2 = phy_at(bus, 2);
  EXPECT_EQ(ar8xxx_bind_phy(p2), -ENODEV);
  for (int a = 0; a < 5; a++) fx->phy[a][3] = 0xd072;
  phy_device *p0 = phy_at(bus, 0);
  EXPECT_EQ(ar8xxx_bind_phy(p0), -ENODEV);
  phy_device_free(p2);
  phy_device_free(p0);
  drop_bus(bus);
}

SELFTEST(ar8xxx, phys_0_and_4_share_one_switch) {
  mii_bus *bus = fixture_bus(0x0102);  // AR8216 rev 2
  phy_device *p0 = phy_at(bus, 0), *p4 = phy_at(bus, 4);
  ASSERT_TRUE(ar8xxx_bind_phy(p0) == 0);
  ASSERT_TRUE(ar8xxx_bind_phy(p4) == 0);
  EXPECT_TRUE(p0->priv == p4->priv);
  auto *priv = (ar8xxx_switch *)p0->priv;
  char name[16];
  strlcpy(name, priv->dev.devname, sizeof name);
  EXPECT_TRUE(switch_find_by_devname(name) == &priv->dev);
  EXPECT_EQ(priv->dev.ports, 6);
  EXPECT_EQ(priv->dev.vlans, 16);
  // 100 Mbit/s full duplex on the 10/100 chip.
  EXPECT_EQ(p0->supported, (u32)SUPPORTED_100baseT_Full);
  ar8xxx_unbind_phy(p0);
  EXPECT_TRUE(switch_find_by_devname(name) != nullptr);
  ar8xxx_unbind_phy(p4);
  EXPECT_TRUE(switch_find_by_devname(name) == nullptr);
  phy_device_free(p0);
  phy_device_free(p4);
  drop_bus(bus);
}

constinit const ar8327_platform_data fixture_ar8327 = {
    .pad0_cfg = nullptr, .pad5_cfg = nullptr, .pad6_cfg = nullptr, .sgmii_cfg = nullptr,
    .port0_cfg = {AR8327_PORT_FORCE, 2, AR8327_PORT_DUPLEX}, .port6_cfg = {}, .led_cfg = nullptr,
    .get_port_link = nullptr, .num_leds = 0, .leds = nullptr};

// A chip bound on the fixture (the AR8327 family started at once, the
// others not), for the operations.
struct bound {
  mii_bus *bus;
  phy_device *p0;
  ar8xxx_switch *priv;
  explicit bound(u32 id) {
    bus = fixture_bus(id);
    p0 = phy_at(bus, 0);
    p0->dev.platform_data = (void *)&fixture_ar8327;
    priv = ar8xxx_bind_phy(p0) == 0 ? (ar8xxx_switch *)p0->priv : nullptr;
  }
  ~bound() {
    if (priv) ar8xxx_unbind_phy(p0);
    phy_device_free(p0);
    drop_bus(bus);
  }
};

SELFTEST(ar8xxx, mib_text_sizes_and_a_stuck_busy_bit) {
  bound b(0x1001);  // AR8316 rev 1
  ASSERT_TRUE(b.priv != nullptr);
  // The AR8316's MIB blocks start at 0x20000: port 1's "RxGoodByte" is
  // at 0x2013c.
  fx->mib_base = 0x20000;
  const struct {
    u32 value;
    const char *line;
  } cases[] = {{1536, "RxGoodByte  : 1536 (1.5 KiB)\n"}, {1023, "RxGoodByte  : 1023\n"},
               {240000, "RxGoodByte  : 240000 (234.3 KiB)\n"}};
  for (auto &c : cases) {
    memset(b.priv->mib_stats, 0, sizeof(u64) * 39 * 6);
    fx->mib[1][0x3c / 4] = c.value;
    switch_value v = {};
    v.port_vlan = 1;
    EXPECT_EQ(ar8xxx_sw_get_port_mib(&b.priv->dev, nullptr, &v), 0);
    EXPECT_TRUE(strstr(v.value.s, c.line) != nullptr);
    EXPECT_TRUE(!strncmp(v.value.s, "MIB counters\n", 13));
  }
  memset(fx->mib, 0, sizeof fx->mib);
  memset(b.priv->mib_stats, 0, sizeof(u64) * 39 * 6);
  switch_value v = {};
  v.port_vlan = 2;
  EXPECT_EQ(ar8xxx_sw_get_port_mib(&b.priv->dev, nullptr, &v), 0);
  EXPECT_TRUE(!strcmp(v.value.s, "No MIB data"));
  v.port_vlan = 6;
  EXPECT_EQ(ar8xxx_sw_get_port_mib(&b.priv->dev, nullptr, &v), -EINVAL);
  // A busy bit that stays set.
  fx->stuck = 0x40;
  u64 seq = log_seq_now();
  EXPECT_EQ(ar8216_wait_bit(b.priv, 0x40, 0x8, 0), -ETIMEDOUT);
  EXPECT_EQ(logged_since(seq, "ar8216: timeout on reg 00000040: 00000008 & 00000008 != 00000000"), 1);
  fx->stuck = 0;
  // "vid" of entry 200 and a PVID outside the VLANs.
  switch_attr vid = {0, SWITCH_TYPE_INT, "vid", "", nullptr, nullptr, 0, 0, 4094};
  switch_value vv = {};
  vv.port_vlan = 200;
  vv.value.i = 3;
  EXPECT_EQ(ar8xxx_sw_set_vid(&b.priv->dev, &vid, &vv), -EINVAL);
  EXPECT_EQ(ar8xxx_sw_set_pvid(&b.priv->dev, 1, 128), -EINVAL);
  EXPECT_EQ(ar8xxx_sw_set_pvid(&b.priv->dev, 8, 1), -EINVAL);
}

SELFTEST(ar8xxx, ar8316_interface_modes) {
  bound b(0x1001);
  ASSERT_TRUE(b.priv != nullptr);
  b.p0->interface = PHY_INTERFACE_MODE_SGMII;
  u64 seq = log_seq_now();
  EXPECT_EQ(ar8xxx_config_phy(b.p0), -EINVAL);
  EXPECT_EQ(logged_since(seq, "ar8316: unsupported mii mode: 3."), 1);
  (void)cancel_delayed_work_sync(&b.priv->mib_work);
  // PHY 4 attached: port 4 is a PHY and the switch has 5 ports.
  b.p0->interface = PHY_INTERFACE_MODE_RGMII;
  phy_device *p4 = phy_at(b.bus, 4);
  ASSERT_TRUE(ar8xxx_bind_phy(p4) == 0);
  p4->interface = PHY_INTERFACE_MODE_RGMII;
  seq = log_seq_now();
  EXPECT_EQ(ar8xxx_config_phy(p4), 0);
  EXPECT_EQ(logged_since(seq, "ar8316: Using port 4 as PHY"), 1);
  EXPECT_EQ(b.priv->dev.ports, 5);
  EXPECT_EQ(fx->regs[0x8 / 4], 0x81461beau);
  ar8xxx_unbind_phy(p4);
  phy_device_free(p4);
}

SELFTEST(ar8xxx, change_link_reports_and_flushes) {
  bound b(0x0102);
  ASSERT_TRUE(b.priv != nullptr);
  b.priv->phy = b.p0;
  b.priv->link_up[2] = 1;
  fx->regs[0x300 / 4] = 0x200;  // port 2: autonegotiating, no link
  b.p0->state = PHY_CHANGELINK;
  u64 seq = log_seq_now();
  (void)ar8xxx_read_phy_status(b.p0);
  EXPECT_EQ(logged_since(seq, "Port 2 is down"), 1);
  EXPECT_EQ(b.priv->link_up[2], 0);
  // The port's address-table entries went: (2 << 8) | 0x0d to 0x050.
  EXPECT_EQ(fx->regs[0x50 / 4], 0x20du);
}

SELFTEST(ar8xxx, ar8216_receive_hook_takes_the_pvid) {
  bound b(0x0102);
  ASSERT_TRUE(b.priv != nullptr);
  ar8xxx_switch *priv = b.priv;
  priv->vlan = 1;
  priv->pvid[1] = 4;
  priv->vlan_id[4] = 5;
  net_device *dev = alloc_etherdev_mqs(0, 1, 1);
  ASSERT_TRUE(dev != nullptr);
  dev->phy_priv = priv;
  skbuff *skb = alloc_skb(128, GFP_KERNEL);
  u8 *d = skb_put(skb, 2 + 18 + 46);
  memset(d, 0, 66);
  d[0] = 0x01;  // from port 1
  d[1] = 0x80;
  d[14] = 0x81;
  d[15] = 0x00;
  d[16] = 0xa0;  // priority 5, VLAN 0
  d[17] = 0x00;
  skb = ar8216_mangle_rx(dev, skb);
  ASSERT_TRUE(skb != nullptr);
  EXPECT_EQ(skb->data[12], 0x81);
  EXPECT_EQ(skb->data[14], 0xa0);
  EXPECT_EQ(skb->data[15], 5);
  // Sending: the header goes in front in VLAN mode.
  skb = ar8216_mangle_tx(dev, skb);
  ASSERT_TRUE(skb != nullptr);
  EXPECT_EQ(skb->data[0], 0x10);
  EXPECT_EQ(skb->data[1], 0x80);
  kfree_skb(skb);
  free_netdev(dev);
}

SELFTEST(ar8xxx, ar8327_pad_words_power_on_and_initvals) {
  ar8327_pad_cfg pad = {};
  const struct {
    int mode;
    u8 a, b, c, d, e, f;
    int t, r;
    u32 want;
  } cases[] = {
      {1, 1, 1, 0, 0, 0, 0, 0, 0, 0x7},        {2, 1, 0, 0, 0, 0, 0, 0, 0, 0x50},
      {3, 0, 0, 0, 1, 1, 1, 1, 2, 0x3680080},  {3, 0, 0, 0, 0, 0, 0, 0, 0, 0x80},
      {4, 0, 1, 0, 0, 0, 0, 0, 0, 0x600},      {5, 1, 1, 1, 0, 0, 0, 0, 0, 0x7800},
      {6, 0, 0, 0, 1, 1, 0, 1, 2, 0x7600000},  {6, 0, 0, 0, 0, 0, 0, 0, 0, 0x4000000},
      {7, 0, 0, 0, 0, 0, 0, 0, 0, 0x10000},    {8, 0, 0, 0, 0, 0, 0, 0, 0, 0x20000},
      {9, 0, 0, 0, 0, 0, 0, 0, 0, 0x40000},    {0, 1, 1, 1, 1, 1, 1, 1, 1, 0},
  };
  for (auto &c : cases) {
    pad = {c.mode, c.a, c.b, c.c, c.d, c.e, c.f, c.t, c.r, 0};
    EXPECT_EQ(ar8327_pad_value(&pad), c.want);
  }
  EXPECT_EQ(ar8327_pad_value(nullptr), 0u);

  bound b(0x1202);  // AR8327 rev 2: started at bind, so on the fixture
  ASSERT_TRUE(b.priv != nullptr);
  ar8xxx_switch *priv = b.priv;
  (void)cancel_delayed_work_sync(&priv->mib_work);
  // The power-on word: bit 24 from the LED rules' flag, bit 31 only when
  // that changed it, bit 7 by the SerDes flag.
  const ar8327_led_cfg leds_open = {1, 2, 3, 4, 1}, leds_plain = {1, 2, 3, 4, 0};
  const ar8327_sgmii_cfg serdes_on = {0xc, 1}, serdes_off = {0xc, 0};
  const struct {
    u32 before;
    const ar8327_led_cfg *led;
    const ar8327_sgmii_cfg *sg;
    u32 after;
  } pos[] = {
      {0x0, &leds_open, nullptr, 0x81000000},
      {0x1000000, &leds_open, nullptr, 0x1000000},
      {0x1000000, &leds_plain, nullptr, 0x80000000},
      {0x80, nullptr, &serdes_on, 0x0},
      {0x0, nullptr, &serdes_off, 0x80},
  };
  for (auto &c : pos) {
    fx->regs[0x10 / 4] = c.before;
    ar8327_platform_data pd = {};
    pd.led_cfg = c.led;
    pd.sgmii_cfg = c.sg;
    EXPECT_EQ(ar8327_hw_config_pdata(priv, &pd), 0);
    EXPECT_EQ(fx->regs[0x10 / 4], c.after);
  }
  EXPECT_EQ(fx->regs[0xe0 / 4], 0xcu & ~0xeu);  // revision 2: bits 0x0e cleared
  EXPECT_EQ(ar8327_hw_config_pdata(priv, nullptr), -EINVAL);
  // The forced CPU port's word.
  ar8327_platform_data pd = {};
  pd.port0_cfg = {AR8327_PORT_FORCE, 2, AR8327_PORT_DUPLEX | AR8327_PORT_TXPAUSE | AR8327_PORT_RXPAUSE};
  EXPECT_EQ(ar8327_hw_config_pdata(priv, &pd), 0);
  EXPECT_EQ(*(u32 *)priv->chip_data, 0x7eu);

  // Device-tree register pairs: written in order, 0x7c/0x94 kept; a
  // 4-byte property refused; an odd trailing cell ignored.
  device_node *tree = nullptr;
  (void)of_fdt_unflatten_tree(switch_selftest_blob, &tree);
  ASSERT_TRUE(tree != nullptr);
  device_node *good = nullptr, *shortp = nullptr, *odd = nullptr;
  for (device_node *c = of_get_next_child(tree, nullptr); c; c = of_get_next_child(tree, c)) {
    if (!strcmp(c->name, "initvals-good")) good = c;
    if (!strcmp(c->name, "initvals-short")) shortp = c;
    if (!strcmp(c->name, "initvals-odd")) odd = c;
  }
  ASSERT_TRUE(good && shortp && odd);
  fx->regs[0x7c / 4] = 0;
  EXPECT_EQ(ar8327_hw_config_of(priv, good), 0);
  EXPECT_EQ(fx->regs[0x4 / 4], 0x07600000u);
  EXPECT_EQ(fx->regs[0x624 / 4], 0x55u);  // the later pair for the same register wins
  EXPECT_EQ(fx->regs[0x7c / 4], 0u);
  EXPECT_EQ(((u32 *)priv->chip_data)[0], 0x7eu);
  EXPECT_EQ(((u32 *)priv->chip_data)[1], 0x5eu);
  EXPECT_EQ(ar8327_hw_config_of(priv, shortp), -EINVAL);
  fx->regs[0x8 / 4] = 0;
  EXPECT_EQ(ar8327_hw_config_of(priv, odd), 0);
  EXPECT_EQ(fx->regs[0x8 / 4], 0x1234u);
  EXPECT_EQ(fx->regs[0xc / 4], 0u);
}

SELFTEST(ar8xxx, ar8327_reenables_autonegotiation) {
  bound b(0x1202);
  ASSERT_TRUE(b.priv != nullptr);
  (void)cancel_delayed_work_sync(&b.priv->mib_work);
  fx->phy[0][0] = 0x0140;  // bit 12 lost
  b.p0->autoneg = 1;
  u64 seq = log_seq_now();
  EXPECT_EQ(ar8xxx_config_phy(b.p0), 0);
  EXPECT_EQ(logged_since(seq, "ANEG disabled, re-enabling ..."), 1);
  EXPECT_EQ(fx->phy[0][0] & 0x1200, 0x1200);
  // EEE on port 6: not for the MAC ports.
  switch_value v = {};
  v.port_vlan = 6;
  v.value.i = 1;
  const switch_attr *eee = nullptr;
  const switch_attr_list &l = b.priv->dev.ops->attr_port;
  for (int i = 0; i < l.n_attr; i++)
    if (!strcmp(l.attr[i].name, "enable_eee")) eee = &l.attr[i];
  ASSERT_TRUE(eee != nullptr);
  EXPECT_EQ(eee->set(&b.priv->dev, eee, &v), -EOPNOTSUPP);
  v.port_vlan = 7;
  EXPECT_EQ(eee->set(&b.priv->dev, eee, &v), -EINVAL);
}

}  // namespace

namespace {

led_classdev *find_led(const char *name) {
  rwsem_read_guard g(&leds_list_lock);
  led_classdev *l;
  list_for_each_entry (l, &leds_list, node)
    if (!strcmp(l->name, name)) return l;
  return nullptr;
}

constinit const ar8327_led_info fixture_leds[] = {
    {"fx8327:led0", nullptr, 0, 0, 0},
    {"fx8327:led15", nullptr, 0, 15, 0},
    {"fx8327:led12", nullptr, 1, 12, 1},
};

SELFTEST(ar8xxx, ar8327_leds) {
  bound b(0x1202);
  ASSERT_TRUE(b.priv != nullptr);
  (void)cancel_delayed_work_sync(&b.priv->mib_work);
  ar8327_platform_data pd = fixture_ar8327;
  pd.num_leds = ARRAY_SIZE(fixture_leds);
  pd.leds = fixture_leds;
  ASSERT_TRUE(ar8327_hw_config_pdata(b.priv, &pd) == 0);
  led_classdev *led0 = find_led("fx8327:led0"), *led12 = find_led("fx8327:led12");
  EXPECT_TRUE(find_led("fx8327:led15") == nullptr);
  ASSERT_TRUE(led0 && led12);
  // LED 0 follows the hardware's rules (mode 0), LED 12 starts off.
  EXPECT_EQ((fx->regs[0x50 / 4] >> 14) & 3, 3u);
  EXPECT_EQ((fx->regs[0x50 / 4] >> 30) & 3, 0u);
  // Blinking: only 125/125 ms; 0/0 asks for it.
  unsigned long on = 500, off = 500;
  EXPECT_EQ(led12->blink_set(led12, &on, &off), -EINVAL);
  on = off = 0;
  EXPECT_EQ(led12->blink_set(led12, &on, &off), 0);
  EXPECT_EQ(on, 125ul);
  EXPECT_EQ(off, 125ul);
  flush_scheduled_work();
  EXPECT_EQ((fx->regs[0x50 / 4] >> 30) & 3, 1u);
  // Brightness on an active-low LED: lit means pattern 0.
  led12->brightness_set(led12, 255);
  flush_scheduled_work();
  EXPECT_EQ((fx->regs[0x50 / 4] >> 30) & 3, 0u);
  led12->brightness_set(led12, 0);
  flush_scheduled_work();
  EXPECT_EQ((fx->regs[0x50 / 4] >> 30) & 3, 2u);
  // "enable_hw_mode" on LED 0.
  const device_attribute *attr = ar8327_led_hw_mode_attr();
  char buf[16] = {};
  EXPECT_EQ(attr->show(led0->dev, (device_attribute *)attr, buf), 2);
  EXPECT_TRUE(!strcmp(buf, "1\n"));
  EXPECT_EQ(attr->store(led0->dev, (device_attribute *)attr, "0", 1), 1);
  flush_scheduled_work();
  EXPECT_EQ((fx->regs[0x50 / 4] >> 14) & 3, 0u);
  EXPECT_EQ(attr->store(led0->dev, (device_attribute *)attr, "x", 1), -EINVAL);
  EXPECT_EQ(attr->show(led0->dev, (device_attribute *)attr, buf), 2);
  EXPECT_TRUE(!strcmp(buf, "0\n"));
  // The clean-up at unbind takes them away.
}

}  // namespace

// ---- frames through the AR8216's header (board TL-WDR4300 with an emulated
// AR8216 on GE0 and a replay on port 1, ar8xxx_test=bounce) ----------------------

namespace {

constexpr u16 kBounceType = 0x88b5;
int bounced;

int bounce(skbuff *skb, net_device *dev, packet_handler *, net_device *) {
  skb_push(skb, ETH_HLEN);
  u8 *h = skb->data, tmp[ETH_ALEN];
  memcpy(tmp, h, ETH_ALEN);
  memcpy(h, h + ETH_ALEN, ETH_ALEN);
  memcpy(h + ETH_ALEN, tmp, ETH_ALEN);
  skb->dev = dev;
  bounced++;
  netdev_tx_queue *txq = netdev_get_tx_queue(dev, 0);
  if (txq->qdisc != &noop_qdisc) return dev_queue_xmit(skb);
  // No default discipline is built into this image: hand the frame to the
  // driver as the queue's owner would, the device's transmit hook first
  // (the AR8216's header), here in the receive soft interrupt.
  if (dev->tx_mangle) {
    skb = dev->tx_mangle(dev, skb);
    if (!skb) return 0;
  }
  txq->xmit_lock_owner = 0;
  int r = dev->netdev_ops->ndo_start_xmit(skb, dev);
  txq->xmit_lock_owner = -1;
  return r;
}

packet_handler bounce_handler = {};

SELFTEST(ar8xxx, header_bounce) {
  if (!selftest_boot_option("ar8xxx_test=bounce")) {
    __st->skip = "needs an emulated AR8216 and frames (ar8xxx_test=bounce)";
    return;
  }
  rtnl_lock();
  net_device *eth0 = __dev_get_by_name(&init_net, "eth0");
  rtnl_unlock();
  ASSERT_TRUE(eth0 != nullptr);
  auto *priv = (ar8xxx_switch *)eth0->phy_priv;
  ASSERT_TRUE(priv != nullptr);
  // VLAN 1 with every port untagged: the CPU port carries the header.
  priv->vlan = 1;
  priv->vlan_id[1] = 1;
  priv->vlan_table[1] = 0x3f;
  for (int p = 0; p < 6; p++) priv->pvid[p] = 1;
  ASSERT_TRUE(priv->dev.ops->apply_config(&priv->dev) == 0);
  bounce_handler.type = cpu_to_be16(kBounceType);
  bounce_handler.func = bounce;
  dev_add_pack(&bounce_handler);
  rtnl_lock();
  int err = dev_open(eth0);
  rtnl_unlock();
  ASSERT_TRUE(err == 0);
  for (int i = 0; i < 500 && !netif_carrier_ok(eth0); i++) msleep(10);
  EXPECT_TRUE(netif_carrier_ok(eth0));
  // The replay: wait for it to start, then until a second passes quietly.
  for (int i = 0; i < 800 && eth0->stats.rx_packets == 0; i++) msleep(10);
  u32 last = eth0->stats.rx_packets;
  for (int quiet = 0; quiet < 100;) {
    msleep(10);
    u32 now = eth0->stats.rx_packets;
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }
  dev_remove_pack(&bounce_handler);
  EXPECT_TRUE(bounced > 0);
  pr_info("ar8xxx bounce: rx %u tx %u bounced %d\n", eth0->stats.rx_packets, eth0->stats.tx_packets, bounced);
}

}  // namespace
