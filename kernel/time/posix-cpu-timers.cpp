// CPU-time clocks of a thread or a process (user plus system time, user
// time, scheduler run time), the timers and sleeps on them, the process
// interval timers ITIMER_PROF and ITIMER_VIRTUAL, and the CPU-time limits.
// Expiries are checked on the tick of the running task, with interrupts off;
// the lists and caches change only with interrupts off (one processor).
#include <veska/posix-timers.h>
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/irqflags.h>
#include <veska/jiffies.h>
#include <veska/kernel.h>
#include <veska/pid.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/sched/rq.h>
#include <veska/signal.h>
#include <veska/string.h>
#include <mips/irqflags.h>

#include "../sys_uaccess.h"

namespace {

// Measures CPU time per thread or per process and fires timers, interval timers and limits against
// it. Armed timers sit in lists sorted by expiry, one per clock kind, and a cached earliest expiry
// (0 for none) lets the tick skip the lists when nothing is due. cpu_timers_tick_check moves due
// timers to a private list, then cpu_timer_expire signals, wakes a sleeper or rearms. Process
// clocks read a group counter that group_cputimer_read starts on demand and check_process_timers
// stops when nothing waits on it. Scheduler time is in nanoseconds, the other two kinds in ticks,
// so samples of different kinds must not be mixed.
enum : int { CPUCLOCK_PROF = 0, CPUCLOCK_VIRT = 1, CPUCLOCK_SCHED = 2, CPUCLOCK_MAX = 3 };
// Encoded ids with pid 0, meaning the caller. -6 has bit 2 clear (process) and -2 has it set
// (thread); the low two bits of both are 2, CPUCLOCK_SCHED.
constexpr int PROCESS_CLOCK = -6, THREAD_CLOCK = -2;
constexpr unsigned FIRE_LIMIT = 19;  // timers taken from one list on one tick
constexpr u64 onecputick = TICK_NSEC;

// The pid is stored inverted above three flag bits. Pid 100 with the thread bit and kind 0 is
// (~100 << 3) | 4 = -804, and ~(-804) >> 3 = 803 >> 3 = 100.
int clock_pid(int id) { return (int)(~(u32)id >> 3); }
bool clock_perthread(int id) { return id & 4; }
int clock_which(int id) { return id & 3; }

// The result is in the unit of the clock kind: nanoseconds for CPUCLOCK_SCHED, ticks otherwise.
u64 timespec_to_sample(int which, const timespec64 &ts) {
  if (which == CPUCLOCK_SCHED) return (u64)ts.tv_sec * NSEC_PER_SEC + (u64)ts.tv_nsec;
  return timespec64_to_jiffies(&ts);
}

timespec64 sample_to_timespec(int which, u64 s) {
  if (which == CPUCLOCK_SCHED) return ns_to_timespec64((s64)s);
  timespec64 ts;
  jiffies_to_timespec64((unsigned long)s, &ts);
  return ts;
}

u64 thread_sample(int which, task_struct *p) {
  switch (which) {
  case CPUCLOCK_PROF: return p->user_ticks + p->system_ticks;
  case CPUCLOCK_VIRT: return p->user_ticks;
  default: return task_sched_runtime_ns(p);
  }
}

u64 pick(int which, const task_cputime &c) {
  switch (which) {
  case CPUCLOCK_PROF: return c.utime + c.stime;
  case CPUCLOCK_VIRT: return c.utime;
  default: return c.sum_exec_runtime;
  }
}

// The cached value is the earliest expiry of that clock, 0 when there is none. It may be earlier
// than the real one, which costs a needless scan, but must not be later, or a timer would be
// missed.
u64 *cache_of(task_struct *p, bool perthread, int which) {
  if (perthread)
    return which == CPUCLOCK_PROF ? &p->cputime_expires_prof
           : which == CPUCLOCK_VIRT ? &p->cputime_expires_virt
                                    : &p->cputime_expires_sched;
  signal_group *sig = p->signal;
  return which == CPUCLOCK_PROF ? &sig->cputime_expires_prof
         : which == CPUCLOCK_VIRT ? &sig->cputime_expires_virt
                                  : &sig->cputime_expires_sched;
}

// The counters are 64 bits on a 32-bit processor: they are read and raised
// with interrupts off, which is what the accounting updates them under.
void raise_to(u64 *counter, u64 value) {
  if (*counter < value) *counter = value;
}

// The sample a timer compares against.
u64 timer_sample(posix_timer *t) {
  int which = clock_which(t->clock_id);
  if (clock_perthread(t->clock_id)) return thread_sample(which, t->cpu.task);
  task_cputime c;
  // Starts the group counter if it was stopped, so sampling for a process timer also switches on
  // the process checks of the tick.
  group_cputimer_read(t->cpu.task, &c);
  return pick(which, c);
}

// The task of a clock id, or null: the caller (or its leader for a process
// clock) for pid 0, else a thread of the caller's process or a leader.
task_struct *clock_task(int id) {
  int pid = clock_pid(id);
  bool perthread = clock_perthread(id);
  if (!pid) return perthread ? current : current->group_leader;
  task_struct *p = task_find_by_vpid(pid);
  if (!p) return nullptr;
  // A thread clock must belong to the caller's own process; a process clock must name a group
  // leader, but of any process.
  if (perthread ? p->signal != current->signal : !thread_group_leader(p)) return nullptr;
  return p;
}

int cpu_clock_check(int id) {
  if (clock_which(id) == CPUCLOCK_MAX) return -EINVAL;
  // The task is only tested for existence here and not used after interrupts come back on, so no
  // reference is taken.
  irq_save_guard g;
  return clock_task(id) ? 0 : -EINVAL;
}

int cpu_clock_getres(int id, timespec64 *ts) {
  int err = cpu_clock_check(id);
  if (err) return err;
  *ts = {0, clock_which(id) == CPUCLOCK_SCHED ? 1 : (s32)TICK_NSEC};
  return 0;
}

int cpu_clock_set(int id, const timespec64 *) {
  int err = cpu_clock_check(id);
  // A valid clock still cannot be set; a bad id reports -EINVAL first.
  return err ? err : -EPERM;
}

int cpu_clock_get(int id, timespec64 *ts) {
  int which = clock_which(id);
  if (which == CPUCLOCK_MAX) return -EINVAL;
  int pid = clock_pid(id);
  task_struct *p;
  {
    irq_save_guard g;
    p = pid ? task_find_by_vpid(pid) : current;
    if (!p) return -EINVAL;
    // p != current lets a thread that is not the leader read its own process clock through pid 0.
    if (clock_perthread(id) ? p->signal != current->signal : (p != current && !thread_group_leader(p)))
      return -EINVAL;
    // The reference keeps the task alive once interrupts are on again; it is dropped after the
    // sample.
    get_task_struct(p);
  }
  u64 s;
  if (clock_perthread(id)) {
    s = thread_sample(which, p);
  } else {
    task_cputime c;
    // Sums the threads directly instead of using group_cputimer_read, so that merely reading the
    // clock does not start the group counter.
    thread_group_cputime_sum(p, &c);
    s = pick(which, c);
  }
  put_task_struct(p);
  *ts = sample_to_timespec(which, s);
  return 0;
}

int cpu_timer_create(posix_timer *t) {
  if (clock_which(t->clock_id) == CPUCLOCK_MAX) return -EINVAL;
  // A self-linked entry lets cpu_timer_set and cpu_timer_delete unlink a timer that was never
  // armed.
  INIT_LIST_HEAD(&t->cpu.entry);
  irq_save_guard g;
  task_struct *p = clock_task(t->clock_id);
  if (!p) return -EINVAL;
  // Held for the life of the timer and released in cpu_timer_delete.
  get_task_struct(p);
  t->cpu.task = p;
  return 0;
}

// Needs interrupts off, t->cpu.expires already set and the timer on no list.
void cpu_timer_arm(posix_timer *t) {
  task_struct *p = t->cpu.task;
  bool perthread = clock_perthread(t->clock_id);
  int which = clock_which(t->clock_id);
  list_head *head = perthread ? &p->cpu_timers[which] : &p->signal->cpu_timers[which];
  list_head *pos = head;
  posix_timer *n;
  list_for_each_entry(n, head, cpu.entry) {
    // Stops at the first later expiry, so timers with equal expiries keep the order in which they
    // were armed.
    if (n->cpu.expires > t->cpu.expires) break;
    pos = &n->cpu.entry;
  }
  list_add(&t->cpu.entry, pos);
  // Only a new first entry can bring the earliest expiry forward. The cache may already be lower
  // because of an interval timer or a CPU limit.
  if (head->next == &t->cpu.entry) {
    u64 *cache = cache_of(p, perthread, which);
    if (!*cache || *cache > t->cpu.expires) *cache = t->cpu.expires;
  }
}

// Moves a periodic timer past now, counting every missed period.
void cpu_timer_bump(posix_timer *t, u64 now) {
  u64 incr = t->cpu.incr;
  if (!incr || now < t->cpu.expires) return;
  u64 delta = now + incr - t->cpu.expires;
  int i = 0;
  // Doubles the interval until it nearly spans the gap, then subtracts downward, so many missed
  // periods take few steps. With expires 100, incr 10 and now 135, delta is 45; 40 is taken at
  // once, giving expires 140 and 4 more overruns. Comparing with delta - incr avoids overflowing 2
  // * incr.
  for (; incr < delta - incr; i++) incr <<= 1;
  for (; i >= 0; incr >>= 1, i--) {
    if (delta < incr) continue;
    t->cpu.expires += incr;
    t->overrun += 1 << i;
    delta -= incr;
  }
}

// The timer must be off its list. Setting expires to 0 marks it as disarmed, which is also how
// cpu_clock_sleep learns that its time ran out.
void cpu_timer_expire(posix_timer *t) {
  if ((t->notify & ~SIGEV_THREAD_ID) == SIGEV_NONE) {
    t->cpu.expires = 0;
  } else if (!t->sigq) {
    wake_up_process(t->cpu.sleeper);
    t->cpu.expires = 0;
  } else if (!t->cpu.incr) {
    posix_timer_event(t, 0);
    t->cpu.expires = 0;
  } else {
    t->requeue++;
    // A nonzero result rearms the timer at once. Otherwise it stays off the list until
    // cpu_timer_rearm is called for it.
    if (posix_timer_event(t, t->requeue)) cpu_timer_rearm(t);
  }
}

// Returns 1 when the timer is just being fired, in which case the new setting was not applied and
// the caller has to retry; -ESRCH when the task is gone.
int cpu_timer_set(posix_timer *t, int flags, itimerspec64 *nv, itimerspec64 *old) {
  int which = clock_which(t->clock_id);
  u64 new_expires = timespec_to_sample(which, nv->it_value);
  unsigned long irq = arch_local_irq_save();
  task_struct *p = t->cpu.task;
  if (!p->sighand) {
    arch_local_irq_restore(irq);
    return -ESRCH;
  }
  u64 old_incr = t->cpu.incr, old_expires = t->cpu.expires;
  int ret = 0;
  if (t->cpu.firing) {
    // Tells cpu_timers_tick_check to skip the expiry of this timer.
    t->cpu.firing = -1;
    ret = 1;
  } else {
    list_del_init(&t->cpu.entry);
  }
  u64 now = timer_sample(t);
  if (old) {
    if (!old_expires) {
      old->it_value = {0, 0};
    } else {
      // Uses the old interval, which is why t->cpu.incr is replaced only further down.
      cpu_timer_bump(t, now);
      old_expires = t->cpu.expires;
      // A timer that is due reports 1 ns, since zero would read as disarmed.
      old->it_value = old_expires > now ? sample_to_timespec(which, old_expires - now) : timespec64{0, 1};
    }
  }
  if (ret) {
    arch_local_irq_restore(irq);
    goto out;
  }
  if (new_expires && !(flags & TIMER_ABSTIME)) new_expires += now;
  t->cpu.expires = new_expires;
  if (new_expires && new_expires > now) cpu_timer_arm(t);
  // Has to be in place before the immediate expiry below, where cpu_timer_expire tells one-shot
  // from periodic by it.
  t->cpu.incr = timespec_to_sample(which, nv->it_interval);
  // Moves on to a fresh even number (4 and 5 both give 6), so it differs from the number handed
  // out with an earlier signal.
  t->requeue = (t->requeue + 2) & ~1;
  t->last_overrun = 0;
  // cpu_timer_bump counts the regular expiry too, so starting at -1 makes a single on-time expiry
  // come out as 0 overruns.
  t->overrun = -1;
  // Already due: it fires now, as the task may never run again to reach it.
  if (new_expires && new_expires <= now) cpu_timer_expire(t);
  arch_local_irq_restore(irq);
out:
  if (old) old->it_interval = sample_to_timespec(which, old_incr);
  return ret;
}

void cpu_timer_get(posix_timer *t, itimerspec64 *cur) {
  int which = clock_which(t->clock_id);
  cur->it_interval = sample_to_timespec(which, t->cpu.incr);
  cur->it_value = {0, 0};
  if (!t->cpu.expires) return;
  // A task that is gone can no longer reach the expiry, so the timer is reported, and from now on
  // kept, as disarmed.
  if (!t->cpu.task->sighand) {
    t->cpu.expires = 0;
    return;
  }
  u64 now = timer_sample(t);
  cur->it_value = t->cpu.expires > now ? sample_to_timespec(which, t->cpu.expires - now) : timespec64{0, 1};
}

int cpu_timer_delete(posix_timer *t) {
  irq_save_guard g;
  task_struct *p = t->cpu.task;
  if (p->sighand) {
    // The tick still has the timer on its private list; 1 asks the caller to try again, and the
    // task reference stays held.
    if (t->cpu.firing) return 1;
    list_del_init(&t->cpu.entry);
  } else {
    WARN_ONCE(!list_empty(&t->cpu.entry), "kernel/time/posix-cpu-timers: a timer of a gone task is linked\n");
  }
  put_task_struct(p);
  t->cpu.task = nullptr;
  return 0;
}

// Takes the expired timers off a list onto firing; the next expiry or 0.
u64 collect(list_head *head, u64 now, list_head *firing) {
  for (unsigned n = 0; !list_empty(head); n++) {
    posix_timer *t = list_first_entry(head, posix_timer, cpu.entry);
    // The list is sorted, so the first timer not yet due ends the scan. When the limit ends it,
    // the returned expiry is already past, and the next tick comes back for the rest.
    if (n >= FIRE_LIMIT || t->cpu.expires > now) return t->cpu.expires;
    t->cpu.firing = 1;
    list_move_tail(&t->cpu.entry, firing);
  }
  return 0;
}

void itimer_check(task_struct *tsk, cpu_itimer *it, u64 *expires, u64 cur, int sig) {
  if (!it->expires) return;
  if (cur >= it->expires) {
    if (it->incr) {
      it->expires += it->incr;
      it->error += it->incr_error;
      // error gathers the nanoseconds by which the interval in ticks is too long. Once they make a
      // whole tick, the next expiry comes one tick earlier: with incr_error 2500000 that is every
      // fourth time.
      if (it->error >= onecputick) {
        it->expires -= 1;
        it->error -= (u32)onecputick;
      }
    } else {
      it->expires = 0;
    }
    signal_send_info(sig, SEND_SIG_PRIV, tsk, true);
  }
  // Merges into the list's earliest expiry, where 0 means none and must not win the comparison.
  if (it->expires && (!*expires || it->expires < *expires)) *expires = it->expires;
}

bool reached(u64 cache, u64 sample) { return cache && sample >= cache; }

// True sends the tick into the full checks; false means nothing has reached its cached expiry. No
// list is touched here.
bool fast_path_ok(task_struct *tsk) {
  if (reached(tsk->cputime_expires_virt, tsk->user_ticks) ||
      reached(tsk->cputime_expires_prof, tsk->user_ticks + tsk->system_ticks) ||
      reached(tsk->cputime_expires_sched, task_sched_runtime_ns(tsk)))
    return true;
  signal_group *sig = tsk->signal;
  thread_group_cputimer *c = &sig->cputimer;
  // With the group counter stopped its values are stale, and while a check is in progress another
  // one is not started.
  if (!READ_ONCE(c->running) || READ_ONCE(c->checking_timer)) return false;
  return reached(sig->cputime_expires_virt, c->utime) || reached(sig->cputime_expires_prof, c->utime + c->stime) ||
         reached(sig->cputime_expires_sched, c->sum_exec_runtime);
}

bool any_thread_cache(task_struct *t) {
  return t->cputime_expires_prof || t->cputime_expires_virt || t->cputime_expires_sched;
}

// Rounded up in 64 bits: a limit near 2^32 must not wrap to a few ticks.
u64 ticks_of_us(unsigned long us) { return ((u64)us + 9999) / 10000; }

void check_thread_timers(task_struct *tsk, list_head *firing) {
  if (!any_thread_cache(tsk)) return;
  tsk->cputime_expires_prof = collect(&tsk->cpu_timers[CPUCLOCK_PROF], tsk->user_ticks + tsk->system_ticks, firing);
  tsk->cputime_expires_virt = collect(&tsk->cpu_timers[CPUCLOCK_VIRT], tsk->user_ticks, firing);
  tsk->cputime_expires_sched = collect(&tsk->cpu_timers[CPUCLOCK_SCHED], task_sched_runtime_ns(tsk), firing);
  // Real-time running without sleeping, in microseconds.
  rlimit *rt = &tsk->signal->rlim[RLIMIT_RTTIME];
  if (rt->rlim_cur == RLIM_INFINITY) return;
  u64 timeout = tsk->rt_entity.rt_ticks_run;
  // The hard limit is tested first, as passing it ends the process and makes the soft limit
  // pointless. Microseconds round up to ticks: 25000 gives 3, so the signal comes at the 4th tick.
  if (rt->rlim_max != RLIM_INFINITY && timeout > ticks_of_us(rt->rlim_max)) {
    signal_send_info(SIGKILL, SEND_SIG_PRIV, tsk, true);
    return;
  }
  if (timeout > ticks_of_us(rt->rlim_cur)) {
    // One more second, saturating: a soft limit near 2^32 must not wrap to
    // a few microseconds and fire at every tick.
    if (rt->rlim_cur < rt->rlim_max) rt->rlim_cur = rt->rlim_cur > ~0UL - 1000000 ? ~0UL : rt->rlim_cur + 1000000;
    printk(KERN_INFO "RT Watchdog Timeout: %s[%d]\n", tsk->comm, task_pid_nr(tsk));
    signal_send_info(SIGXCPU, SEND_SIG_PRIV, tsk, true);
  }
}

void check_process_timers(task_struct *tsk, list_head *firing) {
  signal_group *sig = tsk->signal;
  thread_group_cputimer *c = &sig->cputimer;
  if (!READ_ONCE(c->running)) return;
  // Has to be cleared on all ways out below; left set, it would make fast_path_ok ignore the
  // process timers from then on.
  WRITE_ONCE(c->checking_timer, 1);
  task_cputime cur;
  group_cputimer_read(tsk, &cur);
  u64 ptime = cur.utime + cur.stime;
  u64 prof = collect(&sig->cpu_timers[CPUCLOCK_PROF], ptime, firing);
  u64 virt = collect(&sig->cpu_timers[CPUCLOCK_VIRT], cur.utime, firing);
  u64 sched = collect(&sig->cpu_timers[CPUCLOCK_SCHED], cur.sum_exec_runtime, firing);
  itimer_check(tsk, &sig->it[0], &prof, ptime, SIGPROF);
  itimer_check(tsk, &sig->it[1], &virt, cur.utime, SIGVTALRM);
  rlimit *cpu = &sig->rlim[RLIMIT_CPU];
  if (cpu->rlim_cur != RLIM_INFINITY) {
    u64 psecs = ptime / HZ;
    if (psecs >= cpu->rlim_max) {
      signal_send_info(SIGKILL, SEND_SIG_PRIV, tsk, true);
      WRITE_ONCE(c->checking_timer, 0);
      return;
    }
    if (psecs >= cpu->rlim_cur) {
      signal_send_info(SIGXCPU, SEND_SIG_PRIV, tsk, true);
      // Raising the soft limit by a second makes SIGXCPU repeat once per CPU second until the hard
      // limit kills. A soft limit of 10 signals at 1000 ticks and then becomes 11.
      if (cpu->rlim_cur < cpu->rlim_max) cpu->rlim_cur++;
    }
    u64 x = (u64)cpu->rlim_cur * HZ;
    // The limit shares the PROF cache, so the tick also wakes up for it: 11 seconds are 1100
    // ticks.
    if (!prof || x < prof) prof = x;
  }
  sig->cputime_expires_prof = prof;
  sig->cputime_expires_virt = virt;
  sig->cputime_expires_sched = sched;
  // Nothing is waiting on process time, so the group counter can stop; group_cputimer_read brings
  // it up to date when it is next needed.
  if (!prof && !virt && !sched) WRITE_ONCE(c->running, 0);
  WRITE_ONCE(c->checking_timer, 0);
}

// The temporary timer of a sleep on a CPU clock: 0 when it ran out,
// -ERESTART_RESTARTBLOCK when a signal came first, with *it holding the
// remaining time and the request turned into the absolute expiry.
int cpu_clock_sleep(int id, int flags, timespec64 *rq, itimerspec64 *it) {
  posix_timer t;
  // Leaves sigq null, which makes cpu_timer_expire wake the sleeper rather than send a signal.
  memset(&t, 0, sizeof t);
  t.clock_id = id;
  t.overrun = -1;
  t.cpu.sleeper = current;
  int err = cpu_timer_create(&t);
  if (err) return err;
  itimerspec64 nv = {{0, 0}, *rq};
  memset(it, 0, sizeof *it);
  // Interrupts stay off from arming to schedule(). An expiry between the test of expires and the
  // change of task state would otherwise wake a task that is still running, and the sleep would
  // miss it.
  arch_local_irq_disable();
  err = cpu_timer_set(&t, flags, &nv, it);
  if (err) {
    arch_local_irq_enable();
    cpu_timer_delete(&t);
    return err;
  }
  while (!signal_pending(current)) {
    // Also true right away for a zero relative request, which cpu_timer_set leaves disarmed.
    if (!t.cpu.expires) {
      arch_local_irq_enable();
      while (cpu_timer_delete(&t)) {
      }
      return 0;
    }
    __set_current_state(TASK_INTERRUPTIBLE);
    arch_local_irq_enable();
    schedule();
    arch_local_irq_disable();
  }
  arch_local_irq_enable();
  *rq = sample_to_timespec(clock_which(id), t.cpu.expires);
  itimerspec64 zero = {};
  for (;;) {
    // Disarms the timer and fetches the remaining time into *it; 1 means it was being fired, so
    // the call is repeated.
    err = cpu_timer_set(&t, 0, &zero, it);
    if (err != 1) break;
  }
  // The timer lives on this stack, so it must be off all lists before the function returns.
  while (cpu_timer_delete(&t)) {
  }
  // No time left means the timer ran out along with the signal, which counts as a finished sleep.
  if (!it->it_value.tv_sec && !it->it_value.tv_nsec) return 0;
  return -ERESTART_RESTARTBLOCK;
}

int put_timespec(const timespec64 &ts, u32 uaddr) {
  s32 w[2] = {(s32)ts.tv_sec, ts.tv_nsec};
  return sys_copy_to_user(uaddr, w, 8);
}

long cpu_clock_nsleep_restart(restart_block *rb);

int sleep_and_restart(int id, int flags, timespec64 *rq, u32 rmtp) {
  itimerspec64 it;
  int err = cpu_clock_sleep(id, flags, rq, &it);
  if (err != -ERESTART_RESTARTBLOCK) return err;
  // An absolute sleep can simply be started again with the same arguments, so it needs neither a
  // restart block nor a remaining time.
  if (flags & TIMER_ABSTIME) return -ERESTARTNOHAND;
  if (rmtp && put_timespec(it.it_value, rmtp)) return -EFAULT;
  restart_block *rb = &current->restart_block;
  rb->fn = cpu_clock_nsleep_restart;
  rb->nanosleep.clockid = id;
  rb->nanosleep.rmtp = rmtp;
  // rq is the absolute expiry by now. Restarting from it keeps the end of the sleep fixed however
  // many signals interrupt it.
  rb->nanosleep.expires = (u64)rq->tv_sec * NSEC_PER_SEC + (u64)rq->tv_nsec;
  return err;
}

int cpu_clock_nsleep(int id, int flags, const timespec64 *rq, u32 rmtp) {
  // A thread cannot sleep until its own CPU time moves on.
  if (clock_perthread(id) && (!clock_pid(id) || clock_pid(id) == task_pid_vnr(current))) return -EINVAL;
  // A copy, because cpu_clock_sleep overwrites the request with the absolute expiry.
  timespec64 r = *rq;
  return sleep_and_restart(id, flags, &r, rmtp);
}

long cpu_clock_nsleep_restart(restart_block *rb) {
  int id = rb->nanosleep.clockid;
  u32 rmtp = rb->nanosleep.rmtp;
  timespec64 t = ns_to_timespec64((s64)rb->nanosleep.expires);
  itimerspec64 it;
  int err = cpu_clock_sleep(id, TIMER_ABSTIME, &t, &it);
  if (err != -ERESTART_RESTARTBLOCK) return err;
  if (rmtp && put_timespec(it.it_value, rmtp)) return -EFAULT;
  rb->nanosleep.expires = (u64)t.tv_sec * NSEC_PER_SEC + (u64)t.tv_nsec;
  return err;
}

// The fixed ids 2 and 3 are the caller's process and thread clocks.
int process_getres(int, timespec64 *ts) { return cpu_clock_getres(PROCESS_CLOCK, ts); }
int process_get(int, timespec64 *ts) { return cpu_clock_get(PROCESS_CLOCK, ts); }
int process_timer_create(posix_timer *t) {
  // The rest of the timer code decodes pid, scope and kind from clock_id, and the fixed id does
  // not carry them in that form. The negative id also selects posix_cpu_clock_ops, which has the
  // set, get and delete operations that clock_process lacks.
  t->clock_id = PROCESS_CLOCK;
  return cpu_timer_create(t);
}
int process_nsleep(int, int flags, const timespec64 *rq, u32 rmtp) {
  return cpu_clock_nsleep(PROCESS_CLOCK, flags, rq, rmtp);
}
// An interrupted sleep on this clock resumes through cpu_clock_nsleep_restart, which
// sleep_and_restart puts in the restart block, not through this slot.
long process_nsleep_restart(restart_block *) { return -EINVAL; }
int thread_getres(int, timespec64 *ts) { return cpu_clock_getres(THREAD_CLOCK, ts); }
int thread_get(int, timespec64 *ts) { return cpu_clock_get(THREAD_CLOCK, ts); }
int thread_timer_create(posix_timer *t) {
  t->clock_id = THREAD_CLOCK;
  return cpu_timer_create(t);
}

constinit const posix_clock_ops clock_process = {
    .getres = process_getres,
    .get = process_get,
    .timer_create = process_timer_create,
    .nanosleep = process_nsleep,
    .nanosleep_restart = process_nsleep_restart,
};
// Has no nanosleep: a thread's own CPU time stands still while it sleeps.
constinit const posix_clock_ops clock_thread = {
    .getres = thread_getres,
    .get = thread_get,
    .timer_create = thread_timer_create,
};

int __init posix_cpu_timers_init() {
  if (onecputick >= NSEC_PER_SEC) printk(KERN_WARNING "kernel/time/posix-cpu-timers: a tick of a second or more\n");
  posix_timers_register_clock(CLOCK_PROCESS_CPUTIME_ID, &clock_process);
  posix_timers_register_clock(CLOCK_THREAD_CPUTIME_ID, &clock_thread);
  return 0;
}
device_initcall(posix_cpu_timers_init);

}  // namespace

// The process CPU timer, started at its first use.
void group_cputimer_read(task_struct *tsk, task_cputime *out) {
  thread_group_cputimer *c = &tsk->signal->cputimer;
  irq_save_guard g;
  if (!READ_ONCE(c->running)) {
    task_cputime sum;
    thread_group_cputime_sum(tsk, &sum);
    // The stopped counter may lag behind the real sum. It is only ever raised, so process samples
    // do not run backwards across a stop and start.
    raise_to(&c->utime, sum.utime);
    raise_to(&c->stime, sum.stime);
    raise_to(&c->sum_exec_runtime, sum.sum_exec_runtime);
    WRITE_ONCE(c->running, 1);
  }
  out->utime = c->utime;
  out->stime = c->stime;
  out->sum_exec_runtime = c->sum_exec_runtime;
}

constinit const posix_clock_ops posix_cpu_clock_ops = {
    .getres = cpu_clock_getres,
    .set = cpu_clock_set,
    .get = cpu_clock_get,
    .timer_create = cpu_timer_create,
    .nanosleep = cpu_clock_nsleep,
    .nanosleep_restart = cpu_clock_nsleep_restart,
    .timer_set = cpu_timer_set,
    .timer_delete = cpu_timer_delete,
    .timer_get = cpu_timer_get,
};

// Puts a periodic timer back on its list after it fired, moved past the present, with missed
// periods counted as overruns.
void cpu_timer_rearm(posix_timer *t) {
  task_struct *p = t->cpu.task;
  if (!p) return;
  irq_save_guard g;
  if (clock_perthread(t->clock_id)) {
    cpu_timer_bump(t, thread_sample(clock_which(t->clock_id), p));
    // Tested after the bump, so the expiry and overrun count still advance for a dead thread,
    // although the timer is not linked again.
    if (p->exit_state || !p->sighand) return;
  } else {
    if (!p->sighand) {
      t->cpu.expires = 0;
      return;
    }
    if (p->exit_state && thread_group_empty(p)) return;
    cpu_timer_bump(t, timer_sample(t));
  }
  cpu_timer_arm(t);
  // Publishes the overruns of the finished period before counting restarts at -1.
  t->last_overrun = t->overrun;
  t->overrun = -1;
  // cpu_timer_set leaves the number even, a periodic expiry makes it odd, and rearming makes it
  // even again.
  t->requeue++;
}

void cpu_timers_tick_check(task_struct *tsk) {
  WARN_ONCE(!irqs_disabled(), "kernel/time/posix-cpu-timers: tick check with interrupts on\n");
  if (!tsk->signal || !tsk->sighand || !fast_path_ok(tsk)) return;
  // Due timers are gathered first and fired afterwards, so a timer that rearms itself during
  // firing cannot disturb the scan of the lists.
  LIST_HEAD(firing);
  check_thread_timers(tsk, &firing);
  check_process_timers(tsk, &firing);
  while (!list_empty(&firing)) {
    posix_timer *t = list_first_entry(&firing, posix_timer, cpu.entry);
    list_del_init(&t->cpu.entry);
    int f = t->cpu.firing;
    // Cleared before the expiry runs, since that may arm the timer again as an ordinary list
    // member.
    t->cpu.firing = 0;
    // -1 was set by cpu_timer_set, which asked for this expiry to be dropped.
    if (f != -1) cpu_timer_expire(t);
  }
}

// With old given, *nv is relative and *old an absolute expiry, turned into the time left: 500 at
// now 450 gives 50. With old null, *nv is already absolute.
void cpu_itimer_set_process(task_struct *tsk, int which, u64 *nv, u64 *old) {
  task_cputime c;
  group_cputimer_read(tsk, &c);
  u64 now = which == CPUCLOCK_PROF ? c.utime + c.stime : c.utime;
  if (old) {
    // An expiry that has passed reports 1 tick, as 0 would mean that no timer was set.
    if (*old) *old = *old <= now ? 1 : *old - now;
    // A timer being switched off leaves the cache alone; a value that is too early is corrected at
    // the next full check.
    if (!*nv) return;
    *nv += now;
  }
  u64 *cache = cache_of(tsk, false, which);
  if (!*cache || *nv < *cache) *cache = *nv;
}

void posix_cpu_rlimit_update(task_struct *tsk, unsigned long seconds) {
  // Process time counts from 0, so the limit is itself an absolute expiry: 10 seconds are 1000
  // ticks.
  u64 v = (u64)seconds * HZ;
  irq_save_guard g;
  cpu_itimer_set_process(tsk, CPUCLOCK_PROF, &v, nullptr);
}

// Only unlinks: the timers keep their expiry and task reference until cpu_timer_delete, which
// warns if it finds one still linked after the task is gone.
void posix_cpu_timers_thread_exit(task_struct *tsk) {
  irq_save_guard g;
  for (list_head &l : tsk->cpu_timers) {
    while (!list_empty(&l)) list_del_init(l.next);
  }
}

// The same for the lists shared by the whole process, which must stay usable while any of its
// threads can still run timers.
void posix_cpu_timers_group_exit(task_struct *tsk) {
  irq_save_guard g;
  for (list_head &l : tsk->signal->cpu_timers) {
    while (!list_empty(&l)) list_del_init(l.next);
  }
}
