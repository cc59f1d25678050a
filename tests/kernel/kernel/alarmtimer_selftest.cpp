// Alarm timers: forwarding by whole intervals, cancelling idle and queued
// alarms, a function that asks to fire again at its forwarded expiry, and
// the POSIX alarm clocks refusing every user operation.
#include <veska/alarmtimer.h>
#include <veska/errno.h>
#include <veska/hrtimer.h>
#include <veska/irqflags.h>
#include <veska/posix-timers.h>
#include <veska/selftest.h>
#include <veska/timekeeping.h>

namespace {

constexpr ktime_t MS = 1000000;

SELFTEST(alarmtimer, forward_counts_whole_intervals) {
  alarm_timer a;
  alarm_init(&a, ALARM_BOOTTIME, nullptr);
  a.node.expires = 1000 * MS;
  EXPECT_EQ(alarm_forward(&a, 999 * MS, 10 * MS), 0u);
  EXPECT_EQ(a.node.expires, 1000 * MS);
  // Exactly three intervals past: four, and the expiry lands past now.
  EXPECT_EQ(alarm_forward(&a, 1030 * MS, 10 * MS), 4u);
  EXPECT_EQ(a.node.expires, 1040 * MS);
  EXPECT_EQ(alarm_forward(&a, 1045 * MS, 10 * MS), 1u);
  EXPECT_EQ(a.node.expires, 1050 * MS);
  // No minimum interval, unlike the hrtimer's.
  EXPECT_EQ(alarm_forward(&a, 1050 * MS, 1), 1u);
  EXPECT_EQ(a.node.expires, 1050 * MS + 1);
}

SELFTEST(alarmtimer, cancel_idle_and_queued) {
  alarm_timer a;
  alarm_init(&a, ALARM_REALTIME, nullptr);
  EXPECT_EQ(alarm_try_to_cancel(&a), 0);
  alarm_start_relative(&a, 1000 * MS);
  EXPECT_TRUE(a.state & ALARMTIMER_STATE_ENQUEUED);
  ktime_t rem = alarm_expires_remaining(&a);
  EXPECT_TRUE(rem > 999 * MS && rem <= 1000 * MS);
  EXPECT_EQ(alarm_try_to_cancel(&a), 1);
  EXPECT_FALSE(a.state & ALARMTIMER_STATE_ENQUEUED);
  EXPECT_EQ(alarm_cancel(&a), 0);
}

int fired;
ktime_t fired_expiry[3];
alarmtimer_restart twice(alarm_timer *a, ktime_t now) {
  fired_expiry[fired] = a->node.expires;
  if (++fired >= 2) return ALARMTIMER_NORESTART;
  alarm_forward_now(a, 5 * MS);
  (void)now;
  return ALARMTIMER_RESTART;
}

SELFTEST(alarmtimer, function_restarts_at_forwarded_expiry) {
  irq_save_guard g;
  alarm_timer a;
  alarm_init(&a, ALARM_BOOTTIME, twice);
  fired = 0;
  ktime_t past = ktime_get_boottime() - 100 * MS;
  alarm_start(&a, past);
  hrtimer_expire_queues(ktime_get());
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(a.state & ALARMTIMER_STATE_ENQUEUED);
  EXPECT_TRUE(hrtimer_active(&a.timer));
  // The restart sits at the forwarded expiry, past the time it fired.
  EXPECT_TRUE(a.node.expires > past + 100 * MS - 5 * MS);
  EXPECT_EQ(hrtimer_get_expires(&a.timer), a.node.expires);
  hrtimer_expire_queues(ktime_get() + 10 * MS);
  EXPECT_EQ(fired, 2);
  EXPECT_EQ(fired_expiry[0], past);
  EXPECT_FALSE(a.state & ALARMTIMER_STATE_ENQUEUED);
  EXPECT_EQ(alarm_try_to_cancel(&a), 0);
}

SELFTEST(alarmtimer, posix_alarm_clocks_refuse) {
  const int ids[] = {CLOCK_REALTIME_ALARM, CLOCK_BOOTTIME_ALARM};
  for (int id : ids) {
    const posix_clock_ops *ops = posix_clock_ops_get(id);
    ASSERT_TRUE(ops != nullptr);
    timespec64 ts;
    EXPECT_EQ(ops->getres(id, &ts), -EINVAL);
    EXPECT_EQ(ops->get(id, &ts), -EINVAL);
    EXPECT_EQ(ops->timer_create(nullptr), -524);
    EXPECT_EQ(ops->nanosleep(id, 0, &ts, 0), -524);
    EXPECT_TRUE(ops->set == nullptr && ops->adjust == nullptr);
  }
}

}  // namespace
