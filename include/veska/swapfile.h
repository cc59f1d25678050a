// Swap: areas on block devices and regular files (mm/swapfile.cpp), the
// per-slot counts and slot allocation (mm/swap_slots.cpp), the swap cache
// with swap-in readahead (mm/swap_state.cpp) and the page I/O
// (mm/page_io.cpp).
//
// A swap entry names one page-sized slot of one area: the slot number in
// bits 0-24, the area's index in bits 25-29; 0 is no entry. A page-table
// entry holds it as (type << 8) | (offset << 13), which keeps the present,
// global and valid bits clear; a shared-memory page-cache slot holds it in
// the tree's exceptional form (value << 2) | 2.
//
// Locking: each area's lock, the available list's and the table's are
// spin locks, which on this one processor mask interrupts; the swapon
// mutex is held across enabling, /proc/swaps and swapoff's teardown.
#pragma once
#include <veska/fs.h>
#include <veska/list.h>
#include <veska/mm.h>
#include <veska/mutex.h>
#include <veska/plist.h>
#include <veska/types.h>
#include <veska/workqueue.h>

struct block_device;
struct mm_struct;
struct vm_area_struct;
struct writeback_request;
struct sysinfo_mem;
struct bio;

typedef unsigned long swap_entry;

constexpr int MAX_SWAPFILES = 32;
constexpr unsigned SWP_OFFSET_BITS = 25;
constexpr unsigned long SWP_OFFSET_MASK = (1ul << SWP_OFFSET_BITS) - 1;
// What a page-table entry can carry: 19 bits of slot number.
constexpr unsigned long SWP_PTE_MAX_SLOTS = 1ul << 19;

static inline unsigned swp_type(swap_entry e) { return (unsigned)(e >> SWP_OFFSET_BITS) & 31; }
static inline unsigned long swp_offset(swap_entry e) { return e & SWP_OFFSET_MASK; }
static inline swap_entry swp_entry(unsigned type, unsigned long offset) {
  return ((swap_entry)type << SWP_OFFSET_BITS) | (offset & SWP_OFFSET_MASK);
}
static inline u32 swp_entry_to_pte(swap_entry e) { return (swp_type(e) << 8) | ((u32)swp_offset(e) << 13); }
static inline swap_entry pte_to_swp_entry(u32 pte) { return swp_entry((pte >> 8) & 31, pte >> 13); }
// The page-cache form of a shared-memory file's swapped page.
static inline void *swp_to_radix_entry(swap_entry e) { return (void *)((e << 2) | 2); }
static inline swap_entry radix_to_swp_entry(const void *p) { return (uintptr_t)p >> 2; }

// Area flags.
constexpr unsigned long SWP_USED = 0x1, SWP_WRITEOK = 0x2, SWP_DISCARDABLE = 0x4, SWP_SOLIDSTATE = 0x10,
                        SWP_CONTINUED = 0x20, SWP_BLKDEV = 0x40, SWP_FILE = 0x80, SWP_AREA_DISCARD = 0x100,
                        SWP_PAGE_DISCARD = 0x200, SWP_SCANNING = 0x400;

// swapon flags.
constexpr int SWAP_FLAG_PREFER = 0x8000, SWAP_FLAG_PRIO_MASK = 0x7fff, SWAP_FLAG_DISCARD = 0x10000,
              SWAP_FLAG_DISCARD_ONCE = 0x20000, SWAP_FLAG_DISCARD_PAGES = 0x40000;
constexpr int SWAP_FLAGS_VALID = 0x7ffff;

// Count bytes of the swap map.
constexpr u8 SWAP_MAP_MAX = 0x3e, SWAP_MAP_BAD = 0x3f, SWAP_HAS_CACHE = 0x40, COUNT_CONTINUED = 0x80,
             SWAP_MAP_SHMEM = 0xbf, SWAP_CONT_MAX = 0x7f;
// A swap-map page heading a continuation list has this private word.
constexpr unsigned long SWAP_CONT_MARK = 0x20;

constexpr unsigned SWAPFILE_CLUSTER = 256;
constexpr unsigned CLUSTER_FLAG_FREE = 1, CLUSTER_FLAG_NEXT_NULL = 2;

// One word per 256 slots: data in bits 8-31, flags in bits 0-7.
struct swap_cluster {
  u32 word;
};
static_assert(sizeof(swap_cluster) == 4);

struct swap_cluster_list {
  swap_cluster head, tail;
};

struct swap_cpu_cluster {
  swap_cluster index;
  unsigned next;
};

struct swap_extent {
  list_head list;
  u32 start_page;
  u32 nr_pages;
  u64 start_block;
};

struct swap_info {
  unsigned long flags;
  s16 prio;
  plist_node list;
  plist_node avail_list;
  s8 type;
  u32 max;
  u8 *swap_map;
  swap_cluster *cluster_info;
  swap_cluster_list free_clusters;
  u32 lowest_bit, highest_bit;
  u32 pages;
  u32 inuse_pages;
  u32 cluster_next, cluster_nr;
  swap_cpu_cluster *percpu_cluster;
  swap_extent *curr_swap_extent;
  swap_extent first_swap_extent;
  block_device *bdev;
  file *swap_file;
  u32 old_block_size;
  work_item discard_work;
  swap_cluster_list discard_clusters;
};

// Global state (mm/swapfile.cpp).
extern swap_info *swap_areas[MAX_SWAPFILES];
extern int swap_area_count;
extern long swap_free_slots;   // atomic: free slots of writable areas
extern long swap_total_slots;  // usable slots of writable areas
extern plist_head swap_active_head, swap_avail_head;
extern mutex swapon_mutex;
// Address spaces that may hold swap entries; the head stands for the
// kernel's own.
extern list_head swap_mmlist;

static inline bool vm_swap_full() { return swap_free_slots * 2 < swap_total_slots; }

// Areas, swapon and swapoff (mm/swapfile.cpp).
extern "C" long sys_swapon(u32 specialfile, int swap_flags);
extern "C" long sys_swapoff(u32 specialfile);
void swap_fill_sysinfo(sysinfo_mem *info);
int swap_extent_add(swap_info *si, unsigned long start_page, unsigned long nr_pages, u64 start_block);
u64 swap_page_sector(page *p, block_device **bdev);
void swap_extents_destroy(swap_info *si);
int swap_area_unuse(unsigned type);
swap_info *page_swap_area(page *p);
address_space *__page_file_mapping(page *p);
unsigned long __page_file_index(page *p);
void swap_mmlist_add(mm_struct *mm, mm_struct *after);
// The enable and the shared-area lookup for swapon and swapoff.
void swap_area_enable(swap_info *si, int prio, u8 *swap_map, swap_cluster *cluster_info);

// Slots and counts (mm/swap_slots.cpp).
swap_entry swap_slot_alloc();
int swap_dup(swap_entry e);
void swap_release(swap_entry e);
int swapcache_claim(swap_entry e);
void swapcache_release(swap_entry e);
int swap_shmem_claim(swap_entry e);
int swap_release_and_cache(swap_entry e);
int page_swap_refs(page *p);
bool swap_page_reuse(page *p);
int swap_page_try_free(page *p);
int swap_continuation_add(swap_entry e, gfp_t gfp);
swap_info *swap_area_get_checked(swap_entry e);
u8 swap_map_put(swap_info *si, swap_entry e, u8 usage);
void swap_discard_scheduled(swap_info *si);
void swap_discard_work(work_item *w);
void swap_cluster_list_add_tail(swap_info *si, swap_cluster_list *l, unsigned idx);
// The whole count of a slot, continuation digits included.
unsigned long swap_slot_count(swap_info *si, unsigned long offset);
void swap_continuation_free(swap_info *si);

// The swap cache (mm/swap_state.cpp).
extern address_space swapper_spaces[MAX_SWAPFILES];
static inline address_space *swap_address_space(swap_entry e) { return &swapper_spaces[swp_type(e)]; }
extern int swap_readahead_hits;
extern unsigned long swap_readahead_prev_offset;
extern int swap_readahead_last_window;
int __swapcache_add(page *p, swap_entry e);
int swapcache_add(page *p, swap_entry e, gfp_t gfp);
void __swapcache_delete(page *p);
void swapcache_delete(page *p);
int swapcache_add_new(page *p);
page *swapcache_lookup(swap_entry e);
void swapcache_free_pages(page **pages, int n);
page *__swapcache_read_async(swap_entry e, gfp_t gfp, vm_area_struct *m, unsigned long addr, bool *created);
page *swapcache_read_async(swap_entry e, gfp_t gfp, vm_area_struct *m, unsigned long addr);
page *swap_readahead(swap_entry e, gfp_t gfp, vm_area_struct *m, unsigned long addr);
unsigned long swapcache_total_pages();
void swapcache_show_info();

// Page I/O (mm/page_io.cpp).
int swap_writepage(page *p, writeback_request *wbc);
int __swap_writepage(page *p, writeback_request *wbc, void (*end_io)(bio *b));
int swap_readpage(page *p);
int swap_set_page_dirty(page *p);
int swapfile_map_extents(swap_info *si, file *f, u64 *span);
void swap_write_end_io(bio *b);
void swap_read_end_io(bio *b);

// Swap-in at a fault (mm/memory.cpp).
int fault_swap_in(mm_struct *mm, vm_area_struct *m, unsigned long addr, u32 *slot, unsigned flags, u32 e);
