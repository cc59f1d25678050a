// The SACK scoreboard: the peer's SACK blocks tag the write queue, in one
// pass in sequence order. Buffers are split at block edges, or, where the
// route segments for us, SACKed data is merged into a SACKed predecessor so
// the queue stays short. The pass keeps the SACKed, lost, retransmitted and
// forward-ACK counters exact, counts D-SACKed retransmissions towards undo,
// and measures reordering.
//
// The blocks of the previous ACK are cached: a new ACK usually repeats most
// of them, and the ranges they cover need no second walk.
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/gfp.h>
#include <veska/ipv4_sysctl.h>
#include <veska/tcp_cong.h>
#include <veska/tcp_input.h>
#include <veska/tcp_output.h>
#include <veska/tcp_recovery.h>

#include "tcp_wq.h"

static u32 tcp_highest_sack_seq(const tcp_sock *tp) {
  if (!tp->sacked_out) return tp->snd_una;
  if (!tp->highest_sack) return tp->snd_nxt;
  return TCP_SKB_CB(tp->highest_sack)->seq;
}

static void tcp_highest_sack_advance(sock *sk, skbuff *skb) {
  tcp_sk(sk)->highest_sack = tcp_wq_is_tail(sk, skb) ? nullptr : tcp_wq_next(sk, skb);
}

static u32 get_be32(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

void tcp_fack_off(sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  // The lost hint counted forward-ACKed segments; it means nothing now.
  if (tcp_is_fack(tp)) tp->lost_skb_hint = nullptr;
  tp->rx_opt.sack_ok &= (u8)~TCP_FACK_ENABLED;
}

void tcp_reordering_raise(sock *sk, int metric) {
  tcp_sock *tp = tcp_sk(sk);
  if (metric > (int)tp->reordering) {
    tp->reordering = (u32)(metric < sysctl_tcp_max_reordering ? metric : sysctl_tcp_max_reordering);
    tcp_fack_off(sk);
  }
  if (metric > 0) tp->do_early_retrans = 0;
  tp->rack.reord = 1;
}

void tcp_reno_reorder_check(sock *sk, int addend) {
  tcp_sock *tp = tcp_sk(sk);
  u32 holes = tp->lost_out > 1 ? tp->lost_out : 1;
  if (holes > tp->packets_out) holes = tp->packets_out;
  if (tp->sacked_out + holes > tp->packets_out) {
    tp->sacked_out = tp->packets_out - holes;
    tcp_reordering_raise(sk, (int)tp->packets_out + addend);
  }
}

void tcp_reno_dupack_count(sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  tp->sacked_out++;
  tcp_reno_reorder_check(sk, 0);
  WARN_ON_AT(tcp_left_out(sk) > tp->packets_out, "net/ipv4/tcp_input", 1826);
}

// A block is worth tagging when it covers sent data above SND.UNA, or is a
// D-SACK of a retransmission of this episode within one window.
static bool tcp_sack_block_valid(const tcp_sock *tp, bool is_dsack, u32 start_seq, u32 end_seq) {
  if (after(end_seq, tp->snd_nxt) || !before(start_seq, end_seq)) return false;
  if (!before(start_seq, tp->snd_nxt)) return false;
  if (after(start_seq, tp->snd_una)) return true;
  if (!is_dsack || !tp->undo_marker) return false;
  if (after(end_seq, tp->snd_una)) return false;
  if (!before(start_seq, tp->undo_marker)) return true;
  if (!after(end_seq, tp->undo_marker)) return false;
  return !before(start_seq, end_seq - tp->max_window);
}

static bool tcp_sack_dsack_check(sock *sk, const skbuff *ack_skb, const tcp_sack_block *sp, int num_sacks,
                                 u32 prior_snd_una) {
  tcp_sock *tp = tcp_sk(sk);
  u32 start_0 = sp[0].start_seq, end_0 = sp[0].end_seq;
  bool dup = before(start_0, TCP_SKB_CB(ack_skb)->ack_seq) ||
             (num_sacks > 1 && !after(end_0, sp[1].end_seq) && !before(start_0, sp[1].start_seq));
  if (!dup) return false;
  tp->rx_opt.sack_ok |= TCP_DSACK_SEEN;
  // A D-SACK for data below what this ACK acknowledges: the tagging walk
  // will not see its buffer, so count the resend here.
  if (tp->undo_marker && tp->undo_retrans > 0 && !after(end_0, prior_snd_una) && after(end_0, tp->undo_marker))
    tp->undo_retrans--;
  return true;
}

// Tags one range; returns the new SACK state of its buffer.
static u8 tcp_sack_tag_segment(sock *sk, tcp_sack_tag_state *state, u8 sacked, u32 start_seq, u32 end_seq,
                               bool dup_sack, int pcount, tcp_send_stamp xmit_time) {
  tcp_sock *tp = tcp_sk(sk);
  int fack_count = state->fack_count;

  if (dup_sack && (sacked & TCPCB_RETRANS)) {
    if (tp->undo_marker && tp->undo_retrans > 0 && after(end_seq, tp->undo_marker)) tp->undo_retrans--;
    if ((sacked & TCPCB_SACKED_ACKED) && (u32)fack_count < state->reord) state->reord = (u32)fack_count;
  }
  // Acknowledged already: the buffer is about to go.
  if (!after(end_seq, tp->snd_una)) return sacked;

  if (!(sacked & TCPCB_SACKED_ACKED)) {
    tcp_rack_advance(sk, xmit_time, sacked);
    if (sacked & TCPCB_SACKED_RETRANS) {
      // A resend in flight was SACKed: if it was for a loss, the loss is
      // repaired; otherwise the original may still be counted in flight.
      if (sacked & TCPCB_LOST) {
        sacked &= (u8)~(TCPCB_LOST | TCPCB_SACKED_RETRANS);
        tp->lost_out -= (u32)pcount;
        tp->retrans_out -= (u32)pcount;
      }
    } else {
      if (!(sacked & TCPCB_RETRANS)) {
        // A never-resent segment below the highest SACKed one: the network
        // reordered it.
        if (before(start_seq, tcp_highest_sack_seq(tp)) && (u32)fack_count < state->reord)
          state->reord = (u32)fack_count;
        if (!after(end_seq, tp->high_seq)) state->flag |= FLAG_ORIG_SACK_ACKED;
        if (!state->first_sackt.ticks && !state->first_sackt.us) state->first_sackt = xmit_time;
        state->last_sackt = xmit_time;
      }
      if (sacked & TCPCB_LOST) {
        sacked &= (u8)~TCPCB_LOST;
        tp->lost_out -= (u32)pcount;
      }
    }
    sacked |= TCPCB_SACKED_ACKED;
    state->flag |= FLAG_DATA_SACKED;
    tp->sacked_out += (u32)pcount;
    fack_count += pcount;
    // The lost hint's count covers SACKed segments before it.
    if (!tcp_is_fack(tp) && tp->lost_skb_hint && before(start_seq, TCP_SKB_CB(tp->lost_skb_hint)->seq))
      tp->lost_cnt_hint += pcount;
    if ((u32)fack_count > tp->fackets_out) tp->fackets_out = (u32)fack_count;
  }
  // A D-SACK shows a resend was redundant: it is no longer in flight.
  if (dup_sack && (sacked & TCPCB_SACKED_RETRANS)) {
    sacked &= (u8)~TCPCB_SACKED_RETRANS;
    tp->retrans_out -= (u32)pcount;
  }
  return sacked;
}

// Moves the accounting of `shifted` bytes (`pcount` segments) from skb to
// its SACKed predecessor. True when skb was emptied and freed.
static bool tcp_sack_shift_account(sock *sk, skbuff *skb, tcp_sack_tag_state *state, int pcount, u32 shifted,
                                   int mss, bool dup_sack) {
  tcp_sock *tp = tcp_sk(sk);
  skbuff *prev = tcp_wq_prev(sk, skb);
  tcp_segment_cb *cb = TCP_SKB_CB(skb), *pcb = TCP_SKB_CB(prev);
  u32 start_seq = cb->seq;
  (void)tcp_sack_tag_segment(sk, state, cb->sacked, start_seq, start_seq + shifted, dup_sack, pcount,
                             *tcp_skb_stamp(skb));
  if (skb == tp->lost_skb_hint) tp->lost_cnt_hint += pcount;
  pcb->end_seq += shifted;
  cb->seq += shifted;
  tcp_skb_pcount_add(prev, pcount);
  tcp_skb_pcount_add(skb, -pcount);
  if (!pcb->tcp_gso_size) pcb->tcp_gso_size = (u16)mss;
  if (tcp_skb_pcount(skb) <= 1) cb->tcp_gso_size = 0;
  pcb->sacked |= cb->sacked & TCPCB_EVER_RETRANS;
  if (skb->len > 0) return false;

  if (skb == tp->retransmit_skb_hint) tp->retransmit_skb_hint = prev;
  if (skb == tp->lost_skb_hint) {
    tp->lost_skb_hint = prev;
    tp->lost_cnt_hint -= tcp_skb_pcount(prev);
  }
  pcb->tcp_flags |= cb->tcp_flags;
  if (cb->tcp_flags & TCPHDR_FIN) pcb->end_seq++;
  if (skb == tp->highest_sack) tcp_highest_sack_advance(sk, skb);
  __skb_unlink(skb, &sk->sk_write_queue);
  tcp_wmem_free_skb(sk, skb);
  return true;
}

static bool tcp_sk_can_gso(const sock *sk) {
  u64 want = (u64)(u32)sk->sk_gso_type << 16;
  return want && (sk->sk_route_caps & want) == want;
}

// Only page data can move between buffers without copying.
static bool tcp_skb_can_shift(const skbuff *skb) { return !skb_headlen(skb) && skb_is_nonlinear(skb); }

// Tries to merge the SACKed part of skb into its SACKed predecessor.
// Returns the predecessor when something moved (the walk goes on after
// it), skb when nothing needed doing, none when shifting is not possible.
static skbuff *tcp_sack_shift(sock *sk, skbuff *skb, tcp_sack_tag_state *state, u32 start_seq, u32 end_seq,
                              bool dup_sack) {
  tcp_sock *tp = tcp_sk(sk);
  tcp_segment_cb *cb = TCP_SKB_CB(skb);
  if (!tcp_sk_can_gso(sk)) return nullptr;
  // A resend in flight keeps its own accounting unless a D-SACK covers it.
  if (!dup_sack && (cb->sacked & (TCPCB_LOST | TCPCB_SACKED_RETRANS)) == TCPCB_SACKED_RETRANS) return nullptr;
  if (!tcp_skb_can_shift(skb)) return nullptr;
  if (!after(cb->end_seq, tp->snd_una)) return nullptr;
  if (skb == tcp_wq_head(sk)) return nullptr;
  skbuff *prev = tcp_wq_prev(sk, skb);
  if ((TCP_SKB_CB(prev)->sacked & TCPCB_TAGBITS) != TCPCB_SACKED_ACKED) return nullptr;

  bool in_sack = !after(start_seq, cb->seq) && !before(end_seq, cb->end_seq);
  u32 len;
  int pcount, mss;
  if (in_sack) {
    len = skb->len;
    pcount = tcp_skb_pcount(skb);
    mss = (int)tcp_skb_seglen(skb);
    if ((u32)mss != tcp_skb_seglen(prev)) return nullptr;
  } else {
    if (!after(cb->end_seq, start_seq)) return skb;
    if (tcp_skb_pcount(skb) <= 1) return skb;
    // Only a block over the buffer's head can move data backwards.
    if (after(start_seq, cb->seq)) return nullptr;
    len = end_seq - cb->seq;
    mss = tcp_skb_mss(skb);
    if ((u32)mss != tcp_skb_seglen(prev)) return nullptr;
    if (len == (u32)mss) {
      pcount = 1;
    } else if (len < (u32)mss) {
      return skb;
    } else {
      pcount = (int)(len / (u32)mss);
      len = (u32)pcount * (u32)mss;
    }
  }
  // Nothing below SND.UNA is tagged.
  if (!after(cb->seq + len, tp->snd_una)) return nullptr;
  if ((u32)skb_frags_shift(prev, skb, (int)len) != len) return nullptr;

  if (tcp_sack_shift_account(sk, skb, state, pcount, len, mss, dup_sack) && !tcp_wq_is_tail(sk, prev)) {
    // The hole closed: the next buffer may join too, when it is SACKed.
    skb = tcp_wq_next(sk, prev);
    if (skb && tcp_skb_can_shift(skb) && skb != tcp_wq_send_head(sk) &&
        (TCP_SKB_CB(skb)->sacked & TCPCB_TAGBITS) == TCPCB_SACKED_ACKED && (u32)mss == tcp_skb_seglen(skb)) {
      u32 all = skb->len;
      int n = tcp_skb_pcount(skb);
      if ((u32)skb_frags_shift(prev, skb, (int)all) == all) {
        pcount += n;
        (void)tcp_sack_shift_account(sk, skb, state, n, all, mss, false);
      }
    }
  }
  state->fack_count += pcount;
  return prev;
}

// Splits skb on an MSS boundary so that its part inside the block can be
// tagged alone. 1: skb (now) lies inside, 0: outside, negative: failed.
static int tcp_sack_block_match(sock *sk, skbuff *skb, u32 start_seq, u32 end_seq) {
  tcp_segment_cb *cb = TCP_SKB_CB(skb);
  bool in_sack = !after(start_seq, cb->seq) && !before(end_seq, cb->end_seq);
  if (tcp_skb_pcount(skb) > 1 && !in_sack && after(cb->end_seq, start_seq)) {
    u32 mss = (u32)tcp_skb_mss(skb);
    u32 pkt_len;
    in_sack = !after(start_seq, cb->seq);
    if (!in_sack) {
      pkt_len = start_seq - cb->seq;
      if (pkt_len < mss) pkt_len = mss;
    } else {
      pkt_len = end_seq - cb->seq;
      if (pkt_len < mss) return -EINVAL;
    }
    // Round to whole segments: down for the head inside the block, up for
    // a head outside it (the block then starts inside the first segment).
    if (pkt_len > mss) {
      u32 new_len = (pkt_len / mss) * mss;
      if (!in_sack && new_len < pkt_len) {
        new_len += mss;
        if (new_len >= skb->len) return 0;
      }
      pkt_len = new_len;
    }
    int err = tcp_split_segment(sk, skb, pkt_len, mss, gfp_atomic);
    if (err < 0) return err;
  }
  return in_sack;
}

static skbuff *tcp_sack_walk(sock *sk, skbuff *skb, const tcp_sack_block *next_dup, tcp_sack_tag_state *state,
                             u32 start_seq, u32 end_seq, bool dup_sack_in) {
  tcp_sock *tp = tcp_sk(sk);
  while (skb && skb != tcp_wq_send_head(sk)) {
    tcp_segment_cb *cb = TCP_SKB_CB(skb);
    if (!before(cb->seq, end_seq)) break;
    int in_sack = 0;
    bool dup_sack = dup_sack_in;
    if (next_dup && before(cb->seq, next_dup->end_seq)) {
      in_sack = tcp_sack_block_match(sk, skb, next_dup->start_seq, next_dup->end_seq);
      if (in_sack > 0) dup_sack = true;
    }
    if (in_sack <= 0) {
      skbuff *tmp = tcp_sack_shift(sk, skb, state, start_seq, end_seq, dup_sack);
      if (tmp) {
        if (tmp != skb) {
          skb = tcp_wq_next(sk, tmp);
          continue;
        }
        in_sack = 0;
      } else {
        in_sack = tcp_sack_block_match(sk, skb, start_seq, end_seq);
      }
    }
    if (in_sack < 0) break;
    if (in_sack) {
      cb->sacked = tcp_sack_tag_segment(sk, state, cb->sacked, cb->seq, cb->end_seq, dup_sack, tcp_skb_pcount(skb),
                                        *tcp_skb_stamp(skb));
      if (!before(cb->seq, tcp_highest_sack_seq(tp))) tcp_highest_sack_advance(sk, skb);
    }
    state->fack_count += tcp_skb_pcount(skb);
    skb = tcp_wq_next(sk, skb);
  }
  return skb;
}

static skbuff *tcp_sack_skip_to(sock *sk, skbuff *skb, tcp_sack_tag_state *state, u32 skip_to_seq) {
  while (skb && skb != tcp_wq_send_head(sk)) {
    if (after(TCP_SKB_CB(skb)->end_seq, skip_to_seq)) break;
    state->fack_count += tcp_skb_pcount(skb);
    skb = tcp_wq_next(sk, skb);
  }
  return skb;
}

static skbuff *tcp_sack_dsack_before(sock *sk, skbuff *skb, const tcp_sack_block *next_dup,
                                     tcp_sack_tag_state *state, u32 skip_to_seq) {
  if (!next_dup) return skb;
  if (before(next_dup->start_seq, skip_to_seq)) {
    skb = tcp_sack_skip_to(sk, skb, state, next_dup->start_seq);
    skb = tcp_sack_walk(sk, skb, nullptr, state, next_dup->start_seq, next_dup->end_seq, true);
  }
  return skb;
}

int tcp_sack_process(sock *sk, const skbuff *ack_skb, u32 prior_snd_una, tcp_sack_tag_state *state) {
  tcp_sock *tp = tcp_sk(sk);
  const u8 *opt = (const u8 *)tcp_hdr(ack_skb) + TCP_SKB_CB(ack_skb)->sacked;
  int num_sacks = (opt[1] - 2) >> 3;
  if (num_sacks > TCP_NUM_SACKS) num_sacks = TCP_NUM_SACKS;
  state->flag = 0;
  state->reord = tp->packets_out;
  if (num_sacks <= 0) return 0;
  tcp_sack_block wire[TCP_NUM_SACKS], sp[TCP_NUM_SACKS];
  for (int i = 0; i < num_sacks; i++) {
    wire[i].start_seq = get_be32(opt + 2 + 8 * i);
    wire[i].end_seq = get_be32(opt + 6 + 8 * i);
  }

  if (!tp->sacked_out) {
    if (WARN_ON_AT(tp->fackets_out, "net/ipv4/tcp_input", 1610)) tp->fackets_out = 0;
    tp->highest_sack = tcp_wq_head(sk);
  }

  bool found_dup_sack = tcp_sack_dsack_check(sk, ack_skb, wire, num_sacks, prior_snd_una);
  if (found_dup_sack) state->flag |= FLAG_DSACKING_ACK;

  // An ACK this old carries nothing worth trusting.
  if (before(TCP_SKB_CB(ack_skb)->ack_seq, prior_snd_una - tp->max_window)) return 0;

  if (tp->packets_out) {
    int used_sacks = 0, first_sack_index = 0;
    for (int i = 0; i < num_sacks; i++) {
      bool dup_sack = !i && found_dup_sack;
      sp[used_sacks] = wire[i];
      if (!tcp_sack_block_valid(tp, dup_sack, sp[used_sacks].start_seq, sp[used_sacks].end_seq)) {
        // An old block from an ACK overtaken by a newer one is harmless,
        // and does not cost the first block its D-SACK meaning.
        if (!dup_sack && TCP_SKB_CB(ack_skb)->ack_seq != tp->snd_una && !after(sp[used_sacks].end_seq, tp->snd_una))
          continue;
        if (i == 0) first_sack_index = -1;
        continue;
      }
      if (!after(sp[used_sacks].end_seq, prior_snd_una)) {
        if (i == 0) first_sack_index = -1;
        continue;
      }
      used_sacks++;
    }

    // Sequence order, remembering where the first block went.
    for (int i = used_sacks - 1; i > 0; i--) {
      for (int j = 0; j < i; j++) {
        if (after(sp[j].start_seq, sp[j + 1].start_seq)) {
          tcp_sack_block t = sp[j];
          sp[j] = sp[j + 1];
          sp[j + 1] = t;
          if (j == first_sack_index)
            first_sack_index = j + 1;
          else if (j + 1 == first_sack_index)
            first_sack_index = j;
        }
      }
    }

    skbuff *skb = tcp_wq_head(sk);
    state->fack_count = 0;
    tcp_sack_block *cache_end = tp->recv_sack_cache + TCP_NUM_SACKS;
    tcp_sack_block *cache = cache_end;
    if (tp->sacked_out) {
      cache = tp->recv_sack_cache;
      while (cache < cache_end && !cache->start_seq && !cache->end_seq) cache++;
    }

    int i = 0;
    while (i < used_sacks) {
      u32 start_seq = sp[i].start_seq, end_seq = sp[i].end_seq;
      bool dup_sack = found_dup_sack && i == first_sack_index;
      const tcp_sack_block *next_dup = (found_dup_sack && i + 1 == first_sack_index) ? &sp[i + 1] : nullptr;
      bool walk_now = false;

      while (cache < cache_end && !before(start_seq, cache->end_seq)) cache++;

      if (cache < cache_end && !dup_sack && after(end_seq, cache->start_seq)) {
        // The part below the cached block is new.
        if (before(start_seq, cache->start_seq)) {
          skb = tcp_sack_skip_to(sk, skb, state, start_seq);
          skb = tcp_sack_walk(sk, skb, next_dup, state, start_seq, cache->start_seq, dup_sack);
        }
        if (!after(end_seq, cache->end_seq)) {
          i++;
          continue;
        }
        skb = tcp_sack_dsack_before(sk, skb, next_dup, state, cache->end_seq);
        if (tcp_highest_sack_seq(tp) == cache->end_seq) {
          // The rest lies above everything SACKed so far: start there.
          skb = tp->highest_sack;
          if (!skb) break;
          state->fack_count = (s32)tp->fackets_out;
          cache++;
          walk_now = true;
        } else {
          skb = tcp_sack_skip_to(sk, skb, state, cache->end_seq);
          cache++;
          continue;  // the same block against the next cached one
        }
      }
      if (!walk_now) {
        if (!before(start_seq, tcp_highest_sack_seq(tp))) {
          skb = tp->highest_sack;
          if (!skb) break;
          state->fack_count = (s32)tp->fackets_out;
        }
        skb = tcp_sack_skip_to(sk, skb, state, start_seq);
      }
      skb = tcp_sack_walk(sk, skb, next_dup, state, start_seq, end_seq, dup_sack);
      i++;
    }

    // The cache keeps this ACK's blocks at its end, empty slots first.
    int k = 0;
    for (; k < TCP_NUM_SACKS - used_sacks; k++) tp->recv_sack_cache[k].start_seq = tp->recv_sack_cache[k].end_seq = 0;
    for (int j = 0; j < used_sacks; j++) tp->recv_sack_cache[k++] = sp[j];

    if (state->reord < tp->fackets_out && (inet_csk(sk)->icsk_ca_state != TCP_CA_LOSS || tp->undo_marker))
      tcp_reordering_raise(sk, (int)(tp->fackets_out - state->reord));
    WARN_ON_AT(tcp_left_out(sk) > tp->packets_out, "net/ipv4/tcp_input", 1779);
  }

  WARN_ON_AT((int)tp->sacked_out < 0, "net/ipv4/tcp_input", 1783);
  WARN_ON_AT((int)tp->retrans_out < 0, "net/ipv4/tcp_input", 1784);
  WARN_ON_AT((int)tp->lost_out < 0, "net/ipv4/tcp_input", 1785);
  WARN_ON_AT((int)tcp_packets_in_flight(sk) < 0, "net/ipv4/tcp_input", 1786);
  return state->flag;
}
