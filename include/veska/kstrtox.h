// Reading numbers from text.
//
// The kstrto* functions accept exactly one number: an optional sign where the
// type allows it, the digits, and at most one trailing newline. They return
// 0, -EINVAL (22) for anything else (empty text, stray characters, leading
// blanks, a base other than 0 or 2..16) or -ERANGE (34) when the value does
// not fit; the result is written only on success. Base 0 reads "0x" as hex
// and a leading '0' as octal.
//
// The simple_strto* functions parse as far as the digits go, report where
// they stopped, never fail and ignore overflow.
#pragma once
#include <veska/types.h>
#include <stdarg.h>

[[nodiscard]] int kstrtoull(const char *s, unsigned int base, unsigned long long *res);
[[nodiscard]] int kstrtoll(const char *s, unsigned int base, long long *res);
[[nodiscard]] int _kstrtoul(const char *s, unsigned int base, unsigned long *res);
[[nodiscard]] int _kstrtol(const char *s, unsigned int base, long *res);
[[nodiscard]] int kstrtouint(const char *s, unsigned int base, unsigned int *res);
[[nodiscard]] int kstrtoint(const char *s, unsigned int base, int *res);
[[nodiscard]] int kstrtou16(const char *s, unsigned int base, u16 *res);
[[nodiscard]] int kstrtos16(const char *s, unsigned int base, s16 *res);
[[nodiscard]] int kstrtou8(const char *s, unsigned int base, u8 *res);
[[nodiscard]] int kstrtos8(const char *s, unsigned int base, s8 *res);
// "y", "Y", "1", "on" (any case) are true; "n", "N", "0", "off" false; only
// the first one or two characters are looked at.
[[nodiscard]] int kstrtobool(const char *s, bool *res);

// The same over count bytes of user text (image only); -EFAULT when a byte
// cannot be read. Text longer than a number of the type can be is judged
// on its first characters.
[[nodiscard]] int kstrtoull_from_user(u32 s, size_t count, unsigned int base, unsigned long long *res);
[[nodiscard]] int kstrtoll_from_user(u32 s, size_t count, unsigned int base, long long *res);
[[nodiscard]] int kstrtoul_from_user(u32 s, size_t count, unsigned int base, unsigned long *res);
[[nodiscard]] int kstrtol_from_user(u32 s, size_t count, unsigned int base, long *res);
[[nodiscard]] int kstrtouint_from_user(u32 s, size_t count, unsigned int base, unsigned int *res);
[[nodiscard]] int kstrtoint_from_user(u32 s, size_t count, unsigned int base, int *res);
[[nodiscard]] int kstrtou16_from_user(u32 s, size_t count, unsigned int base, u16 *res);
[[nodiscard]] int kstrtos16_from_user(u32 s, size_t count, unsigned int base, s16 *res);
[[nodiscard]] int kstrtou8_from_user(u32 s, size_t count, unsigned int base, u8 *res);
[[nodiscard]] int kstrtos8_from_user(u32 s, size_t count, unsigned int base, s8 *res);
[[nodiscard]] int kstrtobool_from_user(u32 s, size_t count, bool *res);

[[nodiscard]] static inline int kstrtoul(const char *s, unsigned int base, unsigned long *res) {
  return _kstrtoul(s, base, res);
}
[[nodiscard]] static inline int kstrtol(const char *s, unsigned int base, long *res) {
  return _kstrtol(s, base, res);
}

unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base);
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base);
long simple_strtol(const char *cp, char **endp, unsigned int base);
long long simple_strtoll(const char *cp, char **endp, unsigned int base);

// The shared core of every parser above and of sscanf.
//
// Chooses the base for base 0 (16 for "0x" followed by a hex digit, 8 for a
// leading '0', else 10) and skips a "0x" prefix when the base is 16.
const char *parse_integer_radix(const char *s, unsigned int *base);
// Reads the digits of `base` at `s` into *res (wrapping on overflow);
// returns the number of characters read, with PARSE_INTEGER_OVERFLOW set
// when the value did not fit in 64 bits.
#define PARSE_INTEGER_OVERFLOW (1U << 31)
unsigned int parse_integer(const char *s, unsigned int base, unsigned long long *res);

// Formatted input: %d %i %u %o %x %X (with hh, h, l, ll/L, z/Z), %c, %s,
// %n, %% and %*-skipped fields; white space in the format matches any run of
// white space, also none. Returns the number of values stored; stops at the
// first mismatch.
__scanf(2, 0) int vsscanf(const char *buf, const char *fmt, va_list args);
__scanf(2, 3) int sscanf(const char *buf, const char *fmt, ...);
