// Library behaviour that depends on the target: big-endian byte order, 32-bit
// long, the unaligned-source copy paths and the compiler's 64-bit helpers.
#include <veska/atomic64.h>
#include <veska/byteorder.h>
#include <veska/crc32.h>
#include <veska/cryptohash.h>
#include <veska/div64.h>
#include <veska/errno.h>
#include <veska/hexdump.h>
#include <veska/kernel.h>
#include <veska/math.h>
#include <veska/prandom.h>
#include <veska/selftest.h>
#include <veska/string.h>
#include <veska/string_helpers.h>

extern "C" {
// The compiler calls helpers like these on its own for 64-bit work on a 32-bit target. Declaring
// them lets the tests name them directly, whatever code an ordinary 64-bit expression would turn
// into.
u64 __ashldi3(u64 a, int b);
u64 __lshrdi3(u64 a, int b);
s64 __ashrdi3(s64 a, int b);
u64 __muldi3(u64 a, u64 b);
int __ucmpdi2(u64 a, u64 b);
int __cmpdi2(s64 a, s64 b);
u32 __bswapsi2(u32 x);
u64 __bswapdi2(u64 x);
}

namespace {

// Pads one short message (< 56 bytes) into a single block.
void one_block(u8 block[64], const char *msg, bool big_endian_length) {
  // The limit of 55 bytes keeps the 0x80 marker, at block[n], clear of the length in bytes 56 to
  // 63.
  size_t n = strlen(msg);
  memset(block, 0, 64);
  memcpy(block, msg, n);
  block[n] = 0x80;
  // The length counts bits: "abc" gives 24, so 0x18 lands in block[63] big-endian (SHA-1) or
  // block[56] little-endian (MD5).
  u64 bits = (u64)n * 8;
  if (big_endian_length)
    put_unaligned_be64(bits, block + 56);
  else
    put_unaligned_le64(bits, block + 56);
}

// Opaque to the optimiser, so the divisions below are real helper calls.
template <typename T>
T opaque(T v) {
  // The empty asm emits no instruction but claims to read and rewrite v, so the compiler must drop
  // any constant it knew.
  __asm__ __volatile__("" : "+r"(v));
  return v;
}

}  // namespace

SELFTEST(lib_target, machine_model) {
  EXPECT_EQ(sizeof(long), 4u);
  EXPECT_EQ(sizeof(void *), 4u);
  EXPECT_EQ(BITS_PER_LONG, 32u);
  EXPECT_EQ(cpu_to_be32(0x01020304).raw, 0x01020304u);
  EXPECT_EQ(cpu_to_le32(0x01020304).raw, 0x04030201u);
  const u8 bytes[5] = {0xff, 1, 2, 3, 4};
  EXPECT_EQ(get_unaligned_cpu32(bytes + 1), 0x01020304u);
  // 65536 squared is 2^32, one more than the argument, so the root must round down.
  EXPECT_EQ(int_sqrt(0xffffffffUL), 65535u);
}

SELFTEST(lib_target, crc_check_values) {
  const char *check = "123456789";
  // The caller supplies both the all-ones seed and the final inversion; the functions return the
  // raw remainder.
  EXPECT_EQ(crc32_le(~0u, check, 9) ^ ~0u, 0xcbf43926u);
  EXPECT_EQ(__crc32c_le(~0u, check, 9) ^ ~0u, 0xe3069283u);
  EXPECT_EQ(crc32_be(~0u, check, 9) ^ ~0u, 0xfc891918u);
  u8 zeros[5] = {};
  // The seed must be nonzero: zero bytes fed to a zero CRC leave it zero, and a wrong shift length
  // would go unnoticed.
  EXPECT_EQ(crc32_le_shift(0x12345678u, 5), crc32_le(0x12345678u, zeros, 5));
}

SELFTEST(lib_target, md5_and_sha1_vectors) {
  u8 block[64];
  one_block(block, "abc", false);
  u32 in[16];
  // MD5 reads its block as little-endian words, so they are assembled here: "abc" and the marker
  // become 0x80636261. sha_transform takes the bytes themselves.
  for (int i = 0; i < 16; i++) in[i] = get_unaligned_le32(block + 4 * i);
  u32 h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  md5_transform(h, in);
  // 900150983cd24fb0d6963f7d28e17f72, as little-endian words.
  EXPECT_EQ(h[0], 0x98500190u);
  EXPECT_EQ(h[1], 0xb04fd23cu);
  EXPECT_EQ(h[2], 0x7d3f96d6u);
  EXPECT_EQ(h[3], 0x727fe128u);

  one_block(block, "abc", true);
  u32 d[SHA_DIGEST_WORDS], ws[SHA_WORKSPACE_WORDS];
  sha_init(d);
  sha_transform(d, block, ws);
  EXPECT_EQ(d[0], 0xa9993e36u);
  EXPECT_EQ(d[1], 0x4706816au);
  EXPECT_EQ(d[2], 0xba3e2571u);
  EXPECT_EQ(d[3], 0x7850c26cu);
  EXPECT_EQ(d[4], 0x9cd0d89du);

  // The two-block FIPS 180 message, fed from an odd address.
  static const char msg[] = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  // Two 64-byte blocks, plus one byte in front to shift the message.
  u8 two[129];
  memset(two, 0, sizeof two);
  memcpy(two + 1, msg, 56);
  // The 56 message bytes, the marker and the 8-byte length need 65 bytes, so the length falls in
  // the second block, at offset 120. The second transform continues from the digest the first left
  // in d.
  two[1 + 56] = 0x80;
  put_unaligned_be64(56 * 8, two + 1 + 120);
  sha_init(d);
  sha_transform(d, two + 1, ws);
  sha_transform(d, two + 1 + 64, ws);
  EXPECT_EQ(d[0], 0x84983e44u);
  EXPECT_EQ(d[4], 0xe54670f1u);
}

SELFTEST(lib_target, compiler_64bit_helpers) {
  u64 a = opaque<u64>(0x123456789abcdef0ULL), b = opaque<u64>(0x1234567ULL);
  EXPECT_EQ(a / b, 0x1000000790ULL);
  EXPECT_EQ(a % b, 0x400ULL);
  EXPECT_EQ(opaque<u64>(~0ULL) / opaque<u64>(3), 0x5555555555555555ULL);
  EXPECT_EQ(opaque<u64>(~0ULL) % opaque<u64>(0x100000000ULL), 0xffffffffULL);
  // The divisor is just above 2^32. Dividing by its high word alone would suggest 0x80000000, one
  // too many; the true quotient leaves 0x80000001.
  EXPECT_EQ(opaque<u64>(1ULL << 63) / opaque<u64>((1ULL << 32) + 1), 0x7fffffffULL);
  EXPECT_EQ(opaque<u64>(1ULL << 63) % opaque<u64>((1ULL << 32) + 1), 0x80000001ULL);
  s64 n = opaque<s64>(-1000000000007LL), m = opaque<s64>(13);
  // Signed division truncates toward zero and the remainder takes the dividend's sign: 13 *
  // 76923076923 is 999999999999, leaving -8 here and +8 for the positive dividend below.
  EXPECT_EQ(n / m, -76923076923LL);
  EXPECT_EQ(n % m, -8LL);
  EXPECT_EQ(opaque<s64>(1000000000007LL) % opaque<s64>(-13), 8LL);

  // Bit 31 has to carry into the high word. The shifts by 62 and 63 cover counts of 32 or more,
  // where one word feeds the other.
  EXPECT_EQ(__ashldi3(0x80000001ULL, 1), 0x100000002ULL);
  EXPECT_EQ(__ashldi3(1, 63), 1ULL << 63);
  EXPECT_EQ(__lshrdi3(1ULL << 63, 62), 2ULL);
  EXPECT_EQ(__lshrdi3(0x100000000ULL, 1), 0x80000000ULL);
  EXPECT_EQ(__ashrdi3(-4LL, 1), -2LL);
  EXPECT_EQ(__ashrdi3(S64_MIN, 63), -1LL);
  EXPECT_EQ(__muldi3(0xffffffffULL, 0xffffffffULL), 0xfffffffe00000001ULL);
  // The full product is 2^64 + 2^33 + 1; the top term is lost.
  EXPECT_EQ(__muldi3(0x100000001ULL, 0x100000001ULL), 0x200000001ULL);
  // The comparison helpers answer 0 for less, 1 for equal and 2 for greater. All-ones is the
  // largest value unsigned, but as -1 it sorts below 1 in __cmpdi2.
  EXPECT_EQ(__ucmpdi2(1, 2), 0);
  EXPECT_EQ(__ucmpdi2(1ULL << 40, 1ULL << 40), 1);
  EXPECT_EQ(__ucmpdi2(~0ULL, 1), 2);
  EXPECT_EQ(__cmpdi2(-1, 1), 0);
  EXPECT_EQ(__cmpdi2(1LL << 33, -(1LL << 33)), 2);
  EXPECT_EQ(__bswapsi2(0x01020304u), 0x04030201u);
  EXPECT_EQ(__bswapdi2(0x0102030405060708ULL), 0x0807060504030201ULL);

  u64 v = 1000000000000ULL;
  // do_div returns the remainder and leaves the quotient in v, so v is checked afterwards.
  EXPECT_EQ(do_div(v, 7u), 1000000000000ULL % 7);
  EXPECT_EQ(v, 1000000000000ULL / 7);
  u64 q = 0xffffffffffffffffULL;
  EXPECT_EQ(__div64_32(&q, 0xffffffffu), 0u);
  EXPECT_EQ(q, 0x100000001ULL);
  EXPECT_EQ(div64_u64(~0ULL, 0x100000001ULL), 0xffffffffULL);
  EXPECT_EQ(div_s64(-7000000000LL, 7), -1000000000LL);
}

SELFTEST(lib_target, copies_at_every_alignment) {
  static u8 src[80], dst[96], want[96];
  // 37 is odd, so the 80 source bytes all differ and a copy from the wrong offset shows.
  for (int i = 0; i < 80; i++) src[i] = (u8)(i * 37 + 1);
  int bad = 0;
  for (int so = 0; so < 4; so++)
    for (int doff = 0; doff < 4; doff++)
      for (int n = 0; n < 70; n++) {
        // Refilling both arrays makes bytes written outside the span count as errors too,
        // including for n = 0.
        for (int i = 0; i < 96; i++) dst[i] = want[i] = 0xee;
        for (int i = 0; i < n; i++) want[doff + i] = src[so + i];
        memcpy(dst + doff, src + so, (size_t)n);
        for (int i = 0; i < 96; i++) bad += dst[i] != want[i];
      }
  EXPECT_EQ(bad, 0);

  // Overlapping moves both ways.
  bad = 0;
  for (int from = 0; from < 8; from++)
    for (int to = 0; to < 8; to++) {
      // dst is both source and target, so it is reset for each pair. Since dst[i] starts as i, the
      // expected bytes come from the index alone: from 2 to 5, want[5] is 2.
      for (int i = 0; i < 80; i++) dst[i] = want[i] = (u8)i;
      for (int i = 0; i < 60; i++) want[to + i] = (u8)(from + i);
      memmove(dst + to, dst + from, 60);
      for (int i = 0; i < 80; i++) bad += dst[i] != want[i];
    }
  EXPECT_EQ(bad, 0);

  char text[40] = "xhello, target world";
  EXPECT_EQ(strlen(text + 1), 19u);
  EXPECT_EQ(strnlen(text + 3, 5), 5u);
  char copy[12];
  // Eleven characters and the terminator fill copy; the 19-character source is cut and the result
  // is an error, not a length.
  EXPECT_EQ(strscpy(copy, text + 1, sizeof copy), -E2BIG);
  EXPECT_STREQ(copy, "hello, targ");
  EXPECT_EQ(memcmp(text + 1, "hello, tarx", 11) < 0, true);
  EXPECT_EQ(memchr_inv(dst, 0, 0), nullptr);
  EXPECT_EQ((const char *)memchr(text, 'w', 40), text + 15);
}

// memset's word blocks from both ends of a span and its rounds of sixteen
// words, with 32-bit words: every length up to five rounds and a word from
// every alignment, and the page sizes around a round's end, leave the bytes
// around the span alone.
SELFTEST(lib_target, fills_at_every_length) {
  // The longest fill ends at 8 + 3 + 4160 = 4171, leaving guard bytes on both sides.
  static u8 buf[4096 + 64 + 16];
  int bad = 0;
  auto fill = [&](int off, int n) {
    for (u8 &b : buf) b = 0xee;
    EXPECT_EQ(memset(buf + 8 + off, 0x1c3, (size_t)n), buf + 8 + off);  // only the low byte counts
    for (int i = 0; i < (int)sizeof buf; i++) bad += buf[i] != (i >= 8 + off && i < 8 + off + n ? 0xc3 : 0xee);
  };
  for (int off = 0; off < 4; off++)
    for (int n = 0; n <= 81 * 4; n++) fill(off, n);
  static const int pages[] = {4096 - 4, 4096 - 1, 4096, 4096 + 4, 4096 + 60, 4096 + 64};
  for (int n : pages)
    for (int off = 0; off < 4; off++) fill(off, n);
  EXPECT_EQ(bad, 0);
}

SELFTEST(lib_target, machine_order_output) {
  // Random bytes and hex groups come out in big-endian order here.
  prandom_state s = {11, 22, 33, 444}, t = s;
  u8 b[4];
  prandom_bytes_state(&s, b, 4);
  // t was copied before s advanced, so both draw the same number.
  EXPECT_EQ(get_unaligned_be32(b), prandom_u32_state(&t));

  const u8 data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  char line[80];
  hex_dump_to_buffer(data, 8, 16, 4, line, sizeof line, false);
  EXPECT_STREQ(line, "01020304 05060708");
  hex_dump_to_buffer(data, 8, 16, 8, line, sizeof line, false);
  EXPECT_STREQ(line, "0102030405060708");

  char size[16];
  // The product, about 2.0e12 bytes, does not fit in 32 bits; divided by 2^40 it is 1.819, rounded
  // to 1.82.
  string_get_size(3907029168ULL, 512, STRING_UNITS_2, size, sizeof size);
  EXPECT_STREQ(size, "1.82 TiB");

  atomic64_t v = ATOMIC64_INIT(0xffffffffLL);
  // The carry out of a full low word must reach the high word.
  EXPECT_EQ(atomic64_add_return(1, &v), 0x100000000LL);
}
