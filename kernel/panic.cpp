// panic, the oops hooks, the taint mask and the warning reporter.
//
// Everything here may run with the system half broken: nothing takes a lock
// that a crashed path could hold, output is forced out to the consoles, and
// the waits never sleep: the count-down to the restart, with interrupts
// off, watches the processor's counter and idles in `wait` until its
// compare match; the others are plain delay loops.
#include <veska/reboot.h>
#include <veska/random.h>
#include <veska/bug.h>
#include <veska/console.h>
#include <veska/delay.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/irqflags.h>
#include <veska/kmsg_dump.h>
#include <veska/debug_locks.h>
#include <veska/module.h>
#include <veska/moduleparam.h>
#include <veska/notifier.h>
#include <veska/panic.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <mips/irq.h>
#include <mips/mipsregs.h>
#include <mips/reboot.h>
#include <mips/setup.h>

int panic_timeout = 1;
int panic_on_oops = 1;
int panic_on_warn;
int pause_on_oops;
bool crash_kexec_post_notifiers;
long (*panic_blink)(int state);
ATOMIC_NOTIFIER_HEAD(panic_notifier_list);

MODULE_PARAM("panic", panic_timeout, int, 0644);
MODULE_PARAM("panic_on_warn", panic_on_warn, int, 0644);
MODULE_PARAM("pause_on_oops", pause_on_oops, int, 0644);

unsigned long __stack_chk_guard;

namespace {

// Taint letters in the order the text shows them.
struct taint_letter {
  u8 bit;
  char letter;
};
constexpr taint_letter taint_letters[] = {
    {TAINT_FORCED_MODULE, 'F'},  {TAINT_CPU_UNSUPPORTED, 'S'},
    {TAINT_FORCED_RMMOD, 'R'},   {TAINT_MACHINE_CHECK, 'M'},
    {TAINT_BAD_PAGE, 'B'},       {TAINT_USER, 'U'},
    {TAINT_DIE, 'D'},            {TAINT_OVERRIDDEN_TABLE, 'A'},
    {TAINT_WARN, 'W'},           {TAINT_CRAP, 'C'},
    {TAINT_FIRMWARE_WORKAROUND, 'I'}, {TAINT_OOT_MODULE, 'O'},
    {TAINT_SOFTLOCKUP, 'L'},     {TAINT_LIVEPATCH, 'K'},
};

constexpr char taint_prefix[] = "Tainted: ";
char taint_text[26];
static_assert(sizeof taint_prefix - 1 + ARRAY_SIZE(taint_letters) < sizeof taint_text);

// Bits are only ever added, with an atomic OR: an interrupt handler may
// taint while a task does.
unsigned long tainted_mask;

char panic_buf[1024];

// 0 until the first end-of-trace line needs it.
u64 oops_id;

// The oops pause: the first call of a report marks it, the second stalls.
// Changed with interrupts off.
bool oops_pause_marked;
int oops_pause_counter;

constexpr int panic_timer_step_ms = 100;
constexpr int panic_blink_interval_ms = 200;

long no_blink(int) { return 0; }

void busy_wait_ms(int ms) {
  while (ms-- > 0) __udelay(1000);
}

// `ms` milliseconds by the processor's counter, with interrupts off: the
// compare register is set to the end and `wait` stops the core until the
// match raises the timer line (the core leaves `wait` on a masked
// interrupt without taking it). Nothing runs the tick any more, so the
// compare register is the count-down's. Without a known counter rate, a
// running counter whose line is enabled, or a core that leaves `wait` while
// interrupts are masked, the delay loop serves; so it does in exception
// level (a panic on the way into or out of an exception), where no line
// ends a `wait`.
bool timer_wait_usable() {
  if (!counter_frequency_hz || (read_c0_cause() & (1u << 27))) return false;  // Cause.DC: counter stopped
  u32 status = read_c0_status();
  if (status & 0x6u) return false;  // Status.EXL or ERL
  if (!(status & (0x100u << cp0_compare_irq))) return false;
  return read_c0_config7() & (1u << 31);  // Config7.WII
}

}  // namespace

void panic_timer_wait_ms(int ms) {
  if (!timer_wait_usable()) {
    busy_wait_ms(ms);
    return;
  }
  u32 end = read_c0_count() + counter_frequency_hz / 1000 * (u32)ms;
  while ((s32)(end - read_c0_count()) > 0) {
    write_c0_compare(end);
    // A match already passed would never raise the line: look again first.
    if ((s32)(end - read_c0_count()) <= 0) break;
    __asm__ __volatile__(".set push\n\t.set mips32r2\n\twait\n\t.set pop" ::: "memory");
  }
}

namespace {

// One pass of the panic wait: `limit_ms` of waiting (never ending when
// negative), blinking whenever the elapsed count reaches *next_blink. With
// interrupts off it waits on the counter, else in delay loops.
void panic_wait(long limit_ms, long *next_blink, int *blink_state) {
  bool on_timer = irqs_disabled();
  for (long elapsed = 0; limit_ms < 0 || elapsed < limit_ms; elapsed += panic_timer_step_ms) {
    if (elapsed >= *next_blink) {
      *blink_state ^= 1;
      elapsed += panic_blink(*blink_state);
      *next_blink = elapsed + panic_blink_interval_ms;
    }
    if (on_timer) panic_timer_wait_ms(panic_timer_step_ms);
    else busy_wait_ms(panic_timer_step_ms);
  }
}

// The oops pause. Interrupts stay off throughout, so nothing else runs
// while the report is held on screen.
void oops_pause() {
  if (!pause_on_oops) return;
  irq_save_guard g;
  if (!oops_pause_marked) {
    oops_pause_marked = true;
    return;
  }
  if (oops_pause_counter) {
    while (READ_ONCE(oops_pause_counter)) busy_wait_ms(1);
    return;
  }
  oops_pause_counter = pause_on_oops;
  do busy_wait_ms(1000);
  while (--oops_pause_counter);
  oops_pause_marked = false;
}

// Warnings name their source by its path below the tree, without the
// extension: "kernel/workqueue". This file's own path tells how long the
// build's prefix is.
constexpr char self_path[] = __FILE__;
constexpr char self_rel[] = "kernel/panic.cpp";
constexpr size_t source_root_len = sizeof self_path - sizeof self_rel;
constexpr bool ends_with_self(const char *p, size_t n) {
  for (size_t i = 0; i < sizeof self_rel - 1; i++)
    if (p[n - (sizeof self_rel - 1) + i] != self_rel[i]) return false;
  return true;
}
static_assert(sizeof self_path >= sizeof self_rel && ends_with_self(self_path, sizeof self_path - 1));

const char *source_path(const char *file, int *len) {
  if (strncmp(file, self_path, source_root_len) == 0) file += source_root_len;
  const char *dot = strrchr(file, '.');
  const char *slash = strrchr(file, '/');
  *len = (dot && (!slash || dot > slash)) ? (int)(dot - file) : (int)strlen(file);
  return file;
}

void warn_report_common(const char *file, int line, void *caller, unsigned taint, const char *fmt, va_list *args) {
  int len;
  const char *path = source_path(file, &len);
  pr_warn("------------[ cut here ]------------\n");
  // Before the first task record exists the boot code runs as pid 0.
  task_struct *t = current;
  pr_warn("WARNING: CPU: %d PID: %d at %.*s:%d %pS()\n", 0, t ? task_pid_nr(t) : 0, len, path, line, caller);
  if (fmt) vprintk(fmt, *args);
  if (panic_on_warn) {
    // Cleared first, so a warning on the way down only prints.
    panic_on_warn = 0;
    panic("panic_on_warn set ...\n");
  }
  print_loaded_modules();
  dump_stack();
  oops_end_marker_print();
  add_taint(taint, LOCKDEP_STILL_OK);
}

}  // namespace

// ---------------------------------------------------------------------------
// Taint.

void add_taint(unsigned int flag, int lockdep_ok) {
  if (lockdep_ok == LOCKDEP_NOW_UNRELIABLE && debug_locks_off())
    pr_warn("Disabling lock debugging due to kernel taint\n");
  __atomic_fetch_or(&tainted_mask, 1ul << flag, __ATOMIC_RELAXED);
}

unsigned long get_taint() { return __atomic_load_n(&tainted_mask, __ATOMIC_RELAXED); }

int test_taint(unsigned int flag) { return (__atomic_load_n(&tainted_mask, __ATOMIC_RELAXED) >> flag) & 1; }

unsigned long taint_mask_get() { return __atomic_load_n(&tainted_mask, __ATOMIC_RELAXED); }

const char *taint_flags_text() {
  unsigned long mask = taint_mask_get();
  if (!mask) {
    strscpy(taint_text, "Not tainted", sizeof taint_text);
    return taint_text;
  }
  char *p = taint_text;
  memcpy(p, taint_prefix, sizeof taint_prefix - 1);
  p += sizeof taint_prefix - 1;
  for (const taint_letter &t : taint_letters) *p++ = (mask >> t.bit) & 1 ? t.letter : ' ';
  *p = '\0';
  return taint_text;
}

// ---------------------------------------------------------------------------
// Panic.

void panic(const char *fmt, ...) {
  local_irq_disable();
  // A panic raised on the way down (by the restart path itself, say) must
  // not start another count-down and restart, or the two would loop for
  // ever: report it and stop the processor.
  static bool panic_in_progress;
  if (panic_in_progress) {
    va_list args;
    va_start(args, fmt);
    vsnprintf(panic_buf, sizeof panic_buf, fmt, args);
    va_end(args);
    pr_emerg("Kernel panic - not syncing: %s\n", panic_buf);
    console_flush_at_panic();
    mips_halt();
  }
  panic_in_progress = true;
  if (console_level) console_level = 15;
  oops_in_progress_set(1);

  va_list args;
  va_start(args, fmt);
  vsnprintf(panic_buf, sizeof panic_buf, fmt, args);
  va_end(args);
  pr_emerg("Kernel panic - not syncing: %s\n", panic_buf);

  // A listener may act on the panic but cannot stop it.
  atomic_notifier_call_chain(&panic_notifier_list, 0, panic_buf);
  kmsg_dump_all_dumpers(KMSG_DUMP_PANIC);

  oops_in_progress_set(0);
  debug_locks_off();
  console_flush_at_panic();

  if (!panic_blink) panic_blink = no_blink;

  long next_blink = 0;
  int blink_state = 0;
  if (panic_timeout > 0) {
    pr_emerg("Rebooting in %d seconds..\n", panic_timeout);
    panic_wait((long)panic_timeout * 1000, &next_blink, &blink_state);
  }
  if (panic_timeout != 0) {
    // A negative timeout arrives here at once.
    emergency_restart();
    mips_restart(nullptr);
  }

  pr_emerg("---[ end Kernel panic - not syncing: %s\n", panic_buf);
  local_irq_enable();
  panic_wait(-1, &next_blink, &blink_state);
  __builtin_unreachable();
}

// ---------------------------------------------------------------------------
// Oops reports.

int oops_id_init() {
  if (!oops_id) {
    get_random_bytes(&oops_id, sizeof oops_id);
    // Without an entropy source, or should it yield 0, any fixed start
    // still tells reports apart by their order.
    if (!oops_id) oops_id = 1;
  } else {
    oops_id++;
  }
  return 0;
}

late_initcall(oops_id_init);

void oops_end_marker_print() {
  oops_id_init();
  pr_warn("---[ end trace %016llx ]---\n", (unsigned long long)oops_id);
}

void oops_enter_hook() {
  debug_locks_off();
  oops_pause();
}

void oops_exit_hook() {
  oops_pause();
  oops_end_marker_print();
  kmsg_dump_all_dumpers(KMSG_DUMP_OOPS);
}

// ---------------------------------------------------------------------------
// Warnings.

void warn_slowpath_fmt(const char *file, int line, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  warn_report_common(file, line, __builtin_return_address(0), TAINT_WARN, fmt, &args);
  va_end(args);
}

void warn_slowpath_fmt_taint(const char *file, int line, unsigned taint, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  warn_report_common(file, line, __builtin_return_address(0), taint, fmt, &args);
  va_end(args);
}

void warn_slowpath_null(const char *file, int line) {
  warn_report_common(file, line, __builtin_return_address(0), TAINT_WARN, nullptr, nullptr);
}

void __stack_chk_fail() {
  panic("stack-protector: Kernel stack is corrupted in: %p\n", __builtin_return_address(0));
}

// ---------------------------------------------------------------------------
// Boot options.

int __init oops_option(char *value) {
  if (!value) return -EINVAL;
  if (strcmp(value, "panic") == 0) panic_on_oops = 1;
  return 0;
}

int __init crash_kexec_post_notifiers_option(char *) {
  crash_kexec_post_notifiers = true;
  return 0;
}
