// RACK: a segment is lost once a segment sent after it was delivered,
// allowing a settling time for reordering. It works on send times, so it
// also finds lost retransmissions and losses at the tail; here it runs only
// once loss recovery has started.
#include <veska/div64.h>
#include <veska/jiffies.h>
#include <veska/sched_clock.h>
#include <veska/tcp_cong.h>
#include <veska/tcp_recovery.h>

#include "tcp_wq.h"

constexpr u32 TCP_RACK_MIN_REO_WND_US = 1000;
// Beyond this many ticks the microsecond difference may have wrapped.
constexpr s32 TCP_STAMP_US_TICK_LIMIT = 214748;
constexpr u32 TCP_US_PER_TICK = 10000;

static bool tcp_stamp_after(tcp_send_stamp a, tcp_send_stamp b) {
  s32 dt = (s32)(a.ticks - b.ticks);
  return dt > 0 || (dt == 0 && (s32)(a.us - b.us) > 0);
}

// Microseconds from b to a.
static s32 tcp_stamp_us_delta(tcp_send_stamp a, tcp_send_stamp b) {
  s32 dt = (s32)(a.ticks - b.ticks);
  s32 dus = (s32)(a.us - b.us);
  if (dus > 0 && dt < TCP_STAMP_US_TICK_LIMIT) return dus;
  return dt * (s32)TCP_US_PER_TICK;
}

static tcp_send_stamp tcp_stamp_now() {
  return {.us = (u32)div_u64(sched_clock(), 1000), .ticks = (u32)jiffies};
}

void tcp_rack_advance(sock *sk, tcp_send_stamp sent, u8 sacked) {
  tcp_sock *tp = tcp_sk(sk);
  if ((tp->rack.mstamp.ticks || tp->rack.mstamp.us) && !tcp_stamp_after(sent, tp->rack.mstamp)) return;
  if (sacked & TCPCB_RETRANS) {
    // Which transmission was delivered is ambiguous. One younger than the
    // minimum RTT cannot have been: the original was.
    if (tcp_stamp_us_delta(tcp_stamp_now(), sent) < (s32)tp->rtt_min[0].rtt) return;
  }
  tp->rack.mstamp = sent;
  tp->rack.advanced = 1;
}

int tcp_rack_mark_lost(sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  if (inet_csk(sk)->icsk_ca_state < TCP_CA_RECOVERY || !tp->rack.advanced) return 0;
  tp->rack.advanced = 0;

  u32 reo_wnd = TCP_RACK_MIN_REO_WND_US;
  u32 min_rtt = tp->rtt_min[0].rtt;
  if (tp->rack.reord && min_rtt != ~0u && (min_rtt >> 2) > reo_wnd) reo_wnd = min_rtt >> 2;

  u32 prior_retrans = tp->retrans_out;
  skbuff *skb;
  tcp_wq_for_each_sent(skb, sk) {
    tcp_segment_cb *cb = TCP_SKB_CB(skb);
    if (!after(cb->end_seq, tp->snd_una) || (cb->sacked & TCPCB_SACKED_ACKED)) continue;
    tcp_send_stamp sent = *tcp_skb_stamp(skb);
    if (tcp_stamp_after(tp->rack.mstamp, sent)) {
      if (tcp_stamp_us_delta(tp->rack.mstamp, sent) <= (s32)reo_wnd) continue;
      tcp_segment_mark_lost(sk, skb);
      if (cb->sacked & TCPCB_SACKED_RETRANS) {
        cb->sacked &= (u8)~TCPCB_SACKED_RETRANS;
        tp->retrans_out -= (u32)tcp_skb_pcount(skb);
      }
    } else if (!(cb->sacked & TCPCB_RETRANS)) {
      // Sent in order from here on: all of it went out later still.
      break;
    }
  }
  return (int)(prior_retrans - tp->retrans_out);
}
