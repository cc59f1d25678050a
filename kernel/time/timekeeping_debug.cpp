// How long the system slept in suspends: a histogram of power-of-two bins
// of seconds, counted as the timekeeper injects each sleep and shown in the
// debugfs file "sleep_time".
#include <veska/bitops.h>
#include <veska/debugfs.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/printk.h>
#include <veska/seq_file.h>
#include <veska/timekeeping.h>

namespace {

constexpr int NUM_BINS = 32;
// Updated under the timekeeper's write side, read by the file without it:
// a torn read shows one count one sleep late, nothing worse.
unsigned int sleep_time_bin[NUM_BINS];

}  // namespace

int tk_debug_show_sleep_time(seq_file *s, void *) {
  seq_puts(s, "      time (secs)        count\n");
  seq_puts(s, "------------------------------\n");
  for (int bin = 0; bin < NUM_BINS; bin++) {
    if (!sleep_time_bin[bin]) continue;
    seq_printf(s, "%10u - %-10u %4u\n", bin ? 1u << (bin - 1) : 0u, (unsigned)(1ull << bin),
               sleep_time_bin[bin]);
  }
  return 0;
}

namespace {

int tk_debug_sleep_time_open(inode *, file *f) { return single_open(f, tk_debug_show_sleep_time, nullptr); }

constinit const file_operations tk_debug_sleep_time_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = tk_debug_sleep_time_open,
    .release = single_release,
};

int __init tk_debug_sleep_time_init() {
  if (!debugfs_create_file("sleep_time", 0444, nullptr, nullptr, &tk_debug_sleep_time_fops)) {
    printk(KERN_ERR "Failed to create sleep_time debug file\n");
    return -ENOMEM;
  }
  return 0;
}
late_initcall(tk_debug_sleep_time_init);

}  // namespace

void tk_sleep_account(const timespec64 *slept) {
  // Only the low 32 bits of the seconds pick the bin, so an absurd sleep of
  // 2^32 s or more lands wherever its low word says.
  int bin = fls((u32)slept->tv_sec);
  if (bin > NUM_BINS - 1) bin = NUM_BINS - 1;
  sleep_time_bin[bin]++;
}
