// The SoC Ethernet MAC driver: probe and removal, hardware set-up, PHY
// connection or fixed link, link adjustment (with the newer family's fast
// reset), open and stop, MTU, MII ioctls and the ethtool entry points.
#include <veska/delay.h>
#include <veska/dma-mapping.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/etherdevice.h>
#include <veska/init.h>
#include <veska/interrupt.h>
#include <veska/irqflags.h>
#include <veska/ioport.h>
#include <veska/moduleparam.h>
#include <veska/platform_device.h>
#include <veska/printk.h>
#include <veska/sch_generic.h>
#include <veska/string.h>
#include <mips/io.h>
#include <mips/mach-ath79/ath79.h>

#include "ag71xx.h"
#include "ag71xx_ar7240.h"

namespace {

// A level n from 0 to 31 turns on the lowest n message bits; -1, like any other value outside that
// range, selects the default mask.
int ag71xx_msg_level = -1;
MODULE_PARAM("ag71xx.msg_level", ag71xx_msg_level, int, 0);

using namespace ag71xx_regs;
constexpr u32 INT_INIT = 0xd9;
// Orders are powers of two: 8 is 256 slots, 7 is 128, 9 is 512. A split transmit ring counts 4
// slots per packet in the ethtool sizes, so 512 slots are shown as 128.
constexpr u32 RX_RING_ORDER = 8, TX_RING_ORDER_NOSPLIT = 7, TX_RING_ORDER_SPLIT = 9, TX_SPLIT = 512;
constexpr u32 MAX_RX_RING = 256, MAX_TX_RING = 128;

// The read-back makes the write reach the device before the code goes on, which the delays around
// resets depend on.
void wr(ag71xx_port *ag, u32 reg, u32 v) {
  volatile u32 *r = (volatile u32 *)((char *)ag->regs + reg);
  *r = v;
  (void)*r;
}
u32 rr(ag71xx_port *ag, u32 reg) { return *(volatile u32 *)((char *)ag->regs + reg); }
void sb(ag71xx_port *ag, u32 reg, u32 bits) { wr(ag, reg, rr(ag, reg) | bits); }

ag71xx_platform_data *pdata_of(ag71xx_port *ag) { return (ag71xx_platform_data *)ag->pdev->dev.platform_data; }

const char *mode_name(int mode) {
  switch (mode) {
    case 1: return "MII";
    case 2: return "GMII";
    case 3: return "SGMII";
    case 6: return "RMII";
    case 7: return "RGMII";
    default: return "unknown";
  }
}

// Level 3 gives 0x7, the lowest level that includes bit 0x04, which ag71xx_apply_link tests for
// its link messages. Level 0 silences them, and the default is 0xff.
u32 msg_mask() {
  if (ag71xx_msg_level < 0 || ag71xx_msg_level > 31) return 0xff;
  return ag71xx_msg_level == 0 ? 0 : (u32)((1ull << ag71xx_msg_level) - 1);
}

void ag71xx_phy_link_change(net_device *dev) {
  ag71xx_port *ag = (ag71xx_port *)netdev_priv(dev);
  phy_device *phy = ag->phy_dev;
  irq_save_guard g;
  // Speed and duplex count as a change only while the link is up. The new values are stored before
  // ag71xx_apply_link, which reads them from ag.
  bool changed = phy->link != ag->link || (phy->link && (phy->duplex != ag->duplex || phy->speed != ag->speed));
  ag->link = phy->link;
  ag->duplex = phy->duplex;
  ag->speed = phy->speed;
  if (changed) ag71xx_apply_link(ag, true);
}

int mdio_bus_child(device *dev, void *) { return mdio_is_bus_device(dev); }

// Ends in one of three set-ups: the built-in switch, a PHY on the bus, or a fixed link from the
// platform data. The last applies without a registered MDIO device, and also when there is a bus
// but no switch data and an empty phy_mask.
int ag71xx_attach_phy(ag71xx_port *ag) {
  ag71xx_platform_data *pdata = pdata_of(ag);
  device *mdio = pdata->mii_bus_dev;
  bool fixed = !mdio || !device_is_registered(mdio);
  if (!fixed) {
    device *busdev = mdio_is_bus_device(mdio) ? mdio : device_find_child(mdio, nullptr, mdio_bus_child);
    if (!busdev) {
      dev_err(&ag->pdev->dev, "unable to find MII bus on device '%s'\n", dev_name(mdio));
      return -ENODEV;
    }
    ag->mii_bus = to_mii_bus(busdev);
    // device_find_child returned the child with a reference, which is dropped here; when the
    // device is itself the bus, none was taken.
    if (busdev != mdio) put_device(busdev);
    if (ag->mii_bus->reset) {
      mutex_guard g(&ag->mii_bus->mdio_lock);
      ag->mii_bus->reset(ag->mii_bus);
    }
    if (pdata->switch_data) return ag71xx_switch_probe(ag);
    if (pdata->phy_mask) {
      phy_device *phy = nullptr;
      // Takes the lowest address that is both in phy_mask and occupied on the bus: mask 0x30 tries
      // 4, then 5.
      for (int a = 0; a < PHY_MAX_ADDR; a++)
        if ((pdata->phy_mask & (1u << a)) && ag->mii_bus->phy_map[a]) {
          phy = ag->mii_bus->phy_map[a];
          break;
        }
      if (!phy) {
        dev_err(&ag->pdev->dev, "no PHY found with phy_mask=%08x\n", pdata->phy_mask);
        return -ENODEV;
      }
      ag->phy_dev = phy_connect(ag->dev, phydev_name(phy), ag71xx_phy_link_change, pdata->phy_if_mode);
      if (IS_ERR(ag->phy_dev)) {
        dev_err(&ag->pdev->dev, "could not connect to PHY at %s\n", phydev_name(phy));
        int err = (int)PTR_ERR(ag->phy_dev);
        // Other methods test phy_dev only for null, so an error pointer left here would be used as
        // a PHY.
        ag->phy_dev = nullptr;
        return err;
      }
      // 0x2cf lacks bits 4 and 5, the two gigabit modes, so a MAC without the gigabit flag neither
      // supports nor advertises them.
      u32 keep = (pdata->flags & AG71XX_FLAG_GIGABIT) ? 0x2ff : 0x2cf;
      ag->phy_dev->supported &= keep;
      ag->phy_dev->advertising = ag->phy_dev->supported;
      dev_info(&ag->pdev->dev, "connected to PHY at %s [uid=%08x, driver=%s]\n", phydev_name(ag->phy_dev),
               ag->phy_dev->phy_id, ag->phy_dev->drv ? ag->phy_dev->drv->name : "none");
      ag->link = 0;
      ag->duplex = -1;
      ag->speed = 0;
      return 0;
    }
  }
  // ag71xx_apply_link can program only these three speeds, so a fixed link with any other is
  // refused at probe.
  if (pdata->speed != SPEED_10 && pdata->speed != SPEED_100 && pdata->speed != SPEED_1000) {
    dev_err(&ag->pdev->dev, "invalid speed specified\n");
    ag->speed = pdata->speed;
    ag->duplex = pdata->duplex;
    return -EINVAL;
  }
  ag->speed = pdata->speed;
  ag->duplex = pdata->duplex;
  return 0;
}

void ag71xx_phy_disconnect(ag71xx_port *ag) {
  if (ag->builtin_switch) {
    ag71xx_switch_remove(ag->builtin_switch);
    ag->builtin_switch = nullptr;
  } else if (ag->phy_dev) {
    phy_disconnect(ag->phy_dev);
  }
}

// With a PHY or the switch, the link comes up later, from the PHY callback or link_poll. A fixed
// link has no such source and is brought up at once.
void ag71xx_link_start(ag71xx_port *ag) {
  if (ag->phy_dev) {
    phy_start(ag->phy_dev);
    return;
  }
  if (ag->builtin_switch) {
    ag71xx_switch_start(ag);
    return;
  }
  ag->link = 1;
  ag71xx_apply_link(ag, true);
}

// The sources of link changes are stopped first, so that none can raise the link again after it is
// taken down. Stopping the switch poll may sleep, so interrupts go off only afterwards.
void ag71xx_link_stop(ag71xx_port *ag) {
  if (ag->phy_dev) phy_stop(ag->phy_dev);
  if (ag->builtin_switch) ag71xx_switch_stop(ag);
  irq_save_guard g;
  if (ag->link) {
    ag->link = 0;
    ag71xx_apply_link(ag, true);
  }
}

// Resets the MAC on a link change without rebuilding the rings. The MDIO set-up and the receive
// position are read before the reset and written back after it, so reception resumes at the same
// descriptor. Transmission starts over from an empty ring.
void ag71xx_fast_reset(ag71xx_port *ag) {
  ag71xx_platform_data *pdata = pdata_of(ag);
  ag71xx_mac_halt(ag);
  __sync_synchronize();
  u32 mii_reg = rr(ag, MDIO_CONF);
  u32 rx_ds = rr(ag, RX_DMA_HEAD);
  ag71xx_tx_reclaim(ag, true);
  u32 reset_mask = pdata->reset_bit & 0x2200;
  ath79_device_reset_set(reset_mask);
  udelay(10);
  ath79_device_reset_clear(reset_mask);
  udelay(10);
  ag71xx_dma_quiesce(ag);
  ag71xx_mac_setup(ag);
  // The hardware is pointed at the first transmit descriptor below, so both indices must be 0 as
  // well. The queue's byte count is cleared along with the packets it covered.
  ag->tx_ring.curr = ag->tx_ring.dirty = 0;
  netdev_tx_bytes_reset(netdev_get_tx_queue(ag->dev, 0));
  // Has to follow ag71xx_mac_setup, which sets the limit to 0. An MTU of 1500 gives 1524.
  wr(ag, FRAME_LIMIT, ag->dev->mtu + 24);
  wr(ag, RX_DMA_HEAD, rx_ds);
  wr(ag, TX_DMA_HEAD, ag->tx_ring.descs_dma);
  wr(ag, MDIO_CONF, mii_reg);
  ag71xx_set_station_addr(ag, ag->dev->dev_addr);
}

int ag71xx_dev_open(net_device *dev) {
  ag71xx_port *ag = (ag71xx_port *)netdev_priv(dev);
  netif_carrier_off(dev);
  // Rounded down to a multiple of 32: an MTU of 1500 gives 1621, then 1600. ag71xx_set_mtu refuses
  // changes on a running device, so the size holds until the next open.
  ag->rx_buf_size = (dev->mtu + 121) & ~31u;
  wr(ag, FRAME_LIMIT, dev->mtu + 24);
  ag71xx_set_station_addr(ag, dev->dev_addr);
  int err = ag71xx_datapath_up(ag);
  if (err) {
    ag71xx_datapath_down(ag);
    return err;
  }
  ag71xx_link_start(ag);
  return 0;
}

int ag71xx_dev_close(net_device *dev) {
  ag71xx_port *ag = (ag71xx_port *)netdev_priv(dev);
  netif_carrier_off(dev);
  ag71xx_link_stop(ag);
  ag71xx_datapath_down(ag);
  return 0;
}

int ag71xx_mii_ioctl(net_device *dev, void *ifr, int cmd) {
  ag71xx_port *ag = (ag71xx_port *)netdev_priv(dev);
  if (cmd == SIOCGMIIPHY || cmd == SIOCGMIIREG || cmd == SIOCSMIIREG) {
    if (!ag->phy_dev) return -EOPNOTSUPP;
    return phy_mii_ioctl(ag->phy_dev, ifr, cmd);
  }
  return -EOPNOTSUPP;
}

int mac_addr_op(net_device *dev, void *p) { return eth_mac_addr(dev, p); }
int validate_addr_op(net_device *dev) { return eth_validate_addr(dev); }

u32 get_link_op(net_device *dev) { return netif_carrier_ok(dev) ? 1 : 0; }

const net_device_ops ag71xx_netdev_ops = {
    .ndo_open = ag71xx_dev_open,
    .ndo_stop = ag71xx_dev_close,
    .ndo_start_xmit = ag71xx_xmit_frame,
    .ndo_set_mac_address = mac_addr_op,
    .ndo_validate_addr = validate_addr_op,
    .ndo_do_ioctl = ag71xx_mii_ioctl,
    .ndo_change_mtu = ag71xx_set_mtu,
    .ndo_tx_timeout = ag71xx_watchdog_expired,
};

const ethtool_ops ag71xx_ethtool_ops = {
    .get_settings = ag71xx_get_settings,
    .set_settings = ag71xx_set_settings,
    .get_drvinfo = ag71xx_get_drvinfo,
    .get_msglevel = ag71xx_get_msglevel,
    .set_msglevel = ag71xx_set_msglevel,
    .get_link = get_link_op,
    .get_ringparam = ag71xx_get_ringparam,
    .set_ringparam = ag71xx_set_ringparam,
};

int ag71xx_bind(platform_device *pdev) {
  ag71xx_platform_data *pdata = (ag71xx_platform_data *)pdev->dev.platform_data;
  if (!pdata) {
    dev_err(&pdev->dev, "no platform data specified\n");
    return -ENXIO;
  }
  if (!pdata->mii_bus_dev && pdata->phy_mask) {
    dev_err(&pdev->dev, "no MII bus device specified\n");
    return -EINVAL;
  }
  net_device *dev = alloc_etherdev_mqs(sizeof(ag71xx_port), 1, 1);
  if (!dev) {
    dev_err(&pdev->dev, "alloc_etherdev failed\n");
    return -ENOMEM;
  }
  int err = 0;
  ag71xx_port *ag = (ag71xx_port *)netdev_priv(dev);
  resource *res;
  if (!pdata->max_frame_len || !pdata->desc_pktlen_mask) {
    err = -EINVAL;
    goto free_dev;
  }
  dev->dev.parent = &pdev->dev;
  ag->pdev = pdev;
  ag->dev = dev;
  ag->message_mask = msg_mask();
  res = platform_get_resource_byname(pdev, IORESOURCE_MEM, "mac_base");
  if (!res) {
    dev_err(&pdev->dev, "no mac_base resource found\n");
    err = -ENXIO;
    goto free_dev;
  }
  ag->regs = ioremap_nocache(res->start, (unsigned long)(res->end - res->start + 1));
  if (!ag->regs) {
    dev_err(&pdev->dev, "unable to ioremap mac_base\n");
    err = -ENOMEM;
    goto free_dev;
  }
  dev->base_addr = (u32)(uintptr_t)ag->regs;
  dev->irq = platform_get_irq(pdev, 0);
  err = request_irq((unsigned)dev->irq, ag71xx_irq_handler, 0, dev->name, dev);
  if (err) {
    dev_err(&pdev->dev, "unable to request IRQ %d\n", dev->irq);
    goto unmap;
  }
  dev->netdev_ops = &ag71xx_netdev_ops;
  dev->ethtool_ops = &ag71xx_ethtool_ops;
  INIT_DELAYED_WORK(&ag->restart_work, ag71xx_rebuild_work);
  setup_timer(&ag->oom_timer, ag71xx_refill_timer, (unsigned long)ag);
  ag->rx_ring.order = RX_RING_ORDER;
  ag->max_frame_len = pdata->max_frame_len;
  ag->desc_pktlen_mask = pdata->desc_pktlen_mask;
  ag->ddr_flush = pdata->ddr_flush;
  ag->switch_header = pdata->flags & AG71XX_FLAG_SWITCH_HEADER;
  ag->stall_detect = pdata->flags & AG71XX_FLAG_AR724X;
  ag->rx_offset = ag->stall_detect && !ag->switch_header ? 66 : 64;
  // The AR724X and AR913X families get 128 unsplit transmit slots, the others 512 slots with a
  // split of 512, which ag71xx_apply_link also works into FIFO_CONF3.
  if (pdata->flags & (AG71XX_FLAG_AR724X | AG71XX_FLAG_AR913X)) {
    ag->tx_ring.order = TX_RING_ORDER_NOSPLIT;
    ag->tx_ring.split = 0;
  } else {
    ag->tx_ring.order = TX_RING_ORDER_SPLIT;
    ag->tx_ring.split = TX_SPLIT;
  }
  {
    dma_addr_t dma;
    ag->stop_desc = (ag71xx_desc *)dma_alloc_coherent(&pdev->dev, sizeof(ag71xx_desc), &dma, GFP_KERNEL);
    if (!ag->stop_desc) {
      err = -ENOMEM;
      goto free_irq_;
    }
    // The descriptor's next field is its own bus address, so it forms a ring of one that leads
    // nowhere else.
    ag->stop_desc_dma = (u32)dma;
    ag->stop_desc->data = 0;
    ag->stop_desc->ctrl = 0;
    ag->stop_desc->next = ag->stop_desc_dma;
  }
  memcpy(dev->dev_addr, pdata->mac_addr, 6);
  netif_napi_add(dev, &ag->napi, ag71xx_napi_poll, 64);
  ag71xx_mac_halt(ag);
  {
    // On the AR724X family the 0x1100 bits are pulsed on their own first and then left out of the
    // second reset: a reset_bit of 0x3300 splits into 0x1100 and 0x2200. ag71xx_fast_reset later
    // pulses only bits within 0x2200.
    u32 rest = pdata->reset_bit;
    if (pdata->flags & AG71XX_FLAG_AR724X) {
      u32 mdio = pdata->reset_bit & 0x1100;
      ath79_device_reset_set(mdio);
      msleep(50);
      ath79_device_reset_clear(mdio);
      msleep(200);
      rest &= ~0x1100u;
    }
    sb(ag, MAC_CONF1, 1u << 31);
    udelay(20);
    ath79_device_reset_set(rest);
    msleep(100);
    ath79_device_reset_clear(rest);
    msleep(200);
  }
  ag71xx_mac_setup(ag);
  ag71xx_dma_quiesce(ag);
  err = ag71xx_attach_phy(ag);
  if (err) goto free_desc;
  // Set before registration, which makes the device usable, and cleared again if that fails, so
  // that ag71xx_unbind finds nothing to remove.
  platform_set_drvdata(pdev, dev);
  err = register_netdev(dev);
  if (err) {
    dev_err(&pdev->dev, "unable to register net device\n");
    platform_set_drvdata(pdev, nullptr);
    ag71xx_phy_disconnect(ag);
    goto free_desc;
  }
  pr_info("%s: Atheros AG71xx at 0x%08lx, irq %d, mode:%s\n", dev->name, (unsigned long)dev->base_addr, dev->irq,
          mode_name(pdata->phy_if_mode));
  return 0;
// The labels run in reverse order of set-up and fall through, so each jump releases what had been
// acquired by then and nothing more.
free_desc:
  netif_napi_del(&ag->napi);
  dma_free_coherent(&pdev->dev, sizeof(ag71xx_desc), ag->stop_desc, ag->stop_desc_dma);
free_irq_:
  free_irq((unsigned)dev->irq, dev);
unmap:
  iounmap(ag->regs);
free_dev:
  free_netdev(dev);
  platform_set_drvdata(pdev, nullptr);
  return err;
}

int ag71xx_unbind(platform_device *pdev) {
  net_device *dev = (net_device *)platform_get_drvdata(pdev);
  if (!dev) return 0;
  ag71xx_port *ag = (ag71xx_port *)netdev_priv(dev);
  ag71xx_phy_disconnect(ag);
  unregister_netdev(dev);
  free_irq((unsigned)dev->irq, dev);
  dma_free_coherent(&pdev->dev, sizeof(ag71xx_desc), ag->stop_desc, ag->stop_desc_dma);
  iounmap(ag->regs);
  // ag lives inside the net device's memory, so everything reached through ag has to be released
  // before this call.
  free_netdev(dev);
  platform_set_drvdata(pdev, nullptr);
  return 0;
}

platform_driver ag71xx_driver = {
    .probe = ag71xx_bind,
    .remove = ag71xx_unbind,
    .driver = {.name = "ag71xx"},
};

// After the MDIO driver (device level), so that its buses exist.
int __init ag71xx_module_init() { return platform_driver_register(&ag71xx_driver); }

}  // namespace

// Leaves the frame limit at 0, so a caller that goes on to pass traffic must write it afterwards,
// as open and ag71xx_fast_reset do. FIFO_CONF3 is left to ag71xx_apply_link.
void ag71xx_mac_setup(ag71xx_port *ag) {
  ag71xx_platform_data *pdata = pdata_of(ag);
  wr(ag, MAC_CONF1, (pdata->flags & AG71XX_FLAG_FLOW_CONTROL) ? 0x3f : 0x0f);
  sb(ag, MAC_CONF2, 0x14);
  wr(ag, FRAME_LIMIT, 0);
  wr(ag, FIFO_CONF0, 0x1f00);
  bool newer = pdata->flags & AG71XX_FLAG_AR724X;
  wr(ag, FIFO_CONF1, newer ? pdata->fifo_cfg1 : 0x0fff0000);
  wr(ag, FIFO_CONF2, newer ? pdata->fifo_cfg2 : 0x1fff);
  wr(ag, FIFO_CONF4, 0xffff);
  wr(ag, FIFO_CONF5, 0x7efef);
}

// The bytes go in last first: address bytes 1 to 6 give 0x06050403 and 0x02010000.
void ag71xx_set_station_addr(ag71xx_port *ag, const u8 *mac) {
  wr(ag, STATION_ADDR1, (u32)mac[5] << 24 | (u32)mac[4] << 16 | (u32)mac[3] << 8 | mac[2]);
  wr(ag, STATION_ADDR2, (u32)mac[1] << 24 | (u32)mac[0] << 16);
}

// Programs the MAC from ag->link, speed and duplex, which the caller sets beforehand. With update
// false it reapplies the settings: no link message, no set_speed call, and the link-down branch is
// not taken.
void ag71xx_apply_link(ag71xx_port *ag, bool update) {
  ag71xx_platform_data *pdata = pdata_of(ag);
  if (!ag->link && update) {
    ag71xx_mac_halt(ag);
    netif_carrier_off(ag->dev);
    if (ag->message_mask & 0x04) pr_info("%s: link down\n", ag->dev->name);
    return;
  }
  // Comes before the reads below, because it resets the MAC and rewrites its registers; values
  // read earlier would be out of date.
  if (pdata->flags & AG71XX_FLAG_AR724X) ag71xx_fast_reset(ag);
  u32 cfg2 = rr(ag, MAC_CONF2) & ~(1u | 0x300u);
  if (ag->duplex) cfg2 |= 1;
  u32 ifctl = rr(ag, IF_CONTROL) & ~(1u << 16);
  u32 fifo5 = rr(ag, FIFO_CONF5) & ~(1u << 19);
  // 10 and 100 share the same MAC_CONF2 bits and are told apart by bit 16 of IF_CONTROL. 1000 also
  // sets bit 19 of FIFO_CONF5.
  switch (ag->speed) {
    case SPEED_1000:
      cfg2 |= 0x200;
      fifo5 |= 1u << 19;
      break;
    case SPEED_100:
      cfg2 |= 0x100;
      ifctl |= 1u << 16;
      break;
    case SPEED_10:
      cfg2 |= 0x100;
      break;
    default:
      // Nothing else can be programmed: keep the MAC halted.
      ag71xx_mac_halt(ag);
      netif_carrier_off(ag->dev);
      return;
  }
  u32 fifo3;
  if (pdata->flags & AG71XX_FLAG_AR913X)
    fifo3 = 0x780fff;
  else if (pdata->flags & AG71XX_FLAG_AR724X)
    fifo3 = pdata->fifo_cfg3;
  else
    fifo3 = 0x8001ff;
  // Replaces the upper half only. A split of 512 gives (2048 - 512) / 4 = 384, or 0x180, and turns
  // 0x8001ff into 0x018001ff.
  if (ag->tx_ring.split) fifo3 = (fifo3 & 0xffff) | ((2048u - ag->tx_ring.split) / 4) << 16;
  wr(ag, FIFO_CONF3, fifo3);
  if (update && pdata->set_speed) pdata->set_speed(ag->speed);
  wr(ag, MAC_CONF2, cfg2);
  wr(ag, FIFO_CONF5, fifo5);
  wr(ag, IF_CONTROL, ifctl);
  // Reception, interrupts and the transmit queue are turned on only now that speed, duplex and
  // FIFO settings are in place.
  wr(ag, RX_DMA_RUN, 1);
  wr(ag, IRQ_MASK, INT_INIT);
  netif_tx_wake_queue(netdev_get_tx_queue(ag->dev, 0));
  netif_carrier_on(ag->dev);
  if (update && (ag->message_mask & 0x04))
    pr_info("%s: link up (%sMbps/%s duplex)\n", ag->dev->name,
            ag->speed == 1000 ? "1000" : ag->speed == 100 ? "100" : ag->speed == 10 ? "10" : "?",
            ag->duplex == 1 ? "Full" : "Half");
}

// The 24 bytes are the same allowance that goes into FRAME_LIMIT, so a max_frame_len of 1540
// permits an MTU up to 1516. A running device is refused because open derives its buffer size from
// the MTU.
int ag71xx_set_mtu(net_device *dev, int new_mtu) {
  ag71xx_port *ag = (ag71xx_port *)netdev_priv(dev);
  if (new_mtu < 68 || (u32)new_mtu + 24 > ag->max_frame_len) return -EINVAL;
  if (netif_running(dev)) return -EBUSY;
  dev->mtu = (u32)new_mtu;
  return 0;
}

int ag71xx_get_settings(net_device *dev, ethtool_cmd *cmd) {
  ag71xx_port *ag = (ag71xx_port *)netdev_priv(dev);
  return ag->phy_dev ? phy_ethtool_gset(ag->phy_dev, cmd) : -ENODEV;
}

int ag71xx_set_settings(net_device *dev, ethtool_cmd *cmd) {
  ag71xx_port *ag = (ag71xx_port *)netdev_priv(dev);
  return ag->phy_dev ? phy_ethtool_sset(ag->phy_dev, cmd) : -ENODEV;
}

void ag71xx_get_drvinfo(net_device *dev, ethtool_drvinfo *info) {
  ag71xx_port *ag = (ag71xx_port *)netdev_priv(dev);
  strlcpy(info->driver, "ag71xx", sizeof info->driver);
  strlcpy(info->version, "0.5.35", sizeof info->version);
  strlcpy(info->bus_info, dev_name(&ag->pdev->dev), sizeof info->bus_info);
}

u32 ag71xx_get_msglevel(net_device *dev) { return ((ag71xx_port *)netdev_priv(dev))->message_mask; }
void ag71xx_set_msglevel(net_device *dev, u32 msg_level) {
  ((ag71xx_port *)netdev_priv(dev))->message_mask = msg_level;
}

void ag71xx_get_ringparam(net_device *dev, ethtool_ringparam *er) {
  ag71xx_port *ag = (ag71xx_port *)netdev_priv(dev);
  er->tx_max_pending = MAX_TX_RING;
  er->rx_max_pending = MAX_RX_RING;
  er->rx_mini_max_pending = er->rx_jumbo_max_pending = 0;
  er->rx_mini_pending = er->rx_jumbo_pending = 0;
  er->rx_pending = 1u << ag->rx_ring.order;
  er->tx_pending = 1u << ag->tx_ring.order;
  // Undoes the factor of 4 that ag71xx_set_ringparam applies, so callers see packets rather than
  // slots.
  if (ag->tx_ring.split) er->tx_pending /= 4;
}

// Requests above the maximum are cut down to it, while zero, mini or jumbo sizes are refused. A
// running device is closed before the orders change and opened again with the new ones, and an
// error from that open is returned.
int ag71xx_set_ringparam(net_device *dev, ethtool_ringparam *er) {
  ag71xx_port *ag = (ag71xx_port *)netdev_priv(dev);
  if (er->rx_mini_pending || er->rx_jumbo_pending || !er->rx_pending || !er->tx_pending) return -EINVAL;
  u32 tx = er->tx_pending < MAX_TX_RING ? er->tx_pending : MAX_TX_RING;
  u32 rx = er->rx_pending < MAX_RX_RING ? er->rx_pending : MAX_RX_RING;
  bool running = netif_running(dev);
  if (running) {
    int err = dev->netdev_ops->ndo_stop(dev);
    if (err) return err;
  }
  if (ag->tx_ring.split) tx *= 4;
  // Sizes are rounded up to a power of two: 100 receive slots become order 7, 128 slots. On a
  // split ring, 100 transmit packets need 400 slots, which become order 9, 512 slots.
  u16 tx_order = 0, rx_order = 0;
  while ((1u << tx_order) < tx) tx_order++;
  while ((1u << rx_order) < rx) rx_order++;
  ag->tx_ring.order = tx_order;
  ag->rx_ring.order = rx_order;
  return running ? dev->netdev_ops->ndo_open(dev) : 0;
}

device_initcall_sync(ag71xx_module_init);
