/*
 * Converts IPv6 addresses between text and their 16 bytes in network order. parse_ip6 collects the
 * written groups, remembers where "::" stood and then spreads them over eight; format_ip6 finds
 * the zero run to shorten and writes through text_out, which cuts the text to the caller's buffer.
 */
#include <vu/inet6.h>

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// A dotted IPv4 tail is refused, and out is untouched on failure.
bool parse_ip6(const char *s, unsigned char out[16]) {
  unsigned short g[8] = {};
  // gap is the number of groups before "::", or -1 without one.
  int n = 0, gap = -1;
  const char *p = s;
  if (p[0] == ':') {
    if (p[1] != ':') return false;
    gap = 0;
    p += 2;
  }
  while (*p) {
    if (n == 8) return false;
    unsigned v = 0;
    int digits = 0;
    for (int d; (d = hex_digit(*p)) >= 0; p++) {
      if (++digits > 4) return false;
      v = v * 16 + (unsigned)d;
    }
    if (!digits) return false;
    g[n++] = (unsigned short)v;
    if (!*p) break;
    if (*p++ != ':') return false;
    if (*p == ':') {
      if (gap >= 0) return false;
      gap = n;
      p++;
    } else if (!*p) {
      return false;
    }
  }
  // Without "::" all eight groups must be written; with it at most seven, so it stands for at
  // least one zero group.
  if (gap < 0 ? n != 8 : n > 7) return false;
  unsigned short full[8] = {};
  if (gap < 0) gap = n;
  for (int i = 0; i < gap; i++) full[i] = g[i];
  // Groups after the gap are aligned to the end: in "fe80::1" n is 2 and gap 1, so the second
  // group lands in full[7].
  for (int i = gap; i < n; i++) full[8 - (n - i)] = g[i];
  for (int i = 0; i < 8; i++) {
    out[2 * i] = (unsigned char)(full[i] >> 8);
    out[2 * i + 1] = (unsigned char)full[i];
  }
  return true;
}

namespace {

// Appends to a bounded buffer, always terminated.
struct text_out {
  char *p;
  size_t size, used;
  void put(char c) {
    // One byte stays reserved for the terminator, so size must be at least 1.
    if (used + 1 < size) p[used++] = c;
    p[used] = 0;
  }
  void hex(unsigned v) {
    bool any = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned d = v >> shift & 15;
      // Leading zeros are dropped, but the last digit is printed even for 0.
      if (d || any || !shift) put("0123456789abcdef"[d]), any = true;
    }
  }
  void dec(unsigned v) {
    if (v >= 10) dec(v / 10);
    put((char)('0' + v % 10));
  }
};

}  // namespace

void format_ip6(const unsigned char a[16], char *out, size_t size) {
  if (!size) return;
  text_out t = {out, size, 0};
  out[0] = 0;
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  bool is_mapped = true;
  for (int i = 0; i < 12; i++) is_mapped = is_mapped && a[i] == mapped[i];
  if (is_mapped) {
    for (const char *p = "::ffff:"; *p; p++) t.put(*p);
    for (int i = 12; i < 16; i++) {
      if (i > 12) t.put('.');
      t.dec(a[i]);
    }
    return;
  }
  unsigned short g[8];
  for (int i = 0; i < 8; i++) g[i] = (unsigned short)(a[2 * i] << 8 | a[2 * i + 1]);
  // The longest run of two or more zero groups, the first of equal ones.
  int best = -1, best_len = 1;
  // best_len starts at 1, so a lone zero group is never shortened.
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && !g[j]) j++;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  for (int i = 0; i < 8; i++) {
    if (i == best) {
      t.put(':');
      t.put(':');
      // For 2001:db8::1 the run starts at group 2 and has 5 groups: i moves on to 7, where no
      // further colon is put because "::" already separates.
      i += best_len - 1;
      continue;
    }
    if (i && !(best >= 0 && i == best + best_len)) t.put(':');
    t.hex(g[i]);
  }
}
