// CUBIC congestion control: after a loss the window follows a cubic
// function of the time since the reduction, centred on the window at the
// loss, with a Reno-equivalent floor; slow start ends early by hybrid
// slow start (ACK trains and delay increase). Integer arithmetic; the
// scale factors assume an RTT of 100 ms.
#pragma once
#include <veska/types.h>

struct sock;

// The algorithm's use of the connection socket's 64-byte private area.
struct cubic_state {
  u32 cnt;               // ACKs per one-segment increase
  u32 last_max_cwnd;     // window before the last reduction
  u32 loss_cwnd;         // window at the last loss
  u32 last_cwnd;         // window when cnt was last computed
  u32 last_time;         // and when (ticks)
  u32 bic_origin_point;  // window at the curve's centre
  u32 bic_K;             // epoch start to the centre, 1/1024 s
  u32 delay_min;         // smallest RTT, ms x 8
  u32 epoch_start;       // ticks; 0 = no epoch
  u32 ack_cnt;           // ACKed segments for the friendly window
  u32 tcp_cwnd;          // the Reno-equivalent window
  u8 sample_cnt;         // delay samples of this round
  u8 found;              // HYSTART_ACK_TRAIN, HYSTART_DELAY
  u32 round_start;       // ms
  u32 end_seq;           // the round ends when this is ACKed
  u32 last_ack;          // ms
  u32 curr_rtt;          // this round's smallest delay, ms x 8
};
static_assert(sizeof(cubic_state) <= 64);

constexpr u8 HYSTART_ACK_TRAIN = 0x1, HYSTART_DELAY = 0x2;

// Parameters ("tcp_cubic.NAME" at boot and under /sys/module).
extern int cubic_fast_convergence, cubic_beta, cubic_initial_ssthresh, cubic_bic_scale, cubic_tcp_friendliness,
    cubic_hystart, cubic_hystart_detect, cubic_hystart_low_window, cubic_hystart_ack_delta;
// Computed by cubic_register from the parameters of that moment.
extern u32 cubic_beta_scale, cubic_cube_rtt_scale;
extern u64 cubic_cube_factor;

extern struct tcp_congestion_ops cubic_ops;

// Start-up (level 6); the result of the registration.
int cubic_register();
u32 cubic_root(u64 a);
