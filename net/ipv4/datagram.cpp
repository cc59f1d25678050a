// Connecting a datagram socket (UDP, raw, ping) fixes its peer, its route
// (cached in the socket) and, when still unset, its source and bound
// addresses; disconnecting undoes it. The release callback re-validates
// the cached route when the owner lock is given back.
#include <veska/udp.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/inet_sock.h>
#include <veska/ip_fib.h>
#include <veska/ip_options.h>
#include <veska/jiffies.h>
#include <veska/net_namespace.h>
#include <veska/prandom.h>
#include <veska/route.h>
#include "udp_impl.h"

using namespace udp_impl;

int __ip4_datagram_connect(sock *sk, sockaddr *uaddr, int addr_len) {
  inet_sock *inet = inet_sk(sk);
  const sockaddr_in *usin = (const sockaddr_in *)uaddr;
  if (addr_len < (int)sizeof(*usin)) return -EINVAL;
  if (usin->sin_family != AF_INET) return -EAFNOSUPPORT;
  sk_route_reset(sk);

  int oif = sk->sk_bound_dev_if;
  be32 saddr = inet->inet_saddr;
  if (addr_is_multicast(usin->sin_addr.s_addr)) {
    if (!oif) oif = inet->mc_index;
    if (!saddr.raw) saddr = inet->mc_addr;
  }
  net_namespace *net = &init_net;
  flow4 *fl4 = &inet->cork.fl;
  u8 tos = sk_route_tos(sk);
  flow4_init_output(fl4, oif, sk->sk_mark, tos, RT_SCOPE_UNIVERSE, (u8)sk->sk_protocol, sk_flow_flags(sk),
                    usin->sin_addr.s_addr, saddr, usin->sin_port, inet->inet_sport);
  if (!fl4->daddr.raw || !fl4->saddr.raw) {
    // A first lookup fills in the addresses the socket left open.
    ip_dst *rt = ip_route_output_key(net, fl4);
    if (IS_ERR(rt)) return (int)PTR_ERR(rt);
    dst_release(&rt->dst);
    fl4->flowi4_oif = oif;
    fl4->flowi4_tos = tos;
  }
  ip_dst *rt = ip_route_output_flow(net, fl4, sk);
  if (IS_ERR(rt)) return (int)PTR_ERR(rt);
  if ((rt->flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST)) {
    dst_release(&rt->dst);
    return -EACCES;
  }
  if (!inet->inet_saddr.raw) inet->inet_saddr = fl4->saddr;
  if (!inet->inet_rcv_saddr.raw) {
    inet->inet_rcv_saddr = fl4->saddr;
    if (sk->sk_prot->rehash) sk->sk_prot->rehash(sk);
  }
  inet->inet_daddr = fl4->daddr;
  inet->inet_dport = usin->sin_port;
  sk->sk_state = TCP_ESTABLISHED;
  u32 h = prandom_u32();
  sk->sk_txhash = h ? h : 1;
  inet->inet_id = (u16)jiffies;
  sk_route_set(sk, &rt->dst);
  return 0;
}

int ip4_datagram_connect(sock *sk, sockaddr *uaddr, int addr_len) {
  lock_sock(sk);
  int res = __ip4_datagram_connect(sk, uaddr, addr_len);
  release_sock(sk);
  return res;
}

int udp_disconnect(sock *sk, int) {
  inet_sock *inet = inet_sk(sk);
  sk->sk_state = TCP_CLOSE;
  inet->inet_daddr = be32{0};
  inet->inet_dport = be16{0};
  sk->sk_rxhash = 0;
  sk->sk_bound_dev_if = 0;
  bool addr_cleared = false;
  if (!(sk->sk_userlocks & SOCK_BINDADDR_LOCK)) {
    addr_cleared = inet->inet_rcv_saddr.raw != 0;
    inet->inet_saddr = be32{0};
    inet->inet_rcv_saddr = be32{0};
    if (sk->sk_family == AF_INET6) {
      memset(sk->sk_v6_rcv_saddr, 0, sizeof sk->sk_v6_rcv_saddr);
      memset(sk->sk_v6_daddr, 0, sizeof sk->sk_v6_daddr);
    }
  }
  if (!(sk->sk_userlocks & SOCK_BINDPORT_LOCK)) {
    sk->sk_prot->unhash(sk);
    inet->inet_sport = be16{0};
  } else if (addr_cleared && sk->sk_prot->rehash) {
    // The port stays bound while the address went back to any: the
    // secondary chain must follow, or lookups by address miss the socket.
    sk->sk_prot->rehash(sk);
  }
  sk_route_reset(sk);
  return 0;
}

void ip4_datagram_release_cb(sock *sk) {
  inet_sock *inet = inet_sk(sk);
  rcu_read_guard g;
  dst_entry *dst = sk->sk_dst_cache;
  if (!dst || !dst->obsolete || dst->ops->check(dst, 0)) return;
  be32 daddr = inet->inet_daddr;
  ip_options_info *opt = inet->inet_opt;
  if (opt && opt->srr) daddr = opt->faddr;
  flow4 fl4;
  flow4_init_output(&fl4, sk->sk_bound_dev_if, sk->sk_mark, sk_route_tos(sk), RT_SCOPE_UNIVERSE, (u8)sk->sk_protocol,
                    sk_flow_flags(sk), daddr, inet->inet_saddr, inet->inet_dport, inet->inet_sport);
  ip_dst *rt = ip_route_output_flow(&init_net, &fl4, sk);
  sk_route_set(sk, IS_ERR(rt) ? nullptr : &rt->dst);
}
