// Generic interrupt chips: register banks with one bit per input, their
// mask caches and bit operations, their installation on fixed lines or
// through a domain, and the shutdown walk over every installed chip.
#include <veska/bitops.h>
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/irq.h>
#include <veska/irqdomain.h>
#include <veska/irqflags.h>
#include <veska/kernel.h>
#include <veska/slab.h>
#include <veska/syscore_ops.h>
#include "internals.h"

namespace {

// Every generic chip that is set up or belongs to a domain. Changed with
// interrupts off; the shutdown walk reads it in process context.
constinit list_head gc_list = LIST_HEAD_INIT(gc_list);

// The bank's registers are big-endian like the processor: a plain access.
u32 irq_readl_be(void *addr) { return *(volatile u32 *)addr; }
void irq_writel_be(u32 val, void *addr) { *(volatile u32 *)addr = val; }

void *reg_addr(const irq_chip_generic *gc, unsigned long offset) { return (char *)gc->reg_base + offset; }

u32 irq_reg_readl(const irq_chip_generic *gc, unsigned long offset) {
  return (gc->reg_readl ? gc->reg_readl : irq_readl_be)(reg_addr(gc, offset));
}

void irq_reg_writel(const irq_chip_generic *gc, u32 val, unsigned long offset) {
  (gc->reg_writel ? gc->reg_writel : irq_writel_be)(val, reg_addr(gc, offset));
}

void irq_init_generic_chip(irq_chip_generic *gc, const char *name, int num_ct, unsigned int irq_base,
                           void *reg_base, irq_flow_handler_t handler) {
  gc->num_ct = (u32)num_ct;
  gc->irq_base = irq_base;
  gc->reg_base = reg_base;
  gc->chip_types[0].chip.name = name;
  gc->chip_types[0].handler = handler;
  INIT_LIST_HEAD(&gc->list);
}

// Points every chip type at the mask cache it uses and, when asked,
// loads that cache from the hardware.
void irq_gc_init_mask_cache(irq_chip_generic *gc, u32 flags) {
  irq_chip_type *ct = gc->chip_types;
  u32 *mskptr = &gc->mask_cache;
  unsigned long mskreg = ct->regs.mask;
  for (u32 i = 0; i < gc->num_ct; i++) {
    if (flags & GC_MASK_CACHE_PER_TYPE) {
      mskptr = &ct[i].mask_cache_priv;
      mskreg = ct[i].regs.mask;
    }
    ct[i].mask_cache = mskptr;
    if (flags & GC_INIT_MASK_CACHE) *mskptr = irq_reg_readl(gc, mskreg);
  }
}

void gc_list_add(irq_chip_generic *gc) {
  irq_save_guard g;
  list_add_tail(&gc->list, &gc_list);
}

void gc_list_del(irq_chip_generic *gc) {
  irq_save_guard g;
  list_del_init(&gc->list);
}

void irq_unmap_generic_chip(irq_domain *d, unsigned int virq) {
  irq_data *data = irq_domain_line_data(d, virq);
  if (!data) return;
  irq_hw_number_t hw_irq = data->hwirq;
  irq_chip_generic *gc = irq_get_domain_generic_chip(d, hw_irq);
  if (!gc) return;
  clear_bit(hw_irq % d->gc->irqs_per_chip, &gc->installed);
  irq_domain_set_info(d, virq, hw_irq, &no_irq_chip, nullptr, nullptr, nullptr, nullptr);
}

// A line that stands for the whole chip: its fixed first line, or for a
// domain chip the line mapped to its lowest installed input.
irq_data *irq_gc_get_irq_data(irq_chip_generic *gc) {
  if (!gc->domain) return irq_get_irq_data(gc->irq_base);
  if (!gc->installed) return nullptr;
  unsigned int virq = irq_find_mapping(gc->domain, gc->irq_base + __ffs(gc->installed));
  return virq ? irq_get_irq_data(virq) : nullptr;
}

void irq_gc_shutdown() {
  irq_chip_generic *gc;
  list_for_each_entry(gc, &gc_list, list) {
    irq_data *data = irq_gc_get_irq_data(gc);
    if (!data) continue;
    if (gc->chip_types[0].chip.irq_pm_shutdown) gc->chip_types[0].chip.irq_pm_shutdown(data);
  }
}

constinit syscore_ops irq_gc_syscore_ops = {
    .shutdown = irq_gc_shutdown,
};

int __init irq_gc_init_ops() {
  register_syscore_ops(&irq_gc_syscore_ops);
  return 0;
}
device_initcall(irq_gc_init_ops);

}  // namespace

constinit const irq_domain_ops irq_generic_chip_ops = {
    .map = irq_map_generic_chip,
    .unmap = irq_unmap_generic_chip,
    .xlate = irq_domain_xlate_onetwocell,
};

// ---------------------------------------------------------------------------
// Bit operations. The line's chip_data is its generic chip, its chip the
// chip type's record and `mask` its bit.

void irq_gc_mask_set_bit(irq_data *d) {
  irq_chip_generic *gc = (irq_chip_generic *)irq_data_get_irq_chip_data(d);
  const irq_chip_type *ct = irq_data_get_chip_type(d);
  irq_save_guard g;
  *ct->mask_cache |= d->mask;
  irq_reg_writel(gc, *ct->mask_cache, ct->regs.mask);
}

void irq_gc_mask_clr_bit(irq_data *d) {
  irq_chip_generic *gc = (irq_chip_generic *)irq_data_get_irq_chip_data(d);
  const irq_chip_type *ct = irq_data_get_chip_type(d);
  irq_save_guard g;
  *ct->mask_cache &= ~d->mask;
  irq_reg_writel(gc, *ct->mask_cache, ct->regs.mask);
}

void irq_gc_ack_set_bit(irq_data *d) {
  irq_chip_generic *gc = (irq_chip_generic *)irq_data_get_irq_chip_data(d);
  const irq_chip_type *ct = irq_data_get_chip_type(d);
  irq_save_guard g;
  irq_reg_writel(gc, d->mask, ct->regs.ack);
}

// ---------------------------------------------------------------------------
// Chips on fixed interrupt numbers.

irq_chip_generic *irq_alloc_generic_chip(const char *name, int num_ct, unsigned int irq_base, void *reg_base,
                                         irq_flow_handler_t handler) {
  // The first chip type always carries the name and the flow handler.
  if (num_ct < 1) return nullptr;
  irq_chip_generic *gc =
      (irq_chip_generic *)kzalloc(sizeof(*gc) + (size_t)num_ct * sizeof(irq_chip_type), GFP_KERNEL);
  if (gc) irq_init_generic_chip(gc, name, num_ct, irq_base, reg_base, handler);
  return gc;
}

void irq_setup_generic_chip(irq_chip_generic *gc, u32 msk, u32 flags, unsigned int clr, unsigned int set) {
  irq_chip_type *ct = gc->chip_types;
  const irq_chip *chip = &ct->chip;

  gc_list_add(gc);
  irq_gc_init_mask_cache(gc, flags);

  unsigned int i = gc->irq_base;
  for (; msk; msk >>= 1, i++) {
    if (!(msk & 1)) continue;
    if (!(flags & GC_NO_MASK)) {
      irq_data *d = irq_get_irq_data(i);
      if (d) {
        if (chip->irq_calc_mask)
          chip->irq_calc_mask(d);
        else
          d->mask = 1u << (i - gc->irq_base);
      }
    }
    irq_set_chip_and_handler(i, chip, ct->handler);
    irq_set_chip_data(i, gc);
    irq_modify_status(i, clr, set);
  }
  gc->irq_cnt = i - gc->irq_base;
}

void irq_remove_generic_chip(irq_chip_generic *gc, u32 msk, unsigned int clr, unsigned int set) {
  gc_list_del(gc);
  for (unsigned int i = gc->irq_base; msk; msk >>= 1, i++) {
    if (!(msk & 1)) continue;
    // The handler goes first: taking it away masks the line at the chip
    // that is still installed.
    irq_set_handler(i, nullptr);
    irq_set_chip(i, &no_irq_chip);
    irq_set_chip_data(i, nullptr);
    irq_modify_status(i, clr, set);
  }
}

int irq_setup_alt_chip(irq_data *d, unsigned int type) {
  irq_chip_generic *gc = (irq_chip_generic *)irq_data_get_irq_chip_data(d);
  irq_chip_type *ct = gc->chip_types;
  for (u32 i = 0; i < gc->num_ct; i++, ct++) {
    if (ct->type & type) {
      d->chip = &ct->chip;
      container_of(d, irq_desc, irq_data)->handle_irq = ct->handler;
      return 0;
    }
  }
  return -EINVAL;
}

// ---------------------------------------------------------------------------
// Chips of a domain.

int irq_alloc_domain_generic_chips(irq_domain *d, int irqs_per_chip, int num_ct, const char *name,
                                   irq_flow_handler_t handler, unsigned int clr, unsigned int set,
                                   u32 gcflags) {
  if (d->gc) return -EBUSY;
  // An input's bit must fit the 32-bit registers and the installed and
  // reserved words; a chip needs its first type.
  if (irqs_per_chip < 1 || irqs_per_chip > 32 || num_ct < 1) return -EINVAL;
  u32 numchips = DIV_ROUND_UP(d->revmap_size, (u32)irqs_per_chip);
  if (!numchips) return -EINVAL;

  size_t chip_sz = sizeof(irq_chip_generic) + (size_t)num_ct * sizeof(irq_chip_type);
  size_t head_sz = sizeof(irq_domain_chip_generic) + numchips * sizeof(irq_chip_generic *);
  static_assert(alignof(irq_chip_generic) <= alignof(irq_chip_generic *));
  char *tmp = (char *)kzalloc(head_sz + numchips * chip_sz, GFP_KERNEL);
  if (!tmp) return -ENOMEM;

  irq_domain_chip_generic *dgc = (irq_domain_chip_generic *)tmp;
  dgc->irqs_per_chip = (u32)irqs_per_chip;
  dgc->num_chips = numchips;
  dgc->irq_flags_to_set = set;
  dgc->irq_flags_to_clear = clr;
  dgc->gc_flags = gcflags;
  d->gc = dgc;

  tmp += head_sz;
  for (u32 i = 0; i < numchips; i++, tmp += chip_sz) {
    irq_chip_generic *gc = (irq_chip_generic *)tmp;
    dgc->gc[i] = gc;
    irq_init_generic_chip(gc, name, num_ct, i * (u32)irqs_per_chip, nullptr, handler);
    gc->domain = d;
    if (gcflags & GC_BE_IO) {
      gc->reg_readl = irq_readl_be;
      gc->reg_writel = irq_writel_be;
    }
    gc_list_add(gc);
  }
  d->name = name;
  return 0;
}

irq_chip_generic *irq_get_domain_generic_chip(irq_domain *d, irq_hw_number_t hw_irq) {
  irq_domain_chip_generic *dgc = d->gc;
  if (!dgc) return nullptr;
  irq_hw_number_t idx = hw_irq / dgc->irqs_per_chip;
  if (idx >= dgc->num_chips) return nullptr;
  return dgc->gc[idx];
}

int irq_map_generic_chip(irq_domain *d, unsigned int virq, irq_hw_number_t hw_irq) {
  irq_domain_chip_generic *dgc = d->gc;
  if (!dgc) return -ENODEV;
  irq_hw_number_t chip_idx = hw_irq / dgc->irqs_per_chip;
  if (chip_idx >= dgc->num_chips) return -EINVAL;
  irq_chip_generic *gc = dgc->gc[chip_idx];
  unsigned int idx = (unsigned int)(hw_irq % dgc->irqs_per_chip);

  if (test_bit(idx, &gc->reserved)) return -ENOTSUPP;
  if (test_bit(idx, &gc->installed)) return -EBUSY;

  irq_chip_type *ct = gc->chip_types;
  const irq_chip *chip = &ct->chip;

  // The cache is loaded once per chip, by its first mapping: later ones
  // would overwrite what the earlier lines wrote.
  if (!gc->installed) {
    irq_save_guard g;
    irq_gc_init_mask_cache(gc, dgc->gc_flags);
  }
  set_bit(idx, &gc->installed);

  irq_data *data = irq_domain_line_data(d, virq);
  if (chip->irq_calc_mask)
    chip->irq_calc_mask(data);
  else
    data->mask = 1u << idx;

  irq_domain_set_info(d, virq, hw_irq, chip, gc, ct->handler, nullptr, nullptr);
  irq_modify_status(virq, dgc->irq_flags_to_clear, dgc->irq_flags_to_set);
  return 0;
}

void irq_domain_release_generic_chips(irq_domain *d) {
  irq_domain_chip_generic *dgc = d->gc;
  for (u32 i = 0; i < dgc->num_chips; i++) gc_list_del(dgc->gc[i]);
  d->gc = nullptr;
  kfree(dgc);
}
