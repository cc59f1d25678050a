// The "timer" trigger: software (or hardware) blinking with the on and off
// times in the LED's "delay_on" and "delay_off" files, in milliseconds.
#include <mips/page.h>
#include <veska/device.h>
#include <veska/init.h>
#include <veska/kstrtox.h>
#include <veska/leds.h>
#include <veska/sprintf.h>
#include <veska/sysfs.h>

namespace {

ssize_t led_delay_on_show(device *dev, device_attribute *, char *buf) {
  led_classdev *led_cdev = (led_classdev *)dev_get_drvdata(dev);
  return snprintf(buf, PAGE_SIZE, "%lu\n", led_cdev->blink_delay_on);
}

ssize_t led_delay_on_store(device *dev, device_attribute *, const char *buf, size_t size) {
  led_classdev *led_cdev = (led_classdev *)dev_get_drvdata(dev);
  unsigned long state;
  int ret = kstrtoul(buf, 10, &state);
  if (ret) return ret;
  led_blink_set(led_cdev, &state, &led_cdev->blink_delay_off);
  led_cdev->blink_delay_on = state;
  return (ssize_t)size;
}

ssize_t led_delay_off_show(device *dev, device_attribute *, char *buf) {
  led_classdev *led_cdev = (led_classdev *)dev_get_drvdata(dev);
  return snprintf(buf, PAGE_SIZE, "%lu\n", led_cdev->blink_delay_off);
}

ssize_t led_delay_off_store(device *dev, device_attribute *, const char *buf, size_t size) {
  led_classdev *led_cdev = (led_classdev *)dev_get_drvdata(dev);
  unsigned long state;
  int ret = kstrtoul(buf, 10, &state);
  if (ret) return ret;
  led_blink_set(led_cdev, &led_cdev->blink_delay_on, &state);
  led_cdev->blink_delay_off = state;
  return (ssize_t)size;
}

constinit device_attribute dev_attr_delay_on = {{"delay_on", 0644}, led_delay_on_show, led_delay_on_store};
constinit device_attribute dev_attr_delay_off = {
    {"delay_off", 0644}, led_delay_off_show, led_delay_off_store};

void timer_trig_activate(led_classdev *led_cdev) {
  led_cdev->trigger_data = nullptr;
  if (device_create_file(led_cdev->dev, &dev_attr_delay_on)) return;
  if (device_create_file(led_cdev->dev, &dev_attr_delay_off)) {
    device_remove_file(led_cdev->dev, &dev_attr_delay_on);
    return;
  }
  led_blink_set(led_cdev, &led_cdev->blink_delay_on, &led_cdev->blink_delay_off);
  led_cdev->activated = true;
}

void timer_trig_deactivate(led_classdev *led_cdev) {
  if (led_cdev->activated) {
    device_remove_file(led_cdev->dev, &dev_attr_delay_on);
    device_remove_file(led_cdev->dev, &dev_attr_delay_off);
    led_cdev->activated = false;
  }
  led_set_brightness(led_cdev, LED_OFF);
}

constinit led_trigger timer_led_trigger = {.name = "timer",
                                           .activate = timer_trig_activate,
                                           .deactivate = timer_trig_deactivate,
                                           .leddev_list_lock = {},
                                           .led_cdevs = {},
                                           .next_trig = {}};

int __init timer_trig_init() { return led_trigger_register(&timer_led_trigger); }

}  // namespace
device_initcall(timer_trig_init);
