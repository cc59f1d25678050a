// Netlink attributes: type-length-value records, 4-byte aligned, in the
// host's byte order. A receiver validates a stream against a per-type
// policy table; writers append attributes to a packet buffer's tail.
#pragma once
#include <veska/types.h>

// Defines the attribute header, the policy rows, the helpers that step through a stream, and typed
// writers and readers. A receiver typically has nla_parse fill a table of pointers indexed by
// type, then reads the entries with the nla_get functions. A writer appends with the nla_put
// functions and must check their result; members put between nla_nest_start and nla_nest_end
// become the payload of an outer attribute.
struct skbuff;

// nla_len leaves out the padding: an attribute with a one-byte payload stores 5 but takes up 8
// bytes.
struct netlink_attr {
  u16 nla_len;   // header plus payload
  u16 nla_type;  // bits 14 and 15 are flags this layer masks off
};
static_assert(sizeof(netlink_attr) == 4);

constexpr u16 NLA_TYPE_MASK = 0x3fff;
constexpr int NLA_F_NESTED = 0x8000;
constexpr int NLA_ALIGNTO = 4;
constexpr int NLA_HDRLEN = 4;
static constexpr int NLA_ALIGN(int len) { return (len + NLA_ALIGNTO - 1) & ~(NLA_ALIGNTO - 1); }

// Data kinds of a policy row.
enum : u16 {
  NLA_UNSPEC,
  NLA_U8,
  NLA_U16,
  NLA_U32,
  NLA_U64,
  NLA_STRING,
  NLA_FLAG,
  NLA_MSECS,
  NLA_NESTED,
  NLA_NESTED_COMPAT,
  NLA_NUL_STRING,
  NLA_BINARY,
  NLA_S8,
  NLA_S16,
  NLA_S32,
  NLA_S64,
  // Must stay last, so that it equals the number of kinds above it (16).
  NLA_KIND_COUNT
};

// Tables are indexed by attribute type and so need maxtype + 1 rows; a row left zero reads as
// NLA_UNSPEC.
struct netlink_attr_policy {
  u16 type;
  u16 len;
};

static inline int nla_attr_size(int payload) { return NLA_HDRLEN + payload; }
// For a payload of 5, nla_attr_size gives 9, this gives 12, and nla_padlen 3.
static inline int nla_total_size(int payload) { return NLA_ALIGN(nla_attr_size(payload)); }
static inline int nla_padlen(int payload) { return nla_total_size(payload) - nla_attr_size(payload); }
// Masking keeps a flagged attribute recognisable: 0x8003, type 3 with NLA_F_NESTED, yields 3.
static inline int nla_type(const netlink_attr *nla) { return nla->nla_type & NLA_TYPE_MASK; }
static inline void *nla_data(const netlink_attr *nla) { return (u8 *)nla + NLA_HDRLEN; }
static inline int nla_len(const netlink_attr *nla) { return nla->nla_len - NLA_HDRLEN; }
static inline bool nla_ok(const netlink_attr *nla, int remaining) {
  // The header is read only once 4 bytes are known to remain. A length under 4 is refused, since
  // nla_next would not advance on 0. Missing padding is accepted: a length of 5 passes with 5
  // bytes left.
  return remaining >= (int)sizeof(*nla) && nla->nla_len >= sizeof(*nla) && nla->nla_len <= remaining;
}
static inline netlink_attr *nla_next(const netlink_attr *nla, int *remaining) {
  // The padded step can take the count below zero at the end of a stream (5 - 8 = -3), which
  // nla_ok treats as finished.
  int totlen = NLA_ALIGN(nla->nla_len);
  *remaining -= totlen;
  return (netlink_attr *)((u8 *)nla + totlen);
}
// rem must be a variable, as its address is taken. A value above zero after the loop has run out
// means that trailing bytes did not form a valid attribute.
#define nla_for_each_attr(pos, head, len, rem) \
  for (pos = head, rem = len; nla_ok(pos, rem); pos = nla_next(pos, &(rem)))

[[nodiscard]] int nla_validate(const netlink_attr *head, int len, int maxtype, const netlink_attr_policy *policy);
[[nodiscard]] int nla_parse(netlink_attr **tb, int maxtype, const netlink_attr *head, int len,
                            const netlink_attr_policy *policy);
int nla_policy_len(const netlink_attr_policy *p, int n);
netlink_attr *nla_find(const netlink_attr *head, int len, int attrtype);
size_t nla_strlcpy(char *dst, const netlink_attr *nla, size_t dstsize);
int nla_memcpy(void *dest, const netlink_attr *src, int count);
int nla_memcmp(const netlink_attr *nla, const void *data, size_t size);
int nla_strcmp(const netlink_attr *nla, const char *str);

netlink_attr *__nla_reserve(skbuff *skb, int attrtype, int attrlen);
netlink_attr *nla_reserve(skbuff *skb, int attrtype, int attrlen);
void __nla_put(skbuff *skb, int attrtype, int attrlen, const void *data);
[[nodiscard]] int nla_put(skbuff *skb, int attrtype, int attrlen, const void *data);
void *__nla_reserve_nohdr(skbuff *skb, int attrlen);
void *nla_reserve_nohdr(skbuff *skb, int attrlen);
void __nla_put_nohdr(skbuff *skb, int attrlen, const void *data);
[[nodiscard]] int nla_put_nohdr(skbuff *skb, int attrlen, const void *data);
[[nodiscard]] int nla_append(skbuff *skb, int attrlen, const void *data);

// Typed writers and readers.
// An attribute of 1, 2 or 4 bytes holding `value` (its low bytes).
[[nodiscard]] int nla_put_scalar(skbuff *skb, int type, int len, u32 value);
[[nodiscard]] static inline int nla_put_u8(skbuff *skb, int type, u8 v) { return nla_put_scalar(skb, type, 1, v); }
[[nodiscard]] static inline int nla_put_u16(skbuff *skb, int type, u16 v) { return nla_put_scalar(skb, type, 2, v); }
[[nodiscard]] static inline int nla_put_u32(skbuff *skb, int type, u32 v) { return nla_put_scalar(skb, type, 4, v); }
[[nodiscard]] static inline int nla_put_s32(skbuff *skb, int type, s32 v) {
  return nla_put_scalar(skb, type, 4, (u32)v);
}
// Eight bytes do not fit the u32 that nla_put_scalar takes, so the value is passed by address.
[[nodiscard]] static inline int nla_put_u64(skbuff *skb, int type, u64 v) { return nla_put(skb, type, 8, &v); }
[[nodiscard]] int nla_put_string(skbuff *skb, int type, const char *str);
// Neither this nor the readers below check for null or look at nla_len: the attribute must be
// present and its payload at least as long as the value read.
static inline u8 nla_get_u8(const netlink_attr *nla) { return *(const u8 *)nla_data(nla); }
static inline u16 nla_get_u16(const netlink_attr *nla) { u16 v; __builtin_memcpy(&v, nla_data(nla), 2); return v; }
static inline u32 nla_get_u32(const netlink_attr *nla) { u32 v; __builtin_memcpy(&v, nla_data(nla), 4); return v; }
static inline s32 nla_get_s32(const netlink_attr *nla) { return (s32)nla_get_u32(nla); }
// Copied rather than read through a u64 pointer, because attributes are aligned to 4 bytes only
// and the payload may not lie on a multiple of 8.
static inline u64 nla_get_u64(const netlink_attr *nla) { u64 v; __builtin_memcpy(&v, nla_data(nla), 8); return v; }
// A nested attribute: opened empty, its length fixed when closed.
netlink_attr *nla_nest_start(skbuff *skb, int type);
// Call it after the last inner attribute, with the pointer nla_nest_start returned; until then the
// outer length does not cover the members.
int nla_nest_end(skbuff *skb, netlink_attr *start);
void nla_nest_cancel(skbuff *skb, netlink_attr *start);
