// kernel_start: brings every core service up in one fixed order. Steps whose
// services are not part of the kernel yet are absent, not imitated; start-up
// currently ends after the steps that exist by halting the processor.
#include <veska/extable.h>
#include <veska/init.h>
#include <veska/irq.h>
#include <veska/panic.h>
#include <veska/printk.h>
#include <veska/selftest.h>
#include <asm/bootinfo.h>
#include <asm/idle.h>
#include <asm/setup.h>
#include <asm/traps.h>
#include <asm/irq.h>
#include <asm/irqflags.h>
#include <asm/reboot.h>

extern const char veska_banner[];

// True from the start until interrupts are first enabled.
bool early_boot_irqs_off;

extern "C" __noreturn void kernel_start() {
  arch_local_irq_disable();
  early_boot_irqs_off = true;

  printk(KERN_NOTICE "%s", veska_banner);

  // 6. The architecture: CPU, boot loader, SoC, memory map, command line
  // and the early options.
  char *command_line;
  mips_arch_setup(&command_line);

  // 8. The lasting copies of the command line need boot memory; until it
  // exists the main pass parses the architecture's own copy.

  printk(KERN_NOTICE "Kernel command line: %s\n", boot_cmdline);  // 10
  early_param_parse_once();                                       // 11: already done in step 6
  boot_options_main_pass(command_line);                           // 12

  // 14 (in part). The log ring's enlargement, the exception table and
  // vectors (the idle wait routine is chosen with them).
  log_buf_setup(0);
  extable_sort_main();
  mips_trap_setup();

  // 19 (in part). Interrupts, then time: the SoC clocks.
  irq_descs_early_init();
  mips_irq_setup();
  mips_clock_setup();

  // 22. The consoles exist from here on, so the panic is seen.
  if (boot_vars_overflow_kind) panic("Too many boot %s vars at `%s'", boot_vars_overflow_kind, boot_vars_overflow_word);

  if (selftest_run_requested) selftest_run_requested();

  mips_halt();
}
