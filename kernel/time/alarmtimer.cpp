// Alarm timers on the real-time and boot-time clocks, each clock with its
// own queue, and the POSIX alarm clocks, on which every user operation fails
// for want of a wake-up device. Queues and states change with interrupts
// off; the functions run from the hrtimer callback, in hard-interrupt
// context.
#include <veska/alarmtimer.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/irqflags.h>
#include <veska/kernel.h>
#include <veska/platform_device.h>
#include <veska/posix-timers.h>
#include <veska/timekeeping.h>

namespace {


struct alarm_base {
  timerqueue queue;
  ktime_t (*get_time)();
  int clockid;
};

ktime_t realtime_now() { return ktime_get_with_offset(TK_OFFS_REAL); }
ktime_t boottime_now() { return ktime_get_with_offset(TK_OFFS_BOOT); }

alarm_base alarm_bases[ALARM_NUMTYPE] = {
    {{RB_ROOT, nullptr}, realtime_now, CLOCK_REALTIME},
    {{RB_ROOT, nullptr}, boottime_now, CLOCK_BOOTTIME},
};

void alarm_enqueue(alarm_base *base, alarm_timer *alarm) {
  if (alarm->state & ALARMTIMER_STATE_ENQUEUED) timerqueue_del(&base->queue, &alarm->node);
  timerqueue_add(&base->queue, &alarm->node);
  alarm->state |= ALARMTIMER_STATE_ENQUEUED;
}

void alarm_dequeue(alarm_base *base, alarm_timer *alarm) {
  if (!(alarm->state & ALARMTIMER_STATE_ENQUEUED)) return;
  timerqueue_del(&base->queue, &alarm->node);
  alarm->state &= ~ALARMTIMER_STATE_ENQUEUED;
}

hrtimer_restart alarm_timer_fired(hrtimer *timer) {
  alarm_timer *alarm = container_of(timer, alarm_timer, timer);
  alarm_base *base = &alarm_bases[alarm->type];
  {
    irq_save_guard g;
    alarm_dequeue(base, alarm);
  }
  int r = alarm->function ? alarm->function(alarm, base->get_time()) : ALARMTIMER_NORESTART;
  irq_save_guard g;
  if (r == ALARMTIMER_NORESTART) return HRTIMER_NORESTART;
  hrtimer_set_expires(&alarm->timer, alarm->node.expires);
  alarm_enqueue(base, alarm);
  return HRTIMER_RESTART;
}

// The POSIX clocks 8 and 9: no wake-up device, so nothing works.
int alarm_clock_getres(int, timespec64 *) { return -EINVAL; }
int alarm_clock_get(int, timespec64 *) { return -EINVAL; }
int alarm_timer_create(posix_timer *) { return -ENOTSUPP; }
int alarm_timer_set(posix_timer *, int, itimerspec64 *, itimerspec64 *) { return -ENOTSUPP; }
int alarm_timer_del(posix_timer *) { return -ENOTSUPP; }
int alarm_nsleep(int, int, const timespec64 *, u32) { return -ENOTSUPP; }
void alarm_timer_get(posix_timer *t, itimerspec64 *cur) {
  // Never reached while timer_create fails; what it would report is the
  // remaining time and the interval.
  ktime_t rem = hrtimer_get_expires(&t->real.timer) - t->real.timer.base->get_time();
  cur->it_value = ns_to_timespec64(rem > 0 ? rem : 0);
  cur->it_interval = ns_to_timespec64(t->real.interval);
}

constinit const posix_clock_ops alarm_clock = {
    .getres = alarm_clock_getres,
    .get = alarm_clock_get,
    .timer_create = alarm_timer_create,
    .nanosleep = alarm_nsleep,
    .timer_set = alarm_timer_set,
    .timer_delete = alarm_timer_del,
    .timer_get = alarm_timer_get,
};

int alarmtimer_suspend(platform_device *, u32) { return 0; }

platform_driver alarmtimer_driver = {
    .suspend = alarmtimer_suspend,
    .driver = {.name = "alarmtimer"},
};

int __init alarmtimer_init() {
  posix_timers_register_clock(CLOCK_REALTIME_ALARM, &alarm_clock);
  posix_timers_register_clock(CLOCK_BOOTTIME_ALARM, &alarm_clock);
  for (alarm_base &b : alarm_bases) timerqueue_init_head(&b.queue);
  int err = platform_driver_register(&alarmtimer_driver);
  if (err) return err;
  platform_device *pdev = platform_device_alloc("alarmtimer", -1);
  err = pdev ? platform_device_add(pdev) : -ENOMEM;
  if (err) {
    if (pdev) platform_device_put(pdev);
    platform_driver_unregister(&alarmtimer_driver);
  }
  return err;
}
device_initcall(alarmtimer_init);

}  // namespace

void alarm_init(alarm_timer *alarm, alarmtimer_type type, alarmtimer_restart (*function)(alarm_timer *, ktime_t)) {
  timerqueue_init(&alarm->node);
  alarm->node.expires = 0;
  hrtimer_init(&alarm->timer, alarm_bases[type].clockid, HRTIMER_MODE_ABS);
  alarm->timer.function = alarm_timer_fired;
  alarm->function = function;
  alarm->type = type;
  alarm->state = 0;
}

void alarm_start(alarm_timer *alarm, ktime_t expiry) {
  irq_save_guard g;
  alarm->node.expires = expiry;
  alarm_enqueue(&alarm_bases[alarm->type], alarm);
  hrtimer_start_range_ns(&alarm->timer, expiry, 0, HRTIMER_MODE_ABS);
}

void alarm_start_relative(alarm_timer *alarm, ktime_t delay) {
  alarm_start(alarm, delay + alarm_bases[alarm->type].get_time());
}

void alarm_restart(alarm_timer *alarm) {
  irq_save_guard g;
  hrtimer_set_expires(&alarm->timer, alarm->node.expires);
  hrtimer_start_range_ns(&alarm->timer, alarm->node.expires, 0, HRTIMER_MODE_ABS);
  alarm_enqueue(&alarm_bases[alarm->type], alarm);
}

int alarm_try_to_cancel(alarm_timer *alarm) {
  irq_save_guard g;
  int r = hrtimer_try_to_cancel(&alarm->timer);
  if (r >= 0) alarm_dequeue(&alarm_bases[alarm->type], alarm);
  return r;
}

int alarm_cancel(alarm_timer *alarm) {
  for (;;) {
    int r = alarm_try_to_cancel(alarm);
    if (r >= 0) return r;
  }
}

u64 alarm_forward(alarm_timer *alarm, ktime_t now, ktime_t interval) {
  ktime_t delta = now - alarm->node.expires;
  if (delta < 0) return 0;
  u64 overruns = 1;
  if (delta >= interval) {
    overruns = (u64)(delta / interval);
    alarm->node.expires += (ktime_t)overruns * interval;
    if (alarm->node.expires > now) return overruns;
    overruns++;
  }
  alarm->node.expires += interval;
  return overruns;
}

u64 alarm_forward_now(alarm_timer *alarm, ktime_t interval) {
  return alarm_forward(alarm, alarm_bases[alarm->type].get_time(), interval);
}

ktime_t alarm_expires_remaining(const alarm_timer *alarm) {
  return alarm->node.expires - alarm_bases[alarm->type].get_time();
}
