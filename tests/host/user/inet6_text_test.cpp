// The board programs' IPv6 text helpers, built for the host: parsing with
// at most one "::" and the shortest text form.
#include <gtest/gtest.h>

#include <string>

#include <vu/inet6.h>

namespace {

// Reads exactly 16 bytes and gives 32 lowercase digits, high half first, so the result compares
// directly with the tables' strings.
std::string hex(const unsigned char *a) {
  std::string s;
  static const char digits[] = "0123456789abcdef";
  for (int i = 0; i < 16; i++) {
    s += digits[a[i] >> 4];
    s += digits[a[i] & 15];
  }
  return s;
}

// "::" may stand for a single group, as in "1:2:3:4:5:6:7::", but after eight groups it has
// nothing left to stand for and the text is refused.
TEST(Inet6Text, ParseTable) {
  struct {
    const char *text, *want;  // want: 32 hex digits, or null for refused text
  } cases[] = {
      {"::", "00000000000000000000000000000000"},
      {"::1", "00000000000000000000000000000001"},
      {"2001:db8::1", "20010db8000000000000000000000001"},
      {"fe80::ff:fe00:10", "fe80000000000000000000fffe000010"},
      {"1:2:3:4:5:6:7:8", "00010002000300040005000600070008"},
      {"FF02::1:FF00:10", "ff0200000000000000000001ff000010"},
      {"1::", "00010000000000000000000000000000"},
      {"1:2:3:4:5:6:7::", "00010002000300040005000600070000"},
      {"1::2::3", nullptr},
      {"12345::", nullptr},
      {":1", nullptr},
      {"1:", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1:2:3:4:5:6:7", nullptr},
      {"1:2:3:4:5:6:7:8::", nullptr},
      {"g::", nullptr},
      {"", nullptr},
  };
  for (const auto &c : cases) {
    unsigned char a[16] = {};
    bool ok = parse_ip6(c.text, a);
    // For refused text only the return value matters; what the parser left in the array is not
    // checked.
    EXPECT_EQ(ok, c.want != nullptr) << c.text;
    if (ok && c.want) {
      EXPECT_EQ(hex(a), c.want) << c.text;
    }
  }
}

// Each row starts from the 32-digit form, is formatted, and is then parsed back to show that
// shortening lost nothing.
TEST(Inet6Text, FormatTable) {
  const char *cases[][2] = {
      {"00000000000000000000000000000000", "::"},
      {"00000000000000000000000000000001", "::1"},
      {"20010db8000000000000000000000001", "2001:db8::1"},
      {"20010db8000100000000000000000002", "2001:db8:1::2"},
      {"00010000000200000000000000000003", "1:0:2::3"},        // the longer run
      {"00010000000000020000000000030004", "1::2:0:0:3:4"},    // the first of two equal runs
      {"00010000000000020000000000000003", "1:0:0:2::3"},      // the longer, later run
      {"00010000000200030004000500060007", "1:0:2:3:4:5:6:7"},  // one zero group stays
      {"00000000000000000000ffff0ae70102", "::ffff:10.231.1.2"},
      {"fe80000000000000000000fffe000010", "fe80::ff:fe00:10"},
  };
  for (const auto &c : cases) {
    unsigned char a[16];
    // Byte i comes from digits 2i and 2i+1: in "20010db8...", i = 1 takes "01".
    for (int i = 0; i < 16; i++) a[i] = (unsigned char)std::stoi(std::string(c[0] + 2 * i, 2), nullptr, 16);
    // Eight four-digit groups with seven colons need 39 characters and a terminator, so 48 bytes
    // leave room.
    char out[48];
    format_ip6(a, out, sizeof out);
    EXPECT_STREQ(out, c[1]) << c[0];
    unsigned char back[16];
    // A row whose text has a dotted IPv4 tail is checked in the formatting direction only.
    if (std::string(c[1]).find('.') == std::string::npos) {
      ASSERT_TRUE(parse_ip6(out, back)) << out;
      EXPECT_EQ(hex(back), c[0]);
    }
  }
}

}  // namespace
