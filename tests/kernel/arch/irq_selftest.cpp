// Interrupts end to end on the emulated board: the CPU controller's mask
// bits, the CP0 timer at its Compare, the SoC's miscellaneous cascade
// delivering device interrupts by number lowest bit first, spurious
// interrupts counted, and a line with a write-buffer channel flushed before
// its handler runs.
#include <veska/clockchips.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/irq.h>
#include <veska/irqdomain.h>
#include <veska/irqflags.h>
#include <veska/kernel.h>
#include <veska/printk.h>
#include <veska/selftest.h>
#include <mips/cevt-r4k.h>
#include <mips/irq.h>
#include <mips/mach-ath79/ath79.h>
#include <mips/mipsregs.h>
#include <mips/thread_info.h>

#include "irq_window.h"

extern s32 ath79_irq_wb_channel[8];

namespace {

constexpr u32 MISC_STATUS = 0x10, MISC_ENABLE = 0x14, TIMER = 0x00, TIMER_RELOAD = 0x04;

// The sources enabled once start-up is over and no test handler is installed.
u32 boot_misc_enable() { return soc_is_tp9343() || soc_is_qca956x() ? 1u << 28 : 0u; }
constexpr u32 GPIO_OE = 0x00, GPIO_INT_ENABLE = 0x14, GPIO_INT_TYPE = 0x18, GPIO_INT_POLARITY = 0x1c,
              GPIO_INT_MASK = 0x24;

volatile u32 &reset_reg(u32 off) { return *(volatile u32 *)(uintptr_t)(ath79_reset_base + off); }
volatile u32 &gpio_reg(u32 off) { return *(volatile u32 *)(uintptr_t)(ath79_gpio_base + off); }

// Installs an action on a line the way a request does: the first action
// starts the line. Taken away again at the end of the scope.
struct [[nodiscard]] test_action {
  irq_action action;
  unsigned irq;
  test_action(unsigned n, irq_handler_t handler) : action{}, irq(n) {
    action.handler = handler;
    action.name = "selftest";
    irq_save_guard g;
    irq_desc *d = irq_to_desc(n);
    d->action = &action;
    irq_line_startup(d, true);
  }
  ~test_action() {
    irq_save_guard g;
    irq_desc *d = irq_to_desc(irq);
    irq_line_shutdown(d);
    d->action = nullptr;
  }
  test_action(const test_action &) = delete;
  test_action &operator=(const test_action &) = delete;
};

unsigned order[8], handled;

irq_return_t record(int irq, void *) {
  if (handled < ARRAY_SIZE(order)) order[handled] = (unsigned)irq;
  handled++;
  return IRQ_RET_HANDLED;
}

// The general timer latches its status bit: its driver clears it.
irq_return_t timer_source(int irq, void *dev) {
  reset_reg(MISC_STATUS) = reset_reg(MISC_STATUS) & ~1u;
  (void)reset_reg(MISC_STATUS);
  return record(irq, dev);
}

// A level source stays asserted until its device lets go.
irq_return_t gpio_source(int irq, void *dev) {
  gpio_reg(GPIO_INT_ENABLE) = 0;
  (void)gpio_reg(GPIO_INT_ENABLE);
  return record(irq, dev);
}

}  // namespace

SELFTEST(irq, cpu_controller_mask_bits) {
  irq_save_guard g;
  u32 saved = read_c0_status();
  irq_desc *d7 = irq_to_desc(7), *d2 = irq_to_desc(2);
  irq_desc *lines[] = {d7, d2};
  for (irq_desc *d : lines) {
    u32 bit = 0x100u << d->irq_data.irq;
    u32 others = read_c0_status() & ST0_IM & ~bit;
    irq_line_mask(d);
    EXPECT_EQ(read_c0_status() & ST0_IM, others);
    irq_line_unmask(d);
    EXPECT_EQ(read_c0_status() & ST0_IM, others | bit);
  }
  write_c0_status(saved);
  EXPECT_STREQ(irq_desc_get_chip(d7)->name, "MIPS");
  EXPECT_TRUE(d7->handle_irq == handle_cpu_irq);
  // The eight lines are one legacy domain: line n is interrupt n, and a
  // one-cell specifier names the line.
  irq_domain *cpu = d7->irq_data.domain;
  ASSERT_TRUE(cpu != nullptr);
  for (unsigned line = 0; line < 8; line++) {
    EXPECT_TRUE(irq_to_desc(line)->irq_data.domain == cpu);
    EXPECT_EQ(irq_find_mapping(cpu, line), line);
  }
  EXPECT_EQ(cpu->revmap_size, 8u);
  EXPECT_STREQ(cpu->name, "MIPS");
  unsigned long hw = 99;
  unsigned type = 99;
  const u32 cell = 7;
  EXPECT_EQ(cpu->ops->xlate(cpu, nullptr, &cell, 1, &hw, &type), 0);
  EXPECT_EQ(hw, 7ul);
  EXPECT_EQ(type, 0u);
}

namespace {
unsigned ticks;
u32 tick_count;
void tick(clockevents_device *) {
  ticks++;
  tick_count = read_c0_count();
}
}  // namespace

SELFTEST(irq, cp0_timer_at_compare) {
  irq_save_guard g;
  EXPECT_TRUE(mips_c0_compare_int_usable());
  EXPECT_EQ(cp0_compare_irq, 7);
  // The clock-event set-up installed the timer's action; without a counter
  // rate it did not, and the test installs the same handler itself.
  irq_desc *d = irq_to_desc(7);
  irq_action own{};
  bool installed = d->action != nullptr;
  if (!installed) {
    own.handler = mips_c0_compare_interrupt;
    own.name = "timer";
    d->action = &own;
    irq_line_startup(d, true);
  }
  EXPECT_TRUE(d->action->handler == mips_c0_compare_interrupt);
  auto old = mips_c0_clockevent.event_handler;
  mips_c0_clockevent.event_handler = tick;
  ticks = 0;
  u32 before = irq_stat_count(7);

  EXPECT_EQ(mips_c0_set_next_event(0x400), 0);
  u32 compare = read_c0_compare();
  open_window([] { return ticks != 0; }, 0x10000);
  EXPECT_EQ(ticks, 1u);
  EXPECT_EQ(irq_stat_count(7) - before, 1u);
  // It came at Compare, not before, and was acknowledged.
  EXPECT_TRUE((s32)(tick_count - compare) >= 0);
  EXPECT_TRUE(tick_count - compare < 0x100);
  EXPECT_EQ(read_c0_cause() & CAUSEF_TI, 0u);
  // A delta already behind Count is refused.
  EXPECT_EQ(mips_c0_set_next_event(0), -ETIME);
  // The tick device's own event was taken over: one due at once lets its
  // handler run and program the next.
  mips_c0_clockevent.event_handler = old;
  EXPECT_EQ(mips_c0_set_next_event(0x300), 0);
  if (!installed) {
    irq_line_shutdown(d);
    d->action = nullptr;
  }
}

SELFTEST(irq, misc_cascade_lowest_bit_first) {
  irq_save_guard g;
  handled = 0;
  {
    test_action t8(8, timer_source);   // misc bit 0: the general timer
    test_action t10(10, gpio_source);  // misc bit 2: GPIO
    // GPIO 0 as an input (it floats high), interrupting while high.
    u32 oe = gpio_reg(GPIO_OE);
    gpio_reg(GPIO_OE) = ath79_soc_type >= ATH79_SOC_AR9341 ? oe | 1u : oe & ~1u;
    gpio_reg(GPIO_INT_TYPE) = 1;
    gpio_reg(GPIO_INT_POLARITY) = 1;
    gpio_reg(GPIO_INT_MASK) = 1;
    gpio_reg(GPIO_INT_ENABLE) = 1;
    // The timer fires once, soon.
    reset_reg(TIMER_RELOAD) = 0;
    reset_reg(TIMER) = 100;
    u32 start = read_c0_count();
    while (!(reset_reg(MISC_STATUS) & 1u) && read_c0_count() - start < 0x100000) barrier();
    EXPECT_EQ(reset_reg(MISC_STATUS) & 5u, 5u);
    open_window([] { return handled >= 2; }, 0x10000);
    gpio_reg(GPIO_OE) = oe;
    gpio_reg(GPIO_INT_MASK) = 0;
  }
  EXPECT_EQ(handled, 2u);
  EXPECT_EQ(order[0], 8u);
  EXPECT_EQ(order[1], 10u);
  EXPECT_EQ(reset_reg(MISC_ENABLE), boot_misc_enable());
}

// TP9343 and QCA956x enable their timer source (bit 28) from the start-up
// sequence's late time hook; the other SoCs start with every source off
// and enable each as its handler is installed.
SELFTEST(irq, late_time_hook_enables_misc_timer) {
  bool wanted = soc_is_tp9343() || soc_is_qca956x();
  EXPECT_EQ(late_time_init_hook == ath79_misc_enable_timer_irq, wanted);
  EXPECT_EQ(reset_reg(MISC_ENABLE) & (1u << 28), wanted ? 1u << 28 : 0u);
}

// A second-level source is switched by switching its whole CPU line: the
// group chip's enable and disable nest on the line's disable depth.
SELFTEST(irq, group_chip_switches_cpu_line) {
  if (ath79_soc_type < ATH79_SOC_AR9341) return;  // no second-level groups
  irq_save_guard g;
  irq_desc *wmac = irq_to_desc(47), *line2 = irq_to_desc(2);
  const irq_chip *chip = irq_desc_get_chip(wmac);
  EXPECT_STREQ(chip->name, "dummy");
  u32 depth = line2->depth, status = read_c0_status();
  chip->irq_disable(&wmac->irq_data);
  EXPECT_EQ(line2->depth, depth + 1);
  EXPECT_EQ(read_c0_status() & 0x400, 0u);
  chip->irq_mask(&wmac->irq_data);  // the do-nothing part leaves the line alone
  EXPECT_EQ(line2->depth, depth + 1);
  chip->irq_enable(&wmac->irq_data);
  EXPECT_EQ(line2->depth, depth);
  EXPECT_EQ(read_c0_status() & 0x400, status & 0x400);
}

SELFTEST(irq, spurious_counted_not_lost) {
  irq_save_guard g;
  u32 before = mips_spurious_irq_count;
  // Nothing pending on any unmasked line, on the misc controller, or in
  // the second-level groups.
  ath79_irq_dispatch();
  generic_handle_irq(6);
  unsigned expected = 2;
  if (ath79_soc_type >= ATH79_SOC_AR9341) {
    generic_handle_irq(2);
    expected++;
  }
  if (ath79_soc_type >= ATH79_SOC_QCA9556) {
    generic_handle_irq(3);
    expected++;
  }
  EXPECT_EQ(mips_spurious_irq_count - before, expected);
  // A number nobody set up is reported and the system goes on.
  printk("# expect: unexpected IRQ # 45\n");
  u32 bad = irq_stat_count(45);
  EXPECT_EQ(generic_handle_irq(45), 0);
  EXPECT_EQ(irq_stat_count(45) - bad, 1u);
  EXPECT_EQ(generic_handle_irq(51), -EINVAL);
}

// Handles a software interrupt on a line given a write-buffer channel; the
// boot test reads the instruction trace to see the flush come first.
extern "C" noinline irq_return_t irq_selftest_flush_handler(int irq, void *dev) {
  write_c0_cause(read_c0_cause() & ~0x200u);
  return record(irq, dev);
}

SELFTEST(irq, flush_before_handler) {
  irq_save_guard g;
  handled = 0;
  s32 old = ath79_irq_wb_channel[1];
  ath79_irq_set_wb_channel(1, 0);
  {
    test_action t1(1, irq_selftest_flush_handler);
    write_c0_cause(read_c0_cause() | 0x200u);
    open_window([] { return handled != 0; }, 0x10000);
  }
  ath79_irq_set_wb_channel(1, old);
  EXPECT_EQ(handled, 1u);
  EXPECT_EQ(order[0], 1u);
}

namespace {
irq_return_t soft0(int irq, void *dev) {
  write_c0_cause(read_c0_cause() & ~0x100u);
  return record(irq, dev);
}
}  // namespace

// The kernel is not preemptible: an interrupt taken in kernel mode returns
// there even with a reschedule asked for.
SELFTEST(irq, kernel_return_does_not_reschedule) {
  irq_save_guard g;
  handled = 0;
  thread_info *ti = current_thread_info();
  bool had = thread_flag_test(ti, TIF_NEED_RESCHED);
  thread_flag_set(ti, TIF_NEED_RESCHED);
  {
    test_action t0(0, soft0);
    write_c0_cause(read_c0_cause() | 0x100u);
    open_window([] { return handled != 0; }, 0x10000);
  }
  EXPECT_EQ(handled, 1u);
  // Still asked for: nothing took the request on the way back.
  EXPECT_TRUE(thread_flag_test(ti, TIF_NEED_RESCHED));
  if (!had) thread_flag_clear(ti, TIF_NEED_RESCHED);
}
