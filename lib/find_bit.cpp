// Bitmap searches. One scan serves the set-bit and the clear-bit search: each
// word is XORed with an inversion mask first, so a clear-bit search looks for
// set bits of the complement.
#include <veska/bitmap.h>
#include <veska/byteorder.h>

namespace {

unsigned long find_next(const unsigned long *addr, unsigned long nbits, unsigned long start,
                        unsigned long invert, bool little_endian) {
  if (start >= nbits) return nbits;
  auto load = [&](unsigned long idx) {
    unsigned long w = addr[idx];
#if defined(__BIG_ENDIAN_KERNEL)
    if (little_endian) {
#if __SIZEOF_LONG__ == 4
      w = swab32((u32)w);
#else
      w = swab64(w);
#endif
    }
#endif
    return w ^ invert;
  };
  unsigned long idx = BIT_WORD(start);
  unsigned long word = load(idx) & BITMAP_FIRST_WORD_MASK(start);
  if (!word) {
    // Whole words that hold nothing wanted are skipped by pointer, with
    // the inversion and the byte order applied only to the word found.
    const unsigned long skip = invert;
    const unsigned long *p = addr + idx + 1, *const end = addr + BITS_TO_LONGS(nbits);
    // Two words a round while two are left: a pair is skipped when both
    // are all ones (clear-bit search) or both zero (set-bit search).
    if (invert) {
      for (; end - p >= 2 && (p[0] & p[1]) == ~0UL; p += 2) {
      }
    } else {
      for (; end - p >= 2 && (p[0] | p[1]) == 0; p += 2) {
      }
    }
    for (;; p++) {
      if (p == end) return nbits;
      if (*p != skip) break;
    }
    idx = (unsigned long)(p - addr);
    word = load(idx);
  }
  return min(idx * BITS_PER_LONG + __ffs(word), nbits);
}

}  // namespace

unsigned long find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset) {
  return find_next(addr, size, offset, 0UL, false);
}

unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size, unsigned long offset) {
  return find_next(addr, size, offset, ~0UL, false);
}

unsigned long find_next_bit_le(const void *addr, unsigned long size, unsigned long offset) {
  return find_next((const unsigned long *)addr, size, offset, 0UL, true);
}

unsigned long find_next_zero_bit_le(const void *addr, unsigned long size, unsigned long offset) {
  return find_next((const unsigned long *)addr, size, offset, ~0UL, true);
}

unsigned long find_last_bit(const unsigned long *addr, unsigned long size) {
  if (!size) return 0;
  unsigned long idx = (size - 1) / BITS_PER_LONG;
  unsigned long mask = BITMAP_LAST_WORD_MASK(size);
  for (;;) {
    unsigned long word = addr[idx] & mask;
    if (word) return idx * BITS_PER_LONG + __fls(word);
    if (!idx) return size;
    idx--;
    mask = ~0UL;
  }
}
