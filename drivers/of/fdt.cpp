// The flattened device tree: the header check and the early scans that run
// on the blob in place before any allocator exists, the two-pass expansion
// into one block of nodes and properties, the early console of
// "stdout-path", the reserved-memory scan, and /sys/firmware/fdt.
//
// The unflattening sizes the whole tree first and fills one block after;
// names and values stay in the blob, which therefore lives as long as the
// tree. The nesting-depth counter is shared by both passes and callers
// serialise (start-up is single-threaded; later calls hold
// of_fdt_unflatten_lock).
#include <veska/crc32.h>
#include <veska/device.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/memblock.h>
#include <veska/earlycon.h>
#include <veska/of_fdt.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/sysfs.h>
#include <mips/addrspace.h>
#include <mips/setup.h>

extern "C" {
#include <libfdt.h>
}

void *of_fdt_blob;
u32 of_fdt_blob_crc;
u32 of_fdt_root_addr_cells = 1, of_fdt_root_size_cells = 1;


namespace {

DEFINE_MUTEX(of_fdt_unflatten_lock);
int unflatten_depth;

constexpr u32 ARENA_GUARD = 0xdeadbeef;

u32 blob_total_size(const void *blob) { return be32_to_cpu(((const be32 *)blob)[1]); }

u64 read_cells(const void *cells, u32 n) { return of_read_number(cells, (int)n); }

// Working-address cells (native order) as a number: the last two count.
u64 cells_number(const u32 *a, u32 n) {
  u64 r = 0;
  for (u32 i = 0; i < n; i++) r = (r << 32) | a[i];
  return r;
}

// --- early scans ---------------------------------------------------------------

int scan_chosen(unsigned long node, const char *uname, int depth, void *data) {
  char *cmdline = (char *)data;
  if (depth != 1 || !cmdline || (strcmp(uname, "chosen") != 0 && strcmp(uname, "chosen@0") != 0)) return 0;

  int len;
  const void *prop = of_fdt_get_prop(node, "veska,initrd-start", &len);
  if (prop && len >= 4) {
    u64 start = of_read_cell_at(prop, len / 4 - 1);
    prop = of_fdt_get_prop(node, "veska,initrd-end", &len);
    if (prop && len >= 4) {
      u64 end = of_read_cell_at(prop, len / 4 - 1);
      initrd_start_addr = (unsigned long)(start + 0x80000000u);
      initrd_end_addr = (unsigned long)(end + 0x80000000u);
      initrd_below_start_allowed = true;
    }
  }

  const char *p = (const char *)of_fdt_get_prop(node, "bootargs", &len);
  if (p && len > 0) strlcpy(cmdline, p, min((size_t)len, (size_t)COMMAND_LINE_SIZE));
  if (!cmdline[0]) strlcpy(cmdline, builtin_default_cmdline, COMMAND_LINE_SIZE);
  return 1;
}

// The flattened node's cell counts, each defaulting to the root's.
bool fdt_bus_cells(const void *blob, int parent, u32 *na, u32 *ns, const char *name) {
  int len;
  const void *p = fdt_getprop(blob, parent, "#address-cells", &len);
  *na = p && len >= 4 ? of_read_cell_at(p, 0) : of_fdt_root_addr_cells;
  p = fdt_getprop(blob, parent, "#size-cells", &len);
  *ns = p && len >= 4 ? of_read_cell_at(p, 0) : of_fdt_root_size_cells;
  if (*na < 1 || *na > 4 || *ns == 0) {
    pr_err("FDT: Bad cell count for %s\n", name);
    return false;
  }
  return true;
}

// --- unflattening --------------------------------------------------------------

void *arena_take(unsigned long *mem, unsigned long size) {
  *mem = ALIGN(*mem, 4ul);
  void *res = (void *)*mem;
  *mem += size;
  return res;
}

void of_node_kobj_release(kobject *) {}
kobj_type of_node_ktype = {.release = of_node_kobj_release,
                           .sysfs_ops = nullptr,
                           .default_attrs = nullptr,
                           .child_ns_type = nullptr,
                           .namespace_ = nullptr};

unsigned long unflatten_node(const void *blob, unsigned long mem, int *poffset, device_node *dad,
                             device_node **nodepp, unsigned long fpsize, bool dryrun) {
  int l;
  const char *pathp = fdt_get_name(blob, *poffset, &l);
  if (!pathp) return mem;
  unsigned long allocl = (unsigned long)++l;
  bool new_format = *pathp != '/';
  if (!new_format) {
    fpsize = (unsigned long)l;
  } else if (fpsize == 0) {
    // The root: its unit name is empty, its path "/".
    fpsize = 1;
    allocl = 2;
    l = 1;
    pathp = "";
  } else {
    fpsize += (unsigned long)l;
    allocl = fpsize;
  }

  device_node *np = (device_node *)arena_take(&mem, sizeof(device_node) + allocl);
  dt_property **prev_pp = nullptr;
  if (!dryrun) {
    kobject_init(&np->kobj, &of_node_ktype);
    of_node_init(np);
    char *fn = (char *)(np + 1);
    np->full_name = fn;
    if (new_format) {
      if (dad && dad->parent) {
        strcpy(fn, dad->full_name);
        fn += strlen(fn);
      }
      *fn++ = '/';
    }
    memcpy(fn, pathp, (size_t)l);
    prev_pp = &np->properties;
    if (dad) {
      np->parent = dad;
      np->sibling = dad->child;
      dad->child = np;
    }
  }

  bool has_name = false;
  for (int cur = fdt_first_property_offset(blob, *poffset); cur >= 0; cur = fdt_next_property_offset(blob, cur)) {
    const char *pname = nullptr;
    int sz;
    const void *val = fdt_getprop_by_offset(blob, cur, &pname, &sz);
    if (!val) break;
    if (!pname) {
      pr_info("Can't find property name in list !\n");
      break;
    }
    if (strcmp(pname, "name") == 0) has_name = true;
    dt_property *pp = (dt_property *)arena_take(&mem, sizeof(dt_property));
    if (dryrun) continue;
    // The first handle seen wins, except that the old spelling always
    // does.
    if (sz >= 4 && (strcmp(pname, "phandle") == 0 || strcmp(pname, "veska,phandle") == 0)) {
      if (!np->phandle) np->phandle = of_read_cell_at(val, 0);
    }
    if (sz >= 4 && strcmp(pname, "ibm,phandle") == 0) np->phandle = of_read_cell_at(val, 0);
    pp->name = pname;
    pp->length = sz;
    pp->value = (void *)val;
    *prev_pp = pp;
    prev_pp = &pp->next;
  }

  if (!has_name) {
    // Made up from the unit name: after the last '/', before the last '@'.
    const char *p1 = pathp, *ps = pathp, *pa = nullptr;
    for (; *p1; p1++) {
      if (*p1 == '@') pa = p1;
      if (*p1 == '/') ps = p1 + 1;
    }
    if (!pa || pa < ps) pa = p1;
    int sz = (int)(pa - ps) + 1;
    dt_property *pp = (dt_property *)arena_take(&mem, sizeof(dt_property) + (unsigned long)sz);
    if (!dryrun) {
      pp->name = "name";
      pp->length = sz;
      pp->value = pp + 1;
      memcpy(pp->value, ps, (size_t)sz - 1);
      ((char *)pp->value)[sz - 1] = '\0';
      *prev_pp = pp;
      prev_pp = &pp->next;
    }
  }

  if (!dryrun) {
    *prev_pp = nullptr;
    dt_property *p = __of_find_property(np, "name", nullptr);
    np->name = p ? (const char *)p->value : "<NULL>";
    p = __of_find_property(np, "device_type", nullptr);
    np->type = p ? (const char *)p->value : "<NULL>";
  }

  int old_depth = unflatten_depth;
  *poffset = fdt_next_node(blob, *poffset, &unflatten_depth);
  if (unflatten_depth < 0) unflatten_depth = 0;
  while (*poffset > 0 && unflatten_depth > old_depth)
    mem = unflatten_node(blob, mem, poffset, np, nullptr, fpsize, dryrun);
  if (*poffset < 0 && *poffset != -FDT_ERR_NOTFOUND) pr_err("unflatten: error %d processing FDT\n", *poffset);

  if (!dryrun && np->child) {
    // Children were pushed at the front: put them back in blob order.
    device_node *child = np->child, *prev = nullptr;
    while (child) {
      device_node *next = child->sibling;
      child->sibling = prev;
      prev = child;
      child = next;
    }
    np->child = prev;
  }
  if (nodepp) *nodepp = np;
  return mem;
}

void *dt_alloc_zeroed(u64 size, u64) { return kzalloc((size_t)size, GFP_KERNEL); }

void *mips_dt_alloc(u64 size, u64 align) { return mips_dt_alloc_early((u32)size, (u32)align); }

// --- reserved memory -------------------------------------------------------------

struct reserved_scan {
  bool found;
};

int scan_reserved_node(unsigned long node, const char *uname, int depth, void *data) {
  reserved_scan *st = (reserved_scan *)data;
  if (!st->found) {
    if (depth != 1 || strcmp(uname, "reserved-memory") != 0) return 0;
    int len;
    const void *sc = of_fdt_get_prop(node, "#size-cells", &len);
    bool ok = sc && len >= 4 && of_read_cell_at(sc, 0) == of_fdt_root_size_cells;
    const void *ac = of_fdt_get_prop(node, "#address-cells", &len);
    ok = ok && ac && len >= 4 && of_read_cell_at(ac, 0) == of_fdt_root_addr_cells;
    ok = ok && of_fdt_get_prop(node, "ranges", nullptr);
    if (!ok) {
      pr_err("Reserved memory: unsupported node format, ignoring\n");
      return 1;
    }
    st->found = true;
    return 0;
  }
  if (depth < 2) return 1;

  int len;
  const char *status = (const char *)of_fdt_get_prop(node, "status", &len);
  if (status && strcmp(status, "okay") != 0 && strcmp(status, "ok") != 0) return 0;
  const void *reg = of_fdt_get_prop(node, "reg", &len);
  if (!reg) return 0;
  u32 t_len = (of_fdt_root_addr_cells + of_fdt_root_size_cells) * 4;
  if (len && (u32)len % t_len != 0) {
    pr_err("Reserved memory: invalid reg property in '%s', skipping node.\n", uname);
    return 0;
  }
  bool nomap = of_fdt_get_prop(node, "no-map", nullptr) != nullptr;
  for (const u8 *p = (const u8 *)reg; p + t_len <= (const u8 *)reg + len; p += t_len) {
    u64 base = read_cells(p, of_fdt_root_addr_cells);
    u64 size = read_cells(p + 4 * of_fdt_root_addr_cells, of_fdt_root_size_cells);
    int rc = -EINVAL;
    if (size) rc = nomap ? memblock_remove_memory_range((phys_addr_t)base, (phys_addr_t)size)
                         : memblock_reserve((phys_addr_t)base, (phys_addr_t)size);
    if (!size || rc) {
      phys_addr_t b = (phys_addr_t)base;
      pr_info("Reserved memory: failed to reserve memory for node '%s': base %pa, size %ld MiB\n", uname, &b,
              (long)(size >> 20));
    }
  }
  return 0;
}

// --- /sys/firmware/fdt -----------------------------------------------------------

ssize_t fdt_blob_read(file *, kobject *, sysfs_bin_attr *, char *buf, s64 off, size_t count) {
  memcpy(buf, (const u8 *)of_fdt_blob + off, count);
  return (ssize_t)count;
}

sysfs_bin_attr fdt_blob_attr = {.attr = {.name = "fdt", .mode = 0400},
                                .size = 0,
                                .private_ = nullptr,
                                .read = fdt_blob_read,
                                .write = nullptr,
                                .mmap = nullptr};

}  // namespace

namespace {

// Every node tag of the structure block, from the root to its end: a blob
// whose structure breaks off is refused whole here, before the scans and
// the unflattening trust half a tree.
bool structure_is_whole(const void *blob) {
  int depth = 0, offset = 0;
  while (offset >= 0 && depth >= 0) offset = fdt_next_node(blob, offset, &depth);
  if (depth < 0) return true;
  pr_err("OF: the device tree's structure block is broken (error %d), ignored\n", offset);
  return false;
}

}  // namespace

bool of_fdt_verify_blob(void *blob) {
  if (!blob || fdt_check_header(blob) || !structure_is_whole(blob)) return false;
  of_fdt_blob = blob;
  of_fdt_blob_crc = crc32_be(~0u, blob, blob_total_size(blob));
  return true;
}

int of_fdt_scan_chosen(unsigned long node, const char *uname, int depth, void *data) {
  return scan_chosen(node, uname, depth, data);
}

int of_fdt_scan_root_cells(unsigned long node, const char *, int depth, void *) {
  if (depth != 0) return 0;
  of_fdt_root_size_cells = of_fdt_root_addr_cells = 1;
  int len;
  const void *p = of_fdt_get_prop(node, "#size-cells", &len);
  if (p && len >= 4) of_fdt_root_size_cells = of_read_cell_at(p, 0);
  p = of_fdt_get_prop(node, "#address-cells", &len);
  if (p && len >= 4) of_fdt_root_addr_cells = of_read_cell_at(p, 0);
  return 1;
}

int of_fdt_scan_memory(unsigned long node, const char *, int, void *) {
  int len;
  const char *type = (const char *)of_fdt_get_prop(node, "device_type", &len);
  if (!type || len <= 0 || strnlen(type, (size_t)len) >= (size_t)len || strcmp(type, "memory") != 0) return 0;
  const u8 *reg = (const u8 *)of_fdt_get_prop(node, "veska,usable-memory", &len);
  if (!reg) reg = (const u8 *)of_fdt_get_prop(node, "reg", &len);
  if (!reg) return 0;
  u32 ac = of_fdt_root_addr_cells, sc = of_fdt_root_size_cells, entry = 4 * (ac + sc);
  for (const u8 *p = reg; entry && p + entry <= reg + len; p += entry) {
    u64 base = read_cells(p, ac), size = read_cells(p + 4 * ac, sc);
    if (!size) continue;
    mips_dt_add_memory(base, size);
  }
  return 0;
}

bool of_fdt_early_scan(void *blob) {
  if (!of_fdt_verify_blob(blob)) return false;
  (void)of_fdt_for_each_node(of_fdt_scan_chosen, boot_cmdline);
  (void)of_fdt_for_each_node(of_fdt_scan_root_cells, nullptr);
  (void)of_fdt_for_each_node(of_fdt_scan_memory, nullptr);
  return true;
}

const char *of_fdt_machine_name() {
  if (!of_fdt_blob) return nullptr;
  const char *name = (const char *)of_fdt_get_prop(of_fdt_root_node(), "model", nullptr);
  if (!name) name = (const char *)of_fdt_get_prop(of_fdt_root_node(), "compatible", nullptr);
  return name;
}

int of_fdt_for_each_node(int (*visitor)(unsigned long node, const char *uname, int depth, void *data), void *data) {
  const void *blob = of_fdt_blob;
  if (!blob) return 0;
  int rc = 0, depth = -1;
  for (int offset = fdt_next_node(blob, -1, &depth); offset >= 0 && depth >= 0 && !rc;
       offset = fdt_next_node(blob, offset, &depth)) {
    const char *pathp = fdt_get_name(blob, offset, nullptr);
    if (!pathp) continue;
    if (*pathp == '/') pathp = strrchr(pathp, '/') + 1;
    rc = visitor((unsigned long)offset, pathp, depth, data);
  }
  return rc;
}

const void *of_fdt_get_prop(unsigned long node, const char *name, int *size) {
  return fdt_getprop(of_fdt_blob, (int)node, name, size);
}

unsigned long of_fdt_root_node() { return 0; }

u32 of_fdt_blob_size() { return of_fdt_blob ? blob_total_size(of_fdt_blob) : 0; }

int of_fdt_node_is_compatible(const void *blob, unsigned long node, const char *compat) {
  int len;
  const char *cp = (const char *)fdt_getprop(blob, (int)node, "compatible", &len);
  if (!cp) return 0;
  for (int score = 1; len > 0; score++) {
    if (strcasecmp(cp, compat) == 0) return score;
    int l = (int)strnlen(cp, (size_t)len) + 1;
    cp += l;
    len -= l;
  }
  return 0;
}

int of_fdt_node_match(const void *blob, unsigned long node, const char *const *compat) {
  unsigned int best = 0;
  for (; compat && *compat; compat++) {
    unsigned int tmp = (unsigned int)of_fdt_node_is_compatible(blob, node, *compat);
    if (tmp && (best == 0 || tmp < best)) best = tmp;
  }
  return (int)best;
}

int of_fdt_is_compatible_boot(unsigned long node, const char *compat) {
  return of_fdt_node_is_compatible(of_fdt_blob, node, compat);
}

int of_fdt_match_boot(unsigned long node, const char *const *compat) {
  return of_fdt_node_match(of_fdt_blob, node, compat);
}

const void *of_fdt_match_machine(const void *default_match, const void *(*next)(const char *const **compat)) {
  const void *best_data = default_match;
  unsigned int best_score = 0xfffffffeu;
  unsigned long root = of_fdt_root_node();
  const char *const *compat;
  while (const void *data = next(&compat)) {
    unsigned int score = (unsigned int)of_fdt_match_boot(root, compat);
    if (score > 0 && score < best_score) {
      best_data = data;
      best_score = score;
    }
  }
  if (!best_data) {
    pr_err("\n unrecognized device tree list:\n[ ");
    int size;
    const char *prop = (const char *)of_fdt_get_prop(root, "compatible", &size);
    while (prop && size > 0) {
      printk(KERN_CONT "'%s' ", prop);
      int l = (int)strnlen(prop, (size_t)size) + 1;
      size -= l;
      prop += l;
    }
    printk(KERN_CONT "]\n\n");
    return nullptr;
  }
  pr_info("Machine model: %s\n", of_fdt_machine_name());
  return best_data;
}

void of_fdt_unflatten_blob(const void *blob, device_node **mynodes, of_dt_alloc_fn dt_alloc) {
  if (!blob) return;
  if (fdt_check_header(blob)) {
    pr_err("Invalid device tree blob header\n");
    return;
  }
  int offset = 0;
  unflatten_depth = 0;
  unsigned long size = ALIGN(unflatten_node(blob, 0, &offset, nullptr, nullptr, 0, true), 4ul);

  u8 *mem = (u8 *)dt_alloc(size + 4, 4);
  if (!mem) return;
  memset(mem, 0, size);
  *(be32 *)(mem + size) = cpu_to_be32(ARENA_GUARD);

  offset = 0;
  unflatten_depth = 0;
  (void)unflatten_node(blob, (unsigned long)mem, &offset, nullptr, mynodes, 0, false);
  u32 guard = be32_to_cpu(*(const be32 *)(mem + size));
  if (guard != ARENA_GUARD) pr_warn("End of tree marker overwritten: %08x\n", guard);
}

void *of_fdt_unflatten_tree(const void *blob, device_node **mynodes) {
  mutex_guard m(&of_fdt_unflatten_lock);
  of_fdt_unflatten_blob(blob, mynodes, dt_alloc_zeroed);
  return *mynodes;
}

void __init of_unflatten_boot_tree() {
  of_fdt_unflatten_blob(of_fdt_blob, &of_root, mips_dt_alloc);
  of_aliases_chosen_scan(mips_dt_alloc);
}

void __init of_unflatten_boot_tree_copy() {
  if (!of_fdt_blob) {
    pr_warn("No valid device tree found, continuing without\n");
    return;
  }
  u32 size = blob_total_size(of_fdt_blob);
  void *dt = mips_dt_alloc_early(size, 64);
  if (dt) {
    memcpy(dt, of_fdt_blob, size);
    of_fdt_blob = dt;
  }
  of_unflatten_boot_tree();
}

u64 of_fdt_translate_address(const void *blob, int node_offset) {
  const char *name = fdt_get_name(blob, node_offset, nullptr);
  int len;
  const void *reg = fdt_getprop(blob, node_offset, "reg", &len);
  if (!reg) {
    pr_err("FDT: warning: device tree node '%s' has no address.\n", name);
    return OF_BAD_ADDR;
  }
  int parent = fdt_parent_offset(blob, node_offset);
  if (parent < 0) return OF_BAD_ADDR;
  u32 na, ns;
  if (!fdt_bus_cells(blob, parent, &na, &ns, fdt_get_name(blob, parent, nullptr))) return OF_BAD_ADDR;
  if ((u32)len < 4 * na) return OF_BAD_ADDR;

  u32 addr[4] = {};
  for (u32 i = 0; i < na; i++) addr[i] = of_read_cell_at(reg, (int)i);

  for (int bus = parent;;) {
    int up = fdt_parent_offset(blob, bus);
    if (up < 0) return cells_number(addr, na);
    u32 pna, pns;
    if (!fdt_bus_cells(blob, up, &pna, &pns, fdt_get_name(blob, up, nullptr))) return OF_BAD_ADDR;
    int rlen;
    const void *ranges = fdt_getprop(blob, bus, "ranges", &rlen);
    if (!ranges) return OF_BAD_ADDR;
    u64 offset;
    u64 a = cells_number(addr, na);
    if (rlen == 0) {
      offset = a;
      memset(addr, 0, sizeof addr);
    } else {
      u32 entry = na + pna + ns;
      bool found = false;
      offset = 0;
      for (int e = 0; (u32)(e + 1) * entry * 4 <= (u32)rlen; e++) {
        const be32 *r = (const be32 *)ranges + e * entry;
        u64 cp = of_read_number(r, (int)na);
        u64 s = of_read_number(r + na + pna, (int)ns);
        if (a >= cp && a < cp + s) {
          offset = a - cp;
          memset(addr, 0, sizeof addr);
          for (u32 i = 0; i < pna; i++) addr[i] = be32_to_cpu(r[na + i]);
          found = true;
          break;
        }
      }
      if (!found) return OF_BAD_ADDR;
    }
    // Add the offset to the last two cells, carrying upward.
    u64 low = ((u64)(pna > 1 ? addr[pna - 2] : 0) << 32 | addr[pna - 1]) + offset;
    addr[pna - 1] = (u32)low;
    if (pna > 1) addr[pna - 2] = (u32)(low >> 32);
    na = pna;
    ns = pns;
    bus = up;
  }
}

int __init of_fdt_stdout_earlycon(char *value) {
  if (value) return 0;
  const void *blob = of_fdt_blob;
  if (!blob) return -ENOENT;
  int offset = fdt_path_offset(blob, "/chosen");
  if (offset < 0) offset = fdt_path_offset(blob, "/chosen@0");
  if (offset < 0) return -ENOENT;
  const char *p = (const char *)fdt_getprop(blob, offset, "stdout-path", nullptr);
  if (!p) p = (const char *)fdt_getprop(blob, offset, "veska,stdout-path", nullptr);
  if (!p || !*p) return -ENOENT;
  const char *colon = strchr(p, ':');
  int l = colon ? (int)(colon - p) : (int)strlen(p);
  offset = fdt_path_offset_namelen(blob, p, l);
  if (offset < 0) return -ENODEV;
  for (const of_match_entry *m = earlycon_of_table; m->compatible[0]; m++) {
    if (fdt_node_check_compatible(blob, offset, m->compatible)) continue;
    u64 addr = of_fdt_translate_address(blob, offset);
    if (addr == OF_BAD_ADDR) return -ENXIO;
    using setup_fn = int (*)(earlycon_device *, const char *);
    (void)earlycon_register_at((u32)addr, (setup_fn)m->data);
    return 0;
  }
  return -ENODEV;
}

void of_fdt_scan_reserved_memory() {
  const void *blob = of_fdt_blob;
  if (!blob) return;
  for (int n = 0;; n++) {
    uint64_t base, size;
    if (fdt_get_mem_rsv(blob, n, &base, &size) < 0 || !size) break;
    (void)memblock_reserve((phys_addr_t)base, (phys_addr_t)size);
  }
  reserved_scan st = {false};
  (void)of_fdt_for_each_node(scan_reserved_node, &st);
}

void of_fdt_reserve_blob() {
  if (!of_fdt_blob) return;
  (void)memblock_reserve((phys_addr_t)CPHYSADDR(of_fdt_blob), blob_total_size(of_fdt_blob));
}

int __init of_fdt_sysfs_blob_init() {
  if (!of_fdt_blob) return 0;
  u32 size = blob_total_size(of_fdt_blob);
  if (crc32_be(~0u, of_fdt_blob, size) != of_fdt_blob_crc) {
    pr_warn("fdt: not creating '/sys/firmware/fdt': CRC check failed\n");
    return 0;
  }
  fdt_blob_attr.size = size;
  return sysfs_create_bin_file(firmware_kobj, &fdt_blob_attr);
}
late_initcall(of_fdt_sysfs_blob_init);
