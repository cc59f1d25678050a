// printk and its level markers.
//
// A message may begin with KERN_SOH and a level character: '0' emergency ...
// '7' debug, or 'd' for the default message level. There is no continuation
// marker: a message that does not end with a newline is continued by the
// next message that carries no level marker, so KERN_CONT is empty and
// pr_cont() is a plain printk of the fragment.
#pragma once
#include <veska/types.h>
#include <stdarg.h>

#define KERN_SOH "\001"
#define KERN_SOH_ASCII '\001'
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define KERN_DEFAULT KERN_SOH "d"
#define KERN_CONT ""

// Levels passed to vprintk_emit. -1 takes the level from the text (or the
// default message level); -2 is the scheduler's: store only, leave the
// console lock alone.
#define LOGLEVEL_SCHED -2
#define LOGLEVEL_DEFAULT -1
#define LOGLEVEL_EMERG 0
#define LOGLEVEL_ALERT 1
#define LOGLEVEL_CRIT 2
#define LOGLEVEL_ERR 3
#define LOGLEVEL_WARNING 4
#define LOGLEVEL_NOTICE 5
#define LOGLEVEL_INFO 6
#define LOGLEVEL_DEBUG 7

// The four values of the "printk" sysctl, in its order. Records with a
// level below console_level reach the consoles ("loglevel", "quiet",
// "debug" set it at boot); minimum_console_level is the floor syslog may
// lower it to. The sysctl reads and writes them as one vector.
extern int console_printk[4];
// kernel.printk_delay: milliseconds to wait after each message.
extern int printk_delay_msec;
extern int &console_level;
extern int &default_message_level;
extern int &minimum_console_level;
extern int &default_console_level;

// "printk.time": time prefix in plain renderings. "printk.ignore_loglevel":
// consoles print every record whatever its level.
extern bool printk_time;
extern bool printk_ignore_loglevel;

// Raised while an oops or panic report is printed: printk then forces its
// locks open instead of dropping a re-entered message.
extern int oops_in_progress;

__printf(1, 2) int printk(const char *fmt, ...);
__printf(1, 0) int vprintk(const char *fmt, va_list args);
__printf(1, 0) int vprintk_default(const char *fmt, va_list args);
// Stores one message with an explicit facility, level and dictionary (a run
// of NUL-terminated key=value strings); returns the text bytes stored.
__printf(5, 0) int vprintk_emit(int facility, int level, const char *dict, size_t dict_len, const char *fmt,
                                va_list args);
__printf(5, 6) int printk_emit(int facility, int level, const char *dict, size_t dict_len, const char *fmt, ...);
// For callers that must not take the console lock (the scheduler with its
// run-queue held): the record is stored and the consoles are flushed later.
__printf(1, 2) int printk_defer(const char *fmt, ...);

// The kernel-wide rate limit shared by all callers ("printk_ratelimit",
// "printk_ratelimit_burst"): true when the caller may print.
bool __printk_ratelimit(const char *func);
extern struct ratelimit_window printk_ratelimit_state;
#define printk_ratelimit() __printk_ratelimit(__func__)
// True when more than `interval_msecs` passed since *caller_jiffies (or it is
// 0); then records the current tick count there.
bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs);

// The lines that identify the CPU, task, taint and build ahead of a stack
// or register dump; each line starts with `log_lvl` (a level marker).
void print_dump_info_line(const char *log_lvl);
// The identification line and the caller's stack trace.
void dump_stack();
// Counts a failure report in (non-zero) or out (0); the last one out
// unblanks the consoles and wakes the log's readers.
void oops_in_progress_set(int yes);
void print_dump_task_line(const char *log_lvl);
// The "Hardware name:" shown by print_dump_info_line (at most 127 bytes).
__printf(1, 2) void dump_hardware_name_set(const char *fmt, ...);

// Wakes the log readers from a context where that is safe.
void printk_wake_readers_deferred();

// Installs the larger ring asked for by "log_buf_len" (0 during start-up).
void log_buf_setup(int early);

// Boot options of the log, named in the boot-option table.
int log_buf_len_option(char *value);
int ignore_loglevel_option(char *value);

#define pr_emerg(fmt, ...) printk(KERN_EMERG fmt, ##__VA_ARGS__)
#define pr_alert(fmt, ...) printk(KERN_ALERT fmt, ##__VA_ARGS__)
#define pr_crit(fmt, ...) printk(KERN_CRIT fmt, ##__VA_ARGS__)
#define pr_err(fmt, ...) printk(KERN_ERR fmt, ##__VA_ARGS__)
#define pr_warn(fmt, ...) printk(KERN_WARNING fmt, ##__VA_ARGS__)
#define pr_notice(fmt, ...) printk(KERN_NOTICE fmt, ##__VA_ARGS__)
#define pr_info(fmt, ...) printk(KERN_INFO fmt, ##__VA_ARGS__)
#define pr_cont(fmt, ...) printk(KERN_CONT fmt, ##__VA_ARGS__)
#define pr_debug(fmt, ...) ((void)0)
