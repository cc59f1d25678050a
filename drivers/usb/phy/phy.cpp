// The USB PHY registry: the PHY list, the controller bindings, and the
// managed lookups that put the PHY when the controller device goes.
#include <veska/bug.h>
#include <veska/device.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/module.h>
#include <veska/of.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/spinlock.h>
#include <veska/string.h>
#include <veska/usb_phy.h>

namespace {

// Guards both lists; references are taken inside it, so a PHY cannot be
// removed between being found and being referenced.
spinlock_t phy_lock;
LIST_HEAD(phy_list);
LIST_HEAD(phy_bind_list);

struct phy_devres {
  usb_phy_record *phy;
  notifier_block *nb;
};

const char *usb_phy_type_string(usb_phy_type type) {
  switch (type) {
    case USB_PHY_TYPE_USB2:
      return "USB2 PHY";
    case USB_PHY_TYPE_USB3:
      return "USB3 PHY";
    default:
      return "UNKNOWN PHY TYPE";
  }
}

usb_phy_record *__usb_find_phy(usb_phy_type type) {
  usb_phy_record *phy;
  list_for_each_entry(phy, &phy_list, head) {
    if (phy->type == type) return phy;
  }
  return ERR_PTR(-ENODEV);
}

usb_phy_record *__usb_find_phy_dev(device *dev, u8 index) {
  usb_phy_bind *b;
  list_for_each_entry(b, &phy_bind_list, list) {
    if (!strcmp(b->dev_name, dev_name(dev)) && b->index == index)
      return b->phy ? b->phy : ERR_PTR(-EPROBE_DEFER);
  }
  return ERR_PTR(-ENODEV);
}

usb_phy_record *__of_usb_find_phy(device_node *node) {
  if (!of_device_is_available(node)) return ERR_PTR(-ENODEV);
  usb_phy_record *phy;
  list_for_each_entry(phy, &phy_list, head) {
    if (phy->dev && phy->dev->of_node == node) return phy;
  }
  return ERR_PTR(-EPROBE_DEFER);
}

// The module of the driver bound to the PHY's device: a user pins it so
// the driver cannot be unloaded under the PHY (none for a built-in one).
module *phy_owner(const usb_phy_record *phy) {
  return phy->dev && phy->dev->driver ? phy->dev->driver->owner : nullptr;
}

usb_phy_record *get_phy_locked(usb_phy_record *phy) {
  if (IS_ERR(phy)) return phy;
  if (!try_module_get(phy_owner(phy))) return (usb_phy_record *)ERR_PTR(-ENODEV);
  get_device(phy->dev);
  return phy;
}

void devm_usb_phy_release(device *, void *res) { usb_put_phy(((phy_devres *)res)->phy); }

void devm_usb_phy_release2(device *, void *res) {
  phy_devres *r = (phy_devres *)res;
  if (r->nb) atomic_notifier_chain_unregister(&r->phy->notifier, r->nb);
  usb_put_phy(r->phy);
}

int devm_usb_phy_match(device *, void *res, void *match_data) {
  return ((phy_devres *)res)->phy == match_data;
}

constexpr const char *const usbphy_modes[] = {"", "utmi", "utmi_wide", "ulpi", "serial", "hsic"};

}  // namespace

int usb_add_phy(usb_phy_record *x, usb_phy_type type) {
  if (x->type != USB_PHY_TYPE_UNDEFINED) {
    dev_err(x->dev, "not accepting initialized PHY %s\n", x->label);
    return -EINVAL;
  }
  ATOMIC_INIT_NOTIFIER_HEAD(&x->notifier);
  spin_lock_irqsave_guard g(&phy_lock);
  usb_phy_record *phy;
  list_for_each_entry(phy, &phy_list, head) {
    if (phy->type == type) {
      dev_err(x->dev, "transceiver type %s already exists\n", usb_phy_type_string(type));
      return -EBUSY;
    }
  }
  x->type = type;
  list_add_tail(&x->head, &phy_list);
  return 0;
}

int usb_add_phy_dev(usb_phy_record *x) {
  if (!x->dev) {
    pr_err("no device provided for PHY\n");
    return -EINVAL;
  }
  ATOMIC_INIT_NOTIFIER_HEAD(&x->notifier);
  spin_lock_irqsave_guard g(&phy_lock);
  usb_phy_bind *b;
  list_for_each_entry(b, &phy_bind_list, list) {
    if (!strcmp(b->phy_dev_name, dev_name(x->dev))) b->phy = x;
  }
  list_add_tail(&x->head, &phy_list);
  return 0;
}

void usb_remove_phy(usb_phy_record *x) {
  spin_lock_irqsave_guard g(&phy_lock);
  usb_phy_bind *b;
  list_for_each_entry(b, &phy_bind_list, list) {
    if (b->phy == x) b->phy = nullptr;
  }
  list_del(&x->head);
}

int usb_bind_phy(const char *dev_name, u8 index, const char *phy_dev_name) {
  usb_phy_bind *b = (usb_phy_bind *)kzalloc(sizeof(*b), GFP_KERNEL);
  if (!b) return -ENOMEM;
  b->dev_name = dev_name;
  b->phy_dev_name = phy_dev_name;
  b->index = index;
  spin_lock_irqsave_guard g(&phy_lock);
  list_add_tail(&b->list, &phy_bind_list);
  return 0;
}

usb_phy_record *usb_get_phy(usb_phy_type type) {
  spin_lock_irqsave_guard g(&phy_lock);
  return get_phy_locked(__usb_find_phy(type));
}

usb_phy_record *usb_get_phy_dev(device *dev, u8 index) {
  spin_lock_irqsave_guard g(&phy_lock);
  return get_phy_locked(__usb_find_phy_dev(dev, index));
}

void usb_put_phy(usb_phy_record *x) {
  if (!x) return;
  module *owner = phy_owner(x);
  put_device(x->dev);
  module_put(owner);
}

usb_phy_record *devm_usb_get_phy(device *dev, usb_phy_type type) {
  phy_devres *r = (phy_devres *)devres_alloc(devm_usb_phy_release, sizeof(*r), GFP_KERNEL);
  if (!r) return ERR_PTR(-ENOMEM);
  usb_phy_record *phy = usb_get_phy(type);
  if (IS_ERR(phy)) {
    devres_free(r);
    return phy;
  }
  r->phy = phy;
  devres_add(dev, r);
  return phy;
}

usb_phy_record *devm_usb_get_phy_dev(device *dev, u8 index) {
  phy_devres *r = (phy_devres *)devres_alloc(devm_usb_phy_release, sizeof(*r), GFP_KERNEL);
  if (!r) return nullptr;
  usb_phy_record *phy = usb_get_phy_dev(dev, index);
  if (IS_ERR(phy)) {
    devres_free(r);
    return phy;
  }
  r->phy = phy;
  devres_add(dev, r);
  return phy;
}

usb_phy_record *devm_usb_get_phy_by_node(device *dev, device_node *node, notifier_block *nb) {
  phy_devres *r = (phy_devres *)devres_alloc(devm_usb_phy_release2, sizeof(*r), GFP_KERNEL);
  if (!r) return ERR_PTR(-ENOMEM);
  usb_phy_record *phy;
  {
    spin_lock_irqsave_guard g(&phy_lock);
    phy = __of_usb_find_phy(node);
    if (!IS_ERR(phy) && !try_module_get(phy_owner(phy))) phy = (usb_phy_record *)ERR_PTR(-ENODEV);
    if (!IS_ERR(phy)) {
      if (nb) atomic_notifier_chain_register(&phy->notifier, nb);
      r->phy = phy;
      r->nb = nb;
      get_device(phy->dev);
    }
  }
  if (IS_ERR(phy)) {
    devres_free(r);
    return phy;
  }
  devres_add(dev, r);
  return phy;
}

usb_phy_record *devm_usb_get_phy_by_phandle(device *dev, const char *phandle, u8 index) {
  if (!dev->of_node) {
    return ERR_PTR(-EINVAL);
  }
  device_node *node = of_parse_phandle(dev->of_node, phandle, index);
  if (!node) {
    return ERR_PTR(-ENODEV);
  }
  return devm_usb_get_phy_by_node(dev, node, nullptr);
}

void devm_usb_put_phy(device *dev, usb_phy_record *phy) {
  // Releasing the record puts the PHY (and leaves its notifier chain).
  int r = devres_release(dev, devm_usb_phy_release, devm_usb_phy_match, phy);
  if (r) r = devres_release(dev, devm_usb_phy_release2, devm_usb_phy_match, phy);
  WARN_ONCE(r, "%s %s: couldn't find PHY resource\n", dev_driver_string(dev), dev_name(dev));
}

usb_phy_interface of_usb_get_phy_mode(device_node *np) {
  const char *phy_type;
  if (of_property_read_string(np, "phy_type", &phy_type) < 0) return USBPHY_INTERFACE_MODE_UNKNOWN;
  for (int i = 0; i < (int)(sizeof usbphy_modes / sizeof usbphy_modes[0]); i++)
    if (!strcmp(phy_type, usbphy_modes[i])) return (usb_phy_interface)i;
  return USBPHY_INTERFACE_MODE_UNKNOWN;
}
