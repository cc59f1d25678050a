// Lets interrupts in from a self-test that otherwise runs with them masked.
#pragma once
#include <veska/compiler.h>
#include <veska/irqflags.h>
#include <mips/mipsregs.h>

// Lets pending interrupts in until `done` or the counter has run `counts`.
template <typename Done> void open_window(Done done, u32 counts) {
  u32 start = read_c0_count();
  local_irq_enable();
  while (!done() && read_c0_count() - start < counts) barrier();
  local_irq_disable();
}
