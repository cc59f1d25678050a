// Byte and record FIFOs.
//
// Capacity is a power of two dividing 2^32, so an index is the free-running
// counter masked, with no special case when a counter wraps.
#include <veska/kfifo.h>
#include <veska/errno.h>
#include <veska/kernel.h>
#include <veska/slab.h>
#include <veska/string.h>
#if !defined(VESKA_HOST)
#include <mips/uaccess.h>
#include <veska/mm.h>
#include <veska/scatterlist.h>
#endif

namespace {

inline unsigned int rounddown_pow_of_two(unsigned int n) { return n ? 1u << (31 - __builtin_clz(n)) : 0; }

// The other side's counter may change under us; read it once.
inline unsigned int used(const __kfifo *fifo) { return READ_ONCE(fifo->in) - READ_ONCE(fifo->out); }
inline unsigned int unused(const __kfifo *fifo) { return fifo->mask + 1 - used(fifo); }

// Copies len elements into the ring at counter position `off`, in at most two
// chunks split at the end of the buffer.
void copy_in(__kfifo *fifo, const void *src, unsigned int len, unsigned int off) {
  size_t esize = fifo->esize;
  size_t size = (size_t)(fifo->mask + 1) * esize;
  size_t start = (size_t)(off & fifo->mask) * esize;
  size_t bytes = (size_t)len * esize;
  size_t first = min(bytes, size - start);
  memcpy((u8 *)fifo->data + start, src, first);
  memcpy(fifo->data, (const u8 *)src + first, bytes - first);
  // The data must be in place before the counter that publishes it moves.
  barrier();
}

void copy_out(const __kfifo *fifo, void *dst, unsigned int len, unsigned int off) {
  size_t esize = fifo->esize;
  size_t size = (size_t)(fifo->mask + 1) * esize;
  size_t start = (size_t)(off & fifo->mask) * esize;
  size_t bytes = (size_t)len * esize;
  size_t first = min(bytes, size - start);
  memcpy(dst, (const u8 *)fifo->data + start, first);
  memcpy((u8 *)dst + first, fifo->data, bytes - first);
  // Read everything before the counter that frees the space moves.
  barrier();
}

inline unsigned int byte_at(const __kfifo *fifo, unsigned int pos) {
  return ((const u8 *)fifo->data)[pos & fifo->mask];
}

unsigned int peek_header(const __kfifo *fifo, size_t recsize) {
  unsigned int l = byte_at(fifo, fifo->out);
  if (recsize > 1) l |= byte_at(fifo, fifo->out + 1) << 8;
  return l;
}

void poke_header(__kfifo *fifo, unsigned int len, size_t recsize) {
  u8 *data = (u8 *)fifo->data;
  data[fifo->in & fifo->mask] = (u8)len;
  if (recsize > 1) data[(fifo->in + 1) & fifo->mask] = (u8)(len >> 8);
}

int setup(__kfifo *fifo, unsigned int capacity, size_t esize) {
  fifo->in = 0;
  fifo->out = 0;
  fifo->esize = (unsigned int)esize;
  if (capacity < 2 || esize == 0 || esize > UINT_MAX) {
    fifo->data = nullptr;
    fifo->mask = 0;
    return -EINVAL;
  }
  return 0;
}

}  // namespace

int __kfifo_alloc(__kfifo *fifo, unsigned int size, size_t esize, gfp_t gfp) {
  // Round up; a count above 2^31 has no power of two in range.
  unsigned int capacity = size > 0x80000000u ? 0 : size <= 1 ? 1 : 1u << (32 - __builtin_clz(size - 1));
  int err = setup(fifo, capacity, esize);
  if (err) return err;
  if ((u64)capacity * esize > SIZE_MAX_K) {
    fifo->data = nullptr;
    fifo->mask = 0;
    return -ENOMEM;
  }
  fifo->data = kmalloc((size_t)capacity * esize, gfp);
  if (!fifo->data) {
    fifo->mask = 0;
    return -ENOMEM;
  }
  fifo->mask = capacity - 1;
  return 0;
}

void __kfifo_free(__kfifo *fifo) {
  kfree(fifo->data);
  fifo->in = 0;
  fifo->out = 0;
  fifo->esize = 0;
  fifo->data = nullptr;
  fifo->mask = 0;
}

int __kfifo_init(__kfifo *fifo, void *buffer, unsigned int size, size_t esize) {
  unsigned int capacity = esize ? rounddown_pow_of_two((unsigned int)(size / esize)) : 0;
  int err = setup(fifo, capacity, esize);
  if (err) return err;
  fifo->data = buffer;
  fifo->mask = capacity - 1;
  return 0;
}

unsigned int __kfifo_in(__kfifo *fifo, const void *buf, unsigned int len) {
  len = min(len, unused(fifo));
  copy_in(fifo, buf, len, fifo->in);
  WRITE_ONCE(fifo->in, fifo->in + len);
  return len;
}

unsigned int __kfifo_out_peek(__kfifo *fifo, void *buf, unsigned int len) {
  len = min(len, used(fifo));
  copy_out(fifo, buf, len, fifo->out);
  return len;
}

unsigned int __kfifo_out(__kfifo *fifo, void *buf, unsigned int len) {
  len = __kfifo_out_peek(fifo, buf, len);
  WRITE_ONCE(fifo->out, fifo->out + len);
  return len;
}

unsigned int __kfifo_max_r(unsigned int len, size_t recsize) {
  unsigned int max = (1u << (recsize << 3)) - 1;
  return len > max ? max : len;
}

unsigned int __kfifo_len_r(__kfifo *fifo, size_t recsize) {
  return used(fifo) ? peek_header(fifo, recsize) : 0;
}

unsigned int __kfifo_in_r(__kfifo *fifo, const void *buf, unsigned int len, size_t recsize) {
  // A longer record would be stored behind a header that misstates it and
  // desynchronise every later read.
  if (len != __kfifo_max_r(len, recsize)) return 0;
  if ((u64)len + recsize > unused(fifo)) return 0;
  poke_header(fifo, len, recsize);
  copy_in(fifo, buf, len, fifo->in + (unsigned int)recsize);
  WRITE_ONCE(fifo->in, fifo->in + len + (unsigned int)recsize);
  return len;
}

unsigned int __kfifo_out_peek_r(__kfifo *fifo, void *buf, unsigned int len, size_t recsize) {
  if (!used(fifo)) return 0;
  len = min(len, peek_header(fifo, recsize));
  copy_out(fifo, buf, len, fifo->out + (unsigned int)recsize);
  return len;
}

unsigned int __kfifo_out_r(__kfifo *fifo, void *buf, unsigned int len, size_t recsize) {
  if (!used(fifo)) return 0;
  unsigned int reclen = peek_header(fifo, recsize);
  len = min(len, reclen);
  copy_out(fifo, buf, len, fifo->out + (unsigned int)recsize);
  WRITE_ONCE(fifo->out, fifo->out + reclen + (unsigned int)recsize);
  return len;
}

void __kfifo_skip_r(__kfifo *fifo, size_t recsize) {
  if (!used(fifo)) return;
  unsigned int reclen = peek_header(fifo, recsize);
  WRITE_ONCE(fifo->out, fifo->out + reclen + (unsigned int)recsize);
}

#if !defined(VESKA_HOST)
// ---------------------------------------------------------------------------
// Copies to and from user memory. The count is cut to the space as for the
// kernel copies; a fault leaves the counter after the last whole element
// copied.

namespace {

// Elements of `len` not copied into the ring at `off` from user memory.
unsigned int copy_from_user_at(__kfifo *fifo, u32 from, unsigned int len, unsigned int off, unsigned int *copied) {
  unsigned int esize = fifo->esize, size = (fifo->mask + 1) * esize;
  unsigned int start = (off & fifo->mask) * esize, bytes = len * esize;
  unsigned int first = min(bytes, size - start);
  unsigned int ret = copy_from_user((u8 *)fifo->data + start, from, first);
  if (ret) ret = DIV_ROUND_UP(ret + bytes - first, esize);
  else if ((ret = copy_from_user(fifo->data, from + first, bytes - first))) ret = DIV_ROUND_UP(ret, esize);
  barrier();
  *copied = bytes - ret * esize;
  return ret;
}

unsigned int copy_to_user_at(const __kfifo *fifo, u32 to, unsigned int len, unsigned int off, unsigned int *copied) {
  unsigned int esize = fifo->esize, size = (fifo->mask + 1) * esize;
  unsigned int start = (off & fifo->mask) * esize, bytes = len * esize;
  unsigned int first = min(bytes, size - start);
  unsigned int ret = copy_to_user(to, (const u8 *)fifo->data + start, first);
  if (ret) ret = DIV_ROUND_UP(ret + bytes - first, esize);
  else if ((ret = copy_to_user(to + first, fifo->data, bytes - first))) ret = DIV_ROUND_UP(ret, esize);
  barrier();
  *copied = bytes - ret * esize;
  return ret;
}

}  // namespace

int __kfifo_from_user(__kfifo *fifo, u32 from, unsigned long len, unsigned int *copied) {
  unsigned int n = (unsigned int)(len / fifo->esize);
  n = min(n, unused(fifo));
  unsigned int ret = copy_from_user_at(fifo, from, n, fifo->in, copied);
  WRITE_ONCE(fifo->in, fifo->in + n - ret);
  return ret ? -EFAULT : 0;
}

int __kfifo_to_user(__kfifo *fifo, u32 to, unsigned long len, unsigned int *copied) {
  unsigned int n = (unsigned int)(len / fifo->esize);
  n = min(n, used(fifo));
  unsigned int ret = copy_to_user_at(fifo, to, n, fifo->out, copied);
  WRITE_ONCE(fifo->out, fifo->out + n - ret);
  return ret ? -EFAULT : 0;
}

int __kfifo_from_user_r(__kfifo *fifo, u32 from, unsigned long len, unsigned int *copied, size_t recsize) {
  unsigned int n = __kfifo_max_r((unsigned int)min(len, 0xfffffffful), recsize);
  if ((u64)n + recsize > unused(fifo)) {
    *copied = 0;
    return 0;
  }
  poke_header(fifo, n, recsize);
  if (copy_from_user_at(fifo, from, n, fifo->in + (unsigned int)recsize, copied)) {
    // Nothing is committed: the header written stays beyond in.
    *copied = 0;
    return -EFAULT;
  }
  WRITE_ONCE(fifo->in, fifo->in + n + (unsigned int)recsize);
  return 0;
}

int __kfifo_to_user_r(__kfifo *fifo, u32 to, unsigned long len, unsigned int *copied, size_t recsize) {
  if (!used(fifo)) {
    *copied = 0;
    return 0;
  }
  unsigned int reclen = peek_header(fifo, recsize);
  unsigned int n = (unsigned int)min<unsigned long>(len, reclen);
  if (copy_to_user_at(fifo, to, n, fifo->out + (unsigned int)recsize, copied)) {
    *copied = 0;
    return -EFAULT;
  }
  WRITE_ONCE(fifo->out, fifo->out + reclen + (unsigned int)recsize);
  return 0;
}

// ---------------------------------------------------------------------------
// DMA descriptions: the free space (in) or the data (out) as scatterlist
// entries. The counters do not move; the caller commits when the transfer
// is done.

namespace {

// Describes `len` bytes at `buf` page by page, one entry per run of
// physically consecutive pages, filling at most `nents` entries from `sgl`.
unsigned int setup_sgl_buf(sg_entry *sgl, void *buf, unsigned int nents, unsigned int len) {
  if (!nents || !len) return 0;
  unsigned int n = 0;
  sg_entry *sg = sgl;
  u8 *p = (u8 *)buf;
  page *run = virt_to_page(p);
  unsigned int run_off = (unsigned int)((uintptr_t)p & ~PAGE_MASK);
  unsigned int run_len = 0;
  unsigned long next_pfn = page_to_pfn(run);
  while (len) {
    page *pg = virt_to_page(p);
    unsigned int in_page = (unsigned int)min<unsigned long>(len, PAGE_SIZE - ((uintptr_t)p & ~PAGE_MASK));
    if (page_to_pfn(pg) != next_pfn) {
      // Not the physical successor: close the entry and begin another.
      sg_set_page(sg, run, run_len, run_off);
      if (++n == nents || !(sg = sg_next(sg))) return n;
      run = pg;
      run_off = (unsigned int)((uintptr_t)p & ~PAGE_MASK);
      run_len = 0;
    }
    run_len += in_page;
    next_pfn = page_to_pfn(pg) + 1;
    p += in_page;
    len -= in_page;
  }
  sg_set_page(sg, run, run_len, run_off);
  return n + 1;
}

// The span of `len` elements at counter position `off`, split at the end of
// the buffer.
unsigned int setup_sgl(__kfifo *fifo, sg_entry *sgl, int nents, unsigned int len, unsigned int off) {
  unsigned int esize = fifo->esize, size = fifo->mask + 1;
  off &= fifo->mask;
  if (esize != 1) {
    off *= esize;
    size *= esize;
    len *= esize;
  }
  unsigned int first = min(len, size - off);
  unsigned int n = setup_sgl_buf(sgl, (u8 *)fifo->data + off, (unsigned int)nents, first);
  if (n == (unsigned int)nents || len == first) return n;
  sg_entry *rest = sgl;
  for (unsigned int i = 0; i < n && rest; i++) rest = sg_next(rest);
  if (!rest) return n;
  return n + setup_sgl_buf(rest, fifo->data, (unsigned int)nents - n, len - first);
}

}  // namespace

unsigned int __kfifo_dma_in_prepare(__kfifo *fifo, sg_entry *sgl, int nents, unsigned int len) {
  len = min(len, unused(fifo));
  return nents > 0 ? setup_sgl(fifo, sgl, nents, len, fifo->in) : 0;
}

unsigned int __kfifo_dma_out_prepare(__kfifo *fifo, sg_entry *sgl, int nents, unsigned int len) {
  len = min(len, used(fifo));
  return nents > 0 ? setup_sgl(fifo, sgl, nents, len, fifo->out) : 0;
}

unsigned int __kfifo_dma_in_prepare_r(__kfifo *fifo, sg_entry *sgl, int nents, unsigned int len,
                                      size_t recsize) {
  if (nents < 1) return 0;
  len = __kfifo_max_r(len, recsize);
  if ((u64)len + recsize > unused(fifo)) return 0;
  return setup_sgl(fifo, sgl, nents, len, fifo->in + (unsigned int)recsize);
}

void __kfifo_dma_in_finish_r(__kfifo *fifo, unsigned int len, size_t recsize) {
  len = __kfifo_max_r(len, recsize);
  poke_header(fifo, len, recsize);
  WRITE_ONCE(fifo->in, fifo->in + len + (unsigned int)recsize);
}

unsigned int __kfifo_dma_out_prepare_r(__kfifo *fifo, sg_entry *sgl, int nents, unsigned int len,
                                       size_t recsize) {
  if (nents < 1) return 0;
  len = __kfifo_max_r(len, recsize);
  if ((u64)len + recsize > used(fifo)) return 0;
  return setup_sgl(fifo, sgl, nents, len, fifo->out + (unsigned int)recsize);
}

void __kfifo_dma_out_finish_r(__kfifo *fifo, size_t recsize) { __kfifo_skip_r(fifo, recsize); }
#endif
