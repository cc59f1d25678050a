// Hexadecimal conversion and hex dumps for the log.
#pragma once
#include <veska/types.h>

extern const char hex_asc[];        // "0123456789abcdef"
extern const char hex_asc_upper[];  // "0123456789ABCDEF"
static inline char hex_asc_lo(u8 x) { return hex_asc[x & 0x0f]; }
static inline char hex_asc_hi(u8 x) { return hex_asc[(x & 0xf0) >> 4]; }
static inline char hex_asc_upper_lo(u8 x) { return hex_asc_upper[x & 0x0f]; }
static inline char hex_asc_upper_hi(u8 x) { return hex_asc_upper[(x & 0xf0) >> 4]; }
static inline char *hex_byte_pack(char *buf, u8 byte) {
  *buf++ = hex_asc_hi(byte);
  *buf++ = hex_asc_lo(byte);
  return buf;
}
static inline char *hex_byte_pack_upper(char *buf, u8 byte) {
  *buf++ = hex_asc_upper_hi(byte);
  *buf++ = hex_asc_upper_lo(byte);
  return buf;
}

// 0-15 for a hex digit of either case, else -1.
int hex_to_bin(char ch);
// Decodes count bytes from 2 * count hex digits: 0, or -1 at the first
// character that is not a hex digit (nothing is read beyond it).
[[nodiscard]] int hex2bin(u8 *dst, const char *src, size_t count);
// Two lower-case hex digits per byte, no terminator; returns the end.
char *bin2hex(char *dst, const void *src, size_t count);

// True, storing the address, when s starts with six two-digit hex bytes
// separated by ':'; the output is untouched otherwise.
bool mac_pton(const char *s, u8 *mac);

enum {
  DUMP_PREFIX_NONE,
  DUMP_PREFIX_ADDRESS,
  DUMP_PREFIX_OFFSET,
};

// One row of at most rowsize (16 or 32) bytes in groups of groupsize (1, 2,
// 4 or 8, read in machine order) and optionally their ASCII. Returns the
// length written, or on overflow the length the line would need.
int hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
                       size_t linebuflen, bool ascii);
// One log line per row, prefixed by `level` and `prefix_str`, then the
// row's address or offset as prefix_type says.
void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize, int groupsize,
                    const void *buf, size_t len, bool ascii);
void print_hex_dump_bytes(const char *prefix_str, int prefix_type, const void *buf, size_t len);
