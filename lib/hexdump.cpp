// Hexadecimal conversion and hex dumps.
#include <veska/hexdump.h>
#include <veska/byteorder.h>
#include <veska/ctype.h>
#include <veska/printk.h>
#include <veska/sprintf.h>
#include <veska/string.h>

// Converts between bytes and hex text and prints memory as rows of hex, optionally with a
// character column. Parsing rests on hex_to_bin, whose negative result marks a bad digit. For
// dumps, print_hex_dump cuts the area into rows, has hex_dump_to_buffer format each into a stack
// buffer, and sends the line to printk with the chosen prefix.
constinit const char hex_asc[] = "0123456789abcdef";
constinit const char hex_asc_upper[] = "0123456789ABCDEF";

int hex_to_bin(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  unsigned char c = tolower(ch);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// count is in output bytes, so src supplies twice as many digits. A terminator is no digit and
// ends the loop before anything behind it is read. On failure the bytes already converted stay in
// dst.
int hex2bin(u8 *dst, const char *src, size_t count) {
  while (count--) {
    int hi = hex_to_bin(*src++);
    if (hi < 0) return -1;
    int lo = hex_to_bin(*src++);
    if (lo < 0) return -1;
    *dst++ = (u8)((hi << 4) | lo);
  }
  return 0;
}

// Returns the position after the last digit and adds no terminator itself, so the caller can go on
// appending.
char *bin2hex(char *dst, const void *src, size_t count) {
  const u8 *p = (const u8 *)src;
  while (count--) dst = hex_byte_pack(dst, *p++);
  return dst;
}

bool mac_pton(const char *s, u8 *mac) {
  const size_t maclen = 3 * 6 - 1;
  // Six digit pairs and five colons make 17 characters; text after them is ignored.
  if (strnlen(s, maclen) < maclen) return false;
  for (int i = 0; i < 6; i++) {
    if (!isxdigit(s[i * 3]) || !isxdigit(s[i * 3 + 1])) return false;
    if (i != 5 && s[i * 3 + 2] != ':') return false;
  }
  // Written only after the whole string has passed, so a failure leaves mac untouched.
  for (int i = 0; i < 6; i++) mac[i] = (u8)((hex_to_bin(s[i * 3]) << 4) | hex_to_bin(s[i * 3 + 1]));
  return true;
}

int hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
                       size_t linebuflen, bool ascii) {
  const u8 *ptr = (const u8 *)buf;
  if (rowsize != 16 && rowsize != 32) rowsize = 16;
  if (len > (size_t)rowsize) len = (size_t)rowsize;
  if (groupsize != 1 && groupsize != 2 && groupsize != 4 && groupsize != 8) groupsize = 1;
  if (len % (size_t)groupsize) groupsize = 1;  // no mixed group sizes
  size_t ngroups = len / (size_t)groupsize;
  // Two blanks part the widest hex area from the characters: 16 bytes in groups of 4 fill 35
  // columns, and this gives 37.
  size_t ascii_column = (size_t)(rowsize * 2 + rowsize / groupsize + 1);
  size_t lx = 0;

  // The length the whole line would have had.
  auto needed = [&]() -> int {
    return ascii ? (int)(ascii_column + len) : (int)((size_t)(groupsize * 2 + 1) * ngroups) - 1;
  };
  // Terminates what was written so far and reports the full length.
  auto overflow = [&]() -> int {
    linebuf[lx] = '\0';
    return needed();
  };

  // With no room at all, even the terminator that overflow writes would land outside the buffer.
  if (!linebuflen) return needed();
  if (len) {
    if (groupsize > 1) {
      for (size_t j = 0; j < ngroups; j++) {
        const u8 *g = ptr + j * (size_t)groupsize;
        const char *sep = j ? " " : "";
        int ret;
        if (groupsize == 8)
          ret = snprintf(linebuf + lx, linebuflen - lx, "%s%16.16llx", sep,
                         (unsigned long long)get_unaligned_cpu64(g));
        else if (groupsize == 4)
          ret = snprintf(linebuf + lx, linebuflen - lx, "%s%8.8x", sep, get_unaligned_cpu32(g));
        else
          ret = snprintf(linebuf + lx, linebuflen - lx, "%s%4.4x", sep, get_unaligned_cpu16(g));
        if (ret < 0 || (size_t)ret >= linebuflen - lx) return needed();  // snprintf terminated it
        lx += (size_t)ret;
      }
    } else {
      for (size_t j = 0; j < len; j++) {
        // Two means one character plus the terminator, which keeps linebuf[lx] in bounds for
        // overflow.
        if (linebuflen < lx + 2) return overflow();
        linebuf[lx++] = hex_asc_hi(ptr[j]);
        if (linebuflen < lx + 2) return overflow();
        linebuf[lx++] = hex_asc_lo(ptr[j]);
        if (linebuflen < lx + 2) return overflow();
        linebuf[lx++] = ' ';
      }
      lx--;  // no blank after the last byte
    }
    if (ascii) {
      while (lx < ascii_column) {
        if (linebuflen < lx + 2) return overflow();
        linebuf[lx++] = ' ';
      }
      for (size_t j = 0; j < len; j++) {
        if (linebuflen < lx + 2) return overflow();
        u8 ch = ptr[j];
        linebuf[lx++] = isascii(ch) && isprint(ch) ? (char)ch : '.';
      }
    }
  }
  linebuf[lx] = '\0';
  return (int)lx;
}

void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize, int groupsize,
                    const void *buf, size_t len, bool ascii) {
  const u8 *ptr = (const u8 *)buf;
  // The longest line, 32 single bytes with characters, needs 97 + 32 + 1 = 130.
  char linebuf[32 * 3 + 2 + 32 + 1];
  // Must match the correction in hex_dump_to_buffer, or the loop's step would differ from the
  // bytes shown per row.
  if (rowsize != 16 && rowsize != 32) rowsize = 16;
  for (size_t i = 0; i < len; i += (size_t)rowsize) {
    // A short last row may fall back to single bytes: 20 bytes in groups of 8 leave a row of 4.
    size_t linelen = len - i < (size_t)rowsize ? len - i : (size_t)rowsize;
    hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, linebuf, sizeof linebuf, ascii);
    switch (prefix_type) {
      case DUMP_PREFIX_ADDRESS:
        printk("%s%s%p: %s\n", level, prefix_str, (const void *)(ptr + i), linebuf);
        break;
      case DUMP_PREFIX_OFFSET:
        printk("%s%s%.8x: %s\n", level, prefix_str, (unsigned int)i, linebuf);
        break;
      default:
        printk("%s%s%s\n", level, prefix_str, linebuf);
        break;
    }
  }
}

void print_hex_dump_bytes(const char *prefix_str, int prefix_type, const void *buf, size_t len) {
  print_hex_dump(KERN_DEBUG, prefix_str, prefix_type, 16, 1, buf, len, true);
}
