// Atheros AR8030/8031/8032/8033/8035 PHYs: wake-on-LAN by magic packet,
// RGMII clock delays and smart-EEE from the board's platform data, the
// SGMII set-up of the AR8031/8033, and the hardware reset the AR8030/8032
// need after losing their link.
#include <veska/delay.h>
#include <veska/device.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/etherdevice.h>
#include <veska/gpio.h>
#include <veska/init.h>
#include <veska/mutex.h>
#include <veska/netdevice.h>
#include <veska/phy.h>
#include <veska/platform_data/phy-at803x.h>
#include <veska/slab.h>

namespace {

constexpr u32 AT803X_INTR_ENABLE = 0x12, AT803X_INTR_STATUS = 0x13, AT803X_SMART_SPEED = 0x14,
              AT803X_LED_CONTROL = 0x18, AT803X_DEBUG_ADDR = 0x1d, AT803X_DEBUG_DATA = 0x1e,
              AT803X_REG_CHIP_CONFIG = 0x1f;
constexpr u16 AT803X_INTR_ENABLE_WOL = 1u << 0, AT803X_INTR_ENABLE_INIT = 0xec00, AT803X_INTR_KEEP = 0x13ff;
constexpr u16 AT803X_BT_BX_REG_SEL = 0x8000;
// These are not direct registers: at803x_set_wol reaches them through phy_write_mmd_indirect, on
// device 3.
constexpr u32 AT803X_LOC_MAC_ADDR_0_15 = 0x804c, AT803X_LOC_MAC_ADDR_16_31 = 0x804b,
              AT803X_LOC_MAC_ADDR_32_47 = 0x804a;
constexpr u16 AT803X_DEBUG_REG_0 = 0x00, AT803X_DEBUG_REG_5 = 0x05;
// Both bits have the value 0x0100 but belong to different registers: the receive delay to debug
// register 0, the transmit delay to debug register 5.
constexpr u16 AT803X_DEBUG_RX_CLK_DLY_EN = 1u << 8, AT803X_DEBUG_TX_CLK_DLY_EN = 1u << 8;
// The mask leaves out bit 4, so ids 0x004dd064 and 0x004dd074 both match the AR8031 entry.
constexpr u32 AT803X_PHY_ID_8030 = 0x004dd076, AT803X_PHY_ID_8031 = 0x004dd074, AT803X_PHY_ID_8032 = 0x004dd023,
              AT803X_PHY_ID_8035 = 0x004dd072, AT803X_PHY_ID_MASK = 0xffffffef;

// Allocated zeroed by at803x_probe and released with the device, so a new PHY starts with no reset
// done and a previous speed of 0.
struct at803x_priv {
  bool phy_reset;  // reset once for the current loss of link
  // Null when the chip is not reset capable or the board describes no such line.
  gpio_desc *gpiod_reset;
  // The speed seen at the last delay fix-up; while it is unchanged the debug register is left
  // alone.
  int prev_speed;
};

// Carries register values across the hardware reset. at803x_context_save and
// at803x_context_restore must cover the same registers, or a setting is lost.
struct at803x_context {
  u16 bmcr, advertise, control1000, int_enable, smart_speed, led_control;
};

bool is_reset_capable(const phy_device *phy) {
  // This is the id of the matched driver entry, not the one read from the chip, so the bit ignored
  // by the id mask cannot upset the comparison.
  u32 id = phy->drv->phy_id;
  return id == AT803X_PHY_ID_8030 || id == AT803X_PHY_ID_8032;
}

// Debug registers sit behind an address and a data register: the pair of
// accesses must not interleave with another user of the bus.
int at803x_debug_reg_mask(phy_device *phy, u16 reg, u16 clear, u16 set) {
  // The bus lock is held over the whole sequence, which is why the bus operations are called
  // directly instead of phy_read and phy_write.
  mutex_guard g(&phy->bus->mdio_lock);
  int ret = phy->bus->write(phy->bus, phy->addr, AT803X_DEBUG_ADDR, reg);
  if (ret < 0) return ret;
  int val = phy->bus->read(phy->bus, phy->addr, AT803X_DEBUG_DATA);
  if (val < 0) return 0xffff;
  // Clearing comes before setting, so a bit in both masks ends up set. With clear 0xffff and set
  // 0x0100 the register becomes exactly 0x0100.
  val = (val & ~clear) | set;
  return phy->bus->write(phy->bus, phy->addr, AT803X_DEBUG_DATA, (u16)val);
}

void at803x_context_save(phy_device *phy, at803x_context *c) {
  c->bmcr = (u16)phy_read(phy, MII_BMCR);
  c->advertise = (u16)phy_read(phy, MII_ADVERTISE);
  c->control1000 = (u16)phy_read(phy, MII_CTRL1000);
  c->int_enable = (u16)phy_read(phy, AT803X_INTR_ENABLE);
  c->smart_speed = (u16)phy_read(phy, AT803X_SMART_SPEED);
  c->led_control = (u16)phy_read(phy, AT803X_LED_CONTROL);
}

void at803x_context_restore(phy_device *phy, const at803x_context *c) {
  (void)phy_write(phy, MII_BMCR, c->bmcr);
  (void)phy_write(phy, MII_ADVERTISE, c->advertise);
  (void)phy_write(phy, MII_CTRL1000, c->control1000);
  (void)phy_write(phy, AT803X_INTR_ENABLE, c->int_enable);
  (void)phy_write(phy, AT803X_SMART_SPEED, c->smart_speed);
  (void)phy_write(phy, AT803X_LED_CONTROL, c->led_control);
}

int at803x_set_wol(phy_device *phy, ethtool_wolinfo *wol) {
  net_device *ndev = phy->attached_dev;
  if (!ndev) return -ENODEV;
  int ret;
  if (wol->wolopts & WAKE_MAGIC) {
    const u8 *mac = ndev->dev_addr;
    // Rejects an all-zero or multicast address before any register is touched.
    if (!is_valid_ether_addr(mac)) return -EFAULT;
    static constexpr u32 regs[3] = {AT803X_LOC_MAC_ADDR_32_47, AT803X_LOC_MAC_ADDR_16_31, AT803X_LOC_MAC_ADDR_0_15};
    // Each register takes two address bytes, the earlier one in the high half: 00:11:22:33:44:55
    // puts 0x0011 in 0x804a, 0x2233 in 0x804b and 0x4455 in 0x804c.
    for (int i = 0; i < 3; i++) phy_write_mmd_indirect(phy, (int)regs[i], 3, phy->addr, (u32)(mac[2 * i] << 8 | mac[2 * i + 1]));
    int value = phy_read(phy, AT803X_INTR_ENABLE);
    if (value < 0) return value;
    // The address is written before this bit is set, so that wake-up is not armed against an old
    // address.
    ret = phy_write(phy, AT803X_INTR_ENABLE, (u16)(value | AT803X_INTR_ENABLE_WOL));
  } else {
    int value = phy_read(phy, AT803X_INTR_ENABLE);
    if (value < 0) return value;
    ret = phy_write(phy, AT803X_INTR_ENABLE, (u16)(value & ~AT803X_INTR_ENABLE_WOL));
  }
  if (ret == 0) (void)phy_read(phy, AT803X_INTR_STATUS);  // a pending wake-up status is stale now
  return ret;
}

void at803x_get_wol(phy_device *phy, ethtool_wolinfo *wol) {
  wol->supported = WAKE_MAGIC;
  wol->wolopts = 0;
  int value = phy_read(phy, AT803X_INTR_ENABLE);
  // A failed read leaves wolopts at 0: wake-up is reported as supported but off.
  if (value < 0) return;
  if (value & AT803X_INTR_ENABLE_WOL) wol->wolopts |= WAKE_MAGIC;
}

// Asleep, a PHY that must wake the board on a magic packet keeps
// receiving: it is isolated from the MAC instead of powered down.
int at803x_suspend(phy_device *phy) {
  mutex_guard g(&phy->lock);
  int wol = phy_read(phy, AT803X_INTR_ENABLE);
  int value = phy_read(phy, MII_BMCR);
  // A negative error must not be treated as register bits, so BMCR is written only if both reads
  // worked. The function returns 0 either way, so a bus error does not block the suspend.
  if (wol >= 0 && value >= 0) {
    value |= (wol & AT803X_INTR_ENABLE_WOL) ? BMCR_ISOLATE : BMCR_PDOWN;
    (void)phy_write(phy, MII_BMCR, (u16)value);
  }
  return 0;
}

int at803x_resume(phy_device *phy) {
  mutex_guard g(&phy->lock);
  int value = phy_read(phy, MII_BMCR);
  // Both bits are cleared because resume does not check which of them at803x_suspend had set.
  if (value >= 0) (void)phy_write(phy, MII_BMCR, (u16)(value & ~(BMCR_PDOWN | BMCR_ISOLATE)));
  return 0;
}

int at803x_probe(phy_device *phy) {
  device *dev = &phy->dev;
  auto *priv = (at803x_priv *)devm_kzalloc(dev, sizeof(at803x_priv), gfp_kernel);
  if (!priv) return -ENOMEM;
  if (is_reset_capable(phy)) {
    const at803x_platform_data *pdata = (const at803x_platform_data *)dev_get_platdata(dev);
    if (pdata && (pdata->flags & AT803X_PDATA_HAS_RESET_GPIO)) {
      // High is the idle level of this line: at803x_link_change_notify pulls it low to reset the
      // chip.
      int ret = devm_gpio_request_one(dev, pdata->reset_gpio, GPIOF_OUT_INIT_HIGH, "reset");
      if (ret) return ret;
    }
    // The descriptor is driven by logical value, and 0 means not in reset. A board without the
    // line yields null here, so only a real error fails the probe.
    gpio_desc *gpiod = devm_gpiod_get_optional(dev, "reset", GPIOD_OUT_LOW);
    if (IS_ERR(gpiod)) return (int)PTR_ERR(gpiod);
    priv->gpiod_reset = gpiod;
  }
  // Stored last, so a probe that fails does not publish its data; at803x_link_change_notify does
  // nothing without it.
  phy->priv = priv;
  return 0;
}

int at803x_config_init(phy_device *phy) {
  if (phy->drv->phy_id == AT803X_PHY_ID_8031 && phy->interface == PHY_INTERFACE_MODE_SGMII) {
    // Register 0 of the SGMII side is reached with the copper/fibre
    // selector cleared.
    int v = phy_read(phy, AT803X_REG_CHIP_CONFIG);
    if (v < 0) return v;
    int ret = phy_write(phy, AT803X_REG_CHIP_CONFIG, (u16)(v & ~AT803X_BT_BX_REG_SEL));
    if (ret < 0) return ret;
    ret = phy_write(phy, MII_BMCR, BMCR_ANENABLE);
    if (ret < 0) return ret;
    // The selector is set whatever v held before, so that the generic set-up below works on the
    // copper registers.
    ret = phy_write(phy, AT803X_REG_CHIP_CONFIG, (u16)(v | AT803X_BT_BX_REG_SEL));
    if (ret < 0) return ret;
  }
  int ret = genphy_config_init(phy);
  if (ret < 0) return ret;
  if (phy->interface == PHY_INTERFACE_MODE_RGMII_TXID) {
    // The clear mask 0xffff replaces the whole register with 0x0100. If platform data exists, its
    // transmit delay flag decides this bit again further down.
    ret = at803x_debug_reg_mask(phy, AT803X_DEBUG_REG_5, 0xffff, AT803X_DEBUG_TX_CLK_DLY_EN);
    if (ret < 0) return ret;
  }
  const at803x_platform_data *pdata = (const at803x_platform_data *)dev_get_platdata(&phy->dev);
  if (!pdata) return 0;
  if ((pdata->flags & AT803X_PDATA_DISABLE_SMARTEEE) && phy->is_c45) {
    phy_write_mmd_indirect(phy, 0x805d, 3, phy->addr, 0x1000);
    phy_write_mmd_indirect(phy, 0x3c, 7, phy->addr, 0);
  }
  (void)at803x_debug_reg_mask(phy, AT803X_DEBUG_REG_0, AT803X_DEBUG_RX_CLK_DLY_EN,
                              (pdata->flags & AT803X_PDATA_RXCLK_DELAY) ? AT803X_DEBUG_RX_CLK_DLY_EN : 0);
  (void)at803x_debug_reg_mask(phy, AT803X_DEBUG_REG_5, AT803X_DEBUG_TX_CLK_DLY_EN,
                              (pdata->flags & AT803X_PDATA_TXCLK_DELAY) ? AT803X_DEBUG_TX_CLK_DLY_EN : 0);
  return 0;
}

int at803x_ack_interrupt(phy_device *phy) {
  // The read itself is the acknowledgement; the value matters only as an error.
  int err = phy_read(phy, AT803X_INTR_STATUS);
  return err < 0 ? err : 0;
}

int at803x_config_intr(phy_device *phy) {
  int value = phy_read(phy, AT803X_INTR_ENABLE);
  if (value < 0) return value;
  // Enabling keeps the bits outside AT803X_INTR_ENABLE_INIT, among them the wake-on-LAN bit:
  // 0x0001 becomes 0xec01.
  if (phy->interrupts == PHY_INTERRUPT_ENABLED)
    return phy_write(phy, AT803X_INTR_ENABLE, (u16)((value & AT803X_INTR_KEEP) | AT803X_INTR_ENABLE_INIT));
  return phy_write(phy, AT803X_INTR_ENABLE, 0);
}

// The AR8030 and AR8032 can wedge after losing their link: each loss gets
// one hardware reset, with the registers the reset clears put back.
void at803x_link_change_notify(phy_device *phy) {
  at803x_priv *priv = (at803x_priv *)phy->priv;
  const at803x_platform_data *pdata = (const at803x_platform_data *)dev_get_platdata(&phy->dev);
  if (!priv) return;
  bool has_gpio = pdata && (pdata->flags & AT803X_PDATA_HAS_RESET_GPIO);
  if (phy->state == PHY_NOLINK) {
    // The flag lets the first notification without a link do the reset and blocks repeats until a
    // notification in another state clears it. If both kinds of reset line exist, the platform
    // data GPIO is the one used.
    if ((priv->gpiod_reset || has_gpio) && !priv->phy_reset) {
      at803x_context ctx;
      at803x_context_save(phy, &ctx);
      if (has_gpio) {
        gpio_set_value(pdata->reset_gpio, 0);
        msleep(1);
        gpio_set_value(pdata->reset_gpio, 1);
      } else {
        gpiod_set_value(priv->gpiod_reset, 1);
        msleep(1);
        gpiod_set_value(priv->gpiod_reset, 0);
      }
      // Gives the chip time to come out of reset before its registers are written.
      msleep(1);
      at803x_context_restore(phy, &ctx);
      priv->phy_reset = true;
    }
  } else {
    priv->phy_reset = false;
  }
  // The transmit delay follows the speed: a change from 1000 to 100 sets bit 8 of debug register
  // 5, and the change back clears it. Any other speed is only remembered.
  if (pdata && (pdata->flags & AT803X_PDATA_FIXUP_SPEED) && phy->speed != priv->prev_speed) {
    if (phy->speed == SPEED_10 || phy->speed == SPEED_100)
      (void)at803x_debug_reg_mask(phy, AT803X_DEBUG_REG_5, 0, AT803X_DEBUG_TX_CLK_DLY_EN);
    else if (phy->speed == SPEED_1000)
      (void)at803x_debug_reg_mask(phy, AT803X_DEBUG_REG_5, AT803X_DEBUG_TX_CLK_DLY_EN, 0);
    priv->prev_speed = phy->speed;
  }
}

// Pass reset as true only for ids that is_reset_capable accepts, because at803x_probe looks up a
// reset line for those alone.
constexpr phy_driver at803x(u32 id, const char *name, bool reset) {
  phy_driver d = {};
  d.phy_id = id;
  d.name = name;
  d.phy_id_mask = AT803X_PHY_ID_MASK;
  d.features = 0x2ff;
  d.flags = PHY_HAS_INTERRUPT;
  d.probe = at803x_probe;
  d.config_init = at803x_config_init;
  d.set_wol = at803x_set_wol;
  d.get_wol = at803x_get_wol;
  d.suspend = at803x_suspend;
  d.resume = at803x_resume;
  d.config_aneg = genphy_config_aneg;
  d.read_status = genphy_read_status;
  d.ack_interrupt = at803x_ack_interrupt;
  d.config_intr = at803x_config_intr;
  d.link_change_notify = reset ? at803x_link_change_notify : nullptr;
  return d;
}

phy_driver at803x_driver[] = {
    at803x(AT803X_PHY_ID_8035, "Atheros 8035 ethernet", false),
    at803x(AT803X_PHY_ID_8030, "Atheros 8030 ethernet", true),
    at803x(AT803X_PHY_ID_8031, "Atheros 8031/8033 ethernet", false),
    at803x(AT803X_PHY_ID_8032, "Atheros 8032 ethernet", true),
};

int __init at803x_init() { return phy_drivers_register(at803x_driver, (int)ARRAY_SIZE(at803x_driver)); }

}  // namespace

// After the PHY library (its bus type) and before the MAC drivers bind.
device_initcall(at803x_init);
