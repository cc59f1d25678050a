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

// The PCI form comes with the PCI core; until then a PCI bus is read the
// default way.
constinit const of_addr_bus of_address_bus_table[] = {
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

int of_address_to_resource(device_node *dev, int index, resource *r) {
  u64 size;
  unsigned int flags;
  const be32 *addrp = of_get_address(dev, index, &size, &flags);
  if (!addrp) return -EINVAL;
  const char *name = nullptr;
  (void)of_property_read_string_index(dev, "reg-names", index, &name);
  if (!(flags & (IORESOURCE_IO | IORESOURCE_MEM))) return -EINVAL;
  u64 taddr = of_translate_address(dev, addrp);
  if (taddr == OF_BAD_ADDR) return -EINVAL;
  memset(r, 0, sizeof(*r));
  if (flags & IORESOURCE_IO) {
    // No I/O windows are registered: a port is its CPU address, within the
    // 16-bit port space.
    if (taddr > 0xffff) return -EINVAL;
  }
  r->start = (resource_size_t)taddr;
  r->end = (resource_size_t)(taddr + size - 1);
  r->flags = flags;
  r->name = name ? name : dev->full_name;
  return 0;
}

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
