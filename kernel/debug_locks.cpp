// Lock debugging's master switch.
#include <veska/debug_locks.h>
#include <veska/printk.h>

int debug_locks = 1;
int debug_locks_silent;

int debug_locks_off() {
  // The exchange lets exactly one caller see the switch go off.
  if (!__atomic_exchange_n(&debug_locks, 0, __ATOMIC_ACQ_REL)) return 0;
  if (debug_locks_silent) return 0;
  if (console_level) console_level = 15;
  return 1;
}
