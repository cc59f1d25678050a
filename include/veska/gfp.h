// The allocation-flag word every page, slab and vmalloc request carries: the
// zone and migrate type it may be served from and how hard the allocator may
// try (sleep, reclaim, dip into the reserves).
#pragma once
#include <veska/types.h>

constexpr gfp_t gfp_dma = 0x1;             // DMA zone (Normal here)
constexpr gfp_t gfp_highmem = 0x2;         // with gfp_movable: the Movable zone
constexpr gfp_t gfp_dma32 = 0x4;           // 32-bit DMA zone (Normal here)
constexpr gfp_t gfp_movable = 0x8;         // migrate type movable
constexpr gfp_t gfp_reclaimable = 0x10;    // migrate type reclaimable
constexpr gfp_t gfp_high = 0x20;           // may use half of the min watermark
constexpr gfp_t gfp_io = 0x40;             // may start physical I/O
constexpr gfp_t gfp_fs = 0x80;             // may call into file systems
constexpr gfp_t gfp_cold = 0x100;          // a cache-cold page
constexpr gfp_t gfp_nowarn = 0x200;        // no failure report
constexpr gfp_t gfp_repeat = 0x400;        // retry until 2^order pages were reclaimed
constexpr gfp_t gfp_nofail = 0x800;        // never fail
constexpr gfp_t gfp_noretry = 0x1000;      // no retry after reclaim
constexpr gfp_t gfp_memalloc = 0x2000;     // may use every reserve
constexpr gfp_t gfp_comp = 0x4000;         // make a compound block
constexpr gfp_t gfp_zero = 0x8000;         // zero the memory
constexpr gfp_t gfp_nomemalloc = 0x10000;  // never the emergency reserves
constexpr gfp_t gfp_hardwall = 0x20000;
constexpr gfp_t gfp_thisnode = 0x40000;
constexpr gfp_t gfp_atomic_bit = 0x80000;  // the caller cannot sleep
constexpr gfp_t gfp_noaccount = 0x100000;
constexpr gfp_t gfp_notrack = 0x200000;
constexpr gfp_t gfp_direct_reclaim = 0x400000;  // may reclaim itself, and so sleep
constexpr gfp_t gfp_other_node = 0x800000;
constexpr gfp_t gfp_write = 0x1000000;
constexpr gfp_t gfp_kswapd_reclaim = 0x2000000;

constexpr gfp_t gfp_kernel = 0x24000c0;
constexpr gfp_t gfp_atomic = 0x2080020;
constexpr gfp_t gfp_nowait = 0x2000000;

static_assert(gfp_kernel == (gfp_direct_reclaim | gfp_kswapd_reclaim | gfp_io | gfp_fs));
static_assert(gfp_atomic == (gfp_high | gfp_atomic_bit | gfp_kswapd_reclaim));

// The same values under the spelling the library's callers use.
#define __GFP_NOWARN 0x200u
#define __GFP_ZERO 0x8000u
#define __GFP_DIRECT_RECLAIM 0x400000u
#define GFP_ATOMIC 0x2080020u
#define GFP_KERNEL 0x24000c0u
#define GFP_NOWAIT 0x2000000u

static inline bool gfpflags_allow_blocking(gfp_t flags) { return flags & gfp_direct_reclaim; }

// Applied to every page request: no reclaim, I/O or file-system calls until
// the init thread begins its start-up work, then every bit.
constexpr gfp_t gfp_boot_mask = 0x1bfff3f;
constexpr gfp_t gfp_all_mask = 0x3ffffff;
extern gfp_t gfp_allowed_mask;

// Movable when both gfp_movable and gfp_highmem are set (the zone table is
// the single bit 0x400 indexed by the low four flag bits), else Normal.
static inline int gfp_zone(gfp_t flags) { return (0x400u >> (flags & 0xf)) & 1; }
