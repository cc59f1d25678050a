// Interrupt domains: the list of domains, associations of hardware numbers
// with interrupt numbers, on-demand mappings and the translation of
// device-tree interrupt specifiers.
//
// Lock order: irq_domain_mutex, then revmap_trees_mutex. Association runs
// the domain's map operation under irq_domain_mutex, so a map operation
// must not create or look up domains itself.
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/irq.h>
#include <veska/irqdomain.h>
#include <veska/mutex.h>
#include <veska/of.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include "internals.h"

namespace {

// Guards irq_domain_list and lets one association run at a time, across all domains.
constinit DEFINE_MUTEX(irq_domain_mutex);
// Writers of every domain's radix tree; readers go without it.
constinit DEFINE_MUTEX(revmap_trees_mutex);
constinit list_head irq_domain_list = LIST_HEAD_INIT(irq_domain_list);

// One number for `hwirq`, preferably at its residue so that small
// controllers get stable numbers; 0 is never handed out.
int irq_domain_alloc_descs(irq_hw_number_t hwirq) {
  // With 51 descriptors, hwirq 83 asks for 32 first, and hwirq 51 has residue 0 and asks for 1.
  unsigned int hint = (unsigned int)(hwirq % NR_IRQS_DESC);
  if (hint == 0) hint = 1;
  int virq = __irq_alloc_descs(-1, hint, 1, 0, nullptr);
  // The first search only looks upwards from the hint; the second also tries the numbers below it.
  if (virq <= 0 && hint > 1) virq = __irq_alloc_descs(-1, 1, 1, 0, nullptr);
  return virq;
}

// Mirrors the choice made in irq_domain_associate: hardware numbers below revmap_size live in the
// array, where 0 means unmapped, and the rest in the radix tree.
void revmap_clear(irq_domain *domain, irq_hw_number_t hwirq) {
  if (hwirq < domain->revmap_size) {
    WRITE_ONCE(domain->linear_revmap[hwirq], 0u);
  } else {
    mutex_guard g(&revmap_trees_mutex);
    radix_tree_delete(&domain->revmap_tree, hwirq);
  }
}

void irq_domain_disassociate(irq_domain *domain, unsigned int irq) {
  irq_data *data = irq_get_irq_data(irq);
  if (WARN(!data || data->domain != domain, "virq%i doesn't exist; cannot disassociate\n", irq)) return;

  // Saved here because data->hwirq is zeroed before revmap_clear needs it.
  irq_hw_number_t hwirq = data->hwirq;
  // New requests are refused first, so that no driver can install a handler while the line is
  // being taken apart.
  irq_modify_status(irq, 0, IRQ_NOREQUEST);
  irq_set_chip_and_handler_name(irq, nullptr, nullptr, nullptr);
  // A handler that started before the chip went away finishes first.
  synchronize_irq(irq);
  // The controller's unmap runs while data->domain and data->hwirq are still set, and the fence
  // keeps its writes ahead of their clearing.
  if (domain->ops->unmap) domain->ops->unmap(domain, irq);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);

  data->domain = nullptr;
  data->hwirq = 0;
  revmap_clear(domain, hwirq);
}

// irq_find_matching_fwnode with the domain-list mutex held.
irq_domain *find_matching_locked(fwnode_handle *fwnode, u32 bus_token) {
  irq_domain *h;
  list_for_each_entry(h, &irq_domain_list, link) {
    int rc;
    // A domain with its own match operation decides alone. Otherwise a null fwnode matches
    // nothing, so domains registered without a node are not found by accident, and DOMAIN_BUS_ANY
    // accepts whatever bus token the domain has.
    if (h->ops->match)
      rc = h->ops->match(h, to_of_node(fwnode), bus_token);
    else
      rc = fwnode && h->fwnode == fwnode && (bus_token == DOMAIN_BUS_ANY || h->bus_token == bus_token);
    if (rc) return h;
  }
  return nullptr;
}

}  // namespace

// Stands in where a caller passes a null domain or a specifier has no node; null until
// irq_set_default_host is called.
constinit irq_domain *irq_default_domain;

// There is no map operation here, so associating a line records the domain, the hardware number
// and the reverse mapping but installs no chip or handler.
constinit const irq_domain_ops irq_domain_simple_ops = {
    .xlate = irq_domain_xlate_onetwocell,
};

// Creates a domain that irq_domain_remove later frees. `ops` must not be null, as association and
// lookup read through it unchecked.
irq_domain *__irq_domain_add(fwnode_handle *fwnode, int size, irq_hw_number_t hwirq_max, int direct_max,
                             const irq_domain_ops *ops, void *host_data) {
  // The reverse map trails the structure in the same allocation. Zeroing it marks each entry
  // unmapped; with size 0 there is no array and the tree takes all hardware numbers.
  irq_domain *domain = (irq_domain *)kzalloc(sizeof(*domain) + sizeof(u32) * (size_t)size, GFP_KERNEL);
  if (WARN_ON(!domain)) return nullptr;

  INIT_RADIX_TREE(&domain->revmap_tree, GFP_KERNEL);
  domain->ops = ops;
  domain->host_data = host_data;
  domain->fwnode = fwnode;
  domain->hwirq_max = hwirq_max;
  domain->revmap_size = (u32)size;
  // Below this bound a hardware number may be its own interrupt number, which irq_find_mapping
  // tries first.
  domain->revmap_direct_max_irq = (u32)direct_max;

  // The domain goes on the list only once it is filled in, because a lookup may call its match
  // operation as soon as the mutex is released.
  mutex_guard g(&irq_domain_mutex);
  list_add(&domain->link, &irq_domain_list);
  return domain;
}

// The caller must have disposed of the mappings and must stop using the domain, which is freed
// here.
void irq_domain_remove(irq_domain *domain) {
  {
    mutex_guard g(&irq_domain_mutex);
    // Every mapping must be gone; a tree entry would leave a line pointing
    // at freed memory.
    WARN_ON(domain->revmap_tree.root_node);
    list_del(&domain->link);
    if (unlikely(irq_default_domain == domain)) irq_set_default_host(nullptr);
  }
  // Its generic chips belong to it: the shutdown walk must not find them.
  if (domain->gc) irq_domain_release_generic_chips(domain);
  kfree(domain);
}

irq_domain *irq_domain_add_simple(device_node *of_node, unsigned int size, unsigned int first_irq,
                                  const irq_domain_ops *ops, void *host_data) {
  irq_domain *domain = irq_domain_add_linear(of_node, size, ops, host_data);
  if (!domain) return nullptr;
  // The descriptor table is static: the numbers need no allocation.
  if (first_irq > 0) irq_domain_associate_many(domain, first_irq, 0, (int)size);
  return domain;
}

irq_domain *irq_domain_add_legacy(device_node *of_node, unsigned int size, unsigned int first_irq,
                                  irq_hw_number_t first_hwirq, const irq_domain_ops *ops, void *host_data) {
  // The array is indexed by the raw hardware number, so it must also cover those below
  // first_hwirq. With first_hwirq 32 and size 8 it has 40 entries, of which the first 32 stay 0.
  irq_domain *domain = __irq_domain_add(of_node_to_fwnode(of_node), (int)(first_hwirq + size),
                                        first_hwirq + size, 0, ops, host_data);
  if (domain) irq_domain_associate_many(domain, first_irq, first_hwirq, (int)size);
  return domain;
}

irq_domain *irq_find_matching_fwnode(fwnode_handle *fwnode, u32 bus_token) {
  mutex_guard g(&irq_domain_mutex);
  return find_matching_locked(fwnode, bus_token);
}

// Takes no lock: irq_domain_remove calls this with irq_domain_mutex held, so taking it here would
// deadlock.
void irq_set_default_host(irq_domain *domain) { irq_default_domain = domain; }

// Ties one line to one hardware number. On failure the line has no domain again, but its number
// stays allocated: a caller that allocated it must free it.
int irq_domain_associate(irq_domain *domain, unsigned int virq, irq_hw_number_t hwirq) {
  irq_data *data = irq_get_irq_data(virq);

  // hwirq_max is exclusive: a limit of 40 admits 0-39.
  if (WARN(hwirq >= domain->hwirq_max, "error: hwirq 0x%x is too large for %s\n", (int)hwirq, domain->name))
    return -EINVAL;
  if (WARN(!data, "error: virq%i is not allocated", virq)) return -EINVAL;
  if (WARN(data->domain, "error: virq%i is already associated", virq)) return -EINVAL;

  {
    mutex_guard g(&irq_domain_mutex);
    // Both fields are set before the map operation runs, so that it can already read them from the
    // line's irq_data; each failure path below clears them again.
    data->hwirq = hwirq;
    data->domain = domain;
    if (domain->ops->map) {
      int ret = domain->ops->map(domain, virq, hwirq);
      if (ret != 0) {
        // -1 is how a controller says the line is reserved: no complaint.
        if (ret != -EPERM)
          pr_info("irq: %s didn't like hwirq-0x%lx to VIRQ%i mapping (rc=%d)\n", domain->name, hwirq, virq,
                  ret);
        data->domain = nullptr;
        data->hwirq = 0;
        return ret;
      }
      // A domain has no name until its first mapped line with a chip lends it one.
      if (!domain->name && data->chip) domain->name = data->chip->name;
    }

    // The reverse map is filled only after the map operation succeeded, so a lookup through it
    // does not find a line whose set-up failed.
    if (hwirq < domain->revmap_size) {
      WRITE_ONCE(domain->linear_revmap[hwirq], virq);
    } else {
      int ret;
      {
        mutex_guard r(&revmap_trees_mutex);
        ret = radix_tree_insert(&domain->revmap_tree, hwirq, data);
      }
      // A mapping nobody can find is no mapping: give the line back.
      if (ret) {
        if (domain->ops->unmap) domain->ops->unmap(domain, virq);
        data->domain = nullptr;
        data->hwirq = 0;
        return ret;
      }
    }
  }

  // The number is the domain's now, whether or not its map set a chip:
  // no other domain's mapping may be handed it.
  irq_desc_mark_allocated(virq);
  // Last step: request_threaded_irq refuses a line while IRQ_NOREQUEST is set, so drivers get in
  // only once the mapping is complete.
  irq_modify_status(virq, IRQ_NOREQUEST, 0);
  return 0;
}

void irq_domain_associate_many(irq_domain *domain, unsigned int irq_base, irq_hw_number_t hwirq_base,
                               int count) {
  // A line that fails was reported by the association; the others go on.
  for (int i = 0; i < count; i++)
    (void)irq_domain_associate(domain, irq_base + (unsigned int)i, hwirq_base + (unsigned int)i);
}

// For controllers whose hardware number can be chosen to equal the interrupt number. Returns 0 on
// failure.
unsigned int irq_create_direct_mapping(irq_domain *domain) {
  if (!domain) domain = irq_default_domain;
  if (!domain) return 0;

  int virq = __irq_alloc_descs(-1, 1, 1, 0, nullptr);
  if (virq <= 0) return 0;
  // The allocator knows nothing of the domain's limit and may return a number beyond it, which
  // then has to be given back.
  if ((u32)virq >= domain->revmap_direct_max_irq) {
    pr_err("irq: ERROR: no free irqs available below %i maximum\n", domain->revmap_direct_max_irq);
    irq_free_descs((unsigned int)virq, 1);
    return 0;
  }
  if (irq_domain_associate(domain, (unsigned int)virq, (unsigned int)virq)) {
    irq_free_descs((unsigned int)virq, 1);
    return 0;
  }
  return (unsigned int)virq;
}

unsigned int irq_create_mapping(irq_domain *domain, irq_hw_number_t hwirq) {
  if (!domain) domain = irq_default_domain;
  if (!domain) {
    WARN(1, "%s(, %lx) called with NULL domain\n", "irq_create_mapping", hwirq);
    return 0;
  }

  // Asking again for a mapped hardware number returns the same line, so callers need not remember
  // whether they mapped it.
  unsigned int virq = irq_find_mapping(domain, hwirq);
  if (virq) return virq;

  int n = irq_domain_alloc_descs(hwirq);
  if (n <= 0) return 0;
  if (irq_domain_associate(domain, (unsigned int)n, hwirq)) {
    irq_free_descs((unsigned int)n, 1);
    return 0;
  }
  return (unsigned int)n;
}

int irq_create_strict_mappings(irq_domain *domain, unsigned int irq_base, irq_hw_number_t hwirq_base,
                               int count) {
  // Passing irq_base as both the wanted number and the lower bound makes this all or nothing. For
  // base 10 and count 4, a taken 12 yields -EEXIST and 10, 11 and 13 stay free.
  int ret = __irq_alloc_descs((int)irq_base, irq_base, (unsigned int)count, 0, nullptr);
  if (unlikely(ret < 0)) return ret;
  irq_domain_associate_many(domain, irq_base, hwirq_base, count);
  return 0;
}

unsigned int irq_find_mapping(irq_domain *domain, irq_hw_number_t hwirq) {
  if (!domain) domain = irq_default_domain;
  if (!domain) return 0;

  if (hwirq < domain->revmap_direct_max_irq) {
    irq_data *data = irq_domain_line_data(domain, (unsigned int)hwirq);
    // The line numbered hwirq may belong to this domain yet serve another hardware number, so both
    // must agree; otherwise the ordinary reverse map decides.
    if (data && data->hwirq == hwirq) return (unsigned int)hwirq;
  }
  if (hwirq < domain->revmap_size) return READ_ONCE(domain->linear_revmap[hwirq]);

  // Writers may change the tree meanwhile; the read section keeps its nodes valid during the walk.
  // The irq_data found lies in the static descriptor table.
  rcu_read_guard r;
  irq_data *data = (irq_data *)radix_tree_lookup(&domain->revmap_tree, hwirq);
  return data ? data->irq : 0;
}

void irq_dispose_mapping(unsigned int virq) {
  irq_data *data = irq_get_irq_data(virq);
  // 0 means "no mapping" throughout, so passing on a failed result is harmless.
  if (!virq || !data) return;
  irq_domain *domain = data->domain;
  if (WARN_ON(!domain)) return;
  // Disassociation needs the domain link that freeing resets, and the number must not be reusable
  // before the line is detached.
  irq_domain_disassociate(domain, virq);
  irq_free_descs(virq, 1);
}

// Finds the domain, translates the cells, maps the line and sets its trigger. Each failure before
// a mapping exists returns 0.
unsigned int irq_create_fwspec_mapping(irq_fwspec *fwspec) {
  irq_domain *domain;
  if (fwspec->fwnode) {
    domain = irq_find_matching_fwnode(fwspec->fwnode, DOMAIN_BUS_ANY);
  } else {
    domain = irq_default_domain;
  }
  if (!domain) {
    pr_warn("irq: no irq domain found for %s !\n", of_node_full_name(to_of_node(fwspec->fwnode)));
    return 0;
  }

  irq_hw_number_t hwirq;
  unsigned int type = IRQ_TYPE_NONE;
  if (domain->ops->xlate) {
    if (domain->ops->xlate(domain, to_of_node(fwspec->fwnode), fwspec->param,
                           (unsigned int)fwspec->param_count, &hwirq, &type))
      return 0;
  } else {
    // Without a translation the first cell is the line.
    hwirq = fwspec->param[0];
  }

  unsigned int virq = irq_create_mapping(domain, hwirq);
  if (!virq) return 0;

  // A specifier without a trigger leaves the line's type alone, and a matching one avoids
  // reprogramming the chip. The result is dropped: the mapping is returned even if the chip
  // refuses the type.
  if (type != IRQ_TYPE_NONE && type != (irqd_state(irq_get_irq_data(virq)) & IRQ_TYPE_SENSE_MASK))
    (void)irq_set_irq_type(virq, type);
  return virq;
}

unsigned int irq_create_of_mapping(of_phandle_ref *irq_data) {
  // The parser never produces more cells than a specifier holds; a caller
  // that does would overrun the copy.
  if (WARN_ON(irq_data->args_count < 0 || irq_data->args_count > IRQ_FWSPEC_PARAMS)) return 0;
  irq_fwspec fwspec{};
  // A null node leads irq_create_fwspec_mapping to the default domain.
  fwspec.fwnode = irq_data->np ? &irq_data->np->fwnode : nullptr;
  fwspec.param_count = irq_data->args_count;
  for (int i = 0; i < irq_data->args_count; i++) fwspec.param[i] = irq_data->args[i];
  return irq_create_fwspec_mapping(&fwspec);
}

// Further cells are ignored, and the trigger stays as the line already has it.
int irq_domain_xlate_onecell(irq_domain *, device_node *, const u32 *intspec, unsigned int intsize,
                             unsigned long *out_hwirq, unsigned int *out_type) {
  if (WARN_ON(intsize < 1)) return -EINVAL;
  *out_hwirq = intspec[0];
  *out_type = IRQ_TYPE_NONE;
  return 0;
}

int irq_domain_xlate_twocell(irq_domain *, device_node *, const u32 *intspec, unsigned int intsize,
                             unsigned long *out_hwirq, unsigned int *out_type) {
  // Both cells are read below, so a shorter specifier must be rejected first.
  if (WARN_ON(intsize < 2)) return -EINVAL;
  *out_hwirq = intspec[0];
  *out_type = intspec[1] & IRQ_TYPE_SENSE_MASK;
  return 0;
}

int irq_domain_xlate_onetwocell(irq_domain *, device_node *, const u32 *intspec, unsigned int intsize,
                                unsigned long *out_hwirq, unsigned int *out_type) {
  if (WARN_ON(intsize < 1)) return -EINVAL;
  *out_hwirq = intspec[0];
  *out_type = intsize > 1 ? intspec[1] : IRQ_TYPE_NONE;
  return 0;
}

// The domain and hardware number go unused, because irq_domain_associate has already stored them
// when a map operation calls this.
void irq_domain_set_info(irq_domain *, unsigned int virq, irq_hw_number_t, const irq_chip *chip,
                         void *chip_data, irq_flow_handler_t handler, void *handler_data,
                         const char *handler_name) {
  irq_set_chip_and_handler_name(virq, chip, handler, handler_name);
  irq_set_chip_data(virq, chip_data);
  irq_set_handler_data(virq, handler_data);
}

// Null also when the line belongs to another domain, so callers cannot act on a foreign line by
// number alone.
irq_data *irq_domain_line_data(irq_domain *domain, unsigned int virq) {
  irq_data *data = irq_get_irq_data(virq);
  return data && data->domain == domain ? data : nullptr;
}
