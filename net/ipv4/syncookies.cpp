// SYN cookies: see syncookies.h. The cookie is
//   H0 + the client's sequence + (count << 24) + ((H1(count) + class) & 0xffffff)
// with H0 and H1 keyed SHA-1 compressions of the address pair and ports;
// the top 8 bits carry the minute count, the low 24 the MSS class.
#include <veska/cryptohash.h>
#include <veska/dst.h>
#include <veska/err.h>
#include <veska/inet_connection_sock.h>
#include <veska/inet_sock.h>
#include <veska/ip.h>
#include <veska/ip_fib.h>
#include <veska/ip_options.h>
#include <veska/ipv4_sysctl.h>
#include <veska/jiffies.h>
#include <veska/net_namespace.h>
#include <veska/once.h>
#include <veska/random.h>
#include <veska/request_sock.h>
#include <veska/route.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/syncookies.h>
#include <veska/tcp.h>
#include <veska/tcp_ipv4.h>
#include <veska/tcp_listen.h>
#include <veska/tcp_output.h>

namespace {

constexpr unsigned SECRET_WORDS = 17;

// Never shown anywhere; drawn at the first use of each family's hash.
u32 syncookie_secret[2][SECRET_WORDS];
u32 syncookie6_secret[2][SECRET_WORDS];

// The block, the hash state and SHA-1's work area (one processor).
u32 cookie_scratch[16 + SHA_DIGEST_WORDS + SHA_WORKSPACE_WORDS];

void fill_secret(u32 *s, int n) { get_random_bytes(s, n); }

u32 cookie_time() { return (u32)(get_jiffies_64() / SYNCOOKIE_COUNT_TICKS); }

u32 cookie_hash(u32 saddr, u32 daddr, u16 sport, u16 dport, u32 count, int c) {
  DO_ONCE(fill_secret, &syncookie_secret[0][0], (int)sizeof(syncookie_secret));
  u32 *tmp = cookie_scratch;
  // Words 4-15 of the block are the secret's first twelve, and the state
  // starts from its last five.
  __builtin_memcpy(tmp + 4, syncookie_secret[c], sizeof(syncookie_secret[c]));
  tmp[0] = saddr;
  tmp[1] = daddr;
  tmp[2] = ((u32)sport << 16) + dport;
  tmp[3] = count;
  sha_transform(tmp + 16, tmp, tmp + 16 + SHA_DIGEST_WORDS);
  return tmp[17];
}

u32 secure_syn_cookie(u32 saddr, u32 daddr, u16 sport, u16 dport, u32 sseq, u32 data) {
  u32 count = cookie_time();
  return cookie_hash(saddr, daddr, sport, dport, 0, 0) + sseq + (count << COOKIEBITS) +
         ((cookie_hash(saddr, daddr, sport, dport, count, 1) + data) & COOKIEMASK);
}

// The class, or ~0 for a stale or forged cookie.
u32 check_syn_cookie(u32 cookie, u32 saddr, u32 daddr, u16 sport, u16 dport, u32 sseq) {
  u32 count = cookie_time();
  cookie -= cookie_hash(saddr, daddr, sport, dport, 0, 0) + sseq;
  u32 diff = (count - (cookie >> COOKIEBITS)) & (0xffffffffu >> COOKIEBITS);
  if (diff >= SYNCOOKIE_MAX_AGE) return 0xffffffffu;
  return (cookie - cookie_hash(saddr, daddr, sport, dport, count - diff, 1)) & COOKIEMASK;
}

}  // namespace

u32 syncookie_v4_hash(u32 saddr, u32 daddr, u16 sport, u16 dport, u32 count, int c) {
  return cookie_hash(saddr, daddr, sport, dport, count, c);
}

u32 syncookie_v6_hash(const u8 *saddr, const u8 *daddr, u16 sport, u16 dport, u32 count, int c) {
  DO_ONCE(fill_secret, &syncookie6_secret[0][0], (int)sizeof(syncookie6_secret));
  u32 *tmp = cookie_scratch;
  // Only the first 11 words of an IPv6 secret are used: 6 in the block,
  // 5 for the state. Fixed sizes, copied in line: each SYN answered with a
  // cookie hashes twice.
  __builtin_memcpy(tmp + 10, syncookie6_secret[c], 11 * sizeof(u32));
  __builtin_memcpy(tmp, saddr, 16);
  __builtin_memcpy(tmp + 4, daddr, 16);
  tmp[8] = ((u32)sport << 16) + dport;
  tmp[9] = count;
  sha_transform(tmp + 16, tmp, tmp + 16 + SHA_DIGEST_WORDS);
  return tmp[17];
}

u32 __cookie_v4_init_sequence(const iphdr *iph, const tcphdr *th, u16 *mssp) {
  const u16 mss = *mssp;
  u32 mssind = 3;
  while (mssind && mss < SYNCOOKIE_MSS_TABLE[mssind]) mssind--;
  *mssp = SYNCOOKIE_MSS_TABLE[mssind];
  return secure_syn_cookie(iph->saddr.raw, iph->daddr.raw, th->source.raw, th->dest.raw, be32_to_cpu(th->seq), mssind);
}

u32 syncookie_v4_sequence(const skbuff *skb, u16 *mssp) { return __cookie_v4_init_sequence(ip_hdr(skb), tcp_hdr(skb), mssp); }

int __cookie_v4_check(const iphdr *iph, const tcphdr *th, u32 cookie) {
  u32 seq = be32_to_cpu(th->seq) - 1;
  u32 mssind = check_syn_cookie(cookie, iph->saddr.raw, iph->daddr.raw, th->source.raw, th->dest.raw, seq);
  return mssind < 4 ? SYNCOOKIE_MSS_TABLE[mssind] : 0;
}

u32 syncookie_timestamp_encode(const request_sock *req) {
  const inet_request_sock *ireq = inet_rsk(req);
  u32 ts_now = tcp_time_stamp();
  u32 options = ireq->wscale_ok ? ireq->snd_wscale : TS_OPT_WSCALE_MASK;
  if (ireq->sack_ok) options |= TS_OPT_SACK;
  if (ireq->ecn_ok) options |= TS_OPT_ECN;
  u32 ts = (ts_now & ~((1u << TS_OPT_BITS) - 1)) | options;
  if (ts > ts_now) {
    // The options made it later than now: one step back.
    ts >>= TS_OPT_BITS;
    ts--;
    ts <<= TS_OPT_BITS;
    ts |= options;
  }
  return ts;
}

bool cookie_timestamp_decode(tcp_rx_options *opt) {
  u32 options = opt->rcv_tsecr;
  if (!opt->saw_tstamp) {
    tcp_clear_options(opt);
    return true;
  }
  if (!sysctl_tcp_timestamps) return false;
  opt->sack_ok = (options & TS_OPT_SACK) ? TCP_SACK_SEEN : 0;
  if (opt->sack_ok && !sysctl_tcp_sack) return false;
  if ((options & TS_OPT_WSCALE_MASK) == TS_OPT_WSCALE_MASK) return true;  // no window scaling
  opt->wscale_ok = 1;
  opt->snd_wscale = options & TS_OPT_WSCALE_MASK;
  return sysctl_tcp_window_scaling != 0;
}

bool cookie_ecn_ok(const tcp_rx_options *opt, const net_namespace *net, const dst_entry *dst) {
  if (!(opt->rcv_tsecr & TS_OPT_ECN)) return false;
  if (net->ipv4.sysctl_tcp_ecn) return true;
  return dst_feature(dst, RTAX_FEATURE_ECN);
}

sock *tcp_get_cookie_sock(sock *sk, skbuff *skb, request_sock *req, dst_entry *dst) {
  bool own_req;
  sock *child = inet_csk(sk)->icsk_af_ops->syn_recv_sock(sk, skb, req, dst, nullptr, &own_req);
  if (child) {
    __atomic_store_n(&req->rsk_refcnt, 1, __ATOMIC_RELAXED);
    inet_csk_reqsk_queue_add(sk, req, child);
  } else {
    reqsk_free(req);
  }
  return child;
}

sock *syncookie_v4_check(sock *sk, skbuff *skb) {
  const tcphdr *th = tcp_hdr(skb);
  tcp_sock *tp = tcp_sk(sk);
  if (!sysctl_tcp_syncookies || !(th->flags & TCPHDR_ACK) || (th->flags & TCPHDR_RST)) return sk;
  // Only within two minutes of the last overflow is an ACK worth the hash.
  if (time_after(jiffies, (unsigned long)(u32)tp->rx_opt.ts_recent_stamp + SYNCOOKIE_OVERFLOW_WINDOW)) return sk;
  u32 cookie = be32_to_cpu(th->ack_seq) - 1;
  int mss = __cookie_v4_check(ip_hdr(skb), th, cookie);
  if (!mss) return sk;

  tcp_rx_options tcp_opt;
  memset(&tcp_opt, 0, sizeof(tcp_opt));
  tcp_parse_options(skb, &tcp_opt, 0, nullptr);
  if (!cookie_timestamp_decode(&tcp_opt)) return sk;

  request_sock *req = inet_reqsk_alloc(&tcp_request_sock_ops, sk, false);
  if (!req) return nullptr;
  inet_request_sock *ireq = inet_rsk(req);
  tcp_request_sock *treq = tcp_rsk(req);
  const iphdr *iph = ip_hdr(skb);
  treq->rcv_isn = be32_to_cpu(th->seq) - 1;
  treq->snt_isn = cookie;
  req->mss = (u16)mss;
  ireq->ir_num = be16_to_cpu(th->dest);
  ireq->ir_rmt_port = th->source;
  ireq->ir_loc_addr = iph->daddr;
  ireq->ir_rmt_addr = iph->saddr;
  ireq->ir_mark = (!sk->sk_mark && (&init_net)->ipv4.sysctl_tcp_fwmark_accept) ? skb->mark : sk->sk_mark;
  ireq->snd_wscale = tcp_opt.snd_wscale;
  ireq->sack_ok = tcp_opt.sack_ok ? 1 : 0;
  ireq->wscale_ok = tcp_opt.wscale_ok;
  ireq->tstamp_ok = tcp_opt.saw_tstamp;
  req->ts_recent = tcp_opt.saw_tstamp ? tcp_opt.rcv_tsval : 0;
  treq->snt_synack_us = 0;
  treq->snt_synack_tick = 0;
  treq->tfo_listener = 0;
  ireq->ir_iif = sk->sk_bound_dev_if;

  // The SYN's options were not kept: the ACK is hoped to carry them again.
  const ip_options_info *opt = &TCP_SKB_IP_PARAMS(skb)->opt;
  if (opt->optlen) {
    auto *dopt = (ip_options_rcu *)kmalloc(sizeof(ip_options_rcu) + opt->optlen + 24, GFP_ATOMIC);
    if (!dopt) {
      reqsk_free(req);
      return nullptr;
    }
    memset(dopt, 0, sizeof(*dopt));
    if (ip_options_build_reply(&dopt->opt, skb, opt)) {
      kfree(dopt);
      reqsk_free(req);
      return nullptr;
    }
    ireq->opt = &dopt->opt;
  }
  req->num_retrans = 0;

  const inet_sock *inet = inet_sk(sk);
  flow4 fl4 = {};
  fl4.flowi4_oif = ireq->ir_iif;
  fl4.flowi4_mark = ireq->ir_mark;
  fl4.flowi4_tos = (u8)(RT_TOS(inet->tos) | (sock_flag(sk, SOCK_LOCALROUTE) ? RTO_ONLINK : 0));
  fl4.flowi4_scope = 0;
  fl4.flowi4_proto = 6;
  fl4.flowi4_flags = (inet->transparent || inet->hdrincl) ? FLOWI_FLAG_ANYSRC : 0;
  fl4.daddr = (ireq->opt && ireq->opt->srr) ? ireq->opt->faddr : ireq->ir_rmt_addr;
  fl4.saddr = ireq->ir_loc_addr;
  fl4.fl4_sport = th->dest;
  fl4.fl4_dport = th->source;
  ip_dst *rt = ip_route_output_flow((&init_net), &fl4, sk);
  if (IS_ERR(rt)) {
    reqsk_free(req);
    return nullptr;
  }

  // What the SYN-ACK offered, made again.
  req->rsk_window_clamp = tp->window_clamp ? tp->window_clamp : dst_metric(&rt->dst, RTAX_WINDOW);
  u8 rcv_wscale;
  tcp_select_initial_window(tcp_full_space(sk), req->mss, &req->rsk_rcv_wnd, &req->rsk_window_clamp,
                            ireq->wscale_ok, &rcv_wscale, dst_metric(&rt->dst, RTAX_INITRWND));
  ireq->rcv_wscale = rcv_wscale;
  ireq->ecn_ok = cookie_ecn_ok(&tcp_opt, (&init_net), &rt->dst);

  sock *child = tcp_get_cookie_sock(sk, skb, req, &rt->dst);
  if (child) inet_sk(child)->cork.fl = fl4;
  return child;
}
