// The formatting engine behind printf and snprintf. Numbers are converted
// into a small buffer right to left; padding and text go to the sink in
// pieces, so output of any length needs no buffer of its own.
#include <vu/format.h>
#include <vu/string.h>

namespace {

enum : unsigned { LEFT = 1, ZERO = 2, PLUS = 4, SPACE = 8, ALT = 16 };

void pad(fmt_sink *sink, char c, int n, int &total) {
  char chunk[16];
  memset(chunk, c, sizeof chunk);
  for (; n > 0; n -= 16) {
    int k = n < 16 ? n : 16;
    sink->put(sink, chunk, (size_t)k);
    total += k;
  }
}

void emit(fmt_sink *sink, const char *s, size_t n, int &total) {
  if (n) sink->put(sink, s, n);
  total += (int)n;
}

// One field: sign or prefix, zero padding to the precision, the digits;
// the width padding goes before (spaces or zeros) or after (left-aligned).
void field(fmt_sink *sink, const char *prefix, const char *digits, int ndigits, int prec, int width,
           unsigned flags, int &total) {
  int plen = (int)strlen(prefix);
  int zeros = prec > ndigits ? prec - ndigits : 0;
  int len = plen + zeros + ndigits;
  int fill = width > len ? width - len : 0;
  if (!(flags & LEFT) && !((flags & ZERO) && prec < 0)) pad(sink, ' ', fill, total);
  emit(sink, prefix, (size_t)plen, total);
  if (!(flags & LEFT) && (flags & ZERO) && prec < 0) pad(sink, '0', fill, total);
  pad(sink, '0', zeros, total);
  emit(sink, digits, (size_t)ndigits, total);
  if (flags & LEFT) pad(sink, ' ', fill, total);
}

// v / base, returning v % base, with 32-bit divisions only (there is no
// 64-bit division routine to call): base is at most 16, so each partial
// dividend fits in 32 bits.
unsigned divmod_small(unsigned long long *v, unsigned base) {
  unsigned hi = (unsigned)(*v >> 32), lo = (unsigned)*v;
  unsigned qhi = hi / base, r = hi % base;
  unsigned mid = r << 16 | lo >> 16;
  unsigned qmid = mid / base;
  r = mid % base;
  unsigned low = r << 16 | (lo & 0xffff);
  unsigned qlow = low / base;
  *v = (unsigned long long)qhi << 32 | qmid << 16 | qlow;
  return low % base;
}

}  // namespace

int fmt_format(fmt_sink *sink, const char *fmt, va_list ap) {
  int total = 0;
  while (*fmt) {
    const char *start = fmt;
    while (*fmt && *fmt != '%') fmt++;
    emit(sink, start, (size_t)(fmt - start), total);
    if (!*fmt) break;
    const char *directive = fmt++;

    unsigned flags = 0;
    for (;; fmt++) {
      if (*fmt == '-')
        flags |= LEFT;
      else if (*fmt == '0')
        flags |= ZERO;
      else if (*fmt == '+')
        flags |= PLUS;
      else if (*fmt == ' ')
        flags |= SPACE;
      else if (*fmt == '#')
        flags |= ALT;
      else
        break;
    }
    int width = 0;
    if (*fmt == '*') {
      width = va_arg(ap, int);
      if (width < 0) {
        flags |= LEFT;
        width = -width;
      }
      fmt++;
    } else {
      while (*fmt >= '0' && *fmt <= '9') width = width * 10 + (*fmt++ - '0');
    }
    int prec = -1;
    if (*fmt == '.') {
      fmt++;
      prec = 0;
      if (*fmt == '*') {
        prec = va_arg(ap, int);
        fmt++;
      } else {
        while (*fmt >= '0' && *fmt <= '9') prec = prec * 10 + (*fmt++ - '0');
      }
      if (prec < 0) prec = -1;
    }
    int length = 0;  // -2 hh, -1 h, 1 l, 2 ll, 3 z
    if (*fmt == 'h') {
      length = -1;
      if (*++fmt == 'h') length = -2, fmt++;
    } else if (*fmt == 'l') {
      length = 1;
      if (*++fmt == 'l') length = 2, fmt++;
    } else if (*fmt == 'z') {
      length = 3;
      fmt++;
    }

    char conv = *fmt ? *fmt++ : '\0';
    char buf[24];
    switch (conv) {
      case '%':
        emit(sink, "%", 1, total);
        break;
      case 'c': {
        buf[0] = (char)va_arg(ap, int);
        field(sink, "", buf, 1, -1, width, flags & LEFT, total);
        break;
      }
      case 's': {
        const char *s = va_arg(ap, const char *);
        if (!s) s = "(null)";
        int n = (int)(prec >= 0 ? strnlen(s, (size_t)prec) : strlen(s));
        field(sink, "", s, n, -1, width, flags & LEFT, total);
        break;
      }
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'o':
      case 'p': {
        bool is_signed = conv == 'd' || conv == 'i';
        unsigned long long v;
        bool negative = false;
        if (conv == 'p') {
          v = (uintptr_t)va_arg(ap, void *);
          flags |= ALT;
        } else if (is_signed) {
          long long s = length == 2   ? va_arg(ap, long long)
                        : length == 1 ? va_arg(ap, long)
                        : length == 3 ? (long long)va_arg(ap, long)
                                      : (long long)va_arg(ap, int);
          if (length == -1) s = (short)s;
          if (length == -2) s = (signed char)s;
          negative = s < 0;
          v = negative ? 0ull - (unsigned long long)s : (unsigned long long)s;
        } else {
          v = length == 2                  ? va_arg(ap, unsigned long long)
              : length == 1 || length == 3 ? va_arg(ap, unsigned long)
                                           : va_arg(ap, unsigned int);
          if (length == -1) v = (unsigned short)v;
          if (length == -2) v = (unsigned char)v;
        }
        bool nonzero = v != 0;
        unsigned base = conv == 'o' ? 8 : (conv == 'x' || conv == 'X' || conv == 'p') ? 16 : 10;
        const char *digits = conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
        char *p = buf + sizeof buf;
        // Precision 0 prints nothing for the value 0, as C's printf does.
        if (v || prec != 0) do {
            *--p = digits[divmod_small(&v, base)];
          } while (v);
        const char *prefix = negative                         ? "-"
                             : (is_signed && (flags & PLUS))  ? "+"
                             : (is_signed && (flags & SPACE)) ? " "
                                                              : "";
        if ((flags & ALT) && base == 16 && (nonzero || conv == 'p')) prefix = conv == 'X' ? "0X" : "0x";
        if ((flags & ALT) && base == 8 && *p != '0') *--p = '0';
        field(sink, prefix, p, (int)(buf + sizeof buf - p), prec, width, flags, total);
        break;
      }
      default:
        // An unknown conversion is printed as it stands.
        emit(sink, directive, (size_t)(fmt - directive), total);
        break;
    }
  }
  return total;
}
