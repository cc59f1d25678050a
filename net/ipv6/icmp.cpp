// ICMPv6: the receive handler of protocol 58, echo replies, errors about
// received and forwarded packets with the rules that keep errors from
// multiplying and the per-destination rate limit, and the error sender slot
// through which the rest of the stack reports errors.
#include <veska/bottom_half.h>
#include <veska/checksum.h>
#include <veska/errno.h>
#include <veska/icmp.h>
#include <veska/icmpv6.h>
#include <veska/inet.h>
#include <veska/inet_sock.h>
#include <veska/inetpeer.h>
#include <veska/ipv6.h>
#include <veska/mcast6.h>
#include <veska/ndisc.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/printk.h>
#include <veska/rcupdate.h>
#include <veska/route.h>
#include <veska/slab.h>
#include <veska/sock.h>
#include <veska/string.h>
#include <veska/sysctl.h>

#include "control_plane.h"


namespace {

// Room for two 64 KB messages with their buffer overhead.
constexpr int ICMPV6_SNDBUF = 131840;

// Written only by compare-and-exchange; read under RCU.
ip6_icmp_send_t ip6_icmp_send;

// The top bit of the type splits the ICMPv6 number space: errors are 0 to 127, informational
// messages 128 to 255. Type 3 gives true here, type 129 false.
bool icmpv6_is_error(u8 type) { return !(type & ICMPV6_INFOMSG_MASK); }

// Returns null when icmpv6_namespace_init went on without a socket, so both senders test the
// result before using it. The pointer array itself must exist, because it is dereferenced here
// without a test.
sock *icmpv6_sk(net_namespace *net) { return net->ipv6.icmp_sk[0]; }

// Whether the packet is itself an ICMPv6 error (or too short to tell): no
// error may answer it.
bool is_ineligible(const skbuff *skb) {
  // Offsets here count from skb->data, which need not stand at the IPv6 header. With data at the
  // header, ptr starts at 40; with data already 40 bytes further on, it starts at 0.
  int ptr = (int)((const u8 *)(ipv6_hdr(skb) + 1) - skb->data);
  int len = (int)skb->len - ptr;
  if (len < 0) return true;
  u8 nexthdr = ipv6_hdr(skb)->nexthdr;
  be16 frag_off;
  ptr = ipv6_skip_exthdr(skb, ptr, &nexthdr, &frag_off);
  // A negative result means that no upper-layer header was reached. Nothing then shows the packet
  // to be an ICMPv6 error, so it may still be answered.
  if (ptr < 0) return false;
  if (nexthdr == NEXTHDR_ICMP) {
    u8 type;
    if (skb_copy_bits(skb, ptr + (int)offsetof(icmp6hdr, icmp6_type), &type, 1) < 0) return true;
    // This is the rule that stops two hosts from answering each other's errors without end. An
    // informational message, such as an echo request, falls through and may be answered with an
    // error.
    if (!(type & ICMPV6_INFOMSG_MASK)) return true;
  }
  return false;
}

// A parameter problem about an option whose type asks for an error even
// when the packet was multicast: its two high bits are 10.
bool opt_unrec(skbuff *skb, u32 offset) {
  // The offset arrives relative to the IPv6 header, while skb_copy_bits counts from skb->data,
  // hence the shift.
  offset += (u32)skb_network_offset(skb);
  u8 optval;
  if (skb_copy_bits(skb, (int)offset, &optval, 1) < 0) return true;
  // Option type 0x80 gives 0x80 and passes. Type 0xC2 gives 0xC0, whose high bits 11 ask for an
  // error just when the packet was not multicast, so it fails.
  return (optval & 0xC0) == 0x80;
}

// The error limiter: informational messages and packet-too-big are never
// limited; the others per destination with an interval that shrinks with
// the prefix length of the route, within the host-wide ICMP budget.
bool icmpv6_xrlim_allow(net_namespace *net, sock *sk, u8 type, flow6 *fl6) {
  if (type & ICMPV6_INFOMSG_MASK) return true;
  if (type == ICMPV6_PKT_TOOBIG) return true;
  // The lookup hands back an entry even when there is no route and reports that through
  // dst->error. Every branch below therefore runs on to the dst_release at the end.
  dst_entry *dst = ip6_route_output_flags(net, sk, fl6, 0);
  bool res = false;
  if (dst->error) {
    res = false;
  } else if (dst->dev && (dst->dev->flags & IFF_LOOPBACK)) {
    // Errors that stay on this host skip both the host-wide budget and the per-destination one.
    res = true;
  } else {
    int tmo = icmpv6_rate_interval(net->ipv6.sysctl.icmpv6_time, to_ip6_dst(dst)->dst_key.plen);
    // The host-wide budget is asked first, and the peer is looked up and charged just when that
    // agrees. An error refused here leaves the destination's own allowance untouched.
    res = icmp_global_allow();
    if (res && ip6_route_net(net)->peers) {
      inet_peer_addr a{};
      memcpy(a.a4, &fl6->daddr, 16);
      a.family = AF_INET6;
      inet_peer *peer = inet_getpeer(ip6_route_net(net)->peers, &a, 1);
      res = inet_peer_xrlim_allow(peer, tmo);
      if (peer) inet_putpeer(peer);
    }
  }
  dst_release(dst);
  return res;
}

// No errors to anycast sources: the route names the destination as an
// anycast address of this host.
bool route_is_anycast(dst_entry *dst, const in6_addr *daddr) {
  ip6_dst *rt = to_ip6_dst(dst);
  // The second test catches a subnet's own address: for a route 2001:db8::/64, destination
  // 2001:db8:: equals the prefix itself. A /128 is excluded because there the route address equals
  // the destination of any ordinary host route.
  return (rt->flags & RTF_ANYCAST) || (rt->dst_key.plen != 128 && ipv6_addr_equal(&rt->dst_key.addr, daddr));
}

// On success the caller owns the reference in *out and must release it. On failure *out is left
// unwritten and nothing is held, including the anycast case, where the lookup itself had
// succeeded.
int icmpv6_error_route(net_namespace *net, skbuff *, sock *sk, flow6 *fl6, dst_entry **out) {
  dst_entry *dst = nullptr;
  int err = ip6_dst_lookup(net, sk, &dst, fl6);
  if (err) return err;
  if (route_is_anycast(dst, &fl6->daddr)) {
    dst_release(dst);
    return -EINVAL;
  }
  *out = dst;
  return 0;
}

int hop_limit_for(sock *, flow6 *, dst_entry *dst) { return ip6_dst_hoplimit(dst); }

// Builds the reply on the namespace's socket: the 8-byte header, then
// `len` bytes of the quoted packet from `quote->offset`.
void icmpv6_build_and_push(sock *sk, flow6 *fl6, icmp6hdr *tmp_hdr, icmpv6_quote *quote, int len, int hlimit,
                           int tclass, dst_entry *dst) {
  // The length given counts the header as well as the data: quoting 100 bytes passes 108, with 8
  // of them reserved as transport header. icmpv6_quote_copy supplies the data, and
  // icmpv6_pending_push writes the reserved 8 bytes later.
  int err = ip6_append_data(sk, icmpv6_quote_copy, quote, len + (int)sizeof(icmp6hdr), (int)sizeof(icmp6hdr), hlimit,
                            tclass, nullptr, fl6, dst, 0x40 /* MSG_DONTWAIT */, 0);
  if (err) {
    // The socket is shared by all messages of the namespace, so a half-built one must be thrown
    // away. Left on the write queue, its pieces would be sent with the next message.
    ip6_flush_pending_frames(sk);
    return;
  }
  (void)icmpv6_pending_push(sk, fl6, tmp_hdr, len + (int)sizeof(icmp6hdr));
}

// Answers an echo request whose ICMPv6 header has already been pulled, so skb->data and skb->len
// describe just the payload. The request is read but not freed, which stays with icmpv6_receive.
void icmpv6_echo_reply(skbuff *skb) {
  net_namespace *net = dev_net(skb->dev);
  icmp6hdr *icmph = icmp6_hdr(skb);
  const in6_addr *saddr = nullptr;
  dst_entry *rdst = skb_dst(skb);
  // The reply's source is the address that was pinged if the route marks it as local. For a
  // multicast request saddr stays null and the flow enters the route lookup with an all-zero
  // source.
  if (rdst && (to_ip6_dst(rdst)->flags & RTF_LOCAL)) saddr = &ipv6_hdr(skb)->daddr;
  if (!saddr && net->ipv6.sysctl.anycast_src_echo_reply && rdst && route_is_anycast(rdst, &ipv6_hdr(skb)->daddr))
    saddr = &ipv6_hdr(skb)->daddr;

  icmp6hdr tmp_hdr;
  // Copying the whole header carries the identifier and sequence number over, by which the sender
  // pairs replies with requests. The old checksum comes along too, but icmpv6_pending_push zeroes
  // it before summing.
  memcpy(&tmp_hdr, icmph, sizeof(tmp_hdr));
  tmp_hdr.icmp6_type = ICMPV6_ECHO_REPLY;

  flow6 fl6;
  memset(&fl6, 0, sizeof(fl6));
  fl6.flowi6_proto = NEXTHDR_ICMP;
  fl6.daddr = ipv6_hdr(skb)->saddr;
  if (saddr) fl6.saddr = *saddr;
  // The reply leaves through the interface the request came in on, which link-local addresses need
  // to be unambiguous.
  fl6.flowi6_oif = skb->dev->ifindex;
  fl6.fl6_icmp_type = ICMPV6_ECHO_REPLY;
  fl6.flowi6_mark = net->ipv6.sysctl.fwmark_reflect ? skb->mark : 0;

  sock *sk = icmpv6_sk(net);
  if (!sk) return;
  bh_guard bh;
  sk->sk_mark = fl6.flowi6_mark;
  dst_entry *dst = nullptr;
  if (ip6_dst_lookup(net, sk, &dst, &fl6)) return;
  int hlimit = hop_limit_for(sk, &fl6, dst);
  // Offset 0 is right because the payload starts at skb->data. An error quotes from the network
  // header instead.
  icmpv6_quote quote = {skb, 0, ICMPV6_ECHO_REPLY};
  icmpv6_build_and_push(sk, &fl6, &tmp_hdr, &quote, (int)skb->len, hlimit, ipv6_get_dsfield(ipv6_hdr(skb)), dst);
  dst_release(dst);
}

// Must run while skb->data still stands at the ICMPv6 header, since the sum covers the header and
// everything after it. The folded result, with the pseudo-header included, is 0 for an intact
// message.
bool icmpv6_checksum_ok(skbuff *skb) {
  if (skb_csum_unnecessary(skb)) return true;
  const ipv6hdr *h = ipv6_hdr(skb);
  u32 sum = skb_checksum(skb, 0, (int)skb->len, 0);
  if (csum_ipv6_magic(h->saddr.s6_addr, h->daddr.s6_addr, skb->len, NEXTHDR_ICMP, sum)) return false;
  // Checked once: a ping socket's queue (read through the datagram poll,
  // which re-checks sums not yet known good) keeps the reply.
  skb->ip_summed = CHECKSUM_UNNECESSARY;
  return true;
}

// The entry for protocol 58. The handler gets messages addressed to this host, while err_handler
// is reached through icmpv6_error_dispatch when an error quotes a packet that was itself ICMPv6.
constinit const ip6_proto_handler icmpv6_protocol = {
    .early_demux = nullptr,
    .handler = icmpv6_receive,
    .err_handler = icmpv6_error_handler,
    .flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL,
};

// Gives each network namespace its own control socket, created by init and released by exit.
pernet_ops icmpv6_net_ops = {.list = {}, .init = icmpv6_namespace_init, .exit = icmpv6_namespace_exit,
                             .exit_batch = nullptr, .id = nullptr, .size = 0};

}  // namespace

// --- the sender slot -----------------------------------------------------------

void icmpv6_send(skbuff *skb, u8 type, u8 code, u32 info) {
  // The read section has to span the call, not just the load. Unregistering waits for such
  // sections to end, so a sender picked up here can finish before its owner goes away.
  rcu_read_guard g;
  // An empty slot makes the send a silent no-op, so the stack can report errors before
  // icmpv6_start has run.
  ip6_icmp_send_t send = __atomic_load_n(&ip6_icmp_send, __ATOMIC_ACQUIRE);
  if (send) send(skb, type, code, info);
}

// Fills the slot if it is empty and returns -EBUSY if it is taken, leaving the present sender in
// place.
int inet6_register_icmp_sender(ip6_icmp_send_t fn) {
  ip6_icmp_send_t expected = nullptr;
  int ret = __atomic_compare_exchange_n(&ip6_icmp_send, &expected, fn, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)
                ? 0
                : -EBUSY;
  synchronize_net();
  return ret;
}

// Clears the slot if it still holds fn, otherwise returns -EINVAL and changes nothing. After
// synchronize_net no reader can still be inside a function that was removed.
int inet6_unregister_icmp_sender(ip6_icmp_send_t fn) {
  ip6_icmp_send_t expected = fn;
  int ret = __atomic_compare_exchange_n(&ip6_icmp_send, &expected, nullptr, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)
                ? 0
                : -EINVAL;
  synchronize_net();
  return ret;
}

// Unlike icmpv6_send, this consumes the packet, so the caller must not touch skb afterwards. pos
// is the offset of the offending byte from the start of the IPv6 header.
void icmpv6_param_problem_send(skbuff *skb, u8 code, int pos) {
  icmpv6_send(skb, ICMPV6_PARAMPROB, code, (u32)pos);
  kfree_skb(skb);
}

// --- errors ----------------------------------------------------------------------

bool icmpv6_error_wanted(const skbuff *skb, u8 type, u8 code, u32 info) {
  const ipv6hdr *hdr = ipv6_hdr(skb);
  if ((u8 *)hdr < skb->head || (u8 *)(hdr + 1) > skb->tail) return false;
  if (ipv6_addr_is_multicast(&hdr->daddr) || skb->packet_class != PACKET_HOST) {
    if (type != ICMPV6_PKT_TOOBIG &&
        !(type == ICMPV6_PARAMPROB && code == ICMPV6_UNK_OPTION && opt_unrec((skbuff *)skb, info)))
      return false;
  }
  if (ipv6_addr_any(&hdr->saddr) || ipv6_addr_is_multicast(&hdr->saddr)) return false;
  return !is_ineligible(skb);
}

void icmpv6_error_send(skbuff *skb, u8 type, u8 code, u32 info) {
  const ipv6hdr *hdr = ipv6_hdr(skb);
  // The header is read directly, so it must lie wholly within the buffer's linear area.
  if ((u8 *)hdr < skb->head || (u8 *)(hdr + 1) > skb->tail) return;
  if (!skb->dev) return;
  net_namespace *net = dev_net(skb->dev);
  u32 mark = net->ipv6.sysctl.fwmark_reflect ? skb->mark : 0;

  const in6_addr *saddr = nullptr;
  bool own = (ipv6_chk_addr(net, &hdr->daddr, skb->dev, 0)) ||
             (anycast_source_check(net, skb->dev, &hdr->daddr));
  if (own) saddr = &hdr->daddr;

  // One multicast packet can reach many hosts, and an answer from each would flood the sender.
  // Packet-too-big is exempt because path MTU discovery for multicast depends on it, and so are
  // options that ask for an answer.
  if (ipv6_addr_is_multicast(&hdr->daddr) || skb->packet_class != PACKET_HOST) {
    if (type != ICMPV6_PKT_TOOBIG &&
        !(type == ICMPV6_PARAMPROB && code == ICMPV6_UNK_OPTION && opt_unrec(skb, info)))
      return;
    // A multicast address can't be a source, so the choice made above is withdrawn.
    saddr = nullptr;
  }

  // An error needs one definite host to go to. The unspecified address names nobody, and a
  // multicast address names a group.
  if (ipv6_addr_any(&hdr->saddr) || ipv6_addr_is_multicast(&hdr->saddr)) return;
  int iif = 0;
  // A link-local address means something just on its own link, so the answer is tied to the
  // arrival interface. For other sources iif stays 0 and routing is free to choose.
  if (ipv6_addr_linklocal(&hdr->saddr)) iif = skb->dev->ifindex;

  if (is_ineligible(skb)) return;

  flow6 fl6;
  memset(&fl6, 0, sizeof(fl6));
  fl6.flowi6_proto = NEXTHDR_ICMP;
  fl6.daddr = hdr->saddr;
  if (saddr) fl6.saddr = *saddr;
  fl6.flowi6_oif = iif;
  fl6.flowi6_mark = mark;
  fl6.fl6_icmp_type = type;
  fl6.fl6_icmp_code = code;

  sock *sk = icmpv6_sk(net);
  if (!sk) return;
  bh_guard bh;
  sk->sk_mark = mark;
  // The limiter comes after all the rules above, so a packet that may not be answered uses up no
  // budget.
  if (!icmpv6_xrlim_allow(net, sk, type, &fl6)) return;

  dst_entry *dst = nullptr;
  if (icmpv6_error_route(net, skb, sk, &fl6, &dst)) return;
  int hlimit = hop_limit_for(sk, &fl6, dst);

  icmp6hdr tmp_hdr;
  memset(&tmp_hdr, 0, sizeof(tmp_hdr));
  tmp_hdr.icmp6_type = type;
  tmp_hdr.icmp6_code = code;
  // info is in host order and its meaning depends on the type: the MTU for packet-too-big, the
  // byte offset for a parameter problem.
  tmp_hdr.icmp6_dataun.un_data32 = cpu_to_be32(info);

  icmpv6_quote quote = {skb, skb_network_offset(skb), type};
  // The network offset is negative once data has moved past the IPv6 header, and the unsigned
  // subtraction then adds it back. With len 100 and offset -40, avail is 140.
  unsigned avail = skb->len - (unsigned)skb_network_offset(skb);
  icmpv6_build_and_push(sk, &fl6, &tmp_hdr, &quote, (int)icmpv6_quote_len(avail), hlimit, 0, dst);
  dst_release(dst);
}

// Called by ip6_append_data for each piece it builds. offset counts from the start of the quoted
// bytes, and the copy also yields their checksum, so icmpv6_pending_push need not read them again.
int icmpv6_quote_copy(void *from, char *to, int offset, int len, int odd, skbuff *skb) {
  auto *q = (icmpv6_quote *)from;
  u32 csum = skb_copy_and_csum_bits(q->skb, q->offset + offset, (u8 *)to, len, 0);
  // A piece that starts at an odd position has its bytes swapped within the 16-bit sum, which
  // csum_block_add corrects for.
  skb->csum = csum_block_add(skb->csum, csum, (u32)odd);
  return 0;
}

int icmpv6_pending_push(sock *sk, flow6 *fl6, icmp6hdr *thdr, int len) {
  skbuff *skb = skb_peek(&sk->sk_write_queue);
  // Nothing was queued, so there is no header to fill in and nothing to send.
  if (!skb) return 0;
  icmp6hdr *icmp6h = icmp6_hdr(skb);
  memcpy(icmp6h, thdr, sizeof(icmp6hdr));
  // The checksum field takes part in the sum and has to be zero while it is computed.
  icmp6h->icmp6_cksum = be16{0};
  u32 tmp_csum;
  if (skb_queue_len(&sk->sk_write_queue) == 1) {
    skb->csum = csum_partial(icmp6h, sizeof(icmp6hdr), skb->csum);
    tmp_csum = skb->csum;
  } else {
    tmp_csum = 0;
    // A message split over several buffers has one checksum for the whole, written in the first
    // buffer. Each buffer already carries the sum of its data, so adding those and then the 8
    // header bytes is enough.
    for (skbuff *s = sk->sk_write_queue.next; s != (skbuff *)&sk->sk_write_queue; s = s->next)
      tmp_csum = csum_add(tmp_csum, s->csum);
    tmp_csum = csum_partial(icmp6h, sizeof(icmp6hdr), tmp_csum);
  }
  u16 c = csum_ipv6_magic(fl6->saddr.s6_addr, fl6->daddr.s6_addr, (u32)len, NEXTHDR_ICMP, tmp_csum);
  // A computed 0 is sent as 0xffff, which is the same value in one's complement arithmetic.
  icmp6h->icmp6_cksum = cpu_to_be16(c ? c : 0xffff);
  return ip6_push_pending_frames(sk);
}

void icmpv6_flow_setup(sock *, flow6 *fl6, u8 type, const in6_addr *saddr, const in6_addr *daddr, int oif) {
  // The flow is wiped before the addresses are copied, so saddr and daddr must not point into
  // *fl6. Fields not set below, such as the mark, end up zero.
  memset(fl6, 0, sizeof(*fl6));
  fl6->saddr = *saddr;
  fl6->daddr = *daddr;
  fl6->flowi6_proto = NEXTHDR_ICMP;
  fl6->fl6_icmp_type = type;
  fl6->fl6_icmp_code = 0;
  fl6->flowi6_oif = oif;
}

// --- receive -------------------------------------------------------------------------

void icmpv6_error_dispatch(skbuff *skb, u8 type, u8 code, be32 info) {
  if (!pskb_may_pull(skb, sizeof(ipv6hdr))) return;
  const ipv6hdr *quoted = (const ipv6hdr *)skb->data;
  u8 nexthdr = quoted->nexthdr;
  int inner_offset;
  if (ipv6_ext_hdr(nexthdr)) {
    be16 frag_off;
    inner_offset = ipv6_skip_exthdr(skb, (int)sizeof(ipv6hdr), &nexthdr, &frag_off);
    if (inner_offset < 0) return;
  } else {
    inner_offset = (int)sizeof(ipv6hdr);
  }
  // Asks for 8 bytes of the quoted upper header, which hold the ports of TCP and UDP. Without
  // extension headers that makes 40 + 8 = 48 bytes; a shorter quote is ignored.
  if (!pskb_may_pull(skb, (unsigned)inner_offset + 8)) return;
  rcu_read_guard g;
  const ip6_proto_handler *ipprot = inet6_protocol_get(nexthdr);
  if (ipprot && ipprot->err_handler) ipprot->err_handler(skb, nullptr, type, code, inner_offset, info);
  // Raw sockets are told whether or not a protocol handler exists.
  raw6_deliver_icmp_error(skb, nexthdr, type, code, inner_offset, info);
}

void icmpv6_error_handler(skbuff *skb, ip6_skb_cb *, u8 type, u8 code, int offset, be32 info) {
  net_namespace *net = dev_net(skb->dev);
  // Here the quoted packet was ICMPv6, so no transport will update the route on its behalf. The
  // new MTU or next hop is therefore recorded directly.
  if (type == ICMPV6_PKT_TOOBIG) {
    ip6_update_pmtu(skb, net, info, skb->dev->ifindex, 0);
  } else if (type == NDISC_REDIRECT) {
    ip6_redirect(skb, net, skb->dev->ifindex, 0);
  }
  (void)code;
  if (!(type & ICMPV6_INFOMSG_MASK)) {
    u8 quoted_type;
    // offset points at the quoted ICMPv6 header, whose first byte is the type. An echo request
    // there means that a ping from this host failed; other quoted types concern no ping socket.
    if (skb_copy_bits(skb, offset, &quoted_type, 1) == 0 && quoted_type == ICMPV6_ECHO_REQUEST)
      ping_err(skb, offset, be32_to_cpu(info));
  }
}

// Consumes skb on every path and returns 0 every time, so the caller has nothing to free or retry.
int icmpv6_receive(skbuff *skb) {
  if (!icmpv6_checksum_ok(skb)) goto drop;
  if (!pskb_may_pull(skb, sizeof(icmp6hdr))) goto drop;
  {
    icmp6hdr *hdr = icmp6_hdr(skb);
    // These fields are copied out because later pulls may move the header to another buffer, which
    // would leave hdr dangling.
    u8 type = hdr->icmp6_type;
    u8 code = hdr->icmp6_code;
    be32 info = hdr->icmp6_dataun.un_data32;
    __skb_pull(skb, sizeof(icmp6hdr));
    switch (type) {
    case ICMPV6_ECHO_REQUEST:
      icmpv6_echo_reply(skb);
      break;
    case ICMPV6_ECHO_REPLY:
      // A ping socket queues its own clone; this buffer is freed below
      // either way.
      (void)ping_rcv(skb);
      break;
    case ICMPV6_PKT_TOOBIG:
      if (!pskb_may_pull(skb, sizeof(ipv6hdr))) goto drop;
      icmpv6_error_dispatch(skb, type, code, info);
      break;
    case ICMPV6_DEST_UNREACH:
    case ICMPV6_TIME_EXCEED:
    case ICMPV6_PARAMPROB:
      icmpv6_error_dispatch(skb, type, code, info);
      break;
    case NDISC_ROUTER_SOLICITATION:
    case NDISC_ROUTER_ADVERTISEMENT:
    case NDISC_NEIGHBOUR_SOLICITATION:
    case NDISC_NEIGHBOUR_ADVERTISEMENT:
    case NDISC_REDIRECT:
      (void)ndisc_receive(skb);
      break;
    case ICMPV6_MGM_QUERY:
      (void)mld_query_receive(skb);
      break;
    case ICMPV6_MGM_REPORT:
      (void)mld_report_receive(skb);
      break;
    // Recognised types that need no action here; the buffer is simply freed.
    case ICMPV6_MGM_REDUCTION:
    case 139:
    case 140:
    case ICMPV6_MLD2_REPORT:
    case 144:
    case 145:
    case 146:
    case 147:
      break;
    default:
      // An unknown error still goes to the upper layer it concerns, while an unknown informational
      // message is dropped silently. Type 100 is dispatched, type 200 is not.
      if (icmpv6_is_error(type)) icmpv6_error_dispatch(skb, type, code, info);
      break;
    }
  }
  kfree_skb(skb);
  return 0;
drop:
  kfree_skb(skb);
  return 0;
}

// --- error numbers ---------------------------------------------------------------------

namespace {
struct icmp6_err {
  int err;
  bool fatal;
};
// Indexed by the code of a destination-unreachable message, so the order of the rows matters. Code
// 4 gives ECONNREFUSED and is fatal; code 0 gives ENETUNREACH and is not, since routes may come
// back.
constexpr icmp6_err tab_unreach[] = {
    {ENETUNREACH, false},  // no route
    {EACCES, true},        // administratively prohibited
    {EHOSTUNREACH, false},  // beyond scope
    {EHOSTUNREACH, false},  // address unreachable
    {ECONNREFUSED, true},  // port unreachable
    {EACCES, true},        // source address failed policy
    {EACCES, true},        // reject route
};
}  // namespace

// Writes a positive error number to *err in every case and returns whether the error is fatal.
bool icmpv6_err_convert(u8 type, u8 code, int *err) {
  bool fatal = false;
  *err = EPROTO;
  switch (type) {
  case ICMPV6_DEST_UNREACH:
    fatal = true;
    // Codes beyond the table keep the defaults: code 7 yields EPROTO and fatal.
    if (code < sizeof(tab_unreach) / sizeof(tab_unreach[0])) {
      *err = tab_unreach[code].err;
      fatal = tab_unreach[code].fatal;
    }
    break;
  case ICMPV6_PKT_TOOBIG:
    *err = EMSGSIZE;
    break;
  case ICMPV6_PARAMPROB:
    *err = EPROTO;
    fatal = true;
    break;
  case ICMPV6_TIME_EXCEED:
    *err = EHOSTUNREACH;
    break;
  default:
    break;
  }
  return fatal;
}

// --- start-up ---------------------------------------------------------------------------

int icmpv6_namespace_init(net_namespace *net) {
  // Zeroed memory leaves the socket slot null, which is what icmpv6_sk reports if creation below
  // finds no socket layer.
  net->ipv6.icmp_sk = (sock **)kzalloc(sizeof(sock *), GFP_KERNEL);
  if (!net->ipv6.icmp_sk) return -ENOMEM;
  sock *sk = nullptr;
  int err = inet_ctl_sock_create(&sk, 10, 3 /* raw */, NEXTHDR_ICMP, net);
  // Without the family's socket layer there is nothing to send from: the
  // namespace runs without errors and echo replies rather than without IPv6.
  if (err == -EAFNOSUPPORT) return 0;
  if (err < 0) {
    pr_err("IPv6: Failed to initialize the ICMP6 control socket (err %d)\n", err);
    kfree(net->ipv6.icmp_sk);
    net->ipv6.icmp_sk = nullptr;
    return err;
  }
  sk->sk_sndbuf = ICMPV6_SNDBUF;
  net->ipv6.icmp_sk[0] = sk;
  return 0;
}

void icmpv6_namespace_exit(net_namespace *net) {
  // Copes with a namespace that has no array, and the next line with one that runs without a
  // socket.
  if (!net->ipv6.icmp_sk) return;
  if (net->ipv6.icmp_sk[0]) sock_release(net->ipv6.icmp_sk[0]->sk_socket);
  kfree(net->ipv6.icmp_sk);
  net->ipv6.icmp_sk = nullptr;
}

// The namespace part comes first because the protocol handler and the sender both use its sockets.
// A failure undoes the completed steps in reverse order.
int icmpv6_start() {
  int err = register_pernet_subsys(&icmpv6_net_ops);
  if (err) return err;
  // Returned when the protocol number cannot be claimed; a failed sender registration overwrites
  // it with its own error.
  err = -EAGAIN;
  if (inet6_add_protocol(&icmpv6_protocol, NEXTHDR_ICMP) < 0) goto fail;
  err = inet6_register_icmp_sender(icmpv6_error_send);
  if (err) goto sender_fail;
  return 0;
sender_fail:
  (void)inet6_del_protocol(&icmpv6_protocol, NEXTHDR_ICMP);
fail:
  pr_err("IPv6: Failed to register ICMP6 protocol\n");
  unregister_pernet_subsys(&icmpv6_net_ops);
  return err;
}

void icmpv6_shutdown() {
  (void)inet6_unregister_icmp_sender(icmpv6_error_send);
  unregister_pernet_subsys(&icmpv6_net_ops);
  (void)inet6_del_protocol(&icmpv6_protocol, NEXTHDR_ICMP);
}

sysctl_table *icmpv6_sysctl_table_make(net_namespace *net) {
  // Two zeroed entries: the first is filled in, the second stays empty and ends the table. The
  // caller owns the memory.
  auto *t = (sysctl_table *)kzalloc(2 * sizeof(sysctl_table), GFP_KERNEL);
  if (!t) return nullptr;
  t[0].procname = "ratelimit";
  t[0].data = &net->ipv6.sysctl.icmpv6_time;
  t[0].maxlen = sizeof(int);
  t[0].mode = 0644;
  // The value is read and written in milliseconds but stored in jiffies, the form in which the
  // limiter takes it.
  t[0].proc_handler = proc_dointvec_ms_jiffies;
  return t;
}
