// The generic PHY framework: providers create PHYs (devices of the class
// "phy") with a table of operations and register a translation for
// device-tree references; consumers get a PHY by name, through "phys" and
// "phy-names" or board lookup entries, and switch it on and off. The
// provider's operations run on the first enable and the last disable only.
#pragma once
#include <veska/device.h>
#include <veska/list.h>
#include <veska/mutex.h>
#include <veska/of.h>

struct generic_phy;
struct module;

struct generic_phy_ops {
  int (*init)(generic_phy *phy);
  int (*exit)(generic_phy *phy);
  int (*power_on)(generic_phy *phy);
  int (*power_off)(generic_phy *phy);
  module *owner;
};

struct generic_phy_attrs {
  u32 bus_width;
};

// Freed by the class's release (generic_phy_release) with its id.
struct generic_phy {
  device dev;
  int id;
  const generic_phy_ops *ops;
  mutex mutex_;  // guards the counts and the operations' calls
  int init_count;
  int power_count;
  generic_phy_attrs attrs;
  void *pwr;  // no supplies in this system
};

struct phy_provider_record {
  device *dev;
  module *owner;
  list_head list;
  generic_phy *(*of_xlate)(device *dev, of_phandle_ref *args);
};

struct phy_lookup_entry {
  list_head node;
  const char *dev_id;
  const char *con_id;
  generic_phy *phy;
};

using phy_xlate_fn = generic_phy *(*)(device *dev, of_phandle_ref *args);

static inline generic_phy *to_phy(device *dev) { return container_of(dev, generic_phy, dev); }

generic_phy *phy_create(device *dev, device_node *node, const generic_phy_ops *ops);
generic_phy *devm_phy_create(device *dev, device_node *node, const generic_phy_ops *ops);
void phy_destroy(generic_phy *phy);
void devm_phy_destroy(device *dev, generic_phy *phy);
phy_provider_record *__of_phy_provider_register(device *dev, module *owner, phy_xlate_fn of_xlate);
phy_provider_record *__devm_of_phy_provider_register(device *dev, module *owner, phy_xlate_fn of_xlate);
void of_phy_provider_unregister(phy_provider_record *phy_provider);
void devm_of_phy_provider_unregister(device *dev, phy_provider_record *phy_provider);
generic_phy *of_phy_simple_xlate(device *dev, of_phandle_ref *args);
[[nodiscard]] int phy_create_lookup(generic_phy *phy, const char *con_id, const char *dev_id);
void phy_remove_lookup(generic_phy *phy, const char *con_id, const char *dev_id);

generic_phy *phy_get(device *dev, const char *string);
generic_phy *phy_optional_get(device *dev, const char *string);
generic_phy *of_phy_get(device_node *np, const char *con_id);
generic_phy *of_phy_lookup_by_index(device_node *np, int index);
void phy_put(generic_phy *phy);
generic_phy *devm_phy_get(device *dev, const char *string);
generic_phy *devm_phy_optional_get(device *dev, const char *string);
generic_phy *devm_of_phy_get(device *dev, device_node *np, const char *con_id);
generic_phy *devm_of_phy_get_by_index(device *dev, device_node *np, int index);
void devm_phy_put(device *dev, generic_phy *phy);

[[nodiscard]] int phy_init(generic_phy *phy);
[[nodiscard]] int phy_exit(generic_phy *phy);
[[nodiscard]] int phy_power_on(generic_phy *phy);
[[nodiscard]] int phy_power_off(generic_phy *phy);
int phy_pm_runtime_get(generic_phy *phy);
int phy_pm_runtime_get_sync(generic_phy *phy);
int phy_pm_runtime_put(generic_phy *phy);
int phy_pm_runtime_put_sync(generic_phy *phy);
void phy_pm_runtime_allow(generic_phy *phy);
void phy_pm_runtime_forbid(generic_phy *phy);
int phy_class_init();
