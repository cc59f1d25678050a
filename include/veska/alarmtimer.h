// Alarm timers: timers on the real-time or boot-time clock that would wake
// the system from suspend through a real-time-clock device. Without such a
// device they are high-resolution timers with a time-ordered queue per clock.
#pragma once
#include <veska/hrtimer.h>
#include <veska/ktime.h>
#include <veska/timerqueue.h>
#include <veska/types.h>

enum alarmtimer_type : int { ALARM_REALTIME = 0, ALARM_BOOTTIME = 1, ALARM_NUMTYPE = 2 };

// What an alarm's function returns: whether it fires again at the expiry
// it has set.
enum alarmtimer_restart : int { ALARMTIMER_NORESTART = 0, ALARMTIMER_RESTART = 1 };

#define ALARMTIMER_STATE_ENQUEUED 0x01

struct alarm_timer {
  timerqueue_node node;  // its expiry, on its clock
  hrtimer timer;
  alarmtimer_restart (*function)(alarm_timer *alarm, ktime_t now);
  int type;
  int state;
  void *data;
};

void alarm_init(alarm_timer *alarm, alarmtimer_type type, alarmtimer_restart (*function)(alarm_timer *, ktime_t));
void alarm_start(alarm_timer *alarm, ktime_t expiry);
void alarm_start_relative(alarm_timer *alarm, ktime_t delay);
void alarm_restart(alarm_timer *alarm);
// 1 removed, 0 not queued, -1 its function is running.
int alarm_try_to_cancel(alarm_timer *alarm);
int alarm_cancel(alarm_timer *alarm);
// Moves the expiry past now by whole intervals (a positive one); the count.
u64 alarm_forward(alarm_timer *alarm, ktime_t now, ktime_t interval);
u64 alarm_forward_now(alarm_timer *alarm, ktime_t interval);
ktime_t alarm_expires_remaining(const alarm_timer *alarm);
