// Scheduling policies, priorities and affinity from user mode: the calls'
// error cases, the attribute record's size rules, and a FIFO task taking
// the processor from a normal one as soon as it is woken.
#include <veska/errno.h>
#include <veska/kthread.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/sched/rq.h>
#include <veska/selftest.h>
#include <veska/string.h>

#include "thread_helpers.h"
#include "um_syscall.h"

namespace {

// Drives the scheduler system calls through um_syscall with arguments stored at BUF, then checks
// the results in user memory and in the task itself. Pid 0 means the running task, so the tests
// that change its policy or nice value hold a policy_restore_guard. Each um_case table carries
// addresses, not contents, so the words at BUF must be in place before UM_CHECK_CASES runs. The
// last test uses a second thread, steered by fifo_go and observed through fifo_ran.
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
constexpr u32 BUF = UM_DATA;

// Puts the running task back to normal policy and its nice value.
struct [[nodiscard]] policy_restore_guard {
  // Captured at construction, so the guard must be declared before the test changes anything.
  int nice = task_nice(current);
  ~policy_restore_guard() {
    // Normal policy accepts only priority 0.
    sched_param p = {0};
    (void)sched_setscheduler_nocheck(current, SCHED_NORMAL, &p);
    current->reset_on_fork = 0;
    set_user_nice(current, nice);
  }
};

}  // namespace

SELFTEST(sched_policy, calls_and_errors) {
  policy_restore_guard restore;
  *um_word(BUF) = 5;  // priority
  *um_word(BUF + 4) = 0;
  // Rows choose a priority by address: BUF holds 5 and BUF + 4 holds 0. FIFO is refused with 0 and
  // normal with 5 (BUF + 8 - 8 is just BUF), while the policy 4 row passes a valid 0 so that only
  // the policy can be at fault.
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
  // Policy 1 (FIFO) comes back with the reset-on-fork bit still in it.
  EXPECT_EQ(um_syscall(NR_sched_getscheduler, 0), 0x40000001L);
  EXPECT_EQ(um_syscall(NR_sched_getparam, 0, BUF + 16), 0L);
  EXPECT_EQ(*um_word(BUF + 16), 5u);
  // Kernel priorities run the other way, smaller being more urgent: with MAX_RT_PRIO at 100,
  // priority 5 becomes 94.
  EXPECT_EQ(current->eff_prio, MAX_RT_PRIO - 1 - 5);
  *um_word(BUF) = 7;
  EXPECT_EQ(um_syscall(NR_sched_setparam, 0, BUF), 0L);
  EXPECT_EQ(current->user_rt_prio, 7u);
  EXPECT_EQ(um_syscall(NR_sched_rr_get_interval, 0, BUF + 16), 0L);
  // FIFO has no time slice. The word still held the 5 from getparam, so reading 0 shows that the
  // call wrote it.
  EXPECT_EQ(*um_word(BUF + 16), 0u);
  *um_word(BUF) = 0;
  EXPECT_EQ(um_syscall(NR_sched_setscheduler, 0, SCHED_NORMAL | 0x40000000u, BUF), 0L);
  EXPECT_EQ(current->sched_class, &fair_sched_class);

  // nice clamps.
  set_user_nice(current, 0);
  EXPECT_EQ(um_syscall(NR_nice, 100), 0L);
  EXPECT_EQ(task_nice(current), 19);
  // From 19, a step of -100 lands on the lower limit, -20.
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
  // The basic record is 48 bytes. A longer one is accepted only if the bytes beyond those are
  // zero, which is why the rows vary byte 50.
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
  // In the row beyond user space, 0x7fffffd0 + 64 is 0x80000010, past the end of user space at
  // 0x80000000; 48 bytes would have ended exactly there.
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
  // The 64-bit runtime starts at offset 24 and the deadline at 32; on this big-endian layout their
  // low words are at 28 and 36. The runtime is thus 1023 ns, one short of the minimum, and the
  // size of 0 again means 48.
  EXPECT_EQ(um_syscall(NR_sched_setattr, 0, BUF, 0), (long)-EINVAL);
}

SELFTEST(sched_policy, affinity) {
  // Mask 0x2 leaves no usable processor and is refused. The getter needs room for one 4-byte mask
  // word and returns the number of bytes it copied, so a length of 8 still yields 4.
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
// Volatile, because another task changes it between the test's reads.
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
  // Must precede kthread_run, since the thread may wait on the completion at once.
  init_completion(&fifo_go);
  fifo_ran = 0;
  task_struct *t = kthread_run(fifo_thread, nullptr, "fifo_test");
  ASSERT_TRUE(!IS_ERR(t));
  // If the thread were not yet asleep, complete() would wake nobody and the need_resched() check
  // below would fail.
  test_sleep(1);  // let it block on the completion
  *um_word(BUF) = 10;
  EXPECT_EQ(um_syscall(NR_sched_setscheduler, (u32)t->pid, SCHED_FIFO, BUF), 0L);
  EXPECT_EQ(t->sched_class, &rt_sched_class);
  complete(&fifo_go);
  // The wakeup only marks the running task for rescheduling; it keeps the processor until
  // cond_resched(), so fifo_ran is still 0.
  EXPECT_TRUE(need_resched());
  EXPECT_EQ(fifo_ran, 0);
  // The thread runs to its end here before this normal task continues. Don't use t after this
  // point, as the exited task may already be freed.
  cond_resched();
  EXPECT_EQ(fifo_ran, 1);
  // If the check above failed, this gives the thread time to finish before the test returns.
  test_wait_until(fifo_ran, 10);
}
