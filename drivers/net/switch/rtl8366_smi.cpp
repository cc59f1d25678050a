// The Realtek switches' management bus, bit-banged on two GPIO lines (a
// clock the master drives and a data line both sides drive), and the switch
// logic the RTL8366S, RTL8366RB and RTL8367 drivers share.
#include "rtl8366_smi.h"

#include <veska/delay.h>
#include <veska/errno.h>
#include <veska/gpio.h>
#include <veska/irqflags.h>
#include <veska/of.h>
#include <veska/platform_data/rtl8366.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>

namespace {

constexpr unsigned kAckRetries = 6;

void smi_delay(const rtl8366_smi *smi) { ndelay(smi->clk_delay); }

void smi_start(rtl8366_smi *smi) {
  const unsigned sda = smi->gpio_sda, sck = smi->gpio_sck;
  // Both lines start driven: SCK low, SDA high.
  (void)gpio_direction_output(sck, 0);
  (void)gpio_direction_output(sda, 1);
  smi_delay(smi);
  // One clock pulse so that the chip sees a clean edge.
  gpio_set_value(sck, 1);
  smi_delay(smi);
  gpio_set_value(sck, 0);
  smi_delay(smi);
  // Start: SDA falls while SCK is high.
  gpio_set_value(sck, 1);
  smi_delay(smi);
  gpio_set_value(sda, 0);
  smi_delay(smi);
  gpio_set_value(sck, 0);
  smi_delay(smi);
  gpio_set_value(sda, 1);
}

void smi_stop(rtl8366_smi *smi) {
  const unsigned sda = smi->gpio_sda, sck = smi->gpio_sck;
  smi_delay(smi);
  gpio_set_value(sda, 0);
  gpio_set_value(sck, 1);
  smi_delay(smi);
  gpio_set_value(sda, 1);
  smi_delay(smi);
  gpio_set_value(sck, 1);
  smi_delay(smi);
  gpio_set_value(sck, 0);
  smi_delay(smi);
  gpio_set_value(sck, 1);
  // A final clock pulse lets the chip finish the frame.
  smi_delay(smi);
  gpio_set_value(sck, 0);
  smi_delay(smi);
  gpio_set_value(sck, 1);
  (void)gpio_direction_input(sda);
  (void)gpio_direction_input(sck);
}

void smi_write_bits(rtl8366_smi *smi, u32 data, u32 len) {
  const unsigned sda = smi->gpio_sda, sck = smi->gpio_sck;
  for (; len > 0; len--) {
    smi_delay(smi);
    gpio_set_value(sda, (data >> (len - 1)) & 1);
    smi_delay(smi);
    gpio_set_value(sck, 1);
    smi_delay(smi);
    gpio_set_value(sck, 0);
  }
}

void smi_read_bits(rtl8366_smi *smi, u32 len, u32 *data) {
  const unsigned sda = smi->gpio_sda, sck = smi->gpio_sck;
  (void)gpio_direction_input(sda);
  u32 v = 0;
  for (; len > 0; len--) {
    smi_delay(smi);
    gpio_set_value(sck, 1);
    smi_delay(smi);
    v = v << 1 | (u32)(gpio_get_value(sda) & 1);
    gpio_set_value(sck, 0);
  }
  *data = v;
  (void)gpio_direction_output(sda, 0);
}

int smi_wait_for_ack(rtl8366_smi *smi) {
  for (unsigned retry = 0; retry < kAckRetries; retry++) {
    u32 ack;
    smi_read_bits(smi, 1, &ack);
    if (ack == 0) return 0;
  }
  dev_err(smi->parent, "ACK timeout\n");
  return -ETIMEDOUT;
}

int smi_write_byte(rtl8366_smi *smi, u8 data) {
  smi_write_bits(smi, data, 8);
  return smi_wait_for_ack(smi);
}

void smi_read_byte0(rtl8366_smi *smi, u8 *data) {
  u32 t;
  smi_read_bits(smi, 8, &t);
  *data = (u8)t;
  smi_write_bits(smi, 0x00, 1);  // the master's acknowledge
}

void smi_read_byte1(rtl8366_smi *smi, u8 *data) {
  u32 t;
  smi_read_bits(smi, 8, &t);
  *data = (u8)t;
  smi_write_bits(smi, 0x01, 1);  // no acknowledge: the last byte
}

int smi_write_reg(rtl8366_smi *smi, u32 addr, u32 data, bool ack) {
  unsigned long flags;
  local_irq_save(flags);
  smi_start(smi);
  int ret = smi_write_byte(smi, smi->cmd_write);
  if (!ret) ret = smi_write_byte(smi, (u8)(addr & 0xff));
  if (!ret) ret = smi_write_byte(smi, (u8)(addr >> 8));
  if (!ret) ret = smi_write_byte(smi, (u8)(data & 0xff));
  if (!ret) {
    if (ack)
      ret = smi_write_byte(smi, (u8)(data >> 8));
    else
      smi_write_bits(smi, (data >> 8) & 0xff, 8);
  }
  smi_stop(smi);
  local_irq_restore(flags);
  return ret;
}

int smi_gpio_setup(rtl8366_smi *smi, const char *name) {
  int err = gpio_request(smi->gpio_sda, name);
  if (err) {
    pr_err("rtl8366_smi: gpio_request failed for %u, err=%d\n", smi->gpio_sda, err);
    return err;
  }
  err = gpio_request(smi->gpio_sck, name);
  if (err) {
    pr_err("rtl8366_smi: gpio_request failed for %u, err=%d\n", smi->gpio_sck, err);
    gpio_free(smi->gpio_sda);
    return err;
  }
  return 0;
}

void smi_gpio_release(rtl8366_smi *smi) {
  gpio_free(smi->gpio_sck);
  gpio_free(smi->gpio_sda);
}

int smi_hw_init(rtl8366_smi *smi) {
  int err = smi_gpio_setup(smi, dev_name(smi->parent));
  if (err) return err;
  if (smi->hw_reset) {
    smi->hw_reset(0);
    msleep(100);
  }
  return 0;
}

int smi_reset_chip(rtl8366_smi *smi) {
  if (smi->hw_reset) {
    smi->hw_reset(1);
    msleep(25);
    smi->hw_reset(0);
    msleep(100);
    return 0;
  }
  return smi->ops->reset_chip(smi);
}

int smi_init_vlan(rtl8366_smi *smi) {
  int err = rtl8366_reset_vlan(smi);
  if (err) return err;
  for (u32 port = 0; port < smi->num_ports; port++) {
    u32 mask = port == smi->cpu_port ? (1u << smi->num_ports) - 1 : (1u << port) | (1u << smi->cpu_port);
    err = rtl8366_set_vlan(smi, (int)port + 1, mask, mask, 0);
    if (err) return err;
    err = rtl8366_set_pvid(smi, port, port + 1);
    if (err) return err;
  }
  return rtl8366_enable_vlan(smi, 1);
}

int smi_mii_init(rtl8366_smi *smi) {
  smi->mii_bus = mdiobus_alloc();
  if (!smi->mii_bus) return -ENOMEM;
  mii_bus *bus = smi->mii_bus;
  bus->priv = smi;
  bus->name = dev_name(smi->parent);
  bus->read = smi->ops->mii_read;
  bus->write = smi->ops->mii_write;
  snprintf(bus->id, MII_BUS_ID_SIZE, "%s", dev_name(smi->parent));
  bus->parent = smi->parent;
  bus->phy_mask = ~0x1fu;
  bus->irq = smi->mii_irq;
  for (int i = 0; i < PHY_MAX_ADDR; i++) smi->mii_irq[i] = PHY_POLL;
  int err = mdiobus_register(bus);
  if (err) {
    mdiobus_free(bus);
    smi->mii_bus = nullptr;
  }
  return err;
}

void smi_mii_cleanup(rtl8366_smi *smi) {
  if (!smi->mii_bus) return;
  mdiobus_unregister(smi->mii_bus);
  mdiobus_free(smi->mii_bus);
  smi->mii_bus = nullptr;
}

}  // namespace

int rtl8366_smi_read_reg(rtl8366_smi *smi, u32 addr, u32 *data) {
  unsigned long flags;
  local_irq_save(flags);
  smi_start(smi);
  int ret = smi_write_byte(smi, smi->cmd_read);
  if (!ret) ret = smi_write_byte(smi, (u8)(addr & 0xff));
  if (!ret) ret = smi_write_byte(smi, (u8)(addr >> 8));
  if (!ret) {
    u8 lo, hi;
    smi_read_byte0(smi, &lo);
    smi_read_byte1(smi, &hi);
    *data = (u32)lo | (u32)hi << 8;
  }
  smi_stop(smi);
  local_irq_restore(flags);
  return ret;
}

int rtl8366_smi_write_reg(rtl8366_smi *smi, u32 addr, u32 data) { return smi_write_reg(smi, addr, data, true); }

int rtl8366_smi_write_reg_noack(rtl8366_smi *smi, u32 addr, u32 data) { return smi_write_reg(smi, addr, data, false); }

int rtl8366_smi_rmwr(rtl8366_smi *smi, u32 addr, u32 mask, u32 data) {
  u32 t;
  int err = rtl8366_smi_read_reg(smi, addr, &t);
  if (err) return err;
  return rtl8366_smi_write_reg(smi, addr, (t & ~mask) | data);
}

rtl8366_smi *rtl8366_smi_alloc(device *parent) {
  auto *smi = (rtl8366_smi *)kzalloc(sizeof(rtl8366_smi), GFP_KERNEL);
  if (!smi) {
    dev_err(parent, "no memory for private data\n");
    return nullptr;
  }
  smi->parent = parent;
  return smi;
}

void rtl8366_smi_free(rtl8366_smi *smi) { kfree(smi); }

rtl8366_smi *rtl8366_smi_probe(platform_device *pdev) {
  rtl8366_smi *smi = rtl8366_smi_alloc(&pdev->dev);
  if (!smi) return nullptr;
  if (device_node *np = pdev->dev.of_node) {
    int sck = of_get_named_gpio_flags(np, "gpio-sck", 0, nullptr);
    int sda = of_get_named_gpio_flags(np, "gpio-sda", 0, nullptr);
    if (!gpio_is_valid(sck) || !gpio_is_valid(sda)) {
      dev_err(&pdev->dev, "gpios missing in devictree\n");
      kfree(smi);
      return nullptr;
    }
    smi->gpio_sda = (unsigned)sda;
    smi->gpio_sck = (unsigned)sck;
    return smi;
  }
  auto *pdata = (const rtl8366_platform_data *)dev_get_platdata(&pdev->dev);
  if (!pdata) {
    dev_err(&pdev->dev, "no platform data specified\n");
    kfree(smi);
    return nullptr;
  }
  smi->gpio_sda = pdata->gpio_sda;
  smi->gpio_sck = pdata->gpio_sck;
  smi->hw_reset = pdata->hw_reset;
  return smi;
}

int rtl8366_smi_init(rtl8366_smi *smi) {
  if (!smi->ops) return -EINVAL;
  int err = smi_hw_init(smi);
  if (err) return err;
  dev_info(smi->parent, "using GPIO pins %u (SDA) and %u (SCK)\n", smi->gpio_sda, smi->gpio_sck);

  err = smi->ops->detect(smi);
  if (err) {
    dev_err(smi->parent, "chip detection failed, err=%d\n", err);
    goto err_free;
  }
  err = smi_reset_chip(smi);
  if (!err) err = smi->ops->setup(smi);
  if (err) {
    dev_err(smi->parent, "chip setup failed, err=%d\n", err);
    goto err_free;
  }
  err = smi_init_vlan(smi);
  if (err) {
    dev_err(smi->parent, "VLAN initialization failed, err=%d\n", err);
    goto err_free;
  }
  err = rtl8366_enable_all_ports(smi, 1);
  if (err) goto err_free;
  err = smi_mii_init(smi);
  if (err) goto err_free;
  return 0;

err_free:
  if (smi->hw_reset) smi->hw_reset(1);
  smi_gpio_release(smi);
  return err;
}

void rtl8366_smi_cleanup(rtl8366_smi *smi) {
  smi_mii_cleanup(smi);
  if (smi->hw_reset) smi->hw_reset(1);
  smi_gpio_release(smi);
}

// ---- VLANs ---------------------------------------------------------------

int rtl8366_set_vlan(rtl8366_smi *smi, int vid, u32 member, u32 untag, u32 fid) {
  rtl8366_vlan_4k vlan4k;
  int err = smi->ops->get_vlan_4k(smi, (u32)vid, &vlan4k);
  if (err) return err;
  vlan4k.member = (u16)member;
  vlan4k.untag = (u16)untag;
  vlan4k.fid = (u8)fid;
  err = smi->ops->set_vlan_4k(smi, &vlan4k);
  if (err) return err;
  // Keep a slot holding the same VLAN in step with the table.
  for (u32 i = 0; i < smi->num_vlan_mc; i++) {
    rtl8366_vlan_mc vlanmc;
    err = smi->ops->get_vlan_mc(smi, i, &vlanmc);
    if (err) return err;
    if (vlanmc.vid == vid) {
      vlanmc.member = (u16)member;
      vlanmc.untag = (u16)untag;
      vlanmc.fid = (u8)fid;
      return smi->ops->set_vlan_mc(smi, i, &vlanmc);
    }
  }
  return 0;
}

int rtl8366_get_pvid(rtl8366_smi *smi, int port, int *val) {
  int index;
  int err = smi->ops->get_mc_index(smi, port, &index);
  if (err) return err;
  rtl8366_vlan_mc vlanmc;
  err = smi->ops->get_vlan_mc(smi, (u32)index, &vlanmc);
  if (err) return err;
  *val = vlanmc.vid;
  return 0;
}

namespace {

int fill_slot_from_4k(rtl8366_smi *smi, u32 slot, unsigned vid, unsigned port) {
  rtl8366_vlan_4k vlan4k;
  int err = smi->ops->get_vlan_4k(smi, vid, &vlan4k);
  if (err) return err;
  rtl8366_vlan_mc vlanmc = {.vid = vlan4k.vid, .untag = vlan4k.untag, .member = vlan4k.member,
                            .fid = vlan4k.fid, .priority = 0};
  err = smi->ops->set_vlan_mc(smi, slot, &vlanmc);
  if (err) return err;
  return smi->ops->set_mc_index(smi, (int)port, (int)slot);
}

}  // namespace

int rtl8366_set_pvid(rtl8366_smi *smi, unsigned port, unsigned vid) {
  rtl8366_vlan_mc vlanmc;
  int err;
  // A slot that already holds the VLAN.
  for (u32 i = 0; i < smi->num_vlan_mc; i++) {
    err = smi->ops->get_vlan_mc(smi, i, &vlanmc);
    if (err) return err;
    if (vlanmc.vid == vid) {
      err = smi->ops->set_vlan_mc(smi, i, &vlanmc);
      if (err) return err;
      return smi->ops->set_mc_index(smi, (int)port, (int)i);
    }
  }
  // A free slot.
  for (u32 i = 0; i < smi->num_vlan_mc; i++) {
    err = smi->ops->get_vlan_mc(smi, i, &vlanmc);
    if (err) return err;
    if (vlanmc.vid == 0 && vlanmc.member == 0) return fill_slot_from_4k(smi, i, vid, port);
  }
  // A slot no port uses any more.
  for (u32 i = 0; i < smi->num_vlan_mc; i++) {
    bool used = false;
    for (u32 p = 0; p < smi->num_ports && !used; p++) {
      int index;
      err = smi->ops->get_mc_index(smi, (int)p, &index);
      if (err) return err;
      used = (u32)index == i;
    }
    if (!used) return fill_slot_from_4k(smi, i, vid, port);
  }
  dev_err(smi->parent, "all VLAN member configurations are in use\n");
  return -ENOSPC;
}

int rtl8366_enable_vlan(rtl8366_smi *smi, int enable) {
  int err = smi->ops->enable_vlan(smi, enable);
  if (err) return err;
  smi->vlan_enabled = enable;
  if (!enable) {
    smi->vlan4k_enabled = 0;
    err = smi->ops->enable_vlan4k(smi, enable);
  }
  return err;
}

int rtl8366_reset_vlan(rtl8366_smi *smi) {
  int err = rtl8366_enable_vlan(smi, 0);
  if (err) return err;
  err = smi->ops->enable_vlan4k(smi, 0);
  if (err) return err;
  smi->vlan4k_enabled = 0;
  const rtl8366_vlan_mc empty = {};
  for (u32 i = 0; i < smi->num_vlan_mc; i++) {
    err = smi->ops->set_vlan_mc(smi, i, &empty);
    if (err) return err;
  }
  return 0;
}

int rtl8366_enable_all_ports(rtl8366_smi *smi, int enable) {
  for (u32 port = 0; port < smi->num_ports; port++) {
    int err = smi->ops->enable_port(smi, (int)port, enable);
    if (err) return err;
  }
  return 0;
}

// ---- switch operations -----------------------------------------------------

int rtl8366_sw_get_vlan_ports(switch_dev *dev, switch_value *val) {
  rtl8366_smi *smi = sw_to_rtl8366_smi(dev);
  if (!smi->ops->is_vlan_valid(smi, val->port_vlan)) return -EINVAL;
  rtl8366_vlan_4k vlan4k;
  int err = smi->ops->get_vlan_4k(smi, val->port_vlan, &vlan4k);
  if (err) return err;
  // Only the bits of real ports: a table entry is wider than the chip.
  switch_port_entry *port = &val->value.ports[0];
  val->len = 0;
  for (u32 i = 0; i < smi->num_ports; i++) {
    if (!(vlan4k.member & (1u << i))) continue;
    port->id = i;
    port->flags = (vlan4k.untag & (1u << i)) ? 0 : SWITCH_PORT_FLAG_TAGGED_BIT;
    val->len++;
    port++;
  }
  return 0;
}

int rtl8366_sw_set_vlan_ports(switch_dev *dev, switch_value *val) {
  rtl8366_smi *smi = sw_to_rtl8366_smi(dev);
  if (!smi->ops->is_vlan_valid(smi, val->port_vlan)) return -EINVAL;
  u32 member = 0, untag = 0;
  for (u32 i = 0; i < val->len; i++) {
    const switch_port_entry *port = &val->value.ports[i];
    if (port->id >= smi->num_ports) return -EINVAL;
  }
  for (u32 i = 0; i < val->len; i++) {
    const switch_port_entry *port = &val->value.ports[i];
    int pvid = 0;
    int err = rtl8366_get_pvid(smi, (int)port->id, &pvid);
    if (err) return err;
    if (pvid == 0) {
      err = rtl8366_set_pvid(smi, port->id, val->port_vlan);
      if (err) return err;
    }
    member |= 1u << port->id;
    if (!(port->flags & SWITCH_PORT_FLAG_TAGGED_BIT)) untag |= 1u << port->id;
  }
  return rtl8366_set_vlan(smi, (int)val->port_vlan, member, untag, 0);
}

int rtl8366_sw_get_port_pvid(switch_dev *dev, int port, int *val) {
  rtl8366_smi *smi = sw_to_rtl8366_smi(dev);
  return rtl8366_get_pvid(smi, port, val);
}

int rtl8366_sw_set_port_pvid(switch_dev *dev, int port, int val) {
  rtl8366_smi *smi = sw_to_rtl8366_smi(dev);
  if (port < 0 || (u32)port >= smi->num_ports || val < 0) return -EINVAL;
  return rtl8366_set_pvid(smi, (unsigned)port, (unsigned)val);
}

int rtl8366_sw_reset_switch(switch_dev *dev) {
  rtl8366_smi *smi = sw_to_rtl8366_smi(dev);
  int err = smi_reset_chip(smi);
  if (err) return err;
  err = smi->ops->setup(smi);
  if (err) return err;
  err = rtl8366_reset_vlan(smi);
  if (err) return err;
  err = rtl8366_enable_vlan(smi, 1);
  if (err) return err;
  return rtl8366_enable_all_ports(smi, 1);
}

int rtl8366_sw_get_vlan_info(switch_dev *dev, const switch_attr *, switch_value *val) {
  rtl8366_smi *smi = sw_to_rtl8366_smi(dev);
  if (!smi->ops->is_vlan_valid(smi, val->port_vlan)) return -EINVAL;
  rtl8366_vlan_4k vlan4k;
  memset(smi->buf, 0, sizeof smi->buf);
  int err = smi->ops->get_vlan_4k(smi, val->port_vlan, &vlan4k);
  if (err) return err;
  int len = scnprintf(smi->buf, sizeof smi->buf, "VLAN %d: Ports: '", vlan4k.vid);
  for (u32 i = 0; i < smi->num_ports; i++) {
    if (!(vlan4k.member & (1u << i))) continue;
    len += scnprintf(smi->buf + len, sizeof smi->buf - (size_t)len, "%d%s", i,
                     (vlan4k.untag & (1u << i)) ? "" : "t");
  }
  len += scnprintf(smi->buf + len, sizeof smi->buf - (size_t)len, "', members=%04x, untag=%04x, fid=%u",
                   vlan4k.member, vlan4k.untag, vlan4k.fid);
  val->value.s = smi->buf;
  val->len = (u32)len;
  return 0;
}

int rtl8366_sw_get_vlan_fid(switch_dev *dev, const switch_attr *, switch_value *val) {
  rtl8366_smi *smi = sw_to_rtl8366_smi(dev);
  rtl8366_vlan_4k vlan4k;
  int err = smi->ops->get_vlan_4k(smi, val->port_vlan, &vlan4k);
  if (err) return err;
  val->value.i = vlan4k.fid;
  return 0;
}

int rtl8366_sw_set_vlan_fid(switch_dev *dev, const switch_attr *attr, switch_value *val) {
  rtl8366_smi *smi = sw_to_rtl8366_smi(dev);
  if (!smi->ops->is_vlan_valid(smi, val->port_vlan)) return -EINVAL;
  if (val->value.i > (u32)attr->max) return -EINVAL;
  rtl8366_vlan_4k vlan4k;
  int err = smi->ops->get_vlan_4k(smi, val->port_vlan, &vlan4k);
  if (err) return err;
  return rtl8366_set_vlan(smi, (int)val->port_vlan, vlan4k.member, vlan4k.untag, val->value.i);
}

int rtl8366_sw_get_vlan_enable(switch_dev *dev, const switch_attr *attr, switch_value *val) {
  rtl8366_smi *smi = sw_to_rtl8366_smi(dev);
  if (attr->ofs > 2) return -EINVAL;
  val->value.i = (u32)(attr->ofs == 1 ? smi->vlan_enabled : smi->vlan4k_enabled);
  return 0;
}

int rtl8366_sw_set_vlan_enable(switch_dev *dev, const switch_attr *attr, switch_value *val) {
  rtl8366_smi *smi = sw_to_rtl8366_smi(dev);
  if (attr->ofs > 2) return -EINVAL;
  int on = val->value.i ? 1 : 0;
  if (attr->ofs == 1) return rtl8366_enable_vlan(smi, on);
  if (on) {
    int err = smi->ops->enable_vlan(smi, 1);
    if (err) return err;
    smi->vlan_enabled = 1;
  }
  int err = smi->ops->enable_vlan4k(smi, on);
  if (err) return err;
  smi->vlan4k_enabled = on;
  return 0;
}

int rtl8366_sw_get_port_mib(switch_dev *dev, const switch_attr *, switch_value *val) {
  rtl8366_smi *smi = sw_to_rtl8366_smi(dev);
  if (val->port_vlan >= smi->num_ports) return -EINVAL;
  int len = scnprintf(smi->buf, sizeof smi->buf, "Port %d MIB counters\n", val->port_vlan);
  for (u32 i = 0; i < smi->num_mib_counters; i++) {
    len += scnprintf(smi->buf + len, sizeof smi->buf - (size_t)len, "%-36s: ", smi->mib_counters[i].name);
    unsigned long long counter = 0;
    if (!smi->ops->get_mib_counter(smi, (int)i, (int)val->port_vlan, &counter))
      len += scnprintf(smi->buf + len, sizeof smi->buf - (size_t)len, "%llu\n", counter);
    else
      len += scnprintf(smi->buf + len, sizeof smi->buf - (size_t)len, "%s\n", "error");
  }
  val->value.s = smi->buf;
  val->len = (u32)len;
  return 0;
}

// ---- board probe -----------------------------------------------------------

int rtl8366_detect_chip_type(const unsigned *gpios) {
  // The record carries a page of text buffer: keep it off the stack.
  auto *smi = (rtl8366_smi *)kzalloc(sizeof(rtl8366_smi), GFP_KERNEL);
  if (!smi) return RTL8366_TYPE_UNKNOWN;
  smi->gpio_sda = gpios[0];
  smi->gpio_sck = gpios[1];
  smi->clk_delay = 10;
  smi->cmd_read = 0xa9;
  smi->cmd_write = 0xa8;
  if (smi_gpio_setup(smi, "rtl8366")) {
    kfree(smi);
    return RTL8366_TYPE_UNKNOWN;
  }
  int type = RTL8366_TYPE_UNKNOWN;
  u32 chip_id;
  if (!rtl8366_smi_read_reg(smi, 0x5c, &chip_id)) {
    switch (chip_id) {
      case 0x5937:
        pr_info("Found an RTL8366RB switch\n");
        type = RTL8366_TYPE_RB;
        break;
      case 0x6027:
        pr_info("Found an RTL8366S switch\n");
        type = RTL8366_TYPE_S;
        break;
      default:
        pr_info("Found an Unknown RTL8366 switch (id=0x%04x)\n", chip_id);
        break;
    }
  }
  smi_gpio_release(smi);
  kfree(smi);
  return type;
}

int rtl8366_smi_start(platform_device *pdev, rtl8366_smi *smi, const switch_dev_ops *ops, const char *name,
                      unsigned vlans) {
  platform_set_drvdata(pdev, smi);
  int err = rtl8366_smi_init(smi);
  if (err) goto err_free;
  smi->sw_dev.cpu_port = (int)smi->cpu_port;
  smi->sw_dev.ports = (int)smi->num_ports;
  smi->sw_dev.vlans = (int)vlans;
  smi->sw_dev.ops = ops;
  smi->sw_dev.name = name;
  smi->sw_dev.alias = dev_name(smi->parent);
  err = register_switch(&smi->sw_dev, nullptr);
  if (err) {
    dev_err(smi->parent, "switch registration failed\n");
    rtl8366_smi_cleanup(smi);
    goto err_free;
  }
  return 0;

err_free:
  platform_set_drvdata(pdev, nullptr);
  rtl8366_smi_free(smi);
  return err;
}

int rtl8366_smi_remove(platform_device *pdev) {
  auto *smi = (rtl8366_smi *)platform_get_drvdata(pdev);
  if (smi) {
    unregister_switch(&smi->sw_dev);
    rtl8366_smi_cleanup(smi);
    platform_set_drvdata(pdev, nullptr);
    rtl8366_smi_free(smi);
  }
  return 0;
}
