// Cross-calls on the one processor: the function runs at once, here, with
// interrupts disabled as it would be in the target's cross-call interrupt.
// Whether the caller asked to wait makes no difference: the call is over
// when it returns.
#include <veska/bug.h>
#include <veska/irqflags.h>
#include <veska/smp.h>

namespace {

void up_call(smp_call_func_t func, void *info) {
  irq_save_guard g;
  func(info);
}

}  // namespace

int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int) {
  WARN_ON(cpu != 0);
  up_call(func, info);
  return 0;
}

int smp_call_function_single_async(int, call_single_data *csd) {
  up_call(csd->func, csd->info);
  return 0;
}

int on_each_cpu(smp_call_func_t func, void *info, int) {
  up_call(func, info);
  return 0;
}

void on_each_cpu_mask(const cpumask *mask, smp_call_func_t func, void *info, bool) {
  if (cpumask_test_cpu(0, mask)) up_call(func, info);
}

void on_each_cpu_cond(bool (*cond_func)(int cpu, void *info), smp_call_func_t func, void *info, bool, gfp_t) {
  if (cond_func(0, info)) up_call(func, info);
}
