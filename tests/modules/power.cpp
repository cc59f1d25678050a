// vtest_power: a mains adapter "vtest-ac" in the power-supply class, under
// the platform device "vtest-power" the module registers. Its one property
// besides the type, "online", reads 1.
#define VMOD_KERNEL_HEADERS
#include <veska/errno.h>
#include <veska/err.h>
#include <veska/platform_device.h>
#include <veska/power_supply.h>
#include <vmod.h>

namespace {

// ac_desc.num_properties is the length of this array, so the two change together, and each
// property listed needs its own answer in ac_get.
const power_supply_property props[] = {POWER_SUPPLY_PROP_ONLINE};

int ac_get(power_supply *, power_supply_property psp, power_supply_value *val) {
  if (psp != POWER_SUPPLY_PROP_ONLINE) return -EINVAL;
  val->intval = 1;
  return 0;
}

const power_supply_type_desc ac_desc = {
    .name = "vtest-ac",
    .type = POWER_SUPPLY_TYPE_MAINS,
    .properties = props,
    .num_properties = 1,
    .get_property = ac_get,
    .set_property = nullptr,
    .property_is_writeable = nullptr,
    .external_power_changed = nullptr,
    .set_charged = nullptr,
};

platform_device *pdev;
power_supply *ac;

int __init power_init() {
  pdev = platform_device_alloc("vtest-power", -1);
  if (!pdev) return -ENOMEM;
  int err = platform_device_add(pdev);
  if (err) {
    // A failed add leaves just the reference from the allocation, which put drops; after a
    // successful add the undo is platform_device_unregister, as below.
    platform_device_put(pdev);
    return err;
  }
  power_supply_cfg cfg = {};
  ac = power_supply_register(&pdev->dev, &ac_desc, &cfg);
  // Registration reports failure as an error pointer, not null, so a null test would miss it.
  if (IS_ERR(ac)) {
    platform_device_unregister(pdev);
    return (int)PTR_ERR(ac);
  }
  return 0;
}

void power_exit() {
  // The supply is a child of pdev's device, so it goes first, while its parent is still
  // registered.
  power_supply_unregister(ac);
  platform_device_unregister(pdev);
}

}  // namespace

MODULE_RECORD("vtest_power", power_init, power_exit);
