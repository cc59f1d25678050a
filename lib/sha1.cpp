// The SHA-1 block function: one 64-byte block folded into a five-word
// state. The block's bytes are read as big-endian words at any alignment;
// the message schedule lives in the caller's sixteen-word workspace, each
// word replaced in place as the schedule advances. Padding and length are
// the caller's, and so is wiping the workspace when the message is secret.
#include <veska/cryptohash.h>
#include <veska/byteorder.h>

namespace {
// The count s must stay within 1 to 31: with 0 the right shift would be by 32, which is undefined
// for a 32-bit word. The callers here pass only 1, 5 and 30. For example, rol32(0x80000001, 1)
// gives 0x00000003.
inline u32 rol32(u32 x, unsigned s) { return (x << s) | (x >> (32 - s)); }
}  // namespace

// Picks, bit by bit, y where x is 1 and z where x is 0, with no complement needed: for x = 1 the
// expression is y ^ z ^ z = y. Arguments are not parenthesised in these three macros, so pass
// plain variables.
#define SHA_CH(x, y, z) (((y ^ z) & x) ^ z)
#define SHA_PARITY(x, y, z) (x ^ y ^ z)
// The + acts as an or, because the two terms never share a bit and so no carry arises: x & y is
// set only where x and y agree, and there x ^ y is 0.
#define SHA_MAJ(x, y, z) ((x & y) + (z & (x ^ y)))

// Reduces any step number to a slot of the sixteen-word ring, and relies on a variable called
// array being in scope.
#define W(t) array[(t)&15]
// Stores the word and also yields it, so a step both fills slot t and uses it. Valid for t from 0
// to 15 only; t = 15 reads bytes 60 to 63, the end of the block.
#define SHA_SRC(t) (W(t) = get_unaligned_be32(block + 4 * (t)))
// Modulo 16, the offsets 13, 8 and 2 reach back 3, 8 and 14 words, and W(t) itself still holds the
// word from 16 steps ago. For t = 16 that is slots 13, 8, 2 and 0, with the result overwriting
// slot 0. Each t must therefore run once, in ascending order.
#define SHA_MIX(t) (W(t) = rol32(W((t) + 13) ^ W((t) + 8) ^ W((t) + 2) ^ W(t), 1))
// The argument w is expanded exactly once, which matters because it carries an assignment to the
// workspace. The sum has to use b before b is rotated. Only e and b change; the other moves of the
// round are done by renaming the arguments at the next call.
#define SHA_STEP(f, a, b, c, d, e, w, k)       \
  do {                                         \
    e += (w) + rol32(a, 5) + f(b, c, d) + (k); \
    b = rol32(b, 30);                          \
  } while (0)

// Call once per message, before its first block; calling it between blocks would discard the state
// chained so far.
void sha_init(u32 digest[SHA_DIGEST_WORDS]) {
  digest[0] = 0x67452301;
  digest[1] = 0xefcdab89;
  digest[2] = 0x98badcfe;
  digest[3] = 0x10325476;
  digest[4] = 0xc3d2e1f0;
}

// The workspace needs no initialising, since the first sixteen steps write every slot before
// SHA_MIX reads any. On return it holds schedule words 64 to 79. Blocks of a message must be
// passed in order, as each call starts from the digest the previous one left.
void sha_transform(u32 digest[SHA_DIGEST_WORDS], const void *data, u32 array[SHA_WORKSPACE_WORDS]) {
  const u8 *block = (const u8 *)data;
  // Work on copies, because the incoming state is needed unchanged for the additions at the end.
  u32 a = digest[0], b = digest[1], c = digest[2], d = digest[3], e = digest[4];

  // Steps 0-19.
  SHA_STEP(SHA_CH, a, b, c, d, e, SHA_SRC(0), 0x5a827999);
  // The names move one place: e, just given the new sum, now plays the part of a, and the old a
  // plays b.
  SHA_STEP(SHA_CH, e, a, b, c, d, SHA_SRC(1), 0x5a827999);
  SHA_STEP(SHA_CH, d, e, a, b, c, SHA_SRC(2), 0x5a827999);
  SHA_STEP(SHA_CH, c, d, e, a, b, SHA_SRC(3), 0x5a827999);
  SHA_STEP(SHA_CH, b, c, d, e, a, SHA_SRC(4), 0x5a827999);
  // After five steps the names are back in their first order.
  SHA_STEP(SHA_CH, a, b, c, d, e, SHA_SRC(5), 0x5a827999);
  SHA_STEP(SHA_CH, e, a, b, c, d, SHA_SRC(6), 0x5a827999);
  SHA_STEP(SHA_CH, d, e, a, b, c, SHA_SRC(7), 0x5a827999);
  SHA_STEP(SHA_CH, c, d, e, a, b, SHA_SRC(8), 0x5a827999);
  SHA_STEP(SHA_CH, b, c, d, e, a, SHA_SRC(9), 0x5a827999);
  SHA_STEP(SHA_CH, a, b, c, d, e, SHA_SRC(10), 0x5a827999);
  SHA_STEP(SHA_CH, e, a, b, c, d, SHA_SRC(11), 0x5a827999);
  SHA_STEP(SHA_CH, d, e, a, b, c, SHA_SRC(12), 0x5a827999);
  SHA_STEP(SHA_CH, c, d, e, a, b, SHA_SRC(13), 0x5a827999);
  SHA_STEP(SHA_CH, b, c, d, e, a, SHA_SRC(14), 0x5a827999);
  SHA_STEP(SHA_CH, a, b, c, d, e, SHA_SRC(15), 0x5a827999);
  // From here on the block is not read again; words come from the workspace alone.
  SHA_STEP(SHA_CH, e, a, b, c, d, SHA_MIX(16), 0x5a827999);
  SHA_STEP(SHA_CH, d, e, a, b, c, SHA_MIX(17), 0x5a827999);
  SHA_STEP(SHA_CH, c, d, e, a, b, SHA_MIX(18), 0x5a827999);
  SHA_STEP(SHA_CH, b, c, d, e, a, SHA_MIX(19), 0x5a827999);
  // Steps 20-39.
  SHA_STEP(SHA_PARITY, a, b, c, d, e, SHA_MIX(20), 0x6ed9eba1);
  SHA_STEP(SHA_PARITY, e, a, b, c, d, SHA_MIX(21), 0x6ed9eba1);
  SHA_STEP(SHA_PARITY, d, e, a, b, c, SHA_MIX(22), 0x6ed9eba1);
  SHA_STEP(SHA_PARITY, c, d, e, a, b, SHA_MIX(23), 0x6ed9eba1);
  SHA_STEP(SHA_PARITY, b, c, d, e, a, SHA_MIX(24), 0x6ed9eba1);
  SHA_STEP(SHA_PARITY, a, b, c, d, e, SHA_MIX(25), 0x6ed9eba1);
  SHA_STEP(SHA_PARITY, e, a, b, c, d, SHA_MIX(26), 0x6ed9eba1);
  SHA_STEP(SHA_PARITY, d, e, a, b, c, SHA_MIX(27), 0x6ed9eba1);
  SHA_STEP(SHA_PARITY, c, d, e, a, b, SHA_MIX(28), 0x6ed9eba1);
  SHA_STEP(SHA_PARITY, b, c, d, e, a, SHA_MIX(29), 0x6ed9eba1);
  SHA_STEP(SHA_PARITY, a, b, c, d, e, SHA_MIX(30), 0x6ed9eba1);
  SHA_STEP(SHA_PARITY, e, a, b, c, d, SHA_MIX(31), 0x6ed9eba1);
  SHA_STEP(SHA_PARITY, d, e, a, b, c, SHA_MIX(32), 0x6ed9eba1);
  SHA_STEP(SHA_PARITY, c, d, e, a, b, SHA_MIX(33), 0x6ed9eba1);
  SHA_STEP(SHA_PARITY, b, c, d, e, a, SHA_MIX(34), 0x6ed9eba1);
  SHA_STEP(SHA_PARITY, a, b, c, d, e, SHA_MIX(35), 0x6ed9eba1);
  SHA_STEP(SHA_PARITY, e, a, b, c, d, SHA_MIX(36), 0x6ed9eba1);
  SHA_STEP(SHA_PARITY, d, e, a, b, c, SHA_MIX(37), 0x6ed9eba1);
  SHA_STEP(SHA_PARITY, c, d, e, a, b, SHA_MIX(38), 0x6ed9eba1);
  SHA_STEP(SHA_PARITY, b, c, d, e, a, SHA_MIX(39), 0x6ed9eba1);
  // Steps 40-59.
  SHA_STEP(SHA_MAJ, a, b, c, d, e, SHA_MIX(40), 0x8f1bbcdc);
  SHA_STEP(SHA_MAJ, e, a, b, c, d, SHA_MIX(41), 0x8f1bbcdc);
  SHA_STEP(SHA_MAJ, d, e, a, b, c, SHA_MIX(42), 0x8f1bbcdc);
  SHA_STEP(SHA_MAJ, c, d, e, a, b, SHA_MIX(43), 0x8f1bbcdc);
  SHA_STEP(SHA_MAJ, b, c, d, e, a, SHA_MIX(44), 0x8f1bbcdc);
  SHA_STEP(SHA_MAJ, a, b, c, d, e, SHA_MIX(45), 0x8f1bbcdc);
  SHA_STEP(SHA_MAJ, e, a, b, c, d, SHA_MIX(46), 0x8f1bbcdc);
  SHA_STEP(SHA_MAJ, d, e, a, b, c, SHA_MIX(47), 0x8f1bbcdc);
  SHA_STEP(SHA_MAJ, c, d, e, a, b, SHA_MIX(48), 0x8f1bbcdc);
  SHA_STEP(SHA_MAJ, b, c, d, e, a, SHA_MIX(49), 0x8f1bbcdc);
  SHA_STEP(SHA_MAJ, a, b, c, d, e, SHA_MIX(50), 0x8f1bbcdc);
  SHA_STEP(SHA_MAJ, e, a, b, c, d, SHA_MIX(51), 0x8f1bbcdc);
  SHA_STEP(SHA_MAJ, d, e, a, b, c, SHA_MIX(52), 0x8f1bbcdc);
  SHA_STEP(SHA_MAJ, c, d, e, a, b, SHA_MIX(53), 0x8f1bbcdc);
  SHA_STEP(SHA_MAJ, b, c, d, e, a, SHA_MIX(54), 0x8f1bbcdc);
  SHA_STEP(SHA_MAJ, a, b, c, d, e, SHA_MIX(55), 0x8f1bbcdc);
  SHA_STEP(SHA_MAJ, e, a, b, c, d, SHA_MIX(56), 0x8f1bbcdc);
  SHA_STEP(SHA_MAJ, d, e, a, b, c, SHA_MIX(57), 0x8f1bbcdc);
  SHA_STEP(SHA_MAJ, c, d, e, a, b, SHA_MIX(58), 0x8f1bbcdc);
  SHA_STEP(SHA_MAJ, b, c, d, e, a, SHA_MIX(59), 0x8f1bbcdc);
  // Steps 60-79.
  SHA_STEP(SHA_PARITY, a, b, c, d, e, SHA_MIX(60), 0xca62c1d6);
  SHA_STEP(SHA_PARITY, e, a, b, c, d, SHA_MIX(61), 0xca62c1d6);
  SHA_STEP(SHA_PARITY, d, e, a, b, c, SHA_MIX(62), 0xca62c1d6);
  SHA_STEP(SHA_PARITY, c, d, e, a, b, SHA_MIX(63), 0xca62c1d6);
  SHA_STEP(SHA_PARITY, b, c, d, e, a, SHA_MIX(64), 0xca62c1d6);
  SHA_STEP(SHA_PARITY, a, b, c, d, e, SHA_MIX(65), 0xca62c1d6);
  SHA_STEP(SHA_PARITY, e, a, b, c, d, SHA_MIX(66), 0xca62c1d6);
  SHA_STEP(SHA_PARITY, d, e, a, b, c, SHA_MIX(67), 0xca62c1d6);
  SHA_STEP(SHA_PARITY, c, d, e, a, b, SHA_MIX(68), 0xca62c1d6);
  SHA_STEP(SHA_PARITY, b, c, d, e, a, SHA_MIX(69), 0xca62c1d6);
  SHA_STEP(SHA_PARITY, a, b, c, d, e, SHA_MIX(70), 0xca62c1d6);
  SHA_STEP(SHA_PARITY, e, a, b, c, d, SHA_MIX(71), 0xca62c1d6);
  SHA_STEP(SHA_PARITY, d, e, a, b, c, SHA_MIX(72), 0xca62c1d6);
  SHA_STEP(SHA_PARITY, c, d, e, a, b, SHA_MIX(73), 0xca62c1d6);
  SHA_STEP(SHA_PARITY, b, c, d, e, a, SHA_MIX(74), 0xca62c1d6);
  SHA_STEP(SHA_PARITY, a, b, c, d, e, SHA_MIX(75), 0xca62c1d6);
  SHA_STEP(SHA_PARITY, e, a, b, c, d, SHA_MIX(76), 0xca62c1d6);
  SHA_STEP(SHA_PARITY, d, e, a, b, c, SHA_MIX(77), 0xca62c1d6);
  SHA_STEP(SHA_PARITY, c, d, e, a, b, SHA_MIX(78), 0xca62c1d6);
  SHA_STEP(SHA_PARITY, b, c, d, e, a, SHA_MIX(79), 0xca62c1d6);

  // Eighty steps are sixteen full turns of the names, so each variable lines up with its own
  // digest word. Adding, modulo 2^32, instead of assigning chains this block to the earlier ones
  // and keeps the steps from simply being run backwards.
  digest[0] += a;
  digest[1] += b;
  digest[2] += c;
  digest[3] += d;
  digest[4] += e;
}
