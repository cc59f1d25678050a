// panic: print the message and stop. The reboot count-down, notifier chain,
// log dumpers and blinking need the timer, notifier and restart services and
// join this path when those land; until then a panic ends with the processor
// halted after the end line.
#include <veska/panic.h>
#include <veska/printk.h>
#include <veska/sprintf.h>
#include <asm/irqflags.h>
#include <asm/reboot.h>

namespace {
char panic_buf[1024];
}

void panic(const char *fmt, ...) {
  arch_local_irq_disable();
  va_list args;
  va_start(args, fmt);
  vsnprintf(panic_buf, sizeof panic_buf, fmt, args);
  va_end(args);
  printk(KERN_EMERG "Kernel panic - not syncing: %s", panic_buf);
  printk(KERN_EMERG "---[ end Kernel panic - not syncing: %s", panic_buf);
  mips_halt();
}
