// Core dumps: the dump of a process killed by a core-dumping signal, the
// output primitives every core writer uses, and the ELF core writer.
#pragma once
#include <veska/compiler.h>
#include <veska/completion.h>
#include <veska/types.h>

struct cred;
struct file;
struct siginfo;
struct task_struct;
struct trap_frame;
struct usermodehelper_request;

// One dump; on the dumping task's stack.
struct core_params {
  const siginfo *siginfo;
  trap_frame *regs;
  file *file;
  // The most bytes that may be written: RLIMIT_CORE, or unlimited for a pipe.
  unsigned long limit;
  // The address space's flags when the dump began, so one dump sees one
  // filter even when /proc changes it meanwhile.
  unsigned long mm_flags;
  s64 written;
};

// A task that stopped for the dump; on that task's stack while it waits.
struct core_thread {
  task_struct *task;
  core_thread *next;
};

// Attached to the address space while a dump runs: exiting sharers queue
// after the dumper entry and sleep until the dump is over.
struct core_state {
  int nr_threads;  // still to stop; the last one completes startup
  core_thread dumper;
  completion startup;
};

// The dumpable modes (address-space flags bits 0-1).
constexpr int SUID_DUMP_DISABLE = 0, SUID_DUMP_USER_MODE = 1, SUID_DUMP_ROOT = 2;
// The dump filter: bits 2-10 of the address-space flags.
constexpr unsigned long MMF_DUMP_ANON_PRIVATE = 0x4, MMF_DUMP_ANON_SHARED = 0x8, MMF_DUMP_MAPPED_PRIVATE = 0x10;
constexpr unsigned long MMF_DUMP_MAPPED_SHARED = 0x20, MMF_DUMP_ELF_HEADERS = 0x40;
constexpr unsigned long MMF_DUMP_HUGETLB_PRIVATE = 0x80, MMF_DUMP_HUGETLB_SHARED = 0x100;

constexpr int CORENAME_MAX_SIZE = 128;
extern char core_pattern[CORENAME_MAX_SIZE];
extern int core_uses_pid;
extern unsigned int core_pipe_limit;

// The expanded core name while it is built.
struct core_name {
  char *corename;
  int used, size;
};

void do_coredump(const siginfo *info);
[[nodiscard]] int dump_emit(core_params *cprm, const void *addr, int nr);
[[nodiscard]] int dump_skip(core_params *cprm, size_t nr);
[[nodiscard]] int dump_align(core_params *cprm, int align);
bool core_dump_interrupted();

[[nodiscard]] int core_name_grow(core_name *cn, size_t size);
[[nodiscard]] __printf(2, 3) int core_name_append(core_name *cn, const char *fmt, ...);
[[nodiscard]] __printf(2, 3) int core_name_append_escaped(core_name *cn, const char *fmt, ...);
// Builds the name from the pattern into cn; 1 when it is a pipe command,
// 0 for a file name, negative on error. cn->corename is the caller's to free.
[[nodiscard]] int format_corename(core_name *cn, core_params *cprm);
[[nodiscard]] int core_pipe_helper_setup(usermodehelper_request *info, cred *new_cred);
int core_zap_process(task_struct *start, int exit_code, int flags);
// The exit path's part: a task leaving an address space that is being
// dumped stops on the dumper's list until the dump is over.
void coredump_exit_wait(task_struct *tsk);

// The ELF core writer.
struct memelfnote {
  const char *name;
  int type;
  unsigned int datasz;
  void *data;
};
int elf_note_size(const memelfnote *en);
[[nodiscard]] int elf_write_note(const memelfnote *en, core_params *cprm);
int elf_write_core(core_params *cprm);
// One mapping's dump size under the filter (exposed for the self-tests).
struct vm_area_struct;
unsigned long vma_dump_size(vm_area_struct *m, unsigned long mm_flags);
