// Write scheduling: how much of the write queue, from its send head, goes
// out now. The congestion window, the peer's window, Nagle's rule and
// corking, the deferral of large offload buffers, the small-queue throttle
// and the path-MTU probe each may stop a pass; whatever stays queued goes
// on the next ACK, timer or send call.
//
// Segment counts: a buffer longer than one MSS stands for several segments
// on the wire; packets out and the SACK counters count segments, so every
// split or trim of a buffer that was already sent must keep them in step.
#include <veska/tcp_output.h>

#include <veska/bug.h>
#include <veska/checksum.h>
#include <veska/div64.h>
#include <veska/dst.h>
#include <veska/inet_connection_sock.h>
#include <veska/ipv4_sysctl.h>
#include <veska/net.h>
#include <veska/net_namespace.h>
#include <veska/netns_ipv4.h>
#include <veska/pagemap.h>
#include <veska/printk.h>
#include <veska/skbuff.h>
#include <veska/sock.h>
#include <veska/tcp.h>
#include <veska/tcp_cong.h>
#include <veska/tcp_recovery.h>

#include "tcp_output_internal.h"

// Its warnings name the output path they belong to.
#undef WARN_SOURCE_FILE
#define WARN_SOURCE_FILE "net/ipv4/tcp_output"

// ---------------------------------------------------------------------------
// Segment counts.

void tcp_segment_set_count(skbuff *skb, unsigned mss_now) {
  if (skb->len <= mss_now || skb->ip_summed == CHECKSUM_NONE) {
    // A buffer the device cannot checksum cannot be segmented by it either.
    tcp_skb_pcount_set(skb, 1);
    TCP_SKB_CB(skb)->tcp_gso_size = 0;
  } else {
    tcp_skb_pcount_set(skb, (int)((skb->len + mss_now - 1) / mss_now));
    TCP_SKB_CB(skb)->tcp_gso_size = (u16)mss_now;
  }
}

int tcp_segment_count(skbuff *skb, unsigned mss_now) {
  int segs = tcp_skb_pcount(skb);
  if (!segs || (segs > 1 && (unsigned)tcp_skb_mss(skb) != mss_now)) {
    tcp_segment_set_count(skb, mss_now);
    segs = tcp_skb_pcount(skb);
  }
  return segs;
}

static u32 highest_sack_seq(const tcp_sock *tp) {
  if (!tp->sacked_out) return tp->snd_una;
  if (!tp->highest_sack) return tp->snd_nxt;
  return TCP_SKB_CB(tp->highest_sack)->seq;
}

void tcp_segment_count_adjust(sock *sk, skbuff *skb, int decr) {
  tcp_sock *tp = tcp_sk(sk);
  u8 sacked = TCP_SKB_CB(skb)->sacked;
  tp->packets_out -= decr;
  if (sacked & TCPCB_SACKED_ACKED) tp->sacked_out -= decr;
  if (sacked & TCPCB_SACKED_RETRANS) tp->retrans_out -= decr;
  if (sacked & TCPCB_LOST) tp->lost_out -= decr;
  bool sack = tp->rx_opt.sack_ok & TCP_SACK_SEEN;
  // Without SACK the SACKed count stands for duplicate ACKs: it cannot
  // exceed what is left of the flight.
  if (!sack && decr > 0) tp->sacked_out -= (u32)decr < tp->sacked_out ? (u32)decr : tp->sacked_out;
  if (sack && tp->sacked_out && after(highest_sack_seq(tp), TCP_SKB_CB(skb)->seq)) tp->fackets_out -= decr;
  if (tp->lost_skb_hint && before(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(tp->lost_skb_hint)->seq) &&
      ((tp->rx_opt.sack_ok & TCP_FACK_ENABLED) || (sacked & TCPCB_SACKED_ACKED)))
    tp->lost_cnt_hint -= decr;
  WARN(tp->packets_out < tp->sacked_out + tp->lost_out, "left out %u exceeds packets out %u\n",
       tp->sacked_out + tp->lost_out, tp->packets_out);
}

void tcp_move_tx_timestamp(skbuff *skb, skbuff *skb2) {
  constexpr u8 any_tstamp = SKBTX_HW_TSTAMP | SKBTX_SW_TSTAMP | SKBTX_SCHED_TSTAMP | SKBTX_ACK_TSTAMP;
  skb_shared_block *sh = skb_shinfo(skb);
  if ((sh->tx_flags & any_tstamp) && !before(sh->ts_key, TCP_SKB_CB(skb2)->seq)) {
    skb_shared_block *sh2 = skb_shinfo(skb2);
    u8 flags = sh->tx_flags & any_tstamp;
    sh->tx_flags &= (u8)~flags;
    sh2->tx_flags |= flags;
    u32 key = sh->ts_key;
    sh->ts_key = sh2->ts_key;
    sh2->ts_key = key;
  }
}

static void insert_after(sock *sk, skbuff *skb, skbuff *buff) { __skb_insert(buff, skb, skb->next, &sk->sk_write_queue); }

// Makes a buffer's data private when a clone in flight still shares it.
static int unshare(skbuff *skb, gfp_t gfp) {
  if (!skb_cloned(skb)) return 0;
  return pskb_expand_head(skb, 0, 0, gfp) ? -12 : 0;
}

// Gives back a queued buffer's charge and frees it.
static void free_queued(sock *sk, skbuff *skb) {
  sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
  sk->sk_wmem_queued -= (int)skb->truesize;
  sk->sk_forward_alloc += (int)skb->truesize;
  __kfree_skb(skb);
}

// Charges a new buffer that takes over the bytes of `skb` from `len` on
// (true size moved with them) and its sequence range; PSH and FIN belong to
// the last byte, so only the new buffer keeps them.
static void hand_over_tail(sock *sk, skbuff *skb, skbuff *buff, u32 len, int moved_truesize) {
  sk->sk_wmem_queued += (int)buff->truesize;
  sk_mem_charge(sk, (int)buff->truesize);
  buff->truesize += moved_truesize;
  skb->truesize -= moved_truesize;
  tcp_segment_cb *old = TCP_SKB_CB(skb), *nb = TCP_SKB_CB(buff);
  nb->seq = old->seq + len;
  nb->end_seq = old->end_seq;
  old->end_seq = nb->seq;
  u8 flags = old->tcp_flags;
  old->tcp_flags = flags & (u8)~(TCPHDR_FIN | TCPHDR_PSH);
  nb->tcp_flags = flags;
}

int tcp_split_segment(sock *sk, skbuff *skb, u32 len, unsigned mss_now, gfp_t gfp) {
  tcp_sock *tp = tcp_sk(sk);
  if (len > skb->len) {
    WARN(1, "split at %u beyond a %u-byte buffer\n", len, skb->len);
    return -22;
  }
  int nsize = (int)skb_headlen(skb) - (int)len;
  if (nsize < 0) nsize = 0;
  if (unshare(skb, gfp)) return -12;
  skbuff *buff = tcp_alloc_send_buffer(sk, nsize, gfp, true);
  if (!buff) return -12;
  hand_over_tail(sk, skb, buff, len, (int)skb->len - (int)len - nsize);
  tcp_segment_cb *nb = TCP_SKB_CB(buff);
  nb->sacked = TCP_SKB_CB(skb)->sacked;

  if (!skb_shinfo(skb)->nr_frags && skb->ip_summed != CHECKSUM_PARTIAL) {
    u8 *to = skb_put(buff, (unsigned)nsize);
    memcpy(to, skb->data + len, (size_t)nsize);
    buff->csum = csum_partial(to, (u32)nsize, 0);
    skb_trim(skb, len);
    skb->csum = csum_block_sub(skb->csum, buff->csum, len);
  } else {
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb_split(skb, buff, len);
  }
  buff->ip_summed = skb->ip_summed;
  buff->timestamp = skb->timestamp;
  tcp_move_tx_timestamp(skb, buff);

  int old_factor = tcp_skb_pcount(skb);
  tcp_segment_set_count(skb, mss_now);
  tcp_segment_set_count(buff, mss_now);
  // Already sent: the counters counted the old factor.
  if (!before(tp->snd_nxt, nb->end_seq)) {
    int diff = old_factor - tcp_skb_pcount(skb) - tcp_skb_pcount(buff);
    if (diff) tcp_segment_count_adjust(sk, skb, diff);
  }
  insert_after(sk, skb, buff);
  return 0;
}

// A split of a buffer that holds all its data in page fragments: nothing
// to copy, only fragments to hand over.
static int quick_split(sock *sk, skbuff *skb, u32 len, unsigned mss_now, gfp_t gfp) {
  if (skb->len != skb->data_len) return tcp_split_segment(sk, skb, len, mss_now, gfp);
  skbuff *buff = tcp_alloc_send_buffer(sk, 0, gfp, true);
  if (!buff) return -12;
  hand_over_tail(sk, skb, buff, len, (int)(skb->len - len));
  TCP_SKB_CB(buff)->sacked = 0;  // never sent
  buff->ip_summed = skb->ip_summed = CHECKSUM_PARTIAL;
  skb_split(skb, buff, len);
  tcp_move_tx_timestamp(skb, buff);
  tcp_segment_set_count(skb, mss_now);
  tcp_segment_set_count(buff, mss_now);
  insert_after(sk, skb, buff);
  return 0;
}

void tcp_trim_front_bytes(skbuff *skb, int len) {
  int eat = len < (int)skb_headlen(skb) ? len : (int)skb_headlen(skb);
  if (eat) {
    __skb_pull(skb, (unsigned)eat);
    len -= eat;
    if (!len) return;
  }
  eat = len;
  int k = 0;
  skb_shared_block *sh = skb_shinfo(skb);
  for (int i = 0; i < sh->nr_frags; i++) {
    int size = (int)skb_frag_size(&sh->frags[i]);
    if (size <= eat) {
      put_page(sh->frags[i].page_ref);
      eat -= size;
    } else {
      sh->frags[k] = sh->frags[i];
      if (eat) {
        sh->frags[k].page_offset = (u16)(sh->frags[k].page_offset + eat);
        sh->frags[k].size = (u16)(sh->frags[k].size - eat);
        eat = 0;
      }
      k++;
    }
  }
  sh->nr_frags = (u8)k;
  skb->tail = skb->data;
  skb->data_len -= (u32)len;
  skb->len = skb->data_len;
}

int tcp_trim_acked_head(sock *sk, skbuff *skb, u32 len) {
  if (unshare(skb, gfp_atomic)) return -12;
  tcp_trim_front_bytes(skb, (int)len);
  TCP_SKB_CB(skb)->seq += len;
  skb->ip_summed = CHECKSUM_PARTIAL;
  skb->truesize -= len;
  sk->sk_wmem_queued -= (int)len;
  sk->sk_forward_alloc += (int)len;
  if (sk->sk_forward_alloc >= (1 << 21)) __sk_mem_reclaim(sk, 1 << 20);
  sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
  if (tcp_skb_pcount(skb) > 1) tcp_segment_set_count(skb, (unsigned)tcp_skb_mss(skb));
  return 0;
}

// ---------------------------------------------------------------------------
// The tests that gate a send.

bool tcp_nagle_holds(bool partial, const tcp_sock *tp, int nonagle) {
  if (!partial) return false;
  if (nonagle & TCP_NAGLE_CORK) return true;
  // One small segment at a time may be unacknowledged.
  return !nonagle && tp->packets_out && after(tp->snd_sml, tp->snd_una) && !after(tp->snd_sml, tp->snd_nxt);
}

static bool urgent_mode(const tcp_sock *tp) { return tp->snd_up != tp->snd_una; }

static bool nagle_passes(const tcp_sock *tp, const skbuff *skb, unsigned mss, int nonagle) {
  if (nonagle & TCP_NAGLE_PUSH) return true;
  if (urgent_mode(tp) || (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)) return true;
  return !tcp_nagle_holds(skb->len < mss, tp, nonagle);
}

static u32 cwnd_quota(const tcp_sock *tp, const skbuff *skb) {
  // A lone FIN may always go: it frees the peer sooner than waiting would.
  if ((TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN) && tcp_skb_pcount(skb) == 1) return 1;
  u32 in_flight = tcp_out_in_flight(tp), cwnd = tp->snd_cwnd;
  if (in_flight >= cwnd) return 0;
  u32 half = cwnd >> 1 ? cwnd >> 1 : 1;
  return half < cwnd - in_flight ? half : cwnd - in_flight;
}

static bool send_window_passes(const tcp_sock *tp, const skbuff *skb, unsigned mss) {
  u32 end = TCP_SKB_CB(skb)->end_seq;
  if (skb->len > mss) end = TCP_SKB_CB(skb)->seq + mss;
  return !after(end, tp->snd_una + tp->snd_wnd);
}

int tcp_send_head_allowed(sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  skbuff *skb = sk->sk_send_head;
  if (!skb) return 0;
  unsigned mss = tcp_effective_mss(sk);
  tcp_segment_count(skb, mss);
  if (!nagle_passes(tp, skb, mss, tcp_skb_is_last(sk, skb) ? tp->nonagle : TCP_NAGLE_PUSH)) return 0;
  u32 quota = cwnd_quota(tp, skb);
  if (quota && !send_window_passes(tp, skb, mss)) quota = 0;
  return (int)quota;
}

// Segments per buffer: enough for a millisecond of the pacing rate, at least
// the configured minimum, at most what the device takes.
static u32 autosize(const sock *sk, unsigned mss) {
  u32 bytes = sk->sk_pacing_rate >> 10;
  u32 gso_room = sk->sk_gso_max_size > MAX_TCP_HEADER + 1 ? sk->sk_gso_max_size - 1 - MAX_TCP_HEADER : 0;
  if (bytes > gso_room) bytes = gso_room;
  u32 segs = bytes / mss;
  if (segs < (u32)sysctl_tcp_min_tso_segs) segs = (u32)sysctl_tcp_min_tso_segs;
  if (segs > sk->sk_gso_max_segs) segs = sk->sk_gso_max_segs;
  // A socket whose route capabilities were never set up has no segment
  // limit yet; zero would make every large buffer a zero-length split.
  return segs ? segs : 1;
}

// Microseconds between two send stamps; the tick difference when the
// microsecond one cannot be trusted (wrapped, or too far apart).
static s32 stamp_age_us(const tcp_send_stamp *now, const tcp_send_stamp *then) {
  s32 us = (s32)(now->us - then->us);
  u32 ticks = now->ticks - then->ticks;
  if (us <= 0 || ticks >= 214747) us = (s32)(ticks * (1000000 / HZ));
  return us;
}

// Whether to hold a multi-segment buffer for a bigger send later.
static bool defer_large(sock *sk, skbuff *skb, bool *cwnd_limited, u32 max_segs) {
  tcp_sock *tp = tcp_sk(sk);
  const inet_connection_sock *icsk = inet_csk(sk);
  if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN) return false;
  if (icsk->icsk_ca_state >= TCP_CA_RECOVERY) return false;
  // Holding back is only worth it while the sender is busy.
  if ((s32)(tcp_time_stamp() - tp->lsndtime) > 0) return false;
  u32 in_flight = tcp_out_in_flight(tp);
  u32 send_win = tp->snd_una + tp->snd_wnd - TCP_SKB_CB(skb)->seq;
  u32 cong_win = (tp->snd_cwnd - in_flight) * tp->mss_cache;
  u32 limit = send_win < cong_win ? send_win : cong_win;
  if (limit >= max_segs * tp->mss_cache) return false;
  if (skb != tcp_write_queue_tail(sk) && limit >= skb->len) return false;
  if (sysctl_tcp_tso_win_divisor > 0) {
    u32 chunk = tp->snd_wnd < tp->snd_cwnd * tp->mss_cache ? tp->snd_wnd : tp->snd_cwnd * tp->mss_cache;
    if (limit >= chunk / (u32)sysctl_tcp_tso_win_divisor) return false;
  } else if (limit > 3 * tp->mss_cache) {
    return false;
  }
  // The next ACK is likely to come too late to be waited for.
  tcp_send_stamp now;
  now.us = (u32)div_u64(sched_clock(), 1000);
  now.ticks = tcp_time_stamp();
  skbuff *head = tcp_write_queue_head(sk);
  if (stamp_age_us(&now, tcp_skb_stamp(head)) < (s32)(tp->srtt_us >> 4)) return false;
  if (cong_win < send_win && cong_win <= skb->len) *cwnd_limited = true;
  return true;
}

static u32 split_point(const sock *sk, const skbuff *skb, unsigned mss, u32 max_segs, int nonagle) {
  const tcp_sock *tp = tcp_sk(sk);
  u32 window = tp->snd_una + tp->snd_wnd - TCP_SKB_CB(skb)->seq;
  u32 max_len = mss * max_segs;
  if (max_len <= window && skb != tcp_write_queue_tail(sk)) return max_len;
  u32 needed = skb->len < window ? skb->len : window;
  if (max_len <= needed) return max_len;
  u32 partial = needed % mss;
  // A partial tail is held by Nagle: send only the full segments.
  return tcp_nagle_holds(partial != 0, tp, nonagle) ? needed - partial : needed;
}

void tcp_advance_after_send(sock *sk, skbuff *skb) {
  tcp_sock *tp = tcp_sk(sk);
  const inet_connection_sock *icsk = inet_csk(sk);
  u32 prior_packets = tp->packets_out;
  sk->sk_send_head = tcp_write_queue_next(sk, skb);
  tp->snd_nxt = TCP_SKB_CB(skb)->end_seq;
  tp->packets_out += tcp_skb_pcount(skb);
  if (!prior_packets || icsk->icsk_pending == ICSK_TIME_EARLY_RETRANS || icsk->icsk_pending == ICSK_TIME_LOSS_PROBE)
    tcp_rto_rearm(sk);
}

// ---------------------------------------------------------------------------
// Path-MTU probing: one segment larger than the MSS, built from the data
// at the send head. 1: a probe was sent; 0: wait, the window must drain
// first; -1: no probe now.

static void mtu_reprobe_check(sock *sk) {
  inet_connection_sock *icsk = inet_csk(sk);
  tcp_sock *tp = tcp_sk(sk);
  net_namespace *net = &init_net;
  u32 interval = (u32)net->ipv4.sysctl_tcp_probe_interval * HZ;
  if ((s32)(tcp_time_stamp() - icsk->icsk_mtup.probe_timestamp) < (s32)interval) return;
  int mss = (int)tcp_effective_mss(sk);
  icsk->icsk_mtup.probe_size = 0;
  icsk->icsk_mtup.search_high = tp->rx_opt.mss_clamp + 20 + icsk->icsk_af_ops->net_header_len;
  icsk->icsk_mtup.search_low = tcp_mtu_from_mss(sk, mss);
  icsk->icsk_mtup.probe_timestamp = tcp_time_stamp();
}

static int mtu_probe(sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  inet_connection_sock *icsk = inet_csk(sk);
  if (!icsk->icsk_mtup.enabled || icsk->icsk_mtup.probe_size || icsk->icsk_ca_state != TCP_CA_OPEN ||
      tp->snd_cwnd < 11 || tp->rx_opt.num_sacks || tp->rx_opt.dsack)
    return -1;
  unsigned mss_now = tcp_effective_mss(sk);
  int probe_size = tcp_mss_from_mtu(sk, (icsk->icsk_mtup.search_high + icsk->icsk_mtup.search_low) >> 1);
  int size_needed = probe_size + (int)(tp->reordering + 1) * (int)tp->mss_cache;
  int interval = icsk->icsk_mtup.search_high - icsk->icsk_mtup.search_low;
  if (probe_size > tcp_mss_from_mtu(sk, icsk->icsk_mtup.search_high) ||
      interval < init_net.ipv4.sysctl_tcp_probe_threshold) {
    mtu_reprobe_check(sk);
    return -1;
  }
  if ((int)(tp->write_seq - tp->snd_nxt) < size_needed) return -1;
  if ((int)tp->snd_wnd < size_needed) return -1;
  if (after(tp->snd_nxt + (u32)size_needed, tp->snd_una + tp->snd_wnd)) return 0;
  if (tcp_out_in_flight(tp) + 2 > tp->snd_cwnd) return tcp_out_in_flight(tp) ? 0 : -1;

  skbuff *nskb = tcp_alloc_send_buffer(sk, probe_size, gfp_atomic, false);
  if (!nskb) return -1;
  sk->sk_wmem_queued += (int)nskb->truesize;
  sk_mem_charge(sk, (int)nskb->truesize);
  skbuff *skb = sk->sk_send_head;
  tcp_segment_cb *ncb = TCP_SKB_CB(nskb);
  ncb->seq = TCP_SKB_CB(skb)->seq;
  ncb->end_seq = TCP_SKB_CB(skb)->seq + (u32)probe_size;
  ncb->tcp_flags = TCPHDR_ACK;
  ncb->sacked = 0;
  nskb->csum = 0;
  nskb->ip_summed = skb->ip_summed;
  __skb_insert(nskb, skb->prev, skb, &sk->sk_write_queue);
  sk->sk_send_head = nskb;

  int len = 0;
  while (skb && len < probe_size) {
    skbuff *next = tcp_write_queue_next(sk, skb);
    int copy = (int)skb->len < probe_size - len ? (int)skb->len : probe_size - len;
    u8 *to = skb_put(nskb, (unsigned)copy);
    if (nskb->ip_summed) {
      if (skb_copy_bits(skb, 0, to, copy)) BUG();
    } else {
      nskb->csum = skb_copy_and_csum_bits(skb, 0, to, copy, nskb->csum);
    }
    if ((int)skb->len <= copy) {
      ncb->tcp_flags |= TCP_SKB_CB(skb)->tcp_flags;
      __skb_unlink(skb, &sk->sk_write_queue);
      free_queued(sk, skb);
    } else {
      ncb->tcp_flags |= TCP_SKB_CB(skb)->tcp_flags & (u8)~(TCPHDR_FIN | TCPHDR_PSH);
      if (!skb_shinfo(skb)->nr_frags) {
        skb_pull(skb, (unsigned)copy);
        if (skb->ip_summed != CHECKSUM_PARTIAL) skb->csum = csum_partial(skb->data, skb->len, 0);
      } else {
        tcp_trim_front_bytes(skb, copy);
        tcp_segment_set_count(skb, mss_now);
      }
      TCP_SKB_CB(skb)->seq += (u32)copy;
    }
    len += copy;
    skb = next;
  }
  tcp_skb_pcount_set(nskb, 1);
  ncb->tcp_gso_size = 0;

  // If the probe cannot go now it is resegmented like any other buffer.
  if (tcp_transmit_segment(sk, nskb, 1, gfp_atomic)) return -1;
  // The probe stands for about two segments of the window.
  tp->snd_cwnd--;
  tcp_advance_after_send(sk, nskb);
  icsk->icsk_mtup.probe_size = tcp_mtu_from_mss(sk, (int)nskb->len);
  tp->mtu_probe.probe_seq_start = ncb->seq;
  tp->mtu_probe.probe_seq_end = ncb->end_seq;
  return 1;
}

// ---------------------------------------------------------------------------
// Congestion-window validation: a sender that does not use its window
// (application- or receiver-limited) lets it decay instead of keeping a
// window it never proved the path can carry.

static bool in_cwnd_reduction(const sock *sk) {
  return (1u << inet_csk(sk)->icsk_ca_state) & ((1u << TCP_CA_CWR) | (1u << TCP_CA_RECOVERY));
}

static u32 initial_cwnd(const tcp_sock *tp, const dst_entry *dst) {
  return tcp_initial_cwnd(tp, dst);
}

static u32 current_ssthresh(const sock *sk) {
  return tcp_current_ssthresh(sk);
}

static void cwnd_application_limited(sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  if (inet_csk(sk)->icsk_ca_state == TCP_CA_OPEN && sk->sk_socket &&
      !(sk->sk_socket->flags & (1ul << SOCK_NOSPACE))) {
    u32 init_win = initial_cwnd(tp, sk->sk_dst_cache);
    u32 win_used = tp->snd_cwnd_used > init_win ? tp->snd_cwnd_used : init_win;
    if (win_used < tp->snd_cwnd) {
      tp->snd_ssthresh = current_ssthresh(sk);
      tp->snd_cwnd = (tp->snd_cwnd + win_used) >> 1;
    }
    tp->snd_cwnd_used = 0;
  }
  tp->snd_cwnd_stamp = tcp_time_stamp();
}

static void cwnd_validate(sock *sk, bool is_cwnd_limited) {
  tcp_sock *tp = tcp_sk(sk);
  if (!before(tp->snd_una, tp->max_packets_seq) || tp->packets_out > tp->max_packets_out) {
    tp->max_packets_out = tp->packets_out;
    tp->max_packets_seq = tp->snd_nxt;
    tp->is_cwnd_limited = is_cwnd_limited;
  }
  bool limited = tp->snd_cwnd < tp->snd_ssthresh ? tp->snd_cwnd < 2 * tp->max_packets_out : tp->is_cwnd_limited;
  if (limited) {
    tp->snd_cwnd_used = 0;
    tp->snd_cwnd_stamp = tcp_time_stamp();
    return;
  }
  if (tp->packets_out > tp->snd_cwnd_used) tp->snd_cwnd_used = tp->packets_out;
  if (sysctl_tcp_slow_start_after_idle && (s32)(tcp_time_stamp() - tp->snd_cwnd_stamp) >= (s32)inet_csk(sk)->icsk_rto)
    cwnd_application_limited(sk);
}

void tcp_restart_cwnd_after_idle(sock *sk, s32 idle) {
  tcp_sock *tp = tcp_sk(sk);
  u32 restart = initial_cwnd(tp, sk->sk_dst_cache);
  u32 cwnd = tp->snd_cwnd;
  tcp_ca_event_raise(sk, CA_EVENT_CWND_RESTART);
  tp->snd_ssthresh = current_ssthresh(sk);
  if (restart > cwnd) restart = cwnd;
  // Halve once per retransmission timeout the connection sat idle.
  while ((idle -= (s32)inet_csk(sk)->icsk_rto) > 0 && cwnd > restart) cwnd >>= 1;
  tp->snd_cwnd = cwnd > restart ? cwnd : restart;
  tp->snd_cwnd_stamp = tcp_time_stamp();
  tp->snd_cwnd_used = 0;
}

// ---------------------------------------------------------------------------
// The scheduler.

bool tcp_send_queued(sock *sk, unsigned mss_now, int nonagle, int push_one, gfp_t gfp) {
  tcp_sock *tp = tcp_sk(sk);
  u32 sent_pkts = 0;
  bool is_cwnd_limited = false;

  if (!push_one) {
    int result = mtu_probe(sk);
    if (!result) return false;
    if (result > 0) sent_pkts = 1;
  }
  u32 max_segs = autosize(sk, mss_now);
  skbuff *skb;
  while ((skb = sk->sk_send_head)) {
    int segs = tcp_segment_count(skb, mss_now);
    BUG_ON(!segs);
    if (tp->repair && tp->repair_queue == TCP_SEND_QUEUE) {
      // Restored data counts as sent without going on the wire.
      tcp_skb_stamp_now(skb);
    } else {
      u32 quota = cwnd_quota(tp, skb);
      if (!quota) {
        is_cwnd_limited = true;
        if (push_one == 2)
          quota = 1;  // a loss probe goes beyond the window
        else
          break;
      }
      if (!send_window_passes(tp, skb, mss_now)) break;
      if (segs == 1) {
        if (!nagle_passes(tp, skb, mss_now, tcp_skb_is_last(sk, skb) ? nonagle : TCP_NAGLE_PUSH)) break;
      } else if (!push_one && defer_large(sk, skb, &is_cwnd_limited, max_segs)) {
        break;
      }
      u32 limit = mss_now;
      if (segs > 1 && !urgent_mode(tp)) limit = split_point(sk, skb, mss_now, quota < max_segs ? quota : max_segs, nonagle);
      if (skb->len > limit && quick_split(sk, skb, limit, mss_now, gfp)) break;

      // The small-queue throttle: a socket keeps at most this much in the
      // device queues; the transmit destructor resumes it.
      u32 tsq = 2 * skb->truesize;
      if (tsq < (sk->sk_pacing_rate >> 10)) tsq = sk->sk_pacing_rate >> 10;
      if (tsq > (u32)sysctl_tcp_limit_output_bytes) tsq = (u32)sysctl_tcp_limit_output_bytes;
      if (sk_wmem_alloc_get(sk) > (int)tsq) {
        __atomic_fetch_or(&tp->tsq_flags, 1ul << TSQ_THROTTLED, __ATOMIC_SEQ_CST);
        // The destructor may have run between the test and the bit.
        if (sk_wmem_alloc_get(sk) > (int)tsq) break;
      }
      if (tcp_transmit_segment(sk, skb, 1, gfp)) break;
    }
    tcp_advance_after_send(sk, skb);
    if (skb->len < (u32)tcp_skb_pcount(skb) * mss_now) tp->snd_sml = TCP_SKB_CB(skb)->end_seq;
    sent_pkts += (u32)tcp_skb_pcount(skb);
    if (push_one) break;
  }

  if (!sent_pkts) return !tp->packets_out && sk->sk_send_head;
  if (in_cwnd_reduction(sk)) tp->prr_out += sent_pkts;
  if (push_one != 2) tcp_loss_probe_arm(sk);
  is_cwnd_limited |= tcp_out_in_flight(tp) >= tp->snd_cwnd;
  cwnd_validate(sk, is_cwnd_limited);
  return false;
}

void tcp_push_queued(sock *sk, unsigned mss_now, int nonagle) {
  if (sk->sk_state == TCP_CLOSE) return;
  if (!tcp_send_queued(sk, mss_now, nonagle, 0, gfp_atomic | (sk->sk_allocation & gfp_memalloc))) return;
  // Nothing out and nothing could go: only a zero-window probe will learn
  // when the peer opens its window again.
  tcp_sock *tp = tcp_sk(sk);
  inet_connection_sock *icsk = inet_csk(sk);
  if (!tp->packets_out && !icsk->icsk_pending)
    tcp_arm_write_timer(sk, ICSK_TIME_PROBE0, icsk->icsk_rto > TCP_RTO_MIN ? icsk->icsk_rto : TCP_RTO_MIN);
}

void tcp_push_single(sock *sk, unsigned mss_now) {
  skbuff *skb = sk->sk_send_head;
  BUG_ON(!skb || skb->len < mss_now);
  tcp_send_queued(sk, mss_now, TCP_NAGLE_PUSH, 1, sk->sk_allocation);
}
