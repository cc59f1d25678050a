// Who may look into or take hold of another task: the access check shared
// by process-memory access, futexes and the process files.
#pragma once
#include <veska/types.h>

struct task_struct;

// Access modes: what is asked (read, attach), whether a refusal goes
// unaudited, and which of the caller's identities counts (exactly one of
// the two credential modes).
constexpr unsigned int PTRACE_MODE_READ = 0x01;
constexpr unsigned int PTRACE_MODE_ATTACH = 0x02;
constexpr unsigned int PTRACE_MODE_NOAUDIT = 0x04;
constexpr unsigned int PTRACE_MODE_FSCREDS = 0x08;
constexpr unsigned int PTRACE_MODE_REALCREDS = 0x10;

// True when the current task may access task in mode.
[[nodiscard]] bool ptrace_access_allowed(task_struct *task, unsigned int mode);

struct siginfo;
struct list_head;

// The ptrace word of a task: bit 0 traced, bit 16 attached by seizing, the
// tracer's options shifted up by three.
constexpr unsigned int PT_PTRACED = 0x00000001;
constexpr unsigned int PT_SEIZED = 0x00010000;
constexpr unsigned int PT_OPT_FLAG_SHIFT = 3;

// Requests.
enum : long {
  PTRACE_TRACEME = 0, PTRACE_PEEKTEXT = 1, PTRACE_PEEKDATA = 2, PTRACE_PEEKUSR = 3, PTRACE_POKETEXT = 4,
  PTRACE_POKEDATA = 5, PTRACE_POKEUSR = 6, PTRACE_CONT = 7, PTRACE_KILL = 8, PTRACE_SINGLESTEP = 9,
  PTRACE_GETREGS = 12, PTRACE_SETREGS = 13, PTRACE_GETFPREGS = 14, PTRACE_SETFPREGS = 15, PTRACE_ATTACH = 16,
  PTRACE_DETACH = 17, PTRACE_OLDSETOPTIONS = 21, PTRACE_SYSCALL = 24, PTRACE_GET_THREAD_AREA = 25,
  PTRACE_GET_WATCH_REGS = 208, PTRACE_SET_WATCH_REGS = 209,
  PTRACE_SETOPTIONS = 0x4200, PTRACE_GETEVENTMSG = 0x4201, PTRACE_GETSIGINFO = 0x4202,
  PTRACE_SETSIGINFO = 0x4203, PTRACE_GETREGSET = 0x4204, PTRACE_SETREGSET = 0x4205, PTRACE_SEIZE = 0x4206,
  PTRACE_INTERRUPT = 0x4207, PTRACE_LISTEN = 0x4208, PTRACE_PEEKSIGINFO = 0x4209, PTRACE_GETSIGMASK = 0x420a,
  PTRACE_SETSIGMASK = 0x420b, PTRACE_SECCOMP_GET_FILTER = 0x420c,
};

// Options and the events they enable.
constexpr unsigned int PTRACE_O_TRACESYSGOOD = 0x01, PTRACE_O_TRACEFORK = 0x02, PTRACE_O_TRACEVFORK = 0x04,
                       PTRACE_O_TRACECLONE = 0x08, PTRACE_O_TRACEEXEC = 0x10, PTRACE_O_TRACEVFORKDONE = 0x20,
                       PTRACE_O_TRACEEXIT = 0x40, PTRACE_O_TRACESECCOMP = 0x80, PTRACE_O_EXITKILL = 1u << 20,
                       PTRACE_O_SUSPEND_SECCOMP = 1u << 21;
constexpr unsigned int PTRACE_O_MASK = 0xff | PTRACE_O_EXITKILL;
enum : int {
  PTRACE_EVENT_FORK = 1, PTRACE_EVENT_VFORK = 2, PTRACE_EVENT_CLONE = 3, PTRACE_EVENT_EXEC = 4,
  PTRACE_EVENT_VFORK_DONE = 5, PTRACE_EVENT_EXIT = 6, PTRACE_EVENT_SECCOMP = 7, PTRACE_EVENT_STOP = 128,
};

bool ptrace_event_enabled(const task_struct *t, int event);

// The generic requests on a child the caller traces and has frozen.
long ptrace_generic_request(task_struct *child, long request, u32 addr, u32 data);
// One word of the child's memory to the user word at data, or data into it.
int ptrace_peek_word(task_struct *child, u32 addr, u32 data);
int ptrace_poke_word(task_struct *child, u32 addr, u32 data);
// Link bookkeeping, with interrupts off (the task-list lock).
void ptrace_link_tracer(task_struct *child, task_struct *tracer);
void ptrace_unlink_tracee(task_struct *child);
bool ptrace_detach_release(task_struct *tracer, task_struct *child);
void ptrace_exit_tracer(task_struct *tracer, list_head *dead);

// The tracee side: a stop for the tracer with a trap of exit_code
// (SIGTRAP with the event number in bits 8-15), and the stop itself.
void ptrace_report_trap(int exit_code);
void ptrace_stop_for_trace(int exit_code, int why, bool clear_code, siginfo *info);
// Reports event with message when the tracer asked for it; an exec of a
// tracee attached the classic way without the exec option sends SIGTRAP.
void ptrace_event(int event, unsigned long message);
// The trace event a new child of clone_flags reports, or 0; and the child's
// start under the same tracer.
int ptrace_fork_event(unsigned long clone_flags, int exit_signal);
void ptrace_init_child(task_struct *child);

// The architecture's requests, falling back to the generic ones.
long mips_ptrace_arch_request(task_struct *child, long request, u32 addr, u32 data);
void mips_ptrace_stop_watch(task_struct *child);

// A register set of the architecture's view, addressed by note type.
struct user_regset {
  unsigned int n, size, align, core_note_type;
  // pos and count in bytes; exactly one of kbuf and ubuf is used.
  int (*get)(task_struct *t, const user_regset *rs, unsigned int pos, unsigned int count, void *kbuf, u32 ubuf);
  int (*set)(task_struct *t, const user_regset *rs, unsigned int pos, unsigned int count, const void *kbuf,
             u32 ubuf);
};
struct user_regset_view {
  const char *name;
  const user_regset *regsets;
  unsigned int n;
  u16 e_machine;
};
const user_regset_view *task_user_regset_view(task_struct *task);
