// Half-MD4: the three rounds of MD4 over eight input words instead of
// sixteen. Not a digest of anything; a fast mixing function for hash keys.
#include <veska/cryptohash.h>

namespace {
// Mixes eight input words into a four-word state that the caller owns and that carries over
// between calls. Three groups of eight steps use HF, HG and HH in turn, and each group takes every
// input word once, in its own order. The state updated at the end feeds the next call.
inline u32 rol32(u32 x, unsigned s) { return (x << s) | (x >> (32 - s)); }
}  // namespace

#define HF(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// The two terms never have a bit in common, so the plus acts as an or and yields the bitwise
// majority.
#define HG(x, y, z) (((x) & (y)) + (((x) ^ (y)) & (z)))
#define HH(x, y, z) ((x) ^ (y) ^ (z))
#define ROUND(f, a, b, c, d, x, s) (a += f(b, c, d) + (x), a = rol32(a, s))
#define K1 0u
#define K2 0x5a827999u
#define K3 0x6ed9eba1u

u32 half_md4_transform(u32 buf[4], const u32 in[8]) {
  u32 a = buf[0], b = buf[1], c = buf[2], d = buf[3];

  ROUND(HF, a, b, c, d, in[0] + K1, 3);
  ROUND(HF, d, a, b, c, in[1] + K1, 7);
  ROUND(HF, c, d, a, b, in[2] + K1, 11);
  ROUND(HF, b, c, d, a, in[3] + K1, 19);
  ROUND(HF, a, b, c, d, in[4] + K1, 3);
  ROUND(HF, d, a, b, c, in[5] + K1, 7);
  ROUND(HF, c, d, a, b, in[6] + K1, 11);
  ROUND(HF, b, c, d, a, in[7] + K1, 19);

  ROUND(HG, a, b, c, d, in[1] + K2, 3);
  ROUND(HG, d, a, b, c, in[3] + K2, 5);
  ROUND(HG, c, d, a, b, in[5] + K2, 9);
  ROUND(HG, b, c, d, a, in[7] + K2, 13);
  ROUND(HG, a, b, c, d, in[0] + K2, 3);
  ROUND(HG, d, a, b, c, in[2] + K2, 5);
  ROUND(HG, c, d, a, b, in[4] + K2, 9);
  ROUND(HG, b, c, d, a, in[6] + K2, 13);

  ROUND(HH, a, b, c, d, in[3] + K3, 3);
  ROUND(HH, d, a, b, c, in[7] + K3, 9);
  ROUND(HH, c, d, a, b, in[2] + K3, 11);
  ROUND(HH, b, c, d, a, in[6] + K3, 15);
  ROUND(HH, a, b, c, d, in[1] + K3, 3);
  ROUND(HH, d, a, b, c, in[5] + K3, 9);
  ROUND(HH, c, d, a, b, in[0] + K3, 11);
  ROUND(HH, b, c, d, a, in[4] + K3, 15);

  // Adding to the starting state, not overwriting it, keeps the steps from being simply run
  // backwards.
  buf[0] += a;
  buf[1] += b;
  buf[2] += c;
  buf[3] += d;
  return buf[1];
}
