// The cursor every transfer between kernel memory and a caller's data goes
// through: user vectors from a system call, kernel vectors of an in-kernel
// reader, or page vectors of the block layer. Copies advance it by what was
// actually transferred, so a fault in user memory ends a transfer short
// instead of failing it.
//
//   iovec stack[UIO_FASTIOV], *iov = stack;
//   iov_iter it;
//   int err = import_iovec(READ, uvec, nr, UIO_FASTIOV, &iov, &it);
//   if (err) return err;
//   n = copy_to_iter(buf, len, &it);   // short after a fault
//   kfree(iov);
#pragma once
#include <veska/types.h>
#if !defined(VESKA_HOST)
#include <mips/thread_info.h>
#endif

struct page;

// The user record of one vector segment (o32: two words).
struct iovec {
  u32 iov_base;  // user address
  u32 iov_len;
};
static_assert(sizeof(iovec) == 8);

struct kvec {
  void *iov_base;
  size_t iov_len;
};

struct bio_vec {
  page *bv_page;
  unsigned int bv_len;
  unsigned int bv_offset;
};

// Direction bit: READ delivers data into the segments, WRITE takes it from them.
#ifndef READ
#define READ 0
#define WRITE 1
#endif
#define ITER_KVEC 2
#define ITER_BVEC 4

#define UIO_FASTIOV 8
#define UIO_MAXIOV 1024
#define MAX_RW_COUNT 0x7ffff000u

struct iov_iter {
  int type;             // direction | kind bits
  size_t iov_offset;    // consumed of the current segment
  size_t count;         // left in the whole iterator
  union {
    const iovec *iov;
    const kvec *kvec;
    const bio_vec *bvec;
  };
  unsigned long nr_segs;  // from the current segment to the end
};

static inline int iov_iter_rw(const iov_iter *i) { return i->type & 1; }
static inline bool iter_is_kvec(const iov_iter *i) { return i->type & ITER_KVEC; }
static inline bool iter_is_bvec(const iov_iter *i) { return i->type & ITER_BVEC; }
static inline size_t iov_iter_count(const iov_iter *i) { return i->count; }

#if !defined(VESKA_HOST)
// A user vector; a kernel caller with a widened address limit hands kernel
// addresses in user records (both are {base, length} words), so the
// iterator is then a kernel one.
static inline void iov_iter_init(iov_iter *i, int direction, const iovec *iov, unsigned long nr_segs,
                                 size_t count) {
  i->type = (direction & 1) | (get_addr_limit() == KERNEL_ADDR_LIMIT ? ITER_KVEC : 0);
  i->iov = iov;
  i->nr_segs = nr_segs;
  i->iov_offset = 0;
  i->count = count;
}
#endif
void iov_iter_kvec(iov_iter *i, int direction, const kvec *kvec, unsigned long nr_segs,
                   size_t count);
void iov_iter_bvec(iov_iter *i, int direction, const bio_vec *bvec, unsigned long nr_segs,
                   size_t count);
[[nodiscard]] int iov_import_single(int direction, u32 buf, size_t len, iovec *iov,
                                    iov_iter *i);
[[nodiscard]] int import_iovec(int direction, u32 uvector, unsigned nr_segs, unsigned fast_segs,
                               iovec **iov, iov_iter *i);

void iov_iter_advance(iov_iter *i, size_t bytes);
size_t iov_iter_single_seg_count(const iov_iter *i);
unsigned long iov_iter_alignment(const iov_iter *i);
int iov_iter_npages(const iov_iter *i, int maxpages);
[[nodiscard]] int iov_iter_fault_in_readable(iov_iter *i, size_t bytes);

size_t copy_to_iter(const void *addr, size_t bytes, iov_iter *i);
size_t copy_from_iter(void *addr, size_t bytes, iov_iter *i);
size_t copy_from_iter_nocache(void *addr, size_t bytes, iov_iter *i);
size_t copy_page_to_iter(page *p, size_t offset, size_t bytes, iov_iter *i);
size_t copy_page_from_iter(page *p, size_t offset, size_t bytes, iov_iter *i);
size_t iov_iter_copy_from_user_atomic(page *p, iov_iter *i, unsigned long offset, size_t bytes);
size_t iov_iter_zero(size_t bytes, iov_iter *i);
// Copies and adds the ones'-complement partial sum of what went into *csum.
size_t csum_and_copy_to_iter(const void *addr, size_t bytes, u32 *csum, iov_iter *i);
size_t csum_and_copy_from_iter(void *addr, size_t bytes, u32 *csum, iov_iter *i);

ssize_t iov_iter_get_pages(iov_iter *i, page **pages, size_t maxsize, unsigned maxpages,
                           size_t *start);
ssize_t iov_iter_get_pages_alloc(iov_iter *i, page ***pages, size_t maxsize, size_t *start);
const void *dup_iter(iov_iter *new_iter, iov_iter *old, gfp_t flags);

// The vector copy-and-check shared by readv/writev and import_iovec: at most
// UIO_MAXIOV segments, lengths clamped so the total stays within
// MAX_RW_COUNT; direction -1 checks lengths only. Returns the total or an
// error; *ret_pointer is the array used (fast_pointer or an allocated one)
// also on error.
ssize_t iovec_copy_check(int direction, u32 uvector, unsigned long nr_segs,
                         unsigned long fast_segs, iovec *fast_pointer, iovec **ret_pointer);
unsigned long iov_shorten(iovec *iov, unsigned long nr_segs, size_t to);
