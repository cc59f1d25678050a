// Small services of the network core: the rate limit of networking
// messages, textual IPv4 and IPv6 address parsers, and incremental
// checksum updates after a field of a packet is rewritten.
#include <veska/inet.h>
#include <veska/kernel.h>
#include <veska/ratelimit.h>
#include <veska/string.h>
#if !defined(VESKA_HOST)
#include <veska/skbuff.h>
#endif

// net.core.message_cost and message_burst are this window's fields.
DEFINE_DEFAULT_RATELIMIT_WINDOW(net_ratelimit_state);

int net_ratelimit() { return ___ratelimit(&net_ratelimit_state, "net_ratelimit"); }

be32 in_aton(const char *str) {
  u32 l = 0;
  for (int i = 0; i < 4; i++) {
    l <<= 8;
    if (*str != '\0') {
      u32 val = 0;
      while (*str != '\0' && *str != '.' && *str != '\n') {
        val *= 10;
        val += (u32)(*str - '0');
        str++;
      }
      l |= val;
      if (*str != '\0') str++;
    }
  }
  return cpu_to_be32(l);
}

namespace {

// Character classes of both parsers. A class is a bit set; digits carry
// their value in the low byte.
constexpr u32 CL_XDIGIT = 0x00010000;
constexpr u32 CL_DIGIT = 0x00020000;
constexpr u32 CL_COLON = 0x00100000;
constexpr u32 CL_DOT = 0x00800000;
constexpr u32 CL_END = 0x10000000;
constexpr u32 CL_INVALID = 0x40000000;

u32 char_class(const char *s, int left, int delim) {
  if (left <= 0) return CL_END;
  char c = *s;
  if (c == delim || c == '\0') return CL_END;
  if (c == ':') return CL_COLON;
  if (c == '.') return CL_DOT;
  if (c >= '0' && c <= '9') return CL_XDIGIT | CL_DIGIT | (u32)(c - '0');
  if (c >= 'a' && c <= 'f') return CL_XDIGIT | (u32)(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return CL_XDIGIT | (u32)(c - 'A' + 10);
  return delim == -1 ? CL_END : CL_INVALID;
}

}  // namespace

int in4_pton(const char *src, int srclen, u8 *dst, int delim, const char **end) {
  if (srclen < 0) srclen = (int)strlen(src);
  u8 out[4];
  const char *s = src;
  int parts = 0, digits = 0, ret = 0;
  u32 value = 0;
  for (;; s++, srclen--) {
    u32 c = char_class(s, srclen, delim);
    if (c & (CL_DOT | CL_END | CL_COLON)) {
      if (!digits) goto out;
      out[parts++] = (u8)value;
      value = 0;
      digits = 0;
      if (c & (CL_END | CL_COLON)) {
        if (parts != 4) goto out;
        break;
      }
      if (parts >= 4) goto out;  // a dot after the fourth component
      continue;
    }
    if (!(c & CL_DIGIT)) goto out;
    value = value * 10 + (c & 0xff);
    digits++;
    if (value > 255) goto out;
  }
  memcpy(dst, out, 4);
  ret = 1;
out:
  if (end) *end = s;
  return ret;
}

int in6_pton(const char *src, int srclen, u8 *dst, int delim, const char **end) {
  // What may come next.
  constexpr u32 ALLOW_XDIGIT = CL_XDIGIT, ALLOW_END = CL_END, ALLOW_DOT = CL_DOT;
  constexpr u32 ALLOW_COLON1 = 0x01000000;   // a colon closing a group
  constexpr u32 ALLOW_COLON2 = 0x02000000;   // the second colon of "::" only
  constexpr u32 ALLOW_COLON12 = 0x04000000;  // a colon that may start "::"
  constexpr u32 NO_GROUP = 0x08000000;       // no group is open
  if (srclen < 0) srclen = (int)strlen(src);
  u8 buf[16];
  memset(buf, 0, sizeof(buf));
  u8 *d = buf, *gap = nullptr;
  const char *s = src, *group = nullptr;
  u32 state = ALLOW_COLON12 | ALLOW_XDIGIT | NO_GROUP, w = 0;
  int ret = 0;
  for (;;) {
    u32 c = char_class(s, srclen, delim);
    bool ok = (c & CL_XDIGIT) ? (state & ALLOW_XDIGIT)
            : (c & CL_END)    ? (state & ALLOW_END)
            : (c & CL_DOT)    ? (state & ALLOW_DOT)
            : (c & CL_COLON)  ? (state & (ALLOW_COLON1 | ALLOW_COLON2 | ALLOW_COLON12))
                              : false;
    if (!ok) goto out;
    if (c & (CL_END | CL_COLON)) {
      if (!(state & NO_GROUP)) {
        *d++ = (u8)(w >> 8);
        *d++ = (u8)w;
      }
      w = 0;
      if (c & CL_END) break;
      u32 colons = state & (ALLOW_COLON1 | ALLOW_COLON2 | ALLOW_COLON12);
      if (colons == ALLOW_COLON2) {
        // The second colon of "::": the gap of zero groups is here.
        gap = d;
        state = ALLOW_XDIGIT | ALLOW_END | NO_GROUP;
        if (d >= buf + 16) state = ALLOW_END | NO_GROUP;
      } else if (colons == (ALLOW_COLON1 | ALLOW_COLON12)) {
        state = ALLOW_XDIGIT | ALLOW_COLON2 | NO_GROUP;
      } else if (colons == ALLOW_COLON1) {
        state = ALLOW_XDIGIT | NO_GROUP;
      } else if (colons == ALLOW_COLON12) {
        state = ALLOW_COLON2 | NO_GROUP;
      } else {
        state = 0;
      }
      group = s + 1;
    } else if (c & CL_DOT) {
      // The rest of the address is a dotted quad starting at this group.
      const char *start = group ? group : src;
      if (in4_pton(start, srclen + (int)(s - start), d, delim, &s) <= 0) goto out;
      d += 4;
      break;
    } else {
      w = (w << 4) | (c & 0xff);
      state = ALLOW_COLON1 | ALLOW_END;
      // A fifth significant digit is refused.
      if (!(w & 0xf000)) state |= ALLOW_XDIGIT;
      if (!gap && d + 2 < buf + 16) state = (state | ALLOW_COLON12) & ~ALLOW_END;
      if (d + 2 >= buf + 16) state &= ~(ALLOW_COLON1 | ALLOW_COLON12);
    }
    if ((gap && d + 4 < buf + 16) || d + 4 == buf + 16) state |= ALLOW_DOT;
    if (d >= buf + 16) state &= ~(ALLOW_XDIGIT | ALLOW_COLON1 | ALLOW_COLON2 | ALLOW_COLON12);
    s++;
    srclen--;
  }
  if (gap) {
    // Groups after the gap move to the end; zeros fill between.
    int i = 15;
    for (u8 *p = d - 1; p >= gap; p--) dst[i--] = *p;
    while (i >= (int)(gap - buf)) dst[i--] = 0;
    memcpy(dst, buf, (size_t)(gap - buf));
  } else {
    memcpy(dst, buf, 16);
  }
  ret = 1;
out:
  if (end) *end = s;
  return ret;
}

#if !defined(VESKA_HOST)

void inet_proto_csum_replace4(be16 *sum, skbuff *skb, be32 from, be32 to, bool pseudohdr) {
  be32 diff[2] = {be32{~from.raw}, to};
  if (skb->ip_summed != CHECKSUM_PARTIAL) {
    *sum = cpu_to_be16(csum_fold(csum_partial(diff, sizeof(diff), ~csum_unfold(be16_to_cpu(*sum)))));
    if (skb->ip_summed == CHECKSUM_COMPLETE && pseudohdr) skb->csum = ~csum_partial(diff, sizeof(diff), ~skb->csum);
  } else if (pseudohdr) {
    *sum = cpu_to_be16(csum_fold_raw(csum_partial(diff, sizeof(diff), csum_unfold(be16_to_cpu(*sum)))));
  }
}

void inet_proto_csum_replace16(be16 *sum, skbuff *skb, const be32 *from, const be32 *to, bool pseudohdr) {
  be32 diff[8];
  for (int i = 0; i < 4; i++) {
    diff[i] = be32{~from[i].raw};
    diff[i + 4] = to[i];
  }
  if (skb->ip_summed != CHECKSUM_PARTIAL) {
    *sum = cpu_to_be16(csum_fold(csum_partial(diff, sizeof(diff), ~csum_unfold(be16_to_cpu(*sum)))));
    if (skb->ip_summed == CHECKSUM_COMPLETE && pseudohdr) skb->csum = ~csum_partial(diff, sizeof(diff), ~skb->csum);
  } else if (pseudohdr) {
    *sum = cpu_to_be16(csum_fold_raw(csum_partial(diff, sizeof(diff), csum_unfold(be16_to_cpu(*sum)))));
  }
}

void inet_proto_csum_replace_by_diff(be16 *sum, skbuff *skb, u32 diff, bool pseudohdr) {
  if (skb->ip_summed != CHECKSUM_PARTIAL) {
    *sum = cpu_to_be16(csum_fold(csum_add(diff, ~csum_unfold(be16_to_cpu(*sum)))));
    if (skb->ip_summed == CHECKSUM_COMPLETE && pseudohdr) skb->csum = ~csum_add(diff, ~skb->csum);
  } else if (pseudohdr) {
    *sum = cpu_to_be16(csum_fold_raw(csum_add(csum_unfold(be16_to_cpu(*sum)), diff)));
  }
}

#endif
