// Formatted input over a NUL-terminated text. The scan never looks past the
// terminator: every step checks for it before it advances.
#include <veska/kstrtox.h>
#include <veska/ctype.h>
#include <veska/div64.h>
#include <veska/kernel.h>
#include <veska/string.h>

// Advances the caller's pointer past the digits. The sum is cut to 16 bits and reread as signed:
// 40000 comes back as -25536, which vsscanf refuses along with 0.
static s16 skip_atoi(const char **s) {
  unsigned i = 0;
  while (isdigit(**s)) i = i * 10 + (unsigned)(*(*s)++ - '0');
  return (s16)(u16)i;
}

// Returns how many conversions were stored; "%n", "%%" and skipped "%*" fields don't count.
// Running out of input is no separate error: an empty text gives 0.
int vsscanf(const char *buf, const char *fmt, va_list args) {
  const char *str = buf;
  int num = 0;

  while (*fmt) {
    // White space in the format matches any amount of white space in the
    // input, none included.
    if (isspace(*fmt)) {
      fmt = skip_spaces(++fmt);
      str = skip_spaces(str);
    }

    // Anything that is not a conversion must match exactly.
    if (*fmt != '%' && *fmt) {
      // *fmt is non-zero here, so a text that has ended compares unequal and the loop is left
      // before the advanced str is read again.
      if (*fmt++ != *str++) break;
      continue;
    }
    if (!*fmt) break;
    ++fmt;

    // "%*": skip the field, in the format and the input up to white space.
    if (*fmt == '*') {
      // No argument is consumed: "%*d %d" on "12 34" stores only 34 and returns 1.
      if (!*str) break;
      while (!isspace(*fmt) && *fmt != '%' && *fmt) fmt++;
      while (!isspace(*str) && *str) str++;
      continue;
    }

    s16 field_width = -1;
    if (isdigit(*fmt)) {
      field_width = skip_atoi(&fmt);
      if (field_width <= 0) break;
    }

    // 0xff means none. Doubled letters fold into one capital, so "ll" and "L" are the same case
    // below.
    u8 qualifier = 0xff;
    if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'z' || *fmt == 'Z') {
      qualifier = (u8)*fmt++;
      if (qualifier == 'h' && *fmt == 'h') {
        qualifier = 'H';
        fmt++;
      } else if (qualifier == 'l' && *fmt == 'l') {
        qualifier = 'L';
        fmt++;
      }
    }

    if (!*fmt) break;
    // Handled ahead of the end-of-input test, so the offset is stored even when the whole text has
    // been consumed.
    if (*fmt == 'n') {
      *va_arg(args, int *) = (int)(str - buf);
      ++fmt;
      continue;
    }
    if (!*str) break;

    unsigned int base = 10;
    bool is_sign = false;
    switch (*fmt++) {
      case 'c': {
        char *s = va_arg(args, char *);
        // Leading white space is kept and no terminator is written. "%4c" on "ab" stores two
        // characters and still counts.
        if (field_width == -1) field_width = 1;
        do {
          *s++ = *str++;
        } while (--field_width > 0 && *str);
        num++;
        continue;
      }
      case 's': {
        char *s = va_arg(args, char *);
        // Without a width the caller's buffer is bounded only by this cap; with one it needs width
        // + 1 bytes.
        if (field_width == -1) field_width = S16_MAX;
        str = skip_spaces(str);
        while (*str && !isspace(*str) && field_width--) *s++ = *str++;
        *s = '\0';
        num++;
        continue;
      }
      case 'o':
        base = 8;
        break;
      case 'x':
      case 'X':
        base = 16;
        break;
      case 'i':
        base = 0;
        is_sign = true;
        break;
      case 'd':
        is_sign = true;
        break;
      case 'u':
        break;
      case '%':
        if (*str++ != '%') return num;
        continue;
      default:
        return num;
    }

    str = skip_spaces(str);
    // Checked up front so that text without a number ends the scan with nothing stored. After a
    // '-' the next character decides.
    char digit = *str;
    if (is_sign && digit == '-') digit = str[1];
    if (!digit || (base == 16 && !isxdigit(digit)) || (base == 10 && !isdigit(digit)) ||
        (base == 8 && (!isdigit(digit) || digit > '7')) || (base == 0 && !isdigit(digit)))
      break;

    // One 64-bit value for both kinds: signed results are kept
    // sign-extended and converted back when stored.
    char *next;
    u64 val;
    if (is_sign)
      val = (u64)(qualifier != 'L' ? (s64)simple_strtol(str, &next, base)
                                   : (s64)simple_strtoll(str, &next, base));
    else
      val = qualifier != 'L' ? (u64)simple_strtoul(str, &next, base) : simple_strtoull(str, &next, base);

    // A width shorter than the number: drop the excess digits again.
    if (field_width > 0 && next - str > field_width) {
      // Base 0 must become the actual radix first, since it is the divisor below.
      if (base == 0) parse_integer_radix(str, &base);
      // "%2d" on "1234" parses 1234, divides twice to get 12, and leaves next at "34". A minus
      // sign uses up one place of the width.
      while (next - str > field_width) {
        if (is_sign)
          val = (u64)div_s64((s64)val, (s32)base);
        else
          val = div_u64(val, base);
        --next;
      }
    }

    // The qualifier picks the pointer type taken from args; narrower types keep the low bits, so
    // "%hhu" on "300" stores 44.
    switch (qualifier) {
      case 'H':
        if (is_sign)
          *va_arg(args, signed char *) = (signed char)val;
        else
          *va_arg(args, unsigned char *) = (unsigned char)val;
        break;
      case 'h':
        if (is_sign)
          *va_arg(args, short *) = (short)val;
        else
          *va_arg(args, unsigned short *) = (unsigned short)val;
        break;
      case 'l':
        if (is_sign)
          *va_arg(args, long *) = (long)val;
        else
          *va_arg(args, unsigned long *) = (unsigned long)val;
        break;
      case 'L':
        if (is_sign)
          *va_arg(args, long long *) = (long long)val;
        else
          *va_arg(args, unsigned long long *) = val;
        break;
      case 'z':
      case 'Z':
        *va_arg(args, size_t *) = (size_t)val;
        break;
      default:
        if (is_sign)
          *va_arg(args, int *) = (int)val;
        else
          *va_arg(args, unsigned int *) = (unsigned int)val;
        break;
    }
    num++;
    str = next;
  }
  return num;
}

int sscanf(const char *buf, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = vsscanf(buf, fmt, args);
  va_end(args);
  return n;
}
