/*
 * Hashes a byte string to 32 bits: three words seeded from the length and initval absorb twelve
 * bytes per mixing round, then the tail, and one final scramble leaves the result in c.
 */
#include <veska/jhash.h>
#include <veska/string.h>

namespace {

// s must stay within 1 to 31; at 0 the right shift would be by 32, which is undefined.
inline u32 jhash_rol(u32 w, unsigned s) { return (w << s) | (w >> (32 - s)); }

inline void jhash_mix(u32 &a, u32 &b, u32 &c) {
  a -= c; a ^= jhash_rol(c, 4); c += b;
  b -= a; b ^= jhash_rol(a, 6); a += c;
  c -= b; c ^= jhash_rol(b, 8); b += a;
  a -= c; a ^= jhash_rol(c, 16); c += b;
  b -= a; b ^= jhash_rol(a, 19); a += c;
  c -= b; c ^= jhash_rol(b, 4); b += a;
}

inline void jhash_final(u32 &a, u32 &b, u32 &c) {
  c ^= b; c -= jhash_rol(b, 14);
  a ^= c; a -= jhash_rol(c, 11);
  b ^= a; b -= jhash_rol(a, 25);
  c ^= b; c -= jhash_rol(b, 16);
  a ^= c; a -= jhash_rol(c, 4);
  b ^= a; b -= jhash_rol(a, 14);
  c ^= b; c -= jhash_rol(b, 24);
}

// memcpy lets the key start at any alignment.
inline u32 jhash_word(const u8 *k) {
  u32 w;
  memcpy(&w, k, 4);
  return w;
}

}  // namespace

u32 jhash(const void *key, u32 length, u32 initval) {
  const u8 *k = (const u8 *)key;
  u32 a, b, c;
  a = b = c = 0xdeadbeef + length + initval;
  // Strictly greater, so a 24-byte key takes one round and leaves 12 bytes, not 0, for the final
  // scramble.
  while (length > 12) {
    a += jhash_word(k);
    b += jhash_word(k + 4);
    c += jhash_word(k + 8);
    jhash_mix(a, b, c);
    length -= 12;
    k += 12;
  }
  // The last one to twelve bytes, the most significant first as the
  // reference form adds them.
  switch (length) {
  case 12: c += (u32)k[11] << 24; [[fallthrough]];
  case 11: c += (u32)k[10] << 16; [[fallthrough]];
  case 10: c += (u32)k[9] << 8; [[fallthrough]];
  case 9: c += k[8]; [[fallthrough]];
  case 8: b += (u32)k[7] << 24; [[fallthrough]];
  case 7: b += (u32)k[6] << 16; [[fallthrough]];
  case 6: b += (u32)k[5] << 8; [[fallthrough]];
  case 5: b += k[4]; [[fallthrough]];
  case 4: a += (u32)k[3] << 24; [[fallthrough]];
  case 3: a += (u32)k[2] << 16; [[fallthrough]];
  case 2: a += (u32)k[1] << 8; [[fallthrough]];
  case 1:
    a += k[0];
    jhash_final(a, b, c);
    break;
  // Only an empty key gets here: c returns as the bare seed, unscrambled.
  case 0:
    break;
  }
  return c;
}
