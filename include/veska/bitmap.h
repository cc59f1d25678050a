// Bitmaps of any length: arrays of unsigned long, bit k in word
// k / BITS_PER_LONG. Bits of the last word beyond the length are undefined
// unless an operation says it masks or clears them.
//
// The __bitmap_* forms do the work; the bitmap_* inlines are what callers
// use. Text forms: 32-bit hexadecimal chunks ("ff,ffffffff", most significant
// first) and decimal range lists ("0-3,8").
#pragma once
#include <veska/bitops.h>

#define BITMAP_FIRST_WORD_MASK(start) (~0UL << ((start) % BITS_PER_LONG))
#define BITMAP_LAST_WORD_MASK(nbits) (~0UL >> (-(nbits) % BITS_PER_LONG))

bool __bitmap_equal(const unsigned long *a, const unsigned long *b, unsigned int nbits);
void __bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned int nbits);
void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned int shift,
                          unsigned int nbits);
void __bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned int shift,
                         unsigned int nbits);
// These two report whether any bit of the result is set.
bool __bitmap_and(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits);
bool __bitmap_andnot(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits);
void __bitmap_or(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits);
void __bitmap_xor(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits);
bool __bitmap_intersects(const unsigned long *a, const unsigned long *b, unsigned int nbits);
bool __bitmap_subset(const unsigned long *a, const unsigned long *b, unsigned int nbits);
unsigned int __bitmap_weight(const unsigned long *map, unsigned int nbits);

// Sets / clears bits start .. start + len - 1.
void bitmap_set(unsigned long *map, unsigned int start, unsigned int len);
void bitmap_clear(unsigned long *map, unsigned int start, unsigned int len);

// Start of a run of nr clear bits at or after start whose index plus
// align_offset is a multiple of align_mask + 1; a value above size when
// there is no room.
unsigned long bitmap_find_next_zero_area_off(const unsigned long *map, unsigned long size,
                                             unsigned long start, unsigned int nr, unsigned long align_mask,
                                             unsigned long align_offset);
static inline unsigned long bitmap_find_next_zero_area(const unsigned long *map, unsigned long size,
                                                       unsigned long start, unsigned int nr,
                                                       unsigned long align_mask) {
  return bitmap_find_next_zero_area_off(map, size, start, nr, align_mask, 0);
}

// Aligned regions of 2^order bits.
// Finds and allocates a free region; its start, or -ENOMEM.
[[nodiscard]] int bitmap_find_free_region(unsigned long *map, unsigned int nbits, int order);
// 0, or -EBUSY when any bit of the region is set (nothing changed then).
[[nodiscard]] int bitmap_allocate_region(unsigned long *map, unsigned int pos, int order);
void bitmap_release_region(unsigned long *map, unsigned int pos, int order);

// Index of bit pos among the set bits (from 0); -1 when it is clear or pos >= nbits.
int bitmap_set_bit_index(const unsigned long *map, unsigned int pos, unsigned int nbits);
// Position of the set bit with index ord; nbits or more when there are fewer.
unsigned int bitmap_nth_set_bit(const unsigned long *map, unsigned int ord, unsigned int nbits);
// Maps every set bit of src through the correspondence of the n-th set bit of
// old to the n-th (modulo the weight) set bit of new; bits outside old stay.
void bitmap_remap(unsigned long *dst, const unsigned long *src, const unsigned long *old,
                  const unsigned long *new_map, unsigned int nbits);
int bitmap_bitremap(int oldbit, const unsigned long *old, const unsigned long *new_map, int nbits);
// dst gets relmap's k-th set bit for every set bit k of orig.
void bitmap_onto(unsigned long *dst, const unsigned long *orig, const unsigned long *relmap,
                 unsigned int nbits);
// dst gets bit k % sz for every set bit k of orig; sz must not be 0.
void bitmap_fold(unsigned long *dst, const unsigned long *orig, unsigned int sz, unsigned int nbits);
// The first nbits / 32 whole 32-bit groups of src as a little-endian bitmap
// (bit k in bit k % 8 of byte k / 8); a partial last group is not copied.
void bitmap_copy_le(void *dst, const unsigned long *src, unsigned int nbits);

// Hexadecimal chunk text of buflen bytes (stopping early at a NUL) into
// maskp: 0, -EINVAL for bad syntax, -EOVERFLOW when the value does not fit
// in nmaskbits (or a chunk in 32 bits), -EFAULT when a user text (user
// flag set) cannot be read.
[[nodiscard]] int __bitmap_parse(const char *buf, unsigned int buflen, int is_user, unsigned long *maskp,
                                 int nmaskbits);
[[nodiscard]] static inline int bitmap_parse(const char *buf, unsigned int buflen, unsigned long *maskp,
                                             int nmaskbits) {
  return __bitmap_parse(buf, buflen, 0, maskp, nmaskbits);
}
// Range-list text, up to the first newline or NUL: 0, -EINVAL for bad
// syntax, -ERANGE for a bit at or beyond nmaskbits.
[[nodiscard]] int bitmap_parselist(const char *buf, unsigned long *maskp, int nmaskbits);
// The same parsers over ulen bytes of user memory: -EFAULT when the range
// is not user memory or a byte cannot be read.
[[nodiscard]] int bitmap_parse_user(u32 ubuf, unsigned int ulen, unsigned long *maskp, int nmaskbits);
[[nodiscard]] int bitmap_parselist_user(u32 ubuf, unsigned int ulen, unsigned long *maskp, int nmaskbits);

// "%*pbl\n" (list) or "%*pb\n" into buf, bounded by the end of buf's page;
// the characters written.
int bitmap_print_to_pagebuf(bool list, char *buf, const unsigned long *maskp, int nmaskbits);

// --- the forms callers use ---------------------------------------------------

static inline unsigned int bitmap_longs(unsigned int nbits) { return (unsigned int)BITS_TO_LONGS(nbits); }
static inline void bitmap_zero(unsigned long *dst, unsigned int nbits) {
  for (unsigned int i = 0; i < bitmap_longs(nbits); i++) dst[i] = 0;
}
static inline void bitmap_fill(unsigned long *dst, unsigned int nbits) {
  unsigned int n = bitmap_longs(nbits);
  for (unsigned int i = 0; i < n; i++) dst[i] = ~0UL;
  if (n) dst[n - 1] &= BITMAP_LAST_WORD_MASK(nbits);
}
static inline void bitmap_copy(unsigned long *dst, const unsigned long *src, unsigned int nbits) {
  for (unsigned int i = 0; i < bitmap_longs(nbits); i++) dst[i] = src[i];
}
static inline bool bitmap_and(unsigned long *dst, const unsigned long *a, const unsigned long *b,
                              unsigned int nbits) {
  return __bitmap_and(dst, a, b, nbits);
}
static inline void bitmap_or(unsigned long *dst, const unsigned long *a, const unsigned long *b,
                             unsigned int nbits) {
  __bitmap_or(dst, a, b, nbits);
}
static inline void bitmap_xor(unsigned long *dst, const unsigned long *a, const unsigned long *b,
                              unsigned int nbits) {
  __bitmap_xor(dst, a, b, nbits);
}
static inline bool bitmap_andnot(unsigned long *dst, const unsigned long *a, const unsigned long *b,
                                 unsigned int nbits) {
  return __bitmap_andnot(dst, a, b, nbits);
}
static inline void bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned int nbits) {
  __bitmap_complement(dst, src, nbits);
}
static inline bool bitmap_equal(const unsigned long *a, const unsigned long *b, unsigned int nbits) {
  return __bitmap_equal(a, b, nbits);
}
static inline bool bitmap_intersects(const unsigned long *a, const unsigned long *b, unsigned int nbits) {
  return __bitmap_intersects(a, b, nbits);
}
static inline bool bitmap_subset(const unsigned long *a, const unsigned long *b, unsigned int nbits) {
  return __bitmap_subset(a, b, nbits);
}
static inline bool bitmap_empty(const unsigned long *map, unsigned int nbits) {
  return find_first_bit(map, nbits) >= nbits;
}
static inline bool bitmap_full(const unsigned long *map, unsigned int nbits) {
  return find_first_zero_bit(map, nbits) >= nbits;
}
static inline unsigned int bitmap_weight(const unsigned long *map, unsigned int nbits) {
  return __bitmap_weight(map, nbits);
}
static inline void bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned int shift,
                                      unsigned int nbits) {
  __bitmap_shift_right(dst, src, shift, nbits);
}
static inline void bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned int shift,
                                     unsigned int nbits) {
  __bitmap_shift_left(dst, src, shift, nbits);
}
