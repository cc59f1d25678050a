// The read-only text files in the /proc root that report the whole system.
// Each is produced by a sequential file at every read from counters that
// other parts of the kernel own.
#include "internal.h"

#include <veska/swapfile.h>
#include <veska/cdev.h>
#include <veska/genhd.h>
#include <veska/compile.h>
#include <veska/init.h>
#include <veska/interrupt.h>
#include <veska/irq.h>
#include <veska/irqflags.h>
#include <veska/jiffies.h>
#include <veska/libfs.h>
#include <veska/mmap.h>
#include <veska/mm.h>
#include <veska/mmzone.h>
#include <veska/nsproxy.h>
#include <veska/pid.h>
#include <veska/read_write.h>
#include <veska/sched.h>
#include <veska/sched/rq.h>
#include <veska/seq_file.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/timekeeping.h>
#include <veska/util.h>
#include <mips/page.h>

// Turns live kernel counters and lists into text and, at boot, registers one /proc entry for each
// report. A report whose text is a single record goes through single_open and a show function that
// prints all of it in one call. Interrupts, devices and cpuinfo use seq_operations instead, which
// produce one record per position. The filesystems entry has no seq file: it formats its text into
// a temporary page at each read. Nothing is cached between opens, and the show functions take no
// lock around their counters, so figures within one report may come from slightly different
// moments.
extern const seq_operations cpuinfo_op;

namespace {

// The release must match the open: single_open allocates a small operations table per open file,
// and single_release is what frees it. With seq_release here, that table would leak at every
// close.
#define SINGLE_FILE_OPS(NAME, OPEN) \
  constinit const file_operations NAME = {.llseek = seq_lseek, .read = seq_read, .open = OPEN, .release = single_release}
// For files opened with seq_open on a static operations table. seq_release frees the buffer and
// the seq_file but leaves the table alone, as it is shared by all openers.
#define SEQ_FILE_OPS(NAME, OPEN) \
  constinit const file_operations NAME = {.llseek = seq_lseek, .read = seq_read, .open = OPEN, .release = seq_release}

// --- cmdline ------------------------------------------------------------------
int proc_boot_cmdline_show(seq_file *m, void *) {
  // A null command line still gives one line, an empty one, so a reader gets a newline rather than
  // an empty file.
  seq_printf(m, "%s\n", saved_cmdline ? saved_cmdline : "");
  return 0;
}
// When the text does not fit the buffer, seq_read enlarges the buffer and calls the show function
// again from the start. Show functions used this way must therefore be repeatable and free of side
// effects.
int proc_boot_cmdline_open(inode *, file *f) { return single_open(f, proc_boot_cmdline_show, nullptr); }
SINGLE_FILE_OPS(proc_boot_cmdline_ops, proc_boot_cmdline_open);

// --- uptime -------------------------------------------------------------------
int proc_uptime_show(seq_file *m, void *) {
  s64 ns = ktime_get_boottime();
  u64 secs = (u64)ns / 1000000000ull;
  // Takes the part below one second and cuts it to hundredths without rounding: 12345678901 ns
  // gives 12 seconds and 345678901 / 10000000 = 34, printed as 12.34.
  unsigned hundredths = (unsigned)(((u64)ns % 1000000000ull) / 10000000ull);
  // Idle time is counted in ticks, so it moves in steps of 1/HZ second. It is scaled to
  // nanoseconds to allow the same split as the uptime.
  u64 idle_ns = cpu_tick_stats[CPUTIME_IDLE] * (1000000000ull / HZ);
  // The %02lu matters for small fractions: 5 hundredths must print as .05, not .5.
  seq_printf(m, "%lu.%02lu %lu.%02lu\n", (unsigned long)secs, (unsigned long)hundredths,
             (unsigned long)(idle_ns / 1000000000ull), (unsigned long)((idle_ns % 1000000000ull) / 10000000ull));
  return 0;
}
int proc_uptime_open(inode *, file *f) { return single_open(f, proc_uptime_show, nullptr); }
SINGLE_FILE_OPS(proc_uptime_ops, proc_uptime_open);

// --- loadavg ------------------------------------------------------------------
int proc_loadavg_show(seq_file *m, void *) {
  unsigned long avnrun[3];
  loadavg_get(avnrun, 10, 0);
  // The averages are fixed-point numbers with 11 fraction bits, so 2048 stands for 1.00. For 3072,
  // this gives 3072 >> 11 = 1.
  auto i = [](unsigned long a) { return a >> 11; };
  // Scales the low 11 bits to hundredths: for 3072 the remainder is 1024, and 1024 * 100 >> 11 =
  // 50, so the load prints as 1.50. The result stays within 0 to 99.
  auto f = [](unsigned long a) { return ((a & 2047) * 100) >> 11; };
  // The last number comes from the pid namespace of the task doing the read, so readers in
  // different namespaces can see different values.
  seq_printf(m, "%lu.%02lu %lu.%02lu %lu.%02lu %ld/%d %d\n", i(avnrun[0]), f(avnrun[0]), i(avnrun[1]), f(avnrun[1]),
             i(avnrun[2]), f(avnrun[2]), (long)sched_nr_running(), nr_threads,
             task_active_pid_ns(current)->last_pid);
  return 0;
}
int proc_loadavg_open(inode *, file *f) { return single_open(f, proc_loadavg_show, nullptr); }
SINGLE_FILE_OPS(proc_loadavg_ops, proc_loadavg_open);

// --- version ------------------------------------------------------------------
int proc_version_show(seq_file *m, void *) {
  new_utsname *u = utsname();
  // The VESKA_ macros are string literals joined into the format at compile time, not arguments. A
  // percent sign in one of them would be taken as a conversion.
  seq_printf(m, "%s version %s (" VESKA_COMPILE_BY "@" VESKA_COMPILE_HOST ") (" VESKA_COMPILER ") %s\n",
             u->sysname, u->release, u->version);
  return 0;
}
int proc_version_open(inode *, file *f) { return single_open(f, proc_version_show, nullptr); }
SINGLE_FILE_OPS(proc_version_ops, proc_version_open);

// --- meminfo ------------------------------------------------------------------
void meminfo_line(seq_file *m, const char *label, unsigned long kb) {
  // Pads the label to 16 columns so that the numbers line up: "MemTotal:" has 9 characters and
  // gets 7 spaces. The longest labels used below have 15.
  seq_printf(m, "%s%*s%8lu kB\n", label, (int)(16 - strlen(label)), "", kb);
}
// Converts pages to kB, with zero and negative counts giving 0. The clamp is needed because some
// callers pass differences that can drop below zero. With a PAGE_SHIFT of 12, 3 pages become 3 <<
// 2 = 12 kB.
unsigned long kb(long pages) { return pages > 0 ? (unsigned long)pages << (PAGE_SHIFT - 10) : 0; }

int proc_meminfo_show(seq_file *m, void *) {
  sysinfo_mem i;
  si_meminfo(&i);
  long wmark_low = 0;
  zone *z;
  // Sums the low watermarks of all zones; the estimate below treats that many pages as not
  // available to programs.
  for_each_zone(z) wmark_low += z->watermark[WMARK_LOW];
  long file_lru = global_page_state(NR_ACTIVE_FILE) + global_page_state(NR_INACTIVE_FILE);
  long sreclaim = global_page_state(NR_SLAB_RECLAIMABLE);
  long available = (long)i.freeram - wmark_low;
  // Counts the file pages as available except for half of them or the low watermark, whichever is
  // smaller. With 1000 free pages, a watermark of 100 and 600 file pages, the total so far is 900
  // + (600 - 100) = 1400.
  available += file_lru - (file_lru / 2 < wmark_low ? file_lru / 2 : wmark_low);
  // The same rule for reclaimable slab: continuing the example, 120 pages add 120 - 60 = 60,
  // giving 1460. The total can still be negative when free memory is below the watermark, and kb()
  // then prints 0.
  available += sreclaim - (sreclaim / 2 < wmark_low ? sreclaim / 2 : wmark_low);
  swap_fill_sysinfo(&i);
  long swapcached = (long)swapcache_total_pages();
  // Swap cache and buffers are taken out of the file page count because they have lines of their
  // own. The three values are read one after another, so the difference may briefly be negative;
  // kb() handles that.
  long cached = global_page_state(NR_FILE_PAGES) - swapcached - (long)i.bufferram;
  meminfo_line(m, "MemTotal:", kb((long)i.totalram));
  meminfo_line(m, "MemFree:", kb((long)i.freeram));
  meminfo_line(m, "MemAvailable:", kb(available));
  meminfo_line(m, "Buffers:", kb((long)i.bufferram));
  meminfo_line(m, "Cached:", kb(cached));
  meminfo_line(m, "SwapCached:", kb(swapcached));
  meminfo_line(m, "Active:", kb(global_page_state(NR_ACTIVE_ANON) + global_page_state(NR_ACTIVE_FILE)));
  meminfo_line(m, "Inactive:", kb(global_page_state(NR_INACTIVE_ANON) + global_page_state(NR_INACTIVE_FILE)));
  meminfo_line(m, "Active(anon):", kb(global_page_state(NR_ACTIVE_ANON)));
  meminfo_line(m, "Inactive(anon):", kb(global_page_state(NR_INACTIVE_ANON)));
  meminfo_line(m, "Active(file):", kb(global_page_state(NR_ACTIVE_FILE)));
  meminfo_line(m, "Inactive(file):", kb(global_page_state(NR_INACTIVE_FILE)));
  meminfo_line(m, "Unevictable:", kb(global_page_state(NR_UNEVICTABLE)));
  meminfo_line(m, "Mlocked:", kb(global_page_state(NR_MLOCK)));
  meminfo_line(m, "SwapTotal:", kb((long)i.totalswap));
  meminfo_line(m, "SwapFree:", kb((long)i.freeswap));
  meminfo_line(m, "Dirty:", kb(global_page_state(NR_FILE_DIRTY)));
  meminfo_line(m, "Writeback:", kb(global_page_state(NR_WRITEBACK)));
  meminfo_line(m, "AnonPages:", kb(global_page_state(NR_ANON_PAGES)));
  meminfo_line(m, "Mapped:", kb(global_page_state(NR_FILE_MAPPED)));
  meminfo_line(m, "Shmem:", kb((long)i.sharedram));
  // Reuses the sreclaim value read earlier, which is also what the SReclaimable line prints and
  // what MemAvailable was computed from.
  meminfo_line(m, "Slab:", kb(sreclaim + global_page_state(NR_SLAB_UNRECLAIMABLE)));
  meminfo_line(m, "SReclaimable:", kb(sreclaim));
  meminfo_line(m, "SUnreclaim:", kb(global_page_state(NR_SLAB_UNRECLAIMABLE)));
  // This counter is in stacks of 8192 bytes, not pages, so it bypasses kb(): 50 stacks give 400
  // kB.
  meminfo_line(m, "KernelStack:", (unsigned long)global_page_state(NR_KERNEL_STACK) * 8192 / 1024);
  meminfo_line(m, "PageTables:", kb(global_page_state(NR_PAGETABLE)));
  meminfo_line(m, "NFS_Unstable:", kb(global_page_state(NR_UNSTABLE_NFS)));
  meminfo_line(m, "Bounce:", kb(global_page_state(NR_BOUNCE)));
  meminfo_line(m, "WritebackTmp:", kb(global_page_state(NR_WRITEBACK_TEMP)));
  meminfo_line(m, "CommitLimit:", kb((long)vm_overcommit_limit()));
  meminfo_line(m, "Committed_AS:", kb(vm_memory_committed()));
  // The three Vmalloc lines are constants, not measurements. They keep the fields present for
  // programs that look for them.
  meminfo_line(m, "VmallocTotal:", 1048372);
  meminfo_line(m, "VmallocUsed:", 0);
  meminfo_line(m, "VmallocChunk:", 0);
  return 0;
}
int proc_meminfo_open(inode *, file *f) { return single_open(f, proc_meminfo_show, nullptr); }
SINGLE_FILE_OPS(proc_meminfo_ops, proc_meminfo_open);

// --- stat ---------------------------------------------------------------------
void stat_cpu_line(seq_file *m, const char *label) {
  // Fixes the column order of the output independently of the values of the CPUTIME_ constants.
  // Readers identify the columns by position, so entries must not be reordered.
  static constexpr int order[10] = {CPUTIME_USER,    CPUTIME_NICE,  CPUTIME_SYSTEM, CPUTIME_IDLE,  CPUTIME_IOWAIT,
                                    CPUTIME_IRQ,     CPUTIME_SOFTIRQ, CPUTIME_STEAL, CPUTIME_GUEST, CPUTIME_GUEST_NICE};
  seq_puts(m, label);
  for (int k : order) seq_put_decimal_ull(m, ' ', jiffies_64_to_clock_t(cpu_tick_stats[k]));
  seq_putc(m, '\n');
}

int proc_stat_show(seq_file *m, void *) {
  // Both lines print the same counters, as cpu_tick_stats holds a single set. The trailing space
  // in the first label, together with the separator before the first number, gives two spaces
  // after "cpu".
  stat_cpu_line(m, "cpu ");
  stat_cpu_line(m, "cpu0");
  u64 sum = 0;
  // The total has to come before the per-interrupt columns, which needs two passes. An interrupt
  // arriving between them can leave the columns adding up to slightly more than the total.
  for (unsigned i = 0; i < NR_IRQS_DESC; i++) sum += irq_stat_count_user(i);
  seq_printf(m, "intr %llu", (unsigned long long)sum);
  for (unsigned i = 0; i < NR_IRQS_DESC; i++) seq_put_decimal_ull(m, ' ', irq_stat_count_user(i));
  timespec64 boot;
  getboottime64(&boot);
  // The leading newline ends the intr line, which the loop above leaves open.
  seq_printf(m, "\nctxt %llu\nbtime %lu\nprocesses %lu\nprocs_running %lu\nprocs_blocked %lu\n",
             (unsigned long long)sched_nr_switches(), (unsigned long)boot.tv_sec, total_forks, sched_nr_running(),
             sched_nr_iowait());
  u64 ssum = 0;
  for (unsigned i = 0; i < NR_SOFTIRQS; i++) ssum += softirq_run_count[i];
  seq_printf(m, "softirq %llu", (unsigned long long)ssum);
  for (unsigned i = 0; i < NR_SOFTIRQS; i++) seq_put_decimal_ull(m, ' ', softirq_run_count[i]);
  seq_putc(m, '\n');
  return 0;
}
int proc_stat_open(inode *, file *f) {
  // Starts with a buffer sized for the long intr line, so that show rarely has to be rerun. The 2
  // bytes per interrupt cover a space and one digit, enough for a count of 0 to 9; larger counts
  // draw on the fixed part, and the buffer still grows if needed.
  return single_open_size(f, proc_stat_show, nullptr, 1152 + 2 * NR_IRQS_DESC);
}
SINGLE_FILE_OPS(proc_stat_ops, proc_stat_open);

// --- softirqs -----------------------------------------------------------------
int proc_softirqs_show(seq_file *m, void *) {
  // The heading has one column, for CPU 0, matching the single counter per softirq printed below.
  seq_printf(m, "%20sCPU%-8d\n", "", 0);
  for (unsigned i = 0; i < NR_SOFTIRQS; i++) seq_printf(m, "%12s: %10u\n", softirq_to_name[i], softirq_run_count[i]);
  return 0;
}
int proc_softirqs_open(inode *, file *f) { return single_open(f, proc_softirqs_show, nullptr); }
SINGLE_FILE_OPS(proc_softirqs_ops, proc_softirqs_open);

// --- interrupts ---------------------------------------------------------------
void *proc_interrupts_start(seq_file *, loff_t *pos) { return *pos <= NR_IRQS_DESC ? pos : nullptr; }
void *proc_interrupts_next(seq_file *, void *, loff_t *pos) {
  (*pos)++;
  return *pos <= NR_IRQS_DESC ? pos : nullptr;
}
// Nothing to undo, since start takes no lock or reference.
void proc_interrupts_stop(seq_file *, void *) {}
constinit const seq_operations proc_interrupts_seq_ops = {
    .start = proc_interrupts_start, .stop = proc_interrupts_stop, .next = proc_interrupts_next, .show = show_interrupts};
int proc_interrupts_open(inode *, file *f) { return seq_open(f, &proc_interrupts_seq_ops); }
SEQ_FILE_OPS(proc_interrupts_ops, proc_interrupts_open);

// --- devices ------------------------------------------------------------------
constexpr loff_t DEVICE_SLOTS = 255;
// One position range covers both lists: 0 to 254 are character slots and 255 to 509 are block
// slots.
void *proc_devices_start(seq_file *, loff_t *pos) { return *pos < 2 * DEVICE_SLOTS ? pos : nullptr; }
void *proc_devices_next(seq_file *, void *, loff_t *pos) {
  (*pos)++;
  return *pos < 2 * DEVICE_SLOTS ? pos : nullptr;
}
void proc_devices_stop(seq_file *, void *) {}
int proc_devices_show(seq_file *m, void *v) {
  loff_t i = *(loff_t *)v;
  if (i < DEVICE_SLOTS) {
    // The heading is part of the first slot's record, so it appears even if that slot prints
    // nothing, and it is written again if the record has to be redone in a larger buffer.
    if (i == 0) seq_puts(m, "Character devices:\n");
    chrdev_list_show(m, (int)i);
  } else {
    if (i == DEVICE_SLOTS) seq_puts(m, "\nBlock devices:\n");
    // Block slots count from 0 again: position 263 becomes 263 - 255 = 8.
    blkdev_major_show(m, (int)(i - DEVICE_SLOTS));
  }
  return 0;
}
constinit const seq_operations proc_devices_seq_ops = {
    .start = proc_devices_start, .stop = proc_devices_stop, .next = proc_devices_next, .show = proc_devices_show};
int proc_devices_open(inode *, file *f) { return seq_open(f, &proc_devices_seq_ops); }
SEQ_FILE_OPS(proc_devices_ops, proc_devices_open);

// --- cpuinfo ------------------------------------------------------------------
int proc_cpuinfo_open(inode *, file *f) { return seq_open(f, &cpuinfo_op); }
SEQ_FILE_OPS(proc_cpuinfo_ops, proc_cpuinfo_open);

// --- filesystems ----------------------------------------------------------------
ssize_t proc_filesystems_read(file *, char *ubuf, size_t count, loff_t *pos) {
  char *buf = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
  if (!buf) return -ENOMEM;
  // The printer is given no length, so the whole list has to fit in one page.
  int len = filesystem_list_print(buf);
  // Copies the part of the text that starts at *pos, advances *pos, and returns 0 once the end is
  // reached. As the list is formatted anew for each read, a reader using small reads may see it
  // change between them.
  ssize_t r = simple_read_from_buffer(ubuf, count, pos, buf, (size_t)len);
  kfree(buf);
  return r;
}
// No open or release is needed because nothing is kept between reads.
constinit const file_operations proc_filesystems_ops = {.llseek = default_llseek, .read = proc_filesystems_read};

}  // namespace

// Each entry stores a pointer to its operations table, so the tables must have static storage, as
// they do above.
int __init proc_system_files_setup() {
  proc_create("cmdline", 0, nullptr, &proc_boot_cmdline_ops);
  proc_create("cpuinfo", 0, nullptr, &proc_cpuinfo_ops);
  proc_create("devices", 0, nullptr, &proc_devices_ops);
  proc_create("interrupts", 0, nullptr, &proc_interrupts_ops);
  proc_create("loadavg", 0, nullptr, &proc_loadavg_ops);
  proc_create("meminfo", 0, nullptr, &proc_meminfo_ops);
  proc_create("stat", 0, nullptr, &proc_stat_ops);
  proc_create("uptime", 0, nullptr, &proc_uptime_ops);
  proc_create("version", 0, nullptr, &proc_version_ops);
  proc_create("softirqs", 0, nullptr, &proc_softirqs_ops);
  proc_create("filesystems", 0, nullptr, &proc_filesystems_ops);
  return 0;
}
fs_initcall(proc_system_files_setup);
