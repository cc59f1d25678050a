// The processor's interrupt lines and the architecture's interrupt entry
// points: eight CPU lines numbered 0-7, dispatched on their own stack.
#pragma once
#include <veska/hardirq.h>
#include <veska/irq.h>
#include <veska/irq_chain.h>
#include <veska/types.h>
#include <mips/mipsregs.h>
#include <mips/thread_info.h>

#define NR_IRQS 51
#define MIPS_CPU_IRQ_BASE 0
#define MIPS_CPU_IRQS 8

extern "C" {
// 8 KiB, 8 KiB-aligned: the interrupt entry runs the dispatcher here.
extern void *interrupt_stack;
// SoC dispatcher called by the interrupt entry.
void ath79_irq_dispatch();
}

// The DDR write-buffer channel of each CPU line (-1: none), flushed before
// the line's handlers run (arch/mips/ath79/irq.cpp). Written only through
// the setter, which keeps the dispatcher's mask of lines with a channel;
// a line of 8 or more is ignored.
extern s32 ath79_irq_wb_channel[8];
void ath79_irq_set_wb_channel(unsigned int line, s32 channel);

// The CPU's own controller ("MIPS", arch/mips/kernel/irq_cpu.cpp): line n
// is enabled by Status bit 8 + n. Its mask (the acknowledge) and unmask
// (the end) as steps the CPU lines' flow makes without the table; the
// caller keeps interrupts off.
extern const irq_chip mips_cpu_irq_controller;
static inline __attribute__((always_inline)) u32 mips_cpu_irq_bit(unsigned int irq) {
  return 0x100u << (irq - MIPS_CPU_IRQ_BASE);
}
static inline __attribute__((always_inline)) void mips_cpu_irq_mask(unsigned int irq) {
  write_c0_status(read_c0_status() & ~mips_cpu_irq_bit(irq));
}
static inline __attribute__((always_inline)) void mips_cpu_irq_unmask(unsigned int irq) {
  write_c0_status(read_c0_status() | mips_cpu_irq_bit(irq));
}

// A CPU line without an action or with several: the chain, then the end.
void mips_cpu_line_run_actions(irq_desc *desc);

// handle_cpu_irq on the CPU's own controller: the count, the acknowledge
// (the line's Status bit cleared), the action chain, the end (the bit set
// again), the controller's two steps made directly rather than through its
// table. A line of one action runs it inline. Its entropy input comes last,
// after the detector's verdict and the end: interrupts stay off throughout,
// so the unmask takes effect no earlier, and then only the descriptor and
// one word outlive a call.
static inline __attribute__((always_inline)) void mips_cpu_line_flow(irq_desc *desc) {
  // The descriptor is kept as one pointer (the compiler would otherwise
  // keep its table offset and rebuild the address at every use).
  asm("" : "+r"(desc));
  (*desc->kstat_irqs)++;
  irqs_sum++;
  mips_cpu_irq_mask(desc->irq_data.irq);
  irq_action *action = desc->action;
  if (unlikely(!action || action->next)) {
    mips_cpu_line_run_actions(desc);
    return;
  }
  int res = action->handler((int)desc->irq_data.irq, action->dev_id);
  unsigned int flags = irq_action_result(desc, action, res);
  unsigned int irq = desc->irq_data.irq;
  mips_cpu_irq_unmask(irq);
  add_interrupt_randomness((int)irq, (int)flags);
}

// The first two steps of mips_dispatch_irq: hard-interrupt context entered
// and the line's flow handler run. A CPU line of handle_cpu_irq on the
// CPU's controller runs its flow inline, so that the whole interrupt makes
// one frame.
static inline __attribute__((always_inline)) void mips_dispatch_irq_flow(unsigned int irq) {
  irq_context_enter();
  if (irq_desc *desc = irq_to_desc(irq)) {
    if (likely(desc->handle_irq == handle_cpu_irq && desc->irq_data.chip == &mips_cpu_irq_controller))
      mips_cpu_line_flow(desc);
    else
      generic_handle_irq_desc(desc);
  }
}

// Handles one interrupt number; interrupts off, on the interrupt stack.
// Inline in the SoC dispatcher: every interrupt takes this step.
static inline __attribute__((always_inline)) void mips_dispatch_irq(unsigned int irq) {
  mips_dispatch_irq_flow(irq);
  // Softirqs may run here, on the way out of the outermost interrupt.
  irq_context_exit();
}

// CPU lines of the timer, performance counter and fast debug channel
// (-1: none), from IntCtl; Cause bit 30 (the timer pending bit) is tested
// as bit 8 after a right shift by cp0_compare_irq_shift.
extern int cp0_compare_irq, cp0_compare_irq_shift, cp0_perfcount_irq, cp0_fdc_irq;
// The performance-counter hook the timer calls when the two share a line.
extern int (*perf_irq)();
int mips_perf_irq_none();

// The registers the current interrupt interrupted: the entry stores its
// frame in the thread record for the handler's length. Meaningful only in
// hard-interrupt context.
static inline trap_frame *get_irq_regs() { return current_thread_info()->regs; }

// Interrupts that arrived with no pending source.
extern u32 mips_spurious_irq_count;
void mips_note_spurious_irq();
// The interrupt core's report for a line without a handler.
void mips_unexpected_irq(unsigned int irq);

void mips_irq_setup();
// The CPU's own controller ("MIPS"), lines 0-7.
void mips_cpu_intc_setup();
// The same for the tree's "mti,cpu-interrupt-controller" node; 0.
struct device_node;
int mips_cpu_intc_of_setup(device_node *of_node, device_node *parent);

// Persistent clock: this system has none.
int mips_rtc_sync(unsigned long seconds);
int mips_rtc_set_mmss(unsigned long seconds);
int mips_rtc_set_time(unsigned long seconds);

// The SoC's interrupt set-up and the line of the CPU's compare timer.
void ath79_irq_setup();
int ath79_c0_compare_irq();
// The error count line of /proc/interrupts.
void mips_show_irq_err_count(seq_file *p, int prec);
