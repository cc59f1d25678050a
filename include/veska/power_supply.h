// The class "power_supply": batteries, mains adapters and USB chargers
// described by a table of properties and a get operation. Each property is
// a file; a change is reported as one device event with every value, told
// to the supplies this one feeds, and shown on LED triggers named after
// the supply. docs/power_supply.md has the life cycle.
#pragma once
#include <veska/device.h>
#include <veska/notifier.h>
#include <veska/spinlock.h>
#include <veska/workqueue.h>

// A driver describes a kind of supply in a constant power_supply_type_desc and gives the details
// of one instance in a power_supply_cfg; registration takes both and yields a power_supply record.
// Property calls on that record carry a property number and a power_supply_value, the same shape
// as the description's callbacks. A change can be announced from contexts that must not sleep, so
// the record pairs a flag under a spinlock with a work item for the rest. Outside code can follow
// changes through the notifier chain.
struct led_trigger;

enum power_supply_type : int {
  POWER_SUPPLY_TYPE_UNKNOWN = 0,
  POWER_SUPPLY_TYPE_BATTERY,
  POWER_SUPPLY_TYPE_UPS,
  POWER_SUPPLY_TYPE_MAINS,
  POWER_SUPPLY_TYPE_USB,
  POWER_SUPPLY_TYPE_USB_DCP,
  POWER_SUPPLY_TYPE_USB_CDP,
  POWER_SUPPLY_TYPE_USB_ACA,
};

// The numbers have gaps: the unnumbered names run from 0 to 12 (VOLTAGE_NOW), then CAPACITY jumps
// to 42. A name inserted among the unnumbered ones shifts those after it, up to the next explicit
// value.
enum power_supply_property : int {
  POWER_SUPPLY_PROP_STATUS = 0,
  POWER_SUPPLY_PROP_CHARGE_TYPE,
  POWER_SUPPLY_PROP_HEALTH,
  POWER_SUPPLY_PROP_PRESENT,
  POWER_SUPPLY_PROP_ONLINE,
  POWER_SUPPLY_PROP_AUTHENTIC,
  POWER_SUPPLY_PROP_TECHNOLOGY,
  POWER_SUPPLY_PROP_CYCLE_COUNT,
  POWER_SUPPLY_PROP_VOLTAGE_MAX,
  POWER_SUPPLY_PROP_VOLTAGE_MIN,
  POWER_SUPPLY_PROP_VOLTAGE_MAX_DESIGN,
  POWER_SUPPLY_PROP_VOLTAGE_MIN_DESIGN,
  POWER_SUPPLY_PROP_VOLTAGE_NOW,
  POWER_SUPPLY_PROP_CAPACITY = 42,
  POWER_SUPPLY_PROP_CAPACITY_LEVEL = 45,
  POWER_SUPPLY_PROP_TEMP = 46,
  POWER_SUPPLY_PROP_TYPE = 58,
  POWER_SUPPLY_PROP_SCOPE = 59,
  POWER_SUPPLY_PROP_MODEL_NAME = 62,
  POWER_SUPPLY_PROP_MANUFACTURER = 63,
  POWER_SUPPLY_PROP_SERIAL_NUMBER = 64,
};
// One past the highest number (64 + 1), not how many names exist. A table indexed by property
// needs 65 slots and has to cope with the unnamed ones.
constexpr int POWER_SUPPLY_PROP_COUNT = 65;

enum : int {
  POWER_SUPPLY_STATUS_UNKNOWN = 0,
  POWER_SUPPLY_STATUS_CHARGING,
  POWER_SUPPLY_STATUS_DISCHARGING,
  POWER_SUPPLY_STATUS_NOT_CHARGING,
  POWER_SUPPLY_STATUS_FULL,
};

// Nothing in the union tells which member is set; that has to follow from the property, since
// reading an intval as strval would yield a bad pointer.
union power_supply_value {
  int intval;
  const char *strval;
};

struct power_supply;

// The supply refers to this table by pointer, so it has to outlive the supply. The properties
// array has no end marker; num_properties gives its length.
struct power_supply_type_desc {
  const char *name;
  power_supply_type type;
  const power_supply_property *properties;
  size_t num_properties;
  int (*get_property)(power_supply *psy, power_supply_property psp, power_supply_value *val);
  int (*set_property)(power_supply *psy, power_supply_property psp, const power_supply_value *val);
  int (*property_is_writeable)(power_supply *psy, power_supply_property psp);
  void (*external_power_changed)(power_supply *psy);
  void (*set_charged)(power_supply *psy);
};

struct power_supply_cfg {
  device_node *of_node;
  void *drv_data;
  char **supplied_to;
  size_t num_supplicants;
};

struct power_supply {
  const power_supply_type_desc *desc;
  char **supplied_to;
  size_t num_supplicants;
  // The opposite direction of supplied_to. power_supply_cfg has no field for it, so a driver
  // cannot pass it in at registration.
  char **supplied_from;
  size_t num_supplies;
  device_node *of_node;
  void *drv_data;
  // Embedded by value, so this record's memory must last until the device's final reference is
  // dropped.
  device dev;
  work_item changed_work;
  delayed_work_item deferred_register_work;
  // Guards `changed` (interrupts off: power_supply_changed runs anywhere).
  spinlock_t changed_lock;
  bool changed;
  // A plain int, so changes need the atomic helpers; an ordinary increment could lose an update
  // made from an interrupt.
  int use_cnt;  // atomic
  led_trigger *charging_full_trig;
  char *charging_full_trig_name;
  led_trigger *charging_trig;
  char *charging_trig_name;
  led_trigger *full_trig;
  char *full_trig_name;
  led_trigger *online_trig;
  char *online_trig_name;
  led_trigger *charging_blink_full_solid_trig;
  char *charging_blink_full_solid_trig_name;
};

extern class_ *power_supply_class;
// Callbacks on an atomic chain must not sleep.
extern atomic_notifier_head power_supply_notifier;
// The event is 0, so a callback has to compare with it rather than test for non-zero.
constexpr unsigned long PSY_EVENT_PROP_CHANGED = 0;

power_supply *power_supply_register(device *parent, const power_supply_type_desc *desc,
                                    const power_supply_cfg *cfg);
power_supply *power_supply_register_no_ws(device *parent, const power_supply_type_desc *desc,
                                          const power_supply_cfg *cfg);
power_supply *devm_power_supply_register(device *parent, const power_supply_type_desc *desc,
                                         const power_supply_cfg *cfg);
power_supply *devm_power_supply_register_no_ws(device *parent, const power_supply_type_desc *desc,
                                               const power_supply_cfg *cfg);
void power_supply_unregister(power_supply *psy);
void power_supply_changed(power_supply *psy);
int power_supply_get_property(power_supply *psy, power_supply_property psp, power_supply_value *val);
int power_supply_set_property(power_supply *psy, power_supply_property psp, const power_supply_value *val);
int power_supply_property_is_writeable(power_supply *psy, power_supply_property psp);
void power_supply_external_power_changed(power_supply *psy);
int power_supply_set_battery_charged(power_supply *psy);
power_supply *power_supply_get_by_name(const char *name);
power_supply *power_supply_get_by_phandle(device_node *np, const char *property);
power_supply *devm_power_supply_get_by_phandle(device *dev, const char *property);
void power_supply_put(power_supply *psy);
int power_supply_am_i_supplied(power_supply *psy);
int power_supply_is_system_supplied();
[[nodiscard]] int power_supply_powers(power_supply *psy, device *dev);
int power_supply_reg_notifier(notifier_block *nb);
void power_supply_unreg_notifier(notifier_block *nb);
static inline void *power_supply_get_drvdata(power_supply *psy) { return psy->drv_data; }

// The class's own parts: files, events and triggers.
extern const device_type power_supply_dev_type;
int power_supply_uevent(device *dev, uevent_env *env);
int power_supply_create_triggers(power_supply *psy);
void power_supply_remove_triggers(power_supply *psy);
void power_supply_update_leds(power_supply *psy);

// The class's attribute files (power_supply_sysfs.cpp).
void power_supply_init_attrs();
