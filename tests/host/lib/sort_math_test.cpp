// Heap sort and glob matching against reference models on seeded random
// input; integer helpers, UUIDs, 64-bit atomics and the pseudo-random
// generator against their definitions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib_shim.h"

// The host's std::sort, captured before the kernel's `sort` name takes over.
namespace ref {
template <typename It, typename Less>
void std_sort(It first, It last, Less less) {
  std::sort(first, last, less);
}
}  // namespace ref

#include <veska/atomic64.h>
#include <veska/div64.h>
#include <veska/glob.h>
#include <veska/math.h>
#include <veska/prandom.h>
#include <veska/sort.h>
#include <veska/string.h>
#include <veska/uuid.h>

namespace {

template <typename T>
int cmp_key(const void *a, const void *b) {
  // The elements may lie at unaligned addresses, so the keys are copied out and not read through a
  // cast pointer. Comparing, not subtracting, avoids differences that do not fit an int.
  T x, y;
  memcpy(&x, a, sizeof x);
  memcpy(&y, b, sizeof y);
  return x < y ? -1 : x > y ? 1 : 0;
}

// Element types by size: the default swap picks word, double-word or
// byte-wise exchange from the size and the base's alignment.
struct rec3 {
  uint8_t b[3];
  bool operator<(const rec3 &o) const { return memcmp(b, o.b, 3) < 0; }
};
int cmp_rec3(const void *a, const void *b) { return memcmp(a, b, 3); }
struct rec12 {
  // The key comes first because cmp_rec12 reads only the leading four bytes; the tags play no part
  // in the order.
  uint32_t key, tag[2];
};
int cmp_rec12(const void *a, const void *b) { return cmp_key<uint32_t>(a, b); }
// Shared by all users of counting_swap and never reset there, so a test that reads it has to clear
// it first.
int swaps;
void counting_swap(void *a, void *b, int size) {
  swaps++;
  std::vector<uint8_t> t(size);
  memcpy(t.data(), a, size);
  memcpy(a, b, size);
  memcpy(b, t.data(), size);
}

template <typename T>
void check_sorted_like_model(std::vector<T> v, size_t misalign, int (*cmp)(const void *, const void *),
                             void (*swapf)(void *, void *, int) = nullptr) {
  // The 16 spare bytes cover up to 7 for rounding the base up to a multiple of 8, plus the
  // misalignment, at most 4 here.
  std::vector<uint8_t> raw(v.size() * sizeof(T) + 16);
  // An address ending in 5 becomes (5 + 7) & ~7 = 8. Adding misalign afterwards gives a base with
  // exactly that offset from an 8-byte boundary, wherever the vector's storage starts.
  uint8_t *base = (uint8_t *)(((uintptr_t)raw.data() + 7) & ~(uintptr_t)7) + misalign;
  memcpy(base, v.data(), v.size() * sizeof(T));
  sort(base, v.size(), sizeof(T), cmp, swapf);
  // v was passed by value, so the model sorts its own copy. The three-way comparison becomes a
  // less-than by testing for a negative result.
  ref::std_sort(v.begin(), v.end(), [&](const T &a, const T &b) { return cmp(&a, &b) < 0; });
  for (size_t i = 0; i < v.size(); i++) {
    // Equal keys may come out in any order: compare keys only.
    ASSERT_EQ(cmp(base + i * sizeof(T), &v[i]), 0) << "element " << i << " of " << v.size();
  }
}

TEST(Sort, AgreesWithModel) {
  std::mt19937 rng(42);
  std::vector<size_t> sizes;
  for (size_t n = 0; n < 40; n++) sizes.push_back(n);
  sizes.push_back(775);
  sizes.push_back(1000);
  for (size_t n : sizes) {
    std::vector<uint32_t> a(n);
    std::vector<uint64_t> b(n);
    std::vector<rec3> c(n);
    std::vector<rec12> d(n);
    // A range of 5 forces many equal keys in the larger arrays. The 3-byte records then draw each
    // byte from 3 values, which gives 27 different records.
    unsigned range = rng() % 2 ? 5 : 0xffffffffu;  // many duplicates, or few
    for (size_t i = 0; i < n; i++) {
      a[i] = (uint32_t)(rng() % range);
      b[i] = ((uint64_t)rng() << 32 | rng()) % (range == 5 ? 5 : UINT64_MAX);
      for (auto &x : c[i].b) x = (uint8_t)(rng() % (range == 5 ? 3 : 256));
      // The second tag is the complement of the first, so a swap that exchanged only part of a
      // 12-byte record would break the pair.
      d[i] = {(uint32_t)(rng() % range), {(uint32_t)i, (uint32_t)~i}};
    }
    check_sorted_like_model(a, 0, cmp_key<uint32_t>);
    check_sorted_like_model(a, 2, cmp_key<uint32_t>);  // unaligned: byte swap
    check_sorted_like_model(b, 0, cmp_key<uint64_t>);
    // This base is a multiple of 4 but not of 8, so the 64-bit elements are not naturally aligned.
    check_sorted_like_model(b, 4, cmp_key<uint64_t>);
    check_sorted_like_model(c, 1, cmp_rec3);
    check_sorted_like_model(d, 0, cmp_rec12);
    check_sorted_like_model(d, 0, cmp_rec12, counting_swap);
    // Payload travels with its key.
    std::vector<rec12> e = d;
    sort(e.data(), e.size(), sizeof(rec12), cmp_rec12, nullptr);
    for (auto &r : e) ASSERT_EQ(r.tag[1], ~r.tag[0]);
  }
}

TEST(Sort, TrivialInputsAndSwapUse) {
  uint32_t one = 7;
  swaps = 0;
  // Neither one element nor none may cause a swap, and with a count of 0 even a null base is
  // accepted.
  sort(&one, 1, 4, cmp_key<uint32_t>, counting_swap);
  sort(nullptr, 0, 4, cmp_key<uint32_t>, counting_swap);
  EXPECT_EQ(swaps, 0);
  EXPECT_EQ(one, 7u);
  std::vector<uint32_t> same(50, 3);
  sort(same.data(), same.size(), 4, cmp_key<uint32_t>, nullptr);
  EXPECT_EQ(same, std::vector<uint32_t>(50, 3));
}

// Recursive reference matcher: the obvious definition, written without
// backtracking state.
bool class_model(const char *p, unsigned char c, bool *ok, const char **rest) {
  // p points just past the opening bracket. The result is false when no closing bracket follows,
  // and the caller then treats the bracket as a literal. Otherwise ok tells whether c matches and
  // rest points past the class.
  bool inv = false;
  if (*p == '!') {
    inv = true;
    p++;
  }
  bool in = false;
  // The first character is always a member, even a closing bracket, so []] is a class that
  // contains only ].
  bool first = true;
  while (first || *p != ']') {
    first = false;
    if (!*p) return false;
    unsigned char lo = (unsigned char)*p, hi = lo;
    // A dash just before the closing bracket is a plain member: [a-] holds a and the dash. A
    // reversed range such as z-a holds nothing, because no c satisfies both bounds.
    if (p[1] == '-' && p[2] != ']') {
      if (!p[2]) return false;
      hi = (unsigned char)p[2];
      p += 3;
    } else {
      p += 1;
    }
    in = in || (lo <= c && c <= hi);
  }
  *rest = p + 1;
  *ok = c && in != inv;
  return true;
}

bool glob_model(const char *p, const char *s) {
  if (*p == '\0') return *s == '\0';
  if (*p == '*') {
    // Each possible end of the star's match is tried, including the terminator itself, so a*
    // matches a with the star taking nothing.
    for (const char *t = s;; t++) {
      if (glob_model(p + 1, t)) return true;
      if (!*t) return false;
    }
  }
  if (*p == '?') return *s && glob_model(p + 1, s + 1);
  if (*p == '[') {
    bool ok;
    const char *rest;
    // At the end of the string ok is false even for an inverted class, so the short circuit keeps
    // s + 1 from stepping past the terminator.
    if (class_model(p + 1, (unsigned char)*s, &ok, &rest)) return ok && glob_model(rest, s + 1);
  }
  char lit = *p;
  const char *next = p + 1;
  if (lit == '\\') {
    lit = p[1];
    next = p[1] ? p + 2 : p + 1;
    if (!lit) return *s == '\0';
  }
  return *s == lit && glob_model(next, s + 1);
}

TEST(Glob, Cases) {
  struct {
    const char *pat, *str;
    bool want;
  } cases[] = {
      {"a[!b-d]?", "axz", true}, {"[", "[", true},         {"*", "", true},
      {"a*", "a", true},         {"a*b", "axxb", true},    {"a*b", "axxbc", false},
      {"?", "", false},          {"[]]", "]", true},       {"[!]]", "]", false},
      {"[!]]", "x", true},       {"[a-]", "-", true},      {"[a-]", "b", false},
      {"[a-", "[a-", true},      {"\\*", "*", true},       {"\\*", "x", false},
      {"a\\", "a", true},        {"*.txt", "x.txt", true}, {"*.txt", "x.txtx", false},
      {"[!a]", "", false},       {"x[!a]", "x", false},    {"[z-a]", "m", false},
      {"**a", "bba", true},      {"*?*", "", false},       {"[\xe0-\xef]", "\xe9", true},
  };
  // The model is held to the same table as glob_match, because the random test below relies on it
  // as the reference.
  for (auto &c : cases) {
    EXPECT_EQ(glob_match(c.pat, c.str), c.want) << c.pat << " / " << c.str;
    EXPECT_EQ(glob_model(c.pat, c.str), c.want) << "model " << c.pat << " / " << c.str;
  }
}

TEST(Glob, AgreesWithModelOnRandomInput) {
  std::mt19937 rng(1234);
  // The characters are mostly special ones, so random patterns often contain classes, ranges and
  // escapes, closed or not. The - 1 below leaves out the array's terminator.
  const char pat_chars[] = "ab*?[]!-\\c";
  for (int i = 0; i < 200000; i++) {
    std::string pat, str;
    for (int n = rng() % 8; n; n--) pat += pat_chars[rng() % (sizeof pat_chars - 1)];
    for (int n = rng() % 7; n; n--) str += "abc-]["[rng() % 6];
    ASSERT_EQ(glob_match(pat.c_str(), str.c_str()), glob_model(pat.c_str(), str.c_str()))
        << '"' << pat << "\" / \"" << str << '"';
  }
}

TEST(Math, GcdLcmSqrt) {
  EXPECT_EQ(gcd(0, 0), 0u);
  EXPECT_EQ(gcd(0, 5), 5u);
  EXPECT_EQ(gcd(5, 0), 5u);
  EXPECT_EQ(gcd(12, 18), 6u);
  EXPECT_EQ(gcd(17, 5), 1u);
  EXPECT_EQ(lcm(4, 6), 12u);
  EXPECT_EQ(lcm(0, 6), 0u);
  // When the multiple would be 0 because one argument is 0, the other argument is returned.
  EXPECT_EQ(lcm_not_zero(0, 6), 6u);
  EXPECT_EQ(lcm_not_zero(4, 0), 4u);
  EXPECT_EQ(lcm_not_zero(4, 6), 12u);

  struct {
    unsigned long x, r;
  } sq[] = {{0, 0}, {1, 1}, {3, 1}, {4, 2}, {0xffffffffUL, 65535}, {65536UL * 65536UL - 1, 65535}};
  for (auto &c : sq) EXPECT_EQ(int_sqrt(c.x), c.r) << c.x;
  std::mt19937_64 rng(9);
  for (int i = 0; i < 100000; i++) {
    // The random shift spreads the inputs over all magnitudes; without it nearly every value would
    // be close to 64 bits long.
    unsigned long x = (unsigned long)(rng() >> (rng() % 64));
    unsigned long r = int_sqrt(x);
    // The root is the r with r * r <= x < (r + 1) * (r + 1). For x near 2^64, r + 1 is 2^32 and
    // its square needs 65 bits, hence the 128-bit products.
    ASSERT_LE((unsigned __int128)r * r, x);
    ASSERT_GT((unsigned __int128)(r + 1) * (r + 1), x);
  }
}

TEST(Math, ReciprocalDivide) {
  struct reciprocal_value r1 = reciprocal_value(1);
  EXPECT_EQ(r1.m, 1u);
  EXPECT_EQ(r1.sh1, 0);
  EXPECT_EQ(r1.sh2, 0);
  struct reciprocal_value r3 = reciprocal_value(3);
  EXPECT_EQ(r3.sh1, 1);
  EXPECT_EQ(r3.sh2, 1);
  std::mt19937 rng(3);
  // The divisors include 1, powers of two and the values on both sides of 2^31.
  for (u32 d : {1u, 2u, 3u, 7u, 10u, 1000u, 0x7fffffffu, 0x80000000u, 0x80000001u, 0xffffffffu}) {
    struct reciprocal_value r = reciprocal_value(d);
    for (int i = 0; i < 2000; i++) {
      // The first three dividends are fixed at 0, the divisor itself and the largest u32; the rest
      // are random.
      u32 a = i < 3 ? (u32[]){0u, d, 0xffffffffu}[i] : (u32)rng();
      ASSERT_EQ(reciprocal_divide(a, r), a / d) << a << " / " << d;
    }
  }
}

TEST(Math, RationalApproximation) {
  unsigned long n, d;
  // The last two inputs limit the numerator and the denominator. 355/113 fits within 1000; with
  // limits of 10 even 22/7 is too large, which leaves 3/1.
  rational_best_approximation(31415926, 10000000, 1000, 1000, &n, &d);
  EXPECT_EQ(n, 355u);
  EXPECT_EQ(d, 113u);
  rational_best_approximation(1, 3, 100, 100, &n, &d);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(d, 3u);
  rational_best_approximation(31415926, 10000000, 10, 10, &n, &d);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(d, 1u);
}

TEST(Div64, AgreesWithNativeDivision) {
  std::mt19937_64 rng(77);
  for (int i = 0; i < 200000; i++) {
    u64 a = rng() >> (rng() % 64);
    u64 b = rng() >> (rng() % 64);
    if (!b) b = 1;
    // b can be nonzero while its low half is 0, so the 32-bit divisor needs its own guard.
    u32 b32 = (u32)b ? (u32)b : 1;

    // __div64_32 and do_div both replace the dividend with the quotient and return the remainder,
    // so each works on a fresh copy of a.
    u64 q = a;
    u32 r = __div64_32(&q, b32);
    ASSERT_EQ(q, a / b32);
    ASSERT_EQ(r, a % b32);
    u64 n = a;
    ASSERT_EQ(do_div(n, b32), a % b32);
    ASSERT_EQ(n, a / b32);

    u64 rem;
    ASSERT_EQ(div64_u64_rem(a, b, &rem), a / b) << a << " / " << b;
    ASSERT_EQ(rem, a % b);
    s64 sa = (s64)(rng()) >> (rng() % 64), sb = (s64)rng() >> (rng() % 64);
    if (!sb) sb = -3;
    // INT64_MIN / -1 does not fit an s64, and the native division on the right would be undefined,
    // so that pair is skipped.
    if (sb != -1 || sa != INT64_MIN) ASSERT_EQ(div64_s64(sa, sb), sa / sb);
    s32 sb32 = (s32)sb ? (s32)sb : 7;
    s32 srem;
    ASSERT_EQ(div_s64_rem(sa, sb32, &srem), sa / sb32);
    ASSERT_EQ(srem, sa % sb32);
  }
}

TEST(Uuid, VersionAndVariant) {
  prandom_init();  // the boot seeding; the shared state starts all zero
  uuid_le a, b;
  uuid_be c;
  uuid_le_gen(&a);
  uuid_le_gen(&b);
  uuid_be_gen(&c);
  // The version, 4 for random UUIDs, sits in the high byte of a 16-bit field. That is byte 7 in
  // the little-endian layout and byte 6 in the big-endian one. The variant is in byte 8 of both.
  EXPECT_EQ(a.b[7] & 0xf0, 0x40);
  EXPECT_EQ(a.b[8] & 0xc0, 0x80);
  EXPECT_EQ(c.b[6] & 0xf0, 0x40);
  EXPECT_EQ(c.b[8] & 0xc0, 0x80);
  EXPECT_NE(memcmp(a.b, b.b, 16), 0);
}

TEST(Atomic64, Operations) {
  atomic64_t v = ATOMIC64_INIT(0);
  // The return value is the decremented one even when nothing is stored: -1 comes back while the
  // counter stays 0.
  EXPECT_EQ(atomic64_dec_if_positive(&v), -1);
  EXPECT_EQ(atomic64_read(&v), 0);
  atomic64_set(&v, 1LL << 40);
  EXPECT_EQ(atomic64_dec_if_positive(&v), (1LL << 40) - 1);
  EXPECT_EQ(atomic64_add_return(1, &v), 1LL << 40);
  EXPECT_EQ(atomic64_sub_return(1LL << 41, &v), -(1LL << 40));
  atomic64_add(3, &v);
  atomic64_sub(1, &v);
  EXPECT_EQ(atomic64_read(&v), -(1LL << 40) + 2);
  EXPECT_EQ(atomic64_xchg(&v, 0xf0f0), -(1LL << 40) + 2);
  // 0xf0f0 & 0xff00 is 0xf000, | 0x1 makes it 0xf001, and ^ 0x3 gives 0xf002.
  atomic64_and(0xff00, &v);
  atomic64_or(0x1, &v);
  atomic64_xor(0x3, &v);
  EXPECT_EQ(atomic64_read(&v), 0xf002);
  // The old value is returned whether or not the exchange took place, so a caller learns of
  // success by comparing it with the expected value.
  EXPECT_EQ(atomic64_cmpxchg(&v, 5, 6), 0xf002);
  EXPECT_EQ(atomic64_read(&v), 0xf002);
  EXPECT_EQ(atomic64_cmpxchg(&v, 0xf002, 6), 0xf002);
  EXPECT_EQ(atomic64_read(&v), 6);
  // The last argument is the value that blocks the addition: 6 is left alone here, and the next
  // call adds because 6 is not 5.
  EXPECT_FALSE(atomic64_add_unless(&v, 1, 6));
  EXPECT_TRUE(atomic64_add_unless(&v, 1, 5));
  EXPECT_EQ(atomic64_read(&v), 7);
  atomic64_set(&v, INT64_MAX);
  EXPECT_EQ(atomic64_add_return(1, &v), INT64_MIN);  // wraps as the hardware would
}

// LFSR113 written from its definition, for comparing whole sequences.
struct lfsr_model {
  // The masks below drop the low 1, 3, 4 and 7 bits, so the words must be at least 2, 8, 16 and
  // 128. A smaller word falls to 0 and stays there: for s[0] = 1 both halves of the first step are
  // 0.
  u32 s[4];
  u32 next() {
    s[0] = ((s[0] & 0xfffffffeu) << 18) ^ (((s[0] << 6) ^ s[0]) >> 13);
    s[1] = ((s[1] & 0xfffffff8u) << 2) ^ (((s[1] << 2) ^ s[1]) >> 27);
    s[2] = ((s[2] & 0xfffffff0u) << 7) ^ (((s[2] << 13) ^ s[2]) >> 21);
    s[3] = ((s[3] & 0xffffff80u) << 13) ^ (((s[3] << 3) ^ s[3]) >> 12);
    return s[0] ^ s[1] ^ s[2] ^ s[3];
  }
};

TEST(Prandom, SeedingRaisesWordsToTheirMinimum) {
  host_random_set_byte(0);
  prandom_state st;
  prandom_seed_from_pool(&st);
  // A pool of zero bytes gives four zero words, each of which is raised to its minimum.
  lfsr_model m{{2, 8, 16, 128}};
  for (int i = 0; i < 10; i++) m.next();  // warm-up
  EXPECT_EQ(st.s1, m.s[0]);
  EXPECT_EQ(st.s4, m.s[3]);
  std::vector<u32> seen;
  for (int i = 0; i < 8; i++) {
    u32 v = prandom_u32_state(&st);
    ASSERT_EQ(v, m.next());
    seen.push_back(v);
  }
  ref::std_sort(seen.begin(), seen.end(), [](u32 x, u32 y) { return x < y; });
  // std::unique only finds neighbouring duplicates, hence the sort. Reaching the end means that
  // all eight draws differ.
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());  // not constant
  host_random_set_byte(-1);
}

TEST(Prandom, BytesConsumeWholeDraws) {
  prandom_state a = {12345, 67890, 1111111, 2222222}, b = a;
  alignas(4) u8 buf[8];
  memset(buf, 0xee, sizeof buf);
  prandom_bytes_state(&a, buf, 0);
  // A length of 0 must neither advance the state nor touch the buffer.
  EXPECT_EQ(memcmp(&a, &b, sizeof a), 0);
  EXPECT_EQ(buf[0], 0xee);

  lfsr_model m{{b.s1, b.s2, b.s3, b.s4}};
  // The two trailing bytes are the low bytes of a second draw, whose other half is discarded.
  // buf[7] lies just past the range and has to keep its fill.
  prandom_bytes_state(&a, buf + 1, 6);  // unaligned: one word, then two bytes
  u32 w0 = m.next(), w1 = m.next();
  u8 want[6];
  memcpy(want, &w0, 4);  // machine order
  want[4] = (u8)w1;
  want[5] = (u8)(w1 >> 8);
  EXPECT_EQ(memcmp(buf + 1, want, 6), 0);
  EXPECT_EQ(buf[7], 0xee);
  EXPECT_EQ(a.s1, m.s[0]);
  prandom_bytes_state(&a, buf, 4);  // aligned: a whole word
  u32 w2 = m.next();
  EXPECT_EQ(memcmp(buf, &w2, 4), 0);
  EXPECT_EQ(a.s3, m.s[2]);
}

// Aligned buffers of every length up to six words and a few bytes: the
// words two at a time, an odd last word, the bytes of one more draw, and
// nothing written past the end; the state ends where the draws leave it.
TEST(Prandom, AlignedBytesEveryLength) {
  for (unsigned n = 0; n <= 27; n++) {
    prandom_state a = {0x9e3779b9u, 0x7f4a7c15u, 0x85ebca6bu, 0xc2b2ae35u};
    lfsr_model m{{a.s1, a.s2, a.s3, a.s4}};
    alignas(4) u8 buf[32];
    memset(buf, 0xee, sizeof buf);
    prandom_bytes_state(&a, buf, n);
    u8 want[32];
    memset(want, 0xee, sizeof want);
    unsigned i = 0;
    for (; i + 4 <= n; i += 4) {
      u32 w = m.next();
      memcpy(want + i, &w, 4);
    }
    // A length that is a multiple of 4 takes no extra draw. Length 27 takes seven: six whole words
    // and one for the last three bytes, lowest byte first.
    if (i < n)
      for (u32 rem = m.next(); i < n; i++, rem >>= 8) want[i] = (u8)rem;
    // Comparing all 32 bytes, not just n, also catches writes past the requested length.
    EXPECT_EQ(memcmp(buf, want, sizeof buf), 0) << "length " << n;
    EXPECT_EQ(a.s1, m.s[0]) << "length " << n;
    EXPECT_EQ(a.s4, m.s[3]) << "length " << n;
  }
}

TEST(Prandom, SharedStateSeedMixesIntoFirstWord) {
  // A known shared state: reseeded from a pool of 0x01 bytes.
  host_random_set_byte(1);
  prandom_reseed_late();
  host_random_set_byte(-1);
  lfsr_model m{{0x01010101u, 0x01010101u, 0x01010101u, 0x01010101u}};
  for (int i = 0; i < 10; i++) m.next();
  ASSERT_EQ(prandom_u32(), m.next());
  // Entropy equal to s1 clears it, and 0 is raised to the minimum 2.
  prandom_seed(m.s[0]);
  // The model has made the same draws as the shared state, so its s[0] equals the shared s1 and
  // the two cancel. The other three words carry on unchanged into another ten warm-up draws.
  m.s[0] = 2;
  for (int i = 0; i < 10; i++) m.next();
  EXPECT_EQ(prandom_u32(), m.next());
  u8 bytes[4];
  // prandom_bytes() draws from the same shared state as prandom_u32(), so its four bytes are the
  // model's next word.
  prandom_bytes(bytes, 4);
  u32 w = m.next();
  EXPECT_EQ(memcmp(bytes, &w, 4), 0);
}

}  // namespace
