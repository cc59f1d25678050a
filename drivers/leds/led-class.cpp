// The class "leds": registration of an LED under a unique name, its
// "brightness" and "max_brightness" files, suspend and resume, and the
// managed form.
#include <mips/page.h>
#include <veska/device.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/kstrtox.h>
#include <veska/leds.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/sysfs.h>

class_ *leds_class;

namespace {

constexpr size_t LED_NAME_SIZE = 64;

ssize_t brightness_show(device *dev, device_attribute *, char *buf) {
  led_classdev *led_cdev = (led_classdev *)dev_get_drvdata(dev);
  // A driver with a get operation knows better than the cached value.
  led_update_brightness(led_cdev);
  return snprintf(buf, PAGE_SIZE, "%u\n", led_cdev->brightness);
}

ssize_t brightness_store(device *dev, device_attribute *, const char *buf, size_t size) {
  led_classdev *led_cdev = (led_classdev *)dev_get_drvdata(dev);
  mutex_guard g(&led_cdev->led_access);
  if (led_sysfs_is_disabled(led_cdev)) return -EBUSY;
  unsigned long state;
  int ret = kstrtoul(buf, 10, &state);
  if (ret) return ret;
  if (state == LED_OFF) led_trigger_remove(led_cdev);
  led_set_brightness(led_cdev, state > 0xffffffffu ? 0xffffffffu : (unsigned)state);
  return (ssize_t)size;
}

ssize_t max_brightness_show(device *dev, device_attribute *, char *buf) {
  led_classdev *led_cdev = (led_classdev *)dev_get_drvdata(dev);
  return snprintf(buf, PAGE_SIZE, "%u\n", led_cdev->max_brightness);
}

constinit device_attribute dev_attr_brightness = {{"brightness", 0644}, brightness_show, brightness_store};
constinit device_attribute dev_attr_max_brightness = {{"max_brightness", 0444}, max_brightness_show, nullptr};
constinit device_attribute dev_attr_trigger = {{"trigger", 0644}, led_trigger_show, led_trigger_store};
attribute *led_class_attrs[] = {&dev_attr_brightness.attr, &dev_attr_max_brightness.attr,
                                &dev_attr_trigger.attr, nullptr};
constinit const attribute_group led_group = {.name = nullptr,
                                             .is_visible = nullptr,
                                             .is_bin_visible = nullptr,
                                             .attrs = led_class_attrs,
                                             .bin_attrs = nullptr};
const attribute_group *led_groups[] = {&led_group, nullptr};

int match_name(device *dev, const void *name) { return !strcmp(dev_name(dev), (const char *)name); }

bool led_name_taken(const char *name) {
  device *dev = class_find_device(leds_class, nullptr, name, match_name);
  if (!dev) return false;
  put_device(dev);
  return true;
}

// The LED's own name, or "%s_%u" with the first free counter.
int led_classdev_next_name(const char *init_name, char *name, size_t len) {
  unsigned i = 0;
  if (strlcpy(name, init_name, len) >= len) name[len - 1] = 0;
  while (led_name_taken(name)) {
    int n = snprintf(name, len, "%s_%u", init_name, ++i);
    if (n < 0 || (size_t)n >= len) return -ENOMEM;
  }
  return (int)i;
}

int led_suspend(device *dev, u32) {
  led_classdev *led_cdev = (led_classdev *)dev_get_drvdata(dev);
  if (led_cdev->flags & LED_CORE_SUSPENDRESUME) led_classdev_suspend(led_cdev);
  return 0;
}

int led_resume(device *dev) {
  led_classdev *led_cdev = (led_classdev *)dev_get_drvdata(dev);
  if (led_cdev->flags & LED_CORE_SUSPENDRESUME) led_classdev_resume(led_cdev);
  return 0;
}

void devm_led_classdev_release(device *, void *res) { led_classdev_unregister(*(led_classdev **)res); }

int devm_led_classdev_match(device *, void *res, void *data) { return *(led_classdev **)res == data; }

}  // namespace

void led_classdev_suspend(led_classdev *led_cdev) {
  led_cdev->flags |= LED_SUSPENDED;
  led_cdev->brightness_set(led_cdev, 0);
}

void led_classdev_resume(led_classdev *led_cdev) {
  led_cdev->brightness_set(led_cdev, led_cdev->brightness);
  if (led_cdev->flash_resume) led_cdev->flash_resume(led_cdev);
  led_cdev->flags &= ~LED_SUSPENDED;
}

int led_classdev_register(device *parent, led_classdev *led_cdev) {
  char name[LED_NAME_SIZE];
  int ret = led_classdev_next_name(led_cdev->name, name, sizeof name);
  if (ret < 0) return ret;
  device *dev = device_create_with_groups(leds_class, parent, 0, led_cdev, led_cdev->groups, "%s", name);
  if (IS_ERR(dev)) return (int)PTR_ERR(dev);
  led_cdev->dev = dev;
  if (ret) {
    if (parent)
      dev_warn(parent, "Led %s renamed to %s due to name collision\n", led_cdev->name, dev_name(dev));
    else
      pr_warn("Led %s renamed to %s due to name collision\n", led_cdev->name, dev_name(dev));
  }
  init_rwsem(&led_cdev->trigger_lock);
  mutex_init(&led_cdev->led_access);
  {
    rwsem_write_guard g(&leds_list_lock);
    list_add_tail(&led_cdev->node, &leds_list);
  }
  if (!led_cdev->max_brightness) led_cdev->max_brightness = LED_FULL;
  led_cdev->flags |= SET_BRIGHTNESS_ASYNC;
  led_update_brightness(led_cdev);
  led_init_core(led_cdev);
  led_trigger_set_default(led_cdev);
  return 0;
}

void led_classdev_unregister(led_classdev *led_cdev) {
  {
    rwsem_write_guard g(&led_cdev->trigger_lock);
    if (led_cdev->trigger) led_trigger_set(led_cdev, nullptr);
  }
  cancel_work_sync(&led_cdev->set_brightness_work);
  led_stop_software_blink(led_cdev);
  led_set_brightness(led_cdev, LED_OFF);
  device_unregister(led_cdev->dev);
  rwsem_write_guard g(&leds_list_lock);
  list_del(&led_cdev->node);
}

int devm_led_classdev_register(device *parent, led_classdev *led_cdev) {
  led_classdev **dr = (led_classdev **)devres_alloc(devm_led_classdev_release, sizeof(*dr), GFP_KERNEL);
  if (!dr) return -ENOMEM;
  int ret = led_classdev_register(parent, led_cdev);
  if (ret) {
    devres_free(dr);
    return ret;
  }
  *dr = led_cdev;
  devres_add(parent, dr);
  return 0;
}

void devm_led_classdev_unregister(device *parent, led_classdev *led_cdev) {
  WARN_ON(devres_release(parent, devm_led_classdev_release, devm_led_classdev_match, led_cdev));
}

int __init leds_init() {
  leds_class = class_create(nullptr, "leds");
  if (IS_ERR(leds_class)) return (int)PTR_ERR(leds_class);
  leds_class->dev_groups = led_groups;
  leds_class->suspend = led_suspend;
  leds_class->resume = led_resume;
  return 0;
}
subsys_initcall(leds_init);
