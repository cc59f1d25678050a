// The TCP socket (`tcp_sock`) and what every TCP file shares: the state
// numbers and header flags, the TCP header as it is on the wire, the TCP
// view of a packet buffer's control block (`tcp_segment_cb`), the options
// parsed from a received header (`tcp_rx_options`), the fast-open cookie,
// the global counters, and the calls that create a socket's initial state
// and move it between states.
//
// Sequence numbers are compared modulo 2^32 (`before`, `after`). Times are
// ticks (100 a second) unless a field says microseconds or seconds.
#pragma once
#include <veska/byteorder.h>
#include <veska/inet_connection_sock.h>
#include <veska/inet_hashtables.h>
#include <veska/ip.h>
#include <veska/jiffies.h>
#include <veska/skbuff.h>
#include <veska/timekeeping.h>
#include <veska/sock.h>
#include <veska/types.h>

struct task_struct;
struct sock_msg;
struct request_sock;

// The states sock.h does not name (it holds the ones the stream helpers
// test); TIME-WAIT and NEW-SYN-RECEIVED are inet_hashtables.h's.
constexpr u8 TCP_FIN_WAIT2 = 5;
constexpr u8 TCP_MAX_STATES = 13;

// State sets: one bit per state number.
constexpr u32 tcpf(u8 state) { return 1u << state; }
constexpr u32 TCPF_ESTABLISHED = 1u << 1, TCPF_SYN_SENT = 1u << 2, TCPF_SYN_RECV = 1u << 3,
              TCPF_FIN_WAIT1 = 1u << 4, TCPF_FIN_WAIT2 = 1u << 5, TCPF_TIME_WAIT = 1u << 6, TCPF_CLOSE = 1u << 7,
              TCPF_CLOSE_WAIT = 1u << 8, TCPF_LAST_ACK = 1u << 9, TCPF_LISTEN = 1u << 10, TCPF_CLOSING = 1u << 11,
              TCPF_NEW_SYN_RECV = 1u << 12;

// Header flag bits (byte 13 of the header).
constexpr u8 TCPHDR_FIN = 0x01, TCPHDR_SYN = 0x02, TCPHDR_RST = 0x04, TCPHDR_PSH = 0x08, TCPHDR_ACK = 0x10,
             TCPHDR_URG = 0x20, TCPHDR_ECE = 0x40, TCPHDR_CWR = 0x80;

// The TCP header. The data offset (in 32-bit words) is the high nibble of
// byte 12; the flags are byte 13. Only 2-byte alignment is promised: a MAC
// that cannot offset its receive buffers leaves the headers behind the
// 14-byte Ethernet header at 2 mod 4, and an aligned 32-bit load there
// would trap on every segment.
struct [[gnu::packed, gnu::aligned(2)]] tcphdr {
  be16 source;
  be16 dest;
  be32 seq;
  be32 ack_seq;
  u8 doff_res;
  u8 flags;  // TCPHDR_*
  be16 window;
  be16 check;
  be16 urg_ptr;
};
static_assert(sizeof(tcphdr) == 20);
static_assert(offsetof(tcphdr, doff_res) == 12);
static_assert(offsetof(tcphdr, flags) == 13);
static_assert(offsetof(tcphdr, check) == 16);
constexpr unsigned TCP_CHECK_OFFSET = offsetof(tcphdr, check);

static inline tcphdr *tcp_hdr(const skbuff *skb) { return (tcphdr *)skb_transport_header(skb); }
static inline unsigned tcp_doff(const tcphdr *th) { return th->doff_res >> 4; }
static inline void tcp_set_doff(tcphdr *th, unsigned words) { th->doff_res = (u8)((words << 4) | (th->doff_res & 0x0f)); }
static inline unsigned __tcp_hdrlen(const tcphdr *th) { return tcp_doff(th) * 4; }
static inline unsigned tcp_hdrlen(const skbuff *skb) { return __tcp_hdrlen(tcp_hdr(skb)); }
static inline bool tcp_flag(const tcphdr *th, u8 bit) { return th->flags & bit; }

// Sequence-space comparisons.
static inline bool before(u32 seq1, u32 seq2) { return (s32)(seq1 - seq2) < 0; }
static inline bool after(u32 seq1, u32 seq2) { return before(seq2, seq1); }
// seq2 <= seq1 <= seq3
static inline bool between(u32 seq1, u32 seq2, u32 seq3) { return seq3 - seq2 >= seq1 - seq2; }

// A write-queue buffer's last send time, kept in its timestamp field while
// it is queued: microseconds, then ticks (0 ticks: never sent).
struct tcp_send_stamp {
  u32 us;
  u32 ticks;
};
static_assert(sizeof(tcp_send_stamp) == sizeof(skbuff::timestamp));
static inline tcp_send_stamp *tcp_skb_stamp(skbuff *skb) { return (tcp_send_stamp *)&skb->timestamp; }
static inline const tcp_send_stamp *tcp_skb_stamp(const skbuff *skb) {
  return (const tcp_send_stamp *)&skb->timestamp;
}

// SACK state bits of a buffer (`tcp_segment_cb::sacked`).
constexpr u8 TCPCB_SACKED_ACKED = 0x01, TCPCB_SACKED_RETRANS = 0x02, TCPCB_LOST = 0x04, TCPCB_TAGBITS = 0x07,
             TCPCB_REPAIRED = 0x10, TCPCB_EVER_RETRANS = 0x80,
             TCPCB_RETRANS = TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS | TCPCB_REPAIRED;
static_assert(TCPCB_RETRANS == 0x92);

// TCP's use of a packet buffer's control block.
struct tcp_segment_cb {
  u32 seq;
  u32 end_seq;  // seq + payload + 1 for SYN + 1 for FIN
  union {
    // Input: the initial sequence the time-wait code chose for a new
    // connection on its tuple.
    u32 tcp_tw_isn;
    // Write queue: how many MSS-sized segments the buffer becomes (0: not
    // yet counted) and the MSS that count used (0 when it is 1).
    struct {
      u16 tcp_gso_segs;
      u16 tcp_gso_size;
    };
  };
  u8 tcp_flags;  // TCPHDR_*
  u8 sacked;     // TCPCB_*
  u8 ip_dsfield;
  u8 spare;
  u32 ack_seq;
  // The network layer's control block of a received segment, moved here
  // so that TCP's own fields can take the front; room for either family's.
  union {
    ip_skb_params h4;
    u8 header_room[28];
  } header;
};
static_assert(sizeof(tcp_segment_cb) == 48);
static_assert(offsetof(tcp_segment_cb, tcp_flags) == 12);
static_assert(offsetof(tcp_segment_cb, ack_seq) == 16);
static_assert(offsetof(tcp_segment_cb, header) == 20);
static_assert(sizeof(tcp_segment_cb) <= sizeof(skbuff::control_block));
static inline tcp_segment_cb *TCP_SKB_CB(const skbuff *skb) { return (tcp_segment_cb *)skb->control_block; }
// A received segment's IPv4 parameters, once the TCP fields took the front.
static inline ip_skb_params *TCP_SKB_IP_PARAMS(const skbuff *skb) { return &TCP_SKB_CB(skb)->header.h4; }

// How many segments a buffer stands for (at least 1).
static inline int tcp_skb_pcount(const skbuff *skb) { return TCP_SKB_CB(skb)->tcp_gso_segs; }
static inline void tcp_skb_pcount_set(skbuff *skb, int segs) { TCP_SKB_CB(skb)->tcp_gso_segs = (u16)segs; }
static inline void tcp_skb_pcount_add(skbuff *skb, int segs) { TCP_SKB_CB(skb)->tcp_gso_segs += (u16)segs; }
static inline int tcp_skb_mss(const skbuff *skb) { return TCP_SKB_CB(skb)->tcp_gso_size; }

// Options parsed from a received header; the received-options field of
// every TCP socket, and a stack temporary while a SYN is handled.
struct tcp_rx_options {
  s32 ts_recent_stamp;  // seconds when ts_recent was stored; a listener: ticks of the last SYN-queue overflow
  u32 ts_recent;        // TS.Recent
  u32 rcv_tsval;        // the last segment's timestamp value
  u32 rcv_tsecr;        // and echo
  // The flag word, from its most significant bit.
  u16 saw_tstamp : 1,  // a timestamp in the current segment
      tstamp_ok : 1,   // timestamps on
      dsack : 1,       // a D-SACK block is to be sent
      wscale_ok : 1,   // window scaling on
      sack_ok : 4,     // TCP_SACK_SEEN, TCP_FACK_ENABLED, TCP_DSACK_SEEN
      snd_wscale : 4,  // the peer's window shift
      rcv_wscale : 4;  // ours
  u8 num_sacks;        // SACK blocks to send
  u16 user_mss;        // the user's limit, 0 = none
  u16 mss_clamp;       // the peer's MSS, limited by the user's
};
static_assert(sizeof(tcp_rx_options) == 24);
constexpr u8 TCP_SACK_SEEN = 0x1, TCP_FACK_ENABLED = 0x2, TCP_DSACK_SEEN = 0x4;

// Clearing the options drops what the handshake negotiates.
static inline void tcp_clear_options(tcp_rx_options *rx_opt) {
  rx_opt->tstamp_ok = rx_opt->sack_ok = 0;
  rx_opt->wscale_ok = rx_opt->snd_wscale = 0;
}

// A fast-open cookie: value, length (-1 no option, 0 a cookie is asked
// for, else that many bytes), and whether the option was the experimental
// kind.
struct tfo_cookie {
  u8 val[16];
  s8 len;
  u8 exp;
};
static_assert(sizeof(tfo_cookie) == 18);

// A connect() with data on its SYN, while the SYN is built.
struct tcp_fastopen_send_request {
  tfo_cookie cookie;
  sock_msg *data;  // the user's message
  u32 size;        // bytes asked for
  s32 copied;      // bytes that went into the SYN
};
static_assert(sizeof(void *) != 4 || sizeof(tcp_fastopen_send_request) <= 32);

// The most SACK blocks an option carries and a socket remembers.
constexpr int TCP_NUM_SACKS = 4;

// A SACK block as TCP keeps it (host order).
struct tcp_sack_block {
  u32 start_seq;
  u32 end_seq;
};

// One minimum-RTT sample: microseconds and when (ticks).
struct tcp_rtt_sample {
  u32 rtt;
  u32 ts;
};

// Small-queue flag bits are tcp_output.h's (TSQ_THROTTLED ... ).

// Receive-window urgent word (`urg_data`).
constexpr u16 TCP_URG_VALID = 0x100, TCP_URG_NOTYET = 0x200, TCP_URG_READ = 0x400;
// ECN flags (`ecn_flags`).
constexpr u8 TCP_ECN_OK = 0x1, TCP_ECN_QUEUE_CWR = 0x2, TCP_ECN_DEMAND_CWR = 0x4, TCP_ECN_SEEN = 0x8;
// Repair queues.
constexpr u8 TCP_NO_QUEUE = 0, TCP_RECV_QUEUE = 1, TCP_SEND_QUEUE = 2;

constexpr u32 TCP_INFINITE_SSTHRESH = 0x7fffffff;
constexpr u32 TCP_MSS_DEFAULT = 536;
constexpr u32 TCP_INIT_CWND = 10;
constexpr u32 TCP_TIMEWAIT_LEN = 6000;  // ticks
constexpr u32 TCP_PAWS_24DAYS = 60 * 60 * 24 * 24;
constexpr u32 TCP_PAWS_MSL = 60;  // seconds: a reset older than this passes PAWS
constexpr u32 TCP_PAWS_WINDOW = 1;
constexpr u32 TCP_RTO_INIT_MDEV_US = 1000000;  // 100 ticks

struct tcp_sock {
  inet_connection_sock inet_conn;
  u16 tcp_header_len;  // of a normal data segment: 20, or 32 with timestamps
  u16 gso_segs;        // cached segments per send-call buffer
  // Header prediction: (header length << 26) | ACK flag << 16 |
  // (SND.WND >> the peer's shift); 0 turns the fast path off.
  be32 pred_flags;

  u64 bytes_received;
  u32 segs_in;
  u32 rcv_nxt;    // RCV.NXT
  u32 copied_seq; // first sequence not yet read by the user
  u32 rcv_wup;    // RCV.NXT at the last window advertisement
  u32 snd_nxt;    // SND.NXT
  u32 segs_out;
  u64 bytes_acked;
  u32 snd_una;    // SND.UNA
  u32 snd_sml;    // end of the last sent segment shorter than its segments times the MSS
  u32 rcv_tstamp; // ticks: last ACK received
  u32 lsndtime;   // ticks: last data sent
  u32 last_oow_ack_time;
  u32 tsoffset;   // added to the tick counter in outgoing timestamps

  list_head tsq_node;  // in the small-queue tasklet's list
  unsigned long tsq_flags;

  // The reader sleeping in receive, and segments waiting for it.
  struct {
    skb_queue prequeue;
    task_struct *task;
    sock_msg *msg;
    s32 memory;
    s32 len;
  } ucopy;

  u32 snd_wl1;       // SND.WL1
  u32 snd_wnd;       // SND.WND, scaled
  u32 max_window;
  u32 mss_cache;     // MSS of full-sized segments with tcp_header_len's header
  u32 window_clamp;  // largest receive window offered
  u32 rcv_ssthresh;  // current ceiling of the offered window

  // Recent-ACK loss detection.
  struct {
    tcp_send_stamp mstamp;  // send time of the most recently delivered segment
    u8 advanced;
    u8 reord;
  } rack;

  u16 advmss;
  u8 unused;
  // From the most significant bit.
  u8 nonagle : 4,              // TCP_NAGLE_OFF, TCP_NAGLE_CORK, TCP_NAGLE_PUSH
      thin_lto : 1,            // linear timeouts for thin streams
      thin_dupack : 1,         // fast retransmit on the first duplicate ACK
      repair : 1,
      frto : 1;                // F-RTO in progress
  u8 repair_queue;  // TCP_NO_QUEUE, TCP_RECV_QUEUE, TCP_SEND_QUEUE
  u8 do_early_retrans : 1,     // early retransmit enabled
      syn_data : 1,            // the SYN carried data
      syn_fastopen : 1,        // and a fast-open cookie
      syn_fastopen_exp : 1,    // of the experimental kind
      syn_data_acked : 1,
      save_syn : 1,            // keep the peer's SYN headers
      is_cwnd_limited : 1,
      unused_bit : 1;
  u32 tlp_high_seq;  // SND.NXT when the outstanding loss probe was sent, 0 none

  // RTT: smoothed (µs × 8), mean deviation (µs × 4), its maximum in this
  // window, the variation, and the sequence that ends the window.
  u32 srtt_us;
  u32 mdev_us;
  u32 mdev_max_us;
  u32 rttvar_us;
  u32 rtt_seq;
  tcp_rtt_sample rtt_min[3];

  u32 packets_out;   // sent and not acknowledged
  u32 retrans_out;
  u32 max_packets_out;  // in the current window
  u32 max_packets_seq;  // the SND.NXT that ends it

  u16 urg_data;   // TCP_URG_* | the urgent byte
  u8 ecn_flags;   // TCP_ECN_*
  u8 keepalive_probes;  // 0 = the setting
  u32 reordering;
  u32 snd_up;     // urgent pointer to send; SND.UNA when none

  tcp_rx_options rx_opt;

  u32 snd_ssthresh;  // TCP_INFINITE_SSTHRESH = unlimited
  u32 snd_cwnd;
  u32 snd_cwnd_cnt;
  u32 snd_cwnd_clamp;
  u32 snd_cwnd_used;
  u32 snd_cwnd_stamp;
  u32 prior_cwnd;  // before recovery
  u32 prr_delivered;
  u32 prr_out;

  u32 rcv_wnd;       // last advertised, bytes
  u32 write_seq;     // after the last byte queued to send
  u32 notsent_lowat; // 0 = the setting
  u32 pushed_seq;    // write_seq at the last PSH
  u32 lost_out;
  u32 sacked_out;
  u32 fackets_out;

  skbuff *lost_skb_hint;
  skbuff *retransmit_skb_hint;

  skb_queue out_of_order_queue;

  tcp_sack_block duplicate_sack[1];
  tcp_sack_block selective_acks[4];
  tcp_sack_block recv_sack_cache[4];
  skbuff *highest_sack;
  s32 lost_cnt_hint;
  u32 retransmit_high;

  u32 prior_ssthresh;
  u32 high_seq;      // SND.NXT when recovery began
  u32 retrans_stamp; // ticks of the first retransmission, 0 none
  u32 undo_marker;
  s32 undo_retrans;
  u32 total_retrans;

  u32 urg_seq;
  u32 keepalive_time;  // ticks, 0 = the setting
  u32 keepalive_intvl;
  s32 linger2;         // FIN-WAIT-2 lifetime: -1 reset at once, 0 the setting

  struct {
    u32 rtt;
    u32 seq;
    u32 time;
  } rcv_rtt_est;
  struct {
    u32 space;
    u32 seq;
    u32 time;
  } rcvq_space;

  struct {
    u32 probe_seq_start;
    u32 probe_seq_end;
  } mtu_probe;
  u32 mtu_info;  // MTU of the last ICMP fragmentation-needed

  tcp_fastopen_send_request *fastopen_req;
  request_sock *fastopen_rsk;  // a passively opened child's request
  u32 *saved_syn;              // length word, then the SYN's headers
};
static_assert(offsetof(tcp_sock, inet_conn) == 0);
// The protocol's slab objects are 1360 bytes: the record must fit.
static_assert(sizeof(void *) != 4 || sizeof(tcp_sock) <= 1360);

static inline tcp_sock *tcp_sk(const sock *sk) { return (tcp_sock *)sk; }

// The prediction word for a window (in bytes, scaled by the peer's shift).
static inline void __tcp_fast_path_on(tcp_sock *tp, u32 snd_wnd) {
  tp->pred_flags = cpu_to_be32((u32)(tp->tcp_header_len << 26) | 0x00100000u | snd_wnd);
}

// The TCP clock, also the timestamp option's: the tick counter.
static inline u32 tcp_time_stamp() { return (u32)jiffies; }

// PAWS: a segment whose timestamp is older than TS.Recent (recorded at
// ts_recent_stamp, wall-clock seconds) is rejected, unless TS.Recent is
// 24 days old or was never set; a reset passes once TS.Recent is a
// minute old.
static inline bool tcp_paws_check(const tcp_rx_options *rx_opt, int paws_win) {
  if ((s32)(rx_opt->ts_recent - rx_opt->rcv_tsval) <= paws_win) return true;
  if (get_seconds() >= (unsigned long)rx_opt->ts_recent_stamp + TCP_PAWS_24DAYS) return true;
  return !rx_opt->ts_recent;
}
static inline bool tcp_paws_reject(const tcp_rx_options *rx_opt, bool rst) {
  if (tcp_paws_check(rx_opt, 0)) return false;
  return !(rst && get_seconds() >= (unsigned long)rx_opt->ts_recent_stamp + TCP_PAWS_MSL);
}

// Globals.
extern int tcp_memory_pressure;        // 0 or 1
extern long tcp_memory_allocated;      // pages charged to TCP sockets
extern s64 tcp_sockets_allocated;
extern s64 tcp_orphan_count;

// State.
void tcp_init_sock(sock *sk);
void tcp_set_state(sock *sk, int state);
void tcp_done(sock *sk);
// The first unacknowledged sequence, for the socket layer's timestamp keys.
u32 tcp_snd_una(const sock *sk);
void tcp_enter_memory_pressure(sock *sk);
static inline bool tcp_under_memory_pressure() { return __atomic_load_n(&tcp_memory_pressure, __ATOMIC_RELAXED); }
