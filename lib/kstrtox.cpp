// Number parsing: the strict kstrto* family, the lenient simple_strto*
// family, and the radix and digit scanners both share with sscanf.
#include <veska/kstrtox.h>
#include <veska/ctype.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/kernel.h>
#if !defined(VESKA_HOST)
#include <mips/uaccess.h>
#endif

// Turns text into integers in two styles built on the same two scanners. The radix scanner runs
// first, because it replaces base 0 with a real base and steps over a 0x prefix; the digit scanner
// then builds the value and returns a digit count with an overflow flag mixed in. The strict
// number parsers reject leftover text and out-of-range values, and write the result only on
// success. Narrower types go through the 64-bit parsers and are then range-checked. The lenient
// family ignores the overflow flag and reports where the digits stopped.
const char *parse_integer_radix(const char *s, unsigned int *base) {
  if (*base == 0) {
    if (s[0] == '0') {
      // With base 0 the prefix counts only if a hex digit follows: "0x1f" is hexadecimal, while
      // "0xg" is octal 0 with "xg" left over.
      if (_tolower(s[1]) == 'x' && isxdigit(s[2]))
        *base = 16;
      else
        *base = 8;
    } else {
      *base = 10;
    }
  }
  if (*base == 16 && s[0] == '0' && _tolower(s[1]) == 'x') s += 2;
  return s;
}

// Returns the number of digits consumed, with PARSE_INTEGER_OVERFLOW or'ed in if the value did not
// fit, so callers must test or mask the flag before using the count. Zero means no digit was
// found, and *res is then 0.
unsigned int parse_integer(const char *s, unsigned int base, unsigned long long *res) {
  unsigned long long value = 0;
  unsigned int count = 0;
  bool overflow = false;
  for (;; s++) {
    unsigned int digit;
    if (*s >= '0' && *s <= '9')
      digit = (unsigned)(*s - '0');
    else if (_tolower(*s) >= 'a' && _tolower(*s) <= 'f')
      digit = (unsigned)(_tolower(*s) - 'a' + 10);
    else
      break;
    // A digit too large for the base ends the number just as a non-digit does: "128" in base 8
    // stops after "12" and gives 10.
    if (digit >= base) break;
    // Below 2^60 no base up to 16 can overflow in one step, so the
    // division is needed only near the top.
    if (unlikely(value & (~0ULL << 60)) && value > (ULLONG_MAX - digit) / base) overflow = true;
    // After an overflow the value wraps modulo 2^64 but scanning goes on, so the count still
    // covers the whole run of digits.
    value = value * base + digit;
    count++;
  }
  *res = value;
  return overflow ? count | PARSE_INTEGER_OVERFLOW : count;
}

// Digit values go up to 15 and the overflow test assumes no more than 16
// per digit, so only bases 2 to 16 (or 0 for a prefix) are meaningful.
static bool base_ok(unsigned int base) { return base == 0 || (base >= 2 && base <= 16); }

// Takes no sign, which is how kstrtoll rejects "-+5": it strips the minus and calls this directly,
// not kstrtoull.
static int kstrtoull_plain(const char *s, unsigned int base, unsigned long long *res) {
  if (!base_ok(base)) return -EINVAL;
  unsigned long long value;
  s = parse_integer_radix(s, &base);
  unsigned int rv = parse_integer(s, base, &value);
  // Overflow is tested first, while the flag is still in rv; past this point rv is a plain count
  // and can advance s.
  if (rv & PARSE_INTEGER_OVERFLOW) return -ERANGE;
  if (rv == 0) return -EINVAL;
  s += rv;
  // One trailing newline is accepted, as in text written by echo; "12\n" parses, "12\n\n" does
  // not.
  if (*s == '\n') s++;
  if (*s) return -EINVAL;
  *res = value;
  return 0;
}

int kstrtoull(const char *s, unsigned int base, unsigned long long *res) {
  if (s[0] == '+') s++;
  return kstrtoull_plain(s, base, res);
}

int kstrtoll(const char *s, unsigned int base, long long *res) {
  unsigned long long tmp;
  if (s[0] == '-') {
    RETURN_IF_ERR(kstrtoull_plain(s + 1, base, &tmp));
    // Down to -2^63: the negation of anything larger comes out positive.
    if ((long long)-tmp > 0) return -ERANGE;
    *res = (long long)-tmp;
  } else {
    RETURN_IF_ERR(kstrtoull(s, base, &tmp));
    // A value of 2^63 or more turns negative in the cast, which marks it as too large for the
    // positive side.
    if ((long long)tmp < 0) return -ERANGE;
    *res = (long long)tmp;
  }
  return 0;
}

template <typename T>
static int kstrto_unsigned(const char *s, unsigned int base, T *res) {
  unsigned long long tmp;
  RETURN_IF_ERR(kstrtoull(s, base, &tmp));
  // The value fits only if it survives the round trip through T: for u8, 256 becomes 0 and
  // differs, so -ERANGE.
  if (tmp != (T)tmp) return -ERANGE;
  *res = (T)tmp;
  return 0;
}

template <typename T>
static int kstrto_signed(const char *s, unsigned int base, T *res) {
  long long tmp;
  RETURN_IF_ERR(kstrtoll(s, base, &tmp));
  // The narrowed value is sign-extended for the comparison, so for s8 -128 passes, while 128
  // becomes -128 and is rejected.
  if (tmp != (T)tmp) return -ERANGE;
  *res = (T)tmp;
  return 0;
}

int _kstrtoul(const char *s, unsigned int base, unsigned long *res) { return kstrto_unsigned(s, base, res); }
int _kstrtol(const char *s, unsigned int base, long *res) { return kstrto_signed(s, base, res); }
int kstrtouint(const char *s, unsigned int base, unsigned int *res) { return kstrto_unsigned(s, base, res); }
int kstrtoint(const char *s, unsigned int base, int *res) { return kstrto_signed(s, base, res); }
int kstrtou16(const char *s, unsigned int base, u16 *res) { return kstrto_unsigned(s, base, res); }
int kstrtos16(const char *s, unsigned int base, s16 *res) { return kstrto_signed(s, base, res); }
int kstrtou8(const char *s, unsigned int base, u8 *res) { return kstrto_unsigned(s, base, res); }
int kstrtos8(const char *s, unsigned int base, s8 *res) { return kstrto_signed(s, base, res); }

// Decides on the first character, or the first two for on and off, and ignores the rest: "yes" and
// "1x" are both true. *res is untouched on -EINVAL.
int kstrtobool(const char *s, bool *res) {
  if (!s) return -EINVAL;
  switch (s[0]) {
    case 'y':
    case 'Y':
    case '1':
      *res = true;
      return 0;
    case 'n':
    case 'N':
    case '0':
      *res = false;
      return 0;
    case 'o':
    case 'O':
      // A lone "o" reads the terminator here, matches no case and ends in -EINVAL.
      switch (s[1]) {
        case 'n':
        case 'N':
          *res = true;
          return 0;
        case 'f':
        case 'F':
          *res = false;
          return 0;
      }
      break;
  }
  return -EINVAL;
}

// Has no error return: an overflowing number comes back modulo 2^64, and text without digits gives
// 0. No sign or leading space is skipped.
unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base) {
  unsigned long long result;
  cp = parse_integer_radix(cp, &base);
  unsigned int rv = parse_integer(cp, base, &result);
  // The flag must be masked off, or an overflowing number would push cp far beyond its digits.
  cp += rv & ~PARSE_INTEGER_OVERFLOW;
  if (endp) *endp = (char *)cp;
  return result;
}

unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base) {
  return (unsigned long)simple_strtoull(cp, endp, base);
}

long simple_strtol(const char *cp, char **endp, unsigned int base) {
  // The negation is done in unsigned arithmetic, where wrapping is defined, before the cast to
  // signed.
  if (*cp == '-') return (long)-simple_strtoul(cp + 1, endp, base);
  return (long)simple_strtoul(cp, endp, base);
}

long long simple_strtoll(const char *cp, char **endp, unsigned int base) {
  if (*cp == '-') return (long long)-simple_strtoull(cp + 1, endp, base);
  return (long long)simple_strtoull(cp, endp, base);
}

#if !defined(VESKA_HOST)
// ---------------------------------------------------------------------------
// The same parsers over user text: the count is cut to what a number of the
// type can take (sign, every binary digit, a newline), the text copied and
// terminated, then parsed.

namespace {

template <unsigned Room, typename F>
int from_user(u32 s, size_t count, F parse) {
  char buf[Room];
  count = min(count, sizeof buf - 1);
  if (copy_from_user(buf, s, (u32)count)) return -EFAULT;
  // The parsers read up to a terminator, which the copied bytes need not contain. The index is in
  // bounds since count is at most Room - 1; a count of 0 leaves an empty string, which they refuse
  // with -EINVAL.
  buf[count] = '\0';
  return parse(buf);
}

}  // namespace

int kstrtoull_from_user(u32 s, size_t count, unsigned int base, unsigned long long *res) {
  return from_user<66>(s, count, [&](const char *b) { return kstrtoull(b, base, res); });
}
int kstrtoll_from_user(u32 s, size_t count, unsigned int base, long long *res) {
  return from_user<66>(s, count, [&](const char *b) { return kstrtoll(b, base, res); });
}
int kstrtoul_from_user(u32 s, size_t count, unsigned int base, unsigned long *res) {
  return from_user<34>(s, count, [&](const char *b) { return kstrtoul(b, base, res); });
}
int kstrtol_from_user(u32 s, size_t count, unsigned int base, long *res) {
  return from_user<34>(s, count, [&](const char *b) { return kstrtol(b, base, res); });
}
int kstrtouint_from_user(u32 s, size_t count, unsigned int base, unsigned int *res) {
  return from_user<34>(s, count, [&](const char *b) { return kstrtouint(b, base, res); });
}
int kstrtoint_from_user(u32 s, size_t count, unsigned int base, int *res) {
  return from_user<34>(s, count, [&](const char *b) { return kstrtoint(b, base, res); });
}
int kstrtou16_from_user(u32 s, size_t count, unsigned int base, u16 *res) {
  return from_user<18>(s, count, [&](const char *b) { return kstrtou16(b, base, res); });
}
int kstrtos16_from_user(u32 s, size_t count, unsigned int base, s16 *res) {
  return from_user<18>(s, count, [&](const char *b) { return kstrtos16(b, base, res); });
}
int kstrtou8_from_user(u32 s, size_t count, unsigned int base, u8 *res) {
  return from_user<10>(s, count, [&](const char *b) { return kstrtou8(b, base, res); });
}
int kstrtos8_from_user(u32 s, size_t count, unsigned int base, s8 *res) {
  return from_user<10>(s, count, [&](const char *b) { return kstrtos8(b, base, res); });
}
int kstrtobool_from_user(u32 s, size_t count, bool *res) {
  return from_user<3>(s, count, [&](const char *b) { return kstrtobool(b, res); });
}
#endif
