// Memory initialisation: the zone boundaries from the boot memory ranges,
// the page-record array, every zone's free lists, wait table and pageblock
// bitmap, the zone fallback list, the watermarks and reserves, the large
// boot-time hash tables and the "Memory:" report.
#include <veska/bootmem.h>
#include <veska/bug.h>
#include <veska/cmdline.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/math.h>
#include <veska/memblock.h>
#include <veska/mm.h>
#include <veska/panic.h>
#include <veska/percpu.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/vmalloc.h>
#include <veska/irqflags.h>
#include <veska/sysctl.h>
#include <mips/bootinfo.h>

extern "C" const char __start_rodata[], __end_rodata[];

int min_free_kbytes = 1024;
int user_min_free_kbytes = -1;
int sysctl_lowmem_reserve_ratio[1] = {32};
unsigned long totalreserve_pages;
unsigned long dirty_balance_reserve;
unsigned long nr_kernel_pages, nr_all_pages;
unsigned long vm_total_pages;
bool mm_booting = true;

namespace {

const char *const zone_names[MAX_NR_ZONES] = {"Normal", "Movable"};
// Only "Zone" order exists; the table keeps the names of the others.
const char *const zonelist_order_names[] = {"Default", "Node", "Zone"};
constexpr int ZONELIST_ORDER_ZONE = 2;

unsigned long arch_zone_lowest_possible_pfn[MAX_NR_ZONES] __initdata;
unsigned long arch_zone_highest_possible_pfn[MAX_NR_ZONES] __initdata;
unsigned long zone_movable_pfn[1] __initdata;
int movable_zone __initdata;
unsigned long required_kernelcore __initdata;
unsigned long required_movablecore __initdata;
unsigned long dma_reserve __initdata;
unsigned long highest_init_pfn;

// Serves every zone until each populated one gets its own set.
pcp_set boot_pageset = {
    .count = 0, .high = 0, .batch = 1,
    .lists = {LIST_HEAD_INIT(boot_pageset.lists[0]), LIST_HEAD_INIT(boot_pageset.lists[1]),
              LIST_HEAD_INIT(boot_pageset.lists[2])},
};

void __init get_pfn_range_for_nid(int nid, unsigned long *start, unsigned long *end) {
  *start = ~0ul;
  *end = 0;
  int i;
  unsigned long s, e;
  for_each_mem_pfn_range(i, nid, &s, &e, nullptr) {
    *start = min(*start, s);
    *end = max(*end, e);
  }
  if (*start == ~0ul) *start = 0;
}

unsigned long __init find_min_pfn_with_active_regions() {
  unsigned long min_pfn = ~0ul, s;
  int i;
  for_each_mem_pfn_range(i, MAX_NUMNODES, &s, nullptr, nullptr) min_pfn = min(min_pfn, s);
  if (min_pfn == ~0ul) {
    printk(KERN_WARNING "Could not find start_pfn for node %d\n", 0);
    return 0;
  }
  return min_pfn;
}

unsigned long __init total_ram_pfns() {
  unsigned long total = 0, s, e;
  int i;
  for_each_mem_pfn_range(i, MAX_NUMNODES, &s, &e, nullptr) total += e - s;
  return total;
}

void __init find_zone_movable_pfns() {
  zone_movable_pfn[0] = 0;
  movable_zone = arch_zone_highest_possible_pfn[ZONE_NORMAL] > arch_zone_lowest_possible_pfn[ZONE_NORMAL]
                     ? ZONE_NORMAL
                     : -1;
  if (movable_zone < 0) return;
  unsigned long totalpages = total_ram_pfns();
  if (required_movablecore) {
    required_movablecore = min(ALIGN(required_movablecore, PAGEBLOCK_PAGES), totalpages);
    required_kernelcore = max(required_kernelcore, totalpages - required_movablecore);
  }
  if (!required_kernelcore || required_kernelcore >= totalpages) return;

  unsigned long usable_startpfn = arch_zone_lowest_possible_pfn[movable_zone];
  unsigned long kernelcore_remaining = required_kernelcore;
  unsigned long s, e;
  int i;
  for_each_mem_pfn_range(i, 0, &s, &e, nullptr) {
    if (!kernelcore_remaining) break;
    if (s < usable_startpfn) {
      unsigned long kernel_pages = min(e, usable_startpfn) - s;
      kernelcore_remaining -= min(kernel_pages, kernelcore_remaining);
      if (e <= usable_startpfn) {
        zone_movable_pfn[0] = e;
        continue;
      }
      s = usable_startpfn;
    }
    unsigned long size_pages = e - s;
    if (size_pages > kernelcore_remaining) size_pages = kernelcore_remaining;
    zone_movable_pfn[0] = s + size_pages;
    kernelcore_remaining -= size_pages;
  }
  zone_movable_pfn[0] = ALIGN(zone_movable_pfn[0], PAGEBLOCK_PAGES);
}

void __init adjust_zone_range_for_movable(int zid, unsigned long node_start, unsigned long node_end,
                                          unsigned long *zone_start, unsigned long *zone_end) {
  unsigned long movable = zone_movable_pfn[0];
  if (!movable) return;
  if (zid == ZONE_MOVABLE) {
    *zone_start = movable;
    *zone_end = min(node_end, arch_zone_highest_possible_pfn[movable_zone]);
  } else if (*zone_start < movable && *zone_end > movable) {
    *zone_end = movable;
  } else if (*zone_start >= movable) {
    *zone_start = *zone_end;
  }
  (void)node_start;
}

void __init zone_span(int zid, unsigned long node_start, unsigned long node_end, unsigned long *start,
                      unsigned long *end) {
  unsigned long zs = arch_zone_lowest_possible_pfn[zid], ze = arch_zone_highest_possible_pfn[zid];
  adjust_zone_range_for_movable(zid, node_start, node_end, &zs, &ze);
  zs = clamp(zs, node_start, node_end);
  ze = clamp(ze, node_start, node_end);
  if (ze < zs) ze = zs;
  *start = zs;
  *end = ze;
}

unsigned long __init absent_pages_in_range(unsigned long start, unsigned long end) {
  unsigned long present = 0, s, e;
  int i;
  for_each_mem_pfn_range(i, 0, &s, &e, nullptr) {
    s = clamp(s, start, end);
    e = clamp(e, start, end);
    present += e - s;
  }
  return (end - start) - present;
}

void __init alloc_node_mem_map(pgdat *p) {
  if (!p->node_spanned_pages || p->node_mem_map) return;
  unsigned long start = ALIGN_DOWN(p->node_start_pfn, PAGEBLOCK_PAGES);
  unsigned long end = ALIGN(p->node_start_pfn + p->node_spanned_pages, PAGEBLOCK_PAGES);
  // Without the map every page record below would be written through a
  // null base: stop with the allocator's message instead.
  // The zones' set-up writes every word of the records they span; only the
  // records of the rounding before and after the node are cleared here.
  page *map = (page *)bootmem_node_alloc_uncleared_or_panic(0, (end - start) * sizeof(page), 32, BOOTMEM_GOAL_16M);
  unsigned long head = p->node_start_pfn - start, body = p->node_spanned_pages;
  memset(map, 0, head * sizeof(page));
  memset(map + head + body, 0, (end - start - head - body) * sizeof(page));
  p->node_mem_map = map + (p->node_start_pfn - start);
  mem_map = (page *)((uintptr_t)map - start * sizeof(page));
  printk(KERN_DEBUG "free_area_init_node: node %d, pgdat %08lx, node_mem_map %08lx\n", p->node_id,
         (unsigned long)(uintptr_t)p, (unsigned long)(uintptr_t)p->node_mem_map);
}

void __init setup_usemap(zone *z, unsigned long zone_start_pfn, unsigned long zonesize) {
  unsigned long blocks = ((zone_start_pfn & (PAGEBLOCK_PAGES - 1)) + zonesize + PAGEBLOCK_PAGES - 1) >> PAGEBLOCK_ORDER;
  unsigned long bytes = DIV_ROUND_UP(blocks * 4, 32) * 4;
  z->pageblock_flags = nullptr;
  if (bytes) z->pageblock_flags = (u32 *)bootmem_node_alloc_try(0, bytes, 32, BOOTMEM_GOAL_16M);
}

// The frames whose records the zones' set-up has just written and nothing
// has changed since: the largest zone's span, whose flags words hold only
// its zone bit (and the reserved flag below `fresh_reserved_pfn`) and whose
// links point to themselves. The marking of reserved ranges uses it once.
static unsigned long fresh_start_pfn, fresh_end_pfn, fresh_reserved_pfn;
static u32 fresh_flags;
// Frames below this one get their records written reserved: the
// architecture marks them all right after the zones' set-up, so the flag
// goes in with the record's first store instead of a pass of its own.
static unsigned long memmap_reserved_end_pfn;

// Each record is written whole, as a cleared record given its flags, one
// reference, no mapping and an empty list link: the map is not cleared
// beforehand. The loop runs on local copies of the map and the bounds,
// which the stores cannot change.
__always_inline void memmap_record_init(page *p, const u32 flags) {
  p->flags = flags;
  p->mapping = nullptr;
  p->index = 0;
  page_mapcount_reset(p);
  set_page_count(p, 1);
  INIT_LIST_HEAD(&p->lru);
  p->private_data = 0;
}

// Eight records a round once the odd ones are done, so the rounds need no
// test between the records. The round's one pointer is the list link of
// its last record, stepped before the stores: that record's link is the
// pointer itself, and the round's last store can fill the branch's delay
// slot.
__always_inline void memmap_records_init(page *p, page *const last, const u32 flags) {
  for (unsigned long odd = (unsigned long)(last - p) % 8; odd; odd--) memmap_record_init(p++, flags);
  if (p == last) return;
  constexpr uintptr_t LINK = offsetof(page, lru);
  uintptr_t link = (uintptr_t)(p - 1) + LINK;
  const uintptr_t link_last = (uintptr_t)(last - 1) + LINK;
  do {
    link += 8 * sizeof(page);
    __asm__("" : "+r"(link));
    page *const round = (page *)(link - LINK) - 7;
#pragma clang loop unroll(full)
    for (int i = 0; i < 8; i++) memmap_record_init(round + i, flags);
  } while (link != link_last);
}

void __init memmap_init_zone(unsigned long size, int zid, unsigned long start_pfn) {
  unsigned long end_pfn = start_pfn + size;
  const u32 zone_bits = (u32)zid << ZONE_FLAG_SHIFT;
  const unsigned long reserved_pfn = clamp(memmap_reserved_end_pfn, start_pfn, end_pfn);
  if (size > fresh_end_pfn - fresh_start_pfn) {
    fresh_start_pfn = start_pfn;
    fresh_end_pfn = end_pfn;
    fresh_reserved_pfn = reserved_pfn;
    fresh_flags = zone_bits;
  }
  if (highest_init_pfn < end_pfn - 1) highest_init_pfn = end_pfn - 1;
  zone *z = &contig_page_data.node_zones[zid];
  // Every page record of the map is visited; the block types are set in a
  // pass of their own.
  memmap_records_init(pfn_to_page(start_pfn), pfn_to_page(reserved_pfn), zone_bits | 1u << PG_reserved);
  memmap_records_init(pfn_to_page(reserved_pfn), pfn_to_page(end_pfn), zone_bits);
  if (!z->pageblock_flags) return;
  for (unsigned long pfn = ALIGN(start_pfn, PAGEBLOCK_PAGES); pfn < end_pfn; pfn += PAGEBLOCK_PAGES)
    pageblock_migratetype_set(pfn_to_page(pfn), MIGRATE_MOVABLE);
}

void __init init_currently_empty_zone(zone *z, unsigned long zone_start_pfn, unsigned long size) {
  pgdat *p = z->zone_pgdat;
  int zid = zone_idx(z);
  if (zid + 1 > p->nr_zones) p->nr_zones = zid + 1;
  z->zone_start_pfn = zone_start_pfn;
  for (int o = 0; o < MAX_ORDER; o++) {
    for (int t = 0; t < MIGRATE_TYPES; t++) INIT_LIST_HEAD(&z->free_area[o].free_list[t]);
    z->free_area[o].nr_free = 0;
  }
  (void)size;
}

void __init free_area_init_core(pgdat *p) {
  init_waitqueue_head(&p->kswapd_wait);
  init_waitqueue_head(&p->pfmemalloc_wait);
  unsigned long zone_start_pfn = p->node_start_pfn;
  for (int j = 0; j < MAX_NR_ZONES; j++) {
    zone *z = &p->node_zones[j];
    unsigned long size = z->spanned_pages, realsize = z->present_pages, freesize = realsize;
    unsigned long memmap_pages = (size * sizeof(page) + PAGE_SIZE - 1) >> PAGE_SHIFT;
    if (freesize >= memmap_pages) {
      freesize -= memmap_pages;
      if (memmap_pages) printk(KERN_DEBUG "  %s zone: %lu pages used for memmap\n", zone_names[j], memmap_pages);
    } else {
      printk(KERN_WARNING "  %s zone: %lu pages exceeds freesize %lu\n", zone_names[j], memmap_pages, freesize);
    }
    if (j == ZONE_NORMAL && freesize > dma_reserve) {
      freesize -= dma_reserve;
      printk(KERN_DEBUG "  %s zone: %lu pages reserved\n", zone_names[j], dma_reserve);
    }
    nr_kernel_pages += freesize;
    nr_all_pages += freesize;
    z->managed_pages = freesize;
    z->name = zone_names[j];
    z->zone_pgdat = p;
    z->pageset = &boot_pageset;
    if (realsize)
      printk(KERN_DEBUG "  %s zone: %lu pages, LIFO batch:%u\n", zone_names[j], realsize, zone_pcp_batch_size(z));
    __mod_zone_page_state(z, NR_ALLOC_BATCH, (long)z->managed_pages);
    for (list_head &l : z->lruvec.lists) INIT_LIST_HEAD(&l);
    z->lruvec.recent_rotated[0] = z->lruvec.recent_rotated[1] = 0;
    z->lruvec.recent_scanned[0] = z->lruvec.recent_scanned[1] = 0;
    if (!size) continue;
    setup_usemap(z, zone_start_pfn, size);
    if (zone_wait_table_setup(z, size)) panic("Failed to allocate the wait table of zone %s", zone_names[j]);
    init_currently_empty_zone(z, zone_start_pfn, size);
    memmap_init_zone(size, j, zone_start_pfn);
    zone_start_pfn += size;
  }
}

void build_zonelists(pgdat *p) {
  zonelist *zl = &p->node_zonelist;
  int n = 0;
  for (int zid = MAX_NR_ZONES - 1; zid >= 0; zid--) {
    zone *z = &p->node_zones[zid];
    if (!populated_zone(z)) continue;
    zl->_zonerefs[n].zone = z;
    zl->_zonerefs[n].zone_idx = zid;
    n++;
  }
  zl->_zonerefs[n].zone = nullptr;
  zl->_zonerefs[n].zone_idx = 0;
  boot_pageset.count = 0;
  boot_pageset.high = 0;
  boot_pageset.batch = 1;
  for (list_head &l : boot_pageset.lists) INIT_LIST_HEAD(&l);
}

unsigned long nr_free_zone_pages(int offset) {
  unsigned long sum = 0;
  for (zoneref *zr = contig_page_data.node_zonelist._zonerefs; zr->zone; zr++) {
    if (zr->zone_idx > offset) continue;
    zone *z = zr->zone;
    long size = (long)z->managed_pages - (long)z->watermark[WMARK_HIGH];
    if (size > 0) sum += (unsigned long)size;
  }
  return sum;
}

void calculate_totalreserve_pages() {
  unsigned long reserve_pages = 0;
  zone *z;
  for_each_zone(z) {
    long maxv = 0;
    for (int j = zone_idx(z); j < MAX_NR_ZONES; j++)
      if (z->lowmem_reserve[j] > maxv) maxv = z->lowmem_reserve[j];
    maxv += z->watermark[WMARK_HIGH];
    if (maxv > (long)z->managed_pages) maxv = z->managed_pages;
    z->dirty_balance_reserve = (u32)maxv;
    reserve_pages += (unsigned long)maxv;
  }
  dirty_balance_reserve = reserve_pages;
  totalreserve_pages = reserve_pages;
}

int __init cmdline_parse_core(char *p, unsigned long *core) {
  if (!p) return -EINVAL;
  unsigned long long coremem = memparse(p, &p);
  WARN_ON((coremem >> PAGE_SHIFT) > 0xffffffffull);
  *core = (unsigned long)(coremem >> PAGE_SHIFT);
  return 0;
}

}  // namespace

void __init memmap_reserve_below(unsigned long end_pfn) { memmap_reserved_end_pfn = end_pfn; }

// ---------------------------------------------------------------------------

void __init zones_init_from_ranges(const unsigned long *max_zone_pfn) {
  unsigned long start_pfn = find_min_pfn_with_active_regions();
  arch_zone_lowest_possible_pfn[ZONE_NORMAL] = start_pfn;
  arch_zone_highest_possible_pfn[ZONE_NORMAL] = max(max_zone_pfn[ZONE_NORMAL], start_pfn);
  arch_zone_lowest_possible_pfn[ZONE_MOVABLE] = 0;
  arch_zone_highest_possible_pfn[ZONE_MOVABLE] = 0;
  find_zone_movable_pfns();

  printk(KERN_INFO "Zone ranges:\n");
  // The Movable zone is never listed here: it is carved out of Normal.
  printk(KERN_INFO "  %-8s ", zone_names[ZONE_NORMAL]);
  if (arch_zone_lowest_possible_pfn[ZONE_NORMAL] == arch_zone_highest_possible_pfn[ZONE_NORMAL])
    printk(KERN_CONT "empty\n");
  else
    printk(KERN_CONT "[mem %#018Lx-%#018Lx]\n", (unsigned long long)arch_zone_lowest_possible_pfn[ZONE_NORMAL] << PAGE_SHIFT,
           ((unsigned long long)arch_zone_highest_possible_pfn[ZONE_NORMAL] << PAGE_SHIFT) - 1);
  printk(KERN_INFO "Movable zone start for each node\n");
  if (zone_movable_pfn[0])
    printk(KERN_INFO "  Node %d: %#018Lx\n", 0, (unsigned long long)zone_movable_pfn[0] << PAGE_SHIFT);
  printk(KERN_INFO "Early memory node ranges\n");
  int i, nid;
  unsigned long s, e;
  for_each_mem_pfn_range(i, MAX_NUMNODES, &s, &e, &nid)
    printk(KERN_INFO "  node %3d: [mem %#018Lx-%#018Lx]\n", nid, (unsigned long long)s << PAGE_SHIFT,
           ((unsigned long long)e << PAGE_SHIFT) - 1);

  free_area_init_node(0, find_min_pfn_with_active_regions());
}

void __init free_area_init_node(int nid, unsigned long node_start_pfn) {
  pgdat *p = NODE_DATA(nid);
  WARN_ON(p->nr_zones || p->classzone_idx);
  p->node_id = nid;
  p->node_start_pfn = node_start_pfn;
  unsigned long start_pfn, end_pfn;
  get_pfn_range_for_nid(nid, &start_pfn, &end_pfn);
  printk(KERN_INFO "Initmem setup node %d [mem %#018Lx-%#018Lx]\n", nid, (unsigned long long)start_pfn << PAGE_SHIFT,
         end_pfn ? ((unsigned long long)end_pfn << PAGE_SHIFT) - 1 : 0);

  unsigned long totalpages = 0, realtotalpages = 0;
  for (int zid = 0; zid < MAX_NR_ZONES; zid++) {
    zone *z = &p->node_zones[zid];
    unsigned long zs, ze;
    zone_span(zid, start_pfn, end_pfn, &zs, &ze);
    unsigned long spanned = ze - zs;
    unsigned long present = spanned - absent_pages_in_range(zs, ze);
    z->spanned_pages = (u32)spanned;
    z->present_pages = (u32)present;
    totalpages += spanned;
    realtotalpages += present;
  }
  p->node_spanned_pages = (u32)totalpages;
  p->node_present_pages = (u32)realtotalpages;
  printk(KERN_DEBUG "On node %d totalpages: %lu\n", nid, realtotalpages);

  alloc_node_mem_map(p);
  free_area_init_core(p);
}

int zone_wait_table_setup(zone *z, unsigned long zone_size_pages) {
  unsigned long entries = 1;
  while (entries < zone_size_pages / 256) entries <<= 1;
  entries = clamp<unsigned long>(entries, 4, 4096);
  size_t bytes = entries * sizeof(waitqueue_head);
  waitqueue_head *table;
  if (!slab_ready())
    table = (waitqueue_head *)bootmem_node_alloc_try(0, bytes, 32, BOOTMEM_GOAL_16M);
  else
    table = (waitqueue_head *)vmalloc(bytes);
  if (!table) return -ENOMEM;
  z->wait_table = table;
  z->wait_table_hash_nr_entries = (u32)entries;
  z->wait_table_bits = (u32)__ffs(entries);
  for (unsigned long i = 0; i < entries; i++) __init_waitqueue_head(&table[i], "zone->wait_table + i", nullptr);
  return 0;
}

void mm_build_zonelists(pgdat *, zone *) {
  if (mm_booting) {
    build_zonelists(&contig_page_data);
  } else {
    irq_save_guard g;
    build_zonelists(&contig_page_data);
  }
  vm_total_pages = nr_free_zone_pages(ZONE_MOVABLE);
  page_group_by_mobility_disabled = vm_total_pages < PAGEBLOCK_PAGES * MIGRATE_TYPES;
  printk(KERN_INFO "Built %i zonelists in %s order, mobility grouping %s.  Total pages: %ld\n", 1,
         zonelist_order_names[ZONELIST_ORDER_ZONE], page_group_by_mobility_disabled ? "off" : "on",
         (long)vm_total_pages);
}

// The allocator needs nothing more between the zone lists and the release
// of boot memory.
void __init page_alloc_init_stub() {}

void __init zone_pcp_sets_setup() {
  zone *z;
  for_each_populated_zone(z) {
    pcp_set *pcp = (pcp_set *)__alloc_percpu(sizeof(pcp_set), 4);
    if (!pcp) panic("Failed to allocate the per-CPU page lists of zone %s", z->name);
    pcp->count = 0;
    for (list_head &l : pcp->lists) INIT_LIST_HEAD(&l);
    zone_pcp_marks_set(z, pcp);
    irq_save_guard g;
    z->pageset = pcp;
  }
}

void zone_watermarks_setup() {
  // The zone-list lock: nothing else recomputes the marks on this processor.
  unsigned long pages_min = (unsigned long)min_free_kbytes >> (PAGE_SHIFT - 10);
  unsigned long lowmem_pages = 0;
  zone *z;
  for_each_zone(z) lowmem_pages += z->managed_pages;
  for_each_zone(z) {
    irq_save_guard g;
    u64 tmp = lowmem_pages ? (u64)pages_min * z->managed_pages / lowmem_pages : 0;
    z->watermark[WMARK_MIN] = (u32)tmp;
    z->watermark[WMARK_LOW] = (u32)(tmp + tmp / 4);
    z->watermark[WMARK_HIGH] = (u32)(tmp + tmp / 2);
    __mod_zone_page_state(z, NR_ALLOC_BATCH,
                          (long)(z->watermark[WMARK_HIGH] - z->watermark[WMARK_LOW]) - z->vm_stat[NR_ALLOC_BATCH]);
  }
  calculate_totalreserve_pages();
}

void zone_lowmem_reserve_setup() {
  pgdat *p = &contig_page_data;
  for (int j = 0; j < MAX_NR_ZONES; j++) {
    zone *z = &p->node_zones[j];
    unsigned long managed = z->managed_pages;
    z->lowmem_reserve[j] = 0;
    int idx = j;
    while (idx) {
      idx--;
      // Only Normal has a ratio; it is the only zone below another.
      if (sysctl_lowmem_reserve_ratio[idx] < 1) sysctl_lowmem_reserve_ratio[idx] = 1;
      zone *lower = &p->node_zones[idx];
      lower->lowmem_reserve[j] = (s32)(managed / (unsigned long)sysctl_lowmem_reserve_ratio[idx]);
      managed += lower->managed_pages;
    }
  }
  calculate_totalreserve_pages();
}

int __init zone_watermarks_init() {
  unsigned long lowmem_kbytes = nr_free_buffer_pages() * (PAGE_SIZE >> 10);
  int new_min = (int)int_sqrt(lowmem_kbytes * 16);
  if (new_min > user_min_free_kbytes) {
    min_free_kbytes = clamp(new_min, 128, 65536);
  } else {
    printk(KERN_WARNING "min_free_kbytes is not updated to %d because user defined value %d is preferred\n",
           new_min, user_min_free_kbytes);
  }
  zone_watermarks_setup();
  zone_lowmem_reserve_setup();
  zone *z;
  for_each_zone(z) {
    unsigned long gb = z->managed_pages >> (30 - PAGE_SHIFT);
    z->inactive_ratio = gb ? (u32)int_sqrt(10 * gb) : 1;
  }
  return 0;
}

void *__init large_hash_table_alloc(const char *name, unsigned long bucketsize, unsigned long numentries, int scale,
                                    int flags, unsigned *hash_shift, unsigned *hash_mask, unsigned long low_limit,
                                    unsigned long high_limit) {
  if (!numentries) {
    numentries = ALIGN(nr_kernel_pages, 256ul);
    if (scale > PAGE_SHIFT) numentries >>= (scale - PAGE_SHIFT);
    else numentries <<= (PAGE_SHIFT - scale);
    if (flags & HASH_SMALL) {
      WARN_ON(!(flags & HASH_EARLY));
      if (!(numentries >> *hash_shift)) numentries = 1ul << *hash_shift;
    } else if (numentries * bucketsize < PAGE_SIZE) {
      numentries = PAGE_SIZE / bucketsize;
    }
  }
  unsigned long pow = 1;
  while (pow < numentries) pow <<= 1;
  numentries = pow;
  u64 maxv = high_limit;
  if (!maxv) maxv = ((u64)nr_all_pages << PAGE_SHIFT) / 16 / bucketsize;
  maxv = min<u64>(maxv, 0x80000000ull);
  if (numentries < low_limit) numentries = low_limit;
  if (numentries > maxv) numentries = (unsigned long)maxv;
  unsigned log2qty = numentries ? (unsigned)(fls(numentries) - 1) : 0;

  void *table = nullptr;
  unsigned long size;
  do {
    size = bucketsize << log2qty;
    if (flags & HASH_EARLY) {
      // Every table's owner fills its buckets itself, as the tables from
      // the page allocator below need: boot memory's clearing would only
      // be done twice.
      table = bootmem_alloc_uncleared_try(size, 32, BOOTMEM_GOAL_16M);
    } else {
      unsigned order = get_order(size);
      if (order <= MAX_ORDER - 1) table = alloc_pages_exact(size, gfp_atomic);
    }
  } while (!table && size > PAGE_SIZE && --log2qty);
  if (!table) panic("Failed to allocate %s hash table\n", name);
  printk(KERN_INFO "%s hash table entries: %ld (order: %d, %lu bytes)\n", name, 1l << log2qty,
         fls(size) - 1 - PAGE_SHIFT, size);
  if (hash_shift) *hash_shift = log2qty;
  if (hash_mask) *hash_mask = (1u << log2qty) - 1;
  return table;
}

void __init mem_report_print(const char *extra) {
  unsigned long physpages = contig_page_data.node_present_pages;
  unsigned long codesize = (unsigned long)(_etext - _text);
  unsigned long datasize = (unsigned long)(_edata - _sdata);
  unsigned long rosize = (unsigned long)(__end_rodata - __start_rodata);
  unsigned long initsize = (unsigned long)(__init_end - __init_begin);
  unsigned long bss_size = (unsigned long)(__bss_stop - __bss_start);
  printk(KERN_INFO
         "Memory: %luK/%luK available (%luK kernel code, %luK rwdata, %luK rodata, %luK init, %luK bss, %luK "
         "reserved, %luK cma-reserved%s%s)\n",
         (unsigned long)global_page_state(NR_FREE_PAGES) << (PAGE_SHIFT - 10), physpages << (PAGE_SHIFT - 10),
         codesize >> 10, datasize >> 10, rosize >> 10, initsize >> 10, bss_size >> 10,
         (physpages - totalram_pages) << (PAGE_SHIFT - 10), 0ul, extra ? ", " : "", extra ? extra : "");
}

void adjust_managed_page_count(page *p, long count) {
  page_zone(p)->managed_pages += (u32)count;
  totalram_pages += (unsigned long)count;
}

void __init pages_mark_reserved_range(unsigned long start, unsigned long end) {
  unsigned long start_pfn = PFN_DOWN(start), end_pfn = PFN_UP(end);
  if (!mem_map) return;
  // Only records the zone set-up initialised are touched.
  if (end_pfn > highest_init_pfn + 1) end_pfn = highest_init_pfn + 1;
  if (start_pfn >= end_pfn) return;
  // Records the zones' set-up has just written already link to themselves
  // and hold only their zone bit, or are reserved already: the others are
  // given the flag by one store. The span is used once; later calls link
  // every record.
  unsigned long fs = clamp(fresh_start_pfn, start_pfn, end_pfn), fe = clamp(fresh_end_pfn, start_pfn, end_pfn);
  if (fe <= fs) fs = fe = end_pfn;
  unsigned long fr = clamp(fresh_reserved_pfn, fs, fe);
  fresh_start_pfn = fresh_end_pfn = fresh_reserved_pfn = 0;
  auto mark = [](unsigned long from, unsigned long to) {
    page *const last = pfn_to_page(to);
#pragma clang loop unroll_count(4)
    for (page *p = pfn_to_page(from); p != last; p++) {
      INIT_LIST_HEAD(&p->lru);
      SetPageReserved(p);
    }
  };
  mark(start_pfn, fs);
  page *const fresh_last = pfn_to_page(fe);
#pragma clang loop unroll_count(4)
  for (page *p = pfn_to_page(fr); p != fresh_last; p++) p->flags = fresh_flags | 1u << PG_reserved;
  mark(fe, end_pfn);
}

int __init early_frame_node(unsigned long pfn) {
  static unsigned long last_start_pfn, last_end_pfn;
  static int last_nid;
  if (last_start_pfn <= pfn && pfn < last_end_pfn) return last_nid;
  unsigned long s, e;
  int nid = memblock_pfn_node_lookup(pfn, &s, &e);
  if (nid < 0) return 0;
  last_start_pfn = s;
  last_end_pfn = e;
  last_nid = nid;
  return nid;
}

int __init kernelcore_option(char *value) { return cmdline_parse_core(value, &required_kernelcore); }
int __init movablecore_option(char *value) { return cmdline_parse_core(value, &required_movablecore); }

core_initcall(zone_watermarks_init);

// --- /proc/sys/vm settings --------------------------------------------------

int min_free_kbytes_handler(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  int rc = proc_dointvec_minmax(t, write, ubuf, lenp, ppos);
  if (rc) return rc;
  if (write) {
    user_min_free_kbytes = min_free_kbytes;
    zone_watermarks_setup();
  }
  return 0;
}

int lowmem_reserve_ratio_handler(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  int rc = proc_dointvec_minmax(t, write, ubuf, lenp, ppos);
  if (rc) return rc;
  zone_lowmem_reserve_setup();
  return 0;
}
