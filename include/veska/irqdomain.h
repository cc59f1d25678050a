// Interrupt domains: one per interrupt controller, translating the
// controller's own input numbers (hardware numbers) to the kernel's
// interrupt numbers 0-50 and back. Mappings are made on demand or in
// advance; the domain's map operation attaches the controller's chip and
// flow handler to the line. Device-tree specifiers of one or two cells are
// translated into (hardware number, trigger type).
//
// Generic chips (second half of this header) describe a bank of 32-bit
// registers with one bit per input and install themselves on a block of
// lines, on fixed numbers or through a domain.
#pragma once
#include <veska/fwnode.h>
#include <veska/irq.h>
#include <veska/kernel.h>
#include <veska/list.h>
#include <veska/of.h>
#include <veska/radix-tree.h>
#include <veska/types.h>

struct irq_domain_chip_generic;

using irq_hw_number_t = unsigned long;

// Bus kinds a domain may serve; a lookup for DOMAIN_BUS_ANY takes any.
inline constexpr u32 DOMAIN_BUS_ANY = 0;
inline constexpr u32 DOMAIN_BUS_PCI_MSI = 1;

// The most cells a firmware specifier carries.
inline constexpr int IRQ_FWSPEC_PARAMS = 16;

// An interrupt specifier of a firmware description: the controller's node
// (none: the default domain) and its cells.
struct irq_fwspec {
  fwnode_handle *fwnode;
  int param_count;
  u32 param[IRQ_FWSPEC_PARAMS];
};

struct irq_domain;

struct irq_domain_ops {
  // Non-zero when the domain serves the node for that bus kind.
  int (*match)(irq_domain *d, device_node *node, u32 bus_token);
  // Sets the line up: 0, or an error (-1: the line is reserved, refused
  // without a message).
  int (*map)(irq_domain *d, unsigned int virq, irq_hw_number_t hw);
  void (*unmap)(irq_domain *d, unsigned int virq);
  // 0, or -22 for a specifier the domain cannot read.
  int (*xlate)(irq_domain *d, device_node *node, const u32 *intspec, unsigned int intsize,
               unsigned long *out_hwirq, unsigned int *out_type);
};

// Allocated zeroed with its linear map behind it. The list link and the
// associations change under the domain-list mutex; radix-tree entries
// under the reverse-map mutex. irq_find_mapping reads the linear map and
// the tree without either, from interrupt context too.
struct irq_domain {
  list_head link;
  const char *name;  // none until the first successful map names it
  const irq_domain_ops *ops;
  void *host_data;
  u32 flags;
  fwnode_handle *fwnode;
  u32 bus_token;
  irq_domain_chip_generic *gc;
  irq_hw_number_t hwirq_max;
  u32 revmap_direct_max_irq;
  u32 revmap_size;
  radix_tree revmap_tree;  // hwirq -> irq_data, for hwirq >= revmap_size
  u32 linear_revmap[];     // hwirq -> interrupt number, 0 unmapped
};

extern const irq_domain_ops irq_domain_simple_ops;
extern const irq_domain_ops irq_generic_chip_ops;
// Used where a caller passes no domain; none until a platform sets one.
extern irq_domain *irq_default_domain;

// The domain, or null (with a warning) when memory runs out.
irq_domain *__irq_domain_add(fwnode_handle *fwnode, int size, irq_hw_number_t hwirq_max, int direct_max,
                             const irq_domain_ops *ops, void *host_data);
irq_domain *irq_domain_add_simple(device_node *of_node, unsigned int size, unsigned int first_irq,
                                  const irq_domain_ops *ops, void *host_data);
irq_domain *irq_domain_add_legacy(device_node *of_node, unsigned int size, unsigned int first_irq,
                                  irq_hw_number_t first_hwirq, const irq_domain_ops *ops, void *host_data);
// Only once every mapping of the domain was disposed.
void irq_domain_remove(irq_domain *domain);
irq_domain *irq_find_matching_fwnode(fwnode_handle *fwnode, u32 bus_token);
void irq_set_default_host(irq_domain *domain);

[[nodiscard]] int irq_domain_associate(irq_domain *domain, unsigned int virq, irq_hw_number_t hwirq);
void irq_domain_associate_many(irq_domain *domain, unsigned int irq_base, irq_hw_number_t hwirq_base,
                               int count);

// Interrupt numbers: 0 means none / failure.
unsigned int irq_create_direct_mapping(irq_domain *domain);
unsigned int irq_create_mapping(irq_domain *domain, irq_hw_number_t hwirq);
[[nodiscard]] int irq_create_strict_mappings(irq_domain *domain, unsigned int irq_base,
                                             irq_hw_number_t hwirq_base, int count);
unsigned int irq_find_mapping(irq_domain *domain, irq_hw_number_t hwirq);
void irq_dispose_mapping(unsigned int virq);
unsigned int irq_create_fwspec_mapping(irq_fwspec *fwspec);
unsigned int irq_create_of_mapping(of_phandle_ref *irq_data);

int irq_domain_xlate_onecell(irq_domain *d, device_node *node, const u32 *intspec, unsigned int intsize,
                             unsigned long *out_hwirq, unsigned int *out_type);
int irq_domain_xlate_twocell(irq_domain *d, device_node *node, const u32 *intspec, unsigned int intsize,
                             unsigned long *out_hwirq, unsigned int *out_type);
int irq_domain_xlate_onetwocell(irq_domain *d, device_node *node, const u32 *intspec, unsigned int intsize,
                                unsigned long *out_hwirq, unsigned int *out_type);

// The virq and hwirq arguments are the caller's context only.
void irq_domain_set_info(irq_domain *domain, unsigned int virq, irq_hw_number_t hwirq, const irq_chip *chip,
                         void *chip_data, irq_flow_handler_t handler, void *handler_data,
                         const char *handler_name);
// The line's irq_data when it belongs to the domain, else null.
irq_data *irq_domain_line_data(irq_domain *domain, unsigned int virq);

static inline irq_domain *irq_domain_add_linear(device_node *of_node, unsigned int size,
                                                const irq_domain_ops *ops, void *host_data) {
  return __irq_domain_add(of_node_to_fwnode(of_node), (int)size, size, 0, ops, host_data);
}

// ---------------------------------------------------------------------------
// Generic chips.

// Offsets from the chip's register base.
struct irq_chip_regs {
  unsigned long enable;
  unsigned long disable;
  unsigned long mask;
  unsigned long ack;
  unsigned long eoi;
  unsigned long type;
  unsigned long polarity;
};

// One trigger flavour of a bank: the chip the lines of that flavour use.
struct irq_chip_type {
  irq_chip chip;
  irq_chip_regs regs;
  irq_flow_handler_t handler;
  u32 type;  // trigger types served (irq_setup_alt_chip)
  u32 mask_cache_priv;
  u32 *mask_cache;  // the chip's shared cache or mask_cache_priv
};

// Allocated zeroed with its chip types behind it. The caches and the
// register writes of the bit operations change with interrupts off.
struct irq_chip_generic {
  void *reg_base;
  u32 (*reg_readl)(void *addr);             // none: plain 32-bit load
  void (*reg_writel)(u32 val, void *addr);  // none: plain 32-bit store
  void (*suspend)(irq_chip_generic *gc);
  void (*resume)(irq_chip_generic *gc);
  u32 irq_base;  // first interrupt number; for a domain chip its first hwirq
  u32 irq_cnt;
  u32 mask_cache;
  u32 type_cache;
  u32 polarity_cache;
  u32 wake_enabled;
  u32 wake_active;
  u32 num_ct;
  void *private_data;
  unsigned long installed;  // line indexes mapped through the domain
  unsigned long reserved;   // line indexes that may not be mapped
  irq_domain *domain;
  list_head list;  // in the list of all generic chips, interrupts off
  irq_chip_type chip_types[];
};

// Setup flags.
inline constexpr u32 GC_INIT_MASK_CACHE = 0x1;
inline constexpr u32 GC_INIT_NESTED_LOCK = 0x2;
inline constexpr u32 GC_MASK_CACHE_PER_TYPE = 0x4;
inline constexpr u32 GC_NO_MASK = 0x8;
inline constexpr u32 GC_BE_IO = 0x10;

// A domain's generic chips; the chips follow the pointer array in the same
// allocation.
struct irq_domain_chip_generic {
  u32 irqs_per_chip;
  u32 num_chips;
  u32 irq_flags_to_clear;
  u32 irq_flags_to_set;
  u32 gc_flags;
  irq_chip_generic *gc[];
};

// A zeroed chip with the first type's name and flow handler, or null.
irq_chip_generic *irq_alloc_generic_chip(const char *name, int num_ct, unsigned int irq_base, void *reg_base,
                                         irq_flow_handler_t handler);
void irq_setup_generic_chip(irq_chip_generic *gc, u32 msk, u32 flags, unsigned int clr, unsigned int set);
void irq_remove_generic_chip(irq_chip_generic *gc, u32 msk, unsigned int clr, unsigned int set);
// 0, or -22 when no chip type serves the trigger type.
[[nodiscard]] int irq_setup_alt_chip(irq_data *d, unsigned int type);

[[nodiscard]] int irq_alloc_domain_generic_chips(irq_domain *d, int irqs_per_chip, int num_ct,
                                                 const char *name, irq_flow_handler_t handler,
                                                 unsigned int clr, unsigned int set, u32 gcflags);
irq_chip_generic *irq_get_domain_generic_chip(irq_domain *d, irq_hw_number_t hw_irq);
int irq_map_generic_chip(irq_domain *d, unsigned int virq, irq_hw_number_t hw_irq);

void irq_gc_mask_set_bit(irq_data *d);
void irq_gc_mask_clr_bit(irq_data *d);
void irq_gc_ack_set_bit(irq_data *d);

// The chip type a generic chip's line uses.
static inline const irq_chip_type *irq_data_get_chip_type(const irq_data *d) {
  return container_of(d->chip, irq_chip_type, chip);
}
