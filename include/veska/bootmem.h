// The boot-time bitmap allocator: one bit per page frame of the node's
// directly mapped memory (1 = reserved or allocated), serving every start-up
// allocation until its free pages go to the page allocator. Start-up only,
// on the boot processor before interrupts exist: no locking.
#pragma once
#include <veska/list.h>
#include <veska/types.h>

struct bootmem_node_rec {
  unsigned long node_min_pfn;   // first frame covered
  unsigned long node_low_pfn;   // one past the last
  unsigned long *node_bootmem_map;  // none once released
  unsigned long last_end_off;   // byte offset of the end of the last allocation
  unsigned long hint_idx;       // where the next search starts
  list_head list;               // sorted by first frame
};
extern bootmem_node_rec bootmem_node_data[1];
// Set once the architecture has reserved in boot memory what the
// memory-block allocator holds reserved; until then allocations also keep
// clear of the memory-block reservations.
extern bool bootmem_memblock_reservations_copied;

constexpr int BOOTMEM_EXCLUSIVE = 0x1;
// Goal most start-up users pass: above the first 16 MiB.
constexpr unsigned long BOOTMEM_GOAL_16M = 0x1000000;

extern unsigned long min_low_pfn, max_low_pfn, max_pfn;

unsigned long bootmem_node_init(int node, unsigned long freepfn, unsigned long startpfn, unsigned long endpfn);
unsigned long bootmem_init_node0(unsigned long start, unsigned long pages);
unsigned long bootmem_map_pages(unsigned long pages);
void bootmem_free_range(unsigned long addr, unsigned long size);
void bootmem_node_free_range(int node, unsigned long addr, unsigned long size);
int bootmem_reserve_range(unsigned long addr, unsigned long size, int flags);
int bootmem_node_reserve_range(int node, unsigned long addr, unsigned long size, int flags);
void bootmem_free_late(unsigned long addr, unsigned long size);
void *bootmem_alloc_try(unsigned long size, unsigned long align, unsigned long goal);
void *bootmem_alloc_or_panic(unsigned long size, unsigned long align, unsigned long goal);
void *bootmem_alloc_uncleared_try(unsigned long size, unsigned long align, unsigned long goal);
void *bootmem_alloc_low_try(unsigned long size, unsigned long align, unsigned long goal);
void *bootmem_alloc_low_or_panic(unsigned long size, unsigned long align, unsigned long goal);
void *bootmem_node_alloc_try(int node, unsigned long size, unsigned long align, unsigned long goal);
void *bootmem_node_alloc_or_panic(int node, unsigned long size, unsigned long align, unsigned long goal);
void *bootmem_node_alloc_uncleared_or_panic(int node, unsigned long size, unsigned long align, unsigned long goal);
void *bootmem_node_alloc_high_or_panic(int node, unsigned long size, unsigned long align, unsigned long goal);
void *bootmem_node_alloc_low_or_panic(int node, unsigned long size, unsigned long align, unsigned long goal);
unsigned long bootmem_release_all();
// Whether the bitmap still exists (boot memory can still be allocated).
bool bootmem_available();
int bootmem_debug_option(char *value);
