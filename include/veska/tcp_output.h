#pragma once
// TCP output: segment transmission and the option layout on the wire, the
// offered window and MSS conversions, the small-queue throttle, connection
// set-up and control segments, write scheduling and retransmission.
#include <veska/types.h>
#include <veska/gfp.h>

struct sock;
struct skbuff;
struct tcp_sock;
struct tfo_cookie;
struct request_sock;
struct dst_entry;

// Option kinds and lengths as sent on the wire (the receive parser reads the
// same layout).
constexpr u8 TCPOPT_EOL = 0, TCPOPT_NOP = 1, TCPOPT_MSS = 2, TCPOPT_WINDOW = 3, TCPOPT_SACK_PERM = 4,
             TCPOPT_SACK = 5, TCPOPT_TIMESTAMP = 8, TCPOPT_FASTOPEN = 34, TCPOPT_EXP = 254;
constexpr u8 TCPOLEN_MSS = 4, TCPOLEN_WINDOW = 3, TCPOLEN_SACK_PERM = 2, TCPOLEN_SACK_BASE = 2,
             TCPOLEN_SACK_PERBLOCK = 8, TCPOLEN_TIMESTAMP = 10, TCPOLEN_FASTOPEN_BASE = 2, TCPOLEN_EXP_FASTOPEN_BASE = 4;
constexpr u16 TCPOPT_FASTOPEN_MAGIC = 0xF989;
constexpr unsigned MAX_TCP_OPTION_SPACE = 40;
// Room reserved in front of a control segment: link, IP and TCP headers at their largest.
constexpr unsigned MAX_TCP_HEADER = 304;
// Sizes used while choosing the options of a segment.
constexpr unsigned TCPOLEN_MSS_ALIGNED = 4, TCPOLEN_TSTAMP_ALIGNED = 12, TCPOLEN_WSCALE_ALIGNED = 4,
                   TCPOLEN_SACKPERM_ALIGNED = 4, TCPOLEN_SACK_BASE_ALIGNED = 4;

// Option bits of one outgoing segment.
constexpr u16 OPTION_SACK_ADVERTISE = 0x0001, OPTION_TS = 0x0002, OPTION_WSCALE = 0x0008, OPTION_FAST_OPEN_COOKIE = 0x0100;

// The options of one outgoing segment, built on the stack and zeroed first.
struct tcp_option_set {
  u16 options;
  u16 mss;  // 0: no MSS option
  u8 ws;    // window shift
  u8 num_sack_blocks;
  u32 tsval, tsecr;
  tfo_cookie *fastopen_cookie;
};

// Small-queue flag bits of tcp_sock (atomic bit operations: the transmit
// destructor runs when the driver frees the buffer).
constexpr unsigned TSQ_THROTTLED = 0, TSQ_QUEUED = 1, TCP_TSQ_DEFERRED = 2, TCP_WRITE_TIMER_DEFERRED = 3,
                   TCP_DELACK_TIMER_DEFERRED = 4, TCP_MTU_REDUCED_DEFERRED = 5;
constexpr u32 TCP_DEFERRED_ALL = 0x3C;
// States in which a resumed socket may send: ESTABLISHED, FIN-WAIT-1, CLOSE-WAIT, LAST-ACK, CLOSING.
constexpr u32 TCP_TSQ_SEND_STATES = 0xB12;

// Nagle modes (the four-bit mode of tcp_sock).
constexpr u8 TCP_NAGLE_OFF = 0x1, TCP_NAGLE_CORK = 0x2, TCP_NAGLE_PUSH = 0x4;

// The longest delay of an ACK outside interactive mode (ticks; in it,
// TCP_DELACK_MAX).
constexpr u32 TCP_DELACK_BULK_MAX = 50;

// True size of a bare ACK: marks it for the small-queue logic.
constexpr u32 TCP_BARE_ACK_TRUESIZE = 2;
// The smallest buffer charged to a socket's write allocation.
constexpr int TCP_MIN_WMEM_UNIT = 385;

// Receive space turned into a window with tcp_adv_win_scale.
int tcp_space_to_window(int space);
// The window that the whole receive buffer can give.
int tcp_full_space(const sock *sk);

// Segment output.
[[nodiscard]] int tcp_transmit_segment(sock *sk, skbuff *skb, int clone_it, gfp_t gfp);
// Returns the number of option bytes written (always a multiple of 4).
unsigned tcp_write_options(u8 *ptr, tcp_sock *tp, tcp_option_set *opts);
u32 tcp_window_to_offer(sock *sk);
int tcp_mss_from_mtu(sock *sk, int pmtu);
int tcp_mtu_from_mss(sock *sk, int mss);
u32 tcp_sync_mss(sock *sk, u32 pmtu);
void tcp_mtup_init(sock *sk);
u32 tcp_effective_mss(sock *sk);
void tcp_sent_buffer_free(skbuff *skb);
void tcp_release_cb(sock *sk);
void tcp_tsq_resume(sock *sk);
// The small-queue tasklet: start-up initialises its list, the destructor queues sockets on it.
void tcp_tsq_tasklet_init();
void tcp_tsq_tasklet_run(unsigned long data);

// Connection set-up output and control segments.
[[nodiscard]] int tcp_connect(sock *sk);
void tcp_select_initial_window(int space, u32 mss, u32 *rcv_wnd, u32 *window_clamp, int wscale_ok, u8 *rcv_wscale,
                               u32 init_rcv_wnd);
u32 tcp_initial_rwnd_segments(u32 mss);
skbuff *tcp_make_synack(const sock *sk, dst_entry *dst, request_sock *req, tfo_cookie *foc, bool attach_req);
int tcp_rtx_synack(const sock *sk, request_sock *req);
int tcp_resend_syn_as_synack(sock *sk);
void tcp_send_ack(sock *sk);
void tcp_schedule_delayed_ack(sock *sk);
int tcp_send_probe_segment(sock *sk, int urgent);
int tcp_probe_or_push_head(sock *sk);
void tcp_repair_window_probe(sock *sk);
void tcp_queue_fin(sock *sk);
void tcp_send_reset_now(sock *sk, gfp_t gfp);
void tcp_queue_syn_segment(sock *sk, skbuff *skb);
void tcp_force_charge(sock *sk, int size);

// Write scheduling.
bool tcp_send_queued(sock *sk, unsigned mss_now, int nonagle, int push_one, gfp_t gfp);
void tcp_push_queued(sock *sk, unsigned mss_now, int nonagle);
void tcp_push_single(sock *sk, unsigned mss_now);
int tcp_send_head_allowed(sock *sk);
void tcp_advance_after_send(sock *sk, skbuff *skb);
void tcp_segment_set_count(skbuff *skb, unsigned mss_now);
int tcp_segment_count(skbuff *skb, unsigned mss_now);
bool tcp_nagle_holds(bool partial, const tcp_sock *tp, int nonagle);
[[nodiscard]] int tcp_split_segment(sock *sk, skbuff *skb, u32 len, unsigned mss_now, gfp_t gfp);
[[nodiscard]] int tcp_trim_acked_head(sock *sk, skbuff *skb, u32 len);
void tcp_trim_front_bytes(skbuff *skb, int len);
void tcp_segment_count_adjust(sock *sk, skbuff *skb, int decr);
void tcp_move_tx_timestamp(skbuff *skb, skbuff *skb2);
void tcp_restart_cwnd_after_idle(sock *sk, s32 idle);

// Retransmission output.
[[nodiscard]] int tcp_resend_segment(sock *sk, skbuff *skb);
int tcp_retransmit_segment(sock *sk, skbuff *skb);
void tcp_retransmit_lost(sock *sk);
bool tcp_loss_probe_arm(sock *sk);
void tcp_loss_probe_send(sock *sk);
