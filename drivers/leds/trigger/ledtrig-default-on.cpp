// The "default-on" trigger: the LED at full brightness while attached.
#include <veska/init.h>
#include <veska/leds.h>

namespace {

void defon_trig_activate(led_classdev *led_cdev) {
  led_set_brightness_async(led_cdev, led_cdev->max_brightness);
}

constinit led_trigger defon_led_trigger = {.name = "default-on",
                                           .activate = defon_trig_activate,
                                           .deactivate = nullptr,
                                           .leddev_list_lock = {},
                                           .led_cdevs = {},
                                           .next_trig = {}};

int __init defon_trig_init() { return led_trigger_register(&defon_led_trigger); }

}  // namespace
// After "timer": the triggers are listed in the order they registered.
device_initcall_sync(defon_trig_init);
