// The "%p" printers: a pointer argument followed by letters that choose how
// the object it points at is shown. The engine skips the letters and digits
// after the 'p' once the printer returns, so modifiers never reach the text.
//
// Printers that compose a text first build it in a small scratch buffer,
// bounded like the caller's buffer, and then hand it to the string printer
// so the conversion's width and precision apply to the whole text.
#include <veska/sprintf.h>
#include <veska/bitops.h>
#include <veska/byteorder.h>
#include <veska/ctype.h>
#include <veska/ioport.h>
#include <veska/kernel.h>
#include <veska/preempt.h>
#include <veska/string_helpers.h>

#include "vsprintf_internal.h"

int kptr_restrict;

namespace {

template <size_t N>
struct scratch {
  char text[N];
  fmt_out out{text, N - 1, 0};
  const char *str() {
    text[out.pos < N - 1 ? out.pos : N - 1] = '\0';
    return text;
  }
};

// Addresses at or below 16 are NULL plus a small offset: never a buffer.
inline bool zero_or_null(const void *p) { return (uintptr_t)p <= 16; }

inline void put_hex_byte(fmt_out &out, u8 byte, bool upper = false) {
  const char *digits = upper ? fmt_digits_upper : fmt_digits_lower;
  fmt_putc(out, digits[byte >> 4]);
  fmt_putc(out, digits[byte & 0xf]);
}

void put_str(fmt_out &out, const char *s) {
  while (*s) fmt_putc(out, *s++);
}

constexpr format_spec make_spec(u8 flags, u8 base, s16 width, s16 precision) {
  return format_spec{FMT_UINT, flags, base, FMT_NO_QUALIFIER, width, precision};
}

}  // namespace

static void plain_pointer(fmt_out &out, const void *ptr, format_spec fs) {
  fs.flags |= FMT_SMALL;
  if (fs.field_width == -1) {
    fs.field_width = FMT_POINTER_WIDTH;
    fs.flags |= FMT_ZEROPAD;
  }
  // All the address digits show, also inside a wider field: "%10p" is two
  // spaces and eight digits.
  if (fs.precision == -1) fs.precision = FMT_POINTER_WIDTH;
  fs.base = 16;
  fmt_number(out, (uintptr_t)ptr, fs);
}

// No symbol table is kept, so a code address prints as its number.
// Modules would add their name and core area here once they can be loaded.
static void code_address(fmt_out &out, void *ptr, format_spec fs, const char *fmt) {
  uintptr_t addr = (uintptr_t)ptr;
  if (fmt[1] == 'R') addr &= ~(uintptr_t)1;
  scratch<223> sym;  // room for a module suffix as well
  put_str(sym.out, "0x");
  fmt_number(sym.out, addr, make_spec(FMT_SMALL, 16, -1, -1));
  fmt_string(out, sym.str(), fs);
}

static void resource_string(fmt_out &out, const resource *res, format_spec fs, const char *fmt) {
  static constexpr format_spec io_spec = make_spec(FMT_SPECIAL | FMT_SMALL | FMT_ZEROPAD, 16, 6, -1);
  static constexpr format_spec mem_spec = make_spec(FMT_SPECIAL | FMT_SMALL | FMT_ZEROPAD, 16, 10, -1);
  static constexpr format_spec dec_spec = make_spec(0, 10, 0, -1);
  static constexpr format_spec bus_spec = make_spec(FMT_SMALL | FMT_ZEROPAD, 16, 2, -1);
  static constexpr format_spec flag_spec = make_spec(FMT_SPECIAL | FMT_SMALL, 16, 0, -1);

  // Two numbers of "0x" + hex digits + 2, and the longest decoded tail.
  constexpr size_t num_room = 2 * sizeof(resource_size_t) + 4;
  scratch<2 * num_room + sizeof("[mem - 64bit pref window disabled]")> sym;
  static_assert(sizeof(resource_size_t) != 4 || sizeof(sym.text) == 59);

  bool decode = fmt[0] == 'R';
  const format_spec *num_spec;
  fmt_putc(sym.out, '[');
  if (res->flags & IORESOURCE_IO) {
    put_str(sym.out, "io  ");
    num_spec = &io_spec;
  } else if (res->flags & IORESOURCE_MEM) {
    put_str(sym.out, "mem ");
    num_spec = &mem_spec;
  } else if (res->flags & IORESOURCE_IRQ) {
    put_str(sym.out, "irq ");
    num_spec = &dec_spec;
  } else if (res->flags & IORESOURCE_DMA) {
    put_str(sym.out, "dma ");
    num_spec = &dec_spec;
  } else if (res->flags & IORESOURCE_BUS) {
    put_str(sym.out, "bus ");
    num_spec = &bus_spec;
  } else {
    put_str(sym.out, "??? ");
    num_spec = &mem_spec;
    decode = false;
  }

  if (decode && (res->flags & IORESOURCE_UNSET)) {
    put_str(sym.out, "size ");
    fmt_number(sym.out, resource_size(res), *num_spec);
  } else {
    fmt_number(sym.out, res->start, *num_spec);
    if (res->start != res->end) {
      fmt_putc(sym.out, '-');
      fmt_number(sym.out, res->end, *num_spec);
    }
  }
  if (decode) {
    if (res->flags & IORESOURCE_MEM_64) put_str(sym.out, " 64bit");
    if (res->flags & IORESOURCE_PREFETCH) put_str(sym.out, " pref");
    if (res->flags & IORESOURCE_WINDOW) put_str(sym.out, " window");
    if (res->flags & IORESOURCE_DISABLED) put_str(sym.out, " disabled");
  } else {
    put_str(sym.out, " flags ");
    fmt_number(sym.out, res->flags, flag_spec);
  }
  fmt_putc(sym.out, ']');
  fmt_string(out, sym.str(), fs);
}

// The byte count is the field width ("%*ph"), one byte without a width, at
// most 64.
static void hex_string(fmt_out &out, const u8 *addr, format_spec fs, const char *fmt) {
  if (fs.field_width == 0) return;
  if (zero_or_null(addr)) {
    fmt_string(out, nullptr, fs);
    return;
  }
  char separator;
  switch (fmt[1]) {
    case 'C':
      separator = ':';
      break;
    case 'D':
      separator = '-';
      break;
    case 'N':
      separator = 0;
      break;
    default:
      separator = ' ';
      break;
  }
  int len = fs.field_width > 0 ? min<int>(fs.field_width, 64) : 1;
  for (int i = 0; i < len; i++) {
    put_hex_byte(out, addr[i]);
    if (separator && i != len - 1) fmt_putc(out, separator);
  }
}

// Mask form: 32-bit chunks from the most significant, the first holding the
// remainder bits; the bit count is the field width ("%*pb").
static void bitmap_string(fmt_out &out, const unsigned long *bitmap, format_spec fs) {
  constexpr int chunk_bits = 32;
  const int nr_bits = max<int>(fs.field_width, 0);
  int chunksz = nr_bits & (chunk_bits - 1);
  if (chunksz == 0) chunksz = chunk_bits;

  bool first = true;
  for (int i = (nr_bits + chunk_bits - 1) / chunk_bits * chunk_bits - chunk_bits; i >= 0; i -= chunk_bits) {
    const u32 chunkmask = (u32)((1ULL << chunksz) - 1);
    const unsigned long word = bitmap[(unsigned)i / BITS_PER_LONG];
    const u32 val = (u32)(word >> ((unsigned)i % BITS_PER_LONG)) & chunkmask;
    if (!first) fmt_putc(out, ',');
    first = false;
    fmt_number(out, val, make_spec(FMT_SMALL | FMT_ZEROPAD, 16, (s16)DIV_ROUND_UP(chunksz, 4), 0));
    chunksz = chunk_bits;
  }
}

// List form: "0-3,8,10-11"; an empty bitmap prints nothing.
static void bitmap_list_string(fmt_out &out, const unsigned long *bitmap, format_spec fs) {
  constexpr format_spec num_spec = make_spec(0, 10, 0, 0);
  const unsigned long nr_bits = (unsigned long)max<int>(fs.field_width, 0);
  bool first = true;
  unsigned long cur = find_first_bit(bitmap, nr_bits);
  unsigned long rbot = cur;
  while (cur < nr_bits) {
    unsigned long rtop = cur;
    cur = find_next_bit(bitmap, nr_bits, cur + 1);
    if (cur < nr_bits && cur <= rtop + 1) continue;
    if (!first) fmt_putc(out, ',');
    first = false;
    fmt_number(out, rbot, num_spec);
    if (rbot < rtop) {
      fmt_putc(out, '-');
      fmt_number(out, rtop, num_spec);
    }
    rbot = cur;
  }
}

static void mac_address_string(fmt_out &out, const u8 *addr, format_spec fs, const char *fmt) {
  scratch<sizeof("xx:xx:xx:xx:xx:xx")> mac;
  char separator = ':';
  bool reversed = false;
  if (fmt[1] == 'F')
    separator = '-';
  else if (fmt[1] == 'R')
    reversed = true;
  for (int i = 0; i < 6; i++) {
    put_hex_byte(mac.out, addr[reversed ? 5 - i : i]);
    if (fmt[0] == 'M' && i != 5) fmt_putc(mac.out, separator);
  }
  fmt_string(out, mac.str(), fs);
}

// fmt[0] 'i' gives three digits per byte; fmt[2] chooses the byte order:
// 'l' little-endian, 'h' the host's own, 'n'/'b' (and none) network order.
static void ip4_string(fmt_out &out, const u8 *addr, const char *fmt) {
  const bool leading_zeros = fmt[0] == 'i';
  bool reversed = false;
  if (fmt[1] && fmt[2] == 'l')
    reversed = true;
  else if (fmt[1] && fmt[2] == 'h')
    reversed = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
  for (int i = 0; i < 4; i++) {
    u8 byte = addr[reversed ? 3 - i : i];
    char digits[4];
    int n = (int)(fmt_put_dec(digits, byte) - digits);
    if (leading_zeros)
      for (int pad = n; pad < 3; pad++) fmt_putc(out, '0');
    while (n--) fmt_putc(out, digits[n]);
    if (i < 3) fmt_putc(out, '.');
  }
}

static void ip6_string(fmt_out &out, const u8 *addr, char form) {
  for (int i = 0; i < 8; i++) {
    put_hex_byte(out, addr[2 * i]);
    put_hex_byte(out, addr[2 * i + 1]);
    if (form == 'I' && i != 7) fmt_putc(out, ':');
  }
}

// The shortest text: the longest run of two or more zero groups becomes
// "::", groups lose their leading zeros, and IPv4-mapped and ISATAP
// addresses end in dotted decimal.
static void ip6_compressed_string(fmt_out &out, const u8 *addr) {
  u16 group[8];
  for (int i = 0; i < 8; i++) group[i] = (u16)(addr[2 * i] << 8 | addr[2 * i + 1]);

  const bool v4mapped = !group[0] && !group[1] && !group[2] && !group[3] && !group[4] && group[5] == 0xffff;
  const bool isatap = ((get_unaligned_be32(addr + 8) | 0x02000000u) == 0x02005efeu);
  const bool use_ipv4 = v4mapped || isatap;
  const int range = use_ipv4 ? 6 : 8;

  int longest = 1, colonpos = -1;
  for (int i = 0; i < range; i++) {
    int run = 0;
    for (int j = i; j < range && group[j] == 0; j++) run++;
    if (run > longest) {
      longest = run;
      colonpos = i;
    }
  }

  bool needcolon = false;
  for (int i = 0; i < range; i++) {
    if (i == colonpos) {
      if (needcolon || i == 0) fmt_putc(out, ':');
      fmt_putc(out, ':');
      needcolon = false;
      i += longest - 1;
      continue;
    }
    if (needcolon) fmt_putc(out, ':');
    format_spec hex = make_spec(FMT_SMALL, 16, -1, -1);
    fmt_number(out, group[i], hex);
    needcolon = true;
  }
  if (use_ipv4) {
    if (needcolon) fmt_putc(out, ':');
    ip4_string(out, addr + 12, "I4");
  }
}

static void ip6_addr_string(fmt_out &out, const u8 *addr, format_spec fs, const char *fmt) {
  scratch<sizeof("xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255")> ip6;
  if (fmt[0] == 'I' && fmt[2] == 'c')
    ip6_compressed_string(ip6.out, addr);
  else
    ip6_string(ip6.out, addr, fmt[0]);
  fmt_string(out, ip6.str(), fs);
}

static void ip4_addr_string(fmt_out &out, const u8 *addr, format_spec fs, const char *fmt) {
  scratch<sizeof("255.255.255.255")> ip4;
  ip4_string(ip4.out, addr, fmt);
  fmt_string(out, ip4.str(), fs);
}

// Socket addresses as the socket calls carry them: the family in the
// machine's order, the rest in network order.
struct fmt_sockaddr_in {
  u16 family;
  be16 port;
  u8 addr[4];
  u8 zero[8];
};
struct fmt_sockaddr_in6 {
  u16 family;
  be16 port;
  be32 flowinfo;
  u8 addr[16];
  u32 scope_id;
};
static_assert(sizeof(fmt_sockaddr_in) == 16 && offsetof(fmt_sockaddr_in, addr) == 4);
static_assert(sizeof(fmt_sockaddr_in6) == 28 && offsetof(fmt_sockaddr_in6, addr) == 8 &&
              offsetof(fmt_sockaddr_in6, scope_id) == 24);
constexpr u16 FMT_AF_INET = 2;
constexpr u16 FMT_AF_INET6 = 10;

static void ip4_addr_string_sa(fmt_out &out, const fmt_sockaddr_in *sa, format_spec fs, const char *fmt) {
  char fmt4[3] = {fmt[0], '4', 0};
  bool have_p = false;
  for (const char *f = fmt + 2; isalpha(*f); f++) {
    switch (*f) {
      case 'p':
        have_p = true;
        break;
      case 'h':
      case 'l':
      case 'n':
      case 'b':
        fmt4[2] = *f;
        break;
    }
  }
  scratch<sizeof("255.255.255.255") + sizeof(":12345")> ip4;
  ip4_string(ip4.out, sa->addr, fmt4);
  if (have_p) {
    fmt_putc(ip4.out, ':');
    fmt_number(ip4.out, be16_to_cpu(sa->port), fs);
  }
  fmt_string(out, ip4.str(), fs);
}

static void ip6_addr_string_sa(fmt_out &out, const fmt_sockaddr_in6 *sa, format_spec fs, const char *fmt) {
  bool have_p = false, have_s = false, have_f = false, have_c = false;
  for (const char *f = fmt + 2; isalpha(*f); f++) {
    switch (*f) {
      case 'p':
        have_p = true;
        break;
      case 'f':
        have_f = true;
        break;
      case 's':
        have_s = true;
        break;
      case 'c':
        have_c = true;
        break;
    }
  }
  scratch<sizeof("[xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255]") + sizeof(":12345") +
          sizeof("/123456789") + sizeof("%1234567890")>
      ip6;
  const bool bracket = have_p || have_s || have_f;
  if (bracket) fmt_putc(ip6.out, '[');
  if (fmt[0] == 'I' && have_c)
    ip6_compressed_string(ip6.out, sa->addr);
  else
    ip6_string(ip6.out, sa->addr, fmt[0]);
  if (bracket) fmt_putc(ip6.out, ']');
  if (have_p) {
    fmt_putc(ip6.out, ':');
    fmt_number(ip6.out, be16_to_cpu(sa->port), fs);
  }
  if (have_f) {
    fmt_putc(ip6.out, '/');
    fmt_number(ip6.out, be32_to_cpu(sa->flowinfo) & 0x0fffffffu, fs);
  }
  if (have_s) {
    fmt_putc(ip6.out, '%');
    fmt_number(ip6.out, sa->scope_id, fs);
  }
  fmt_string(out, ip6.str(), fs);
}

static void ip_addr_string(fmt_out &out, const void *ptr, format_spec fs, const char *fmt) {
  switch (fmt[1]) {
    case '6':
      ip6_addr_string(out, (const u8 *)ptr, fs, fmt);
      return;
    case '4':
      ip4_addr_string(out, (const u8 *)ptr, fs, fmt);
      return;
    case 'S': {
      u16 family = *(const u16 *)ptr;
      if (family == FMT_AF_INET)
        ip4_addr_string_sa(out, (const fmt_sockaddr_in *)ptr, fs, fmt);
      else if (family == FMT_AF_INET6)
        ip6_addr_string_sa(out, (const fmt_sockaddr_in6 *)ptr, fs, fmt);
      else
        fmt_string(out, "(invalid address)", fs);
      return;
    }
  }
  plain_pointer(out, ptr, fs);
}

// 8-4-4-4-12 hex digits; 'l'/'L' store the first three groups
// little-endian, 'L'/'B' print upper-case letters.
static void uuid_string(fmt_out &out, const u8 *addr, format_spec fs, const char *fmt) {
  static constexpr u8 be_index[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  static constexpr u8 le_index[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  const u8 *index = be_index;
  bool upper = false;
  switch (fmt[1]) {
    case 'L':
      upper = true;
      index = le_index;
      break;
    case 'l':
      index = le_index;
      break;
    case 'B':
      upper = true;
      break;
  }
  scratch<sizeof("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx")> uuid;
  for (int i = 0; i < 16; i++) {
    put_hex_byte(uuid.out, addr[index[i]], upper);
    if (i == 3 || i == 5 || i == 7 || i == 9) fmt_putc(uuid.out, '-');
  }
  fmt_string(out, uuid.str(), fs);
}

// The byte count is the field width ("%*pE"), one byte without a width.
// The escaped text goes straight to the output, without padding.
static void escaped_string(fmt_out &out, const u8 *addr, format_spec fs, const char *fmt) {
  if (fs.field_width == 0) return;
  if (zero_or_null(addr)) {
    fmt_string(out, nullptr, fs);
    return;
  }
  unsigned int flags = 0;
  for (const char *f = fmt + 1;; f++) {
    unsigned int cls;
    switch (*f) {
      case 'a':
        cls = ESCAPE_ANY;
        break;
      case 'c':
        cls = ESCAPE_SPECIAL;
        break;
      case 'h':
        cls = ESCAPE_HEX;
        break;
      case 'n':
        cls = ESCAPE_NULL;
        break;
      case 'o':
        cls = ESCAPE_OCTAL;
        break;
      case 'p':
        cls = ESCAPE_NP;
        break;
      case 's':
        cls = ESCAPE_SPACE;
        break;
      default:
        cls = 0;
        break;
    }
    if (!cls) break;
    flags |= cls;
  }
  if (!flags) flags = ESCAPE_ANY_NP;
  const size_t len = fs.field_width < 0 ? 1 : (size_t)fs.field_width;
  // One byte at a time (at most four characters each, "\ooo" or "\xhh"),
  // so the output cursor alone decides what is stored.
  for (size_t i = 0; i < len; i++) {
    char esc[4];
    int n = string_escape_mem((const char *)addr + i, 1, esc, sizeof esc, flags, nullptr);
    for (int k = 0; k < n && k < (int)sizeof esc; k++) fmt_putc(out, esc[k]);
  }
}

static void nested_string(fmt_out &out, const nested_format *nf) {
  va_list va;
  va_copy(va, *nf->va);
  char *buf = out.pos < out.size ? out.buf + out.pos : nullptr;
  size_t room = out.pos < out.size ? out.size - out.pos : 0;
  out.pos += (size_t)vsnprintf(buf, room, nf->fmt, va);
  va_end(va);
}

// Where kernel pointers may be shown depends on kptr_restrict: 0 always,
// 1 only to a reader entitled to the kernel log, 2 never.
static void restricted_pointer(fmt_out &out, void *ptr, format_spec fs) {
  if (kptr_restrict && (preempt_count() & (HARDIRQ_MASK | NMI_MASK | SOFTIRQ_OFFSET))) {
    // No reader can be judged from interrupt context.
    if (fs.field_width == -1) fs.field_width = FMT_POINTER_WIDTH;
    fmt_string(out, "pK-error", fs);
    return;
  }
  if (kptr_restrict == 1 ? !kptr_reader_entitled() : kptr_restrict != 0) ptr = nullptr;
  plain_pointer(out, ptr, fs);
}

// The 64-bit feature word of a network device.
static void netdev_feature_string(fmt_out &out, const u64 *features, format_spec fs) {
  fs.flags |= FMT_SPECIAL | FMT_SMALL | FMT_ZEROPAD;
  if (fs.field_width == -1) fs.field_width = 2 + 2 * sizeof(u64);
  fs.base = 16;
  fmt_number(out, *features, fs);
}

// A physical or bus address held in a variable: "%pa" and "%pad".
static void address_val(fmt_out &out, const void *addr, format_spec fs, const char *fmt) {
  fs.flags |= FMT_SPECIAL | FMT_SMALL | FMT_ZEROPAD;
  fs.base = 16;
  u64 num;
  if (fmt[1] == 'd') {
    num = *(const dma_addr_t *)addr;
    fs.field_width = 2 + 2 * sizeof(dma_addr_t);
  } else {
    num = *(const phys_addr_t *)addr;
    fs.field_width = 2 + 2 * sizeof(phys_addr_t);
  }
  fmt_number(out, num, fs);
}

void fmt_pointer(const char *fmt, fmt_out &out, void *ptr, format_spec fs) {
  if (!ptr && *fmt != 'K') {
    // Aligned with the digits a pointer would have had.
    if (fs.field_width == -1) fs.field_width = FMT_POINTER_WIDTH;
    fmt_string(out, "(null)", fs);
    return;
  }

  switch (*fmt) {
    case 'B':
    case 'F':
    case 'S':
    case 'f':
    case 's':
      code_address(out, ptr, fs, fmt);
      return;
    case 'R':
    case 'r':
      resource_string(out, (const resource *)ptr, fs, fmt);
      return;
    case 'h':
      hex_string(out, (const u8 *)ptr, fs, fmt);
      return;
    case 'b':
      if (fmt[1] == 'l')
        bitmap_list_string(out, (const unsigned long *)ptr, fs);
      else
        bitmap_string(out, (const unsigned long *)ptr, fs);
      return;
    case 'M':
    case 'm':
      mac_address_string(out, (const u8 *)ptr, fs, fmt);
      return;
    case 'I':
    case 'i':
      ip_addr_string(out, ptr, fs, fmt);
      return;
    case 'E':
      escaped_string(out, (const u8 *)ptr, fs, fmt);
      return;
    case 'U':
      uuid_string(out, (const u8 *)ptr, fs, fmt);
      return;
    case 'V':
      nested_string(out, (const nested_format *)ptr);
      return;
    case 'K':
      restricted_pointer(out, ptr, fs);
      return;
    case 'N':
      if (fmt[1] == 'F') {
        netdev_feature_string(out, (const u64 *)ptr, fs);
        return;
      }
      break;
    case 'a':
      address_val(out, ptr, fs, fmt);
      return;
  }
  plain_pointer(out, ptr, fs);
}
