// The page cache: each file's address_space maps page indexes to the pages
// holding its data (or to shadow entries of evicted pages), with the page
// lock and bit waits, lookups, the generic read/write/fault paths of
// page-cache file systems, readahead and truncation.
//
// Locking: every change of a mapping's tree, counts and tags happens with
// interrupts masked (the tree lock of a uniprocessor), since write-back
// completions change tags from interrupt handlers. Lookups take no lock and
// confirm what they found by re-reading the slot after taking a reference.
#pragma once
#include <veska/bug.h>
#include <veska/fs.h>
#include <veska/mm.h>
#include <veska/mm_struct.h>
#include <veska/radix-tree.h>

struct backing_dev;

// The random-access hint of an open file.
#ifndef FMODE_RANDOM
#define FMODE_RANDOM 0x1000u
#endif
struct vm_fault_request;

// Flags word of an address_space above the allocation flags.
constexpr unsigned AS_EIO = 26, AS_ENOSPC = 27, AS_UNEVICTABLE = 29, AS_EXITING = 30;
constexpr unsigned long AS_GFP_MASK = (1ul << 26) - 1;

static inline gfp_t mapping_gfp_mask(const address_space *m) { return (gfp_t)(m->flags & AS_GFP_MASK); }
static inline void mapping_set_gfp_mask(address_space *m, gfp_t gfp) {
  m->flags = (m->flags & ~AS_GFP_MASK) | (gfp & AS_GFP_MASK);
}
static inline void mapping_set_unevictable(address_space *m) {
  __atomic_fetch_or(&m->flags, 1ul << AS_UNEVICTABLE, __ATOMIC_RELAXED);
}
static inline bool mapping_unevictable(const address_space *m) { return m->flags & (1ul << AS_UNEVICTABLE); }
static inline void mapping_set_exiting(address_space *m) {
  __atomic_fetch_or(&m->flags, 1ul << AS_EXITING, __ATOMIC_RELAXED);
}
static inline bool mapping_exiting(const address_space *m) { return m->flags & (1ul << AS_EXITING); }
// Records a write-back error for the next fsync or msync to report.
static inline void mapping_set_error(address_space *m, int err) {
  if (!err) return;
  __atomic_fetch_or(&m->flags, 1ul << (err == -ENOSPC ? AS_ENOSPC : AS_EIO), __ATOMIC_RELAXED);
}
static inline bool mapping_mapped(const address_space *m) { return m->i_mmap.top_node != nullptr; }
static inline bool mapping_writably_mapped(const address_space *m) {
  return __atomic_load_n(&m->i_mmap_writable, __ATOMIC_RELAXED) > 0;
}
[[nodiscard]] int mapping_check_errors(address_space *m);

// Tags of the page tree.
constexpr unsigned PAGECACHE_TAG_DIRTY = 0, PAGECACHE_TAG_WRITEBACK = 1, PAGECACHE_TAG_TOWRITE = 2;

// Exceptional slot values (shadow entries of evicted pages, swap entries).
constexpr uintptr_t RADIX_TREE_EXCEPTIONAL_ENTRY = 2;
static inline bool radix_tree_exceptional_entry(const void *e) {
  return (uintptr_t)e & RADIX_TREE_EXCEPTIONAL_ENTRY;
}
// The count word of a page-cache tree leaf: pages in bits 0-6, shadow
// entries above, so that a node holding only shadows is told apart from
// one holding pages without looking at its 64 slots. A node's count is 0
// exactly when it is empty, which is what the tree frees by.
constexpr unsigned RADIX_TREE_COUNT_SHIFT = 7;
constexpr unsigned RADIX_TREE_COUNT_MASK = (1u << RADIX_TREE_COUNT_SHIFT) - 1;
constexpr unsigned RADIX_TREE_SHADOW_UNIT = 1u << RADIX_TREE_COUNT_SHIFT;
static inline unsigned workingset_node_pages(const radix_tree_node *node) {
  return node->count & RADIX_TREE_COUNT_MASK;
}
static inline unsigned workingset_node_shadows(const radix_tree_node *node) {
  return node->count >> RADIX_TREE_COUNT_SHIFT;
}
// The tree lock is held for all four.
static inline void workingset_node_pages_inc(radix_tree_node *node) { node->count++; }
static inline void workingset_node_pages_dec(radix_tree_node *node) {
  BUG_ON(!workingset_node_pages(node));
  node->count--;
}
static inline void workingset_node_shadows_inc(radix_tree_node *node) {
  node->count += RADIX_TREE_SHADOW_UNIT;
}
static inline void workingset_node_shadows_dec(radix_tree_node *node) {
  BUG_ON(!workingset_node_shadows(node));
  node->count -= RADIX_TREE_SHADOW_UNIT;
}

// Flags of pagecache_get_page.
constexpr int FGP_ACCESSED = 1, FGP_LOCK = 2, FGP_CREAT = 4, FGP_WRITE = 8, FGP_NOFS = 16, FGP_NOWAIT = 32;
// A readpage result: the page went away under it; the caller looks again.
constexpr int AOP_TRUNCATED_PAGE = 0x80001;
// A writepage result: the page was kept (still locked), not written.
constexpr int AOP_WRITEPAGE_ACTIVATE = 0x80000;
// write_begin flag: the copy source cannot fault (kernel or page vector).
constexpr unsigned AOP_FLAG_UNINTERRUPTIBLE = 1, AOP_FLAG_NOFS = 4;

static inline loff_t page_offset(const page *p) { return (loff_t)p->index << PAGE_SHIFT; }

// Page lock and bit waits.
waitqueue_head *page_waitqueue(page *p);
void wait_on_page_bit(page *p, int bit);
[[nodiscard]] int wait_on_page_bit_killable(page *p, int bit);
[[nodiscard]] int wait_on_page_bit_killable_timeout(page *p, int bit, unsigned long timeout);
void __lock_page(page *p);
[[nodiscard]] int __lock_page_killable(page *p);
[[nodiscard]] int fault_lock_page_or_retry(page *p, mm_struct *mm, unsigned flags);
void unlock_page(page *p);
void end_page_writeback(page *p);
void page_endio(page *p, int is_write, int err);
void add_page_wait_queue(page *p, wait_queue_entry *waiter);
static inline bool trylock_page(page *p) { return !test_and_set_page_flag(p, PG_locked); }
static inline void lock_page(page *p) {
  if (!trylock_page(p)) __lock_page(p);
}
[[nodiscard]] static inline int lock_page_killable(page *p) { return trylock_page(p) ? 0 : __lock_page_killable(p); }
static inline void wait_on_page_locked(page *p) {
  if (PageLocked(p)) wait_on_page_bit(p, PG_locked);
}
static inline void wait_on_page_writeback(page *p) {
  if (PageWriteback(p)) wait_on_page_bit(p, PG_writeback);
}

// The page lock as a scope.
class [[nodiscard]] page_lock_guard {
 public:
  explicit page_lock_guard(page *p) : p_(p) { lock_page(p); }
  ~page_lock_guard() { unlock_page(p_); }
  page_lock_guard(const page_lock_guard &) = delete;
  page_lock_guard &operator=(const page_lock_guard &) = delete;

 private:
  page *p_;
};

// Tree changes; the page is locked.
[[nodiscard]] int add_to_page_cache_locked(page *p, address_space *m, unsigned long index, gfp_t gfp);
[[nodiscard]] int add_to_page_cache_lru(page *p, address_space *m, unsigned long index, gfp_t gfp);
void delete_from_page_cache(page *p);
void page_cache_remove_locked(page *p, void *shadow);
[[nodiscard]] int replace_page_cache_page(page *old, page *np, gfp_t gfp);
int try_to_release_page(page *p, gfp_t gfp);

void put_page(page *p);
// What follows a single page's last reference: off its list, then freed.
void put_single_page_last(page *p);
// put_page with the common case inline: a page that is not compound and
// keeps other references.
static __always_inline void put_page_inline(page *p) {
  if (unlikely(PageCompound(p)))
    put_page(p);
  else if (unlikely(put_page_testzero(p)))
    put_single_page_last(p);
}

// A reference on a page found in a slot, unless its count is already 0
// (being freed). One load-linked round on the count: an interrupt taken
// between the load and the store makes the store fail, and the round runs
// again on what the interrupt left.
static __always_inline bool page_cache_get_speculative(page *p) {
#if defined(VESKA_KERNEL) && !defined(VESKA_HOST)
  int c, t;
  __asm__ __volatile__(
      ".set push\n\t"
      ".set noreorder\n\t"
      "1: ll %0, %2\n\t"
      "blez %0, 2f\n\t"
      "addiu %1, %0, 1\n\t"
      "sc %1, %2\n\t"
      "beqz %1, 1b\n\t"
      "nop\n"
      "2:\n\t"
      ".set pop"
      : "=&r"(c), "=&r"(t), "+m"(p->_count)
      :
      : "memory");
  return c > 0;
#else
  int c = __atomic_load_n(&p->_count, __ATOMIC_RELAXED);
  do {
    if (c <= 0) return false;
  } while (!__atomic_compare_exchange_n(&p->_count, &c, c + 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED));
  return true;
#endif
}

// The lookup of a cached read, inline: the plain page at `index` with a
// new reference, or null for everything else (no page, a value entry, a
// tree changing or a page being freed under the reader), which the caller
// hands to the general lookup.
static __always_inline page *find_get_page_hit(address_space *m, unsigned long index) {
  rcu_read_guard g;
  radix_tree_node *node;
  void **slot;
  void *e = radix_tree_walk(&m->page_tree, index, &node, &slot);
  if (!e || ((uintptr_t)e & (RADIX_TREE_INDIRECT_PTR | RADIX_TREE_EXCEPTIONAL_ENTRY))) return nullptr;
  page *p = (page *)e;
  if (!page_cache_get_speculative(p)) return nullptr;
  if (unlikely(*slot != e)) {
    put_page(p);
    return nullptr;
  }
  return p;
}

// Lookups; each page returned carries a new reference.
void *find_get_entry(address_space *m, unsigned long index);
void *find_lock_entry(address_space *m, unsigned long index);
page *pagecache_get_page(address_space *m, unsigned long index, int fgp_flags, gfp_t gfp);
// The lookup with no flags: straight to the entry, so the read path does
// not pay for the locking and creating cases' frame.
static inline page *find_get_page(address_space *m, unsigned long index) {
  void *e = find_get_entry(m, index);
  return radix_tree_exceptional_entry(e) ? nullptr : (page *)e;
}
static inline page *find_lock_page(address_space *m, unsigned long index) {
  return pagecache_get_page(m, index, FGP_LOCK, 0);
}
static inline page *find_or_create_page(address_space *m, unsigned long index, gfp_t gfp) {
  return pagecache_get_page(m, index, FGP_LOCK | FGP_ACCESSED | FGP_CREAT, gfp);
}
unsigned pagecache_lookup_entries(address_space *m, unsigned long start, unsigned count, void **entries,
                                  unsigned long *indices);
unsigned find_get_pages(address_space *m, unsigned long start, unsigned count, page **pages);
unsigned find_get_pages_contig(address_space *m, unsigned long index, unsigned count, page **pages);
unsigned find_get_pages_tag(address_space *m, unsigned long *index, int tag, unsigned count, page **pages);
unsigned long page_cache_next_hole(address_space *m, unsigned long index, unsigned long max_scan);
unsigned long page_cache_prev_hole(address_space *m, unsigned long index, unsigned long max_scan);
typedef int (*page_filler_t)(void *data, page *p);
page *read_cache_page(address_space *m, unsigned long index, page_filler_t filler, void *data);
page *read_cache_page_gfp(address_space *m, unsigned long index, gfp_t gfp);
page *grab_cache_page_write_begin(address_space *m, unsigned long index, unsigned flags);
[[nodiscard]] int pagecache_write_begin(file *f, address_space *m, loff_t pos, unsigned len, unsigned flags,
                                        page **pagep, void **fsdata);
[[nodiscard]] int pagecache_write_end(file *f, address_space *m, loff_t pos, unsigned len, unsigned copied,
                                      page *p, void *fsdata);
// Drops the reference a lookup gave.
void page_cache_release(page *p);
// LRU services (of the LRU code).
void mark_page_accessed(page *p);
void lru_cache_add(page *p);

// Write-back waits.
[[nodiscard]] int filemap_fdatawait_range(address_space *m, loff_t start, loff_t end);
[[nodiscard]] int filemap_fdatawait(address_space *m);
void filemap_wait_all_pages(address_space *m);
[[nodiscard]] int filemap_fdatawrite_range_mode(address_space *m, loff_t start, loff_t end, int sync_mode);
[[nodiscard]] int filemap_fdatawrite(address_space *m);
[[nodiscard]] int filemap_fdatawrite_range(address_space *m, loff_t start, loff_t end);
[[nodiscard]] int filemap_flush(address_space *m);
[[nodiscard]] int filemap_write_and_wait(address_space *m);
[[nodiscard]] int filemap_write_and_wait_range(address_space *m, loff_t start, loff_t end);

// Generic read, write and fault paths.
ssize_t generic_file_read_iter(io_control_block *iocb, iov_iter *iter);
ssize_t generic_write_checks(io_control_block *iocb, iov_iter *from);
ssize_t generic_perform_write(file *f, iov_iter *i, loff_t pos);
ssize_t generic_file_direct_write(io_control_block *iocb, iov_iter *from, loff_t pos);
ssize_t __generic_file_write_iter(io_control_block *iocb, iov_iter *from);
ssize_t generic_file_write_iter(io_control_block *iocb, iov_iter *from);
[[nodiscard]] int generic_file_mmap(file *f, vm_area_struct *vma);
[[nodiscard]] int generic_file_readonly_mmap(file *f, vm_area_struct *vma);
int filemap_fault(vm_area_struct *vma, vm_fault_request *vmf);
void filemap_map_pages(vm_area_struct *vma, vm_fault_request *vmf);
int filemap_page_mkwrite(vm_area_struct *vma, vm_fault_request *vmf);
extern const vm_ops filemap_vm_ops;

// Readahead.
void file_ra_state_init(file_ra_state *ra, address_space *m);
void page_cache_sync_readahead(address_space *m, file_ra_state *ra, file *f, unsigned long index,
                               unsigned long req_size);
void page_cache_async_readahead(address_space *m, file_ra_state *ra, file *f, page *p, unsigned long index,
                                unsigned long req_size);
[[nodiscard]] int ra_force_read(address_space *m, file *f, unsigned long index, unsigned long count);
unsigned long ra_read_window(address_space *m, file *f, unsigned long index, unsigned long count,
                             unsigned long lookahead);
[[nodiscard]] int read_cache_pages(address_space *m, list_head *pages, page_filler_t filler, void *data);
// The window size rules, for tests.
unsigned long ra_init_size(unsigned long req, unsigned long max);
unsigned long ra_next_size(unsigned long size, unsigned long max);
extern "C" long sys_readahead(int fd, u32 pad, u32 off_hi, u32 off_lo, size_t count);

// Truncation and invalidation.
void truncate_inode_pages_range(address_space *m, loff_t start, loff_t end);
void truncate_inode_pages(address_space *m, loff_t start);
void truncate_inode_pages_final(address_space *m);
void truncate_pagecache(inode *ino, loff_t newsize);
void truncate_setsize(inode *ino, loff_t newsize);
void truncate_pagecache_range(inode *ino, loff_t start, loff_t end);
void pagecache_isize_extended(inode *ino, loff_t from, loff_t to);
unsigned long invalidate_mapping_pages(address_space *m, unsigned long start, unsigned long end);
[[nodiscard]] int invalidate_inode_pages2_range(address_space *m, unsigned long start, unsigned long end);
[[nodiscard]] int invalidate_inode_pages2(address_space *m);
int invalidate_inode_page(page *p);
[[nodiscard]] int generic_error_remove_page(address_space *m, page *p);
int truncate_inode_page(address_space *m, page *p);
void page_do_invalidate(page *p, unsigned offset, unsigned length);
void shadow_entry_clear(address_space *m, unsigned long index, void *entry);

// Unmaps the file's pages in [holebegin, holebegin + holelen) from every
// mapping of the file (holelen 0: to the end); private copies made by
// copy-on-write go too only with even_cows (mm/memory.cpp).
void unmap_mapping_range(address_space *m, loff_t holebegin, loff_t holelen, int even_cows);
