// Bio allocation from bio sets, the vector size classes, cloning,
// splitting, chaining, advancing, completion and the data helpers.
//
// A set's pool guarantees forward progress to one bio per submitter; a
// submitter that already holds unsubmitted bios of the set (stacked
// devices inside generic_make_request) would deadlock waiting on its own
// pool, so such bios are handed to the set's rescuer to submit.
#include <veska/bio.h>
#include <veska/blkdev.h>
#include <veska/bug.h>
#include <veska/completion.h>
#include <veska/errno.h>
#include <veska/genhd.h>
#include <veska/init.h>
#include <veska/jiffies.h>
#include <veska/mempool.h>
#include <veska/mm.h>
#include <veska/mutex.h>
#include <veska/panic.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <mips/cacheflush.h>

#include "blk.h"

// Allocates, fills, divides and completes bios, the units of block I/O. A bio set hands out bios
// from its mempool with a few vectors inline and takes larger tables from the size-class caches or
// its vector pool; an index in the bio's flags tells bio_release where the table goes back. Sets
// with bios of equal size share one slab cache under bio_slab_lock. Fast clones share a vector
// table but keep their own iterator, and chained bios finish through a count in the parent.
// bio_subsystem_init must run before any set is created.
bio_set *fs_bio_set;

namespace {

struct bvec_class {
  int nr_vecs;
  const char *name;
  kmem_cache *slab;
};
// The position is the class number that bvec_class_index returns, so the two must change together.
constinit bvec_class bvec_classes[] = {
    {1, "biovec-1", nullptr},    {4, "biovec-4", nullptr},     {16, "biovec-16", nullptr},
    {64, "biovec-64", nullptr},  {128, "biovec-128", nullptr}, {256, "biovec-256", nullptr},
};
// The 256-vector class, the one that a set's mempool holds in reserve.
constexpr int BVEC_POOL_MAX = 5;
static_assert(sizeof(bvec_classes) / sizeof(bvec_classes[0]) == BVEC_POOL_MAX + 1);

struct bio_slab {
  kmem_cache *slab;
  // Bio sets using the cache; at zero bio_put_slab destroys it and leaves the entry for reuse.
  unsigned int slab_ref;
  unsigned int slab_size;
  char name[8];
};
constinit DEFINE_MUTEX(bio_slab_lock);
constinit bio_slab *bio_slabs;
constinit unsigned int bio_slab_nr, bio_slab_max;

// Finds a cache for objects of this size or makes one. The search notes the first empty entry but
// runs on, because a cache of the right size may lie behind it.
kmem_cache *bio_find_or_create_slab(unsigned int extra_size) {
  unsigned int sz = sizeof(bio) + extra_size;
  mutex_guard g(&bio_slab_lock);
  unsigned int entry = ~0u;
  for (unsigned i = 0; i < bio_slab_nr; i++) {
    bio_slab *bslab = &bio_slabs[i];
    if (!bslab->slab && entry == ~0u) entry = i;
    else if (bslab->slab && bslab->slab_size == sz) {
      bslab->slab_ref++;
      return bslab->slab;
    }
  }
  if (entry == ~0u) {
    if (bio_slab_nr == bio_slab_max) {
      // Doubling relies on a nonzero start, the 2 set in bio_subsystem_init. The added half is
      // cleared so that its entries read as empty.
      unsigned new_max = bio_slab_max << 1;
      auto *n = (bio_slab *)krealloc(bio_slabs, new_max * sizeof(bio_slab), GFP_KERNEL);
      if (!n) return nullptr;
      memset(n + bio_slab_max, 0, (new_max - bio_slab_max) * sizeof(bio_slab));
      bio_slab_max = new_max;
      bio_slabs = n;
    }
    entry = bio_slab_nr++;
  }
  bio_slab *bslab = &bio_slabs[entry];
  snprintf(bslab->name, sizeof(bslab->name), "bio-%d", entry);
  kmem_cache *slab = kmem_cache_create(bslab->name, sz, 128, SLAB_HWCACHE_ALIGN, nullptr);
  // A new entry is already counted in bio_slab_nr, but its null slab marks it as empty and a later
  // call can take it.
  if (!slab) return nullptr;
  bslab->slab = slab;
  bslab->slab_ref = 1;
  bslab->slab_size = sz;
  return slab;
}

void bio_put_slab(bio_set *bs) {
  mutex_guard g(&bio_slab_lock);
  bio_slab *bslab = nullptr;
  for (unsigned i = 0; i < bio_slab_nr; i++)
    if (bs->bio_slab == bio_slabs[i].slab) {
      bslab = &bio_slabs[i];
      break;
    }
  if (WARN(!bslab, KERN_ERR "bio: unable to find slab!\n")) return;
  WARN_ON(!bslab->slab_ref);
  if (--bslab->slab_ref) return;
  kmem_cache_destroy(bslab->slab);
  bslab->slab = nullptr;
}

// The index must be the one bvec_alloc reported, since it alone tells whether the table belongs to
// the pool or to a cache.
void bvec_free(mempool *pool, bio_vec *bv, unsigned idx) {
  BUG_ON(idx > BVEC_POOL_MAX);
  if (idx == BVEC_POOL_MAX) mempool_free(bv, pool);
  else kmem_cache_free(bvec_classes[idx].slab, bv);
}

// The index reported can differ from the class asked for: 20 vectors map to class 3, but if that
// cache fails and the caller may sleep, a class 5 table comes from the pool. More than 256 vectors
// give null.
bio_vec *bvec_alloc(gfp_t gfp, int nr, unsigned *idx, mempool *pool) {
  int i = bvec_class_index((unsigned)nr);
  if (i < 0) return nullptr;
  *idx = (unsigned)i;
  if (i == BVEC_POOL_MAX) {
  fallback:
    *idx = BVEC_POOL_MAX;
    return (bio_vec *)mempool_alloc(pool, gfp);
  }
  // The small classes are tried without sleeping; the pool is the fall-back.
  gfp_t g = (gfp & ~(gfp_direct_reclaim | gfp_io)) | gfp_nomemalloc | gfp_noretry | gfp_nowarn;
  auto *bv = (bio_vec *)kmem_cache_alloc(bvec_classes[i].slab, g);
  if (!bv && (gfp & gfp_direct_reclaim)) goto fallback;
  return bv;
}

void bio_release(bio *b) {
  bio_set *bs = b->bi_pool;
  if (!bs) {
    kfree(b);
    return;
  }
  // The table goes first, because its pointer and index are stored in the bio about to be freed.
  if (bio_flagged(b, BIO_OWNS_VEC)) bvec_free(bs->bvec_pool, b->bi_io_vec, bio_pool_idx(b));
  // The pool object begins at the front pad, front_pad bytes before the bio.
  mempool_free((char *)b - bs->front_pad, bs->bio_pool);
}

// The lock covers only the pop: submitting may sleep, and others must be able to add bios
// meanwhile.
void bioset_rescue_work(work_item *w) {
  bio_set *bs = container_of(w, bio_set, rescue_work);
  for (;;) {
    bio *b;
    {
      spin_lock_guard g(&bs->rescue_lock);
      b = bio_list_pop(&bs->rescue_list);
    }
    if (!b) break;
    generic_make_request(b);
  }
}

// Hands this set's bios on current->bio_list to the rescuer and puts the others back in their old
// order. Once submitted they can complete and refill the pool, so the caller may then sleep on it.
// current->bio_list must not be null.
void bioset_punt_to_rescuer(bio_set *bs) {
  bio_list punt, nopunt;
  bio_list_init(&punt);
  bio_list_init(&nopunt);
  bio *b;
  while ((b = bio_list_pop(current->bio_list))) bio_list_add(b->bi_pool == bs ? &punt : &nopunt, b);
  *current->bio_list = nopunt;
  {
    spin_lock_guard g(&bs->rescue_lock);
    while ((b = bio_list_pop(&punt))) bio_list_add(&bs->rescue_list, b);
  }
  queue_work(bs->rescue_workqueue, &bs->rescue_work);
}

bio_set *bioset_create_common(unsigned pool_size, unsigned front_pad, bool create_bvec_pool) {
  auto *bs = (bio_set *)kzalloc(sizeof(bio_set), GFP_KERNEL);
  if (!bs) return nullptr;
  bs->front_pad = front_pad;
  bio_list_init(&bs->rescue_list);
  INIT_WORK(&bs->rescue_work, bioset_rescue_work);
  bs->bio_slab = bio_find_or_create_slab(front_pad + BIO_INLINE_VECS * sizeof(bio_vec));
  // bioset_free would look for a cache that was not obtained, so the set alone is freed.
  if (!bs->bio_slab) {
    kfree(bs);
    return nullptr;
  }
  bs->bio_pool = mempool_create((int)pool_size, mempool_alloc_slab, mempool_free_slab, bs->bio_slab);
  if (!bs->bio_pool) goto bad;
  if (create_bvec_pool) {
    bs->bvec_pool = mempool_create((int)pool_size, mempool_alloc_slab, mempool_free_slab,
                                   bvec_classes[BVEC_POOL_MAX].slab);
    if (!bs->bvec_pool) goto bad;
  }
  // The memory-reclaim flag guarantees the queue a thread even when no new worker can be created
  // for lack of memory.
  bs->rescue_workqueue = alloc_workqueue("bioset", WQF_MEM_RECLAIM, 0);
  if (!bs->rescue_workqueue) goto bad;
  return bs;
bad:
  // Copes with a half-built set, since kzalloc left the missing members null and they are tested
  // there.
  bioset_free(bs);
  return nullptr;
}

void submit_bio_wait_done(bio *b) {
  auto *ret = (submit_bio_ret *)b->bi_private;
  // Stored before complete, because the waiter may return at once and its stack frame holds ret.
  ret->error = b->bi_error;
  complete(&ret->event);
}

void bio_chain_done(bio *b);

// The page part of a piece, flushed after the CPU wrote it.
void flush_piece(const bio_vec &bv) { __flush_dcache_page(bv.bv_page); }

}  // namespace

// Gives the smallest class that fits: 17 gives 3, the class of 64 vectors, and 257 gives -1.
int bvec_class_index(unsigned nr) {
  if (nr <= 1) return 0;
  if (nr <= 4) return 1;
  if (nr <= 16) return 2;
  if (nr <= 64) return 3;
  if (nr <= 128) return 4;
  if (nr <= 256) return 5;
  return -1;
}

kmem_cache *bioset_slab_cache(const bio_set *bs) { return bs->bio_slab; }

// Limits the current vector to what is left of both it and the bio: a 4096-byte vector with 1024
// done and a bi_size of 2048 gives 2048 bytes at bv_offset + 1024.
bio_vec bio_iter_piece(const bio *b, const bvec_iter &it) {
  const bio_vec &e = b->bi_io_vec[it.bi_idx];
  u32 len = e.bv_len - it.bi_bvec_done;
  if (len > it.bi_size) len = it.bi_size;
  return bio_vec{e.bv_page, len, e.bv_offset + it.bi_bvec_done};
}

// Steps over whole vectors and stops inside one if need be. With two 4096-byte vectors, 5120 bytes
// leave bi_idx 1, bi_bvec_done 1024 and bi_size 3072.
void bvec_iter_advance(const bio_vec *bv, bvec_iter *it, u32 bytes) {
  while (bytes) {
    u32 left = bv[it->bi_idx].bv_len - it->bi_bvec_done;
    u32 len = bytes < it->bi_size ? bytes : it->bi_size;
    if (len > left) len = left;
    bytes -= len;
    it->bi_size -= len;
    it->bi_bvec_done += len;
    if (it->bi_bvec_done == bv[it->bi_idx].bv_len) {
      it->bi_bvec_done = 0;
      it->bi_idx++;
    }
    // Ends when the bio is used up even if bytes remain, so no vector past the end is read.
    if (!it->bi_size) break;
  }
}

void bio_init(bio *b) {
  memset(b, 0, sizeof(*b));
  // One stands for the bio's own completion; bio_chain adds one per child.
  b->bi_remaining = 1;
  b->bi_cnt = 1;
}

// Clears just the fields before bi_max_vecs and keeps the flag bits from BIO_RESET_BITS up, so
// what was set at allocation beyond that point survives.
void bio_reset(bio *b) {
  u32 flags = b->bi_flags & (~0u << BIO_RESET_BITS);
  memset(b, 0, offsetof(bio, bi_max_vecs));
  b->bi_flags = flags;
  b->bi_remaining = 1;
}

// Without a set, the bio and all its vectors are one kmalloc block, for at most 1024 vectors. With
// a set, the bio comes from the pool and a separate table is fetched only when the inline vectors
// do not suffice.
bio *bio_alloc_bioset(gfp_t gfp, int nr_iovecs, bio_set *bs) {
  gfp_t saved_gfp = gfp;
  bio *b;
  void *p;
  unsigned front_pad = 0, inline_vecs = 0;
  if (!bs) {
    if (nr_iovecs > 1024) return nullptr;
    p = kmalloc(sizeof(bio) + (size_t)nr_iovecs * sizeof(bio_vec), gfp);
    inline_vecs = (unsigned)nr_iovecs;
  } else {
    // A set from bioset_create_nobvec has no vector pool and serves only bios without vectors.
    if (WARN_ON_ONCE(!bs->bvec_pool && nr_iovecs > 0)) return nullptr;
    // A submitter inside generic_make_request with bios of its own still
    // waiting must not sleep on this pool: it would wait on itself.
    if (current->bio_list && !bio_list_empty(current->bio_list)) gfp &= ~gfp_direct_reclaim;
    p = mempool_alloc(bs->bio_pool, gfp);
    // The masks differ only if reclaim was taken away above. The waiting bios then go to the
    // rescuer first, after which sleeping on the pool can end.
    if (!p && gfp != saved_gfp) {
      bioset_punt_to_rescuer(bs);
      gfp = saved_gfp;
      p = mempool_alloc(bs->bio_pool, gfp);
    }
    front_pad = bs->front_pad;
    inline_vecs = BIO_INLINE_VECS;
  }
  if (!p) return nullptr;
  b = (bio *)((char *)p + front_pad);
  bio_init(b);
  b->bi_flags |= BIO_POOL_NONE << BIO_POOL_OFFSET;
  if (nr_iovecs > (int)inline_vecs) {
    unsigned idx = 0;
    bio_vec *bvl = bvec_alloc(gfp, nr_iovecs, &idx, bs->bvec_pool);
    // The same two steps as for the bio itself; if the rescuer was already called, the masks are
    // equal and this is skipped.
    if (!bvl && gfp != saved_gfp) {
      bioset_punt_to_rescuer(bs);
      gfp = saved_gfp;
      bvl = bvec_alloc(gfp, nr_iovecs, &idx, bs->bvec_pool);
    }
    if (!bvl) {
      mempool_free(p, bs->bio_pool);
      return nullptr;
    }
    bio_set_flag(b, BIO_OWNS_VEC);
    // The field still holds BIO_POOL_NONE, so it is cleared first; a plain OR would mix the two
    // indexes.
    b->bi_flags = (b->bi_flags & ~(0xfu << BIO_POOL_OFFSET)) | idx << BIO_POOL_OFFSET;
    b->bi_io_vec = bvl;
  } else if (nr_iovecs) {
    b->bi_io_vec = b->bi_inline_vecs;
  }
  b->bi_pool = bs;
  b->bi_max_vecs = (u16)nr_iovecs;
  return b;
}

void bio_put(bio *b) {
  // Without this flag the count is not consulted, and the first put frees the bio.
  if (!bio_flagged(b, BIO_REFFED)) {
    bio_release(b);
    return;
  }
  BUG_ON(!__atomic_load_n(&b->bi_cnt, __ATOMIC_RELAXED));
  if (__atomic_sub_fetch(&b->bi_cnt, 1, __ATOMIC_ACQ_REL) == 0) bio_release(b);
}

bio_set *bioset_create(unsigned pool_size, unsigned front_pad) { return bioset_create_common(pool_size, front_pad, true); }
bio_set *bioset_create_nobvec(unsigned pool_size, unsigned front_pad) {
  return bioset_create_common(pool_size, front_pad, false);
}

void bioset_free(bio_set *bs) {
  // Destroying the queue first lets pending rescue work finish while the set's list and pools
  // still exist. The cache goes after the pool that holds its objects.
  if (bs->rescue_workqueue) destroy_workqueue(bs->rescue_workqueue);
  if (bs->bio_pool) mempool_destroy(bs->bio_pool);
  if (bs->bvec_pool) mempool_destroy(bs->bvec_pool);
  bio_put_slab(bs);
  kfree(bs);
}

// Adds all of len or nothing. A range that continues the last vector just lengthens it, so it fits
// even when the table is full.
int bio_add_page(bio *b, page *p, unsigned len, unsigned offset) {
  if (WARN_ON_ONCE(bio_flagged(b, BIO_CLONED))) return 0;
  if (b->bi_vcnt > 0) {
    bio_vec *bv = &b->bi_io_vec[b->bi_vcnt - 1];
    if (p == bv->bv_page && offset == bv->bv_offset + bv->bv_len) {
      bv->bv_len += len;
      goto done;
    }
  }
  if (b->bi_vcnt >= b->bi_max_vecs) return 0;
  b->bi_io_vec[b->bi_vcnt++] = bio_vec{p, len, offset};
done:
  b->bi_iter.bi_size += len;
  return (int)len;
}

int bio_add_pc_page(request_queue *q, bio *b, page *p, unsigned len, unsigned offset) {
  if (bio_flagged(b, BIO_CLONED)) return 0;
  // Counted in sectors: with a limit of 8, 4096 bytes held plus 512 more make 9 and are refused.
  if (((b->bi_iter.bi_size + len) >> 9) > q->limits.max_hw_sectors) return 0;
  bio_vec *bvec;
  if (b->bi_vcnt > 0) {
    bio_vec *prev = &b->bi_io_vec[b->bi_vcnt - 1];
    if (p == prev->bv_page && offset == prev->bv_offset + prev->bv_len) {
      prev->bv_len += len;
      b->bi_iter.bi_size += len;
      return (int)len;
    }
    // With a boundary mask, a new vector must begin at page offset 0 and the one before must end
    // on the boundary, or there would be a gap between them.
    if (q->limits.virt_boundary_mask &&
        (offset || ((prev->bv_offset + prev->bv_len) & q->limits.virt_boundary_mask)))
      return 0;
  }
  if (b->bi_vcnt >= b->bi_max_vecs) return 0;
  bvec = &b->bi_io_vec[b->bi_vcnt];
  *bvec = bio_vec{p, len, offset};
  b->bi_vcnt++;
  b->bi_phys_segments++;
  b->bi_iter.bi_size += len;
  {
    bool retried = false;
    // The increment above counts the new vector as a segment of its own. Over the limit, one exact
    // recount may merge neighbours and bring it back down; if not, the page is taken out and the
    // count renewed.
    while (b->bi_phys_segments > q->limits.max_segments) {
      if (retried) {
        *bvec = bio_vec{};
        b->bi_vcnt--;
        b->bi_iter.bi_size -= len;
        blk_recount_segments(q, b);
        return 0;
      }
      retried = true;
      blk_recount_segments(q, b);
    }
  }
  if (b->bi_vcnt > 1) {
    bio_vec *prev = bvec - 1;
    // Physically adjacent vectors may form one segment, so the cached count is marked stale and
    // bio_phys_segments will recount.
    if (page_to_phys(prev->bv_page) + prev->bv_offset + prev->bv_len == page_to_phys(p) + offset)
      bio_clear_flag(b, BIO_SEG_VALID);
  }
  return (int)len;
}

void __bio_clone_fast(bio *dst, bio *src) {
  // A destination with its own table would lose track of it when bi_io_vec is overwritten below.
  BUG_ON(dst->bi_pool && bio_pool_idx(dst) != BIO_POOL_NONE);
  dst->bi_bdev = src->bi_bdev;
  bio_set_flag(dst, BIO_CLONED);
  dst->bi_rw = src->bi_rw;
  dst->bi_iter = src->bi_iter;
  // The table is shared, not copied, so the source's must stay in place until the clone has
  // finished.
  dst->bi_io_vec = src->bi_io_vec;
}

bio *bio_clone_fast(bio *src, gfp_t gfp, bio_set *bs) {
  bio *b = bio_alloc_bioset(gfp, 0, bs);
  if (!b) return nullptr;
  __bio_clone_fast(b, src);
  return b;
}

// Gives the clone a table of its own with the pieces from the source's iterator on; the pages stay
// shared. A discard gets no vectors and a write-same gets one, whatever their bi_size.
bio *bio_clone_bioset(bio *src, gfp_t gfp, bio_set *bs) {
  int segs = 0;
  bio_vec bv;
  bvec_iter it;
  if (src->bi_rw & (REQ_DISCARD | REQ_WRITE_SAME)) segs = 1;
  else bio_for_each_segment(bv, src, it) segs++;
  if (src->bi_rw & REQ_DISCARD) segs = 0;
  bio *b = bio_alloc_bioset(gfp, segs, bs);
  if (!b) return nullptr;
  b->bi_bdev = src->bi_bdev;
  b->bi_rw = src->bi_rw;
  b->bi_iter.bi_sector = src->bi_iter.bi_sector;
  b->bi_iter.bi_size = src->bi_iter.bi_size;
  if (src->bi_rw & REQ_DISCARD) return b;
  if (src->bi_rw & REQ_WRITE_SAME) {
    b->bi_io_vec[b->bi_vcnt++] = src->bi_io_vec[0];
    return b;
  }
  bio_for_each_segment(bv, src, it) b->bi_io_vec[b->bi_vcnt++] = bv;
  return b;
}

// Returns the front part and leaves the rest in b; neither may be empty. Taking 8 sectors off 20
// gives a split of 4096 bytes at the old sector, while b moves on 8 sectors and keeps 6144 bytes.
bio *bio_split(bio *b, int sectors, gfp_t gfp, bio_set *bs) {
  BUG_ON(sectors <= 0);
  BUG_ON(sectors >= (int)bio_sectors(b));
  bio *split = (b->bi_rw & REQ_DISCARD) ? bio_clone_bioset(b, gfp, bs) : bio_clone_fast(b, gfp, bs);
  if (!split) return nullptr;
  split->bi_iter.bi_size = (u32)sectors << 9;
  bio_advance(b, split->bi_iter.bi_size);
  return split;
}

// Holds back the parent's completion until b has ended, so it must be called before either can
// complete. The child's private pointer and end function are taken for this and must be unused.
void bio_chain(bio *b, bio *parent) {
  BUG_ON(b->bi_private || b->bi_end_io);
  b->bi_private = parent;
  b->bi_end_io = bio_chain_done;
  bio_set_flag(parent, BIO_CHAIN);
  __atomic_fetch_add(&parent->bi_remaining, 1, __ATOMIC_RELAXED);
}

namespace {
// Whether the bio is finished: the last of its chained children ended.
bool bio_remaining_done(bio *b) {
  if (!bio_flagged(b, BIO_CHAIN)) return true;
  BUG_ON(__atomic_load_n(&b->bi_remaining, __ATOMIC_RELAXED) <= 0);
  if (__atomic_sub_fetch(&b->bi_remaining, 1, __ATOMIC_ACQ_REL) == 0) {
    // With the flag gone, another bio_endio on this bio passes at once instead of meeting a count
    // of zero in the BUG_ON.
    bio_clear_flag(b, BIO_CHAIN);
    return true;
  }
  return false;
}

// bio_endio compares against this address and does the step in its own loop; the body runs only
// when the end function is called directly.
void bio_chain_done(bio *b) {
  bio *parent = (bio *)b->bi_private;
  parent->bi_error = b->bi_error;
  bio_endio(parent);
  bio_put(b);
}
}  // namespace

// Iterative: a long chain of parents must not grow the stack.
void bio_endio(bio *b) {
  while (b) {
    if (!bio_remaining_done(b)) return;
    if (b->bi_end_io == bio_chain_done) {
      // Read before the put, which may free the child.
      bio *parent = (bio *)b->bi_private;
      parent->bi_error = b->bi_error;
      bio_put(b);
      b = parent;
    } else {
      // The end function may free the bio, so it is not touched afterwards.
      if (b->bi_end_io) b->bi_end_io(b);
      b = nullptr;
    }
  }
}

void bio_advance(bio *b, unsigned bytes) {
  b->bi_iter.bi_sector += bytes >> 9;
  // The length of these requests does not match the bytes in their table, so only the size moves
  // and the vectors are not walked.
  if (b->bi_rw & (REQ_DISCARD | REQ_WRITE_SAME)) {
    b->bi_iter.bi_size -= bytes;
    return;
  }
  WARN_ONCE(bytes > b->bi_iter.bi_size, "Attempted to advance past end of bvec iter\n");
  bvec_iter_advance(b->bi_io_vec, &b->bi_iter, bytes);
}

// Offset and size are in sectors. The size is set after the advance, which subtracts from it:
// trimming 16 sectors to 8 from offset 4 leaves 6144 bytes after the advance and then 4096.
void bio_trim(bio *b, int offset, int size) {
  size <<= 9;
  if (offset == 0 && (unsigned)size == b->bi_iter.bi_size) return;
  bio_clear_flag(b, BIO_SEG_VALID);
  bio_advance(b, (unsigned)offset << 9);
  b->bi_iter.bi_size = (u32)size;
}

int bio_phys_segments(request_queue *q, bio *b) {
  if (!bio_flagged(b, BIO_SEG_VALID)) blk_recount_segments(q, b);
  return (int)b->bi_phys_segments;
}

// Sleeps until the bio ends and overwrites its private pointer and end function. It drops no
// reference, so the bio remains the caller's to put.
int submit_bio_wait(int rw, bio *b) {
  submit_bio_ret ret;
  init_completion(&ret.event);
  ret.error = 0;
  b->bi_private = &ret;
  b->bi_end_io = submit_bio_wait_done;
  submit_bio(rw | (int)REQ_SYNC, b);
  wait_for_completion(&ret.event);
  return ret.error;
}

void zero_fill_bio(bio *b) {
  bio_vec bv;
  bvec_iter it;
  bio_for_each_segment(bv, b, it) {
    memset((char *)page_address(bv.bv_page) + bv.bv_offset, 0, bv.bv_len);
    flush_piece(bv);
  }
}

void bio_flush_dcache_pages(bio *b) {
  bio_vec bv;
  bvec_iter it;
  bio_for_each_segment(bv, b, it) flush_piece(bv);
}

// Works on copies of the iterators, so neither bio moves on. It follows bi_next on both sides and
// stops when either chain ends; vectors may be cut differently, as a round copies the shorter
// piece.
void bio_copy_data(bio *dst, bio *src) {
  bvec_iter si = src->bi_iter, di = dst->bi_iter;
  for (;;) {
    if (!si.bi_size) {
      src = src->bi_next;
      if (!src) break;
      si = src->bi_iter;
    }
    if (!di.bi_size) {
      dst = dst->bi_next;
      if (!dst) break;
      di = dst->bi_iter;
    }
    bio_vec s = bio_iter_piece(src, si), d = bio_iter_piece(dst, di);
    u32 n = s.bv_len < d.bv_len ? s.bv_len : d.bv_len;
    memcpy((char *)page_address(d.bv_page) + d.bv_offset, (char *)page_address(s.bv_page) + s.bv_offset, n);
    bvec_iter_advance(src->bi_io_vec, &si, n);
    bvec_iter_advance(dst->bi_io_vec, &di, n);
  }
}

// The vectors must already be laid out, as bi_vcnt decides how many pages are fetched. If one
// fails, the pages fetched before it are freed again.
int bio_alloc_pages(bio *b, gfp_t gfp) {
  for (unsigned i = 0; i < b->bi_vcnt; i++) {
    b->bi_io_vec[i].bv_page = alloc_page(gfp);
    if (!b->bi_io_vec[i].bv_page) {
      while (i--) __free_page(b->bi_io_vec[i].bv_page);
      return -ENOMEM;
    }
  }
  return 0;
}

void bio_free_own_pages(bio *b) {
  for (unsigned i = 0; i < b->bi_vcnt; i++) __free_page(b->bi_io_vec[i].bv_page);
}

namespace {
void bio_map_kern_done(bio *b) { bio_put(b); }
}  // namespace

// The buffer must lie in directly mapped kernel memory, as virt_to_page requires, and stay until
// the I/O ends. With 4096-byte pages, 0x300 bytes at page offset 0xf00 span two pages, as pieces
// of 0x100 and 0x200.
bio *bio_map_kern(request_queue *q, void *data, unsigned len, gfp_t gfp) {
  unsigned long kaddr = (unsigned long)data;
  unsigned long end = (kaddr + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
  unsigned long start = kaddr >> PAGE_SHIFT;
  int nr_pages = (int)(end - start);
  unsigned offset = (unsigned)(kaddr & (PAGE_SIZE - 1));
  bio *b = bio_kmalloc(gfp, nr_pages);
  if (!b) return (bio *)ERR_PTR(-ENOMEM);
  for (int i = 0; i < nr_pages && len; i++) {
    unsigned bytes = (unsigned)PAGE_SIZE - offset;
    if (bytes > len) bytes = len;
    // A refused piece ends the whole mapping, so the caller gets no bio that covers only part of
    // the buffer.
    if (bio_add_pc_page(q, b, virt_to_page((char *)data), bytes, offset) < (int)bytes) {
      bio_put(b);
      return (bio *)ERR_PTR(-EINVAL);
    }
    data = (char *)data + bytes;
    len -= bytes;
    offset = 0;
  }
  b->bi_end_io = bio_map_kern_done;
  return b;
}

// Pairs with generic_end_io_acct. A partition's I/O is added to the whole disk too; partition
// number 0 is the disk itself and is counted once.
void generic_start_io_acct(int rw, unsigned long sectors, disk_partition *part) {
  part_round_stats(0, part);
  part->dkstats.ios[rw]++;
  part->dkstats.sectors[rw] += sectors;
  if (part->partno) {
    disk_partition *whole = &part_to_disk(part)->part0;
    whole->dkstats.ios[rw]++;
    whole->dkstats.sectors[rw] += sectors;
  }
  part_inc_in_flight(part, rw);
}

void generic_end_io_acct(int rw, disk_partition *part, unsigned long start_time) {
  unsigned long duration = jiffies - start_time;
  part->dkstats.ticks[rw] += duration;
  if (part->partno) part_to_disk(part)->part0.dkstats.ticks[rw] += duration;
  // Done before the in-flight count drops, so the time gone by is charged while this request still
  // counts.
  part_round_stats(0, part);
  part_dec_in_flight(part, rw);
}

void __init bio_subsystem_init() {
  bio_slab_max = 2;
  bio_slab_nr = 0;
  bio_slabs = (bio_slab *)kzalloc(bio_slab_max * sizeof(bio_slab), GFP_KERNEL);
  if (!bio_slabs) panic("bio: can't allocate bios\n");
  // The classes for 1 and 4 vectors get no cache, so counts that small have to be served inline
  // and must not reach bvec_alloc.
  for (int i = 2; i <= BVEC_POOL_MAX; i++) {
    bvec_class &c = bvec_classes[i];
    c.slab = kmem_cache_create(c.name, (size_t)c.nr_vecs * sizeof(bio_vec), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
                               nullptr);
  }
  // Follows the loop because the set's vector pool draws on the 256-vector cache made there.
  fs_bio_set = bioset_create(2, 0);
  if (!fs_bio_set) panic("bio: can't allocate bios\n");
}
