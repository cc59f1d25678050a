// Power supplies: a test battery and mains adapter with their files and
// value texts, writable properties, failing reads, change events (one for
// changes before the work runs), suppliers named by the device tree, the
// battery's LED triggers, and the system-supplied answer.
#include <veska/device.h>
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/leds.h>
#include <veska/of.h>
#include <veska/of_fdt.h>
#include <veska/platform_device.h>
#include <veska/power_supply.h>
#include <veska/selftest.h>
#include <veska/sprintf.h>
#include <veska/string.h>

#include "log_search.h"
#include "sysfs_file.h"
#include "sysfs_mount.h"
#include "tick_wait.h"
#include "uevent_tap.h"
#include "vfs_test.h"

// Registers made-up supplies with the power-supply core and checks what comes back through sysfs,
// the log, uevents and an LED. The callbacks answer from file-scope variables, so a case changes a
// supply by assigning to one, then either reads a file or calls power_supply_changed() and
// settle(). Those variables outlive a case, so values changed along the way are put back for the
// next one. Supplies are unregistered before the platform device that serves as their parent.
extern const u8 power_supply_selftest_blob[];

namespace {



// Drops the file type and keeps the permission, set-id and sticky bits: 0100644 becomes 0644.
u32 perm_of(const char *path) { return mode_of(path) & 07777; }

// An id of -1 gives the device the plain name without an instance number, so one case must
// unregister it before the next can register it again.
platform_device *test_parent() {
  platform_device_info info = {.parent = nullptr, .fwnode = nullptr, .name = "tpsy", .id = -1, .res = nullptr,
                               .num_res = 0, .data = nullptr, .size_data = 0, .dma_mask = 0};
  return platform_device_register_full(&info);
}

// One buffer serves every path, so a result of ps() holds only until the next call; use it at once
// and never two in one expression.
char pbuf[96];
const char *ps(const char *supply, const char *file) {
  snprintf(pbuf, sizeof pbuf, "/sys/class/power_supply/%s/%s", supply, file);
  return pbuf;
}

// The test battery: status and capacity as the test sets them; "temp"
// fails, "voltage_now" has no data.
int bat_status = POWER_SUPPLY_STATUS_CHARGING, bat_capacity = 57, bat_limit = 80;
// Switches on int so that the bare 43 can stand as a label beside the enumerators. The two
// failures differ on purpose: -EIO is expected to be logged, -ENODATA to pass silently.
int bat_get(power_supply *, power_supply_property psp, power_supply_value *val) {
  switch ((int)psp) {
    case POWER_SUPPLY_PROP_STATUS:
      val->intval = bat_status;
      return 0;
    case POWER_SUPPLY_PROP_CAPACITY:
      val->intval = bat_capacity;
      return 0;
    case POWER_SUPPLY_PROP_HEALTH:
      val->intval = 1;
      return 0;
    case 43:  // capacity_alert_min
      val->intval = bat_limit;
      return 0;
    case POWER_SUPPLY_PROP_MODEL_NAME:
      val->strval = "tcell-1";
      return 0;
    case POWER_SUPPLY_PROP_TEMP:
      return -EIO;
    case POWER_SUPPLY_PROP_VOLTAGE_NOW:
      return -ENODATA;
  }
  return -EINVAL;
}
// Stores the value without a range check; the next bat_get() of 43 returns it.
int bat_set(power_supply *, power_supply_property psp, const power_supply_value *val) {
  if ((int)psp != 43) return -EINVAL;
  bat_limit = val->intval;
  return 0;
}
// Decides the file modes the first case checks: 0644 for property 43, 0444 for capacity.
int bat_writable(power_supply *, power_supply_property psp) { return (int)psp == 43; }

constinit const power_supply_property bat_props[] = {
    POWER_SUPPLY_PROP_STATUS,      POWER_SUPPLY_PROP_HEALTH,      POWER_SUPPLY_PROP_VOLTAGE_NOW,
    POWER_SUPPLY_PROP_CAPACITY,    (power_supply_property)43,     POWER_SUPPLY_PROP_TEMP,
    POWER_SUPPLY_PROP_MODEL_NAME,
};
// Omits the property that fails with -EIO. Voltage, which has no data, stands before capacity, so
// the event check also shows that skipping one property does not end the list.
constinit const power_supply_property bat_event_props[] = {
    POWER_SUPPLY_PROP_STATUS, POWER_SUPPLY_PROP_VOLTAGE_NOW, POWER_SUPPLY_PROP_CAPACITY};

// The charger in the device-tree case reads this too, through its copy of mains_desc, and needs it
// to be 1.
int mains_online = 1;
int mains_get(power_supply *, power_supply_property psp, power_supply_value *val) {
  if (psp != POWER_SUPPLY_PROP_ONLINE) return -EINVAL;
  val->intval = mains_online;
  return 0;
}
constinit const power_supply_property mains_props[] = {POWER_SUPPLY_PROP_ONLINE};

// Also the template for the other cases, which copy it and change the name or the property list.
// The copies keep these callbacks and so share the same battery state.
power_supply_type_desc bat_desc = {.name = "tbat",
                                   .type = POWER_SUPPLY_TYPE_BATTERY,
                                   .properties = bat_props,
                                   .num_properties = ARRAY_SIZE(bat_props),
                                   .get_property = bat_get,
                                   .set_property = bat_set,
                                   .property_is_writeable = bat_writable,
                                   .external_power_changed = nullptr,
                                   .set_charged = nullptr};
power_supply_type_desc mains_desc = {.name = "tmains",
                                     .type = POWER_SUPPLY_TYPE_MAINS,
                                     .properties = mains_props,
                                     .num_properties = ARRAY_SIZE(mains_props),
                                     .get_property = mains_get,
                                     .set_property = nullptr,
                                     .property_is_writeable = nullptr,
                                     .external_power_changed = nullptr,
                                     .set_charged = nullptr};

// Lets the changed work (and the deferred first report) run.
void settle() {
  // time_after() is strict: from a start of 100 the condition first holds at 104. The result is
  // dropped, so a wait that ends early can show only in the caller's expectations.
  unsigned long start = jiffies;
  (void)selftest_idle_until([start] { return time_after(jiffies, start + 3); }, 5);
  local_irq_enable();
}

// Stands in for LED hardware: the brightness callback gets only the embedded cdev, and
// container_of leads back to the level the test reads.
struct soft_led {
  led_classdev cdev;
  unsigned level;
};
void soft_led_set(led_classdev *l, unsigned b) { container_of(l, soft_led, cdev)->level = b; }

}  // namespace

SELFTEST(power_supply, files_texts_and_writes) {
  kernel_buffers kb;
  quiet_uevent_helper quiet;
  ASSERT_TRUE(sysfs_mount_once() == 0);
  // Asked before this case registers a supply: with none to consult, the answer is expected to be
  // yes.
  EXPECT_EQ(power_supply_is_system_supplied(), 1);
  platform_device *parent = test_parent();
  ASSERT_TRUE(!IS_ERR(parent));
  power_supply *bat = power_supply_register(&parent->dev, &bat_desc, nullptr);
  ASSERT_TRUE(!IS_ERR(bat));
  u64 mark = log_seq_now();
  power_supply *mains = power_supply_register(nullptr, &mains_desc, nullptr);
  ASSERT_TRUE(!IS_ERR(mains));
  EXPECT_EQ(logged_since(mark, "__power_supply_register: Expected proper parent device for 'tmains'"), 1);
  settle();
  char buf[64];
  EXPECT_STREQ(sysfs_get(ps("tmains", "type"), buf, sizeof buf), "Mains\n");
  EXPECT_STREQ(sysfs_get(ps("tmains", "online"), buf, sizeof buf), "1\n");
  EXPECT_EQ(perm_of(ps("tmains", "online")), 0444u);
  // The adapter does not list a status property, so no permission bits are expected, not even
  // read.
  EXPECT_EQ(perm_of(ps("tmains", "status")), 0u);
  EXPECT_STREQ(sysfs_get(ps("tbat", "type"), buf, sizeof buf), "Battery\n");
  EXPECT_STREQ(sysfs_get(ps("tbat", "status"), buf, sizeof buf), "Charging\n");
  EXPECT_STREQ(sysfs_get(ps("tbat", "health"), buf, sizeof buf), "Good\n");
  EXPECT_STREQ(sysfs_get(ps("tbat", "capacity"), buf, sizeof buf), "57\n");
  EXPECT_STREQ(sysfs_get(ps("tbat", "model_name"), buf, sizeof buf), "tcell-1\n");
  bat_status = 9;  // outside the table: shown as the number
  EXPECT_STREQ(sysfs_get(ps("tbat", "status"), buf, sizeof buf), "9\n");
  bat_status = POWER_SUPPLY_STATUS_CHARGING;
  // A failing read is logged; no data is silent.
  mark = log_seq_now();
  EXPECT_STREQ(sysfs_get(ps("tbat", "temp"), buf, sizeof buf), "error -5");
  EXPECT_EQ(logged_since(mark, "driver failed to report `temp' property: -5"), 1);
  EXPECT_STREQ(sysfs_get(ps("tbat", "voltage_now"), buf, sizeof buf), "error -61");
  // The mark still dates from before the temp read, so this covers both reads.
  EXPECT_EQ(logged_since(mark, "voltage_now"), 0);
  // The writable property.
  EXPECT_EQ(perm_of(ps("tbat", "capacity_alert_min")), 0644u);
  EXPECT_EQ(perm_of(ps("tbat", "capacity")), 0444u);
  // The count of 3 includes the newline, which must not disturb the parsed 15.
  EXPECT_EQ(sysfs_put(ps("tbat", "capacity_alert_min"), "15\n"), 3);
  EXPECT_EQ(bat_limit, 15);
  EXPECT_EQ(sysfs_put(ps("tbat", "capacity_alert_min"), "x"), -EINVAL);
  // The system runs on the mains adapter's "online".
  EXPECT_EQ(power_supply_is_system_supplied(), 1);
  // The battery is still registered and charged, so a 0 here shows that batteries do not count as
  // outside supply.
  mains_online = 0;
  EXPECT_EQ(power_supply_is_system_supplied(), 0);
  mains_online = 1;
  // Lookups count uses.
  power_supply *found = power_supply_get_by_name("tbat");
  EXPECT_TRUE(found == bat);
  // One use is held by the registration and one by the lookup, which the put below returns.
  EXPECT_EQ(bat->use_cnt, 2);
  power_supply_put(found);
  EXPECT_TRUE(power_supply_get_by_name("tnone") == nullptr);
  power_supply_unregister(mains);
  power_supply_unregister(bat);
  platform_device_unregister(parent);
}

SELFTEST(power_supply, change_events_and_led_triggers) {
  kernel_buffers kb;
  quiet_uevent_helper quiet;
  ASSERT_TRUE(sysfs_mount_once() == 0);
  platform_device *parent = test_parent();
  ASSERT_TRUE(!IS_ERR(parent));
  static power_supply_type_desc desc;
  desc = bat_desc;
  desc.properties = bat_event_props;
  desc.num_properties = ARRAY_SIZE(bat_event_props);
  static soft_led led;
  memset(&led, 0, sizeof led);
  led.cdev.name = "tpsy:full";
  led.cdev.brightness_set = soft_led_set;
  led.cdev.default_trigger = "tbat-full";
  // The LED comes first and names a trigger that appears only with the battery, so this also tests
  // binding when a trigger is added later.
  ASSERT_TRUE(led_classdev_register(nullptr, &led.cdev) == 0);
  bat_status = POWER_SUPPLY_STATUS_CHARGING;
  power_supply *bat = power_supply_register(&parent->dev, &desc, nullptr);
  ASSERT_TRUE(!IS_ERR(bat));
  // Lets the registration's own report finish before the tap starts; otherwise it could be counted
  // with the changes below.
  settle();
  EXPECT_EQ(led.level, 0u);
  // Two changes before the work runs: one event with every readable value.
  uevent_tap_start();
  power_supply_changed(bat);
  power_supply_changed(bat);
  settle();
  EXPECT_EQ(uevent_tap_count, 1);
  EXPECT_TRUE(uevent_tap_has(0, "ACTION=change"));
  EXPECT_TRUE(uevent_tap_has(0, "POWER_SUPPLY_NAME=tbat"));
  EXPECT_TRUE(uevent_tap_has(0, "POWER_SUPPLY_STATUS=Charging"));
  EXPECT_TRUE(uevent_tap_has(0, "POWER_SUPPLY_CAPACITY=57"));
  EXPECT_FALSE(uevent_tap_has(0, "POWER_SUPPLY_VOLTAGE_NOW="));
  uevent_tap_stop();
  // Full drives the "-full" trigger's LED to full brightness.
  bat_status = POWER_SUPPLY_STATUS_FULL;
  power_supply_changed(bat);
  settle();
  // The LED sets no maximum of its own, so full brightness is 255.
  EXPECT_EQ(led.level, 255u);
  bat_status = POWER_SUPPLY_STATUS_DISCHARGING;
  power_supply_changed(bat);
  settle();
  EXPECT_EQ(led.level, 0u);
  power_supply_unregister(bat);
  led_classdev_unregister(&led.cdev);
  platform_device_unregister(parent);
  bat_status = POWER_SUPPLY_STATUS_CHARGING;
}

SELFTEST(power_supply, suppliers_from_the_device_tree) {
  static device_node *tree;
  // Unflattened once and kept in a static, so a repeated run reuses the tree.
  if (!tree) (void)of_fdt_unflatten_tree(power_supply_selftest_blob, &tree);
  ASSERT_TRUE(tree != nullptr);
  device_node *saved = of_root;
  // Makes the test tree the system's root so that phandles resolve inside it; the old root returns
  // once the supplies are gone.
  of_root = tree;
  platform_device *parent = test_parent();
  ASSERT_TRUE(!IS_ERR(parent));
  static power_supply_type_desc cell;
  cell = bat_desc;
  cell.name = "tcell";
  power_supply_cfg cell_cfg = {of_get_child_by_name(tree, "tcell"), nullptr, nullptr, 0};
  power_supply_cfg charger_cfg = {of_get_child_by_name(tree, "tcharger"), nullptr, nullptr, 0};
  static power_supply_type_desc charger;
  charger = mains_desc;
  charger.name = "tcharger";
  // The charger is not there yet: defer.
  u64 mark = log_seq_now();
  // The failed attempt yields only an error pointer, so nothing is unregistered before the retry
  // with the same descriptor and configuration.
  power_supply *p = power_supply_register(&parent->dev, &cell, &cell_cfg);
  EXPECT_EQ(PTR_ERR(p), -EPROBE_DEFER);
  EXPECT_EQ(logged_since(mark, "Not all required supplies found, defer probe"), 1);
  power_supply *ch = power_supply_register(&parent->dev, &charger, &charger_cfg);
  ASSERT_TRUE(!IS_ERR(ch));
  mark = log_seq_now();
  p = power_supply_register(&parent->dev, &cell, &cell_cfg);
  ASSERT_TRUE(!IS_ERR(p));
  EXPECT_EQ(logged_since(mark, "tcell: Found supply : tcharger"), 1);
  EXPECT_EQ(p->num_supplies, 1u);
  // Follows the link to the charger, whose online value is mains_online, still 1.
  EXPECT_EQ(power_supply_am_i_supplied(p), 1);
  power_supply *byph = power_supply_get_by_phandle(cell_cfg.of_node, "power-supplies");
  EXPECT_TRUE(byph == ch);
  if (!IS_ERR_OR_NULL(byph)) power_supply_put(byph);
  // Lookup by phandle reports failure as an error pointer, whereas lookup by name gave null for an
  // unknown supply.
  EXPECT_EQ(PTR_ERR(power_supply_get_by_phandle(cell_cfg.of_node, "nothing")), -ENODEV);
  settle();
  // The cell goes before the charger it depends on.
  power_supply_unregister(p);
  power_supply_unregister(ch);
  platform_device_unregister(parent);
  of_root = saved;
}
