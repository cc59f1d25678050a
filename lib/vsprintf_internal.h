// Shared between the formatting engine (vsprintf.cpp) and the "%p" printers
// (vsprintf_pointer.cpp); not for use outside lib/.
#pragma once
#include <veska/string.h>
#include <veska/types.h>

// What the decoder found at the current place of the format.
enum format_kind : u8 {
  FMT_LITERAL,    // plain text up to the next '%'
  FMT_WIDTH,      // '*' width: the next int argument
  FMT_PRECISION,  // '*' precision: the next int argument
  FMT_CHAR,
  FMT_STR,
  FMT_PTR,
  FMT_PERCENT,
  FMT_INVALID,
  FMT_LONG_LONG,
  FMT_ULONG,
  FMT_LONG,
  FMT_UBYTE,
  FMT_BYTE,
  FMT_USHORT,
  FMT_SHORT,
  FMT_UINT,
  FMT_INT,
  FMT_SIZE_T,
  FMT_PTRDIFF,
};

enum : u8 {
  FMT_SIGN = 0x01,     // signed conversion
  FMT_LEFT = 0x02,     // left-justify
  FMT_PLUS = 0x04,     // '+' in front of non-negative values
  FMT_SPACE = 0x08,    // ' ' in front of non-negative values
  FMT_ZEROPAD = 0x10,  // pad with '0' instead of ' '
  FMT_SMALL = 0x20,    // lower-case hex digits; OR-ed into each letter
  FMT_SPECIAL = 0x40,  // radix prefix "0" / "0x"
};

inline constexpr u8 FMT_NO_QUALIFIER = 0xff;

// The decoded form of one conversion. Passed by value: every printer may
// adjust its own copy.
struct format_spec {
  u8 kind;
  u8 flags;
  u8 base;
  u8 qualifier;
  s16 field_width;  // -1: not given
  s16 precision;    // -1: not given
};
static_assert(sizeof(format_spec) == 8);

// The output cursor. `pos` counts every character produced, stored or not;
// only positions below `size` are stored, so the would-be length survives
// truncation without ever forming a pointer past the buffer.
struct fmt_out {
  char *buf;
  size_t size;
  size_t pos;
};

static inline void fmt_putc(fmt_out &out, char c) {
  if (out.pos < out.size) out.buf[out.pos] = c;
  out.pos++;
}

// A run of len characters, as len fmt_putc calls would store and count it,
// with the bounds worked out once: literal text and strings are most of
// what is printed.
static inline void fmt_write(fmt_out &out, const char *s, size_t len) {
  size_t pos = out.pos;
  out.pos = pos + len;
  if (pos >= out.size) return;
  size_t n = out.size - pos;
  if (n > len) n = len;
  char *d = out.buf + pos;
  if (n >= 16) {
    memcpy(d, s, n);
    return;
  }
  for (size_t i = 0; i < n; i++) d[i] = s[i];
}

// Hex digits of a printed pointer: eight on the 32-bit kernel, scaled with
// the address width on wider hosts.
inline constexpr int FMT_POINTER_WIDTH = 2 * (int)sizeof(void *);

inline constexpr char fmt_digits_lower[] = "0123456789abcdef";
inline constexpr char fmt_digits_upper[] = "0123456789ABCDEF";

void fmt_number(fmt_out &out, u64 num, format_spec fs);
void fmt_string(fmt_out &out, const char *s, format_spec fs);
// Writes the decimal digits of `num` least significant first; returns the
// position after the last one. `buf` needs room for 20 digits.
char *fmt_put_dec(char *buf, u64 num);

// `fmt` points just past the 'p'; the engine skips the modifier letters.
void fmt_pointer(const char *fmt, fmt_out &out, void *ptr, format_spec fs);
