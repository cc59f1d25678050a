// Human-readable sizes, and escaping and unescaping of byte strings.
#pragma once
#include <veska/types.h>

enum string_size_units {
  STRING_UNITS_10,  // kB, MB, ... (powers of 1000)
  STRING_UNITS_2,   // KiB, MiB, ... (powers of 1024)
};

// Writes size * blk_size with three significant digits and its unit, such
// as "1.00 MiB", truncated to len bytes.
void string_get_size(u64 size, u64 blk_size, enum string_size_units units, char *buf, int len);

#define UNESCAPE_SPACE 0x01    // \f \n \r \t \v
#define UNESCAPE_OCTAL 0x02    // \NNN
#define UNESCAPE_HEX 0x04      // \xHH
#define UNESCAPE_SPECIAL 0x08  // \" \\ \a \e
#define UNESCAPE_ANY (UNESCAPE_SPACE | UNESCAPE_OCTAL | UNESCAPE_HEX | UNESCAPE_SPECIAL)

// Unescapes src into dst (size bytes with the terminator, which is always
// written when size > 0; size 0 writes nothing); returns the characters
// written without it.
int string_unescape(char *src, char *dst, size_t size, unsigned int flags);
static inline int string_unescape_any(char *src, char *dst, size_t size) {
  return string_unescape(src, dst, size, UNESCAPE_ANY);
}

#define ESCAPE_SPACE 0x01
#define ESCAPE_SPECIAL 0x02
#define ESCAPE_NULL 0x04
#define ESCAPE_OCTAL 0x08
#define ESCAPE_ANY (ESCAPE_SPACE | ESCAPE_OCTAL | ESCAPE_SPECIAL | ESCAPE_NULL)
#define ESCAPE_NP 0x10  // only non-printable bytes
#define ESCAPE_ANY_NP (ESCAPE_ANY | ESCAPE_NP)
#define ESCAPE_HEX 0x20

// Escapes isz bytes of src into dst, storing only what fits in osz bytes
// (no terminator); returns the length of the complete escaped text. With a
// non-empty `only`, bytes outside that set pass unchanged.
int string_escape_mem(const char *src, size_t isz, char *dst, size_t osz, unsigned int flags,
                      const char *only);
