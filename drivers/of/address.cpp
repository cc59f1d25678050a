// Device-tree address translation: a "reg" address is walked up the tree,
// through each bus node's "ranges" ("dma-ranges" for DMA addresses), until
// the root gives the CPU physical address. Addresses are arrays of at most
// four big-endian cells; numbers keep their last two cells.
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/of_address.h>
#include <veska/printk.h>
#include <veska/string.h>
#include <mips/io.h>

namespace {

constexpr int OF_MAX_ADDR_CELLS = 4;

bool cells_ok(int na, int ns) { return na > 0 && na <= OF_MAX_ADDR_CELLS && ns > 0; }

// Working addresses are kept in native order.
u64 addr_number(const u32 *a, int n) {
  u64 r = 0;
  for (int i = 0; i < n; i++) r = (r << 32) | a[i];
  return r;
}

void default_count_cells(device_node *dev, int *addrc, int *sizec) {
  if (addrc) *addrc = of_n_addr_cells(dev);
  if (sizec) *sizec = of_n_size_cells(dev);
}

u64 default_map(u32 *addr, const be32 *range, int na, int ns, int pna) {
  u64 cp = of_read_number(range, na);
  u64 s = of_read_number(range + na + pna, ns);
  u64 da = addr_number(addr, na);
  if (da < cp || da >= cp + s) return OF_BAD_ADDR;
  return da - cp;
}

int default_translate(u32 *addr, u64 offset, int na) {
  u64 a = addr_number(addr, na);
  memset(addr, 0, (size_t)na * 4);
  a += offset;
  if (na > 1) addr[na - 2] = (u32)(a >> 32);
  addr[na - 1] = (u32)a;
  return 0;
}

unsigned int default_get_flags(const be32 *) { return IORESOURCE_MEM; }

// ISA: two address cells, the first saying I/O (bit 0) or memory.
bool isa_match(device_node *np) { return np->name && strcmp(np->name, "isa") == 0; }

void isa_count_cells(device_node *, int *addrc, int *sizec) {
  if (addrc) *addrc = 2;
  if (sizec) *sizec = 1;
}

u64 isa_map(u32 *addr, const be32 *range, int na, int ns, int pna) {
  if ((addr[0] ^ be32_to_cpu(range[0])) & 1) return OF_BAD_ADDR;
  u64 cp = of_read_number(range + 1, na - 1);
  u64 s = of_read_number(range + na + pna, ns);
  u64 da = addr_number(addr + 1, na - 1);
  if (da < cp || da >= cp + s) return OF_BAD_ADDR;
  return da - cp;
}

int isa_translate(u32 *addr, u64 offset, int na) { return default_translate(addr + 1, offset, na - 1); }

unsigned int isa_get_flags(const be32 *addr) {
  return be32_to_cpu(addr[0]) & 1 ? IORESOURCE_IO : IORESOURCE_MEM;
}

// PCI: three address cells, the first holding the space code (bits 24-25:
// 1 I/O, 2 and 3 memory), the prefetchable bit 30 and, for an assigned
// address, the BAR's configuration register in its low byte.
bool pci_match(device_node *np) {
  const char *t = np->type;
  return t && (!strcmp(t, "pci") || !strcmp(t, "pciex") || !strcmp(t, "vci") || !strcmp(t, "ht"));
}

void pci_count_cells(device_node *, int *addrc, int *sizec) {
  if (addrc) *addrc = 3;
  if (sizec) *sizec = 2;
}

unsigned int pci_get_flags(const be32 *addr) {
  const u32 w = be32_to_cpu(*addr);
  unsigned int flags = 0;
  switch ((w >> 24) & 3) {
    case 1: flags |= IORESOURCE_IO; break;
    case 2:
    case 3: flags |= IORESOURCE_MEM; break;
    default: break;
  }
  if (w & 0x40000000u) flags |= IORESOURCE_PREFETCH;
  return flags;
}

u64 pci_map(u32 *addr, const be32 *range, int na, int ns, int pna) {
  // The address's space (I/O or memory) must be the entry's.
  const be32 first = cpu_to_be32(addr[0]);
  const unsigned int af = pci_get_flags(&first), rf = pci_get_flags(range);
  if ((af ^ rf) & (IORESOURCE_IO | IORESOURCE_MEM)) return OF_BAD_ADDR;
  u64 cp = of_read_number(range + 1, na - 1);
  u64 s = of_read_number(range + na + pna, ns);
  u64 da = addr_number(addr + 1, na - 1);
  if (da < cp || da >= cp + s) return OF_BAD_ADDR;
  return da - cp;
}

int pci_translate(u32 *addr, u64 offset, int na) { return default_translate(addr + 1, offset, na - 1); }

constinit const of_addr_bus of_address_bus_table[] = {
    {.name = "pci",
     .addresses = "assigned-addresses",
     .match = pci_match,
     .count_cells = pci_count_cells,
     .map = pci_map,
     .translate = pci_translate,
     .get_flags = pci_get_flags},
    {.name = "isa",
     .addresses = "reg",
     .match = isa_match,
     .count_cells = isa_count_cells,
     .map = isa_map,
     .translate = isa_translate,
     .get_flags = isa_get_flags},
    {.name = "default",
     .addresses = "reg",
     .match = nullptr,
     .count_cells = default_count_cells,
     .map = default_map,
     .translate = default_translate,
     .get_flags = default_get_flags},
};

const of_addr_bus *of_match_bus(device_node *np) {
  for (const of_addr_bus &b : of_address_bus_table)
    if (!b.match || b.match(np)) return &b;
  return nullptr;
}

u64 translate_walk(device_node *dev, const be32 *in_addr, const char *rprop) {
  device_node *parent = of_get_parent(dev);
  if (!parent) return OF_BAD_ADDR;
  const of_addr_bus *bus = of_match_bus(parent);
  int na, ns;
  bus->count_cells(dev, &na, &ns);
  if (!cells_ok(na, ns)) return OF_BAD_ADDR;
  u32 addr[OF_MAX_ADDR_CELLS];
  for (int i = 0; i < na; i++) addr[i] = be32_to_cpu(in_addr[i]);

  for (device_node *cur = parent;;) {
    device_node *up = of_get_parent(cur);
    if (!up) return addr_number(addr, na);
    const of_addr_bus *pbus = of_match_bus(up);
    int pna, pns;
    pbus->count_cells(cur, &pna, &pns);
    if (!cells_ok(pna, pns)) {
      pr_err("prom_parse: Bad cell count for %s\n", cur->full_name);
      return OF_BAD_ADDR;
    }
    int rlen;
    const be32 *ranges = (const be32 *)of_get_property(cur, rprop, &rlen);
    if (!ranges) return OF_BAD_ADDR;
    u64 offset = OF_BAD_ADDR;
    if (rlen == 0) {
      offset = addr_number(addr, na);
      memset(addr, 0, (size_t)pna * 4);
    } else {
      int rone = na + pna + ns;
      for (int n = rlen / 4; n >= rone; n -= rone, ranges += rone) {
        offset = bus->map(addr, ranges, na, ns, pna);
        if (offset != OF_BAD_ADDR) break;
      }
      if (offset == OF_BAD_ADDR) return OF_BAD_ADDR;
      for (int i = 0; i < pna; i++) addr[i] = be32_to_cpu(ranges[na + i]);
    }
    if (pbus->translate(addr, offset, pna)) return OF_BAD_ADDR;
    na = pna;
    ns = pns;
    bus = pbus;
    cur = up;
  }
}

}  // namespace

u64 of_translate_address(device_node *dev, const be32 *in_addr) { return translate_walk(dev, in_addr, "ranges"); }

u64 of_translate_dma_address(device_node *dev, const be32 *in_addr) {
  return translate_walk(dev, in_addr, "dma-ranges");
}

const be32 *of_get_address(device_node *dev, int index, u64 *size, unsigned int *flags) {
  device_node *parent = of_get_parent(dev);
  if (!parent) return nullptr;
  const of_addr_bus *bus = of_match_bus(parent);
  int na, ns;
  bus->count_cells(dev, &na, &ns);
  if (na < 1 || na > OF_MAX_ADDR_CELLS) return nullptr;
  int psize;
  const be32 *prop = (const be32 *)of_get_property(dev, bus->addresses, &psize);
  if (!prop) return nullptr;
  int onesize = na + ns;
  psize /= 4;
  for (int i = 0; psize >= onesize; psize -= onesize, prop += onesize, i++) {
    if (i == index) {
      if (size) *size = of_read_number(prop + na, ns);
      if (flags) *flags = bus->get_flags(prop);
      return prop;
    }
  }
  return nullptr;
}

namespace {

int address_to_resource(device_node *dev, const be32 *addrp, u64 size, unsigned int flags, const char *name,
                        resource *r) {
  if (!(flags & (IORESOURCE_IO | IORESOURCE_MEM))) return -EINVAL;
  u64 taddr = of_translate_address(dev, addrp);
  if (taddr == OF_BAD_ADDR) return -EINVAL;
  memset(r, 0, sizeof(*r));
  if (flags & IORESOURCE_IO) {
    unsigned long port = of_pci_address_to_port(taddr);
    if (port == (unsigned long)-1) return -EINVAL;
    taddr = port;
  }
  r->start = (resource_size_t)taddr;
  r->end = (resource_size_t)(taddr + size - 1);
  r->flags = flags;
  r->name = name ? name : dev->full_name;
  return 0;
}

}  // namespace

// No I/O windows are registered: a port is its CPU address, within the
// 16-bit port space.
unsigned long of_pci_address_to_port(u64 address) { return address > 0xffff ? (unsigned long)-1 : (unsigned long)address; }

int of_address_to_resource(device_node *dev, int index, resource *r) {
  u64 size;
  unsigned int flags;
  const be32 *addrp = of_get_address(dev, index, &size, &flags);
  if (!addrp) return -EINVAL;
  const char *name = nullptr;
  (void)of_property_read_string_index(dev, "reg-names", index, &name);
  return address_to_resource(dev, addrp, size, flags, name, r);
}

const be32 *of_get_pci_address(device_node *dev, int bar, u64 *size, unsigned int *flags) {
  device_node *parent = of_get_parent(dev);
  if (!parent) return nullptr;
  const of_addr_bus *bus = of_match_bus(parent);
  if (strcmp(bus->name, "pci")) return nullptr;
  int na, ns;
  bus->count_cells(dev, &na, &ns);
  int psize;
  const be32 *prop = (const be32 *)of_get_property(dev, bus->addresses, &psize);
  if (!prop) return nullptr;
  const int onesize = na + ns;
  psize /= 4;
  for (; psize >= onesize; psize -= onesize, prop += onesize) {
    if ((be32_to_cpu(*prop) & 0xff) == (u32)(0x10 + 4 * bar)) {
      if (size) *size = of_read_number(prop + na, ns);
      if (flags) *flags = bus->get_flags(prop);
      return prop;
    }
  }
  return nullptr;
}

int of_pci_address_to_resource(device_node *dev, int bar, resource *r) {
  u64 size;
  unsigned int flags;
  const be32 *addrp = of_get_pci_address(dev, bar, &size, &flags);
  if (!addrp) return -EINVAL;
  return address_to_resource(dev, addrp, size, flags, nullptr, r);
}

int of_pci_range_parser_init(of_pci_range_cursor *parser, device_node *node) {
  int rlen;
  parser->node = node;
  parser->pna = of_n_addr_cells(node);
  parser->np = parser->pna + 5;
  parser->range = (const be32 *)of_get_property(node, "ranges", &rlen);
  if (!parser->range) return -ENOENT;
  parser->end = parser->range + rlen / 4;
  return 0;
}

of_pci_window *of_pci_range_parser_one(of_pci_range_cursor *parser, of_pci_window *range) {
  const int na = 3, ns = 2;
  if (!range || !parser->range || parser->range + parser->np > parser->end) return nullptr;
  range->pci_space = be32_to_cpu(*parser->range);
  range->flags = pci_get_flags(parser->range);
  range->pci_addr = of_read_number(parser->range + 1, ns);
  range->cpu_addr = of_translate_address(parser->node, parser->range + na);
  range->size = of_read_number(parser->range + parser->pna + na, ns);
  parser->range += parser->np;
  // Entries that continue the window in both address spaces join it.
  while (parser->range + parser->np <= parser->end) {
    const unsigned int flags = pci_get_flags(parser->range);
    const u64 pci_addr = of_read_number(parser->range + 1, ns);
    const u64 cpu_addr = of_translate_address(parser->node, parser->range + na);
    const u64 size = of_read_number(parser->range + parser->pna + na, ns);
    if (flags != range->flags) break;
    if (pci_addr != range->pci_addr + range->size || cpu_addr != range->cpu_addr + range->size) break;
    range->size += size;
    parser->range += parser->np;
  }
  return range;
}

int of_pci_range_resource(const of_pci_window *range, device_node *np, resource *res) {
  res->flags = range->flags;
  res->parent = res->child = res->sibling = nullptr;
  res->name = np->full_name;
  int err = 0;
  if (res->flags & IORESOURCE_IO) {
    err = of_pci_io_range_register(range->cpu_addr, range->size);
    if (!err) {
      const unsigned long port = of_pci_address_to_port(range->cpu_addr);
      if (port == (unsigned long)-1) err = -EINVAL;
      else res->start = port;
    }
  } else if (sizeof(resource_size_t) < 8 && (range->cpu_addr >> 32)) {
    err = -EINVAL;
  } else {
    res->start = (resource_size_t)range->cpu_addr;
  }
  if (err) {
    res->start = (resource_size_t)OF_BAD_ADDR;
    res->end = (resource_size_t)OF_BAD_ADDR;
    return err;
  }
  res->end = res->start + (resource_size_t)range->size - 1;
  return 0;
}

// This system keeps no table of I/O windows: ports are CPU addresses.
int of_pci_io_range_register(u64, u64) { return 0; }

void *of_iomap(device_node *np, int index) {
  resource res;
  if (of_address_to_resource(np, index, &res)) return nullptr;
  return ioremap_nocache(res.start, (unsigned long)resource_size(&res));
}

void *of_io_request_and_map(device_node *np, int index, const char *name) {
  resource res;
  if (of_address_to_resource(np, index, &res)) return ERR_PTR(-EINVAL);
  if (!request_mem_region(res.start, resource_size(&res), name)) return ERR_PTR(-EBUSY);
  void *mem = ioremap_nocache(res.start, (unsigned long)resource_size(&res));
  if (!mem) {
    release_mem_region(res.start, resource_size(&res));
    return ERR_PTR(-ENOMEM);
  }
  return mem;
}

int of_dma_get_range(device_node *np, u64 *dma_addr, u64 *paddr, u64 *size) {
  if (!np) return -EINVAL;
  device_node *node = np;
  const be32 *ranges = nullptr;
  int len = 0, naddr = 0, nsize = 0;
  while (true) {
    naddr = of_n_addr_cells(node);
    nsize = of_n_size_cells(node);
    node = of_get_next_parent(node);
    if (!node) break;
    ranges = (const be32 *)of_get_property(node, "dma-ranges", &len);
    if (!ranges) return -ENODEV;
    if (len > 0) break;
  }
  // Every ancestor said "no translation": there is no range to report.
  if (!node || !ranges || len <= 0) return -ENODEV;
  int pna = of_n_addr_cells(node);
  if (len < (naddr + pna + nsize) * 4) return -EINVAL;
  u64 dmaaddr = of_read_number(ranges, naddr);
  *paddr = of_translate_dma_address(np, ranges);
  if (*paddr == OF_BAD_ADDR) {
    dma_addr_t shown = (dma_addr_t)dmaaddr;
    pr_err("%s: translation of DMA address(%pad) to CPU address failed node(%s)\n", "of_dma_get_range", &shown,
           np->full_name);
    return -EINVAL;
  }
  *dma_addr = dmaaddr;
  *size = of_read_number(ranges + naddr + pna, nsize);
  return 0;
}

bool of_dma_is_coherent(device_node *np) {
  for (device_node *node = np; node; node = of_get_next_parent(node))
    if (of_property_read_bool(node, "dma-coherent")) return true;
  return false;
}
