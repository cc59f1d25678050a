// The small services failure reports and reference counting rely on: the
// dec-and-lock idiom, lock debugging's switch, the oops-in-progress count,
// the stack dump, the single-user test of an address space and the reading
// of a task's system call. The reports themselves (bad page, allocation
// failure, scheduling while atomic) print "# report ..." markers around
// them so that the boot test can check what they showed.
#include <veska/console.h>
#include <veska/debug_locks.h>
#include <veska/errno.h>
#include <veska/mm.h>
#include <veska/panic.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/sched/mm.h>
#include <veska/sched/rq.h>
#include <veska/sched/signal.h>
#include <veska/selftest.h>
#include <veska/spinlock.h>
#include <veska/string.h>
#include <mips/mipsregs.h>
#include <mips/ptrace.h>
#include <mips/syscall.h>
#include <mips/thread_info.h>

#include "thread_helpers.h"
#include "tick_wait.h"

namespace {

DEFINE_SPINLOCK(test_lock);

// Restores lock debugging and the console level a case changed.
struct debug_state {
  int locks = debug_locks, silent = debug_locks_silent, level = console_level;
  ~debug_state() {
    debug_locks = locks;
    debug_locks_silent = silent;
    console_level = level;
  }
};

// A kernel thread that stays blocked until the case lets it go, so its
// frame and records can be looked at and changed meanwhile.
test_thread parked;
completion parked_go;
int park(void *) {
  wait_for_completion(&parked_go);
  return 0;
}

bool start_parked() {
  init_completion(&parked_go);
  if (!test_thread_start(&parked, park, nullptr, "parked")) return false;
  return test_wait_until(parked.task->run_state != TASK_RUNNING, 20);
}

void release_parked() {
  complete(&parked_go);
  (void)test_thread_join(&parked, 100);
}

}  // namespace

SELFTEST(debug_services, atomic_dec_and_lock) {
  int counter = 2;
  EXPECT_EQ(_atomic_dec_and_lock(&counter, &test_lock), 0);
  EXPECT_EQ(counter, 1);
  EXPECT_EQ(_atomic_dec_and_lock(&counter, &test_lock), 1);
  EXPECT_EQ(counter, 0);
  spin_unlock(&test_lock);
}

SELFTEST(debug_services, debug_locks_off_once) {
  debug_state saved;
  debug_locks = 1;
  debug_locks_silent = 0;
  console_level = 7;
  EXPECT_EQ(debug_locks_off(), 1);
  EXPECT_EQ(debug_locks, 0);
  EXPECT_EQ(console_level, 15);
  // Already off: nothing changes.
  console_level = 7;
  EXPECT_EQ(debug_locks_off(), 0);
  EXPECT_EQ(console_level, 7);
  // Silenced: off, but the console is left alone.
  debug_locks = 1;
  debug_locks_silent = 1;
  EXPECT_EQ(debug_locks_off(), 0);
  EXPECT_EQ(debug_locks, 0);
  EXPECT_EQ(console_level, 7);
  // A console switched off entirely stays off.
  debug_locks = 1;
  debug_locks_silent = 0;
  console_level = 0;
  EXPECT_EQ(debug_locks_off(), 1);
  EXPECT_EQ(console_level, 0);
}

SELFTEST(debug_services, oops_in_progress_counts) {
  int before = oops_in_progress;
  oops_in_progress_set(1);
  oops_in_progress_set(1);
  EXPECT_EQ(oops_in_progress, before + 2);
  oops_in_progress_set(0);
  EXPECT_EQ(oops_in_progress, before + 1);
  oops_in_progress_set(0);
  EXPECT_EQ(oops_in_progress, before);
}

SELFTEST(debug_services, dump_stack_shows_the_caller) {
  printk("# report dump_stack\n");
  dump_stack();
  printk("# report end\n");
}

SELFTEST(debug_services, single_user_of_the_address_space) {
  ASSERT_TRUE(start_parked());
  static char space_a, space_b;
  mm_struct *const a = (mm_struct *)&space_a, *const b = (mm_struct *)&space_b;
  task_struct *other = parked.task;
  mm_struct *own = current->mm, *others = other->mm;
  unsigned int flags = other->task_flags;
  bool alone, shared, apart, as_kthread, two_threads;
  {
    // Nothing here sleeps: the borrowed records are never switched to.
    irq_save_guard g;
    current->mm = a;
    alone = current_mm_single_user();
    // Another process on the same space is a second user...
    other->task_flags &= ~PF_KTHREAD;
    other->mm = a;
    shared = current_mm_single_user();
    // ...one on its own space is not...
    other->mm = b;
    apart = current_mm_single_user();
    // ...and neither is a kernel thread that borrows it.
    other->task_flags = flags;
    other->mm = a;
    as_kthread = current_mm_single_user();
    // A second live thread in the own group shares the space by definition.
    __atomic_add_fetch(&current->signal->live, 1, __ATOMIC_RELAXED);
    two_threads = current_mm_single_user();
    __atomic_sub_fetch(&current->signal->live, 1, __ATOMIC_RELAXED);
    other->mm = others;
    current->mm = own;
  }
  release_parked();
  EXPECT_TRUE(alone);
  EXPECT_FALSE(shared);
  EXPECT_TRUE(apart);
  EXPECT_TRUE(as_kthread);
  EXPECT_FALSE(two_threads);
}

SELFTEST(debug_services, task_syscall_info_from_the_frame) {
  long nr;
  unsigned long args[6], sp, pc;
  EXPECT_EQ(task_syscall_info(current, &nr, args, 7, &sp, &pc), -EINVAL);
  // A kernel thread never came from user mode.
  EXPECT_EQ(task_syscall_info(current, &nr, args, 6, &sp, &pc), -EAGAIN);

  ASSERT_TRUE(start_parked());
  thread_info *ti = task_thread_info(parked.task);
  trap_frame *frame = thread_user_frame(ti);
  trap_frame saved_frame = *frame;
  u32 saved_nr = ti->syscall;
  // A frame as the system-call entry leaves it, with a stack pointer that
  // points into the kernel: the arguments on the stack must not be read
  // from there, whatever the program put in its sp.
  static u32 kernel_words[8] = {0xdead0001, 0xdead0002, 0xdead0003, 0xdead0004,
                                0xdead0005, 0xdead0006, 0xdead0007, 0xdead0008};
  frame->cp0_status = (frame->cp0_status & ~ST0_KSU) | KSU_USER;
  frame->regs[29] = (u32)(uintptr_t)kernel_words - 16;
  frame->cp0_epc = 0x00400124;
  for (int i = 0; i < 4; i++) frame->regs[4 + i] = 0x100u + (u32)i;

  struct {
    u32 number;
    unsigned int asked;
    int ret;
    long nr;
    unsigned long args[6];
  } cases[] = {
      // In no system call: nothing to read, the arguments stay as they were.
      {(u32)-1, 6, 0, -1, {0x5a5a5a5a, 0x5a5a5a5a, 0x5a5a5a5a, 0x5a5a5a5a, 0x5a5a5a5a, 0x5a5a5a5a}},
      {4004, 0, 0, 4004, {0}},
      {4004, 6, 0, 4004, {0x100, 0x101, 0x102, 0x103, 0, 0}},
      // The indirect call: its first argument is the real call's number.
      {4000, 6, 0, 4000, {0x101, 0x102, 0x103, 0, 0, 0}},
  };
  int i = 0;
  for (auto &c : cases) {
    ti->syscall = c.number;
    for (auto &a : args) a = 0x5a5a5a5a;
    sp = pc = 0;
    EXPECT_EQ(task_syscall_info(parked.task, &nr, args, c.asked, &sp, &pc), c.ret);
    EXPECT_EQ(nr, c.nr);
    EXPECT_EQ(sp, (unsigned long)frame->regs[29]);
    EXPECT_EQ(pc, 0x00400124ul);
    for (unsigned k = 0; k < c.asked; k++) EXPECT_EQ(args[k], c.args[k]);
    if (c.asked == 0) EXPECT_EQ(args[0], 0x5a5a5a5aul);
    i++;
  }
  EXPECT_EQ(i, 4);

  // A task that may run changes its frame under the reader.
  {
    irq_save_guard g;
    long state = parked.task->run_state;
    parked.task->run_state = TASK_RUNNING;
    EXPECT_EQ(task_syscall_info(parked.task, &nr, args, 6, &sp, &pc), -EAGAIN);
    parked.task->run_state = state;
  }
  *frame = saved_frame;
  ti->syscall = saved_nr;
  release_parked();
}

SELFTEST(failure_reports, bad_page_rate_limit_and_taint) {
  page *p = alloc_page(gfp_kernel);
  ASSERT_TRUE(p);
  // 60 reports within the minute are shown, the next five only counted.
  printk("# report bad_page burst\n");
  for (int i = 0; i < 65; i++) bad_page_report(p, "selftest", 0);
  printk("# report bad_page after burst\n");
  EXPECT_EQ(p->_mapcount, -1);
  EXPECT_EQ(test_taint(TAINT_BAD_PAGE), 1);
  // A minute later the count of the suppressed ones heads a new burst.
  unsigned long start = jiffies;
  selftest_idle_until([=] { return false; }, 60 * HZ + 1);
  local_irq_enable();
  EXPECT_TRUE(time_after(jiffies, start + 60 * HZ));
  bad_page_report(p, "selftest", 0);
  printk("# report end\n");
  __free_pages(p, 0);
}

SELFTEST(failure_reports, allocation_failure_shows_the_stack) {
  printk("# report alloc_failure\n");
  warn_alloc_failed(gfp_kernel, 3, "selftest: allocation of %d pages\n", 8);
  printk("# report end\n");
  // A caller that asked for silence gets none.
  printk("# report alloc_failure nowarn\n");
  warn_alloc_failed(gfp_kernel | gfp_nowarn, 3, nullptr);
  printk("# report end\n");
}

SELFTEST(failure_reports, scheduling_while_atomic_shows_the_stack) {
  printk("# report atomic\n");
  sched_report_atomic_schedule(current);
  printk("# report end\n");
}
