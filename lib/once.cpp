// Run-once blocks.
#include <veska/once.h>
#include <veska/irqflags.h>

bool static_key_initialized;

bool __do_once_start(bool *done, unsigned long *flags) {
  local_irq_save(*flags);
  if (*done) {
    local_irq_restore(*flags);
    // Another path ran the block between the key test and here; its key
    // switch-off is on its way, nothing more to do.
    return false;
  }
  return true;
}

void __do_once_done(bool *done, static_key *once_key, unsigned long *flags) {
  *done = true;
  local_irq_restore(*flags);
  // A key that is already off means two paths finished the same block: the
  // done flag under disabled interrupts makes that impossible.
  BUG_ON(!static_key_enabled(once_key));
  // Keys are counters, not patched code, so switching one off needs no
  // process context and is done here rather than from a work item.
  static_key_slow_dec(once_key);
}
