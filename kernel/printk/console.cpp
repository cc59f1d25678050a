// Consoles: the registered console list, which consoles are enabled
// ("console=" and the order of registration), the console lock, and the
// loop that moves records from the log ring to the consoles.
//
// Locking: the console lock (console_sem, a semaphore of count 1)
// serialises the list and every write hook; the log lock is taken inside it
// while a record is rendered and written. Any task that stores a record and
// wins console_trylock prints for everybody.
#include "internal.h"

#include <veska/bug.h>
#include <veska/console.h>
#include <veska/ctype.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/kstrtox.h>
#include <veska/moduleparam.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/sched.h>
#include <veska/semaphore.h>

// Console registration belongs to the log; its warnings name that source.
#undef WARN_SOURCE_FILE
#define WARN_SOURCE_FILE "kernel/printk/printk"

// Guarded by the console lock.
console *console_drivers;
int console_set_on_cmdline;
bool console_suspend_enabled = true;
MODULE_PARAM("printk.console_suspend", console_suspend_enabled, bool, 0644);

int ext_console_count;
console *console_replay_target;

// The "console=" choices; guarded by the console lock once consoles exist.
preferred_console preferred_consoles[MAX_PREFERRED_CONSOLES];
int preferred_console_index = -1;
int selected_console_index = -1;

namespace {

// The console lock.
DEFINE_SEMAPHORE(console_sem);

bool console_lock_held;
bool console_may_sleep;
// Nothing in this system suspends the consoles; kept for the lock rules.
bool consoles_suspended;
u64 console_seen_next_seq;
bool keep_bootcon;

// Rendered under the log lock, written inside the console lock: never read unrendered.
char console_text[1024];
__section(".bss..noclear") char console_ext_text[8192];

const char *boot_prefix(const console *con) { return (con->flags & CF_BOOT) ? "boot" : ""; }

bool console_level_shows(int level) { return level < console_level || printk_ignore_loglevel; }

void console_write_all(int level, const char *ext_text, size_t ext_len, const char *text, size_t len) {
  if (!console_level_shows(level)) return;
  for (console *con = console_drivers; con; con = con->next) {
    if (console_replay_target && con != console_replay_target) continue;
    if (!(con->flags & CF_ENABLED) || !con->write) continue;
    if (con->flags & CF_EXTENDED) con->write(con, ext_text, (unsigned)ext_len);
    else con->write(con, text, (unsigned)len);
  }
}

// The pending line goes out as it grows, unless older records still wait:
// they come first.
void console_flush_pending_line() {
  log_lock_guard g;
  pending_line &p = printk_pending;
  if (!p.len) return;
  if (console_next_seq < next_seq && !p.console_count) return;
  size_t len = 0;
  if (!p.console_count && (console_prev_flags & REC_NEWLINE)) len = record_format_time(p.timestamp, console_text);
  size_t n = min<size_t>(p.len - p.console_count, sizeof console_text - len - 1);
  memcpy(console_text + len, p.text + p.console_count, n);
  len += n;
  p.console_count += (u32)n;
  if (p.committed) {
    if (p.flags & REC_NEWLINE) console_text[len++] = '\n';
    p.len = 0;
  }
  console_write_all(p.level, nullptr, 0, console_text, len);
}

void bootconsoles_unregister() {
  for (;;) {
    console *con = console_drivers;
    while (con && !(con->flags & CF_BOOT)) con = con->next;
    if (!con) return;
    unregister_console(con);
  }
}

bool console_registered(const console *con) {
  for (const console *c = console_drivers; c; c = c->next)
    if (c == con) return true;
  return false;
}

}  // namespace

void console_sem_reinit() { sema_init(&console_sem, 1); }

void console_lock() {
  down(&console_sem);
  if (consoles_suspended) return;
  console_lock_held = true;
  console_may_sleep = true;
}

int console_trylock() {
  if (down_trylock(&console_sem)) return 0;
  if (consoles_suspended) {
    up(&console_sem);
    return 0;
  }
  console_lock_held = true;
  console_may_sleep = false;
  return 1;
}

void console_unlock() {
  if (consoles_suspended) {
    up(&console_sem);
    return;
  }
  bool may_sleep = console_may_sleep;
  console_may_sleep = false;
  bool wake_readers = false;

  for (;;) {
    console_flush_pending_line();
    for (;;) {
      unsigned long irqflags;
      local_irq_save(irqflags);
      if (next_seq != console_seen_next_seq) {
        console_seen_next_seq = next_seq;
        wake_readers = true;
      }
      size_t len = 0;
      if (console_next_seq < oldest_seq) {
        len = (size_t)scnprintf(console_text, sizeof console_text, "** %u printk messages dropped ** ",
                                (u32)(oldest_seq - console_next_seq));
        console_next_seq = oldest_seq;
        console_next_pos = oldest_pos;
        console_prev_flags = 0;
      }
      log_record *rec = nullptr;
      while (console_next_seq != next_seq) {
        rec = log_record_at_mut(console_next_pos);
        if (!(log_record_flags(rec) & REC_NOCONSOLE)) break;
        // Its text went out from the pending line already.
        rec->flags_level &= (u8)~(REC_NOCONSOLE << 3);
        console_prev_flags = log_record_flags(rec);
        console_next_pos = log_next_pos(console_next_pos);
        console_next_seq++;
        rec = nullptr;
      }
      if (!rec) {
        local_irq_restore(irqflags);
        break;
      }
      // A record below the console level is consumed unprinted, and the
      // dropped notice with it: no need to render either.
      bool shown = console_level_shows(log_record_level(rec));
      if (shown)
        len += record_format_plain(rec, console_prev_flags, false, console_text + len, sizeof console_text - len);
      size_t ext_len = 0;
      if (shown && ext_console_count) {
        ext_len = record_format_ext_header(console_ext_text, sizeof console_ext_text, rec, console_next_seq,
                                           console_prev_flags);
        ext_len += record_format_ext_body(console_ext_text + ext_len, sizeof console_ext_text - ext_len,
                                          log_record_dict(rec), rec->dict_len, log_record_text(rec), rec->text_len);
      }
      console_next_pos = log_next_pos(console_next_pos);
      console_next_seq++;
      console_prev_flags = log_record_flags(rec);
      console_write_all(log_record_level(rec), console_ext_text, ext_len, console_text, len);
      local_irq_restore(irqflags);
      if (may_sleep) cond_resched();
    }

    console_lock_held = false;
    console_replay_target = nullptr;
    up(&console_sem);

    // A record stored between the last pass and the release found the lock
    // taken and left its printing to us.
    bool more;
    {
      log_lock_guard g;
      more = console_next_seq != next_seq;
    }
    if (!more || !console_trylock()) break;
  }

  if (wake_readers) printk_wake_readers_deferred();
}

void console_conditional_schedule() {
  if (console_may_sleep) cond_resched();
}

void console_stop(console *con) {
  console_lock();
  con->flags &= (u16)~CF_ENABLED;
  console_unlock();
}

void console_start(console *con) {
  console_lock();
  con->flags |= CF_ENABLED;
  console_unlock();
}

void console_unblank_all() {
  if (oops_in_progress) {
    if (down_trylock(&console_sem)) return;
  } else {
    console_lock();
  }
  console_lock_held = true;
  console_may_sleep = false;
  for (console *con = console_drivers; con; con = con->next)
    if ((con->flags & CF_ENABLED) && con->unblank) con->unblank();
  console_unlock();
}

void console_flush_at_panic() {
  // Whoever holds the lock may be the task that panicked: print anyway.
  (void)console_trylock();
  console_may_sleep = false;
  console_unlock();
}

tty_driver *console_get_tty_driver(int *index) {
  tty_driver *driver = nullptr;
  console_lock();
  for (console *con = console_drivers; con; con = con->next) {
    if (!con->device) continue;
    driver = con->device(con, index);
    if (driver) break;
  }
  console_unlock();
  return driver;
}

int console_add_preferred(const char *name, int index, char *options) {
  int i;
  for (i = 0; i < MAX_PREFERRED_CONSOLES && preferred_consoles[i].name[0]; i++) {
    if (strcmp(preferred_consoles[i].name, name) == 0 && preferred_consoles[i].index == index) {
      selected_console_index = i;
      return 0;
    }
  }
  if (i == MAX_PREFERRED_CONSOLES) return -E2BIG;
  selected_console_index = i;
  preferred_console &pc = preferred_consoles[i];
  strlcpy(pc.name, name, sizeof pc.name);
  pc.options = options;
  pc.index = index;
  return 0;
}

void register_console(console *newcon) {
  if (console_registered(newcon)) {
    WARN(1, "console '%s%d' already registered\n", newcon->name, newcon->index);
    return;
  }
  if (newcon->flags & CF_BOOT) {
    for (console *con = console_drivers; con; con = con->next) {
      if (!(con->flags & CF_BOOT)) {
        printk(KERN_INFO "Too late to register bootconsole %s%d\n", newcon->name, newcon->index);
        return;
      }
    }
  }

  console *bcon = console_drivers && (console_drivers->flags & CF_BOOT) ? console_drivers : nullptr;
  if (preferred_console_index < 0 || bcon || !console_drivers) preferred_console_index = selected_console_index;

  // No "console=" choice: the first console with a terminal behind it
  // becomes the primary one.
  if (preferred_console_index < 0) {
    if (newcon->index < 0) newcon->index = 0;
    if (!newcon->setup || newcon->setup(newcon, nullptr) == 0) {
      newcon->flags |= CF_ENABLED;
      if (newcon->device) {
        newcon->flags |= CF_PRIMARY;
        preferred_console_index = 0;
      }
    }
  }

  for (int i = 0; i < MAX_PREFERRED_CONSOLES && preferred_consoles[i].name[0]; i++) {
    preferred_console &pc = preferred_consoles[i];
    if (!newcon->match || newcon->match(newcon, pc.name, pc.index, pc.options) != 0) {
      if (strcmp(pc.name, newcon->name) != 0) continue;
      if (newcon->index >= 0 && newcon->index != pc.index) continue;
      if (newcon->index < 0) newcon->index = (s16)pc.index;
      if (newcon->setup && newcon->setup(newcon, pc.options) != 0) break;
    }
    newcon->flags |= CF_ENABLED;
    if (i == selected_console_index) {
      newcon->flags |= CF_PRIMARY;
      preferred_console_index = selected_console_index;
    }
    break;
  }

  if (!(newcon->flags & CF_ENABLED)) return;

  bool replaces_boot = bcon && (newcon->flags & (CF_PRIMARY | CF_BOOT)) == CF_PRIMARY;
  // The boot console showed the boot messages on this very device; from
  // here on only the new console prints, so that no line shows twice on
  // it while the boot consoles are being retired.
  if (replaces_boot) {
    newcon->flags &= (u16)~CF_REPLAY;
    if (!keep_bootcon)
      for (console *con = console_drivers; con; con = con->next)
        if (con->flags & CF_BOOT) con->flags &= (u16)~CF_ENABLED;
  }

  console_lock();
  if ((newcon->flags & CF_PRIMARY) || !console_drivers) {
    newcon->next = console_drivers;
    console_drivers = newcon;
    if (newcon->next) newcon->next->flags &= (u16)~CF_PRIMARY;
  } else {
    newcon->next = console_drivers->next;
    console_drivers->next = newcon;
  }
  if ((newcon->flags & CF_EXTENDED) && ext_console_count++ == 0)
    printk(KERN_INFO "printk: continuation disabled due to ext consoles, expect more fragments in /dev/kmsg\n");
  if (newcon->flags & CF_REPLAY) {
    log_lock_guard g;
    console_next_seq = reader_seq;
    console_next_pos = reader_pos;
    console_prev_flags = reader_prev_flags;
    console_replay_target = newcon;
  }
  console_unlock();

  printk(KERN_INFO "%sconsole [%s%d] enabled\n", boot_prefix(newcon), newcon->name, newcon->index);
  if (replaces_boot && !keep_bootcon) bootconsoles_unregister();
  console_active_notify();
}

int unregister_console(console *con) {
  printk(KERN_INFO "%sconsole [%s%d] disabled\n", boot_prefix(con), con->name, con->index);
  int res = 1;
  console_lock();
  for (console **link = &console_drivers; *link; link = &(*link)->next) {
    if (*link != con) continue;
    *link = con->next;
    res = 0;
    if (con->flags & CF_EXTENDED) ext_console_count--;
    break;
  }
  if (console_drivers && (con->flags & CF_PRIMARY)) console_drivers->flags |= CF_PRIMARY;
  con->flags &= (u16)~CF_ENABLED;
  console_unlock();
  console_active_notify();
  return res;
}

int __init console_option(char *value) {
  if (!value) return 1;
  char buf[20];
  if (isdigit(value[0])) {
    strcpy(buf, "ttyS");
    strlcpy(buf + 4, value, 16);
  } else {
    strlcpy(buf, value, sizeof buf);
  }
  char *options = strchr(value, ',');
  if (options) *options++ = '\0';

  char *s = buf;
  while (*s && !isdigit(*s) && *s != ',') s++;
  int index = (int)simple_strtoul(s, nullptr, 10);
  *s = '\0';
  (void)console_add_preferred(buf, index, options);
  console_set_on_cmdline = 1;
  return 1;
}

int __init keep_bootcon_option(char *) {
  keep_bootcon = true;
  printk(KERN_INFO "debug: skip boot console de-registration.\n");
  return 0;
}

int __init no_console_suspend_option(char *) {
  console_suspend_enabled = false;
  return 1;
}

int bootcon_release_late() {
  if (!keep_bootcon) bootconsoles_unregister();
  return 0;
}
