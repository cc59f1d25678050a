// The test runtime's SHA-256 on the host: the standard's example digests,
// and a stream fed in uneven pieces digests like the whole.
#include <gtest/gtest.h>

#include <string>

#include <vu/sha256.h>

namespace {

// piece must not be 0, or the loop would never advance. With n = 0 no update runs and the result
// is the digest of the empty message.
std::string hex_of(const void *data, size_t n, size_t piece) {
  sha256_state s;
  sha256_init(&s);
  const unsigned char *p = (const unsigned char *)data;
  // The last piece is cut to what remains: 56 bytes in pieces of 55 go in as 55 and 1.
  for (size_t off = 0; off < n; off += piece) sha256_update(&s, p + off, n - off < piece ? n - off : piece);
  unsigned char d[32];
  sha256_final(&s, d);
  char h[65];
  sha256_hex(d, h);
  return h;
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(hex_of("", 0, 1), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_of("abc", 3, 3), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const char *two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  // After 56 bytes the padding byte and the 8-byte length no longer fit in the 64-byte block, so
  // this message needs a second one.
  EXPECT_EQ(hex_of(two, 56, 56), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  std::string million(1000000, 'a');
  EXPECT_EQ(hex_of(million.data(), million.size(), 4096),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, PiecesDigestLikeTheWhole) {
  std::string data;
  // The pattern repeats only every 256 bytes, so neighbouring 64-byte blocks differ and a block
  // lost or taken twice changes the digest.
  for (int i = 0; i < 3000; i++) data.push_back((char)(i * 131 + 7));
  std::string whole = hex_of(data.data(), data.size(), data.size());
  for (size_t piece : {1, 55, 56, 63, 64, 65, 1000}) EXPECT_EQ(hex_of(data.data(), data.size(), piece), whole) << piece;
}

}  // namespace
