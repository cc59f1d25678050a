// TCP over IPv6. The engine (state machine, queues, timers, listen
// queues, time-wait) is IPv4's; this file gives the family's protocol
// record, the receive handler of next-header 6 with early demultiplexing,
// the native and IPv4-mapped address-family tables, active open, ICMPv6
// errors, the segments sent without a full socket, passive open (requests
// and children), and /proc/net/tcp6.
//
// A socket talking to an IPv4 peer through ::ffff:a.b.c.d switches to the
// mapped table and from then on is an IPv4 TCP socket with an IPv6 face.
#include <veska/bottom_half.h>
#include <veska/bug.h>
#include <veska/checksum.h>
#include <veska/dst.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/inet_connection_sock.h>
#include <veska/inet_hashtables.h>
#include <veska/inet_sock.h>
#include <veska/inet_timewait_sock.h>
#include <veska/ip.h>
#include <veska/ip_output.h>
#include <veska/ipv4_sysctl.h>
#include <veska/ipv6.h>
#include <veska/ipv6_sock.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/prandom.h>
#include <veska/printk.h>
#include <veska/rcupdate.h>
#include <veska/request_sock.h>
#include <veska/route.h>
#include <veska/sch_generic.h>
#include <veska/secure_seq.h>
#include <veska/seq_file.h>
#include <veska/skbuff.h>
#include <veska/slab.h>
#include <veska/sock.h>
#include <veska/string.h>
#include <veska/tcp.h>
#include <veska/tcp_input.h>
#include <veska/tcp_ipv4.h>
#include <veska/tcp_ipv6.h>
#include <veska/tcp_listen.h>
#include <veska/tcp_output.h>
#include <veska/tcp_rcvqueue.h>
#include <veska/tcp_recovery.h>
#include <veska/tcp_socket.h>
#include <veska/tcp_timer.h>
#include <veska/tcp_metrics.h>
#include <veska/tcp_cong.h>
#include <veska/syncookies.h>

namespace {

// The control socket every bare segment of the namespace leaves from.
sock *tcp6_ctl_sk;

// ICMPv6 error types this file acts on.
constexpr u8 ICMPV6_PKT_TOOBIG_TYPE = 2, ICMPV6_REDIRECT_TYPE = 137;

// 127.0.0.6: what a native IPv6 socket keeps in its IPv4 address fields.
constexpr be32 LOOPBACK4_IPV6 = be32{0x7f000006};

inline bool tcp_checksum_bad(skbuff *skb) {
  return !skb_csum_unnecessary(skb) && __skb_checksum_complete(skb) != 0;
}

u32 tcp6_pseudo_sum(const skbuff *skb) {
  const ipv6hdr *ip6h = ipv6_hdr(skb);
  return csum_ipv6_nofold(ip6h->saddr.s6_addr, ip6h->daddr.s6_addr, skb->len, IPPROTO_TCP, 0);
}

// The IPv6 control block lives behind TCP's fields while TCP owns the buffer.
inline ip6_skb_cb *tcp6_saved_cb(skbuff *skb) { return (ip6_skb_cb *)TCP_SKB_CB(skb)->header.header_room; }

void tcp6_fill_cb(skbuff *skb, const ipv6hdr *hdr, const tcphdr *th) {
  tcp_segment_cb *cb = TCP_SKB_CB(skb);
  memmove(cb->header.header_room, IP6CB(skb), sizeof(ip6_skb_cb));
  cb->seq = be32_to_cpu(th->seq);
  cb->end_seq = cb->seq + tcp_flag(th, TCPHDR_SYN) + tcp_flag(th, TCPHDR_FIN) + skb->len - __tcp_hdrlen(th);
  cb->ack_seq = be32_to_cpu(th->ack_seq);
  cb->tcp_tw_isn = 0;
  cb->tcp_flags = th->flags;
  cb->ip_dsfield = (u8)(be32_to_cpu(hdr->vtc_flow) >> 20);
  cb->sacked = 0;
}

void tcp6_restore_cb(skbuff *skb) { memmove(IP6CB(skb), tcp6_saved_cb(skb), sizeof(ip6_skb_cb)); }

int tcp6_iif(const skbuff *skb) { return tcp6_saved_cb(const_cast<skbuff *>(skb))->iif; }

void tcp6_checksum_prepare(skbuff *skb, const in6_addr *saddr, const in6_addr *daddr) {
  tcphdr *th = tcp_hdr(skb);
  u32 pseudo = csum_ipv6_nofold(saddr->s6_addr, daddr->s6_addr, skb->len, IPPROTO_TCP, 0);
  if (skb->ip_summed == CHECKSUM_PARTIAL) {
    th->check = cpu_to_be16((u16)~csum_fold(pseudo));
    skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
    skb->csum_offset = offsetof(tcphdr, check);
  } else {
    th->check = be16{0};
    u32 sum = csum_partial(th, __tcp_hdrlen(th), skb->csum);
    th->check = cpu_to_be16(csum_fold(csum_add(pseudo, sum)));
  }
}

}  // namespace

void tcp6_send_check(sock *sk, skbuff *skb) { tcp6_checksum_prepare(skb, &inet6_sk(sk)->saddr, sk_v6_dst(sk)); }

void tcp6_rx_route_set(sock *sk, const skbuff *skb) {
  dst_entry *dst = skb_dst(skb);
  if (!dst || !dst_hold_not_zero(dst)) return;
  dst_entry *old = __atomic_exchange_n(&sk->sk_rx_dst, dst, __ATOMIC_ACQ_REL);
  if (old) dst_release(old);
  inet_sk(sk)->rx_dst_ifindex = skb->input_ifindex;
  inet6_sk(sk)->rx_dst_cookie = ip6_route_cookie(to_ip6_dst(dst));
}

// --- segments without a socket ------------------------------------------------

skbuff *tcp6_make_reply(skbuff *skb, u32 seq, u32 ack, u32 win, u32 tsval, u32 tsecr, int oif, bool rst, be32 label,
                        flow6 *fl6) {
  const tcphdr *th = tcp_hdr(skb);
  const ipv6hdr *rx = ipv6_hdr(skb);
  unsigned tot_len = sizeof(tcphdr) + (tsecr ? 12 : 0);
  skbuff *buff = alloc_skb(MAX_TCP_HEADER + tot_len, GFP_ATOMIC);
  if (!buff) return nullptr;
  skb_reserve(buff, MAX_TCP_HEADER);
  tcphdr *t1 = (tcphdr *)skb_push(buff, tot_len);
  skb_reset_transport_header(buff);
  memset(t1, 0, sizeof(*t1));
  t1->dest = th->source;
  t1->source = th->dest;
  tcp_set_doff(t1, tot_len / 4);
  t1->seq = cpu_to_be32(seq);
  t1->ack_seq = cpu_to_be32(ack);
  u8 flags = 0;
  if (!rst || !tcp_flag(th, TCPHDR_ACK)) flags |= TCPHDR_ACK;
  if (rst) flags |= TCPHDR_RST;
  t1->flags = flags;
  t1->window = cpu_to_be16((u16)win);
  if (tsecr) {
    be32 *opt = (be32 *)(t1 + 1);
    opt[0] = cpu_to_be32(0x0101080a);
    opt[1] = cpu_to_be32(tsval);
    opt[2] = cpu_to_be32(tsecr);
  }

  memset(fl6, 0, sizeof(*fl6));
  fl6->daddr = rx->saddr;
  fl6->saddr = rx->daddr;
  fl6->flowlabel = label;
  fl6->flowi6_proto = IPPROTO_TCP;
  if (!oif && (ipv6_addr_is_multicast(&fl6->daddr) || ipv6_addr_linklocal(&fl6->daddr) ||
               ipv6_addr_loopback(&fl6->daddr)))
    oif = tcp6_iif(skb);
  fl6->flowi6_oif = oif;
  fl6->flowi6_mark = init_net.ipv6.sysctl.fwmark_reflect ? skb->mark : 0;
  fl6->fl6_dport = t1->dest;
  fl6->fl6_sport = t1->source;

  // The whole sum here: a bare reply must not depend on the device's offload.
  buff->ip_summed = CHECKSUM_NONE;
  u32 sum = csum_partial(t1, tot_len, 0);
  t1->check = cpu_to_be16(csum_ipv6_magic(fl6->saddr.s6_addr, fl6->daddr.s6_addr, tot_len, IPPROTO_TCP, sum));
  return buff;
}

skbuff *tcp6_make_reset(const sock *sk, skbuff *skb, flow6 *fl6) {
  const tcphdr *th = tcp_hdr(skb);
  if (tcp_flag(th, TCPHDR_RST)) return nullptr;
  u32 seq = 0, ack = 0;
  if (tcp_flag(th, TCPHDR_ACK))
    seq = be32_to_cpu(th->ack_seq);
  else
    ack = be32_to_cpu(th->seq) + tcp_flag(th, TCPHDR_SYN) + tcp_flag(th, TCPHDR_FIN) + skb->len - __tcp_hdrlen(th);
  return tcp6_make_reply(skb, seq, ack, 0, 0, 0, sk ? sk->sk_bound_dev_if : 0, true, be32{0}, fl6);
}

namespace {

void tcp6_send_reply(skbuff *skb, u32 seq, u32 ack, u32 win, u32 tsval, u32 tsecr, int oif, bool rst, u8 tclass,
                     be32 label) {
  sock *ctl = tcp6_ctl_sk;
  if (!ctl) return;
  flow6 fl6;
  skbuff *buff = tcp6_make_reply(skb, seq, ack, win, tsval, tsecr, oif, rst, label, &fl6);
  if (!buff) return;
  dst_entry *dst = ip6_dst_lookup_flow(ctl, &fl6, nullptr);
  if (IS_ERR(dst)) {
    kfree_skb(buff);
    return;
  }
  skb_dst_set(buff, dst);
  (void)ip6_xmit(ctl, buff, &fl6, nullptr, tclass);
}

void tcp6_timewait_ack(sock *sk, skbuff *skb) {
  inet_timewait_sock *tw = inet_twsk(sk);
  tcp_timewait_sock *tcptw = tcp_twsk(sk);
  tcp6_send_reply(skb, tw->tw_snd_nxt, tw->tw_rcv_nxt, tcptw->tw_rcv_wnd >> tw->tw_rcv_wscale,
                  tcp_time_stamp() + tcptw->tw_ts_offset, tcptw->tw_ts_recent, tw->tw_bound_dev_if, false,
                  tw_tos(tw), cpu_to_be32((tw->tw_flags >> TW_FLOWLABEL_SHIFT) & TW_FLOWLABEL_MASK));
  inet_twsk_put(tw);
}

void tcp6_send_request_ack(const sock *sk, skbuff *skb, request_sock *req) {
  tcp_request_sock *treq = tcp_rsk(req);
  u32 seq = sk->sk_state == TCP_LISTEN ? treq->snt_isn + 1 : tcp_sk(sk)->snd_nxt;
  tcp6_send_reply(skb, seq, treq->rcv_nxt, req->rsk_rcv_wnd >> inet_rsk(req)->rcv_wscale, tcp_time_stamp(),
                  req->ts_recent, sk->sk_bound_dev_if, false, 0, be32{0});
}

}  // namespace

void tcp6_send_reset(const sock *sk, skbuff *skb) {
  if (tcp_flag(tcp_hdr(skb), TCPHDR_RST)) return;
  if (!sk) {
    // Only what was addressed to this host is answered.
    if (ipv6_addr_is_multicast(&ipv6_hdr(skb)->daddr)) return;
    dst_entry *dst = skb_dst(skb);
    if (!dst || dst->input != ip6_deliver_local) return;
  }
  sock *ctl = tcp6_ctl_sk;
  if (!ctl) return;
  flow6 fl6;
  skbuff *buff = tcp6_make_reset(sk, skb, &fl6);
  if (!buff) return;
  dst_entry *dst = ip6_dst_lookup_flow(ctl, &fl6, nullptr);
  if (IS_ERR(dst)) {
    kfree_skb(buff);
    return;
  }
  skb_dst_set(buff, dst);
  (void)ip6_xmit(ctl, buff, &fl6, nullptr, 0);
}

// --- receive --------------------------------------------------------------------

int tcp6_do_receive(sock *sk, skbuff *skb) {
  if (skb->protocol == cpu_to_be16(ETH_P_IP)) return tcp_v4_do_rcv(sk, skb);
  if (tcp_filter(sk, skb)) goto discard;
  {
    ipv6_sock_info *np = inet6_sk(sk);
    skbuff *opt_skb = nullptr;
    sock *rsk;
    if (np->rxopt) opt_skb = skb_clone(skb, GFP_ATOMIC);

    if (sk->sk_state == TCP_ESTABLISHED) {
      sk->sk_rxhash = skb->hash;
      if (dst_entry *dst = sk->sk_rx_dst) {
        if (inet_sk(sk)->rx_dst_ifindex != skb->input_ifindex || !dst->ops->check(dst, np->rx_dst_cookie)) {
          sk->sk_rx_dst = nullptr;
          dst_release(dst);
        }
      }
      tcp_rcv_established(sk, skb, tcp_hdr(skb), skb->len);
      goto latch;
    }
    if (tcp_checksum_bad(skb)) goto csum_err;

    if (sk->sk_state == TCP_LISTEN) {
      sock *nsk = sk;
      if (!tcp_flag(tcp_hdr(skb), TCPHDR_SYN)) nsk = cookie6_check(sk, skb);
      if (!nsk) goto csum_err;
      if (nsk != sk) {
        nsk->sk_rxhash = skb->hash;
        if (tcp_child_process(sk, nsk, skb)) {
          rsk = nsk;
          goto reset;
        }
        if (opt_skb) kfree_skb(opt_skb);
        return 0;
      }
    } else {
      sk->sk_rxhash = skb->hash;
    }
    if (tcp_rcv_state_process(sk, skb)) {
      rsk = sk;
      goto reset;
    }
    goto latch;

  reset:
    tcp6_send_reset(rsk, skb);
  csum_err:
    if (opt_skb) kfree_skb(opt_skb);
    kfree_skb(skb);
    return 0;

  latch:
    // The latest in-order segment's options stand for the connection's.
    if (opt_skb) {
      if (TCP_SKB_CB(opt_skb)->end_seq == tcp_sk(sk)->rcv_nxt && sk->sk_state != TCP_CLOSE &&
          sk->sk_state != TCP_LISTEN) {
        if (np->rxopt & (RXOPT_RXINFO | RXOPT_RXOINFO)) np->mcast_oif = tcp6_iif(opt_skb);
        if (np->rxopt & (RXOPT_RXHLIM | RXOPT_RXOHLIM)) np->mcast_hops = ipv6_hdr(opt_skb)->hop_limit;
        be32 w = ipv6_hdr(opt_skb)->vtc_flow;
        if (np->rxopt & RXOPT_RXFLOW) np->rcv_flowinfo = cpu_to_be32(be32_to_cpu(w) & IPV6_FLOWINFO_MASK);
        if (np->repflow) np->flow_label = cpu_to_be32(be32_to_cpu(w) & IPV6_FLOWLABEL_MASK);
        if (ipv6_opt_accepted(sk, opt_skb, tcp6_saved_cb(opt_skb))) {
          skb_set_owner_r(opt_skb, sk);
          tcp6_restore_cb(opt_skb);
          opt_skb = __atomic_exchange_n(&np->pktoptions, opt_skb, __ATOMIC_ACQ_REL);
        } else {
          opt_skb = __atomic_exchange_n(&np->pktoptions, (skbuff *)nullptr, __ATOMIC_ACQ_REL);
        }
      }
      if (opt_skb) kfree_skb(opt_skb);
    }
    return 0;
  }
discard:
  kfree_skb(skb);
  return 0;
}

int tcp6_receive(skbuff *skb) {
  net_namespace *net = &init_net;
  const ipv6hdr *hdr;
  const tcphdr *th;
  sock *sk;
  int ret = 0;

  if (skb->packet_class != PACKET_HOST) goto discard_it;
  if (!pskb_may_pull(skb, sizeof(tcphdr))) goto discard_it;
  th = tcp_hdr(skb);
  if (tcp_doff(th) < sizeof(tcphdr) / 4) goto discard_it;
  if (!pskb_may_pull(skb, __tcp_hdrlen(th))) goto discard_it;
  if (skb_checksum_init_bad(skb, tcp6_pseudo_sum(skb))) goto discard_it;

  th = tcp_hdr(skb);
  hdr = ipv6_hdr(skb);

lookup:
  sk = skb_steal_sock(skb);
  if (!sk) {
    int iif = IP6CB(skb)->iif ? (int)IP6CB(skb)->iif : skb->input_ifindex;
    sk = __inet6_lookup_established(net, &tcp_hashinfo, &hdr->saddr, th->source, &hdr->daddr,
                                    be16_to_cpu(th->dest), iif);
    if (!sk)
      sk = inet6_lookup_listener(net, &tcp_hashinfo, &hdr->saddr, th->source, &hdr->daddr, be16_to_cpu(th->dest),
                                 iif);
  }
  if (!sk) goto no_tcp_socket;

process:
  if (sk->sk_state == TCP_TIME_WAIT) goto do_time_wait;

  if (sk->sk_state == TCP_NEW_SYN_RECV) {
    request_sock *req = inet_reqsk(sk);
    sock *sk_listener = req->rsk_listener;
    tcp6_fill_cb(skb, hdr, th);
    if (sk_listener->sk_state != TCP_LISTEN) {
      inet_csk_reqsk_queue_drop_and_put(sk_listener, req);
      tcp6_restore_cb(skb);
      goto lookup;
    }
    sock_hold(sk_listener);
    sock *nsk = tcp_check_req(sk_listener, skb, req, false);
    if (!nsk) {
      reqsk_put(req);
      sk = sk_listener;
      goto discard_and_relse;
    }
    if (nsk == sk_listener) {
      reqsk_put(req);
      tcp6_restore_cb(skb);
      sk = sk_listener;
    } else if (tcp_child_process(sk_listener, nsk, skb)) {
      tcp6_send_reset(nsk, skb);
      sk = sk_listener;
      goto discard_and_relse;
    } else {
      sock_put(sk_listener);
      return 0;
    }
  }

  if (hdr->hop_limit < inet6_sk(sk)->min_hopcount) goto discard_and_relse;
  tcp6_fill_cb(skb, hdr, th);
  if (tcp_filter(sk, skb)) goto discard_and_relse;
  th = tcp_hdr(skb);
  hdr = ipv6_hdr(skb);
  skb->dev = nullptr;

  if (sk->sk_state == TCP_LISTEN) {
    ret = tcp6_do_receive(sk, skb);
    sock_put(sk);
    return ret;
  }

  sk->sk_incoming_cpu = 0;
  {
    spin_lock_guard g(&sk->sk_lock.slock);
    tcp_sk(sk)->segs_in += tcp_skb_pcount(skb) ? tcp_skb_pcount(skb) : 1;
    if (!sock_owned_by_user(sk)) {
      if (!tcp_prequeue(sk, skb)) ret = tcp6_do_receive(sk, skb);
    } else if (sk_add_backlog(sk, skb, (unsigned)(sk->sk_rcvbuf + sk->sk_sndbuf))) {
      goto discard_and_relse;
    }
  }
  sock_put(sk);
  return ret ? -1 : 0;

no_tcp_socket:
  tcp6_fill_cb(skb, hdr, th);
  if (tcp_checksum_bad(skb)) goto discard_it;
  tcp6_send_reset(nullptr, skb);
discard_it:
  kfree_skb(skb);
  return 0;

discard_and_relse:
  sk_drops_add(sk);
  sock_gen_put(sk);
  goto discard_it;

do_time_wait: {
  inet_timewait_sock *tw = inet_twsk(sk);
  tcp6_fill_cb(skb, hdr, th);
  if (tcp_checksum_bad(skb)) {
    inet_twsk_put(tw);
    goto discard_it;
  }
  switch (tcp_timewait_state_process(tw, skb, th)) {
    case TCP_TW_SYN:
      if (sock *sk2 = inet6_lookup_listener(net, &tcp_hashinfo, &hdr->saddr, th->source, &hdr->daddr,
                                            be16_to_cpu(th->dest), tcp6_iif(skb))) {
        inet_twsk_deschedule_put(tw);
        sk = sk2;
        tcp6_restore_cb(skb);
        goto process;
      }
      [[fallthrough]];
    case TCP_TW_ACK:
      tcp6_timewait_ack(sk, skb);
      break;
    case TCP_TW_RST:
      tcp6_send_reset(nullptr, skb);
      break;
    case TCP_TW_SUCCESS:
      break;
  }
  goto discard_it;
}
}

void tcp6_early_demux(skbuff *skb) {
  if (skb->packet_class != PACKET_HOST) return;
  if (!pskb_may_pull(skb, skb_transport_offset(skb) + sizeof(tcphdr))) return;
  const ipv6hdr *hdr = ipv6_hdr(skb);
  const tcphdr *th = tcp_hdr(skb);
  if (tcp_doff(th) < sizeof(tcphdr) / 4) return;
  int iif = IP6CB(skb)->iif ? (int)IP6CB(skb)->iif : skb->input_ifindex;
  sock *sk = __inet6_lookup_established(&init_net, &tcp_hashinfo, &hdr->saddr, th->source, &hdr->daddr,
                                        be16_to_cpu(th->dest), iif);
  if (!sk) return;
  skb->sk = sk;
  skb->destructor = sock_edemux;
  if (sk->sk_state == TCP_TIME_WAIT || sk->sk_state == TCP_NEW_SYN_RECV) return;
  dst_entry *dst = __atomic_load_n(&sk->sk_rx_dst, __ATOMIC_ACQUIRE);
  if (dst) dst = dst->ops->check(dst, inet6_sk(sk)->rx_dst_cookie);
  if (dst && inet_sk(sk)->rx_dst_ifindex == skb->input_ifindex) skb_dst_set_noref(skb, dst);
}

// --- ICMPv6 errors ---------------------------------------------------------------

void tcp6_mtu_reduced(sock *sk) {
  if (sk->sk_state == TCP_LISTEN || sk->sk_state == TCP_CLOSE) return;
  dst_entry *dst = inet6_csk_update_pmtu(sk, tcp_sk(sk)->mtu_info);
  if (!dst) return;
  if (inet_csk(sk)->icsk_pmtu_cookie > dst_mtu(dst)) {
    tcp_sync_mss(sk, dst_mtu(dst));
    tcp_simple_retransmit(sk);
  }
}

void tcp6_error_handler(skbuff *skb, ip6_skb_cb *opt, u8 type, u8 code, int offset, be32 info) {
  const ipv6hdr *hdr = (const ipv6hdr *)skb->data;
  const tcphdr *th = (const tcphdr *)(skb->data + offset);
  (void)opt;
  sock *sk = __inet6_lookup_established(&init_net, &tcp_hashinfo, &hdr->daddr, th->dest, &hdr->saddr,
                                        be16_to_cpu(th->source), skb->input_ifindex);
  if (!sk) return;
  if (sk->sk_state == TCP_TIME_WAIT) {
    inet_twsk_put(inet_twsk(sk));
    return;
  }
  const u32 seq = be32_to_cpu(th->seq);
  int err = 0;
  bool fatal = icmpv6_err_convert(type, code, &err);
  if (sk->sk_state == TCP_NEW_SYN_RECV) {
    tcp_req_err(sk, seq, fatal);
    return;
  }
  {
    spin_lock_guard g(&sk->sk_lock.slock);
    tcp_sock *tp = tcp_sk(sk);
    ipv6_sock_info *np = inet6_sk(sk);
    request_sock *fastopen = tp->fastopen_rsk;
    if (sk->sk_state == TCP_CLOSE) goto out;
    // The error's own hop limit: a distant sender cannot forge a near one.
    if (ipv6_hdr(skb)->hop_limit < np->min_hopcount) goto out;
    {
      u32 snd_una = fastopen ? tcp_rsk(fastopen)->snt_isn : tp->snd_una;
      if (sk->sk_state != TCP_LISTEN && !between(seq, snd_una, tp->snd_nxt)) goto out;
    }
    if (type == ICMPV6_REDIRECT_TYPE) {
      if (dst_entry *dst = __sk_dst_check(sk, np->dst_cookie)) dst->ops->redirect(dst, sk, skb);
      goto out;
    }
    if (type == ICMPV6_PKT_TOOBIG_TYPE) {
      if (sk->sk_state == TCP_LISTEN) goto out;
      if (np->pmtudisc == IP_PMTUDISC_INTERFACE || np->pmtudisc == IP_PMTUDISC_OMIT) goto out;
      tp->mtu_info = be32_to_cpu(info);
      if (!sock_owned_by_user(sk)) {
        tcp6_mtu_reduced(sk);
      } else if (!test_and_set_bit(TCP_MTU_REDUCED_DEFERRED, &tp->tsq_flags)) {
        // The release callback reduces the MSS and drops this reference.
        sock_hold(sk);
      }
      goto out;
    }
    if (!err) goto out;  // no error this host knows how to report
    switch (sk->sk_state) {
      case TCP_SYN_SENT:
      case TCP_SYN_RECV:
        if (fastopen && !fastopen->sk) break;
        if (!sock_owned_by_user(sk)) {
          sk->sk_err = err;
          sk->sk_error_report(sk);
          tcp_done(sk);
        } else {
          sk->sk_err_soft = err;
        }
        goto out;
    }
    if (!sock_owned_by_user(sk) && np->recverr) {
      sk->sk_err = err;
      sk->sk_error_report(sk);
    } else {
      sk->sk_err_soft = err;
    }
  out:;
  }
  sock_put(sk);
}

// --- active open -------------------------------------------------------------------

int tcp6_connect(sock *sk, sockaddr *uaddr, int addr_len) {
  sockaddr_in6 *usin = (sockaddr_in6 *)uaddr;
  inet_sock *inet = inet_sk(sk);
  inet_connection_sock *icsk = inet_csk(sk);
  ipv6_sock_info *np = inet6_sk(sk);
  tcp_sock *tp = tcp_sk(sk);
  flow6 fl6;
  dst_entry *dst;
  int err;

  if (addr_len < SIN6_LEN_RFC2133) return -EINVAL;
  if (usin->sin6_family != AF_INET6) return -EAFNOSUPPORT;

  memset(&fl6, 0, sizeof(fl6));
  if (np->sndflow) {
    fl6.flowlabel = cpu_to_be32(be32_to_cpu(usin->sin6_flowinfo) & IPV6_FLOWINFO_MASK & ~0x00300000u);
    if (be32_to_cpu(fl6.flowlabel) & IPV6_FLOWLABEL_MASK) {
      ip6_fl_entry *fl = fl6_sock_lookup(sk, fl6.flowlabel);
      if (!fl) return -EINVAL;
      fl6_sock_release(fl);
    }
  }

  in6_addr daddr = usin->sin6_addr;
  if (ipv6_addr_any(&daddr)) daddr.s6_addr[15] = 1;  // the unspecified address means this host
  if (ipv6_addr_is_multicast(&daddr)) return -ENETUNREACH;
  if (ipv6_addr_linklocal(&daddr)) {
    if (addr_len >= (int)sizeof(sockaddr_in6) && usin->sin6_scope_id) {
      if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != (int)usin->sin6_scope_id) return -EINVAL;
      sk->sk_bound_dev_if = (int)usin->sin6_scope_id;
    }
    if (!sk->sk_bound_dev_if) return -EINVAL;
  }

  if (tp->rx_opt.ts_recent_stamp && !ipv6_addr_equal(sk_v6_dst(sk), &daddr)) {
    tp->rx_opt.ts_recent = 0;
    tp->rx_opt.ts_recent_stamp = 0;
    if (!tp->repair) tp->write_seq = 0;
  }
  *sk_v6_dst(sk) = daddr;
  np->flow_label = fl6.flowlabel;

  if (ipv6_addr_v4mapped(&daddr)) {
    if (sock_flag(sk, SOCK_DBG)) pr_debug("connect: ipv4 mapped\n");
    if (sk->sk_ipv6only) return -ENETUNREACH;
    u32 exthdrlen = icsk->icsk_ext_hdr_len;
    sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_port = usin->sin6_port;
    sin.sin_addr.s_addr = daddr.s6_addr32[3];
    icsk->icsk_af_ops = &tcp6_mapped_af_ops;
    sk->sk_backlog_rcv = tcp_v4_do_rcv;
    err = tcp_v4_connect(sk, (sockaddr *)&sin, sizeof(sin));
    if (err) {
      icsk->icsk_ext_hdr_len = (u16)exthdrlen;
      icsk->icsk_af_ops = &tcp6_native_af_ops;
      sk->sk_backlog_rcv = tcp6_do_receive;
      goto failure;
    }
    ipv6_addr_set_v4mapped(inet->inet_saddr, &np->saddr);
    return 0;
  }

  {
    in6_addr *saddr = ipv6_addr_any(sk_v6_rcv(sk)) ? nullptr : sk_v6_rcv(sk);
    fl6.flowi6_proto = IPPROTO_TCP;
    fl6.daddr = daddr;
    fl6.saddr = saddr ? *saddr : np->saddr;
    fl6.flowi6_oif = sk->sk_bound_dev_if;
    fl6.flowi6_mark = sk->sk_mark;
    fl6.fl6_dport = usin->sin6_port;
    fl6.fl6_sport = inet->inet_sport;
    in6_addr final;
    in6_addr *final_p;
    ipv6_tx_opts *opt;
    {
      rcu_read_guard g;
      opt = rcu_dereference(np->opt);
      final_p = fl6_update_dst(&fl6, opt, &final);
    }
    dst = ip6_dst_lookup_flow(sk, &fl6, final_p);
    if (IS_ERR(dst)) {
      err = (int)PTR_ERR(dst);
      goto failure;
    }
    if (!saddr) *sk_v6_rcv(sk) = fl6.saddr;
    np->saddr = fl6.saddr;
    inet->inet_rcv_saddr = LOOPBACK4_IPV6;
    inet->inet_saddr = LOOPBACK4_IPV6;
    inet->inet_daddr = LOOPBACK4_IPV6;
    sk->sk_gso_type = SKB_GSO_TCPV6;
    ip6_dst_store(sk, dst, nullptr, nullptr);

    if (tcp_death_row.sysctl_tw_recycle && !tp->rx_opt.ts_recent_stamp && ipv6_addr_equal(&fl6.daddr, &daddr))
      tcp_fetch_timewait_stamp(sk, dst);

    icsk->icsk_ext_hdr_len = opt ? (u16)(opt->opt_flen + opt->opt_nflen) : 0;
    tp->rx_opt.mss_clamp = TCP6_MSS_CLAMP;
    inet->inet_dport = usin->sin6_port;
    tcp_set_state(sk, TCP_SYN_SENT);
    err = inet6_hash_connect(&tcp_death_row, sk);
    if (err) goto late_failure;

    {
      u32 h = prandom_u32();
      sk->sk_txhash = h ? h : 1;
    }
    if (!tp->write_seq && !tp->repair)
      tp->write_seq = secure_tcpv6_sequence_number(np->saddr.s6_addr32, sk_v6_dst(sk)->s6_addr32, inet->inet_sport,
                                                   inet->inet_dport);
    err = tcp_connect(sk);
    if (err) goto late_failure;
    return 0;
  }

late_failure:
  tcp_set_state(sk, TCP_CLOSE);
  if (dst_entry *old = sk->sk_dst_cache) {
    sk->sk_dst_cache = nullptr;
    dst_release(old);
  }
failure:
  inet->inet_dport = be16{0};
  sk->sk_route_caps = 0;
  return err;
}

// --- passive open -------------------------------------------------------------------

namespace {

void tcp6_init_request(request_sock *req, const sock *sk_listener, skbuff *skb) {
  inet_request_sock *ireq = inet_rsk(req);
  const ipv6_sock_info *np = inet6_sk(sk_listener);
  const ipv6hdr *hdr = ipv6_hdr(skb);
  memcpy(req->req_common.sk_v6_daddr, &hdr->saddr, 16);
  memcpy(req->req_common.sk_v6_rcv_saddr, &hdr->daddr, 16);
  ireq->ir_rmt_addr = LOOPBACK4_IPV6;
  ireq->ir_loc_addr = LOOPBACK4_IPV6;
  if (!sk_listener->sk_bound_dev_if && ipv6_addr_linklocal(&hdr->saddr)) ireq->ir_iif = tcp6_iif(skb);
  ireq->pktopts = nullptr;
  if (!TCP_SKB_CB(skb)->tcp_tw_isn &&
      (ipv6_opt_accepted(sk_listener, skb, tcp6_saved_cb(skb)) ||
       (np->rxopt & (RXOPT_RXINFO | RXOPT_RXOINFO | RXOPT_RXHLIM | RXOPT_RXOHLIM | RXOPT_RXFLOW)) || np->repflow)) {
    skb_get(skb);
    ireq->pktopts = skb;
  }
}

dst_entry *tcp6_route_request(const sock *sk, flowi *fl, const request_sock *req, bool *strict) {
  if (strict) *strict = true;
  return inet6_csk_route_req(sk, flowi_to_flow6(fl), req, IPPROTO_TCP);
}

u32 tcp6_init_sequence(const skbuff *skb) {
  const ipv6hdr *hdr = ipv6_hdr(skb);
  const tcphdr *th = tcp_hdr(skb);
  return secure_tcpv6_sequence_number(hdr->daddr.s6_addr32, hdr->saddr.s6_addr32, th->dest, th->source);
}

int tcp6_send_synack(const sock *sk, dst_entry *dst, flowi *fl, request_sock *req, tfo_cookie *foc,
                     bool attach_req) {
  inet_request_sock *ireq = inet_rsk(req);
  const ipv6_sock_info *np = inet6_sk(sk);
  flow6 *fl6 = flowi_to_flow6(fl);
  if (!dst) {
    dst = inet6_csk_route_req(sk, fl6, req, IPPROTO_TCP);
    if (!dst) return -ENOMEM;
  }
  skbuff *skb = tcp_make_synack(sk, dst, req, foc, attach_req);
  if (!skb) return -ENOMEM;
  const in6_addr *loc = (const in6_addr *)req->req_common.sk_v6_rcv_saddr;
  const in6_addr *rmt = (const in6_addr *)req->req_common.sk_v6_daddr;
  tcp6_checksum_prepare(skb, loc, rmt);
  fl6->daddr = *rmt;
  if (np->repflow && ireq->pktopts)
    fl6->flowlabel = cpu_to_be32(be32_to_cpu(ipv6_hdr(ireq->pktopts)->vtc_flow) & IPV6_FLOWLABEL_MASK);
  rcu_read_guard g;
  int err = ip6_xmit(sk, skb, fl6, rcu_dereference(np->opt), np->tclass);
  return err == NET_XMIT_CN ? 0 : err;
}

void tcp6_request_destructor(request_sock *req) {
  skbuff *skb = inet_rsk(req)->pktopts;
  inet_rsk(req)->pktopts = nullptr;
  if (skb) kfree_skb(skb);
}

}  // namespace

int tcp6_conn_request(sock *sk, skbuff *skb) {
  if (skb->protocol == cpu_to_be16(ETH_P_IP)) return tcp_v4_conn_request(sk, skb);
  dst_entry *dst = skb_dst(skb);
  // A SYN that was not addressed to this host gets neither answer nor reset.
  if (!dst || dst->input != ip6_deliver_local || ipv6_addr_is_multicast(&ipv6_hdr(skb)->daddr)) return 0;
  return tcp_conn_request(&tcp6_request_ops, &tcp6_request_af_ops, sk, skb);
}

sock *tcp6_syn_recv_sock(const sock *sk, skbuff *skb, request_sock *req, dst_entry *dst, request_sock *req_unhash,
                         bool *own_req) {
  const ipv6_sock_info *np = inet6_sk(sk);
  inet_request_sock *ireq = inet_rsk(req);

  if (skb->protocol == cpu_to_be16(ETH_P_IP)) {
    sock *newsk = tcp_v4_syn_recv_sock(sk, skb, req, dst, req_unhash, own_req);
    if (!newsk) return nullptr;
    // The clone's IPv6 part is already its own copy of the listener's.
    ipv6_sock_info *newnp = inet6_sk(newsk);
    newnp->saddr = *sk_v6_rcv(newsk);
    inet_csk(newsk)->icsk_af_ops = &tcp6_mapped_af_ops;
    newsk->sk_backlog_rcv = tcp_v4_do_rcv;
    newnp->ipv6_mc_list = nullptr;
    newnp->ipv6_ac_list = nullptr;
    newnp->ipv6_fl_list = nullptr;
    newnp->pktoptions = nullptr;
    newnp->rxpmtu = nullptr;
    newnp->opt = nullptr;
    newnp->mcast_oif = skb->input_ifindex;
    newnp->mcast_hops = ip_hdr(skb)->ttl;
    newnp->rcv_flowinfo = be32{0};
    if (np->repflow) newnp->flow_label = be32{0};
    tcp_sync_mss(newsk, inet_csk(newsk)->icsk_pmtu_cookie);
    return newsk;
  }

  flow6 fl6;
  if (sk_acceptq_is_full(sk)) goto out_overflow;
  if (!dst) {
    dst = inet6_csk_route_req(sk, &fl6, req, IPPROTO_TCP);
    if (!dst) return nullptr;
  }
  {
    sock *newsk = tcp_create_openreq_child(sk, req, skb);
    if (!newsk) goto out_nonewsk;
    newsk->sk_gso_type = SKB_GSO_TCPV6;
    ip6_dst_store(newsk, dst, nullptr, nullptr);
    tcp6_rx_route_set(newsk, skb);

    inet_sock *newinet = inet_sk(newsk);
    tcp_sock *newtp = tcp_sk(newsk);
    ipv6_sock_info *newnp = inet6_sk(newsk);
    memcpy(newsk->sk_v6_daddr, req->req_common.sk_v6_daddr, 16);
    memcpy(newsk->sk_v6_rcv_saddr, req->req_common.sk_v6_rcv_saddr, 16);
    newnp->saddr = *sk_v6_rcv(newsk);
    newsk->sk_bound_dev_if = ireq->ir_iif;
    newinet->inet_opt = nullptr;
    newnp->ipv6_mc_list = nullptr;
    newnp->ipv6_ac_list = nullptr;
    newnp->ipv6_fl_list = nullptr;
    newnp->rxopt = np->rxopt;
    newnp->pktoptions = nullptr;
    newnp->rxpmtu = nullptr;
    newnp->opt = nullptr;
    newnp->mcast_oif = tcp6_iif(skb);
    newnp->mcast_hops = ipv6_hdr(skb)->hop_limit;
    u32 w = be32_to_cpu(ipv6_hdr(skb)->vtc_flow);
    newnp->rcv_flowinfo = cpu_to_be32(w & IPV6_FLOWINFO_MASK);
    if (np->repflow) newnp->flow_label = cpu_to_be32(w & IPV6_FLOWLABEL_MASK);

    {
      rcu_read_guard g;
      ipv6_tx_opts *opt = rcu_dereference(np->opt);
      if (opt) {
        opt = ipv6_dup_options(newsk, opt);
        newnp->opt = opt;
      }
      inet_csk(newsk)->icsk_ext_hdr_len = opt ? (u16)(opt->opt_nflen + opt->opt_flen) : 0;
    }

    tcp_ca_openreq_child(newsk, dst);
    tcp_sync_mss(newsk, dst_mtu(dst));
    newtp->advmss = (u16)dst_metric_advmss(dst);
    if (tcp_sk(sk)->rx_opt.user_mss && tcp_sk(sk)->rx_opt.user_mss < newtp->advmss)
      newtp->advmss = tcp_sk(sk)->rx_opt.user_mss;
    tcp_initialize_rcv_mss(newsk);
    newinet->inet_daddr = newinet->inet_saddr = newinet->inet_rcv_saddr = LOOPBACK4_IPV6;

    if (__inet_inherit_port((sock *)sk, newsk) < 0) {
      inet_csk_prepare_forced_close(newsk);
      tcp_done(newsk);
      return nullptr;
    }
    *own_req = inet_ehash_nolisten(newsk, req_to_sk(req_unhash));
    if (*own_req) {
      if (req->saved_syn) {
        newtp->saved_syn = req->saved_syn;
        req->saved_syn = nullptr;
      }
      if (skbuff *syn = ireq->pktopts) {
        newnp->pktoptions = skb_clone(syn, GFP_ATOMIC);
        ireq->pktopts = nullptr;
        kfree_skb(syn);
        if (newnp->pktoptions) {
          tcp6_restore_cb(newnp->pktoptions);
          skb_set_owner_r(newnp->pktoptions, newsk);
        }
      }
    }
    return newsk;
  }

out_overflow:
out_nonewsk:
  if (dst) dst_release(dst);
  return nullptr;
}

// --- socket set-up ----------------------------------------------------------------

namespace {

int tcp6_init_sock(sock *sk) {
  tcp_init_sock(sk);
  inet_csk(sk)->icsk_af_ops = &tcp6_native_af_ops;
  return 0;
}

void tcp6_destroy_sock(sock *sk) {
  tcp_v4_destroy_sock(sk);
  inet6_destroy_sock(sk);
}

}  // namespace

void tcp6_clear_sock(sock *sk, int size) {
  // The chain's forward link and the IPv6 part pointer stay: lockless
  // walkers may still be standing on this object.
  u8 *p = (u8 *)sk;
  const size_t link = offsetof(sock, sk_node), link_end = link + sizeof(void *);  // the forward link only
  const size_t pin = offsetof(inet_sock, pinet6);
  static_assert(offsetof(sock, sk_node) + sizeof(void *) <= offsetof(inet_sock, pinet6));
  memset(p, 0, link);
  memset(p + link_end, 0, pin - link_end);
  memset(p + pin + sizeof(void *), 0, (size_t)size - pin - sizeof(void *));
}

// --- the records ------------------------------------------------------------------

constinit const inet_csk_af_ops tcp6_native_af_ops = {
    .queue_xmit = inet6_csk_xmit,
    .send_check = tcp6_send_check,
    .rebuild_header = inet6_sk_rebuild_header,
    .sk_rx_dst_set = tcp6_rx_route_set,
    .conn_request = tcp6_conn_request,
    .syn_recv_sock = tcp6_syn_recv_sock,
    .net_header_len = sizeof(ipv6hdr),
    .net_frag_header_len = 8,
    .sockaddr_len = sizeof(sockaddr_in6),
    .setsockopt = ipv6_setsockopt,
    .getsockopt = ipv6_getsockopt,
    .addr2sockaddr = inet6_csk_addr2sockaddr,
    .bind_conflict = inet6_csk_bind_conflict,
    .mtu_reduced = tcp6_mtu_reduced,
};

constinit const inet_csk_af_ops tcp6_mapped_af_ops = {
    .queue_xmit = ip_queue_xmit,
    .send_check = tcp_v4_send_check,
    .rebuild_header = inet_sk_rebuild_header,
    .sk_rx_dst_set = inet_sk_rx_dst_set,
    .conn_request = tcp6_conn_request,
    .syn_recv_sock = tcp6_syn_recv_sock,
    .net_header_len = sizeof(iphdr),
    .net_frag_header_len = 0,
    .sockaddr_len = sizeof(sockaddr_in6),
    .setsockopt = ipv6_setsockopt,
    .getsockopt = ipv6_getsockopt,
    .addr2sockaddr = inet6_csk_addr2sockaddr,
    .bind_conflict = inet6_csk_bind_conflict,
    .mtu_reduced = tcp_v4_mtu_reduced,
};

request_sock_ops tcp6_request_ops = {
    .family = AF_INET6,
    .obj_size = sizeof(tcp_request_sock),
    .slab = nullptr,
    .slab_name = nullptr,
    .rtx_syn_ack = tcp_rtx_synack,
    .send_ack = tcp6_send_request_ack,
    .send_reset = tcp6_send_reset,
    .destructor = tcp6_request_destructor,
    .syn_ack_timeout = tcp_syn_ack_timeout,
};

constinit const tcp_request_sock_af_ops tcp6_request_af_ops = {
    .mss_clamp = TCP6_MSS_CLAMP,
    .init_req = tcp6_init_request,
    .cookie_init_seq = cookie6_init_sequence,
    .route_req = tcp6_route_request,
    .init_seq = tcp6_init_sequence,
    .send_synack = tcp6_send_synack,
};

struct tcp6_sock {
  tcp_sock tcp;
  ipv6_sock_info inet6;
};

namespace {

// A record of its own (the protocol's registration makes its cache), with
// the shared uniqueness test and destructor.
timewait_sock_ops tcp6_timewait_sock_ops = {.twsk_slab = nullptr,
                                            .twsk_slab_name = nullptr,
                                            .twsk_obj_size = sizeof(tcp_timewait_sock),
                                            .twsk_unique = tcp_twsk_unique,
                                            .twsk_destructor = tcp_twsk_destructor};

}  // namespace

proto tcpv6_prot = {
    .close = tcp_close,
    .connect = tcp6_connect,
    .disconnect = tcp_disconnect,
    .accept = inet_csk_accept,
    .ioctl = tcp_ioctl,
    .init = tcp6_init_sock,
    .destroy = tcp6_destroy_sock,
    .shutdown = tcp_shutdown,
    .setsockopt = tcp_setsockopt,
    .getsockopt = tcp_getsockopt,
    .sendmsg = tcp_sendmsg,
    .recvmsg = tcp_recvmsg,
    .sendpage = tcp_sendpage,
    .bind = nullptr,
    .backlog_rcv = tcp6_do_receive,
    .release_cb = tcp_release_cb,
    .hash = inet_hash,
    .unhash = inet_unhash,
    .rehash = nullptr,
    .get_port = inet_csk_get_port,
    .clear_sk = tcp6_clear_sock,
    .inuse_idx = 0,
    .stream_memory_free = tcp_notsent_below_lowat,
    .enter_memory_pressure = tcp_enter_memory_pressure,
    .memory_allocated = &tcp_memory_allocated,
    .sockets_allocated = &tcp_sockets_allocated,
    .memory_pressure = &tcp_memory_pressure,
    .sysctl_mem = (long *)sysctl_tcp_mem,
    .sysctl_wmem = sysctl_tcp_wmem,
    .sysctl_rmem = sysctl_tcp_rmem,
    .max_header = MAX_TCP_HEADER,
    .no_autobind = true,
    .slab = nullptr,
    .obj_size = sizeof(tcp6_sock),
    .slab_flags = SLAB_DESTROY_BY_RCU,
    .orphan_count = &tcp_orphan_count,
    .rsk_prot = &tcp6_request_ops,
    .twsk_prot = &tcp6_timewait_sock_ops,
    .h = &tcp_hashinfo,
    .owner = nullptr,
    .name = "TCPv6",
};

namespace {

const ip6_proto_handler tcp6_protocol = {
    .early_demux = tcp6_early_demux,
    .handler = tcp6_receive,
    .err_handler = tcp6_error_handler,
    .flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL,
};

sock_switch_entry tcp6_switch_entry = {
    .list = {},
    .type = SOCK_STREAM,
    .protocol = IPPROTO_TCP,
    .prot = &tcpv6_prot,
    .ops = &inet6_stream_socket_ops,
    .flags = SOCK_SWITCH_PERMANENT | SOCK_SWITCH_ICSK,
};

// /proc/net/tcp6.
void show6_addr_port(seq_file *f, const u8 *a, unsigned port) {
  be32 w[4];
  memcpy(w, a, 16);
  seq_printf(f, "%08X%08X%08X%08X:%04X", w[0].raw, w[1].raw, w[2].raw, w[3].raw, port);
}

int tcp6_seq_show(seq_file *seq, void *v) {
  if (v == seq_header_token) {
    seq_puts(seq, "  sl  local_address                         remote_address                        st tx_queue "
                  "rx_queue tr tm->when retrnsmt   uid  timeout inode\n");
    return 0;
  }
  sock *sk = (sock *)v;
  int i = ((tcp_iter_state *)seq->private_)->num;
  seq_printf(seq, "%4d: ", i);
  if (sk->sk_state == TCP_TIME_WAIT) {
    inet_timewait_sock *tw = inet_twsk(sk);
    show6_addr_port(seq, sk->sk_v6_rcv_saddr, be16_to_cpu(tw->tw_sport));
    seq_putc(seq, ' ');
    show6_addr_port(seq, sk->sk_v6_daddr, be16_to_cpu(tw->tw_dport));
    seq_printf(seq, " %02X %08X:%08X %02X:%08lX %08X %5d %8d %d %d %pK\n", tw->tw_substate, 0, 0, 3,
               ticks_until(tw->tw_timer.expires), 0, 0, 0, 0, __atomic_load_n(&tw->tw_refcnt, __ATOMIC_RELAXED), tw);
    return 0;
  }
  if (sk->sk_state == TCP_NEW_SYN_RECV) {
    request_sock *req = inet_reqsk(sk);
    show6_addr_port(seq, req->req_common.sk_v6_rcv_saddr, inet_rsk(req)->ir_num);
    seq_putc(seq, ' ');
    show6_addr_port(seq, req->req_common.sk_v6_daddr, be16_to_cpu(inet_rsk(req)->ir_rmt_port));
    seq_printf(seq, " %02X %08X:%08X %02X:%08lX %08X %5u %8d %d %d %pK\n", TCP_SYN_RECV, 0, 0, 1,
               ticks_until(req->rsk_timer.expires), (unsigned)req->num_timeout,
               req->rsk_listener ? sock_i_uid(req->rsk_listener) : 0u, 0, 0, 0, req);
    return 0;
  }
  const tcp_sock *tp = tcp_sk(sk);
  const inet_connection_sock *icsk = inet_csk(sk);
  tcp_seq_sock_state st;
  tcp_seq_sock_fields(sk, &st);
  show6_addr_port(seq, sk->sk_v6_rcv_saddr, sk->sk_num);
  seq_putc(seq, ' ');
  show6_addr_port(seq, sk->sk_v6_daddr, be16_to_cpu(sk->sk_dport));
  seq_printf(seq, " %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %lu %lu %u %u %d\n", st.state,
             tp->write_seq - tp->snd_una, st.rx_queue, st.timer, st.timer_left, icsk->icsk_retransmits,
             sock_i_uid(sk), icsk->icsk_probes_out, sock_i_ino(sk), __atomic_load_n(&sk->sk_refcnt, __ATOMIC_RELAXED),
             sk, (unsigned long)icsk->icsk_rto, (unsigned long)icsk->icsk_ack.ato,
             (unsigned)(icsk->icsk_ack.quick << 1 | icsk->icsk_ack.pingpong), tp->snd_cwnd, st.last);
  return 0;
}

tcp_seq_afinfo tcp6_seq_afinfo = {
    .name = "tcp6",
    .family = AF_INET6,
    .seq_fops = nullptr,
    .seq_ops = {.show = tcp6_seq_show},
};

int tcp6_net_init(net_namespace *net) {
  if (!tcp6_seq_afinfo.seq_fops) tcp6_seq_afinfo.seq_fops = tcp4_seq_afinfo.seq_fops;
  int err = inet_ctl_sock_create(&tcp6_ctl_sk, AF_INET6, SOCK_RAW, IPPROTO_TCP, net);
  if (err) return err;
  err = tcp_proc_register(net, &tcp6_seq_afinfo);
  if (err) {
    sock_release(tcp6_ctl_sk->sk_socket);
    tcp6_ctl_sk = nullptr;
  }
  return err;
}

void tcp6_net_exit(net_namespace *net) {
  tcp_proc_unregister(net, &tcp6_seq_afinfo);
  if (tcp6_ctl_sk) sock_release(tcp6_ctl_sk->sk_socket);
  tcp6_ctl_sk = nullptr;
}

pernet_ops tcp6_net_ops = {.list = {}, .init = tcp6_net_init, .exit = tcp6_net_exit,
                           .exit_batch = nullptr, .id = nullptr, .size = 0};

}  // namespace

int tcpv6_start() {
  int err = inet6_add_protocol(&tcp6_protocol, IPPROTO_TCP) ? -EAGAIN : 0;
  if (err) return err;
  err = inet6_register_protosw(&tcp6_switch_entry);
  if (err) goto out_protocol;
  err = register_pernet_subsys(&tcp6_net_ops);
  if (err) goto out_protosw;
  return 0;
out_protosw:
  inet6_protosw_teardown(&tcp6_switch_entry);
out_protocol:
  inet6_del_protocol(&tcp6_protocol, IPPROTO_TCP);
  return err;
}

void tcpv6_stop() {
  unregister_pernet_subsys(&tcp6_net_ops);
  // Their cache goes with the protocol's registration.
  inet_twsk_purge_family(&tcp_hashinfo, AF_INET6);
  inet6_protosw_teardown(&tcp6_switch_entry);
  inet6_del_protocol(&tcp6_protocol, IPPROTO_TCP);
}
