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
