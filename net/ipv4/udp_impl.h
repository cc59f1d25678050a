// Helpers shared by the datagram-socket files of IPv4 (connect, UDP send
// and receive): the socket's cached route and the route flags of a socket.
#pragma once
#include <veska/bottom_half.h>
#include <veska/byteorder.h>
#include <veska/dst.h>
#include <veska/inet_sock.h>
#include <veska/route.h>
#include <veska/sock.h>

namespace udp_impl {

// Replaces the socket's cached route (the caller's reference moves in) and
// forgets the transmit queue the old one had chosen.
inline void sk_route_set(sock *sk, dst_entry *dst) {
  dst_entry *old;
  {
    bh_guard g;
    sk->sk_tx_queue_mapping = -1;
    old = sk->sk_dst_cache;
    sk->sk_dst_cache = dst;
  }
  if (old) dst_release(old);
}
inline void sk_route_reset(sock *sk) { sk_route_set(sk, nullptr); }

// The routing TOS of a socket's flows, with the on-link bit for sockets
// that route only to directly reachable hosts.
inline u8 sk_route_tos(const sock *sk) {
  return (u8)(RT_TOS(inet_sk(sk)->tos) | (sock_flag(sk, SOCK_LOCALROUTE) ? RTO_ONLINK : 0));
}
inline u8 sk_flow_flags(const sock *sk) {
  const inet_sock *inet = inet_sk(sk);
  return (inet->transparent || inet->hdrincl) ? FLOWI_FLAG_ANYSRC : 0;
}

inline bool addr_is_multicast(be32 a) { return (be32_to_cpu(a) & 0xf0000000u) == 0xe0000000u; }

// An output flow key as the socket's sends use it.
inline void flow4_init_output(flow4 *fl4, int oif, u32 mark, u8 tos, u8 scope, u8 proto, u8 flags, be32 daddr,
                              be32 saddr, be16 dport, be16 sport) {
  *fl4 = flow4{};
  fl4->flowi4_oif = oif;
  fl4->flowi4_iif = LOOPBACK_IFINDEX;
  fl4->flowi4_mark = mark;
  fl4->flowi4_tos = tos;
  fl4->flowi4_scope = scope;
  fl4->flowi4_proto = proto;
  fl4->flowi4_flags = flags;
  fl4->daddr = daddr;
  fl4->saddr = saddr;
  fl4->fl4_dport = dport;
  fl4->fl4_sport = sport;
}

}  // namespace udp_impl
