// Bob Jenkins' lookup3 hash of one to three 32-bit words: the tables that
// hash addresses and ports use it for its good spread of nearby values.
#pragma once
#include <veska/types.h>

constexpr u32 JHASH_INITVAL = 0xdeadbeef;

static inline u32 jhash_rol32(u32 w, unsigned s) { return (w << s) | (w >> (32 - s)); }

static __always_inline u32 __jhash_nwords(u32 a, u32 b, u32 c, u32 initval) {
  a += initval;
  b += initval;
  c += initval;
  c ^= b; c -= jhash_rol32(b, 14);
  a ^= c; a -= jhash_rol32(c, 11);
  b ^= a; b -= jhash_rol32(a, 25);
  c ^= b; c -= jhash_rol32(b, 16);
  a ^= c; a -= jhash_rol32(c, 4);
  b ^= a; b -= jhash_rol32(a, 14);
  c ^= b; c -= jhash_rol32(b, 24);
  return c;
}
static inline u32 jhash_3words(u32 a, u32 b, u32 c, u32 initval) {
  return __jhash_nwords(a, b, c, initval + JHASH_INITVAL + (3u << 2));
}
static inline u32 jhash_2words(u32 a, u32 b, u32 initval) {
  return __jhash_nwords(a, b, 0, initval + JHASH_INITVAL + (2u << 2));
}
static inline u32 jhash_1word(u32 a, u32 initval) {
  return __jhash_nwords(a, 0, 0, initval + JHASH_INITVAL + (1u << 2));
}

// The mix of three words between the blocks of a longer key.
static __always_inline void __jhash_mix(u32 &a, u32 &b, u32 &c) {
  a -= c; a ^= jhash_rol32(c, 4); c += b;
  b -= a; b ^= jhash_rol32(a, 6); a += c;
  c -= b; c ^= jhash_rol32(b, 8); b += a;
  a -= c; a ^= jhash_rol32(c, 16); c += b;
  b -= a; b ^= jhash_rol32(a, 19); a += c;
  c -= b; c ^= jhash_rol32(b, 4); b += a;
}

// The same hash of an array of `length` words (an IPv6 address is four).
static inline u32 jhash2(const u32 *k, u32 length, u32 initval) {
  u32 a, b, c;
  a = b = c = JHASH_INITVAL + (length << 2) + initval;
  while (length > 3) {
    a += k[0];
    b += k[1];
    c += k[2];
    __jhash_mix(a, b, c);
    length -= 3;
    k += 3;
  }
  switch (length) {
    case 3: c += k[2]; [[fallthrough]];
    case 2: b += k[1]; [[fallthrough]];
    case 1: a += k[0]; return __jhash_nwords(a, b, c, 0);
    default: return c;
  }
}
