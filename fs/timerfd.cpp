// timerfd: a descriptor bound to one high-resolution timer, or an alarm
// timer for the two alarm clocks; reading it returns how many times the
// timer expired since the last read. A periodic timer is not re-armed from
// its expiry: the next read, gettime or settime does that and counts the
// periods missed meanwhile.
#include <veska/timerfd.h>
#include <veska/alarmtimer.h>
#include <veska/anon_inodes.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/fcntl.h>
#include <veska/file.h>
#include <veska/hrtimer.h>
#include <veska/irqflags.h>
#include <veska/ktime.h>
#include <veska/list.h>
#include <veska/poll.h>
#include <veska/posix-timers.h>
#include <veska/rcupdate.h>
#include <veska/read_write.h>
#include <veska/sched.h>
#include <veska/seq_file.h>
#include <veska/slab.h>
#include <veska/spinlock.h>
#include <veska/timekeeping.h>
#include <veska/wait.h>
#include <mips/uaccess.h>

namespace {

struct timerfd_state {
  union {  // an alarm for clocks 8 and 9
    hrtimer tmr;
    alarm_timer alarm;
  } t;
  s64 interval;
  // The monotonic-to-real offset when the timer was set up; KTIME_MAX once
  // the real-time clock was set since.
  s64 moffs;
  // Its lock, taken with interrupts masked, guards ticks, expired and moffs.
  waitqueue_head wqh;
  u64 ticks;
  int clockid;
  u16 expired;
  u16 settime_flags;
  deferred_callback rcu;
  list_head cancel_link;
  bool might_cancel;
};

// The user's itimerspec: interval, then value, seconds and nanoseconds.
struct user_itimerspec {
  s32 interval_sec, interval_nsec;
  s32 value_sec, value_nsec;
};
static_assert(sizeof(user_itimerspec) == 16);

constexpr int TFD_SETTIME_FLAGS = TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET;

// Timers that cancel when the real-time clock is set; changed with
// interrupts masked, walked by the clock code.
constinit LIST_HEAD(timerfd_cancel_list);

extern const file_operations timerfd_file_ops;

bool is_alarm_clock(int clockid) { return clockid == CLOCK_REALTIME_ALARM || clockid == CLOCK_BOOTTIME_ALARM; }
bool timerfd_is_alarm(const timerfd_state *ctx) { return is_alarm_clock(ctx->clockid); }

void timerfd_expired(timerfd_state *ctx) {
  unsigned long flags;
  spin_lock_irqsave(&ctx->wqh.lock, flags);
  ctx->expired = 1;
  ctx->ticks++;
  wake_up_locked(&ctx->wqh);
  spin_unlock_irqrestore(&ctx->wqh.lock, flags);
}

hrtimer_restart timerfd_hrtimer_fired(hrtimer *htmr) {
  timerfd_expired(container_of(htmr, timerfd_state, t.tmr));
  return HRTIMER_NORESTART;
}

alarmtimer_restart timerfd_alarm_fired(alarm_timer *alarm, ktime_t) {
  timerfd_expired(container_of(alarm, timerfd_state, t.alarm));
  return ALARMTIMER_NORESTART;
}

void timerfd_alarm_init(timerfd_state *ctx) {
  alarm_init(&ctx->t.alarm, ctx->clockid == CLOCK_REALTIME_ALARM ? ALARM_REALTIME : ALARM_BOOTTIME,
             timerfd_alarm_fired);
}

ktime_t timerfd_remaining(timerfd_state *ctx) {
  ktime_t remaining =
      timerfd_is_alarm(ctx) ? alarm_expires_remaining(&ctx->t.alarm) : __hrtimer_get_remaining(&ctx->t.tmr, false);
  return remaining < 0 ? 0 : remaining;
}

// 1 removed, 0 not armed, -1 its callback runs now.
int timerfd_try_to_cancel(timerfd_state *ctx) {
  return timerfd_is_alarm(ctx) ? alarm_try_to_cancel(&ctx->t.alarm) : hrtimer_try_to_cancel(&ctx->t.tmr);
}

// Moves the expiry of a fired periodic timer past now; the periods passed.
u64 timerfd_forward(timerfd_state *ctx) {
  if (timerfd_is_alarm(ctx)) return alarm_forward_now(&ctx->t.alarm, ctx->interval);
  return hrtimer_forward(&ctx->t.tmr, ctx->t.tmr.base->get_time(), ctx->interval);
}

// Lock held: a cancel-armed timer whose clock was set reports it once.
bool timerfd_canceled(timerfd_state *ctx) {
  if (!ctx->might_cancel || ctx->moffs != KTIME_MAX) return false;
  ctx->moffs = ktime_mono_to_any(0, TK_OFFS_REAL);
  return true;
}

void timerfd_setup_cancel(timerfd_state *ctx, int flags) {
  irq_save_guard g;
  if ((ctx->clockid == CLOCK_REALTIME || ctx->clockid == CLOCK_REALTIME_ALARM) && (flags & TFD_TIMER_ABSTIME) &&
      (flags & TFD_TIMER_CANCEL_ON_SET)) {
    if (!ctx->might_cancel) {
      ctx->might_cancel = true;
      list_add_rcu(&ctx->cancel_link, &timerfd_cancel_list);
    }
  } else if (ctx->might_cancel) {
    ctx->might_cancel = false;
    list_del_rcu(&ctx->cancel_link);
  }
}

// Lock held: moves a fired periodic timer past now and starts it again;
// returns the periods that passed.
u64 timerfd_restart(timerfd_state *ctx) {
  u64 orun = timerfd_forward(ctx);
  if (timerfd_is_alarm(ctx))
    alarm_restart(&ctx->t.alarm);
  else
    hrtimer_start_range_ns(&ctx->t.tmr, hrtimer_get_softexpires(&ctx->t.tmr), 0, HRTIMER_MODE_ABS);
  return orun;
}

int timerfd_setup(timerfd_state *ctx, int flags, const user_itimerspec *ktmr) {
  hrtimer_mode htmode = (flags & TFD_TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
  timespec64 value = {ktmr->value_sec, ktmr->value_nsec};
  timespec64 interval = {ktmr->interval_sec, ktmr->interval_nsec};
  ktime_t texp = timespec64_to_ktime(value);
  ctx->expired = 0;
  ctx->ticks = 0;
  ctx->interval = timespec64_to_ktime(interval);
  if (timerfd_is_alarm(ctx)) {
    timerfd_alarm_init(ctx);
  } else {
    hrtimer_init(&ctx->t.tmr, ctx->clockid, htmode);
    hrtimer_set_expires(&ctx->t.tmr, texp);
    ctx->t.tmr.function = timerfd_hrtimer_fired;
  }
  if (texp != 0) {
    if (!timerfd_is_alarm(ctx))
      hrtimer_start_range_ns(&ctx->t.tmr, texp, 0, htmode);
    else if (flags & TFD_TIMER_ABSTIME)
      alarm_start(&ctx->t.alarm, texp);
    else
      alarm_start_relative(&ctx->t.alarm, texp);
    // The timer stays armed; the caller learns of the clock change.
    if (timerfd_canceled(ctx)) return -ECANCELED;
  }
  ctx->settime_flags = (u16)(flags & TFD_SETTIME_FLAGS);
  return 0;
}

void timerfd_get_setting(timerfd_state *ctx, user_itimerspec *out) {
  timespec64 value = ktime_to_timespec64(timerfd_remaining(ctx));
  timespec64 interval = ktime_to_timespec64(ctx->interval);
  out->value_sec = (s32)value.tv_sec;
  out->value_nsec = (s32)value.tv_nsec;
  out->interval_sec = (s32)interval.tv_sec;
  out->interval_nsec = (s32)interval.tv_nsec;
}

ssize_t timerfd_file_read(file *f, char *buf, size_t count, loff_t *) {
  auto *ctx = static_cast<timerfd_state *>(f->private_data);
  if (count < sizeof(u64)) return -EINVAL;
  spin_lock_irq(&ctx->wqh.lock);
  ssize_t res = 0;
  if (f->f_flags & O_NONBLOCK) {
    res = -EAGAIN;
  } else if (!ctx->ticks) {
    wait_queue_entry wait;
    init_waitqueue_entry(&wait, current);
    __add_wait_queue_tail(&ctx->wqh, &wait);
    for (;;) {
      set_current_state(TASK_INTERRUPTIBLE);
      if (ctx->ticks) break;
      if (signal_pending(current)) {
        res = -ERESTARTSYS;
        break;
      }
      spin_unlock_irq(&ctx->wqh.lock);
      schedule();
      spin_lock_irq(&ctx->wqh.lock);
    }
    __remove_wait_queue(&ctx->wqh, &wait);
    __set_current_state(TASK_RUNNING);
  }
  if (timerfd_canceled(ctx)) {
    ctx->ticks = 0;
    ctx->expired = 0;
    res = -ECANCELED;
  }
  u64 ticks = 0;
  if (ctx->ticks) {
    ticks = ctx->ticks;
    if (ctx->expired && ctx->interval) ticks += timerfd_restart(ctx) - 1;
    ctx->expired = 0;
    ctx->ticks = 0;
  }
  spin_unlock_irq(&ctx->wqh.lock);
  if (!ticks) return res;
  if (copy_to_user((u32)(uintptr_t)buf, &ticks, sizeof ticks)) {
    // The expirations stay for the next reader rather than vanishing with
    // the fault; the timer itself already runs on.
    spin_lock_irq(&ctx->wqh.lock);
    ctx->ticks += ticks;
    wake_up_locked(&ctx->wqh);
    spin_unlock_irq(&ctx->wqh.lock);
    return -EFAULT;
  }
  return sizeof ticks;
}

unsigned int timerfd_file_poll(file *f, poll_table *wait) {
  auto *ctx = static_cast<timerfd_state *>(f->private_data);
  poll_wait(f, &ctx->wqh, wait);
  unsigned long flags;
  spin_lock_irqsave(&ctx->wqh.lock, flags);
  unsigned int events = ctx->ticks ? POLLIN : 0;
  spin_unlock_irqrestore(&ctx->wqh.lock, flags);
  return events;
}

void timerfd_free_rcu(deferred_callback *head) { kfree(container_of(head, timerfd_state, rcu)); }

int timerfd_file_release(inode *, file *f) {
  auto *ctx = static_cast<timerfd_state *>(f->private_data);
  if (ctx->might_cancel) {
    irq_save_guard g;
    ctx->might_cancel = false;
    list_del_rcu(&ctx->cancel_link);
  }
  if (timerfd_is_alarm(ctx))
    (void)alarm_cancel(&ctx->t.alarm);
  else
    (void)hrtimer_cancel(&ctx->t.tmr);
  call_rcu(&ctx->rcu, timerfd_free_rcu);
  return 0;
}

void timerfd_show_fdinfo(seq_file *m, file *f) {
  auto *ctx = static_cast<timerfd_state *>(f->private_data);
  user_itimerspec t;
  spin_lock_irq(&ctx->wqh.lock);
  timerfd_get_setting(ctx, &t);
  unsigned long long ticks = ctx->ticks;
  unsigned flags = ctx->settime_flags;
  spin_unlock_irq(&ctx->wqh.lock);
  seq_printf(m,
             "clockid: %d\nticks: %llu\nsettime flags: 0%o\nit_value: (%llu, %llu)\nit_interval: (%llu, %llu)\n",
             ctx->clockid, ticks, flags, (unsigned long long)t.value_sec, (unsigned long long)t.value_nsec,
             (unsigned long long)t.interval_sec, (unsigned long long)t.interval_nsec);
}

const file_operations timerfd_file_ops = {
    .llseek = noop_llseek,
    .read = timerfd_file_read,
    .poll = timerfd_file_poll,
    .release = timerfd_file_release,
    .show_fdinfo = timerfd_show_fdinfo,
};

// The timer of descriptor ufd, or -EBADF / -EINVAL.
file *timerfd_fget(int ufd) {
  file *f = fget((unsigned)ufd);
  if (!f) return (file *)ERR_PTR(-EBADF);
  if (f->f_op != &timerfd_file_ops) {
    fput(f);
    return (file *)ERR_PTR(-EINVAL);
  }
  return f;
}

bool itimerspec_valid(const user_itimerspec *t) {
  return t->value_sec >= 0 && t->value_nsec >= 0 && t->value_nsec <= 999999999 && t->interval_sec >= 0 &&
         t->interval_nsec >= 0 && t->interval_nsec <= 999999999;
}

}  // namespace

void timerfd_clock_set_notify() {
  ktime_t moffs = ktime_mono_to_any(0, TK_OFFS_REAL);
  rcu_read_lock();
  timerfd_state *ctx;
  list_for_each_entry_rcu(ctx, &timerfd_cancel_list, cancel_link) {
    if (!ctx->might_cancel) continue;
    unsigned long flags;
    spin_lock_irqsave(&ctx->wqh.lock, flags);
    if (ctx->moffs != moffs) {
      ctx->moffs = KTIME_MAX;
      ctx->ticks++;
      wake_up_locked(&ctx->wqh);
    }
    spin_unlock_irqrestore(&ctx->wqh.lock, flags);
  }
  rcu_read_unlock();
}

long sys_timerfd_create(int clockid, int flags) {
  if (flags & ~(TFD_CLOEXEC | TFD_NONBLOCK)) return -EINVAL;
  if (clockid != CLOCK_MONOTONIC && clockid != CLOCK_REALTIME && clockid != CLOCK_BOOTTIME && !is_alarm_clock(clockid))
    return -EINVAL;
  auto *ctx = static_cast<timerfd_state *>(kzalloc(sizeof(timerfd_state), GFP_KERNEL));
  if (!ctx) return -ENOMEM;
  __init_waitqueue_head(&ctx->wqh, "&ctx->wqh", nullptr);
  INIT_LIST_HEAD(&ctx->cancel_link);
  ctx->clockid = clockid;
  if (is_alarm_clock(clockid)) {
    timerfd_alarm_init(ctx);
  } else {
    hrtimer_init(&ctx->t.tmr, clockid, HRTIMER_MODE_ABS);
    ctx->t.tmr.function = timerfd_hrtimer_fired;
  }
  ctx->moffs = ktime_mono_to_any(0, TK_OFFS_REAL);
  int ufd = anon_inode_getfd("[timerfd]", &timerfd_file_ops, ctx, O_RDWR | (flags & TFD_SHARED_FCNTL_FLAGS));
  if (ufd < 0) kfree(ctx);
  return ufd;
}

long sys_timerfd_settime(int ufd, int flags, u32 utmr, u32 otmr) {
  user_itimerspec ktmr;
  if (copy_from_user(&ktmr, utmr, sizeof ktmr)) return -EFAULT;
  if ((flags & ~TFD_SETTIME_FLAGS) || !itimerspec_valid(&ktmr)) return -EINVAL;
  file *f = timerfd_fget(ufd);
  if (IS_ERR(f)) return PTR_ERR(f);
  auto *ctx = static_cast<timerfd_state *>(f->private_data);
  timerfd_setup_cancel(ctx, flags);
  // A callback running right now cannot be cancelled: let it finish.
  for (;;) {
    spin_lock_irq(&ctx->wqh.lock);
    if (timerfd_try_to_cancel(ctx) >= 0) break;
    spin_unlock_irq(&ctx->wqh.lock);
    barrier();
  }
  // The old setting shows the next expiry of a fired periodic timer.
  if (ctx->expired && ctx->interval) (void)timerfd_forward(ctx);
  user_itimerspec old;
  timerfd_get_setting(ctx, &old);
  int ret = timerfd_setup(ctx, flags, &ktmr);
  spin_unlock_irq(&ctx->wqh.lock);
  fput(f);
  if (!ret && otmr && copy_to_user(otmr, &old, sizeof old)) return -EFAULT;
  return ret;
}

long sys_timerfd_gettime(int ufd, u32 otmr) {
  file *f = timerfd_fget(ufd);
  if (IS_ERR(f)) return PTR_ERR(f);
  auto *ctx = static_cast<timerfd_state *>(f->private_data);
  spin_lock_irq(&ctx->wqh.lock);
  if (ctx->expired && ctx->interval) {
    ctx->expired = 0;
    ctx->ticks += timerfd_restart(ctx) - 1;
  }
  user_itimerspec cur;
  timerfd_get_setting(ctx, &cur);
  spin_unlock_irq(&ctx->wqh.lock);
  fput(f);
  return copy_to_user(otmr, &cur, sizeof cur) ? -EFAULT : 0;
}
