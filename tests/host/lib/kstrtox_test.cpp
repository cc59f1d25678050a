/*
 * Checks the strict kstrto* parsers, which take the whole string or fail, against the lenient
 * simple_strto* ones, which stop at the first character they cannot use, then the parsing core
 * beneath such routines, sscanf and BCD conversion. Inputs sit at the edges of each type, radix
 * and prefix rule, and the outputs are preset so that a missing or unwanted store shows. The tests
 * share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <veska/bcd.h>
#include <veska/kstrtox.h>

namespace {

// The kernel's numbers (MIPS o32), not the host's.
constexpr int EINVAL_ = 22, ERANGE_ = 34;

// A single leading plus and a single trailing newline are tolerated; blanks and other stray
// characters are not. Base 0 takes the radix from the prefix, so "010" is 8 and "08" fails on the
// digit 8.
TEST(Kstrtox, Unsigned64) {
  struct {
    const char *text;
    unsigned base;
    int ret;
    unsigned long long value;
  } cases[] = {
      {"0", 10, 0, 0},
      {"18446744073709551615", 10, 0, UINT64_MAX},
      {"18446744073709551616", 10, -ERANGE_, 0},
      {"99999999999999999999", 10, -ERANGE_, 0},
      {"ffffffffffffffff", 16, 0, UINT64_MAX},
      {"0xffffffffffffffff", 16, 0, UINT64_MAX},
      {"0x10000000000000000", 0, -ERANGE_, 0},
      {"1777777777777777777777", 8, 0, UINT64_MAX},
      {"2000000000000000000000", 8, -ERANGE_, 0},
      {"+5", 10, 0, 5},
      {"++5", 10, -EINVAL_, 0},
      {"-5", 10, -EINVAL_, 0},
      {"10\n", 10, 0, 10},
      {"10\n\n", 10, -EINVAL_, 0},
      {" 10", 10, -EINVAL_, 0},
      {"10 ", 10, -EINVAL_, 0},
      {"", 10, -EINVAL_, 0},
      {"\n", 10, -EINVAL_, 0},
      {"+", 10, -EINVAL_, 0},
      {"0x10", 0, 0, 16},
      {"0X1f", 0, 0, 31},
      {"010", 0, 0, 8},
      {"08", 0, -EINVAL_, 0},
      {"0", 0, 0, 0},
      {"0x", 16, -EINVAL_, 0},  // the prefix leaves no digits
      {"0x", 0, -EINVAL_, 0},   // octal 0, then a stray 'x'
      {"0xg", 0, -EINVAL_, 0},
      {"12a", 10, -EINVAL_, 0},
      {"1010", 2, 0, 10},
      {"12", 2, -EINVAL_, 0},
      {"zz", 16, -EINVAL_, 0},
      {"10", 1, -EINVAL_, 0},   // not a radix
      {"10", 17, -EINVAL_, 0},  // above what the digits can express
      {"10", 36, -EINVAL_, 0},
  };
  for (auto &c : cases) {
    // The preset matches no value in the table, so a store on a failing row cannot go unnoticed.
    unsigned long long v = 0xdeadbeef;
    EXPECT_EQ(kstrtoull(c.text, c.base, &v), c.ret) << '"' << c.text << "\" base " << c.base;
    EXPECT_EQ(v, c.ret == 0 ? c.value : 0xdeadbeefull) << c.text;  // untouched on failure
  }
}

// The range is lopsided: a magnitude of 2^63 is accepted with a minus sign and refused without
// one. The row -18446744073709551615 has a magnitude that fits 64 unsigned bits; negating it
// without a range check would wrap to 1.
TEST(Kstrtox, Signed64) {
  struct {
    const char *text;
    unsigned base;
    int ret;
    long long value;
  } cases[] = {
      {"-9223372036854775808", 10, 0, INT64_MIN},
      {"-9223372036854775809", 10, -ERANGE_, 0},
      {"9223372036854775807", 10, 0, INT64_MAX},
      {"9223372036854775808", 10, -ERANGE_, 0},
      {"-18446744073709551615", 10, -ERANGE_, 0},
      {"-+1", 10, -EINVAL_, 0},
      {"--1", 10, -EINVAL_, 0},
      {"-", 10, -EINVAL_, 0},
      {"-0", 10, 0, 0},
      {"+7", 10, 0, 7},
      {"-7\n", 10, 0, -7},
      {"-0x10", 10, -EINVAL_, 0},
      {"-0x10", 0, 0, -16},
      {"-0x8000000000000000", 16, 0, INT64_MIN},
      {"-10", 99, -EINVAL_, 0},
  };
  for (auto &c : cases) {
    long long v = 42;
    EXPECT_EQ(kstrtoll(c.text, c.base, &v), c.ret) << c.text;
    EXPECT_EQ(v, c.ret == 0 ? c.value : 42) << c.text;
  }
}

// Each narrow parser must check the range of its own type and not truncate: 65536 into a u16 is
// -ERANGE, not 0.
TEST(Kstrtox, NarrowTypes) {
  unsigned int u;
  EXPECT_EQ(kstrtouint("4294967295", 10, &u), 0);
  EXPECT_EQ(u, 4294967295u);
  EXPECT_EQ(kstrtouint("4294967296", 10, &u), -ERANGE_);
  EXPECT_EQ(kstrtouint("0x10", 0, &u), 0);
  EXPECT_EQ(u, 16u);
  EXPECT_EQ(kstrtouint("010", 0, &u), 0);
  EXPECT_EQ(u, 8u);
  EXPECT_EQ(kstrtouint("+5", 10, &u), 0);
  EXPECT_EQ(u, 5u);
  EXPECT_EQ(kstrtouint("-1", 10, &u), -EINVAL_);

  int i;
  EXPECT_EQ(kstrtoint("-2147483648", 10, &i), 0);
  EXPECT_EQ(i, INT32_MIN);
  EXPECT_EQ(kstrtoint("-2147483649", 10, &i), -ERANGE_);
  EXPECT_EQ(kstrtoint("2147483648", 10, &i), -ERANGE_);
  EXPECT_EQ(kstrtoint("0x7fffffff", 0, &i), 0);
  EXPECT_EQ(i, INT32_MAX);

  u16 u16v;
  EXPECT_EQ(kstrtou16("65535", 10, &u16v), 0);
  EXPECT_EQ(u16v, 65535);
  EXPECT_EQ(kstrtou16("65536", 10, &u16v), -ERANGE_);
  s16 s16v;
  EXPECT_EQ(kstrtos16("-32768", 10, &s16v), 0);
  EXPECT_EQ(s16v, -32768);
  EXPECT_EQ(kstrtos16("32768", 10, &s16v), -ERANGE_);

  // Truncating 256 to 8 bits would store 0, so the surviving 7 shows that nothing was written.
  u8 u8v = 7;
  EXPECT_EQ(kstrtou8("256", 10, &u8v), -ERANGE_);
  EXPECT_EQ(u8v, 7);
  EXPECT_EQ(kstrtou8("255", 10, &u8v), 0);
  EXPECT_EQ(u8v, 255);
  s8 s8v = 7;
  EXPECT_EQ(kstrtos8("-129", 10, &s8v), -ERANGE_);
  EXPECT_EQ(s8v, 7);
  EXPECT_EQ(kstrtos8("-128", 10, &s8v), 0);
  EXPECT_EQ(s8v, -128);
  EXPECT_EQ(kstrtos8("127", 10, &s8v), 0);
  EXPECT_EQ(kstrtos8("128", 10, &s8v), -ERANGE_);

  unsigned long ul;
  EXPECT_EQ(kstrtoul("123", 10, &ul), 0);
  EXPECT_EQ(ul, 123ul);
  long l;
  EXPECT_EQ(kstrtol("-123", 10, &l), 0);
  EXPECT_EQ(l, -123l);
}

// "o" alone is ambiguous and fails; the second letter decides, so "of" is already false and "ox"
// is refused. Full words are not generally understood: "Yes" passes, "true" does not.
TEST(Kstrtox, Bool) {
  struct {
    const char *text;
    int ret;
    bool value;
  } cases[] = {
      {"y", 0, true},     {"Y", 0, true},    {"1", 0, true},        {"Yes", 0, true},   {"on", 0, true},
      {"ON", 0, true},    {"n", 0, false},   {"N", 0, false},       {"0", 0, false},    {"no", 0, false},
      {"of", 0, false},   {"off", 0, false}, {"OFF", 0, false},     {"o", -EINVAL_, 0}, {"ox", -EINVAL_, 0},
      {"2", -EINVAL_, 0}, {"", -EINVAL_, 0}, {"true", -EINVAL_, 0},
  };
  for (auto &c : cases) {
    // Starts at the opposite of the expected value, so a success that forgets to store is caught.
    bool b = !c.value;
    EXPECT_EQ(kstrtobool(c.text, &b), c.ret) << c.text;
    if (c.ret == 0) EXPECT_EQ(b, c.value) << c.text;
  }
  bool b;
  EXPECT_EQ(kstrtobool(nullptr, &b), -EINVAL_);
}

// There is no error return here; the end pointer is what tells how much was used. The same text
// gives 12 in base 10 and all five characters in base 16, where a, b and c are digits.
TEST(Kstrtox, SimpleStrto) {
  char *end;
  const char *t = "12abc";
  EXPECT_EQ(simple_strtoul(t, &end, 10), 12ul);
  EXPECT_EQ(end, t + 2);
  EXPECT_EQ(simple_strtoul(t, &end, 16), 0x12abcul);
  EXPECT_EQ(end, t + 5);

  t = "0x1fz";
  EXPECT_EQ(simple_strtoul(t, &end, 0), 0x1ful);
  EXPECT_EQ(*end, 'z');
  // With an explicit base 16 the prefix is consumed even when no digit follows, so end lies past
  // the 'x'.
  t = "0x";
  EXPECT_EQ(simple_strtoul(t, &end, 16), 0ul);
  EXPECT_EQ(end, t + 2);
  t = "0x";
  EXPECT_EQ(simple_strtoul(t, &end, 0), 0ul);  // octal 0, 'x' left
  EXPECT_EQ(end, t + 1);
  t = "0778";
  EXPECT_EQ(simple_strtoul(t, &end, 0), 077ul);
  EXPECT_EQ(*end, '8');

  t = " 5";
  EXPECT_EQ(simple_strtoul(t, &end, 10), 0ul);  // no blanks skipped
  EXPECT_EQ(end, t);
  // Unlike the kstrto* parsers, a leading plus is not accepted, and end stays at the start.
  t = "+5";
  EXPECT_EQ(simple_strtol(t, &end, 10), 0l);
  EXPECT_EQ(end, t);
  EXPECT_EQ(simple_strtol("-42x", &end, 10), -42l);
  EXPECT_EQ(*end, 'x');
  EXPECT_EQ(simple_strtoll("-9223372036854775808", nullptr, 10), INT64_MIN);
  // Overflow wraps instead of failing.
  EXPECT_EQ(simple_strtoull("18446744073709551617", nullptr, 10), 1ull);
  EXPECT_EQ(simple_strtoull("", &end, 10), 0ull);
}

TEST(Kstrtox, ParseIntegerCore) {
  unsigned long long v;
  EXPECT_EQ(parse_integer("123z", 10, &v), 3u);
  EXPECT_EQ(v, 123ull);
  EXPECT_EQ(parse_integer("fF", 16, &v), 2u);
  EXPECT_EQ(v, 255ull);
  // The result is the number of digits consumed with the overflow flag ORed in. All 20 digits are
  // counted although the value did not fit.
  EXPECT_EQ(parse_integer("18446744073709551616", 10, &v), 20u | PARSE_INTEGER_OVERFLOW);
  EXPECT_EQ(parse_integer("18446744073709551615", 10, &v), 20u);

  // base is both input and output: 0 asks for detection and is replaced by the radix found. The
  // returned pointer is past any prefix taken.
  unsigned base = 0;
  const char *s = "0x1";
  EXPECT_EQ(parse_integer_radix(s, &base), s + 2);
  EXPECT_EQ(base, 16u);
  base = 0;
  s = "0xz";
  EXPECT_EQ(parse_integer_radix(s, &base), s);
  EXPECT_EQ(base, 8u);
  // An explicit 16 strips the prefix whatever follows, while detection above needs a hex digit
  // after it and otherwise falls back to octal with the '0' left in place.
  base = 16;
  s = "0Xz";
  EXPECT_EQ(parse_integer_radix(s, &base), s + 2);
  base = 0;
  EXPECT_EQ(*parse_integer_radix("9", &base), '9');
  EXPECT_EQ(base, 10u);
}

TEST(Kstrtox, Sscanf) {
  int a = -1, b = -1;
  EXPECT_EQ(sscanf("12 34", "%d %d", &a, &b), 2);
  EXPECT_EQ(a, 12);
  EXPECT_EQ(b, 34);

  // Reset so that values left by the previous call cannot satisfy the checks.
  a = b = -1;
  EXPECT_EQ(sscanf("1234", "%1d%d", &a, &b), 2);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 234);

  char word[8] = "xxxxxxx";
  EXPECT_EQ(sscanf("  ab cd", "%s", word), 1);
  EXPECT_STREQ(word, "ab");
  // The width does not count the terminator: "%3s" writes four bytes.
  EXPECT_EQ(sscanf("abcdefgh", "%3s", word), 1);
  EXPECT_STREQ(word, "abc");

  char c[4] = {'-', '-', '-', '-'};
  EXPECT_EQ(sscanf("xy", "%3c", c), 1);  // ends early at the input's end
  EXPECT_EQ(c[0], 'x');
  EXPECT_EQ(c[1], 'y');
  EXPECT_EQ(c[2], '-');  // no terminator

  unsigned x = 0, o = 0;
  int i = 0;
  EXPECT_EQ(sscanf("ff 17 0x10", "%x %o %i", &x, &o, &i), 3);
  EXPECT_EQ(x, 0xffu);
  EXPECT_EQ(o, 017u);
  EXPECT_EQ(i, 16);
  // The sign is taken before the prefix is examined, so "-010" is octal 10 negated.
  EXPECT_EQ(sscanf("-010", "%i", &i), 1);
  EXPECT_EQ(i, -8);
  EXPECT_EQ(sscanf("0x1f", "%2i", &i), 1);  // width cuts "0x1f" to "0x"
  EXPECT_EQ(i, 0);

  unsigned char hh;
  short h;
  long long ll;
  unsigned long long ull;
  size_t z;
  EXPECT_EQ(
      sscanf("300 -2 -5000000000 18446744073709551615 77", "%hhu %hd %lld %llu %zu", &hh, &h, &ll, &ull, &z),
      5);
  // sscanf truncates to the target's width where kstrtou8 reports a range error: 300 - 256 = 44.
  EXPECT_EQ(hh, 44);
  EXPECT_EQ(h, -2);
  EXPECT_EQ(ll, -5000000000ll);
  EXPECT_EQ(ull, UINT64_MAX);
  EXPECT_EQ(z, 77u);

  int n = -1;
  // One blank in the format matches both blanks in the input. "%n" stores the characters consumed
  // so far, here 5, and is not included in the returned count.
  EXPECT_EQ(sscanf("ab  7", "ab %d%n", &a, &n), 1);
  EXPECT_EQ(a, 7);
  EXPECT_EQ(n, 5);

  // Literals, skipped fields and '%' must match; the count stops there.
  EXPECT_EQ(sscanf("rx=5 tx=6", "rx=%d tx=%d", &a, &b), 2);
  EXPECT_EQ(sscanf("rx=5 ty=6", "rx=%d tx=%d", &a, &b), 1);
  // "%*s" consumes "skip" without storing it, so it takes no argument and adds nothing to the
  // count.
  EXPECT_EQ(sscanf("skip 9", "%*s %d", &a), 1);
  EXPECT_EQ(a, 9);
  EXPECT_EQ(sscanf("50% 3", "%d%% %d", &a, &b), 2);
  EXPECT_EQ(sscanf("50 3", "%d%% %d", &a, &b), 1);
  EXPECT_EQ(sscanf("x", "%d", &a), 0);
  EXPECT_EQ(sscanf("-", "%d", &a), 0);
  EXPECT_EQ(sscanf("-5", "%u", &x), 0);  // unsigned takes no sign
  EXPECT_EQ(sscanf("9", "%o", &x), 0);
  EXPECT_EQ(sscanf("", "%d", &a), 0);
  // A zero width, an unaccepted conversion letter and an empty format each yield no conversions.
  EXPECT_EQ(sscanf("5", "%0d", &a), 0);
  EXPECT_EQ(sscanf("5", "%q", &a), 0);
  EXPECT_EQ(sscanf("5", "", &a), 0);
}

// Each nibble holds one decimal digit: 0x59 is 5 * 10 + 9. The loop checks the round trip for
// every value two digits can hold.
TEST(Kstrtox, Bcd) {
  EXPECT_EQ(_bcd2bin(0x59), 59u);
  EXPECT_EQ(_bcd2bin(0x00), 0u);
  EXPECT_EQ(_bin2bcd(59), 0x59);
  EXPECT_EQ(_bin2bcd(99), 0x99);
  for (unsigned v = 0; v < 100; v++) EXPECT_EQ(_bcd2bin(_bin2bcd(v)), v);
}

}  // namespace
