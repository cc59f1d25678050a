// Platform devices from the device tree. Every child of the root with a
// "compatible" becomes a device; nodes matching the bus table (by default
// "simple-bus" and "simple-mfd") have their children walked too. The node
// flags record what was made, so a second population adds nothing.
#include <veska/errno.h>
#include <veska/of_address.h>
#include <veska/of_irq.h>
#include <veska/of_platform.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>

constinit const of_match_entry of_default_bus_table[] = {
    {.name = "", .type = "", .compatible = "simple-bus", .data = nullptr},
    {.name = "", .type = "", .compatible = "simple-mfd", .data = nullptr},
    {},
};

namespace {

constexpr size_t DEVICE_NAME_MAX = 64;

// "%llx.%s" at the first ancestor-or-self with a translatable "reg", the
// last path components joined with ':' below it.
void of_device_name_from_node(device *dev) {
  char name[DEVICE_NAME_MAX] = "";
  char tmp[DEVICE_NAME_MAX];
  for (device_node *node = dev->of_node; node && node->parent; node = node->parent) {
    const be32 *reg = (const be32 *)of_get_property(node, "reg", nullptr);
    u64 addr = reg ? of_translate_address(node, reg) : OF_BAD_ADDR;
    if (addr != OF_BAD_ADDR) {
      if (name[0]) snprintf(tmp, sizeof tmp, "%llx.%s:%s", (unsigned long long)addr, node->name, name);
      else snprintf(tmp, sizeof tmp, "%llx.%s", (unsigned long long)addr, node->name);
      (void)dev_set_name(dev, "%s", tmp);
      return;
    }
    const char *last = strrchr(node->full_name, '/');
    last = last ? last + 1 : node->full_name;
    if (name[0]) snprintf(tmp, sizeof tmp, "%s:%s", last, name);
    else snprintf(tmp, sizeof tmp, "%s", last);
    memcpy(name, tmp, sizeof name);
  }
  (void)dev_set_name(dev, "%s", name);
}

platform_device *of_platform_device_create_with_data(device_node *np, const char *bus_id, void *platform_data,
                                                 device *parent) {
  if (!of_device_is_available(np) || of_node_test_and_set_flag(np, OF_POPULATED)) return nullptr;
  platform_device *dev = of_device_alloc(np, bus_id, parent);
  if (!dev) {
    of_node_clear_flag(np, OF_POPULATED);
    return nullptr;
  }
  dev->dev.bus = &platform_bus_type;
  dev->dev.platform_data = platform_data;
  of_dma_configure(&dev->dev, dev->dev.of_node);
  if (of_platform_device_add(dev)) {
    platform_device_put(dev);
    of_node_clear_flag(np, OF_POPULATED);
    return nullptr;
  }
  return dev;
}

const of_platform_auxdata *of_dev_lookup(const of_platform_auxdata *lookup, device_node *np) {
  if (!lookup) return nullptr;
  for (; lookup->compatible; lookup++) {
    if (!of_device_is_compatible(np, lookup->compatible)) continue;
    resource res;
    if (!of_address_to_resource(np, 0, &res) && res.start != lookup->phys_addr) continue;
    return lookup;
  }
  return nullptr;
}

int of_platform_create_subtree(device_node *bus, const of_match_entry *matches, const of_platform_auxdata *lookup,
                               device *parent, bool strict) {
  if (strict && !of_get_property(bus, "compatible", nullptr)) return 0;
  const char *bus_id = nullptr;
  void *platform_data = nullptr;
  const of_platform_auxdata *auxdata = of_dev_lookup(lookup, bus);
  if (auxdata) {
    bus_id = auxdata->name;
    platform_data = auxdata->platform_data;
  }
  // No bus carries such devices here.
  if (of_device_is_compatible(bus, "arm,primecell")) return 0;
  platform_device *dev = of_platform_device_create_with_data(bus, bus_id, platform_data, parent);
  if (!dev || !of_match_node(matches, bus)) return 0;
  int rc = 0;
  device_node *child;
  for_each_child_of_node(bus, child) {
    rc = of_platform_create_subtree(child, matches, lookup, &dev->dev, strict);
    if (rc) break;
  }
  of_node_set_flag(bus, OF_POPULATED_BUS);
  return rc;
}

int match_node(device *dev, void *data) { return dev->of_node == data; }

}  // namespace

platform_device *of_device_alloc(device_node *np, const char *bus_id, device *parent) {
  platform_device *dev = platform_device_alloc("", -1);
  if (!dev) return nullptr;

  int num_reg = 0, num_irq = of_irq_count_entries(np);
  resource temp_res;
  while (of_address_to_resource(np, num_reg, &temp_res) == 0) num_reg++;

  if (num_irq || num_reg) {
    resource *res = (resource *)kzalloc((size_t)(num_irq + num_reg) * sizeof(resource), GFP_KERNEL);
    if (!res) {
      platform_device_put(dev);
      return nullptr;
    }
    dev->num_resources = (u32)(num_reg + num_irq);
    dev->resource_ = res;
    for (int i = 0; i < num_reg; i++, res++) WARN_ON(of_address_to_resource(np, i, res));
    (void)of_irq_to_resource_table(np, res, num_irq);
  }

  dev->dev.of_node = np;
  dev->dev.parent = parent ? parent : &platform_bus;
  if (bus_id) (void)dev_set_name(&dev->dev, "%s", bus_id);
  else of_device_name_from_node(&dev->dev);
  return dev;
}

int of_platform_device_add(platform_device *pdev) {
  pdev->name = dev_name(&pdev->dev);
  pdev->id = -1;
  return device_add(&pdev->dev);
}

int of_device_register(platform_device *pdev) {
  device_initialize(&pdev->dev);
  return of_platform_device_add(pdev);
}

void of_device_unregister(platform_device *pdev) { device_unregister(&pdev->dev); }

platform_device *of_dev_get(platform_device *dev) {
  if (!dev) return nullptr;
  device *tmp = get_device(&dev->dev);
  return tmp ? to_platform_device(tmp) : nullptr;
}

void of_dev_put(platform_device *dev) {
  if (dev) put_device(&dev->dev);
}

platform_device *of_platform_device_create(device_node *np, const char *bus_id, device *parent) {
  return of_platform_device_create_with_data(np, bus_id, nullptr, parent);
}

platform_device *of_find_device_by_node(device_node *np) {
  device *dev = bus_find_device(&platform_bus_type, nullptr, np, match_node);
  return dev ? to_platform_device(dev) : nullptr;
}

int of_platform_bus_probe(device_node *root, const of_match_entry *matches, device *parent) {
  root = root ? root : of_find_node_by_path("/");
  if (!root) return -EINVAL;
  if (of_match_node(matches, root)) return of_platform_create_subtree(root, matches, nullptr, parent, false);
  int rc = 0;
  device_node *child;
  for_each_child_of_node(root, child) {
    if (!of_match_node(matches, child)) continue;
    rc = of_platform_create_subtree(child, matches, nullptr, parent, false);
    if (rc) break;
  }
  return rc;
}

int of_platform_populate(device_node *root, const of_match_entry *matches, const of_platform_auxdata *lookup,
                         device *parent) {
  root = root ? root : of_find_node_by_path("/");
  if (!root) return -EINVAL;
  int rc = 0;
  device_node *child;
  for_each_child_of_node(root, child) {
    rc = of_platform_create_subtree(child, matches, lookup, parent, true);
    if (rc) break;
  }
  of_node_set_flag(root, OF_POPULATED_BUS);
  return rc;
}

int of_platform_default_populate(device_node *root, const of_platform_auxdata *lookup, device *parent) {
  return of_platform_populate(root, of_default_bus_table, lookup, parent);
}

int of_platform_device_remove(device *dev, void *) {
  if (!dev->of_node || !of_node_check_flag(dev->of_node, OF_POPULATED)) return 0;
  if (of_node_check_flag(dev->of_node, OF_POPULATED_BUS))
    (void)device_for_each_child(dev, nullptr, of_platform_device_remove);
  device_node *np = dev->of_node;
  if (dev->bus == &platform_bus_type) platform_device_unregister(to_platform_device(dev));
  of_node_clear_flag(np, OF_POPULATED);
  of_node_clear_flag(np, OF_POPULATED_BUS);
  return 0;
}

void of_platform_depopulate(device *parent) {
  if (parent->of_node && of_node_check_flag(parent->of_node, OF_POPULATED_BUS)) {
    (void)device_for_each_child(parent, nullptr, of_platform_device_remove);
    of_node_clear_flag(parent->of_node, OF_POPULATED_BUS);
  }
}
