// Software TCP segmentation for drivers that can send scatter-gather
// frames: the bookkeeping of one large buffer cut into wire frames while
// the driver fills its descriptors.
#pragma once
#include <veska/skbuff.h>

struct tso_state {
  int next_frag_idx;
  u8 *data;
  u32 size;
  u16 ip_id;
  bool ipv6;
  u32 tcp_seq;
};

// Descriptors to reserve: a header and a payload piece per segment, plus
// one per page fragment.
int tso_count_descs(const skbuff *skb);
void tso_start(skbuff *skb, tso_state *tso);
void tso_build_hdr(skbuff *skb, u8 *hdr, tso_state *tso, int size, bool is_last);
void tso_build_data(skbuff *skb, tso_state *tso, int size);
// The network protocol under any VLAN tags (0 when the tags cannot be
// read); *depth is the offset of the network header from data.
be16 skb_vlan_inner_protocol(skbuff *skb, int *depth);
