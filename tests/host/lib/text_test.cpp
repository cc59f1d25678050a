// Character classes, size formatting, escaping, hex conversion and dumps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_shim.h"

#include <veska/byteorder.h>
#include <veska/ctype.h>
#include <veska/hexdump.h>
#include <veska/printk.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/string_helpers.h>

namespace {

// The class bits of every code, from the ranges of the ISO 8859-1 layout.
unsigned char expected_class(int c) {
  // The checks run in order and the first match decides. This matters for 0xd7 and 0xf7, which the
  // punctuation test must take before the wider letter ranges further down, which also contain
  // them.
  if (c <= 0x08 || (c >= 0x0e && c <= 0x1f) || c == 0x7f) return _C;
  if (c >= 0x09 && c <= 0x0d) return _C | _S;
  // The extra _SP bit marks the blanks that isprint accepts, while the whitespace controls above
  // carry only _S and are not printable.
  if (c == 0x20 || c == 0xa0) return _S | _SP;
  if ((c >= 0x21 && c <= 0x2f) || (c >= 0x3a && c <= 0x40) || (c >= 0x5b && c <= 0x60) ||
      (c >= 0x7b && c <= 0x7e) || (c >= 0xa1 && c <= 0xbf) || c == 0xd7 || c == 0xf7)
    return _P;
  if (c >= 0x30 && c <= 0x39) return _D;
  // Only the letters A to F, and a to f below, carry _X; digits have _D alone, so isxdigit has to
  // test both bits.
  if (c >= 0x41 && c <= 0x46) return _U | _X;
  if ((c >= 0x47 && c <= 0x5a) || (c >= 0xc0 && c <= 0xde)) return _U;
  if (c >= 0x61 && c <= 0x66) return _L | _X;
  if ((c >= 0x67 && c <= 0x7a) || (c >= 0xdf && c <= 0xff)) return _L;
  return 0;  // 0x80-0x9f
}

TEST(Ctype, TableAndDerivedTests) {
  for (int c = 0; c < 256; c++) {
    ASSERT_EQ(_ctype[c], expected_class(c)) << std::hex << c;
    unsigned char k = expected_class(c);
    // The expected answers are derived from the class bits, so each macro is checked over all 256
    // codes. isprint and isgraph differ only by _SP.
    ASSERT_EQ(isprint(c), (k & (_U | _L | _D | _P | _SP)) != 0) << c;
    ASSERT_EQ(isgraph(c), (k & (_U | _L | _D | _P)) != 0) << c;
    ASSERT_EQ(isxdigit(c), (k & (_D | _X)) != 0) << c;
  }
  // Signed chars classify as their byte.
  EXPECT_TRUE(isupper((char)0xc9));
  EXPECT_TRUE(isspace((char)0xa0));
  EXPECT_FALSE(isprint(0x85));
  EXPECT_TRUE(isprint(' '));
  EXPECT_FALSE(isgraph(' '));
  // Case conversion covers Latin-1 letters and leaves the rest.
  EXPECT_EQ(tolower('A'), 'a');
  EXPECT_EQ(toupper('z'), 'Z');
  EXPECT_EQ(tolower(0xc9), 0xe9);
  EXPECT_EQ(toupper(0xe9), 0xc9);
  EXPECT_EQ(tolower(0xd7), 0xd7);  // multiplication sign is punctuation
  // '[' directly follows 'Z', so a range check one too wide would turn it into '{' by adding 0x20.
  EXPECT_EQ(tolower('['), '[');
  EXPECT_EQ(toupper('5'), '5');
}

TEST(StringHelpers, GetSize) {
  struct {
    // The size is counted in blocks of blk bytes and the result keeps three significant digits.
    // 2048 * 512 is 1048576, exactly 1.00 MiB, and 3907029168 * 512 is about 2.0004e12, which
    // reads 2.00 TB in powers of ten and 1.82 TiB in powers of two.
    u64 size, blk;
    string_size_units units;
    const char *want;
  } cases[] = {
      {2048, 512, STRING_UNITS_2, "1.00 MiB"},
      {1, 1, STRING_UNITS_2, "1.00 B"},
      {999999, 1, STRING_UNITS_10, "1000 kB"},  // the rounding carry keeps the unit
      {12345, 0, STRING_UNITS_10, "0 B"},
      {0, 512, STRING_UNITS_2, "0 B"},
      {1000, 1, STRING_UNITS_10, "1.00 kB"},
      {1536, 1, STRING_UNITS_2, "1.50 KiB"},
      {123456789, 1, STRING_UNITS_10, "123 MB"},
      {15, 1, STRING_UNITS_10, "15.0 B"},
      {3907029168ULL, 512, STRING_UNITS_10, "2.00 TB"},
      {3907029168ULL, 512, STRING_UNITS_2, "1.82 TiB"},
      {~0ULL, ~0ULL, STRING_UNITS_10, "UNK"},  // beyond the last unit
  };
  for (auto &c : cases) {
    char buf[32];
    string_get_size(c.size, c.blk, c.units, buf, sizeof buf);
    // For a size beyond the last unit only the marker is required, so the digits printed before it
    // are left open.
    if (std::string(c.want) == "UNK")
      EXPECT_NE(std::string(buf).find("UNK"), std::string::npos) << buf;
    else
      EXPECT_STREQ(buf, c.want) << c.size << " x " << c.blk;
  }
  char small[4];
  string_get_size(2048, 512, STRING_UNITS_2, small, sizeof small);
  // A four-byte buffer keeps the first three characters of "1.00 MiB" and a terminator.
  EXPECT_STREQ(small, "1.0");
}

TEST(StringHelpers, Unescape) {
  struct {
    const char *in;
    unsigned flags;
    // A std::string can hold an embedded zero byte, which the "\\0" case produces and a C string
    // comparison would cut off.
    std::string want;
  } cases[] = {
      {"a\\tb\\x41\\101", UNESCAPE_ANY, "a\tbAA"},
      {"a\\tb\\x41\\101", 0, "a\\tb\\x41\\101"},
      {"\\n\\r\\v\\f", UNESCAPE_SPACE, "\n\r\v\f"},
      {"\\n\\x4", UNESCAPE_OCTAL, "\\n\\x4"},
      {"\\777", UNESCAPE_OCTAL,
       "\077"
       "7"},  // stays within a byte
      {"\\0", UNESCAPE_OCTAL, std::string("\0", 1)},
      {"\\xg", UNESCAPE_HEX, "\\xg"},  // 'x' needs a digit
      {"\\x4g", UNESCAPE_HEX, "\x04g"},
      {"\\\"\\\\\\a\\e", UNESCAPE_SPECIAL, "\"\\\a\x1b"},
      {"tail\\", UNESCAPE_ANY, "tail\\"},
  };
  for (auto &c : cases) {
    // string_unescape gets a writable copy with its terminator, since the table entries are string
    // literals.
    std::vector<char> src(c.in, c.in + strlen(c.in) + 1);
    char dst[64];
    int n = string_unescape(src.data(), dst, sizeof dst, c.flags);
    // The returned count excludes the terminator and gives the length to compare. In the "\\777"
    // case, three octal digits would make 511, so only \77, which is 63, is taken and the last 7
    // stays as text.
    EXPECT_EQ(std::string(dst, (size_t)n), c.want) << c.in;
    EXPECT_EQ(dst[n], '\0');
  }
  char src[] = "abcdef";
  char dst[4] = {'x', 'x', 'x', 'x'};
  // A size of 1 leaves room for the terminator alone, so nothing is converted; size 4 below gives
  // three characters and the terminator.
  EXPECT_EQ(string_unescape(src, dst, 1, UNESCAPE_ANY), 0);
  EXPECT_EQ(dst[0], '\0');
  EXPECT_EQ(dst[1], 'x');
  EXPECT_EQ(string_unescape(src, dst, 4, UNESCAPE_ANY), 3);
  EXPECT_STREQ(dst, "abc");
  dst[0] = 'x';
  EXPECT_EQ(string_unescape(src, dst, 0, UNESCAPE_ANY), 0);
  EXPECT_EQ(dst[0], 'x');  // no room at all: nothing written
}

std::string escape(const std::string &in, unsigned flags, const char *only = nullptr) {
  char out[256];
  // The returned length is used directly to build the string, so the escaped text must fit in out.
  // An input byte takes up to four characters here, which limits inputs to 64 bytes.
  int n = string_escape_mem(in.data(), in.size(), out, sizeof out, flags, only);
  return std::string(out, (size_t)n);
}

TEST(StringHelpers, EscapeMem) {
  const std::string nul("\0", 1);
  EXPECT_EQ(escape(nul, ESCAPE_OCTAL), "\\000");
  EXPECT_EQ(escape(nul, ESCAPE_NULL), "\\0");
  EXPECT_EQ(escape(nul, ESCAPE_HEX), "\\x00");
  EXPECT_EQ(escape("\n", ESCAPE_SPACE), "\\n");
  EXPECT_EQ(escape("\n", ESCAPE_SPECIAL), "\n");  // no enabled class takes it
  EXPECT_EQ(escape("\\\a\x1b", ESCAPE_SPECIAL), "\\\\\\a\\e");
  EXPECT_EQ(escape("a\tb", ESCAPE_ANY_NP), "a\\tb");
  // Classes are tried in a fixed order: the tab becomes \t through the space class, and octal then
  // takes the letters, 'a' being 0x61 or 141 in octal.
  EXPECT_EQ(escape("a\tb", ESCAPE_ANY), "\\141\\t\\142");  // octal takes what space leaves
  EXPECT_EQ(escape("a\tb", ESCAPE_OCTAL), "\\141\\011\\142");
  // ESCAPE_NP exempts printable characters from the other classes, so only the tab is converted.
  EXPECT_EQ(escape("a\tb", ESCAPE_OCTAL | ESCAPE_NP), "a\\011b");
  EXPECT_EQ(escape("\xff\x01", ESCAPE_HEX | ESCAPE_NP), "\xff\\x01");  // Latin-1 is printable
  // Only the given set is escaped.
  EXPECT_EQ(escape("a b\tc", ESCAPE_OCTAL, " \t"), "a\\040b\\011c");
  EXPECT_EQ(escape("a b", ESCAPE_OCTAL, ""), "\\141\\040\\142");

  // A short destination holds a truncated result; the full length comes back.
  char two[3] = {'#', '#', '#'};
  // The full result would be two pairs, four characters. Only two are stored, without a
  // terminator, and two[2] lies outside the given size to show any further write.
  EXPECT_EQ(string_escape_mem("\n\n", 2, two, 2, ESCAPE_SPACE, nullptr), 4);
  EXPECT_EQ(two[0], '\\');
  EXPECT_EQ(two[1], 'n');
  EXPECT_EQ(two[2], '#');
  // A null destination of size 0 only measures: three bytes at four octal characters each make 12.
  EXPECT_EQ(string_escape_mem("abc", 3, nullptr, 0, ESCAPE_OCTAL, nullptr), 12);
}

TEST(Hex, Conversions) {
  const char digits[] = "0123456789abcdefABCDEF";
  // The upper-case digits start at index 16 and repeat the values from 10, hence i - 6: 'A' at 16
  // gives 10 and 'F' at 21 gives 15.
  for (int i = 0; digits[i]; i++) EXPECT_EQ(hex_to_bin(digits[i]), i < 16 ? i : i - 6) << digits[i];
  // 0xc1 and 0xe1 are 'A' and 'a' with the top bit set, so they catch a conversion that masks bits
  // before checking the range.
  for (char c : {'g', 'G', ' ', '\0', (char)0xc1, (char)0xe1}) EXPECT_EQ(hex_to_bin(c), -1) << (int)c;

  u8 out[4] = {0xee, 0xee, 0xee, 0xee};
  // The count is in output bytes, so 3 consumes six digits, and either letter case is accepted.
  EXPECT_EQ(hex2bin(out, "00fFa5", 3), 0);
  EXPECT_EQ(out[0], 0x00);
  EXPECT_EQ(out[1], 0xff);
  EXPECT_EQ(out[2], 0xa5);
  EXPECT_EQ(hex2bin(out, "0g", 1), -1);
  // The terminator stops it before the byte after it is read.
  char odd[2] = {'a', '\0'};
  EXPECT_EQ(hex2bin(out, odd, 1), -1);

  const u8 bytes[] = {0x01, 0xab, 0xff};
  char hex[7] = {};
  // The returned pointer is just past the last digit. The array starts zeroed, so hex[6] ends the
  // string for the next check without relying on bin2hex to write it.
  EXPECT_EQ(bin2hex(hex, bytes, 3), hex + 6);
  EXPECT_STREQ(hex, "01abff");
}

TEST(Hex, MacAddresses) {
  u8 mac[6] = {9, 9, 9, 9, 9, 9};
  EXPECT_FALSE(mac_pton("00:11:22:33:44:5", mac));
  EXPECT_FALSE(mac_pton("00-11-22-33-44-55", mac));
  EXPECT_FALSE(mac_pton("00:11:22:33:44:5g", mac));
  // The third address is wrong only in its last character, yet the first byte still holds 9, so
  // nothing may be stored there before the whole text has been validated.
  EXPECT_EQ(mac[0], 9);
  // Only the first 17 characters form the address, and text after them is accepted.
  EXPECT_TRUE(mac_pton("00:1a:B2:33:44:ff trailing", mac));
  const u8 want[6] = {0x00, 0x1a, 0xb2, 0x33, 0x44, 0xff};
  for (int i = 0; i < 6; i++) EXPECT_EQ(mac[i], want[i]);
}

std::string group_hex(const u8 *p, int size) {
  // Sixteen digits for the widest group plus a terminator fit in 20 bytes. The value is read in
  // machine order, so on a little-endian host the bytes 41 00 print as 0041.
  char b[20];
  if (size == 2)
    snprintf(b, sizeof b, "%04x", get_unaligned_cpu16(p));
  else if (size == 4)
    snprintf(b, sizeof b, "%08x", get_unaligned_cpu32(p));
  else
    snprintf(b, sizeof b, "%016llx", (unsigned long long)get_unaligned_cpu64(p));
  return b;
}

TEST(HexDump, OneLine) {
  u8 data[32];
  for (int i = 0; i < 32; i++) data[i] = (u8)(0x41 + i);
  // A zero and 0x80 are not printable and must show as dots in the text column.
  data[1] = 0x00;
  data[2] = 0x80;
  char line[200];

  int n = hex_dump_to_buffer(data, 16, 16, 1, line, sizeof line, true);
  EXPECT_STREQ(line, "41 00 80 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  A..DEFGHIJKLMNOP");
  // Sixteen bytes take 16 * 3 - 1 = 47 characters of hex, then two spaces and 16 text characters
  // make 65.
  EXPECT_EQ(n, 65);
  EXPECT_EQ(hex_dump_to_buffer(data, 3, 16, 1, line, sizeof line, false), 8);
  EXPECT_STREQ(line, "41 00 80");
  // Lengths beyond the row are cut; odd row sizes become 16.
  EXPECT_EQ(hex_dump_to_buffer(data, 32, 20, 1, line, sizeof line, false), 47);

  // Group sizes that do not divide the length, or are not 1/2/4/8, fall back to bytes.
  hex_dump_to_buffer(data, 8, 16, 3, line, sizeof line, false);
  EXPECT_STREQ(line, "41 00 80 44 45 46 47 48");
  // Six bytes are not a multiple of the group size 4, so the line falls back to single bytes.
  hex_dump_to_buffer(data, 6, 16, 4, line, sizeof line, false);
  EXPECT_STREQ(line, "41 00 80 44 45 46");

  // Wider groups are read in machine order.
  for (int g : {2, 4, 8}) {
    hex_dump_to_buffer(data, 16, 16, g, line, sizeof line, false);
    std::string want;
    for (int i = 0; i < 16; i += g) want += (i ? " " : "") + group_hex(data + i, g);
    EXPECT_EQ(line, want) << g;
  }
  // The terms are 64 hex digits, one space for each of the four groups, one more space before the
  // text, and 32 text characters: 101 in total.
  EXPECT_EQ(hex_dump_to_buffer(data, 32, 32, 8, line, sizeof line, true), 32 * 2 + 4 + 1 + 32);

  // Overflow: the line stays terminated and the full length is reported.
  char small[10];
  EXPECT_EQ(hex_dump_to_buffer(data, 16, 16, 1, small, sizeof small, true), 65);
  // Nine characters and the terminator fill the ten bytes, so the cut falls after the third
  // separator.
  EXPECT_STREQ(small, "41 00 80 ");
  EXPECT_EQ(hex_dump_to_buffer(data, 16, 16, 1, small, sizeof small, false), 47);
  // Four groups of eight digits with three separators make 35, although only nine characters can
  // be stored.
  EXPECT_EQ(hex_dump_to_buffer(data, 16, 16, 4, small, sizeof small, false), 35);
  EXPECT_EQ(hex_dump_to_buffer(data, 16, 16, 1, small, 0, false), 47);
  EXPECT_EQ(hex_dump_to_buffer(data, 0, 16, 1, line, sizeof line, true), 0);
  EXPECT_STREQ(line, "");
}

TEST(HexDump, LogLines) {
  u8 data[20];
  for (int i = 0; i < 20; i++) data[i] = (u8)('a' + i);
  host_log_clear();
  // Twenty bytes make a full row and a row of four. The short row is padded so that its text lines
  // up with the row above, and its offset 00000010 is hexadecimal for 16.
  print_hex_dump(KERN_WARNING, "ll header: ", DUMP_PREFIX_OFFSET, 16, 1, data, sizeof data, true);
  EXPECT_EQ(host_log(),
            "ll header: 00000000: 61 62 63 64 65 66 67 68 69 6a 6b 6c 6d 6e 6f 70  abcdefghijklmnop\n"
            "ll header: 00000010: 71 72 73 74                                      qrst\n");
  // The captured log accumulates, so it is cleared before the second dump to keep the first one
  // out of the comparison.
  host_log_clear();
  print_hex_dump_bytes("x ", DUMP_PREFIX_NONE, data, 2);
  EXPECT_EQ(host_log(), "x 61 62                                            ab\n");
}

}  // namespace
