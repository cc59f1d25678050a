// Population counts by parallel bit summing: the image links no compiler
// helper for a population-count builtin.
#include <veska/bitmap.h>

unsigned int __sw_hweight32(unsigned int w) {
  w -= (w >> 1) & 0x55555555u;
  w = (w & 0x33333333u) + ((w >> 2) & 0x33333333u);
  w = (w + (w >> 4)) & 0x0f0f0f0fu;
  return (w * 0x01010101u) >> 24;
}

unsigned int __sw_hweight16(unsigned int w) { return __sw_hweight32(w & 0xffffu); }

unsigned int __sw_hweight8(unsigned int w) { return __sw_hweight32(w & 0xffu); }

unsigned long __sw_hweight64(u64 w) {
#if __SIZEOF_LONG__ == 4
  // Two 32-bit counts keep the 64-bit multiply out of the image.
  return __sw_hweight32((unsigned int)w) + __sw_hweight32((unsigned int)(w >> 32));
#else
  w -= (w >> 1) & 0x5555555555555555ull;
  w = (w & 0x3333333333333333ull) + ((w >> 2) & 0x3333333333333333ull);
  w = (w + (w >> 4)) & 0x0f0f0f0f0f0f0f0full;
  return (unsigned long)((w * 0x0101010101010101ull) >> 56);
#endif
}

size_t memweight(const void *area, size_t bytes) {
  const unsigned char *p = (const unsigned char *)area;
  size_t ret = 0;
  // Bytes up to the first word boundary, then whole words, then the tail by
  // bytes again: a word-wise tail would count bytes beyond the area.
  for (; bytes && ((uintptr_t)p % sizeof(long)); bytes--, p++) ret += hweight8(*p);
  size_t longs = bytes / sizeof(long);
  if (longs) {
    ret += __bitmap_weight((const unsigned long *)p, longs * BITS_PER_LONG);
    bytes -= longs * sizeof(long);
    p += longs * sizeof(long);
  }
  for (; bytes; bytes--, p++) ret += hweight8(*p);
  return ret;
}
