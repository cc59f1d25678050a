// The flow handlers and the spurious-interrupt detector against the board's
// own interrupt sources where they can show the behaviour: the CPU's two
// software interrupt lines (a Cause IP bit stays set until cleared, so it
// serves as an edge latch or as a device's level request), and a GPIO
// input held at its interrupting level behind the miscellaneous
// controller, a line that is stuck for real. The long runs of the detector
// (100000 interrupts a case) drive the flow handler directly, as the
// dispatcher does.
#include <veska/errno.h>
#include <veska/hardirq.h>
#include <veska/interrupt.h>
#include <veska/irq.h>
#include <veska/irqflags.h>
#include <veska/jiffies.h>
#include <veska/kernel.h>
#include <veska/moduleparam.h>
#include <veska/preempt.h>
#include <veska/printk.h>
#include <veska/selftest.h>
#include <veska/string.h>
#include <veska/timer.h>
#include <mips/irq.h>
#include <mips/mach-ath79/ath79.h>
#include <mips/mipsregs.h>

#include "../../kernel/irq/internals.h"
#include "irq_window.h"
#include "sw_irq_line.h"
#include "thread_helpers.h"


namespace {

// ---------------------------------------------------------------------------
// The CPU's software interrupt lines 0 and 1 (sw_irq_line.h).

// What the flow handler asked of the controller, one letter a call:
// M mask, U unmask, A ack, R retrigger.
char chip_log[32];
unsigned chip_log_len;
void log_reset() {
  chip_log_len = 0;
  chip_log[0] = '\0';
}
void log_call(char c) {
  if (chip_log_len + 1 < sizeof chip_log) {
    chip_log[chip_log_len++] = c;
    chip_log[chip_log_len] = '\0';
  }
}

void sw_mask(irq_data *d) {
  log_call('M');
  write_c0_status(read_c0_status() & ~sw_bit(d->irq));
}
void sw_unmask(irq_data *d) {
  log_call('U');
  write_c0_status(read_c0_status() | sw_bit(d->irq));
}
// As an edge latch, the Cause bit is what the acknowledge clears.
void sw_ack(irq_data *d) {
  log_call('A');
  sw_lower(d->irq);
}
int sw_retrigger(irq_data *d) {
  log_call('R');
  sw_raise(d->irq);
  return 1;
}
int sw_set_type(irq_data *, unsigned int) { return IRQ_SET_MASK_OK; }

constinit const irq_chip sw_edge_chip = {
    .name = "swedge", .irq_ack = sw_ack, .irq_mask = sw_mask, .irq_unmask = sw_unmask, .irq_retrigger = sw_retrigger};
// The same latch without a way to raise it again.
constinit const irq_chip sw_edge_noretrigger_chip = {
    .name = "swedge", .irq_ack = sw_ack, .irq_mask = sw_mask, .irq_unmask = sw_unmask};
// As a level request the bit belongs to the device: nothing to acknowledge.
constinit const irq_chip sw_level_chip = {
    .name = "swlevel", .irq_mask = sw_mask, .irq_unmask = sw_unmask, .irq_set_type = sw_set_type};
// For the simple flow: any call at all is a fault, and is logged.
constinit const irq_chip sw_simple_chip = {
    .name = "swsimple", .irq_ack = sw_ack, .irq_mask = sw_mask, .irq_unmask = sw_unmask, .irq_retrigger = sw_retrigger};

// A CPU software line given a test controller and flow handler, with the
// controller log emptied.
struct [[nodiscard]] sw_line : sw_irq_line {
  sw_line(unsigned n, const irq_chip *chip, irq_flow_handler_t handler) : sw_irq_line(n, chip, handler) { log_reset(); }
};

// What the handlers saw.
struct handler_record {
  unsigned runs;
  bool masked_inside;      // its line was masked at the controller while it ran
  bool inprogress_inside;  // the chain was marked running
  bool lower;              // the handler clears its device's request
  unsigned order[4];
};
handler_record rec;
int dev_a, dev_b, dev_c, dev_d;

void rec_reset(bool lower) {
  rec = handler_record{};
  rec.lower = lower;
}

irq_return_t recording_handler(int irq, void *dev) {
  if (rec.runs < ARRAY_SIZE(rec.order)) rec.order[rec.runs] = dev == &dev_b ? 2 : 1;
  rec.runs++;
  rec.masked_inside = !sw_unmasked((unsigned)irq);
  rec.inprogress_inside = irq_to_desc((unsigned)irq)->state & IRQ_DATA_INPROGRESS;
  // On a shared line the second device is the one asking.
  if (rec.lower || dev == &dev_b) sw_lower((unsigned)irq);
  return IRQ_RET_HANDLED;
}

// The first run sees its device signal again and lets the interrupt in
// while the chain still runs; the flow handler must run the chain again.
bool replay_saw_pending;
irq_return_t replaying_handler(int irq, void *dev) {
  recording_handler(irq, dev);
  if (rec.runs == 1) {
    sw_raise((unsigned)irq);
    irq_desc *d = irq_to_desc((unsigned)irq);
    open_window([d] { return (d->istate & IRQS_PENDING) != 0; }, 0x10000);
    replay_saw_pending = d->istate & IRQS_PENDING;
  }
  return IRQ_RET_HANDLED;
}

// As the architecture's dispatcher delivers an interrupt.
void fire(unsigned irq) {
  irq_save_guard g;
  irq_context_enter();
  generic_handle_irq(irq);
  irq_context_exit();
}

}  // namespace

SELFTEST(irq_flow, level_masked_while_handled) {
  sw_line line(1, &sw_level_chip, handle_level_irq);
  rec_reset(true);
  ASSERT_TRUE(request_irq(1, recording_handler, IRQ_TYPE_LEVEL_HIGH, "selftest", &dev_a) == 0);
  irq_save_guard g;
  EXPECT_TRUE(line.desc()->status & IRQ_LEVEL);
  EXPECT_STREQ(chip_log, "U");  // the first action started the line
  log_reset();
  u32 count = irq_stat_count(1);

  sw_raise(1);
  open_window([] { return rec.runs != 0; }, 0x10000);
  EXPECT_EQ(rec.runs, 1u);
  EXPECT_TRUE(rec.masked_inside);
  EXPECT_TRUE(rec.inprogress_inside);
  // Masked and acknowledged in one call, unmasked once the chain is done.
  EXPECT_STREQ(chip_log, "MU");
  EXPECT_TRUE(sw_unmasked(1));
  EXPECT_EQ(irq_stat_count(1) - count, 1u);
  EXPECT_FALSE(line.desc()->state & IRQ_DATA_INPROGRESS);
  free_irq(1, &dev_a);
}

// A request that arrives while the line is disabled stays with the device;
// the line takes it as soon as it is enabled again.
SELFTEST(irq_flow, level_request_waits_out_a_disable) {
  sw_line line(1, &sw_level_chip, handle_level_irq);
  rec_reset(true);
  ASSERT_TRUE(request_irq(1, recording_handler, IRQ_TYPE_LEVEL_HIGH, "selftest", &dev_a) == 0);
  disable_irq(1);
  irq_save_guard g;
  // Lazy: the controller is not told until the line fires.
  EXPECT_TRUE(sw_unmasked(1));
  log_reset();
  sw_raise(1);
  open_window([] { return false; }, 0x4000);
  EXPECT_EQ(rec.runs, 0u);
  EXPECT_STREQ(chip_log, "M");
  EXPECT_FALSE(sw_unmasked(1));
  EXPECT_TRUE(line.desc()->istate & IRQS_PENDING);

  enable_irq(1);
  // A level line is not resent: the still-raised request comes in by itself.
  EXPECT_FALSE(line.desc()->istate & (IRQS_PENDING | IRQS_REPLAY));
  open_window([] { return rec.runs != 0; }, 0x10000);
  EXPECT_EQ(rec.runs, 1u);
  EXPECT_STREQ(chip_log, "MUMU");
  free_irq(1, &dev_a);
}

SELFTEST(irq_flow, edge_acked_first_and_replayed_while_running) {
  sw_line line(0, &sw_edge_chip, handle_edge_irq);
  rec_reset(false);
  replay_saw_pending = false;
  ASSERT_TRUE(request_irq(0, replaying_handler, 0, "selftest", &dev_a) == 0);
  irq_save_guard g;
  log_reset();
  u32 count = irq_stat_count(0);

  sw_raise(0);
  open_window([] { return rec.runs >= 2; }, 0x10000);
  // The edge is acknowledged before the chain runs and the line stays
  // unmasked; the second edge, taken while the chain ran, was masked and
  // acknowledged, then unmasked again for the chain's second run.
  EXPECT_EQ(rec.runs, 2u);
  EXPECT_TRUE(replay_saw_pending);
  EXPECT_FALSE(rec.masked_inside);
  EXPECT_STREQ(chip_log, "AMAU");
  EXPECT_FALSE(line.desc()->istate & IRQS_PENDING);
  EXPECT_TRUE(sw_unmasked(0));
  EXPECT_EQ(read_c0_cause() & sw_bit(0), 0u);
  // The second edge only joined the running one.
  EXPECT_EQ(irq_stat_count(0) - count, 1u);
  free_irq(0, &dev_a);
}

// An edge taken while the line is disabled is acknowledged and remembered;
// the last enable asks the controller to raise it again. Without that
// operation there is no software resend and the edge is gone.
SELFTEST(irq_flow, edge_while_disabled_resent_on_last_enable) {
  struct {
    const irq_chip *chip;
    const char *log;
    unsigned runs;
  } cases[] = {
      {&sw_edge_chip, "MAURA", 1},
      {&sw_edge_noretrigger_chip, "MAU", 0},
  };
  for (auto &c : cases) {
    sw_line line(0, c.chip, handle_edge_irq);
    rec_reset(false);
    ASSERT_TRUE(request_irq(0, recording_handler, 0, "selftest", &dev_a) == 0);
    disable_irq(0);
    disable_irq(0);
    EXPECT_EQ(line.desc()->depth, 2u);
    {
      irq_save_guard g;
      log_reset();
      sw_raise(0);
      open_window([] { return false; }, 0x4000);
      EXPECT_EQ(rec.runs, 0u);
      EXPECT_TRUE(line.desc()->istate & IRQS_PENDING);
    }
    enable_irq(0);
    EXPECT_EQ(line.desc()->depth, 1u);
    {
      irq_save_guard g;
      open_window([] { return false; }, 0x4000);
      EXPECT_EQ(rec.runs, 0u);  // one disable still holds it off
    }
    enable_irq(0);
    EXPECT_EQ(line.desc()->depth, 0u);
    {
      irq_save_guard g;
      // With the resend the edge came in the moment the enable let it.
      open_window([] { return false; }, 0x4000);
      EXPECT_EQ(rec.runs, c.runs);
      EXPECT_STREQ(chip_log, c.log);
      // A fresh edge is taken either way.
      sw_raise(0);
      open_window([&c] { return rec.runs > c.runs; }, 0x10000);
      EXPECT_EQ(rec.runs, c.runs + 1);
    }
    free_irq(0, &dev_a);
  }
}

SELFTEST(irq_flow, unbalanced_enable_changes_nothing) {
  sw_line line(0, &sw_edge_chip, handle_edge_irq);
  rec_reset(false);
  ASSERT_TRUE(request_irq(0, recording_handler, 0, "selftest", &dev_a) == 0);
  log_reset();
  printk("# expect: Unbalanced enable for IRQ 0\n");
  enable_irq(0);
  EXPECT_EQ(line.desc()->depth, 0u);
  EXPECT_STREQ(chip_log, "");
  EXPECT_FALSE(line.desc()->state & IRQ_DATA_DISABLED);
  free_irq(0, &dev_a);
}

SELFTEST(irq_flow, simple_flow_never_calls_the_controller) {
  sw_line line(0, &sw_simple_chip, handle_simple_irq);
  rec_reset(true);
  ASSERT_TRUE(request_irq(0, recording_handler, 0, "selftest", &dev_a) == 0);
  irq_save_guard g;
  log_reset();
  sw_raise(0);
  open_window([] { return rec.runs != 0; }, 0x10000);
  EXPECT_EQ(rec.runs, 1u);
  EXPECT_STREQ(chip_log, "");
  EXPECT_TRUE(rec.inprogress_inside);

  // Disabled, it only remembers the interrupt (delivered by hand: the
  // unmasked line would be taken again and again), and the enable resends.
  disable_irq_nosync(0);
  fire(0);
  EXPECT_EQ(rec.runs, 1u);
  EXPECT_TRUE(line.desc()->istate & IRQS_PENDING);
  EXPECT_STREQ(chip_log, "");
  enable_irq(0);
  EXPECT_STREQ(chip_log, "UR");
  open_window([] { return rec.runs >= 2; }, 0x10000);
  EXPECT_EQ(rec.runs, 2u);
  EXPECT_STREQ(chip_log, "UR");
  free_irq(0, &dev_a);
}

// The CPU's own controller: acknowledged (masked) around the chain and
// unmasked at its end, with no running mark and no pending logic.
SELFTEST(irq_flow, per_cpu_flow_acks_runs_and_ends) {
  sw_line line(0, nullptr, nullptr);
  ASSERT_TRUE(line.desc()->handle_irq == handle_cpu_irq);
  rec_reset(true);
  ASSERT_TRUE(request_irq(0, recording_handler, 0, "selftest", &dev_a) == 0);
  irq_save_guard g;
  u32 count = irq_stat_count(0);
  sw_raise(0);
  open_window([] { return rec.runs != 0; }, 0x10000);
  EXPECT_EQ(rec.runs, 1u);
  EXPECT_TRUE(rec.masked_inside);
  EXPECT_FALSE(rec.inprogress_inside);
  EXPECT_TRUE(sw_unmasked(0));
  EXPECT_EQ(irq_stat_count(0) - count, 1u);
  // Even disabled, the chain runs when the line is delivered.
  disable_irq_nosync(0);
  fire(0);
  EXPECT_EQ(rec.runs, 2u);
  EXPECT_FALSE(line.desc()->istate & IRQS_PENDING);
  enable_irq(0);
  free_irq(0, &dev_a);
}

namespace {

unsigned served_runs[2];
// Line 1's handler finds line 0 served as well, as a nested interrupt on
// the way out of an earlier handler would have left it.
irq_return_t serves_both(int irq, void *) {
  served_runs[1]++;
  sw_lower(1);
  sw_lower(0);
  return IRQ_RET_HANDLED;
}
irq_return_t serves_own(int irq, void *) {
  served_runs[0]++;
  if (!(read_c0_cause() & sw_bit(0))) return IRQ_RET_NONE;
  sw_lower(0);
  return IRQ_RET_HANDLED;
}

}  // namespace

// The dispatcher reads the pending lines once; a line served meanwhile is
// passed over, not handed to handlers that then find nothing to do.
SELFTEST(irq_flow, dispatch_skips_a_line_served_meanwhile) {
  sw_line l0(0, &sw_level_chip, handle_level_irq);
  sw_line l1(1, &sw_level_chip, handle_level_irq);
  served_runs[0] = served_runs[1] = 0;
  ASSERT_TRUE(request_irq(0, serves_own, IRQ_TYPE_LEVEL_HIGH, "selftest", &dev_a) == 0);
  if (request_irq(1, serves_both, IRQ_TYPE_LEVEL_HIGH, "selftest", &dev_b) != 0) {
    free_irq(0, &dev_a);
    ASSERT_TRUE(false && "line 1 requested");
  }
  unsigned unhandled, runs0, runs1;
  {
    irq_save_guard g;
    l0.desc()->irqs_unhandled = 0;
    sw_raise(0);
    sw_raise(1);
    ath79_irq_dispatch();
    unhandled = l0.desc()->irqs_unhandled;
    runs0 = served_runs[0];
    runs1 = served_runs[1];
  }
  free_irq(1, &dev_b);
  free_irq(0, &dev_a);
  EXPECT_EQ(runs1, 1u);
  EXPECT_EQ(runs0, 0u);
  EXPECT_EQ(unhandled, 0u);
}

SELFTEST(irq_flow, shared_line_runs_every_action) {
  sw_line line(1, &sw_level_chip, handle_level_irq);
  rec_reset(false);
  ASSERT_TRUE(request_irq(1, recording_handler, IRQ_REQ_SHARED | IRQ_TYPE_LEVEL_HIGH, "selftest-a", &dev_a) == 0);
  ASSERT_TRUE(request_irq(1, recording_handler, IRQ_REQ_SHARED | IRQ_TYPE_LEVEL_HIGH, "selftest-b", &dev_b) == 0);
  {
    irq_save_guard g;
    sw_raise(1);
    open_window([] { return rec.runs >= 2; }, 0x10000);
    EXPECT_EQ(rec.runs, 2u);
    EXPECT_EQ(rec.order[0], 1u);
    EXPECT_EQ(rec.order[1], 2u);
  }
  free_irq(1, &dev_a);
  free_irq(1, &dev_b);
}

namespace {

// Each action answers with its entry of `answers`.
irq_return_t answers[2];
irq_return_t answering_handler(int, void *dev) { return answers[dev == &dev_b]; }

}  // namespace

// The chain's result is the OR of its actions'; only a chain nobody
// claimed counts as unhandled.
SELFTEST(irq_flow, shared_results_combined) {
  sw_line line(1, &sw_level_chip, handle_level_irq);
  ASSERT_TRUE(request_irq(1, answering_handler, IRQ_REQ_SHARED, "selftest-a", &dev_a) == 0);
  ASSERT_TRUE(request_irq(1, answering_handler, IRQ_REQ_SHARED, "selftest-b", &dev_b) == 0);
  struct {
    irq_return_t a, b, chain;
    u32 unhandled;
  } cases[] = {
      {IRQ_RET_NONE, IRQ_RET_NONE, IRQ_RET_NONE, 1},
      {IRQ_RET_HANDLED, IRQ_RET_NONE, IRQ_RET_HANDLED, 0},
      {IRQ_RET_NONE, IRQ_RET_HANDLED, IRQ_RET_HANDLED, 0},
      {IRQ_RET_HANDLED, IRQ_RET_HANDLED, IRQ_RET_HANDLED, 0},
  };
  irq_save_guard g;
  irq_desc *d = line.desc();
  for (auto &c : cases) {
    answers[0] = c.a;
    answers[1] = c.b;
    d->irqs_unhandled = 0;
    EXPECT_EQ(irq_handle_event(d), c.chain);
    EXPECT_EQ(d->irqs_unhandled, c.unhandled);
  }
  free_irq(1, &dev_a);
  free_irq(1, &dev_b);
}

// ---------------------------------------------------------------------------
// The spurious detector.

namespace {

constexpr u32 window = 100000;

void fake_op(irq_data *) {}
constinit const irq_chip fake_chip = {.name = "selftest", .irq_mask = fake_op, .irq_unmask = fake_op};

// A free line with a fake controller and the level flow handler, handed
// back clean at the end of the scope.
struct [[nodiscard]] fake_line {
  int irq;
  fake_line() : irq(__irq_alloc_descs(-1, 16, 1, -1, nullptr)) {
    if (irq >= 0) irq_set_chip_and_handler((unsigned)irq, &fake_chip, handle_level_irq);
  }
  ~fake_line() {
    if (irq < 0) return;
    irq_desc *d = desc();
    irq_free_descs((unsigned)irq, 1);
    irq_save_guard g;
    d->istate = 0;
    d->threads_handled = d->threads_handled_last = 0;
    d->last_unhandled = 0;
  }
  unsigned n() const { return (unsigned)irq; }
  irq_desc *desc() const { return irq_to_desc((unsigned)irq); }
  fake_line(const fake_line &) = delete;
  fake_line &operator=(const fake_line &) = delete;
};

// The poll timer is armed for good by the first line switched off; a case
// that armed it stops it again, so later cases find the wheel as it was.
struct [[nodiscard]] poll_timer_scope {
  bool was_pending = timer_pending(&poll_spurious_irq_timer);
  ~poll_timer_scope() {
    if (!was_pending) del_timer(&poll_spurious_irq_timer);
  }
};

// Unclaimed for the first `nones_left` interrupts, claimed after.
u32 nones_left;
irq_return_t scripted_handler(int, void *) {
  if (nones_left) {
    nones_left--;
    return IRQ_RET_NONE;
  }
  return IRQ_RET_HANDLED;
}

// `n` interrupts in a row, with the tick let in between batches.
void fire_n(unsigned irq, u32 n) {
  while (n) {
    u32 batch = n < 1000 ? n : 1000;
    irq_save_guard g;
    for (u32 i = 0; i < batch; i++) {
      irq_context_enter();
      generic_handle_irq(irq);
      irq_context_exit();
    }
    n -= batch;
  }
}

bool switched_off(const irq_desc *d) {
  return (d->istate & IRQS_SPURIOUS_OFF) && (d->state & IRQ_DATA_DISABLED) && d->depth == 1;
}

}  // namespace

// The line fires 100000 times and more than 99900 of them go unclaimed:
// switched off, and the poll timer armed. One fewer, and it stays on.
SELFTEST(irq_spurious, window_of_100000_decides) {
  poll_timer_scope timer;
  struct {
    u32 unhandled;
    bool off;
  } cases[] = {{99901, true}, {99900, false}, {window, true}};
  for (auto &c : cases) {
    fake_line line;
    ASSERT_TRUE(line.irq >= 0);
    ASSERT_TRUE(request_irq(line.n(), scripted_handler, IRQ_REQ_SHARED, "selftest", &dev_a) == 0);
    nones_left = c.unhandled;
    fire_n(line.n(), window - 1);
    EXPECT_FALSE(switched_off(line.desc()));
    EXPECT_EQ(line.desc()->irq_count, window - 1);
    fire_n(line.n(), 1);
    EXPECT_EQ(switched_off(line.desc()), c.off);
    // A new window starts either way.
    EXPECT_EQ(line.desc()->irq_count, 0u);
    EXPECT_EQ(line.desc()->irqs_unhandled, 0u);
    if (c.off) {
      EXPECT_TRUE(timer_pending(&poll_spurious_irq_timer));
      // Switched off, the line takes no interrupt of its own.
      u32 count = irq_stat_count(line.n());
      nones_left = 0;
      fire_n(line.n(), 1);
      EXPECT_TRUE(line.desc()->istate & IRQS_PENDING);
      EXPECT_EQ(irq_stat_count(line.n()) - count, 1u);
      // A further sharer gives the line a new chance.
      ASSERT_TRUE(request_irq(line.n(), scripted_handler, IRQ_REQ_SHARED, "selftest", &dev_b) == 0);
      EXPECT_FALSE(line.desc()->istate & IRQS_SPURIOUS_OFF);
      EXPECT_FALSE(line.desc()->state & IRQ_DATA_DISABLED);
      EXPECT_EQ(line.desc()->depth, 0u);
      free_irq(line.n(), &dev_b);
    }
    free_irq(line.n(), &dev_a);
  }
}

namespace {

u32 gpio_saved[5];
constexpr u32 GPIO_OE = 0x00, GPIO_INT_ENABLE = 0x14, GPIO_INT_TYPE = 0x18, GPIO_INT_POLARITY = 0x1c,
              GPIO_INT_MASK = 0x24;
constexpr u32 gpio_regs[5] = {GPIO_OE, GPIO_INT_ENABLE, GPIO_INT_TYPE, GPIO_INT_POLARITY, GPIO_INT_MASK};
volatile u32 &gpio_reg(u32 off) { return *(volatile u32 *)(uintptr_t)(ath79_gpio_base + off); }
volatile u32 &misc_enable() { return *(volatile u32 *)(uintptr_t)(ath79_reset_base + 0x14); }
constexpr unsigned gpio_irq = 10;  // miscellaneous bit 2

struct stuck_record {
  u32 runs, polls;
  unsigned long poll_at[4];
  bool poll_while_on;  // a poll ran although the line was not switched off
};
stuck_record stuck;

// Nobody's device: GPIO 0 keeps interrupting and the handler never claims it.
irq_return_t stuck_handler(int irq, void *) {
  irq_desc *d = irq_to_desc((unsigned)irq);
  if (d->istate & IRQS_POLLING) {
    if (stuck.polls < ARRAY_SIZE(stuck.poll_at)) stuck.poll_at[stuck.polls] = jiffies;
    stuck.polls++;
    if (!(d->istate & IRQS_SPURIOUS_OFF)) stuck.poll_while_on = true;
  } else {
    stuck.runs++;
  }
  return IRQ_RET_NONE;
}

}  // namespace

// A GPIO input held at its interrupting level with nobody to claim it: the
// 100000th interrupt switches the line off, and from then on the poll timer
// runs its handler every 10 ticks.
SELFTEST(irq_spurious, stuck_gpio_switched_off_then_polled) {
  poll_timer_scope timer;
  stuck = stuck_record{};
  ASSERT_TRUE(request_irq(gpio_irq, stuck_handler, IRQ_REQ_SHARED, "selftest-stuck", &dev_a) == 0);
  irq_desc *d = irq_to_desc(gpio_irq);
  u32 count = irq_stat_count(gpio_irq);
  {
    irq_save_guard g;
    for (unsigned i = 0; i < ARRAY_SIZE(gpio_regs); i++) gpio_saved[i] = gpio_reg(gpio_regs[i]);
    // GPIO 0 as an input (it floats high), interrupting while high.
    u32 oe = gpio_saved[0];
    gpio_reg(GPIO_OE) = ath79_soc_type >= ATH79_SOC_AR9341 ? oe | 1u : oe & ~1u;
    gpio_reg(GPIO_INT_TYPE) = gpio_saved[2] | 1u;
    gpio_reg(GPIO_INT_POLARITY) = gpio_saved[3] | 1u;
    gpio_reg(GPIO_INT_MASK) = gpio_saved[4] | 1u;
    gpio_reg(GPIO_INT_ENABLE) = gpio_saved[1] | 1u;
    open_window([d] { return (d->istate & IRQS_SPURIOUS_OFF) != 0; }, 0x08000000);
  }
  EXPECT_TRUE(switched_off(d));
  EXPECT_EQ(stuck.runs, window);
  EXPECT_EQ(irq_stat_count(gpio_irq) - count, window);
  // Masked by its flow handler, and left so.
  EXPECT_EQ(misc_enable() & (1u << 2), 0u);

  ASSERT_TRUE(test_wait_until(stuck.polls >= 3, 45));
  EXPECT_FALSE(stuck.poll_while_on);
  for (unsigned i = 1; i < 3; i++) {
    long gap = (long)(stuck.poll_at[i] - stuck.poll_at[i - 1]);
    EXPECT_TRUE(gap >= 10 && gap <= 12);
  }
  EXPECT_EQ(stuck.runs, window);
  EXPECT_TRUE(switched_off(d));
  // The polls' results are not the line's own interrupts.
  EXPECT_EQ(d->irq_count, 0u);
  EXPECT_EQ(d->irqs_unhandled, 0u);

  {
    irq_save_guard g;
    for (unsigned i = 0; i < ARRAY_SIZE(gpio_regs); i++) gpio_reg(gpio_regs[i]) = gpio_saved[i];
  }
  free_irq(gpio_irq, &dev_a);
  irq_save_guard g;
  d->istate &= ~IRQS_SPURIOUS_OFF;
}

// Unclaimed interrupts more than 10 ticks apart start the count again.
SELFTEST(irq_spurious, gap_restarts_the_unhandled_count) {
  fake_line line;
  ASSERT_TRUE(line.irq >= 0);
  ASSERT_TRUE(request_irq(line.n(), scripted_handler, IRQ_REQ_SHARED, "selftest", &dev_a) == 0);
  irq_desc *d = line.desc();
  nones_left = 3;
  fire_n(line.n(), 3);
  EXPECT_EQ(d->irqs_unhandled, 3u);
  // Asleep until the last unclaimed one is more than 10 ticks old.
  unsigned long last = d->last_unhandled;
  for (int i = 0; i < 5 && (long)(jiffies - last) <= 10; i++) test_sleep(11);
  ASSERT_TRUE((long)(jiffies - last) > 10);
  nones_left = 2;
  fire_n(line.n(), 2);
  EXPECT_EQ(d->irqs_unhandled, 2u);
  // Right at the limit the count goes on; one tick beyond it restarts.
  struct {
    unsigned long age;
    u32 unhandled;
  } cases[] = {{10, 3}, {11, 1}};
  for (auto &c : cases) {
    {
      irq_save_guard g;
      d->irqs_unhandled = 2;
      d->last_unhandled = jiffies - c.age;
      nones_left = 1;
      irq_context_enter();
      generic_handle_irq(line.n());
      irq_context_exit();
    }
    EXPECT_EQ(d->irqs_unhandled, c.unhandled);
  }
  // Claimed interrupts leave the count alone.
  u32 before = d->irqs_unhandled;
  nones_left = 0;
  fire_n(line.n(), 5);
  EXPECT_EQ(d->irqs_unhandled, before);
  free_irq(line.n(), &dev_a);
}

namespace {

irq_return_t thread_answer;
irq_return_t wakes_thread(int, void *) { return IRQ_WAKE_THREAD; }
irq_return_t answering_thread(int, void *) { return thread_answer; }

}  // namespace

// Only the thread knows whether a purely threaded line's interrupt was its
// own: each interrupt is judged at the next one, by the thread runs since.
SELFTEST(irq_spurious, threaded_line_judged_one_interrupt_late) {
  fake_line line;
  ASSERT_TRUE(line.irq >= 0);
  ASSERT_TRUE(request_threaded_irq(line.n(), wakes_thread, answering_thread, IRQ_REQ_ONESHOT, "selftest", &dev_a) ==
              0);
  irq_desc *d = line.desc();
  struct {
    irq_return_t thread_says;  // about this interrupt, judged at the next
    u32 count, unhandled;      // after this interrupt
  } steps[] = {
      {IRQ_RET_HANDLED, 0, 0},  // the first only defers the verdict
      {IRQ_RET_NONE, 1, 0},     // the thread handled the first
      {IRQ_RET_NONE, 2, 1},     // it did not handle the second
      {IRQ_RET_HANDLED, 3, 2},
      {IRQ_RET_HANDLED, 4, 2},
  };
  for (auto &s : steps) {
    thread_answer = s.thread_says;
    fire(line.n());
    EXPECT_EQ(d->irq_count, s.count);
    EXPECT_EQ(d->irqs_unhandled, s.unhandled);
    EXPECT_TRUE(d->threads_handled_last & (s32)0x80000000u);
    synchronize_irq(line.n());
  }
  free_irq(line.n(), &dev_a);
}

namespace {
irq_return_t bogus_handler(int, void *) { return (irq_return_t)0x17; }
}  // namespace

// A driver that returns garbage is reported, but only the first 100 times
// in all; its results count for nothing.
SELFTEST(irq_spurious, bogus_results_reported_100_times) {
  fake_line line;
  ASSERT_TRUE(line.irq >= 0);
  // Its thread never runs: the result is no request to wake it.
  ASSERT_TRUE(request_threaded_irq(line.n(), bogus_handler, answering_thread, IRQ_REQ_ONESHOT, "selftest-bogus",
                                   &dev_a) == 0);
  printk("# expect: 100 reports \"irq event %d: bogus return value 17\"\n", line.irq);
  thread_answer = IRQ_RET_HANDLED;
  u32 count = irq_stat_count(line.n());
  fire_n(line.n(), 120);
  synchronize_irq(line.n());
  EXPECT_EQ(line.desc()->threads_handled, 0);
  EXPECT_EQ(line.desc()->irq_count, 0u);
  EXPECT_EQ(line.desc()->irqs_unhandled, 0u);
  EXPECT_EQ(irq_stat_count(line.n()) - count, 120u);
  free_irq(line.n(), &dev_a);
}

SELFTEST(irq_spurious, noirqdebug_never_switches_off) {
  fake_line line;
  ASSERT_TRUE(line.irq >= 0);
  ASSERT_TRUE(request_irq(line.n(), scripted_handler, IRQ_REQ_SHARED, "selftest", &dev_a) == 0);
  bool saved = noirqdebug;
  noirqdebug = true;
  nones_left = window;
  fire_n(line.n(), window);
  noirqdebug = saved;
  EXPECT_FALSE(line.desc()->istate & IRQS_SPURIOUS_OFF);
  EXPECT_FALSE(line.desc()->state & IRQ_DATA_DISABLED);
  EXPECT_EQ(line.desc()->irq_count, 0u);
  EXPECT_EQ(line.desc()->irqs_unhandled, 0u);
  free_irq(line.n(), &dev_a);
}

namespace {

// Which of the lines the misrouting poll ran, and whether under its mark.
unsigned polled_mask;
bool polled_unmarked;
irq_return_t poll_target(int irq, void *dev) {
  irq_desc *d = irq_to_desc((unsigned)irq);
  if (!(d->istate & IRQS_POLLING)) polled_unmarked = true;
  polled_mask |= dev == &dev_b ? 1u : dev == &dev_c ? 2u : 4u;
  return IRQ_RET_HANDLED;
}

}  // namespace

// "irqfixup" offers an unclaimed interrupt to the shared, enabled lines;
// "irqpoll" also every interrupt of a line that asked for it.
SELFTEST(irq_spurious, misrouted_interrupts_polled) {
  fake_line a, b, c, dl;
  ASSERT_TRUE(a.irq >= 0 && b.irq >= 0 && c.irq >= 0 && dl.irq >= 0);
  ASSERT_TRUE(request_irq(b.n(), poll_target, IRQ_REQ_SHARED, "selftest-b", &dev_b) == 0);
  ASSERT_TRUE(request_irq(c.n(), poll_target, 0, "selftest-c", &dev_c) == 0);  // not shared: never polled
  ASSERT_TRUE(request_irq(dl.n(), poll_target, IRQ_REQ_SHARED, "selftest-d", &dev_d) == 0);
  disable_irq(dl.n());  // disabled: polled only by the timer
  int saved = irqfixup;
  struct {
    int fixup;
    u32 a_flags;
    u32 a_unclaimed;  // 1: line a's handler does not claim its interrupt
    unsigned polled;
    u32 unhandled;
  } cases[] = {
      {0, IRQ_REQ_SHARED, 1, 0, 1},
      {1, IRQ_REQ_SHARED, 1, 1, 0},  // b claimed it: not a's unhandled one
      {1, IRQ_REQ_SHARED, 0, 0, 0},
      {2, IRQ_REQ_SHARED, 0, 0, 0},
      {2, IRQ_REQ_SHARED | IRQ_REQ_POLL, 0, 1, 0},
  };
  for (auto &k : cases) {
    ASSERT_TRUE(request_irq(a.n(), scripted_handler, k.a_flags, "selftest-a", &dev_a) == 0);
    u32 b_count = irq_stat_count(b.n());
    polled_mask = 0;
    polled_unmarked = false;
    irqfixup = k.fixup;
    nones_left = k.a_unclaimed;
    fire(a.n());
    irqfixup = saved;
    EXPECT_EQ(polled_mask, k.polled);
    EXPECT_EQ(a.desc()->irqs_unhandled, k.unhandled);
    EXPECT_FALSE(polled_unmarked);
    // A poll is no interrupt of the polled line.
    EXPECT_EQ(irq_stat_count(b.n()), b_count);
    EXPECT_FALSE(b.desc()->istate & IRQS_POLLING);
    free_irq(a.n(), &dev_a);
  }
  EXPECT_EQ(b.desc()->irq_count, 0u);
  enable_irq(dl.n());
  free_irq(b.n(), &dev_b);
  free_irq(c.n(), &dev_c);
  free_irq(dl.n(), &dev_d);
}

namespace {
irq_return_t nested_thread(int, void *) { return thread_answer; }
}  // namespace

// A line demultiplexed in its parent's thread: the thread function's result
// is judged like a chain's.
SELFTEST(irq_spurious, nested_results_judged) {
  fake_line line;
  ASSERT_TRUE(line.irq >= 0);
  irq_modify_status(line.n(), 0, IRQ_NESTED);
  ASSERT_TRUE(request_threaded_irq(line.n(), nullptr, nested_thread, IRQ_REQ_ONESHOT, "selftest", &dev_a) == 0);
  irq_desc *d = line.desc();
  thread_answer = IRQ_RET_NONE;
  handle_nested_irq(line.n());
  handle_nested_irq(line.n());
  EXPECT_EQ(d->irqs_unhandled, 2u);
  EXPECT_EQ(d->irq_count, 2u);
  thread_answer = IRQ_RET_HANDLED;
  handle_nested_irq(line.n());
  EXPECT_EQ(d->irqs_unhandled, 2u);
  EXPECT_EQ(d->irq_count, 3u);
  EXPECT_FALSE(d->state & IRQ_DATA_INPROGRESS);
  free_irq(line.n(), &dev_a);
}

// The two module parameters reach the detector's settings.
SELFTEST(irq_spurious, module_parameters) {
  bool saved_debug = noirqdebug;
  int saved_fixup = irqfixup;
  char args[] = "spurious.irqfixup=2 spurious.noirqdebug=1";
  char *rest = param_parse_string("selftest", args, __start___param, (unsigned)(__stop___param - __start___param), -1,
                                  -1, nullptr, nullptr);
  bool debug = noirqdebug;
  int fixup = irqfixup;
  noirqdebug = saved_debug;
  irqfixup = saved_fixup;
  EXPECT_TRUE(rest == nullptr);
  EXPECT_TRUE(debug);
  EXPECT_EQ(fixup, 2);
}
