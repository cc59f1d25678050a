// Installing and removing actions on interrupt lines, and the handler
// threads ("irq/%d-%s") that run threaded handlers.
//
// An action's primary handler runs in hard-interrupt context; when it
// returns IRQ_WAKE_THREAD the action's thread runs its thread function.
// A one-shot line stays masked from its flow handler until the last of its
// woken threads has finished. With "threadirqs", plain handlers are forced
// into threads too.
//
// Locking: the action chain and the thread bookkeeping of a line change
// with interrupts off; the chip's bus lock is held around installs and
// removals, which may sleep (allocation, thread creation, waiting for
// running handlers).
#include <veska/bottom_half.h>
#include <veska/bug.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/interrupt.h>
#include <veska/irq.h>
#include <veska/kthread.h>
#include <veska/preempt.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/sched/rq.h>
#include <veska/slab.h>
#include <veska/task_work.h>
#include <veska/wait.h>
#include "internals.h"

bool force_irqthreads;

namespace {

constexpr u32 sharing_flags = IRQ_REQ_TRIGGER_MASK | IRQ_REQ_PERCPU | IRQ_REQ_ONESHOT;
constexpr int IRQ_THREAD_PRIO = 50;

// Slow controllers (behind a bus) commit their changes in the unlock.
void chip_bus_lock(irq_desc *desc) {
  if (desc->irq_data.chip->irq_bus_lock) desc->irq_data.chip->irq_bus_lock(&desc->irq_data);
}
void chip_bus_sync_unlock(irq_desc *desc) {
  if (desc->irq_data.chip->irq_bus_sync_unlock) desc->irq_data.chip->irq_bus_sync_unlock(&desc->irq_data);
}

struct [[nodiscard]] bus_lock_guard {
  irq_desc *desc;
  explicit bus_lock_guard(irq_desc *d) : desc(d) { chip_bus_lock(desc); }
  ~bus_lock_guard() { chip_bus_sync_unlock(desc); }
  bus_lock_guard(const bus_lock_guard &) = delete;
  bus_lock_guard &operator=(const bus_lock_guard &) = delete;
};

irq_return_t irq_nested_refuse_handler(int irq, void *) {
  WARN(true, "Primary handler called for nested irq %d\n", irq);
  return IRQ_RET_NONE;
}

irq_return_t irq_secondary_refuse_handler(int irq, void *) {
  WARN(true, "Secondary action handler called for irq %d\n", irq);
  return IRQ_RET_NONE;
}

// The thread of the last woken action finished: wake synchronize_irq.
void wake_threads_waitq(irq_desc *desc) {
  if (__atomic_sub_fetch(&desc->threads_active, 1, __ATOMIC_ACQ_REL) == 0) wake_up(&desc->wait_for_threads);
}

// Unmasks a one-shot line once no woken thread of it is left. Interrupts
// are off from the test of the run bit on, so a new hard interrupt cannot
// slip between it and the unmask.
void irq_finalize_oneshot(irq_desc *desc, irq_action *action) {
  if (!(desc->istate & IRQS_ONESHOT_LINE) || action->handler == irq_secondary_refuse_handler) return;
  bus_lock_guard b(desc);
  irq_save_guard g;
  // A hard handler cannot be running while this code does: it runs with
  // interrupts off on the one processor.
  if (__atomic_load_n(&action->thread_flags, __ATOMIC_ACQUIRE) & IRQ_THREAD_RUN) return;
  desc->threads_oneshot &= ~action->thread_mask;
  if (!desc->threads_oneshot && !(desc->state & IRQ_DATA_DISABLED) && (desc->state & IRQ_DATA_MASKED))
    irq_line_unmask_threaded(desc);
}

irq_return_t irq_thread_body(irq_desc *desc, irq_action *action) {
  irq_return_t ret = action->thread_fn((int)action->irq, action->dev_id);
  irq_finalize_oneshot(desc, action);
  return ret;
}

// A forced-threaded primary handler expects to run with bottom halves off.
irq_return_t irq_forced_thread_body(irq_desc *desc, irq_action *action) {
  bh_guard g;
  return irq_thread_body(desc, action);
}

// 0 when there is work, -1 when the thread is asked to stop.
int irq_wait_for_interrupt(irq_action *action) {
  set_current_state(TASK_INTERRUPTIBLE);
  while (!kthread_should_stop()) {
    if (__atomic_fetch_and(&action->thread_flags, ~IRQ_THREAD_RUN, __ATOMIC_ACQ_REL) & IRQ_THREAD_RUN) {
      __set_current_state(TASK_RUNNING);
      return 0;
    }
    schedule();
    set_current_state(TASK_INTERRUPTIBLE);
  }
  __set_current_state(TASK_RUNNING);
  return -1;
}

void irq_wake_secondary(irq_desc *desc, irq_action *action) {
  irq_action *secondary = action->secondary;
  if (WARN_ON_ONCE(!secondary)) return;
  irq_save_guard g;
  irq_thread_wake(desc, secondary);
}

// Runs when a handler thread exits other than through a stop.
void irq_thread_dtor(deferred_callback *) {
  task_struct *tsk = current;
  if (WARN_ON_ONCE(!(tsk->task_flags & PF_EXITING))) return;
  irq_action *action = (irq_action *)kthread_data_of(tsk);
  printk(KERN_ERR "genirq: exiting task \"%s\" (%d) is an active IRQ thread (irq %d)\n", tsk->comm, tsk->pid,
         (int)action->irq);
  irq_desc *desc = irq_to_desc(action->irq);
  if (__atomic_fetch_and(&action->thread_flags, ~IRQ_THREAD_RUN, __ATOMIC_ACQ_REL) & IRQ_THREAD_RUN)
    wake_threads_waitq(desc);
  irq_finalize_oneshot(desc, action);
}

int irq_thread(void *data) {
  irq_action *action = (irq_action *)data;
  irq_desc *desc = irq_to_desc(action->irq);
  irq_return_t (*body)(irq_desc *, irq_action *) =
      (force_irqthreads && (action->thread_flags & IRQ_THREAD_FORCED)) ? irq_forced_thread_body : irq_thread_body;
  deferred_callback on_exit = {nullptr, irq_thread_dtor};
  bool hooked = task_work_queue(current, &on_exit, false) == 0;

  while (!irq_wait_for_interrupt(action)) {
    irq_return_t ret = body(desc, action);
    if (ret == IRQ_RET_HANDLED) __atomic_fetch_add(&desc->threads_handled, 1, __ATOMIC_RELAXED);
    if (ret == IRQ_WAKE_THREAD) irq_wake_secondary(desc, action);
    wake_threads_waitq(desc);
  }
  if (hooked) task_work_cancel_func(current, irq_thread_dtor);
  return 0;
}

int irq_thread_create(irq_action *action, bool secondary) {
  task_struct *t = secondary ? kthread_create(irq_thread, action, "irq/%d-s-%s", (int)action->irq, action->name)
                             : kthread_create(irq_thread, action, "irq/%d-%s", (int)action->irq, action->name);
  if (IS_ERR(t)) return (int)PTR_ERR(t);
  sched_param param = {.sched_priority = secondary ? IRQ_THREAD_PRIO - 1 : IRQ_THREAD_PRIO};
  (void)sched_setscheduler_nocheck(t, SCHED_FIFO, &param);
  get_task_struct(t);
  action->thread = t;
  action->thread_flags |= IRQ_THREAD_AFFINITY;
  return 0;
}

void irq_thread_stop(irq_action *action) {
  if (!action || !action->thread) return;
  kthread_stop(action->thread);
  put_task_struct(action->thread);
  action->thread = nullptr;
}

// With "threadirqs": the primary handler becomes the thread function, and a
// handler that already had one moves it to a secondary action.
int irq_setup_forced_threading(irq_action *act) {
  if (!force_irqthreads) return 0;
  if (act->flags & (IRQ_REQ_NO_THREAD | IRQ_REQ_PERCPU | IRQ_REQ_ONESHOT)) return 0;
  act->flags |= IRQ_REQ_ONESHOT;
  if (act->handler != irq_wake_primary_handler && act->thread_fn) {
    irq_action *secondary = (irq_action *)kzalloc(sizeof *secondary, GFP_KERNEL);
    if (!secondary) return -ENOMEM;
    secondary->handler = irq_secondary_refuse_handler;
    secondary->thread_fn = act->thread_fn;
    secondary->dev_id = act->dev_id;
    secondary->irq = act->irq;
    secondary->name = act->name;
    act->secondary = secondary;
  }
  act->thread_flags |= IRQ_THREAD_FORCED;
  act->thread_fn = act->handler;
  act->handler = irq_wake_primary_handler;
  return 0;
}

// Installs `act` on the line. The caller holds the bus lock; interrupts
// are on, since thread creation may sleep.
int __setup_irq(unsigned int irq, irq_desc *desc, irq_action *act) {
  if (!desc) return -EINVAL;
  if (desc->irq_data.chip == &no_irq_chip) return -ENOSYS;
  act->irq = irq;

  bool nested = desc->status & IRQ_NESTED;
  if (nested) {
    // The parent's thread calls the thread function directly.
    if (!act->thread_fn) return -EINVAL;
    act->handler = irq_nested_refuse_handler;
  } else if (!(desc->status & IRQ_NOTHREAD)) {
    int ret = irq_setup_forced_threading(act);
    if (ret) return ret;
  }

  int ret = 0;
  if (act->thread_fn && !nested) {
    ret = irq_thread_create(act, false);
    if (ret) return ret;
    if (act->secondary) {
      ret = irq_thread_create(act->secondary, true);
      if (ret) goto out_threads;
    }
  }

  if (desc->irq_data.chip->flags & CHIP_ONESHOT_SAFE) act->flags &= ~IRQ_REQ_ONESHOT;

  {
    irq_save_guard g;
    irq_action *old = desc->action;
    unsigned long thread_mask = 0;
    bool shared = old != nullptr;
    if (old) {
      // Every sharer must ask for sharing, with the same trigger and kind.
      if (!(old->flags & act->flags & IRQ_REQ_SHARED) || ((old->flags ^ act->flags) & sharing_flags)) {
        if (!(act->flags & IRQ_REQ_PROBE_SHARED))
          printk(KERN_ERR "genirq: Flags mismatch irq %d. %08x (%s) vs. %08x (%s)\n", (int)irq, act->flags, act->name,
                 old->flags, old->name);
        ret = -EBUSY;
        goto out_threads_irqs_off;
      }
      for (irq_action *a = old; a; a = a->next) thread_mask |= a->thread_mask;
    }

    if (act->flags & IRQ_REQ_ONESHOT) {
      // One bit per one-shot sharer in threads_oneshot.
      if (thread_mask == ~0ul) {
        ret = -EBUSY;
        goto out_threads_irqs_off;
      }
      act->thread_mask = 1ul << __builtin_ctzl(~thread_mask);
    } else if (act->handler == irq_wake_primary_handler && !(desc->irq_data.chip->flags & CHIP_ONESHOT_SAFE)) {
      // Without one-shot the line would fire again before the thread ran.
      printk(KERN_ERR "genirq: Threaded irq requested with handler=NULL and !ONESHOT for irq %d\n", (int)irq);
      ret = -EINVAL;
      goto out_threads_irqs_off;
    }

    if (!shared) {
      const irq_chip *chip = desc->irq_data.chip;
      if (chip->irq_request_resources) {
        ret = chip->irq_request_resources(&desc->irq_data);
        if (ret) {
          printk(KERN_ERR "genirq: Failed to request resources for %s (irq %d) on irqchip %s\n", act->name, (int)irq,
                 chip->name);
          goto out_threads_irqs_off;
        }
      }
      __init_waitqueue_head(&desc->wait_for_threads, "&desc->wait_for_threads", nullptr);
      if (act->flags & IRQ_REQ_TRIGGER_MASK) {
        ret = irq_line_set_trigger(desc, act->flags & IRQ_REQ_TRIGGER_MASK);
        if (ret) goto out_threads_irqs_off;
      }
      desc->istate &= ~(IRQS_AUTODETECT | IRQS_SPURIOUS_OFF | IRQS_ONESHOT_LINE | IRQS_WAITING);
      desc->state &= ~IRQ_DATA_INPROGRESS;
      if (act->flags & IRQ_REQ_PERCPU) {
        desc->state |= IRQ_DATA_PER_CPU;
        desc->status |= IRQ_PER_CPU;
      }
      if (act->flags & IRQ_REQ_ONESHOT) desc->istate |= IRQS_ONESHOT_LINE;
      if (!(desc->status & IRQ_NOAUTOEN))
        irq_line_startup(desc, true);
      else
        desc->depth = 1;
      if (act->flags & IRQ_REQ_NOBALANCE) {
        desc->status |= IRQ_NOBALANCE;
        desc->state |= IRQ_DATA_NOBALANCE;
      }
    } else {
      u32 requested = act->flags & IRQ_REQ_TRIGGER_MASK;
      u32 current_type = desc->state & IRQ_TYPE_SENSE_MASK;
      if (requested && requested != current_type)
        printk(KERN_WARNING "genirq: irq %d uses trigger mode %u; requested %u\n", (int)irq, current_type, requested);
    }

    act->next = nullptr;
    irq_action **tail = &desc->action;
    while (*tail) tail = &(*tail)->next;
    *tail = act;
    desc->irq_count = 0;
    desc->irqs_unhandled = 0;
    // A shared line the spurious detector switched off gets a new chance.
    if (shared && (desc->istate & IRQS_SPURIOUS_OFF)) {
      desc->istate &= ~IRQS_SPURIOUS_OFF;
      if (desc->depth == 1) {
        desc->status |= IRQ_NOPROBE;
        irq_line_enable(desc);
        irq_line_resend(desc);
        desc->depth = 0;
      } else if (desc->depth > 1) {
        desc->depth--;
      }
    }
  }

  // Started once, so the threads go to sleep on their own state.
  if (act->thread) wake_up_process(act->thread);
  if (act->secondary && act->secondary->thread) wake_up_process(act->secondary->thread);
  return 0;

out_threads_irqs_off:
out_threads:
  irq_thread_stop(act);
  irq_thread_stop(act->secondary);
  return ret;
}

// Unlinks the action of `dev_id` and stops its threads; the caller frees it.
irq_action *__free_irq(unsigned int irq, void *dev_id) {
  irq_desc *desc = irq_to_desc(irq);
  if (!desc) return nullptr;
  WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", irq);
  irq_action *action = nullptr;
  {
    bus_lock_guard b(desc);
    irq_save_guard g;
    irq_action **p = &desc->action;
    for (; *p; p = &(*p)->next)
      if ((*p)->dev_id == dev_id) break;
    if (!*p) {
      WARN(true, "Trying to free already-free IRQ %d\n", irq);
      return nullptr;
    }
    action = *p;
    *p = action->next;
    if (!desc->action) {
      desc->status &= ~IRQ_UNLAZY_DISABLE;
      irq_line_shutdown(desc);
      if (desc->irq_data.chip->irq_release_resources) desc->irq_data.chip->irq_release_resources(&desc->irq_data);
    }
  }
  synchronize_irq(irq);
  irq_thread_stop(action);
  irq_thread_stop(action->secondary);
  kfree(action->secondary);
  action->secondary = nullptr;
  return action;
}

}  // namespace

irq_return_t irq_wake_primary_handler(int, void *) { return IRQ_WAKE_THREAD; }

irq_return_t no_action(int, void *) { return IRQ_RET_NONE; }

int setup_irq(unsigned int irq, irq_action *act) {
  irq_desc *desc = irq_to_desc(irq);
  if (!desc) return -EINVAL;
  if (WARN_ONCE(desc->status & IRQ_PER_CPU_COOKIE, "irq %u needs a per-CPU cookie\n", irq)) return -EINVAL;
  bus_lock_guard b(desc);
  int ret = __setup_irq(irq, desc, act);
  if (ret) {
    kfree(act->secondary);
    act->secondary = nullptr;
  }
  return ret;
}

void remove_irq(unsigned int irq, irq_action *act) {
  irq_desc *desc = irq_to_desc(irq);
  if (desc && !(desc->status & IRQ_PER_CPU_COOKIE)) __free_irq(irq, act->dev_id);
}

int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn, u32 flags, const char *name,
                         void *dev_id) {
  if ((flags & IRQ_REQ_SHARED) && !dev_id) return -EINVAL;
  if ((flags & IRQ_REQ_COND_SUSPEND) && !(flags & IRQ_REQ_SHARED)) return -EINVAL;
  if ((flags & IRQ_REQ_NO_SUSPEND) && (flags & IRQ_REQ_COND_SUSPEND)) return -EINVAL;
  irq_desc *desc = irq_to_desc(irq);
  if (!desc || (desc->status & IRQ_NOREQUEST)) return -EINVAL;
  if (WARN_ON(desc->status & IRQ_PER_CPU_COOKIE)) return -EINVAL;
  if (!handler) {
    if (!thread_fn) return -EINVAL;
    handler = irq_wake_primary_handler;
  }
  irq_action *action = (irq_action *)kzalloc(sizeof *action, GFP_KERNEL);
  if (!action) return -ENOMEM;
  action->handler = handler;
  action->thread_fn = thread_fn;
  action->flags = flags;
  action->name = name;
  action->dev_id = dev_id;
  int ret;
  {
    bus_lock_guard b(desc);
    ret = __setup_irq(irq, desc, action);
  }
  if (ret) {
    kfree(action->secondary);
    kfree(action);
  }
  return ret;
}

int request_any_context_irq(unsigned int irq, irq_handler_t handler, u32 flags, const char *name, void *dev_id) {
  irq_desc *desc = irq_to_desc(irq);
  if (!desc) return -EINVAL;
  if (desc->status & IRQ_NESTED) {
    int ret = request_threaded_irq(irq, nullptr, handler, flags, name, dev_id);
    return ret ? ret : 1;
  }
  return request_threaded_irq(irq, handler, nullptr, flags, name, dev_id);
}

void free_irq(unsigned int irq, void *dev_id) {
  irq_desc *desc = irq_to_desc(irq);
  if (!desc) return;
  if (WARN_ON(desc->status & IRQ_PER_CPU_COOKIE)) return;
  kfree(__free_irq(irq, dev_id));
}

int __init threadirqs_option(char *) {
  force_irqthreads = true;
  return 0;
}

// ---------------------------------------------------------------------------
// Per-CPU lines: one action whose cookie names a per-CPU object, enabled
// and disabled on each CPU on its own. There is one CPU, so the cookie of
// CPU 0 is the cookie itself and the line's flow handler hands it over as
// the device cookie.

namespace {

// Which CPUs have the line enabled, one mask a line; the descriptor points
// at its mask from the first per-CPU request on.
cpumask percpu_enabled_masks[NR_IRQS_DESC];

cpumask *percpu_enabled(irq_desc *desc) { return (cpumask *)desc->percpu_enabled; }

}  // namespace

int request_percpu_irq(unsigned int irq, irq_handler_t handler, const char *name, void *percpu_dev_id) {
  if (!percpu_dev_id) return -EINVAL;
  irq_desc *desc = irq_to_desc(irq);
  if (!desc || (desc->status & IRQ_NOREQUEST) || !(desc->status & IRQ_PER_CPU_COOKIE)) return -EINVAL;
  irq_action *action = (irq_action *)kzalloc(sizeof *action, GFP_KERNEL);
  if (!action) return -ENOMEM;
  action->handler = handler;
  action->flags = IRQ_REQ_PERCPU | IRQ_REQ_NO_SUSPEND;
  action->name = name;
  action->percpu_dev_id = percpu_dev_id;
  action->dev_id = percpu_dev_id;
  if (!desc->percpu_enabled) desc->percpu_enabled = &percpu_enabled_masks[irq];
  int ret;
  {
    bus_lock_guard b(desc);
    ret = __setup_irq(irq, desc, action);
  }
  if (ret) kfree(action);
  return ret;
}

void free_percpu_irq(unsigned int irq, void *percpu_dev_id) {
  irq_desc *desc = irq_to_desc(irq);
  if (!desc || !(desc->status & IRQ_PER_CPU_COOKIE)) return;
  WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", irq);
  irq_action *action;
  {
    bus_lock_guard b(desc);
    irq_save_guard g;
    action = desc->action;
    if (!action || action->percpu_dev_id != percpu_dev_id) {
      WARN(true, "Trying to free already-free IRQ %d\n", irq);
      return;
    }
    // Freed while a CPU still takes it, the next interrupt would run a
    // handler that is gone.
    if (cpumask *m = percpu_enabled(desc); m && !cpumask_empty(m)) {
      WARN(true, "percpu IRQ %d still enabled on CPU%d!\n", irq, __builtin_ctzl(m->bits[0]));
      return;
    }
    desc->action = nullptr;
  }
  kfree(action);
}

void enable_percpu_irq(unsigned int irq, unsigned int type) {
  irq_desc_guard g(irq, true);
  irq_desc *desc = g.desc;
  if (!desc || !(desc->status & IRQ_PER_CPU_COOKIE)) return;
  type &= IRQ_TYPE_SENSE_MASK;
  if (type && irq_line_set_trigger(desc, type)) {
    WARN(true, "failed to set type for IRQ%d\n", irq);
    return;
  }
  const irq_chip *c = desc->irq_data.chip;
  if (c->irq_enable) c->irq_enable(&desc->irq_data);
  else if (c->irq_unmask) c->irq_unmask(&desc->irq_data);
  if (!desc->percpu_enabled) desc->percpu_enabled = &percpu_enabled_masks[irq];
  cpumask_set_cpu(smp_processor_id(), percpu_enabled(desc));
}

void disable_percpu_irq(unsigned int irq) {
  irq_desc_guard g(irq, true);
  irq_desc *desc = g.desc;
  if (!desc || !(desc->status & IRQ_PER_CPU_COOKIE)) return;
  const irq_chip *c = desc->irq_data.chip;
  if (c->irq_disable) c->irq_disable(&desc->irq_data);
  else if (c->irq_mask) c->irq_mask(&desc->irq_data);
  if (cpumask *m = percpu_enabled(desc)) cpumask_clear_cpu(smp_processor_id(), m);
}

// ---------------------------------------------------------------------------
// Disabling without waiting for threads, wake-up sources, and the chip's own
// line state.

bool disable_hardirq(unsigned int irq) {
  irq_desc *desc = irq_to_desc(irq);
  if (!desc || (desc->status & IRQ_PER_CPU_COOKIE)) return false;
  disable_irq_nosync(irq);
  return synchronize_hardirq(irq);
}

namespace {

int set_irq_wake_real(irq_desc *desc, unsigned int on) {
  const irq_chip *c = desc->irq_data.chip;
  if (c->flags & CHIP_SKIP_SET_WAKE) return 0;
  if (!c->irq_set_wake) return -ENXIO;
  return c->irq_set_wake(&desc->irq_data, on);
}

}  // namespace

int irq_set_irq_wake(unsigned int irq, unsigned int on) {
  irq_desc_guard g(irq, true);
  irq_desc *desc = g.desc;
  if (!desc || (desc->status & IRQ_PER_CPU_COOKIE)) return -EINVAL;
  int ret = 0;
  if (on) {
    if (desc->wake_depth++ == 0) {
      ret = set_irq_wake_real(desc, 1);
      if (ret)
        desc->wake_depth = 0;
      else
        desc->state |= IRQ_DATA_WAKEUP;
    }
  } else if (desc->wake_depth == 0) {
    WARN(true, "Unbalanced IRQ %d wake disable\n", irq);
  } else if (--desc->wake_depth == 0) {
    ret = set_irq_wake_real(desc, 0);
    if (ret)
      desc->wake_depth = 1;
    else
      desc->state &= ~IRQ_DATA_WAKEUP;
  }
  return ret;
}

int irq_get_irqchip_state(unsigned int irq, int which, bool *state) {
  irq_desc_guard g(irq, true);
  if (!g.desc || !g.desc->irq_data.chip->irq_get_irqchip_state) return -EINVAL;
  return g.desc->irq_data.chip->irq_get_irqchip_state(&g.desc->irq_data, which, state);
}

int irq_set_irqchip_state(unsigned int irq, int which, bool val) {
  irq_desc_guard g(irq, true);
  if (!g.desc || !g.desc->irq_data.chip->irq_set_irqchip_state) return -EINVAL;
  return g.desc->irq_data.chip->irq_set_irqchip_state(&g.desc->irq_data, which, val);
}

int irq_set_vcpu_affinity(unsigned int irq, void *vcpu_info) {
  irq_desc_guard g(irq, false);
  if (!g.desc) return -EINVAL;
  if (!g.desc->irq_data.chip->irq_set_vcpu_affinity) return -ENOSYS;
  return g.desc->irq_data.chip->irq_set_vcpu_affinity(&g.desc->irq_data, vcpu_info);
}
