// Offsets and constants that the page allocator's assembly fast paths
// (page-fast.S) read; page-fast-layout.cpp checks each against the C
// records, so a layout change fails the build instead of the allocator.
#pragma once

#define PAGE_FLAGS 0
#define PAGE_MAPPING 4
#define PAGE_INDEX 8
#define PAGE_MAPCOUNT 12
#define PAGE_COUNT 16
#define PAGE_LRU 20
#define PAGE_PRIVATE 28
#define PAGE_RECORD_SHIFT 5  // the page record is 32 bytes
#define PAGE_ZONE_SHIFT 31   // the zone index in the flag word
#define PAGE_FLAG_BITS 21    // the flags the allocation checks look at
#define PAGE_FLAGS_CHECK_AT_FREE_HI 0x18
#define PAGE_FLAGS_CHECK_AT_FREE_LO 0xbce1

#define ZONE_WATERMARK_LOW 4
#define ZONE_NR_RESERVED_HIGHATOMIC 12
#define ZONE_LOWMEM_RESERVE 16
#define ZONE_PAGESET 32
#define ZONE_PAGEBLOCK_FLAGS 40
#define ZONE_START_PFN 44
#define ZONE_FLAGS_LOW_BYTE 475  // big-endian: the flag word's bits 7..0
#define ZONE_FAIR_DEPLETED_BIT 0x20
#define ZONE_NR_FREE_PAGES 540
#define ZONE_NR_ALLOC_BATCH 544
#define VM_STAT_NR_ALLOC_BATCH 4

#define PCP_COUNT 0
#define PCP_HIGH 4
#define PCP_LISTS 12
#define PCP_LIST_SHIFT 3  // list heads are 8 bytes
#define PCP_TYPES 3
#define MIGRATE_MOVABLE_TYPE 1

#define ZONEREF_ZONE 0
#define ZONEREF_IDX 4

#define PAGEBLOCK_SHIFT 10
#define GFP_ZERO_OR_COLD 0x8100
