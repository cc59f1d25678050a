// Consumer lookups: a device's lines by function name through its
// device-tree node, requested and configured; counts, arrays, firmware
// nodes, and the managed forms a device releases when its driver unbinds.
#include <veska/bitops.h>
#include <veska/bug.h>
#include <veska/device.h>
#include <veska/errno.h>
#include <veska/gpio_driver.h>
#include <veska/of_weak.h>
#include <veska/slab.h>
#include <veska/sprintf.h>

namespace {

// The properties tried for a function name: "NAME-gpios", then "NAME-gpio";
// without one, "gpios" then "gpio".
void prop_name(char *buf, size_t size, const char *con_id, const char *suffix) {
  // For "reset" and "gpios" this writes "reset-gpios". The callers pass 32-byte buffers, which
  // hold names of up to 25 characters with either suffix.
  if (con_id)
    snprintf(buf, size, "%s-%s", con_id, suffix);
  else
    snprintf(buf, size, "%s", suffix);
}

// The order is the search order: the plural property is tried first.
constexpr const char *gpio_suffixes[] = {"gpios", "gpio"};

// Finds the line and translates its device-tree flags. Bits are only ORed into lflags, so the
// caller must initialise it.
gpio_desc *of_find_gpio(device *dev, const char *con_id, unsigned int idx, unsigned long *lflags) {
  gpio_desc *desc = ERR_PTR(-ENOENT);
  unsigned long of_flags = 0;
  for (const char *suffix : gpio_suffixes) {
    char propname[32];
    prop_name(propname, sizeof propname, con_id, suffix);
    desc = of_get_named_gpiod_flags(dev->of_node, propname, (int)idx, &of_flags);
    // -EPROBE_DEFER means the line's controller is not ready yet. Going on to the next suffix
    // would replace it with another error, and the driver would not be probed again later. Other
    // errors move on, so the caller sees the last suffix's error.
    if (!IS_ERR(desc) || PTR_ERR(desc) == -EPROBE_DEFER) break;
  }
  if (IS_ERR(desc)) return desc;
  // Bit 0 is active low, and bit 1 single-ended, with bit 0 then also choosing the kind: 3 gives
  // active low and open drain, 2 gives open source alone.
  if (of_flags & 1) *lflags |= GPIO_ACTIVE_LOW;
  if (of_flags & 2) *lflags |= (of_flags & 1) ? GPIO_OPEN_DRAIN : GPIO_OPEN_SOURCE;
  return desc;
}

}  // namespace

// Looks up, requests and configures one line. A device without a tree node gets -ENOENT. The
// caller owns the result and returns it with gpiod_put.
gpio_desc *gpiod_get_index(device *dev, const char *con_id, unsigned int idx, gpiod_flags flags) {
  gpio_desc *desc = ERR_PTR(-ENOENT);
  unsigned long lookupflags = 0;
  if (dev && dev->of_node) desc = of_find_gpio(dev, con_id, idx, &lookupflags);
  if (IS_ERR(desc)) return desc;
  int status = gpiod_request(desc, con_id);
  if (status < 0) return ERR_PTR(status);
  status = gpiod_configure_flags(desc, con_id, lookupflags, flags);
  if (status < 0) {
    // The line is already requested at this point, so a failed configuration must give it back.
    gpiod_put(desc);
    return ERR_PTR(status);
  }
  return desc;
}

gpio_desc *gpiod_get(device *dev, const char *con_id, gpiod_flags flags) {
  return gpiod_get_index(dev, con_id, 0, flags);
}

gpio_desc *gpiod_get_index_optional(device *dev, const char *con_id, unsigned int index, gpiod_flags flags) {
  gpio_desc *desc = gpiod_get_index(dev, con_id, index, flags);
  // Only absence becomes null; other errors, -EPROBE_DEFER among them, still reach the caller, who
  // has to check for both an error pointer and null.
  if (IS_ERR(desc) && PTR_ERR(desc) == -ENOENT) return nullptr;
  return desc;
}

gpio_desc *gpiod_get_optional(device *dev, const char *con_id, gpiod_flags flags) {
  return gpiod_get_index_optional(dev, con_id, 0, flags);
}

int gpiod_count(device *dev, const char *con_id) {
  if (!dev || !dev->of_node) return -ENOENT;
  for (const char *suffix : gpio_suffixes) {
    char propname[32];
    prop_name(propname, sizeof propname, con_id, suffix);
    int count = of_count_phandle_with_args(dev->of_node, propname, "#gpio-cells");
    // A count of 0 is returned as it is. Any error moves on to the next suffix, and after the last
    // one it becomes -ENOENT.
    if (count >= 0) return count;
  }
  return -ENOENT;
}

gpio_descs *gpiod_get_array(device *dev, const char *con_id, gpiod_flags flags) {
  int count = gpiod_count(dev, con_id);
  if (count < 0) return ERR_PTR(count);
  // The pointers sit directly behind the header in one allocation: with 8-byte pointers, three
  // lines add 24 bytes.
  gpio_descs *descs = (gpio_descs *)kzalloc(sizeof(*descs) + sizeof(descs->desc[0]) * (size_t)count, GFP_KERNEL);
  if (!descs) return ERR_PTR(-ENOMEM);
  // ndescs is both the next index and the number of lines held, so it grows only after a line was
  // obtained.
  for (descs->ndescs = 0; descs->ndescs < (unsigned)count;) {
    gpio_desc *desc = gpiod_get_index(dev, con_id, descs->ndescs, flags);
    if (IS_ERR(desc)) {
      // Puts back the lines obtained so far and frees the array. The failed entry is not counted
      // in ndescs, and its error pointer is passed on as the result.
      gpiod_put_array(descs);
      return (gpio_descs *)desc;
    }
    descs->desc[descs->ndescs++] = desc;
  }
  return descs;
}

gpio_descs *gpiod_get_array_optional(device *dev, const char *con_id, gpiod_flags flags) {
  gpio_descs *descs = gpiod_get_array(dev, con_id, flags);
  if (IS_ERR(descs) && PTR_ERR(descs) == -ENOENT) return nullptr;
  return descs;
}

// Needs a real array: null from an optional getter or an error pointer would be dereferenced.
void gpiod_put_array(gpio_descs *descs) {
  for (unsigned int i = 0; i < descs->ndescs; i++) gpiod_put(descs->desc[i]);
  kfree(descs);
}

gpio_desc *fwnode_get_named_gpiod(fwnode_handle *fwnode, const char *propname) {
  if (!fwnode) return ERR_PTR(-EINVAL);
  device_node *np = to_of_node(fwnode);
  if (!np) return ERR_PTR(-ENODEV);
  unsigned long flags = 0;
  gpio_desc *desc = of_get_named_gpiod_flags(np, propname, 0, &flags);
  if (IS_ERR(desc)) return desc;
  // Requests the line without a label and sets no direction; the caller has to do that before
  // using it.
  int ret = gpiod_request(desc, nullptr);
  if (ret) return ERR_PTR(ret);
  // There is no separate configuration step here, so the tree's flags go straight into the
  // descriptor, with the same bit meanings as in of_find_gpio.
  if (flags & 1) set_bit(FLAG_ACTIVE_LOW, &desc->flags);
  if (flags & 2) set_bit((flags & 1) ? FLAG_OPEN_DRAIN : FLAG_OPEN_SOURCE, &desc->flags);
  return desc;
}

// ---------------------------------------------------------------------------
// Managed forms.

namespace {

void devm_gpiod_release(device *, void *res) { gpiod_put(*(gpio_desc **)res); }
void devm_gpiod_release_array(device *, void *res) { gpiod_put_array(*(gpio_descs **)res); }
void devm_gpio_release(device *, void *res) { gpio_free(*(unsigned *)res); }

// For descriptors and arrays, data is the stored pointer itself; for GPIO numbers, in
// devm_gpio_match, it points to the number.
int devm_gpiod_match(device *, void *res, void *data) { return *(gpio_desc **)res == data; }
int devm_gpiod_match_array(device *, void *res, void *data) { return *(gpio_descs **)res == data; }
int devm_gpio_match(device *, void *res, void *data) { return *(unsigned *)res == *(unsigned *)data; }

// Runs get and ties its result to dev, so that release runs on it when the driver unbinds. The
// record is allocated first, so running out of memory is found before there is anything to give
// back.
template <typename T, typename F> T *managed(device *dev, dr_release_t release, F get) {
  T **dr = (T **)devres_alloc(release, sizeof(T *), GFP_KERNEL);
  if (!dr) return ERR_PTR(-ENOMEM);
  T *v = get();
  // An error or null is handed on unchanged, and the unused record is freed without calling
  // release.
  if (IS_ERR_OR_NULL(v)) {
    devres_free(dr);
    return v;
  }
  *dr = v;
  // The value must be stored in the record before this, because from here on release may read it.
  devres_add(dev, dr);
  return v;
}

}  // namespace

gpio_desc *devm_gpiod_get_index(device *dev, const char *con_id, unsigned int idx, gpiod_flags flags) {
  return managed<gpio_desc>(dev, devm_gpiod_release, [&] { return gpiod_get_index(dev, con_id, idx, flags); });
}

gpio_desc *devm_gpiod_get(device *dev, const char *con_id, gpiod_flags flags) {
  return devm_gpiod_get_index(dev, con_id, 0, flags);
}

gpio_desc *devm_gpiod_get_index_optional(device *dev, const char *con_id, unsigned int index,
                                         gpiod_flags flags) {
  gpio_desc *desc = devm_gpiod_get_index(dev, con_id, index, flags);
  // By now managed has already freed its record, so turning -ENOENT into null leaves nothing
  // attached to the device.
  if (IS_ERR(desc) && PTR_ERR(desc) == -ENOENT) return nullptr;
  return desc;
}

gpio_desc *devm_gpiod_get_optional(device *dev, const char *con_id, gpiod_flags flags) {
  return devm_gpiod_get_index_optional(dev, con_id, 0, flags);
}

// The line is described in the child node but its lifetime follows dev. The suffixes are tried as
// in of_find_gpio, with the same early stop on -EPROBE_DEFER.
gpio_desc *devm_get_gpiod_from_child(device *dev, const char *con_id, fwnode_handle *child) {
  return managed<gpio_desc>(dev, devm_gpiod_release, [&] {
    gpio_desc *desc = ERR_PTR(-ENOENT);
    for (const char *suffix : gpio_suffixes) {
      char propname[32];
      prop_name(propname, sizeof propname, con_id, suffix);
      desc = fwnode_get_named_gpiod(child, propname);
      if (!IS_ERR(desc) || PTR_ERR(desc) == -EPROBE_DEFER) break;
    }
    return desc;
  });
}

gpio_descs *devm_gpiod_get_array(device *dev, const char *con_id, gpiod_flags flags) {
  return managed<gpio_descs>(dev, devm_gpiod_release_array, [&] { return gpiod_get_array(dev, con_id, flags); });
}

gpio_descs *devm_gpiod_get_array_optional(device *dev, const char *con_id, gpiod_flags flags) {
  gpio_descs *descs = devm_gpiod_get_array(dev, con_id, flags);
  if (IS_ERR(descs) && PTR_ERR(descs) == -ENOENT) return nullptr;
  return descs;
}

void devm_gpiod_put(device *dev, gpio_desc *desc) {
  // devres_release finds the record by its stored pointer, runs the release function and frees the
  // record. It returns an error when there is no match, so the warning flags a line that was not
  // obtained through a managed getter for this device, or was already put.
  WARN_ON(devres_release(dev, devm_gpiod_release, devm_gpiod_match, desc));
}

void devm_gpiod_put_array(device *dev, gpio_descs *descs) {
  WARN_ON(devres_release(dev, devm_gpiod_release_array, devm_gpiod_match_array, descs));
}

int devm_gpio_request(device *dev, unsigned gpio, const char *label) {
  // As in managed, the record comes first, so a failed allocation leaves no GPIO claimed.
  unsigned *dr = (unsigned *)devres_alloc(devm_gpio_release, sizeof(unsigned), GFP_KERNEL);
  if (!dr) return -ENOMEM;
  int rc = gpio_request(gpio, label);
  if (rc) {
    devres_free(dr);
    return rc;
  }
  *dr = gpio;
  // From here on the GPIO is freed at unbind, or earlier through devm_gpio_free.
  devres_add(dev, dr);
  return 0;
}

int devm_gpio_request_one(device *dev, unsigned gpio, unsigned long flags, const char *label) {
  unsigned *dr = (unsigned *)devres_alloc(devm_gpio_release, sizeof(unsigned), GFP_KERNEL);
  if (!dr) return -ENOMEM;
  // Differs from devm_gpio_request in passing flags, so the line is set up as part of the request.
  int rc = gpio_request_one(gpio, flags, label);
  if (rc) {
    devres_free(dr);
    return rc;
  }
  *dr = gpio;
  devres_add(dev, dr);
  return 0;
}

void devm_gpio_free(device *dev, unsigned int gpio) {
  // Matching is by GPIO number, so the address of the local argument is enough; it is needed only
  // during this call.
  WARN_ON(devres_release(dev, devm_gpio_release, devm_gpio_match, &gpio));
}
