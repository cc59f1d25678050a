// A circular buffer of fixed-size elements for one producer and one consumer
// that need no lock between them: the producer writes only `in`, the consumer
// only `out`, and each copies the data before it moves its counter. Both
// counters run freely and wrap; used = in - out. A second producer or
// consumer needs a lock of its own.
//
// Record FIFOs (element size 1) store variable-length records, each behind a
// little-endian length header of `recsize` bytes (1: up to 255, 2: up to
// 65535), passed on every call.
#pragma once
#include <veska/types.h>

struct __kfifo {
  unsigned int in;
  unsigned int out;
  unsigned int mask;  // capacity - 1; the capacity is a power of two >= 2
  unsigned int esize;
  void *data;
};

// Capacity: size rounded up to a power of two. 0, -EINVAL (capacity below 2)
// or -ENOMEM.
[[nodiscard]] int __kfifo_alloc(__kfifo *fifo, unsigned int size, size_t esize, gfp_t gfp);
void __kfifo_free(__kfifo *fifo);
// Over the caller's buffer of `size` bytes; the capacity is the element
// count rounded down to a power of two, so nothing beyond the buffer is used.
[[nodiscard]] int __kfifo_init(__kfifo *fifo, void *buffer, unsigned int size, size_t esize);

// Element counts in, element counts out: the count is cut to what fits.
unsigned int __kfifo_in(__kfifo *fifo, const void *buf, unsigned int len);
unsigned int __kfifo_out(__kfifo *fifo, void *buf, unsigned int len);
unsigned int __kfifo_out_peek(__kfifo *fifo, void *buf, unsigned int len);

unsigned int __kfifo_max_r(unsigned int len, size_t recsize);
// Length of the next record, 0 when empty.
unsigned int __kfifo_len_r(__kfifo *fifo, size_t recsize);
// Stores the whole record or nothing: 0 when it does not fit or is longer
// than the header can state.
unsigned int __kfifo_in_r(__kfifo *fifo, const void *buf, unsigned int len, size_t recsize);
// Copy at most len bytes of the next record; _out_r then drops the record
// whole, even the part that did not fit.
unsigned int __kfifo_out_peek_r(__kfifo *fifo, void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_r(__kfifo *fifo, void *buf, unsigned int len, size_t recsize);
void __kfifo_skip_r(__kfifo *fifo, size_t recsize);

// Copies between the ring and user memory (image only): 0, or -EFAULT with
// *copied the bytes that made it; the counter moves by the whole elements
// copied. The record forms store or remove a whole record or nothing.
int __kfifo_from_user(__kfifo *fifo, u32 from, unsigned long len, unsigned int *copied);
int __kfifo_to_user(__kfifo *fifo, u32 to, unsigned long len, unsigned int *copied);
int __kfifo_from_user_r(__kfifo *fifo, u32 from, unsigned long len, unsigned int *copied, size_t recsize);
int __kfifo_to_user_r(__kfifo *fifo, u32 to, unsigned long len, unsigned int *copied, size_t recsize);

// Scatterlist descriptions for DMA (image only): of the free space from in,
// or of the data from out, cut to len elements; the result is the entries
// filled. The record forms describe one record's payload behind its header
// (0 when it does not fit or no record of that size is there); the in side
// commits with _in_finish_r, which writes the header.
struct sg_entry;
unsigned int __kfifo_dma_in_prepare(__kfifo *fifo, sg_entry *sgl, int nents, unsigned int len);
unsigned int __kfifo_dma_out_prepare(__kfifo *fifo, sg_entry *sgl, int nents, unsigned int len);
unsigned int __kfifo_dma_in_prepare_r(__kfifo *fifo, sg_entry *sgl, int nents, unsigned int len,
                                      size_t recsize);
void __kfifo_dma_in_finish_r(__kfifo *fifo, unsigned int len, size_t recsize);
unsigned int __kfifo_dma_out_prepare_r(__kfifo *fifo, sg_entry *sgl, int nents, unsigned int len,
                                       size_t recsize);
void __kfifo_dma_out_finish_r(__kfifo *fifo, size_t recsize);

static inline unsigned int __kfifo_len(const __kfifo *fifo) { return fifo->in - fifo->out; }
static inline unsigned int __kfifo_unused(const __kfifo *fifo) {
  return (fifo->mask + 1) - (fifo->in - fifo->out);
}
