// Exception set-up, the per-cause handlers and the fatal-exception path.
#pragma once
#include <veska/signum.h>
#include <veska/types.h>
#include <mips/ptrace.h>

extern "C" {
// 0x80000000 + (EBase & 0x3ffff000): where the vectors are installed.
extern u32 exception_base;
// One entry address per Cause.ExcCode, read by the general vector.
extern u32 exception_handler_table[32];

// Board hooks, NULL unless a platform sets them.
extern void (*platform_ebase_hook)();
extern void (*platform_ejtag_vector_hook)();
extern void (*platform_bus_error_init_hook)();
extern void (*platform_nmi_vector_hook)();
extern void (*platform_cache_error_hook)();
// Returns 0 to discard the error, 1 to take the fix-up, 2 for fatal.
extern int (*platform_bus_error_handler)(trap_frame *regs, bool has_fixup);

extern int mips_die_counter;
extern bool l1_parity_enabled, l2_parity_enabled;
// Virtual-coherency events repaired by the VCE vector.
extern u32 mips_vced_count, mips_vcei_count;

// Entries (genex.S, scall32-o32.S).
void general_exception_vector();
void general_exception_vector_end();
void general_exception_vector_vce();
void general_exception_vector_vce_end();
void interrupt_vector_placeholder();
void ejtag_vector_stub();
void nmi_vector_stub();
void mips_exc_interrupt();
void mips_exc_interrupt_rollback();
void mips_exc_addr_load();
void mips_exc_addr_store();
void mips_exc_bus_insn();
void mips_exc_bus_data();
void mips_syscall_entry();
void mips_exc_breakpoint();
void mips_exc_ri_rdhwr();
void mips_exc_reserved_insn();
void mips_exc_cop_unusable();
void mips_exc_overflow();
void mips_exc_trap();
void mips_exc_msa_fpe();
void mips_exc_ftlb();
void mips_exc_msa_disabled();
void mips_exc_mdmx();
void mips_exc_watch();
void mips_exc_mcheck();
void mips_exc_dsp_disabled();
void mips_exc_reserved();
void mips_exc_ejtag();
void mips_exc_nmi();
void exception_return();
void interrupt_return();
void syscall_return();
void syscall_return_fast();
void mips_fork_first_return();
void mips_kthread_first_return();

// Handlers, each called by its entry with the saved frame.
void mips_do_address_error(trap_frame *regs);
void mips_do_bus_error(trap_frame *regs);
void mips_do_breakpoint(trap_frame *regs);
void mips_do_reserved_insn(trap_frame *regs);
void mips_do_cop_unusable(trap_frame *regs);
void mips_do_overflow(trap_frame *regs);
void mips_do_trap_insn(trap_frame *regs);
void mips_do_msa_fpe(trap_frame *regs);
void mips_do_ftlb(trap_frame *regs);
void mips_do_msa_disabled(trap_frame *regs);
void mips_do_mdmx(trap_frame *regs);
void mips_do_watch(trap_frame *regs);
void mips_do_machine_check(trap_frame *regs);
void mips_do_dsp(trap_frame *regs);
void mips_do_reserved(trap_frame *regs);
void mips_do_mt(trap_frame *regs);
// Floating-point exception (code 15), for platforms whose FPU raises it.
void mips_do_fp_exception(trap_frame *regs);
void mips_cache_error_report();
// debug.exception-trace: report unhandled user faults (fault.cpp).
extern int show_unhandled_signals;
// What unaligned.cpp does with an unaligned access (debugfs "unaligned_action")
// and how many it has emulated.
extern u32 unaligned_action, unaligned_instructions;
// The cache-error vector's code (cex-gen.S), copied to the uncached vector.
extern "C" void mips_cache_error_vector_stub();
extern "C" void mips_cache_error_vector_stub_end();
void mips_ejtag_report(trap_frame *regs);
__noreturn void mips_nmi_report(trap_frame *regs);
void mips_exc_verbose(const char *fmt, u32 epc);

void mips_notify_resume(trap_frame *regs, u32 unused, u32 flags);
}

void mips_trap_setup();
void mips_trap_init_cpu(bool is_boot_cpu);
// Swaps the table slot of `code` and returns the previous entry; code 0
// also rewrites the interrupt vector.
u32 mips_set_exception_handler(unsigned code, u32 entry);
// Boot options of the trap set-up.
int mips_option_rdhwr_noopt(char *value);
int mips_option_nol1par(char *value);
int mips_option_nol2par(char *value);
int mips_option_noulri(char *value);
void mips_set_vector_code(u32 offset, const void *code, u32 size);
void mips_set_uncached_vector(u32 offset, const void *code, u32 size);

__noreturn void mips_die(const char *message, trap_frame *regs);
// Dies when the frame is from kernel mode; returns otherwise.
void mips_die_if_kernel(const char *message, trap_frame *regs);
void mips_do_break_trap(trap_frame *regs, u32 code, const char *name);
int mips_fpemu_signal(int sig, u32 fault_addr, u32 fcr31);
// 0 when `insn` was a RDHWR (now emulated), -1 otherwise.
int mips_rdhwr_emulate(trap_frame *regs, u32 insn);
int mips_cop2_notify(unsigned long action, trap_frame *regs);

void mips_dump_registers(const trap_frame *regs);
static inline void mips_show_trap_registers(const trap_frame *regs) { mips_dump_registers(regs); }
void mips_show_oops_details(const trap_frame *regs);
void mips_show_code(u32 pc);
void mips_show_stacktrace(const trap_frame *regs);
// The stack words and call trace of a task: from `sp` when given, else from
// where a switched-out task resumes, else from the caller (current task).
struct task_struct;
void mips_show_task_stack(task_struct *task, unsigned long sp);

// Resumes a faulting kernel access at its exception-table fix-up.
bool mips_fixup_exception(trap_frame *regs);

// Fault codes the handlers send.
#define FPE_INTDIV 1
#define FPE_INTOVF 2
#define FPE_FLTDIV 3
#define FPE_FLTOVF 4
#define FPE_FLTUND 5
#define FPE_FLTRES 6
#define FPE_FLTINV 7
#define BUS_ADRERR 2
#define SEGV_MAPERR 1
#define SEGV_ACCERR 2

// A fault signal for the current task: a signal of the fault class with
// `code` and the faulting address, or (code < 0) a plain kernel signal. The
// signal core delivers it once it is part of the image; until then the
// stand-in below takes it.
void mips_force_sig(int sig, int code, u32 addr);

// Stand-ins: a test harness may take fault signals and the exit of a task
// that oopsed here. Without one a fault signal is fatal (no signal core
// can deliver it yet) and an oopsed task ends through do_exit.
extern void (*mips_signal_hook)(int sig, int code, u32 addr);
extern void (*mips_exit_hook)(int code);
