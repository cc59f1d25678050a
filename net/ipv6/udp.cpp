// UDP and UDP-Lite over IPv6 on the tables IPv4 UDP keeps: the scored
// lookup, checksums, delivery to one socket or to every member of a group,
// ICMPv6 errors, receive and send (a mapped destination is IPv4 UDP's job),
// port binding, the protocol records and the "udp6" and "udplite6" files.
//
// Checksums of datagrams longer than 76 bytes are verified late, when they
// are copied to the program, so that the data is touched once. Every drop
// is silent; only a socket's drop count shows it.
#include <veska/bug.h>
#include <veska/checksum.h>
#include <veska/dst.h>
#include <veska/errno.h>
#include <veska/inet_sock.h>
#include <veska/ip_datagram.h>
#include <veska/ipv6.h>
#include <veska/ipv6_sock.h>
#include <veska/jhash.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/netfilter.h>
#include <veska/proc_net.h>
#include <veska/random.h>
#include <veska/sched.h>
#include <veska/seq_file.h>
#include <veska/slab.h>
#include <veska/smp.h>
#include <veska/string.h>
#include <veska/uaccess.h>
#include <veska/udp.h>
#include <veska/udplite.h>
#include <veska/udp_receive.h>

using udp_receive::checksum_bad;
using udp_receive::sk_of_node;
using udp_receive::sk_of_node2;
using udp_receive::sock_hold_not_zero;

namespace {

bool udp_is_lite(const sock *sk) { return udp_sk(sk)->pcflag & UDPLITE_BIT; }

// The length is kept in an int and the 8-byte header is added to it later, so 0x7fffffff - 8 =
// 2147483639 is the largest payload whose total still fits.
constexpr size_t UDP6_MAX_LEN = 0x7fffffff - sizeof(udp_header);

// The sum stays unfolded at 32 bits, so that a payload sum can still be added before the fold.
u32 pseudo_sum(const skbuff *skb, u32 len, u8 proto) {
  const ipv6hdr *h = ipv6_hdr(skb);
  return csum_ipv6_nofold(h->saddr.s6_addr, h->daddr.s6_addr, len, proto, 0);
}

u32 udp6_hash_secret() {
  // Drawn on the first call and kept: udp6_ehash must give one flow the same value each time, or
  // its packets would move between the sockets of a reuseport group.
  static u32 secret;
  static bool made;
  if (!made) {
    get_random_bytes(&secret, sizeof secret);
    made = true;
  }
  return secret;
}

// Hash of one flow, used to choose among reuseport sockets. Every word of the remote address goes
// in, the first two joined by XOR, but only the last word of the local one. The local port fills
// the high 16 bits and the remote port the low 16, so ports 53 and 1024 give 0x00350400.
u32 udp6_ehash(const in6_addr *laddr, u16 lport, const in6_addr *faddr, be16 fport) {
  u32 s = udp6_hash_secret();
  u32 f = jhash_3words(faddr->s6_addr32[0].raw ^ faddr->s6_addr32[1].raw, faddr->s6_addr32[2].raw,
                       faddr->s6_addr32[3].raw, s);
  return jhash_3words(laddr->s6_addr32[3].raw, f, (u32)lport << 16 | be16_to_cpu(fport), s);
}

const in6_addr in6addr_any_v = {};

// Rates how closely a socket fits a packet. -1 rules it out; otherwise remote port, local address,
// remote address, device and CPU earn one point each when the socket has them set and they agree.
// A socket with none of them set scores 0, and 5 is the top. With chain_addr given, the local
// address must equal it and earns no point, so the top is 4.
int compute_score(sock *sk, const in6_addr *saddr, be16 sport, const in6_addr *daddr, unsigned hnum, int dif,
                  const in6_addr *chain_addr) {
  if (sk->sk_num != hnum || sk->sk_family != AF_INET6) return -1;
  int score = 0;
  if (sk->sk_dport.raw) {
    if (sk->sk_dport != sport) return -1;
    score++;
  }
  if (!chain_addr) {
    if (!ipv6_addr_any(sk_v6_rcv(sk))) {
      if (!ipv6_addr_equal(sk_v6_rcv(sk), daddr)) return -1;
      score++;
    }
  } else if (!ipv6_addr_equal(sk_v6_rcv(sk), chain_addr)) {
    return -1;
  }
  if (!ipv6_addr_any(sk_v6_dst(sk))) {
    if (!ipv6_addr_equal(sk_v6_dst(sk), saddr)) return -1;
    score++;
  }
  if (sk->sk_bound_dev_if) {
    if (sk->sk_bound_dev_if != dif) return -1;
    score++;
  }
  // Unlike the tests above, a different CPU does not rule the socket out; it only costs the point.
  if (sk->sk_incoming_cpu == (int)smp_processor_id()) score++;
  return score;
}

// One scored walk of a chain (the secondary chain of `chain_addr` when it
// is given), restarted when the walk was carried to another chain or the
// chosen socket changed before its reference was taken.
sock *lookup_chain(const in6_addr *saddr, be16 sport, const in6_addr *daddr, unsigned hnum, int dif,
                   udp_hash_slot *slot, unsigned slot_nr, const in6_addr *chain_addr) {
begin:
  sock *result = nullptr;
  int badness = -1;
  u32 hash = 0;
  int matches = 0;
  hlist_nulls_node *n;
  for (n = hlist_nulls_first_rcu(&slot->head); !is_a_nulls(n); n = hlist_nulls_next_rcu(n)) {
    // A socket sits on two chains through two different links, so the node has to be turned back
    // into a socket by the helper for the chain being walked.
    sock *sk = chain_addr ? sk_of_node2(n) : sk_of_node(n);
    int score = compute_score(sk, saddr, sport, daddr, hnum, dif, chain_addr);
    if (score < 0) continue;
    if (score > badness) {
      result = sk;
      badness = score;
      if (sk->sk_reuseport) {
        hash = udp6_ehash(daddr, (u16)hnum, saddr, sport);
        matches = 1;
      }
    } else if (score == badness && result->sk_reuseport) {
      // Equal fits are drawn evenly in a single pass: the nth match replaces the choice when hash
      // * n stays below 2^32, a chance of about 1 in n. The second match, for instance, wins for a
      // hash below 0x80000000. The hash is then stepped for the next draw, yet the same flow
      // repeats the same draws.
      matches++;
      if ((((u64)hash * (u32)matches) >> 32) == 0) result = sk;
      hash = hash * 1664525u + 1013904223u;
    }
  }
  // The end marker carries the number of its chain. A socket can be freed and rehashed in the
  // middle of a walk and lead it into another chain; a marker with a different number means that
  // sockets of this chain may have been missed.
  if (get_nulls_value(n) != slot_nr) goto begin;
  if (result) {
    // The walk held no reference, so the socket may be dying: a count of zero must not be raised
    // again, and the lookup then gives null. Once held, the socket is scored again, since it may
    // have been rebound, reconnected or reused meanwhile. A lower score starts the walk over.
    if (!sock_hold_not_zero(result)) {
      result = nullptr;
    } else if (compute_score(result, saddr, sport, daddr, hnum, dif, chain_addr) < badness) {
      sock_put(result);
      goto begin;
    }
  }
  return result;
}

// A socket of another family counts as mapped, so the bind test treats IPv4 sockets and IPv6
// sockets bound to a mapped address alike.
bool ipv6_addr_is_mapped_sock(const sock *sk) {
  return sk->sk_family != AF_INET6 || ipv6_addr_v4mapped(sk_v6_rcv(sk));
}

}  // namespace

// Hash for the secondary table. The port is joined by XOR at the end, so a value made with port 0
// can be stored first and completed once the port is known. A mapped address hashes by its IPv4
// word alone and the wildcard as the word 0.
u32 ipv6_port_addr_hash(const in6_addr *addr, unsigned port) {
  u32 h;
  if (ipv6_addr_any(addr))
    h = jhash_1word(0, 0);
  else if (ipv6_addr_v4mapped(addr))
    h = jhash_1word(addr->s6_addr32[3].raw, 0);
  else
    h = jhash2((const u32 *)addr->s6_addr32, 4, 0);
  return h ^ port;
}

// Finds the best socket for a packet, or null. The socket comes back with a reference that the
// caller must drop with sock_put. saddr and sport are the remote end, daddr and dport the local
// one.
sock *__udp6_lib_lookup(net_namespace *, const in6_addr *saddr, be16 sport, const in6_addr *daddr, be16 dport,
                        int dif, struct udp_table *t) {
  unsigned hnum = be16_to_cpu(dport);
  // With a mask of 255, ports 53 and 309 share slot 53, which is why compute_score compares the
  // port again.
  unsigned slot_nr = hnum & t->mask;
  udp_hash_slot *slot = &t->hash[slot_nr];
  rcu_read_guard g;
  if (slot->count > UDP_SECONDARY_THRESHOLD) {
    unsigned slot2 = ipv6_port_addr_hash(daddr, hnum) & t->mask;
    udp_hash_slot *hs2 = &t->hash2[slot2];
    // The secondary chain is used only while it is no longer than the primary one. If either
    // secondary chain turns out longer, the walk falls back to the primary chain, which holds
    // exact and wildcard sockets together.
    if (slot->count >= hs2->count) {
      if (sock *r = lookup_chain(saddr, sport, daddr, hnum, dif, hs2, slot2, daddr)) return r;
      // No socket is bound to the exact address, so those bound to the wildcard are next. They sit
      // in the chain hashed from the wildcard, not from the packet's address.
      unsigned slot0 = ipv6_port_addr_hash(&in6addr_any_v, hnum) & t->mask;
      hs2 = &t->hash2[slot0];
      if (slot->count >= hs2->count) return lookup_chain(saddr, sport, daddr, hnum, dif, hs2, slot0, &in6addr_any_v);
    }
  }
  return lookup_chain(saddr, sport, daddr, hnum, dif, slot, slot_nr, nullptr);
}

sock *udp6_lib_lookup(net_namespace *net, const in6_addr *saddr, be16 sport, const in6_addr *daddr, be16 dport,
                      int dif) {
  return __udp6_lib_lookup(net, saddr, sport, daddr, dport, dif, &udp_table);
}

// Tells whether the receive addresses of two sockets overlap. The wildcard overlaps everything,
// except that a v6-only wildcard does not touch an IPv4 or mapped address. So a wildcard socket
// conflicts with an IPv4 one unless it is v6-only, while two different specific addresses never
// conflict.
bool ipv6_rcv_saddr_conflict(const sock *sk, const sock *sk2) {
  const in6_addr *a = sk_v6_rcv(sk);
  const in6_addr *b = sk2->sk_family == AF_INET6 ? sk_v6_rcv(sk2) : nullptr;
  bool b_v6only = sk2->sk_family == AF_INET6 && sk2->sk_ipv6only;
  bool a_mapped = ipv6_addr_is_mapped_sock(sk), b_mapped = ipv6_addr_is_mapped_sock(sk2);
  // Both sides are IPv4 here, so the IPv4 addresses decide, with 0 as the wildcard. An IPv4 sk2
  // leaves b null, so the tests further down check b before using it.
  if (a_mapped && b_mapped)
    return !b_v6only && (!sk->sk_rcv_saddr.raw || !sk2->sk_rcv_saddr.raw || sk->sk_rcv_saddr == sk2->sk_rcv_saddr);
  if (b && ipv6_addr_any(b) && !(b_v6only && a_mapped)) return true;
  if (ipv6_addr_any(a) && !(sk->sk_ipv6only && b_mapped)) return true;
  return b && ipv6_addr_equal(a, b);
}

namespace {

bool udp6_encap_needed;

}  // namespace

// Switches the encapsulation hooks on for both families, as an IPv6 socket can also receive IPv4
// datagrams. The flag also gates encap_destroy in udp6_sock_destroy.
void udpv6_encap_enable() {
  udp6_encap_needed = true;
  udp_encap_enable();
}

namespace {

// IPv6's parts of the shared receive body.
struct udp6_family {
  using addr = const in6_addr *;
  static constexpr bool jumbograms = true;
  static u32 pseudo_sum(skbuff *skb, u8 proto) { return ::pseudo_sum(skb, skb->len, proto); }
  static bool encap_needed() { return udp6_encap_needed; }
  static bool policy_allows(sock *, skbuff *) { return true; }
  // The route is let go before queueing, so that a datagram waiting to be read does not hold on to
  // it.
  static void prepare_queue(sock *, skbuff *skb) { skb_dst_drop(skb); }
  static int queue_now(sock *sk, skbuff *skb) { return udp6_queue_rcv_owned(sk, skb); }
  // Only a connected socket has a single peer, so only there do the CPU and flow hash of one
  // packet say something about the next. The CPU noted here is what compute_score rewards.
  static void note_flow(sock *sk, skbuff *skb) {
    if (!ipv6_addr_any(sk_v6_dst(sk))) {
      sk->sk_incoming_cpu = (int)smp_processor_id();
      sk->sk_rxhash = skb->hash;
    }
  }
  static addr any() { return &in6addr_any_v; }
  static unsigned portaddr_hash(net_namespace *, addr a, unsigned hnum) { return ipv6_port_addr_hash(a, hnum); }
  static void deliver_stack(sock **stack, unsigned count, skbuff *skb, unsigned final) {
    udp6_mcast_deliver_stack(stack, count, skb, final);
  }
  static void port_unreachable(skbuff *skb) { icmpv6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0); }
  // An IPv4 datagram read from an IPv6 socket is named by a mapped address. The whole structure is
  // cleared first, so that the flow info, and the scope id where none is needed, read as 0 and not
  // as stale bytes.
  static void fill_name(sock *, sock_msg *msg, skbuff *skb, int *addr_len) {
    sockaddr_in6 *sin6 = (sockaddr_in6 *)msg->msg_name;
    memset(sin6, 0, sizeof *sin6);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = udp_hdr(skb)->source;
    if (skb->protocol == cpu_to_be16(ETH_P_IP)) {
      ipv6_addr_set_v4mapped(ip_hdr(skb)->saddr, &sin6->sin6_addr);
    } else {
      sin6->sin6_addr = ipv6_hdr(skb)->saddr;
      // Such an address means nothing without its link, so the arrival interface goes with it and
      // the program can reply to the name as it stands.
      if (ipv6_addr_needs_scope(&sin6->sin6_addr)) sin6->sin6_scope_id = IP6CB(skb)->iif;
    }
    *addr_len = sizeof *sin6;
  }
  // The common options come first for either family. After that the packet's own family decides,
  // since an IPv4 header must be read by the IPv4 routine, which cmsg_flags governs instead of
  // rxopt.
  static void recv_ctl(sock *sk, sock_msg *msg, skbuff *skb, int off) {
    ipv6_sock_info *np = inet6_sk(sk);
    if (np->rxopt) ip6_datagram_recv_common_ctl(sk, msg, skb);
    if (skb->protocol == cpu_to_be16(ETH_P_IP)) {
      if (inet_sk(sk)->cmsg_flags) ip_cmsg_recv_offset(msg, skb, sizeof(udp_header), off);
    } else if (np->rxopt) {
      ip6_datagram_recv_specific_ctl(sk, msg, skb);
    }
  }
};

}  // namespace

int udp6_csum_init(skbuff *skb, udp_header *uh, int proto) { return udp_receive::csum_init<udp6_family>(skb, uh, proto); }

// Chooses between no checksum, the pseudo-header sum alone for a large segment or a capable
// device, and a full sum in software. len counts the UDP header and the payload, and is itself
// part of the pseudo-header.
void udp6_set_csum(bool nocheck, skbuff *skb, const in6_addr *saddr, const in6_addr *daddr, int len) {
  udp_header *uh = udp_hdr(skb);
  dst_entry *dst = skb_dst(skb);
  if (nocheck) {
    uh->check = be16{0};
  } else if (skb_shinfo(skb)->gso_size) {
    uh->check = be16{csum_fold_raw(csum_ipv6_nofold(saddr->s6_addr, daddr->s6_addr, (u32)len, IPPROTO_UDP, 0))};
  } else if (dst && dst->dev && (dst->dev->features & ((1ull << 1) | (1ull << 4)))) {
    BUG_ON(skb->ip_summed == CHECKSUM_PARTIAL);
    skb->ip_summed = CHECKSUM_PARTIAL;
    // The device is told where to begin summing, as an offset from the buffer's head, and where in
    // the UDP header to put the result. The pseudo-header sum already in the field is taken in
    // with the rest.
    skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
    skb->csum_offset = __builtin_offsetof(udp_header, check);
    uh->check = be16{csum_fold_raw(csum_ipv6_nofold(saddr->s6_addr, daddr->s6_addr, (u32)len, IPPROTO_UDP, 0))};
  } else {
    BUG_ON(skb->ip_summed == CHECKSUM_PARTIAL);
    // The field lies inside the summed range, so it has to be zero first.
    uh->check = be16{0};
    u32 csum = skb_checksum(skb, skb_transport_offset(skb), len, 0);
    u16 c = csum_ipv6_magic(saddr->s6_addr, daddr->s6_addr, (u32)len, IPPROTO_UDP, csum);
    // A sum of 0 is sent as 0xffff, its equal in ones' complement, because 0 in the field means
    // that no checksum was made.
    uh->check = be16{c ? c : (u16)0xffff};
    skb->ip_summed = CHECKSUM_UNNECESSARY;
  }
}

int udp6_queue_rcv_owned(sock *sk, skbuff *skb) { return udp_receive::queue_now<udp6_family>(sk, skb); }

int udp6_sock_queue_rcv(sock *sk, skbuff *skb) { return udp_receive::queue_rcv<udp6_family>(sk, skb); }

namespace {

// There is no score here, unlike in the unicast lookup: every socket that passes all tests is
// chosen. Unset fields match anything, the socket's source filter for the group must agree, and a
// datagram without a checksum suits only sockets that accept one.
bool mcast_sock_selected(sock *sk, unsigned hnum, be16 rmt_port, const in6_addr *rmt_addr, const in6_addr *loc_addr,
                         int dif, bool zero_csum) {
  if (sk->sk_num != hnum || sk->sk_family != AF_INET6) return false;
  if (sk->sk_dport.raw && sk->sk_dport != rmt_port) return false;
  if (!ipv6_addr_any(sk_v6_dst(sk)) && !ipv6_addr_equal(sk_v6_dst(sk), rmt_addr)) return false;
  if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != dif) return false;
  if (!ipv6_addr_any(sk_v6_rcv(sk)) && !ipv6_addr_equal(sk_v6_rcv(sk), loc_addr)) return false;
  if (!ipv6_mc_source_allowed(sk, loc_addr, rmt_addr)) return false;
  return !zero_csum || udp_sk(sk)->no_check6_rx;
}

// Out of line: its socket stack stays off the unicast path's frame.
noinline int udp6_mcast_deliver(net_namespace *net, skbuff *skb, const in6_addr *saddr, const in6_addr *daddr,
                       struct udp_table *t) {
  const udp_header *uh = udp_hdr(skb);
  unsigned hnum = be16_to_cpu(uh->dest);
  int dif = (int)IP6CB(skb)->iif;
  bool zero_csum = !uh->check.raw;
  return udp_receive::mcast_deliver<udp6_family>(net, skb, hnum, daddr, t, [&](sock *sk) {
    return mcast_sock_selected(sk, hnum, uh->source, saddr, daddr, dif, zero_csum);
  });
}

}  // namespace

// Multicast goes to the group before any socket lookup. Unicast uses the socket already attached
// to the buffer, and looks one up only when there is none. Returns 0 once the datagram is dealt
// with, or hands on a positive result of the socket's receive routine; a negative one becomes 0.
int udp6_lib_receive(skbuff *skb, struct udp_table *t, int proto) {
  net_namespace *net = dev_net(skb->dev);
  udp_header *uh = udp_receive::header_checked<udp6_family>(skb, proto);
  if (!uh) goto drop;
  {
    const in6_addr *saddr = &ipv6_hdr(skb)->saddr, *daddr = &ipv6_hdr(skb)->daddr;
    if (ipv6_addr_is_multicast(daddr)) return udp6_mcast_deliver(net, skb, saddr, daddr, t);

    sock *sk = skb_steal_sock(skb);
    if (!sk) sk = __udp6_lib_lookup(net, saddr, uh->source, daddr, uh->dest, (int)IP6CB(skb)->iif, t);
    if (sk) {
      // IPv6 UDP requires a checksum unless the socket opted out. The reference is dropped here
      // because the shared drop path knows nothing of the socket.
      if (!uh->check.raw && !udp_sk(sk)->no_check6_rx) {
        sock_put(sk);
        goto drop;
      }
      udp_receive::convert_csum<udp6_family>(sk, skb, uh, (u8)proto);
      int ret = udp6_sock_queue_rcv(sk, skb);
      sock_put(sk);
      return ret > 0 ? ret : 0;
    }
    // Only a datagram that carries a checksum reaches no_socket; one without is dropped and gets
    // no answer.
    if (!uh->check.raw) goto drop;
    return udp_receive::no_socket<udp6_family>(skb);
  }
drop:
  kfree_skb(skb);
  return 0;
}

int udpv6_receive(skbuff *skb) { return udp6_lib_receive(skb, &udp_table, IPPROTO_UDP); }
int udplitev6_receive(skbuff *skb) { return udp6_lib_receive(skb, &udplite_table, IPPROTO_UDPLITE); }

// Takes an ICMPv6 error to the socket that sent the quoted packet. skb->data holds that packet, so
// its source is the local end and the lookup is made with both ends swapped.
void udp6_lib_error(skbuff *skb, ip6_skb_cb *, u8 type, u8 code, int offset, be32 info, struct udp_table *t) {
  const ipv6hdr *hdr = (const ipv6hdr *)skb->data;
  const udp_header *uh = (const udp_header *)(skb->data + offset);
  sock *sk = __udp6_lib_lookup(dev_net(skb->dev), &hdr->daddr, uh->dest, &hdr->saddr, uh->source, (int)IP6CB(skb)->iif, t);
  if (!sk) return;
  ipv6_sock_info *np = inet6_sk(sk);
  int err;
  bool harderr;
  if (type == 2 && np->pmtudisc != IP_PMTUDISC_INTERFACE && np->pmtudisc != IP_PMTUDISC_OMIT) {
    ip6_sk_update_pmtu(skb, sk, info);
  }
  // A redirect changes only the route. It is no error for the program, so nothing is queued or
  // reported.
  if (type == 137) {
    ip6_sk_redirect(skb, sk);
    goto out;
  }
  err = 0;
  harderr = icmpv6_err_convert(type, code, &err);
  if (!err) goto out;
  // Without recverr a program sees only hard errors, and only on a connected socket, where they
  // must concern its one peer. With recverr both tests pass, and the error is also queued with the
  // payload that follows the quoted UDP header.
  if (!harderr && !np->recverr) goto out;
  if (sk->sk_state != TCP_ESTABLISHED && !np->recverr) goto out;
  if (np->recverr) ip6_queue_icmp_error(sk, skb, err, uh->dest, be32_to_cpu(info), (u8 *)(uh + 1));
  sk->sk_err = err;
  sk->sk_error_report(sk);
out:
  sock_put(sk);
}

void udpv6_error(skbuff *skb, ip6_skb_cb *opt, u8 type, u8 code, int offset, be32 info) {
  udp6_lib_error(skb, opt, type, code, offset, info, &udp_table);
}
void udplitev6_error(skbuff *skb, ip6_skb_cb *opt, u8 type, u8 code, int offset, be32 info) {
  udp6_lib_error(skb, opt, type, code, offset, info, &udplite_table);
}

// The error queue is read only on request. A waiting path MTU notice, if the program asked for
// such notices, is returned ahead of any datagram.
int udp6_sock_recvmsg(sock *sk, sock_msg *msg, size_t len, int noblock, int flags, int *addr_len) {
  ipv6_sock_info *np = inet6_sk(sk);
  if (flags & MSG_ERRQUEUE) return ipv6_recv_error(sk, msg, (int)len, addr_len);
  if ((np->rxopt & RXOPT_RXPMTU) && np->rxpmtu) return ip6_recv_rxpmtu_notice(sk, msg, (int)len, addr_len);
  return udp_receive::recvmsg<udp6_family>(sk, msg, len, noblock, flags, addr_len);
}

// Sending.

int udp6_send_built(skbuff *skb, flow6 *fl6) {
  sock *sk = skb->sk;
  inet_sock *inet = inet_sk(sk);
  udp_sock *up = udp_sk(sk);
  int offset = skb_transport_offset(skb);
  int len = (int)skb->len - offset;
  udp_header *uh = udp_hdr(skb);
  uh->source = inet->inet_sport;
  uh->dest = fl6->fl6_dport;
  uh->len = cpu_to_be16((u16)len);
  uh->check = be16{0};

  u32 csum = 0;
  if (udp_is_lite(sk)) {
    csum = udplite_csum(skb);
  } else if (up->no_check6_tx) {
    skb->ip_summed = CHECKSUM_NONE;
    goto send;
  } else if (skb->ip_summed == CHECKSUM_PARTIAL) {
    if (!skb_shinfo(skb)->frag_list) {
      skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
      skb->csum_offset = __builtin_offsetof(udp_header, check);
      uh->check =
          be16{csum_fold_raw(csum_ipv6_nofold(fl6->saddr.s6_addr, fl6->daddr.s6_addr, (u32)len, IPPROTO_UDP, 0))};
      goto send;
    }
    // With a fragment list the pieces go out one by one: sum them here.
    csum = skb_checksum(skb, offset, (int)(skb_headlen(skb) - (unsigned)offset), 0);
    for (skbuff *f = skb_shinfo(skb)->frag_list; f; f = f->next) csum = csum_add(csum, skb_checksum(f, 0, (int)f->len, 0));
    skb->ip_summed = CHECKSUM_NONE;
  } else {
    // The payload's sum is already in csum, so only the header has to be read here. Further pieces
    // add their own stored sums.
    csum = csum_partial(skb_transport_header(skb), sizeof(udp_header), skb->csum);
    for (skbuff *f = skb_shinfo(skb)->frag_list; f; f = f->next) csum = csum_add(csum, f->csum);
  }
  {
    // The protocol comes from the flow because UDP and UDP-Lite put different numbers into the
    // pseudo-header.
    u16 c = csum_ipv6_magic(fl6->saddr.s6_addr, fl6->daddr.s6_addr, (u32)len, (u8)fl6->flowi6_proto, csum);
    uh->check = be16{c ? c : (u16)0xffff};
  }
send: {
  int err = ip6_send_built(skb);
  // A full queue is a loss like any other for UDP, so it is hidden unless the program asked for
  // errors.
  if (err == -ENOBUFS && !inet6_sk(sk)->recverr) err = 0;
  return err;
}
}

// Sends everything gathered under the cork as one datagram; udp6_sock_sendmsg calls it with the
// socket locked. len and pending are reset even when building or sending fails, so the next send
// starts afresh.
int udp6_push_pending(sock *sk) {
  udp_sock *up = udp_sk(sk);
  if (up->pending == AF_INET) return udp_push_pending_frames(sk);
  ipv6_sock_info *np = inet6_sk(sk);
  // Building releases the cork, and with it the saved flow.
  flow6 fl6 = np->cork.fl;
  int err = 0;
  skbuff *skb = ip6_queue_build(sk, &sk->sk_write_queue, &inet_sk(sk)->cork, &np->cork);
  if (skb) err = udp6_send_built(skb, &fl6);
  up->len = 0;
  up->pending = 0;
  return err;
}

// Throws the gathered data away unsent. pending tells which family's queue it is, and with 0 there
// is nothing to do.
void udp6_flush_pending(sock *sk) {
  udp_sock *up = udp_sk(sk);
  if (up->pending == AF_INET) {
    udp_flush_pending_frames(sk);
  } else if (up->pending) {
    up->len = 0;
    up->pending = 0;
    ip6_flush_pending_frames(sk);
  }
}

namespace {

int udp6_getfrag(void *from, char *to, int offset, int len, int odd, skbuff *skb) {
  return ip_generic_getfrag(from, to, offset, len, odd, skb);
}

int udp6_send_mapped(sock *sk, sock_msg *msg, size_t len) {
  if (sk->sk_ipv6only) return -ENETUNREACH;
  return udp_sendmsg(sk, msg, len);
}

}  // namespace

// An uncorked send builds its own buffer without the socket lock; a corked one takes the lock and
// appends to the socket's queue. pending is 0, AF_INET or AF_INET6 and tells whose cork is open.
// The route, flow label and options held on the way are released at the end labels. Returns len on
// success.
int udp6_sock_sendmsg(sock *sk, sock_msg *msg, size_t len) {
  inet_sock *inet = inet_sk(sk);
  ipv6_sock_info *np = inet6_sk(sk);
  udp_sock *up = udp_sk(sk);
  net_namespace *net = sock_net(sk);
  bool corkreq = up->corkflag || (msg->msg_flags & MSG_MORE);
  // -1 means not given. Control messages may set these for one send; what stays -1 is filled in
  // from the socket or, for the hop limit, the route.
  int hlimit = -1, tclass = -1, dontfrag = -1;
  const sockaddr_in6 *sin6 = (const sockaddr_in6 *)msg->msg_name;
  const in6_addr *daddr = nullptr;
  int addr_len = msg->msg_namelen;
  int ulen = (int)len;
  int (*getfrag)(void *, char *, int, int, int, skbuff *) = udp_is_lite(sk) ? udp_getfrag_lite : udp6_getfrag;

  if (sin6) {
    // The first two bytes hold the family and must be there before it is read.
    if (addr_len < 2) return -EINVAL;
    switch (sin6->sin6_family) {
      case AF_INET6:
        // The shortest accepted form ends before the scope id, so that field is read further down
        // only when the length covers the whole structure.
        if (addr_len < SIN6_LEN_RFC2133) return -EINVAL;
        daddr = &sin6->sin6_addr;
        break;
      case AF_INET:
        return udp6_send_mapped(sk, msg, len);
      case AF_UNSPEC:
        // AF_UNSPEC counts as no name at all: the data joins an open cork or goes to the connected
        // peer, and fails with -EDESTADDRREQ when there is neither.
        msg->msg_name = nullptr;
        msg->msg_namelen = 0;
        sin6 = nullptr;
        break;
      default:
        return -EINVAL;
    }
  } else if (!up->pending) {
    if (sk->sk_state != TCP_ESTABLISHED) return -EDESTADDRREQ;
    daddr = sk_v6_dst(sk);
  }

  if (daddr && ipv6_addr_v4mapped(daddr)) {
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = sin6 ? sin6->sin6_port : inet->inet_dport;
    sin.sin_addr.s_addr = daddr->s6_addr32[3];
    // sin lives in this stack frame, so the caller's name is put back before returning; msg would
    // otherwise keep a pointer to dead storage.
    void *saved_name = msg->msg_name;
    int saved_len = msg->msg_namelen;
    msg->msg_name = &sin;
    msg->msg_namelen = sizeof sin;
    int err = udp6_send_mapped(sk, msg, len);
    msg->msg_name = saved_name;
    msg->msg_namelen = saved_len;
    return err;
  }
  if (up->pending == AF_INET) return udp_sendmsg(sk, msg, len);
  if (len > UDP6_MAX_LEN) return -EMSGSIZE;

  flow6 fl6 = {};
  ip6_fl_entry *flowlabel = nullptr;
  ipv6_tx_opts *opt = nullptr, *opt_to_free = nullptr;
  ipv6_tx_opts opt_space;
  dst_entry *dst = nullptr;
  bool connected = false;
  int err = 0;
  in6_addr final;
  in6_addr *final_p;

  if (up->pending) {
    lock_sock(sk);
    // Tested again under the lock, as another thread may have closed the cork since the first
    // look. While it is open, the destination of the call that opened it stands.
    if (up->pending) {
      if (up->pending != AF_INET6) {
        release_sock(sk);
        return -EAFNOSUPPORT;
      }
      dst = nullptr;
      goto do_append_data;
    }
    release_sock(sk);
  }
  // The header is counted only for a new datagram; data joining an open cork has jumped past this
  // line.
  ulen += (int)sizeof(udp_header);

  if (sin6) {
    if (!sin6->sin6_port.raw) return -EINVAL;
    fl6.fl6_dport = sin6->sin6_port;
    if (np->sndflow) {
      fl6.flowlabel = cpu_to_be32(be32_to_cpu(sin6->sin6_flowinfo) & IPV6_FLOWINFO_MASK);
      if (be32_to_cpu(fl6.flowlabel) & IPV6_FLOWLABEL_MASK) {
        flowlabel = fl6_sock_lookup(sk, fl6.flowlabel);
        if (!flowlabel) return -EINVAL;
      }
    }
    if (sk->sk_state == TCP_ESTABLISHED && ipv6_addr_equal(daddr, sk_v6_dst(sk))) daddr = sk_v6_dst(sk);
    if (addr_len >= (int)sizeof(sockaddr_in6) && sin6->sin6_scope_id && ipv6_addr_needs_scope(daddr))
      fl6.flowi6_oif = (int)sin6->sin6_scope_id;
  } else {
    if (sk->sk_state != TCP_ESTABLISHED) return -EDESTADDRREQ;
    fl6.fl6_dport = inet->inet_dport;
    daddr = sk_v6_dst(sk);
    fl6.flowlabel = np->flow_label;
    // connected means that the route found may be cached in the socket. Control messages, a
    // routing header or the default multicast device clear it, since the route may then not be the
    // peer's ordinary one.
    connected = true;
  }
  // The first device set wins: the scope id of the name, the bound device, then the sticky packet
  // info. The multicast or unicast default comes last, further down.
  if (!fl6.flowi6_oif) fl6.flowi6_oif = sk->sk_bound_dev_if;
  if (!fl6.flowi6_oif) fl6.flowi6_oif = np->sticky_pktinfo.ifindex;
  fl6.flowi6_mark = sk->sk_mark;

  if (msg->msg_controllen) {
    memset(&opt_space, 0, sizeof opt_space);
    opt_space.tot_len = sizeof opt_space;
    err = ip6_datagram_send_ctl(net, sk, msg, &fl6, &opt_space, &hlimit, &tclass, &dontfrag);
    // Only the flow label can be held so far, so it alone is released on this early return.
    if (err < 0) {
      if (flowlabel) fl6_sock_release(flowlabel);
      return err;
    }
    if ((be32_to_cpu(fl6.flowlabel) & IPV6_FLOWLABEL_MASK) && !flowlabel) {
      flowlabel = fl6_sock_lookup(sk, fl6.flowlabel);
      if (!flowlabel) return -EINVAL;
    }
    if (opt_space.opt_nflen || opt_space.opt_flen) opt = &opt_space;
    connected = false;
  }
  if (!opt) {
    rcu_read_guard g;
    opt = rcu_dereference(np->opt);
    if (opt) {
      __atomic_fetch_add(&opt->refcnt, 1, __ATOMIC_RELAXED);
      // opt may be replaced by a merged copy next, so the counted pointer is kept apart for the
      // release at the end.
      opt_to_free = opt;
    }
  }
  if (flowlabel) opt = fl6_merge_options(&opt_space, flowlabel, opt);
  opt = ipv6_fixup_options(&opt_space, opt);

  fl6.flowi6_proto = sk->sk_protocol;
  if (!ipv6_addr_any(daddr)) {
    fl6.daddr = *daddr;
  } else {
    fl6.daddr = in6_addr{};
    fl6.daddr.s6_addr[15] = 1;  // :: is this host
  }
  if (ipv6_addr_any(&fl6.saddr) && !ipv6_addr_any(&np->saddr)) fl6.saddr = np->saddr;
  fl6.fl6_sport = inet->inet_sport;
  // With a routing header the flow's destination becomes the first hop, and the true one is kept
  // in final for the route lookup.
  final_p = fl6_update_dst(&fl6, opt, &final);
  if (final_p) connected = false;
  if (!fl6.flowi6_oif && ipv6_addr_is_multicast(&fl6.daddr)) {
    fl6.flowi6_oif = np->mcast_oif;
    connected = false;
  } else if (!fl6.flowi6_oif) {
    fl6.flowi6_oif = np->ucast_oif;
  }

  dst = ip6_sk_dst_lookup_flow(sk, &fl6, final_p);
  if (IS_ERR(dst)) {
    err = (int)PTR_ERR(dst);
    dst = nullptr;
    goto out;
  }
  // A control message wins, then the socket's setting for multicast or unicast, then the route's
  // default.
  if (hlimit < 0) {
    if (ipv6_addr_is_multicast(&fl6.daddr))
      hlimit = np->mcast_hops;
    else
      hlimit = np->hop_limit;
    if (hlimit < 0) hlimit = ip6_dst_hoplimit(dst);
  }
  if (tclass < 0) tclass = np->tclass;
  if (msg->msg_flags & 0x800) dst->pending_confirm = 1;
  // A probe without data is done once the route is found; nothing is sent.
  if ((msg->msg_flags & MSG_PROBE) && !len) goto out;

  if (!corkreq) {
    if (dontfrag < 0) dontfrag = np->dontfrag;
    skbuff *skb = ip6_build_datagram_once(sk, getfrag, msg, ulen, sizeof(udp_header), hlimit, tclass, opt, &fl6,
                                                dst, msg->msg_flags, dontfrag);
    // A null buffer gives 0 here, so it counts as sent. For a real buffer this value is
    // meaningless and is replaced by the result of the send.
    err = (int)PTR_ERR(skb);
    if (!IS_ERR_OR_NULL(skb)) err = udp6_send_built(skb, &fl6);
    goto release_dst;
  }

  lock_sock(sk);
  // Another thread opened a cork while the route was looked up without the lock. This datagram
  // must not be mixed into it, so the call fails.
  if (up->pending) {
    release_sock(sk);
    err = -EINVAL;
    goto out;
  }
  up->pending = AF_INET6;
  // Kept with the cork, so that later appends and the final push use the addresses of the first
  // call.
  np->cork.fl = fl6;

do_append_data:
  if (dontfrag < 0) dontfrag = np->dontfrag;
  up->len = (u16)(up->len + ulen);
  // A null dst marks data joining an open cork. That datagram already has its UDP header, so the
  // header length passed is 0 then and 8 for the first piece.
  err = ip6_append_data(sk, getfrag, msg, ulen, up->pending && !dst ? 0 : (int)sizeof(udp_header),
                                          hlimit, tclass, opt, &np->cork.fl, dst, corkreq ? msg->msg_flags | MSG_MORE
                                                                                           : msg->msg_flags,
                                          dontfrag);
  // A failed append discards the whole cork, earlier pieces included. A cork whose queue is still
  // empty is closed, so that pending does not claim data that is not there.
  if (err)
    udp6_flush_pending(sk);
  else if (!corkreq)
    err = udp6_push_pending(sk);
  else if (skb_queue_empty(&sk->sk_write_queue))
    up->pending = 0;
  // Positive results are not error numbers. With recverr, 2 still counts as sent and the rest
  // become -ENOBUFS; without it they all become 0.
  if (err > 0) err = np->recverr ? (err == 2 ? 0 : -ENOBUFS) : 0;
  release_sock(sk);

release_dst:
  if (dst) {
    if (connected) {
      // An address is noted with the route only where it equals the socket's own; null stands for
      // one that differs. Storing passes the reference to the socket, so dst is cleared afterwards
      // to keep it from being released twice.
      const in6_addr *dcache = ipv6_addr_equal(&fl6.daddr, sk_v6_dst(sk)) ? sk_v6_dst(sk) : nullptr;
      const in6_addr *scache = ipv6_addr_equal(&fl6.saddr, &np->saddr) ? &np->saddr : nullptr;
      // The route the socket already caches, for the same addresses, stays
      // as it is: only the reference the send took goes.
      if (dst == sk->sk_dst_cache && np->daddr_cache == dcache && np->saddr_cache == scache)
        dst_release(dst);
      else
        ip6_dst_store(sk, dst, dcache, scache);
      dst = nullptr;
    }
  }
out:
  if (dst) dst_release(dst);
  if (flowlabel) fl6_sock_release(flowlabel);
  if (opt_to_free) ipv6_tx_opts_put(opt_to_free);
  if (!err) return (int)len;
  return err;
}

// The push routine is passed along so that the shared code can send a corked datagram when corking
// is turned off.
int udp6_sock_setsockopt(sock *sk, int level, int optname, u32 optval, unsigned optlen) {
  if (level == SOL_UDP || level == SOL_UDPLITE)
    return udp_lib_setsockopt(sk, level, optname, optval, optlen, udp6_push_pending);
  return ipv6_setsockopt(sk, level, optname, optval, optlen);
}

int udp6_sock_getsockopt(sock *sk, int level, int optname, u32 optval, u32 optlen) {
  if (level == SOL_UDP || level == SOL_UDPLITE) return udp_lib_getsockopt(sk, level, optname, optval, optlen);
  return ipv6_getsockopt(sk, level, optname, optval, optlen);
}

// Corked data goes first, under the lock. The tunnel's own teardown runs after the lock is
// released but before the socket's IPv6 state is destroyed.
void udp6_sock_destroy(sock *sk) {
  udp_sock *up = udp_sk(sk);
  lock_sock(sk);
  udp6_flush_pending(sk);
  release_sock(sk);
  if (udp6_encap_needed && up->encap_type && up->encap_destroy) up->encap_destroy(sk);
  inet6_destroy_sock(sk);
}

// The address hash is stored with port 0, because snum may be 0 and the port is then picked by the
// shared code; XOR with the port completes it. hash2_nulladdr is the wildcard's hash for the
// requested port.
int udp6_sock_get_port(sock *sk, unsigned short snum) {
  unsigned hash2_nulladdr = ipv6_port_addr_hash(&in6addr_any_v, snum);
  udp_sk_set_hash_portaddr(sk, ipv6_port_addr_hash(sk_v6_rcv(sk), 0));
  return udp_lib_get_port(sk, snum, ipv6_rcv_saddr_conflict, hash2_nulladdr);
}

// The primary slot depends on the port alone, so only the secondary hash has to follow a changed
// address.
void udp6_sock_rehash(sock *sk) {
  udp_lib_rehash(sk, (u16)ipv6_port_addr_hash(sk_v6_rcv(sk), inet_sk(sk)->inet_num));
}

void udp6_sock_clear(sock *sk, int size) {
  // The chain links stay for walkers that may still be on them, and the
  // pointer to the IPv6 part stays valid.
  const int pin = (int)__builtin_offsetof(inet_sock, pinet6);
  sk_prot_clear_portaddr_nulls(sk, pin);
  // Clears all that follows the pointer. With pin at 800, a size of 1400 and 8-byte pointers,
  // these are bytes 808 to 1399.
  memset((u8 *)sk + pin + sizeof(void *), 0, (size_t)size - (size_t)pin - sizeof(void *));
}

namespace {

// udp comes first, so a pointer to it is also one to the whole. obj_size covers both parts, which
// therefore share one allocation.
struct udp6_sock {
  udp_sock udp;
  ipv6_sock_info inet6;
};

}  // namespace

// SLAB_DESTROY_BY_RCU lets a freed socket's memory serve a new socket while a lookup may still be
// looking at it. The recheck in lookup_chain and the partial clearing in udp6_sock_clear rest on
// this.
proto udpv6_prot = {
    .close = udp_lib_close,
    .connect = ip6_datagram_connect,
    .disconnect = udp_disconnect,
    .ioctl = udp_ioctl,
    .destroy = udp6_sock_destroy,
    .setsockopt = udp6_sock_setsockopt,
    .getsockopt = udp6_sock_getsockopt,
    .sendmsg = udp6_sock_sendmsg,
    .recvmsg = udp6_sock_recvmsg,
    .backlog_rcv = udp6_queue_rcv_owned,
    .hash = udp_lib_hash,
    .unhash = udp_lib_unhash,
    .rehash = udp6_sock_rehash,
    .get_port = udp6_sock_get_port,
    .clear_sk = udp6_sock_clear,
    .memory_allocated = &udp_memory_allocated,
    .sysctl_mem = (long *)sysctl_udp_mem,
    .sysctl_wmem = &sysctl_udp_wmem_min,
    .sysctl_rmem = &sysctl_udp_rmem_min,
    .obj_size = sizeof(udp6_sock),
    .slab_flags = SLAB_DESTROY_BY_RCU,
    .h = &udp_table,
    .name = "UDPv6",
};

// Has its own table, so a UDP and a UDP-Lite socket can hold the same port without meeting in a
// lookup.
proto udplitev6_prot = {
    .close = udp_lib_close,
    .connect = ip6_datagram_connect,
    .disconnect = udp_disconnect,
    .ioctl = udp_ioctl,
    .init = udplite_sk_init,
    .destroy = udp6_sock_destroy,
    .setsockopt = udp6_sock_setsockopt,
    .getsockopt = udp6_sock_getsockopt,
    .sendmsg = udp6_sock_sendmsg,
    .recvmsg = udp6_sock_recvmsg,
    .backlog_rcv = udp6_sock_queue_rcv,
    .hash = udp_lib_hash,
    .unhash = udp_lib_unhash,
    .get_port = udp6_sock_get_port,
    .clear_sk = udp6_sock_clear,
    .memory_allocated = &udp_memory_allocated,
    .sysctl_mem = (long *)sysctl_udp_mem,
    .sysctl_wmem = &sysctl_udp_wmem_min,
    .sysctl_rmem = &sysctl_udp_rmem_min,
    .obj_size = sizeof(udp6_sock),
    .slab_flags = SLAB_DESTROY_BY_RCU,
    .h = &udplite_table,
    .name = "UDPLITEv6",
};

namespace {

constinit const ip6_proto_handler udpv6_protocol = {
    .early_demux = nullptr, .handler = udpv6_receive, .err_handler = udpv6_error,
    .flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL};
constinit const ip6_proto_handler udplitev6_protocol = {
    .early_demux = nullptr, .handler = udplitev6_receive, .err_handler = udplitev6_error,
    .flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL};

sock_switch_entry udpv6_protosw = {.list = {}, .type = SOCK_DGRAM, .protocol = IPPROTO_UDP, .prot = &udpv6_prot,
                                   .ops = &inet6_datagram_socket_ops, .flags = SOCK_SWITCH_PERMANENT};
sock_switch_entry udplitev6_protosw = {.list = {}, .type = SOCK_DGRAM, .protocol = IPPROTO_UDPLITE,
                                       .prot = &udplitev6_prot, .ops = &inet6_datagram_socket_ops,
                                       .flags = SOCK_SWITCH_PERMANENT};

}  // namespace

// v is either the header token or a socket. The slot printed comes from the state of the walk, not
// from the socket.
int udp6_seq_show_line(seq_file *seq, void *v) {
  if (v == seq_header_token) {
    seq_puts(seq, "  sl  local_address                         remote_address                        st tx_queue "
                  "rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n");
  } else {
    sock *sp = (sock *)v;
    ip6_datagram_seq_line(seq, sp, sp->sk_num, be16_to_cpu(sp->sk_dport), ((udp_iter_state *)seq->private_)->bucket);
  }
  return 0;
}

namespace {

udp_seq_afinfo udp6_seq_afinfo = {
    .name = "udp6",
    .family = AF_INET6,
    .udp_table = &udp_table,
    .seq_fops = &udp_afinfo_seq_fops,
    .seq_ops = {.show = udp6_seq_show_line},
};
udp_seq_afinfo udplite6_seq_afinfo = {
    .name = "udplite6",
    .family = AF_INET6,
    .udp_table = &udplite_table,
    .seq_fops = &udp_afinfo_seq_fops,
    .seq_ops = {.show = udp6_seq_show_line},
};

// The null id and size 0 ask for no memory per namespace; init and exit only add and remove the
// proc file.
pernet_ops udplite6_net_ops = {.list = {}, .init = udplite6_proc_net_init, .exit = udplite6_proc_net_exit,
                               .exit_batch = nullptr, .id = nullptr, .size = 0};

}  // namespace

int udp6_proc_net_init(net_namespace *net) { return udp_proc_register(net, &udp6_seq_afinfo); }
void udp6_proc_net_exit(net_namespace *net) { udp_proc_unregister(net, &udp6_seq_afinfo); }
int udplite6_proc_net_init(net_namespace *net) { return udp_proc_register(net, &udplite6_seq_afinfo); }
void udplite6_proc_net_exit(net_namespace *net) { udp_proc_unregister(net, &udplite6_seq_afinfo); }
int udplite6_proc_init() { return register_pernet_subsys(&udplite6_net_ops); }
void udplite6_proc_exit() { unregister_pernet_subsys(&udplite6_net_ops); }

// The receive handler goes in before the socket type, so no socket of this type can be made before
// its packets have a handler. If the second step fails, the first is undone. A failure to add the
// handler is reported as -EAGAIN, whatever its cause.
int udp6_protocol_init() {
  int err = inet6_add_protocol(&udpv6_protocol, IPPROTO_UDP);
  if (err) return -EAGAIN;
  err = inet6_register_protosw(&udpv6_protosw);
  if (err) (void)inet6_del_protocol(&udpv6_protocol, IPPROTO_UDP);
  return err;
}

// Undoes the setup in reverse: the socket type goes first, so that no new sockets appear, and then
// the handler.
void udp6_protocol_exit() {
  inet6_protosw_teardown(&udpv6_protosw);
  (void)inet6_del_protocol(&udpv6_protocol, IPPROTO_UDP);
}

int udplite6_protocol_init() {
  int err = inet6_add_protocol(&udplitev6_protocol, IPPROTO_UDPLITE);
  if (err) return -EAGAIN;
  err = inet6_register_protosw(&udplitev6_protosw);
  if (err) (void)inet6_del_protocol(&udplitev6_protocol, IPPROTO_UDPLITE);
  return err;
}

void udplite6_protocol_exit() {
  inet6_protosw_teardown(&udplitev6_protosw);
  (void)inet6_del_protocol(&udplitev6_protocol, IPPROTO_UDPLITE);
}
