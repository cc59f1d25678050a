// Boot options and the command line of start-up.
//
// The boot-option table is one array, in the order its rows are matched:
// several options share a prefix ("root=" before "ro", "init=" before
// "initcall_blacklist=" is not a prefix of it, ...), so the order is part of
// what the command line means. A row without a handler is an option whose
// owner is not part of the kernel: the main pass reports it as obsolete.
#pragma once
#include <veska/types.h>

#define COMMAND_LINE_SIZE 4096

struct boot_option {
  const char *text;  // options that take a value end in '='
  int (*handler)(char *value);
  int early;  // handled by the early pass (whole-name match) instead of the main pass
};
#if !defined(VESKA_HOST)
static_assert(sizeof(boot_option) == 12);
#endif

extern "C" const boot_option __setup_start[], __setup_end[];

// The command line as the architecture assembled it (what "Kernel command
// line:" shows).
extern char boot_cmdline[COMMAND_LINE_SIZE];

// The first program's argument and environment vectors: 32 words each, plus
// the word that overflowed and the terminating NULL.
#define MAX_INIT_ARGS 32
#define MAX_INIT_ENVS 32
extern const char *init_argv[MAX_INIT_ARGS + 2];
extern const char *init_envp[MAX_INIT_ENVS + 2];
extern const char *init_command;    // "init="
extern const char *rdinit_command;  // "rdinit="
// Set when one of the vectors overflowed: "init" or "env", and the word.
extern const char *boot_vars_overflow_kind;
extern const char *boot_vars_overflow_word;

extern int reset_devices;
// Set by the platform before the scheduler clock starts; called once then.
extern void (*late_time_init_hook)();

// The early pass over boot_cmdline; later calls do nothing.
void early_param_parse_once();
// Runs the early options found in `text` (modified in place).
void early_options_parse(char *text);
// The main pass of start-up over the architecture's copy of the command
// line, then the first program's arguments after "--".
void boot_options_main_pass(char *command_line);

// The handlers the parser calls for words that are no parameter.
int early_option_handle(char *param, char *value, const char *doing, void *arg);
int boot_option_unknown(char *param, char *value, const char *doing, void *arg);
int init_arg_set(char *param, char *value, const char *doing, void *arg);
// Puts back the '=' the parser replaced, so `param` spans name=value again.
void boot_option_repair(char *param, char *value);

// The table walks behind the handlers above, over any table.
void boot_option_table_early(const boot_option *first, const boot_option *last, char *param, char *value);
bool boot_option_table_main(const boot_option *first, const boot_option *last, char *word);

// ---------------------------------------------------------------------------
// Initcalls: every component's registration function, run by the init
// thread level by level once the core services exist. Within a level they
// run in link order; only the level boundaries are fixed. The early ones
// run before level 0.
typedef int (*initcall_t)();

#define __define_initcall(fn, id)                                          \
  __section(".initcall" #id ".init") __used static const initcall_t        \
      __initcall_##fn##id = fn

#define early_initcall(fn) __define_initcall(fn, early)
#define pure_initcall(fn) __define_initcall(fn, 0)
#define core_initcall(fn) __define_initcall(fn, 1)
#define core_initcall_sync(fn) __define_initcall(fn, 1s)
#define postcore_initcall(fn) __define_initcall(fn, 2)
#define postcore_initcall_sync(fn) __define_initcall(fn, 2s)
#define arch_initcall(fn) __define_initcall(fn, 3)
#define arch_initcall_sync(fn) __define_initcall(fn, 3s)
#define subsys_initcall(fn) __define_initcall(fn, 4)
#define subsys_initcall_sync(fn) __define_initcall(fn, 4s)
#define fs_initcall(fn) __define_initcall(fn, 5)
#define fs_initcall_sync(fn) __define_initcall(fn, 5s)
#define rootfs_initcall(fn) __define_initcall(fn, rootfs)
#define device_initcall(fn) __define_initcall(fn, 6)
#define device_initcall_sync(fn) __define_initcall(fn, 6s)
#define late_initcall(fn) __define_initcall(fn, 7)
#define late_initcall_sync(fn) __define_initcall(fn, 7s)

// The table in start-up data: the early entries from __initcall_start,
// level n from __initcallN_start, level 7 ending at __initcall_end.
extern "C" const initcall_t __initcall_start[], __initcall0_start[], __initcall1_start[], __initcall2_start[],
    __initcall3_start[], __initcall4_start[], __initcall5_start[], __initcall6_start[], __initcall7_start[],
    __initcall_end[];

// "initcall_debug": report every initcall with its result and duration.
extern bool initcall_debug;
// Runs one initcall, repairing preemption and interrupt state it left
// unbalanced; returns its result.
int initcall_run_one(initcall_t fn);
// The level passes of the init thread, each after applying that level's
// parameters from a fresh copy of saved_cmdline in initcall_cmdline.
void initcall_levels_run();
// The lasting copy of the boot command line and the buffer the level
// passes parse (both the length of boot_cmdline).
extern char *saved_cmdline;
extern char *initcall_cmdline;
// The command line as built in, before the boot loader's is added.
extern char *static_cmdline;
void initcalls_early_run();

// Where start-up is: booting until the first program is started.
enum { SYSTEM_BOOTING = 0, SYSTEM_RUNNING = 1 };
extern int system_state;

// The start-up steps of the task and scheduler code.
void init_task_boot_setup();
void boot_processor_id_setup();
// Creates the init thread (pid 1) and "kthreadd" (pid 2) and makes the
// boot task the idle task; never returns.
__noreturn void boot_spawn_first_threads();
int init_thread_main(void *unused);
