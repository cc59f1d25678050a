// The formatting engine behind printk, object names and every /proc and /sys
// text: vsnprintf and its front ends. It stores only inside the caller's
// buffer and always reports the length the whole text would have had.
#include <veska/sprintf.h>
#include <veska/bug.h>
#include <veska/ctype.h>
#include <veska/kernel.h>
#include <veska/slab.h>
#include <veska/string.h>

#include "vsprintf_internal.h"

// The hundred two-digit pairs "00" to "99", units digit first: decimal
// digits are produced least significant first and reversed on output.
// Built at compile time so the table is plain read-only data.
namespace {
struct decpair_table {
  char pairs[200];
  constexpr decpair_table() : pairs() {
    for (int n = 0; n < 100; n++) {
      pairs[2 * n] = (char)('0' + n % 10);
      pairs[2 * n + 1] = (char)('0' + n / 10);
    }
  }
};
constexpr decpair_table dec_table;
}  // namespace

static __always_inline void put_pair(char *buf, unsigned n) {
  buf[0] = dec_table.pairs[2 * n];
  buf[1] = dec_table.pairs[2 * n + 1];
}

// 0 <= r < 10^8: two digits per step without a division instruction.
static char *put_dec_trunc8(char *buf, unsigned r) {
  unsigned q;
  if (r < 100) goto out_r;
  q = (unsigned)((r * (u64)0x28F5C29) >> 32);  // r / 100 for r < 2^30
  put_pair(buf, r - 100 * q);
  buf += 2;
  if (q < 100) goto out_q;
  r = (unsigned)((q * (u64)0x28F5C29) >> 32);
  put_pair(buf, q - 100 * r);
  buf += 2;
  if (r < 100) goto out_r;
  q = (r * 5243) >> 19;  // r / 100 for r < 10^4
  put_pair(buf, r - 100 * q);
  buf += 2;
out_q:
  r = q;
out_r:
  put_pair(buf, r);
  return buf + (r < 10 ? 1 : 2);
}

// 0 <= r < 10^4: exactly four digits.
static void put_dec_full4(char *buf, unsigned r) {
  unsigned q = (r * 5243) >> 19;
  put_pair(buf, r - 100 * q);
  put_pair(buf + 2, q);
}

// Emits x mod 10^4 as four digits and returns x / 10^4.
static unsigned put_dec_helper4(char *buf, unsigned x) {
  unsigned q = (unsigned)((x * (u64)0x346DC5D7) >> 43);
  put_dec_full4(buf, x - q * 10000);
  return q;
}

// Values of 10^8 and above are cut into four 16-bit words and converted in
// base 10^4, using 2^16 = 6'5536, 2^32 = 42'9496'7296 and
// 2^48 = 281'4749'7671'0656, so only 32x32->64 multiplications are needed.
char *fmt_put_dec(char *buf, u64 n) {
  if (n < 100000000) return put_dec_trunc8(buf, (unsigned)n);

  unsigned d0 = (unsigned)n & 0xffff;
  unsigned d1 = ((unsigned)n >> 16);
  unsigned h = (unsigned)(n >> 32);
  unsigned d2 = h & 0xffff;
  unsigned d3 = h >> 16;

  unsigned q = 656 * d3 + 7296 * d2 + 5536 * d1 + d0;
  q = put_dec_helper4(buf, q);
  q += 7671 * d3 + 9496 * d2 + 6 * d1;
  q = put_dec_helper4(buf + 4, q);
  q += 4749 * d3 + 42 * d2;
  q = put_dec_helper4(buf + 8, q);
  q += 281 * d3;
  buf += 12;
  if (q)
    buf = put_dec_trunc8(buf, q);
  else
    while (buf[-1] == '0') --buf;
  return buf;
}

// The number of decimal digits of v, 1 to 10.
static __always_inline unsigned dec_digits32(u32 v) {
  if (v < 100000) return v < 100 ? (v < 10 ? 1 : 2) : v < 10000 ? (v < 1000 ? 3 : 4) : 5;
  return v < 10000000 ? (v < 1000000 ? 6 : 7) : v < 1000000000 ? (v < 100000000 ? 8 : 9) : 10;
}

// Values that fit 32 bits (most of what /proc shows) are written most
// significant digit first, straight to their places: the value is cut into
// groups of four digits by exact reciprocal multiplications, each group
// into two pairs, and a group's four characters leave as one word. The
// pairs "00" to "99" here are numbers with the tens digit in the high byte.
namespace {
struct decpair16_table {
  u16 pairs[100];
  constexpr decpair16_table() : pairs() {
    for (int n = 0; n < 100; n++) pairs[n] = (u16)(('0' + n / 10) << 8 | ('0' + n % 10));
  }
};
constexpr decpair16_table dec_pairs16;

// The constants the digit code multiplies by, each loaded once into a
// register: known to the compiler, a multiplication by 100 would become
// five shifts and additions.
struct dec_consts {
  const u16 *pairs;
  unsigned k100, k5243, k10000;
};

__always_inline dec_consts dec_consts_load() {
  dec_consts c = {dec_pairs16.pairs, 100, 5243, 10000};
  hide_value(c.pairs);
  hide_value(c.k100);
  hide_value(c.k5243);
  hide_value(c.k10000);
  return c;
}

__always_inline void dec_store2(char *p, unsigned pair) {
  p[0] = (char)(pair >> 8);
  p[1] = (char)pair;
}

// Four characters at p, whatever its alignment: the word's high byte first.
__always_inline void dec_store4(char *p, u32 w) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  w = __builtin_bswap32(w);
#endif
  __builtin_memcpy(p, &w, 4);
}

// r < 10^4 as four digits, leading zeros included.
__always_inline u32 dec_word4(const dec_consts &c, unsigned r) {
  unsigned hi = (r * c.k5243) >> 19;  // r / 100 for r < 10^4
  return (u32)c.pairs[hi] << 16 | c.pairs[r - hi * c.k100];
}

// r < 10^4 without leading zeros; returns the end.
__always_inline char *dec_put_upto4(const dec_consts &c, char *p, unsigned r) {
  if (r < 100) {
    if (r < 10) {
      *p = (char)('0' + r);
      return p + 1;
    }
    dec_store2(p, c.pairs[r]);
    return p + 2;
  }
  unsigned hi = (r * c.k5243) >> 19;
  hide_value(hi);  // tested as it is, not as the product before the shift
  unsigned lo = c.pairs[r - hi * c.k100];
  if (hi < 10) {
    p[0] = (char)('0' + hi);
    dec_store2(p + 1, lo);
    return p + 3;
  }
  dec_store4(p, (u32)c.pairs[hi] << 16 | lo);
  return p + 4;
}

// v / 10^4 for every 32-bit v.
__always_inline u32 dec_div10000(u32 v) { return (u32)((v * (u64)0xD1B71759u) >> 45); }
}  // namespace

char *decimal_put32(char *p, u32 v) {
  const dec_consts c = dec_consts_load();
  if (v < c.k10000) return dec_put_upto4(c, p, v);
  u32 a = dec_div10000(v);
  unsigned lo = v - a * c.k10000;
  if (a < c.k10000) {
    p = dec_put_upto4(c, p, a);
  } else {
    // Nine or ten digits: one or two, then two groups of four.
    u32 b = dec_div10000(a);
    unsigned mid = a - b * c.k10000;
    if (b < 10) {
      *p++ = (char)('0' + b);
    } else {
      dec_store2(p, c.pairs[b]);
      p += 2;
    }
    dec_store4(p, dec_word4(c, mid));
    p += 4;
  }
  dec_store4(p, dec_word4(c, lo));
  return p + 4;
}

// Out of line, so that the 32-bit paths that call it stay leaf functions.
static noinline int dec_put64(char *buf, u64 value) {
  char tmp[24];
  int len = (int)(fmt_put_dec(tmp, value) - tmp);
  for (int i = 0; i < len; i++) buf[i] = tmp[len - 1 - i];
  return len;
}

int u64_to_decimal(char *buf, size_t size, u64 value) {
  if (value >> 32) {
    char tmp[24];
    if (size >= 20) return dec_put64(buf, value);
    int len = dec_put64(tmp, value);
    if ((size_t)len > size) return 0;
    memcpy(buf, tmp, (size_t)len);
    return len;
  }
  unsigned len = dec_digits32((u32)value);
  if (len > size) return 0;
  decimal_put32(buf, (u32)value);
  return (int)len;
}

char *decimal_put64(char *buf, u64 value) { return buf + dec_put64(buf, value); }

void fmt_number(fmt_out &out, u64 num, format_spec fs) {
  char tmp[24];
  const char locase = (char)(fs.flags & FMT_SMALL);
  const bool need_pfx = (fs.flags & FMT_SPECIAL) && fs.base != 10;
  const bool is_zero = num == 0;
  int field_width = fs.field_width;
  int precision = fs.precision;
  char sign = 0;

  if (fs.flags & FMT_LEFT) fs.flags &= ~FMT_ZEROPAD;
  if (fs.flags & FMT_SIGN) {
    if ((s64)num < 0) {
      sign = '-';
      num = -num;
      field_width--;
    } else if (fs.flags & FMT_PLUS) {
      sign = '+';
      field_width--;
    } else if (fs.flags & FMT_SPACE) {
      sign = ' ';
      field_width--;
    }
  }
  if (need_pfx) {
    if (fs.base == 16)
      field_width -= 2;
    else if (!is_zero)
      field_width--;
  }

  int i = 0;
  if (num < fs.base) {
    tmp[i++] = (char)(fmt_digits_upper[num] | locase);
  } else if (fs.base != 10) {
    const unsigned mask = fs.base - 1u;
    const int shift = fs.base == 16 ? 4 : 3;
    do {
      tmp[i++] = (char)(fmt_digits_upper[(unsigned)num & mask] | locase);
      num >>= shift;
    } while (num);
  } else {
    i = (int)(fmt_put_dec(tmp, num) - tmp);
  }

  // The precision is a minimum digit count: 100 with "%2d" is "100".
  if (i > precision) precision = i;
  field_width -= precision;
  if (!(fs.flags & (FMT_ZEROPAD | FMT_LEFT)))
    while (--field_width >= 0) fmt_putc(out, ' ');
  if (sign) fmt_putc(out, sign);
  if (need_pfx) {
    if (fs.base == 16 || !is_zero) fmt_putc(out, '0');
    if (fs.base == 16) fmt_putc(out, (char)('X' | locase));
  }
  if (!(fs.flags & FMT_LEFT)) {
    const char c = (fs.flags & FMT_ZEROPAD) ? '0' : ' ';
    while (--field_width >= 0) fmt_putc(out, c);
  }
  while (i <= --precision) fmt_putc(out, '0');
  while (--i >= 0) fmt_putc(out, tmp[i]);
  while (--field_width >= 0) fmt_putc(out, ' ');
}

// A decimal conversion without flags, width or precision, most of what is
// printed: the sign and the digits as fmt_number writes them, without its
// padding and prefix steps.
static inline void fmt_decimal_plain(fmt_out &out, u64 num, bool is_signed) {
  char tmp[24];
  char *p = tmp;
  if (is_signed && (s64)num < 0) {
    *p++ = '-';
    num = -num;
  }
  p = (num >> 32) ? decimal_put64(p, num) : decimal_put32(p, (u32)num);
  fmt_write(out, tmp, (size_t)(p - tmp));
}

void fmt_string(fmt_out &out, const char *s, format_spec fs) {
  // The first page is never mapped: a small value is a NULL pointer plus an
  // offset, not a string.
  if ((uintptr_t)s < 4096) s = "(null)";
  int len = 0;
  if (fs.precision < 0)
    while (s[len]) len++;
  else
    while (len < fs.precision && s[len]) len++;
  int width = fs.field_width;
  if (!(fs.flags & FMT_LEFT))
    while (len < width--) fmt_putc(out, ' ');
  fmt_write(out, s, (size_t)len);
  while (len < width--) fmt_putc(out, ' ');
}

// Decimal digits of a width or precision, narrowed to 16 bits as the format_spec
// fields are; unsigned arithmetic keeps absurd digit runs well defined.
static s16 skip_atoi(const char **s) {
  unsigned i = 0;
  while (isdigit(**s)) i = i * 10 + (unsigned)(*(*s)++ - '0');
  return (s16)(u16)i;
}

// Decodes one conversion (or one run of literal text) starting at `fmt`
// into `fs`; returns the number of format characters consumed. A '*' width
// or precision returns early with FMT_WIDTH / FMT_PRECISION: the caller
// stores the argument in `fs` and calls again at the place after the '*'.
static int format_decode(const char *fmt, format_spec *fs) {
  const char *start = fmt;

  if (fs->kind == FMT_WIDTH) {
    if (fs->field_width < 0) {
      fs->field_width = (s16)-fs->field_width;
      fs->flags |= FMT_LEFT;
    }
    fs->kind = FMT_LITERAL;
    goto precision;
  }
  if (fs->kind == FMT_PRECISION) {
    if (fs->precision < 0) fs->precision = 0;
    fs->kind = FMT_LITERAL;
    goto qualifier;
  }

  fs->kind = FMT_LITERAL;
  while (*fmt && *fmt != '%') fmt++;
  if (fmt != start || !*fmt) return (int)(fmt - start);

  // A bare "%s", "%d" or "%u", most of what is formatted, decodes as the
  // full walk below would: no flags, width, precision or qualifier.
  if (fmt[1] == 's' || fmt[1] == 'd' || fmt[1] == 'u') {
    fs->flags = fmt[1] == 'd' ? FMT_SIGN : 0;
    fs->field_width = -1;
    fs->precision = -1;
    fs->qualifier = FMT_NO_QUALIFIER;
    fs->base = 10;
    fs->kind = fmt[1] == 's' ? FMT_STR : fmt[1] == 'd' ? FMT_INT : FMT_UINT;
    return 2;
  }

  fs->flags = 0;
  for (;;) {
    ++fmt;  // the first pass skips the '%'
    if (*fmt == '-')
      fs->flags |= FMT_LEFT;
    else if (*fmt == '+')
      fs->flags |= FMT_PLUS;
    else if (*fmt == ' ')
      fs->flags |= FMT_SPACE;
    else if (*fmt == '#')
      fs->flags |= FMT_SPECIAL;
    else if (*fmt == '0')
      fs->flags |= FMT_ZEROPAD;
    else
      break;
  }

  fs->field_width = -1;
  if (isdigit(*fmt)) {
    fs->field_width = skip_atoi(&fmt);
  } else if (*fmt == '*') {
    fs->kind = FMT_WIDTH;
    return (int)(++fmt - start);
  }

precision:
  fs->precision = -1;
  if (*fmt == '.') {
    ++fmt;
    if (isdigit(*fmt)) {
      fs->precision = skip_atoi(&fmt);
      if (fs->precision < 0) fs->precision = 0;
    } else if (*fmt == '*') {
      fs->kind = FMT_PRECISION;
      return (int)(++fmt - start);
    }
  }

qualifier:
  fs->qualifier = FMT_NO_QUALIFIER;
  if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'z' || *fmt == 'Z' || *fmt == 't') {
    fs->qualifier = (u8)*fmt++;
    if (fs->qualifier == 'l' && *fmt == 'l') {
      fs->qualifier = 'L';
      ++fmt;
    } else if (fs->qualifier == 'h' && *fmt == 'h') {
      fs->qualifier = 'H';
      ++fmt;
    }
  }

  fs->base = 10;
  switch (*fmt) {
    case 'c':
      fs->kind = FMT_CHAR;
      return (int)(++fmt - start);
    case 's':
      fs->kind = FMT_STR;
      return (int)(++fmt - start);
    case 'p':
      fs->kind = FMT_PTR;
      return (int)(++fmt - start);
    case '%':
      fs->kind = FMT_PERCENT;
      return (int)(++fmt - start);
    case 'o':
      fs->base = 8;
      break;
    case 'x':
      fs->flags |= FMT_SMALL;
      fs->base = 16;
      break;
    case 'X':
      fs->base = 16;
      break;
    case 'd':
    case 'i':
      fs->flags |= FMT_SIGN;
      break;
    case 'u':
      break;
    default:
      // "%n" would let a format write memory; it is refused like any other
      // unknown conversion.
      WARN_ONCE(true, "Please remove unsupported %%%c in format string\n", *fmt);
      fs->kind = FMT_INVALID;
      return (int)(fmt - start);
  }

  const bool sign = fs->flags & FMT_SIGN;
  switch (fs->qualifier) {
    case 'L':
      fs->kind = FMT_LONG_LONG;
      break;
    case 'l':
      fs->kind = sign ? FMT_LONG : FMT_ULONG;
      break;
    case 'z':
    case 'Z':
      fs->kind = FMT_SIZE_T;
      break;
    case 't':
      fs->kind = FMT_PTRDIFF;
      break;
    case 'H':
      fs->kind = sign ? FMT_BYTE : FMT_UBYTE;
      break;
    case 'h':
      fs->kind = sign ? FMT_SHORT : FMT_USHORT;
      break;
    default:
      fs->kind = sign ? FMT_INT : FMT_UINT;
      break;
  }
  return (int)(++fmt - start);
}

int vsnprintf(char *buf, size_t size, const char *fmt, va_list args) {
  if (WARN_ON_ONCE(size > (size_t)INT_MAX)) return 0;

  fmt_out out = {buf, size, 0};
  // A buffer that reaches the top of the address space ends there.
  if ((uintptr_t)buf + size < (uintptr_t)buf) out.size = UINTPTR_MAX - (uintptr_t)buf;

  format_spec fs = {};
  while (*fmt) {
    if (*fmt != '%' && fs.kind != FMT_WIDTH && fs.kind != FMT_PRECISION) {
      // Literal text is copied while it is scanned for the next '%'.
      size_t pos = out.pos;
      const size_t size = out.size;
      char *const d = out.buf;
      char c = *fmt;
      do {
        if (pos < size) d[pos] = c;
        pos++;
        c = *++fmt;
      } while (c && c != '%');
      out.pos = pos;
      fs.kind = FMT_LITERAL;
      continue;
    }
    const char *old_fmt = fmt;
    int read = format_decode(fmt, &fs);
    fmt += read;

    switch (fs.kind) {
      case FMT_LITERAL:
        fmt_write(out, old_fmt, (size_t)read);
        break;
      case FMT_WIDTH:
        fs.field_width = (s16)va_arg(args, int);
        break;
      case FMT_PRECISION:
        fs.precision = (s16)va_arg(args, int);
        break;
      case FMT_CHAR: {
        int width = fs.field_width;
        if (!(fs.flags & FMT_LEFT))
          while (--width > 0) fmt_putc(out, ' ');
        fmt_putc(out, (char)(unsigned char)va_arg(args, int));
        while (--width > 0) fmt_putc(out, ' ');
        break;
      }
      case FMT_STR:
        fmt_string(out, va_arg(args, const char *), fs);
        break;
      case FMT_PTR:
        fmt_pointer(fmt, out, va_arg(args, void *), fs);
        while (isalnum(*fmt)) fmt++;
        break;
      case FMT_PERCENT:
        fmt_putc(out, '%');
        break;
      case FMT_INVALID:
        goto out;
      default: {
        u64 num;
        switch (fs.kind) {
          case FMT_LONG_LONG:
            num = (u64)va_arg(args, long long);
            break;
          case FMT_ULONG:
            num = va_arg(args, unsigned long);
            break;
          case FMT_LONG:
            num = (u64)(s64)va_arg(args, long);
            break;
          case FMT_SIZE_T:
            if (fs.flags & FMT_SIGN)
              num = (u64)(s64)(ssize_t)va_arg(args, size_t);
            else
              num = va_arg(args, size_t);
            break;
          case FMT_PTRDIFF:
            num = (u64)(s64)va_arg(args, ptrdiff_t);
            break;
          case FMT_UBYTE:
            num = (unsigned char)va_arg(args, int);
            break;
          case FMT_BYTE:
            num = (u64)(s64)(signed char)va_arg(args, int);
            break;
          case FMT_USHORT:
            num = (unsigned short)va_arg(args, int);
            break;
          case FMT_SHORT:
            num = (u64)(s64)(short)va_arg(args, int);
            break;
          case FMT_INT:
            num = (u64)(s64)va_arg(args, int);
            break;
          default:
            num = va_arg(args, unsigned int);
            break;
        }
        if (fs.base == 10 && !(fs.flags & ~FMT_SIGN) && fs.field_width < 0 && fs.precision < 0)
          fmt_decimal_plain(out, num, fs.flags & FMT_SIGN);
        else
          fmt_number(out, num, fs);
        break;
      }
    }
  }

out:
  if (out.size > 0) {
    if (out.pos < out.size)
      out.buf[out.pos] = '\0';
    else
      out.buf[out.size - 1] = '\0';
  }
  return (int)out.pos;
}

int snprintf(char *buf, size_t size, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = vsnprintf(buf, size, fmt, args);
  va_end(args);
  return n;
}

int snprintf_name_number(char *buf, size_t size, const char *name, int number) {
  // The formatter's "(null)" for a pointer into the first page, and its
  // room for a buffer that reaches the top of the address space.
  if ((uintptr_t)name < 4096 || (uintptr_t)buf + size < (uintptr_t)buf || size > (size_t)INT_MAX)
    return snprintf(buf, size, "%s%d", name, number);
  char digits[12];
  char *d = digits;
  u32 magnitude = (u32)number;
  if (number < 0) {
    *d++ = '-';
    magnitude = 0u - magnitude;
  }
  d = decimal_put32(d, magnitude);
  const size_t ndigits = (size_t)(d - digits);
  size_t pos = 0;
  for (; name[pos]; pos++)
    if (pos < size) buf[pos] = name[pos];
  for (size_t i = 0; i < ndigits; i++, pos++)
    if (pos < size) buf[pos] = digits[i];
  if (size) buf[pos < size ? pos : size - 1] = '\0';
  return (int)pos;
}

int vscnprintf(char *buf, size_t size, const char *fmt, va_list args) {
  int n = vsnprintf(buf, size, fmt, args);
  if (likely((size_t)n < size)) return n;
  return size != 0 ? (int)(size - 1) : 0;
}

int scnprintf(char *buf, size_t size, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = vscnprintf(buf, size, fmt, args);
  va_end(args);
  return n;
}

int vsprintf(char *buf, const char *fmt, va_list args) { return vsnprintf(buf, INT_MAX, fmt, args); }

int sprintf(char *buf, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = vsnprintf(buf, INT_MAX, fmt, args);
  va_end(args);
  return n;
}

char *kvasprintf(gfp_t gfp, const char *fmt, va_list args) {
  va_list measure;
  va_copy(measure, args);
  int len = vsnprintf(nullptr, 0, fmt, measure);
  va_end(measure);

  char *p = (char *)kmalloc((size_t)len + 1, gfp);
  if (!p) return nullptr;
  vsnprintf(p, (size_t)len + 1, fmt, args);
  return p;
}

char *kasprintf(gfp_t gfp, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  char *p = kvasprintf(gfp, fmt, args);
  va_end(args);
  return p;
}

const char *kvasprintf_const(gfp_t gfp, const char *fmt, va_list args) {
  bool has_conversion = false;
  for (const char *c = fmt; *c; c++)
    if (*c == '%') {
      has_conversion = true;
      break;
    }
  if (!has_conversion) return kstrdup_const(fmt, gfp);
  if (fmt[0] == '%' && fmt[1] == 's' && fmt[2] == '\0') {
    va_list copy;
    va_copy(copy, args);
    const char *s = va_arg(copy, const char *);
    va_end(copy);
    return kstrdup_const(s, gfp);
  }
  return kvasprintf(gfp, fmt, args);
}
