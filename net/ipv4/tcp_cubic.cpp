// CUBIC congestion control, the system's default: see tcp_cubic.h.
#include <veska/div64.h>
#include <veska/init.h>
#include <veska/inet_connection_sock.h>
#include <veska/jiffies.h>
#include <veska/kernel.h>
#include <veska/moduleparam.h>
#include <veska/printk.h>
#include <veska/tcp.h>
#include <veska/tcp_cong.h>
#include <veska/tcp_cubic.h>
#include <veska/timekeeping.h>

int cubic_fast_convergence = 1;
int cubic_beta = 717;  // 717/1024: the window keeps about 0.7 at a loss
int cubic_initial_ssthresh = 0;
int cubic_bic_scale = 41;  // C = 41 * 10 / 1024, about 0.4
int cubic_tcp_friendliness = 1;
int cubic_hystart = 1;
int cubic_hystart_detect = HYSTART_ACK_TRAIN | HYSTART_DELAY;
int cubic_hystart_low_window = 16;
int cubic_hystart_ack_delta = 2;  // ms

MODULE_PARAM("tcp_cubic.fast_convergence", cubic_fast_convergence, int, 0644);
MODULE_PARAM("tcp_cubic.beta", cubic_beta, int, 0644);
MODULE_PARAM("tcp_cubic.initial_ssthresh", cubic_initial_ssthresh, int, 0644);
MODULE_PARAM("tcp_cubic.bic_scale", cubic_bic_scale, int, 0444);
MODULE_PARAM("tcp_cubic.tcp_friendliness", cubic_tcp_friendliness, int, 0644);
MODULE_PARAM("tcp_cubic.hystart", cubic_hystart, int, 0644);
MODULE_PARAM("tcp_cubic.hystart_detect", cubic_hystart_detect, int, 0644);
MODULE_PARAM("tcp_cubic.hystart_low_window", cubic_hystart_low_window, int, 0644);
MODULE_PARAM("tcp_cubic.hystart_ack_delta", cubic_hystart_ack_delta, int, 0644);

u32 cubic_beta_scale, cubic_cube_rtt_scale;
u64 cubic_cube_factor;

namespace {

constexpr u32 BETA_SCALE = 1024;  // beta's unit
constexpr u32 BICTCP_HZ = 10;     // the curve's time unit: 1/1024 s
constexpr u32 HYSTART_MIN_SAMPLES = 8;
constexpr u32 HYSTART_DELAY_MIN = 4 << 3, HYSTART_DELAY_MAX = 16 << 3;  // ms x 8

cubic_state *ca_of(sock *sk) { return (cubic_state *)inet_csk_ca(sk); }
bool in_slow_start(const tcp_sock *tp) { return tp->snd_cwnd < tp->snd_ssthresh; }

// HyStart's millisecond clock: wall time, which does not run backwards
// during a connection in normal operation.
u32 cubic_clock() { return (u32)div_u64((u64)ktime_get_with_offset(TK_OFFS_REAL), 1000000); }

void cubic_reset(cubic_state *ca) {
  ca->cnt = 0;
  ca->last_max_cwnd = 0;
  ca->last_cwnd = 0;
  ca->last_time = 0;
  ca->bic_origin_point = 0;
  ca->bic_K = 0;
  ca->delay_min = 0;
  ca->epoch_start = 0;
  ca->ack_cnt = 0;
  ca->tcp_cwnd = 0;
  ca->found = 0;
}

void cubic_hystart_reset(sock *sk) {
  cubic_state *ca = ca_of(sk);
  ca->round_start = ca->last_ack = cubic_clock();
  ca->end_seq = tcp_sk(sk)->snd_nxt;
  ca->curr_rtt = 0;
  ca->sample_cnt = 0;
}

void cubic_init(sock *sk) {
  cubic_state *ca = ca_of(sk);
  cubic_reset(ca);
  ca->loss_cwnd = 0;
  if (cubic_hystart) cubic_hystart_reset(sk);
  if (!cubic_hystart && cubic_initial_ssthresh) tcp_sk(sk)->snd_ssthresh = (u32)cubic_initial_ssthresh;
}

void cubic_cwnd_event(sock *sk, u32 event) {
  if (event != TCP_CA_EV_TX_START) return;
  cubic_state *ca = ca_of(sk);
  u32 now = tcp_time_stamp();
  s32 delta = (s32)(now - tcp_sk(sk)->lsndtime);
  // The idle time is no curve time: the epoch moves on by it.
  if (ca->epoch_start && delta > 0) {
    ca->epoch_start += (u32)delta;
    if ((s32)(ca->epoch_start - now) > 0) ca->epoch_start = now;
  }
}

void cubic_update(cubic_state *ca, u32 cwnd, u32 acked) {
  ca->ack_cnt += acked;
  u32 now = tcp_time_stamp();
  if (ca->last_cwnd == cwnd && (s32)(now - ca->last_time) <= (s32)(HZ / 32)) return;
  // Once per tick at most: the friendliness floor may still lower cnt.
  if (!(ca->epoch_start && now == ca->last_time)) {
    ca->last_cwnd = cwnd;
    ca->last_time = now;
    if (ca->epoch_start == 0) {
      ca->epoch_start = now;
      ca->ack_cnt = acked;
      ca->tcp_cwnd = cwnd;
      if (ca->last_max_cwnd <= cwnd) {
        ca->bic_K = 0;
        ca->bic_origin_point = cwnd;
      } else {
        ca->bic_K = cubic_root(cubic_cube_factor * (ca->last_max_cwnd - cwnd));
        ca->bic_origin_point = ca->last_max_cwnd;
      }
    }
    // Time on the curve, one minimum RTT ahead, in 1/1024 s.
    u64 t = (u32)(now - ca->epoch_start);
    t += msecs_to_jiffies(ca->delay_min >> 3);
    t <<= BICTCP_HZ;
    do_div(t, HZ);
    u64 offs = t < ca->bic_K ? ca->bic_K - t : t - ca->bic_K;
    u32 delta = (u32)((cubic_cube_rtt_scale * offs * offs * offs) >> (10 + 3 * BICTCP_HZ));
    u32 target = t < ca->bic_K ? ca->bic_origin_point - delta : ca->bic_origin_point + delta;
    ca->cnt = target > cwnd ? cwnd / (target - cwnd) : 100 * cwnd;
    // Before any loss the window grows at least 5 % per RTT.
    if (ca->last_max_cwnd == 0 && ca->cnt > 20) ca->cnt = 20;
  }
  if (cubic_tcp_friendliness) {
    u32 d = (cwnd * cubic_beta_scale) >> 3;
    while (ca->ack_cnt > d) {
      ca->ack_cnt -= d;
      ca->tcp_cwnd++;
    }
    if (ca->tcp_cwnd > cwnd) {
      u32 max_cnt = cwnd / (ca->tcp_cwnd - cwnd);
      if (ca->cnt > max_cnt) ca->cnt = max_cnt;
    }
  }
  // At most one segment per two ACKed: 1.5 x per RTT.
  ca->cnt = max(ca->cnt, 2u);
}

void cubic_cong_avoid(sock *sk, u32 ack, u32 acked) {
  tcp_sock *tp = tcp_sk(sk);
  cubic_state *ca = ca_of(sk);
  if (!tcp_is_cwnd_limited(sk)) return;
  if (in_slow_start(tp)) {
    if (cubic_hystart && (s32)(ack - ca->end_seq) > 0) cubic_hystart_reset(sk);
    acked = tcp_slow_start(tp, acked);
    if (!acked) return;
  }
  cubic_update(ca, tp->snd_cwnd, acked);
  tcp_cong_avoid_ai(tp, ca->cnt, acked);
}

u32 cubic_ssthresh(sock *sk) {
  const tcp_sock *tp = tcp_sk(sk);
  cubic_state *ca = ca_of(sk);
  ca->epoch_start = 0;
  // A loss below the remembered maximum: give the new flows room sooner.
  if (tp->snd_cwnd < ca->last_max_cwnd && cubic_fast_convergence)
    ca->last_max_cwnd = (tp->snd_cwnd * (BETA_SCALE + (u32)cubic_beta)) / (2 * BETA_SCALE);
  else
    ca->last_max_cwnd = tp->snd_cwnd;
  ca->loss_cwnd = tp->snd_cwnd;
  return max((tp->snd_cwnd * (u32)cubic_beta) / BETA_SCALE, 2u);
}

u32 cubic_undo_cwnd(sock *sk) { return max(tcp_sk(sk)->snd_cwnd, ca_of(sk)->loss_cwnd); }

void cubic_set_state(sock *sk, u8 new_state) {
  if (new_state == TCP_CA_LOSS) {
    cubic_reset(ca_of(sk));
    cubic_hystart_reset(sk);
  }
}

void hystart_update(sock *sk, u32 delay) {
  tcp_sock *tp = tcp_sk(sk);
  cubic_state *ca = ca_of(sk);
  if (ca->found & cubic_hystart_detect) return;
  if (cubic_hystart_detect & HYSTART_ACK_TRAIN) {
    u32 now = cubic_clock();
    // ACKs still arriving closely spaced for longer than half the minimum
    // RTT: the pipe is full.
    if ((s32)(now - ca->last_ack) <= cubic_hystart_ack_delta) {
      ca->last_ack = now;
      if (now - ca->round_start > ca->delay_min >> 4) {
        ca->found |= HYSTART_ACK_TRAIN;
        tp->snd_ssthresh = tp->snd_cwnd;
      }
    }
  }
  if (cubic_hystart_detect & HYSTART_DELAY) {
    if (ca->sample_cnt < HYSTART_MIN_SAMPLES) {
      if (ca->curr_rtt == 0 || ca->curr_rtt > delay) ca->curr_rtt = delay;
      ca->sample_cnt++;
    } else if (ca->curr_rtt > ca->delay_min + clamp(ca->delay_min >> 3, HYSTART_DELAY_MIN, HYSTART_DELAY_MAX)) {
      ca->found |= HYSTART_DELAY;
      tp->snd_ssthresh = tp->snd_cwnd;
    }
  }
}

void cubic_pkts_acked(sock *sk, u32 cnt, s32 rtt_us) {
  const tcp_sock *tp = tcp_sk(sk);
  cubic_state *ca = ca_of(sk);
  if (rtt_us < 0) return;
  // Samples right after a reduction are ignored.
  if (ca->epoch_start && (s32)(tcp_time_stamp() - ca->epoch_start) < (s32)HZ) return;
  u32 delay = (u32)div_u64((u64)(u32)rtt_us << 3, 1000);
  if (delay == 0) delay = 1;
  if (ca->delay_min == 0 || ca->delay_min > delay) ca->delay_min = delay;
  if (cubic_hystart && in_slow_start(tp) && tp->snd_cwnd >= (u32)cubic_hystart_low_window) hystart_update(sk, delay);
}

// Index x: about cbrt(x << 18) - 1, adjusted by hand.
constexpr u8 cube_root_table[64] = {
    0,   54,  54,  54,  118, 118, 118, 118, 123, 129, 134, 138, 143, 147, 151, 156, 157, 161, 164, 168, 170, 173,
    176, 179, 181, 185, 187, 190, 192, 194, 197, 199, 200, 202, 204, 206, 209, 211, 213, 215, 217, 219, 221, 222,
    224, 225, 227, 229, 231, 232, 234, 236, 237, 239, 240, 242, 244, 245, 246, 248, 250, 251, 252, 254,
};

}  // namespace

// A table lookup and one Newton step.
u32 cubic_root(u64 a) {
  u32 b = (u32)fls64(a);
  if (b < 7) return ((u32)cube_root_table[(u32)a] + 35) >> 6;
  b = ((b * 84) >> 8) - 1;
  u32 shift = (u32)(a >> (b * 3));
  u32 x = ((u32)(((u32)cube_root_table[shift] + 10) << b)) >> 6;
  x = 2 * x + (u32)div64_u64(a, (u64)x * (u64)(x - 1));
  return (x * 341) >> 10;
}

tcp_congestion_ops cubic_ops = {
    .list = {},
    .key = 0,
    .flags = 0,
    .init = cubic_init,
    .release = nullptr,
    .ssthresh = cubic_ssthresh,
    .cong_avoid = cubic_cong_avoid,
    .set_state = cubic_set_state,
    .cwnd_event = cubic_cwnd_event,
    .in_ack_event = nullptr,
    .undo_cwnd = cubic_undo_cwnd,
    .pkts_acked = cubic_pkts_acked,
    .get_info = nullptr,
    .name = "cubic",
    .owner = nullptr,
};

int cubic_register() {
  u32 beta = (u32)cubic_beta;
  cubic_beta_scale = 8 * (BETA_SCALE + beta) / 3 / (BETA_SCALE - beta);
  cubic_cube_rtt_scale = (u32)cubic_bic_scale * 10;
  // 2^40 / C, so that K = cbrt(cube_factor * (Wmax - W)) in 1/1024 s.
  cubic_cube_factor = 1ull << (10 + 3 * BICTCP_HZ);
  do_div(cubic_cube_factor, (u32)cubic_bic_scale * 10);
  return tcp_register_congestion_control(&cubic_ops);
}
device_initcall(cubic_register);
