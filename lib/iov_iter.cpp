// I/O iterators: one walk over the segments for every kind of memory, with
// the per-kind transfer plugged in. A user piece that comes back short ends
// the walk; kernel and page pieces never fail. Image only: the copies are
// the architecture's user-memory routines.
#if !defined(VESKA_HOST)
#include <veska/mmap.h>
#include <veska/errno.h>
#include <veska/kernel.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/uaccess.h>
#include <veska/uio.h>
#include <veska/uio_page.h>
#include <veska/mm.h>
#include <veska/util.h>
#include <veska/vmalloc.h>

namespace {

constexpr size_t PAGE_BYTES = PAGE_SIZE;  // as size_t, for min() against sizes

// The address and length of segment k, whatever its kind.
struct piece_src {
  uintptr_t base;
  size_t len;
  page *pg;
};

piece_src segment(const iov_iter *i, unsigned long k) {
  if (iter_is_bvec(i)) return {i->bvec[k].bv_offset, i->bvec[k].bv_len, i->bvec[k].bv_page};
  if (iter_is_kvec(i)) return {(uintptr_t)i->kvec[k].iov_base, i->kvec[k].iov_len, nullptr};
  return {i->iov[k].iov_base, i->iov[k].iov_len, nullptr};
}

void step_segments(iov_iter *i, unsigned long n) {
  if (iter_is_bvec(i)) i->bvec += n;
  else if (iter_is_kvec(i)) i->kvec += n;
  else i->iov += n;
  i->nr_segs -= n;
}

// Walks `bytes` (cut to the count) piece by piece. `fn(addr, page, len,
// done)` transfers one piece and returns how much of it went; a short piece
// ends the walk. The iterator moves by the total, which is returned.
template <typename Fn> size_t iterate(iov_iter *i, size_t bytes, Fn fn) {
  if (bytes > i->count) bytes = i->count;
  if (!bytes) return 0;
  size_t done = 0, skip = i->iov_offset;
  unsigned long k = 0;
  while (done < bytes) {
    piece_src s = segment(i, k);
    size_t n = min(bytes - done, s.len - skip);
    if (n) {
      size_t got = fn(s.base + skip, s.pg, n, done);
      done += got;
      skip += got;
      if (got < n) break;
    }
    if (skip == s.len) {
      k++;
      skip = 0;
    }
  }
  step_segments(i, k);
  i->iov_offset = skip;
  i->count -= done;
  return done;
}

struct [[nodiscard]] pagefault_off {
  pagefault_off() { pagefault_disable(); }
  ~pagefault_off() { pagefault_enable(); }
  pagefault_off(const pagefault_off &) = delete;
  pagefault_off &operator=(const pagefault_off &) = delete;
};

char *page_kaddr(page *pg, uintptr_t off) { return (char *)page_address(pg) + off; }

}  // namespace

namespace {

void iter_set(iov_iter *i, int type, const void *segs, unsigned long nr_segs, size_t count) {
  i->type = type;
  i->iov = (const iovec *)segs;
  i->nr_segs = nr_segs;
  i->iov_offset = 0;
  i->count = count;
}

}  // namespace


void iov_iter_kvec(iov_iter *i, int direction, const kvec *kvec, unsigned long nr_segs,
                   size_t count) {
  BUG_ON(!(direction & ITER_KVEC));
  iter_set(i, direction, kvec, nr_segs, count);
}

void iov_iter_bvec(iov_iter *i, int direction, const bio_vec *bvec, unsigned long nr_segs,
                   size_t count) {
  BUG_ON(!(direction & ITER_BVEC));
  iter_set(i, direction, bvec, nr_segs, count);
}

int iov_import_single(int direction, u32 buf, size_t len, iovec *iov, iov_iter *i) {
  if (len > MAX_RW_COUNT) len = MAX_RW_COUNT;
  if (!access_ok(buf, (u32)len)) return -EFAULT;
  iov->iov_base = buf;
  iov->iov_len = (u32)len;
  iov_iter_init(i, direction, iov, 1, len);
  return 0;
}

ssize_t iovec_copy_check(int direction, u32 uvector, unsigned long nr_segs,
                         unsigned long fast_segs, iovec *fast_pointer, iovec **ret_pointer) {
  iovec *iov = fast_pointer;
  ssize_t ret = 0;
  if (nr_segs == 0) goto out;
  if (nr_segs > UIO_MAXIOV) {
    ret = -EINVAL;
    goto out;
  }
  if (nr_segs > fast_segs) {
    iov = (iovec *)kmalloc(nr_segs * sizeof(iovec), GFP_KERNEL);
    if (!iov) {
      iov = fast_pointer;
      ret = -ENOMEM;
      goto out;
    }
  }
  if (copy_from_user(iov, uvector, nr_segs * sizeof(iovec))) {
    ret = -EFAULT;
    goto out;
  }
  for (unsigned long seg = 0; seg < nr_segs; seg++) {
    u32 len = iov[seg].iov_len;
    if ((s32)len < 0) {
      ret = -EINVAL;
      goto out;
    }
    if (direction >= 0 && !access_ok(iov[seg].iov_base, len)) {
      ret = -EFAULT;
      goto out;
    }
    if (len > MAX_RW_COUNT - (size_t)ret) {
      len = (u32)(MAX_RW_COUNT - (size_t)ret);
      iov[seg].iov_len = len;
    }
    ret += len;
  }
out:
  *ret_pointer = iov;
  return ret;
}

unsigned long iov_shorten(iovec *iov, unsigned long nr_segs, size_t to) {
  unsigned long seg = 0;
  size_t len = 0;
  while (seg < nr_segs) {
    seg++;
    if (len + iov->iov_len >= to) {
      iov->iov_len = (u32)(to - len);
      break;
    }
    len += iov->iov_len;
    iov++;
  }
  return seg;
}

int import_iovec(int direction, u32 uvector, unsigned nr_segs, unsigned fast_segs, iovec **iov,
                 iov_iter *i) {
  iovec *p;
  ssize_t n = iovec_copy_check(direction, uvector, nr_segs, fast_segs, *iov, &p);
  if (n < 0) {
    if (p != *iov) kfree(p);
    *iov = nullptr;
    return (int)n;
  }
  iov_iter_init(i, direction, p, nr_segs, (size_t)n);
  *iov = p == *iov ? nullptr : p;
  return 0;
}

void iov_iter_advance(iov_iter *i, size_t bytes) {
  iterate(i, bytes, [](uintptr_t, page *, size_t n, size_t) { return n; });
}

size_t iov_iter_single_seg_count(const iov_iter *i) {
  if (i->nr_segs == 1) return i->count;
  return min(i->count, segment(i, 0).len - i->iov_offset);
}

unsigned long iov_iter_alignment(const iov_iter *i) {
  iov_iter copy = *i;
  unsigned long res = 0;
  iterate(&copy, copy.count, [&](uintptr_t addr, page *, size_t n, size_t) {
    res |= (unsigned long)addr | n;
    return n;
  });
  return res;
}

int iov_iter_npages(const iov_iter *i, int maxpages) {
  iov_iter copy = *i;
  int npages = 0;
  iterate(&copy, copy.count, [&](uintptr_t addr, page *, size_t n, size_t) {
    if (npages >= maxpages) return (size_t)0;
    if (iter_is_bvec(&copy)) npages++;
    else npages += (int)(DIV_ROUND_UP(addr + n, PAGE_BYTES) - addr / PAGE_BYTES);
    if (npages >= maxpages) {
      npages = maxpages;
      return (size_t)0;
    }
    return n;
  });
  return min(npages, maxpages);
}

int iov_iter_fault_in_readable(iov_iter *i, size_t bytes) {
  if (iter_is_kvec(i) || iter_is_bvec(i)) return 0;
  iov_iter copy = *i;
  int err = 0;
  iterate(&copy, bytes, [&](uintptr_t addr, page *, size_t n, size_t) {
    u32 uaddr = (u32)addr, last = uaddr + (u32)n - 1;
    u32 c;
    if (last < uaddr) {
      err = -EFAULT;
      return (size_t)0;
    }
    // Touch one byte per page; when the step past the last byte still lands
    // in the last byte's page, that page was not touched yet.
    u64 a = uaddr;
    for (; a <= last; a += PAGE_BYTES)
      if (!access_ok((u32)a, 1) || __get_user_u8(c, (u32)a)) {
        err = -EFAULT;
        return (size_t)0;
      }
    if ((a & ~(u64)(PAGE_BYTES - 1)) == (last & ~(u32)(PAGE_BYTES - 1)) &&
        (!access_ok(last, 1) || __get_user_u8(c, last))) {
      err = -EFAULT;
      return (size_t)0;
    }
    return n;
  });
  return err;
}

namespace {

// A user vector's request that fits in its current segment, as a socket's
// or a file's read and write mostly are: one copy, without the walk; the
// walk takes the rest. Kernel and page vectors go to the walk before this,
// at the cost of one test.
template <bool ToUser> __always_inline bool copy_user_one_segment(char *kaddr, size_t bytes, iov_iter *i,
                                                                  size_t *got) {
  size_t rest = i->iov[0].iov_len - i->iov_offset;
  if (!bytes || bytes > rest || bytes > i->count) return false;
  u32 ubase = i->iov[0].iov_base + (u32)i->iov_offset;
  size_t n = bytes - (ToUser ? copy_to_user(ubase, kaddr, (u32)bytes) : copy_from_user(kaddr, ubase, (u32)bytes));
  if (n == rest) {
    i->iov++;
    i->nr_segs--;
    i->iov_offset = 0;
  } else {
    i->iov_offset += n;
  }
  i->count -= n;
  *got = n;
  return true;
}

noinline size_t copy_to_iter_walk(const void *addr, size_t bytes, iov_iter *i) {
  const char *from = (const char *)addr;
  if (iter_is_bvec(i)) {
    pagefault_off g;
    return iterate(i, bytes, [&](uintptr_t off, page *pg, size_t n, size_t done) {
      memcpy(page_kaddr(pg, off), from + done, n);
      return n;
    });
  }
  if (iter_is_kvec(i))
    return iterate(i, bytes, [&](uintptr_t a, page *, size_t n, size_t done) {
      memcpy((void *)a, from + done, n);
      return n;
    });
  return iterate(i, bytes, [&](uintptr_t a, page *, size_t n, size_t done) {
    return n - copy_to_user((u32)a, from + done, n);
  });
}

noinline size_t copy_from_iter_walk(void *addr, size_t bytes, iov_iter *i) {
  char *to = (char *)addr;
  if (iter_is_bvec(i)) {
    pagefault_off g;
    return iterate(i, bytes, [&](uintptr_t off, page *pg, size_t n, size_t done) {
      memcpy(to + done, page_kaddr(pg, off), n);
      return n;
    });
  }
  if (iter_is_kvec(i))
    return iterate(i, bytes, [&](uintptr_t a, page *, size_t n, size_t done) {
      memcpy(to + done, (const void *)a, n);
      return n;
    });
  return iterate(i, bytes, [&](uintptr_t a, page *, size_t n, size_t done) {
    return n - copy_from_user(to + done, (u32)a, n);
  });
}

noinline size_t copy_to_user_iter(const void *addr, size_t bytes, iov_iter *i) {
  size_t got;
  if (copy_user_one_segment<true>((char *)const_cast<void *>(addr), bytes, i, &got)) return got;
  [[clang::musttail]] return copy_to_iter_walk(addr, bytes, i);
}

noinline size_t copy_from_user_iter(void *addr, size_t bytes, iov_iter *i) {
  size_t got;
  if (copy_user_one_segment<false>((char *)addr, bytes, i, &got)) return got;
  [[clang::musttail]] return copy_from_iter_walk(addr, bytes, i);
}

}  // namespace

size_t copy_to_iter(const void *addr, size_t bytes, iov_iter *i) {
  if (i->type & (ITER_KVEC | ITER_BVEC)) [[clang::musttail]] return copy_to_iter_walk(addr, bytes, i);
  [[clang::musttail]] return copy_to_user_iter(addr, bytes, i);
}

size_t copy_from_iter(void *addr, size_t bytes, iov_iter *i) {
  if (i->type & (ITER_KVEC | ITER_BVEC)) [[clang::musttail]] return copy_from_iter_walk(addr, bytes, i);
  [[clang::musttail]] return copy_from_user_iter(addr, bytes, i);
}

size_t copy_from_iter_nocache(void *addr, size_t bytes, iov_iter *i) {
  return copy_from_iter(addr, bytes, i);
}

namespace {

// The user-vector page copies: probe the first chunk, copy with page faults
// off, then finish whatever is left with page faults allowed.
template <bool ToUser> noinline size_t copy_page_user_walk(char *kaddr, size_t bytes, iov_iter *i) {
  if (bytes > i->count) bytes = i->count;
  if (!bytes) return 0;
  size_t first = min(bytes, (size_t)(i->iov[0].iov_len - i->iov_offset));
  u32 ubase = i->iov[0].iov_base + (u32)i->iov_offset;
  bool probed = true;
  if (first) {
    u32 last = ubase + (u32)first - 1, c;
    if constexpr (ToUser) {
      probed = access_ok(ubase, (u32)first) && !__put_user_u8(0, ubase) &&
               ((last / PAGE_BYTES == ubase / PAGE_BYTES) || !__put_user_u8(0, last));
    } else {
      probed = access_ok(ubase, (u32)first) && !__get_user_u8(c, ubase) &&
               ((last / PAGE_BYTES == ubase / PAGE_BYTES) || !__get_user_u8(c, last));
    }
  }
  // The usual case, a request inside the current segment (pipe and file
  // reads and writes), copies in one piece without the segment walk.
  if (probed && bytes <= first) {
    size_t left;
    {
      pagefault_off g;
      if constexpr (ToUser) left = __copy_to_user_inatomic(ubase, kaddr, bytes);
      else left = __copy_from_user_inatomic(kaddr, ubase, bytes);
    }
    if (!left) {
      if (bytes == i->iov[0].iov_len - i->iov_offset) {
        step_segments(i, 1);
        i->iov_offset = 0;
      } else {
        i->iov_offset += bytes;
      }
      i->count -= bytes;
      return bytes;
    }
    probed = false;  // a fault on the way: the walk below redoes it with faults allowed
  }
  size_t done = 0;
  auto piece = [&](uintptr_t a, page *, size_t n, size_t off) -> size_t {
    if constexpr (ToUser) return n - __copy_to_user_inatomic((u32)a, kaddr + done + off, n);
    else return n - __copy_from_user_inatomic(kaddr + done + off, (u32)a, n);
  };
  if (probed) {
    pagefault_off g;
    done = iterate(i, bytes, piece);
  }
  if (done < bytes) {
    size_t base = done;
    done += iterate(i, bytes - base, [&](uintptr_t a, page *, size_t n, size_t off) -> size_t {
      if constexpr (ToUser) return n - copy_to_user((u32)a, kaddr + base + off, n);
      else return n - copy_from_user(kaddr + base + off, (u32)a, n);
    });
  }
  return done;
}

// The usual case, a request inside the current segment of a user vector
// (pipe and file reads and writes of a few bytes), as a leaf: the probe
// and the copy with page faults off; whatever else the request needs goes
// to the walk above, which starts it afresh.
template <bool ToUser> __always_inline size_t copy_page_user(char *kaddr, size_t bytes, iov_iter *i) {
  size_t seg_left = i->iov[0].iov_len - i->iov_offset;
  if (bytes && bytes <= i->count && bytes <= seg_left) {
    u32 ubase = i->iov[0].iov_base + (u32)i->iov_offset;
    u32 last = ubase + (u32)bytes - 1, c;
    bool probed;
    if constexpr (ToUser)
      probed = access_ok(ubase, (u32)bytes) && !__put_user_u8(0, ubase) &&
               ((last / PAGE_BYTES == ubase / PAGE_BYTES) || !__put_user_u8(0, last));
    else
      probed = access_ok(ubase, (u32)bytes) && !__get_user_u8(c, ubase) &&
               ((last / PAGE_BYTES == ubase / PAGE_BYTES) || !__get_user_u8(c, last));
    if (probed) {
      size_t left;
      {
        pagefault_off g;
        if constexpr (ToUser) left = __copy_to_user_inatomic(ubase, kaddr, bytes);
        else left = __copy_from_user_inatomic(kaddr, ubase, bytes);
      }
      if (!left) {
        if (bytes == seg_left) {
          step_segments(i, 1);
          i->iov_offset = 0;
        } else {
          i->iov_offset += bytes;
        }
        i->count -= bytes;
        return bytes;
      }
    }
  }
  return copy_page_user_walk<ToUser>(kaddr, bytes, i);
}

}  // namespace

namespace {

// What the two fast cases leave: a kernel vector's request across
// segments, a page vector, a user request of more than a few bytes.
noinline size_t copy_page_to_iter_rest(char *kaddr, size_t bytes, iov_iter *i) {
  if (iter_is_kvec(i) || iter_is_bvec(i)) {
    pagefault_off g;
    return copy_to_iter(kaddr, bytes, i);
  }
  return copy_page_user<true>(kaddr, bytes, i);
}

noinline size_t copy_page_from_iter_rest(char *kaddr, size_t bytes, iov_iter *i) {
  if (iter_is_kvec(i) || iter_is_bvec(i)) {
    pagefault_off g;
    return copy_from_iter(kaddr, bytes, i);
  }
  return copy_page_user<false>(kaddr, bytes, i);
}

// A kernel vector's request: inside its current segment in one copy, else
// through the rest. A function of its own, so that the small user copy
// keeps its smaller frame.
template <bool ToIter> noinline size_t copy_page_kvec(char *kaddr, size_t bytes, iov_iter *i) {
  if (copy_page_kvec_one<ToIter>(kaddr, bytes, i)) return bytes;
  return ToIter ? copy_page_to_iter_rest(kaddr, bytes, i) : copy_page_from_iter_rest(kaddr, bytes, i);
}

}  // namespace

size_t copy_page_to_kvec(page *p, size_t offset, size_t bytes, iov_iter *i) {
  char *kaddr = page_kaddr(p, offset);
  if (copy_page_kvec_one<true>(kaddr, bytes, i)) return bytes;
  return copy_page_to_iter_rest(kaddr, bytes, i);
}

size_t copy_page_to_iter(page *p, size_t offset, size_t bytes, iov_iter *i) {
  char *kaddr = page_kaddr(p, offset);
  if (!(i->type & (ITER_KVEC | ITER_BVEC))) {
    if (copy_page_user_small<true>(kaddr, bytes, i)) return bytes;
  } else if (iter_is_kvec(i)) {
    return copy_page_kvec<true>(kaddr, bytes, i);
  }
  return copy_page_to_iter_rest(kaddr, bytes, i);
}

size_t copy_page_from_iter(page *p, size_t offset, size_t bytes, iov_iter *i) {
  char *kaddr = page_kaddr(p, offset);
  if (!(i->type & (ITER_KVEC | ITER_BVEC))) {
    if (copy_page_user_small<false>(kaddr, bytes, i)) return bytes;
  } else if (iter_is_kvec(i)) {
    return copy_page_kvec<false>(kaddr, bytes, i);
  }
  return copy_page_from_iter_rest(kaddr, bytes, i);
}

size_t copy_page_to_iter_general(page *p, size_t offset, size_t bytes, iov_iter *i) {
  char *kaddr = page_kaddr(p, offset);
  if (iter_is_kvec(i)) return copy_page_kvec<true>(kaddr, bytes, i);
  return copy_page_to_iter_rest(kaddr, bytes, i);
}

size_t copy_page_from_iter_general(page *p, size_t offset, size_t bytes, iov_iter *i) {
  char *kaddr = page_kaddr(p, offset);
  if (iter_is_kvec(i)) return copy_page_kvec<false>(kaddr, bytes, i);
  return copy_page_from_iter_rest(kaddr, bytes, i);
}

size_t iov_iter_copy_from_user_atomic(page *p, iov_iter *i, unsigned long offset, size_t bytes) {
  char *kaddr = page_kaddr(p, offset);
  // Not cut to the count and not moving the iterator: work on a copy whose
  // count admits the whole request.
  iov_iter copy = *i;
  copy.count = bytes;
  pagefault_off g;
  return iterate(&copy, bytes, [&](uintptr_t a, page *pg, size_t n, size_t done) -> size_t {
    if (iter_is_bvec(&copy)) {
      memcpy(kaddr + done, page_kaddr(pg, a), n);
      return n;
    }
    if (iter_is_kvec(&copy)) {
      memcpy(kaddr + done, (const void *)a, n);
      return n;
    }
    return n - __copy_from_user_inatomic(kaddr + done, (u32)a, n);
  });
}

size_t iov_iter_zero(size_t bytes, iov_iter *i) {
  bool bvec = iter_is_bvec(i), kv = iter_is_kvec(i);
  return iterate(i, bytes, [&](uintptr_t a, page *pg, size_t n, size_t) -> size_t {
    if (bvec) memset(page_kaddr(pg, a), 0, n);
    else if (kv) memset((void *)a, 0, n);
    else return n - clear_user((u32)a, n);
    return n;
  });
}

namespace {

// The first non-empty piece, cut to maxsize and the count.
bool first_piece(const iov_iter *i, size_t maxsize, piece_src *out) {
  if (maxsize > i->count) maxsize = i->count;
  if (!maxsize) return false;
  size_t skip = i->iov_offset;
  for (unsigned long k = 0; k < i->nr_segs; k++, skip = 0) {
    piece_src s = segment(i, k);
    if (s.len > skip) {
      out->base = s.base + skip;
      out->len = min(maxsize, s.len - skip);
      out->pg = s.pg;
      return true;
    }
  }
  return false;
}

}  // namespace

// Pinning user pages belongs to the memory manager's page-table walk, which
// this image may not have yet.

ssize_t iov_iter_get_pages(iov_iter *i, page **pages, size_t maxsize, unsigned maxpages,
                           size_t *start) {
  piece_src s;
  if (!first_piece(i, maxsize, &s)) return 0;
  if (iter_is_kvec(i)) return -EFAULT;
  if (iter_is_bvec(i)) {
    get_page(s.pg);
    pages[0] = s.pg;
    *start = s.base;
    return (ssize_t)s.len;
  }
  size_t off = s.base % PAGE_BYTES;
  size_t span = min(off + s.len, (size_t)maxpages * PAGE_BYTES);
  int n = (int)DIV_ROUND_UP(span, PAGE_BYTES);
  *start = off;
  int got = (int)get_user_pages_fast((unsigned long)(s.base - off), n, iov_iter_rw(i) == READ, pages);
  if (got < 0) return got;
  return (ssize_t)((got == n ? span : (size_t)got * PAGE_BYTES) - off);
}

ssize_t iov_iter_get_pages_alloc(iov_iter *i, page ***pages, size_t maxsize, size_t *start) {
  piece_src s;
  *pages = nullptr;
  if (!first_piece(i, maxsize, &s)) return 0;
  if (iter_is_kvec(i)) return -EFAULT;
  size_t off = iter_is_bvec(i) ? 0 : s.base % PAGE_BYTES;
  size_t npages = iter_is_bvec(i) ? 1 : DIV_ROUND_UP(off + s.len, PAGE_BYTES);
  page **p = (page **)kmalloc(npages * sizeof(page *), GFP_KERNEL | __GFP_NOWARN);
  if (!p) p = (page **)vmalloc(npages * sizeof(page *));
  if (!p) return -ENOMEM;
  ssize_t n = iov_iter_get_pages(i, p, s.len, (unsigned)npages, start);
  if (n <= 0) {
    kvfree(p);
    return n;
  }
  *pages = p;
  return n;
}

const void *dup_iter(iov_iter *new_iter, iov_iter *old, gfp_t flags) {
  *new_iter = *old;
  size_t elem = iter_is_bvec(old) ? sizeof(bio_vec) : iter_is_kvec(old) ? sizeof(kvec) : sizeof(iovec);
  const void *src = iter_is_bvec(old) ? (const void *)old->bvec
                    : iter_is_kvec(old) ? (const void *)old->kvec
                                        : (const void *)old->iov;
  void *copy = kmemdup(src, old->nr_segs * elem, flags);
  if (!copy) return nullptr;
  if (iter_is_bvec(old)) new_iter->bvec = (const bio_vec *)copy;
  else if (iter_is_kvec(old)) new_iter->kvec = (const kvec *)copy;
  else new_iter->iov = (const iovec *)copy;
  return copy;
}

namespace {

// Adds a piece's partial sum that starts at byte `offset` of the transfer:
// an odd start shifts it by one byte lane.
u32 csum_block_add(u32 sum, u32 piece, size_t offset) {
  if (offset & 1) piece = ((piece & 0x00ff00ffu) << 8) | ((piece >> 8) & 0x00ff00ffu);
  sum += piece;
  return sum + (sum < piece);
}

}  // namespace

size_t csum_and_copy_to_iter(const void *addr, size_t bytes, u32 *csum, iov_iter *i) {
  const char *from = (const char *)addr;
  u32 sum = *csum;
  bool bvec = iter_is_bvec(i), kv = iter_is_kvec(i);
  size_t n = iterate(i, bytes, [&](uintptr_t a, page *pg, size_t len, size_t done) -> size_t {
    u32 part;
    if (bvec || kv) {
      char *dst = bvec ? page_kaddr(pg, a) : (char *)a;
      part = csum_partial_copy_nocheck(from + done, dst, (u32)len, 0);
    } else {
      int err = 0;
      part = csum_and_copy_to_user(from + done, (u32)a, (u32)len, 0, &err);
      if (err) return 0;  // a faulting piece is not counted at all
    }
    sum = csum_block_add(sum, part, done);
    return len;
  });
  *csum = sum;
  return n;
}

size_t csum_and_copy_from_iter(void *addr, size_t bytes, u32 *csum, iov_iter *i) {
  char *to = (char *)addr;
  u32 sum = *csum;
  bool bvec = iter_is_bvec(i), kv = iter_is_kvec(i);
  size_t n = iterate(i, bytes, [&](uintptr_t a, page *pg, size_t len, size_t done) -> size_t {
    u32 part;
    if (bvec || kv) {
      const char *src = bvec ? page_kaddr(pg, a) : (const char *)a;
      part = csum_partial_copy_nocheck(src, to + done, (u32)len, 0);
    } else {
      int err = 0;
      part = csum_partial_copy_from_user((u32)a, to + done, (u32)len, 0, &err);
      if (err) return 0;
    }
    sum = csum_block_add(sum, part, done);
    return len;
  });
  *csum = sum;
  return n;
}

#endif
