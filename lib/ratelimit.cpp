// Message rate limiting.
#include <veska/ratelimit.h>
#include <veska/irqflags.h>
#include <veska/printk.h>

int ___ratelimit(ratelimit_window *rs, const char *func) {
  if (!rs->interval) return 1;
  irq_save_guard g;
  unsigned long now = jiffies;
  if (!rs->start) rs->start = now;
  if (time_after(now, rs->start + (unsigned long)rs->interval)) {
    if (rs->missed) printk(KERN_WARNING "%s: %d callbacks suppressed\n", func, rs->missed);
    // The next call opens the new window.
    rs->start = 0;
    // This call is then counted against the fresh totals: with a burst of 10 it leaves 9 for the
    // window the next call opens.
    rs->printed = 0;
    rs->missed = 0;
  }
  // With a nonzero interval, a burst of 0 suppresses every call.
  if (rs->burst && rs->burst > rs->printed) {
    rs->printed++;
    return 1;
  }
  rs->missed++;
  return 0;
}
