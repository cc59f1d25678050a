// Bitmaps, bit search and population counts, checked against a bool-vector
// model at lengths around the word size (64 bits here; the image's 32-bit
// words are covered by the in-kernel self-test).
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "host_shim.h"

#include <veska/bitmap.h>
#include <veska/errno.h>

namespace {

using model = std::vector<bool>;

// Storage for n bits plus one spare word, so there is always a word wholly out of range to hold
// garbage: n = 64 gives two words, of which the second is never part of the bitmap.
struct bits {
  std::vector<unsigned long> w;
  explicit bits(unsigned n) : w(BITS_TO_LONGS(n) + 1, 0) {}
  unsigned long *p() { return w.data(); }
};

// Random contents, with garbage beyond n in the last word: operations must
// not let it leak into range.
model fill_random(bits &b, unsigned n, std::mt19937 &rng) {
  model m(n);
  // The generator yields 32 bits a call, so two calls fill a word. The spare word is filled too,
  // and the model is then read back from the bits in range.
  for (auto &word : b.w) word = ((unsigned long)rng() << 32) ^ rng();
  for (unsigned i = 0; i < n; i++) m[i] = test_bit(i, b.p());
  return m;
}

// Looks at bits below n only, so what an operation leaves in the rest of the last word does not
// count.
model read(bits &b, unsigned n) {
  model m(n);
  for (unsigned i = 0; i < n; i++) m[i] = test_bit(i, b.p());
  return m;
}

// Values just below, at and just above 32, 64 and 128, where the mask for the last word and the
// word count change, with a few in between.
const unsigned kSizes[] = {1, 5, 31, 32, 33, 63, 64, 65, 100, 127, 128, 129, 200};

// The fixed seed makes a failure repeat with the same contents.
TEST(Bitmap, LogicAgainstModel) {
  std::mt19937 rng(1);
  for (unsigned n : kSizes) {
    for (int round = 0; round < 20; round++) {
      bits a(n), b(n), d(n);
      model ma = fill_random(a, n, rng), mb = fill_random(b, n, rng);
      // Rounds 0, 8 and 16 leave only bit n - 1 in b, rounds 4 and 12 leave it empty. With dense
      // random bits the intersection would hardly ever be empty at the larger sizes.
      if (round % 4 == 0) {  // sparse, so "any bit set" results vary
        bitmap_zero(b.p(), n);
        mb.assign(n, false);
        if (round % 8 == 0) {
          set_bit(n - 1, b.p());
          mb[n - 1] = true;
        }
      }
      model and_m(n), or_m(n), xor_m(n), andnot_m(n), not_m(n);
      // subset starts out true, as an empty a is a subset of anything; a single bit of a missing
      // in b ends it.
      bool any_and = false, any_andnot = false, subset = true;
      unsigned weight = 0;
      for (unsigned i = 0; i < n; i++) {
        and_m[i] = ma[i] && mb[i];
        or_m[i] = ma[i] || mb[i];
        xor_m[i] = ma[i] != mb[i];
        andnot_m[i] = ma[i] && !mb[i];
        not_m[i] = !ma[i];
        any_and |= and_m[i];
        any_andnot |= andnot_m[i];
        if (ma[i] && !mb[i]) subset = false;
        weight += ma[i];
      }
      // The return value tells whether any bit in range is set in the result. Garbage above n that
      // both inputs share must not turn it true.
      EXPECT_EQ(bitmap_and(d.p(), a.p(), b.p(), n), any_and);
      EXPECT_EQ(read(d, n), and_m);
      EXPECT_EQ(bitmap_andnot(d.p(), a.p(), b.p(), n), any_andnot);
      EXPECT_EQ(read(d, n), andnot_m);
      bitmap_or(d.p(), a.p(), b.p(), n);
      EXPECT_EQ(read(d, n), or_m);
      bitmap_xor(d.p(), a.p(), b.p(), n);
      EXPECT_EQ(read(d, n), xor_m);
      bitmap_complement(d.p(), a.p(), n);
      EXPECT_EQ(read(d, n), not_m);
      EXPECT_EQ(bitmap_intersects(a.p(), b.p(), n), any_and);
      EXPECT_EQ(bitmap_subset(a.p(), b.p(), n), subset);
      EXPECT_EQ(bitmap_weight(a.p(), n), weight);
      EXPECT_EQ(bitmap_equal(a.p(), b.p(), n), ma == mb);
      bitmap_copy(d.p(), a.p(), n);
      d.w.back() ^= ~0UL;  // garbage beyond n must not matter
      // Flips the bits above n in the last word in use: for n = 65 these are bits 1 to 63 of word
      // 1. When n is a multiple of 64 there are none, and the spare word flipped above is the only
      // garbage.
      if (n % BITS_PER_LONG) d.w[BIT_WORD(n - 1)] ^= ~BITMAP_LAST_WORD_MASK(n);
      EXPECT_TRUE(bitmap_equal(d.p(), a.p(), n)) << n;
    }
  }
}

TEST(Bitmap, ShiftsAgainstModel) {
  std::mt19937 rng(2);
  for (unsigned n : kSizes) {
    // Shifts of n and more are included and must give an empty bitmap. The larger sizes go in
    // steps of 3 to keep the number of rounds down.
    for (unsigned s = 0; s <= n + 3; s += (n > 70 ? 3 : 1)) {
      bits a(n), d(n);
      model ma = fill_random(a, n, rng);
      model right(n), left(n);
      for (unsigned i = 0; i < n; i++) {
        // A right shift moves bits towards 0, so bit i comes from i + s. The range test stands
        // first because the model must not be indexed at n or beyond.
        right[i] = i + s < n && ma[i + s];
        left[i] = i >= s && ma[i - s];
      }
      bitmap_shift_right(d.p(), a.p(), s, n);
      EXPECT_EQ(read(d, n), right) << "n=" << n << " s=" << s;
      bitmap_shift_left(d.p(), a.p(), s, n);
      EXPECT_EQ(read(d, n), left) << "n=" << n << " s=" << s;
      // In place as well.
      bitmap_shift_left(a.p(), a.p(), s, n);
      // This comes last because it destroys a. Bits move to higher words, so a plain copy from
      // word 0 upwards would read words it had already overwritten.
      EXPECT_EQ(read(a, n), left) << "in place, n=" << n << " s=" << s;
    }
  }
}

TEST(Bitmap, SetClearAndSearchAgainstModel) {
  std::mt19937 rng(3);
  for (unsigned n : kSizes) {
    for (int round = 0; round < 30; round++) {
      bits a(n);
      model m = fill_random(a, n, rng);
      // start is at most n - 1 and len at most n - start, so the range ends within the bitmap. A
      // len of 0 occurs too and must change nothing.
      unsigned start = rng() % n, len = rng() % (n - start + 1);
      bool set = rng() % 2;
      if (set)
        bitmap_set(a.p(), start, len);
      else
        bitmap_clear(a.p(), start, len);
      for (unsigned i = start; i < start + len; i++) m[i] = set;
      // Stops here on a mismatch, since the searches below would then only repeat the same
      // failure.
      ASSERT_EQ(read(a, n), m) << "n=" << n << " start=" << start << " len=" << len;
      // from runs up to n itself, where nothing is left to search and the answer must be n.
      for (unsigned from = 0; from <= n; from++) {
        unsigned next_set = n, next_clear = n;
        for (unsigned i = from; i < n; i++)
          if (m[i]) {
            next_set = i;
            break;
          }
        for (unsigned i = from; i < n; i++)
          if (!m[i]) {
            next_clear = i;
            break;
          }
        ASSERT_EQ(find_next_bit(a.p(), n, from), next_set) << n << " from " << from;
        ASSERT_EQ(find_next_zero_bit(a.p(), n, from), next_clear) << n << " from " << from;
      }
      unsigned last = n;
      // Testing before the decrement lets the unsigned counter reach 0 without wrapping. If no bit
      // is found, last stays n, which is also what find_last_bit returns for an empty map.
      for (unsigned i = n; i-- > 0;)
        if (m[i]) {
          last = i;
          break;
        }
      EXPECT_EQ(find_last_bit(a.p(), n), last);
      EXPECT_EQ(bitmap_empty(a.p(), n), last == n);
    }
  }
  unsigned long w = 0;
  EXPECT_EQ(find_last_bit(&w, 0), 0u);
  EXPECT_EQ(find_next_bit(&w, 0, 0), 0u);
}

TEST(BitSearch, EdgeCases) {
  unsigned long map[2] = {};
  __set_bit(35, map);
  EXPECT_EQ(find_next_bit(map, 40, 0), 35u);
  // No bit is set from 36 to 39, so the size comes back. A start beyond the size gives the size as
  // well, not the start.
  EXPECT_EQ(find_next_bit(map, 40, 36), 40u);
  EXPECT_EQ(find_next_bit(map, 40, 200), 40u);
  EXPECT_EQ(find_next_bit(map, 35, 0), 35u);  // beyond size: never above size

  // Little-endian bitmaps are byte streams.
  alignas(unsigned long) unsigned char le[16] = {0xff, 0x00, 0x04};
  // Byte 0 fills bits 0 to 7, so the first clear bit is 8. The 0x04 in byte 2 is bit 16 + 2 = 18.
  EXPECT_EQ(find_next_zero_bit_le(le, 128, 0), 8u);
  EXPECT_EQ(find_next_bit_le(le, 128, 8), 18u);
  EXPECT_EQ(find_next_bit_le(le, 128, 19), 128u);

  // __ffs, __fls and ffz count from 0. ffs, fls and fls64 count from 1 and keep 0 for "no bit
  // set", hence 7 for 0x80 here and 5 for 0x10 below.
  EXPECT_EQ(__ffs(0x80UL), 7u);
  EXPECT_EQ(__fls(0x80UL), 7u);
  EXPECT_EQ(ffz(0xffUL), 8u);
  EXPECT_EQ(ffs(0), 0);
  EXPECT_EQ(ffs(0x10), 5);
  EXPECT_EQ(fls(0), 0);
  EXPECT_EQ(fls(0x80000000u), 32);
  EXPECT_EQ(fls64(1ULL << 40), 41);
  EXPECT_EQ(fls64(0), 0);
}

TEST(BitSearch, WeightsAndMemweight) {
  std::mt19937 rng(4);
  for (int i = 0; i < 1000; i++) {
    u64 v = ((u64)rng() << 32) | rng();
    EXPECT_EQ(hweight64(v), (unsigned long)__builtin_popcountll(v));
    EXPECT_EQ(hweight32((u32)v), (unsigned)__builtin_popcount((u32)v));
    // The argument carries bits above the low 16, which must not be counted; the 8-bit form has
    // the same rule.
    EXPECT_EQ(hweight16((u32)v), (unsigned)__builtin_popcount((u32)v & 0xffff));
    EXPECT_EQ(hweight8((u32)v), (unsigned)__builtin_popcount((u32)v & 0xff));
  }
  unsigned char area[64];
  for (auto &c : area) c = (unsigned char)rng();
  // Nine offsets cover each position within a 64-bit word and the start of the next. Lengths begin
  // at 0 and in steps of 5 end at varying places in a word.
  for (size_t off = 0; off < 9; off++)
    for (size_t len = 0; len + off <= sizeof area; len += 5) {
      size_t want = 0;
      for (size_t i = off; i < off + len; i++) want += __builtin_popcount(area[i]);
      EXPECT_EQ(memweight(area + off, len), want) << off << "+" << len;
    }
}

// --- regions and areas ------------------------------------------------------------

TEST(Bitmap, Regions) {
  unsigned long map[4] = {};
  __set_bit(1, map);
  // An order of 2 asks for 4 bits at a multiple of 4. Bit 1 blocks 0 to 3, so 4 to 7 are taken,
  // and 0x02 | 0xf0 is 0xf2.
  EXPECT_EQ(bitmap_find_free_region(map, 8, 2), 4);
  EXPECT_EQ(map[0], 0xf2UL);
  EXPECT_EQ(bitmap_find_free_region(map, 8, 2), -ENOMEM);
  // The region is bits 0 and 1, and bit 1 is in use.
  EXPECT_EQ(bitmap_allocate_region(map, 0, 1), -EBUSY);
  EXPECT_EQ(map[0], 0xf2UL);  // unchanged on failure
  bitmap_release_region(map, 4, 2);
  EXPECT_EQ(map[0], 0x02UL);
  // Regions of a whole word and of several words.
  EXPECT_EQ(bitmap_find_free_region(map, 256, 6), 64);
  // Order 6 is 64 bits. Word 0 still holds bit 1, so the first free aligned place is word 1.
  EXPECT_EQ(map[1], ~0UL);
  EXPECT_EQ(bitmap_allocate_region(map, 128, 7), 0);
  EXPECT_EQ(map[2], ~0UL);
  EXPECT_EQ(map[3], ~0UL);
  // Bits 192 to 223 lie in word 3, which the order 7 region has taken. Once that is released, bits
  // 224 to 255 fill just the upper half of the word.
  EXPECT_EQ(bitmap_allocate_region(map, 192, 5), -EBUSY);
  bitmap_release_region(map, 128, 7);
  EXPECT_EQ(bitmap_allocate_region(map, 224, 5), 0);
  EXPECT_EQ(map[3], 0xffffffff00000000UL);
  EXPECT_EQ(map[2], 0UL);
}

TEST(Bitmap, FindNextZeroArea) {
  unsigned long map[2] = {};
  bitmap_set(map, 0, 3);
  bitmap_set(map, 10, 2);
  EXPECT_EQ(bitmap_find_next_zero_area(map, 100, 0, 5, 0), 3u);
  // Only the 7 bits from 3 to 9 are free before bit 10, so a run of 8 has to start after bit 11.
  EXPECT_EQ(bitmap_find_next_zero_area(map, 100, 0, 8, 0), 12u);
  EXPECT_EQ(bitmap_find_next_zero_area(map, 100, 0, 4, 3), 4u);   // aligned to 4
  // 8 is aligned, but its run of 4 would reach bits 10 and 11, so the next multiple of 8 is taken.
  EXPECT_EQ(bitmap_find_next_zero_area(map, 100, 0, 4, 7), 16u);  // aligned to 8
  // index + offset aligned: with offset 1, candidates are 3, 7, 11, ...
  EXPECT_EQ(bitmap_find_next_zero_area_off(map, 100, 0, 3, 3, 1), 3u);
  // Runs of 8 from 3 and from 7 cross bits 10 and 11, and 11 is itself set, which leaves 15.
  EXPECT_EQ(bitmap_find_next_zero_area_off(map, 100, 0, 8, 3, 1), 15u);
  // No room: a value above size.
  EXPECT_GT(bitmap_find_next_zero_area(map, 20, 0, 9, 0), 20u);
  // The first start left is 12, and 12 + 8 passes the size of 12. A caller has to compare the
  // result with the size before using it.
  EXPECT_GT(bitmap_find_next_zero_area(map, 12, 0, 8, 0), 12u);
}

TEST(Bitmap, IndexPositionRemapOntoFold) {
  unsigned long map[2] = {};
  for (int b : {2, 5, 9, 70}) __set_bit(b, map);
  // The index is the number of set bits below: 2 and 5 lie below 9. A clear bit, or one at or
  // beyond the size, gives -1.
  EXPECT_EQ(bitmap_set_bit_index(map, 9, 128), 2);
  EXPECT_EQ(bitmap_set_bit_index(map, 70, 128), 3);
  EXPECT_EQ(bitmap_set_bit_index(map, 3, 128), -1);
  EXPECT_EQ(bitmap_set_bit_index(map, 70, 70), -1);
  EXPECT_EQ(bitmap_nth_set_bit(map, 0, 128), 2u);
  EXPECT_EQ(bitmap_nth_set_bit(map, 3, 128), 70u);
  // The map holds four bits, so there is no bit with index 4, and the result is not a usable
  // position.
  EXPECT_GE(bitmap_nth_set_bit(map, 4, 128), 128u);

  // old = {0..3}, new = {8, 9}: bits of old map onto new by index mod 2;
  // bits outside old stay.
  unsigned long src[2] = {}, oldm[2] = {}, newm[2] = {}, dst[2] = {~0UL, ~0UL};
  for (int b : {1, 2, 3, 20}) __set_bit(b, src);
  bitmap_set(oldm, 0, 4);
  __set_bit(8, newm);
  __set_bit(9, newm);
  // Bits 1 and 3 have odd indexes in old and go to 9, bit 2 goes to 8, and bit 20 stays. dst
  // started out all ones, so a word that is not cleared first shows up below.
  bitmap_remap(dst, src, oldm, newm, 128);
  EXPECT_EQ(dst[0], (1UL << 8) | (1UL << 9) | (1UL << 20));
  EXPECT_EQ(dst[1], 0UL);
  EXPECT_EQ(bitmap_bitremap(2, oldm, newm, 128), 8);
  EXPECT_EQ(bitmap_bitremap(20, oldm, newm, 128), 20);
  // An empty new map leaves every bit where it was.
  unsigned long empty[2] = {};
  bitmap_remap(dst, src, oldm, empty, 128);
  EXPECT_EQ(dst[0], src[0]);
  EXPECT_EQ(bitmap_bitremap(2, oldm, empty, 128), 2);
  // Same array: nothing is done.
  unsigned long keep[2] = {0x5, 0};
  bitmap_remap(keep, keep, oldm, newm, 128);
  EXPECT_EQ(keep[0], 0x5UL);

  // onto: relmap {4, 6, 8}; orig {0, 2} -> {4, 8}.
  unsigned long relmap[2] = {}, orig[2] = {0x5, 0};
  for (int b : {4, 6, 8}) __set_bit(b, relmap);
  bitmap_onto(dst, orig, relmap, 128);
  EXPECT_EQ(dst[0], (1UL << 4) | (1UL << 8));
  // fold: bits 1, 9, 17 of orig folded by 8 -> bit 1.
  unsigned long f[2] = {(1UL << 1) | (1UL << 9) | (1UL << 17), 0};
  __set_bit(70, f);
  bitmap_fold(dst, f, 8, 128);
  // Bit 70 folds to 70 mod 8 = 6.
  EXPECT_EQ(dst[0], (1UL << 1) | (1UL << 6));
}

TEST(Bitmap, CopyLeWritesWhole32BitGroups) {
  unsigned long src[2] = {0x1122334455667788UL, 0x99UL};
  unsigned char out[12];
  __builtin_memset(out, 0xee, sizeof out);
  bitmap_copy_le(out, src, 40);
  // 40 bits hold one whole group of 32, so 4 bytes are written and the fifth keeps its 0xee
  // filling. The remaining 8 bits are not copied.
  const unsigned char want[5] = {0x88, 0x77, 0x66, 0x55, 0xee};
  EXPECT_EQ(0, __builtin_memcmp(out, want, sizeof want));
  bitmap_copy_le(out, src, 96);
  const unsigned char want96[12] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x99, 0, 0, 0};
  EXPECT_EQ(0, __builtin_memcmp(out, want96, sizeof want96));
}

// --- text forms --------------------------------------------------------------------

struct parse_case {
  const char *text;
  int nbits;
  int result;
  std::vector<int> set;  // bits expected on success
};

std::vector<int> set_bits(const unsigned long *map, int n) {
  std::vector<int> out;
  unsigned long b;
  for_each_set_bit(b, map, (unsigned long)n) out.push_back((int)b);
  return out;
}

TEST(BitmapParse, HexChunks) {
  // The leftmost chunk is the most significant. A chunk of nine digits overflows even with room
  // for 64 bits, while leading zero chunks cost nothing: "0,0,1" fits in 32 bits.
  const parse_case cases[] = {
      {"1,00000000", 64, 0, {32}},
      {"0,0,1", 32, 0, {0}},
      {"100000000", 64, -EOVERFLOW, {}},
      {"1 2", 64, -EINVAL, {}},
      {"ff", 7, -EOVERFLOW, {}},
      {"7f", 7, 0, {0, 1, 2, 3, 4, 5, 6}},
      {"  a\n", 32, 0, {1, 3}},
      {"", 32, -EINVAL, {}},
      {"1,,2", 96, -EINVAL, {}},
      {"g", 32, -EINVAL, {}},
      {"80000000,00000001", 64, 0, {0, 63}},
      {"1,00000000,00000003", 65, 0, {0, 1, 64}},
      {"1,00000000,00000003", 64, -EOVERFLOW, {}},
  };
  for (const auto &c : cases) {
    unsigned long map[4];
    // Filled with a pattern so that a successful parse must also have cleared the bits the text
    // does not name.
    __builtin_memset(map, 0xa5, sizeof map);
    int r = bitmap_parse(c.text, (unsigned)__builtin_strlen(c.text), map, c.nbits);
    EXPECT_EQ(r, c.result) << '"' << c.text << '"';
    if (r == 0) {
      EXPECT_EQ(set_bits(map, c.nbits), c.set) << '"' << c.text << '"';
    }
  }
  unsigned long map[2];
  EXPECT_EQ(bitmap_parse("DeadBeef", 8, map, 32), 0);
  EXPECT_EQ(map[0], 0xdeadbeefUL);
  // The length bounds the text even without a terminator.
  EXPECT_EQ(bitmap_parse("1fzz", 2, map, 32), 0);
  EXPECT_EQ(map[0], 0x1fUL);
  // User memory is refused until the kernel can read it.
  EXPECT_EQ(__bitmap_parse("1", 1, 1, map, 32), -EFAULT);
}

TEST(BitmapParse, RangeLists) {
  // Unlike the hex form, empty text and empty items are accepted, and a newline ends the list:
  // "1,2\n3" gives only 1 and 2. Blanks may surround an item but not split one.
  const parse_case cases[] = {
      {"0-3,8", 16, 0, {0, 1, 2, 3, 8}},
      {"3-1", 16, -EINVAL, {}},
      {"5-", 16, -EINVAL, {}},
      {"1--2", 16, -EINVAL, {}},
      {"-2", 16, -EINVAL, {}},
      {"64", 64, -ERANGE, {}},
      {"63", 64, 0, {63}},
      {"1,,2", 16, 0, {1, 2}},
      {"1,2\n3", 16, 0, {1, 2}},
      {"", 16, 0, {}},
      {" 4 , 6", 16, 0, {4, 6}},
      {"4 6", 16, -EINVAL, {}},
      {"4 -6", 16, -EINVAL, {}},
      {"x", 16, -EINVAL, {}},
      {"4294967297", 16, -ERANGE, {}},  // wraps to 1 if not caught
      {"60-70", 128, 0, {60, 61, 62, 63, 64, 65, 66, 67, 68, 69, 70}},
  };
  for (const auto &c : cases) {
    unsigned long map[4];
    __builtin_memset(map, 0xa5, sizeof map);
    int r = bitmap_parselist(c.text, map, c.nbits);
    EXPECT_EQ(r, c.result) << '"' << c.text << '"';
    if (r == 0) {
      EXPECT_EQ(set_bits(map, c.nbits), c.set) << '"' << c.text << '"';
    }
  }
}

TEST(BitmapPrint, PageBufferForms) {
  // The page must be aligned to its size, because the print function works out the room left from
  // the address alone.
  char *page = (char *)aligned_alloc(4096, 4096);
  ASSERT_NE(page, nullptr);
  unsigned long map[2] = {};
  for (int b : {0, 1, 2, 4, 5, 7, 39}) __set_bit(b, map);
  EXPECT_EQ(bitmap_print_to_pagebuf(true, page, map, 40), 13);
  EXPECT_STREQ(page, "0-2,4-5,7,39\n");
  // The first chunk covers bits 32 to 39 and so has two digits, with bit 39 as 0x80. Bits 0, 1, 2,
  // 4, 5 and 7 add up to 0xb7.
  EXPECT_EQ(bitmap_print_to_pagebuf(false, page, map, 40), 12);
  EXPECT_STREQ(page, "80,000000b7\n");
  // Bounded by the end of the page, and nothing when under 2 bytes remain.
  char *tail = page + 4096 - 6;
  // Six bytes are left: five characters and the NUL, so the list is cut and the newline is lost.
  EXPECT_EQ(bitmap_print_to_pagebuf(true, tail, map, 40), 5);
  EXPECT_STREQ(tail, "0-2,4");
  page[4095] = 'x';
  EXPECT_EQ(bitmap_print_to_pagebuf(true, page + 4095, map, 40), 0);
  EXPECT_EQ(page[4095], 'x');
  free(page);
}

}  // namespace
