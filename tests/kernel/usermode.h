// Running a few instructions in user mode, or a kernel function on a stack
// of its own, from a self-test: before the memory manager and the process
// core exist, the program lives in one page mapped by a wired TLB entry,
// and a fault signal or an oops ends the run instead of the task. A system
// call of the program may sleep: the task lives on the run's stack meanwhile.
#pragma once
#include <veska/types.h>
#include <mips/ptrace.h>

// The user page, its scratch data and the top of its stack. The page after
// it is mapped but invalid, so every access there faults.
constexpr u32 UM_BASE = 0x00400000;
constexpr u32 UM_DATA = UM_BASE + 0xc00;
constexpr u32 UM_STACK = UM_BASE + 0xf80;
constexpr u32 UM_BAD = UM_BASE + 0x1000;
constexpr u32 UM_CODE_MAX = 0xc00;

// A user program: assembly placed between two labels and copied to UM_BASE.
// It must be position independent; "UM_EXIT" ends it normally.
#define UM_EXIT "break 0x3ff\n"
#define UM_PROGRAM(name, body)                                                                     \
  extern "C" const u32 um_##name##_start[], um_##name##_end[];                                    \
  __asm__(".pushsection .rodata.um_" #name ", \"a\"\n\t.align 2\n\t.set push\n\t.set noreorder\n" \
          "\t.set noat\n\t.set mips32r2\num_" #name "_start:\n" body "\num_" #name "_end:\n"       \
          "\t.set pop\n\t.popsection\n")
#define UM_CODE(name) um_##name##_start, um_##name##_end

enum class um_end {
  exited,     // reached UM_EXIT (or the kernel function returned)
  signalled,  // a handler sent it a signal
  died,       // an oops ended it
};

struct um_result {
  um_end how;
  int sig;   // signalled: the signal; died: the exit code
  int code;  // fault code of the signal, -1 for a plain one
  u32 addr;  // fault address of the signal
  trap_frame regs;  // the user frame when a user program ended
};

struct um_setup {
  u32 regs[32];      // initial registers; sp 0 means UM_STACK
  u32 thread_flags;  // of the run's thread record
  u32 tls;
  u32 stack[8];      // written at sp .. sp + 28 when sp lies in the user page
};

um_result um_run(const u32 *start, const u32 *end, const um_setup *setup = nullptr);
// The same with `bytes` of data copied to UM_DATA before the run.
um_result um_run_with_data(const u32 *start, const u32 *end, const um_setup *setup, const void *data, u32 bytes);
// Runs fn(arg) in kernel mode, as a kernel thread of its own would.
um_result um_kernel_run(void (*fn)(void *), void *arg);
// Runs a program already placed in the address space mm, from entry, with
// the kernel's own TLB and page-fault handlers; setup's sp is used as is.
struct mm_struct;
um_result um_run_mm(mm_struct *mm, u32 entry, const um_setup *setup);

// The user page as the kernel sees it (cached alias).
u32 *um_word(u32 uaddr);
// Faults that went to an exception-table fix-up during the last run.
extern u32 um_fixups;
// The thread record of the runs.
struct thread_info;
thread_info *um_thread_info();

static inline bool um_exited(const um_result &r) { return r.how == um_end::exited; }
// Prints how a run ended, as a TAP comment.
void um_report(const um_result &r);
#define ASSERT_EXITED(r)                                                                           \
  do {                                                                                             \
    if (!um_exited(r)) um_report(r);                                                               \
    ASSERT_TRUE(um_exited(r));                                                                     \
  } while (0)
