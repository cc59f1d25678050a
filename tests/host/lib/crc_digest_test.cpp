// CRC-32 check values and the digest block functions against the published
// test vectors, driven through a small padding harness.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <veska/byteorder.h>
#include <veska/crc32.h>
#include <veska/cryptohash.h>

namespace {

std::string hex(const uint8_t *p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// Message padding shared by MD5 and SHA-1: 0x80, zeros, 64-bit bit length
// (little-endian for MD5, big-endian for SHA-1).
std::vector<uint8_t> pad(const std::string &msg, bool big_endian_length) {
  std::vector<uint8_t> m(msg.begin(), msg.end());
  uint64_t bits = (uint64_t)msg.size() * 8;
  m.push_back(0x80);
  while (m.size() % 64 != 56) m.push_back(0);
  for (int i = 0; i < 8; i++) m.push_back((uint8_t)(bits >> (big_endian_length ? 56 - 8 * i : 8 * i)));
  return m;
}

std::string md5(const std::string &msg) {
  u32 h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  auto m = pad(msg, false);
  for (size_t off = 0; off < m.size(); off += 64) {
    u32 in[16];
    for (int i = 0; i < 16; i++) in[i] = get_unaligned_le32(&m[off + 4 * i]);
    md5_transform(h, in);
  }
  uint8_t out[16];
  for (int i = 0; i < 4; i++) put_unaligned_le32(h[i], out + 4 * i);
  return hex(out, 16);
}

std::string sha1(const std::string &msg, size_t misalign = 0) {
  u32 d[SHA_DIGEST_WORDS], ws[SHA_WORKSPACE_WORDS];
  sha_init(d);
  auto m = pad(msg, true);
  // Feed blocks from an odd offset too: the block may lie at any alignment.
  std::vector<uint8_t> buf(m.size() + misalign);
  std::copy(m.begin(), m.end(), buf.begin() + misalign);
  for (size_t off = 0; off < m.size(); off += 64) sha_transform(d, &buf[misalign + off], ws);
  uint8_t out[20];
  for (int i = 0; i < 5; i++) put_unaligned_be32(d[i], out + 4 * i);
  return hex(out, 20);
}

TEST(Crc32, CheckValues) {
  const char *check = "123456789";
  EXPECT_EQ(crc32_le(~0u, check, 9) ^ ~0u, 0xcbf43926u);
  EXPECT_EQ(__crc32c_le(~0u, check, 9) ^ ~0u, 0xe3069283u);
  EXPECT_EQ(crc32_be(~0u, check, 9) ^ ~0u, 0xfc891918u);
  for (u32 seed : {0u, 0x12345678u, ~0u}) {
    EXPECT_EQ(crc32_le(seed, check, 0), seed);
    EXPECT_EQ(__crc32c_le(seed, check, 0), seed);
    EXPECT_EQ(crc32_be(seed, check, 0), seed);
    EXPECT_EQ(crc32_le_shift(seed, 0), seed);
    EXPECT_EQ(__crc32c_le_shift(seed, 0), seed);
  }
  // Running CRCs chain: two calls equal one over the joined data.
  EXPECT_EQ(crc32_le(crc32_le(~0u, check, 4), check + 4, 5), crc32_le(~0u, check, 9));
  EXPECT_EQ(crc32_be(crc32_be(~0u, check, 4), check + 4, 5), crc32_be(~0u, check, 9));
}

TEST(Crc32, ShiftEqualsZeroBytes) {
  std::vector<uint8_t> zeros(1000, 0);
  std::mt19937 rng(7);
  for (size_t n : {1, 2, 3, 4, 5, 7, 8, 64, 999, 1000}) {
    u32 crc = rng();
    EXPECT_EQ(crc32_le_shift(crc, n), crc32_le(crc, zeros.data(), n)) << n;
    EXPECT_EQ(__crc32c_le_shift(crc, n), __crc32c_le(crc, zeros.data(), n)) << n;
  }
  // What the shift is for: crc(A || B) from crc(A) and crc(B) alone.
  const char *a = "hello, ", *b = "world";
  u32 joined = crc32_le(0, "hello, world", 12);
  EXPECT_EQ(crc32_le_shift(crc32_le(0, a, 7), 5) ^ crc32_le(0, b, 5), joined);
}

TEST(Md5, Rfc1321Vectors) {
  struct {
    const char *msg, *digest;
  } v[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (auto &t : v) EXPECT_EQ(md5(t.msg), t.digest) << '"' << t.msg << '"';
}

TEST(Sha1, Fips180Vectors) {
  EXPECT_EQ(sha1(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(sha1("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha1("abc", 3), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha1("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  EXPECT_EQ(sha1(std::string(1000000, 'a'), 1), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

// A loop form of the three rounds, written independently of the unrolled
// code, so a misplaced index or shift there shows up.
u32 half_md4_model(u32 buf[4], const u32 in[8]) {
  auto rol = [](u32 x, int s) { return (x << s) | (x >> (32 - s)); };
  auto F = [](u32 x, u32 y, u32 z) { return (x & y) | (~x & z); };
  auto G = [](u32 x, u32 y, u32 z) { return (x & y) + ((x ^ y) & z); };
  auto H = [](u32 x, u32 y, u32 z) { return x ^ y ^ z; };
  u32 r[4] = {buf[0], buf[1], buf[2], buf[3]};  // a b c d
  const int order[3][8] = {{0, 1, 2, 3, 4, 5, 6, 7}, {1, 3, 5, 7, 0, 2, 4, 6}, {3, 7, 2, 6, 1, 5, 0, 4}};
  const int shifts[3][4] = {{3, 7, 11, 19}, {3, 5, 9, 13}, {3, 9, 11, 15}};
  const u32 k[3] = {0, 0x5a827999, 0x6ed9eba1};
  for (int round = 0; round < 3; round++)
    for (int step = 0; step < 8; step++) {
      // Targets cycle a, d, c, b; the function takes the next three in turn.
      int t = (4 - step % 4) % 4;
      u32 x = r[(t + 1) % 4], y = r[(t + 2) % 4], z = r[(t + 3) % 4];
      u32 f = round == 0 ? F(x, y, z) : round == 1 ? G(x, y, z) : H(x, y, z);
      r[t] = rol(r[t] + f + in[order[round][step]] + k[round], shifts[round][step % 4]);
    }
  for (int i = 0; i < 4; i++) buf[i] += r[i];
  return buf[1];
}

TEST(HalfMd4, MatchesRoundModel) {
  std::mt19937 rng(11);
  for (int iter = 0; iter < 200; iter++) {
    u32 a[4], b[4], in[8];
    for (int i = 0; i < 4; i++) a[i] = b[i] = rng();
    for (auto &w : in) w = rng();
    u32 got = half_md4_transform(a, in);
    u32 want = half_md4_model(b, in);
    ASSERT_EQ(got, want);
    for (int i = 0; i < 4; i++) ASSERT_EQ(a[i], b[i]);
  }
}

}  // namespace
