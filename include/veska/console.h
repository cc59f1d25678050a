// Console drivers that receive kernel log output, and the console lock that
// serialises them.
//
// A console is owned by its driver and linked into `console_drivers` while
// registered; the console lock guards the list and every write hook call.
#pragma once
#include <veska/types.h>

struct tty_driver;

// Console flags.
#define CF_REPLAY 0x1     // on registration, print what the syslog reader has not consumed
#define CF_PRIMARY 0x2    // the console behind /dev/console; kept first in the list
#define CF_ENABLED 0x4    // output goes to it
#define CF_BOOT 0x8       // a boot console, replaced by the first real console
#define CF_ANYTIME 0x10   // may print at any time (no effect on one processor)
#define CF_EXTENDED 0x40  // receives records in the extended form

struct console {
  char name[16];  // "ttyS", "ttyATH", "early"
  void (*write)(console *con, const char *text, unsigned len);
  int (*read)(console *con, char *buffer, unsigned len);
  // The terminal driver behind the console; stores the line number.
  tty_driver *(*device)(console *con, int *index);
  void (*unblank)();
  // Prepares the hardware with the "console=" options (none: NULL).
  // Non-zero refuses the console.
  int (*setup)(console *con, char *options);
  // Claims a "console=" entry under another name; 0 is a match.
  int (*match)(console *con, char *name, int index, char *options);
  u16 flags;    // CF_*
  s16 index;    // line number; -1: decided at registration
  int cflag;    // line settings, for the driver
  int baud;     // the speed the driver set with those settings
  void *data;   // the driver's
  console *next;
};

// Head of the registered consoles; the primary console is first.
extern console *console_drivers;
// Set when any "console=" option was given.
extern int console_set_on_cmdline;
// Whether serial consoles are suspended with their port
// ("printk.console_suspend", cleared by "no_console_suspend").
extern bool console_suspend_enabled;

// The architecture's polled boot console, registered by its set-up.
extern console early_console;

void register_console(console *con);
// 0 when the console was registered, 1 when it was not.
int unregister_console(console *con);

// The console lock: console_lock may sleep; console_trylock returns 1 when
// it got the lock. console_unlock prints everything pending, then releases.
void console_lock();
int console_trylock();
void console_unlock();
// Tells watchers of /dev/console's "active" file that the consoles changed.
void console_active_notify();
// A reschedule point for console drivers printing long texts.
void console_conditional_schedule();

void console_stop(console *con);
void console_start(console *con);
void console_unblank_all();
// Prints everything pending even when the console lock is stuck: panic only.
void console_flush_at_panic();
// The terminal driver of the first console that has one, or NULL.
tty_driver *console_get_tty_driver(int *index);

// Unregisters the boot consoles nobody replaced (unless "keep_bootcon"):
// the end of start-up, after the late initcalls.
int bootcon_release_late();

// Adds or selects an entry of the preferred-console table (at most 8).
int console_add_preferred(const char *name, int index, char *options);

// Boot options of the consoles, named in the boot-option table.
int console_option(char *value);
int keep_bootcon_option(char *value);
int no_console_suspend_option(char *value);
