// The "mdio-gpio" platform driver: a bit-banged MDIO bus on GPIO lines,
// from board platform data or a "virtual,mdio-gpio" device-tree node.
#include <veska/device.h>
#include <veska/errno.h>
#include <veska/gpio.h>
#include <veska/init.h>
#include <veska/mdio-bitbang.h>
#include <veska/of.h>
#include <veska/of_platform.h>
#include <veska/phy.h>
#include <veska/platform_device.h>
#include <veska/printk.h>
#include <veska/sprintf.h>

namespace {

// Implements the bit-bang callbacks on two or three GPIO lines and binds the resulting bus to a
// platform device. Probe takes line numbers and polarities from the device tree or board data,
// mdio_gpio_bus_init copies them into a device-managed structure and requests the lines, and
// registration then scans for PHYs. The callbacks receive only the embedded ctrl and step back
// from it to the whole structure. An mdo of 0 means that the mdio line carries both directions.
struct mdio_gpio_info {
  mdiobb_ctrl ctrl;
  int mdc, mdio, mdo;
  bool mdc_active_low, mdio_active_low, mdo_active_low;
};

mdio_gpio_info *info_of(mdiobb_ctrl *ctrl) { return container_of(ctrl, mdio_gpio_info, ctrl); }

// With a separate output line no direction changes here: mdo is just set to logical 1. A shared
// line becomes an output already at logical 1, so that turning it round does not drive a 0.
void mdio_dir(mdiobb_ctrl *ctrl, int dir) {
  mdio_gpio_info *b = info_of(ctrl);
  if (b->mdo) {
    // The separate output line stays driven; MDIO is an input with a pull-up.
    gpio_set_value((unsigned)b->mdo, 1 ^ b->mdo_active_low);
    return;
  }
  if (dir)
    (void)gpio_direction_output((unsigned)b->mdio, 1 ^ b->mdio_active_low);
  else
    (void)gpio_direction_input((unsigned)b->mdio);
}

// Reduces the level to 0 or 1 before the polarity flip, as mdiobb_get_num ORs the result into its
// value. A high active-low line reads as 1 ^ 1 = 0.
int mdio_get(mdiobb_ctrl *ctrl) {
  mdio_gpio_info *b = info_of(ctrl);
  return (gpio_get_value((unsigned)b->mdio) ? 1 : 0) ^ b->mdio_active_low;
}

// The XOR flips bit 0 alone, so what must be 0 or 1; logical 1 on an active-low line is driven as
// 0.
void mdio_set(mdiobb_ctrl *ctrl, int what) {
  mdio_gpio_info *b = info_of(ctrl);
  if (b->mdo)
    gpio_set_value((unsigned)b->mdo, what ^ b->mdo_active_low);
  else
    gpio_set_value((unsigned)b->mdio, what ^ b->mdio_active_low);
}

void mdc_set(mdiobb_ctrl *ctrl, int what) {
  mdio_gpio_info *b = info_of(ctrl);
  gpio_set_value((unsigned)b->mdc, what ^ b->mdc_active_low);
}

const mdiobb_ops mdio_gpio_ops = {
    .owner = nullptr,
    .set_mdc = mdc_set,
    .set_mdio_dir = mdio_dir,
    .set_mdio_data = mdio_set,
    .get_mdio_data = mdio_get,
};

mii_bus *mdio_gpio_bus_init(device *dev, mdio_gpio_platform_data *pdata, int bus_id) {
  mdio_gpio_info *b = (mdio_gpio_info *)devm_kzalloc(dev, sizeof(*b), GFP_KERNEL);
  if (!b) return nullptr;
  b->ctrl.ops = &mdio_gpio_ops;
  b->ctrl.reset = pdata->reset;
  b->mdc = pdata->mdc;
  b->mdc_active_low = pdata->mdc_active_low;
  b->mdio = pdata->mdio;
  b->mdio_active_low = pdata->mdio_active_low;
  b->mdo = pdata->mdo;
  b->mdo_active_low = pdata->mdo_active_low;
  mii_bus *bus = alloc_mdio_bitbang(&b->ctrl);
  if (!bus) return nullptr;
  bus->name = "GPIO Bitbanged MDIO";
  bus->phy_mask = pdata->phy_mask;
  // The interrupt table is shared with the platform data, not copied, so the PHY_POLL entries
  // filled in below are written there too.
  bus->irq = pdata->irqs;
  bus->parent = dev;
  // A full mask leaves no address to scan, and the probe ends with -ENODEV.
  if (bus->phy_mask == ~0u) goto out_free;
  for (int i = 0; i < PHY_MAX_ADDR; i++)
    if (!bus->irq[i]) bus->irq[i] = PHY_POLL;
  // The number is printed in hex: 16 gives "gpio-10", while -1 gives plain "gpio". mdiobus_scan
  // compares board entries with this string.
  if (bus_id != -1)
    snprintf(bus->id, MII_BUS_ID_SIZE, "gpio-%x", (unsigned)bus_id);
  else
    snprintf(bus->id, MII_BUS_ID_SIZE, "gpio");
  if (devm_gpio_request(dev, (unsigned)b->mdc, "mdc")) goto out_free;
  if (devm_gpio_request(dev, (unsigned)b->mdio, "mdio")) goto out_free;
  if (b->mdo) {
    if (devm_gpio_request(dev, (unsigned)b->mdo, "mdo")) goto out_free;
    (void)gpio_direction_output((unsigned)b->mdo, 1);
    (void)gpio_direction_input((unsigned)b->mdio);
  }
  (void)gpio_direction_output((unsigned)b->mdc, 0);
  dev_set_drvdata(dev, bus);
  return bus;
// The bus is not registered yet and can be freed directly; the structure and any lines already
// requested are left to the device's managed resources.
out_free:
  free_mdio_bitbang(bus);
  return nullptr;
}

// Zeroed memory supplies the defaults: no reset hook, an empty phy_mask and no mdo. Entries 0 and
// 1 of "gpios", MDC and MDIO, are required; entry 2 is optional.
mdio_gpio_platform_data *mdio_gpio_of_get_data(platform_device *pdev) {
  device_node *np = pdev->dev.of_node;
  mdio_gpio_platform_data *pdata =
      (mdio_gpio_platform_data *)devm_kzalloc(&pdev->dev, sizeof(*pdata), GFP_KERNEL);
  if (!pdata) return nullptr;
  unsigned long flags;
  int ret = of_get_named_gpio_flags(np, "gpios", 0, &flags);
  if (ret < 0) return nullptr;
  pdata->mdc = ret;
  pdata->mdc_active_low = flags & 1;
  ret = of_get_named_gpio_flags(np, "gpios", 1, &flags);
  if (ret < 0) return nullptr;
  pdata->mdio = ret;
  pdata->mdio_active_low = flags & 1;
  ret = of_get_named_gpio_flags(np, "gpios", 2, &flags);
  // Zero is passed over along with errors, since an mdo of 0 stands for no separate line.
  if (ret > 0) {
    pdata->mdo = ret;
    pdata->mdo_active_low = flags & 1;
  }
  return pdata;
}

int mdio_gpio_probe(platform_device *pdev) {
  mdio_gpio_platform_data *pdata;
  int bus_id;
  if (pdev->dev.of_node) {
    pdata = mdio_gpio_of_get_data(pdev);
    bus_id = of_alias_get_id(pdev->dev.of_node, "mdio-gpio");
    if (bus_id < 0) {
      dev_warn(&pdev->dev, "failed to get alias id\n");
      bus_id = 0;
    }
  } else {
    pdata = (mdio_gpio_platform_data *)pdev->dev.platform_data;
    bus_id = pdev->id;
  }
  if (!pdata) return -ENODEV;
  mii_bus *bus = mdio_gpio_bus_init(&pdev->dev, pdata, bus_id);
  if (!bus) return -ENODEV;
  int ret = pdev->dev.of_node ? of_mdiobus_register(bus, pdev->dev.of_node) : mdiobus_register(bus);
  if (ret) {
    dev_set_drvdata(&pdev->dev, nullptr);
    free_mdio_bitbang(bus);
  }
  return ret;
}

int mdio_gpio_remove(platform_device *pdev) {
  mii_bus *bus = (mii_bus *)dev_get_drvdata(&pdev->dev);
  if (bus) {
    // Must come first: mdiobus_free does nothing to a bus that is still registered.
    mdiobus_unregister(bus);
    free_mdio_bitbang(bus);
  }
  return 0;
}

const of_match_entry mdio_gpio_of_match[] = {{.compatible = "virtual,mdio-gpio"}, {}};

platform_driver mdio_gpio_driver = {
    .probe = mdio_gpio_probe,
    .remove = mdio_gpio_remove,
    .driver = {.name = "mdio-gpio", .of_match_table = mdio_gpio_of_match},
};

int __init mdio_gpio_init() { return platform_driver_register(&mdio_gpio_driver); }

}  // namespace

device_initcall(mdio_gpio_init);
