// kernel_start: brings every core service up in one fixed order. Steps whose
// services are not part of the kernel yet are absent, not imitated; start-up
// currently ends after the version banner by halting the processor.
#include <veska/printk.h>
#include <veska/selftest.h>
#include <asm/bootinfo.h>
#include <asm/irqflags.h>
#include <asm/reboot.h>

extern const char veska_banner[];

// True from the start until interrupts are first enabled.
bool early_boot_irqs_off;

extern "C" __noreturn void kernel_start() {
  arch_local_irq_disable();
  early_boot_irqs_off = true;

  printk(KERN_NOTICE "%s", veska_banner);

  if (selftest_run_requested) selftest_run_requested();

  mips_halt();
}
