// Formatting and number parsing where the answer depends on the target:
// 32-bit long, size_t and pointers, and big-endian byte order.
#include <veska/selftest.h>
#include <veska/sprintf.h>
#include <veska/kstrtox.h>

static_assert(sizeof(long) == 4 && sizeof(void *) == 4 && sizeof(size_t) == 4);

namespace {
char buf[64];

__printf(1, 2) const char *fmt(const char *f, ...) {
  va_list ap;
  va_start(ap, f);
  vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}
}  // namespace

SELFTEST(vsprintf, long_and_size_are_32_bits) {
  EXPECT_STREQ(fmt("%ld", -1L), "-1");
  EXPECT_STREQ(fmt("%lu", -1UL), "4294967295");
  EXPECT_STREQ(fmt("%lx", 0xdeadbeefUL), "deadbeef");
  EXPECT_STREQ(fmt("%ld", (long)0x80000000UL), "-2147483648");
  EXPECT_STREQ(fmt("%zu", (size_t)-1), "4294967295");
  EXPECT_STREQ(fmt("%zd", (size_t)-1), "-1");
  EXPECT_STREQ(fmt("%td", (ptrdiff_t)-2), "-2");
  // A 64-bit argument between 32-bit ones keeps the o32 register pairing.
  EXPECT_STREQ(fmt("%d %llx %d", 1, 0x123456789abcdefULL, 2), "1 123456789abcdef 2");
  EXPECT_STREQ(fmt("%llu", 18446744073709551615ULL), "18446744073709551615");
}

SELFTEST(vsprintf, pointers_are_eight_digits) {
  EXPECT_STREQ(fmt("%p", (void *)0x1234), "00001234");
  EXPECT_STREQ(fmt("%10p", (void *)0x1234), "  00001234");
  EXPECT_STREQ(fmt("%p", (void *)0x80060000), "80060000");
  EXPECT_STREQ(fmt("%p", (void *)nullptr), "  (null)");
  kptr_restrict = 0;
  EXPECT_STREQ(fmt("%pK", (void *)nullptr), "00000000");
  EXPECT_STREQ(fmt("%pS", (void *)0x80061234), "0x80061234");
  phys_addr_t phys = 0x18040000;
  EXPECT_STREQ(fmt("%pa", &phys), "0x18040000");
}

SELFTEST(vsprintf, big_endian_words) {
  // 'h' is the machine's own order: on this big-endian target the same as
  // network order.
  u32 addr = 0xc0a80001;
  EXPECT_STREQ(fmt("%pI4h", &addr), "192.168.0.1");
  EXPECT_STREQ(fmt("%pI4", &addr), "192.168.0.1");
  EXPECT_STREQ(fmt("%pI4l", &addr), "1.0.168.192");
  unsigned long bits[2] = {0x000000ffUL, 0x80000001UL};
  EXPECT_STREQ(fmt("%*pb", 64, bits), "80000001,000000ff");
  EXPECT_STREQ(fmt("%*pbl", 64, bits), "0-7,32,63");
}

SELFTEST(kstrtox, long_is_32_bits) {
  unsigned long ul = 7;
  EXPECT_EQ(kstrtoul("4294967295", 10, &ul), 0);
  EXPECT_EQ(ul, 4294967295UL);
  EXPECT_EQ(kstrtoul("4294967296", 10, &ul), -34);
  long l = 7;
  EXPECT_EQ(kstrtol("-2147483648", 10, &l), 0);
  EXPECT_EQ(l, (long)0x80000000UL);
  EXPECT_EQ(kstrtol("2147483648", 10, &l), -34);
  // The lenient form keeps the low 32 bits.
  EXPECT_EQ(simple_strtoul("0x123456789", nullptr, 0), 0x23456789UL);
  EXPECT_EQ(simple_strtol("-4294967297", nullptr, 10), -1L);
  EXPECT_EQ(simple_strtoull("0x123456789", nullptr, 0), 0x123456789ULL);
}

SELFTEST(kstrtox, sscanf_stores_by_width) {
  unsigned long words[2] = {0xaaaaaaaaUL, 0xaaaaaaaaUL};
  size_t z[2] = {0xaaaaaaaaU, 0xaaaaaaaaU};
  unsigned long long ll = 0;
  EXPECT_EQ(sscanf("4294967295 12 9000000000", "%lu %zu %llu", &words[0], &z[0], &ll), 3);
  EXPECT_EQ(words[0], 4294967295UL);
  EXPECT_EQ(words[1], 0xaaaaaaaaUL);  // one word written, no more
  EXPECT_EQ(z[0], 12u);
  EXPECT_EQ(z[1], 0xaaaaaaaaU);
  EXPECT_EQ(ll, 9000000000ULL);
}
