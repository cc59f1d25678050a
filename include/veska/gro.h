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
constexpr u16 GRO_FREE_KEEP = 0, GRO_FREE = 1, GRO_FREE_STOLEN_HEAD = 2;

static inline gro_control_block *GRO_CB(skbuff *skb) { return (gro_control_block *)skb->control_block; }
static inline unsigned skb_gro_offset(const skbuff *skb) {
  return (unsigned)((const gro_control_block *)skb->control_block)->data_offset;
}
