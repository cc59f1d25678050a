// Human-readable sizes and byte-string escaping.
#include <veska/string_helpers.h>
#include <veska/ctype.h>
#include <veska/div64.h>
#include <veska/hexdump.h>
#include <veska/kernel.h>
#include <veska/sprintf.h>
#include <veska/string.h>

// Formats a block count times a block size as text with a unit, and turns bytes into backslash
// escapes and back. string_unescape and string_escape_mem walk their input and offer it to small
// helpers, chosen by flag bits; a helper that returns false has left the shared cursors alone, so
// the next can try. The unescape side stops at its size limit and terminates the result, while the
// escape side keeps counting past the end and adds no terminator.
void string_get_size(u64 size, u64 blk_size, enum string_size_units units, char *buf, int len) {
  static const char *const units_10[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
  static const char *const units_2[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
  static const unsigned int rounding[] = {500, 50, 5};
  const char *const *names = units == STRING_UNITS_2 ? units_2 : units_10;
  const u32 divisor = units == STRING_UNITS_2 ? 1024 : 1000;
  unsigned int i = 0;
  u32 remainder = 0;
  char frac[8] = "";

  // A zero must skip the block below: sf_cap would stay 0 and its loop would not end. The text is
  // then "0 B".
  if (blk_size == 0) size = 0;
  if (size != 0) {
    // Bring both factors below 2^32 so their product cannot overflow.
    while (blk_size >> 32) {
      do_div(blk_size, divisor);
      i++;
    }
    while (size >> 32) {
      do_div(size, divisor);
      i++;
    }
    size *= blk_size;
    while (size >= divisor) {
      remainder = do_div(size, divisor);
      i++;
    }
    // Fraction digits that keep three significant digits in all.
    unsigned int j = 0;
    for (u32 sf_cap = (u32)size; sf_cap * 10 < 1000; j++) sf_cap *= 10;
    if (units == STRING_UNITS_2) remainder = remainder * 1000 / 1024;
    remainder += rounding[j];
    // Rounding can carry: 1999 bytes in decimal units give 1 and 999, j is 2, and 999 + 5 = 1004
    // turns into 2.00 kB.
    if (remainder >= 1000) {
      remainder -= 1000;
      size += 1;
    }
    if (j) {
      // Three digits are printed, then cut to j: 1536 bytes in binary units leave 512, scaled to
      // 500 and rounded to 505, so .505 becomes .50.
      snprintf(frac, sizeof frac, ".%03u", remainder);
      frac[j + 1] = '\0';
    }
  }
  // Two huge factors can push i past the last unit; both tables have nine entries, so one bound
  // serves.
  const char *unit = i < ARRAY_SIZE(units_2) ? names[i] : "UNK";
  snprintf(buf, len > 0 ? (size_t)len : 0, "%u%s %s", (u32)size, frac, unit);
}

namespace {

bool unescape_space(char **src, char **dst) {
  char c;
  switch (**src) {
    case 'n':
      c = '\n';
      break;
    case 'r':
      c = '\r';
      break;
    case 't':
      c = '\t';
      break;
    case 'v':
      c = '\v';
      break;
    case 'f':
      c = '\f';
      break;
    default:
      return false;
  }
  *(*dst)++ = c;
  (*src)++;
  return true;
}

// Up to three octal digits, taking another only while the value is below 32
// so it stays within a byte.
bool unescape_octal(char **src, char **dst) {
  // q runs ahead so that *src moves only on success. For 777 the value goes 7, 63 and stops,
  // leaving the last 7 as plain text.
  char *q = *src;
  if (!isodigit(*q)) return false;
  u8 num = (u8)(*q++ & 7);
  while (num < 32 && isodigit(*q) && q - *src < 3) num = (u8)((num << 3) + (*q++ & 7));
  *(*dst)++ = (char)num;
  *src = q;
  return true;
}

bool unescape_hex(char **src, char **dst) {
  char *q = *src;
  if (*q++ != 'x') return false;
  int digit = hex_to_bin(*q);
  if (digit < 0) return false;
  q++;
  u8 num = (u8)digit;
  digit = hex_to_bin(*q);
  if (digit >= 0) {
    q++;
    num = (u8)((num << 4) | digit);
  }
  *(*dst)++ = (char)num;
  *src = q;
  return true;
}

bool unescape_special(char **src, char **dst) {
  char c;
  switch (**src) {
    case '"':
      c = '"';
      break;
    case '\\':
      c = '\\';
      break;
    case 'a':
      c = '\a';
      break;
    case 'e':
      c = 27;
      break;
    default:
      return false;
  }
  *(*dst)++ = c;
  (*src)++;
  return true;
}

// The cursor advances even when nothing is stored, which is how string_escape_mem learns the full
// length.
inline void put(char **p, char *end, char c) {
  if (*p < end) **p = c;
  (*p)++;
}

bool escape_space(unsigned char c, char **p, char *end) {
  char to;
  switch (c) {
    case '\n':
      to = 'n';
      break;
    case '\r':
      to = 'r';
      break;
    case '\t':
      to = 't';
      break;
    case '\v':
      to = 'v';
      break;
    case '\f':
      to = 'f';
      break;
    default:
      return false;
  }
  put(p, end, '\\');
  put(p, end, to);
  return true;
}

bool escape_special(unsigned char c, char **p, char *end) {
  char to;
  switch (c) {
    case '\\':
      to = '\\';
      break;
    case '\a':
      to = 'a';
      break;
    case 27:
      to = 'e';
      break;
    default:
      return false;
  }
  put(p, end, '\\');
  put(p, end, to);
  return true;
}

bool escape_null(unsigned char c, char **p, char *end) {
  if (c) return false;
  put(p, end, '\\');
  put(p, end, '0');
  return true;
}

// The width is fixed at three digits, 10 becoming \012, so unescape_octal does not take in a digit
// that follows.
void escape_octal(unsigned char c, char **p, char *end) {
  put(p, end, '\\');
  put(p, end, (char)('0' + (c >> 6)));
  put(p, end, (char)('0' + ((c >> 3) & 7)));
  put(p, end, (char)('0' + (c & 7)));
}

void escape_hex(unsigned char c, char **p, char *end) {
  put(p, end, '\\');
  put(p, end, 'x');
  put(p, end, hex_asc_hi(c));
  put(p, end, hex_asc_lo(c));
}

}  // namespace

// dst may equal src: each stored byte uses up at least one source byte, so out never overtakes
// src.
int string_unescape(char *src, char *dst, size_t size, unsigned int flags) {
  if (size == 0) return 0;
  char *out = dst;
  // `size` counts the room left including the terminator's byte.
  while (*src && --size) {
    // An escape is charged two bytes because an unknown one is copied whole, backslash included.
    // Without that room, or at the end of the text, the backslash is copied as it is.
    if (src[0] == '\\' && src[1] != '\0' && size > 1) {
      src++;
      size--;
      if ((flags & UNESCAPE_SPACE) && unescape_space(&src, &out)) continue;
      if ((flags & UNESCAPE_OCTAL) && unescape_octal(&src, &out)) continue;
      if ((flags & UNESCAPE_HEX) && unescape_hex(&src, &out)) continue;
      if ((flags & UNESCAPE_SPECIAL) && unescape_special(&src, &out)) continue;
      *out++ = '\\';
    }
    *out++ = *src++;
  }
  *out = '\0';
  return (int)(out - dst);
}

int string_escape_mem(const char *src, size_t isz, char *dst, size_t osz, unsigned int flags,
                      const char *only) {
  char *p = dst;
  char *end = dst + osz;
  size_t only_len = only ? strlen(only) : 0;
  while (isz--) {
    unsigned char c = (unsigned char)*src++;
    // A byte must pass both filters: with ESCAPE_NP a printable one stays raw even if `only` lists
    // it. An empty `only` counts as none.
    bool candidate = !((flags & ESCAPE_NP) && isprint(c)) && !(only_len && !memchr(only, c, only_len));
    if (candidate) {
      if ((flags & ESCAPE_SPACE) && escape_space(c, &p, end)) continue;
      if ((flags & ESCAPE_SPECIAL) && escape_special(c, &p, end)) continue;
      if ((flags & ESCAPE_NULL) && escape_null(c, &p, end)) continue;
      // Octal takes every byte that gets here, so ESCAPE_HEX has no effect when both flags are
      // set.
      if (flags & ESCAPE_OCTAL) {
        escape_octal(c, &p, end);
        continue;
      }
      if (flags & ESCAPE_HEX) {
        escape_hex(c, &p, end);
        continue;
      }
    }
    put(&p, end, (char)c);
  }
  // A result above osz means the output was cut, perhaps inside an escape.
  return (int)(p - dst);
}
