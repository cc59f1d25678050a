// System-core operations: callbacks of the core components (interrupt
// controllers, time keeping) that run after every device was shut down or
// suspended, with only the processor itself left running.
#pragma once
#include <veska/list.h>

struct syscore_ops {
  list_head node;
  int (*suspend)();
  void (*resume)();
  void (*shutdown)();
};

// Registration order is kept; the walkers run the records in reverse, so a
// component registered later (and built on earlier ones) goes first.
void register_syscore_ops(syscore_ops *ops);
void unregister_syscore_ops(syscore_ops *ops);

// Runs every registered shutdown hook, in process context; with
// "initcall_debug" each is named first.
void syscore_shutdown_all();
