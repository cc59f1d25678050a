// LED brightness and software blinking: the set paths, the blink timer
// and the deferred-brightness work that ends a blink from process context.
#include <veska/errno.h>
#include <veska/jiffies.h>
#include <veska/leds.h>
#include <veska/printk.h>

DECLARE_RWSEM(leds_list_lock);
list_head leds_list = LIST_HEAD_INIT(leds_list);

namespace {

void led_timer_function(unsigned long data) {
  led_classdev *led_cdev = (led_classdev *)data;
  if (!led_cdev->blink_delay_on || !led_cdev->blink_delay_off) {
    led_set_brightness_async(led_cdev, LED_OFF);
    return;
  }
  if (led_cdev->flags & LED_BLINK_ONESHOT_STOP) {
    led_cdev->flags &= ~LED_BLINK_ONESHOT_STOP;
    return;
  }
  unsigned brightness = led_cdev->brightness;
  unsigned long delay;
  if (!brightness) {
    // The brightness asked for while blinking shows from this on phase.
    if (led_cdev->delayed_set_value) {
      led_cdev->blink_brightness = led_cdev->delayed_set_value;
      led_cdev->delayed_set_value = 0;
    }
    brightness = led_cdev->blink_brightness;
    delay = led_cdev->blink_delay_on;
  } else {
    led_cdev->blink_brightness = brightness;
    brightness = LED_OFF;
    delay = led_cdev->blink_delay_off;
  }
  led_set_brightness_async(led_cdev, brightness);
  if (led_cdev->flags & LED_BLINK_ONESHOT) {
    bool invert = led_cdev->flags & LED_BLINK_INVERT;
    if (invert ? brightness != 0 : brightness == 0) led_cdev->flags |= LED_BLINK_ONESHOT_STOP;
  }
  mod_timer(&led_cdev->blink_timer, jiffies + msecs_to_jiffies((unsigned)delay));
}

void set_brightness_delayed(work_item *work) {
  led_classdev *led_cdev = container_of(work, led_classdev, set_brightness_work);
  led_stop_software_blink(led_cdev);
  led_set_brightness_async(led_cdev, led_cdev->delayed_set_value);
}

void led_set_software_blink(led_classdev *led_cdev, unsigned long delay_on, unsigned long delay_off) {
  unsigned current_brightness = led_cdev->brightness;
  if (current_brightness) led_cdev->blink_brightness = current_brightness;
  if (!led_cdev->blink_brightness) led_cdev->blink_brightness = led_cdev->max_brightness;
  led_cdev->blink_delay_on = delay_on;
  led_cdev->blink_delay_off = delay_off;
  if (!delay_on) {
    led_set_brightness_async(led_cdev, LED_OFF);
    return;
  }
  if (!delay_off) {
    led_set_brightness_async(led_cdev, led_cdev->blink_brightness);
    return;
  }
  mod_timer(&led_cdev->blink_timer, jiffies + 1);
}

void led_blink_setup(led_classdev *led_cdev, unsigned long *delay_on, unsigned long *delay_off) {
  if (!(led_cdev->flags & LED_BLINK_ONESHOT) && led_cdev->blink_set &&
      !led_cdev->blink_set(led_cdev, delay_on, delay_off))
    return;
  // 1 Hz when no times are given.
  if (!*delay_on && !*delay_off) *delay_on = *delay_off = 500;
  led_set_software_blink(led_cdev, *delay_on, *delay_off);
}

}  // namespace

void led_init_core(led_classdev *led_cdev) {
  INIT_WORK(&led_cdev->set_brightness_work, set_brightness_delayed);
  setup_timer(&led_cdev->blink_timer, led_timer_function, (unsigned long)led_cdev);
}

void led_blink_set(led_classdev *led_cdev, unsigned long *delay_on, unsigned long *delay_off) {
  del_timer_sync(&led_cdev->blink_timer);
  led_cdev->flags &= ~(LED_BLINK_ONESHOT | LED_BLINK_ONESHOT_STOP);
  led_blink_setup(led_cdev, delay_on, delay_off);
}

void led_blink_set_oneshot(led_classdev *led_cdev, unsigned long *delay_on, unsigned long *delay_off,
                           int invert) {
  if ((led_cdev->flags & LED_BLINK_ONESHOT) && timer_pending(&led_cdev->blink_timer)) return;
  led_cdev->flags |= LED_BLINK_ONESHOT;
  led_cdev->flags &= ~LED_BLINK_ONESHOT_STOP;
  if (invert)
    led_cdev->flags |= LED_BLINK_INVERT;
  else
    led_cdev->flags &= ~LED_BLINK_INVERT;
  led_blink_setup(led_cdev, delay_on, delay_off);
}

void led_stop_software_blink(led_classdev *led_cdev) {
  del_timer_sync(&led_cdev->blink_timer);
  led_cdev->blink_delay_on = 0;
  led_cdev->blink_delay_off = 0;
}

void led_set_brightness_async(led_classdev *led_cdev, unsigned value) {
  value = value < led_cdev->max_brightness ? value : led_cdev->max_brightness;
  led_cdev->brightness = value;
  if (!(led_cdev->flags & LED_SUSPENDED)) led_cdev->brightness_set(led_cdev, value);
}

int led_set_brightness_sync(led_classdev *led_cdev, unsigned value) {
  value = value < led_cdev->max_brightness ? value : led_cdev->max_brightness;
  led_cdev->brightness = value;
  if (led_cdev->flags & LED_SUSPENDED) return 0;
  if (!led_cdev->brightness_set_sync) return -EINVAL;
  return led_cdev->brightness_set_sync(led_cdev, value);
}

void led_set_brightness(led_classdev *led_cdev, unsigned brightness) {
  // While the timer blinks, a new level waits for the next on phase; 0 ends
  // the blinking, which needs process context to stop the timer for good.
  if (led_cdev->blink_delay_on || led_cdev->blink_delay_off) {
    led_cdev->delayed_set_value = brightness;
    if (!brightness) schedule_work(&led_cdev->set_brightness_work);
    return;
  }
  if (led_cdev->flags & SET_BRIGHTNESS_ASYNC) {
    led_set_brightness_async(led_cdev, brightness);
    return;
  }
  if (led_cdev->flags & SET_BRIGHTNESS_SYNC) {
    int ret = led_set_brightness_sync(led_cdev, brightness);
    if (ret < 0) pr_debug("Setting LED brightness failed (%d)\n", ret);
  }
}

int led_update_brightness(led_classdev *led_cdev) {
  if (!led_cdev->brightness_get) return 0;
  int ret = led_cdev->brightness_get(led_cdev);
  if (ret >= 0) led_cdev->brightness = (unsigned)ret;
  return ret;
}

void led_sysfs_disable(led_classdev *led_cdev) { led_cdev->flags |= LED_SYSFS_DISABLE; }
void led_sysfs_enable(led_classdev *led_cdev) { led_cdev->flags &= ~LED_SYSFS_DISABLE; }
