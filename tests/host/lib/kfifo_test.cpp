// Element and record FIFOs against a double-ended queue model, including
// counters that wrap past 2^32 and buffers that are not a power of two.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <vector>

#include <veska/kfifo.h>
#include <veska/slab.h>

namespace {

TEST(Kfifo, Sizing) {
  __kfifo f;
  ASSERT_EQ(__kfifo_alloc(&f, 5, 1, GFP_KERNEL), 0);
  EXPECT_EQ(f.mask + 1, 8u);
  EXPECT_EQ(__kfifo_unused(&f), 8u);
  __kfifo_free(&f);
  EXPECT_EQ(f.data, nullptr);
  EXPECT_EQ(f.mask, 0u);

  for (unsigned n : {0u, 1u, 0x80000001u, 0xffffffffu}) {
    EXPECT_EQ(__kfifo_alloc(&f, n, 4, GFP_KERNEL), -22) << n;
    EXPECT_EQ(f.data, nullptr);
    EXPECT_EQ(f.mask, 0u);
  }
  ASSERT_EQ(__kfifo_alloc(&f, 8, 4, GFP_KERNEL), 0);
  EXPECT_EQ(f.mask + 1, 8u);
  __kfifo_free(&f);

  // A caller's buffer: the capacity rounds down, so it stays inside.
  uint8_t buf[40];
  EXPECT_EQ(__kfifo_init(&f, buf, 40, 4), 0);  // 10 elements -> 8
  EXPECT_EQ(f.mask + 1, 8u);
  EXPECT_EQ(__kfifo_init(&f, buf, 7, 4), -22);  // one element only
  EXPECT_EQ(__kfifo_init(&f, buf, 40, 0), -22);
}

TEST(Kfifo, NonPowerOfTwoBufferIsNeverOverrun) {
  std::vector<uint8_t> mem(30 + 16, 0xcc);  // 10 elements of 3 bytes, then a guard
  __kfifo f;
  ASSERT_EQ(__kfifo_init(&f, mem.data(), 30, 3), 0);
  EXPECT_EQ(f.mask + 1, 8u);
  uint8_t data[3 * 20];
  for (int i = 0; i < 60; i++) data[i] = (uint8_t)i;
  for (int round = 0; round < 10; round++) {
    EXPECT_EQ(__kfifo_in(&f, data, 20), 8u);
    uint8_t out[3 * 8];
    EXPECT_EQ(__kfifo_out(&f, out, 5), 5u);
    EXPECT_EQ(__kfifo_out(&f, out, 20), 3u);
  }
  for (size_t i = 24; i < mem.size(); i++) ASSERT_EQ(mem[i], 0xcc) << i;
}

TEST(Kfifo, MatchesQueueModelAcrossCounterWrap) {
  __kfifo f;
  ASSERT_EQ(__kfifo_alloc(&f, 16, 3, GFP_KERNEL), 0);
  // Start just below the wrap of both counters.
  f.in = f.out = 0xfffffff0u;
  std::deque<uint8_t> model;
  std::mt19937 rng(5);
  uint8_t next = 0;
  for (int op = 0; op < 5000; op++) {
    unsigned n = rng() % 20;
    if (rng() % 2) {
      std::vector<uint8_t> in(n * 3);
      for (auto &b : in) b = next++;
      unsigned room = 16 - (unsigned)model.size() / 3;
      unsigned stored = __kfifo_in(&f, in.data(), n);
      ASSERT_EQ(stored, std::min(n, room));
      model.insert(model.end(), in.begin(), in.begin() + stored * 3);
    } else {
      std::vector<uint8_t> out(n * 3);
      bool peek = rng() % 4 == 0;
      unsigned want = std::min(n, (unsigned)model.size() / 3);
      unsigned got = peek ? __kfifo_out_peek(&f, out.data(), n) : __kfifo_out(&f, out.data(), n);
      ASSERT_EQ(got, want);
      for (unsigned i = 0; i < got * 3; i++) ASSERT_EQ(out[i], model[i]);
      if (!peek) model.erase(model.begin(), model.begin() + got * 3);
    }
    ASSERT_EQ(__kfifo_len(&f), model.size() / 3);
  }
  __kfifo_free(&f);
}

TEST(Kfifo, FullFifoTakesNothingMore) {
  __kfifo f;
  ASSERT_EQ(__kfifo_alloc(&f, 4, 1, GFP_KERNEL), 0);
  const uint8_t d[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(__kfifo_in(&f, d, 4), 4u);
  EXPECT_EQ(__kfifo_in(&f, d + 4, 1), 0u);
  uint8_t o[5] = {};
  EXPECT_EQ(__kfifo_out(&f, o, 5), 4u);
  EXPECT_EQ(o[3], 4);
  EXPECT_EQ(__kfifo_out(&f, o, 5), 0u);
  __kfifo_free(&f);
}

TEST(KfifoRecord, OneByteHeader) {
  __kfifo f;
  ASSERT_EQ(__kfifo_alloc(&f, 32, 1, GFP_KERNEL), 0);
  uint8_t rec[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(__kfifo_in_r(&f, rec, 10, 1), 10u);
  EXPECT_EQ(__kfifo_len(&f), 11u);  // header + payload
  EXPECT_EQ(__kfifo_len_r(&f, 1), 10u);
  EXPECT_EQ(__kfifo_in_r(&f, rec, 3, 1), 3u);

  uint8_t out[4] = {};
  EXPECT_EQ(__kfifo_out_peek_r(&f, out, 4, 1), 4u);
  EXPECT_EQ(__kfifo_len(&f), 15u);
  EXPECT_EQ(__kfifo_out_r(&f, out, 4, 1), 4u);  // the whole record goes
  EXPECT_EQ(out[3], 3);
  EXPECT_EQ(__kfifo_len_r(&f, 1), 3u);
  __kfifo_skip_r(&f, 1);
  EXPECT_EQ(__kfifo_len(&f), 0u);
  EXPECT_EQ(__kfifo_out_r(&f, out, 4, 1), 0u);
  EXPECT_EQ(__kfifo_len_r(&f, 1), 0u);

  // 31 bytes free with the header: a 31-byte record does not fit, 30 fits.
  uint8_t big[40] = {};
  EXPECT_EQ(__kfifo_in_r(&f, big, 32, 1), 0u);
  EXPECT_EQ(__kfifo_in_r(&f, big, 31, 1), 31u);
  __kfifo_free(&f);
}

TEST(KfifoRecord, HeaderLimitsAndWrap) {
  __kfifo f;
  ASSERT_EQ(__kfifo_alloc(&f, 1024, 1, GFP_KERNEL), 0);
  EXPECT_EQ(__kfifo_max_r(300, 1), 255u);
  EXPECT_EQ(__kfifo_max_r(300, 2), 300u);
  EXPECT_EQ(__kfifo_max_r(70000, 2), 65535u);

  std::vector<uint8_t> rec(300);
  for (size_t i = 0; i < rec.size(); i++) rec[i] = (uint8_t)(i * 7);
  // Too long for its header: refused whole, nothing stored.
  EXPECT_EQ(__kfifo_in_r(&f, rec.data(), 256, 1), 0u);
  EXPECT_EQ(__kfifo_len(&f), 0u);

  // Two-byte headers, records straddling the buffer end and the 2^32 wrap.
  f.in = f.out = 0xffffff00u;
  for (int i = 0; i < 20; i++) {
    ASSERT_EQ(__kfifo_in_r(&f, rec.data(), 300, 2), 300u);
    ASSERT_EQ(__kfifo_len_r(&f, 2), 300u);
    std::vector<uint8_t> out(300);
    ASSERT_EQ(__kfifo_out_r(&f, out.data(), 300, 2), 300u);
    ASSERT_EQ(out, rec) << i;
  }
  // The header is little-endian at the out position.
  f.in = f.out = 0;
  ASSERT_EQ(__kfifo_in_r(&f, rec.data(), 0x123, 2), 0x123u);
  EXPECT_EQ(((uint8_t *)f.data)[0], 0x23);
  EXPECT_EQ(((uint8_t *)f.data)[1], 0x01);
  __kfifo_free(&f);
}

}  // namespace
