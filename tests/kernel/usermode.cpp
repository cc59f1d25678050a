// The self-tests' user-mode runner. A run switches (mips_switch_context) to
// a kernel stack of its own whose thread record stands for the task; user
// runs leave through exception_return like any return to user space. The
// signal and exit stand-ins of the trap handlers switch back when the run
// ends.
#include <mips/thread_stack.h>
#include "usermode.h"

#include <veska/panic.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/string.h>
#include <mips/asm-offsets.h>
#include <mips/irqflags.h>
#include <mips/mipsregs.h>
#include <mips/thread_info.h>
#include <mips/traps.h>
#include <mips/uaccess.h>
#include <mips/tlbflush.h>
#include <veska/mmap.h>

u32 um_fixups;

extern "C" void um_tlb_fault_entry();

namespace {

DEFINE_THREAD_STACK(run_stack);
alignas(4096) u32 user_page[1024];

mips_thread_state kernel_ctx, run_ctx, dead_ctx;
thread_info *kernel_ti;
um_result *current_result;
void (*kernel_fn)(void *);
void *kernel_arg;

constexpr u32 EXIT_INSN = 0x03ff000d;  // break 0x3ff

// A run in a real address space: its own entry point, the kernel's TLB
// handlers and page-fault handler.
mm_struct *run_mm;
u32 run_entry;

thread_info *run_ti() { return (thread_info *)run_stack; }

u32 kseg0_phys(const void *p) { return (u32)(uintptr_t)p & 0x1fffffffu; }

__noreturn void finish() {
  mips_switch_context(&dead_ctx, &kernel_ctx, kernel_ti);
  __builtin_unreachable();
}

void signal_hook(int sig, int code, u32 addr) {
  um_result *r = current_result;
  r->how = um_end::signalled;
  r->sig = sig;
  r->code = code;
  r->addr = addr;
  r->regs = *thread_user_frame(run_ti());
  u32 epc = r->regs.cp0_epc;
  if (sig == SIGTRAP && !run_mm && epc >= UM_BASE && epc < UM_BASE + 4096 && *um_word(epc) == EXIT_INSN)
    r->how = um_end::exited;
  u32 insn;
  if (sig == SIGTRAP && run_mm && !__get_user_u32(insn, epc) && insn == EXIT_INSN) r->how = um_end::exited;
  finish();
}

void exit_hook(int code) {
  current_result->how = um_end::died;
  current_result->sig = code;
  finish();
}

void kernel_trampoline() {
  kernel_fn(kernel_arg);
  current_result->how = um_end::exited;
  finish();
}

void flush_range(u32 start, u32 size) {
  for (u32 a = start; a < start + size; a += 32)
    __asm__ __volatile__("cache 0x15, 0(%0)\n\tcache 0x10, 0(%0)" : : "r"(a) : "memory");
  __asm__ __volatile__("sync" ::: "memory");
}

// One wired entry, after any the kernel has wired already: the user page
// valid, the next one invalid.
u32 saved_wired;

void map_user_page() {
  // The entry is global: entries that address spaces left for the same
  // addresses would match it too (a machine check).
  local_flush_tlb_all();
  u32 hi = read_c0_entryhi();
  saved_wired = read_c0_wired();
  write_c0_wired(saved_wired + 1);
  write_c0_index(saved_wired);
  write_c0_pagemask(0);
  write_c0_entryhi(UM_BASE);
  write_c0_entrylo0((kseg0_phys(user_page) >> 12) << 6 | (3u << 3) | 0x7);  // cached, D, V, G
  write_c0_entrylo1(0x1);                                                      // G only
  tlb_write_indexed();
  write_c0_entryhi(hi);
}

void unmap_user_page() {
  u32 hi = read_c0_entryhi();
  write_c0_index(saved_wired);
  // An address of the unmapped window, distinct for each entry: never
  // matches and never duplicates another entry.
  write_c0_entryhi(0x80000000u + saved_wired * 0x2000u);
  write_c0_entrylo0(0);
  write_c0_entrylo1(0);
  tlb_write_indexed();
  write_c0_wired(saved_wired);
  write_c0_entryhi(hi);
}

u32 saved_tlb_slots[2];

um_result run(const um_setup *setup, bool user) {
  um_result r{};
  thread_info *ti = run_ti();
  kernel_ti = current_thread_info();
  *ti = *kernel_ti;
  ti->flags = setup ? setup->thread_flags : 0;
  ti->tp_value = setup ? setup->tls : 0;
  ti->regs = nullptr;
  ti->addr_limit = user ? USER_ADDR_LIMIT : KERNEL_ADDR_LIMIT;

  trap_frame *frame = thread_user_frame(ti);
  memset(frame, 0, sizeof *frame);
  run_ctx = mips_thread_state{};
  run_ctx.cp0_status = read_c0_status();
  if (user) {
    if (setup) memcpy(frame->regs, setup->regs, sizeof frame->regs);
    frame->regs[0] = 0;
    if (!frame->regs[29] && !run_mm) frame->regs[29] = UM_STACK;
    u32 sp = frame->regs[29];
    if (setup && !run_mm && sp >= UM_BASE && sp + 32 <= UM_BASE + 4096 && !(sp & 3))
      for (unsigned i = 0; i < 8; i++) *um_word(sp + 4 * i) = setup->stack[i];
    frame->cp0_epc = run_mm ? run_entry : UM_BASE;
    frame->cp0_status = (read_c0_status() & ~(ST0_CU0 | ST0_KSU | ST0_ERL)) | KSU_USER | ST0_EXL | ST0_IE;
    run_ctx.reg29 = (u32)(uintptr_t)frame;
    run_ctx.reg31 = (u32)(uintptr_t)exception_return;
  } else {
    run_ctx.reg29 = (u32)(uintptr_t)frame - 32;
    run_ctx.reg31 = (u32)(uintptr_t)kernel_trampoline;
  }

  auto old_signal = mips_signal_hook;
  auto old_exit = mips_exit_hook;
  mips_signal_hook = signal_hook;
  mips_exit_hook = exit_hook;
  // An oops ends the run, not the boot.
  int old_panic_on_oops = panic_on_oops;
  panic_on_oops = 0;
  u32 saved_kst = kernel_stack_top;
  unsigned long flags = arch_local_irq_save();
  if (!run_mm) {
    map_user_page();
    saved_tlb_slots[0] = mips_set_exception_handler(2, (u32)(uintptr_t)um_tlb_fault_entry);
    saved_tlb_slots[1] = mips_set_exception_handler(3, (u32)(uintptr_t)um_tlb_fault_entry);
  }
  um_fixups = 0;
  current_result = &r;
  // While the run lasts the task lives on the run's stack: a system call
  // that sleeps switches away and back to the thread record named here.
  task_struct *self = current;
  void *task_stack = self->stack;
  self->stack = ti;

  mips_switch_context(&kernel_ctx, &run_ctx, ti);

  self->stack = task_stack;
  if (thread_flag_test(ti, TIF_NEED_RESCHED)) set_tsk_need_resched(self);
  current_result = nullptr;
  if (!run_mm) {
    mips_set_exception_handler(2, saved_tlb_slots[0]);
    mips_set_exception_handler(3, saved_tlb_slots[1]);
    unmap_user_page();
  }
  kernel_stack_top = saved_kst;
  mips_signal_hook = old_signal;
  mips_exit_hook = old_exit;
  panic_on_oops = old_panic_on_oops;
  arch_local_irq_restore(flags);
  return r;
}

}  // namespace

// TLB load and store faults on the invalid page: no TLB handlers exist in
// the image yet, so the runs bring their own. A kernel access resumes at
// its exception-table fix-up; anything else is a fault of the run.
extern "C" void um_tlb_fault(trap_frame *regs) {
  if (!user_mode(regs)) {
    if (mips_fixup_exception(regs)) {
      current->thread.cp0_baduaddr = regs->cp0_badvaddr;
      um_fixups++;
      return;
    }
    mips_die("Unable to handle kernel paging request", regs);
  }
  mips_force_sig(SIGSEGV, SEGV_MAPERR, regs->cp0_badvaddr);
}

#define UM_S(x) #x
#define UM_XS(x) UM_S(x)
#define UM_SAVE(n) "sw $" #n ", " UM_XS(TF_R##n) "($29)\n"
#define UM_LOAD(n) "lw $" #n ", " UM_XS(TF_R##n) "($29)\n"
#define UM_EACH(X)                                                                                 \
  X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11) X(12) X(13) X(14) X(15) X(16) X(17)    \
  X(18) X(19) X(20) X(21) X(22) X(23) X(24) X(25) X(28) X(30) X(31)

__asm__(".pushsection .text.um_tlb_fault_entry, \"ax\"\n"
        ".set push\n.set noreorder\n.set noat\n"
        ".align 5\n.globl um_tlb_fault_entry\num_tlb_fault_entry:\n"
        "mfc0 $26, $12\n sll $26, $26, 3\n bltz $26, 1f\n move $27, $29\n"
        "lui $27, %hi(kernel_stack_top)\n lw $27, %lo(kernel_stack_top)($27)\n"
        "1: move $26, $29\n addiu $29, $27, -" UM_XS(TF_SIZE) "\n"
        "sw $26, " UM_XS(TF_R29) "($29)\n" UM_EACH(UM_SAVE)
        "mfhi $26\n sw $26, " UM_XS(TF_HI) "($29)\n mflo $26\n sw $26, " UM_XS(TF_LO) "($29)\n"
        "mfc0 $26, $12\n sw $26, " UM_XS(TF_STATUS) "($29)\n"
        "mfc0 $27, $13\n sw $27, " UM_XS(TF_CAUSE) "($29)\n"
        "mfc0 $27, $14\n sw $27, " UM_XS(TF_EPC) "($29)\n"
        "mfc0 $27, $8\n sw $27, " UM_XS(TF_BADVADDR) "($29)\n"
        "sll $26, $26, 3\n bltz $26, 2f\n nop\n ori $28, $29, 0x1fff\n xori $28, $28, 0x1fff\n"
        "2: jal um_tlb_fault\n move $4, $29\n"
        "lw $26, " UM_XS(TF_EPC) "($29)\n mtc0 $26, $14\n"
        "lw $26, " UM_XS(TF_HI) "($29)\n mthi $26\n lw $26, " UM_XS(TF_LO) "($29)\n mtlo $26\n"
        UM_EACH(UM_LOAD) "lw $29, " UM_XS(TF_R29) "($29)\n eret\n"
        ".set pop\n.popsection\n");

void um_report(const um_result &r) {
  static const char *const how[] = {"exited", "signalled", "died"};
  printk("# run %s: signal %d code %d addr %08x epc %08x cause %08x badvaddr %08x\n",
         how[(int)r.how], r.sig, r.code, r.addr, r.regs.cp0_epc, r.regs.cp0_cause, r.regs.cp0_badvaddr);
}

u32 *um_word(u32 uaddr) { return &user_page[(uaddr - UM_BASE) / 4]; }

um_result um_run_mm(mm_struct *mm, u32 entry, const um_setup *setup) {
  task_struct *self = current;
  mm_struct *old_mm = self->mm, *old_active = self->active_mm;
  self->mm = self->active_mm = mm;
  vmacache_flush(self);
  switch_mm(old_active, mm, self);
  run_mm = mm;
  run_entry = entry;
  // For the run the task is a user process: what it forks is one too.
  unsigned long old_flags = self->task_flags;
  self->task_flags &= ~PF_KTHREAD;
  um_result r = run(setup, true);
  self->task_flags = old_flags;
  run_mm = nullptr;
  vmacache_flush(self);
  self->mm = old_mm;
  self->active_mm = old_active;
  mips_switch_context(&mm->context, old_active ? &old_active->context : &init_mm_context);
  return r;
}

thread_info *um_thread_info() { return run_ti(); }

um_result um_run_with_data(const u32 *start, const u32 *end, const um_setup *setup, const void *data, u32 bytes) {
  u32 code = (u32)((end - start) * 4);
  memset(user_page, 0, sizeof user_page);
  memcpy(user_page, start, code < UM_CODE_MAX ? code : UM_CODE_MAX);
  if (data) memcpy(um_word(UM_DATA), data, bytes < UM_STACK - UM_DATA ? bytes : UM_STACK - UM_DATA);
  flush_range((u32)(uintptr_t)user_page, sizeof user_page);
  return run(setup, true);
}

um_result um_run(const u32 *start, const u32 *end, const um_setup *setup) {
  return um_run_with_data(start, end, setup, nullptr, 0);
}

um_result um_kernel_run(void (*fn)(void *), void *arg) {
  kernel_fn = fn;
  kernel_arg = arg;
  return run(nullptr, false);
}
