// What the IPv6 datagram transports share: connect (through IPv4 for a
// mapped peer), the ancillary data of a send and of a receive, the socket
// error queue with its ICMPv6 and local errors, the held path-MTU notice,
// and the line of the datagram /proc files.
#include <veska/capability.h>
#include <veska/dst.h>
#include <veska/errno.h>
#include <veska/ip.h>
#include <veska/ip_datagram.h>
#include <veska/ipv6.h>
#include <veska/ipv6_sock.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/prandom.h>
#include <veska/seq_file.h>
#include <veska/skbuff.h>
#include <veska/string.h>
#include <veska/udp.h>


namespace {

// Connects IPv6 datagram sockets, turns control messages into send parameters and received headers
// back into control messages, and queues errors and path-MTU notices for a later read. A connect
// writes the peer into the socket first, then builds a flow key from the socket, routes it and
// caches the route; an IPv4 or mapped peer goes to the IPv4 connect, whose result is copied back
// in mapped form. Errors pass through the socket's error queue to ipv6_recv_error, while an MTU
// notice waits in a one-buffer slot swapped atomically between writer and reader. The receive
// helpers rely on header offsets that the extension header handlers left in the buffer's control
// block.
void ip6_datagram_flow_key_init(flow6 *fl6, sock *sk) {
  inet_sock *inet = inet_sk(sk);
  ipv6_sock_info *np = inet6_sk(sk);
  *fl6 = flow6{};
  fl6->flowi6_proto = sk->sk_protocol;
  memcpy(&fl6->daddr, sk->sk_v6_daddr, 16);
  fl6->saddr = np->saddr;
  fl6->flowi6_oif = sk->sk_bound_dev_if;
  fl6->flowi6_mark = sk->sk_mark;
  fl6->fl6_dport = inet->inet_dport;
  fl6->fl6_sport = inet->inet_sport;
  fl6->flowlabel = cpu_to_be32(be32_to_cpu(np->flow_label) & IPV6_FLOWINFO_MASK);
  if (!fl6->flowi6_oif) fl6->flowi6_oif = np->sticky_pktinfo.ifindex;
  if (!fl6->flowi6_oif && ipv6_addr_is_multicast(&fl6->daddr)) fl6->flowi6_oif = np->mcast_oif;
}

// The IPv4 connect finished: the socket's IPv6 view becomes the mapped form.
int connect_mapped_done(sock *sk) {
  inet_sock *inet = inet_sk(sk);
  ipv6_sock_info *np = inet6_sk(sk);
  ipv6_addr_set_v4mapped(inet->inet_daddr, sk_v6_dst(sk));
  // Only an unset source is filled in, whether stored as :: or as the mapped form of the IPv4 any
  // address; one chosen by an earlier bind stays.
  if (ipv6_addr_any(&np->saddr) || ipv6_addr_is_v4mapped_any(&np->saddr))
    ipv6_addr_set_v4mapped(inet->inet_saddr, &np->saddr);
  if (ipv6_addr_any(sk_v6_rcv(sk)) || ipv6_addr_is_v4mapped_any(sk_v6_rcv(sk))) {
    ipv6_addr_set_v4mapped(inet->inet_rcv_saddr, sk_v6_rcv(sk));
    // The receive address has just changed, so a protocol that hashes sockets by it must move this
    // one, and the hook has to run after the new address is stored.
    if (sk->sk_prot->rehash) sk->sk_prot->rehash(sk);
  }
  return 0;
}

}  // namespace

// Runs with the socket lock held; ip6_datagram_connect is the variant that takes it. Errors found
// before a flow label entry is held return directly, and later ones leave through out, where that
// entry is released.
int ip6_datagram_connect_locked(sock *sk, sockaddr *uaddr, int addr_len) {
  const sockaddr_in6 *usin = (const sockaddr_in6 *)uaddr;
  inet_sock *inet = inet_sk(sk);
  ipv6_sock_info *np = inet6_sk(sk);
  // Two bytes are enough to read the family, so a plain IPv4 address, shorter than an IPv6 one, is
  // recognised before the IPv6 length check could reject it.
  if (addr_len >= 2 && usin->sin6_family == AF_INET) {
    if (sk->sk_ipv6only) return -EAFNOSUPPORT;
    int err = __ip4_datagram_connect(sk, uaddr, addr_len);
    return err ? err : connect_mapped_done(sk);
  }
  // The older, shorter form of the address, without a scope id, is accepted too. That is why the
  // scope id below is read only after comparing addr_len with the full structure size.
  if (addr_len < SIN6_LEN_RFC2133) return -EINVAL;
  if (usin->sin6_family != AF_INET6) return -EAFNOSUPPORT;

  flow6 fl6 = {};
  ip6_fl_entry *flowlabel = nullptr;
  if (np->sndflow) {
    fl6.flowlabel = cpu_to_be32(be32_to_cpu(usin->sin6_flowinfo) & IPV6_FLOWINFO_MASK);
    // Traffic class bits alone need no lookup. A nonzero label must be one this socket can look
    // up, and the entry found stays held until out because its options are used for routing.
    if (be32_to_cpu(fl6.flowlabel) & IPV6_FLOWLABEL_MASK) {
      flowlabel = fl6_sock_lookup(sk, fl6.flowlabel);
      if (!flowlabel) return -EINVAL;
    }
  }
  in6_addr daddr = usin->sin6_addr;
  if (ipv6_addr_any(&daddr)) daddr.s6_addr[15] = 1;  // :: is this host

  int err = 0;
  if (ipv6_addr_v4mapped(&daddr)) {
    if (sk->sk_ipv6only) {
      err = -ENETUNREACH;
      goto out;
    }
    // The low 32 bits of the mapped address are the IPv4 address, already in network order, so
    // they and the port are copied without conversion.
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = daddr.s6_addr32[3];
    sin.sin_port = usin->sin6_port;
    err = __ip4_datagram_connect(sk, (sockaddr *)&sin, sizeof sin);
    if (!err) err = connect_mapped_done(sk);
    goto out;
  }
  // An address that needs a scope means nothing without an interface. The scope id supplies one
  // but may not contradict an existing binding: bound to interface 2, a scope id of 3 gives
  // -EINVAL. Multicast can fall back on mcast_oif, and if there is still no interface the connect
  // fails.
  if (ipv6_addr_needs_scope(&daddr)) {
    if (addr_len >= (int)sizeof(sockaddr_in6) && usin->sin6_scope_id) {
      if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != (int)usin->sin6_scope_id) {
        err = -EINVAL;
        goto out;
      }
      sk->sk_bound_dev_if = (int)usin->sin6_scope_id;
    }
    if (!sk->sk_bound_dev_if && ipv6_addr_is_multicast(&daddr)) sk->sk_bound_dev_if = np->mcast_oif;
    if (!sk->sk_bound_dev_if) {
      err = -EINVAL;
      goto out;
    }
  }
  // Stored before routing because ip6_datagram_flow_key_init takes the destination, label and port
  // from the socket, not from the caller's address.
  memcpy(sk->sk_v6_daddr, &daddr, 16);
  np->flow_label = fl6.flowlabel;
  inet->inet_dport = usin->sin6_port;

  {
    ip6_datagram_flow_key_init(&fl6, sk);
    fl6.flowlabel = np->flow_label;
    in6_addr final;
    in6_addr *final_p;
    {
      // The socket's own options are protected only by RCU, so they must be used inside this
      // guard. Options of a flow label stay valid through the entry held above.
      rcu_read_guard g;
      ipv6_tx_opts *opt = flowlabel ? fl6_entry_opts(flowlabel) : rcu_dereference(np->opt);
      final_p = fl6_update_dst(&fl6, opt, &final);
    }
    // The lookup returns either a route or an errno encoded in the pointer. On success the source
    // address in fl6 is used below to fill in whatever the socket has not bound.
    dst_entry *dst = ip6_dst_lookup_flow(sk, &fl6, final_p);
    if (IS_ERR(dst)) {
      err = (int)PTR_ERR(dst);
      goto out;
    }
    if (ipv6_addr_any(&np->saddr)) np->saddr = fl6.saddr;
    if (ipv6_addr_any(sk_v6_rcv(sk))) {
      memcpy(sk->sk_v6_rcv_saddr, &fl6.saddr, 16);
      inet->inet_rcv_saddr = cpu_to_be32(0x7f000006);
      if (sk->sk_prot->rehash) sk->sk_prot->rehash(sk);
    }
    // The route is cached with a pointer to the socket's own address only where the flow matches
    // it. A flow whose destination was changed by fl6_update_dst passes null instead.
    ip6_dst_store(sk, dst, ipv6_addr_equal(&fl6.daddr, sk_v6_dst(sk)) ? sk_v6_dst(sk) : nullptr,
                  ipv6_addr_equal(&fl6.saddr, &np->saddr) ? &np->saddr : nullptr);
    sk->sk_state = TCP_ESTABLISHED;
    u32 h;
    // A draw of zero is repeated, so the stored transmit hash is nonzero.
    do h = prandom_u32();
    while (!h);
    sk->sk_txhash = h;
  }
out:
  if (flowlabel) fl6_sock_release(flowlabel);
  return err;
}

int ip6_datagram_connect(sock *sk, sockaddr *uaddr, int addr_len) {
  lock_sock(sk);
  int err = ip6_datagram_connect_locked(sk, uaddr, addr_len);
  release_sock(sk);
  return err;
}

// Refuses an AF_INET address structure, but an AF_INET6 one holding a mapped address still reaches
// the IPv4 path. The length test comes first so that the family is not read from a shorter buffer.
int ip6_datagram_connect_v6_only(sock *sk, sockaddr *uaddr, int addr_len) {
  if (addr_len < 2 || ((sockaddr_in6 *)uaddr)->sin6_family != AF_INET6) return -EAFNOSUPPORT;
  return ip6_datagram_connect(sk, uaddr, addr_len);
}

// Walks the control messages and writes what they ask for into fl6, opt and the three integers.
// Messages of other levels are skipped. Parsing stops at the first bad message and does not undo
// earlier ones, so after an error the outputs may be partly filled. The option pointers stored in
// opt point into the control buffer, which must outlive their use.
int ip6_datagram_send_ctl(net_namespace *net, sock *sk, sock_msg *msg, flow6 *fl6, ipv6_tx_opts *opt, int *hlimit,
                          int *tclass, int *dontfrag) {
  u8 *p = (u8 *)msg->msg_control;
  size_t left = msg->msg_controllen;
  while (left >= sizeof(cmsghdr)) {
    cmsghdr *cmsg = (cmsghdr *)p;
    // Both bounds matter: a length below the header size would wrap dlen to a huge value, and one
    // above left would let the cases read past the buffer.
    if (cmsg->cmsg_len < sizeof(cmsghdr) || cmsg->cmsg_len > left) return -EINVAL;
    u8 *data = p + sizeof(cmsghdr);
    u32 dlen = cmsg->cmsg_len - (u32)sizeof(cmsghdr);
    if (cmsg->cmsg_level == SOL_IPV6) {
      switch (cmsg->cmsg_type) {
        case IPV6_PKTINFO:
        case IPV6_2292PKTINFO: {
          if (dlen < sizeof(in6_pktinfo)) return -EINVAL;
          in6_pktinfo info;
          memcpy(&info, data, sizeof info);
          net_device *dev = nullptr;
          // The device found below is held by RCU alone, so the guard spans the address checks
          // that use it.
          rcu_read_guard g;
          if (info.ipi6_ifindex) {
            // An interface already in the flow, from a binding for instance, can be repeated but
            // not overridden.
            if (fl6->flowi6_oif && info.ipi6_ifindex != fl6->flowi6_oif) return -EINVAL;
            fl6->flowi6_oif = info.ipi6_ifindex;
          }
          // Link-scoped and loopback sources must belong to the chosen device. For other addresses
          // null is passed, so the check is not tied to that device.
          bool saddr_type_ll = ipv6_addr_needs_scope(&info.ipi6_addr) || ipv6_addr_loopback(&info.ipi6_addr);
          if (fl6->flowi6_oif) {
            dev = dev_get_by_index_rcu(net, fl6->flowi6_oif);
            if (!dev) return -ENODEV;
          } else if (ipv6_addr_linklocal(&info.ipi6_addr)) {
            return -EINVAL;
          }
          if (!ipv6_addr_any(&info.ipi6_addr)) {
            inet_sock *inet = inet_sk(sk);
            bool ours = ipv6_chk_addr(net, &info.ipi6_addr, saddr_type_ll ? dev : nullptr, 0);
            if (!ours) ours = anycast_source_check(net, dev, &info.ipi6_addr);
            // A source that is neither a local nor an acceptable anycast address is allowed only
            // with freebind or transparent set.
            if (!ours && !inet->freebind && !inet->transparent) return -EINVAL;
            fl6->saddr = info.ipi6_addr;
          }
          break;
        }
        case IPV6_FLOWINFO: {
          if (dlen < 4) return -EINVAL;
          be32 v;
          memcpy(&v, data, 4);
          if (be32_to_cpu(fl6->flowlabel) & IPV6_FLOWINFO_MASK) {
            if ((be32_to_cpu(fl6->flowlabel) ^ be32_to_cpu(v)) & 0x0ff00000u) return -EINVAL;  // top bits differ
          }
          fl6->flowlabel = cpu_to_be32(be32_to_cpu(v) & IPV6_FLOWINFO_MASK);
          break;
        }
        case IPV6_2292HOPOPTS:
        case IPV6_HOPOPTS:
        case IPV6_2292DSTOPTS:
        case IPV6_DSTOPTS:
        case IPV6_RTHDRDSTOPTS: {
          int type = cmsg->cmsg_type;
          // A second hop-by-hop header is refused, as is an old-style destination header once one
          // is present. The other kinds replace what came before, which is why both lengths are
          // recomputed from scratch after each message.
          if ((type == IPV6_2292HOPOPTS || type == IPV6_HOPOPTS) && opt->hopopt) return -EINVAL;
          if (type == IPV6_2292DSTOPTS && opt->dst1opt) return -EINVAL;
          if (dlen < sizeof(ipv6_opt_hdr)) return -EINVAL;
          ipv6_opt_hdr *h = (ipv6_opt_hdr *)data;
          // The length byte counts 8-byte units beyond the first, so a value of 1 means 16 bytes.
          // The two-byte header must be known to be present before this is read, and the full
          // length is then checked against the message.
          unsigned len = ipv6_optlen(h);
          if (dlen < len) return -EINVAL;
          if (!ns_capable(net->user_ns, CAP_NET_RAW)) return -EPERM;
          if (type == IPV6_2292HOPOPTS || type == IPV6_HOPOPTS)
            opt->hopopt = h;
          else if (type == IPV6_RTHDRDSTOPTS)
            opt->dst0opt = h;
          else
            opt->dst1opt = h;
          // A later message of a kind replaces the earlier one: the lengths
          // are those of the headers that will be pushed.
          opt->opt_nflen = (u16)((opt->hopopt ? ipv6_optlen(opt->hopopt) : 0) +
                                 (opt->dst0opt ? ipv6_optlen(opt->dst0opt) : 0));
          // Headers before a fragment header count in opt_nflen and those after it in opt_flen.
          // With 16 bytes of hop-by-hop, 8 of dst0opt and 8 of dst1opt, the results are 24 and 8.
          opt->opt_flen = (u16)(opt->dst1opt ? ipv6_optlen(opt->dst1opt) : 0);
          break;
        }
        case IPV6_2292HOPLIMIT:
        case IPV6_HOPLIMIT: {
          if (cmsg->cmsg_len != CMSG_LEN(4)) return -EINVAL;
          int v;
          memcpy(&v, data, 4);
          // -1 is let through beside 0 to 255 and handed on unchanged, leaving its meaning to the
          // caller.
          if (v < -1 || v > 0xff) return -EINVAL;
          *hlimit = v;
          break;
        }
        case IPV6_TCLASS: {
          if (cmsg->cmsg_len != CMSG_LEN(4)) return -EINVAL;
          int v;
          memcpy(&v, data, 4);
          if (v < -1 || v > 0xff) return -EINVAL;
          *tclass = v;
          break;
        }
        case IPV6_DONTFRAG: {
          if (cmsg->cmsg_len != CMSG_LEN(4)) return -EINVAL;
          int v;
          memcpy(&v, data, 4);
          if (v < 0 || v > 1) return -EINVAL;
          *dontfrag = v;
          break;
        }
        default:
          // Routing headers among them: no type of them is sent.
          return -EINVAL;
      }
    }
    size_t step = CMSG_ALIGN(cmsg->cmsg_len);
    // The last message need not be padded. With 8-byte alignment, a 20-byte message in the last 20
    // bytes has a step of 24; subtracting that would wrap left, so the walk ends here.
    if (step >= left) break;
    p += step;
    left -= step;
  }
  return 0;
}

void ip6_datagram_recv_common_ctl(sock *sk, sock_msg *msg, skbuff *skb) {
  ipv6_sock_info *np = inet6_sk(sk);
  if (!(np->rxopt & RXOPT_RXINFO)) return;
  in6_pktinfo src_info;
  // An IPv6 socket can also receive IPv4 packets. Their destination is reported in mapped form,
  // and the interface index comes from the IPv4 control block, which is laid out differently from
  // the IPv6 one.
  if (skb->protocol == cpu_to_be16(ETH_P_IP)) {
    ipv6_addr_set_v4mapped(ip_hdr(skb)->daddr, &src_info.ipi6_addr);
    src_info.ipi6_ifindex = PKTINFO_SKB_CB(skb)->ipi_ifindex;
  } else {
    src_info.ipi6_addr = ipv6_hdr(skb)->daddr;
    src_info.ipi6_ifindex = (int)IP6CB(skb)->iif;
  }
  if (src_info.ipi6_ifindex >= 0) (void)put_cmsg(msg, SOL_IPV6, IPV6_PKTINFO, sizeof src_info, &src_info);
}

// Reads the network header as IPv6, so it must not be given an IPv4 packet. The old 2292 message
// types have their own option bits, and a socket with both kinds enabled gets both messages.
void ip6_datagram_recv_specific_ctl(sock *sk, sock_msg *msg, skbuff *skb) {
  ipv6_sock_info *np = inet6_sk(sk);
  ip6_skb_cb *opt = IP6CB(skb);
  u8 *nh = skb_network_header(skb);
  u16 rx = np->rxopt;
  const ipv6hdr *ip6 = ipv6_hdr(skb);
  if (rx & RXOPT_RXHLIM) {
    int hlim = ip6->hop_limit;
    (void)put_cmsg(msg, SOL_IPV6, IPV6_HOPLIMIT, sizeof hlim, &hlim);
  }
  if (rx & RXOPT_RXTCLASS) {
    int tclass = ipv6_get_dsfield(ip6);
    (void)put_cmsg(msg, SOL_IPV6, IPV6_TCLASS, sizeof tclass, &tclass);
  }
  if (rx & RXOPT_RXFLOW) {
    be32 flowinfo = cpu_to_be32(be32_to_cpu(ip6->vtc_flow) & IPV6_FLOWINFO_MASK);
    // A zero flow word produces no message, so its absence tells the reader that class and label
    // were both zero.
    if (flowinfo.raw) (void)put_cmsg(msg, SOL_IPV6, IPV6_FLOWINFO, sizeof flowinfo, &flowinfo);
  }
  // Hop-by-hop options follow the fixed header when present.
  if ((rx & RXOPT_HOPOPTS) && (opt->flags & IP6SKB_HOPBYHOP)) {
    u8 *ptr = nh + sizeof(ipv6hdr);
    (void)put_cmsg(msg, SOL_IPV6, IPV6_HOPOPTS, (int)ipv6_optlen((ipv6_opt_hdr *)ptr), ptr);
  }
  if (opt->lastopt && (rx & (RXOPT_DSTOPTS | RXOPT_SRCRT))) {
    // Every destination-options and routing header in wire order up to
    // the last one processed.
    unsigned off = sizeof(ipv6hdr);
    u8 nexthdr = ip6->nexthdr;
    // lastopt is the start of the last header, not its end, so the test includes it. With 8 bytes
    // of hop-by-hop at 40 and destination options at 48, lastopt is 48: the walk steps over 40,
    // reports 48 and stops at 56.
    while (off <= opt->lastopt) {
      unsigned len;
      u8 *ptr = nh + off;
      switch (nexthdr) {
        case NEXTHDR_DEST:
          len = ipv6_optlen((ipv6_opt_hdr *)ptr);
          if (rx & RXOPT_DSTOPTS) (void)put_cmsg(msg, SOL_IPV6, IPV6_DSTOPTS, (int)len, ptr);
          break;
        case NEXTHDR_ROUTING:
          len = ipv6_optlen((ipv6_opt_hdr *)ptr);
          if (rx & RXOPT_SRCRT) (void)put_cmsg(msg, SOL_IPV6, IPV6_RTHDR, (int)len, ptr);
          break;
        case NEXTHDR_AUTH:
          // The authentication header counts its length in 4-byte units minus two: a length byte
          // of 4 means 24 bytes, where the usual formula would give 40 and lose the chain.
          len = ipv6_authlen((ipv6_opt_hdr *)ptr);
          break;
        default:
          len = ipv6_optlen((ipv6_opt_hdr *)ptr);
          break;
      }
      nexthdr = ptr[0];
      off += len;
    }
  }
  if (rx & RXOPT_RXOINFO) {
    in6_pktinfo src_info;
    src_info.ipi6_ifindex = (int)opt->iif;
    src_info.ipi6_addr = ip6->daddr;
    (void)put_cmsg(msg, SOL_IPV6, IPV6_2292PKTINFO, sizeof src_info, &src_info);
  }
  if (rx & RXOPT_RXOHLIM) {
    int hlim = ip6->hop_limit;
    (void)put_cmsg(msg, SOL_IPV6, IPV6_2292HOPLIMIT, sizeof hlim, &hlim);
  }
  if ((rx & RXOPT_OHOPOPTS) && (opt->flags & IP6SKB_HOPBYHOP)) {
    u8 *ptr = nh + sizeof(ipv6hdr);
    (void)put_cmsg(msg, SOL_IPV6, IPV6_2292HOPOPTS, (int)ipv6_optlen((ipv6_opt_hdr *)ptr), ptr);
  }
  // The old interface has separate slots for destination options before and after the routing
  // header. ipv6_rthdr_rcv moves dst1 to dst0 when it meets a routing header, so reporting dst0,
  // srcrt, then dst1 follows wire order.
  if (opt->dst0 && (rx & RXOPT_ODSTOPTS)) {
    u8 *ptr = nh + opt->dst0;
    (void)put_cmsg(msg, SOL_IPV6, IPV6_2292DSTOPTS, (int)ipv6_optlen((ipv6_opt_hdr *)ptr), ptr);
  }
  if (opt->srcrt && (rx & RXOPT_OSRCRT)) {
    u8 *ptr = nh + opt->srcrt;
    (void)put_cmsg(msg, SOL_IPV6, IPV6_2292RTHDR, (int)ipv6_optlen((ipv6_opt_hdr *)ptr), ptr);
  }
  if (opt->dst1 && (rx & RXOPT_ODSTOPTS)) {
    u8 *ptr = nh + opt->dst1;
    (void)put_cmsg(msg, SOL_IPV6, IPV6_2292DSTOPTS, (int)ipv6_optlen((ipv6_opt_hdr *)ptr), ptr);
  }
  if (rx & RXOPT_RXORIGDSTADDR) {
    // The transport's destination port: the first four bytes after the
    // network headers.
    u8 *th = skb_transport_header(skb);
    // A packet may hold fewer than four bytes of transport header; then no address is reported
    // rather than reading past the data.
    if (th + 4 <= skb->tail) {
      sockaddr_in6 sin6 = {};
      sin6.sin6_family = AF_INET6;
      sin6.sin6_addr = ip6->daddr;
      memcpy(&sin6.sin6_port, th + 2, 2);
      sin6.sin6_scope_id = ipv6_addr_needs_scope(&ip6->daddr) ? opt->iif : 0;
      (void)put_cmsg(msg, SOL_IPV6, IPV6_ORIGDSTADDR, sizeof sin6, &sin6);
    }
  }
}

// The common half copes with both protocols; the specific half is for IPv6 packets only.
void ip6_datagram_recv_ctl(sock *sk, sock_msg *msg, skbuff *skb) {
  ip6_datagram_recv_common_ctl(sk, msg, skb);
  ip6_datagram_recv_specific_ctl(sk, msg, skb);
}

// Queues a clone, so the caller keeps its own buffer. Nothing happens unless the socket asked for
// errors, and a failed clone drops the report silently. The payload pointer must lie within the
// buffer's data, since it decides how much is pulled.
void ip6_queue_icmp_error(sock *sk, skbuff *skb, int err, be16 port, u32 info, u8 *payload) {
  if (!inet6_sk(sk)->recverr) return;
  skb = skb_clone(skb, GFP_ATOMIC);
  if (!skb) return;
  skb->protocol = cpu_to_be16(ETH_P_IPV6);
  const u8 *icmph = skb_transport_header(skb);
  sock_exterr_skb *serr = SKB_EXT_ERR(skb);
  serr->ee.ee_errno = (u32)err;
  serr->ee.ee_origin = SO_EE_ORIGIN_ICMP6;
  serr->ee.ee_type = icmph[0];
  serr->ee.ee_code = icmph[1];
  serr->ee.ee_pad = 0;
  serr->ee.ee_info = info;
  serr->ee.ee_data = 0;
  // The quoted header's destination: the ICMPv6 header is 8 bytes.
  serr->addr_offset = (u16)((icmph + 8 + __builtin_offsetof(ipv6hdr, daddr)) - skb_network_header(skb));
  serr->port = port;
  // Pulling up to the payload makes the reader receive the quoted data without the headers. The
  // headers stay in the buffer, where addr_offset still finds the address.
  if (skb_pull(skb, (unsigned)(payload - skb->data))) {
    skb_reset_transport_header(skb);
    // A successful queueing hands the clone to the socket; in every other case it is freed below.
    if (sock_queue_err_skb(sk, skb) == 0) return;
  }
  kfree_skb(skb);
}

// There is no packet to quote, so a blank IPv6 header is made just to carry the destination, at
// offset 24, where ipv6_recv_error will look for it.
void ip6_queue_local_error(sock *sk, int err, const flow6 *fl6, u32 info) {
  if (!inet6_sk(sk)->recverr) return;
  skbuff *skb = alloc_skb(sizeof(ipv6hdr), GFP_ATOMIC);
  if (!skb) return;
  skb->protocol = cpu_to_be16(ETH_P_IPV6);
  skb_put(skb, sizeof(ipv6hdr));
  skb_reset_network_header(skb);
  ipv6hdr *iph = ipv6_hdr(skb);
  memset(iph, 0, sizeof *iph);
  iph->daddr = fl6->daddr;
  sock_exterr_skb *serr = SKB_EXT_ERR(skb);
  serr->ee.ee_errno = (u32)err;
  serr->ee.ee_origin = SO_EE_ORIGIN_LOCAL;
  serr->ee.ee_type = 0;
  serr->ee.ee_code = 0;
  serr->ee.ee_pad = 0;
  serr->ee.ee_info = info;
  serr->ee.ee_data = 0;
  serr->addr_offset = (u16)__builtin_offsetof(ipv6hdr, daddr);
  serr->port = fl6->fl6_dport;
  // Pulls the whole header, leaving a data length of zero: the reader gets the error and address
  // but no payload bytes.
  __skb_pull(skb, (unsigned)(skb->tail - skb->data));
  skb_reset_transport_header(skb);
  if (sock_queue_err_skb(sk, skb)) kfree_skb(skb);
}

namespace {

// The notice's control block: the address and the MTU.
struct rxpmtu_cb {
  sockaddr_in6 addr;
  u32 mtu;
};
static_assert(sizeof(rxpmtu_cb) <= sizeof(((skbuff *)nullptr)->control_block));

}  // namespace

// Only the newest notice is kept. The swap publishes the new buffer and returns the previous
// unread one, which then belongs to this call and is freed, so writers and readers need no lock
// here.
void ip6_record_rxpmtu(sock *sk, const flow6 *fl6, u32 mtu) {
  ipv6_sock_info *np = inet6_sk(sk);
  if (!(np->rxopt & RXOPT_RXPMTU)) return;
  skbuff *skb = alloc_skb(sizeof(ipv6hdr), GFP_ATOMIC);
  if (!skb) return;
  skb_put(skb, sizeof(ipv6hdr));
  skb_reset_network_header(skb);
  ipv6hdr *iph = ipv6_hdr(skb);
  memset(iph, 0, sizeof *iph);
  iph->daddr = fl6->daddr;
  rxpmtu_cb *cb = (rxpmtu_cb *)skb->control_block;
  memset(cb, 0, sizeof *cb);
  cb->addr.sin6_family = AF_INET6;
  cb->addr.sin6_addr = fl6->daddr;
  cb->addr.sin6_scope_id = (u32)fl6->flowi6_oif;
  cb->mtu = mtu;
  skbuff *old = __atomic_exchange_n(&np->rxpmtu, skb, __ATOMIC_ACQ_REL);
  if (old) kfree_skb(old);
}

namespace {

// Software receive timestamps count even when the buffer has no stamp yet, whereas the general
// software flag counts only if it has one.
bool wants_timestamps(const sock *sk, const skbuff *skb) {
  return sock_flag(sk, SOCK_RCVTSTAMP) || (sk->sk_tsflags & SOF_TIMESTAMPING_RX_SOFTWARE) ||
         (skb->timestamp && (sk->sk_tsflags & SOF_TIMESTAMPING_SOFTWARE));
}

// The body of the IPV6_RECVERR message: a 16-byte error record followed by a 28-byte address. The
// assertion pins the size, since applications read this layout.
struct ipv6_errhdr {
  sock_extended_err ee;
  sockaddr_in6 offender;
};
static_assert(sizeof(ipv6_errhdr) == 44);

}  // namespace

// Takes one error off the queue and returns the number of payload bytes copied, or -EAGAIN if the
// queue is empty. The entry is already dequeued when copying starts, so a failed copy loses it.
int ipv6_recv_error(sock *sk, sock_msg *msg, int len, int *addr_len) {
  ipv6_sock_info *np = inet6_sk(sk);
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

  sock_exterr_skb *serr = SKB_EXT_ERR(skb);
  u8 origin = serr->ee.ee_origin;
  bool v4 = skb->protocol == cpu_to_be16(ETH_P_IP);
  sockaddr_in6 *sin = (sockaddr_in6 *)msg->msg_name;
  if (sin && (origin == SO_EE_ORIGIN_LOCAL || origin == SO_EE_ORIGIN_ICMP || origin == SO_EE_ORIGIN_ICMP6 ||
              serr->port.raw)) {
    const u8 *nh = skb_network_header(skb);
    memset(sin, 0, sizeof *sin);
    sin->sin6_family = AF_INET6;
    sin->sin6_port = serr->port;
    if (!v4) {
      // The offset counts from the network header: 24 for a local error, or 72 for an ICMPv6 error
      // without extension headers (40 + 8 + 24).
      memcpy(&sin->sin6_addr, nh + serr->addr_offset, 16);
      if (np->sndflow) {
        // The flow word of the quoted header the address belongs to.
        be32 w;
        // The destination lies 24 bytes into an IPv6 header, so stepping back 24 reaches that
        // header's first word; from 72 this gives 48, the start of the quoted header.
        memcpy(&w, nh + serr->addr_offset - 24, 4);
        sin->sin6_flowinfo = cpu_to_be32(be32_to_cpu(w) & IPV6_FLOWINFO_MASK);
      }
      if (ipv6_addr_needs_scope(&sin->sin6_addr)) sin->sin6_scope_id = IP6CB(skb)->iif;
    } else {
      be32 a;
      memcpy(&a, nh + serr->addr_offset, 4);
      ipv6_addr_set_v4mapped(a, &sin->sin6_addr);
    }
    *addr_len = sizeof *sin;
  }

  ipv6_errhdr errhdr;
  memcpy(&errhdr.ee, &serr->ee, sizeof errhdr.ee);
  memset(&errhdr.offender, 0, sizeof errhdr.offender);
  bool offender = origin == SO_EE_ORIGIN_ICMP || origin == SO_EE_ORIGIN_ICMP6;
  // A local error has no offending sender. An entry of another origin gets one only if its buffer
  // still names a device, and for IPv6 that device supplies the index used for scope ids.
  if (!offender && origin != SO_EE_ORIGIN_LOCAL && skb->dev) {
    if (!v4) IP6CB(skb)->iif = (u32)skb->dev->ifindex;
    offender = true;
  }
  if (offender) {
    errhdr.offender.sin6_family = AF_INET6;
    if (!v4) {
      // The offender is the sender in the outer header, while the address in msg_name came from
      // the quoted one.
      errhdr.offender.sin6_addr = ipv6_hdr(skb)->saddr;
      if (ipv6_addr_needs_scope(&errhdr.offender.sin6_addr)) errhdr.offender.sin6_scope_id = IP6CB(skb)->iif;
      if (np->rxopt) ip6_datagram_recv_ctl(sk, msg, skb);
    } else {
      ipv6_addr_set_v4mapped(ip_hdr(skb)->saddr, &errhdr.offender.sin6_addr);
      if (inet_sk(sk)->cmsg_flags) {
        if (!skb->sk) skb->sk = sk;
        ip_cmsg_recv_offset(msg, skb, 0, 0);
      }
    }
  }
  (void)put_cmsg(msg, SOL_IPV6, IPV6_RECVERR, sizeof errhdr, &errhdr);
  msg->msg_flags |= MSG_ERRQUEUE;
  consume_skb(skb);
  return copied;
}

// The swap with null gives the notice to exactly one reader; others see -EAGAIN until a new one is
// recorded. As with errors, a failed copy discards it.
int ip6_recv_rxpmtu_notice(sock *sk, sock_msg *msg, int len, int *addr_len) {
  ipv6_sock_info *np = inet6_sk(sk);
  skbuff *skb = __atomic_exchange_n(&np->rxpmtu, nullptr, __ATOMIC_ACQ_REL);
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
  rxpmtu_cb *cb = (rxpmtu_cb *)skb->control_block;
  ip6_mtuinfo info = {};
  info.ip6m_addr = cb->addr;
  info.ip6m_mtu = cb->mtu;
  // The caller may pass no name buffer. The address is then still delivered, inside the
  // IPV6_PATHMTU message.
  if (sockaddr_in6 *sin = (sockaddr_in6 *)msg->msg_name) {
    memset(sin, 0, sizeof *sin);
    sin->sin6_family = AF_INET6;
    sin->sin6_addr = cb->addr.sin6_addr;
    sin->sin6_scope_id = cb->addr.sin6_scope_id;
    *addr_len = sizeof *sin;
  }
  (void)put_cmsg(msg, SOL_IPV6, IPV6_PATHMTU, sizeof info, &info);
  kfree_skb(skb);
  return copied;
}

void ip6_datagram_seq_line(seq_file *seq, sock *sp, u16 srcp, u16 destp, int bucket) {
  const u8 *dest = sp->sk_v6_daddr, *src = sp->sk_v6_rcv_saddr;
  // Each word as it stands in network order.
  auto w = [](const u8 *a, int i) {
    // Bytes are combined from the most significant down, so the text is the same on any host: 0,
    // 0, 0, 1 prints as 00000001.
    return (u32)a[4 * i] << 24 | (u32)a[4 * i + 1] << 16 | (u32)a[4 * i + 2] << 8 | (u32)a[4 * i + 3];
  };
  // Columns with no value for a datagram socket print as constant zeros to keep the field
  // positions. Reference and drop counts are read with relaxed atomics, so a line is a snapshot
  // and not a consistent view of the socket.
  seq_printf(seq,
             "%5d: %08X%08X%08X%08X:%04X %08X%08X%08X%08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK "
             "%d\n",
             bucket, w(src, 0), w(src, 1), w(src, 2), w(src, 3), srcp, w(dest, 0), w(dest, 1), w(dest, 2),
             w(dest, 3), destp, sp->sk_state, sk_wmem_alloc_get(sp), sk_rmem_alloc_get(sp), 0, 0ul, 0,
             sock_i_uid(sp), 0, sock_i_ino(sp), __atomic_load_n(&sp->sk_refcnt, __ATOMIC_RELAXED), sp,
             __atomic_load_n(&sp->sk_drops, __ATOMIC_RELAXED));
}
