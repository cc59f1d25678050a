// The machine-level ends of restart, halt and power-off.
#include <veska/printk.h>
#include <asm/irqflags.h>
#include <asm/reboot.h>

void (*platform_restart_hook)(char *command);
void (*platform_halt_hook)();
void (*pm_power_off)();

// Stop for good with interrupts off. `wait` with interrupts disabled never
// resumes, so the core sleeps instead of spinning hot.
static __noreturn void mips_stop_forever() {
  arch_local_irq_disable();
  for (;;) __asm__ __volatile__("wait" ::: "memory");
}

void mips_halt() {
  if (platform_halt_hook) platform_halt_hook();
  mips_stop_forever();
}

void mips_power_off() {
  if (pm_power_off) pm_power_off();
  mips_stop_forever();
}
