// What a listener does with a SYN: the flood check, the request it records
// (options, sequence numbers, ECN), the admission rules for unknown peers,
// and the SYN-ACK; and the parser of received TCP options that every
// segment with more than the aligned timestamp goes through.
#include <veska/ip_fib.h>
#include <veska/tcp_listen.h>
#include <veska/bug.h>
#include <veska/byteorder.h>
#include <veska/div64.h>
#include <veska/dst.h>
#include <veska/inet.h>
#include <veska/inet_connection_sock.h>
#include <veska/inet_timewait_sock.h>
#include <veska/ipv4_sysctl.h>
#include <veska/net_namespace.h>
#include <veska/prandom.h>
#include <veska/printk.h>
#include <veska/route.h>
#include <veska/sched_clock.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/tcp.h>
#include <veska/tcp_cong.h>
#include <veska/tcp_fastopen.h>
#include <veska/tcp_ipv4.h>
#include <veska/tcp_metrics.h>
#include <veska/tcp_output.h>


// Route features (the route's feature metric): ECN allowed by the route,
// and wanted by the route's congestion control.
constexpr u32 DST_FEATURE_ECN_MASK = DST_FEATURE_ECN_CA | 1u;

void tcp_fastopen_option_read(int len, const u8 *cookie, bool syn, tfo_cookie *foc, bool exp_opt) {
  if (!foc || !syn || len < 0 || (len & 1)) return;
  if (len >= TCP_FASTOPEN_COOKIE_MIN && len <= TCP_FASTOPEN_COOKIE_MAX)
    memcpy(foc->val, cookie, (size_t)len);
  else if (len != 0)
    len = -1;
  foc->len = (s8)len;
  foc->exp = exp_opt;
}

void tcp_parse_options(const skbuff *skb, tcp_rx_options *opt_rx, int estab, tfo_cookie *foc) {
  const tcphdr *th = tcp_hdr(skb);
  const u8 *ptr = (const u8 *)(th + 1);
  const bool syn = tcp_flag(th, TCPHDR_SYN);
  int length = (int)__tcp_hdrlen(th) - (int)sizeof(tcphdr);
  opt_rx->saw_tstamp = 0;
  while (length > 0) {
    const int opcode = *ptr++;
    if (opcode == TCPOPT_EOL) return;
    if (opcode == TCPOPT_NOP) {
      length--;
      continue;
    }
    // A kind with no room for its length byte, a silly length or one past
    // the header ends the walk; what came before stays.
    if (length < 2) return;
    const int opsize = *ptr++;
    if (opsize < 2 || opsize > length) return;
    switch (opcode) {
      case TCPOPT_MSS:
        if (opsize == TCPOLEN_MSS && syn && !estab) {
          u16 in_mss = get_unaligned_be16(ptr);
          if (in_mss) {
            if (opt_rx->user_mss && opt_rx->user_mss < in_mss) in_mss = opt_rx->user_mss;
            opt_rx->mss_clamp = in_mss;
          }
        }
        break;
      case TCPOPT_WINDOW:
        if (opsize == TCPOLEN_WINDOW && syn && !estab && sysctl_tcp_window_scaling) {
          u8 snd_wscale = *ptr;
          opt_rx->wscale_ok = 1;
          if (snd_wscale > TCP_MAX_WSCALE) {
            if (net_ratelimit())
              printk(KERN_INFO "TCP: %s: Illegal window scaling value %d >14 received\n", "tcp_parse_options",
                     snd_wscale);
            snd_wscale = TCP_MAX_WSCALE;
          }
          opt_rx->snd_wscale = snd_wscale & 0xf;
        }
        break;
      case TCPOPT_TIMESTAMP:
        if (opsize == TCPOLEN_TIMESTAMP && (estab ? opt_rx->tstamp_ok : sysctl_tcp_timestamps)) {
          opt_rx->saw_tstamp = 1;
          opt_rx->rcv_tsval = get_unaligned_be32(ptr);
          opt_rx->rcv_tsecr = get_unaligned_be32(ptr + 4);
        }
        break;
      case TCPOPT_SACK_PERM:
        if (opsize == TCPOLEN_SACK_PERM && syn && !estab && sysctl_tcp_sack) {
          opt_rx->sack_ok = TCP_SACK_SEEN;
          opt_rx->dsack = 0;
          opt_rx->num_sacks = 0;
        }
        break;
      case TCPOPT_SACK:
        // On receive the SACK state byte holds where the blocks start.
        if (opsize >= TCPOLEN_SACK_BASE + TCPOLEN_SACK_PERBLOCK &&
            !((opsize - TCPOLEN_SACK_BASE) % TCPOLEN_SACK_PERBLOCK) && opt_rx->sack_ok)
          TCP_SKB_CB(skb)->sacked = (u8)((ptr - 2) - (const u8 *)th);
        break;
      case TCPOPT_FASTOPEN:
        tcp_fastopen_option_read(opsize - TCPOLEN_FASTOPEN_BASE, ptr, syn, foc, false);
        break;
      case TCPOPT_EXP:
        // The experimental kind carries fast open behind a 16-bit magic.
        if (opsize >= TCPOLEN_EXP_FASTOPEN_BASE && get_unaligned_be16(ptr) == TCPOPT_FASTOPEN_MAGIC)
          tcp_fastopen_option_read(opsize - TCPOLEN_EXP_FASTOPEN_BASE, ptr + 2, syn, foc, true);
        break;
      default:
        break;
    }
    ptr += opsize - 2;
    length -= opsize;
  }
}

namespace {

constexpr int TCP_FASTOPEN_COOKIE_NONE = -1;

// The flood notice, once per listener; true when a cookie answers.
bool tcp_syn_flood_action(const sock *sk, const skbuff *skb, const char *proto, bool cookies_possible) {
  const char *msg = "Dropping request";
  bool want_cookie = false;
  if (sysctl_tcp_syncookies && cookies_possible) {
    msg = "Sending cookies";
    want_cookie = true;
  }
  request_sock_queue *queue = &inet_csk(sk)->icsk_accept_queue;
  if (!__atomic_load_n(&queue->synflood_warned, __ATOMIC_RELAXED) && sysctl_tcp_syncookies != 2 &&
      __atomic_exchange_n(&queue->synflood_warned, 1, __ATOMIC_RELAXED) == 0)
    printk(KERN_INFO "TCP: %s: Possible SYN flooding on port %d. %s.  Check SNMP counters.\n", proto,
           be16_to_cpu(tcp_hdr(skb)->dest), msg);
  return want_cookie;
}

u32 inet_request_mark(const sock *sk, const skbuff *skb) {
  if (!sk->sk_mark && init_net.ipv4.sysctl_tcp_fwmark_accept) return skb->mark;
  return sk->sk_mark;
}

void tcp_openreq_init(request_sock *req, const tcp_rx_options *rx_opt, skbuff *skb, const sock *sk) {
  inet_request_sock *ireq = inet_rsk(req);
  tcp_request_sock *treq = tcp_rsk(req);
  req->rsk_rcv_wnd = 0;
  req->cookie_ts = 0;
  treq->rcv_isn = TCP_SKB_CB(skb)->seq;
  treq->rcv_nxt = TCP_SKB_CB(skb)->seq + 1;
  treq->snt_synack_us = (u32)div_u64(local_clock(), 1000);
  treq->snt_synack_tick = tcp_time_stamp();
  treq->last_oow_ack_time = 0;
  req->mss = rx_opt->mss_clamp;
  req->ts_recent = rx_opt->saw_tstamp ? rx_opt->rcv_tsval : 0;
  ireq->tstamp_ok = rx_opt->tstamp_ok;
  ireq->sack_ok = rx_opt->sack_ok & 1;
  ireq->snd_wscale = rx_opt->snd_wscale;
  ireq->wscale_ok = rx_opt->wscale_ok;
  ireq->acked = 0;
  ireq->ecn_ok = 0;
  ireq->ir_rmt_port = tcp_hdr(skb)->source;
  ireq->ir_num = be16_to_cpu(tcp_hdr(skb)->dest);
  ireq->ir_mark = inet_request_mark(sk, skb);
  ireq->ir_iif = sk->sk_bound_dev_if;
}

bool tcp_ca_needs_ecn(const sock *sk) {
  const tcp_congestion_ops *ca = inet_csk(sk)->icsk_ca_ops;
  return ca && (ca->flags & TCP_CONG_NEEDS_ECN);
}

void tcp_ecn_create_request(request_sock *req, const skbuff *skb, const sock *listen_sk, const dst_entry *dst) {
  const tcphdr *th = tcp_hdr(skb);
  if (!tcp_flag(th, TCPHDR_ECE) || !tcp_flag(th, TCPHDR_CWR)) return;
  const bool not_ect = (TCP_SKB_CB(skb)->ip_dsfield & 3) == 0;
  const bool ecn_ok = init_net.ipv4.sysctl_tcp_ecn || dst_feature(dst, DST_FEATURE_ECN_MASK);
  if ((not_ect && ecn_ok) || tcp_ca_needs_ecn(listen_sk) || dst_feature(dst, DST_FEATURE_ECN_CA))
    inet_rsk(req)->ecn_ok = 1;
}

// Keeps a copy of the SYN's network and TCP headers behind a length word
// for a listener that asked for it.
void tcp_reqsk_record_syn(const sock *sk, request_sock *req, const skbuff *skb) {
  if (!tcp_sk(sk)->save_syn) return;
  const u32 len = (u32)(skb_network_header_len(skb) + tcp_hdrlen(skb));
  u32 *copy = (u32 *)kmalloc(len + sizeof(u32), GFP_ATOMIC);
  if (!copy) return;
  copy[0] = len;
  memcpy(&copy[1], skb_network_header(skb), len);
  req->saved_syn = copy;
}

}  // namespace

int tcp_conn_request(const request_sock_ops *rsk_ops, const tcp_request_sock_af_ops *af_ops, sock *sk,
                     skbuff *skb) {
  tcp_sock *tp = tcp_sk(sk);
  u32 isn = TCP_SKB_CB(skb)->tcp_tw_isn;
  tfo_cookie foc = {.val = {}, .len = TCP_FASTOPEN_COOKIE_NONE, .exp = 0};
  bool want_cookie = false;
  dst_entry *dst = nullptr;
  flowi_storage fl;
  tcp_rx_options tmp_opt;
  request_sock *req;
  sock *fastopen_sk = nullptr;

  // A full request queue (or cookies for everyone) answers with a cookie
  // or not at all; a SYN a time-wait socket handed over is exempt.
  if ((sysctl_tcp_syncookies == 2 || inet_csk_reqsk_queue_is_full(sk)) && !isn) {
    want_cookie = tcp_syn_flood_action(sk, skb, rsk_ops->slab_name, af_ops->cookie_init_seq != nullptr);
    if (!want_cookie) return 0;
  }
  // An accept queue that overflows while young requests still wait.
  if (sk_acceptq_is_full(sk) && inet_csk_reqsk_queue_young(sk) > 1) return 0;

  req = inet_reqsk_alloc(rsk_ops, sk, !want_cookie);
  if (!req) return 0;
  tcp_rsk(req)->af_specific = af_ops;

  memset(&tmp_opt, 0, sizeof(tmp_opt));
  tcp_clear_options(&tmp_opt);
  tmp_opt.mss_clamp = af_ops->mss_clamp;
  tmp_opt.user_mss = tp->rx_opt.user_mss;
  tcp_parse_options(skb, &tmp_opt, 0, want_cookie ? nullptr : &foc);
  // A cookie keeps options only inside a timestamp.
  if (want_cookie && !tmp_opt.saw_tstamp) tcp_clear_options(&tmp_opt);
  tmp_opt.tstamp_ok = tmp_opt.saw_tstamp;
  tcp_openreq_init(req, &tmp_opt, skb, sk);
  af_ops->init_req(req, sk, skb);

  if (!want_cookie && !isn) {
    if (tcp_death_row.sysctl_tw_recycle) {
      bool strict;
      dst = af_ops->route_req(sk, &fl.fl, req, &strict);
      if (dst && strict && !tcp_peer_is_proven(req, dst, true, tmp_opt.saw_tstamp))
        goto drop_and_release;
    } else if (!sysctl_tcp_syncookies &&
               sysctl_tcp_max_syn_backlog - inet_csk_reqsk_queue_len(sk) < (sysctl_tcp_max_syn_backlog >> 2) &&
               !tcp_peer_is_proven(req, dst, false, tmp_opt.saw_tstamp)) {
      // The last quarter of the queue is kept for peers known from
      // earlier connections.
      goto drop_and_release;
    }
    isn = af_ops->init_seq(skb);
  }
  if (!dst) {
    dst = af_ops->route_req(sk, &fl.fl, req, nullptr);
    if (!dst) goto drop_and_free;
  }

  tcp_ecn_create_request(req, skb, sk, dst);

  if (want_cookie) {
    if (tcp_time_stamp() - (u32)tp->rx_opt.ts_recent_stamp > 100) tp->rx_opt.ts_recent_stamp = (s32)tcp_time_stamp();
    isn = af_ops->cookie_init_seq(skb, &req->mss);
    req->cookie_ts = tmp_opt.tstamp_ok;
    if (!tmp_opt.tstamp_ok) inet_rsk(req)->ecn_ok = 0;
  }

  tcp_rsk(req)->snt_isn = isn;
  tcp_rsk(req)->txhash = prandom_u32();
  if (!tcp_rsk(req)->txhash) tcp_rsk(req)->txhash = 1;
  tcp_openreq_init_rwin(req, sk, dst);
  if (!want_cookie) {
    tcp_reqsk_record_syn(sk, req, skb);
    fastopen_sk = tcp_fastopen_accept_syn(sk, skb, req, &foc, dst);
  }
  if (fastopen_sk) {
    af_ops->send_synack(fastopen_sk, dst, &fl.fl, req, &foc, false);
    // Straight to the accept queue: its handshake ends on the child.
    inet_csk_reqsk_queue_add(sk, req, fastopen_sk);
    sk->sk_data_ready(sk);
    fastopen_sk->sk_lock.owned = 0;
    sock_put(fastopen_sk);
  } else {
    tcp_rsk(req)->tfo_listener = 0;
    if (!want_cookie) inet_csk_reqsk_queue_hash_add(sk, req, TCP_TIMEOUT_INIT);
    af_ops->send_synack(sk, dst, &fl.fl, req, &foc, !want_cookie);
    if (want_cookie) {
      // The cookie is the request's only trace.
      reqsk_free(req);
      return 0;
    }
  }
  reqsk_put(req);
  return 0;

drop_and_release:
  if (dst) dst_release(dst);
drop_and_free:
  reqsk_free(req);
  return 0;
}
