// TCP over IPv4: the receive handler every TCP segment reaches, early
// demultiplexing, the per-socket receive step and the prequeue, active
// open, the children of accepted connections, the resets and ACKs sent
// without a full socket, ICMP errors, and the protocol record.
//
// Receive runs in softirq under the RCU read lock. A segment for a socket
// its user holds locked waits on the socket's backlog; release_sock feeds
// it to `tcp_v4_do_rcv` then.
#include <veska/bottom_half.h>
#include <veska/busy_poll.h>
#include <veska/checksum.h>
#include <veska/dst.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/icmp.h>
#include <veska/inet_connection_sock.h>
#include <veska/inet_hashtables.h>
#include <veska/inet_sock.h>
#include <veska/inet_timewait_sock.h>
#include <veska/ip.h>
#include <veska/ip_fib.h>
#include <veska/ip_options.h>
#include <veska/ip_output.h>
#include <veska/ipv4_sysctl.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/netfilter.h>
#include <veska/netns_ipv4.h>
#include <veska/poll.h>
#include <veska/prandom.h>
#include <veska/random.h>
#include <veska/request_sock.h>
#include <veska/route.h>
#include <veska/sch_generic.h>
#include <veska/secure_seq.h>
#include <veska/skbuff.h>
#include <veska/slab.h>
#include <veska/sock.h>
#include <veska/string.h>
#include <veska/tcp.h>
#include <veska/xfrm.h>
#include <veska/tcp_ipv4.h>
#include <veska/tcp_listen.h>
#include <veska/tcp_output.h>
#include <veska/syncookies.h>
#include <veska/tcp_cong.h>
#include <veska/tcp_fastopen.h>
#include <veska/tcp_input.h>
#include <veska/tcp_metrics.h>
#include <veska/tcp_rcvqueue.h>
#include <veska/tcp_recovery.h>
#include <veska/tcp_socket.h>
#include <veska/tcp_timer.h>

#include "udp_impl.h"

namespace {

// The addresses of a received IPv4 header. Behind a 14-byte link header
// on a MAC that cannot offset its buffers they sit at 2 mod 4, where an
// aligned load would trap; byte loads cost a few instructions instead.
inline be32 rx_saddr(const iphdr *iph) { return cpu_to_be32(get_unaligned_be32((const u8 *)iph + 12)); }
inline be32 rx_daddr(const iphdr *iph) { return cpu_to_be32(get_unaligned_be32((const u8 *)iph + 16)); }

// The IPv4-mapped IPv6 form of an address (::ffff:a.b.c.d).
void set_v4mapped(u8 *v6, be32 addr) {
  // Bytes 0 to 9 are zero, 10 and 11 are 0xff, and 12 to 15 take the address as it stands, in
  // network byte order. `v6` must have room for 16 bytes.
  memset(v6, 0, 10);
  v6[10] = v6[11] = 0xff;
  memcpy(v6 + 12, &addr, 4);
}

// Seeds the checksum test in `tcp_v4_receive`. The length summed is `skb->len`, so the buffer must
// start at the TCP header and still hold the whole segment.
u32 tcp_v4_pseudo_sum(const skbuff *skb) {
  const iphdr *iph = ip_hdr(skb);
  return csum_tcpudp_nofold(rx_saddr(iph).raw, rx_daddr(iph).raw, skb->len, IPPROTO_TCP, 0);
}

// A full checksum check for a segment whose sum was left pending.
inline bool tcp_checksum_complete(skbuff *skb) {
  // True means the sum is wrong, so callers discard on true. A segment already marked as verified
  // skips the walk over its data.
  return !skb_csum_unnecessary(skb) && __skb_checksum_complete(skb) != 0;
}

// The minimum RTO: the route's locked RTO_MIN metric, else 20 ticks.
u32 tcp_rto_min_of(const sock *sk) {
  const dst_entry *dst = sk->sk_dst_cache;
  // A route metric that is set but not locked is ignored, and so is a socket without a cached
  // route: both get the default.
  if (dst && dst_metric_locked(dst, RTAX_RTO_MIN)) return dst_metric(dst, RTAX_RTO_MIN);
  return TCP_RTO_MIN;
}

// The RTO the smoothed RTT gives (100 ticks before any sample).
u32 tcp_rto_from_srtt(const tcp_sock *tp) {
  if (!tp->srtt_us) return TCP_TIMEOUT_INIT;
  // `srtt_us` holds eight times the smoothed RTT, hence the shift. With srtt_us = 800000 and
  // rttvar_us = 52000, us is 152000 and the result is 161999 / 10000 = 16 ticks.
  u32 us = (tp->srtt_us >> 3) + tp->rttvar_us;
  return (us + 9999) / 10000;  // microseconds to ticks, rounded up
}

// Fills the control block that the rest of TCP input reads. The move has to come first, because
// the TCP fields written after it overlay the place where IP left its parameters.
void tcp_v4_fill_cb(skbuff *skb, const iphdr *iph, const tcphdr *th) {
  tcp_segment_cb *cb = TCP_SKB_CB(skb);
  // The TCP fields take the front of the control block; the network
  // layer's parameters move behind them.
  memmove(&cb->header.h4, ip_params(skb), sizeof(ip_skb_params));
  cb->seq = be32_to_cpu(th->seq);
  // SYN and FIN each occupy one sequence number, and `skb->len` still counts the TCP header. A FIN
  // segment with seq 1000, a 20-byte header and 100 bytes of data has len 120, so end_seq is 1000
  // + 0 + 1 + 120 - 20 = 1101.
  cb->end_seq = cb->seq + tcp_flag(th, TCPHDR_SYN) + tcp_flag(th, TCPHDR_FIN) + skb->len - __tcp_hdrlen(th);
  cb->ack_seq = be32_to_cpu(th->ack_seq);
  cb->tcp_tw_isn = 0;
  cb->tcp_flags = th->flags;
  cb->ip_dsfield = iph->tos;
  cb->sacked = 0;
}

}  // namespace

// --- checksums of outgoing segments -----------------------------------------

void tcp_v4_checksum_prepare(skbuff *skb, be32 saddr, be32 daddr) {
  tcphdr *th = tcp_hdr(skb);
  u32 pseudo = csum_tcpudp_nofold(saddr.raw, daddr.raw, skb->len, IPPROTO_TCP, 0);
  if (skb->ip_summed == CHECKSUM_PARTIAL) {
    // The device finishes this sum: it adds up everything from `csum_start` on and stores the
    // result at `csum_offset`. The field must therefore hold the pseudo-header sum uncomplemented,
    // and the `~` undoes the complement that `csum_fold` applies.
    th->check = cpu_to_be16((u16)~csum_fold(pseudo));
    skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
    skb->csum_offset = offsetof(tcphdr, check);
  } else {
    // The check field lies inside the range summed next, so it has to be zero first. Only the
    // header is walked here; `skb->csum` must already hold the sum of the payload.
    th->check = be16{0};
    u32 sum = csum_partial(th, __tcp_hdrlen(th), skb->csum);
    th->check = cpu_to_be16(csum_fold(csum_add(pseudo, sum)));
  }
}

void tcp_v4_send_check(sock *sk, skbuff *skb) {
  tcp_v4_checksum_prepare(skb, inet_sk(sk)->inet_saddr, sk->sk_daddr);
}

// --- replies without a socket -----------------------------------------------

void tcp_v4_send_reset_reply(const sock *sk, skbuff *skb) {
  // `sk` may be null. If it is not, it must be a full socket, since its `inet_sock` fields are
  // read below. The segment is only read and stays with the caller, who frees it.
  const tcphdr *th = tcp_hdr(skb);
  // Answering a reset with a reset could keep two hosts replying to each other without end.
  if (tcp_flag(th, TCPHDR_RST)) return;
  // A segment that was not addressed to this host gets no answer.
  if (!sk && (!skb_dst(skb) || skb_ip_dst(skb)->type != RTN_LOCAL)) return;

  tcphdr rep = {};
  rep.dest = th->source;
  rep.source = th->dest;
  tcp_set_doff(&rep, sizeof(rep) / 4);
  rep.flags = TCPHDR_RST;
  // The reset must carry a number the peer will accept. If the segment had an ACK, its ack number
  // is the sequence the peer expects next. If not, the reset starts at sequence 0 and acknowledges
  // all the segment occupied: a bare SYN with seq 1000 gets ack 1001.
  if (tcp_flag(th, TCPHDR_ACK)) {
    rep.seq = th->ack_seq;
  } else {
    rep.flags |= TCPHDR_ACK;
    u32 ack = be32_to_cpu(th->seq) + tcp_flag(th, TCPHDR_SYN) + tcp_flag(th, TCPHDR_FIN) + skb->len -
              __tcp_hdrlen(th);
    rep.ack_seq = cpu_to_be32(ack);
  }

  const iphdr *iph = ip_hdr(skb);
  ip_reply_spec arg = {};
  arg.iov[0].iov_base = &rep;
  arg.iov[0].iov_len = sizeof(rep);
  // The addresses are swapped because the reply travels from the segment's destination back to its
  // source. The length is that of the bare header, as a reset carries no data.
  arg.csum = csum_tcpudp_nofold(rx_daddr(iph).raw, rx_saddr(iph).raw, sizeof(rep), IPPROTO_TCP, 0);
  // The offset is counted in 16-bit words: the check field is at byte 16, which gives 8.
  arg.csumoffset = offsetof(tcphdr, check) / 2;
  arg.flags = (sk && inet_sk(sk)->transparent) ? IP_REPLY_ARG_NOSRCCHECK : 0;
  if (sk) arg.bound_dev_if = sk->sk_bound_dev_if;
  arg.tos = iph->tos;

  net_namespace *net = &init_net;
  // Segments are received in softirq and may need the same control socket, so softirqs stay off on
  // this CPU while it is in use.
  bh_guard g;
  sock *ctl = net->ipv4.tcp_sk;
  if (!ctl) return;
  // The received IP options are read from behind the TCP fields, where `tcp_v4_fill_cb` moved
  // them, so that function must have run on the segment before a reply is built.
  ip_send_reply_packet(ctl, skb, &TCP_SKB_IP_PARAMS(skb)->opt, rx_saddr(iph), rx_daddr(iph), &arg, sizeof(rep));
}

void tcp_v4_send_ack_reply(skbuff *skb, u32 seq, u32 ack, u32 win, u32 tsval, u32 tsecr, int oif,
                           int reply_flags, u8 tos) {
  // Builds a bare ACK from plain numbers, so that time-wait sockets and requests, which are not
  // full sockets, can both use it. `win` must already be scaled down, as only its low 16 bits
  // reach the header.
  const tcphdr *th = tcp_hdr(skb);
  struct {
    tcphdr th;
    be32 opt[3];
  } rep = {};
  unsigned len = sizeof(rep.th);
  // A zero `tsecr` means there is no peer timestamp to echo, and the option is left out. With it
  // the header grows from 20 to 32 bytes, so the data offset becomes 8 instead of 5.
  if (tsecr) {
    rep.opt[0] = cpu_to_be32(0x0101080A);  // two no-ops, then the timestamp option
    rep.opt[1] = cpu_to_be32(tsval);
    rep.opt[2] = cpu_to_be32(tsecr);
    len += sizeof(rep.opt);
  }
  rep.th.dest = th->source;
  rep.th.source = th->dest;
  tcp_set_doff(&rep.th, len / 4);
  rep.th.seq = cpu_to_be32(seq);
  rep.th.ack_seq = cpu_to_be32(ack);
  rep.th.flags = TCPHDR_ACK;
  rep.th.window = cpu_to_be16((u16)win);

  const iphdr *iph = ip_hdr(skb);
  ip_reply_spec arg = {};
  arg.iov[0].iov_base = &rep;
  arg.iov[0].iov_len = len;
  arg.csum = csum_tcpudp_nofold(rx_daddr(iph).raw, rx_saddr(iph).raw, len, IPPROTO_TCP, 0);
  arg.csumoffset = offsetof(tcphdr, check) / 2;
  arg.flags = reply_flags;
  // Zero leaves the reply unbound, so routing alone picks the interface.
  if (oif) arg.bound_dev_if = oif;
  arg.tos = tos;

  net_namespace *net = &init_net;
  bh_guard g;
  sock *ctl = net->ipv4.tcp_sk;
  if (!ctl) return;
  ip_send_reply_packet(ctl, skb, &TCP_SKB_IP_PARAMS(skb)->opt, rx_saddr(iph), rx_daddr(iph), &arg, len);
}

namespace {

void tcp_v4_timewait_ack(sock *sk, skbuff *skb) {
  inet_timewait_sock *tw = inet_twsk(sk);
  tcp_timewait_sock *tcptw = tcp_twsk(sk);
  // The window goes out in the scaled units agreed in the handshake: 65536 with a shift of 7 is
  // sent as 512. `tw_ts_offset` keeps the timestamps in line with those the connection sent
  // before.
  tcp_v4_send_ack_reply(skb, tw->tw_snd_nxt, tw->tw_rcv_nxt, tcptw->tw_rcv_wnd >> tw->tw_rcv_wscale,
                        tcp_time_stamp() + tcptw->tw_ts_offset, tcptw->tw_ts_recent, tw->tw_bound_dev_if,
                        tw_transparent(tw) ? IP_REPLY_ARG_NOSRCCHECK : 0, tw_tos(tw));
  // Gives back the reference the lookup in `tcp_v4_receive` took, so the caller must not touch
  // `sk` after this call.
  inet_twsk_put(tw);
}

}  // namespace

void tcp_v4_request_send_ack(const sock *sk, skbuff *skb, request_sock *req) {
  tcp_request_sock *treq = tcp_rsk(req);
  // Under a listener nothing but the SYN-ACK has been sent, and its SYN took one sequence number,
  // hence the ISN plus one. In any other state `sk` is a socket with a send sequence of its own.
  u32 seq = sk->sk_state == TCP_LISTEN ? treq->snt_isn + 1 : tcp_sk(sk)->snd_nxt;
  tcp_v4_send_ack_reply(skb, seq, treq->rcv_nxt, req->rsk_rcv_wnd >> inet_rsk(req)->rcv_wscale, tcp_time_stamp(),
                        req->ts_recent, 0, inet_rsk(req)->no_srccheck ? IP_REPLY_ARG_NOSRCCHECK : 0,
                        ip_hdr(skb)->tos);
}

// --- listeners' requests ----------------------------------------------------

void tcp_v4_request_init(request_sock *req, const sock *sk_listener, skbuff *skb) {
  inet_request_sock *ireq = inet_rsk(req);
  const iphdr *iph = ip_hdr(skb);
  // Local and remote are seen from this host, so the SYN's destination becomes the local address.
  ireq->ir_loc_addr = rx_daddr(iph);
  ireq->ir_rmt_addr = rx_saddr(iph);
  set_v4mapped(req->req_common.sk_v6_rcv_saddr, rx_daddr(iph));
  set_v4mapped(req->req_common.sk_v6_daddr, rx_saddr(iph));
  ireq->no_srccheck = inet_sk(sk_listener)->transparent;
  // Cleared before any early return, because the destructor frees whatever it finds here.
  ireq->opt = nullptr;

  // The SYN-ACK echoes the SYN's IP options.
  const ip_options_info *opt = &TCP_SKB_IP_PARAMS(skb)->opt;
  // From here on each failure simply leaves `opt` null: the request lives on and its SYN-ACK goes
  // out without the echo.
  if (!opt->optlen) return;
  // The length of the reply options is known only once they are built, so there is room for the
  // longest possible set. GFP_ATOMIC is needed because SYNs are handled in softirq, which may not
  // sleep.
  auto *dopt = (ip_options_rcu *)kmalloc(sizeof(ip_options_rcu) + IP_MAX_OPTLEN, GFP_ATOMIC);
  if (!dopt) return;
  memset(dopt, 0, sizeof(*dopt));
  if (ip_options_build_reply(&dopt->opt, skb, opt) || !dopt->opt.optlen) {
    kfree(dopt);
    return;
  }
  // What is stored points at the member inside the allocation, not at its start.
  // `tcp_v4_reqsk_free_options` goes back with `container_of` before it frees.
  ireq->opt = &dopt->opt;
}

// The request operations' destructor: the saved option echo.
void tcp_v4_reqsk_free_options(request_sock *req) {
  // Null here means there were no options, or that `tcp_v4_syn_recv_sock` handed them to the
  // child, which then owns them.
  ip_options_info *opt = inet_rsk(req)->opt;
  if (!opt) return;
  inet_rsk(req)->opt = nullptr;
  kfree(container_of(opt, ip_options_rcu, opt));
}

dst_entry *tcp_v4_route_request(const sock *sk, flowi *fl, const request_sock *req, bool *strict) {
  flow4 *fl4 = flowi_to_flow4(fl);
  // `strict` is optional. It is set only when a route was found and its flow leads to the
  // requester's own address, not to some other hop.
  dst_entry *dst = inet_csk_route_req(sk, fl4, req);
  if (strict) *strict = dst && fl4->daddr == inet_rsk(req)->ir_rmt_addr;
  return dst;
}

u32 tcp_v4_isn_of_segment(const skbuff *skb) {
  const iphdr *iph = ip_hdr(skb);
  const tcphdr *th = tcp_hdr(skb);
  // The arguments are ordered from this host's side, local address and port first, as in
  // `tcp_v4_connect`. The segment's destination therefore comes before its source.
  return secure_tcpv4_sequence_number(rx_daddr(iph), rx_saddr(iph), th->dest, th->source);
}

int tcp_v4_send_synack(const sock *sk, dst_entry *dst, flowi *fl, request_sock *req, tfo_cookie *foc,
                       bool attach_req) {
  const inet_request_sock *ireq = inet_rsk(req);
  flow4 fl4;
  // Only when the caller brings no route is one looked up, with the local `fl4` as scratch space;
  // `fl` is not read.
  if (!dst) {
    dst = inet_csk_route_req(sk, &fl4, req);
    if (!dst) return -1;
  }
  skbuff *skb = tcp_make_synack(sk, dst, req, foc, attach_req);
  if (!skb) return -ENOMEM;
  // The addresses come from the request and not from the listener, which may be bound to no
  // particular address.
  tcp_v4_checksum_prepare(skb, ireq->ir_loc_addr, ireq->ir_rmt_addr);
  int err = ip_build_and_send_pkt(skb, sk, ireq->ir_loc_addr, ireq->ir_rmt_addr, ireq->opt);
  // Congestion notification still sent the segment.
  return err == NET_XMIT_CN ? 0 : err;
}

int tcp_v4_conn_request(sock *sk, skbuff *skb) {
  ip_dst *rt = skb_ip_dst(skb);
  // Never answer a SYN sent to a broadcast or multicast address.
  if (rt && (rt->flags & (RTCF_BROADCAST | RTCF_MULTICAST))) return 0;
  return tcp_conn_request(&tcp_request_sock_ops, &tcp_request_sock_ipv4_ops, sk, skb);
}

// --- receive ----------------------------------------------------------------

void inet_sk_rx_dst_set(sock *sk, const skbuff *skb) {
  dst_entry *dst = skb_dst(skb);
  // The route may be on its way out with its count already at zero. In that case no reference can
  // be taken, and the socket keeps the route it had.
  if (!dst || !dst_hold_not_zero(dst)) return;
  // The reference just taken moves into the socket, and the one it held before is released. The
  // exchange is atomic because `tcp_v4_early_demux_lookup` reads this field without the socket
  // lock.
  dst_entry *old = __atomic_exchange_n(&sk->sk_rx_dst, dst, __ATOMIC_ACQ_REL);
  if (old) dst_release(old);
  // The cached route is good only for segments from this interface; `tcp_v4_do_rcv` and early
  // demultiplexing both compare the index before they rely on it.
  inet_sk(sk)->rx_dst_ifindex = skb->input_ifindex;
}

int tcp_filter(sock *sk, skbuff *skb) {
  if (!sk->sk_filter) return 0;
  u32 len = skb->len;
  // The filter may shorten the segment, but the cap keeps the TCP header whole. If it cuts 1000
  // bytes to 600, `end_seq` drops by 400, so the cut bytes are not counted as received. A nonzero
  // result tells the caller to discard.
  int err = sk_filter_trim_cap(sk, skb, tcp_hdrlen(skb));
  if (!err) TCP_SKB_CB(skb)->end_seq -= len - skb->len;
  return err;
}

// Leaves a segment for a reader that is waiting in `recvmsg`, so that it is processed in that
// task. The caller holds the socket spinlock and has checked that no user owns the socket. True
// means the segment has been taken; on false the caller still has to process it.
bool tcp_prequeue(sock *sk, skbuff *skb) {
  tcp_sock *tp = tcp_sk(sk);
  if (sysctl_tcp_low_latency || !tp->ucopy.task) return false;
  // A segment without data gives the reader nothing to copy, so it is handled at once. If others
  // are already queued it must line up behind them to keep the order.
  if (skb->len <= tcp_hdrlen(skb) && skb_queue_len(&tp->ucopy.prequeue) == 0) return false;

  // The reader's route is the one to keep; the packet's would pin another.
  if (sk->sk_rx_dst)
    skb_dst_drop(skb);
  else
    skb_dst_force(skb);

  __skb_queue_tail(&tp->ucopy.prequeue, skb);
  tp->ucopy.memory += (s32)skb->truesize;
  // `memory` adds up the `truesize` of what is queued, so a reader that never gets to run cannot
  // make the queue grow past the receive buffer by more than the last segment.
  if (tp->ucopy.memory > sk->sk_rcvbuf) {
    // The reader is too slow: process the queue here.
    while (skbuff *s = __skb_dequeue(&tp->ucopy.prequeue))
      (void)(s->from_reserve ? __sk_backlog_rcv(sk, s) : sk->sk_backlog_rcv(sk, s));
    tp->ucopy.memory = 0;
  } else if (skb_queue_len(&tp->ucopy.prequeue) == 1) {
    // Only the first segment wakes the reader, since later ones find it already woken. The
    // delayed-ACK timer covers a reader that is slow to run: with the default minimum of 20 ticks
    // it is set to 3 * 20 / 4 = 15.
    wake_up_interruptible_sync_poll(sk_sleep(sk), POLLIN | POLLRDNORM | POLLRDBAND);
    if (!inet_csk_ack_scheduled(sk))
      inet_csk_reset_xmit_timer(sk, ICSK_TIME_DACK, (3 * tcp_rto_min_of(sk)) / 4, TCP_RTO_MAX);
  }
  return true;
}

// Processes one segment and consumes it on every path; the result is always 0. It is called
// directly from `tcp_v4_receive`, and through `sk_backlog_rcv` for segments that waited on the
// backlog or the prequeue. Except for a listener, the socket must be locked.
int tcp_v4_do_rcv(sock *sk, skbuff *skb) {
  sock *rsk;
  // This path leaves before the checksum test below, so a sum that is still pending reaches
  // `tcp_rcv_established` unverified.
  if (sk->sk_state == TCP_ESTABLISHED) {
    sk->sk_rxhash = skb->hash;
    sk_mark_napi_id(sk, skb);
    if (dst_entry *dst = sk->sk_rx_dst) {
      if (inet_sk(sk)->rx_dst_ifindex != skb->input_ifindex || !dst->ops->check(dst, 0)) {
        // The field is cleared before the reference is dropped, so that an early demultiplexing
        // lookup starting now does not pick up a route about to go away.
        sk->sk_rx_dst = nullptr;
        dst_release(dst);
      }
    }
    tcp_rcv_established(sk, skb, tcp_hdr(skb), skb->len);
    return 0;
  }
  if (tcp_checksum_complete(skb)) goto discard;

  if (sk->sk_state == TCP_LISTEN) {
    sock *nsk = sk;
    // A bare ACK may complete a handshake answered with a SYN cookie.
    if (!tcp_flag(tcp_hdr(skb), TCPHDR_SYN)) nsk = syncookie_v4_check(sk, skb);
    if (!nsk) goto discard;
    // The cookie check has three results: null drops the segment, the listener itself means
    // ordinary processing below, and any other socket is a new child that takes the segment. If
    // the child refuses it, the reset is sent on the child's behalf.
    if (nsk != sk) {
      nsk->sk_rxhash = skb->hash;
      sk_mark_napi_id(nsk, skb);
      if (tcp_child_process(sk, nsk, skb)) {
        rsk = nsk;
        goto reset;
      }
      return 0;
    }
  } else {
    sk->sk_rxhash = skb->hash;
  }
  if (tcp_rcv_state_process(sk, skb)) {
    rsk = sk;
    goto reset;
  }
  return 0;

reset:
  tcp_v4_send_reset_reply(rsk, skb);
discard:
  kfree_skb(skb);
  return 0;
}

// Every path ends by consuming the segment, or by leaving it on a queue that owns it, and by
// giving back the socket reference taken at `lookup`. Time-wait sockets and requests are sorted
// out first, because the later steps read fields that only a full socket has.
int tcp_v4_receive(skbuff *skb) {
  net_namespace *net = &init_net;
  const iphdr *iph;
  const tcphdr *th;
  sock *sk;
  int ret = 0;

  // Frames this host merely overheard, or that came by broadcast or multicast, are not TCP's to
  // answer.
  if (skb->packet_class != PACKET_HOST) goto discard_it;
  // Two pulls are needed, because the header's full length can be read only once its fixed 20
  // bytes are there. A data offset of 8 then asks for 32 bytes. A pull may move the data, so both
  // header pointers are read again afterwards.
  if (!pskb_may_pull(skb, sizeof(tcphdr))) goto discard_it;
  th = tcp_hdr(skb);
  if (tcp_doff(th) < sizeof(tcphdr) / 4) goto discard_it;
  if (!pskb_may_pull(skb, __tcp_hdrlen(th))) goto discard_it;
  if (skb_checksum_init_bad(skb, tcp_v4_pseudo_sum(skb))) goto discard_it;

  th = tcp_hdr(skb);
  iph = ip_hdr(skb);
  // This stands before the `lookup` label on purpose: a second pass would move the IP parameters
  // again, after TCP's fields had overwritten their old place.
  tcp_v4_fill_cb(skb, iph, th);

lookup:
  // Early demultiplexing may have attached a socket already, and its reference is taken over here.
  // Otherwise established connections are searched before listeners, or a segment of a live
  // connection would go to the listener on its port.
  sk = skb_steal_sock(skb);
  if (!sk) {
    sk = __inet_lookup_established(net, &tcp_hashinfo, rx_saddr(iph), th->source, rx_daddr(iph), th->dest,
                                   skb_route_iif(skb));
    if (!sk) sk = __inet_lookup_listener(net, &tcp_hashinfo, rx_saddr(iph), th->source, rx_daddr(iph), th->dest,
                                         skb_route_iif(skb));
  }
  if (!sk) goto no_tcp_socket;

process:
  if (sk->sk_state == TCP_TIME_WAIT) goto do_time_wait;

  if (sk->sk_state == TCP_NEW_SYN_RECV) {
    request_sock *req = inet_reqsk(sk);
    sock *sk_listener = req->rsk_listener;
    if (sk_listener->sk_state != TCP_LISTEN) {
      // The listener closed under the request: look again for another.
      inet_csk_reqsk_queue_drop_and_put(sk_listener, req);
      goto lookup;
    }
    // The lookup's reference is on the request, not on the listener. The listener needs one of its
    // own, since it is used after the request is put.
    sock_hold(sk_listener);
    // Null means the segment is finished with and is dropped. The listener itself means it goes on
    // to the ordinary path below as that listener's segment. Anything else is the new child, which
    // processes the segment at once.
    sock *nsk = tcp_check_req(sk_listener, skb, req, false);
    if (!nsk) {
      reqsk_put(req);
      sk = sk_listener;
      goto discard_and_relse;
    }
    if (nsk == sk_listener) {
      reqsk_put(req);
      sk = sk_listener;
    } else if (tcp_child_process(sk_listener, nsk, skb)) {
      tcp_v4_send_reset_reply(nsk, skb);
      sk = sk_listener;
      goto discard_and_relse;
    } else {
      sock_put(sk_listener);
      return 0;
    }
  }

  // With `min_ttl` set to 255 only a directly connected sender gets through, because every router
  // on the way lowers the TTL: 254 is dropped.
  if (iph->ttl < inet_sk(sk)->min_ttl) goto discard_and_relse;
  if (!xfrm_policy_check(sk, XFRM_POLICY_IN, skb, 2)) goto discard_and_relse;
  nf_reset(skb);
  if (tcp_filter(sk, skb)) goto discard_and_relse;
  th = tcp_hdr(skb);
  iph = ip_hdr(skb);
  // The device is sure to exist only during this receive pass, while the segment may wait on a
  // queue far longer. Later code uses `input_ifindex` instead.
  skb->dev = nullptr;

  if (sk->sk_state == TCP_LISTEN) {
    // A listener is processed without its spinlock, so several SYNs can be handled at the same
    // time.
    ret = tcp_v4_do_rcv(sk, skb);
    sock_put(sk);
    return ret;
  }

  sk->sk_incoming_cpu = 0;
  {
    spin_lock_guard g(&sk->sk_lock.slock);
    // A segment whose packet count was never set still counts as one.
    tcp_sk(sk)->segs_in += tcp_skb_pcount(skb) ? tcp_skb_pcount(skb) : 1;
    if (!sock_owned_by_user(sk)) {
      if (!tcp_prequeue(sk, skb)) ret = tcp_v4_do_rcv(sk, skb);
    } else if (sk_add_backlog(sk, skb, (unsigned)(sk->sk_rcvbuf + sk->sk_sndbuf))) {
      goto discard_and_relse;
    }
  }
  sock_put(sk);
  return ret;

no_tcp_socket:
  if (!xfrm_policy_check(nullptr, XFRM_POLICY_IN, skb, 2)) goto discard_it;
  // A damaged segment may name the wrong ports or addresses, so it is dropped without a reset.
  if (tcp_checksum_complete(skb)) goto discard_it;
  tcp_v4_send_reset_reply(nullptr, skb);
discard_it:
  kfree_skb(skb);
  return 0;

discard_and_relse:
  sk_drops_add(sk);
  sock_gen_put(sk);
  goto discard_it;

do_time_wait: {
  inet_timewait_sock *tw = inet_twsk(sk);
  // Verified here because a time-wait socket never goes through `tcp_v4_do_rcv`, where the other
  // states have their sum checked.
  if (!xfrm_policy_check(nullptr, XFRM_POLICY_IN, skb, 2) || tcp_checksum_complete(skb)) {
    sock_gen_put(sk);
    goto discard_it;
  }
  switch (tcp_timewait_state_process(tw, skb, th)) {
    case TCP_TW_SYN:
      if (sock *sk2 = __inet_lookup_listener(net, &tcp_hashinfo, rx_saddr(iph), th->source, rx_daddr(iph), th->dest,
                                             skb_route_iif(skb))) {
        // A new connection reuses the tuple: the listener takes it.
        inet_twsk_deschedule_put(tw);
        sk = sk2;
        goto process;
      }
      [[fallthrough]];
    case TCP_TW_ACK:
      tcp_v4_timewait_ack(sk, skb);
      break;
    case TCP_TW_RST:
      // Null is passed because a time-wait socket lacks the `inet_sock` fields the reset would
      // read.
      tcp_v4_send_reset_reply(nullptr, skb);
      break;
    case TCP_TW_SUCCESS:
      break;
  }
  goto discard_it;
}
}

void tcp_v4_early_demux_lookup(skbuff *skb) {
  if (skb->packet_class != PACKET_HOST) return;
  // IP has not yet stripped its header here, so the transport offset is part of the length to
  // pull. Each failed test just leaves the segment to the normal path.
  if (!pskb_may_pull(skb, skb_transport_offset(skb) + sizeof(tcphdr))) return;
  const iphdr *iph = ip_hdr(skb);
  const tcphdr *th = tcp_hdr(skb);
  if (tcp_doff(th) < sizeof(tcphdr) / 4) return;

  sock *sk = __inet_lookup_established(&init_net, &tcp_hashinfo, rx_saddr(iph), th->source, rx_daddr(iph), th->dest,
                                       skb->input_ifindex);
  if (!sk) return;
  skb->sk = sk;
  // The lookup's reference now belongs to the segment. `tcp_v4_receive` takes it back with
  // `skb_steal_sock`; if the segment is dropped earlier, the destructor releases it.
  skb->destructor = sock_edemux;
  if (sk->sk_state == TCP_TIME_WAIT || sk->sk_state == TCP_NEW_SYN_RECV) return;
  // A cached input route for this arrival interface spares IP its lookup.
  dst_entry *dst = __atomic_load_n(&sk->sk_rx_dst, __ATOMIC_ACQUIRE);
  if (dst && dst->obsolete) dst = dst->ops->check(dst, 0);
  // The route is attached without a reference and is valid only under the RCU read lock. That is
  // why `tcp_prequeue` drops or pins it before it queues a segment.
  if (dst && inet_sk(sk)->rx_dst_ifindex == skb->input_ifindex) skb_dst_set_noref(skb, dst);
}

// --- active open --------------------------------------------------------------

int tcp_v4_connect(sock *sk, sockaddr *uaddr, int addr_len) {
  const sockaddr_in *usin = (const sockaddr_in *)uaddr;
  inet_sock *inet = inet_sk(sk);
  tcp_sock *tp = tcp_sk(sk);
  if (addr_len < (int)sizeof(sockaddr_in)) return -EINVAL;
  if (usin->sin_family != AF_INET) return -EAFNOSUPPORT;

  be32 daddr = usin->sin_addr.s_addr, nexthop = daddr;
  const ip_options_info *inet_opt = inet->inet_opt;
  if (inet_opt && inet_opt->srr) {
    // With a source route the packet goes first to the option's hop, while `daddr` remains the
    // final destination, so that destination must be given.
    if (!daddr.raw) return -EINVAL;
    nexthop = inet_opt->faddr;
  }

  be16 orig_sport = inet->inet_sport, orig_dport = usin->sin_port;
  flow4 *fl4 = &inet->cork.fl;
  ip_dst *rt = ip_route_connect_lookup(fl4, nexthop, inet->inet_saddr, udp_impl::sk_route_tos(sk),
                                       sk->sk_bound_dev_if, IPPROTO_TCP, orig_sport, orig_dport, sk);
  if (IS_ERR(rt)) return (int)PTR_ERR(rt);
  if (rt->flags & (RTCF_MULTICAST | RTCF_BROADCAST)) {
    dst_release(&rt->dst);
    return -ENETUNREACH;
  }

  // The lookup may have settled on another address than the one asked for, as when that was zero.
  // With a source route, `fl4->daddr` is merely the first hop and must not replace the peer.
  if (!inet_opt || !inet_opt->srr) daddr = fl4->daddr;
  // An unbound socket takes the source address the route chose. It must be known before the socket
  // is hashed, as it is part of the lookup key.
  if (!inet->inet_saddr.raw) inet->inet_saddr = fl4->saddr;
  sk->sk_rcv_saddr = inet->inet_saddr;
  set_v4mapped(sk->sk_v6_rcv_saddr, inet->inet_saddr);

  if (tp->rx_opt.ts_recent_stamp && sk->sk_daddr != daddr) {
    // Timestamps seen from another peer say nothing about this one.
    tp->rx_opt.ts_recent = 0;
    tp->rx_opt.ts_recent_stamp = 0;
    // Zero makes the code below pick a fresh initial sequence number. A socket in repair mode
    // keeps the one its user set.
    if (!tp->repair) tp->write_seq = 0;
  }
  if (tcp_death_row.sysctl_tw_recycle && !tp->rx_opt.ts_recent_stamp && fl4->daddr == daddr)
    tcp_fetch_timewait_stamp(sk, &rt->dst);

  sk->sk_dport = usin->sin_port;
  sk->sk_daddr = daddr;
  set_v4mapped(sk->sk_v6_daddr, daddr);
  inet_csk(sk)->icsk_ext_hdr_len = inet_opt ? inet_opt->optlen : 0;
  tp->rx_opt.mss_clamp = TCP_MSS_DEFAULT;

  // A socket in SYN-SENT is hashed: replies to the SYN must find it.
  tcp_set_state(sk, TCP_SYN_SENT);
  int err = inet_hash_connect(&tcp_death_row, sk);
  if (err) goto failure;

  {
    u32 h = prandom_u32();
    // Zero stands for "no hash", so it is replaced by 1.
    sk->sk_txhash = h ? h : 1;
  }
  // The first lookup may have run with source port 0. `inet_hash_connect` has chosen the port by
  // now, and the route is looked up again if the ports differ.
  rt = ip_route_new_ports(fl4, rt, orig_sport, orig_dport, inet->inet_sport, sk->sk_dport, sk);
  if (IS_ERR(rt)) {
    err = (int)PTR_ERR(rt);
    rt = nullptr;
    goto failure;
  }
  sk->sk_gso_type = SKB_GSO_TCPV4;
  sk_setup_caps(sk, &rt->dst);
  rt = nullptr;  // the socket holds it now

  // A sequence number left from an earlier connection of this socket to the same peer is kept.
  if (!tp->write_seq && !tp->repair)
    tp->write_seq = secure_tcpv4_sequence_number(inet->inet_saddr, sk->sk_daddr, inet->inet_sport, usin->sin_port);
  inet->inet_id = (u16)(tp->write_seq ^ jiffies);

  err = tcp_connect(sk);
  if (err) goto failure;
  return 0;

failure:
  // CLOSED unhashes the socket and frees an automatically chosen port.
  tcp_set_state(sk, TCP_CLOSE);
  // `rt` is null if the second lookup failed or once the socket has taken the route over, so the
  // reference is not released twice.
  if (rt) dst_release(&rt->dst);
  sk->sk_route_caps = 0;
  sk->sk_dport = be16{0};
  return err;
}

// --- children of accepted connections ----------------------------------------

sock *tcp_v4_syn_recv_sock(const sock *sk, skbuff *skb, request_sock *req, dst_entry *dst,
                           request_sock *req_unhash, bool *own_req) {
  // Any route passed in is consumed whatever the outcome: the child takes it over, or the exits
  // below release it. A null result means no child was made.
  if (sk_acceptq_is_full(sk)) goto exit_overflow;
  {
    sock *newsk = tcp_create_openreq_child(sk, req, skb);
    if (!newsk) goto exit_nonewsk;

    newsk->sk_gso_type = SKB_GSO_TCPV4;
    inet_sk_rx_dst_set(newsk, skb);

    tcp_sock *newtp = tcp_sk(newsk);
    inet_sock *newinet = inet_sk(newsk);
    inet_request_sock *ireq = inet_rsk(req);
    newsk->sk_daddr = ireq->ir_rmt_addr;
    newsk->sk_rcv_saddr = ireq->ir_loc_addr;
    set_v4mapped(newsk->sk_v6_daddr, ireq->ir_rmt_addr);
    set_v4mapped(newsk->sk_v6_rcv_saddr, ireq->ir_loc_addr);
    newsk->sk_bound_dev_if = ireq->ir_iif;
    newinet->inet_saddr = ireq->ir_loc_addr;
    // The SYN's echoed options now belong to the child.
    newinet->inet_opt = ireq->opt;
    // Cleared so that the request's destructor does not free what the child now holds.
    ireq->opt = nullptr;
    newinet->mc_index = skb->input_ifindex;
    newinet->mc_ttl = ip_hdr(skb)->ttl;
    newinet->rcv_tos = ip_hdr(skb)->tos;
    inet_csk(newsk)->icsk_ext_hdr_len = newinet->inet_opt ? newinet->inet_opt->optlen : 0;
    newinet->inet_id = (u16)(newtp->write_seq ^ jiffies);

    if (!dst) {
      dst = inet_csk_route_child_sock(sk, newsk, req);
      if (!dst) goto put_and_exit;
    }
    // From here on the route belongs to the child, so `put_and_exit` leaves its release to the
    // child's teardown.
    sk_setup_caps(newsk, dst);
    tcp_ca_openreq_child(newsk, dst);
    tcp_sync_mss(newsk, dst_mtu(dst));
    newtp->advmss = (u16)dst_metric_advmss(dst);
    // The listener's own limit can only lower the advertised MSS: a `user_mss` of 1000 under a
    // route value of 1460 gives 1000.
    if (tcp_sk(sk)->rx_opt.user_mss && tcp_sk(sk)->rx_opt.user_mss < newtp->advmss)
      newtp->advmss = tcp_sk(sk)->rx_opt.user_mss;
    tcp_initialize_rcv_mss(newsk);

    if (__inet_inherit_port((sock *)sk, newsk) < 0) goto put_and_exit;
    *own_req = inet_ehash_nolisten(newsk, req_to_sk(req_unhash));
    // `own_req` is false if another CPU has already hashed a child for this request. The saved SYN
    // moves only to the child that won, and the request's pointer is cleared so that it has one
    // owner.
    if (*own_req && req->saved_syn) {
      newtp->saved_syn = req->saved_syn;
      req->saved_syn = nullptr;
    }
    return newsk;

  put_and_exit:
    // Not hashed anywhere yet: finish it here.
    inet_csk_prepare_forced_close(newsk);
    tcp_done(newsk);
    return nullptr;
  }

exit_overflow:
exit_nonewsk:
  if (dst) dst_release(dst);
  return nullptr;
}

// --- ICMP errors --------------------------------------------------------------

void tcp_req_err(sock *sk, u32 seq, bool abort) {
  request_sock *req = inet_reqsk(sk);
  // Only an error about our own SYN-ACK may end the request.
  if (seq == tcp_rsk(req)->snt_isn && abort) inet_csk_reqsk_queue_drop(req->rsk_listener, req);
  // The reference came from the lookup in `tcp_v4_icmp_error`, and it is given back whether or not
  // the request was dropped.
  reqsk_put(req);
}

void tcp_v4_mtu_reduced(sock *sk) {
  inet_sock *inet = inet_sk(sk);
  // The size is read from the socket and not passed in, because this may run long after the ICMP
  // message, when the user releases the socket.
  u32 mtu = tcp_sk(sk)->mtu_info;
  dst_entry *dst = inet_csk_update_pmtu(sk, mtu);
  if (!dst) return;
  // The peer must learn of a path the socket may not fragment onto.
  bool may_not_fragment = inet->pmtudisc == IP_PMTUDISC_DO ||
                          (inet->pmtudisc == IP_PMTUDISC_WANT && !dst_metric_locked(dst, RTAX_MTU));
  if (mtu < dst_mtu(dst) && may_not_fragment) sk->sk_err_soft = EMSGSIZE;
  // The route may not have taken over the reported value as it was, so the size it now holds is
  // the one that counts. The MSS is synchronised only if this is below the size in use.
  mtu = dst_mtu(dst);
  if (inet->pmtudisc != IP_PMTUDISC_DONT && inet->pmtudisc != IP_PMTUDISC_INTERFACE &&
      inet->pmtudisc != IP_PMTUDISC_OMIT && inet_csk(sk)->icsk_pmtu_cookie > mtu) {
    tcp_sync_mss(sk, mtu);
    // Segments sent at the old size will not get through: resend them now.
    tcp_simple_retransmit(sk);
  }
}

void tcp_v4_icmp_error(skbuff *icmp_skb, u32 info) {
  // The data starts at the quoted header of a packet this host sent. Its source is therefore the
  // local end, and the lookup below swaps the two sides.
  const iphdr *iph = (const iphdr *)icmp_skb->data;
  const tcphdr *th = (const tcphdr *)(icmp_skb->data + ip_hdr_len(iph));
  const icmphdr *icmph = (const icmphdr *)skb_transport_header(icmp_skb);
  const u8 type = icmph->type, code = icmph->code;

  sock *sk = __inet_lookup_established(&init_net, &tcp_hashinfo, rx_daddr(iph), th->dest, rx_saddr(iph), th->source,
                                       icmp_skb->input_ifindex);
  if (!sk) return;
  if (sk->sk_state == TCP_TIME_WAIT) {
    sock_gen_put(sk);
    return;
  }
  const u32 seq = be32_to_cpu(th->seq);
  if (sk->sk_state == TCP_NEW_SYN_RECV) {
    // These errors mean the SYN-ACK cannot reach the peer. Others, such as a port or protocol
    // unreachable, leave the request to its own timer.
    bool abort = type == ICMP_PARAMETERPROB || type == ICMP_TIME_EXCEEDED ||
                 (type == ICMP_DEST_UNREACH && (code == ICMP_NET_UNREACH || code == ICMP_HOST_UNREACH));
    tcp_req_err(sk, seq, abort);
    return;
  }

  {
    spin_lock_guard g(&sk->sk_lock.slock);
    inet_connection_sock *icsk = inet_csk(sk);
    tcp_sock *tp = tcp_sk(sk);
    request_sock *fastopen = tp->fastopen_rsk;
    int err;

    if (sk->sk_state == TCP_CLOSE) goto out;
    if (iph->ttl < inet_sk(sk)->min_ttl) goto out;
    {
      // The child of a pending fast open still has its SYN-ACK outstanding, so the range starts at
      // that segment's sequence number.
      u32 snd_una = fastopen ? tcp_rsk(fastopen)->snt_isn : tp->snd_una;
      // An error quoting a sequence outside what is in flight is forged or stale.
      if (sk->sk_state != TCP_LISTEN && !between(seq, snd_una, tp->snd_nxt)) goto out;
    }

    switch (type) {
      case ICMP_REDIRECT:
        if (dst_entry *dst = __sk_dst_check(sk, 0)) dst->ops->redirect(dst, sk, icmp_skb);
        goto out;
      case ICMP_SOURCE_QUENCH:
        goto out;
      case ICMP_PARAMETERPROB:
        err = EPROTO;
        break;
      case ICMP_DEST_UNREACH:
        // Keeps the index into `icmp_err_convert` inside the table.
        if (code > NR_ICMP_UNREACH) goto out;
        if (code == ICMP_FRAG_NEEDED) {
          if (sk->sk_state == TCP_LISTEN) goto out;
          tp->mtu_info = info;
          if (!sock_owned_by_user(sk)) {
            // The MSS may be changed only while no user owns the socket. Otherwise the bit defers
            // the work to `release_sock`, and testing it first means one extra reference is held
            // however many messages arrive meanwhile.
            tcp_v4_mtu_reduced(sk);
          } else if (!test_and_set_bit(TCP_MTU_REDUCED_DEFERRED, &tp->tsq_flags)) {
            // The release callback reduces the MSS and drops this reference.
            sock_hold(sk);
          }
          goto out;
        }
        err = icmp_err_convert[code].errno_value;
        if (code != ICMP_NET_UNREACH && code != ICMP_HOST_UNREACH) break;
        // A route that came back: undo one back-off of the head segment.
        if (seq != tp->snd_una || !icsk->icsk_retransmits || !icsk->icsk_backoff || fastopen) break;
        if (sock_owned_by_user(sk)) break;
        {
          skbuff *head = skb_peek(&sk->sk_write_queue);
          if (!head) break;
          icsk->icsk_backoff--;
          // With a base RTO of 20 ticks and a back-off lowered from 3 to 2, the RTO becomes 80. If
          // the head segment was sent 50 ticks ago, the timer is set to the remaining 30; if 80 or
          // more have passed, the segment is resent at once.
          u32 rto = tcp_rto_from_srtt(tp) << icsk->icsk_backoff;
          icsk->icsk_rto = rto < TCP_RTO_MAX ? rto : TCP_RTO_MAX;
          u32 elapsed = tcp_time_stamp() - tcp_skb_stamp(head)->ticks;
          u32 remaining = icsk->icsk_rto - (elapsed < icsk->icsk_rto ? elapsed : icsk->icsk_rto);
          if (remaining) {
            inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, remaining, TCP_RTO_MAX);
          } else {
            tcp_retransmit_timeout(sk);
          }
        }
        break;
      case ICMP_TIME_EXCEEDED:
        err = EHOSTUNREACH;
        break;
      default:
        goto out;
    }

    switch (sk->sk_state) {
      case TCP_SYN_SENT:
      case TCP_SYN_RECV:
        // A fast-open child whose request was accepted is a connection.
        if (fastopen && !fastopen->sk) break;
        // During the handshake the error ends the attempt. If the user holds the socket it cannot
        // be torn down here, so the error is only noted.
        if (!sock_owned_by_user(sk)) {
          sk->sk_err = err;
          sk->sk_error_report(sk);
          tcp_done(sk);
        } else {
          sk->sk_err_soft = err;
        }
        goto out;
    }
    // An established connection survives the error, as the path may recover. It is reported at
    // once only to a user who asked for that with `recverr`; otherwise it is kept as the soft
    // error.
    if (!sock_owned_by_user(sk) && inet_sk(sk)->recverr) {
      sk->sk_err = err;
      sk->sk_error_report(sk);
    } else {
      sk->sk_err_soft = err;
    }
  out:;
  }
  sock_put(sk);
}

// --- socket set-up and teardown -------------------------------------------------

int tcp_v4_sock_init(sock *sk) {
  tcp_init_sock(sk);
  inet_csk(sk)->icsk_af_ops = &ipv4_specific;
  return 0;
}

void tcp_v4_destroy_sock(sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  // The timers go first, since their handlers work on the queues emptied below.
  inet_csk_clear_xmit_timers(sk);
  tcp_ca_release(sk);

  while (skbuff *skb = __skb_dequeue(&sk->sk_write_queue)) sk_wmem_free_skb(sk, skb);
  sk_mem_reclaim(sk);
  // These three point into the write queue just emptied and would otherwise refer to freed
  // segments.
  sk->sk_send_head = nullptr;
  tp->lost_skb_hint = nullptr;
  tp->retransmit_skb_hint = nullptr;

  skb_queue_purge(&tp->out_of_order_queue);
  skb_queue_purge(&tp->ucopy.prequeue);
  tp->ucopy.memory = 0;

  if (inet_csk(sk)->icsk_bind_hash) inet_put_port(sk);

  tcp_free_fastopen_request(sk);
  kfree(tp->saved_syn);
  tp->saved_syn = nullptr;

  bh_guard g;
  tcp_sockets_allocated--;
}

// Tells whether a writer may queue more. With a limit of 16384, 10000 unsent bytes allow it and
// 16384 do not. The socket's own limit, if nonzero, takes the place of the system-wide one.
bool tcp_notsent_below_lowat(const sock *sk) {
  const tcp_sock *tp = tcp_sk(sk);
  u32 lowat = tp->notsent_lowat ? tp->notsent_lowat : (u32)sysctl_tcp_notsent_lowat;
  // Unsigned: the default of -1 never holds a write back.
  return tp->write_seq - tp->snd_nxt < lowat;
}

// --- the records ------------------------------------------------------------------

const inet_csk_af_ops ipv4_specific = {
    .queue_xmit = ip_queue_xmit,
    .send_check = tcp_v4_send_check,
    .rebuild_header = inet_sk_rebuild_header,
    .sk_rx_dst_set = inet_sk_rx_dst_set,
    .conn_request = tcp_v4_conn_request,
    .syn_recv_sock = tcp_v4_syn_recv_sock,
    .net_header_len = sizeof(iphdr),
    .net_frag_header_len = 0,
    .sockaddr_len = sizeof(sockaddr_in),
    .setsockopt = ip_setsockopt,
    .getsockopt = ip_getsockopt,
    .addr2sockaddr = inet_csk_addr2sockaddr,
    .bind_conflict = inet_csk_bind_conflict,
    .mtu_reduced = tcp_v4_mtu_reduced,
};

// The object size is that of `tcp_request_sock`, because `tcp_rsk` reads fields beyond the generic
// request.
request_sock_ops tcp_request_sock_ops = {
    .family = AF_INET,
    .obj_size = sizeof(tcp_request_sock),
    .slab = nullptr,
    .slab_name = nullptr,
    .rtx_syn_ack = tcp_rtx_synack,
    .send_ack = tcp_v4_request_send_ack,
    .send_reset = tcp_v4_send_reset_reply,
    .destructor = tcp_v4_reqsk_free_options,
    .syn_ack_timeout = tcp_syn_ack_timeout,
};

const tcp_request_sock_af_ops tcp_request_sock_ipv4_ops = {
    .mss_clamp = TCP_MSS_DEFAULT,
    .init_req = tcp_v4_request_init,
    .cookie_init_seq = syncookie_v4_sequence,
    .route_req = tcp_v4_route_request,
    .init_seq = tcp_v4_isn_of_segment,
    .send_synack = tcp_v4_send_synack,
};

// SLAB_DESTROY_BY_RCU lets a freed socket's memory become another TCP socket while a lockless
// lookup still reads it. A lookup must therefore compare the addresses and ports again once it
// holds a reference.
proto tcp_prot = {
    .close = tcp_close,
    .connect = tcp_v4_connect,
    .disconnect = tcp_disconnect,
    .accept = inet_csk_accept,
    .ioctl = tcp_ioctl,
    .init = tcp_v4_sock_init,
    .destroy = tcp_v4_destroy_sock,
    .shutdown = tcp_shutdown,
    .setsockopt = tcp_setsockopt,
    .getsockopt = tcp_getsockopt,
    .sendmsg = tcp_sendmsg,
    .recvmsg = tcp_recvmsg,
    .sendpage = tcp_sendpage,
    .bind = nullptr,
    .backlog_rcv = tcp_v4_do_rcv,
    .release_cb = tcp_release_cb,
    .hash = inet_hash,
    .unhash = inet_unhash,
    .rehash = nullptr,
    .get_port = inet_csk_get_port,
    .clear_sk = nullptr,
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
    .obj_size = sizeof(tcp_sock),
    .slab_flags = SLAB_DESTROY_BY_RCU,
    .orphan_count = &tcp_orphan_count,
    .rsk_prot = &tcp_request_sock_ops,
    .twsk_prot = &tcp_timewait_sock_ops,
    .h = &tcp_hashinfo,
    .owner = nullptr,
    .name = "TCP",
};

// NET_PROTO_NO_POLICY tells IP to leave the policy check to the protocol, which is why
// `tcp_v4_receive` calls `xfrm_policy_check` itself.
const net_protocol tcp_protocol = {
    .early_demux = tcp_v4_early_demux_lookup,
    .handler = tcp_v4_receive,
    .err_handler = tcp_v4_icmp_error,
    .flags = NET_PROTO_NO_POLICY | NET_PROTO_NETNS_OK | NET_PROTO_ICMP_STRICT,
};
