// The processor's watch registers, set by tracers for a traced task.
#pragma once
#include <veska/types.h>

struct mips_cpu_info;
struct task_struct;

// Finds the pairs present and what each implements (boot).
void mips_probe_watch_registers(mips_cpu_info *c);
// Loads the task's settings into the usable pairs (switching it in).
void mips_watch_registers_load(task_struct *t);
// Reads the hit bits back into the current task (the watch exception).
void mips_watch_registers_read();
// Disables every pair.
void mips_watch_registers_clear();
