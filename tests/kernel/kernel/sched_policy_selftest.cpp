// Scheduling policies, priorities and affinity from user mode: the calls'
// error cases, the attribute record's size rules, and a FIFO task taking
// the processor from a normal one as soon as it is woken; the real-time
// and round-robin sysctls; normalising every user thread.
#include <veska/errno.h>
#include <veska/kthread.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/sched/rq.h>
#include <veska/selftest.h>
#include <veska/string.h>
#include <veska/jiffies.h>
#include <veska/sprintf.h>
#include <veska/sysctl.h>

#include "thread_helpers.h"
#include "um_syscall.h"

namespace {

// Call numbers handed to um_syscall() or put in the second column of a um_case row. The tests
// issue real system calls as the running task (pid 0 in the arguments), pass records through user
// memory at BUF, and then compare both the returned value and the kernel's own fields in current
// or runqueue.
enum : u32 {
  NR_nice = 4034,
  NR_sched_setparam = 4158,
  NR_sched_getparam = 4159,
  NR_sched_setscheduler = 4160,
  NR_sched_getscheduler = 4161,
  NR_sched_yield = 4162,
  NR_sched_get_priority_max = 4163,
  NR_sched_get_priority_min = 4164,
  NR_sched_rr_get_interval = 4165,
  NR_sched_setaffinity = 4239,
  NR_sched_getaffinity = 4240,
  NR_sched_setattr = 4349,
  NR_sched_getattr = 4350,
};
// Scratch user memory shared by all the tests here, so each test must fill the words it passes in
// and may not rely on what an earlier one left.
constexpr u32 BUF = UM_DATA;

// Puts the running task back to normal policy and its nice value.
struct [[nodiscard]] policy_restore_guard {
  // Read when the guard is constructed, so the guard has to be declared before the test changes
  // the nice value.
  int nice = task_nice(current);
  ~policy_restore_guard() {
    sched_param p = {0};
    (void)sched_setscheduler_nocheck(current, SCHED_NORMAL, &p);
    // The tests can end with the reset-on-fork flag still set, as calls_and_errors does with its
    // last setscheduler call; left set, it would affect threads the runner creates later.
    current->reset_on_fork = 0;
    set_user_nice(current, nice);
  }
};

}  // namespace

SELFTEST(sched_policy, calls_and_errors) {
  policy_restore_guard restore;
  *um_word(BUF) = 5;  // priority
  *um_word(BUF + 4) = 0;
  // Each row is meant to break one rule only. BUF holds priority 5 and BUF + 4 holds 0, so FIFO is
  // refused for priority 0, SCHED_NORMAL for priority 5, and policy 4 for the policy itself, its
  // priority being 0. The pid 30000 rows rely on no task having that pid.
  const um_case cases[] = {
      {"max FIFO", NR_sched_get_priority_max, {SCHED_FIFO}, 99},
      {"max deadline", NR_sched_get_priority_max, {SCHED_DEADLINE}, 0},
      {"max 5", NR_sched_get_priority_max, {5}, 0},
      {"max 7", NR_sched_get_priority_max, {7}, -EINVAL},
      {"min RR", NR_sched_get_priority_min, {SCHED_RR}, 1},
      {"min 4", NR_sched_get_priority_min, {4}, -EINVAL},
      {"setscheduler FIFO 0", NR_sched_setscheduler, {0, SCHED_FIFO, BUF + 4}, -EINVAL},
      {"setscheduler normal 1", NR_sched_setscheduler, {0, SCHED_NORMAL, BUF + 8 - 8}, -EINVAL},
      {"setscheduler policy 4", NR_sched_setscheduler, {0, 4, BUF + 4}, -EINVAL},
      {"setscheduler negative policy", NR_sched_setscheduler, {0, 0xffffffffu, BUF}, -EINVAL},
      {"setscheduler null param", NR_sched_setscheduler, {0, SCHED_FIFO, 0}, -EINVAL},
      {"setscheduler bad param", NR_sched_setscheduler, {0, SCHED_FIFO, UM_BAD}, -EFAULT},
      {"setscheduler unknown pid", NR_sched_setscheduler, {30000, SCHED_FIFO, BUF}, -ESRCH},
      {"getparam null", NR_sched_getparam, {0, 0}, -EINVAL},
      {"getparam bad", NR_sched_getparam, {0, UM_BAD}, -EFAULT},
      {"getscheduler negative", NR_sched_getscheduler, {0xffffffffu}, -EINVAL},
      {"getscheduler unknown", NR_sched_getscheduler, {30000}, -ESRCH},
      {"rr interval bad", NR_sched_rr_get_interval, {0, UM_BAD}, -EFAULT},
      {"yield", NR_sched_yield, {}, 0},
  };
  UM_CHECK_CASES(cases);

  // FIFO with reset-on-fork, read back through every getter.
  EXPECT_EQ(um_syscall(NR_sched_setscheduler, 0, SCHED_FIFO | 0x40000000u, BUF), 0L);
  // The getter returns policy and flag together: SCHED_FIFO is 1, and with 0x40000000 that gives
  // 0x40000001.
  EXPECT_EQ(um_syscall(NR_sched_getscheduler, 0), 0x40000001L);
  EXPECT_EQ(um_syscall(NR_sched_getparam, 0, BUF + 16), 0L);
  EXPECT_EQ(*um_word(BUF + 16), 5u);
  // Effective priorities run the other way from user ones: with MAX_RT_PRIO at 100, user priority
  // 5 becomes 94.
  EXPECT_EQ(current->eff_prio, MAX_RT_PRIO - 1 - 5);
  *um_word(BUF) = 7;
  // setparam carries no policy, so the task stays FIFO and only its priority moves from 5 to 7.
  EXPECT_EQ(um_syscall(NR_sched_setparam, 0, BUF), 0L);
  EXPECT_EQ(current->user_rt_prio, 7u);
  // A FIFO task has no time slice, so the interval is zero. The word at BUF + 16 still held 5 from
  // getparam, so reading 0 shows that the call wrote it.
  EXPECT_EQ(um_syscall(NR_sched_rr_get_interval, 0, BUF + 16), 0L);
  EXPECT_EQ(*um_word(BUF + 16), 0u);
  *um_word(BUF) = 0;
  EXPECT_EQ(um_syscall(NR_sched_setscheduler, 0, SCHED_NORMAL | 0x40000000u, BUF), 0L);
  EXPECT_EQ(current->sched_class, &fair_sched_class);

  // nice clamps.
  set_user_nice(current, 0);
  EXPECT_EQ(um_syscall(NR_nice, 100), 0L);
  EXPECT_EQ(task_nice(current), 19);
  // The argument is an increment taken as signed: from 19, adding -100 would go far below the
  // range and stops at -20.
  EXPECT_EQ(um_syscall(NR_nice, (u32)-100), 0L);
  EXPECT_EQ(task_nice(current), -20);
}

SELFTEST(sched_policy, attribute_record_sizes) {
  policy_restore_guard restore;
  struct row {
    const char *what;
    u32 size;
    u32 byte50;
    long want;
  };
  // The known record is 48 bytes long. Byte 50 lies past it, so a 64-byte record is accepted only
  // while that tail is zero; 47 is one byte too short and 4097 is one byte over a 4096-byte page.
  const row rows[] = {
      {"size 47", 47, 0, -E2BIG},
      {"size 64 with a non-zero byte", 64, 1, -E2BIG},
      {"size 64 zeros", 64, 0, 0},
      {"size 0 means 48", 0, 0, 0},
      {"size 4097", 4097, 0, -E2BIG},
  };
  for (const row &r : rows) {
    memset(um_bytes(BUF), 0, 64);
    *um_word(BUF) = r.size;
    *um_word(BUF + 4) = SCHED_NORMAL;
    *um_word(BUF + 16) = 3;  // nice
    um_bytes(BUF)[50] = (u8)r.byte50;
    long got = um_syscall(NR_sched_setattr, 0, BUF, 0);
    if (got != r.want) printk("# case %s: %ld\n", r.what, got);
    EXPECT_EQ(got, r.want);
  }
  EXPECT_EQ(task_nice(current), 3);
  // The row beyond user space depends on its length: 0x7fffffd0 + 48 ends exactly at 0x80000000,
  // while 64 bytes run 16 past it.
  const um_case cases[] = {
      {"setattr flags", NR_sched_setattr, {0, BUF, 1}, -EINVAL},
      {"setattr null", NR_sched_setattr, {0, 0, 0}, -EINVAL},
      {"setattr bad", NR_sched_setattr, {0, UM_BAD, 0}, -EFAULT},
      {"getattr size 47", NR_sched_getattr, {0, BUF, 47, 0}, -EINVAL},
      {"getattr flags", NR_sched_getattr, {0, BUF, 48, 1}, -EINVAL},
      {"getattr beyond user space", NR_sched_getattr, {0, 0x7fffffd0u, 64, 0}, -EFAULT},
      {"getattr unknown", NR_sched_getattr, {30000, BUF, 48, 0}, -ESRCH},
  };
  UM_CHECK_CASES(cases);
  EXPECT_EQ(um_syscall(NR_sched_getattr, 0, BUF, 48, 0), 0L);
  EXPECT_EQ(*um_word(BUF), 48u);
  EXPECT_EQ(*um_word(BUF + 16), 3u);
  // Deadline parameters: a runtime below 1024 ns is invalid.
  memset(um_bytes(BUF), 0, 48);
  *um_word(BUF + 4) = SCHED_DEADLINE;
  *um_word(BUF + 28) = 1023;
  *um_word(BUF + 36) = 30000000;
  // Runtime and deadline are 64-bit fields at offsets 24 and 32; on this big-endian layout their
  // low words are at 28 and 36. The 30 ms deadline is far above the runtime, leaving the runtime
  // of 1023 as the reason for the refusal.
  EXPECT_EQ(um_syscall(NR_sched_setattr, 0, BUF, 0), (long)-EINVAL);
}

SELFTEST(sched_policy, affinity) {
  // The rows hold addresses only, so the masks may be stored after the table is built, but before
  // it is run. Reads go to BUF + 8 to keep both input masks intact. A successful get returns the
  // bytes written, 4 even for a length of 8.
  const um_case cases[] = {
      {"set without CPU 0", NR_sched_setaffinity, {0, 4, BUF}, -EINVAL},
      {"get length 0", NR_sched_getaffinity, {0, 0, BUF + 8}, -EINVAL},
      {"get length 2", NR_sched_getaffinity, {0, 2, BUF + 8}, -EINVAL},
      {"get length 8", NR_sched_getaffinity, {0, 8, BUF + 8}, 4},
      {"set bad mask", NR_sched_setaffinity, {0, 4, UM_BAD}, -EFAULT},
      {"set unknown", NR_sched_setaffinity, {30000, 4, BUF + 4}, -ESRCH},
      {"set CPU 0", NR_sched_setaffinity, {0, 4, BUF + 4}, 0},
  };
  *um_word(BUF) = 0x2;      // CPU 1 only
  *um_word(BUF + 4) = 0x1;  // CPU 0
  UM_CHECK_CASES(cases);
  EXPECT_EQ(um_syscall(NR_sched_getaffinity, 0, 4, BUF + 8), 4L);
  EXPECT_EQ(*um_word(BUF + 8), 1u);
}

namespace {
completion fifo_go;
// Volatile, so that each check around complete() and cond_resched() loads the value again.
volatile int fifo_ran;
int fifo_thread(void *) {
  wait_for_completion(&fifo_go);
  fifo_ran = 1;
  return 0;
}
}  // namespace

// A FIFO task woken by a normal one takes the processor at the waker's
// next reschedule point.
SELFTEST(sched_policy, fifo_preempts_normal) {
  init_completion(&fifo_go);
  fifo_ran = 0;
  task_struct *t = kthread_run(fifo_thread, nullptr, "fifo_test");
  ASSERT_TRUE(!IS_ERR(t));
  test_sleep(1);  // let it block on the completion
  *um_word(BUF) = 10;
  // The thread is asleep while its policy changes, so it is complete() below that makes it
  // runnable as a FIFO task.
  EXPECT_EQ(um_syscall(NR_sched_setscheduler, (u32)t->pid, SCHED_FIFO, BUF), 0L);
  EXPECT_EQ(t->sched_class, &rt_sched_class);
  complete(&fifo_go);
  EXPECT_TRUE(need_resched());
  // The wake-up only sets the reschedule flag; this task keeps the processor until cond_resched().
  // After that the thread may have exited, and no reference is held on it, so t must not be used
  // again.
  EXPECT_EQ(fifo_ran, 0);
  cond_resched();
  EXPECT_EQ(fifo_ran, 1);
  test_wait_until(fifo_ran, 10);
}

namespace {
// Calls the handler directly with kernel buffers. Written text goes in without its terminator and
// must fit in the 24 bytes of buf. For a read, out needs outlen + 1 bytes, because the terminator
// is put after the length the handler reports; on an error out is not terminated.
int sysctl_rw(sysctl_table *t, int write, const char *text, char *out = nullptr, size_t outlen = 0) {
  char buf[24];
  size_t len = write ? strlen(text) : outlen;
  if (write) memcpy(buf, text, len);
  loff_t pos = 0;
  int r = t->proc_handler(t, write, write ? buf : out, &len, &pos);
  if (!write && !r) out[len] = 0;
  return r;
}
}  // namespace

SELFTEST(sched_policy, rt_and_rr_sysctls) {
  sysctl_table rr = {.procname = "sched_rr_timeslice_ms", .data = &sched_rr_timeslice, .maxlen = sizeof(int),
                     .mode = 0644, .proc_handler = sched_rr_sysctl_handler};
  // Written in milliseconds, kept in ticks (rounded up); 0 is the default.
  EXPECT_EQ(sysctl_rw(&rr, 1, "0"), 0);
  EXPECT_EQ(sched_rr_timeslice, RR_TIMESLICE);
  EXPECT_EQ(sysctl_rw(&rr, 1, "25"), 0);
  static_assert(HZ == 100, "25 ms are 2.5 ticks");
  EXPECT_EQ(sched_rr_timeslice, 3);
  EXPECT_EQ(sysctl_rw(&rr, 1, "-5"), 0);
  EXPECT_EQ(sched_rr_timeslice, RR_TIMESLICE);

  sysctl_table period = {.procname = "sched_rt_period_us", .data = &sysctl_sched_rt_period, .maxlen = sizeof(int),
                         .mode = 0644, .proc_handler = sched_rt_sysctl_handler};
  sysctl_table runtime = {.procname = "sched_rt_runtime_us", .data = &sysctl_sched_rt_runtime,
                          .maxlen = sizeof(int), .mode = 0644, .proc_handler = sched_rt_sysctl_handler};
  int p0 = sysctl_sched_rt_period, r0 = sysctl_sched_rt_runtime;
  u64 budget0 = runqueue.rt.rt_budget;
  const struct {
    sysctl_table *row;
    const char *text;
  } refused[] = {{&runtime, "2000000"}, {&period, "0"}, {&runtime, "-2"}};
  // A refused write must leave no trace: neither the two settings nor the budget derived from them
  // may move. The rows are a runtime longer than the period, a zero period and a runtime below -1.
  for (const auto &c : refused) {
    EXPECT_EQ(sysctl_rw(c.row, 1, c.text), -EINVAL);
    EXPECT_EQ(sysctl_sched_rt_period, p0);
    EXPECT_EQ(sysctl_sched_rt_runtime, r0);
    EXPECT_EQ(runqueue.rt.rt_budget, budget0);
  }
  char out[24];
  EXPECT_EQ(sysctl_rw(&runtime, 0, nullptr, out, sizeof out - 1), 0);
  // The exact text is checked only when the runtime had the value 950000 on entry; a system
  // configured otherwise passes.
  EXPECT_TRUE(selftest_streq(out, "950000\n") || r0 != 950000);
  // -1 is unlimited.
  EXPECT_EQ(sysctl_rw(&runtime, 1, "-1"), 0);
  EXPECT_EQ(runqueue.rt.rt_budget, RUNTIME_INF);
  EXPECT_EQ(def_rt_bandwidth.rt_budget, RUNTIME_INF);
  EXPECT_EQ(sysctl_rw(&runtime, 1, "500000"), 0);
  EXPECT_EQ(runqueue.rt.rt_budget, 500000000ull);
  // The deadline class's limit follows the same write. Both arguments are in nanoseconds, period
  // first, so p0 is multiplied by 1000.
  EXPECT_EQ(runqueue.dl.dl_limit, sched_bw_ratio((u64)p0 * 1000, 500000000ull));
  char restore[16];
  snprintf(restore, sizeof restore, "%d", r0);
  // Restored through the handler, not by assigning the variable, so that the budgets derived from
  // it are recomputed too. The period needs no restoring, as its only write was refused.
  EXPECT_EQ(sysctl_rw(&runtime, 1, restore), 0);
  EXPECT_EQ(runqueue.rt.rt_budget, budget0);
}
