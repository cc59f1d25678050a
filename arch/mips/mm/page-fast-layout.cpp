// The record layouts the assembly fast paths of the page allocator rely on.
#include <veska/gfp.h>
#include <veska/mm.h>
#include <veska/mmzone.h>
#include <veska/page-flags.h>
#include <stddef.h>

#include "page-fast.h"

// Ties the numbers used by the assembly to the C records at compile time; it adds no code or data
// to the kernel. The checks go from page through zone, pcp_set and zoneref to a few flag and order
// values. When one fails, page-fast.h and the assembly that builds on the value have to follow the
// new layout.
static_assert(offsetof(page, flags) == PAGE_FLAGS);
static_assert(offsetof(page, mapping) == PAGE_MAPPING);
static_assert(offsetof(page, index) == PAGE_INDEX);
static_assert(offsetof(page, _mapcount) == PAGE_MAPCOUNT);
static_assert(offsetof(page, _count) == PAGE_COUNT);
static_assert(offsetof(page, lru) == PAGE_LRU);
static_assert(offsetof(page, private_data) == PAGE_PRIVATE);
static_assert(sizeof(page) == 1u << PAGE_RECORD_SHIFT);
static_assert(ZONE_FLAG_SHIFT == PAGE_ZONE_SHIFT);
// The mask has to be one unbroken run from bit 0, here 0x1fffff, because the header gives only its
// width of 21 bits.
static_assert(PAGE_FLAGS_CHECK_AT_PREP == (1u << PAGE_FLAG_BITS) - 1);
static_assert(PAGE_FLAGS_CHECK_AT_FREE == (PAGE_FLAGS_CHECK_AT_FREE_HI << 16 | PAGE_FLAGS_CHECK_AT_FREE_LO));

static_assert(offsetof(zone, watermark) + 4 * WMARK_LOW == ZONE_WATERMARK_LOW);
static_assert(offsetof(zone, nr_reserved_highatomic) == ZONE_NR_RESERVED_HIGHATOMIC);
static_assert(offsetof(zone, lowmem_reserve) == ZONE_LOWMEM_RESERVE);
static_assert(offsetof(zone, pageset) == ZONE_PAGESET);
static_assert(offsetof(zone, pageblock_flags) == ZONE_PAGEBLOCK_FLAGS);
static_assert(offsetof(zone, zone_start_pfn) == ZONE_START_PFN);
// In a big-endian word the lowest eight bits lie in the last byte: a four-byte word at 472 has
// them at 472 + 4 - 1 = 475.
static_assert(offsetof(zone, flags) + sizeof(unsigned long) - 1 == ZONE_FLAGS_LOW_BYTE);
static_assert(1u << ZONE_FAIR_DEPLETED == ZONE_FAIR_DEPLETED_BIT);
static_assert(offsetof(zone, vm_stat) + 4 * NR_FREE_PAGES == ZONE_NR_FREE_PAGES);
static_assert(offsetof(zone, vm_stat) + 4 * NR_ALLOC_BATCH == ZONE_NR_ALLOC_BATCH);
static_assert(4 * NR_ALLOC_BATCH == VM_STAT_NR_ALLOC_BATCH);

static_assert(offsetof(pcp_set, count) == PCP_COUNT);
static_assert(offsetof(pcp_set, high) == PCP_HIGH);
static_assert(offsetof(pcp_set, lists) == PCP_LISTS);
static_assert(sizeof(list_head) == 1u << PCP_LIST_SHIFT);
static_assert(MIGRATE_PCPTYPES == PCP_TYPES && MIGRATE_MOVABLE == MIGRATE_MOVABLE_TYPE);

static_assert(offsetof(zoneref, zone) == ZONEREF_ZONE && offsetof(zoneref, zone_idx) == ZONEREF_IDX);
static_assert(sizeof(zoneref) == 8 && MAX_NR_ZONES == 2);

static_assert(PAGEBLOCK_ORDER == PAGEBLOCK_SHIFT);
static_assert((gfp_zero | gfp_cold) == GFP_ZERO_OR_COLD);
// page-fast.S also computes gfp_zone ((0x400 >> (flags & 0xf)) & 1) and
// gfpflags_to_migratetype (flag bits 3-4) itself.
static_assert(sizeof(page_group_by_mobility_disabled) == 1);
