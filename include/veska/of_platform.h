// Platform devices made from the device tree: population of the root's
// children (and of bus nodes' children, recursively), device-tree driver
// matching, event variables and modaliases, DMA defaults.
#pragma once
#include <veska/of.h>
#include <veska/platform_device.h>

struct uevent_env;

// A lookup row of of_platform_populate: a node compatible with it (whose
// first "reg" is at phys_addr) gets this device name and platform data.
struct of_platform_auxdata {
  const char *compatible;
  resource_size_t phys_addr;
  const char *name;
  void *platform_data;
};

extern const of_match_entry of_default_bus_table[];

[[nodiscard]] int of_platform_populate(device_node *root, const of_match_entry *matches,
                                       const of_platform_auxdata *lookup, device *parent);
[[nodiscard]] int of_platform_default_populate(device_node *root, const of_platform_auxdata *lookup,
                                               device *parent);
[[nodiscard]] int of_platform_bus_probe(device_node *root, const of_match_entry *matches, device *parent);
platform_device *of_platform_device_create(device_node *np, const char *bus_id, device *parent);
platform_device *of_device_alloc(device_node *np, const char *bus_id, device *parent);
[[nodiscard]] int of_device_register(platform_device *pdev);
[[nodiscard]] int of_platform_device_add(platform_device *pdev);
void of_device_unregister(platform_device *pdev);
platform_device *of_dev_get(platform_device *dev);
void of_dev_put(platform_device *dev);
platform_device *of_find_device_by_node(device_node *np);
void of_platform_depopulate(device *parent);
int of_platform_device_remove(device *dev, void *data);

const of_match_entry *of_match_device(const of_match_entry *matches, const device *dev);
const void *of_device_get_match_data(const device *dev);
void of_device_uevent_vars(device *dev, uevent_env *env);
int of_device_uevent_modalias_var(device *dev, uevent_env *env);
ssize_t of_device_modalias_string(device *dev, char *str, ssize_t len);
void of_dma_configure(device *dev, device_node *np);
