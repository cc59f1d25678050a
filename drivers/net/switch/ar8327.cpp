// The AR8327 and AR8337 chip operations of the AR8xxx core: hardware init
// from the device tree's register values or the board's record (pads,
// CPU-side ports, LED rules, SerDes), port set-up, the VLAN and address
// tables, mirroring, per-port EEE and IGMP snooping, the address-table age
// time and the internal PHYs' fix-ups by chip revision.
#include <veska/delay.h>
#include <veska/device.h>
#include <veska/errno.h>
#include <veska/kstrtox.h>
#include <veska/leds.h>
#include <veska/sprintf.h>
#include <veska/workqueue.h>
#include <veska/of.h>
#include <veska/phy.h>
#include <veska/platform_data/ar8327.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/string.h>

#include "ar8216.h"

namespace {

// Settings reach the chip in two stages. Hardware init fills a zeroed record, chip_data, from the
// device tree or the board and writes the pad, strap and SerDes registers, while the status words
// of ports 0 and 6 wait in the record for port init. Later attribute calls mostly change software
// state, which the apply step and the VLAN and port hooks turn into register values; the IGMP
// attributes write registers at once under reg_mutex. LED callbacks record a pattern and queue a
// work item, which does the register write. The two chip tables at the end hand these functions to
// the core.
constexpr u32 AR8327_REG_PAD0_MODE = 0x004, AR8327_REG_PAD5_MODE = 0x008, AR8327_REG_PAD6_MODE = 0x00c,
              AR8327_REG_POWER_ON_STRIP = 0x010, AR8327_REG_MODULE_EN = 0x030,
              AR8327_REG_LED_CTRL0 = 0x050, AR8327_REG_MAX_FRAME_SIZE = 0x078, AR8327_REG_SERDES_CTRL = 0x0e0,
              AR8327_REG_EEE_CTRL = 0x100, AR8327_REG_FRAME_ACK_CTRL0 = 0x210, AR8327_REG_FRAME_ACK_CTRL1 = 0x214,
              AR8327_REG_ATU_FUNC = 0x60c, AR8327_REG_VTU_FUNC0 = 0x610, AR8327_REG_VTU_FUNC1 = 0x614,
              AR8327_REG_ARL_CTRL = 0x618, AR8327_REG_FWD_CTRL0 = 0x620, AR8327_REG_FWD_CTRL1 = 0x624;
constexpr u32 POWER_ON_STRIP_POWER_ON_SEL = 1u << 31, POWER_ON_STRIP_LED_OPEN_EN = 1u << 24,
              POWER_ON_STRIP_SERDES_AEN = 1u << 7;
// Writing the busy bit along with an operation starts it, and the bit reads back as 0 once the
// table is free for the next one. The address-table constants below work the same way.
constexpr u32 VTU_FUNC1_BUSY = 1u << 31, VTU_FUNC_OP_FLUSH = 1, VTU_FUNC_OP_LOAD = 2;
constexpr u32 ATU_FUNC_BUSY = 1u << 31, ATU_FUNC_OP_FLUSH = 1, ATU_FUNC_OP_FLUSH_PORT = 5;
constexpr int NUM_PORTS = 7, NUM_PHYS = 5;

// The stride differs by register group: one word for status and header, 8 bytes for the VLAN and
// HOL pairs, 12 bytes for lookup. Port 6's lookup register is thus 0x660 + 72 = 0x6a8.
u32 port_status_reg(int p) { return 0x07c + 4 * (u32)p; }
u32 port_header_reg(int p) { return 0x09c + 4 * (u32)p; }
u32 port_vlan0_reg(int p) { return 0x420 + 8 * (u32)p; }
u32 port_vlan1_reg(int p) { return 0x424 + 8 * (u32)p; }
u32 port_lookup_reg(int p) { return 0x660 + 12 * (u32)p; }
// Gives the first word of a port's pair; the mirroring code adds 4 to reach the second.
u32 port_hol_reg(int p) { return 0x970 + 8 * (u32)p; }

}  // namespace

// One LED of the switch's LED-control registers.
struct ar8327_led_dev {
  // Embedded, not pointed to: the class callbacks get back to the whole record with container_of.
  led_classdev cdev;
  ar8xxx_switch *sw_priv;
  // Ranges from 0 to 14; leds_init drops entries outside that range, and led_field relies on it.
  u8 led_num;
  u8 active_low;
  // Taken from the board and not changed later. 0 gives the LED its enable_hw_mode file, so
  // creation and removal of the file both test this field and not enable_hw_mode, which changes at
  // run time.
  int mode;
  // The value the sysfs file reports. A brightness or blink request clears it, since either takes
  // the LED away from the hardware rules.
  u8 enable_hw_mode;
  // Guards pattern between the callbacks and the work item. It is released before reg_mutex is
  // taken, so the two locks are not nested.
  mutex mutex;
  work_item led_work;
  int pattern;  // 0 off, 1 blink, 2 on, 3 the hardware's own rules
  // A private copy that cdev.name points to, so it must live as long as the class device. Longer
  // board names are cut to 31 characters.
  char name[32];
};

namespace {

struct ar8327_chip_data {
  // Held from hardware init until ar8327_init_port writes it, as is port6_status, so the two ports
  // are not started before their set-up.
  u32 port0_status;
  u32 port6_status;
  // Has room for every board entry, but only the first num_leds slots are filled, because failed
  // LEDs leave no gap.
  ar8327_led_dev **leds;
  unsigned num_leds;
  // Indexed by PHY, not port: port n uses slot n - 1, so port 5 is slot 4.
  u8 eee[NUM_PHYS];
};

ar8327_chip_data *data_of(ar8xxx_switch *priv) { return (ar8327_chip_data *)priv->chip_data; }

constexpr int LED_PATTERN_OFF = 0, LED_PATTERN_BLINK = 1, LED_PATTERN_ON = 2, LED_PATTERN_RULE = 3;

// The 2-bit control field of LED n: register and shift.
void led_field(unsigned n, u32 *reg, unsigned *shift) {
  // LEDs 0-2 and 12-14 share three registers, in the lower and the upper half, and LEDs 3-11 are
  // packed into the fourth. LED 1 is at 0x54 shift 14, LED 5 at 0x5c shift 12, LED 13 at 0x54
  // shift 30.
  if (n < 3) {
    *reg = 0x50 + 4 * n, *shift = 14;
  } else if (n < 12) {
    *reg = 0x5c, *shift = 8 + 2 * (n - 3);
  } else {
    *reg = 0x50 + 4 * (n - 12), *shift = 30;
  }
}

// Changes two bits of a register that holds other LEDs' fields or rule bits, so the read and the
// write must stay together under reg_mutex. The pattern must be 0 to 3; the -1 used during set-up
// would spill over the neighbouring bits.
void led_write_pattern(ar8327_led_dev *aled, int pattern) {
  u32 reg;
  unsigned shift;
  led_field(aled->led_num, &reg, &shift);
  mutex_guard g(&aled->sw_priv->reg_mutex);
  (void)ar8xxx_rmw(aled->sw_priv, reg, 3u << shift, (u32)pattern << shift);
}

void led_work_func(work_item *work) {
  ar8327_led_dev *aled = container_of(work, ar8327_led_dev, led_work);
  int pattern;
  {
    // The pattern is copied out in a short scope so that the lock is free again before the
    // register access. If several requests came in before the work ran, the last one is written.
    mutex_guard g(&aled->mutex);
    pattern = aled->pattern;
  }
  led_write_pattern(aled, pattern);
}

void led_schedule(ar8327_led_dev *aled, int pattern) {
  {
    mutex_guard g(&aled->mutex);
    // An unchanged pattern queues nothing, which saves a bus access when a trigger repeats itself.
    // New records start at -1 so that the first request is not mistaken for a repeat.
    if (aled->pattern == pattern) return;
    aled->pattern = pattern;
  }
  (void)schedule_work(&aled->led_work);
}

void led_brightness_set(led_classdev *cdev, unsigned brightness) {
  ar8327_led_dev *aled = container_of(cdev, ar8327_led_dev, cdev);
  aled->enable_hw_mode = 0;
  // The chip knows pin levels, not light, so active_low flips the request: brightness 255 on an
  // active-low LED gives true != true, which is off. Any non-zero brightness counts as full, as
  // there is no dimming.
  bool on = (brightness != 0) != (aled->active_low != 0);
  led_schedule(aled, on ? LED_PATTERN_ON : LED_PATTERN_OFF);
}

int led_blink_set(led_classdev *cdev, unsigned long *delay_on, unsigned long *delay_off) {
  ar8327_led_dev *aled = container_of(cdev, ar8327_led_dev, cdev);
  // Two zeros mean that the caller leaves the rate to the driver, which reports 125 ms back
  // through the pointers.
  if (*delay_on == 0 && *delay_off == 0) *delay_on = *delay_off = 125;
  // The pattern field has a single blink rate, so another rate is refused before any state
  // changes.
  if (*delay_on != 125 || *delay_off != 125) return -EINVAL;
  aled->enable_hw_mode = 0;
  led_schedule(aled, LED_PATTERN_BLINK);
  return 0;
}

ssize_t hw_mode_show(device *dev, device_attribute *, char *buf) {
  auto *cdev = (led_classdev *)dev_get_drvdata(dev);
  ar8327_led_dev *aled = container_of(cdev, ar8327_led_dev, cdev);
  return snprintf(buf, 4096, "%d\n", aled->enable_hw_mode);
}

ssize_t hw_mode_store(device *dev, device_attribute *, const char *buf, size_t size) {
  auto *cdev = (led_classdev *)dev_get_drvdata(dev);
  ar8327_led_dev *aled = container_of(cdev, ar8327_led_dev, cdev);
  char copy[8];
  // The buffer takes at most 7 characters plus the terminator. Longer input is cut before parsing,
  // while the return value still counts the full size so that the writer does not send the rest
  // again.
  size_t n = size < sizeof copy - 1 ? size : sizeof copy - 1;
  memcpy(copy, buf, n);
  copy[n] = 0;
  u8 v;
  // A parse error leaves mode and pattern as they were. Numbers from 1 to 255 all count as on.
  if (kstrtou8(copy, 10, &v)) return -EINVAL;
  aled->enable_hw_mode = v != 0;
  // Leaving hardware mode switches the LED to pattern off, not back to an earlier brightness; a
  // later brightness or blink request sets it anew.
  led_schedule(aled, v ? LED_PATTERN_RULE : LED_PATTERN_OFF);
  return (ssize_t)size;
}

constinit device_attribute dev_attr_enable_hw_mode = {{"enable_hw_mode", 0644}, hw_mode_show, hw_mode_store};

void led_destroy(ar8327_led_dev *aled) {
  if (aled->mode == 0) device_remove_file(aled->cdev.dev, &dev_attr_enable_hw_mode);
  // Unregistering comes before the cancel, so that no class callback can queue the work again
  // afterwards. The record is freed last because the work item lives inside it.
  led_classdev_unregister(&aled->cdev);
  (void)cancel_work_sync(&aled->led_work);
  kfree(aled);
}

// The board's LEDs: a record and an LED class device each; one that fails
// is left out.
int leds_init(ar8xxx_switch *priv, const ar8327_platform_data *pdata) {
  ar8327_chip_data *data = data_of(priv);
  // A board without LEDs is no error; data->leds stays null and cleanup has nothing to destroy.
  if (!pdata->num_leds || !pdata->leds) return 0;
  data->leds = (ar8327_led_dev **)kzalloc(sizeof(ar8327_led_dev *) * pdata->num_leds, GFP_KERNEL);
  if (!data->leds) return -ENOMEM;
  // The LEDs hang below the PHY device only if it is already registered; otherwise they are
  // registered without a parent.
  device *parent = priv->phy && device_is_registered(&priv->phy->dev) ? &priv->phy->dev : nullptr;
  for (unsigned i = 0; i < pdata->num_leds; i++) {
    const ar8327_led_info *info = &pdata->leds[i];
    if (!info->name || info->led_num < 0 || info->led_num >= 15) continue;
    auto *aled = (ar8327_led_dev *)kzalloc(sizeof(ar8327_led_dev), GFP_KERNEL);
    if (!aled) continue;
    aled->sw_priv = priv;
    aled->led_num = (u8)info->led_num;
    aled->active_low = info->active_low;
    aled->mode = info->mode;
    aled->enable_hw_mode = info->mode == 0;
    // Matches no real pattern, so a request arriving during registration is queued in any case.
    aled->pattern = -1;
    strlcpy(aled->name, info->name, sizeof aled->name);
    aled->cdev.name = aled->name;
    aled->cdev.brightness_set = led_brightness_set;
    aled->cdev.blink_set = led_blink_set;
    aled->cdev.default_trigger = info->default_trigger;
    // The mutex and the work item must be ready before registration, since from then on the class
    // can call brightness_set and blink_set.
    mutex_init(&aled->mutex);
    INIT_WORK(&aled->led_work, led_work_func);
    if (led_classdev_register(parent, &aled->cdev)) {
      kfree(aled);
      continue;
    }
    // An LED whose sysfs file cannot be made is unregistered again, so a listed mode 0 LED has its
    // file and led_destroy can remove it without a check.
    if (aled->mode == 0 && device_create_file(aled->cdev.dev, &dev_attr_enable_hw_mode)) {
      led_classdev_unregister(&aled->cdev);
      kfree(aled);
      continue;
    }
    // Counted only after every step has worked, which keeps the list dense for the loop below and
    // for cleanup.
    data->leds[data->num_leds++] = aled;
  }
  // Brings the registers in line with the starting state, written directly and without the work
  // item: mode 0 LEDs begin under the hardware rules, the others at pattern off.
  for (unsigned i = 0; i < data->num_leds; i++) {
    ar8327_led_dev *aled = data->leds[i];
    aled->pattern = aled->enable_hw_mode ? LED_PATTERN_RULE : LED_PATTERN_OFF;
    led_write_pattern(aled, aled->pattern);
  }
  return 0;
}

}  // namespace

// Builds the register value for one pad from the board's record. A missing record or an unknown
// mode gives 0, so callers can write the result without checking.
u32 ar8327_pad_value(const ar8327_pad_cfg *cfg) {
  if (!cfg) return 0;
  u32 t = 0;
  switch (cfg->mode) {
    case AR8327_PAD_MAC2MAC_MII:
      // Each mode has its own enable bit with the clock-select bits beside it. MII with both
      // clocks selected gives 4 + 1 + 2 = 7; the same choice for GMII gives 0x70.
      t = 4 + (cfg->rxclk_sel ? 1 : 0) + (cfg->txclk_sel ? 2 : 0);
      break;
    case AR8327_PAD_MAC2MAC_GMII:
      t = 0x40 + (cfg->rxclk_sel ? 0x10 : 0) + (cfg->txclk_sel ? 0x20 : 0);
      break;
    case AR8327_PAD_MAC_SGMII:
      // The delay selectors go in whether or not the delays are enabled. With txclk_delay_sel 1,
      // rxclk_delay_sel 2 and both enables set the result is 0x400000 + 0x200000 + 0x1000080 +
      // 0x2000000 = 0x3600080.
      t = (u32)cfg->txclk_delay_sel << 22 | (u32)cfg->rxclk_delay_sel << 20;
      if (cfg->txclk_delay_en)
        t |= 0x1000080;
      else
        t += 0x80;
      if (cfg->rxclk_delay_en) t |= 0x2000000;
      if (cfg->sgmii_delay_en) t |= 0x80000;
      break;
    case AR8327_PAD_MAC2PHY_MII:
      t = 0x400 + (cfg->rxclk_sel ? 0x100 : 0) + (cfg->txclk_sel ? 0x200 : 0);
      break;
    case AR8327_PAD_MAC2PHY_GMII:
      t = 0x4000 + (cfg->rxclk_sel ? 0x1000 : 0) + (cfg->pipe_rxclk_sel ? 0x800 : 0) + (cfg->txclk_sel ? 0x2000 : 0);
      break;
    case AR8327_PAD_MAC_RGMII:
      // Uses the same delay positions as SGMII, but with the enable at bit 26 in place of bit 7,
      // and sgmii_delay_en is ignored.
      t = (u32)cfg->txclk_delay_sel << 22 | (u32)cfg->rxclk_delay_sel << 20 |
          (cfg->txclk_delay_en ? 0x5000000u : 0x4000000u);
      if (cfg->rxclk_delay_en) t |= 0x2000000;
      break;
    case AR8327_PAD_PHY_GMII: t = 0x10000; break;
    case AR8327_PAD_PHY_RGMII: t = 0x20000; break;
    case AR8327_PAD_PHY_MII: t = 0x40000; break;
    default: t = 0; break;
  }
  return t;
}

namespace {

u32 port_cfg_status(const ar8327_port_cfg *cfg) {
  // Without the force flag the port follows its link by itself (bit 9), and speed, duplex and
  // pause from the board are ignored.
  if (!(cfg->force_link & AR8327_PORT_FORCE)) return 0x200;
  // A forced port starts with both MAC directions on. Speed 2 with full duplex and both pauses
  // gives 0x0c + 0x10 + 0x20 + 0x40 + 2 = 0x7e.
  u32 t = 0x0c;
  if (cfg->flags & AR8327_PORT_TXPAUSE) t |= 0x10;
  if (cfg->flags & AR8327_PORT_RXPAUSE) t |= 0x20;
  if (cfg->flags & AR8327_PORT_DUPLEX) t |= 0x40;
  t |= (u32)(cfg->speed & 3);
  return t;
}

// Selects the register writes by chip revision and applies them to one internal PHY; revisions not
// listed are left as they are.
void ar8327_phy_fixup(ar8xxx_switch *priv, int phy) {
  switch (priv->chip_rev) {
    case 1:
      ar8xxx_phy_dbg_write(priv, phy, 0x00, 0x02ea);
      ar8xxx_phy_dbg_write(priv, phy, 0x3d, 0x68a0);
      break;
    case 2:
      ar8xxx_phy_mmd_write(priv, phy, 7, 0x3c, 0);
      break;
    case 4:
      ar8xxx_phy_mmd_write(priv, phy, 3, 0x800d, 0x803f);
      ar8xxx_phy_dbg_write(priv, phy, 0x3d, 0x6860);
      ar8xxx_phy_dbg_write(priv, phy, 0x05, 0x2c46);
      ar8xxx_phy_dbg_write(priv, phy, 0x3c, 0x6000);
      break;
    default:
      break;
  }
}

}  // namespace

int ar8327_hw_config_of(ar8xxx_switch *priv, device_node *np) {
  int len = 0;
  const void *p = of_get_property(np, "qca,ar8327-initvals", &len);
  // One pair needs 8 bytes, so a shorter or absent property fails hardware init.
  if (!p || len < 8) return -EINVAL;
  ar8327_chip_data *data = data_of(priv);
  // (register, value) pairs; an odd trailing cell is no pair.
  for (int i = 0; i + 1 < len / 4; i += 2) {
    u32 reg = of_read_cell_at(p, i), val = of_read_cell_at(p, i + 1);
    // The status words of ports 0 and 6 are kept back for ar8327_init_port, whatever their place
    // in the list. All other pairs are written at once, in the order of the property, so that
    // order matters.
    if (reg == port_status_reg(0))
      data->port0_status = val;
    else if (reg == port_status_reg(6))
      data->port6_status = val;
    else
      ar8xxx_write(priv, reg, val);
  }
  return 0;
}

int ar8327_hw_config_pdata(ar8xxx_switch *priv, const ar8327_platform_data *pdata) {
  if (!pdata) return -EINVAL;
  ar8327_chip_data *data = data_of(priv);
  // Link polling is set on this path alone; the device-tree path leaves the hook untouched.
  priv->get_port_link = pdata->get_port_link;
  data->port0_status = port_cfg_status(&pdata->port0_cfg);
  data->port6_status = port_cfg_status(&pdata->port6_cfg);
  u32 t = ar8327_pad_value(pdata->pad0_cfg);
  // Bit 31 is for the AR8337 and is on unless the board opts out. The pointer is tested again
  // because ar8327_pad_value accepts null and this access does not.
  if (priv->chip_ver == AR8XXX_VER_AR8337 && pdata->pad0_cfg && !pdata->pad0_cfg->mac06_exchange_dis)
    t |= 1u << 31;
  ar8xxx_write(priv, AR8327_REG_PAD0_MODE, t);
  ar8xxx_write(priv, AR8327_REG_PAD5_MODE, ar8327_pad_value(pdata->pad5_cfg));
  ar8xxx_write(priv, AR8327_REG_PAD6_MODE, ar8327_pad_value(pdata->pad6_cfg));
  // The strap register is read once and written once below. The LED and SerDes blocks each edit
  // new_pos, and both compare against or build on this one reading.
  u32 pos = ar8xxx_read(priv, AR8327_REG_POWER_ON_STRIP), new_pos = pos;
  if (const ar8327_led_cfg *led = pdata->led_cfg) {
    ar8xxx_write(priv, AR8327_REG_LED_CTRL0 + 0, led->led_ctrl0);
    ar8xxx_write(priv, AR8327_REG_LED_CTRL0 + 4, led->led_ctrl1);
    ar8xxx_write(priv, AR8327_REG_LED_CTRL0 + 8, led->led_ctrl2);
    ar8xxx_write(priv, AR8327_REG_LED_CTRL0 + 12, led->led_ctrl3);
    if (led->open_drain)
      new_pos |= POWER_ON_STRIP_LED_OPEN_EN;
    else
      new_pos &= ~POWER_ON_STRIP_LED_OPEN_EN;
    // The select bit is added only if the open-drain setting differs from what the chip reported.
    // This test precedes the SerDes block, so a SerDes change alone does not set it.
    if (new_pos != pos) new_pos |= POWER_ON_STRIP_POWER_ON_SEL;
  }
  if (const ar8327_sgmii_cfg *sg = pdata->sgmii_cfg) {
    u32 ctrl = sg->sgmii_ctrl;
    // Bits 1 to 3 are decided by the chip revision and override the board's value: set on revision
    // 1, cleared on the others.
    if (priv->chip_rev == 1)
      ctrl |= 0x0e;
    else
      ctrl &= ~0x0eu;
    ar8xxx_write(priv, AR8327_REG_SERDES_CTRL, ctrl);
    // The register bit has the opposite sense of the board's flag: serdes_aen set clears it.
    if (sg->serdes_aen)
      new_pos &= ~POWER_ON_STRIP_SERDES_AEN;
    else
      new_pos |= POWER_ON_STRIP_SERDES_AEN;
  }
  ar8xxx_write(priv, AR8327_REG_POWER_ON_STRIP, new_pos);
  // Comes last because the board's LED control words above cover the same registers as the pattern
  // fields, and would overwrite them.
  return leds_init(priv, pdata);
}

namespace {

int ar8327_hw_init(ar8xxx_switch *priv) {
  // Zeroed memory matters: status words a device tree does not list stay 0, and the LED list
  // starts empty.
  priv->chip_data = kzalloc(sizeof(ar8327_chip_data), GFP_KERNEL);
  if (!priv->chip_data) return -ENOMEM;
  int ret;
  // A device-tree node wins, and board data is then not looked at, which also means no LEDs are
  // made here. With no PHY at all the board path gets null and returns -EINVAL.
  if (priv->phy && priv->phy->dev.of_node)
    ret = ar8327_hw_config_of(priv, priv->phy->dev.of_node);
  else
    ret = ar8327_hw_config_pdata(priv, priv->phy ? (const ar8327_platform_data *)priv->phy->dev.platform_data : nullptr);
  if (ret) return ret;
  ar8xxx_phy_init(priv);
  return 0;
}

void ar8327_cleanup(ar8xxx_switch *priv) {
  ar8327_chip_data *data = data_of(priv);
  if (!data) return;
  for (unsigned i = 0; i < data->num_leds; i++) led_destroy(data->leds[i]);
  kfree(data->leds);
  // The pointer and the count are reset so that a second call finds no LEDs. The function also
  // copes with a hardware init that got no record.
  data->leds = nullptr;
  data->num_leds = 0;
}

void ar8327_init_globals(ar8xxx_switch *priv) {
  // The mirror field, bits 4-7, starts at 15, the value ar8327_set_mirror_regs uses for no monitor
  // port.
  ar8xxx_write(priv, AR8327_REG_FWD_CTRL0, 0x4f0);
  // One bit for each of the seven ports in three bytes. The IGMP bits start at bit 24 and are
  // clear here, so snooping begins switched off.
  ar8xxx_write(priv, AR8327_REG_FWD_CTRL1, 0x7f7f7f);
  (void)ar8xxx_rmw(priv, AR8327_REG_MAX_FRAME_SIZE, 0x3fff, 9028);
  ar8xxx_reg_set(priv, AR8327_REG_MODULE_EN, 1);
  // EEE starts disabled on all PHYs; the next apply carries that into the chip.
  memset(data_of(priv)->eee, 0, sizeof data_of(priv)->eee);
}

// Ports 0 and 6 get the words saved by hardware init; the five PHY ports sleep 100 ms each, so a
// full pass takes at least half a second and needs a context that may sleep.
void ar8327_init_port(ar8xxx_switch *priv, int port) {
  ar8327_chip_data *data = data_of(priv);
  if (port == 0) {
    ar8xxx_write(priv, port_status_reg(port), data->port0_status);
  } else if (port == 6) {
    ar8xxx_write(priv, port_status_reg(port), data->port6_status);
  } else {
    // The PHY ports restart their link state from a 100 ms hold at 0.
    ar8xxx_write(priv, port_status_reg(port), 0);
    msleep(100);
    ar8xxx_write(priv, port_status_reg(port), 0x1200);
  }
  ar8xxx_write(priv, port_header_reg(port), 0);
  ar8xxx_write(priv, port_vlan0_reg(port), 0);
  ar8xxx_write(priv, port_vlan1_reg(port), 0x3000);
  ar8xxx_write(priv, port_lookup_reg(port), 0x140000);
}

void ar8327_setup_port(ar8xxx_switch *priv, int port, u32 members) {
  u32 pvid = priv->vlan_id[priv->pvid[port]];
  // pvid[] holds a VLAN table index, so the real ID comes from vlan_id[]. It fills both halves of
  // the register: ID 5 gives 0x00050005.
  ar8xxx_write(priv, port_vlan0_reg(port), pvid | pvid << 16);
  ar8xxx_write(priv, port_vlan1_reg(port), 0x40 | (priv->vlan ? 0u : 3u) << 12);
  // The low bits list the ports this one may send to, and bits 8-9 turn VLAN checking on. Members
  // 0x21 with VLANs enabled give 0x140321, and 0x140021 without.
  ar8xxx_write(priv, port_lookup_reg(port), members | 0x140000 | (priv->vlan ? 3u : 0u) << 8);
}

u32 ar8327_read_port_status(ar8xxx_switch *priv, int port) {
  u32 t = ar8xxx_read(priv, port_status_reg(port));
  // With autonegotiation and link the pause bits are the negotiated ones.
  if ((t & 0x300) == 0x300) t = (t & ~0x30u) | ((t >> 6) & 0x30);
  return t;
}

u32 ar8327_read_port_eee_status(ar8xxx_switch *priv, int port) {
  // Ports 0 and 6 have no internal PHY, so they report no EEE modes.
  if (port < 1 || port > 5) return 0;
  u16 t = ar8xxx_phy_mmd_read(priv, port - 1, 7, 0x8000);
  u32 eee = 0;
  // Translates the PHY's EEE bits to the link-mode bits of ethtool. A reading of 0x06, 100 and
  // 1000 Mbit/s full duplex, becomes 0x28.
  if (t & 0x02) eee |= 0x08;
  if (t & 0x04) eee |= 0x20;
  if (t & 0x08) eee |= 0x1000;
  if (t & 0x10) eee |= 0x20000;
  if (t & 0x20) eee |= 0x40000;
  if (t & 0x40) eee |= 0x80000;
  return eee;
}

int ar8327_atu_flush(ar8xxx_switch *priv) {
  // The previous operation must end before a new one is written. The flush itself is only started
  // here; the next table operation waits for it.
  int ret = ar8216_wait_bit(priv, AR8327_REG_ATU_FUNC, ATU_FUNC_BUSY, 0);
  if (!ret) ar8xxx_write(priv, AR8327_REG_ATU_FUNC, ATU_FUNC_OP_FLUSH | ATU_FUNC_BUSY);
  return ret;
}

int ar8327_atu_flush_port(ar8xxx_switch *priv, int port) {
  int ret = ar8216_wait_bit(priv, AR8327_REG_ATU_FUNC, ATU_FUNC_BUSY, 0);
  // The port number sits above the operation code: port 3 writes 0x80000305.
  if (!ret) ar8xxx_write(priv, AR8327_REG_ATU_FUNC, (u32)port << 8 | ATU_FUNC_OP_FLUSH_PORT | ATU_FUNC_BUSY);
  return ret;
}

void vtu_op(ar8xxx_switch *priv, u32 op, u32 val) {
  // A timeout drops the operation without a report, since the hooks built on this return nothing.
  if (ar8216_wait_bit(priv, (int)AR8327_REG_VTU_FUNC1, VTU_FUNC1_BUSY, 0)) return;
  // The entry's data must be in place before the write to the second register starts the load. A
  // flush needs no data.
  if ((op & 7) == VTU_FUNC_OP_LOAD) ar8xxx_write(priv, AR8327_REG_VTU_FUNC0, val);
  ar8xxx_write(priv, AR8327_REG_VTU_FUNC1, op | VTU_FUNC1_BUSY);
}

void ar8327_vtu_flush(ar8xxx_switch *priv) { vtu_op(priv, VTU_FUNC_OP_FLUSH, 0); }

// Gives each port two bits, from bit 4 up: 3 not a member, 0 leave tags alone, 1 untagged, 2
// tagged. With VLANs on, port 0 tagged, port 1 untagged and the rest outside, the value is
// 0x1bff60.
void ar8327_vtu_load_vlan(ar8xxx_switch *priv, u32 vid, u32 port_mask) {
  u32 val = 0x180000;
  for (int i = 0; i < NUM_PORTS; i++) {
    u32 mode;
    if (!(port_mask & (1u << i)))
      mode = 3;
    else if (!priv->vlan)
      mode = 0;
    else if ((priv->vlan_tagged & (1u << i)) || priv->vlan_id[priv->pvid[i]] != vid)
      mode = 2;
    else
      mode = 1;
    val |= mode << (4 + 2 * i);
  }
  // The ID goes in bits 16 and up next to the operation: loading VLAN 5 writes 0x80050002.
  vtu_op(priv, VTU_FUNC_OP_LOAD | vid << 16, val);
}

void ar8327_set_mirror_regs(ar8xxx_switch *priv) {
  (void)ar8xxx_rmw(priv, AR8327_REG_FWD_CTRL0, 0xf0, 0xf0);
  // All ports are cleared first, so the earlier source port stops mirroring when the choice moves
  // or becomes invalid.
  for (int i = 0; i < NUM_PORTS; i++) {
    ar8xxx_reg_clear(priv, port_lookup_reg(i), 1u << 25);
    ar8xxx_reg_clear(priv, port_hol_reg(i) + 4, 1u << 16);
  }
  // Either port out of range or both the same means no mirroring; the registers then stay in the
  // cleared state from above.
  if (priv->source_port >= NUM_PORTS || priv->monitor_port >= NUM_PORTS || priv->source_port == priv->monitor_port)
    return;
  (void)ar8xxx_rmw(priv, AR8327_REG_FWD_CTRL0, 0xf0, (u32)priv->monitor_port << 4);
  if (priv->mirror_rx) ar8xxx_reg_set(priv, port_lookup_reg(priv->source_port), 1u << 25);
  if (priv->mirror_tx) ar8xxx_reg_set(priv, port_hol_reg(priv->source_port) + 4, 1u << 16);
}

int ar8327_sw_hw_apply(switch_dev *dev) {
  ar8xxx_switch *priv = swdev_to_ar8xxx(dev);
  int ret = ar8xxx_sw_hw_apply(dev);
  if (ret) return ret;
  for (int i = 0; i < NUM_PHYS; i++) {
    // A set bit turns EEE off, so the loop inverts the flags. PHY 2, which is port 3, uses bit 8.
    u32 bit = 1u << (4 + 2 * i);
    if (data_of(priv)->eee[i])
      ar8xxx_reg_clear(priv, AR8327_REG_EEE_CTRL, bit);
    else
      ar8xxx_reg_set(priv, AR8327_REG_EEE_CTRL, bit);
  }
  return 0;
}

// --- attributes of these chips --------------------------------------------------

int set_age_time(switch_dev *dev, const switch_attr *, switch_value *val) {
  int age = (int)val->value.i;
  if (age < 0) return -EINVAL;
  // The age is checked in steps of 7 seconds, rounded to the nearest: 300 gives 303 / 7 = 43. Ages
  // below 4 round to 0 and are refused, as are those above 458748.
  u32 units = ((u32)age + 3) / 7;
  if (units == 0 || units > 0xffff) return -EINVAL;
  // The time is kept in seconds and no register is written here.
  swdev_to_ar8xxx(dev)->arl_age_time = age;
  return 0;
}

int get_age_time(switch_dev *dev, const switch_attr *, switch_value *val) {
  val->value.i = (u32)swdev_to_ar8xxx(dev)->arl_age_time;
  return 0;
}

int set_eee(switch_dev *dev, const switch_attr *, switch_value *val) {
  int port = (int)val->port_vlan;
  if (port >= dev->ports) return -EINVAL;
  if (port == 0 || port == 6) return -EOPNOTSUPP;
  // Recorded only; the EEE register changes in ar8327_sw_hw_apply. Ports 0 and 6 were refused
  // above, which keeps the index within 0 to 4.
  data_of(swdev_to_ar8xxx(dev))->eee[port - 1] = val->value.i != 0;
  return 0;
}

int get_eee(switch_dev *dev, const switch_attr *, switch_value *val) {
  int port = (int)val->port_vlan;
  if (port >= dev->ports) return -EINVAL;
  if (port == 0 || port == 6) return -EOPNOTSUPP;
  val->value.i = data_of(swdev_to_ar8xxx(dev))->eee[port - 1];
  return 0;
}

u32 igmp_reg(int port) { return AR8327_REG_FRAME_ACK_CTRL0 + 4 * (u32)(port / 4); }
// Each port has a byte, four to a register, and uses its low three bits. Port 6 is bits 16-18 of
// the second register.
u32 igmp_bits(int port) { return 7u << (8 * (port % 4)); }

// Moves the port between two masks of the forwarding register, bits 8-14 when off and bits 24-30
// when on, and sets its three frame bits to match. Callers hold reg_mutex across both registers.
void set_port_igmp(ar8xxx_switch *priv, int port, bool on) {
  if (on) {
    (void)ar8xxx_rmw(priv, AR8327_REG_FWD_CTRL1, 1u << (8 + port), 1u << (24 + port));
    ar8xxx_reg_set(priv, igmp_reg(port), igmp_bits(port));
  } else {
    (void)ar8xxx_rmw(priv, AR8327_REG_FWD_CTRL1, 1u << (24 + port), 1u << (8 + port));
    ar8xxx_reg_clear(priv, igmp_reg(port), igmp_bits(port));
  }
}

bool get_port_igmp(ar8xxx_switch *priv, int port) {
  // A port counts as on only if the forwarding bit and all three frame bits are set; a partial set
  // reads as off.
  return (ar8xxx_read(priv, AR8327_REG_FWD_CTRL1) & (1u << (24 + port))) &&
         (ar8xxx_read(priv, igmp_reg(port)) & igmp_bits(port)) == igmp_bits(port);
}

int set_igmp_snooping(switch_dev *dev, const switch_attr *, switch_value *val) {
  ar8xxx_switch *priv = swdev_to_ar8xxx(dev);
  mutex_guard g(&priv->reg_mutex);
  for (int p = 0; p < dev->ports; p++) set_port_igmp(priv, p, val->value.i != 0);
  return 0;
}

int get_igmp_snooping(switch_dev *dev, const switch_attr *, switch_value *val) {
  ar8xxx_switch *priv = swdev_to_ar8xxx(dev);
  mutex_guard g(&priv->reg_mutex);
  // The switch-wide value is 1 only if every port snoops, so one port turned off by itself makes
  // it read 0.
  val->value.i = 1;
  for (int p = 0; p < dev->ports; p++)
    if (!get_port_igmp(priv, p)) {
      val->value.i = 0;
      break;
    }
  return 0;
}

int set_port_igmp_snooping(switch_dev *dev, const switch_attr *, switch_value *val) {
  ar8xxx_switch *priv = swdev_to_ar8xxx(dev);
  if (val->port_vlan >= (u32)dev->ports) return -EINVAL;
  mutex_guard g(&priv->reg_mutex);
  set_port_igmp(priv, (int)val->port_vlan, val->value.i != 0);
  return 0;
}

int get_port_igmp_snooping(switch_dev *dev, const switch_attr *, switch_value *val) {
  ar8xxx_switch *priv = swdev_to_ar8xxx(dev);
  if (val->port_vlan >= (u32)dev->ports) return -EINVAL;
  mutex_guard g(&priv->reg_mutex);
  val->value.i = get_port_igmp(priv, (int)val->port_vlan);
  return 0;
}

int set_igmp_v3(switch_dev *dev, const switch_attr *, switch_value *val) {
  ar8xxx_switch *priv = swdev_to_ar8xxx(dev);
  mutex_guard g(&priv->reg_mutex);
  if (val->value.i)
    ar8xxx_reg_set(priv, AR8327_REG_FRAME_ACK_CTRL1, 1u << 24);
  else
    ar8xxx_reg_clear(priv, AR8327_REG_FRAME_ACK_CTRL1, 1u << 24);
  return 0;
}

int get_igmp_v3(switch_dev *dev, const switch_attr *, switch_value *val) {
  ar8xxx_switch *priv = swdev_to_ar8xxx(dev);
  mutex_guard g(&priv->reg_mutex);
  val->value.i = (ar8xxx_read(priv, AR8327_REG_FRAME_ACK_CTRL1) >> 24) & 1;
  return 0;
}

constinit const switch_attr ar8327_sw_attr_globals[] = {
    {0, SWITCH_TYPE_INT, "enable_vlan", "Enable VLAN mode", ar8xxx_sw_set_vlan, ar8xxx_sw_get_vlan, 0, 0, 1},
    {0, SWITCH_TYPE_NOVAL, "reset_mibs", "Reset all MIB counters", ar8xxx_sw_set_reset_mibs, nullptr, 0, 0, 0},
    {0, SWITCH_TYPE_INT, "enable_mirror_rx", "Enable mirroring of RX packets", ar8xxx_sw_set_mirror_rx_enable,
     ar8xxx_sw_get_mirror_rx_enable, 0, 0, 1},
    {0, SWITCH_TYPE_INT, "enable_mirror_tx", "Enable mirroring of TX packets", ar8xxx_sw_set_mirror_tx_enable,
     ar8xxx_sw_get_mirror_tx_enable, 0, 0, 1},
    {0, SWITCH_TYPE_INT, "mirror_monitor_port", "Mirror monitor port", ar8xxx_sw_set_mirror_monitor_port,
     ar8xxx_sw_get_mirror_monitor_port, 0, 0, 6},
    {0, SWITCH_TYPE_INT, "mirror_source_port", "Mirror source port", ar8xxx_sw_set_mirror_source_port,
     ar8xxx_sw_get_mirror_source_port, 0, 0, 6},
    {0, SWITCH_TYPE_INT, "arl_age_time", "ARL age time (secs)", set_age_time, get_age_time, 0, 0, 0},
    {0, SWITCH_TYPE_STRING, "arl_table", "Get ARL table", nullptr, ar8xxx_sw_get_arl_table, 0, 0, 0},
    {0, SWITCH_TYPE_NOVAL, "flush_arl_table", "Flush ARL table", ar8xxx_sw_set_flush_arl_table, nullptr, 0, 0, 0},
    {0, SWITCH_TYPE_INT, "igmp_snooping", "Enable IGMP Snooping", set_igmp_snooping, get_igmp_snooping, 0, 0, 1},
    {0, SWITCH_TYPE_INT, "igmp_v3", "Enable IGMPv3 support", set_igmp_v3, get_igmp_v3, 0, 0, 1},
};
constinit const switch_attr ar8327_sw_attr_port[] = {
    {0, SWITCH_TYPE_NOVAL, "reset_mib", "Reset single port MIB counters", ar8xxx_sw_set_port_reset_mib, nullptr, 0,
     0, 0},
    {0, SWITCH_TYPE_STRING, "mib", "Get port's MIB counters", nullptr, ar8xxx_sw_get_port_mib, 0, 0, 0},
    {0, SWITCH_TYPE_INT, "enable_eee", "Enable EEE PHY sleep mode", set_eee, get_eee, 0, 0, 1},
    {0, SWITCH_TYPE_NOVAL, "flush_arl_table", "Flush port's ARL table entries", ar8xxx_sw_set_flush_port_arl_table,
     nullptr, 0, 0, 0},
    {0, SWITCH_TYPE_INT, "igmp_snooping", "Enable port's IGMP Snooping", set_port_igmp_snooping,
     get_port_igmp_snooping, 0, 0, 1},
};
constinit const switch_attr ar8327_sw_attr_vlan[] = {
    {0, SWITCH_TYPE_INT, "vid", "VLAN ID (0-4094)", ar8xxx_sw_set_vid, ar8xxx_sw_get_vid, 0, 0, 4094},
};

// VLAN ports on these chips: a port is tagged where its PVID is another
// entry, and an untagged port stays in its other entries.
int ar8327_sw_get_ports(switch_dev *dev, switch_value *val) {
  ar8xxx_switch *priv = swdev_to_ar8xxx(dev);
  u8 ports = priv->vlan_table[val->port_vlan];
  val->len = 0;
  for (int i = 0; i < dev->ports; i++) {
    if (!(ports & (1u << i))) continue;
    switch_port_entry *p = &val->value.ports[val->len++];
    p->id = (u32)i;
    // Mirrors the choice in ar8327_vtu_load_vlan, so the list shows what the chip is given.
    bool tagged = (priv->vlan_tagged & (1u << i)) || priv->pvid[i] != val->port_vlan;
    p->flags = tagged ? SWITCH_PORT_FLAG_TAGGED_BIT : 0;
  }
  return 0;
}

int ar8327_sw_set_ports(switch_dev *dev, switch_value *val) {
  ar8xxx_switch *priv = swdev_to_ar8xxx(dev);
  u8 *vt = &priv->vlan_table[val->port_vlan];
  *vt = 0;
  for (u32 i = 0; i < val->len; i++) {
    const switch_port_entry *p = &val->value.ports[i];
    u8 bit = (u8)(1u << p->id);
    if (p->flags & SWITCH_PORT_FLAG_TAGGED_BIT) {
      // The flag is needed only in the port's own PVID entry; elsewhere the port already counts as
      // tagged because its PVID differs.
      if (priv->pvid[p->id] == val->port_vlan) priv->vlan_tagged |= bit;
    } else {
      priv->vlan_tagged &= (u8)~bit;
      // Adding a port untagged makes this entry its PVID, which turns its membership of other
      // entries into a tagged one.
      priv->pvid[p->id] = (u16)val->port_vlan;
    }
    *vt |= bit;
  }
  return 0;
}

constinit const switch_dev_ops ar8327_sw_ops = {
    .attr_global = {ARRAY_SIZE(ar8327_sw_attr_globals), ar8327_sw_attr_globals},
    .attr_port = {ARRAY_SIZE(ar8327_sw_attr_port), ar8327_sw_attr_port},
    .attr_vlan = {ARRAY_SIZE(ar8327_sw_attr_vlan), ar8327_sw_attr_vlan},
    .get_vlan_ports = ar8327_sw_get_ports,
    .set_vlan_ports = ar8327_sw_set_ports,
    .get_port_pvid = ar8xxx_sw_get_pvid,
    .set_port_pvid = ar8xxx_sw_set_pvid,
    .apply_config = ar8327_sw_hw_apply,
    .reset_switch = ar8xxx_sw_reset_switch,
    .get_port_link = ar8xxx_sw_get_port_link,
    .set_port_link = nullptr,
    .get_port_stats = nullptr,
    .phy_read16 = nullptr,
    .phy_write16 = nullptr,
};

}  // namespace

// Hands out the attribute that leds_init registers, which is otherwise private to the unnamed
// namespace.
const device_attribute *ar8327_led_hw_mode_attr() { return &dev_attr_enable_hw_mode; }

// Split from AR8327_OPS because C++ wants designated initialisers in member order, and the name
// stands between the two groups.
#define AR8327_FAMILY                                                                                      \
  .caps = AR8XXX_CAP_GIGE | AR8XXX_CAP_MIB_COUNTERS, .config_at_probe = 1, .mii_lo_first = 1,              \
  .reg_port_stats_start = 0x1000, .reg_port_stats_length = 0x100, .reg_arl_ctrl = AR8327_REG_ARL_CTRL,     \
  .hw_init = ar8327_hw_init, .cleanup = ar8327_cleanup

#define AR8327_OPS                                                                                          \
  .vlans = AR8X16_MAX_VLANS, .ports = NUM_PORTS, .swops = &ar8327_sw_ops, .init_globals = ar8327_init_globals, \
  .init_port = ar8327_init_port, .setup_port = ar8327_setup_port, .read_port_status = ar8327_read_port_status, \
  .read_port_eee_status = ar8327_read_port_eee_status, .atu_flush = ar8327_atu_flush,                          \
  .atu_flush_port = ar8327_atu_flush_port, .vtu_flush = ar8327_vtu_flush, .vtu_load_vlan = ar8327_vtu_load_vlan, \
  .phy_fixup = ar8327_phy_fixup, .set_mirror_regs = ar8327_set_mirror_regs, .get_arl_entry = nullptr,                 \
  .sw_hw_apply = ar8327_sw_hw_apply, .mib_decs = ar8236_mibs, .num_mibs = 39, .mib_func = 0x34

// The two entries differ in name only; code that must tell the chips apart tests chip_ver or
// chip_rev.
constinit const ar8xxx_chip ar8327_chip = {AR8327_FAMILY, .name = "Atheros AR8327", AR8327_OPS};
constinit const ar8xxx_chip ar8337_chip = {AR8327_FAMILY, .name = "Atheros AR8337", AR8327_OPS};
