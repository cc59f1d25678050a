// Bios: one contiguous range of 512-byte sectors on one block device, with
// the memory it moves described by (page, length, offset) entries. A bio is
// allocated from a bio set, filled, submitted, advanced by its driver's
// completions, ended once with bio_endio and put by its owner.
#pragma once
#include <veska/compiler.h>
#include <veska/gfp.h>
#include <veska/mm.h>
#include <veska/uio.h>
#include <veska/types.h>
#include <veska/workqueue.h>
#include <veska/spinlock.h>

struct page;
struct block_device;
struct bio;
struct bio_set;
struct kmem_cache;
struct mempool;
struct request_queue;

typedef u64 sector_t;
// Allocations on the I/O road: may sleep, must not start more I/O.
#ifndef GFP_NOIO
#define GFP_NOIO (gfp_direct_reclaim | gfp_kswapd_reclaim)
#endif
#ifndef GFP_NOFS
#define GFP_NOFS (gfp_direct_reclaim | gfp_kswapd_reclaim | gfp_io)
#endif
static inline phys_addr_t page_to_phys(const page *p) { return (phys_addr_t)PFN_PHYS(page_to_pfn(p)); }
constexpr unsigned SECTOR_SHIFT = 9;

static_assert(sizeof(bio_vec) == 12);

// The iteration state: what of the bio is still to do.
struct bvec_iter {
  sector_t bi_sector;
  u32 bi_size;
  u32 bi_idx;
  u32 bi_bvec_done;
};

typedef void(bio_end_io_t)(bio *b);

constexpr unsigned BIO_INLINE_VECS = 4;
constexpr unsigned BIO_MAX_PAGES = 256;

struct bio {
  bio *bi_next;
  block_device *bi_bdev;
  u32 bi_flags;   // BIO_* state bits; bits 13-31 survive bio_reset
  s32 bi_error;
  u32 bi_rw;      // REQ_* bits 0-15, I/O priority in bits 16-31
  bvec_iter bi_iter;
  u32 bi_phys_segments;
  u32 bi_seg_front_size;
  u32 bi_seg_back_size;
  s32 bi_remaining;  // atomic
  bio_end_io_t *bi_end_io;
  void *bi_private;
  u16 bi_vcnt;
  u16 bi_max_vecs;
  s32 bi_cnt;  // atomic; only counted with BIO_REFFED
  bio_vec *bi_io_vec;
  bio_set *bi_pool;
  bio_vec bi_inline_vecs[];
};

// State bits of bi_flags.
constexpr unsigned BIO_SEG_VALID = 1, BIO_CLONED = 2, BIO_USER_MAPPED = 4, BIO_NULL_MAPPED = 5, BIO_QUIET = 6,
                   BIO_CHAIN = 7, BIO_REFFED = 8, BIO_OWNS_VEC = 13;
constexpr unsigned BIO_RESET_BITS = 13;
constexpr unsigned BIO_POOL_OFFSET = 28;
constexpr unsigned BIO_POOL_NONE = 15;
static inline bool bio_flagged(const bio *b, unsigned bit) { return b->bi_flags & (1u << bit); }
static inline void bio_set_flag(bio *b, unsigned bit) { b->bi_flags |= 1u << bit; }
static inline void bio_clear_flag(bio *b, unsigned bit) { b->bi_flags &= ~(1u << bit); }
static inline unsigned bio_pool_idx(const bio *b) { return b->bi_flags >> BIO_POOL_OFFSET; }

// Operation bits, shared with the low part of a request's command flags.
constexpr u64 REQ_WRITE = 1u << 0, REQ_FAILFAST_DEV = 1u << 1, REQ_FAILFAST_TRANSPORT = 1u << 2,
              REQ_FAILFAST_DRIVER = 1u << 3, REQ_SYNC = 1u << 4, REQ_META = 1u << 5, REQ_PRIO = 1u << 6,
              REQ_DISCARD = 1u << 7, REQ_SECURE = 1u << 8, REQ_WRITE_SAME = 1u << 9, REQ_NOIDLE = 1u << 10,
              REQ_INTEGRITY = 1u << 11, REQ_FUA = 1u << 12, REQ_FLUSH = 1u << 13, REQ_RAHEAD = 1u << 14,
              REQ_THROTTLED = 1u << 15;
constexpr u64 REQ_FAILFAST_MASK = REQ_FAILFAST_DEV | REQ_FAILFAST_TRANSPORT | REQ_FAILFAST_DRIVER;
constexpr u64 REQ_COMMON_MASK = (1u << 14) - 1;
// Request-only bits.
constexpr u64 REQ_SORTED = 1ull << 16, REQ_SOFTBARRIER = 1ull << 17, REQ_NOMERGE = 1ull << 18,
              REQ_STARTED = 1ull << 19, REQ_DONTPREP = 1ull << 20, REQ_QUEUED = 1ull << 21,
              REQ_ELVPRIV = 1ull << 22, REQ_QUIET = 1ull << 24, REQ_ALLOCED = 1ull << 26,
              REQ_COPY_USER = 1ull << 27, REQ_FLUSH_SEQ = 1ull << 28, REQ_IO_STAT = 1ull << 29,
              REQ_MIXED_MERGE = 1ull << 30, REQ_HASHED = 1ull << 32, REQ_MQ_INFLIGHT = 1ull << 33,
              REQ_NO_TIMEOUT = 1ull << 34;
constexpr u64 REQ_NOMERGE_FLAGS = REQ_FUA | REQ_FLUSH | REQ_SOFTBARRIER | REQ_NOMERGE | REQ_STARTED | REQ_FLUSH_SEQ;
static_assert(REQ_NOMERGE_FLAGS == 0x100e3000);
// The whole-device cache flush write.
constexpr u32 WRITE_FLUSH = (u32)(REQ_WRITE | REQ_SYNC | REQ_NOIDLE | REQ_FLUSH);
static_assert(WRITE_FLUSH == 0x2411);
constexpr u32 READ_SYNC = (u32)REQ_SYNC, WRITE_SYNC = (u32)(REQ_WRITE | REQ_SYNC | REQ_NOIDLE);
// A bio carrying the split mark in its priority half (the same word).
constexpr u32 BIO_NOMERGE_MASK = (u32)(REQ_FUA | REQ_FLUSH | REQ_SOFTBARRIER | REQ_NOMERGE | REQ_STARTED | REQ_FLUSH_SEQ);

static inline unsigned bio_sectors(const bio *b) { return b->bi_iter.bi_size >> SECTOR_SHIFT; }
static inline sector_t bio_end_sector(const bio *b) { return b->bi_iter.bi_sector + bio_sectors(b); }
static inline bool bio_has_data(const bio *b) {
  return b && b->bi_iter.bi_size && !(b->bi_rw & REQ_DISCARD);
}
static inline bool bio_is_rw(const bio *b) {
  return bio_has_data(b) || (b->bi_rw & (REQ_DISCARD | REQ_WRITE_SAME));
}
static inline bool bio_mergeable(const bio *b) { return !(b->bi_rw & BIO_NOMERGE_MASK); }
static inline int bio_data_dir(const bio *b) { return b->bi_rw & REQ_WRITE; }
static inline u16 bio_prio(const bio *b) { return (u16)(b->bi_rw >> 16); }
static inline void bio_set_prio(bio *b, u16 prio) { b->bi_rw = (b->bi_rw & 0xffff) | (u32)prio << 16; }
static inline void bio_get(bio *b) {
  b->bi_flags |= 1u << BIO_REFFED;
  __atomic_fetch_add(&b->bi_cnt, 1, __ATOMIC_RELAXED);
}

// The current piece of the bio's iteration.
bio_vec bio_iter_piece(const bio *b, const bvec_iter &it);
void bvec_iter_advance(const bio_vec *bv, bvec_iter *it, u32 bytes);
// for each piece from the bio's own iteration state
#define bio_for_each_segment(bv, b, it)                                                              \
  for ((it) = (b)->bi_iter; (it).bi_size && ((bv) = bio_iter_piece((b), (it)), true);              \
       bvec_iter_advance((b)->bi_io_vec, &(it), (bv).bv_len))
// every entry in use, ignoring the iteration state
#define bio_for_each_segment_all(bvp, b, i) for ((i) = 0, (bvp) = (b)->bi_io_vec; (i) < (b)->bi_vcnt; (i)++, (bvp)++)

struct bio_list {
  bio *head;
  bio *tail;
};
static inline bool bio_list_empty(const bio_list *l) { return !l->head; }
static inline void bio_list_init(bio_list *l) { l->head = l->tail = nullptr; }
static inline void bio_list_add(bio_list *l, bio *b) {
  b->bi_next = nullptr;
  if (l->tail) l->tail->bi_next = b;
  else l->head = b;
  l->tail = b;
}
static inline bio *bio_list_pop(bio_list *l) {
  bio *b = l->head;
  if (b) {
    l->head = b->bi_next;
    if (!l->head) l->tail = nullptr;
    b->bi_next = nullptr;
  }
  return b;
}

struct bio_set {
  kmem_cache *bio_slab;
  unsigned int front_pad;
  mempool *bio_pool;
  mempool *bvec_pool;
  spinlock_t rescue_lock;
  bio_list rescue_list;
  work_item rescue_work;
  workqueue *rescue_workqueue;
};

extern bio_set *fs_bio_set;

[[nodiscard]] bio *bio_alloc_bioset(gfp_t gfp, int nr_vecs, bio_set *bs);
static inline bio *bio_alloc(gfp_t gfp, int nr_vecs) { return bio_alloc_bioset(gfp, nr_vecs, fs_bio_set); }
static inline bio *bio_kmalloc(gfp_t gfp, int nr_vecs) { return bio_alloc_bioset(gfp, nr_vecs, nullptr); }
void bio_init(bio *b);
void bio_reset(bio *b);
void bio_put(bio *b);
[[nodiscard]] bio_set *bioset_create(unsigned pool_size, unsigned front_pad);
[[nodiscard]] bio_set *bioset_create_nobvec(unsigned pool_size, unsigned front_pad);
void bioset_free(bio_set *bs);
// The vector size-class index serving nr entries, -1 past 256.
int bvec_class_index(unsigned nr);
// The bio slab cache a set of this front padding uses (for tests).
kmem_cache *bioset_slab_cache(const bio_set *bs);

int bio_add_page(bio *b, page *p, unsigned len, unsigned offset);
int bio_add_pc_page(request_queue *q, bio *b, page *p, unsigned len, unsigned offset);
void __bio_clone_fast(bio *dst, bio *src);
[[nodiscard]] bio *bio_clone_fast(bio *src, gfp_t gfp, bio_set *bs);
[[nodiscard]] bio *bio_clone_bioset(bio *src, gfp_t gfp, bio_set *bs);
[[nodiscard]] bio *bio_split(bio *b, int sectors, gfp_t gfp, bio_set *bs);
void bio_chain(bio *b, bio *parent);
void bio_advance(bio *b, unsigned bytes);
void bio_trim(bio *b, int offset, int size);
int bio_phys_segments(request_queue *q, bio *b);

void bio_endio(bio *b);
static inline void bio_io_error(bio *b) {
  b->bi_error = -5;
  bio_endio(b);
}
[[nodiscard]] int submit_bio_wait(int rw, bio *b);

void zero_fill_bio(bio *b);
void bio_flush_dcache_pages(bio *b);
void bio_copy_data(bio *dst, bio *src);
[[nodiscard]] int bio_alloc_pages(bio *b, gfp_t gfp);
void bio_free_own_pages(bio *b);
[[nodiscard]] bio *bio_map_kern(request_queue *q, void *data, unsigned len, gfp_t gfp);

struct disk_partition;
void generic_start_io_acct(int rw, unsigned long sectors, disk_partition *part);
void generic_end_io_acct(int rw, disk_partition *part, unsigned long start_time);
