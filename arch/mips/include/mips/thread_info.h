// The thread record at the base of every 8 KiB kernel stack, the thread-flag
// bits, and the architecture's switch state of a task. In kernel mode gp
// points at the running task's record; from any kernel stack pointer it is
// found by clearing the low 13 bits.
#pragma once
#include <mips/asm-offsets.h>

// Thread-flag bit numbers.
#define TIF_SIGPENDING 1
#define TIF_NEED_RESCHED 2
#define TIF_RESTORE_SIGMASK 9  // restore the saved mask after a handler frame or none
#define TIF_NOTIFY_RESUME 5
#define TIF_UPROBE 6
#define TIF_USEDFPU 16
#define TIF_MEMDIE 18  // chosen by the out-of-memory killer: may use the reserves
#define TIF_FIXADE 20  // emulate unaligned accesses of this user task
#define TIF_LOGADE 21  // and log them
#define TIF_LOAD_WATCH 25
#define TIF_32BIT_FPREGS 27
#define TIF_HYBRID_FPREGS 28
#define TIF_USEDMSA 29
#define TIF_MSA_CTX_LIVE 30
#define TIF_SYSCALL_TRACE 31

// Work that the return to user mode must do before it restores the frame.
#define _TIF_WORK_MASK 0x00000066
// Work the system-call entry and exit look for: tracing, plus the audit,
// secure-computing, context-tracking and tracepoint bits (never set here).
#define _TIF_WORK_SYSCALL_ENTRY 0x84080018
#define _TIF_WORK_SYSCALL_EXIT 0x84080008
#define _TIF_ALLWORK_MASK 0x8408006e

// Address limits: the address bits a user-memory access must not have set.
#define USER_ADDR_LIMIT 0x80000000
#define KERNEL_ADDR_LIMIT 0

#ifndef __ASSEMBLY__
#include <veska/types.h>
#include <mips/bootinfo.h>
#include <stddef.h>

struct task_struct;
struct trap_frame;

struct thread_info {
  task_struct *task;
  // Changed with load-linked/store-conditional wherever an interrupt or
  // another task may change them at the same time.
  u32 flags;
  u32 tp_value;  // user TLS pointer, what RDHWR $29 returns
  u32 cpu;
  s32 preempt_count;
  u32 addr_limit;
  trap_frame *regs;  // frame of the interrupt being handled
  u32 syscall;       // number the trace hook saw
};

static_assert(sizeof(thread_info) == TI_SIZE);
static_assert(offsetof(thread_info, task) == TI_TASK);
static_assert(offsetof(thread_info, flags) == TI_FLAGS);
static_assert(offsetof(thread_info, tp_value) == TI_TP_VALUE);
static_assert(offsetof(thread_info, cpu) == TI_CPU);
static_assert(offsetof(thread_info, preempt_count) == TI_PREEMPT_COUNT);
static_assert(offsetof(thread_info, addr_limit) == TI_ADDR_LIMIT);
static_assert(offsetof(thread_info, regs) == TI_REGS);
static_assert(offsetof(thread_info, syscall) == TI_SYSCALL);

// gp holds the running thread's record. Read as a register variable, not
// through inline assembly: an access is then one load off gp, and the
// delay-slot filler may move it (it takes nothing across inline assembly).
register thread_info *gp_thread_info __asm__("$28");

static __always_inline thread_info *current_thread_info() { return gp_thread_info; }

// The thread record of the kernel stack that `sp` lies in.
static inline thread_info *stack_thread_info(u32 sp) {
  return (thread_info *)(uintptr_t)(sp & ~(u32)THREAD_MASK);
}

// A task that entered from user mode has its frame at this fixed place.
static inline trap_frame *thread_user_frame(thread_info *ti) {
  return (trap_frame *)((char *)ti + THREAD_SIZE - KERNEL_STACK_RESERVE - TF_SIZE);
}

static inline void thread_flag_set(thread_info *ti, unsigned bit) {
  u32 tmp;
  __asm__ __volatile__("1: ll %0, %1\n\t"
                       "or %0, %0, %2\n\t"
                       "sc %0, %1\n\t"
                       "beqz %0, 1b\n\t"
                       : "=&r"(tmp), "+m"(ti->flags)
                       : "r"(1u << bit)
                       : "memory");
}

static inline void thread_flag_clear(thread_info *ti, unsigned bit) {
  u32 tmp;
  __asm__ __volatile__("1: ll %0, %1\n\t"
                       "and %0, %0, %2\n\t"
                       "sc %0, %1\n\t"
                       "beqz %0, 1b\n\t"
                       : "=&r"(tmp), "+m"(ti->flags)
                       : "r"(~(1u << bit))
                       : "memory");
}

// Clears the bit and says whether it was set, as one atomic step.
static inline bool thread_flag_test_and_clear(thread_info *ti, unsigned bit) {
  u32 tmp, old;
  __asm__ __volatile__("1: ll %1, %2\n\t"
                       "and %0, %1, %3\n\t"
                       "sc %0, %2\n\t"
                       "beqz %0, 1b\n\t"
                       : "=&r"(tmp), "=&r"(old), "+m"(ti->flags)
                       : "r"(~(1u << bit))
                       : "memory");
  return old & (1u << bit);
}

static inline bool thread_flag_test(const thread_info *ti, unsigned bit) {
  return READ_ONCE(ti->flags) & (1u << bit);
}

static inline void set_thread_flag(unsigned bit) { thread_flag_set(current_thread_info(), bit); }
static inline void clear_thread_flag(unsigned bit) { thread_flag_clear(current_thread_info(), bit); }
static inline bool test_thread_flag(unsigned bit) { return thread_flag_test(current_thread_info(), bit); }

// The address limit of the running thread, and a scope that lifts it so the
// kernel's user-access routines may read kernel memory (register dumps of
// kernel frames, emulation of kernel accesses).
static inline u32 get_addr_limit() { return current_thread_info()->addr_limit; }
static inline void set_addr_limit(u32 limit) { current_thread_info()->addr_limit = limit; }

struct [[nodiscard]] addr_limit_guard {
  u32 saved;
  explicit addr_limit_guard(u32 limit) : saved(get_addr_limit()) { set_addr_limit(limit); }
  ~addr_limit_guard() { set_addr_limit(saved); }
  addr_limit_guard(const addr_limit_guard &) = delete;
  addr_limit_guard &operator=(const addr_limit_guard &) = delete;
};

// The architecture's share of a task: what a context switch keeps, the
// floating-point and DSP images, the watch registers and the last fault.
struct mips_thread_state {
  u32 reg16, reg17, reg18, reg19, reg20, reg21, reg22, reg23;  // s0-s7
  u32 reg29;                                                   // sp
  u32 reg30;                                                   // fp (s8)
  u32 reg31;                                                   // ra: where it resumes
  u32 cp0_status;
  // Kept for the emulator and signal frames; no hardware FPU is used.
  struct {
    u64 fpr[32];
    u32 fcr31;
  } fpu;
  struct {
    u32 dspr[6];  // hi and lo of accumulators 1-3
    u32 dspcontrol;
  } dsp;
  struct {
    u32 watchlo[8];
    u32 watchhi[8];
  } watch;
  u32 cp0_badvaddr;  // last bad virtual address
  u32 cp0_baduaddr;  // last bad user address
  u32 error_code;
  u32 trap_nr;  // Cause exception code of the last trap
};

static_assert(offsetof(mips_thread_state, reg16) == THREAD_S0);
static_assert(offsetof(mips_thread_state, reg23) == THREAD_S7);
static_assert(offsetof(mips_thread_state, reg29) == THREAD_SP);
static_assert(offsetof(mips_thread_state, reg30) == THREAD_FP);
static_assert(offsetof(mips_thread_state, reg31) == THREAD_RA);
static_assert(offsetof(mips_thread_state, cp0_status) == THREAD_STATUS);

extern "C" {
// Saves the running context into `prev`, loads `next` (whose thread record is
// `next_ti`) and continues where `next` last switched away, or at its first
// return address. Returns `prev` in the context that is resumed. Called with
// interrupts off.
mips_thread_state *mips_switch_context(mips_thread_state *prev, mips_thread_state *next,
                                       thread_info *next_ti);
}

struct trap_frame;
// Prepares the user frame of a freshly executed program.
void mips_enter_user_program(trap_frame *regs, u32 pc, u32 sp);

// The architecture part of fork, clone and kernel-thread creation: the
// child's first frame and switch state. `usp_or_fn` is the new user stack
// (0: the parent's) or, for a kernel thread, its function; `arg` the
// function's argument. Returns 0.
int mips_thread_setup_child(unsigned long clone_flags, unsigned long usp_or_fn, unsigned long arg, task_struct *p);
// Saves the live DSP accumulators and control of the running task t.
void mips_dsp_save(task_struct *t);
// Copies the whole task record for fork, after saving live DSP state.
int mips_task_dup(task_struct *dst, task_struct *src);
// The scheduler function's frame as found at boot: where a sleeping task's
// return address into its caller lies (pc_offset words above its saved sp,
// -1 when unknown).
struct sched_frame_info {
  u32 func;
  u32 func_size;
  u32 frame_size;
  int pc_offset;
};
extern sched_frame_info schedule_frame_info;
int mips_sched_frame_analyse();
// Where a switched-out task resumes: the fork return of one that never ran,
// else the return address the scheduler's frame saved (0 when unknown).
unsigned long mips_thread_resume_pc(const task_struct *task);
// What a sleeping task waits in; 0 for none, the current task, a running
// task or one without a stack.
unsigned long mips_task_wchan(const task_struct *task);
// The new program's stack top: lowered by up to 4095 random bytes unless
// the personality or the setting forbids it, then aligned to 8.
unsigned long mips_stack_top_random(unsigned long sp);
// The prctl FP mode: PR_FP_MODE_FR and PR_FP_MODE_FRE. Setting other bits
// gives -EOPNOTSUPP; the mode applies to every thread of the task's group.
#define PR_FP_MODE_FR 0x1
#define PR_FP_MODE_FRE 0x2
int mips_fp_mode_get(const task_struct *task);
int mips_fp_mode_set(task_struct *task, unsigned long value);
extern "C" void _save_fp(task_struct *task);
// The architecture's steps of exit and exec (nothing to do here).
void mips_thread_exit_hook();
void mips_thread_exec_hook();
#endif
