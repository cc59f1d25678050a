// kernel_start: brings every core service up in one fixed order. Steps whose
// services are not part of the kernel yet are absent, not imitated; start-up
// currently ends after the steps that exist by halting the processor.
#include <veska/random.h>
#include <veska/writeback.h>
#include <veska/bootmem.h>
#include <veska/bug.h>
#include <veska/clockchips.h>
#include <veska/delay.h>
#include <veska/cpumask.h>
#include <veska/cred.h>
#include <veska/dcache.h>
#include <veska/extable.h>
#include <veska/rcupdate.h>
#include <veska/radix-tree.h>
#include <veska/idr.h>
#include <veska/hrtimer.h>
#include <veska/init.h>
#include <veska/irq.h>
#include <veska/mm.h>
#include <veska/panic.h>
#include <veska/percpu.h>
#include <veska/pid.h>
#include <veska/sched.h>
#include <veska/sched/rq.h>
#include <veska/signal.h>
#include <veska/printk.h>
#include <veska/proc_fs.h>
#include <veska/sched_clock.h>
#include <veska/jump_label.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/timekeeping.h>
#include <veska/timer.h>
#include <veska/vmalloc.h>
#include <mips/addrspace.h>
#include <mips/cpu-info.h>
#include <mips/bootinfo.h>
#include <mips/idle.h>
#include <mips/setup.h>
#include <mips/traps.h>
#include <mips/irq.h>
#include <mips/irqflags.h>
#include <mips/pgtable.h>
#include <mips/reboot.h>

extern const char veska_banner[];

// The command line as the boot loader side gave it, kept for the life of
// the system; the buffer refilled from it before each initcall level; and
// the copy the main pass parses in place (arguments point into it).
char *saved_cmdline;
char *initcall_cmdline;
char *static_cmdline;

namespace {

void __init boot_cmdline_copies_setup(const char *command_line) {
  size_t len = strlen(boot_cmdline) + 1;
  saved_cmdline = (char *)bootmem_alloc_or_panic(len, 32, 0);
  initcall_cmdline = (char *)bootmem_alloc_or_panic(len, 32, 0);
  static_cmdline = (char *)bootmem_alloc_or_panic(strlen(command_line) + 1, 32, 0);
  strcpy(saved_cmdline, boot_cmdline);
  strcpy(static_cmdline, command_line);
}

}  // namespace

// True from the start until interrupts are first enabled.
bool early_boot_irqs_off;
void (*late_time_init_hook)();

extern "C" __noreturn void kernel_start() {
  // The self-test image records the state boot_entry handed over.
  if (selftest_boot_snapshot) selftest_boot_snapshot();

  // 1. The boot task's thread record and stack marker: `current` works.
  init_task_boot_setup();
  task_stack_end_mark(&init_task);
  boot_processor_id_setup();

  // 2. The stack-protector canary. No entropy has been gathered yet, so it
  // depends only on what the pools were seeded with at build time.
  u32 canary;
  get_random_bytes(&canary, sizeof canary);
  canary ^= VESKA_RELEASE_CODE;
  init_task.stack_canary = canary;
  __stack_chk_guard = canary;

  arch_local_irq_disable();
  early_boot_irqs_off = true;

  // 4. The one CPU.
  cpu_mask_set_online(0, true);
  cpu_mask_set_active(0, true);
  cpu_mask_set_present(0, true);
  cpu_mask_set_possible(0, true);

  printk(KERN_NOTICE "%s", veska_banner);

  // 6. The architecture: CPU, boot loader, SoC, memory map, command line
  // and the early options.
  char *command_line;
  mips_arch_setup(&command_line);

  // 8. The lasting copies of the command line, in boot memory.
  boot_cmdline_copies_setup(command_line);

  // 9. Per-CPU areas and the zone lists.
  percpu_areas_setup();
  mm_build_zonelists(NODE_DATA(0), nullptr);
  page_alloc_init_stub();

  printk(KERN_NOTICE "Kernel command line: %s\n", boot_cmdline);  // 10
  early_param_parse_once();                                       // 11: already done in step 6
  boot_options_main_pass(static_cmdline);                         // 12
  static_key_initialized = true;                                  // 13

  // 14 (in part). The log ring's enlargement, the exception table and
  // vectors (the idle wait routine is chosen with them).
  log_buf_setup(0);
  pid_hash_init();
  vfs_hash_tables_init_early();
  extable_sort_main();
  mips_trap_setup();

  // 15. Memory: boot memory to the page allocator, slab, vmalloc.
  mips_memory_setup_final();
  slub_setup();
  percpu_maps_move_late();
  vmalloc_setup();

  sched_core_init();  // 16
  // 17. Nothing may have turned interrupts on yet.
  if (WARN_AT(!arch_irqs_disabled(), "init/main", 597, "Interrupts were enabled *very* early, fixing it\n")) arch_local_irq_disable();

  // 18. The identifier-map and radix-tree node caches, and RCU.
  idr_init_cache();
  rcu_core_init();
  radix_tree_setup();

  // 19 (in part). Interrupts, then time: the SoC clocks.
  irq_descs_early_init();
  mips_irq_setup();
  tick_early_init();
  timers_init();
  hrtimers_base_init();
  softirq_vectors_init();
  timekeeping_boot_init();
  mips_clock_setup();
  sched_clock_late_init();

  // 20. Interrupts on for the first time.
  WARN_AT(!arch_irqs_disabled(), "init/main", 621, "Interrupts were enabled early\n");
  early_boot_irqs_off = false;
  arch_local_irq_enable();

  slab_late_setup_stub();  // 21

  // 22. The consoles exist from here on, so the panic is seen.
  if (boot_vars_overflow_kind) panic("Too many boot %s vars at `%s'", boot_vars_overflow_kind, boot_vars_overflow_word);

  // 23. A RAM disk below boot memory that nobody reserved has been handed
  // out as free memory by now: its contents cannot be trusted.
  unsigned long initrd_pfn = PFN_DOWN(CPHYSADDR(initrd_start_addr));
  if (initrd_start_addr && !initrd_below_start_allowed && initrd_pfn < min_low_pfn) {
    printk(KERN_CRIT "initrd overwritten (0x%08lx < 0x%08lx) - disabling it.\n", initrd_pfn, min_low_pfn);
    initrd_start_addr = 0;
  }

  zone_pcp_sets_setup();  // 24
  if (late_time_init_hook) late_time_init_hook();
  sched_clock_start();
  delay_loop_calibrate();

  // 25. Process identifiers, credentials and the process caches.
  pid_map_init();
  cred_cache_init();
  fork_setup();
  process_caches_setup();
  page_writeback_setup();
  signals_setup();
  vfs_caches_init_all();
  proc_root_setup();

  // 26. The boot CPU's delay-loop value, then its errata.
  cpu_data.delay_loops_per_tick = loops_per_jiffy;
  mips_cpu_errata_fixup();

  // 27. The init thread and kthreadd; this task becomes the idle task.
  // The self-tests run in the init thread once the initcalls are done.
  boot_spawn_first_threads();
}
