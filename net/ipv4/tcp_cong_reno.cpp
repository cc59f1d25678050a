// Reno, the built-in congestion control, and the window-growth helpers
// every algorithm reuses.
#include <veska/tcp.h>
#include <veska/tcp_cong.h>

bool tcp_is_cwnd_limited(const sock *sk) {
  const tcp_sock *tp = tcp_sk(sk);
  // In slow start a window that the sender filled at least half of in this
  // flight still counts as used: growing it is what slow start is for.
  if (tp->snd_cwnd < tp->snd_ssthresh) return tp->snd_cwnd < 2 * tp->max_packets_out;
  return tp->is_cwnd_limited;
}

u32 tcp_slow_start(tcp_sock *tp, u32 acked) {
  u32 cwnd = tp->snd_cwnd + acked;
  if (cwnd > tp->snd_ssthresh) cwnd = tp->snd_ssthresh;
  acked -= cwnd - tp->snd_cwnd;
  tp->snd_cwnd = cwnd < tp->snd_cwnd_clamp ? cwnd : tp->snd_cwnd_clamp;
  return acked;
}

void tcp_cong_avoid_ai(tcp_sock *tp, u32 w, u32 acked) {
  // Credits gathered while the window was larger are worth one segment now.
  if (tp->snd_cwnd_cnt >= w) {
    tp->snd_cwnd_cnt = 0;
    tp->snd_cwnd++;
  }
  tp->snd_cwnd_cnt += acked;
  if (tp->snd_cwnd_cnt >= w) {
    u32 delta = tp->snd_cwnd_cnt / w;
    tp->snd_cwnd_cnt -= delta * w;
    tp->snd_cwnd += delta;
  }
  if (tp->snd_cwnd > tp->snd_cwnd_clamp) tp->snd_cwnd = tp->snd_cwnd_clamp;
}

void tcp_reno_cong_avoid(sock *sk, u32 ack, u32 acked) {
  tcp_sock *tp = tcp_sk(sk);
  if (!tcp_is_cwnd_limited(sk)) return;
  if (tp->snd_cwnd < tp->snd_ssthresh) {
    acked = tcp_slow_start(tp, acked);
    if (!acked) return;
  }
  tcp_cong_avoid_ai(tp, tp->snd_cwnd, acked);
}

u32 tcp_reno_ssthresh(sock *sk) {
  u32 half = tcp_sk(sk)->snd_cwnd >> 1;
  return half > 2 ? half : 2;
}

tcp_congestion_ops tcp_reno = {
    .list = {},
    .key = 0,
    .flags = TCP_CONG_ALLOWED,
    .init = nullptr,
    .release = nullptr,
    .ssthresh = tcp_reno_ssthresh,
    .cong_avoid = tcp_reno_cong_avoid,
    .set_state = nullptr,
    .cwnd_event = nullptr,
    .in_ack_event = nullptr,
    .undo_cwnd = nullptr,
    .pkts_acked = nullptr,
    .get_info = nullptr,
    .name = "reno",
    .owner = nullptr,
};
