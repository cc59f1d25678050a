// Exception set-up and the per-cause handlers: each either repairs what
// happened and lets the frame resume, signals the current task (user mode),
// or reports a fatal kernel fault through mips_die.
#include <veska/signal.h>
#include <veska/delay.h>
#include <veska/extable.h>
#include <veska/kernel.h>
#include <veska/notifier.h>
#include <veska/panic.h>
#include <veska/preempt.h>
#include <veska/printk.h>
#include <veska/module.h>
#include <veska/sched.h>
#include <veska/sched/rq.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <mips/branch.h>
#include <mips/cpu-info.h>
#include <mips/idle.h>
#include <mips/irq.h>
#include <mips/irqflags.h>
#include <mips/mipsregs.h>
#include <mips/module.h>
#include <mips/thread_info.h>
#include <mips/tlbflush.h>
#include <mips/traps.h>
#include <mips/watch.h>
#include <mips/uaccess.h>

extern "C" {
u32 exception_base;
// exception_handler_table is with the exception vectors, beside
// kernel_stack_top.
void (*platform_ebase_hook)();
void (*platform_ejtag_vector_hook)();
void (*platform_bus_error_init_hook)();
void (*platform_nmi_vector_hook)();
void (*platform_cache_error_hook)();
int (*platform_bus_error_handler)(trap_frame *regs, bool has_fixup);
int mips_die_counter;
bool l1_parity_enabled = true, l2_parity_enabled = true;
u32 mips_vced_count, mips_vcei_count;
}

void (*mips_signal_hook)(int sig, int code, u32 addr);
void (*mips_exit_hook)(int code);

namespace {

// Code 10 takes the full reserved-instruction entry ("rdhwr_noopt").
bool rdhwr_noopt;

constexpr u32 INTERRUPT_VECTOR_OFFSET = 0x200;
constexpr u32 GENERAL_VECTOR_OFFSET = 0x180;
constexpr u32 VECTORS_SIZE = 0x400;
constexpr u32 CACHE_LINE = 32;

u32 entry(void (*fn)()) { return (u32)(uintptr_t)fn; }

// Instruction fetch must see newly written vector code: write the data
// cache lines back and drop the instruction cache lines.
void flush_vector_range(u32 start, u32 size) {
  u32 end = start + size;
  for (u32 a = start & ~(CACHE_LINE - 1); a < end; a += CACHE_LINE)
    __asm__ __volatile__("cache 0x15, 0(%0)\n\tcache 0x10, 0(%0)" : : "r"(a) : "memory");
  __asm__ __volatile__("sync\n\tehb" ::: "memory");
}

// A die-chain listener that handled the event.
constexpr int NOTIFY_STOP_RESULT = 0x8001;

// The trap number of the current task, kept in its fault record.
int trap_number() {
  task_struct *t = current_thread_info()->task;
  return t ? (int)t->thread.trap_nr : 0;
}

void set_trap_number(const trap_frame *regs) {
  if (task_struct *t = current_thread_info()->task) t->thread.trap_nr = exception_code(regs);
}

bool die_chain_stops(unsigned long event, const char *str, trap_frame *regs, long err, int sig) {
  return die_notify((die_val)event, str, regs, err, trap_number(), sig) == NOTIFY_STOP_RESULT;
}

}  // namespace

// ---------------------------------------------------------------------------
// Signals and exits on behalf of the handlers.

void mips_force_sig(int sig, int code, u32 addr) {
  if (mips_signal_hook) {
    mips_signal_hook(sig, code, addr);
    return;
  }
  if (code < 0) {
    force_sig(sig, current);
    return;
  }
  siginfo info;
  memset(&info, 0, sizeof info);
  info.si_signo = sig;
  info.si_code = __SI_FAULT | code;
  info.f[0] = addr;
  (void)signal_force_info(sig, &info, current);
}

static __noreturn void mips_task_exit(int code) {
  if (mips_exit_hook) mips_exit_hook(code);
  do_exit(code);
}

int mips_fpemu_signal(int sig, u32 fault_addr, u32 fcr31) {
  if (!sig) return 0;
  if (sig == SIGFPE) {
    // Causes that are also enabled choose the code.
    u32 fault = fcr31 & ((fcr31 & 0xf80) << 5);
    int code = 0;
    if (fault & (1u << 16)) code = FPE_FLTINV;
    else if (fault & (1u << 15)) code = FPE_FLTDIV;
    else if (fault & (1u << 14)) code = FPE_FLTOVF;
    else if (fault & (1u << 13)) code = FPE_FLTUND;
    else if (fault & (1u << 12)) code = FPE_FLTRES;
    mips_force_sig(SIGFPE, code, fault_addr);
  } else if (sig == SIGBUS) {
    mips_force_sig(SIGBUS, BUS_ADRERR, fault_addr);
  } else if (sig == SIGSEGV) {
    // No address space can hold the address yet: it is not mapped.
    mips_force_sig(SIGSEGV, SEGV_MAPERR, fault_addr);
  } else {
    mips_force_sig(sig, -1, 0);
  }
  return 1;
}

bool mips_fixup_exception(trap_frame *regs) {
  u32 pc = exception_epc(regs);
  if (regs->cp0_epc & 1) pc = mips_isa_exception_epc(regs);
  const extable_entry *e = extable_search_all(pc);
  if (!e) return false;
  regs->cp0_epc = e->fixup;
  return true;
}

// ---------------------------------------------------------------------------
// Reports.

extern "C" void mips_exc_verbose(const char *fmt, u32 epc) { printk(fmt, (unsigned long)epc); }

void mips_dump_registers(const trap_frame *regs) {
  print_dump_task_line(KERN_DEFAULT);
  for (unsigned i = 0; i < 32; i++) {
    if ((i % 4) == 0) printk("$%2d   :", i);
    if (i == 0) printk(KERN_CONT " %0*lx", 8, 0ul);
    else if (i == 26 || i == 27) printk(KERN_CONT " %*s", 8, "");
    else printk(KERN_CONT " %0*lx", 8, (unsigned long)regs->regs[i]);
    if ((i % 4) == 3) printk(KERN_CONT "\n");
  }
  printk("Hi    : %0*lx\n", 8, (unsigned long)regs->hi);
  printk("Lo    : %0*lx\n", 8, (unsigned long)regs->lo);
  printk("epc   : %0*lx %pS\n", 8, (unsigned long)regs->cp0_epc, (void *)(uintptr_t)regs->cp0_epc);
  printk("ra    : %0*lx %pS\n", 8, (unsigned long)regs->regs[31],
         (void *)(uintptr_t)regs->regs[31]);

  u32 status = regs->cp0_status;
  printk("Status: %08x\t", status);
  if (status & 0x80) printk(KERN_CONT "KX ");
  if (status & 0x40) printk(KERN_CONT "SX ");
  if (status & 0x20) printk(KERN_CONT "UX ");
  switch (status & ST0_KSU) {
  case 0x00: printk(KERN_CONT "KERNEL "); break;
  case 0x08: printk(KERN_CONT "SUPERVISOR "); break;
  case 0x10: printk(KERN_CONT "USER "); break;
  default: printk(KERN_CONT "BAD_MODE "); break;
  }
  if (status & ST0_ERL) printk(KERN_CONT "ERL ");
  if (status & ST0_EXL) printk(KERN_CONT "EXL ");
  if (status & ST0_IE) printk(KERN_CONT "IE ");
  printk(KERN_CONT "\n");

  unsigned code = exception_code(regs);
  printk("Cause : %08x (ExcCode %02x)\n", regs->cp0_cause, code);
  if (code >= 1 && code <= 5) printk("BadVA : %0*lx\n", 8, (unsigned long)regs->cp0_badvaddr);
  printk("PrId  : %08x (%s)\n", read_c0_prid(), cpu_display_name ? cpu_display_name : "");
}

void mips_show_code(u32 pc) {
  printk("\nCode:");
  bool compressed = pc & 1;
  u32 base = compressed ? pc - 1 : pc;
  unsigned step = compressed ? 2 : 4;
  for (int i = -3; i < 6; i++) {
    u32 addr = base + (u32)(i * (int)step);
    u32 word;
    int err = compressed ? get_user_u16(word, addr) : get_user_u32(word, addr);
    if (err) {
      printk(KERN_CONT " (Bad address in epc)\n");
      return;
    }
    printk(KERN_CONT "%c%0*x%c", i == 0 ? '<' : ' ', compressed ? 4 : 8, word, i == 0 ? '>' : ' ');
  }
}

void mips_show_stacktrace(const trap_frame *regs) {
  u32 sp = regs->regs[29];
  printk("Stack :");
  for (unsigned i = 0; sp & 4095; i++, sp += 4) {
    if (i && (i % 8) == 0) printk(KERN_CONT "\n\t ");
    if (i > 39) {
      printk(KERN_CONT " ...");
      break;
    }
    u32 word;
    if (get_user_u32(word, sp)) {
      printk(KERN_CONT " (Bad stack address)");
      break;
    }
    printk(KERN_CONT " %0*lx", 8, (unsigned long)word);
  }
  printk(KERN_CONT "\n");

  printk("Call Trace:\n");
  for (u32 addr = regs->regs[29] & ~3u; (addr + 3) & 0x1ffc; addr += 4) {
    u32 word;
    if (get_user_u32(word, addr)) {
      printk(KERN_CONT " (Bad stack address)");
      break;
    }
    if (kernel_text_contains(word))
      printk("[<%p>] %pS\n", (void *)(uintptr_t)word, (void *)(uintptr_t)word);
  }
  printk(KERN_CONT "\n");
}

void mips_show_task_stack(task_struct *task, unsigned long sp) {
  trap_frame regs;
  memset(&regs, 0, sizeof regs);
  if (sp) {
    regs.regs[29] = (u32)sp;
  } else if (task && task != current) {
    // A task that is switched out resumes at its saved return address.
    regs.regs[29] = task->thread.reg29;
    regs.cp0_epc = task->thread.reg31;
  } else {
    // From just above this frame's own record, so the words shown are the
    // callers' and not the zeroed record.
    regs.regs[29] = (u32)(uintptr_t)(&regs + 1);
    regs.regs[31] = (u32)(uintptr_t)__builtin_return_address(0);
    regs.cp0_epc = (u32)(uintptr_t)&&here;
  here:;
  }
  addr_limit_guard g(KERNEL_ADDR_LIMIT);
  mips_show_stacktrace(&regs);
}

void mips_show_oops_details(const trap_frame *regs) {
  mips_dump_registers(regs);
  print_loaded_modules();
  thread_info *ti = current_thread_info();
  if (task_struct *t = ti->task)
    printk("Process %s (pid: %d, threadinfo=%p, task=%p, tls=%0*lx)\n", t->comm, t->pid, (void *)ti,
           (void *)t, 8, (unsigned long)ti->tp_value);
  u32 limit = get_addr_limit();
  // Kernel addresses must be readable for a kernel frame's stack and code.
  if (!user_mode(regs)) set_addr_limit(KERNEL_ADDR_LIMIT);
  mips_show_stacktrace(regs);
  mips_show_code(regs->cp0_epc);
  printk("\n");
  set_addr_limit(limit);
}

void mips_die(const char *message, trap_frame *regs) {
  oops_enter_hook();
  int sig = SIGSEGV;
  if (die_chain_stops(DIE_OOPS, message, regs, 0, SIGSEGV)) sig = 0;
  // Everything of the report reaches the console.
  if (console_level) console_level = 15;
  arch_local_irq_disable();
  // Console output now bypasses its locks rather than dropping lines.
  oops_in_progress_set(1);
  mips_die_counter++;
  printk("%s[#%d]:\n", message, mips_die_counter);
  mips_show_oops_details(regs);
  add_taint(TAINT_DIE, 1);
  arch_local_irq_enable();
  oops_exit_hook();
  if (preempt_count() & 0x1fff00u) panic("Fatal exception in interrupt");
  if (panic_on_oops) {
    printk(KERN_EMERG "Fatal exception: panic in 5 seconds\n");
    // Before the scheduler runs there is nothing to sleep on: a sleep
    // would fault again in the die path instead of reaching the panic.
    if (scheduler_running) msleep(5000);
    else
      for (int ms = 0; ms < 5000; ms++) udelay(1000);
    panic("Fatal exception");
  }
  mips_task_exit(sig);
}

void mips_die_if_kernel(const char *message, trap_frame *regs) {
  if (!user_mode(regs)) mips_die(message, regs);
}

// ---------------------------------------------------------------------------
// Handlers.

// Reads the instruction the exception is about (the one after the branch
// when in a delay slot); a compressed EPC yields its halfword.
static int read_trap_insn(const trap_frame *regs, u32 &insn) {
  u32 pc = exception_epc(regs);
  if (user_mode(regs)) {
    return (pc & 1) ? get_user_u16(insn, pc - 1) : get_user_u32(insn, pc);
  }
  addr_limit_guard g(KERNEL_ADDR_LIMIT);
  return (pc & 1) ? get_user_u16(insn, pc - 1) : get_user_u32(insn, pc);
}

extern "C" void mips_do_bus_error(trap_frame *regs) {
  bool data = regs->cp0_cause & 4;
  // The kernel's own table of bus-error fix-ups is empty; modules bring
  // theirs.
  const extable_entry *fixup = user_mode(regs) ? nullptr : mips_module_search_dbe(exception_epc(regs));
  int action = fixup ? 1 : 2;
  if (platform_bus_error_handler) action = platform_bus_error_handler(regs, fixup != nullptr);
  if (action == 0) return;
  if (action == 1 && fixup) {
    regs->cp0_epc = fixup->fixup;
    return;
  }
  printk(KERN_ALERT "%s bus error, epc == %0*lx, ra == %0*lx\n", data ? "Data" : "Instruction", 8,
         (unsigned long)regs->cp0_epc, 8, (unsigned long)regs->regs[31]);
  if (die_chain_stops(DIE_OOPS, "bus error", regs, 0, SIGBUS)) return;
  mips_die_if_kernel("Oops", regs);
  mips_force_sig(SIGBUS, -1, 0);
}

extern "C" void mips_do_overflow(trap_frame *regs) {
  mips_die_if_kernel("Integer overflow", regs);
  mips_force_sig(SIGFPE, FPE_INTOVF, regs->cp0_epc);
}

void mips_do_break_trap(trap_frame *regs, u32 code, const char *name) {
  char b[40];
  if (die_chain_stops(DIE_TRAP, name, regs, code, SIGTRAP)) return;
  switch (code) {
  case 6:
  case 7:
    if (!user_mode(regs)) {
      scnprintf(b, sizeof b, "%s instruction in kernel code", name);
      mips_die(b, regs);
    }
    mips_force_sig(SIGFPE, code == 6 ? FPE_INTOVF : FPE_INTDIV, regs->cp0_epc);
    break;
  case 12:
    mips_die_if_kernel("Kernel bug detected", regs);
    mips_force_sig(SIGTRAP, -1, 0);
    break;
  case 514:
    mips_die_if_kernel("Math emu break/trap", regs);
    mips_force_sig(SIGTRAP, -1, 0);
    break;
  default:
    if (!user_mode(regs)) {
      scnprintf(b, sizeof b, "%s instruction in kernel code", name);
      mips_die(b, regs);
    }
    mips_force_sig(SIGTRAP, -1, 0);
    break;
  }
}

extern "C" void mips_do_breakpoint(trap_frame *regs) {
  set_trap_number(regs);
  u32 insn;
  if (read_trap_insn(regs, insn)) {
    mips_force_sig(SIGSEGV, -1, 0);
    return;
  }
  u32 code;
  if (exception_epc(regs) & 1) {
    code = (insn >> 5) & 0x3f;
  } else {
    code = (insn >> 6) & 0xfffff;
    // The assembler splits a 20-bit code into two 10-bit halves the other
    // way round.
    if (code >= 1024) code = ((code & 0x3ff) << 10) | (code >> 10);
  }
  // Debugger and probe codes go to their listeners first.
  static const struct {
    u32 code;
    unsigned long event;
    const char *name;
  } special[] = {{13, 9, "uprobe"}, {14, 10, "uprobe_xol"}, {515, DIE_BREAK, "debug"}, {516, 7, "single_step"}};
  for (auto &sp : special)
    if (code == sp.code && die_chain_stops(sp.event, sp.name, regs, code, SIGTRAP)) return;
  mips_do_break_trap(regs, code, "Break");
}

extern "C" void mips_do_trap_insn(trap_frame *regs) {
  set_trap_number(regs);
  u32 pc = exception_epc(regs);
  u32 insn, code = 0;
  if (pc & 1) {
    u32 lo;
    int err;
    {
      addr_limit_guard g(user_mode(regs) ? get_addr_limit() : KERNEL_ADDR_LIMIT);
      err = get_user_u16(insn, pc - 1);
      if (!err) err = get_user_u16(lo, pc + 1);
    }
    if (err) {
      mips_force_sig(SIGSEGV, -1, 0);
      return;
    }
    insn = (insn << 16) | lo;
    if ((insn >> 26) == 0) code = (insn >> 12) & 0xf;
  } else {
    if (read_trap_insn(regs, insn)) {
      mips_force_sig(SIGSEGV, -1, 0);
      return;
    }
    if ((insn >> 26) == 0) code = (insn >> 6) & 0x3ff;
  }
  mips_do_break_trap(regs, code, "Trap");
}

int mips_rdhwr_emulate(trap_frame *regs, u32 insn) {
  if ((insn & 0xfc00003f) != 0x7c00003b) return -1;
  unsigned rt = (insn >> 16) & 0x1f;
  unsigned rd = (insn >> 11) & 0x1f;
  u32 value;
  switch (rd) {
  case 0: value = 0; break;  // the CPU number
  case 1: value = min<u32>(cpu_data.dcache.linesz, cpu_data.icache.linesz); break;
  case 2: value = read_c0_count(); break;
  case 3: value = (cpu_data.cpu_type == CPU_20KC || cpu_data.cpu_type == CPU_25KF) ? 1 : 2; break;
  case 29: value = current_thread_info()->tp_value; break;
  default: return 0;
  }
  if (rt) regs->regs[rt] = value;
  return 0;
}

namespace {

// The user instruction a trap stopped at, with the PC stepped past it (a
// branch in whose delay slot it sits is emulated). The handler that cannot
// emulate it puts the PC back before signalling.
struct user_insn {
  u32 insn;
  u32 epc, ra;  // before the step
};

// false: the handler is done, because the branch could not be emulated or
// the fetch faulted (the task then has its SIGSEGV).
bool user_insn_fetch(trap_frame *regs, user_insn *f) {
  f->epc = regs->cp0_epc;
  f->ra = regs->regs[31];
  u32 pc = exception_epc(regs);
  if (mips_compute_return_epc(regs) < 0) return false;
  if (get_user_u32(f->insn, pc)) {
    regs->cp0_epc = f->epc;
    regs->regs[31] = f->ra;
    mips_force_sig(SIGSEGV, -1, 0);
    return false;
  }
  return true;
}

void user_insn_unstep(trap_frame *regs, const user_insn *f) {
  regs->cp0_epc = f->epc;
  regs->regs[31] = f->ra;
}

}  // namespace

extern "C" void mips_do_reserved_insn(trap_frame *regs) {
  set_trap_number(regs);
  if (die_chain_stops(DIE_RI, "RI Fault", regs, 0, SIGILL)) return;
  mips_die_if_kernel("Reserved instruction in kernel code", regs);
  user_insn f;
  if (!user_insn_fetch(regs, &f)) return;
  if (mips_rdhwr_emulate(regs, f.insn) == 0) return;
  if ((f.insn & 0xfc00003f) == 0x0000000f) return;  // SYNC: nothing to do on one CPU
  user_insn_unstep(regs, &f);
  // A floating-point instruction ends up here too: there is no FPU to
  // take from the task and no FP state of its to clear.
  mips_force_sig(SIGILL, -1, 0);
}

int mips_cop2_notify(unsigned long action, trap_frame *regs) {
  // No coprocessor-2 driver exists, so only the default handler answers.
  (void)action;
  mips_die_if_kernel("COP2: Unhandled kernel unaligned access or invalid instruction", regs);
  mips_force_sig(SIGILL, -1, 0);
  return 1;
}

extern "C" void mips_do_cop_unusable(trap_frame *regs) {
  unsigned cpid = (regs->cp0_cause >> CAUSE_CE_SHIFT) & 3;
  if (cpid == 2) {
    mips_cop2_notify(0, regs);
    return;
  }
  mips_die_if_kernel("do_cpu invoked from kernel context!", regs);
  if (cpid == 1 || cpid == 3) {
    // No FPU: the instruction cannot run.
    mips_fpemu_signal(SIGILL, 0, 0);
    return;
  }
  user_insn f;
  if (!user_insn_fetch(regs, &f)) return;
  if (mips_rdhwr_emulate(regs, f.insn) == 0) return;
  user_insn_unstep(regs, &f);
  mips_force_sig(SIGILL, -1, 0);
}

namespace {

constexpr u32 FPU_CSR_UNI_X = 1u << 17;  // unimplemented operation

// The control/status word the exception is about: the FPU's own where
// there is one, else the one the emulator keeps for the task.
u32 fcsr_read() {
  if (!cpu_has_fpu()) return current->thread.fpu.fcr31;
  u32 v;
  __asm__ __volatile__(".set push\n\t.set hardfloat\n\tcfc1 %0, $31\n\t.set pop" : "=r"(v));
  return v;
}

void fcsr_write(u32 v) {
  if (!cpu_has_fpu()) {
    current->thread.fpu.fcr31 = v;
    return;
  }
  __asm__ __volatile__(".set push\n\t.set hardfloat\n\tctc1 %0, $31\n\t.set pop" : : "r"(v));
}

}  // namespace

extern "C" void mips_do_fp_exception(trap_frame *regs) {
  if (die_chain_stops(DIE_FP, "FP exception", regs, 0, SIGFPE)) return;
  u32 fcr31 = fcsr_read();
  // Cleared first: with a cause bit still set, the next FP instruction
  // would raise the exception again at once.
  fcsr_write(fcr31 & ~FPU_CSR_CAUSE);
  arch_local_irq_enable();
  mips_die_if_kernel("FP exception in kernel code", regs);
  if (fcr31 & FPU_CSR_UNI_X) {
    // The instruction needs the emulator, which is not part of the image:
    // the task loses the FPU and gets SIGILL.
    regs->cp0_status &= ~ST0_CU1;
    thread_flag_clear(current_thread_info(), TIF_USEDFPU);
    mips_fpemu_signal(SIGILL, 0, fcr31);
    return;
  }
  mips_fpemu_signal(SIGFPE, regs->cp0_epc, fcr31);
}

extern "C" void mips_do_msa_fpe(trap_frame *regs) {
  set_trap_number(regs);
  if (die_chain_stops(DIE_MSAFP, "MSA FP exception", regs, 0, SIGFPE)) return;
  arch_local_irq_enable();
  mips_die_if_kernel("do_msa_fpe invoked from kernel context!", regs);
  mips_force_sig(SIGFPE, -1, 0);
}

extern "C" void mips_do_msa_disabled(trap_frame *) { mips_force_sig(SIGILL, -1, 0); }
extern "C" void mips_do_mdmx(trap_frame *) { mips_force_sig(SIGILL, -1, 0); }

extern "C" void mips_do_dsp(trap_frame *) {
  if (cpu_data.ase_flags & MIPS_ASE_DSP) panic("Unexpected DSP exception");
  mips_force_sig(SIGILL, -1, 0);
}

extern "C" void mips_do_watch(trap_frame *) {
  write_c0_cause(read_c0_cause() & ~CAUSEF_WP);
  // The current task's own watch points report to it as a trap; registers
  // another task left set are stale and are cleared.
  if (current_thread_info()->flags & (1u << TIF_LOAD_WATCH)) {
    mips_watch_registers_read();
    arch_local_irq_enable();
    mips_force_sig(SIGTRAP, TRAP_HWBKPT, 0);
  } else {
    mips_watch_registers_clear();
    arch_local_irq_enable();
  }
}

extern "C" void mips_do_machine_check(trap_frame *regs) {
  bool multiple = regs->cp0_status & ST0_TS;
  mips_dump_registers(regs);
  if (multiple) {
    mips_dump_tlb_regs();
    printk(KERN_INFO "\n");
    mips_dump_tlb_all();
  }
  addr_limit_guard g(user_mode(regs) ? get_addr_limit() : KERNEL_ADDR_LIMIT);
  mips_show_code(regs->cp0_epc);
  panic("Caught Machine Check exception - %scaused by multiple matching entries in the TLB.",
        multiple ? "" : "not ");
}

extern "C" void mips_do_reserved(trap_frame *regs) {
  mips_dump_registers(regs);
  panic("Caught reserved exception %ld - should not happen.", (long)exception_code(regs));
}

extern "C" void mips_do_mt(trap_frame *regs) {
  u32 vpecontrol;
  __asm__ __volatile__("mfc0 %0, $1, 1" : "=r"(vpecontrol));
  unsigned subcode = (vpecontrol >> 16) & 7;
  static const char *const names[] = {
      "Thread Underflow\n",          "Thread Overflow\n",           "Invalid YIELD Qualifier\n",
      "Gating Storage Exception\n",  "YIELD Scheduler Exception\n", "Gating Storage Scheduler Exception\n",
  };
  if (subcode < ARRAY_SIZE(names)) printk(KERN_DEBUG "%s", names[subcode]);
  else printk(KERN_DEBUG "*** UNKNOWN THREAD EXCEPTION %d ***\n", subcode);
  mips_die_if_kernel("MIPS MT Thread exception in kernel", regs);
  mips_force_sig(SIGILL, -1, 0);
}

static void cache_err_decoded(const char *level, u32 err) {
  printk("%sDecoded c0_cacheerr: %s cache fault in %s reference.\n", level,
         (err & (1u << 30)) ? "secondary" : "primary", (err & (1u << 31)) ? "data" : "insn");
}

extern "C" void mips_cache_error_report() {
  u32 err = read_c0_cacheerr();
  printk("Cache error exception:\n");
  printk("cp0_errorepc == %0*lx\n", 8, (unsigned long)read_c0_errorepc());
  printk("c0_cacheerr == %08x\n", err);
  cache_err_decoded("", err);
  printk(KERN_ERR "Error bits: %s%s%s%s%s%s%s%s\n", (err & (1u << 29)) ? "ED " : "",
         (err & (1u << 28)) ? "ET " : "",
         ((err & (1u << 27)) && (cpu_data.processor_id & PRID_COMP_MASK) == PRID_COMP_MIPS) ? "ES " : "",
         (err & (1u << 26)) ? "EE " : "", (err & (1u << 25)) ? "EB " : "", (err & (1u << 24)) ? "EI " : "",
         (err & (1u << 23)) ? "E1 " : "", (err & (1u << 22)) ? "E0 " : "");
  printk("IDX: 0x%08x\n", err & ((1u << 22) - 1));
  if (err & (1u << 22)) printk("DErrAddr0: 0x%0*lx\n", 8, (unsigned long)read_c0_derraddr0());
  if (err & (1u << 23)) printk("DErrAddr1: 0x%0*lx\n", 8, (unsigned long)read_c0_derraddr1());
  panic("Can't handle the cache error!");
}

extern "C" void mips_do_ftlb(trap_frame *) {
  if ((cpu_data.processor_id & PRID_COMP_MASK) == PRID_COMP_MIPS) {
    u32 err = read_c0_cacheerr();
    printk(KERN_ERR "FTLB error exception, cp0_ecc=0x%08x:\n", read_c0_errctl());
    printk(KERN_ERR "cp0_errorepc == %0*lx\n", 8, (unsigned long)read_c0_errorepc());
    printk(KERN_ERR "c0_cacheerr == %08x\n", err);
    if ((err & 0xc0000000u) == 0xc0000000u) printk(KERN_ERR "Decoded c0_cacheerr: FTLB parity error\n");
    else cache_err_decoded(KERN_ERR, err);
  } else {
    printk(KERN_ERR "FTLB error exception\n");
  }
  mips_cache_error_report();
}

extern "C" void mips_ejtag_report(trap_frame *regs) {
  u32 depc = read_c0_depc();
  u32 debug = read_c0_debug();
  printk(KERN_DEBUG "SDBBP EJTAG debug exception - not handled yet, just ignored!\n");
  printk(KERN_DEBUG "c0_depc = %0*lx, DEBUG = %08x\n", 8, (unsigned long)depc, debug);
  if (debug & 0x80000000u) {
    // In a delay slot: let the branch decoder find where to go on.
    u32 old_epc = regs->cp0_epc, old_ra = regs->regs[31];
    regs->cp0_epc = depc;
    mips_compute_return_epc(regs);
    depc = regs->cp0_epc;
    regs->cp0_epc = old_epc;
    regs->regs[31] = old_ra;
  } else {
    depc += 4;
  }
  write_c0_depc(depc);
}

extern "C" void mips_nmi_report(trap_frame *regs) {
  if (in_nmi()) panic("NMI taken while already in NMI context");
  preempt_count_add(NMI_OFFSET + HARDIRQ_OFFSET);
  oops_in_progress_set(1);
  char b[100];
  scnprintf(b, sizeof b, "CPU%d NMI taken, CP0_EPC=%lx\n", 0, (unsigned long)regs->cp0_epc);
  regs->cp0_epc = read_c0_errorepc();
  mips_die(b, regs);
}

// ---------------------------------------------------------------------------
// Installation.

u32 mips_set_exception_handler(unsigned code, u32 handler) {
  u32 old = __atomic_exchange_n(&exception_handler_table[code & 31], handler, __ATOMIC_SEQ_CST);
  if ((code & 31) == 0) {
    u32 vector = exception_base + INTERRUPT_VECTOR_OFFSET;
    u32 *w = (u32 *)(uintptr_t)vector;
    if ((handler & 0xf0000000u) == (vector & 0xf0000000u)) {
      w[0] = 0x08000000u | ((handler >> 2) & 0x03ffffffu);  // j handler
      w[1] = 0;
    } else {
      u32 hi = (handler + 0x8000) >> 16, lo = handler & 0xffff;
      unsigned n = 0;
      w[n++] = 0x3c1a0000u | hi;                 // lui k0, hi
      if (lo) w[n++] = 0x275a0000u | lo;         // addiu k0, k0, lo
      w[n++] = 0x03400008u;                      // jr k0
      w[n++] = 0;
    }
    flush_vector_range(vector, 16);
  }
  return old;
}

void mips_set_vector_code(u32 offset, const void *code, u32 size) {
  memcpy((void *)(uintptr_t)(exception_base + offset), code, size);
  flush_vector_range(exception_base + offset, size);
}

void mips_set_uncached_vector(u32 offset, const void *code, u32 size) {
  if (!code) panic("Trying to set NULL cache error exception handler");
  u32 uncached = 0xa0000000u | ((exception_base + offset) & 0x1fffffffu);
  memcpy((void *)(uintptr_t)uncached, code, size);
}

static void parity_protection_init() {
  switch (cpu_data.cpu_type) {
  case CPU_24K:
  case CPU_34K:
  case CPU_74K:
  case CPU_1004K:
  case CPU_1074K:
  case CPU_INTERAPTIV:
  case CPU_P5600:
  case CPU_PROAPTIV:
  case CPU_I6400:
  case CPU_QEMU_GENERIC: {
    constexpr u32 PE = 1u << 31, L2P = 1u << 23;
    u32 base = read_c0_errctl() & ~(PE | L2P);
    write_c0_errctl(base | PE);
    bool has_pe = read_c0_errctl() & PE;
    write_c0_errctl(base | L2P);
    bool has_l2p = read_c0_errctl() & L2P;
    u32 value = base;
    if (has_pe && has_l2p) {
      if (l1_parity_enabled) value |= PE;
      if (l1_parity_enabled != l2_parity_enabled) value |= L2P;
    } else if (has_pe) {
      if (l1_parity_enabled) value |= PE;
    } else if (has_l2p) {
      if (l2_parity_enabled) value |= L2P;
    }
    printk(KERN_INFO "Writing ErrCtl register=%08lx\n", (unsigned long)value);
    write_c0_errctl(value);
    u32 back = read_c0_errctl();
    printk(KERN_INFO "Readback ErrCtl register=%08lx\n", (unsigned long)back);
    if (has_pe) printk(KERN_INFO "Cache parity protection %sabled\n", (back & PE) ? "en" : "dis");
    if (has_l2p) {
      bool l2 = back & L2P;
      // With PE present the bit means "L2 parity differs from L1".
      if (has_pe && l1_parity_enabled) l2 = !l2;
      printk(KERN_INFO "L2 cache parity protection %sabled\n", l2 ? "en" : "dis");
    }
    break;
  }
  case CPU_5KC:
  case CPU_5KE:
    write_c0_errctl(0x80000000u);
    printk("Cache parity protection %sabled\n", (read_c0_errctl() & 0x80000000u) ? "en" : "dis");
    break;
  case CPU_20KC:
  case CPU_25KF:
    printk(KERN_INFO "Enable cache parity protection for MIPS 20KC/25KF CPUs.\n");
    write_c0_status(read_c0_status() & ~ST0_DE);
    break;
  default:
    break;
  }
}

void mips_trap_init_cpu(bool is_boot_cpu) {
  u32 set = ST0_CU0;
  if (cpu_data.isa_flags & MIPS_CPU_ISA_IV) set |= ST0_XX;
  if (cpu_data.ase_flags & MIPS_ASE_DSP) set |= ST0_MX;
  write_c0_status((read_c0_status() & ~ST0_SETUP_MASK) | set);

  // User RDHWR of the CPU number, SYNCI step, cycle counter and its
  // resolution; the TLS register (29) traps into the fast path.
  write_c0_hwrena(0xf);
  write_c0_cause(read_c0_cause() | CAUSEF_IV);

  u32 intctl = read_c0_intctl();
  cp0_compare_irq = (int)(intctl >> 29);
  cp0_perfcount_irq = (int)((intctl >> 26) & 7);
  cp0_fdc_irq = (int)((intctl >> 23) & 7);
  if (!cp0_fdc_irq) cp0_fdc_irq = -1;
  cp0_compare_irq_shift = 22;

  (void)is_boot_cpu;
  if (!cpu_data.asid_counter) cpu_data.asid_counter = ASID_FIRST_VERSION;
  mips_tlb_setup();
  write_c0_context(0);
  tlbmiss_handler_setup_pgd((unsigned long)(uintptr_t)kernel_pgd);
}

void mips_trap_setup() {
  mips_wait_select();
  exception_base = 0x80000000u + (read_c0_ebase() & 0x3ffff000u);
  if (platform_ebase_hook) platform_ebase_hook();
  mips_trap_init_cpu(true);

  u32 gen_size = entry(general_exception_vector_end) - entry(general_exception_vector);
  mips_set_vector_code(GENERAL_VECTOR_OFFSET, (const void *)general_exception_vector, gen_size);
  for (unsigned i = 0; i < 32; i++) exception_handler_table[i] = entry(mips_exc_reserved);

  if (platform_ejtag_vector_hook) platform_ejtag_vector_hook();
  mips_set_exception_handler(23, entry(mips_exc_watch));
  mips_set_vector_code(INTERRUPT_VECTOR_OFFSET, (const void *)interrupt_vector_placeholder, 8);

  parity_protection_init();
  if (platform_bus_error_init_hook) platform_bus_error_init_hook();

  mips_set_exception_handler(0, cpu_wait == mips_r4k_wait_irqoff_entry ? entry(mips_exc_interrupt_rollback)
                                                                       : entry(mips_exc_interrupt));
  mips_set_exception_handler(1, (u32)(uintptr_t)mips_tlb_modify_handler);
  mips_set_exception_handler(2, (u32)(uintptr_t)mips_tlb_load_handler);
  mips_set_exception_handler(3, (u32)(uintptr_t)mips_tlb_store_handler);
  mips_set_exception_handler(4, entry(mips_exc_addr_load));
  mips_set_exception_handler(5, entry(mips_exc_addr_store));
  mips_set_exception_handler(6, entry(mips_exc_bus_insn));
  mips_set_exception_handler(7, entry(mips_exc_bus_data));
  mips_set_exception_handler(8, entry(mips_syscall_entry));
  mips_set_exception_handler(9, entry(mips_exc_breakpoint));
  mips_set_exception_handler(10, rdhwr_noopt ? entry(mips_exc_reserved_insn) : entry(mips_exc_ri_rdhwr));
  mips_set_exception_handler(11, entry(mips_exc_cop_unusable));
  mips_set_exception_handler(12, entry(mips_exc_overflow));
  mips_set_exception_handler(13, entry(mips_exc_trap));
  mips_set_exception_handler(14, entry(mips_exc_msa_fpe));

  if (platform_nmi_vector_hook) platform_nmi_vector_hook();
  mips_set_exception_handler(16, entry(mips_exc_ftlb));
  mips_set_exception_handler(21, entry(mips_exc_msa_disabled));
  mips_set_exception_handler(22, entry(mips_exc_mdmx));
  if (cpu_has_option(MIPS_CPU_MCHECK)) mips_set_exception_handler(24, entry(mips_exc_mcheck));
  mips_set_exception_handler(26, entry(mips_exc_dsp_disabled));

  if (platform_cache_error_hook) platform_cache_error_hook();

  if (cpu_has_option(MIPS_CPU_VCE)) {
    u32 size = entry(general_exception_vector_vce_end) - entry(general_exception_vector_vce);
    mips_set_vector_code(GENERAL_VECTOR_OFFSET, (const void *)general_exception_vector_vce, size);
  } else {
    mips_set_vector_code(GENERAL_VECTOR_OFFSET, (const void *)general_exception_vector, gen_size);
  }
  flush_vector_range(exception_base, VECTORS_SIZE);
}

// ---------------------------------------------------------------------------
// Boot options.

int mips_option_rdhwr_noopt(char *) {
  rdhwr_noopt = true;
  return 1;
}

int mips_option_nol1par(char *) {
  l1_parity_enabled = false;
  return 1;
}

int mips_option_nol2par(char *) {
  l2_parity_enabled = false;
  return 1;
}

int mips_option_noulri(char *) {
  // User-local reads trap into the fast path whatever this says.
  printk(KERN_INFO "Disabling ulri\n");
  return 1;
}
