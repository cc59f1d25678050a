#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <algorithm>
#include <string>
#include <vector>

#include "host_shim.h"

#include <veska/sprintf.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/ioport.h>
#include <veska/preempt.h>

namespace {

// Formats into a roomy buffer and checks that the result is the length of
// what was stored, as it must be whenever nothing is cut.
std::string F(const char *fmt, ...) {
  char buf[512];
  std::fill(std::begin(buf), std::end(buf), 'Z');
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  EXPECT_EQ((size_t)n, std::string(buf).size()) << "format " << fmt;
  return buf;
}

TEST(Vsprintf, IntegerConversions) {
  struct {
    std::string got;
    const char *want;
  } cases[] = {
      {F("%d", 0), "0"},
      {F("%d", -1), "-1"},
      {F("%d", INT32_MIN), "-2147483648"},
      {F("%u", 4294967295u), "4294967295"},
      {F("%i", 42), "42"},
      {F("%x", 0xdeadbeefu), "deadbeef"},
      {F("%X", 0xdeadbeefu), "DEADBEEF"},
      {F("%o", 8), "10"},
      {F("%.0d", 0), "0"},
      {F("%#o", 0), "0"},
      {F("%#o", 8), "010"},
      {F("%#x", 0), "0x0"},
      {F("%#X", 255), "0XFF"},
      {F("%#10x", 255), "      0xff"},
      {F("%#010x", 255), "0x000000ff"},
      {F("%08.3d", 5), "00000005"},
      {F("%-08d", 5), "5       "},
      {F("%5d", -42), "  -42"},
      {F("%05d", -42), "-0042"},
      {F("%-5d|", -42), "-42  |"},
      {F("%.5d", 42), "00042"},
      {F("%2d", 100), "100"},
      {F("%+d", 0), "+0"},
      {F("%+d", -3), "-3"},
      {F("% d", 3), " 3"},
      {F("%+ d", 3), "+3"},
      {F("%hhu", 300), "44"},
      {F("%hhd", 255), "-1"},
      {F("%hd", 65535), "-1"},
      {F("%hu", 65537), "1"},
      {F("%hx", 0x12345678), "5678"},
      {F("%lld", (long long)INT64_MIN), "-9223372036854775808"},
      {F("%llu", (unsigned long long)UINT64_MAX), "18446744073709551615"},
      {F("%Lu", 12345678901234ull), "12345678901234"},
      {F("%llx", 0x0123456789abcdefull), "123456789abcdef"},
      {F("%llo", (unsigned long long)UINT64_MAX), "1777777777777777777777"},
      {F("%zu", (size_t)12), "12"},
      {F("%zd", (size_t)-5), "-5"},
      {F("%Zd", (size_t)-5), "-5"},
      {F("%td", (ptrdiff_t)-7), "-7"},
      {F("%zx", (size_t)0xabc), "abc"},
  };
  for (auto &c : cases) EXPECT_EQ(c.got, c.want);
}

// The decimal method cuts values into pairs below 10^8 and into base-10^4
// groups above; the boundaries of each step are where a slip would show.
TEST(Vsprintf, DecimalBoundaries) {
  const unsigned long long values[] = {
      9,
      10,
      99,
      100,
      9999,
      10000,
      99999999,
      100000000,
      100000001,
      4294967295,
      4294967296,
      999999999999,
      1000000000000,
      281474976710655,
      281474976710656,
      10000000000000000,
      18446744073709551615ull,
      18446744073709551614ull,
      1844674407370955161ull,
      100000000000000000ull,
      12345678912345678ull,
  };
  for (unsigned long long v : values) EXPECT_EQ(F("%llu", v), std::to_string(v));
  // Every value below 10^5 and a stride through the 32-bit range.
  for (unsigned v = 0; v < 100000; v++) ASSERT_EQ(F("%u", v), std::to_string(v));
  for (unsigned long long v = 1; v < (1ull << 63); v = v * 3 + 7) ASSERT_EQ(F("%llu", v), std::to_string(v));
}

TEST(Vsprintf, WidthPrecisionArguments) {
  EXPECT_EQ(F("%*d|", -4, 7), "7   |");
  EXPECT_EQ(F("%*d", 4, 7), "   7");
  EXPECT_EQ(F("%-*d|", 4, 7), "7   |");
  EXPECT_EQ(F("%.*d", 3, 7), "007");
  EXPECT_EQ(F("%*.*d", 6, 3, 7), "   007");
  EXPECT_EQ(F("[%.*s]", -1, "abc"), "[]");
  EXPECT_EQ(F("[%.s]", "abc"), "[abc]");
  EXPECT_EQ(F("[%s]", "abc"), "[abc]");
  EXPECT_EQ(F("[%.2s]", "abc"), "[ab]");
  EXPECT_EQ(F("[%5s]", "abc"), "[  abc]");
  EXPECT_EQ(F("[%-5s]", "abc"), "[abc  ]");
  EXPECT_EQ(F("[%05s]", "abc"), "[  abc]");  // no zero padding for strings
  EXPECT_EQ(F("[%*s]", -5, "ab"), "[ab   ]");
}

TEST(Vsprintf, CharStringPercent) {
  EXPECT_EQ(F("%c", 'x'), "x");
  EXPECT_EQ(F("%5c", 'x'), "    x");
  EXPECT_EQ(F("%-3c|", 'x'), "x  |");
  EXPECT_EQ(F("%c", 0x141), "A");  // low byte only
  EXPECT_EQ(F("%s", (const char *)nullptr), "(null)");
  EXPECT_EQ(F("%s", (const char *)0x10), "(null)");
  EXPECT_EQ(F("%8s", (const char *)nullptr), "  (null)");
  EXPECT_EQ(F("100%%"), "100%");
  EXPECT_EQ(F("a%5%b"), "a%b");
  EXPECT_EQ(F(""), "");
  EXPECT_EQ(F("plain text"), "plain text");
  EXPECT_EQ(F("%s-%d-%s", "a", 1, "b"), "a-1-b");
}

TEST(Vsprintf, UnsupportedConversionEndsOutputAndWarnsOnce) {
  host_log_clear();
  int n = 0;
  EXPECT_EQ(F("%d%n%d", 1, &n, 2), "1");
  EXPECT_EQ(n, 0);  // %n never stores
  EXPECT_NE(host_log().find("Please remove unsupported %n in format string"), std::string::npos)
      << host_log();
  std::string first = host_log();
  EXPECT_EQ(F("x%yz", 5), "x");
  EXPECT_EQ(F("%d%n", 3, &n), "3");
  EXPECT_EQ(host_log(), first);  // one-time: no second report
  EXPECT_EQ(F("abc%"), "abc");
}

TEST(Vsprintf, TruncationAndReturnValues) {
  char buf[8];
  std::fill(std::begin(buf), std::end(buf), 'Z');
  EXPECT_EQ(snprintf(buf, 4, "%s", "abcdef"), 6);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(buf[4], 'Z');  // nothing past the given size

  std::fill(std::begin(buf), std::end(buf), 'Z');
  EXPECT_EQ(scnprintf(buf, 4, "%s", "abcdef"), 3);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(scnprintf(buf, 8, "%s", "ab"), 2);
  EXPECT_EQ(scnprintf(buf, 0, "%s", "ab"), 0);
  EXPECT_EQ(scnprintf(buf, 1, "%s", "ab"), 0);
  EXPECT_EQ(buf[0], '\0');

  // Measuring call: no buffer, no stores.
  EXPECT_EQ(snprintf(nullptr, 0, "%d-%s-%08x", -12, "xyz", 0xab), 16);

  // Size 1 holds only the terminator.
  std::fill(std::begin(buf), std::end(buf), 'Z');
  EXPECT_EQ(snprintf(buf, 1, "hello"), 5);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(buf[1], 'Z');

  // A cut in the middle of a padded number still stops at the buffer.
  std::fill(std::begin(buf), std::end(buf), 'Z');
  EXPECT_EQ(snprintf(buf, 5, "%10d", 123), 10);
  EXPECT_STREQ(buf, "    ");
  EXPECT_EQ(buf[5], 'Z');

  // Every size from 0 to past the length gives the same prefix.
  const char *full = "id=42 name=eth0 mtu=1500";
  for (size_t size = 0; size < 30; size++) {
    char b[32];
    std::fill(std::begin(b), std::end(b), 'Z');
    int n = snprintf(b, size, "id=%d name=%s mtu=%u", 42, "eth0", 1500u);
    EXPECT_EQ(n, (int)std::string(full).size());
    if (size) EXPECT_EQ(std::string(b), std::string(full).substr(0, size - 1));
    EXPECT_EQ(b[size], 'Z') << size;
  }
}

TEST(Vsprintf, SizeAboveIntMaxWarnsAndWritesNothing) {
  char buf[4] = {'Z', 'Z', 'Z', 'Z'};
  host_log_clear();
  EXPECT_EQ(snprintf(buf, (size_t)INT32_MAX + 1, "abc"), 0);
  EXPECT_EQ(buf[0], 'Z');
  EXPECT_NE(host_log().find("WARNING"), std::string::npos);
  host_log_clear();
  EXPECT_EQ(snprintf(buf, (size_t)-1, "abc"), 0);
  EXPECT_EQ(host_log(), "");  // once only
}

TEST(Vsprintf, SprintfAndAllocating) {
  char buf[32];
  EXPECT_EQ(sprintf(buf, "%s:%d", "port", 8080), 9);
  EXPECT_STREQ(buf, "port:8080");

  char *p = kasprintf(GFP_KERNEL, "%s/%u", "eth", 12u);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "eth/12");
  kfree(p);

  std::string long_text(1000, 'q');
  p = kasprintf(GFP_KERNEL, "<%s>", long_text.c_str());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p).size(), 1002u);
  kfree(p);
}

const char *const_fmt(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const char *p = kvasprintf_const(GFP_KERNEL, fmt, ap);
  va_end(ap);
  return p;
}

// Whether a constant comes back uncopied depends on the image's read-only
// section and is checked in the kernel; here the texts must be right and
// every result releasable with kfree_const.
TEST(Vsprintf, KvasprintfConst) {
  const char *p = const_fmt("%s", "plain");
  EXPECT_STREQ(p, "plain");
  kfree_const(p);
  p = const_fmt("no conversions");
  EXPECT_STREQ(p, "no conversions");
  kfree_const(p);
  p = const_fmt("%s-%d", "x", 5);
  EXPECT_STREQ(p, "x-5");
  kfree_const(p);
  p = const_fmt("%%s");
  EXPECT_STREQ(p, "%s");
  kfree_const(p);
}

// A decimal conversion without flags, width or precision takes a shorter
// path than one with them; "%0d" (a zero flag without a width) prints the
// same text through the general one. Both agree at every buffer size.
TEST(Vsprintf, PlainDecimalMatchesGeneralPath) {
  const long long values[] = {0, 1, -1, 9, -9, 10, 99, 100, -100, 9999, 10000, 99999999, 100000000,
                              2147483647, -2147483647 - 1, 4294967295ll, 4294967296ll, -4294967296ll,
                              1000000000000ll, INT64_MAX, INT64_MIN};
  struct {
    const char *plain, *general;
  } forms[] = {
      {"<%d>", "<%0d>"},     {"<%i>", "<%0i>"},     {"<%u>", "<%0u>"},     {"<%ld>", "<%0ld>"},
      {"<%lu>", "<%0lu>"},   {"<%lld>", "<%0lld>"}, {"<%llu>", "<%0llu>"}, {"<%zd>", "<%0zd>"},
      {"<%zu>", "<%0zu>"},   {"<%hd>", "<%0hd>"},   {"<%hu>", "<%0hu>"},   {"<%hhd>", "<%0hhd>"},
      {"<%hhu>", "<%0hhu>"}, {"<%td>", "<%0td>"},
  };
  for (auto &f : forms) {
    bool wide = strstr(f.plain, "ll") != nullptr;
    for (long long v : values) {
      for (size_t size = 0; size <= 24; size++) {
        char a[32], b[32];
        std::fill(std::begin(a), std::end(a), 'Z');
        std::fill(std::begin(b), std::end(b), 'Z');
        int na = wide ? snprintf(a, size, f.plain, v) : snprintf(a, size, f.plain, (long)v);
        int nb = wide ? snprintf(b, size, f.general, v) : snprintf(b, size, f.general, (long)v);
        ASSERT_EQ(na, nb) << f.plain << " " << v << " size " << size;
        ASSERT_EQ(std::string(a, sizeof a), std::string(b, sizeof b)) << f.plain << " " << v << " size " << size;
      }
    }
  }
}

// The name-and-number writer against the formatter's "%s%d": the same
// bytes (terminator included, nothing past the buffer) and result at every
// buffer size, for signed extremes and a first-page name.
TEST(Vsprintf, NameNumberMatchesFormatter) {
  const char *names[] = {"", "ttyS", "a-name-longer-than-the-buffer", nullptr, (const char *)16};
  const int numbers[] = {0, 7, 10, 99, 100, 12345, 2147483647, -1, -10, -2147483647 - 1};
  for (const char *name : names)
    for (int n : numbers)
      for (size_t size = 0; size <= 40; size++) {
        char a[48], b[48];
        std::fill(std::begin(a), std::end(a), 'Z');
        std::fill(std::begin(b), std::end(b), 'Z');
        int na = snprintf_name_number(a, size, name, n);
        int nb = snprintf(b, size, "%s%d", name, n);
        ASSERT_EQ(na, nb) << n << " size " << size;
        ASSERT_EQ(std::string(a, sizeof a), std::string(b, sizeof b)) << n << " size " << size;
      }
}

TEST(Vsprintf, U64ToDecimal) {
  char buf[24];
  std::fill(std::begin(buf), std::end(buf), 'Z');
  EXPECT_EQ(u64_to_decimal(buf, sizeof buf, 0), 1);
  EXPECT_EQ(buf[0], '0');
  EXPECT_EQ(buf[1], 'Z');  // no terminator
  EXPECT_EQ(u64_to_decimal(buf, sizeof buf, 18446744073709551615ull), 20);
  EXPECT_EQ(std::string(buf, 20), "18446744073709551615");
  EXPECT_EQ(u64_to_decimal(buf, 3, 1234), 0);
  EXPECT_EQ(u64_to_decimal(buf, 4, 1234), 4);
  EXPECT_EQ(std::string(buf, 4), "1234");
  // A 64-bit value longer than a small buffer writes nothing past it.
  std::fill(std::begin(buf), std::end(buf), 'Z');
  EXPECT_EQ(u64_to_decimal(buf, 9, 4294967296ull), 0);
  EXPECT_EQ(buf[0], 'Z');
}

// Every length and each chunk boundary of the 32-bit path, both sides of
// 2^32, agree with the format engine, with and without a size limit.
TEST(Vsprintf, DecimalPutMatchesFormat) {
  std::vector<unsigned long long> values = {0, 9, 10, 99, 100, 101, 999, 1000, 9999, 10000, 10001, 99999, 100000,
                                            999999, 1000000, 9999999, 10000000, 99999999, 100000000, 100010001,
                                            999999999, 1000000000, 2147483647, 4294967295ull, 4294967296ull,
                                            18446744073709551615ull};
  for (unsigned long long v = 1; v < 4294967295ull / 7; v = v * 7 + 3) values.push_back(v);
  for (unsigned long long v : values) {
    std::string want = F("%llu", v);
    char buf[24];
    char *end = decimal_put(buf, v);
    EXPECT_EQ(std::string(buf, end), want) << v;
    EXPECT_EQ(u64_to_decimal(buf, want.size(), v), (int)want.size()) << v;
    EXPECT_EQ(std::string(buf, want.size()), want) << v;
    EXPECT_EQ(u64_to_decimal(buf, want.size() - 1, v), 0) << v;
  }
}

// The 32-bit digit code on a sweep through every length and every group
// boundary, at every alignment of the output: the digits and nothing after.
TEST(Vsprintf, DecimalPut32AtEveryAlignmentWritesOnlyItsDigits) {
  std::vector<unsigned> values;
  for (unsigned p10 = 1; p10 <= 1000000000u; p10 *= 10)
    for (int d = -2; d <= 2; d++) values.push_back(p10 + (unsigned)d);
  for (unsigned v = 0; v < 20000; v++) values.push_back(v);
  for (unsigned long long v = 12345; v <= 4294967295ull; v = v * 3 + 7919) values.push_back((unsigned)v);
  values.push_back(4294967295u);
  for (unsigned v : values) {
    std::string want = F("%u", v);
    for (int off = 0; off < 4; off++) {
      char buf[24];
      std::fill(std::begin(buf), std::end(buf), 'Z');
      char *end = decimal_put32(buf + off, v);
      ASSERT_EQ(std::string(buf + off, end), want) << v << " at " << off;
      for (char *q = end; q < std::end(buf); q++) ASSERT_EQ(*q, 'Z') << v << " at " << off;
      for (int i = 0; i < off; i++) ASSERT_EQ(buf[i], 'Z') << v << " at " << off;
    }
  }
}

// --- "%p" extensions -------------------------------------------------------

// Pointer digits scale with the address width (eight on the kernel).
constexpr int PW = 2 * sizeof(void *);
std::string padded(const std::string &text, char pad = '0') {
  return std::string(PW - text.size(), pad) + text;
}

TEST(VsprintfPointer, PlainNullAndModifierSkipping) {
  void *p = (void *)0x1234;
  EXPECT_EQ(F("%p", p), padded("1234"));
  EXPECT_EQ(F("%px", p), padded("1234"));  // modifier letters never print
  EXPECT_EQ(F("%pZ9q|", p), padded("1234") + "|");
  EXPECT_EQ(F("%p-%p", p, p), padded("1234") + "-" + padded("1234"));
  EXPECT_EQ(F("%*p", PW + 2, p), "  " + padded("1234"));
  EXPECT_EQ(F("%-*p|", PW + 2, p), padded("1234") + "  |");
  EXPECT_EQ(F("%p", (void *)nullptr), padded("(null)", ' '));
  EXPECT_EQ(F("%pM", (void *)nullptr), padded("(null)", ' '));
  EXPECT_EQ(F("%-8p|", (void *)nullptr), "(null)  |");
  EXPECT_EQ(F("%pI5", p), padded("1234"));  // unknown second letter: plain hex
  EXPECT_EQ(F("%pN", p), padded("1234"));
}

TEST(VsprintfPointer, RestrictedPointer) {
  void *p = (void *)0xabc;
  kptr_restrict = 0;
  EXPECT_EQ(F("%pK", p), padded("abc"));
  EXPECT_EQ(F("%pK", (void *)nullptr), std::string(PW, '0'));
  kptr_restrict = 2;
  EXPECT_EQ(F("%pK", p), std::string(PW, '0'));
  host_kptr_reader_entitled = true;
  EXPECT_EQ(F("%pK", p), std::string(PW, '0'));  // 2 hides from every reader
  kptr_restrict = 1;
  EXPECT_EQ(F("%pK", p), padded("abc"));  // 1 shows to an entitled reader
  host_kptr_reader_entitled = false;
  EXPECT_EQ(F("%pK", p), std::string(PW, '0'));
  host_kptr_reader_entitled = true;
  interim_preempt_count = HARDIRQ_OFFSET;  // no reader can be judged there
  EXPECT_EQ(F("%pK", p), padded("pK-error", ' '));
  interim_preempt_count = SOFTIRQ_OFFSET;
  EXPECT_EQ(F("%pK", p), padded("pK-error", ' '));
  kptr_restrict = 0;
  EXPECT_EQ(F("%pK", p), padded("abc"));  // level 0 shows even in interrupts
  interim_preempt_count = 0;
  host_kptr_reader_entitled = false;
}

TEST(VsprintfPointer, MacAddresses) {
  const unsigned char mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  EXPECT_EQ(F("%pM", mac), "00:11:22:33:44:55");
  EXPECT_EQ(F("%pMR", mac), "55:44:33:22:11:00");
  EXPECT_EQ(F("%pMF", mac), "00-11-22-33-44-55");
  EXPECT_EQ(F("%pm", mac), "001122334455");
  EXPECT_EQ(F("%pmR", mac), "554433221100");
  EXPECT_EQ(F("[%20pM]", mac), "[   00:11:22:33:44:55]");
  EXPECT_EQ(F("[%.5pM]", mac), "[00:11]");
}

TEST(VsprintfPointer, Ipv4) {
  const unsigned char a[4] = {10, 0, 0, 1};
  EXPECT_EQ(F("%pI4", a), "10.0.0.1");
  EXPECT_EQ(F("%pi4", a), "010.000.000.001");
  EXPECT_EQ(F("%pI4l", a), "1.0.0.10");
  EXPECT_EQ(F("%pI4n", a), "10.0.0.1");
  EXPECT_EQ(F("%pI4b", a), "10.0.0.1");
  const unsigned char b[4] = {255, 255, 255, 255};
  EXPECT_EQ(F("%pI4 up", b), "255.255.255.255 up");
  uint32_t host_order = 0xc0a80101;  // 192.168.1.1 as a number
  EXPECT_EQ(F("%pI4h", &host_order), "192.168.1.1");
  EXPECT_EQ(F("[%-10pI4]", a), "[10.0.0.1  ]");
}

struct v6 {
  unsigned char b[16];
};
v6 make6(std::initializer_list<uint16_t> groups) {
  v6 a{};
  int i = 0;
  for (uint16_t g : groups) {
    a.b[2 * i] = (unsigned char)(g >> 8);
    a.b[2 * i + 1] = (unsigned char)g;
    i++;
  }
  return a;
}

TEST(VsprintfPointer, Ipv6) {
  v6 doc = make6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1});
  EXPECT_EQ(F("%pI6", doc.b), "2001:0db8:0000:0000:0000:0000:0000:0001");
  EXPECT_EQ(F("%pi6", doc.b), "20010db8000000000000000000000001");
  struct {
    v6 addr;
    const char *want;
  } compressed[] = {
      {make6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), "2001:db8::1"},
      {make6({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
      {make6({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
      {make6({1, 0, 0, 1, 0, 0, 0, 1}), "1:0:0:1::1"},
      {make6({1, 0, 0, 1, 1, 0, 0, 1}), "1::1:1:0:0:1"},  // first of equal runs
      {make6({1, 0, 1, 0, 1, 0, 1, 0}), "1:0:1:0:1:0:1:0"},
      {make6({0xfe80, 0, 0, 0, 0, 0, 0, 0}), "fe80::"},
      {make6({0, 0, 0, 0, 0, 0xffff, 0xc0a8, 0x0101}), "::ffff:192.168.1.1"},
      {make6({0xfe80, 0, 0, 0, 0x200, 0x5efe, 0x0a01, 0x0203}), "fe80::200:5efe:10.1.2.3"},
      {make6({0xfe80, 0, 0, 0, 0, 0x5efe, 0x0a01, 0x0203}), "fe80::5efe:10.1.2.3"},
      {make6({0xabcd, 0xf, 0xf0, 0xf00, 0xf000, 1, 2, 3}), "abcd:f:f0:f00:f000:1:2:3"},
  };
  for (auto &c : compressed) EXPECT_EQ(F("%pI6c", c.addr.b), c.want);
  EXPECT_EQ(F("%pi6c", doc.b), "20010db8000000000000000000000001");  // 'c' only with 'I'
}

// Socket addresses as user space lays them out (family in machine order).
struct sa4 {
  uint16_t family;
  unsigned char port[2];
  unsigned char addr[4];
  unsigned char zero[8];
};
struct sa6 {
  uint16_t family;
  unsigned char port[2];
  unsigned char flow[4];
  unsigned char addr[16];
  uint32_t scope;
};

TEST(VsprintfPointer, SocketAddresses) {
  sa4 s4 = {2, {0x1f, 0x90}, {192, 168, 0, 1}, {}};
  EXPECT_EQ(F("%pIS", &s4), "192.168.0.1");
  EXPECT_EQ(F("%pISp", &s4), "192.168.0.1:8080");
  EXPECT_EQ(F("%piSp", &s4), "192.168.000.001:8080");
  EXPECT_EQ(F("%pISpl", &s4), "1.0.168.192:8080");

  sa6 s6 = {10, {0x01, 0xbb}, {0xf1, 0x23, 0x45, 0x67}, {}, 3};
  v6 a = make6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1});
  std::copy(std::begin(a.b), std::end(a.b), s6.addr);
  EXPECT_EQ(F("%pISpc", &s6), "[2001:db8::1]:443");
  EXPECT_EQ(F("%pISc", &s6), "2001:db8::1");
  EXPECT_EQ(F("%pIS", &s6), "2001:0db8:0000:0000:0000:0000:0000:0001");
  EXPECT_EQ(F("%pISpfsc", &s6), "[2001:db8::1]:443/19088743%3");  // flow 0x1234567
  EXPECT_EQ(F("%piSc", &s6), "20010db8000000000000000000000001");

  sa4 bad = {1, {}, {}, {}};
  EXPECT_EQ(F("%pISp", &bad), "(invalid address)");
}

TEST(VsprintfPointer, Uuids) {
  unsigned char u[16];
  for (int i = 0; i < 16; i++) u[i] = (unsigned char)i;
  EXPECT_EQ(F("%pUb", u), "00010203-0405-0607-0809-0a0b0c0d0e0f");
  EXPECT_EQ(F("%pU", u), F("%pUb", u));
  EXPECT_EQ(F("%pUB", u), "00010203-0405-0607-0809-0A0B0C0D0E0F");
  EXPECT_EQ(F("%pUl", u), "03020100-0504-0706-0809-0a0b0c0d0e0f");
  EXPECT_EQ(F("%pUL", u), "03020100-0504-0706-0809-0A0B0C0D0E0F");
}

TEST(VsprintfPointer, HexBuffers) {
  const unsigned char bytes[100] = {0x01, 0xab, 0xff, 0x00};
  EXPECT_EQ(F("[%*ph]", 0, bytes), "[]");
  EXPECT_EQ(F("%ph", bytes), "01");
  EXPECT_EQ(F("%*ph", 4, bytes), "01 ab ff 00");
  EXPECT_EQ(F("%*phC", 4, bytes), "01:ab:ff:00");
  EXPECT_EQ(F("%*phD", 4, bytes), "01-ab-ff-00");
  EXPECT_EQ(F("%*phN", 4, bytes), "01abff00");
  EXPECT_EQ(F("%*phN", 100, bytes).size(), 128u);  // at most 64 bytes
  EXPECT_EQ(F("%*ph", 3, (void *)8), "(null)");
}

TEST(VsprintfPointer, EscapedBuffers) {
  const char text[] = "a\tb\\\001\x7f\n";
  EXPECT_EQ(F("[%*pE]", 0, text), "[]");
  EXPECT_EQ(F("%pE", text), "a");  // one byte without a width
  // By default only non-printable bytes are escaped, by every class.
  EXPECT_EQ(F("%*pE", 7, text), "a\\tb\\\\001\\177\\n");
  EXPECT_EQ(F("%*pEs", 3, text), "a\\tb");
  EXPECT_EQ(F("%*pEh", 3, text), "\\x61\\x09\\x62");
  EXPECT_EQ(F("%*pEhp", 3, text), "a\\x09b");  // 'p': printable bytes pass
  EXPECT_EQ(F("%*pEn", 1, "\0"), "\\0");
  EXPECT_EQ(F("%*pEo", 1, "\0"), "\\000");
  EXPECT_EQ(F("%*pE", 2, (void *)4), "(null)");
  // Cut output still counts every escaped character.
  char buf[4];
  EXPECT_EQ(snprintf(buf, sizeof buf, "%*pEo", 2, "\001\002"), 8);
  EXPECT_STREQ(buf, "\\00");
}

TEST(VsprintfPointer, Bitmaps) {
  unsigned long bits[2] = {0xb7, 0};  // 1011 0111
  EXPECT_EQ(F("%*pbl", 8, bits), "0-2,4-5,7");
  EXPECT_EQ(F("%*pb", 8, bits), "b7");
  EXPECT_EQ(F("%*pb", 6, bits), "37");  // bits beyond the count masked off
  unsigned long none[2] = {0, 0};
  EXPECT_EQ(F("[%*pbl]", 64, none), "[]");
  EXPECT_EQ(F("[%*pb]", 0, none), "[]");
  EXPECT_EQ(F("%*pb", 40, none), "00,00000000");

  // 40 bits set, laid out as the kernel does: bit n in word n / BITS_PER_LONG.
  unsigned long all[2] = {0, 0};
  for (int n = 0; n < 40; n++) all[n / (8 * sizeof(long))] |= 1UL << (n % (8 * sizeof(long)));
  EXPECT_EQ(F("%*pb", 40, all), "ff,ffffffff");
  EXPECT_EQ(F("%*pbl", 40, all), "0-39");
  unsigned long sparse[2] = {0, 0};
  for (int n : {0, 31, 32, 33, 39}) sparse[n / (8 * sizeof(long))] |= 1UL << (n % (8 * sizeof(long)));
  EXPECT_EQ(F("%*pbl", 40, sparse), "0,31-33,39");
  EXPECT_EQ(F("%*pb", 64, sparse), "00000083,80000001");
}

TEST(VsprintfPointer, Resources) {
  resource mem = {0x1000, 0x1fff, "pci", IORESOURCE_MEM | IORESOURCE_PREFETCH, nullptr, nullptr, nullptr};
  EXPECT_EQ(F("%pR", &mem), "[mem 0x00001000-0x00001fff pref]");
  EXPECT_EQ(F("%pr", &mem), "[mem 0x00001000-0x00001fff flags 0x2200]");
  resource io = {0x1f0, 0x1f0, "ide", IORESOURCE_IO, nullptr, nullptr, nullptr};
  EXPECT_EQ(F("%pR", &io), "[io  0x01f0]");
  resource irq = {5, 5, "irq", IORESOURCE_IRQ, nullptr, nullptr, nullptr};
  EXPECT_EQ(F("%pR", &irq), "[irq 5]");
  resource bus = {0, 0xff, "bus", IORESOURCE_BUS, nullptr, nullptr, nullptr};
  EXPECT_EQ(F("%pR", &bus), "[bus 00-ff]");
  resource odd = {0x10, 0x20, "?", 0x4, nullptr, nullptr, nullptr};
  EXPECT_EQ(F("%pR", &odd), "[??? 0x00000010-0x00000020 flags 0x4]");
  resource unset = {0, 0xfff, "bar", IORESOURCE_MEM | IORESOURCE_UNSET, nullptr, nullptr, nullptr};
  EXPECT_EQ(F("%pR", &unset), "[mem size 0x00001000]");
  resource all = {
      0x80000000,
      0xffffffff,
      "w",
      IORESOURCE_MEM | IORESOURCE_MEM_64 | IORESOURCE_PREFETCH | IORESOURCE_WINDOW | IORESOURCE_DISABLED,
      nullptr,
      nullptr,
      nullptr};
  EXPECT_EQ(F("%pR", &all), "[mem 0x80000000-0xffffffff 64bit pref window disabled]");
  EXPECT_EQ(F("[%40pR]", &irq), "[" + std::string(33, ' ') + "[irq 5]]");
}

TEST(VsprintfPointer, AddressValuesAndFeatures) {
  phys_addr_t phys = 0x1fc00000;
  EXPECT_EQ(F("%pa", &phys), "0x1fc00000");
  EXPECT_EQ(F("%pap", &phys), "0x1fc00000");
  dma_addr_t dma = 0x1234;
  EXPECT_EQ(F("%pad", &dma), "0x00001234");
  uint64_t features = 0x8000000000004001ull;
  EXPECT_EQ(F("%pNF", &features), "0x8000000000004001");
  uint64_t few = 0x13;
  EXPECT_EQ(F("%pNF", &few), "0x0000000000000013");
}

TEST(VsprintfPointer, CodeAddresses) {
  EXPECT_EQ(F("%pS", (void *)0x80060abc), "0x80060abc");
  EXPECT_EQ(F("%ps", (void *)0x1000), "0x1000");
  EXPECT_EQ(F("%pSR", (void *)0x80060abd), "0x80060abc");
  EXPECT_EQ(F("%pB()", (void *)0x42), "0x42()");
  EXPECT_EQ(F("[%12pS]", (void *)0x42), "[        0x42]");
}

std::string nested(const char *outer, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  nested_format nf = {fmt, &ap};
  std::string r = F(outer, &nf, &nf);
  va_end(ap);
  return r;
}

TEST(VsprintfPointer, NestedFormat) {
  EXPECT_EQ(nested("<%pV>", "%s=%d", "mtu", 1500), "<mtu=1500>");
  EXPECT_EQ(nested("%pV|%pV", "%d", 1), "1|1");  // each use copies the argument list
  EXPECT_EQ(F("%pV", (void *)nullptr), padded("(null)", ' '));

  // Truncation inside the nested text still counts its full length.
  char buf[6];
  nested_format nf = {"%s", nullptr};
  auto run = [&](const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    nf.va = &ap;
    int n = snprintf(buf, sizeof buf, "ab%pV-z", &nf);
    va_end(ap);
    return n;
  };
  EXPECT_EQ(run("", "0123456789"), 14);  // the letters after %pV are its modifiers
  EXPECT_STREQ(buf, "ab012");
}

}  // namespace
