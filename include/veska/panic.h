// The last-resort services: panic, the oops hooks around a fatal-exception
// report, the taint mask and the warning reporter behind the WARN macros.
#pragma once
#include <veska/compiler.h>
#include <veska/types.h>

struct atomic_notifier_head;

// Stops the system: prints "Kernel panic - not syncing: ...", calls the panic
// notifiers and log dumpers, flushes the consoles and restarts after
// `panic_timeout` seconds (never when it is 0, at once when negative).
__noreturn __printf(1, 2) void panic(const char *fmt, ...);

// Seconds before the restart after a panic ("panic", default 1).
extern int panic_timeout;
// The count-down's wait, called with interrupts off: `ms` milliseconds of
// the processor's counter, idling until its compare match (the compare
// register is taken over), or a delay loop where that cannot work.
void panic_timer_wait_ms(int ms);
// A fatal exception in a task panics instead of killing it (default 1;
// boot option "oops=panic").
extern int panic_on_oops;
// A warning report panics (default 0).
extern int panic_on_warn;
// Seconds to stall after an oops report (default 0).
extern int pause_on_oops;
// Set by "crash_kexec_post_notifiers"; nothing else reads it.
extern bool crash_kexec_post_notifiers;
// LED blinking while a panic waits: called with state 1/0, returns the
// milliseconds it spent. Unset means none.
extern long (*panic_blink)(int state);
// Called with event 0 and the message text on a panic.
extern atomic_notifier_head panic_notifier_list;

// Taint bits. The mask only ever gains bits until the next boot.
enum : unsigned {
  TAINT_FORCED_MODULE = 1,
  TAINT_CPU_UNSUPPORTED = 2,
  TAINT_FORCED_RMMOD = 3,
  TAINT_MACHINE_CHECK = 4,
  TAINT_BAD_PAGE = 5,
  TAINT_USER = 6,
  TAINT_DIE = 7,
  TAINT_OVERRIDDEN_TABLE = 8,
  TAINT_WARN = 9,
  TAINT_CRAP = 10,
  TAINT_FIRMWARE_WORKAROUND = 11,
  TAINT_OOT_MODULE = 12,
  TAINT_UNSIGNED_MODULE = 13,
  TAINT_SOFTLOCKUP = 14,
  TAINT_LIVEPATCH = 15,
};

// The second argument of add_taint: whether lock state is still reliable.
enum : int { LOCKDEP_STILL_OK = 0, LOCKDEP_NOW_UNRELIABLE = 1 };

void add_taint(unsigned int flag, int lockdep_ok);
int test_taint(unsigned int flag);
// The whole taint mask.
unsigned long get_taint();
unsigned long taint_mask_get();
// "Not tainted", or "Tainted: " and one letter or blank per taint bit; a
// static buffer.
const char *taint_flags_text();

// Bracket a fatal-exception report: lock debugging off and the oops pause
// on entry; the pause, the end-of-trace line and the "oops" log dump on exit.
void oops_enter_hook();
void oops_exit_hook();
// Advances the 64-bit oops id (random at first use) and prints
// "---[ end trace %016llx ]---".
void oops_end_marker_print();
// Late start-up: draws the first oops id.
int oops_id_init();

// The warning reports behind WARN*: file is the source path, taint the bit
// to set (TAINT_WARN for the plain forms).
void warn_slowpath_fmt(const char *file, int line, const char *fmt, ...) __printf(3, 4);
void warn_slowpath_fmt_taint(const char *file, int line, unsigned taint, const char *fmt, ...) __printf(4, 5);
void warn_slowpath_null(const char *file, int line);

// Functions built with the stack protector compare their canary with this
// word on return and call __stack_chk_fail when it changed.
extern "C" unsigned long __stack_chk_guard;
extern "C" __noreturn void __stack_chk_fail();

// Boot options.
int oops_option(char *value);
int crash_kexec_post_notifiers_option(char *value);
