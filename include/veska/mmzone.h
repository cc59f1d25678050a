// The memory node and its two zones: the buddy free areas, the per-CPU page
// lists, the pageblock migrate-type bitmap, the watermarks and the page
// counters. One node (0) with Normal (all directly mapped RAM) and Movable
// (empty unless "kernelcore=" or "movablecore=" carve it off the top).
//
// Locking: the free areas, the per-CPU lists and the counters are changed
// only with interrupts masked (that also keeps interrupt handlers that free
// pages out); the watermarks are recomputed under the zone-list lock.
#pragma once
#include <veska/gfp.h>
#include <veska/list.h>
#include <veska/mm_types.h>
#include <veska/wait.h>

constexpr int MAX_ORDER = 11;  // orders 0 to 10
constexpr int PAGEBLOCK_ORDER = 10;
constexpr unsigned long PAGEBLOCK_PAGES = 1ul << PAGEBLOCK_ORDER;

enum zone_type : int { ZONE_NORMAL, ZONE_MOVABLE, MAX_NR_ZONES };

enum migratetype : int {
  MIGRATE_UNMOVABLE,
  MIGRATE_MOVABLE,
  MIGRATE_RECLAIMABLE,
  MIGRATE_HIGHATOMIC,
  MIGRATE_TYPES,
};
constexpr int MIGRATE_PCPTYPES = 3;

// The 33 page counters, kept per zone and system-wide; their names are the
// /proc/vmstat names.
enum zone_stat_item : int {
  NR_FREE_PAGES,
  NR_ALLOC_BATCH,
  NR_INACTIVE_ANON,
  NR_ACTIVE_ANON,
  NR_INACTIVE_FILE,
  NR_ACTIVE_FILE,
  NR_UNEVICTABLE,
  NR_MLOCK,
  NR_ANON_PAGES,
  NR_FILE_MAPPED,
  NR_FILE_PAGES,
  NR_FILE_DIRTY,
  NR_WRITEBACK,
  NR_SLAB_RECLAIMABLE,
  NR_SLAB_UNRECLAIMABLE,
  NR_PAGETABLE,
  NR_KERNEL_STACK,
  NR_UNSTABLE_NFS,
  NR_BOUNCE,
  NR_VMSCAN_WRITE,
  NR_VMSCAN_IMMEDIATE,
  NR_WRITEBACK_TEMP,
  NR_ISOLATED_ANON,
  NR_ISOLATED_FILE,
  NR_SHMEM,
  NR_DIRTIED,
  NR_WRITTEN,
  NR_PAGES_SCANNED,
  WORKINGSET_REFAULT,
  WORKINGSET_ACTIVATE,
  WORKINGSET_NODERECLAIM,
  NR_ANON_TRANSPARENT_HUGEPAGES,
  NR_FREE_CMA_PAGES,
  NR_VM_ZONE_STAT_ITEMS,
};
static_assert(NR_VM_ZONE_STAT_ITEMS == 33);
extern const char *const vmstat_names[NR_VM_ZONE_STAT_ITEMS];

enum zone_watermarks : int { WMARK_MIN, WMARK_LOW, WMARK_HIGH, NR_WMARK };

// Zone flag bits.
constexpr unsigned ZONE_FAIR_DEPLETED = 5;

struct free_area {
  list_head free_list[MIGRATE_TYPES];
  u32 nr_free;
};

// Per zone and CPU: single pages kept off the buddy lists.
struct pcp_set {
  u32 count;
  u32 high;   // when count reaches it, batch pages go back
  u32 batch;  // pages moved to or from the buddy lists at once
  list_head lists[MIGRATE_PCPTYPES];
};
#if !defined(VESKA_HOST)
static_assert(sizeof(pcp_set) == 36);
#endif

enum lru_list : int { LRU_INACTIVE_ANON, LRU_ACTIVE_ANON, LRU_INACTIVE_FILE, LRU_ACTIVE_FILE, LRU_UNEVICTABLE, NR_LRU_LISTS };

struct lruvec {
  list_head lists[NR_LRU_LISTS];
  u32 recent_rotated[2];
  u32 recent_scanned[2];
};

struct pgdat;

struct zone {
  u32 watermark[NR_WMARK];
  u32 nr_reserved_highatomic;
  s32 lowmem_reserve[MAX_NR_ZONES];
  u32 inactive_ratio;
  pgdat *zone_pgdat;
  pcp_set *pageset;
  u32 dirty_balance_reserve;
  u32 *pageblock_flags;
  u32 zone_start_pfn;
  u32 managed_pages;
  u32 spanned_pages;
  u32 present_pages;
  const char *name;
  waitqueue_head *wait_table;
  u32 wait_table_hash_nr_entries;
  u32 wait_table_bits;
  free_area free_area[MAX_ORDER];
  unsigned long flags;
  lruvec lruvec;
  u32 inactive_age;
  u32 percpu_drift_mark;
  s32 vm_stat[NR_VM_ZONE_STAT_ITEMS];
};

struct zoneref {
  zone *zone;
  int zone_idx;
};

struct zonelist {
  zoneref _zonerefs[MAX_NR_ZONES + 1];  // ends with a null zone
};

struct bootmem_node_rec;
struct task_struct;

struct pgdat {
  zone node_zones[MAX_NR_ZONES];
  zonelist node_zonelist;
  int nr_zones;
  page *node_mem_map;
  bootmem_node_rec *bdata;
  u32 node_start_pfn;
  u32 node_present_pages;
  u32 node_spanned_pages;
  int node_id;
  waitqueue_head kswapd_wait;
  waitqueue_head pfmemalloc_wait;
  task_struct *kswapd;
  int kswapd_max_order;
  int classzone_idx;
};

extern pgdat contig_page_data;
#define NODE_DATA(nid) (&contig_page_data)

static inline int zone_idx(const zone *z) { return (int)(z - z->zone_pgdat->node_zones); }
static inline bool populated_zone(const zone *z) { return z->present_pages != 0; }
static inline bool zone_spans_pfn(const zone *z, unsigned long pfn) {
  return pfn >= z->zone_start_pfn && pfn < z->zone_start_pfn + z->spanned_pages;
}

// Counters: every change goes to the zone's copy and the system-wide one.
extern s32 vm_stat[NR_VM_ZONE_STAT_ITEMS];
static inline void __mod_zone_page_state(zone *z, zone_stat_item item, long delta) {
  z->vm_stat[item] += (s32)delta;
  vm_stat[item] += (s32)delta;
}
void mod_zone_page_state(zone *z, zone_stat_item item, long delta);
static inline long zone_page_state(const zone *z, zone_stat_item item) { return z->vm_stat[item]; }
static inline long global_page_state(zone_stat_item item) { return vm_stat[item]; }

// Walking the node's zones and its fallback list.
pgdat *pgdat_first();
pgdat *pgdat_next(pgdat *p);
zone *zone_next(zone *z);
zoneref *zonelist_next_zone(zoneref *z, int highest_zoneidx, const void *nodes);
#define for_each_zone(z) for (z = contig_page_data.node_zones; z; z = zone_next(z))
#define for_each_populated_zone(z) \
  for (z = contig_page_data.node_zones; z; z = zone_next(z)) if (populated_zone(z))

static inline zonelist *node_zonelist(int nid, gfp_t) { return &NODE_DATA(nid)->node_zonelist; }

// Whether 1024-page blocks are sorted by migrate type (off with fewer than
// 4096 pages).
extern bool page_group_by_mobility_disabled;
static inline int gfpflags_to_migratetype(gfp_t flags) {
  return page_group_by_mobility_disabled ? MIGRATE_UNMOVABLE : (int)((flags >> 3) & 3);
}
