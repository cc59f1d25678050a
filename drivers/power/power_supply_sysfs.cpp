// The property files of a supply and its device events: one file per
// property the driver lists ("type" always), values shown as text where
// the property has a table.
#include <mips/page.h>
#include <veska/ctype.h>
#include <veska/errno.h>
#include <veska/kstrtox.h>
#include <veska/power_supply.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/sysfs.h>

namespace {

constexpr const char *prop_names[POWER_SUPPLY_PROP_COUNT] = {
    "status", "charge_type", "health", "present", "online", "authentic", "technology", "cycle_count",
    "voltage_max", "voltage_min", "voltage_max_design", "voltage_min_design", "voltage_now", "voltage_avg",
    "voltage_ocv", "voltage_boot", "current_max", "current_now", "current_avg", "current_boot", "power_now",
    "power_avg", "charge_full_design", "charge_empty_design", "charge_full", "charge_empty", "charge_now",
    "charge_avg", "charge_counter", "constant_charge_current", "constant_charge_current_max",
    "constant_charge_voltage", "constant_charge_voltage_max", "charge_control_limit", "charge_control_limit_max",
    "input_current_limit", "energy_full_design", "energy_empty_design", "energy_full", "energy_empty",
    "energy_now", "energy_avg", "capacity", "capacity_alert_min", "capacity_alert_max", "capacity_level", "temp",
    "temp_max", "temp_min", "temp_alert_min", "temp_alert_max", "temp_ambient", "temp_ambient_alert_min",
    "temp_ambient_alert_max", "time_to_empty_now", "time_to_empty_avg", "time_to_full_now", "time_to_full_avg",
    "type", "scope", "charge_term_current", "calibrate", "model_name", "manufacturer", "serial_number",
};
static_assert(sizeof prop_names / sizeof prop_names[0] == 65);

constexpr const char *status_text[] = {"Unknown", "Charging", "Discharging", "Not charging", "Full"};
constexpr const char *charge_type_text[] = {"Unknown", "N/A", "Trickle", "Fast"};
constexpr const char *health_text[] = {"Unknown", "Good", "Overheat", "Dead", "Over voltage",
                                       "Unspecified failure", "Cold", "Watchdog timer expire",
                                       "Safety timer expire"};
constexpr const char *technology_text[] = {"Unknown", "NiMH", "Li-ion", "Li-poly", "LiFe", "NiCd", "LiMn"};
constexpr const char *capacity_level_text[] = {"Unknown", "Critical", "Low", "Normal", "High", "Full"};
constexpr const char *type_text[] = {"Unknown", "Battery", "UPS", "Mains", "USB", "USB_DCP", "USB_CDP", "USB_ACA"};
constexpr const char *scope_text[] = {"Unknown", "System", "Device"};

struct text_table {
  int prop;
  const char *const *texts;
  int count;
};
#define TABLE(p, t) {p, t, (int)(sizeof t / sizeof t[0])}
constexpr text_table tables[] = {
    TABLE(0, status_text),       TABLE(1, charge_type_text), TABLE(2, health_text), TABLE(6, technology_text),
    TABLE(45, capacity_level_text), TABLE(58, type_text),    TABLE(59, scope_text),
};
#undef TABLE

constinit device_attribute power_supply_attrs[POWER_SUPPLY_PROP_COUNT] = {};
constinit attribute *power_supply_attr_list[POWER_SUPPLY_PROP_COUNT + 1] = {};

int prop_of(const device_attribute *attr) { return (int)(attr - power_supply_attrs); }

// Formats a value; a value outside its table shows as its number.
ssize_t format_value(int prop, const power_supply_value &value, char *buf, size_t size) {
  if (prop >= POWER_SUPPLY_PROP_MODEL_NAME) return snprintf(buf, size, "%s\n", value.strval ? value.strval : "");
  for (const text_table &t : tables)
    if (t.prop == prop) {
      if (value.intval >= 0 && value.intval < t.count) return snprintf(buf, size, "%s\n", t.texts[value.intval]);
      break;
    }
  return snprintf(buf, size, "%d\n", value.intval);
}

ssize_t power_supply_show_property(device *dev, device_attribute *attr, char *buf) {
  power_supply *psy = (power_supply *)dev_get_drvdata(dev);
  int prop = prop_of(attr);
  power_supply_value value;
  if (prop == POWER_SUPPLY_PROP_TYPE) {
    value.intval = psy->desc->type;
  } else {
    int ret = power_supply_get_property(psy, (power_supply_property)prop, &value);
    if (ret < 0) {
      if (ret != -ENODATA && ret != -ENODEV)
        dev_err(dev, "driver failed to report `%s' property: %zd\n", attr->attr.name, ret);
      return ret;
    }
  }
  return format_value(prop, value, buf, PAGE_SIZE);
}

ssize_t power_supply_store_property(device *dev, device_attribute *attr, const char *buf, size_t count) {
  power_supply *psy = (power_supply *)dev_get_drvdata(dev);
  long num;
  int ret = kstrtol(buf, 10, &num);
  if (ret < 0) return ret;
  power_supply_value value;
  value.intval = (int)num;
  ret = power_supply_set_property(psy, (power_supply_property)prop_of(attr), &value);
  if (ret < 0) return ret;
  return (ssize_t)count;
}

u16 power_supply_attr_is_visible(kobject *kobj, attribute *attr, int attrno) {
  device *dev = kobj_to_dev(kobj);
  power_supply *psy = (power_supply *)dev_get_drvdata(dev);
  if (attrno == POWER_SUPPLY_PROP_TYPE) return 0444;
  for (size_t i = 0; i < psy->desc->num_properties; i++) {
    if (psy->desc->properties[i] == attrno) {
      // Asked of the driver directly: the files are made before the
      // supply counts as registered.
      if (psy->desc->property_is_writeable &&
          psy->desc->property_is_writeable(psy, (power_supply_property)attrno) > 0)
        return 0644;
      return 0444;
    }
  }
  return 0;
}

constinit attribute_group power_supply_attr_group = {.name = nullptr,
                                                     .is_visible = power_supply_attr_is_visible,
                                                     .is_bin_visible = nullptr,
                                                     .attrs = power_supply_attr_list,
                                                     .bin_attrs = nullptr};
const attribute_group *power_supply_attr_groups[] = {&power_supply_attr_group, nullptr};

void power_supply_dev_release(device *dev) { kfree(container_of(dev, power_supply, dev)); }

}  // namespace

// The file table is filled once, when the class is made.
void power_supply_init_attrs() {
  for (int i = 0; i < POWER_SUPPLY_PROP_COUNT; i++) {
    power_supply_attrs[i] = {{prop_names[i], 0444}, power_supply_show_property, power_supply_store_property};
    power_supply_attr_list[i] = &power_supply_attrs[i].attr;
  }
  power_supply_attr_list[POWER_SUPPLY_PROP_COUNT] = nullptr;
}

constinit const device_type power_supply_dev_type = {.name = "power_supply",
                                                     .groups = power_supply_attr_groups,
                                                     .uevent = nullptr,
                                                     .devnode = nullptr,
                                                     .release = power_supply_dev_release,
                                                     .pm = nullptr};

int power_supply_uevent(device *dev, uevent_env *env) {
  power_supply *psy = (power_supply *)dev_get_drvdata(dev);
  if (!psy || !psy->desc) return 0;
  int ret = add_uevent_var(env, "POWER_SUPPLY_NAME=%s", psy->desc->name);
  if (ret) return ret;
  char *prop_buf = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
  if (!prop_buf) return -ENOMEM;
  for (size_t j = 0; j < psy->desc->num_properties; j++) {
    int prop = psy->desc->properties[j];
    if (prop < 0 || prop >= POWER_SUPPLY_PROP_COUNT) continue;
    ssize_t n = power_supply_show_property(dev, &power_supply_attrs[prop], prop_buf);
    if (n == -ENODEV || n == -ENODATA) continue;
    if (n < 0) {
      ret = (int)n;
      break;
    }
    char *line = strchr(prop_buf, '\n');
    if (line) *line = 0;
    char name[40];
    size_t k = 0;
    for (const char *s = prop_names[prop]; *s && k < sizeof name - 1; s++) name[k++] = (char)toupper(*s);
    name[k] = 0;
    ret = add_uevent_var(env, "POWER_SUPPLY_%s=%s", name, prop_buf);
    if (ret) break;
  }
  kfree(prop_buf);
  return ret;
}
