// What a driver installs on an interrupt line: an action with its handler,
// and the values handlers return.
#pragma once
#include <veska/types.h>

// Handler results; a chain's result is the OR of its handlers'.
enum irq_return_t : int {
  IRQ_RET_NONE = 0,     // not from this device
  IRQ_RET_HANDLED = 1,
  IRQ_WAKE_THREAD = 2,  // wake the action's thread
};

using irq_handler_t = irq_return_t (*)(int irq, void *dev_id);

// Request flags of an action.
inline constexpr u32 IRQ_REQ_TRIGGER_MASK = 0x0f;
inline constexpr u32 IRQ_REQ_SHARED = 0x80;
inline constexpr u32 IRQ_REQ_PROBE_SHARED = 0x100;
inline constexpr u32 IRQ_REQ_TIMER = 0x200;
inline constexpr u32 IRQ_REQ_PERCPU = 0x400;
inline constexpr u32 IRQ_REQ_NOBALANCE = 0x800;
inline constexpr u32 IRQ_REQ_POLL = 0x1000;
inline constexpr u32 IRQ_REQ_ONESHOT = 0x2000;
inline constexpr u32 IRQ_REQ_NO_SUSPEND = 0x4000;
inline constexpr u32 IRQ_REQ_NO_THREAD = 0x10000;
inline constexpr u32 IRQ_REQ_COND_SUSPEND = 0x40000;

// Bits of an action's thread_flags.
inline constexpr u32 IRQ_THREAD_RUN = 0x1;
inline constexpr u32 IRQ_THREAD_WARNED = 0x2;
inline constexpr u32 IRQ_THREAD_AFFINITY = 0x4;
inline constexpr u32 IRQ_THREAD_FORCED = 0x8;

struct task_struct;

struct irq_action {
  irq_handler_t handler;
  void *dev_id;
  void *percpu_dev_id;
  irq_action *next;
  irq_handler_t thread_fn;
  task_struct *thread;
  irq_action *secondary;
  u32 irq;
  u32 flags;
  u32 thread_flags;
  u32 thread_mask;
  const char *name;
  void *dir;
};
