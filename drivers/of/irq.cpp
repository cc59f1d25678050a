// Device-tree interrupt parsing: a device's specifier is read from
// "interrupts-extended" or from "interrupts" with the interrupt parent's
// cell count, then routed through any "interrupt-map" nexus until a node
// marked "interrupt-controller" takes it. The interrupt core maps the
// result to a number. Controllers of the tree start parents first.
#include <veska/errno.h>
#include <veska/irq.h>
#include <veska/irqdomain.h>
#include <veska/of_irq.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/string.h>

namespace {

// Address cells plus interrupt cells of a match key.
constexpr int MAX_KEY_CELLS = MAX_PHANDLE_ARGS;

// The node's interrupt parent by phandle, else its tree parent, without
// looking for "#interrupt-cells".
device_node *irq_parent_step(device_node *np) {
  u32 handle;
  if (of_property_read_u32(np, "interrupt-parent", &handle) == 0) return of_find_node_by_phandle(handle);
  return of_get_parent(np);
}

}  // namespace

device_node *of_irq_find_parent(device_node *child) {
  if (!child) return nullptr;
  device_node *p = child;
  do {
    p = irq_parent_step(p);
  } while (p && !of_get_property(p, "#interrupt-cells", nullptr));
  return p;
}

int of_irq_parse_raw(const be32 *addr, of_phandle_ref *out_irq) {
  device_node *ipar = out_irq->np;
  u32 intsize = 0;
  // Interrupt size: the reference's node, or the first interrupt parent
  // with a cell count.
  while (ipar) {
    if (of_property_read_u32(ipar, "#interrupt-cells", &intsize) == 0) break;
    ipar = of_irq_find_parent(ipar);
  }
  if (!ipar || (u32)out_irq->args_count != intsize) return -EINVAL;

  // Address size: the first tree ancestor (or the node) with
  // "#address-cells", 2 when none has it.
  u32 addrsize = 2;
  for (device_node *tnode = ipar; tnode; tnode = of_get_parent(tnode))
    if (of_property_read_u32(tnode, "#address-cells", &addrsize) == 0) break;
  if (addrsize + intsize > (u32)MAX_KEY_CELLS) {
    pr_warn("%s: interrupt key of %u cells is too long\n", ipar->full_name, addrsize + intsize);
    return -EINVAL;
  }

  be32 key[MAX_KEY_CELLS];
  for (u32 i = 0; i < addrsize; i++) key[i] = addr ? addr[i] : cpu_to_be32(0);
  for (u32 i = 0; i < intsize; i++) key[addrsize + i] = cpu_to_be32(out_irq->args[i]);

  while (ipar) {
    if (of_property_read_bool(ipar, "interrupt-controller")) return 0;
    if (addrsize && !addr) return -EINVAL;

    int imaplen;
    const be32 *imap = (const be32 *)of_get_property(ipar, "interrupt-map", &imaplen);
    if (!imap) {
      ipar = of_irq_find_parent(ipar);
      continue;
    }
    imaplen /= 4;
    const be32 *imask = (const be32 *)of_get_property(ipar, "interrupt-map-mask", nullptr);

    bool match = false;
    device_node *newpar = nullptr;
    u32 newintsize = 0, newaddrsize = 0;
    while (imaplen > (int)(addrsize + intsize + 1) && !match) {
      match = true;
      for (u32 i = 0; i < addrsize + intsize; i++, imaplen--) {
        u32 mask = imask ? be32_to_cpu(imask[i]) : 0xffffffffu;
        match &= !((be32_to_cpu(key[i]) ^ be32_to_cpu(*imap++)) & mask);
      }
      newpar = of_find_node_by_phandle(be32_to_cpu(*imap++));
      imaplen--;
      if (!newpar) return -EINVAL;
      if (!of_device_is_available(newpar)) match = false;
      if (of_property_read_u32(newpar, "#interrupt-cells", &newintsize)) return -EINVAL;
      if (of_property_read_u32(newpar, "#address-cells", &newaddrsize)) newaddrsize = 0;
      if (newaddrsize + newintsize > (u32)MAX_KEY_CELLS) {
        pr_warn("%s: interrupt key of %u cells is too long\n", newpar->full_name, newaddrsize + newintsize);
        return -EINVAL;
      }
      if (imaplen < (int)(newaddrsize + newintsize)) return -EINVAL;
      if (match) break;
      imap += newaddrsize + newintsize;
      imaplen -= (int)(newaddrsize + newintsize);
    }
    if (!match) return -EINVAL;

    // The parent's specifier becomes the new key and reference.
    out_irq->np = newpar;
    out_irq->args_count = (int)newintsize;
    for (u32 i = 0; i < newintsize; i++) out_irq->args[i] = be32_to_cpu(imap[newaddrsize + i]);
    for (u32 i = 0; i < newaddrsize + newintsize; i++) key[i] = imap[i];
    addr = key;
    addrsize = newaddrsize;
    intsize = newintsize;
    ipar = newpar;
  }
  return -EINVAL;
}

int of_irq_parse_one(device_node *device, int index, of_phandle_ref *out_irq) {
  const be32 *addr = (const be32 *)of_get_property(device, "reg", nullptr);
  if (of_parse_phandle_with_args(device, "interrupts-extended", "#interrupt-cells", index, out_irq) == 0)
    return of_irq_parse_raw(addr, out_irq);

  int intlen;
  const be32 *intspec = (const be32 *)of_get_property(device, "interrupts", &intlen);
  if (!intspec) return -EINVAL;
  intlen /= 4;
  device_node *p = of_irq_find_parent(device);
  if (!p) return -EINVAL;
  u32 intsize;
  if (of_property_read_u32(p, "#interrupt-cells", &intsize)) return -EINVAL;
  if (intsize > MAX_PHANDLE_ARGS || (u64)(index + 1) * intsize > (u64)intlen || index < 0) return -EINVAL;
  out_irq->np = p;
  out_irq->args_count = (int)intsize;
  for (u32 i = 0; i < intsize; i++) out_irq->args[i] = be32_to_cpu(intspec[(u32)index * intsize + i]);
  return of_irq_parse_raw(addr, out_irq);
}

unsigned int irq_of_parse_and_map(device_node *dev, int index) {
  of_phandle_ref oirq;
  if (of_irq_parse_one(dev, index, &oirq)) return 0;
  return irq_create_of_mapping(&oirq);
}

int of_irq_get(device_node *dev, int index) {
  of_phandle_ref oirq;
  int rc = of_irq_parse_one(dev, index, &oirq);
  if (rc) return rc;
  if (!irq_find_matching_fwnode(of_node_to_fwnode(oirq.np), DOMAIN_BUS_ANY)) return -EPROBE_DEFER;
  return (int)irq_create_of_mapping(&oirq);
}

int of_irq_get_byname(device_node *dev, const char *name) {
  if (!name) return -EINVAL;
  int index = of_property_match_string(dev, "interrupt-names", name);
  if (index < 0) return index;
  return of_irq_get(dev, index);
}

int of_irq_count_entries(device_node *dev) {
  of_phandle_ref irq;
  int nr = 0;
  while (of_irq_parse_one(dev, nr, &irq) == 0) nr++;
  return nr;
}

int of_irq_to_resource(device_node *dev, int index, resource *r) {
  int irq = (int)irq_of_parse_and_map(dev, index);
  if (r && irq) {
    const char *name = nullptr;
    memset(r, 0, sizeof(*r));
    (void)of_property_read_string_index(dev, "interrupt-names", index, &name);
    r->start = r->end = (resource_size_t)irq;
    irq_data *d = irq_get_irq_data((unsigned int)irq);
    r->flags = IORESOURCE_IRQ | (d ? irqd_state(d) & IRQ_TYPE_SENSE_MASK : 0);
    r->name = name ? name : of_node_full_name(dev);
  }
  return irq;
}

int of_irq_to_resource_table(device_node *dev, resource *res, int nr_irqs) {
  int i;
  for (i = 0; i < nr_irqs; i++, res++)
    if (!of_irq_to_resource(dev, i, res)) break;
  return i;
}

irq_domain *of_msi_find_domain(device *, device_node *np, u32 token) {
  if (!np) return nullptr;
  // A single phandle to a node without "#msi-cells".
  device_node *msi_np = of_parse_phandle(np, "msi-parent", 0);
  if (msi_np && !of_property_read_bool(msi_np, "#msi-cells")) {
    irq_domain *d = irq_find_matching_fwnode(of_node_to_fwnode(msi_np), token);
    if (!d) d = irq_find_matching_fwnode(of_node_to_fwnode(msi_np), DOMAIN_BUS_ANY);
    return d;
  }
  constexpr u32 DOMAIN_BUS_PLATFORM_MSI = 2;
  if (token == DOMAIN_BUS_PLATFORM_MSI) {
    of_phandle_ref args;
    for (int index = 0; of_parse_phandle_with_args(np, "msi-parent", "#msi-cells", index, &args) == 0; index++) {
      irq_domain *d = irq_find_matching_fwnode(of_node_to_fwnode(args.np), token);
      if (d) return d;
    }
  }
  return nullptr;
}

namespace {

struct of_intc_desc {
  list_head list;
  device_node *dev;
  device_node *interrupt_parent;
};

void free_descs(list_head *head) {
  of_intc_desc *desc, *tmp;
  list_for_each_entry_safe(desc, tmp, head, list) {
    list_del(&desc->list);
    kfree(desc);
  }
}

}  // namespace

void of_irq_init_controllers(const of_match_entry *matches) {
  LIST_HEAD(intc_desc_list);
  LIST_HEAD(intc_parent_list);

  device_node *np;
  for_each_of_allnodes(np) {
    if (!of_property_read_bool(np, "interrupt-controller") || !of_device_is_available(np) ||
        !of_match_node(matches, np))
      continue;
    of_intc_desc *desc = (of_intc_desc *)kzalloc(sizeof(*desc), GFP_KERNEL);
    if (!desc) {
      pr_warn("of_irq_init: no memory for %s\n", np->full_name);
      free_descs(&intc_desc_list);
      return;
    }
    desc->dev = np;
    desc->interrupt_parent = of_irq_find_parent(np);
    if (desc->interrupt_parent == np) desc->interrupt_parent = nullptr;
    list_add_tail(&desc->list, &intc_desc_list);
  }

  device_node *parent = nullptr;
  while (!list_empty(&intc_desc_list)) {
    of_intc_desc *desc, *temp;
    list_for_each_entry_safe(desc, temp, &intc_desc_list, list) {
      if (desc->interrupt_parent != parent) continue;
      list_del(&desc->list);
      const of_match_entry *match = of_match_node(matches, desc->dev);
      if (!match || !match->data) {
        pr_warn("of_irq_init: no init function for %s\n", match ? match->compatible : desc->dev->full_name);
        kfree(desc);
        continue;
      }
      of_irq_init_cb_t cb = (of_irq_init_cb_t)match->data;
      if (cb(desc->dev, desc->interrupt_parent)) {
        kfree(desc);
        continue;
      }
      list_add_tail(&desc->list, &intc_parent_list);
    }
    desc = list_first_entry_or_null(&intc_parent_list, of_intc_desc, list);
    if (!desc) {
      pr_err("of_irq_init: children remain, but no parents\n");
      break;
    }
    list_del(&desc->list);
    parent = desc->dev;
    kfree(desc);
  }
  free_descs(&intc_parent_list);
  free_descs(&intc_desc_list);
}
