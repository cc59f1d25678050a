// Micrel fast-Ethernet and gigabit PHYs and two Micrel switch chips:
// strap overrides (broadcast address, NAND tree), LED mode and the RMII
// reference clock from the device tree, the gigabit parts' RGMII pad
// skews, their interrupt scheme and the switches' own status decoding.
#include <veska/clk.h>
#include <veska/device.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/of.h>
#include <veska/phy.h>
#include <veska/printk.h>
#include <veska/slab.h>

namespace {

constexpr u32 MII_KSZPHY_OMSO = 0x16, MII_KSZPHY_INTCS = 0x1b, MII_KSZPHY_CTRL_1 = 0x1e, MII_KSZPHY_CTRL_2 = 0x1f;
constexpr u16 KSZPHY_OMSO_B_CAST_OFF = 1u << 9, KSZPHY_OMSO_NAND_TREE_ON = 1u << 5;
constexpr u16 KSZPHY_INTCS_ALL = 0x0500;  // link up and link down
constexpr u16 KSZPHY_RMII_REF_CLK_SEL = 1u << 7;
constexpr u16 KSZPHY_CTRL_INT_ACTIVE_HIGH = 1u << 9, KSZ9021_CTRL_INT_ACTIVE_HIGH = 1u << 14;
// The KSZ9021's extended registers, reached through three of its own.
constexpr u32 MII_KSZ9021_EXTENDED_CTRL = 0x0b, MII_KSZ9021_EXTENDED_DATAW = 0x0c,
              MII_KSZ9021_EXTENDED_DATAR = 0x0d;
constexpr u32 KSZ9021_EXT_WRITE = 1u << 15;
constexpr u32 MII_KSZ9021_CLK_CONTROL_PAD_SKEW = 0x104, MII_KSZ9021_RX_DATA_PAD_SKEW = 0x105,
              MII_KSZ9021_TX_DATA_PAD_SKEW = 0x106;
constexpr u32 MII_KSZ9031RN_CONTROL_PAD_SKEW = 4, MII_KSZ9031RN_RX_DATA_PAD_SKEW = 5,
              MII_KSZ9031RN_TX_DATA_PAD_SKEW = 6, MII_KSZ9031RN_CLK_PAD_SKEW = 8;
constexpr u32 PS_TO_REG_9021 = 200, PS_TO_REG_9031 = 60;

// What sets one chip type apart (the driver's driver_data).
struct kszphy_type {
  u32 led_mode_reg;      // 0x1e, 0x1f, or 0: no LED mode
  u16 interrupt_level_mask;  // 0: 0x0200
  bool has_broadcast_disable;
  bool has_nand_tree_disable;
  bool has_rmii_ref_clk_sel;
};

constexpr kszphy_type ksz8021_type = {MII_KSZPHY_CTRL_2, 0, true, true, true};
constexpr kszphy_type ksz8041_type = {MII_KSZPHY_CTRL_1, 0, false, false, false};
constexpr kszphy_type ksz8051_type = {MII_KSZPHY_CTRL_2, 0, false, true, false};
constexpr kszphy_type ksz8081_type = {MII_KSZPHY_CTRL_2, 0, true, true, true};
constexpr kszphy_type ks8737_type = {0, KSZ9021_CTRL_INT_ACTIVE_HIGH, false, false, false};
constexpr kszphy_type ksz9021_type = {0, KSZ9021_CTRL_INT_ACTIVE_HIGH, false, false, false};

struct kszphy_priv {
  const kszphy_type *type;
  int led_mode;  // -1: none
  bool rmii_ref_clk_sel;
  bool rmii_ref_clk_sel_val;
};

int kszphy_ack_interrupt(phy_device *phy) {
  int rc = phy_read(phy, MII_KSZPHY_INTCS);
  return rc < 0 ? rc : 0;
}

int kszphy_config_intr(phy_device *phy) {
  const kszphy_type *type = (const kszphy_type *)phy->drv->driver_data;
  u16 mask = type && type->interrupt_level_mask ? type->interrupt_level_mask : KSZPHY_CTRL_INT_ACTIVE_HIGH;
  int temp = phy_read(phy, MII_KSZPHY_CTRL_2);
  if (temp < 0) return temp;
  (void)phy_write(phy, MII_KSZPHY_CTRL_2, (u16)(temp & ~mask));
  return phy_write(phy, MII_KSZPHY_INTCS, phy->interrupts == PHY_INTERRUPT_ENABLED ? KSZPHY_INTCS_ALL : 0);
}

int kszphy_rmii_clk_sel(phy_device *phy, bool val) {
  int ctrl = phy_read(phy, MII_KSZPHY_CTRL_2);
  if (ctrl < 0) return ctrl;
  ctrl = val ? (ctrl | KSZPHY_RMII_REF_CLK_SEL) : (ctrl & ~KSZPHY_RMII_REF_CLK_SEL);
  return phy_write(phy, MII_KSZPHY_CTRL_2, (u16)ctrl);
}

int kszphy_setup_led(phy_device *phy, u32 reg, int val) {
  int shift = reg == MII_KSZPHY_CTRL_1 ? 14 : 4;
  int temp = phy_read(phy, (int)reg);
  int rc = temp;
  if (temp >= 0) {
    temp = (temp & ~(3 << shift)) | (val << shift);
    rc = phy_write(phy, (int)reg, (u16)temp);
  }
  if (rc < 0) dev_err(&phy->dev, "failed to set led mode\n");
  return rc;
}

// The strap's broadcast address (PHY address 0) is turned off so that a
// second PHY on the bus does not answer for this one.
int kszphy_broadcast_disable(phy_device *phy) {
  int ret = phy_read(phy, MII_KSZPHY_OMSO);
  if (ret >= 0) ret = phy_write(phy, MII_KSZPHY_OMSO, (u16)(ret | KSZPHY_OMSO_B_CAST_OFF));
  if (ret < 0) dev_err(&phy->dev, "failed to disable broadcast address\n");
  return ret;
}

int kszphy_nand_tree_disable(phy_device *phy) {
  int ret = phy_read(phy, MII_KSZPHY_OMSO);
  if (ret < 0) {
    dev_err(&phy->dev, "failed to disable NAND tree mode\n");
    return ret;
  }
  if (!(ret & KSZPHY_OMSO_NAND_TREE_ON)) return 0;
  ret = phy_write(phy, MII_KSZPHY_OMSO, (u16)(ret & ~KSZPHY_OMSO_NAND_TREE_ON));
  if (ret < 0) dev_err(&phy->dev, "failed to disable NAND tree mode\n");
  return ret;
}

int kszphy_config_init(phy_device *phy) {
  kszphy_priv *priv = (kszphy_priv *)phy->priv;
  if (!priv) return 0;
  const kszphy_type *type = priv->type;
  if (type->has_broadcast_disable) (void)kszphy_broadcast_disable(phy);
  if (type->has_nand_tree_disable) (void)kszphy_nand_tree_disable(phy);
  if (priv->rmii_ref_clk_sel) {
    int ret = kszphy_rmii_clk_sel(phy, priv->rmii_ref_clk_sel_val);
    if (ret) {
      dev_err(&phy->dev, "failed to set rmii reference clock\n");
      return ret;
    }
  }
  if (priv->led_mode >= 0) (void)kszphy_setup_led(phy, type->led_mode_reg, priv->led_mode);
  return 0;
}

int kszphy_probe(phy_device *phy) {
  const kszphy_type *type = (const kszphy_type *)phy->drv->driver_data;
  device_node *np = phy->dev.of_node;
  auto *priv = (kszphy_priv *)devm_kzalloc(&phy->dev, sizeof(kszphy_priv), gfp_kernel);
  if (!priv) return -ENOMEM;
  phy->priv = priv;
  priv->type = type;
  priv->led_mode = -1;
  if (type->led_mode_reg) {
    u32 mode;
    if (np && of_property_read_u32(np, "micrel,led-mode", &mode) == 0) {
      if (mode > 3) dev_err(&phy->dev, "invalid led mode: 0x%02x\n", mode);
      else priv->led_mode = (int)mode;
    }
  }
  clk *c = devm_clk_get(&phy->dev, "rmii-ref");
  if (!IS_ERR_OR_NULL(c)) {
    unsigned long rate = clk_get_rate(c);
    bool want_25 = np && of_property_read_bool(np, "micrel,rmii-reference-clock-select-25-mhz");
    priv->rmii_ref_clk_sel = type->has_rmii_ref_clk_sel;
    if (rate > 24500000 && rate < 25500000) {
      priv->rmii_ref_clk_sel_val = want_25;
    } else if (rate > 49500000 && rate < 50500000) {
      priv->rmii_ref_clk_sel_val = !want_25;
    } else {
      dev_err(&phy->dev, "Clock rate out of range: %ld\n", (long)rate);
      return -EINVAL;
    }
  }
  // Board code asks for the 25 MHz reference through the PHY's flags.
  if (phy->dev_flags & 1) {
    priv->rmii_ref_clk_sel = true;
    priv->rmii_ref_clk_sel_val = true;
  }
  return 0;
}

// The node holding the skew properties: the PHY's own, or that of the
// nearest device above it that has one (the MAC, on boards that put them
// there).
const device_node *skew_node(phy_device *phy) {
  for (device *d = &phy->dev; d; d = d->parent)
    if (d->of_node) return d->of_node;
  return nullptr;
}

int kszphy_extended_write(phy_device *phy, u32 regnum, u16 val) {
  (void)phy_write(phy, MII_KSZ9021_EXTENDED_CTRL, (u16)(KSZ9021_EXT_WRITE | regnum));
  return phy_write(phy, MII_KSZ9021_EXTENDED_DATAW, val);
}

int kszphy_extended_read(phy_device *phy, u32 regnum) {
  (void)phy_write(phy, MII_KSZ9021_EXTENDED_CTRL, (u16)regnum);
  return phy_read(phy, MII_KSZ9021_EXTENDED_DATAR);
}

// Four picosecond properties, packed as 4-bit fields of one extended
// register; a register none of them names is left alone, one only some
// name is read first and changed in those fields.
void ksz9021_load_values_from_of(phy_device *phy, const device_node *np, u32 reg, const char *const names[4]) {
  u32 val[4];
  int found = 0;
  bool has[4];
  for (int i = 0; i < 4; i++) {
    has[i] = of_property_read_u32(np, names[i], &val[i]) == 0;
    found += has[i];
  }
  if (!found) return;
  u16 newval = 0;
  if (found < 4) {
    int cur = kszphy_extended_read(phy, reg);
    newval = cur < 0 ? 0 : (u16)cur;
  }
  for (int i = 0; i < 4; i++) {
    if (!has[i]) continue;
    newval = (u16)((newval & ~(0xf << (4 * i))) | (((val[i] / PS_TO_REG_9021) & 0xf) << (4 * i)));
  }
  (void)kszphy_extended_write(phy, reg, newval);
}

int ksz9021_config_init(phy_device *phy) {
  const device_node *np = skew_node(phy);
  if (!np) return 0;
  static const char *const clk[4] = {"txen-skew-ps", "txc-skew-ps", "rxdv-skew-ps", "rxc-skew-ps"};
  static const char *const rx[4] = {"rxd0-skew-ps", "rxd1-skew-ps", "rxd2-skew-ps", "rxd3-skew-ps"};
  static const char *const tx[4] = {"txd0-skew-ps", "txd1-skew-ps", "txd2-skew-ps", "txd3-skew-ps"};
  ksz9021_load_values_from_of(phy, np, MII_KSZ9021_CLK_CONTROL_PAD_SKEW, clk);
  ksz9021_load_values_from_of(phy, np, MII_KSZ9021_RX_DATA_PAD_SKEW, rx);
  ksz9021_load_values_from_of(phy, np, MII_KSZ9021_TX_DATA_PAD_SKEW, tx);
  return 0;
}

// The chip's own MMD access must never be used: the generic indirect
// sequence would reach its extended registers instead.
int ksz9021_rd_mmd_phyreg(phy_device *, int, int, int) { return -1; }
void ksz9021_wr_mmd_phyreg(phy_device *, int, int, int, u32) {}

// As above, for the KSZ9031's MMD 2 registers: `count` fields of `width`
// bits each from bit 0 upwards.
void ksz9031_of_load_skew_values(phy_device *phy, const device_node *np, u32 reg, int width,
                                 const char *const names[], int count) {
  u32 val[4];
  bool has[4];
  int found = 0;
  for (int i = 0; i < count; i++) {
    has[i] = of_property_read_u32(np, names[i], &val[i]) == 0;
    found += has[i];
  }
  if (!found) return;
  const u32 mask = (1u << width) - 1;
  u16 newval = 0;
  if (found < count) {
    int cur = phy_read_mmd_indirect(phy, (int)reg, 2, phy->addr);
    newval = cur < 0 ? 0 : (u16)cur;
  }
  for (int i = 0; i < count; i++) {
    if (!has[i]) continue;
    newval = (u16)((newval & ~(mask << (width * i))) | (((val[i] / PS_TO_REG_9031) & mask) << (width * i)));
  }
  phy_write_mmd_indirect(phy, (int)reg, 2, phy->addr, newval);
}

// The chip's autonegotiation timer is too short for some link partners:
// its "flp burst" settings in MMD 0 are set as the chip's notes give them.
int ksz9031_center_flp_timing(phy_device *phy) {
  phy_write_mmd_indirect(phy, 4, 0, phy->addr, 0x0006);
  phy_write_mmd_indirect(phy, 3, 0, phy->addr, 0x1a80);
  return genphy_restart_aneg(phy);
}

int ksz9031_config_init(phy_device *phy) {
  const device_node *np = phy->dev.of_node;
  if (!np && phy->dev.parent) np = phy->dev.parent->of_node;
  if (np) {
    static const char *const clk[2] = {"rxc-skew-ps", "txc-skew-ps"};
    static const char *const ctrl[2] = {"txen-skew-ps", "rxdv-skew-ps"};
    static const char *const rx[4] = {"rxd0-skew-ps", "rxd1-skew-ps", "rxd2-skew-ps", "rxd3-skew-ps"};
    static const char *const tx[4] = {"txd0-skew-ps", "txd1-skew-ps", "txd2-skew-ps", "txd3-skew-ps"};
    ksz9031_of_load_skew_values(phy, np, MII_KSZ9031RN_CLK_PAD_SKEW, 5, clk, 2);
    ksz9031_of_load_skew_values(phy, np, MII_KSZ9031RN_CONTROL_PAD_SKEW, 4, ctrl, 2);
    ksz9031_of_load_skew_values(phy, np, MII_KSZ9031RN_RX_DATA_PAD_SKEW, 4, rx, 4);
    ksz9031_of_load_skew_values(phy, np, MII_KSZ9031RN_TX_DATA_PAD_SKEW, 4, tx, 4);
  }
  return ksz9031_center_flp_timing(phy);
}

// A KSZ9031 whose idle-error count saturates has lost its receiver: it is
// set up again and the link reported down meanwhile.
int ksz9031_read_status(phy_device *phy) {
  int err = genphy_read_status(phy);
  if (err) return err;
  int regval = phy_read(phy, 10);
  if (regval >= 0 && (regval & 0xff) == 0xff) {
    (void)phy_init_hw(phy);
    phy->link = 0;
  }
  return 0;
}

int ksz8873mll_read_status(phy_device *phy) {
  // The first read returns the previous state: the second counts.
  int regval = phy_read(phy, 6);
  regval = phy_read(phy, 6);
  if (regval < 0) return regval;
  phy->duplex = (regval & (1 << 6)) ? DUPLEX_HALF : DUPLEX_FULL;
  phy->speed = (regval & (1 << 4)) ? SPEED_10 : SPEED_100;
  phy->link = 1;
  phy->pause = phy->asym_pause = 0;
  return 0;
}

int ksz8873mll_config_aneg(phy_device *) { return 0; }

constexpr phy_driver ksz(u32 id, u32 mask, const char *name, u32 features, u32 flags, int (*init)(phy_device *),
                         int (*probe)(phy_device *), int (*aneg)(phy_device *), int (*status)(phy_device *),
                         bool irq, const kszphy_type *type) {
  phy_driver d = {};
  d.phy_id = id;
  d.phy_id_mask = mask;
  d.name = name;
  d.features = features;
  d.flags = flags;
  d.driver_data = type;
  d.config_init = init;
  d.probe = probe;
  d.config_aneg = aneg;
  d.read_status = status;
  if (irq) {
    d.ack_interrupt = kszphy_ack_interrupt;
    d.config_intr = kszphy_config_intr;
  }
  d.suspend = genphy_suspend;
  d.resume = genphy_resume;
  return d;
}

phy_driver ksphy_driver[] = {
    ksz(0x00221720, 0x00fffff0, "Micrel KS8737", 0x22cf, 0x3, kszphy_config_init, nullptr, genphy_config_aneg,
        genphy_read_status, true, &ks8737_type),
    ksz(0x00221555, 0x00ffffff, "Micrel KSZ8021 or KSZ8031", 0x62cf, 0x3, kszphy_config_init, kszphy_probe,
        genphy_config_aneg, genphy_read_status, true, &ksz8021_type),
    ksz(0x00221556, 0x00ffffff, "Micrel KSZ8031", 0x62cf, 0x3, kszphy_config_init, kszphy_probe,
        genphy_config_aneg, genphy_read_status, true, &ksz8021_type),
    ksz(0x00221510, 0x00fffff0, "Micrel KSZ8041", 0x62cf, 0x3, kszphy_config_init, kszphy_probe,
        genphy_config_aneg, genphy_read_status, true, &ksz8041_type),
    ksz(0x00221537, 0x00fffff0, "Micrel KSZ8041RNLI", 0x62cf, 0x3, kszphy_config_init, kszphy_probe,
        genphy_config_aneg, genphy_read_status, true, &ksz8041_type),
    ksz(0x00221550, 0x00fffff0, "Micrel KSZ8051", 0x62cf, 0x3, kszphy_config_init, kszphy_probe,
        genphy_config_aneg, genphy_read_status, true, &ksz8051_type),
    ksz(0x0022161a, 0x00ffffff, "Micrel KSZ8001 or KS8721", 0x22cf, 0x3, kszphy_config_init, kszphy_probe,
        genphy_config_aneg, genphy_read_status, true, &ksz8041_type),
    ksz(0x00221560, 0x00fffff0, "Micrel KSZ8081 or KSZ8091", 0x22cf, 0x3, kszphy_config_init, kszphy_probe,
        genphy_config_aneg, genphy_read_status, true, &ksz8081_type),
    ksz(0x00221570, 0x00fffff0, "Micrel KSZ8061", 0x22cf, 0x3, kszphy_config_init, nullptr, genphy_config_aneg,
        genphy_read_status, true, nullptr),
    ksz(0x00221610, 0x000ffffe, "Micrel KSZ9021 Gigabit PHY", 0x22ff, 0x3, ksz9021_config_init, nullptr,
        genphy_config_aneg, genphy_read_status, true, &ksz9021_type),
    ksz(0x00221620, 0x00fffff0, "Micrel KSZ9031 Gigabit PHY", 0x22ff, 0x3, ksz9031_config_init, nullptr,
        genphy_config_aneg, ksz9031_read_status, true, &ksz9021_type),
    ksz(0x000e7237, 0x00fffff0, "Micrel KSZ8873MLL Switch", 0x6000, 0x2, kszphy_config_init, nullptr,
        ksz8873mll_config_aneg, ksz8873mll_read_status, false, nullptr),
    ksz(0x00221430, 0x00fffff0, "Micrel KSZ886X Switch", 0x22cf, 0x3, kszphy_config_init, nullptr,
        genphy_config_aneg, genphy_read_status, false, nullptr),
};

int __init ksphy_init() {
  ksphy_driver[9].read_mmd_indirect = ksz9021_rd_mmd_phyreg;
  ksphy_driver[9].write_mmd_indirect = ksz9021_wr_mmd_phyreg;
  return phy_drivers_register(ksphy_driver, (int)ARRAY_SIZE(ksphy_driver));
}

}  // namespace

// After the PHY library (its bus type) and before the MAC drivers bind.
device_initcall(ksphy_init);
