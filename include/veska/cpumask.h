// CPU masks: one word, bit n for CPU n. This kernel runs on one processor,
// so CPU 0 is the only one that can ever be set; the masks exist so that
// code written against them reads the same as it would with more CPUs.
#pragma once
#include <veska/types.h>

#define NR_CPUS 1

struct cpumask {
  unsigned long bits[1];
};
typedef cpumask cpumask_t;

extern const cpumask *const cpu_possible_mask;
extern const cpumask *const cpu_present_mask;
extern const cpumask *const cpu_online_mask;
extern const cpumask *const cpu_active_mask;
// Every possible CPU set.
extern const cpumask cpu_all_bits;
// cpu_bit_bitmap[n] is the mask holding only CPU n.
extern const cpumask cpu_bit_bitmap[NR_CPUS];

void cpu_mask_set_possible(unsigned int cpu, bool on);
void cpu_mask_set_present(unsigned int cpu, bool on);
// Setting marks the CPU online and active; clearing clears only online.
void cpu_mask_set_online(unsigned int cpu, bool on);
void cpu_mask_set_active(unsigned int cpu, bool on);

static inline bool cpumask_test_cpu(unsigned int cpu, const cpumask *m) {
  return cpu < NR_CPUS && (m->bits[0] >> cpu) & 1;
}
static inline void cpumask_set_cpu(unsigned int cpu, cpumask *m) {
  if (cpu < NR_CPUS) m->bits[0] |= 1ul << cpu;
}
static inline void cpumask_clear_cpu(unsigned int cpu, cpumask *m) {
  if (cpu < NR_CPUS) m->bits[0] &= ~(1ul << cpu);
}
static inline void cpumask_clear(cpumask *m) { m->bits[0] = 0; }
static inline void cpumask_copy(cpumask *dst, const cpumask *src) { dst->bits[0] = src->bits[0]; }
static inline bool cpumask_empty(const cpumask *m) { return m->bits[0] == 0; }
static inline void cpumask_and(cpumask *dst, const cpumask *a, const cpumask *b) { dst->bits[0] = a->bits[0] & b->bits[0]; }
static inline unsigned int cpumask_weight(const cpumask *m) { return __builtin_popcountl(m->bits[0]); }
static inline const cpumask *cpumask_of(unsigned int cpu) { return &cpu_bit_bitmap[cpu]; }

static inline bool cpu_online(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_online_mask); }
static inline bool cpu_active(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_active_mask); }
static inline bool cpu_possible(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_possible_mask); }
static inline bool cpu_present(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_present_mask); }
static inline unsigned int num_possible_cpus() { return cpumask_weight(cpu_possible_mask); }
static inline unsigned int num_online_cpus() { return cpumask_weight(cpu_online_mask); }
static inline unsigned int smp_processor_id() { return 0; }

#define for_each_possible_cpu(cpu) for ((cpu) = 0; (cpu) < NR_CPUS; (cpu)++) if (cpu_possible(cpu))
#define for_each_online_cpu(cpu) for ((cpu) = 0; (cpu) < NR_CPUS; (cpu)++) if (cpu_online(cpu))

struct notifier_block;
// Adds a block to the chain called once per processor record of
// /proc/cpuinfo.
int cpuinfo_notifier_register(notifier_block *nb);
int cpuinfo_notifier_call(unsigned long cpu, void *seq);

// Default hooks of the ELF core-dump writer: the architecture adds nothing.
struct coredump_params;
int elfcore_extra_phdr_count();
int elfcore_write_extra_phdrs(coredump_params *cprm, loff_t offset);
int elfcore_write_extra_data(coredump_params *cprm);
size_t elfcore_extra_data_size();

extern "C" long sys_membarrier(int cmd, int flags);
