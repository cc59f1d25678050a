// LEDs and their triggers. Every board LED is an led_classdev in the class
// "leds" (/sys/class/leds/NAME with "brightness", "max_brightness" and
// "trigger"); a trigger is a named source of LED activity that an LED
// follows, at most one at a time. The core blinks LEDs in software with a
// wheel timer when the driver cannot blink in hardware.
//
// Lock order: triggers_list_lock, then an LED's trigger_lock (trigger store,
// default trigger); leds_list_lock, then an LED's trigger_lock (trigger
// registration); a trigger's leddev_list_lock innermost, interrupts off.
#pragma once
#include <veska/list.h>
#include <veska/mutex.h>
#include <veska/rwsem.h>
#include <veska/spinlock.h>
#include <veska/timer.h>
#include <veska/types.h>
#include <veska/workqueue.h>

struct device;
struct attribute_group;
struct led_trigger;

enum led_brightness : unsigned { LED_OFF = 0, LED_HALF = 127, LED_FULL = 255 };

// Flags of an led_classdev.
constexpr int LED_SUSPENDED = 0x00000001;
constexpr int LED_CORE_SUSPENDRESUME = 0x00010000;
constexpr int LED_BLINK_ONESHOT = 0x00020000;
constexpr int LED_BLINK_ONESHOT_STOP = 0x00040000;
constexpr int LED_BLINK_INVERT = 0x00080000;
constexpr int LED_SYSFS_DISABLE = 0x00100000;
constexpr int SET_BRIGHTNESS_ASYNC = 0x00200000;
constexpr int SET_BRIGHTNESS_SYNC = 0x00400000;

struct led_classdev {
  const char *name;
  unsigned brightness;
  unsigned max_brightness;  // 0 becomes LED_FULL at registration
  int flags;
  // Called from the blink timer and from triggers in any context: must not sleep.
  void (*brightness_set)(led_classdev *led_cdev, unsigned brightness);
  // Process context only.
  int (*brightness_set_sync)(led_classdev *led_cdev, unsigned brightness);
  int (*brightness_get)(led_classdev *led_cdev);
  // 0 when the hardware blinks from now on; may adjust the times (ms), both
  // 0 asks for its default.
  int (*blink_set)(led_classdev *led_cdev, unsigned long *delay_on, unsigned long *delay_off);
  device *dev;
  const attribute_group **groups;
  list_head node;  // on leds_list
  const char *default_trigger;
  unsigned long blink_delay_on, blink_delay_off;  // both 0: not blinking in software
  wheel_timer blink_timer;
  unsigned blink_brightness;
  void (*flash_resume)(led_classdev *led_cdev);
  work_item set_brightness_work;
  unsigned delayed_set_value;
  // Guards the next four fields.
  rwsem trigger_lock;
  led_trigger *trigger;
  list_head trig_list;  // on trigger->led_cdevs
  void *trigger_data;
  bool activated;    // for the trigger's own use
  mutex led_access;  // serialises writes to the LED's files
};

struct led_trigger {
  const char *name;
  void (*activate)(led_classdev *led_cdev);
  void (*deactivate)(led_classdev *led_cdev);
  // A single processor: the reader-writer lock of the LED list is a
  // spin lock taken with interrupts off, readers and writers alike.
  spinlock_t leddev_list_lock;
  list_head led_cdevs;
  list_head next_trig;  // on trigger_list; empty (or never set) while unregistered
};

struct class_;
// The "leds" device class (led-class.cpp).
extern class_ *leds_class;
extern rwsem leds_list_lock;
extern list_head leds_list;
extern rwsem triggers_list_lock;
extern list_head trigger_list;

// LEDs.
[[nodiscard]] int led_classdev_register(device *parent, led_classdev *led_cdev);
[[nodiscard]] int devm_led_classdev_register(device *parent, led_classdev *led_cdev);
void led_classdev_unregister(led_classdev *led_cdev);
void devm_led_classdev_unregister(device *parent, led_classdev *led_cdev);
void led_classdev_suspend(led_classdev *led_cdev);
void led_classdev_resume(led_classdev *led_cdev);
void led_init_core(led_classdev *led_cdev);
void led_set_brightness(led_classdev *led_cdev, unsigned brightness);
// Cut to the maximum, stored, passed to the set operation unless suspended.
void led_set_brightness_async(led_classdev *led_cdev, unsigned value);
int led_set_brightness_sync(led_classdev *led_cdev, unsigned value);
int led_update_brightness(led_classdev *led_cdev);
void led_blink_set(led_classdev *led_cdev, unsigned long *delay_on, unsigned long *delay_off);
void led_blink_set_oneshot(led_classdev *led_cdev, unsigned long *delay_on, unsigned long *delay_off,
                           int invert);
void led_stop_software_blink(led_classdev *led_cdev);
void led_sysfs_disable(led_classdev *led_cdev);
void led_sysfs_enable(led_classdev *led_cdev);
static inline bool led_sysfs_is_disabled(const led_classdev *led_cdev) {
  return led_cdev->flags & LED_SYSFS_DISABLE;
}

// Triggers.
[[nodiscard]] int led_trigger_register(led_trigger *trigger);
void led_trigger_unregister(led_trigger *trigger);
void led_trigger_register_simple(const char *name, led_trigger **trigger);
void led_trigger_unregister_simple(led_trigger *trigger);
// The caller holds led_cdev->trigger_lock for writing.
void led_trigger_set(led_classdev *led_cdev, led_trigger *trigger);
void led_trigger_remove(led_classdev *led_cdev);
void led_trigger_set_default(led_classdev *led_cdev);
void led_trigger_rename_static(const char *name, led_trigger *trigger);
void led_trigger_event(led_trigger *trigger, unsigned brightness);
void led_trigger_blink(led_trigger *trigger, unsigned long *delay_on, unsigned long *delay_off);
void led_trigger_blink_oneshot(led_trigger *trigger, unsigned long *delay_on, unsigned long *delay_off,
                               int invert);

// The "trigger" file of every LED.
struct device_attribute;
ssize_t led_trigger_show(device *dev, device_attribute *attr, char *buf);
ssize_t led_trigger_store(device *dev, device_attribute *attr, const char *buf, size_t count);
