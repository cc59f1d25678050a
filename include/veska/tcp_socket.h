// The calls a program makes on a TCP socket: sending (cutting the user's
// bytes into write-queue buffers and pushing them out), receiving (copying
// the receive queue, urgent data, the in-kernel reader and splice), poll
// and the queue-size ioctls, close, shutdown and disconnect, the level-6
// socket options with the 144-byte connection information, and the
// /proc/net/tcp listing.
//
// Every call below runs with the socket owned by the caller's process
// (lock_sock); waits release and re-take ownership, so the queues may have
// changed after any wait.
#pragma once
#include <veska/net.h>
#include <veska/proc_net.h>
#include <veska/seq_file.h>
#include <veska/sock.h>
#include <veska/sockios.h>
#include <veska/types.h>

struct file;
struct inode;
struct page;
struct pipe_info;
struct poll_table;
struct net_namespace;
struct skbuff;

constexpr int SOL_TCP = 6;

// Level-6 option numbers. 14 is not an option: both directions give -99.
enum : int {
  TCP_NODELAY = 1,
  TCP_MAXSEG = 2,
  TCP_CORK = 3,
  TCP_KEEPIDLE = 4,
  TCP_KEEPINTVL = 5,
  TCP_KEEPCNT = 6,
  TCP_SYNCNT = 7,
  TCP_LINGER2 = 8,
  TCP_DEFER_ACCEPT = 9,
  TCP_WINDOW_CLAMP = 10,
  TCP_INFO = 11,
  TCP_QUICKACK = 12,
  TCP_CONGESTION = 13,
  TCP_THIN_LINEAR_TIMEOUTS = 16,
  TCP_THIN_DUPACK = 17,
  TCP_USER_TIMEOUT = 18,
  TCP_REPAIR = 19,
  TCP_REPAIR_QUEUE = 20,
  TCP_QUEUE_SEQ = 21,
  TCP_REPAIR_OPTIONS = 22,
  TCP_FASTOPEN = 23,
  TCP_TIMESTAMP = 24,
  TCP_NOTSENT_LOWAT = 25,
  TCP_CC_INFO = 26,
  TCP_SAVE_SYN = 27,
  TCP_SAVED_SYN = 28,
};

// Bounds of the options (the smallest MSS is tcp_rcvqueue.h's, the
// algorithm name's length tcp_cong.h's).
constexpr int TCP_MAX_USER_MSS = 32767;
constexpr int TCP_MAX_KEEPIDLE = 32767, TCP_MAX_KEEPINTVL = 32767, TCP_MAX_KEEPCNT = 127, TCP_MAX_SYNCNT = 127;
constexpr u32 TCP_MIN_WINDOW_CLAMP = 1120;  // twice the smallest receive MSS plus header room

// The queues a repair-mode socket works on (TCP_REPAIR_QUEUE) and the
// urgent word's states are tcp.h's (TCP_NO_QUEUE..., TCP_URG_*).
// Records of TCP_REPAIR_OPTIONS: code, value.
constexpr u32 TCPOPT_REPAIR_MSS = 2, TCPOPT_REPAIR_WINDOW = 3, TCPOPT_REPAIR_SACK_PERM = 4,
              TCPOPT_REPAIR_TIMESTAMP = 8;
struct tcp_repair_opt {
  u32 opt_code;
  u32 opt_val;
};
static_assert(sizeof(tcp_repair_opt) == 8);

// Flags of a send beyond net.h's: more pages follow (sendpage only) and a
// fast-open connect carrying the data.
constexpr u32 MSG_SENDPAGE_NOTLAST = 0x20000, MSG_FASTOPEN = 0x20000000;

// Bits of `tcp_conn_info::tcpi_options`.
constexpr u8 TCPI_OPT_TIMESTAMPS = 0x01, TCPI_OPT_SACK = 0x02, TCPI_OPT_WSCALE = 0x04, TCPI_OPT_ECN = 0x08,
             TCPI_OPT_ECN_SEEN = 0x10, TCPI_OPT_SYN_DATA = 0x20;

// The connection information that TCP_INFO returns: native byte order,
// zero-filled first, all zero for a socket that is not a stream socket.
struct tcp_conn_info {
  u8 tcpi_state;
  u8 tcpi_ca_state;
  u8 tcpi_retransmits;
  u8 tcpi_probes;
  u8 tcpi_backoff;
  u8 tcpi_options;
  u8 tcpi_wscale;  // peer's (send) shift high nibble, ours (receive) low, only with scaling
  u8 tcpi_pad;
  u32 tcpi_rto;      // microseconds
  u32 tcpi_ato;      // microseconds
  u32 tcpi_snd_mss;
  u32 tcpi_rcv_mss;
  u32 tcpi_unacked;  // a listener: its current accept backlog
  u32 tcpi_sacked;   // a listener: its maximum accept backlog
  u32 tcpi_lost;
  u32 tcpi_retrans;
  u32 tcpi_fackets;
  u32 tcpi_last_data_sent;  // milliseconds ago
  u32 tcpi_last_ack_sent;   // always 0
  u32 tcpi_last_data_recv;
  u32 tcpi_last_ack_recv;
  u32 tcpi_pmtu;
  u32 tcpi_rcv_ssthresh;
  u32 tcpi_rtt;     // microseconds
  u32 tcpi_rttvar;
  u32 tcpi_snd_ssthresh;
  u32 tcpi_snd_cwnd;
  u32 tcpi_advmss;
  u32 tcpi_reordering;
  u32 tcpi_rcv_rtt;
  u32 tcpi_rcv_space;
  u32 tcpi_total_retrans;
  u64 tcpi_pacing_rate;
  u64 tcpi_max_pacing_rate;
  u64 tcpi_bytes_acked;
  u64 tcpi_bytes_received;
  u32 tcpi_segs_out;
  u32 tcpi_segs_in;
};
static_assert(sizeof(tcp_conn_info) == 144);
static_assert(__builtin_offsetof(tcp_conn_info, tcpi_options) == 5);
static_assert(__builtin_offsetof(tcp_conn_info, tcpi_rto) == 8);
static_assert(__builtin_offsetof(tcp_conn_info, tcpi_snd_mss) == 16);
static_assert(__builtin_offsetof(tcp_conn_info, tcpi_unacked) == 24);
static_assert(__builtin_offsetof(tcp_conn_info, tcpi_last_data_sent) == 44);
static_assert(__builtin_offsetof(tcp_conn_info, tcpi_pmtu) == 60);
static_assert(__builtin_offsetof(tcp_conn_info, tcpi_rtt) == 68);
static_assert(__builtin_offsetof(tcp_conn_info, tcpi_snd_cwnd) == 80);
static_assert(__builtin_offsetof(tcp_conn_info, tcpi_total_retrans) == 100);
static_assert(__builtin_offsetof(tcp_conn_info, tcpi_pacing_rate) == 104);
static_assert(__builtin_offsetof(tcp_conn_info, tcpi_bytes_acked) == 120);
static_assert(__builtin_offsetof(tcp_conn_info, tcpi_bytes_received) == 128);
static_assert(__builtin_offsetof(tcp_conn_info, tcpi_segs_out) == 136);
static_assert(__builtin_offsetof(tcp_conn_info, tcpi_segs_in) == 140);

// The in-kernel reader's descriptor: the actor consumes from buffers and
// lowers `count`; a reader stops once it reaches 0.
struct read_descriptor {
  size_t written;
  size_t count;
  union {
    void *data;
    pipe_info *pipe;
  } arg;
  int error;
  unsigned int flags;  // the splice flags, for the splice actor
};
typedef int (*sk_read_actor_t)(read_descriptor *desc, skbuff *skb, unsigned int offset, size_t len);

// Sending.
[[nodiscard]] int tcp_sendmsg(sock *sk, sock_msg *m, size_t size);
[[nodiscard]] int tcp_sendpage(sock *sk, page *pg, int offset, size_t size, int flags);
// Returns the current MSS; *size_goal gets the bytes one write-queue
// buffer should grow to.
int tcp_send_size_goal(sock *sk, int *size_goal, int flags);
// A buffer with exactly `size` bytes of linear room after the protocol's
// header room (304 bytes), or null.
skbuff *tcp_alloc_send_buffer(sock *sk, int size, gfp_t gfp, bool force_charge);
void tcp_queue_new_segment(sock *sk, skbuff *skb);
void tcp_push_after_write(sock *sk, int flags, int mss_now, int nonagle, int size_goal);
void tcp_mark_tx_timestamp(sock *sk, skbuff *skb);
void tcp_free_fastopen_request(sock *sk);

// Receiving.
[[nodiscard]] int tcp_recvmsg(sock *sk, sock_msg *m, size_t len, int nonblock, int flags, int *addr_len);
[[nodiscard]] int tcp_read_sock(sock *sk, read_descriptor *desc, sk_read_actor_t actor);
skbuff *tcp_next_readable_segment(sock *sk, u32 seq, u32 *off);
[[nodiscard]] ssize_t tcp_splice_read(socket *so, loff_t *ppos, pipe_info *pipe, size_t len, unsigned int flags);
int tcp_splice_actor(read_descriptor *desc, skbuff *skb, unsigned int offset, size_t len);
// Sends a window update or the scheduled ACK once the reader made room.
void tcp_ack_after_read(sock *sk, int copied);
void tcp_prequeue_drain(sock *sk);
unsigned int tcp_poll(file *f, socket *so, poll_table *wait);
[[nodiscard]] int tcp_ioctl(sock *sk, int cmd, unsigned long arg);

// Ending a connection.
void tcp_close(sock *sk, long timeout);
void tcp_shutdown(sock *sk, int how);
int tcp_disconnect(sock *sk, int flags);

// Options and connection information.
[[nodiscard]] int tcp_setsockopt(sock *sk, int level, int optname, u32 optval, unsigned int optlen);
[[nodiscard]] int tcp_getsockopt(sock *sk, int level, int optname, u32 optval, u32 optlen);
void tcp_get_info(sock *sk, tcp_conn_info *info);

// /proc/net/tcp (and the IPv6 family's file through the same iterator).
// Every line, the header too, is 149 characters and a newline.
constexpr int TCP_SEQ_LINE = 150;
struct tcp_seq_afinfo {
  const char *name;
  u16 family;
  const file_operations *seq_fops;
  seq_operations seq_ops;  // start, next and stop filled in by tcp_proc_register
};
enum : int { TCP_SEQ_STATE_LISTENING = 0, TCP_SEQ_STATE_ESTABLISHED = 1 };
struct tcp_iter_state {
  seq_net_state p;
  u16 family;
  int state;   // TCP_SEQ_STATE_*
  int bucket;  // the chain in use
  int offset;  // entries already shown from that chain
  int num;     // entry number of the next line
  loff_t last_pos;
};
[[nodiscard]] int tcp_proc_register(net_namespace *net, tcp_seq_afinfo *afinfo);
// What a full socket's line shows beside its addresses: the state, the
// receive queue (the accept backlog of a listener), the pending timer's
// kind (1 retransmit, 4 zero-window probe, 2 keepalive, 0 none) and its
// ticks left, and the last field (a listener's fast-open limit, else the
// slow-start threshold or -1).
struct tcp_seq_sock_state {
  int state;
  int rx_queue;
  int timer;
  unsigned long timer_left;
  int last;
};
void tcp_seq_sock_fields(const sock *sk, tcp_seq_sock_state *st);
// Ticks until `when`, never negative.
unsigned long ticks_until(unsigned long when);
void tcp_proc_unregister(net_namespace *net, tcp_seq_afinfo *afinfo);
[[nodiscard]] int tcp_seq_open(inode *ino, file *f);
int tcp4_seq_show(seq_file *seq, void *v);
// IPv4's file: "tcp", family 2, tcp4_seq_show. The per-namespace start-up
// that registers it is tcp_listen.h's.
extern tcp_seq_afinfo tcp4_seq_afinfo;
