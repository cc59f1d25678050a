// The flow hash of the common packet computed in line from its header
// words, for the per-packet paths that hash with a seed of their own.
#pragma once
#include <veska/flow_dissector.h>
#include <veska/jhash.h>
#include <veska/skbuff.h>

// TCP or UDP over IPv4, not a fragment, both headers in the buffer's linear
// part: the packet the flow keys take without the walk. Gives the network
// header and the transport offset.
static __always_inline bool flow_short_way_v4(const skbuff *skb, const u8 **nh, int *thoff) {
  constexpr u8 proto_tcp = 6, proto_udp = 17;
  if (skb->protocol != cpu_to_be16(ETH_P_IP)) return false;
  int headlen = (int)skb_headlen(skb);
  int off = skb_network_offset(skb);
  const u8 *h = skb->data + off;
  if (off < 0 || headlen - off < 20) return false;
  unsigned ihl = h[0] & 0xf;
  u8 ip_proto = h[9];
  *thoff = off + (int)ihl * 4;
  *nh = h;
  return ihl >= 5 && !(get_unaligned_be16(h + 6) & 0x3fff) && (ip_proto == proto_tcp || ip_proto == proto_udp) &&
         headlen - *thoff >= 4;
}

// For the short way's packet: true with *hash the value its dissected keys
// hash to with the seed: the addresses (and with equal ones the ports) in
// the same order for both directions, the lookup3 hash of the six key words
// from the basic key to the destination address (the tags and the key id
// are zero for this packet), 0 made 1; all from the header words in
// registers. False for every other packet, which the dissector walks.
static __always_inline bool flow_hash_v4_inline(const skbuff *skb, u32 seed, u32 *hash) {
  const u8 *h;
  int thoff;
  if (!flow_short_way_v4(skb, &h, &thoff)) return false;
  u8 ip_proto = h[9];
  flow_dissector_key_basic basic = {skb->protocol, ip_proto, 0};
  u32 w_basic, w_ports, w_src, w_dst;
  __builtin_memcpy(&w_basic, &basic, 4);
  __builtin_memcpy(&w_src, h + 12, 4);
  __builtin_memcpy(&w_dst, h + 16, 4);
  __builtin_memcpy(&w_ports, skb->data + thoff, 4);
  s32 diff = (s32)(get_unaligned_be32(h + 16) - get_unaligned_be32(h + 12));
  if (diff < 0 || (diff == 0 && get_unaligned_be16(skb->data + thoff + 2) < get_unaligned_be16(skb->data + thoff))) {
    u32 t = w_src;
    w_src = w_dst;
    w_dst = t;
    w_ports = (w_ports << 16) | (w_ports >> 16);  // the two ports change places
  }
  // jhash2 of {basic, tags 0, keyid 0, ports, src, dst}.
  u32 a, b, c;
  a = b = c = JHASH_INITVAL + (6u << 2) + seed;
  a += w_basic;
  __jhash_mix(a, b, c);
  a += w_ports;
  b += w_src;
  c += w_dst;
  u32 v = __jhash_nwords(a, b, c, 0);
  *hash = v ? v : 1;
  return true;
}
