// Registration of the SoC's Ethernet MACs and MDIO buses with the records
// their drivers need, by SoC family; the interface-clock switching the MAC
// driver calls on link changes; and the MAC-address sources of the boards.
#include <veska/delay.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/ioport.h>
#include <veska/dsa.h>
#include <veska/phy.h>
#include <veska/platform_device.h>
#include <veska/printk.h>
#include <veska/random.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <mips/mach-ath79/ath79.h>
#include <mips/mach-ath79/dev-eth-mac.h>
#include <mips/mach-ath79/dev-eth.h>

namespace {

constexpr u32 AR71XX_GE0_BASE = 0x19000000, AR71XX_GE1_BASE = 0x1a000000, AR71XX_GE_SIZE = 0x200;
constexpr u32 AR71XX_MII_BASE = 0x18070000;
constexpr u32 PLL_REG_ETH_CLOCK = 0x04;

resource ath79_mdio0_resources[] = {
    {.start = AR71XX_GE0_BASE, .end = AR71XX_GE0_BASE + AR71XX_GE_SIZE - 1, .name = "mdio_base",
     .flags = IORESOURCE_MEM},
};
resource ath79_mdio1_resources[] = {
    {.start = AR71XX_GE1_BASE, .end = AR71XX_GE1_BASE + AR71XX_GE_SIZE - 1, .name = "mdio_base",
     .flags = IORESOURCE_MEM},
};
resource ath79_eth0_resources[] = {
    {.start = AR71XX_GE0_BASE, .end = AR71XX_GE0_BASE + AR71XX_GE_SIZE - 1, .name = "mac_base",
     .flags = IORESOURCE_MEM},
    {.start = 4, .end = 4, .name = "mac_irq", .flags = IORESOURCE_IRQ},
};
resource ath79_eth1_resources[] = {
    {.start = AR71XX_GE1_BASE, .end = AR71XX_GE1_BASE + AR71XX_GE_SIZE - 1, .name = "mac_base",
     .flags = IORESOURCE_MEM},
    {.start = 5, .end = 5, .name = "mac_irq", .flags = IORESOURCE_IRQ},
};

template <typename... T>
bool type_in(T... types) {
  return ((ath79_soc_type == (u32)types) || ...);
}

volatile u32 *mii_reg(unsigned n) { return (volatile u32 *)(uintptr_t)KSEG1ADDR(AR71XX_MII_BASE + 4 * n); }
volatile u32 *pll_reg(u32 reg) { return (volatile u32 *)(uintptr_t)(ath79_pll_block + reg); }

void mii_ctrl_set_if(unsigned n, u32 mode) {
  volatile u32 *r = mii_reg(n);
  *r = (*r & ~3u) | (mode & 3);
  (void)*r;
}

u32 pll_word(const ath79_eth_pll_data &p, int speed) {
  return speed == 10 ? p.pll_10 : speed == 100 ? p.pll_100 : p.pll_1000;
}

// Each MAC's poll flushes its own channel: the flush built in, no second
// call.
void ddr_flush_ge0() { ath79_ddr_wb_flush_channel(0); }
void ddr_flush_ge1() { ath79_ddr_wb_flush_channel(1); }

void set_speed_ar71xx_ge0(int speed) {
  ath79_eth_pll_set(0x10, pll_word(ath79_eth0_pll_data, speed), 17);
  ath79_eth_mii_speed_set(0, speed);
}
void set_speed_ar71xx_ge1(int speed) {
  ath79_eth_pll_set(0x14, pll_word(ath79_eth1_pll_data, speed), 19);
  ath79_eth_mii_speed_set(1, speed);
}
void set_speed_ar913x_ge0(int speed) {
  ath79_eth_pll_set(0x14, pll_word(ath79_eth0_pll_data, speed), 20);
  ath79_eth_mii_speed_set(0, speed);
}
void set_speed_ar913x_ge1(int speed) {
  ath79_eth_pll_set(0x18, pll_word(ath79_eth1_pll_data, speed), 22);
  ath79_eth_mii_speed_set(1, speed);
}
void set_speed_word_2c(int speed) { *pll_reg(0x2c) = pll_word(ath79_eth0_pll_data, speed); }
void set_speed_word_28(int speed) { *pll_reg(0x28) = pll_word(ath79_eth0_pll_data, speed); }
void set_speed_ge1_word_48(int speed) { *pll_reg(0x48) = pll_word(ath79_eth1_pll_data, speed); }
void set_speed_word_48_ge0(int speed) { *pll_reg(0x48) = pll_word(ath79_eth0_pll_data, speed); }

void fill_pll_defaults(ath79_eth_pll_data &p) {
  u32 d10, d100, d1000;
  if (type_in(1, 2, 3, 4, 5, 9, 10)) {
    d10 = 0x00991099, d100 = 0x00001099, d1000 = 0x00110000;
  } else if (type_in(7, 8)) {
    d10 = 0x00441099, d100 = 0x13000a44, d1000 = 0x1a000000;
  } else if (type_in(18)) {
    d10 = 0x00001919, d100 = 0x00000101, d1000 = 0x03000000;
  } else {
    d10 = 0x00001616, d100 = 0x00000101, d1000 = 0x16000000;
  }
  if (!p.pll_10) p.pll_10 = d10;
  if (!p.pll_100) p.pll_100 = d100;
  if (!p.pll_1000) p.pll_1000 = d1000;
}

void switch_port(ag71xx_platform_data *pd) {
  pd->speed = SPEED_1000;
  pd->duplex = DUPLEX_FULL;
  pd->flags |= AG71XX_FLAG_FLOW_CONTROL;
  pd->switch_data = &ath79_switch_data;
  ath79_switch_data.phy_poll_mask |= 0x10;
}

void fifo_defaults(ag71xx_platform_data *pd) {
  if (!pd->fifo_cfg1) pd->fifo_cfg1 = 0x0010ffff;
  if (!pd->fifo_cfg2) pd->fifo_cfg2 = 0x015500aa;
  if (!pd->fifo_cfg3) pd->fifo_cfg3 = 0x01f00140;
}

void pulse_reset_bit8() {
  ath79_device_reset_set(0x100);
  udelay(10);
  ath79_device_reset_clear(0x100);
}

bool is_gbit_mode(int mode) {
  return mode == PHY_INTERFACE_MODE_GMII || mode == PHY_INTERFACE_MODE_SGMII || mode == PHY_INTERFACE_MODE_RGMII;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Six groups of one or two hex digits separated by `sep`, nothing after.
bool parse_groups(const char *s, char sep, u8 *out) {
  for (int i = 0; i < 6; i++) {
    int a = hexval(s[0]);
    if (a < 0) return false;
    int v = a;
    s++;
    int b = hexval(s[0]);
    if (b >= 0) {
      v = v * 16 + b;
      s++;
    }
    out[i] = (u8)v;
    if (i < 5) {
      if (*s != sep) return false;
      s++;
    }
  }
  return *s == 0;
}

int env_lookup(u32 phys, u32 size, const char *key, u8 *out) {
  int ret = ath79_eth_find_mac_in_flash((const void *)(uintptr_t)KSEG1ADDR(phys), size, key, out);
  if (ret) pr_err("no MAC address found for %s\n", key);
  return ret;
}

}  // namespace

ag71xx_platform_data ath79_eth0_data, ath79_eth1_data;
ath79_eth_pll_data ath79_eth0_pll_data, ath79_eth1_pll_data;
ag71xx_mdio_platform_data ath79_mdio0_data, ath79_mdio1_data;
ath79_eth_switch_data ath79_switch_data;
// The MDIO buses carry their name, window and record from the start, so a
// board may register one directly and leave its record all zero.
platform_device ath79_mdio0_device = {.name = "ag71xx-mdio", .id = 0, .id_auto = false,
                                      .dev = {.platform_data = &ath79_mdio0_data}, .num_resources = 1,
                                      .resource_ = ath79_mdio0_resources, .id_entry = nullptr,
                                      .driver_override = nullptr, .mfd_cell_ = nullptr};
platform_device ath79_mdio1_device = {.name = "ag71xx-mdio", .id = 1, .id_auto = false,
                                      .dev = {.platform_data = &ath79_mdio1_data}, .num_resources = 1,
                                      .resource_ = ath79_mdio1_resources, .id_entry = nullptr,
                                      .driver_override = nullptr, .mfd_cell_ = nullptr};
platform_device ath79_eth0_device, ath79_eth1_device;
u8 ath79_cmdline_mac[6];
unsigned ath79_eth_registered;

void ath79_eth_pll_set(u32 reg, u32 value, u32 shift) {
  volatile u32 *clk = pll_reg(PLL_REG_ETH_CLOCK);
  *clk = (*clk & ~(3u << shift)) | (2u << shift);
  udelay(100);
  *pll_reg(reg) = value;
  *clk = (*clk & ~(3u << shift)) | (3u << shift);
  udelay(100);
  *clk = *clk & ~(3u << shift);
  udelay(100);
  pr_debug("ar71xx: pll_reg %#x: %#x\n", (unsigned)(ath79_pll_block + reg), (unsigned)*pll_reg(reg));
}

void ath79_eth_mii_speed_set(unsigned n, int speed) {
  u32 v = speed == 10 ? 0 : speed == 100 ? 1 : 2;
  volatile u32 *r = mii_reg(n);
  *r = (*r & ~(3u << 4)) | v << 4;
  (void)*r;
}

void ath79_eth_set_speed_none(int) {}

void ath79_gmac_setup_ar933x(int flag_a, int flag_b) {
  volatile u32 *r = mii_reg(0);
  u32 v = *r & ~(3u << 7);
  if (flag_a) v |= 1u << 7;
  if (flag_b) v |= 1u << 8;
  *r = v;
}

void ath79_gmac_setup_ar934x(u32 bits) {
  volatile u32 *r = mii_reg(0);
  *r = (*r & ~0xc7u) | (bits & 0xc7u);
  (void)*r;
}

void ath79_gmac_setup_field_pair(u32 a, u32 b) {
  volatile u32 *r = mii_reg(0);
  *r = (*r & ~(0xfu << 14)) | (a & 3) << 14 | (b & 3) << 16;
  (void)*r;
}

void ath79_gmac_setup_qca955x(u32 bits) {
  volatile u32 *r = mii_reg(0);
  *r = (*r & ~0x41u) | (bits & 0x41u);
}

void __init ath79_add_mdio_bus(unsigned id, u32 phy_mask) {
  unsigned max_id = type_in(11, 12, 13, 15, 16, 18) ? 1 : 0;
  if (id > max_id) {
    pr_err("ar71xx: invalid MDIO id %u\n", id);
    return;
  }
  unsigned bus = type_in(5, 9, 10, 14, 17) ? 1 : type_in(11, 12, 13, 15, 16, 18) ? id : 0;
  if (ath79_soc_type == ATH79_SOC_AR7242) ath79_eth_pll_set(0x2c, 0x62000000, 17);
  ag71xx_mdio_platform_data *md = bus ? &ath79_mdio1_data : &ath79_mdio0_data;
  platform_device *pd = bus ? &ath79_mdio1_device : &ath79_mdio0_device;
  md->phy_mask = phy_mask;
  if (type_in(4))
    md->flags |= AG71XX_MDIO_FLAG_BUILTIN_SWITCH | AG71XX_MDIO_FLAG_AR7240;
  else if (type_in(5, 10, 14, 17))
    md->flags |= AG71XX_MDIO_FLAG_BUILTIN_SWITCH;
  else if (type_in(9))
    md->flags |= AG71XX_MDIO_FLAG_BUILTIN_SWITCH | AG71XX_MDIO_FLAG_AR9330;
  else if (type_in(11, 12, 13)) {
    md->flags |= AG71XX_MDIO_FLAG_AR934X;
    if (id == 1) {
      md->flags |= AG71XX_MDIO_FLAG_BUILTIN_SWITCH;
      md->mdio_clock = 6250000;
      md->ref_clock = (*pll_reg(0x24) & (1u << 6)) ? 100000000 : (u32)ath79_clock_rate_by_name("ref");
    }
  } else if (type_in(15, 16))
    md->flags |= AG71XX_MDIO_FLAG_AR934X;
  else if (type_in(18)) {
    md->flags |= AG71XX_MDIO_FLAG_AR934X;
    if (id == 1) md->flags |= AG71XX_MDIO_FLAG_BUILTIN_SWITCH;
  }
  pd->name = "ag71xx-mdio";
  pd->id = (int)bus;
  pd->resource_ = bus ? ath79_mdio1_resources : ath79_mdio0_resources;
  pd->num_resources = 1;
  pd->dev.platform_data = md;
  if (platform_device_register(pd)) pr_err("ar71xx: cannot register MDIO bus %u\n", bus);
}

void __init ath79_add_eth_device(int id) {
  if (id < 0 || id > 1) {
    pr_err("ar71xx: invalid ethernet id %d\n", id);
    return;
  }
  ag71xx_platform_data *pd = id ? &ath79_eth1_data : &ath79_eth0_data;
  ath79_eth_pll_data &pll = id ? ath79_eth1_pll_data : ath79_eth0_pll_data;
  platform_device *pdev = id ? &ath79_eth1_device : &ath79_eth0_device;
  fill_pll_defaults(pll);
  pd->max_frame_len = 1540;
  pd->desc_pktlen_mask = 4095;

  int mode = pd->phy_if_mode;
  bool ok = true;
  if (id == 0) {
    if (type_in(1, 2, 3, 7, 8)) {
      int code = mode == PHY_INTERFACE_MODE_MII ? 1 : mode == PHY_INTERFACE_MODE_GMII ? 0
                 : mode == PHY_INTERFACE_MODE_RMII ? 3 : mode == PHY_INTERFACE_MODE_RGMII ? 2 : -1;
      if (code < 0)
        ok = false;
      else
        mii_ctrl_set_if(0, (u32)code);
    } else if (type_in(4, 5, 9, 10, 14, 17)) {
      pd->phy_if_mode = PHY_INTERFACE_MODE_MII;
    } else if (type_in(6, 11, 12, 13)) {
      ok = mode == PHY_INTERFACE_MODE_MII || mode == PHY_INTERFACE_MODE_GMII || mode == PHY_INTERFACE_MODE_RMII ||
           mode == PHY_INTERFACE_MODE_RGMII;
    } else {
      ok = mode == PHY_INTERFACE_MODE_MII || mode == PHY_INTERFACE_MODE_SGMII || mode == PHY_INTERFACE_MODE_RGMII;
    }
  } else {
    if (type_in(1, 2, 3, 7, 8)) {
      int code = mode == PHY_INTERFACE_MODE_RMII ? 1 : mode == PHY_INTERFACE_MODE_RGMII ? 0 : -1;
      if (code < 0)
        ok = false;
      else
        mii_ctrl_set_if(1, (u32)code);
    } else if (type_in(4, 5, 9, 10, 17, 18)) {
      pd->phy_if_mode = PHY_INTERFACE_MODE_GMII;
    } else if (type_in(6, 11, 12, 13, 14)) {
      ok = mode == PHY_INTERFACE_MODE_MII || mode == PHY_INTERFACE_MODE_GMII;
    } else {
      ok = mode == PHY_INTERFACE_MODE_MII || mode == PHY_INTERFACE_MODE_SGMII || mode == PHY_INTERFACE_MODE_RGMII;
    }
  }
  if (!ok) {
    pr_err("ar71xx: invalid PHY interface mode for GE%u\n", (unsigned)id);
    return;
  }
  pd->ddr_flush = id ? ddr_flush_ge1 : ddr_flush_ge0;
  pd->set_speed = ath79_eth_set_speed_none;

  const u32 t = ath79_soc_type;
  const u32 F31 = AG71XX_FLAG_GIGABIT, F30 = AG71XX_FLAG_AR913X, F29 = AG71XX_FLAG_AR7240, F28 = AG71XX_FLAG_AR724X;
  bool fifo = true;
  switch (t) {
    case 1:
    case 2:
    case 3:
      pd->set_speed = id ? set_speed_ar71xx_ge1 : set_speed_ar71xx_ge0;
      if (t != 1) pd->flags |= F31;
      fifo = false;
      break;
    case 4:
      pd->flags |= F31 | F29 | F28;
      if (id == 0) {
        pd->reset_bit |= 0x100;
        pd->phy_mask = 0x10;
      } else {
        pd->reset_bit |= 0x1000;
        switch_port(pd);
      }
      break;
    case 5:
      pd->flags |= F31 | F28;
      if (id == 0) {
        pd->reset_bit |= 0x400100;
        pd->phy_mask = 0x10;
      } else {
        pd->reset_bit |= 0x801000;
        switch_port(pd);
      }
      break;
    case 6:
      pd->flags |= F31 | F28;
      if (id == 0) {
        pd->reset_bit |= 0x400100;
        pd->set_speed = set_speed_word_2c;
      } else {
        pd->reset_bit |= 0x801000;
      }
      break;
    case 7:
    case 8:
      pd->set_speed = id ? set_speed_ar913x_ge1 : set_speed_ar913x_ge0;
      pd->flags |= F30 | (t == 8 ? F31 : 0);
      fifo = false;
      break;
    case 9:
    case 10:
      if (id == 0) {
        pd->reset_bit = 0x400200;
        pd->phy_mask = 0x10;
        pd->flags |= F28;
      } else {
        pd->reset_bit = 0x802000;
        pd->flags |= F31 | F28;
        switch_port(pd);
      }
      break;
    case 11:
    case 12:
    case 13:
    case 14:
      pd->flags |= F31 | F28;
      pd->max_frame_len = 0x3fff;
      pd->desc_pktlen_mask = 0x3fff;
      if (id == 0) {
        pd->reset_bit = 0x400200;
        pd->set_speed = set_speed_word_2c;
      } else {
        pd->reset_bit = 0x802000;
        pd->switch_data = &ath79_switch_data;
        pulse_reset_bit8();
      }
      break;
    case 15:
    case 16:
      pd->flags |= F31 | F28;
      pd->max_frame_len = 4095;
      pd->desc_pktlen_mask = 0x3fff;
      if (id == 0) {
        pd->reset_bit = 0x400200;
        pd->set_speed = set_speed_word_28;
      } else {
        pd->reset_bit = 0x802000;
        pd->set_speed = set_speed_ge1_word_48;
      }
      break;
    case 17:
      pd->flags |= F31 | F28;
      if (id == 0) {
        pd->reset_bit = 0x400200;
        if (!pd->phy_mask) pd->phy_mask = 0x10;
      } else {
        pd->reset_bit = 0x802000;
        switch_port(pd);
      }
      break;
    case 18:
      pd->flags |= F31 | F28;
      if (id == 0) {
        pd->reset_bit = 0x400200;
        pd->set_speed = pd->phy_if_mode == PHY_INTERFACE_MODE_SGMII ? set_speed_word_48_ge0 : set_speed_ar71xx_ge0;
      } else {
        pd->reset_bit = 0x802000;
        pd->speed = SPEED_1000;
        pd->duplex = DUPLEX_FULL;
        pd->flags |= AG71XX_FLAG_FLOW_CONTROL;
        pd->switch_data = &ath79_switch_data;
        pulse_reset_bit8();
      }
      break;
    default:
      fifo = false;
      break;
  }
  if (fifo) fifo_defaults(pd);

  if (is_gbit_mode(pd->phy_if_mode) && !(pd->flags & AG71XX_FLAG_GIGABIT)) {
    pr_err("ar71xx: no gbit available on eth%d\n", id);
    return;
  }
  if (!ath79_mac_valid(pd->mac_addr)) {
    get_random_bytes(pd->mac_addr, 6);
    pd->mac_addr[0] = (u8)((pd->mac_addr[0] & ~1u) | 2u);
    pr_debug("ar71xx: using random MAC address for eth%d\n", ath79_eth_registered);
  }
  if (!pd->mii_bus_dev) {
    int bus = -1;
    if (type_in(1, 2, 3, 4, 6, 7, 8))
      bus = 0;
    else if (type_in(11, 12, 13))
      bus = id;
    else if (type_in(15, 16))
      bus = -1;
    else if (type_in(18))
      bus = pd->phy_if_mode == PHY_INTERFACE_MODE_SGMII ? -1 : 1;
    else
      bus = 1;
    if (bus >= 0) pd->mii_bus_dev = bus ? &ath79_mdio1_device.dev : &ath79_mdio0_device.dev;
  }
  ath79_device_reset_set(pd->reset_bit);
  msleep(100);
  ath79_device_reset_clear(pd->reset_bit);
  msleep(100);
  pdev->name = "ag71xx";
  pdev->id = id;
  pdev->resource_ = id ? ath79_eth1_resources : ath79_eth0_resources;
  pdev->num_resources = 2;
  pdev->dev.platform_data = pd;
  if (platform_device_register(pdev)) {
    pr_err("ar71xx: cannot register eth%d\n", id);
    return;
  }
  ath79_eth_registered++;
}

void ath79_add_dsa(device *netdev, platform_device *mdio_dev, dsa_config *switch_record) {
  // The switch layer finds the network device as the Ethernet device's
  // "net" child once that has probed, and the chips' bus as the MDIO
  // device's bus child.
  switch_record->netdev = netdev;
  for (u32 i = 0; i < switch_record->nr_chips; i++) switch_record->chip[i].host_dev = &mdio_dev->dev;
  platform_device_info info = {.parent = nullptr, .fwnode = nullptr, .name = "dsa", .id = 0,
                               .res = nullptr, .num_res = 0, .data = nullptr, .size_data = 0, .dma_mask = 0};
  platform_device *pdev = platform_device_register_full(&info);
  if (!IS_ERR(pdev)) pdev->dev.platform_data = switch_record;
}

void ath79_mac_parse(const char *text, u8 *out) {
  if (!parse_groups(text, ':', out) && !parse_groups(text, '.', out)) {
    memset(out, 0, 6);
    pr_debug("ar71xx: invalid mac address \"%s\"\n", text);
    return;
  }
  if (!ath79_mac_valid(out)) {
    memset(out, 0, 6);
    pr_debug("ar71xx: invalid mac address \"%s\"\n", text);
  }
}

void ath79_cmdline_mac_store(const u8 *mac) { memcpy(ath79_cmdline_mac, mac, 6); }

int ath79_ethaddr_option(char *value) {
  u8 mac[6];
  ath79_mac_parse(value, mac);
  ath79_cmdline_mac_store(mac);
  return 1;
}

int ath79_kmac_option(char *value) { return ath79_ethaddr_option(value); }

int ath79_eth_find_mac_in_flash(const void *address, u32 size, const char *key, u8 *out) {
  if (!size) return -EINVAL;
  char *buf = (char *)kmalloc(size, GFP_KERNEL);
  if (!buf) return -ENOMEM;
  memcpy(buf, address, size);
  buf[size - 1] = 0;
  int ret = -EINVAL;
  // The environment is a sequence of NUL-ended entries: search each.
  for (u32 pos = 0; pos < size; pos += (u32)strlen(buf + pos) + 1) {
    char *hit = strstr(buf + pos, key);
    if (!hit) continue;
    char *value = hit + strlen(key);
    size_t len = strlen(value);
    if (len == 19 && value[0] == '"' && value[18] == '"') {
      value[18] = 0;
      value++;
    }
    u8 mac[6];
    if (parse_groups(value, ':', mac)) {
      memcpy(out, mac, 6);
      ret = 0;
    }
    break;
  }
  kfree(buf);
  return ret;
}

int ath79_mac_env_lookup_a(const char *key, u8 *out) { return env_lookup(0x1f040000, 0x10000, key, out); }
int ath79_mac_env_lookup_b(const char *key, u8 *out) { return env_lookup(0x1f050000, 0x10000, key, out); }
int ath79_mac_env_lookup_c(const char *key, u8 *out) { return env_lookup(0x1f058010, 0x7ff0, key, out); }
int ath79_mac_env_lookup_d(const char *key, u8 *out) { return env_lookup(0x1f058010, 0x7ff0, key, out); }
int ath79_mac_env_lookup_e(const char *key, u8 *out) { return env_lookup(0x1f7e0010, 0xfff0, key, out); }
int ath79_mac_env_lookup_f(const char *key, u8 *out) { return env_lookup(0x1f058010, 0x7ff0, key, out); }

int ath79_otp_read(u32 addr, u8 *buf, u32 n) {
  for (u32 k = 0; k < n; k++) {
    u32 a = addr - k;
    (void)*(volatile u32 *)(uintptr_t)KSEG1ADDR(0x18114000 + 4 * (a / 4));
    int polls = 0;
    while ((*(volatile u32 *)(uintptr_t)KSEG1ADDR(0x18115f18) & 7) != 4) {
      if (++polls >= 1000) return 0;
      udelay(10);
    }
    u32 data = *(volatile u32 *)(uintptr_t)KSEG1ADDR(0x18115f1c);
    buf[k] = (u8)(data >> (8 * (a % 4)));
  }
  return 1;
}

int ath79_otp_find_mac(u8 *out) {
  u8 mac[6] = {0x00, 0x02, 0x03, 0x04, 0x05, 0x06};
  bool found = false;
  int addr = 511;
  while (addr >= 5) {
    u8 h[4];
    if (!ath79_otp_read((u32)addr, h, 4)) break;
    u32 word = (u32)h[0] << 24 | (u32)h[1] << 16 | (u32)h[2] << 8 | h[3];
    if (word == 0 || word == 0xffffffff) break;
    int length = h[1] * 16 + (h[2] >> 4);
    int code = h[0] >> 5;
    if (code == 0 && length >= 8) {
      if (ath79_otp_read((u32)(addr - 6), mac, 6)) found = true;
    } else if (code == 3) {
      int p = addr - 4, offset = 0;
      bool copied = false, ok = true;
      while (p > addr - 4 - length) {
        u8 ds[2];
        if (!ath79_otp_read((u32)p, ds, 2)) {
          ok = false;
          break;
        }
        offset += ds[0];
        p -= 2;
        int size = ds[1];
        if (offset < 9 && offset + length >= 2) {
          int skip, dst;
          if (offset < 2) {
            skip = 2 - offset;
            dst = 0;
          } else {
            skip = 0;
            dst = offset - 2;
          }
          int cnt = 6 - dst < length - skip ? 6 - dst : length - skip;
          if (cnt > 0 && ath79_otp_read((u32)(p - skip), mac + dst, (u32)cnt)) copied = true;
        }
        p -= size;
      }
      if (ok && copied) found = true;
    }
    addr = addr - 6 - length;
  }
  if (!found) return 0;
  memcpy(out, mac, 6);
  return 1;
}

int ath79_mdio_reset_phys(mii_bus *bus) {
  for (int phy = 0; phy < 5; phy++) bus->write(bus, phy, MII_BMCR, 0x9040);
  // The bus is registered from its driver's probe, which may sleep: the
  // second the PHYs need is slept, not spun.
  msleep(1000);
  return 0;
}

void ath79_switch_reset_pulse() {
  ath79_device_reset_set(0x1000);
  udelay(10);
  ath79_device_reset_clear(0x1000);
  msleep(50);
}

void ath79_reset_bit8_control(int on) {
  if (on)
    ath79_device_reset_set(0x100);
  else
    ath79_device_reset_clear(0x100);
}
