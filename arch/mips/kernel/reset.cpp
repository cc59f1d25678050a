// The machine-level ends of restart, halt and power-off.
#include <veska/printk.h>
#include <veska/reboot.h>
#include <mips/irqflags.h>
#include <mips/mipsregs.h>
#include <mips/reboot.h>
#include <mips/setup.h>

void (*platform_restart_hook)(char *command);
void (*platform_halt_hook)();
void (*pm_power_off)();

// Interrupts off for good: IE and every line's mask. Cores with the
// interrupt-off wait end `wait` on any pending unmasked line even with IE
// clear, so a halt loop built on `wait` only sleeps once the lines are masked.
static void mips_interrupts_off_for_good() {
  arch_local_irq_disable();
  write_c0_status(read_c0_status() & ~ST0_IM);
}

static __noreturn void mips_stop_forever() {
  mips_interrupts_off_for_good();
  for (;;) __asm__ __volatile__("wait" ::: "memory");
}

// The platform's halt routine may itself wait for ever, so interrupts go off
// before it is called rather than after.
void mips_halt() {
  mips_interrupts_off_for_good();
  if (platform_halt_hook) platform_halt_hook();
  mips_stop_forever();
}

void mips_power_off() {
  mips_interrupts_off_for_good();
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
  restart_handlers_call(command);
  restart_grace_wait();
  printk(KERN_EMERG "Reboot failed -- System halted\n");
  mips_stop_forever();
}
