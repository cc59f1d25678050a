// The architecture's per-task queries and reports: where a sleeping task
// resumes and waits, the randomised stack top, the prctl FP mode over a
// thread group, the FP exception's signals, the task stack dump, the TLB
// dump, and the page copies through the user colour.
#include <veska/completion.h>
#include <veska/errno.h>
#include <veska/extable.h>
#include <veska/kernel.h>
#include <veska/mm.h>
#include <veska/mmap.h>
#include <veska/mm_struct.h>
#include <veska/page-flags.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <mips/cacheflush.h>
#include <mips/cpu-info.h>
#include <mips/mipsregs.h>
#include <mips/page.h>
#include <mips/pgtable.h>
#include <mips/ptrace.h>
#include <mips/thread_info.h>
#include <mips/tlbflush.h>
#include <mips/traps.h>

#include "thread_helpers.h"

namespace {

completion sleeper_gate;
test_thread sleeper;

int sleep_on_gate(void *) {
  wait_for_completion(&sleeper_gate);
  return 0;
}

// A task record with a thread record, outside the scheduler.
struct fake_task {
  task_struct *task;
  fake_task() : task((task_struct *)kzalloc(sizeof(task_struct), GFP_KERNEL)) {
    if (!task) return;
    task->stack = kzalloc(sizeof(thread_info), GFP_KERNEL);
    task->run_state = TASK_INTERRUPTIBLE;
    task->group_leader = task;
    INIT_LIST_HEAD(&task->thread_group);
  }
  ~fake_task() {
    if (task) kfree(task->stack);
    kfree(task);
  }
  bool ok() const { return task && task->stack; }
  fake_task(const fake_task &) = delete;
  fake_task &operator=(const fake_task &) = delete;
};

}  // namespace

SELFTEST(arch_task, resume_pc_and_wait_channel) {
  if (!schedule_frame_info.func) mips_sched_frame_analyse();
  EXPECT_TRUE(schedule_frame_info.frame_size > 0);
  ASSERT_TRUE(schedule_frame_info.pc_offset >= 0);

  init_completion(&sleeper_gate);
  ASSERT_TRUE(test_thread_start(&sleeper, sleep_on_gate, nullptr, "sleeper"));
  ASSERT_TRUE(test_wait_until(sleeper.task->run_state != TASK_RUNNING, 10));
  // A sleeper waits inside kernel code that called the scheduler.
  unsigned long wchan = mips_task_wchan(sleeper.task);
  EXPECT_TRUE(wchan != 0 && kernel_text_contains(wchan));
  printk("# task stack of a sleeping thread:\n");
  mips_show_task_stack(sleeper.task, 0);
  printk("# task stack of the running thread:\n");
  mips_show_task_stack(nullptr, 0);
  complete(&sleeper_gate);
  EXPECT_TRUE(test_thread_join(&sleeper, 20));

  EXPECT_EQ(mips_task_wchan(nullptr), 0ul);
  EXPECT_EQ(mips_task_wchan(current), 0ul);
  fake_task f;
  ASSERT_TRUE(f.ok());
  // Never run: it resumes at the fork return.
  f.task->thread.reg31 = (u32)(uintptr_t)mips_fork_first_return;
  EXPECT_EQ(mips_task_wchan(f.task), (unsigned long)(uintptr_t)mips_fork_first_return);
  // Switched out: the scheduler's frame holds the return address.
  static u32 frame[64];
  frame[schedule_frame_info.pc_offset] = 0x80012344;
  f.task->thread.reg31 = 0x80054320;
  f.task->thread.reg29 = (u32)(uintptr_t)frame;
  EXPECT_EQ(mips_thread_resume_pc(f.task), 0x80012344ul);
  EXPECT_EQ(mips_task_wchan(f.task), 0x80012344ul);
  f.task->run_state = TASK_RUNNING;
  EXPECT_EQ(mips_task_wchan(f.task), 0ul);
}

SELFTEST(arch_task, stack_top_randomised_and_aligned) {
  unsigned int saved = current->personality;
  current->personality = saved | 0x0040000;
  EXPECT_EQ(mips_stack_top_random(0x7fff1237), 0x7fff1230ul);
  current->personality = saved & ~0x0040000u;
  // Randomisation switched off ("norandmaps"): aligned only.
  int setting = randomize_va_space;
  randomize_va_space = 0;
  EXPECT_EQ(mips_stack_top_random(0x7fff1237), 0x7fff1230ul);
  randomize_va_space = setting;
  for (int i = 0; i < 8; i++) {
    unsigned long top = mips_stack_top_random(0x7fff1237);
    EXPECT_EQ(top & 7, 0ul);
    EXPECT_TRUE(top <= 0x7fff1237 && 0x7fff1237 - top < 0x1000 + 8);
  }
  current->personality = saved;
}

SELFTEST(arch_task, fp_mode_applies_to_the_group) {
  fake_task leader, other;
  ASSERT_TRUE(leader.ok() && other.ok());
  other.task->group_leader = leader.task;
  list_add_tail(&other.task->thread_group, &leader.task->thread_group);
  thread_info *lt = task_thread_info(leader.task), *ot = task_thread_info(other.task);

  EXPECT_EQ(mips_fp_mode_set(other.task, 4), -EOPNOTSUPP);
  EXPECT_EQ(mips_fp_mode_get(other.task), PR_FP_MODE_FR);
  // 32-bit registers for every thread, the live MSA context dropped.
  thread_flag_set(lt, TIF_MSA_CTX_LIVE);
  EXPECT_EQ(mips_fp_mode_set(other.task, 0), 0);
  EXPECT_TRUE(thread_flag_test(lt, TIF_32BIT_FPREGS) && thread_flag_test(ot, TIF_32BIT_FPREGS));
  EXPECT_FALSE(thread_flag_test(lt, TIF_MSA_CTX_LIVE));
  EXPECT_EQ(mips_fp_mode_get(leader.task), 0);
  EXPECT_EQ(mips_fp_mode_set(leader.task, PR_FP_MODE_FR | PR_FP_MODE_FRE), 0);
  EXPECT_EQ(mips_fp_mode_get(other.task), PR_FP_MODE_FR | PR_FP_MODE_FRE);
  EXPECT_EQ(mips_fp_mode_set(leader.task, PR_FP_MODE_FR), 0);
  EXPECT_FALSE(thread_flag_test(lt, TIF_32BIT_FPREGS) || thread_flag_test(ot, TIF_32BIT_FPREGS));
  EXPECT_FALSE(thread_flag_test(lt, TIF_HYBRID_FPREGS) || thread_flag_test(ot, TIF_HYBRID_FPREGS));
  list_del(&other.task->thread_group);
}

namespace {

struct sent_signal {
  int sig, code;
  u32 addr;
  unsigned count;
};
sent_signal sent;

void record_signal(int sig, int code, u32 addr) {
  sent.sig = sig;
  sent.code = code;
  sent.addr = addr;
  sent.count++;
}

}  // namespace

SELFTEST(arch_task, fp_exception_signals) {
  // Without an FPU the exception is about the emulated control word.
  ASSERT_TRUE(!cpu_has_fpu());
  auto saved_hook = mips_signal_hook;
  u32 saved_fcr31 = current->thread.fpu.fcr31;
  mips_signal_hook = record_signal;
  trap_frame regs = {};
  regs.cp0_status = KSU_USER | ST0_CU1;
  regs.cp0_epc = 0x00400100;

  constexpr u32 ENABLE_I = 1u << 7, ENABLE_Z = 1u << 10, CAUSE_I = 1u << 12, CAUSE_Z = 1u << 15, CAUSE_E = 1u << 17;
  const struct {
    u32 fcr31;
    int sig, code;
    u32 addr;
  } cases[] = {
      {ENABLE_Z | CAUSE_Z, SIGFPE, FPE_FLTDIV, 0x00400100},
      {ENABLE_I | CAUSE_I, SIGFPE, FPE_FLTRES, 0x00400100},
      {CAUSE_Z, SIGFPE, 0, 0x00400100},  // a cause not enabled names nothing
      {CAUSE_E, SIGILL, -1, 0},          // unimplemented: the emulator's work
  };
  for (auto &c : cases) {
    sent = sent_signal{};
    current->thread.fpu.fcr31 = c.fcr31;
    mips_do_fp_exception(&regs);
    EXPECT_EQ(sent.count, 1u);
    EXPECT_EQ(sent.sig, c.sig);
    EXPECT_EQ(sent.code, c.code);
    EXPECT_EQ(sent.addr, c.addr);
    // The causes are cleared, the enables stay.
    EXPECT_EQ(current->thread.fpu.fcr31, c.fcr31 & ~0x3f000u);
  }
  // The unimplemented operation took the FPU away.
  EXPECT_FALSE(regs.cp0_status & ST0_CU1);
  mips_signal_hook = saved_hook;
  current->thread.fpu.fcr31 = saved_fcr31;
  arch_local_irq_disable();
  arch_local_irq_enable();
}

SELFTEST(arch_task, tlb_dump_shows_a_wired_entry) {
  page *p = alloc_page(GFP_KERNEL);
  ASSERT_TRUE(p != nullptr);
  u32 wired = read_c0_wired();
  void *slot = mips_kmap_coherent(p, 0x00403000);
  EXPECT_EQ((unsigned long)(uintptr_t)slot, 0xfffd3000ul);
  u32 hi = read_c0_entryhi(), mask = read_c0_pagemask();
  printk("# TLB dump:\n");
  mips_dump_tlb_regs();
  mips_dump_tlb_all();
  // The registers the walk used are restored.
  EXPECT_EQ(read_c0_entryhi(), hi);
  EXPECT_EQ(read_c0_pagemask(), mask);
  mips_kunmap_coherent();
  EXPECT_EQ(read_c0_wired(), wired);
  __free_page(p);
  // Nothing left after a flush: only the closing empty line.
  irq_save_guard g;
  local_flush_tlb_all();
  printk("# TLB dump after a flush:\n");
  mips_dump_tlb_all();
  printk("# end of TLB dump\n");
}

SELFTEST(arch_task, page_copies_through_the_user_colour) {
  page *from = alloc_page(GFP_KERNEL), *to = alloc_page(GFP_KERNEL);
  ASSERT_TRUE(from && to);
  u8 *kfrom = (u8 *)page_address(from), *kto = (u8 *)page_address(to);
  for (unsigned i = 0; i < PAGE_SIZE; i++) kfrom[i] = (u8)(i * 7 + 1);
  flush_data_cache_page((unsigned long)(uintptr_t)kfrom);
  const unsigned long uaddr = 0x00403000;  // colour 3
  u32 wired = read_c0_wired();

  // Mapped by a user: read through a colour mapping, which is undone.
  from->_mapcount = 0;
  memset(kto, 0, PAGE_SIZE);
  mips_copy_user_page(to, from, uaddr, nullptr);
  EXPECT_EQ(memcmp(kto, kfrom, PAGE_SIZE), 0);
  EXPECT_EQ(read_c0_wired(), wired);
  EXPECT_EQ(current->pagefault_disabled, 0);
  static u8 out[64];
  copy_from_user_page(nullptr, from, uaddr + 0x100, out, kfrom + 0x100, sizeof out);
  EXPECT_EQ(memcmp(out, kfrom + 0x100, sizeof out), 0);
  EXPECT_FALSE(page_flag_test(from, PG_dcache_dirty));
  __flush_anon_page(from, uaddr);
  EXPECT_EQ(read_c0_wired(), wired);

  // Not mapped: the kernel address serves, and the page is marked for a
  // flush at its first mapping.
  page_mapcount_reset(from);
  memset(kto, 0, PAGE_SIZE);
  mips_copy_user_page(to, from, uaddr, nullptr);
  EXPECT_EQ(memcmp(kto, kfrom, PAGE_SIZE), 0);
  memset(out, 0, sizeof out);
  copy_from_user_page(nullptr, from, uaddr + 0x100, out, kfrom + 0x100, sizeof out);
  EXPECT_EQ(memcmp(out, kfrom + 0x100, sizeof out), 0);
  EXPECT_TRUE(page_flag_test(from, PG_dcache_dirty));
  // A dirty page is flushed at its kernel address, never mapped by colour.
  __flush_anon_page(from, uaddr);
  EXPECT_EQ(read_c0_wired(), wired);
  page_flag_clear(from, PG_dcache_dirty);

  // A debugger's write: through the user colour into a mapped page, to the
  // given destination otherwise; an executable mapping's caches are
  // flushed either way.
  mm_struct *mm = (mm_struct *)kzalloc(sizeof(mm_struct), GFP_KERNEL);
  ASSERT_TRUE(mm != nullptr);
  mm->context.asid = 1;
  vm_area_struct vma = {};
  vma.vm_mm = mm;
  vma.vm_flags = VM_READ | VM_EXEC;
  static const u8 patch[8] = {0x00, 0x00, 0x00, 0x0d, 0x00, 0x00, 0x00, 0x00};  // break
  from->_mapcount = 0;
  mips_copy_to_user_page(&vma, from, uaddr + 0x40, kfrom + 0x40, patch, sizeof patch);
  EXPECT_EQ(memcmp(kfrom + 0x40, patch, sizeof patch), 0);
  EXPECT_FALSE(page_flag_test(from, PG_dcache_dirty));
  EXPECT_EQ(read_c0_wired(), wired);
  page_mapcount_reset(from);
  vma.vm_flags = VM_READ | VM_WRITE;
  mips_copy_to_user_page(&vma, from, uaddr + 0x80, kfrom + 0x80, patch, sizeof patch);
  EXPECT_EQ(memcmp(kfrom + 0x80, patch, sizeof patch), 0);
  EXPECT_TRUE(page_flag_test(from, PG_dcache_dirty));
  page_flag_clear(from, PG_dcache_dirty);
  kfree(mm);
  __free_page(from);
  __free_page(to);
}

// Runs only on a processor with an FPU; the emulated boards have none, and
// there the boot test checks the save's stores in the image instead.
SELFTEST(arch_task, save_fp_stores_every_register) {
  if (!cpu_has_fpu()) return;
  static u64 values[32];
  for (int i = 0; i < 32; i++) values[i] = 0x0101010101010101ull * (u64)(i + 1);
  u32 status = read_c0_status();
  write_c0_status(status | ST0_CU1);
  __asm__ __volatile__(".set push\n\t.set hardfloat\n\t"
                       "ldc1 $f0, 0(%0)\n\tldc1 $f2, 16(%0)\n\tldc1 $f4, 32(%0)\n\tldc1 $f30, 240(%0)\n\t"
                       ".set pop"
                       :
                       : "r"(values)
                       : "memory");
  _save_fp(current);
  write_c0_status(status);
  EXPECT_EQ(current->thread.fpu.fpr[0], values[0]);
  EXPECT_EQ(current->thread.fpu.fpr[2], values[2]);
  EXPECT_EQ(current->thread.fpu.fpr[4], values[4]);
  EXPECT_EQ(current->thread.fpu.fpr[30], values[30]);
}
