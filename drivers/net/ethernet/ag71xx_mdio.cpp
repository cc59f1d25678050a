// The MDIO master inside each SoC Ethernet MAC: clock divider selection,
// the read and write cycles, and the bus the PHY library scans.
#include <veska/delay.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/ioport.h>
#include <veska/phy.h>
#include <veska/platform_data/ag71xx.h>
#include <veska/platform_device.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <mips/io.h>

#include "ag71xx.h"
#include "ag71xx_ar7240.h"

namespace {

using namespace ag71xx_regs;
// Set together with the divider index in one write, then dropped by a second write of the index
// alone.
constexpr u32 MDIO_CONF_RESET = 1u << 31;
constexpr int MDIO_RETRY = 1000, MDIO_DELAY_US = 5;

// The position in a table, not the divisor, is what goes into MDIO_CONF. Entries never decrease,
// so the first one that satisfies the limit gives the fastest permitted clock.
const u32 divider_a[] = {4, 4, 6, 8, 10, 14, 20, 28, 34, 42, 50, 58, 66, 74, 82, 98};
const u32 divider_b[] = {2, 2, 4, 6, 8, 12, 18, 26, 32, 40, 48, 56, 62, 70, 78, 96};
const u32 divider_c[] = {4, 4, 6, 8, 10, 14, 20, 28};

// The read back pushes the posted write out to the device, so that a following delay or register
// access starts after the write has arrived.
void mdio_wr(ag71xx_mdio *am, u32 reg, u32 value) {
  volatile u32 *r = (volatile u32 *)((char *)am->regs + reg);
  *r = value;
  (void)*r;
}

u32 mdio_rr(ag71xx_mdio *am, u32 reg) { return *(volatile u32 *)((char *)am->regs + reg); }

// Busy-waits without sleeping, pausing before the first look so that a cycle just started can show
// as busy. The limit is 1000 rounds of two 5 us delays, about 10 ms. The timeout message needs
// mii_bus to be set.
int ag71xx_mdio_wait_idle(ag71xx_mdio *am) {
  for (int i = 0; i < MDIO_RETRY; i++) {
    udelay(MDIO_DELAY_US);
    if (!mdio_rr(am, MDIO_BUSY)) return 0;
    udelay(MDIO_DELAY_US);
  }
  pr_err("%s: MDIO operation timed out\n", am->mii_bus->name);
  return -ETIMEDOUT;
}

int ag71xx_mdio_bus_read(mii_bus *bus, int addr, int reg) {
  ag71xx_mdio *am = (ag71xx_mdio *)bus->priv;
  // Behind a built-in switch every PHY answers through the switch.
  if (am->pdata->flags & AG71XX_MDIO_FLAG_BUILTIN_SWITCH) return ag71xx_switch_phy_read(bus, addr, reg);
  return ag71xx_mdio_raw_read(am, addr, reg);
}

int ag71xx_mdio_bus_write(mii_bus *bus, int addr, int reg, u16 val) {
  ag71xx_mdio *am = (ag71xx_mdio *)bus->priv;
  if (am->pdata->flags & AG71XX_MDIO_FLAG_BUILTIN_SWITCH) {
    (void)ag71xx_switch_phy_write(bus, addr, reg, val);
    return 0;
  }
  (void)ag71xx_mdio_raw_write(am, addr, reg, val);
  return 0;
}

// The order matters: AR7240 wins over the other flags. AR934X and the built-in switch each have
// their own index when alone, and both together or neither give 7.
int default_divider_index(u32 flags) {
  if (flags & AG71XX_MDIO_FLAG_AR7240) return 2;
  if ((flags & AG71XX_MDIO_FLAG_BUILTIN_SWITCH) && !(flags & AG71XX_MDIO_FLAG_AR934X)) return 4;
  if ((flags & AG71XX_MDIO_FLAG_AR934X) && !(flags & AG71XX_MDIO_FLAG_BUILTIN_SWITCH)) return 11;
  return 7;
}

int ag71xx_mdio_bind(platform_device *pdev) {
  ag71xx_mdio_platform_data *pdata = (ag71xx_mdio_platform_data *)pdev->dev.platform_data;
  if (!pdata) {
    dev_err(&pdev->dev, "no platform data specified\n");
    return -EINVAL;
  }
  ag71xx_mdio *am = (ag71xx_mdio *)kzalloc(sizeof(*am), GFP_KERNEL);
  if (!am) return -ENOMEM;
  am->pdata = pdata;
  int err;
  resource *res = platform_get_resource(pdev, IORESOURCE_MEM, 0);
  if (!res) {
    dev_err(&pdev->dev, "no iomem resource found\n");
    err = -ENXIO;
    goto free_am;
  }
  // The resource's end is inclusive, hence the 1: 0x1000 to 0x11ff maps 0x200 bytes.
  am->regs = ioremap_nocache(res->start, (unsigned long)(res->end - res->start + 1));
  if (!am->regs) {
    dev_err(&pdev->dev, "unable to ioremap registers\n");
    err = -ENOMEM;
    goto free_am;
  }
  am->mii_bus = mdiobus_alloc_size(0);
  if (!am->mii_bus) {
    err = -ENOMEM;
    goto unmap;
  }
  am->mii_bus->name = "ag71xx_mdio";
  am->mii_bus->read = ag71xx_mdio_bus_read;
  am->mii_bus->write = ag71xx_mdio_bus_write;
  am->mii_bus->reset = ag71xx_mdio_bus_reset;
  am->mii_bus->irq = am->mii_irq;
  // The callbacks find their state through priv, so it must be set before registration, which
  // already resets the bus and probes addresses.
  am->mii_bus->priv = am;
  am->mii_bus->parent = &pdev->dev;
  snprintf(am->mii_bus->id, MII_BUS_ID_SIZE, "%s", dev_name(&pdev->dev));
  am->mii_bus->phy_mask = pdata->phy_mask;
  // No PHY has an interrupt line here; the PHY library polls link state instead.
  for (int i = 0; i < PHY_MAX_ADDR; i++) am->mii_irq[i] = PHY_POLL;
  mdio_wr(am, MAC_CONF1, 0);
  err = mdiobus_register(am->mii_bus);
  if (err) goto free_bus;
  // Set only on success, so the removal's null test skips a device that was never bound.
  platform_set_drvdata(pdev, am);
  return 0;
free_bus:
  mdiobus_free(am->mii_bus);
unmap:
  iounmap(am->regs);
free_am:
  kfree(am);
  platform_set_drvdata(pdev, nullptr);
  return err;
}

int ag71xx_mdio_unbind(platform_device *pdev) {
  ag71xx_mdio *am = (ag71xx_mdio *)platform_get_drvdata(pdev);
  if (am) {
    // Unregistering comes first, while the registers are still mapped. The bus points into am
    // through priv and irq, so am is freed last.
    mdiobus_unregister(am->mii_bus);
    mdiobus_free(am->mii_bus);
    iounmap(am->regs);
    kfree(am);
    platform_set_drvdata(pdev, nullptr);
  }
  return 0;
}

platform_driver ag71xx_mdio_driver = {
    .probe = ag71xx_mdio_bind,
    .remove = ag71xx_mdio_unbind,
    .driver = {.name = "ag71xx-mdio"},
};

int __init ag71xx_mdio_init() { return platform_driver_register(&ag71xx_mdio_driver); }

}  // namespace

// A timeout gives 0xffff, which callers cannot tell from a register that really holds all ones.
int ag71xx_mdio_raw_read(ag71xx_mdio *am, int addr, int reg) {
  if (ag71xx_mdio_wait_idle(am)) return 0xffff;
  // Also clears the command left at 1 by an earlier read that timed out in its second wait.
  mdio_wr(am, MDIO_COMMAND, 0);
  // PHY 4, register 1 gives 0x0401.
  mdio_wr(am, MDIO_ADDRESS, (((u32)addr << 8) & 0xffff) | ((u32)reg & 0xff));
  mdio_wr(am, MDIO_COMMAND, 1);
  if (ag71xx_mdio_wait_idle(am)) return 0xffff;
  int v = (int)(mdio_rr(am, MDIO_RDATA) & 0xffff);
  mdio_wr(am, MDIO_COMMAND, 0);
  return v;
}

// No command write is used: the address must be in place before the data, and the wait afterwards
// leaves the master idle for the next access.
int ag71xx_mdio_raw_write(ag71xx_mdio *am, int addr, int reg, u16 val) {
  mdio_wr(am, MDIO_ADDRESS, (((u32)addr << 8) & 0xffff) | ((u32)reg & 0xff));
  mdio_wr(am, MDIO_WDATA, val);
  return ag71xx_mdio_wait_idle(am);
}

int ag71xx_mdio_divider_index(u32 flags, u32 ref_clock, u32 mdio_clock, bool *found) {
  const u32 *table;
  unsigned n;
  if (flags & (AG71XX_MDIO_FLAG_AR934X | AG71XX_MDIO_FLAG_AR9330)) {
    table = divider_a;
    n = ARRAY_SIZE(divider_a);
  } else if (flags & AG71XX_MDIO_FLAG_AR7240) {
    table = divider_b;
    n = ARRAY_SIZE(divider_b);
  } else {
    table = divider_c;
    n = ARRAY_SIZE(divider_c);
  }
  *found = false;
  if (ref_clock && mdio_clock) {
    for (unsigned i = 0; i < n; i++) {
      // With no flags, 25000000 and a limit of 5000000: 4 gives 6250000, too fast; 6 gives
      // 4166666, so index 2 is returned.
      if (ref_clock / table[i] <= mdio_clock) {
        *found = true;
        return (int)i;
      }
    }
  }
  return default_divider_index(flags);
}

int ag71xx_mdio_bus_reset(mii_bus *bus) {
  ag71xx_mdio *am = (ag71xx_mdio *)bus->priv;
  u32 flags = am->pdata->flags;
  bool found;
  int t = ag71xx_mdio_divider_index(flags, am->pdata->ref_clock, am->pdata->mdio_clock, &found);
  // A zero clock also leaves found false, but that just means the default was wanted, so only a
  // failed search is logged.
  if (am->pdata->ref_clock && am->pdata->mdio_clock && !found)
    dev_err(bus->parent, "no divider found for %lu/%lu\n", (unsigned long)am->pdata->ref_clock,
            (unsigned long)am->pdata->mdio_clock);
  mdio_wr(am, MDIO_CONF, (u32)t | MDIO_CONF_RESET);
  udelay(100);
  mdio_wr(am, MDIO_CONF, (u32)t);
  udelay(100);
  // The optional board hook runs last, when the master is out of reset with its divider set.
  if (am->pdata->reset) am->pdata->reset(bus);
  return 0;
}

device_initcall(ag71xx_mdio_init);
