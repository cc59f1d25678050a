// Retransmission output: one write-queue buffer sent again, the walk that
// resends every segment marked lost (and, in recovery, the unSACKed ones
// ahead of them), and the tail-loss probe sent instead of waiting for a
// retransmission timeout when the end of a flight may have been lost.
#include <veska/tcp_output.h>

#include <veska/bug.h>
#include <veska/checksum.h>
#include <veska/inet_connection_sock.h>
#include <veska/ipv4_sysctl.h>
#include <veska/jiffies.h>
#include <veska/net_namespace.h>
#include <veska/netns_ipv4.h>
#include <veska/printk.h>
#include <veska/skbuff.h>
#include <veska/sock.h>
#include <veska/string.h>
#include <veska/tcp.h>
#include <veska/tcp_cong.h>

#include "tcp_output_internal.h"

// Its warnings name the output path they belong to.
#undef WARN_SOURCE_FILE
#define WARN_SOURCE_FILE "net/ipv4/tcp_output"

// The clone made by the buffer's last transmission has not left the host
// yet: sending another copy now would only queue behind it.
static bool still_in_host_queue(const sock *sk, const skbuff *skb) {
  if (skb->fclone_state != SKB_FCLONE_ORIG) return false;
  const skb_fclone_pair *pair = (const skb_fclone_pair *)skb;
  return __atomic_load_n(&pair->fclone_refs, __ATOMIC_RELAXED) > 1 && pair->skb2.sk == sk;
}

static bool can_collapse(const sock *sk, const skbuff *skb) {
  return tcp_skb_pcount(skb) <= 1 && skb_shinfo(skb)->nr_frags == 0 && !skb_cloned(skb) &&
         skb != sk->sk_send_head && !(TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED);
}

// Appends the buffer after `skb` to it and frees that one.
static void collapse_next(sock *sk, skbuff *skb) {
  tcp_sock *tp = tcp_sk(sk);
  skbuff *next = tcp_write_queue_next(sk, skb);
  u32 skb_size = skb->len, next_size = next->len;
  if (tp->sacked_out && next == tp->highest_sack) tp->highest_sack = skb;
  __skb_unlink(next, &sk->sk_write_queue);
  memcpy(skb_put(skb, next_size), next->data, next_size);
  if (next->ip_summed == CHECKSUM_PARTIAL) skb->ip_summed = CHECKSUM_PARTIAL;
  if (skb->ip_summed != CHECKSUM_PARTIAL) skb->csum = csum_block_add(skb->csum, next->csum, skb_size);
  TCP_SKB_CB(skb)->end_seq = TCP_SKB_CB(next)->end_seq;
  TCP_SKB_CB(skb)->tcp_flags |= TCP_SKB_CB(next)->tcp_flags;
  TCP_SKB_CB(skb)->sacked |= TCP_SKB_CB(next)->sacked & TCPCB_EVER_RETRANS;
  // The queue changed under the hints.
  tp->lost_skb_hint = nullptr;
  if (next == tp->retransmit_skb_hint) tp->retransmit_skb_hint = skb;
  tcp_segment_count_adjust(sk, next, tcp_skb_pcount(next));
  sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
  sk->sk_wmem_queued -= (int)next->truesize;
  sk->sk_forward_alloc += (int)next->truesize;
  __kfree_skb(next);
}

// Small buffers sent one by one are resent as one segment where they fit.
static void try_collapse(sock *sk, skbuff *to, int space) {
  tcp_sock *tp = tcp_sk(sk);
  if (!sysctl_tcp_retrans_collapse) return;
  if (TCP_SKB_CB(to)->tcp_flags & TCPHDR_SYN) return;
  bool first = true;
  for (skbuff *skb = to, *next; skb; skb = next) {
    next = tcp_write_queue_next(sk, skb);
    if (!can_collapse(sk, skb)) break;
    space -= (int)skb->len;
    if (first) {
      first = false;
      continue;
    }
    if (space < 0) break;
    if ((int)skb->len > skb_availroom(to)) break;
    if (after(TCP_SKB_CB(skb)->end_seq, tp->snd_una + tp->snd_wnd)) break;
    collapse_next(sk, to);
  }
}

int tcp_resend_segment(sock *sk, skbuff *skb) {
  tcp_sock *tp = tcp_sk(sk);
  inet_connection_sock *icsk = inet_csk(sk);
  // A probe in flight is inconclusive once anything is resent.
  icsk->icsk_mtup.probe_size = 0;

  // Keep a quarter for copies the path may make (fragments, tunnels).
  int queued = sk->sk_wmem_queued + (sk->sk_wmem_queued >> 2);
  if (__atomic_load_n(&sk->sk_wmem_alloc, __ATOMIC_RELAXED) > (queued < sk->sk_sndbuf ? queued : sk->sk_sndbuf))
    return -11;
  if (still_in_host_queue(sk, skb)) return -16;

  if (before(TCP_SKB_CB(skb)->seq, tp->snd_una)) {
    BUG_ON(!after(TCP_SKB_CB(skb)->end_seq, tp->snd_una));
    if (tcp_trim_acked_head(sk, skb, tp->snd_una - TCP_SKB_CB(skb)->seq)) return -12;
  }
  if (icsk->icsk_af_ops->rebuild_header(sk)) return -148;

  unsigned cur_mss = tcp_effective_mss(sk);
  // Beyond a shrunk window nothing is resent, except at SND.UNA: that
  // segment then probes the zero window.
  if (!before(TCP_SKB_CB(skb)->seq, tp->snd_una + tp->snd_wnd) && TCP_SKB_CB(skb)->seq != tp->snd_una) return -11;

  if (skb->len > cur_mss) {
    if (tcp_split_segment(sk, skb, cur_mss, cur_mss, gfp_atomic)) return -12;
  } else if (tcp_skb_pcount(skb) > 1) {
    int old = tcp_skb_pcount(skb);
    if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, gfp_atomic)) return -12;
    tcp_segment_set_count(skb, cur_mss);
    tcp_segment_count_adjust(sk, skb, old - tcp_skb_pcount(skb));
  }

  // A peer that dropped our ECN SYN may not take ECN at all.
  constexpr u8 syn_ecn = TCPHDR_SYN | TCPHDR_ECE | TCPHDR_CWR;
  if ((TCP_SKB_CB(skb)->tcp_flags & syn_ecn) == syn_ecn && init_net.ipv4.sysctl_tcp_ecn_fallback)
    TCP_SKB_CB(skb)->tcp_flags &= (u8)~(TCPHDR_ECE | TCPHDR_CWR);

  try_collapse(sk, skb, (int)cur_mss);

  int err;
  // Trimming and collapsing can leave the data misaligned or too far from
  // the head for the checksum offsets: send a fresh copy then.
  if (((unsigned long)skb->data & 3) || skb_headroom(skb) >= 0xFFFF) {
    tcp_skb_stamp_now(skb);
    skbuff *nskb = __pskb_copy_fclone(skb, MAX_TCP_HEADER, gfp_atomic, false);
    err = nskb ? tcp_transmit_segment(sk, nskb, 0, gfp_atomic) : -132;
  } else {
    err = tcp_transmit_segment(sk, skb, 1, gfp_atomic);
  }
  if (!err) {
    TCP_SKB_CB(skb)->sacked |= TCPCB_EVER_RETRANS;
    tp->total_retrans++;
  }
  return err;
}

int tcp_retransmit_segment(sock *sk, skbuff *skb) {
  tcp_sock *tp = tcp_sk(sk);
  int err = tcp_resend_segment(sk, skb);
  if (!err) {
    TCP_SKB_CB(skb)->sacked |= TCPCB_RETRANS;
    tp->retrans_out += (u32)tcp_skb_pcount(skb);
    if (!tp->retrans_stamp) tp->retrans_stamp = tcp_skb_stamp_tick(skb);
  }
  if (tp->undo_retrans < 0) tp->undo_retrans = 0;
  tp->undo_retrans += tcp_skb_pcount(skb);
  return err;
}

// Forward retransmission (unSACKed segments that are not marked lost) is
// worth it only in recovery on a SACK connection with no new data to send.
static bool can_forward_retransmit(sock *sk) {
  const tcp_sock *tp = tcp_sk(sk);
  if (inet_csk(sk)->icsk_ca_state != TCP_CA_RECOVERY) return false;
  if (!(tp->rx_opt.sack_ok & TCP_SACK_SEEN)) return false;
  return !tcp_send_head_allowed(sk);
}

void tcp_retransmit_lost(sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  inet_connection_sock *icsk = inet_csk(sk);
  if (!tp->packets_out) return;
  if (!tp->lost_out) tp->retransmit_high = tp->snd_una;

  skbuff *skb, *hole = nullptr;
  u32 last_lost;
  if (tp->retransmit_skb_hint) {
    skb = tp->retransmit_skb_hint;
    last_lost = TCP_SKB_CB(skb)->end_seq;
    if (after(last_lost, tp->retransmit_high)) last_lost = tp->retransmit_high;
  } else {
    skb = tcp_write_queue_head(sk);
    last_lost = tp->snd_una;
  }
  bool forward = false;
  for (; skb && skb != sk->sk_send_head; skb = tcp_write_queue_next(sk, skb)) {
    u8 sacked = TCP_SKB_CB(skb)->sacked;
    if (!hole) tp->retransmit_skb_hint = skb;
    // Each resend counts as one segment: it is cut to one MSS.
    if (tcp_out_in_flight(tp) >= tp->snd_cwnd) return;
    if (!forward && !before(TCP_SKB_CB(skb)->seq, tp->retransmit_high)) {
      tp->retransmit_high = last_lost;
      if (!can_forward_retransmit(sk)) break;
      if (hole) {
        skb = hole;
        hole = nullptr;
      }
      forward = true;
    } else if (!forward) {
      if (!(sacked & TCPCB_LOST)) {
        if (!hole && !(sacked & (TCPCB_SACKED_RETRANS | TCPCB_SACKED_ACKED))) hole = skb;
        continue;
      }
      last_lost = TCP_SKB_CB(skb)->end_seq;
    }
    if (forward) {
      u32 highest = tp->highest_sack ? TCP_SKB_CB(tp->highest_sack)->seq : tp->snd_nxt;
      if (!before(TCP_SKB_CB(skb)->seq, highest)) break;
    }
    if (TCP_SKB_CB(skb)->sacked & (TCPCB_SACKED_ACKED | TCPCB_SACKED_RETRANS)) continue;
    if (tcp_retransmit_segment(sk, skb)) return;
    if ((1u << icsk->icsk_ca_state) & ((1u << TCP_CA_CWR) | (1u << TCP_CA_RECOVERY)))
      tp->prr_out += (u32)tcp_skb_pcount(skb);
    if (skb == tcp_write_queue_head(sk)) tcp_arm_write_timer(sk, ICSK_TIME_RETRANS, icsk->icsk_rto);
  }
}

// ---------------------------------------------------------------------------
// Tail-loss probes.

bool tcp_loss_probe_arm(sock *sk) {
  inet_connection_sock *icsk = inet_csk(sk);
  tcp_sock *tp = tcp_sk(sk);
  if (icsk->icsk_pending == ICSK_TIME_EARLY_RETRANS) {
    WARN(1, "loss probe over a pending early retransmit\n");
    return false;
  }
  if (icsk->icsk_pending == ICSK_TIME_LOSS_PROBE) {
    // Never two probes in a row: the retransmission timer takes over.
    WARN(1, "loss probe over a pending loss probe\n");
    tcp_rto_rearm(sk);
    return false;
  }
  if (tp->fastopen_rsk) return false;
  if (icsk->icsk_pending != ICSK_TIME_RETRANS) return false;
  if (sysctl_tcp_early_retrans < 3 || !tp->packets_out || !(tp->rx_opt.sack_ok & TCP_SACK_SEEN) ||
      icsk->icsk_ca_state != TCP_CA_OPEN)
    return false;
  if (tp->snd_cwnd > tcp_out_in_flight(tp) && sk->sk_send_head) return false;

  u32 rtt = (u32)usecs_to_jiffies(tp->srtt_us >> 3);
  u32 timeout = rtt << 1 ? rtt << 1 : TCP_TIMEOUT_INIT;
  // A single segment may wait for a delayed ACK at the peer.
  if (tp->packets_out == 1 && timeout < rtt + (rtt >> 1) + TCP_DELACK_MAX) timeout = rtt + (rtt >> 1) + TCP_DELACK_MAX;
  if (timeout < 1) timeout = 1;
  // A retransmission timeout due sooner takes the probe's place.
  u32 tlp_at = tcp_time_stamp() + timeout, rto_at = (u32)icsk->icsk_timeout;
  if ((s32)(tlp_at - rto_at) > 0) {
    s32 delta = (s32)(rto_at - tcp_time_stamp());
    if (delta > 0) timeout = (u32)delta;
  }
  tcp_arm_write_timer(sk, ICSK_TIME_LOSS_PROBE, timeout);
  return true;
}

void tcp_loss_probe_send(sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  unsigned mss = tcp_effective_mss(sk);
  skbuff *skb = sk->sk_send_head;
  if (skb) {
    u32 end = skb->len > mss ? TCP_SKB_CB(skb)->seq + mss : TCP_SKB_CB(skb)->end_seq;
    if (!after(end, tp->snd_una + tp->snd_wnd)) {
      // New data probes as well as a resend and costs nothing extra.
      u32 before_count = tp->packets_out;
      tcp_send_queued(sk, mss, TCP_NAGLE_OFF, 2, gfp_atomic);
      if (tp->packets_out > before_count) inet_csk(sk)->icsk_pending = 0;
      tcp_rto_rearm(sk);
      return;
    }
    skb = tcp_write_queue_prev(sk, skb);
  } else {
    skb = tcp_write_queue_tail(sk);
  }
  if (tp->tlp_high_seq) goto rearm;  // one probe outstanding at most
  if (!skb) {
    WARN(1, "loss probe without a segment\n");
    goto rearm;
  }
  if (still_in_host_queue(sk, skb)) goto rearm;
  {
    int pcount = tcp_skb_pcount(skb);
    if (!pcount) {
      WARN(1, "loss probe of an uncounted segment\n");
      goto rearm;
    }
    // Only the last segment's worth is resent.
    if (pcount > 1 && skb->len > (u32)(pcount - 1) * mss) {
      if (tcp_split_segment(sk, skb, (u32)(pcount - 1) * mss, mss, gfp_atomic)) goto rearm;
      skb = tcp_write_queue_next(sk, skb);
    }
    if (!skb || !tcp_skb_pcount(skb)) {
      WARN(1, "loss probe split lost its tail\n");
      goto rearm;
    }
    if (tcp_resend_segment(sk, skb)) goto rearm;
    tp->tlp_high_seq = tp->snd_nxt;
    inet_csk(sk)->icsk_pending = 0;
  }
rearm:
  tcp_rto_rearm(sk);
}
