// The clock event device registry: conversion between nanoseconds and
// device ticks, state changes, programming an absolute instant, and the
// hand-over of devices to the tick.
#include <veska/bug.h>
#include <veska/clockchips.h>
#include <veska/clocksource.h>
#include <veska/device.h>
#include <veska/init.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/sysfs.h>
#include <veska/div64.h>
#include <veska/errno.h>
#include <veska/irqflags.h>
#include <veska/kernel.h>
#include <veska/ktime.h>
#include <veska/timekeeping.h>
#include <mips/page.h>

namespace {

// Locking: both lists are changed with interrupts masked. Newest first.
constinit list_head clockevent_devices = LIST_HEAD_INIT(clockevent_devices);
// Devices the tick gave up, offered again whenever a device registers.
constinit list_head clockevents_released = LIST_HEAD_INIT(clockevents_released);

u64 clockevent_delta_to_ns(unsigned long latch, clockevents_device *dev, bool ismax) {
  u64 clc = (u64)latch << dev->shift;
  if (WARN_ON(!dev->mult)) dev->mult = 1;
  u64 rnd = (u64)dev->mult - 1;
  if ((clc >> dev->shift) != (u64)latch) clc = ~0ull;
  // Rounding up makes the limit safe for a minimum; a maximum of a device
  // faster than 1 GHz would end up beyond what it can count.
  if ((~0ull - clc > rnd) && (!ismax || dev->mult <= (1ull << dev->shift))) clc += rnd;
  do_div(clc, dev->mult);
  return clc > 1000 ? clc : 1000;
}

void clockevent_config(clockevents_device *dev, u32 freq) {
  if (!(dev->features & CLOCK_EVT_FEAT_ONESHOT)) return;
  u64 sec = dev->max_delta_ticks;
  do_div(sec, freq);
  if (!sec) sec = 1;
  clocksource_calc_mult_shift(&dev->mult, &dev->shift, NSEC_PER_SEC, freq, (u32)sec);
  dev->min_delta_ns = clockevent_delta_to_ns(dev->min_delta_ticks, dev, false);
  dev->max_delta_ns = clockevent_delta_to_ns(dev->max_delta_ticks, dev, true);
}

int clockevent_program_min(clockevents_device *dev) {
  u64 delta = dev->min_delta_ns;
  dev->next_event = ktime_get() + (ktime_t)delta;
  if (dev->state == CLOCK_EVT_STATE_SHUTDOWN) return 0;
  dev->retries++;
  return dev->set_next_event((unsigned long)((delta * dev->mult) >> dev->shift), dev);
}

void clockevents_notify_released() {
  while (!list_empty(&clockevents_released)) {
    clockevents_device *dev = list_first_entry(&clockevents_released, clockevents_device, list);
    list_del(&dev->list);
    list_add(&dev->list, &clockevent_devices);
    tick_device_offer(dev);
  }
}

int clockevent_try_unbind(clockevents_device *dev) {
  if (dev->state == CLOCK_EVT_STATE_DETACHED) {
    list_del_init(&dev->list);
    return 0;
  }
  return dev == tick_device_get()->evtdev ? -EAGAIN : -EBUSY;
}

int clockevent_replace(clockevents_device *ced) {
  clockevents_device *dev, *newdev = nullptr;
  list_for_each_entry(dev, &clockevent_devices, list) {
    if (dev == ced || dev->state != CLOCK_EVT_STATE_DETACHED) continue;
    if (!tick_device_local_ok(dev) || !tick_device_preferred(newdev, dev)) continue;
    newdev = dev;
  }
  if (!newdev) return -EBUSY;
  tick_device_install(newdev);
  // The exchange put the old tick device on the released list.
  list_del_init(&ced->list);
  return 0;
}

int clockevent_unbind_local(clockevents_device *dev) {
  int res = clockevent_try_unbind(dev);
  if (res == -EAGAIN) res = clockevent_replace(dev);
  return res;
}

}  // namespace

void clockevent_handle_noop(clockevents_device *) {}

u64 clockevent_delta2ns(unsigned long ticks, clockevents_device *dev) {
  return clockevent_delta_to_ns(ticks, dev, false);
}

int clockevent_set_state(clockevents_device *dev, int state) {
  if (dev->state == state) return 0;
  if (dev->features & CLOCK_EVT_FEAT_DUMMY) {
    dev->state = state;
    return 0;
  }
  int ret = 0;
  switch (state) {
    case CLOCK_EVT_STATE_DETACHED:
    case CLOCK_EVT_STATE_SHUTDOWN:
      if (dev->set_state_shutdown) ret = dev->set_state_shutdown(dev);
      break;
    case CLOCK_EVT_STATE_PERIODIC:
      if (!(dev->features & CLOCK_EVT_FEAT_PERIODIC)) return -ENOSYS;
      if (dev->set_state_periodic) ret = dev->set_state_periodic(dev);
      break;
    case CLOCK_EVT_STATE_ONESHOT:
      if (!(dev->features & CLOCK_EVT_FEAT_ONESHOT)) return -ENOSYS;
      if (dev->set_state_oneshot) ret = dev->set_state_oneshot(dev);
      break;
    case CLOCK_EVT_STATE_ONESHOT_STOPPED:
      if (WARN_ONCE(dev->state != CLOCK_EVT_STATE_ONESHOT, "Current state: %d\n", dev->state)) return -EINVAL;
      // Without the callback the device keeps running in one-shot state.
      if (!dev->set_state_oneshot_stopped) return -ENOSYS;
      ret = dev->set_state_oneshot_stopped(dev);
      break;
    default:
      return -ENOSYS;
  }
  if (ret) return ret;
  dev->state = state;
  if (state == CLOCK_EVT_STATE_ONESHOT && !dev->mult) {
    WARN_ON(1);
    dev->mult = 1;
  }
  return 0;
}

void clockevent_shutdown(clockevents_device *dev) {
  clockevent_set_state(dev, CLOCK_EVT_STATE_SHUTDOWN);
  dev->next_event = KTIME_MAX;
}

int clockevent_program(clockevents_device *dev, ktime_t expires, bool force) {
  if (WARN_ON_ONCE(expires < 0)) return -ETIME;
  dev->next_event = expires;
  if (dev->state == CLOCK_EVT_STATE_SHUTDOWN) return 0;
  WARN_ONCE(dev->state != CLOCK_EVT_STATE_ONESHOT, "Current state: %d\n", dev->state);
  if (dev->features & CLOCK_EVT_FEAT_KTIME) return dev->set_next_ktime(expires, dev);

  s64 delta = expires - ktime_get();
  if (delta <= 0) return force ? clockevent_program_min(dev) : -ETIME;
  // Clamped, not refused: an instant too far away is approached in steps.
  delta = min(delta, (s64)dev->max_delta_ns);
  delta = max(delta, (s64)dev->min_delta_ns);
  unsigned long clc = (unsigned long)(((u64)delta * dev->mult) >> dev->shift);
  int rc = dev->set_next_event(clc, dev);
  return (rc && force) ? clockevent_program_min(dev) : rc;
}

void clockevent_exchange(clockevents_device *old, clockevents_device *dev) {
  if (old) {
    clockevent_set_state(old, CLOCK_EVT_STATE_DETACHED);
    list_del(&old->list);
    list_add(&old->list, &clockevents_released);
  }
  if (dev) {
    BUG_ON(dev->state != CLOCK_EVT_STATE_DETACHED);
    clockevent_shutdown(dev);
  }
}

void clockevents_register_device(clockevents_device *dev) {
  dev->state = CLOCK_EVT_STATE_DETACHED;
  if (!dev->cpumask) dev->cpumask = 1;
  irq_save_guard g;
  list_add(&dev->list, &clockevent_devices);
  tick_device_offer(dev);
  clockevents_notify_released();
}

void clockevents_config_and_register(clockevents_device *dev, u32 freq, unsigned long min_delta,
                                     unsigned long max_delta) {
  dev->min_delta_ticks = min_delta;
  dev->max_delta_ticks = max_delta;
  clockevent_config(dev, freq);
  clockevents_register_device(dev);
}

int clockevents_unbind_device(clockevents_device *dev, int cpu) {
  (void)cpu;
  // The clockevents mutex, once sleeping locks exist; unbinding never runs
  // from interrupts.
  irq_save_guard g;
  return clockevent_unbind_local(dev);
}

int tick_broadcast_oneshot_control(int) {
  // No broadcast device exists to take over from one that stops in idle.
  const clockevents_device *dev = tick_device_get()->evtdev;
  return dev && (dev->features & CLOCK_EVT_FEAT_C3STOP) ? -EBUSY : 0;
}

void clockevents_suspend_all() {
  clockevents_device *dev;
  list_for_each_entry_reverse(dev, &clockevent_devices, list)
    if (dev->suspend && dev->state != CLOCK_EVT_STATE_DETACHED) dev->suspend(dev);
}

void clockevents_resume_all() {
  clockevents_device *dev;
  list_for_each_entry(dev, &clockevent_devices, list)
    if (dev->resume && dev->state != CLOCK_EVT_STATE_DETACHED) dev->resume(dev);
}

// --- /sys/devices/system/clockevents/clockevent0 ------------------------------


namespace {

ssize_t current_device_show(device *, device_attribute *, char *buf) {
  irq_save_guard g;
  const clockevents_device *dev = tick_device_get()->evtdev;
  return dev && dev->name ? snprintf(buf, PAGE_SIZE, "%s\n", dev->name) : 0;
}

ssize_t unbind_device_store(device *, device_attribute *, const char *buf, size_t count) {
  char name[32];
  ssize_t ret = clocksource_name_parse(buf, count, name);
  if (ret < 0) return ret;
  irq_save_guard g;
  ret = -ENODEV;
  clockevents_device *dev;
  list_for_each_entry(dev, &clockevent_devices, list) {
    if (strcmp(dev->name, name)) continue;
    ret = clockevent_unbind_local(dev);
    break;
  }
  return ret ? ret : (ssize_t)count;
}

device_attribute dev_attr_current_device = {{"current_device", 0444}, current_device_show, nullptr};
device_attribute dev_attr_unbind_device = {{"unbind_device", 0200}, nullptr, unbind_device_store};
attribute *clockevents_attrs[] = {&dev_attr_current_device.attr, &dev_attr_unbind_device.attr, nullptr};
const attribute_group clockevents_group = {nullptr, nullptr, nullptr, clockevents_attrs, nullptr};
const attribute_group *clockevents_groups[] = {&clockevents_group, nullptr};

bus_type clockevents_subsys = {.name = "clockevents", .dev_name = "clockevent"};

void clockevents_device_release(device *dev) { kfree(dev); }

}  // namespace

int __init clockevents_sysfs_init() {
  int err = subsys_system_register(&clockevents_subsys, nullptr);
  if (err) return err;
  device *dev = (device *)kzalloc(sizeof(device), GFP_KERNEL);
  if (!dev) return -ENOMEM;
  device_initialize(dev);
  dev->id = 0;
  dev->bus = &clockevents_subsys;
  dev->groups = clockevents_groups;
  dev->release = clockevents_device_release;
  err = device_add(dev);
  if (err) put_device(dev);
  return err;
}
device_initcall(clockevents_sysfs_init);
