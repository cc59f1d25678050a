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
