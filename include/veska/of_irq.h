// Device-tree interrupts: specifiers ("interrupts", "interrupts-extended")
// routed through "interrupt-map" nexus nodes to their controller, mapped to
// interrupt numbers, turned into resources; and the start-up of the tree's
// interrupt controllers, parents first.
#pragma once
#include <veska/ioport.h>
#include <veska/of.h>

struct device;
struct irq_domain;

// A controller's start function: (controller node, interrupt parent or
// none) -> 0 on success. The match table's data.
using of_irq_init_cb_t = int (*)(device_node *node, device_node *parent);

device_node *of_irq_find_parent(device_node *child);
[[nodiscard]] int of_irq_parse_one(device_node *device, int index, of_phandle_ref *out_irq);
[[nodiscard]] int of_irq_parse_raw(const be32 *addr, of_phandle_ref *out_irq);
unsigned int irq_of_parse_and_map(device_node *node, int index);
int of_irq_get(device_node *dev, int index);
int of_irq_get_byname(device_node *dev, const char *name);
int of_irq_count_entries(device_node *dev);
int of_irq_to_resource(device_node *dev, int index, resource *r);
int of_irq_to_resource_table(device_node *dev, resource *res, int nr_irqs);
irq_domain *of_msi_find_domain(device *dev, device_node *np, u32 token);
void of_irq_init_controllers(const of_match_entry *matches);
