// The descriptor table: one static irq_desc per interrupt number 0-50, the
// map of allocated numbers, and dispatch by number.
#include <veska/errno.h>
#include <veska/irq.h>
#include <veska/irqflags.h>
#include <veska/printk.h>
#include "internals.h"

namespace {

// Every line starts with the bad handler and disabled (depth 1); the
// start-up pass fills in the rest.
constexpr irq_desc_table initial_table() {
  irq_desc_table t{};
  for (irq_desc &d : t.d) {
    d.handle_irq = handle_bad_irq;
    d.depth = 1;
  }
  return t;
}

// The per-CPU counts of the one processor.
constinit u32 kstat[NR_IRQS_DESC];

// Allocated numbers. Changed in process context only; the interrupt mask
// keeps the read-modify-write whole.
constinit u64 allocated;
// `allocated` holds one bit per line, so a number of 64 or more would shift past the end of the
// u64.
static_assert(NR_IRQS_DESC <= 64);

// Puts a line back in its unused state, both at start-up and when its number is freed. It does not
// touch desc->action or the status bits outside IRQF_MODIFY_MASK.
void desc_set_defaults(unsigned int irq, irq_desc *desc) {
  desc->handler_data = nullptr;
  desc->irq_data = irq_data{};
  desc->irq_data.irq = irq;
  // Wiping irq_data above also cleared this pointer to the line's state word, so it must be set
  // again afterwards.
  desc->irq_data.state_use_accessors = &desc->state;
  desc->irq_data.chip = &no_irq_chip;
  desc->owner = nullptr;
  desc->name = nullptr;
  desc->status &= ~IRQF_MODIFY_MASK;
  desc->state = IRQ_DATA_DISABLED;
  desc->handle_irq = handle_bad_irq;
  desc->depth = 1;
  desc->irq_count = 0;
  desc->irqs_unhandled = 0;
  desc->kstat_irqs = &kstat[irq];
  kstat[irq] = 0;
}

bool taken(unsigned int n) { return allocated & (1ull << n); }

}  // namespace

constinit irq_desc_table irq_descs = initial_table();

u64 irqs_sum;
bool noirqdebug;

irq_data *irq_get_irq_data(unsigned int irq) {
  irq_desc *desc = irq_to_desc(irq);
  return desc ? &desc->irq_data : nullptr;
}

int generic_handle_irq(unsigned int irq) {
  irq_desc *desc = irq_to_desc(irq);
  if (!desc) return -EINVAL;
  desc->handle_irq(desc);
  return 0;
}

u32 irq_stat_count(unsigned int irq) {
  irq_desc *desc = irq_to_desc(irq);
  // The static table leaves kstat_irqs unset until desc_set_defaults runs; until then the count
  // reads as 0.
  return desc && desc->kstat_irqs ? *desc->kstat_irqs : 0;
}

u32 irq_stat_count_user(unsigned int irq) { return irq_stat_count(irq); }

void irq_desc_mark_allocated(unsigned int irq) {
  irq_save_guard g;
  allocated |= 1ull << irq;
}

// First fit: a negative `irq` takes the lowest run of `cnt` free numbers from the bound up, any
// other value asks for exactly that start.
int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int, module *owner) {
  if (!cnt) return -EINVAL;
  if (irq >= 0) {
    if ((unsigned int)irq < from) return -EINVAL;
    from = (unsigned int)irq;
  } else {
    from = irq_dyn_lower_bound(from);
  }
  irq_save_guard g;
  unsigned int start = from;
  for (;;) {
    while (start < NR_IRQS_DESC && taken(start)) start++;
    unsigned int n = 0;
    while (n < cnt && start + n < NR_IRQS_DESC && !taken(start + n)) n++;
    // Stop on a full run or at the table's end. For three numbers with only 49 and 50 free, n ends
    // at 2 and 49 + 3 exceeds 51, giving -ENOMEM.
    if (n == cnt || start + n >= NR_IRQS_DESC) break;
    start += n;
  }
  // The search moved on, so some number of the requested run is taken.
  if (irq >= 0 && start != (unsigned int)irq) return -EEXIST;
  if (start + cnt > NR_IRQS_DESC) return -ENOMEM;
  for (unsigned int i = start; i < start + cnt; i++) {
    allocated |= 1ull << i;
    irq_descs.d[i].owner = owner;
  }
  return (int)start;
}

void irq_free_descs(unsigned int from, unsigned int cnt) {
  // A range that leaves the table frees nothing, not even its valid part.
  if (from >= NR_IRQS_DESC || from + cnt > NR_IRQS_DESC) return;
  irq_save_guard g;
  for (unsigned int i = from; i < from + cnt; i++) {
    desc_set_defaults(i, &irq_descs.d[i]);
    allocated &= ~(1ull << i);
  }
}

int irq_descs_early_init() {
  printk(KERN_INFO "NR_IRQS:%d\n", NR_IRQS_DESC);
  // The reset comes before the architecture's set-up, since it would wipe any chip or handler
  // installed there.
  for (unsigned int i = 0; i < NR_IRQS_DESC; i++) desc_set_defaults(i, &irq_descs.d[i]);
  return irq_arch_early_init();
}
