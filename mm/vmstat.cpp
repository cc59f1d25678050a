// Text reports about memory: the free-area report, the memory summary, the
// /proc/vmstat values, and the figures other subsystems read.
#include <veska/swapfile.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/fs.h>
#include <veska/proc_fs.h>
#include <veska/seq_file.h>
#include <veska/slab.h>
#include <veska/writeback.h>
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/kobject.h>
#include <veska/mm.h>
#include <veska/printk.h>
#include <veska/irqflags.h>

// Produces memory figures as log text, as a filled structure and as the /proc/vmstat listing,
// mostly by reading global and per-zone page counters kept elsewhere. show_memory_summary wraps
// mm_show_free_areas and adds totals of present and reserved pages. The /proc path goes from
// vmstat_open through the seq_file operations, which share one heap snapshot through m->private_
// between start and stop. The name table is indexed by zone_stat_item value, so its order must
// match that enum entry for entry. Two initcalls create the sysfs directory and the proc entry.
const char *const vmstat_names[NR_VM_ZONE_STAT_ITEMS] = {
    "nr_free_pages",      "nr_alloc_batch",      "nr_inactive_anon",
    "nr_active_anon",     "nr_inactive_file",    "nr_active_file",
    "nr_unevictable",     "nr_mlock",            "nr_anon_pages",
    "nr_mapped",          "nr_file_pages",       "nr_dirty",
    "nr_writeback",       "nr_slab_reclaimable", "nr_slab_unreclaimable",
    "nr_page_table_pages", "nr_kernel_stack",    "nr_unstable",
    "nr_bounce",          "nr_vmscan_write",     "nr_vmscan_immediate_reclaim",
    "nr_writeback_temp",  "nr_isolated_anon",    "nr_isolated_file",
    "nr_shmem",           "nr_dirtied",          "nr_written",
    "nr_pages_scanned",   "workingset_refault",  "workingset_activate",
    "workingset_nodereclaim", "nr_anon_transparent_hugepages", "nr_free_cma",
};

namespace {

// Sums each eligible zone's managed pages above its high watermark. The result depends on zone
// size, not on how many pages are free right now. The zonelist ends at the entry whose zone is
// null.
unsigned long nr_free_zone_pages(int offset) {
  unsigned long sum = 0;
  for (zoneref *zr = contig_page_data.node_zonelist._zonerefs; zr->zone; zr++) {
    if (zr->zone_idx > offset) continue;
    // The subtraction is signed so that a zone smaller than its watermark drops out: 100 managed
    // pages with a high mark of 128 give -28, which is skipped instead of wrapping to a huge
    // unsigned value.
    long size = (long)zr->zone->managed_pages - (long)zr->zone->watermark[WMARK_HIGH];
    if (size > 0) sum += (unsigned long)size;
  }
  return sum;
}

// Converts pages to kB by shifting; with a PAGE_SHIFT of 12 the shift is 2, so 3 pages become 12
// kB.
inline unsigned long K(long pages) { return (unsigned long)pages << (PAGE_SHIFT - 10); }

}  // namespace

unsigned long nr_free_buffer_pages() { return nr_free_zone_pages(ZONE_NORMAL); }
unsigned long free_pagecache_pages_count() { return nr_free_zone_pages(ZONE_MOVABLE); }

void si_meminfo(sysinfo_mem *val) {
  val->totalram = totalram_pages;
  val->sharedram = (unsigned long)global_page_state(NR_SHMEM);
  val->freeram = (unsigned long)global_page_state(NR_FREE_PAGES);
  // Block-device pages arrive with the block layer.
  val->bufferram = 0;
  val->totalhigh = 0;
  val->freehigh = 0;
  // The counts above are in pages, so the unit is the page size; a reader multiplies by it to get
  // bytes.
  val->mem_unit = PAGE_SIZE;
}

void mm_show_free_areas(unsigned filter) {
  (void)filter;  // one node: nothing to filter out
  unsigned long free_pcp = 0;
  zone *z;
  // Each zone has a single pageset here, so adding one count per zone gives the system-wide
  // figure.
  for_each_populated_zone(z) free_pcp += z->pageset->count;

  printk("active_anon:%lu inactive_anon:%lu isolated_anon:%lu\n active_file:%lu inactive_file:%lu isolated_file:%lu\n "
         "unevictable:%lu dirty:%lu writeback:%lu unstable:%lu\n slab_reclaimable:%lu slab_unreclaimable:%lu\n "
         "mapped:%lu shmem:%lu pagetables:%lu bounce:%lu\n free:%lu free_pcp:%lu free_cma:%lu\n",
         (unsigned long)global_page_state(NR_ACTIVE_ANON), (unsigned long)global_page_state(NR_INACTIVE_ANON),
         (unsigned long)global_page_state(NR_ISOLATED_ANON), (unsigned long)global_page_state(NR_ACTIVE_FILE),
         (unsigned long)global_page_state(NR_INACTIVE_FILE), (unsigned long)global_page_state(NR_ISOLATED_FILE),
         (unsigned long)global_page_state(NR_UNEVICTABLE), (unsigned long)global_page_state(NR_FILE_DIRTY),
         (unsigned long)global_page_state(NR_WRITEBACK), (unsigned long)global_page_state(NR_UNSTABLE_NFS),
         (unsigned long)global_page_state(NR_SLAB_RECLAIMABLE), (unsigned long)global_page_state(NR_SLAB_UNRECLAIMABLE),
         (unsigned long)global_page_state(NR_FILE_MAPPED), (unsigned long)global_page_state(NR_SHMEM),
         (unsigned long)global_page_state(NR_PAGETABLE), (unsigned long)global_page_state(NR_BOUNCE),
         (unsigned long)global_page_state(NR_FREE_PAGES), free_pcp, (unsigned long)global_page_state(NR_FREE_CMA_PAGES));

  for_each_populated_zone(z) {
    unsigned long pcp = z->pageset->count;
    // Argument order must follow the format string exactly. Most counters go through K, but kernel
    // stacks are counted in units of 8 kB and pages_scanned is printed as a raw count. With one
    // pageset per zone, free_pcp and local_pcp show the same number.
    printk("%s free:%lukB min:%lukB low:%lukB high:%lukB active_anon:%lukB inactive_anon:%lukB active_file:%lukB "
           "inactive_file:%lukB unevictable:%lukB isolated(anon):%lukB isolated(file):%lukB present:%lukB "
           "managed:%lukB mlocked:%lukB dirty:%lukB writeback:%lukB mapped:%lukB shmem:%lukB "
           "slab_reclaimable:%lukB slab_unreclaimable:%lukB kernel_stack:%lukB pagetables:%lukB unstable:%lukB "
           "bounce:%lukB free_pcp:%lukB local_pcp:%ukB free_cma:%lukB writeback_tmp:%lukB pages_scanned:%lu "
           "all_unreclaimable? %s\n",
           z->name, K(zone_page_state(z, NR_FREE_PAGES)), K(z->watermark[WMARK_MIN]), K(z->watermark[WMARK_LOW]),
           K(z->watermark[WMARK_HIGH]), K(zone_page_state(z, NR_ACTIVE_ANON)), K(zone_page_state(z, NR_INACTIVE_ANON)),
           K(zone_page_state(z, NR_ACTIVE_FILE)), K(zone_page_state(z, NR_INACTIVE_FILE)),
           K(zone_page_state(z, NR_UNEVICTABLE)), K(zone_page_state(z, NR_ISOLATED_ANON)),
           K(zone_page_state(z, NR_ISOLATED_FILE)), K(z->present_pages), K(z->managed_pages),
           K(zone_page_state(z, NR_MLOCK)), K(zone_page_state(z, NR_FILE_DIRTY)), K(zone_page_state(z, NR_WRITEBACK)),
           K(zone_page_state(z, NR_FILE_MAPPED)), K(zone_page_state(z, NR_SHMEM)),
           K(zone_page_state(z, NR_SLAB_RECLAIMABLE)), K(zone_page_state(z, NR_SLAB_UNRECLAIMABLE)),
           (unsigned long)zone_page_state(z, NR_KERNEL_STACK) * 8, K(zone_page_state(z, NR_PAGETABLE)),
           K(zone_page_state(z, NR_UNSTABLE_NFS)), K(zone_page_state(z, NR_BOUNCE)), K((long)pcp),
           (unsigned)K((long)pcp), K(zone_page_state(z, NR_FREE_CMA_PAGES)), K(zone_page_state(z, NR_WRITEBACK_TEMP)),
           (unsigned long)zone_page_state(z, NR_PAGES_SCANNED),
           // Reclaim decides this once it exists; until then every zone
           // counts as reclaimable.
           "no");
    printk("lowmem_reserve[]:");
    for (s32 r : z->lowmem_reserve) printk(KERN_CONT " %ld", (long)r);
    printk(KERN_CONT "\n");
  }

  for_each_populated_zone(z) {
    unsigned long nr[MAX_ORDER], total = 0;
    unsigned char types[MAX_ORDER];
    {
      // Interrupts stay off only while the free lists are copied into the local arrays. The
      // guard's block ends before the slow printk calls, which then work from the copies.
      irq_save_guard g;
      for (int o = 0; o < MAX_ORDER; o++) {
        free_area *area = &z->free_area[o];
        nr[o] = area->nr_free;
        // A block of order o holds 1 << o pages, so 3 blocks of order 0 and 2 of order 2 add up to
        // 3 + 8 = 11 pages.
        total += nr[o] << o;
        // Bit t is set when the free list of migrate type t has at least one block.
        types[o] = 0;
        for (int t = 0; t < MIGRATE_TYPES; t++)
          if (!list_empty(&area->free_list[t])) types[o] |= (unsigned char)(1 << t);
      }
    }
    printk("%s: ", z->name);
    for (int o = 0; o < MAX_ORDER; o++) {
      printk(KERN_CONT "%lu*%lukB ", nr[o], K(1l << o));
      if (nr[o]) {
        // Letters are indexed by migrate type, so a mask with bits 0 and 2 set prints as (UE). The
        // order must stay in step with the type numbering.
        static const char letters[] = "UMEH";
        char tmp[MIGRATE_TYPES + 1];
        int n = 0;
        for (int t = 0; t < MIGRATE_TYPES; t++)
          if (types[o] & (1 << t)) tmp[n++] = letters[t];
        tmp[n] = '\0';
        printk(KERN_CONT "(%s) ", tmp);
      }
    }
    printk(KERN_CONT "= %lukB\n", K((long)total));
  }
  printk("%ld total pagecache pages\n", (long)global_page_state(NR_FILE_PAGES));
  swapcache_show_info();
}

void show_memory_summary(unsigned filter) {
  printk("Mem-Info:\n");
  mm_show_free_areas(filter);
  unsigned long total = 0, reserved = 0;
  zone *z;
  for_each_zone(z) {
    total += z->present_pages;
    // Reserved pages are those present but not managed: 1000 present and 950 managed add 50.
    reserved += z->present_pages - z->managed_pages;
  }
  printk("%lu pages RAM\n", total);
  printk("%lu pages HighMem/MovableOnly\n", 0ul);
  printk("%lu pages reserved\n", reserved);
}

// /sys/kernel/mm: the parent of memory management's own directories.
kobject *mm_kobj;

int __init mm_sysfs_init() {
  mm_kobj = kobject_create_and_add("mm", kernel_kobj);
  return mm_kobj ? 0 : -ENOMEM;
}
// The postcore level runs before the device level, so the directory is in place by the time later
// initcalls want to add entries under it.
postcore_initcall(mm_sysfs_init);

// /proc/vmstat: a snapshot taken when a read pass starts, one "name value"
// line each for the 33 counters and the two global dirty thresholds.
namespace {

constexpr int VMSTAT_LINES = NR_VM_ZONE_STAT_ITEMS + 2;
const char *const vmstat_dirty_names[2] = {"nr_dirty_threshold", "nr_dirty_background_threshold"};

// Allocates and fills a new snapshot for each pass, then returns the slot for *pos. A read resumed
// at a later position therefore sees values from a new moment. The end check comes before the
// allocation, so a finished read allocates nothing.
void *vmstat_start(seq_file *m, loff_t *pos) {
  if (*pos >= VMSTAT_LINES) return nullptr;
  unsigned long *v = (unsigned long *)kmalloc(VMSTAT_LINES * sizeof(unsigned long), GFP_KERNEL);
  m->private_ = v;
  if (!v) return ERR_PTR(-ENOMEM);
  for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) v[i] = (unsigned long)global_page_state((zone_stat_item)i);
  // The background threshold is the first argument but lands in the last slot, which matches the
  // order of vmstat_dirty_names.
  dirty_thresholds_global(&v[NR_VM_ZONE_STAT_ITEMS + 1], &v[NR_VM_ZONE_STAT_ITEMS]);
  return v + *pos;
}

// Steps within the same snapshot; returning null ends the walk, and the buffer stays allocated
// until vmstat_stop.
void *vmstat_next(seq_file *m, void *, loff_t *pos) {
  (*pos)++;
  if (*pos >= VMSTAT_LINES) return nullptr;
  return (unsigned long *)m->private_ + *pos;
}

int vmstat_show(seq_file *m, void *arg) {
  unsigned long *l = (unsigned long *)arg;
  // The line number is recovered from the pointer's distance to the snapshot start. With 33
  // counters, index 33 picks nr_dirty_threshold and 34 picks nr_dirty_background_threshold.
  long i = l - (unsigned long *)m->private_;
  const char *name = i < NR_VM_ZONE_STAT_ITEMS ? vmstat_names[i] : vmstat_dirty_names[i - NR_VM_ZONE_STAT_ITEMS];
  seq_printf(m, "%s %lu\n", name, *l);
  return 0;
}

// Ends the pass begun by vmstat_start. Clearing the pointer keeps a later stop from freeing the
// same buffer again when start returned early without allocating.
void vmstat_stop(seq_file *m, void *) {
  kfree(m->private_);
  m->private_ = nullptr;
}

constinit const seq_operations vmstat_op = {
    .start = vmstat_start,
    .stop = vmstat_stop,
    .next = vmstat_next,
    .show = vmstat_show,
};

int vmstat_open(inode *, file *f) { return seq_open(f, &vmstat_op); }

constinit const file_operations proc_vmstat_file_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = vmstat_open,
    .release = seq_release,
};

}  // namespace

int __init vmstat_proc_init() {
  // Mode 0444 makes the entry read-only, and the null parent puts it directly under /proc.
  proc_create("vmstat", 0444, nullptr, &proc_vmstat_file_operations);
  return 0;
}
device_initcall(vmstat_proc_init);
