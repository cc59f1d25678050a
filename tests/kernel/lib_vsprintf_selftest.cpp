// Formatting where the answer depends on the target: 32-bit long, size_t and
// pointers, and big-endian byte order.
#include <veska/selftest.h>
#include <veska/sprintf.h>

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
} // namespace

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
