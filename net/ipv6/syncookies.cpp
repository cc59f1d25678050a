// SYN cookies over IPv6: the cookie of a SYN that an overflowing listener
// answers without a request, and the check that rebuilds the request and
// its child from the handshake's final ACK. The hash, the timestamp
// encoding and the child creation are the shared engine's.
//
//   cookie = H0 + client ISN + (count << 24) + ((H1(count) + index) & 0xffffff)
#include <veska/dst.h>
#include <veska/err.h>
#include <veska/inet_connection_sock.h>
#include <veska/inet_sock.h>
#include <veska/ip_fib.h>
#include <veska/ipv4_sysctl.h>
#include <veska/ipv6.h>
#include <veska/ipv6_sock.h>
#include <veska/jiffies.h>
#include <veska/net_namespace.h>
#include <veska/request_sock.h>
#include <veska/route.h>
#include <veska/skbuff.h>
#include <veska/string.h>
#include <veska/syncookies.h>
#include <veska/tcp.h>
#include <veska/tcp_ipv6.h>
#include <veska/tcp_listen.h>
#include <veska/tcp_output.h>

namespace {

u32 cookie6_count() { return (u32)(get_jiffies_64() / SYNCOOKIE_COUNT_TICKS); }

u32 h6(const ipv6hdr *iph, const tcphdr *th, u32 count, int c) {
  return syncookie_v6_hash(iph->saddr.s6_addr, iph->daddr.s6_addr, th->source.raw, th->dest.raw, count, c);
}

}  // namespace

u32 cookie6_sequence_at(const ipv6hdr *iph, const tcphdr *th, u16 *mssp, u32 count) {
  const u16 mss = *mssp;
  u32 index = 3;
  while (index && mss < SYNCOOKIE6_MSS_TABLE[index]) index--;
  *mssp = SYNCOOKIE6_MSS_TABLE[index];
  return h6(iph, th, 0, 0) + be32_to_cpu(th->seq) + (count << COOKIEBITS) + ((h6(iph, th, count, 1) + index) & COOKIEMASK);
}

int cookie6_check_at(const ipv6hdr *iph, const tcphdr *th, u32 cookie, u32 count) {
  const u32 seq = be32_to_cpu(th->seq) - 1;
  cookie -= h6(iph, th, 0, 0) + seq;
  u32 age = (count - (cookie >> COOKIEBITS)) & ((1u << (32 - COOKIEBITS)) - 1);
  if (age >= SYNCOOKIE_MAX_AGE) return 0;
  u32 index = (cookie - h6(iph, th, count - age, 1)) & COOKIEMASK;
  return index < 4 ? SYNCOOKIE6_MSS_TABLE[index] : 0;
}

u32 __cookie_v6_init_sequence(const ipv6hdr *iph, const tcphdr *th, u16 *mssp) {
  return cookie6_sequence_at(iph, th, mssp, cookie6_count());
}

u32 cookie6_init_sequence(const skbuff *skb, u16 *mssp) {
  return __cookie_v6_init_sequence(ipv6_hdr(skb), tcp_hdr(skb), mssp);
}

int __cookie_v6_check(const ipv6hdr *iph, const tcphdr *th, u32 cookie) {
  return cookie6_check_at(iph, th, cookie, cookie6_count());
}

sock *cookie6_check(sock *sk, skbuff *skb) {
  const tcphdr *th = tcp_hdr(skb);
  tcp_sock *tp = tcp_sk(sk);
  if (!sysctl_tcp_syncookies || !(th->flags & TCPHDR_ACK) || (th->flags & TCPHDR_RST)) return sk;
  // Only within two minutes of the last overflow is an ACK worth the hash.
  if (time_after(jiffies, (unsigned long)(u32)tp->rx_opt.ts_recent_stamp + SYNCOOKIE_OVERFLOW_WINDOW)) return sk;
  const u32 cookie = be32_to_cpu(th->ack_seq) - 1;
  const ipv6hdr *hdr = ipv6_hdr(skb);
  int mss = __cookie_v6_check(hdr, th, cookie);
  if (!mss) return sk;

  tcp_rx_options tcp_opt;
  memset(&tcp_opt, 0, sizeof(tcp_opt));
  tcp_parse_options(skb, &tcp_opt, 0, nullptr);
  if (!cookie_timestamp_decode(&tcp_opt)) return sk;

  request_sock *req = inet_reqsk_alloc(&tcp6_request_ops, sk, false);
  if (!req) return nullptr;
  inet_request_sock *ireq = inet_rsk(req);
  tcp_request_sock *treq = tcp_rsk(req);
  const ipv6_sock_info *np = inet6_sk(sk);
  treq->tfo_listener = 0;
  req->mss = (u16)mss;
  ireq->ir_rmt_port = th->source;
  ireq->ir_num = be16_to_cpu(th->dest);
  memcpy(req->req_common.sk_v6_daddr, &hdr->saddr, 16);
  memcpy(req->req_common.sk_v6_rcv_saddr, &hdr->daddr, 16);
  ireq->pktopts = nullptr;
  ireq->opt = nullptr;
  if (ipv6_opt_accepted(sk, skb, (const ip6_skb_cb *)TCP_SKB_CB(skb)->header.header_room) ||
      (np->rxopt & (RXOPT_RXINFO | RXOPT_RXOINFO | RXOPT_RXHLIM | RXOPT_RXOHLIM))) {
    skb_get(skb);
    ireq->pktopts = skb;
  }
  ireq->ir_iif = sk->sk_bound_dev_if;
  if (!sk->sk_bound_dev_if && ipv6_addr_linklocal(&hdr->saddr))
    ireq->ir_iif = ((const ip6_skb_cb *)TCP_SKB_CB(skb)->header.header_room)->iif;
  ireq->ir_mark = (!sk->sk_mark && init_net.ipv4.sysctl_tcp_fwmark_accept) ? skb->mark : sk->sk_mark;
  req->num_retrans = 0;
  ireq->snd_wscale = tcp_opt.snd_wscale;
  ireq->sack_ok = tcp_opt.sack_ok ? 1 : 0;
  ireq->wscale_ok = tcp_opt.wscale_ok;
  ireq->tstamp_ok = tcp_opt.saw_tstamp;
  req->ts_recent = tcp_opt.saw_tstamp ? tcp_opt.rcv_tsval : 0;
  treq->snt_synack_us = 0;
  treq->snt_synack_tick = 0;
  treq->rcv_isn = be32_to_cpu(th->seq) - 1;
  treq->snt_isn = cookie;

  flow6 fl6;
  dst_entry *dst = inet6_csk_route_req(sk, &fl6, req, IPPROTO_TCP);
  if (!dst) {
    reqsk_free(req);
    return nullptr;
  }
  req->rsk_window_clamp = tp->window_clamp ? tp->window_clamp : dst_metric(dst, RTAX_WINDOW);
  u8 rcv_wscale;
  tcp_select_initial_window(tcp_full_space(sk), req->mss, &req->rsk_rcv_wnd, &req->rsk_window_clamp,
                            ireq->wscale_ok, &rcv_wscale, dst_metric(dst, RTAX_INITRWND));
  ireq->rcv_wscale = rcv_wscale;
  ireq->ecn_ok = cookie_ecn_ok(&tcp_opt, &init_net, dst);
  return tcp_get_cookie_sock(sk, skb, req, dst);
}
