// Per-process timers of timer_create: ids in one hash over all processes,
// a preallocated signal entry each, so that an expiry never allocates, and
// the high-resolution timer operations of the clocks that take timers.
#include <veska/posix-timers.h>
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/hrtimer.h>
#include <veska/init.h>
#include <veska/irqflags.h>
#include <veska/jiffies.h>
#include <veska/kernel.h>
#include <veska/pid.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/signal.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/time.h>
#include <mips/irqflags.h>

#include "../sys_uaccess.h"

namespace {

// Nine bits give 512 heads. hash_of shifts by 32 - 9 = 23, so its result stays within 0 to 511 and
// needs no further masking.
constexpr unsigned HASH_BITS = 9;
// Two processes may both own a timer with id 0, perhaps on the same chain, so an entry matches
// only when owner and id both agree.
hlist_head timer_hash[1u << HASH_BITS];
kmem_cache *posix_timers_cache;

// The user's sigevent; only the first 16 bytes mean anything.
struct user_sigevent {
  u32 value;
  s32 signo;
  s32 notify;
  s32 tid;
  u32 pad[12];
};
// sys_timer_create copies sizeof(user_sigevent) bytes from the user, which makes this size part of
// the system call interface.
static_assert(sizeof(user_sigevent) == 64);

// Timer fields of the siginfo union.
enum : unsigned { SI_TID = 0, SI_OVERRUN = 1, SI_VALUE = 2, SI_PRIVATE = 3 };
constexpr int SI_TIMER_CODE = (int)(__SI_TIMER | (SI_TIMER & 0xffff));

unsigned hash_of(signal_group *sig, int id) {
  return ((u32)(uintptr_t)sig ^ (u32)id) * 0x9E370001u >> (32 - HASH_BITS);
}

// The caller must have interrupts off or be in an RCU read section while the chain is walked. An
// entry whose owner is null is passed over.
posix_timer *find_in_hash(signal_group *sig, int id) {
  posix_timer *t;
  hlist_for_each_entry(t, &timer_hash[hash_of(sig, id)], hash) {
    if (t->owner == sig && t->id == id) return t;
  }
  return nullptr;
}

// Assigns the next free id of the process and hashes the timer. It has no
// owner until it is complete, so lookups do not find it before.
int posix_timer_add(posix_timer *timer) {
  signal_group *sig = current->signal;
  irq_save_guard g;
  int first = sig->next_posix_timer_id;
  do {
    int id = sig->next_posix_timer_id;
    sig->next_posix_timer_id = id + 1 < 0 ? 0 : id + 1;
    if (!find_in_hash(sig, id)) {
      timer->id = id;
      hlist_add_head_rcu(&timer->hash, &timer_hash[hash_of(sig, id)]);
      return id;
    }
  } while (sig->next_posix_timer_id != first);
  return -EAGAIN;
}

// Runs after a grace period, because a reader may still be standing on the timer's hash link when
// it is unhashed.
void timer_free_rcu(deferred_callback *rcu) {
  posix_timer *t = container_of(rcu, posix_timer, rcu);
  kmem_cache_free(posix_timers_cache, t);
}

// Drops everything a timer holds, whether it was completed or not. Pass with_id false only if the
// timer was never hashed. A timer that was in use must already be stopped, off its process's list
// and without an owner, since its signal entry goes at once and only the timer's own memory waits
// for RCU.
void posix_timer_release(posix_timer *t, bool with_id) {
  if (with_id) {
    irq_save_guard g;
    hlist_del_init_rcu(&t->hash);
  }
  if (t->target) put_pid(t->target);
  if (t->sigq) sigqueue_free_preallocated(t->sigq);
  call_rcu(&t->rcu, timer_free_rcu);
}

// The timer id of the current process, with interrupts off, or null.
posix_timer *posix_timer_lock(int id, unsigned long *flags) {
  if (id < 0) return nullptr;
  rcu_read_guard r;
  *flags = arch_local_irq_save();
  posix_timer *t = find_in_hash(current->signal, id);
  if (t && t->owner == current->signal) return t;
  arch_local_irq_restore(*flags);
  return nullptr;
}
void posix_timer_unlock(unsigned long flags) { arch_local_irq_restore(flags); }

void warn_missing_op() { WARN_ONCE(true, "kernel/time/posix-timers: clock without a timer operation\n"); }

// The cast lets one comparison reject both ends: a tv_nsec of -1 becomes 4294967295, which is
// above the limit.
bool timespec_valid(const timespec64 &ts) { return ts.tv_sec >= 0 && (u32)ts.tv_nsec < NSEC_PER_SEC; }

// The user layout is four 32-bit words: interval seconds and nanoseconds, then value seconds and
// nanoseconds.
int get_itimerspec(itimerspec64 *it, u32 uaddr) {
  s32 w[4];
  if (sys_copy_from_user(w, uaddr, 16)) return -EFAULT;
  it->it_interval = {w[0], w[1]};
  it->it_value = {w[2], w[3]};
  return 0;
}

int put_itimerspec(const itimerspec64 *it, u32 uaddr) {
  s32 w[4] = {(s32)it->it_interval.tv_sec, it->it_interval.tv_nsec, (s32)it->it_value.tv_sec,
              it->it_value.tv_nsec};
  return sys_copy_to_user(uaddr, w, 16);
}

// Deletes a locked timer through its clock: 1 to retry.
int timer_delete_locked(posix_timer *t) {
  const posix_clock_ops *ops = posix_clock_ops_get(t->clock_id);
  if (!ops || !ops->timer_delete) {
    warn_missing_op();
    return 0;
  }
  return ops->timer_delete(t);
}

// ---------------------------------------------------------------------------
// The high-resolution clocks' timer operations.

}  // namespace

// For an interval timer an odd requeue means that a signal is out and the timer waits for its
// dequeue. The signal carries that number, and posix_timer_rearm restarts the timer only if it
// still matches. Hence the interval timer is not restarted here when its signal was accepted.
hrtimer_restart posix_hr_timer_fire(hrtimer *h) {
  posix_timer *t = container_of(h, posix_timer, real.timer);
  int private_word = 0;
  if (t->real.interval) {
    t->requeue++;
    private_word = t->requeue;
  }
  if (posix_timer_event(t, private_word) && t->real.interval) {
    // Ignored: no dequeue will re-arm it, so it does so itself, no more
    // often than once a tick.
    ktime_t now = h->base->get_time();
    // With a 4 ms tick and a 1 ms interval, the expiry is pushed beyond now + 4 ms, and the
    // periods skipped are added to overrun.
    if (t->real.interval < (ktime_t)TICK_NSEC) now += (ktime_t)TICK_NSEC;
    t->overrun += (int)hrtimer_forward(h, now, t->real.interval);
    // No signal is out after all, so the count becomes even again.
    t->requeue++;
    return HRTIMER_RESTART;
  }
  return HRTIMER_NORESTART;
}

// Sets up the base before any settime, as posix_hr_timer_get may read the clock through it.
int posix_hr_timer_create(posix_timer *t) {
  hrtimer_init(&t->real.timer, t->clock_id, HRTIMER_MODE_ABS);
  return 0;
}

static bool kind_none(const posix_timer *t) { return (t->notify & ~SIGEV_THREAD_ID) == SIGEV_NONE; }

void posix_hr_timer_get(posix_timer *t, itimerspec64 *cur) {
  memset(cur, 0, sizeof *cur);
  hrtimer *h = &t->real.timer;
  ktime_t iv = t->real.interval;
  if (iv) {
    cur->it_interval = ns_to_timespec64(iv);
  } else if (!hrtimer_active(h) && !kind_none(t)) {
    return;
  }
  ktime_t now = h->base->get_time();
  // While a signal is out, or for a timer that is never queued, the stored expiry may lie in the
  // past. It is moved on by whole intervals so that the time left refers to the next period.
  if (iv && ((t->requeue & 1) || kind_none(t))) t->overrun += (int)hrtimer_forward(h, now, iv);
  ktime_t remaining = hrtimer_get_expires(h) - now;
  if (remaining > 0)
    cur->it_value = ns_to_timespec64(remaining);
  else if (!kind_none(t))
    cur->it_value = {0, 1};
}

// Returns 1 if the timer could not be cancelled now; the caller must then unlock, yield and try
// again.
int posix_hr_timer_set(posix_timer *t, int flags, itimerspec64 *nv, itimerspec64 *old) {
  if (old) posix_hr_timer_get(t, old);
  hrtimer *h = &t->real.timer;
  // Cleared before the cancel, so that an expiry handler that sees it returns HRTIMER_NORESTART.
  t->real.interval = 0;
  if (hrtimer_try_to_cancel(h) < 0) return 1;
  // Always ends on a different even number: 4 and 5 both become 6. A signal still out with 5 then
  // no longer matches and cannot restart the newly set timer.
  t->requeue = (t->requeue + 2) & ~1;
  t->last_overrun = 0;
  // A zero value only disarms. The interval stays 0, whatever the new setting says.
  if (!nv->it_value.tv_sec && !nv->it_value.tv_nsec) return 0;
  hrtimer_mode mode = (flags & TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
  // The mode comes from this call's flags and can differ from the last one, so the timer is
  // initialised again before its handler and expiry are filled in.
  hrtimer_init(h, t->clock_id, mode);
  h->function = posix_hr_timer_fire;
  ktime_t expires = timespec64_to_ns(&nv->it_value);
  hrtimer_set_expires(h, expires);
  t->real.interval = timespec64_to_ns(&nv->it_interval);
  if (kind_none(t)) {
    // Never queued: its expiry is only read back by timer_gettime.
    if (mode == HRTIMER_MODE_REL) hrtimer_set_expires(h, expires + h->base->get_time());
    return 0;
  }
  hrtimer_start_range_ns(h, expires, 0, mode);
  return 0;
}

int posix_hr_timer_del(posix_timer *t) {
  t->real.interval = 0;
  return hrtimer_try_to_cancel(&t->real.timer) < 0 ? 1 : 0;
}

static int __init posix_timers_init() {
  posix_timers_cache = kmem_cache_create("posix_timers_cache", sizeof(posix_timer), 0, SLAB_PANIC, nullptr);
  return 0;
}
core_initcall(posix_timers_init);


// Returns 1 only if the signal was ignored. A target that has exited gives 0, so
// posix_hr_timer_fire does not keep an interval running for nobody.
int posix_timer_event(posix_timer *t, int private_word) {
  t->sigq->info.f[SI_PRIVATE] = (u32)private_word;
  task_struct *task = pid_task(t->target, PIDTYPE_PID);
  if (!task) return 0;
  return sigqueue_send(t->sigq, task, !(t->notify & SIGEV_THREAD_ID)) > 0 ? 1 : 0;
}

// Looks the id up in the current process, so it must run there. A timer deleted since the signal
// was sent is not found, and info stays as it was.
void posix_timer_rearm(siginfo *info) {
  unsigned long flags;
  posix_timer *t = posix_timer_lock((int)info->f[SI_TID], &flags);
  if (!t) return;
  if (t->requeue == (int)info->f[SI_PRIVATE]) {
    if (t->clock_id < 0) {
      cpu_timer_rearm(t);
    } else if (t->real.interval) {
      hrtimer *h = &t->real.timer;
      // Overrun starts at -1 because the forward also counts the expiry being delivered. With a 10
      // ms interval, an expiry at 100 ms and a dequeue at 125 ms, it returns 3 and moves to 130
      // ms: -1 + 3 = 2 overruns, for 110 and 120.
      t->overrun += (int)hrtimer_forward(h, h->base->get_time(), t->real.interval);
      t->last_overrun = t->overrun;
      t->overrun = -1;
      t->requeue++;
      hrtimer_start_range_ns(h, hrtimer_get_softexpires(h), 0, HRTIMER_MODE_ABS);
    }
    info->f[SI_OVERRUN] += (u32)t->last_overrun;
  }
  posix_timer_unlock(flags);
}

// May yield, so the caller must be able to sleep. Each round takes the head of the list afresh.
void posix_timers_delete_all(signal_group *sig) {
  while (!list_empty(&sig->posix_timers)) {
    posix_timer *t = list_first_entry(&sig->posix_timers, posix_timer, list);
    for (;;) {
      unsigned long flags = arch_local_irq_save();
      int r = timer_delete_locked(t);
      if (r == 1) {
        arch_local_irq_restore(flags);
        yield();  // let whoever holds the clock finish
        continue;
      }
      list_del(&t->list);
      // Done under the same interrupt-off stretch as the delete, so no lookup can find a stopped
      // timer before it is unhashed.
      t->owner = nullptr;
      arch_local_irq_restore(flags);
      break;
    }
    posix_timer_release(t, true);
  }
}

long sys_timer_create(int clock_id, u32 uevent, u32 created_id) {
  const posix_clock_ops *ops = posix_clock_ops_get(clock_id);
  if (!ops) return -EINVAL;
  if (!ops->timer_create) return -EOPNOTSUPP;
  // The zeroed memory matters: owner and target start null and the interval 0, which lookups and
  // posix_timer_release rely on.
  posix_timer *t = (posix_timer *)kmem_cache_zalloc(posix_timers_cache, GFP_KERNEL);
  if (!t) return -EAGAIN;
  t->sigq = sigqueue_alloc_preallocated();
  if (!t->sigq) {
    kmem_cache_free(posix_timers_cache, t);
    return -EAGAIN;
  }
  memset(&t->sigq->info, 0, sizeof t->sigq->info);
  int id = posix_timer_add(t);
  if (id < 0) {
    posix_timer_release(t, false);
    return id;
  }
  t->clock_id = clock_id;
  t->overrun = -1;
  int err = 0;
  user_sigevent ev;
  if (uevent) {
    if (sys_copy_from_user(&ev, uevent, sizeof ev)) {
      err = -EFAULT;
      goto out;
    }
    {
      // Interrupts stay off from the lookup of the target until its pid is referenced. The timer
      // keeps the pid and not the task, so the thread may exit first.
      irq_save_guard g;
      task_struct *target;
      if (ev.notify & SIGEV_THREAD_ID) {
        target = task_find_by_vpid(ev.tid);
        // A single thread can be chosen only within the caller's own thread group, and only
        // together with SIGEV_SIGNAL.
        if (!target || target->tgid != current->tgid || (ev.notify & ~SIGEV_THREAD_ID) != SIGEV_SIGNAL) target = nullptr;
      } else {
        target = current->group_leader;
      }
      if (target && (ev.notify & ~SIGEV_THREAD_ID) != SIGEV_NONE && (ev.signo <= 0 || ev.signo > _NSIG))
        target = nullptr;
      if (!target) {
        err = -EINVAL;
        goto out;
      }
      t->target = get_pid(task_pid(target));
    }
  } else {
    // Without a sigevent the process gets SIGALRM with the timer id as its value.
    ev.notify = SIGEV_SIGNAL;
    ev.signo = SIGALRM;
    ev.value = (u32)id;
    t->target = get_pid(task_pid(current->group_leader));
  }
  t->notify = ev.notify;
  t->sigq->info.si_signo = ev.signo;
  t->sigq->info.si_code = SI_TIMER_CODE;
  t->sigq->info.f[SI_VALUE] = ev.value;
  t->sigq->info.f[SI_TID] = (u32)id;
  // Copied before the timer has an owner, so a fault here can still be undone by releasing it.
  if (sys_copy_to_user(created_id, &id, 4)) {
    err = -EFAULT;
    goto out;
  }
  err = ops->timer_create(t);
  if (err) goto out;
  {
    irq_save_guard g;
    // From here on lookups find the timer, so every field they lead to must be set by now.
    t->owner = current->signal;
    list_add(&t->list, &current->signal->posix_timers);
  }
  return 0;
out:
  posix_timer_release(t, true);
  return err;
}

long sys_timer_settime(int id, int flags, u32 unew, u32 uold) {
  if (!unew) return -EINVAL;
  itimerspec64 nv, old;
  if (get_itimerspec(&nv, unew)) return -EFAULT;
  if (!timespec_valid(nv.it_interval) || !timespec_valid(nv.it_value)) return -EINVAL;
  int err;
  for (;;) {
    unsigned long irq;
    // Looked up again in each round, since another thread may delete the timer during the yield.
    posix_timer *t = posix_timer_lock(id, &irq);
    if (!t) return -EINVAL;
    const posix_clock_ops *ops = posix_clock_ops_get(t->clock_id);
    if (!ops || !ops->timer_set) {
      warn_missing_op();
      err = -EINVAL;
    } else {
      err = ops->timer_set(t, flags, &nv, uold ? &old : nullptr);
    }
    posix_timer_unlock(irq);
    if (err != 1) break;
    yield();  // let whoever holds the clock or the timer finish
  }
  // The copy waits until interrupts are on again, because touching user memory may fault.
  if (uold && !err && put_itimerspec(&old, uold)) return -EFAULT;
  return err;
}

long sys_timer_gettime(int id, u32 usetting) {
  unsigned long irq;
  posix_timer *t = posix_timer_lock(id, &irq);
  if (!t) return -EINVAL;
  const posix_clock_ops *ops = posix_clock_ops_get(t->clock_id);
  if (!ops || !ops->timer_get) {
    posix_timer_unlock(irq);
    warn_missing_op();
    return -EINVAL;
  }
  itimerspec64 cur = {};  // a clock that cannot answer reports a disarmed timer
  ops->timer_get(t, &cur);
  posix_timer_unlock(irq);
  return put_itimerspec(&cur, usetting);
}

long sys_timer_getoverrun(int id) {
  unsigned long irq;
  posix_timer *t = posix_timer_lock(id, &irq);
  if (!t) return -EINVAL;
  // The count saved when the last signal was dequeued, not the one still growing in overrun.
  int r = t->last_overrun;
  posix_timer_unlock(irq);
  return r;
}

// Of two threads deleting the same id, the later one finds no owner and gets -EINVAL.
long sys_timer_delete(int id) {
  for (;;) {
    unsigned long irq;
    posix_timer *t = posix_timer_lock(id, &irq);
    if (!t) return -EINVAL;
    if (timer_delete_locked(t) == 1) {
      posix_timer_unlock(irq);
      yield();
      continue;
    }
    list_del(&t->list);
    t->owner = nullptr;
    posix_timer_unlock(irq);
    posix_timer_release(t, true);
    return 0;
  }
}
