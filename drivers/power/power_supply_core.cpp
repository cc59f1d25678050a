// Power supplies: registration with the suppliers named by the device
// tree, change reports (one event however many changes come before the
// work runs), lookups with their use counts, the "is the system on
// external power" question, and the LED triggers named after a supply.
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/jiffies.h>
#include <veska/leds.h>
#include <veska/of.h>
#include <veska/power_supply.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/sysfs.h>

class_ *power_supply_class;
constinit ATOMIC_NOTIFIER_HEAD(power_supply_notifier);


namespace {

int use_get(power_supply *psy) { return __atomic_load_n(&psy->use_cnt, __ATOMIC_RELAXED); }
int use_inc(power_supply *psy) { return __atomic_add_fetch(&psy->use_cnt, 1, __ATOMIC_RELAXED); }
int use_dec(power_supply *psy) { return __atomic_sub_fetch(&psy->use_cnt, 1, __ATOMIC_RELAXED); }

bool name_in(char **list, size_t n, const char *name) {
  for (size_t i = 0; i < n; i++)
    if (list[i] && name && !strcmp(list[i], name)) return true;
  return false;
}

// Whether supplier feeds supply.
bool __power_supply_is_supplied_by(power_supply *supplier, power_supply *supply) {
  if (!supply->supplied_from && !supplier->supplied_to) return false;
  if (supply->supplied_from) return name_in(supply->supplied_from, supply->num_supplies, supplier->desc->name);
  return name_in(supplier->supplied_to, supplier->num_supplicants, supply->desc->name);
}

int __power_supply_changed_work(device *dev, void *data) {
  power_supply *psy = (power_supply *)data;
  power_supply *pst = (power_supply *)dev_get_drvdata(dev);
  if (pst && __power_supply_is_supplied_by(psy, pst) && pst->desc->external_power_changed)
    pst->desc->external_power_changed(pst);
  return 0;
}

void power_supply_changed_work(work_item *work) {
  power_supply *psy = container_of(work, power_supply, changed_work);
  unsigned long flags;
  spin_lock_irqsave(&psy->changed_lock, flags);
  bool was = psy->changed;
  psy->changed = false;
  spin_unlock_irqrestore(&psy->changed_lock, flags);
  if (!was) return;
  (void)class_for_each_device(power_supply_class, nullptr, psy, __power_supply_changed_work);
  power_supply_update_leds(psy);
  (void)atomic_notifier_call_chain(&power_supply_notifier, PSY_EVENT_PROP_CHANGED, psy);
  (void)kobject_uevent(&psy->dev.kobj, KOBJ_CHANGE);
}

void power_supply_deferred_register_work(work_item *work) {
  power_supply *psy = container_of(to_delayed_work(work), power_supply, deferred_register_work);
  if (psy->dev.parent) device_lock(psy->dev.parent);
  power_supply_changed(psy);
  if (psy->dev.parent) device_unlock(psy->dev.parent);
}

struct supply_match {
  device_node *np;
  power_supply *epsy;
  size_t index;
};

int __power_supply_find_supply_from_node(device *dev, void *data) {
  power_supply *epsy = (power_supply *)dev_get_drvdata(dev);
  return epsy && epsy->of_node == data ? 1 : 0;
}

int __power_supply_populate_supplied_from(device *dev, void *data) {
  supply_match *m = (supply_match *)data;
  power_supply *epsy = (power_supply *)dev_get_drvdata(dev);
  power_supply *psy = m->epsy;
  for (size_t i = 0;; i++) {
    device_node *np = of_parse_phandle(psy->of_node, "power-supplies", (int)i);
    if (!np) break;
    if (np == epsy->of_node) {
      dev_info(&psy->dev, "%s: Found supply : %s\n", psy->desc->name, epsy->desc->name);
      psy->supplied_from[i] = (char *)epsy->desc->name;
      psy->num_supplies++;
      break;
    }
  }
  return 0;
}

int power_supply_check_supplies(power_supply *psy) {
  if (psy->supplied_from && psy->num_supplies > 0) return 0;
  if (!psy->of_node) return 0;
  int cnt = 0;
  for (;; cnt++) {
    device_node *np = of_parse_phandle(psy->of_node, "power-supplies", cnt);
    if (!np) break;
    // A supplier that is not registered yet defers this supply.
    if (class_for_each_device(power_supply_class, nullptr, np, __power_supply_find_supply_from_node) == 0)
      return -EPROBE_DEFER;
  }
  if (cnt == 0) return 0;
  psy->supplied_from = (char **)devm_kzalloc(&psy->dev, sizeof(char *) * (size_t)cnt, GFP_KERNEL);
  if (!psy->supplied_from) {
    dev_err(&psy->dev, "Couldn't allocate memory for supply list\n");
    return -ENOMEM;
  }
  psy->num_supplies = 0;
  supply_match m = {nullptr, psy, 0};
  (void)class_for_each_device(power_supply_class, nullptr, &m, __power_supply_populate_supplied_from);
  return 0;
}

power_supply *__power_supply_register(device *parent, const power_supply_type_desc *desc,
                                      const power_supply_cfg *cfg, bool ws) {
  if (!parent) pr_warn("%s: Expected proper parent device for '%s'\n", "__power_supply_register", desc->name);
  power_supply *psy = (power_supply *)kzalloc(sizeof *psy, GFP_KERNEL);
  if (!psy) return (power_supply *)ERR_PTR(-ENOMEM);
  device *dev = &psy->dev;
  device_initialize(dev);
  dev->class_ = power_supply_class;
  dev->type = &power_supply_dev_type;
  dev->parent = parent;
  dev_set_drvdata(dev, psy);
  psy->desc = desc;
  if (cfg) {
    psy->drv_data = cfg->drv_data;
    psy->of_node = cfg->of_node;
    psy->supplied_to = cfg->supplied_to;
    psy->num_supplicants = cfg->num_supplicants;
  }
  int rc = dev_set_name(dev, "%s", desc->name);
  if (rc) goto dev_set_name_failed;
  INIT_WORK(&psy->changed_work, power_supply_changed_work);
  INIT_DELAYED_WORK(&psy->deferred_register_work, power_supply_deferred_register_work);
  spin_lock_init(&psy->changed_lock);
  rc = power_supply_check_supplies(psy);
  if (rc) {
    dev_info(dev, "Not all required supplies found, defer probe\n");
    goto check_supplies_failed;
  }
  // There is no system sleep to wake from: `ws` changes nothing more.
  (void)ws;
  rc = device_add(dev);
  if (rc) goto device_add_failed;
  rc = power_supply_create_triggers(psy);
  if (rc) goto create_triggers_failed;
  __atomic_store_n(&psy->use_cnt, 1, __ATOMIC_RELAXED);
  (void)queue_delayed_work(system_power_efficient_wq, &psy->deferred_register_work, 1);
  return psy;

create_triggers_failed:
  device_del(dev);
device_add_failed:
check_supplies_failed:
dev_set_name_failed:
  put_device(dev);
  return (power_supply *)ERR_PTR(rc);
}

void devm_power_supply_release(device *, void *res) { power_supply_unregister(*(power_supply **)res); }

power_supply *__devm_power_supply_register(device *parent, const power_supply_type_desc *desc,
                                           const power_supply_cfg *cfg, bool ws) {
  power_supply **ptr = (power_supply **)devres_alloc(devm_power_supply_release, sizeof *ptr, GFP_KERNEL);
  if (!ptr) return (power_supply *)ERR_PTR(-ENOMEM);
  power_supply *psy = __power_supply_register(parent, desc, cfg, ws);
  if (IS_ERR(psy)) {
    devres_free(ptr);
  } else {
    *ptr = psy;
    devres_add(parent, ptr);
  }
  return psy;
}

int power_supply_match_device_by_name(device *dev, const void *data) {
  return !strcmp(((power_supply *)dev_get_drvdata(dev))->desc->name, (const char *)data);
}

int power_supply_match_device_node(device *dev, const void *data) {
  power_supply *psy = (power_supply *)dev_get_drvdata(dev);
  return psy && psy->of_node == data;
}

int __power_supply_am_i_supplied(device *dev, void *data) {
  power_supply *psy = (power_supply *)data;
  power_supply *epsy = (power_supply *)dev_get_drvdata(dev);
  if (__power_supply_is_supplied_by(epsy, psy)) {
    power_supply_value ret;
    if (!epsy->desc->get_property(epsy, POWER_SUPPLY_PROP_ONLINE, &ret)) return ret.intval;
  }
  return 0;
}

int __power_supply_is_system_supplied(device *dev, void *data) {
  power_supply *psy = (power_supply *)dev_get_drvdata(dev);
  unsigned *count = (unsigned *)data;
  (*count)++;
  if (psy->desc->type != POWER_SUPPLY_TYPE_BATTERY) {
    power_supply_value ret;
    if (!psy->desc->get_property(psy, POWER_SUPPLY_PROP_ONLINE, &ret)) return ret.intval;
  }
  return 0;
}

void devm_power_supply_put(device *, void *res) { power_supply_put(*(power_supply **)res); }

}  // namespace

power_supply *power_supply_register(device *parent, const power_supply_type_desc *desc,
                                    const power_supply_cfg *cfg) {
  return __power_supply_register(parent, desc, cfg, true);
}
power_supply *power_supply_register_no_ws(device *parent, const power_supply_type_desc *desc,
                                          const power_supply_cfg *cfg) {
  return __power_supply_register(parent, desc, cfg, false);
}
power_supply *devm_power_supply_register(device *parent, const power_supply_type_desc *desc,
                                         const power_supply_cfg *cfg) {
  return __devm_power_supply_register(parent, desc, cfg, true);
}
power_supply *devm_power_supply_register_no_ws(device *parent, const power_supply_type_desc *desc,
                                               const power_supply_cfg *cfg) {
  return __devm_power_supply_register(parent, desc, cfg, false);
}

void power_supply_unregister(power_supply *psy) {
  WARN_ON(use_dec(psy) != 0);
  (void)cancel_work_sync(&psy->changed_work);
  (void)cancel_delayed_work_sync(&psy->deferred_register_work);
  sysfs_remove_link(&psy->dev.kobj, "powers");
  power_supply_remove_triggers(psy);
  device_unregister(&psy->dev);
}

void power_supply_changed(power_supply *psy) {
  unsigned long flags;
  spin_lock_irqsave(&psy->changed_lock, flags);
  psy->changed = true;
  spin_unlock_irqrestore(&psy->changed_lock, flags);
  (void)schedule_work(&psy->changed_work);
}

int power_supply_get_property(power_supply *psy, power_supply_property psp, power_supply_value *val) {
  if (use_get(psy) <= 0) return -ENODEV;
  return psy->desc->get_property(psy, psp, val);
}

int power_supply_set_property(power_supply *psy, power_supply_property psp, const power_supply_value *val) {
  if (use_get(psy) <= 0 || !psy->desc->set_property) return -ENODEV;
  return psy->desc->set_property(psy, psp, val);
}

int power_supply_property_is_writeable(power_supply *psy, power_supply_property psp) {
  if (use_get(psy) <= 0 || !psy->desc->property_is_writeable) return -ENODEV;
  return psy->desc->property_is_writeable(psy, psp);
}

void power_supply_external_power_changed(power_supply *psy) {
  if (use_get(psy) <= 0 || !psy->desc->external_power_changed) return;
  psy->desc->external_power_changed(psy);
}

int power_supply_set_battery_charged(power_supply *psy) {
  if (use_get(psy) >= 0 && psy->desc->type == POWER_SUPPLY_TYPE_BATTERY && psy->desc->set_charged) {
    psy->desc->set_charged(psy);
    return 0;
  }
  return -EINVAL;
}

power_supply *power_supply_get_by_name(const char *name) {
  device *dev = class_find_device(power_supply_class, nullptr, name, power_supply_match_device_by_name);
  if (!dev) return nullptr;
  power_supply *psy = (power_supply *)dev_get_drvdata(dev);
  (void)use_inc(psy);
  return psy;
}

power_supply *power_supply_get_by_phandle(device_node *np, const char *property) {
  device_node *power_supply_np = of_parse_phandle(np, property, 0);
  if (!power_supply_np) return (power_supply *)ERR_PTR(-ENODEV);
  device *dev = class_find_device(power_supply_class, nullptr, power_supply_np, power_supply_match_device_node);
  if (!dev) return nullptr;
  power_supply *psy = (power_supply *)dev_get_drvdata(dev);
  (void)use_inc(psy);
  return psy;
}

power_supply *devm_power_supply_get_by_phandle(device *dev, const char *property) {
  if (!dev->of_node) return (power_supply *)ERR_PTR(-ENODEV);
  power_supply **ptr = (power_supply **)devres_alloc(devm_power_supply_put, sizeof *ptr, GFP_KERNEL);
  if (!ptr) return (power_supply *)ERR_PTR(-ENOMEM);
  power_supply *psy = power_supply_get_by_phandle(dev->of_node, property);
  if (IS_ERR_OR_NULL(psy)) {
    devres_free(ptr);
  } else {
    *ptr = psy;
    devres_add(dev, ptr);
  }
  return psy;
}

void power_supply_put(power_supply *psy) {
  (void)use_dec(psy);
  put_device(&psy->dev);
}

int power_supply_am_i_supplied(power_supply *psy) {
  return class_for_each_device(power_supply_class, nullptr, psy, __power_supply_am_i_supplied);
}

int power_supply_is_system_supplied() {
  unsigned count = 0;
  int error = class_for_each_device(power_supply_class, nullptr, &count, __power_supply_is_system_supplied);
  // With no supply at all the system must run on something external.
  if (count == 0) return 1;
  return error;
}

int power_supply_powers(power_supply *psy, device *dev) {
  return sysfs_create_link(&psy->dev.kobj, &dev->kobj, "powers");
}

int power_supply_reg_notifier(notifier_block *nb) { return atomic_notifier_chain_register(&power_supply_notifier, nb); }

void power_supply_unreg_notifier(notifier_block *nb) {
  (void)atomic_notifier_chain_unregister(&power_supply_notifier, nb);
}

// --- LED triggers -------------------------------------------------------------------

namespace {

int make_trigger(power_supply *psy, const char *suffix, char **name, led_trigger **trig) {
  *name = kasprintf(GFP_KERNEL, "%s-%s", psy->desc->name, suffix);
  if (!*name) return -ENOMEM;
  led_trigger_register_simple(*name, trig);
  return 0;
}

void drop_trigger(char **name, led_trigger **trig) {
  if (!*name) return;
  led_trigger_unregister_simple(*trig);
  kfree(*name);
  *name = nullptr;
  *trig = nullptr;
}

}  // namespace

int power_supply_create_triggers(power_supply *psy) {
  if (psy->desc->type != POWER_SUPPLY_TYPE_BATTERY)
    return make_trigger(psy, "online", &psy->online_trig_name, &psy->online_trig);
  int rc = make_trigger(psy, "charging-or-full", &psy->charging_full_trig_name, &psy->charging_full_trig);
  if (!rc) rc = make_trigger(psy, "charging", &psy->charging_trig_name, &psy->charging_trig);
  if (!rc) rc = make_trigger(psy, "full", &psy->full_trig_name, &psy->full_trig);
  if (!rc)
    rc = make_trigger(psy, "charging-blink-full-solid", &psy->charging_blink_full_solid_trig_name,
                      &psy->charging_blink_full_solid_trig);
  if (rc) power_supply_remove_triggers(psy);
  return rc;
}

void power_supply_remove_triggers(power_supply *psy) {
  drop_trigger(&psy->online_trig_name, &psy->online_trig);
  drop_trigger(&psy->charging_full_trig_name, &psy->charging_full_trig);
  drop_trigger(&psy->charging_trig_name, &psy->charging_trig);
  drop_trigger(&psy->full_trig_name, &psy->full_trig);
  drop_trigger(&psy->charging_blink_full_solid_trig_name, &psy->charging_blink_full_solid_trig);
}

void power_supply_update_leds(power_supply *psy) {
  power_supply_value status;
  if (psy->desc->type != POWER_SUPPLY_TYPE_BATTERY) {
    power_supply_value online;
    if (psy->desc->get_property(psy, POWER_SUPPLY_PROP_ONLINE, &online)) return;
    led_trigger_event(psy->online_trig, online.intval ? LED_FULL : LED_OFF);
    return;
  }
  if (psy->desc->get_property(psy, POWER_SUPPLY_PROP_STATUS, &status)) return;
  unsigned long delay_on = 0, delay_off = 0;
  switch (status.intval) {
    case POWER_SUPPLY_STATUS_FULL:
      led_trigger_event(psy->charging_full_trig, LED_FULL);
      led_trigger_event(psy->charging_trig, LED_OFF);
      led_trigger_event(psy->full_trig, LED_FULL);
      led_trigger_event(psy->charging_blink_full_solid_trig, LED_FULL);
      break;
    case POWER_SUPPLY_STATUS_CHARGING:
      led_trigger_event(psy->charging_full_trig, LED_FULL);
      led_trigger_event(psy->charging_trig, LED_FULL);
      led_trigger_event(psy->full_trig, LED_OFF);
      led_trigger_blink(psy->charging_blink_full_solid_trig, &delay_on, &delay_off);
      break;
    default:
      led_trigger_event(psy->charging_full_trig, LED_OFF);
      led_trigger_event(psy->charging_trig, LED_OFF);
      led_trigger_event(psy->full_trig, LED_OFF);
      led_trigger_event(psy->charging_blink_full_solid_trig, LED_OFF);
      break;
  }
}

// --- the class ----------------------------------------------------------------------

namespace {

int __init power_supply_class_init() {
  power_supply_init_attrs();
  power_supply_class = class_create(nullptr, "power_supply");
  if (IS_ERR(power_supply_class)) return (int)PTR_ERR(power_supply_class);
  power_supply_class->dev_uevent = power_supply_uevent;
  return 0;
}

}  // namespace

subsys_initcall(power_supply_class_init);
