// /sys/class/gpio: "export" and "unexport", a directory per exported line
// with direction, value, edge and active_low, and a "gpiochip%d" directory
// per controller. Edge arming turns the line's interrupt into a
// notification on its "value" file.
#include <veska/bitops.h>
#include <veska/bug.h>
#include <veska/device.h>
#include <veska/errno.h>
#include <veska/gpio_driver.h>
#include <veska/init.h>
#include <veska/interrupt.h>
#include <veska/kernfs.h>
#include <veska/kstrtox.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/spinlock.h>
#include <veska/sprintf.h>
#include <veska/string.h>

namespace {

// One exported line's state, held as its device's driver data. gpiod_export allocates it and
// gpiod_unexport frees it. While irq_flags is 0 no interrupt is armed, and irq and value_kn carry
// nothing to release.
struct gpiod_data {
  gpio_desc *desc;
  mutex lock;  // orders this line's attribute operations and edge arming
  // Reference held while an edge is armed, so the interrupt handler can notify without looking the
  // file up.
  kernfs_node *value_kn;
  int irq;
  // The edges as the user named them, before any active-low swap, so they can be armed again after
  // a polarity change.
  u8 irq_flags;
  bool direction_can_change;
};

constexpr u8 GPIO_IRQF_TRIGGER_FALLING = 1;
constexpr u8 GPIO_IRQF_TRIGGER_RISING = 2;
constexpr u8 GPIO_IRQF_TRIGGER_BOTH = 3;

// Orders exports, unexports and chip registration.
DEFINE_MUTEX(sysfs_lock);
// Set once by gpiolib_sysfs_init. Until then gpiod_export fails with -ENOENT, and
// gpiochip_sysfs_register reports success without creating a directory.
bool class_registered;

gpiod_data *data_of(device *dev) { return (gpiod_data *)dev_get_drvdata(dev); }
bool tst(const gpio_desc *d, unsigned bit) { return (d->flags >> bit) & 1; }

// gpiod_get_direction refreshes FLAG_IS_OUT from the hardware. Its result is ignored, so a chip
// that cannot report direction shows the last one recorded.
ssize_t direction_show(device *dev, device_attribute *, char *buf) {
  gpiod_data *data = data_of(dev);
  mutex_guard g(&data->lock);
  (void)gpiod_get_direction(data->desc);
  return sprintf(buf, "%s\n", tst(data->desc, FLAG_IS_OUT) ? "out" : "in");
}

// "high" and "low" set direction and level in one call. They name the raw level, so active_low
// does not invert them, and "out" means the same as "low".
ssize_t direction_store(device *dev, device_attribute *, const char *buf, size_t size) {
  gpiod_data *data = data_of(dev);
  mutex_guard g(&data->lock);
  int status;
  if (sysfs_streq(buf, "high"))
    status = gpiod_direction_output_raw(data->desc, 1);
  else if (sysfs_streq(buf, "out") || sysfs_streq(buf, "low"))
    status = gpiod_direction_output_raw(data->desc, 0);
  else if (sysfs_streq(buf, "in"))
    status = gpiod_direction_input(data->desc);
  else
    status = -EINVAL;
  return status ? status : (ssize_t)size;
}

ssize_t value_show(device *dev, device_attribute *, char *buf) {
  gpiod_data *data = data_of(dev);
  mutex_guard g(&data->lock);
  return sprintf(buf, "%d\n", gpiod_get_value_cansleep(data->desc));
}

// Writes a logical level: any non-zero number counts as 1, so "5" on an active-low line drives it
// low. A line not recorded as an output is refused with -EPERM.
ssize_t value_store(device *dev, device_attribute *, const char *buf, size_t size) {
  gpiod_data *data = data_of(dev);
  mutex_guard g(&data->lock);
  if (!tst(data->desc, FLAG_IS_OUT)) return -EPERM;
  long value;
  int status = kstrtol(buf, 0, &value);
  if (status) return status;
  gpiod_set_value_cansleep(data->desc, value != 0);
  return (ssize_t)size;
}

// May run in interrupt context, so it takes no mutex. It relies on value_kn being set before the
// interrupt is requested and released only after free_irq.
irq_return_t gpio_sysfs_irq(int, void *priv) {
  gpiod_data *data = (gpiod_data *)priv;
  kernfs_notify(data->value_kn);
  return IRQ_RET_HANDLED;
}

// Both callers hold data->lock and have made sure that no edge is armed. On failure irq_flags
// stays 0, so the line reads back as "none".
int gpio_sysfs_request_irq(device *dev, u8 flags) {
  gpiod_data *data = data_of(dev);
  gpio_desc *desc = data->desc;
  data->irq = gpiod_to_irq(desc);
  if (data->irq < 0) return -EIO;
  // Looked up before the interrupt is requested, because the handler may run as soon as that call
  // installs it.
  data->value_kn = kernfs_find_and_get_ns(dev->kobj.sd, "value", nullptr);
  if (!data->value_kn) return -ENODEV;
  u32 irq_flags = IRQ_REQ_SHARED;
  bool low = tst(desc, FLAG_ACTIVE_LOW);
  // The user's edges are logical, the controller's are physical. With active-low set, "falling"
  // (1) requests the physical rising edge; "both" (3) requests the same pair either way.
  if (flags & GPIO_IRQF_TRIGGER_FALLING) irq_flags |= low ? IRQ_TYPE_EDGE_RISING : IRQ_TYPE_EDGE_FALLING;
  if (flags & GPIO_IRQF_TRIGGER_RISING) irq_flags |= low ? IRQ_TYPE_EDGE_FALLING : IRQ_TYPE_EDGE_RISING;
  int ret = gpiochip_lock_as_irq(desc->chip, gpio_chip_hwgpio(desc));
  if (ret < 0) goto err_put_kn;
  ret = request_any_context_irq((unsigned)data->irq, gpio_sysfs_irq, irq_flags, "gpiolib", data);
  // request_any_context_irq can return a positive value on success, so only negative values are
  // errors, and the function ends with a plain 0.
  if (ret < 0) goto err_unlock;
  // Written last, since a non-zero value tells the other functions that there is an interrupt to
  // free.
  data->irq_flags = flags;
  return 0;
err_unlock:
  gpiochip_unlock_as_irq(desc->chip, gpio_chip_hwgpio(desc));
err_put_kn:
  kernfs_put(data->value_kn);
  data->value_kn = nullptr;
  return ret;
}

// Undoes gpio_sysfs_request_irq in reverse. free_irq waits for a running handler to finish, so the
// value_kn reference can be dropped only after it.
void gpio_sysfs_free_irq(device *dev) {
  gpiod_data *data = data_of(dev);
  gpio_desc *desc = data->desc;
  data->irq_flags = 0;
  free_irq((unsigned)data->irq, data);
  gpiochip_unlock_as_irq(desc->chip, gpio_chip_hwgpio(desc));
  kernfs_put(data->value_kn);
  data->value_kn = nullptr;
}

struct edge_word {
  const char *name;
  u8 flags;
};
// Shared by edge_show and edge_store. "none" has flags 0, the same value irq_flags has when
// nothing is armed.
constexpr edge_word trigger_types[] = {
    {"none", 0},
    {"falling", GPIO_IRQF_TRIGGER_FALLING},
    {"rising", GPIO_IRQF_TRIGGER_RISING},
    {"both", GPIO_IRQF_TRIGGER_BOTH},
};

ssize_t edge_show(device *dev, device_attribute *, char *buf) {
  gpiod_data *data = data_of(dev);
  mutex_guard g(&data->lock);
  for (const edge_word &w : trigger_types)
    if (data->irq_flags == w.flags) return sprintf(buf, "%s\n", w.name);
  return 0;
}

// The old edge is disarmed before the new one is requested. If that request fails, the error is
// returned and the line stays at "none" instead of going back to its former edge.
ssize_t edge_store(device *dev, device_attribute *, const char *buf, size_t size) {
  gpiod_data *data = data_of(dev);
  const edge_word *found = nullptr;
  for (const edge_word &w : trigger_types)
    if (sysfs_streq(w.name, buf)) found = &w;
  if (!found) return -EINVAL;
  mutex_guard g(&data->lock);
  // Writing the current setting again leaves the interrupt installed, so no edge is lost to a
  // needless re-arm.
  if (found->flags == data->irq_flags) return (ssize_t)size;
  if (data->irq_flags) gpio_sysfs_free_irq(dev);
  if (found->flags) {
    int status = gpio_sysfs_request_irq(dev, found->flags);
    if (status) return status;
  }
  return (ssize_t)size;
}

ssize_t active_low_show(device *dev, device_attribute *, char *buf) {
  gpiod_data *data = data_of(dev);
  mutex_guard g(&data->lock);
  return sprintf(buf, "%d\n", (int)tst(data->desc, FLAG_ACTIVE_LOW));
}

ssize_t active_low_store(device *dev, device_attribute *, const char *buf, size_t size) {
  gpiod_data *data = data_of(dev);
  mutex_guard g(&data->lock);
  long value;
  int status = kstrtol(buf, 0, &value);
  if (status) return status;
  bool low = value != 0;
  // Comparing first avoids disarming and re-arming the interrupt when the polarity does not
  // change.
  if (low == tst(data->desc, FLAG_ACTIVE_LOW)) return (ssize_t)size;
  if (low)
    set_bit(FLAG_ACTIVE_LOW, &data->desc->flags);
  else
    clear_bit(FLAG_ACTIVE_LOW, &data->desc->flags);
  // A single armed edge follows the new polarity.
  u8 flags = data->irq_flags;
  // With "falling" armed on an active-high line, the physical falling edge is in use; after a 1 is
  // written, the same flags request the rising edge. "both" covers the same pair in either
  // polarity and stays armed.
  if (flags == GPIO_IRQF_TRIGGER_FALLING || flags == GPIO_IRQF_TRIGGER_RISING) {
    gpio_sysfs_free_irq(dev);
    status = gpio_sysfs_request_irq(dev, flags);
    if (status) return status;
  }
  return (ssize_t)size;
}

device_attribute dev_attr_direction = {{"direction", 0644}, direction_show, direction_store};
device_attribute dev_attr_edge = {{"edge", 0644}, edge_show, edge_store};
device_attribute dev_attr_value = {{"value", 0644}, value_show, value_store};
device_attribute dev_attr_active_low = {{"active_low", 0644}, active_low_show, active_low_store};

// A mode of 0 hides the file. direction needs a line whose direction may change; edge needs an
// interrupt and a line that is not a fixed output. A fixed output therefore shows just value and
// active_low.
u16 gpio_is_visible(kobject *kobj, attribute *attr, int) {
  device *dev = kobj_to_dev(kobj);
  gpiod_data *data = data_of(dev);
  gpio_desc *desc = data->desc;
  u16 mode = attr->mode;
  bool show_direction = data->direction_can_change;
  if (attr == &dev_attr_direction.attr) {
    if (!show_direction) mode = 0;
  } else if (attr == &dev_attr_edge.attr) {
    if (gpiod_to_irq(desc) < 0) mode = 0;
    if (!show_direction && tst(desc, FLAG_IS_OUT)) mode = 0;
  }
  return mode;
}

attribute *gpio_attrs[] = {&dev_attr_direction.attr, &dev_attr_edge.attr, &dev_attr_value.attr,
                           &dev_attr_active_low.attr, nullptr};
const attribute_group gpio_group = {.name = nullptr, .is_visible = gpio_is_visible, .is_bin_visible = nullptr,
                                    .attrs = gpio_attrs, .bin_attrs = nullptr};
const attribute_group *gpio_groups[] = {&gpio_group, nullptr};

ssize_t base_show(device *dev, device_attribute *, char *buf) {
  return sprintf(buf, "%d\n", ((gpiochip *)dev_get_drvdata(dev))->base);
}
ssize_t label_show(device *dev, device_attribute *, char *buf) {
  gpiochip *chip = (gpiochip *)dev_get_drvdata(dev);
  return sprintf(buf, "%s\n", chip->label ? chip->label : "");
}
ssize_t ngpio_show(device *dev, device_attribute *, char *buf) {
  return sprintf(buf, "%u\n", (unsigned)((gpiochip *)dev_get_drvdata(dev))->ngpio);
}
device_attribute dev_attr_base = {{"base", 0444}, base_show, nullptr};
device_attribute dev_attr_label = {{"label", 0444}, label_show, nullptr};
device_attribute dev_attr_ngpio = {{"ngpio", 0444}, ngpio_show, nullptr};
attribute *gpiochip_attrs[] = {&dev_attr_base.attr, &dev_attr_label.attr, &dev_attr_ngpio.attr, nullptr};
const attribute_group gpiochip_group = {.name = nullptr, .is_visible = nullptr, .is_bin_visible = nullptr,
                                        .attrs = gpiochip_attrs, .bin_attrs = nullptr};
const attribute_group *gpiochip_groups[] = {&gpiochip_group, nullptr};

ssize_t export_store(class_ *, class_attribute *, const char *buf, size_t len) {
  long gpio;
  int status = kstrtol(buf, 0, &gpio);
  if (status < 0) return status;
  // Negative input is caught before the cast, which would turn -1 into a huge line number.
  gpio_desc *desc = gpio < 0 ? nullptr : gpio_to_desc((unsigned)gpio);
  if (!desc) {
    pr_warn("%s: invalid GPIO %ld\n", "export_store", gpio);
    return -EINVAL;
  }
  status = gpiod_request(desc, "sysfs");
  // -EPROBE_DEFER has meaning only to a probing driver, so the writer gets -ENODEV instead.
  if (status < 0) return status == -EPROBE_DEFER ? -ENODEV : status;
  status = gpiod_export(desc, true);
  if (status < 0) {
    gpiod_free(desc);
    return status;
  }
  // Marks the request as made through this file. unexport_store and gpiochip_sysfs_unregister free
  // only lines that carry this bit.
  set_bit(FLAG_SYSFS, &desc->flags);
  return (ssize_t)len;
}

ssize_t unexport_store(class_ *, class_attribute *, const char *buf, size_t len) {
  long gpio;
  int status = kstrtol(buf, 0, &gpio);
  if (status < 0) return status;
  gpio_desc *desc = gpio < 0 ? nullptr : gpio_to_desc((unsigned)gpio);
  if (!desc) {
    pr_warn("%s: invalid GPIO %ld\n", "unexport_store", gpio);
    return -EINVAL;
  }
  // Lines kernel code exported stay exported.
  if (!test_and_clear_bit(FLAG_SYSFS, &desc->flags)) return -EINVAL;
  // Also removes the line's directory, because __gpiod_free calls gpiod_unexport first. The atomic
  // test and clear above lets just one of two racing writers get here.
  gpiod_free(desc);
  return (ssize_t)len;
}

class_attribute gpio_class_attrs[] = {
    {{"export", 0200}, nullptr, export_store},
    {{"unexport", 0200}, nullptr, unexport_store},
    {{nullptr, 0}, nullptr, nullptr},
};

class_ gpio_class = {.name = "gpio", .owner = nullptr, .class_attrs = gpio_class_attrs};

int match_export(device *dev, const void *desc) {
  gpiod_data *data = data_of(dev);
  return data && data->desc == desc;
}

}  // namespace

// Publishes a requested line as a device. The driver data belongs to that device until
// gpiod_unexport; if creation fails, it is freed here.
int gpiod_export(gpio_desc *desc, bool direction_may_change) {
  if (!class_registered) return -ENOENT;
  if (!desc) {
    pr_debug("%s: invalid gpio descriptor\n", __func__);
    return -EINVAL;
  }
  mutex_guard g(&sysfs_lock);
  gpiochip *chip = desc->chip;
  // class_dev is set only while the chip has its own directory, so a line cannot be exported
  // before its chip is registered with sysfs or after it has been withdrawn.
  if (!chip || !chip->class_dev) return -ENODEV;
  {
    irq_save_guard ig;
    if (!tst(desc, FLAG_REQUESTED) || tst(desc, FLAG_EXPORT)) return -EPERM;
  }
  gpiod_data *data = (gpiod_data *)kzalloc(sizeof(*data), GFP_KERNEL);
  if (!data) return -ENOMEM;
  data->desc = desc;
  mutex_init(&data->lock);
  // The user may change direction only if the caller allows it and the chip has both direction
  // callbacks.
  data->direction_can_change = direction_may_change && chip->direction_input && chip->direction_output;
  unsigned offset = gpio_chip_hwgpio(desc);
  // A line the chip has named uses that name for its directory. Otherwise the global number is
  // used: offset 5 on a chip with base 448 gives "gpio453".
  const char *ioname = chip->names && chip->names[offset] ? chip->names[offset] : nullptr;
  device *dev;
  if (ioname)
    dev = device_create_with_groups(&gpio_class, chip->dev, MKDEV(0, 0), data, gpio_groups, "%s", ioname);
  else
    dev = device_create_with_groups(&gpio_class, chip->dev, MKDEV(0, 0), data, gpio_groups, "gpio%u",
                                    (unsigned)desc_to_gpio(desc));
  if (IS_ERR(dev)) {
    kfree(data);
    return (int)PTR_ERR(dev);
  }
  set_bit(FLAG_EXPORT, &desc->flags);
  return 0;
}

// __gpiod_free calls this for every line it is given, so a line that was never exported is a
// normal case and returns quietly.
void gpiod_unexport(gpio_desc *desc) {
  if (!desc) {
    pr_warn("%s: invalid GPIO\n", "gpiod_unexport");
    return;
  }
  device *dev = nullptr;
  gpiod_data *data = nullptr;
  {
    mutex_guard g(&sysfs_lock);
    if (!class_registered || !tst(desc, FLAG_EXPORT)) return;
    // The lookup takes a reference, which keeps dev valid through device_unregister and the
    // disarming, until put_device.
    dev = class_find_device(&gpio_class, nullptr, desc, match_export);
    if (!dev) return;
    data = data_of(dev);
    clear_bit(FLAG_EXPORT, &desc->flags);
    device_unregister(dev);
    // Disarmed only after the device is gone, so a racing edge write
    // cannot arm it again.
    if (data->irq_flags) gpio_sysfs_free_irq(dev);
  }
  put_device(dev);
  // Freed last, since attribute operations and the interrupt handler both use it until the steps
  // above have ended them.
  kfree(data);
}

int gpiod_export_link(device *dev, const char *name, gpio_desc *desc) {
  if (!desc) {
    pr_warn("%s: invalid GPIO\n", "gpiod_export_link");
    return -EINVAL;
  }
  device *cdev = class_find_device(&gpio_class, nullptr, desc, match_export);
  if (!cdev) return -ENODEV;
  int status = sysfs_create_link(&dev->kobj, &cdev->kobj, name);
  put_device(cdev);
  return status;
}

// Before the class exists this returns 0, and gpiolib_sysfs_init creates the directory later.
// Setting class_dev is what allows gpiod_export on the chip's lines.
int gpiochip_sysfs_register(gpiochip *chip) {
  if (!class_registered) return 0;
  device *dev = device_create_with_groups(&gpio_class, chip->dev, MKDEV(0, 0), chip, gpiochip_groups,
                                          "gpiochip%d", chip->base);
  if (IS_ERR(dev)) return (int)PTR_ERR(dev);
  mutex_guard g(&sysfs_lock);
  chip->class_dev = dev;
  return 0;
}

void gpiochip_sysfs_unregister(gpiochip *chip) {
  if (!chip->class_dev) return;
  device_unregister(chip->class_dev);
  {
    mutex_guard g(&sysfs_lock);
    chip->class_dev = nullptr;
  }
  // Lines still held through the export file have no kernel owner to free them, so they are freed
  // here, while their descriptors still point to the chip.
  for (unsigned i = 0; i < chip->ngpio; i++) {
    gpio_desc *desc = &chip->desc[i];
    if (test_and_clear_bit(FLAG_SYSFS, &desc->flags)) gpiod_free(desc);
  }
}

namespace {
// Cursor for the walk in gpiolib_sysfs_init: the base of the last chip handled.
struct chip_after {
  int base;
};
int chip_above(gpiochip *chip, void *data) {
  chip_after *a = (chip_after *)data;
  return chip->base > a->base && !chip->class_dev;
}

int __init gpiolib_sysfs_init() {
  int status = class_register(&gpio_class);
  if (status < 0) return status;
  // Must be set before the loop, or gpiochip_sysfs_register would return early for each chip.
  class_registered = true;
  // Chips registered before the class get their directories now; the
  // walk restarts after each, since registration may sleep.
  chip_after after = {-1};
  for (;;) {
    gpiochip *chip = gpiochip_find(&after, chip_above);
    if (!chip) break;
    // The list is sorted by base, so chips at 0 and 448 are found in that order. Moving the cursor
    // before registering ends the walk even if a chip's registration fails and its class_dev stays
    // null.
    after.base = chip->base;
    status = gpiochip_sysfs_register(chip);
  }
  return status;
}
}  // namespace
postcore_initcall(gpiolib_sysfs_init);
