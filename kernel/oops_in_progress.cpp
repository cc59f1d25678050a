// Entering and leaving a failure report: while one is in progress the
// consoles bypass their locks rather than drop lines.
#include <veska/console.h>
#include <veska/printk.h>

void oops_in_progress_set(int yes) {
  if (yes) {
    __atomic_add_fetch(&oops_in_progress, 1, __ATOMIC_RELAXED);
    return;
  }
  console_unblank_all();
  // Readers of the log were not woken while the report was printed.
  if (__atomic_sub_fetch(&oops_in_progress, 1, __ATOMIC_RELAXED) == 0) printk_wake_readers_deferred();
}
