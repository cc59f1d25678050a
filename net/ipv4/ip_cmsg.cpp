// Per-packet IPv4 information exchanged with programs as control messages
// of level 0, and the socket error queue: errors about a socket's traffic
// (ICMP errors received for it, errors found while sending) wait there
// until a receive with MSG_ERRQUEUE reads them.
//
// Error queueing never fails loudly: without memory, or with a full queue,
// the error is dropped.
#include <veska/ip_datagram.h>
#include <veska/ipv6_sock.h>
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/icmp.h>
#include <veska/inet_sock.h>
#include <veska/ip.h>
#include <veska/ip_fib.h>
#include <veska/ip_options.h>
#include <veska/ip_output.h>
#include <veska/netdevice.h>
#include <veska/route.h>
#include <veska/slab.h>
#include <veska/sock.h>
#include <veska/string.h>

namespace {

constexpr int SOL_IPV6_LEVEL = 41, IPV6_PKTINFO_TYPE = 50;
// Lets error-queue reads attach packet information to errors whose origin is neither ICMP nor
// local.
constexpr u16 SOF_TIMESTAMPING_OPT_CMSG_BIT = 0x400;

// The user layout of extended error messages: the record, then the
// offender's address.
struct ip_errhdr {
  // Filled whole from the queued buffer's record, while `offender` stays zeroed for an error that
  // has no offender to report.
  sock_extended_err ee;
  sockaddr_in offender;
};
static_assert(sizeof(ip_errhdr) == 32);

// Parsing copies this body out of the control buffer with memcpy, so its alignment there does not
// matter.
struct in6_pktinfo_user {
  u8 addr[16];
  int ifindex;
};
static_assert(sizeof(in6_pktinfo_user) == 20);

void put_ip_cmsg(sock_msg *msg, int type, int len, const void *data) { (void)put_cmsg(msg, SOL_IP, type, len, data); }

void ip_cmsg_recv_pktinfo(sock_msg *msg, skbuff *skb) {
  // Works on a copy, so the values stored with the buffer stay as they were. The interface and
  // reply address were stored earlier, by ip_pktinfo_prepare or by the error-queue read; only the
  // header's destination is read here.
  in_pktinfo info = *PKTINFO_SKB_CB(skb);
  info.ipi_addr = ip_hdr(skb)->daddr;
  put_ip_cmsg(msg, IP_PKTINFO, sizeof info, &info);
}

void ip_cmsg_recv_retopts(sock_msg *msg, skbuff *skb) {
  if (!ip_params(skb)->opt.optlen) return;
  ip_options_data opt;
  // The reply form is built in a local. If that fails, the program gets no options but sees
  // MSG_CTRUNC.
  if (ip_options_build_reply(&opt.opt, skb, &ip_params(skb)->opt)) {
    msg->msg_flags |= MSG_CTRUNC;
    return;
  }
  ip_options_revert_echo(&opt.opt);
  put_ip_cmsg(msg, IP_RETOPTS, opt.opt.optlen, opt.data);
}

void ip_cmsg_recv_dstaddr(sock_msg *msg, skbuff *skb) {
  // The first four transport bytes hold the two 16-bit ports of TCP and UDP, and `ports[1]` is the
  // destination port. A packet too short for them gets no message.
  if (skb_transport_offset(skb) + 4 > (int)skb->len) return;
  const be16 *ports = (const be16 *)skb_transport_header(skb);
  sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = ip_hdr(skb)->daddr;
  sin.sin_port = ports[1];
  put_ip_cmsg(msg, IP_ORIGDSTADDR, sizeof sin, &sin);
}

void ip_cmsg_recv_checksum(sock_msg *msg, skbuff *skb, int tlen, int offset) {
  // Only CHECKSUM_COMPLETE means `skb->csum` holds a sum over the packet's data. A nonzero
  // `offset` is a byte count: the sum of that many bytes from `skb->data + tlen` is subtracted, so
  // the reported value no longer covers them.
  if (skb->ip_summed != CHECKSUM_COMPLETE) return;
  u32 csum = skb->csum;
  if (offset) csum = csum_sub(csum, csum_partial(skb->data + tlen, (u32)offset, 0));
  put_ip_cmsg(msg, IP_CHECKSUM, sizeof csum, &csum);
}

bool wants_timestamps(const sock *sk, const skbuff *skb) {
  // The first two tests hold whether or not the packet has a stamp; the last two need both a stamp
  // and the socket's wish for it.
  return sock_flag(sk, SOCK_RCVTSTAMP) || (sk->sk_tsflags & SOF_TIMESTAMPING_RX_SOFTWARE) ||
         (skb->timestamp && (sk->sk_tsflags & SOF_TIMESTAMPING_SOFTWARE)) ||
         (skb_shinfo(skb)->hw_timestamp && (sk->sk_tsflags & SOF_TIMESTAMPING_RAW_HARDWARE));
}

}  // namespace

// Needs `skb->sk` set, as the flags come from that socket. Each handled bit is cleared: with only
// PKTINFO and TTL asked for, the set becomes zero after the TTL message and the function returns
// there.
void ip_cmsg_recv_offset(sock_msg *msg, skbuff *skb, int tlen, int offset) {
  unsigned flags = inet_sk(skb->sk)->cmsg_flags;
  // In this order; stop as soon as nothing more was asked for.
  if (flags & IP_CMSG_PKTINFO) {
    ip_cmsg_recv_pktinfo(msg, skb);
    if (!(flags &= ~IP_CMSG_PKTINFO)) return;
  }
  if (flags & IP_CMSG_TTL) {
    int ttl = ip_hdr(skb)->ttl;
    put_ip_cmsg(msg, IP_TTL, sizeof ttl, &ttl);
    if (!(flags &= ~IP_CMSG_TTL)) return;
  }
  if (flags & IP_CMSG_TOS) {
    // TOS goes out as a single byte, while TTL above is widened to an int.
    put_ip_cmsg(msg, IP_TOS, 1, &ip_hdr(skb)->tos);
    if (!(flags &= ~IP_CMSG_TOS)) return;
  }
  if (flags & IP_CMSG_RECVOPTS) {
    // The received options lie directly behind the fixed header, hence `ip_hdr(skb) + 1`.
    if (u8 n = ip_params(skb)->opt.optlen) put_ip_cmsg(msg, IP_RECVOPTS, n, ip_hdr(skb) + 1);
    if (!(flags &= ~IP_CMSG_RECVOPTS)) return;
  }
  if (flags & IP_CMSG_RETOPTS) {
    ip_cmsg_recv_retopts(msg, skb);
    if (!(flags &= ~IP_CMSG_RETOPTS)) return;
  }
  // No security contexts exist here: a request for one adds nothing.
  if (flags & IP_CMSG_PASSSEC) {
    if (!(flags &= ~IP_CMSG_PASSSEC)) return;
  }
  if (flags & IP_CMSG_ORIGDSTADDR) {
    ip_cmsg_recv_dstaddr(msg, skb);
    if (!(flags &= ~IP_CMSG_ORIGDSTADDR)) return;
  }
  if (flags & IP_CMSG_CHECKSUM) ip_cmsg_recv_checksum(msg, skb, tlen, offset);
}

// Messages of other levels are skipped, but an unknown type of the IP level fails the call. A
// failure keeps what earlier messages stored in `ipc`, including `opt`, so the caller still has
// those options to free.
int ip_cmsg_parse_send(net_namespace *net, sock_msg *msg, ip_send_params *ipc, bool allow_ipv6) {
  u8 *p = (u8 *)msg->msg_control;
  size_t left = msg->msg_controllen;
  while (left >= sizeof(cmsghdr)) {
    cmsghdr *cmsg = (cmsghdr *)p;
    // The lower bound keeps `dlen` from wrapping below zero and makes each step advance; the upper
    // bound keeps the body inside what is left of the buffer.
    if (cmsg->cmsg_len < sizeof(cmsghdr) || cmsg->cmsg_len > left) return -EINVAL;
    u8 *data = p + sizeof(cmsghdr);
    u32 dlen = cmsg->cmsg_len - (u32)sizeof(cmsghdr);

    if (allow_ipv6 && cmsg->cmsg_level == SOL_IPV6_LEVEL && cmsg->cmsg_type == IPV6_PKTINFO_TYPE) {
      if (cmsg->cmsg_len < CMSG_LEN(sizeof(in6_pktinfo_user))) return -EINVAL;
      in6_pktinfo_user info;
      memcpy(&info, data, sizeof info);
      static constexpr u8 mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      // Only an IPv4-mapped address is accepted, and its last four bytes become the source
      // address.
      if (memcmp(info.addr, mapped, sizeof mapped)) return -EINVAL;
      ipc->oif = info.ifindex;
      memcpy(&ipc->addr, info.addr + 12, 4);
    } else if (cmsg->cmsg_level == SOL_IP) {
      switch (cmsg->cmsg_type) {
        case IP_RETOPTS: {
          ip_options_info *opt = nullptr;
          // Longer data is cut to IP_MAX_OPTLEN, not refused. The new options are parsed before
          // the old ones are released, so a bad second message leaves the first one's in place.
          int err = ip_options_from_kernel(net, &opt, data, dlen < IP_MAX_OPTLEN ? (int)dlen : (int)IP_MAX_OPTLEN);
          if (err) return err;
          // A second message replaces the first one's options.
          if (ipc->opt) ip_options_free_rcu(ipc->opt);
          ipc->opt = opt;
          break;
        }
        case IP_PKTINFO: {
          if (cmsg->cmsg_len != CMSG_LEN(sizeof(in_pktinfo))) return -EINVAL;
          in_pktinfo info;
          memcpy(&info, data, sizeof info);
          ipc->oif = info.ipi_ifindex;
          ipc->addr = info.ipi_spec_dst;
          break;
        }
        case IP_TTL: {
          int val;
          if (cmsg->cmsg_len != CMSG_LEN(sizeof(int))) return -EINVAL;
          memcpy(&val, data, sizeof val);
          // Zero is refused: in `ipc->ttl` it means that the call chose no TTL, and the header
          // writer then picks one itself.
          if (val < 1 || val > 255) return -EINVAL;
          ipc->ttl = (u8)val;
          break;
        }
        case IP_TOS: {
          int val;
          if (cmsg->cmsg_len != CMSG_LEN(sizeof(int))) return -EINVAL;
          memcpy(&val, data, sizeof val);
          if (val < 0 || val > 255) return -EINVAL;
          // Stored signed because -1 stands for no choice by the call; 0 is a real value here. The
          // priority is derived from the same byte and is used only together with it.
          ipc->tos = (s16)val;
          ipc->priority = (u8)rt_tos2priority((u8)val);
          break;
        }
        default:
          return -EINVAL;
      }
    }
    size_t step = CMSG_ALIGN(cmsg->cmsg_len);
    // Rounding up can carry the step past an unpadded last message. `left` is unsigned, so it must
    // be compared before the subtraction or it would wrap and the walk would run on.
    if (step >= left) break;
    p += step;
    left -= step;
  }
  return 0;
}

void ip_queue_icmp_error(sock *sk, skbuff *skb, int err, be16 port, u32 info, u8 *payload) {
  // The caller keeps its buffer; the clone gets its own record and data pointer and is either
  // queued or freed here.
  skb = skb_clone(skb, GFP_ATOMIC);
  if (!skb) return;
  icmphdr *icmph = (icmphdr *)skb_transport_header(skb);
  sock_exterr_skb *serr = SKB_EXT_ERR(skb);
  serr->ee.ee_errno = (u32)err;
  serr->ee.ee_origin = SO_EE_ORIGIN_ICMP;
  serr->ee.ee_type = icmph->type;
  serr->ee.ee_code = icmph->code;
  serr->ee.ee_pad = 0;
  serr->ee.ee_info = info;
  serr->ee.ee_data = 0;
  // The quoted header's destination: after the ICMP header, 16 bytes in.
  serr->addr_offset = (u16)((u8 *)&((iphdr *)(icmph + 1))->daddr - skb_network_header(skb));
  // The stored offset counts from the network header. With a 20-byte outer header it is 20 + 8 +
  // 16 = 44, and the read side adds it to the network header again to find the address.
  serr->port = port;
  // Leaves only the quoted payload as data. The pull fails if the payload starts beyond the
  // buffer's length, and the clone is then freed.
  if (skb_pull(skb, (unsigned)(payload - skb->data))) {
    skb_reset_transport_header(skb);
    if (sock_queue_err_skb(sk, skb) == 0) return;
  }
  kfree_skb(skb);
}

void ip_queue_local_error(sock *sk, int err, be32 daddr, be16 port, u32 info) {
  if (!inet_sk(sk)->recverr) return;
  // The buffer exists only to carry the destination address, in an otherwise unfilled IPv4 header,
  // so that the read side can fetch it by offset as it does for ICMP errors.
  skbuff *skb = alloc_skb(sizeof(iphdr), GFP_ATOMIC);
  if (!skb) return;
  skb_put(skb, sizeof(iphdr));
  skb_reset_network_header(skb);
  iphdr *iph = ip_hdr(skb);
  iph->daddr = daddr;
  sock_exterr_skb *serr = SKB_EXT_ERR(skb);
  serr->ee.ee_errno = (u32)err;
  serr->ee.ee_origin = SO_EE_ORIGIN_LOCAL;
  serr->ee.ee_type = 0;
  serr->ee.ee_code = 0;
  serr->ee.ee_pad = 0;
  serr->ee.ee_info = info;
  serr->ee.ee_data = 0;
  serr->addr_offset = (u16)((u8 *)&iph->daddr - skb_network_header(skb));
  serr->port = port;
  // Pulls all 20 bytes, so `len` is 0 and a reader gets no payload. The address stays reachable at
  // network header + 16.
  __skb_pull(skb, (unsigned)(skb->tail - skb->data));
  skb_reset_transport_header(skb);
  if (sock_queue_err_skb(sk, skb)) kfree_skb(skb);
}

int ip_read_error_queue(sock *sk, sock_msg *msg, int len, int *addr_len) {
  WARN_ON_ONCE_AT(sk->sk_family == AF_INET6, "net/ipv4/ip_sockglue", 494);
  // Takes the error off the queue for good: a failed copy below loses it, and the bytes beyond
  // `len` are lost too, with MSG_TRUNC as the sign.
  skbuff *skb = sock_dequeue_err_skb(sk);
  if (!skb) return -EAGAIN;
  int copied = (int)skb->len;
  if (copied > len) {
    msg->msg_flags |= MSG_TRUNC;
    copied = len;
  }
  int err = skb_copy_datagram_msg(skb, 0, msg, copied);
  if (err) {
    kfree_skb(skb);
    return err;
  }
  if (wants_timestamps(sk, skb))
    __sock_recv_timestamp(msg, sk, skb);
  else
    sk->sk_stamp = skb->timestamp;
  __sock_recv_wifi_status(msg, sk, skb);

  sock_exterr_skb *serr = SKB_EXT_ERR(skb);
  u8 origin = serr->ee.ee_origin;
  sockaddr_in *sin = (sockaddr_in *)msg->msg_name;
  // The name is the original destination of the failed traffic, unlike the offender below, which
  // is the sender of the ICMP message. Other origins get a name only if a port was recorded.
  if (sin && (origin == SO_EE_ORIGIN_ICMP || origin == SO_EE_ORIGIN_LOCAL || serr->port.raw)) {
    memset(sin, 0, sizeof *sin);
    sin->sin_family = AF_INET;
    memcpy(&sin->sin_addr.s_addr, skb_network_header(skb) + serr->addr_offset, 4);
    sin->sin_port = serr->port;
    *addr_len = sizeof *sin;
  }

  ip_errhdr errhdr;
  memcpy(&errhdr.ee, &serr->ee, sizeof errhdr.ee);
  memset(&errhdr.offender, 0, sizeof errhdr.offender);
  bool offender = origin == SO_EE_ORIGIN_ICMP;
  // For other origins the packet information is filled in here from the packet's source and
  // device, because ip_cmsg_recv_offset only reports what is stored with the buffer.
  if (!offender && origin != SO_EE_ORIGIN_LOCAL && (sk->sk_tsflags & SOF_TIMESTAMPING_OPT_CMSG_BIT) && skb->dev) {
    in_pktinfo *info = PKTINFO_SKB_CB(skb);
    info->ipi_spec_dst = ip_hdr(skb)->saddr;
    info->ipi_ifindex = skb->dev->ifindex;
    offender = true;
  }
  if (offender) {
    errhdr.offender.sin_family = AF_INET;
    errhdr.offender.sin_addr.s_addr = ip_hdr(skb)->saddr;
    if (inet_sk(sk)->cmsg_flags) {
      // The receive-side messages read the packet's socket.
      if (!skb->sk) skb->sk = sk;
      ip_cmsg_recv_offset(msg, skb, 0, 0);
    }
  }
  put_ip_cmsg(msg, IP_RECVERR, sizeof errhdr, &errhdr);
  msg->msg_flags |= MSG_ERRQUEUE;
  consume_skb(skb);
  return copied;
}

void ip_pktinfo_prepare(const sock *sk, skbuff *skb) {
  in_pktinfo *pktinfo = PKTINFO_SKB_CB(skb);
  // A dual-stack IPv6 socket asking for IPv6 packet information gets the
  // IPv4 arrival interface through it.
  bool want = inet_sk(sk)->cmsg_flags & IP_CMSG_PKTINFO;
  if (!want && sk->sk_family == AF_INET6 && inet6_sk(sk)) want = inet6_sk(sk)->rxopt & (RXOPT_RXINFO | RXOPT_RXOINFO);
  if (want && skb_dst(skb)) {
    // The route's input interface wins; when it is 0, the buffer's own is used.
    int iif = skb_ip_dst(skb)->input_ifindex;
    pktinfo->ipi_ifindex = iif ? iif : skb->input_ifindex;
    pktinfo->ipi_spec_dst = fib_reply_source_address(skb);
  } else {
    pktinfo->ipi_ifindex = 0;
    pktinfo->ipi_spec_dst = be32{0};
  }
  // Comes last, since both the interface and the reply address above are worked out while the
  // route is attached.
  skb_dst_drop(skb);
}
