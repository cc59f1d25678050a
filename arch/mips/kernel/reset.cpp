// The machine-level ends of restart, halt and power-off.
#include <veska/printk.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/reboot.h>
#include <asm/setup.h>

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

// A reset takes a moment to reach the chip: give it a second on the CPU
// counter before declaring failure.
static void restart_grace_wait() {
  u32 rate = counter_frequency_hz;
  for (int ms = 0; rate && ms < 1000; ms++) {
    u32 start = read_c0_count();
    while (read_c0_count() - start < rate / 1000) {
    }
  }
}

void mips_restart(char *command) {
  if (platform_restart_hook) platform_restart_hook(command);
  restart_grace_wait();
  printk(KERN_EMERG "Reboot failed -- System halted\n");
  mips_stop_forever();
}
