// Netlink attributes: validation against a policy, parsing into a table by
// type, lookups and copies, and the writers that append to a buffer.
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/kernel.h>
#include <veska/netlink_attr.h>
#include <veska/printk.h>
#include <veska/ratelimit.h>
#include <veska/string.h>
#if !defined(VESKA_HOST)
#include <veska/sched.h>
#include <veska/skbuff.h>
#else
// The host test support names the running program.
const char *host_task_name();
#endif

namespace {

// Smallest payload by policy kind, used where a policy entry leaves len at zero; a 0 here sets no
// lower bound. The position is the kind's number, so the order must follow the kinds, and both
// readers check the kind before indexing.
constexpr u16 nla_attr_minlen[NLA_KIND_COUNT] = {0, 1, 2, 4, 8, 0, 0, 8, 4, 0, 0, 0, 1, 2, 4, 8};

const char *task_name() {
#if !defined(VESKA_HOST)
  return current->comm;
#else
  return host_task_name();
#endif
}

// Checks one attribute. Types outside 1..maxtype pass unchecked, so unknown attributes are not
// errors. The policy is indexed by type and needs maxtype + 1 entries. Its len is an upper limit
// for strings and binary data, but a lower one for the default kinds.
int validate_nla(const netlink_attr *nla, int maxtype, const netlink_attr_policy *policy) {
  int type = nla_type(nla);
  if (type <= 0 || type > maxtype) return 0;
  const netlink_attr_policy *pt = &policy[type];
  // A kind outside the table is a bug in the policy, not bad input.
  BUG_ON(pt->type >= NLA_KIND_COUNT);
  int attrlen = nla_len(nla);
  const u8 *data = (const u8 *)nla_data(nla);
  switch (pt->type) {
    case NLA_FLAG:
      if (attrlen > 0) return -ERANGE;
      return 0;
    case NLA_NUL_STRING: {
      // The terminator must lie in the first len + 1 bytes: with len 4 and a 10-byte payload, the
      // first 5 are searched. The string case below then still limits the whole payload, not just
      // the part before the NUL.
      int minlen = pt->len ? min(attrlen, (int)pt->len + 1) : attrlen;
      if (!minlen || !memchr(data, 0, (size_t)minlen)) return -EINVAL;
    }
      [[fallthrough]];
    case NLA_STRING:
      if (attrlen < 1) return -ERANGE;
      if (pt->len) {
        // One trailing NUL is not counted: with len 4, "abcd" passes as 4 bytes or as 5 with its
        // NUL, and five characters fail.
        if (data[attrlen - 1] == '\0') attrlen--;
        if (attrlen > pt->len) return -ERANGE;
      }
      return 0;
    case NLA_BINARY:
      if (pt->len && attrlen > pt->len) return -ERANGE;
      return 0;
    case NLA_NESTED_COMPAT: {
      // A fixed part of len bytes, padded to a multiple of four, may be followed by a nested
      // attribute. With len 6, a is 8: 5 bytes fail, 6 or 7 pass without a nest, and 8 to 11 fail
      // for want of a full header. That test must precede the read of inner->nla_len, which would
      // otherwise run past the payload.
      int a = NLA_ALIGN(pt->len);
      if (attrlen < pt->len) return -ERANGE;
      if (attrlen < a) return 0;
      if (attrlen < a + NLA_HDRLEN) return -ERANGE;
      const netlink_attr *inner = (const netlink_attr *)(data + a);
      if (attrlen < a + inner->nla_len) return -ERANGE;
      return 0;
    }
    case NLA_NESTED:
      // An empty nest stands for "no attributes".
      if (attrlen == 0) return 0;
      [[fallthrough]];
    default: {
      // A nonzero len replaces the table's minimum. Longer payloads pass.
      int minlen = pt->len ? pt->len : nla_attr_minlen[pt->type];
      if (attrlen < minlen) return -ERANGE;
      return 0;
    }
  }
}

DEFINE_DEFAULT_RATELIMIT_WINDOW(nla_parse_leftover);

}  // namespace

// Stops at the first failing attribute. Bytes left over at the end are neither reported nor an
// error.
int nla_validate(const netlink_attr *head, int len, int maxtype, const netlink_attr_policy *policy) {
  const netlink_attr *nla;
  int rem;
  nla_for_each_attr(nla, head, len, rem) {
    int err = validate_nla(nla, maxtype, policy);
    if (err < 0) return err;
  }
  return 0;
}

// tb needs maxtype + 1 slots. Its entries point into the caller's buffer, so they last only as
// long as that does; absent types stay null. A null policy skips validation.
int nla_parse(netlink_attr **tb, int maxtype, const netlink_attr *head, int len, const netlink_attr_policy *policy) {
  memset(tb, 0, sizeof(netlink_attr *) * (size_t)(maxtype + 1));
  const netlink_attr *nla;
  int rem;
  nla_for_each_attr(nla, head, len, rem) {
    int type = nla_type(nla);
    if (type > 0 && type <= maxtype) {
      if (policy) {
        int err = validate_nla(nla, maxtype, policy);
        // tb keeps the attributes stored before the failure.
        if (err < 0) return err;
      }
      // A repeated type overwrites the slot, so the last one wins, whereas nla_find returns the
      // first.
      tb[type] = const_cast<netlink_attr *>(nla);
    }
  }
  // Leftover bytes only cause a warning. Testing rem first keeps clean parses from using up the
  // rate limit.
  if (unlikely(rem > 0) && ___ratelimit(&nla_parse_leftover, "nla_parse"))
    printk(KERN_WARNING "netlink: %d bytes leftover after parsing attributes in process `%s'.\n", rem, task_name());
  return 0;
}

int nla_policy_len(const netlink_attr_policy *p, int n) {
  int len = 0;
  for (int i = 0; i < n; i++, p++) {
    BUG_ON(p->type >= NLA_KIND_COUNT);
    // Each entry counts with header and padding: a len of 5 adds 12. Entries with neither a len
    // nor a table minimum add nothing, so unbounded strings are not covered by the sum.
    int one = p->len ? p->len : nla_attr_minlen[p->type];
    if (one) len += nla_total_size(one);
  }
  return len;
}

netlink_attr *nla_find(const netlink_attr *head, int len, int attrtype) {
  const netlink_attr *nla;
  int rem;
  nla_for_each_attr(nla, head, len, rem) {
    if (nla_type(nla) == attrtype) return const_cast<netlink_attr *>(nla);
  }
  return nullptr;
}

// Returns the source length without its trailing NUL, so a result of dstsize or more means the
// copy was cut short.
size_t nla_strlcpy(char *dst, const netlink_attr *nla, size_t dstsize) {
  size_t srclen = (size_t)nla_len(nla);
  const char *src = (const char *)nla_data(nla);
  if (srclen > 0 && src[srclen - 1] == '\0') srclen--;
  if (dstsize > 0) {
    // With dstsize 4 and "hello", len is 3, dst holds "hel" and the result is 5. Clearing all of
    // dst supplies the terminator and leaves no stale bytes behind it.
    size_t len = srclen >= dstsize ? dstsize - 1 : srclen;
    memset(dst, 0, dstsize);
    memcpy(dst, src, len);
  }
  return srclen;
}

// Returns the bytes really copied and zeroes the rest: count 8 with a 4-byte payload copies 4,
// clears 4 and returns 4.
int nla_memcpy(void *dest, const netlink_attr *src, int count) {
  int minlen = min(count, nla_len(src));
  memcpy(dest, nla_data(src), (size_t)minlen);
  if (count > minlen) memset((u8 *)dest + minlen, 0, (size_t)(count - minlen));
  return minlen;
}

int nla_memcmp(const netlink_attr *nla, const void *data, size_t size) {
  // Length decides first and contents only break a tie, so the sign is not a lexical order.
  int d = nla_len(nla) - (int)size;
  if (d == 0) d = memcmp(nla_data(nla), data, size);
  return d;
}

int nla_strcmp(const netlink_attr *nla, const char *str) {
  int len = (int)strlen(str);
  const char *buf = (const char *)nla_data(nla);
  int attrlen = nla_len(nla);
  // "eth0" therefore equals a payload of 4 bytes as well as one of 5 with the NUL.
  if (attrlen > 0 && buf[attrlen - 1] == '\0') attrlen--;
  int d = attrlen - len;
  if (d == 0) d = memcmp(buf, str, (size_t)len);
  return d;
}

#if !defined(VESKA_HOST)

namespace {
// Writes an attribute header and its padding at the tail, with room
// already made sure of.
netlink_attr *reserve_at_tail(u8 *at, int attrtype, int attrlen) {
  auto *nla = (netlink_attr *)at;
  nla->nla_type = (u16)attrtype;
  // The stored length leaves out the padding: attrlen 5 gives nla_len 9, then 3 zero bytes, 12 in
  // all. The payload itself is left for the caller to fill.
  nla->nla_len = (u16)nla_attr_size(attrlen);
  // At most three bytes of padding: no call for them.
  u8 *pad = at + nla->nla_len;
  for (int i = nla_padlen(attrlen); i > 0; i--) *pad++ = 0;
  return nla;
}
}  // namespace

// Does not test the tailroom itself; nla_reserve does, and returns null with the buffer unchanged.
netlink_attr *__nla_reserve(skbuff *skb, int attrtype, int attrlen) {
  return reserve_at_tail(skb_put(skb, (unsigned)nla_total_size(attrlen)), attrtype, attrlen);
}

netlink_attr *nla_reserve(skbuff *skb, int attrtype, int attrlen) {
  if (unlikely(skb_tailroom(skb) < nla_total_size(attrlen))) return nullptr;
  return reserve_at_tail(__skb_put(skb, (unsigned)nla_total_size(attrlen)), attrtype, attrlen);
}

void __nla_put(skbuff *skb, int attrtype, int attrlen, const void *data) {
  netlink_attr *nla = __nla_reserve(skb, attrtype, attrlen);
  memcpy(nla_data(nla), data, (size_t)attrlen);
}

// For values of 1, 2 or 4 bytes, which all take 8 bytes with header and padding, so one constant
// size serves them.
int nla_put_scalar(skbuff *skb, int attrtype, int attrlen, u32 value) {
  if (unlikely(skb_tailroom(skb) < 8)) return -EMSGSIZE;
  auto *nla = (netlink_attr *)__skb_put(skb, 8);
  nla->nla_type = (u16)attrtype;
  nla->nla_len = (u16)nla_attr_size(attrlen);
  // The value's own bytes first (its low bytes when narrower), zeros after.
  u8 *p = (u8 *)nla_data(nla);
  // Copying through a variable of the value's own width puts its bytes first in either byte order.
  // On a big-endian CPU the u8 5 becomes 05 00 00 00; storing the u32 directly would put a zero
  // where the reader looks.
  u32 word = 0;
  if (attrlen == 1) {
    u8 b = (u8)value;
    __builtin_memcpy(&word, &b, 1);
  } else if (attrlen == 2) {
    u16 h = (u16)value;
    __builtin_memcpy(&word, &h, 2);
  } else {
    word = value;
  }
  __builtin_memcpy(p, &word, 4);
  return 0;
}

int nla_put(skbuff *skb, int attrtype, int attrlen, const void *data) {
  if (unlikely(skb_tailroom(skb) < nla_total_size(attrlen))) return -EMSGSIZE;
  netlink_attr *nla = reserve_at_tail(__skb_put(skb, (unsigned)nla_total_size(attrlen)), attrtype, attrlen);
  memcpy(nla_data(nla), data, (size_t)attrlen);
  return 0;
}

void *__nla_reserve_nohdr(skbuff *skb, int attrlen) {
  void *start = skb_put(skb, (unsigned)NLA_ALIGN(attrlen));
  // Clears the aligned size, so the padding carries no old buffer contents.
  memset(start, 0, (size_t)NLA_ALIGN(attrlen));
  return start;
}

void *nla_reserve_nohdr(skbuff *skb, int attrlen) {
  if (unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen))) return nullptr;
  return __nla_reserve_nohdr(skb, attrlen);
}

void __nla_put_nohdr(skbuff *skb, int attrlen, const void *data) {
  void *start = __nla_reserve_nohdr(skb, attrlen);
  memcpy(start, data, (size_t)attrlen);
}

int nla_put_nohdr(skbuff *skb, int attrlen, const void *data) {
  if (unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen))) return -EMSGSIZE;
  __nla_put_nohdr(skb, attrlen, data);
  return 0;
}

int nla_append(skbuff *skb, int attrlen, const void *data) {
  if (unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen))) return -EMSGSIZE;
  // Adds exactly attrlen bytes with no header or padding, though the check above asks for the
  // aligned size.
  memcpy(skb_put(skb, (unsigned)attrlen), data, (size_t)attrlen);
  return 0;
}

int nla_put_string(skbuff *skb, int type, const char *str) {
  return nla_put(skb, type, (int)strlen(str) + 1, str);
}

netlink_attr *nla_nest_start(skbuff *skb, int type) {
  // The tail is saved before nla_put moves it, since the nest's header is written there.
  auto *start = (netlink_attr *)skb->tail;
  if (nla_put(skb, type, 0, nullptr)) return nullptr;
  return start;
}

int nla_nest_end(skbuff *skb, netlink_attr *start) {
  // Stretches the header's length over everything appended since nla_nest_start: one u32 attribute
  // inside gives 4 + 8 = 12.
  start->nla_len = (u16)(skb->tail - (u8 *)start);
  return (int)skb->len;
}

void nla_nest_cancel(skbuff *skb, netlink_attr *start) {
  // Cuts the buffer back to where the nest began, dropping its header and contents. Null is
  // accepted, so the result of a failed nla_nest_start may be passed.
  if (start) skb_trim(skb, (unsigned)((u8 *)start - skb->data));
}

#endif
