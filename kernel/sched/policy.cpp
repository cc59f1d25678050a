// Scheduling policies, priorities and CPU affinity: the checked and the
// kernel's own changes, and the system calls that make them.
//
// Every change takes the task out of its class, changes it and puts it back
// with interrupts off, so the class never sees a half-changed task.
#include <veska/bug.h>
#include <veska/capability.h>
#include <veska/cpumask.h>
#include <veska/errno.h>
#include <veska/mutex.h>
#include <veska/pid.h>
#include <veska/preempt.h>
#include <veska/sched.h>
#include <veska/sched/rq.h>
#include <veska/rtmutex.h>
#include <veska/string.h>
#include <veska/sysctl.h>
#include <veska/jiffies.h>
#include <veska/timekeeping.h>

#include "../sys_uaccess.h"

namespace {

// The older calls carry the reset-on-fork request as this bit of the policy argument.
// sched_setscheduler_common() moves it into sched_flags, and sys_sched_getscheduler() ORs it back
// into its result.
constexpr u32 SCHED_RESET_ON_FORK = 0x40000000;
constexpr u64 SCHED_FLAG_RESET_ON_FORK = 0x01;
// Twelve 32-bit words: size, policy, two for the flags, nice, priority, then two each for runtime,
// deadline and period. The w[12] arrays in sys_sched_setattr() and sys_sched_getattr() follow this
// layout.
constexpr u32 ATTR_SIZE = 48;

bool valid_policy(int policy) {
  return policy == SCHED_NORMAL || policy == SCHED_FIFO || policy == SCHED_RR || policy == SCHED_BATCH ||
         policy == SCHED_IDLE || policy == SCHED_DEADLINE;
}
bool rt_policy(int policy) { return policy == SCHED_FIFO || policy == SCHED_RR; }
bool fair_policy(int policy) { return policy == SCHED_NORMAL || policy == SCHED_BATCH; }

// Requires runtime <= deadline <= period, with a period of 0 standing for "same as the deadline".
// A runtime of 10 ms, a deadline of 30 ms and a period of 0 pass; with a period of 20 ms they
// fail, since 20 < 30.
bool dl_params_ok(const sched_attributes *a) {
  if (a->sched_deadline == 0 || a->sched_runtime < 1024) return false;
  if ((a->sched_deadline | a->sched_period) & (1ull << 63)) return false;
  if (a->sched_period && a->sched_period < a->sched_deadline) return false;
  return a->sched_deadline >= a->sched_runtime;
}

// Whether the attributes would change nothing the classes care about.
bool no_change(const task_struct *p, const sched_attributes *a) {
  // Reset-on-fork is not compared for the fair, real-time and idle policies, so the caller must
  // still store it when this returns true.
  int policy = (int)a->sched_policy;
  if ((unsigned)policy != p->sched_policy) return false;
  if (fair_policy(policy)) return a->sched_nice == task_nice(p);
  if (rt_policy(policy)) return a->sched_priority == p->user_rt_prio;
  if (policy == SCHED_DEADLINE) {
    const dl_entity *de = &p->dl_entity;
    // A period of 0 is compared as the deadline, because set_params() stores it that way. Without
    // this, repeating an identical request would count as a change.
    return a->sched_runtime == de->res_runtime && a->sched_deadline == de->res_deadline &&
           (a->sched_period ? a->sched_period : a->sched_deadline) == de->res_period &&
           a->sched_flags == de->dl_flags;
  }
  return true;
}

// The priority the policy alone would give the attributes.
int normal_prio_of_attr(const sched_attributes *a) {
  // Smaller numbers rank higher. Deadline tasks share one value, and real-time priorities are
  // turned round: user priority 1 gives MAX_RT_PRIO - 2, and priority 10 gives MAX_RT_PRIO - 11.
  // SCHED_IDLE takes the nice path with the fair policies.
  int policy = (int)a->sched_policy;
  if (policy == SCHED_DEADLINE) return MAX_DL_PRIO - 1;
  if (rt_policy(policy)) return MAX_RT_PRIO - 1 - (int)a->sched_priority;
  return NICE_TO_PRIO(a->sched_nice);
}

// Writes the task's own parameters only. eff_prio and sched_class are left to the caller, which
// may be keeping the task at an inherited priority.
void set_params(task_struct *p, const sched_attributes *a) {
  int policy = (int)a->sched_policy;
  p->sched_policy = (unsigned)policy;
  // Under the other policies nice_prio is left as it was, so a spell as a real-time task does not
  // lose the nice value.
  if (fair_policy(policy)) p->nice_prio = NICE_TO_PRIO(a->sched_nice);
  p->user_rt_prio = a->sched_priority;
  if (policy == SCHED_DEADLINE) {
    dl_entity *de = &p->dl_entity;
    de->res_runtime = a->sched_runtime;
    de->res_deadline = a->sched_deadline;
    de->res_period = a->sched_period ? a->sched_period : a->sched_deadline;
    de->dl_flags = (unsigned int)a->sched_flags;
    de->dl_utilisation = sched_bw_ratio(de->res_period, de->res_runtime);
  }
  // Computed from the task rather than the attributes, so it has to follow the stores above.
  p->base_prio = normal_prio_of(p);
  sched_set_load_weight(p);
}

// Admission control: the deadline tasks' utilisations together stay within
// the limit. Books the task's new utilisation, or returns false (nothing
// changed) when it does not fit.
bool dl_admit(run_queue *rq, task_struct *p, const sched_attributes *a) {
  // Call with the run queue locked and before set_params(): the old share is read from the task,
  // and dl_allocated must change together with it.
  dl_queue *q = &rq->dl;
  bool to_dl = a->sched_policy == SCHED_DEADLINE, from_dl = dl_prio(p->eff_prio);
  u64 new_bw = to_dl ? sched_bw_ratio(a->sched_period ? a->sched_period : a->sched_deadline, a->sched_runtime) : 0;
  u64 old_bw = p->dl_entity.dl_utilisation;
  // A task that left the class keeps its parameters until its last
  // deadline, but its share was given back when it left.
  if (!from_dl) old_bw = 0;
  // An unchanged share passes without a look at the limit, so a task can still alter its other
  // parameters when the limit is used up.
  if (from_dl && new_bw == old_bw) return true;
  bool unlimited = q->dl_limit == ~0ull;
  if (to_dl && !from_dl) {
    // The class is being joined, so the whole new share is added. With 60% booked and a limit of
    // 95%, a share of 30% fits and one of 40% does not.
    if (!unlimited && q->dl_allocated + new_bw > q->dl_limit) return false;
    q->dl_allocated += new_bw;
  } else if (to_dl) {
    // The old share is taken out before the comparison. With 60% booked and a limit of 95%, going
    // from 20% to 50% gives 90% and fits.
    if (!unlimited && q->dl_allocated - old_bw + new_bw > q->dl_limit) return false;
    // When the share shrinks the difference wraps as unsigned, but the sum still comes out right.
    q->dl_allocated += new_bw - old_bw;
  } else {
    // Leaving the class gives the share back at once. Clearing dl_utilisation records that on the
    // task.
    q->dl_allocated -= old_bw;
    p->dl_entity.dl_utilisation = 0;
  }
  return true;
}

// The one path by which this file changes a policy. `user` turns on the permission checks; `pi`
// takes priorities inherited through locks into account. The arguments and permissions are checked
// first, then the change is made under the run-queue lock.
int setscheduler_core(task_struct *p, const sched_attributes *in, bool user, bool pi) {
  // Inheritance walks lock chains, which interrupt context must not.
  BUG_ON(pi && (preempt_count() & 0x1fff00));
  sched_attributes a = *in;
  int policy = (int)a.sched_policy;
  bool reset_on_fork = p->reset_on_fork;
  // A negative policy means "keep the present one", as sys_sched_setparam() asks. The
  // reset-on-fork setting is then kept too, and the flags are not looked at.
  if (policy < 0) {
    policy = (int)p->sched_policy;
    a.sched_policy = (u32)policy;
  } else {
    if (!valid_policy(policy)) return -EINVAL;
    if (a.sched_flags & ~SCHED_FLAG_RESET_ON_FORK) return -EINVAL;
    reset_on_fork = a.sched_flags & SCHED_FLAG_RESET_ON_FORK;
  }
  if (a.sched_priority > MAX_USER_RT_PRIO - 1) return -EINVAL;
  // This also stops sys_sched_setparam() on a deadline task: the policy is kept, but the request
  // carries a runtime and deadline of zero.
  if (policy == SCHED_DEADLINE && !dl_params_ok(&a)) return -EINVAL;
  // Real-time policies need a priority of at least 1, and all others need exactly 0.
  if (rt_policy(policy) != (a.sched_priority != 0)) return -EINVAL;

  if (user && !capable(CAP_SYS_NICE)) {
    // Raising the nice value needs no allowance; only a step down is held against the limit.
    if (fair_policy(policy) && a.sched_nice < task_nice(p) && !sched_can_nice(p, a.sched_nice)) return -EPERM;
    if (rt_policy(policy)) {
      unsigned long limit = p->signal->rlim[RLIMIT_RTPRIO].rlim_cur;
      if ((unsigned)policy != p->sched_policy && !limit) return -EPERM;
      // Only a rise is held against the limit. With a limit of 10, a task at priority 20 may go to
      // 15 but not to 25.
      if (a.sched_priority > p->user_rt_prio && a.sched_priority > limit) return -EPERM;
    }
    if (policy == SCHED_DEADLINE) return -EPERM;
    // Leaving SCHED_IDLE counts as a gain in priority, so the task must be allowed the nice value
    // it already has.
    if (p->sched_policy == SCHED_IDLE && policy != SCHED_IDLE && !sched_can_nice(p, task_nice(p))) return -EPERM;
    if (!sched_check_same_owner(p)) return -EPERM;
    // Without the capability, reset-on-fork can be turned on but not off again.
    if (p->reset_on_fork && !reset_on_fork) return -EPERM;
  }
  run_queue *rq = &runqueue;
  rq_lock_guard g;
  if (p == rq->stop_task) return -EINVAL;
  if (no_change(p, &a)) {
    // The flag may differ even though nothing the class looks at does.
    p->reset_on_fork = reset_on_fork;
    return 0;
  }
  // The last step that can fail, taken before the task is touched. It is skipped when neither side
  // is the deadline class, because dl_admit() would then take its leaving branch and clear
  // dl_utilisation.
  if ((policy == SCHED_DEADLINE || dl_prio(p->eff_prio)) && !dl_admit(rq, p, &a)) return -EBUSY;
  p->reset_on_fork = reset_on_fork;
  // A boost that still outranks the new priority keeps the task where it
  // is: only the parameters change.
  if (pi && rt_mutex_inherited_prio(p, normal_prio_of_attr(&a)) == p->eff_prio) {
    // eff_prio, the class and the place in the queue all stay. base_prio takes the new value,
    // which counts once the boost is gone.
    set_params(p, &a);
    return 0;
  }

  // Noted before the dequeue, which changes the queued state; the steps below undo exactly what
  // was done here.
  bool queued = task_queued(p), running = task_current(rq, p);
  if (queued) {
    // The dequeue charges the running task up to the task clock, so the clock is brought forward
    // first.
    update_rq_clock(rq);
    p->sched_class->dequeue(rq, p, DEQUEUE_SAVE);
  }
  // After the dequeue, not before: the fair class's put_prev puts a task that is still queued back
  // into its tree.
  if (running) p->sched_class->put_prev(rq, p);
  // The old class and priority are needed after the switch, for the place in the queue and for
  // class_change_notify().
  const sched_class *prev_class = p->sched_class;
  int oldprio = p->eff_prio;
  set_params(p, &a);
  // Without `pi` any inherited priority is dropped and the task runs at its own.
  p->eff_prio = pi ? rt_mutex_inherited_prio(p, p->base_prio) : p->base_prio;
  p->sched_class = class_for_prio(p->eff_prio);
  sched_refresh_fast_class(p);
  // Before the enqueue, because the fair class keeps its current entity out of the tree and must
  // know by then which one that is.
  if (running) p->sched_class->set_curr(rq);
  // A larger number is a lower priority. A task that was lowered goes to the head of its new
  // level, so it does not also lose its turn to its new equals; a raised or unmoved one goes in
  // without the head flag.
  if (queued) p->sched_class->enqueue(rq, p, ENQUEUE_RESTORE | (oldprio < p->eff_prio ? ENQUEUE_HEAD : 0));
  class_change_notify(rq, p, prev_class, oldprio);
  // The new priority travels along the chain of locks the task waits on.
  if (pi) rt_mutex_rewalk_blocked(p);
  return 0;
}

int sched_setscheduler_common(task_struct *p, int policy, const sched_param *param, bool user) {
  sched_attributes a = {};
  a.sched_policy = (u32)policy;
  a.sched_priority = (u32)param->sched_priority;
  // The older calls have no nice field, so the present value is passed and a fair task keeps it.
  a.sched_nice = task_nice(p);
  // The sign is tested first because -1 has every bit set and would otherwise look like a request
  // for reset-on-fork.
  if (policy >= 0 && (policy & SCHED_RESET_ON_FORK)) {
    a.sched_flags |= SCHED_FLAG_RESET_ON_FORK;
    a.sched_policy = (u32)(policy & ~SCHED_RESET_ON_FORK);
  }
  if (param->sched_priority < 0) return -EINVAL;
  return setscheduler_core(p, &a, user, true);
}

}  // namespace

task_struct *sched_find_process_by_pid(int pid) { return pid ? task_find_by_vpid(pid) : current; }

bool sched_check_same_owner(task_struct *p) {
  // The caller's effective user must match the target's effective or real user. The caller's own
  // real user does not count.
  const cred *c = current_cred(), *pc = rcu_dereference(p->real_cred);
  return c->euid == pc->euid || c->euid == pc->uid;
}

long sched_do_setscheduler(int pid, int policy, u32 param) {
  if (!param || pid < 0) return -EINVAL;
  u32 prio;
  // The user's memory is read before the RCU section, since the access may fault and sleep.
  if (get_user_u32(prio, param)) return -EFAULT;
  task_struct *p;
  {
    rcu_read_guard g;
    p = sched_find_process_by_pid(pid);
    if (!p) return -ESRCH;
    // RCU keeps the task from being freed only up to the end of this block; the reference carries
    // it through the change, which runs outside.
    get_task_struct(p);
  }
  sched_param sp = {(int)prio};
  long ret = sched_setscheduler(p, policy, &sp);
  put_task_struct(p);
  return ret;
}

// 20 - nice is 1..40; the limit is compared unsigned, so one stored above
// infinity allows every nice value.
bool sched_can_nice(task_struct *p, int nice) {
  return (unsigned long)(20 - nice) <= p->signal->rlim[RLIMIT_NICE].rlim_cur || capable(CAP_SYS_NICE);
}

int sched_setscheduler(task_struct *p, int policy, const sched_param *param) {
  return sched_setscheduler_common(p, policy, param, true);
}

int sched_setscheduler_nocheck(task_struct *p, int policy, const sched_param *param) {
  return sched_setscheduler_common(p, policy, param, false);
}

int sched_setattr(task_struct *p, const sched_attributes *attr) { return setscheduler_core(p, attr, true, true); }

// `mask` may name CPUs that do not exist; they are dropped. What is left must include CPU 0, or
// the call fails with the old mask in place.
int sched_affinity_set(int pid, const cpumask_t *mask) {
  task_struct *p;
  {
    rcu_read_guard g;
    p = sched_find_process_by_pid(pid);
    if (!p) return -ESRCH;
    get_task_struct(p);
  }
  int ret = 0;
  if (p->task_flags & PF_NO_SETAFFINITY) {
    ret = -EINVAL;
  } else if (!sched_check_same_owner(p) && !ns_capable(rcu_dereference(p->real_cred)->user_ns, CAP_SYS_NICE)) {
    ret = -EPERM;
  } else {
    cpumask_t allowed;
    cpumask_and(&allowed, mask, cpu_possible_mask);
    if (!cpumask_test_cpu(0, &allowed)) ret = -EINVAL;
    else {
      // The mask and its count change together under the lock, so no holder of it sees one without
      // the other.
      rq_lock_guard g;
      p->allowed_cpus = allowed;
      p->allowed_cpu_count = (int)cpumask_weight(&allowed);
    }
  }
  put_task_struct(p);
  return ret;
}

int sched_affinity_get(int pid, cpumask_t *mask) {
  rcu_read_guard g;
  task_struct *p = sched_find_process_by_pid(pid);
  if (!p) return -ESRCH;
  // The result can be smaller than the stored mask, as CPUs that are not active are left out.
  cpumask_and(mask, &p->allowed_cpus, cpu_active_mask);
  return 0;
}

// Brings user threads back to ordinary scheduling: real-time and deadline ones become SCHED_NORMAL
// at nice 0, and negative nice values are raised to 0. Kernel threads are left alone.
void sched_normalize_rt_tasks() {
  rcu_read_guard g;
  task_struct *leader, *t;
  for_each_process(leader) {
    for_each_thread_of(leader, t) {
      if (t->task_flags & PF_KTHREAD) continue;
      t->fair_entity.run_start = 0;
      if (dl_prio(t->base_prio) || rt_prio(t->base_prio) || t->sched_policy == SCHED_DEADLINE ||
          rt_policy((int)t->sched_policy)) {
        // The zeroed fields supply nice 0 and priority 0. Passing false twice skips the permission
        // checks and the inheritance walk, so a boosted thread drops to its own priority as well.
        sched_attributes a = {};
        a.sched_policy = SCHED_NORMAL;
        (void)setscheduler_core(t, &a, false, false);
      } else if (task_nice(t) < 0) {
        set_user_nice(t, 0);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The scheduler's sysctls.

namespace {
DEFINE_MUTEX(rt_sysctl_mutex);
DEFINE_MUTEX(rr_sysctl_mutex);

// Microseconds to nanoseconds, widened first so that the product does not overflow an int.
u64 rt_runtime_ns(int us) { return us < 0 ? RUNTIME_INF : (u64)us * 1000; }
}  // namespace

int sched_rt_sysctl_handler(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  mutex_guard m(&rt_sysctl_mutex);
  // proc_dointvec() writes straight into the sysctl variables, so the old values are kept to be
  // put back if the new pair is refused. The mutex keeps a second writer from coming in between.
  int old_period = sysctl_sched_rt_period, old_runtime = sysctl_sched_rt_runtime;
  int ret = proc_dointvec(t, write, ubuf, lenp, ppos);
  if (ret || !write) return ret;
  run_queue *rq = &runqueue;
  u64 period = (u64)(u32)sysctl_sched_rt_period * 1000, runtime = rt_runtime_ns(sysctl_sched_rt_runtime);
  // Every negative runtime other than -1 compares as huge and is refused.
  if (sysctl_sched_rt_period == 0) ret = -EINVAL;
  else if (sysctl_sched_rt_runtime != -1 && (u32)sysctl_sched_rt_runtime > (u32)sysctl_sched_rt_period) ret = -EINVAL;
  else if (sched_bw_ratio(period, runtime) < rq->dl.dl_allocated) ret = -EBUSY;
  if (ret) {
    sysctl_sched_rt_period = old_period;
    sysctl_sched_rt_runtime = old_runtime;
    return ret;
  }
  rq_lock_guard g;
  rq->rt.rt_budget = runtime;
  def_rt_bandwidth.rt_budget = runtime;
  def_rt_bandwidth.rt_period_len = period;
  dl_bandwidth_init(&def_dl_bandwidth, period, runtime);
  // ~0 is the value dl_admit() takes as "no limit". With a period of 1000000 and a runtime of
  // 950000, deadline tasks may together book 95%.
  rq->dl.dl_limit = runtime == RUNTIME_INF ? ~0ull : sched_bw_ratio(period, runtime);
  return 0;
}

int sched_rr_sysctl_handler(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  mutex_guard m(&rr_sysctl_mutex);
  int ret = proc_dointvec(t, write, ubuf, lenp, ppos);
  if (ret || !write) return ret;
  // Written in milliseconds, kept (and read back) in ticks.
  sched_rr_timeslice = sched_rr_timeslice <= 0 ? RR_TIMESLICE : (int)msecs_to_jiffies((unsigned)sched_rr_timeslice);
  return 0;
}

// ---------------------------------------------------------------------------
// System calls.

long sys_nice(int increment) {
  // Nice values span 39 steps, from -20 to 19, so clamping to 40 loses nothing and keeps the
  // addition below from overflowing.
  if (increment < -40) increment = -40;
  if (increment > 40) increment = 40;
  int nice = task_nice(current) + increment;
  if (nice < -20) nice = -20;
  if (nice > 19) nice = 19;
  // Checked with the clamped value: at nice 5, an increment of -30 asks for -20, not -25.
  if (increment < 0 && !sched_can_nice(current, nice)) return -EPERM;
  set_user_nice(current, nice);
  return 0;
}

long sys_sched_setscheduler(int pid, int policy, u32 param) {
  // Inside this file a negative policy means "keep", so it must not come in from this call.
  if (policy < 0) return -EINVAL;
  return sched_do_setscheduler(pid, policy, param);
}

long sys_sched_setparam(int pid, u32 param) { return sched_do_setscheduler(pid, -1, param); }

long sys_sched_getscheduler(int pid) {
  if (pid < 0) return -EINVAL;
  rcu_read_guard g;
  task_struct *p = sched_find_process_by_pid(pid);
  if (!p) return -ESRCH;
  return (long)(p->sched_policy | (p->reset_on_fork ? SCHED_RESET_ON_FORK : 0));
}

long sys_sched_getparam(int pid, u32 param) {
  if (!param || pid < 0) return -EINVAL;
  u32 prio;
  {
    rcu_read_guard g;
    task_struct *p = sched_find_process_by_pid(pid);
    if (!p) return -ESRCH;
    // Copied out within the RCU section; the store to user memory, which may fault, waits until
    // after it.
    prio = rt_policy((int)p->sched_policy) ? p->user_rt_prio : 0;
  }
  return put_user_u32(prio, param);
}

long sys_sched_get_priority_max(int policy) {
  // The bounds here and in the minimum call match what setscheduler_core() accepts: 1 to
  // MAX_USER_RT_PRIO - 1 for real-time policies, 0 for the others.
  if (rt_policy(policy)) return MAX_USER_RT_PRIO - 1;
  return valid_policy(policy) ? 0 : -EINVAL;
}

long sys_sched_get_priority_min(int policy) {
  if (rt_policy(policy)) return 1;
  return valid_policy(policy) ? 0 : -EINVAL;
}

long sys_sched_rr_get_interval(int pid, u32 interval) {
  if (pid < 0) return -EINVAL;
  unsigned int slice;
  {
    rcu_read_guard g;
    task_struct *p = sched_find_process_by_pid(pid);
    if (!p) return -ESRCH;
    rq_lock_guard lg;
    // A class without the operation reports 0. The lock keeps the task's class from changing
    // between the test and the call.
    slice = p->sched_class->rr_interval ? p->sched_class->rr_interval(&runqueue, p) : 0;
  }
  timespec64 ts;
  jiffies_to_timespec64(slice, &ts);
  u32 w[2] = {(u32)ts.tv_sec, (u32)ts.tv_nsec};
  return sys_copy_to_user(interval, w, 8);
}

long sys_sched_setaffinity(int pid, unsigned int len, u32 user_mask) {
  // Bytes beyond a short `len` stay zero. With a length of 1 only CPUs 24 to 31 can be named, so
  // CPU 0 is missing and the call ends in -EINVAL.
  u8 bytes[4] = {};
  if (sys_copy_from_user(bytes, user_mask, len < 4 ? len : 4)) return -EFAULT;
  // The mask is one big-endian word: CPU 0 is bit 0 of its fourth byte.
  cpumask_t mask;
  cpumask_clear(&mask);
  // The bytes 00 00 00 01 give the word 1, which is CPU 0 alone.
  u32 word = (u32)bytes[0] << 24 | (u32)bytes[1] << 16 | (u32)bytes[2] << 8 | bytes[3];
  for (unsigned cpu = 0; cpu < NR_CPUS && cpu < 32; cpu++)
    if (word & (1u << cpu)) cpumask_set_cpu(cpu, &mask);
  return sched_affinity_set(pid, &mask);
}

long sys_sched_getaffinity(int pid, unsigned int len, u32 user_mask) {
  // The length must be a multiple of 4 and have room for NR_CPUS bits, so a length of 0 is
  // refused.
  if (len * 8 < NR_CPUS || (len & 3)) return -EINVAL;
  cpumask_t mask;
  int ret = sched_affinity_get(pid, &mask);
  if (ret) return ret;
  u32 word = 0;
  for (unsigned cpu = 0; cpu < NR_CPUS && cpu < 32; cpu++)
    if (cpumask_test_cpu(cpu, &mask)) word |= 1u << cpu;
  u8 bytes[4] = {(u8)(word >> 24), (u8)(word >> 16), (u8)(word >> 8), (u8)word};
  u32 n = len < 4 ? len : 4;
  if (sys_copy_to_user(user_mask, bytes, n)) return -EFAULT;
  // On success the result is the number of bytes written, not 0.
  return (long)n;
}

long sys_sched_setattr(int pid, u32 uattr, unsigned int flags) {
  if (!uattr || pid < 0 || flags) return -EINVAL;
  if (!access_ok(uattr, ATTR_SIZE)) return -EFAULT;
  u32 size;
  if (get_user_u32(size, uattr)) return -EFAULT;
  // A size of 0 is accepted and means ATTR_SIZE.
  bool too_big = size > 4096 || (size && size < ATTR_SIZE);
  if (!too_big && size > ATTR_SIZE) {
    if (!access_ok(uattr + ATTR_SIZE, size - ATTR_SIZE)) return -EFAULT;
    // A longer structure is accepted as long as the part not known here is all zero. With a size
    // of 56, bytes 48 to 55 are read one by one, and the first that is not zero ends in -E2BIG.
    for (u32 off = ATTR_SIZE; off < size; off++) {
      u32 v;
      if (__get_user_u8(v, uattr + off)) return -EFAULT;
      if (v) {
        too_big = true;
        break;
      }
    }
  }
  if (too_big) {
    (void)put_user_u32(ATTR_SIZE, uattr);
    return -E2BIG;
  }
  u32 w[12];
  if (sys_copy_from_user(w, uattr, ATTR_SIZE)) return -EFAULT;
  sched_attributes a;
  a.size = w[0];
  a.sched_policy = w[1];
  // Each 64-bit field comes as two words with the high one first: the words 1 and 0 make 2^32.
  a.sched_flags = (u64)w[2] << 32 | w[3];
  a.sched_nice = (s32)w[4];
  a.sched_priority = w[5];
  a.sched_runtime = (u64)w[6] << 32 | w[7];
  a.sched_deadline = (u64)w[8] << 32 | w[9];
  a.sched_period = (u64)w[10] << 32 | w[11];
  // Nice values out of range are clamped, not refused: -100 becomes -20.
  if (a.sched_nice < -20) a.sched_nice = -20;
  if (a.sched_nice > 19) a.sched_nice = 19;
  // setscheduler_core() would take a negative policy as "keep the present one" and skip its check
  // of the flags.
  if ((s32)a.sched_policy < 0) return -EINVAL;
  task_struct *p;
  {
    rcu_read_guard g;
    p = sched_find_process_by_pid(pid);
    if (!p) return -ESRCH;
    get_task_struct(p);
  }
  long ret = sched_setattr(p, &a);
  put_task_struct(p);
  return ret;
}

long sys_sched_getattr(int pid, u32 uattr, unsigned int size, unsigned int flags) {
  if (!uattr || pid < 0 || size < ATTR_SIZE || size > 4096 || flags) return -EINVAL;
  // Starts at zero, so fields that do not apply to the task's policy are reported as 0.
  sched_attributes a = {};
  {
    rcu_read_guard g;
    task_struct *p = sched_find_process_by_pid(pid);
    if (!p) return -ESRCH;
    a.size = ATTR_SIZE;
    a.sched_policy = p->sched_policy;
    a.sched_flags = p->reset_on_fork ? SCHED_FLAG_RESET_ON_FORK : 0;
    if (p->sched_policy == SCHED_DEADLINE) {
      const dl_entity *de = &p->dl_entity;
      a.sched_priority = p->user_rt_prio;
      a.sched_runtime = de->res_runtime;
      a.sched_deadline = de->res_deadline;
      a.sched_period = de->res_period;
      // Replaces the value set above with the flags stored when the parameters were set.
      a.sched_flags = de->dl_flags;
    } else if (rt_policy((int)p->sched_policy)) {
      a.sched_priority = p->user_rt_prio;
    } else {
      a.sched_nice = task_nice(p);
    }
  }
  if (!access_ok(uattr, size)) return -EFAULT;
  u32 w[12] = {a.size, a.sched_policy, (u32)(a.sched_flags >> 32), (u32)a.sched_flags, (u32)a.sched_nice,
               a.sched_priority, (u32)(a.sched_runtime >> 32), (u32)a.sched_runtime, (u32)(a.sched_deadline >> 32),
               (u32)a.sched_deadline, (u32)(a.sched_period >> 32), (u32)a.sched_period};
  // ATTR_SIZE bytes are written even when the caller's buffer is larger; a.size tells it how many
  // are valid.
  return sys_copy_to_user(uattr, w, ATTR_SIZE);
}
