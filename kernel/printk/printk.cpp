// printk: format a message, take its level, join the fragments of one line
// and store the result in the log ring; then whoever can take the console
// lock prints what is pending.
//
// A line printed in fragments is collected in the pending line until it
// ends, so it becomes one record. Each fragment already goes to the
// consoles as it arrives, which is why the record may carry REC_NOCONSOLE.
#include "internal.h"

#include <veska/compile.h>
#include <veska/console.h>
#include <veska/delay.h>
#include <veska/init.h>
#include <veska/irq_work.h>
#include <veska/jiffies.h>
#include <veska/kernel.h>
#include <veska/moduleparam.h>
#include <veska/panic.h>
#include <veska/ratelimit.h>
#include <veska/sched.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <mips/thread_info.h>

int console_printk[4] = {7, 4, 1, 7};
int &console_level = console_printk[0];
int &default_message_level = console_printk[1];
int &minimum_console_level = console_printk[2];
int &default_console_level = console_printk[3];

bool printk_time = true;
bool printk_ignore_loglevel;
MODULE_PARAM("printk.time", printk_time, bool, 0644);
MODULE_PARAM("printk.ignore_loglevel", printk_ignore_loglevel, bool, 0644);

// sysctl kernel.printk_delay: milliseconds to busy-wait per message.
int printk_delay_msec;

// The rate limit shared by every printk_ratelimit() caller: the sysctls
// kernel.printk_ratelimit (shown in seconds) and printk_ratelimit_burst.
DEFINE_RATELIMIT_WINDOW(printk_ratelimit_state, 5 * HZ, 10);

// Kept with printk until the oops reporter, which raises it, exists.
int oops_in_progress;

DECLARE_WAIT_QUEUE_HEAD(log_wait);
pending_line printk_pending;
u32 log_owner = LOG_OWNER_NONE;
bool log_recursion_seen;
u32 printk_pending_work;

namespace {

// Formatting happens under the log lock, so one buffer serves every caller.
char printk_text[PENDING_LINE_SIZE];

unsigned long lock_reset_last;

constexpr char RECURSION_TEXT[] = "BUG: recent printk recursion!";

// The thread record identifies the running task: one per kernel stack.
const void *printk_current_task() { return current_thread_info(); }

// A re-entry during an oops forces the locks open, at most every 30 s: a
// task stuck with the console lock must not silence the report.
void printk_lock_reset() {
  unsigned long now = jiffies;
  if (!time_before(now, lock_reset_last) && !time_after(now, lock_reset_last + 30 * HZ)) return;
  lock_reset_last = now;
  console_sem_reinit();
}

void pending_line_commit(u8 flags) {
  pending_line &p = printk_pending;
  if (p.committed || !p.len) return;
  if (p.console_count) {
    // Part of it is on the consoles: the record must not be printed again,
    // and the console loop prints the rest from here.
    log_append(p.facility, p.level, flags | REC_NOCONSOLE, p.timestamp, nullptr, 0, p.text, p.len);
    p.flags = flags;
    p.committed = true;
  } else {
    log_append(p.facility, p.level, flags, 0, nullptr, 0, p.text, p.len);
    p.len = 0;
  }
}

bool pending_line_append(u8 facility, u8 level, const char *text, size_t len) {
  pending_line &p = printk_pending;
  if (p.len && p.committed) return false;
  // Extended consoles show records, not lines: they get every fragment
  // as its own record.
  if (ext_console_count || p.len + len > sizeof p.text) {
    pending_line_commit(REC_CONT);
    return false;
  }
  if (!p.len) {
    p.facility = facility;
    p.level = level;
    p.owner = printk_current_task();
    p.timestamp = log_timestamp_now();
    p.flags = 0;
    p.console_count = 0;
    p.committed = false;
  }
  memcpy(p.text + p.len, text, len);
  p.len += (u32)len;
  if (p.len > sizeof p.text * 80 / 100) pending_line_commit(REC_CONT);
  return true;
}

}  // namespace

// The printk handler of the processor; printk goes through it.
int (*printk_handler)(const char *fmt, va_list args) = vprintk_default;

int vprintk_emit(int facility, int level, const char *dict, size_t dict_len, const char *fmt, va_list args) {
  bool scheduler_call = false;
  if (level == LOGLEVEL_SCHED) {
    level = LOGLEVEL_DEFAULT;
    scheduler_call = true;
  }

  for (int ms = 0; ms < printk_delay_msec; ms++) __udelay(1000);

  int printed_len = 0;
  {
    log_lock_guard g;
    if (log_owner == 0) {
      // Re-entered from inside the storing step: a fault or an interrupt
      // handler printing. Outside an oops the inner message is dropped.
      if (!oops_in_progress) {
        log_recursion_seen = true;
        return 0;
      }
      printk_lock_reset();
    }
    log_owner = 0;

    if (log_recursion_seen) {
      log_recursion_seen = false;
      printed_len += (int)log_append(0, LOGLEVEL_CRIT, REC_PREFIX | REC_NEWLINE, 0, nullptr, 0, RECURSION_TEXT,
                                     sizeof RECURSION_TEXT - 1);
    }

    size_t text_len = (size_t)vscnprintf(printk_text, sizeof printk_text, fmt, args);
    const char *text = printk_text;
    u8 flags = 0;
    if (text_len && text[text_len - 1] == '\n') {
      text_len--;
      flags |= REC_NEWLINE;
    }
    if (facility == 0 && text_len >= 2 && text[0] == KERN_SOH_ASCII &&
        ((text[1] >= '0' && text[1] <= '7') || text[1] == 'd')) {
      if (text[1] != 'd' && level == LOGLEVEL_DEFAULT) level = text[1] - '0';
      flags |= REC_PREFIX;
      text += 2;
      text_len -= 2;
    }
    if (level == LOGLEVEL_DEFAULT) level = default_message_level;
    if (dict) flags |= REC_PREFIX | REC_NEWLINE;

    pending_line &p = printk_pending;
    if (!(flags & REC_NEWLINE)) {
      if (p.len && ((flags & REC_PREFIX) || p.owner != printk_current_task())) pending_line_commit(REC_NEWLINE);
      if (pending_line_append((u8)facility, (u8)level, text, text_len))
        printed_len += (int)text_len;
      else
        printed_len += (int)log_append((u8)facility, (u8)level, flags | REC_CONT, 0, dict, dict_len, text, text_len);
    } else {
      bool joined = false;
      if (p.len) {
        if (p.owner == printk_current_task() && !(flags & REC_PREFIX))
          joined = pending_line_append((u8)facility, (u8)level, text, text_len);
        pending_line_commit(REC_NEWLINE);
      }
      if (joined)
        printed_len += (int)text_len;
      else
        printed_len += (int)log_append((u8)facility, (u8)level, flags, 0, dict, dict_len, text, text_len);
    }
    log_owner = LOG_OWNER_NONE;
  }

  if (!scheduler_call && console_trylock()) console_unlock();
  return printed_len;
}

int vprintk_default(const char *fmt, va_list args) { return vprintk_emit(0, LOGLEVEL_DEFAULT, nullptr, 0, fmt, args); }

int vprintk(const char *fmt, va_list args) { return vprintk_default(fmt, args); }

int printk(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int r = printk_handler(fmt, args);
  va_end(args);
  return r;
}

int printk_emit(int facility, int level, const char *dict, size_t dict_len, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int r = vprintk_emit(facility, level, dict, dict_len, fmt, args);
  va_end(args);
  return r;
}

void printk_deferred_work_fn() {
  u32 work;
  {
    log_lock_guard g;
    work = printk_pending_work;
    printk_pending_work = 0;
  }
  if ((work & PRINTK_FLUSH_CONSOLES) && console_trylock()) console_unlock();
  if (work & PRINTK_WAKE_READERS) wake_up_interruptible(&log_wait);
}

namespace {

void printk_deferred_irq_work_fn(irq_work *) { printk_deferred_work_fn(); }

}  // namespace

// Lazy: nothing here is urgent enough to need more than the next tick.
constinit irq_work printk_deferred_work = IRQ_WORK_INIT(printk_deferred_irq_work_fn, IRQ_WORK_LAZY);

int printk_defer(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int r = vprintk_emit(0, LOGLEVEL_SCHED, nullptr, 0, fmt, args);
  va_end(args);
  {
    log_lock_guard g;
    printk_pending_work |= PRINTK_FLUSH_CONSOLES;
  }
  irq_work_queue(&printk_deferred_work);
  return r;
}

void printk_wake_readers_deferred() {
  if (!waitqueue_active(&log_wait)) return;
  {
    log_lock_guard g;
    printk_pending_work |= PRINTK_WAKE_READERS;
  }
  irq_work_queue(&printk_deferred_work);
}

bool __printk_ratelimit(const char *func) { return ___ratelimit(&printk_ratelimit_state, func); }

bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs) {
  unsigned long now = jiffies;
  if (*caller_jiffies && !time_after(now, *caller_jiffies + msecs_to_jiffies(interval_msecs))) return false;
  *caller_jiffies = now;
  return true;
}

int __init ignore_loglevel_option(char *) {
  printk_ignore_loglevel = true;
  printk(KERN_INFO "debug: ignoring loglevel setting.\n");
  return 0;
}

namespace {
// "Hardware name:" of the identification line; nothing sets it here.
char dump_hardware_name[128];
// The build version as the banner shows it; the line quotes its first word.
constexpr char build_version[] = "#" VESKA_BUILD_NUMBER " " VESKA_BUILD_DATE;
}  // namespace

void dump_hardware_name_set(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vscnprintf(dump_hardware_name, sizeof dump_hardware_name, fmt, args);
  va_end(args);
}

void print_dump_info_line(const char *log_lvl) {
  // Before the first task record exists the boot code runs as pid 0.
  task_struct *t = current;
  printk("%sCPU: %d PID: %d Comm: %.20s %s %s %.*s\n", log_lvl, 0, t ? task_pid_nr(t) : 0, t ? t->comm : "",
         taint_flags_text(), VESKA_RELEASE, (int)strcspn(build_version, " "), build_version);
  if (dump_hardware_name[0]) printk("%sHardware name: %s\n", log_lvl, dump_hardware_name);
  // The workqueue worker's line joins here with the workqueues.
}

void print_dump_task_line(const char *log_lvl) {
  print_dump_info_line(log_lvl);
  task_struct *t = current;
  printk("%stask: %p ti: %p task.ti: %p\n", log_lvl, t, current_thread_info(), t ? t->stack : nullptr);
}
