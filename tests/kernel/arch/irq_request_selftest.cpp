// The request calls beyond plain actions: a per-CPU action on the CPU's own
// timer line (which keeps the tick going through it), disabling a line
// while its thread still runs, wake-up counting and the chip's line state,
// and the autoprobe finding the CPU software line that fired while a stuck
// one is left out.
#include <veska/clockchips.h>
#include <veska/completion.h>
#include <veska/errno.h>
#include <veska/hardirq.h>
#include <veska/interrupt.h>
#include <veska/irq.h>
#include <veska/irqflags.h>
#include <veska/jiffies.h>
#include <veska/kernel.h>
#include <veska/selftest.h>
#include <mips/cevt-r4k.h>
#include <mips/mipsregs.h>

#include "irq_window.h"
#include "sw_irq_line.h"
#include "thread_helpers.h"

namespace {

// ---------------------------------------------------------------------------
// The timer line as a per-CPU line.

struct percpu_cookie {
  irq_action *tick;  // the clock-event action taken off the line
  unsigned runs;
  bool cookie_seen;
};
percpu_cookie cookie, other_cookie;

irq_return_t percpu_tick(int irq, void *dev_id) {
  percpu_cookie *c = (percpu_cookie *)dev_id;
  c->runs++;
  c->cookie_seen = dev_id == &cookie;
  // The tick must go on while the test owns its line.
  return c->tick->handler(irq, c->tick->dev_id);
}

bool timer_unmasked(unsigned irq) { return read_c0_status() & (0x100u << irq); }

}  // namespace

SELFTEST(irq_request, percpu_action_on_timer_line) {
  unsigned irq = (unsigned)mips_c0_clockevent.irq;
  irq_desc *desc = irq_to_desc(irq);
  ASSERT_TRUE(desc && desc->action);
  irq_action *tick = desc->action;
  // An ordinary line takes no per-CPU action, and a per-CPU one needs its
  // cookie.
  EXPECT_EQ(request_percpu_irq(irq, percpu_tick, "timer", &cookie), -EINVAL);

  remove_irq(irq, tick);
  EXPECT_TRUE(desc->action == nullptr);
  irq_modify_status(irq, 0, IRQ_PER_CPU_COOKIE | IRQ_NOAUTOEN);
  cookie = percpu_cookie{tick, 0, false};
  EXPECT_EQ(request_percpu_irq(irq, percpu_tick, "timer", nullptr), -EINVAL);
  EXPECT_EQ(request_percpu_irq(irq, percpu_tick, "timer", &cookie), 0);
  ASSERT_TRUE(desc->action && desc->action->percpu_dev_id == &cookie);
  EXPECT_EQ(desc->action->flags, IRQ_REQ_PERCPU | IRQ_REQ_NO_SUSPEND);
  // Nothing runs until a CPU enables it; plain requests are refused.
  EXPECT_FALSE(timer_unmasked(irq));
  EXPECT_EQ(request_irq(irq, percpu_tick, 0, "timer", &other_cookie), -EINVAL);
  EXPECT_EQ(request_percpu_irq(irq, percpu_tick, "timer", &other_cookie), -EBUSY);

  enable_percpu_irq(irq, IRQ_TYPE_NONE);
  EXPECT_TRUE(timer_unmasked(irq));
  EXPECT_TRUE(cpumask_test_cpu(0, (cpumask *)desc->percpu_enabled));
  unsigned long start = jiffies;
  open_window([] { return cookie.runs >= 3; }, 200000000);
  EXPECT_TRUE(cookie.runs >= 3);
  EXPECT_TRUE(cookie.cookie_seen);
  EXPECT_TRUE(jiffies != start);

  // Still enabled on CPU 0, or another cookie: nothing is freed.
  free_percpu_irq(irq, &cookie);
  EXPECT_TRUE(desc->action != nullptr);
  disable_percpu_irq(irq);
  EXPECT_FALSE(timer_unmasked(irq));
  EXPECT_FALSE(cpumask_test_cpu(0, (cpumask *)desc->percpu_enabled));
  free_percpu_irq(irq, &other_cookie);
  EXPECT_TRUE(desc->action != nullptr);
  free_percpu_irq(irq, &cookie);
  EXPECT_TRUE(desc->action == nullptr);

  irq_modify_status(irq, IRQ_PER_CPU_COOKIE | IRQ_NOAUTOEN, 0);
  EXPECT_EQ(setup_irq(irq, tick), 0);
  EXPECT_TRUE(timer_unmasked(irq));
  start = jiffies;
  EXPECT_TRUE(test_wait_until(jiffies != start, 5));
}

// ---------------------------------------------------------------------------
// Lines without hardware: a test controller on a free descriptor.

namespace {

unsigned wake_calls, wake_last;
int wake_result;
bool chip_pending;
void *vcpu_seen;

void fake_mask(irq_data *) {}
int fake_set_wake(irq_data *, unsigned int on) {
  wake_calls++;
  wake_last = on;
  return wake_result;
}
int fake_get_state(irq_data *, int which, bool *state) {
  if (which != 0) return -EINVAL;
  *state = chip_pending;
  return 0;
}
int fake_set_state(irq_data *, int which, bool state) {
  if (which != 0) return -EINVAL;
  chip_pending = state;
  return 0;
}
int fake_vcpu(irq_data *, void *info) {
  vcpu_seen = info;
  return 0;
}

constinit const irq_chip full_chip = {.name = "selftest",
                                      .irq_mask = fake_mask,
                                      .irq_unmask = fake_mask,
                                      .irq_set_wake = fake_set_wake,
                                      .irq_get_irqchip_state = fake_get_state,
                                      .irq_set_irqchip_state = fake_set_state,
                                      .irq_set_vcpu_affinity = fake_vcpu};
constinit const irq_chip bare_chip = {.name = "selftest", .irq_mask = fake_mask, .irq_unmask = fake_mask};
constinit const irq_chip skip_wake_chip = {
    .name = "selftest", .irq_mask = fake_mask, .irq_unmask = fake_mask, .flags = CHIP_SKIP_SET_WAKE};

struct [[nodiscard]] fake_line {
  int irq;
  explicit fake_line(const irq_chip *chip) : irq(__irq_alloc_descs(-1, 16, 1, -1, nullptr)) {
    if (irq >= 0) irq_set_chip_and_handler((unsigned)irq, chip, handle_level_irq);
  }
  ~fake_line() {
    if (irq >= 0) irq_free_descs((unsigned)irq, 1);
  }
  fake_line(const fake_line &) = delete;
  fake_line &operator=(const fake_line &) = delete;
};

void fire(unsigned irq) {
  irq_save_guard g;
  irq_context_enter();
  generic_handle_irq(irq);
  irq_context_exit();
}

int dev;
completion *gate;
unsigned thread_runs;

irq_return_t gated_thread(int, void *) {
  thread_runs++;
  wait_for_completion(gate);
  return IRQ_RET_HANDLED;
}

}  // namespace

SELFTEST(irq_request, disable_hardirq_leaves_threads_running) {
  fake_line line(&bare_chip);
  ASSERT_TRUE(line.irq >= 0);
  unsigned irq = (unsigned)line.irq;
  DECLARE_COMPLETION_ONSTACK(g);
  gate = &g;
  thread_runs = 0;
  ASSERT_TRUE(request_threaded_irq(irq, nullptr, gated_thread, IRQ_REQ_ONESHOT, "selftest", &dev) == 0);
  fire(irq);
  ASSERT_TRUE(test_wait_until(thread_runs == 1, 20));
  // The hard handler is done; the thread is not.
  EXPECT_FALSE(synchronize_hardirq(irq));
  EXPECT_FALSE(disable_hardirq(irq));
  EXPECT_EQ(irq_to_desc(irq)->depth, 1u);
  complete(&g);
  synchronize_irq(irq);
  EXPECT_TRUE(synchronize_hardirq(irq));
  EXPECT_TRUE(disable_hardirq(irq));
  EXPECT_EQ(irq_to_desc(irq)->depth, 2u);
  enable_irq(irq);
  enable_irq(irq);
  EXPECT_EQ(irq_to_desc(irq)->depth, 0u);
  free_irq(irq, &dev);
  EXPECT_FALSE(disable_hardirq(NR_IRQS_DESC));
}

SELFTEST(irq_request, wake_depth_and_chip_state) {
  fake_line line(&full_chip);
  ASSERT_TRUE(line.irq >= 0);
  unsigned irq = (unsigned)line.irq;
  irq_desc *desc = irq_to_desc(irq);
  wake_calls = 0;
  wake_result = 0;

  // The chip hears of the first enable and the last disable only.
  EXPECT_EQ(irq_set_irq_wake(irq, 1), 0);
  EXPECT_EQ(irq_set_irq_wake(irq, 1), 0);
  EXPECT_EQ(wake_calls, 1u);
  EXPECT_EQ(wake_last, 1u);
  EXPECT_EQ(desc->wake_depth, 2u);
  EXPECT_TRUE(desc->state & IRQ_DATA_WAKEUP);
  EXPECT_EQ(irq_set_irq_wake(irq, 0), 0);
  EXPECT_EQ(wake_calls, 1u);
  EXPECT_EQ(irq_set_irq_wake(irq, 0), 0);
  EXPECT_EQ(wake_calls, 2u);
  EXPECT_EQ(wake_last, 0u);
  EXPECT_FALSE(desc->state & IRQ_DATA_WAKEUP);
  // Unbalanced: a warning, and the count stays at 0.
  EXPECT_EQ(irq_set_irq_wake(irq, 0), 0);
  EXPECT_EQ(desc->wake_depth, 0u);
  EXPECT_EQ(wake_calls, 2u);

  // A refusing chip leaves the line no wake-up source; one refusing the
  // disable keeps it one.
  wake_result = -EIO;
  EXPECT_EQ(irq_set_irq_wake(irq, 1), -EIO);
  EXPECT_EQ(desc->wake_depth, 0u);
  wake_result = 0;
  EXPECT_EQ(irq_set_irq_wake(irq, 1), 0);
  wake_result = -EIO;
  EXPECT_EQ(irq_set_irq_wake(irq, 0), -EIO);
  EXPECT_EQ(desc->wake_depth, 1u);
  EXPECT_TRUE(desc->state & IRQ_DATA_WAKEUP);
  wake_result = 0;
  EXPECT_EQ(irq_set_irq_wake(irq, 0), 0);

  chip_pending = false;
  bool state = false;
  EXPECT_EQ(irq_set_irqchip_state(irq, 0, true), 0);
  EXPECT_EQ(irq_get_irqchip_state(irq, 0, &state), 0);
  EXPECT_TRUE(state);
  EXPECT_EQ(irq_get_irqchip_state(irq, 1, &state), -EINVAL);
  EXPECT_EQ(irq_set_vcpu_affinity(irq, &state), 0);
  EXPECT_TRUE(vcpu_seen == &state);

  irq_set_chip(irq, &bare_chip);
  EXPECT_EQ(irq_set_irq_wake(irq, 1), -ENXIO);
  EXPECT_EQ(desc->wake_depth, 0u);
  EXPECT_EQ(irq_get_irqchip_state(irq, 0, &state), -EINVAL);
  EXPECT_EQ(irq_set_irqchip_state(irq, 0, false), -EINVAL);
  EXPECT_EQ(irq_set_vcpu_affinity(irq, nullptr), -ENOSYS);
  irq_set_chip(irq, &skip_wake_chip);
  EXPECT_EQ(irq_set_irq_wake(irq, 1), 0);
  EXPECT_EQ(irq_set_irq_wake(irq, 0), 0);

  irq_modify_status(irq, 0, IRQ_PER_CPU_COOKIE);
  EXPECT_EQ(irq_set_irq_wake(irq, 1), -EINVAL);
  irq_modify_status(irq, IRQ_PER_CPU_COOKIE, 0);
  EXPECT_EQ(irq_set_irq_wake(NR_IRQS_DESC, 1), -EINVAL);
  EXPECT_EQ(irq_get_irqchip_state(NR_IRQS_DESC, 0, &state), -EINVAL);
  EXPECT_EQ(irq_set_vcpu_affinity(NR_IRQS_DESC, nullptr), -EINVAL);
}

// ---------------------------------------------------------------------------
// Autoprobe on the CPU's software lines 0 and 1: a Cause IP bit stays set
// until cleared, as a device's level request does.

namespace {

void sw_mask(irq_data *d) { write_c0_status(read_c0_status() & ~sw_bit(d->irq)); }
void sw_unmask(irq_data *d) { write_c0_status(read_c0_status() | sw_bit(d->irq)); }
unsigned probe_types_set;
int sw_set_type(irq_data *, unsigned int type) {
  if (type == IRQ_TYPE_PROBE) probe_types_set++;
  return IRQ_SET_MASK_OK;
}
constinit const irq_chip sw_probe_chip = {
    .name = "swprobe", .irq_mask = sw_mask, .irq_unmask = sw_unmask, .irq_set_type = sw_set_type};

// A software line made probeable with the test controller.
struct [[nodiscard]] sw_probe_line : sw_irq_line {
  explicit sw_probe_line(unsigned n) : sw_irq_line(n, &sw_probe_chip, handle_level_irq) {
    irq_modify_status(n, IRQ_NOPROBE, 0);
  }
};

bool has_fired(unsigned irq) { return !(irq_to_desc(irq)->istate & IRQS_WAITING); }

// Raises the software line and lets it in; its flow handler masks it.
void device_interrupts(unsigned irq) {
  sw_raise(irq);
  open_window([irq] { return has_fired(irq); }, 0x100000);
  sw_lower(irq);
}

}  // namespace

SELFTEST(irq_request, autoprobe_finds_the_line_that_fired) {
  sw_probe_line stuck(0), line(1);
  fake_line extra(&bare_chip);
  ASSERT_TRUE(extra.irq >= 16);
  unsigned x = (unsigned)extra.irq;
  probe_types_set = 0;

  // Line 0 asserts on its own all along: it is no candidate and never the
  // answer. Line 1 is the device's.
  sw_raise(0);
  unsigned long mask = probe_irq_on();
  EXPECT_EQ(mask & 3, 2ul);
  EXPECT_TRUE(probe_types_set >= 2);
  EXPECT_FALSE(irq_to_desc(0)->istate & IRQS_AUTODETECT);
  EXPECT_TRUE(irq_to_desc(1)->istate & IRQS_AUTODETECT);
  sw_lower(0);
  device_interrupts(1);
  EXPECT_EQ(probe_irq_off(mask), 1);
  EXPECT_FALSE(irq_to_desc(1)->istate & IRQS_AUTODETECT);
  EXPECT_TRUE(irq_to_desc(1)->state & IRQ_DATA_DISABLED);

  // Nothing fired.
  mask = probe_irq_on();
  EXPECT_EQ(probe_irq_off(mask), 0);

  // Two fired: the first, negated.
  mask = probe_irq_on();
  device_interrupts(1);
  fire(x);
  EXPECT_EQ(probe_irq_off(mask), -1);

  // The mask form reports lines 0-15 only, within the caller's mask.
  mask = probe_irq_on();
  device_interrupts(1);
  fire(x);
  EXPECT_EQ(probe_irq_mask(0xffff), 2u);
  mask = probe_irq_on();
  device_interrupts(1);
  EXPECT_EQ(probe_irq_mask(0x1), 0u);
  EXPECT_FALSE(irq_to_desc(x)->istate & IRQS_AUTODETECT);
}

SELFTEST(irq_request, dynamic_allocation_lower_bound) {
  // Nothing below the requested start is reserved on this board.
  EXPECT_EQ(irq_dyn_lower_bound(16), 16u);
  int irq = __irq_alloc_descs(-1, 20, 1, -1, nullptr);
  ASSERT_TRUE(irq >= 20);
  irq_free_descs((unsigned)irq, 1);
}
