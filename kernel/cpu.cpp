// The CPU masks, the /proc/cpuinfo notifier chain, the architecture's
// core-dump hooks and the memory-barrier call. One processor: the masks
// only ever hold CPU 0, once start-up has marked it.
#include <veska/cpumask.h>
#include <veska/errno.h>
#include <veska/sched.h>
#include <veska/notifier.h>

namespace {
cpumask possible_bits, present_bits, online_bits, active_bits;

void mask_set(cpumask *m, unsigned int cpu, bool on) {
  if (cpu >= NR_CPUS) return;
  unsigned long bit = 1ul << cpu;
  if (on)
    __atomic_fetch_or(&m->bits[0], bit, __ATOMIC_RELAXED);
  else
    __atomic_fetch_and(&m->bits[0], ~bit, __ATOMIC_RELAXED);
}
}  // namespace

const cpumask *const cpu_possible_mask = &possible_bits;
const cpumask *const cpu_present_mask = &present_bits;
const cpumask *const cpu_online_mask = &online_bits;
const cpumask *const cpu_active_mask = &active_bits;
constinit const cpumask cpu_all_bits = {{(1ul << NR_CPUS) - 1}};
constinit const cpumask cpu_bit_bitmap[NR_CPUS] = {{{1ul}}};

void cpu_mask_set_possible(unsigned int cpu, bool on) { mask_set(&possible_bits, cpu, on); }
void cpu_mask_set_present(unsigned int cpu, bool on) { mask_set(&present_bits, cpu, on); }
void cpu_mask_set_active(unsigned int cpu, bool on) { mask_set(&active_bits, cpu, on); }

void cpu_mask_set_online(unsigned int cpu, bool on) {
  mask_set(&online_bits, cpu, on);
  if (on) mask_set(&active_bits, cpu, true);
}

static RAW_NOTIFIER_HEAD(cpuinfo_chain);

int cpuinfo_notifier_register(notifier_block *nb) { return raw_notifier_chain_register(&cpuinfo_chain, nb); }

// Called once for each processor record of /proc/cpuinfo.
int cpuinfo_notifier_call(unsigned long cpu, void *seq) { return raw_notifier_call_chain(&cpuinfo_chain, cpu, seq); }

// The architecture adds nothing to core dumps.
int elfcore_extra_phdr_count() { return 0; }
int elfcore_write_extra_phdrs(coredump_params *, loff_t) { return 1; }
int elfcore_write_extra_data(coredump_params *) { return 1; }
size_t elfcore_extra_data_size() { return 0; }

#define MEMBARRIER_CMD_QUERY 0
#define MEMBARRIER_CMD_SHARED 1

long sys_membarrier(int cmd, int flags) {
  if (flags) return -EINVAL;
  switch (cmd) {
    case MEMBARRIER_CMD_QUERY:
      return MEMBARRIER_CMD_SHARED;
    case MEMBARRIER_CMD_SHARED:
      // Every thread runs on this one processor: program order is enough.
      return 0;
    default:
      return -EINVAL;
  }
}
