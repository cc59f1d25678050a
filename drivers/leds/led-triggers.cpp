// LED triggers: the registry of named triggers, the "trigger" file, and
// attaching and detaching an LED with its change event.
#include <veska/bug.h>
#include <mips/page.h>
#include <veska/device.h>
#include <veska/errno.h>
#include <veska/kobject.h>
#include <veska/leds.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/sysfs.h>

DECLARE_RWSEM(triggers_list_lock);
list_head trigger_list = LIST_HEAD_INIT(trigger_list);

namespace {

constexpr size_t TRIG_NAME_MAX = 50;

// A trigger defined statically and never registered has a zeroed link.
bool trigger_unlisted(const led_trigger *trig) {
  return !trig->next_trig.next || list_empty(&trig->next_trig);
}

}  // namespace

ssize_t led_trigger_store(device *dev, device_attribute *, const char *buf, size_t count) {
  led_classdev *led_cdev = (led_classdev *)dev_get_drvdata(dev);
  mutex_guard access(&led_cdev->led_access);
  if (led_sysfs_is_disabled(led_cdev)) return -EBUSY;
  char trigger_name[TRIG_NAME_MAX];
  size_t n = count < TRIG_NAME_MAX - 1 ? count : TRIG_NAME_MAX - 1;
  memcpy(trigger_name, buf, n);
  trigger_name[n] = 0;
  size_t len = strlen(trigger_name);
  if (len && trigger_name[len - 1] == '\n') trigger_name[len - 1] = 0;
  if (!strcmp(trigger_name, "none")) {
    led_trigger_remove(led_cdev);
    return (ssize_t)count;
  }
  rwsem_read_guard g(&triggers_list_lock);
  led_trigger *trig;
  list_for_each_entry(trig, &trigger_list, next_trig) {
    if (!strcmp(trigger_name, trig->name)) {
      rwsem_write_guard t(&led_cdev->trigger_lock);
      led_trigger_set(led_cdev, trig);
      return (ssize_t)count;
    }
  }
  // An unknown name leaves the LED as it was.
  return (ssize_t)count;
}

ssize_t led_trigger_show(device *dev, device_attribute *, char *buf) {
  led_classdev *led_cdev = (led_classdev *)dev_get_drvdata(dev);
  rwsem_read_guard g(&triggers_list_lock);
  rwsem_read_guard t(&led_cdev->trigger_lock);
  size_t len = 0;
  auto add = [&](const char *fmt, const char *s) {
    if (len < PAGE_SIZE) {
      int n = snprintf(buf + len, PAGE_SIZE - len, fmt, s);
      if (n > 0) len += (size_t)n;
      if (len > PAGE_SIZE - 1) len = PAGE_SIZE - 1;
    }
  };
  add(led_cdev->trigger ? "%s " : "[%s] ", "none");
  led_trigger *trig;
  list_for_each_entry(trig, &trigger_list, next_trig) {
    add(led_cdev->trigger && !strcmp(led_cdev->trigger->name, trig->name) ? "[%s] " : "%s ", trig->name);
  }
  add("%s", "\n");
  return (ssize_t)len;
}

void led_trigger_set(led_classdev *led_cdev, led_trigger *trig) {
  const char *name = trig ? trig->name : "none";
  // Short of memory, the change happens without its event.
  char *event = kasprintf(GFP_KERNEL, "TRIGGER=%s", name);
  if (led_cdev->trigger) {
    {
      spin_lock_irqsave_guard g(&led_cdev->trigger->leddev_list_lock);
      list_del(&led_cdev->trig_list);
    }
    cancel_work_sync(&led_cdev->set_brightness_work);
    led_stop_software_blink(led_cdev);
    if (led_cdev->trigger->deactivate) led_cdev->trigger->deactivate(led_cdev);
    led_cdev->trigger = nullptr;
    led_set_brightness(led_cdev, LED_OFF);
  }
  if (trig) {
    {
      spin_lock_irqsave_guard g(&trig->leddev_list_lock);
      list_add_tail(&led_cdev->trig_list, &trig->led_cdevs);
    }
    led_cdev->trigger = trig;
    if (trig->activate) trig->activate(led_cdev);
  }
  if (event) {
    char *envp[2] = {event, nullptr};
    kobject_uevent_env(&led_cdev->dev->kobj, KOBJ_CHANGE, envp);
    kfree(event);
  }
}

void led_trigger_remove(led_classdev *led_cdev) {
  rwsem_write_guard g(&led_cdev->trigger_lock);
  led_trigger_set(led_cdev, nullptr);
}

void led_trigger_set_default(led_classdev *led_cdev) {
  if (!led_cdev->default_trigger) return;
  rwsem_read_guard g(&triggers_list_lock);
  rwsem_write_guard t(&led_cdev->trigger_lock);
  led_trigger *trig;
  list_for_each_entry(trig, &trigger_list, next_trig) {
    if (!strcmp(led_cdev->default_trigger, trig->name)) led_trigger_set(led_cdev, trig);
  }
}

void led_trigger_rename_static(const char *name, led_trigger *trig) {
  // The trigger owns a buffer big enough for the new name.
  WARN_ON(name == trig->name);
  rwsem_write_guard g(&triggers_list_lock);
  strcpy((char *)trig->name, name);
}

int led_trigger_register(led_trigger *trig) {
  spin_lock_init(&trig->leddev_list_lock);
  INIT_LIST_HEAD(&trig->led_cdevs);
  {
    rwsem_write_guard g(&triggers_list_lock);
    led_trigger *t;
    list_for_each_entry(t, &trigger_list, next_trig) {
      if (!strcmp(t->name, trig->name)) return -EEXIST;
    }
    list_add_tail(&trig->next_trig, &trigger_list);
  }
  rwsem_read_guard g(&leds_list_lock);
  led_classdev *led_cdev;
  list_for_each_entry(led_cdev, &leds_list, node) {
    rwsem_write_guard t(&led_cdev->trigger_lock);
    if (!led_cdev->trigger && led_cdev->default_trigger && !strcmp(led_cdev->default_trigger, trig->name))
      led_trigger_set(led_cdev, trig);
  }
  return 0;
}

void led_trigger_unregister(led_trigger *trig) {
  if (trigger_unlisted(trig)) return;
  {
    rwsem_write_guard g(&triggers_list_lock);
    list_del_init(&trig->next_trig);
  }
  rwsem_read_guard g(&leds_list_lock);
  led_classdev *led_cdev;
  list_for_each_entry(led_cdev, &leds_list, node) {
    rwsem_write_guard t(&led_cdev->trigger_lock);
    if (led_cdev->trigger == trig) led_trigger_set(led_cdev, nullptr);
  }
}

void led_trigger_event(led_trigger *trig, unsigned brightness) {
  if (!trig) return;
  spin_lock_irqsave_guard g(&trig->leddev_list_lock);
  led_classdev *led_cdev;
  list_for_each_entry(led_cdev, &trig->led_cdevs, trig_list) led_set_brightness(led_cdev, brightness);
}

namespace {

void led_trigger_blink_setup(led_trigger *trig, unsigned long *delay_on, unsigned long *delay_off,
                             int oneshot, int invert) {
  if (!trig) return;
  spin_lock_irqsave_guard g(&trig->leddev_list_lock);
  led_classdev *led_cdev;
  list_for_each_entry(led_cdev, &trig->led_cdevs, trig_list) {
    if (oneshot)
      led_blink_set_oneshot(led_cdev, delay_on, delay_off, invert);
    else
      led_blink_set(led_cdev, delay_on, delay_off);
  }
}

}  // namespace

void led_trigger_blink(led_trigger *trig, unsigned long *delay_on, unsigned long *delay_off) {
  led_trigger_blink_setup(trig, delay_on, delay_off, 0, 0);
}

void led_trigger_blink_oneshot(led_trigger *trig, unsigned long *delay_on, unsigned long *delay_off,
                               int invert) {
  led_trigger_blink_setup(trig, delay_on, delay_off, 1, invert);
}

void led_trigger_register_simple(const char *name, led_trigger **tp) {
  led_trigger *trig = (led_trigger *)kzalloc(sizeof(*trig), GFP_KERNEL);
  if (trig) {
    trig->name = name;
    int err = led_trigger_register(trig);
    if (err < 0) {
      kfree(trig);
      trig = nullptr;
      pr_warn("LED trigger %s failed to register (%d)\n", name, err);
    }
  } else {
    pr_warn("LED trigger %s failed to register (no memory)\n", name);
  }
  *tp = trig;
}

void led_trigger_unregister_simple(led_trigger *trig) {
  if (trig) led_trigger_unregister(trig);
  kfree(trig);
}
