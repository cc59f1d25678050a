// The spurious-interrupt detector. After each run of a line's handler chain
// it looks at what the handlers said: a line that keeps firing with nobody
// claiming it is reported and switched off, and from then on a periodic
// poll runs its handlers so that the devices sharing it keep working.
// "irqfixup" and "irqpoll" also try the handlers of other lines when an
// interrupt went unclaimed, for boards that route a device's interrupt to
// the wrong line.
//
// Locking: the detector runs in hard-interrupt context right after the
// chain, with interrupts off. The misrouting poll and the poll timer share
// one atomic counter so that only one poll walks the lines at a time; the
// timer runs from the timer softirq and turns interrupts off around each
// line it polls.
#include <veska/bug.h>
#include <veska/init.h>
#include <veska/interrupt.h>
#include <veska/irq.h>
#include <veska/irqflags.h>
#include <veska/jiffies.h>
#include <veska/moduleparam.h>
#include <veska/printk.h>
#include <veska/timer.h>
#include "internals.h"

int irqfixup;

MODULE_PARAM("spurious.noirqdebug", noirqdebug, bool, 0644);
MODULE_PARAM("spurious.irqfixup", irqfixup, int, 0644);

namespace {

// A window of IRQ_SPURIOUS_WINDOW interrupts is judged at once; a line
// that went unclaimed for more than unhandled_limit of them is stuck.
constexpr u32 unhandled_limit = 99900;
// Unclaimed interrupts further apart than this start a new count.
constexpr unsigned long unhandled_gap = HZ / 10;
constexpr unsigned long poll_interval = HZ / 10;
// Bit 31 of threads_handled_last: the verdict on a purely threaded
// interrupt waits for the next one, when its thread will have run.
constexpr s32 spurious_deferred = (s32)0x80000000u;

constexpr int irqfixup_misrouted = 1;
constexpr int irqfixup_poll = 2;

// Keeps the misrouting poll and the poll timer from walking the lines at
// the same time (the timer's walk can be interrupted by a line whose
// unclaimed interrupt would start another).
constinit int irq_poll_active;

// Only so many bogus handler results are reported: a driver that returns
// garbage does it on every interrupt.
constinit int bogus_reports_left = 100;

bool bad_action_ret(irq_return_t ret) { return (unsigned int)ret > (IRQ_RET_HANDLED | IRQ_WAKE_THREAD); }

void report_bad_irq(irq_desc *desc, irq_return_t ret) {
  unsigned int irq = desc->irq_data.irq;
  if (bad_action_ret(ret))
    printk(KERN_ERR "irq event %d: bogus return value %x\n", irq, (unsigned int)ret);
  else
    printk(KERN_ERR "irq %d: nobody cared (try booting with the \"irqpoll\" option)\n", irq);
  dump_stack();
  printk(KERN_ERR "handlers:\n");
  irq_save_guard g;
  for (irq_action *action = desc->action; action; action = action->next) {
    printk(KERN_ERR "[<%p>] %pf", (void *)action->handler, (void *)action->handler);
    if (action->thread_fn)
      printk(KERN_CONT " threaded [<%p>] %pf", (void *)action->thread_fn, (void *)action->thread_fn);
    printk(KERN_CONT "\n");
  }
}

// Runs one line's handlers outside its own interrupt. Interrupts off.
// `force` also runs a disabled line: the poll timer serves exactly the
// lines the detector switched off.
bool try_one_irq(irq_desc *desc, bool force) {
  // Per-CPU and nested lines have no chain to run from here; a polled line
  // is polled by its own driver.
  if (desc->status & (IRQ_PER_CPU | IRQ_NESTED | IRQ_POLLED)) return false;
  if ((desc->state & IRQ_DATA_DISABLED) && !force) return false;
  // Only a shared line can expect its handlers to tell whose interrupt it
  // was; a timer's handler must never run early.
  irq_action *action = desc->action;
  if (!action || !(action->flags & IRQ_REQ_SHARED) || (action->flags & IRQ_REQ_TIMER)) return false;
  if (desc->state & IRQ_DATA_INPROGRESS) {
    // Its flow handler runs the chain once more on the way out.
    desc->istate |= IRQS_PENDING;
    return false;
  }
  desc->istate |= IRQS_POLLING;
  bool handled = false;
  do {
    if (irq_handle_event(desc) == IRQ_RET_HANDLED) handled = true;
  } while ((desc->istate & IRQS_PENDING) && desc->action);
  desc->istate &= ~IRQS_POLLING;
  return handled;
}

// Offers an unclaimed interrupt of `irq` to every other line. Interrupts off.
bool misrouted_irq(unsigned int irq) {
  bool ok = false;
  if (__atomic_fetch_add(&irq_poll_active, 1, __ATOMIC_ACQ_REL) == 0) {
    for (unsigned int i = 1; i < NR_IRQS_DESC; i++) {
      if (i == irq) continue;
      if (try_one_irq(irq_to_desc(i), false)) ok = true;
    }
  }
  __atomic_fetch_sub(&irq_poll_active, 1, __ATOMIC_ACQ_REL);
  return ok;
}

bool try_misrouted_irq(unsigned int irq, irq_desc *desc, irq_return_t ret) {
  if (!irqfixup) return false;
  if (ret == IRQ_RET_NONE) return true;
  if (irqfixup < irqfixup_poll) return false;
  if (irq == 0) return true;
  // The chain may be emptied by a free while the poll option reads it.
  irq_action *action = READ_ONCE(desc->action);
  return action && (action->flags & IRQ_REQ_POLL);
}

void poll_spurious_irqs(unsigned long) {
  if (__atomic_fetch_add(&irq_poll_active, 1, __ATOMIC_ACQ_REL) == 0) {
    for (unsigned int i = 1; i < NR_IRQS_DESC; i++) {
      irq_desc *desc = irq_to_desc(i);
      if (!(READ_ONCE(desc->istate) & IRQS_SPURIOUS_OFF)) continue;
      irq_save_guard g;
      (void)try_one_irq(desc, true);
    }
  }
  __atomic_fetch_sub(&irq_poll_active, 1, __ATOMIC_ACQ_REL);
  mod_timer(&poll_spurious_irq_timer, jiffies + poll_interval);
}

}  // namespace

// Armed by the first line the detector switches off; runs for good after.
constinit wheel_timer poll_spurious_irq_timer = {
    .entry = {nullptr, nullptr}, .expires = 0, .function = poll_spurious_irqs, .data = 0, .flags = 0, .slack = -1};

namespace {

// The end of a window: a stuck line is switched off and polled.
noinline void note_window_end(irq_desc *desc, irq_return_t ret) {
  unsigned int irq = desc->irq_data.irq;
  desc->irq_count = 0;
  if (desc->irqs_unhandled > unhandled_limit) {
    report_bad_irq(desc, ret);
    printk(KERN_EMERG "Disabling IRQ #%d\n", irq);
    desc->istate |= IRQS_SPURIOUS_OFF;
    desc->depth++;
    irq_line_disable(desc);
    mod_timer(&poll_spurious_irq_timer, jiffies + poll_interval);
  }
  desc->irqs_unhandled = 0;
}

noinline void note_result_slow(irq_desc *desc, irq_return_t ret) {
  unsigned int irq = desc->irq_data.irq;

  if (bad_action_ret(ret)) {
    if (bogus_reports_left > 0) {
      bogus_reports_left--;
      report_bad_irq(desc, ret);
    }
    return;
  }

  if (ret & IRQ_WAKE_THREAD) {
    if (ret == IRQ_WAKE_THREAD) {
      // Only the thread knows whether the interrupt was ours: judge this
      // one at the next interrupt, by whether a thread run succeeded since.
      if (!(desc->threads_handled_last & spurious_deferred)) {
        desc->threads_handled_last |= spurious_deferred;
        return;
      }
      s32 handled = __atomic_load_n(&desc->threads_handled, __ATOMIC_ACQUIRE) | spurious_deferred;
      if (handled != desc->threads_handled_last) {
        ret = IRQ_RET_HANDLED;
        desc->threads_handled_last = handled;
      } else {
        ret = IRQ_RET_NONE;
      }
    } else {
      // A primary handler claimed it: nothing left to judge later.
      desc->threads_handled_last &= ~spurious_deferred;
    }
  }

  if (ret == IRQ_RET_NONE) {
    // Unclaimed interrupts far apart are noise, not a stuck line.
    if (time_after(jiffies, desc->last_unhandled + unhandled_gap))
      desc->irqs_unhandled = 1;
    else
      desc->irqs_unhandled++;
    desc->last_unhandled = jiffies;
  }

  if (try_misrouted_irq(irq, desc, ret)) {
    bool ok = misrouted_irq(irq);
    if (ret == IRQ_RET_NONE && ok) desc->irqs_unhandled--;
  }

  if (++desc->irq_count < IRQ_SPURIOUS_WINDOW) return;
  note_window_end(desc, ret);
}

}  // namespace

void irq_note_result(irq_desc *desc, irq_return_t ret) {
  // A poll's results say nothing about the line's own interrupts.
  if ((desc->istate & IRQS_POLLING) || (desc->status & IRQ_POLLED)) return;
  // The usual verdict: a primary handler claimed it and no fixup option
  // offers it to other lines; only the window's count moves.
  if (ret == IRQ_RET_HANDLED && irqfixup < irqfixup_poll) {
    if (++desc->irq_count < IRQ_SPURIOUS_WINDOW) return;
    note_window_end(desc, ret);
    return;
  }
  note_result_slow(desc, ret);
}

int __init noirqdebug_option(char *) {
  noirqdebug = true;
  printk(KERN_INFO "IRQ lockup detection disabled\n");
  return 1;
}

int __init irqfixup_option(char *) {
  irqfixup = irqfixup_misrouted;
  printk(KERN_WARNING "Misrouted IRQ fixup support enabled.\n");
  printk(KERN_WARNING "This may impact system performance.\n");
  return 1;
}

int __init irqpoll_option(char *) {
  irqfixup = irqfixup_poll;
  printk(KERN_WARNING "Misrouted IRQ fixup and polling support enabled\n");
  printk(KERN_WARNING "This may significantly impact system performance\n");
  return 1;
}
