// The test runtime's formatting engine, built for the host and compared
// with what C's printf makes of the same formats.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include <vu/format.h>

namespace {

// base has to stay the first member: put() receives only the fmt_sink pointer and casts it back to
// the whole string_sink.
struct string_sink {
  fmt_sink base;
  std::string text;
};

void put(fmt_sink *s, const char *p, size_t n) { ((string_sink *)s)->text.append(p, n); }

// The returned count must equal the number of characters that reached put(), so a wrong return
// value fails even when the text is right.
std::string fmt(const char *f, ...) {
  string_sink s{{put}, {}};
  va_list ap;
  va_start(ap, f);
  int n = fmt_format(&s.base, f, ap);
  va_end(ap);
  EXPECT_EQ((size_t)n, s.text.size()) << f;
  return s.text;
}

// Output past 511 characters would be cut here, so the 1000-character case below is compared with
// a built string instead.
std::string ref(const char *f, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, f);
  vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

// The arguments are evaluated twice, once for each formatter, so they must have no side effects.
#define SAME(...) EXPECT_EQ(fmt(__VA_ARGS__), ref(__VA_ARGS__))

TEST(UserFormat, IntegersLikeCPrintf) {
  SAME("%d %i %u", -42, 7, 4000000000u);
  SAME("%x %X %o %#x %#o %#X", 0xbeefu, 0xbeefu, 8u, 255u, 8u, 0xabu);
  SAME("[%5d] [%-5d] [%05d] [%+d] [% d] [%+05d]", 42, 42, -42, 42, 42, 7);
  SAME("[%.3d] [%8.3d] [%-8.3x] [%.0d] [%.0x]", 5, -5, 0xau, 0, 0u);
  SAME("%lld %llu %llx", -9223372036854775807ll - 1, 18446744073709551615ull, 0x123456789abcdefull);
  SAME("%ld %lu %zu", -1l, 4294967295ul, (size_t)12345);
  // The length modifiers narrow the values: 300 prints as 44 under hh, and 70000 as 4464 under h.
  SAME("%hhd %hhu %hd %hu", 300, 300, 70000, 70000);
  SAME("%#x %#o", 0u, 0u);
  SAME("[%*d] [%-*d] [%.*d]", 6, 1, 6, 2, 4, 3);
  SAME("[%*d]", -6, 1);
}

TEST(UserFormat, TextCharactersAndPointers) {
  SAME("[%s] [%10s] [%-10s] [%.2s] [%c] [%3c] [%-3c]|", "abc", "abc", "abc", "abc", 'x', 'y', 'z');
  SAME("%% 100%%");
  // C leaves a null %s undefined and the form of %p to the library, so literals state the expected
  // text.
  EXPECT_EQ(fmt("%s", (const char *)nullptr), "(null)");
  EXPECT_EQ(fmt("%p", (void *)0x400000), "0x400000");
  EXPECT_EQ(fmt("%q and %"), "%q and %");  // printed as they stand
  std::string big(1000, 'a');
  EXPECT_EQ(fmt("<%s>", big.c_str()), "<" + big + ">");
  EXPECT_EQ(fmt("%300d", 1), std::string(299, ' ') + "1");
}

}  // namespace
