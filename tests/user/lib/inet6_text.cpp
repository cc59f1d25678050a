#include <vu/inet6.h>
#include <vu/stdio.h>

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool parse_ip6(const char *s, unsigned char out[16]) {
  unsigned short g[8] = {};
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
  if (gap < 0 ? n != 8 : n > 7) return false;
  unsigned short full[8] = {};
  if (gap < 0) gap = n;
  for (int i = 0; i < gap; i++) full[i] = g[i];
  for (int i = gap; i < n; i++) full[8 - (n - i)] = g[i];
  for (int i = 0; i < 8; i++) {
    out[2 * i] = (unsigned char)(full[i] >> 8);
    out[2 * i + 1] = (unsigned char)full[i];
  }
  return true;
}

void format_ip6(const unsigned char a[16], char *out, size_t size) {
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  bool is_mapped = true;
  for (int i = 0; i < 12; i++) is_mapped = is_mapped && a[i] == mapped[i];
  if (is_mapped) {
    snprintf(out, size, "::ffff:%u.%u.%u.%u", a[12], a[13], a[14], a[15]);
    return;
  }
  unsigned short g[8];
  for (int i = 0; i < 8; i++) g[i] = (unsigned short)(a[2 * i] << 8 | a[2 * i + 1]);
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && !g[j]) j++;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  size_t used = 0;
  out[0] = 0;
  for (int i = 0; i < 8 && used < size; i++) {
    if (i == best) {
      used += (size_t)snprintf(out + used, size - used, "::");
      i += best_len - 1;
      continue;
    }
    bool after_gap = best >= 0 && i == best + best_len;
    used += (size_t)snprintf(out + used, size - used, "%s%x", i && !after_gap ? ":" : "", g[i]);
  }
}
