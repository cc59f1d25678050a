// Buffer heads: one file-system block inside a page-cache page, the state
// of its copy, and the I/O that moves it. The buffers of one page form a
// ring in ascending offset order; the page's private word points at the
// first.
#pragma once
#include <veska/bio.h>
#include <veska/fs.h>
#include <veska/list.h>
#include <veska/mm.h>
#include <veska/page-flags.h>
#include <veska/swap.h>

// Ties file-system blocks to page-cache memory: each record names a block on a device, the bytes
// that hold its copy and a word of state bits. The macro below generates the accessors for those
// bits, and the inline helpers build the buffer lock, the reference count and the block mapping on
// top of them. Control usually runs from a get_block_t callback that maps a buffer, through
// lock_buffer and a submit call, to a completion handler of type bh_end_io_t. Lookups by block
// number take the device and block size from the super block.
struct buffer_head;
struct block_device;
struct writeback_request;
typedef void(bh_end_io_t)(buffer_head *bh, int uptodate);

// State bits of b_state.
enum bh_state_bits : unsigned {
  // The values are bit positions, not masks: BUFFER_FNS shifts 1ul by them, so BH_Mapped = 5 is
  // tested as 0x20 in b_state. Comparing b_state with an enumerator directly would test the wrong
  // thing.
  BH_Uptodate = 0,
  BH_Dirty = 1,
  BH_Lock = 2,
  BH_Req = 3,
  BH_Mapped = 5,
  BH_New = 6,
  BH_Async_Read = 7,
  BH_Async_Write = 8,
  BH_Delay = 9,
  BH_Boundary = 10,
  BH_Write_EIO = 11,
  BH_Unwritten = 12,
  BH_Quiet = 13,
  BH_Meta = 14,
  BH_Prio = 15,
};

struct buffer_head {
  // Change this word through the generated accessors once the buffer is shared. The lock bit lives
  // here beside the others, so a plain read-modify-write could undo a bit another CPU sets in
  // between.
  unsigned long b_state;
  // Next buffer of the same page. The last one points back to the first, so a walk ends on meeting
  // its starting buffer again, not on a null pointer.
  buffer_head *b_this_page;
  page *b_page;
  sector_t b_blocknr;
  size_t b_size;
  char *b_data;
  block_device *b_bdev;
  bh_end_io_t *b_end_io;
  void *b_private;
  list_head b_assoc_buffers;
  address_space *b_assoc_map;
  int b_count;  // atomic
};

// The set and clear forms use relaxed atomics, which keep neighbouring bits intact but order no
// other memory accesses. The test_set and test_clear forms return the bit's old value with acquire
// and release ordering, so exactly one of several racing callers sees the change as its own.
#define BUFFER_FNS(bit, name)                                                                          \
  static inline void set_buffer_##name(buffer_head *bh) {                                              \
    __atomic_fetch_or(&bh->b_state, 1ul << BH_##bit, __ATOMIC_RELAXED);                                \
  }                                                                                                    \
  static inline void clear_buffer_##name(buffer_head *bh) {                                            \
    __atomic_fetch_and(&bh->b_state, ~(1ul << BH_##bit), __ATOMIC_RELAXED);                            \
  }                                                                                                    \
  static inline bool buffer_##name(const buffer_head *bh) { return (bh->b_state >> BH_##bit) & 1; }   \
  static inline bool test_set_buffer_##name(buffer_head *bh) {                                         \
    return __atomic_fetch_or(&bh->b_state, 1ul << BH_##bit, __ATOMIC_ACQ_REL) & (1ul << BH_##bit);     \
  }                                                                                                    \
  static inline bool test_clear_buffer_##name(buffer_head *bh) {                                       \
    return __atomic_fetch_and(&bh->b_state, ~(1ul << BH_##bit), __ATOMIC_ACQ_REL) & (1ul << BH_##bit); \
  }
// The first argument picks the BH_ bit and the second the function suffix, and the two may differ:
// Lock yields buffer_locked, Write_EIO yields buffer_write_io_error. Searching for those function
// names in full finds no definition.
BUFFER_FNS(Uptodate, uptodate)
BUFFER_FNS(Dirty, dirty)
BUFFER_FNS(Lock, locked)
BUFFER_FNS(Req, req)
BUFFER_FNS(Mapped, mapped)
BUFFER_FNS(New, new)
BUFFER_FNS(Async_Read, async_read)
BUFFER_FNS(Async_Write, async_write)
BUFFER_FNS(Delay, delay)
BUFFER_FNS(Boundary, boundary)
BUFFER_FNS(Write_EIO, write_io_error)
BUFFER_FNS(Unwritten, unwritten)
BUFFER_FNS(Quiet, quiet)
BUFFER_FNS(Meta, meta)
BUFFER_FNS(Prio, prio)
#undef BUFFER_FNS

static inline bool page_has_buffers(const page *p) { return PagePrivate(p); }
// Does no check of its own: the private word is a buffer pointer only while page_has_buffers(p)
// holds, so test that first.
static inline buffer_head *page_buffers(const page *p) { return (buffer_head *)page_private(p); }
static inline void get_bh(buffer_head *bh) { __atomic_fetch_add(&bh->b_count, 1, __ATOMIC_RELAXED); }
// The release order makes the holder's earlier writes visible before the count drops. Nothing is
// freed here, even when the count reaches 0.
static inline void put_bh(buffer_head *bh) { __atomic_fetch_sub(&bh->b_count, 1, __ATOMIC_RELEASE); }
// Inverting PAGE_MASK keeps just the in-page bits of the address: with 4096-byte pages, a b_data
// ending in 0xc00 gives 3072.
static inline unsigned long bh_offset(const buffer_head *bh) { return (unsigned long)bh->b_data & ~PAGE_MASK; }
// Records a mapping of one whole file-system block. Other state bits, such as New or Delay, stay
// as they were.
static inline void map_bh(buffer_head *bh, super_block *sb, sector_t block) {
  set_buffer_mapped(bh);
  bh->b_bdev = (block_device *)sb->s_bdev;
  bh->b_blocknr = block;
  bh->b_size = sb->s_blocksize;
}

// The block-mapping callback of a file system: maps file block `iblock`
// of the inode into bh (create: allocate it when missing).
// write_begin flag: a size extension, not a data write.
constexpr unsigned AOP_FLAG_CONT_EXPAND = 2;

// The mapping itself comes back through bh, for which map_bh is the helper; the int carries the
// status.
typedef int(get_block_t)(inode *ino, sector_t iblock, buffer_head *bh, int create);

extern bool buffer_heads_over_limit;

// Records.
[[nodiscard]] buffer_head *alloc_buffer_head(gfp_t gfp);
void free_buffer_head(buffer_head *bh);
void init_buffer(buffer_head *bh, bh_end_io_t *handler, void *priv);
void set_bh_page(buffer_head *bh, page *p, unsigned long offset);
void touch_buffer(buffer_head *bh);
[[nodiscard]] buffer_head *alloc_page_buffers(page *p, unsigned long size, int retry);
void create_empty_buffers(page *p, unsigned long blocksize, unsigned long b_state);
long buffer_heads_live();

// Locking and waiting.
void __lock_buffer(buffer_head *bh);
void unlock_buffer(buffer_head *bh);
void __wait_on_buffer(buffer_head *bh);
// The old bit is negated, so true means it was clear and this caller now owns the lock.
static inline bool trylock_buffer(buffer_head *bh) { return !test_set_buffer_locked(bh); }
// An uncontended lock costs one atomic operation; the out-of-line call is reached only when the
// bit was already set.
static inline void lock_buffer(buffer_head *bh) {
  if (!trylock_buffer(bh)) __lock_buffer(bh);
}
// Waits without taking the lock, so another task may lock the buffer again as soon as this
// returns.
static inline void wait_on_buffer(buffer_head *bh) {
  if (buffer_locked(bh)) __wait_on_buffer(bh);
}
int bh_uptodate_or_lock(buffer_head *bh);

// Device blocks.
buffer_head *__find_get_block(block_device *bdev, sector_t block, unsigned size);
buffer_head *__getblk_gfp(block_device *bdev, sector_t block, unsigned size, gfp_t gfp);
buffer_head *__bread_gfp(block_device *bdev, sector_t block, unsigned size, gfp_t gfp);
void __breadahead(block_device *bdev, sector_t block, unsigned size);
void __brelse(buffer_head *bh);
void __bforget(buffer_head *bh);
// Accepts null, so error paths can release a buffer they never obtained; __brelse is not reached
// then.
static inline void brelse(buffer_head *bh) {
  if (bh) __brelse(bh);
}
static inline void bforget(buffer_head *bh) {
  if (bh) __bforget(bh);
}
static inline buffer_head *sb_bread(super_block *sb, sector_t block) {
  return __bread_gfp((block_device *)sb->s_bdev, block, (unsigned)sb->s_blocksize, gfp_movable);
}
// Uses the same device, block size and gfp_movable as sb_bread, so a number means the same block
// in both: block 10 with 1024-byte blocks starts at byte 10240.
static inline buffer_head *sb_getblk(super_block *sb, sector_t block) {
  return __getblk_gfp((block_device *)sb->s_bdev, block, (unsigned)sb->s_blocksize, gfp_movable);
}
void unmap_underlying_metadata(block_device *bdev, sector_t block);
void invalidate_bh_lrus();
// The slot of the lookup cache holding bh, or -1 (for tests).
int bh_lru_slot_of(const buffer_head *bh);

// I/O.
int _submit_bh(int rw, buffer_head *bh, unsigned long bio_flags);
int submit_bh(int rw, buffer_head *bh);
void ll_rw_block(int rw, int nr, buffer_head *bhs[]);
void write_dirty_buffer(buffer_head *bh, int rw);
[[nodiscard]] int __sync_dirty_buffer(buffer_head *bh, int rw);
[[nodiscard]] int sync_dirty_buffer(buffer_head *bh);
[[nodiscard]] int bh_submit_read(buffer_head *bh);
// This handler and the next three have the bh_end_io_t signature, so each can be stored in
// b_end_io.
void end_buffer_read_sync(buffer_head *bh, int uptodate);
void end_buffer_write_sync(buffer_head *bh, int uptodate);
void buffer_async_read_done(buffer_head *bh, int uptodate);
void end_buffer_async_write(buffer_head *bh, int uptodate);
void mark_buffer_async_write(buffer_head *bh);
void buffer_io_error(buffer_head *bh, const char *msg);
void bio_trim_to_device_end(int rw, bio *b);

// Dirtying and association.
void mark_buffer_dirty(buffer_head *bh);
int __set_page_dirty_buffers(page *p);
void mark_buffer_dirty_inode(buffer_head *bh, inode *ino);
bool inode_buffers_present(inode *ino);
void invalidate_inode_buffers(inode *ino);
int inode_buffers_detach_clean(inode *ino);
[[nodiscard]] int sync_mapping_buffers(address_space *m);

// Freeing.
int try_to_free_buffers(page *p);
void buffer_check_dirty_writeback(page *p, bool *dirty, bool *writeback);

// Block-based page operations.
int block_read_full_page(page *p, get_block_t *get_block);
[[nodiscard]] int __block_write_begin(page *p, loff_t pos, unsigned len, get_block_t *get_block);
[[nodiscard]] int block_write_begin(address_space *m, loff_t pos, unsigned len, unsigned flags, page **pagep,
                                    get_block_t *get_block);
int block_write_end(file *f, address_space *m, loff_t pos, unsigned len, unsigned copied, page *p, void *fsdata);
int generic_write_end(file *f, address_space *m, loff_t pos, unsigned len, unsigned copied, page *p, void *fsdata);
int block_commit_write(page *p, unsigned from, unsigned to);
void page_zero_new_buffers(page *p, unsigned from, unsigned to);
int block_write_full_page(page *p, get_block_t *get_block, writeback_request *wbc);
int nobh_writepage(page *p, get_block_t *get_block, writeback_request *wbc);
void block_invalidatepage(page *p, unsigned offset, unsigned length);
int block_is_partially_uptodate(page *p, unsigned long from, unsigned long count);
int block_truncate_page(address_space *m, loff_t from, get_block_t *get_block);
sector_t generic_block_bmap(address_space *m, sector_t block, get_block_t *get_block);
[[nodiscard]] int cont_write_begin(file *f, address_space *m, loff_t pos, unsigned len, unsigned flags, page **pagep,
                                   void **fsdata, get_block_t *get_block, loff_t *bytes);
[[nodiscard]] int generic_cont_expand_simple(inode *ino, loff_t size);
struct vm_area_struct;
struct vm_fault_request;
// Locks p (the faulting page) and prepares it for writing; 0 with it locked.
int block_page_mkwrite(vm_area_struct *vma, vm_fault_request *vmf, page *p, get_block_t *get_block);
// Whatever is stored through fsdata here is what nobh_write_end receives by value as its own
// fsdata, so the caller must carry it between the two calls.
[[nodiscard]] int nobh_write_begin(address_space *m, loff_t pos, unsigned len, unsigned flags, page **pagep,
                                   void **fsdata, get_block_t *get_block);
int nobh_write_end(file *f, address_space *m, loff_t pos, unsigned len, unsigned copied, page *p, void *fsdata);
int nobh_truncate_page(address_space *m, loff_t from, get_block_t *get_block);

void buffer_heads_init();
// C linkage keeps the symbol name unmangled.
extern "C" long sys_bdflush(int func, long data);
