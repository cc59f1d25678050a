// UDP's receiving side: datagrams from the IP layer are checked, given to
// every matching socket (multicast, broadcast) or the best one (unicast),
// queued under the receive-memory limits, or answered with a port
// unreachable; ICMP errors about sent datagrams reach their socket; and
// the receive, poll and ioctl calls read the queue.
//
// Checksums of datagrams longer than 76 bytes are verified late, when they
// are copied to the program, so that the data is touched once. Every drop
// is silent; only a socket's drop count shows it.
#include <veska/sockios.h>
#include <veska/udp.h>
#include <veska/xfrm.h>
#include <veska/udplite.h>
#include <veska/bug.h>
#include <veska/busy_poll.h>
#include <veska/errno.h>
#include <veska/fs.h>
#include <veska/igmp.h>
#include <veska/icmp.h>
#include <veska/inet_sock.h>
#include <veska/inetdevice.h>
#include <veska/ip.h>
#include <veska/ip_datagram.h>
#include <veska/irqflags.h>
#include <veska/igmp_sock.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/poll.h>
#include <veska/route.h>
#include <veska/sched.h>
#include <veska/uaccess.h>
#include <veska/netfilter.h>
#include <veska/ipv6_sock.h>
#include <veska/udp_receive.h>
#include "udp_impl.h"

using namespace udp_impl;
using udp_receive::sk_of_node;
using udp_receive::sk_of_node2;
using udp_receive::sock_hold_not_zero;

namespace {

u32 pseudo_sum(skbuff *skb, u8 proto) {
  const iphdr *iph = ip_hdr(skb);
  return csum_tcpudp_nofold(iph->saddr.raw, iph->daddr.raw, skb->len, proto, 0);
}

bool udp_checksum_bad(skbuff *skb) { return udp_receive::checksum_bad(skb); }

// Remembers the input route datagrams of a connected socket arrive by.
void udp_sk_rx_dst_set(sock *sk, dst_entry *dst) {
  if (!dst || !dst_hold_not_zero(dst)) return;
  dst_entry *old = __atomic_exchange_n(&sk->sk_rx_dst, dst, __ATOMIC_ACQ_REL);
  if (old) dst_release(old);
}

bool mc_source_allowed(const sock *sk, be32 loc_addr, be32 rmt_addr, int dif) {
  if (!addr_is_multicast(loc_addr)) return true;
  return ip_mc_source_allowed(sk, loc_addr, rmt_addr, dif);
}

bool udp_is_mcast_sock(sock *sk, be16 loc_port, be32 loc_addr, be16 rmt_port, be32 rmt_addr, int dif,
                       unsigned hnum) {
  (void)loc_port;
  if (udp_sk_hash_port(sk) != hnum || sk->sk_num != hnum) return false;
  if (sk->sk_daddr.raw && sk->sk_daddr != rmt_addr) return false;
  if (sk->sk_dport.raw && sk->sk_dport != rmt_port) return false;
  if (sk->sk_rcv_saddr.raw && sk->sk_rcv_saddr != loc_addr) return false;
  if (sk->sk_ipv6only) return false;
  if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != dif) return false;
  return mc_source_allowed(sk, loc_addr, rmt_addr, dif);
}

}  // namespace

namespace {

// Delivers to sockets s0..sn-1 through the family's queueing; the one at
// `final` gets the packet itself, the others clones. A positive queueing
// result leaves the buffer for the next socket.
void mcast_deliver_stack(sock **stack, unsigned count, skbuff *skb, unsigned final, int (*queue)(sock *, skbuff *)) {
  skbuff *skb1 = nullptr;
  for (unsigned i = 0; i < count; i++) {
    sock *sk = stack[i];
    if (!skb1) skb1 = i == final ? skb : skb_clone(skb, GFP_ATOMIC);
    if (!skb1)
      sk_drops_add(sk);
    else if (queue(sk, skb1) <= 0)
      skb1 = nullptr;
    sock_put(sk);
  }
  if (skb1) kfree_skb(skb1);
}

}  // namespace

void udp4_mcast_deliver_stack(sock **stack, unsigned count, skbuff *skb, unsigned final) {
  mcast_deliver_stack(stack, count, skb, final, udp_queue_datagram);
}

void udp6_mcast_deliver_stack(sock **stack, unsigned count, skbuff *skb, unsigned final) {
  mcast_deliver_stack(stack, count, skb, final, udp6_sock_queue_rcv);
}

namespace {

// IPv4's parts of the shared receive body.
struct udp4_family {
  using addr = be32;
  static constexpr bool jumbograms = false;
  static u32 pseudo_sum(skbuff *skb, u8 proto) { return ::pseudo_sum(skb, proto); }
  static bool encap_needed() { return udp_encap_enabled(); }
  // What the encapsulation left for the socket is held to the policies.
  static bool policy_allows(sock *sk, skbuff *skb) { return xfrm_policy_check(sk, XFRM_POLICY_IN, skb, 2); }
  static void prepare_queue(sock *sk, skbuff *skb) { ip_pktinfo_prepare(sk, skb); }
  static int queue_now(sock *sk, skbuff *skb) { return udp_queue_datagram_now(sk, skb); }
  static void note_flow(sock *sk, skbuff *skb) {
    if (sk->sk_daddr.raw) {
      sk->sk_rxhash = skb->hash;
      sk_mark_napi_id(sk, skb);
      sk->sk_incoming_cpu = (int)smp_processor_id();
    }
  }
  static addr any() { return be32{0}; }
  static unsigned portaddr_hash(net_namespace *net, addr a, unsigned hnum) { return udp4_portaddr_hash(net, a, hnum); }
  static void deliver_stack(sock **stack, unsigned count, skbuff *skb, unsigned final) {
    udp4_mcast_deliver_stack(stack, count, skb, final);
  }
  static void port_unreachable(skbuff *skb) { icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, be32{0}); }
  static void fill_name(sock *, sock_msg *msg, skbuff *skb, int *addr_len) {
    sockaddr_in *sin = (sockaddr_in *)msg->msg_name;
    memset(sin, 0, sizeof *sin);
    sin->sin_family = AF_INET;
    sin->sin_port = udp_hdr(skb)->source;
    sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
    *addr_len = sizeof *sin;
  }
  static void recv_ctl(sock *sk, sock_msg *msg, skbuff *skb, int off) {
    if (inet_sk(sk)->cmsg_flags) ip_cmsg_recv_offset(msg, skb, sizeof(udp_header), off);
  }
};

// Out of line: its socket stack stays off the unicast path's frame.
noinline int udp4_mcast_deliver(net_namespace *net, skbuff *skb, udp_header *uh, be32 saddr, be32 daddr,
                       struct udp_table *t) {
  unsigned hnum = be16_to_cpu(uh->dest);
  int dif = skb->dev->ifindex;
  return udp_receive::mcast_deliver<udp4_family>(net, skb, hnum, daddr, t, [&](sock *sk) {
    return udp_is_mcast_sock(sk, uh->dest, daddr, uh->source, saddr, dif, hnum);
  });
}

}  // namespace

int udp_queue_datagram_now(sock *sk, skbuff *skb) { return udp_receive::queue_now<udp4_family>(sk, skb); }

int udp_queue_datagram(sock *sk, skbuff *skb) { return udp_receive::queue_rcv<udp4_family>(sk, skb); }

int udp4_lib_receive(skbuff *skb, struct udp_table *t, int proto) {
  net_namespace *net = &init_net;
  udp_header *uh = udp_receive::header_checked<udp4_family>(skb, proto);
  if (!uh) {
    kfree_skb(skb);
    return 0;
  }
  be32 saddr = ip_hdr(skb)->saddr, daddr = ip_hdr(skb)->daddr;

  if (sock *sk = skb_steal_sock(skb)) {
    dst_entry *dst = skb_dst(skb);
    if (sk->sk_rx_dst != dst) udp_sk_rx_dst_set(sk, dst);
    int ret = udp_queue_datagram(sk, skb);
    sock_put(sk);
    return ret > 0 ? -ret : 0;
  }

  ip_dst *rt = skb_ip_dst(skb);
  if (rt && (rt->flags & (RTCF_BROADCAST | RTCF_MULTICAST))) return udp4_mcast_deliver(net, skb, uh, saddr, daddr, t);

  if (sock *sk = __udp4_lib_lookup(net, saddr, uh->source, daddr, uh->dest, skb_route_iif(skb), t)) {
    udp_receive::convert_csum<udp4_family>(sk, skb, uh, IPPROTO_UDP);
    int ret = udp_queue_datagram(sk, skb);
    sock_put(sk);
    return ret > 0 ? -ret : 0;
  }

  if (!xfrm_policy_check(nullptr, XFRM_POLICY_IN, skb, 2)) {
    kfree_skb(skb);
    return 0;
  }
  return udp_receive::no_socket<udp4_family>(skb);
}

int udp_v4_receive(skbuff *skb) { return udp4_lib_receive(skb, &udp_table, IPPROTO_UDP); }

namespace {

// `slot2` is the chain of a unicast datagram's address and port, which the
// caller found not empty; null for the other classes.
noinline void udp_v4_early_demux_slow(skbuff *skb, udp_hash_slot *slot2) {
  if (!slot2 && !pskb_may_pull(skb, skb_transport_offset(skb) + sizeof(udp_header))) return;
  const iphdr *iph = ip_hdr(skb);
  const udp_header *uh = udp_hdr(skb);
  int dif = skb->dev->ifindex;
  sock *sk = nullptr;

  if (skb->packet_class == PACKET_BROADCAST || skb->packet_class == PACKET_MULTICAST) {
    in_device *in_dev = __in_dev_get_rcu(skb->dev);
    if (!in_dev) return;
    if (skb->packet_class == PACKET_MULTICAST) {
      if (!ip_check_mc_rcu(in_dev, iph->daddr, iph->saddr, iph->protocol)) return;
    }
    unsigned hnum = be16_to_cpu(uh->dest);
    udp_hash_slot *slot = &udp_table.hash[hnum & udp_table.mask];
    if (slot->count > UDP_SECONDARY_THRESHOLD) return;
    sock *result = nullptr;
    unsigned count = 0;
    rcu_read_guard g;
    for (hlist_nulls_node *n = hlist_nulls_first_rcu(&slot->head); !is_a_nulls(n); n = hlist_nulls_next_rcu(n)) {
      sock *s = sk_of_node(n);
      if (udp_is_mcast_sock(s, uh->dest, iph->daddr, uh->source, iph->saddr, dif, hnum)) {
        result = s;
        count++;
      }
    }
    // Only a single listener can take the shortcut.
    if (count != 1 || !sock_hold_not_zero(result)) return;
    if (!udp_is_mcast_sock(result, uh->dest, iph->daddr, uh->source, iph->saddr, dif, hnum)) {
      sock_put(result);
      return;
    }
    sk = result;
  } else if (slot2) {
    unsigned hnum = be16_to_cpu(uh->dest);
    rcu_read_guard g;
    hlist_nulls_node *n = hlist_nulls_first_rcu(&slot2->head);
    if (is_a_nulls(n)) return;
    sock *s = sk_of_node2(n);
    auto matches = [&](sock *c) {
      return c->sk_daddr == iph->saddr && c->sk_dport == uh->source && c->sk_rcv_saddr == iph->daddr &&
             c->sk_num == hnum && (!c->sk_bound_dev_if || c->sk_bound_dev_if == dif);
    };
    if (!matches(s) || !sock_hold_not_zero(s)) return;
    if (!matches(s)) {
      sock_put(s);
      return;
    }
    sk = s;
  } else {
    return;
  }

  skb->sk = sk;
  skb->destructor = sock_efree;
  dst_entry *dst = __atomic_load_n(&sk->sk_rx_dst, __ATOMIC_ACQUIRE);
  if (dst && dst->obsolete) dst = dst->ops->check(dst, 0);
  if (!dst) return;
  if (dst->flags & DST_NOCACHE) {
    if (dst_hold_not_zero(dst)) skb_dst_set(skb, dst);
  } else {
    skb_dst_set_noref(skb, dst);
  }
}

}  // namespace

// Most unicast datagrams (every forwarded one) have no connected socket:
// an empty chain of the address and port ends the look-up before the full
// one's frame is built.
static noinline void udp_v4_early_demux_chain(skbuff *skb, udp_hash_slot *slot2) {
  if (is_a_nulls(hlist_nulls_first_rcu(&slot2->head))) return;
  [[clang::musttail]] return udp_v4_early_demux_slow(skb, slot2);
}

static noinline void udp_v4_early_demux_general(skbuff *skb) {
  udp_hash_slot *slot2 = nullptr;
  if (skb->packet_class == PACKET_HOST) {
    if (!pskb_may_pull(skb, skb_transport_offset(skb) + sizeof(udp_header))) return;
    unsigned hnum = be16_to_cpu(udp_hdr(skb)->dest);
    slot2 = &udp_table.hash2[udp4_portaddr_hash(&init_net, ip_hdr(skb)->daddr, hnum) & udp_table.mask];
    if (is_a_nulls(hlist_nulls_first_rcu(&slot2->head))) return;
  }
  udp_v4_early_demux_slow(skb, slot2);
}

// A unicast datagram whose header is in the linear part, as they are, takes
// the test without a frame: its one call, to the chain's test, is the last
// step and a jump.
void udp_v4_early_demux_lookup(skbuff *skb) {
  if (unlikely(skb->packet_class != PACKET_HOST ||
               skb_headlen(skb) < (unsigned)skb_transport_offset(skb) + sizeof(udp_header)))
    [[clang::musttail]] return udp_v4_early_demux_general(skb);
  unsigned hnum = be16_to_cpu(udp_hdr(skb)->dest);
  udp_hash_slot *slot2 = &udp_table.hash2[udp4_portaddr_hash(&init_net, ip_hdr(skb)->daddr, hnum) & udp_table.mask];
  return udp_v4_early_demux_chain(skb, slot2);
}

void udp4_lib_error(skbuff *skb, u32 info, struct udp_table *t) {
  const iphdr *iph = (const iphdr *)skb->data;
  udp_header *uh = (udp_header *)(skb->data + ip_hdr_len(iph));
  const icmphdr *icmph = (const icmphdr *)skb_transport_header(skb);
  sock *sk = __udp4_lib_lookup(&init_net, iph->daddr, uh->dest, iph->saddr, uh->source, skb->dev->ifindex, t);
  if (!sk) return;
  inet_sock *inet = inet_sk(sk);
  int err = 0;
  bool harderr = false;
  switch (icmph->type) {
    case ICMP_SOURCE_QUENCH:
      goto out;
    case ICMP_PARAMETERPROB:
      err = EPROTO;
      harderr = true;
      break;
    case ICMP_DEST_UNREACH:
      if (icmph->code == ICMP_FRAG_NEEDED) {
        ipv4_sk_update_pmtu(skb, sk, info);
        if (inet->pmtudisc == IP_PMTUDISC_DONT) goto out;
        err = EMSGSIZE;
        harderr = true;
        break;
      }
      err = EHOSTUNREACH;
      if (icmph->code <= NR_ICMP_UNREACH) {
        harderr = icmp_err_convert[icmph->code].fatal;
        err = icmp_err_convert[icmph->code].errno_value;
      }
      break;
    case ICMP_REDIRECT:
      ipv4_sk_redirect(skb, sk);
      goto out;
    default:
      err = EHOSTUNREACH;
      break;
  }
  if (inet->recverr) {
    ip_queue_icmp_error(sk, skb, err, uh->dest, info, (u8 *)(uh + 1));
  } else if (!harderr || sk->sk_state != TCP_ESTABLISHED) {
    goto out;
  }
  sk->sk_err = err;
  sk->sk_error_report(sk);
out:
  sock_put(sk);
}

void udp_v4_icmp_error(skbuff *skb, u32 info) { udp4_lib_error(skb, info, &udp_table); }

namespace {

// The length of the first queued datagram with a good checksum; those
// with a bad one are taken off the queue on the way.
unsigned udp_first_packet_length(sock *sk) {
  skb_queue *rcvq = &sk->sk_receive_queue;
  skb_queue kill;
  skb_queue_head_init(&kill);
  skbuff *skb;
  unsigned res;
  {
    irq_save_guard g;
    while ((skb = skb_peek(rcvq)) != nullptr && udp_checksum_bad(skb)) {
      sk_drops_add(sk);
      __skb_unlink(skb, rcvq);
      __skb_queue_tail(&kill, skb);
    }
    res = skb ? skb->len : 0;
  }
  if (!skb_queue_empty(&kill)) {
    bool slow = lock_sock_fast(sk);
    while ((skb = __skb_dequeue(&kill)) != nullptr) kfree_skb(skb);
    sk_mem_reclaim_partial(sk);
    unlock_sock_fast(sk, slow);
  }
  return res;
}

}  // namespace

int udp_ioctl(sock *sk, int cmd, unsigned long arg) {
  int amount;
  switch (cmd) {
    case SIOCOUTQ:
      amount = sk_wmem_alloc_get(sk);
      break;
    case SIOCINQ:
      amount = (int)udp_first_packet_length(sk);
      if (amount) amount -= (int)sizeof(udp_header);
      break;
    default:
      return -ENOIOCTLCMD;
  }
  return copy_to_user((u32)arg, &amount, sizeof amount) ? -EFAULT : 0;
}

unsigned int udp_poll(file *f, socket *so, poll_table *wait) {
  unsigned int mask = datagram_poll(f, so, wait);
  sock *sk = so->sk;
  // A queue holding only datagrams with bad sums is not readable.
  if ((mask & POLLRDNORM) && !(f->f_flags & O_NONBLOCK) && !(sk->sk_shutdown & RCV_SHUTDOWN) &&
      !udp_first_packet_length(sk))
    mask &= ~(unsigned)(POLLIN | POLLRDNORM);
  return mask;
}

int udp_recvmsg(sock *sk, sock_msg *msg, size_t len, int noblock, int flags, int *addr_len) {
  if (flags & MSG_ERRQUEUE) return ip_read_error_queue(sk, msg, (int)len, addr_len);
  return udp_receive::recvmsg<udp4_family>(sk, msg, len, noblock, flags, addr_len);
}
