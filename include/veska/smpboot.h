// Per-CPU hotplug threads: one kernel thread per CPU that sleeps until its
// service has work and then runs it on its own CPU ("ksoftirqd/%u"). The
// registry creates the threads, runs them through one loop that calls the
// service's callbacks, and parks, unparks or stops them.
#pragma once
#include <veska/cpumask.h>
#include <veska/list.h>
#include <veska/types.h>

struct task_struct;

struct percpu_thread_desc {
  task_struct **thread_slot;  // one task pointer per CPU
  list_head list_link;
  int (*should_run)(unsigned int cpu);
  void (*work)(unsigned int cpu);
  // Optional.
  void (*create)(unsigned int cpu);
  void (*setup)(unsigned int cpu);
  void (*cleanup)(unsigned int cpu, bool online);
  void (*park)(unsigned int cpu);
  void (*unpark)(unsigned int cpu);
  cpumask_t cpumask;
  bool self_parking;  // the service parks and unparks the thread itself
  const char *name_format;  // given the CPU number: "ksoftirqd/%u"
};

// 0, or the error of creating the thread (nothing is left registered).
[[nodiscard]] int smpboot_register_percpu_thread_cpumask(percpu_thread_desc *desc, const cpumask *mask);
[[nodiscard]] static inline int smpboot_register_percpu_thread(percpu_thread_desc *desc) {
  return smpboot_register_percpu_thread_cpumask(desc, cpu_possible_mask);
}
void smpboot_unregister_percpu_thread(percpu_thread_desc *desc);
int smpboot_update_cpumask_percpu_thread(percpu_thread_desc *desc, const cpumask *mask);
