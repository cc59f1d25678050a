// String and memory routines: the word-at-a-time paths against the host C
// library over every alignment and length around the word size, plus the
// kernel-only helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

// The host library's versions, captured before the kernel names take over.
namespace ref {
// Reduces the host result to -1, 0 or 1, because the C standard fixes only the sign of memcmp
// while the tests expect those exact values. With n == 0 the pointers are not passed on, since an
// empty vector's data() may be null.
inline int memcmp_sign(const void *a, const void *b, size_t n) {
  int r = n ? std::memcmp(a, b, n) : 0;
  return (r > 0) - (r < 0);
}
inline void *host_memchr(const void *s, int c, size_t n) {
  // A zero length gives nullptr without calling the host function, and the cast lets callers
  // compare the result directly with a void pointer.
  return n ? const_cast<void *>(std::memchr(s, c, n)) : nullptr;
}
inline size_t host_strlen(const char *s) { return std::strlen(s); }
inline const char *host_strstr(const char *h, const char *n) { return std::strstr(h, n); }
inline size_t host_strspn(const char *s, const char *a) { return std::strspn(s, a); }
inline size_t host_strcspn(const char *s, const char *a) { return std::strcspn(s, a); }
}  // namespace ref

#include <veska/string.h>
#include <veska/slab.h>

namespace {

constexpr size_t kBuf = 96;

std::vector<unsigned char> pattern(size_t n, unsigned seed) {
  std::vector<unsigned char> v(n);
  std::mt19937 rng(seed);
  // The bytes run from 1 to 255, so zero does not occur in a pattern and stays free as a
  // terminator or a value that must not be found. The fixed seed makes a failure repeatable.
  for (auto &b : v) b = (unsigned char)(rng() % 255 + 1);
  return v;
}

TEST(String, CopyFillAllAlignments) {
  auto src = pattern(kBuf, 1);
  // Offsets 0 to 8 cover each position in an eight-byte word and the first one of the next. The
  // largest length reached is 75, so the furthest end is 8 + 75 = 83, inside the 96-byte buffers.
  for (size_t so = 0; so < 9; so++)
    for (size_t doff = 0; doff < 9; doff++)
      for (size_t n = 0; n + 9 < kBuf - 9; n += (n < 40 ? 1 : 7)) {
        std::vector<unsigned char> dst(kBuf, 0xee), want(kBuf, 0xee);
        // The expected buffer is built with std::copy and compared whole, so a stray write before
        // or after the span fails just like a wrong byte inside it.
        std::copy(src.begin() + so, src.begin() + so + n, want.begin() + doff);
        EXPECT_EQ(memcpy(dst.data() + doff, src.data() + so, n), dst.data() + doff);
        ASSERT_EQ(dst, want) << "memcpy so=" << so << " do=" << doff << " n=" << n;

        // The fill covers the span that was just copied, so both buffers carry over from the
        // memcpy check and only the span changes.
        std::fill(want.begin() + doff, want.begin() + doff + n, (unsigned char)0x5a);
        memset(dst.data() + doff, 0x15a, n);  // only the low byte counts
        ASSERT_EQ(dst, want) << "memset do=" << doff << " n=" << n;
      }
}

// memset stores a span's words as blocks from both of its ends and in rounds
// of sixteen words: every length up to five rounds and one word, from every
// alignment, leaves the bytes around the span alone.
TEST(String, FillEveryLengthAroundTheBlocks) {
  // kMax is 5 * 16 + 1 words. The span starts at least two words into the buffer, and even at off
  // == W and n == kMax one word of 0xee is left behind it to show an overrun.
  constexpr size_t W = sizeof(unsigned long), kMax = 81 * W, kPad = 2 * W;
  for (size_t off = 0; off <= W; off++)
    for (size_t n = 0; n <= kMax; n++) {
      std::vector<unsigned char> dst(kMax + 2 * kPad, 0xee), want(kMax + 2 * kPad, 0xee);
      std::fill(want.begin() + kPad + off, want.begin() + kPad + off + n, (unsigned char)0xc3);
      EXPECT_EQ(memset(dst.data() + kPad + off, 0xc3, n), dst.data() + kPad + off);
      ASSERT_EQ(dst, want) << "memset off=" << off << " n=" << n;
    }
}

// Long copies go in rounds of 128 words, an optional half round and blocks
// of eight words: every length around those sizes, aligned and not, and a
// forward overlap (destination below the source) through the rounds.
TEST(String, LongCopiesAroundTheRoundSizes) {
  // The slack beyond 384 words leaves room for the largest offset plus the extra word by which the
  // memmove source is shifted.
  constexpr size_t W = sizeof(unsigned long), kLong = 384 * W + 64;
  auto src = pattern(kLong + 16, 3);
  // The sizes sit on, just below and just above a half round, one round and their sums. For
  // example, 256 * W + 64 * W + 8 * W + 3 is two rounds, a half round, one block and three single
  // bytes, which is 2627 bytes when W is 8.
  const size_t sizes[] = {64 * W - 1, 64 * W, 64 * W + W, 128 * W - W, 128 * W, 128 * W + 1, 128 * W + 8 * W,
                          192 * W, 192 * W + 3, 256 * W, 256 * W + 64 * W + 8 * W + 3, 384 * W};
  for (size_t n : sizes)
    for (size_t off : {(size_t)0, (size_t)1, W}) {
      std::vector<unsigned char> dst(kLong + 16, 0xee), want(kLong + 16, 0xee);
      std::copy(src.begin() + off, src.begin() + off + n, want.begin() + off);
      EXPECT_EQ(memcpy(dst.data() + off, src.data() + off, n), dst.data() + off);
      ASSERT_EQ(dst, want) << "memcpy off=" << off << " n=" << n;
      auto buf = src, moved = src;
      // A separate snapshot of the source keeps the expected result independent of the order in
      // which bytes are copied.
      std::vector<unsigned char> tmp(src.begin() + off + W, src.begin() + off + W + n);
      std::copy(tmp.begin(), tmp.end(), moved.begin() + off);
      // The destination lies one word below the source, so the regions overlap almost entirely.
      // Copying from the top down would overwrite source words before they had been read.
      memmove(buf.data() + off, buf.data() + off + W, n);
      ASSERT_EQ(buf, moved) << "memmove off=" << off << " n=" << n;
    }
}

TEST(String, MemmoveOverlapsBothWays) {
  // The grid includes from == to, disjoint spans and overlaps in either direction. The furthest
  // byte touched is below 19 + 59 = 78, within kBuf.
  for (size_t from = 0; from < 20; from++)
    for (size_t to = 0; to < 20; to++)
      for (size_t n = 0; n < 60; n++) {
        auto buf = pattern(kBuf, 2);
        std::vector<unsigned char> want = buf;
        // With from = 0, to = 5 and n = 20, bytes 5 to 19 are both source and destination, so the
        // expected result has to come from a copy taken beforehand.
        std::vector<unsigned char> tmp(buf.begin() + from, buf.begin() + from + n);
        std::copy(tmp.begin(), tmp.end(), want.begin() + to);
        memmove(buf.data() + to, buf.data() + from, n);
        ASSERT_EQ(buf, want) << "from=" << from << " to=" << to << " n=" << n;
      }
}

TEST(String, CompareAndSearchAgreeWithHostLibrary) {
  std::mt19937 rng(3);
  for (int iter = 0; iter < 4000; iter++) {
    size_t n = rng() % 50, ao = rng() % 8, bo = rng() % 8;
    auto a = pattern(kBuf, iter), b = a;
    // Differ at a random place (or not at all), with bytes of both signs.
    std::vector<unsigned char> x(a.begin(), a.begin() + n), y = x;
    // The XOR value is at least 1, so the chosen byte really changes. About a quarter of the
    // non-empty rounds skip this and compare equal spans.
    if (n && rng() % 4) y[rng() % n] ^= (unsigned char)(rng() % 255 + 1);
    std::vector<unsigned char> ba(kBuf), bb(kBuf);
    std::copy(x.begin(), x.end(), ba.begin() + ao);
    std::copy(y.begin(), y.end(), bb.begin() + bo);
    // The two spans have independent offsets, so they are often misaligned to each other. The
    // reference works on the unshifted vectors, which hold the same bytes.
    ASSERT_EQ(memcmp(ba.data() + ao, bb.data() + bo, n), ref::memcmp_sign(x.data(), y.data(), n));

    // Half of the non-empty rounds look for a byte known to be present, so hits are common. The
    // other values include 0, which is missing from the span but fills the buffer behind it, so a
    // search running past n would find a false match.
    int c = n && rng() % 2 ? x[rng() % n] : (int)(rng() % 256);
    void *got = memchr(ba.data() + ao, c, n);
    void *want = ref::host_memchr(ba.data() + ao, c, n);
    ASSERT_EQ(got, want) << "memchr n=" << n << " c=" << c;
    // On a miss memscan returns the end of the span where memchr returns null.
    ASSERT_EQ(memscan(ba.data() + ao, c, n), want ? want : ba.data() + ao + n);
  }
}

TEST(String, MemchrInvFindsFirstDifferentByte) {
  // The last value, bad == n, stands for a span without a differing byte, where null is expected;
  // n == 0 has only that case.
  for (size_t off = 0; off < 8; off++)
    for (size_t n = 0; n < 40; n++)
      for (size_t bad = 0; bad <= n; bad++) {
        std::vector<unsigned char> buf(64, 0);
        if (bad < n) buf[off + bad] = 7;
        void *r = memchr_inv(buf.data() + off, 0, n);
        ASSERT_EQ(r, bad < n ? buf.data() + off + bad : nullptr) << off << " " << n << " " << bad;
      }
  unsigned char ff[20];
  std::fill(ff, ff + 20, 0xff);
  EXPECT_EQ(memchr_inv(ff, 0xff, sizeof ff), nullptr);
  // The value is reduced to a byte before comparing, so -1 must behave like 0xff.
  EXPECT_EQ(memchr_inv(ff, -1, sizeof ff), nullptr);
}

TEST(String, LengthsAtEveryAlignment) {
  for (size_t off = 0; off < 8; off++)
    for (size_t len = 0; len < 40; len++) {
      std::vector<char> buf(64, 'x');
      // The terminator is the only zero in a buffer of 'x', so a scan that misses it has no second
      // one nearby to stop at.
      buf[off + len] = '\0';
      const char *s = buf.data() + off;
      ASSERT_EQ(strlen(s), len);
      // The limits fall before, on and after the terminator. At max == len the scan must stop
      // without needing the terminator, and at 100, which is larger than the buffer, the
      // terminator must stop it.
      for (size_t max : {size_t(0), len / 2, len, len + 1, size_t(100)})
        ASSERT_EQ(strnlen(s, max), std::min(len, max));
    }
  // Latin-1 bytes are not terminators.
  const char hi[] = "\xff\x80\xa0zz";
  EXPECT_EQ(strlen(hi), 5u);
}

TEST(String, BoundedCopies) {
  char d[8];
  // The return value is the full source length, 11, even though only seven characters and the
  // terminator fit. A result not below the size therefore tells the caller that the copy was cut.
  EXPECT_EQ(strlcpy(d, "hello world", sizeof d), 11u);
  EXPECT_STREQ(d, "hello w");
  EXPECT_EQ(strlcpy(d, "hi", sizeof d), 2u);
  EXPECT_STREQ(d, "hi");
  d[0] = 'q';
  // With size 0 there is no room even for a terminator, so the destination stays unchanged while
  // the source length is still returned.
  EXPECT_EQ(strlcpy(d, "abc", 0), 3u);
  EXPECT_EQ(d[0], 'q');

  for (size_t off = 0; off < 8; off++)
    for (size_t len = 0; len < 30; len++)
      for (size_t count = 0; count < 34; count++) {
        std::string src(len, 'a');
        for (size_t i = 0; i < len; i++) src[i] = (char)('a' + i % 26);
        std::vector<char> sbuf(48, 'Z'), dbuf(48, '#');
        std::copy(src.begin(), src.end(), sbuf.begin() + off);
        sbuf[off + len] = '\0';
        // The two offsets add up to 7, so one is odd when the other is even and the pointers do
        // not share a word alignment.
        ssize_t r = strscpy(dbuf.data() + (7 - off), sbuf.data() + off, count);
        char *dd = dbuf.data() + (7 - off);
        if (count == 0) {
          ASSERT_EQ(r, -7 /* E2BIG */);
          ASSERT_EQ(dbuf, std::vector<char>(48, '#'));
        } else if (len < count) {
          // The terminator needs a byte of its own, hence len < count. A length of 5 fits in count
          // 6 and returns 5, while count 5 gives the error and leaves four characters plus the
          // terminator.
          ASSERT_EQ(r, (ssize_t)len);
          ASSERT_EQ(std::string(dd), src);
        } else {
          ASSERT_EQ(r, -7 /* E2BIG */);
          ASSERT_EQ(std::string(dd), src.substr(0, count - 1));
        }
        // Nothing beyond count is touched.
        for (size_t i = count; dd + i < dbuf.data() + 48; i++) ASSERT_EQ(dd[i], '#');
      }

  char p[6];
  std::fill(p, p + 6, 'x');
  strncpy(p, "ab", sizeof p);
  // strncpy fills the rest of the field with zeros. When the source fills the field, as below, no
  // terminator is written, so both checks build the string with an explicit length.
  EXPECT_EQ(std::string(p, 6), std::string("ab\0\0\0\0", 6));
  strncpy(p, "abcdefgh", sizeof p);
  EXPECT_EQ(std::string(p, 6), "abcdef");
}

TEST(String, Concatenation) {
  char d[10] = "abc";
  // The result is the length the full join would have had, 3 + 9 = 12, while ten bytes hold only
  // nine characters and the terminator.
  EXPECT_EQ(strlcat(d, "defghijkl", sizeof d), 12u);
  EXPECT_STREQ(d, "abcdefghi");
  EXPECT_EQ(strlcat(d, "x", sizeof d), 10u);
  EXPECT_STREQ(d, "abcdefghi");
  // No terminator within count: untouched, and the would-be length reported.
  char full[4] = {'w', 'x', 'y', 'z'};
  // Without a terminator the old length counts as the whole size, giving 4 + 2 = 6.
  EXPECT_EQ(strlcat(full, "ab", sizeof full), 6u);
  EXPECT_EQ(std::string(full, 4), "wxyz");

  char e[16] = "ab";
  // Here the count limits the characters appended, not the size of the destination, and a
  // terminator is added after them.
  strncat(e, "cdef", 2);
  EXPECT_STREQ(e, "abcd");
  strcat(e, "!");
  EXPECT_STREQ(e, "abcd!");
  strcpy(e, "z");
  EXPECT_STREQ(e, "z");
}

TEST(String, Comparisons) {
  struct {
    const char *a, *b;
    // cmp and ncmp3 are exact return values, whereas casecmp is only a sign. The row with 0xe9
    // against 'e' requires an unsigned comparison, since as a signed char 0xe9 would sort first.
    int cmp, ncmp3, casecmp;
  } cases[] = {
      {"abc", "abc", 0, 0, 0},
      {"abc", "abd", -1, -1, -1},
      {"abcd", "abce", -1, 0, -1},
      {"ab", "abc", -1, -1, -1},
      {"\xe9", "e", 1, 1, 1},
      {"HeLLo", "hello", -1, -1, 0},
      {"\xc9t\xc9", "\xe9t\xe9", -1, -1, 0},  // Latin-1 letters fold too
      {"", "", 0, 0, 0},
  };
  for (auto &c : cases) {
    EXPECT_EQ(strcmp(c.a, c.b), c.cmp) << c.a << " " << c.b;
    EXPECT_EQ(strcmp(c.b, c.a), -c.cmp);
    EXPECT_EQ(strncmp(c.a, c.b, 3), c.ncmp3) << c.a << " " << c.b;
    int cc = strcasecmp(c.a, c.b);
    EXPECT_EQ((cc > 0) - (cc < 0), c.casecmp) << c.a << " " << c.b;
    cc = strncasecmp(c.a, c.b, 100);
    EXPECT_EQ((cc > 0) - (cc < 0), c.casecmp) << c.a << " " << c.b;
  }
  EXPECT_EQ(strncasecmp("ABx", "aby", 2), 0);
  EXPECT_EQ(strncasecmp("a", "b", 0), 0);
  EXPECT_EQ(strncmp("a", "b", 0), 0);
  // The count ends the compare at the differing byte, and an unbounded
  // count ends it at the terminator.
  EXPECT_EQ(strncmp("ab", "ac", 1), 0);
  EXPECT_EQ(strncmp("ab", "ac", 2), -1);
  EXPECT_EQ(strncmp("ab", "ac", (size_t)-1), -1);
  EXPECT_EQ(strncmp("abc", "abc", (size_t)-1), 0);
  EXPECT_EQ(strncmp("abc", "ab", 2), 0);
  // At the third byte 'c' meets the terminator of the shorter string, which counts as a zero byte
  // and sorts lower.
  EXPECT_EQ(strncmp("abc", "ab", 3), 1);
}

TEST(String, CharacterSearch) {
  const char *s = "a/b/c";
  EXPECT_EQ(strchr(s, '/'), s + 1);
  EXPECT_EQ(strrchr(s, '/'), s + 3);
  // strchr and strrchr treat the terminator as part of the string and can return its address,
  // whereas strnchr below reports no match for it.
  EXPECT_EQ(strchr(s, '\0'), s + 5);
  EXPECT_EQ(strrchr(s, '\0'), s + 5);
  EXPECT_EQ(strchr(s, 'x'), nullptr);
  EXPECT_EQ(strrchr(s, 'x'), nullptr);
  EXPECT_EQ(strnchr(s, 3, 'b'), s + 2);
  EXPECT_EQ(strnchr(s, 2, 'b'), nullptr);
  EXPECT_EQ(strnchr(s, 100, '\0'), nullptr);
  const char hi[] = "x\xe9y";
  // The argument is the int 0xe9, while a plain char holding that byte may be negative, so the
  // match depends on converting it to char first.
  EXPECT_EQ(strchr(hi, 0xe9), hi + 1);

  const char *hay[] = {"", "a", "debug", "nodebugx", "aaab", "abababc", "xyz"};
  const char *needles[] = {"", "a", "debug", "ab", "abc", "aab", "zz"};
  for (const char *h : hay)
    for (const char *n : needles) {
      EXPECT_EQ(strstr(h, n), ref::host_strstr(h, n)) << h << " / " << n;
      EXPECT_EQ(strnstr(h, n, 100), ref::host_strstr(h, n)) << h << " / " << n;
      EXPECT_EQ(strspn(h, n), ref::host_strspn(h, n));
      EXPECT_EQ(strcspn(h, n), ref::host_strcspn(h, n));
      const char *pb = strpbrk(h, n);
      size_t cs = ref::host_strcspn(h, n);
      // The expected strpbrk result comes from strcspn. For "debug" and "ab" the index is 2,
      // giving h + 2; for "xyz" and "abc" it is 3, the terminator, so null is expected.
      EXPECT_EQ(pb, h[cs] ? h + cs : nullptr);
    }
  // strnstr only looks at the first len bytes.
  EXPECT_EQ(strnstr("abcdef", "cde", 4), nullptr);
  // The match occupies bytes 2 to 4, so five bytes are the shortest limit that contains all of it.
  EXPECT_STREQ(strnstr("abcdef", "cde", 5), "cdef");
}

TEST(String, Tokenising) {
  // A writable array is needed because strsep ends each token by overwriting its separator. The
  // two adjacent commas yield an empty token instead of being merged.
  char text[] = "a,,b c";
  char *cur = text;
  std::vector<std::string> toks;
  while (char *t = strsep(&cur, ", ")) toks.push_back(t);
  EXPECT_EQ(toks, (std::vector<std::string>{"a", "", "b", "c"}));
  // Taking the last token sets the cursor to null, which is what ends the loop on the next call.
  EXPECT_EQ(cur, nullptr);
  EXPECT_EQ(strsep(&cur, ","), nullptr);

  char s1[] = "  \t hello world \n ";
  EXPECT_STREQ(strim(s1), "hello world");
  char s2[] = "   ";
  EXPECT_STREQ(strim(s2), "");
  char s3[] = "";
  EXPECT_STREQ(strstrip(s3), "");
  EXPECT_STREQ(skip_spaces("\xa0\t x"), "x");  // 0xa0 is a Latin-1 space

  EXPECT_TRUE(sysfs_streq("on", "on"));
  // One trailing newline is ignored on either side, as in text written to a sysfs file by echo; a
  // second newline makes the strings differ.
  EXPECT_TRUE(sysfs_streq("on\n", "on"));
  EXPECT_TRUE(sysfs_streq("on", "on\n"));
  EXPECT_FALSE(sysfs_streq("on\n\n", "on"));
  EXPECT_FALSE(sysfs_streq("on", "off"));
  EXPECT_FALSE(sysfs_streq("o", "on"));
  EXPECT_TRUE(sysfs_streq("", "\n"));
}

TEST(String, Duplicates) {
  char *a = kstrdup("hello", GFP_KERNEL);
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a, "hello");
  kfree(a);
  EXPECT_EQ(kstrdup(nullptr, GFP_KERNEL), nullptr);
  // Every length across the inline copy's steps and its hand-over to
  // memcpy, from every alignment, with other bytes behind the terminator.
  char text[4 + 40 + 8];
  for (int i = 0; i < (int)sizeof text; i++) text[i] = (char)('a' + i % 26);
  for (int align = 0; align < 4; align++)
    for (int len = 0; len <= 40; len++) {
      char *src = text + align;
      // The overwritten letter is put back at the end of the round, so the next length again has
      // non-zero bytes behind its terminator.
      char saved = src[len];
      src[len] = '\0';
      char *d = kstrdup(src, GFP_KERNEL);
      ASSERT_NE(d, nullptr);
      // The extra byte brings the terminator into the comparison.
      EXPECT_EQ(ref::memcmp_sign(d, src, (size_t)len + 1), 0) << "align " << align << " len " << len;
      kfree(d);
      src[len] = saved;
    }

  char *b = kstrndup("abcdef", 3, GFP_KERNEL);
  EXPECT_STREQ(b, "abc");
  kfree(b);
  char unterminated[3] = {'x', 'y', 'z'};
  // The limit has to end the read here because the array has no terminator; the copy gets its own.
  b = kstrndup(unterminated, 3, GFP_KERNEL);
  EXPECT_STREQ(b, "xyz");
  kfree(b);

  const unsigned char bytes[] = {0, 1, 2, 0xff};
  // The data starts with a zero byte, so the copy must follow the given length and not stop as a
  // string would.
  auto *m = (unsigned char *)kmemdup(bytes, sizeof bytes, GFP_KERNEL);
  EXPECT_EQ(ref::memcmp_sign(m, bytes, sizeof bytes), 0);
  kfree(m);

  // A host program has no image read-only data: always a real copy, and
  // kfree_const frees it.
  const char *lit = "literal";
  const char *c = kstrdup_const(lit, GFP_KERNEL);
  EXPECT_NE(c, lit);
  EXPECT_STREQ(c, lit);
  kfree_const(c);
}

TEST(String, NameHash) {
  // hash = (hash + (c << 4) + (c >> 4)) * 11 per byte, from 0.
  auto model = [](const char *s, unsigned n) {
    uint32_t h = 0;
    for (unsigned i = 0; i < n; i++) {
      // Without the unsigned cast a byte such as 0xff could become a negative int, and its sign
      // bits would enter both shifts.
      uint32_t c = (unsigned char)s[i];
      h = (h + (c << 4) + (c >> 4)) * 11;
    }
    return h;
  };
  EXPECT_EQ(full_name_hash("", 0), 0u);
  // For 'a', 0x61, the shifts give 0x610 and 6, so the hash is 1558 * 11 = 17138.
  EXPECT_EQ(full_name_hash("a", 1), (0x610u + 6u) * 11u);
  for (const char *s : {"eth0", "lo", "very-long-interface-name", "\xff\xfe"})
    EXPECT_EQ(full_name_hash(s, (unsigned)ref::host_strlen(s)), model(s, (unsigned)ref::host_strlen(s))) << s;
}

TEST(String, ExplicitZero) {
  unsigned char secret[33];
  std::fill(secret, secret + 33, 0xaa);
  // The cleared span starts at an odd offset and has an untouched byte on each side, which shows a
  // write outside it at either end.
  memzero_explicit(secret + 1, 31);
  EXPECT_EQ(secret[0], 0xaa);
  EXPECT_EQ(memchr_inv(secret + 1, 0, 31), nullptr);
  EXPECT_EQ(secret[32], 0xaa);
}

}  // namespace
