// The generic PHY framework. The provider and lookup lists are guarded by
// phy_registry_mutex; each PHY's counts and operations by its own mutex, so
// one PHY's operations never run concurrently. Every call sleeps.
//
// A PHY held by a consumer pins the module that provides it; a provider
// whose module is going away gives -EPROBE_DEFER.
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/generic_phy.h>
#include <veska/idr.h>
#include <veska/init.h>
#include <veska/module.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/string.h>

namespace {

class_ *phy_class;
DEFINE_MUTEX(phy_registry_mutex);
LIST_HEAD(phy_provider_list);
LIST_HEAD(phys);
constinit DEFINE_IDA(phy_ida);

void generic_phy_release(device *dev) {
  generic_phy *phy = to_phy(dev);
  ida_simple_remove(&phy_ida, phy->id);
  kfree(phy);
}

void devm_phy_release(device *, void *res) { phy_put(*(generic_phy **)res); }
void devm_phy_provider_release(device *, void *res) { of_phy_provider_unregister(*(phy_provider_record **)res); }
void devm_phy_consume(device *, void *res) { phy_destroy(*(generic_phy **)res); }

int devm_phy_match(device *, void *res, void *match_data) { return *(void **)res == match_data; }

phy_lookup_entry *phy_find(device *dev, const char *con_id) {
  const char *dev_id = dev_name(dev);
  mutex_guard g(&phy_registry_mutex);
  phy_lookup_entry *p;
  list_for_each_entry(p, &phys, node) {
    if (!strcmp(p->dev_id, dev_id) && !strcmp(p->con_id, con_id)) return p;
  }
  return nullptr;
}

phy_provider_record *of_phy_provider_lookup(device_node *node) {
  phy_provider_record *p;
  list_for_each_entry(p, &phy_provider_list, list) {
    if (p->dev->of_node == node) return p;
    device_node *child;
    for_each_child_of_node(p->dev->of_node, child)
      if (child == node) return p;
  }
  return nullptr;
}

// A reference on a found PHY: its owner pinned and its device held.
generic_phy *phy_hold(generic_phy *phy) {
  if (IS_ERR(phy)) return phy;
  if (!try_module_get(phy->ops->owner)) return (generic_phy *)ERR_PTR(-EPROBE_DEFER);
  (void)get_device(&phy->dev);
  return phy;
}

template <typename Get> generic_phy *devm_get(device *dev, Get get) {
  generic_phy **ptr = (generic_phy **)devres_alloc(devm_phy_release, sizeof(*ptr), GFP_KERNEL);
  if (!ptr) return (generic_phy *)ERR_PTR(-ENOMEM);
  generic_phy *phy = get();
  if (IS_ERR_OR_NULL(phy)) {
    devres_free(ptr);
  } else {
    *ptr = phy;
    devres_add(dev, ptr);
  }
  return phy;
}

int match_of_node(device *dev, const void *data) { return dev->of_node == data; }

}  // namespace

int phy_pm_runtime_get(generic_phy *) { return -ENOTSUPP; }
int phy_pm_runtime_get_sync(generic_phy *) { return -ENOTSUPP; }
int phy_pm_runtime_put(generic_phy *) { return -ENOTSUPP; }
int phy_pm_runtime_put_sync(generic_phy *) { return -ENOTSUPP; }
void phy_pm_runtime_allow(generic_phy *) {}
void phy_pm_runtime_forbid(generic_phy *) {}

int phy_init(generic_phy *phy) {
  if (!phy) return 0;
  mutex_guard g(&phy->mutex_);
  int ret = 0;
  if (phy->init_count == 0 && phy->ops->init) {
    ret = phy->ops->init(phy);
    if (ret < 0) {
      dev_err(&phy->dev, "phy init failed --> %d\n", ret);
      return ret;
    }
  }
  phy->init_count++;
  return ret;
}

int phy_exit(generic_phy *phy) {
  if (!phy) return 0;
  mutex_guard g(&phy->mutex_);
  int ret = 0;
  if (phy->init_count == 1 && phy->ops->exit) {
    ret = phy->ops->exit(phy);
    if (ret < 0) {
      dev_err(&phy->dev, "phy exit failed --> %d\n", ret);
      return ret;
    }
  }
  phy->init_count--;
  return ret;
}

int phy_power_on(generic_phy *phy) {
  if (!phy) return 0;
  mutex_guard g(&phy->mutex_);
  if (phy->power_count == 0 && phy->ops->power_on) {
    int ret = phy->ops->power_on(phy);
    if (ret < 0) {
      dev_err(&phy->dev, "phy poweron failed --> %d\n", ret);
      return ret;
    }
  }
  phy->power_count++;
  return 0;
}

int phy_power_off(generic_phy *phy) {
  if (!phy) return 0;
  mutex_guard g(&phy->mutex_);
  if (phy->power_count == 1 && phy->ops->power_off) {
    int ret = phy->ops->power_off(phy);
    if (ret < 0) {
      dev_err(&phy->dev, "phy poweroff failed --> %d\n", ret);
      return ret;
    }
  }
  phy->power_count--;
  return 0;
}

generic_phy *of_phy_lookup_by_index(device_node *np, int index) {
  of_phandle_ref args;
  if (of_parse_phandle_with_args(np, "phys", "#phy-cells", index, &args)) return (generic_phy *)ERR_PTR(-ENODEV);
  mutex_guard g(&phy_registry_mutex);
  phy_provider_record *provider = of_phy_provider_lookup(args.np);
  if (!provider || !try_module_get(provider->owner)) return (generic_phy *)ERR_PTR(-EPROBE_DEFER);
  generic_phy *phy;
  if (!of_device_is_available(args.np)) {
    dev_warn(provider->dev, "Requested PHY is disabled\n");
    phy = (generic_phy *)ERR_PTR(-ENODEV);
  } else {
    phy = provider->of_xlate(provider->dev, &args);
  }
  module_put(provider->owner);
  return phy;
}

generic_phy *of_phy_get(device_node *np, const char *con_id) {
  int index = 0;
  if (con_id) index = of_property_match_string(np, "phy-names", con_id);
  return phy_hold(of_phy_lookup_by_index(np, index));
}

void phy_put(generic_phy *phy) {
  if (IS_ERR_OR_NULL(phy)) return;
  module_put(phy->ops->owner);
  put_device(&phy->dev);
}

void devm_phy_put(device *dev, generic_phy *phy) {
  if (!phy) return;
  int r = devres_destroy(dev, devm_phy_release, devm_phy_match, phy);
  WARN_ONCE(r, "%s %s: couldn't find PHY resource\n", dev_driver_string(dev), dev_name(dev));
}

generic_phy *of_phy_simple_xlate(device *, of_phandle_ref *args) {
  device *dev = class_find_device(phy_class, nullptr, args->np, match_of_node);
  if (!dev) return (generic_phy *)ERR_PTR(-ENODEV);
  put_device(dev);
  return to_phy(dev);
}

generic_phy *phy_get(device *dev, const char *string) {
  if (!string) {
    WARN(1, "%s %s: missing string\n", dev_driver_string(dev), dev_name(dev));
    return (generic_phy *)ERR_PTR(-EINVAL);
  }
  generic_phy *phy;
  if (dev->of_node) {
    int index = of_property_match_string(dev->of_node, "phy-names", string);
    phy = of_phy_lookup_by_index(dev->of_node, index);
  } else {
    phy_lookup_entry *p = phy_find(dev, string);
    phy = p ? p->phy : (generic_phy *)ERR_PTR(-ENODEV);
  }
  return phy_hold(phy);
}

generic_phy *phy_optional_get(device *dev, const char *string) {
  generic_phy *phy = phy_get(dev, string);
  return PTR_ERR(phy) == -ENODEV ? nullptr : phy;
}

generic_phy *devm_phy_get(device *dev, const char *string) {
  return devm_get(dev, [&] { return phy_get(dev, string); });
}

generic_phy *devm_phy_optional_get(device *dev, const char *string) {
  generic_phy *phy = devm_phy_get(dev, string);
  return PTR_ERR(phy) == -ENODEV ? nullptr : phy;
}

generic_phy *devm_of_phy_get(device *dev, device_node *np, const char *con_id) {
  return devm_get(dev, [&] { return of_phy_get(np, con_id); });
}

generic_phy *devm_of_phy_get_by_index(device *dev, device_node *np, int index) {
  return devm_get(dev, [&] { return phy_hold(of_phy_lookup_by_index(np, index)); });
}

generic_phy *phy_create(device *dev, device_node *node, const generic_phy_ops *ops) {
  if (WARN_ON(!dev)) return (generic_phy *)ERR_PTR(-EINVAL);
  generic_phy *phy = (generic_phy *)kzalloc(sizeof(*phy), GFP_KERNEL);
  if (!phy) return (generic_phy *)ERR_PTR(-ENOMEM);
  int id = ida_simple_get(&phy_ida, 0, 0, GFP_KERNEL);
  if (id < 0) {
    dev_err(dev, "unable to get id\n");
    kfree(phy);
    return (generic_phy *)ERR_PTR(id);
  }
  device_initialize(&phy->dev);
  mutex_init(&phy->mutex_);
  phy->dev.class_ = phy_class;
  phy->dev.parent = dev;
  phy->dev.of_node = node ? node : dev->of_node;
  phy->id = id;
  phy->ops = ops;
  int ret = dev_set_name(&phy->dev, "phy-%s.%d", dev_name(dev), id);
  if (!ret) ret = device_add(&phy->dev);
  if (ret) {
    // The release gives the id back and frees the record.
    put_device(&phy->dev);
    return (generic_phy *)ERR_PTR(ret);
  }
  return phy;
}

generic_phy *devm_phy_create(device *dev, device_node *node, const generic_phy_ops *ops) {
  generic_phy **ptr = (generic_phy **)devres_alloc(devm_phy_consume, sizeof(*ptr), GFP_KERNEL);
  if (!ptr) return (generic_phy *)ERR_PTR(-ENOMEM);
  generic_phy *phy = phy_create(dev, node, ops);
  if (IS_ERR(phy)) {
    devres_free(ptr);
  } else {
    *ptr = phy;
    devres_add(dev, ptr);
  }
  return phy;
}

void phy_destroy(generic_phy *phy) { device_unregister(&phy->dev); }

void devm_phy_destroy(device *dev, generic_phy *phy) {
  int r = devres_destroy(dev, devm_phy_consume, devm_phy_match, phy);
  WARN_ONCE(r, "%s %s: couldn't find PHY resource\n", dev_driver_string(dev), dev_name(dev));
}

phy_provider_record *__of_phy_provider_register(device *dev, module *owner, phy_xlate_fn of_xlate) {
  phy_provider_record *p = (phy_provider_record *)kzalloc(sizeof(*p), GFP_KERNEL);
  if (!p) return (phy_provider_record *)ERR_PTR(-ENOMEM);
  p->dev = dev;
  p->owner = owner;
  p->of_xlate = of_xlate;
  mutex_guard g(&phy_registry_mutex);
  list_add_tail(&p->list, &phy_provider_list);
  return p;
}

phy_provider_record *__devm_of_phy_provider_register(device *dev, module *owner, phy_xlate_fn of_xlate) {
  phy_provider_record **ptr =
      (phy_provider_record **)devres_alloc(devm_phy_provider_release, sizeof(*ptr), GFP_KERNEL);
  if (!ptr) return (phy_provider_record *)ERR_PTR(-ENOMEM);
  phy_provider_record *p = __of_phy_provider_register(dev, owner, of_xlate);
  if (IS_ERR(p)) {
    devres_free(ptr);
  } else {
    *ptr = p;
    devres_add(dev, ptr);
  }
  return p;
}

void of_phy_provider_unregister(phy_provider_record *phy_provider) {
  if (IS_ERR(phy_provider)) return;
  {
    mutex_guard g(&phy_registry_mutex);
    list_del(&phy_provider->list);
  }
  kfree(phy_provider);
}

void devm_of_phy_provider_unregister(device *dev, phy_provider_record *phy_provider) {
  int r = devres_destroy(dev, devm_phy_provider_release, devm_phy_match, phy_provider);
  WARN_ONCE(r, "%s %s: couldn't find PHY provider device resource\n", dev_driver_string(dev), dev_name(dev));
}

int phy_create_lookup(generic_phy *phy, const char *con_id, const char *dev_id) {
  if (!phy || !dev_id || !con_id) return -EINVAL;
  phy_lookup_entry *pl = (phy_lookup_entry *)kzalloc(sizeof(*pl), GFP_KERNEL);
  if (!pl) return -ENOMEM;
  pl->dev_id = dev_id;
  pl->con_id = con_id;
  pl->phy = phy;
  mutex_guard g(&phy_registry_mutex);
  list_add_tail(&pl->node, &phys);
  return 0;
}

void phy_remove_lookup(generic_phy *phy, const char *con_id, const char *dev_id) {
  if (!phy || !dev_id || !con_id) return;
  mutex_guard g(&phy_registry_mutex);
  phy_lookup_entry *pl;
  list_for_each_entry(pl, &phys, node) {
    if (pl->phy == phy && !strcmp(pl->dev_id, dev_id) && !strcmp(pl->con_id, con_id)) {
      list_del(&pl->node);
      kfree(pl);
      return;
    }
  }
}

int __init phy_class_init() {
  phy_class = class_create(nullptr, "phy");
  if (IS_ERR(phy_class)) {
    pr_err("failed to create phy class --> %ld\n", PTR_ERR(phy_class));
    return (int)PTR_ERR(phy_class);
  }
  phy_class->dev_release = generic_phy_release;
  return 0;
}
device_initcall(phy_class_init);
