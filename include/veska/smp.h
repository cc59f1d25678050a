// Cross-calls: run a function on a given processor. This kernel has one
// processor, so each of them runs the function at once on the calling one,
// with interrupts disabled for the call, which is what code written for
// several processors expects of a function run from another one's
// interrupt.
#pragma once
#include <veska/cpumask.h>
#include <veska/llist.h>
#include <veska/types.h>

using smp_call_func_t = void (*)(void *info);

// A caller-owned cross-call request; only func and info are used here.
struct call_single_data {
  llist_node llist;
  smp_call_func_t func;
  void *info;
  unsigned int flags;
};

// func(info) on every processor; 0.
int on_each_cpu(smp_call_func_t func, void *info, int wait);
// func(info) on the processors of the mask, here when CPU 0 is in it.
void on_each_cpu_mask(const cpumask *mask, smp_call_func_t func, void *info, bool wait);
// func(info) on every processor for which cond_func(cpu, info) is true.
void on_each_cpu_cond(bool (*cond_func)(int cpu, void *info), smp_call_func_t func, void *info, bool wait,
                      gfp_t gfp_flags);
// func(info) on `cpu`; any CPU but 0 is a caller's mistake, reported, and
// the function still runs here. 0.
int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait);
// The record's function with its argument; 0.
int smp_call_function_single_async(int cpu, call_single_data *csd);
