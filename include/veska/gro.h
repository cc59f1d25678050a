// The receive-offload view of a buffer's control block while the buffer
// is held or being merged by receive offload.
#pragma once
#include <veska/skbuff.h>

struct gro_control_block {
  void *frag0;
  u32 frag0_len;
  int data_offset;
  u16 flush;
  u16 flush_id;
  u16 count;
  u16 gro_remcsum_start;
  u32 age;
  u16 proto;
  // From the top bit down.
  u16 same_flow : 1, encap_mark : 1, csum_valid : 1, csum_cnt : 3, free : 2, is_ipv6 : 1, recursion_counter : 4,
      unused : 3;
  u32 csum;
  skbuff *last;
};
static_assert(sizeof(gro_control_block) <= sizeof(skbuff::control_block));

// Free modes after a merge.
// How deep receive-offload handlers may nest (tunnels in tunnels).
constexpr unsigned GRO_RECURSION_LIMIT = 15;
constexpr u16 GRO_FREE_KEEP = 0, GRO_FREE = 1, GRO_FREE_STOLEN_HEAD = 2;

static inline gro_control_block *GRO_CB(skbuff *skb) { return (gro_control_block *)skb->control_block; }
static inline unsigned skb_gro_offset(const skbuff *skb) {
  return (unsigned)((const gro_control_block *)skb->control_block)->data_offset;
}

// The bytes from the current header on, and the header at the current
// offset: read in place from the first fragment when it holds them, else
// from the linear data after pulling.
static inline unsigned skb_gro_len(const skbuff *skb) { return skb->len - skb_gro_offset(skb); }
static inline void skb_gro_pull(skbuff *skb, unsigned len) { GRO_CB(skb)->data_offset += (int)len; }
static inline void *skb_gro_header_fast(skbuff *skb, unsigned offset) { return (u8 *)GRO_CB(skb)->frag0 + offset; }
static inline bool skb_gro_header_hard(skbuff *skb, unsigned hlen) { return GRO_CB(skb)->frag0_len < hlen; }
static inline void *skb_gro_header_slow(skbuff *skb, unsigned hlen, unsigned offset) {
  if (!pskb_may_pull(skb, hlen)) return nullptr;
  GRO_CB(skb)->frag0 = nullptr;
  GRO_CB(skb)->frag0_len = 0;
  return skb->data + offset;
}
static inline void *skb_gro_header(skbuff *skb, unsigned hlen, unsigned offset) {
  void *p = skb_gro_header_fast(skb, offset);
  if (skb_gro_header_hard(skb, hlen)) p = skb_gro_header_slow(skb, hlen, offset);
  return p;
}
static inline void *skb_gro_network_header(skbuff *skb) {
  return (GRO_CB(skb)->frag0 ? (u8 *)GRO_CB(skb)->frag0 : skb->data) + skb_network_offset(skb);
}
// A validated running sum loses the bytes just stepped over.
static inline void skb_gro_postpull_rcsum(skbuff *skb, const void *start, unsigned len) {
  if (GRO_CB(skb)->csum_valid) GRO_CB(skb)->csum = csum_sub(GRO_CB(skb)->csum, csum_partial(start, len, 0));
}

// Checksum validation while merging: a device-verified level is used up,
// a valid running sum is checked against the pseudo-header, anything else
// is summed here once and kept for the layers above.
static inline bool skb_gro_checksum_validate_needed(const skbuff *skb, bool zero_okay, u16 check) {
  return skb->ip_summed != CHECKSUM_PARTIAL && GRO_CB((skbuff *)skb)->csum_cnt == 0 && (!zero_okay || check);
}
u16 __skb_gro_checksum_complete(skbuff *skb);
static inline u16 skb_gro_checksum_validate_complete(skbuff *skb, u32 psum) {
  if (GRO_CB(skb)->csum_valid && !csum_fold(csum_add(psum, GRO_CB(skb)->csum))) return 0;
  GRO_CB(skb)->csum = psum;
  return __skb_gro_checksum_complete(skb);
}
static inline void skb_gro_incr_csum_unnecessary(skbuff *skb) {
  if (GRO_CB(skb)->csum_cnt > 0) {
    GRO_CB(skb)->csum_cnt--;
  } else if (skb->ip_summed == CHECKSUM_UNNECESSARY) {
    if (skb->csum_level < 3) skb->csum_level++;
  } else if (skb->ip_summed == CHECKSUM_NONE) {
    skb->ip_summed = CHECKSUM_UNNECESSARY;
    skb->csum_level = 0;
  }
}
// 0 when the transport checksum (the pseudo-header sum `psum`) is good.
static inline u16 skb_gro_checksum_validate(skbuff *skb, bool zero_okay, u16 check, u32 psum) {
  u16 r = 0;
  if (skb_gro_checksum_validate_needed(skb, zero_okay, check)) r = skb_gro_checksum_validate_complete(skb, psum);
  if (!r) skb_gro_incr_csum_unnecessary(skb);
  return r;
}
