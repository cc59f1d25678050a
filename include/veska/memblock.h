// Boot memory regions: two sorted, non-overlapping, coalesced arrays of
// physical ranges, "memory" (RAM) and "reserved" (taken), and a top-down
// finder over what is in the first and not in the second. Start-up only,
// on the boot processor before interrupts exist: no locking.
#pragma once
#include <veska/types.h>

constexpr unsigned MEMBLOCK_HOTPLUG = 0x1, MEMBLOCK_MIRROR = 0x2;
constexpr int MAX_NUMNODES = 1;
constexpr int NUMA_NO_NODE = -1;
constexpr unsigned INIT_MEMBLOCK_REGIONS = 128;
constexpr phys_addr_t MEMBLOCK_ALLOC_ANYWHERE = 0xffffffffu;

struct memblock_region_rec {
  phys_addr_t base;
  phys_addr_t size;
  u32 flags;
  s32 node;
};

struct memblock_region_array {
  u32 count;
  u32 capacity;
  phys_addr_t total_size;
  memblock_region_rec *regions;
  const char *name;
};

struct memblock_state {
  phys_addr_t current_limit;
  memblock_region_array memory;
  memblock_region_array reserved;
};
extern memblock_state memblock;
extern bool memblock_debug;

int memblock_add_node_range(phys_addr_t base, phys_addr_t size, int node);
int memblock_add(phys_addr_t base, phys_addr_t size);
int memblock_reserve(phys_addr_t base, phys_addr_t size);
int memblock_remove_memory_range(phys_addr_t base, phys_addr_t size);
int memblock_free(phys_addr_t base, phys_addr_t size);
void __memblock_free_early(phys_addr_t base, phys_addr_t size);
void __memblock_free_late(phys_addr_t base, phys_addr_t size);
int memblock_node_assign(phys_addr_t base, phys_addr_t size, memblock_region_array *array, int node);
int memblock_hotplug_flag_set(phys_addr_t base, phys_addr_t size);
int memblock_hotplug_flag_clear(phys_addr_t base, phys_addr_t size);
int memblock_mirror_flag_set(phys_addr_t base, phys_addr_t size);
void memblock_memory_trim_to_align(phys_addr_t align);
void memblock_memory_limit_enforce(phys_addr_t limit);
void memblock_limit_set(phys_addr_t limit);
phys_addr_t memblock_limit_get();
void memblock_resize_allow();
phys_addr_t memblock_memory_array_location(phys_addr_t *addr);
phys_addr_t memblock_reserved_array_location(phys_addr_t *addr);

phys_addr_t memblock_find_free_top_down(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end,
                                        int node, u32 flags);
phys_addr_t memblock_find_free_with_fallback(phys_addr_t start, phys_addr_t end, phys_addr_t size,
                                             phys_addr_t align);
phys_addr_t memblock_alloc_in_range_node(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end,
                                         int node, u32 flags);
phys_addr_t memblock_alloc_in_range(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end,
                                    u32 flags);
phys_addr_t memblock_alloc_on_node(phys_addr_t size, phys_addr_t align, int node);
phys_addr_t memblock_alloc_below(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr);
phys_addr_t memblock_alloc_below_or_panic(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr);
phys_addr_t memblock_alloc_or_panic(phys_addr_t size, phys_addr_t align);
phys_addr_t memblock_alloc_node_or_any(phys_addr_t size, phys_addr_t align, int node);
void *memblock_virt_alloc_try_nid_nopanic(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                          phys_addr_t max_addr, int node);
void *memblock_virt_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr, phys_addr_t max_addr,
                                  int node);

phys_addr_t memblock_memory_total();
phys_addr_t memblock_memory_below_pfn(unsigned long limit_pfn);
phys_addr_t memblock_ram_start();
phys_addr_t memblock_ram_end();
bool memblock_addr_is_memory(phys_addr_t addr);
bool memblock_addr_is_reserved(phys_addr_t addr);
bool memblock_range_is_memory(phys_addr_t base, phys_addr_t size);
bool memblock_range_is_reserved(phys_addr_t base, phys_addr_t size);
int memblock_pfn_node_lookup(unsigned long pfn, unsigned long *start_pfn, unsigned long *end_pfn);

// Cursors start at -1 (pfn ranges), 0 / all-ones (free ranges, forward /
// reverse) and 0 (reserved ranges); each ends by setting its final value.
void memblock_pfn_range_next(int *idx, int node, unsigned long *out_start_pfn, unsigned long *out_end_pfn,
                             int *out_node);
void memblock_free_range_next(u64 *idx, int node, u32 flags, phys_addr_t *out_start, phys_addr_t *out_end,
                              int *out_node);
void memblock_free_range_prev(u64 *idx, int node, u32 flags, phys_addr_t *out_start, phys_addr_t *out_end,
                              int *out_node);
void memblock_reserved_range_next(u64 *idx, phys_addr_t *out_base, phys_addr_t *out_last);

#define for_each_mem_pfn_range(i, nid, p_start, p_end, p_nid)                   \
  for (i = -1, memblock_pfn_range_next(&i, nid, p_start, p_end, p_nid); i >= 0; \
       memblock_pfn_range_next(&i, nid, p_start, p_end, p_nid))

void memblock_config_dump();
int memblock_option(char *value);
