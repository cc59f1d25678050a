// Interrupts of GPIO lines: a domain over a controller's lines, one mapped
// interrupt each, the lock that keeps a line serving as an interrupt from
// being driven, and the link to the controller's parent interrupt.
#include <veska/bitops.h>
#include <veska/device.h>
#include <veska/errno.h>
#include <veska/gpio_driver.h>
#include <veska/irqdomain.h>
#include <veska/module.h>
#include <veska/printk.h>

namespace {

// Adding an irqchip stores the interrupt chip, flow handler and default type in the gpiochip, then
// creates a domain and maps its lines; the map callback reads those fields back through host_data,
// so they must be set before the first mapping. When a mapped interrupt is requested, the default
// resource hooks hold the owning module and mark the line as used for interrupts, and releasing it
// undoes both. Removal cuts the parent link first, then drops the mappings and the domain.
int gpiochip_irq_map(irq_domain *d, unsigned int irq, irq_hw_number_t) {
  gpiochip *chip = (gpiochip *)d->host_data;
  irq_set_chip_data(irq, chip);
  irq_set_chip_and_handler_name(irq, chip->irqchip, chip->irq_handler, nullptr);
  // Lines of a controller that sleeps are served from the thread of its parent interrupt, so their
  // handlers run nested in it, unless the chip opts out with irq_not_threaded.
  if (chip->can_sleep && !chip->irq_not_threaded) irq_modify_status(irq, 0, IRQ_NESTED);
  irq_modify_status(irq, 0, IRQ_NOPROBE);
  if (chip->irq_default_type) (void)irq_set_irq_type(irq, chip->irq_default_type);
  return 0;
}

void gpiochip_irq_unmap(irq_domain *d, unsigned int irq) {
  gpiochip *chip = (gpiochip *)d->host_data;
  if (chip->can_sleep) irq_modify_status(irq, IRQ_NESTED, 0);
  // The chip and handler go before the data pointer that the chip's callbacks rely on.
  irq_set_chip_and_handler_name(irq, nullptr, nullptr, nullptr);
  irq_set_chip_data(irq, nullptr);
}

int xlate_twocell(irq_domain *, device_node *, const u32 *intspec, unsigned int intsize,
                  unsigned long *out_hwirq, unsigned int *out_type) {
  // Both cells are needed, the line offset and then the trigger type; cells after the second are
  // ignored.
  if (intsize < 2) return -EINVAL;
  *out_hwirq = intspec[0];
  *out_type = intspec[1] & IRQ_TYPE_SENSE_MASK;
  return 0;
}

constinit const irq_domain_ops gpiochip_domain_ops = {
    .match = nullptr,
    .map = gpiochip_irq_map,
    .unmap = gpiochip_irq_unmap,
    .xlate = xlate_twocell,
};

int gpiochip_irq_reqres(irq_data *d) {
  gpiochip *chip = (gpiochip *)irq_data_get_irq_chip_data(d);
  // Keeps the controller's driver loaded while the interrupt is in use. If locking the line then
  // fails, the hold is given back before returning.
  if (chip->owner && !try_module_get(chip->owner)) return -ENODEV;
  if (gpiochip_lock_as_irq(chip, (unsigned)d->hwirq)) {
    pr_err("GPIO chip %s: unable to lock HW IRQ %lu for IRQ\n", chip->label, d->hwirq);
    if (chip->owner) module_put(chip->owner);
    return -EINVAL;
  }
  return 0;
}

void gpiochip_irq_relres(irq_data *d) {
  gpiochip *chip = (gpiochip *)irq_data_get_irq_chip_data(d);
  // The line is unlocked first, while the module hold still keeps the chip's driver loaded.
  gpiochip_unlock_as_irq(chip, (unsigned)d->hwirq);
  if (chip->owner) module_put(chip->owner);
}

// This only looks up a mapping; they were created when the irqchip was added.
int gpiochip_to_irq(gpiochip *chip, unsigned offset) { return (int)irq_find_mapping(chip->irqdomain, offset); }

}  // namespace

int _gpiochip_irqchip_add(gpiochip *gpiochip, irq_chip *irqchip, unsigned int first_irq,
                          irq_flow_handler_t handler, unsigned int type, const void *lock_key) {
  if (!gpiochip || !irqchip) return -EINVAL;
  if (!gpiochip->dev) {
    pr_err("missing gpiochip .dev parent pointer\n");
    return -EINVAL;
  }
  // The chip's own node is preferred; without one, the domain answers for the parent device's
  // node.
  device_node *of_node = gpiochip->of_node ? gpiochip->of_node : gpiochip->dev->of_node;
  gpiochip->irqchip = irqchip;
  gpiochip->irq_handler = handler;
  gpiochip->irq_default_type = type;
  gpiochip->to_irq = gpiochip_to_irq;
  gpiochip->lock_key = lock_key;
  gpiochip->irqdomain = irq_domain_add_simple(of_node, gpiochip->ngpio, first_irq, &gpiochip_domain_ops, gpiochip);
  if (!gpiochip->irqdomain) {
    gpiochip->irqchip = nullptr;
    return -EINVAL;
  }
  // The default hooks are installed only when the driver set neither. If it set even one, both are
  // left as they are.
  if (!irqchip->irq_request_resources && !irqchip->irq_release_resources) {
    irqchip->irq_request_resources = gpiochip_irq_reqres;
    irqchip->irq_release_resources = gpiochip_irq_relres;
  }
  for (unsigned offset = 0; offset < gpiochip->ngpio; offset++) {
    unsigned int irq_base = irq_create_mapping(gpiochip->irqdomain, offset);
    if (offset == 0) gpiochip->irq_base = irq_base;
  }
  return 0;
}

void gpiochip_set_chained_irqchip(gpiochip *gpiochip, irq_chip *, int parent_irq,
                                  irq_flow_handler_t parent_handler) {
  if (!gpiochip->irqdomain) {
    pr_err("GPIO chip %s: called %s before setting up irqchip\n", gpiochip->label, "gpiochip_set_chained_irqchip");
    return;
  }
  // Without a handler nothing is linked, which suits a driver that requests the parent interrupt
  // itself.
  if (parent_handler) {
    // A chained handler runs in hard interrupt context, where a chip that must sleep to read its
    // lines cannot be served.
    if (gpiochip->can_sleep) {
      pr_err("GPIO chip %s: you cannot have chained interrupts on a chip that may sleep\n", gpiochip->label);
      return;
    }
    irq_set_chained_handler_and_data((unsigned)parent_irq, parent_handler, gpiochip);
    gpiochip->irq_parent = parent_irq;
  }
}

int gpiochip_lock_as_irq(gpiochip *chip, unsigned int offset) {
  if (offset >= chip->ngpio) return -EINVAL;
  // An output line is refused with -EIO, distinct from the -EINVAL for an offset out of range.
  if (test_bit(FLAG_IS_OUT, &chip->desc[offset].flags)) {
    pr_err("GPIO chip %s: %s: tried to flag a GPIO set as output for IRQ\n", chip->label, "gpiochip_lock_as_irq");
    return -EIO;
  }
  set_bit(FLAG_USED_AS_IRQ, &chip->desc[offset].flags);
  return 0;
}

void gpiochip_unlock_as_irq(gpiochip *chip, unsigned int offset) {
  if (offset >= chip->ngpio) return;
  clear_bit(FLAG_USED_AS_IRQ, &chip->desc[offset].flags);
}

void gpiochip_irqchip_remove(gpiochip *gpiochip) {
  // The parent is unhooked first, so that no event arrives for a mapping being disposed of. Zero
  // means no chained parent was set.
  if (gpiochip->irq_parent) {
    irq_set_chained_handler_and_data((unsigned)gpiochip->irq_parent, nullptr, nullptr);
    gpiochip->irq_parent = 0;
  }
  if (gpiochip->irqdomain) {
    // The mappings are looked up through the domain, so they must be disposed of before it is
    // removed.
    for (unsigned offset = 0; offset < gpiochip->ngpio; offset++)
      irq_dispose_mapping(irq_find_mapping(gpiochip->irqdomain, offset));
    irq_domain_remove(gpiochip->irqdomain);
    gpiochip->irqdomain = nullptr;
  }
  if (gpiochip->irqchip) {
    gpiochip->irqchip->irq_request_resources = nullptr;
    gpiochip->irqchip->irq_release_resources = nullptr;
    gpiochip->irqchip = nullptr;
  }
}
