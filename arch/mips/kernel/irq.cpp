// The architecture's side of interrupts: set-up of the descriptors and the
// interrupt stack, and the error counts. The dispatch of one number,
// mips_dispatch_irq, is inline in <mips/irq.h>.
#include <veska/interrupt.h>
#include <veska/irq.h>
#include <veska/printk.h>
#include <veska/seq_file.h>
#include <mips/irq.h>
#include <mips/thread_stack.h>


extern "C" {
void *interrupt_stack;
}

u32 mips_spurious_irq_count;

int mips_perf_irq_none() { return 0; }
int (*perf_irq)() = mips_perf_irq_none;

// Reserved in the image: no page allocator exists when interrupts are set up.
namespace {
DEFINE_THREAD_STACK(interrupt_stack_area);
}

void mips_irq_setup() {
  for (unsigned int irq = 0; irq < NR_IRQS; irq++) irq_modify_status(irq, 0, IRQ_NOPROBE);
  ath79_irq_setup();
  interrupt_stack = interrupt_stack_area;
}

void mips_unexpected_irq(unsigned int irq) { printk("unexpected IRQ # %d\n", irq); }

void mips_note_spurious_irq() { __atomic_fetch_add(&mips_spurious_irq_count, 1, __ATOMIC_SEQ_CST); }

int irq_arch_early_init() { return 0; }

int mips_rtc_set_time(unsigned long) { return 0; }
int mips_rtc_set_mmss(unsigned long seconds) { return mips_rtc_set_time(seconds); }
int mips_rtc_sync(unsigned long seconds) { return mips_rtc_set_mmss(seconds); }

// The last line of /proc/interrupts: interrupts that found no source.
void mips_show_irq_err_count(seq_file *p, int prec) {
  seq_printf(p, "%*s: %10u\n", prec, "ERR", __atomic_load_n(&mips_spurious_irq_count, __ATOMIC_RELAXED));
}
